// The operator's own second-factor pages: status, enrolment, confirmation
// and disabling. Each is bound to the subject of the request's console
// session, so a bearer-token caller has none.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/signin_internal.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

constexpr std::string_view kStatusTitle = "Multi-factor authentication";
constexpr std::string_view kEnrollTitle = "Enrol in multi-factor authentication";
// Handed to MFARoleFor as the text for an operator without a role.
constexpr std::string_view kChangeNoRole =
    "An MFA state change is sealed with the role that permitted it, and this operator carries no "
    "role in the identity policy or the directory. Nothing was recorded; an administrator must "
    "give the operator a role first.";

// Fractions are cut off, not rounded: 30'000'000'000 ns gives 30, and 1.5 s gives 1.
int64_t WholeSeconds(base::Duration d) { return d.Nanoseconds() / 1'000'000'000; }

Value Codes(const std::vector<std::string>& codes) {
  Value::List list;
  for (const std::string& c : codes) list.emplace_back(c);
  return Value::ListOf(std::move(list));
}

// Serves both a fresh enrolment, with an empty error, and a refused confirmation, where the error
// explains why the form is back. The page carries the shared secret and its URI in clear, so the
// authenticator can be set up from it.
Value EnrollPage(const Chrome& chrome, std::string_view csrf, const identity::MFAEnrollment& e,
                 std::string_view error) {
  return Value::Map({{"Chrome", chrome.ToValue()},
                     {"CSRF", csrf},
                     {"Subject", e.subject},
                     {"Secret", e.secret},
                     {"URI", e.uri},
                     {"Algorithm", e.algorithm},
                     {"Digits", e.digits},
                     {"Step", WholeSeconds(e.step)},
                     {"Skew", e.skew},
                     {"RecoveryCodes", Codes(e.recovery_codes)},
                     {"Error", error}});
}

}  // namespace

void Server::RegisterMFARoutes(base::http::Mux& mux) {
  mux.Handle("GET /identity/mfa", Bind(&Server::HandleMFAStatus));
  mux.Handle("POST /identity/mfa/enroll", Bind(&Server::HandleMFAEnroll));
  mux.Handle("POST /identity/mfa/enroll/confirm", Bind(&Server::HandleMFAEnrollConfirm));
  mux.Handle("POST /identity/mfa/disable", Bind(&Server::HandleMFADisable));
}

// On nullopt the 403 has already been written, so the caller must return without writing more. The
// subject is trimmed first, and one of blanks alone counts as no session.
std::optional<std::string> Server::MFASubject(ResponseWriter& w, ServerRequest& r) {
  std::optional<identity::Session> s = RequestSession(r);
  if (s) {
    std::string subject(base::text::TrimSpace(s->subject));
    if (!subject.empty()) return subject;
  }
  Fail(w, r, 403,
       "MFA enrolment binds the subject the identity provider asserted, and this request has no "
       "console session. Sign in at /login and enrol from there.");
  return std::nullopt;
}

// The token the page's forms must send back. The session's own copy is preferred; when that is
// empty, the value comes from the browser's CSRF cookie. With neither, the result is an empty
// string.
std::string Server::MFASessionCSRF(const ServerRequest& r) const {
  std::optional<identity::Session> s = RequestSession(r);
  if (s && !s->csrf.empty()) return s->csrf;
  return CookieValue(r, kCSRFCookie).value_or("");
}

// Collects who makes the change and under which role. As with MFASubject, nullopt means the
// refusal is already answered.
std::optional<identity::MFAOperator> Server::MFAOperatorForRequest(ResponseWriter& w,
                                                                   ServerRequest& r) {
  const Caller caller = Operator(r);
  base::Result<types::Role> role =
      MFARoleFor(r, caller.tenant_id, caller.actor_id, kChangeNoRole, types::ActorRef{});
  if (!role) {
    Fail(w, r, 403, role.error().Message());
    return std::nullopt;
  }
  return identity::MFAOperator{.tenant_id = caller.tenant_id,
                               .actor_id = caller.actor_id,
                               .role = std::move(*role),
                               .correlation_id = CorrelationID(r)};
}

// The common gate for enrolling, confirming and disabling. The subject is checked before the role,
// and the first failure returns at once, so a request gets a single answer and a caller without a
// session hears about that first.
std::optional<Server::MFAChange> Server::MFAChangeFor(ResponseWriter& w, ServerRequest& r) {
  std::optional<std::string> subject = MFASubject(w, r);
  if (!subject) return std::nullopt;
  std::optional<identity::MFAOperator> op = MFAOperatorForRequest(w, r);
  if (!op) return std::nullopt;
  return MFAChange{.subject = std::move(*subject), .op = std::move(*op)};
}

// A code of blanks alone counts as missing and gets 400 with the caller's text, so the MFA store
// is not asked about an empty code.
std::optional<std::string> Server::MFAFormCode(ResponseWriter& w, ServerRequest& r,
                                               std::string_view missing) {
  std::string code(base::text::TrimSpace(r.PostFormValue("code")));
  if (!code.empty()) return code;
  Fail(w, r, 400, missing);
  return std::nullopt;
}

void Server::HandleMFAStatus(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  std::optional<std::string> subject = MFASubject(w, r);
  if (!subject) return;
  std::string notice;
  // These flags come from the redirects that end a confirmation and a disabling; the value must be
  // exactly "1".
  if (QueryValue(r, "confirmed") == "1") {
    notice = "Multi-factor authentication is active for this operator.";
  } else if (QueryValue(r, "disabled") == "1") {
    notice = "Multi-factor authentication was disabled and the change was sealed.";
  }
  // The store's status read cannot fail, so the page has no failure answer
  // for it.
  const auto [view, found] = deps_.mfa->Status(Operator(r).tenant_id, *subject);
  // When nothing is found, the view is not read: flags become false, numbers 0 and texts empty.
  // The lock time is formatted only while a lock holds, so an unset time does not reach the page.
  Value::Members page = {
      {"Chrome", ChromeFor(r, kStatusTitle).ToValue()},
      {"CSRF", MFASessionCSRF(r)},
      {"Enrolled", found},
      {"Active", found && view.active},
      {"Pending", found && view.pending},
      {"Algorithm", found ? view.algorithm : ""},
      {"Digits", found ? view.digits : 0},
      {"Step", found ? WholeSeconds(view.step) : 0},
      {"Skew", found ? view.skew : 0},
      {"RecoveryRemaining", found ? view.recovery_remaining : 0},
      {"Locked", found && view.locked},
      {"LockedUntil", found && view.locked ? TimestampText(view.locked_until) : ""},
      {"Notice", notice}};
  RenderMFA(w, r, 200, "mfa_status", Value::Map(std::move(page)));
}

void Server::HandleMFAEnroll(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  // A role is required although enrolment seals nothing: the confirmation
  // that follows must be sealed under one.
  std::optional<MFAChange> change = MFAChangeFor(w, r);
  if (!change) return;
  base::Result<identity::MFAEnrollment> e =
      deps_.mfa->Enroll(change->op.tenant_id, change->subject);
  if (!e) {
    Fail(w, r, MFARefusalStatus(e.error()), "The enrolment was refused: " + e.error().Message());
    return;
  }
  RenderMFA(w, r, 200, "mfa_enroll",
            EnrollPage(ChromeFor(r, kEnrollTitle), MFASessionCSRF(r), *e, ""));
}

// Success redirects to the status page. After a refusal the handler asks whether an enrolment is
// still pending: if so, the form is shown again for another try, otherwise a plain error ends it.
void Server::HandleMFAEnrollConfirm(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  std::optional<MFAChange> change = MFAChangeFor(w, r);
  if (!change) return;
  std::optional<std::string> code =
      MFAFormCode(w, r, "The confirmation form carried no code, so the enrolment stays pending.");
  if (!code) return;
  base::Result<identity::MFAView> confirmed =
      deps_.mfa->Confirm(change->op, change->op.tenant_id, change->subject, *code);
  if (confirmed) {
    // A 303 turns the POST into a GET, so reloading the resulting page does not send the code
    // again.
    SeeOther(w, "/identity/mfa?confirmed=1");
    return;
  }
  // Refers into confirmed, which lives until the handler returns, so the reference stays valid
  // through the answers below.
  const base::Error& refusal = confirmed.error();
  base::Result<std::pair<identity::MFAEnrollment, bool>> pending =
      deps_.mfa->PendingEnrollment(change->op.tenant_id, change->subject);
  if (!pending) {
    ServerError(w, r, "The pending enrolment could not be read back", pending.error());
    return;
  }
  // The read succeeded but nothing is pending, so there is no enrolment to put on the form.
  if (!pending->second) {
    Fail(w, r, MFARefusalStatus(refusal), "The confirmation was refused: " + refusal.Message());
    return;
  }
  // The page is a form, but the status is that of the refusal, not 200, so a client can tell that
  // the code was not accepted.
  RenderMFA(
      w, r, MFARefusalStatus(refusal), "mfa_enroll",
      EnrollPage(ChromeFor(r, kEnrollTitle), MFASessionCSRF(r), pending->first,
                 "The code was refused and the enrolment is still pending: " + refusal.Message() +
                     " The recovery codes were shown once and cannot be shown again; re-run "
                     "the enrolment to mint a new batch."));
}

void Server::HandleMFADisable(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  std::optional<MFAChange> change = MFAChangeFor(w, r);
  if (!change) return;
  std::optional<std::string> code =
      MFAFormCode(w, r,
                  "Disabling MFA requires a current code from the authenticator, and the form "
                  "carried none. Nothing was recorded.");
  if (!code) return;
  // The store judges the code and makes the change in one call. On refusal its reason is passed
  // on, with a status chosen from the error.
  if (base::Result<void> off =
          deps_.mfa->Disable(change->op, change->op.tenant_id, change->subject, *code);
      !off) {
    Fail(w, r, MFARefusalStatus(off.error()),
         "The disable was refused and nothing was recorded: " + off.error().Message());
    return;
  }
  SeeOther(w, "/identity/mfa?disabled=1");
}

}  // namespace tevu::console
