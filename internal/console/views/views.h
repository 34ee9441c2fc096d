// The view models every console page shares: a work item, an approval with
// its policy and quorum, a work event, a receipt linked to the sealed record
// it answers, and the enforcement summary of a set of receipts. Built per
// request from the stores, read-only, never stored; every page labels the
// same fact with the same words and tone ("ok", "warn", "bad", "muted").
//
//   QuorumView q = QuorumFor(src, "t1", a.intent_id, a.approval_policy_id, a.action);
//   if (!q.resolvable) show(q.note);          // never counted under another policy
//   Result<std::vector<ReceiptView>> rows = ReceiptViews(src, "t1");
//   EnforcementView e = EnforcementOf(*rows);
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_VIEWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_VIEWS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/sources.h"
#include "internal/journal/journal.h"
#include "internal/types/approval.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/work.h"
#include "internal/work/work.h"

namespace tevu::console::views {

// One work item. The last four fields are the page's to set.
struct WorkView {
  std::string id;
  std::string title;
  std::string state;
  std::string sponsor;
  std::string assignee;
  std::string parent_id;
  double budget_usd = 0;
  double committed_usd = 0;
  double remaining_usd = 0;  // negative when overspent
  base::Time deadline;
  uint64_t revision = 0;
  bool overdue = false;
  std::string enforcement;
  std::string enforcement_tone;
  bool sponsor_reach = false;
  bool assignee_reach = false;
};

// One decision on an intent.
struct ApprovalRecordView {
  std::string id;
  std::string approver;
  std::string kind;
  std::string authority;
  std::string tone;
  std::string model;
  std::string sponsor;
  std::string state;
  std::string reason;
  base::Time decided_at;
};

// One approval. The policy and quorum fields and the approvers are the
// page's to fill from QuorumFor.
struct ApprovalView {
  std::string id;
  std::string work_id;
  std::string work_title;
  std::string intent_id;
  std::string payload_hash;
  std::string bundle_hash;
  std::string engine_version;
  std::string state;
  std::string reason;
  std::string approver;
  base::Time created_at;
  base::Time expires_at;
  std::string policy_label;
  std::string policy_detail;
  std::string policy_authority;
  bool policy_decisive = false;
  std::string policy_note;
  std::string quorum;
  std::string quorum_state;
  std::string quorum_tone;
  std::string action;
  std::string requester;
  std::string sponsor;
  std::vector<ApprovalRecordView> approvers;
  // Whether a sealed record of the tenant carries intent_id. A pending
  // approval names the intent its action is sealed under once it is retried
  // after the decision; the refusal that raised it was sealed under an id of
  // its own. Pages only, not part of the JSON document.
  bool intent_sealed = false;
};

// The count of one intent's approvals under the policy its approval names.
struct QuorumView {
  bool resolvable = false;  // the policy is held here
  std::string policy_label;
  std::string policy_detail;
  std::string policy_authority;
  bool policy_decisive = false;
  std::string action;
  int64_t floor = 0;
  std::string quorum;
  bool satisfied = false;
  std::string note;  // shown in place of a count when nothing could be counted
  std::vector<ApprovalRecordView> approvers;
};

// One work event.
struct EventView {
  uint64_t seq = 0;
  std::string kind;
  uint64_t revision = 0;
  std::string state;
  std::string note;
  std::string actor_id;
  std::string step_key;
  double amount_usd = 0;
  base::Time claim_until;
  base::Time at;
  bool actor_reach = false;
};

// One receipt linked to its sealed record.
struct ReceiptView {
  std::string receipt_id;
  std::string intent_id;
  std::string work_id;         // as the receipt names it
  std::string record_work_id;  // as the sealed record names it
  bool work_mismatch = false;
  std::string approval_id;
  std::string grant_id;
  std::string effect_id;
  std::string effect;
  std::string class_name;
  bool rail_confirmed = false;
  CustodyView custody;
  std::string custody_tone;
  EnforcementLabelView enforcement;
  std::string enforcement_note;
  std::string chain_label;
  std::string chain_tone;
  std::string record_hash;  // as the receipt names it
  std::string record_hash_on_record;
  std::string intent_hash;
  std::string decision_hash;
  std::string capability;
  std::string decision_label;
  std::string decision_tone;
  std::string decision_reason;
  base::Time issued_at;
  base::Time confirmed_at;
};

// The enforcement summary over a set of receipts.
struct EnforcementView {
  int64_t total = 0;
  int64_t enforced = 0;
  int64_t observational = 0;
  int64_t inventory = 0;
  std::string label;
  std::string tone;
  std::string detail;
};

// The default policy's label.
inline constexpr std::string_view kDefaultPolicyLabel =
    "default (one approval granted by a person)";

// Overdue: a deadline is set, `now` is after it and the state is not terminal.
WorkView ViewWork(const types::Work& w, base::Time now);
ApprovalView ViewApproval(const types::Approval& a, std::string_view work_title);
std::vector<ApprovalRecordView> ViewApprovalRecords(std::span<const types::Approval> approvals);

// (policy, id, found): the policy set's answer, or without a set the default
// for the empty id only.
std::tuple<types::ApprovalPolicy, std::string, bool> ApprovalPolicyFor(const Sources& src,
                                                                       std::string_view policy_id);
// Never fails: an unresolvable policy or an unreadable approval list becomes
// the note, and nothing is counted. The sealed manager set is that of the
// first approval, newest first, that carries one.
QuorumView QuorumFor(const Sources& src, std::string_view tenant_id, std::string_view intent_id,
                     std::string_view policy_id, std::string_view action);

EventView ViewEvent(const work::Event& e);
std::vector<EventView> ViewEvents(const Sources& src, std::string_view tenant_id,
                                  std::span<const work::Event> events);
// Empty for an empty id or a work item that cannot be read.
std::string WorkTitle(const Sources& src, std::string_view tenant_id, std::string_view work_id);
// The work item's events; nullopt when the store keeps no history; a failed
// read is "work history: %w".
[[nodiscard]] base::Result<std::optional<std::vector<work::Event>>> History(
    const Sources& src, std::string_view tenant_id, std::string_view work_id);

// The tenant's receipts but execution-control ones, linked, oldest first (ties
// by receipt id); "journal receipts: %w" when the journal cannot be read.
[[nodiscard]] base::Result<std::vector<ReceiptView>> ReceiptViews(const Sources& src,
                                                                  std::string_view tenant_id);
ReceiptView ReceiptViewFor(const Sources& src, const journal::Receipt& r,
                           std::string_view tenant_id);
// Completes a view from the sealed record of the receipt's intent, which
// counts only when it belongs to the same tenant.
void LinkReceiptRecord(const Sources& src, ReceiptView& view, const journal::Receipt& r,
                       std::string_view tenant_id);
// The views that name the work id, else whose record names it; order kept.
[[nodiscard]] base::Result<std::vector<ReceiptView>> ReceiptsForWork(const Sources& src,
                                                                     std::string_view tenant_id,
                                                                     std::string_view work_id);
// Each view under its work id and, when the record names another, under that.
[[nodiscard]] base::Result<std::map<std::string, std::vector<ReceiptView>>> ReceiptsByWork(
    const Sources& src, std::string_view tenant_id);

EnforcementView EnforcementOf(std::span<const ReceiptView> receipts);
// The receipt's effect class is executed: the effect went through a wired path.
bool ReceiptLivePath(const ReceiptView& r);

// The first request whose id equals `request_id` exactly, or null.
const access::Request* FindAccessRequest(std::span<const access::Request> requests,
                                         std::string_view request_id);

// The JSON forms of the work, approval and receipt views under their keys
// ("id", "title", ...); events and the enforcement summary carry no keys of
// their own and are written under their field names ("Seq", "Total", ...).
const base::json::RecordCodec<WorkView>& JsonCodec(const WorkView*);
const base::json::RecordCodec<ApprovalRecordView>& JsonCodec(const ApprovalRecordView*);
const base::json::RecordCodec<ApprovalView>& JsonCodec(const ApprovalView*);
const base::json::RecordCodec<EventView>& JsonCodec(const EventView*);
const base::json::RecordCodec<ReceiptView>& JsonCodec(const ReceiptView*);
const base::json::RecordCodec<EnforcementView>& JsonCodec(const EnforcementView*);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_VIEWS_H_
