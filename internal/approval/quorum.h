// Quorum counting: whether the approvals granted for one intent meet the
// policy that governs it, and the one-line text that refusals show.
//
//   int64_t floor = Floor(policy, "delete");
//   Quorum q = CountWithManagers(policy, policy_id, floor, *store.ForIntent(t, intent),
//                                now, requester_managers);
//   if (!q.satisfied) refuse(q.Describe());   // "0 of 1 granted, person required, 0 recommended"
//
// Pure functions over their arguments; they never fail. A granted approval that
// cannot count is excluded with a reason, an unsatisfied quorum is an answer.
#ifndef TEVU_INTERNAL_APPROVAL_QUORUM_H_
#define TEVU_INTERNAL_APPROVAL_QUORUM_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/types/approval.h"
#include "internal/types/approval_policy.h"
#include "internal/types/manager.h"

namespace tevu::approval {

// The result of one count.
struct Quorum {
  std::string policy_id;  // as the caller gave it; empty for the deployment default
  int64_t required = 0;
  int64_t granted = 0;      // approvals counted
  int64_t recommended = 0;  // granted but advisory; never counted
  int64_t humans = 0;       // counted approvals by persons
  int64_t floor = 0;        // the human floor the caller passed
  bool satisfied = false;
  std::string approval_id;            // the deciding approval; empty when nothing counted
  std::vector<std::string> excluded;  // one reason per granted approval not counted
  types::ManagerGate manager_gate = types::ManagerGate::kInherit;  // the gate in force
  int64_t managers_required = 0;
  int64_t managers_granted = 0;  // distinct deciding managers among the counted

  // "G of R granted[, person required | , F authorized persons required], N
  // recommended[, M of K managers]" then "; " and the exclusions.
  std::string Describe() const;

  friend bool operator==(const Quorum&, const Quorum&) = default;
};

// Counts `approvals` (those raised for one intent) under `policy` (resolved
// from `policy_id`) at `now`, enforcing the human floor `floor` and the
// manager gate for `managers`, the set of the actor the approvals were raised
// for.
Quorum CountWithManagers(const types::ApprovalPolicy& policy, std::string_view policy_id,
                         int64_t floor, std::span<const types::Approval> approvals, base::Time now,
                         const types::ManagerSet& managers);

// The human floor of `policy` for the action named `action` (ignoring case and
// surrounding white space); a blank or unknown name means no action, whose
// floor is at least 1.
int64_t Floor(const types::ApprovalPolicy& policy, std::string_view action);

}  // namespace tevu::approval

#endif  // TEVU_INTERNAL_APPROVAL_QUORUM_H_
