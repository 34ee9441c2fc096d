// Meet: an agent's Google Meet meeting space, either one that already exists
// (spec "space_id", as spaces/{space} or the bare id) or, when the operator
// allows it (spec "allow_create=true"), a new restricted space.
//
//   google::Client c = google::NewClient(&source);
//   google::Meet meet{&c};
//   auto plan = meet.Plan(&ctx, request);   // reads the named space only
//   auto result = meet.Apply(&ctx, *plan);  // at most one space created
//
// Meet v2 has no membership resource, no lookup of a space by name and no
// delete: a membership is always refused, a create cannot be made safe to
// repeat (a second Apply of a create plan makes a second space), and Revoke
// only reads, refusing while the space exists. A Meet holds only its client
// (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_MEET_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_MEET_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct Meet final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses a refused plan before any call. With "space_id": reads the
  // space and creates nothing (ErrPlanRefused() when it is gone); otherwise,
  // with "allow_create", creates one restricted space (ErrNotApplied() when
  // Google names no resource). The handle is the space's resource name.
  //
  // Inspect: The state of InspectDetail.
  //
  // InspectDetail: Active while the space exists, deprovisioned once it does
  // not, provisioning when the surface records no space (no call made).
  //
  // Plan: Reads only; a missing scope declaration, a "member", an absent space
  // and neither a space nor permission to create are refusals, not errors.
  //
  // Revoke: Reads only. Already gone, confirmed, when no space is recorded or
  // the space does not exist; ErrProviderRefused() while it exists, because no
  // call can take it away.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_MEET_H_
