// Sign-in and sign-out. Between requests nothing is kept on the server: the
// login secret, the OIDC state and nonce and the SAML relay state live only
// in cookies, and a value is accepted when the echo and the cookie agree.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/http/cookie.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/signin_internal.h"

namespace tevu::console {

using base::http::Cookie;
using base::http::ResponseWriter;
using base::http::SameSite;
using base::http::ServerRequest;

namespace {

// Shared by the three places in HandleLogin where a secret, a relay state or an OIDC state cannot
// be made.
constexpr std::string_view kStartFailed =
    "A login could not be started because its state could not be generated";
constexpr std::string_view kURLFailed =
    "The identity provider could not build an authorization URL";

// The notice and provider_url stay empty unless HandleLogin sets them. The csrf value must be the
// same secret that went into the login cookie, since LoginCSRFValid compares the two when the form
// is posted.
struct LoginPage {
  Chrome chrome;
  std::string provider_url;
  std::string notice;
  std::string csrf;
  base::html::Value ToValue() const {
    return base::html::Value::Map({{"Chrome", chrome.ToValue()},
                                   {"ProviderURL", provider_url},
                                   {"Notice", notice},
                                   {"CSRF", csrf}});
  }
};

}  // namespace

// Status 303 makes the browser fetch the location with GET even after a POST, so reloading the
// next page does not send the form again. Cookies must be set before this call, because it sends
// the headers.
void SeeOther(ResponseWriter& w, std::string_view location) {
  w.header().Set("Location", std::string(location));
  w.WriteHeader(303);
}

// A missing parameter and an empty one both give an empty string, and a repeated one gives its
// first value: state=a&state=b yields a.
std::string QueryValue(const ServerRequest& r, std::string_view name) {
  base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto it = q.values.find(std::string(name));
  if (it == q.values.end() || it->second.empty()) return "";
  return it->second.front();
}

void PutCookie(ResponseWriter& w, std::string_view name, std::string_view value, int64_t max_age,
               bool http_only, SameSite same_site, bool secure) {
  // Every value written here is base64url or empty, which a cookie always
  // takes, so the refusal cannot happen.
  (void)base::http::SetCookie(w, Cookie{.name = std::string(name),
                                        .value = std::string(value),
                                        .path = "/",
                                        .max_age = max_age,
                                        .secure = secure,
                                        .http_only = http_only,
                                        .same_site = same_site});
}

void DropCookie(ResponseWriter& w, std::string_view name, bool http_only, SameSite same_site,
                bool secure) {
  // An empty value with a negative age tells the browser to discard the cookie. Name and path have
  // to match the cookie that was set, and PutCookie fixes the path for both.
  PutCookie(w, name, "", -1, http_only, same_site, secure);
}

// The request shows TLS only when the connection to this process uses it. Where TLS ends at a
// proxy in front, the setting has to ask for Secure cookies.
bool Server::SecureCookie(const ServerRequest& r) const {
  return deps_.secure_cookies || r.tls != nullptr;
}

// True only when neither provider is configured. HandleLoginPost refuses the direct form
// otherwise, so that it cannot be used to go around the provider.
bool Server::CredentialPasteAllowed() const {
  return deps_.login_provider == nullptr && deps_.saml_provider == nullptr;
}

// ---- Cookies ------------------------------------------------------------------

void Server::SetSessionCookies(ResponseWriter& w, const ServerRequest& r,
                               const identity::Session& s) const {
  // The division drops fractions, so 90.7 seconds left become 90 and the cookie does not outlast
  // the session.
  int64_t max_age = s.expires_at.Sub(Now().UTC()).Nanoseconds() / 1'000'000'000;
  // With 0.4 seconds left the division gives 0, and an expired session gives a negative age, which
  // is how DropCookie deletes. One second is the least that still sets a cookie.
  if (max_age <= 0) max_age = 1;
  const bool secure = SecureCookie(r);
  // The session token is hidden from page scripts, while the CSRF cookie is left readable to them.
  // ClearSessionCookies repeats these attributes, so a change here belongs there too.
  PutCookie(w, kSessionCookie, s.token, max_age, true, SameSite::kLax, secure);
  PutCookie(w, kCSRFCookie, s.csrf, max_age, false, SameSite::kLax, secure);
}

void Server::ClearSessionCookies(ResponseWriter& w, const ServerRequest& r) const {
  const bool secure = SecureCookie(r);
  DropCookie(w, kSessionCookie, true, SameSite::kLax, secure);
  DropCookie(w, kCSRFCookie, false, SameSite::kLax, secure);
}

void Server::SetLoginCSRFCookie(ResponseWriter& w, const ServerRequest& r,
                                std::string_view secret) const {
  // The login page carries the same secret in its form, so scripts have no need to read this
  // cookie and it is HTTP-only.
  PutCookie(w, kLoginCSRFCookie, secret, kLoginStateTTLSeconds, true, SameSite::kLax,
            SecureCookie(r));
}

// The SAML response comes back as a cross-site POST from the identity
// provider, which a Lax cookie would not accompany; so the relay state (no
// nonce) is SameSite None, which browsers take only with Secure.
void Server::SetLoginStateCookies(ResponseWriter& w, const ServerRequest& r, std::string_view state,
                                  std::string_view nonce) const {
  // An empty nonce is the only sign of a SAML sign-in here, so an OIDC caller must pass a real
  // one. Otherwise its state cookie would become SameSite None and Secure, which a browser refuses
  // over plain HTTP.
  const bool saml = nonce.empty();
  if (!state.empty()) {
    PutCookie(w, kOAuthStateCookie, state, kLoginStateTTLSeconds, true,
              saml ? SameSite::kNone : SameSite::kLax, saml || SecureCookie(r));
  }
  if (!nonce.empty()) {
    PutCookie(w, kOAuthNonceCookie, nonce, kLoginStateTTLSeconds, true, SameSite::kLax,
              SecureCookie(r));
  }
}

// Each cookie is cleared with the attributes it was set with: a browser
// refuses a Secure cookie sent over plain HTTP, so clearing the OIDC state
// as Secure there would leave it in place.
void Server::ClearLoginStateCookies(ResponseWriter& w, const ServerRequest& r) const {
  const bool secure = SecureCookie(r);
  // There is no nonce to go by when clearing, so the configured provider decides. This agrees with
  // HandleLogin, which takes the SAML branch first when both providers are set.
  const bool saml = deps_.saml_provider != nullptr;
  DropCookie(w, kOAuthStateCookie, true, saml ? SameSite::kNone : SameSite::kLax, saml || secure);
  DropCookie(w, kOAuthNonceCookie, true, SameSite::kLax, secure);
  DropCookie(w, kLoginCSRFCookie, true, SameSite::kLax, secure);
}

// The form must have been parsed before this is called. A missing cookie is compared as an empty
// string, so the check relies on CSRFEqual refusing a pair of empty values.
bool Server::LoginCSRFValid(const ServerRequest& r) const {
  const std::string cookie = CookieValue(r, kLoginCSRFCookie).value_or("");
  return CSRFEqual(cookie, base::text::TrimSpace(r.PostFormValue("csrf")));
}

// Needs login_provider to be set. HandleLogin calls it only in the branch that has tested this.
base::Result<std::string> Server::LoginAuthorizationURL(const ServerRequest& r,
                                                        std::string_view state,
                                                        std::string_view nonce) {
  const std::string connection(base::text::TrimSpace(QueryValue(r, "connection_id")));
  if (!connection.empty()) {
    // A connection id counts only when the provider supports sign-in by connection. Otherwise it
    // is ignored and the ordinary URL is built.
    if (IdPInitiatedLoginProvider* idp = deps_.login_provider->AsIdPInitiated()) {
      return idp->AuthorizationURLForConnection(state, connection);
    }
  }
  return deps_.login_provider->AuthorizationURL(state, nonce);
}

// ---- The login actor ------------------------------------------------------------

base::Result<types::ActorRef> Server::FindLoginActor(
    std::string_view tenant_id, const identity::AssertedIdentity& asserted) const {
  const std::string& subject = asserted.subject;
  // With a lister the whole tenant is searched twice, first by subject and then by actor id. The
  // order matters: if one person has actor id p1 and no subject, and another has subject p1, an
  // assertion of p1 finds the second, wherever they stand in the list.
  if (actor_lister_ != nullptr) {
    const std::vector<types::ActorRef> actors = actor_lister_->Actors(tenant_id);
    for (const types::ActorRef& a : actors) {
      if (a.kind == types::ActorKind::kHuman && !a.subject.empty() && a.subject == subject) {
        return a;
      }
    }
    // A person registered without a subject of their own signs in by actor
    // id; one whose entry carries a subject is found only by that subject.
    for (const types::ActorRef& a : actors) {
      if (a.kind == types::ActorKind::kHuman && a.subject.empty() && a.actor_id == subject) {
        return a;
      }
    }
    return base::Error::New(base::text::Sprintf(
        "The identity provider asserted subject %q, which is not a registered person in this "
        "tenant. Register the operator before signing in; a provider assertion is not a "
        "registration.",
        subject));
  }
  // Without a lister, only this single lookup is possible. An entry that has a subject of its own
  // is refused here, since the asserted subject was used as the lookup key and not compared with
  // the registered one.
  std::optional<types::ActorRef> a = deps_.directory->Actor(tenant_id, subject);
  if (a && a->kind == types::ActorKind::kHuman && a->subject.empty()) return *a;
  return base::Error::New(base::text::Sprintf(
      "The identity provider asserted subject %q, which is not a registered person in this "
      "tenant.",
      subject));
}

// Adds the activity test to FindLoginActor, so a registered but deactivated person gets no
// session. That case wraps its own error, which lets a caller tell it from an unknown subject.
base::Result<types::ActorRef> Server::ResolveLoginActor(
    std::string_view tenant_id, const identity::AssertedIdentity& asserted) const {
  base::Result<types::ActorRef> actor = FindLoginActor(tenant_id, asserted);
  if (!actor) return actor.error();
  // The test uses the actor id that was found, because the asserted subject may be a different
  // string.
  if (!OperatorActive(tenant_id, actor->actor_id)) {
    return base::text::Errorf(
        "%w: the identity provider asserted subject %q, which resolves to operator %q; reactivate "
        "the operator in the register before signing in",
        ErrOperatorDeactivated(), asserted.subject, actor->actor_id);
  }
  return actor;
}

base::Result<identity::Session> Server::IssueSession(const ServerRequest& r,
                                                     const identity::AssertedIdentity& asserted) {
  // Validation comes first, so an unusable identity is never looked up in the register.
  if (base::Result<void> valid = asserted.Validate(); !valid) {
    return base::text::Errorf(
        "The identity provider asserted an identity this console cannot use, so no session was "
        "issued: %w",
        valid.error());
  }
  base::Result<types::ActorRef> actor = ResolveLoginActor(deps_.login_tenant, asserted);
  if (!actor) return actor.error();
  // The session gets both the asserted subject and the actor id, which differ when the person was
  // found by a registered subject.
  base::Result<identity::Session> s = deps_.sessions->Issue(
      r.context, deps_.login_tenant, asserted.subject, actor->actor_id, base::Duration());
  if (!s) {
    return base::text::Errorf("A session could not be issued, so no session was created: %w",
                              s.error());
  }
  return s;
}

base::Result<void> Server::EstablishSession(ResponseWriter& w, const ServerRequest& r,
                                            const identity::AssertedIdentity& asserted) {
  // Cookies are written only once a session exists. On failure nothing has been added to the
  // response, and the caller is free to answer with the error.
  base::Result<identity::Session> s = IssueSession(r, asserted);
  if (!s) return s.error();
  SetSessionCookies(w, r, *s);
  return base::Ok();
}

// ---- Handlers ---------------------------------------------------------------------

void Server::HandleLogin(ResponseWriter& w, ServerRequest& r) {
  // Set before anything else, so that the redirects and error pages below carry these headers as
  // well.
  SecurityHeaders(w);
  if (SessionFromRequest(r)) {
    SeeOther(w, "/");
    return;
  }
  // Each visit makes a new secret and replaces the cookie. A login form still open in another tab
  // then no longer matches and must be reloaded.
  base::Result<std::string> secret = NewLoginSecret();
  if (!secret) {
    ServerError(w, r, kStartFailed, secret.error());
    return;
  }
  SetLoginCSRFCookie(w, r, *secret);
  LoginPage page{.chrome = ChromeFor(r, "Sign in"), .csrf = *secret};
  if (deps_.saml_provider != nullptr) {
    base::Result<std::string> relay = NewLoginSecret();
    if (!relay) {
      ServerError(w, r, kStartFailed, relay.error());
      return;
    }
    // The relay value travels in the request and, further down, in a cookie. HandleSAMLACS accepts
    // the response only when the two agree.
    base::Result<identity::AuthnRequest> req = deps_.saml_provider->NewAuthnRequest(*relay);
    if (!req) {
      ServerError(w, r, "The identity provider could not build an authorization request",
                  req.error());
      return;
    }
    base::Result<std::string> url = req->RedirectURL();
    if (!url) {
      ServerError(w, r, kURLFailed, url.error());
      return;
    }
    SetLoginStateCookies(w, r, *relay, "");
    page.provider_url = std::move(*url);
  } else if (deps_.login_provider != nullptr) {
    base::Result<std::string> state = NewLoginSecret();
    if (!state) {
      ServerError(w, r, kStartFailed, state.error());
      return;
    }
    // The state ties the callback to this browser, while the nonce is handed to the provider again
    // in Exchange. They are made separately because the state comes back in the URL.
    base::Result<std::string> nonce = NewLoginSecret();
    if (!nonce) {
      ServerError(w, r, "A login could not be started because its nonce could not be generated",
                  nonce.error());
      return;
    }
    base::Result<std::string> url = LoginAuthorizationURL(r, *state, *nonce);
    if (!url) {
      ServerError(w, r, kURLFailed, url.error());
      return;
    }
    // Has to come before the redirect below, which sends the headers. It also follows the URL
    // step, so a failed URL leaves no state cookie.
    SetLoginStateCookies(w, r, *state, *nonce);
    page.provider_url = std::move(*url);
    // Repeats the condition of LoginAuthorizationURL: when the connection was used, the person
    // goes straight to the provider without seeing the login page. A connection id of blanks alone
    // does not count.
    if (!base::text::TrimSpace(QueryValue(r, "connection_id")).empty() &&
        deps_.login_provider->AsIdPInitiated() != nullptr) {
      SeeOther(w, page.provider_url);
      return;
    }
  }
  if (QueryValue(r, "signedout") == "1")
    page.notice = "You have signed out. The session was ended.";
  Render(w, r, 200, "login", page.ToValue());
}

void Server::HandleLoginPost(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  if (!CredentialPasteAllowed()) {
    Fail(w, r, 403,
         "This console signs in through its identity provider, so the direct-credential form is "
         "disabled and no session was issued. Use the provider's sign-in.");
    return;
  }
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The sign-in form could not be read: " + form.error().Message());
    return;
  }
  const std::string credential(base::text::TrimSpace(r.PostFormValue("credential")));
  if (credential.empty()) {
    Fail(w, r, 400, "The sign-in form carried no credential, so no session was issued.");
    return;
  }
  // Both tests come before Authenticate, so a form posted from another site never gets its
  // credential tried.
  if (!SameOrigin(r) || !LoginCSRFValid(r)) {
    Fail(w, r, 403,
         "The sign-in form did not carry the token this console issued, so no session was "
         "issued.");
    return;
  }
  base::Result<identity::AssertedIdentity> asserted =
      deps_.login->Authenticate(r.context, credential);
  if (!asserted) {
    Fail(w, r, 401,
         "The identity provider refused the credential, so no session was issued: " +
             asserted.error().Message());
    return;
  }
  // True means the challenge has taken over the response, so nothing more may be written and no
  // session is issued here. The sign-in cookies are still in place at that point.
  if (MFAChallengeIfRequired(w, r, *asserted)) return;
  // A failure here is 403 and not 401: the credential was accepted, but the identity has no usable
  // operator or no session could be issued.
  if (base::Result<void> ok = EstablishSession(w, r, *asserted); !ok) {
    Fail(w, r, 403, ok.error().Message());
    return;
  }
  // The direct form clears the sign-in cookies only once it has a session;
  // the provider paths clear them before the issue, once.
  ClearLoginStateCookies(w, r);
  SeeOther(w, "/");
}

void Server::HandleOIDCCallback(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  // The state is compared exactly as sent: it is an opaque echo.
  if (!CSRFEqual(QueryValue(r, "state"), CookieValue(r, kOAuthStateCookie).value_or(""))) {
    Fail(w, r, 400,
         "The sign-in callback did not carry the state this console issued, so it was refused "
         "and no session was issued.");
    return;
  }
  const std::string code(base::text::TrimSpace(QueryValue(r, "code")));
  if (code.empty()) {
    Fail(w, r, 400,
         "The sign-in callback carried no authorization code, so no session was issued.");
    return;
  }
  // A lost nonce cookie is passed on as an empty string, which leaves the decision to Exchange.
  const std::string nonce = CookieValue(r, kOAuthNonceCookie).value_or("");
  base::Result<identity::AssertedIdentity> asserted =
      deps_.login_provider->Exchange(r.context, code, nonce);
  if (!asserted) {
    Fail(w, r, 401,
         "The identity provider refused the sign-in, so no session was issued: " +
             asserted.error().Message());
    return;
  }
  if (MFAChallengeIfRequired(w, r, *asserted)) return;
  // Cleared before the issue so that a refusal also carries the deletions, since Fail completes
  // the response. After a 403 the person has to start again from the login page.
  ClearLoginStateCookies(w, r);
  if (base::Result<void> ok = EstablishSession(w, r, *asserted); !ok) {
    Fail(w, r, 403, ok.error().Message());
    return;
  }
  SeeOther(w, "/");
}

// No same-origin test here: the identity provider posts from its own origin,
// and the relay-state cookie binds the post to the browser that started.
void Server::HandleSAMLACS(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  // The relay state and the assertion are both form fields, so nothing can be checked until the
  // body, limited in size, has been parsed.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The SAML response could not be read: " + form.error().Message());
    return;
  }
  const std::string relay(base::text::TrimSpace(r.PostFormValue("RelayState")));
  // The relay state shares its cookie with the OIDC state, and it is compared before Verify, so a
  // response this browser did not ask for is never examined.
  if (!CSRFEqual(relay, CookieValue(r, kOAuthStateCookie).value_or(""))) {
    Fail(w, r, 400,
         "The SAML response did not carry the relay state this console issued, so it was refused "
         "and no session was issued.");
    return;
  }
  const std::string response(base::text::TrimSpace(r.PostFormValue("SAMLResponse")));
  if (response.empty()) {
    Fail(w, r, 400, "The SAML response carried no SAMLResponse field, so no session was issued.");
    return;
  }
  base::Result<identity::Verified> verified = deps_.saml_provider->Verify(response);
  if (!verified) {
    Fail(w, r, 401,
         "The identity provider's assertion was refused, so no session was issued: " +
             verified.error().Message());
    return;
  }
  if (MFAChallengeIfRequired(w, r, verified->identity)) return;
  ClearLoginStateCookies(w, r);
  if (base::Result<void> ok = EstablishSession(w, r, verified->identity); !ok) {
    Fail(w, r, 403, ok.error().Message());
    return;
  }
  SeeOther(w, "/");
}

void Server::HandleLogout(ResponseWriter& w, ServerRequest& r) {
  SecurityHeaders(w);
  // Without a session store there is nothing to revoke, and clearing the cookies is all that is
  // done. A request with no session cookie also gets the normal redirect, so signing out twice
  // does no harm.
  if (deps_.sessions != nullptr) {
    if (std::optional<std::string> token = CookieValue(r, kSessionCookie)) {
      // Revoking comes before clearing. If it fails, the browser keeps its cookies and can try
      // again, instead of losing the token of a session that is still alive.
      if (base::Result<void> revoked = deps_.sessions->Revoke(*token); !revoked) {
        ServerError(w, r, "The session could not be ended", revoked.error());
        return;
      }
    }
  }
  ClearSessionCookies(w, r);
  // HandleLogin shows its signed-out notice only for exactly this value.
  SeeOther(w, "/login?signedout=1");
}

}  // namespace tevu::console
