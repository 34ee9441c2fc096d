// The capability step of a decision: who asks, which registered version runs,
// what it may cost, how its credential is held, and at which tier it is
// decided.
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/intent.h"

namespace tevu::gateway {

using base::text::Sprintf;

// Stamps an otherwise default decision with `now`, so a refusal raised without a policy decision
// still carries a time.
StepVerdict StepVerdict::Refuse(std::string reason, base::Time now,
                                std::optional<base::Error> err) {
  policy::Decision d;
  d.decided_at = now;
  return {Kind::kRefuse, std::move(reason), std::move(d), std::move(err)};
}

// Keeps the given decision whole, its decided_at included, where Refuse would build a new one.
StepVerdict StepVerdict::RefuseWith(std::string reason, policy::Decision decision,
                                    std::optional<base::Error> err) {
  return {Kind::kRefuse, std::move(reason), std::move(decision), std::move(err)};
}

// Returns a view, so a caller that keeps the id copies it, as DecideResolveCapability does.
std::string_view BaseCapability(std::string_view ref) { return SplitScopePin(ref).first; }

// The range test runs before the name lookup: 4 is still named, while -1 and 5 become "unknown".
std::string DataClassName(types::DataClassification c) {
  const auto n = static_cast<int64_t>(c);
  if (n < 0 || n > 4) return "unknown";
  return types::String(c);
}

// An empty result means the declaration stands. A blank declaration counts as none, and " m1 " is
// checked as "m1". The unregistered case is tested before the match, so that actor is told to
// register a model rather than that the names differ.
std::string DeclaredModelRefusal(const types::ModelRef& registered, std::string_view declared,
                                 std::string_view actor_id) {
  const std::string decl(base::text::TrimSpace(declared));
  if (decl.empty()) return "";
  if (!registered.Known()) {
    return Sprintf(
        "declared model %q cannot be checked: actor %q is registered with no model; register the "
        "actor's model or omit the declaration",
        decl, actor_id);
  }
  if (registered.Matches(decl)) return "";
  return Sprintf(
      "declared model %q does not match the registered model %s for actor %q; a caller cannot "
      "rewrite the model a decision is attributed to",
      decl, registered.String(), actor_id);
}

// An unknown actor gives an empty set marked kLegacy instead of an error; in the capability step
// it is resolution that then refuses.
std::pair<types::ManagerSet, types::ManagerSource> Gateway::RegisteredManagers(
    std::string_view tenant_id, std::string_view actor_id) const {
  const std::optional<types::ActorRef> a = directory_->Actor(tenant_id, actor_id);
  if (!a) return {types::ManagerSet{}, types::ManagerSource::kLegacy};
  return {a->EffectiveManagers(), a->EffectiveManagerSource()};
}

// Custody belongs to one version, so pass the version that resolved, not one written in the
// request.
std::string Gateway::CustodyKind(std::string_view tenant_id, std::string_view capability_id,
                                 std::string_view version) const {
  if (bindings_ == nullptr) return "";
  const std::optional<types::CapabilityBinding> b =
      bindings_->Binding(tenant_id, capability_id, version);
  if (!b) return "";
  return types::String(b->custody);
}

// Fills run.facts as it goes and stops at the first refusal, so the facts show how far the step
// came. On Continue, run.cap_spec holds the resolved version.
StepVerdict Gateway::DecideResolveCapability(DecisionRun& run) const {
  const ActionRequest& req = run.req;
  DecisionFacts& f = run.facts;
  const std::string base_id(BaseCapability(req.capability));
  // Provisional values for a refusal before resolution; the registered id and any cost ceiling
  // replace them below.
  f.cap_id = base_id;
  f.amount_at_risk = req.amount_usd;

  const std::optional<types::ActorRef> actor = directory_->Actor(req.tenant_id, req.actor_id);
  f.model = RegisteredModel(directory_.get(), req.tenant_id, req.actor_id);
  f.requester_sponsor = actor ? actor->sponsor : std::string();
  std::tie(f.requester_managers, f.requester_manager_source) =
      RegisteredManagers(req.tenant_id, req.actor_id);

  if (std::string refusal = DeclaredModelRefusal(f.model, req.model, req.actor_id);
      !refusal.empty()) {
    return StepVerdict::Refuse(std::move(refusal), run.now);
  }

  // Resolution gets the id without its pin, so a version in the request has no say; the refusal
  // still quotes the reference as sent.
  base::Result<types::Capability> c =
      ResolveCapability(req.tenant_id, req.actor_id, base_id, run.now);
  if (!c) {
    return StepVerdict::Refuse(
        Sprintf("capability %q is not usable: %v", req.capability, c.error()), run.now);
  }
  // These facts are copied out before the capability is moved into the run. From there on `cap`
  // refers to the run's copy, not to the moved-from result.
  f.cap_tier = c->risk_tier;
  f.cap_version = c->version;
  f.cap_id = c->capability_id;
  f.resource_id = c->resource_id;
  f.data_class = DataClassName(c->data_class);
  run.cap_spec = *std::move(c);
  const types::Capability& cap = run.cap_spec;

  // Zero or less means no ceiling. The ceiling itself becomes the amount at risk, even when less
  // is declared: with a ceiling of 5, declaring 0 or 5 puts 5 at risk, while 5.01 is refused and
  // stays as declared.
  if (cap.cost_ceiling_usd > 0) {
    if (req.amount_usd > cap.cost_ceiling_usd) {
      return StepVerdict::Refuse(
          Sprintf("declared amount %.2f is above the registered cost ceiling %.2f for capability "
                  "%q; a caller cannot raise what an action may cost",
                  req.amount_usd, cap.cost_ceiling_usd, cap.capability_id),
          run.now);
    }
    f.amount_at_risk = cap.cost_ceiling_usd;
  }

  f.custody = CustodyKind(req.tenant_id, base_id, cap.version);
  const std::string pass_through = types::String(types::CustodyKind::kPassThrough);
  if (f.custody == pass_through) {
    // Set before the brokered check, so a brokered refusal carries the deadline too.
    f.observation_expires_at = run.now.Add(observation_window_);
    if (run.brokered) {
      return StepVerdict::Refuse(
          Sprintf("capability %q declares pass_through custody: TEVU holds no credential for it "
                  "and cannot execute the call. POST /v1/action authorises it and returns the "
                  "intent id; the actor performs the call and reports the effect through POST "
                  "/v1/observe",
                  cap.capability_id),
          run.now);
    }
  }

  // An unbound capability has an empty custody name and passes here even without actions.
  if (cap.actions.empty() && (f.custody == types::String(types::CustodyKind::kInline) ||
                              f.custody == types::String(types::CustodyKind::kCustomerVault))) {
    return StepVerdict::Refuse(
        Sprintf("capability %q registers no actions and holds its credential under %s custody; a "
                "credential release over an unnamed verb cannot take the person gate. Declare the "
                "capability's actions in its registration",
                cap.capability_id, f.custody),
        run.now);
  }

  // A caller may raise the tier but not lower it: against a registered R2, R4 and R2 pass and R1
  // is refused.
  if (req.tier < cap.risk_tier) {
    return StepVerdict::Refuse(
        Sprintf("declared tier %s is below the registered tier %s for capability %q; a caller "
                "cannot lower the tier of an action",
                types::String(req.tier), types::String(cap.risk_tier), cap.capability_id),
        run.now);
  }
  return StepVerdict::Continue();
}

}  // namespace tevu::gateway
