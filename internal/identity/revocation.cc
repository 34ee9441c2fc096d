/*
 * Withdraws an actor's usable entitlements one by one through a port, and implements that port
 * over the access store. RevokeLiveEntitlements reads the list once and passes the same time to
 * the read and to each revocation. The port checks the context at the start of each call, so a
 * cancellation midway stops the loop at the next entitlement.
 */
#include "internal/identity/revocation.h"

#include <algorithm>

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
      // The ids revoked so far are not returned with the error, so a caller cannot learn them from
      // it.
      return Errorf(
          "identity: %s was refused because the entitlement %s (%s) could not be revoked, so the "
          "person stays active: %w",
          description, e.request_id, e.capability, ok.error());
    }
    revoked.push_back(e.request_id);
  }
  return revoked;
}

base::Result<std::vector<LiveEntitlement>> AccessEntitlementRevocation::LiveEntitlements(
    const base::Context* ctx, std::string_view tenant_id, std::string_view actor_id,
    base::Time now) {
  if (ctx != nullptr && ctx->Err()) return *ctx->Err();
  auto all = store_.Entitlements(tenant_id, actor_id, now);
  if (!all) return all.error();
  std::vector<LiveEntitlement> out;
  for (const access::Entitlement& e : *all) {
    // The store's answer is filtered again, so only entitlements usable at this time are passed
    // on.
    if (e.Usable(now)) out.push_back(LiveEntitlement{e.request_id, e.capability});
  }
  // The loop above revokes in this order, which makes it predictable which entitlements a failure
  // leaves untouched.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.request_id < b.request_id; });
  return out;
}

base::Result<void> AccessEntitlementRevocation::RevokeEntitlement(
    const base::Context* ctx, std::string_view tenant_id, std::string_view request_id,
    std::string_view by, std::string_view reason, base::Time at) {
  // A null context means the call cannot be cancelled.
  if (ctx != nullptr && ctx->Err()) return *ctx->Err();
  auto r = store_.Revoke(tenant_id, request_id, by, reason, at);
  if (!r) return r.error();
  return base::Ok();
}

}  // namespace tevu::identity
