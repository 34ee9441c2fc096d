/*
 * Tests how the registry follows an agent's managers up to a person, both when an actor is stored
 * and when its human root is asked for later. Each test stores managers first and the agents that
 * name them afterwards, because an upsert walks the chain through actors already in the registry.
 * From there the tests cover unsound managers, loops, the depth limit and the choice of the
 * primary. The last one changes a manager after the fact, showing which answers are computed
 * afresh and which were fixed at upsert.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/directory/mem_registry.h"
#include "internal/directory/test_util.h"

namespace tevu::directory {
namespace {

using namespace testing;  // NOLINT: the directory's test builders
using types::ActorKind;
using types::ActorRef;
using types::ManagerSet;
using types::ManagerSource;

// a1 managed by agent m1, which is managed by person p1.
class ChainTest : public ::testing::Test {
 protected:
  // Tests use "p9" and "m9" style ids for actors that are missing, so these two persons are the
  // only ones present at the start.
  void SetUp() override { Register(dir_, {Person("p1"), Person("p2")}); }

  // Passes no scopes, so a refusal in these tests comes from the actor or its manager chain and
  // never from a scope.
  base::Result<void> Upsert(const ActorRef& a) { return dir_.UpsertActor(a, {}); }

  MemRegistry dir_;
};

TEST_F(ChainTest, AgentManagedByAgentReachesThePerson) {
  // m1 must be stored before a1, or the walk from a1 would end at an unregistered agent manager.
  Register(dir_, {Agent("m1", {Accountable("p1", true)})});
  ASSERT_TRUE(Upsert(Agent("a1", {AgentManager("m1")})));

  EXPECT_EQ(dir_.HumanRoot(kTenant, "a1"), "p1");
  ActorRef a1 = *dir_.Actor(kTenant, "a1");
  // The builder gave a1 a manager set and no sponsor. The upsert filled this in with the person at
  // the end of a1 -> m1 -> p1.
  EXPECT_EQ(a1.sponsor, "p1");
  EXPECT_EQ(a1.managers_source, ManagerSource::kSet);
  EXPECT_EQ(dir_.HumanRoot(kTenant, "m1"), "p1");

  // A sponsor given beside the set must be that person.
  ActorRef same = Agent("a2", {AgentManager("m1")});
  // The sponsor is trimmed before it is compared, and then replaced by the root the walk found, so
  // the stored value is "p1" without spaces.
  same.sponsor = " p1 ";
  ASSERT_TRUE(Upsert(same));
  EXPECT_EQ(dir_.Actor(kTenant, "a2")->sponsor, "p1");
  ActorRef other = Agent("a3", {AgentManager("m1")});
  // p2 is a registered person, so the refusal is about the mismatch: the set leads to p1, and the
  // two records would name different people.
  other.sponsor = "p2";
  base::Result<void> conflict = Upsert(other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrManagerSponsorConflict()));
  EXPECT_EQ(conflict.error().Message(),
            "directory: single manager field disagrees with the manager set: agent \"a3\" records "
            "\"p2\" as its manager and its manager set terminates at \"p1\"");
}

TEST_F(ChainTest, UnsoundAgentManagerIsRefused) {
  ActorRef no_model = Agent("m-nomodel", {Accountable("p1", true)});
  no_model.model = types::ModelRef{};
  // An agent without a model can be stored itself. The model is only required once another actor
  // names that agent as its manager, which is what the cases below do.
  Register(dir_, {no_model});
  struct Case {
    std::string name;
    ManagerSet managers;
    const base::Error* sentinel;
    // Empty means that only the sentinel is compared.
    std::string message;
  };
  const Case cases[] = {
      {"no model identity",
       {AgentManager("m-nomodel")},
       &ErrManagerAgentNoModel(),
       "directory: agent manager has no registered model identity: \"a1\" names agent "
       "\"m-nomodel\" as a manager, and that agent is registered with no model identity; "
       "correlated model failure is what an agent manager brings"},
      {"not registered",
       {AgentManager("m9")},
       &ErrManagerAgentUnregistered(),
       "directory: agent manager is not registered: \"a1\" names \"m9\" as an agent manager, and "
       "no actor \"m9\" is registered in tenant t1, so no registered model identity can be "
       "confirmed for it"},
      {"registered as a person",
       {AgentManager("p2")},
       &ErrManagerKindMismatch(),
       "directory: manager kind disagrees with the registration: \"a1\" names \"p2\" as an agent "
       "manager, but the directory registers \"p2\" as a human"},
      {"person entry registered as an agent",
       {Accountable("m-nomodel", true)},
       &ErrManagerKindMismatch(),
       "directory: manager kind disagrees with the registration: \"a1\" names \"m-nomodel\" as a "
       "manager, but the directory registers that actor as a agent"},
      {"person entry not registered",
       {Accountable("p9", true)},
       &ErrSponsorNotHuman(),
       "directory: sponsor is not a registered person: \"a1\" names \"p9\" as a manager, and no "
       "actor \"p9\" is registered as a person in tenant t1"},
      {"a sound primary does not excuse an unsound approver",
       {Accountable("p1", true), Approver("m-nomodel", ActorKind::kAgent)},
       &ErrManagerAgentNoModel(),
       ""},
  };
  // All cases share one registry and the same id a1. That works because a refused upsert stores
  // nothing, which the last check in the loop confirms each time. The final case lists a person
  // who alone would be enough, and still fails: every branch is walked, even after one has reached
  // a person.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> ok = Upsert(Agent("a1", c.managers));
    ASSERT_FALSE(ok);
    EXPECT_TRUE(base::Is(ok.error(), *c.sentinel));
    if (!c.message.empty()) {
      EXPECT_EQ(ok.error().Message(), c.message);
    }
    EXPECT_FALSE(dir_.Actor(kTenant, "a1").has_value());
  }
}

TEST_F(ChainTest, LoopIsRefusedAndDiamondIsNot) {
  Register(dir_, {Agent("m1", {Accountable("p1", true)})});
  // Stores the link a1 -> m1, which the next upsert tries to close into a loop.
  ASSERT_TRUE(Upsert(Agent("a1", {AgentManager("m1")})));
  // m1 now names a1, whose stored set names m1.
  EXPECT_TRUE(base::Is(
      Upsert(Agent("m1", {Accountable("p1", true), Approver("a1", ActorKind::kAgent)})).error(),
      ErrManagerCycle()));
  // Registering a1 again walks a1 -> m1 -> a1.
  Register(dir_, {Agent("m2", {Accountable("p1", true)})});
  // Allowed, since the refused upsert above left m1 managed by p1 alone: the walk goes m2 -> a1 ->
  // m1 -> p1. It also replaces the m2 that was managed by p1 directly.
  ASSERT_TRUE(Upsert(Agent("m2", {AgentManager("a1")})));
  // The walk starts with a1 on its path, adds m2, and finds a1 in the stored set of m2. That is
  // why the message names m2 as the one that reaches a1 again.
  base::Result<void> loop = Upsert(Agent("a1", {AgentManager("m2")}));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(base::Is(loop.error(), ErrManagerCycle()));
  EXPECT_EQ(loop.error().Message(),
            "directory: cycle in the manager chain: \"m2\" reaches \"a1\" again, so the chain has "
            "no owner");

  // a2 -> {m3, m4} -> m5 -> p1: two branches through one agent are no cycle.
  Register(dir_, {Agent("m5", {Accountable("p1", true)}), Agent("m3", {AgentManager("m5")}),
                  Agent("m4", {AgentManager("m5")})});
  ASSERT_TRUE(Upsert(Agent("a2", {AgentManager("m3"), AgentManager("m4", false)})));
  // The path is copied for each branch. One holds a2, m3, m5 and the other a2, m4, m5, so the
  // second visit to m5 is not a repeat. A single shared set would refuse this chain.
  EXPECT_EQ(dir_.HumanRoot(kTenant, "a2"), "p1");
}

TEST_F(ChainTest, EightAgentLinksAndNoMore) {
  // m9 is managed by p1 and each m(i) by m(i+1): m1's chain passes through eight agents.
  Register(dir_, {Agent("m9", {Accountable("p1", true)})});
  // Counts down because m(i) names m(i+1), which must already be stored: m8 needs m9, m7 needs m8,
  // and so on to m1.
  for (int i = 8; i >= 1; --i) {
    Register(dir_, {Agent(base::text::Sprintf("m%d", i),
                          {AgentManager(base::text::Sprintf("m%d", i + 1))})});
  }
  EXPECT_EQ(dir_.HumanRoot(kTenant, "m2"), "p1");          // through m3..m9: seven links
  ASSERT_TRUE(Upsert(Agent("a8", {AgentManager("m2")})));  // through m2..m9: eight
  // The set of a9 is looked at with depth 0, that of m1 with depth 1, and so on to m9 with depth
  // 9, which is over the limit of 8. The person p1 is one step further and is not reached, so the
  // message names m9.
  base::Result<void> nine = Upsert(Agent("a9", {AgentManager("m1")}));
  ASSERT_FALSE(nine);
  EXPECT_TRUE(base::Is(nine.error(), ErrManagerNoHumanRoot()));
  EXPECT_EQ(nine.error().Message(),
            "directory: manager chain does not terminate at a person: the chain from \"m9\" is "
            "deeper than 8 links");
  // m1 itself was registered when its chain was eight links long.
  EXPECT_EQ(dir_.HumanRoot(kTenant, "m1"), "p1");
}

TEST_F(ChainTest, RoutedOrderPutsThePrimaryFirst) {
  Register(dir_, {Agent("m1", {Accountable("p1", true)})});
  // The agent approver is listed first and its chain leads to p1, but the answer is p2: routing
  // moves the primary entry ahead, and the first person in that order wins. The branch through m1
  // is still checked.
  ASSERT_TRUE(Upsert(Agent("a1", {Approver("m1", ActorKind::kAgent), Accountable("p2", true)})));
  EXPECT_EQ(dir_.HumanRoot(kTenant, "a1"), "p2");
  EXPECT_EQ(dir_.Actor(kTenant, "a1")->sponsor, "p2");
}

TEST_F(ChainTest, LoneSponsorBecomesASingleManagerSet) {
  ASSERT_TRUE(Upsert(SponsoredAgent("a1", "p1")));
  ActorRef a1 = *dir_.Actor(kTenant, "a1");
  // The sponsor field alone is turned into a set with one entry. Later walks can then treat both
  // kinds of registration alike, and managers_source keeps the difference on record.
  EXPECT_EQ(a1.managers, ManagerSet({Accountable("p1", true)}));
  EXPECT_EQ(a1.managers_source, ManagerSource::kSingle);
  EXPECT_EQ(dir_.HumanRoot(kTenant, "a1"), "p1");

  base::Result<void> unknown = Upsert(SponsoredAgent("a2", "p9"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrSponsorNotHuman()));
  EXPECT_EQ(unknown.error().Message(),
            "directory: sponsor is not a registered person: \"p9\" in tenant t1: agent \"a2\" "
            "names sponsor \"p9\"");
  // An agent is no sponsor either.
  EXPECT_FALSE(Upsert(SponsoredAgent("a3", "a1")));
  // A sponsor in another tenant does not count.
  Register(dir_, {Person("p7", "t2")});
  // The lookup key includes the tenant, so p7 of "t2" is simply not found from this one.
  EXPECT_FALSE(Upsert(SponsoredAgent("a4", "p7")));
}

// A person has no managers and so no human root, the same answer an unknown id gets. Managers
// tells the two apart: an empty set for the person, no value for the unknown id.
TEST_F(ChainTest, PersonsAndUnknownActors) {
  EXPECT_EQ(dir_.HumanRoot(kTenant, "p1"), std::nullopt);
  EXPECT_EQ(dir_.HumanRoot(kTenant, "nobody"), std::nullopt);
  std::optional<ManagerSet> managers = dir_.Managers(kTenant, "p1");
  ASSERT_TRUE(managers.has_value());
  EXPECT_TRUE(managers->empty());
  EXPECT_EQ(dir_.Managers(kTenant, "nobody"), std::nullopt);

  ASSERT_TRUE(Upsert(Agent("a1", {Accountable("p1", true), Informed("p2")})));
  // The set is handed back whole, including the informed entry, whatever part each entry plays in
  // the walk to a person.
  EXPECT_EQ(dir_.Managers(kTenant, "a1"), ManagerSet({Accountable("p1", true), Informed("p2")}));
}

TEST_F(ChainTest, ChainBrokenLaterAnswersNotOk) {
  Register(dir_, {Agent("m1", {Accountable("p1", true)})});
  ASSERT_TRUE(Upsert(Agent("a1", {AgentManager("m1")})));
  // m1 registered again without a model identity: a1 is not re-checked, but
  // its human root no longer answers; its stored sponsor stays.
  ActorRef m1 = Agent("m1", {Accountable("p2", true)});
  m1.model = types::ModelRef{};
  // Accepted although m1 has no model, since an upsert checks the models of an actor's managers
  // and not the actor's own. Agents that already name m1 are not visited.
  ASSERT_TRUE(Upsert(m1));
  // HumanRoot walks the chain on every call and meets m1 without a model, so it gives no answer.
  // The sponsor below was computed when a1 was stored and does not follow the change of m1 to p2.
  EXPECT_EQ(dir_.HumanRoot(kTenant, "a1"), std::nullopt);
  EXPECT_EQ(dir_.Actor(kTenant, "a1")->sponsor, "p1");
}

}  // namespace
}  // namespace tevu::directory
