/*
 * Implements a JSON tree node as a tagged union: the kind says whether a string, an array or an
 * object is alive, and the code constructs, moves and ends that payload by hand. Factories and
 * copies construct the payload first and set the kind after it. Clear and TakeFrom are the shared
 * steps behind moves, assignment and destruction. Copying, comparison and teardown keep their
 * unfinished nodes in a vector, so a deep tree costs heap rather than call stack. Number text is
 * checked against the JSON grammar and becomes a float only on request.
 */
#include "internal/base/json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>

#include "internal/base/text/floats.h"
#include "internal/base/text/quote.h"

namespace tevu::base::json {

namespace {

bool IsContainer(const Value& v) { return v.is_array() || v.is_object(); }

// Moves the nested containers of `v` to `pending`, leaving `v` with leaves
// only, so that destroying it recurses one level at most.
void TakeNestedContainers(Value& v, std::vector<Value>& pending) {
  if (v.is_array()) {
    for (Value& child : v.array()) {
      // The moved-from slot stays in the array as a null, so the array keeps its size and its
      // later destruction finds a leaf here.
      if (IsContainer(child)) pending.push_back(std::move(child));
    }
  } else if (v.is_object()) {
    for (Value::Member& m : v.object()) {
      if (IsContainer(m.value)) pending.push_back(std::move(m.value));
    }
  }
}

bool HasNestedContainer(const Value& v) {
  if (v.is_array()) {
    for (const Value& child : v.array()) {
      if (IsContainer(child)) return true;
    }
  } else if (v.is_object()) {
    for (const Value::Member& m : v.object()) {
      if (IsContainer(m.value)) return true;
    }
  }
  return false;
}

}  // namespace

void Value::Clear() noexcept {
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString:
      text_.~basic_string();
      break;
    case Kind::kArray:
      items_.~Array();
      break;
    case Kind::kObject:
      members_.~Object();
      break;
    default:
      break;
  }
  // The null kind marks the union as empty, so a second Clear does nothing and a new payload may
  // be constructed in place.
  kind_ = Kind::kNull;
  bool_ = false;
}

void Value::TakeFrom(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::kNumber:
    case Kind::kString:
      new (&text_) std::string(std::move(other.text_));
      break;
    case Kind::kArray:
      new (&items_) Array(std::move(other.items_));
      break;
    case Kind::kObject:
      new (&members_) Object(std::move(other.members_));
      break;
    default:
      break;
  }
  kind_ = other.kind_;
  bool_ = other.bool_;
  // A moved-from string or vector is still a live object and needs its destructor. other.kind_ has
  // not changed yet, so Clear picks the right one.
  other.Clear();
}

// Copies level by level with an explicit stack, so that deep trees do not
// exhaust the native stack.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> pending;
  pending.emplace_back(&other, this);
  while (!pending.empty()) {
    // Taken by value, because pop_back would leave a reference into the vector dangling.
    auto [from, to] = pending.back();
    pending.pop_back();
    to->src_off_ = from->src_off_;
    to->src_len_ = from->src_len_;
    to->bool_ = from->bool_;
    switch (from->kind_) {
      case Kind::kNumber:
      case Kind::kString:
        new (&to->text_) std::string(from->text_);
        break;
      case Kind::kArray: {
        const Array& items = from->items_;
        // The children start as nulls and are filled when their pairs are popped. The new array is
        // never resized after this, so the pointers to its elements stay valid.
        Array& copy = *new (&to->items_) Array(items.size());
        for (size_t k = 0; k < items.size(); ++k) pending.emplace_back(&items[k], &copy[k]);
        break;
      }
      case Kind::kObject: {
        const Object& members = from->members_;
        Object& copy = *new (&to->members_) Object(members.size());
        for (size_t k = 0; k < members.size(); ++k) {
          copy[k].key = members[k].key;
          pending.emplace_back(&members[k].value, &copy[k].value);
        }
        break;
      }
      default:
        break;
    }
    // Set last, once the payload that the kind promises exists.
    to->kind_ = from->kind_;
  }
}

Value::Value(Value&& other) noexcept : src_off_(other.src_off_), src_len_(other.src_len_) {
  TakeFrom(other);
}

Value& Value::operator=(const Value& other) {
  // The full copy is made before the old payload is touched, so `other` may be a descendant of
  // this value, and a copy that throws leaves this value as it was.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The old payload may hold `other` (a child assigned over its parent), so
  // it is set aside and destroyed only after the move.
  Value old;
  // This also leaves *this null, as the second TakeFrom requires. For `v =
  // std::move(v.array()[0])`, the array's buffer now belongs to `old`, so `other` is still alive
  // when it is read below.
  old.TakeFrom(*this);
  src_off_ = other.src_off_;
  src_len_ = other.src_len_;
  TakeFrom(other);
  return *this;
}

Value::~Value() {
  // Besides sparing flat values the vector, this test ends the recursion: a node emptied by
  // TakeNestedContainers fails it and goes straight to Clear.
  if (HasNestedContainer(*this)) {
    std::vector<Value> pending;
    TakeNestedContainers(*this, pending);
    while (!pending.empty()) {
      // Moved out before the pop, since the call below pushes to `pending` and may reallocate it.
      Value v = std::move(pending.back());
      pending.pop_back();
      TakeNestedContainers(v, pending);
    }
  }
  Clear();
}

Value Value::FromBool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// As in the other factories, `v` starts null with no live payload, so placement new has nothing to
// destroy first.
Value Value::FromString(std::string s) {
  Value v;
  new (&v.text_) std::string(std::move(s));
  v.kind_ = Kind::kString;
  return v;
}

Value Value::FromNumberText(std::string text) {
  Value v;
  new (&v.text_) std::string(std::move(text));
  v.kind_ = Kind::kNumber;
  return v;
}

Result<Value> Value::FromNumber(std::string_view text) {
  if (!IsValidNumber(text)) {
    return Error::New("json: invalid number literal " + text::Quote(text));
  }
  return FromNumberText(std::string(text));
}

// std::to_string gives digits with at most a leading minus, which fits the JSON grammar without a
// check.
Value Value::FromInt(int64_t n) { return FromNumberText(std::to_string(n)); }

Value Value::FromUint(uint64_t n) { return FromNumberText(std::to_string(n)); }

Result<Value> Value::FromDouble(double d) {
  if (!std::isfinite(d)) {
    return Error::New("json: unsupported value: " + text::FormatFloat(d, 'g', -1, 64));
  }
  return FromNumberText(text::FormatFloatJSON(d, 64));
}

Value Value::FromArray(Array items) {
  Value v;
  new (&v.items_) Array(std::move(items));
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::FromObject(Object members) {
  Value v;
  new (&v.members_) Object(std::move(members));
  v.kind_ = Kind::kObject;
  return v;
}

// Here and in the accessors below, a wrong kind aborts in release builds too, rather than reading
// a union member that is not alive.
bool Value::bool_value() const {
  if (kind_ != Kind::kBool) std::abort();
  return bool_;
}

const std::string& Value::number_text() const {
  if (kind_ != Kind::kNumber) std::abort();
  return text_;
}

const std::string& Value::string_value() const {
  if (kind_ != Kind::kString) std::abort();
  return text_;
}

const Value::Array& Value::array() const {
  if (kind_ != Kind::kArray) std::abort();
  return items_;
}

Value::Array& Value::array() {
  if (kind_ != Kind::kArray) std::abort();
  return items_;
}

const Value::Object& Value::object() const {
  if (kind_ != Kind::kObject) std::abort();
  return members_;
}

Value::Object& Value::object() {
  if (kind_ != Kind::kObject) std::abort();
  return members_;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  // Linear in the number of members; if a key occurs twice, the first one is found.
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// Appending may reallocate the member vector, which invalidates pointers obtained earlier from
// Find.
void Value::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  // Find gives nullptr for a value that is not an object, so such a value reaches object() here
  // and aborts.
  object().push_back(Member{std::move(key), std::move(value)});
}

void Value::set_source(size_t offset, size_t length) {
  // Positions are stored in 32 bits, and the largest value is reserved as the no-source mark. A
  // value starting 4 GiB into its text therefore reports no source instead of a truncated offset.
  if (offset >= kNoSource || length >= kNoSource) {
    src_off_ = 0;
    src_len_ = kNoSource;
    return;
  }
  src_off_ = static_cast<uint32_t>(offset);
  src_len_ = static_cast<uint32_t>(length);
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Must come first: the switch below reads the same union member on both sides. Source
    // positions take no part in equality.
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Value::Kind::kNumber:
      case Value::Kind::kString:
        if (x->text_ != y->text_) return false;
        break;
      case Value::Kind::kArray: {
        const Value::Array& xs = x->items_;
        const Value::Array& ys = y->items_;
        if (xs.size() != ys.size()) return false;
        for (size_t k = 0; k < xs.size(); ++k) pending.emplace_back(&xs[k], &ys[k]);
        break;
      }
      case Value::Kind::kObject: {
        const Value::Object& xs = x->members_;
        const Value::Object& ys = y->members_;
        if (xs.size() != ys.size()) return false;
        for (size_t k = 0; k < xs.size(); ++k) {
          if (xs[k].key != ys[k].key) return false;
          pending.emplace_back(&xs[k].value, &ys[k].value);
        }
        break;
      }
    }
  }
  return true;
}

bool IsValidNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone. For "01", i stops at 1, no later branch takes the '1', and
  // the final i == n fails.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

namespace {

// Whether a valid JSON number whose conversion went out of range is small
// (below 1 in magnitude, so it underflowed) rather than large (an overflow).
// Compares the position of the first significant digit with the exponent.
bool Underflowed(std::string_view s) {
  // Requires text that passed IsValidNumber: s[0] is read unchecked, and an exponent mark is taken
  // to have digits after it.
  size_t i = (s[0] == '-') ? 1 : 0;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, roughly
  bool seen = false;
  size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (s[i] != '0') seen = true;
    if (seen) ++int_digits;
    ++i;
  }
  // magnitude is the m for which the digits before the exponent lie in [10^(m-1), 10^m): "123"
  // gives 3, "0.5" gives 0 and "0.001" gives -2.
  if (seen) {
    magnitude = static_cast<int64_t>(int_digits);
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t zeros = 0;
    while (i < s.size() && s[i] == '0') {
      ++zeros;
      ++i;
    }
    magnitude = -zeros;
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  int64_t exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // Stops growing once past a billion, so a very long exponent cannot overflow int64_t.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1e-400" gives 1 - 400 = -399, an underflow; "1e400" gives 401, an overflow.
  return magnitude + exp <= 0;
}

}  // namespace

Result<double> ParseFloat(std::string_view text, int bit_size) {
  auto fail = [&](std::string_view why) {
    return Error::New("strconv.ParseFloat: parsing " + text::Quote(text) + ": " + std::string(why));
  };
  // from_chars accepts a valid prefix and also "inf" and "nan". Checking the whole text first is
  // what lets the code below ignore r.ptr.
  if (!IsValidNumber(text)) return fail("invalid syntax");
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool negative = text[0] == '-';
  if (bit_size == 32) {
    float f = 0;
    auto r = std::from_chars(first, last, f);
    if (r.ec == std::errc()) return static_cast<double>(f);
    // from_chars reports too large and too small with the same error code and leaves the result
    // unset, so the text itself has to tell them apart.
    if (!Underflowed(text)) return fail("value out of range");
    // A number too small for float often still fits a double. Narrowing that double gives the
    // float subnormal or zero; if it is too small even for double, zero is used.
    double d = 0;
    auto rd = std::from_chars(first, last, d);
    if (rd.ec != std::errc()) d = 0;
    f = static_cast<float>(d);
    return negative ? -std::fabs(static_cast<double>(f)) : std::fabs(static_cast<double>(f));
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc()) return d;
  if (!Underflowed(text)) return fail("value out of range");
  // Keeps the sign, so "-1e-400" gives negative zero.
  return negative ? -0.0 : 0.0;
}

}  // namespace tevu::base::json
