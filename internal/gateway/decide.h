// The decision of one action: the outcome a decision ends with and the state
// its steps share while it runs.
//
//   DecisionOutcome out = gw->Decide(ctx, req, /*brokered=*/false);
//   if (out.allowed) use(out.resp.grant);   // sealed, then minted
//   int status = DecisionStatus(out.err, out.resp);
//
// A decision runs fixed steps in order over one DecisionRun; the first step
// that produces an outcome ends it. Nothing is allowed without a sealed
// record, and every refusal from the freeze step on is sealed under a fresh
// "int" id of its own.
#ifndef TEVU_INTERNAL_GATEWAY_DECIDE_H_
#define TEVU_INTERNAL_GATEWAY_DECIDE_H_

#include <optional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"

namespace tevu::gateway {

// The answer to one action and the error behind a refusal (none for an
// allowed action or a refusal that needs no status of its own).
struct ActionAnswer {
  ActionResponse resp;
  std::optional<base::Error> err;
};

// How a decision ended.
struct DecisionOutcome {
  ActionResponse resp;
  // The sealed record; when the seal failed after the write-ahead, a record
  // holding only the written intent.
  journal::AuditRecord sealed;
  bool allowed = false;
  std::string custody;             // the custody kind's name
  std::string cap_version;         // the capability version decided on
  std::optional<base::Error> err;  // behind a refusal
};

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_DECIDE_H_
