// The JSON forms of a brokered request and of its answer, and the guard that
// inspects a brokered payload before anything is decided.
//
//   Result<BrokeredRequest> req = ParseBrokeredRequest(body);  // unknown keys refused
//   if (Result<void> ok = CallerRouteGuard(req->payload.bytes); !ok) { /* 400 */ }
//   Result<std::string> out = MarshalBrokeredResponse(resp);
//
// The broker, not the agent, decides where and how a registered capability is
// called: a payload carries the fields of one intent and never a destination,
// a request shape or a credential of its own.
#ifndef TEVU_INTERNAL_GATEWAY_BROKERED_WIRE_H_
#define TEVU_INTERNAL_GATEWAY_BROKERED_WIRE_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/status.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"

namespace tevu::gateway {

// Levels of nesting below the top-level object the guard inspects.
inline constexpr int kMaxPayloadScanDepth = 8;
// Values the guard visits at most, the top-level object included.
inline constexpr int kMaxPayloadScanNodes = 4096;

// An action the gateway performs itself. `payload` is the one handed to the
// executor; decoding leaves the action request's own payload empty.
struct BrokeredRequest {
  ActionRequest action_request;
  base::json::Raw payload;

  friend bool operator==(const BrokeredRequest&, const BrokeredRequest&) = default;
};

// The answer to a brokered request: the decision, what the executor reported
// and the receipt that closes the run (empty when none was written).
struct BrokeredResponse {
  ActionResponse action_response;
  Outcome outcome;
  journal::Receipt receipt;

  friend bool operator==(const BrokeredResponse&, const BrokeredResponse&) = default;
};

// Reads a brokered request: the action request's keys, strictly (an unknown
// key is refused with the JSON reader's message), the tier by ParseTier, and
// a grant_ttl_ms whose nanoseconds do not fit a duration refused. The payload
// is kept as the raw value it is.
[[nodiscard]] base::Result<BrokeredRequest> ParseBrokeredRequest(std::string_view bytes);

// The request's wire form: the action request's, with the brokered payload,
// or the action request's own when the brokered one is blank.
[[nodiscard]] base::Result<std::string> MarshalBrokeredRequest(const BrokeredRequest& req);

// The answer as one object with its keys sorted: the action response's keys,
// `outcome` (always), and `receipt` taken from the brokered receipt when that
// has an id.
[[nodiscard]] base::Result<std::string> MarshalBrokeredResponse(const BrokeredResponse& resp);

// Reads an answer; the brokered receipt is the action response's. A result
// becomes a body with its content type and decoded bytes; its mode, length
// and digest are not kept. A latency whose nanoseconds do not fit a duration
// is refused.
[[nodiscard]] base::Result<BrokeredResponse> ParseBrokeredResponse(std::string_view bytes);

// The outcome's JSON form and its reading back.
[[nodiscard]] base::Result<std::string> MarshalOutcome(const Outcome& o);
[[nodiscard]] base::Result<Outcome> ParseOutcome(std::string_view bytes);

// The caller-route guard. White space alone passes; anything else must be one
// JSON object (and nothing after it) whose keys, at every level down to
// kMaxPayloadScanDepth and over at most kMaxPayloadScanNodes values, are ASCII
// and name no destination, request shape or credential. Keys are inspected in
// ascending byte order and the first offender is named. Every refusal wraps
// ErrInvalidRequest(); those about what the payload is or names also wrap
// ErrCallerRoute().
[[nodiscard]] base::Result<void> CallerRouteGuard(std::string_view payload);

// The name of a JSON value's kind in the guard's refusals: "null", "boolean",
// "number", "string", "array" or "object".
std::string_view JSONKindName(const base::json::Value& v);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_BROKERED_WIRE_H_
