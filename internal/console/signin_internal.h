// Helpers the console's sign-in files share; not part of the package's
// surface.
#ifndef TEVU_INTERNAL_CONSOLE_SIGNIN_INTERNAL_H_
#define TEVU_INTERNAL_CONSOLE_SIGNIN_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/http/cookie.h"
#include "internal/base/http/server.h"

namespace tevu::console {

// 303 to `location`.
void SeeOther(base::http::ResponseWriter& w, std::string_view location);
// The first value of a query parameter, or the empty text.
std::string QueryValue(const base::http::ServerRequest& r, std::string_view name);
// Sets a cookie with Path "/".
void PutCookie(base::http::ResponseWriter& w, std::string_view name, std::string_view value,
               int64_t max_age, bool http_only, base::http::SameSite same_site, bool secure);
// Clears a cookie: the empty value with Max-Age 0 on the wire.
void DropCookie(base::http::ResponseWriter& w, std::string_view name, bool http_only,
                base::http::SameSite same_site, bool secure);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_SIGNIN_INTERNAL_H_
