// The WorkOS API client against a loopback fake, with an injected sleeper.
#include "internal/identity/workos_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

using base::Duration;
using base::http::testing::LoopbackServer;

constexpr Duration kMs = Duration::kMillisecond;

// A fake answering each request with the next scripted answer (the last one
// repeats) and counting requests.
class WorkOSClientTest : public ::testing::Test {
 protected:
  // An empty `retry_after` sends no such header.
  struct Answer {
    int status;
    std::string body;
    std::string retry_after;
  };

  void SetUp() override {
    auto t = base::http::CurlTransport::New({});
    ASSERT_TRUE(t);
    transport_ = *std::move(t);
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread rewrites the script, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      // The index is held at the last answer, which makes that one repeat. A script needs at least
      // one answer, as size() - 1 would wrap around on an empty one.
      const Answer& a = script_[std::min(calls_, script_.size() - 1)];
      ++calls_;
      res.status = a.status;
      if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
      res.set_content(a.body, "application/json");
    };
    server_.server().Get("/v1/x", handler);
    server_.server().Post("/v1/x", handler);
    // A redirect that stays on the server's own origin, which the client must follow.
    server_.server().Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", server_.Url("/v1/x"));
    });
    // Points to another origin. Nothing has to listen there, because the client must refuse before
    // it follows.
    server_.server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://localhost:1/v1/x");
    });
    server_.Start();
  }

  // The added "//" makes every test using this client depend on the trimming of trailing slashes.
  // The sleeper records the wait and returns at once, so retries cost no real time.
  WorkOSClient Client(int attempts) {
    return WorkOSClient(
        server_.Url("") + "//", "sk_test_0123456789",
        WorkOSClientOptions{.transport = transport_.get(),
                            .attempts = attempts,
                            .sleep = [this](const base::Context* ctx, Duration d) {
                              // Needs no lock: Do calls the sleeper on the thread that called it,
                              // which is the test's own.
                              waits_.push_back(d);
                              return base::ContextErr(ctx)
                                         ? base::Result<void>(*base::ContextErr(ctx))
                                         : base::Ok();
                            }});
  }

  // Clears the request count and the recorded waits as well, so one test can run several scripts
  // in a row.
  void Script(std::vector<Answer> s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
    calls_ = 0;
    waits_.clear();
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Clients get this as a raw pointer, so it has to outlive them; they are locals of the tests,
  // and the fixture lives longer.
  std::unique_ptr<base::http::CurlTransport> transport_;
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<Answer> script_{{200, "{}", ""}};
  size_t calls_ = 0;
  std::vector<Duration> waits_;
};

TEST_F(WorkOSClientTest, RetriesWithDoublingBackoff) {
  Script({{503, "{}", ""}, {503, "{}", ""}, {200, "{\"ok\":true}", ""}});
  auto body = Client(3).Get(nullptr, "/v1/x", {}, ErrCredential());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "{\"ok\":true}");
  // Two failures mean two waits; the third attempt succeeds and adds none.
  EXPECT_EQ(waits_, (std::vector<Duration>{kMs * 250, kMs * 500}));
}

TEST_F(WorkOSClientTest, RetryAfterIsHonouredUpToFiveSeconds) {
  struct Case {
    std::string header;
    Duration want;
  };
  // 2 s beats the 250 ms backoff, 60 s is cut to 5 s, and a date is not a number of seconds, so
  // the backoff stands.
  for (const Case& c : {Case{"2", Duration::kSecond * 2}, Case{"60", Duration::kSecond * 5},
                        Case{"Wed, 21 Oct 2026 07:28:00 GMT", kMs * 250}}) {
    Script({{429, "{}", c.header}, {200, "{}", ""}});
    ASSERT_TRUE(Client(2).Get(nullptr, "/v1/x", {}, ErrCredential())) << c.header;
    EXPECT_EQ(waits_, std::vector<Duration>{c.want}) << c.header;
  }
}

TEST_F(WorkOSClientTest, PostIsRetriedOnlyWhenSafe) {
  WorkOSClient api = Client(3);
  WorkOSRequest post{
      .method = "POST", .path = "/v1/x", .body = "{}", .content_type = "application/json"};
  Script({{503, "{}", ""}, {200, "{}", ""}});
  // The second answer would succeed, so the failure together with a count of 1 shows that no
  // repeat was sent.
  EXPECT_FALSE(api.Do(nullptr, post));
  EXPECT_EQ(Calls(), 1u);

  // The same POST becomes repeatable through this header alone.
  post.headers["Idempotency-Key"] = "k-1";
  Script({{503, "{}", ""}, {200, "{}", ""}});
  EXPECT_TRUE(api.Do(nullptr, post));
  EXPECT_EQ(Calls(), 2u);

  // No idempotency key here: the 429 by itself permits the repeat that the 503 above did not.
  Script({{429, "{}", ""}, {200, "{}", ""}});
  EXPECT_TRUE(
      api.PostJSONAnonymous(nullptr, "/v1/x", base::json::Value::EmptyObject(), ErrCredential()));
  EXPECT_EQ(Calls(), 2u);
}

TEST_F(WorkOSClientTest, StatusErrorsAndTheAttemptsSuffix) {
  // The line break inside the description checks that the detail is folded into one line.
  Script({{400, R"({"error":"invalid_grant","error_description":"code\nexpired"})", ""}});
  auto bad = Client(3).Get(nullptr, "/v1/x", {}, ErrCredential());
  ASSERT_FALSE(bad);
  // Three attempts were allowed, but a 400 is final after the first.
  EXPECT_EQ(Calls(), 1u);
  EXPECT_TRUE(base::Is(bad.error(), ErrCredential()));
  ASSERT_NE(base::As<WorkOSStatusError>(bad.error()), nullptr);
  EXPECT_EQ(base::As<WorkOSStatusError>(bad.error())->status, 400);
  EXPECT_EQ(bad.error().Message(),
            "identity: credential refused: WorkOS answered 400 Bad Request for GET /v1/x: "
            "invalid_grant: code expired");

  Script({{503, R"({"message":"down"})", ""}});
  // Zero attempts is raised to one. The 503 was retryable, so the suffix appears although nothing
  // was repeated.
  auto once = Client(0).Get(nullptr, "/v1/x", {}, ErrCredential());
  ASSERT_FALSE(once);
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(once.error().Message(),
            "identity: credential refused: WorkOS answered 503 Service Unavailable for GET "
            "/v1/x: down (after 1 attempts)");
}

TEST_F(WorkOSClientTest, EchoedSecretsAreRedacted) {
  struct Case {
    std::string content_type, body, secret;
    bool redacted;
  };
  // The secrets sit on both sides of the 8-byte limit: "s3cr3t-8" has exactly 8 bytes and must
  // vanish, "sev3n-7" has 7 and stays readable.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "client_secret=s3cr3t-8&code=abc", "s3cr3t-8", true},
      {"application/json", R"({"client_secret":"s3cr3t-8"})", "s3cr3t-8", true},
      {"application/json", R"({"client_secret":"sev3n-7"})", "sev3n-7", false},
  };
  for (const Case& c : cases) {
    // The fake echoes the body's secret and the API key, which reach the client's list by
    // different ways.
    Script({{400, "{\"message\":\"bad secret " + c.secret + " for key sk_test_0123456789\"}", ""}});
    auto r = Client(1).Do(nullptr, WorkOSRequest{.method = "POST",
                                                 .path = "/v1/x",
                                                 .body = c.body,
                                                 .content_type = c.content_type,
                                                 .wrap = ErrCredential()});
    ASSERT_FALSE(r);
    const std::string text = r.error().Message();
    EXPECT_EQ(text.find(c.secret) == std::string::npos, c.redacted) << text;
    EXPECT_EQ(text.find("sk_test_0123456789"), std::string::npos) << text;
    // Holds for the short secret too, because the API key in the same message is replaced.
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    // Redaction adds wrapping layers, so the cause and the typed status must still be found
    // through them.
    EXPECT_TRUE(base::Is(r.error(), ErrCredential()));
    EXPECT_NE(base::As<WorkOSStatusError>(r.error()), nullptr);
  }
}

TEST_F(WorkOSClientTest, ACancelledWaitJoinsBothErrors) {
  Script({{503, "{}", ""}});
  base::CancelContext ctx;
  WorkOSClient api(
      server_.Url(""), "",
      WorkOSClientOptions{.transport = transport_.get(),
                          .attempts = 3,
                          .sleep = [&](const base::Context*, Duration) -> base::Result<void> {
                            // Ends the context in the middle of the first wait and answers as
                            // SleepContext would, so the 503 is already in hand when the wait
                            // fails.
                            ctx.Cancel();
                            return base::ErrCanceled();
                          }});
  auto r = api.Get(&ctx, "/v1/x", {}, ErrCredential());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_TRUE(base::Is(r.error(), ErrCredential()));
  // The context's error leads and the last attempt's failure follows; the two checks above show
  // that both can be unwrapped.
  EXPECT_TRUE(
      r.error().Message().starts_with("context canceled: identity: credential refused: "
                                      "WorkOS answered 503"))
      << r.error().Message();
}

TEST_F(WorkOSClientTest, RedirectsStayOnTheAPIOrigin) {
  Script({{200, "{\"here\":1}", ""}});
  // The body comes from /v1/x, which shows that the hop was followed to its end.
  auto same = Client(1).Get(nullptr, "/hop", {}, ErrCredential());
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, "{\"here\":1}");
  auto away = Client(1).Get(nullptr, "/away", {}, ErrCredential());
  ASSERT_FALSE(away);
  // Matching the text tells the refusal apart from a failed connection to the other origin.
  EXPECT_NE(away.error().Message().find(
                "identity: refusing a cross-origin redirect that would replay the request body"),
            std::string::npos)
      << away.error().Message();
}

TEST(WorkOSHelpersTest, RetryAfterAndSleep) {
  EXPECT_EQ(RetryAfterFromHeader(" 3 "), Duration::kSecond * 3);
  // Empty, zero, signed, fractional and worded values all mean no wait.
  for (std::string_view v : {"", "0", "-1", "1.5", "soon"}) {
    EXPECT_EQ(RetryAfterFromHeader(v), Duration()) << v;
  }
  base::CancelContext ctx;
  ctx.Cancel();
  // The context has ended before the call, so the 60 seconds are never slept.
  auto slept = SleepContext(&ctx, Duration::kSecond * 60);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(base::Is(slept.error(), base::ErrCanceled()));
  // A null context is accepted and never counts as ended.
  EXPECT_TRUE(SleepContext(nullptr, Duration()));
  // Default options carry no transport, so the call is refused before any network use.
  auto none = WorkOSClient("https://api.workos.com", "k", {}).Get(nullptr, "/x", {}, ErrInvalid());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "identity: not configured: no WorkOS client");
}

}  // namespace
}  // namespace tevu::identity
