// The authority step of a decision: the actor's effective authority over the
// resolved capability, the one action the request performs, the registered
// resource and data class against that authority, and the parent-intent link.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Errorf;

// Joins the names with ", " and gives an empty string for an empty list. The separator depends on
// `out` already holding text, so there is none before the first name.
template <typename T, typename Name>
std::string JoinNames(const std::vector<T>& items, Name name) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ", ";
    out += name(item);
  }
  return out;
}

std::string IDList(const std::vector<std::string>& ids) {
  return JoinNames(ids, [](const std::string& s) { return s; });
}

}  // namespace

std::string VerbList(const std::vector<types::Action>& actions) {
  return JoinNames(actions, [](types::Action a) { return types::String(a); });
}

std::string ClassList(const std::vector<types::DataClassification>& classes) {
  return JoinNames(classes, [](types::DataClassification c) { return DataClassName(c); });
}

// A named action is checked against the known vocabulary here, but not against `effective`;
// CheckPermission does that next. Without a name, the action is inferred when the capability has
// exactly one, and with none or several the request is refused instead of picking one.
Result<types::Action> ResolveAction(const ActionRequest& req, const types::Capability& c,
                                    const std::vector<types::Action>& effective) {
  if (!req.action.empty()) {
    std::optional<types::Action> a = types::ParseAction(req.action);
    if (!a) {
      return Errorf("%q is not an action TEVU defines (want one of %s)", req.action,
                    VerbList(types::ActionVocabulary()));
    }
    return *a;
  }
  if (effective.size() == 1) return effective.front();
  return Errorf("name an action: capability %q declares %d actions (%s)", c.capability_id,
                effective.size(), VerbList(effective));
}

// Settles the action, then tests it against what the capability declares and what the scope
// allows, and hands over to CheckResource. The first failure is returned.
Result<void> Gateway::CheckPermission(const ActionRequest& req, const types::Capability& c,
                                      const types::Scope& scope, DecisionFacts& facts) const {
  const std::vector<types::Action> effective = c.EffectiveActions();
  Result<types::Action> action = ResolveAction(req, c, effective);
  if (!action) return std::move(action).error();
  // Recorded before the checks below, so the facts of a refused decision still show which action
  // was asked for.
  facts.action = *action;
  if (std::find(effective.begin(), effective.end(), *action) == effective.end()) {
    return Errorf("capability %q does not declare the action %q; it declares %s", c.capability_id,
                  types::String(*action), VerbList(effective));
  }
  // An empty action list in the scope means no restriction, not that nothing is allowed.
  if (!scope.actions.empty() &&
      std::find(scope.actions.begin(), scope.actions.end(), *action) == scope.actions.end()) {
    return Errorf("the scope for capability %q does not allow the action %q; it allows %s",
                  c.capability_id, types::String(*action), VerbList(scope.actions.vector()));
  }
  return CheckResource(req, c, scope);
}

// Checks that the capability's resource is registered, then holds the resource and the data class
// against the scope. As with actions, an empty list in the scope sets no limit.
Result<void> Gateway::CheckResource(const ActionRequest& req, const types::Capability& c,
                                    const types::Scope& scope) const {
  if (!c.resource_id.empty()) {
    if (resources_ == nullptr) {
      return Errorf(
          "capability %q names resource %q and this deployment wires no resource registry; the "
          "resource a decision records must come from a registration, never a guess",
          c.capability_id, c.resource_id);
    }
    // Looked up under the request's tenant, so another tenant's registration of the same id does
    // not count.
    if (!resources_->Get(req.tenant_id, c.resource_id)) {
      return Errorf(
          "capability %q names resource %q, which tenant %q has not registered; a capability "
          "with an unknown resource is refused rather than guessed",
          c.capability_id, c.resource_id, req.tenant_id);
    }
  }
  if (!scope.resource_ids.empty()) {
    // A capability without a resource passes the registration check above, but it cannot satisfy a
    // scope limited to certain resources, so it is refused here.
    if (c.resource_id.empty()) {
      return Errorf(
          "the scope for capability %q restricts this actor to resources (%s) and the "
          "capability names none, so the resource this action touches cannot be checked",
          c.capability_id, IDList(scope.resource_ids.vector()));
    }
    if (std::find(scope.resource_ids.begin(), scope.resource_ids.end(), c.resource_id) ==
        scope.resource_ids.end()) {
      return Errorf("the scope for capability %q does not allow resource %q; it allows (%s)",
                    c.capability_id, c.resource_id, IDList(scope.resource_ids.vector()));
    }
  }
  if (!scope.data_classes.empty() && std::find(scope.data_classes.begin(), scope.data_classes.end(),
                                               c.data_class) == scope.data_classes.end()) {
    return Errorf("the scope for capability %q does not allow data class %q; it allows (%s)",
                  c.capability_id, DataClassName(c.data_class),
                  ClassList(scope.data_classes.vector()));
  }
  return base::Ok();
}

// The link is optional, and an empty id passes with nothing recorded. Otherwise
// facts.parent_intent_id is set after the intent is found and its tenant matches, so a refused id
// does not reach the facts.
Result<void> Gateway::ResolveParentIntent(const ActionRequest& req, DecisionFacts& facts) const {
  if (req.parent_intent_id.empty()) return base::Ok();
  // Another tenant's intent is answered exactly as a missing one, so that the
  // refusal discloses nothing about it.
  const auto [rec, found] = journal_->ByIntent(req.parent_intent_id);
  if (!found || rec.intent.tenant_id != req.tenant_id) {
    return Errorf(
        "parent_intent_id %q names an intent this journal does not hold; a link to a record that "
        "does not exist is refused rather than recorded",
        req.parent_intent_id);
  }
  facts.parent_intent_id = req.parent_intent_id;
  return base::Ok();
}

// Needs the resolved capability, its tier and the amount at risk to be in `run` already. The three
// checks run in order, and the first refusal ends the step with its own message. One `run.now`
// serves both the entitlement checks and the verdict, so they cannot disagree about the time.
StepVerdict Gateway::DecideAuthorize(DecisionRun& run) const {
  const ActionRequest& req = run.req;
  Result<types::Scope> scope =
      AuthorizeCapability(req.tenant_id, req.actor_id, run.cap_spec, run.facts.cap_tier,
                          run.facts.amount_at_risk, run.now);
  if (!scope) return StepVerdict::Refuse(scope.error().Message(), run.now);
  // Stored before CheckPermission, which reads it, and it stays in `run` even if a later check
  // refuses.
  run.scope = *std::move(scope);
  if (Result<void> p = CheckPermission(req, run.cap_spec, run.scope, run.facts); !p) {
    return StepVerdict::Refuse(p.error().Message(), run.now);
  }
  if (Result<void> p = ResolveParentIntent(req, run.facts); !p) {
    return StepVerdict::Refuse(p.error().Message(), run.now);
  }
  return StepVerdict::Continue();
}

}  // namespace tevu::gateway
