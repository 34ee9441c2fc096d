/*
 * Decides whether the approvals raised for one intent meet a policy, and words the outcome for a
 * refusal. CountWithManagers resolves the effective policy and manager gate once, sorts copies of
 * the approvals by decision time, and has ConsiderGrantedApproval give each a verdict. The
 * eligible ones may then be cut to one per principal by PickPrincipalSlots before the counts are
 * taken. Floor supplies the human floor that a caller passes in, and Describe renders the finished
 * Quorum. The order of the approvals matters throughout, since it picks the slots, the deciding
 * approval and the order of the exclusions.
 */
#include "internal/approval/quorum.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/approval/internal.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/action.h"

namespace tevu::approval {
namespace {

using base::text::Sprintf;
using types::Approval;
using types::ApprovalState;
using types::ApproverClass;
using types::ManagerGate;

int64_t DecidingCount(const types::ManagerSet& managers) {
  return static_cast<int64_t>(types::Deciding(managers).size());
}

// Gives the number of distinct deciding managers that must be among the counted approvals. With
// two deciding managers and one informed, kAll asks for 2.
int64_t ManagerRequirement(const types::ApprovalPolicy& p, ManagerGate gate,
                           const types::ManagerSet& managers) {
  switch (gate) {
    case ManagerGate::kAny:
      return 1;
    case ManagerGate::kAll:
      // At least 1, so that a set with no deciding manager does not turn kAll into a requirement
      // of 0 that is met by nobody.
      return std::max<int64_t>(DecidingCount(managers), 1);
    case ManagerGate::kQuorum:
      return p.manager_quorum;
    default:
      return 0;
  }
}

std::string ManagerRequirementText(const types::ApprovalPolicy& p, ManagerGate gate,
                                   const types::ManagerSet& managers) {
  switch (gate) {
    case ManagerGate::kAll:
      return Sprintf("every one of its %d deciding managers to approve",
                     std::max<int64_t>(DecidingCount(managers), 1));
    case ManagerGate::kQuorum:
      return Sprintf("%d of its deciding managers to approve", p.manager_quorum);
    default:
      return "a deciding manager to approve";
  }
}

// What considering one approval found.
enum class Verdict { kSkipped, kRecommended, kExcluded, kEligible };

// Holds references and a view, so it must not outlive the arguments and the effective policy in
// CountWithManagers.
struct Counting {
  const types::ApprovalPolicy& policy;  // effective
  std::string_view policy_id;
  base::Time now;
  const types::ManagerSet& managers;
  ManagerGate gate;
  bool gate_applies;
};

// Fills `reason` only for kExcluded. The order of the checks decides the verdict: an advisory
// approval raised under another policy is excluded, not counted as recommended, because the policy
// id is compared first.
Verdict ConsiderGrantedApproval(const Counting& c, const Approval& a, std::string& reason) {
  if (a.state != ApprovalState::kGranted) return Verdict::kSkipped;
  // An approval without an expiry is never usable. Before is strict, so one that expires exactly
  // at `now` still counts.
  if (a.expires_at.IsZero() || a.expires_at.Before(c.now)) return Verdict::kSkipped;
  if (a.approval_policy_id != c.policy_id) {
    reason = Sprintf(
        "approval %s was raised under policy %s, not %s, so it does not carry across "
        "the change",
        a.approval_id, internal::DescribePolicyID(a.approval_policy_id),
        internal::DescribePolicyID(c.policy_id));
    return Verdict::kExcluded;
  }
  // Either side can make a grant advisory: the policy turns all grants it reaches here into
  // advice, the approval only itself.
  if (c.policy.authority == types::ApprovalAuthority::kRecommended ||
      a.approver_authority == types::ApprovalAuthority::kRecommended) {
    return Verdict::kRecommended;
  }
  if (!c.policy.Permits(a.approver_kind)) {
    reason = Sprintf("approval %s was decided by a %s approver, and policy %s permits classes [%s]",
                     a.approval_id, internal::ApproverDisplay(a.approver_kind),
                     internal::DescribePolicyID(c.policy_id), internal::ClassList(c.policy));
    return Verdict::kExcluded;
  }
  if (c.gate_applies) {
    // Looked up by the approver's own id, so an agent is not matched through its sponsor.
    std::optional<types::ManagerEntry> entry = types::Find(c.managers, a.approver);
    if (!entry) {
      reason = Sprintf(
          "approval %s was decided by %s, who is not a manager of the actor the approval was "
          "raised for; the %q manager gate requires %s",
          a.approval_id, a.approver, c.gate, ManagerRequirementText(c.policy, c.gate, c.managers));
      return Verdict::kExcluded;
    }
    if (!entry->Deciding()) {
      reason = Sprintf(
          "approval %s was decided by %s, who is an INFORMED manager; an informed manager never "
          "fills a quorum",
          a.approval_id, a.approver);
      return Verdict::kExcluded;
    }
  }
  internal::ApproverFacts facts{a.approver, a.approver_kind, a.approver_sponsor,
                                a.approver_model_family};
  reason =
      internal::IndependenceViolationUnder(c.policy, internal::ContextOf(a), facts, c.gate_applies);
  return reason.empty() ? Verdict::kEligible : Verdict::kExcluded;
}

// An agent with a sponsor shares that sponsor's principal: bot1 sponsored by p1 and the person p1
// compete for one slot. An agent without a sponsor stands for itself.
std::string PrincipalOf(const Approval& a) {
  if (a.approver_kind == ApproverClass::kAgent && !a.approver_sponsor.empty()) {
    return a.approver_sponsor;
  }
  return a.approver;
}

// One slot per principal: the group's first approval, or its first by a
// person when a floor is enforced. The rest of each group is excluded.
std::vector<const Approval*> PickPrincipalSlots(const std::vector<const Approval*>& eligible,
                                                int64_t floor, std::vector<std::string>& excluded) {
  // Keeps principals in order of first appearance. Iterating the map would give them in id order
  // and could change which slot comes last, and with it the deciding approval.
  std::vector<std::string> principals;
  std::map<std::string, std::vector<const Approval*>> groups;
  for (const Approval* a : eligible) {
    std::string p = PrincipalOf(*a);
    auto [it, fresh] = groups.try_emplace(p);
    if (fresh) principals.push_back(p);
    it->second.push_back(a);
  }
  std::vector<const Approval*> slots;
  for (const std::string& p : principals) {
    const std::vector<const Approval*>& group = groups[p];
    const Approval* chosen = group.front();
    if (floor > 0) {
      for (const Approval* a : group) {
        if (a->approver_kind == ApproverClass::kHuman) {
          chosen = a;
          break;
        }
      }
    }
    slots.push_back(chosen);
    for (const Approval* a : group) {
      if (a == chosen) continue;
      excluded.push_back(
          Sprintf("approval %s was decided by %s, who already filled a slot as "
                  "principal %s",
                  a->approval_id, a->approver, p));
    }
  }
  return slots;
}

}  // namespace

Quorum CountWithManagers(const types::ApprovalPolicy& policy, std::string_view policy_id,
                         int64_t floor, std::span<const types::Approval> approvals, base::Time now,
                         const types::ManagerSet& managers) {
  types::ApprovalPolicy p = policy.Effective();
  ManagerGate gate = p.EffectiveManagerGate(managers.size());
  bool applies = gate != ManagerGate::kOff;
  Quorum q;
  q.policy_id = std::string(policy_id);
  q.required = p.required;
  q.floor = floor;
  q.manager_gate = gate;
  q.managers_required = ManagerRequirement(p, gate, managers);
  // Recorded first, ahead of the reasons for single approvals, since it explains why each of them
  // fails the gate.
  if (applies && managers.empty()) {
    q.excluded.push_back(Sprintf(
        "the policy declares the %q manager gate, and the actor this approval was raised for "
        "records no manager set, so no approver can fill a manager slot",
        gate));
  }

  // Pointers into this copy are kept in `eligible` and `slots`, so it must not be resized or
  // reordered after the sort.
  std::vector<Approval> sorted(approvals.begin(), approvals.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Approval& a, const Approval& b) {
    if (int c = a.decided_at.Compare(b.decided_at); c != 0) return c < 0;
    return a.approval_id < b.approval_id;
  });
  Counting counting{p, policy_id, now, managers, gate, applies};
  std::vector<const Approval*> eligible;
  for (const Approval& a : sorted) {
    std::string reason;
    switch (ConsiderGrantedApproval(counting, a, reason)) {
      case Verdict::kSkipped:
        break;
      case Verdict::kRecommended:
        ++q.recommended;
        break;
      case Verdict::kExcluded:
        q.excluded.push_back(std::move(reason));
        break;
      case Verdict::kEligible:
        eligible.push_back(&a);
        break;
    }
  }

  std::vector<const Approval*> slots =
      p.distinct_principals ? PickPrincipalSlots(eligible, floor, q.excluded) : eligible;
  std::set<std::string> managers_seen;
  std::string last, last_person;
  for (const Approval* a : slots) {
    if (applies) {
      std::optional<types::ManagerEntry> entry = types::Find(managers, a->approver);
      // A manager who approves twice adds 2 to `granted` but 1 to `managers_granted`, so a gate
      // asking for 2 managers stays unmet.
      if (entry && entry->Deciding() && managers_seen.insert(a->approver).second) {
        ++q.managers_granted;
      }
    }
    ++q.granted;
    last = a->approval_id;
    if (a->approver_kind == ApproverClass::kHuman) {
      ++q.humans;
      last_person = a->approval_id;
    }
  }
  // With a floor in force, the last person's approval decides even if an agent's came later:
  // person apr_1, then agent apr_2, gives apr_1.
  q.approval_id = floor > 0 && !last_person.empty() ? last_person : last;
  q.satisfied = p.authority == types::ApprovalAuthority::kGranted && q.granted >= q.required &&
                q.humans >= floor && (!applies || q.managers_granted >= q.managers_required);
  return q;
}

int64_t Floor(const types::ApprovalPolicy& policy, std::string_view action) {
  std::optional<types::Action> parsed;
  if (!base::text::TrimSpace(action).empty()) parsed = types::ParseAction(action);
  // With min_humans 0, the unknown name "fly" still gives 1, while "read" takes its floor from
  // HumanFloor.
  if (!parsed) return std::max<int64_t>(policy.Effective().min_humans, 1);
  return policy.HumanFloor(*parsed);
}

std::string Quorum::Describe() const {
  std::vector<std::string> parts;
  parts.push_back(Sprintf("%d of %d granted", granted, required));
  // Shown only while the floor is unmet, so a met count reads "1 of 1 granted, 0 recommended".
  if (humans < floor) {
    parts.push_back(floor == 1 ? std::string("person required")
                               : Sprintf("%d authorized persons required", floor));
  }
  parts.push_back(Sprintf("%d recommended", recommended));
  if (managers_required > 0) {
    parts.push_back(Sprintf("%d of %d managers", managers_granted, managers_required));
  }
  std::string out = base::text::Join(parts, ", ");
  if (!excluded.empty()) out += "; " + base::text::Join(excluded, "; ");
  return out;
}

}  // namespace tevu::approval
