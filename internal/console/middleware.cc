/*
 * Guards the console's protected routes: a request must pass an origin check, prove an identity
 * and belong to an active human actor before a handler sees it. Authenticated drives this and
 * ResolveOperator picks the credential, a bearer token first and a session cookie otherwise; both
 * paths end in VerifyHuman, which builds the RequestState. That state is attached to the request,
 * and handlers read it back through Operator, OperatorRoles and RequestSession. RequirePermission
 * is a later gate that a handler calls itself. Helpers that return an optional and take the writer
 * have already answered the request when they return nullopt, so their caller must just return.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/http/cookie.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/types/actor.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

constexpr std::string_view kCrossSite =
    "This request did not originate from the console. A decision must be submitted from the "
    "console itself.";
// Used when a bearer token was refused or no session store is configured. The longer text below
// also points to /login, which is of use only where sessions exist.
constexpr std::string_view kBearerRequired =
    "Operator authentication is required. Present a bearer token in the Authorization or "
    "X-TEVU-Token header.";
constexpr std::string_view kSignInRequired =
    "Operator authentication is required. Sign in at /login, or present a bearer token in the "
    "Authorization or X-TEVU-Token header.";
constexpr std::string_view kCSRFRefused =
    "This request carried no CSRF token for the console session, so it was refused and nothing "
    "was recorded. A state change from the console must carry the token the form was rendered "
    "with.";
constexpr std::string_view kNotRegistered =
    "The authenticated principal is not a registered actor in this tenant.";
constexpr std::string_view kAgentRefused =
    "The console is an operator surface. An agent identity cannot read it or approve through it.";
constexpr std::string_view kDeactivated =
    "The operator is deactivated in the register, so the request was refused and nothing was "
    "recorded. Sign in is refused until the operator is reactivated.";

// Folds A to Z and leaves other bytes alone, so the result does not depend on the locale. That is
// enough for the host names and the scheme word compared here.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Null when the request has no context or no state was attached, as on a route that did not pass
// through Authenticated. The accessors below turn that into an empty value, so an empty Caller
// means nobody was verified.
const RequestState* StateOf(const ServerRequest& r) {
  if (r.context == nullptr) return nullptr;
  return static_cast<const RequestState*>(r.context->Value(&kRequestStateKey));
}

Caller Operator(const ServerRequest& r) {
  const RequestState* st = StateOf(r);
  return st == nullptr ? Caller{} : st->caller;
}

std::vector<types::Role> OperatorRoles(const ServerRequest& r) {
  const RequestState* st = StateOf(r);
  return st == nullptr ? std::vector<types::Role>{} : st->roles;
}

// Also nullopt for an operator who came in with a bearer token, since VerifyHuman gets no session
// on that path.
std::optional<identity::Session> RequestSession(const ServerRequest& r) {
  const RequestState* st = StateOf(r);
  if (st == nullptr) return std::nullopt;
  return st->session;
}

bool SafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Two independent checks that must both pass. Sec-Fetch-Site, when sent, has to be "same-origin"
// or "none"; "same-site" fails, as a sibling host is another origin. Origin, when sent, has to
// name the host the request was addressed to. A request with neither header passes, which lets
// command-line clients through.
bool SameOrigin(const ServerRequest& r) {
  if (r.header.Has("Sec-Fetch-Site")) {
    const std::string site = r.header.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  const std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  base::Result<base::url::Url> u = base::url::Parse(origin);
  // "Origin: null" names no host, so it is refused here along with text that does not parse.
  if (!u || u->host.empty()) return false;
  // The scheme is left out of the comparison, so an https origin matches a request that arrived as
  // plain HTTP with the same host and port.
  return EqualFoldASCII(u->host, r.header.Get("Host"));
}

std::string TokenFromRequest(const ServerRequest& r) {
  const std::string auth = r.header.Get("Authorization");
  // "Bearer " is seven characters, so a header holding exactly that has no token and the lookup
  // moves on to X-TEVU-Token, as it does for another scheme such as Basic.
  if (auth.size() > 7 && EqualFoldASCII(std::string_view(auth).substr(0, 7), "Bearer ")) {
    return std::string(base::text::TrimSpace(std::string_view(auth).substr(7)));
  }
  return std::string(base::text::TrimSpace(r.header.Get("X-TEVU-Token")));
}

// A blank cookie counts as absent. For tevu_csrf this means an empty value does not switch on the
// cookie comparison in ResolveOperator.
std::optional<std::string> CookieValue(const ServerRequest& r, std::string_view name) {
  std::optional<base::http::Cookie> c = base::http::FindCookie(r.header, name);
  if (!c || base::text::TrimSpace(c->value).empty()) return std::nullopt;
  return std::move(c->value);
}

void SecurityHeaders(ResponseWriter& w) {
  base::http::Header& h = w.header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
        "frame-ancestors 'none'");
}

// Every refusal here happens before any handler runs: nothing is written to
// a store and nothing is sealed.
void Server::Authenticated(ResponseWriter& w, ServerRequest& r) {
  // Set before the first possible Fail, so that refusals carry these headers as well as pages.
  SecurityHeaders(w);
  // Comes before any credential is read: a cross-site POST gets this 403 whether its token is
  // good, bad or missing.
  if (!SafeMethod(r.method) && !SameOrigin(r)) {
    Fail(w, r, 403, kCrossSite);
    return;
  }
  std::optional<RequestState> state = ResolveOperator(w, r);
  if (!state) return;
  WithState(r, *state, [&] { protected_.Serve(w, r); });
}

std::optional<RequestState> Server::ResolveOperator(ResponseWriter& w, ServerRequest& r) {
  const std::string token = TokenFromRequest(r);
  if (!token.empty()) {
    // A session cookie on the same request is not consulted.
    base::Result<Caller> caller = deps_.auth->Authenticate(token);
    // An accepted token that yields no tenant or no actor is treated like a refused one, because
    // the directory lookup needs both ids.
    if (!caller || caller->tenant_id.empty() || caller->actor_id.empty()) {
      w.header().Set("WWW-Authenticate", "Bearer");
      Fail(w, r, 401, kBearerRequired);
      return std::nullopt;
    }
    // No CSRF check on this path: a browser does not attach a bearer token by itself, as it does a
    // cookie, so another site's form cannot borrow it.
    return VerifyHuman(w, r, *caller, std::nullopt);
  }
  if (deps_.sessions == nullptr) {
    w.header().Set("WWW-Authenticate", "Bearer");
    Fail(w, r, 401, kBearerRequired);
    return std::nullopt;
  }
  std::optional<identity::Session> session = SessionFromRequest(r);
  if (!session) {
    w.header().Set("WWW-Authenticate", "Bearer");
    Fail(w, r, 401, kSignInRequired);
    return std::nullopt;
  }
  if (!SafeMethod(r.method)) {
    // The cap is chosen by path before parsing, since the appearance form may carry a larger body
    // than other forms.
    const size_t cap = r.path == kAppearancePath ? kMaxAppearanceBytes : kMaxFormBytes;
    if (base::Result<void> form = r.ParseForm(cap); !form) {
      Fail(w, r, 400, "The request body could not be read: " + form.error().Message());
      return std::nullopt;
    }
    // Only a URL-encoded body field counts; a token in the query or in a
    // JSON body is no token.
    const std::string field = r.PostFormValue("csrf");
    const std::optional<std::string> cookie = CookieValue(r, "tevu_csrf");
    // The field must satisfy the session, and must also equal the tevu_csrf cookie if one was
    // sent. With field and cookie both "wrong" the first test fails; with the right field and a
    // cookie "other" the second does. Sizes are compared first, so ConstantTimeEqual gets inputs
    // of equal length.
    const bool accepted = session->CSRFAccepts(field) &&
                          (!cookie || (!field.empty() && field.size() == cookie->size() &&
                                       base::crypto::ConstantTimeEqual(field, *cookie)));
    if (!accepted) {
      Fail(w, r, 403, kCSRFRefused);
      return std::nullopt;
    }
  }
  // The ids are taken out before the session is moved from on the next line; the order matters.
  const Caller caller{session->tenant_id, session->actor_id};
  return VerifyHuman(w, r, caller, std::move(session));
}

// The order of the checks decides which refusal is shown: registration, then kind, then active
// status, then roles. The lookup uses tenant and actor together, so an actor of another tenant
// counts as not registered.
std::optional<RequestState> Server::VerifyHuman(ResponseWriter& w, ServerRequest& r,
                                                const Caller& caller,
                                                std::optional<identity::Session> session) {
  std::optional<types::ActorRef> actor = deps_.directory->Actor(caller.tenant_id, caller.actor_id);
  if (!actor) {
    Fail(w, r, 403, kNotRegistered);
    return std::nullopt;
  }
  if (actor->kind != types::ActorKind::kHuman) {
    Fail(w, r, 403, kAgentRefused);
    return std::nullopt;
  }
  if (!OperatorActive(caller.tenant_id, caller.actor_id)) {
    Fail(w, r, 403, kDeactivated);
    return std::nullopt;
  }
  base::Result<std::vector<types::Role>> roles =
      ResolveOperatorRoles(caller.tenant_id, caller.actor_id);
  // A failed lookup ends in a server error instead of an empty role list, which would read as an
  // operator who carries no roles.
  if (!roles) {
    ServerError(
        w, r, "The operator's roles could not be resolved, so the request was refused",
        base::text::Errorf("console: resolve the roles of %s: %w", caller.actor_id, roles.error()));
    return std::nullopt;
  }
  RequestState state{.caller = caller, .roles = std::move(*roles)};
  // A session with neither subject nor token is dropped, so a handler that gets one from
  // RequestSession can count on at least one of the two.
  if (session && (!session->subject.empty() || !session->token.empty())) {
    state.session = std::move(session);
  }
  return state;
}

// A missing store, a missing cookie and a failed Verify all give nullopt, so the sign-in message
// does not tell the client which it was.
std::optional<identity::Session> Server::SessionFromRequest(const ServerRequest& r) const {
  if (deps_.sessions == nullptr) return std::nullopt;
  std::optional<std::string> token = CookieValue(r, "tevu_session");
  if (!token) return std::nullopt;
  base::Result<identity::Session> s = deps_.sessions->Verify(*token);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Deactivation can be checked only when the role store offers ActorStatus; without a store or that
// interface, the operator counts as active.
bool Server::OperatorActive(std::string_view tenant_id, std::string_view actor_id) const {
  if (deps_.roles == nullptr) return true;
  const ActorStatus* status = deps_.roles->AsActorStatus();
  return status == nullptr || status->ActorActive(tenant_id, actor_id);
}

base::Result<std::vector<types::Role>> Server::ResolveOperatorRoles(
    std::string_view tenant_id, std::string_view actor_id) const {
  if (deps_.roles == nullptr) return std::vector<types::Role>{};
  return deps_.roles->RolesFor(tenant_id, actor_id);
}

// The predicate decides; the named role serves only the wording of the refusal. The caller gets
// back the first carried role that passes, so with auditor, admin and approver the approval gate
// yields admin.
std::optional<types::Role> Server::RequirePermission(
    ResponseWriter& w, ServerRequest& r, std::string_view operation, const types::Role& named,
    const std::function<bool(const types::Role&)>& allowed) {
  // Without a role store the gate does not apply, and the result is a default Role that the
  // operator does not carry.
  if (deps_.roles == nullptr) return types::Role();
  const std::vector<types::Role> carried = OperatorRoles(r);
  for (const types::Role& role : carried) {
    if (allowed(role)) return role;
  }
  // Wrapped in an array so that the required role and the carried ones go through the same
  // formatter, which shows an empty list as "none".
  const types::Role shown[] = {named};
  Fail(w, r, 403,
       base::text::Sprintf("The verified operator is refused: %s requires the %q role, and this "
                           "identity carries %s. Nothing was recorded.",
                           operation, types::RolesDisplayText(shown),
                           types::RolesDisplayText(carried)));
  return std::nullopt;
}

}  // namespace tevu::console
