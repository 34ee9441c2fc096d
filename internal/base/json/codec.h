// Record codecs: the stored JSON form of a record, declared once in a field
// table beside the struct, and the generic encoder and decoder built on it.
//
//   // grant.h
//   struct Grant {
//     std::string id;
//     base::List<std::string> scopes;
//     std::optional<int64_t> ttl;
//     base::Time issued_at;
//   };
//   const json::RecordCodec<Grant>& JsonCodec(const Grant*);  // found by argument lookup
//
//   // grant.cc
//   const json::RecordCodec<Grant>& JsonCodec(const Grant*) {
//     static const json::RecordCodec<Grant> codec("types.Grant", {
//         {"id", &Grant::id},
//         {"scopes", &Grant::scopes, json::kOmitEmpty},
//         {"ttl", &Grant::ttl, json::kOmitEmpty},
//         {"issued_at", &Grant::issued_at},
//     });
//     return codec;
//   }
//
//   Result<std::string> line = json::Encode(grant);            // compact, HTML-safe
//   Result<Grant> g = json::Decode<Grant>(line_text);           // lenient
//   Result<Policy> p = json::Decode<Policy>(doc, json::DecodeMode::kStrict);
//
// Encoding writes the fields in table order as `"key":value`, skipping a
// kOmitEmpty field whose value is empty (false, 0, "", an empty or nil list or
// map, a nil optional, a null json::Value; never a time or a record).
//
// Field kinds and their JSON form:
//   bool                        true / false
//   integers of every width     decimal; decoding refuses a fraction, an
//   (int8_t..uint64_t), enums   exponent, a sign on an unsigned field and any
//                               value outside the type's range (enums: the
//                               underlying type's range)
//   double, float               the encoder's shortest form; NaN and infinities
//                               fail to encode ("json: unsupported value: NaN")
//   std::string,                a string
//   text::CompactString
//   base::Time                  RFC 3339 with up to nine fraction digits in the
//                               time's own offset ("Z" for UTC; the zero time is
//                               "0001-01-01T00:00:00Z"); a year outside 0..9999
//                               fails to encode
//   base::Duration              integer nanoseconds
//   base::Bytes                 padded standard base64; nil is null
//   base::List<T>, std::vector  an array; a nil List is null
//   base::Map<std::string, V>,  an object with keys sorted bytewise; a nil Map
//   std::map<std::string, V>    is null
//   std::optional<T>,           the value, or null when empty
//   base::HeapOptional<T>
//   a record (has a JsonCodec)  a nested object
//   json::Raw                   decoded: the value's bytes exactly as they stood
//                               in the input; encoded: validated and compacted
//   json::Value                 any value; objects written with keys sorted, as
//                               the reference writes a generic map
//   json::Number                the number's text, unchanged
// A type of its own form declares `const json::TypeCodec<T>& JsonCodec(const T*)`;
// a single field with its own form names a json::Custom in its table entry.
//
// Decoding (DecodeMode::kLenient): a key matches the field with exactly that
// key, else the first field whose key is equal ignoring letter case (Unicode
// simple folding); unknown keys are ignored; a repeated key's last value wins.
// null leaves a scalar, string, time or record field as it was and makes a
// List, Map, Bytes or optional nil (a json::Value null, a json::Raw "null").
// A value of the wrong JSON type, or a number that does not fit the field
// exactly, fails the whole decode with the reference's message, e.g.
//   json: cannot unmarshal string into Go struct field Grant.ttl of type int64
//   json: cannot unmarshal number 1.5 into Go struct field Grant.ttl of type int64
// (the record's short name, then the path of keys from the top record).
// DecodeMode::kStrict also refuses a key that matches no field, even ignoring
// case: `json: unknown field "x"`.
//
// A document whose hash or signature is checked is decoded with
// RepeatedKeys::kRefuse, in either mode: an object that names a key twice is
// refused (see parse.h), and so is a record's object in which two keys fill
// one field, as keys that differ only in letter case do ("allowed" beside
// "Allowed"; in a KeyMatch::kExact record too, where the second would
// otherwise pass unread):
//   Result<ExportLine> l = json::Decode<ExportLine>(line, json::DecodeMode::kLenient,
//                                                   json::RepeatedKeys::kRefuse);
//
// A record whose codec is built with KeyMatch::kExact matches keys exactly
// only, in either mode: "ID" beside "id" is an unknown key there.
//   static const json::RecordCodec<Head> codec("log.Head", {...}, json::KeyMatch::kExact);
// The rule belongs to the record: a nested record follows its own codec's.
//
// Codecs are immutable after construction and may be used from any thread.
#ifndef TEVU_INTERNAL_BASE_JSON_CODEC_H_
#define TEVU_INTERNAL_BASE_JSON_CODEC_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/bytes.h"
#include "internal/base/json/heap_optional.h"
#include "internal/base/json/list_map.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/compact_string.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"

namespace tevu::base::json {

enum class DecodeMode {
  // Unknown keys ignored. Decode<T> reads the text as one document: trailing
  // text other than white space is refused.
  kLenient,
  // Unknown keys refused. Decode<T> reads only the first value of the text, as
  // a streaming decoder does ("EOF" for an empty text).
  kStrict,
};

// How a record's decoder matches an object's keys to its fields.
enum class KeyMatch {
  // The field with exactly that key, else the first field whose key is equal
  // ignoring letter case (Unicode simple folding).
  kFoldCase,
  // The field with exactly that key only; any other spelling is an unknown
  // key. For formats that other readers match exactly, so that a twin key in
  // another case cannot carry a value those readers never see.
  kExact,
};

// Field options.
inline constexpr unsigned kOmitEmpty = 1u << 0;

// The error a custom decode function returns for a JSON value of a type it
// does not accept; the decoder turns it into the reference's "cannot
// unmarshal" message naming the field.
const Error& ErrWrongType();

class Encoder;      // the output being written; see the Append* functions below
class DecodeState;  // mode, error context and the source text of one decode
class RecordDesc;
struct TypeOps;

// What a type's decoder reads of a JSON value, so that Decode can leave the
// rest out of the parsed tree: a record reads only the members that match a
// field, a sequence its items, a map its values. A type without a shape reads
// the whole value.
struct ReadShape {
  enum class Kind : uint8_t { kRecord, kSequence, kMap };
  Kind kind;
  const RecordDesc* record;  // kRecord
  const TypeOps* item;       // kSequence, kMap: the type of the items or values
};

// The operations of one C++ type, erased so that the encoder and decoder are
// compiled once, not per record.
struct TypeOps {
  Result<void> (*encode)(const void* value, Encoder& out);
  // Fails only for errors that stop a decode at once; mismatches are recorded
  // in the state and the decode goes on, reporting the first at the end.
  Result<void> (*decode)(const Value& in, void* value, DecodeState& state);
  bool (*is_empty)(const void* value);
  // The reference's name of the type in messages ("int64", "[]string").
  std::string (*type_name)();
  // What the decoder reads; nullptr (the function or its result): all of it.
  const ReadShape* (*shape)();
};

// A type with a JSON form of its own (a text enumeration, say), declared by
// an argument-dependent `const TypeCodec<T>& JsonCodec(const T*)`. The decode
// function never sees null (null leaves the value as it was); it returns
// ErrWrongType() for a value of a JSON type it does not take.
template <typename T>
struct TypeCodec {
  std::string_view type_name;
  Result<Value> (*encode)(const T&);
  Result<void> (*decode)(const Value&, T&);
  bool (*is_empty)(const T&) = nullptr;  // for kOmitEmpty; nullptr: never empty
};

// A field with a form of its own; as TypeCodec but for one field only.
template <typename M>
struct Custom {
  Result<Value> (*encode)(const M&);
  Result<void> (*decode)(const Value&, M&);
};

namespace codec_internal {

// Set by the Ops specialisations below; the primary template marks a type
// without a JSON form.
template <typename T, typename = void>
struct Ops {};

template <typename T>
concept Codable = requires {
  Ops<T>::Get();
};

// Writing primitives for the templates below.
void AppendRaw(Encoder& out, std::string_view text);
void AppendNull(Encoder& out);
bool EscapeHtml(const Encoder& out);
std::string& Buffer(Encoder& out);

// A mismatch between the JSON value and the target type, recorded in the
// state with the current field context.
void RecordTypeError(const Value& in, DecodeState& state, const std::string& type_name);
void RecordError(DecodeState& state, Error error);

// Appends "[", the encodings of the `n` values of `item_size` bytes each
// that begin at `first`, separated by commas, and "]", stopping at the first
// failure. Under EncodeLargeTo a long array's items are encoded side by
// side, with the same outcome.
Result<void> EncodeItems(const void* first, size_t n, size_t item_size, const TypeOps& elem,
                         Encoder& out);

// Decodes items[k] into the k-th of the values of `item_size` bytes each
// that begin at `first`, in order, stopping at the first failure. Under
// DecodeLarge a long array's items are decoded side by side, with the same
// outcome.
Result<void> DecodeItems(const Value::Array& items, void* first, size_t item_size,
                         const TypeOps& elem, DecodeState& state);

// Signed and unsigned integers of every width, without templates per width.
Result<void> EncodeSigned(int64_t v, Encoder& out);
Result<void> EncodeUnsigned(uint64_t v, Encoder& out);
// Reads `in` into `*v` when it is a number that fits [min, max] exactly;
// returns false (and records the error) otherwise. null is false without error.
bool DecodeSigned(const Value& in, DecodeState& state, int64_t min, int64_t max,
                  const std::string& type_name, int64_t* v);
bool DecodeUnsigned(const Value& in, DecodeState& state, uint64_t max, const std::string& type_name,
                    uint64_t* v);
const TypeOps& SignedOps(size_t size);
const TypeOps& UnsignedOps(size_t size);

extern const TypeOps kBoolOps;
extern const TypeOps kDoubleOps;
extern const TypeOps kFloatOps;
extern const TypeOps kStringOps;
extern const TypeOps kCompactStringOps;
extern const TypeOps kTimeOps;
extern const TypeOps kDurationOps;
extern const TypeOps kBytesOps;
extern const TypeOps kRawOps;
extern const TypeOps kValueOps;
extern const TypeOps kNumberOps;

// Value-level helpers for custom codecs.
Result<void> EncodeCustomValue(Result<Value> v, const std::string& type_name, Encoder& out);
Result<void> DecodeCustomResult(Result<void> r, const Value& in, DecodeState& state,
                                const std::string& type_name);

template <typename T>
const TypeOps& OpsOf() {
  return Ops<T>::Get();
}

}  // namespace codec_internal

// The non-template core of a record's codec.
class RecordDesc {
 public:
  struct FieldDesc {
    std::string key;
    unsigned options = 0;
    const TypeOps* ops = nullptr;
    // Set for a field with a form of its own: thunks that call the field's
    // functions, which are stored erased in `custom_fns`.
    Result<void> (*custom_encode)(const FieldDesc&, const void* field, Encoder& out) = nullptr;
    Result<void> (*custom_decode)(const FieldDesc&, const Value& in, void* field,
                                  DecodeState& state) = nullptr;
    void (*custom_fns[2])() = {nullptr, nullptr};
    // Derived once: `"key":` as written with and without HTML escaping, and
    // the key folded for matching that ignores letter case.
    std::string quoted_html;
    std::string quoted_plain;
    std::string folded;
  };

  RecordDesc(const RecordDesc&) = delete;
  RecordDesc& operator=(const RecordDesc&) = delete;

  // The type's full name as messages print it ("types.Grant") and the short
  // name of field paths ("Grant").
  const std::string& name() const { return name_; }
  const std::string& short_name() const { return short_name_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  KeyMatch key_match() const { return key_match_; }

  Result<void> EncodeRecord(const void* record, Encoder& out) const;
  // See AppendCanonicalRecord.
  bool AppendCanonical(const void* record, std::string& out) const;
  Result<void> DecodeRecord(const Value& in, void* record, DecodeState& state) const;
  // The index of the field that decoding gives the member `key`, or -1.
  ptrdiff_t FieldFor(std::string_view key) const { return Match(key, 0); }

 protected:
  using FieldPtrFn = void* (*)(const RecordDesc& self, void* record, size_t index);
  RecordDesc(std::string name, std::vector<FieldDesc> fields, FieldPtrFn field_ptr,
             KeyMatch key_match);

 private:
  // The index of the field that `key` selects, or -1. `hint` is tried
  // first: members usually come in table order.
  ptrdiff_t Match(std::string_view key, size_t hint) const;
  // The first field whose key equals `key` ignoring letter case, or -1.
  ptrdiff_t MatchFolded(std::string_view key) const;
  // Fails when two of `members` fill one field (`field_of` holds the field
  // each selects, -1 for none), naming both keys.
  Result<void> RefuseSharedField(const Value::Object& members, const ptrdiff_t* field_of) const;

  std::string name_;
  std::string short_name_;
  std::vector<FieldDesc> fields_;
  FieldPtrFn field_ptr_;
  KeyMatch key_match_;
  // The fields in the bytewise order of their keys, each key in the
  // canonical hashing form; empty when two fields share a key.
  std::vector<size_t> sorted_;
  std::vector<std::string> canonical_keys_;
};

// One entry of a field table: key, member, options, and optionally a
// Custom form for this field alone.
template <typename T>
struct Field {
  template <typename M>
  requires codec_internal::Codable<M> Field(std::string_view key, M T::*member,
                                            unsigned options = 0)
      : member_(reinterpret_cast<char T::*>(member)), access_(&Access<M>) {
    desc_.key = std::string(key);
    desc_.options = options;
    desc_.ops = &codec_internal::OpsOf<M>();
  }

  template <typename M>
  requires codec_internal::Codable<M> Field(std::string_view key, M T::*member, Custom<M> custom,
                                            unsigned options = 0)
      : Field(key, member, options) {
    desc_.custom_fns[0] = reinterpret_cast<void (*)()>(custom.encode);
    desc_.custom_fns[1] = reinterpret_cast<void (*)()>(custom.decode);
    desc_.custom_encode = &CustomEncode<M>;
    desc_.custom_decode = &CustomDecode<M>;
  }

 private:
  template <typename U>
  friend class RecordCodec;

  template <typename M>
  static void* Access(T* record, char T::*member) {
    return &(record->*reinterpret_cast<M T::*>(member));
  }
  template <typename M>
  static Result<void> CustomEncode(const RecordDesc::FieldDesc& f, const void* field,
                                   Encoder& out) {
    auto fn = reinterpret_cast<Result<Value> (*)(const M&)>(f.custom_fns[0]);
    return codec_internal::EncodeCustomValue(fn(*static_cast<const M*>(field)), f.ops->type_name(),
                                             out);
  }
  template <typename M>
  static Result<void> CustomDecode(const RecordDesc::FieldDesc& f, const Value& in, void* field,
                                   DecodeState& state) {
    if (in.is_null()) return Ok();
    auto fn = reinterpret_cast<Result<void> (*)(const Value&, M&)>(f.custom_fns[1]);
    return codec_internal::DecodeCustomResult(fn(in, *static_cast<M*>(field)), in, state,
                                              f.ops->type_name());
  }

  RecordDesc::FieldDesc desc_;
  char T::*member_;
  void* (*access_)(T*, char T::*);
};

template <typename T>
using Fields = std::vector<Field<T>>;

// The codec of record type T, built once from its field table (keep it in a
// function-local static). `name` is the type's name in messages, optionally
// qualified by its package ("types.Grant"); `key_match` is how its decoder
// matches keys.
template <typename T>
class RecordCodec : public RecordDesc {
 public:
  RecordCodec(std::string name, Fields<T> fields, KeyMatch key_match = KeyMatch::kFoldCase)
      : RecordDesc(std::move(name), Descs(fields), &FieldPtr, key_match) {
    for (const Field<T>& f : fields) access_.push_back({f.member_, f.access_});
  }

 private:
  struct Accessor {
    char T::*member;
    void* (*get)(T*, char T::*);
  };
  static std::vector<FieldDesc> Descs(const Fields<T>& fields) {
    std::vector<FieldDesc> out;
    out.reserve(fields.size());
    for (const Field<T>& f : fields) out.push_back(f.desc_);
    return out;
  }
  static void* FieldPtr(const RecordDesc& self, void* record, size_t index) {
    const Accessor& a = static_cast<const RecordCodec&>(self).access_[index];
    return a.get(static_cast<T*>(record), a.member);
  }
  std::vector<Accessor> access_;
};

namespace codec_internal {

template <typename T>
concept HasJsonCodec = requires {
  JsonCodec(static_cast<const T*>(nullptr));
};

template <typename T>
const auto& CodecOf() {
  return JsonCodec(static_cast<const T*>(nullptr));
}

template <typename T>
struct Ops<T, std::enable_if_t<HasJsonCodec<T>>> {
  using CodecType = std::remove_cvref_t<decltype(CodecOf<T>())>;
  static constexpr bool kRecord = std::is_base_of_v<RecordDesc, CodecType>;

  static Result<void> Encode(const void* v, Encoder& out) {
    if constexpr (kRecord) {
      return CodecOf<T>().EncodeRecord(v, out);
    } else {
      const auto& c = CodecOf<T>();
      return EncodeCustomValue(c.encode(*static_cast<const T*>(v)), std::string(c.type_name), out);
    }
  }
  static Result<void> Decode(const Value& in, void* v, DecodeState& state) {
    if constexpr (kRecord) {
      return CodecOf<T>().DecodeRecord(in, v, state);
    } else {
      if (in.is_null()) return Ok();
      const auto& c = CodecOf<T>();
      return DecodeCustomResult(c.decode(in, *static_cast<T*>(v)), in, state,
                                std::string(c.type_name));
    }
  }
  static bool IsEmpty(const void* v) {
    if constexpr (kRecord) {
      return false;
    } else {
      const auto& c = CodecOf<T>();
      return c.is_empty != nullptr && c.is_empty(*static_cast<const T*>(v));
    }
  }
  static std::string Name() {
    if constexpr (kRecord) {
      return CodecOf<T>().name();
    } else {
      return std::string(CodecOf<T>().type_name);
    }
  }
  static const ReadShape* Shape() {
    if constexpr (kRecord) {
      static const ReadShape shape{ReadShape::Kind::kRecord, &CodecOf<T>(), nullptr};
      return &shape;
    } else {
      return nullptr;
    }
  }
  static const TypeOps& Get() {
    static constexpr TypeOps ops{&Encode, &Decode, &IsEmpty, &Name, &Shape};
    return ops;
  }
};

template <typename T>
inline constexpr bool kPlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <typename T>
struct Ops<T, std::enable_if_t<kPlainInteger<T> && !HasJsonCodec<T>>> {
  static const TypeOps& Get() {
    if constexpr (std::is_signed_v<T>) {
      return SignedOps(sizeof(T));
    } else {
      return UnsignedOps(sizeof(T));
    }
  }
};

// Enumerations are written as their numbers.
template <typename E>
struct Ops<E, std::enable_if_t<std::is_enum_v<E> && !HasJsonCodec<E>>> {
  using U = std::underlying_type_t<E>;
  static Result<void> Encode(const void* v, Encoder& out) {
    const U u = static_cast<U>(*static_cast<const E*>(v));
    if constexpr (std::is_signed_v<U>) {
      return EncodeSigned(u, out);
    } else {
      return EncodeUnsigned(u, out);
    }
  }
  static Result<void> Decode(const Value& in, void* v, DecodeState& state) {
    if constexpr (std::is_signed_v<U>) {
      int64_t n = 0;
      if (DecodeSigned(in, state, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(),
                       Name(), &n)) {
        *static_cast<E*>(v) = static_cast<E>(static_cast<U>(n));
      }
    } else {
      uint64_t n = 0;
      if (DecodeUnsigned(in, state, std::numeric_limits<U>::max(), Name(), &n)) {
        *static_cast<E*>(v) = static_cast<E>(static_cast<U>(n));
      }
    }
    return Ok();
  }
  static bool IsEmpty(const void* v) { return static_cast<U>(*static_cast<const E*>(v)) == 0; }
  static std::string Name() { return OpsOf<U>().type_name(); }
  static const TypeOps& Get() {
    static constexpr TypeOps ops{&Encode, &Decode, &IsEmpty, &Name, nullptr};
    return ops;
  }
};

// clang-format off
template <> struct Ops<bool> { static const TypeOps& Get() { return kBoolOps; } };
template <> struct Ops<double> { static const TypeOps& Get() { return kDoubleOps; } };
template <> struct Ops<float> { static const TypeOps& Get() { return kFloatOps; } };
template <> struct Ops<std::string> { static const TypeOps& Get() { return kStringOps; } };
template <> struct Ops<text::CompactString> {
  static const TypeOps& Get() { return kCompactStringOps; }
};
template <> struct Ops<Time> { static const TypeOps& Get() { return kTimeOps; } };
template <> struct Ops<Duration> { static const TypeOps& Get() { return kDurationOps; } };
template <> struct Ops<Bytes> { static const TypeOps& Get() { return kBytesOps; } };
template <> struct Ops<Raw> { static const TypeOps& Get() { return kRawOps; } };
template <> struct Ops<Value> { static const TypeOps& Get() { return kValueOps; } };
template <> struct Ops<Number> { static const TypeOps& Get() { return kNumberOps; } };
// clang-format on

// Sequences: base::List (nil-aware) and std::vector (always present).
template <typename S, typename E>
struct SequenceOps {
  static constexpr bool kNilAware = !std::is_same_v<S, std::vector<E>>;
  static Result<void> Encode(const void* v, Encoder& out) {
    const S& s = *static_cast<const S*>(v);
    if constexpr (kNilAware) {
      if (s.is_nil()) {
        AppendNull(out);
        return Ok();
      }
    }
    const TypeOps& elem = OpsOf<E>();
    if constexpr (std::is_same_v<E, bool>) {
      AppendRaw(out, "[");
      bool first = true;
      for (const bool b : s) {  // a copy of each of std::vector<bool>'s proxies
        if (!first) AppendRaw(out, ",");
        first = false;
        Result<void> r = elem.encode(&b, out);
        if (!r) return r;
      }
      AppendRaw(out, "]");
      return Ok();
    } else {
      return EncodeItems(s.empty() ? nullptr : &s[0], s.size(), sizeof(E), elem, out);
    }
  }
  static Result<void> Decode(const Value& in, void* v, DecodeState& state) {
    S& s = *static_cast<S*>(v);
    if (in.is_null()) {
      if constexpr (kNilAware) {
        s.Reset();
      } else {
        s.clear();
      }
      return Ok();
    }
    if (!in.is_array()) {
      RecordTypeError(in, state, Name());
      return Ok();
    }
    const TypeOps& elem = OpsOf<E>();
    const Value::Array& items = in.array();
    s.clear();
    s.resize(items.size());
    if constexpr (std::is_same_v<E, bool>) {
      for (size_t k = 0; k < items.size(); ++k) {
        bool b = false;
        Result<void> r = elem.decode(items[k], &b, state);
        if (!r) return r;
        s[k] = b;
      }
      return Ok();
    } else {
      return items.empty() ? Ok() : DecodeItems(items, &s[0], sizeof(E), elem, state);
    }
  }
  static bool IsEmpty(const void* v) { return static_cast<const S*>(v)->empty(); }
  static std::string Name() { return "[]" + OpsOf<E>().type_name(); }
  static const ReadShape* Shape() {
    static const ReadShape shape{ReadShape::Kind::kSequence, nullptr, &OpsOf<E>()};
    return &shape;
  }
  static const TypeOps& Get() {
    static constexpr TypeOps ops{&Encode, &Decode, &IsEmpty, &Name, &Shape};
    return ops;
  }
};

template <typename E>
struct Ops<List<E>, std::enable_if_t<Codable<E>>> : SequenceOps<List<E>, E> {};
template <typename E>
struct Ops<std::vector<E>, std::enable_if_t<Codable<E>>> : SequenceOps<std::vector<E>, E> {};

// Maps from text: base::Map (nil-aware) and std::map (always present).
template <typename M, typename V>
struct MapOps {
  static constexpr bool kNilAware = !std::is_same_v<M, std::map<std::string, V>>;
  static Result<void> Encode(const void* v, Encoder& out) {
    const M& m = *static_cast<const M*>(v);
    if constexpr (kNilAware) {
      if (m.is_nil()) {
        AppendNull(out);
        return Ok();
      }
    }
    const TypeOps& elem = OpsOf<V>();
    AppendRaw(out, "{");
    bool first = true;
    for (const auto& [key, value] : m) {  // ordered bytewise by key
      if (!first) AppendRaw(out, ",");
      first = false;
      AppendQuoted(Buffer(out), key, EscapeHtml(out));
      AppendRaw(out, ":");
      Result<void> r = elem.encode(&value, out);
      if (!r) return r;
    }
    AppendRaw(out, "}");
    return Ok();
  }
  static Result<void> Decode(const Value& in, void* v, DecodeState& state) {
    M& m = *static_cast<M*>(v);
    if (in.is_null()) {
      if constexpr (kNilAware) {
        m.Reset();
      } else {
        m.clear();
      }
      return Ok();
    }
    if (!in.is_object()) {
      RecordTypeError(in, state, Name());
      return Ok();
    }
    if constexpr (kNilAware) m.MakePresent();
    const TypeOps& elem = OpsOf<V>();
    for (const Value::Member& member : in.object()) {
      V value{};
      Result<void> r = elem.decode(member.value, &value, state);
      if (!r) return r;
      m.insert_or_assign(member.key, std::move(value));
    }
    return Ok();
  }
  static bool IsEmpty(const void* v) { return static_cast<const M*>(v)->empty(); }
  static std::string Name() { return "map[string]" + OpsOf<V>().type_name(); }
  static const ReadShape* Shape() {
    static const ReadShape shape{ReadShape::Kind::kMap, nullptr, &OpsOf<V>()};
    return &shape;
  }
  static const TypeOps& Get() {
    static constexpr TypeOps ops{&Encode, &Decode, &IsEmpty, &Name, &Shape};
    return ops;
  }
};

template <typename V>
struct Ops<Map<std::string, V>, std::enable_if_t<Codable<V>>> : MapOps<Map<std::string, V>, V> {};
template <typename V>
struct Ops<std::map<std::string, V>, std::enable_if_t<Codable<V>>>
    : MapOps<std::map<std::string, V>, V> {};

// std::optional and HeapOptional alike.
template <typename O, typename E>
struct OptionalOps {
  static Result<void> Encode(const void* v, Encoder& out) {
    const auto& o = *static_cast<const O*>(v);
    if (!o.has_value()) {
      AppendNull(out);
      return Ok();
    }
    return OpsOf<E>().encode(&*o, out);
  }
  static Result<void> Decode(const Value& in, void* v, DecodeState& state) {
    auto& o = *static_cast<O*>(v);
    if (in.is_null()) {
      o.reset();
      return Ok();
    }
    if (!o.has_value()) o.emplace();
    return OpsOf<E>().decode(in, &*o, state);
  }
  static bool IsEmpty(const void* v) { return !static_cast<const O*>(v)->has_value(); }
  static std::string Name() { return "*" + OpsOf<E>().type_name(); }
  static const ReadShape* Shape() {
    const TypeOps& elem = OpsOf<E>();
    return elem.shape != nullptr ? elem.shape() : nullptr;
  }
  static const TypeOps& Get() {
    static constexpr TypeOps ops{&Encode, &Decode, &IsEmpty, &Name, &Shape};
    return ops;
  }
};

template <typename E>
struct Ops<std::optional<E>, std::enable_if_t<Codable<E>>> : OptionalOps<std::optional<E>, E> {};
template <typename E>
struct Ops<HeapOptional<E>, std::enable_if_t<Codable<E>>> : OptionalOps<HeapOptional<E>, E> {};

Result<void> EncodeTop(const TypeOps& ops, const void* value, const WriteOptions& options,
                       std::string& out);
Result<void> EncodeTopTo(const TypeOps& ops, const void* value, const WriteOptions& options,
                         std::ostream& out, bool items_side_by_side = false);
Result<void> DecodeTop(const TypeOps& ops, const Value& in, void* value, DecodeMode mode,
                       std::string_view source, RepeatedKeys repeats,
                       bool items_side_by_side = false);
// Parses `text` by the mode's trailing rule, building only what a decoder of
// `ops` reads (in strict mode an unknown key is kept, its value read as null,
// so that it is still refused); under RepeatedKeys::kRefuse all of it.
Result<Value> ParseForMode(std::string_view text, DecodeMode mode, const TypeOps& ops,
                           RepeatedKeys repeats);

}  // namespace codec_internal

// True for the types this module can encode and decode.
template <typename T>
concept Codable = codec_internal::Codable<T>;

// The reference's name of T in messages ("int64", "[]string", "types.Grant").
template <Codable T>
std::string TypeName() {
  return codec_internal::OpsOf<T>().type_name();
}

// The JSON text of `value`: compact unless options ask for indentation, with
// HTML-safe escaping unless options turn it off. Fails for a value that has no
// JSON form (a NaN, a time outside years 0..9999, an invalid json::Raw).
template <Codable T>
[[nodiscard]] Result<std::string> Encode(const T& value, const WriteOptions& options = {}) {
  std::string out;
  Result<void> r = codec_internal::EncodeTop(codec_internal::OpsOf<T>(), &value, options, out);
  if (!r) return std::move(r).error();
  return out;
}

// Writes to `out` what Encode(value, options) gives, holding only its
// compact form: an indented text goes out a piece at a time as it is made.
// Fails as Encode does, writing nothing.
template <Codable T>
[[nodiscard]] Result<void> EncodeTo(std::ostream& out, const T& value,
                                    const WriteOptions& options = {}) {
  return codec_internal::EncodeTopTo(codec_internal::OpsOf<T>(), &value, options, out);
}

// As EncodeTo, for a large document such as a plan of many rows: the items
// of each long array are encoded side by side on all cores (an array inside
// an item is encoded in turn), so every item's encoding must be safe to run
// beside another's, and indented side by side too. The text, and the failure
// of a value that has one, are the ones EncodeTo gives.
template <Codable T>
[[nodiscard]] Result<void> EncodeLargeTo(std::ostream& out, const T& value,
                                         const WriteOptions& options = {}) {
  return codec_internal::EncodeTopTo(codec_internal::OpsOf<T>(), &value, options, out,
                                     /*items_side_by_side=*/true);
}

// Appends the canonical hashing form of the record `value` (the form the
// hash package gives the record's encoding read back: keys sorted bytewise,
// strings as AppendCanonicalQuoted writes them) straight from its fields,
// when each field is a string or encodes to a boolean, null, an integer or a
// string of printable ASCII characters that needs no escape (a time, say).
// Returns false and leaves `out` as it was for any other record (a field of
// another kind, one that does not encode), which the general canonical
// writer then takes.
template <Codable T>
requires std::is_base_of_v<RecordDesc, typename codec_internal::Ops<T>::CodecType>
[[nodiscard]] bool AppendCanonicalRecord(std::string& out, const T& value) {
  return codec_internal::CodecOf<T>().AppendCanonical(&value, out);
}

// Decodes the parsed value `in` into `out`, over what `out` already holds
// (fields the input does not name keep their values). `source`, when given,
// is the text `in` was parsed from; json::Raw fields then keep their exact
// bytes (without it they hold the value rewritten compactly). A value parsed
// with RepeatedKeys::kRefuse is decoded with it too, which refuses two keys
// that fill one field.
template <Codable T>
[[nodiscard]] Result<void> DecodeInto(const Value& in, T& out,
                                      DecodeMode mode = DecodeMode::kLenient,
                                      std::string_view source = {},
                                      RepeatedKeys repeats = RepeatedKeys::kLastWins) {
  return codec_internal::DecodeTop(codec_internal::OpsOf<T>(), in, &out, mode, source, repeats);
}

namespace codec_internal {

// Decode and DecodeLarge.
template <typename T>
Result<T> DecodeText(std::string_view text, DecodeMode mode, RepeatedKeys repeats,
                     bool items_side_by_side) {
  const TypeOps& ops = OpsOf<T>();
  Result<Value> v = ParseForMode(text, mode, ops, repeats);
  if (!v) return std::move(v).error();
  T out{};
  Result<void> r = DecodeTop(ops, *v, &out, mode, text, repeats, items_side_by_side);
  if (!r) return std::move(r).error();
  return out;
}

}  // namespace codec_internal

// Parses `text` (see DecodeMode for the trailing rule) and decodes it into a
// value-initialised T. Only what T reads is built while parsing: a member no
// field matches is checked as strictly as the rest and passed over, so a large
// document costs memory for the parts a record keeps, not for all of it.
template <Codable T>
[[nodiscard]] Result<T> Decode(std::string_view text, DecodeMode mode = DecodeMode::kLenient,
                               RepeatedKeys repeats = RepeatedKeys::kLastWins) {
  return codec_internal::DecodeText<T>(text, mode, repeats, /*items_side_by_side=*/false);
}

// As Decode, for a large document such as an export of many records: the
// items of each long array are decoded side by side on all cores (an array
// inside an item is decoded in turn). The value, and the refusal of a
// document that has one, are the ones Decode gives.
template <Codable T>
[[nodiscard]] Result<T> DecodeLarge(std::string_view text, DecodeMode mode = DecodeMode::kLenient,
                                    RepeatedKeys repeats = RepeatedKeys::kLastWins) {
  return codec_internal::DecodeText<T>(text, mode, repeats, /*items_side_by_side=*/true);
}

}  // namespace tevu::base::json

#endif  // TEVU_INTERNAL_BASE_JSON_CODEC_H_
