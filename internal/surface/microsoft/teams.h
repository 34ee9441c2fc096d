// Teams: an agent's chat handle in Microsoft Teams, the membership of the
// agent's user account in one team, or in one channel of a team, as
// "member" or "owner". It never creates a team, a channel or an account.
//
//   microsoft::Client graph{.credentials = &source};
//   microsoft::Teams teams{&graph};
//   auto plan = teams.Plan(&ctx, request);   // spec "team_id", "license", ...
//   auto result = teams.Apply(&ctx, *plan);  // adds the agent only when absent
//
// Plan reads the tenant's subscriptions and the team and states what is
// missing; Apply acts only on a plan that is not refused and carries exactly
// the adapter's steps, reads every page of members first and adds the agent
// only when it is absent; Revoke deletes the agent's own membership and no
// other. A principal is found by the member's user id or mail and, failing
// both, by reading its account and comparing the account's object id, so a
// user principal name that is not the mail address is still found.
//
// A Teams adapter holds only its client (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_TEAMS_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_TEAMS_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

struct Teams final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Plan: Reads the inventory and the team; a missing licence or team is an
  // unsatisfied precondition and a refusal, not an error. ErrBadRequest() for a
  // request that does not validate, no "team_id" or a role other than "member"
  // and "owner".
  //
  // Apply: Refuses, before any Graph call, a refused plan, another surface kind
  // (ErrBadRequest()) and a plan whose steps were edited. Unchanged when the
  // principal is already a member with the planned role; ErrPlanRefused() when
  // it is one with the other role. Confirmed in every success.
  //
  // Revoke: Revoked, or already gone when the principal (the request's
  // "principal", else the provider reference) is not a member; both confirmed.
  //
  // Inspect and InspectDetail: Active while the principal is a member,
  // deprovisioned otherwise.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_TEAMS_H_
