// The JSON forms of an action request and of the gateway's answer, and the
// payload field names a brokered call may never carry.
//
//   Result<ActionRequest> req = ParseActionRequest(body);  // unknown keys refused
//   Result<std::string> out = MarshalActionResponse(resp);
//   PayloadFieldGroup(key) == "credential" for "x-api-key"
//
// A tier travels as a name ("R3") or a number (3) and is always written as a
// name; durations travel as milliseconds.
#ifndef TEVU_INTERNAL_GATEWAY_WIRE_H_
#define TEVU_INTERNAL_GATEWAY_WIRE_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/base/time/duration.h"
#include "internal/journal/journal.h"
#include "internal/types/grant.h"
#include "internal/types/tier.h"

namespace tevu::gateway {

// One action an agent asks the gateway to decide.
struct ActionRequest {
  std::string tenant_id;
  std::string actor_id;
  std::string task_id;
  std::string work_id;
  std::string effect_key_step;
  std::string capability;  // a capability id, or id "@" version
  types::RiskTier tier = types::RiskTier::kR0;
  std::string action;
  std::string correlation_id;
  std::string parent_intent_id;
  std::string contract_id;
  std::string model;
  double amount_usd = 0;
  base::Duration grant_ttl;  // travels as whole milliseconds
  base::json::Raw payload;   // the JSON value exactly as sent; empty when absent

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

// The gateway's answer to one action request.
struct ActionResponse {
  bool allowed = false;
  std::string reason;
  std::string intent_id;
  types::Grant grant;        // written only when it has an id
  journal::Receipt receipt;  // written only when it has an id
  base::Duration latency_added;

  friend bool operator==(const ActionResponse&, const ActionResponse&) = default;
};

// Reads one JSON value as an action request. Keys outside the request's own
// are refused, the tier is read by ParseTier, and a grant_ttl_ms whose
// nanoseconds do not fit a duration is refused. Nothing is returned on failure.
[[nodiscard]] base::Result<ActionRequest> ParseActionRequest(std::string_view bytes);

// The request's wire form: tier as its name, grant_ttl_ms as whole
// milliseconds truncated toward zero (left out when 0), empty optional keys
// left out.
[[nodiscard]] base::Result<std::string> MarshalActionRequest(const ActionRequest& req);

// The answer's wire form: allowed, reason, intent_id (the receipt's when the
// answer names none), grant, receipt, latency_added_ms (with fractions).
[[nodiscard]] base::Result<std::string> MarshalActionResponse(const ActionResponse& resp);

// Reads an answer; unknown keys are ignored. The grant's tier must be a tier
// name; its ttl_seconds is not read back. A latency_added_ms whose nanoseconds
// do not fit a duration is refused.
[[nodiscard]] base::Result<ActionResponse> ParseActionResponse(std::string_view bytes);

// The tier of a raw JSON value: absent (empty raw) reads R0; a text must be a
// tier name exactly ("types: invalid risk tier %q", null reading as ""); any
// other value must be an integer from 0 to 4 ("gateway: tier must be a risk
// tier name or number: %w", "gateway: tier %d is out of range").
[[nodiscard]] base::Result<types::RiskTier> ParseTier(const base::json::Raw& raw);

// Milliseconds with fraction as a duration, truncated toward zero; a value
// whose nanoseconds do not fit is refused ("gateway: KEY MS does not fit a
// duration").
[[nodiscard]] base::Result<base::Duration> FractionalMillisToDuration(double ms,
                                                                      std::string_view key);

// The group a brokered payload's object key falls in: "destination",
// "request shape" or "credential"; empty when the key is allowed. The key is
// lower-cased and kept to a-z and 0-9 before the lookup; a result that is not
// found, is longer than one character and begins with "x" is looked up again
// without the "x" (so "X-Api-Key" reads "apikey").
std::string_view PayloadFieldGroup(std::string_view key);

// The three tables, lower-case ASCII names, for the brokered-payload guard.
bool InDestinationFields(std::string_view name);
bool InShapeFields(std::string_view name);
bool InCredentialFields(std::string_view name);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_WIRE_H_
