// The budget of a work-bound action: whether its spend fits the work budget,
// the capability's cost ceiling and the period grant, and the commit of that
// spend under the period and work locks once every gate has passed.
#include <optional>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/status.h"
#include "internal/surface/surface.h"

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Errorf;

}  // namespace

base::Error BudgetRefusal(const surface::BudgetDecision& decision, const base::Error& err) {
  const std::string reason =
      base::text::Sprintf("the %s ceiling refused this spend: %v", decision.binding, err);
  if (decision.binding == "work") {
    return Errorf("%w: %w: %w: %s", ErrWorkBudget(), work::ErrBudgetExceeded(),
                  surface::ErrBudgetExceeded(), reason);
  }
  return Errorf("%w: %w: %s", ErrSpendRefused(), surface::ErrBudgetExceeded(), reason);
}

StepVerdict Gateway::DecideBudget(DecisionRun& run) const {
  DecisionFacts& f = run.facts;
  if (f.work_id.empty()) return StepVerdict::Continue();
  surface::SpendAnswer a =
      SpendDecision(run.req, run.resolved, run.cap_spec, f.amount_at_risk, run.now);
  f.budget_grant_id = std::string(base::text::TrimSpace(a.decision.grant_id));
  run.budget_reason = a.decision.reason;
  if (a.decision.needs_approval) {
    run.budget_needs_approval = true;
    return StepVerdict::Continue();
  }
  if (!a.error) return StepVerdict::Continue();
  // A re-mint checks the intent's own live reservation instead of the work
  // budget, which that reservation already counts, and so does a decision
  // that will adopt the reservation its intent left behind unrecorded; the
  // other ceilings still bind.
  if (a.decision.binding == "work" &&
      (run.remint ||
       AdoptableReservation(run.req, f.effect_key, ReservationOwner(f), f.amount_at_risk))) {
    return StepVerdict::Continue();
  }
  base::Error err =
      base::Is(*a.error, ErrBudgetSource()) ? *a.error : BudgetRefusal(a.decision, *a.error);
  std::string reason = err.Message();
  return StepVerdict::Refuse(std::move(reason), run.now, std::move(err));
}

surface::SpendAnswer Gateway::SpendDecision(const ActionRequest& req, const types::Work& w,
                                            const types::Capability& c, double amount,
                                            base::Time now) const {
  surface::Spend q;
  q.work = w;
  q.ceiling_usd = c.cost_ceiling_usd;
  q.now = now;
  if (budgets_ != nullptr) {
    Result<BudgetLookup> b =
        budgets_->BudgetFor(req.tenant_id, req.actor_id, w.work_id, c.capability_id, now);
    if (!b) return {surface::BudgetDecision{}, Errorf("%w: %w", ErrBudgetSource(), b.error())};
    if (b->found) {
      q.grant = b->grant;
      q.committed_in_grant_period_usd = b->committed;
    }
  }
  surface::SpendAnswer a = q.Decide(amount);
  if (a.decision.needs_approval) a.error.reset();
  return a;
}

Result<HoldSet::Hold> Gateway::CommitDecisionBudget(const ActionRequest& req,
                                                    const DecisionFacts& facts) const {
  HoldSet::Hold hold;
  Result<types::Work> w = LockedCommit(req, facts.work_id, facts.cap_id, facts.amount_at_risk,
                                       facts.effect_key, ReservationOwner(facts), &hold);
  if (!w) return std::move(w).error();
  return hold;
}

Result<types::Work> Gateway::CommitBudgetForIntent(const ActionRequest& req,
                                                   std::string_view work_id,
                                                   std::string_view capability_id, double amount,
                                                   const types::EffectKey& key,
                                                   std::string_view owner) const {
  return LockedCommit(req, work_id, capability_id, amount, key, owner, nullptr);
}

Result<types::Work> Gateway::LockedCommit(const ActionRequest& req, std::string_view work_id,
                                          std::string_view capability_id, double amount,
                                          const types::EffectKey& key, std::string_view owner,
                                          HoldSet::Hold* hold) const {
  const base::Time now = Now();
  // The first read only names the grant whose key is locked; the re-read
  // under the locks decides.
  std::optional<KeyedLockGuard> period;
  if (budgets_ != nullptr) {
    Result<BudgetLookup> b =
        budgets_->BudgetFor(req.tenant_id, req.actor_id, work_id, capability_id, now);
    if (!b) return Errorf("%w: %w", ErrBudgetSource(), b.error());
    if (b->found)
      period.emplace(commit_locks_, LockKey({req.tenant_id, "period", b->grant.grant_id}));
  }
  KeyedLockGuard item(commit_locks_, LockKey({req.tenant_id, work_id}));
  if (Result<void> l = LeaseStillHolds(req, work_id, now); !l) return std::move(l).error();
  const bool decision = hold != nullptr && !owner.empty();
  if (decision && AdoptableReservation(req, key, owner, amount)) {
    // The spend stands in the work ledger, and in the period's figure when
    // the source counts it, from the commit of a decision that never wrote
    // it ahead; taking it over spends nothing, so it is neither committed
    // nor tested against the period again.
    Result<types::Work> w = work_->Get(req.tenant_id, work_id);
    if (!w) return Errorf("%w: %w", ErrWorkNotActionable(), w.error());
    *hold = spend_holds_.Take(LockKey({req.tenant_id, owner}));
    return w;
  }
  if (Result<void> p = PeriodBudgetStillCovers(req, work_id, capability_id, amount, now); !p) {
    return std::move(p).error();
  }
  Result<types::Work> w = ReserveForIntent(req.tenant_id, work_id, amount, key, owner);
  if (w) {
    if (decision) *hold = spend_holds_.Take(LockKey({req.tenant_id, owner}));
    return w;
  }
  if (base::Is(w.error(), work::ErrDuplicateEffect())) {
    return Errorf("%w: %w", ErrEffectAlreadyCommitted(), w.error());
  }
  if (base::Is(w.error(), work::ErrBudgetExceeded())) {
    return Errorf("%w: %w", ErrWorkBudget(), w.error());
  }
  return Errorf("%w: %w", ErrWorkNotActionable(), w.error());
}

bool Gateway::AdoptableReservation(const ActionRequest& req, const types::EffectKey& key,
                                   std::string_view owner, double amount) const {
  if (owner.empty() || key.work_id.empty() || journal_ == nullptr || work_ == nullptr) {
    return false;
  }
  // A decision of this gateway between its commit and its write-ahead is
  // the one that will record this spend.
  if (spend_holds_.Held(LockKey({req.tenant_id, owner}))) return false;
  Result<work::Reservation> r = LiveReservationForIntent(req, key, owner);
  if (!r || !r->live || r->amount != amount) return false;
  // Any record of the intent, sealed or not, allowed or not, keeps the
  // answers the duplicate-intent paths give it.
  return !journal_->ByIntent(owner).second;
}

Result<void> Gateway::PeriodBudgetStillCovers(const ActionRequest& req, std::string_view work_id,
                                              std::string_view capability_id, double amount,
                                              base::Time now) const {
  if (budgets_ == nullptr) return base::Ok();
  Result<BudgetLookup> b =
      budgets_->BudgetFor(req.tenant_id, req.actor_id, work_id, capability_id, now);
  if (!b) return Errorf("%w: %w", ErrBudgetSource(), b.error());
  if (!b->found) return base::Ok();
  const double remaining = b->grant.cap_usd - b->committed;
  if (amount > remaining) {
    return Errorf("%w: %w: %s", ErrSpendRefused(), surface::ErrBudgetExceeded(),
                  base::text::Sprintf("the grant ceiling refused this spend: amount %.2f would "
                                      "cross budget grant %s: %.2f of %.2f remains",
                                      amount, b->grant.grant_id, remaining, b->grant.cap_usd));
  }
  return base::Ok();
}

Result<types::Work> Gateway::ReserveForIntent(std::string_view tenant_id, std::string_view work_id,
                                              double amount, const types::EffectKey& key,
                                              std::string_view owner) const {
  if (work_ == nullptr) return base::Error::New("no work store is configured");
  if (owner.empty()) return work_->Commit(tenant_id, work_id, amount, key);
  auto* reserver = dynamic_cast<work::IntentReserver*>(work_.get());
  if (reserver == nullptr) {
    return base::Error::New("work store cannot reserve budget for an intent");
  }
  return reserver->CommitForIntent(tenant_id, work_id, amount, key, owner);
}

Result<work::Reservation> Gateway::LiveReservationForIntent(const ActionRequest& req,
                                                            const types::EffectKey& key,
                                                            std::string_view owner) const {
  if (owner.empty()) return LiveReservation(req, key);
  auto* reader = dynamic_cast<work::IntentReservationReader*>(work_.get());
  if (reader == nullptr) {
    return base::Error::New("work store cannot report an intent's live reservation");
  }
  return reader->LiveReservationForIntent(req.tenant_id, key.work_id, key, owner);
}

Result<work::Reservation> Gateway::LiveReservation(const ActionRequest& req,
                                                   const types::EffectKey& key) const {
  if (work_ == nullptr) return base::Error::New("no work store is configured");
  auto* reader = dynamic_cast<work::ReservationReader*>(work_.get());
  if (reader == nullptr) return base::Error::New("the work store cannot report a live reservation");
  return reader->LiveReservation(req.tenant_id, key.work_id, key);
}

}  // namespace tevu::gateway
