/*
 * Exercises assignment, completion and listing of delegation contracts on a MemRegistry, and the
 * count of agents per accountable person. The fixture registers person p1 and agents A to D
 * sponsored by p1, then its helpers assign, complete and look up contracts between them. Each test
 * gets a new fixture, so no contract carries over. Refusals are mostly checked twice, by the
 * sentinel that callers test and by the exact text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/directory/mem_registry.h"
#include "internal/directory/test_util.h"

namespace tevu::directory {
namespace {

using namespace testing;  // NOLINT: the directory's test builders
using types::DelegationContract;

// Builds a contract that passes the sponsor check, since p1 is registered as a person. Depth and
// budget keep their defaults, and tests change single fields to provoke one refusal at a time.
DelegationContract Hand(std::string id, std::string from, std::string to,
                        std::string task = "task-1") {
  DelegationContract c;
  c.contract_id = std::move(id);
  c.tenant_id = kTenant;
  c.from_actor = std::move(from);
  c.to_actor = std::move(to);
  c.task_id = std::move(task);
  c.sponsor = "p1";
  return c;
}

// Keeps the order of the input, so comparing the result checks the order of a listing as well as
// its content.
std::vector<std::string> IDs(const std::vector<DelegationContract>& cs) {
  std::vector<std::string> ids;
  for (const DelegationContract& c : cs) ids.push_back(c.contract_id);
  return ids;
}

class ContractsTest : public ::testing::Test {
 protected:
  ContractsTest() : clock_(base::Time::Date(2026, 3, 1, 12, 0, 0, 5, 3600).value()), dir_(clock_) {}

  void SetUp() override {
    Register(dir_, {Person("p1"), SponsoredAgent("A", "p1"), SponsoredAgent("B", "p1"),
                    SponsoredAgent("C", "p1"), SponsoredAgent("D", "p1")});
  }

  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  void Assign(const DelegationContract& c) {
    base::Result<void> ok = dir_.AssignTask(kTenant, c);
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  // Looks only in task-1, the default task of Hand. Stored depths start at 1, so -1 cannot be
  // mistaken for one.
  int64_t DepthOf(std::string_view id) {
    std::vector<DelegationContract> contracts = *dir_.Contracts(kTenant, "task-1");
    for (const DelegationContract& c : contracts) {
      if (c.contract_id == id) return c.depth;
    }
    return -1;
  }
  void Complete(std::string_view id) { ASSERT_TRUE(dir_.CompleteTask(kTenant, id, true, "done")); }

  // Must stay declared before dir_: members are constructed in declaration order, and dir_ is
  // built from the clock.
  base::FakeClock clock_;
  MemRegistry dir_;
};

TEST_F(ContractsTest, ThirdHandOffIsRefusedUntilTheChainCompletes) {
  Assign(Hand("ab", "A", "B"));
  Assign(Hand("bc", "B", "C"));
  EXPECT_EQ(DepthOf("ab"), 1);
  EXPECT_EQ(DepthOf("bc"), 2);

  // The graph walk refuses this one: A to B to C to D is three open edges.
  base::Result<void> third = dir_.AssignTask(kTenant, Hand("cd", "C", "D"));
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrDepthExceeded()));
  EXPECT_EQ(third.error().Message(),
            "directory: delegation depth exceeds cap: contract \"cd\" would have depth 3 from open "
            "contracts, cap is 2");

  // A to B completes: B to C keeps its stored depth 2, so C to D is still
  // refused by its computed depth.
  Complete("ab");
  // Only B to C to D is left open, two edges, so the walk passes and the refusal comes from the
  // stored depth: 2 + 1 = 3.
  base::Result<void> still = dir_.AssignTask(kTenant, Hand("cd", "C", "D"));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().Message(),
            "directory: delegation depth exceeds cap: contract \"cd\" would have depth 3 from open "
            "contracts, cap is 2");

  Complete("bc");
  // No open contract hands to C any more, so the count starts again at 1.
  Assign(Hand("cd", "C", "D"));
  EXPECT_EQ(DepthOf("cd"), 1);
}

TEST_F(ContractsTest, GraphWalkRefusesAChainAboveTheNewContract) {
  Assign(Hand("bc", "B", "C"));
  Assign(Hand("cd", "C", "D"));
  // Nothing hands to A, so the computed depth would be 1. Only the walk, which follows the chain
  // down from A to D, finds the three edges.
  base::Result<void> ab = dir_.AssignTask(kTenant, Hand("ab", "A", "B"));
  ASSERT_FALSE(ab);
  EXPECT_TRUE(base::Is(ab.error(), ErrDepthExceeded()));
  EXPECT_EQ(ab.error().Message(),
            "directory: delegation depth exceeds cap: contract \"ab\" would have depth 3 from open "
            "contracts, cap is 2");
}

TEST_F(ContractsTest, CyclesAreRefused) {
  // The edge leads from A straight back to A, which is already on the path when the walk arrives
  // there.
  base::Result<void> self = dir_.AssignTask(kTenant, Hand("aa", "A", "A"));
  ASSERT_FALSE(self);
  EXPECT_TRUE(base::Is(self.error(), ErrDepthExceeded()));
  EXPECT_EQ(
      self.error().Message(),
      "directory: delegation depth exceeds cap: contract \"aa\" would close a cycle at \"A\"");

  Assign(Hand("ab", "A", "B"));
  base::Result<void> back = dir_.AssignTask(kTenant, Hand("ba", "B", "A"));
  ASSERT_FALSE(back);
  EXPECT_TRUE(base::Is(back.error(), ErrDepthExceeded()));
  EXPECT_THAT(back.error().Message(), ::testing::HasSubstr("would close a cycle at"));
  // Once A to B is completed the hand-back is no cycle.
  Complete("ab");
  // The completed A to B has left the open graph, so B to A stands alone.
  Assign(Hand("ba", "B", "A"));
}

// The cases follow the order of the checks in AssignTask, each one getting past the checks that
// refused those before it. All share the id c1, which works because no refused contract is stored.
TEST_F(ContractsTest, AssignmentRefusalsInOrder) {
  DelegationContract deep = Hand("c1", "A", "B");
  deep.depth = 3;
  deep.budget_usd = -1;  // refused by depth first, before validation
  DelegationContract invalid = Hand("c1", "A", "B");
  invalid.budget_usd = -1;
  DelegationContract other_tenant = Hand("c1", "A", "B");
  other_tenant.tenant_id = "t2";
  DelegationContract agent_sponsor = Hand("c1", "A", "B");
  // C is registered, so it passes the lookup and fails only on its kind.
  agent_sponsor.sponsor = "C";
  DelegationContract unknown_to = Hand("c1", "A", "X");
  DelegationContract unknown_sponsor = Hand("c1", "A", "B");
  unknown_sponsor.sponsor = "p9";
  struct Case {
    std::string name;
    std::string tenant;
    DelegationContract contract;
    const base::Error* sentinel;  // nullptr: a plain text
    std::string message;
  };
  const Case cases[] = {
      {"no tenant", "", Hand("c1", "A", "B"), nullptr,
       "directory: contract \"c1\" requires a tenant"},
      {"another tenant", "t3", other_tenant, nullptr,
       "directory: contract \"c1\" carries tenant \"t2\" but was assigned in tenant \"t3\""},
      {"given depth above the cap", kTenant, deep, &ErrDepthExceeded(),
       "directory: delegation depth exceeds cap: contract \"c1\" has depth 3, cap is 2"},
      {"invalid contract", kTenant, invalid, nullptr,
       "types: contract \"c1\" has a negative budget -1.00"},
      {"unregistered to actor", kTenant, unknown_to, &ErrUnknownActor(),
       "directory: unknown actor: X in tenant t1"},
      {"unregistered sponsor", kTenant, unknown_sponsor, &ErrUnknownActor(),
       "directory: unknown actor: p9 in tenant t1"},
      {"sponsor registered as an agent", kTenant, agent_sponsor, &ErrSponsorNotHuman(),
       "directory: sponsor is not a registered person: contract \"c1\" names sponsor \"C\", "
       "registered as a agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> ok = dir_.AssignTask(c.tenant, c.contract);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.message);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(ok.error(), *c.sentinel));
    }
  }
  // No refusal left anything behind in the task's list.
  EXPECT_TRUE(dir_.Contracts(kTenant, "task-1")->empty());

  DelegationContract no_tenant = Hand("c2", "A", "B");
  // A single space is not empty, so it takes the trimming in RegisterContract to catch it.
  no_tenant.tenant_id = " ";
  base::Result<void> reg = dir_.RegisterContract(no_tenant);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(),
            "directory: contract \"c2\" names no tenant; RegisterContract will not invent one from "
            "its manager");
}

TEST_F(ContractsTest, GivenDepthIsReplacedAndTenantFilledIn) {
  DelegationContract c = Hand("c1", "A", "B");
  // Within the cap, so it is accepted, then overwritten with the computed depth 1.
  c.depth = 2;
  c.tenant_id = "";
  Assign(c);
  std::vector<DelegationContract> stored = *dir_.Contracts(kTenant, "task-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].depth, 1);
  EXPECT_EQ(stored[0].tenant_id, kTenant);
  // RegisterContract assigns in the contract's own tenant.
  Assign(Hand("c0", "C", "D"));
  ASSERT_TRUE(dir_.RegisterContract(Hand("c2", "B", "D")));
  // Assignment order, not id order: c1 comes before c0.
  EXPECT_EQ(IDs(*dir_.Contracts(kTenant, "task-1")), std::vector<std::string>({"c1", "c0", "c2"}));
}

TEST_F(ContractsTest, DuplicateIdIsRefusedEvenAfterCompletion) {
  Assign(Hand("c1", "A", "B"));
  // Uses other actors than the first contract, so that the id is the only thing the two have in
  // common.
  base::Result<void> again = dir_.AssignTask(kTenant, Hand("c1", "C", "D"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDuplicateContract()));
  EXPECT_EQ(again.error().Message(),
            "directory: delegation contract already assigned: c1 in tenant t1");
  Complete("c1");
  EXPECT_TRUE(
      base::Is(dir_.AssignTask(kTenant, Hand("c1", "C", "D")).error(), ErrDuplicateContract()));
}

TEST_F(ContractsTest, CompletionIsRecordedOnce) {
  Assign(Hand("c1", "A", "B"));
  EXPECT_EQ(dir_.CompletionOf(kTenant, "c1"), std::nullopt);
  ASSERT_TRUE(dir_.CompleteTask(kTenant, "c1", false, "gave up"));
  std::optional<TaskCompletion> done = dir_.CompletionOf(kTenant, "c1");
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->fulfilled);
  EXPECT_EQ(done->note, "gave up");
  EXPECT_EQ(done->completed_at, clock_.Now().UTC());
  // CompleteTask converts the clock's time to UTC before storing it, so no offset remains.
  EXPECT_EQ(done->completed_at.Offset(), 0);

  // Outcome and note differ from the first completion, so the later check on the note would show
  // an overwrite.
  base::Result<void> twice = dir_.CompleteTask(kTenant, "c1", true, "");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrAlreadyCompleted()));
  EXPECT_EQ(twice.error().Message(),
            "directory: delegation contract already completed: c1 in tenant t1");
  EXPECT_EQ(dir_.CompletionOf(kTenant, "c1")->note, "gave up");

  // Contract ids are looked up per tenant: c1 exists in t1 but is unknown in t2.
  base::Result<void> unknown = dir_.CompleteTask("t2", "c1", true, "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownContract()));
  EXPECT_EQ(unknown.error().Message(), "directory: unknown delegation contract: c1 in tenant t2");
  EXPECT_EQ(dir_.CompleteTask(kTenant, "", true, "").error().Message(),
            "directory: completing a contract requires a tenant and a contract id");
}

TEST_F(ContractsTest, TasksForListsOpenAndCompletedInOrder) {
  // The ids are picked so that sorting by id alone would give c1, c2, c9. Sorting by task first
  // puts c2 of task-a ahead of the two in task-b.
  Assign(Hand("c9", "A", "B", "task-b"));
  Assign(Hand("c2", "C", "B", "task-a"));
  Assign(Hand("c1", "D", "B", "task-b"));
  // Handed to C, so it must be missing from B's list. With c2 open it forms A to C to B, two edges
  // and still within the cap.
  Assign(Hand("c3", "A", "C", "task-a"));
  Complete("c9");
  base::Result<std::vector<DelegationContract>> tasks = dir_.TasksFor(kTenant, "B");
  ASSERT_TRUE(tasks);
  // c9 is completed and is listed all the same.
  EXPECT_EQ(IDs(*tasks), std::vector<std::string>({"c2", "c1", "c9"}));
  EXPECT_TRUE(dir_.TasksFor(kTenant, "p1")->empty());
  EXPECT_TRUE(dir_.TasksFor("t2", "B")->empty());
  EXPECT_EQ(dir_.TasksFor("", "B").error().Message(),
            "directory: tasks require a tenant and an actor id");
  EXPECT_FALSE(dir_.TasksFor(kTenant, ""));

  // Contracts without a task id share one list.
  Assign(Hand("n1", "A", "D", ""));
  // The delegator here is a person: AssignTask demands a registered actor on either side, and a
  // given kind only for the sponsor.
  Assign(Hand("n2", "p1", "D", ""));
  EXPECT_EQ(IDs(*dir_.Contracts(kTenant, "")), std::vector<std::string>({"n1", "n2"}));
  EXPECT_TRUE(dir_.Contracts(kTenant, "task-z")->empty());
}

TEST(SponsorLoadTest, CountsAgentsWithTheAccountablePerson) {
  MemRegistry dir;
  Register(dir, {Person("p1"), Person("p2"), Person("p3", "t2")});
  Register(dir,
           {SponsoredAgent("a1", "p1"), Agent("a2", {Accountable("p2", true), Accountable("p1")}),
            Agent("a3", {Accountable("p2", true), Approver("p1")}),
            Agent("a4", {Accountable("p2", true), Informed("p1")})});
  // a1 and a2 count for p1. a3 and a4 name p1 only as approver or as informed, which does not
  // count.
  EXPECT_EQ(*dir.SponsorLoad(kTenant, "p1"), 2);
  // An agent with two accountable persons counts for both: a2 is in this total, with a3 and a4,
  // and in the one above.
  EXPECT_EQ(*dir.SponsorLoad(kTenant, "p2"), 3);
  // Ids are matched exactly, so the leading space makes this another person, and an unknown one
  // yields 0 instead of an error.
  EXPECT_EQ(*dir.SponsorLoad(kTenant, " p1"), 0);
  EXPECT_EQ(*dir.SponsorLoad("t2", "p1"), 0);
}

}  // namespace
}  // namespace tevu::directory
