// Stand-ins for the executor seam until the gateway frame provides it.
#ifndef TEVU_INTERNAL_GATEWAY_BROKERED_PENDING_H_
#define TEVU_INTERNAL_GATEWAY_BROKERED_PENDING_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"

namespace tevu::gateway {

struct ResultBody {
  std::string content_type;
  std::string data;
  friend bool operator==(const ResultBody&, const ResultBody&) = default;
};

struct Outcome {
  // Decides the class of the outcome receipt: a run without an execution is recorded as minted but
  // unused.
  bool executed = false;
  int status_code = 0;
  std::string rail_effect_id;
  // Counts only beside `executed`; a confirmation without an execution is recorded as unconfirmed.
  bool rail_confirmed = false;
  base::Duration latency_added;
  std::string response_digest;
  // A run that withholds the body resets this, and the HTTP route adds its no-store headers only
  // when it is set.
  std::optional<ResultBody> result;
  std::string result_resource_id;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

const base::Error& ErrCallerRoute();
const base::Error& ErrResultDelivery();

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_BROKERED_PENDING_H_
