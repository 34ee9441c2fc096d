// The interfaces through which the console reaches what it does not own: the
// authenticator of bearer tokens, the sign-in providers, the role model, the
// registries and the access register. The program that wires the console
// implements them; every implementation must be safe to call from several
// threads at once, since the console adds no lock around them.
//
// Optional abilities are asked for through the As... accessors, which answer
// nullptr when an implementation lacks the ability.
#ifndef TEVU_INTERNAL_CONSOLE_SEAMS_H_
#define TEVU_INTERNAL_CONSOLE_SEAMS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/approval/channel/records.h"
#include "internal/approval/quorum.h"
#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/time/time.h"
#include "internal/console/views/registries.h"
#include "internal/identity/ports.h"
#include "internal/types/action.h"
#include "internal/types/approval.h"
#include "internal/types/capability.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/resource.h"
#include "internal/types/role.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::console {

// The verified principal of one request.
struct Caller {
  std::string tenant_id;
  std::string actor_id;
  friend bool operator==(const Caller&, const Caller&) = default;
};

// Verifies a bearer token. A result counts only when it succeeds and both
// ids are non-empty.
class BearerAuthenticator {
 public:
  virtual ~BearerAuthenticator() = default;
  [[nodiscard]] virtual base::Result<Caller> Authenticate(std::string_view token) = 0;
};

// Any function from a token to a caller, as a BearerAuthenticator.
class AuthenticateFunc final : public BearerAuthenticator {
 public:
  explicit AuthenticateFunc(std::function<base::Result<Caller>(std::string_view)> fn)
      : fn_(std::move(fn)) {}
  base::Result<Caller> Authenticate(std::string_view token) override { return fn_(token); }

 private:
  std::function<base::Result<Caller>(std::string_view)> fn_;
};

// A delegation under which an approval was decided.
using DelegationRef = approval::channel::DelegationRef;

// What an unredeemed approval link is bound to.
struct LinkView {
  std::string token_id;
  std::string approval_id;
  std::string approver;
  std::string mailbox;
  std::string payload_hash;
  std::string policy_id;
  std::string work_id;
  std::string intent_id;
  std::string action;
  std::string summary;
  std::string quorum;  // a ready description of the requirement
  base::Time expires_at;
  base::Time approval_expires_at;
};

// The result of redeeming an approval link: the decision and the channel
// records behind it (the card the link belongs to, the identity the link
// asserted, the card's delivery), for a source that keeps them.
struct LinkOutcome {
  types::Approval approval;  // the decided approval
  approval::Quorum quorum;   // after the decision
  approval::channel::Card card;
  approval::channel::Assertion assertion;
  approval::channel::Delivery delivery;
  std::optional<DelegationRef> delegation;
  base::Time at;
};

// Inspects and redeems approval links; single use and expiry are its own.
class ApprovalLinkSource {
 public:
  virtual ~ApprovalLinkSource() = default;
  [[nodiscard]] virtual base::Result<LinkView> InspectLink(std::string_view token) = 0;
  [[nodiscard]] virtual base::Result<LinkOutcome> RedeemLink(std::string_view token, bool approve,
                                                             std::string_view reason) = 0;
};

// Sign-in that begins at the identity provider with a connection id.
class IdPInitiatedLoginProvider {
 public:
  virtual ~IdPInitiatedLoginProvider() = default;
  [[nodiscard]] virtual base::Result<std::string> AuthorizationURLForConnection(
      std::string_view state, std::string_view connection_id) = 0;
};

// OIDC authorization-code sign-in.
class LoginProvider {
 public:
  virtual ~LoginProvider() = default;
  [[nodiscard]] virtual base::Result<std::string> AuthorizationURL(std::string_view state,
                                                                   std::string_view nonce) = 0;
  [[nodiscard]] virtual base::Result<identity::AssertedIdentity> Exchange(
      const base::Context* ctx, std::string_view code, std::string_view nonce) = 0;
  virtual IdPInitiatedLoginProvider* AsIdPInitiated() { return nullptr; }
};

// SAML sign-in.
class SAMLProvider {
 public:
  virtual ~SAMLProvider() = default;
  [[nodiscard]] virtual base::Result<identity::AuthnRequest> NewAuthnRequest(
      std::string_view relay_state) = 0;
  [[nodiscard]] virtual base::Result<identity::Verified> Verify(std::string_view saml_response) = 0;
};

// Whether an operator is active in the register.
class ActorStatus {
 public:
  virtual ~ActorStatus() = default;
  virtual bool ActorActive(std::string_view tenant_id, std::string_view actor_id) const = 0;
};

// The role model: which roles an operator carries, in their stored order.
class RoleResolver {
 public:
  virtual ~RoleResolver() = default;
  [[nodiscard]] virtual base::Result<std::vector<types::Role>> RolesFor(
      std::string_view tenant_id, std::string_view actor_id) const = 0;
  // Without this ability every operator counts as active.
  virtual const ActorStatus* AsActorStatus() const { return nullptr; }
};

// One operator in the role register.
struct RoleAdminActor {
  std::string actor_id;
  std::vector<types::Role> roles;
  bool active = false;
};
const base::json::RecordCodec<RoleAdminActor>& JsonCodec(const RoleAdminActor*);

// The role register of one tenant at one revision. The revision is opaque
// text that changes whenever the register does; it is compared byte for byte.
struct RoleAdminState {
  std::string revision;
  std::vector<RoleAdminActor> actors;
  bool durable = false;  // the register survives a restart
};
const base::json::RecordCodec<RoleAdminState>& JsonCodec(const RoleAdminState*);

// Role administration at a checked revision.
class WorkflowRolePolicy {
 public:
  virtual ~WorkflowRolePolicy() = default;
  [[nodiscard]] virtual base::Result<RoleAdminState> RoleAdminSnapshot(
      std::string_view tenant_id) = 0;
  // Gives the actor exactly `roles` only while the register is still at
  // `revision`. Refusals wrap identity::ErrRoleRevision() when the register
  // moved and identity::ErrLastAdministrator() when no active administrator
  // would be left.
  [[nodiscard]] virtual base::Result<void> SetActorRolesAtRevision(std::string_view tenant_id,
                                                                   std::string_view actor_id,
                                                                   std::vector<types::Role> roles,
                                                                   std::string_view revision) = 0;
};

// The identity role policy: the group-to-role mapping and per-actor roles.
class RolePolicy {
 public:
  virtual ~RolePolicy() = default;
  // Group name to role names.
  virtual std::map<std::string, std::vector<std::string>> RoleMappingSnapshot() const = 0;
  [[nodiscard]] virtual base::Result<void> SetActorRoles(std::string_view actor_id,
                                                         std::vector<types::Role> roles) = 0;
  // The one tenant the policy belongs to; empty when it names none.
  virtual std::string TenantID() const { return {}; }
  virtual WorkflowRolePolicy* AsWorkflowRolePolicy() { return nullptr; }
};

// The registries and the access register as the console reads them; they are
// declared with the views, which read them too.
using views::BindingSource;
using views::CapabilityCatalog;
using views::CapabilitySource;
using views::EntitlementSource;
using views::ResourceSource;

// What an operator asks for on an agent's behalf. The resource, data class
// and tier are passed on as the operator typed them; the raiser judges them.
struct AccessRequestDraft {
  std::string actor_id;
  std::string capability;
  std::vector<std::string> actions;
  std::string resource_id;
  std::string data_class;
  std::string tier;
  double budget_usd = 0;    // 0 or more
  int64_t ttl_seconds = 0;  // 0 only for a standing request
  types::AccessDuration duration;
  int64_t review_days = 0;  // 0: not given
  std::string work_id;
  std::string justification;
  std::string surface_resource_id;
  std::string team_id;
  std::string requested_by;  // the operator's actor id
};

// Raises an access request on an agent's behalf.
class AccessRequestRaiser {
 public:
  virtual ~AccessRequestRaiser() = default;
  [[nodiscard]] virtual base::Result<access::Request> Raise(std::string_view tenant_id,
                                                            const AccessRequestDraft& draft) = 0;
};

// Records access reviews.
class ReviewSource {
 public:
  virtual ~ReviewSource() = default;
  [[nodiscard]] virtual base::Result<void> Review(std::string_view tenant_id,
                                                  std::string_view request_id,
                                                  std::string_view reviewer_actor,
                                                  std::string_view note) = 0;
};

// The configuration staging records; their fields belong to the
// configuration administration pages.
struct ConfigurationSnapshot;
struct ConfigurationRegistration;

// Revision-checked configuration staging.
class ConfigurationAdmin {
 public:
  virtual ~ConfigurationAdmin() = default;
  [[nodiscard]] virtual base::Result<ConfigurationSnapshot> Publish(std::string_view tenant_id,
                                                                    std::string_view actor_id,
                                                                    uint64_t revision,
                                                                    std::string_view reason) = 0;
  [[nodiscard]] virtual base::Result<ConfigurationSnapshot> Read(std::string_view tenant_id,
                                                                 std::string_view actor_id) = 0;
  [[nodiscard]] virtual base::Result<ConfigurationSnapshot> Review(std::string_view tenant_id,
                                                                   std::string_view actor_id,
                                                                   uint64_t revision,
                                                                   std::string_view reason) = 0;
  [[nodiscard]] virtual base::Result<ConfigurationSnapshot> Save(
      std::string_view tenant_id, std::string_view actor_id, uint64_t revision,
      const ConfigurationRegistration& registration, std::string_view reason) = 0;
};

// The daemon's integration-operations endpoint.
struct IntegrationOpsEndpoint {
  std::string base_url;
  std::string token;  // a bearer token
  const base::http::Client* client = nullptr;
};

// The deployment posture facts the daemon supplies.
struct DeploymentInfo {
  std::string daemon_id;
  base::Time started_at;
  std::string mode;
  std::string mode_statement;
  std::string storage_mode;
  std::string listen_addr;
  std::vector<std::string> health_paths;

  // Any text field not blank after trimming, a start time, or a health path.
  bool Supplied() const;
};

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_SEAMS_H_
