// Withdrawing what a person still holds: the port through which the
// directory import revokes a deactivated person's live access entitlements
// before it records the person as gone.
#ifndef TEVU_INTERNAL_IDENTITY_REVOCATION_H_
#define TEVU_INTERNAL_IDENTITY_REVOCATION_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace tevu::identity {

// One entitlement that is usable now.
struct LiveEntitlement {
  std::string request_id;  // the access request that issued it
  std::string capability;
};

// Reads and revokes a person's live entitlements; the access register
// implements it.
class EntitlementRevocation {
 public:
  virtual ~EntitlementRevocation() = default;
  // The actor's entitlements usable at `now`, by request id bytewise.
  [[nodiscard]] virtual base::Result<std::vector<LiveEntitlement>> LiveEntitlements(
      const base::Context* ctx, std::string_view tenant_id, std::string_view actor_id,
      base::Time now) = 0;
  [[nodiscard]] virtual base::Result<void> RevokeEntitlement(
      const base::Context* ctx, std::string_view tenant_id, std::string_view request_id,
      std::string_view by, std::string_view reason, base::Time at) = 0;
};

// Revokes every entitlement of the actor live at `at`, in order, and returns
// the revoked request ids (none when nothing was live). `description` names
// the act in messages: "identity: %s was refused because the live
// entitlements could not be read: %w" and "identity: %s was refused because
// the entitlement %s (%s) could not be revoked, so the person stays active:
// %w" (request id, capability). The first failure stops; what was revoked
// before it stays revoked.
[[nodiscard]] base::Result<std::vector<std::string>> RevokeLiveEntitlements(
    const base::Context* ctx, EntitlementRevocation& port, std::string_view description,
    std::string_view tenant_id, std::string_view actor_id, std::string_view by,
    std::string_view reason, base::Time at);

// The port over the access register: its usable entitlements of the actor,
// by request id, and its revocation. The register must outlive the port.
class AccessEntitlementRevocation final : public EntitlementRevocation {
 public:
  explicit AccessEntitlementRevocation(access::AccessStore& store) : store_(store) {}
  base::Result<std::vector<LiveEntitlement>> LiveEntitlements(const base::Context* ctx,
                                                              std::string_view tenant_id,
                                                              std::string_view actor_id,
                                                              base::Time now) override;
  base::Result<void> RevokeEntitlement(const base::Context* ctx, std::string_view tenant_id,
                                       std::string_view request_id, std::string_view by,
                                       std::string_view reason, base::Time at) override;

 private:
  access::AccessStore& store_;
};

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_REVOCATION_H_
