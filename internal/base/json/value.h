// The JSON value tree: null, booleans, numbers kept as their exact text,
// strings, arrays and objects whose members keep their document order.
//
//   Result<Value> v = ParseOne(R"({"id":"g1","ttl":1.50})");
//   v->Find("ttl")->number_text();          // "1.50", never rounded
//   Value obj = Value::EmptyObject();
//   obj.Set("id", Value::FromString("g2"));
//
// A Value is a plain value type: copies are deep, moves are cheap. Values are
// not thread-safe for concurrent mutation; concurrent reads are fine.
#ifndef TEVU_INTERNAL_BASE_JSON_VALUE_H_
#define TEVU_INTERNAL_BASE_JSON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::json {

// A JSON number held as its text, exactly as written or read ("1.10" stays
// "1.10"). As a record field it reads a JSON number (or a string holding a
// valid number) and writes the text unchanged; an empty Number writes 0.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// A JSON value kept as bytes. Decoded into a record field it holds the field's
// bytes exactly as they stood in the input; written, it is validated, compacted
// and escaped like any other output (an empty Raw writes null).
struct Raw {
  std::string bytes;
  friend bool operator==(const Raw&, const Raw&) = default;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Null.
  Value() noexcept {}
  // Defined where Member is complete.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  // Tears deep trees down without recursion.
  ~Value();

  static Value Null();
  static Value FromBool(bool b);
  static Value FromString(std::string s);
  // A number from its text. The text must be a valid JSON number (see
  // IsValidNumber); this is not checked.
  static Value FromNumberText(std::string text);
  // A number from its text, refusing invalid text with
  // "json: invalid number literal %q".
  [[nodiscard]] static Result<Value> FromNumber(std::string_view text);
  static Value FromInt(int64_t v);
  static Value FromUint(uint64_t v);
  // A float in the encoder's shortest form; NaN and infinities are refused
  // with "json: unsupported value: NaN" (or "+Inf", "-Inf").
  [[nodiscard]] static Result<Value> FromDouble(double v);
  static Value FromArray(Array items);
  static Value FromObject(Object members);
  static Value EmptyArray();
  static Value EmptyObject();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors; each requires the matching kind (it aborts otherwise).
  bool bool_value() const;
  const std::string& number_text() const;
  const std::string& string_value() const;
  const Array& array() const;
  Array& array();
  const Object& object() const;
  Object& object();

  // The member named `key` of an object (exact bytes), or nullptr; nullptr for
  // a value that is not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets member `key` of an object: replaces the value in place when the key
  // is present, appends a member otherwise. Requires an object.
  void Set(std::string key, Value value);

  // Where a parsed value stood in the text it was parsed from: its first byte
  // and its length. Values not made by the parser have no source (has_source()
  // is false). Copies keep the source; any mutation through Set does not
  // clear it, so only rely on it for values read and not changed.
  bool has_source() const { return src_len_ != kNoSource; }
  size_t source_offset() const { return src_off_; }
  size_t source_length() const { return src_len_; }
  void set_source(size_t offset, size_t length);

  // Deep equality: kinds, texts (numbers compare as text), order of members.
  // Copies, comparison and destruction work without recursion.
  friend bool operator==(const Value& a, const Value& b);

 private:
  static constexpr uint32_t kNoSource = UINT32_MAX;

  // Ends the payload's lifetime and makes the value null; the source stays.
  void Clear() noexcept;
  // Takes other's kind and payload, leaving other null. Requires a null this.
  void TakeFrom(Value& other) noexcept;

  // The kind selects the live member of the union: text_ for kNumber and
  // kString, items_ for kArray, members_ for kObject, none otherwise. One
  // union instead of a variant keeps a value at 48 bytes, which is most of
  // what a parsed tree costs.
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  uint32_t src_off_ = 0;
  uint32_t src_len_ = kNoSource;
  union {
    std::string text_;
    Array items_;
    Object members_;
  };
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Defined here, where Member is complete.
inline Value Value::Null() { return Value(); }
inline Value Value::EmptyArray() { return FromArray({}); }
inline Value Value::EmptyObject() { return FromObject({}); }

// True when `text` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsValidNumber(std::string_view text);

// The value of the number text `text` as a float of `bit_size` bits (32 or
// 64), rounded to nearest; an underflow gives zero or a subnormal. Fails with
// the reference parser's messages: `strconv.ParseFloat: parsing "1e400":
// value out of range` and `strconv.ParseFloat: parsing "x": invalid syntax`.
[[nodiscard]] Result<double> ParseFloat(std::string_view text, int bit_size);

}  // namespace tevu::base::json

#endif  // TEVU_INTERNAL_BASE_JSON_VALUE_H_
