// Concurrent writes on one subject through a loopback server over the real
// access register, approval store, directory and journal: each write's
// check, seal and store call are serialised per subject, so exactly one of
// the racing requests wins and exactly one record is sealed for it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/console/access_fixture_test.h"

namespace tevu::console {
namespace {

using testing::AccessStoreTest;

// Each race is run this many times; a request that hangs ends at the
// loopback client's own deadline.
constexpr int kRuns = 20;

// Holds every arriving thread until the last of `n` arrives, then lets all
// of them go at once.
class StartGate {
 public:
  explicit StartGate(size_t n) : waiting_(n) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  size_t waiting_;  // guarded by mu_
};

class SubjectRaceTest : public AccessStoreTest {
 protected:
  SubjectRaceTest() : raiser_(*store_, *env_.approvals, env_.directory, env_.clock) {
    env_.roles.Set(
        "t1", "p1",
        {types::Role::kSponsor, types::Role::kApprover, types::Role::kOwner, types::Role::kAdmin});
    Deps deps = BaseDeps();
    deps.access_requests = &raiser_;
    deps.max_pending_access_requests = 5;
    Build(deps);
    loop_ = std::make_unique<testing::Loopback>(server_->Handler());
  }

  // Sends each (path, body) as a bearer POST of p1 from its own thread, all
  // released at once; the answers, in order (status -1 when none came).
  std::vector<testing::Answer> RaceEach(
      const std::vector<std::pair<std::string, std::string>>& posts) {
    StartGate go(posts.size());
    std::vector<testing::Answer> answers(posts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < posts.size(); ++i) {
      threads.emplace_back([&, i] {
        base::http::Header h;
        h.Set("Authorization", "Bearer tok-p1");
        h.Set("Content-Type", "application/x-www-form-urlencoded");
        go.ArriveAndWait();
        base::Result<testing::Answer> a =
            loop_->Send("POST", posts[i].first, h, posts[i].second);
        if (a) {
          answers[i] = *std::move(a);
        } else {
          answers[i].status = -1;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return answers;
  }

  // Each body sent to `path` at once (RaceEach); the statuses answered,
  // counted.
  std::map<int, int> Race(std::string_view path, const std::vector<std::string>& bodies) {
    std::vector<std::pair<std::string, std::string>> posts;
    for (const std::string& b : bodies) posts.emplace_back(path, b);
    std::map<int, int> counts;
    for (const testing::Answer& a : RaceEach(posts)) ++counts[a.status];
    return counts;
  }

  // The sealed operator acts with `verb` on `target`.
  std::vector<journal::AuditRecord> SealedActs(std::string_view verb, std::string_view target) {
    const std::string prefix = "operator/" + std::string(verb) + "/" + std::string(target) + "/";
    std::vector<journal::AuditRecord> out;
    for (const journal::AuditRecord& rec : env_.journal.Governance("t1")) {
      if (rec.intent.intent_id.starts_with(prefix)) out.push_back(rec);
    }
    return out;
  }

  testing::StoreRaiser raiser_;
  std::unique_ptr<testing::Loopback> loop_;
};

TEST_F(SubjectRaceTest, TwelveRaisesForOneAgentFillTheCapOnce) {
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string agent = "ag-" + std::to_string(run);
    testing::AddAgent(env_.directory, "t1", agent, "p1");
    const std::vector<std::string> bodies(
        12, "actor_id=" + agent +
                "&capability=mail.send&actions=read&ttl_seconds=3600&work_id=w1&justification=why");
    std::map<int, int> counts = Race("/access/request", bodies);
    EXPECT_EQ(counts[303], 5);
    EXPECT_EQ(counts[409], 7);
    base::Result<std::vector<access::Request>> requests = store_->Requests("t1");
    ASSERT_TRUE(requests.has_value()) << requests.error().Message();
    int pending = 0;
    for (const access::Request& r : *requests) {
      if (r.actor_id == agent && r.state == access::State::kPending) ++pending;
    }
    EXPECT_EQ(pending, 5);
    EXPECT_EQ(SealedActs("raise", agent).size(), 5u);
  }
}

TEST_F(SubjectRaceTest, FourRevocationsOfOneGrantEndItOnce) {
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string id = "rv-" + std::to_string(run);
    access::Request r = Raise(id);
    base::Result<types::Approval> d = aware_->Decide("t1", r.approval_id, "p1", true, "fine");
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    ASSERT_EQ(access::String(Stored(id).state), "granted");
    std::map<int, int> counts = Race("/access/" + id + "/revoke", std::vector<std::string>(4));
    EXPECT_EQ(counts[303], 1);
    EXPECT_EQ(counts[409], 3);
    EXPECT_EQ(access::String(Stored(id).state), "revoked");
    EXPECT_EQ(SealedActs("revoke", id).size(), 1u);
  }
}

// The offboarding of an agent revokes its grants under each grant's key, so
// a revocation from the access page at the same moment ends the grant once:
// either that page revokes it and the offboarding finds nothing left, or the
// offboarding revokes it and the page is refused.
TEST_F(SubjectRaceTest, AnOffboardingAndARevocationOfOneGrantEndItOnce) {
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string agent = "leaver-" + std::to_string(run);
    const std::string id = "ob-" + std::to_string(run);
    testing::AddAgent(env_.directory, "t1", agent, "p1");
    access::Request r = Raise(id, {"p1"}, agent);
    base::Result<types::Approval> d = aware_->Decide("t1", r.approval_id, "p1", true, "fine");
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    ASSERT_EQ(access::String(Stored(id).state), "granted");
    std::vector<testing::Answer> a =
        RaceEach({{"/access/" + id + "/revoke", ""},
                  {"/api/agents/" + agent + "/offboard", "note=leaving"}});
    ASSERT_EQ(a[1].status, 200) << a[1].body;
    const bool page_won = a[0].status == 303;
    if (!page_won) {
      EXPECT_EQ(a[0].status, 409) << a[0].body;
    }
    EXPECT_NE(a[1].body.find(page_won ? "\"entitlements_revoked\":0"
                                      : "\"entitlements_revoked\":1"),
              std::string::npos)
        << a[1].body;
    EXPECT_EQ(access::String(Stored(id).state), "revoked");
    EXPECT_EQ(SealedActs("revoke", id).size(), page_won ? 1u : 0u);
  }
}

TEST_F(SubjectRaceTest, NineRegistrationsOfOneIdRegisterOneAgent) {
  for (int k = 1; k <= 9; ++k) testing::AddPerson(env_.directory, "t1", "m" + std::to_string(k));
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string id = "new-" + std::to_string(run);
    std::vector<std::string> bodies;
    for (int k = 1; k <= 9; ++k) {
      bodies.push_back("actor_id=" + id + "&sponsor=m" + std::to_string(k) + "&note=onboarding");
    }
    std::map<int, int> counts = Race("/api/agents/register", bodies);
    EXPECT_EQ(counts[200], 1);
    EXPECT_EQ(counts[409], 8);
    std::optional<types::ActorRef> agent = env_.directory.Actor("t1", id);
    ASSERT_TRUE(agent.has_value());
    std::vector<journal::AuditRecord> sealed = SealedActs("register", id);
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_NE(sealed[0].decision.reason.find("with accountable manager " + agent->sponsor + ":"),
              std::string::npos)
        << sealed[0].decision.reason;
  }
}

}  // namespace
}  // namespace tevu::console
