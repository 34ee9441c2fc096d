#include "internal/gateway/status.h"

#include <cstdio>
#include <optional>
#include <string>

namespace tevu::gateway {

const base::Error& ErrIdentityMismatch() {
  static const base::Error e =
      base::Error::New("gateway: authenticated caller does not match the claimed identity");
  return e;
}
const base::Error& ErrInvalidRequest() {
  static const base::Error e = base::Error::New("gateway: invalid action request");
  return e;
}
const base::Error& ErrEffectAlreadyCommitted() {
  static const base::Error e = base::Error::New(
      "gateway: this effect key was already committed; a retry is refused, not repeated");
  return e;
}
const base::Error& ErrWorkBudget() {
  static const base::Error e = base::Error::New("gateway: the work cannot cover this action");
  return e;
}

int DecisionStatus(const std::optional<base::Error>& err, const ActionResponse& resp) {
  if (!err && resp.allowed) return 200;
  if (err) {
    if (base::Is(*err, ErrInvalidRequest())) return 400;
    if (base::Is(*err, ErrUnauthenticated())) return 401;
    if (base::Is(*err, ErrIdentityMismatch())) return 403;
    if (base::Is(*err, ErrEffectAlreadyCommitted())) return 409;
    if (base::Is(*err, ErrWorkBudget())) return 403;
  }
  // A refusal the journal sealed was recorded: the caller is told no, not
  // that the system is unavailable.
  if (!resp.receipt.record_hash.empty()) return 403;
  if (!err) return 403;
  return 503;
}

std::string LatencyMillis(base::Duration d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.Nanoseconds()) / 1e6);
  return buf;
}

}  // namespace tevu::gateway
