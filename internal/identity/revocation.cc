#include "internal/identity/revocation.h"

#include "internal/base/text/format.h"

namespace tevu::identity {

using base::text::Errorf;

base::Result<std::vector<std::string>> RevokeLiveEntitlements(
    const base::Context* ctx, EntitlementRevocation& port, std::string_view description,
    std::string_view tenant_id, std::string_view actor_id, std::string_view by,
    std::string_view reason, base::Time at) {
  base::Result<std::vector<LiveEntitlement>> live =
      port.LiveEntitlements(ctx, tenant_id, actor_id, at);
  if (!live) {
    return Errorf("identity: %s was refused because the live entitlements could not be read: %w",
                  description, live.error());
  }
  std::vector<std::string> revoked;
  for (const LiveEntitlement& e : *live) {
    if (base::Result<void> ok =
            port.RevokeEntitlement(ctx, tenant_id, e.request_id, by, reason, at);
        !ok) {
      return Errorf(
          "identity: %s was refused because the entitlement %s (%s) could not be revoked, so the "
          "person stays active: %w",
          description, e.request_id, e.capability, ok.error());
    }
    revoked.push_back(e.request_id);
  }
  return revoked;
}

}  // namespace tevu::identity
