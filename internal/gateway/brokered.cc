/*
 * Carries a permitted action to the executor and keeps the journal's view of it in step. A run
 * takes the intent's lock, reads its execution state, writes a dispatch claim and only then calls
 * the executor. If the executor reports that nothing was dispatched, the work reservation is
 * released first and the claim is cancelled after it. The lock orders attempts that share this
 * gateway, while the claim in the journal outlasts the call.
 */
#include "internal/gateway/brokered.h"

#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/connectors/connectors.h"
#include "internal/gateway/intent.h"
#include "internal/gateway/status.h"
#include "internal/ids/ids.h"

namespace tevu::gateway {

using base::Result;
using base::text::Errorf;
using types::EffectClass;

namespace {

constexpr std::string_view kStateClaimed = "claimed";
constexpr std::string_view kStateNotDispatched = "not_dispatched";

}  // namespace

// Reads the journal on each call and keeps no copy, so a cancellation recorded since the last
// attempt is seen.
Result<bool> Gateway::IntentAlreadyExecuted(std::string_view tenant_id,
                                            std::string_view intent_id) const {
  return journal::HasExecutionStarted(*journal_, tenant_id, intent_id);
}

Result<types::Grant> Gateway::PresentMintedGrant(const ActionRequest& action,
                                                 const types::Grant& grant,
                                                 std::string_view intent_id) const {
  // A grant without an id has nothing to look up and goes back unchanged. Otherwise the caller
  // receives the grant that verification returned, not the one it passed in.
  if (grant.grant_id.empty()) return grant;
  Result<types::Grant> verified =
      credentials_->Verify(action.tenant_id, grant.grant_id, action.actor_id);
  if (!verified) {
    return Errorf("gateway: verify grant %s for intent %s: %w", grant.grant_id, intent_id,
                  verified.error());
  }
  return verified;
}

// Errors before the claim is recorded leave the execution state as it was. After that point the
// claim stands, unless the executor reports that it dispatched nothing and the cancellation
// succeeds.
ExecutionAttempt Gateway::ExecuteOnce(const base::Context* ctx, const ActionRequest& action,
                                      const journal::AuditRecord& sealed, const types::Grant& grant,
                                      std::string_view cap_version,
                                      std::string_view custody) const {
  const journal::Intent& in = sealed.intent;
  const std::string key = LockKey({"exec", in.tenant_id, in.intent_id});
  commit_locks_.Lock(key);
  // Releases the lock on every return path below. It holds a reference to the key, so the key must
  // be declared before it and outlive it.
  struct Unlock {
    KeyedMutex& locks;
    const std::string& key;
    ~Unlock() { locks.Unlock(key); }
  } unlock{commit_locks_, key};

  // Must be read under the lock; otherwise two attempts could both see "not started". A state that
  // cannot be read stops the run, because it does not prove that the intent is unused.
  Result<bool> started = IntentAlreadyExecuted(in.tenant_id, in.intent_id);
  if (!started) return {.err = Errorf("gateway: execution state: %w", started.error())};
  if (*started) return {.err = ErrEffectAlreadyCommitted()};
  // Tested before the claim is written, so a gateway without an executor does not leave an intent
  // marked as started.
  if (IsNilExecutor(executor_)) return {.err = ErrNoExecutor()};

  journal::Receipt claim;
  claim.receipt_id = ids::New("dispatch");
  claim.execution_state = kStateClaimed;
  claim.intent_id = in.intent_id;
  claim.tenant_id = in.tenant_id;
  claim.work_id = in.work_id;
  claim.custody = std::string(custody);
  claim.grant_id = grant.grant_id;
  claim.effect = "dispatch_claimed";
  claim.record_hash = sealed.record_hash;
  claim.issued_at = Now().UTC();
  // Nothing has taken effect yet, so the claim is classed as an unused grant.
  claim.class_ = EffectClass::kMintedUnused;
  // The claim has to be kept before the executor runs. If the process stopped in between, the
  // intent would still count as started and a retry would be refused.
  if (Result<void> ok = journal_->RecordReceipt(claim); !ok) {
    // The journal may refuse the claim even though the state read above was clear. Wrapping both
    // errors lets callers match the gateway's error or the journal's.
    if (base::Is(ok.error(), journal::ErrExecutionClaimed())) {
      return {.err = Errorf("%w: %w", ErrEffectAlreadyCommitted(), ok.error())};
    }
    return {.err = Errorf("gateway: persist dispatch claim: %w", ok.error())};
  }

  const ExecutionRequest req{
      .capability_id = in.capability.str(),
      .version = std::string(cap_version),
      .tenant_id = action.tenant_id,
      .actor_id = action.actor_id,
      .task_id = action.task_id,
      .intent_id = in.intent_id.str(),
      .grant_id = grant.grant_id,
      .timeout = execution_timeout_,
      .payload = action.payload.bytes,
  };
  Result<Outcome> ran = executor_->Execute(ctx, req);
  if (ran) return {.outcome = std::move(*ran)};
  ExecutionAttempt out{.err = ran.error()};
  // Only this error says that nothing left the gateway. After any other failure the effect may
  // have happened, so the claim stays.
  if (base::Is(ran.error(), connectors::ErrNotDispatched())) {
    if (Result<void> cancelled = CancelUndispatched(action, claim); !cancelled) {
      out.err = Errorf("%w; cancel unused reservation: %w", ran.error(), cancelled.error());
    }
  }
  return out;
}

// The reservation goes first: if releasing it fails, no cancellation is written and the intent
// stays claimed.
Result<void> Gateway::CancelUndispatched(const ActionRequest& action,
                                         const journal::Receipt& claim) const {
  if (Result<void> ok = CancelWorkReservation(action, claim.intent_id); !ok) return ok;
  // Copying the claim keeps the intent, grant and record hash that tie the cancellation to it. The
  // receipt needs its own id, since it is recorded beside the claim.
  journal::Receipt cancel = claim;
  cancel.receipt_id = ids::New("dispatch");
  cancel.execution_state = kStateNotDispatched;
  cancel.effect = kStateNotDispatched;
  cancel.issued_at = Now().UTC();
  return journal_->RecordReceipt(std::move(cancel));
}

Result<void> Gateway::CancelWorkReservation(const ActionRequest& action,
                                            std::string_view intent_id) const {
  // A work id of blanks counts as none. With no work id or no work store there is no reservation
  // to release, and that is a success.
  const std::string work_id(base::text::TrimSpace(action.work_id));
  if (work_id.empty() || work_ == nullptr) return {};
  Result<std::string> step = EffectKeyStep(action);
  if (!step) return std::move(step).error();
  return CancelIntentReservation(action.tenant_id, work_id,
                                 types::EffectKey{.work_id = work_id, .step_key = *step},
                                 intent_id);
}

Result<void> Gateway::CheckResultDelivery(const base::Context* ctx,
                                          const journal::AuditRecord& sealed,
                                          const ActionRequest& action, const Outcome& outcome,
                                          std::string_view cap_version) const {
  // The qualified name selects the free function; unqualified, the name would find this member.
  return gateway::CheckResultDelivery({.capabilities = capabilities_.get(),
                                       .resources = resources_.get(),
                                       .authenticated = auth_ != nullptr},
                                      ctx, sealed, action, outcome, cap_version);
}

}  // namespace tevu::gateway
