#include "internal/fsutil/document_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace tevu::fsutil {
namespace {

using K = DocumentKind;

// The first lines of files as their writers write them, the empty store's
// form where a store has one.
constexpr std::string_view kEmptyRegistry =
    "{\n  \"schema\": \"tevu/capability-registry-file/1\",\n  \"capabilities\": null\n}\n";
constexpr std::string_view kEmptyRegister =
    "{\n  \"version\": 1,\n  \"tenant_id\": \"acme\",\n  \"updated_at\": "
    "\"2026-03-01T09:00:00.25Z\",\n  \"role_mapping\": {},\n  \"actors\": null\n}\n";
constexpr std::string_view kEmptyCustody = R"({"version":1,"tenant_id":"acme","entries":null})";
constexpr std::string_view kJournalHead =
    R"({"version":1,"tenant_id":"acme","record_count":0,"receipt_count":0})";
constexpr std::string_view kFreeze =
    R"({"version":1,"tenant_id":"acme","state":"engaged","engaged_by":"alice","engaged_at":)"
    R"("2026-01-02T03:04:05Z","engage_reason":"r","hash":"ab"})";

TEST(DocumentKind, NamesEachKindByItsMarks) {
  struct Case {
    std::string name;
    std::string_view text;
    std::optional<K> want;
  };
  const Case cases[] = {
      {"empty registry", kEmptyRegistry, K::kCapabilityRegistry},
      {"registry written before its schema", R"({"capabilities":[]})", K::kCapabilityRegistry},
      {"registry of resources only, before its schema", R"({"resources":[]})",
       K::kCapabilityRegistry},
      {"registry keys in another case", R"({"Capabilities":null})", K::kCapabilityRegistry},
      {"empty register", kEmptyRegister, K::kOperatorRegister},
      {"empty custody", kEmptyCustody, K::kCustodySecrets},
      {"journal head, which carries a store head's keys too", kJournalHead, K::kJournalHead},
      {"access head", R"({"version":1,"store_id":"s","record_count":2,"record_hash":"ab"})",
       K::kStoreHead},
      {"freeze record", kFreeze, K::kFreezeRecord},
      {"daemon custody file, which carries an old registry's key too",
       R"({"version":1,"capabilities":null})", K::kDaemonCustody},
      {"rail evidence", R"({"schema":"tevu/rail-evidence/1","evidence":[]})", K::kRailEvidence},
      {"rail evidence without its schema", R"({"evidence":[]})", K::kRailEvidence},
      {"a schema outweighs keys", R"({"schema":"tevu/capability-pack/1","version":1,"actors":[]})",
       K::kCapabilityPack},
      {"first line of an export", "{\"schema\":\"tevu.export/v1\",\"tenant_id\":\"t\"}\n{}\n",
       K::kLogExport},
      {"onboarding record", R"({"agent_id":"a","tenant_id":"t","onboarded_at":"x"})",
       K::kOnboardingRecord},
      {"custody access log line",
       R"({"secret_ref_id":"s","tenant_id":"t","actor":"a","operation":"put","at":"x",)"
       R"("outcome":"ok"})",
       K::kCustodyAccessLog},
      {"first line of a surface register",
       "{\"version\":1,\"op\":\"register\",\"tenant_id\":\"t\",\"surface_id\":\"s\","
       "\"surface\":{\"surface_id\":\"s\"}}\n{}\n",
       K::kSurfaceRegister},
      {"first line of a grant register",
       R"({"version":1,"op":"register","tenant_id":"t","grant_id":"g","grant":{"grant_id":"g"}})",
       K::kGrantRegister},
      {"an unknown schema", R"({"schema":"tevu/capability-registry-file/2","capabilities":[]})",
       std::nullopt},
      {"{}", "{}", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"empty", "", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"a key it lacks", R"({"version":1,"tenant_id":"acme"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<K> got = LooksLike(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(DocumentKindName(*got), DocumentKindName(*c.want));
    }
  }
}

TEST(DocumentKind, CheckRefusesAnotherKindNamingWhatItLooksLike) {
  struct Case {
    std::string name;
    std::string_view text;
    K want;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {"own kind", kEmptyRegistry, K::kCapabilityRegistry, ""},
      {"own kind, written before its schema", R"({"capabilities":[],"note":"x"})",
       K::kCapabilityRegistry, ""},
      {"custody as registry", kEmptyCustody, K::kCapabilityRegistry,
       "looks like a custody secrets file, not a capability registry"},
      {"register as custody", kEmptyRegister, K::kCustodySecrets,
       "looks like an operator register, not a custody secrets file"},
      {"custody as register", kEmptyCustody, K::kOperatorRegister,
       "looks like a custody secrets file, not an operator register"},
      {"journal head as register", kJournalHead, K::kOperatorRegister,
       "looks like a journal head, not an operator register"},
      {"freeze record as registry", kFreeze, K::kCapabilityRegistry,
       "looks like a freeze record, not a capability registry"},
      {"daemon custody file as registry", R"({"version":1,"capabilities":[]})",
       K::kCapabilityRegistry, "looks like a daemon custody file, not a capability registry"},
      {"another kind's schema", R"({"schema":"tevu/rail-evidence/1","evidence":[]})",
       K::kCapabilityRegistry, "looks like a rail evidence file, not a capability registry"},
      {"{} as registry", "{}", K::kCapabilityRegistry,
       "is not a capability registry: it lacks its \"schema\" "
       "\"tevu/capability-registry-file/1\" and a key \"capabilities\" or \"resources\""},
      {"{} as register", "{}", K::kOperatorRegister,
       "is not an operator register: it lacks one of \"version\", \"actors\""},
      {"{} as rail evidence", "{}", K::kRailEvidence,
       "is not a rail evidence file: it lacks its \"schema\" \"tevu/rail-evidence/1\" and a key "
       "\"evidence\""},
      {"register lacking its actors", R"({"version":1,"tenant_id":"acme"})", K::kOperatorRegister,
       "is not an operator register: it lacks one of \"version\", \"actors\""},
      // Left to the loader, which names the schema, or to its decoder.
      {"an unknown schema", R"({"schema":"tevu/capability-registry-file/2"})",
       K::kCapabilityRegistry, ""},
      {"an array", "[]", K::kCapabilityRegistry, ""},
      {"not JSON", "{\"a\":", K::kOperatorRegister, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = CheckDocumentKind(c.text, c.want);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    const DocumentKindError* e = base::As<DocumentKindError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->want, c.want);
  }
}

TEST(DocumentKind, EveryKindHasANameOfItsOwn) {
  std::set<std::string_view> names;
  for (int k = 0; k <= static_cast<int>(K::kGrantRegister); ++k) {
    const std::string_view name = DocumentKindName(static_cast<K>(k));
    EXPECT_TRUE(names.insert(name).second) << name << " (kind " << k << ")";
  }
}

}  // namespace
}  // namespace tevu::fsutil
