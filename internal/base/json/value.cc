#include "internal/base/json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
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

// Copies level by level with an explicit stack, so that deep trees do not
// exhaust the native stack.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> pending;
  pending.emplace_back(&other, this);
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    to->kind_ = from->kind_;
    to->bool_ = from->bool_;
    to->src_off_ = from->src_off_;
    to->src_len_ = from->src_len_;
    switch (from->data_.index()) {
      case 0:
        to->data_.emplace<std::monostate>();
        break;
      case 1:
        to->data_.emplace<std::string>(std::get<std::string>(from->data_));
        break;
      case 2: {
        const Array& items = std::get<Array>(from->data_);
        Array& copy = to->data_.emplace<Array>(items.size());
        for (size_t k = 0; k < items.size(); ++k) pending.emplace_back(&items[k], &copy[k]);
        break;
      }
      default: {
        const Object& members = std::get<Object>(from->data_);
        Object& copy = to->data_.emplace<Object>(members.size());
        for (size_t k = 0; k < members.size(); ++k) {
          copy[k].key = members[k].key;
          pending.emplace_back(&members[k].value, &copy[k].value);
        }
      }
    }
  }
}

Value::Value(Value&&) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  if (!HasNestedContainer(*this)) return;
  std::vector<Value> pending;
  TakeNestedContainers(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    TakeNestedContainers(v, pending);
  }
}

Value Value::FromBool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::FromString(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.data_.emplace<std::string>(std::move(s));
  return v;
}

Value Value::FromNumberText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.data_.emplace<std::string>(std::move(text));
  return v;
}

Result<Value> Value::FromNumber(std::string_view text) {
  if (!IsValidNumber(text)) {
    return Error::New("json: invalid number literal " + text::Quote(text));
  }
  return FromNumberText(std::string(text));
}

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
  v.kind_ = Kind::kArray;
  v.data_.emplace<Array>(std::move(items));
  return v;
}

Value Value::FromObject(Object members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.data_.emplace<Object>(std::move(members));
  return v;
}

bool Value::bool_value() const {
  if (kind_ != Kind::kBool) std::abort();
  return bool_;
}

const std::string& Value::number_text() const {
  if (kind_ != Kind::kNumber) std::abort();
  return std::get<std::string>(data_);
}

const std::string& Value::string_value() const {
  if (kind_ != Kind::kString) std::abort();
  return std::get<std::string>(data_);
}

const Value::Array& Value::array() const {
  if (kind_ != Kind::kArray) std::abort();
  return std::get<Array>(data_);
}

Value::Array& Value::array() {
  if (kind_ != Kind::kArray) std::abort();
  return std::get<Array>(data_);
}

const Value::Object& Value::object() const {
  if (kind_ != Kind::kObject) std::abort();
  return std::get<Object>(data_);
}

Value::Object& Value::object() {
  if (kind_ != Kind::kObject) std::abort();
  return std::get<Object>(data_);
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : std::get<Object>(data_)) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  object().push_back(Member{std::move(key), std::move(value)});
}

void Value::set_source(size_t offset, size_t length) {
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
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Value::Kind::kNumber:
      case Value::Kind::kString:
        if (std::get<std::string>(x->data_) != std::get<std::string>(y->data_)) return false;
        break;
      case Value::Kind::kArray: {
        const Value::Array& xs = std::get<Value::Array>(x->data_);
        const Value::Array& ys = std::get<Value::Array>(y->data_);
        if (xs.size() != ys.size()) return false;
        for (size_t k = 0; k < xs.size(); ++k) pending.emplace_back(&xs[k], &ys[k]);
        break;
      }
      case Value::Kind::kObject: {
        const Value::Object& xs = std::get<Value::Object>(x->data_);
        const Value::Object& ys = std::get<Value::Object>(y->data_);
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
  size_t i = (s[0] == '-') ? 1 : 0;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, roughly
  bool seen = false;
  size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (s[i] != '0') seen = true;
    if (seen) ++int_digits;
    ++i;
  }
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
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp <= 0;
}

}  // namespace

Result<double> ParseFloat(std::string_view text, int bit_size) {
  auto fail = [&](std::string_view why) {
    return Error::New("strconv.ParseFloat: parsing " + text::Quote(text) + ": " + std::string(why));
  };
  if (!IsValidNumber(text)) return fail("invalid syntax");
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool negative = text[0] == '-';
  if (bit_size == 32) {
    float f = 0;
    auto r = std::from_chars(first, last, f);
    if (r.ec == std::errc()) return static_cast<double>(f);
    if (!Underflowed(text)) return fail("value out of range");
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
  return negative ? -0.0 : 0.0;
}

}  // namespace tevu::base::json
