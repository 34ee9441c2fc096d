// Chat: an agent's membership of a Google Chat space that already exists
// (spec "space_id"), made with Workspace administrator access: every call
// carries useAdminAccess=true, so the credential must impersonate an
// administrator holding chat.admin.memberships and
// chat.admin.spaces.readonly.
//
//   google::Client c = google::NewClient(&source);
//   google::Chat chat{&c};
//   auto plan = chat.Plan(&ctx, request);   // reads the space only
//   auto result = chat.Apply(&ctx, *plan);  // at most one membership created
//
// It never creates, renames or deletes a space, never changes an existing
// member's role and touches no membership but the agent's own. The handle of
// the surface is the membership's resource name (spaces/{space}/members/{id}),
// so that each agent's membership of one space is a surface of its own. A
// Chat holds only its client (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_CHAT_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_CHAT_H_

#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct Chat final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses a refused plan before any call; ErrPlanRefused() for a space
  // that is gone and for a membership in another role (nothing is written);
  // ErrNotApplied() when Google names no created membership. A member the direct
  // read misses is looked for in the space's listing, invited members included.
  //
  // Inspect: The state of InspectDetail.
  //
  // InspectDetail: Active for a membership in the planned role; suspended for
  // one in another role or none (the direct read only: the space is not listed);
  // deprovisioned for a missing space.
  //
  // Plan: Reads the space only; a missing scope declaration or space is a
  // refusal.
  //
  // Revoke: Removes the agent's membership and reads it back the way it was
  // found (the direct read, or the listing); a removal still present is
  // unchanged and unconfirmed. Already gone, confirmed, for no member or no
  // space.
  TEVU_SURFACE_ADAPTER_CALLS();

  // chat.admin.memberships and chat.admin.spaces.readonly, in that order.
  static std::vector<std::string> RequiredScopes();
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_CHAT_H_
