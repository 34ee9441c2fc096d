// Mailbox: an agent's Exchange Online mailbox. No call creates a mailbox:
// Exchange provisions one on an existing user account that carries a
// licence including Exchange Online, and removes it when the licence goes.
// So this adapter assigns the licence the operator declares (the tenant's
// own "skuPartNumber" in spec "license") to the account spec "upn" names,
// sets the account's alias when spec "alias" declares one, and refuses to
// report success while an enabled inbox rule forwards or redirects mail.
//
//   microsoft::Client graph{.credentials = &source};
//   microsoft::Mailbox mailbox{&graph};
//   auto plan = mailbox.Plan(&ctx, request);   // reads the inventory and the account
//   auto result = mailbox.Apply(&ctx, *plan);  // at most one licence and one alias write
//
// It never creates, disables or deletes an account, keeps no list of SKUs
// and creates no inbox rule. Revoke removes that one licence and nothing
// else. A Mailbox holds only its client (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_MAILBOX_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_MAILBOX_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

struct Mailbox final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses, before any Graph call, a refused plan and another surface
  // kind (ErrBadRequest()). ErrPlanRefused() for a missing account, an unowned
  // licence and any enabled forwarding rule; ErrNotApplied() while the account's
  // inbox rules are not readable yet (a licence just assigned stays assigned,
  // and the next Apply finds it done).
  //
  // Inspect: The state of InspectDetail; kProvisioning with its error.
  //
  // InspectDetail: Active for a carried licence and no forwarding (or an
  // existing account when no licence is recorded); suspended for a licence the
  // tenant or the account no longer has, or for a mailbox whose rules forward;
  // deprovisioned for a missing account.
  //
  // Plan: Reads only; a missing licence or account is an unsatisfied
  // precondition and a refusal, not an error.
  //
  // Revoke: Removes the recorded licence from the account; already gone,
  // confirmed, when the account, the subscription or the assignment is not
  // there. ErrBadRequest() for an existing account whose surface records no
  // licence.
  TEVU_SURFACE_ADAPTER_CALLS();
};

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_MAILBOX_H_
