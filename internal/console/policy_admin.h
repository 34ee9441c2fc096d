// Strict decoding of one JSON form field, shared by the policy and
// configuration administration routes.
//
//   std::vector<policy::Rule> rules;
//   if (auto d = DecodePolicyField(r.PostFormValue("rules"), rules); !d) { /* 400 */ }
#ifndef TEVU_INTERNAL_CONSOLE_POLICY_ADMIN_H_
#define TEVU_INTERNAL_CONSOLE_POLICY_ADMIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"

namespace tevu::console {

// A form's revision: base-10 digits only (no sign, no space) that fit 64
// bits unsigned; nullopt otherwise, the empty text included.
std::optional<uint64_t> ParseFormRevision(std::string_view text);

// "trailing data is not accepted"
const base::Error& ErrTrailingData();

// The first JSON value of `text` (an empty text fails with "EOF"), which
// must be of kind `want`, decoded strictly into `target`: a key that names
// no field is refused, and so is anything but white space after the value
// (ErrTrailingData). A value of another kind fails with "json: cannot
// unmarshal KIND into Go value of type T".
template <base::json::Codable T>
[[nodiscard]] base::Result<void> DecodePolicyField(std::string_view text, T& target,
                                                   base::json::Value::Kind want) {
  auto parsed = base::json::ParseNext(text);
  if (!parsed) return std::move(parsed).error();
  for (char c : text.substr(parsed->consumed)) {
    if (!base::json::IsSpace(static_cast<unsigned char>(c))) return ErrTrailingData();
  }
  if (parsed->value.kind() != want) {
    static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                  "string", "array", "object"};
    return base::Error::New("json: cannot unmarshal " +
                            std::string(kNames[static_cast<int>(parsed->value.kind())]) +
                            " into Go value of type " + base::json::TypeName<T>());
  }
  return base::json::DecodeInto(parsed->value, target, base::json::DecodeMode::kStrict,
                                text.substr(0, parsed->consumed));
}

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_POLICY_ADMIN_H_
