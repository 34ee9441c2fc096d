// ChromePolicy: one Chrome Enterprise policy value (spec "policy_schema" and
// "policy_value", a JSON document) on one target, an organizational unit
// (spec "org_unit_id") or a group (spec "group"), through the Chrome Policy
// API. The value is configuration that browsers under the target pick up;
// nothing here sees or stops browsing, or checks that a device applied it.
//
//   google::Client c = google::NewClient(&source);
//   google::ChromePolicy chrome{&c};
//   auto plan = chrome.Plan(&ctx, request);   // reads the schema and the value in force
//   auto result = chrome.Apply(&ctx, *plan);  // at most one value written
//
// Revoke does what the API offers per target: an organizational unit
// inherits from its parent again (batchInherit), a group's value is deleted
// (batchDelete); a revocation is reported only when a second resolve no
// longer shows a local value. The handle is the target and the schema
// together ("orgunits/{id}/{schema}"), so that several policies on one target
// are surfaces of their own. A ChromePolicy holds only its client (not owned)
// and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_CHROME_POLICY_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_CHROME_POLICY_H_

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/google/client.h"
#include "internal/surface/provision.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

struct ChromePolicy final : Provider, Reporter {
  ChromePolicy() = default;
  explicit ChromePolicy(const Client* c) : client(c) {}

  const Client* client = nullptr;  // not owned; every call fails without one

  // Refuses a refused plan and bad spec input (ErrBadRequest(): two targets
  // or none, a value that is not JSON, or, before the write, one that is not
  // a non-empty object) before any write; ErrPlanRefused() for a schema that
  // is gone. An effective value already equal, inherited or local, is not
  // written again.
  [[nodiscard]] base::Result<Result> Apply(const base::Context* ctx,
                                           const ProvisioningPlan& plan) override;
  // The state of InspectDetail.
  [[nodiscard]] base::Result<State> Inspect(const base::Context* ctx, const Surface& s) override;
  // Active when the target's effective value equals the registered one,
  // suspended when it differs, deprovisioned when there is none.
  [[nodiscard]] base::Result<Inspection> InspectDetail(const base::Context* ctx,
                                                       const Surface& s) override;
  // Reads only; a missing scope declaration or an unknown schema is a
  // refusal.
  [[nodiscard]] base::Result<ProvisioningPlan> Plan(const base::Context* ctx,
                                                    const ProvisioningRequest& request) override;
  // Already gone, confirmed, when the target carries no value; unchanged and
  // unconfirmed when a local value still resolves after the removal.
  [[nodiscard]] base::Result<Result> Revoke(const base::Context* ctx, const Surface& s) override;
};

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_CHROME_POLICY_H_
