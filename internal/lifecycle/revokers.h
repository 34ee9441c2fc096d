// The two programmatic revokers: "secret-store" deletes a credential's secret
// reference from custody, "surface-registry" moves a surface to the
// deprovisioned state in the surface register. Each reads back after its
// write and confirms only what it then observes.
#ifndef TEVU_INTERNAL_LIFECYCLE_REVOKERS_H_
#define TEVU_INTERNAL_LIFECYCLE_REVOKERS_H_

#include <functional>
#include <string>

#include "internal/lifecycle/offboard.h"

namespace tevu::secret {
class Store;
}
namespace tevu::surface {
class Registry;
}

namespace tevu::lifecycle {

inline constexpr std::string_view kSecretStoreRevoker = "secret-store";
inline constexpr std::string_view kSurfaceRegistryRevoker = "surface-registry";

// Handles "credential". `store` and `now` are borrowed; an absent `now`
// reads the system clock. Evidence carries the moment in UTC. A reference
// custody does not hold is confirmed as nothing to revoke only when the
// store's access log (a secret::Custody's) records its deletion; one it
// never held is not confirmed, since the credential meant may still be held.
struct SecretRevoker final : Revoker {
  secret::Store* store = nullptr;
  std::function<base::Time()> now;

  bool Handles(std::string_view kind) const override { return kind == "credential"; }
  std::string Name() const override { return std::string(kSecretStoreRevoker); }
  [[nodiscard]] base::Result<Evidence> Revoke(const base::Context* ctx,
                                              const Holding& holding) override;
};

// Handles "surface". Never calls the surface's provider.
struct SurfaceRevoker final : Revoker {
  surface::Registry* registry = nullptr;
  std::function<base::Time()> now;

  bool Handles(std::string_view kind) const override { return kind == "surface"; }
  std::string Name() const override { return std::string(kSurfaceRegistryRevoker); }
  [[nodiscard]] base::Result<Evidence> Revoke(const base::Context* ctx,
                                              const Holding& holding) override;
};

}  // namespace tevu::lifecycle

#endif  // TEVU_INTERNAL_LIFECYCLE_REVOKERS_H_
