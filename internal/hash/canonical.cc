#include "internal/hash/canonical.h"

#include <algorithm>
#include <array>

#include "internal/base/crypto/crypto.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/hash/canonical_number.h"

namespace tevu::hash {
namespace {

using base::Error;
using base::Result;
using base::json::Value;

enum class Form { kCanonical, kLegacy };

// Where the numbers of a value come from, which decides the wording of a
// legacy number's failure.
enum class Origin {
  kDirect,  // a value handed to the writer
  kRaw,     // read from a raw value
  kReread,  // read from the encoding of a record
};

Error PrefixedRaw(const Error& cause) {
  return Error::Wrap("hash: raw message is not valid JSON: " + cause.Message(), {cause});
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (!base::json::IsSpace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void AppendUTCTime(std::string& out, const base::Time& t) {
  out.push_back('"');
  out += t.UTC().Format(base::kRFC3339Nano);
  out.push_back('"');
}

// Writes one value into one growing buffer. Object members are sorted
// through a scratch stack of member pointers shared by all nesting levels.
class Writer {
 public:
  Writer(std::string& out, Form form) : out_(out), form_(form) {}

  Result<void> WriteGeneric(const Generic& g);
  Result<void> WriteValue(const Value& v, Origin origin);
  Result<void> WriteText(std::string_view text, Origin origin);

 private:
  Result<void> WriteNumber(const std::string& text, Origin origin);
  // The first number of `v`, in document order, that a 64-bit float cannot
  // hold, as the whole-document reader reports it.
  std::optional<Error> FirstUnreadableFloat(const Value& v);

  std::string& out_;
  Form form_;
  std::vector<const Value::Member*> scratch_;
};

Result<void> Writer::WriteGeneric(const Generic& g) {
  const Generic::Storage& s = g.storage();
  switch (s.index()) {
    case 0:  // null
      out_ += "null";
      return base::Ok();
    case 1:  // bool
      out_ += std::get<bool>(s) ? "true" : "false";
      return base::Ok();
    case 2:  // text
      base::json::AppendCanonicalQuoted(out_, std::get<std::string>(s));
      return base::Ok();
    case 3:  // exact-number text
      if (form_ == Form::kLegacy) return AppendLegacyNumber(out_, std::get<3>(s).text);
      return AppendCanonicalNumber(out_, std::get<3>(s).text);
    case 4:  // float
      return AppendCanonicalFloat(out_, std::get<double>(s));
    case 5: {
      const int64_t i = std::get<int64_t>(s);
      base::json::AppendDecimal(
          out_,
          i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i),
          i < 0);
      return base::Ok();
    }
    case 6:
      base::json::AppendDecimal(out_, std::get<uint64_t>(s), false);
      return base::Ok();
    case 7:
      AppendUTCTime(out_, std::get<base::Time>(s));
      return base::Ok();
    case 8:
      return WriteText(std::get<base::json::Raw>(s).bytes, Origin::kRaw);
    case 9:
      return WriteValue(std::get<Value>(s), Origin::kDirect);
    case 10: {
      out_.push_back('[');
      bool first = true;
      for (const Generic& item : std::get<GenericList>(s)) {
        if (!first) out_.push_back(',');
        first = false;
        Result<void> r = WriteGeneric(item);
        if (!r) return r;
      }
      out_.push_back(']');
      return base::Ok();
    }
    case 11: {
      // std::string keys compare bytewise, so the map is already in order.
      out_.push_back('{');
      bool first = true;
      for (const auto& [key, item] : std::get<GenericMap>(s)) {
        if (!first) out_.push_back(',');
        first = false;
        base::json::AppendCanonicalQuoted(out_, key);
        out_.push_back(':');
        Result<void> r = WriteGeneric(item);
        if (!r) return r;
      }
      out_.push_back('}');
      return base::Ok();
    }
    default: {
      const Generic::Encoded& e = std::get<Generic::Encoded>(s);
      if (!e.json) {
        const Error& cause = e.json.error();
        return Error::Wrap("hash: unsupported type " + e.type_name + ": " + cause.Message(),
                           {cause});
      }
      return WriteText(*e.json, Origin::kReread);
    }
  }
}

Result<void> Writer::WriteText(std::string_view text, Origin origin) {
  if (form_ == Form::kLegacy) {
    // One whole-document read, whose numbers must all be floats.
    Result<Value> v = base::json::ParseOne(text);
    if (!v) return origin == Origin::kRaw ? PrefixedRaw(v.error()) : std::move(v).error();
    if (std::optional<Error> bad = FirstUnreadableFloat(*v)) {
      return origin == Origin::kRaw ? PrefixedRaw(*bad) : *bad;
    }
    return WriteValue(*v, origin);
  }
  // A streaming read of the first value, then a second read that must find
  // the end of the input.
  Result<base::json::ParseResult> first = base::json::ParseNext(text);
  if (!first) return origin == Origin::kRaw ? PrefixedRaw(first.error()) : std::move(first).error();
  const std::string_view rest = text.substr(first->consumed);
  if (!OnlySpace(rest)) {
    Result<base::json::ParseResult> second = base::json::ParseNext(rest);
    if (second) return Error::New("hash: trailing JSON after the first value");
    const Error& cause = second.error();
    return Error::Wrap("hash: trailing JSON after the first value: " + cause.Message(), {cause});
  }
  return WriteValue(first->value, origin);
}

std::optional<Error> Writer::FirstUnreadableFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNumber:
      if (!base::json::ParseFloat(v.number_text(), 64)) {
        return Error::New("json: cannot unmarshal number " + v.number_text() +
                          " into Go value of type float64");
      }
      return std::nullopt;
    case Value::Kind::kArray:
      for (const Value& item : v.array()) {
        if (auto e = FirstUnreadableFloat(item)) return e;
      }
      return std::nullopt;
    case Value::Kind::kObject:
      for (const Value::Member& m : v.object()) {
        if (auto e = FirstUnreadableFloat(m.value)) return e;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Result<void> Writer::WriteNumber(const std::string& text, Origin origin) {
  if (form_ == Form::kCanonical) return AppendCanonicalNumber(out_, text);
  if (origin == Origin::kDirect) return AppendLegacyNumber(out_, text);
  // Read from text and already checked by FirstUnreadableFloat.
  Result<double> d = base::json::ParseFloat(text, 64);
  if (!d) return std::move(d).error();
  return AppendCanonicalFloat(out_, *d);
}

Result<void> Writer::WriteValue(const Value& v, Origin origin) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out_ += "null";
      return base::Ok();
    case Value::Kind::kBool:
      out_ += v.bool_value() ? "true" : "false";
      return base::Ok();
    case Value::Kind::kNumber:
      return WriteNumber(v.number_text(), origin);
    case Value::Kind::kString:
      base::json::AppendCanonicalQuoted(out_, v.string_value());
      return base::Ok();
    case Value::Kind::kArray: {
      out_.push_back('[');
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out_.push_back(',');
        first = false;
        Result<void> r = WriteValue(item, origin);
        if (!r) return r;
      }
      out_.push_back(']');
      return base::Ok();
    }
    case Value::Kind::kObject: {
      const Value::Object& members = v.object();
      const size_t base_index = scratch_.size();
      for (const Value::Member& m : members) scratch_.push_back(&m);
      const auto begin = scratch_.begin() + static_cast<ptrdiff_t>(base_index);
      // Equal keys keep their document order, so the last of a run is the
      // value a map would hold.
      std::stable_sort(begin, scratch_.end(), [](const Value::Member* a, const Value::Member* b) {
        return a->key < b->key;
      });
      const size_t end_index = scratch_.size();
      out_.push_back('{');
      bool first = true;
      for (size_t k = base_index; k < end_index; ++k) {
        const Value::Member* m = scratch_[k];
        if (k + 1 < end_index && scratch_[k + 1]->key == m->key) continue;
        if (!first) out_.push_back(',');
        first = false;
        base::json::AppendCanonicalQuoted(out_, m->key);
        out_.push_back(':');
        Result<void> r = WriteValue(m->value, origin);
        if (!r) {
          scratch_.resize(base_index);
          return r;
        }
      }
      out_.push_back('}');
      scratch_.resize(base_index);
      return base::Ok();
    }
  }
  return base::Ok();
}

template <typename T>
Result<std::string> Run(const T& v, Form form) {
  std::string out;
  Writer w(out, form);
  Result<void> r;
  if constexpr (std::is_same_v<T, Value>) {
    r = w.WriteValue(v, Origin::kDirect);
  } else {
    r = w.WriteGeneric(v);
  }
  if (!r) return std::move(r).error();
  return out;
}

Result<std::string> HashOf(Result<std::string> canonical) {
  if (!canonical) return std::move(canonical).error();
  return SHA256Hex(*canonical);
}

}  // namespace

Result<std::string> CanonicalJSON(const Generic& v) { return Run(v, Form::kCanonical); }
Result<std::string> CanonicalJSON(const Value& v) { return Run(v, Form::kCanonical); }
Result<std::string> LegacyCanonicalJSON(const Generic& v) { return Run(v, Form::kLegacy); }
Result<std::string> LegacyCanonicalJSON(const Value& v) { return Run(v, Form::kLegacy); }

Result<void> AppendCanonicalText(std::string& out, std::string_view text) {
  std::string buf;
  Writer w(buf, Form::kCanonical);
  Result<void> r = w.WriteText(text, Origin::kReread);
  if (!r) return r;
  out += buf;
  return base::Ok();
}

void SHA256HexTo(std::initializer_list<std::string_view> parts, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<uint8_t, base::crypto::kSha256Size> digest;
  base::crypto::Sha256Of(parts, digest);
  out.resize(2 * digest.size());
  for (size_t k = 0; k < digest.size(); ++k) {
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 0xF];
  }
}

std::string SHA256Hex(std::string_view bytes) {
  std::string out;
  SHA256HexTo({bytes}, out);
  return out;
}

Result<std::string> HashObject(const Generic& v) { return HashOf(CanonicalJSON(v)); }
Result<std::string> HashObject(const Value& v) { return HashOf(CanonicalJSON(v)); }
Result<std::string> LegacyHashObject(const Generic& v) { return HashOf(LegacyCanonicalJSON(v)); }
Result<std::string> LegacyHashObject(const Value& v) { return HashOf(LegacyCanonicalJSON(v)); }

}  // namespace tevu::hash
