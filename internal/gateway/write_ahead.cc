// Writing a decision ahead and sealing it, the journaled refusal, and the
// grant minted (or the pass-through authorisation given) once a decision is
// sealed as allowed.
#include <optional>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/credentials/broker.h"
#include "internal/gateway/decide.h"
#include "internal/ids/ids.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using base::Error;
using base::Result;
using base::text::Errorf;

// The longest grant the gateway mints, and the lifetime of one whose policy
// names none usable.
constexpr Duration kMaxGrantTTL = Duration::kMinute * 15;

Duration GrantTTL(Duration policy_ttl) {
  return policy_ttl <= Duration() || policy_ttl > kMaxGrantTTL ? kMaxGrantTTL : policy_ttl;
}

// "; " and the note, or nothing without one.
std::string NoteSuffix(std::string_view note) {
  return note.empty() ? std::string() : "; " + std::string(note);
}

// The grant of an allowed decision before the broker signs it: the
// request's actor, tenant and task, the decided capability and tier, issued
// at `now` for the policy's TTL (capped), the scope's spend cap.
types::Grant GrantFor(const ActionRequest& req, std::string_view capability, types::RiskTier tier,
                      uint64_t sequence, base::Time now, Duration policy_ttl,
                      const types::Scope& scope, std::string_view budget_grant_id) {
  types::Grant g;
  g.grant_id = credentials::NewGrantID(req.actor_id, capability, sequence);
  g.actor_id = req.actor_id;
  g.tenant_id = req.tenant_id;
  g.task_id = req.task_id;
  g.capability = std::string(capability);
  g.tier = tier;
  g.issued_at = now.UTC();
  g.expires_at = g.issued_at.Add(GrantTTL(policy_ttl));
  g.spend_cap_usd = scope.spend_cap_usd;
  g.non_transferable = true;
  g.budget_grant_id = std::string(budget_grant_id);
  return g;
}

bool PassThrough(const DecisionFacts& facts) {
  return facts.custody == types::String(types::CustodyKind::kPassThrough);
}

DecisionOutcome Failed(std::string reason, Error err, base::Duration latency,
                       const DecisionFacts& facts) {
  DecisionOutcome out;
  out.resp.reason = std::move(reason);
  out.resp.latency_added = latency;
  out.err = std::move(err);
  out.custody = facts.custody;
  out.cap_version = facts.cap_version;
  return out;
}

}  // namespace

journal::Receipt DecisionFacts::Receipt(const journal::AuditRecord& sealed,
                                        std::string_view grant_id, base::Time now) const {
  journal::Receipt r;
  r.receipt_id = ids::New("rcpt");
  r.intent_id = sealed.intent.intent_id;
  r.tenant_id = sealed.intent.tenant_id;
  r.work_id = sealed.intent.work_id;
  r.approval_id = sealed.intent.approval_id;
  r.custody = custody;
  r.grant_id = std::string(grant_id);
  r.record_hash = sealed.record_hash;
  r.policy_bundle_hash = sealed.policy_bundle_hash;
  r.input_hash = sealed.input_hash;
  r.engine_version = sealed.engine_version;
  r.issued_at = now.UTC();
  r.class_ = types::EffectClass::kDenied;
  return r;
}

DecisionOutcome Gateway::RefuseDecision(std::string_view reason, base::Time start,
                                        const ActionRequest& req, policy::Decision d,
                                        const DecisionFacts& facts) const {
  const base::Time now = Now();
  if (!reason.empty()) d.reason = std::string(reason);
  d.allowed = false;
  if (d.decided_at.IsZero()) d.decided_at = now;

  DecisionOutcome out;
  out.custody = facts.custody;
  out.cap_version = facts.cap_version;
  out.resp.reason = d.reason;

  journal::AuditRecord rec;
  rec.intent = facts.Intent(req, now);
  rec.decision = std::move(d);
  rec.policy_bundle_id = policy_ != nullptr ? policy_->BundleID() : "";
  rec.sealed_at = now;
  if (Result<void> bound = BindDecisionRecord(rec, req, facts); !bound) {
    out.resp.latency_added = Since(start);
    out.err = Errorf("gateway: bind replay commitments for refusal %s: %w", facts.record_id,
                     bound.error());
    return out;
  }
  if (Result<void> written = journal_->Record(rec); !written) {
    out.resp.latency_added = Since(start);
    out.err = Errorf("gateway: refusal for intent %s was not journaled: %w", facts.record_id,
                     written.error());
    return out;
  }
  Result<journal::AuditRecord> sealed = journal_->Seal(facts.record_id);
  if (!sealed) {
    out.resp.latency_added = Since(start);
    out.err = Errorf("gateway: refusal for intent %s cannot be sealed: %w", facts.record_id,
                     sealed.error());
    return out;
  }
  out.resp.intent_id = sealed->intent.intent_id;
  out.resp.receipt = facts.Receipt(*sealed, "", now);
  out.resp.latency_added = Since(start);
  out.sealed = std::move(*sealed);
  Observe(now, out.sealed, facts);
  return out;
}

std::optional<DecisionOutcome> Gateway::DecideJournal(DecisionRun& run) const {
  DecisionFacts& dc = run.facts;
  dc.record_id = dc.intent_id;

  journal::AuditRecord rec;
  rec.intent = dc.Intent(run.req, run.now);
  rec.decision = run.decision;
  rec.policy_bundle_id = policy_ != nullptr ? policy_->BundleID() : "";
  rec.sealed_at = run.now;
  if (Result<void> bound = BindDecisionRecord(rec, run.req, dc); !bound) {
    return RefuseReplayBind(run.req, dc, run.start, bound.error());
  }
  if (Result<void> written = journal_->Record(rec); !written) {
    if (base::Is(written.error(), journal::ErrDuplicateIntent())) {
      auto [out, handled] = RemintDuplicateIntent(run.req, dc, run.decision, run.scope, run.start);
      if (handled) return std::move(out);
    }
    const std::string note = ReleaseUnlessAllowed(run.req, dc);
    return Failed("write-ahead journal unavailable; failing closed" + NoteSuffix(note),
                  Errorf("gateway: journal write failed, no grant minted: %w%s", written.error(),
                         NoteSuffix(note)),
                  Since(run.start), dc);
  }
  Result<journal::AuditRecord> sealed = journal_->Seal(dc.intent_id);
  if (!sealed) {
    const std::string note = ReleaseUnlessAllowed(run.req, dc);
    DecisionOutcome out = Failed("sealed record unavailable; failing closed" + NoteSuffix(note),
                                 Errorf("gateway: record %s was written but cannot be sealed: %w%s",
                                        dc.intent_id, sealed.error(), NoteSuffix(note)),
                                 Since(run.start), dc);
    out.sealed.intent = rec.intent;
    return out;
  }
  run.sealed = std::move(*sealed);
  Observe(run.now, run.sealed, dc);
  return std::nullopt;
}

namespace {

// Mints `grant`; the allowed outcome, or the fail-closed refusal after
// returning what the decision reserved.
DecisionOutcome MintOutcome(const Gateway& g, credentials::Broker& broker, types::Grant grant,
                            base::Time now, base::Time start, const ActionRequest& req,
                            const journal::AuditRecord& sealed, const DecisionFacts& facts,
                            const policy::Decision& d) {
  Result<types::Grant> minted = broker.Mint(std::move(grant));
  if (!minted) {
    const std::string note = g.ReleaseUnlessAllowed(req, facts);
    DecisionOutcome out = Failed("grant mint failed; failing closed" + NoteSuffix(note),
                                 Errorf("gateway: mint grant for intent %s: %w%s",
                                        sealed.intent.intent_id, minted.error(), NoteSuffix(note)),
                                 g.Since(start), facts);
    out.sealed = sealed;
    return out;
  }
  DecisionOutcome out;
  out.allowed = true;
  out.custody = facts.custody;
  out.cap_version = facts.cap_version;
  out.resp.allowed = true;
  out.resp.reason = d.reason;
  out.resp.intent_id = sealed.intent.intent_id;
  out.resp.receipt = facts.Receipt(sealed, minted->grant_id, now);
  out.resp.receipt.class_ = types::EffectClass::kAuthorized;
  out.resp.receipt.effect = "authorized";
  out.resp.grant = std::move(*minted);
  out.resp.latency_added = g.Since(start);
  out.sealed = sealed;
  return out;
}

}  // namespace

DecisionOutcome Gateway::DecideAuthorizeOrMint(DecisionRun& run) const {
  const DecisionFacts& dc = run.facts;
  if (PassThrough(dc)) {
    return PassThroughOutcome(run.now, run.start, run.req, dc, run.decision, run.sealed);
  }
  types::Grant grant = GrantFor(run.req, dc.cap_id, dc.cap_tier, run.sealed.intent.sequence,
                                run.now, run.decision.grant_ttl, run.scope, dc.budget_grant_id);
  return MintOutcome(*this, *credentials_, std::move(grant), run.now, run.start, run.req,
                     run.sealed, dc, run.decision);
}

DecisionOutcome Gateway::PassThroughOutcome(base::Time now, base::Time start,
                                            const ActionRequest& req, const DecisionFacts& facts,
                                            const policy::Decision& d,
                                            const journal::AuditRecord& sealed) const {
  (void)req;
  DecisionOutcome out;
  out.allowed = true;
  out.custody = facts.custody;
  out.cap_version = facts.cap_version;
  out.resp.allowed = true;
  std::string reason = base::text::Sprintf(
      "the capability declares pass_through custody, so this decision AUTHORISES the action and "
      "releases no credential; report the effect through POST /v1/observe before %s",
      facts.observation_expires_at.UTC().Format(base::kRFC3339));
  out.resp.reason = d.reason.empty() ? reason : d.reason + "; " + reason;
  out.resp.intent_id = sealed.intent.intent_id;
  out.resp.receipt = facts.Receipt(sealed, "", now);
  out.resp.receipt.class_ = types::EffectClass::kAuthorized;
  out.resp.receipt.effect = "authorized";
  out.resp.latency_added = Since(start);
  out.sealed = sealed;
  return out;
}

DecisionOutcome Gateway::MintAllowedGrant(base::Time start, bool observe, const ActionRequest& req,
                                          const journal::AuditRecord& sealed,
                                          const DecisionFacts& facts, const policy::Decision& d,
                                          const types::Scope& scope) const {
  const base::Time now = Now();
  if (observe) Observe(now, sealed, facts);
  if (PassThrough(facts)) return PassThroughOutcome(now, start, req, facts, d, sealed);

  const journal::Intent& in = sealed.intent;
  types::Grant grant = GrantFor(req, in.capability, in.tier, in.sequence, now,
                                sealed.decision.grant_ttl, scope, in.budget_grant_id);

  if (std::string frozen = FreezeRefusal(req.tenant_id); !frozen.empty()) {
    const std::string note = ReleaseUnlessAllowed(req, facts);
    DecisionOutcome out = Failed(frozen + NoteSuffix(note),
                                 Errorf("gateway: freeze engaged before mint for intent %s: %s%s",
                                        in.intent_id, frozen, NoteSuffix(note)),
                                 Since(start), facts);
    out.sealed = sealed;
    return out;
  }
  return MintOutcome(*this, *credentials_, std::move(grant), now, start, req, sealed, facts, d);
}

}  // namespace tevu::gateway
