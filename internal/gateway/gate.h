// Small pieces of the approval step of a decision: what a decision still
// demands of people, the dual-control form of an approval policy, who a policy
// lets approve, and which pending approval of an intent can be reused.
//
//   UnsatisfiedGate(d) == "dual control and approval by a person"
//   PendingApproval(approvals, "p-1", bundle_hash, "tevu-policy/1", now) == "ap-7"
#ifndef TEVU_INTERNAL_GATEWAY_GATE_H_
#define TEVU_INTERNAL_GATEWAY_GATE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/policy/decision.h"
#include "internal/types/approval.h"
#include "internal/types/approval_policy.h"

namespace tevu::gateway {

// "dual control", "step-up authentication" and "approval by a person", for
// each the decision demands, in that order, joined by " and "; empty when it
// demands none.
std::string UnsatisfiedGate(const policy::Decision& d);

// The effective policy with required and min_humans at least 2, required at
// least min_humans, and distinct principals; other fields kept.
types::ApprovalPolicy RaiseDualControlPolicy(const types::ApprovalPolicy& p);

// Who the effective policy lets approve, in words for a refusal.
std::string ApproverSummary(const types::ApprovalPolicy& p);

// The id of the first approval, in the given order, that is pending under
// exactly this policy id, bundle hash and engine version, with an expiry set
// and not before `now`; empty when none.
std::string PendingApproval(const std::vector<types::Approval>& approvals,
                            std::string_view policy_id, std::string_view bundle_hash,
                            std::string_view engine_version, base::Time now);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_GATE_H_
