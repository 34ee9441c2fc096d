// HTTP cookies: reading the "Cookie" fields of a request and writing
// "Set-Cookie" fields of an answer.
//
//   std::optional<Cookie> s = FindCookie(r.header, "session");
//   Result<void> ok = SetCookie(w, {.name = "session", .value = token, .path = "/",
//                                   .max_age = 3600, .secure = true, .http_only = true,
//                                   .same_site = SameSite::kLax});
//
// Plain values and pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_BASE_HTTP_COOKIE_H_
#define TEVU_INTERNAL_BASE_HTTP_COOKIE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/header.h"
#include "internal/base/http/server.h"

namespace tevu::base::http {

// A cookie that may not be written: "http: invalid cookie". The refusals of
// SetCookieValue and SetCookie wrap it.
const Error& ErrInvalidCookie();

// The SameSite attribute; kDefault writes none.
enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;    // written when not empty
  std::string domain;  // written when not empty
  // 0: no Max-Age; negative: "Max-Age=0", which deletes the cookie now;
  // positive: the lifetime in seconds.
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The "Set-Cookie" value: "name=value", then "; Path=", "; Domain=",
// "; Max-Age=", "; HttpOnly", "; Secure" and "; SameSite=Lax|Strict|None"
// as set. A value holding a space or a comma is written in double quotes.
// Refused, wrapping ErrInvalidCookie: a name that is not a token ("http:
// invalid cookie name %q"); a byte in the value, the path or the domain
// outside 0x20..0x7E, or '"', ';' or '\\' in the value, or ';' in the path
// or the domain ("http: invalid byte %q in cookie %s %s", naming the byte,
// the cookie and the part).
[[nodiscard]] Result<std::string> SetCookieValue(const Cookie& c);

// Adds one "Set-Cookie" field to the answer's header, refused as
// SetCookieValue is (nothing is added then).
[[nodiscard]] Result<void> SetCookie(ResponseWriter& w, const Cookie& c);

// The cookies of the "Cookie" fields of `h`, in order; with a non-empty
// `name` only those of that name. Each field is split at ";"; a pair whose
// name is not a token, or whose value (without surrounding double quotes)
// holds a byte SetCookieValue refuses, is skipped. Only name and value are
// set.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view name = {});

// The first cookie of that name, or nullopt.
std::optional<Cookie> FindCookie(const Header& h, std::string_view name);

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_COOKIE_H_
