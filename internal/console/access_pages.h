// What the access pages share: the template value of a register row, the
// register's display order, and the look-ups every access write starts with.
#ifndef TEVU_INTERNAL_CONSOLE_ACCESS_PAGES_H_
#define TEVU_INTERNAL_CONSOLE_ACCESS_PAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/html/template.h"
#include "internal/base/http/server.h"
#include "internal/console/views/access_views.h"

namespace tevu::console {

// The value a template reads for one register row, under its field names.
base::html::Value AccessRowValue(const views::AccessRequestView& v);


// The first request whose id equals `request_id` exactly.
std::optional<access::Request> FindRequest(const std::vector<access::Request>& requests,
                                           std::string_view request_id);

// A base-10 integer from `lo` to `hi` (a sign allowed), or nullopt.
std::optional<int64_t> BoundedInt(std::string_view text, int64_t lo, int64_t hi);
// A finite floating-point number, or nullopt.
std::optional<double> FiniteFloat(std::string_view text);

// The longest lifetime and review period a console form may name, in
// seconds and days: the most whole seconds and days a duration holds.
inline constexpr int64_t kMaxTTLSeconds = 9223372036;
inline constexpr int64_t kMaxReviewDays = 106751;

// The first value of a query key, empty when absent.
std::string FirstQueryValue(const base::http::ServerRequest& r, std::string_view key);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_ACCESS_PAGES_H_
