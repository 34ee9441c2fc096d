// The receipt that closes a brokered run, and the rules that decide whether a
// result the executor brought back may be handed to the caller.
//
//   journal::Receipt r = BuildOutcomeReceipt(facts);      // executed, minted_unused or denied
//   Result<journal::Receipt> kept = PersistOutcomeReceipt(*journal, r);
//   Result<void> ok = CheckResultDelivery(sources, ctx, sealed, action, outcome, version);
//
// A result goes only to the actor the record was sealed for, only in the form
// the capability registered and only at a registered resource.
#ifndef TEVU_INTERNAL_GATEWAY_BROKERED_OUTCOME_H_
#define TEVU_INTERNAL_GATEWAY_BROKERED_OUTCOME_H_

#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/status.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"
#include "internal/resource/resource.h"
#include "internal/types/grant.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway {

// Sets the result marker of `r` from what `o` carries: a body gives
// "inline_bounded" with its length, content type and the response digest; a
// location alone gives "rendezvous" with the location; neither leaves the
// marker empty.
void ApplyResultMarker(journal::Receipt& r, const Outcome& o);

// What a brokered run knows when it closes.
struct OutcomeReceiptFacts {
  const journal::Receipt* decision_receipt = nullptr;  // the decision answer's; may be empty
  std::string_view custody;                            // the decision's custody name
  const types::Grant* grant = nullptr;                 // the decision's grant
  const journal::AuditRecord* sealed = nullptr;        // the sealed record of the intent
  types::EffectClass effect_class = types::EffectClass::kDenied;
  bool rail_confirmed = false;  // taken only for class executed
  const Outcome* outcome = nullptr;
  bool delivery_refused = false;  // a refused result gets no marker
  base::Time now;                 // read once by the caller
};

// The outcome receipt: the decision's receipt (its id, custody, grant id and
// replay hashes) or, when it has none, a new "rcpt" receipt, with the sealed
// intent's ids, the record hash, the class and its name as effect, the
// rail's effect id, `confirmed_at` equal to `issued_at` only when the rail
// confirmed an executed effect, and the result marker unless delivery was
// refused. Never an execution-control receipt.
journal::Receipt BuildOutcomeReceipt(const OutcomeReceiptFacts& facts);

// Records `r`: through RecordReceiptSealed when the journal offers it (the
// kept receipt then carries the journal's receipt hash), else RecordReceipt
// (kept as built). The journal's error is returned as it is.
[[nodiscard]] base::Result<journal::Receipt> PersistOutcomeReceipt(journal::Store& journal,
                                                                   journal::Receipt r);

// What the delivery checks read of the gateway.
struct ResultDeliverySources {
  const capability::Registry* capabilities = nullptr;
  const resource::Registry* resources = nullptr;
  bool authenticated = false;  // the gateway verifies its callers
};

// Whether the result in `outcome` may be handed to the caller of `action`.
// Nothing to deliver passes. Otherwise, in order: the capability's
// registration at `cap_version` must be readable and its result mode must be
// inline_bounded for a body and rendezvous for a location; the request must
// name the sealed intent's tenant and actor; the verified caller in `ctx`
// must be that actor (no caller passes only on a gateway that verifies
// none); a location must be a resource registered for the intent's tenant.
// Every refusal wraps ErrResultDelivery().
[[nodiscard]] base::Result<void> CheckResultDelivery(const ResultDeliverySources& sources,
                                                     const base::Context* ctx,
                                                     const journal::AuditRecord& sealed,
                                                     const ActionRequest& action,
                                                     const Outcome& outcome,
                                                     std::string_view cap_version);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_BROKERED_OUTCOME_H_
