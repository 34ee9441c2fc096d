// ChromePolicy: one Chrome Enterprise policy value (spec "policy_schema" and
// "policy_value", a JSON document) on one target, an organizational unit
// (spec "org_unit_id") or a group (spec "group"), through the Chrome Policy
// API. The value is configuration that browsers under the target pick up;
// nothing here sees or stops browsing, or checks that a device applied it.
//
//   google::Client c = google::NewClient(&source);
//   google::ChromePolicy chrome{&c};
//   auto plan = chrome.Plan(&ctx, request);   // reads the schema and the value in force
//   auto result = chrome.Apply(&ctx, *plan);  // at most one value written
//
// Revoke does what the API offers per target: an organizational unit
// inherits from its parent again (batchInherit), a group's value is deleted
// (batchDelete); a revocation is reported only when a second resolve no
// longer shows a local value. The handle is the target and the schema
// together ("orgunits/{id}/{schema}"), so that several policies on one target
// are surfaces of their own. A ChromePolicy holds only its client (not owned)
// and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_CHROME_POLICY_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_CHROME_POLICY_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct ChromePolicy final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses a refused plan and bad spec input (ErrBadRequest(): two
  // targets or none, a value that is not JSON, or, before the write, one that is
  // not a non-empty object) before any write; ErrPlanRefused() for a schema that
  // is gone. An effective value already equal, inherited or local, is not
  // written again.
  //
  // Inspect: The state of InspectDetail.
  //
  // InspectDetail: Active when the target's effective value equals the
  // registered one, suspended when it differs, deprovisioned when there is none.
  //
  // Plan: Reads only; a missing scope declaration or an unknown schema is a
  // refusal.
  //
  // Revoke: Already gone, confirmed, when the target carries no value; unchanged
  // and unconfirmed when a local value still resolves after the removal.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_CHROME_POLICY_H_
