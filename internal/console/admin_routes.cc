// The routes of the administration interface, registered once each.
#include "internal/console/console.h"

namespace tevu::console {

// Binds each administration path to its Server handler on the mux it is given. Two groups are
// delegated to RoutesPolicyAdmin and RoutesConfigurationAdmin. Paths that read and write share one
// pattern under GET and POST, each with its own handler.
void Server::RoutesAdministration(base::http::Mux& mux) {
  mux.Handle("GET /api/deployment/freeze", Bind(&Server::HandleFreezeStatus));
  mux.Handle("POST /api/deployment/freeze", Bind(&Server::HandleFreezeChange));
  mux.Handle("GET /api/policies", Bind(&Server::HandleAPIPolicies));
  RoutesPolicyAdmin(mux);
  RoutesConfigurationAdmin(mux);
  mux.Handle("POST /api/integration-ops/{action}", Bind(&Server::HandleIntegrationOpsAction));
  mux.Handle("GET /api/operations", Bind(&Server::HandleAPIOperations));
  mux.Handle("GET /api/operations/{requestID}", Bind(&Server::HandleAPIOperationsDetail));
  mux.Handle("GET /api/setup", Bind(&Server::HandleSetup));
  mux.Handle("POST /api/setup", Bind(&Server::HandleSetupSave));
}

}  // namespace tevu::console
