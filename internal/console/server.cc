/*
 * Builds the console server from the dependencies it is handed, refusing any combination that
 * could not work as configured. New runs its checks first, then parses the templates, and only
 * then constructs the Server, so the constructor can rely on what New checked. The constructor
 * fills in defaults, keeps a trimmed copy of the dependencies and registers a route group for each
 * optional feature that is present. The error functions here each hand out one shared value, which
 * other code recognises through wrapping.
 */
#include <memory>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"

namespace tevu::console {
namespace {

base::Error Misconfigured(std::string_view detail) {
  // Wrapping with %w keeps the sentinel recognisable while the text names the gap, as in "console:
  // missing required dependency: work store".
  return base::text::Errorf("%w: %s", ErrMisconfigured(), detail);
}

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

}  // namespace

const base::Error& ErrMisconfigured() {
  static const base::Error e = base::Error::New("console: missing required dependency");
  return e;
}
const base::Error& ErrConfigurationInvalid() {
  static const base::Error e = base::Error::New("configuration: invalid operation");
  return e;
}
const base::Error& ErrConfigurationConflict() {
  static const base::Error e = base::Error::New("configuration: revision conflict");
  return e;
}
const base::Error& ErrConfigurationPermission() {
  static const base::Error e = base::Error::New("configuration: administrator required");
  return e;
}
const base::Error& ErrOperatorDeactivated() {
  static const base::Error e = base::Error::New("the operator is deactivated in the register");
  return e;
}

const base::Error& ErrRecordPageChanged() {
  static const base::Error e = base::Error::New(
      "The matching evidence changed. Return to the first page to read a fresh snapshot.");
  return e;
}

bool DeploymentInfo::Supplied() const {
  // The braced list holds string copies that live until the loop ends, so the views into them stay
  // valid.
  for (std::string_view s : {daemon_id, mode, mode_statement, storage_mode, listen_addr}) {
    if (!Blank(s)) return true;
  }
  return !started_at.IsZero() || !health_paths.empty();
}

// The first failed check decides the error, so a configuration with several gaps reports them one
// at a time. The pointers in deps are borrowed and must outlive the server.
base::Result<std::unique_ptr<Server>> New(const Deps& deps) {
  if (deps.work == nullptr) return Misconfigured("work store");
  if (deps.approvals == nullptr) return Misconfigured("approval store");
  if (deps.journal == nullptr) return Misconfigured("journal store");
  if (deps.directory == nullptr) {
    return Misconfigured(
        "directory registry; without it the console cannot tell an operator from an agent");
  }
  if (deps.auth == nullptr) {
    return Misconfigured(
        "authenticator; an unauthenticated console would attribute decisions to a name "
        "supplied in a form field");
  }
  if (deps.sessions != nullptr && deps.login == nullptr) {
    return Misconfigured(
        "session login; a session store without an authenticator would issue sessions to "
        "nobody");
  }
  if (deps.sessions != nullptr && Blank(deps.login_tenant)) {
    return Misconfigured("session login; a console session must name the tenant it belongs to");
  }
  if (deps.login_provider != nullptr && deps.sessions == nullptr) {
    return Misconfigured(
        "interactive login; an authorization-code flow has nowhere to put the session it "
        "establishes");
  }
  if (deps.saml_provider != nullptr && deps.sessions == nullptr) {
    return Misconfigured(
        "SAML login; an assertion consumer service has nowhere to put the session it "
        "establishes");
  }
  // Reached only when sessions are present, since either provider without a session store has been
  // refused above.
  if (deps.saml_provider != nullptr && deps.login_provider != nullptr) {
    return Misconfigured(
        "interactive login; an OIDC provider and a SAML service provider are both configured, "
        "and two authorities for one subject make two records of who an operator is. "
        "Configure one");
  }
  if (deps.roles != nullptr && Blank(deps.policy_bundle_id)) {
    return Misconfigured(
        "role gate; a console that seals operator writes must name the policy bundle they are "
        "recorded under");
  }
  base::Result<base::html::Set> templates = ParseTemplates();
  // Wraps the parser's error and not ErrMisconfigured, so a broken template is not mistaken for a
  // missing dependency.
  if (!templates) return base::text::Errorf("console: parse templates: %w", templates.error());
  return std::unique_ptr<Server>(new Server(deps, std::move(*templates)));
}

namespace {

// Works on its own copy, leaving the caller's Deps unchanged. A data_dir of blanks becomes empty,
// which the setup handlers take to mean that there is no durable storage.
Deps Normalised(Deps d) {
  d.login_tenant = Trimmed(d.login_tenant);
  d.data_dir = Trimmed(d.data_dir);
  d.workspace_label = Trimmed(d.workspace_label);
  return d;
}

}  // namespace

// Dereferences deps.directory without a check, so it must run only after New has accepted the
// dependencies. A pending cap of 0 selects the default, and a null clock selects the system clock.
// The MFA store is built from clock_, so clock_ must stay declared before mfa_pending_.
Server::Server(const Deps& deps, base::html::Set templates)
    : deps_(Normalised(deps)),
      pending_access_cap_(deps.max_pending_access_requests == 0 ? kDefaultMaxPendingAccessRequests
                                                                : deps.max_pending_access_requests),
      clock_(deps.clock != nullptr ? deps.clock : &base::SystemClockInstance()),
      actor_lister_(deps.directory->AsActorLister()),
      manager_reader_(deps.directory->AsManagerReader()),
      tmpl_(std::move(templates)),
      mfa_pending_(deps.mfa != nullptr ? std::make_unique<MFAPendingStore>(*clock_) : nullptr) {
  Routes(protected_);
  if (deps_.sessions != nullptr) PublicRoutes(public_.emplace());
  if (deps_.approval_links != nullptr) BindRoutes(bind_.emplace());
  if (deps_.mfa != nullptr) MFAPublicRoutes(mfa_public_.emplace());
  // The handler captures this, so the Server must keep its address. Moving the unique_ptr that New
  // returns does not move the object.
  handler_ = [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    Dispatch(w, r);
  };
}

}  // namespace tevu::console
