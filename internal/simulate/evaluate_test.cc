/*
 * Checks Admit and Resolved, mostly against exact texts. Admit is called directly on scopes built
 * by S. The other tests parse a scenario from JSON with View, make a record with Rec and compare
 * the outcome, reason, notes and gates that Evaluate returns. Messages are matched word for word
 * and some notes by position, so a new wording or a new order of the steps in evaluate.cc shows up
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/simulate/fixture_test.h"
#include "internal/simulate/internal_evaluate.h"

namespace tevu::simulate::internal_evaluate {
namespace {

using testing::At;
using types::RiskTier;

// The default cap of 0 means no spend cap, so a scope built without one exercises tier and class
// alone.
types::Scope S(std::string cap, RiskTier tier, double cap_usd = 0, bool dual = false) {
  types::Scope s;
  s.capability = std::move(cap);
  s.max_tier = tier;
  s.spend_cap_usd = cap_usd;
  s.requires_dual = dual;
  return s;
}

TEST(AdmitTest, ClassesCapsAndRefusals) {
  // The two tiers tell which class won: a request at R2 fits the unpinned R3 and is above the
  // pinned R1.
  const std::vector<types::Scope> crm = {S("crm", RiskTier::kR3), S("crm@1.2.0", RiskTier::kR1)};
  // want_tier is compared only for admitted cases; refused ones leave it at its default.
  struct Case {
    std::string name;
    std::vector<types::Scope> scopes;
    std::string capability;
    std::string version;
    RiskTier tier;
    double amount;
    std::string want_error;  // empty: admitted
    RiskTier want_tier = RiskTier::kR0;
  };
  // In "cap of every class" the wildcard's R1 would refuse R2 if tiers were folded across classes.
  // The request passes on the R3 of "crm" and then fails on the wildcard's cap of 50. "negative
  // cap refuses" uses an amount of 0 to show that such a cap refuses whatever is spent.
  const Case cases[] = {
      {"pinned class wins", crm, "crm", "1.2.0", RiskTier::kR2, 0,
       "capability \"crm\" allows up to R1 under the candidate scope, and the decision is taken "
       "at R2"},
      {"other version uses unpinned", crm, "crm", "2.0.0", RiskTier::kR2, 0, "", RiskTier::kR3},
      {"no version uses unpinned", crm, "crm", "", RiskTier::kR2, 0, "", RiskTier::kR3},
      {"pin in the text wins over the version", crm, "crm@1.2.0", "2.0.0", RiskTier::kR2, 0,
       "capability \"crm\" allows up to R1 under the candidate scope, and the decision is taken "
       "at R2"},
      {"wildcard admits anything",
       {S("*", RiskTier::kR4)},
       "billing",
       "",
       RiskTier::kR4,
       0,
       "",
       RiskTier::kR4},
      {"pinned wildcard admits nothing",
       {S("*@1.0.0", RiskTier::kR4)},
       "billing",
       "1.0.0",
       RiskTier::kR0,
       0,
       "actor has no scope for capability \"billing\" under the candidate change"},
      {"cap of every class",
       {S("crm", RiskTier::kR3, 100), S("*", RiskTier::kR1, 50)},
       "crm",
       "",
       RiskTier::kR2,
       60,
       "amount 60.00 exceeds the per-action cap 50.00, the tightest cap among the scopes that "
       "match \"crm\""},
      {"amount equal to cap passes",
       {S("crm", RiskTier::kR3, 50)},
       "crm",
       "",
       RiskTier::kR2,
       50,
       "",
       RiskTier::kR3},
      {"negative cap refuses",
       {S("crm", RiskTier::kR3), S("*", RiskTier::kR3, -1)},
       "crm",
       "",
       RiskTier::kR0,
       0,
       "a scope matching capability \"*\" records a negative spend cap -1.00, which is not a "
       "bound; failing closed"},
      {"tightest tier",
       {S("crm", RiskTier::kR3), S("crm", RiskTier::kR2, 0, true)},
       "crm",
       "",
       RiskTier::kR2,
       0,
       "",
       RiskTier::kR2},
  };
  for (const Case& c : cases) {
    // Puts the case name into failure output, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    base::Result<types::Scope> s = Admit(c.scopes, c.capability, c.version, c.tier, c.amount);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->max_tier, c.want_tier);
  }
}

// Both scopes fall into the unpinned class. The tier and dual control come from b, and the actions
// from both: {read, write} and {write} leave {write}.
TEST(AdmitTest, FoldsDualControlAndIntersectsRestrictions) {
  types::Scope a = S("crm", RiskTier::kR3);
  a.actions = {types::Action::kRead, types::Action::kWrite};
  types::Scope b = S("crm", RiskTier::kR2, 0, true);
  b.actions = {types::Action::kWrite};
  base::Result<types::Scope> s = Admit(std::vector{a, b}, "crm", "", RiskTier::kR1, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->max_tier, RiskTier::kR2);
  EXPECT_TRUE(s->requires_dual);
  EXPECT_EQ(std::vector<types::Action>(s->actions.begin(), s->actions.end()),
            std::vector<types::Action>{types::Action::kWrite});

  // {read} and {delete} share nothing, and the result must be a refusal, because an empty action
  // list would mean unrestricted.
  b.actions = {types::Action::kDelete};
  a.actions = {types::Action::kRead};
  s = Admit(std::vector{a, b}, "crm", "", RiskTier::kR1, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "the scopes matching capability \"crm\" restrict actions that do not intersect; "
            "failing closed");
}

// A scenario built in the test; `change` is the change set's JSON.
Resolved View(const std::string& change, const std::string& state = "{}") {
  base::Result<Scenario> sc =
      ParseScenario(R"({"scenario_id":"s","state":)" + state + R"(,"change":)" + change + "}");
  // EXPECT, because the ASSERT macros return without a value and so do not compile in a function
  // that returns one.
  EXPECT_TRUE(sc) << sc.error().Message();
  base::Result<Resolved> r = Resolved::New(*sc);
  EXPECT_TRUE(r) << r.error().Message();
  return std::move(*r);
}

// A whole JSON object, to be placed inside a capabilities array.
const std::string kCrm10 =
    R"({"capability_id":"crm","version":"1.0.0","risk_tier":"R2","custody":"inline","owner":"o","actions":["read"]})";
// A key with its value but no outer braces, so it must be joined into an object. The rule allows
// everything and asks for no person, so under it a denied or gated outcome comes from another
// step.
const std::string kAllowAll =
    R"("policy_bundle":{"rules":[{"rule_id":"all","capability":"*","allow":true}]})";

// Fields left out of the braces keep the defaults of testing::Decision. Tests below rely on them,
// such as actor agent-7, capability payments.send and tier R2.
Record Rec(testing::Decision d) { return testing::MakeRecord(d, 1); }

TEST(EvaluateTest, WithdrawalDeniesWhateverElseTheScenarioSays) {
  // The first entry names no version and withdraws all of crm; the second withdraws pay at version
  // 2 only. The policy allows everything, so a denial here can come only from the withdrawal.
  Resolved v = View(R"({"capabilities":[{"capability_id":"crm","removed":true},
                                         {"capability_id":"pay","version":"2","removed":true}],)" +
                    kAllowAll + "}");
  EvalResult r = v.Evaluate(Rec({.capability = "crm"}));
  EXPECT_EQ(r.outcome, "denied");
  EXPECT_EQ(r.reason, "capability \"crm\" is not registered under the candidate change");
  EXPECT_EQ(r.notes, std::vector<std::string>{"the candidate withdraws the registration for crm"});
  // A withdrawal returns before the steps that could add a gate.
  EXPECT_TRUE(r.gates.empty());
  // A single-version withdrawal touches only that version.
  EXPECT_EQ(v.Evaluate(Rec({.capability = "pay", .version = "2"})).outcome, "denied");
  // Version 1 has no registration either, but that only leaves a gate, and a gate by itself does
  // not deny.
  EXPECT_NE(v.Evaluate(Rec({.capability = "pay", .version = "1"})).outcome, "denied");
}

TEST(EvaluateTest, RegistrationLookupPrefersTheChange) {
  // The state holds crm 1.0.0 at R2 and the change registers the same version at R3, so the tier
  // shows which side answered.
  const std::string state = R"({"capabilities":[)" + kCrm10 + "]}";
  std::string change_caps =
      R"({"capabilities":[{"capability_id":"crm","version":"1.0.0","risk_tier":"R3","custody":"inline","owner":"o"},
                          {"capability_id":"crm","version":"2.0.0","risk_tier":"R1","custody":"inline","owner":"o"}],)" +
      kAllowAll + "}";
  Resolved v = View(change_caps, state);
  EXPECT_EQ(v.LookupCap("crm", "1.0.0")->risk_tier, RiskTier::kR3);
  // Two change versions leave a version-less record to the state's single one.
  std::optional<types::Capability> any = v.LookupCap("crm", "");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->risk_tier, RiskTier::kR2);
  // The recorded tier equals the state's R2, so no tier note is added beside the one on the
  // version.
  EvalResult r = v.Evaluate(Rec({.capability = "crm", .version = "", .tier = RiskTier::kR2}));
  EXPECT_EQ(r.notes[0],
            "the source does not record the capability version; the candidate registration "
            "crm@1.0.0 was applied");
}

TEST(EvaluateTest, CostCeilingAndTierOfTheRegistration) {
  // The ceiling of 50 lies above the policy's threshold of 40, and the amounts used below, 80 and
  // 20, lie on either side of both.
  const std::string change =
      R"({"capabilities":[{"capability_id":"crm","version":"1","risk_tier":"R3","custody":"inline","owner":"o","cost_ceiling_usd":50}],
          "policy_bundle":{"rules":[{"rule_id":"big","capability":"crm","allow":true,"require_human_approval_above_usd":40}]}})";
  Resolved v = View(change);
  // 80 is over the ceiling of 50, so the denial comes before the scope and policy steps.
  EvalResult over = v.Evaluate(Rec({.capability = "crm", .version = "1", .amount = 80}));
  EXPECT_EQ(over.outcome, "denied");
  EXPECT_EQ(over.reason,
            "declared amount 80.00 is above the registered cost ceiling 50.00 for capability "
            "\"crm\"; a caller cannot raise what an action may cost");
  // The tier note is added ahead of the ceiling check and stays in the denial.
  EXPECT_EQ(over.notes[0], "the candidate registration sets the tier to R3 (recorded R2)");

  // The ceiling, not the declared 20, is what the policy sees: 50 > 40 asks a person.
  EvalResult under =
      v.Evaluate(Rec({.capability = "crm", .version = "1", .action = "", .amount = 20}));
  // The registration declares no actions, so the empty verb resolves to a reversible one, which
  // leaves the policy as the only cause of the gating.
  EXPECT_EQ(under.outcome, "gated");
  EXPECT_EQ(under.rule_id, "big");
}

TEST(EvaluateTest, ActionGate) {
  // crm declares two verbs, so an empty recorded verb cannot be resolved to one; bare declares
  // none.
  const std::string change =
      R"({"capabilities":[{"capability_id":"crm","version":"1","risk_tier":"R2","custody":"inline","owner":"o","actions":["read","write"]},
                          {"capability_id":"bare","version":"1","risk_tier":"R2","custody":"inline","owner":"o"}],)" +
      kAllowAll + "}";
  Resolved v = View(change);
  EvalResult unknown = v.Evaluate(Rec({.capability = "crm", .version = "1", .action = ""}));
  // An unresolved verb is reported as a gate, yet the outcome stays allowed.
  EXPECT_EQ(unknown.outcome, "allowed");
  EXPECT_NE(std::find(unknown.gates.begin(), unknown.gates.end(),
                      "action: the source does not carry the verb and the registration does not "
                      "resolve exactly one"),
            unknown.gates.end());
  // pay is a verb the parser knows, so it gets as far as the registration's list; fly, below,
  // already fails at parsing.
  EvalResult undeclared = v.Evaluate(Rec({.capability = "crm", .version = "1", .action = "pay"}));
  EXPECT_EQ(undeclared.reason,
            "capability \"crm\" does not declare the action \"pay\"; it declares read, write");
  EvalResult bogus = v.Evaluate(Rec({.capability = "crm", .version = "1", .action = "fly"}));
  EXPECT_EQ(bogus.reason, "the recorded action \"fly\" is not a verb TEVU defines");
  // A registration that declares none supplies invoke, which is reversible.
  EvalResult bare = v.Evaluate(Rec({.capability = "bare", .version = "1", .action = ""}));
  EXPECT_EQ(bare.outcome, "allowed");
}

TEST(EvaluateTest, ScopeGate) {
  // An empty list still counts as a scope set for agent-7. It grants nothing, so the record is
  // refused. agent-9 appears in neither the change nor the state, which leads to a gate instead.
  Resolved v = View(R"({"scopes":{"agent-7":[]},)" + kAllowAll + "}");
  EvalResult empty = v.Evaluate(Rec({}));
  EXPECT_EQ(empty.outcome, "denied");
  EXPECT_EQ(empty.reason,
            "actor has no scope for capability \"payments.send\" under the candidate change "
            "under the candidate change");

  EvalResult stranger = v.Evaluate(Rec({.actor = "agent-9"}));
  EXPECT_EQ(stranger.outcome, "allowed");
  EXPECT_NE(std::find(stranger.gates.begin(), stranger.gates.end(),
                      "scope: the scenario supplies no scope set for agent-9 and no usable "
                      "entitlement matches"),
            stranger.gates.end());
}

TEST(EvaluateTest, EntitlementsAreUsableOnlyBeforeExpiry) {
  // ar-2 is a wildcard, so the actor's own scope wins over it by class, but its budget still
  // enters the cap.
  const std::string state =
      R"({"entitlements":[{"actor_id":"agent-7","capability":"payments.send","tier":"R3","request_id":"ar-1","expires_at":"2026-03-01T10:00:00Z"},
                          {"actor_id":"agent-7","capability":"*","tier":"R3","request_id":"ar-2","budget_usd":10,"expires_at":"2026-04-01T00:00:00Z"}]})";
  // Scopes and entitlements are chosen separately: the scopes come from the change, and the
  // entitlements from the state because the change has none for agent-7.
  Resolved v = View(R"({"scopes":{"agent-7":[{"capability":"payments.send","max_tier":"R3"}]},)" +
                        kAllowAll + "}",
                    state);
  // ar-1 expires exactly at the request time: not usable. ar-2 caps at 10.
  EvalResult r = v.Evaluate(Rec({.amount = 12.5, .at = 0}));
  EXPECT_EQ(r.outcome, "denied");
  // Added while the candidates are gathered, before Admit runs, so the note is present on the
  // denial too.
  EXPECT_EQ(r.notes[0],
            "entitlement ar-1 for payments.send is not usable at the recorded request time (it "
            "was revoked or had expired); it is not an additional scope");
  // 12.50 is over the 10 of ar-2. The scope itself sets no cap, so without that entitlement the
  // amount would pass.
  EXPECT_EQ(r.reason,
            "amount 12.50 exceeds the per-action cap 10.00, the tightest cap among the scopes "
            "that match \"payments.send\" under the candidate change");
}

TEST(EvaluateTest, PolicyAndPersonGate) {
  // There is no bundle, and the wildcard scope up to R4 lets the record through the scope step, so
  // the recorded policy outcome decides.
  Resolved none = View(R"({"scopes":{"agent-7":[{"capability":"*","max_tier":"R4"}]}})");
  EvalResult gated = none.Evaluate(Rec({.requires_approval = true}));
  EXPECT_EQ(gated.outcome, "gated");
  EvalResult denied = none.Evaluate(Rec({.allowed = false}));
  EXPECT_EQ(denied.outcome, "denied");
  EXPECT_EQ(denied.reason,
            "the recorded denial is kept because the candidate supplies no policy bundle to "
            "replay");

  // The record is at R2 and the rule stops at R1. With no scopes in the scenario the scope step
  // only adds a gate, so the refusal is the policy's own.
  Resolved tight = View(
      R"({"policy_bundle":{"rules":[{"rule_id":"cap-r1","capability":"payments.send","max_tier":"R1","allow":true}]}})");
  EvalResult refused = tight.Evaluate(Rec({}));
  EXPECT_EQ(refused.outcome, "denied");
  EXPECT_EQ(refused.rule_id, "cap-r1");  // shown even on a denial
  EXPECT_FALSE(refused.reason.empty());

  Resolved open = View("{" + kAllowAll + "}");
  // The policy allows pay without a person, so the gating here comes from irreversibility alone.
  EvalResult irreversible = open.Evaluate(Rec({.action = "pay"}));
  EXPECT_EQ(irreversible.outcome, "gated");
  EXPECT_NE(std::find(irreversible.notes.begin(), irreversible.notes.end(),
                      "the action \"pay\" is irreversible: no policy can configure the approval "
                      "gate away"),
            irreversible.notes.end());
}

TEST(EvaluateTest, CustodyFlips) {
  // The three registrations use the tier, version and verb of the records below, so no other note
  // mixes with those on custody.
  const std::string change =
      R"({"capabilities":[{"capability_id":"vault","version":"1","risk_tier":"R2","custody":"customer_vault","owner":"o","actions":["read"]},
                          {"capability_id":"bare","version":"1","risk_tier":"R2","custody":"inline","owner":"o","actions":["read"]},
                          {"capability_id":"watch","version":"1","risk_tier":"R2","custody":"pass_through","owner":"o","actions":["read"]}],)" +
      kAllowAll + "}";
  Resolved v = View(change);
  EvalResult vault = v.Evaluate(Rec({.capability = "vault", .version = "1", .observed = true}));
  EXPECT_TRUE(vault.enforced);
  // Compared as a whole list: a customer_vault registration without a credential reference gets no
  // credential note, unlike the inline one that follows.
  EXPECT_EQ(vault.notes, std::vector<std::string>{
                             "custody flips from the recorded pass_through observation to "
                             "customer_vault: the decision becomes enforced rather than observed"});
  EvalResult bare = v.Evaluate(Rec({.capability = "bare", .version = "1", .observed = true}));
  ASSERT_EQ(bare.notes.size(), 2u);
  EXPECT_EQ(bare.notes[1],
            "the enforcing registration names no credential reference; whether the brokered "
            "path can obtain a credential is not replayable from the sealed fields");
  // The opposite direction: the record was enforced and allowed, so a pass_through registration
  // turns it into an observation.
  EvalResult watch = v.Evaluate(Rec({.capability = "watch", .version = "1"}));
  EXPECT_TRUE(watch.observed);
  EXPECT_FALSE(watch.enforced);
}

}  // namespace
}  // namespace tevu::simulate::internal_evaluate
