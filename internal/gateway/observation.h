// Reports of pass-through actions: the agent performs such a call itself and
// tells the gateway, once and within the observation window, what happened.
// The report is recorded as an observational receipt bound to the intent's
// sealed record; it never counts toward coverage.
//
//   Result<ObserveResponse> r = gw.Observe(caller, req);
//   if (!r) answer ObservationStatus(r.error()) with r.error().Message()
//
// A refusal carries its HTTP status (ObservationViolation) and wraps the
// sentinel it stands for, which callers test.
#ifndef TEVU_INTERNAL_GATEWAY_OBSERVATION_H_
#define TEVU_INTERNAL_GATEWAY_OBSERVATION_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/journal/journal.h"

namespace tevu::gateway {

// The body of "POST /v1/observe". Tenant and actor come from the caller.
struct ObserveRequest {
  std::string intent_id;
  std::string effect_id;
  std::string outcome;
  base::Time observed_at;  // zero when absent
  std::string note;
};

// The answer to a recorded report.
struct ObserveResponse {
  std::string intent_id;
  journal::Receipt receipt;
  std::string label;        // "observational"
  std::string enforcement;  // "observed"
  bool counts_toward_coverage = false;
};

const base::json::RecordCodec<ObserveRequest>& JsonCodec(const ObserveRequest*);
const base::json::RecordCodec<ObserveResponse>& JsonCodec(const ObserveResponse*);

// Bounds, in bytes after surrounding white space is removed, and of the body.
inline constexpr size_t kMaxReportedIntentIDBytes = 128;
inline constexpr size_t kMaxReportedEffectIDBytes = 256;
inline constexpr size_t kMaxReportedOutcomeBytes = 256;
inline constexpr size_t kMaxReportedNoteBytes = 2048;
inline constexpr size_t kMaxObserveBodyBytes = 65536;

// The HTTP status a refused report is answered with.
struct ObservationViolation : base::ErrorPayload {
  explicit ObservationViolation(int s) : status(s) {}
  int status;
};

// A refusal whose text is `reason`, answered with `status`, wrapping `sentinel`.
base::Error ObservationRefusal(int status, const base::Error& sentinel, std::string reason);

// The status of an Observe error: its violation's, or 503 for any other.
int ObservationStatus(const base::Error& err);

// `value` trimmed, with every byte below 0x20 and 0x7F turned into "?"; a
// trimmed value longer than `bound` bytes is refused (400,
// ErrObservationInvalid, "%s is %d bytes, the bound is %d").
[[nodiscard]] base::Result<std::string> ScrubReported(std::string_view name, std::string_view value,
                                                      size_t bound);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_OBSERVATION_H_
