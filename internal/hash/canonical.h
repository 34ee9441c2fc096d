// The canonical JSON form: the single byte form of everything the system
// hashes, chains or signs, and the object hashes taken over it.
//
//   Result<std::string> c = hash::CanonicalJSON(hash::GenericMap{
//       {"b", 1.5}, {"a", hash::GenericList{true, nullptr, "ok"}}});
//   // {"a":[true,null,"ok"],"b":1.5}
//   Result<std::string> h = hash::HashObject(grant);   // any record with a JSON codec
//
// The form: no white space; object keys sorted by the bytes of their UTF-8
// text; strings escaped as the JSON encoder does with HTML-safe escaping, but
// with every byte that is not valid UTF-8 replaced by the raw bytes of U+FFFD;
// numbers as exact decimals without exponent (see canonical_number.h).
//
// What each kind of value becomes:
//   null, bool, text            null, true/false, a string
//   json::Number                its exact canonical number
//   float, double               the float form (a float is widened first)
//   integers                    decimal digits
//   base::Time                  converted to UTC: "2026-01-02T03:04:05.5Z"
//   json::Raw                   read (first value, then only white space) and
//                               written canonically
//   json::Value                 written canonically (arrays as lists, objects
//                               as maps)
//   GenericList, GenericMap     each element canonically
//   anything else with a JSON   encoded with the JSON encoder, that text read
//   codec (records, typed lists back with exact numbers and written
//   and maps, optionals, ...)   canonically; so a time inside a record keeps
//                               the offset the record's encoding gives it
//
// The legacy form differs only in numbers: they are read as 64-bit floats and
// written in the float form. It exists to re-verify the oldest stored records.
//
// Every failure is an error beginning "hash: " (or the reader's own message
// for a record whose encoding cannot be read back); no partial output is
// returned. All functions are pure and thread-safe.
#ifndef TEVU_INTERNAL_HASH_CANONICAL_H_
#define TEVU_INTERNAL_HASH_CANONICAL_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"

namespace tevu::hash {

class Generic;
using GenericList = std::vector<Generic>;
using GenericMap = std::map<std::string, Generic, std::less<>>;

namespace internal_generic {
template <typename T>
inline constexpr bool kDirect =
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    std::is_same_v<T, base::json::Number> || std::is_floating_point_v<T> || std::is_integral_v<T> ||
    std::is_same_v<T, base::Time> || std::is_same_v<T, base::json::Raw> ||
    std::is_same_v<T, base::json::Value> || std::is_same_v<T, GenericList> ||
    std::is_same_v<T, GenericMap>;
}  // namespace internal_generic

// One value of any kind the canonical writer takes (see the table above).
// Conversions are implicit so that lists and maps read naturally.
class Generic {
 public:
  Generic() = default;  // null
  Generic(std::nullptr_t) {}
  template <std::same_as<bool> B>
  Generic(B b) : v_(b) {}
  Generic(char) = delete;  // a character is neither text nor a number here
  Generic(const char* s) : v_(std::string(s)) {}
  Generic(std::string s) : v_(std::move(s)) {}
  Generic(std::string_view s) : v_(std::string(s)) {}
  Generic(base::json::Number n) : v_(std::move(n)) {}
  Generic(double d) : v_(d) {}
  Generic(float f) : v_(static_cast<double>(f)) {}
  template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>) Generic(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Generic(base::Time t) : v_(t) {}
  Generic(base::json::Raw r) : v_(std::move(r)) {}
  Generic(base::json::Value v) : v_(std::move(v)) {}
  Generic(GenericList l) : v_(std::move(l)) {}
  Generic(GenericMap m) : v_(std::move(m)) {}

  // Any other value with a JSON codec is held as its JSON encoding (or the
  // encoder's error), made now.
  template <typename T>
  requires(base::json::Codable<T> && !internal_generic::kDirect<T>) Generic(const T& v)
      : v_(Encoded{base::json::Encode(v), base::json::TypeName<T>()}) {}

  struct Encoded {
    base::Result<std::string> json;
    std::string type_name;
  };

  using Storage = std::variant<std::nullptr_t, bool, std::string, base::json::Number, double,
                               int64_t, uint64_t, base::Time, base::json::Raw, base::json::Value,
                               GenericList, GenericMap, Encoded>;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// The canonical bytes of `v`.
[[nodiscard]] base::Result<std::string> CanonicalJSON(const Generic& v);
[[nodiscard]] base::Result<std::string> CanonicalJSON(const base::json::Value& v);

// The legacy bytes of `v`.
[[nodiscard]] base::Result<std::string> LegacyCanonicalJSON(const Generic& v);
[[nodiscard]] base::Result<std::string> LegacyCanonicalJSON(const base::json::Value& v);

// Appends the canonical form of the JSON text `text` (its first value, then
// nothing but white space) to `out`, as the re-read of an encoded value is
// written. Fails with the reader's message, or "hash: trailing JSON after the
// first value" (": %w" when the rest does not read).
[[nodiscard]] base::Result<void> AppendCanonicalText(std::string& out, std::string_view text);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view bytes);
// The same of `parts` one after another, written over `out` (whose storage
// is reused; it may hold one of the parts), so that a loop of digests
// allocates nothing.
void SHA256HexTo(std::initializer_list<std::string_view> parts, std::string& out);

// SHA256Hex of the canonical (legacy) bytes of `v`.
[[nodiscard]] base::Result<std::string> HashObject(const Generic& v);
[[nodiscard]] base::Result<std::string> HashObject(const base::json::Value& v);
[[nodiscard]] base::Result<std::string> LegacyHashObject(const Generic& v);
[[nodiscard]] base::Result<std::string> LegacyHashObject(const base::json::Value& v);

}  // namespace tevu::hash

#endif  // TEVU_INTERNAL_HASH_CANONICAL_H_
