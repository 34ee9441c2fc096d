/*
 * Decides whether the approvals recorded for an intent meet what the policy decision demands of
 * people, and refuses with a reason when they do not. ApprovalGate drives the flow: it chooses and
 * tightens a policy, handles a path that needs no person, filters the recorded approvals, counts a
 * quorum, and then names an approval or raises a pending one. A GateResult with an empty refusal
 * lets the action through, while an approval id beside a refusal names an approval still being
 * waited for. The steps share the decision's reason text, which grows as notes are added and is
 * quoted in later refusals, and the facts, which receive the chosen policy id and the marker for a
 * path without a person.
 */
#include "internal/gateway/gate.h"

#include <algorithm>
#include <cmath>

#include "internal/approval/quorum.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/gateway.h"
#include "internal/policy/bundle.h"

namespace tevu::gateway {

// ApprovalGate takes an empty result as leave to pass without any approval, so a demand that is
// not turned into words here is not enforced there. The text is also quoted in the refusals.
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
  // The order matters: both counts are raised to 2 first, then required is lifted to the human
  // minimum. With required 1 and min_humans 3, required becomes 2 and then 3; with 1 and 0, both
  // end at 2. Higher values are kept.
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
  // A service approver is named only when neither people nor agents may approve, so a policy that
  // permits people and services reads as "a registered person".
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
    // All the identifying fields must match exactly, so an approval raised under an earlier bundle
    // or engine is not reused. An expiry equal to now still counts as live, an unset one does not.
    // An empty policy id matches only approvals that also carry an empty one.
    if (a.state == types::ApprovalState::kPending && a.approval_policy_id == policy_id &&
        a.bundle_hash == bundle_hash && a.engine_version == engine_version &&
        !a.expires_at.IsZero() && !a.expires_at.Before(now)) {
      return a.approval_id;
    }
  }
  return "";
}

}  // namespace tevu::gateway

// --- the approval gate

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Sprintf;

std::string PolicyLabel(std::string_view id, const types::ApprovalPolicy& p) {
  // An empty id is shown as "default", which is the case when no set of approval policies is
  // configured and policy_id was never filled in.
  return Sprintf("%s (%s)", id.empty() ? std::string("default") : std::string(id), p.Describe());
}

void Note(policy::Decision& d, std::string_view note) {
  d.reason += "; ";
  d.reason += note;
}

std::string ManagerIDs(const types::ManagerSet& set) {
  std::string out;
  for (const types::ManagerEntry& m : set) {
    if (!out.empty()) out += " ";
    out += m.actor_id;
  }
  return out;
}

// The automated approval path of a policy that needs no person: refused
// unless the work carries its accountable manager's approval, else noted and
// marked in `facts`. Returns the refusal, empty when the path applies.
std::string ApplyHumanFreePath(std::string_view gate, std::string_view label, DecisionFacts& facts,
                               policy::Decision& d) {
  // Both refusals in this branch say that the manager's opt-in is absent; they differ in whether
  // there is a work item to record it on. Neither changes the facts or the decision.
  if (!facts.work_opt_in) {
    if (!facts.work_id.empty()) {
      return Sprintf(
          "policy allows this action but %s is required and the approval "
          "policy %s for capability %q could be satisfied with no person at "
          "all; ADR-009 refuses an automated approval path unless the work's "
          "manager has approved it, and work %q carries no manager approval: "
          "the accountable manager %q must record one on the work before this "
          "path can satisfy the requirement. Failing closed (%s)",
          gate, label, facts.cap_id, facts.work_id, facts.sponsor, d.reason);
    }
    return Sprintf(
        "policy allows this action but %s is required and the approval policy "
        "%s for capability %q could be satisfied with no person at all; "
        "ADR-009 refuses an automated approval path unless the work's manager "
        "has approved it, and this decision names no unit of work, so no "
        "accountable manager could have approved it. Failing closed (%s)",
        gate, label, facts.cap_id, d.reason);
  }
  // Set only once the opt-in has been seen. The path still goes through the quorum count in
  // ApprovalGate, so an empty return here is not an approval.
  facts.human_free_approval = true;
  Note(d, Sprintf("the approval policy %s can be satisfied with no person, and work %q carries "
                  "the approval the accountable manager %q recorded at %s, so the automated "
                  "path ADR-009 permits is the one applied",
                  label, facts.work_id, facts.work_opt_in_sponsor,
                  facts.work_opt_in_at.UTC().Format(base::kRFC3339)));
  return std::string();
}

// Only approvals raised under the bundle in force count: the granted ones
// raised under no bundle or another are left out, each with its reason.
void BindToBundle(const std::vector<types::Approval>& all, std::string_view bundle_hash,
                  std::vector<types::Approval>& bound, std::vector<std::string>& left_out) {
  for (const types::Approval& a : all) {
    // Only granted approvals are tested against the bundle. With bundle h2 in force, a grant under
    // h1 is left out with a reason, a grant under h2 is bound, and a pending approval under h1 is
    // bound too. The empty hash is tested first, so a grant with no bundle is left out even if the
    // hash in force is empty.
    if (a.state == types::ApprovalState::kGranted && a.bundle_hash.empty()) {
      left_out.push_back(
          Sprintf("approval %s records no policy bundle, so no decision can be "
                  "shown to have been taken under the rules the approver saw",
                  a.approval_id));
    } else if (a.state == types::ApprovalState::kGranted && a.bundle_hash != bundle_hash) {
      left_out.push_back(
          Sprintf("approval %s was raised under policy bundle %s but this "
                  "decision is taken under policy bundle %s; an approval does not "
                  "carry across a policy change",
                  a.approval_id, a.bundle_hash, bundle_hash));
    } else {
      bound.push_back(a);
    }
  }
}

// The approval a satisfied quorum named, when it is among the bound ones and
// usable for the intent; otherwise the refusal.
GateResult QuorumApproval(std::string_view gate, const approval::Quorum& q,
                          const std::vector<types::Approval>& bound, const DecisionFacts& facts,
                          const policy::Decision& d, base::Time now) {
  for (const types::Approval& a : bound) {
    if (a.approval_id != q.approval_id) continue;
    // The approval is checked again against this intent and time after the quorum has named it,
    // and one that fails refuses the action instead of falling through to another.
    if (Result<void> u = a.Usable(facts.intent_id, now); !u) {
      return {"", Sprintf("policy allows this action but %s is required and the approval the "
                          "quorum named is not usable: %v; failing closed (%s)",
                          gate, u.error(), d.reason)};
    }
    return {a.approval_id, ""};
  }
  return {"", Sprintf("policy allows this action but %s is required and the quorum named "
                      "approval %q, which is not among the approvals for intent %s; failing "
                      "closed (%s)",
                      gate, q.approval_id, facts.intent_id, d.reason)};
}

}  // namespace

// An empty string means that no overage policy applies and the caller should use the capability's
// own policy; an error means the question could not be settled, and the caller refuses.
Result<std::string> Gateway::GrantOveragePolicyID(const DecisionFacts& facts,
                                                  std::string_view tenant_id,
                                                  std::string_view actor_id, base::Time now) const {
  if (budgets_ == nullptr || facts.work_id.empty()) return std::string();
  Result<BudgetLookup> b =
      budgets_->BudgetFor(tenant_id, actor_id, facts.work_id, facts.cap_id, now);
  if (!b) return std::move(b).error();
  // Only a grant that asks for approval at its cap can lead to an overage policy; other cap
  // settings leave the choice to the capability's policy.
  if (!b->found || b->grant.at_cap != surface::CapPolicy::kRequireApproval) return std::string();
  // Headroom is the cap less what is already committed. With a cap of 100 and 70 committed it is
  // 30: an amount of 30 does not cross, 30.01 does.
  const double headroom = b->grant.cap_usd - b->committed;
  // A figure that is not a number cannot show headroom: the amount counts as over.
  const bool crosses =
      std::isnan(facts.amount_at_risk) || std::isnan(headroom) || facts.amount_at_risk > headroom;
  if (!crosses) return std::string();
  std::string id(base::text::TrimSpace(b->grant.approval_policy_id));
  // A blank id is an error and not an empty result, since the empty result would tell the caller
  // that the cap was not crossed.
  if (id.empty()) {
    return base::text::Errorf(
        "budget grant %s requires an approval at the cap and names no approval policy",
        b->grant.grant_id);
  }
  return id;
}

GateResult Gateway::ApprovalGate(std::string_view tenant_id, std::string_view actor_id,
                                 DecisionFacts& facts, policy::Decision& d, base::Time now) const {
  const std::string gate = UnsatisfiedGate(d);
  // Nothing is demanded, so the action passes with no approval id and without touching the
  // approval store.
  if (gate.empty()) return {};
  if (approvals_ == nullptr) {
    return {"", Sprintf("policy allows this action but %s is required and no approval record is "
                        "configured; failing closed (%s)",
                        gate, d.reason)};
  }

  types::ApprovalPolicy pol;
  std::string policy_id;
  if (std::string refusal =
          ChooseApprovalPolicy(tenant_id, actor_id, gate, facts, d, now, pol, policy_id);
      !refusal.empty()) {
    return {"", std::move(refusal)};
  }
  pol = pol.Effective();
  if (d.requires_dual_control) {
    // Tightening comes before the floor and the label are computed, so the floor, the quorum count
    // and the notes all work from the raised policy.
    pol = RaiseDualControlPolicy(pol);
    Note(d, "dual control requires at least two distinct approvals by authorized persons");
  }
  const int64_t floor = pol.HumanFloor(facts.action);
  const std::string label = PolicyLabel(policy_id, pol);
  Note(d, "approval policy " + label);
  // An approval path that needs no person is open only under the work's opt-in.
  if (pol.AllowsHumanFreePath(facts.action) && floor == 0) {
    // This runs before any approval is read, so without the manager's opt-in the approvals already
    // recorded for the intent cannot change the refusal.
    if (std::string refusal = ApplyHumanFreePath(gate, label, facts, d); !refusal.empty()) {
      return {"", std::move(refusal)};
    }
  }

  Result<std::vector<types::Approval>> all = approvals_->ForIntent(tenant_id, facts.intent_id);
  if (!all) {
    return {"", Sprintf("policy allows this action but %s is required and the approvals for "
                        "intent %s could not be read: %v; failing closed (%s)",
                        gate, facts.intent_id, all.error(), d.reason)};
  }
  // Without a policy the hash is empty, and BindToBundle then leaves out every granted approval,
  // whether or not it names a bundle.
  const std::string bundle_hash = policy_ ? policy_->BundleHash() : std::string();
  for (const types::Approval& a : *all) {
    // One approval that pairs the current bundle with another engine version stops the whole
    // decision, whatever its state. Approvals with no engine version, or from another bundle, pass
    // this check.
    if (!a.engine_version.empty() && a.engine_version != policy::kEngineVersion &&
        a.bundle_hash == bundle_hash) {
      return {"", Sprintf("policy allows this action but %s is required and approval %s was "
                          "recorded under a different policy engine than this evaluator while "
                          "the bundle hash still matches; failing closed (%s)",
                          gate, a.approval_id, d.reason)};
    }
  }

  std::vector<types::Approval> bound;
  std::vector<std::string> left_out;
  BindToBundle(*all, bundle_hash, bound, left_out);
  approval::Quorum q =
      approval::CountWithManagers(pol, policy_id, floor, bound, now, facts.requester_managers);
  // Grants dropped by BindToBundle were never shown to the counter, so their reasons are added to
  // its exclusions afterwards.
  q.excluded.insert(q.excluded.end(), left_out.begin(), left_out.end());
  if (q.manager_gate == types::ManagerGate::kAny || q.manager_gate == types::ManagerGate::kAll ||
      q.manager_gate == types::ManagerGate::kQuorum) {
    Note(d, Sprintf("the manager gate %q applies to requester %s, whose manager set is [%s] (%s): "
                    "%d of %d deciding managers approved",
                    types::String(q.manager_gate), actor_id, ManagerIDs(facts.requester_managers),
                    types::String(facts.requester_manager_source), q.managers_granted,
                    q.managers_required));
  }
  if (q.satisfied) return QuorumApproval(gate, q, bound, facts, d, now);

  const std::string refusal = Sprintf(
      "policy allows this action but %s is required and no approval authorises intent "
      "%s: the quorum is not met: %s; failing closed (%s)",
      gate, facts.intent_id, q.Describe(), d.reason);
  // The search covers the full list, since PendingApproval does its own matching. Finding one
  // keeps a repeated attempt from raising a second approval while the first is still live.
  const std::string pending =
      PendingApproval(*all, policy_id, bundle_hash, policy::kEngineVersion, now);
  if (!pending.empty()) return {pending, Sprintf("%s: approval %s is pending", refusal, pending)};
  // Checked after the search for a pending approval, so an action without work can still be
  // pointed to an existing one but does not raise a new one.
  if (facts.work_id.empty()) {
    return {"", refusal + ": a workless action has no work to raise an approval against"};
  }
  return RaisePendingApproval(tenant_id, actor_id, facts, pol, policy_id, bundle_hash, refusal);
}

std::string Gateway::ChooseApprovalPolicy(std::string_view tenant_id, std::string_view actor_id,
                                          std::string_view gate, DecisionFacts& facts,
                                          const policy::Decision& d, base::Time now,
                                          types::ApprovalPolicy& pol,
                                          std::string& policy_id) const {
  // Without a set of approval policies the default policy governs.
  if (approval_policies_ == nullptr) return std::string();
  Result<std::string> overage = GrantOveragePolicyID(facts, tenant_id, actor_id, now);
  if (!overage) {
    return Sprintf(
        "policy allows this action but %s is required and the period budget "
        "that gated it could not be resolved: %v; failing closed (%s)",
        gate, overage.error(), d.reason);
  }
  // A crossed budget cap takes precedence: the policy named by the grant replaces the one bound to
  // the capability, and if it cannot be resolved there is no fallback to that one.
  if (!overage->empty()) {
    auto [p, held] = approval_policies_->PolicyByID(*overage);
    if (!held) {
      return Sprintf(
          "policy allows this action but %s is required and the overage "
          "approval policy %q named by the crossed budget grant cannot be "
          "resolved; failing closed (%s)",
          gate, *overage, d.reason);
    }
    pol = p;
    policy_id = *overage;
  } else {
    approval::ResolvedPolicy r = approval_policies_->For(tenant_id, facts.cap_id, facts.work_id);
    if (!r.found) {
      return Sprintf(
          "policy allows this action but %s is required and the approval "
          "policy bound to capability %q cannot be resolved; failing closed "
          "(%s)",
          gate, facts.cap_id, d.reason);
    }
    pol = r.policy;
    policy_id = r.id;
  }
  // Reached only when a policy was resolved; a refusal, or having no policy set, leaves this field
  // as it was.
  facts.approval_policy_id = policy_id;
  return std::string();
}

GateResult Gateway::RaisePendingApproval(std::string_view tenant_id, std::string_view actor_id,
                                         const DecisionFacts& facts,
                                         const types::ApprovalPolicy& pol,
                                         std::string_view policy_id, std::string_view bundle_hash,
                                         std::string_view refusal) const {
  // Policy id, bundle hash and engine version are the values PendingApproval compares, so a later
  // attempt under the same rules can find this approval. They must stay in step with the arguments
  // ApprovalGate passes to that search.
  types::Approval raise;
  raise.tenant_id = std::string(tenant_id);
  raise.work_id = facts.work_id;
  raise.intent_id = facts.intent_id;
  raise.payload_hash = facts.payload_hash;
  raise.bundle_hash = std::string(bundle_hash);
  raise.engine_version = std::string(policy::kEngineVersion);
  raise.requester = std::string(actor_id);
  raise.requester_sponsor = facts.requester_sponsor;
  raise.requester_model_provider = facts.model.provider;
  raise.requester_model_family = facts.model.family;
  raise.requester_model = facts.model.model;
  raise.sponsor = facts.sponsor;
  raise.action = types::String(facts.action);
  raise.approval_policy_id = std::string(policy_id);
  raise.requester_managers = types::Copy(facts.requester_managers);
  raise.requester_managers_source = facts.requester_manager_source;
  Result<types::Approval> raised = approvals_->Request(std::move(raise), approval_ttl_);
  if (!raised) {
    return {"", Sprintf("%s: raising a pending approval failed: %v", refusal, raised.error())};
  }
  // Raising an approval still refuses the present attempt. The id travels with the refusal so that
  // the caller can report what is being waited for.
  return {raised->approval_id,
          Sprintf("%s: raised approval %s, which %s must grant; the same action may then run "
                  "against this intent",
                  refusal, raised->approval_id, ApproverSummary(pol))};
}

}  // namespace tevu::gateway
