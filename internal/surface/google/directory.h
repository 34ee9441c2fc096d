// Directory: an agent's Google Workspace identity. A user account (spec
// "upn"; optionally placed in the organizational unit "org_unit", with one
// "alias" and one "license") and/or a membership in the Google group "group",
// which the adapter creates when it is absent.
//
//   google::Client c = google::NewClient(&source);
//   google::Directory workspace{&c};
//   auto plan = workspace.Plan(&ctx, request);   // reads only
//   auto result = workspace.Apply(&ctx, *plan);  // only the writes still missing
//
// It never sends a password and never deletes anything: Revoke removes the
// group membership and suspends the account, and reports a revocation only
// when both read back. An existing membership in another role is refused,
// never changed. A Directory holds only its client (not owned) and takes no
// lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_DIRECTORY_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_DIRECTORY_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct Directory final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses, before any Google call, a refused plan, an unserved kind, a
  // plan naming neither "upn" nor "group" (ErrBadRequest()), a step outside the
  // adapter's set (ErrBadRequest()) and a step the request's settings call for
  // but the plan lacks (ErrPlanRefused()). ErrPlanRefused() for a missing or
  // uncheckable organizational unit, an unowned licence and a membership in
  // another role; ErrProviderRefused() for a domain that requires a password.
  // The result's handle is the upn, or, for a group-only surface, the group and
  // the member together ("group/members/member"), so that every agent's
  // membership of one group is a surface of its own.
  //
  // Inspect: The state of InspectDetail; kProvisioning with its error.
  //
  // InspectDetail: Deprovisioned for a missing account; suspended for a
  // suspended account or a membership that is missing or in another role; active
  // otherwise.
  //
  // Plan: Reads only; what the tenant lacks is an unsatisfied precondition and a
  // refusal, not an error.
  //
  // Revoke: Removes the membership (read back) and suspends the account (read
  // back from Google's answer). A failure after the first call carries the
  // result so far (PartialResult); an unconfirmed step ends with outcome
  // "applied", unconfirmed, and its reason in the detail.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_DIRECTORY_H_
