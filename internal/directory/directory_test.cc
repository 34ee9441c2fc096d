/*
 * Exercises the in-memory registry through its public calls: storing actors with their scopes,
 * listing actors by tenant, keeping teams, and intersecting scope limits. The tests build small
 * actors and scopes, store them in a fresh registry and read them back, so a stored value is
 * checked by a second lookup and not by the value passed in. People are registered before the
 * agents they sponsor, because an agent's upsert looks its sponsor up among the stored actors.
 * Refusals are checked twice over, once for the error and once for the state left behind. The
 * intersection tests need no registry, as those functions work on plain scope lists.
 */
#include "internal/directory/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/directory/mem_registry.h"
#include "internal/directory/test_util.h"

namespace tevu::directory {
namespace {

using namespace testing;  // NOLINT: the directory's test builders
using types::Action;
using types::ActorKind;
using types::ActorRef;
using types::DataClassification;
using types::ManagerSource;
using types::RiskTier;
using types::Scope;

// Sets just a capability and a tier. The action, resource and data class lists stay absent, which
// the intersections treat as no restriction, so a test fills in the one list it is about.
Scope ScopeOn(std::string capability) {
  Scope s;
  s.capability = std::move(capability);
  s.max_tier = RiskTier::kR2;
  return s;
}

// Keeps the order of the input, so a test can assert the order of a listing and not just its
// contents.
std::vector<std::string> IDs(const std::vector<ActorRef>& actors) {
  std::vector<std::string> ids;
  for (const ActorRef& a : actors) ids.push_back(a.actor_id);
  return ids;
}

TEST(UpsertActorTest, StoresCopiesAndHandsOutCopies) {
  MemRegistry dir;
  ActorRef p1 = Person("p1");
  p1.groups = {"ops"};
  // The person goes in first: the upsert of a1 below looks up sponsor p1 and refuses the agent if
  // no such person is stored.
  Register(dir, {p1});
  Scope s = ScopeOn("crm");
  s.actions = {Action::kRead};
  ActorRef a1 = SponsoredAgent("a1", "p1");
  ASSERT_TRUE(dir.UpsertActor(a1, {{s}}));

  // Changing what was handed in or handed out leaves the stored values alone.
  p1.groups.push_back("changed");
  // The registry holds its own scope list with one action, kRead; this write reaches only the
  // test's variable.
  s.actions.push_back(Action::kWrite);
  std::optional<ActorRef> got = dir.Actor(kTenant, "p1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->groups, base::List<std::string>({"ops"}));
  got->groups.push_back("mine");
  // A fresh lookup, since got was just changed by the test. One group here proves that got was a
  // copy and not a view into the map.
  EXPECT_EQ(dir.Actor(kTenant, "p1")->groups.size(), 1u);
  base::Result<std::vector<Scope>> scopes = dir.Scopes(kTenant, "a1");
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*scopes)[0].actions, base::List<Action>({Action::kRead}));
  (*scopes)[0].actions.push_back(Action::kPay);
  // Reads the scopes again for the same reason: the kPay added above must not show up in the
  // stored list.
  EXPECT_EQ((*dir.Scopes(kTenant, "a1"))[0].actions.size(), 1u);

  // An absent list stays absent rather than becoming empty.
  EXPECT_TRUE(got->roles.is_nil());
  EXPECT_TRUE((*scopes)[0].resource_ids.is_nil());
}

TEST(UpsertActorTest, KnownModelIsStoredAsRegistered) {
  MemRegistry dir;
  Register(dir, {Person("p1")});
  ActorRef a1 = SponsoredAgent("a1", "p1");
  // The caller's own claim about the source is overwritten on upsert. The builder's model counts
  // as known, so whatever text is set here comes back as "registered".
  a1.model.source = types::ModelSource(types::ModelSourceNames::kUnknown);
  ASSERT_TRUE(dir.UpsertActor(a1, {}));
  EXPECT_EQ(dir.Actor(kTenant, "a1")->model.source.text(), "registered");

  // An identity that is not known is stored as it came.
  ActorRef a2 = SponsoredAgent("a2", "p1");
  // An empty model reference is not known, so the upsert skips the rewrite and the source is not
  // stamped "registered". An agent may be stored this way; it is refused only when another actor
  // names it as an agent manager.
  a2.model = types::ModelRef{};
  ASSERT_TRUE(dir.UpsertActor(a2, {}));
  EXPECT_EQ(dir.Actor(kTenant, "a2")->model, types::ModelRef{});
}

// A scope passes two checks, its own validation and then the count of '@' in the capability. One
// '@' is a version pin and accepted; two are refused because the first and the last '@' would give
// different pins.
TEST(UpsertActorTest, ScopeRefusals) {
  struct Case {
    std::string name;
    Scope scope;
    std::string message;  // empty: accepted
  };
  Scope negative = ScopeOn("crm");
  negative.spend_cap_usd = -1;
  const Case cases[] = {
      {"one separator", ScopeOn("crm@1.2.0"), ""},
      {"two separators", ScopeOn("crm@1.2.0@x"),
       "directory: scope for actor \"a1\": scope \"crm@1.2.0@x\" carries 2 '@' separators; the "
       "directory splits a pin at the last '@' and the gateway at the first, and the two agree "
       "only up to one"},
      {"blank capability", ScopeOn(" "),
       "directory: scope for actor \"a1\": types: scope requires a capability"},
      {"negative cap", negative,
       "directory: scope for actor \"a1\": types: scope \"crm\" has a negative spend cap -1.00; a "
       "negative cap is not a budget, and treating it as unlimited is the opposite of what it "
       "looks like"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so finding no a1 after a refusal cannot be the result of an
    // earlier case.
    MemRegistry dir;
    Register(dir, {Person("p1")});
    // The sound scope "ok" stands ahead of the one under test. A refusal must therefore reject the
    // whole call, and not store the actor with the scopes that passed.
    base::Result<void> ok = dir.UpsertActor(SponsoredAgent("a1", "p1"), {{ScopeOn("ok"), c.scope}});
    if (c.message.empty()) {
      EXPECT_TRUE(ok);
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.message);
    EXPECT_FALSE(dir.Actor(kTenant, "a1").has_value());
  }
}

// Upsert stores only after every check has passed, so three refusals at different stages must
// leave sponsor p1 and scope "crm" from the first call in place.
TEST(UpsertActorTest, RefusedReRegistrationKeepsTheEarlierOne) {
  MemRegistry dir;
  Register(dir, {Person("p1"), Person("p2")});
  ASSERT_TRUE(dir.UpsertActor(SponsoredAgent("a1", "p1"), {{ScopeOn("crm")}}));

  // Refused for a bad scope, then for a sponsor who is not registered.
  EXPECT_FALSE(dir.UpsertActor(SponsoredAgent("a1", "p2"), {{ScopeOn("crm@1@2")}}));
  // An empty scope list would replace the stored scopes if this call went through, so the scope
  // check at the end also covers this refusal.
  EXPECT_FALSE(dir.UpsertActor(SponsoredAgent("a1", "p9"), {}));
  ActorRef bad = SponsoredAgent("a1", "p2");
  // The trust score is checked by the actor's own validation, which runs before the sponsor
  // lookup. That is why the message has no directory prefix, although p2 is a valid sponsor.
  bad.trust_score = 2;
  base::Result<void> validation = dir.UpsertActor(bad, {});
  ASSERT_FALSE(validation);
  EXPECT_EQ(validation.error().Message(), "types: trust score must be within [0,1], got 2");

  EXPECT_EQ(dir.Actor(kTenant, "a1")->sponsor, "p1");
  std::vector<Scope> scopes = *dir.Scopes(kTenant, "a1");
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].capability, "crm");
}

// Upsert writes a scope entry even when it is given no scopes. That entry lets Scopes answer an
// empty list for a known actor and an error for an unknown one.
TEST(UpsertActorTest, ActorWithoutScopesIsKnownToScopes) {
  MemRegistry dir;
  Register(dir, {Person("p1")});
  base::Result<std::vector<Scope>> scopes = dir.Scopes(kTenant, "p1");
  ASSERT_TRUE(scopes);
  EXPECT_TRUE(scopes->empty());

  base::Result<std::vector<Scope>> unknown = dir.Scopes(kTenant, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownActor()));
  EXPECT_EQ(unknown.error().Message(), "directory: unknown actor");
  // Another tenant's actor is not this tenant's.
  EXPECT_FALSE(dir.Scopes("t2", "p1"));
  EXPECT_FALSE(dir.Actor("t2", "p1").has_value());
}

// Order follows the bytes of the id, so "P9" comes before "p1". Tenants "t0" and "t1x" sort
// directly around "t1" in the map, and catch a scan that starts too early or matches the tenant by
// prefix.
TEST(ActorsTest, ListsOneTenantByID) {
  MemRegistry dir;
  Register(dir,
           {Person("p2"), Person("p1"), Person("p0", "t0"), Person("p3", "t1x"), Person("P9")});
  // The leading :: is needed to reach gmock, because plain testing names the directory's builders
  // inside this namespace.
  EXPECT_THAT(IDs(dir.Actors(kTenant)), ::testing::ElementsAre("P9", "p1", "p2"));
  EXPECT_THAT(IDs(dir.Actors("t1x")), ::testing::ElementsAre("p3"));
  EXPECT_TRUE(dir.Actors("nobody").empty());
  // Tenant ids compare exactly: no trimming here.
  EXPECT_TRUE(dir.Actors(" t1").empty());
}

// The team has one manager and one member. Neither is registered in the tests below, so storing a
// team does not depend on its people being known to the registry.
types::AgentTeam TeamOf(std::string id, std::string tenant = kTenant) {
  types::AgentTeam t;
  t.team_id = std::move(id);
  t.tenant_id = std::move(tenant);
  t.manager_id = "p1";
  t.member_ids = {"a1"};
  return t;
}

TEST(TeamsTest, UpsertFindAndList) {
  MemRegistry dir;
  ASSERT_TRUE(dir.UpsertTeam(TeamOf("team-b")));
  ASSERT_TRUE(dir.UpsertTeam(TeamOf("team-a")));
  ASSERT_TRUE(dir.UpsertTeam(TeamOf("team-c", "t2")));

  // Team lookups trim both ids, unlike the actor listing above, so spaces and tabs around "t1" and
  // "team-a" still find the team.
  std::optional<types::AgentTeam> t = dir.Team(" t1 ", "\tteam-a ");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->team_id, "team-a");
  EXPECT_FALSE(dir.Team("t2", "team-a").has_value());

  // Teams were stored as b then a, and come back sorted by id. The team of "t2" is left out.
  std::vector<types::AgentTeam> teams = dir.Teams(" t1");
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].team_id, "team-a");
  EXPECT_EQ(teams[1].team_id, "team-b");
  EXPECT_EQ(dir.Teams("t2").size(), 1u);

  // A replacement replaces; a refused one stores nothing.
  types::AgentTeam renamed = TeamOf("team-a");
  renamed.name = "Alpha";
  ASSERT_TRUE(dir.UpsertTeam(renamed));
  EXPECT_EQ(dir.Team(kTenant, "team-a")->name, "Alpha");
  types::AgentTeam empty = TeamOf("team-z");
  // A team without members fails its validation, which runs before the map is touched.
  empty.member_ids = {};
  EXPECT_FALSE(dir.UpsertTeam(empty));
  EXPECT_FALSE(dir.Team(kTenant, "team-z").has_value());
}

// Two outcomes must not be confused. No value means the scopes restrict to sets with nothing in
// common, so nothing is allowed; a value holding an absent list means that no scope restricts at
// all.
TEST(IntersectTest, Actions) {
  auto with = [](base::List<Action> actions) {
    Scope s = ScopeOn("crm");
    s.actions = std::move(actions);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<Scope> scopes;
    // False expects no value, and want is then not looked at.
    bool ok;
    base::List<Action> want;
  };
  const Case cases[] = {
      {"common element",
       {with({Action::kRead, Action::kWrite}), with({Action::kWrite, Action::kDelete})},
       true,
       {Action::kWrite}},
      {"disjoint", {with({Action::kRead}), with({Action::kWrite})}, false, {}},
      {"empty skipped, sorted and deduplicated",
       {with({}), with({Action::kWrite, Action::kRead, Action::kRead})},
       true,
       {Action::kRead, Action::kWrite}},
      {"sorted by number, kept in order by later filters",
       {with({Action::kTransfer, Action::kPay, Action::kRead}),
        with({Action::kRead, Action::kTransfer, Action::kPay})},
       true,
       {Action::kRead, Action::kPay, Action::kTransfer}},
      {"nothing restricts", {with({}), with(base::List<Action>())}, true, base::List<Action>()},
      {"no scopes", {}, true, base::List<Action>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::List<Action>> got = IntersectActions(c.scopes);
    // Has to be an ASSERT: the comparison below dereferences got, which is only valid when it
    // holds a value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(IntersectTest, ResourcesAndDataClasses) {
  Scope a = ScopeOn("crm"), b = ScopeOn("crm"), c = ScopeOn("crm");
  a.resource_ids = {"r9", "r1", "r1", "R2"};
  b.resource_ids = {"r1", "R2"};
  a.data_classes = {DataClassification::kFinancial, DataClassification::kPublic};
  b.data_classes = {DataClassification::kPublic, DataClassification::kFinancial,
                    DataClassification::kPII};
  c.data_classes = {DataClassification::kPII};

  // "r9" is only in the first scope and drops out, the doubled "r1" is kept once, and "R2" sorts
  // ahead of "r1" by byte value.
  EXPECT_EQ(IntersectResourceIDs(std::vector<Scope>{a, b}), base::List<std::string>({"R2", "r1"}));
  // The first scope lists kFinancial before kPublic, yet the result has kPublic first: the order
  // comes from the enum numbers and not from the input.
  EXPECT_EQ(IntersectDataClasses(std::vector<Scope>{a, b}),
            base::List<DataClassification>(
                {DataClassification::kPublic, DataClassification::kFinancial}));
  // The first two scopes leave kPublic and kFinancial, and the third allows only kPII. That kPII
  // is also in the second scope does not help, since a class must be in every restricting scope.
  EXPECT_EQ(IntersectDataClasses(std::vector<Scope>{a, b, c}), std::nullopt);
  // This scope names no resources, so the result is the absent list, meaning unrestricted, and not
  // the missing value that stands for a conflict.
  EXPECT_EQ(IntersectResourceIDs(std::vector<Scope>{c}), base::List<std::string>());
}

// Asks through the base reference, as a caller holding only a Registry would. Comparing pointers
// shows that each ability is answered by the same object, so it reads the same stored state.
TEST(AbilitiesTest, MemRegistryAnswersEveryAbility) {
  MemRegistry dir;
  const Registry& r = dir;
  EXPECT_EQ(r.AsManagerReader(), static_cast<const ManagerReader*>(&dir));
  EXPECT_EQ(r.AsTeamRegistry(), static_cast<const TeamRegistry*>(&dir));
  EXPECT_EQ(r.AsActorLister(), static_cast<const ActorLister*>(&dir));
  EXPECT_NE(NewMemRegistry(), nullptr);
}

}  // namespace
}  // namespace tevu::directory
