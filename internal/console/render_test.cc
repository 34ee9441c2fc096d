/*
 * Checks the console's text helpers, template functions, error page and JSON writers against
 * expected output. The plain helpers are called directly. The rest goes through a Server that the
 * fixture builds from an Env with roles; ServerTestPeer reaches its methods and a ResponseRecorder
 * catches the answer. Where verified state matters, WithState puts a RequestState in the request's
 * context only while its lambda runs, so the call under test has to be made inside that lambda.
 */
#include "internal/console/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/json/value.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::html::Value;
using base::http::ResponseRecorder;
using base::http::ServerRequest;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TemplateFunctionsTest, TheirVectors) {
  // Both 0.125 and 0.375 are exact in binary, so they are true ties: 0.125 goes down to the even 2
  // and 0.375 goes up to the even 8. Rounding half up would give "0.13" for the first.
  EXPECT_EQ(Money(0.125), "0.12");
  EXPECT_EQ(Money(0.375), "0.38");
  EXPECT_EQ(Money(0), "0.00");
  EXPECT_EQ(Money(-3), "-3.00");
  EXPECT_EQ(Money(1234.5), "1234.50");
  EXPECT_EQ(Money(1234567.891), "1234567.89");
  EXPECT_EQ(Percent(0), "0.00%");
  EXPECT_EQ(Percent(10000), "100.00%");
  EXPECT_EQ(Percent(1234), "12.34%");
  // Less than one percent below zero: the whole part of -5 / 100 is 0 and has no sign, so the
  // minus has to be kept separately.
  EXPECT_EQ(Percent(-5), "-0.05%");
  EXPECT_EQ(BasisPoints(0), "0 bp");
  EXPECT_EQ(BasisPoints(1234), "1234 bp");
  EXPECT_EQ(Rate(1.5), "1.50/day");
  EXPECT_EQ(TimestampText(base::Time()), "not set");
  // The +02:00 offset takes 03:04:05.9 back to 01:04:05 UTC, and the .9 is cut off, not rounded up
  // to 06.
  base::Result<base::Time> zoned = base::Parse(base::kRFC3339, "2026-01-02T03:04:05.9+02:00");
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(TimestampText(*zoned), "2026-01-02T01:04:05Z");
  // The declared flag is decisive, not the number: 5 with declared false prints no amount. Once
  // declared, an unknown currency drops the code "USD" from the text as well.
  EXPECT_EQ(AmountText({5, false}, "USD", true), "not declared");
  EXPECT_EQ(AmountText({5, true}, "USD", true), "USD 5.00");
  EXPECT_EQ(AmountText({12.5, true}, "EUR", true), "EUR 12.50");
  EXPECT_EQ(AmountText({5, true}, "USD", false), "5.00 (currency not established)");
  EXPECT_EQ(ActorKindLabel("human"), "person");
  EXPECT_EQ(ActorKindLabel("single-human"), "single-person");
  EXPECT_EQ(ActorKindLabel("agent"), "agent");
  EXPECT_EQ(ActorKindLabel("Human"), "Human");
  EXPECT_EQ(RecordsLink("a&b", 7), "/adoption/records?metric=a&b&days=7");
}

TEST(TemplateFunctionsTest, InstalledForTheTemplates) {
  // The same functions, now called by name from a template, with "|" between the results. The
  // value of amountOf is passed straight on to amount, so the two must agree on its shape.
  base::Result<base::html::Set> set = base::html::Set::Parse(
      "t",
      R"({{define "t"}}{{money .M}}|{{pct .P}}|{{bp .P}}|{{rate .M}}|{{ts .T}}|{{isZero .T}}|)"
      R"({{amount (amountOf .M) "EUR" true}}|{{actorKindLabel "human"}}|)"
      R"(<a href="{{records "x y" 7}}">|<a href="/outcome/{{pathEscape .ID}}">|{{with_csrf}}{{end}})",
      [] {
        // The template also calls with_csrf, which this test adds to the console's own functions
        // before the set is parsed.
        base::html::FuncMap f = TemplateFunctions();
        f.emplace_back("with_csrf",
                       [](std::span<const Value>) -> base::Result<Value> { return Value(""); });
        return f;
      }());
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  std::string out;
  ASSERT_TRUE(set->Execute(out, "t",
                           Value::Map({{"M", 0.125},
                                       {"P", 1234},
                                       {"T", base::Time()},
                                       {"ID", "t1/acc-1/created?v=2#x y"}}))
                  .has_value());
  // The two links are escaped at different points. The records link gets %20 and &amp; from the
  // href it stands in, while pathEscape has already turned "/", "?", "#" and the space of the id
  // into percent codes, which the href must not encode again: %2F stays %2F and does not become
  // %252F.
  EXPECT_EQ(out,
            "0.12|12.34%|1234 bp|0.12/day|not set|true|EUR 0.12|person|"
            "<a href=\"/adoption/records?metric=x%20y&amp;days=7\">|"
            "<a href=\"/outcome/t1%2Facc-1%2Fcreated%3Fv=2%23x%20y\">|");
  std::string bad;
  // M is text here while money needs a number, so Execute has to report an error.
  EXPECT_FALSE(
      set->Execute(bad, "t", Value::Map({{"M", "x"}, {"P", 1}, {"T", base::Time()}})).has_value());
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::unique_ptr<Server>> s = New(env_.WithRoles());
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
    // dereference server_ without checking it.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  // Declared before server_, so the server is destroyed first and whatever it borrows from the Env
  // outlives it.
  Env env_;
  std::unique_ptr<Server> server_;
};

TEST_F(RenderTest, FailRendersTheErrorPageWithTheStatusPhrase) {
  ServerTestPeer peer(*server_);
  struct Case {
    int status;
    std::string title;
  };
  // 499 has no standard phrase, so the title falls back to "Error" while the heading still shows
  // the number.
  for (const Case& c : {Case{404, "Not Found"}, Case{403, "Forbidden"}, Case{499, "Error"}}) {
    SCOPED_TRACE(c.status);
    ServerRequest r = testing::Request("GET", "/");
    ResponseRecorder w;
    peer.Fail(w, r, c.status, "It \"broke\" <here> & there");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr("<title>" + c.title + " - TEVU operator console</title>"));
    EXPECT_THAT(w.body(), HasSubstr("<h1>" + std::to_string(c.status) + "</h1>"));
    EXPECT_THAT(w.body(), HasSubstr("<div class=\"notice bad\">It &#34;broke&#34; &lt;here&gt; "
                                    "&amp; there</div>"));
    EXPECT_THAT(w.body(), HasSubstr("<a href=\"/\">Back to the overview</a>"));
    EXPECT_THAT(w.body(), HasSubstr("Observation is not enforcement."));
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY");
  }
}

TEST_F(RenderTest, NoPageCarriesScriptWhateverItsValues) {
  ServerTestPeer peer(*server_);
  const std::string hostile = "<script>alert(1)</script>\"'><img src=x onerror=alert(1)>";
  // The same text is tenant, operator, form token and message, so it reaches both element text and
  // attribute values; its leading quotes and ">" would close an attribute left unescaped.
  RequestState state{.caller = {hostile, hostile},
                     .session = identity::Session{.csrf = hostile, .subject = "s"}};
  ServerRequest r = testing::Request("GET", "/");
  ResponseRecorder w;
  WithState(r, state, [&] { peer.Fail(w, r, 400, hostile); });
  EXPECT_THAT(w.body(), Not(HasSubstr("<script")));
  EXPECT_THAT(w.body(), Not(HasSubstr("<img")));
  // These two matches show that the operator's name and the sign-out form were really rendered;
  // without them the absence of "<script" would prove little.
  EXPECT_THAT(w.body(), HasSubstr("operator <b>&lt;script&gt;"));
  EXPECT_THAT(w.body(), HasSubstr("<form method=\"post\" action=\"/logout\">"));
  for (std::string_view page : {"head", "foot", "error"}) {
    EXPECT_TRUE(peer.templates().Has(page)) << page;
  }
}

TEST_F(RenderTest, ARenderingFailureAnswersPlainTextAndNothingOfThePage) {
  ServerTestPeer peer(*server_);
  ServerRequest r = testing::Request("GET", "/");
  ResponseRecorder w;
  // Chrome is present, so the page can begin before the missing Status stops it. The exact body
  // below shows that none of that beginning was sent, and the 200 asked for becomes 500.
  peer.Render(w, r, 200, "error", Value::Map({{"Chrome", Chrome{}.ToValue()}}));  // no Status
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "console: the page could not be rendered\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RenderTest, TheChromeOfBearerAndSessionRequests) {
  ServerTestPeer peer(*server_);
  ServerRequest bearer = testing::Request("GET", "/");
  Chrome c;
  // WithState stores only the address of the state. The temporary lives until the end of this full
  // expression, which covers the lambda; c is captured by reference to carry the result out.
  WithState(bearer, RequestState{.caller = {"t1", "p1"}},
            [&] { c = peer.ChromeFor(bearer, "Work"); });
  EXPECT_EQ(c.title, "Work");
  EXPECT_EQ(c.operator_id, "p1");
  EXPECT_EQ(c.tenant, "t1");
  EXPECT_FALSE(c.session);
  EXPECT_EQ(c.csrf, "");

  ServerRequest session = testing::Request("GET", "/");
  // The session of the next call has no token of its own, so the frame takes the one from the
  // cookie. The call after it sets "own", which wins over the same cookie.
  testing::WithSessionCookie(session, "tok", "cookie-csrf");
  WithState(session,
            RequestState{.caller = {"t1", "p1"}, .session = identity::Session{.subject = "s"}},
            [&] { c = peer.ChromeFor(session, "Work"); });
  EXPECT_TRUE(c.session);
  EXPECT_EQ(c.csrf, "cookie-csrf");
  WithState(session,
            RequestState{.caller = {"t1", "p1"},
                         .session = identity::Session{.csrf = "own", .subject = "s"}},
            [&] { c = peer.ChromeFor(session, "Work"); });
  EXPECT_EQ(c.csrf, "own");
}

TEST_F(RenderTest, JSONErrorsAndDocuments) {
  ServerTestPeer peer(*server_);
  ServerRequest r = testing::Request("GET", "/");
  ResponseRecorder inside;
  // With json_failures set, the same Fail that renders the HTML page elsewhere answers with the
  // JSON error document.
  WithState(r, RequestState{.json_failures = true},
            [&] { peer.Fail(inside, r, 409, "That changed."); });
  EXPECT_EQ(inside.status(), 409);
  EXPECT_EQ(inside.body(), "{\"error\":\"conflict\",\"message\":\"That changed.\"}\n");
  EXPECT_EQ(inside.headers().Get("Content-Type"), "application/json; charset=utf-8");

  struct Case {
    int status;
    std::string code;
  };
  // 422 has no code of its own and shares "server_error" with 500, yet the response keeps the
  // status 422.
  for (const Case& c : {Case{400, "bad_request"}, Case{401, "unauthorized"}, Case{403, "forbidden"},
                        Case{404, "not_found"}, Case{409, "conflict"}, Case{503, "not_available"},
                        Case{422, "server_error"}, Case{500, "server_error"}}) {
    SCOPED_TRACE(c.status);
    ResponseRecorder w;
    peer.FailJSON(w, r, c.status, "<m>");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.code + "\",\"message\":\"\\u003cm\\u003e\"}\n");
  }

  ResponseRecorder computed;
  // The build result decides the answer: a document is sent with status 200, indented by two
  // spaces and marked no-store; an error becomes a 500 whose message is the given text, a colon
  // and the error's own text, as the second call shows.
  peer.WriteComputedJSON(computed, r, "compute failed", "encode failed", [] {
    base::json::Value doc = base::json::Value::EmptyObject();
    doc.Set("a", base::json::Value::FromInt(1));
    return base::Result<base::json::Value>(doc);
  });
  EXPECT_EQ(computed.status(), 200);
  EXPECT_EQ(computed.body(), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(computed.headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(computed.headers().Get("Cache-Control"), "no-store");

  ResponseRecorder failed;
  peer.WriteComputedJSON(failed, r, "The adoption document could not be computed", "encode", [] {
    return base::Result<base::json::Value>(base::Error::New("journal closed"));
  });
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.body(),
            "{\"error\":\"server_error\",\"message\":\"The adoption document could not be "
            "computed: journal closed\"}\n");
}

TEST(PrettyJSONTest, IndentsOrLeavesAsIs) {
  // Unlike the response writers, this leaves "<b>" unescaped and adds no final newline.
  EXPECT_EQ(PrettyJSON(R"({"a":"<b>"})"), "{\n  \"a\": \"<b>\"\n}");
  EXPECT_EQ(PrettyJSON("not json"), "not json");
}

}  // namespace
}  // namespace tevu::console
