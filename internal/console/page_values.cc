// The template values of the core pages, and the JSON forms they share.
#include <string>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"

namespace tevu::console {

using base::html::Value;
using base::json::RecordCodec;

// Builds one row by splicing text: the work view is encoded to JSON, its closing brace is dropped,
// two keys are appended and the brace is put back. With an encoded view of {"id":"w1"}, two
// receipts and a last hash of ab, the row is {"id":"w1","receipts":2,"last_record_hash":"ab"}. The
// two added names must not become keys of the work view as well, or the object would hold
// duplicates.
base::json::Raw RecordRow(const views::WorkView& work,
                          const std::vector<views::ReceiptView>& receipts) {
  std::string last_hash;
  // Keeps the last non-empty hash in list order, so the hashes a, empty, b, empty give b. Receipts
  // without a hash still count in the receipts key, which uses the full size of the list. With no
  // receipts, or none that has a hash, last_hash stays empty and its key is written as an empty
  // JSON string.
  for (const views::ReceiptView& r : receipts) {
    if (!r.record_hash.empty()) last_hash = r.record_hash;
  }
  // The work view's object, opened again for the two keys of the row. A
  // view that cannot be encoded (a non-finite amount) leaves the two keys
  // alone rather than a broken object.
  base::Result<std::string> view = base::json::Encode(work);
  // The fallback is an empty object and not an empty string, because the pop_back below needs a
  // closing brace to remove. The splice also relies on the encoder ending its output with that
  // brace, with no newline after it.
  std::string out = view ? *view : "{}";
  out.pop_back();
  // Once the brace is gone, a length of 1 means the object had no members. The comma is skipped
  // then, since {,"receipts":0} is not valid JSON; in longer text it separates the last member
  // from the new ones.
  if (out.size() > 1) out += ",";
  // The hash goes through the encoder, which adds the quotes and any escapes, while the count is
  // written as a bare number. If that encoding fails, value_or supplies a pair of quotes so that
  // the object stays well formed.
  out += "\"receipts\":" + std::to_string(receipts.size()) +
         ",\"last_record_hash\":" + base::json::Encode(last_hash).value_or("\"\"") + "}";
  return {std::move(out)};
}

// The pointer parameter is unnamed and unread: its type alone picks the overload. The codec is a
// function-local static, which C++ initialises once even with concurrent first callers, so the
// returned reference stays valid for later calls. The last three entries carry kOmitEmpty and the
// other six do not; a new field that needs the flag has to name it here.
const RecordCodec<EvidenceView>& JsonCodec(const EvidenceView*) {
  static const RecordCodec<EvidenceView> codec(
      "console.evidenceView",
      {
          {"work", &EvidenceView::work},
          {"receipts", &EvidenceView::receipts},
          {"attestation", &EvidenceView::attestation},
          {"does_not_prove", &EvidenceView::does_not_prove},
          {"excluded", &EvidenceView::excluded},
          {"access_plane_excluded", &EvidenceView::access_plane_excluded},
          {"receipt_page", &EvidenceView::receipt_page, base::json::kOmitEmpty},
          {"excluded_total", &EvidenceView::excluded_total, base::json::kOmitEmpty},
          {"execution_controls", &EvidenceView::execution_controls, base::json::kOmitEmpty},
      });
  return codec;
}

// These keys are capitalised, unlike those of the two neighbouring codecs, so aligning the style
// would change the JSON. The field is spelled klass because class is a reserved word in C++; its
// key is still Class.
const RecordCodec<RecordQuery>& JsonCodec(const RecordQuery*) {
  static const RecordCodec<RecordQuery> codec("console.recordQuery",
                                              {
                                                  {"Limit", &RecordQuery::limit},
                                                  {"Cursor", &RecordQuery::cursor},
                                                  {"Search", &RecordQuery::search},
                                                  {"State", &RecordQuery::state},
                                                  {"Tone", &RecordQuery::tone},
                                                  {"Status", &RecordQuery::status},
                                                  {"WorkID", &RecordQuery::work_id},
                                                  {"Class", &RecordQuery::klass},
                                              });
  return codec;
}

// Each entry pairs a key with a member pointer, so a C++ field can be renamed without changing the
// JSON as long as the key string stays. No entry carries kOmitEmpty, not even the two cursors.
const RecordCodec<RecordPage>& JsonCodec(const RecordPage*) {
  static const RecordCodec<RecordPage> codec("console.recordPage",
                                             {
                                                 {"limit", &RecordPage::limit},
                                                 {"returned", &RecordPage::returned},
                                                 {"total", &RecordPage::total},
                                                 {"total_available", &RecordPage::total_available},
                                                 {"offset", &RecordPage::offset},
                                                 {"next_cursor", &RecordPage::next_cursor},
                                                 {"previous_cursor", &RecordPage::previous_cursor},
                                                 {"has_previous", &RecordPage::has_previous},
                                                 {"snapshot", &RecordPage::snapshot},
                                             });
  return codec;
}

// Starts from the list that coverage::DoesNotProve returns and appends four statements about
// adoption, so the coverage limits come first. The additions go into a local vector that is
// returned by value.
std::vector<std::string> AdoptionDoesNotProve() {
  std::vector<std::string> out = coverage::DoesNotProve();
  // Adjacent literals join into one string, and only the commas separate the statements: dropping
  // a comma would merge two of them into one entry without a compile error. The third statement
  // says that requests are counted by the instant they were raised, so it has to change together
  // with that rule.
  for (const char* s : {
           "it does not count TEVU's own governance events as decisions: they are reported "
           "separately in decisions.governance_events",
           "it does not count an observed record as coverage: observed records are reported in "
           "decisions.observed and stay in the unclassified bucket",
           "it does not count an access request by the instant it was decided: the register "
           "wired to this console records no decision instant, so requests are counted by the "
           "instant they were raised",
           "it does not verify a false-denial candidate: a refusal followed by a granted retry is "
           "reported for investigation, and a raised work budget looks the same from the records",
       }) {
    out.emplace_back(s);
  }
  return out;
}

namespace {

Value Strings(const std::vector<std::string>& items) {
  // The range constructor turns each string into a Value and keeps the order. An empty vector
  // gives an empty list, not a missing value.
  Value::List out(items.begin(), items.end());
  return Value::ListOf(std::move(out));
}

// The declared flag travels with the number, so an undeclared amount can be told apart from a
// declared amount of 0. The form itself is left to Amount, which keeps the amounts that pass
// through here alike.
Value AmountValue(const dashboards::SpendAmount& a) {
  return Amount{a.value, a.declared}.ToValue();
}

// Each group carries the document's currency, for the shared group table.
Value GroupValue(const dashboards::GroupSpend& g, const dashboards::Spend& s) {
  // Currency and Known come from the document s, the rest from the group g. Cap, Committed and
  // Remaining are wrapped by AmountValue, while BurnInWindow and RatePerDay go over as they are,
  // with no declared flag beside them, so a template cannot treat the two kinds alike.
  return Value::Map({{"Currency", s.currency},
                     {"Known", s.currency_known},
                     {"Key", g.key},
                     {"Kind", g.kind},
                     {"Works", g.works},
                     {"Cap", AmountValue(g.cap)},
                     {"Committed", AmountValue(g.committed)},
                     {"Remaining", AmountValue(g.remaining)},
                     {"BurnInWindow", g.burn_in_window},
                     {"ReleasedMore", g.released_more},
                     {"RatePerDay", g.rate_per_day},
                     {"ProjectedBreachAt", g.projected_breach_at},
                     {"ProjectionNote", g.projection_note}});
}

// Calls f once per item, in order, so f must return something that a Value::List can hold. For an
// empty input f is not called and the result is an empty list.
template <typename T, typename F>
Value ListOf(const base::List<T>& items, F f) {
  Value::List out;
  for (const T& item : items) out.push_back(f(item));
  return Value::ListOf(std::move(out));
}

}  // namespace

// The strings on the left are the names by which a template reaches the fields. Renaming one means
// changing the templates that use it too, because the compiler sees no link between them.
Value PageValue(const views::WorkView& v) {
  return Value::Map({{"ID", v.id},
                     {"Title", v.title},
                     {"State", v.state},
                     {"Sponsor", v.sponsor},
                     {"Assignee", v.assignee},
                     {"ParentID", v.parent_id},
                     {"BudgetUSD", v.budget_usd},
                     {"CommittedUSD", v.committed_usd},
                     {"RemainingUSD", v.remaining_usd},
                     {"Deadline", v.deadline},
                     {"Revision", v.revision},
                     {"Overdue", v.overdue},
                     {"Enforcement", v.enforcement},
                     {"EnforcementTone", v.enforcement_tone},
                     {"SponsorReach", v.sponsor_reach},
                     {"AssigneeReach", v.assignee_reach}});
}

// The approver maps are built first, since the finished list is moved into the outer map at the
// end. ID exists at both levels: the outer one is the approval's, the inner one belongs to a
// single approver record. With no approvers the Approvers key is still present and holds an empty
// list.
Value PageValue(const views::ApprovalView& v) {
  Value::List approvers;
  for (const views::ApprovalRecordView& a : v.approvers) {
    approvers.push_back(Value::Map({{"ID", a.id},
                                    {"Approver", a.approver},
                                    {"Kind", a.kind},
                                    {"Authority", a.authority},
                                    {"Tone", a.tone},
                                    {"Model", a.model},
                                    {"State", a.state}}));
  }
  return Value::Map({{"ID", v.id},
                     {"WorkID", v.work_id},
                     {"WorkTitle", v.work_title},
                     {"IntentID", v.intent_id},
                     {"PayloadHash", v.payload_hash},
                     {"BundleHash", v.bundle_hash},
                     {"EngineVersion", v.engine_version},
                     {"CreatedAt", v.created_at},
                     {"ExpiresAt", v.expires_at},
                     {"PolicyLabel", v.policy_label},
                     {"PolicyDetail", v.policy_detail},
                     {"PolicyAuthority", v.policy_authority},
                     {"PolicyDecisive", v.policy_decisive},
                     {"PolicyNote", v.policy_note},
                     {"Quorum", v.quorum},
                     {"QuorumState", v.quorum_state},
                     {"QuorumTone", v.quorum_tone},
                     {"Action", v.action},
                     {"Requester", v.requester},
                     {"Sponsor", v.sponsor},
                     {"IntentSealed", v.intent_sealed},
                     {"Approvers", Value::ListOf(std::move(approvers))}});
}

// Two nested records are flattened into plain keys, and their tones come from different places:
// CustodyTone is a field of the receipt view itself, while EnforcementTone is read from the nested
// enforcement record. The record_hash that RecordRow reads is not among these keys.
Value PageValue(const views::ReceiptView& v) {
  return Value::Map({{"ReceiptID", v.receipt_id},
                     {"IntentID", v.intent_id},
                     {"Capability", v.capability},
                     {"EffectID", v.effect_id},
                     {"ClassName", v.class_name},
                     {"RailConfirmed", v.rail_confirmed},
                     {"CustodyLabel", v.custody.label},
                     {"CustodyTone", v.custody_tone},
                     {"EnforcementLabel", v.enforcement.label},
                     {"EnforcementTone", v.enforcement.tone},
                     {"EnforcementNote", v.enforcement_note},
                     {"ChainLabel", v.chain_label},
                     {"ChainTone", v.chain_tone},
                     {"DecisionLabel", v.decision_label},
                     {"DecisionTone", v.decision_tone},
                     {"DecisionReason", v.decision_reason},
                     {"IssuedAt", v.issued_at}});
}

// AmountUSD is the view's own field, not a map made by AmountValue, so it comes without a declared
// flag.
Value PageValue(const views::EventView& v) {
  return Value::Map({{"Seq", v.seq},
                     {"Kind", v.kind},
                     {"Revision", v.revision},
                     {"State", v.state},
                     {"Note", v.note},
                     {"ActorID", v.actor_id},
                     {"ActorReach", v.actor_reach},
                     {"StepKey", v.step_key},
                     {"AmountUSD", v.amount_usd},
                     {"At", v.at}});
}

Value PageValue(const views::EnforcementView& v) {
  return Value::Map({{"Total", v.total},
                     {"Enforced", v.enforced},
                     {"Observational", v.observational},
                     {"Inventory", v.inventory},
                     {"Label", v.label},
                     {"Tone", v.tone},
                     {"Detail", v.detail}});
}

// ExecutedUnconfirmed is the one derived value: 12 executed and 9 rail-confirmed give 3. It
// presumes that the confirmed count is a part of the executed count. CoverageBasisPoints stays in
// hundredths of a percent, so 8750 means 87.5%, and a template has to scale it for display.
Value PageValue(const coverage::Report& r) {
  return Value::Map({{"Decisions", r.decisions},
                     {"Denied", r.denied},
                     {"Authorized", r.authorized},
                     {"Executed", r.executed},
                     {"RailConfirmed", r.rail_confirmed},
                     {"ExecutedUnconfirmed", r.executed - r.rail_confirmed},
                     {"Unclassified", r.unclassified},
                     {"Observed", r.observed},
                     {"GovernanceEvents", r.governance_events},
                     {"CoverageBasisPoints", r.coverage_basis_points}});
}

// Start and End are the raw bounds, while Label is worked out by the window when this runs. The
// evidence and adoption values nest this map under their Window key.
Value PageValue(const views::Window& w) {
  return Value::Map({{"Start", w.start}, {"End", w.end}, {"Label", w.Label()}});
}

Value PageValue(const dashboards::MetricEvidence& e) {
  Value::List refs;
  for (const dashboards::EvidenceRef& r : e.refs) {
    refs.push_back(
        Value::Map({{"Kind", r.kind}, {"ID", r.id}, {"At", r.at}, {"Detail", r.detail}}));
  }
  // Kept is counted from e.refs and not from the local list, which is moved away in the same
  // expression. Total and Truncated are taken from the evidence as given: with 50 references held
  // out of 120, Kept is 50 and Total is 120.
  return Value::Map({{"Metric", e.metric},
                     {"Window", PageValue(e.window)},
                     {"Source", e.source},
                     {"Refs", Value::ListOf(std::move(refs))},
                     {"Kept", static_cast<int64_t>(e.refs.size())},
                     {"Total", e.total},
                     {"Truncated", e.truncated}});
}

// Reuses the overloads for the window and the coverage report, so a key added to either of them
// also appears on this page. Durations and the trend are turned into text here, which means a
// template can print them but not compare or add them.
Value PageValue(const dashboards::Adoption& a) {
  Value::List candidates;
  for (const dashboards::FalseDenial& f : a.false_denials) {
    candidates.push_back(Value::Map({{"RefusedIntentID", f.refused_intent_id},
                                     {"RefusedAt", f.refused_at},
                                     {"RefusalReason", f.refusal_reason},
                                     {"AllowedIntentID", f.allowed_intent_id},
                                     {"ApprovalID", f.approval_id},
                                     {"ActorID", f.actor_id},
                                     {"Capability", f.capability},
                                     {"Gap", f.gap.String()}}));
  }
  const dashboards::RequestAdoption& q = a.requests;
  const dashboards::Activity& act = a.activity;
  const dashboards::CapabilityAdoption& c = a.capabilities;
  // Some names repeat at different depths and mean different counts: the outer Denied is a.denied,
  // Requests.Denied is the denied access requests, and Note exists separately in Requests,
  // Activity and Capabilities. FalseDenialCount is taken from the source list, because candidates
  // is moved from in this same expression.
  return Value::Map({{"Window", PageValue(a.window)},
                     {"Coverage", PageValue(a.coverage)},
                     {"Allowed", a.allowed},
                     {"Denied", a.denied},
                     {"Refusals", a.refusals},
                     {"RefusedThenGranted", a.refused_then_granted},
                     {"FalseDenialCount", static_cast<int64_t>(a.false_denials.size())},
                     {"FalseDenials", Value::ListOf(std::move(candidates))},
                     {"FollowUp", a.false_denial_window.String()},
                     {"UnclassifiedPrior", a.unclassified_prior},
                     {"Trend", views::String(a.unclassified_trend)},
                     {"Requests", Value::Map({{"Raised", q.raised},
                                              {"Pending", q.pending},
                                              {"Granted", q.granted},
                                              {"Denied", q.denied},
                                              {"Expired", q.expired},
                                              {"Revoked", q.revoked},
                                              {"Unrecognised", q.unrecognised},
                                              {"Note", q.note}})},
                     {"Activity", Value::Map({{"Agents", act.agents},
                                              {"Managers", act.managers},
                                              {"Note", act.note},
                                              {"UnknownSponsors", Strings(act.unknown_sponsors)}})},
                     {"Capabilities", Value::Map({{"Registered", c.registered},
                                                  {"Enforced", c.enforced},
                                                  {"Observed", c.observed},
                                                  {"Inventory", c.inventory},
                                                  {"CatalogComplete", c.catalog_complete},
                                                  {"Note", c.note}})}});
}

Value PageValue(const dashboards::Spend& s) {
  // Captures the document by reference so that ListOf can call it with a group alone, while
  // GroupValue still gets the currency. The reference lasts only for this call, so the lambda must
  // not be stored. Agents, Teams and Top share it.
  auto group = [&s](const dashboards::GroupSpend& g) { return GroupValue(g, s); };
  auto projection = [](const dashboards::WorkProjection& p) {
    return Value::Map({{"WorkID", p.work_id},
                       {"Title", p.title},
                       {"Sponsor", p.sponsor},
                       {"Assignee", p.assignee},
                       {"State", p.state},
                       {"Cap", AmountValue(p.cap)},
                       {"Committed", AmountValue(p.committed)},
                       {"Remaining", AmountValue(p.remaining)},
                       {"BurnInWindow", p.burn_in_window},
                       {"ReleasedMore", p.released_more},
                       {"RatePerDay", p.rate_per_day},
                       {"ProjectedBreachAt", p.projected_breach_at},
                       {"ProjectionNote", p.projection_note}});
  };
  // Unlike a group, a capability row carries no currency keys, so a template has to take the
  // currency from the top of the document.
  auto capability = [](const dashboards::CapabilitySpend& c) {
    return Value::Map({{"Capability", c.capability},
                       {"Committed", AmountValue(c.committed)},
                       {"Keys", c.keys},
                       {"BurnInWindow", c.burn_in_window},
                       {"PerActionCeiling", AmountValue(c.per_action_ceiling)}});
  };
  // AmountAtRisk here is the plain field of a single refusal, whereas the key of the same name at
  // the top of the document is made by AmountValue. A template needs different handling for each.
  auto refusal = [](const dashboards::CeilingRefusal& r) {
    return Value::Map({{"IntentID", r.intent_id},
                       {"Kind", r.kind},
                       {"ActorID", r.actor_id},
                       {"WorkID", r.work_id},
                       {"Capability", r.capability},
                       {"AmountAtRisk", r.amount_at_risk_usd},
                       {"At", r.at},
                       {"Reason", r.reason}});
  };
  Value::List discrepancies(s.ledger_discrepancies.begin(), s.ledger_discrepancies.end());
  // CeilingRefusalTotal is passed on its own and is not computed from the length of
  // CeilingRefusals, so the two may differ. The same holds for the other counts, such as Works and
  // UnattributedWorks, which are handed over as the dashboard reports them.
  return Value::Map({{"Currency", s.currency},
                     {"CurrencyKnown", s.currency_known},
                     {"CurrencyNote", s.currency_note},
                     {"Works", s.works},
                     {"Cap", AmountValue(s.cap)},
                     {"Committed", AmountValue(s.committed)},
                     {"Remaining", AmountValue(s.remaining)},
                     {"WorksWithCap", s.works_with_cap},
                     {"Agents", ListOf(s.agents, group)},
                     {"Teams", ListOf(s.teams, group)},
                     {"Capabilities", ListOf(s.capabilities, capability)},
                     {"Top", ListOf(s.top, group)},
                     {"Unattributed", AmountValue(s.unattributed)},
                     {"UnattributedKeys", s.unattributed_keys},
                     {"UnattributedWorks", s.unattributed_works},
                     {"LedgerDiscrepancies", Value::ListOf(std::move(discrepancies))},
                     {"UnattributedNote", s.unattributed_note},
                     {"CeilingRefusals", ListOf(s.ceiling_hit_refusals, refusal)},
                     {"CeilingRefusalTotal", s.ceiling_hit_refusal_total},
                     {"AmountAtRisk", AmountValue(s.amount_at_risk)},
                     {"AllowedDecisions", s.allowed_decisions},
                     {"AllowedDecisionsWithAmount", s.allowed_decisions_with_amount},
                     {"Projections", ListOf(s.projections, projection)}});
}

}  // namespace tevu::console
