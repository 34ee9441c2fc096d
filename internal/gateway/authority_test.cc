/*
 * Exercises how the gateway combines registered scopes with entitlements, using in-memory
 * registries and a fake entitlement register. The fixture gives one agent a narrow scope on "crm"
 * and none on "pay", so "crm" requests are settled by the directory while "pay" requests depend on
 * entitlements. Some tests set the fake register's list and go through the gateway's full calls;
 * the verdict table hands its lists straight to AuthorityFrom. Times are derived from one fixed
 * instant, and most refusals are compared by their full text, so rewording a message or reordering
 * the checks shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/directory/mem_registry.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/steps_fixture_test.h"
#include "internal/gateway/testing/fixture.h"

namespace tevu::gateway {
namespace {

using base::Result;
using types::Capability;
using types::RiskTier;
using types::Scope;

// 2026-01-15T12:00:00Z
const base::Time kNow = base::Time::Unix(1768478400, 0);

using steps_testing::DirectoryScopes;
using steps_testing::FakeEntitlements;

Capability Cap(std::string id, std::string version) {
  Capability c;
  c.capability_id = std::move(id);
  c.version = std::move(version);
  c.owner = "ops@example.com";
  return c;
}

// Builds an entitlement that is usable at kNow for up to R2 and 50 USD and expires an hour later.
// The scope is filled in from the fields at this point, so a test that later changes the tier or
// the cap leaves the scope as it was unless it changes that too. The refusal checks read the
// entitlement's own fields, not its scope.
Entitlement Ent(std::string capability, std::string request_id) {
  Entitlement e;
  e.capability = std::move(capability);
  e.request_id = std::move(request_id);
  e.tier = RiskTier::kR2;
  e.budget_usd = 50;
  e.expires_at = kNow.Add(base::Duration::kHour);
  e.scope.capability = std::string(SplitScopePin(e.capability).first);
  e.scope.max_tier = e.tier;
  e.scope.spend_cap_usd = e.budget_usd;
  return e;
}

// Builds the world the tests share: person p1 sponsors agent a1 in tenant t1, and the agent's one
// registered scope is "crm" up to R1 and 10 USD. Whatever a test gets for "pay" must therefore
// come from an entitlement.
class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::shared_ptr<directory::MemRegistry>(directory::NewMemRegistry().release());
    types::ActorRef person;
    person.actor_id = "p1";
    person.kind = types::ActorKind::kHuman;
    person.tenant_id = "t1";
    // The sponsor goes in before the agent that names it.
    ASSERT_TRUE(dir_->UpsertActor(person, {}).has_value());
    types::ActorRef agent;
    agent.actor_id = "a1";
    agent.kind = types::ActorKind::kAgent;
    agent.tenant_id = "t1";
    agent.sponsor = "p1";
    agent.model = types::ModelRef{"prov", "fam", "m1", {}};
    Scope crm;
    crm.capability = "crm";
    crm.max_tier = RiskTier::kR1;
    crm.spend_cap_usd = 10;
    Result<void> up = dir_->UpsertActor(agent, std::vector<Scope>{crm});
    ASSERT_TRUE(up.has_value()) << up.error().Message();

    // Backed by the same directory, so the agent's registered scopes also decide what the registry
    // will resolve for it: "crm" resolves and "pay" ends in the no-scope refusal.
    auto reg = std::shared_ptr<capability::MemRegistry>(
        capability::NewMemRegistryWithScopes(std::make_shared<DirectoryScopes>(dir_)).release());
    for (const auto& [id, v] : std::vector<std::pair<std::string, std::string>>{
             {"crm", "1.0.0"}, {"pay", "1.0.0"}, {"pay", "2.0.0"}, {"pay", "3.0.0"}}) {
      ASSERT_TRUE(reg->Register(Cap(id, v)).has_value());
    }
    // Leaves 2.0.0 as the latest live version of "pay", and gives the resolve tests a pin that
    // points at a retired one.
    ASSERT_TRUE(reg->Retire("pay", "3.0.0").has_value());
    reg_ = reg;
    ents_ = std::make_shared<FakeEntitlements>();
    env_.deps.directory = dir_;
    env_.deps.capabilities = reg_;
    gw_ = env_.Build();
    ASSERT_NE(gw_, nullptr);
    // The register is attached to this gateway after it is built, not to env_. A test that calls
    // env_.Build() again therefore gets a gateway without a register.
    GatewayTestAccess::SetEntitlements(*gw_, ents_);
  }

  // The directory's own refusal for `pay` at `version`.
  std::string DirectoryRefusal(const std::string& version, RiskTier tier, double amount) {
    // Asks the same directory the gateway uses, so the expected text is not copied into the tests.
    // Tier and amount must match the request under test, as the refusal may depend on them.
    Result<Scope> s = dir_->Authorize("t1", "a1", "pay@" + version, tier, amount);
    EXPECT_FALSE(s.has_value());
    return s ? "" : s.error().Message();
  }

  std::shared_ptr<directory::MemRegistry> dir_;
  std::shared_ptr<capability::MemRegistry> reg_;
  // Shared with gw_, so changing `list` or `fail` during a test takes effect on the gateway's next
  // read.
  std::shared_ptr<FakeEntitlements> ents_;
  testing::Env env_;
  std::shared_ptr<Gateway> gw_;
};

// Both sources allow R1 for 5 USD here, and the entitlement reaches R4. The result must keep the
// directory's R1 limit and name no entitlement, which shows that an entitlement does not widen a
// scope that already suffices.
TEST_F(AuthorityTest, RegisteredScopeBeatsBroaderEntitlement) {
  Entitlement broad = Ent("crm", "ar-1");
  broad.tier = RiskTier::kR4;
  broad.scope.max_tier = RiskTier::kR4;
  ents_->list = {broad};
  Result<std::vector<Entitlement>> list = gw_->ActorEntitlements("t1", "a1", kNow);
  ASSERT_TRUE(list.has_value());
  Result<Authority> a =
      gw_->AuthorityFrom("t1", "a1", *list, Cap("crm", "1.0.0"), RiskTier::kR1, 5, kNow);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->scope.max_tier, RiskTier::kR1);
  EXPECT_FALSE(a->entitlement.has_value());
}

// The request, R0 for 1 USD on "crm", is well inside the registered scope, so the refusal can come
// from nothing but the failed read. Resolving must fail with the same text, since both calls read
// entitlements first.
TEST_F(AuthorityTest, UnreadableRegisterRefusesEvenWhatScopesAllow) {
  ents_->fail = true;
  const std::string want =
      "the actor's entitlements could not be read (access: register is unreadable), so the "
      "effective authority cannot be computed; failing closed rather than authorizing on the "
      "registered scopes alone";
  Result<Scope> s =
      gw_->AuthorizeCapability("t1", "a1", Cap("crm", "1.0.0"), RiskTier::kR0, 1, kNow);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), want);
  Result<Capability> c = gw_->ResolveCapability("t1", "a1", "crm", kNow);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), want);
}

// Covers two kinds of "nothing there": a register with an empty list, where the directory's
// refusal comes back word for word, and no register at all.
TEST_F(AuthorityTest, WithoutRegisterOrEntitlementsTheDirectoryRefusalStands) {
  const std::string want = DirectoryRefusal("2.0.0", RiskTier::kR1, 5);
  Result<Scope> s =
      gw_->AuthorizeCapability("t1", "a1", Cap("pay", "2.0.0"), RiskTier::kR1, 5, kNow);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), want);
  // With no register the registered "crm" scope still works, so a missing register is not treated
  // like an unreadable one.
  std::shared_ptr<Gateway> no_register = env_.Build();
  s = no_register->AuthorizeCapability("t1", "a1", Cap("crm", "1.0.0"), RiskTier::kR1, 5, kNow);
  EXPECT_TRUE(s.has_value());
}

// Each entitlement below departs from a usable one in as few fields as its case needs. The table
// then checks the single-entitlement refusals, the priority between refusals of different kinds,
// and the order of the pinned and unpinned passes.
TEST_F(AuthorityTest, EntitlementVerdicts) {
  // Takes the entitlement by value, so changing a copy of `live` inside the table leaves `live`
  // intact for the other cases.
  auto with = [](Entitlement e, auto change) {
    change(e);
    return e;
  };
  const Entitlement live = Ent("pay", "ar-live");
  // Listed after `live` in its case and still expected to win, because pinned entitlements are
  // tried first.
  const Entitlement pinned_live = Ent("pay@2.0.0", "ar-pinned");
  // Expires at the very instant of the check, which must already count as expired.
  const Entitlement expired =
      with(Ent("pay", "ar-exp"), [](Entitlement& e) { e.expires_at = kNow; });
  // Its expiry of 11:59 differs from the 12:00 of `expired`, so the message shows which of the two
  // was recorded first. The pinned one is, although it stands second in the list.
  const Entitlement expired_later = with(Ent("pay@2.0.0", "ar-exp2"), [](Entitlement& e) {
    e.expires_at = kNow.Add(-base::Duration::kMinute);
  });
  // A default time prints as year 1 and must be refused, not read as "no expiry".
  const Entitlement unset = with(Ent("pay", "ar-unset"), [](Entitlement& e) { e.expires_at = {}; });
  const Entitlement revoked = with(Ent("pay", "ar-rev"), [](Entitlement& e) {
    e.revoked_at = kNow.Add(-base::Duration::kHour);
    e.revoked_by = "p1";
  });
  const Entitlement lapsed =
      with(Ent("pay", "ar-lapse"), [](Entitlement& e) { e.lapsed_reason = "the work closed"; });
  // NaN fails ordinary comparisons, so this case fails if the finite check is dropped.
  const Entitlement nan_cap = with(Ent("pay", "ar-nan"), [](Entitlement& e) {
    e.budget_usd = std::numeric_limits<double>::quiet_NaN();
  });
  const Entitlement no_cap = with(Ent("pay", "ar-nocap"), [](Entitlement& e) { e.budget_usd = 0; });
  const Entitlement other_pin = Ent("pay@1.0.0", "ar-other");
  // With an amount of 5 the pinned pass blocks this one at its cap of 1, and the scan must go on
  // to the unpinned `live` instead of stopping at the refusal.
  const Entitlement pinned_low_cap =
      with(Ent("pay@2.0.0", "ar-lowcap"), [](Entitlement& e) { e.budget_usd = 1; });
  const Entitlement other_cap = Ent("crm", "ar-crm");

  // The default tier and amount sit exactly on the limits that Ent sets, R2 and 50 USD, where a
  // request must still pass.
  struct Case {
    std::string name;
    std::vector<Entitlement> list;
    RiskTier tier = RiskTier::kR2;
    double amount = 50;
    std::string authorised_by;  // request id; empty: refused
    std::string refusal;        // "directory": the directory's own text
  } cases[] = {
      {"tier and cap equal pass", {live}, RiskTier::kR2, 50, "ar-live", ""},
      {"cap 0 is no cap", {no_cap}, RiskTier::kR2, 1e9, "ar-nocap", ""},
      {"tier above",
       {live},
       RiskTier::kR3,
       1,
       "",
       R"(the entitlement issued by access request ar-live for capability "pay" allows up to R2, )"
       R"(and this action is R3)"},
      {"over the cap",
       {live},
       RiskTier::kR1,
       50.5,
       "",
       R"(the entitlement issued by access request ar-live for capability "pay" caps one action )"
       R"(at 50.00 and this action is 50.50)"},
      {"NaN cap",
       {nan_cap},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement issued by access request ar-nan for capability "pay" records a )"
       R"(per-action cap of NaN, which is not a bound and cannot be read as unlimited)"},
      {"expiry exactly now",
       {expired},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement for capability "pay" expired at 2026-01-15T12:00:00Z; an expired )"
       R"(entitlement authorises nothing and a new access request is required)"},
      {"no expiry is expired",
       {unset},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement for capability "pay" expired at 0001-01-01T00:00:00Z; an expired )"
       R"(entitlement authorises nothing and a new access request is required)"},
      {"revoked",
       {revoked},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement for capability "pay" was revoked at 2026-01-15T11:00:00Z by p1, so it )"
       R"(authorises nothing)"},
      {"lapsed",
       {lapsed},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement issued by access request ar-lapse for capability "pay" authorises )"
       R"(nothing: the work closed)"},
      {"cap reason before expiry",
       {expired, with(live, [](Entitlement& e) { e.budget_usd = 1; })},
       RiskTier::kR1,
       2,
       "",
       R"(the entitlement issued by access request ar-live for capability "pay" caps one action )"
       R"(at 1.00 and this action is 2.00)"},
      {"lapse before expiry and revocation",
       {revoked, expired, lapsed},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement issued by access request ar-lapse for capability "pay" authorises )"
       R"(nothing: the work closed)"},
      {"expiry before revocation",
       {revoked, expired},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement for capability "pay" expired at 2026-01-15T12:00:00Z; an expired )"
       R"(entitlement authorises nothing and a new access request is required)"},
      {"first of two expired, pinned pass first",
       {expired, expired_later},
       RiskTier::kR1,
       1,
       "",
       R"(the entitlement for capability "pay@2.0.0" expired at 2026-01-15T11:59:00Z; an )"
       R"(expired entitlement authorises nothing and a new access request is required)"},
      {"pinned to another version is ignored",
       {other_pin, other_cap},
       RiskTier::kR1,
       1,
       "",
       "directory"},
      {"pinned over cap, unpinned usable", {pinned_low_cap, live}, RiskTier::kR1, 5, "ar-live", ""},
      {"pinned usable first", {live, pinned_live}, RiskTier::kR1, 5, "ar-pinned", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls AuthorityFrom with the case's own list, so the fake register plays no part. The
    // directory refuses "pay" for this agent, which sends each case on to the entitlements.
    Result<Authority> a =
        gw_->AuthorityFrom("t1", "a1", c.list, Cap("pay", "2.0.0"), c.tier, c.amount, kNow);
    if (!c.authorised_by.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      ASSERT_TRUE(a->entitlement.has_value());
      EXPECT_EQ(a->entitlement->request_id, c.authorised_by);
      // The granted scope must be the chosen entitlement's own, not one put together from the
      // request.
      EXPECT_EQ(a->scope, a->entitlement->scope);
    } else {
      ASSERT_FALSE(a.has_value());
      const std::string want =
          c.refusal == "directory" ? DirectoryRefusal("2.0.0", c.tier, c.amount) : c.refusal;
      EXPECT_EQ(a.error().Message(), want);
    }
  }
}

// The window's end is exclusive: 17:00 in Berlin is outside and 16:59 is inside. The refusal must
// show the moment in the window's zone, +01:00 in January, so a reader can compare it with the
// hours.
TEST_F(AuthorityTest, ScheduledWindowEndMinuteIsOutsideInBerlin) {
  Entitlement e = Ent("pay", "ar-win");
  e.duration = types::AccessDuration::kScheduledWindow;
  e.window = access::Window{"09:00", "17:00", "Europe/Berlin"};
  // Far enough ahead that expiry cannot decide either check, the later of which falls four hours
  // after kNow.
  e.expires_at = kNow.Add(base::Duration::kHour * 24);
  ents_->list = {e};
  // 16:00Z is 17:00 in Berlin in January.
  const base::Time end_minute = base::Time::Unix(1768492800, 0);
  Result<Scope> s =
      gw_->AuthorizeCapability("t1", "a1", Cap("pay", "2.0.0"), RiskTier::kR1, 1, end_minute);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            R"(the entitlement issued by access request ar-win for capability "pay" is a )"
            R"(scheduled grant, and 2026-01-15T17:00:00+01:00 is outside its window 09:00-17:00 )"
            R"(Europe/Berlin; it authorises nothing outside those hours)");
  // A minute earlier it is inside.
  s = gw_->AuthorizeCapability("t1", "a1", Cap("pay", "2.0.0"), RiskTier::kR1, 1,
                               end_minute.Add(-base::Duration::kMinute));
  EXPECT_TRUE(s.has_value());
}

// The agent has no scope on "pay", so the registry refuses first and the gateway looks for a
// version through the entitlements. Get must find nothing for the retired 3.0.0, which either
// leaves the refusal standing or lets an unpinned entitlement supply 2.0.0.
TEST_F(AuthorityTest, ResolveThroughEntitlements) {
  struct Case {
    std::string name;
    std::vector<Entitlement> list;
    std::string want_version;  // empty: the registry's no-scope refusal
  } cases[] = {
      {"pinned resolves to exactly its pin",
       {Ent("pay", "ar-1"), Ent("pay@1.0.0", "ar-2")},
       "1.0.0"},
      {"unpinned resolves to the latest", {Ent("pay", "ar-1")}, "2.0.0"},
      {"retired pin does not resolve", {Ent("pay@3.0.0", "ar-1")}, ""},
      {"retired pin falls through to unpinned",
       {Ent("pay@3.0.0", "ar-1"), Ent("pay", "ar-2")},
       "2.0.0"},
      {"other capability", {Ent("crm", "ar-1")}, ""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ents_->list = c.list;
    Result<Capability> got = gw_->ResolveCapability("t1", "a1", "pay", kNow);
    if (!c.want_version.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->version, c.want_version);
    } else {
      ASSERT_FALSE(got.has_value());
      // The original error has to survive the failed search, so its identity is tested and not
      // merely the fact of a failure.
      EXPECT_TRUE(base::Is(got.error(), capability::ErrNoScope()));
    }
  }
  // The registered scope resolves without asking entitlements.
  ents_->list = {};
  Result<Capability> crm = gw_->ResolveCapability("t1", "a1", "crm", kNow);
  ASSERT_TRUE(crm.has_value()) << crm.error().Message();
  EXPECT_EQ(crm->version, "1.0.0");
  // Without a register, no entitlement is looked for.
  std::shared_ptr<Gateway> no_register = env_.Build();
  EXPECT_FALSE(no_register->ResolveCapability("t1", "a1", "pay", kNow).has_value());
}

TEST(ScopePinTest, SplitAndKey) {
  EXPECT_EQ(SplitScopePin("pay@1.2.0"),
            (std::pair<std::string_view, std::string_view>{"pay", "1.2.0"}));
  EXPECT_EQ(SplitScopePin("pay"), (std::pair<std::string_view, std::string_view>{"pay", ""}));
  EXPECT_EQ(SplitScopePin("pay@"), (std::pair<std::string_view, std::string_view>{"pay", ""}));
  EXPECT_EQ(SplitScopePin("a@b@c"), (std::pair<std::string_view, std::string_view>{"a@b", "c"}));
  EXPECT_EQ(CapabilityScopeKey(Cap("pay@9", "1.0.0")), "pay@1.0.0");
  EXPECT_EQ(CapabilityScopeKey(Cap("pay", "")), "pay");
}

}  // namespace
}  // namespace tevu::gateway
