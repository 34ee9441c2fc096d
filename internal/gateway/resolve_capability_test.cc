// The capability step: who asks, which version runs, cost ceiling, custody
// and tier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/gateway/decision.h"
#include "internal/gateway/steps_fixture_test.h"

namespace tevu::gateway {
namespace {

using steps_testing::Cap;
using steps_testing::ScopeFor;
using ::testing::StartsWith;
using types::CustodyKind;
using types::RiskTier;

class FakeBindings : public BindingSource {
 public:
  std::optional<types::CapabilityBinding> Binding(std::string_view, std::string_view id,
                                                  std::string_view version) const override {
    auto it = custody.find(std::string(id) + "@" + std::string(version));
    if (it == custody.end()) return std::nullopt;
    types::CapabilityBinding b;
    b.custody = it->second;
    return b;
  }
  // Public so that a test can change a binding after the gateway is built; the next lookup sees
  // it.
  std::map<std::string, CustodyKind> custody;
};

// Puts two versions of echo and an agent scoped to it behind the real gateway, then calls the
// capability step alone on a prepared run. Tests read the verdict and the facts the step left in
// that run.
class CapabilityStepTest : public steps_testing::StepTest {
 protected:
  // The fake goes into env_.deps here because Gw() builds the gateway once, on first use; a source
  // placed there later would not be picked up.
  CapabilityStepTest() {
    bindings_ = std::make_shared<FakeBindings>();
    env_.deps.bindings = bindings_;
  }

  // echo at 1.0.0 and 2.0.0 (tier R2, one action), the actor's scope on echo.
  void SetUp() override {
    // Two versions make it visible which one resolution picks. Both name an action, so the custody
    // check for unnamed verbs stays out of the way.
    for (const char* v : {"1.0.0", "2.0.0"}) {
      types::Capability c = Cap("echo", v);
      c.risk_tier = RiskTier::kR2;
      c.actions = {types::Action::kInvoke};
      Register(c);
    }
    Agent({ScopeFor("echo")});
  }

  // The first call builds the gateway, so sources must be in place before it.
  StepVerdict Decide(DecisionRun& run) { return Gw()->DecideResolveCapability(run); }

  std::shared_ptr<FakeBindings> bindings_;
};

TEST_F(CapabilityStepTest, RecordsWhoAsksAndTheResolvedVersion) {
  DecisionRun run = Run(Req("echo@1.0.0"));
  ASSERT_TRUE(Decide(run).Continues());
  const DecisionFacts& f = run.facts;
  // The written pin chooses nothing: the newest active version runs.
  EXPECT_EQ(f.cap_id, "echo");
  // The request says 1.0.0 and the scope names no version, so 2.0.0 runs. The facts and cap_spec
  // must agree on it.
  EXPECT_EQ(f.cap_version, "2.0.0");
  EXPECT_EQ(run.cap_spec.version, "2.0.0");
  EXPECT_EQ(f.cap_tier, RiskTier::kR2);
  EXPECT_EQ(f.model.Identity(), "prov/fam/m1");
  EXPECT_EQ(f.requester_sponsor, "p1");
  ASSERT_EQ(f.requester_managers.size(), 1u);
  EXPECT_EQ(f.requester_managers[0].actor_id, "p1");
  EXPECT_EQ(f.requester_manager_source, dir_->Actor("t1", "a1")->EffectiveManagerSource());
  EXPECT_EQ(f.data_class, "public");
  // No binding was added to the fake, hence the empty name.
  EXPECT_EQ(f.custody, "");
}

// The actor facts are filled before resolution refuses, so their fallback values can be checked on
// a refused run. The request declares no model, which lets it get past the model check.
TEST_F(CapabilityStepTest, UnknownActorHasNoModelSponsorOrManagers) {
  ActionRequest req = Req("echo");
  req.actor_id = "ghost";
  DecisionRun run = Run(req);
  // Only the start is compared, since the rest of the text comes from resolution.
  EXPECT_THAT(Decide(run).reason, StartsWith("capability \"echo\" is not usable: "));
  EXPECT_EQ(run.facts.model.source, types::ModelSource::kUnknown);
  EXPECT_EQ(run.facts.requester_sponsor, "");
  EXPECT_TRUE(run.facts.requester_managers.empty());
  EXPECT_EQ(run.facts.requester_manager_source, types::ManagerSource::kLegacy);
}

TEST_F(CapabilityStepTest, ScopePinChoosesTheVersion) {
  Agent({ScopeFor("echo@1.0.0")});
  DecisionRun run = Run(Req("echo@2.0.0"));
  ASSERT_TRUE(Decide(run).Continues());
  EXPECT_EQ(run.facts.cap_version, "1.0.0");
}

TEST_F(CapabilityStepTest, DeclaredModel) {
  const std::string mismatch =
      "declared model \"gpt\" does not match the registered model prov/fam/m1 (registered) for "
      "actor \"a1\"; a caller cannot rewrite the model a decision is attributed to";
  struct Case {
    std::string declared;
    // A passing verdict has an empty reason, so the same comparison serves both outcomes.
    std::string want;  // empty: passes
  } cases[] = {
      {"", ""},   {"  ", ""},   {"prov", ""},        {"fam", ""},
      {"m1", ""}, {" m1 ", ""}, {"prov/fam/m1", ""}, {"gpt", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    ActionRequest req = Req("echo");
    req.model = c.declared;
    DecisionRun run = Run(req);
    StepVerdict v = Decide(run);
    EXPECT_EQ(v.reason, c.want);
    EXPECT_EQ(v.Refused(), !c.want.empty());
    // Even a refused decision names who asked.
    EXPECT_EQ(run.facts.model.Identity(), "prov/fam/m1");
    EXPECT_EQ(run.facts.requester_sponsor, "p1");
  }
}

TEST_F(CapabilityStepTest, ModelOfAnActorRegisteredWithout) {
  // Registers a1 again with an empty model, replacing the fixture's prov/fam/m1.
  Agent({ScopeFor("echo")}, types::ModelRef{});
  ActionRequest req = Req("echo");
  // "fam" would match the usual registration, so the refusal here comes from the empty one alone.
  req.model = "fam";
  DecisionRun run = Run(req);
  StepVerdict v = Decide(run);
  EXPECT_EQ(v.reason,
            "declared model \"fam\" cannot be checked: actor \"a1\" is registered with no model; "
            "register the actor's model or omit the declaration");
  EXPECT_EQ(run.facts.model.source, types::ModelSource::kUnknown);
  // Without a declaration nothing is checked.
  DecisionRun bare = Run(Req("echo"));
  EXPECT_TRUE(Decide(bare).Continues());
}

// The reason keeps the "@1.0.0" that was cut off before resolution. The verdict carries no error,
// only a reason and a decision stamped with the run's instant.
TEST_F(CapabilityStepTest, UnusableCapabilityQuotesTheReferenceAsSent) {
  DecisionRun run = Run(Req("nope@1.0.0"));
  StepVerdict v = Decide(run);
  EXPECT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, StartsWith("capability \"nope@1.0.0\" is not usable: "));
  EXPECT_FALSE(v.err.has_value());
  EXPECT_EQ(v.decision.decided_at, run.now);
}

TEST_F(CapabilityStepTest, UnreadableEntitlementsRefuseResolution) {
  // Must be set before Decide, because Gw() installs the entitlements only while building the
  // gateway.
  ents_ = std::make_shared<steps_testing::FakeEntitlements>();
  ents_->fail = true;
  DecisionRun run = Run(Req("echo"));
  StepVerdict v = Decide(run);
  EXPECT_EQ(v.reason,
            "capability \"echo\" is not usable: the actor's entitlements could not be read "
            "(access: register is unreadable), so the effective authority cannot be computed; "
            "failing closed rather than authorizing on the registered scopes alone");
}

TEST_F(CapabilityStepTest, CostCeilingBecomesTheAmountAtRisk) {
  // As the newest version, 3.0.0 is what the unpinned scope resolves to, which brings its ceiling
  // into play.
  types::Capability c = Cap("echo", "3.0.0");
  c.risk_tier = RiskTier::kR2;
  c.actions = {types::Action::kInvoke};
  c.cost_ceiling_usd = 5;
  Register(c);
  struct Case {
    double declared;
    std::string want;
    double at_risk;
  } cases[] = {
      {0, "", 5},
      {5, "", 5},
      {5.01,
       "declared amount 5.01 is above the registered cost ceiling 5.00 for capability "
       "\"echo\"; a caller cannot raise what an action may cost",
       5.01},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.declared);
    ActionRequest req = Req("echo");
    req.amount_usd = k.declared;
    DecisionRun run = Run(req);
    EXPECT_EQ(Decide(run).reason, k.want);
    EXPECT_EQ(run.facts.amount_at_risk, k.at_risk);
  }
  // Without a ceiling the declared amount is at risk.
  Agent({ScopeFor("echo@2.0.0")});
  ActionRequest req = Req("echo");
  req.amount_usd = 7.25;
  DecisionRun run = Run(req);
  ASSERT_TRUE(Decide(run).Continues());
  EXPECT_EQ(run.facts.amount_at_risk, 7.25);
}

TEST_F(CapabilityStepTest, PassThroughIsAuthorisedPlainAndRefusedBrokered) {
  // The key names 2.0.0, the version that will resolve; a binding on 1.0.0 would go unseen.
  bindings_->custody["echo@2.0.0"] = CustodyKind::kPassThrough;
  DecisionRun plain = Run(Req("echo"));
  ASSERT_TRUE(Decide(plain).Continues());
  EXPECT_EQ(plain.facts.custody, "pass_through");
  // The window is 24 hours from the run's instant, and the fixture's clock makes the comparison
  // exact.
  EXPECT_EQ(plain.facts.observation_expires_at, plain.now.Add(base::Duration::kHour * 24));

  DecisionRun brokered = Run(Req("echo"), /*brokered=*/true);
  StepVerdict v = Decide(brokered);
  EXPECT_EQ(v.reason,
            "capability \"echo\" declares pass_through custody: TEVU holds no credential for it "
            "and cannot execute the call. POST /v1/action authorises it and returns the intent "
            "id; the actor performs the call and reports the effect through POST /v1/observe");
  // Custody is recorded before the refusal, so the facts explain it.
  EXPECT_EQ(brokered.facts.custody, "pass_through");
}

TEST_F(CapabilityStepTest, CredentialCustodyNeedsDeclaredActions) {
  // Cap sets no actions, which is the condition under test.
  types::Capability bare = Cap("bare", "1.0.0");
  Register(bare);
  Agent({ScopeFor("bare")});
  struct Case {
    std::optional<CustodyKind> custody;
    bool refused;
  } cases[] = {
      {std::nullopt, false},
      {CustodyKind::kIdentityFederation, false},
      {CustodyKind::kCustomerBroker, false},
      {CustodyKind::kInline, true},
      {CustodyKind::kCustomerVault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custody ? types::String(*c.custody) : "no binding");
    // The same gateway serves all the cases, so the previous binding must go before the next is
    // added.
    bindings_->custody.clear();
    if (c.custody) bindings_->custody["bare@1.0.0"] = *c.custody;
    DecisionRun run = Run(Req("bare"));
    StepVerdict v = Decide(run);
    ASSERT_EQ(v.Refused(), c.refused) << v.reason;
    if (c.refused) {
      EXPECT_EQ(v.reason,
                "capability \"bare\" registers no actions and holds its credential "
                "under " +
                    types::String(*c.custody) +
                    " custody; a credential release over an unnamed verb cannot take "
                    "the person gate. Declare the capability's actions in its "
                    "registration");
    }
  }
}

TEST_F(CapabilityStepTest, DeclaredTierAtOrAboveTheRegistered) {
  struct Case {
    RiskTier declared;
    std::string want;
  } cases[] = {
      {RiskTier::kR4, ""},
      {RiskTier::kR2, ""},
      {RiskTier::kR1,
       "declared tier R1 is below the registered tier R2 for capability \"echo\"; a caller "
       "cannot lower the tier of an action"},
      {RiskTier::kR0,
       "declared tier R0 is below the registered tier R2 for capability \"echo\"; a caller "
       "cannot lower the tier of an action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(types::String(c.declared));
    ActionRequest req = Req("echo");
    req.tier = c.declared;
    DecisionRun run = Run(req);
    EXPECT_EQ(Decide(run).reason, c.want);
    // The registered tier is what every later step uses, refused or not.
    EXPECT_EQ(run.facts.cap_tier, RiskTier::kR2);
    EXPECT_EQ(run.facts.cap_version, "2.0.0");
  }
}

// Only the last "@" separates a version, so an id may contain one itself, and a trailing "@" with
// nothing after it is dropped too.
TEST(CapabilityReferenceTest, CutAtTheLastAt) {
  EXPECT_EQ(BaseCapability("pay@1.2.0"), "pay");
  EXPECT_EQ(BaseCapability("a@b@1"), "a@b");
  EXPECT_EQ(BaseCapability("pay"), "pay");
  EXPECT_EQ(BaseCapability("pay@"), "pay");
}

}  // namespace
}  // namespace tevu::gateway
