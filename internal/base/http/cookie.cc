/*
 * Writes and parses cookies under one shared rule for value bytes. On the way out, SetCookieValue
 * checks the name, value, path and domain before it builds any text, and SetCookie adds the result
 * to the answer's header. On the way in, ReadCookies drops a malformed pair and goes on with the
 * next, and FindCookie takes the first survivor. Writing is therefore strict and reading lenient.
 */
#include "internal/base/http/cookie.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/text/format.h"

namespace tevu::base::http {
namespace {

// Space and comma pass here because SetCookieValue puts quotes around a value that holds them. The
// cast matters where char is signed: byte 0xC3 would be negative there, and as 195 it fails the
// upper bound.
bool ValueByte(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

bool AttributeByte(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7F && c != ';';
}

// Stops at the first byte that fails. The message shows that byte alone and not the whole value,
// which may be a session token.
template <typename Pred>
Result<void> CheckBytes(std::string_view s, Pred ok, const Cookie& c, std::string_view part) {
  for (char ch : s) {
    if (!ok(ch)) {
      return text::Errorf("%w: invalid byte %q in cookie %s %s", ErrInvalidCookie(),
                          std::string(1, ch), c.name, part);
    }
  }
  return Ok();
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const Error& ErrInvalidCookie() {
  static const Error e = Error::New("http: invalid cookie");
  return e;
}

Result<std::string> SetCookieValue(const Cookie& c) {
  // The name comes first because the later messages print it unquoted, which needs a name already
  // known to be a token.
  if (!IsToken(c.name)) {
    return text::Errorf("%w: invalid cookie name %q", ErrInvalidCookie(), c.name);
  }
  if (Result<void> r = CheckBytes(c.value, ValueByte, c, "value"); !r) return r.error();
  if (Result<void> r = CheckBytes(c.path, AttributeByte, c, "path"); !r) return r.error();
  if (Result<void> r = CheckBytes(c.domain, AttributeByte, c, "domain"); !r) return r.error();
  std::string out = c.name + "=";
  if (c.value.find_first_of(" ,") != std::string::npos) {
    out += "\"" + c.value + "\"";
  } else {
    out += c.value;
  }
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

Result<void> SetCookie(ResponseWriter& w, const Cookie& c) {
  Result<std::string> v = SetCookieValue(c);
  if (!v) return v.error();
  // Add, not Set: each cookie needs a field of its own, and Set would drop those added earlier.
  w.header().Add("Set-Cookie", std::move(*v));
  return Ok();
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view name) {
  std::vector<Cookie> out;
  const std::vector<std::string>* fields = h.Values("Cookie");
  if (fields == nullptr) return out;
  for (const std::string& field : *fields) {
    std::string_view rest = field;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      // Without a semicolon the position is npos, and substr then takes all that is left. The
      // split ignores quotes, so a quoted value with a semicolon inside breaks into two pieces
      // that are both skipped below.
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      // Splits at the first equals sign: "t=a=b" gives the value "a=b", and a bare "flag" gives an
      // empty value.
      const size_t eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Blanks around the equals sign are not trimmed, so "a =1" has the name "a " and is skipped.
      if (!IsToken(n) || (!name.empty() && n != name)) continue;
      // The length test keeps a lone quote from counting as both ends; it stays in the value and
      // ValueByte then refuses it.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (char ch : v) ok = ok && ValueByte(ch);
      if (!ok) continue;
      out.push_back(Cookie{.name = std::string(n), .value = std::string(v)});
    }
  }
  return out;
}

// Malformed pairs are gone by now, so a bad first pair does not hide a good later one of the same
// name.
std::optional<Cookie> FindCookie(const Header& h, std::string_view name) {
  std::vector<Cookie> found = ReadCookies(h, name);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace tevu::base::http
