/*
 * Filters listed capabilities, records governance reads and shapes small answers through free
 * functions that hold no state of their own. The lookups turn an absent source into a refusal or
 * an empty name, whereas a journal failure goes back to the caller as a labelled error.
 */
#include "internal/gateway/reports_internal.h"

#include <algorithm>

#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/handler.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway::reports_internal {

bool ResourceCheckPasses(const resource::Registry* resources, std::string_view tenant_id,
                         const types::Capability& c, const types::Scope& scope) {
  if (!c.resource_id.empty()) {
    // The resource a listing names must come from a registration.
    if (resources == nullptr || !resources->Get(tenant_id, c.resource_id)) return false;
  }
  // An empty list sets no limit, but a non-empty one also turns away a capability that names no
  // resource. With {r1, r2}, r2 passes while r3 and an empty id fail.
  if (!scope.resource_ids.empty()) {
    if (c.resource_id.empty()) return false;
    if (std::find(scope.resource_ids.begin(), scope.resource_ids.end(), c.resource_id) ==
        scope.resource_ids.end()) {
      return false;
    }
  }
  if (!scope.data_classes.empty() && std::find(scope.data_classes.begin(), scope.data_classes.end(),
                                               c.data_class) == scope.data_classes.end()) {
    return false;
  }
  return true;
}

base::Result<void> WriteGovernanceRead(journal::Store& journal, const policy::Bundle* bundle,
                                       journal::AuditRecord rec, const Caller& caller,
                                       std::string_view capability, std::string_view label) {
  // The amount is read from rec here, before the record is moved into the journal below.
  const policy::Request req{
      .tenant_id = caller.tenant_id,
      .actor_id = caller.actor_id,
      .capability = std::string(capability),
      .tier = types::RiskTier::kR0,
      .amount_usd = rec.intent.amount_at_risk_usd,
  };
  const std::string bundle_hash = bundle != nullptr ? bundle->BundleHash() : std::string();
  // Binding works on rec itself, so it has to come before the move. A failed bind returns with
  // nothing written.
  if (base::Result<void> r = journal::BindReplay(rec, bundle_hash, req); !r) {
    return base::text::Errorf("gateway: bind %s replay: %w", label, r.error());
  }
  if (base::Result<void> r = journal.Record(std::move(rec)); !r) {
    return base::text::Errorf("gateway: %s record: %w", label, r.error());
  }
  return base::Ok();
}

std::string CustodyKindOf(const BindingSource* bindings, std::string_view tenant_id,
                          std::string_view capability_id, std::string_view version) {
  if (bindings == nullptr) return "";
  // An unbound version and an absent source give the same empty name, so the caller cannot tell
  // them apart.
  std::optional<types::CapabilityBinding> b = bindings->Binding(tenant_id, capability_id, version);
  if (!b) return "";
  return types::String(b->custody);
}

void WriteReason(base::http::ResponseWriter& w, int status, std::string_view reason) {
  base::json::Value v = base::json::Value::EmptyObject();
  v.Set("reason", base::json::Value::FromString(std::string(reason)));
  WriteJSON(w, status, v);
}

}  // namespace tevu::gateway::reports_internal
