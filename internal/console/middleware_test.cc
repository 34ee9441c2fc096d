/*
 * Tests the console's request gate end to end, by sending requests to a running console and
 * comparing the status and the exact sentence on the error page. The fixture builds a server from
 * the fake dependencies in Env, adds two gated test routes through ServerTestPeer and puts a
 * loopback listener in front. Most tests walk a table of cases, set headers with Bearer or
 * SessionForm, and read the answer through Send and Notice. The TLS test calls the handler
 * directly instead, because it has to set the connection pointer itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::Header;
using base::http::ResponseRecorder;
using testing::Answer;
using testing::Env;
using ::testing::HasSubstr;

// Written out again here because the originals have internal linkage in middleware.cc. A change of
// wording has to be made in both places, or these tests fail.
constexpr std::string_view kCrossSite =
    "This request did not originate from the console. A decision must be submitted from the "
    "console itself.";
constexpr std::string_view kCSRF =
    "This request carried no CSRF token for the console session, so it was refused and nothing "
    "was recorded. A state change from the console must carry the token the form was rendered "
    "with.";

// The message of the error page, entities undone.
std::string Notice(const std::string& body) {
  constexpr std::string_view kOpen = "<div class=\"notice bad\">";
  size_t at = body.find(kOpen);
  // A page without an error notice gives an empty string, so a comparison with an expected
  // sentence fails cleanly instead of throwing.
  if (at == std::string::npos) return "";
  at += kOpen.size();
  // If the closing tag were missing, find would return npos and the huge length would be cut to
  // the end of the body.
  std::string text = body.substr(at, body.find("</div>", at) - at);
  std::string out;
  // One pass from left to right, and the output is not scanned again, so an escaped ampersand
  // followed by "lt;" yields the text of an entity and not a "<".
  for (size_t i = 0; i < text.size(); ++i) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&#34;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    bool replaced = false;
    for (const auto& [entity, ch] : kEntities) {
      if (std::string_view(text).substr(i).starts_with(entity)) {
        out += ch;
        // One less than the entity's length, because the loop's own increment steps over the last
        // character.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

// A console on a loopback port with sessions and the role model, and a test
// route "POST /test/approve" behind the approver gate and "POST /test/manage"
// behind the sponsor gate.
class MiddlewareTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so roles, deactivations and forced errors set
  // on env_ do not leak into the next test.
  void SetUp() override { Start(env_.WithRoles()); }

  void Start(const Deps& deps) {
    // The old listener holds a handler of the old server, so it has to go before server_ is
    // replaced. On the first call it is null and this does nothing.
    loop_.reset();
    base::Result<std::unique_ptr<Server>> s = New(deps);
    // ASSERT leaves Start at once on failure, with loop_ still null.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    ServerTestPeer peer(*server_);
    peer.Handle("POST /test/approve",
                [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
                  // Looks up server_ when the request arrives; the lambda captures the fixture and
                  // not the peer, which is a local of Start and is gone by then.
                  ServerTestPeer p(*server_);
                  // CanApprove does the deciding, so an admin passes too; kApprover is just the
                  // role named in the refusal.
                  std::optional<types::Role> role = p.RequirePermission(
                      w, r, "deciding an approval", types::Role::kApprover, types::CanApprove);
                  // RequirePermission has already written the 403, so writing more here would
                  // spoil that answer.
                  if (!role) return;
                  w.WriteHeader(200);
                  (void)w.Write("decided as " + role->text() + " by " + Operator(r).actor_id);
                });
    // Used for its refusal text, so the returned role is dropped and a passing request gets no
    // body.
    peer.Handle("POST /test/manage",
                [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
                  (void)ServerTestPeer(*server_).RequirePermission(
                      w, r, "managing work", types::Role::kSponsor,
                      [](const types::Role& role) { return role == types::Role::kSponsor; });
                });
    // Comes last, once the test routes are in place.
    loop_ = std::make_unique<testing::Loopback>(server_->Handler());
  }

  Answer Send(std::string_view method, std::string_view path, Header h = {},
              std::string body = {}) {
    base::Result<Answer> a = loop_->Send(method, path, h, std::move(body));
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a transport
    // failure the test goes on with an empty Answer.
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? *a : Answer{};
  }

  Header Bearer(std::string_view token) {
    Header h;
    h.Set("Authorization", "Bearer " + std::string(token));
    return h;
  }

  // A nullopt csrf_cookie leaves the cookie out altogether, which is a different case from one
  // holding a wrong value: without it the server checks only the form field against the session.
  Header SessionForm(const identity::Session& s, std::optional<std::string> csrf_cookie) {
    Header h;
    std::string cookie = "tevu_session=" + s.token;
    if (csrf_cookie) cookie += "; tevu_csrf=" + *csrf_cookie;
    h.Set("Cookie", cookie);
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return h;
  }

  // Members are destroyed in reverse order: the listener first, then the server it calls, then the
  // environment the server was built from. Keep this order when adding members.
  Env env_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::Loopback> loop_;
};

TEST_F(MiddlewareTest, ACrossSiteStateChangeIsRefusedBeforeAuthentication) {
  // With the approver role in place, a request that gets past the origin check ends in 200, so a
  // 403 in the table can be blamed on the origin.
  env_.roles.Set("t1", "p1", {types::Role::kApprover});
  struct Case {
    std::string name;
    std::string method;
    std::string site;
    std::string origin;
    int status;
  };
  // Read from the live listener, because the matching Origin rows need its actual host and port.
  const std::string self = loop_->Authority();
  // An empty site or origin means the header is not sent. The GET row expects 404 because it asks
  // for a path with no route: reaching the router shows that the origin check let it through.
  const Case cases[] = {
      {"cross-site POST with a valid token", "POST", "cross-site", "", 403},
      {"same-site is not same-origin", "POST", "same-site", "", 403},
      {"cross-site GET is served", "GET", "cross-site", "", 404},
      {"no Sec-Fetch-Site and no Origin", "POST", "", "", 200},
      {"Sec-Fetch-Site none", "POST", "none", "", 200},
      {"same-origin", "POST", "same-origin", "http://" + self, 200},
      {"Origin with another scheme, same host and port", "POST", "", "https://" + self, 200},
      {"Origin null", "POST", "", "null", 403},
      {"Origin of another port", "POST", "", "http://127.0.0.1:1", 403},
      {"Origin that is no URL", "POST", "", "http://[::1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = Bearer("tok-p1");
    if (!c.site.empty()) h.Set("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    Answer a = Send(c.method, c.method == "GET" ? "/nothing" : "/test/approve", h);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      // A 403 can also come from the role or registration checks, so the sentence is compared to
      // prove which check refused.
      EXPECT_EQ(Notice(a.body), kCrossSite);
    }
  }
  // Refused before authentication: no token at all still reads the origin sentence.
  Header h;
  // A fresh header set without a token: had the credential been checked first, the answer would be
  // the 401 sentence.
  h.Set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(Notice(Send("POST", "/test/approve", h).body), kCrossSite);
}

TEST_F(MiddlewareTest, BearerTokensAndTheirHeaders) {
  // Admin satisfies the approver gate, so accepted credentials end in 200 with "decided as admin
  // by p1", which contains the "by p1" that the rows look for.
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  identity::Session session = env_.SessionOf("p1");
  struct Case {
    std::string name;
    Header header;
    int status;
    std::string want;
  };
  auto with = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
    Header h;
    for (const auto& [k, v] : fields) h.Add(k, v);
    return h;
  };
  // The rows fix the precedence of credentials. A bearer token settles the matter either way: a
  // good one passes without a CSRF token although a session cookie is present, and a bad one is
  // refused even beside a valid session. The two 401 sentences differ: a refused token is not
  // pointed to /login, while a request with no usable credential is.
  const Case cases[] = {
      {"lower-case bearer", with({{"Authorization", "bearer tok-p1"}}), 200, "by p1"},
      {"another scheme falls back to X-TEVU-Token",
       with({{"Authorization", "Basic abc"}, {"X-TEVU-Token", " tok-p1 "}}), 200, "by p1"},
      {"exactly \"Bearer \" is no token there",
       with({{"Authorization", "Bearer "}, {"X-TEVU-Token", "tok-p1"}}), 200, "by p1"},
      {"a refused token", with({{"Authorization", "Bearer nope"}}), 401,
       "Operator authentication is required. Present a bearer token in the Authorization or "
       "X-TEVU-Token header."},
      {"a token beats a session cookie, with no CSRF check",
       with({{"Authorization", "Bearer tok-p1"}, {"Cookie", "tevu_session=" + session.token}}), 200,
       "by p1"},
      {"an invalid token with a valid session",
       with({{"Authorization", "Bearer nope"}, {"Cookie", "tevu_session=" + session.token}}), 401,
       "Present a bearer token"},
      {"no credential", {}, 401, "Sign in at /login, or present a bearer token"},
      {"an unknown session", with({{"Cookie", "tevu_session=forged"}}), 401, "Sign in at /login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send("POST", "/test/approve", c.header);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_THAT(a.body, HasSubstr(c.want));
    } else {
      EXPECT_THAT(Notice(a.body), HasSubstr(c.want));
      // Checked on each 401 row, so the challenge header is covered on both the token and the
      // session path.
      EXPECT_EQ(a.header.Get("WWW-Authenticate"), "Bearer");
    }
  }
}

TEST_F(MiddlewareTest, ASessionStateChangeMustCarryTheCSRFToken) {
  env_.roles.Set("t1", "p1", {types::Role::kApprover});
  identity::Session s = env_.SessionOf("p1");
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> cookie;
    std::string body;
    // Marks the row whose body is sent as JSON; the others keep the form type that SessionForm
    // sets.
    bool json = false;
    int status;
  };
  // Each refused row breaks one condition of the check. With "other" in the cookie the field suits
  // the session but not the cookie; with "wrong" in both they agree with each other but not with
  // the session. The query and JSON rows hold the right token in a place that does not count.
  const Case cases[] = {
      {"no csrf field", "/test/approve", std::nullopt, "x=1", false, 403},
      {"the token, and a cookie holding another value", "/test/approve", "other", "csrf=" + s.csrf,
       false, 403},
      {"the token and no cookie", "/test/approve", std::nullopt, "csrf=" + s.csrf, false, 200},
      {"the token and the same cookie", "/test/approve", s.csrf, "csrf=" + s.csrf, false, 200},
      {"a wrong token and a matching cookie", "/test/approve", "wrong", "csrf=wrong", false, 403},
      {"the token only in the query", "/test/approve?csrf=" + s.csrf, std::nullopt, "x=1", false,
       403},
      {"the token in a JSON body", "/test/approve", std::nullopt, R"({"csrf":")" + s.csrf + "\"}",
       true, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = SessionForm(s, c.cookie);
    // Set replaces the form content type, so the body is no longer parsed as form fields.
    if (c.json) h.Set("Content-Type", "application/json");
    Answer a = Send("POST", c.path, h, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      // The sentence separates this 403 from the origin and role refusals, which share the status.
      EXPECT_EQ(Notice(a.body), kCSRF);
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, "decided as approver by p1");
    }
  }
  // A safe method needs no token.
  EXPECT_EQ(Send("GET", "/nothing", SessionForm(s, std::nullopt)).status, 404);
}

TEST_F(MiddlewareTest, SessionBodiesAreCappedExceptOnTheAppearancePath) {
  identity::Session s = env_.SessionOf("p1");
  // The token is valid and the padding alone is 70,000 bytes, more than the ordinary form cap and
  // within the appearance cap. The first request therefore fails on size alone, and with 400,
  // because the body is read before the token can be compared.
  const std::string body = "csrf=" + s.csrf + "&logo=" + std::string(70000, 'a');
  // p1 has been given no role here, which does not matter: the body is refused before the role
  // gate is reached.
  Answer big = Send("POST", "/test/approve", SessionForm(s, std::nullopt), body);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Notice(big.body), "The request body could not be read: http: request body too large");
  Answer appearance = Send("POST", "/api/settings/appearance", SessionForm(s, std::nullopt), body);
  EXPECT_EQ(appearance.status, 404);  // read, CSRF accepted, then no page yet
}

TEST_F(MiddlewareTest, OnlyAnActiveRegisteredPersonOfTheTenantIsServed) {
  struct Case {
    std::string token;
    int status;
    std::string want;
  };
  // Deactivated in its own tenant, t2. The token that presents the same actor under t1 still gets
  // the "not registered" sentence, because that check looks in t1 and comes first.
  env_.roles.Deactivate("t2", "q2");
  const Case cases[] = {
      {"tok-a1", 403,
       "The console is an operator surface. An agent identity cannot read it or approve through "
       "it."},
      {"tok-ghost", 403, "The authenticated principal is not a registered actor in this tenant."},
      {"tok-q2-in-t1", 403,
       "The authenticated principal is not a registered actor in this tenant."},
      {"tok-q2", 403,
       "The operator is deactivated in the register, so the request was refused and nothing was "
       "recorded. Sign in is refused until the operator is reactivated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Answer a = Send("GET", "/", Bearer(c.token));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Notice(a.body), c.want);
  }
  // p1 passes the registration and kind checks, so the request gets as far as the role store,
  // which now fails.
  env_.roles.FailWith(base::Error::New("register unreadable"));
  Answer a = Send("GET", "/", Bearer("tok-p1"));
  // A 500 and not a 403: the operator was not refused on the merits. The notice joins the fixed
  // sentence with the wrapped error, down to the store's own message.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Notice(a.body),
            "The operator's roles could not be resolved, so the request was refused: console: "
            "resolve the roles of p1: register unreadable");
}

TEST_F(MiddlewareTest, TheRoleGateNamesWhatIsMissingAndWhatIsCarried) {
  struct Case {
    std::vector<types::Role> roles;
    int status;
    std::string want;
  };
  // Roles are listed in the order they were set, joined by commas, and an empty list reads "none".
  // In the last row auditor does not pass the gate and admin is the first that does, so the
  // decision is made as admin although approver is carried as well.
  const Case cases[] = {
      {{types::Role::kSponsor},
       403,
       "The verified operator is refused: deciding an approval requires the \"approver\" role, "
       "and this identity carries manager. Nothing was recorded."},
      {{},
       403,
       "The verified operator is refused: deciding an approval requires the \"approver\" role, "
       "and this identity carries none. Nothing was recorded."},
      {{types::Role::kOwner, types::Role::kSponsor}, 403, "this identity carries owner,manager."},
      {{types::Role::kAuditor, types::Role::kAdmin, types::Role::kApprover},
       200,
       "decided as admin by p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(types::RolesText(c.roles));
    // Set replaces the earlier roles, and the server resolves roles on each request, so one
    // running server serves the whole table.
    env_.roles.Set("t1", "p1", c.roles);
    Answer a = Send("POST", "/test/approve", Bearer("tok-p1"));
    EXPECT_EQ(a.status, c.status);
    // A success body is plain text without a notice, so it is compared as it stands.
    EXPECT_THAT(c.status == 200 ? a.body : Notice(a.body), HasSubstr(c.want));
  }
  // The gate names the role "sponsor" as "manager".
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  EXPECT_EQ(Notice(Send("POST", "/test/manage", Bearer("tok-p1")).body),
            "The verified operator is refused: managing work requires the \"manager\" role, and "
            "this identity carries auditor. Nothing was recorded.");
}

TEST_F(MiddlewareTest, EveryAnswerCarriesTheSecurityHeaders) {
  // Asks for a path with no route, which shows that the headers are put on before routing and do
  // not depend on a page handler.
  Answer a = Send("GET", "/nothing", Bearer("tok-p1"));
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header.Get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.header.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'");
}

// Over TLS every answer, a page, a JSON answer, the public sign-in page and
// a refusal alike, tells the browser to keep to TLS; over plain HTTP, where
// a browser ignores it, none carries it.
TEST_F(MiddlewareTest, AnswersOverTLSCarryStrictTransportSecurity) {
  // The unique_ptr deleters release the OpenSSL objects even when an ASSERT leaves the test early.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  // No handshake is made and no socket is attached; the object just gives the request a non-null
  // connection pointer.
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(ctx.get()), SSL_free);
  ASSERT_NE(tls, nullptr);
  struct Case {
    const char* name;
    const char* target;
    const char* token;
    int status;
  };
  // An empty token means no Authorization header. "/login" answers 200 without one because it is
  // public, while "/" without one is the 401 refusal.
  const Case cases[] = {
      {"a page", "/", "tok-p1", 200},
      {"a JSON answer", "/api/overview", "tok-p1", 200},
      {"the sign-in page", "/login", "", 200},
      {"a refusal", "/", "", 401},
  };
  for (const Case& c : cases) {
    // The cast gives both list elements the type SSL*; a bare nullptr would leave the loop with no
    // common type to deduce.
    for (SSL* conn : {static_cast<SSL*>(nullptr), tls.get()}) {
      SCOPED_TRACE(std::string(c.name) + (conn != nullptr ? " over TLS" : " over plain HTTP"));
      base::http::ServerRequest r = testing::Request("GET", c.target);
      if (*c.token != '\0') testing::WithBearer(r, c.token);
      // This pointer is the one difference between the two runs of a case, so a differing header
      // can be traced to it.
      r.tls = conn;
      ResponseRecorder w;
      server_->Handler()(w, r);
      EXPECT_EQ(w.status(), c.status);
      // Get returns an empty string for a header that is not there, so the plain HTTP run expects
      // "".
      EXPECT_EQ(w.headers().Get("Strict-Transport-Security"),
                conn != nullptr ? "max-age=31536000" : "");
      // Checked in both runs, so the transport header is seen to come in addition to the usual
      // ones and not in their place.
      EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY");
    }
  }
}

}  // namespace
}  // namespace tevu::console
