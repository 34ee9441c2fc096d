/*
 * Turns a JSON change document into a checked Scenario and converts its parts into the types and
 * policy forms. ParseScenario decodes the text, refuses a document without an id or a change, and
 * then validates the entries of state and change. Validation mostly works by running the same
 * converters that callers use and dropping their results, so the Scenario keeps its document form
 * and must be converted again where typed values are needed. Errors carry a label naming the entry
 * at fault, and the first one found ends the parse.
 */
#include "internal/simulate/scenario.h"

#include <cmath>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/scope.h"

namespace tevu::simulate {

using base::Error;
using base::Ok;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace json = base::json;

// The unnamed pointer is never read; its type only selects the overload. The codec is a
// function-local static, built once on first use, so the returned reference stays valid between
// calls. allow has no kOmitEmpty, so a false value is still written out.
const json::RecordCodec<Rule>& JsonCodec(const Rule*) {
  using F = Rule;
  static const json::RecordCodec<F> codec(
      "simulate.Rule",
      {
          {"rule_id", &F::rule_id},
          {"capability", &F::capability},
          {"max_tier", &F::max_tier, json::kOmitEmpty},
          {"require_human_approval_above_usd", &F::require_human_approval_above_usd,
           json::kOmitEmpty},
          {"require_dual_control_above_usd", &F::require_dual_control_above_usd, json::kOmitEmpty},
          {"require_step_up", &F::require_step_up, json::kOmitEmpty},
          {"allow", &F::allow},
          {"deny_reason", &F::deny_reason, json::kOmitEmpty},
      });
  return codec;
}

const json::RecordCodec<Bundle>& JsonCodec(const Bundle*) {
  static const json::RecordCodec<Bundle> codec("simulate.Bundle", {{"rules", &Bundle::rules}});
  return codec;
}

const json::RecordCodec<Scope>& JsonCodec(const Scope*) {
  using F = Scope;
  static const json::RecordCodec<F> codec(
      "simulate.Scope", {
                            {"capability", &F::capability},
                            {"max_tier", &F::max_tier},
                            {"spend_cap_usd", &F::spend_cap_usd, json::kOmitEmpty},
                            {"requires_dual", &F::requires_dual, json::kOmitEmpty},
                            {"actions", &F::actions, json::kOmitEmpty},
                            {"resource_ids", &F::resource_ids, json::kOmitEmpty},
                            {"data_classes", &F::data_classes, json::kOmitEmpty},
                        });
  return codec;
}

// risk_tier, custody and owner are written even when empty, while removed appears only when set. A
// removal may therefore show blanks in fields that Validate demands of a registration.
const json::RecordCodec<Capability>& JsonCodec(const Capability*) {
  using F = Capability;
  static const json::RecordCodec<F> codec(
      "simulate.Capability", {
                                 {"capability_id", &F::capability_id},
                                 {"version", &F::version, json::kOmitEmpty},
                                 {"risk_tier", &F::risk_tier},
                                 {"actions", &F::actions, json::kOmitEmpty},
                                 {"resource_id", &F::resource_id, json::kOmitEmpty},
                                 {"data_class", &F::data_class, json::kOmitEmpty},
                                 {"cost_ceiling_usd", &F::cost_ceiling_usd, json::kOmitEmpty},
                                 {"custody", &F::custody},
                                 {"secret_ref_id", &F::secret_ref_id, json::kOmitEmpty},
                                 {"owner", &F::owner},
                                 {"removed", &F::removed, json::kOmitEmpty},
                             });
  return codec;
}

// Both times are written even when zero. Validate reads a zero time as not given, so a zero
// expires_at is not an expiry in the distant past.
const json::RecordCodec<Entitlement>& JsonCodec(const Entitlement*) {
  using F = Entitlement;
  static const json::RecordCodec<F> codec("simulate.Entitlement",
                                          {
                                              {"actor_id", &F::actor_id},
                                              {"capability", &F::capability},
                                              {"tier", &F::tier},
                                              {"actions", &F::actions, json::kOmitEmpty},
                                              {"resource_id", &F::resource_id, json::kOmitEmpty},
                                              {"data_class", &F::data_class, json::kOmitEmpty},
                                              {"budget_usd", &F::budget_usd, json::kOmitEmpty},
                                              {"expires_at", &F::expires_at},
                                              {"revoked_at", &F::revoked_at},
                                              {"request_id", &F::request_id, json::kOmitEmpty},
                                              {"granted_by", &F::granted_by, json::kOmitEmpty},
                                          });
  return codec;
}

const json::RecordCodec<Actor>& JsonCodec(const Actor*) {
  using F = Actor;
  static const json::RecordCodec<F> codec("simulate.Actor",
                                          {
                                              {"actor_id", &F::actor_id},
                                              {"manager", &F::manager, json::kOmitEmpty},
                                              {"model", &F::model, json::kOmitEmpty},
                                          });
  return codec;
}

const json::RecordCodec<State>& JsonCodec(const State*) {
  using F = State;
  static const json::RecordCodec<F> codec("simulate.State",
                                          {
                                              {"scopes", &F::scopes, json::kOmitEmpty},
                                              {"entitlements", &F::entitlements, json::kOmitEmpty},
                                              {"capabilities", &F::capabilities, json::kOmitEmpty},
                                              {"directory", &F::directory, json::kOmitEmpty},
                                          });
  return codec;
}

// policy_bundle can be absent, which differs from a bundle with an empty rules list: ParseScenario
// counts only a bundle that is present as a change.
const json::RecordCodec<ChangeSet>& JsonCodec(const ChangeSet*) {
  using F = ChangeSet;
  static const json::RecordCodec<F> codec(
      "simulate.ChangeSet", {
                                {"policy_bundle", &F::policy_bundle, json::kOmitEmpty},
                                {"scopes", &F::scopes, json::kOmitEmpty},
                                {"capabilities", &F::capabilities, json::kOmitEmpty},
                                {"entitlements", &F::entitlements, json::kOmitEmpty},
                            });
  return codec;
}

const json::RecordCodec<Scenario>& JsonCodec(const Scenario*) {
  using F = Scenario;
  static const json::RecordCodec<F> codec("simulate.Scenario",
                                          {
                                              {"scenario_id", &F::scenario_id},
                                              {"tenant_id", &F::tenant_id, json::kOmitEmpty},
                                              {"note", &F::note, json::kOmitEmpty},
                                              {"state", &F::state},
                                              {"change", &F::change},
                                          });
  return codec;
}

namespace {

// Only tests the text and does not trim it for the caller: an id with spaces around it passes and
// is stored with them.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The thirteen verb names in enumeration order, as refusals list them.
std::string ActionVocabularyText() {
  std::vector<std::string> names;
  for (types::Action a : types::ActionVocabulary()) names.push_back(types::String(a));
  return base::text::Join(names, ", ");
}

}  // namespace

// what goes into the message to name the field, as in "simulate: scope max_tier: ...". There is no
// default for blank text here; it reaches types::ParseRiskTier as an empty string, so a caller for
// whom the tier is optional has to test for blank first, as ToPolicy does.
Result<types::RiskTier> ParseTier(std::string_view raw, std::string_view what) {
  Result<types::RiskTier> tier = types::ParseRiskTier(TrimSpace(raw));
  if (!tier) return Errorf("simulate: %s: %v", what, tier.error());
  return *tier;
}

// Keeps order and duplicates, and an empty list gives an empty result. One unknown name fails the
// whole list. Names are handed on untrimmed, unlike tiers, classes and custody.
Result<base::List<types::Action>> ParseActions(const std::vector<std::string>& names,
                                               std::string_view what) {
  base::List<types::Action> out;
  for (const std::string& name : names) {
    std::optional<types::Action> a = types::ParseAction(name);
    if (!a) {
      return Errorf("simulate: %s: %q is not an action TEVU defines (want one of %s)", what, name,
                    ActionVocabularyText());
    }
    out.push_back(*a);
  }
  return out;
}

// Ignores case and surrounding space, so " PII " is kPII. Blank text means public, not an error,
// so a field left out gets the least restricted class.
Result<types::DataClassification> ParseClass(std::string_view raw, std::string_view what) {
  const std::string c = base::text::ToLower(TrimSpace(raw));
  if (c.empty() || c == "public") return types::DataClassification::kPublic;
  if (c == "internal") return types::DataClassification::kInternal;
  if (c == "pii") return types::DataClassification::kPII;
  if (c == "phi") return types::DataClassification::kPHI;
  if (c == "financial") return types::DataClassification::kFinancial;
  return Errorf(
      "simulate: %s: %q is not a data class TEVU defines (want public, internal, pii, phi or "
      "financial)",
      what, raw);
}

// Unlike ParseClass, this refuses blank text instead of choosing a default, and it trims but does
// not fold case itself.
Result<types::CustodyKind> ParseCustody(std::string_view raw, std::string_view what) {
  std::string_view c = TrimSpace(raw);
  if (c.empty()) {
    return Errorf(
        "simulate: %s names no custody; omitting it used to default to inline, which treats a "
        "missing field as enforcement rather than as unknown",
        what);
  }
  std::optional<types::CustodyKind> kind = types::ParseCustodyKind(c);
  if (!kind) {
    return Errorf(
        "simulate: %s: %q is not a custody model TEVU defines (want inline, customer_vault, "
        "identity_federation, pass_through or customer_broker)",
        what, raw);
  }
  return *kind;
}

// Converts field by field and stops at the first error. A blank entry in data_classes becomes an
// explicit public class in the list, whereas an entitlement's blank class adds nothing.
Result<types::Scope> ToTypes(const Scope& s) {
  Result<types::RiskTier> tier = ParseTier(s.max_tier, "scope max_tier");
  if (!tier) return tier.error();
  Result<base::List<types::Action>> actions = ParseActions(s.actions, "scope actions");
  if (!actions) return actions.error();
  base::List<types::DataClassification> classes;
  for (size_t i = 0; i < s.data_classes.size(); ++i) {
    // The index goes into the label, so a bad second entry is reported as "scope data_classes[1]".
    Result<types::DataClassification> c =
        ParseClass(s.data_classes[i], Sprintf("scope data_classes[%d]", i));
    if (!c) return c.error();
    classes.push_back(*c);
  }
  types::Scope out;
  out.capability = s.capability;
  out.max_tier = *tier;
  out.spend_cap_usd = s.spend_cap_usd;
  out.requires_dual = s.requires_dual;
  out.actions = std::move(*actions);
  for (const std::string& r : s.resource_ids) out.resource_ids.push_back(r);
  out.data_classes = std::move(classes);
  // Runs last because types::Scope::Validate is given the finished scope, with every field above
  // already set.
  if (Result<void> v = out.Validate(); !v) return v.error();
  return out;
}

// Does not look at removed, so callers must handle removals first: an entry that gives only its id
// would be refused here, at the latest for its missing custody. Checks on version, owner, resource
// and cost are left to Validate.
Result<types::Capability> ToTypes(const Capability& c) {
  const std::string& id = c.capability_id;
  Result<types::RiskTier> tier = ParseTier(c.risk_tier, id + " risk_tier");
  if (!tier) return tier.error();
  Result<base::List<types::Action>> actions = ParseActions(c.actions, id + " actions");
  if (!actions) return actions.error();
  Result<types::DataClassification> cls = ParseClass(c.data_class, id + " data_class");
  if (!cls) return cls.error();
  Result<types::CustodyKind> custody = ParseCustody(c.custody, id + " custody");
  if (!custody) return custody.error();
  types::Capability out;
  out.capability_id = c.capability_id;
  out.version = c.version;
  out.risk_tier = *tier;
  out.actions = std::move(*actions);
  out.data_class = *cls;
  out.custody = *custody;
  out.resource_id = c.resource_id;
  out.cost_ceiling_usd = c.cost_ceiling_usd;
  out.secret_ref_id = c.secret_ref_id;
  out.owner = c.owner;
  return out;
}

// Expresses a grant as a scope: tier becomes max_tier and budget_usd becomes the spend cap. The
// actor, expiry and revocation have no place in the result, so a caller must check from the
// entitlement itself whom the grant belongs to and whether it is in force.
Result<types::Scope> ToTypes(const Entitlement& e) {
  Result<types::RiskTier> tier = ParseTier(e.tier, "entitlement tier");
  if (!tier) return tier.error();
  Result<base::List<types::Action>> actions = ParseActions(e.actions, "entitlement actions");
  if (!actions) return actions.error();
  Result<types::DataClassification> cls = ParseClass(e.data_class, "entitlement data_class");
  if (!cls) return cls.error();
  types::Scope out;
  out.capability = e.capability;
  out.max_tier = *tier;
  out.spend_cap_usd = e.budget_usd;
  out.actions = std::move(*actions);
  // Blank means no resource was named, so the list stays empty; pushing the blank string would
  // list a resource with an empty name.
  if (!Blank(e.resource_id)) out.resource_ids.push_back(e.resource_id);
  // Public, which is also what a blank class parses to, leaves the list empty, while "pii" gives a
  // list holding just kPII.
  if (*cls != types::DataClassification::kPublic) out.data_classes.push_back(*cls);
  return out;
}

Result<policy::Rule> ToPolicy(const Rule& r) {
  policy::Rule out;
  out.rule_id = r.rule_id;
  out.capability = r.capability;
  // max_tier is optional in a rule. When it is blank, out.max_tier keeps the default of
  // policy::Rule, and ParseTier is not asked to make sense of an empty string.
  if (!Blank(r.max_tier)) {
    Result<types::RiskTier> tier = ParseTier(r.max_tier, "rule " + r.rule_id + " max_tier");
    if (!tier) return tier.error();
    out.max_tier = *tier;
  }
  out.require_human_approval_above_usd = r.require_human_approval_above_usd;
  out.require_dual_control_above_usd = r.require_dual_control_above_usd;
  out.require_step_up = r.require_step_up;
  out.allow = r.allow;
  out.deny_reason = r.deny_reason;
  return out;
}

// Rules reach policy::Compile in document order. The first rule that fails to convert ends the
// work before anything is compiled; errors from Compile itself are returned as they come.
Result<policy::Bundle> CompileBundle(const Bundle& b) {
  std::vector<policy::Rule> rules;
  for (const Rule& r : b.rules) {
    Result<policy::Rule> converted = ToPolicy(r);
    if (!converted) return converted.error();
    rules.push_back(std::move(*converted));
  }
  return policy::Compile(rules);
}

// label names the entry in messages, as in "change capability[0]". The checks run from the id to
// the tier floor, and the later ones need the typed values made by ToTypes.
Result<void> Validate(const Capability& c, std::string_view label) {
  if (Blank(c.capability_id)) return Errorf("simulate: %s names no capability_id", label);
  // A removal needs only its id. This return must stay ahead of the other checks, or a removal
  // would have to repeat the version, custody and owner of what it removes.
  if (c.removed) return Ok();
  if (Blank(c.version)) {
    return Errorf(
        "simulate: %s names no version; a registration is versioned and floating is not a "
        "version",
        label);
  }
  // Proves that tier, actions, class and custody parse, and gives the checks below typed values to
  // compare.
  Result<types::Capability> cap = ToTypes(c);
  if (!cap) return Errorf("simulate: %s: %w", label, cap.error());
  if (Blank(c.owner)) {
    return Errorf(
        "simulate: %s names no owner; a capability without an accountable person is not one a "
        "change review can attribute",
        label);
  }
  // Tests the parsed class rather than the text, so " PHI " is held to the rule just like "phi".
  if (types::Regulated(cap->data_class) && Blank(c.resource_id)) {
    return Errorf(
        "simulate: %s is registered for %s data and names no resource; a capability that "
        "touches PII, PHI or financial data must name the resource it touches",
        label, types::String(cap->data_class));
  }
  // The isfinite test is needed because NaN compares false with everything and would slip past "<
  // 0". Zero is accepted.
  if (!std::isfinite(c.cost_ceiling_usd) || c.cost_ceiling_usd < 0) {
    return Errorf("simulate: %s has a non-finite or negative cost ceiling %v, which is not a bound",
                  label, c.cost_ceiling_usd);
  }
  if (!cap->actions.empty()) {
    // The floor is the highest minimum tier among the actions. If two actions had minimums R1 and
    // R3, the floor would be R3: a registration at R2 is refused and one at R3 passes. With no
    // actions listed there is no floor, and the check is skipped.
    types::RiskTier floor = types::RiskTier::kR0;
    for (types::Action a : cap->actions) floor = std::max(floor, types::MinTier(a));
    if (cap->risk_tier < floor) {
      return Errorf(
          "simulate: %s declares an action whose minimum tier is %s but is registered at %s", label,
          types::String(floor), types::String(cap->risk_tier));
    }
  }
  return Ok();
}

Result<void> Validate(const Entitlement& e, std::string_view label) {
  if (Blank(e.actor_id) || Blank(e.capability)) {
    return Errorf("simulate: %s names no actor_id or capability", label);
  }
  // Parsed only to see whether it fails. The label is already part of the text passed in, so the
  // error is returned without another wrapping.
  if (Result<types::RiskTier> t = ParseTier(e.tier, std::string(label) + " tier"); !t) {
    return t.error();
  }
  if (auto a = ParseActions(e.actions, std::string(label) + " actions"); !a) return a.error();
  // Either time is enough: a grant already revoked needs no expiry. The times are not compared
  // with the clock, so an expiry in the past is accepted.
  if (e.expires_at.IsZero() && e.revoked_at.IsZero()) {
    return Errorf(
        "simulate: %s has no expires_at; an entitlement is time-bound, and one that never "
        "expires is a registration wearing a grant's name",
        label);
  }
  return Ok();
}

namespace {

Result<void> ValidateScopeSets(const ScopeSets& sets, std::string_view which) {
  for (const auto& [actor, scopes] : sets) {
    for (size_t i = 0; i < scopes.size(); ++i) {
      // Only the error is used; the converted scope is dropped. The message gives set, actor and
      // position, as in "change scope a[0]". An actor with an empty list passes, because there is
      // nothing to convert.
      if (Result<types::Scope> s = ToTypes(scopes[i]); !s) {
        return Errorf("simulate: %s scope %s[%d]: %w", which, actor, i, s.error());
      }
    }
  }
  return Ok();
}

// State comes before change for scopes, capabilities and entitlements, then the bundle and the
// directory, so a document with several mistakes reports the first in that order. Each entry is
// checked by itself and not compared with the others.
Result<void> ValidateScenario(const Scenario& sc) {
  if (auto r = ValidateScopeSets(sc.state.scopes, "state"); !r) return r;
  if (auto r = ValidateScopeSets(sc.change.scopes, "change"); !r) return r;
  for (size_t i = 0; i < sc.state.capabilities.size(); ++i) {
    // The label holds the position in the document's list, and Validate puts it into its own
    // message, so the error is passed on unchanged.
    auto r = Validate(sc.state.capabilities[i], Sprintf("state capability[%d]", i));
    if (!r) return r;
  }
  for (size_t i = 0; i < sc.change.capabilities.size(); ++i) {
    auto r = Validate(sc.change.capabilities[i], Sprintf("change capability[%d]", i));
    if (!r) return r;
  }
  for (size_t i = 0; i < sc.state.entitlements.size(); ++i) {
    auto r = Validate(sc.state.entitlements[i], Sprintf("state entitlement[%d]", i));
    if (!r) return r;
  }
  for (size_t i = 0; i < sc.change.entitlements.size(); ++i) {
    auto r = Validate(sc.change.entitlements[i], Sprintf("change entitlement[%d]", i));
    if (!r) return r;
  }
  if (sc.change.policy_bundle) {
    // A trial compile: the bundle is thrown away and only a failure matters, so a bad candidate
    // stops the parse instead of surfacing during a replay.
    if (Result<policy::Bundle> b = CompileBundle(*sc.change.policy_bundle); !b) {
      return Errorf("simulate: candidate policy bundle: %w", b.error());
    }
  }
  for (size_t i = 0; i < sc.state.directory.size(); ++i) {
    if (Blank(sc.state.directory[i].actor_id)) {
      return Errorf("simulate: state directory[%d] names no actor_id", i);
    }
  }
  return Ok();
}

}  // namespace

// The order matters: the id is checked before the test for an empty change because that test's
// message cites it, and both come before the validation of entries.
Result<Scenario> ParseScenario(std::string_view raw) {
  Result<Scenario> sc = json::Decode<Scenario>(raw, json::DecodeMode::kStrict);
  if (!sc) return Errorf("simulate: the change document is not a scenario: %w", sc.error());
  if (Blank(sc->scenario_id)) {
    return Error::New(
        "simulate: the scenario names no scenario_id; a report that cannot be cited cannot be "
        "reviewed");
  }
  const ChangeSet& ch = sc->change;
  // Looks only at change, so a document that fills in state alone is refused. Emptiness goes by
  // entries, not effect: {"scopes":{"a":[]}} has one actor and passes, even if that actor had no
  // scopes before.
  if (!ch.policy_bundle && ch.scopes.empty() && ch.capabilities.empty() &&
      ch.entitlements.empty()) {
    return Errorf(
        "simulate: scenario %s changes nothing; a replay of no change would print a table that "
        "says nothing while looking authoritative",
        sc->scenario_id);
  }
  if (Result<void> v = ValidateScenario(*sc); !v) return v.error();
  return sc;
}

}  // namespace tevu::simulate
