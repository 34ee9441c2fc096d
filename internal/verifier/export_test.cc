/*
 * Feeds export texts, mostly built in memory, to the reader and checks what loads, what is refused
 * and with which words. Nearly all cases start from one header line and a small entry builder,
 * then bend a single thing: a key, a number, a line's length, a declared count. Refusals are
 * compared by message as well as by sentinel, so the line number in the text is part of what the
 * reader promises. The last two tests leave the reader: one recomputes leaves from loaded entries,
 * the other parses key texts.
 */
#include "internal/verifier/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/fs/file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/regular_file.h"
#include "internal/hash/merkle.h"
#include "internal/signing/signing.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/witness/witness.h"

namespace tevu::verifier {
namespace {

namespace gen = testing;

// A complete header line without its line feed, so callers add "\n" themselves. Its entry_count of
// 0 stays in place even where tests append entries, because the count does not limit what loads.
// The closing brace must remain the last byte: the line-length test pops it off to add another
// key.
constexpr std::string_view kHeader =
    R"({"type":"header","schema":"tevu.export/v1","tenant_id":"acme","entry_count":0})";

// `extra` is spliced in as raw JSON before the closing brace, so it must be empty or begin with a
// comma. Entry(R"(,"tier":7)") gives {"type":"entry","tenant_id":"acme","sequence":1,"tier":7}.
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
    // ASSERT rather than EXPECT, since the checks below read f.error(), which needs a refusal. It
    // also ends the whole test, not just this case.
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrMalformed()));
    EXPECT_TRUE(f.error().Message().starts_with(c.want)) << f.error().Message();
  }
}

TEST(LoadExportReader, KeepsOrderIgnoresUnknownKeysAndLoadsZeroHeadAnchors) {
  // The anchor comes before the entry and carries no "head", so its head must come out equal to a
  // default TreeHead instead of being refused. "comment" is a key the line record lacks and has to
  // be ignored, while "tier" beside it is still stored.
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

// Counts what a read hands over before it stops.
class Counter final : public ExportVisitor {
 public:
  void OnHeader(HeaderView) override { ++headers; }
  void OnEntry(EntryView) override { ++entries; }
  void OnAnchor(AnchorView) override {}
  int headers = 0, entries = 0;
};

TEST(VisitExportReader, StopsAtTheFirstBadLineInFileOrder) {
  // Far more lines than one batch, so the bad lines sit in a later batch
  // than the good ones before them.
  struct Case {
    std::string name;
    // The order in this list does not matter, as lines are looked up with std::find. The first
    // case lists 4300 before 4200, yet the refusal must name 4200, the lower line.
    std::vector<int> bad;  // line numbers, from 1
    std::string want;
    int entries_seen;
  } cases[] = {
      {"two in one batch", {4300, 4200}, "verifier: malformed export: line 4200: ", 4198},
      {"one per batch", {9000, 100}, "verifier: malformed export: line 100: ", 98},
      {"last line", {10001}, "verifier: malformed export: line 10001: ", 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(kHeader) + "\n";
    for (int line = 2; line <= 10001; ++line) {
      const bool bad = std::find(c.bad.begin(), c.bad.end(), line) != c.bad.end();
      // The bad line is a JSON object cut off after its first colon, so it fails while being
      // decoded rather than by a rule about line types.
      text += (bad ? std::string("{\"type\":") : Entry("")) + "\n";
    }
    std::istringstream in(text);
    Counter seen;
    base::Result<void> r = VisitExportReader(in, seen);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrMalformed()));
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    EXPECT_EQ(seen.headers, 1);
    EXPECT_EQ(seen.entries, c.entries_seen);
  }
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
  // The largest accepted line is 4194303 bytes, tried both at the end of the stream and with a
  // line feed after it, so the terminator does not count against the limit.
  for (const std::string& tail : {std::string(), std::string("\n")}) {
    std::istringstream ok(line_of((4 << 20) - 1) + tail);
    EXPECT_TRUE(LoadExportReader(ok));
  }
  std::istringstream too_long(line_of(4 << 20));
  base::Result<ExportFile> f = LoadExportReader(too_long);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("verifier: malformed export: read export: "));
}

TEST(LoadExportReader, RefusesCaseTwinsOfExactKeys) {
  // The shadow history differs in every entry and in both heads; its keys
  // stand after the exact ones, where a folding reader would let them win.
  // The export is refused at the first line that carries two readings.
  gen::GenSpec exact{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  exact.anchors = {{.tree_size = 3}};
  // Copied after the anchors are set, so both exports have the same shape and differ only in the
  // values changed below.
  gen::GenSpec shadow = exact;
  for (gen::GenEntry& e : shadow.entries) {
    e.amount = "999";
    e.allowed = false;
  }
  const std::string want_text = gen::BuildExport(exact);
  // The untouched text must load first; otherwise the refusals below could come from something
  // other than the twin keys.
  ASSERT_TRUE(ParseExport(want_text));
  const std::string once = "; each key may appear only once";
  const std::string twins = gen::WithCaseTwins(want_text, gen::BuildExport(shadow));
  base::Result<ExportFile> got = ParseExport(twins);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrMalformed()));
  EXPECT_EQ(
      got.error().Message(),
      "verifier: malformed export: line 1: json: keys \"type\" and \"TYPE\" fill one field" + once);
  // An entry line whose one twin folds to its key under Unicode folding.
  const size_t second = want_text.find('\n') + 1;
  std::string entry = want_text;
  // The bytes C5 BF are U+017F, the long s, which folds to a plain "s". The literal is split
  // before "d" because d is a hex digit and would otherwise be read as part of the \xbf escape.
  // The twin goes in ahead of the exact key, so the message names it first.
  entry.insert(entry.find("\"amount_usd\"", second),
               "\"amount_u\xc5\xbf"
               "d\":999,");
  got = ParseExport(entry);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "verifier: malformed export: line 2: json: keys \"amount_u\xc5\xbf"
            "d\" and \"amount_usd\" fill one field" +
                once);
}

TEST(LoadExportReader, KeyRulesOfTheReaders) {
  // Export records match keys exactly; records of the system's own files keep
  // the folding rule.
  struct Case {
    std::string name;
    base::json::KeyMatch got, want;
  };
  using base::json::KeyMatch;
  // The pointer's static type alone picks the JsonCodec overload, so the cases can pass typed null
  // pointers and need no record.
  auto rule = [](const auto* record) { return JsonCodec(record).key_match(); };
  const Case cases[] = {
      {"tree head", rule(static_cast<const hash::TreeHead*>(nullptr)), KeyMatch::kExact},
      {"tombstone", rule(static_cast<const TombstoneView*>(nullptr)), KeyMatch::kExact},
      {"timestamp", rule(static_cast<const TimestampView*>(nullptr)), KeyMatch::kExact},
      {"witness", rule(static_cast<const WitnessView*>(nullptr)), KeyMatch::kExact},
      {"witness signature record", rule(static_cast<const witness::Signature*>(nullptr)),
       KeyMatch::kFoldCase},
      {"inclusion proof", rule(static_cast<const hash::InclusionProof*>(nullptr)),
       KeyMatch::kFoldCase},
      {"key rotation", rule(static_cast<const signing::Rotation*>(nullptr)), KeyMatch::kFoldCase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The line record itself: a folded "TYPE" alone is no type at all.
  base::Result<ExportFile> f = ParseExport(R"({"TYPE":"header"})");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "verifier: malformed export: line 1: missing type discriminator");
}

TEST(LoadExport, ReadsThroughABoundedBuffer) {
  // A sparse 1 GiB file of zeros stops at the first line that outgrows the
  // buffer, naming it.
  base::testing::TempDir dir;
  const std::string big = dir.Join("big.jsonl");
  {
    base::Result<base::fs::File> f =
        base::fs::File::Open(big, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600);
    ASSERT_TRUE(f);
    // Extending an empty file gives zeros with no line feed among them, so the whole GiB is a
    // single line. The enclosing block ends the writing handle's life before the file is loaded.
    ASSERT_TRUE(f->Truncate(int64_t{1} << 30));
  }
  base::Result<ExportFile> f = LoadExport(big, fsutil::RealFileSystem());
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrMalformed()));
  EXPECT_EQ(f.error().Message(),
            "verifier: malformed export: read export: line 1 is longer than 4194303 bytes");
#ifndef _WIN32
  // A device is not an export: it is refused at the open, before any read.
  base::Result<ExportFile> device = LoadExport("/dev/zero", fsutil::RealFileSystem());
  ASSERT_FALSE(device);
  EXPECT_TRUE(base::Is(device.error(), fsutil::ErrNotRegular()));
  EXPECT_EQ(device.error().Message(), "verifier: open export: open /dev/zero: not a regular file");
#endif
  // A long line after short ones is counted in place; lines spanning the
  // buffer's first size are read whole.
  std::string text = std::string(kHeader) + "\n\n" +
                     Entry(",\"pad\":\"" + std::string(200 << 10, 'x') + "\"") + "\n";
  std::istringstream in(text);
  base::Result<ExportFile> ok = LoadExportReader(in);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->entries.size(), 1u);
  // The final "x" keeps the line from being blank. Its 5 MiB of leading spaces count towards the
  // length, so trimming does not rescue it.
  std::istringstream too_long(text + std::string(5 << 20, ' ') + "x\n");
  base::Result<ExportFile> bad = LoadExportReader(too_long);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "verifier: malformed export: read export: line 4 is longer than 4194303 bytes");
}

// More long lines than the reader reads ahead: each is handed over in
// file order, and a refusal after them still names its own line.
TEST(LoadExportReader, ReadsManyLongLinesInFileOrder) {
  const std::string pad(1 << 20, 'x');
  std::string text = std::string(kHeader) + "\n";
  constexpr uint64_t kLines = 24;
  for (uint64_t i = 1; i <= kLines; ++i) {
    text += R"({"type":"entry","tenant_id":"acme","pad":")" + pad + R"(","sequence":)" +
            std::to_string(i) + "}\n";
  }
  {
    std::istringstream in(text);
    base::Result<ExportFile> f = LoadExportReader(in);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_EQ(f->entries.size(), kLines);
    for (uint64_t i = 0; i < kLines; ++i) EXPECT_EQ(f->entries[i].sequence, i + 1);
  }
  std::istringstream bad(text + R"({"type":"entry","sequence":-1})" + "\n");
  base::Result<ExportFile> f = LoadExportReader(bad);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("verifier: malformed export: line 26: "))
      << f.error().Message();
}

// The header's entry count sizes the reader's room for the entries, but
// neither a count far past what the file holds nor one short of it changes
// what is loaded.
TEST(LoadExportReader, AFalseEntryCountLoadsTheEntriesTheFileHolds) {
  // The last value is the largest uint64_t. It must survive in the header as written, yet must not
  // be taken literally as an amount of memory to set aside.
  const std::string declared[] = {"0", "1", "1000", "18446744073709551615"};
  constexpr uint64_t kEntries = 5;
  for (const std::string& count : declared) {
    SCOPED_TRACE(count);
    std::string text = R"({"type":"header","schema":"tevu.export/v1","tenant_id":"acme",)"
                       R"("entry_count":)" +
                       count + "}\n";
    for (uint64_t i = 1; i <= kEntries; ++i) {
      text += R"({"type":"entry","tenant_id":"acme","sequence":)" + std::to_string(i) + "}\n";
    }
    std::istringstream in(text);
    // A stream of unknown size, and a text whose size is known.
    for (base::Result<ExportFile> f : {LoadExportReader(in), ParseExport(text)}) {
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(std::to_string(f->header.entry_count), count);
      ASSERT_EQ(f->entries.size(), kEntries);
      for (uint64_t i = 0; i < kEntries; ++i) EXPECT_EQ(f->entries[i].sequence, i + 1);
    }
  }
}

TEST(LoadExport, OpenFailureAndPath) {
  base::testing::TempDir dir;
  base::Result<ExportFile> missing = LoadExport(dir.Join("nope.jsonl"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "verifier: open export: open " + dir.Join("nope.jsonl") +
                                           ": no such file or directory");
  // A file that cannot be opened is kept apart from one that can be read but is no export, so
  // callers can tell the two by the sentinel.
  EXPECT_FALSE(base::Is(missing.error(), ErrMalformed()));
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("a.jsonl"), std::string(kHeader) + "\n", 0644));
  base::Result<ExportFile> f = LoadExport(dir.Join("a.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, dir.Join("a.jsonl"));
}

TEST(RecomputeLeaf, MatchesIndependentWriterAndTimeForms) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(2)};
  // Gives the second entry a tombstone, so the comparison with the writer's leaves covers an entry
  // with one and an entry without.
  spec.entries[1].tombstone = gen::GenTombstone{.from = 1, .to = 1};
  std::istringstream in(gen::BuildExport(spec));
  base::Result<ExportFile> f = LoadExportReader(in);
  ASSERT_TRUE(f);
  for (const EntryView& e : f->entries) {
    base::Result<std::string> leaf = RecomputeLeaf(e);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(*leaf, e.leaf);
  }

  // The entries built here differ only in the text of occurred_at, so two leaves differ only if
  // the time's form reaches the hashed bytes.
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
  // Both texts name the same instant, yet the leaves must differ: the offset is part of what is
  // hashed. Trailing zeros of a fraction and "+00:00" in place of "Z", checked above, do not
  // change it. Normalising times to UTC while loading would break this.
  EXPECT_NE(leaf_of("2026-03-01T12:00:00+02:00"), leaf_of("2026-03-01T10:00:00Z"));
}

TEST(ParsePublicKey, TextForms) {
  const std::string seed = gen::Seed(3);
  const std::string hex = gen::PublicKeyHex(seed);
  base::Result<std::string> want = ParsePublicKey(hex);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 32u);
  const std::string b64 = base::encoding::Base64Encode(*want);
  // 32 bytes take 44 base64 characters, the last being "=", so the 43-character form is the same
  // key without padding. The first form carries the line feed a key file usually ends with.
  for (const std::string& ok : {hex + "\n", "ed25519:" + hex, b64, b64.substr(0, 43)}) {
    SCOPED_TRACE(ok);
    base::Result<std::string> got = ParsePublicKey(ok);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
  // 62 hex digits are one byte short. 33 bytes encode to 44 base64 characters, the same length as
  // a valid key, so the decoded size has to be checked and not just the text's length.
  for (const std::string& bad :
       {std::string("ed25519:"), hex.substr(0, 62),
        base::encoding::Base64Encode(std::string(33, 'a')), std::string()}) {
    SCOPED_TRACE(bad);
    base::Result<std::string> got = ParsePublicKey(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "verifier: not a 32-byte hex or base64 Ed25519 public key");
  }
  // The "ed25519:" prefix belongs to public keys only; a seed written with it is refused.
  EXPECT_FALSE(ParseSeed("ed25519:" + hex));
  EXPECT_EQ(ParseSeed("x").error().Message(), "verifier: not a 32-byte hex or base64 Ed25519 seed");
}

}  // namespace
}  // namespace tevu::verifier
