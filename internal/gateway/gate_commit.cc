// The last gate of a decision: the signed policy, the approvals it and the
// other sources of a person gate ask for, and the spend commit of a
// work-bound action.
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

void AddNote(policy::Decision& d, std::string_view note) {
  // An empty note is skipped so that the reason does not gain a bare separator.
  if (note.empty()) return;
  d.reason += "; ";
  d.reason += note;
}

}  // namespace

policy::Request PolicyRequest(const ActionRequest& req, const DecisionFacts& facts) {
  policy::Request r;
  r.tenant_id = req.tenant_id;
  r.actor_id = req.actor_id;
  r.task_id = req.task_id;
  // Capability, tier and amount come from the facts and not from the request, so policy judges the
  // values settled earlier in the decision.
  r.capability = facts.cap_id;
  r.tier = facts.cap_tier;
  r.amount_usd = facts.amount_at_risk;
  r.grant_ttl = req.grant_ttl;
  return r;
}

std::string RequiredApprovalClass(const DecisionFacts& facts, std::string_view capability_text) {
  // A listed entry may name the capability as the request wrote it, the capability id in the
  // facts, or the action. Matching is exact after trimming: " deploy " matches "deploy" but not
  // "Deploy". An unspecified action gives an empty candidate, which matches nothing.
  const std::string candidates[] = {
      std::string(base::text::TrimSpace(capability_text)),
      std::string(base::text::TrimSpace(facts.cap_id)),
      facts.action == types::Action::kUnspecified ? std::string() : types::String(facts.action),
  };
  for (const std::string& entry : facts.required_approvals) {
    const std::string_view want = base::text::TrimSpace(entry);
    if (want.empty()) continue;
    for (const std::string& c : candidates) {
      if (!c.empty() && c == want) return std::string(want);
    }
  }
  return "";
}

void RaiseListedHumanGates(const DecisionFacts& facts, const ActionRequest& req,
                           policy::Decision& d) {
  // These gates only add demands and do not clear one that is already set. Both tests run, so an
  // irreversible action that is also listed gets both notes.
  if (types::Irreversible(facts.action)) {
    d.requires_approval = true;
    AddNote(d, base::text::Sprintf(
                   "the action %q is irreversible: an irreversible action cannot be taken "
                   "without a person, and no policy can configure that away. An approval granted "
                   "by a person bound to this intent is required even though policy and the "
                   "amount do not ask for one",
                   types::String(facts.action)));
  }
  if (const std::string cls = RequiredApprovalClass(facts, req.capability); !cls.empty()) {
    d.requires_approval = true;
    AddNote(d, base::text::Sprintf("Work.RequiredApprovals lists %q, so this action cannot be "
                                   "taken without a recorded human approval bound to this intent",
                                   cls));
  }
}

StepVerdict Gateway::DecideGateAndCommit(DecisionRun& run) const {
  const ActionRequest& req = run.req;
  DecisionFacts& f = run.facts;
  policy::Decision d = policy_->Evaluate(PolicyRequest(req, f), run.now);
  if (!f.budget_grant_id.empty()) AddNote(d, run.budget_reason);
  if (!d.allowed) {
    // The decision is copied before d is moved, and the reason is read from the copy, so it does
    // not depend on the order in which the arguments are evaluated.
    run.decision = d;
    return StepVerdict::RefuseWith(run.decision.reason, std::move(d));
  }
  if (run.scope.requires_dual) {
    d.requires_approval = true;
    d.requires_dual_control = true;
  }
  if (run.budget_needs_approval) d.requires_approval = true;
  run.decision = std::move(d);
  // Every source of a person gate must have set its flags before ApprovalGate runs, because that
  // call reads them once at its start.
  RaiseListedHumanGates(f, req, run.decision);

  const GateResult gate = ApprovalGate(req.tenant_id, req.actor_id, f, run.decision, run.now);
  if (!gate.refusal.empty()) {
    f.pending_approval_id = gate.approval_id;
    return StepVerdict::RefuseWith(gate.refusal, run.decision);
  }
  f.approval_id = gate.approval_id;

  // Without work in the effect key there is no spend to commit, so the step ends here with the
  // approval id already recorded.
  if (f.effect_key.work_id.empty()) return StepVerdict::Continue();
  // A sealed intent's spend is its live reservation, confirmed or taken again
  // by the re-mint; it is never committed a second time here.
  if (run.remint) return StepVerdict::Remint();
  // The commit comes after the gate, so an action refused for want of approval commits no spend.
  // On success the run keeps the hold.
  base::Result<HoldSet::Hold> c = CommitDecisionBudget(req, f);
  if (!c) return StepVerdict::RefuseWith(c.error().Message(), run.decision, c.error());
  run.spend_hold = *std::move(c);
  return StepVerdict::Continue();
}

}  // namespace tevu::gateway
