/*
 * Tests manager sets and agent teams: enum text and parsing, validators with their exact messages,
 * lookups, ordering, copying, and who may raise a request for a team. The rule tests are tables in
 * which a null sentinel or an empty message marks a valid case, and a loop runs the validator on
 * each row. Several rows break two rules at once, so the expected error also fixes the order of
 * the checks. Moving a check can therefore fail here even when the same inputs are still rejected.
 */
#include "internal/types/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/types/team.h"

namespace tevu::types {
namespace {

// Builds an entry without trimming or checking the id, which lets the tables feed blank and padded
// ids to the validators.
ManagerEntry Entry(std::string id, ActorKind kind, ManagerRole role, bool primary = false) {
  return ManagerEntry{std::move(id), kind, role, primary};
}

// Of these four shared entries p1 alone is flagged primary, so p1 plus one more flagged entry
// makes a set with two primaries.
const ManagerEntry kP1 = Entry("p1", ActorKind::kHuman, ManagerRole::kAccountable, true);
const ManagerEntry kP2 = Entry("p2", ActorKind::kHuman, ManagerRole::kAccountable);
const ManagerEntry kA2 = Entry("a2", ActorKind::kAgent, ManagerRole::kApprover);
const ManagerEntry kI3 = Entry("i3", ActorKind::kHuman, ManagerRole::kInformed);

TEST(ManagerEnumsTest, StringsAndValidation) {
  EXPECT_EQ(String(ActorKind::kHuman), "human");
  EXPECT_EQ(String(ActorKind::kAgent), "agent");
  // An actor kind of 2 prints as agent, not as unknown(2), so the text can't reveal a bad kind.
  // The validator's message gives the number instead.
  EXPECT_EQ(String(ActorKind{2}), "agent");
  EXPECT_EQ(String(ManagerRole::kInformed), "informed");
  EXPECT_EQ(String(ManagerRole{3}), "unknown(3)");
  EXPECT_EQ(String(ManagerSource::kSet), "set");
  EXPECT_EQ(String(ManagerSource{-1}), "unknown(-1)");
  EXPECT_EQ(String(ManagerGate::kQuorum), "quorum");
  EXPECT_EQ(String(ManagerGate{5}), "unknown(5)");

  // Parsing ignores surrounding blanks and letter case, and an unrecognised word gives no value
  // rather than a default role.
  EXPECT_EQ(ParseManagerRole(" Approver "), ManagerRole::kApprover);
  EXPECT_EQ(ParseManagerRole("manager"), std::nullopt);

  base::Result<void> role = Validate(ManagerRole{3});
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().Message(),
            "manager role is not one TEVU can apply: unknown manager role 3 (want one of "
            "accountable, approver, informed)");
  EXPECT_TRUE(base::Is(role.error(), ErrManagerRole()));

  base::Result<void> source = Validate(ManagerSource{3});
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().Message(),
            "manager source is not one TEVU can name: unknown manager source 3");
  EXPECT_TRUE(base::Is(source.error(), ErrManagerSource()));

  base::Result<void> gate = Validate(ManagerGate{5});
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error().Message(),
            "types: unknown manager gate 5 (want one of inherit, any, all, quorum, off)");
  // The gate error wraps nothing, so unlike the role and source errors it can't be recognised with
  // base::Is.
  EXPECT_TRUE(gate.error().Unwrapped().empty());
  EXPECT_TRUE(Validate(ManagerGate::kOff).has_value());
  EXPECT_EQ(ManagerRoles().size(), 3u);
  EXPECT_EQ(ManagerGates().size(), 5u);
}

// Faults in single entries are reported before the primaries are counted, and the entry numbers in
// the messages count from 0.
TEST(ManagerSetValidateTest, RulesInOrderWithTheirSentinels) {
  struct Case {
    std::string name;
    ManagerSet set;
    std::string subject;
    // Compared by address in the loop, so it must point at the object the accessor returns by
    // reference, not at a copy.
    const base::Error* sentinel;  // nullptr: valid
    std::string message;
  };
  // Rows with two faults show precedence. The p9 row has role 7 and the primary flag, and the
  // range error wins; the x row has kind 2 on a flagged approver, and the kind wins. In the last
  // row entries 0 and 1 are both primary, but the blank id at entry 2 is reported. Ids are trimmed
  // before they are compared, so a padded p1 repeats p1 even though the two roles differ.
  const Case cases[] = {
      {"primary and approver", {kP1, kA2}, "agent-7", nullptr, ""},
      {"two accountable, no primary",
       {kP2, Entry("p3", ActorKind::kHuman, ManagerRole::kAccountable)},
       "agent-7",
       nullptr,
       ""},
      {"empty", ManagerSet::Empty(), "agent-7", &ErrManagerNoAccountable(),
       "manager set has no accountable manager: actor \"agent-7\" has no manager entry"},
      {"absent", ManagerSet(), "agent-7", &ErrManagerNoAccountable(),
       "manager set has no accountable manager: actor \"agent-7\" has no manager entry"},
      {"entry with blank id",
       {kP1, Entry("  ", ActorKind::kHuman, ManagerRole::kApprover)},
       "agent-7",
       &ErrManagerKind(),
       "manager kind is not one TEVU can name: actor \"agent-7\" has a manager entry with no "
       "actor id (entry 1)"},
      {"self",
       {Entry(" agent-7 ", ActorKind::kAgent, ManagerRole::kAccountable)},
       "agent-7",
       &ErrManagerSelf(),
       "an actor cannot manage itself: actor \"agent-7\" names itself as its own manager (entry "
       "0)"},
      {"self test skipped for an empty subject",
       {Entry("agent-7", ActorKind::kAgent, ManagerRole::kAccountable)},
       "",
       nullptr,
       ""},
      {"out-of-range role",
       {Entry(" p9 ", ActorKind::kHuman, ManagerRole{7}, true)},
       "agent-7",
       &ErrManagerRole(),
       "types: actor \"agent-7\" manager \"p9\": manager role is not one TEVU can apply: unknown "
       "manager role 7 (want one of accountable, approver, informed) (entry 0)"},
      {"unknown kind",
       {kP1, Entry("x", ActorKind{2}, ManagerRole::kApprover, true)},
       "agent-7",
       &ErrManagerKind(),
       "manager kind is not one TEVU can name: actor \"agent-7\" manager \"x\" has unknown kind 2 "
       "(want human or agent) (entry 1)"},
      {"approver flagged primary",
       {kP2, Entry("a2", ActorKind::kAgent, ManagerRole::kApprover, true)},
       "agent-7",
       &ErrManagerRole(),
       "manager role is not one TEVU can apply: actor \"agent-7\" names \"a2\" as its primary "
       "manager with role \"approver\"; the primary manager is the one who answers for the "
       "actor, so only an accountable manager may be primary (entry 1)"},
      {"duplicate after trimming",
       {Entry(" p1", ActorKind::kHuman, ManagerRole::kAccountable),
        Entry("p1", ActorKind::kHuman, ManagerRole::kApprover)},
       "agent-7",
       &ErrManagerDuplicate(),
       "manager set names a duplicate entry: actor \"agent-7\" names manager \"p1\" twice; a "
       "duplicate entry tells a reader the set was reviewed when it was not"},
      {"no accountable",
       {kA2, kI3},
       "agent-7",
       &ErrManagerNoAccountable(),
       "manager set has no accountable manager: actor \"agent-7\" names no accountable manager; "
       "approvers and informed managers cannot answer for the agent"},
      {"two primaries, found after all entries",
       {kP1, Entry("p2", ActorKind::kHuman, ManagerRole::kAccountable, true)},
       "agent-7",
       &ErrManagerMultiplePrimary(),
       "manager set names more than one primary manager: actor \"agent-7\" names 2 primary "
       "managers; at most one entry may head the routing order"},
      {"entry error before the primary count",
       {kP1, Entry("p2", ActorKind::kHuman, ManagerRole::kAccountable, true),
        Entry("", ActorKind::kHuman, ManagerRole::kInformed)},
       "agent-7",
       &ErrManagerKind(),
       "manager kind is not one TEVU can name: actor \"agent-7\" has a manager entry with no "
       "actor id (entry 2)"},
  };
  const std::vector<const base::Error*> all = {
      &ErrManagerNoAccountable(), &ErrManagerSelf(), &ErrManagerDuplicate(),
      &ErrManagerRole(),          &ErrManagerKind(), &ErrManagerMultiplePrimary(),
      &ErrManagerSource()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = Validate(c.set, c.subject);
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows don't run; without it, error() below
    // would be called on a result that holds none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    // Exactly one of the seven sentinels is wrapped.
    for (const base::Error* s : all) EXPECT_EQ(base::Is(r.error(), *s), s == c.sentinel);
  }
}

// The sealed variant drops the demand for an accountable entry but keeps the checks for
// duplicates, self-management and primaries. A nil set, which Validate turns down, passes here.
TEST(ManagerSetValidateTest, ASealedSetNeedsNoAccountableEntry) {
  const ManagerEntry approver = Entry("bob", ActorKind::kHuman, ManagerRole::kApprover);
  const ManagerEntry successor = Entry("hank", ActorKind::kHuman, ManagerRole::kApprover);
  struct Case {
    std::string name;
    ManagerSet set;
    const base::Error* sentinel;  // nullptr: valid
  };
  const Case cases[] = {
      // What the sealing chooses: an approver, an away approver's successor,
      // a team manager, an accountable person, a skip level.
      {"an approver alone", {approver}, nullptr},
      {"an away approver and its successor", {approver, successor}, nullptr},
      {"an accountable person alone", {kP1}, nullptr},
      {"approver, successor and skip level", {approver, successor, kP2}, nullptr},
      {"nobody could be sealed", ManagerSet(), nullptr},
      {"informed only", {kI3}, nullptr},
      // The entry rules still hold.
      {"a duplicate",
       {approver, Entry(" bob ", ActorKind::kHuman, ManagerRole::kApprover)},
       &ErrManagerDuplicate()},
      {"two primaries",
       {kP1, Entry("p2", ActorKind::kHuman, ManagerRole::kAccountable, true)},
       &ErrManagerMultiplePrimary()},
      {"the requester itself",
       {Entry("agent-7", ActorKind::kHuman, ManagerRole::kApprover)},
       &ErrManagerSelf()},
      {"an approver flagged primary",
       {Entry("bob", ActorKind::kHuman, ManagerRole::kApprover, true)},
       &ErrManagerRole()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = ValidateSealed(c.set, "agent-7");
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().Message();
  }
  // An actor's own list still needs someone who answers for it.
  EXPECT_TRUE(
      base::Is(Validate(ManagerSet{approver}, "agent-7").error(), ErrManagerNoAccountable()));
}

TEST(ManagerSetTest, PrimaryFindAndFilters) {
  // With p2 ahead of the flagged p1, a lookup that simply took the first accountable entry would
  // return p2 and fail.
  ManagerSet set = {kA2, kP2, kI3, kP1};
  EXPECT_EQ(Primary(set), kP1);  // flagged wins over the first accountable
  // With no flag set, the first accountable entry is the primary: a2 is skipped as an approver,
  // and p2 wins over p3 by position.
  ManagerSet unflagged = {kA2, kP2, Entry("p3", ActorKind::kHuman, ManagerRole::kAccountable)};
  EXPECT_EQ(Primary(unflagged), kP2);
  EXPECT_EQ(Primary(ManagerSet{kA2, kI3}), std::nullopt);
  EXPECT_EQ(Primary(ManagerSet()), std::nullopt);

  EXPECT_EQ(Find(set, "p2"), kP2);
  // Find compares the id as given, so a padded id finds nothing, although validation trims ids
  // before comparing them.
  EXPECT_EQ(Find(set, " p2"), std::nullopt);

  // The filters keep the order of the set: a2, p2, i3, p1 gives a2, p2, p1 as the deciding
  // managers. Approvers and accountable managers decide, informed ones don't.
  EXPECT_EQ(Deciding(set), (ManagerSet{kA2, kP2, kP1}));
  EXPECT_EQ(Accountable(set), (ManagerSet{kP2, kP1}));
  EXPECT_EQ(Informed(set), (ManagerSet{kI3}));
  EXPECT_EQ(IDs(set), (std::vector<std::string>{"a2", "p2", "i3", "p1"}));
  EXPECT_TRUE(kA2.Deciding());
  EXPECT_FALSE(kI3.Deciding());
}

TEST(ManagerSetTest, RoutedOrder) {
  // Routing puts the primary first, then the other accountable managers, the approvers and the
  // informed. Here a2 stays ahead of a4, so entries of equal rank keep their relative order.
  ManagerSet set = {kI3, kA2, kP2, kP1, Entry("a4", ActorKind::kAgent, ManagerRole::kApprover)};
  EXPECT_EQ(Routed(set), (ManagerSet{kP1, kP2, kA2,
                                     Entry("a4", ActorKind::kAgent, ManagerRole::kApprover), kI3}));
  ManagerSet two = {kP2, Entry("p3", ActorKind::kHuman, ManagerRole::kAccountable), kA2};
  EXPECT_EQ(Routed(two),
            (ManagerSet{kP2, Entry("p3", ActorKind::kHuman, ManagerRole::kAccountable), kA2}));
  EXPECT_TRUE(Routed(ManagerSet()).empty());
}

TEST(ManagerSetTest, EqualityCopyAndDescribe) {
  // Equality ignores the difference between a nil and an empty set, while Copy below preserves it.
  // Order and the primary flag do count.
  EXPECT_TRUE(Equal(ManagerSet(), ManagerSet::Empty()));
  EXPECT_TRUE(Equal(ManagerSet{kP1, kA2}, ManagerSet{kP1, kA2}));
  EXPECT_FALSE(Equal(ManagerSet{kP1, kA2}, ManagerSet{kA2, kP1}));
  ManagerSet flipped = {kP1, kA2};
  flipped[0].primary = false;
  EXPECT_FALSE(Equal(ManagerSet{kP1, kA2}, flipped));

  EXPECT_TRUE(Copy(ManagerSet()).is_nil());
  EXPECT_FALSE(Copy(ManagerSet::Empty()).is_nil());
  ManagerSet source = {kP1};
  ManagerSet copy = Copy(source);
  copy[0].actor_id = "changed";
  EXPECT_EQ(source[0].actor_id, "p1");

  EXPECT_EQ(Describe(ManagerSet()), "no managers");
  // Positions count from 1 here, while the entry numbers in validation messages count from 0.
  EXPECT_EQ(Describe(ManagerSet{kP1, kA2}), "1:p1(human,accountable,primary) 2:a2(agent,approver)");
}

// A blank id gives a nil set instead of an entry without an id, which Validate would reject. A
// usable id is trimmed and becomes the flagged accountable manager, so the result equals p1 and
// passes Validate as it is.
TEST(SingleManagerSetTest, TrimsOrGivesNoSet) {
  EXPECT_TRUE(SingleManagerSet("   ", ActorKind::kHuman).is_nil());
  ManagerSet one = SingleManagerSet(" p1 ", ActorKind::kHuman);
  EXPECT_EQ(one, ManagerSet{kP1});
  EXPECT_TRUE(Validate(one, "agent-7").has_value());
}

// A team that passes validation, which the tests then alter. The padded name matters: it shows
// that the name isn't held to the whitespace rule the ids are.
AgentTeam GoodTeam() {
  AgentTeam t;
  t.team_id = "team-1";
  t.tenant_id = "t1";
  t.name = "  anything goes  ";
  t.manager_id = "mgr";
  t.member_ids = {"a1", "a2"};
  return t;
}

TEST(AgentTeamValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(AgentTeam&)> change;
    std::string message;
  };
  // Bounds are tried on both sides: 160 bytes pass and 161 fail. Member numbers count from 0, so
  // an id appended to the two good members is reported as member 2. A member error holds the field
  // error inside it, hence the doubled prefix.
  const Case cases[] = {
      {"valid", [](AgentTeam&) {}, ""},
      {"valid with lead", [](AgentTeam& t) { t.lead_actor_id = "a2"; }, ""},
      {"blank team id",
       [](AgentTeam& t) {
         t.team_id = " ";
         t.tenant_id = "";
       },
       "types: team_id is required"},
      {"team id with trailing blank", [](AgentTeam& t) { t.team_id = "team-1 "; },
       "types: team_id has surrounding whitespace"},
      {"team id too long", [](AgentTeam& t) { t.team_id = std::string(161, 't'); },
       "types: team_id is 161 bytes, the bound is 160"},
      {"tenant", [](AgentTeam& t) { t.tenant_id = " t1"; },
       "types: tenant_id has surrounding whitespace"},
      {"no manager",
       [](AgentTeam& t) {
         // The roster is emptied too, so a member check running before the manager check would
         // give a different message.
         t.manager_id = "  ";
         t.member_ids = {};
       },
       "types: team \"team-1\" names no manager; every team has a named person who decides "
       "member requests"},
      {"manager not plain", [](AgentTeam& t) { t.manager_id = "mgr\t"; },
       "types: manager_id has surrounding whitespace"},
      {"lead not plain", [](AgentTeam& t) { t.lead_actor_id = " a1"; },
       "types: lead_actor_id has surrounding whitespace"},
      {"no members", [](AgentTeam& t) { t.member_ids = base::List<std::string>::Empty(); },
       "types: team \"team-1\" names no members; a team with nobody in it cannot receive a grant"},
      {"160-byte member passes",
       [](AgentTeam& t) { t.member_ids.push_back(std::string(160, 'm')); }, ""},
      {"161-byte member", [](AgentTeam& t) { t.member_ids.push_back(std::string(161, 'm')); },
       "types: team \"team-1\" member 2: types: member_id is 161 bytes, the bound is 160"},
      {"blank member",
       [](AgentTeam& t) {
         t.member_ids = {"a1", " "};
       },
       "types: team \"team-1\" member 1: types: member_id is required"},
      {"member twice",
       [](AgentTeam& t) {
         // Two faults again: the repeated a1 at position 2 is reported, ahead of the manager at
         // position 3.
         t.member_ids = {"a1", "a2", "a1", "mgr"};
       },
       "types: team \"team-1\" names member \"a1\" twice"},
      {"manager on the roster",
       [](AgentTeam& t) {
         t.member_ids = {"a1", "mgr"};
       },
       "types: team \"team-1\" names its manager \"mgr\" as a member; the manager is a person, "
       "not an agent on the roster"},
      {"lead not a member", [](AgentTeam& t) { t.lead_actor_id = "a9"; },
       "types: team \"team-1\" names lead \"a9\" who is not a member; only a member may ask for "
       "the whole team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTeam t = GoodTeam();
    c.change(t);
    base::Result<void> r = t.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

// Without a lead any member may raise; naming a lead narrows it to that one, who must still be on
// the roster. Both queries trim the id they are given.
TEST(AgentTeamTest, MembershipAndRaising) {
  AgentTeam t = GoodTeam();
  EXPECT_TRUE(t.HasMember(" a1 "));
  EXPECT_FALSE(t.HasMember("mgr"));
  EXPECT_TRUE(t.MayRaiseForTeam("a1"));
  EXPECT_TRUE(t.MayRaiseForTeam("a2"));
  EXPECT_FALSE(t.MayRaiseForTeam(" "));
  EXPECT_FALSE(t.MayRaiseForTeam("outsider"));
  t.lead_actor_id = "a2";
  EXPECT_FALSE(t.MayRaiseForTeam("a1"));
  EXPECT_TRUE(t.MayRaiseForTeam(" a2 "));
  t.member_ids = {"a1"};  // a lead who left the roster may not raise
  EXPECT_FALSE(t.MayRaiseForTeam("a2"));
}

TEST(AgentTeamTest, CloneOwnsItsRoster) {
  AgentTeam t = GoodTeam();
  AgentTeam copy = t.Clone();
  // Appending to the clone must not lengthen the original's roster, as it would if the two shared
  // storage.
  copy.member_ids.push_back("a3");
  EXPECT_EQ(t.member_ids.size(), 2u);
  AgentTeam absent = GoodTeam();
  // A nil roster has to stay nil in the clone rather than turn into an empty one.
  absent.member_ids.Reset();
  EXPECT_TRUE(absent.Clone().member_ids.is_nil());
}

}  // namespace
}  // namespace tevu::types
