// Identity: an agent's own Entra agent identity, a service principal of the
// agent-identity type made from an agent identity blueprint and sponsored
// by a person. It backs an agent's chat handle, desktop or mailbox, and
// serves those three surface kinds. Agent identities exist only in Graph's
// preview ("beta") version, which every call here uses and every plan says.
//
//   microsoft::Client graph{.credentials = &source};
//   microsoft::Identity identity{&graph};
//   auto plan = identity.Plan(&ctx, request);   // no Graph call
//   auto result = identity.Apply(&ctx, *plan);  // adopts by display name, or creates
//
// Spec "display_name" and "sponsor" are required; "blueprint_id" names an
// existing blueprint, else Apply creates one. Apply adopts the one agent
// identity of that display name (every page of the tenant's agent
// identities is read) and refuses when there are several. Revoke deletes
// the agent identity its provider reference names, after reading it back as
// an agent identity, and leaves its blueprint.
//
// An Identity holds only its client (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_IDENTITY_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_IDENTITY_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

struct Identity final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Plan: Makes no Graph call; ErrBadRequest() for a request that does not
  // validate or lacks "display_name" or "sponsor".
  //
  // Apply: Refuses, before any Graph call, a refused plan and a kind other than
  // mailbox, chat handle and desktop (ErrBadRequest()). Unchanged when one agent
  // identity of the display name exists (letter case and surrounding blanks
  // aside); ErrPlanRefused() when several do; ErrNotApplied() when Graph's
  // answer to a creation lacks the id the next call needs. A blueprint created
  // before a later failure stays.
  //
  // Revoke: Revoked once Graph confirmed the deletion; already gone, confirmed,
  // when the surface records no object id or Graph answers 404.
  //
  // Inspect and InspectDetail: Active while Graph answers for the object id as
  // an agent identity, deprovisioned once it answers 404, provisioning while no
  // id is recorded.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_IDENTITY_H_
