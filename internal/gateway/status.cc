/*
 * Defines the sentinel errors that refusals wrap and turns a decision's outcome into an HTTP
 * status. An accessor builds its sentinel on first use and returns the same object from then on,
 * so base::Is can find it inside a wrapped error. DecisionStatus looks for a few of them by name
 * and judges the rest by whether the journal sealed a record.
 */
#include "internal/gateway/status.h"

#include <cstdio>
#include <optional>
#include <string>

namespace tevu::gateway {

// Answered with 403, unlike a caller who is not authenticated at all, who gets 401.
const base::Error& ErrIdentityMismatch() {
  static const base::Error e =
      base::Error::New("gateway: authenticated caller does not match the claimed identity");
  return e;
}
const base::Error& ErrInvalidRequest() {
  static const base::Error e = base::Error::New("gateway: invalid action request");
  return e;
}
// Keeps its 409 even when the refusal was sealed, which sets a repeat apart from an ordinary
// refusal.
const base::Error& ErrEffectAlreadyCommitted() {
  static const base::Error e = base::Error::New(
      "gateway: this effect key was already committed; a retry is refused, not repeated");
  return e;
}
const base::Error& ErrWorkBudget() {
  static const base::Error e = base::Error::New("gateway: the work cannot cover this action");
  return e;
}
// DecisionStatus does not test for this one: it gives 403 if the refusal was sealed and 503 if
// not.
const base::Error& ErrNoExecutor() {
  static const base::Error e =
      base::Error::New("gateway: no executor is configured for brokered execution");
  return e;
}
// The text has no "gateway: " prefix, unlike the other sentinels here.
const base::Error& ErrCallerRoute() {
  static const base::Error e =
      base::Error::New("brokered payload names a destination, request shape or credential");
  return e;
}
const base::Error& ErrBudgetSource() {
  static const base::Error e = base::Error::New("gateway: the period budget could not be resolved");
  return e;
}
const base::Error& ErrSpendRefused() {
  static const base::Error e =
      base::Error::New("gateway: the spend is refused by a budget ceiling");
  return e;
}
const base::Error& ErrObservationUnknownIntent() {
  static const base::Error e = base::Error::New("gateway: no such intent in this tenant");
  return e;
}
const base::Error& ErrObservationNotYours() {
  static const base::Error e = base::Error::New("gateway: the intent was issued to another actor");
  return e;
}
const base::Error& ErrObservationRefusedIntent() {
  static const base::Error e = base::Error::New("gateway: the intent was refused");
  return e;
}
const base::Error& ErrObservationNotObservational() {
  static const base::Error e =
      base::Error::New("gateway: the intent was not issued under pass_through custody");
  return e;
}
const base::Error& ErrObservationExpired() {
  static const base::Error e = base::Error::New("gateway: the observation window has closed");
  return e;
}
const base::Error& ErrObservationDuplicate() {
  static const base::Error e = base::Error::New("gateway: this intent has already been reported");
  return e;
}
// Stands for a failure to record the report, despite a name that could be read as success.
const base::Error& ErrObservationRecorded() {
  static const base::Error e = base::Error::New("gateway: the report could not be recorded");
  return e;
}
const base::Error& ErrObservationInvalid() {
  static const base::Error e = base::Error::New("gateway: invalid observation report");
  return e;
}
const base::Error& ErrResultDelivery() {
  static const base::Error e =
      base::Error::New("gateway: the result may not be delivered to this caller");
  return e;
}
const base::Error& ErrWorkNotActionable() {
  static const base::Error e = base::Error::New("gateway: the work does not accept this action");
  return e;
}
const base::Error& ErrNoWork() {
  static const base::Error e =
      base::Error::New("gateway: this action names no work and workless actions are refused");
  return e;
}
const base::Error& ErrNotAssigned() {
  static const base::Error e =
      base::Error::New("gateway: the actor is neither the assignee nor a claimant of this work");
  return e;
}

// The order decides the answer. Named sentinels come before the seal, so a sealed invalid request
// is 400 rather than 403. Then a record hash gives 403, and only an error with no hash reaches
// 503.
int DecisionStatus(const std::optional<base::Error>& err, const ActionResponse& resp) {
  // Both conditions are needed: an answer marked allowed that comes with an error falls through to
  // the checks below.
  if (!err && resp.allowed) return 200;
  if (err) {
    if (base::Is(*err, ErrInvalidRequest())) return 400;
    if (base::Is(*err, ErrUnauthenticated())) return 401;
    if (base::Is(*err, ErrIdentityMismatch())) return 403;
    if (base::Is(*err, ErrEffectAlreadyCommitted())) return 409;
    // Named here so that it gives 403 even without a sealed record; otherwise it would end as 503.
    if (base::Is(*err, ErrWorkBudget())) return 403;
  }
  // A refusal the journal sealed was recorded: the caller is told no, not
  // that the system is unavailable.
  if (!resp.receipt.record_hash.empty()) return 403;
  // A plain refusal without an error or a record is still a no, not an outage.
  if (!err) return 403;
  return 503;
}

// Rounds to the nearest microsecond: 999 ns is 0.000999 ms and prints as "0.001".
std::string LatencyMillis(base::Duration d) {
  // A signed 64-bit nanosecond count needs at most 18 characters here, well within the buffer.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.Nanoseconds()) / 1e6);
  return buf;
}

}  // namespace tevu::gateway
