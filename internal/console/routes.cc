#include <string_view>

#include "internal/console/console.h"
#include "internal/console/render.h"

namespace tevu::console {

using base::http::Mux;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

constexpr std::string_view kNoPage = "There is no page at that address.";

bool IsMFAPublicPath(std::string_view path) {
  return path == "/mfa/challenge" || path == "/mfa/recovery";
}

bool IsBindPath(std::string_view path) { return path == "/approvals/bind"; }

bool IsPublicPath(std::string_view path) {
  return path == "/login" || path == "/oidc/callback" || path == "/saml/acs";
}

// One row of the protected route table.
struct Row {
  std::string_view pattern;
  void (Server::*handler)(ResponseWriter&, ServerRequest&);
};

}  // namespace

// Paths are compared byte for byte: "/Login" is not a sign-in path.
void Server::Dispatch(ResponseWriter& w, ServerRequest& r) {
  // A browser that reached the console over TLS is told to keep to TLS for
  // this host, on every answer, a refusal included.
  if (r.tls != nullptr) w.header().Set("Strict-Transport-Security", "max-age=31536000");
  if (mfa_public_ && IsMFAPublicPath(r.path)) {
    mfa_public_->Serve(w, r);
  } else if (bind_ && IsBindPath(r.path)) {
    bind_->Serve(w, r);
  } else if (public_ && IsPublicPath(r.path)) {
    public_->Serve(w, r);
  } else {
    Authenticated(w, r);
  }
}

base::http::Handler Server::Bind(Route route) {
  return [this, route](ResponseWriter& w, ServerRequest& r) { (this->*route)(w, r); };
}

// The protected route table, behind the operator middleware.
void Server::Routes(Mux& mux) {
  static constexpr Row kTable[] = {
      {"GET /{$}", &Server::HandleOverview},
      {"GET /work", &Server::HandleWorkList},
      {"GET /work/{id}", &Server::HandleWorkDetail},
      {"GET /evidence/{workID}", &Server::HandleEvidence},
      {"GET /approvals", &Server::HandleApprovals},
      {"POST /approvals/{id}/decide", &Server::HandleDecide},
      {"GET /api/approvals", &Server::HandleAPIApprovals},
      {"POST /api/approvals/{id}/decide", &Server::HandleAPIDecide},
      {"GET /api/records", &Server::HandleAPIRecords},
      {"GET /api/records/{workID}", &Server::HandleAPIRecordDetail},
      {"GET /adoption", &Server::HandleAdoption},
      {"GET /adoption.json", &Server::HandleAdoptionJSON},
      {"GET /adoption/records", &Server::HandleAdoptionRecords},
      {"GET /spend", &Server::HandleSpend},
      {"GET /api/spend", &Server::HandleAPISpend},
      {"GET /app", &Server::HandleSPA},   // the single-page-app shell
      {"GET /app/", &Server::HandleSPA},  // and every path below it
      {"GET /api/theme", &Server::HandleAPITheme},
      {"GET /tenant-assets/{name}", &Server::HandleTenantAsset},
      {"GET /api/settings/appearance", &Server::HandleAPIAppearance},
      {"POST /api/settings/appearance", &Server::HandleAPIAppearanceSave},
      {"GET /cockpit", &Server::HandleCockpit},
      {"GET /cockpit/{actorID}", &Server::HandleCockpitAgent},
      {"GET /reach", &Server::HandleReachIndex},
      {"GET /reach/{actorID}", &Server::HandleReachActor},
      {"GET /outcome/{intentID}", &Server::HandleOutcome},
      {"GET /estate", &Server::HandleEstate},
      {"GET /estate.json", &Server::HandleEstateJSON},
      {"GET /federation", &Server::HandleFederation},
      {"GET /federation.json", &Server::HandleFederationJSON},
      {"GET /federation/records", &Server::HandleFederationRecords},
      {"GET /api/overview", &Server::HandleAPIOverview},
      {"GET /api/outcomes", &Server::HandleAPIOutcomes},
      {"GET /api/integrations", &Server::HandleAPIIntegrations},
      {"GET /api/deployment", &Server::HandleAPIDeployment},
  };
  for (const Row& row : kTable) mux.Handle(row.pattern, Bind(row.handler));
  RegisterAccessRoutes(mux);
  RegisterAgentRoutes(mux);
  if (deps_.sessions != nullptr) mux.Handle("POST /logout", Bind(&Server::HandleLogout));
  if (deps_.mfa != nullptr) RegisterMFARoutes(mux);
  RoutesWorkflows(mux);
  RoutesAdministration(mux);
  // Everything no pattern matches, a known path asked with another method
  // included, is answered 404 on the error page.
  mux.Handle("/", Bind(&Server::HandleNotFound));
}

// The sign-in routes, for people who are not signed in yet.
void Server::PublicRoutes(Mux& mux) {
  mux.Handle("GET /login", Bind(&Server::HandleLogin));
  mux.Handle("POST /login", Bind(&Server::HandleLoginPost));
  if (deps_.login_provider != nullptr) {
    mux.Handle("GET /oidc/callback", Bind(&Server::HandleOIDCCallback));
  }
  if (deps_.saml_provider != nullptr) mux.Handle("POST /saml/acs", Bind(&Server::HandleSAMLACS));
  mux.Handle("/", Bind(&Server::HandleNotFound));
}

// The approval-link routes; without a catch-all, another method answers 405.
void Server::BindRoutes(Mux& mux) {
  mux.Handle("GET /approvals/bind", Bind(&Server::HandleBindShow));
  mux.Handle("POST /approvals/bind", Bind(&Server::HandleBindSubmit));
}

// The second-factor routes of a sign-in in progress.
void Server::MFAPublicRoutes(Mux& mux) {
  mux.Handle("POST /mfa/challenge", Bind(&Server::HandleMFAChallenge));
  mux.Handle("POST /mfa/recovery", Bind(&Server::HandleMFARecovery));
  mux.Handle("/", Bind(&Server::HandleNotFound));
}

void Server::HandleNotFound(ResponseWriter& w, ServerRequest& r) { NotFound(w, r, kNoPage); }

}  // namespace tevu::console
