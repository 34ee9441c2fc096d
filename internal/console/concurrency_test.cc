/*
 * Sends 320 requests from eight threads to one shared console and checks that each gets the status
 * it expects. A thread walks through four kinds of request by i % 4, ten of each, and reports
 * through two atomic counters. The totals are read after the join and compared with the journal,
 * so a lost or doubled seal shows up as a wrong count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::Header;
using testing::Env;

// Many requests at once through the whole console on a loopback server:
// bearer reads, refused agents, session writes with their CSRF check, and
// governed writes that seal into the shared journal.
TEST(ConcurrencyTest, HundredsOfRequestsAtOnce) {
  Env env;
  env.roles.Set("t1", "p1", {types::Role::kApprover});
  base::Result<std::unique_ptr<Server>> s = New(env.WithRoles());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ServerTestPeer peer(**s);
  Server* server = s->get();
  peer.Handle(
      "POST /test/seal", [server](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
        ServerTestPeer p(*server);
        std::optional<types::Role> role =
            p.RequirePermission(w, r, "deciding", types::Role::kApprover, types::CanApprove);
        // A gate that fails has already written its refusal, so the handler returns without
        // touching the response.
        if (!role) return;
        if (!p.RecordOperatorWrite(w, r, *role, "console/approval", "decide",
                                   r.header.Get("X-Request-ID"), "")) {
          return;
        }
        w.WriteHeader(204);
      });
  testing::Loopback loop((*s)->Handler());
  identity::Session session = env.SessionOf("p1");

  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> wrong{0};
  std::atomic<int> sealed_writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Header h;
        int want = 0;
        std::string method = "GET", path = "/", body;
        switch (i % 4) {
          case 0:
            h.Set("Authorization", "Bearer tok-p1");
            want = 200;  // the overview
            break;
          case 1:
            h.Set("Authorization", "Bearer tok-a1");
            want = 403;
            break;
          case 2:
            method = "POST";
            path = "/nothing";
            h.Set("Cookie", "tevu_session=" + session.token);
            h.Set("Content-Type", "application/x-www-form-urlencoded");
            // i = 2, 10, 18 and so on carry the real token, pass the check and end in 404 because
            // no route matches; i = 6, 14, 22 and so on carry a wrong one and stop at 403 first.
            body = (i % 8 == 2) ? "csrf=" + session.csrf : "csrf=wrong";
            want = (i % 8 == 2) ? 404 : 403;
            break;
          case 3:
            method = "POST";
            path = "/test/seal";
            h.Set("Authorization", "Bearer tok-p1");
            h.Set("X-Request-ID", "r-" + std::to_string(t) + "-" + std::to_string(i));
            want = 204;
            break;
        }
        base::Result<testing::Answer> a = loop.Send(method, path, h, body);
        // A request that got no answer at all counts as wrong too.
        if (!a || a->status != want) ++wrong;
        if (a && want == 204 && a->status == 204) ++sealed_writes;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(sealed_writes.load(), kThreads * kEach / 4);
  // 8 * 40 / 4 gives 80 records: one for each sealed write, and none from the other 240 requests.
  EXPECT_EQ(env.journal.Governance("t1").size(), static_cast<size_t>(kThreads * kEach / 4));
}

}  // namespace
}  // namespace tevu::console
