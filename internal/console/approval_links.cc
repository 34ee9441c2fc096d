// Approval links: a person decides one approval from a link sent to their
// mailbox, without a console session. The link source inspects and redeems
// tokens and owns single use and expiry; the console keeps no state.
#include <string>
#include <string_view>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/signin_internal.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// The keys are the names under which the "bind" page gets the link's details, so renaming one here
// means renaming it in the page too.
Value LinkViewValue(const LinkView& v) {
  return Value::Map({{"TokenID", v.token_id},
                     {"ApprovalID", v.approval_id},
                     {"Approver", v.approver},
                     {"Mailbox", v.mailbox},
                     {"PayloadHash", v.payload_hash},
                     {"PolicyID", v.policy_id},
                     {"WorkID", v.work_id},
                     {"IntentID", v.intent_id},
                     {"Action", v.action},
                     {"Summary", v.summary},
                     {"Quorum", v.quorum},
                     {"ExpiresAt", v.expires_at},
                     {"ApprovalExpiresAt", v.approval_expires_at}});
}

}  // namespace

// Takes errors of the link source from both handlers; the status depends on the error, and its
// message is shown to the person.
void Server::BindRefusal(ResponseWriter& w, ServerRequest& r, const base::Error& err) {
  Fail(w, r, BindRefusalStatus(err),
       "The decision was refused and nothing was recorded: " + err.Message());
}

// Only inspects the link; redeeming is left to HandleBindSubmit. The token is handed to the page
// because no session remembers it and the submit needs it again.
void Server::HandleBindShow(ResponseWriter& w, ServerRequest& r) {
  const std::string token(base::text::TrimSpace(QueryValue(r, "token")));
  if (token.empty()) {
    Fail(w, r, 400,
         "This link carries no token, so there is no approval to show. Ask for a new link.");
    return;
  }
  base::Result<LinkView> view = deps_.approval_links->InspectLink(token);
  if (!view) {
    BindRefusal(w, r, view.error());
    return;
  }
  Render(w, r, 200, "bind",
         Value::Map({{"Chrome", ChromeFor(r, "Approval link").ToValue()},
                     {"Token", token},
                     {"View", LinkViewValue(*view)}}));
}

// The checks run from origin to reason, and RedeemLink comes last. It is the only call here that
// records a decision, so the earlier refusals can truthfully say that nothing was recorded.
void Server::HandleBindSubmit(ResponseWriter& w, ServerRequest& r) {
  if (!SameOrigin(r)) {
    Fail(w, r, 403,
         "This request did not originate from the console. A decision must be submitted from the "
         "page the link opened.");
    return;
  }
  // Must come before the PostFormValue calls, which read the parsed form; the limit bounds how
  // much body is accepted.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The decision form could not be read: " + form.error().Message());
    return;
  }
  const std::string token(base::text::TrimSpace(r.PostFormValue("token")));
  if (token.empty()) {
    Fail(w, r, 400,
         "The form carried no token, so nothing was recorded. Open the link from the email "
         "again.");
    return;
  }
  // Exact words: a decision is never guessed from a near miss.
  const std::string decision = r.PostFormValue("decision");
  // Unlike the token, the word is not trimmed: "Grant" and "grant " are both refused. This also
  // makes the boolean below sound, since anything other than "grant" would otherwise become a
  // rejection.
  if (decision != "grant" && decision != "reject") {
    Fail(w, r, 400, "The decision must be exactly grant or reject. Nothing was recorded.");
    return;
  }
  const std::string reason = r.PostFormValue("reason");
  // When this returns true the refusal has already been answered, so nothing more may be written.
  if (RefuseLongReason(w, r, reason, kMaxBindReasonBytes)) return;
  base::Result<LinkOutcome> outcome =
      deps_.approval_links->RedeemLink(token, decision == "grant", reason);
  if (!outcome) {
    BindRefusal(w, r, outcome.error());
    return;
  }
  // Stays empty when the outcome names no delegation; the page receives the key either way.
  std::string delegation_note;
  if (outcome->delegation) {
    const DelegationRef& d = *outcome->delegation;
    delegation_note = base::text::Sprintf("Delegation %s from %s, window ends %s.", d.delegation_id,
                                          d.from, TimestampText(d.ends_at));
  }
  // Granted is read from the approval's state in the outcome, not from the submitted word, so the
  // page shows what the link source reports. The quorum is passed separately, as one decision need
  // not satisfy it.
  Render(w, r, 200, "binddone",
         Value::Map({{"Chrome", ChromeFor(r, "Decision recorded").ToValue()},
                     {"ApprovalID", outcome->approval.approval_id},
                     {"Approver", outcome->approval.approver},
                     {"Granted", outcome->approval.state == types::ApprovalState::kGranted},
                     {"Quorum", outcome->quorum.Describe()},
                     {"QuorumMet", outcome->quorum.satisfied},
                     {"DelegationNote", delegation_note}}));
}

}  // namespace tevu::console
