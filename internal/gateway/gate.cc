#include "internal/gateway/gate.h"

#include <algorithm>

namespace tevu::gateway {

std::string UnsatisfiedGate(const policy::Decision& d) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += " and ";
    out += part;
  };
  if (d.requires_dual_control) add("dual control");
  if (d.requires_step_up) add("step-up authentication");
  if (d.requires_approval) add("approval by a person");
  return out;
}

types::ApprovalPolicy RaiseDualControlPolicy(const types::ApprovalPolicy& p) {
  types::ApprovalPolicy out = p.Effective();
  out.required = std::max<int64_t>(out.required, 2);
  out.min_humans = std::max<int64_t>(out.min_humans, 2);
  out.required = std::max(out.required, out.min_humans);
  out.distinct_principals = true;
  return out;
}

std::string ApproverSummary(const types::ApprovalPolicy& p) {
  const types::ApprovalPolicy eff = p.Effective();
  const bool human = eff.Permits(types::ApproverClass::kHuman);
  const bool agent = eff.Permits(types::ApproverClass::kAgent);
  const bool service = eff.Permits(types::ApproverClass::kService);
  if (human && agent) return "a registered person or agent";
  if (human) return "a registered person";
  if (agent) return "a registered agent";
  if (service) return "a registered service approver";
  return "an approver the policy permits";
}

std::string PendingApproval(const std::vector<types::Approval>& approvals,
                            std::string_view policy_id, std::string_view bundle_hash,
                            std::string_view engine_version, base::Time now) {
  for (const types::Approval& a : approvals) {
    if (a.state == types::ApprovalState::kPending && a.approval_policy_id == policy_id &&
        a.bundle_hash == bundle_hash && a.engine_version == engine_version &&
        !a.expires_at.IsZero() && !a.expires_at.Before(now)) {
      return a.approval_id;
    }
  }
  return "";
}

}  // namespace tevu::gateway
