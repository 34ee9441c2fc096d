// Printf-style formatting with the verbs, flags and failure texts of the
// reference fmt package.
//
//   std::string s = text::Sprintf("%-10s|%5.2f|%q", name, ratio, path);
//   Error err = text::Errorf("%w: open %s: %w", ErrAppendUncertain(), path, cause);
//
// Verbs: %v %s %d %q %x %X %t %f %F %e %E %g %G %b %o %O %c %U %T %w %%; flags
// '-', '+', '#', ' ', '0'; width and precision, also as '*' operands; explicit
// operand indexes "%[2]d". Widths count runes. Misuse is written into the text
// the way the reference writes it: "%!d(string=x)", "%!s(MISSING)",
// "%!(EXTRA int=1)", "%!(NOVERB)", "%!d(BADINDEX)".
//
// Operands: bool; every integer type (char32_t is a rune for %c and %q, a number
// for %d and %v); float (32-bit floats print as 32-bit) and double;
// std::string, std::string_view, const char*; base::Error (prints its message);
// stringers, that is types with a member `std::string String() const` or an
// ADL-found free `std::string String(const T&)` (%v %s %x %X %q print the
// String() text); enumerations (numbers, except that %v %s %x %X %q print
// String() when it exists); ranges such as std::vector (printed "[a b c]", every
// element with the same verb); ordered maps ("map[k:v k2:v2]");
// std::optional<T> (the value, or "<nil>"); std::nullptr_t ("<nil>").
//
// %T prints the reference type name ("string", "int", "int64", "uint8",
// "float64", "float32", "bool", "[]string", "*errors.errorString" for an Error);
// other types name themselves through an ADL-found
// `std::string_view TypeName(const T&)`, else "?".
//
// Every operand must outlive the call; nothing is kept afterwards. Thread-safe.
#ifndef TEVU_INTERNAL_BASE_TEXT_FORMAT_H_
#define TEVU_INTERNAL_BASE_TEXT_FORMAT_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/text/compact_string.h"

namespace tevu::base::text {

namespace internal_format {

// One operand, reduced to what the formatter needs. Built on the caller's
// stack for the length of one call.
struct Arg {
  enum class Kind : uint8_t {
    kNil,       // nullptr, an empty optional
    kBool,      // boolean
    kInt,       // signed integer in i; enumerations too
    kUint,      // unsigned integer in u
    kFloat,     // f, printed with `bits` (32 or 64) precision
    kString,    // Text()
    kError,     // *error
    kStringer,  // Text() holds String()
    kList,      // elems
    kMap,       // elems: key, value, key, value...
  };

  Kind kind = Kind::kNil;
  bool boolean = false;
  bool has_string = false;  // kInt/kUint: an enumeration whose String() is in Text()
  bool bytes = false;       // kList: the elements are bytes (uint8)
  int bits = 64;            // kFloat: 32 or 64
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view str;  // borrowed text (the operand outlives the call)
  std::string owned;     // text made for this call, used when `owns`
  bool owns = false;
  const Error* error = nullptr;
  std::vector<Arg> elems;
  // The reference type name of the operand at `operand`.
  std::string (*type_name)(const void* operand) = nullptr;
  const void* operand = nullptr;

  std::string_view Text() const { return owns ? std::string_view(owned) : str; }
};

// Formats `args` by `format`.
std::string Format(std::string_view format, std::span<const Arg> args);

// Formats as Format and wraps the Error operand of every %w verb.
Error FormatError(std::string_view format, std::span<const Arg> args);

// Poison declarations so that the unqualified calls below stop ordinary lookup
// here and find the operand's own functions by argument-dependent lookup.
void String() = delete;
void TypeName() = delete;

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasStringFunction = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasTypeName = requires(const T& v) {
  { TypeName(v) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept IsStringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, CompactString> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> ||
    (std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <typename T>
concept IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
concept IsRange = requires(const T& v) {
  std::begin(v);
  std::end(v);
};

template <typename T>
concept IsOrderedMap = IsRange<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
  typename T::key_compare;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
std::string StringOf(const T& v) {
  if constexpr (HasStringMethod<T>) {
    return std::string(v.String());
  } else {
    return std::string(String(v));
  }
}

// The reference name of T when it does not depend on the value; empty when it
// does (user types name themselves through TypeName(const T&)).
template <typename T>
std::string StaticTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, char16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t>) {
    return "uint8";
  } else if constexpr (IsInteger<T>) {
    constexpr bool kSigned = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return kSigned ? "int8" : "uint8";
    if constexpr (sizeof(T) == 2) return kSigned ? "int16" : "uint16";
    if constexpr (sizeof(T) == 4) return kSigned ? "int" : "uint";
    return kSigned ? "int64" : "uint64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (IsStringLike<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (HasTypeName<T> || HasStringMethod<T> || HasStringFunction<T> ||
                       std::is_enum_v<T> || IsOptional<T>::value) {
    return "";
  } else if constexpr (IsOrderedMap<T>) {
    std::string k = StaticTypeName<typename T::key_type>();
    std::string v = StaticTypeName<typename T::mapped_type>();
    return "map[" + (k.empty() ? "?" : k) + "]" + (v.empty() ? "?" : v);
  } else if constexpr (IsRange<T>) {
    using E = std::remove_cvref_t<decltype(*std::begin(std::declval<const T&>()))>;
    std::string e = StaticTypeName<E>();
    return e.empty() ? "" : "[]" + e;
  } else {
    return "";
  }
}

template <typename T>
std::string TypeNameOf(const void* operand) {
  const T& v = *static_cast<const T*>(operand);
  if constexpr (HasTypeName<T>) {
    return std::string(TypeName(v));
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? TypeNameOf<typename T::value_type>(&*v) : "<nil>";
  } else {
    std::string name = StaticTypeName<T>();
    if (!name.empty()) return name;
    if constexpr (IsRange<T> && !IsOrderedMap<T> && !HasStringMethod<T> && !HasStringFunction<T>) {
      using E = std::remove_cvref_t<decltype(*std::begin(v))>;
      auto it = std::begin(v);
      if (it != std::end(v)) return "[]" + TypeNameOf<E>(&*it);
      return "[]?";
    }
    return "?";
  }
}

template <typename T>
Arg ToArg(const T& v);

template <typename T>
void FillArg(const T& v, Arg& a) {
  using K = Arg::Kind;
  if constexpr (std::is_same_v<T, Error>) {
    a.kind = K::kError;
    a.error = &v;
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = K::kBool;
    a.boolean = v;
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind = K::kUint;  // a byte
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      a.kind = K::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = K::kUint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    a.kind = K::kFloat;
    a.f = static_cast<double>(v);
    a.bits = 32;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = K::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) return;  // stays kNil
    a.kind = K::kString;
    a.str = std::string_view(v);
  } else if constexpr (IsStringLike<T>) {
    a.kind = K::kString;
    a.str = std::string_view(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = K::kNil;
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) FillArg(*v, a);
  } else if constexpr (std::is_enum_v<T>) {
    FillArg(static_cast<std::underlying_type_t<T>>(v), a);
    if constexpr (HasStringMethod<T> || HasStringFunction<T>) {
      a.has_string = true;
      a.owned = StringOf(v);
      a.owns = true;
    }
  } else if constexpr (HasStringMethod<T> || HasStringFunction<T>) {
    a.kind = K::kStringer;
    a.owned = StringOf(v);
    a.owns = true;
  } else if constexpr (IsOrderedMap<T>) {
    a.kind = K::kMap;
    for (const auto& [key, value] : v) {
      a.elems.push_back(ToArg(key));
      a.elems.push_back(ToArg(value));
    }
  } else if constexpr (IsRange<T>) {
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    a.kind = K::kList;
    a.bytes = std::is_same_v<E, uint8_t> || std::is_same_v<E, char>;
    for (const auto& e : v) a.elems.push_back(ToArg(e));
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it String()");
  }
}

template <typename T>
Arg ToArg(const T& v) {
  Arg a;
  a.type_name = &TypeNameOf<T>;
  a.operand = &v;
  FillArg(v, a);
  return a;
}

}  // namespace internal_format

// Formats `args` by `format` as the reference fmt.Sprintf does.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return internal_format::Format(format, {});
  } else {
    const internal_format::Arg list[] = {internal_format::ToArg(args)...};
    return internal_format::Format(format, list);
  }
}

// A new error whose message is Sprintf(format, args...) and which wraps the
// Error operand of every %w verb, in operand order, so that Is() finds each.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return internal_format::FormatError(format, {});
  } else {
    const internal_format::Arg list[] = {internal_format::ToArg(args)...};
    return internal_format::FormatError(format, list);
  }
}

}  // namespace tevu::base::text

#endif  // TEVU_INTERNAL_BASE_TEXT_FORMAT_H_
