/*
 * Turns a list of rules into an immutable-by-use bundle and decides requests against it, refusing
 * whenever no rule clearly allows. Compile sorts and checks the rules and then hashes them, so the
 * same rules give the same hash in whatever order they arrive. Evaluation selects the rules for
 * the requested capability, falling back to the wildcard, and lets a deny win over an allow. The
 * free functions at the end accept a null bundle and answer as if no policy were loaded.
 */
#include "internal/policy/bundle.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/hash/canonical.h"
#include "internal/types/grant.h"

namespace tevu::policy {

using base::Error;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using types::RiskTier;

// The sentinels here are function-local statics: built on first use, they can be called during
// static initialization, and callers match them with base::Is instead of comparing text.
const Error& ErrNoBundle() {
  static const Error e = Error::New("policy: bundle has no rules");
  return e;
}
const Error& ErrBundleMalformed() {
  static const Error e = Error::New("policy: bundle envelope is malformed");
  return e;
}
const Error& ErrBundleUnknownKey() {
  static const Error e = Error::New("policy: bundle envelope names a key the store does not hold");
  return e;
}
const Error& ErrBundleSignature() {
  static const Error e = Error::New("policy: bundle envelope signature does not verify");
  return e;
}
const Error& ErrBundleRollback() {
  static const Error e = Error::New(
      "policy: bundle envelope version is not greater than the version already accepted");
  return e;
}
const Error& ErrAdminPermission() {
  static const Error e = Error::New("policy: administrator authority is required");
  return e;
}
const Error& ErrAdminConflict() {
  static const Error e = Error::New("policy: administrative revision conflict");
  return e;
}
const Error& ErrAdminInvalid() {
  static const Error e = Error::New("policy: invalid administrative operation");
  return e;
}

namespace {

// Accepts finite values from zero up; zero is valid and means that the threshold is disabled. The
// test for NaN has to stand on its own, because NaN < 0 is false and would slip past the check
// below.
Result<void> CheckThreshold(const Rule& r, std::string_view field, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Errorf(
        "policy: rule %q has a non-finite %s (%v), which compares false against every amount "
        "and would read as a gate that never arms",
        r.rule_id, field, v);
  }
  if (v < 0) {
    return Errorf(
        "policy: rule %q has a negative %s (%.2f); a threshold below zero arms the gate for "
        "every action and is refused rather than read as a disabled gate",
        r.rule_id, field, v);
  }
  return {};
}

// Checks one rule of the sorted list; `seen` and `allow_by_capability` carry
// across the whole list.
Result<void> CheckRule(const Rule& r, std::set<std::string>& seen,
                       std::map<std::string, std::string>& allow_by_capability) {
  if (r.rule_id.empty()) return Error::New("policy: rule with empty RuleID");
  // The insert doubles as the lookup: it reports false when the id is already in the set.
  if (!seen.insert(r.rule_id).second) return Errorf("policy: duplicate rule id %q", r.rule_id);
  if (r.max_tier.has_value() && !types::ValidRiskTier(*r.max_tier)) {
    return Errorf("policy: rule %q has invalid tier", r.rule_id);
  }
  if (auto c =
          CheckThreshold(r, "require_human_approval_above_usd", r.require_human_approval_above_usd);
      !c) {
    return c;
  }
  if (auto c =
          CheckThreshold(r, "require_dual_control_above_usd", r.require_dual_control_above_usd);
      !c) {
    return c;
  }
  // Deny rules are not entered in the map, so a class may hold several of them beside one allow.
  // As the list is sorted, the rule named first in the message is the one with the lower id.
  if (r.allow) {
    auto [it, inserted] = allow_by_capability.emplace(r.capability, r.rule_id);
    if (!inserted) {
      return Errorf(
          "policy: capability class %q carries two allow rules (%s, %s); Evaluate answers with "
          "the first, so the second is inert authority -- refuse the ambiguous bundle",
          r.capability, it->second, r.rule_id);
    }
  }
  const double approval = r.require_human_approval_above_usd;
  const double dual = r.require_dual_control_above_usd;
  // Approval 200 with dual control 10000 passes, and so do equal thresholds. Approval 500 with
  // dual 100 is refused, as is approval 0 with dual 100, since a disabled approval gate cannot
  // come before an armed dual-control gate.
  if (dual > 0 && (approval == 0 || approval > dual)) {
    return Errorf("policy: rule %q dual-control threshold below approval threshold", r.rule_id);
  }
  return {};
}

// The same range as CheckThreshold, without a message, for use while deciding a request.
bool UsableThreshold(double v) { return std::isfinite(v) && v >= 0; }

// The rules deciding `capability`: its exact class, else the wildcard class.
std::vector<const Rule*> MatchingClass(const std::vector<Rule>& rules,
                                       std::string_view capability) {
  // The pointers refer into `rules` and hold only while that vector is unchanged. They keep its
  // order, which for a compiled bundle is by rule id.
  std::vector<const Rule*> out;
  for (const Rule& r : rules) {
    if (r.capability == capability) out.push_back(&r);
  }
  // An exact match shuts out the wildcard entirely. With the default rules, "spend" is decided by
  // its own rule, while "payments" has none and falls to the wildcard deny.
  if (!out.empty()) return out;
  for (const Rule& r : rules) {
    if (r.capability == "*") out.push_back(&r);
  }
  return out;
}

// Sets no permission flag, so it depends on a default-constructed Decision being a refusal.
Decision Refusal(base::Time at, std::string reason, std::string rule_id = "") {
  Decision d;
  d.decided_at = at;
  d.reason = std::move(reason);
  d.matched_rule_id = std::move(rule_id);
  return d;
}

Decision DecideClass(const std::vector<const Rule*>& cls, const Request& req, base::Time at) {
  if (cls.empty()) return Refusal(at, "no matching rule; failing closed");
  // A deny rule is final within its class, whatever it shares the class with.
  for (const Rule* r : cls) {
    if (!r->allow) {
      return Refusal(
          at, r->deny_reason.empty() ? Sprintf("denied by rule %s", r->rule_id) : r->deny_reason,
          r->rule_id);
    }
  }
  // No deny is left at this point, and Compile permits one allow rule per capability, so for a
  // compiled bundle the front is the whole class.
  const Rule& r = *cls.front();
  // A rule that Compile would have refused cannot grant anything: refuse
  // rather than skip it, so a damaged rule never reads as a disabled gate.
  if ((r.max_tier.has_value() && !types::ValidRiskTier(*r.max_tier)) ||
      !UsableThreshold(r.require_human_approval_above_usd) ||
      !UsableThreshold(r.require_dual_control_above_usd)) {
    return Refusal(at, Sprintf("rule %s cannot be evaluated; failing closed", r.rule_id),
                   r.rule_id);
  }
  // No comparison with NaN is true and none with an infinity means anything,
  // so such an amount would slip under every threshold: refuse it instead.
  if (!std::isfinite(req.amount_usd)) {
    return Refusal(at,
                   Sprintf("amount %v is not a finite number, so rule %s cannot weigh it against "
                           "its thresholds; failing closed",
                           req.amount_usd, r.rule_id),
                   r.rule_id);
  }
  // The maximum itself is permitted: a rule capped at R3 accepts R3 and refuses R4. Without
  // max_tier there is no cap.
  if (r.max_tier.has_value() &&
      static_cast<int64_t>(req.tier) > static_cast<int64_t>(*r.max_tier)) {
    return Refusal(at,
                   Sprintf("tier %s exceeds maximum %s permitted by rule %s",
                           types::String(req.tier), types::String(*r.max_tier), r.rule_id),
                   r.rule_id);
  }
  Decision d;
  d.decided_at = at;
  d.matched_rule_id = r.rule_id;
  d.allowed = true;
  d.reason = Sprintf("allowed by rule %s", r.rule_id);
  // R4 needs approval and step-up whatever the rule's thresholds or flags say.
  if (req.tier == RiskTier::kR4) {
    d.requires_approval = true;
    d.requires_step_up = true;
  }
  if (r.require_step_up && (req.tier == RiskTier::kR3 || req.tier == RiskTier::kR4)) {
    d.requires_step_up = true;
  }
  // The comparison is strict: with a threshold of 200, an amount of 200 passes without approval
  // and 201 needs it. Testing for > 0 first keeps a disabled gate from arming on every positive
  // amount.
  if (r.require_human_approval_above_usd > 0 &&
      req.amount_usd > r.require_human_approval_above_usd) {
    d.requires_approval = true;
  }
  // Dual control sets approval as well, so a caller that looks at requires_approval alone still
  // stops.
  if (r.require_dual_control_above_usd > 0 && req.amount_usd > r.require_dual_control_above_usd) {
    d.requires_approval = true;
    d.requires_dual_control = true;
  }
  // A requested lifetime is kept from one nanosecond up to the maximum; zero, negative or longer
  // values all become the maximum.
  const int64_t ttl = req.grant_ttl.Nanoseconds();
  d.grant_ttl =
      (ttl >= 1 && ttl <= types::kMaxGrantTTL.Nanoseconds()) ? req.grant_ttl : types::kMaxGrantTTL;
  return d;
}

}  // namespace

Result<Bundle> Compile(const std::vector<Rule>& rules) {
  if (rules.empty()) return ErrNoBundle();
  // Works on a copy, leaving the caller's list in its own order. Sorting before hashing is what
  // makes the hash independent of that order.
  std::vector<Rule> sorted = rules;
  std::sort(sorted.begin(), sorted.end(),
            [](const Rule& a, const Rule& b) { return a.rule_id < b.rule_id; });
  std::set<std::string> seen;
  std::map<std::string, std::string> allow_by_capability;
  for (const Rule& r : sorted) {
    if (auto c = CheckRule(r, seen, allow_by_capability); !c) return std::move(c).error();
  }
  Bundle b;
  b.version_ = std::string(kEngineVersion);
  // The hash covers the rules and the engine version but not the compile time, so compiling equal
  // rules twice gives equal hashes. A new engine version changes it even when the rules stay the
  // same.
  Result<std::string> h =
      hash::HashObject(hash::GenericMap{{"rules", sorted}, {"version", b.version_}});
  if (!h) return std::move(h).error();
  b.hash_ = *h;
  b.bundle_id_ = "pb_" + b.hash_.substr(0, 16);
  b.compiled_at_ = base::SystemClockInstance().Now().UTC();
  // Moved last, because the hash above still needs the sorted list.
  b.rules_ = std::move(sorted);
  return b;
}

Decision Bundle::Evaluate(const Request& req, base::Time at) const {
  const base::Time when = at.UTC();
  if (rules_.empty()) return Refusal(when, "no policy bundle loaded; failing closed");
  // Any failure inside evaluation (an allocation, say) is a refusal, never a
  // skipped rule that could let a later allow through.
  try {
    // Building the class and the reason strings can allocate and so throw; both happen inside the
    // try.
    return DecideClass(MatchingClass(rules_, req.capability), req, when);
  } catch (const std::exception&) {
    return Refusal(when, "policy evaluation failed; failing closed");
  }
}

// The flag tells whether the class is allowed at all and must be checked first: with the default
// rules "read" gives {R0, true}, while "destructive" gives {R0, false} even though its rule names
// R4.
std::pair<RiskTier, bool> Bundle::MaxTierFor(std::string_view capability) const {
  std::vector<const Rule*> cls = MatchingClass(rules_, capability);
  if (cls.empty()) return {RiskTier::kR0, false};
  for (const Rule* r : cls) {
    if (!r->allow) return {RiskTier::kR0, false};
  }
  const Rule& first = *cls.front();
  // An allow rule without a cap permits up to R4, matching the skipped tier check in DecideClass.
  return {first.max_tier.value_or(RiskTier::kR4), true};
}

Decision Evaluate(const Bundle* bundle, const Request& req, base::Time at) {
  if (bundle == nullptr) return Refusal(at.UTC(), "no policy bundle loaded; failing closed");
  return bundle->Evaluate(req, at);
}

std::pair<RiskTier, bool> MaxTierFor(const Bundle* bundle, std::string_view capability) {
  if (bundle == nullptr) return {RiskTier::kR0, false};
  return bundle->MaxTierFor(capability);
}

std::vector<Rule> Rules(const Bundle* bundle) {
  return bundle == nullptr ? std::vector<Rule>{} : bundle->Rules();
}

std::string BundleHash(const Bundle* bundle) {
  return bundle == nullptr ? std::string() : bundle->BundleHash();
}

// The order here is for reading, since Compile sorts by id. Callers that pick a rule by index, as
// the administration tests do, depend on it.
std::vector<Rule> DefaultRules() {
  auto allow = [](std::string id, std::string cap, RiskTier tier, double approval, double dual) {
    return Rule{.rule_id = std::move(id),
                .capability = std::move(cap),
                .max_tier = tier,
                .require_human_approval_above_usd = approval,
                .require_dual_control_above_usd = dual,
                .allow = true};
  };
  return {
      allow("allow-read", "read", RiskTier::kR0, 0, 0),
      allow("allow-draft", "draft", RiskTier::kR1, 0, 0),
      allow("allow-internal-state", "internal_state", RiskTier::kR2, 0, 0),
      allow("allow-spend-capped", "spend", RiskTier::kR3, 200, 10000),
      allow("allow-external-comms", "external_comms", RiskTier::kR3, 1, 50000),
      Rule{.rule_id = "deny-destructive",
           .capability = "destructive",
           .max_tier = RiskTier::kR4,
           .allow = false,
           .deny_reason =
               "destructive actions require an explicit approval contract signed by a person"},
      Rule{.rule_id = "fallback-deny",
           .capability = "*",
           .allow = false,
           .deny_reason = "no capability rule matched; failing closed"},
  };
}

// Compiles afresh on each call, so two results share a hash but may differ in compile time.
Result<Bundle> DefaultBundle() { return Compile(DefaultRules()); }

}  // namespace tevu::policy
