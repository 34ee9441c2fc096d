// The answer both server-side writers send in place of one whose header holds
// a field that may not be sent (ValidateHeader refuses it), so that a handler
// test sees what a client would.
#ifndef TEVU_INTERNAL_BASE_HTTP_INTERNAL_REFUSAL_H_
#define TEVU_INTERNAL_BASE_HTTP_INTERNAL_REFUSAL_H_

#include <string_view>

#include "internal/base/http/header.h"

namespace tevu::base::http::internal {

inline constexpr int kRefusedStatus = 500;
inline constexpr std::string_view kRefusedBody = "500 Internal Server Error\n";

inline Header RefusedHeader() {
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  return h;
}

}  // namespace tevu::base::http::internal

#endif  // TEVU_INTERNAL_BASE_HTTP_INTERNAL_REFUSAL_H_
