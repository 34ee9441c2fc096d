// Duplicate intents: recognising a retry of an intent sealed as allowed,
// deciding whether its sealed authorisation still holds, and minting a new
// grant under it. Also the replay commitments bound into every record.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/gateway/decide.h"

namespace tevu::gateway {
namespace {

using base::Error;
using base::Result;
using base::text::Errorf;

// An empty note gives an empty string, so callers can append the result unconditionally; a note
// "x" becomes "; x".
std::string NoteSuffix(std::string_view note) {
  return note.empty() ? std::string() : "; " + std::string(note);
}

// A null bundle gives an empty hash, so callers can bind a record when no policy is set without
// testing the pointer themselves.
std::string HashOf(const policy::Bundle* bundle) {
  return bundle != nullptr ? bundle->BundleHash() : std::string();
}

// The comparison is exact, amounts included: a sealed 10.00 does not match a current 10.01. A NaN
// amount never matches, so it cannot authorise a new grant.
bool SealedIntentMatches(const journal::Intent& in, const DecisionFacts& facts) {
  return in.tier == facts.cap_tier && in.capability == facts.cap_id &&
         in.amount_at_risk_usd == facts.amount_at_risk && !std::isnan(facts.amount_at_risk) &&
         in.budget_grant_id == facts.budget_grant_id && in.capability_version == facts.cap_version;
}

// A journaled refusal that carries `err`, joined with the refusal's own
// error when it could not be recorded.
DecisionOutcome WithError(DecisionOutcome out, const Error& err) {
  out.err = out.err ? base::Join(err, *out.err) : err;
  return out;
}

}  // namespace

// An outcome comes back only when the receipts cannot be read. In the other cases the result is
// empty and the decision goes on, with run.remint telling the later steps whether this is a retry
// that may get a new grant.
std::optional<DecisionOutcome> Gateway::DecideDetectRemint(DecisionRun& run) const {
  // The null test must come before AuthorizingRecord and the receipt lookup, since both
  // dereference journal_.
  if (!run.brokered || run.facts.effect_key.work_id.empty() || journal_ == nullptr) {
    return std::nullopt;
  }
  auto [sealed, found] = AuthorizingRecord(run.facts.intent_id);
  if (!found || !sealed.decision.allowed) return std::nullopt;
  Result<bool> started =
      journal::HasExecutionStarted(*journal_, run.req.tenant_id, run.facts.intent_id);
  if (!started) {
    // The refusal starts from a new decision, so nothing of the sealed allowance leaks into it.
    policy::Decision d;
    d.decided_at = run.now;
    return WithError(
        RefuseDecision("the receipts for this intent could not be read; failing closed", run.start,
                       run.req, std::move(d), run.facts),
        started.error());
  }
  // Once execution has started the intent is not reminted: started = true leaves remint false and
  // remint_record untouched. With started = false the sealed record is moved into the run, so
  // `sealed` must not be read after this.
  run.remint = !*started;
  if (run.remint) run.remint_record = std::move(sealed);
  return std::nullopt;
}

// A store that implements AuthorizingReader is asked for the authorising record directly. For
// other stores the cast gives null and the single record of ByIntent is judged here. The caller
// must have made sure that journal_ is set.
std::pair<journal::AuditRecord, bool> Gateway::AuthorizingRecord(std::string_view intent_id) const {
  if (auto* reader = dynamic_cast<journal::AuthorizingReader*>(journal_.get())) {
    return reader->AuthorizingByIntent(intent_id);
  }
  auto [rec, found] = journal_->ByIntent(intent_id);
  // A record that is still pending or does not authorise counts as not found, and an empty record
  // is returned in its place so its contents cannot be used by mistake.
  if (!found || rec.commitment_pending || !rec.authorizing) return {journal::AuditRecord{}, false};
  return {std::move(rec), true};
}

// Rebuilds the replay commitments from the current request and policy and compares them with the
// sealed ones. A change in the input, the bundle or the engine version therefore ends the sealed
// authorisation, and so does a missing policy.
bool Gateway::AuthorizationMatches(const journal::AuditRecord& sealed, const ActionRequest& req,
                                   const DecisionFacts& facts, const policy::Decision& d) const {
  if (!sealed.decision.allowed || !sealed.authorizing || policy_ == nullptr) return false;
  // This record is scratch space for the computed hashes and is never journaled.
  journal::AuditRecord expected;
  if (!journal::BindReplay(expected, policy_->BundleHash(), PolicyRequest(req, facts))) {
    return false;
  }
  // The emptiness test matters because two missing hashes would otherwise compare equal and pass
  // as a match.
  const bool replay = !sealed.input_hash.empty() && sealed.input_hash == expected.input_hash &&
                      sealed.policy_bundle_hash == expected.policy_bundle_hash &&
                      sealed.engine_version == journal::kEngineVersion;
  // The TTL and the intent fields are compared as well, because the new grant is minted from the
  // sealed decision and not from the current one.
  return replay && sealed.decision.grant_ttl == d.grant_ttl &&
         SealedIntentMatches(sealed.intent, facts);
}

// Succeeds when a reservation of the exact amount is live or could be taken again. An effect
// without a work id needs no reservation here and succeeds at once.
Result<void> Gateway::EnsureLiveBudget(const ActionRequest& req, const DecisionFacts& facts) const {
  if (facts.effect_key.work_id.empty()) return base::Ok();
  const std::string owner = ReservationOwner(facts);
  Result<work::Reservation> live = LiveReservationForIntent(req, facts.effect_key, owner);
  if (!live) {
    return Errorf("the budget reservation for this effect could not be read; failing closed: %w",
                  live.error());
  }
  if (live->live) {
    // A live reservation of another amount is refused, not resized: 10.00 held against 12.50 at
    // risk fails, and the reservation stays as it was.
    if (live->amount != facts.amount_at_risk) {
      return Errorf("the live reservation for this effect is %.2f, not %.2f; failing closed",
                    live->amount, facts.amount_at_risk);
    }
    return base::Ok();
  }
  // Reacquiring uses the same effect key and owner as the lookup above, so the new reservation
  // belongs to the same intent.
  Result<types::Work> reacquired = CommitBudgetForIntent(
      req, facts.work_id, facts.cap_id, facts.amount_at_risk, facts.effect_key, owner);
  if (!reacquired) {
    return Errorf(
        "the budget reservation for this effect is not live and could not be reacquired; failing "
        "closed: %w",
        reacquired.error());
  }
  return base::Ok();
}

// The match is checked before the budget, so a retry that no longer matches cannot reacquire a
// reservation.
DecisionOutcome Gateway::RemintIfAuthorized(const ActionRequest& req,
                                            const journal::AuditRecord& sealed,
                                            const DecisionFacts& facts, const policy::Decision& d,
                                            const types::Scope& scope, base::Time start) const {
  if (!AuthorizationMatches(sealed, req, facts, d)) {
    return RefuseDecision(
        "the sealed authorization for this intent does not match the current evaluation; failing "
        "closed",
        start, req, d, facts);
  }
  if (Result<void> live = EnsureLiveBudget(req, facts); !live) {
    return WithError(RefuseDecision(live.error().Message(), start, req, d, facts), live.error());
  }
  // The mint is given the sealed decision, while `d` serves for the comparison and the refusals.
  return MintAllowedGrant(start, /*observe=*/false, req, sealed, facts, sealed.decision, scope);
}

// The bool tells whether the outcome is the final answer. False means the sealed record does not
// cover this request and the caller must settle the duplicate itself; a budget failure returns
// true, with the error set.
std::pair<DecisionOutcome, bool> Gateway::RemintDuplicateIntent(const ActionRequest& req,
                                                                const DecisionFacts& facts,
                                                                const policy::Decision& d,
                                                                const types::Scope& scope,
                                                                base::Time start) const {
  auto [sealed, found] = AuthorizingRecord(facts.intent_id);
  if (!found || !sealed.decision.allowed || !AuthorizationMatches(sealed, req, facts, d)) {
    return {DecisionOutcome{}, false};
  }
  if (Result<void> live = EnsureLiveBudget(req, facts); !live) {
    // The release runs first because its note goes into both the reason and the error.
    const std::string note = ReleaseAfterCommit(req, facts);
    DecisionOutcome out;
    out.resp.reason = live.error().Message() + NoteSuffix(note);
    out.resp.latency_added = Since(start);
    out.err = Errorf("gateway: remint without a live budget reservation: %w%s", live.error(),
                     NoteSuffix(note));
    out.custody = facts.custody;
    out.cap_version = facts.cap_version;
    return {std::move(out), true};
  }
  return {MintAllowedGrant(start, /*observe=*/false, req, sealed, facts, sealed.decision, scope),
          true};
}

// AuthorizationMatches builds its expected hashes from the same PolicyRequest. The two must change
// together, or an unchanged retry would stop matching its sealed record.
Result<void> Gateway::BindDecisionRecord(journal::AuditRecord& rec, const ActionRequest& req,
                                         const DecisionFacts& facts) const {
  return journal::BindReplay(rec, HashOf(policy_.get()), PolicyRequest(req, facts));
}

DecisionOutcome Gateway::RefuseReplayBind(const ActionRequest& req, const DecisionFacts& facts,
                                          base::Time start, const Error& err) const {
  const std::string note = ReleaseAfterCommit(req, facts);
  DecisionOutcome out;
  out.resp.reason = "evaluator input could not be committed; failing closed" + NoteSuffix(note);
  out.resp.latency_added = Since(start);
  out.err = Errorf("gateway: bind replay commitments: %w%s", err, NoteSuffix(note));
  out.custody = facts.custody;
  out.cap_version = facts.cap_version;
  return out;
}

// Takes the record by value, completes its commitments and hands it to the journal, which must be
// set. The policy request is put together from the caller and the capability at tier R0, since a
// read has no DecisionFacts to build it from.
Result<void> Gateway::RecordGovernanceRead(journal::AuditRecord rec, const Caller& caller,
                                           std::string_view capability,
                                           std::string_view label) const {
  policy::Request pr;
  pr.tenant_id = caller.tenant_id;
  pr.actor_id = caller.actor_id;
  pr.capability = std::string(capability);
  pr.tier = types::RiskTier::kR0;
  pr.amount_usd = rec.intent.amount_at_risk_usd;
  if (Result<void> bound = journal::BindReplay(rec, HashOf(policy_.get()), pr); !bound) {
    return Errorf("gateway: bind %s replay: %w", label, bound.error());
  }
  // Binding has to come first: the record is moved away here, and one that could not be bound is
  // not written.
  if (Result<void> written = journal_->Record(std::move(rec)); !written) {
    return Errorf("gateway: %s record: %w", label, written.error());
  }
  return base::Ok();
}

}  // namespace tevu::gateway
