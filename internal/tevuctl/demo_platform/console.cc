/*
 * Forwards the console's questions to the registers the run already holds, turning each call into
 * one call on the store or registry given at construction. Nothing is cached here, so a page asks
 * the register again on each call. The adapters hold plain references, so the registers must
 * outlive them. Revoke is the one call that changes state.
 */
#include "internal/tevuctl/demo_platform/console.h"

#include "internal/base/time/clock.h"

namespace tevu::tevuctl::demo_platform {

using base::Result;

Result<std::vector<access::Entitlement>> PlatformEntitlements::Entitlements(
    std::string_view tenant_id, std::string_view actor_id) {
  // The clock is read anew for each call, so an entitlement can be live on one page load and
  // expired on the next.
  return store_.Entitlements(tenant_id, actor_id, clock_.Now());
}

Result<std::vector<access::Request>> PlatformEntitlements::Requests(std::string_view tenant_id) {
  return store_.Requests(tenant_id);
}

Result<void> PlatformEntitlements::Revoke(std::string_view tenant_id, std::string_view request_id,
                                          std::string_view operator_actor) {
  Result<access::Request> done =
      store_.Revoke(tenant_id, request_id, operator_actor, "revoked from the console", {});
  // The console needs only success or failure, so the revoked request that the store returns is
  // dropped.
  if (!done) return done.error();
  return base::Ok();
}

std::optional<types::Capability> PlatformCapabilities::Get(std::string_view capability_id,
                                                           std::string_view version) const {
  return registry_.Get(capability_id, version);
}

std::optional<types::Capability> PlatformCapabilities::Latest(
    std::string_view capability_id) const {
  return registry_.Latest(capability_id);
}

Result<std::vector<types::Capability>> PlatformCapabilities::Capabilities() const {
  return registry_.List(capability::Filter{});
}

std::optional<types::Resource> PlatformResources::Get(std::string_view tenant_id,
                                                      std::string_view resource_id) const {
  return registry_.Get(tenant_id, resource_id);
}

Result<std::vector<types::Resource>> PlatformResources::List(std::string_view tenant_id) const {
  return registry_.List(tenant_id);
}

std::optional<types::CapabilityBinding> PlatformConsoleBindings::Binding(
    std::string_view tenant_id, std::string_view capability_id, std::string_view version) const {
  return bindings_.Binding(tenant_id, capability_id, version);
}

}  // namespace tevu::tevuctl::demo_platform
