// HTTP header fields and the token grammar that names them.
//
//   Header h;
//   h.Set("content-type", "application/json");  // stored as "Content-Type"
//   h.Get("CONTENT-TYPE") == "application/json";
//
//   ValidateHeader(h);  // refuses "X-A: 1\r\nX-Injected: 1" before it is sent
//
// Plain values; safe to share between threads while nobody writes.
#ifndef TEVU_INTERNAL_BASE_HTTP_HEADER_H_
#define TEVU_INTERNAL_BASE_HTTP_HEADER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::http {

// A header field that may not be sent: "net/http: invalid header field".
// ValidateHeader's refusals wrap it.
const Error& ErrInvalidHeader();

// True when `s` is a non-empty HTTP token: every byte an ASCII letter, a digit
// or one of !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// True when `v` may stand as a header field value: no byte below 0x20 other
// than the tab, and no 0x7F (so no CR, LF or NUL that would end the field or
// the message). Bytes from 0x80 up pass as they are.
bool IsValidHeaderValue(std::string_view v);

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, every other letter lower case ("x-effect-id" is
// "X-Effect-Id"). A name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields keyed by canonical name, each with its values in order.
class Header {
 public:
  using Fields = std::map<std::string, std::vector<std::string>>;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // The values of `name`, or nullptr.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Del(std::string_view name);
  bool empty() const { return fields_.empty(); }

  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Fields fields_;
};

// Succeeds when every field of `h` has a token name (IsToken) and only values
// IsValidHeaderValue accepts. Otherwise the first failing field, in name
// order, is refused with "net/http: invalid header field name %q" or
// "net/http: invalid header field value for %q", wrapping ErrInvalidHeader.
// The refusal names the field and never holds its value, which may be a
// credential.
[[nodiscard]] Result<void> ValidateHeader(const Header& h);

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_HEADER_H_
