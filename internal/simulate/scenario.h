// The change document ("scenario") of a simulation: the state that held when
// recorded decisions were taken, and the candidate change to replay them
// under.
//
//   Result<Scenario> sc = simulate::ParseScenario(bytes);   // strict, validated
//   Result<policy::Bundle> b = simulate::CompileBundle(*sc->change.policy_bundle);
//
// Every failure is an error whose text begins "simulate: "; nested errors are
// wrapped, so the innermost wording stays visible. Everything here is pure.
#ifndef TEVU_INTERNAL_SIMULATE_SCENARIO_H_
#define TEVU_INTERNAL_SIMULATE_SCENARIO_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/policy/bundle.h"
#include "internal/policy/decision.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/scope.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::simulate {

// A candidate policy rule; unlike the policy rule file its tier is text.
struct Rule {
  std::string rule_id;
  std::string capability;
  std::string max_tier;  // blank: no maximum
  double require_human_approval_above_usd = 0;
  double require_dual_control_above_usd = 0;
  bool require_step_up = false;
  bool allow = false;
  std::string deny_reason;
};

struct Bundle {
  std::vector<Rule> rules;
};

// What an actor may do with a capability.
struct Scope {
  std::string capability;  // an id, id@version, or "*"
  std::string max_tier;
  double spend_cap_usd = 0;
  bool requires_dual = false;
  std::vector<std::string> actions;
  std::vector<std::string> resource_ids;
  std::vector<std::string> data_classes;
};

// A capability registration; in a change set `removed` withdraws it.
struct Capability {
  std::string capability_id;
  std::string version;
  std::string risk_tier;
  std::vector<std::string> actions;
  std::string resource_id;
  std::string data_class;
  double cost_ceiling_usd = 0;
  std::string custody;
  std::string secret_ref_id;
  std::string owner;
  bool removed = false;
};

// A time-bound grant that adds a scope while usable.
struct Entitlement {
  std::string actor_id;
  std::string capability;
  std::string tier;
  std::vector<std::string> actions;
  std::string resource_id;
  std::string data_class;
  double budget_usd = 0;
  base::Time expires_at;
  base::Time revoked_at;
  std::string request_id;
  std::string granted_by;
};

// A directory entry; carried and hashed, never decisive.
struct Actor {
  std::string actor_id;
  std::string manager;
  std::string model;
};

using ScopeSets = std::map<std::string, std::vector<Scope>>;

struct State {
  ScopeSets scopes;
  std::vector<Entitlement> entitlements;
  std::vector<Capability> capabilities;
  std::vector<Actor> directory;
};

struct ChangeSet {
  std::optional<Bundle> policy_bundle;
  ScopeSets scopes;
  std::vector<Capability> capabilities;
  std::vector<Entitlement> entitlements;
};

struct Scenario {
  std::string scenario_id;
  std::string tenant_id;
  std::string note;
  State state;
  ChangeSet change;
};

const base::json::RecordCodec<Rule>& JsonCodec(const Rule*);
const base::json::RecordCodec<Bundle>& JsonCodec(const Bundle*);
const base::json::RecordCodec<Scope>& JsonCodec(const Scope*);
const base::json::RecordCodec<Capability>& JsonCodec(const Capability*);
const base::json::RecordCodec<Entitlement>& JsonCodec(const Entitlement*);
const base::json::RecordCodec<Actor>& JsonCodec(const Actor*);
const base::json::RecordCodec<State>& JsonCodec(const State*);
const base::json::RecordCodec<ChangeSet>& JsonCodec(const ChangeSet*);
const base::json::RecordCodec<Scenario>& JsonCodec(const Scenario*);

// Decodes the first JSON value of `raw` strictly (an unknown key at any level
// is refused) and validates it; the scenario is returned as read (untrimmed).
[[nodiscard]] base::Result<Scenario> ParseScenario(std::string_view raw);

// The vocabulary of the document; `what` names where the text stands and
// every error text names it.
[[nodiscard]] base::Result<types::RiskTier> ParseTier(std::string_view raw, std::string_view what);
[[nodiscard]] base::Result<base::List<types::Action>> ParseActions(
    const std::vector<std::string>& names, std::string_view what);
[[nodiscard]] base::Result<types::DataClassification> ParseClass(std::string_view raw,
                                                                 std::string_view what);
[[nodiscard]] base::Result<types::CustodyKind> ParseCustody(std::string_view raw,
                                                            std::string_view what);

// Conversions into the domain records.
[[nodiscard]] base::Result<types::Scope> ToTypes(const Scope& s);
[[nodiscard]] base::Result<types::Capability> ToTypes(const Capability& c);
// The scope an entitlement adds while usable (not passed through Validate).
[[nodiscard]] base::Result<types::Scope> ToTypes(const Entitlement& e);
[[nodiscard]] base::Result<policy::Rule> ToPolicy(const Rule& r);
// Converts the rules in order and compiles them ("policy: bundle has no
// rules" for none).
[[nodiscard]] base::Result<policy::Bundle> CompileBundle(const Bundle& b);

// The checks of one registration and one entitlement, given a position label.
[[nodiscard]] base::Result<void> Validate(const Capability& c, std::string_view label);
[[nodiscard]] base::Result<void> Validate(const Entitlement& e, std::string_view label);

}  // namespace tevu::simulate

#endif  // TEVU_INTERNAL_SIMULATE_SCENARIO_H_
