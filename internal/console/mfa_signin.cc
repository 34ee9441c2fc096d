// The second step of a sign-in whose subject has an active second factor: the
// asserted identity waits in the pending store under a one-time token, and
// the session cookies are set only after a good code or recovery code.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/signin_internal.h"
#include "internal/identity/errors.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::SameSite;
using base::http::ServerRequest;

namespace {

// Runs the second step of a sign-in, from parking the identity to setting the session cookies.
// MFAChallengeIfRequired answers the first step itself when a factor is active. The code and
// recovery handlers then follow one sequence: read the parked entry, take the code, issue a
// session, check the code, finish. Consuming the entry's token decides which of several posts
// wins, and each failure after a session was issued revokes that session. The recovery path also
// has to find a role, because the use of a recovery code is sealed with one.
constexpr std::string_view kChallengeTitle = "Second factor";
constexpr std::string_view kMFAStepUsed =
    "That second-factor step was already used or has expired. Sign in again.";
constexpr std::string_view kRecoveryNoRole =
    "The recovery code was refused because the sealed record must name the role that permitted "
    "it, and this operator carries no role in the identity policy or the directory. Nothing was "
    "recorded.";

// Model for the challenge template. Callers set the error, the notice or both; a field left out
// stays an empty string, and ToValue still passes all five keys.
struct ChallengePage {
  Chrome chrome;
  std::string csrf;
  std::string subject;
  std::string error;
  std::string notice;
  Value ToValue() const {
    return Value::Map({{"Chrome", chrome.ToValue()},
                       {"CSRF", csrf},
                       {"Subject", subject},
                       {"Error", error},
                       {"Notice", notice}});
  }
};

}  // namespace

void Server::SetMFAPendingCookies(ResponseWriter& w, const ServerRequest& r, std::string_view token,
                                  std::string_view csrf) const {
  // Cookie ages are whole seconds, so the nanoseconds are divided down: a lifetime of 300 seconds
  // is 300,000,000,000 ns and gives 300. A fraction of a second would be cut off.
  const int64_t max_age = kMFAPendingTTL.Nanoseconds() / 1'000'000'000;
  // The first flag makes the token cookie HttpOnly, so page scripts cannot read it; the CSRF
  // cookie is set without it.
  PutCookie(w, kMFAPendingCookie, token, max_age, true, SameSite::kLax, SecureCookie(r));
  PutCookie(w, kMFACSRFCookie, csrf, max_age, false, SameSite::kLax, SecureCookie(r));
}

// Mirrors SetMFAPendingCookies. A cookie added there must be dropped here too, or it stays in the
// browser until its age runs out.
void Server::ClearMFAPendingCookies(ResponseWriter& w, const ServerRequest& r) const {
  DropCookie(w, kMFAPendingCookie, true, SameSite::kLax, SecureCookie(r));
  DropCookie(w, kMFACSRFCookie, false, SameSite::kLax, SecureCookie(r));
}

// Returns true when it has written the answer, refusals included, and the caller must then stop.
// False means nothing was written and the sign-in may go on without a second step.
bool Server::MFAChallengeIfRequired(ResponseWriter& w, ServerRequest& r,
                                    const identity::AssertedIdentity& asserted) {
  if (deps_.mfa == nullptr || mfa_pending_ == nullptr || deps_.sessions == nullptr) return false;
  // An enrolment that was started but not confirmed is not active and does not hold up the
  // sign-in.
  if (!deps_.mfa->Active(deps_.login_tenant, asserted.subject)) return false;
  // Done before the outcomes below, so a refusal drops the login cookies as well. Cookies are
  // headers and have to be set before an answer is written.
  ClearLoginStateCookies(w, r);
  // The actor is resolved now and parked with the identity, because the recovery path later takes
  // its id and role label from the entry.
  base::Result<types::ActorRef> actor = ResolveLoginActor(deps_.login_tenant, asserted);
  if (!actor) {
    Fail(w, r, 403, actor.error().Message());
    return true;
  }
  base::Result<MFAPendingStore::Tokens> tokens =
      mfa_pending_->Issue(deps_.login_tenant, asserted, *actor);
  if (!tokens) {
    ServerError(w, r, "The sign-in could not start its second step", tokens.error());
    return true;
  }
  SetMFAPendingCookies(w, r, tokens->pending, tokens->csrf);
  ChallengePage page{.chrome = ChromeFor(r, kChallengeTitle),
                     .csrf = tokens->csrf,
                     .subject = asserted.subject,
                     .notice =
                         "The password step succeeded. Enter the code from your authenticator "
                         "application to finish signing in."};
  RenderMFA(w, r, 200, "mfa_challenge", page.ToValue());
  return true;
}

// Returns the parked entry with its token, or answers the request and returns nullopt. The entry
// is looked up with Get and not consumed, and no refusal here counts an attempt, so a stray or
// foreign post cannot use up the operator's tries.
std::optional<std::pair<MFAPendingLogin, std::string>> Server::ReadMFAPending(ResponseWriter& w,
                                                                              ServerRequest& r) {
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The second-factor form could not be read: " + form.error().Message());
    return std::nullopt;
  }
  if (!SameOrigin(r)) {
    Fail(w, r, 403,
         "This request did not originate from the console. A second factor must be submitted "
         "from the sign-in page.");
    return std::nullopt;
  }
  std::optional<std::string> token = CookieValue(r, kMFAPendingCookie);
  if (!token) {
    Fail(w, r, 400,
         "This page has no sign-in waiting for a second factor. Sign in at /login to start "
         "again.");
    return std::nullopt;
  }
  std::optional<MFAPendingLogin> entry = mfa_pending_->Get(*token);
  if (!entry) {
    // The token no longer leads to an entry, so both cookies are dropped and the browser stops
    // presenting them.
    ClearMFAPendingCookies(w, r);
    Fail(w, r, 400,
         "The waiting sign-in expired or was already used. Sign in at /login to start again.");
    return std::nullopt;
  }
  const std::string cookie_csrf = CookieValue(r, kMFACSRFCookie).value_or("");
  // Three values must agree: the one parked with the entry, the cookie and the form field. With A
  // parked, A in the cookie and B in the form, the second comparison refuses the post.
  if (!CSRFEqual(entry->csrf, cookie_csrf) || !CSRFEqual(cookie_csrf, r.PostFormValue("csrf"))) {
    Fail(w, r, 403,
         "This second-factor form did not carry the token the sign-in page issued, so it was "
         "refused and no session was issued.");
    return std::nullopt;
  }
  return std::make_pair(std::move(*entry), std::move(*token));
}

void Server::MFAChallengeRefusal(ResponseWriter& w, ServerRequest& r, std::string_view token,
                                 const base::Error& err, const MFAPendingLogin& entry) {
  // Counts the refusal against the waiting sign-in; true means that it was the last attempt
  // allowed. A locked factor ends the sign-in too, whatever the count. The session is not touched
  // here, so callers revoke it before they call.
  const bool dropped = mfa_pending_->Fail(token);
  const bool locked = base::Is(err, identity::ErrMFALocked());
  if (dropped || locked) {
    (void)mfa_pending_->Consume(token);
    ClearMFAPendingCookies(w, r);
  }
  ChallengePage page{
      .chrome = ChromeFor(r, kChallengeTitle),
      .csrf = entry.csrf,
      .subject = entry.asserted.subject,
      .error = "The second step was refused and no session was issued: " + err.Message()};
  if (dropped || locked) {
    page.error += " Sign in again to start a new attempt.";
  } else {
    page.notice = "The sign-in is still waiting; enter the current code.";
  }
  // The status follows the kind of error while the page stays the same: a code that does not match
  // gives 403, a locked factor 429 and a journal that refuses the record 500.
  RenderMFA(w, r, MFARefusalStatus(err), "mfa_challenge", page.ToValue());
}

std::optional<std::string> Server::MFAStepCode(ResponseWriter& w, ServerRequest& r,
                                               const MFAPendingLogin& entry, std::string_view field,
                                               std::string_view missing) {
  // Surrounding blanks are removed, so " 123456 " is taken as "123456" and a field of blanks
  // counts as missing. That case is answered with 400 before a session is issued, and it counts no
  // attempt.
  std::string code(base::text::TrimSpace(r.PostFormValue(field)));
  if (!code.empty()) return code;
  ChallengePage page{.chrome = ChromeFor(r, kChallengeTitle),
                     .csrf = entry.csrf,
                     .subject = entry.asserted.subject,
                     .error = std::string(missing)};
  RenderMFA(w, r, 400, "mfa_challenge", page.ToValue());
  return std::nullopt;
}

void Server::FinishMFASignIn(ResponseWriter& w, ServerRequest& r, const std::string& token,
                             const identity::Session& session) {
  // Two posts of one waiting sign-in can both arrive here with an accepted code and a session of
  // their own. Consume succeeds for one of them; the other has its session revoked and gets no
  // cookies. Setting the cookies before this check would let both in.
  if (!mfa_pending_->Consume(token)) {
    (void)deps_.sessions->Revoke(session.token);
    Fail(w, r, 403, kMFAStepUsed);
    return;
  }
  ClearMFAPendingCookies(w, r);
  SetSessionCookies(w, r, session);
  ClearLoginStateCookies(w, r);
  SeeOther(w, "/");
}

void Server::HandleMFAChallenge(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  // These are the same three dependencies MFAChallengeIfRequired asks for. Without them no sign-in
  // is ever parked, so there is nothing to answer but a 404.
  if (deps_.mfa == nullptr || mfa_pending_ == nullptr || deps_.sessions == nullptr) {
    Fail(w, r, 404, "There is no second-factor step on this console.");
    return;
  }
  std::optional<std::pair<MFAPendingLogin, std::string>> pending = ReadMFAPending(w, r);
  if (!pending) return;
  // Both names refer into pending, which must stay in scope. The entry is held by value, so it can
  // still be read after the store has dropped it.
  const auto& [entry, token] = *pending;
  std::optional<std::string> code =
      MFAStepCode(w, r, entry, "code", "The form carried no code. Nothing was recorded.");
  if (!code) return;
  // The session is issued before the code is checked so that validation,
  // the actor and its activity are checked again at this step; a refused
  // code revokes it before the answer.
  base::Result<identity::Session> session = IssueSession(r, entry.asserted);
  // No session exists yet, so there is nothing to revoke. The parked entry is left alone and no
  // attempt is counted, so the operator can post again.
  if (!session) {
    Fail(w, r, 403, session.error().Message());
    return;
  }
  // Tenant and subject come from the parked entry and not from the form, so the post has no say in
  // whose factor is checked.
  base::Result<identity::MFAChallengeResult> passed =
      deps_.mfa->Challenge(entry.tenant_id, entry.asserted.subject, *code);
  if (!passed) {
    (void)deps_.sessions->Revoke(session->token);
    MFAChallengeRefusal(w, r, token, passed.error(), entry);
    return;
  }
  FinishMFASignIn(w, r, token, *session);
}

// Follows HandleMFAChallenge with one step more: the store needs an operator with a role before it
// can seal and spend a recovery code.
void Server::HandleMFARecovery(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  if (deps_.mfa == nullptr || mfa_pending_ == nullptr || deps_.sessions == nullptr) {
    Fail(w, r, 404, "There is no recovery-code step on this console.");
    return;
  }
  std::optional<std::pair<MFAPendingLogin, std::string>> pending = ReadMFAPending(w, r);
  if (!pending) return;
  const auto& [entry, token] = *pending;
  std::optional<std::string> code = MFAStepCode(
      w, r, entry, "recovery", "The form carried no recovery code. Nothing was recorded.");
  if (!code) return;
  base::Result<identity::Session> session = IssueSession(r, entry.asserted);
  if (!session) {
    Fail(w, r, 403, session.error().Message());
    return;
  }
  base::Result<identity::MFAOperator> op = MFAOperatorFromActor(r, entry.tenant_id, entry.actor);
  // A missing role says nothing about the code, so this answers with the plain error page and not
  // through MFAChallengeRefusal. No attempt is counted, the code stays unspent, and the same
  // sign-in can finish once a role is given.
  if (!op) {
    (void)deps_.sessions->Revoke(session->token);
    Fail(w, r, 403, op.error().Message());
    return;
  }
  base::Result<identity::MFAView> used =
      deps_.mfa->UseRecoveryCode(*op, entry.tenant_id, entry.asserted.subject, *code);
  if (!used) {
    (void)deps_.sessions->Revoke(session->token);
    MFAChallengeRefusal(w, r, token, used.error(), entry);
    return;
  }
  FinishMFASignIn(w, r, token, *session);
}

base::Result<identity::MFAOperator> Server::MFAOperatorFromActor(
    const ServerRequest& r, std::string_view tenant_id, const types::ActorRef& actor) const {
  base::Result<types::Role> role = MFARoleFor(r, tenant_id, actor.actor_id, kRecoveryNoRole, actor);
  if (!role) return role.error();
  return identity::MFAOperator{.tenant_id = std::string(tenant_id),
                               .actor_id = actor.actor_id,
                               .role = std::move(*role),
                               .correlation_id = CorrelationID(r)};
}

// Looks in three places and returns the first valid role: the request's own roles, the resolver,
// then the actor's record. Invalid entries are skipped. If the request has none and the resolver
// returns approver, the result is approver, even when the record is labelled admin.
base::Result<types::Role> Server::MFARoleFor(const ServerRequest& r, std::string_view tenant_id,
                                             std::string_view actor_id, std::string_view refusal,
                                             const types::ActorRef& actor) const {
  for (const types::Role& role : OperatorRoles(r)) {
    if (types::Valid(role)) return role;
  }
  // A failed lookup is not reported; like a list with no valid role, it leads on to the record.
  if (base::Result<std::vector<types::Role>> resolved = ResolveOperatorRoles(tenant_id, actor_id)) {
    for (const types::Role& role : *resolved) {
      if (types::Valid(role)) return role;
    }
  }
  std::optional<types::ActorRef> record;
  // A caller that already holds the actor passes it and saves a directory read. An empty actor_id
  // in it means there is none at hand, and the directory is asked instead.
  if (!actor.actor_id.empty()) {
    record = actor;
  } else {
    record = deps_.directory->Actor(tenant_id, actor_id);
  }
  if (record) {
    if (std::optional<types::Role> role = ActorRole(*record)) return *role;
  }
  return base::Error::New(std::string(refusal));
}

void Server::RenderMFA(ResponseWriter& w, ServerRequest& r, int status, std::string_view name,
                       const Value& model) {
  (void)r;
  // The page is rendered into a string first. Nothing has been sent if the template fails, so the
  // answer can still become a 500 instead of a cut-off page under a good status.
  std::string page;
  base::Result<const base::html::Set*> set = MFATemplates();
  if (!set || !(*set)->Execute(page, name, model)) {
    base::http::WriteError(w, "console: the MFA page could not be rendered", 500);
    return;
  }
  SecurityHeaders(w);
  w.WriteHeader(status);
  (void)w.Write(page);
}

}  // namespace tevu::console
