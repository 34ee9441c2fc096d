// The JSON forms of the console's views, each declared once here.
#include "internal/base/json/codec.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/inbox_rows.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/review_rows.h"
#include "internal/console/views/views.h"
#include "internal/console/views/window.h"

namespace tevu::console::views {

using base::json::RecordCodec;

// The pointer parameter is unnamed, so nothing is read through it; its type alone picks the
// overload, and a null pointer of the right type will do. The codec is a function-local static: it
// is built on the first call, once even when several threads race for it, and later calls return
// the same object. Building on demand also keeps it ready for a caller that runs during static
// initialisation, which an object at namespace scope in this file would not promise to other
// files. The functions below follow the same pattern.
const RecordCodec<Window>& JsonCodec(const Window*) {
  // An entry ties a key to a pointer to member. Renaming a field breaks the build here until its
  // entry follows, but the key is a plain string: editing it changes the document with no compile
  // error.
  static const RecordCodec<Window> codec("console.Window", {
                                                               {"start", &Window::start},
                                                               {"end", &Window::end},
                                                           });
  // The reference stays good until static objects are destroyed at exit, so a caller may keep it
  // and must not delete it.
  return codec;
}

// A receipt view embeds this record under its "enforcement" key, so a key changed here changes the
// receipt document as well. The label "enforced" with tone "ok" and detail "d" comes out as
// {"label":"enforced","tone":"ok","detail":"d"}, in the order of the entries.
const RecordCodec<EnforcementLabelView>& JsonCodec(const EnforcementLabelView*) {
  static const RecordCodec<EnforcementLabelView> codec(
      "console.enforcementLabelView", {
                                          {"label", &EnforcementLabelView::label},
                                          {"tone", &EnforcementLabelView::tone},
                                          {"detail", &EnforcementLabelView::detail},
                                      });
  return codec;
}

// Also embedded in the receipt view, under "custody". It has no tone entry: the receipt writes
// that beside the object as custody_tone, whereas the enforcement label carries its tone inside
// its own object. views_test.cc looks for the exact text
// {"label":"enforcement","known":true,"enforced":true}, so reordering these entries or adding one
// makes that test fail.
const RecordCodec<CustodyView>& JsonCodec(const CustodyView*) {
  // The first argument names the record and is not written to the document, whose text opens
  // directly with the first key. The names in this file are distinct; give a new codec one of its
  // own.
  static const RecordCodec<CustodyView> codec("console.custodyView",
                                              {
                                                  {"label", &CustodyView::label},
                                                  {"known", &CustodyView::known},
                                                  {"enforced", &CustodyView::enforced},
                                              });
  return codec;
}

// These keys are capitalised and write the id as "ID", so they differ from the member names in
// more than case: data_class becomes "DataClass". The spelling is kept by hand in this list, and a
// client that matches keys by exact case would miss one that changed.
const RecordCodec<ResourceView>& JsonCodec(const ResourceView*) {
  static const RecordCodec<ResourceView> codec("console.resourceView",
                                               {
                                                   {"ID", &ResourceView::id},
                                                   {"Resolved", &ResourceView::resolved},
                                                   {"Kind", &ResourceView::kind},
                                                   {"Locator", &ResourceView::locator},
                                                   {"DataClass", &ResourceView::data_class},
                                                   {"Owner", &ResourceView::owner},
                                                   {"Note", &ResourceView::note},
                                               });
  return codec;
}

// The list covers all the members of WorkView, including the four the page sets. A view encoded
// before the page has set them carries "" for enforcement and its tone and false for both reach
// flags, and a client cannot tell that from a real false, so set them before encoding.
const RecordCodec<WorkView>& JsonCodec(const WorkView*) {
  // The compiler cannot catch a crossed pair: {"sponsor", &WorkView::assignee} would build, since
  // both members are std::string, and would put the wrong person in the document. Signs and zero
  // values are kept: a budget of 5 with 7 committed leaves remaining_usd at -2, and an unset
  // deadline is still written, as 0001-01-01T00:00:00Z, so a client has to test for that value
  // before it compares dates.
  static const RecordCodec<WorkView> codec("console.workView",
                                           {
                                               {"id", &WorkView::id},
                                               {"title", &WorkView::title},
                                               {"state", &WorkView::state},
                                               {"sponsor", &WorkView::sponsor},
                                               {"assignee", &WorkView::assignee},
                                               {"parent_id", &WorkView::parent_id},
                                               {"budget_usd", &WorkView::budget_usd},
                                               {"committed_usd", &WorkView::committed_usd},
                                               {"remaining_usd", &WorkView::remaining_usd},
                                               {"deadline", &WorkView::deadline},
                                               {"revision", &WorkView::revision},
                                               {"overdue", &WorkView::overdue},
                                               {"enforcement", &WorkView::enforcement},
                                               {"enforcement_tone", &WorkView::enforcement_tone},
                                               {"sponsor_reach", &WorkView::sponsor_reach},
                                               {"assignee_reach", &WorkView::assignee_reach},
                                           });
  return codec;
}

// ApprovalView holds a vector of these in approvers, so the keys here are also the keys of the
// elements in that array. An unset decided_at is written as the zero time rather than left out.
const RecordCodec<ApprovalRecordView>& JsonCodec(const ApprovalRecordView*) {
  static const RecordCodec<ApprovalRecordView> codec(
      "console.approvalRecordView", {
                                        {"id", &ApprovalRecordView::id},
                                        {"approver", &ApprovalRecordView::approver},
                                        {"kind", &ApprovalRecordView::kind},
                                        {"authority", &ApprovalRecordView::authority},
                                        {"tone", &ApprovalRecordView::tone},
                                        {"model", &ApprovalRecordView::model},
                                        {"sponsor", &ApprovalRecordView::sponsor},
                                        {"state", &ApprovalRecordView::state},
                                        {"reason", &ApprovalRecordView::reason},
                                        {"decided_at", &ApprovalRecordView::decided_at},
                                    });
  return codec;
}

// A member reaches the document only through an entry here, and the compiler does not report a
// member that has none. That is how intent_sealed stays out of the JSON: it is simply not listed.
// It also means that a field added to the struct stays invisible to clients until a line is added
// for it.
const RecordCodec<ApprovalView>& JsonCodec(const ApprovalView*) {
  // The quorum value is finished text, such as "0 of 1 granted, person required, 0 recommended",
  // and not a number to calculate with. QuorumFor leaves it empty when the policy is not held, so
  // "" must not be read as zero approvals: a real zero is spelled out as "0 of 1". The policy and
  // quorum entries and approvers hold their defaults until the page copies them from a QuorumView.
  static const RecordCodec<ApprovalView> codec(
      "console.approvalView", {
                                  {"id", &ApprovalView::id},
                                  {"work_id", &ApprovalView::work_id},
                                  {"work_title", &ApprovalView::work_title},
                                  {"intent_id", &ApprovalView::intent_id},
                                  {"payload_hash", &ApprovalView::payload_hash},
                                  {"bundle_hash", &ApprovalView::bundle_hash},
                                  {"engine_version", &ApprovalView::engine_version},
                                  {"state", &ApprovalView::state},
                                  {"reason", &ApprovalView::reason},
                                  {"approver", &ApprovalView::approver},
                                  {"created_at", &ApprovalView::created_at},
                                  {"expires_at", &ApprovalView::expires_at},
                                  {"policy_label", &ApprovalView::policy_label},
                                  {"policy_detail", &ApprovalView::policy_detail},
                                  {"policy_authority", &ApprovalView::policy_authority},
                                  {"policy_decisive", &ApprovalView::policy_decisive},
                                  {"policy_note", &ApprovalView::policy_note},
                                  {"quorum", &ApprovalView::quorum},
                                  {"quorum_state", &ApprovalView::quorum_state},
                                  {"quorum_tone", &ApprovalView::quorum_tone},
                                  {"action", &ApprovalView::action},
                                  {"requester", &ApprovalView::requester},
                                  {"sponsor", &ApprovalView::sponsor},
                                  {"approvers", &ApprovalView::approvers},
                              });
  return codec;
}

// The key style differs from the work and approval views: an event writes "State" and "Revision"
// where a work item writes "state" and "revision", so a client cannot share key names between the
// two. Acronyms are in capitals throughout, as in "ActorID" and "AmountUSD". An event whose
// claim_until was not set still writes "ClaimUntil", with the zero time.
const RecordCodec<EventView>& JsonCodec(const EventView*) {
  static const RecordCodec<EventView> codec("console.eventView",
                                            {
                                                {"Seq", &EventView::seq},
                                                {"Kind", &EventView::kind},
                                                {"Revision", &EventView::revision},
                                                {"State", &EventView::state},
                                                {"Note", &EventView::note},
                                                {"ActorID", &EventView::actor_id},
                                                {"StepKey", &EventView::step_key},
                                                {"AmountUSD", &EventView::amount_usd},
                                                {"ClaimUntil", &EventView::claim_until},
                                                {"At", &EventView::at},
                                                {"ActorReach", &EventView::actor_reach},
                                            });
  return codec;
}

// Entry order is output order, and views_test.cc depends on both ends: the text must begin with
// receipt_id, intent_id and work_id, and finish with issued_at, confirmed_at and the closing
// brace. A new key therefore belongs somewhere in between. The custody and enforcement entries are
// written as nested objects with the keys listed in their own codecs above.
const RecordCodec<ReceiptView>& JsonCodec(const ReceiptView*) {
  // What the receipt says and what the sealed record says are written side by side, so that a
  // client can see a disagreement for itself. A receipt naming w1 whose record names w2 shows both
  // ids, with work_mismatch true. A receipt hash of 00ff against a different sealed hash gives the
  // chain_label "hash mismatch". Merging either pair into one key would hide which side said what.
  static const RecordCodec<ReceiptView> codec(
      "console.receiptView", {
                                 {"receipt_id", &ReceiptView::receipt_id},
                                 {"intent_id", &ReceiptView::intent_id},
                                 {"work_id", &ReceiptView::work_id},
                                 {"record_work_id", &ReceiptView::record_work_id},
                                 {"work_mismatch", &ReceiptView::work_mismatch},
                                 {"approval_id", &ReceiptView::approval_id},
                                 {"grant_id", &ReceiptView::grant_id},
                                 {"effect_id", &ReceiptView::effect_id},
                                 {"effect", &ReceiptView::effect},
                                 {"class_name", &ReceiptView::class_name},
                                 {"rail_confirmed", &ReceiptView::rail_confirmed},
                                 {"custody", &ReceiptView::custody},
                                 {"custody_tone", &ReceiptView::custody_tone},
                                 {"enforcement", &ReceiptView::enforcement},
                                 {"enforcement_note", &ReceiptView::enforcement_note},
                                 {"chain_label", &ReceiptView::chain_label},
                                 {"chain_tone", &ReceiptView::chain_tone},
                                 {"record_hash", &ReceiptView::record_hash},
                                 {"record_hash_on_record", &ReceiptView::record_hash_on_record},
                                 {"intent_hash", &ReceiptView::intent_hash},
                                 {"decision_hash", &ReceiptView::decision_hash},
                                 {"capability", &ReceiptView::capability},
                                 {"decision_label", &ReceiptView::decision_label},
                                 {"decision_tone", &ReceiptView::decision_tone},
                                 {"decision_reason", &ReceiptView::decision_reason},
                                 {"issued_at", &ReceiptView::issued_at},
                                 {"confirmed_at", &ReceiptView::confirmed_at},
                             });
  return codec;
}

// The label is a verdict on the whole set and does not follow the largest count. One observed
// receipt beside nine enforced ones is labelled "observed, not enforced" with tone "warn", so a
// client must not judge the set by "Enforced" alone. The detail is a finished sentence that
// already contains the figures, for instance "1 of 10 receipt(s)".
const RecordCodec<EnforcementView>& JsonCodec(const EnforcementView*) {
  static const RecordCodec<EnforcementView> codec(
      "console.enforcementView", {
                                     {"Total", &EnforcementView::total},
                                     {"Enforced", &EnforcementView::enforced},
                                     {"Observational", &EnforcementView::observational},
                                     {"Inventory", &EnforcementView::inventory},
                                     {"Label", &EnforcementView::label},
                                     {"Tone", &EnforcementView::tone},
                                     {"Detail", &EnforcementView::detail},
                                 });
  return codec;
}

// Many values here have a note under a key of their own, such as "TTL" with "TTLNote" and "Window"
// with "WindowNote". The two are independent entries, so removing or renaming one leaves the other
// in place without its partner; change them together.
const RecordCodec<AccessRequestView>& JsonCodec(const AccessRequestView*) {
  using V = AccessRequestView;
  // V is an alias and not a new type, so this object is exactly what the function's return type
  // refers to. The alias just keeps the long list of member pointers readable.
  static const RecordCodec<V> codec("console.accessRequestView",
                                    {
                                        {"RequestID", &V::request_id},
                                        {"ActorID", &V::actor_id},
                                        {"ActorReach", &V::actor_reach},
                                        {"ActorKind", &V::actor_kind},
                                        {"Capability", &V::capability},
                                        {"CapabilityID", &V::capability_id},
                                        {"Version", &V::version},
                                        {"Known", &V::known},
                                        {"VersionNote", &V::version_note},
                                        {"Verbs", &V::verbs},
                                        {"VerbsNote", &V::verbs_note},
                                        {"Resources", &V::resources},
                                        {"ResourceNote", &V::resource_note},
                                        {"DataClass", &V::data_class},
                                        {"DataClassNote", &V::data_class_note},
                                        {"Tier", &V::tier},
                                        {"Budget", &V::budget},
                                        {"TTL", &V::ttl},
                                        {"TTLNote", &V::ttl_note},
                                        {"Justification", &V::justification},
                                        {"State", &V::state},
                                        {"StateLabel", &V::state_label},
                                        {"StateTone", &V::state_tone},
                                        {"DecidedBy", &V::decided_by},
                                        {"DecidedByNote", &V::decided_by_note},
                                        {"Reason", &V::reason},
                                        {"CreatedAt", &V::created_at},
                                        {"ExpiresAt", &V::expires_at},
                                        {"Revocable", &V::revocable},
                                        {"Duration", &V::duration},
                                        {"DurationNote", &V::duration_note},
                                        {"ReviewTTL", &V::review_ttl},
                                        {"ReviewNote", &V::review_note},
                                        {"Window", &V::window},
                                        {"WindowNote", &V::window_note},
                                        {"ReviewDue", &V::review_due},
                                        {"ReviewDueNote", &V::review_due_note},
                                        {"ReviewObligation", &V::review_obligation},
                                        {"ReviewedBy", &V::reviewed_by},
                                        {"ReviewedAt", &V::reviewed_at},
                                        {"Reviewed", &V::reviewed},
                                        {"Live", &V::live},
                                        {"Surface", &V::surface},
                                        {"TeamID", &V::team_id},
                                        {"TeamMembers", &V::team_members},
                                    });
  return codec;
}

// The row repeats some facts of an approval under different spellings: ApprovalView writes
// "policy_label" and "quorum_tone" where this list writes "PolicyLabel" and "QuorumTone". The two
// lists are not linked in code, so a key changed in one does not carry over to the other.
const RecordCodec<InboxRow>& JsonCodec(const InboxRow*) {
  static const RecordCodec<InboxRow> codec("console.inboxRow",
                                           {
                                               {"Request", &InboxRow::request},
                                               {"ApprovalID", &InboxRow::approval_id},
                                               {"ApprovalState", &InboxRow::approval_state},
                                               {"PolicyLabel", &InboxRow::policy_label},
                                               {"PolicyDetail", &InboxRow::policy_detail},
                                               {"Quorum", &InboxRow::quorum},
                                               {"QuorumTone", &InboxRow::quorum_tone},
                                               {"Decidable", &InboxRow::decidable},
                                               {"Note", &InboxRow::note},
                                               {"Drift", &InboxRow::drift},
                                           });
  return codec;
}

// Several keys are spelled as in the access request codec, among them "RequestID", "ActorID",
// "Live" and "ReviewedBy", but others are not: that codec has "ReviewObligation" and "ReviewDue",
// this one "Obligation" and "DueAt". Nothing ties the lists together, so a client reading both
// documents needs a mapping for each.
const RecordCodec<ReviewRow>& JsonCodec(const ReviewRow*) {
  static const RecordCodec<ReviewRow> codec("console.reviewRow",
                                            {
                                                {"RequestID", &ReviewRow::request_id},
                                                {"ActorID", &ReviewRow::actor_id},
                                                {"ActorReach", &ReviewRow::actor_reach},
                                                {"Capability", &ReviewRow::capability},
                                                {"GrantedBy", &ReviewRow::granted_by},
                                                {"Justification", &ReviewRow::justification},
                                                {"Shape", &ReviewRow::shape},
                                                {"ShapeTone", &ReviewRow::shape_tone},
                                                {"Obligation", &ReviewRow::obligation},
                                                {"DueAt", &ReviewRow::due_at},
                                                {"Overdue", &ReviewRow::overdue},
                                                {"DueIn", &ReviewRow::due_in},
                                                {"Live", &ReviewRow::live},
                                                {"LapsedReason", &ReviewRow::lapsed_reason},
                                                {"Renewable", &ReviewRow::renewable},
                                                {"ReviewedBy", &ReviewRow::reviewed_by},
                                                {"ReviewedAt", &ReviewRow::reviewed_at},
                                                {"ReviewNote", &ReviewRow::review_note},
                                                {"ExpiresAt", &ReviewRow::expires_at},
                                            });
  return codec;
}

}  // namespace tevu::console::views
