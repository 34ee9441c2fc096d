/*
 * Closes a brokered run in two independent parts. One builds the outcome receipt from the
 * decision's receipt, the sealed record and the executor's outcome, then stores it in the journal.
 * The other decides whether a returned body or location may reach the caller, by passing it
 * through checks that stop at the first refusal. The caller links them: it sets delivery_refused
 * in the receipt facts, and the receipt then omits the result marker.
 */
#include "internal/gateway/brokered_outcome.h"

#include <optional>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/gateway/auth.h"
#include "internal/ids/ids.h"

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Errorf;

// The registered result mode must be the one the outcome uses. A registration
// that cannot be read (no version, or one retired since the decision) leaves
// the allowed mode unknown, and an unknown mode delivers nothing.
Result<void> CheckRegisteredResultMode(const capability::Registry* capabilities,
                                       std::string_view version, const journal::Intent& intent,
                                       const Outcome& o) {
  // Without a registry there is no registered mode to compare with, so this check passes and the
  // later ones still run.
  if (capabilities == nullptr) return {};
  std::optional<types::Capability> c;
  if (!version.empty()) c = capabilities->Get(intent.capability, version);
  // A blank version and a failed lookup both end here. The blank one is not replaced by some
  // current version, as the decision was made for a particular one.
  if (!c) {
    return Errorf(
        "%w: the registration of capability %q version %q cannot be read, so its result mode is "
        "unknown; a result is delivered only in the mode its registration names",
        ErrResultDelivery(), intent.capability, version);
  }
  const std::string mode = types::String(c->result_mode);
  // This test and the next are separate, so an outcome with both a body and a location is refused
  // under every mode: the body needs inline_bounded and the location needs rendezvous.
  if (o.result && c->result_mode != types::ResultMode::kInlineBounded) {
    return Errorf(
        "%w: the executor returned a body for capability %q version %q, whose registered result "
        "mode is %s; a result path is registration data and an unregistered one is refused",
        ErrResultDelivery(), intent.capability, version, mode);
  }
  if (!o.result_resource_id.empty() && c->result_mode != types::ResultMode::kRendezvous) {
    return Errorf(
        "%w: the executor returned location %q for capability %q version %q, whose registered "
        "result mode is %s; only a rendezvous capability returns a location",
        ErrResultDelivery(), o.result_resource_id, intent.capability, version, mode);
  }
  return {};
}

Result<void> CheckResultCaller(bool authenticated, const base::Context* ctx,
                               const journal::Intent& intent) {
  // A missing caller is acceptable only where the gateway does not authenticate. When a caller is
  // present it is compared in either case.
  std::optional<Caller> caller = CallerFromContext(ctx);
  if (!caller) {
    if (!authenticated) return {};
    return Errorf(
        "%w: the gateway authenticated this call and the result path received no verified caller",
        ErrResultDelivery());
  }
  // Both parts must match, so an actor of the same name in another tenant is refused.
  if (caller->tenant_id != intent.tenant_id || caller->actor_id != intent.actor_id) {
    return Errorf(
        "%w: the verified caller %s/%s is not the actor the record was sealed for (%s/%s); a "
        "result is returned to the caller that made the call and to nobody else",
        ErrResultDelivery(), caller->tenant_id, caller->actor_id, intent.tenant_id,
        intent.actor_id);
  }
  return {};
}

Result<void> CheckResultResource(const resource::Registry* resources, const journal::Intent& intent,
                                 const Outcome& o) {
  if (o.result_resource_id.empty()) return {};
  if (resources == nullptr) {
    return Errorf(
        "%w: the outcome names result resource %q and this deployment wires no resource "
        "registry, so the location cannot be resolved to a registration",
        ErrResultDelivery(), o.result_resource_id);
  }
  // The lookup uses the sealed intent's tenant, so a location registered for a different tenant
  // does not count.
  if (!resources->Get(intent.tenant_id, o.result_resource_id)) {
    return Errorf(
        "%w: result resource %q is not registered for tenant %q; a rendezvous returns a "
        "registered location, never one the rail named",
        ErrResultDelivery(), o.result_resource_id, intent.tenant_id);
  }
  return {};
}

}  // namespace

void ApplyResultMarker(journal::Receipt& r, const Outcome& o) {
  // A body takes precedence if the outcome also names a location. Fields are only set, not
  // cleared, so an outcome with neither leaves the receipt as it came in.
  if (o.result) {
    r.result_mode = "inline_bounded";
    r.payload_returned = true;
    r.result_bytes = static_cast<int64_t>(o.result->data.size());
    r.result_content_type = o.result->content_type;
    r.result_digest = o.response_digest;
  } else if (!o.result_resource_id.empty()) {
    r.result_mode = "rendezvous";
    r.result_resource_id = o.result_resource_id;
  }
}

// The sealed record is read without a null check and must be given. The decision receipt, grant
// and outcome may each be null.
journal::Receipt BuildOutcomeReceipt(const OutcomeReceiptFacts& f) {
  const base::Time now = f.now.UTC();
  journal::Receipt r;
  // A receipt with an empty id counts as absent. Otherwise the whole receipt is copied, which is
  // how its replay hashes reach the outcome.
  if (f.decision_receipt != nullptr && !f.decision_receipt->receipt_id.empty()) {
    r = *f.decision_receipt;
  } else {
    r.receipt_id = ids::New("rcpt");
  }
  const journal::Intent& in = f.sealed->intent;
  // A copied receipt could carry an execution state; cleared, the outcome cannot be taken for a
  // claim or a cancellation.
  r.execution_state.clear();
  r.intent_id = in.intent_id;
  r.tenant_id = in.tenant_id;
  r.work_id = in.work_id;
  r.approval_id = in.approval_id;
  // Custody and grant id from the decision's receipt win; the facts only fill blanks. With
  // "inline" in the receipt and "broker" in the facts, the result is "inline".
  if (r.custody.empty()) r.custody = std::string(f.custody);
  r.record_hash = f.sealed->record_hash;
  if (r.grant_id.empty() && f.grant != nullptr) r.grant_id = f.grant->grant_id;
  r.issued_at = now;
  r.class_ = f.effect_class;
  // A confirmation reported with any other class is dropped, and the confirmation time below then
  // stays at its zero value.
  r.rail_confirmed = f.rail_confirmed && f.effect_class == types::EffectClass::kExecuted;
  r.confirmed_at = r.rail_confirmed ? now : base::Time{};
  r.effect_id = f.outcome != nullptr ? f.outcome->rail_effect_id : "";
  r.effect = types::String(f.effect_class);
  if (!f.delivery_refused && f.outcome != nullptr) ApplyResultMarker(r, *f.outcome);
  return r;
}

// A journal that can seal receipts returns the form it kept, including its hash. With any other
// journal, the receipt is passed on unmoved because it is also the return value.
Result<journal::Receipt> PersistOutcomeReceipt(journal::Store& journal, journal::Receipt r) {
  if (auto* sealer = dynamic_cast<journal::ReceiptSealer*>(&journal); sealer != nullptr) {
    return sealer->RecordReceiptSealed(std::move(r));
  }
  if (Result<void> ok = journal.RecordReceipt(r); !ok) return std::move(ok).error();
  return r;
}

Result<void> CheckResultDelivery(const ResultDeliverySources& sources, const base::Context* ctx,
                                 const journal::AuditRecord& sealed, const ActionRequest& action,
                                 const Outcome& outcome, std::string_view cap_version) {
  // Comes before every check, so an outcome without a result passes even when its capability can
  // no longer be read.
  if (!outcome.result && outcome.result_resource_id.empty()) return {};
  const journal::Intent& in = sealed.intent;
  if (Result<void> r = CheckRegisteredResultMode(sources.capabilities, cap_version, in, outcome);
      !r) {
    return r;
  }
  // The request is compared with the record here and the verified caller just below. Both are
  // needed, because either can name the right actor while the other does not.
  if (action.tenant_id != in.tenant_id || action.actor_id != in.actor_id) {
    return Errorf("%w: the response is addressed to %s/%s and the record was sealed for %s/%s",
                  ErrResultDelivery(), action.tenant_id, action.actor_id, in.tenant_id,
                  in.actor_id);
  }
  if (Result<void> r = CheckResultCaller(sources.authenticated, ctx, in); !r) return r;
  return CheckResultResource(sources.resources, in, outcome);
}

}  // namespace tevu::gateway
