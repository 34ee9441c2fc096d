#include "internal/base/json/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>

#include "internal/base/encoding/base64.h"
#include "internal/base/json/decode_error.h"
#include "internal/base/json/internal_utf8.h"
#include "internal/base/json/parse.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/floats.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"

namespace tevu::base::json {

// Where the items of a long array encoded side by side begin in the text,
// and where the array's "]" stands, so that the text can be indented side by
// side too: every item but the first begins after a comma at one depth.
struct ItemCuts {
  std::vector<size_t> starts;
  size_t end = 0;
};

class Encoder {
 public:
  Encoder(std::string& out, bool escape_html) : out(out), escape_html(escape_html) {}
  std::string& out;
  bool escape_html;
  // The items of a long array may be encoded side by side (see EncodeItems),
  // and where they begin is noted here.
  bool items_side_by_side = false;
  std::vector<ItemCuts> cuts;
};

class DecodeState {
 public:
  DecodeState(DecodeMode mode, std::string_view source, RepeatedKeys repeats)
      : mode(mode), source(source), repeats(repeats) {}
  DecodeMode mode;
  std::string_view source;
  RepeatedKeys repeats;
  // Error context: the keys from the top record down to the current field,
  // and the short name of the record that holds the current field.
  std::vector<std::string_view> path;
  std::string_view struct_name;
  // The value the decode started from, where a mismatch's place in the
  // document is looked for.
  const Value* root = nullptr;
  // The first mismatch; the decode goes on and reports it at the end.
  std::optional<Error> saved;
  // The items of a long array may be decoded side by side (see DecodeItems).
  bool items_side_by_side = false;
};

const Error& ErrWrongType() {
  static const Error e = Error::New("json: value of the wrong type");
  return e;
}

namespace {

// The folded form of a key: equal for two keys exactly when they are equal
// ignoring case under simple folding. ASCII letters fold to upper case, other
// runes to the smallest rune of their folding orbit.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const auto* s = reinterpret_cast<const unsigned char*>(key.data());
  for (size_t i = 0; i < key.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c));
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(key.substr(i));
    char32_t r = d.rune;
    for (;;) {
      const char32_t next = text::SimpleFold(r);
      if (next <= r) {
        r = next;
        break;
      }
      r = next;
    }
    text::AppendRune(out, r);
    i += d.size > 0 ? static_cast<size_t>(d.size) : 1;
  }
  return out;
}

std::string_view JsonKindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

bool PlainName(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '$';
    if (!word) return false;
  }
  return true;
}

// Where `target` stands below `root`, as TypeMismatch::path writes it (empty
// for the root itself), or nothing when it is not in the tree. Walks without
// recursion, since a document may nest deeper than the stack allows. Only run
// for the first mismatch of a decode.
std::optional<std::string> PathTo(const Value* root, const Value* target) {
  if (root == nullptr) return std::nullopt;
  if (root == target) return "";
  struct Step {
    const Value* node;
    size_t next;  // the child to visit next
  };
  std::vector<Step> stack{{root, 0}};
  while (!stack.empty()) {
    Step& top = stack.back();
    const Value* child = nullptr;
    if (top.node->is_array() && top.next < top.node->array().size()) {
      child = &top.node->array()[top.next];
    } else if (top.node->is_object() && top.next < top.node->object().size()) {
      child = &top.node->object()[top.next].value;
    }
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    ++top.next;
    if (child != target) {
      if (child->is_array() || child->is_object()) stack.push_back({child, 0});
      continue;
    }
    std::string out;
    stack.push_back({child, 0});
    for (size_t k = 0; k + 1 < stack.size(); ++k) {
      const size_t at = stack[k].next - 1;
      if (stack[k].node->is_array()) {
        out += '[' + std::to_string(at) + ']';
        continue;
      }
      const std::string& key = stack[k].node->object()[at].key;
      if (PlainName(key)) {
        if (!out.empty()) out += '.';
        out += key;
      } else {
        out += '[' + text::Quote(key) + ']';
      }
    }
    return out;
  }
  return std::nullopt;
}

Error UnmarshalTypeError(std::string_view what, const Value& in, const DecodeState& st,
                         const std::string& type_name) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (!st.struct_name.empty() || !st.path.empty()) {
    msg += " into Go struct field ";
    msg += st.struct_name;
    msg += '.';
    for (size_t k = 0; k < st.path.size(); ++k) {
      if (k > 0) msg += '.';
      msg += st.path[k];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += type_name;
  if (st.saved) return Error::New(std::move(msg));  // a later mismatch is not reported
  TypeMismatch m;
  m.found = JsonKindName(in);
  if (in.is_number()) m.number = in.number_text();
  m.type_name = type_name;
  if (std::optional<std::string> path = PathTo(st.root, &in)) {
    m.path = *std::move(path);
    m.located = true;
  }
  return Error::Typed(std::move(msg), std::move(m));
}

void Save(DecodeState& st, Error e) {
  if (!st.saved) st.saved = std::move(e);
}

void RecordNumberError(const Value& in, DecodeState& st, const std::string& type_name) {
  Save(st, UnmarshalTypeError("number " + in.number_text(), in, st, type_name));
}

// Integer text of a JSON number, exactly: no fraction, no exponent.
bool ParseInteger(std::string_view s, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (i < s.size() && s[i] == '-') {
    *negative = true;
    ++i;
  }
  if (i == s.size()) return false;
  uint64_t m = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    m = m * 10 + d;
  }
  *magnitude = m;
  return true;
}

// --- bool

Result<void> EncodeBool(const void* v, Encoder& e) {
  e.out += *static_cast<const bool*>(v) ? "true" : "false";
  return Ok();
}
Result<void> DecodeBool(const Value& in, void* v, DecodeState& st) {
  if (in.is_null()) return Ok();
  if (!in.is_bool()) {
    Save(st, UnmarshalTypeError(JsonKindName(in), in, st, "bool"));
    return Ok();
  }
  *static_cast<bool*>(v) = in.bool_value();
  return Ok();
}
bool BoolEmpty(const void* v) { return !*static_cast<const bool*>(v); }
std::string BoolName() { return "bool"; }

// --- integers of each width

template <typename T>
Result<void> EncodeInt(const void* v, Encoder& e) {
  const T n = *static_cast<const T*>(v);
  if constexpr (std::is_signed_v<T>) {
    return codec_internal::EncodeSigned(n, e);
  } else {
    return codec_internal::EncodeUnsigned(n, e);
  }
}
template <typename T>
std::string IntName() {
  std::string name = std::is_signed_v<T> ? "int" : "uint";
  return name + std::to_string(sizeof(T) * 8);
}
template <typename T>
Result<void> DecodeInt(const Value& in, void* v, DecodeState& st) {
  static const std::string name = IntName<T>();
  if constexpr (std::is_signed_v<T>) {
    int64_t n = 0;
    if (codec_internal::DecodeSigned(in, st, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), name, &n)) {
      *static_cast<T*>(v) = static_cast<T>(n);
    }
  } else {
    uint64_t n = 0;
    if (codec_internal::DecodeUnsigned(in, st, std::numeric_limits<T>::max(), name, &n)) {
      *static_cast<T*>(v) = static_cast<T>(n);
    }
  }
  return Ok();
}
template <typename T>
bool IntEmpty(const void* v) {
  return *static_cast<const T*>(v) == 0;
}
template <typename T>
constexpr TypeOps kIntOps{&EncodeInt<T>, &DecodeInt<T>, &IntEmpty<T>, &IntName<T>, nullptr};

// --- floats

Result<void> AppendFloat(double f, int bits, Encoder& e) {
  if (!std::isfinite(f)) {
    return Error::New("json: unsupported value: " + text::FormatFloat(f, 'g', -1, bits));
  }
  // A whole double below 2^53 is its own shortest form, written as the
  // integer it is (not -0, which keeps its sign).
  if (bits == 64 && std::trunc(f) == f && std::fabs(f) < 9007199254740992.0 &&
      !(f == 0 && std::signbit(f))) {
    const auto n = static_cast<int64_t>(f);
    return codec_internal::EncodeSigned(n, e);
  }
  e.out += text::FormatFloatJSON(f, bits);
  return Ok();
}
Result<void> EncodeDouble(const void* v, Encoder& e) {
  return AppendFloat(*static_cast<const double*>(v), 64, e);
}
Result<void> EncodeFloat(const void* v, Encoder& e) {
  return AppendFloat(*static_cast<const float*>(v), 32, e);
}
template <typename F>
Result<void> DecodeFloating(const Value& in, void* v, DecodeState& st) {
  static const std::string name = sizeof(F) == 4 ? "float32" : "float64";
  if (in.is_null()) return Ok();
  if (!in.is_number()) {
    Save(st, UnmarshalTypeError(JsonKindName(in), in, st, name));
    return Ok();
  }
  Result<double> d = ParseFloat(in.number_text(), sizeof(F) == 4 ? 32 : 64);
  if (!d) {
    RecordNumberError(in, st, name);
    return Ok();
  }
  *static_cast<F*>(v) = static_cast<F>(*d);
  return Ok();
}
bool DoubleEmpty(const void* v) { return *static_cast<const double*>(v) == 0; }
bool FloatEmpty(const void* v) { return *static_cast<const float*>(v) == 0; }
std::string DoubleName() { return "float64"; }
std::string FloatName() { return "float32"; }

// --- std::string and text::CompactString, which have one form

template <typename S>
Result<void> EncodeString(const void* v, Encoder& e) {
  AppendQuoted(e.out, std::string_view(*static_cast<const S*>(v)), e.escape_html);
  return Ok();
}
template <typename S>
Result<void> DecodeString(const Value& in, void* v, DecodeState& st) {
  if (in.is_null()) return Ok();
  if (!in.is_string()) {
    Save(st, UnmarshalTypeError(JsonKindName(in), in, st, "string"));
    return Ok();
  }
  *static_cast<S*>(v) = in.string_value();
  return Ok();
}
template <typename S>
bool StringEmpty(const void* v) {
  return static_cast<const S*>(v)->empty();
}
std::string StringName() { return "string"; }

// --- base::Time

Result<void> EncodeTime(const void* v, Encoder& e) {
  const Time& t = *static_cast<const Time*>(v);
  // Written in place and taken back when the time has no stored form.
  const size_t at = e.out.size();
  e.out.push_back('"');
  t.AppendFormat(e.out, kRFC3339Nano);
  const std::string_view text = std::string_view(e.out).substr(at + 1);
  // The year is in 0..9999 exactly when the text begins with four digits.
  const bool four_digit_year = text[0] != '-' && text[4] == '-';
  const char* problem = nullptr;
  if (!four_digit_year) {
    problem = "year outside of range [0,9999]";
  } else if (t.Offset() / 3600 >= 24 || t.Offset() / 3600 <= -24) {
    problem = "timezone hour outside of range [0,23]";
  }
  if (problem != nullptr) {
    e.out.resize(at);
    return Error::New(
        std::string("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: ") +
        problem);
  }
  e.out.push_back('"');
  return Ok();
}
Result<void> DecodeTime(const Value& in, void* v, DecodeState&) {
  if (in.is_null()) return Ok();
  if (!in.is_string()) return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  Result<Time> t = ::tevu::base::ParseRFC3339(in.string_value());
  if (!t) return std::move(t).error();
  *static_cast<Time*>(v) = *t;
  return Ok();
}
bool NeverEmpty(const void*) { return false; }
std::string TimeName() { return "time.Time"; }

// --- base::Duration

Result<void> EncodeDuration(const void* v, Encoder& e) {
  return codec_internal::EncodeSigned(static_cast<const Duration*>(v)->Nanoseconds(), e);
}
Result<void> DecodeDuration(const Value& in, void* v, DecodeState& st) {
  int64_t n = 0;
  if (codec_internal::DecodeSigned(in, st, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(), "time.Duration", &n)) {
    *static_cast<Duration*>(v) = Duration::FromNanos(n);
  }
  return Ok();
}
bool DurationEmpty(const void* v) { return static_cast<const Duration*>(v)->Nanoseconds() == 0; }
std::string DurationName() { return "time.Duration"; }

// --- base::Bytes

Result<void> EncodeBytes(const void* v, Encoder& e) {
  const Bytes& b = *static_cast<const Bytes*>(v);
  if (b.is_nil()) {
    e.out += "null";
    return Ok();
  }
  e.out.push_back('"');
  e.out += encoding::Base64Encode(b.view());
  e.out.push_back('"');
  return Ok();
}
Result<void> DecodeBytes(const Value& in, void* v, DecodeState& st) {
  Bytes& b = *static_cast<Bytes*>(v);
  if (in.is_null()) {
    b.Reset();
    return Ok();
  }
  if (!in.is_string()) {
    Save(st, UnmarshalTypeError(JsonKindName(in), in, st, "[]uint8"));
    return Ok();
  }
  Result<std::string> raw = encoding::Base64Decode(in.string_value());
  if (!raw) {
    Save(st, std::move(raw).error());
    return Ok();
  }
  b = Bytes(std::move(*raw));
  return Ok();
}
bool BytesEmpty(const void* v) { return static_cast<const Bytes*>(v)->empty(); }
std::string BytesName() { return "[]uint8"; }

// --- json::Raw

Result<void> EncodeRawValue(const void* v, Encoder& e) {
  const Raw& raw = *static_cast<const Raw*>(v);
  if (raw.bytes.empty()) {
    e.out += "null";
    return Ok();
  }
  Result<void> r = AppendCompact(e.out, raw.bytes, e.escape_html);
  if (!r) {
    return Error::Wrap(
        "json: error calling MarshalJSON for type json.RawMessage: " + r.error().Message(),
        {r.error()});
  }
  return Ok();
}
Result<void> DecodeRawValue(const Value& in, void* v, DecodeState& st) {
  Raw& raw = *static_cast<Raw*>(v);
  if (in.has_source() && in.source_offset() + in.source_length() <= st.source.size() &&
      !st.source.empty()) {
    raw.bytes.assign(st.source.substr(in.source_offset(), in.source_length()));
  } else {
    raw.bytes.clear();
    AppendValue(raw.bytes, in, false);
  }
  return Ok();
}
bool RawEmpty(const void* v) { return static_cast<const Raw*>(v)->bytes.empty(); }
std::string RawName() { return "json.RawMessage"; }

// --- json::Value: written as a generic map is, keys sorted bytewise.

Result<void> EncodeJsonValue(const void* v, Encoder& e) {
  AppendSorted(e.out, *static_cast<const Value*>(v), e.escape_html);
  return Ok();
}
Result<void> DecodeJsonValue(const Value& in, void* v, DecodeState&) {
  *static_cast<Value*>(v) = in;
  return Ok();
}
bool ValueEmpty(const void* v) { return static_cast<const Value*>(v)->is_null(); }
std::string ValueName() { return "interface {}"; }

// --- json::Number

Result<void> EncodeNumber(const void* v, Encoder& e) {
  const std::string& text = static_cast<const Number*>(v)->text;
  if (text.empty()) {
    e.out.push_back('0');
    return Ok();
  }
  if (!IsValidNumber(text)) return Error::New("json: invalid number literal " + text::Quote(text));
  e.out += text;
  return Ok();
}
Result<void> DecodeNumber(const Value& in, void* v, DecodeState& st) {
  Number& n = *static_cast<Number*>(v);
  if (in.is_null()) return Ok();
  if (in.is_number()) {
    n.text = in.number_text();
    return Ok();
  }
  if (in.is_string()) {
    if (!IsValidNumber(in.string_value())) {
      std::string literal;
      AppendQuoted(literal, in.string_value(), false);
      return Error::New("json: invalid number literal, trying to unmarshal " +
                        text::Quote(literal) + " into Number");
    }
    n.text = in.string_value();
    return Ok();
  }
  Save(st, UnmarshalTypeError(JsonKindName(in), in, st, "json.Number"));
  return Ok();
}
bool NumberEmpty(const void* v) { return static_cast<const Number*>(v)->text.empty(); }
std::string NumberName() { return "json.Number"; }

}  // namespace

namespace codec_internal {

const TypeOps kBoolOps{&EncodeBool, &DecodeBool, &BoolEmpty, &BoolName, nullptr};
const TypeOps kDoubleOps{&EncodeDouble, &DecodeFloating<double>, &DoubleEmpty, &DoubleName,
                         nullptr};
const TypeOps kFloatOps{&EncodeFloat, &DecodeFloating<float>, &FloatEmpty, &FloatName, nullptr};
const TypeOps kStringOps{&EncodeString<std::string>, &DecodeString<std::string>,
                         &StringEmpty<std::string>, &StringName, nullptr};
const TypeOps kCompactStringOps{&EncodeString<text::CompactString>,
                                &DecodeString<text::CompactString>,
                                &StringEmpty<text::CompactString>, &StringName, nullptr};
const TypeOps kTimeOps{&EncodeTime, &DecodeTime, &NeverEmpty, &TimeName, nullptr};
const TypeOps kDurationOps{&EncodeDuration, &DecodeDuration, &DurationEmpty, &DurationName,
                           nullptr};
const TypeOps kBytesOps{&EncodeBytes, &DecodeBytes, &BytesEmpty, &BytesName, nullptr};
const TypeOps kRawOps{&EncodeRawValue, &DecodeRawValue, &RawEmpty, &RawName, nullptr};
const TypeOps kValueOps{&EncodeJsonValue, &DecodeJsonValue, &ValueEmpty, &ValueName, nullptr};
const TypeOps kNumberOps{&EncodeNumber, &DecodeNumber, &NumberEmpty, &NumberName, nullptr};

const TypeOps& SignedOps(size_t size) {
  switch (size) {
    case 1:
      return kIntOps<int8_t>;
    case 2:
      return kIntOps<int16_t>;
    case 4:
      return kIntOps<int32_t>;
    default:
      return kIntOps<int64_t>;
  }
}

const TypeOps& UnsignedOps(size_t size) {
  switch (size) {
    case 1:
      return kIntOps<uint8_t>;
    case 2:
      return kIntOps<uint16_t>;
    case 4:
      return kIntOps<uint32_t>;
    default:
      return kIntOps<uint64_t>;
  }
}

void AppendRaw(Encoder& out, std::string_view text) { out.out += text; }
void AppendNull(Encoder& out) { out.out += "null"; }
bool EscapeHtml(const Encoder& out) { return out.escape_html; }
std::string& Buffer(Encoder& out) { return out.out; }

void RecordTypeError(const Value& in, DecodeState& state, const std::string& type_name) {
  Save(state, UnmarshalTypeError(JsonKindName(in), in, state, type_name));
}

void RecordError(DecodeState& state, Error error) { Save(state, std::move(error)); }

Result<void> EncodeSigned(int64_t v, Encoder& out) {
  const bool negative = v < 0;
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  AppendDecimal(out.out, magnitude, negative);
  return Ok();
}

Result<void> EncodeUnsigned(uint64_t v, Encoder& out) {
  AppendDecimal(out.out, v, false);
  return Ok();
}

namespace {

// Whether `in` is a number to decode into the field: null leaves the field as
// it was, and any other kind is recorded as a type error.
bool IsNumberToDecode(const Value& in, DecodeState& state, const std::string& type_name) {
  if (in.is_null()) return false;
  if (!in.is_number()) {
    RecordTypeError(in, state, type_name);
    return false;
  }
  return true;
}

}  // namespace

bool DecodeSigned(const Value& in, DecodeState& state, int64_t min, int64_t max,
                  const std::string& type_name, int64_t* v) {
  if (!IsNumberToDecode(in, state, type_name)) return false;
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseInteger(in.number_text(), &negative, &magnitude)) {
    RecordNumberError(in, state, type_name);
    return false;
  }
  const uint64_t limit =
      negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  if (magnitude > limit) {
    RecordNumberError(in, state, type_name);
    return false;
  }
  *v = negative ? static_cast<int64_t>(static_cast<uint64_t>(0) - magnitude)
                : static_cast<int64_t>(magnitude);
  return true;
}

bool DecodeUnsigned(const Value& in, DecodeState& state, uint64_t max, const std::string& type_name,
                    uint64_t* v) {
  if (!IsNumberToDecode(in, state, type_name)) return false;
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ParseInteger(in.number_text(), &negative, &magnitude) || negative || magnitude > max) {
    RecordNumberError(in, state, type_name);
    return false;
  }
  *v = magnitude;
  return true;
}

Result<void> EncodeCustomValue(Result<Value> v, const std::string& type_name, Encoder& out) {
  if (!v) {
    const Error& err = v.error();
    return Error::Wrap(
        "json: error calling MarshalJSON for type " + type_name + ": " + err.Message(), {err});
  }
  AppendValue(out.out, *v, out.escape_html);
  return Ok();
}

Result<void> DecodeCustomResult(Result<void> r, const Value& in, DecodeState& state,
                                const std::string& type_name) {
  if (r) return Ok();
  if (Is(r.error(), ErrWrongType())) {
    RecordTypeError(in, state, type_name);
    return Ok();
  }
  return r;
}

namespace {

// The parser's plan of a value is the ReadShape of the type it decodes into.
const void* PlanOf(const TypeOps& ops) { return ops.shape != nullptr ? ops.shape() : nullptr; }

// Leaves out of the tree what the decoder of a shape never reads.
class ShapePruner final : public Pruner {
 public:
  explicit ShapePruner(DecodeMode mode) : mode_(mode) {}

  Keep Member(const void* plan, std::string_view key, const void** child) const override {
    const auto* shape = static_cast<const ReadShape*>(plan);
    switch (shape->kind) {
      case ReadShape::Kind::kRecord: {
        const ptrdiff_t k = shape->record->FieldFor(key);
        if (k < 0) return mode_ == DecodeMode::kStrict ? Keep::kKeyOnly : Keep::kNothing;
        const RecordDesc::FieldDesc& f = shape->record->fields()[static_cast<size_t>(k)];
        *child = f.custom_decode != nullptr ? nullptr : PlanOf(*f.ops);
        return Keep::kValue;
      }
      case ReadShape::Kind::kMap:
        *child = PlanOf(*shape->item);
        return Keep::kValue;
      case ReadShape::Kind::kSequence:
        // An object where a sequence belongs is refused by its kind alone.
        return Keep::kNothing;
    }
    return Keep::kValue;
  }

  const void* Item(const void* plan) const override {
    const auto* shape = static_cast<const ReadShape*>(plan);
    return shape->kind == ReadShape::Kind::kSequence ? PlanOf(*shape->item) : nullptr;
  }

 private:
  DecodeMode mode_;
};

}  // namespace

Result<void> EncodeTop(const TypeOps& ops, const void* value, const WriteOptions& options,
                       std::string& out) {
  Encoder e(out, options.escape_html);
  Result<void> r = ops.encode(value, e);
  if (!r) {
    out.clear();
    return r;
  }
  if (!options.indent.empty() || !options.prefix.empty()) {
    std::string indented;
    indented.reserve(out.size() * 2);
    AppendIndented(indented, out, options.prefix, options.indent);
    out = std::move(indented);
  }
  return Ok();
}

namespace {

// Writes `compact` indented, as WriteIndented does, with the items of each
// array `cuts` names after its first indented side by side a batch at a
// time: each from a copy of the indenter as it stands after the first item
// and its comma, which is how it stands before every later item and after
// the last.
void WriteIndentedAtCuts(std::ostream& out, std::string_view compact,
                         const std::vector<ItemCuts>& cuts, const WriteOptions& options) {
  constexpr size_t kPiece = 64 << 10;
  Indenter indenter(options.prefix, options.indent);
  std::string piece;
  auto serial = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at += kPiece) {
      piece.clear();
      indenter.Feed(compact.substr(at, std::min(kPiece, to - at)), piece);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  };
  size_t done = 0;
  sys::WorkerPool pool;
  std::vector<std::string> slots[2];
  for (const ItemCuts& array : cuts) {
    const std::vector<size_t>& starts = array.starts;
    if (starts.size() < 2) continue;
    serial(done, starts[1]);
    constexpr size_t kBatch = 4096;
    const size_t n = starts.size() - 1;
    for (std::vector<std::string>& slot : slots) slot.resize(std::min(kBatch, n));
    (void)pool.InBatches(
        n, kBatch,
        [&](size_t slot, size_t i, size_t k) {
          std::string& text = slots[slot][i];
          text.clear();
          const size_t from = starts[k + 1];
          const size_t to = k + 2 < starts.size() ? starts[k + 2] : array.end;
          Indenter own = indenter;
          own.Feed(compact.substr(from, to - from), text);
        },
        [&](size_t slot, size_t count) {
          for (size_t i = 0; i < count; ++i) {
            out.write(slots[slot][i].data(), static_cast<std::streamsize>(slots[slot][i].size()));
          }
          return true;
        });
    done = array.end;
  }
  serial(done, compact.size());
}

}  // namespace

Result<void> EncodeTopTo(const TypeOps& ops, const void* value, const WriteOptions& options,
                         std::ostream& out, bool items_side_by_side) {
  std::string compact;
  Encoder e(compact, options.escape_html);
  e.items_side_by_side = items_side_by_side;
  if (Result<void> r = ops.encode(value, e); !r) return r;
  if (options.indent.empty() && options.prefix.empty()) {
    out.write(compact.data(), static_cast<std::streamsize>(compact.size()));
  } else if (e.cuts.empty()) {
    WriteIndented(out, compact, options.prefix, options.indent);
  } else {
    WriteIndentedAtCuts(out, compact, e.cuts, options);
  }
  return Ok();
}

Result<void> EncodeItems(const void* first, size_t n, size_t item_size, const TypeOps& elem,
                         Encoder& out) {
  const char* const at = static_cast<const char*>(first);
  out.out += '[';
  if (!out.items_side_by_side || n < 2 * sys::kMinItemsPerThread) {
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out.out += ',';
      Result<void> r = elem.encode(at + k * item_size, out);
      if (!r) return r;
    }
    out.out += ']';
    return Ok();
  }
  // A batch of items is encoded on all cores, each item into a text of its
  // own (an array inside an item is encoded in turn), and taken into the
  // output in item order while the next batch is encoded: the output is what
  // one loop gives, and so is the failure, the first item's in order that
  // fails (the items of its batch after it are encoded too, and dropped).
  constexpr size_t kBatch = 4096;
  struct Item {
    std::string text;
    Result<void> result = Ok();
  };
  std::vector<Item> slots[2];
  for (std::vector<Item>& slot : slots) slot.resize(std::min(kBatch, n));
  Result<void> failed = Ok();
  ItemCuts cuts;
  cuts.starts.reserve(n);
  const size_t begin = out.out.size();
  sys::WorkerPool pool;
  (void)pool.InBatches(
      n, kBatch,
      [&](size_t slot, size_t i, size_t k) {
        Item& item = slots[slot][i];
        item.text.clear();
        Encoder own(item.text, out.escape_html);
        item.result = elem.encode(at + k * item_size, own);
      },
      [&](size_t slot, size_t count) {
        for (size_t i = 0; i < count; ++i) {
          Item& item = slots[slot][i];
          if (!item.result) {
            failed = std::move(item.result);
            return false;
          }
          if (!cuts.starts.empty()) out.out += ',';
          cuts.starts.push_back(out.out.size());
          out.out += item.text;
        }
        // Room for the rest at the first batch's size an item, and an eighth
        // more, so that the text does not grow to twice what it needs. The
        // pages of what the rest is judged to take are faulted in on all
        // cores at once rather than one by one as this thread appends the
        // items; the eighth more is left to be touched only if it is used.
        if (cuts.starts.size() == count && count < n) {
          const size_t each = (out.out.size() - begin) / count + 1;
          const size_t size = out.out.size();
          out.out.reserve(size + each * (n - count) / 8 * 9);
          const size_t judged = std::min(out.out.capacity(), size + each * (n - count));
          out.out.resize_and_overwrite(out.out.capacity(), [size, judged](char* p, size_t) {
            sys::FaultIn(p + size, judged - size);
            return size;
          });
        }
        return true;
      });
  if (!failed) return failed;
  cuts.end = out.out.size();
  out.out += ']';
  out.cuts.push_back(std::move(cuts));
  return Ok();
}

Result<void> DecodeItems(const Value::Array& items, void* first, size_t item_size,
                         const TypeOps& elem, DecodeState& state) {
  char* const at = static_cast<char*>(first);
  const size_t n = items.size();
  const size_t slices =
      state.items_side_by_side ? std::min(sys::DefaultThreads(), n / sys::kMinItemsPerThread) : 1;
  if (slices <= 1) {
    for (size_t k = 0; k < n; ++k) {
      Result<void> r = elem.decode(items[k], at + k * item_size, state);
      if (!r) return r;
    }
    return Ok();
  }
  // Each slice of the items is decoded in a copy of the state, which keeps
  // what was saved before the array and decodes any array inside an item in
  // turn. Taken back in slice order, the copies give what one loop over the
  // items gives: the first mismatch met is kept, and the first failure ends
  // the decode (the items after it were decoded too, but a failed decode's
  // value is not handed out).
  struct Slice {
    DecodeState state;
    Result<void> result = Ok();
  };
  std::vector<Slice> done(slices, Slice{state});
  sys::WorkerPool pool(slices);
  pool.ForEachTask(slices, n, [&](size_t s) {
    Slice& slice = done[s];
    slice.state.items_side_by_side = false;
    for (size_t k = n * s / slices, to = n * (s + 1) / slices; k < to; ++k) {
      slice.result = elem.decode(items[k], at + k * item_size, slice.state);
      if (!slice.result) return;
    }
  });
  for (Slice& slice : done) {
    if (slice.state.saved) Save(state, *std::move(slice.state.saved));
    if (!slice.result) return std::move(slice.result);
  }
  return Ok();
}

Result<void> DecodeTop(const TypeOps& ops, const Value& in, void* value, DecodeMode mode,
                       std::string_view source, RepeatedKeys repeats, bool items_side_by_side) {
  DecodeState state(mode, source, repeats);
  state.root = &in;
  state.items_side_by_side = items_side_by_side;
  Result<void> r = ops.decode(in, value, state);
  if (!r) return r;
  if (state.saved) return *state.saved;
  return Ok();
}

Result<Value> ParseForMode(std::string_view text, DecodeMode mode, const TypeOps& ops,
                           RepeatedKeys repeats) {
  const ShapePruner pruner(mode);
  const Pruning pruning{&pruner, PlanOf(ops)};
  if (mode == DecodeMode::kLenient) return ParseOne(text, pruning, repeats);
  Result<ParseResult> r = ParseNext(text, pruning, repeats);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

}  // namespace codec_internal

RecordDesc::RecordDesc(std::string name, std::vector<FieldDesc> fields, FieldPtrFn field_ptr,
                       KeyMatch key_match)
    : name_(std::move(name)),
      fields_(std::move(fields)),
      field_ptr_(field_ptr),
      key_match_(key_match) {
  const size_t dot = name_.rfind('.');
  short_name_ = dot == std::string::npos ? name_ : name_.substr(dot + 1);
  for (FieldDesc& f : fields_) {
    AppendQuoted(f.quoted_html, f.key, true);
    f.quoted_html.push_back(':');
    AppendQuoted(f.quoted_plain, f.key, false);
    f.quoted_plain.push_back(':');
    f.folded = FoldKey(f.key);
  }
  std::vector<size_t> order(fields_.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [this](size_t a, size_t b) { return fields_[a].key < fields_[b].key; });
  for (size_t k = 1; k < order.size(); ++k) {
    if (fields_[order[k]].key == fields_[order[k - 1]].key) return;
  }
  sorted_ = std::move(order);
  canonical_keys_.resize(fields_.size());
  for (size_t k = 0; k < fields_.size(); ++k) {
    AppendCanonicalQuoted(canonical_keys_[k], fields_[k].key);
    canonical_keys_[k].push_back(':');
  }
}

ptrdiff_t RecordDesc::Match(std::string_view key, size_t hint) const {
  const size_t n = fields_.size();
  if (hint < n && fields_[hint].key == key) return static_cast<ptrdiff_t>(hint);
  for (size_t k = 0; k < n; ++k) {
    if (fields_[k].key == key) return static_cast<ptrdiff_t>(k);
  }
  if (key_match_ == KeyMatch::kExact) return -1;
  return MatchFolded(key);
}

ptrdiff_t RecordDesc::MatchFolded(std::string_view key) const {
  const std::string folded = FoldKey(key);
  for (size_t k = 0; k < fields_.size(); ++k) {
    if (fields_[k].folded == folded) return static_cast<ptrdiff_t>(k);
  }
  return -1;
}

Result<void> RecordDesc::RefuseSharedField(const Value::Object& members,
                                           const ptrdiff_t* field_of) const {
  std::vector<ptrdiff_t> holder(fields_.size(), -1);  // the member that fills each field
  for (size_t k = 0; k < members.size(); ++k) {
    ptrdiff_t f = field_of[k];
    if (f < 0 && key_match_ == KeyMatch::kExact) f = MatchFolded(members[k].key);
    if (f < 0) continue;
    ptrdiff_t& h = holder[static_cast<size_t>(f)];
    if (h >= 0) {
      return Error::Wrap("json: keys " + text::Quote(members[static_cast<size_t>(h)].key) +
                             " and " + text::Quote(members[k].key) +
                             " fill one field; each key may appear only once",
                         {ErrRepeatedKey()});
    }
    h = static_cast<ptrdiff_t>(k);
  }
  return Ok();
}

Result<void> RecordDesc::EncodeRecord(const void* record, Encoder& out) const {
  std::string& buf = out.out;
  buf.push_back('{');
  bool first = true;
  void* rec = const_cast<void*>(record);
  for (size_t k = 0; k < fields_.size(); ++k) {
    const FieldDesc& f = fields_[k];
    const void* p = field_ptr_(*this, rec, k);
    if ((f.options & kOmitEmpty) != 0 && f.ops->is_empty(p)) continue;
    if (!first) buf.push_back(',');
    first = false;
    buf += out.escape_html ? f.quoted_html : f.quoted_plain;
    Result<void> r =
        f.custom_encode != nullptr ? f.custom_encode(f, p, out) : f.ops->encode(p, out);
    if (!r) return r;
  }
  buf.push_back('}');
  return Ok();
}

namespace {

// Whether `text`, one value as the encoder wrote it, reads back as itself in
// the canonical form: true, false, null, an integer without a leading zero,
// or a string of printable ASCII characters none of which is escaped there.
bool CanonicalAsWritten(std::string_view text) {
  if (text == "true" || text == "false" || text == "null") return true;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    for (char c : text.substr(1, text.size() - 2)) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
    }
    return true;
  }
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || digits != text))) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool RecordDesc::AppendCanonical(const void* record, std::string& out) const {
  if (sorted_.size() != fields_.size()) return false;
  const size_t start = out.size();
  Encoder e(out, true);
  void* rec = const_cast<void*>(record);
  out.push_back('{');
  bool first = true;
  for (size_t k : sorted_) {
    const FieldDesc& f = fields_[k];
    const void* p = field_ptr_(*this, rec, k);
    if ((f.options & kOmitEmpty) != 0 && f.ops->is_empty(p)) continue;
    if (!first) out.push_back(',');
    first = false;
    out += canonical_keys_[k];
    if (f.custom_encode == nullptr && f.ops == &codec_internal::kStringOps) {
      AppendCanonicalQuoted(out, *static_cast<const std::string*>(p));
      continue;
    }
    if (f.custom_encode == nullptr && f.ops == &codec_internal::kCompactStringOps) {
      AppendCanonicalQuoted(out, static_cast<const text::CompactString*>(p)->view());
      continue;
    }
    const size_t at = out.size();
    Result<void> r = f.custom_encode != nullptr ? f.custom_encode(f, p, e) : f.ops->encode(p, e);
    if (!r || !CanonicalAsWritten(std::string_view(out).substr(at))) {
      out.resize(start);
      return false;
    }
  }
  out.push_back('}');
  return true;
}

namespace {

// Where the member at `k` of `members` stood in the text it was parsed from.
// A repeated key's member holds its last occurrence's value, whose source is
// that occurrence's; a member that has no source (built in code, or a value
// the parser left out) stands where the member before it stands.
size_t DocumentPosition(const Value::Object& members, size_t k) {
  for (;; --k) {
    if (members[k].value.has_source()) return members[k].value.source_offset() + 1;
    if (k == 0) return 0;
  }
}

}  // namespace

Result<void> RecordDesc::DecodeRecord(const Value& in, void* record, DecodeState& state) const {
  if (in.is_null()) return Ok();
  if (!in.is_object()) {
    codec_internal::RecordTypeError(in, state, name_);
    return Ok();
  }
  const Value::Object& members = in.object();
  const size_t n = members.size();
  // The field of every member, and whether two members (keys that differ in
  // letter case) fill one field. Small objects keep the matches on the stack.
  ptrdiff_t local[16];
  std::vector<ptrdiff_t> spill;
  ptrdiff_t* field_of = local;
  if (n > std::size(local)) {
    spill.resize(n);
    field_of = spill.data();
  }
  std::vector<bool> seen_many;
  uint64_t seen = 0;
  if (fields_.size() > 64) seen_many.resize(fields_.size());
  bool twins = false;
  bool unknown = false;
  size_t hint = 0;
  for (size_t k = 0; k < n; ++k) {
    const ptrdiff_t f = Match(members[k].key, hint);
    field_of[k] = f;
    if (f < 0) {
      unknown = true;
      continue;
    }
    const size_t index = static_cast<size_t>(f);
    hint = index + 1;
    if (fields_.size() > 64) {
      twins = twins || seen_many[index];
      seen_many[index] = true;
    } else {
      twins = twins || (seen & (uint64_t{1} << index)) != 0;
      seen |= uint64_t{1} << index;
    }
  }
  // A document that refuses repeated keys also refuses two keys that fill
  // one field. A record that matches keys exactly refuses a key in another
  // letter case beside the field's own too: a reader that ignores case would
  // read it in the field's place.
  if (state.repeats == RepeatedKeys::kRefuse &&
      (twins || (unknown && key_match_ == KeyMatch::kExact))) {
    if (Result<void> r = RefuseSharedField(members, field_of); !r) return r;
  }
  // The members are applied in document order, as a streaming decoder meets
  // them. The object keeps a repeated key in its first place, so when twins
  // fill one field the later occurrence must still be the one that lands.
  std::vector<size_t> order;
  if (twins) {
    order.resize(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    std::vector<size_t> at(n);
    for (size_t k = 0; k < n; ++k) at[k] = DocumentPosition(members, k);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
  }
  const std::string_view outer = state.struct_name;
  for (size_t j = 0; j < n; ++j) {
    const size_t k = twins ? order[j] : j;
    const Value::Member& m = members[k];
    if (field_of[k] < 0) {
      if (state.mode == DecodeMode::kStrict) {
        Save(state, Error::New("json: unknown field " + text::Quote(m.key)));
      }
      continue;
    }
    const size_t index = static_cast<size_t>(field_of[k]);
    const FieldDesc& f = fields_[index];
    void* p = field_ptr_(*this, record, index);
    state.struct_name = short_name_;
    state.path.push_back(f.key);
    Result<void> r = f.custom_decode != nullptr ? f.custom_decode(f, m.value, p, state)
                                                : f.ops->decode(m.value, p, state);
    state.path.pop_back();
    state.struct_name = outer;
    if (!r) return r;
  }
  return Ok();
}

}  // namespace tevu::base::json
