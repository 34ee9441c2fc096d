// What the platform demo's console reads besides its required stores: the
// access register, the capability registry, the resource inventory and the
// connector bindings the same run holds, each behind the console's own seam,
// so that the pages show what the walk-through did instead of saying that
// nothing is wired.
#ifndef TEVU_INTERNAL_TEVUCTL_DEMO_PLATFORM_CONSOLE_H_
#define TEVU_INTERNAL_TEVUCTL_DEMO_PLATFORM_CONSOLE_H_

#include <optional>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/capability/registry.h"
#include "internal/console/seams.h"
#include "internal/gateway/gateway.h"
#include "internal/resource/resource.h"

namespace tevu::tevuctl::demo_platform {

// The access register, read and revoked through the store, at the system
// clock's now. Safe for concurrent callers as the store is.
class PlatformEntitlements final : public console::EntitlementSource {
 public:
  // Entitlements are judged at `clock`'s now.
  PlatformEntitlements(access::AccessStore& store, const base::Clock& clock)
      : store_(store), clock_(clock) {}
  base::Result<std::vector<access::Entitlement>> Entitlements(std::string_view tenant_id,
                                                              std::string_view actor_id) override;
  base::Result<std::vector<access::Request>> Requests(std::string_view tenant_id) override;
  base::Result<void> Revoke(std::string_view tenant_id, std::string_view request_id,
                            std::string_view operator_actor) override;

 private:
  access::AccessStore& store_;
  const base::Clock& clock_;
};

// The capability registry as the console's capability source and catalogue.
class PlatformCapabilities final : public console::CapabilitySource,
                                   public console::CapabilityCatalog {
 public:
  explicit PlatformCapabilities(const tevu::capability::Registry& registry) : registry_(registry) {}
  std::optional<types::Capability> Get(std::string_view capability_id,
                                       std::string_view version) const override;
  std::optional<types::Capability> Latest(std::string_view capability_id) const override;
  base::Result<std::vector<types::Capability>> Capabilities() const override;

 private:
  const tevu::capability::Registry& registry_;
};

// The tenant's resource register.
class PlatformResources final : public console::ResourceSource {
 public:
  explicit PlatformResources(const tevu::resource::Registry& registry) : registry_(registry) {}
  std::optional<types::Resource> Get(std::string_view tenant_id,
                                     std::string_view resource_id) const override;
  base::Result<std::vector<types::Resource>> List(std::string_view tenant_id) const override;

 private:
  const tevu::resource::Registry& registry_;
};

// The gateway's bindings, which give each capability version its live path.
class PlatformConsoleBindings final : public console::BindingSource {
 public:
  explicit PlatformConsoleBindings(const gateway::BindingSource& bindings) : bindings_(bindings) {}
  std::optional<types::CapabilityBinding> Binding(std::string_view tenant_id,
                                                  std::string_view capability_id,
                                                  std::string_view version) const override;

 private:
  const gateway::BindingSource& bindings_;
};

}  // namespace tevu::tevuctl::demo_platform

#endif  // TEVU_INTERNAL_TEVUCTL_DEMO_PLATFORM_CONSOLE_H_
