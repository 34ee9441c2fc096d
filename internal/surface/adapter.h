// What every provider adapter builds the same way: its base and the
// declaration of its calls, its plan steps, its refusal when it was given no
// client, the plan guards its Apply runs first, the results of Apply and
// Revoke, and the inspections InspectDetail answers.
//
//   plan.steps.push_back(NewStep("mailbox/verify-account", "verify", upn, "read the account",
//                                "GET", "/v1.0/users/{upn}", "account:" + at));
//   if (client == nullptr) return NoClient("mailbox", "Graph");
//   if (auto ok = ReadyToApply(client != nullptr, plan, "mailbox", "Graph"); !ok) ...
//   Result res = ApplyResult(plan, upn);  // unchanged until a step is performed
//   res.steps.push_back(StepDone("mailbox/set-alias", "configure", alias, true, "alias set"));
//   return AlreadyGone(RevokeResult(s, upn), "the account does not exist");
//   return Absent(Sprintf("account %s does not exist", upn));  // from InspectDetail
//
// Every function here is pure.
//
// There are two adapter frameworks, because they adapt two different things.
// This one, surface::Provider (provider.h) on the skeleton below, makes and
// removes an agent's own surfaces: its account, mailbox, chat handle, number,
// desktop or cloud identity at a provider, each a whole resource the agent is
// given. Its adapters live in surface/google/, surface/microsoft/ (all there
// but Membership), surface/browsing/ (hosted browser profiles) and fake.h
// (the test double). The other, provision::RosterAPI under provision::Broker
// (provision/plan.h, provision/broker.h), adds and removes one entry, the
// agent's own, on an access list in a client's system (a group, a team, a
// shared document), where every other member's entry must stay exactly as it
// was read. Its adapters live in provision/adapters.h and
// surface/microsoft/membership.h.
#ifndef TEVU_INTERNAL_SURFACE_ADAPTER_H_
#define TEVU_INTERNAL_SURFACE_ADAPTER_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"

namespace tevu::surface {

// The base of an adapter over one provider client of type C: the client it
// calls through, not owned; every call fails without one (NoClient). The
// adapter declares its five calls with TEVU_SURFACE_ADAPTER_CALLS() and
// documents them above it.
//
//   struct Meet final : ClientAdapter<Client> {
//     using ClientAdapter::ClientAdapter;  // Meet meet{&c};
//     // Apply: ...
//     TEVU_SURFACE_ADAPTER_CALLS();
//   };
template <typename C>
struct ClientAdapter : Provider, Reporter {
  ClientAdapter() = default;
  explicit ClientAdapter(const C* c) : client(c) {}

  const C* client = nullptr;  // not owned; every call fails without one
};

// Declares, inside an adapter class, its overrides of Provider's Apply,
// Inspect, Plan and Revoke and of Reporter's InspectDetail, each with the
// signature its interface gives it. C++ has no other way to declare the same
// overrides once for every adapter.
#define TEVU_SURFACE_ADAPTER_CALLS()                                                             \
  [[nodiscard]] ::tevu::base::Result<::tevu::surface::Result> Apply(                             \
      const ::tevu::base::Context* ctx, const ::tevu::surface::ProvisioningPlan& plan) override; \
  [[nodiscard]] ::tevu::base::Result<::tevu::surface::State> Inspect(                            \
      const ::tevu::base::Context* ctx, const ::tevu::surface::Surface& s) override;             \
  [[nodiscard]] ::tevu::base::Result<::tevu::surface::Inspection> InspectDetail(                 \
      const ::tevu::base::Context* ctx, const ::tevu::surface::Surface& s) override;             \
  [[nodiscard]] ::tevu::base::Result<::tevu::surface::ProvisioningPlan> Plan(                    \
      const ::tevu::base::Context* ctx, const ::tevu::surface::ProvisioningRequest& request)     \
      override;                                                                                  \
  [[nodiscard]] ::tevu::base::Result<::tevu::surface::Result> Revoke(                            \
      const ::tevu::base::Context* ctx, const ::tevu::surface::Surface& s) override

// A plan step with no licence and no cost.
Step NewStep(std::string_view id, std::string verb, std::string object, std::string detail,
             std::string method, std::string path, std::string idempotency_key);

// A step result, its detail bounded by BoundedDetail.
StepResult StepDone(std::string_view id, std::string verb, std::string object, bool performed,
                    std::string_view detail, std::string provider_ref = "");

// The refusal of an adapter that was built without its provider's client:
// "%w: the <adapter> adapter has no <client> client", wrapping `unavailable`.
base::Error NoClient(std::string_view adapter, std::string_view client,
                     const base::Error& unavailable = ErrProviderUnavailable());

// The gates a Plan and an Apply pass first, in this order: the
// missing-client refusal (NoClient(adapter, client)) when the adapter has no
// client, then the request's Validate or the plan's Refused.
[[nodiscard]] base::Result<void> ReadyToPlan(bool has_client, const ProvisioningRequest& request,
                                             std::string_view adapter, std::string_view client);
[[nodiscard]] base::Result<void> ReadyToApply(bool has_client, const ProvisioningPlan& plan,
                                              std::string_view adapter, std::string_view client);
// The gates of an Apply that serves one surface kind: ReadyToApply, then
// RequireKind(plan, served, adapter, kind_word).
[[nodiscard]] base::Result<void> ReadyToApply(bool has_client, const ProvisioningPlan& plan,
                                              std::string_view adapter, std::string_view client,
                                              types::ResourceKind served,
                                              std::string_view kind_word);

// The spec value under `key` of a request, plan or surface (its SpecValue:
// trimmed, a blank value reading as absent). Absent: "%w: surface %q names no
// %q; a <provider> plan cannot be built without it", wrapping ErrBadRequest().
base::Error MissingSpec(std::string_view provider, std::string_view surface_id,
                        std::string_view key);
template <typename Src>
[[nodiscard]] base::Result<std::string> RequireSpecOf(std::string_view provider,
                                                      std::string_view surface_id, const Src& src,
                                                      std::string_view key) {
  std::optional<std::string> v = src.SpecValue(key);
  if (!v) return MissingSpec(provider, surface_id, key);
  return *std::move(v);
}

// An inspection of what the provider holds: found, in `state`, with
// `provider_ref` and `detail` (bounded by BoundedDetail).
Inspection Present(State state, std::string provider_ref, std::string_view detail);
// An inspection of what the provider no longer holds: deprovisioned, not
// found, no provider reference, `detail` bounded by BoundedDetail. That is
// the expected state of a revoked surface and drift for one the register
// holds as active.
Inspection Absent(std::string_view detail);

// The state an InspectDetail answer gives, or its failure: how an adapter
// that is also a Reporter answers Inspect.
[[nodiscard]] base::Result<State> StateOf(const base::Result<Inspection>& in);

// A plan guard for Apply: a plan of a kind other than `served` is refused
// with "%w: the <adapter> adapter serves the <kind_word> surface kind, not
// <KindString(plan.kind)>", wrapping ErrBadRequest().
[[nodiscard]] base::Result<void> RequireKind(const ProvisioningPlan& plan,
                                             types::ResourceKind served, std::string_view adapter,
                                             std::string_view kind_word);
// A plan guard for Apply: a step id outside `known` is refused
// (ErrBadRequest()), naming the first such step in plan order.
[[nodiscard]] base::Result<void> RefuseForeignPlanSteps(const ProvisioningPlan& plan,
                                                        const std::set<std::string>& known);
// Whether the plan carries a step of this id (compared exactly).
bool PlanHasStep(const ProvisioningPlan& plan, std::string_view id);

// The result an Apply of `plan` starts from: the plan's id, surface and
// provider, `provider_ref`, outcome unchanged, not confirmed.
Result ApplyResult(const ProvisioningPlan& plan, std::string provider_ref = "");
// The result a Revoke of `s` starts from: its surface and provider,
// `provider_ref`, not confirmed.
Result RevokeResult(const Surface& s, std::string provider_ref);

// `res` with its outcome, its confirmation and its detail (bounded by
// BoundedDetail) set.
Result Concluded(Result res, Outcome outcome, bool confirmed, std::string_view detail);
// `res` at the end of an Apply that read everything back: applied, with the
// `applied` detail, when `changed`, else as it was with the `unchanged` one;
// confirmed either way. Details are bounded by BoundedDetail.
Result Settled(Result res, bool changed, std::string_view applied, std::string_view unchanged);
// Whether any of the result's steps was performed now.
bool AnyPerformed(const Result& res);
// `res` concluded as already gone and confirmed: what a Revoke answers when
// the provider no longer holds what it would take away.
Result AlreadyGone(Result res, std::string_view detail);

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_ADAPTER_H_
