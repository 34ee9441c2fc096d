/*
 * Builds the steps, results, inspections and refusals that provider adapters hand back from their
 * calls. An Apply passes a ReadyToApply gate, starts from ApplyResult, appends a StepDone for its
 * steps and closes with Settled, for which AnyPerformed can supply the changed flag; a Revoke runs
 * from RevokeResult to Concluded or AlreadyGone. The closing functions take the result by value
 * and return it, so a caller must keep the returned one. The guards answer an empty success or an
 * error.
 */
#include "internal/surface/adapter.h"

#include <algorithm>
#include <utility>

#include "internal/base/text/format.h"

namespace tevu::surface {

using base::text::Errorf;

Step NewStep(std::string_view id, std::string verb, std::string object, std::string detail,
             std::string method, std::string path, std::string idempotency_key) {
  Step s;
  s.id = std::string(id);
  s.verb = std::move(verb);
  s.object = std::move(object);
  s.detail = std::move(detail);
  s.method = std::move(method);
  s.path = std::move(path);
  s.idempotency_key = std::move(idempotency_key);
  return s;
}

StepResult StepDone(std::string_view id, std::string verb, std::string object, bool performed,
                    std::string_view detail, std::string provider_ref) {
  return StepResult{.step_id = std::string(id),
                    .verb = std::move(verb),
                    .object = std::move(object),
                    .performed = performed,
                    .detail = BoundedDetail(detail),
                    .provider_ref = std::move(provider_ref)};
}

base::Error NoClient(std::string_view adapter, std::string_view client,
                     const base::Error& unavailable) {
  return Errorf("%w: the %s adapter has no %s client", unavailable, adapter, client);
}

base::Result<void> ReadyToPlan(bool has_client, const ProvisioningRequest& request,
                               std::string_view adapter, std::string_view client) {
  // The client check comes first, so an adapter without one reports that even when the request is
  // invalid too.
  if (!has_client) return NoClient(adapter, client);
  return request.Validate();
}

base::Result<void> ReadyToApply(bool has_client, const ProvisioningPlan& plan,
                                std::string_view adapter, std::string_view client) {
  if (!has_client) return NoClient(adapter, client);
  return plan.Refused();
}

base::Result<void> ReadyToApply(bool has_client, const ProvisioningPlan& plan,
                                std::string_view adapter, std::string_view client,
                                types::ResourceKind served, std::string_view kind_word) {
  // Four arguments select the other overload, so this is no recursion. Its error is returned
  // before the kind is looked at: a plan of the wrong kind given to an adapter with no client
  // reports the missing client.
  if (base::Result<void> ok = ReadyToApply(has_client, plan, adapter, client); !ok) return ok;
  return RequireKind(plan, served, adapter, kind_word);
}

base::Error MissingSpec(std::string_view provider, std::string_view surface_id,
                        std::string_view key) {
  return Errorf("%w: surface %q names no %q; a %s plan cannot be built without it", ErrBadRequest(),
                surface_id, key, provider);
}

Inspection Present(State state, std::string provider_ref, std::string_view detail) {
  return Inspection{.state = state,
                    .provider_ref = std::move(provider_ref),
                    .detail = BoundedDetail(detail),
                    .found = true};
}

Inspection Absent(std::string_view detail) {
  return Inspection{.state = State::kDeprovisioned,
                    .provider_ref = "",
                    .detail = BoundedDetail(detail),
                    .found = false};
}

base::Result<State> StateOf(const base::Result<Inspection>& in) {
  if (!in) return in.error();
  return in->state;
}

base::Result<void> RequireKind(const ProvisioningPlan& plan, types::ResourceKind served,
                               std::string_view adapter, std::string_view kind_word) {
  // kind_word only goes into the message and is not compared with served, so callers must keep the
  // two in step.
  if (plan.kind == served) return {};
  return Errorf("%w: the %s adapter serves the %s surface kind, not %s", ErrBadRequest(), adapter,
                kind_word, KindString(plan.kind));
}

base::Result<void> RefuseForeignPlanSteps(const ProvisioningPlan& plan,
                                          const std::set<std::string>& known) {
  // Stops at the first unknown id: with known {a, b} and steps a, x, y the error names x. A plan
  // without steps passes.
  for (const Step& s : plan.steps) {
    if (!known.contains(s.id)) {
      return Errorf("%w: plan %s names step %q, which this adapter does not carry", ErrBadRequest(),
                    plan.plan_id, s.id);
    }
  }
  return {};
}

bool PlanHasStep(const ProvisioningPlan& plan, std::string_view id) {
  return std::any_of(plan.steps.begin(), plan.steps.end(),
                     [&](const Step& s) { return s.id == id; });
}

Result ApplyResult(const ProvisioningPlan& plan, std::string provider_ref) {
  Result res;
  res.plan_id = plan.plan_id;
  res.surface_id = plan.surface_id;
  res.provider = plan.provider;
  res.provider_ref = std::move(provider_ref);
  // Settled sets the outcome only when something changed, so this starting value is what an Apply
  // that performed nothing reports.
  res.outcome = Outcome::kUnchanged;
  return res;
}

// Leaves plan_id and outcome as Result initialises them, since no plan is at hand; the Revoke
// states its outcome when it concludes.
Result RevokeResult(const Surface& s, std::string provider_ref) {
  Result res;
  res.surface_id = s.surface_id;
  res.provider = s.provider;
  res.provider_ref = std::move(provider_ref);
  return res;
}

Result Concluded(Result res, Outcome outcome, bool confirmed, std::string_view detail) {
  res.outcome = outcome;
  res.confirmed = confirmed;
  res.detail = BoundedDetail(detail);
  return res;
}

Result Settled(Result res, bool changed, std::string_view applied, std::string_view unchanged) {
  // With changed false the outcome passed in survives, so it has to be kUnchanged already, as
  // ApplyResult leaves it.
  if (changed) res.outcome = Outcome::kApplied;
  res.detail = BoundedDetail(changed ? applied : unchanged);
  res.confirmed = true;
  return res;
}

// False for a result with no steps; two steps with performed false and true give true.
bool AnyPerformed(const Result& res) {
  return std::any_of(res.steps.begin(), res.steps.end(),
                     [](const StepResult& s) { return s.performed; });
}

Result AlreadyGone(Result res, std::string_view detail) {
  return Concluded(std::move(res), Outcome::kAlreadyGone, true, detail);
}

}  // namespace tevu::surface
