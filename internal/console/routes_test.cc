/*
 * Sends requests through the Handler of a complete Server and checks which router answers.
 * Optional routers and routes exist only when their dependency was supplied, so every request gets
 * a new server wired for its case. The answer tells the path taken: a 401 comes from the operator
 * middleware, the "no page" 404 from a router's catch-all, and a 405 from the approval-link
 * router, which has none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using testing::Env;
using ::testing::HasSubstr;

// Its presence alone makes the server build the approval-link router; both calls fail, so no test
// here can rely on a real link.
class NoLinks final : public ApprovalLinkSource {
 public:
  base::Result<LinkView> InspectLink(std::string_view) override {
    return base::Error::New("no links");
  }
  base::Result<LinkOutcome> RedeemLink(std::string_view, bool, std::string_view) override {
    return base::Error::New("no links");
  }
};

// Its presence registers the callback route. The callback test expects a refusal for the missing
// state, so neither call has to succeed.
class NoOIDC final : public LoginProvider {
 public:
  base::Result<std::string> AuthorizationURL(std::string_view, std::string_view) override {
    return base::Error::New("no");
  }
  base::Result<identity::AssertedIdentity> Exchange(const base::Context*, std::string_view,
                                                    std::string_view) override {
    return base::Error::New("no");
  }
};

// Which optional dependencies a server gets. With all flags false it has just the required ones,
// and a case names only the flags it turns on.
struct Wiring {
  bool sessions = false;
  bool links = false;
  bool mfa = false;
  bool oidc = false;
};

class RoutesTest : public ::testing::Test {
 protected:
  ResponseRecorder Serve(const Wiring& wiring, std::string_view method, std::string_view target,
                         std::string_view token = "") {
    Deps d = env_.Required();
    // Sessions are wired together with the login source and its tenant, so this one flag brings
    // the whole sign-in page.
    if (wiring.sessions) {
      d.sessions = env_.sessions.get();
      d.login = &env_.login;
      d.login_tenant = "t1";
    }
    if (wiring.links) d.approval_links = &links_;
    if (wiring.mfa) d.mfa = &mfa_;
    if (wiring.oidc) d.login_provider = &oidc_;
    base::Result<std::unique_ptr<Server>> s = New(d);
    // An ASSERT macro returns without a value and cannot be used in a function that returns one.
    // The failure is recorded here instead, and the untouched recorder is returned before the null
    // server could be used.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    ResponseRecorder w;
    if (!s) return w;
    base::http::ServerRequest r = testing::Request(method, target);
    if (!token.empty()) testing::WithBearer(r, token);
    (*s)->Handler()(w, r);
    return w;
  }

  // The Deps hold addresses of these members. Each server is local to Serve and is gone when it
  // returns, so the members always outlive it.
  Env env_;
  NoLinks links_;
  NoOIDC oidc_;
  identity::MFAStore mfa_{identity::MFAStoreOptions{}};
};

constexpr std::string_view kNoPage =
    "<div class=\"notice bad\">There is no page at that address.</div>";

TEST_F(RoutesTest, TheProtectedTableAndItsCatchAll) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string_view body;
  };
  // "GET /{$}" matches the root alone, so /index.html falls to the catch-all. That pattern, "/",
  // names no method and therefore also takes POST /work, which is why the answer is 404 and not
  // 405. "GET /app/" ends in a slash and covers every path below it.
  const Case cases[] = {
      {"HEAD", "/", 200, ""},  // the overview's row answers HEAD; no body is sent
      {"GET", "/", 200, "<h1>Overview</h1>"},
      {"GET", "/index.html", 404, kNoPage},
      {"POST", "/work", 404, kNoPage},  // a known path with another method: 404, not 405
      {"GET", "/work", 200, "<h1>Work</h1>"},
      {"GET", "/app/settings/theme", 200, "<div id=\"root\"></div>"},  // the shell
      {"GET", "/api/nothing", 404, kNoPage},  // the HTML page, also under /api/
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The token takes each request past the operator middleware; without it the answer would be
    // 401 before the table is consulted.
    ResponseRecorder w = Serve({}, c.method, c.target, "tok-p1");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(std::string(c.body)));
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(RoutesTest, PublicPathsAreMatchedExactlyAndOnlyWhenTheirRouterExists) {
  struct Case {
    std::string name;
    Wiring wiring;
    std::string method;
    std::string target;
    std::string token;
    int status;
    std::string body;
  };
  // A path whose router was not built falls through to the middleware: bind without a link source
  // gives 401 without credentials and 404 with them. If the router exists but lacks the route, its
  // own catch-all answers 404 with no token needed, as for the callback without a provider.
  const Case cases[] = {
      {"bind without a link source, no credentials",
       {},
       "GET",
       "/approvals/bind",
       "",
       401,
       "Present a bearer token"},
      {"bind without a link source, with credentials",
       {},
       "GET",
       "/approvals/bind",
       "tok-p1",
       404,
       std::string(kNoPage)},
      {"login without sessions",
       {},
       "GET",
       "/login",
       "",
       401,
       "Operator authentication is required. Present a bearer token in the Authorization or "
       "X-TEVU-Token header."},
      {"/Login is not public", {.sessions = true}, "GET", "/Login", "", 401, "Sign in at /login"},
      {"login with sessions", {.sessions = true}, "GET", "/login", "", 200, "<h1>Sign in</h1>"},
      {"oidc callback without a provider",
       {.sessions = true},
       "GET",
       "/oidc/callback",
       "",
       404,
       std::string(kNoPage)},
      {"oidc callback with a provider",
       {.sessions = true, .oidc = true},
       "GET",
       "/oidc/callback",
       "",
       400,
       "did not carry the state this console issued"},
      {"saml without a provider",
       {.sessions = true},
       "POST",
       "/saml/acs",
       "",
       404,
       std::string(kNoPage)},
      {"GET of the second-factor challenge",
       {.mfa = true},
       "GET",
       "/mfa/challenge",
       "",
       404,
       std::string(kNoPage)},
      {"the second-factor challenge",
       {.mfa = true},
       "POST",
       "/mfa/challenge",
       "",
       404,
       "There is no second-factor step on this console."},
      {"the challenge without an MFA store",
       {},
       "POST",
       "/mfa/challenge",
       "",
       401,
       "Present a bearer token"},
      {"bind with a link source",
       {.links = true},
       "GET",
       "/approvals/bind",
       "",
       400,
       "This link carries no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = Serve(c.wiring, c.method, c.target, c.token);
    EXPECT_EQ(w.status(), c.status);
    // The status alone is not enough: GET and POST of the challenge both answer 404, the first
    // from the catch-all and the second from the handler itself, and only the text tells them
    // apart.
    EXPECT_THAT(w.body(), HasSubstr(c.body));
  }
}

TEST_F(RoutesTest, TheApprovalLinkRouterHasNoCatchAll) {
  // No token is sent and the answer is still not 401, since this router is chosen ahead of the
  // middleware. HEAD is listed in Allow because the GET pattern also serves it.
  ResponseRecorder w = Serve({.links = true}, "PUT", "/approvals/bind");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Get("Allow"), "GET, HEAD, POST");
}

}  // namespace
}  // namespace tevu::console
