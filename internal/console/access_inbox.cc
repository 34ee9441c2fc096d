// The request inbox and the decision on one access request: only a deciding
// manager named in the approval's sealed set may decide, the decision is
// sealed as operator evidence first, and the access register moves with the
// approval, never written here directly.
#include <string>
#include <utility>

#include "internal/access/aware.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/access_pages.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/inbox_rows.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// The outcome comes from the query string, so it only selects one of these fixed texts and is
// never echoed into the page. An unknown word gives an empty notice.
std::string InboxNotice(std::string_view outcome) {
  if (outcome == "grant") {
    return "The request is approved, attributed to the operator shown above. The approval record "
           "issues the entitlement; the register's next read shows it live.";
  }
  if (outcome == "raised") {
    return "The access request was raised on the agent's behalf, attributed to the operator shown "
           "above. It is waiting for an operator decision in this inbox.";
  }
  if (outcome == "reject") {
    return "The request is rejected, attributed to the operator shown above. The reason recorded "
           "with the decision is what the requester reads.";
  }
  if (outcome == "return") {
    return "The ask was returned for revision. The tuple is frozen; the agent files a new "
           "request.";
  }
  if (outcome == "escalate") {
    return "The sealed set grew by the person this operator reports to. The ask stays pending.";
  }
  if (outcome == "recommended") {
    return "The decision is recorded as a recommendation. A recommendation is evidence and does "
           "not grant the request: it fills no requirement slot and no entitlement is issued.";
  }
  return "";
}

Value InboxRowValue(const views::InboxRow& row) {
  return Value::Map({{"Request", AccessRowValue(row.request)},
                     {"ApprovalID", row.approval_id},
                     {"ApprovalState", row.approval_state},
                     {"PolicyLabel", row.policy_label},
                     {"PolicyDetail", row.policy_detail},
                     {"Quorum", row.quorum},
                     {"QuorumTone", row.quorum_tone},
                     {"Decidable", row.decidable},
                     {"Note", row.note},
                     {"Drift", row.drift}});
}

// Wrapping ErrInvalid keeps the error recognisable as a bad decision; the tests see these refusals
// answered with 400, against 500 for an error that does not wrap it.
base::Error InvalidDecision(std::string_view why) {
  return base::text::Errorf("%w: %s", approval::ErrInvalid(), why);
}

// The approver's narrowing of a grant, from the trimmed form fields; the
// first malformed field, in form order, refuses the decision.
base::Result<access::GrantOverride> GrantOverrideFromForm(const ServerRequest& r) {
  access::GrantOverride out;
  // A field that is blank after trimming leaves its part of the override at the default, which
  // means no narrowing for that part.
  const std::string ttl(base::text::TrimSpace(r.PostFormValue("ttl_seconds")));
  const std::string review(base::text::TrimSpace(r.PostFormValue("review_days")));
  const std::string budget(base::text::TrimSpace(r.PostFormValue("budget_usd")));
  if (!ttl.empty()) {
    // The range is checked before the multiplication below. The tests pin the upper edge:
    // 9223372036 seconds is taken and 9223372037 is refused.
    std::optional<int64_t> n = BoundedInt(ttl, 1, kMaxTTLSeconds);
    if (!n)
      return InvalidDecision("ttl_seconds must be a positive whole number when shortening a grant");
    out.ttl = base::Duration::kSecond * *n;
  }
  if (!review.empty()) {
    std::optional<int64_t> n = BoundedInt(review, 1, kMaxReviewDays);
    if (!n)
      return InvalidDecision("review_days must be a positive whole number when shortening a grant");
    // Days become hours here, so 30 review days give 24 * 30 = 720 hours.
    out.review_ttl = base::Duration::kHour * (24 * *n);
  }
  if (!budget.empty()) {
    std::optional<double> v = FiniteFloat(budget);
    // Zero and negative amounts are refused along with text that does not parse, so a budget of 0
    // cannot be used to mean "no limit".
    if (!v || !(*v > 0))
      return InvalidDecision("budget_usd must be a positive amount when shortening a grant");
    out.budget_usd = *v;
  }
  return out;
}

}  // namespace

// Shows the requests this operator may look at, joined with their pending approvals. It only
// reads: the forms on the page post to HandleInboxDecide, which checks everything again and does
// not rely on what was shown here.
void Server::HandleRequestInbox(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const base::Time now = Now().UTC();
  const Chrome chrome = ChromeFor(r, "Request inbox");
  // Without a register the page still renders, with no rows and RegisterWired false; deciding in
  // the same deployment answers 503.
  const bool wired = deps_.entitlements != nullptr;
  const std::string notice = InboxNotice(FirstQueryValue(r, "outcome"));
  Value::List rows;
  int64_t all = 0;
  bool yours = true;
  if (wired) {
    base::Result<std::vector<access::Request>> requests =
        deps_.entitlements->Requests(op.tenant_id);
    if (!requests) {
      return ServerError(w, r, "The access register could not be read", requests.error());
    }
    // This counts every request the register returned, before any row is filtered out. With two
    // requests of which one is shown, AllRequests is 2 and Pending is 1.
    all = static_cast<int64_t>(requests->size());
    const std::vector<types::Role> roles = OperatorRoles(r);
    // Asking for view=all is only a wish: the operator's roles have the last word. The tests show
    // an approver still limited to their own rows, while an admin sees the rest.
    yours = views::InboxYoursOnly(FirstQueryValue(r, "view") == "all", roles);
    base::Result<std::vector<types::Approval>> pending = deps_.approvals->ListPending(op.tenant_id);
    if (!pending) {
      return ServerError(w, r, "The pending approvals could not be read", pending.error());
    }
    for (const views::InboxRow& row : views::AssembleInboxRows(
             ViewSources(deps_), op.tenant_id, op.actor_id, *requests, *pending, now, yours)) {
      rows.push_back(InboxRowValue(row));
    }
  }
  const int64_t count = static_cast<int64_t>(rows.size());
  Render(w, r, 200, "accessinbox",
         Value::Map({{"Chrome", chrome.ToValue()},
                     {"Now", now},
                     {"Notice", notice},
                     {"RegisterWired", wired},
                     {"Rows", Value::ListOf(std::move(rows))},
                     {"Pending", count},
                     {"AllRequests", all},
                     {"RaiserWired", deps_.access_requests != nullptr},
                     {"Yours", yours}}));
}

// Takes one decision through a fixed order: permission, form, lock, request state, approval,
// sealed set, evidence, decision, redirect. Each refusal above RecordOperatorWrite leaves the
// journal without a decision record, which is what lets those messages say that nothing was
// recorded. A new check that makes the same promise belongs above that call.
void Server::HandleInboxDecide(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("requestID");
  const base::Time now = Now().UTC();
  // RequirePermission answers the client itself when it refuses, so a plain return is enough. The
  // role it yields is later sealed with the evidence.
  std::optional<types::Role> role = RequirePermission(w, r, "deciding an access request",
                                                      types::Role::kApprover, types::CanApprove);
  if (!role) return;
  if (deps_.entitlements == nullptr) {
    return Fail(w, r, 503,
                "This deployment has no access register wired to the console, so no access "
                "request can be decided here. Nothing was recorded.");
  }
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The decision form could not be read: " + form.error().Message());
  }
  if (RefuseNonUTF8Form(w, r)) return;
  // Unlike the reason, the decision is not trimmed. A posted "+grant" decodes to " grant", which
  // is not a grant: it needs a reason here and is refused in ApplyInboxDecision.
  const std::string decision = r.PostFormValue("decision");
  const std::string reason(base::text::TrimSpace(r.PostFormValue("reason")));
  if (RefuseLongReason(w, r, reason)) return;
  if (decision != "grant" && reason.empty()) {
    return Fail(w, r, 400,
                "A reason is required to reject, return or escalate. Nothing was recorded.");
  }
  // The pending check, the seal and the decision hold the request's key.
  base::sync::KeyedLockGuard subject(subject_locks_,
                                     SubjectKey("access-request", op.tenant_id, id));
  // The register is read after the lock is taken, and the lock is held until the handler returns.
  // A second post for the same request therefore waits and then sees the state the first one left
  // behind, instead of deciding on an old copy.
  base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(op.tenant_id);
  if (!requests) {
    return ServerError(w, r, "The access register could not be read, so nothing was recorded",
                       requests.error());
  }
  std::optional<access::Request> req = FindRequest(*requests, id);
  if (!req) {
    return Fail(w, r, 404,
                "No access request with id " + id +
                    " exists in this tenant, so there is nothing to decide. Nothing was recorded.");
  }
  // The state is worked out for this instant, not just read from the record: a request granted for
  // one hour reads as expired two hours later and gets 409.
  const std::string state = views::RequestState(*req, now);
  if (state != "pending") {
    return Fail(w, r, 409,
                "That request is " + state +
                    ", so it is not waiting for a decision. Nothing was recorded.");
  }
  base::Result<std::vector<types::Approval>> pending = deps_.approvals->ListPending(op.tenant_id);
  if (!pending) {
    return ServerError(w, r, "The pending approvals could not be read, so nothing was recorded",
                       pending.error());
  }
  const std::string intent = access::IntentIDFor(id);
  // Points into the pending vector, so that vector must stay alive and unchanged until
  // ApplyInboxDecision has returned.
  const types::Approval* approval = nullptr;
  for (const types::Approval& a : *pending) {
    if (a.intent_id == intent) {
      approval = &a;
      break;
    }
  }
  if (approval == nullptr) {
    return Fail(w, r, 409,
                "That request has no pending approval attached to it, so there is nothing for "
                "this page to decide. Nothing was recorded. A lapsed approval window or a "
                "decision taken elsewhere is reconciled by the register on its next read.");
  }
  // This is separate from the role check: an operator with the approver role is still refused when
  // the approval is sealed to p9 alone.
  if (!views::SealedManagerMayDecide(*approval, op.actor_id)) {
    return Fail(w, r, 403,
                "This request is sealed to named managers; viewing it does not grant a decide "
                "right. Nothing was recorded.");
  }
  // The evidence goes in before the decision, so no decision is applied without a record of who
  // made it. On failure the response is already written and the request is left alone. The sealed
  // text carries ids and the decision word, but neither the typed reason nor the requester's
  // justification.
  if (!RecordOperatorWrite(
          w, r, *role, "console/access-inbox", "decide", id,
          base::text::Sprintf("decision=%s on access request %s for actor %s, under approval %s",
                              decision, req->request_id, req->actor_id, approval->approval_id))) {
    return;
  }
  base::Result<std::string> outcome =
      ApplyInboxDecision(r, op.tenant_id, op.actor_id, decision, *approval, reason);
  // From here on the evidence is already sealed, so the message promises only that the request is
  // unchanged, not that nothing was recorded.
  if (!outcome) {
    return WriteApprovalDecisionError(w, r, approval->approval_id, outcome.error(),
                                      "the request is unchanged");
  }
  const std::string word =
      *outcome == "grant" || *outcome == "reject" || *outcome == "return" || *outcome == "escalate"
          ? *outcome
          : "recommended";
  // The word is one of five fixed ones, so no posted text reaches the header. The 303 makes the
  // browser fetch the inbox with GET, so reloading that page does not post the decision again.
  w.header().Set("Location", "/access/inbox?outcome=" + word);
  w.WriteHeader(303);
}

// Carries out the decision and returns the word for what happened, which can differ from what was
// asked: a grant may come back as "recommended". The caller must already have checked the sealed
// set and recorded the evidence.
base::Result<std::string> Server::ApplyInboxDecision(
    const ServerRequest& r, std::string_view tenant_id, std::string_view operator_id,
    std::string_view decision, const types::Approval& pending, std::string_view reason) {
  if (decision == "grant" || decision == "reject") {
    const bool grant = decision == "grant";
    base::Result<types::Approval> decided =
        DecideAccessApproval(r, tenant_id, pending.approval_id, operator_id, grant, reason);
    if (!decided) return decided.error();
    if (!grant) return std::string("reject");
    // Only granted authority counts as a grant. With any other authority the operator is told it
    // was a recommendation, since no entitlement follows from it.
    return std::string(decided->approver_authority == types::ApprovalAuthority::kGranted
                           ? "grant"
                           : "recommended");
  }
  if (decision == "return") {
    // Return is reached through the concrete access-aware type, so with any other approval store
    // the cast gives null and the decision is refused.
    auto* returner = dynamic_cast<access::AwareApprovals*>(deps_.approvals);
    if (returner == nullptr) {
      return InvalidDecision("this deployment cannot return an access request for revision");
    }
    base::Result<types::Approval> done =
        returner->Return(tenant_id, pending.approval_id, operator_id, reason);
    if (!done) return done.error();
    return std::string("return");
  }
  if (decision == "escalate") {
    std::optional<types::ActorRef> self = deps_.directory->Actor(tenant_id, operator_id);
    // An operator missing from the directory and one whose reports_to is blank both end with an
    // empty successor, and so with the same refusal. Trimming makes " " count as blank.
    const std::string successor =
        self ? std::string(base::text::TrimSpace(self->reports_to)) : std::string();
    if (successor.empty()) return InvalidDecision("the operator names no person they report to");
    auto* escalator = dynamic_cast<approval::Escalator*>(deps_.approvals);
    if (escalator == nullptr)
      return InvalidDecision("this approval record cannot grow a sealed set");
    base::Result<types::Approval> done =
        escalator->Escalate(tenant_id, pending.approval_id, operator_id, successor, reason);
    if (!done) return done.error();
    return std::string("escalate");
  }
  return InvalidDecision("the decision must be grant, reject, return or escalate");
}

// Reads the narrowing first, even for a rejection, so a malformed ttl_seconds stops a reject as
// well and the approval is not touched.
base::Result<types::Approval> Server::DecideAccessApproval(const ServerRequest& r,
                                                           std::string_view tenant_id,
                                                           std::string_view approval_id,
                                                           std::string_view operator_id, bool grant,
                                                           std::string_view reason) {
  base::Result<access::GrantOverride> narrowing = GrantOverrideFromForm(r);
  if (!narrowing) return narrowing.error();
  if (auto* decider = dynamic_cast<access::AwareApprovals*>(deps_.approvals)) {
    return decider->DecideGrant(tenant_id, approval_id, operator_id, grant, reason, *narrowing);
  }
  // A plain store has no way to take a narrowing, so it may decide only when none was asked for.
  // With ttl_seconds=60 the decision is refused, because going on would grant a longer window than
  // the approver chose.
  if (narrowing->ttl <= base::Duration() && narrowing->review_ttl <= base::Duration() &&
      narrowing->budget_usd <= 0) {
    return deps_.approvals->Decide(tenant_id, approval_id, operator_id, grant, reason);
  }
  return base::Error::New("this deployment cannot shorten a granted window");
}

}  // namespace tevu::console
