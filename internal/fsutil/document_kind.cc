#include "internal/fsutil/document_kind.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::fsutil {
namespace {

// Up to four keys; the unused places are empty.
using Keys = std::array<std::string_view, 4>;

// A kind's marks: the "schema" its files carry, or the keys every file of
// the kind is written with, all of them (present even when null). `legacy`
// is what a schema-marked kind's files carried before they had their schema:
// any one of these keys, with no "schema".
struct KindMarks {
  DocumentKind kind;
  std::string_view name;
  std::string_view schema;
  Keys keys;
  Keys legacy;
};

size_t CountOf(const Keys& keys) {
  size_t n = 0;
  while (n < keys.size() && !keys[n].empty()) ++n;
  return n;
}

constexpr std::string_view kSchemaKey = "schema";

using K = DocumentKind;

// Every kind of stored document this build writes or reads, with its marks.
const KindMarks kKinds[] = {
    {K::kCapabilityRegistry,
     "a capability registry",
     "tevu/capability-registry-file/1",
     {},
     {"capabilities", "resources"}},
    {K::kRailEvidence, "a rail evidence file", "tevu/rail-evidence/1", {}, {"evidence"}},
    {K::kCapabilityPack, "a capability pack", "tevu/capability-pack/1", {}, {}},
    {K::kEvidencePackManifest, "an evidence pack manifest", "tevu.evidence-pack/1", {}, {}},
    {K::kCoverageAttestation, "a coverage attestation", "tevu/coverage-attestation/1", {}, {}},
    {K::kRecordsSidecar, "a records sidecar", "tevu.records/v1", {}, {}},
    {K::kLogExport, "a transparency-log export", "tevu.export/v1", {}, {}},
    {K::kEstateManifest, "an estate ingest manifest", "tevu/estate-ingest/1", {}, {}},
    {K::kEstateResources, "an estate resources file", "tevu/estate-resources/1", {}, {}},
    {K::kEstateSkills, "an estate skills file", "tevu/estate-skills/1", {}, {}},
    {K::kRequestableCatalogue, "a requestable catalogue", "tevu/requestable-catalogue/1", {}, {}},
    {K::kFederationMarker, "a federation marker", "tevu/federation-marker/1", {}, {}},
    {K::kSessions, "a sessions file", "tevu/sessions/1", {}, {}},
    {K::kPolicyBundle, "a policy bundle", "tevu.policy-bundle/v1", {}, {}},
    {K::kActionBundle, "an action bundle document", "tevu/action-bundle/1", {}, {}},
    {K::kStoreMark, "a store mark", "tevu/store-mark/1", {}, {}},
    {K::kJournalHead, "a journal head", {}, {"version", "record_count", "receipt_count"}, {}},
    {K::kStoreHead, "a store head", {}, {"version", "record_count"}, {}},
    {K::kFreezeRecord, "a freeze record", {}, {"version", "state", "engaged_by"}, {}},
    {K::kOperatorRegister, "an operator register", {}, {"version", "actors"}, {}},
    {K::kCustodySecrets, "a custody secrets file", {}, {"version", "tenant_id", "entries"}, {}},
    {K::kDaemonCustody, "a daemon custody file", {}, {"version", "capabilities"}, {}},
    {K::kSigningKey, "a signing key file", {}, {"version", "key_id", "seed"}, {}},
    {K::kSigningKeyManifest, "a signing key manifest", {}, {"version", "active_key_id"}, {}},
    {K::kOnboardingRecord, "a lifecycle onboarding record", {}, {"agent_id", "onboarded_at"}, {}},
    {K::kOffboardingRecord,
     "a lifecycle offboarding record",
     {},
     {"offboarding_id", "agent_id"},
     {}},
    {K::kStagedLifecycleRecord,
     "a staged lifecycle record",
     {},
     {"journal", "intent_id", "file"},
     {}},
    {K::kResourceRegistration,
     "a resource registration",
     {},
     {"version", "resource_id", "resource"},
     {}},
    {K::kCustodyAccessLog,
     "a custody access log",
     {},
     {"secret_ref_id", "operation", "outcome"},
     {}},
    {K::kWorkRecord, "a work store record", {}, {"version", "seq", "op", "work"}, {}},
    {K::kSurfaceRegister, "a surface register", {}, {"op", "surface_id", "surface"}, {}},
    {K::kGrantRegister, "a grant register", {}, {"op", "grant_id", "grant"}, {}},
};

const KindMarks& MarksOf(DocumentKind kind) {
  for (const KindMarks& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];  // every enumerator is in the table; document_kind_test holds it to that
}

// Builds only the top level's keys and its "schema": whatever else a file
// holds is checked as JSON but never kept, so that judging a large file costs
// one pass over it and no copy.
class TopLevelPruner final : public base::json::Pruner {
 public:
  static const void* Top() { return &kTop; }

  Keep Member(const void* plan, std::string_view key, const void** child) const override {
    if (plan != &kTop) return Keep::kNothing;
    if (base::text::EqualFold(key, kSchemaKey)) {
      *child = nullptr;
      return Keep::kValue;
    }
    return Keep::kKeyOnly;
  }
  const void* Item(const void*) const override { return &kInner; }

 private:
  static constexpr char kTop = 0;
  static constexpr char kInner = 0;
};

const base::json::Value::Member* Member(const base::json::Value& doc, std::string_view key) {
  const base::json::Value::Member* folded = nullptr;
  for (const base::json::Value::Member& m : doc.object()) {
    if (m.key == key) return &m;
    if (folded == nullptr && base::text::EqualFold(m.key, key)) folded = &m;
  }
  return folded;
}

// The document's "schema" when it is a text, else empty.
std::string_view SchemaOf(const base::json::Value& doc) {
  const base::json::Value::Member* m = Member(doc, kSchemaKey);
  if (m == nullptr || !m->value.is_string()) return {};
  return m->value.string_value();
}

// How strongly `doc` carries the marks of `k`: 0 not at all, a schema above
// any count of keys, a legacy key least.
int Weight(const base::json::Value& doc, std::string_view schema, const KindMarks& k) {
  constexpr int kSchemaWeight = 1000;
  if (!k.schema.empty() && schema == k.schema) return kSchemaWeight;
  if (const size_t n = CountOf(k.keys); n > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (Member(doc, k.keys[i]) == nullptr) return 0;
    }
    return static_cast<int>(n);
  }
  if (!schema.empty()) return 0;
  for (size_t i = 0; i < CountOf(k.legacy); ++i) {
    if (Member(doc, k.legacy[i]) != nullptr) return 1;
  }
  return 0;
}

std::optional<DocumentKind> KindOf(const base::json::Value& doc) {
  const std::string_view schema = SchemaOf(doc);
  std::optional<DocumentKind> best;
  int best_weight = 0;
  for (const KindMarks& k : kKinds) {
    if (const int w = Weight(doc, schema, k); w > best_weight) {
      best = k.kind;
      best_weight = w;
    }
  }
  return best;
}

bool IsKnownSchema(std::string_view schema) {
  for (const KindMarks& k : kKinds) {
    if (!k.schema.empty() && k.schema == schema) return true;
  }
  return false;
}

// What a document of `k` carries, after "it lacks".
std::string Lacking(const KindMarks& k) {
  auto quoted = [](const Keys& keys, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < CountOf(keys); ++i) {
      if (!out.empty()) out += sep;
      out += base::text::Sprintf("%q", keys[i]);
    }
    return out;
  };
  if (k.schema.empty()) return "one of " + quoted(k.keys, ", ");
  std::string out = base::text::Sprintf("its %q %q", kSchemaKey, k.schema);
  if (CountOf(k.legacy) > 0) out += " and a key " + quoted(k.legacy, " or ");
  return out;
}

}  // namespace

std::string_view DocumentKindName(DocumentKind kind) { return MarksOf(kind).name; }

std::string_view DocumentKindSchema(DocumentKind kind) { return MarksOf(kind).schema; }

std::optional<DocumentKind> LooksLike(std::string_view text) {
  TopLevelPruner pruner;
  base::Result<base::json::ParseResult> parsed =
      base::json::Parse(text, {.pruner = &pruner, .plan = TopLevelPruner::Top()});
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  return KindOf(parsed->value);
}

base::Result<void> CheckDocumentKind(std::string_view text, DocumentKind want) {
  TopLevelPruner pruner;
  base::Result<base::json::ParseResult> parsed =
      base::json::Parse(text, {.pruner = &pruner, .plan = TopLevelPruner::Top()});
  if (!parsed || !parsed->value.is_object()) return base::Ok();
  const base::json::Value& doc = parsed->value;
  const KindMarks& wanted = MarksOf(want);
  const std::string_view schema = SchemaOf(doc);
  if (!wanted.schema.empty() && !schema.empty() && !IsKnownSchema(schema)) return base::Ok();
  const std::optional<DocumentKind> is = KindOf(doc);
  if (is == want) return base::Ok();
  if (is) {
    return base::Error::Typed(
        base::text::Sprintf("looks like %s, not %s", DocumentKindName(*is), wanted.name),
        DocumentKindError(want, is));
  }
  return base::Error::Typed(
      base::text::Sprintf("is not %s: it lacks %s", wanted.name, Lacking(wanted)),
      DocumentKindError(want, std::nullopt));
}

}  // namespace tevu::fsutil
