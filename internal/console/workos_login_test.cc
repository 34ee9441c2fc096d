// One sign-in through the WorkOS client end to end: the console's login page,
// the provider's callback and the code exchange against the fake WorkOS.
#include "internal/console/workos_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/http/curl_transport.h"
#include "internal/console/console.h"
#include "internal/console/signin_fixture_test.h"
#include "internal/console/testing/console_testing.h"
#include "internal/identity/testing/fake_workos.h"

namespace tevu::console {
namespace {

using signin_testing::Between;
using signin_testing::Browser;
using signin_testing::ErrorMessage;
using testing::Answer;
using ::testing::HasSubstr;

// Drives a console server through a loopback browser, with the provider wrapping a client that
// talks to a fake identity service. The order matters: the login page comes first because it sets
// the state cookie that both callbacks send back. The first callback meets a refused exchange and
// the second, with the same state and code, succeeds, so a refusal must leave the pending sign-in
// usable.
TEST(WorkOSLoginTest, ASignInThroughWorkOSSingleSignOn) {
  testing::Env env;
  // The subject equals the profile id in the successful answer below; that match is what turns the
  // profile prof_01 into the actor ada.
  types::ActorRef ada{
      .actor_id = "ada", .kind = types::ActorKind::kHuman, .tenant_id = "t1", .subject = "prof_01"};
  ASSERT_TRUE(env.directory.UpsertActor(ada, {}));
  identity::testing::FakeWorkOS fake;
  auto transport = base::http::CurlTransport::New({});
  ASSERT_TRUE(transport);
  base::http::Client client(**transport);
  auto workos = identity::NewWorkOS({.client_id = "client_01",
                                     .api_key = "sk_test_fake_0123456789",
                                     .base_url = fake.Url(""),
                                     .redirect_uri = "https://console.test/oidc/callback",
                                     .connection_id = "conn_01",
                                     .http_client = &client,
                                     .sessions = env.sessions.get()});
  ASSERT_TRUE(workos) << workos.error().Message();
  WorkOSLogin provider(**workos);
  Deps d = env.WithRoles();
  // All three fields lead to the one client, the provider by reference, so workos has to outlive
  // the server's use of them.
  d.sessions = workos->get();
  d.login = workos->get();
  d.login_provider = &provider;
  auto server = New(d);
  ASSERT_TRUE(server) << server.error().Message();
  testing::Loopback loop((*server)->Handler());
  Browser browser(loop);

  Answer page = browser.Get("/login");
  ASSERT_EQ(page.status, 200);
  const std::string state = browser.jar["tevu_oauth_state"];
  const std::string href =
      signin_testing::Unescape(Between(page.body, "<a class=\"button\" href=\"", "\""));
  // The whole URL is compared, so any extra parameter, a nonce included, would fail here.
  EXPECT_EQ(href,
            fake.Url("/sso/authorize?client_id=client_01&connection=conn_01&redirect_uri="
                     "https%3A%2F%2Fconsole.test%2Foidc%2Fcallback&response_type=code&state=" +
                     state));

  fake.AnswerAll(400, R"({"error":"invalid_grant","error_description":"code expired"})");
  Answer refused = browser.Get("/oidc/callback?state=" + state + "&code=code_01HZYX0123456789");
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(ErrorMessage(refused.body),
              HasSubstr("The identity provider refused the sign-in, so no session was issued: "
                        "identity: credential refused: WorkOS answered 400 Bad Request"));
  // The authorization code is a credential, so the refusal page must not echo it.
  EXPECT_THAT(ErrorMessage(refused.body), ::testing::Not(HasSubstr("code_01HZYX0123456789")));

  fake.AnswerAll(200, R"({"access_token":"at_x","profile":{"id":"prof_01","email":"ada@x"}})");
  Answer ok = browser.Get("/oidc/callback?state=" + state + "&code=code_01HZYX0123456789");
  EXPECT_EQ(ok.status, 303);
  std::vector<identity::testing::Seen> seen = fake.Seen_();
  // Two exchanges ran, yet one request is expected: the refused one must no longer be in the list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/sso/token");
  EXPECT_THAT(seen[0].body, HasSubstr("\"code\":\"code_01HZYX0123456789\""));
  // The cookie is checked against the environment's own session store, the one handed to the
  // client above.
  base::Result<identity::Session> s = env.sessions->Verify(browser.jar["tevu_session"]);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->actor_id, "ada");
  EXPECT_EQ(s->subject, "prof_01");
}

}  // namespace
}  // namespace tevu::console
