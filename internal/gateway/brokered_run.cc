/*
 * Carries a brokered request through decision, execution and receipt, and answers it in process or
 * over HTTP. BrokeredRun holds the state of one call: a step reads what earlier steps stored, then
 * ends the run with an answer or lets the next step go on. The order matters: the sealed record
 * must exist before a grant is presented, the grant must be verified before the executor runs, and
 * an unused claim is superseded before the outcome receipt is written. Execution and delivery
 * errors, other than an effect already claimed, wait in members so that the outcome is recorded
 * before Finish reports them.
 */
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/connectors/connectors.h"
#include "internal/gateway/brokered.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/handler.h"
#include "internal/gateway/status.h"
#include "internal/ids/ids.h"

namespace tevu::gateway {

using base::Result;
using base::text::Errorf;
using types::EffectClass;

namespace {

// The action to decide: the brokered payload is the one that counts, and an
// embedded payload that says something else is refused rather than guessed
// between.
Result<ActionRequest> BrokeredAction(const BrokeredRequest& req) {
  const std::string_view embedded = base::text::TrimSpace(req.action_request.payload.bytes);
  const std::string_view brokered = base::text::TrimSpace(req.payload.bytes);
  // Blank embedded bytes pass, and so do bytes that differ only in outer whitespace: an embedded "
  // {}\n" matches a brokered "{}".
  if (!embedded.empty() && embedded != brokered) {
    return Errorf(
        "%w: set the payload on BrokeredRequest.Payload; the embedded ActionRequest.Payload is "
        "not the brokered payload",
        ErrInvalidRequest());
  }
  ActionRequest action = req.action_request;
  action.payload = req.payload;
  // Checking the brokered bytes alone is enough, because the embedded ones are blank or equal to
  // them by now.
  if (Result<void> ok = CallerRouteGuard(req.payload.bytes); !ok) return std::move(ok).error();
  return action;
}

// Clears the body and the resource id together, so neither way to the result survives; the
// executed flag, effect id and digest stay for the receipt.
void DropResult(Outcome& o) {
  o.result.reset();
  o.result_resource_id.clear();
}

}  // namespace

// One brokered request, from the decision to the answer. Built fresh for
// each request and owned by the call.
class BrokeredRun {
 public:
  BrokeredRun(const Gateway& g, const base::Context* ctx) : g_(g), ctx_(ctx) {}

  BrokeredAnswer Run(const BrokeredRequest& req) {
    // Times only the two refusals below; after the decision, resp_ is replaced by the decision's
    // response, latency included.
    start_ = g_.Now();
    Result<ActionRequest> action = BrokeredAction(req);
    if (!action) {
      resp_.action_response.reason = action.error().Message();
      resp_.action_response.latency_added = g_.Since(start_);
      return Halt(action.error());
    }
    // Tested before Decide, so that a request that could not be executed leaves no decision
    // record.
    if (IsNilExecutor(g_.executor_)) {
      resp_.action_response.reason = "no executor is configured; failing closed";
      resp_.action_response.latency_added = g_.Since(start_);
      return Halt(ErrNoExecutor());
    }
    action_ = std::move(*action);
    d_ = g_.Decide(ctx_, action_, /*brokered=*/true);
    resp_ = BrokeredResponse{.action_response = d_.resp};
    if (std::optional<BrokeredAnswer> a = SettleSeal()) return std::move(*a);
    if (std::optional<BrokeredAnswer> a = RefuseRepeatedExecution()) return std::move(*a);
    PresentGrant();
    if (std::optional<BrokeredAnswer> a = RunExecution()) return std::move(*a);
    SupersedeUndispatched();
    if (std::optional<BrokeredAnswer> a = WriteOutcome()) return std::move(*a);
    return Finish();
  }

 private:
  // Answers with resp_ as it stands, so a refusal must fill its fields first. A successful run
  // ends here too, with an empty `err`.
  BrokeredAnswer Halt(std::optional<base::Error> err) {
    return BrokeredAnswer{resp_, std::move(err)};
  }

  // Withdraws the grant from the response only. The copy in d_ stays, because the outcome receipt
  // is still built from it.
  void FailClosed(std::string reason) {
    resp_.action_response.allowed = false;
    resp_.action_response.grant = {};
    resp_.action_response.reason = std::move(reason);
  }

  const base::text::CompactString& IntentID() const { return sealed_.intent.intent_id; }

  // The run goes on only with a sealed record that carries its hash.
  std::optional<BrokeredAnswer> SettleSeal() {
    if (d_.sealed.intent.intent_id.empty()) return Halt(d_.err);
    sealed_ = d_.sealed;
    // A decision may come back without the hash; the journal's stored copy then takes its place.
    // If that has none either, the run ends before anything executes.
    if (sealed_.record_hash.empty()) {
      auto [stored, found] = g_.journal_->ByIntent(sealed_.intent.intent_id);
      if (found) sealed_ = std::move(stored);
    }
    if (sealed_.record_hash.empty()) return Halt(d_.err);
    return std::nullopt;
  }

  // Ends the run when the intent already has an executed receipt, and also when the receipts
  // cannot be read, since going on blindly could repeat the effect.
  std::optional<BrokeredAnswer> RefuseRepeatedExecution() {
    grant_ = d_.resp.grant;
    // A refused decision has nothing to repeat; it passes through so that WriteOutcome still
    // records it.
    if (!d_.allowed || !sealed_.decision.allowed) return std::nullopt;
    Result<bool> started = g_.IntentAlreadyExecuted(sealed_.intent.tenant_id, IntentID());
    if (!started) {
      // The grant the decision minted is dropped here too: a refusal never
      // hands out a live grant.
      FailClosed("existing receipts could not be read; failing closed");
      return Halt(
          Errorf("gateway: existing receipts for intent %s: %w", IntentID(), started.error()));
    }
    if (*started) {
      FailClosed("this intent was already executed; a retry is refused, not repeated");
      return Halt(Errorf("%w: intent %s already has an executed receipt",
                         ErrEffectAlreadyCommitted(), IntentID()));
    }
    return std::nullopt;
  }

  // A failed verification does not end the run. It turns d_ into a refusal, so RunExecution skips
  // the executor, WriteOutcome records an unused grant and Finish returns the stored error.
  void PresentGrant() {
    if (!d_.allowed) return;
    Result<types::Grant> verified = g_.PresentMintedGrant(action_, grant_, IntentID());
    if (!verified) {
      FailClosed("grant could not be verified; failing closed");
      d_.allowed = false;
      d_.err = verified.error();
      return;
    }
    grant_ = *verified;
    // The claim cancellation and the receipt read this copy, the caller reads the one in resp_, so
    // both take the verified grant.
    d_.resp.grant = grant_;
    resp_.action_response.grant = grant_;
  }

  std::optional<BrokeredAnswer> RunExecution() {
    class_ = EffectClass::kDenied;
    if (!sealed_.decision.allowed) return std::nullopt;
    // The decision was sealed as allowed but the grant failed afterwards, so the class is
    // minted-unused and not denied.
    if (!d_.allowed) {
      class_ = EffectClass::kMintedUnused;
      return std::nullopt;
    }
    ExecutionAttempt attempt =
        g_.ExecuteOnce(ctx_, action_, sealed_, grant_, d_.cap_version, d_.custody);
    outcome_ = std::move(attempt.outcome);
    exec_err_ = std::move(attempt.err);
    // The claim belongs to another attempt. Halting here keeps this one from writing a
    // minted-unused outcome for an effect the other attempt may have carried out.
    if (exec_err_ && base::Is(*exec_err_, ErrEffectAlreadyCommitted())) {
      FailClosed("this effect is already claimed; the retry was not dispatched");
      resp_.action_response.receipt = {};
      resp_.receipt = {};
      return Halt(exec_err_);
    }
    // Follows `executed` alone, so an error returned beside an executed outcome is still recorded
    // as executed.
    class_ = outcome_.executed ? EffectClass::kExecuted : EffectClass::kMintedUnused;
    if (exec_err_) {
      DropResult(outcome_);
    } else if (Result<void> ok =
                   g_.CheckResultDelivery(ctx_, sealed_, action_, outcome_, d_.cap_version);
               !ok) {
      // Withholds the result but leaves class_ alone: an effect that happened stays recorded as
      // executed even if the caller may not see its result.
      delivery_err_ = ok.error();
      DropResult(outcome_);
    }
    rail_confirmed_ = class_ == EffectClass::kExecuted && outcome_.rail_confirmed;
    return std::nullopt;
  }

  // A claim that led to no effect is superseded so that a retry may execute.
  void SupersedeUndispatched() {
    // After an execution error the effect may still have reached the rail, so this step leaves the
    // claim alone.
    if (!d_.allowed || exec_err_ || outcome_.executed) return;
    journal::Receipt claim;
    claim.class_ = EffectClass::kMintedUnused;
    claim.intent_id = IntentID();
    claim.tenant_id = sealed_.intent.tenant_id;
    claim.work_id = sealed_.intent.work_id;
    claim.grant_id = d_.resp.grant.grant_id;
    Result<void> ok = g_.CancelUndispatched(action_, claim);
    if (ok || base::Is(ok.error(), journal::ErrInvalidRecord())) return;
    supersede_note_ = base::text::Sprintf(
        "; the dispatch claim for this effect could NOT be superseded (%v), so the reservation "
        "remains held and a retry will be refused",
        ok.error());
  }

  // The answer first takes the receipt as built, then the journal's version once it is stored;
  // after a failed write the caller is left with the unstored one.
  std::optional<BrokeredAnswer> WriteOutcome() {
    journal::Receipt built = BuildOutcomeReceipt({.decision_receipt = &d_.resp.receipt,
                                                  .custody = d_.custody,
                                                  .grant = &d_.resp.grant,
                                                  .sealed = &sealed_,
                                                  .effect_class = class_,
                                                  .rail_confirmed = rail_confirmed_,
                                                  .outcome = &outcome_,
                                                  .delivery_refused = delivery_err_.has_value(),
                                                  .now = g_.Now()});
    resp_.action_response.receipt = built;
    resp_.receipt = built;
    resp_.outcome = outcome_;
    Result<journal::Receipt> kept = PersistOutcomeReceipt(*g_.journal_, std::move(built));
    if (!kept) {
      // Even an executed effect is refused here, because without a stored outcome the journal
      // could not back a success.
      FailClosed("outcome could not be recorded; failing closed");
      DropResult(resp_.outcome);
      return Halt(
          Errorf("gateway: persist outcome receipt for intent %s: %w", IntentID(), kept.error()));
    }
    resp_.action_response.receipt = *kept;
    resp_.receipt = std::move(*kept);
    return std::nullopt;
  }

  // An execution error outranks a refused delivery, and both outrank the decision's own error. An
  // allowed run that neither executed nor failed is still refused.
  BrokeredAnswer Finish() {
    if (exec_err_) {
      FailClosed("execution failed; failing closed" + supersede_note_);
      return Halt(Errorf("gateway: brokered execution for intent %s: %w%s", IntentID(), *exec_err_,
                         supersede_note_));
    }
    if (delivery_err_) {
      FailClosed("the result could not be delivered to this caller; failing closed");
      return Halt(Errorf("gateway: brokered result for intent %s: %w", IntentID(), *delivery_err_));
    }
    if (!d_.allowed || outcome_.executed) return Halt(d_.err);
    FailClosed("the executor did not confirm the effect; failing closed" + supersede_note_);
    return Halt(Errorf("gateway: brokered execution for intent %s did not confirm the effect%s",
                       IntentID(), supersede_note_));
  }

  const Gateway& g_;
  const base::Context* ctx_;
  ActionRequest action_;
  DecisionOutcome d_;
  BrokeredResponse resp_;
  base::Time start_;
  journal::AuditRecord sealed_;
  types::Grant grant_;
  Outcome outcome_;
  std::optional<base::Error> delivery_err_;
  std::optional<base::Error> exec_err_;
  EffectClass class_ = EffectClass::kDenied;
  bool rail_confirmed_ = false;
  std::string supersede_note_;
};

BrokeredAnswer Gateway::HandleBrokered(const base::Context* ctx, const BrokeredRequest& req) const {
  return BrokeredRun(*this, ctx).Run(req);
}

void Gateway::HandleBrokered(base::http::ResponseWriter& w, base::http::ServerRequest& r) const {
  std::optional<Authentication> auth = Authenticate(w, r);
  if (!auth) return;
  Result<BrokeredRequest> req = [&]() -> Result<BrokeredRequest> {
    Result<std::string> body = ReadRequestBody(r);
    if (!body) return std::move(body).error();
    return ParseBrokeredRequest(*body);
  }();
  if (!req) {
    WriteJSON(w, 400,
              ActionResponse{.reason = "request body is not a valid brokered request: " +
                                       req.error().Message()});
    return;
  }
  if (!ClaimedIdentity(w, auth->caller, req->action_request)) return;
  const BrokeredAnswer a = HandleBrokered(r.context, *req);
  // A refused result was reset earlier, so a body found here is being delivered and must stay out
  // of caches and content sniffing.
  if (a.resp.outcome.result) {
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Pragma", "no-cache");
    w.header().Set("X-Content-Type-Options", "nosniff");
  }
  w.header().Set(kLatencyHeader, LatencyMillis(a.resp.action_response.latency_added));
  WriteJSONText(w, DecisionStatus(a.err, a.resp.action_response), MarshalBrokeredResponse(a.resp));
}

}  // namespace tevu::gateway
