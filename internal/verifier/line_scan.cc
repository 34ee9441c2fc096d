// The fast scanner of export lines. It takes the common line whole: one flat
// object without escapes whose keys are all known and each appear once with a
// value of exactly their form; anything else, a line the scanner cannot read included,
// is the exact decoder's to judge.
#include <cstring>
#include <string_view>

#include "internal/verifier/internal_line.h"

#if defined(TEVU_HAVE_SIMDJSON)
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json/fast_scan.h"
#endif

namespace tevu::verifier::internal {

#if defined(TEVU_HAVE_SIMDJSON)

namespace {

namespace dom = simdjson::dom;

constexpr size_t kMaxScannedLine = 64 << 10;

// What a known key holds; kNested is left to the exact decoder.
enum class Form : uint8_t { kText, kUnsigned, kSigned, kFlag, kFloat, kTime, kNested };

struct Slot {
  std::string_view key;
  Form form;
  std::string ExportLine::*text = nullptr;
  uint64_t ExportLine::*unsigned_value = nullptr;
  int64_t ExportLine::*signed_value = nullptr;
  bool ExportLine::*flag = nullptr;
  double ExportLine::*float_value = nullptr;
  base::Time ExportLine::*time = nullptr;
};

Slot Text(std::string_view key, std::string ExportLine::*f) {
  return {.key = key, .form = Form::kText, .text = f};
}
Slot Unsigned(std::string_view key, uint64_t ExportLine::*f) {
  return {.key = key, .form = Form::kUnsigned, .unsigned_value = f};
}
Slot Flag(std::string_view key, bool ExportLine::*f) {
  return {.key = key, .form = Form::kFlag, .flag = f};
}
Slot When(std::string_view key, base::Time ExportLine::*f) {
  return {.key = key, .form = Form::kTime, .time = f};
}
Slot Nested(std::string_view key) { return {.key = key, .form = Form::kNested}; }

// Every key of the line record (the codec's table), each with its form.
const std::array<Slot, 27>& Slots() {
  static const std::array<Slot, 27> slots = {
      Text("type", &ExportLine::type),
      Text("tenant_id", &ExportLine::tenant_id),
      Unsigned("sequence", &ExportLine::sequence),
      Text("record_hash", &ExportLine::record_hash),
      Text("intent_id", &ExportLine::intent_id),
      Text("actor_id", &ExportLine::actor_id),
      Text("capability", &ExportLine::capability),
      Slot{.key = "tier", .form = Form::kSigned, .signed_value = &ExportLine::tier},
      Flag("allowed", &ExportLine::allowed),
      Text("grant_id", &ExportLine::grant_id),
      Slot{.key = "amount_usd", .form = Form::kFloat, .float_value = &ExportLine::amount_usd},
      When("occurred_at", &ExportLine::occurred_at),
      When("linked_at", &ExportLine::linked_at),
      Nested("tombstone"),
      Text("chain_hash", &ExportLine::chain_hash),
      Text("leaf", &ExportLine::leaf),
      Text("schema", &ExportLine::schema),
      Text("log_id", &ExportLine::log_id),
      When("exported_at", &ExportLine::exported_at),
      Unsigned("entry_count", &ExportLine::entry_count),
      Nested("head"),
      Text("public_key", &ExportLine::public_key),
      Flag("pre_anchor", &ExportLine::pre_anchor),
      Text("key_id", &ExportLine::key_id),
      Text("algorithm", &ExportLine::algorithm),
      Nested("timestamp"),
      Nested("witnesses"),
  };
  return slots;
}

// The slot of `key`, looked up among the keys of its length: a line's every
// member is looked up, and the slots share only a few lengths. The last
// bucket holds every key of its length or longer.
const Slot* Find(std::string_view key) {
  constexpr size_t kBuckets = 16;
  static const std::array<std::vector<const Slot*>, kBuckets> by_size = [] {
    std::array<std::vector<const Slot*>, kBuckets> index;
    for (const Slot& s : Slots()) index[std::min(s.key.size(), kBuckets - 1)].push_back(&s);
    return index;
  }();
  for (const Slot* s : by_size[std::min(key.size(), kBuckets - 1)]) {
    if (s->key == key) return s;
  }
  return nullptr;
}

// Stores `v` in the slot's field when it has exactly the slot's form. The
// exact decoder keeps numbers as their text, which the element no longer
// has, so a number whose text could be one of two readings is left to it: a
// zero may have been written "-0", which an unsigned field refuses and a
// float reads as negative zero.
bool Store(const Slot& s, dom::element v, ExportLine& out) {
  switch (s.form) {
    case Form::kText:
      return base::json::fast_scan::ReadText(v, out.*s.text);
    case Form::kUnsigned: {
      if (v.type() == dom::element_type::UINT64) {
        out.*s.unsigned_value = v.get_uint64().value_unsafe();
        return true;
      }
      int64_t n = 0;
      if (v.type() != dom::element_type::INT64 || v.get_int64().get(n) || n <= 0) return false;
      out.*s.unsigned_value = static_cast<uint64_t>(n);
      return true;
    }
    case Form::kSigned: {
      int64_t n = 0;
      if (v.type() != dom::element_type::INT64 || v.get_int64().get(n)) return false;
      out.*s.signed_value = n;
      return true;
    }
    case Form::kFlag: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out.*s.flag = b;
      return true;
    }
    case Form::kFloat:
      switch (v.type()) {
        case dom::element_type::DOUBLE:
          out.*s.float_value = v.get_double().value_unsafe();
          return true;
        case dom::element_type::INT64: {
          const int64_t n = v.get_int64().value_unsafe();
          if (n == 0) return false;
          out.*s.float_value = static_cast<double>(n);
          return true;
        }
        case dom::element_type::UINT64:
          out.*s.float_value = static_cast<double>(v.get_uint64().value_unsafe());
          return true;
        default:
          return false;
      }
    case Form::kTime:
      return base::json::fast_scan::ReadTime(v, out.*s.time);
    case Form::kNested:
      return false;
  }
  return false;
}

}  // namespace

bool ScanLine(std::string_view line, ExportLine& out) {
  // With no escape anywhere, every text the line holds is its own bytes,
  // and the object must be the whole line. A line far longer than an entry
  // is left to the exact decoder, so that no thread keeps a scanner sized
  // for it.
  if (line.size() < 2 || line.size() > kMaxScannedLine) return false;
  if (line.front() != '{' || line.back() != '}') return false;
  if (std::memchr(line.data(), '\\', line.size()) != nullptr) return false;
  dom::element doc;
  if (!base::json::fast_scan::ParseLine(line, doc)) return false;
  dom::object obj;
  if (doc.get_object().get(obj)) return false;
  uint32_t seen = 0;
  const Slot* first = Slots().data();
  for (dom::key_value_pair member : obj) {
    const Slot* s = Find(member.key);
    // A key the line record does not have may repeat, or be a known key in
    // another letter case: the exact decoder judges it.
    if (s == nullptr) return false;
    const uint32_t bit = uint32_t{1} << (s - first);
    if ((seen & bit) != 0) return false;  // which of the two wins is the exact decoder's rule
    seen |= bit;
    if (!Store(*s, member.value, out)) return false;
  }
  return true;
}

#else

bool ScanLine(std::string_view, ExportLine&) { return false; }

#endif

}  // namespace tevu::verifier::internal
