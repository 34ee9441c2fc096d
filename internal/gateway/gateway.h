// The gateway's view of an actor's authority: what its registered scopes or,
// failing them, one of its live access entitlements let it do with one
// capability, and which registered version an action names.
//
//   Gateway gw{.directory = dir, .capabilities = reg, .access = entitlements};
//   Result<types::Scope> s = gw.AuthorizeCapability("t1", "a1", cap, RiskTier::kR2, 40, now);
//   if (!s) reason = s.error().Message();  // the sentence that says why not
//
// Nothing is kept between calls: every action reads the entitlements afresh at
// its own instant. When they cannot be read nothing is authorised, not even
// what the registered scopes alone allow. Safe from any number of threads as
// long as the sources are.
#ifndef TEVU_INTERNAL_GATEWAY_GATEWAY_H_
#define TEVU_INTERNAL_GATEWAY_GATEWAY_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/directory/directory.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"
#include "internal/types/tier.h"

namespace tevu::gateway {

// The standing result of a granted access request, as far as authority reads it.
struct Entitlement {
  std::string capability;  // an id, optionally "@" and a version pin
  types::RiskTier tier = types::RiskTier::kR0;
  double budget_usd = 0;  // the per-action cap; 0 or less: no cap
  base::Time expires_at;  // unset: expired
  std::string request_id;
  types::AccessDuration duration;  // empty reads as just_in_time
  access::Window window;
  std::string lapsed_reason;
  base::Time revoked_at;
  std::string revoked_by;
  types::Scope scope;  // what the entitlement allows when usable

  friend bool operator==(const Entitlement&, const Entitlement&) = default;
};

// Where an actor's entitlements come from (the access register). The list is
// in the register's order: latest expiry first, equal expiries by request id.
class EntitlementSource {
 public:
  virtual ~EntitlementSource() = default;
  [[nodiscard]] virtual base::Result<std::vector<Entitlement>> Entitlements(
      std::string_view tenant_id, std::string_view actor_id, base::Time now) const = 0;
};

// What an actor may do with one capability, and the entitlement it came from
// (none when the registered scopes authorised).
struct Authority {
  types::Scope scope;
  std::optional<Entitlement> entitlement;
};

// The kinds of entitlement refusal, in the order a refusal is preferred in
// reverse: a bound reason tells the most.
enum class EntitlementBlockKind : int {
  kBlockRevoked = 0,
  kBlockLapsed = 1,
  kBlockWindow = 2,
  kBlockExpired = 3,
  kBlockBound = 4,
};

// The first refusal of each kind met while scanning.
struct EntitlementRefusals {
  std::optional<Entitlement> expired;
  std::optional<Entitlement> revoked;
  std::optional<base::Error> lapsed_err;
  std::optional<base::Error> window_err;
  std::optional<base::Error> bound_err;
};

struct EntitlementBlock {
  bool blocked = false;
  EntitlementBlockKind kind = EntitlementBlockKind::kBlockRevoked;
  std::optional<base::Error> reason;
};

struct EntitlementScanResult {
  std::optional<Authority> authority;  // set when a usable entitlement was found
  EntitlementRefusals refusals;
};

// Splits a capability reference at its last "@": (id, pin); no "@" or a
// trailing "@" leaves the pin empty.
std::pair<std::string_view, std::string_view> SplitScopePin(std::string_view ref);
// The capability's id without any pin, then "@" and its version when it has one.
std::string CapabilityScopeKey(const types::Capability& c);

// The pure steps of the authority computation.
EntitlementBlock EntitlementBlocker(const Entitlement& e, const types::Capability& c,
                                    types::RiskTier tier, double amount_usd, base::Time now);
EntitlementScanResult EntitlementScan(const std::vector<Entitlement>& entitlements,
                                      const types::Capability& c, types::RiskTier tier,
                                      double amount_usd, base::Time now);
base::Error EntitlementVerdict(const EntitlementRefusals& refusals,
                               const base::Error& directory_refusal);

// The gateway's sources. `access` may be absent: then no actor holds an
// entitlement.
struct Gateway {
  std::shared_ptr<const directory::Registry> directory;
  std::shared_ptr<const capability::Registry> capabilities;
  std::shared_ptr<const EntitlementSource> access;

  // The actor's entitlements; empty without an access register. A read
  // failure is refused with the fail-closed sentence naming it.
  [[nodiscard]] base::Result<std::vector<Entitlement>> ActorEntitlements(std::string_view tenant_id,
                                                                         std::string_view actor_id,
                                                                         base::Time now) const;
  // The effective authority for one action: the directory's scope when it
  // authorises, else the first usable entitlement, else the most telling
  // refusal.
  [[nodiscard]] base::Result<Authority> AuthorityFrom(std::string_view tenant_id,
                                                      std::string_view actor_id,
                                                      const std::vector<Entitlement>& entitlements,
                                                      const types::Capability& c,
                                                      types::RiskTier tier, double amount_usd,
                                                      base::Time now) const;
  // Reads the entitlements, then AuthorityFrom; the authority's scope.
  [[nodiscard]] base::Result<types::Scope> AuthorizeCapability(
      std::string_view tenant_id, std::string_view actor_id, const types::Capability& c,
      types::RiskTier tier, double amount_usd, base::Time now) const;
  // The registered version an action names: the registry's resolution, or,
  // when the actor holds no scope for it, the version an entitlement names.
  [[nodiscard]] base::Result<types::Capability> ResolveCapability(std::string_view tenant_id,
                                                                  std::string_view actor_id,
                                                                  std::string_view capability_id,
                                                                  base::Time now) const;
  [[nodiscard]] base::Result<types::Capability> ResolveCapabilityWith(
      std::string_view tenant_id, std::string_view actor_id, std::string_view capability_id,
      const std::vector<Entitlement>& entitlements, base::Time now) const;
};

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_GATEWAY_H_
