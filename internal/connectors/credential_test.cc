/*
 * Checks how credential material is resolved, injected and kept out of messages, with a fake
 * source, registry, transport and clock standing in for real ones. The plain tests call the form,
 * redaction and source-marking helpers directly. The fixture tests mostly go through Run, which
 * registers a capability, builds an executor and sends one request; they then read the returned
 * Execution and what the transport recorded. The two refusal tables differ in one point: a refusal
 * while resolving the credential carries ErrNotDispatched, a refusal while building the outbound
 * request does not.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/connectors/connectors.h"
#include "internal/connectors/internal_gate.h"
#include "internal/connectors/testing_test.h"

namespace tevu::connectors {
namespace {

using testing::Answer;
using testing::Cap;
using testing::FakeRegistry;
using testing::FakeSource;
using testing::FakeTransport;
using testing::kSecret;
using testing::Req;

TEST(MaterialFormsTest, ShortMaterialHasNoEncodedForms) {
  // The order is part of the expectation: as is, query-escaped (blank as +), path-escaped (blank
  // as %20), JSON-escaped, then with the line feed turned into a space. In the eight-byte case
  // further down equal forms are kept twice, since both escapings give k%3Fy%3C1234 and both
  // base64 alphabets agree on that input.
  EXPECT_EQ(
      internal::MaterialForms("a b/c\n"),
      (std::vector<std::string>{"a b/c\n", "a+b%2Fc%0A", "a%20b%2Fc%0A", "a b/c\\n", "a b/c "}));
  // Empty material gives no form at all; an empty needle would be found in every string.
  EXPECT_TRUE(internal::MaterialForms("").empty());
  // From eight bytes on, base64 (both alphabets, padded and raw) and hex too.
  EXPECT_EQ(internal::MaterialForms("k?y<1234"),
            (std::vector<std::string>{"k?y<1234", "k%3Fy%3C1234", "k%3Fy%3C1234", "k?y\\u003c1234",
                                      "az95PDEyMzQ=", "az95PDEyMzQ", "az95PDEyMzQ=", "az95PDEyMzQ",
                                      "6b3f793c31323334", "6B3F793C31323334"}));
}

TEST(MaterialFormsTest, RedactionRemovesEveryFormAndDropsTheSentinel) {
  // Seven bytes, one short of the base64 and hex threshold. YWJjJmRlZg is the raw base64 of this
  // material, and it stays in the text, while the plain and the escaped spelling are removed.
  const std::string seven = "abc&def";
  EXPECT_EQ(internal::RedactString("x=abc%26def y=abc&def z=YWJjJmRlZg", seven),
            "x=[redacted] y=[redacted] z=YWJjJmRlZg");
  // Uses the helper's own list as input, so a form added to MaterialForms is at once expected to
  // be redacted and detected too.
  std::vector<std::string> forms = internal::MaterialForms(kSecret);
  for (const std::string& f : forms) {
    SCOPED_TRACE(f);
    EXPECT_EQ(internal::RedactString("<" + f + ">", kSecret).find(f), std::string::npos);
    EXPECT_TRUE(internal::MaterialPresent("..." + f, kSecret));
  }
  // An error without the material must come back as the very same object, because callers still
  // need to match its sentinel.
  base::Error plain = base::text::Errorf("%w: nothing secret", ErrRefused());
  EXPECT_TRUE(internal::RedactError(plain, kSecret).SameAs(plain));
  // Here the material is in the text, so the error is replaced by one that has only the cleaned
  // message. The wrapped cause could still hold the secret, and so ErrRefused can no longer be
  // found in it.
  base::Error leaky = base::text::Errorf("%w: key %s", ErrRefused(), kSecret);
  base::Error cleaned = internal::RedactError(leaky, kSecret);
  EXPECT_EQ(cleaned.Message(), "connectors: the rail permanently refused the call: key [redacted]");
  EXPECT_FALSE(Is(cleaned, ErrRefused()));
}

class CredentialTest : public ::testing::Test {
 protected:
  // Builds a new executor and a new transport for each call, so transport_->Sent() shows the
  // requests of the latest Run only. A null source selects the fixture's own source_.
  Execution Run(const types::Capability& cap, const Request& request,
                CredentialSource* source = nullptr) {
    registry_.Put(cap);
    // Answers 200 to whatever arrives, so an error in the Execution comes from the executor's own
    // checks and not from the rail.
    transport_ = std::make_shared<FakeTransport>([](const base::http::Request&) {
      return base::Result<base::http::Response>(Answer(200, "ok"));
    });
    auto ex = NewHTTPExecutor(source != nullptr ? source : &source_, &registry_,
                              {.transport = transport_, .clock = &clock_});
    EXPECT_TRUE(ex);
    return (*ex)->Execute(nullptr, request);
  }

  FakeRegistry registry_;
  FakeSource source_;
  // 1800000000 is 2027-01-15T08:00:00Z. With the time standing still, expiry can be tested to the
  // exact instant.
  base::FakeClock clock_{base::Time::Unix(1800000000, 0)};
  std::shared_ptr<FakeTransport> transport_;
};

TEST_F(CredentialTest, ResolutionRefusals) {
  // Each case edits a valid capability and source in one place. The sentinel tells which error
  // must be matched, and the message is the text expected after that sentinel's own text.
  struct Case {
    std::string name;
    std::function<void(types::Capability&, FakeSource&)> edit;
    const base::Error* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"no secret reference", [](types::Capability& c, FakeSource&) { c.secret_ref_id.clear(); },
       &ErrNoSecret(),
       "capability \"crm.update\" declares no secret reference; this executor runs credentialed "
       "capabilities only"},
      {"unknown secret", [](types::Capability& c, FakeSource&) { c.secret_ref_id = "sec_9"; },
       &ErrNoSecret(), "capability \"crm.update\" references unknown secret \"sec_9\""},
      {"expired one second ago",
       [](types::Capability&, FakeSource& s) {
         // 1799999999 seconds and 500000000 nanoseconds lie half a second before the fixture's
         // clock. The time is also moved to another zone, yet the message must give UTC in whole
         // seconds, 07:59:59Z.
         s.ref.expires_at = base::Time::Unix(1800000000 - 1, 500000000).In(3600);
       },
       &ErrSecretExpired(), "secret \"sec_1\" expired at 2027-01-15T07:59:59Z"},
      {"describe says expired",
       [](types::Capability&, FakeSource& s) {
         // The source itself reports the expiry here, wrapped in its own text. The sentinel must
         // be translated to ErrSecretExpired, and the store's text does not appear in the message.
         s.describe_error = base::Error::Wrap("store: expired", {ErrSourceExpired()});
       },
       &ErrSecretExpired(), "secret \"sec_1\""},
      {"describe fails otherwise",
       [](types::Capability&, FakeSource& s) {
         // A failure the executor does not recognise counts as having no secret, with the cause
         // quoted in the message.
         s.describe_error = base::Error::New("disk on fire");
       },
       &ErrNoSecret(), "describing secret \"sec_1\" failed: disk on fire"},
      {"open fails otherwise",
       [](types::Capability&, FakeSource& s) { s.open_error = base::Error::New("log full"); },
       &ErrNoSecret(), "opening secret \"sec_1\" failed: log full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = Cap();
    FakeSource source;
    c.edit(cap, source);
    // Taken before the run, so the check below compares against this source's own starting count.
    int describes = source.describes.load();
    Execution e = Run(cap, Req(cap), &source);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(Is(*e.error, *c.sentinel));
    // Credential resolution is the last step of Gate::Prepare, before Execute sets its dispatched
    // flag, so Execute adds this mark in front of the sentinel. Both must be matchable on the one
    // error.
    EXPECT_TRUE(Is(*e.error, ErrNotDispatched()));
    EXPECT_EQ(e.error->Message(), "connectors: the request was not dispatched: " +
                                      c.sentinel->Message() + ": " + c.message);
    if (cap.secret_ref_id.empty()) {
      EXPECT_EQ(source.describes.load(), describes) << "no source is asked";
    }
    EXPECT_TRUE(transport_->Sent().empty());
  }
}

TEST_F(CredentialTest, ASecretExpiringExactlyNowIsStillValid) {
  // The last valid instant is the expiry itself; a secret is refused only once the clock has
  // passed it.
  source_.ref.expires_at = clock_.Now();
  EXPECT_TRUE(Run(Cap(), Req()).ok());
}

TEST_F(CredentialTest, SourcesAreAskedThroughTheirWiderAbilities) {
  // Offers the context-taking open next to the plain one. The override counts its calls and then
  // uses the fake's normal Open, so the call succeeds and the count shows which way was taken.
  class Contextual : public FakeSource, public ContextualCredentialSource {
   public:
    base::Result<std::string> OpenWithContext(const signing::Context* ctx, std::string_view t,
                                              std::string_view id) override {
      seen_ctx = ctx;
      ++contextual_opens;
      return Open(t, id);
    }
    const signing::Context* seen_ctx = nullptr;
    int contextual_opens = 0;
  } contextual;
  registry_.Put(Cap());
  // Run passes a null context, so this test builds its own executor to hand in a real one.
  auto t = std::make_shared<FakeTransport>([](const base::http::Request&) {
    return base::Result<base::http::Response>(Answer(200, ""));
  });
  auto ex = NewHTTPExecutor(&contextual, &registry_, {.transport = t});
  ASSERT_TRUE(ex);
  signing::CancelContext ctx;
  ASSERT_TRUE((*ex)->Execute(&ctx, Req()).ok());
  EXPECT_EQ(contextual.contextual_opens, 1);
  // The caller's context must arrive as the same pointer, not as a copy or a substitute, or
  // canceling it would not reach the source.
  EXPECT_EQ(contextual.seen_ctx, &ctx);

  // Claims to resolve the custody kind but knows no secret, which leads to the refusal by the
  // catalogue and not to one about custody.
  class Catalogue : public FakeSource,
                    public CatalogueAwareCredentialSource,
                    public CustodyAwareCredentialSource {
   public:
    bool Knows(std::string_view, std::string_view) override { return false; }
    bool ResolvesCustody(types::CustodyKind) const override { return true; }
  } catalogue;
  types::Capability vault = Cap();
  vault.custody = types::CustodyKind::kCustomerVault;
  Request req = Req(vault);
  // The binding has to name the same custody as the capability for the request to get as far as
  // the credential step.
  req.binding.custody = types::CustodyKind::kCustomerVault;
  Execution e = Run(vault, req, &catalogue);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(*e.error, ErrNoSecret()));
  EXPECT_EQ(e.error->Message(),
            "connectors: the request was not dispatched: connectors: no secret is available for "
            "this capability: capability \"crm.update\" is registered under customer_vault custody "
            "and references secret \"sec_1\", which the vault catalogue does not hold; refusing "
            "rather than resolving inline material under a vault label");
  // The catalogue's answer is enough; the secret is not even described.
  EXPECT_EQ(catalogue.describes.load(), 0);
}

TEST_F(CredentialTest, TheRequestsOwnSourceServesAnExecutorWithoutOne) {
  // A bare Gate is used because NewHTTPExecutor refuses a null source. The message below also
  // lacks the not-dispatched text, which Execute adds and ResolveCredential does not.
  internal::Gate gate;
  gate.clock = &clock_;
  Request r = Req();
  std::string material;
  base::Result<void> none = gate.ResolveCredential(nullptr, r, Cap(), material);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "connectors: no secret is available for this capability: capability \"crm.update\" "
            "references secret \"sec_1\" and no custody source is available");
  // With no source on the gate, the one carried by the request is used, and the same call now
  // fills material.
  r.credentials = &source_;
  ASSERT_TRUE(gate.ResolveCredential(nullptr, r, Cap(), material));
  EXPECT_EQ(material, kSecret);
}

// Injection and the caller's rules happen while the outbound request is
// built: refused there, nothing was sent, but no not-dispatched mark is set.
TEST_F(CredentialTest, InjectionRefusals) {
  struct Case {
    std::string name;
    std::function<void(types::Capability&, Request&, FakeSource&)> edit;
    const base::Error* sentinel;
    std::string message;
  };
  using types::Injection;
  const Case cases[] = {
      {"caller header differing only in case",
       [](types::Capability&, Request& r, FakeSource&) {
         // Header names are compared without regard to case, and the message shows the canonical
         // spelling.
         r.headers = {{"x-api-KEY", "mine"}};
       },
       &ErrInjectionConflict(),
       "caller set header \"X-Api-Key\", which is the injection point of capability "
       "\"crm.update\""},
      {"header supplied twice",
       [](types::Capability&, Request& r, FakeSource&) {
         // Two distinct keys that become one header once canonicalised. Sending both would leave
         // it open which value counts.
         r.headers = {{"X-Trace", "1"}, {"x-trace", "2"}};
       },
       &ErrInvalidRequest(), "header \"X-Trace\" is supplied twice (\"X-Trace\" and \"x-trace\")"},
      {"header name not a token",
       [](types::Capability&, Request& r, FakeSource&) {
         r.headers = {{"X Trace", "1"}};
       },
       &ErrInvalidRequest(), "\"X Trace\" is not a valid HTTP header name"},
      {"header value with a line feed",
       [](types::Capability&, Request& r, FakeSource&) {
         r.headers = {{"x-note", "a\nb"}};
       },
       &ErrInvalidRequest(), "header \"X-Note\" contains a control character"},
      {"material ending in a line feed",
       [](types::Capability&, Request&, FakeSource& s) { s.material = "abcdefgh\n"; },
       &ErrInvalidRequest(),
       "the custodied material of capability \"crm.update\" contains a control character and "
       "cannot be injected as header \"X-Api-Key\""},
      {"header injection name with a blank",
       [](types::Capability& c, Request&, FakeSource&) { c.inject_name = "X Api"; },
       &ErrInvalidRequest(),
       "capability \"crm.update\" names injection point \"X Api\", which is not a valid token"},
      {"no injection name",
       [](types::Capability& c, Request&, FakeSource&) {
         // The name is needed for a query parameter as well, not only where it has to be a valid
         // header token.
         c.inject = Injection::kQuery;
         c.inject_name = "";
       },
       &ErrInvalidRequest(),
       "capability \"crm.update\" injects into a query parameter but names no injection point"},
      {"caller query names the injection point",
       [](types::Capability& c, Request& r, FakeSource&) {
         c.inject = Injection::kQuery;
         c.inject_name = "api_key";
         // The caller's URL differs from the registered endpoint in its query alone, so the
         // request passes the destination check and is stopped by the injection conflict.
         r.url = c.endpoint + "?API_KEY=mine";
       },
       &ErrInjectionConflict(),
       "caller set query parameter \"API_KEY\", which is the injection point of capability "
       "\"crm.update\""},
      {"registered query already holds the parameter",
       [](types::Capability& c, Request& r, FakeSource&) {
         c.inject = Injection::kQuery;
         c.inject_name = "api_key";
         // The conflict now comes from the registered endpoint's own query. The blank request URL
         // below shows that the caller contributed no parameter.
         c.endpoint += "?Api_Key=fixed";
         r.url = " ";
       },
       &ErrInjectionConflict(),
       "caller set query parameter \"Api_Key\", which is the injection point of capability "
       "\"crm.update\""},
      {"body is an array",
       [](types::Capability& c, Request& r, FakeSource&) {
         c.inject = Injection::kBody;
         c.inject_name = "token";
         // Valid JSON, but an array has no members to add a field to.
         r.body = "[1]";
       },
       &ErrInvalidRequest(),
       "capability \"crm.update\" injects into a JSON body field but the body is not a JSON "
       "object"},
      {"body member differing only in case",
       [](types::Capability& c, Request& r, FakeSource&) {
         c.inject = Injection::kBody;
         c.inject_name = "token";
         // Field names clash regardless of case, as a receiver that ignores case would otherwise
         // see two values for one field.
         r.body = R"({"TOKEN":"mine"})";
       },
       &ErrInjectionConflict(),
       "caller set body field \"TOKEN\", which is the injection point of capability "
       "\"crm.update\""},
      {"mcp", [](types::Capability& c, Request&, FakeSource&) { c.inject = Injection::kMCP; },
       &ErrUnsupportedInjection(),
       "capability \"crm.update\" injects at an MCP tool session, and MCP proxying is out of scope "
       "for v0.1"},
      {"unknown injection",
       [](types::Capability& c, Request&, FakeSource&) { c.inject = static_cast<Injection>(9); },
       &ErrUnsupportedInjection(),
       "capability \"crm.update\" declares injection unknown, which this executor does not "
       "implement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = Cap();
    Request req = Req(cap);
    FakeSource source;
    c.edit(cap, req, source);
    Execution e = Run(cap, req, &source);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(Is(*e.error, *c.sentinel)) << e.error->Message();
    // Execute sets its dispatched flag just before Gate::Call, and these checks run inside Call.
    EXPECT_FALSE(Is(*e.error, ErrNotDispatched()));
    EXPECT_EQ(e.error->Message(), c.sentinel->Message() + ": " + c.message);
    EXPECT_TRUE(transport_->Sent().empty());
    // Latency is the one field that may differ from a fresh Outcome; the rest must show that no
    // answer was recorded.
    Outcome empty;
    empty.latency_added = e.outcome.latency_added;
    EXPECT_EQ(e.outcome, empty);
  }
}

TEST_F(CredentialTest, InjectionPoints) {
  struct Case {
    std::string name;
    std::function<void(types::Capability&, Request&, FakeSource&)> edit;
    std::string url, body, header_name, header_value, content_type;
  };
  using types::Injection;
  // The first case pairs with the line feed refused above: a tab is the control character that a
  // header value may contain.
  const Case cases[] = {
      {"header with a tab in the material",
       [](types::Capability&, Request&, FakeSource& s) { s.material = "abc\tdef"; },
       "https://api.example.com/v1/records", R"({"name":"x"})", "X-Api-Key", "abc\tdef",
       "application/json"},
      {"query, sorted with the registered parameters",
       [](types::Capability& c, Request& r, FakeSource&) {
         c.inject = Injection::kQuery;
         c.inject_name = "api_key";
         c.endpoint += "?z=last&a=first";
         c.method = "GET";
         r.method = "GET";
         r.body.clear();
         // The caller's mine=1 is not sent, because the outbound URL starts from the registered
         // endpoint. The parameters come out sorted as a, api_key, z, and the empty body means
         // that no Content-Type is added.
         r.url = "https://api.example.com/v1/records?mine=1";
       },
       "https://api.example.com/v1/records?a=first&api_key=s3cr3t%2FKey%2Bv%3D1+%26%3Cx%3E&z=last",
       "", "", "", ""},
      {"body field into a body of blanks, with a blank in the name",
       [](types::Capability& c, Request& r, FakeSource&) {
         c.inject = Injection::kBody;
         c.inject_name = "api token";
         // A body of blanks is treated as an empty object. The field name may contain a blank,
         // which a header name may not.
         r.body = "  \n ";
       },
       "https://api.example.com/v1/records",
       R"({"api token":"s3cr3t/Key+v=1 \u0026\u003cx\u003e"})", "", "", "application/json"},
      {"body field into null",
       [](types::Capability& c, Request& r, FakeSource& s) {
         c.inject = Injection::kBody;
         c.inject_name = "token";
         // A JSON null also counts as an empty object, unlike the array refused above.
         r.body = "null";
         s.material = "k";
       },
       "https://api.example.com/v1/records", R"({"token":"k"})", "", "", "application/json"},
      {"body members sorted, caller content type kept",
       [](types::Capability& c, Request& r, FakeSource& s) {
         c.inject = Injection::kBody;
         c.inject_name = "m";
         r.body = R"( {"z": [1, 2.50], "a": {"b": "<"}} )";
         r.headers = {{"content-type", "application/vnd.crm+json"}};
         s.material = "k";
       },
       "https://api.example.com/v1/records", R"({"a":{"b":"\u003c"},"m":"k","z":[1,2.50]})", "", "",
       "application/vnd.crm+json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capability cap = Cap();
    Request req = Req(cap);
    FakeSource source;
    c.edit(cap, req, source);
    Execution e = Run(cap, req, &source);
    ASSERT_TRUE(e.ok()) << e.error->Message();
    std::vector<base::http::Request> sent = transport_->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url.String(), c.url);
    EXPECT_EQ(sent[0].body, c.body);
    // An empty header_name marks the cases where the material goes elsewhere; the default header
    // must then be absent, not merely empty.
    if (!c.header_name.empty()) {
      EXPECT_EQ(sent[0].header.Get(c.header_name), c.header_value);
    } else {
      EXPECT_FALSE(sent[0].header.Has("X-Api-Key"));
    }
    EXPECT_EQ(sent[0].header.Get("Content-Type"), c.content_type);
  }
}

TEST(MarkSourceErrorTest, MapsAStoresSentinelsAndKeepsTheText) {
  const base::Error not_found = base::Error::New("store: not found");
  const base::Error expired = base::Error::New("store: expired");
  // The store's sentinel is wrapped with more text, so the match must look through the chain. The
  // marked error answers to both sentinels and reads the same as before.
  base::Error missing = base::text::Errorf("%w: sec_1", not_found);
  base::Error marked = MarkSourceError(missing, not_found, expired);
  EXPECT_EQ(marked.Message(), "store: not found: sec_1");
  EXPECT_TRUE(Is(marked, ErrSourceNotFound()));
  EXPECT_TRUE(Is(marked, not_found));
  EXPECT_TRUE(Is(MarkSourceError(expired, not_found, expired), ErrSourceExpired()));
  base::Error other = base::Error::New("disk");
  // An error that matches neither sentinel is returned as the same object.
  EXPECT_TRUE(MarkSourceError(other, not_found, expired).SameAs(other));
}

}  // namespace
}  // namespace tevu::connectors
