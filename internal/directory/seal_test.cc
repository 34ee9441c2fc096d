/*
 * Exercises SealAccessManagers against in-memory directories: a test registers people and agents,
 * seals one agent's access request and compares the whole set, order and primary flags included.
 * Registration and sealing check ids at different moments, so the order of calls matters: several
 * tests register an id again as another kind between the two steps and expect sealing to go by the
 * newer record. An empty expected set means the request failed closed, not that one approver was
 * dropped.
 */
#include "internal/directory/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/directory/mem_registry.h"
#include "internal/directory/test_util.h"

namespace tevu::directory {
namespace {

using namespace testing;  // NOLINT: the directory's test builders
using types::ActorKind;
using types::ActorRef;
using types::ManagerEntry;
using types::ManagerRole;
using types::ManagerSet;
using types::ManagerSource;

// Builds an expected entry. The kind is fixed because sealing puts only people in the set. The
// primary flag defaults to false, as successors, team managers and reports-to people are sealed
// without it.
ManagerEntry Sealed(std::string id, ManagerRole role, bool primary = false) {
  return {std::move(id), ActorKind::kHuman, role, primary};
}

// The successor is stored exactly as given, so a case can pass " p5 " and rely on sealing to trim
// it.
ActorRef Away(ActorRef person, std::string successor) {
  person.away = true;
  person.successor = std::move(successor);
  return person;
}

ActorRef ReportsTo(ActorRef person, std::string boss) {
  person.reports_to = std::move(boss);
  return person;
}

// Sealing finds the team through the agent's own team_id and reads only manager_id, so member_ids
// has no effect on the sealed set. UpsertTeam accepts a manager who is not registered, which the
// "p9" step below uses.
types::AgentTeam TeamManagedBy(std::string manager) {
  types::AgentTeam t;
  t.team_id = "team-1";
  t.tenant_id = kTenant;
  t.manager_id = std::move(manager);
  t.member_ids = {"a1"};
  return t;
}

// Answers Registry by forwarding to a MemRegistry, and none of the optional
// abilities.
class PlainRegistry final : public Registry {
 public:
  // Holds a reference, so the wrapped directory must outlive this object, and writes made through
  // it land in that directory.
  explicit PlainRegistry(MemRegistry& inner) : inner_(inner) {}
  std::optional<ActorRef> Actor(std::string_view t, std::string_view a) const override {
    return inner_.Actor(t, a);
  }
  base::Result<void> AssignTask(std::string_view t, const types::DelegationContract& c) override {
    return inner_.AssignTask(t, c);
  }
  base::Result<types::Scope> Authorize(std::string_view t, std::string_view a, std::string_view cap,
                                       types::RiskTier tier, double amount) const override {
    return inner_.Authorize(t, a, cap, tier, amount);
  }
  base::Result<void> CompleteTask(std::string_view t, std::string_view c, bool f,
                                  std::string_view n) override {
    return inner_.CompleteTask(t, c, f, n);
  }
  std::optional<TaskCompletion> CompletionOf(std::string_view t,
                                             std::string_view c) const override {
    return inner_.CompletionOf(t, c);
  }
  base::Result<std::vector<types::DelegationContract>> Contracts(
      std::string_view t, std::string_view task) const override {
    return inner_.Contracts(t, task);
  }
  base::Result<void> RegisterContract(const types::DelegationContract& c) override {
    return inner_.RegisterContract(c);
  }
  base::Result<std::vector<types::Scope>> Scopes(std::string_view t,
                                                 std::string_view a) const override {
    return inner_.Scopes(t, a);
  }
  base::Result<int64_t> SponsorLoad(std::string_view t, std::string_view p) const override {
    return inner_.SponsorLoad(t, p);
  }
  base::Result<std::vector<types::DelegationContract>> TasksFor(std::string_view t,
                                                                std::string_view a) const override {
    return inner_.TasksFor(t, a);
  }
  base::Result<void> UpsertActor(const ActorRef& a, std::span<const types::Scope> scopes) override {
    return inner_.UpsertActor(a, scopes);
  }

 private:
  MemRegistry& inner_;
};

class SealTest : public ::testing::Test {
 protected:
  // Seals for a1 and drops the source. A null registry here means dir_, so the case of an absent
  // registry has to call SealAccessManagers directly.
  ManagerSet Seal(int hops, const Registry* r = nullptr) {
    return SealAccessManagers(r != nullptr ? r : &dir_, kTenant, "a1", hops).first;
  }
  // ASSERT_TRUE returns from the enclosing function, which must be void. A refused registration
  // therefore marks the test failed but ends only this helper, and the calling test runs on.
  void UpsertAgent(ActorRef a) { ASSERT_TRUE(dir_.UpsertActor(a, {})); }

  MemRegistry dir_;
};

TEST_F(SealTest, ApproverThenSkipLevel) {
  Register(dir_, {Person("p1"), Person("p2")});
  UpsertAgent(Agent("a1", {Approver("p1"), Accountable("p2", true)}));
  // One hop stops at the approver. With two, the first accountable person other than p1 is added
  // as a copy of the live entry, which is why p2 keeps its primary flag.
  EXPECT_EQ(Seal(1), ManagerSet({Sealed("p1", ManagerRole::kApprover)}));
  EXPECT_EQ(Seal(2), ManagerSet({Sealed("p1", ManagerRole::kApprover),
                                 Sealed("p2", ManagerRole::kAccountable, true)}));
  EXPECT_EQ(SealAccessManagers(&dir_, kTenant, "a1", 2).second, ManagerSource::kSet);
}

TEST_F(SealTest, TeamManagerWhenNoApproverEntry) {
  Register(dir_, {Person("p2"), Person("p3")});
  ActorRef a1 = Agent("a1", {Accountable("p2", true)});
  // The spaces are deliberate: the team id is trimmed before the lookup, so this still finds
  // "team-1".
  a1.team_id = " team-1 ";
  UpsertAgent(a1);
  ASSERT_TRUE(dir_.UpsertTeam(TeamManagedBy("p3")));
  EXPECT_EQ(Seal(1), ManagerSet({Sealed("p3", ManagerRole::kApprover)}));
  EXPECT_EQ(Seal(2), ManagerSet({Sealed("p3", ManagerRole::kApprover),
                                 Sealed("p2", ManagerRole::kAccountable, true)}));

  // Without the team ability the step is skipped: the accountable person decides.
  PlainRegistry plain(dir_);
  EXPECT_EQ(Seal(1, &plain), ManagerSet({Sealed("p2", ManagerRole::kAccountable, true)}));

  // A team manager who is not a registered person is passed over.
  ASSERT_TRUE(dir_.UpsertTeam(TeamManagedBy("p9")));
  EXPECT_EQ(Seal(1), ManagerSet({Sealed("p2", ManagerRole::kAccountable, true)}));
}

// Here p2 is both the approver and the only accountable entry, so it is ruled out as its own skip
// level and the second person can come only from p2's reports_to.
TEST_F(SealTest, AccountablePersonAndReportsTo) {
  struct Case {
    std::string name;
    ActorRef p2;
    ManagerSet two_hops;
  };
  const ManagerEntry p2 = Sealed("p2", ManagerRole::kAccountable, true);
  const Case cases[] = {
      {"reports to a registered person",
       ReportsTo(Person("p2"), " p4 "),
       {p2, Sealed("p4", ManagerRole::kAccountable)}},
      {"no reports-to", Person("p2"), ManagerSet()},
      {"reports to itself", ReportsTo(Person("p2"), "p2"), ManagerSet()},
      {"reports to someone unregistered", ReportsTo(Person("p2"), "p8"), ManagerSet()},
      {"reports to an agent", ReportsTo(Person("p2"), "a0"), ManagerSet()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's p2 record from reaching the next.
    MemRegistry dir;
    Register(dir, {Person("p1"), Person("p4"), c.p2, SponsoredAgent("a0", "p1")});
    // The informed entry for p1 names a registered person, yet it must never be sealed, since only
    // approver and accountable roles are searched.
    ASSERT_TRUE(dir.UpsertActor(Agent("a1", {Accountable("p2", true), Informed("p1")}), {}));
    EXPECT_EQ(SealAccessManagers(&dir, kTenant, "a1", 1).first, ManagerSet({p2}));
    EXPECT_EQ(SealAccessManagers(&dir, kTenant, "a1", 2).first, c.two_hops);
  }
}

TEST_F(SealTest, AwayApproverAndSuccessor) {
  struct Case {
    std::string name;
    ActorRef p1;
    ManagerSet one_hop;
  };
  const ManagerEntry p1 = Sealed("p1", ManagerRole::kApprover);
  const Case cases[] = {
      {"successor registered",
       Away(Person("p1"), " p5 "),
       {p1, Sealed("p5", ManagerRole::kApprover)}},
      {"no successor", Away(Person("p1"), ""), ManagerSet()},
      {"itself as successor", Away(Person("p1"), "p1"), ManagerSet()},
      {"unregistered successor", Away(Person("p1"), "p8"), ManagerSet()},
      {"not away: successor ignored",
       [] {
         // With away left false, the successor is never looked at, so p5 stays out although it is
         // registered.
         ActorRef p = Person("p1");
         p.successor = "p5";
         return p;
       }(),
       {p1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemRegistry dir;
    Register(dir, {Person("p5"), Person("p2"), c.p1});
    // p2 is a valid accountable person in every case, but an away approver without a usable
    // successor empties the set instead of passing the decision to p2.
    ASSERT_TRUE(dir.UpsertActor(Agent("a1", {Approver("p1"), Accountable("p2", true)}), {}));
    EXPECT_EQ(SealAccessManagers(&dir, kTenant, "a1", 1).first, c.one_hop);
  }
}

TEST_F(SealTest, SkipLevelAlreadyInTheSetIsNotRepeated) {
  Register(dir_, {Person("p5"), Away(Person("p1"), "p5")});
  UpsertAgent(Agent("a1", {Approver("p1"), Accountable("p5", true)}));
  // p5 enters first as p1's successor. The skip-level step finds the same id already there, adds
  // nothing and still succeeds, so p5 keeps the approver role and a two-hop request has two
  // people.
  EXPECT_EQ(Seal(2), ManagerSet({Sealed("p1", ManagerRole::kApprover),
                                 Sealed("p5", ManagerRole::kApprover)}));
}

TEST_F(SealTest, ApproverEntryThatIsNoPersonIsPassedOver) {
  Register(dir_, {Person("p2"), Person("p3"), Person("p6")});
  ASSERT_TRUE(dir_.UpsertTeam(TeamManagedBy("p3")));
  // p6 names a person now and an agent by the time of sealing.
  ActorRef a1 = Agent("a1", {Approver("p6"), Accountable("p2", true)});
  a1.team_id = "team-1";
  UpsertAgent(a1);
  // Replaces the person p6 with an agent of the same id. a1 is not checked again and still lists
  // p6 as a person approver, so only the lookup at sealing notices the change.
  UpsertAgent(SponsoredAgent("p6", "p2"));
  EXPECT_EQ(Seal(1), ManagerSet({Sealed("p3", ManagerRole::kApprover)}));

  // Without a team, the accountable person.
  ActorRef a2 = Agent("a2", {Approver("p7"), Accountable("p2", true)});
  Register(dir_, {Person("p7")});
  UpsertAgent(a2);
  Register(dir_, {SponsoredAgent("p7", "p2")});
  // a2 names no team, so after p7 fails the search goes straight to the accountable person.
  EXPECT_EQ(SealAccessManagers(&dir_, kTenant, "a2", 1).first,
            ManagerSet({Sealed("p2", ManagerRole::kAccountable, true)}));
}

TEST_F(SealTest, SkipLevelMustStillBeARegisteredPerson) {
  // p2 was a person when a1 was registered and is an agent by the time a
  // two-hop request is sealed; it must not be sealed as an approver. The
  // approver's own ReportsTo is tried instead.
  Register(dir_, {Person("p1"), Person("p2"), Person("p4")});
  UpsertAgent(Agent("a1", {Approver("p1"), Accountable("p2", true)}));
  UpsertAgent(SponsoredAgent("p2", "p4"));
  // p2 is now an agent and p1 reports to nobody, so no second person exists and even p1 is left
  // out.
  EXPECT_EQ(Seal(2), ManagerSet());

  // Registering p1 again replaces its record, this time with a reports_to. The stale p2 entry
  // still fails, and p4 is sealed as accountable but not primary.
  Register(dir_, {ReportsTo(Person("p1"), "p4")});
  EXPECT_EQ(Seal(2), ManagerSet({Sealed("p1", ManagerRole::kApprover),
                                 Sealed("p4", ManagerRole::kAccountable)}));
}

TEST_F(SealTest, AgentManagedByAgentFallsBackToItsSponsor) {
  Register(dir_, {Person("p1"), Agent("m1", {Accountable("p1", true)})});
  UpsertAgent(Agent("a1", {AgentManager("m1")}));
  // The primary entry is the agent m1, so the id comes from a1's sponsor, p1, the person its chain
  // reached at registration. It is sealed as a primary accountable entry though a1 has no such
  // entry.
  EXPECT_EQ(Seal(1), ManagerSet({Sealed("p1", ManagerRole::kAccountable, true)}));
  // No accountable person entry and p1 has no ReportsTo: nobody for two hops.
  EXPECT_EQ(Seal(2), ManagerSet());
}

TEST_F(SealTest, ChainsThatLoopOrEndAtAnAgent) {
  Register(dir_, {Person("p1"), Agent("m1", {Accountable("p1", true)})});
  const ManagerSet sponsor = {Sealed("p1", ManagerRole::kAccountable, true)};

  // A chain ending at an unregistered agent is refused, so the agent is
  // unknown and nobody is sealed for it.
  ASSERT_FALSE(dir_.UpsertActor(Agent("m2", {AgentManager("m3")}), {}));
  EXPECT_EQ(SealAccessManagers(&dir_, kTenant, "m2", 1),
            std::make_pair(ManagerSet(), ManagerSource::kLegacy));

  // a1 -> m1 -> p1. Making m1 name a1 would loop and is refused; a1 seals
  // as it did.
  UpsertAgent(Agent("a1", {AgentManager("m1")}));
  base::Result<void> loop = dir_.UpsertActor(Agent("m1", {AgentManager("a1")}), {});
  ASSERT_FALSE(loop);
  // Checking the error itself keeps a refusal for some other reason from passing as cycle
  // detection.
  EXPECT_TRUE(base::Is(loop.error(), ErrManagerCycle()));
  EXPECT_EQ(Seal(1), sponsor);

  // m1 registered again without a model identity: a1's chain now ends at an
  // agent that reaches no person for it, and the person found at a1's
  // registration is still the one sealed.
  ActorRef m1 = Agent("m1", {Accountable("p1", true)});
  m1.model = types::ModelRef{};
  UpsertAgent(m1);
  // HumanRoot follows the chain as it stands now, while sealing reads the sponsor kept in a1's
  // record, so the two answers differ.
  EXPECT_EQ(dir_.HumanRoot(kTenant, "a1"), std::nullopt);
  EXPECT_EQ(Seal(1), sponsor);
}

TEST_F(SealTest, SourceComesBackWithEveryAnswer) {
  Register(dir_, {Person("p1")});
  UpsertAgent(SponsoredAgent("a1", "p1"));
  auto [set, source] = SealAccessManagers(&dir_, kTenant, "a1", 1);
  // Registration turns a lone sponsor into a one-entry manager set, hence the accountable role and
  // primary flag on p1.
  EXPECT_EQ(set, ManagerSet({Sealed("p1", ManagerRole::kAccountable, true)}));
  EXPECT_EQ(source, ManagerSource::kSingle);
  // The empty set still carries the source.
  auto [none, single] = SealAccessManagers(&dir_, kTenant, "a1", 2);
  // p1 is the only person a1 has and reports to nobody, so the second hop cannot be filled.
  EXPECT_EQ(none, ManagerSet());
  EXPECT_EQ(single, ManagerSource::kSingle);

  EXPECT_EQ(SealAccessManagers(nullptr, kTenant, "a1", 1),
            std::make_pair(ManagerSet(), ManagerSource::kLegacy));
  EXPECT_EQ(SealAccessManagers(&dir_, kTenant, "a9", 1),
            std::make_pair(ManagerSet(), ManagerSource::kLegacy));
  // Actors are keyed by tenant and id together, so a1 is unknown under another tenant and its
  // kSingle source does not show.
  EXPECT_EQ(SealAccessManagers(&dir_, "t2", "a1", 1),
            std::make_pair(ManagerSet(), ManagerSource::kLegacy));
}

}  // namespace
}  // namespace tevu::directory
