/*
 * Holds the rules of work items and effect keys: which states accept spend, whether a record is
 * consistent, whether an amount fits the remaining budget, and how a key is written as text.
 * Validate() and CanSpend() each test their rules in a fixed order and return the first failure,
 * so the order decides which message a caller sees. Neither calls the other, so CanSpend() repeats
 * the number checks it depends on. The JSON codec at the end ties each field to its stored name.
 */
#include "internal/types/work.h"

#include <array>
#include <cmath>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/time/time.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

// Indexed by the WorkState number, so the order must follow the enum.
constexpr std::array<std::string_view, 7> kWorkStates = {
    "draft", "open", "claimed", "blocked", "completed", "abandoned", "expired"};

constexpr char kUnitSeparator = '\x1f';

// NaN is tested by name because NaN < 0 is false and the sign test alone would let it through.
bool NegativeOrNonFinite(double v) { return std::isnan(v) || std::isinf(v) || v < 0; }

}  // namespace

std::string String(WorkState state) {
  auto v = static_cast<int64_t>(state);
  if (v >= 0 && v < static_cast<int64_t>(kWorkStates.size())) {
    return std::string(kWorkStates[static_cast<size_t>(v)]);
  }
  return base::text::Sprintf("unknown(%d)", v);
}

bool Terminal(WorkState state) {
  return state == WorkState::kCompleted || state == WorkState::kAbandoned ||
         state == WorkState::kExpired;
}

bool AcceptsSpend(WorkState state) {
  return state == WorkState::kOpen || state == WorkState::kClaimed || state == WorkState::kBlocked;
}

base::Result<void> Work::Validate() const {
  // The ids come first because the later messages quote work_id.
  if (work_id.empty() || tenant_id.empty()) {
    return Errorf("types: work requires WorkID and TenantID");
  }
  if (sponsor.empty()) return Errorf("types: work %q requires an accountable manager", work_id);
  if (NegativeOrNonFinite(budget_usd)) {
    return Errorf("types: work %q has a negative budget", work_id);
  }
  if (NegativeOrNonFinite(committed_usd)) {
    return Errorf("types: work %q has a negative committed amount", work_id);
  }
  // Both figures are known to be finite by now, so the comparison is meaningful; a fully committed
  // budget, 10 of 10, passes.
  if (committed_usd > budget_usd) {
    return Errorf("types: work %q has committed %.2f above its budget %.2f", work_id, committed_usd,
                  budget_usd);
  }
  if (depth < 0 || depth > kDefaultMaxDelegationDepth) {
    return Errorf("types: work %q has delegation depth %d, cap is %d", work_id, depth,
                  kDefaultMaxDelegationDepth);
  }
  if (human_free_approval) {
    if (human_free_approval_sponsor.empty()) {
      return Errorf(
          "types: work %q carries an automated approval with no manager; autonomy must name the "
          "accountable person who granted it",
          work_id);
    }
    // Compared byte for byte, so "MGR" does not stand for "mgr".
    if (human_free_approval_sponsor != sponsor) {
      return Errorf(
          "types: work %q has accountable manager %q and its automated approval names %q; only "
          "the accountable manager may record that approval",
          work_id, sponsor, human_free_approval_sponsor);
    }
    if (human_free_approval_at.IsZero()) {
      return Errorf(
          "types: work %q carries an automated approval opt-in with no time; an opt-in nobody "
          "can place against the decisions taken under it is not evidence",
          work_id);
    }
  } else if (!human_free_approval_sponsor.empty() || !human_free_approval_at.IsZero()) {
    // Reached only with the flag off: a leftover recorder or time means half an opt-in was stored.
    return Errorf(
        "types: work %q names the manager of an automated approval, or its time, without the "
        "approval itself; the approval is one act, recorded whole or not at all",
        work_id);
  }
  return base::Ok();
}

// Nothing is reserved here. With 6 remaining, two calls for 4 both succeed unless committed_usd is
// raised in between.
base::Result<void> Work::CanSpend(double amount, base::Time now) const {
  if (!AcceptsSpend(state)) {
    return Errorf("work %q is %s and accepts no further spend", work_id, state);
  }
  // A zero deadline means none, and After is strict, so a spend at the exact deadline still
  // passes.
  if (!deadline.IsZero() && now.After(deadline)) {
    return Errorf("work %q passed its deadline at %s", work_id,
                  deadline.UTC().Format(base::kRFC3339));
  }
  // Must precede the remainder test: NaN > Remaining() is false, so a NaN amount would be accepted
  // there.
  if (NegativeOrNonFinite(amount)) {
    return Errorf("work %q: a negative or non-finite amount is not a spend", work_id);
  }
  // An infinite budget would cover any amount, and a NaN figure would make the comparison below
  // false.
  if (!std::isfinite(budget_usd) || !std::isfinite(committed_usd)) {
    return Errorf("work %q has a non-finite budget or committed amount", work_id);
  }
  // There is no rounding or tolerance: 0.3 - 0.1 is slightly below 0.2 as a double, so 0.2 is
  // refused.
  if (amount > Remaining()) {
    return Errorf("work %q has %.2f remaining of %.2f and cannot cover %.2f", work_id, Remaining(),
                  budget_usd, amount);
  }
  return base::Ok();
}

std::optional<Work::HumanFreeApprover> Work::HumanFreeApprovalUsable() const {
  // Repeats the opt-in rules of Validate() so that a record nobody validated cannot yield an
  // approver.
  if (!human_free_approval || human_free_approval_sponsor.empty() ||
      human_free_approval_sponsor != sponsor || human_free_approval_at.IsZero()) {
    return std::nullopt;
  }
  return HumanFreeApprover{human_free_approval_sponsor, human_free_approval_at.UTC()};
}

std::string EffectKey::String() const {
  // Does not check the parts; the text identifies one key only if Validate() accepts them.
  std::string out = work_id;
  out += kUnitSeparator;
  out += step_key;
  return out;
}

base::Result<void> EffectKey::Validate() const {
  if (work_id.empty()) return Errorf("types: an effect key requires a WorkID");
  if (step_key.empty()) {
    return Errorf(
        "types: an effect key requires a StepKey; without one a retry cannot be told from a new "
        "action");
  }
  // With separators inside the parts, "a\x1f" "b" plus "c" and "a" plus "b\x1f" "c" would encode
  // to the same text, and two different effects would look like one.
  if (work_id.find(kUnitSeparator) != std::string::npos ||
      step_key.find(kUnitSeparator) != std::string::npos) {
    return Errorf("types: an effect key cannot contain the unit-separator used to encode it");
  }
  return base::Ok();
}

// The pointer is unnamed and never read; its type alone selects this overload.
const base::json::RecordCodec<Work>& JsonCodec(const Work*) {
  // Built on the first call, with thread-safe initialisation, and kept until exit, so the returned
  // reference stays valid.
  static const base::json::RecordCodec<Work> codec(
      "types.Work", {
                        {"WorkID", &Work::work_id},
                        {"TenantID", &Work::tenant_id},
                        {"ParentID", &Work::parent_id},
                        {"Title", &Work::title},
                        {"State", &Work::state},
                        {"Sponsor", &Work::sponsor},
                        {"Assignee", &Work::assignee},
                        {"BudgetUSD", &Work::budget_usd},
                        {"CommittedUSD", &Work::committed_usd},
                        {"HumanFreeApproval", &Work::human_free_approval},
                        {"HumanFreeApprovalSponsor", &Work::human_free_approval_sponsor},
                        {"HumanFreeApprovalAt", &Work::human_free_approval_at},
                        {"Deadline", &Work::deadline},
                        {"Depth", &Work::depth},
                        {"RequiredApprovals", &Work::required_approvals},
                        {"CreatedAt", &Work::created_at},
                        {"UpdatedAt", &Work::updated_at},
                        {"Revision", &Work::revision},
                    });
  return codec;
}

}  // namespace tevu::types
