// Cloud: an agent's own Google Cloud identity: a service account in a project
// that already exists (spec "project_id", "service_account"), optionally one
// IAM role binding on the project ("iam_role", for the account or for the
// account "iam_member" names) and a Cloud Billing budget filtered to the
// project ("budget_usd" on "billing_account").
//
//   google::Client c = google::NewClient(&source);
//   google::Cloud cloud{&c};
//   auto plan = cloud.Plan(&ctx, request);   // reads only
//   auto result = cloud.Apply(&ctx, *plan);  // account, binding, budget: only what is missing
//
// The account acts as itself (no OAuth scopes, no delegation) and is keyless:
// a downloadable key is refused. The project's IAM policy is changed only by
// read-modify-write on its etag, one member of one binding, every conditional
// binding passed through as read; a concurrent change is refused
// (ErrConcurrentChange()), never overwritten. An existing budget is never
// changed. The handle of the surface is the service account's resource name,
// so that every agent's account in one project is a surface of its own. A
// Cloud holds only its client (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_CLOUD_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_CLOUD_H_

#include <set>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/adapter.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct Cloud final : ClientAdapter<Client> {
  using ClientAdapter::ClientAdapter;

  // Apply: Refuses, before any call, a refused plan, a key, a step outside the
  // adapter's set (ErrBadRequest()) or a missing one (ErrPlanRefused()) and a
  // malformed billing account. ErrPlanRefused() for a project that is gone;
  // ErrConcurrentChange() when the policy moved under the write (nothing else is
  // changed); ErrProviderRefused() for a budget of another amount. A binding
  // that does not read back is unchanged and unconfirmed, and the budget is then
  // left alone.
  //
  // Inspect: The state of InspectDetail.
  //
  // InspectDetail: Deprovisioned for a missing project or account; suspended for
  // a disabled account or a binding that is gone; active otherwise. The budget
  // is not inspected.
  //
  // Plan: Reads only; a key, a missing project and a budget without a billing
  // account are refusals. ErrBadRequest() for a role not spelled roles/..., an
  // unusable amount or billing account.
  //
  // Revoke: Removes the binding, deletes the account and the budget; a
  // revocation only when the binding and the account read back gone.
  TEVU_SURFACE_ADAPTER_CALLS();

  // The step ids a Cloud plan may carry.
  static const std::set<std::string>& PlanSteps();
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_CLOUD_H_
