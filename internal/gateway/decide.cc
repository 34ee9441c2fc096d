// The decision pipeline: validation and intent identity, caller
// authentication and the tenant freeze, then the steps in their fixed order.
#include "internal/gateway/decide.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/auth.h"
#include "internal/gateway/intent.h"
#include "internal/gateway/status.h"
#include "internal/ids/ids.h"

namespace tevu::gateway {
namespace {

using base::Error;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

// A refusal answered before anything is read or written: no intent id, no
// latency, nothing journaled.
DecisionOutcome Unrecorded(std::string reason, Error err) {
  DecisionOutcome out;
  out.resp.reason = std::move(reason);
  out.err = std::move(err);
  return out;
}

// What validation settles for the rest of the decision.
struct Validated {
  std::string payload_hash;
  // Taken from the request, or defaulted from its capability, so a request with neither is
  // refused.
  std::string step;
  std::string intent_id;
  ActionRequest req;  // normalised
};

// Normalising comes before the digest, the step and the intent id, because all three are computed
// from the normalised request. The first failing check decides the answer, and none of these
// refusals is journaled.
std::variant<Validated, DecisionOutcome> ValidateDecision(const base::Context* ctx,
                                                          const ActionRequest& req) {
  if (std::optional<Error> gone = base::ContextErr(ctx)) {
    return Unrecorded("request context ended before the gateway acted",
                      Errorf("gateway: refusing an action whose caller is gone: %w", *gone));
  }
  if (req.tenant_id.empty() || req.actor_id.empty()) {
    return Unrecorded("tenant_id and actor_id are required",
                      Errorf("%w: tenant_id and actor_id are required", ErrInvalidRequest()));
  }
  // The enum can hold a number outside R0 to R4 after a cast: 4 passes here, 7 is refused.
  const auto tier = static_cast<int64_t>(req.tier);
  if (tier < 0 || tier > 4) {
    return Unrecorded("tier is out of range",
                      Errorf("%w: tier %d is out of range", ErrInvalidRequest(), tier));
  }
  // Infinity is not below zero and passes this line; it is refused further down, when the intent
  // id cannot be derived from it.
  if (req.amount_usd < 0) {
    return Unrecorded("amount_usd cannot be negative",
                      Errorf("%w: amount_usd %v is negative", ErrInvalidRequest(), req.amount_usd));
  }
  Result<ActionRequest> normalised = NormalizeCallerFields(req);
  if (!normalised) return Unrecorded(normalised.error().Message(), normalised.error());
  Result<std::string> digest = PayloadDigest(normalised->payload.bytes);
  if (!digest) {
    return Unrecorded("payload is not canonicalisable JSON",
                      Errorf("%w: payload: %v", ErrInvalidRequest(), digest.error()));
  }
  Result<std::string> step = EffectKeyStep(*normalised);
  if (!step) return Unrecorded(step.error().Message(), step.error());
  Result<std::string> intent_id = IntentIDFor(*digest, *step, *normalised);
  if (!intent_id) {
    return Unrecorded("the intent of this action cannot be derived",
                      Errorf("%w: %v", ErrInvalidRequest(), intent_id.error()));
  }
  return Validated{std::move(*digest), std::move(*step), std::move(*intent_id),
                   std::move(*normalised)};
}

}  // namespace

ActionAnswer Gateway::Handle(const base::Context* ctx, const ActionRequest& req) const {
  DecisionOutcome out = Decide(ctx, req, /*brokered=*/false);
  return ActionAnswer{std::move(out.resp), std::move(out.err)};
}

// Each step returns an outcome to end the decision or nothing to go on. The order carries the
// guarantees: caller and freeze come before any lookup, the budget before the journal, and the
// mint last, so that a grant is never issued ahead of its sealed record.
DecisionOutcome Gateway::Decide(const base::Context* ctx, const ActionRequest& req,
                                bool brokered) const {
  // One clock reading serves as both start and now, so the steps that read run.now judge by the
  // same instant.
  const base::Time start = Now();
  std::variant<Validated, DecisionOutcome> v = ValidateDecision(ctx, req);
  if (DecisionOutcome* refused = std::get_if<DecisionOutcome>(&v)) return std::move(*refused);
  Validated& ok = std::get<Validated>(v);

  DecisionRun run;
  run.req = std::move(ok.req);
  run.brokered = brokered;
  run.start = start;
  run.now = start;
  run.step = std::move(ok.step);
  DecisionFacts& facts = run.facts;
  facts.intent_id = std::move(ok.intent_id);
  // Separate from the derived intent id: refusals are sealed under this fresh id, which leaves the
  // derived one free for a later allowance of the same action.
  facts.record_id = ids::New("int");
  facts.payload_hash = std::move(ok.payload_hash);
  facts.cap_tier = run.req.tier;
  facts.brokered = brokered;
  facts.work_id = std::string(base::text::TrimSpace(run.req.work_id));
  facts.correlation_id = run.req.correlation_id;
  facts.contract_id = run.req.contract_id;

  if (auto out = DecideAuthenticate(ctx, run)) return std::move(*out);
  if (auto out = DecideCheckFreeze(run)) return std::move(*out);
  if (auto out = Settle(DecideResolveCapability(run), run)) return std::move(*out);
  if (auto out = Settle(DecideAuthorize(run), run)) return std::move(*out);
  if (auto out = Settle(DecideResolveWork(run), run)) return std::move(*out);
  if (auto out = DecideDetectRemint(run)) return std::move(*out);
  if (auto out = Settle(DecideBudget(run), run)) return std::move(*out);
  if (auto out = Settle(DecideGateAndCommit(run), run)) return std::move(*out);
  if (auto out = DecideJournal(run)) return std::move(*out);
  return DecideAuthorizeOrMint(run);
}

// Turns a step's verdict into the decision's end: nothing for continue, a re-mint under the record
// the step found, or a recorded refusal.
std::optional<DecisionOutcome> Gateway::Settle(StepVerdict v, DecisionRun& run) const {
  switch (v.kind) {
    case StepVerdict::Kind::kContinue:
      return std::nullopt;
    case StepVerdict::Kind::kRemint:
      return RemintIfAuthorized(run.req, run.remint_record, run.facts, run.decision, run.scope,
                                run.start);
    case StepVerdict::Kind::kRefuse:
      break;
  }
  DecisionOutcome out =
      RefuseDecision(v.reason, run.start, run.req, std::move(v.decision), run.facts);
  // Recording the refusal may itself have failed. When both errors exist they are joined, the
  // step's own first, so neither is lost.
  if (v.err) out.err = out.err ? base::Join(*v.err, *out.err) : *v.err;
  return out;
}

std::optional<DecisionOutcome> Gateway::DecideAuthenticate(const base::Context* ctx,
                                                           DecisionRun& run) const {
  // With no authenticator wired the claimed identity stands and identity_source is left as it was.
  if (auth_ == nullptr) return std::nullopt;
  std::optional<Caller> caller = CallerFromContext(ctx);
  if (!caller) {
    return Unrecorded(
        "the caller is not authenticated; present a verified bearer token",
        Errorf("%w: no verified caller reached the decision path", ErrUnauthenticated()));
  }
  // Both parts must match, so the same actor name under another tenant is refused as well.
  if (caller->tenant_id != run.req.tenant_id || caller->actor_id != run.req.actor_id) {
    return Unrecorded(
        "authenticated caller does not match the claimed identity",
        Errorf("%w: caller %s/%s claimed %s/%s", ErrIdentityMismatch(), caller->tenant_id,
               caller->actor_id, run.req.tenant_id, run.req.actor_id));
  }
  run.facts.identity_source = caller->identity_source;
  return std::nullopt;
}

// An empty result means not frozen. A record that cannot be read yields a refusal text, so callers
// treat it like an engaged freeze without a case of their own.
std::string Gateway::FreezeRefusal(std::string_view tenant) const {
  if (freeze_ == nullptr) return "";
  Result<std::optional<freeze::Record>> rec = freeze_->Get(tenant);
  if (!rec) {
    return Sprintf(
        "the freeze record for tenant %s could not be read (%v), so whether the fleet is frozen "
        "cannot be established; failing closed",
        tenant, rec.error());
  }
  // A record may exist without being engaged, so its presence alone refuses nothing.
  if (rec->has_value() && (*rec)->Engaged()) return (*rec)->Refusal();
  return "";
}

std::optional<DecisionOutcome> Gateway::DecideCheckFreeze(DecisionRun& run) const {
  std::string refusal = FreezeRefusal(run.req.tenant_id);
  if (refusal.empty()) return std::nullopt;
  // No policy is evaluated at this step, so the decision is made by hand and names the freeze as
  // its rule.
  policy::Decision d;
  d.matched_rule_id = "ADR-014/freeze";
  d.decided_at = run.now;
  return RefuseDecision(refusal, run.start, run.req, std::move(d), run.facts);
}

}  // namespace tevu::gateway
