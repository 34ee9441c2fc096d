/*
 * Joins pending access requests to the approvals that decide them and works out what the operator
 * may do with each. InboxYoursOnly gives the flag that AssembleInboxRows takes as yours_only, and
 * SealedManagerMayDecide settles the decide right per row. The right comes solely from the
 * approval's sealed managers: roles widen what is seen, never what can be decided.
 */
#include "internal/console/views/inbox_rows.h"

#include <algorithm>
#include <map>
#include <string>

#include "internal/console/views/views.h"
#include "internal/types/manager.h"

namespace tevu::console::views {

bool InboxYoursOnly(bool view_all, std::span<const types::Role> roles) {
  if (!view_all) return true;
  for (const types::Role& r : roles) {
    if (r == types::Role::kAdmin || r == types::Role::kAuditor) return false;
  }
  return true;
}

bool SealedManagerMayDecide(const types::Approval& a, std::string_view operator_id) {
  // Being listed is not enough: an entry that names the operator but isn't a deciding one is
  // passed over.
  for (const types::ManagerEntry& m : a.requester_managers) {
    if (m.Deciding() && m.actor_id == operator_id) return true;
  }
  return false;
}

std::vector<InboxRow> AssembleInboxRows(const Sources& src, std::string_view tenant_id,
                                        std::string_view operator_id,
                                        std::span<const access::Request> requests,
                                        std::span<const types::Approval> pending, base::Time now,
                                        bool yours_only) {
  std::map<std::string, const types::Approval*, std::less<>> by_intent;
  // The map points into `pending` without copying, so that span must stay alive during the call.
  // If two approvals share an intent, the later one wins.
  for (const types::Approval& a : pending) by_intent[a.intent_id] = &a;

  std::vector<InboxRow> rows;
  for (const access::Request& r : requests) {
    if (RequestState(r, now) != "pending") continue;
    InboxRow row;
    row.request = AccessRequestRow(src, tenant_id, r, now);
    // Approvals are keyed by intent, so the request id is first turned into its intent id. A
    // request without a match is added before the yours_only test and so shows in either view,
    // with decidable left false.
    auto it = by_intent.find(access::IntentIDFor(r.request_id));
    if (it == by_intent.end()) {
      row.note =
          "No pending approval is attached to this request, so it cannot be decided from this "
          "page. The approval window may have lapsed, or a decision taken elsewhere has not been "
          "reconciled into this register yet; the register reconciles it on its next read.";
      rows.push_back(std::move(row));
      continue;
    }
    const types::Approval& a = *it->second;
    const bool may_decide = SealedManagerMayDecide(a, operator_id);
    if (yours_only && !may_decide) continue;
    row.approval_id = a.approval_id;
    row.approval_state = types::String(a.state);
    row.decidable = may_decide;
    QuorumView q = QuorumFor(src, tenant_id, a.intent_id, a.approval_policy_id, a.action);
    row.policy_label = q.policy_label;
    row.policy_detail = q.policy_detail;
    row.quorum = q.quorum;
    row.quorum_tone = q.satisfied ? "ok" : "warn";
    row.note = q.note;
    const bool any_deciding = !types::Deciding(a.requester_managers).empty();
    // These notes replace the quorum note; it survives only when the operator may decide. The
    // second one can only appear in the wide view, as yours_only has already skipped such rows.
    if (!any_deciding) {
      row.note = "no reachable named person; the request is pending and is not tenant-decidable";
    } else if (!may_decide) {
      row.note =
          "This request is sealed to named managers; viewing it does not grant a decide "
          "right.";
    }
    // Drift is compared only when the sealed set has a deciding manager and the directory knows
    // the actor. Otherwise the field stays empty, which doesn't prove that the two sets agree.
    if (any_deciding && src.directory != nullptr) {
      if (std::optional<types::ActorRef> actor = src.directory->Actor(tenant_id, r.actor_id)) {
        if (!types::Equal(actor->EffectiveManagers(), a.requester_managers)) {
          row.drift =
              "the live manager set differs from the sealed set; the sealed set is not rewritten";
        }
      }
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const InboxRow& a, const InboxRow& b) {
    // A positive result means `a` was created later, so newer requests sort first; equal times
    // fall back to ascending request id.
    if (int c = a.request.created_at.Compare(b.request.created_at); c != 0) return c > 0;
    return a.request.request_id < b.request.request_id;
  });
  return rows;
}

}  // namespace tevu::console::views
