/*
 * Exercises the in-memory capability registry through its public calls: registering, retiring,
 * looking up, listing, binding scopes and resolving. Tests build a registry with NewMemRegistry or
 * the WithVersions helper, change it, then compare results or exact error texts. Error kinds are
 * checked with base::Is against sentinels such as ErrNotFound, apart from the message. The resolve
 * tests need two preparations, registered versions and scopes for a tenant and actor, because
 * either one missing gives a refusal of its own. The final test runs writers and readers on one
 * registry at once.
 */
#include "internal/capability/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tevu::capability {
namespace {

using types::Capability;
using types::CapabilityKind;
using types::RiskTier;
using types::Scope;

// Builds the smallest capability these tests can register. The owner is set because a capability
// without one is refused. Everything else keeps its default, including the risk tier, which the
// filter test relies on being below R1.
Capability Cap(std::string id, std::string version) {
  Capability c;
  c.capability_id = std::move(id);
  c.version = std::move(version);
  c.owner = "ops@example.com";
  return c;
}

// Flattens capabilities to id@version and keeps their order, so comparing the result with a list
// checks the sort order as well as the membership.
std::vector<std::string> Names(const std::vector<Capability>& caps) {
  std::vector<std::string> out;
  for (const Capability& c : caps) out.push_back(c.capability_id + "@" + c.version);
  return out;
}

// Registers the versions in the order given. It uses EXPECT rather than ASSERT because gtest's
// ASSERT macros return without a value and so cannot be used in a function that returns one; a
// refused version is reported by its text and the loop goes on.
std::unique_ptr<MemRegistry> WithVersions(const std::string& id,
                                          const std::vector<std::string>& versions) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  for (const std::string& v : versions) EXPECT_TRUE(reg->Register(Cap(id, v)).has_value()) << v;
  return reg;
}

// An id and version pair can be registered once. Retiring it does not free the pair, so the same
// text can never come to mean a different capability.
TEST(RegisterTest, RefusesDuplicateEvenAfterRetire) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.0.0"});
  base::Result<void> again = reg->Register(Cap("pay", "1.0.0"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrDuplicate()));
  EXPECT_EQ(again.error().Message(),
            "capability: duplicate capability version: pay@1.0.0 is already registered");

  // Retiring must succeed here, or the second registration would only repeat the check above on a
  // version that is still active.
  ASSERT_TRUE(reg->Retire("pay", "1.0.0").has_value());
  base::Result<void> after = reg->Register(Cap("pay", "1.0.0"));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrDuplicate()));
}

// The limit counts '@' characters in the id: "pay@x" has one and passes, "pay@x@y" has two and is
// refused. Only the start of the message is matched, since more text follows the semicolon.
TEST(RegisterTest, IdWithOneAtIsAcceptedAndTwoRefused) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  EXPECT_TRUE(reg->Register(Cap("pay@x", "1.0.0")).has_value());
  base::Result<void> two = reg->Register(Cap("pay@x@y", "1.0.0"));
  ASSERT_FALSE(two.has_value());
  EXPECT_THAT(two.error().Message(),
              ::testing::StartsWith("capability: register \"pay@x@y\": a capability id or scope "
                                    "may carry at most one '@' (found 2);"));
  // A malformed id must not be mistaken for a duplicate, which a caller might treat as already
  // registered.
  EXPECT_FALSE(base::Is(two.error(), ErrDuplicate()));
}

// The reason from validation is carried inside the registry's own message, after the quoted id.
TEST(RegisterTest, InvalidCapabilityIsRefusedWithItsReason) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  Capability c = Cap("pay", "1.0.0");
  c.owner.clear();
  base::Result<void> r = reg->Register(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "capability: register \"pay\": capability \"pay\" requires an accountable owner");
  // A refused registration must leave nothing behind that Get could find.
  EXPECT_FALSE(reg->Get("pay", "1.0.0").has_value());
}

// Retirement hides a version from Get but keeps its record, so a listing still shows what was once
// registered.
TEST(GetTest, RetiredVersionIsHiddenFromGetButListed) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.0.0"});
  ASSERT_TRUE(reg->Retire("pay", "1.0.0").has_value());
  ASSERT_TRUE(reg->Retire("pay", "1.0.0").has_value());  // again: no change, no error
  EXPECT_FALSE(reg->Get("pay", "1.0.0").has_value());
  // An empty filter sets no condition, and it does not leave out retired versions either.
  base::Result<std::vector<Capability>> all = reg->List({});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"pay@1.0.0"}));
}

// Checks both directions of copying: changing the value passed to Register, and changing the value
// Get returned, must not reach the stored record. The mutable lists are where shared storage would
// show up.
TEST(GetTest, CopiesCannotChangeWhatIsStored) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  Capability c = Cap("pay", "1.0.0");
  c.egress_allowlist = base::List<std::string>{"api.example.com"};
  ASSERT_TRUE(reg->Register(c).has_value());
  c.egress_allowlist.push_back("evil.example.com");

  std::optional<Capability> got = reg->Get("pay", "1.0.0");
  ASSERT_TRUE(got.has_value());
  got->egress_allowlist.push_back("evil.example.com");
  // The stored actions were never set, so a leak through the returned copy would turn them from
  // nil into a list of one.
  got->actions.push_back(types::Action::kPay);
  EXPECT_EQ(reg->Get("pay", "1.0.0")->egress_allowlist,
            (base::List<std::string>{"api.example.com"}));
  EXPECT_TRUE(reg->Get("pay", "1.0.0")->actions.is_nil());
}

// A list that was never set and a list set to nothing are different values, and storing and
// reading back must keep them apart.
TEST(GetTest, AbsentAndEmptyListsStayApart) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  Capability empty = Cap("a", "1.0.0");
  // Building from an empty vector gives a list that is present but has no entries; "b" below
  // leaves the field at its nil default.
  empty.egress_allowlist = base::List<std::string>(std::vector<std::string>{});
  ASSERT_TRUE(reg->Register(empty).has_value());
  ASSERT_TRUE(reg->Register(Cap("b", "1.0.0")).has_value());
  EXPECT_FALSE(reg->Get("a", "1.0.0")->egress_allowlist.is_nil());
  EXPECT_TRUE(reg->Get("b", "1.0.0")->egress_allowlist.is_nil());
}

// Latest ranks only active versions that parse as semantic versions. 1.10.0 beats 1.9.0 because 10
// > 9 as numbers, though it is lower as text. "latest" and "2024-01" are never chosen, even when
// nothing else exists. Retiring 2.0.0 moves the answer down to 1.0.0, and retiring both leaves
// none.
TEST(LatestTest, PicksBestActiveSemanticVersion) {
  struct Case {
    std::vector<std::string> versions;
    std::vector<std::string> retired;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"1.0.0", "1.9.0", "1.10.0"}, {}, "1.10.0"},
      {{"1.0.0-rc.1", "1.0.0"}, {}, "1.0.0"},
      {{"1.0.0+a", "1.0.0+b"}, {}, "1.0.0+b"},
      {{"latest", "2024-01"}, {}, std::nullopt},
      {{"1.0.0", "2.0.0"}, {"2.0.0"}, "1.0.0"},
      {{"1.0.0", "2.0.0"}, {"1.0.0", "2.0.0"}, std::nullopt},
      {{"stable", "0.1.0"}, {}, "0.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.versions));
    // Each case gets a fresh registry, so versions retired in one case cannot affect the next.
    std::unique_ptr<MemRegistry> reg = WithVersions("pay", c.versions);
    for (const std::string& v : c.retired) ASSERT_TRUE(reg->Retire("pay", v).has_value());
    std::optional<Capability> got = reg->Latest("pay");
    // Presence is compared first and stops the test on a mismatch, so c.want is known to hold a
    // value when it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->version, *c.want);
    }
  }
  EXPECT_FALSE(NewMemRegistry()->Latest("pay").has_value());
}

// Ids sort in byte order, which puts "B" before "a". Within one id the best version comes first,
// and a text that is not a semantic version, such as "stable", comes after those that are.
// Registration order is deliberately mixed so that it cannot pass for the sorted one.
TEST(ListTest, SortsByIdThenBestVersionFirst) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  for (const auto& [id, v] : std::vector<std::pair<std::string, std::string>>{{"b", "1.0.0"},
                                                                              {"a", "1.0.0"},
                                                                              {"a", "2.0.0"},
                                                                              {"a", "stable"},
                                                                              {"a", "1.10.0"},
                                                                              {"B", "1.0.0"}}) {
    ASSERT_TRUE(reg->Register(Cap(id, v)).has_value());
  }
  base::Result<std::vector<Capability>> all = reg->List({});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"B@1.0.0", "a@2.0.0", "a@1.10.0", "a@1.0.0",
                                                   "a@stable", "b@1.0.0"}));
  // A registry with no entries gives a successful, empty list, not an error.
  base::Result<std::vector<Capability>> none = NewMemRegistry()->List({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The three capabilities sit on different tiers: plain at the default, skill at R1 and cred at R2.
// Each tier bound therefore cuts the set at another place, and both bounds are inclusive, as
// R1..R1 still returning skill shows. Owner matching is exact, so "finance" does not find
// "Finance".
TEST(ListTest, FilterConditions) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  Capability skill = Cap("skill", "1.0.0");
  skill.kind = CapabilityKind::kSkill;
  skill.risk_tier = RiskTier::kR1;
  Capability cred = Cap("cred", "1.0.0");
  cred.risk_tier = RiskTier::kR2;
  cred.owner = "Finance";
  // These fields give cred a secret reference and the place it is used, which sets it apart from
  // the other two in the credentialed case.
  cred.secret_ref_id = "sr_1";
  cred.inject_name = "Authorization";
  cred.endpoint = "https://api.example.com/x";
  cred.method = "POST";
  cred.egress_allowlist = base::List<std::string>{"api.example.com"};
  ASSERT_TRUE(reg->Register(Cap("plain", "1.0.0")).has_value());
  ASSERT_TRUE(reg->Register(skill).has_value());
  ASSERT_TRUE(reg->Register(cred).has_value());

  struct Case {
    std::string name;
    Filter filter;
    std::vector<std::string> want;
  };
  // Each filter is built as a whole value before it goes into its case: g++ 12
  // at -O3 wrongly reports the string of a nested aggregate that inner braces
  // initialise in place as maybe used uninitialized.
  const Case cases[] = {
      {"empty", Filter{}, {"cred@1.0.0", "plain@1.0.0", "skill@1.0.0"}},
      {"kind skill", Filter{.kind = CapabilityKind::kSkill}, {"skill@1.0.0"}},
      {"min R1", Filter{.min_tier = RiskTier::kR1}, {"cred@1.0.0", "skill@1.0.0"}},
      {"max R1", Filter{.max_tier = RiskTier::kR1}, {"plain@1.0.0", "skill@1.0.0"}},
      {"R1..R1", Filter{.min_tier = RiskTier::kR1, .max_tier = RiskTier::kR1}, {"skill@1.0.0"}},
      {"owner exact", Filter{.owner = "Finance"}, {"cred@1.0.0"}},
      {"owner case", Filter{.owner = "finance"}, {}},
      {"credentialed", Filter{.credentialed_only = true}, {"cred@1.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Capability>> got = reg->List(c.filter);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Names(*got), c.want);
  }
}

// A filter that cannot be meant is an error rather than an empty result. Both bounds are checked
// against the range of tiers, and a minimum above the maximum is refused: R3 as minimum with R1 as
// maximum can match nothing.
TEST(ListTest, InvalidFilters) {
  struct Case {
    Filter filter;
    std::string message;
  };
  // Whole filter values, as above.
  const Case cases[] = {
      {Filter{.min_tier = RiskTier::kR3, .max_tier = RiskTier::kR1},
       "capability: invalid filter: min tier R3 is above max tier R1"},
      {Filter{.min_tier = RiskTier{7}}, "capability: invalid filter: min tier 7 is out of range"},
      {Filter{.max_tier = RiskTier{-1}}, "capability: invalid filter: max tier -1 is out of range"},
  };
  // The registry holds an entry, so the errors come from the filter and not from having nothing to
  // list.
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.0.0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<std::vector<Capability>> got = reg->List(c.filter);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidFilter()));
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// A known id with an unknown version and an id never registered give the same kind of error and
// the same form of message.
TEST(RetireTest, UnknownVersionIsNotFound) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.0.0"});
  for (const auto& [id, v] :
       std::vector<std::pair<std::string, std::string>>{{"pay", "2.0.0"}, {"other", "1.0.0"}}) {
    base::Result<void> r = reg->Retire(id, v);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound()));
    EXPECT_EQ(r.error().Message(), "capability: not found: " + id + "@" + v);
  }
}

// Binding needs both a tenant and an actor, and the two missing cases share one message. The
// scopes are then checked one by one: a capability of only white space counts as missing, and the
// limit of one '@' holds for scopes as it does for ids.
TEST(BindScopesTest, Refusals) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  EXPECT_EQ(reg->BindScopes("t1", "", {}).error().Message(),
            "capability: binding scopes requires a tenant and an actor id");
  EXPECT_EQ(reg->BindScopes("", "a1", {}).error().Message(),
            "capability: binding scopes requires a tenant and an actor id");
  base::Result<void> blank = reg->BindScopes("t1", "a1", {Scope{.capability = " "}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(),
            "capability: invalid scope for actor \"a1\": types: scope requires a capability");
  base::Result<void> ats = reg->BindScopes("t1", "a1", {Scope{.capability = "pay@a@b"}});
  ASSERT_FALSE(ats.has_value());
  EXPECT_THAT(ats.error().Message(),
              ::testing::StartsWith("capability: invalid scope for actor \"a1\": a capability id "
                                    "or scope may carry at most one '@' (found 2)"));
}

// Resolution over a registry holding pay at 1.2.0 and 1.10.0 (and stable),
// for one actor bound to each case's scopes.
TEST(ResolveTest, ScopesAndPins) {
  // A null sentinel marks a case that must resolve, and then only want_version counts. For a
  // refusal the kind is always checked, but the text only when message is not empty.
  struct Case {
    std::string name;
    std::vector<std::string> scopes;
    std::string want_version;     // when resolution succeeds
    const base::Error* sentinel;  // when it is refused
    std::string message;          // the refusal's exact text
  };
  const Case cases[] = {
      {"open scope picks best semver", {"pay"}, "1.10.0", nullptr, ""},
      {"empty pin is open", {"pay@"}, "1.10.0", nullptr, ""},
      {"pin reaches a lower version", {"pay@1.2.0"}, "1.2.0", nullptr, ""},
      {"same pin twice is one", {"pay@1.2.0", "pay@1.2.0"}, "1.2.0", nullptr, ""},
      {"pin reaches a non-semver text", {"pay@stable"}, "stable", nullptr, ""},
      {"wildcard pin", {"*@1.2.0"}, "1.2.0", nullptr, ""},
      {"wildcard open", {"*"}, "1.10.0", nullptr, ""},
      {"exact scope wins over wildcard", {"*", "pay@1.2.0"}, "1.2.0", nullptr, ""},
      {"other capabilities only",
       {"refund", "payroll"},
       "",
       &ErrNoScope(),
       "capability: actor holds no scope for this capability: actor \"a1\" in tenant \"t1\" "
       "holds no scope for \"pay\""},
      {"no scope at all",
       {},
       "",
       &ErrNoScope(),
       "capability: actor holds no scope for this capability: actor \"a1\" in tenant \"t1\" "
       "holds no scope for \"pay\""},
      {"open and pinned conflict",
       {"pay", "pay@1.2.0"},
       "",
       &ErrVersionPinned(),
       "capability: actor scope does not pin an eligible version: actor \"a1\" in tenant \"t1\" "
       "holds conflicting version pins for \"pay\"; failing closed"},
      {"two pins conflict", {"pay@1.2.0", "pay@1.10.0"}, "", &ErrVersionPinned(), ""},
      {"wildcard pins conflict", {"*@1.2.0", "*"}, "", &ErrVersionPinned(), ""},
      {"missing pinned version",
       {"pay@9.9.9"},
       "",
       &ErrNotFound(),
       "capability: not found: capability \"pay\" has no version \"9.9.9\", which the scope of "
       "actor \"a1\" pins"},
      {"1.0 does not reach 1.0.0", {"pay@1.2"}, "", &ErrNotFound(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.2.0", "1.10.0", "stable"});
    std::vector<Scope> scopes;
    for (const std::string& s : c.scopes) scopes.push_back(Scope{.capability = s});
    ASSERT_TRUE(reg->BindScopes("t1", "a1", scopes).has_value());
    base::Result<Capability> got = reg->Resolve("t1", "a1", "pay");
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->version, c.want_version);
      // The checks below are for refusals only.
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

// A pin to a retired version is refused as retired and never moves to another version, even while
// 1.10.0 is active. An open scope skips the retired version and is refused only when no active one
// is left.
TEST(ResolveTest, RetiredVersionsRefuseWithoutFallback) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.2.0", "1.10.0"});
  ASSERT_TRUE(reg->BindScopes("t1", "pinned", {Scope{.capability = "pay@1.2.0"}}).has_value());
  ASSERT_TRUE(reg->BindScopes("t1", "open", {Scope{.capability = "pay"}}).has_value());
  ASSERT_TRUE(reg->Retire("pay", "1.2.0").has_value());

  base::Result<Capability> pinned = reg->Resolve("t1", "pinned", "pay");
  ASSERT_FALSE(pinned.has_value());
  EXPECT_TRUE(base::Is(pinned.error(), ErrRetired()));
  EXPECT_EQ(pinned.error().Message(),
            "capability: version is retired: capability \"pay\" version \"1.2.0\" is retired");
  // The same retirement does not disturb the open actor, because 1.10.0 is still active.
  EXPECT_EQ(reg->Resolve("t1", "open", "pay")->version, "1.10.0");

  ASSERT_TRUE(reg->Retire("pay", "1.10.0").has_value());
  base::Result<Capability> open = reg->Resolve("t1", "open", "pay");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(base::Is(open.error(), ErrRetired()));
  EXPECT_EQ(open.error().Message(),
            "capability: version is retired: every registered version of \"pay\" is retired");
}

// Both versions are active, yet neither can be ranked: "stable" is plain text and "1.0" has two
// numbers where three are needed. The open scope is therefore refused as not found, not as
// retired.
TEST(ResolveTest, OpenScopeWithoutOrderableVersion) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"stable", "1.0"});
  ASSERT_TRUE(reg->BindScopes("t1", "a1", {Scope{.capability = "pay"}}).has_value());
  base::Result<Capability> got = reg->Resolve("t1", "a1", "pay");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
  EXPECT_EQ(got.error().Message(),
            "capability: not found: no version of \"pay\" is both active and orderable as semver, "
            "and the scope is not pinned");
}

// No scopes are bound here, so getting ErrNotFound rather than ErrNoScope shows that the id is
// looked up before the scopes are.
TEST(ResolveTest, UnregisteredAndEmptyIdsBeforeScopes) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  base::Result<Capability> missing = reg->Resolve("t1", "a1", "pay");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  EXPECT_EQ(missing.error().Message(),
            "capability: not found: capability \"pay\" is not registered");
  base::Result<Capability> empty = reg->Resolve("t1", "a1", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "capability: not found: capability id is empty");
}

// Version "eu" is not a semantic version, so an open scope would have picked 1.0.0. Getting "eu"
// back proves that the text after the '@' was read as a pin.
TEST(ResolveTest, IdWithOneAtKeepsThePinAfterTheLastAt) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay@eu", {"1.0.0", "eu"});
  // "pay@eu" names the capability exactly, and its pin is still "eu".
  ASSERT_TRUE(reg->BindScopes("t1", "a1", {Scope{.capability = "pay@eu"}}).has_value());
  EXPECT_EQ(reg->Resolve("t1", "a1", "pay@eu")->version, "eu");
}

// Scopes belong to the pair of tenant and actor. Sharing only one half of the pair gives no
// access.
TEST(ResolveTest, ScopesAreKeptPerTenantAndActor) {
  std::unique_ptr<MemRegistry> reg = WithVersions("pay", {"1.0.0"});
  ASSERT_TRUE(reg->BindScopes("t1", "a1", {Scope{.capability = "pay"}}).has_value());
  EXPECT_TRUE(reg->Resolve("t1", "a1", "pay").has_value());
  EXPECT_TRUE(base::Is(reg->Resolve("t2", "a1", "pay").error(), ErrNoScope()));
  EXPECT_TRUE(base::Is(reg->Resolve("t1", "a2", "pay").error(), ErrNoScope()));
  // Binding an empty list takes the scope away.
  ASSERT_TRUE(reg->BindScopes("t1", "a1", {}).has_value());
  EXPECT_TRUE(base::Is(reg->Resolve("t1", "a1", "pay").error(), ErrNoScope()));
}

// A scope source with fixed answers: a failure for actor "broken", one pin for tenant "t1",
// nothing for other tenants. The failing actor is tested first, so it fails under "t1" too.
class FakeSource : public ScopeSource {
 public:
  base::Result<std::vector<Scope>> Scopes(std::string_view tenant,
                                          std::string_view actor) const override {
    if (actor == "broken") return base::Error::New("directory: unavailable");
    if (tenant == "t1") return std::vector<Scope>{Scope{.capability = "pay@1.0.0"}};
    return std::vector<Scope>{};
  }
};

// With a source given, the registry resolves from its answer alone. A source that fails grants
// nothing: the refusal has the same kind as holding no scope, so an outage cannot widen access.
TEST(ResolveTest, ScopeSourceIsAskedAndItsFailureIsNoScope) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistryWithScopes(std::make_shared<FakeSource>());
  ASSERT_TRUE(reg->Register(Cap("pay", "1.0.0")).has_value());
  ASSERT_TRUE(reg->Register(Cap("pay", "2.0.0")).has_value());
  // Scopes bound here are never read when a source is given.
  ASSERT_TRUE(reg->BindScopes("t2", "a1", {Scope{.capability = "pay"}}).has_value());

  // The source pins 1.0.0; an open scope would have given 2.0.0.
  EXPECT_EQ(reg->Resolve("t1", "a1", "pay")->version, "1.0.0");
  EXPECT_TRUE(base::Is(reg->Resolve("t2", "a1", "pay").error(), ErrNoScope()));

  // The kind stays ErrNoScope, while the source's own error text is added at the end of the
  // message to tell an outage from a missing scope.
  base::Result<Capability> broken = reg->Resolve("t1", "broken", "pay");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(base::Is(broken.error(), ErrNoScope()));
  EXPECT_EQ(broken.error().Message(),
            "capability: actor holds no scope for this capability: actor \"broken\" in tenant "
            "\"t1\": directory: unavailable");
}

// Four threads register 50 versions each while resolving and listing. The version and the scope
// set up first mean that Resolve has an answer from the first moment, so a failure inside a thread
// is a real one.
TEST(ConcurrencyTest, ReadersAndWritersTogether) {
  std::unique_ptr<MemRegistry> reg = NewMemRegistry();
  ASSERT_TRUE(reg->BindScopes("t1", "a1", {Scope{.capability = "pay"}}).has_value());
  ASSERT_TRUE(reg->Register(Cap("pay", "0.0.1")).has_value());
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop changes it while threads run; reg is taken by reference, which
    // holds because the threads are joined before it goes out of scope.
    threads.emplace_back([&reg, w] {
      for (int i = 0; i < 50; ++i) {
        // Writer and step make every text distinct, and the last number is 0, so none collides
        // with the 0.0.1 registered above.
        std::string v = std::to_string(w) + "." + std::to_string(i) + ".0";
        EXPECT_TRUE(reg->Register(Cap("pay", v)).has_value());
        EXPECT_TRUE(reg->Resolve("t1", "a1", "pay").has_value());
        EXPECT_TRUE(reg->List({}).has_value());
      }
    });
  }
  // The totals below are only settled once every thread has finished.
  for (std::thread& t : threads) t.join();
  // 4 writers times 50 versions, plus the first one, is 201. The highest is writer 3 at step 49,
  // hence 3.49.0.
  EXPECT_EQ(reg->List({})->size(), 201u);
  EXPECT_EQ(reg->Latest("pay")->version, "3.49.0");
}

}  // namespace
}  // namespace tevu::capability
