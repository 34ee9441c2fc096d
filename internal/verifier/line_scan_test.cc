#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/sys/parallel.h"
#include "internal/verifier/internal_line.h"
#include "internal/verifier/testing/export_writer.h"

namespace tevu::verifier::internal {
namespace {

namespace gen = testing;

constexpr std::string_view kHeader =
    R"({"type":"header","schema":"tevu.export/v1","tenant_id":"acme","entry_count":0})";

std::string Entry(std::string_view members) {
  return std::string(R"({"type":"entry","tenant_id":"acme",)") + std::string(members) + "}";
}

std::string AfterHeader(std::string_view line) {
  return std::string(kHeader) + "\n" + std::string(line);
}

// Every refusal of the reader, through the fast scanner with the exact
// decoder behind it and through the exact decoder alone: the same refusal
// with the same text.
TEST(LineDecoders, RefuseAlikeWithTheSameText) {
  const std::vector<std::string> cases = {
      "",
      "\n  \n\t\n",
      "\n\nnot json\n",
      R"({"tenant_id":"acme","sequence":1})",
      R"({"type":null,"sequence":1})",
      AfterHeader(R"({"type":"Entry"})"),
      AfterHeader(R"({"type":7})"),
      std::string(kHeader) + "\n" + std::string(kHeader),
      Entry(R"("sequence":1)") + "\n\n" + std::string(kHeader),
      R"({"TYPE":"header"})",
      // Numbers of the wrong form, in every integer and float field.
      AfterHeader(Entry(R"("sequence":-1)")),
      AfterHeader(Entry(R"("sequence":-0)")),
      AfterHeader(Entry(R"("sequence":1.5)")),
      AfterHeader(Entry(R"("sequence":1.0)")),
      AfterHeader(Entry(R"("sequence":1e2)")),
      AfterHeader(Entry(R"("sequence":"1")")),
      AfterHeader(Entry(R"("sequence":18446744073709551616)")),
      AfterHeader(Entry(R"("sequence":true)")),
      AfterHeader(Entry(R"("tier":9223372036854775808)")),
      AfterHeader(Entry(R"("tier":-9223372036854775809)")),
      AfterHeader(Entry(R"("tier":2.5)")),
      AfterHeader(Entry(R"("tier":"2")")),
      AfterHeader(Entry(R"("amount_usd":"12.5")")),
      AfterHeader(Entry(R"("amount_usd":1e400)")),
      AfterHeader(Entry(R"("entry_count":-3)")),
      // Texts, flags and times of the wrong form.
      AfterHeader(Entry(R"("intent_id":5)")),
      AfterHeader(Entry(R"("allowed":"true")")),
      AfterHeader(Entry(R"("allowed":1)")),
      AfterHeader(Entry(R"("occurred_at":"2026-13-01T10:00:00Z")")),
      AfterHeader(Entry(R"("occurred_at":"2026-03-01 10:00:00Z")")),
      AfterHeader(Entry(R"("linked_at":12)")),
      AfterHeader(Entry(R"("tombstone":{"from_sequence":"1"})")),
      AfterHeader(Entry(R"("tombstone":[1])")),
      AfterHeader(R"({"type":"anchor","head":{"signature":"%%"}})"),
      AfterHeader(R"({"type":"anchor","witnesses":{"a":1}})"),
      // A wrong value behind a good one under the same key.
      AfterHeader(Entry(R"("sequence":1,"sequence":-1)")),
      // A key named twice, or in two letter cases, known to the line record
      // or not.
      AfterHeader(Entry(R"("sequence":1,"allowed":false,"allowed":true)")),
      AfterHeader(Entry(R"("sequence":1,"allowed":false,"Allowed":true)")),
      AfterHeader(Entry(R"("sequence":1,"pad":1,"pad":2)")),
      AfterHeader(Entry(R"("sequence":-1,"sequence":1)")),
      AfterHeader(Entry(R"("leaf":5,"leaf":"x")")),
      AfterHeader(Entry(R"("tier":1,"tier":"1")")),
      AfterHeader(Entry(R"("sequence":1,"sequence":2,"leaf":"a","leaf":"b")")),
      // Syntax: what the object holds, and what stands around it.
      AfterHeader(Entry(R"("sequence":1,)")),
      AfterHeader(Entry(R"("sequence":01)")),
      AfterHeader(Entry(R"("sequence" 1)")),
      AfterHeader(Entry(R"("sequence":1 "leaf":"x")")),
      AfterHeader(Entry(R"("sequence":1)") + "}"),
      AfterHeader(Entry(R"("sequence":1)") + " {}"),
      AfterHeader(Entry(R"("sequence":1)") + "x"),
      AfterHeader(Entry(R"("sequence":1,"pad":[1,2)")),
      AfterHeader(Entry(R"("sequence":1,"pad":tru)")),
      AfterHeader(Entry("\"intent_id\":\"a\x01b\"")),
      AfterHeader(Entry("\"intent_id\":\"a\tb\"")),
      AfterHeader(Entry(R"("intent_id":"a\xb")")),
      AfterHeader(Entry(R"("intent_id":"unclosed)")),
      AfterHeader("\xef\xbb\xbf" + Entry(R"("sequence":1)")),
      AfterHeader(R"(["entry"])"),
      AfterHeader(R"("entry")"),
      AfterHeader(std::string(10001, '[') + std::string(10001, ']')),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    base::Result<ExportFile> fast = ParseExportUsing(text, LineDecoders::kFastThenExact);
    base::Result<ExportFile> exact = ParseExportUsing(text, LineDecoders::kExactOnly);
    ASSERT_FALSE(exact);
    ASSERT_FALSE(fast);
    EXPECT_TRUE(base::Is(fast.error(), ErrMalformed()));
    EXPECT_EQ(fast.error().Message(), exact.error().Message());
  }
}

std::string Encoded(const ExportLine& l) {
  base::Result<std::string> s = base::json::Encode(l);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

// Lines both decoders take, whether or not the fast scanner is the one that
// takes them: the same record, down to the sign of a zero.
TEST(LineDecoders, TakeAlikeToTheSameRecord) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(2)};
  spec.entries[1].tombstone = gen::GenTombstone{.from = 1, .to = 1};
  spec.anchors = {gen::GenAnchor{.tree_size = 2,
                                 .witnesses = {gen::GenWitness{.id = "w1", .seed = gen::Seed(2)}}}};
  std::vector<std::string> lines;
  const std::string text = gen::BuildExport(spec);
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
  }
  for (
      const char* members : {
          R"("sequence":18446744073709551615,"tier":-9223372036854775808)",
          R"("sequence":1,"tier":-0)",
          R"("amount_usd":0)",
          R"("amount_usd":-0)",
          R"("amount_usd":-0.0)",
          R"("amount_usd":1e2)",
          R"("amount_usd":0.1)",
          R"("amount_usd":5e-324)",
          R"("amount_usd":1.7976931348623157e308)",
          R"("amount_usd":9007199254740993)",
          R"("amount_usd":18446744073709551615)",
          R"("amount_usd":-9223372036854775808)",
          R"("amount_usd":123456789012345678901234567890)",
          R"("occurred_at":"2026-03-01T10:00:00.123456789+02:00","linked_at":"2026-03-01T10:00:00.5Z")",
          R"("intent_id":"a\u003cb\n","actor_id":"\ud83d\ude00")",
          R"("intent_id":"\ud800","grant_id":"\udc00x")",
          "\"intent_id\":\"caf\xc3\xa9 \xe2\x80\xa8\"",
          "\"intent_id\":\"bad \xff\xfe utf-8\"",
          "\"comment\xff\":1,\"sequence\":3",
          R"("amount_usd":null,"occurred_at":null,"tombstone":null)",
          R"("comment":{"deep":[[[{"x":[1e999999]}]]]},"sequence":4)",
          R"("allowed":true,"pre_anchor":false,"entry_count":0,"sequence":0)",
          R"("tombstone":{"from_sequence":1,"to_sequence":2,"reason":"r","removed_at":"2026-03-01T10:00:00Z"})",
          R"("head":{"index":1,"tree_size":1},"timestamp":{"noop":true},"witnesses":[])",
      }) {
    lines.push_back(Entry(members));
  }
  lines.push_back(" \t" + Entry(R"("sequence":5)") + " \r");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    base::Result<ExportLine> fast = DecodeLine(line, LineDecoders::kFastThenExact);
    base::Result<ExportLine> exact = DecodeLine(line, LineDecoders::kExactOnly);
    ASSERT_TRUE(exact) << exact.error().Message();
    ASSERT_TRUE(fast) << fast.error().Message();
    EXPECT_EQ(Encoded(*fast), Encoded(*exact));
  }
}

// The reader reuses the entry slots of its runs of lines: over enough runs
// for every slot to be used again, entries whose texts come and go (absent,
// short, long, escaped, with a tombstone) read the same through the fast
// scanner as through the exact decoder alone.
TEST(LineDecoders, ReusedEntrySlotsKeepNothingOfEarlierEntries) {
  const size_t lines = 64 * 4 * base::sys::DefaultThreads() * 3 + 100;
  std::string text = std::string(kHeader) + "\n";
  for (size_t i = 1; i <= lines; ++i) {
    const uint64_t bits = (i * 0x9E3779B97F4A7C15ull) >> 40;  // well-mixed bits of i
    std::string m = "\"sequence\":" + std::to_string(i);
    if (bits & 1) m += R"(,"record_hash":")" + std::string(64, 'a' + i % 6) + "\"";
    if (bits & 2) m += R"(,"chain_hash":")" + std::string(64, '0' + i % 10) + "\"";
    if (bits & 4) m += R"(,"leaf":")" + std::string(64, 'b') + "\"";
    if (bits & 8) m += R"(,"intent_id":")" + std::string(40, 'i') + "\"";
    if (bits & 16) m += R"(,"grant_id":"g\u0041")";  // left to the exact decoder
    if (bits & 32) {
      m += R"(,"tombstone":{"from_sequence":1,"to_sequence":1,"reason":"r","authorised_by":"o",)"
           R"("removed_at":"2026-03-01T10:00:00Z"})";
    }
    if (bits & 64) m += R"(,"amount_usd":)" + std::to_string(i) + ".25";
    if (bits & 128) m += R"(,"occurred_at":"2026-03-01T10:00:00.5Z")";
    text += Entry(m) + "\n";
    if (i % 997 == 0)
      text += R"({"type":"anchor","key_id":"k"})"
              "\n";
  }
  // A digesting visitor, as verification uses, leaves each entry in its slot.
  class Copier final : public DigestingVisitor {
   public:
    void OnHeader(HeaderView) override {}
    void OnEntry(EntryView e) override { entries.push_back(std::move(e)); }
    void OnAnchor(AnchorView) override { ++anchors; }
    void Digest(std::span<const EntryView>, std::span<EntryDigests>) const override {}
    void OnDigestedEntry(EntryView& e, EntryDigests&) override { entries.push_back(e); }
    std::vector<EntryView> entries;
    size_t anchors = 0;
  };
  Copier fast;
  std::istringstream in(text);
  ASSERT_TRUE(VisitExportReaderDigesting(in, fast));
  base::Result<ExportFile> exact = ParseExportUsing(text, LineDecoders::kExactOnly);
  ASSERT_TRUE(exact) << exact.error().Message();
  ASSERT_EQ(fast.entries.size(), lines);
  ASSERT_EQ(exact->entries.size(), lines);
  EXPECT_EQ(fast.anchors, exact->anchors.size());
  for (size_t i = 0; i < lines; ++i) {
    SCOPED_TRACE(i);
    const EntryView& f = fast.entries[i];
    const EntryView& x = exact->entries[i];
    base::Result<std::string> fp = EncodedPreimage(f);
    base::Result<std::string> xp = EncodedPreimage(x);
    ASSERT_TRUE(fp && xp);
    EXPECT_EQ(*fp, *xp);
    EXPECT_EQ(f.chain_hash, x.chain_hash);
    EXPECT_EQ(f.leaf, x.leaf);
  }
}

// The preimage written in one pass is the encoder's, byte for byte, over
// texts that need escaping, every float form and times in their offsets.
TEST(Preimage, WritesTheEncodersBytes) {
  auto at = [](std::string_view text) {
    base::Result<base::Time> t = base::Parse(base::kRFC3339, text);
    EXPECT_TRUE(t) << text;
    return t ? *t : base::Time();
  };
  EntryView plain{.tenant_id = "acme",
                  .sequence = 7,
                  .record_hash = std::string(64, 'a'),
                  .intent_id = "int-7",
                  .actor_id = "agent-7",
                  .capability = "payments.send",
                  .tier = 2,
                  .allowed = true,
                  .grant_id = "g-7",
                  .amount_usd = 12.5,
                  .occurred_at = at("2026-03-01T10:00:00Z"),
                  .linked_at = at("2026-03-01T10:00:01.5+02:00")};
  std::vector<EntryView> cases;
  for (double amount : {0.0, -0.0, 1.0, -12.5, 0.1, 1e-7, 1e-6, 1e20, 1e21, 1e22, 123456789.125,
                        5e-324, 1.7976931348623157e308, 9007199254740993.0}) {
    EntryView e = plain;
    e.amount_usd = amount;
    cases.push_back(e);
  }
  for (const char* text :
       {"", "<a & b>", "a&b", "a>b", "a\"b", "a\\b", "~ \x7e", "line\nfeed\t\"quoted\"\\",
        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
        "bad \xff\xfe utf-8", "\xed\xa0\x80"}) {
    EntryView e = plain;
    e.intent_id = text;
    e.tenant_id = std::string(text) + "t";
    cases.push_back(e);
  }
  for (int64_t tier : {int64_t{0}, int64_t{-1}, int64_t{9}, INT64_MIN, INT64_MAX}) {
    EntryView e = plain;
    e.tier = tier;
    e.sequence = tier < 0 ? UINT64_MAX : 0;
    cases.push_back(e);
  }
  for (const char* when : {"0001-01-01T00:00:00Z", "2026-03-01T10:00:00.123456789-07:30",
                           "2026-03-01T10:00:00.100+00:00", "9999-12-31T23:59:59.999999999Z"}) {
    EntryView e = plain;
    e.occurred_at = at(when);
    cases.push_back(e);
  }
  // The preimage writes times itself: days around era, century and leap
  // boundaries, before the epoch, and offsets of odd minutes and of seconds.
  for (const char* when :
       {"1969-12-31T23:59:59.5Z", "1970-01-01T00:00:00Z", "2000-02-29T12:00:00Z",
        "2000-03-01T00:00:00Z", "1900-02-28T23:59:59Z", "1900-03-01T00:00:00Z",
        "2024-02-29T00:00:00.000000001Z", "2100-03-01T00:00:00Z", "0400-03-01T00:00:00Z",
        "2026-12-31T23:30:00-00:45", "2026-01-01T00:15:00+23:59"}) {
    EntryView e = plain;
    e.linked_at = at(when);
    cases.push_back(e);
  }
  for (int offset : {-86399, -3601, -59, -1, 1, 59, 61, 3599, 86399}) {
    EntryView e = plain;
    e.occurred_at = at("2026-03-01T00:00:00.25Z").In(offset);
    cases.push_back(e);
  }
  for (int year : {0, 1, 9999}) {
    EntryView e = plain;
    base::Result<base::Time> t = base::Time::Date(year, 1, 1, 0, 0, 0, 0, 0);
    ASSERT_TRUE(t);
    e.linked_at = *t;
    cases.push_back(e);
  }
  {
    EntryView e = plain;
    e.linked_at = base::Time();  // the zero time
    cases.push_back(e);
    e.tombstone = TombstoneView{.from_sequence = 1, .to_sequence = 3, .reason = "r"};
    cases.push_back(e);
  }
  for (const EntryView& e : cases) {
    base::Result<std::string> want = EncodedPreimage(e);
    base::Result<std::string> got = Preimage(e);
    ASSERT_TRUE(want) << want.error().Message();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want);
  }
  // Times at the ends of the years the encoder writes, at offsets that move
  // the local year across them: the same bytes, or the same refusal.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00Z
  struct Edge {
    int64_t sec;
    int offset;
    bool encodable;
  };
  for (const Edge& edge :
       {Edge{kEnd - 1, 0, true}, Edge{kEnd, 0, false}, Edge{kEnd, -1, true},
        Edge{kEnd - 1, 1, false}, Edge{kFirst, 0, true}, Edge{kFirst - 1, 0, false},
        Edge{kFirst - 1, 1, true}, Edge{kFirst, -1, false}, Edge{INT64_MAX, 0, false},
        Edge{INT64_MIN, 3600, false}}) {
    SCOPED_TRACE(edge.sec);
    EntryView e = plain;
    e.occurred_at = base::Time::Unix(edge.sec, 0).In(edge.offset);
    base::Result<std::string> want = EncodedPreimage(e);
    base::Result<std::string> got = Preimage(e);
    ASSERT_EQ(want.has_value(), edge.encodable);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
}

#if defined(TEVU_HAVE_SIMDJSON)
// The fast scanner does take the lines an export is made of; without this
// the agreement above could hold only because every line went the slow way.
TEST(LineDecoders, FastScannerTakesPlainEntryLines) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(1)};
  const std::string text = gen::BuildExport(spec);
  const size_t at = text.find("{\"type\":\"entry\"");
  ASSERT_NE(at, std::string::npos);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  ExportLine got;
  ASSERT_TRUE(ScanLine(line, got));
  EXPECT_EQ(got.type, "entry");
  EXPECT_EQ(got.sequence, 1u);
  EXPECT_EQ(got.amount_usd, 12.5);
  EXPECT_EQ(Encoded(got), Encoded(*DecodeLine(line, LineDecoders::kExactOnly)));
  // What it leaves to the exact decoder.
  for (std::string_view left :
       {R"({"type":"entry","intent_id":"a\u0041"})", R"({"type":"entry","sequence":0})",
        R"({"type":"entry","sequence":1,"sequence":1})", R"({"type":"entry","tenant_id":null})",
        R"({"type":"entry","tombstone":{}})"}) {
    ExportLine l;
    EXPECT_FALSE(ScanLine(left, l)) << left;
  }
}
#endif

}  // namespace
}  // namespace tevu::verifier::internal
