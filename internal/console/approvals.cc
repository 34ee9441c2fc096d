// The approvals page and the decision on one pending approval: gated by
// role, bounded, sealed as operator evidence first and only then handed to
// the approval store.
#include <string>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

struct ApprovalsDoc {
  base::List<views::ApprovalView> approvals;
};
// The argument is never read; its type alone selects the overload. The codec is a function-local
// static, built once on first use and shared by later calls.
const base::json::RecordCodec<ApprovalsDoc>& JsonCodec(const ApprovalsDoc*) {
  static const base::json::RecordCodec<ApprovalsDoc> codec(
      "console.approvalsDoc", {{"approvals", &ApprovalsDoc::approvals}});
  return codec;
}

// Holds the word that DecideApproval returns: grant, reject or recommended.
struct OutcomeDoc {
  std::string outcome;
};
const base::json::RecordCodec<OutcomeDoc>& JsonCodec(const OutcomeDoc*) {
  static const base::json::RecordCodec<OutcomeDoc> codec("console.outcomeDoc",
                                                         {{"outcome", &OutcomeDoc::outcome}});
  return codec;
}

// The word arrives in the query string, so a visitor can put anything there. Only the three known
// words give a notice; `outcome=foo` gives an empty one, and the raw text is not passed on to the
// page.
std::string NoticeFor(std::string_view outcome) {
  if (outcome == "grant") {
    return "The approval is recorded as granted, attributed to the operator shown above.";
  }
  if (outcome == "reject") {
    return "The approval is recorded as rejected, attributed to the operator shown above.";
  }
  if (outcome == "recommended") {
    return "The decision is recorded as a recommendation. A recommendation is evidence and does "
           "not grant the action: it never fills a requirement slot and never unlocks anything.";
  }
  return "";
}

}  // namespace

// Supplies the rows for both the HTML page and the JSON answer, so the two show the same facts. An
// error from the store is passed up as it is, for each caller to report in its own format.
base::Result<std::vector<views::ApprovalView>> Server::PendingApprovalViews(
    std::string_view tenant_id) {
  base::Result<std::vector<types::Approval>> pending = deps_.approvals->ListPending(tenant_id);
  if (!pending) return pending.error();
  const views::Sources src = ViewSources(deps_);
  std::vector<views::ApprovalView> out;
  for (const types::Approval& a : *pending) {
    views::ApprovalView v = views::ViewApproval(a, views::WorkTitle(src, tenant_id, a.work_id));
    // The requirement is resolved for each approval from its own intent, policy and action, so two
    // rows of one page can show different policies.
    views::QuorumView q =
        views::QuorumFor(src, tenant_id, a.intent_id, a.approval_policy_id, a.action);
    v.policy_label = q.policy_label;
    v.policy_detail = q.policy_detail;
    v.policy_authority = q.policy_authority;
    v.policy_decisive = q.policy_decisive;
    v.quorum = q.quorum;
    v.approvers = q.approvers;
    v.policy_note = q.note;
    // The wording and the tone derive from the same flag and must stay in step: true gives "met"
    // and "ok", false gives "not met" and "warn".
    v.quorum_state = q.satisfied ? "met" : "not met";
    v.quorum_tone = q.satisfied ? "ok" : "warn";
    v.intent_sealed = IntentSealed(tenant_id, a.intent_id);
    out.push_back(std::move(v));
  }
  return out;
}

// ByIntent takes no tenant, so the record's own tenant is compared here. Without that, a record of
// another tenant would mark this approval as sealed. An empty id answers false without a lookup.
bool Server::IntentSealed(std::string_view tenant_id, std::string_view intent_id) {
  if (intent_id.empty()) return false;
  auto [rec, found] = deps_.journal->ByIntent(intent_id);
  return found && rec.intent.tenant_id == tenant_id;
}

void Server::HandleApprovals(ResponseWriter& w, ServerRequest& r) {
  // The tenant comes from the operator and not from the request, so no parameter can select
  // another tenant's approvals.
  base::Result<std::vector<views::ApprovalView>> rows = PendingApprovalViews(Operator(r).tenant_id);
  if (!rows) return ServerError(w, r, "Pending approvals could not be read", rows.error());
  base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto outcome = q.values.find("outcome");
  // Covers a missing key and a key without values before the first value is read. If the parameter
  // is repeated, the later values are ignored.
  const std::string notice =
      outcome == q.values.end() || outcome->second.empty() ? "" : NoticeFor(outcome->second[0]);
  const Chrome chrome = ChromeFor(r, "Approvals");
  Value::List approvals;
  for (const views::ApprovalView& v : *rows) {
    // Each row gets a copy of the page's CSRF token next to its approval, so a row's data is
    // complete on its own.
    approvals.push_back(Value::Map({{"Approval", PageValue(v)}, {"CSRF", chrome.csrf}}));
  }
  Render(w, r, 200, "approvals",
         Value::Map({{"Chrome", chrome.ToValue()},
                     {"Now", Now().UTC()},
                     {"Notice", notice},
                     {"Approvals", Value::ListOf(std::move(approvals))}}));
}

void Server::HandleAPIApprovals(ResponseWriter& w, ServerRequest& r) {
  base::Result<std::vector<views::ApprovalView>> rows = PendingApprovalViews(Operator(r).tenant_id);
  if (!rows) return ServerErrorJSON(w, r, "Pending approvals could not be read", rows.error());
  WriteJSON(w, 200, ApprovalsDoc{base::List<views::ApprovalView>(std::move(*rows))});
}

// An empty result means that the response has already been written, and the caller must return
// without adding to it. A value means that the store took the decision and the caller still owes
// an answer.
std::optional<std::string> Server::DecideApproval(ResponseWriter& w, ServerRequest& r,
                                                  std::string_view approval_id) {
  const Caller op = Operator(r);
  // The role is kept because the evidence below is recorded under it. On refusal RequirePermission
  // has already answered.
  std::optional<types::Role> role =
      RequirePermission(w, r, "deciding an approval", types::Role::kApprover, types::CanApprove);
  if (!role) return std::nullopt;
  // Must come before the fields are read, and caps the body at kMaxFormBytes.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The decision form could not be read: " + form.error().Message());
    return std::nullopt;
  }
  if (RefuseNonUTF8Form(w, r)) return std::nullopt;
  const std::string decision = r.PostFormValue("decision");
  // An exact match, so "Grant", "grant " or an empty value is refused and never taken as a
  // rejection.
  if (decision != "grant" && decision != "reject") {
    Fail(w, r, 400, "The decision must be exactly grant or reject. Nothing was recorded.");
    return std::nullopt;
  }
  const std::string reason = r.PostFormValue("reason");
  if (RefuseLongReason(w, r, reason)) return std::nullopt;
  // For example: "decision=grant on approval ap-1, operator reason: ok".
  const std::string evidence = base::text::Sprintf(
      "decision=%s on approval %s, operator reason: %s", decision, approval_id, reason);
  // Sealing has to come before Decide, so that no decision reaches the store without evidence. The
  // reverse can happen: if Decide refuses afterwards, the evidence of the attempt remains while
  // the approval is unchanged.
  if (!RecordOperatorEvidence(w, r, *role, "console/approval", "decide", approval_id, evidence,
                              "The write was refused because its evidence could not be sealed")) {
    return std::nullopt;
  }
  const bool grant = decision == "grant";
  // Tenant and actor are those of the operator; the form contributes only the decision and the
  // reason.
  base::Result<types::Approval> decided =
      deps_.approvals->Decide(op.tenant_id, approval_id, op.actor_id, grant, reason);
  if (!decided) {
    WriteApprovalDecisionError(w, r, approval_id, decided.error(), "the record is unchanged");
    return std::nullopt;
  }
  // Tested before the authority, so a rejection is reported as "reject" even when the record's
  // authority is kRecommended.
  if (!grant) return "reject";
  // Read from the stored result, not from the form: a submitted "grant" can come back as a mere
  // recommendation, and the operator must be told so.
  if (decided->approver_authority == types::ApprovalAuthority::kRecommended) return "recommended";
  return "grant";
}

// Checks the known errors in turn and answers with the first match, so an error that wraps several
// causes takes the earliest branch. `unchanged` completes the sentence "refused and ...", for
// example with "the record is unchanged".
void Server::WriteApprovalDecisionError(ResponseWriter& w, ServerRequest& r,
                                        std::string_view approval_id, const base::Error& err,
                                        std::string_view unchanged) {
  const std::string id(approval_id), phrase(unchanged), text = err.Message();
  using base::Is;
  if (Is(err, approval::ErrNotFound())) {
    return Fail(w, r, 404,
                "No approval with id " + id + " exists in this tenant. Nothing was recorded.");
  }
  if (Is(err, approval::ErrNotHuman())) {
    return Fail(w, r, 403,
                "The verified operator is not an approver this policy permits in this tenant. "
                "Nothing was recorded.");
  }
  if (Is(err, approval::ErrNotManager())) {
    return Fail(w, r, 403,
                "The verified operator is not a deciding manager of the actor this approval was "
                "raised for. Nothing was recorded.");
  }
  if (Is(err, approval::ErrNotPermitted()) || Is(err, approval::ErrNotApprover()) ||
      Is(err, approval::ErrSelfApproval()) || Is(err, approval::ErrIndependence())) {
    return Fail(w, r, 403,
                "The decision was refused by the approval rule and nothing was recorded: " + text);
  }
  // These two mean that the approval's state has moved on, not that the operator lacks a right,
  // hence 409 and not 403.
  if (Is(err, approval::ErrAlreadyDecided()) || Is(err, approval::ErrExpiredApproval())) {
    return Fail(w, r, 409,
                "The approval is no longer decidable, so this decision was refused and " + phrase +
                    ": " + text);
  }
  if (Is(err, approval::ErrInvalid())) {
    return Fail(w, r, 400, "The decision could not be accepted by the approval record: " + text);
  }
  // The operator did nothing wrong here, so this goes to ServerError rather than to a client error
  // such as 400 or 403.
  if (Is(err, approval::ErrPolicyUnresolved())) {
    return ServerError(w, r,
                       "The policy this approval was raised under cannot be resolved, so the "
                       "decision was refused and " +
                           phrase,
                       err);
  }
  // An error that matches none of the checks above is treated as a failure of the console's side.
  ServerError(w, r, "The decision could not be recorded, so it was refused and " + phrase, err);
}

// Answers with 303, which makes the browser fetch the list with GET, so reloading that page does
// not post the decision again. The outcome is one of three plain words and needs no escaping in
// the URL.
void Server::HandleDecide(ResponseWriter& w, ServerRequest& r) {
  std::optional<std::string> outcome = DecideApproval(w, r, r.PathValue("id"));
  if (!outcome) return;
  w.header().Set("Location", "/approvals?outcome=" + *outcome);
  w.WriteHeader(303);
}

// Runs the same checks and sealing as the form handler and differs only in its answer on success.
void Server::HandleAPIDecide(ResponseWriter& w, ServerRequest& r) {
  std::optional<std::string> outcome = DecideApproval(w, r, r.PathValue("id"));
  if (!outcome) return;
  WriteJSON(w, 200, OutcomeDoc{*outcome});
}

}  // namespace tevu::console
