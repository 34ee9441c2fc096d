// The work step of a decision: the unit of work an action belongs to, whether
// it accepts the action now, and the claim lease behind the actor's
// assignment; the return of budget committed for an action that did not
// happen; the custody of a binding; and the journal intent of a decision.
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/status.h"

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Errorf;

// Renders in UTC to whole seconds, so an instant one nanosecond before noon reads 11:59:59Z in a
// refusal.
std::string Stamp(base::Time t) { return t.UTC().Format(base::kRFC3339); }

// Wraps ErrNotAssigned, so a lapsed claim matches the same sentinel as work held by somebody else.
// The holder named is the one on the lease, which need not be the actor asking.
base::Error LapsedLease(std::string_view work_id, const work::Lease& lease) {
  return Errorf(
      "%w: work %q was claimed by %q until %s and the lease has lapsed; an expired claim "
      "authorises nothing, so claim the work again",
      ErrNotAssigned(), work_id, lease.holder, Stamp(lease.expires_at));
}

// Wraps ErrWorkNotActionable rather than ErrNotAssigned: the actor may well hold a live claim, but
// the store offers no way to find out.
base::Error LeaseUnknown(const types::Work& w) {
  return Errorf(
      "%w: work %q is %s and the work store cannot report its lease, so TEVU cannot tell a live "
      "claim from a lapsed one; failing closed",
      ErrWorkNotActionable(), w.work_id, types::String(w.state));
}

// Both halves are needed to address a reservation. A workless decision keeps the default key and
// fails this test, which leaves its journal effect key empty and gives ReleaseAfterCommit nothing
// to return.
bool HasEffectKey(const DecisionFacts& f) {
  return !f.effect_key.work_id.empty() && !f.effect_key.step_key.empty();
}

}  // namespace

journal::Intent DecisionFacts::Intent(const ActionRequest& req, base::Time now) const {
  journal::Intent in;
  // The journal id comes from record_id, while reservations are owned under intent_id. The two can
  // differ, so swapping them would record the decision under the id that budget cancellation uses.
  in.intent_id = record_id;
  in.tenant_id = req.tenant_id;
  in.actor_id = req.actor_id;
  in.task_id = req.task_id;
  in.kind = "action";
  in.model_provider = model.provider;
  in.model_family = model.family;
  in.model = model.model;
  in.model_source = types::String(model.source);
  in.identity_source = identity_source;
  in.work_id = work_id;
  in.work_revision = work_rev;
  if (HasEffectKey(*this)) in.effect_key = effect_key.String();
  in.approval_id = approval_id;
  in.budget_grant_id = budget_grant_id;
  in.approval_policy_id = approval_policy_id;
  in.capability = cap_id;
  in.capability_version = cap_version;
  // An unspecified action stays an empty string instead of being journaled under the name of the
  // enum's zero value.
  if (action != types::Action::kUnspecified) in.action = types::String(action);
  in.resource_id = resource_id;
  in.data_class = data_class;
  in.correlation_id = correlation_id;
  in.parent_intent_id = parent_intent_id;
  in.contract_id = contract_id;
  in.tier = cap_tier;
  // Two separate amounts: what the request states and what the decision puts at risk. A request
  // for 2 may carry 5 at risk, and both are kept.
  in.amount_usd = req.amount_usd;
  in.amount_at_risk_usd = amount_at_risk;
  in.payload_hash = payload_hash;
  in.requested_at = now;
  in.observation_expires_at = observation_expires_at;
  // DecideResolveWork fills the opt-in sponsor and time whenever the work carries a usable opt-in,
  // applied or not. Copying them under this flag keeps an unused opt-in out of the journal.
  if (human_free_approval) {
    in.human_free_approval = true;
    in.human_free_approval_sponsor = work_opt_in_sponsor;
    in.human_free_approval_at = work_opt_in_at;
  }
  return in;
}

// Returns the intent id under which the reservation is held, or an empty string when it is tied to
// the effect key alone. ReturnUnusedReservation picks its route from this answer.
std::string Gateway::ReservationOwner(const DecisionFacts& facts) const {
  // A brokered decision names its owner without asking what the store supports. A store that
  // cannot cancel by intent then makes the return fail, rather than fall back to a cancel or
  // release by key.
  if (facts.brokered) return facts.intent_id;
  // A plain decision owns its spend only where the store can also read it
  // back and cancel it by intent; elsewhere it stays a plain commit.
  work::Store* st = work_.get();
  // All three interfaces are required together. With no store the casts give null too, and a plain
  // decision gets no owner.
  if (dynamic_cast<work::IntentReserver*>(st) == nullptr ||
      dynamic_cast<work::IntentReservationReader*>(st) == nullptr ||
      dynamic_cast<work::IntentReservationCanceller*>(st) == nullptr) {
    return std::string();
  }
  return facts.intent_id;
}

// Resolves the work and copies what later steps need into the run's facts. The run continues with
// a default Work when workless actions are allowed and the id is blank.
StepVerdict Gateway::DecideResolveWork(DecisionRun& run) const {
  DecisionFacts& f = run.facts;
  const std::string work_id(base::text::TrimSpace(run.req.work_id));
  // Set before resolution, so a refused decision still names the work and step it asked for. The
  // id is trimmed first, so " w1 " and "w1" give the same effect key.
  if (!work_id.empty()) {
    f.work_id = work_id;
    f.effect_key = types::EffectKey{work_id, run.step};
  }
  Result<types::Work> w = ResolveWork(run.req, run.now);
  // The resolution error lives on as the reason; the outcome carries only
  // what journaling the refusal itself met.
  if (!w) return StepVerdict::Refuse(w.error().Message(), run.now);
  // An empty id here means the permitted workless case, which has no revision, sponsor or approval
  // count to copy.
  if (!w->work_id.empty()) {
    f.work_rev = w->revision;
    f.sponsor = w->sponsor;
    if (std::optional<types::Work::HumanFreeApprover> opt = w->HumanFreeApprovalUsable()) {
      f.work_opt_in = true;
      f.work_opt_in_sponsor = opt->sponsor;
      f.work_opt_in_at = opt->at.UTC();
    }
    f.required_approvals = w->required_approvals;
  }
  // The move comes last because the facts above are read from the same item.
  run.resolved = *std::move(w);
  return StepVerdict::Continue();
}

// Checks run from the item outwards: state, deadline, assignee, then lease. The first that fails
// gives the reason, so completed work past its deadline is reported as completed.
Result<types::Work> Gateway::ResolveWork(const ActionRequest& req, base::Time now) const {
  const std::string work_id(base::text::TrimSpace(req.work_id));
  if (work_id.empty()) {
    // Decided before the store is looked at, so a permitted workless action passes even where no
    // store is configured.
    if (allow_workless_) return types::Work{};
    return Errorf("%w: name a work_id, or the deployment must set AllowWorkless deliberately",
                  ErrNoWork());
  }
  if (work_ == nullptr) {
    return Errorf("%w: no work store is configured, so work %q cannot be resolved",
                  ErrWorkNotActionable(), work_id);
  }
  Result<types::Work> w = work_->Get(req.tenant_id, work_id);
  if (!w) return Errorf("work %q cannot be resolved: %w", work_id, w.error());
  switch (w->state) {
    case types::WorkState::kCompleted:
    case types::WorkState::kAbandoned:
    case types::WorkState::kExpired:
      return Errorf("%w: work %q is %s and mints nothing", ErrWorkNotActionable(), w->work_id,
                    types::String(w->state));
    case types::WorkState::kOpen:
    case types::WorkState::kClaimed:
    case types::WorkState::kBlocked:
      break;
    // Catches draft and any value outside the enum, so a state this switch does not list is
    // refused instead of accepted.
    default:
      return Errorf("%w: work %q is %s and accepts no spend; open or claim it first",
                    ErrWorkNotActionable(), w->work_id, types::String(w->state));
  }
  // A zero deadline means none. The comparison is strict: work due at 12:00:00 is still accepted
  // at exactly 12:00:00.
  if (!w->deadline.IsZero() && now.After(w->deadline)) {
    return Errorf("%w: work %q passed its deadline at %s", ErrWorkNotActionable(), w->work_id,
                  Stamp(w->deadline));
  }
  // Trimming serves the blank test alone. The comparison below uses the stored text as it is, so
  // an assignee of " a1" does not match actor "a1".
  if (base::text::TrimSpace(w->assignee).empty()) {
    return Errorf("%w: work %q has no assignee; claim it before acting on it", ErrNotAssigned(),
                  w->work_id);
  }
  if (w->assignee != req.actor_id) {
    return Errorf("%w: work %q is assigned to %q, not %q", ErrNotAssigned(), w->work_id,
                  w->assignee, req.actor_id);
  }
  if (Result<void> l = CheckClaimLease(req, *w, work_id, now); !l) return std::move(l).error();
  return w;
}

// Refuses on a lapsed lease, or on claimed work whose lease the store cannot report. The holder is
// not compared, since ResolveWork has already matched the assignee; LeaseStillHolds does compare
// it.
Result<void> Gateway::CheckClaimLease(const ActionRequest& req, const types::Work& w,
                                      std::string_view work_id, base::Time now) const {
  auto* leases = dynamic_cast<work::LeaseReader*>(work_.get());
  if (leases == nullptr) {
    if (w.state == types::WorkState::kClaimed) return LeaseUnknown(w);
    return base::Ok();
  }
  Result<work::LeaseAnswer> l = leases->Lease(req.tenant_id, work_id);
  if (!l) return Errorf("work %q cannot be resolved: %w", work_id, l.error());
  // A store that can report leases and has none recorded is a definite answer, so even claimed
  // work passes here.
  if (!l->present) return base::Ok();
  // A lease ending at this very instant has ended.
  if (!l->lease.expires_at.After(now)) return LapsedLease(w.work_id, l->lease);
  return base::Ok();
}

// Asks about the lease again, separately from resolution. Here the holder is compared with the
// actor, which catches a claim taken over in between.
Result<void> Gateway::LeaseStillHolds(const ActionRequest& req, std::string_view work_id,
                                      base::Time now) const {
  if (work_ == nullptr) return base::Error::New("no work store is configured");
  if (auto* leases = dynamic_cast<work::LeaseReader*>(work_.get())) {
    Result<work::LeaseAnswer> l = leases->Lease(req.tenant_id, work_id);
    if (!l) return Errorf("work %q cannot be resolved: %w", work_id, l.error());
    if (!l->present) return base::Ok();
    // Expiry is tested before the holder, so a lapsed lease belonging to another actor is reported
    // as lapsed, not as taken.
    if (!l->lease.expires_at.After(now)) return LapsedLease(work_id, l->lease);
    if (l->lease.holder != req.actor_id) {
      return Errorf("%w: work %q is claimed by %q, not %q", ErrNotAssigned(), work_id,
                    l->lease.holder, req.actor_id);
    }
    return base::Ok();
  }
  // Without lease reporting the item has to be fetched, because its state decides: claimed work
  // fails closed and other states pass.
  Result<types::Work> w = work_->Get(req.tenant_id, work_id);
  if (!w) return Errorf("work %q cannot be resolved: %w", work_id, w.error());
  if (w->state == types::WorkState::kClaimed) return LeaseUnknown(*w);
  return base::Ok();
}

Result<void> Gateway::CancelIntentReservation(std::string_view tenant_id, std::string_view work_id,
                                              const types::EffectKey& key,
                                              std::string_view intent_id) const {
  // Fails outright instead of trying a cancel by key alone, which would not be bound to this
  // intent.
  auto* cancel = dynamic_cast<work::IntentReservationCanceller*>(work_.get());
  if (cancel == nullptr) {
    return base::Error::New("work store does not support safe reservation cancellation");
  }
  Result<types::Work> w = cancel->CancelReservationForIntent(tenant_id, work_id, key, intent_id);
  if (!w) return std::move(w).error();
  return base::Ok();
}

// Tries the narrowest return first: by intent, then by effect key, then a release. The last line
// dereferences work_, so the caller must have checked that a store exists.
Result<void> Gateway::ReturnUnusedReservation(const ActionRequest& req,
                                              const DecisionFacts& facts) const {
  if (const std::string owner = ReservationOwner(facts); !owner.empty()) {
    return CancelIntentReservation(req.tenant_id, facts.work_id, facts.effect_key, owner);
  }
  // Nothing was handed out, so the step is cancelled rather than released:
  // a released step stays used and the identical retry would meet it as an
  // effect already committed for ever.
  if (auto* cancel = dynamic_cast<work::ReservationCanceller*>(work_.get())) {
    Result<types::Work> w =
        cancel->CancelReservation(req.tenant_id, facts.work_id, facts.effect_key);
    if (!w) return std::move(w).error();
    return base::Ok();
  }
  // The fallback for a store without cancellation: the money comes back, but the step remains
  // used.
  Result<types::Work> w = work_->Release(req.tenant_id, facts.work_id, facts.effect_key);
  if (!w) return std::move(w).error();
  return base::Ok();
}

// Returns a sentence for the caller to report, or an empty string when there was nothing to
// return. A failed return is told in that sentence, so the caller must not read a non-empty result
// as success.
std::string Gateway::ReleaseAfterCommit(const ActionRequest& req,
                                        const DecisionFacts& facts) const {
  if (!HasEffectKey(facts) || work_ == nullptr) return "";
  if (Result<void> r = ReturnUnusedReservation(req, facts); !r) {
    return base::text::Sprintf(
        "the budget committed under effect key %q could NOT be released (%v); it remains "
        "committed",
        facts.effect_key.step_key, r.error());
  }
  return base::text::Sprintf(
      "the budget committed under effect key %q was released because the action did not happen",
      facts.effect_key.step_key);
}

// Guards the return for a brokered decision: undoing a retry must not take away the budget that
// the earlier allowed decision still relies on. A plain decision skips the lookup.
std::string Gateway::ReleaseUnlessAllowed(const ActionRequest& req,
                                          const DecisionFacts& facts) const {
  if (facts.brokered && journal_ != nullptr) {
    // The reservation belongs to the intent already recorded as allowed.
    const auto [rec, found] = journal_->ByIntent(facts.intent_id);
    if (found && rec.decision.allowed) return "";
  }
  return ReleaseAfterCommit(req, facts);
}

}  // namespace tevu::gateway
