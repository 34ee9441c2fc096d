// The decision of one action: the outcome a decision ends with and the state
// its steps share while it runs.
//
//   DecisionOutcome out = gw->Decide(ctx, req, /*brokered=*/false);
//   if (out.allowed) use(out.resp.grant);   // sealed, then minted
//   int status = DecisionStatus(out.err, out.resp);
//
// A decision runs fixed steps in order over one DecideRun; the first step
// that produces an outcome ends it. Nothing is allowed without a sealed
// record, and every refusal from the freeze step on is sealed under a fresh
// "int" id of its own.
#ifndef TEVU_INTERNAL_GATEWAY_DECIDE_H_
#define TEVU_INTERNAL_GATEWAY_DECIDE_H_

#include <optional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"
#include "internal/policy/decision.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"
#include "internal/types/work.h"

namespace tevu::gateway {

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

// The state of one decision, filled by its steps in order.
struct DecideRun {
  const Gateway* g = nullptr;
  ActionRequest req;  // normalised
  bool brokered = false;
  base::Time start;  // the one clock reading of the decision
  base::Time now;    // equal to start: every time stamp of the decision
  DecisionFacts dc;
  std::string step;  // the effect-key step
  types::Capability cap_spec;
  types::Scope scope;
  types::Work resolved;  // zero for a workless action
  bool remint = false;
  journal::AuditRecord remint_record;  // the sealed record a retry re-mints under
  std::string budget_reason;
  bool budget_needs_approval = false;
  policy::Decision decision;
  journal::AuditRecord sealed;
};

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_DECIDE_H_
