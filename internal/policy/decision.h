// The records the policy engine exchanges with its callers: a `Rule` of a
// bundle, the `Request` an evaluation reads and the `Decision` it answers.
// The journal embeds Request and Decision in every sealed record and hashes
// their canonical form, so their JSON keys and field order are fixed here.
//
//   Decision d = bundle->Evaluate(req, now);
//   Result<std::string> line = base::json::Encode(d);
#ifndef TEVU_INTERNAL_POLICY_DECISION_H_
#define TEVU_INTERNAL_POLICY_DECISION_H_

#include <optional>
#include <string>

#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"

namespace tevu::policy {

// One rule of a bundle. JSON keys in declared order; "max_tier" is omitted
// when absent and "deny_reason" when empty.
struct Rule {
  std::string rule_id;                          // required, unique within a bundle
  std::string capability;                       // matched exactly, or "*" for the wildcard class
  std::optional<types::RiskTier> max_tier;      // absent: no ceiling; stored as 0..4
  double require_human_approval_above_usd = 0;  // 0 disables the gate
  double require_dual_control_above_usd = 0;    // 0 disables the gate
  bool require_step_up = false;                 // for requests of tier R3 or R4
  bool allow = false;                           // false: a deny rule
  std::string deny_reason;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The evaluator input. Evaluation reads only capability, tier, amount_usd and
// grant_ttl; the rest travels with the request into the journal.
struct Request {
  std::string tenant_id;
  std::string actor_id;
  std::string task_id;
  std::string capability;
  types::RiskTier tier = types::RiskTier::kR0;  // stored as its number
  double amount_usd = 0;
  base::Duration grant_ttl;  // stored as integer nanoseconds

  friend bool operator==(const Request&, const Request&) = default;
};

// The result of one evaluation. requires_dual_control is only ever set
// together with requires_approval; grant_ttl is zero on every refusal.
struct Decision {
  bool allowed = false;
  bool requires_approval = false;
  bool requires_dual_control = false;
  bool requires_step_up = false;
  std::string matched_rule_id;  // empty when no rule decided
  std::string reason;
  base::Duration grant_ttl;  // integer nanoseconds
  base::Time decided_at;     // UTC

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The stored forms.
const base::json::RecordCodec<Rule>& JsonCodec(const Rule*);
const base::json::RecordCodec<Request>& JsonCodec(const Request*);
const base::json::RecordCodec<Decision>& JsonCodec(const Decision*);

}  // namespace tevu::policy

#endif  // TEVU_INTERNAL_POLICY_DECISION_H_
