/*
 * Pins how a scenario document is refused or accepted, and what its parts become once converted.
 * Most documents come from one helper that wraps a change and a state around a fixed scenario id,
 * and they go through the full parser, so decoding, validation and error wrapping are tested
 * together. The refusal tests compare whole messages or their beginnings, which makes the order of
 * checks and each position label part of the contract. The conversion tests skip the parser and
 * build records by hand, so they show what a conversion accepts without validation in front of it.
 */
#include "internal/simulate/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::simulate {
namespace {

// A minimal document whose change is `change` and whose state is `state`.
std::string Doc(const std::string& change, const std::string& state = "{}") {
  // Both arguments are spliced in as raw JSON, so each must be a complete value. Doc("{}") gives
  // {"scenario_id":"s1","state":{},"change":{}}, and that fixed id is the "s1" seen in the
  // expected messages.
  return R"({"scenario_id":"s1","state":)" + state + R"(,"change":)" + change + "}";
}

// The verbs in the order the refusal prints them; adding or reordering an action changes the
// message and breaks the case that uses this list.
constexpr std::string_view kVerbs =
    "read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, share, "
    "transfer";

TEST(ParseScenarioTest, RefusesWithExactTexts) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // the whole message
  };
  // A fragment without braces, so a case can add its own keys after it. It fills in id, version
  // and owner, which leaves the field under test as the one that fails.
  const std::string cap = R"("capability_id":"crm","version":"1.0.0","owner":"o@x")";
  // Some documents hold more than one fault on purpose and so fix which is reported. "state scopes
  // first" has an unknown verb in the state and tier R9 in the change, and the state wins.
  // "entitlement tier" and "entitlement holder" also lack an expiry, so holder and tier are
  // checked before expires_at. An empty rule list counts as a change and fails only when compiled,
  // while a null bundle counts as no change.
  const Case cases[] = {
      {"blank id", R"({"scenario_id":"  ","change":{"scopes":{"a":[]}}})",
       "simulate: the scenario names no scenario_id; a report that cannot be cited cannot be "
       "reviewed"},
      {"empty change", Doc("{}"),
       "simulate: scenario s1 changes nothing; a replay of no change would print a table that "
       "says nothing while looking authoritative"},
      {"null bundle is no change", Doc(R"({"policy_bundle":null})"),
       "simulate: scenario s1 changes nothing; a replay of no change would print a table that "
       "says nothing while looking authoritative"},
      {"empty rule list", Doc(R"({"policy_bundle":{"rules":[]}})"),
       "simulate: candidate policy bundle: policy: bundle has no rules"},
      {"lower-case tier", Doc(R"({"scopes":{"agent-1":[{"capability":"crm","max_tier":"r2"}]}})"),
       "simulate: change scope agent-1[0]: simulate: scope max_tier: types: invalid risk tier "
       "\"r2\""},
      {"blank tier", Doc(R"({"scopes":{"agent-1":[{"capability":"crm","max_tier":" "}]}})"),
       "simulate: change scope agent-1[0]: simulate: scope max_tier: types: invalid risk tier "
       "\"\""},
      {"state scopes first",
       Doc(R"({"scopes":{"b":[{"capability":"crm","max_tier":"R9"}]}})",
           R"({"scopes":{"a":[{"capability":"crm","max_tier":"R1","actions":["fly"]}]}})"),
       std::string("simulate: state scope a[0]: simulate: scope actions: \"fly\" is not an action "
                   "TEVU defines (want one of ") +
           std::string(kVerbs) + ")"},
      {"scope data class position",
       Doc(R"({"scopes":{"a":[{"capability":"crm","max_tier":"R1","data_classes":["pii","x"]}]}})"),
       "simulate: change scope a[0]: simulate: scope data_classes[1]: \"x\" is not a data class "
       "TEVU defines (want public, internal, pii, phi or financial)"},
      {"mixed-case custody",
       Doc(R"({"capabilities":[{)" + cap + R"(,"risk_tier":"R1","custody":"Pass_Through"}]})"),
       "simulate: change capability[0]: simulate: crm custody: \"Pass_Through\" is not a custody "
       "model TEVU defines (want inline, customer_vault, identity_federation, pass_through or "
       "customer_broker)"},
      {"blank custody", Doc(R"({"capabilities":[{)" + cap + R"(,"risk_tier":"R1"}]})"),
       "simulate: change capability[0]: simulate: crm custody names no custody; omitting it used "
       "to default to inline, which treats a missing field as enforcement rather than as "
       "unknown"},
      {"pay below its floor",
       Doc(R"({"capabilities":[{)" + cap +
           R"(,"risk_tier":"R2","custody":"inline","actions":["read","pay"]}]})"),
       "simulate: change capability[0] declares an action whose minimum tier is R3 but is "
       "registered at R2"},
      {"no version",
       Doc(R"({"capabilities":[{"capability_id":"crm","risk_tier":"R1","custody":"inline"}]})"),
       "simulate: change capability[0] names no version; a registration is versioned and "
       "floating is not a version"},
      {"no owner",
       Doc(R"({"capabilities":[{"capability_id":"crm","version":"1","risk_tier":"R1","custody":"inline"}]})"),
       "simulate: change capability[0] names no owner; a capability without an accountable "
       "person is not one a change review can attribute"},
      {"regulated without resource",
       Doc(R"({"capabilities":[{)" + cap +
           R"(,"risk_tier":"R1","custody":"inline","data_class":"phi"}]})"),
       "simulate: change capability[0] is registered for phi data and names no resource; a "
       "capability that touches PII, PHI or financial data must name the resource it touches"},
      {"negative ceiling",
       Doc(R"({"capabilities":[{)" + cap +
           R"(,"risk_tier":"R1","custody":"inline","cost_ceiling_usd":-1.5}]})"),
       "simulate: change capability[0] has a non-finite or negative cost ceiling -1.5, which is "
       "not a bound"},
      {"state capability label",
       Doc(R"({"scopes":{"a":[]}})", R"({"capabilities":[{"version":"1"}]})"),
       "simulate: state capability[0] names no capability_id"},
      {"entitlement without expiry",
       Doc(R"({"entitlements":[{"actor_id":"a","capability":"crm","tier":"R1"}]})"),
       "simulate: change entitlement[0] has no expires_at; an entitlement is time-bound, and one "
       "that never expires is a registration wearing a grant's name"},
      {"entitlement tier",
       Doc(R"({"entitlements":[{"actor_id":"a","capability":"crm","tier":"R7"}]})"),
       "simulate: change entitlement[0] tier: types: invalid risk tier \"R7\""},
      {"entitlement holder",
       Doc(R"({"entitlements":[{"actor_id":" ","capability":"crm","tier":"R1"}]})"),
       "simulate: change entitlement[0] names no actor_id or capability"},
      {"directory actor", Doc(R"({"scopes":{"a":[]}})", R"({"directory":[{"manager":"m"}]})"),
       "simulate: state directory[0] names no actor_id"},
      {"rule tier label",
       Doc(R"({"policy_bundle":{"rules":[{"rule_id":"r1","capability":"*","max_tier":"R5","allow":true}]}})"),
       "simulate: candidate policy bundle: simulate: rule r1 max_tier: types: invalid risk tier "
       "\"R5\""},
  };
  for (const Case& c : cases) {
    // The cases share the same assertions, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    base::Result<Scenario> sc = ParseScenario(c.doc);
    // Ends the whole test at the first document that parses, so error() is read only from a failed
    // result and later cases do not run.
    ASSERT_FALSE(sc);
    // Equality on the full text also catches a wrapper that is lost, doubled or put in another
    // order.
    EXPECT_EQ(sc.error().Message(), c.want);
  }
}

TEST(ParseScenarioTest, RefusesUnknownKeysAtEveryLevel) {
  // One stray key each, at the top, in a scope, in a rule and in a directory entry. Two are near
  // misses of real keys, spend_cap for spend_cap_usd and tier for max_tier, which a lenient
  // decoder would drop in silence and so replay without the intended limit.
  const std::string docs[] = {
      R"({"scenario_id":"s1","extra":1,"change":{"scopes":{"a":[]}}})",
      Doc(R"({"scopes":{"a":[{"capability":"crm","max_tier":"R1","spend_cap":5}]}})"),
      Doc(R"({"policy_bundle":{"rules":[{"rule_id":"r","capability":"*","allow":true,"tier":"R1"}]}})"),
      Doc(R"({"scopes":{"a":[]}})", R"({"directory":[{"actor_id":"a","team":"t"}]})"),
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    base::Result<Scenario> sc = ParseScenario(doc);
    ASSERT_FALSE(sc);
    EXPECT_TRUE(sc.error().Message().starts_with(
        "simulate: the change document is not a scenario: json: unknown field"))
        << sc.error().Message();
  }
  // Malformed JSON gets the same outer wording as an unknown key; only that prefix is fixed here,
  // not the decoder's own text.
  base::Result<Scenario> bad = ParseScenario("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().Message().starts_with("simulate: the change document is not a scenario: "));
}

TEST(ParseScenarioTest, AcceptsTheLenientVocabularyAndKeepsTextAsWritten) {
  // Each part is accepted for its own reason: a removed capability needs just its id, a
  // registration may repeat a verb, a revoked entitlement may lack expires_at, and text after the
  // first JSON value is ignored.
  base::Result<Scenario> sc = ParseScenario(
      R"({"scenario_id":" s1 ","change":{
        "scopes":{"quiet":[],"a":[{"capability":"crm","max_tier":" R2 ","actions":["READ"],
                                   "data_classes":[" PII "]}]},
        "capabilities":[{"capability_id":"old","removed":true},
                        {"capability_id":"crm","version":"1","owner":"o","risk_tier":"R0",
                         "custody":"inline","actions":["read","read"]}],
        "entitlements":[{"actor_id":"a","capability":"crm","tier":"R1",
                         "revoked_at":"2026-03-01T00:00:00Z"}]}} trailing text is ignored)");
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->scenario_id, " s1 ");
  // An actor with an empty scope list stays in the map, so "holds no scopes" remains distinct from
  // "not mentioned".
  ASSERT_EQ(sc->change.scopes.count("quiet"), 1u);
  EXPECT_TRUE(sc->change.scopes.at("quiet").empty());
  EXPECT_EQ(sc->change.scopes.at("a")[0].max_tier, " R2 ");

  // Trimming and case folding happen in the conversion, not in the parser: " R2 ", "READ" and "
  // PII " are still raw text in the scenario. Tiers are trimmed but not folded, as "r2" is refused
  // above.
  base::Result<types::Scope> scope = ToTypes(sc->change.scopes.at("a")[0]);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->max_tier, types::RiskTier::kR2);
  EXPECT_EQ(std::vector<types::Action>(scope->actions.begin(), scope->actions.end()),
            std::vector<types::Action>{types::Action::kRead});
  ASSERT_EQ(scope->data_classes.size(), 1u);
  EXPECT_EQ(scope->data_classes[0], types::DataClassification::kPII);
}

TEST(ParseScenarioTest, DuplicateVerbsAreRefusedOnlyInScopes) {
  // The same repeated verb passes in a capability registration in the test above.
  base::Result<Scenario> sc = ParseScenario(
      Doc(R"({"scopes":{"a":[{"capability":"crm","max_tier":"R1","actions":["read","read"]}]}})"));
  ASSERT_FALSE(sc);
  // The inner text starts with "types:", so the refusal comes from the domain record's own check
  // and is wrapped only with the position.
  EXPECT_TRUE(sc.error().Message().starts_with("simulate: change scope a[0]: types: scope"))
      << sc.error().Message();
}

TEST(ConversionTest, EntitlementBecomesOneScope) {
  // expires_at and revoked_at stay zero, yet the conversion succeeds: it does not judge whether
  // the grant is usable, so a caller has to settle that separately.
  Entitlement e{.actor_id = "a",
                .capability = "crm@1.0.0",
                .tier = "R2",
                .actions = {"write"},
                .resource_id = " db-1 ",
                .data_class = "public",
                .budget_usd = 40};
  base::Result<types::Scope> s = ToTypes(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->capability, "crm@1.0.0");
  EXPECT_EQ(s->max_tier, types::RiskTier::kR2);
  EXPECT_EQ(s->spend_cap_usd, 40);
  EXPECT_FALSE(s->requires_dual);
  ASSERT_EQ(s->resource_ids.size(), 1u);
  EXPECT_EQ(s->resource_ids[0], " db-1 ");  // kept untrimmed
  EXPECT_TRUE(s->data_classes.empty());     // public grants any class

  // A blank resource becomes an empty list rather than a list holding a blank id, and the class
  // name is matched without regard to case.
  e.resource_id = "  ";
  e.data_class = "Financial";
  s = ToTypes(e);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->resource_ids.empty());
  ASSERT_EQ(s->data_classes.size(), 1u);
  EXPECT_EQ(s->data_classes[0], types::DataClassification::kFinancial);

  // An unknown class is an error, not an unrestricted scope; dropping it in silence would widen
  // the grant to any class.
  e.data_class = "secret";
  s = ToTypes(e);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "simulate: entitlement data_class: \"secret\" is not a data class TEVU defines (want "
            "public, internal, pii, phi or financial)");
}

TEST(ConversionTest, RuleWithoutTierHasNoCeiling) {
  // A blank tier means "no maximum" in a rule, whereas the same blank in a scope's max_tier is
  // refused.
  base::Result<policy::Rule> r = ToPolicy(Rule{
      .rule_id = "r1", .capability = "*", .max_tier = " ", .require_step_up = true, .allow = true});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->max_tier.has_value());
  EXPECT_TRUE(r->require_step_up);
  EXPECT_TRUE(r->allow);
}

}  // namespace
}  // namespace tevu::simulate
