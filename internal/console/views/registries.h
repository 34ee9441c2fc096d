// The registries and the access register as the console's views read them:
// capability versions, the resource inventory, a capability's wired connector
// path, and the access register's entitlements and requests. The program that
// wires the console implements them; every implementation must be safe to
// call from several threads at once, since neither the views nor the console
// add a lock around them.
//
//   std::optional<types::Capability> cap = src.capabilities->Latest("crm.read");
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_REGISTRIES_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_REGISTRIES_H_

#include <optional>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/types/capability.h"
#include "internal/types/resource.h"

namespace tevu::console::views {

// The registry's full list of capability versions.
class CapabilityCatalog {
 public:
  virtual ~CapabilityCatalog() = default;
  [[nodiscard]] virtual base::Result<std::vector<types::Capability>> Capabilities() const = 0;
};

// One capability version, or the latest active one.
class CapabilitySource {
 public:
  virtual ~CapabilitySource() = default;
  virtual std::optional<types::Capability> Get(std::string_view capability_id,
                                               std::string_view version) const = 0;
  virtual std::optional<types::Capability> Latest(std::string_view capability_id) const = 0;
};

// The resource inventory of each tenant.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  virtual std::optional<types::Resource> Get(std::string_view tenant_id,
                                             std::string_view resource_id) const = 0;
  [[nodiscard]] virtual base::Result<std::vector<types::Resource>> List(
      std::string_view tenant_id) const = 0;
};

// The wired connector path of a capability version.
class BindingSource {
 public:
  virtual ~BindingSource() = default;
  virtual std::optional<types::CapabilityBinding> Binding(std::string_view tenant_id,
                                                          std::string_view capability_id,
                                                          std::string_view version) const = 0;
};

// The read side of the access register, and revocation.
class EntitlementSource {
 public:
  virtual ~EntitlementSource() = default;
  [[nodiscard]] virtual base::Result<std::vector<access::Entitlement>> Entitlements(
      std::string_view tenant_id, std::string_view actor_id) = 0;
  [[nodiscard]] virtual base::Result<std::vector<access::Request>> Requests(
      std::string_view tenant_id) = 0;
  [[nodiscard]] virtual base::Result<void> Revoke(std::string_view tenant_id,
                                                  std::string_view request_id,
                                                  std::string_view operator_actor) = 0;
};

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_REGISTRIES_H_
