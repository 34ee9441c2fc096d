/*
 * Runs writer threads that re-register agents, hand out contracts and complete some of them on one
 * shared MemRegistry, while reader threads query the writers' own agents. A reader adds each
 * inconsistent answer to an atomic counter, and the counter and the final totals are checked once
 * all threads have joined. The seed registrations must finish before the first thread starts,
 * because a reader counts a failed lookup as torn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/directory/mem_registry.h"
#include "internal/directory/seal.h"
#include "internal/directory/test_util.h"

namespace tevu::directory {
namespace {

using namespace testing;  // NOLINT: the directory's test builders
using base::text::Sprintf;
using types::RiskTier;
using types::Scope;

constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kRounds = 150;

// Round r of writer w registers its agent with r % 4 + 1 scopes, every one on
// "cap" at tier R(r % 4), so a reader can tell a torn list from a whole one.
std::vector<Scope> ScopesOfRound(int round) {
  // Round 6 gives 6 % 4 + 1 = 3 scopes at tier value 2, so a list of n scopes must carry tier n -
  // 1 throughout.
  std::vector<Scope> scopes(static_cast<size_t>(round % 4 + 1));
  for (Scope& s : scopes) {
    s.capability = "cap";
    s.max_tier = static_cast<RiskTier>(round % 4);
  }
  return scopes;
}

TEST(ConcurrencyTest, ReadersAndWritersLeaveTheDirectoryConsistent) {
  MemRegistry dir;
  Register(dir, {Person("p1"), Person("p2"), Agent("m1", {Accountable("p1", true)})});
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(dir.UpsertActor(Agent(Sprintf("w%d", w), {AgentManager("m1")}), ScopesOfRound(0)));
  }

  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The loop variable w is captured by value because it changes while the thread runs. The
    // locals captured by reference outlive the threads, which are joined below.
    threads.emplace_back([&, w] {
      std::string self = Sprintf("w%d", w);
      for (int r = 0; r < kRounds; ++r) {
        // Alternate the agent's manager shape between an agent and a person.
        types::ManagerSet managers =
            r % 2 == 0 ? types::ManagerSet{AgentManager("m1")}
                       : types::ManagerSet{Approver("p2"), Accountable("p1", true)};
        // Both manager shapes lead to p1, through m1 or directly, so a reader may expect p1 as the
        // root whichever round it meets.
        EXPECT_TRUE(dir.UpsertActor(Agent(self, managers), ScopesOfRound(r)));
        EXPECT_TRUE(
            dir.UpsertActor(Agent(Sprintf("%s-%d", self, r), {Accountable("p1", true)}), {}));
        types::DelegationContract c;
        c.contract_id = Sprintf("%s-c%d", self, r);
        c.from_actor = self;
        // A fresh delegate each round keeps the open contracts a fan, not a chain: nobody hands a
        // task to self, so every depth stays 1.
        c.to_actor = Sprintf("%s-%d", self, r);
        c.task_id = self;
        c.sponsor = "p1";
        EXPECT_TRUE(dir.AssignTask(kTenant, c));
        // Completes rounds 0, 3, ... 147, which is 50 of 150.
        if (r % 3 == 0) {
          EXPECT_TRUE(dir.CompleteTask(kTenant, c.contract_id, true, ""));
        }
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      std::string agent = Sprintf("w%d", i % kWriters);
      for (int r = 0; r < kRounds; ++r) {
        base::Result<std::vector<Scope>> scopes = dir.Scopes(kTenant, agent);
        if (!scopes || scopes->empty()) {
          ++torn;
          continue;
        }
        for (const Scope& s : *scopes) {
          if (s.max_tier != static_cast<RiskTier>(scopes->size() - 1)) ++torn;
        }
        base::Result<Scope> auth = dir.Authorize(kTenant, agent, "cap", RiskTier::kR0, 1);
        if (!auth) ++torn;
        if (dir.HumanRoot(kTenant, agent) != "p1") ++torn;
        auto [set, source] = SealAccessManagers(&dir, kTenant, agent, 1);
        if (set.size() != 1) ++torn;
        (void)dir.TasksFor(kTenant, agent);
        if (r % 16 == 0) {
          (void)dir.Actors(kTenant);
          (void)dir.SponsorLoad(kTenant, "p1");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0);
  // Every registration and every contract is there once.
  EXPECT_EQ(dir.Actors(kTenant).size(), 3u + kWriters + kWriters * kRounds);
  // m1, the 4 writers' agents and their 600 delegates make 605. The writers' agents count because
  // the last round, 149, is odd and leaves them with p1 as accountable manager.
  EXPECT_EQ(*dir.SponsorLoad(kTenant, "p1"), 1 + kWriters + kWriters * kRounds);
  for (int w = 0; w < kWriters; ++w) {
    std::string self = Sprintf("w%d", w);
    // Round 149 wrote last: 149 % 4 + 1 = 2 scopes.
    EXPECT_EQ(dir.Scopes(kTenant, self)->size(), static_cast<size_t>((kRounds - 1) % 4 + 1));
    std::vector<types::DelegationContract> contracts = *dir.Contracts(kTenant, self);
    // Completed contracts stay in the task's list, so all 150 are found.
    EXPECT_EQ(contracts.size(), static_cast<size_t>(kRounds));
    for (const types::DelegationContract& c : contracts) {
      EXPECT_EQ(c.depth, 1);
    }
  }
}

}  // namespace
}  // namespace tevu::directory
