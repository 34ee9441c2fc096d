/*
 * Builds a Gateway from a Deps and reports each sealed decision to an observer. Construction runs
 * in a fixed order: required dependencies are checked, the clock is picked and bound into the
 * broker, the limits are checked, and then the members are filled by moving out of the Deps. The
 * clock chosen there is the one elapsed times are later measured with. Observe flattens a sealed
 * record and the decision's facts into one event and hands it over synchronously.
 */
#include "internal/gateway/gateway.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"

namespace tevu::gateway {

namespace {

using base::Duration;
using base::Error;
using base::Result;

constexpr Duration kDay = Duration::kHour * 24;

// The required dependencies, in the order a missing one is reported.
std::optional<Error> ValidateDeps(const Deps& d) {
  // Stops at the first failure, so a Deps without journal and policy names just the journal.
  // Dependencies not tested here, such as approvals or bindings, may be null in a finished
  // gateway.
  if (d.journal == nullptr) return Error::New("gateway: journal store is required");
  if (d.policy == nullptr) return Error::New("gateway: policy bundle is required");
  if (d.directory == nullptr) return Error::New("gateway: directory registry is required");
  if (d.credentials == nullptr) return Error::New("gateway: credential broker is required");
  if (d.capabilities == nullptr) {
    return Error::New(
        "gateway: a capability registry is required; without it the tier enforced is the one "
        "the caller declares");
  }
  // The flag excuses a missing authenticator; one that is supplied is still used.
  if (d.auth == nullptr && !d.allow_unauthenticated) {
    return Error::New(
        "gateway: an Authenticator is required; set AllowUnauthenticated only in tests");
  }
  if (d.work == nullptr && !d.allow_workless) {
    return Error::New(
        "gateway: a work store is required; without it every action is bounded per request "
        "and the aggregate bound on a unit of work cannot be enforced (set AllowWorkless only "
        "in tests)");
  }
  // A tenant of spaces counts as missing, because New stores it trimmed. Without a transport
  // policy a blank tenant is accepted.
  if (d.transport != nullptr && base::text::TrimSpace(d.tenant).empty()) {
    return Error::New(
        "gateway: a transport policy is selected by tenant and a route that carries no tenant "
        "claim has nothing to select one from; set Deps.Tenant to the tenant this gateway "
        "serves");
  }
  return std::nullopt;
}

// Negative values fall back as well as zero: an execution timeout of -5 s becomes 30 s.
Duration OrDefault(Duration d, Duration fallback) { return d > Duration() ? d : fallback; }

}  // namespace

Result<std::shared_ptr<Gateway>> New(Deps deps) {
  // Must come first: the broker is used a few lines below, before any other null test.
  if (std::optional<Error> err = ValidateDeps(deps)) return *err;

  const base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::SystemClockInstance();
  // Grants are stamped by the gateway's clock, even when a limit below is
  // refused.
  credentials::BindClock(deps.credentials.get(), &clock);

  Result<int> standing = access::BoundMaxStandingDays(deps.max_standing_days);
  if (!standing) {
    return base::text::Errorf("gateway: MaxStandingDays: %w", standing.error());
  }
  if (deps.max_break_glass_ttl < Duration()) {
    return Error::New("gateway: MaxBreakGlassTTL cannot be negative");
  }

  // The constructor is private and New is a friend, so std::make_shared could not call it. No
  // refusal follows this point, so callers never get a partly filled gateway.
  std::shared_ptr<Gateway> g(new Gateway(clock));
  g->journal_ = std::move(deps.journal);
  g->policy_ = std::move(deps.policy);
  g->directory_ = std::move(deps.directory);
  g->capabilities_ = std::move(deps.capabilities);
  g->resources_ = std::move(deps.resources);
  g->credentials_ = std::move(deps.credentials);
  g->executor_ = std::move(deps.executor);
  g->execution_timeout_ = OrDefault(deps.execution_timeout, Duration::kSecond * 30);
  g->auth_ = std::move(deps.auth);
  g->work_ = std::move(deps.work);
  g->approvals_ = std::move(deps.approvals);
  g->approval_policies_ = std::move(deps.approval_policies);
  g->approval_ttl_ = OrDefault(deps.approval_ttl, kDay);
  g->bindings_ = std::move(deps.bindings);
  g->budgets_ = std::move(deps.budgets);
  g->access_ = std::move(deps.access);
  // Tests and dereferences the member, since deps.access was just moved from. The source keeps a
  // plain reference to the store, which access_ keeps alive.
  if (g->access_ != nullptr) g->entitlements_ = std::make_shared<AccessEntitlements>(*g->access_);
  g->catalogue_ = std::move(deps.catalogue);
  g->transport_ = std::move(deps.transport);
  g->agent_cards_ = std::move(deps.agent_cards);
  g->agent_card_decider_ = std::move(deps.agent_card_decider);
  g->tenant_ = std::string(base::text::TrimSpace(deps.tenant));
  g->serves_custody_ = std::move(deps.serves_custody);
  g->max_entitlement_ttl_ = OrDefault(deps.max_entitlement_ttl, kDay);
  // Takes the bounded result, not the raw setting, in which 0 stands for the default.
  g->max_standing_days_ = *standing;
  // Negative values were refused above, so just zero is replaced: 0 gives 15 minutes, 5 minutes
  // stays 5.
  g->max_break_glass_ttl_ =
      deps.max_break_glass_ttl == Duration() ? Duration::kMinute * 15 : deps.max_break_glass_ttl;
  g->access_approval_ttl_ = OrDefault(deps.access_approval_ttl, kDay);
  g->observation_window_ = OrDefault(deps.observation_window, kDay);
  // Kept even when a work store is present, because it also admits actions that name no work.
  g->allow_workless_ = deps.allow_workless;
  g->freeze_ = std::move(deps.freeze);
  g->allow_empty_registry_ = deps.allow_empty_registry;
  g->observer_ = std::move(deps.observer);
  return g;
}

Duration Gateway::Since(base::Time start) const {
  Duration d = Now().Sub(start);
  // A start later than the clock's reading, say by 2 s after the clock was set back, gives zero
  // rather than -2 s.
  return d < Duration() ? Duration() : d;
}

void Gateway::Observe(base::Time at, const journal::AuditRecord& sealed,
                      const DecisionFacts& facts) const {
  if (observer_ == nullptr) return;
  const journal::Intent& in = sealed.intent;
  // Identity, amount and hashes come from the sealed record; the facts supply just the approval
  // id, where a deciding approval wins over a pending one.
  DecisionEvent e{
      .intent_id = in.intent_id.str(),
      .sequence = in.sequence,
      .record_hash = sealed.record_hash.str(),
      .tenant_id = in.tenant_id.str(),
      .actor_id = in.actor_id.str(),
      .capability = in.capability.str(),
      .capability_version = in.capability_version.str(),
      .action = in.action.str(),
      .allowed = sealed.decision.allowed,
      .reason = sealed.decision.reason,
      .amount_at_risk_usd = in.amount_at_risk_usd,
      .work_id = in.work_id.str(),
      .approval_id = facts.approval_id.empty() ? facts.pending_approval_id : facts.approval_id,
      .policy_bundle_id = sealed.policy_bundle_id.str(),
      .payload_hash = in.payload_hash.str(),
      .at = at.UTC(),
  };
  // The event is a local, so an observer that needs it after returning must copy it.
  observer_->DecisionRecorded(e);
}

bool IsNilExecutor(const std::shared_ptr<Executor>& executor) { return executor == nullptr; }

}  // namespace tevu::gateway
