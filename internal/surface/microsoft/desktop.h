// Desktop: an agent's Windows 365 Cloud PC. Windows 365 has no per-user
// create call: the platform makes a Cloud PC for each member of an Entra
// group that a provisioning policy is assigned to, when the tenant owns the
// subscriptions the SKU needs. So the adapter plans and applies three
// facts: the subscriptions are owned, the principal is in the group, and
// the policy is assigned to that group and to nothing else.
//
//   microsoft::Client graph{.credentials = &source};
//   microsoft::Desktop desktop{&graph};
//   auto plan = desktop.Plan(&ctx, request);   // spec "policy_id", "group_id", "sku", ...
//   auto result = desktop.Apply(&ctx, *plan);  // joins the group, assigns the policy
//
// Graph's assign action replaces a policy's whole assignment list, so the
// list is written only when it holds nothing, read again right before the
// write and once more after it; a policy that assigns anything else is
// refused, never overwritten. Revoke removes the principal from the group
// and ends the grace period of its Cloud PC, leaving the policy, its
// assignment and the group as they are.
//
// A Desktop holds its client and catalogue (neither owned) and takes no
// lock.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_DESKTOP_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_DESKTOP_H_

#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/desktops/desktops.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

struct Desktop final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // The SKUs this deployment knows; null: a fresh built-in catalogue for
  // each operation. Not owned.
  const desktops::Catalogue* catalogue = nullptr;

  // Copies of every SKU of the catalogue, by name.
  std::vector<desktops::SKU> ListSKUs() const;

  // Plan: Reads the subscriptions, the policy and its assignments; what is
  // missing or assigned elsewhere is an unsatisfied precondition and a refusal.
  // ErrBadRequest() for a request that does not validate or lacks "policy_id",
  // "group_id" or "sku"; desktops::ErrUnknownSKU() for a SKU the catalogue does
  // not hold.
  //
  // Apply: Refuses, before any Graph call, a refused plan, another surface kind
  // and a plan whose steps were edited. ErrNoLicense() when a subscription is
  // missing, ErrPlanRefused() when the policy is gone or assigns anything else
  // (read before and again right before the write), ErrNotApplied() when the
  // written assignment does not read back. Writes made before a failure stay.
  // Confirmed in every success.
  //
  // Revoke: Removes the recorded principal from the group and ends its Cloud
  // PC's grace period; already gone, confirmed, when neither is left. Every page
  // of Cloud PCs is read. ErrBadRequest() when no principal is recorded;
  // ErrNotApplied() when the grace period could not be ended. An error after the
  // first read carries the result so far (PartialResult).
  //
  // Inspect and InspectDetail: The state of the principal's Cloud PC:
  // provisioning until one exists and while it is produced, active once
  // provisioned, suspended otherwise.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_DESKTOP_H_
