// Brokered execution: the gateway performs a permitted action itself,
// through its Executor, with the credential kept in custody, and makes sure
// an allowed intent is executed at most once.
//
//   BrokeredAnswer a = gw->HandleBrokered(ctx, req);
//   int status = DecisionStatus(a.err, a.resp.action_response);  // 409 for a second claim
//
// What lasts is the intent's execution state, kept by the journal from the
// receipts it holds: a dispatch claim ("claimed", effect "dispatch_claimed")
// marks it started; a "not_dispatched" cancellation naming the claim's grant
// returns it to not started, so a retry may execute; an executed outcome
// receipt makes it final. A claim that cannot be proven unused stays, and
// every retry is refused with 409.
#ifndef TEVU_INTERNAL_GATEWAY_BROKERED_H_
#define TEVU_INTERNAL_GATEWAY_BROKERED_H_

#include <optional>

#include "internal/base/errors/errors.h"
#include "internal/gateway/brokered_outcome.h"
#include "internal/gateway/brokered_wire.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {

// The answer of a brokered run and the error that goes with it (none for an
// execution, and for a refusal the journal sealed).
struct BrokeredAnswer {
  BrokeredResponse resp;
  std::optional<base::Error> err;
};

// What one claimed execution reports: the executor's outcome and the error
// of the execution (or of the claim before it).
struct ExecutionAttempt {
  Outcome outcome;
  std::optional<base::Error> err;
};

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_BROKERED_H_
