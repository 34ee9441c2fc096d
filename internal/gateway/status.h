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

// "gateway: no executor is configured for brokered execution"
const base::Error& ErrNoExecutor();
// "brokered payload names a destination, request shape or credential"
const base::Error& ErrCallerRoute();
// "gateway: the period budget could not be resolved"
const base::Error& ErrBudgetSource();
// "gateway: the spend is refused by a budget ceiling"
const base::Error& ErrSpendRefused();
// "gateway: no such intent in this tenant"
const base::Error& ErrObservationUnknownIntent();
// "gateway: the intent was issued to another actor"
const base::Error& ErrObservationNotYours();
// "gateway: the intent was refused"
const base::Error& ErrObservationRefusedIntent();
// "gateway: the intent was not issued under pass_through custody"
const base::Error& ErrObservationNotObservational();
// "gateway: the observation window has closed"
const base::Error& ErrObservationExpired();
// "gateway: this intent has already been reported"
const base::Error& ErrObservationDuplicate();
// "gateway: the report could not be recorded"
const base::Error& ErrObservationRecorded();
// "gateway: invalid observation report"
const base::Error& ErrObservationInvalid();
// "gateway: the result may not be delivered to this caller"
const base::Error& ErrResultDelivery();
// "gateway: the work does not accept this action"
const base::Error& ErrWorkNotActionable();
// "gateway: this action names no work and workless actions are refused"
const base::Error& ErrNoWork();
// "gateway: the actor is neither the assignee nor a claimant of this work"
const base::Error& ErrNotAssigned();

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
