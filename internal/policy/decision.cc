/*
 * Defines the JSON form of the rule, request and decision records as tables that pair each key
 * with a member. The order of a table is the order of the encoded keys, and stored or hashed
 * records depend on it, so a renamed or moved entry changes data that others compare. Each codec
 * is built once, on first use, and shared afterwards.
 */
#include "internal/policy/decision.h"

#include "internal/base/json/codec.h"

namespace tevu::policy {

// The pointer argument only selects the overload and is never read. The omit flags take part in
// bundle identity: without the one on deny_reason, every allow rule would gain an empty key and
// every bundle hash would change.
const base::json::RecordCodec<Rule>& JsonCodec(const Rule*) {
  static const base::json::RecordCodec<Rule> codec(
      "policy.Rule",
      {
          {"rule_id", &Rule::rule_id},
          {"capability", &Rule::capability},
          {"max_tier", &Rule::max_tier, base::json::kOmitEmpty},
          {"require_human_approval_above_usd", &Rule::require_human_approval_above_usd},
          {"require_dual_control_above_usd", &Rule::require_dual_control_above_usd},
          {"require_step_up", &Rule::require_step_up},
          {"allow", &Rule::allow},
          {"deny_reason", &Rule::deny_reason, base::json::kOmitEmpty},
      });
  return codec;
}

// No field is omitted, so a zero amount or lifetime is still written.
const base::json::RecordCodec<Request>& JsonCodec(const Request*) {
  static const base::json::RecordCodec<Request> codec("policy.Request",
                                                      {
                                                          {"tenant_id", &Request::tenant_id},
                                                          {"actor_id", &Request::actor_id},
                                                          {"task_id", &Request::task_id},
                                                          {"capability", &Request::capability},
                                                          {"tier", &Request::tier},
                                                          {"amount_usd", &Request::amount_usd},
                                                          {"grant_ttl", &Request::grant_ttl},
                                                      });
  return codec;
}

// Refusals keep their false flags and empty rule id in the text, so every decision has the same
// eight keys.
const base::json::RecordCodec<Decision>& JsonCodec(const Decision*) {
  static const base::json::RecordCodec<Decision> codec(
      "policy.Decision", {
                             {"allowed", &Decision::allowed},
                             {"requires_approval", &Decision::requires_approval},
                             {"requires_dual_control", &Decision::requires_dual_control},
                             {"requires_step_up", &Decision::requires_step_up},
                             {"matched_rule_id", &Decision::matched_rule_id},
                             {"reason", &Decision::reason},
                             {"grant_ttl", &Decision::grant_ttl},
                             {"decided_at", &Decision::decided_at},
                         });
  return codec;
}

}  // namespace tevu::policy
