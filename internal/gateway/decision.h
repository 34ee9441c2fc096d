// One decision in progress, and what each of its steps answers.
//
//   DecisionRun run{.req = normalised, .brokered = false, .start = now, .now = now};
//   if (StepVerdict v = gw.DecideResolveCapability(run); v.Refused()) {
//     return gw.RefuseDecision(v.reason, run.start, run.req, v.decision, run.facts);
//   }
//
// The pipeline creates the run, the decision steps read and fill it in their
// order, and it is dropped when the decision is answered. A run belongs to
// the one thread deciding its request.
#ifndef TEVU_INTERNAL_GATEWAY_DECISION_H_
#define TEVU_INTERNAL_GATEWAY_DECISION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"
#include "internal/policy/decision.h"
#include "internal/surface/budget.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/model.h"
#include "internal/types/scope.h"
#include "internal/types/vocabulary.h"
#include "internal/types/work.h"

namespace tevu::gateway {

// The per-request state of one decision.
struct DecisionRun {
  ActionRequest req;  // normalised: caller fields trimmed, action lower-cased
  bool brokered = false;
  base::Time start;  // the clock read once when the decision began
  base::Time now;    // the same instant; every stamp of the decision uses it
  DecisionFacts facts;
  std::string step;            // the effect-key step
  types::Capability cap_spec;  // the resolved capability
  types::Scope scope;          // the actor's authority over it
  types::Work resolved;        // the resolved work item; zero when workless
  bool remint = false;         // re-minting a sealed intent
  journal::AuditRecord remint_record;
  std::string budget_reason;
  bool budget_needs_approval = false;
  policy::Decision decision;    // the policy decision, with the gates' notes
  journal::AuditRecord sealed;  // the record the journal sealed
  // The intent's spend, held from its commit (or adoption) until the
  // decision ends.
  HoldSet::Hold spend_hold;
};

// What a decision step answers. kContinue lets the pipeline go on; kRefuse
// ends it through the journaled refusal with `reason` and `decision`, the
// outcome carrying `err` when set; kRemint (the gate-and-commit step only)
// hands the run to re-minting under run.remint_record instead of committing
// spend.
struct StepVerdict {
  enum class Kind { kContinue, kRefuse, kRemint };
  Kind kind = Kind::kContinue;
  std::string reason;
  policy::Decision decision;
  std::optional<base::Error> err;

  bool Refused() const { return kind == Kind::kRefuse; }
  bool Continues() const { return kind == Kind::kContinue; }

  static StepVerdict Continue() { return {}; }
  static StepVerdict Remint() { return {Kind::kRemint, "", {}, std::nullopt}; }
  // A refusal with an empty policy decision dated `now`.
  static StepVerdict Refuse(std::string reason, base::Time now,
                            std::optional<base::Error> err = std::nullopt);
  // A refusal recording `decision` as it stood.
  static StepVerdict RefuseWith(std::string reason, policy::Decision decision,
                                std::optional<base::Error> err = std::nullopt);
};

// The capability id of a reference: what stands before its last "@" (the
// whole text without one). The version a caller writes never chooses the
// version that runs.
std::string_view BaseCapability(std::string_view ref);

// The name of a data class ("public".."financial"), "unknown" out of range.
std::string DataClassName(types::DataClassification c);

// Empty when the trimmed declaration is blank or matches the registered
// model (its provider, family, model or the three joined by "/"); else the
// refusal text, naming the declaration and the actor.
std::string DeclaredModelRefusal(const types::ModelRef& registered, std::string_view declared,
                                 std::string_view actor_id);

// The action names in list order joined by ", "; the data class names the same.
std::string VerbList(const std::vector<types::Action>& actions);
std::string ClassList(const std::vector<types::DataClassification>& classes);

// The one action a request performs on `c`: the named action when it is one
// TEVU defines, else the only effective action; refused otherwise.
[[nodiscard]] base::Result<types::Action> ResolveAction(
    const ActionRequest& req, const types::Capability& c,
    const std::vector<types::Action>& effective);

// The evaluator input of a decision: the request's tenant, actor, task and
// grant TTL with the facts' capability id, tier and amount at risk.
policy::Request PolicyRequest(const ActionRequest& req, const DecisionFacts& facts);

// The error of a spend a ceiling refused: ErrWorkBudget over both budget
// sentinels for the work budget, ErrSpendRefused otherwise.
base::Error BudgetRefusal(const surface::BudgetDecision& decision, const base::Error& err);

// The first entry of the work's required approvals (trimmed, blanks skipped)
// equal to the trimmed capability text as sent, the resolved capability id or
// the action's name; empty when none is.
std::string RequiredApprovalClass(const DecisionFacts& facts, std::string_view capability_text);

// Requires an approval, with its note, for an irreversible action and for an
// action the work's required approvals name.
void RaiseListedHumanGates(const DecisionFacts& facts, const ActionRequest& req,
                           policy::Decision& d);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_DECISION_H_
