// Observation of pass-through actions: one report per intent, by its own
// actor, strictly before its observation deadline.
#include "internal/gateway/observation.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_internal.h"
#include "internal/gateway/status.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::text::Sprintf;

}  // namespace

// The pointer parameter is never read; its type alone selects the overload. The codec is a
// function-local static, built once on first use, and C++ makes that initialisation safe when
// several threads arrive together. The returned reference stays valid for the life of the program.
const json::RecordCodec<ObserveRequest>& JsonCodec(const ObserveRequest*) {
  static const json::RecordCodec<ObserveRequest> codec(
      "gateway.ObserveRequest", {
                                    {"intent_id", &ObserveRequest::intent_id},
                                    {"effect_id", &ObserveRequest::effect_id},
                                    {"outcome", &ObserveRequest::outcome},
                                    {"observed_at", &ObserveRequest::observed_at},
                                    {"note", &ObserveRequest::note},
                                });
  return codec;
}

const json::RecordCodec<ObserveResponse>& JsonCodec(const ObserveResponse*) {
  static const json::RecordCodec<ObserveResponse> codec(
      "gateway.ObserveResponse",
      {
          {"intent_id", &ObserveResponse::intent_id},
          {"receipt", &ObserveResponse::receipt},
          {"label", &ObserveResponse::label},
          {"enforcement", &ObserveResponse::enforcement},
          {"counts_toward_coverage", &ObserveResponse::counts_toward_coverage},
      });
  return codec;
}

// The status travels as a typed payload and the sentinel as a wrapped error, so base::As finds the
// one and base::Is the other without parsing the text.
base::Error ObservationRefusal(int status, const base::Error& sentinel, std::string reason) {
  return base::Error::Typed(std::move(reason), ObservationViolation(status), {sentinel});
}

// An error that carries no violation did not come from ObservationRefusal, so it is answered as an
// unavailable service and not blamed on the request.
int ObservationStatus(const base::Error& err) {
  if (const auto* v = base::As<ObservationViolation>(err)) return v->status;
  return 503;
}

base::Result<std::string> ScrubReported(std::string_view name, std::string_view value,
                                        size_t bound) {
  // Trimming comes before the bound, so surrounding white space never makes a value too long: ten
  // characters and three spaces pass a bound of 10.
  const std::string_view v = base::text::TrimSpace(value);
  if (v.size() > bound) {
    return ObservationRefusal(400, ErrObservationInvalid(),
                              Sprintf("%s is %d bytes, the bound is %d", name, v.size(), bound));
  }
  std::string out(v);
  for (char& c : out) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would compare below 0x20;
    // the cast keeps it intact. One byte replaces one byte, so the length just checked still
    // holds: "a\tb" becomes "a?b".
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  return out;
}

// Runs its checks from cheapest to most costly: the request's own text, then the sealed record,
// then the clock, and last, under a lock, the tenant's receipts. The first failing check decides
// the answer, and nothing is written before all have passed.
base::Result<ObserveResponse> Gateway::Observe(const Caller& caller,
                                               const ObserveRequest& req) const {
  const std::string intent_id(base::text::TrimSpace(req.intent_id));
  if (intent_id.empty()) {
    return ObservationRefusal(400, ErrObservationInvalid(),
                              "intent_id is required: a report names the intent it is about");
  }
  // The id is bounded but not scrubbed, because it is a lookup key: replacing a byte would search
  // for a different intent.
  if (intent_id.size() > kMaxReportedIntentIDBytes) {
    return ObservationRefusal(400, ErrObservationInvalid(),
                              Sprintf("intent_id is %d bytes, the bound is %d", intent_id.size(),
                                      kMaxReportedIntentIDBytes));
  }
  base::Result<std::string> effect_id =
      ScrubReported("effect_id", req.effect_id, kMaxReportedEffectIDBytes);
  if (!effect_id) return effect_id.error();
  base::Result<std::string> outcome =
      ScrubReported("outcome", req.outcome, kMaxReportedOutcomeBytes);
  if (!outcome) return outcome.error();
  base::Result<std::string> note = ScrubReported("note", req.note, kMaxReportedNoteBytes);
  if (!note) return note.error();

  // Another tenant's intent gets the same answer as one that does not exist.
  auto [rec, found] = journal_->ByIntent(intent_id);
  if (!found || rec.intent.tenant_id != caller.tenant_id) {
    return ObservationRefusal(
        404, ErrObservationUnknownIntent(),
        Sprintf("intent %q is not in tenant %q; a report names a sealed record this journal holds",
                intent_id, caller.tenant_id));
  }
  // Follows the tenant test, so the actor's name in this text reaches only callers of the intent's
  // own tenant.
  if (rec.intent.actor_id != caller.actor_id) {
    return ObservationRefusal(
        403, ErrObservationNotYours(),
        Sprintf("intent %s was issued to actor %q; only that actor may report its effect, and a "
                "report from anyone else would attribute an effect to the wrong principal",
                intent_id, rec.intent.actor_id));
  }
  if (!rec.decision.allowed) {
    return ObservationRefusal(
        403, ErrObservationRefusedIntent(),
        Sprintf("intent %s was refused, so there is no authorisation to report an effect against",
                intent_id));
  }
  // The second value says whether the intent has an observation window at all; the deadline is
  // used only when it is true.
  auto [deadline, observational] = journal::ObservationDeadline(rec.intent);
  if (!observational) {
    return ObservationRefusal(
        403, ErrObservationNotObservational(),
        Sprintf("intent %s was not issued under pass_through custody, so its outcome comes from "
                "the connector that executed it and never from the actor's report",
                intent_id));
  }
  // Read once, for the window test and for both times on the receipt, so a stored report never
  // shows a time outside its window.
  const base::Time now = Now().UTC();
  // The deadline itself is already too late. With a window closing at 12:00:00, a report one
  // nanosecond earlier is taken and one at 12:00:00 exactly is refused.
  if (!now.Before(deadline)) {
    return ObservationRefusal(
        403, ErrObservationExpired(),
        Sprintf("the observation window for intent %s closed at %s; a report after the window is "
                "refused rather than recorded late",
                intent_id, deadline.UTC().Format(base::kRFC3339)));
  }

  // From the duplicate check to the write, one report of this intent at a time.
  reports_internal::KeyedLockGuard lock(observe_locks_, LockKey({caller.tenant_id, intent_id}));
  // Has to be read with the lock held. Of two reports arriving together, the second waits, then
  // finds the first one's receipt here and gets 409; read before the lock, both could find nothing
  // and both be written.
  base::Result<std::optional<journal::Receipt>> prior =
      ObservationForIntent(caller.tenant_id, intent_id);
  if (!prior) {
    return ObservationRefusal(503, ErrObservationRecorded(),
                              Sprintf("the intent's existing receipts could not be read (%v), so "
                                      "a duplicate report cannot be excluded; failing closed",
                                      prior.error()));
  }
  if (*prior) {
    return ObservationRefusal(
        409, ErrObservationDuplicate(),
        Sprintf("intent %s was already reported by %s at %s; a second report would rewrite what "
                "the record says happened",
                intent_id, (*prior)->reported_by,
                (*prior)->reported_at.UTC().Format(base::kRFC3339)));
  }

  // Identity and record_hash come from the sealed record, not from the request, so a reporter
  // cannot tie the receipt to other work. The effect class is kExecuted whatever the outcome text
  // says; that text is kept only as reported_outcome, and rail_confirmed stays false because the
  // actor's word is the sole source.
  journal::Receipt r{
      .intent_id = rec.intent.intent_id,
      .tenant_id = rec.intent.tenant_id,
      .work_id = rec.intent.work_id,
      .approval_id = rec.intent.approval_id,
      .custody = types::String(types::CustodyKind::kPassThrough),
      .effect_id = *effect_id,
      .effect = types::String(types::EffectClass::kExecuted),
      .record_hash = rec.record_hash,
      .issued_at = now,
      .class_ = types::EffectClass::kExecuted,
      .rail_confirmed = false,
      .reported_by = caller.actor_id,
      .reported_at = now,
      .observed_at = req.observed_at.IsZero() ? base::Time() : req.observed_at.UTC(),
      .reported_outcome = *outcome,
      .note = *note,
  };
  // Still under the lock, which the guard holds until return. `r` is moved from here, so the
  // answer below is built from `stored`.
  base::Result<journal::Receipt> stored = PersistOutcomeReceipt(std::move(r));
  if (!stored) {
    return ObservationRefusal(
        503, ErrObservationRecorded(),
        Sprintf("the observational receipt for intent %s could not be recorded durably (%v); the "
                "report is refused rather than acknowledged",
                intent_id, stored.error()));
  }
  return ObserveResponse{
      .intent_id = stored->intent_id.str(),
      .receipt = *stored,
      .label = "observational",
      .enforcement = types::String(types::EnforcementFor(types::CustodyKind::kPassThrough, false)),
      .counts_toward_coverage = false,
  };
}

// Has three results: an error when the snapshot cannot be read, an empty optional when the intent
// has no report, and otherwise a copy of the first one, which outlives the snapshot. Callers must
// keep the first two apart, since treating an error as "none" would let a duplicate through.
base::Result<std::optional<journal::Receipt>> Gateway::ObservationForIntent(
    std::string_view tenant_id, std::string_view intent_id) const {
  base::Result<journal::TenantView> receipts = journal_->Snapshot(tenant_id, 0);
  if (!receipts) return receipts.error();
  for (const journal::Receipt& r : receipts->receipts) {
    // Both conditions are needed: a receipt of the same intent that is not an observation does not
    // count as an earlier report.
    if (r.intent_id == intent_id && journal::IsObservation(r)) return std::optional(r);
  }
  return std::optional<journal::Receipt>();
}

}  // namespace tevu::gateway
