// Telephony: an agent's telephone number, a number the tenant already holds
// in its Teams Phone number inventory, assigned to the agent's account. A
// number is bought, not created: the plan only assigns one the tenant owns.
//
//   microsoft::Client graph{.credentials = &source};
//   microsoft::Telephony numbers{&graph};
//   auto plan = numbers.Plan(&ctx, request);   // spec "phone_number", "number_type", ...
//   auto result = numbers.Apply(&ctx, *plan);  // assigns, then follows the operation
//
// Graph's assign and unassign actions answer 202 with a "Location" naming a
// long-running operation; Apply and Revoke follow it (through the client's
// Location rules, so the bearer goes only to Graph or the client's own
// root) and claim the change only once the operation reads "succeeded".
// Every operation reads the whole inventory, every page, and looks the
// number up locally. Revoke takes the number only from the principal the
// surface records and leaves it in the inventory.
//
// A Telephony adapter holds its client (not owned) and its polling
// settings, and takes no lock; its only waits are between polls, on the
// caller's context.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_TELEPHONY_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_TELEPHONY_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"
#include "internal/surface/adapter.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

struct Telephony final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // The wait between two polls of an operation; 0 or less: one second.
  base::Duration poll_interval;
  // How many times an operation is read; 0 or less: 8.
  int poll_attempts = 0;
  // The wait itself; empty: a timer that ends early, with the context's
  // error, when the context ends.
  retry::SleepFunc sleep;

  // Plan: Reads the subscriptions and the number inventory; a number the tenant
  // lacks, or one assigned to anybody, is an unsatisfied precondition and a
  // refusal. ErrBadRequest() for a request that does not validate, a number that
  // is not E.164 (also ErrNotE164()) or a number type Graph does not accept.
  //
  // Apply: Refuses, before any Graph call, a refused plan and another surface
  // kind (ErrBadRequest()). Unchanged when the number is already assigned to the
  // plan's principal; ErrPlanRefused() when it left the inventory or is assigned
  // to someone else. ErrNotApplied() for an answer with no Location,
  // ErrProviderRefused() for an operation that failed or was skipped,
  // ErrProviderUnavailable() for one still running after the last poll or a wait
  // the context ended.
  //
  // Revoke: Revoked once the unassignment's operation succeeded; already gone,
  // confirmed, when the number is unassigned or not listed. A number assigned to
  // someone other than the recorded principal is left in place
  // (ErrPlanRefused()), and so is an assigned number when no principal is
  // recorded (ErrBadRequest()). An error after the inventory read carries the
  // result so far (PartialResult).
  //
  // Inspect and InspectDetail: Active while assigned to the recorded principal;
  // suspended while unassigned or assigned elsewhere; deprovisioned once not
  // listed.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_TELEPHONY_H_
