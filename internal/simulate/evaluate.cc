/*
 * Replays a recorded decision against a scenario, made of a state and a change to it, and reports
 * the outcome it would get. Resolved::New converts and indexes the scenario once;
 * Resolved::Evaluate then takes a record through a fixed chain of steps that fill a local Replay
 * with registration, tier, amount, action, resource and applied scope. Steps may add notes and
 * gates to the EvalResult, and a step that refuses returns a reason, which ends the chain as a
 * denial. Later steps read what earlier ones stored in the Replay, so their order matters. The
 * scope step rests on Admit, which folds the matching scopes into one.
 */
#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/directory/directory.h"
#include "internal/simulate/internal_evaluate.h"
#include "internal/types/action.h"
#include "internal/types/vocabulary.h"

namespace tevu::simulate::internal_evaluate {

using base::Error;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// Gated counts as allowed: the action is not refused, it waits for a person.
bool Allowed(std::string_view outcome) { return outcome == kAllowed || outcome == kGated; }

// Splits at the last '@', so the id may itself hold one: "a@b@1" gives {"a@b", "1"}. Text without
// '@' and text that ends in it ("crm@") both give an empty version, which Admit treats as no pin.
std::pair<std::string, std::string> SplitPin(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

namespace {

// The zero byte keeps id and version apart, so ("ab", "c") and ("a", "bc") get different keys. In
// an ordered map it also puts the versions of one id side by side, with CapKey(id, "") as their
// shared prefix; LookupCapIn scans by that prefix.
std::string CapKey(std::string_view id, std::string_view version) {
  std::string key(id);
  key += '\0';
  key += version;
  return key;
}

template <typename T>
std::string JoinNames(const T& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(types::String(item));
  return base::text::Join(names, ", ");
}

std::string JoinTexts(const base::List<std::string>& items) {
  return base::text::Join(std::vector<std::string>(items.begin(), items.end()), ", ");
}

// Keeps the first of equal texts and leaves the order as it was, so notes still read in the order
// of the steps. A text is moved only after the search, so the comparison sees it whole.
void Dedupe(std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (std::string& t : texts) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  texts = std::move(out);
}

// The scope with the lowest tier (then the first capability text, then the
// earliest), carrying the lowest tier and dual control when any asks for it.
types::Scope TightestScope(std::span<const types::Scope> cls) {
  // Needs at least one scope, since front() on an empty span is undefined; Admit passes only a
  // class it found non-empty.
  const types::Scope* base = &cls.front();
  bool dual = false;
  for (const types::Scope& s : cls) {
    // Gathered from all scopes, not just the winner: R3 with dual control and R2 without fold to
    // R2 with dual control.
    dual = dual || s.requires_dual;
    if (s.max_tier < base->max_tier ||
        (s.max_tier == base->max_tier && s.capability < base->capability)) {
      base = &s;
    }
  }
  // Restrictions and the spend cap keep their defaults here; Admit fills them in from the
  // intersections and the cap scan.
  types::Scope folded;
  folded.capability = base->capability;
  folded.max_tier = base->max_tier;
  folded.requires_dual = dual;
  return folded;
}

}  // namespace

// Sorts the matching scopes into three classes, pinned to the version, unpinned and wildcard, and
// takes tier, dual control and restrictions from the first non-empty class in that order. The
// spend cap alone is drawn from all three. An error is a refusal with its reason; a value is the
// folded scope that admits the request.
Result<types::Scope> Admit(std::span<const types::Scope> scopes, std::string_view capability,
                           std::string_view version, types::RiskTier tier, double amount_usd) {
  auto [req_id, pin] = SplitPin(capability);
  const std::string req_version = pin.empty() ? std::string(version) : pin;
  std::vector<types::Scope> pinned, unpinned, wildcard;
  for (const types::Scope& s : scopes) {
    if (s.capability == "*") {
      wildcard.push_back(s);
      continue;
    }
    auto [id, ver] = SplitPin(s.capability);
    // "*" with a version names no capability.
    if (id == "*" || id.empty() || id != req_id) continue;
    // A scope pinned to another version lands in no class, as does a pinned scope when the request
    // has no version, so neither its tier nor its cap counts.
    if (ver.empty()) {
      unpinned.push_back(s);
    } else if (!req_version.empty() && req_version == ver) {
      pinned.push_back(s);
    }
  }
  const std::vector<types::Scope>* matched = !pinned.empty()     ? &pinned
                                             : !unpinned.empty() ? &unpinned
                                             : !wildcard.empty() ? &wildcard
                                                                 : nullptr;
  if (matched == nullptr) {
    return Errorf("actor has no scope for capability %q under the candidate change", capability);
  }
  types::Scope folded = TightestScope(*matched);
  // The intersections give an empty optional when the scopes have nothing in common. That has to
  // refuse here, because CheckScopeRestrictions reads an empty list in the folded scope as no
  // restriction at all.
  std::optional<base::List<types::Action>> actions = directory::IntersectActions(*matched);
  if (!actions) {
    return Errorf(
        "the scopes matching capability %q restrict actions that do not intersect; failing closed",
        capability);
  }
  std::optional<base::List<std::string>> resources = directory::IntersectResourceIDs(*matched);
  if (!resources) {
    return Errorf(
        "the scopes matching capability %q restrict resources that do not intersect; failing "
        "closed",
        capability);
  }
  std::optional<base::List<types::DataClassification>> classes =
      directory::IntersectDataClasses(*matched);
  if (!classes) {
    return Errorf(
        "the scopes matching capability %q restrict data classes that do not intersect; failing "
        "closed",
        capability);
  }
  folded.actions = std::move(*actions);
  folded.resource_ids = std::move(*resources);
  folded.data_classes = std::move(*classes);
  // The cap is the tightest of every matching scope, whichever class won:
  // a wildcard grant's budget bounds the capabilities it covers too.
  double cap = 0;
  // 0 means no cap, both in a scope and in `cap`. With "crm" capped at 100 and "*" at 50, `cap`
  // goes from 0 to 100 to 50, and an amount of 60 is refused although the "crm" class won.
  for (const std::vector<types::Scope>* cls : {&pinned, &unpinned, &wildcard}) {
    for (const types::Scope& s : *cls) {
      // Without this check a negative value would be skipped below just like 0 and so read as
      // unlimited.
      if (s.spend_cap_usd < 0) {
        return Errorf(
            "a scope matching capability %q records a negative spend cap %.2f, which is not a "
            "bound; failing closed",
            s.capability, s.spend_cap_usd);
      }
      if (s.spend_cap_usd > 0 && (cap == 0 || s.spend_cap_usd < cap)) cap = s.spend_cap_usd;
    }
  }
  folded.spend_cap_usd = cap;
  const std::string name = req_id;
  // max_tier is inclusive: only a tier above it is refused.
  if (folded.max_tier < tier) {
    return Errorf(
        "capability %q allows up to %s under the candidate scope, and the decision is taken at %s",
        name, types::String(folded.max_tier), types::String(tier));
  }
  // An amount equal to the cap passes, and a cap of 0 skips the check.
  if (cap > 0 && amount_usd > cap) {
    return Errorf(
        "amount %.2f exceeds the per-action cap %.2f, the tightest cap among the scopes that match "
        "%q",
        amount_usd, cap, name);
  }
  return folded;
}

// Converts the bundle, the capabilities and the scopes up front, so that input which does not
// convert fails here and not in the middle of a replay. The first error ends the build.
// Entitlements are stored as they come and converted in AppliedScope.
Result<Resolved> Resolved::New(const Scenario& sc) {
  Resolved r;
  if (sc.change.policy_bundle) {
    Result<policy::Bundle> b = CompileBundle(*sc.change.policy_bundle);
    if (!b) return Errorf("simulate: candidate policy bundle: %w", b.error());
    r.bundle_.emplace(std::move(*b));
  }
  for (const Capability& c : sc.state.capabilities) {
    Result<types::Capability> cap = ToTypes(c);
    if (!cap) return cap.error();
    // A later entry with the same id and version replaces the earlier one.
    r.state_caps_.insert_or_assign(CapKey(c.capability_id, c.version), std::move(*cap));
  }
  for (const Capability& c : sc.change.capabilities) {
    // A removal whose version is empty or blank withdraws the whole capability; with a version it
    // withdraws just that one. Either way nothing enters change_caps_.
    if (c.removed) {
      if (TrimSpace(c.version).empty()) {
        r.removed_caps_.insert(c.capability_id);
      } else {
        r.removed_vers_.insert(CapKey(c.capability_id, c.version));
      }
      continue;
    }
    Result<types::Capability> cap = ToTypes(c);
    if (!cap) return cap.error();
    r.change_caps_.insert_or_assign(CapKey(c.capability_id, c.version), std::move(*cap));
  }
  auto resolve_scopes = [](const ScopeSets& in, ScopeMap& out) -> Result<void> {
    for (const auto& [actor, scopes] : in) {
      // operator[] creates the entry even when the actor's list is empty, and AppliedScope depends
      // on it: without a usable entitlement, an actor listed with no scopes is refused, while an
      // actor not listed at all only leaves a gate.
      std::vector<types::Scope>& dst = out[actor];
      for (const Scope& s : scopes) {
        Result<types::Scope> converted = ToTypes(s);
        if (!converted) return converted.error();
        dst.push_back(std::move(*converted));
      }
    }
    return base::Ok();
  };
  if (Result<void> s = resolve_scopes(sc.state.scopes, r.state_scopes_); !s) return s.error();
  if (Result<void> s = resolve_scopes(sc.change.scopes, r.change_scopes_); !s) return s.error();
  // Grouped by actor in input order. Whether an entitlement counts depends on the request time of
  // the record, so that is decided per evaluation.
  for (const Entitlement& e : sc.state.entitlements) r.state_ents_[e.actor_id].push_back(e);
  for (const Entitlement& e : sc.change.entitlements) r.change_ents_[e.actor_id].push_back(e);
  return r;
}

// An empty result covers both no match and an ambiguous one. When a version is given the match
// must be exact, with no fallback to another version.
std::optional<types::Capability> Resolved::LookupCapIn(const CapMap& m, std::string_view id,
                                                       std::string_view version) {
  if (!version.empty()) {
    auto it = m.find(CapKey(id, version));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  const std::string prefix = CapKey(id, "");
  const types::Capability* found = nullptr;
  // lower_bound lands on the first version of the id, and the separator at the end of the prefix
  // keeps "crm" from running on into "crm2".
  for (auto it = m.lower_bound(prefix); it != m.end() && base::text::HasPrefix(it->first, prefix);
       ++it) {
    // Several versions and no recorded one: no single registration applies.
    if (found != nullptr) return std::nullopt;
    found = &it->second;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<types::Capability> Resolved::LookupCap(std::string_view id,
                                                     std::string_view version) const {
  // The state is asked whenever the change gives no single answer, which includes a change that
  // registers two versions while the record names none.
  if (auto c = LookupCapIn(change_caps_, id, version)) return c;
  return LookupCapIn(state_caps_, id, version);
}

namespace {

bool EntitlementUsable(const Entitlement& e, base::Time at) {
  // Expiry must lie strictly after `at`: an entitlement that expires at that very moment is not
  // usable. A revocation counts whatever its time.
  return e.revoked_at.IsZero() && e.expires_at.After(at);
}

// The registration that applies: a note when the record names no version,
// a gate not replayed when the scenario supplies none.
void CapRegistration(const Record& rec, const Replay& p, EvalResult& res) {
  if (p.reg) {
    // A lookup without a version succeeds only when a single version is registered, so the note
    // can name the one that was applied.
    if (rec.capability_version.empty()) {
      res.notes.push_back(Sprintf(
          "the source does not record the capability version; the candidate registration %s@%s "
          "was applied",
          p.reg->capability_id, p.reg->version));
    }
  } else {
    res.gates.push_back("capability registration: the scenario supplies none for " +
                        rec.capability + ", so the sealed tier and version were used");
  }
}

// The tier and the amount at risk, the registration's where one applies.
std::optional<std::string> CapAdjustedAmounts(const Record& rec, Replay& p, EvalResult& res) {
  // The recorded values are set first, so the early return without a registration still leaves the
  // tier and amount that the scope and policy steps read.
  p.tier = rec.tier;
  p.amount = rec.amount_at_risk_usd;
  if (!p.reg) return std::nullopt;
  p.tier = p.reg->risk_tier;
  if (p.tier != rec.tier) {
    res.notes.push_back(Sprintf("the candidate registration sets the tier to %s (recorded %s)",
                                types::String(p.tier), types::String(rec.tier)));
  }
  const double ceiling = p.reg->cost_ceiling_usd;
  // A positive ceiling replaces the declared amount even when that is lower: with a ceiling of 50,
  // a declared 20 is judged as 50, and a declared 80 is denied below. A ceiling of 0 means none,
  // and the declared amount is used.
  p.amount = ceiling > 0 ? ceiling : rec.declared_amount_usd;
  if (ceiling > 0 && ceiling < rec.declared_amount_usd) {
    return Sprintf(
        "declared amount %.2f is above the registered cost ceiling %.2f for capability %q; a "
        "caller cannot raise what an action may cost",
        rec.declared_amount_usd, ceiling, p.reg->capability_id);
  }
  return std::nullopt;
}

// The verb: the recorded one, else the registration's only one; it must be
// one the registration declares.
std::optional<std::string> ResolveAction(const Record& rec, Replay& p, EvalResult& res) {
  if (!rec.action.empty()) {
    p.action = types::ParseAction(rec.action);
    if (!p.action) return Sprintf("the recorded action %q is not a verb TEVU defines", rec.action);
  } else if (p.reg && p.reg->EffectiveActions().size() == 1) {
    p.action = p.reg->EffectiveActions().front();
  } else {
    // p.action stays empty, so the scope's action check and the irreversibility check are passed
    // over later; the gate records that.
    res.gates.push_back(
        "action: the source does not carry the verb and the registration does not resolve "
        "exactly one");
  }
  // Matters for a recorded verb; one taken from the registration is in the list already.
  if (p.action && p.reg) {
    std::vector<types::Action> declared = p.reg->EffectiveActions();
    if (std::find(declared.begin(), declared.end(), *p.action) == declared.end()) {
      return Sprintf("capability %q does not declare the action %q; it declares %s",
                     p.reg->capability_id, types::String(*p.action), JoinNames(declared));
    }
  }
  return std::nullopt;
}

// The resource and the data class the action touches.
std::optional<std::string> ReplayTarget(const Record& rec, Replay& p) {
  // The registration's resource wins over the recorded one. The result may still be empty, which
  // CheckScopeRestrictions handles.
  p.resource = p.reg && !p.reg->resource_id.empty() ? p.reg->resource_id : rec.resource_id;
  if (p.reg) {
    p.data_class = p.reg->data_class;
    return std::nullopt;
  }
  // The recorded class is parsed only when there is no registration, so a text that does not parse
  // denies in that case alone.
  Result<types::DataClassification> c = ParseClass(rec.data_class, "recorded data class");
  if (!c) return c.error().Message();
  p.data_class = *c;
  return std::nullopt;
}

// The restrictions of the applied scope `applied` on the action, the
// resource and the data class.
std::optional<std::string> CheckScopeRestrictions(const Record& rec, const types::Scope& applied,
                                                  const Replay& p) {
  // An empty list in the scope means no restriction, here and in the checks below.
  if (p.action && !applied.actions.empty() &&
      std::find(applied.actions.begin(), applied.actions.end(), *p.action) ==
          applied.actions.end()) {
    return Sprintf("the scope for capability %q does not allow the action %q; it allows %s",
                   rec.capability, types::String(*p.action), JoinNames(applied.actions));
  }
  // Tested ahead of the list search, so that a missing resource gets its own reason and not one
  // that quotes an empty name.
  if (!applied.resource_ids.empty() && p.resource.empty()) {
    return Sprintf(
        "the scope for capability %q restricts this actor to resources (%s) and the capability "
        "names none, so the resource this action touches cannot be checked",
        rec.capability, JoinTexts(applied.resource_ids));
  }
  if (!applied.resource_ids.empty() &&
      std::find(applied.resource_ids.begin(), applied.resource_ids.end(), p.resource) ==
          applied.resource_ids.end()) {
    return Sprintf("the scope for capability %q does not allow resource %q; it allows (%s)",
                   rec.capability, p.resource, JoinTexts(applied.resource_ids));
  }
  if (!applied.data_classes.empty() &&
      std::find(applied.data_classes.begin(), applied.data_classes.end(), p.data_class) ==
          applied.data_classes.end()) {
    return Sprintf("the scope for capability %q does not allow data class %q", rec.capability,
                   types::String(p.data_class));
  }
  return std::nullopt;
}

// How the custody the registration names changes what the decision was.
void NoteCustodyChange(const Record& rec, const Replay& p, EvalResult& res) {
  // Compares the registration's custody with whether the record was an observation, and adds
  // nothing when the two agree. Evaluate calls this after the steps that can deny, so a denial
  // does not carry these flags or notes.
  if (p.reg && p.reg->custody != types::CustodyKind::kPassThrough && rec.observed) {
    res.enforced = true;
    res.notes.push_back(Sprintf(
        "custody flips from the recorded pass_through observation to %s: the decision becomes "
        "enforced rather than observed",
        types::String(p.reg->custody)));
    // The credential note concerns inline custody alone; another enforcing kind without a
    // reference gets just the note above.
    if (p.reg->secret_ref_id.empty() && p.reg->custody == types::CustodyKind::kInline) {
      res.notes.push_back(
          "the enforcing registration names no credential reference; whether the brokered path "
          "can obtain a credential is not replayable from the sealed fields");
    }
  } else if (p.reg && p.reg->custody == types::CustodyKind::kPassThrough && !rec.observed &&
             rec.allowed) {
    res.observed = true;
    res.notes.push_back(
        "custody flips to pass_through: the decision becomes an observation and coverage would be "
        "lost");
  } else if (!p.reg && std::find(rec.fields_not_recorded.begin(), rec.fields_not_recorded.end(),
                                 "custody") != rec.fields_not_recorded.end()) {
    res.gates.push_back("custody: the source does not record the custody model");
  }
}

}  // namespace

// A removal of the whole capability matches a record of any version, or of none. A removal of one
// version matches only a record that names that version.
bool Resolved::WithdrawsRegistration(const Record& rec) const {
  return removed_caps_.count(rec.capability.view()) != 0 ||
         (!rec.capability_version.empty() &&
          removed_vers_.count(CapKey(rec.capability, rec.capability_version)) != 0);
}

std::optional<std::string> Resolved::AppliedScope(const Record& rec, Replay& p,
                                                  EvalResult& res) const {
  const std::vector<types::Scope>* scope_set = nullptr;
  // The change's scopes for an actor replace the state's as a whole; the two are not merged.
  if (auto it = change_scopes_.find(rec.actor_id.view()); it != change_scopes_.end()) {
    scope_set = &it->second;
  } else if (auto st = state_scopes_.find(rec.actor_id.view()); st != state_scopes_.end()) {
    scope_set = &st->second;
  }
  const std::vector<Entitlement>* ents = nullptr;
  // Unlike with scopes, an empty list in the change falls back to the state.
  if (auto it = change_ents_.find(rec.actor_id.view());
      it != change_ents_.end() && !it->second.empty()) {
    ents = &it->second;
  } else if (auto st = state_ents_.find(rec.actor_id.view()); st != state_ents_.end()) {
    ents = &st->second;
  }
  std::vector<types::Scope> candidates;
  // A copy, because entitlements are appended to it while the stored set serves later evaluations
  // too.
  if (scope_set != nullptr) candidates = *scope_set;
  bool any_usable = false;
  if (ents != nullptr) {
    for (const Entitlement& e : *ents) {
      if (!EntitlementUsable(e, rec.requested_at)) {
        res.notes.push_back(Sprintf(
            "entitlement %s for %s is not usable at the recorded request time (it was revoked or "
            "had expired); it is not an additional scope",
            e.request_id, e.capability));
        continue;
      }
      Result<types::Scope> s = ToTypes(e);
      if (!s) return s.error().Message();
      // Entitlements join the same candidates, so Admit's class order applies to them and their
      // budgets bound the result: a usable "*" with a budget of 10 refuses 12.50 even when the
      // actor's own scope wins.
      candidates.push_back(std::move(*s));
      any_usable = true;
    }
  }
  // An actor known only through unusable entitlements ends here too, with a gate and not a denial.
  if (scope_set == nullptr && !any_usable) {
    res.gates.push_back("scope: the scenario supplies no scope set for " + rec.actor_id +
                        " and no usable entitlement matches");
    return std::nullopt;
  }
  Result<types::Scope> admitted =
      Admit(candidates, rec.capability, rec.capability_version, p.tier, p.amount);
  if (!admitted) return admitted.error().Message() + " under the candidate change";
  p.applied = std::move(*admitted);
  return std::nullopt;
}

// Returns a reason when the decision is refused, else sets `person` if a human must act. With a
// bundle, its decision alone counts, so a recorded denial can replay as allowed; without one, the
// recorded outcome and requirements are kept.
std::optional<std::string> Resolved::HumanGate(const Record& rec, const Replay& p, EvalResult& res,
                                               bool& person) const {
  if (bundle_) {
    policy::Request req{.tenant_id = rec.tenant_id.str(),
                        .actor_id = rec.actor_id.str(),
                        .capability = rec.capability.str(),
                        .tier = p.tier,
                        .amount_usd = p.amount};
    policy::Decision d = bundle_->Evaluate(req, rec.requested_at);
    // Set before a refusal is returned, so that a denial also names the rule behind it.
    res.rule_id = d.matched_rule_id;
    if (!d.allowed) return d.reason;
    res.reason = d.reason;
    person = d.requires_approval || d.requires_dual_control || d.requires_step_up;
    return std::nullopt;
  }
  res.gates.push_back(
      "policy bundle: the scenario supplies no candidate bundle, so the recorded policy outcome "
      "was kept");
  if (!rec.allowed) {
    return "the recorded denial is kept because the candidate supplies no policy bundle to "
           "replay";
  }
  person = rec.requires_approval || rec.requires_dual_control || rec.requires_step_up;
  return std::nullopt;
}

// The working state lives in locals, so one Resolved can judge many records. In the steps below, a
// returned string is the reason for a denial and an empty optional means go on.
EvalResult Resolved::Evaluate(const Record& rec) const {
  EvalResult res;
  // Returns a copy of `res`, with the notes, gates and rule id gathered so far still in it.
  auto deny = [&res](std::string reason) {
    res.outcome = std::string(kDenied);
    res.reason = std::move(reason);
    return res;
  };
  // Has to come before the lookup: LookupCap does not consult the removals and could still find
  // the state's registration.
  if (WithdrawsRegistration(rec)) {
    res.notes.push_back(Sprintf("the candidate withdraws the registration for %s", rec.capability));
    return deny(
        Sprintf("capability %q is not registered under the candidate change", rec.capability));
  }
  Replay p;
  p.reg = LookupCap(rec.capability, rec.capability_version);
  CapRegistration(rec, p, res);
  if (std::optional<std::string> no = CapAdjustedAmounts(rec, p, res)) return deny(*std::move(no));
  if (std::optional<std::string> no = ResolveAction(rec, p, res)) return deny(*std::move(no));
  if (std::optional<std::string> no = ReplayTarget(rec, p)) return deny(*std::move(no));
  if (std::optional<std::string> no = AppliedScope(rec, p, res)) return deny(*std::move(no));
  // Without an applied scope there is nothing to check against, and AppliedScope has already added
  // the gate.
  if (p.applied) {
    if (std::optional<std::string> no = CheckScopeRestrictions(rec, *p.applied, p)) {
      return deny(*std::move(no));
    }
  }
  bool person = false;
  if (std::optional<std::string> no = HumanGate(rec, p, res, person)) return deny(*std::move(no));

  // From here on the need for a person can only be added, not taken away, so a bundle that asks
  // for none cannot lift what the scope or the verb demands.
  if (p.applied && p.applied->requires_dual) {
    res.notes.push_back("the candidate scope requires dual control");
    person = true;
  }
  if (p.action && types::Irreversible(*p.action)) {
    res.notes.push_back(
        Sprintf("the action %q is irreversible: no policy can configure the approval gate away",
                types::String(*p.action)));
    person = true;
  }
  NoteCustodyChange(rec, p, res);
  // Without a person the outcome keeps the value EvalResult starts with, which is allowed.
  if (person) res.outcome = std::string(kGated);
  Dedupe(res.notes);
  Dedupe(res.gates);
  return res;
}
}  // namespace tevu::simulate::internal_evaluate
