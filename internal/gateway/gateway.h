// The agent gateway: the one door agents act through. `New` builds a Gateway
// from its dependencies, refusing a setup that could not govern (no journal,
// no policy, no directory, no broker, no capability registry, no caller
// verification or work store unless a test asks for that); every route and
// decision is a method of it.
//
//   Deps deps{.journal = journal, .policy = bundle, .directory = dir,
//             .credentials = broker, .capabilities = reg, .auth = authenticator,
//             .work = work};
//   Result<std::shared_ptr<Gateway>> gw = New(std::move(deps));
//   if (!gw) return gw.error();  // the first missing dependency, by name
//
// A gateway is never changed after New returns and is safe from any number
// of threads as long as its dependencies are. Serialisation across requests
// happens only through its two keyed lock sets. Every action reads the
// entitlements afresh at its own instant; when they cannot be read nothing is
// authorised, not even what the registered scopes alone allow.
#ifndef TEVU_INTERNAL_GATEWAY_GATEWAY_H_
#define TEVU_INTERNAL_GATEWAY_GATEWAY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/approval/policy_set.h"
#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/server.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/credentials/broker.h"
#include "internal/directory/directory.h"
#include "internal/freeze/freeze.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/auth.h"
#include "internal/gateway/keyed_mutex.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"
#include "internal/policy/bundle.h"
#include "internal/policy/decision.h"
#include "internal/resource/resource.h"
#include "internal/surface/budget.h"
#include "internal/transport/transport.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/manager.h"
#include "internal/types/model.h"
#include "internal/types/scope.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"
#include "internal/types/work.h"
#include "internal/work/work.h"
// Reports and reads.
#include "internal/base/http/server.h"
#include "internal/gateway/catalogue_views.h"
#include "internal/gateway/discovery.h"
#include "internal/gateway/grants.h"
#include "internal/gateway/observation.h"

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

// What a decision has established so far, copied into its journal intent.
// The pipeline creates it; each decision step fills its part.
struct DecisionFacts {
  std::string intent_id;  // the derived intent id
  // The id a record is written under: a fresh "int" id until the decision is
  // written ahead, then the intent id.
  std::string record_id;
  std::string payload_hash;
  std::string cap_id;   // the resolved capability id, without a version pin
  std::string work_id;  // the request's, trimmed
  types::Action action = types::Action::kUnspecified;  // none until authority resolves one
  // The declared amount in USD; the capability's cost ceiling when it has one.
  double amount_at_risk = 0;
  types::ModelRef model;  // the requester's registered model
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

  // The declared tier until the capability step replaces it with the
  // registered one.
  types::RiskTier cap_tier = types::RiskTier::kR0;
  bool brokered = false;
  std::string cap_version;
  std::string identity_source;  // "bearer", "mtls" or empty
  std::string custody;          // the binding's custody kind name, or empty
  std::string resource_id;
  std::string data_class;
  std::string correlation_id;
  std::string parent_intent_id;
  std::string contract_id;
  uint64_t work_rev = 0;
  base::List<std::string> required_approvals;
  std::string budget_grant_id;
  base::Time observation_expires_at;  // pass-through custody only
  types::EffectKey effect_key;        // set for a work-bound action

  // The journal intent of the decision at `now`, under record_id.
  journal::Intent Intent(const ActionRequest& req, base::Time now) const;
  // The answer's receipt of a decision sealed as `sealed`: a fresh "rcpt"
  // id, the record's ids and commitments, the custody kind, `grant_id` and
  // `now` in UTC; class denied and no effect until the caller marks it.
  journal::Receipt Receipt(const journal::AuditRecord& sealed, std::string_view grant_id,
                           base::Time now) const;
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

// What the gateway hands its executor, once per intent.
struct ExecutionRequest {
  std::string capability_id;
  std::string version;
  std::string tenant_id;
  std::string actor_id;
  std::string task_id;
  std::string intent_id;
  std::string grant_id;
  base::Duration timeout;  // the gateway's execution timeout
  std::string payload;     // the brokered request's raw JSON payload bytes
};

// A bounded result an executor returns.
struct ResultBody {
  std::string content_type;
  std::string data;
  friend bool operator==(const ResultBody&, const ResultBody&) = default;
};

// What an executor reports of one brokered action.
struct Outcome {
  bool executed = false;
  int status_code = 0;
  std::string rail_effect_id;
  bool rail_confirmed = false;
  base::Duration latency_added;
  std::string response_digest;
  std::optional<ResultBody> result;  // absent: no bounded result
  std::string result_resource_id;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Performs one brokered action. An error that wraps
// connectors::ErrNotDispatched() means nothing was sent.
class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual base::Result<Outcome> Execute(const base::Context* ctx,
                                                      const ExecutionRequest& req) = 0;
};

// True when `executor` is absent: brokered execution then refuses with
// ErrNoExecutor().
bool IsNilExecutor(const std::shared_ptr<Executor>& executor);

// How a capability version is wired in a tenant (custody kind, connector,
// secret reference, effect-key step); nullopt when it is not bound.
class BindingSource {
 public:
  virtual ~BindingSource() = default;
  virtual std::optional<types::CapabilityBinding> Binding(std::string_view tenant_id,
                                                          std::string_view capability_id,
                                                          std::string_view version) const = 0;
};

// A manager card, a manager's decision on one, and a requestable catalogue
// entry; defined with the routes that serve them.
struct AgentCard;
struct ManagerCardDecision;
struct CatalogueEntry;
// A brokered request, its answer, and one claimed execution's report;
// defined with the brokered run.
struct BrokeredRequest;
struct BrokeredAnswer;
struct ExecutionAttempt;

// Cards for an agent manager.
class AgentCardSource {
 public:
  virtual ~AgentCardSource() = default;
  [[nodiscard]] virtual base::Result<std::vector<AgentCard>> AgentCards(std::string_view tenant_id,
                                                                        std::string_view actor_id,
                                                                        base::Time at) const = 0;
};

// Records a manager's decision on a card.
class AgentCardDecider {
 public:
  virtual ~AgentCardDecider() = default;
  [[nodiscard]] virtual base::Result<void> DecideManagerCard(
      std::string_view tenant_id, std::string_view actor_id,
      const ManagerCardDecision& decision) = 0;
};

// The requestable catalogue of a tenant.
class CatalogueSource {
 public:
  virtual ~CatalogueSource() = default;
  virtual std::vector<CatalogueEntry> ListRequestable(std::string_view tenant_id) const = 0;
  virtual std::optional<CatalogueEntry> Requestable(std::string_view tenant_id,
                                                    std::string_view capability_id,
                                                    std::string_view version) const = 0;
};

// One sealed decision, as the observer is told of it.
struct DecisionEvent {
  std::string intent_id;
  uint64_t sequence = 0;
  std::string record_hash;
  std::string tenant_id;
  std::string actor_id;
  std::string capability;
  std::string capability_version;
  std::string action;
  bool allowed = false;
  std::string reason;
  double amount_at_risk_usd = 0;
  std::string work_id;
  std::string approval_id;
  std::string policy_bundle_id;
  std::string payload_hash;
  base::Time at;
  friend bool operator==(const DecisionEvent&, const DecisionEvent&) = default;
};

// Told of every sealed decision, synchronously on the deciding thread;
// nothing it does changes the decision.
class DecisionObserver {
 public:
  virtual ~DecisionObserver() = default;
  virtual void DecisionRecorded(const DecisionEvent& event) = 0;
};

// The optional readiness ability of a journal, asked by GET /readyz.
using ReadinessProbe = journal::ReadinessProbe;

// Everything a gateway is built from. The required fields are checked by
// New in this order: journal, policy, directory, credentials, capabilities,
// auth (unless allow_unauthenticated), work (unless allow_workless), and a
// non-blank tenant when a transport policy is set. Durations of zero or less
// take their defaults.
struct Deps {
  std::shared_ptr<journal::Store> journal;
  std::shared_ptr<const policy::Bundle> policy;
  std::shared_ptr<directory::Registry> directory;
  std::shared_ptr<credentials::Broker> credentials;
  std::shared_ptr<Executor> executor;  // absent: brokered execution is refused
  base::Duration execution_timeout;    // default 30 s
  std::shared_ptr<capability::Registry> capabilities;
  std::shared_ptr<resource::Registry> resources;
  std::shared_ptr<const Authenticator> auth;
  bool allow_unauthenticated = false;  // tests only
  std::shared_ptr<AgentCardSource> agent_cards;
  std::shared_ptr<AgentCardDecider> agent_card_decider;
  std::shared_ptr<work::Store> work;
  bool allow_workless = false;  // tests only; also admits actions naming no work
  std::shared_ptr<approval::Store> approvals;
  // Absent: every lookup answers the default of one human approval.
  std::shared_ptr<const approval::PolicySet> approval_policies;
  base::Duration approval_ttl;  // default 24 h
  std::shared_ptr<const BindingSource> bindings;
  // Whether this deployment serves a custody kind on a live path.
  std::function<bool(types::CustodyKind)> serves_custody;
  std::shared_ptr<const transport::Config> transport;
  std::string tenant;  // the tenant served; stored trimmed
  std::shared_ptr<access::AccessStore> access;
  std::shared_ptr<const CatalogueSource> catalogue;
  base::Duration max_entitlement_ttl;  // default 24 h
  int max_standing_days = 0;           // 0: 365; 1 to 365 kept; else refused
  base::Duration max_break_glass_ttl;  // 0: 15 min; negative refused
  base::Duration observation_window;   // default 24 h
  base::Duration access_approval_ttl;  // default 24 h
  std::shared_ptr<const BudgetSource> budgets;
  std::shared_ptr<DecisionObserver> observer;
  bool allow_empty_registry = false;      // kept; nothing consults it
  std::shared_ptr<freeze::Store> freeze;  // absent: no freeze refusal happens
  const base::Clock* clock = nullptr;     // null: the system clock; must outlive the gateway
};

class Gateway;
// One decision in progress and a step's answer (decision.h).
struct DecisionRun;
struct StepVerdict;
// A decision's answer and how it ended (decide.h).
struct ActionAnswer;
struct DecisionOutcome;

// The gateway over `deps`: the first missing required dependency or refused
// limit, by its sentence (no sentinel). The clock is bound into the broker
// before the limits are checked, so a refused limit leaves the broker on the
// gateway's clock and changes nothing else.
[[nodiscard]] base::Result<std::shared_ptr<Gateway>> New(Deps deps);

class Gateway {
 public:
  // The clock's reading.
  base::Time Now() const { return clock_.Now(); }
  // The clock's now minus `start`; zero when that is negative.
  base::Duration Since(base::Time start) const;
  // Tells the observer, if any, of one sealed decision: the event from the
  // sealed record's intent and policy decision, the facts' approval id (or
  // the pending approval's), `at` in UTC.
  void Observe(base::Time at, const journal::AuditRecord& sealed, const DecisionFacts& facts) const;

  // Caller authentication.

  // The proven caller of one request, from its credentials. `claimed_tenant`
  // (trimmed; empty means the gateway's tenant) picks the transport policy.
  // Every refusal wraps ErrUnauthenticated. A token for another tenant than
  // the one the gateway serves is refused, with or without a transport policy.
  [[nodiscard]] base::Result<Caller> ResolveCaller(std::string_view claimed_tenant,
                                                   const CallerCredentials& creds) const;
  // As above with the credentials of `r`: its "Authorization" and
  // "X-TEVU-Token" headers and its verified TLS state.
  [[nodiscard]] base::Result<Caller> ResolveCaller(std::string_view claimed_tenant,
                                                   const base::http::ServerRequest& r) const;

  // Authority.
  // The approval step of a decision the policy bundle allowed: settles the
  // governing approval policy, refuses an automated path the work has not
  // opted into, counts the intent's approvals raised under the bundle in
  // force, and names the deciding approval or refuses, pointing to a pending
  // approval it found or raised. Appends its notes to `d.reason` and writes
  // the policy id and the automated-path flag into `facts`.
  GateResult ApprovalGate(std::string_view tenant_id, std::string_view actor_id,
                          DecisionFacts& facts, policy::Decision& d, base::Time now) const;
  // The approval policy that governs the decision, and its id (empty for the
  // default policy), recorded in `facts`; returns the refusal when the
  // policy cannot be settled, empty otherwise.
  std::string ChooseApprovalPolicy(std::string_view tenant_id, std::string_view actor_id,
                                   std::string_view gate, DecisionFacts& facts,
                                   const policy::Decision& d, base::Time now,
                                   types::ApprovalPolicy& pol, std::string& policy_id) const;
  // Raises the pending approval a work-bound action waits for, and answers
  // with its id and the refusal that points to it.
  GateResult RaisePendingApproval(std::string_view tenant_id, std::string_view actor_id,
                                  const DecisionFacts& facts, const types::ApprovalPolicy& pol,
                                  std::string_view policy_id, std::string_view bundle_hash,
                                  std::string_view refusal) const;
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
  // Decision steps.

  // Each step reads and fills one decision's run and answers whether the
  // decision goes on; a refusal's reason is the text the caller receives.
  //
  // Who asks (registered model, sponsor, managers), a declared model that
  // does not match, the one registered version that runs, the cost ceiling
  // (which becomes the amount at risk), the binding's custody, and a declared
  // tier below the registered one.
  StepVerdict DecideResolveCapability(DecisionRun& run) const;
  // The effective authority (scopes, then live entitlements), the action and
  // the registered resource and data class against it, the parent intent.
  StepVerdict DecideAuthorize(DecisionRun& run) const;
  // The work item, its state, deadline and assignee, and the actor's lease.
  StepVerdict DecideResolveWork(DecisionRun& run) const;
  // Work-bound only: the work budget, the capability ceiling and the period
  // grant; records the governing grant, or that its cap asks for approval.
  StepVerdict DecideBudget(DecisionRun& run) const;
  // The policy, every approval it and the other person gates ask for, then a
  // work-bound action's spend commit; kRemint for a run re-minting a sealed
  // intent, whose spend is not committed again.
  StepVerdict DecideGateAndCommit(DecisionRun& run) const;

  // The actor's effective managers and their source; empty and legacy for an
  // actor the directory does not know.
  std::pair<types::ManagerSet, types::ManagerSource> RegisteredManagers(
      std::string_view tenant_id, std::string_view actor_id) const;
  // The custody kind name of the capability version's binding; empty without
  // a binding source or binding.
  std::string CustodyKind(std::string_view tenant_id, std::string_view capability_id,
                          std::string_view version) const;

  // Resolves the action into facts.action and checks it against the
  // capability and the scope, then CheckResource.
  [[nodiscard]] base::Result<void> CheckPermission(const ActionRequest& req,
                                                   const types::Capability& c,
                                                   const types::Scope& scope,
                                                   DecisionFacts& facts) const;
  // The capability's registered resource (never one the caller names) and its
  // data class against the scope's restrictions.
  [[nodiscard]] base::Result<void> CheckResource(const ActionRequest& req,
                                                 const types::Capability& c,
                                                 const types::Scope& scope) const;
  // A named parent intent must be held by the journal for the caller's tenant.
  [[nodiscard]] base::Result<void> ResolveParentIntent(const ActionRequest& req,
                                                       DecisionFacts& facts) const;

  // The request's work item when it accepts the action at `now`; the zero
  // Work for an allowed workless action.
  [[nodiscard]] base::Result<types::Work> ResolveWork(const ActionRequest& req,
                                                      base::Time now) const;
  // The lease test at resolution: a reported lease must end after `now`; a
  // claimed item of a store that reports no leases is refused.
  [[nodiscard]] base::Result<void> CheckClaimLease(const ActionRequest& req, const types::Work& w,
                                                   std::string_view work_id, base::Time now) const;
  // The lease test at commit, under the work lock: a live lease must also be
  // the requester's own.
  [[nodiscard]] base::Result<void> LeaseStillHolds(const ActionRequest& req,
                                                   std::string_view work_id, base::Time now) const;
  // The owner a decision's reservation is committed under: its intent id
  // when brokered, and for a plain decision when the work store can commit,
  // read and cancel by intent; empty (a plain commit) otherwise.
  std::string ReservationOwner(const DecisionFacts& facts) const;
  // Gives back the budget this decision committed: a decision whose spend
  // its intent owns cancels only that intent's reservation; any other
  // cancels its plain commit when the store can, else releases it.
  [[nodiscard]] base::Result<void> ReturnUnusedReservation(const ActionRequest& req,
                                                           const DecisionFacts& facts) const;
  // Cancels only the reservation `intent_id` holds on the work's step, and
  // frees the step so that a retry may take it again; refused by a work store
  // that cannot cancel by intent.
  [[nodiscard]] base::Result<void> CancelIntentReservation(std::string_view tenant_id,
                                                           std::string_view work_id,
                                                           const types::EffectKey& key,
                                                           std::string_view intent_id) const;
  // ReturnUnusedReservation for a work-bound decision, as the sentence a
  // refusal appends; empty when nothing was committed.
  std::string ReleaseAfterCommit(const ActionRequest& req, const DecisionFacts& facts) const;
  // As ReleaseAfterCommit, but a brokered decision whose intent already has
  // an allowed record keeps that intent's reservation.
  std::string ReleaseUnlessAllowed(const ActionRequest& req, const DecisionFacts& facts) const;

  // The spend decision of `amount` on `w` at `now`; its error is ErrBudgetSource
  // over the source's when the period grant cannot be read.
  surface::SpendAnswer SpendDecision(const ActionRequest& req, const types::Work& w,
                                     const types::Capability& c, double amount,
                                     base::Time now) const;
  // Commits the facts' amount at risk under their effect key, owned by
  // ReservationOwner. A decision with an owner instead adopts the reservation
  // its own intent already holds there when AdoptableReservation says so
  // under the locks: the spend a decision that died before writing ahead
  // left behind, which is then counted once and not committed again. The
  // answer holds the intent's spend for as long as the caller keeps it (an
  // empty hold for a plain commit); while it is held, no other decision
  // adopts that reservation.
  [[nodiscard]] base::Result<HoldSet::Hold> CommitDecisionBudget(const ActionRequest& req,
                                                                 const DecisionFacts& facts) const;
  // The locked commit: the period key (when a grant governs), then the work
  // key; re-tests the lease and the period grant under them.
  [[nodiscard]] base::Result<types::Work> CommitBudgetForIntent(
      const ActionRequest& req, std::string_view work_id, std::string_view capability_id,
      double amount, const types::EffectKey& key, std::string_view owner) const;
  // CommitBudgetForIntent, and for a decision (`hold` given, an owner
  // named) under the same locks: an AdoptableReservation is adopted rather
  // than committed again, without re-testing the period grant since nothing
  // new is spent, and the owner's spend is held in `*hold` after either.
  [[nodiscard]] base::Result<types::Work> LockedCommit(const ActionRequest& req,
                                                       std::string_view work_id,
                                                       std::string_view capability_id,
                                                       double amount, const types::EffectKey& key,
                                                       std::string_view owner,
                                                       HoldSet::Hold* hold) const;
  // Whether the reservation under `key` may be adopted by a decision of
  // `owner` (an intent id; never for an empty owner): it is live for exactly
  // `amount` and owned by that intent, no decision of this gateway holds the
  // intent's spend, and the journal holds no record of the intent, so no
  // decision ever wrote it ahead. A reservation that cannot be read is not
  // adoptable. Decisive only under the commit's work lock.
  bool AdoptableReservation(const ActionRequest& req, const types::EffectKey& key,
                            std::string_view owner, double amount) const;
  // The period grant still covers `amount` (exactly its remainder passes).
  [[nodiscard]] base::Result<void> PeriodBudgetStillCovers(const ActionRequest& req,
                                                           std::string_view work_id,
                                                           std::string_view capability_id,
                                                           double amount, base::Time now) const;
  // Commit for an empty owner, CommitForIntent otherwise.
  [[nodiscard]] base::Result<types::Work> ReserveForIntent(std::string_view tenant_id,
                                                           std::string_view work_id, double amount,
                                                           const types::EffectKey& key,
                                                           std::string_view owner) const;
  // The reservation under `key`, required to be `owner`'s when one is named.
  [[nodiscard]] base::Result<work::Reservation> LiveReservationForIntent(
      const ActionRequest& req, const types::EffectKey& key, std::string_view owner) const;
  [[nodiscard]] base::Result<work::Reservation> LiveReservation(const ActionRequest& req,
                                                                const types::EffectKey& key) const;

  // Decision pipeline.

  // POST /v1/action: the caller, the strict body, the claimed identity, then
  // Handle's answer with its status and latency header.
  void HandleAction(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // The decision of a non-brokered action, without HTTP: the answer and the
  // error behind a refusal. With an authenticator, `ctx` must carry the
  // verified caller (WithCaller).
  [[nodiscard]] ActionAnswer Handle(const base::Context* ctx, const ActionRequest& req) const;
  // Decides one action through the fixed steps; the first step with an
  // outcome ends it.
  DecisionOutcome Decide(const base::Context* ctx, const ActionRequest& req, bool brokered) const;
  // The sentence that refuses every action of `tenant`, or "" when it may
  // act; a freeze record that cannot be read refuses (fail closed).
  std::string FreezeRefusal(std::string_view tenant) const;

  // The steps of a decision this block owns; each returns an outcome to end
  // the decision or nullopt to go on. Settle turns a decision step's verdict
  // into that: the journaled refusal (carrying the step's error), or the
  // re-mint the gate hands over.
  std::optional<DecisionOutcome> Settle(StepVerdict v, DecisionRun& run) const;
  std::optional<DecisionOutcome> DecideAuthenticate(const base::Context* ctx,
                                                    DecisionRun& run) const;
  std::optional<DecisionOutcome> DecideCheckFreeze(DecisionRun& run) const;
  std::optional<DecisionOutcome> DecideDetectRemint(DecisionRun& run) const;
  // Writes the allowed decision ahead and seals it.
  std::optional<DecisionOutcome> DecideJournal(DecisionRun& run) const;
  // Authorises a pass-through action or mints its grant; always an outcome.
  DecisionOutcome DecideAuthorizeOrMint(DecisionRun& run) const;

  // The journaled refusal every refusing step from the freeze step on ends
  // with: sealed under the facts' fresh record id (403), or, when it cannot
  // be bound, written or sealed, an unrecorded refusal with the error (503).
  DecisionOutcome RefuseDecision(std::string_view reason, base::Time start,
                                 const ActionRequest& req, policy::Decision d,
                                 const DecisionFacts& facts) const;
  // Mints a new grant under an intent sealed as allowed (a re-mint), after
  // checking the freeze again. `observe`: tell the observer of `sealed` first.
  DecisionOutcome MintAllowedGrant(base::Time start, bool observe, const ActionRequest& req,
                                   const journal::AuditRecord& sealed, const DecisionFacts& facts,
                                   const policy::Decision& d, const types::Scope& scope) const;
  // The allowed answer of a pass-through action: no credential, a deadline to
  // report the effect by.
  DecisionOutcome PassThroughOutcome(base::Time now, base::Time start, const ActionRequest& req,
                                     const DecisionFacts& facts, const policy::Decision& d,
                                     const journal::AuditRecord& sealed) const;

  // The sealed authorizing record of an intent.
  std::pair<journal::AuditRecord, bool> AuthorizingRecord(std::string_view intent_id) const;
  // Whether a sealed allowance still holds for the current request: same
  // bundle, evaluator input, engine version, grant TTL, tier, capability and
  // version, amount at risk and budget grant.
  bool AuthorizationMatches(const journal::AuditRecord& sealed, const ActionRequest& req,
                            const DecisionFacts& facts, const policy::Decision& d) const;
  // Confirms (or reacquires) the live reservation of a work-bound effect for
  // exactly the amount at risk; the fail-closed sentence otherwise.
  [[nodiscard]] base::Result<void> EnsureLiveBudget(const ActionRequest& req,
                                                    const DecisionFacts& facts) const;
  DecisionOutcome RemintIfAuthorized(const ActionRequest& req, const journal::AuditRecord& sealed,
                                     const DecisionFacts& facts, const policy::Decision& d,
                                     const types::Scope& scope, base::Time start) const;
  // After a write-ahead refused as a duplicate: the re-mint outcome and true,
  // or false when the duplicate is not re-minted here.
  std::pair<DecisionOutcome, bool> RemintDuplicateIntent(const ActionRequest& req,
                                                         const DecisionFacts& facts,
                                                         const policy::Decision& d,
                                                         const types::Scope& scope,
                                                         base::Time start) const;
  // Binds the bundle hash and the decision's evaluator input into `rec`.
  [[nodiscard]] base::Result<void> BindDecisionRecord(journal::AuditRecord& rec,
                                                      const ActionRequest& req,
                                                      const DecisionFacts& facts) const;
  DecisionOutcome RefuseReplayBind(const ActionRequest& req, const DecisionFacts& facts,
                                   base::Time start, const base::Error& err) const;
  // Binds and writes the record of a governance read; `label` names it in
  // the errors ("discovery", "catalogue").
  [[nodiscard]] base::Result<void> RecordGovernanceRead(journal::AuditRecord rec,
                                                        const Caller& caller,
                                                        std::string_view capability,
                                                        std::string_view label) const;

  // Access requests.
  // The timing of a request's duration shape within this gateway's limits;
  // every refusal is a 400 access violation.
  [[nodiscard]] base::Result<AccessTiming> ResolveAccessTiming(const AccessRequestBody& body) const;
  // Bounds the shape's time to live and fills a standing grant's horizon.
  [[nodiscard]] base::Result<void> ApplyShapeTiming(const AccessRequestBody& body,
                                                    AccessTiming& timing) const;
  // The review horizon of a standing request whose time to live is `ttl`.
  [[nodiscard]] base::Result<base::Duration> StandingReviewTTL(const AccessRequestBody& body,
                                                               base::Duration ttl) const;
  // The registered capability a tenant may ask for at `pin` (empty: the
  // latest version) and the approval policy of its catalogue registration:
  // 400 unregistered, 403 not requestable, 503 a policy this deployment
  // does not hold.
  [[nodiscard]] base::Result<RequestedCapability> RequestableCapability(
      std::string_view tenant_id, std::string_view capability_id, std::string_view pin) const;
  // Plans a request without writing anything: the record to raise and its
  // approval policy, or an access violation (any other error is a store's).
  [[nodiscard]] base::Result<AccessPlan> BuildAccessRequest(const Caller& caller,
                                                            const AccessRequestBody& body,
                                                            base::Time now) const;
  [[nodiscard]] base::Result<AccessTarget> ResolveAccessTarget(const Caller& caller,
                                                               const AccessRequestBody& body) const;
  // 409 when the authority the actor holds already covers the request.
  [[nodiscard]] base::Result<void> RefuseHeldAuthority(const Caller& caller, double budget_usd,
                                                       const AccessTarget& target,
                                                       const AccessTiming& timing,
                                                       base::Time now) const;
  // The extra rules of the standing and work-bound shapes.
  [[nodiscard]] base::Result<void> CheckAccessBounds(const Caller& caller, std::string_view work_id,
                                                     const access::Request& record,
                                                     const AccessTarget& target,
                                                     const AccessTiming& timing) const;
  // Widens the plan to its agent team, seals its managers, raises the
  // governing approval and then creates the record; returns the record.
  [[nodiscard]] base::Result<access::Request> RaiseAccessRecord(const Caller& caller,
                                                                AccessPlan plan) const;
  // Fills the agent-team fields of a record that names a team.
  [[nodiscard]] base::Result<void> ApplyTeamGrant(const Caller& caller,
                                                  access::Request& record) const;
  // The approval hops the catalogue asks of the plan's capability: 1 or 2.
  int AccessHops(const AccessPlan& plan) const;
  // The sealed deciding managers of the actor's request and their source.
  std::pair<types::ManagerSet, types::ManagerSource> SealAccessManagers(std::string_view tenant_id,
                                                                        std::string_view actor_id,
                                                                        int hops) const;
  // Whether a registration's approval hops can be routed for the caller.
  bool CatalogueHopsReachable(const Caller& caller, const CatalogueEntry& entry) const;
  // The caller of a scoped route, or nullopt once the 401 answer is written.
  std::optional<Caller> AuthenticateCaller(base::http::ResponseWriter& w,
                                           base::http::ServerRequest& r) const;
  // "POST /v1/access-requests", "GET /v1/access-requests/{id}" and
  // "POST /v1/access-requests/{id}/revoke".
  void HandleAccessRequest(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  void HandleAccessRequestGet(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  void HandleAccessRevoke(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // The answer document of a request at `now`.
  AccessRequestResponse AccessRequestView(std::string_view tenant_id, base::Time now,
                                          const access::Request& r) const;
  // The quorum of the approval governing a request, else the default.
  Quorum NeededQuorum(std::string_view tenant_id, const access::Request& r) const;
  // The quorum of the deployment's default approval policy.
  Quorum AccessQuorum() const;
  // The quorum of the policy `policy_id` names when the policy set holds it,
  // else the default quorum.
  Quorum QuorumFor(std::string_view policy_id) const;

  // Brokered execution.

  // Performs a brokered action at most once: guards the payload, decides the
  // action in brokered mode, verifies the minted grant, claims the dispatch in
  // the journal under the intent's execution lock, calls the executor once,
  // releases an unused claim and reservation, and closes the run with an
  // outcome receipt. The answer is always filled, also beside an error; the
  // error is what the HTTP side maps to a status. `ctx` carries the verified
  // caller when the call came over HTTP.
  [[nodiscard]] BrokeredAnswer HandleBrokered(const base::Context* ctx,
                                              const BrokeredRequest& req) const;
  // Whether the journal shows an execution started for the intent: a
  // dispatch claim or an executed receipt no later cancellation superseded.
  [[nodiscard]] base::Result<bool> IntentAlreadyExecuted(std::string_view tenant_id,
                                                         std::string_view intent_id) const;
  // The broker's stored grant when `grant` verifies for the action's actor;
  // a grant without an id is returned as it is.
  [[nodiscard]] base::Result<types::Grant> PresentMintedGrant(const ActionRequest& action,
                                                              const types::Grant& grant,
                                                              std::string_view intent_id) const;
  // One claimed execution of the sealed intent, under its execution lock.
  [[nodiscard]] ExecutionAttempt ExecuteOnce(const base::Context* ctx, const ActionRequest& action,
                                             const journal::AuditRecord& sealed,
                                             const types::Grant& grant,
                                             std::string_view cap_version,
                                             std::string_view custody) const;
  // Releases the work reservation, then records the "not_dispatched"
  // cancellation of `claim`; when the release fails no receipt is written.
  [[nodiscard]] base::Result<void> CancelUndispatched(const ActionRequest& action,
                                                      const journal::Receipt& claim) const;
  // Releases the work reservation `intent_id` holds; nothing to do without a
  // work id or a work store.
  [[nodiscard]] base::Result<void> CancelWorkReservation(const ActionRequest& action,
                                                         std::string_view intent_id) const;
  // Whether the outcome's result may be handed to the caller in `ctx`; every
  // refusal wraps ErrResultDelivery().
  [[nodiscard]] base::Result<void> CheckResultDelivery(const base::Context* ctx,
                                                       const journal::AuditRecord& sealed,
                                                       const ActionRequest& action,
                                                       const Outcome& outcome,
                                                       std::string_view cap_version) const;
  // POST /v1/brokered: authenticates, reads the body as a brokered request
  // (400 "request body is not a valid brokered request: ..." when it does
  // not read), checks the claimed identity, runs HandleBrokered and answers
  // the brokered response with the decision's status and latency header. A
  // delivered result is marked not to be cached or sniffed.
  void HandleBrokered(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  friend class BrokeredRun;

  // Reports and reads.

  // "GET /v1/capabilities": the caller's entitled slice, disclosed only once
  // the read is recorded (403 for an actor the directory does not know, 503
  // for any other failure).
  void HandleCapabilities(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // The capabilities the caller may use at `now`, sorted by id and version:
  // each candidate resolved with the caller's entitlements and listed when
  // its authority covers it at the registered tier and cost ceiling and some
  // action and the resource check remain. A refusal when the scopes, the
  // entitlements or a wildcard's registry listing cannot be read.
  [[nodiscard]] base::Result<std::vector<CapabilityEntry>> EntitledSlice(const Caller& caller,
                                                                         base::Time now) const;
  // The distinct capability ids the scopes and entitlements name, sorted; a
  // wildcard adds every registered id.
  [[nodiscard]] base::Result<std::vector<std::string>> CandidateCapabilities(
      const std::vector<types::Scope>& scopes, const std::vector<Entitlement>& entitlements) const;
  // The entry of `c` under `scope`, or nullopt when no action is left or the
  // resource check refuses.
  std::optional<CapabilityEntry> EntryFor(std::string_view tenant_id, const types::Capability& c,
                                          const types::Scope& scope) const;
  // Whether the deployment binds `c` in the tenant and serves its custody kind.
  bool CapabilityLivePath(std::string_view tenant_id, const types::Capability& c) const;
  // Writes the governance record of one disclosing read of `count` entries.
  [[nodiscard]] base::Result<void> RecordDisclosure(const Caller& caller, size_t count,
                                                    base::Time now,
                                                    const DisclosureRead& read) const;

  // "GET /v1/catalogue": what the caller could ask for, disclosed only once
  // the read is recorded.
  void HandleCatalogue(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // The registrations the caller does not yet hold whose capability exists,
  // whose policy the deployment holds and whose approvers can be reached,
  // sorted by id and version.
  [[nodiscard]] base::Result<std::vector<CatalogueEntryView>> CatalogueSlice(const Caller& caller,
                                                                             base::Time now) const;
  // The catalogue source's requestable registrations of the tenant, or
  // without one every live registered version under the default policy. A
  // registry that cannot be listed is a refusal, never an empty catalogue.
  [[nodiscard]] base::Result<std::vector<CatalogueEntry>> CatalogueRegistrations(
      std::string_view tenant_id) const;
  // The registered capability a registration stands for: its version, or
  // the latest one when it names none.
  std::optional<types::Capability> CatalogueCapability(const CatalogueEntry& entry) const;
  // The approval-policy view of a registration, and whether its policy is
  // held here (a named policy without a policy set is not).
  std::pair<gateway::CataloguePolicyView, bool> CataloguePolicyView(
      const CatalogueEntry& entry) const;
  // The disclosure record of one catalogue answer.
  [[nodiscard]] base::Result<void> RecordCatalogue(const Caller& caller, size_t count,
                                                   base::Time now) const;

  // "POST /v1/observe".
  void HandleObserve(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // Records the one report of a pass-through intent by its own actor,
  // strictly before its observation deadline. Every refusal carries an
  // ObservationViolation and wraps its sentinel, except an infrastructure
  // failure, which wraps ErrObservationRecorded and answers 503.
  [[nodiscard]] base::Result<ObserveResponse> Observe(const Caller& caller,
                                                      const ObserveRequest& req) const;
  // The intent's first observational receipt, in journal order.
  [[nodiscard]] base::Result<std::optional<journal::Receipt>> ObservationForIntent(
      std::string_view tenant_id, std::string_view intent_id) const;

  // "POST /v1/grants/present" and "POST /v1/grants/receipt".
  void HandlePresentGrant(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  void HandleGrantReceipt(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // The verified caller of a grant route, or nullopt once the 401 is written.
  std::optional<Caller> GrantRouteCaller(base::http::ResponseWriter& w,
                                         base::http::ServerRequest& r) const;
  // The grant the caller presents, verified by the broker with the caller as
  // presenter, or nullopt once the refusal is written (400 no id, 403 another
  // actor's or unverifiable, 404 unknown, expired or revoked).
  std::optional<types::Grant> PresentedGrant(base::http::ResponseWriter& w, const Caller& caller,
                                             std::string_view grant_id) const;
  // The receipt a report on a verified grant leaves: the grant's executed
  // receipt when it has one, else a new one bound to the authorising record.
  // Refusals carry a GrantReceiptFailure.
  [[nodiscard]] base::Result<GrantReceiptView> RecordPresentedGrantReceipt(
      const Caller& caller, const types::Grant& grant, const GrantReceiptRequest& report) const;
  // Records an outcome receipt, through RecordReceiptSealed when the journal
  // offers it; the receipt as stored (as built otherwise).
  [[nodiscard]] base::Result<journal::Receipt> PersistOutcomeReceipt(journal::Receipt r) const;
  // The first receipt of the tenant naming the grant, without an execution
  // state, of class executed.
  [[nodiscard]] base::Result<std::optional<journal::Receipt>> ExecutedReceiptForGrant(
      std::string_view tenant_id, std::string_view grant_id) const;
  // The one sealed, allowed record that authorised the grant.
  [[nodiscard]] base::Result<journal::AuditRecord> AuthorizingRecordForGrant(
      const types::Grant& grant) const;

  // "GET /v1/manager-cards" and "POST /v1/manager-cards/decide".
  void HandleManagerCards(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  void HandleManagerCardDecide(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;

  // HTTP interface.

  // The router over every route of the gateway; each call builds a new one.
  // The gateway must outlive it.
  base::http::Handler Handler() const;
  // Adds every route of the gateway to `mux`; the gateway must outlive it.
  void Routes(base::http::Mux& mux) const;
  // Whether callers are verified: an authenticator is configured.
  bool Authenticated() const { return auth_ != nullptr; }
  // The number of registered capabilities: 0 without a registry, else how
  // many versions the registry lists with an empty filter, or its error.
  [[nodiscard]] base::Result<size_t> RegisteredCapabilities() const;
  // The first step of every agent route. Without an authenticator the
  // request goes on unchanged with an empty caller. Otherwise the caller is
  // resolved for the gateway's tenant and attached to the request's context
  // (r.context then points into the result); a refusal is answered 401 and
  // nullopt returned, before the body is read.
  std::optional<Authentication> Authenticate(base::http::ResponseWriter& w,
                                             base::http::ServerRequest& r) const;
  // Whether the body's identity is the verified caller's, byte for byte;
  // always true without an authenticator. A mismatch is answered 403 with
  // kIdentityMismatchReason.
  bool ClaimedIdentity(base::http::ResponseWriter& w, const Caller& caller,
                       std::string_view tenant_id, std::string_view actor_id) const;
  bool ClaimedIdentity(base::http::ResponseWriter& w, const Caller& caller,
                       const ActionRequest& req) const {
    return ClaimedIdentity(w, caller, req.tenant_id, req.actor_id);
  }
  // GET /healthz: {"status":"ok"}, touching no store.
  void HandleHealthz(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;
  // GET /readyz: the readiness answer, or 503 with the journal's or the
  // registry's failure.
  void HandleReadyz(base::http::ResponseWriter& w, base::http::ServerRequest& r) const;

 private:
  friend base::Result<std::shared_ptr<Gateway>> New(Deps deps);
  friend struct GatewayTestAccess;
  explicit Gateway(const base::Clock& clock) : clock_(clock) {}

  std::shared_ptr<journal::Store> journal_;
  std::shared_ptr<const policy::Bundle> policy_;
  std::shared_ptr<directory::Registry> directory_;
  std::shared_ptr<capability::Registry> capabilities_;
  std::shared_ptr<resource::Registry> resources_;
  std::shared_ptr<credentials::Broker> credentials_;
  std::shared_ptr<Executor> executor_;
  base::Duration execution_timeout_;
  std::shared_ptr<const Authenticator> auth_;
  std::shared_ptr<work::Store> work_;
  std::shared_ptr<approval::Store> approvals_;
  std::shared_ptr<const approval::PolicySet> approval_policies_;
  base::Duration approval_ttl_;
  std::shared_ptr<const BindingSource> bindings_;
  std::shared_ptr<const BudgetSource> budgets_;
  std::shared_ptr<access::AccessStore> access_;
  // What the authority reads of the access register; null without one.
  std::shared_ptr<const EntitlementSource> entitlements_;
  mutable KeyedMutex commit_locks_;
  // Intents (tenant, intent id) whose spend a decision of this gateway has
  // committed or adopted and is still deciding on.
  mutable HoldSet spend_holds_;
  mutable KeyedMutex observe_locks_;
  std::shared_ptr<const CatalogueSource> catalogue_;
  std::shared_ptr<const transport::Config> transport_;
  std::shared_ptr<AgentCardSource> agent_cards_;
  std::shared_ptr<AgentCardDecider> agent_card_decider_;
  std::string tenant_;  // trimmed; empty: any
  std::function<bool(types::CustodyKind)> serves_custody_;
  base::Duration max_entitlement_ttl_;
  int max_standing_days_ = 0;
  base::Duration max_break_glass_ttl_;
  base::Duration access_approval_ttl_;
  base::Duration observation_window_;
  bool allow_workless_ = false;
  std::shared_ptr<freeze::Store> freeze_;
  bool allow_empty_registry_ = false;
  std::shared_ptr<DecisionObserver> observer_;
  const base::Clock& clock_;
};

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_GATEWAY_H_
