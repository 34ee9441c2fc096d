// The gateway's refusal sentinels and the HTTP status a decision answer is
// sent with.
//
//   int status = DecisionStatus(err, resp);  // 403 for a sealed refusal
//   w.Header().Set(kLatencyHeader, LatencyMillis(resp.latency_added));
//
// Callers test the sentinel a refusal wraps, never its text.
#ifndef TEVU_INTERNAL_GATEWAY_STATUS_H_
#define TEVU_INTERNAL_GATEWAY_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"
#include "internal/gateway/auth.h"
#include "internal/gateway/wire.h"

namespace tevu::gateway {

// "gateway: authenticated caller does not match the claimed identity"
const base::Error& ErrIdentityMismatch();
// "gateway: invalid action request"
const base::Error& ErrInvalidRequest();
// "gateway: this effect key was already committed; a retry is refused, not repeated"
const base::Error& ErrEffectAlreadyCommitted();
// "gateway: the work cannot cover this action"
const base::Error& ErrWorkBudget();

// The header every decision answer carries its added latency in.
inline constexpr std::string_view kLatencyHeader = "X-TEVU-Latency-Ms";

// The status of a decision answer: 200 allowed; 400 invalid request; 401
// unauthenticated; 403 identity mismatch, work budget, or any refusal the
// journal sealed or that came without an error; 409 an effect already
// committed; 503 any other failure, which the system could not record.
int DecisionStatus(const std::optional<base::Error>& err, const ActionResponse& resp);

// `d` in milliseconds with exactly three decimals: 1,234,567 ns is "1.235".
std::string LatencyMillis(base::Duration d);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_STATUS_H_
