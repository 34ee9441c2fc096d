// The re-evaluation of one recorded decision under a candidate change, and
// the scope admission it asks. Private to the simulation package; the replay
// (replay.h) is the public entry.
#ifndef TEVU_INTERNAL_SIMULATE_INTERNAL_EVALUATE_H_
#define TEVU_INTERNAL_SIMULATE_INTERNAL_EVALUATE_H_

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/policy/bundle.h"
#include "internal/simulate/scenario.h"
#include "internal/simulate/source.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"
#include "internal/types/tier.h"

namespace tevu::simulate::internal_evaluate {

// Outcomes of a decision.
inline constexpr std::string_view kAllowed = "allowed";
inline constexpr std::string_view kGated = "gated";  // allowed once a person approves
inline constexpr std::string_view kDenied = "denied";

// "allowed" and "gated".
bool Allowed(std::string_view outcome);

// The id and version of "id@version", split at the last "@"; without one the
// version is empty.
std::pair<std::string, std::string> SplitPin(std::string_view text);

// Whether `scopes` (the actor's set, then entitlement scopes) admit a
// decision on `capability` (as recorded, possibly pinned) at `version`,
// `tier` and `amount_usd`; the answer is the folded effective scope. Every
// refusal is a plain error carrying its text.
[[nodiscard]] base::Result<types::Scope> Admit(std::span<const types::Scope> scopes,
                                               std::string_view capability,
                                               std::string_view version, types::RiskTier tier,
                                               double amount_usd);

// What one evaluation found.
struct EvalResult {
  std::string outcome = std::string(kAllowed);
  std::string rule_id;
  std::string reason;
  std::vector<std::string> notes;
  std::vector<std::string> gates;  // gates not replayed, each "name: why"
  bool enforced = false;           // observation turns enforced
  bool observed = false;           // enforced turns observation
};

// What the gates of one evaluation settle for the gates after them.
struct Replay {
  std::optional<types::Capability> reg;  // the registration that applies
  types::RiskTier tier{};
  double amount = 0;  // at risk
  std::optional<types::Action> action;
  std::string resource;
  types::DataClassification data_class = types::DataClassification::kPublic;
  std::optional<types::Scope> applied;
};

// The candidate as the replay sees it, built once per replay.
class Resolved {
 public:
  // Fails on a candidate bundle that does not compile, or a registration or
  // scope that does not convert.
  [[nodiscard]] static base::Result<Resolved> New(const Scenario& scenario);

  // The compiled candidate bundle, or nullptr when the change has none.
  const policy::Bundle* bundle() const { return bundle_ ? &*bundle_ : nullptr; }

  // The registration for `id` at `version` (any single one when `version`
  // is empty): the change's first, then the state's.
  std::optional<types::Capability> LookupCap(std::string_view id, std::string_view version) const;

  // Takes `rec` through every gate. Never fails.
  EvalResult Evaluate(const Record& rec) const;

 private:
  using CapMap = std::map<std::string, types::Capability>;
  // Ordered by the actor id and looked up by a record's own id, uncopied.
  using ScopeMap = std::map<std::string, std::vector<types::Scope>, std::less<>>;
  using EntMap = std::map<std::string, std::vector<Entitlement>, std::less<>>;

  static std::optional<types::Capability> LookupCapIn(const CapMap& m, std::string_view id,
                                                      std::string_view version);

  // The gates of Evaluate that read the candidate; each returns the denial,
  // none when the evaluation goes on.
  bool WithdrawsRegistration(const Record& rec) const;
  std::optional<std::string> AppliedScope(const Record& rec, Replay& p, EvalResult& res) const;
  // Also sets `person` when the decision asks for a person.
  std::optional<std::string> HumanGate(const Record& rec, const Replay& p, EvalResult& res,
                                       bool& person) const;

  std::optional<policy::Bundle> bundle_;
  CapMap change_caps_, state_caps_;
  std::set<std::string, std::less<>> removed_caps_;
  std::set<std::string> removed_vers_;
  ScopeMap change_scopes_, state_scopes_;
  EntMap change_ents_, state_ents_;
};

}  // namespace tevu::simulate::internal_evaluate

#endif  // TEVU_INTERNAL_SIMULATE_INTERNAL_EVALUATE_H_
