/*
 * Pins the validation rules of ActorRef and Scope, the lookup of an actor's effective managers,
 * and the window in which a Grant is valid. Small builders return records that pass, and each
 * table case breaks one or more fields of a fresh record and compares the whole error text. Where
 * a case breaks two rules at once, the expected message shows which rule must be checked first, so
 * reordering the checks in Validate fails here. Manager-set failures are also matched against
 * their sentinel, because callers can tell them apart with base::Is.
 */
#include "internal/types/actor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/types/grant.h"
#include "internal/types/scope.h"

namespace tevu::types {
namespace {

// A valid agent without a manager set. The sponsor is padded on purpose: " p1 " has to act as p1
// wherever the sponsor stands in for a set or is compared with one.
ActorRef Agent() {
  ActorRef a;
  a.actor_id = "a1";
  a.kind = ActorKind::kAgent;
  a.tenant_id = "t1";
  a.sponsor = " p1 ";
  a.trust_score = 0.5;
  return a;
}

// A valid person. It has no sponsor, since only an agent needs an accountable manager, and its
// trust score stays at 0, the lower bound that still passes.
ActorRef Person() {
  ActorRef a;
  a.actor_id = "p1";
  a.kind = ActorKind::kHuman;
  a.tenant_id = "t1";
  return a;
}

// kP1 carries the primary flag and kP2 does not, so in {kP2, kP1} the primary is the second entry
// and a lookup that just took the first would be caught. kP1 is also the exact entry that the
// sponsor " p1 " must turn into.
const ManagerEntry kP1{"p1", ActorKind::kHuman, ManagerRole::kAccountable, true};
const ManagerEntry kP2{"p2", ActorKind::kHuman, ManagerRole::kAccountable, false};

// An empty message means the actor must validate. A null sentinel means only the text is compared,
// as for failures that have no sentinel in this table.
struct ActorCase {
  std::string name;
  std::function<ActorRef()> make;
  const base::Error* sentinel;
  std::string message;
};

// Cases follow the order in which the rules run. Those with a second broken field are the ones
// that prove the order, so keep the extra field when editing them.
TEST(ActorValidateTest, RulesInOrder) {
  const ActorCase cases[] = {
      {"agent with a sponsor and no set", Agent, nullptr, ""},
      {"person with neither sponsor nor managers", Person, nullptr, ""},
      {"rule 1",
       [] {
         ActorRef a = Agent();
         a.tenant_id.clear();
         // Without a sponsor the agent also lacks an accountable manager, yet the missing tenant
         // has to be reported.
         a.sponsor.clear();
         return a;
       },
       nullptr, "types: actor requires ActorID and TenantID"},
      {"rule 2: manager source out of range",
       [] {
         ActorRef a = Agent();
         // The enum has names for fewer values than it can hold, so braces can build a 5 that no
         // enumerator covers. The sponsor is cleared too, which shows that the source is checked
         // before the managers.
         a.managers_source = ManagerSource{5};
         a.sponsor.clear();
         return a;
       },
       &ErrManagerSource(),
       "types: actor \"a1\": manager source is not one TEVU can name: unknown manager source 5"},
      {"agent rule 1: no accountable manager",
       [] {
         ActorRef a = Agent();
         // Two spaces trim to nothing, so no manager stands in. The away flag breaks the next
         // agent rule as well and must not be the one reported.
         a.sponsor = "  ";
         a.away = true;
         return a;
       },
       nullptr, "types: agent \"a1\" requires an accountable manager"},
      {"agent rule 2: away",
       [] {
         ActorRef a = Agent();
         a.away = true;
         return a;
       },
       nullptr, "types: agent \"a1\" carries away or successor; only a named person may be out"},
      {"agent rule 2: successor",
       [] {
         ActorRef a = Agent();
         a.successor = "p9";
         return a;
       },
       nullptr, "types: agent \"a1\" carries away or successor; only a named person may be out"},
      {"agent rule 3: sponsor is the agent itself",
       [] {
         ActorRef a = Agent();
         // The sponsor stands in as a set of one, so the self-management check applies to it just
         // as to a real set and names entry 0.
         a.sponsor = "a1";
         return a;
       },
       &ErrManagerSelf(),
       "an actor cannot manage itself: actor \"a1\" names itself as its own manager (entry 0)"},
      {"agent rule 4: the set's own error",
       [] {
         ActorRef a = Agent();
         // The sponsor p1 matches this set's primary, which leaves the repeated entry as the only
         // failure. The set's error arrives without an extra actor prefix.
         a.managers = {kP1, kP1};
         return a;
       },
       &ErrManagerDuplicate(),
       "manager set names a duplicate entry: actor \"a1\" names manager \"p1\" twice; a "
       "duplicate entry tells a reader the set was reviewed when it was not"},
      {"agent rule 5: sponsor is not the primary",
       [] {
         ActorRef a = Agent();
         a.managers = {kP2, kP1};  // the flagged p1 is primary...
         a.sponsor = "p2";         // ...but the sponsor names p2
         return a;
       },
       nullptr,
       "types: agent \"a1\" sponsor \"p2\" does not match the manager set's primary accountable "
       "manager"},
      {"agent rule 5: unflagged set's first accountable is the primary",
       [] {
         ActorRef a = Agent();
         ManagerEntry p1 = kP1;
         // With no entry flagged, the primary falls to the first accountable one, here p2. The
         // sponsor "p2 " then matches after trimming.
         p1.primary = false;
         a.managers = {kP2, p1};
         a.sponsor = "p2 ";
         return a;
       },
       nullptr, ""},
      {"agent rule 5: blank sponsor beside a valid set",
       [] {
         ActorRef a = Agent();
         a.managers = {kP2, kP1};
         // A blank sponsor makes no claim about the primary, so there is nothing to compare and
         // the set alone satisfies the rule.
         a.sponsor = "";
         return a;
       },
       nullptr, ""},
      {"rule 3: a person with a manager set",
       [] {
         ActorRef a = Person();
         a.managers = {kP2};
         // Also forbidden for a person, but the manager set is reported first.
         a.team_id = "team";
         return a;
       },
       nullptr,
       "types: actor \"p1\" is a human and carries a manager set; only an agent is managed"},
      {"rule 4: a person in a team",
       [] {
         ActorRef a = Person();
         a.team_id = " team ";
         return a;
       },
       nullptr,
       "types: actor \"p1\" is a named person and carries a team_id; only an agent belongs to a "
       "team"},
      {"an agent in a team",
       [] {
         ActorRef a = Agent();
         a.team_id = "team";
         return a;
       },
       nullptr, ""},
      {"rule 5: model identity",
       [] {
         ActorRef a = Agent();
         a.model = ModelRef{"prov", "", "", {}};
         // Out of range as well, which shows that the model identity is checked before the trust
         // score. A wholly empty ModelRef passes, as the plain Agent case shows; one that is
         // partly filled does not.
         a.trust_score = 2;
         return a;
       },
       nullptr,
       "types: actor \"a1\" has an unusable model identity: types: model identity is "
       "incomplete; missing Family, Model (provider \"prov\", family \"\", model \"\")"},
      {"rule 6: trust above 1",
       [] {
         ActorRef a = Agent();
         // Just above the bound, and the message must print enough digits to show it rather than
         // rounding to 1. The empty group on the next line would fail a later rule.
         a.trust_score = 1.0000001;
         a.groups = {""};
         return a;
       },
       nullptr, "types: trust score must be within [0,1], got 1.0000001"},
      {"rule 6: negative trust",
       [] {
         ActorRef a = Agent();
         a.trust_score = -0.25;
         return a;
       },
       nullptr, "types: trust score must be within [0,1], got -0.25"},
      {"rule 6: NaN trust",
       [] {
         ActorRef a = Agent();
         // NaN compares false with both bounds, so a test written as below 0 or above 1 would let
         // it through. This case guards against that.
         a.trust_score = std::numeric_limits<double>::quiet_NaN();
         return a;
       },
       nullptr, "types: trust score must be within [0,1], got NaN"},
      {"trust of exactly 1",
       [] {
         ActorRef a = Agent();
         a.trust_score = 1;
         return a;
       },
       nullptr, ""},
      {"rule 7.1: blank group",
       [] {
         ActorRef a = Person();
         // The index in the message counts from 0, so the blank second group is reported at 1.
         a.groups = {"eng", "   "};
         return a;
       },
       nullptr, "types: actor \"p1\" names an empty identity-provider group at index 1"},
      {"rule 7.1: control character",
       [] {
         ActorRef a = Person();
         a.groups = {"eng\tops"};
         // This role is invalid too, but groups are checked before roles.
         a.roles = {Role("Admin")};
         return a;
       },
       nullptr, "types: actor \"p1\" names a group containing a control character at index 0"},
      {"rule 7.2: role spelled with a capital",
       [] {
         ActorRef a = Person();
         // Role names are matched with their case, so "Admin" is not admin. The valid owner before
         // it shows that the check goes on past the first role.
         a.roles = {Role::kOwner, Role("Admin")};
         return a;
       },
       nullptr,
       "types: actor \"p1\" carries \"Admin\", which is not an operator role; the vocabulary is "
       "approver, owner, sponsor, auditor, admin"},
      {"rule 7.3: an agent with a role",
       [] {
         ActorRef a = Agent();
         a.roles = {Role::kApprover, Role::kSponsor};
         return a;
       },
       nullptr,
       "types: agent \"a1\" carries operator roles approver,manager; roles gate the operator "
       "surfaces, which no agent may use"},
      {"a person with roles",
       [] {
         ActorRef a = Person();
         a.roles = {Role::kApprover, Role::kAdmin};
         return a;
       },
       nullptr, ""},
  };
  for (const ActorCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = c.make().Validate();
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read the error, which a successful result
    // does not hold. It ends the whole test, so later cases do not run after such a failure.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    }
  }
}

TEST(ActorManagersTest, SponsorStandsInWhileThereIsNoSet) {
  ActorRef a = Agent();
  a.managers_source = ManagerSource::kSet;  // ignored without a set
  ManagerSet effective = a.EffectiveManagers();
  EXPECT_EQ(effective, ManagerSet{kP1});
  EXPECT_EQ(a.EffectiveManagerSource(), ManagerSource::kLegacy);
  EXPECT_EQ(a.PrimaryManager(), kP1);
  EXPECT_TRUE(a.ManagedBy("p1"));
  // Only the sponsor is trimmed, never the id being asked about, so a padded argument matches
  // nobody.
  EXPECT_FALSE(a.ManagedBy(" p1"));

  ActorRef person = Person();
  person.sponsor = "p9";  // a person's sponsor never stands in
  EXPECT_TRUE(person.EffectiveManagers().empty());
  EXPECT_EQ(person.PrimaryManager(), std::nullopt);
  EXPECT_FALSE(person.ManagedBy("p9"));

  // Once a set exists it replaces the sponsor entirely. The order p2, p1 is kept, while the
  // primary is still the flagged p1.
  ActorRef managed = Agent();
  managed.managers = {kP2, kP1};
  managed.managers_source = ManagerSource::kSet;
  EXPECT_EQ(managed.EffectiveManagers(), (ManagerSet{kP2, kP1}));
  EXPECT_EQ(managed.EffectiveManagerSource(), ManagerSource::kSet);
  EXPECT_EQ(managed.PrimaryManager(), kP1);
  EXPECT_TRUE(managed.ManagedBy("p2"));
  EXPECT_FALSE(managed.ManagedBy(" p1 "));
}

// The spend cap is left at its default of zero, which the first table case expects to be valid.
Scope GoodScope() {
  Scope s;
  s.capability = "c1";
  s.max_tier = RiskTier::kR2;
  return s;
}

// Works like the actor table, but each case edits a good scope in place. An infinite cap has its
// own rule because it is not below zero and would pass the negative check.
TEST(ScopeValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Scope&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"zero spend cap is valid", [](Scope&) {}, ""},
      {"rule 1",
       [](Scope& s) {
         s.capability = " ";
         s.max_tier = RiskTier{9};
       },
       "types: scope requires a capability"},
      {"rule 2",
       [](Scope& s) {
         s.max_tier = RiskTier::kUnspecified;
         // The negative cap breaks a later rule; the tier has to be reported first.
         s.spend_cap_usd = -1;
       },
       "types: scope \"c1\" has an invalid tier -1"},
      {"rule 3: +Inf", [](Scope& s) { s.spend_cap_usd = std::numeric_limits<double>::infinity(); },
       "types: scope \"c1\" has a non-finite spend cap +Inf, which compares false against every "
       "bound and would read as unlimited"},
      {"rule 4: minus one cent",
       [](Scope& s) {
         s.spend_cap_usd = -0.01;
         // The repeated action would also fail, but the cap is checked before the action list.
         s.actions = {Action::kRead, Action::kRead};
       },
       "types: scope \"c1\" has a negative spend cap -0.01; a negative cap is not a budget, and "
       "treating it as unlimited is the opposite of what it looks like"},
      {"rule 5: duplicate action",
       [](Scope& s) {
         s.actions = {Action::kRead, Action::kRead};
         s.resource_ids = {""};
       },
       "types: scope \"c1\" names the action \"read\" twice; a duplicated action tells a reader "
       "the list was reviewed when it was not"},
      {"rule 5: unknown action", [](Scope& s) { s.actions = {Action{20}}; },
       "types: scope \"c1\" names an unusable action: unknown action 20; TEVU refuses to name an "
       "action it does not define (want one of read, write, create, update, delete, send, "
       "execute, pay, deploy, invoke, approve, share, transfer)"},
      {"rule 6",
       [](Scope& s) {
         s.resource_ids = {"r1", " \t"};
         // An unknown classification as well, to show that resource ids are checked before data
         // classes.
         s.data_classes = {DataClassification{9}};
       },
       "types: scope \"c1\" names an empty resource id at index 1; an empty resource id "
       "restricts nothing while reading as if it did"},
      {"rule 7",
       [](Scope& s) {
         s.data_classes = {DataClassification::kPII, DataClassification{5}};
       },
       "types: scope \"c1\" names an unknown data classification 5 at index 1; a classification "
       "TEVU cannot name is not one it may record as public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scope s = GoodScope();
    c.change(s);
    base::Result<void> r = s.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

// A grant that lasts 15 minutes, exactly the longest TTL allowed, so the tests can check both the
// limit and the window with one record.
Grant GoodGrant() {
  Grant g;
  g.grant_id = "gr_c1_0000000000000001_abcdef01";
  g.actor_id = "a1";
  g.tenant_id = "t1";
  g.capability = "c1";
  g.tier = RiskTier::kR2;
  g.task_id = "task-1";
  g.issued_at = base::Time::Unix(1700000000, 0);
  g.expires_at = g.issued_at.Add(base::Duration::kMinute * 15);
  g.spend_cap_usd = 2.5;
  g.non_transferable = true;
  g.issuer = "k20260101T000000Z-0123abcd";
  return g;
}

// The window includes issued_at and excludes expires_at: one nanosecond before the end is valid,
// the end itself is not. The limit is 15 * 60 s = 900 s, or 900'000'000'000 ns.
TEST(GrantTest, ValidityWindowIsHalfOpen) {
  Grant g = GoodGrant();
  EXPECT_EQ(g.TTL(), kMaxGrantTTL);
  EXPECT_EQ(kMaxGrantTTL.Nanoseconds(), 900'000'000'000);
  EXPECT_TRUE(g.Valid(g.issued_at));
  EXPECT_TRUE(g.Valid(g.expires_at.Add(-base::Duration::kNanosecond)));
  EXPECT_FALSE(g.Valid(g.expires_at));
  EXPECT_FALSE(g.Valid(g.issued_at.Add(-base::Duration::kNanosecond)));

  // Each copy below changes one field and is tested at issued_at, where the unchanged grant is
  // valid, so a false result can only come from that field.
  Grant transferable = g;
  transferable.non_transferable = false;
  EXPECT_FALSE(transferable.Valid(g.issued_at));
  Grant no_id = g;
  no_id.grant_id.clear();
  EXPECT_FALSE(no_id.Valid(g.issued_at));
  Grant no_actor = g;
  no_actor.actor_id.clear();
  EXPECT_FALSE(no_actor.Valid(g.issued_at));
  Grant long_lived = g;  // Valid does not look at the TTL
  long_lived.expires_at = g.issued_at.Add(base::Duration::kHour);
  EXPECT_TRUE(long_lived.Valid(g.issued_at));
  EXPECT_GT(long_lived.TTL(), kMaxGrantTTL);
}

}  // namespace
}  // namespace tevu::types
