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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/approval/policy_set.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/directory/directory.h"
#include "internal/gateway/auth.h"
#include "internal/policy/bundle.h"
#include "internal/policy/decision.h"
#include "internal/surface/budget.h"
#include "internal/transport/transport.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/manager.h"
#include "internal/types/model.h"
#include "internal/types/scope.h"
#include "internal/types/tier.h"
#include "internal/types/work.h"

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

// The entitlement source over the access register: its entitlements of the
// actor in its order, each with the scope it allows. The register must
// outlive the source.
class AccessEntitlements final : public EntitlementSource {
 public:
  explicit AccessEntitlements(access::AccessStore& store) : store_(store) {}
  base::Result<std::vector<Entitlement>> Entitlements(std::string_view tenant_id,
                                                      std::string_view actor_id,
                                                      base::Time now) const override;

 private:
  access::AccessStore& store_;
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

// What a decision has established so far, copied into the journal intent of
// its record.
struct DecisionFacts {
  std::string intent_id;  // the derived intent id
  // The id a record is written under: a fresh "int" id until the decision
  // is written ahead, then the intent id. A refusal keeps the fresh one, so
  // it never occupies the intent id and a retry is decided afresh.
  std::string record_id;
  std::string payload_hash;
  types::RiskTier cap_tier = types::RiskTier::kR0;  // declared, then registered
  bool brokered = false;
  std::string cap_id;  // the resolved capability id, without a version pin
  std::string cap_version;
  std::string identity_source;
  std::string custody;  // the binding's custody kind name; empty without one
  std::string resource_id;
  std::string data_class;
  std::string correlation_id;
  std::string parent_intent_id;
  std::string contract_id;
  std::string work_id;
  uint64_t work_rev = 0;
  std::vector<std::string> required_approvals;
  std::string budget_grant_id;
  base::Time observation_expires_at;                   // set only under pass-through custody
  types::EffectKey effect_key;                         // set only for a work-bound action
  types::Action action = types::Action::kUnspecified;  // none until resolved
  double amount_at_risk = 0;                           // the request's amount in USD
  types::ModelRef model;                               // the requester's registered model
  std::string requester_sponsor;
  std::string sponsor;  // the work item's sponsor
  types::ManagerSet requester_managers;
  types::ManagerSource requester_manager_source = types::ManagerSource::kLegacy;
  // The work's automated-approval opt-in, recorded by its own sponsor.
  bool work_opt_in = false;
  std::string work_opt_in_sponsor;
  base::Time work_opt_in_at;
  // Written by the gate.
  std::string approval_policy_id;
  bool human_free_approval = false;
  // Written from the gate's result by the pipeline.
  std::string approval_id;
  std::string pending_approval_id;
};

// A period budget grant that governs an action, and what its period has
// committed so far.
struct BudgetLookup {
  surface::BudgetGrant grant;
  double committed = 0;
  bool found = false;
};

// Where period budget grants come from.
class BudgetSource {
 public:
  virtual ~BudgetSource() = default;
  [[nodiscard]] virtual base::Result<BudgetLookup> BudgetFor(std::string_view tenant_id,
                                                             std::string_view actor_id,
                                                             std::string_view work_id,
                                                             std::string_view capability_id,
                                                             base::Time at) const = 0;
};

// What the approval gate answers: the deciding or pending approval's id, and
// the refusal (empty when the action may go on).
struct GateResult {
  std::string approval_id;
  std::string refusal;
  friend bool operator==(const GateResult&, const GateResult&) = default;
};

// The gateway's sources. `access`, `approvals`, `approval_policies`, `budgets`
// and `bundle` may be absent.
struct Gateway {
  std::shared_ptr<const directory::Registry> directory;
  std::shared_ptr<const capability::Registry> capabilities;
  std::shared_ptr<const EntitlementSource> access;
  std::shared_ptr<approval::Store> approvals;
  std::shared_ptr<const approval::PolicySet> approval_policies;
  base::Duration approval_ttl = base::Duration::kHour * 24;
  std::shared_ptr<const BudgetSource> budgets;
  std::shared_ptr<const policy::Bundle> bundle;
  // The tenant this gateway serves; empty: any.
  std::string tenant;
  // Which identity source each tenant's callers use; null: bearer tokens only.
  std::shared_ptr<const transport::Config> transport;
  // Checks bearer tokens; null admits no bearer caller.
  std::shared_ptr<const HMACTokenAuthenticator> authenticator;

  // The proven caller of one request, from its credentials. `claimed_tenant`
  // (trimmed; empty means the gateway's tenant) picks the transport policy.
  // Every refusal wraps ErrUnauthenticated. A token for another tenant than
  // the one the gateway serves is refused, with or without a transport policy.
  [[nodiscard]] base::Result<Caller> ResolveCaller(std::string_view claimed_tenant,
                                                   const CallerCredentials& creds) const;

  // The approval step of a decision the policy bundle allowed: settles the
  // governing approval policy, refuses an automated path the work has not
  // opted into, counts the intent's approvals raised under the bundle in
  // force, and names the deciding approval or refuses, pointing to a pending
  // approval it found or raised. Appends its notes to `d.reason` and writes
  // the policy id and the automated-path flag into `facts`.
  GateResult ApprovalGate(std::string_view tenant_id, std::string_view actor_id,
                          DecisionFacts& facts, policy::Decision& d, base::Time now) const;
  // The overage policy id of a period budget grant the action would cross
  // under "require_approval"; empty when there is none.
  [[nodiscard]] base::Result<std::string> GrantOveragePolicyID(const DecisionFacts& facts,
                                                               std::string_view tenant_id,
                                                               std::string_view actor_id,
                                                               base::Time now) const;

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
