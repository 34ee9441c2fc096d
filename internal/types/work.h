// Work items, the units of work an agent's actions belong to, and effect keys,
// which name one spending step of one work item so that a retry is recognised
// as the same effect.
//
//   Work w{...};
//   w.Validate();                 // the record's invariants
//   w.CanSpend(2.50, clock.Now()); // can the item cover this amount now?
//   EffectKey{"w1", "charge"}.String() == "w1\x1f" "charge"
//
// Plain values; every method is a pure function of the record, safe from any
// thread.
#ifndef TEVU_INTERNAL_TYPES_WORK_H_
#define TEVU_INTERNAL_TYPES_WORK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"

namespace tevu::types {

// The deepest delegation a work item or contract may sit at.
inline constexpr int64_t kDefaultMaxDelegationDepth = 2;

// The state of a work item, stored as its number. completed, abandoned and
// expired are terminal; open, claimed and blocked accept spend.
enum class WorkState : int64_t {
  kDraft = 0,
  kOpen = 1,
  kClaimed = 2,
  kBlocked = 3,
  kCompleted = 4,
  kAbandoned = 5,
  kExpired = 6,
};

// "draft".."expired", "unknown(N)" otherwise.
std::string String(WorkState state);
bool Terminal(WorkState state);
bool AcceptsSpend(WorkState state);

// One work item. Stored whole under its field names.
struct Work {
  std::string work_id;
  std::string tenant_id;
  std::string parent_id;  // empty for a top-level item
  std::string title;
  WorkState state = WorkState::kDraft;
  std::string sponsor;  // the accountable manager
  std::string assignee;
  double budget_usd = 0;
  double committed_usd = 0;
  // The automated-approval opt-in: recorded whole (flag, recorder equal to
  // sponsor, non-zero time) or not at all.
  bool human_free_approval = false;
  std::string human_free_approval_sponsor;
  base::Time human_free_approval_at;
  base::Time deadline;  // zero: no deadline
  int64_t depth = 0;    // delegation depth, 0..kDefaultMaxDelegationDepth
  base::List<std::string> required_approvals;
  base::Time created_at;
  base::Time updated_at;
  uint64_t revision = 0;

  // The record's invariants; the first broken rule decides. Messages begin
  // "types: work".
  [[nodiscard]] base::Result<void> Validate() const;

  // budget minus committed, neither rounded nor clamped.
  double Remaining() const { return budget_usd - committed_usd; }

  // Ok when the item can cover `amount` at `now`: it accepts spend, its
  // deadline (if any) is not passed, the amount is finite and not negative,
  // the figures are finite, and the remainder covers it exactly. Only reads
  // the record.
  [[nodiscard]] base::Result<void> CanSpend(double amount, base::Time now) const;

  // The recorder and time (in UTC) of a usable opt-in: the flag set, the
  // recorder equal to sponsor byte for byte, and the time set; nullopt
  // otherwise.
  struct HumanFreeApprover {
    std::string sponsor;
    base::Time at;
  };
  std::optional<HumanFreeApprover> HumanFreeApprovalUsable() const;

  friend bool operator==(const Work&, const Work&) = default;
};

// The key of one spending step: work id, the byte 0x1F, step key.
struct EffectKey {
  std::string work_id;
  std::string step_key;

  std::string String() const;
  // Both parts set, neither holding the 0x1F separator.
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const EffectKey&, const EffectKey&) = default;
};

// The stored form.
const base::json::RecordCodec<Work>& JsonCodec(const Work*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_WORK_H_
