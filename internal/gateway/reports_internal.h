// Small steps the report and read routes share: the resource check of a
// listed capability, the write of a governance read record, a binding's
// custody kind, and the JSON answers. Private to the gateway.
#ifndef TEVU_INTERNAL_GATEWAY_REPORTS_INTERNAL_H_
#define TEVU_INTERNAL_GATEWAY_REPORTS_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/http/server.h"
#include "internal/gateway/auth.h"
#include "internal/gateway/keyed_mutex.h"
#include "internal/journal/journal.h"
#include "internal/policy/bundle.h"
#include "internal/resource/resource.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"

namespace tevu::gateway {

class BindingSource;

namespace reports_internal {

using gateway::KeyedLockGuard;

// Whether the capability's registered resource and data class pass: the
// resource is registered for the tenant (a named resource needs a registry)
// and within the scope's resource and data-class restrictions.
bool ResourceCheckPasses(const resource::Registry* resources, std::string_view tenant_id,
                         const types::Capability& c, const types::Scope& scope);

// Binds the replay commitments of a governance read (the caller's tenant and
// actor, `capability`, tier R0, the record's amount at risk) and writes the
// record: "gateway: bind %s replay: %w", "gateway: %s record: %w".
[[nodiscard]] base::Result<void> WriteGovernanceRead(journal::Store& journal,
                                                     const policy::Bundle* bundle,
                                                     journal::AuditRecord rec, const Caller& caller,
                                                     std::string_view capability,
                                                     std::string_view label);

// The custody kind name of the capability version's binding in the tenant;
// empty without a binding source or a binding.
std::string CustodyKindOf(const BindingSource* bindings, std::string_view tenant_id,
                          std::string_view capability_id, std::string_view version);

// Answers `status` with {"reason": reason}.
void WriteReason(base::http::ResponseWriter& w, int status, std::string_view reason);

}  // namespace reports_internal
}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_REPORTS_INTERNAL_H_
