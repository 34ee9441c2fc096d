/*
 * Turns stored work, approvals, events and journal receipts into the structs the console shows,
 * and picks labels and tones that claim no more than the data supports. ReceiptViews is the base
 * of the receipt path: it builds each view with ReceiptViewFor, which has LinkReceiptRecord check
 * it against its journal record, and the per-work functions then group the result. EnforcementOf
 * sums up such a list. QuorumFor goes from policy lookup through the approvals register to a
 * count. A source that is not wired gives an error, a note or an empty answer, depending on the
 * function.
 */
#include "internal/console/views/views.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/approval/quorum.h"
#include "internal/base/text/format.h"

namespace tevu::console::views {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

base::Time Sources::Now() const {
  const base::Clock& c = clock != nullptr ? *clock : base::SystemClockInstance();
  return c.Now().UTC();
}

WorkView ViewWork(const types::Work& w, base::Time now) {
  WorkView v;
  v.id = w.work_id;
  v.title = w.title;
  v.state = types::String(w.state);
  v.sponsor = w.sponsor;
  v.assignee = w.assignee;
  v.parent_id = w.parent_id;
  v.budget_usd = w.budget_usd;
  v.committed_usd = w.committed_usd;
  v.remaining_usd = w.budget_usd - w.committed_usd;
  v.deadline = w.deadline;
  v.revision = w.revision;
  // A zero deadline means none is set. Work is not yet overdue at the exact deadline, and work in
  // a terminal state is not overdue however late it is.
  v.overdue = !w.deadline.IsZero() && now.After(w.deadline) && !types::Terminal(w.state);
  return v;
}

ApprovalView ViewApproval(const types::Approval& a, std::string_view work_title) {
  ApprovalView v;
  v.id = a.approval_id;
  v.work_id = a.work_id;
  v.work_title = std::string(work_title);
  v.intent_id = a.intent_id;
  v.payload_hash = a.payload_hash;
  v.bundle_hash = a.bundle_hash;
  v.engine_version = a.engine_version;
  v.state = types::String(a.state);
  v.reason = a.reason;
  v.approver = a.approver;
  v.created_at = a.created_at;
  v.expires_at = a.expires_at;
  v.action = a.action;
  v.requester = a.requester;
  v.sponsor = a.sponsor;
  return v;
}

std::vector<ApprovalRecordView> ViewApprovalRecords(std::span<const types::Approval> approvals) {
  std::vector<ApprovalRecordView> out;
  out.reserve(approvals.size());
  for (const types::Approval& a : approvals) {
    ApprovalRecordView v{.id = a.approval_id,
                         .approver = a.approver,
                         .state = types::String(a.state),
                         .reason = a.reason,
                         .decided_at = a.decided_at};
    // With no approver recorded, kind, authority, sponsor, model and tone stay unset, since they
    // would describe nobody.
    if (!a.approver.empty()) {
      v.kind = types::String(a.approver_kind);
      v.authority = types::String(a.approver_authority);
      v.sponsor = a.approver_sponsor;
      // One known part is enough to show the model, and blanks keep their place: a bare model m1
      // reads as //m1.
      if (!a.approver_model_provider.empty() || !a.approver_model_family.empty() ||
          !a.approver_model.empty()) {
        v.model =
            a.approver_model_provider + "/" + a.approver_model_family + "/" + a.approver_model;
      }
      // Authority is tested before kind, so a human without granted authority still gets warn. A
      // granted approval by another kind of approver is given no tone here.
      if (a.approver_authority != types::ApprovalAuthority::kGranted) {
        v.tone = "warn";
      } else if (a.approver_kind == types::ApproverClass::kHuman) {
        v.tone = "ok";
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::tuple<types::ApprovalPolicy, std::string, bool> ApprovalPolicyFor(const Sources& src,
                                                                       std::string_view policy_id) {
  auto [policy, found] = approval::PolicyByID(src.policies, policy_id);
  return {policy, std::string(policy_id), found};
}

// Fills the view in stages and returns at the first one that fails, leaving a note that explains
// why the later fields are unset. Callers should read the note before they take the count at face
// value.
QuorumView QuorumFor(const Sources& src, std::string_view tenant_id, std::string_view intent_id,
                     std::string_view policy_id, std::string_view action) {
  QuorumView q;
  q.action = std::string(action);
  auto [policy, id, found] = ApprovalPolicyFor(src, policy_id);
  q.policy_label = id.empty() ? std::string(kDefaultPolicyLabel) : id;
  if (!found) {
    q.note =
        "This approval records a policy this deployment does not hold, so the quorum cannot be "
        "counted against it. Falling back to the default would count an approval under a rule it "
        "was not raised under.";
    return q;
  }
  // Set before the approvals are read: it speaks of the policy alone and stays true when the
  // register is missing or fails.
  q.resolvable = true;
  q.policy_detail = policy.Describe();
  types::ApprovalAuthority authority = policy.Effective().authority;
  q.policy_authority = types::String(authority);
  q.policy_decisive = authority == types::ApprovalAuthority::kGranted;
  q.floor = approval::Floor(policy, action);

  Result<std::vector<types::Approval>> approvals =
      src.approvals != nullptr
          ? src.approvals->ForIntent(tenant_id, intent_id)
          : Result<std::vector<types::Approval>>(base::Error::New("no approval register is wired"));
  if (!approvals) {
    q.note = "The approvals for this intent could not be read: " + approvals.error().Message();
    return q;
  }
  // The register answers newest first; the first set found is the one sealed
  // most recently for the requester.
  types::ManagerSet sealed;
  for (const types::Approval& a : *approvals) {
    if (!a.requester_managers.empty()) {
      sealed = a.requester_managers;
      break;
    }
  }
  approval::Quorum count =
      approval::CountWithManagers(policy, id, q.floor, *approvals, src.Now(), sealed);
  q.quorum = count.Describe();
  q.satisfied = count.satisfied;
  q.approvers = ViewApprovalRecords(*approvals);
  return q;
}

// Does not set actor_reach, as an event alone cannot tell it; ViewEvents looks the actor up by
// tenant and fills it in.
EventView ViewEvent(const work::Event& e) {
  return {.seq = e.seq,
          .kind = e.kind,
          .revision = e.revision,
          .state = types::String(e.state),
          .note = e.note,
          .actor_id = e.actor_id,
          .step_key = e.effect_key.step_key,
          .amount_usd = e.amount_usd,
          .claim_until = e.claim_until,
          .at = e.at};
}

std::vector<EventView> ViewEvents(const Sources& src, std::string_view tenant_id,
                                  std::span<const work::Event> events) {
  std::vector<EventView> out;
  out.reserve(events.size());
  for (const work::Event& e : events) {
    EventView v = ViewEvent(e);
    v.actor_reach = ActorRegistered(src, tenant_id, v.actor_id);
    out.push_back(std::move(v));
  }
  return out;
}

// No work id, no store and a failed read all give an empty title, so a title that cannot be found
// does not fail the caller's view.
std::string WorkTitle(const Sources& src, std::string_view tenant_id, std::string_view work_id) {
  if (work_id.empty() || src.work == nullptr) return "";
  Result<types::Work> w = src.work->Get(tenant_id, work_id);
  return w ? w->title : "";
}

Result<std::optional<std::vector<work::Event>>> History(const Sources& src,
                                                        std::string_view tenant_id,
                                                        std::string_view work_id) {
  // Reading history is an optional ability of a store. The cast gives null both for a store
  // without it and for a null src.work, and the empty optional keeps that apart from a history
  // with no events.
  auto* store = dynamic_cast<work::HistoryReader*>(src.work);
  if (store == nullptr) return std::optional<std::vector<work::Event>>();
  Result<std::vector<work::Event>> events = store->History(tenant_id, work_id);
  if (!events) return Errorf("work history: %w", events.error());
  return std::optional<std::vector<work::Event>>(std::move(*events));
}

Result<std::vector<ReceiptView>> ReceiptViews(const Sources& src, std::string_view tenant_id) {
  if (src.journal == nullptr) {
    return Errorf("journal receipts: %w", base::Error::New("no journal is wired"));
  }
  Result<journal::TenantView> receipts = src.journal->Snapshot(tenant_id, 0);
  if (!receipts) return Errorf("journal receipts: %w", receipts.error());
  std::vector<ReceiptView> out;
  for (const journal::Receipt& r : receipts->receipts) {
    // Execution control receipts are dropped before a view is built, so the per-work lists made
    // from this result do not hold them either.
    if (journal::IsExecutionControl(r)) continue;
    out.push_back(ReceiptViewFor(src, r, tenant_id));
  }
  // Oldest first, with receipt_id settling equal times so that their order does not depend on how
  // the journal returned them.
  std::stable_sort(out.begin(), out.end(), [](const ReceiptView& a, const ReceiptView& b) {
    if (int c = a.issued_at.Compare(b.issued_at); c != 0) return c < 0;
    return a.receipt_id < b.receipt_id;
  });
  return out;
}

ReceiptView ReceiptViewFor(const Sources& src, const journal::Receipt& r,
                           std::string_view tenant_id) {
  ReceiptView v;
  v.custody = ViewCustody(r.custody);
  if (v.custody.enforced) {
    v.custody_tone = "ok";
  } else if (!v.custody.known && v.custody.label == "custody unrecognised") {
    v.custody_tone = "bad";
  } else {
    v.custody_tone = "warn";
  }
  v.receipt_id = r.receipt_id;
  v.intent_id = r.intent_id;
  v.work_id = r.work_id;
  v.approval_id = r.approval_id;
  v.grant_id = r.grant_id;
  v.effect_id = r.effect_id;
  v.effect = r.effect;
  v.rail_confirmed = r.rail_confirmed;
  v.record_hash = r.record_hash;
  v.issued_at = r.issued_at;
  v.confirmed_at = r.confirmed_at;
  v.class_name = types::String(r.class_);

  std::optional<types::CustodyKind> kind = types::ParseCustodyKind(r.custody);
  // ReceiptLivePath reads class_name from the view, so this has to follow its assignment. Custody
  // that does not parse is treated as kCustodyUnrecorded, and the note below says whether it was
  // empty or unknown.
  v.enforcement = EnforcementLabelFor(kind.value_or(kCustodyUnrecorded), ReceiptLivePath(v));
  if (!kind) {
    v.enforcement_note =
        r.custody.empty()
            ? "the custody model is empty on this receipt, so it is labelled inventory and no "
              "enforcement is claimed."
            : "the recorded custody is not a model this console recognises, so it is labelled "
              "inventory and no enforcement is claimed.";
  }
  // Comes last because it reads view.work_id and may replace view.approval_id, both copied above.
  LinkReceiptRecord(src, v, r, tenant_id);
  return v;
}

void LinkReceiptRecord(const Sources& src, ReceiptView& view, const journal::Receipt& r,
                       std::string_view tenant_id) {
  // Value-initialised, so without a journal the bool is false and the receipt is reported as
  // having no record.
  std::pair<journal::AuditRecord, bool> found{};
  if (src.journal != nullptr) found = src.journal->ByIntent(r.intent_id);
  const journal::AuditRecord& rec = found.first;
  // ByIntent takes no tenant, so the tenant is compared here. A record of another tenant gets the
  // same labels as a missing one, and none of its fields reach the view.
  if (!found.second || rec.intent.tenant_id != tenant_id) {
    view.chain_label = "record not found";
    view.chain_tone = "bad";
    view.decision_label = "decision not found";
    view.decision_tone = "warn";
    return;
  }
  // Tested first, since two blank hashes would otherwise compare equal and show as linked.
  if (r.record_hash.empty()) {
    view.chain_label = "no record hash";
    view.chain_tone = "warn";
  } else if (r.record_hash == rec.record_hash) {
    view.chain_label = "linked";
    view.chain_tone = "ok";
  } else {
    view.chain_label = "hash mismatch";
    view.chain_tone = "bad";
  }
  view.record_work_id = rec.intent.work_id;
  // Needs both ids: a side that names no work is incomplete, not contradictory.
  view.work_mismatch =
      !view.work_id.empty() && !view.record_work_id.empty() && view.work_id != view.record_work_id;
  view.record_hash_on_record = rec.record_hash;
  view.intent_hash = rec.intent_hash;
  view.decision_hash = rec.decision_hash;
  view.capability = rec.intent.capability;
  if (rec.decision.allowed) {
    view.decision_label = "allowed";
    view.decision_tone = "ok";
  } else {
    view.decision_label = "rejected";
    view.decision_tone = "bad";
  }
  view.decision_reason = rec.decision.reason;
  // The receipt's own approval id wins; the record's is used only when the receipt has none.
  if (r.approval_id.empty()) view.approval_id = rec.intent.approval_id;
}

Result<std::vector<ReceiptView>> ReceiptsForWork(const Sources& src, std::string_view tenant_id,
                                                 std::string_view work_id) {
  Result<std::vector<ReceiptView>> all = ReceiptViews(src, tenant_id);
  if (!all) return all.error();
  std::vector<ReceiptView> out;
  for (ReceiptView& v : *all) {
    // Either id is enough, so a receipt whose work disagrees with its record is found from both
    // works.
    if (v.work_id == work_id || v.record_work_id == work_id) out.push_back(std::move(v));
  }
  return out;
}

Result<std::map<std::string, std::vector<ReceiptView>>> ReceiptsByWork(const Sources& src,
                                                                       std::string_view tenant_id) {
  Result<std::vector<ReceiptView>> all = ReceiptViews(src, tenant_id);
  if (!all) return all.error();
  std::map<std::string, std::vector<ReceiptView>> out;
  for (const ReceiptView& v : *all) {
    // A receipt naming W1 whose record names W2 is listed under both, and once when the two agree.
    // One with no work on either side is in no list. Views are copied because one can go into two
    // lists.
    if (!v.work_id.empty()) out[v.work_id].push_back(v);
    if (!v.record_work_id.empty() && v.record_work_id != v.work_id) {
      out[v.record_work_id].push_back(v);
    }
  }
  return out;
}

EnforcementView EnforcementOf(std::span<const ReceiptView> receipts) {
  EnforcementView e;
  e.total = static_cast<int64_t>(receipts.size());
  for (const ReceiptView& r : receipts) {
    if (r.enforcement.label == "enforced") {
      ++e.enforced;
    } else if (r.enforcement.label == "observed") {
      ++e.observational;
    } else {
      ++e.inventory;
    }
  }
  // The weakest finding sets the label: 3 receipts with 2 enforced and 1 observed give "observed,
  // not enforced" and "1 of 3". Labels other than enforced and observed count as inventory, so the
  // last branch is reached only when enforced equals total.
  if (e.total == 0) {
    e.label = "no recorded actions";
    e.tone = "muted";
    e.detail =
        "No receipt names this work, so the console makes no claim about enforcement for it.";
  } else if (e.observational > 0) {
    e.label = "observed, not enforced";
    e.tone = "warn";
    e.detail = Sprintf(
        "%d of %d receipt(s) are labelled observed: the actor held the credential, so TEVU "
        "recorded the decision and could not have prevented the call.",
        e.observational, e.total);
  } else if (e.inventory > 0) {
    e.label = "enforcement not established";
    e.tone = "warn";
    e.detail = Sprintf(
        "%d of %d receipt(s) are labelled inventory: they record no custody model, or an "
        "authorisation that no wired path carried, so the console does not claim they were "
        "enforced.",
        e.inventory, e.total);
  } else {
    e.label = "enforced by TEVU custody";
    e.tone = "ok";
    e.detail = Sprintf(
        "All %d recorded action(s) are labelled enforced: TEVU held the credential and each "
        "record shows the effect traversed the wired path.",
        e.total);
  }
  return e;
}

// Only the executed class counts; a receipt of class authorized shows a permission, not an effect.
bool ReceiptLivePath(const ReceiptView& r) { return r.class_name == "executed"; }

// The pointer refers into the caller's storage and is valid only as long as that is. With
// duplicate ids the first match wins, and null means none matched.
const access::Request* FindAccessRequest(std::span<const access::Request> requests,
                                         std::string_view request_id) {
  for (const access::Request& r : requests) {
    if (r.request_id == request_id) return &r;
  }
  return nullptr;
}

}  // namespace tevu::console::views
