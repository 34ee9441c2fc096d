#include "internal/verifier/export.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/encoding/base64.h"
#include "internal/base/fs/testing/temp_dir.h"
#include "internal/verifier/testing/export_writer.h"

namespace tevu::verifier {
namespace {

namespace gen = testing;

constexpr std::string_view kHeader =
    R"({"type":"header","schema":"tevu.export/v1","tenant_id":"acme","entry_count":0})";

std::string Entry(std::string_view extra) {
  return std::string(R"({"type":"entry","tenant_id":"acme","sequence":1)") + std::string(extra) +
         "}";
}

TEST(LoadExportReader, RefusesMalformedLines) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"empty", "", "verifier: malformed export: no header line"},
      {"blank only", "\n  \n\t\n", "verifier: malformed export: no header line"},
      {"bad line after blanks", "\n\nnot json\n", "verifier: malformed export: line 3: "},
      {"no type", R"({"tenant_id":"acme","sequence":1})",
       "verifier: malformed export: line 1: missing type discriminator"},
      {"case of type", std::string(kHeader) + "\n" + R"({"type":"Entry"})",
       "verifier: malformed export: line 2: unknown line type \"Entry\""},
      {"duplicate header", std::string(kHeader) + "\n" + std::string(kHeader),
       "verifier: malformed export: line 2: duplicate header"},
      {"header after entry", Entry("") + "\n\n" + std::string(kHeader),
       "verifier: malformed export: line 3: header must be the first line"},
      {"negative sequence", std::string(kHeader) + "\n" + R"({"type":"entry","sequence":-1})",
       "verifier: malformed export: line 2: "},
      {"fractional sequence", std::string(kHeader) + "\n" + R"({"type":"entry","sequence":1.5})",
       "verifier: malformed export: line 2: "},
      {"string sequence", std::string(kHeader) + "\n" + R"({"type":"entry","sequence":"1"})",
       "verifier: malformed export: line 2: "},
      {"trailing text", std::string(kHeader) + " {}", "verifier: malformed export: line 1: "},
      {"bad base64", std::string(kHeader) + "\n" + R"({"type":"anchor","head":{"signature":"%%"}})",
       "verifier: malformed export: line 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    base::Result<ExportFile> f = LoadExportReader(in);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrMalformed()));
    EXPECT_TRUE(f.error().Message().starts_with(c.want)) << f.error().Message();
  }
}

TEST(LoadExportReader, KeepsOrderIgnoresUnknownKeysAndLoadsZeroHeadAnchors) {
  std::string text = std::string(kHeader) + "\n" + R"({"type":"anchor","key_id":"k"})" + "\n" +
                     Entry(R"(,"tier":7,"comment":"x")") + "\n";
  std::istringstream in(text);
  base::Result<ExportFile> f = LoadExportReader(in);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->entries.size(), 1u);
  EXPECT_EQ(f->entries[0].tier, 7);
  ASSERT_EQ(f->anchors.size(), 1u);
  EXPECT_EQ(f->anchors[0].head, hash::TreeHead{});
  EXPECT_EQ(f->header.tenant_id, "acme");
  EXPECT_TRUE(f->path.empty());
}

TEST(LoadExportReader, LineLengthLimit) {
  // A line of 4 MiB - 1 bytes fits with its line feed; one of 4 MiB does not.
  auto line_of = [](size_t n) {
    std::string l = std::string(kHeader);
    l.pop_back();
    l += ",\"pad\":\"";
    l += std::string(n - l.size() - 2, 'x');
    l += "\"}";
    return l;
  };
  for (const std::string& tail : {std::string(), std::string("\n")}) {
    std::istringstream ok(line_of((4 << 20) - 1) + tail);
    EXPECT_TRUE(LoadExportReader(ok));
  }
  std::istringstream too_long(line_of(4 << 20));
  base::Result<ExportFile> f = LoadExportReader(too_long);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("verifier: malformed export: read export: "));
}

TEST(LoadExport, OpenFailureAndPath) {
  base::fs::testing::TempDir dir;
  base::Result<ExportFile> missing = LoadExport(dir.Join("nope.jsonl"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "verifier: open export: open " + dir.Join("nope.jsonl") +
                                           ": no such file or directory");
  EXPECT_FALSE(base::Is(missing.error(), ErrMalformed()));
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("a.jsonl"), std::string(kHeader) + "\n", 0644));
  base::Result<ExportFile> f = LoadExport(dir.Join("a.jsonl"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, dir.Join("a.jsonl"));
}

TEST(RecomputeLeaf, MatchesIndependentWriterAndTimeForms) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(2)};
  spec.entries[1].tombstone = gen::GenTombstone{.from = 1, .to = 1};
  std::istringstream in(gen::BuildExport(spec));
  base::Result<ExportFile> f = LoadExportReader(in);
  ASSERT_TRUE(f);
  for (const EntryView& e : f->entries) {
    base::Result<std::string> leaf = RecomputeLeaf(e);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(*leaf, e.leaf);
  }

  auto leaf_of = [](std::string_view occurred) {
    std::istringstream in(std::string(kHeader) + "\n" +
                          Entry(std::string(R"(,"occurred_at":")") + std::string(occurred) + "\"") +
                          "\n");
    base::Result<ExportFile> f = LoadExportReader(in);
    EXPECT_TRUE(f);
    return *RecomputeLeaf(f->entries[0]);
  };
  EXPECT_EQ(leaf_of("2026-03-01T10:00:00.500Z"), leaf_of("2026-03-01T10:00:00.5Z"));
  EXPECT_EQ(leaf_of("2026-03-01T10:00:00+00:00"), leaf_of("2026-03-01T10:00:00Z"));
  EXPECT_NE(leaf_of("2026-03-01T12:00:00+02:00"), leaf_of("2026-03-01T10:00:00Z"));
}

TEST(ParsePublicKey, TextForms) {
  const std::string seed = gen::Seed(3);
  const std::string hex = gen::PublicKeyHex(seed);
  base::Result<std::string> want = ParsePublicKey(hex);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 32u);
  const std::string b64 = base::encoding::Base64Encode(*want);
  for (const std::string& ok : {hex + "\n", "ed25519:" + hex, b64, b64.substr(0, 43)}) {
    SCOPED_TRACE(ok);
    base::Result<std::string> got = ParsePublicKey(ok);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
  for (const std::string& bad :
       {std::string("ed25519:"), hex.substr(0, 62),
        base::encoding::Base64Encode(std::string(33, 'a')), std::string()}) {
    SCOPED_TRACE(bad);
    base::Result<std::string> got = ParsePublicKey(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "verifier: not a 32-byte hex or base64 Ed25519 public key");
  }
  EXPECT_FALSE(ParseSeed("ed25519:" + hex));
  EXPECT_EQ(ParseSeed("x").error().Message(), "verifier: not a 32-byte hex or base64 Ed25519 seed");
}

}  // namespace
}  // namespace tevu::verifier
