// The fast scan takes a line only in the form this package writes: one
// object of exactly the keys of the record's fields, each at most once (the
// exact decoder refuses a key named twice, or in two letter cases), with
// no null, no tombstone and no control byte anywhere, numbers that fit their
// fields exactly, and nothing after the object. Whatever else a line holds,
// the exact decoder reads it, so its answer and its message are the ones
// reported. The values the scan keeps are those the exact decoder keeps for
// the same line: strings unescaped alike (simdjson refuses invalid UTF-8 and
// lone surrogates, which the exact decoder replaces), integers read whole,
// doubles correctly rounded by both, times parsed by the same function.
#include "internal/journal/line_decode.h"

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "internal/base/json/codec.h"
#include "internal/base/json/fast_scan.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"

namespace tevu::journal::internal {

namespace {

namespace dom = simdjson::dom;

std::atomic<bool> line_scan{true};

template <typename T>
struct Field {
  std::string_view key;
  bool (*read)(dom::element v, T& out);
};

bool Read(dom::element v, std::string& out) { return base::json::fast_scan::ReadText(v, out); }
bool Read(dom::element v, base::text::CompactString& out) {
  return base::json::fast_scan::ReadText(v, out);
}

bool Read(dom::element v, bool& out) { return !v.get_bool().get(out); }

bool Read(dom::element v, uint64_t& out) { return !v.get_uint64().get(out); }

bool Read(dom::element v, int64_t& out) { return !v.get_int64().get(out); }

bool Read(dom::element v, double& out) { return !v.get_double().get(out); }

template <typename E>
requires std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, int64_t>
bool Read(dom::element v, E& out) {
  int64_t n = 0;
  if (v.get_int64().get(n)) return false;
  out = static_cast<E>(n);
  return true;
}

bool Read(dom::element v, base::Duration& out) {
  int64_t n = 0;
  if (v.get_int64().get(n)) return false;
  out = base::Duration::FromNanos(n);
  return true;
}

bool Read(dom::element v, base::Time& out) { return base::json::fast_scan::ReadTime(v, out); }

// A tombstone is rare (one record per retention run): the exact decoder
// reads it.
bool Read(dom::element, base::HeapOptional<Tombstone>&) { return false; }

template <typename T>
bool ReadFields(dom::object obj, T& out);
template <typename T>
bool ReadObject(dom::element v, T& out) {
  dom::object obj;
  return !v.get_object().get(obj) && ReadFields(obj, out);
}
bool Read(dom::element v, Intent& out) { return ReadObject(v, out); }
bool Read(dom::element v, policy::Decision& out) { return ReadObject(v, out); }

template <auto M>
struct Member;
template <typename T, typename F, F T::*M>
struct Member<M> {
  static bool Get(dom::element v, T& out) { return Read(v, out.*M); }
};

// The keys of each record's stored form, in the order the encoder writes
// them; they must be the keys of the record's codec.
const auto kIntentFields = std::to_array<Field<Intent>>({
    {"intent_id", &Member<&Intent::intent_id>::Get},
    {"tenant_id", &Member<&Intent::tenant_id>::Get},
    {"actor_id", &Member<&Intent::actor_id>::Get},
    {"kind", &Member<&Intent::kind>::Get},
    {"model_provider", &Member<&Intent::model_provider>::Get},
    {"model_family", &Member<&Intent::model_family>::Get},
    {"model", &Member<&Intent::model>::Get},
    {"model_source", &Member<&Intent::model_source>::Get},
    {"identity_source", &Member<&Intent::identity_source>::Get},
    {"task_id", &Member<&Intent::task_id>::Get},
    {"work_id", &Member<&Intent::work_id>::Get},
    {"work_revision", &Member<&Intent::work_revision>::Get},
    {"effect_key", &Member<&Intent::effect_key>::Get},
    {"budget_grant_id", &Member<&Intent::budget_grant_id>::Get},
    {"approval_id", &Member<&Intent::approval_id>::Get},
    {"approval_policy_id", &Member<&Intent::approval_policy_id>::Get},
    {"correlation_id", &Member<&Intent::correlation_id>::Get},
    {"parent_intent_id", &Member<&Intent::parent_intent_id>::Get},
    {"contract_id", &Member<&Intent::contract_id>::Get},
    {"capability", &Member<&Intent::capability>::Get},
    {"capability_version", &Member<&Intent::capability_version>::Get},
    {"action", &Member<&Intent::action>::Get},
    {"resource_id", &Member<&Intent::resource_id>::Get},
    {"data_class", &Member<&Intent::data_class>::Get},
    {"tier", &Member<&Intent::tier>::Get},
    {"amount_usd", &Member<&Intent::amount_usd>::Get},
    {"amount_at_risk_usd", &Member<&Intent::amount_at_risk_usd>::Get},
    {"payload_hash", &Member<&Intent::payload_hash>::Get},
    {"requested_at", &Member<&Intent::requested_at>::Get},
    {"human_free_approval", &Member<&Intent::human_free_approval>::Get},
    {"human_free_approval_sponsor", &Member<&Intent::human_free_approval_sponsor>::Get},
    {"human_free_approval_at", &Member<&Intent::human_free_approval_at>::Get},
    {"observation_expires_at", &Member<&Intent::observation_expires_at>::Get},
    {"tombstone", &Member<&Intent::tombstone>::Get},
    {"sequence", &Member<&Intent::sequence>::Get},
});

const auto kDecisionFields = std::to_array<Field<policy::Decision>>({
    {"allowed", &Member<&policy::Decision::allowed>::Get},
    {"requires_approval", &Member<&policy::Decision::requires_approval>::Get},
    {"requires_dual_control", &Member<&policy::Decision::requires_dual_control>::Get},
    {"requires_step_up", &Member<&policy::Decision::requires_step_up>::Get},
    {"matched_rule_id", &Member<&policy::Decision::matched_rule_id>::Get},
    {"reason", &Member<&policy::Decision::reason>::Get},
    {"grant_ttl", &Member<&policy::Decision::grant_ttl>::Get},
    {"decided_at", &Member<&policy::Decision::decided_at>::Get},
});

const auto kRecordFields = std::to_array<Field<AuditRecord>>({
    {"intent", &Member<&AuditRecord::intent>::Get},
    {"decision", &Member<&AuditRecord::decision>::Get},
    {"intent_hash", &Member<&AuditRecord::intent_hash>::Get},
    {"decision_hash", &Member<&AuditRecord::decision_hash>::Get},
    {"record_hash", &Member<&AuditRecord::record_hash>::Get},
    {"policy_bundle_id", &Member<&AuditRecord::policy_bundle_id>::Get},
    {"policy_bundle_hash", &Member<&AuditRecord::policy_bundle_hash>::Get},
    {"evaluator_input", &Member<&AuditRecord::evaluator_input>::Get},
    {"input_hash", &Member<&AuditRecord::input_hash>::Get},
    {"engine_version", &Member<&AuditRecord::engine_version>::Get},
    {"sealed_at", &Member<&AuditRecord::sealed_at>::Get},
});

const auto kReceiptFields = std::to_array<Field<Receipt>>({
    {"receipt_id", &Member<&Receipt::receipt_id>::Get},
    {"execution_state", &Member<&Receipt::execution_state>::Get},
    {"intent_id", &Member<&Receipt::intent_id>::Get},
    {"tenant_id", &Member<&Receipt::tenant_id>::Get},
    {"work_id", &Member<&Receipt::work_id>::Get},
    {"approval_id", &Member<&Receipt::approval_id>::Get},
    {"custody", &Member<&Receipt::custody>::Get},
    {"grant_id", &Member<&Receipt::grant_id>::Get},
    {"effect_id", &Member<&Receipt::effect_id>::Get},
    {"effect", &Member<&Receipt::effect>::Get},
    {"record_hash", &Member<&Receipt::record_hash>::Get},
    {"issued_at", &Member<&Receipt::issued_at>::Get},
    {"class", &Member<&Receipt::class_>::Get},
    {"rail_confirmed", &Member<&Receipt::rail_confirmed>::Get},
    {"confirmed_at", &Member<&Receipt::confirmed_at>::Get},
    {"result_mode", &Member<&Receipt::result_mode>::Get},
    {"payload_returned", &Member<&Receipt::payload_returned>::Get},
    {"result_bytes", &Member<&Receipt::result_bytes>::Get},
    {"result_content_type", &Member<&Receipt::result_content_type>::Get},
    {"result_digest", &Member<&Receipt::result_digest>::Get},
    {"result_resource_id", &Member<&Receipt::result_resource_id>::Get},
    {"reported_by", &Member<&Receipt::reported_by>::Get},
    {"reported_at", &Member<&Receipt::reported_at>::Get},
    {"observed_at", &Member<&Receipt::observed_at>::Get},
    {"reported_outcome", &Member<&Receipt::reported_outcome>::Get},
    {"note", &Member<&Receipt::note>::Get},
    {"policy_bundle_hash", &Member<&Receipt::policy_bundle_hash>::Get},
    {"input_hash", &Member<&Receipt::input_hash>::Get},
    {"engine_version", &Member<&Receipt::engine_version>::Get},
    {"receipt_hash", &Member<&Receipt::receipt_hash>::Get},
});

static_assert(kIntentFields.size() <= 64 && kReceiptFields.size() <= 64);

template <typename T>
std::span<const Field<T>> FieldsOf() {
  if constexpr (std::is_same_v<T, Intent>) return kIntentFields;
  if constexpr (std::is_same_v<T, policy::Decision>) return kDecisionFields;
  if constexpr (std::is_same_v<T, AuditRecord>) return kRecordFields;
  if constexpr (std::is_same_v<T, Receipt>) return kReceiptFields;
}

// Reads an object whose every key is one of T's, each at most once. Keys are
// looked for where the encoder's order puts them first.
template <typename T>
bool ReadFields(dom::object obj, T& out) {
  const std::span<const Field<T>> fields = FieldsOf<T>();
  uint64_t seen = 0;
  size_t next = 0;
  for (const dom::key_value_pair member : obj) {
    const std::string_view key = member.key;
    size_t i = next < fields.size() && fields[next].key == key ? next : fields.size();
    for (size_t k = 0; i == fields.size() && k < fields.size(); ++k) {
      if (fields[k].key == key) i = k;
    }
    if (i == fields.size()) return false;
    const uint64_t bit = uint64_t{1} << i;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (!fields[i].read(member.value, out)) return false;
    next = i + 1;
  }
  return true;
}

// Whether any byte of `s` is below 0x20, looked for sixteen bytes at a time
// where SSE2 is there and eight at a time otherwise.
bool HasControlByte(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#ifdef __SSE2__
  // v < 0x20 exactly when min(v, 0x1f) == v, unsigned.
  const __m128i limit = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v)) != 0) return true;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof(w));
    // A byte below 0x20 borrows into its high bit; one from 0x80 up is
    // masked out by ~w.
    if (((w - kOnes * 0x20) & ~w & kHighs) != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i] < 0x20) return true;
  }
  return false;
}

// Fills `out`, a value-initialised T, when the scan takes the line; leaves it
// partly filled otherwise.
template <typename T>
bool ScanInto(std::string_view line, T& out) {
  // Bytes below 0x20 are legal only as white space between tokens, which
  // the encoder never writes.
  if (HasControlByte(line)) return false;
  dom::element root;
  return base::json::fast_scan::ParseLine(line, root) && ReadObject(root, out);
}

template <typename T>
std::optional<T> Scan(std::string_view line) {
  T out{};
  if (!ScanInto(line, out)) return std::nullopt;
  return out;
}

template <typename T>
base::Result<void> DecodeLine(std::string_view line, T& out) {
  if (line_scan.load(std::memory_order_relaxed) && ScanInto(line, out)) return {};
  base::Result<T> exact = base::json::Decode<T>(line, base::json::DecodeMode::kLenient,
                                                base::json::RepeatedKeys::kRefuse);
  if (!exact) return base::Unexpected(std::move(exact).error());
  out = *std::move(exact);
  return {};
}

}  // namespace

base::Result<void> DecodeRecordLine(std::string_view line, AuditRecord& out) {
  return DecodeLine(line, out);
}

base::Result<void> DecodeReceiptLine(std::string_view line, Receipt& out) {
  return DecodeLine(line, out);
}

std::optional<AuditRecord> ScanRecordLine(std::string_view line) { return Scan<AuditRecord>(line); }

std::optional<Receipt> ScanReceiptLine(std::string_view line) { return Scan<Receipt>(line); }

void SetLineScan(bool on) { line_scan.store(on, std::memory_order_relaxed); }

}  // namespace tevu::journal::internal
