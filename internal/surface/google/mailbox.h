// Mailbox: an agent's Gmail mailbox. No call creates a mailbox: Google
// provisions one on an existing Workspace user account that holds a
// Workspace licence, and takes it away when the licence goes. So this adapter
// checks that the tenant owns the licence the operator declares (spec
// "license", productId/skuId), assigns it to the account spec "upn" names,
// adds spec "alias" when declared, and refuses to report success while the
// mailbox's own forwarding setting or any filter forwards mail.
//
//   google::Client c = google::NewClient(&source);
//   google::Mailbox gmail{&c};
//   auto plan = gmail.Plan(&ctx, request);   // reads the account and the inventory
//   auto result = gmail.Apply(&ctx, *plan);  // at most one licence and one alias write
//
// It never creates or deletes an account and creates no forwarding or
// filter. Revoke removes that one licence, and reports a revocation only when
// the licence no longer reads as held. A Mailbox holds only its client (not
// owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_MAILBOX_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_MAILBOX_H_

#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct Mailbox final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses, before any Google call, a refused plan and another surface
  // kind (ErrBadRequest()). ErrPlanRefused() for a missing account, an unowned
  // or uncheckable licence and any forwarding; ErrNotApplied() while the
  // mailbox's settings are not readable yet (a licence just assigned stays
  // assigned, and the next Apply finds it held).
  //
  // Inspect: The state of InspectDetail; kProvisioning with its error.
  //
  // InspectDetail: Active for a held licence and no forwarding (or an existing
  // account when no licence is recorded); suspended for a licence not held or a
  // mailbox that forwards; deprovisioned for a missing account.
  //
  // Plan: Reads only; a missing licence declaration, account or owned licence is
  // an unsatisfied precondition and a refusal, not an error.
  //
  // Revoke: Removes the recorded licence; already gone, confirmed, when the
  // account or the assignment is not there; unchanged and unconfirmed when the
  // licence still reads as held after Google accepted its removal.
  TEVU_SURFACE_ADAPTER_CALLS();

  // The four scopes the adapter's calls need, in their published form.
  static std::vector<std::string> RequiredScopes();
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_MAILBOX_H_
