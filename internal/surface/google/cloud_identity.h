// CloudIdentity: an agent's membership of a Cloud Identity group (spec
// "group", the group's e-mail address), the group created empty when it does
// not exist. Every change Cloud Identity makes is a long-running operation
// with no call to wait on it, so the adapter confirms its work with the API's
// own reads (group lookup, membership lookup) and reports as unconfirmed what
// it cannot read back.
//
//   google::Client c = google::NewClient(&source);
//   google::CloudIdentity ci{&c};
//   auto plan = ci.Plan(&ctx, request);   // reads only
//   auto result = ci.Apply(&ctx, *plan);  // at most one group and one membership
//
// It never changes an existing membership's role, never touches another
// member and never deletes a group. The handle of the surface is the
// membership's resource name (groups/{id}/memberships/{id}), so that every
// agent's membership of one group is a surface of its own; it is empty while
// the membership cannot be read back. A CloudIdentity holds only its client
// (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_CLOUD_IDENTITY_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_CLOUD_IDENTITY_H_

#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct CloudIdentity final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses a refused plan and a plan naming no member before any call.
  // ErrPlanRefused() for a group to create without a valid account id and for a
  // membership in another role (nothing written); an operation that reports an
  // error is a GoogleError of status 400. An operation not done is no error: the
  // result is unconfirmed, and a group not yet readable stops before any
  // membership call.
  //
  // Inspect: The state of InspectDetail.
  //
  // InspectDetail: Active for a membership in the planned role; suspended for
  // one in another role or none; deprovisioned for a missing group.
  //
  // Plan: Reads only; a missing scope declaration or account id is a refusal.
  //
  // Revoke: Removes the agent's membership, whatever its roles, and reads it
  // back; a removal still present is unchanged and unconfirmed.
  TEVU_SURFACE_ADAPTER_CALLS();
};

// Whether `id`, trimmed, has the shape of a Cloud Identity account id: at
// least two characters, the first an upper-case "C".
bool ValidCustomerID(std::string_view id);

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_CLOUD_IDENTITY_H_
