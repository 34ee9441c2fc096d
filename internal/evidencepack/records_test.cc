/*
 * Tests the records sidecar by writing it, reading it back and comparing bytes, decoded values and
 * error text. Most tests take sealed records and receipts from SealRecords, alter copies of them,
 * turn them into a string with Write, and then split that string with Lines or decode it with
 * Read. The RecordsFile tests use the string from Write as the expected content of a file put in
 * place on the real disk or in memory, and also write under a space limit. Refusals are mostly
 * matched by their whole message, so a change of wording in the writer or loader shows up here.
 */
#include "internal/evidencepack/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/evidencepack/testing/sealed.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"

namespace tevu::evidencepack {
namespace {

using testing::SealRecords;

// A failed write is reported with EXPECT because gtest's ASSERT macros need a function that
// returns void. The caller still gets whatever was written before the failure, so its own checks
// may fail as well.
std::string Write(const Header& h, const std::vector<journal::AuditRecord>& recs,
                  const std::vector<journal::Receipt>& receipts) {
  std::ostringstream out;
  base::Result<void> w = WriteRecords(out, h, recs, receipts);
  EXPECT_TRUE(w) << w.error().Message();
  return out.str();
}

// Hands back the Result unopened, so a test can look at either the decoded file or the refusal.
base::Result<File> Read(const std::string& text) {
  std::istringstream in(text);
  return LoadRecordsReader(in);
}

// Splits at LF and drops it, so "a\nb\n" gives two elements and the final LF adds no empty third.
// A carriage return would stay in its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// `n` copies of one sealed record, numbered 1 to n with record hashes "h0"
// to "h<n-1>", and a copy of its receipt for every `receipt_every`-th record,
// bound to it, with the note `note` gives for that record (none: the
// receipt's own).
struct ManySealed {
  std::vector<journal::AuditRecord> records;
  std::vector<journal::Receipt> receipts;
};
// `receipt_every` must not be zero, as it is a divisor below. With n = 9000 and a step of 3,
// indexes 0, 3, 6 and so on up to 8997 get a receipt, 3000 in all; with a step of 1 each record
// gets one.
ManySealed SealMany(size_t n, size_t receipt_every,
                    const std::function<std::string(size_t)>& note = {}) {
  // One record is enough to copy from: SealRecords gives record 1 a receipt, so receipts[0]
  // exists.
  testing::Sealed s = SealRecords("acme", 1);
  ManySealed out{.records = std::vector<journal::AuditRecord>(n, s.records[0])};
  for (size_t i = 0; i < n; ++i) {
    out.records[i].intent.sequence = i + 1;
    // The new hash tells the copies apart but is not computed from their contents, so these
    // records serve the write tests and are not passed to VerifySealed.
    out.records[i].record_hash = "h" + std::to_string(i);
    if (i % receipt_every != 0) continue;
    journal::Receipt r = s.receipts[0];
    // The hash is what ties a receipt to its record. Left as copied, it would match none of the
    // renumbered records.
    r.record_hash = out.records[i].record_hash;
    if (note) r.note = note(i);
    out.receipts.push_back(std::move(r));
  }
  return out;
}

// Five receipts go in and two come out. The claim is not an outcome, rcpt-1 gives way to the later
// rcpt-1b, rcpt-3 stays, and the one with its record hash cleared belongs to no record. With the
// header and three records that makes six lines.
TEST(Records, WriteKeepsOneOutcomeReceiptPerRecordAndRoundTrips) {
  testing::Sealed s = SealRecords("acme", 3);
  // A dispatch claim and a second, later outcome receipt for record 1.
  journal::Receipt claim = s.receipts[0];
  claim.receipt_id = "claim-1";
  claim.execution_state = "claimed";
  journal::Receipt later = s.receipts[0];
  later.receipt_id = "rcpt-1b";
  later.grant_id = "g-1b";
  std::vector<journal::Receipt> receipts = {claim, s.receipts[0], later, s.receipts[1]};
  journal::Receipt unbound = s.receipts[1];
  unbound.record_hash.clear();
  receipts.push_back(unbound);
  // The writer puts its own type and schema over the two given here, and fills the entry count,
  // left at zero, with the number of records, 3.
  Header h{.type = "ignored", .schema = "ignored", .log_id = "log-acme", .tenant_id = "acme"};
  std::string text = Write(h, s.records, receipts);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0],
            "{\"type\":\"header\",\"schema\":\"tevu.records/v1\",\"binds\":\"tevu.export/v1\","
            "\"log_id\":\"log-acme\",\"tenant_id\":\"acme\",\"entry_count\":3}");
  EXPECT_TRUE(lines[1].starts_with("{\"type\":\"record\",\"sequence\":1,\"record_hash\":\"" +
                                   s.records[0].record_hash + "\",\"record\":{\"intent\":{"));
  // A receipt line takes the sequence of the record it follows, so the second receipt line says 3
  // and not 2. Record 2 has no receipt, since SealRecords gives them to odd records only.
  EXPECT_TRUE(lines[2].starts_with("{\"type\":\"receipt\",\"sequence\":1,")) << lines[2];
  EXPECT_NE(lines[2].find("\"receipt_id\":\"rcpt-1b\""), std::string::npos);
  EXPECT_TRUE(lines[3].starts_with("{\"type\":\"record\",\"sequence\":2,"));
  EXPECT_TRUE(lines[4].starts_with("{\"type\":\"record\",\"sequence\":3,"));
  EXPECT_TRUE(lines[5].starts_with("{\"type\":\"receipt\",\"sequence\":3,"));

  base::Result<File> f = Read(text);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->header.entry_count, 3u);
  ASSERT_EQ(f->records.size(), 3u);
  ASSERT_EQ(f->receipts.size(), 2u);
  for (size_t i = 0; i < 3; ++i) {
    // Equality covers the decoded fields; VerifySealed then shows that the seal still holds after
    // the trip through JSON.
    EXPECT_EQ(f->records[i].record, s.records[i]);
    EXPECT_TRUE(journal::VerifySealed(f->records[i].record));
  }
  EXPECT_EQ(f->receipts[0].receipt, later);
  // Decoded lines encode back to the bytes they were read from.
  EXPECT_EQ(*base::json::Encode(f->records[1]), lines[3]);
  EXPECT_EQ(*base::json::Encode(f->receipts[1]), lines[5]);
}

// Each receipt line names the link its run of receipts extends and carries
// the receipts the sidecar leaves out before it: a dispatch claim is carried
// whole, and a run that retention removed is named by its tombstone's cut.
TEST(Records, EachReceiptLineCarriesWhatTheChainLeavesOutBeforeIt) {
  testing::Sealed s = SealRecords("acme", 3);  // outcomes for records 1 and 3
  // A hash cannot cover itself, so the old one is cleared before the canonical JSON is taken and
  // chained onto `previous`. An empty `previous` starts a chain. Fields have to be changed before
  // sealing, as the claim's are, or the hash would not cover the change.
  auto seal = [](journal::Receipt r, std::string_view previous) {
    r.receipt_hash.clear();
    r.receipt_hash = hash::Chain(previous, *hash::CanonicalJSON(hash::Generic(r)));
    return r;
  };
  journal::Receipt claim = s.receipts[0];
  claim.receipt_id = "claim-1";
  claim.execution_state = "claimed";
  // Each seal needs the hash made by the one before it, so the order is fixed: claim, first,
  // removed, last.
  claim = seal(claim, "");
  const journal::Receipt first = seal(s.receipts[0], claim.receipt_hash.view());
  journal::Receipt removed = s.receipts[1];
  removed.receipt_id = "rcpt-removed";
  removed = seal(removed, first.receipt_hash.view());
  const journal::Receipt last = seal(s.receipts[1], removed.receipt_hash.view());
  std::vector<journal::AuditRecord> records = s.records;
  journal::Tombstone t;
  t.tenant_id = "acme";
  // The cut names the receipts on both sides of the gap, how many went, and the hash of the last
  // one removed. `last` was chained onto that very hash, so the writer, which is not given
  // `removed`, can still name the link that `last` extends.
  t.receipt_cuts.push_back({.before_receipt_id = first.receipt_id.str(),
                            .after_receipt_id = last.receipt_id.str(),
                            .removed_count = 1,
                            .removed_head_hash = removed.receipt_hash.str()});
  records[1].intent.tombstone = t;
  base::Result<File> f = Read(Write({.log_id = "log-acme", .tenant_id = "acme"}, records,
                                    std::vector<journal::Receipt>{claim, first, last}));
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->receipts.size(), 2u);
  // The claim opens the chain, so the run that ends in `first` extends the empty hash. Without the
  // claim on this line a reader would lack the hash that `first` was chained onto.
  EXPECT_EQ(f->receipts[0].previous_receipt_hash, "");
  EXPECT_EQ(f->receipts[0].left_out_receipts, std::vector<journal::Receipt>{claim});
  EXPECT_EQ(f->receipts[0].receipt, first);
  // Nothing is carried whole here: the removed receipt is known only by the hash in the
  // tombstone's cut.
  EXPECT_EQ(f->receipts[1].previous_receipt_hash, removed.receipt_hash.str());
  EXPECT_TRUE(f->receipts[1].left_out_receipts.empty());
  EXPECT_EQ(f->receipts[1].receipt, last);
}

// A nonzero count is written as given, here 9 for two records; only a count of zero is filled in
// from the records. The refusal names the record by its sequence, 2, not by its index, 1.
TEST(Records, CallerEntryCountIsKeptAndEmptyRecordHashRefused) {
  testing::Sealed s = SealRecords("acme", 2);
  std::string text = Write({.entry_count = 9}, s.records, {});
  EXPECT_NE(text.find("\"entry_count\":9}"), std::string::npos);
  s.records[1].record_hash.clear();
  std::ostringstream out;
  base::Result<void> w = WriteRecords(out, {}, s.records, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "evidencepack: record sequence 2 has no record_hash");
}

// Enough records for several encoding batches: the lines keep record order,
// and a refusal in any batch (the first, one in the middle, the last) leaves
// exactly the lines before it, as does a write that fails.
TEST(Records, ManyRecordsKeepTheirOrderAndStopAtTheFirstRefusal) {
  constexpr size_t kRecords = 9000;
  auto [records, receipts] = SealMany(kRecords, 3);
  // The expected start of the line for index i: for "record" and 4 it is
  // {"type":"record","sequence":5,"record_hash":"h4", with the sequence one above the index.
  auto starts = [](std::string_view type, size_t i) {
    return "{\"type\":\"" + std::string(type) + "\",\"sequence\":" + std::to_string(i + 1) +
           ",\"record_hash\":\"h" + std::to_string(i) + "\",";
  };
  const std::string whole = Write({}, records, receipts);
  std::vector<std::string> lines = Lines(whole);
  // One header, 9000 records and 3000 receipts: 12001 lines.
  ASSERT_EQ(lines.size(), 1 + kRecords + receipts.size());
  // `i` walks the records and `at` the lines, so `at` moves twice for each record that has a
  // receipt. Starting at 1 skips the header.
  for (size_t i = 0, at = 1; i < kRecords; ++i) {
    ASSERT_TRUE(lines[at++].starts_with(starts("record", i))) << i;
    if (i % 3 == 0) {
      ASSERT_TRUE(lines[at++].starts_with(starts("receipt", i))) << i;
    }
  }

  // Each round clears the hash in a fresh copy, so only one record is refused at a time.
  for (const size_t refused : {size_t{1000}, size_t{4500}, size_t{8999}}) {
    std::vector<journal::AuditRecord> cut = records;
    cut[refused].record_hash.clear();
    std::ostringstream out;
    base::Result<void> w = WriteRecords(out, {}, cut, receipts);
    ASSERT_FALSE(w) << refused;
    EXPECT_EQ(w.error().Message(), "evidencepack: record sequence " + std::to_string(refused + 1) +
                                       " has no record_hash");
    lines = Lines(out.str());
    // (refused + 2) / 3 rounds up, which counts the multiples of 3 from 0 to refused - 1. For 1000
    // that is 334 receipts, so 1 + 1000 + 334 = 1335 lines.
    ASSERT_EQ(lines.size(), 1 + refused + (refused + 2) / 3) << refused;
    // The last line is the record before the refused one, or its receipt.
    const size_t last = refused - 1;
    // The three positions cover both endings: 999 is a multiple of 3 and ends in its receipt,
    // while 4499 and 8998 are not and end in the record itself.
    EXPECT_TRUE(lines.back().starts_with(starts(last % 3 == 0 ? "receipt" : "record", last)))
        << refused;
  }

  // A stream that takes a third of the sidecar and then fails.
  struct Failing : std::streambuf {
    // Bytes the stream will still take; both write paths below draw on it.
    size_t room;
    explicit Failing(size_t n) : room(n) {}
    // A block that does not fit is refused whole. The short count makes the ostream set its
    // badbit, which is how the writer can learn of the failure.
    std::streamsize xsputn(const char*, std::streamsize n) override {
      if (static_cast<size_t>(n) > room) return 0;
      room -= static_cast<size_t>(n);
      return n;
    }
    // This buffer sets up no put area, so single characters arrive here one by one instead of
    // being stored silently.
    int overflow(int c) override {
      if (room == 0) return traits_type::eof();
      --room;
      return c;
    }
  } failing(whole.size() / 3);
  std::ostream out(&failing);
  base::Result<void> w = WriteRecords(out, {}, records, receipts);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "evidencepack: write records: stream failed");
}

// A sidecar without records or receipts is valid, and the header may leave out the log id, tenant
// and entry count.
TEST(Records, ReaderAcceptsBlankLinesCrlfAndHeaderOnly) {
  const std::string header =
      "{\"type\":\"header\",\"schema\":\"tevu.records/v1\",\"binds\":\"tevu.export/v1\"}";
  base::Result<File> only = Read(header + "\n");
  ASSERT_TRUE(only) << only.error().Message();
  EXPECT_TRUE(only->records.empty());
  EXPECT_TRUE(only->receipts.empty());

  testing::Sealed s = SealRecords("acme", 1);
  std::string text = Write({}, s.records, s.receipts);
  std::string crlf;
  // Each line becomes three: itself ended by CRLF, an empty CRLF line and a line of two spaces.
  // Header, record and receipt thus make nine lines, six of which the loader has to pass over.
  for (const std::string& l : Lines(text)) crlf += l + "\r\n\r\n  \n";
  base::Result<File> f = Read(crlf);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->records.size(), 1u);
  EXPECT_EQ(f->receipts.size(), 1u);
  EXPECT_EQ(f->records[0].record, s.records[0]);
}

// The header cases show the order of the checks. A record line with no schema is refused for its
// type, and a v2 header with no binds for its schema, so type comes before schema and schema
// before binds. A blank line is refused in first place, although blank lines after the header are
// accepted, and a second header counts as an unknown line type.
TEST(Records, ReaderRefusals) {
  const std::string header =
      "{\"type\":\"header\",\"schema\":\"tevu.records/v1\",\"binds\":\"tevu.export/v1\"}\n";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "evidencepack: records file is empty"},
      {"\n" + header,
       "evidencepack: first line is not a records header: unexpected end of JSON input"},
      {"[1]\n",
       "evidencepack: first line is not a records header: json: cannot unmarshal array "
       "into Go value of type evidencepack.Header"},
      {"{\"type\":\"record\"}\n", "evidencepack: first line is a \"record\" line, not a header"},
      {"{\"type\":\"header\",\"schema\":\"tevu.records/v2\"}\n",
       "evidencepack: unsupported records schema \"tevu.records/v2\", want \"tevu.records/v1\""},
      {"{\"type\":\"header\",\"schema\":\"tevu.records/v1\",\"binds\":\"tevu.export/v2\"}\n",
       "evidencepack: records sidecar binds \"tevu.export/v2\", want \"tevu.export/v1\""},
      {header + "not json\n",
       "evidencepack: sidecar line is not JSON: invalid character at offset 1 in literal null "
       "(expecting "
       "'u')"},
      {header + "{\"type\":\"record\",\"sequence\":\"1\"}\n",
       "evidencepack: decode record line: json: cannot unmarshal string into Go struct field "
       "RecordLine.sequence of type uint64"},
      {header + "{\"type\":\"receipt\",\"receipt\":[]}\n",
       "evidencepack: decode receipt line: json: cannot unmarshal array into Go struct field "
       "ReceiptLine.receipt of type journal.Receipt"},
      {header + header, "evidencepack: unknown sidecar line type \"header\""},
      {header + "{\"sequence\":1}\n", "evidencepack: unknown sidecar line type \"\""},
  };
  for (const Case& c : cases) {
    // Prints the input with any failure, since the cases share the same two checks.
    SCOPED_TRACE(c.text);
    base::Result<File> f = Read(c.text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

// A receipt line padded to `total` bytes, its LF included.
std::string PaddedLine(size_t total) {
  // The head is 55 bytes and the tail 4, so the note gets total - 59 bytes. `total` must be at
  // least 59, or the unsigned subtraction wraps round.
  const std::string head = "{\"type\":\"receipt\",\"record_hash\":\"h\",\"receipt\":{\"note\":\"";
  const std::string tail = "\"}}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(Records, LineBoundCountsTheLineEnd) {
  const std::string header =
      "{\"type\":\"header\",\"schema\":\"tevu.records/v1\",\"binds\":\"tevu.export/v1\"}\n";
  // A line of exactly kMaxRecordsLine bytes with its LF is the longest accepted; one more byte is
  // refused below. The receipt loads although no record line carries its record hash "h".
  base::Result<File> fits = Read(header + PaddedLine(kMaxRecordsLine));
  ASSERT_TRUE(fits) << fits.error().Message();
  ASSERT_EQ(fits->receipts.size(), 1u);
  EXPECT_EQ(fits->receipts[0].receipt.note.size(), kMaxRecordsLine - 59);
  base::Result<File> over = Read(header + PaddedLine(kMaxRecordsLine + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "evidencepack: read records: line is longer than 4194304 bytes");
}

TEST(RecordsFile, WritesByReplacementAndLeavesNothingOnRefusal) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("pack/sub/records.jsonl");
  testing::Sealed s = SealRecords("acme", 2);
  // Neither pack nor pack/sub exists yet, so the write has to create both.
  ASSERT_TRUE(WriteRecordsFile(path, {.tenant_id = "acme"}, s.records, s.receipts,
                               fsutil::RealFileSystem()));
  base::Result<std::string> written = base::fs::ReadFile(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, Write({.tenant_id = "acme"}, s.records, s.receipts));
  // The file is open to its owner alone. For the directory only the owner's bits are compared,
  // which leaves those of group and others unchecked.
  EXPECT_EQ(base::fs::Stat(path)->mode, 0600u);
  EXPECT_EQ(base::fs::Stat(dir.Join("pack"))->mode & 0700, 0700u);
  base::Result<File> loaded = LoadRecords(path, fsutil::RealFileSystem());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->records.size(), 2u);

  // This write aims at a path that already holds a good sidecar. The refusal must leave the
  // earlier bytes untouched, and at a new path it must leave no file.
  std::vector<journal::AuditRecord> bad = s.records;
  bad[0].record_hash.clear();
  base::Result<void> w = WriteRecordsFile(path, {}, bad, {}, fsutil::RealFileSystem());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "evidencepack: record sequence 1 has no record_hash");
  EXPECT_EQ(*base::fs::ReadFile(path), *written);
  EXPECT_FALSE(
      WriteRecordsFile(dir.Join("fresh/records.jsonl"), {}, bad, {}, fsutil::RealFileSystem()));
  EXPECT_FALSE(base::fs::Stat(dir.Join("fresh/records.jsonl")));
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir.Join("pack/sub"));
  ASSERT_TRUE(entries);
  // One entry means that neither the finished write nor the refused one left a temporary file
  // beside the sidecar.
  EXPECT_EQ(entries->size(), 1u);

  base::Result<File> missing = LoadRecords(dir.Join("none.jsonl"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("none.jsonl") + ": no such file or directory");
}

// The hashed write puts the same bytes in place as the plain one and gives
// their digest, for a sidecar of one buffer and one of many whose lines,
// some longer than a page, straddle the buffers; a write that runs out of
// room gives the error, no digest and no file.
TEST(RecordsFile, HashedWriteGivesTheDigestOfTheBytesInPlace) {
  base::testing::TempDir dir;
  testing::Sealed s = SealRecords("acme", 2);
  // Indexes 0, 7, 14 and so on up to 2996 get notes of 6000 bytes, 429 of them, and the rest get
  // 40. The letter changes from one record to the next, so bytes swapped between neighbouring
  // lines would show in the comparison.
  auto [many, receipts] = SealMany(3000, 1, [](size_t i) {
    return std::string(i % 7 == 0 ? 6000 : 40, static_cast<char>('a' + i % 26));
  });
  // The cases hold references, so the records and receipts must outlive the loop.
  const struct {
    const char* name;
    const std::vector<journal::AuditRecord>& recs;
    const std::vector<journal::Receipt>& receipts;
  } cases[] = {{"one buffer", s.records, s.receipts}, {"many buffers", many, receipts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string(c.name) + "/records.jsonl");
    base::Result<std::string> sum = WriteRecordsFileHashed(path, {.tenant_id = "acme"}, c.recs,
                                                           c.receipts, fsutil::RealFileSystem());
    ASSERT_TRUE(sum) << sum.error().Message();
    base::Result<std::string> written = base::fs::ReadFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, Write({.tenant_id = "acme"}, c.recs, c.receipts));
    // The digest is computed afresh from the bytes read back, so it is checked against the file
    // itself.
    EXPECT_EQ(*sum, base::encoding::HexEncode(base::crypto::Sha256(*written)));
  }
  // Keeps the large case large: over 4 MiB here, so that the 2 MiB limit below runs out partway
  // through the same records.
  ASSERT_GT(base::fs::Stat(dir.Join("many buffers/records.jsonl"))->size, 4 << 20);

  fsutil::testing::FaultFileSystem fs;
  fs.LimitSpace(2 << 20);
  const std::string full = dir.Join("full/records.jsonl");
  base::Result<std::string> sum = WriteRecordsFileHashed(full, {}, many, receipts, fs);
  ASSERT_FALSE(sum);
  // The write that ran out of room is the error, although the lines after
  // it were still being put together when it failed.
  EXPECT_NE(sum.error().Message().find("no space left on device"), std::string::npos)
      << sum.error().Message();
  EXPECT_FALSE(base::fs::Stat(full));
  base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(dir.Join("full"));
  ASSERT_TRUE(left);
  // The directory made for the file stays, but it holds neither the sidecar nor a temporary file.
  EXPECT_TRUE(left->empty());
}

// The step beside the flush runs once, after the last line is written and
// before the file is in place, and may release the records and receipts the
// lines came from: the bytes in place are still the sidecar's. A write that
// runs out of room never runs it.
TEST(RecordsFile, TheStepBesideTheFlushRunsOnceTheLinesAreWrittenAndMayReleaseThem) {
  base::testing::TempDir dir;
  auto [many, receipts] = SealMany(3000, 1, [](size_t i) {
    return std::string(i % 7 == 0 ? 6000 : 40, static_cast<char>('a' + i % 26));
  });
  // The plain writer gives the expected bytes before the step below empties the chains.
  const std::string want = Write({.tenant_id = "acme"}, many, receipts);
  auto recs_chain = journal::Chain<journal::AuditRecord>::Of(many);
  auto receipts_chain = journal::Chain<journal::Receipt>::Of(receipts);
  const std::string path = dir.Join("pack/records.jsonl");
  int ran = 0;
  // Starts as true so that a step that never ran cannot pass the check for false below.
  bool in_place_when_run = true;
  base::Result<std::string> sum = WriteRecordsFileHashed(
      path, {.tenant_id = "acme"}, recs_chain, receipts_chain, fsutil::RealFileSystem(), [&] {
        ++ran;
        in_place_when_run = static_cast<bool>(base::fs::Stat(path));
        // Emptied while the write is still under way: if it read the records again after this
        // point, the bytes or the digest would differ from `want`.
        recs_chain = {};
        receipts_chain = {};
      });
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(in_place_when_run);
  base::Result<std::string> written = base::fs::ReadFile(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, want);
  EXPECT_EQ(*sum, base::encoding::HexEncode(base::crypto::Sha256(*written)));

  fsutil::testing::FaultFileSystem fs;
  fs.LimitSpace(2 << 20);
  auto full_recs = journal::Chain<journal::AuditRecord>::Of(many);
  auto full_receipts = journal::Chain<journal::Receipt>::Of(receipts);
  base::Result<std::string> failed = WriteRecordsFileHashed(
      dir.Join("full/records.jsonl"), {}, full_recs, full_receipts, fs, [&] { ++ran; });
  ASSERT_FALSE(failed);
  // The counter carries over from the first write, so 1 means that the failed write did not run
  // its step.
  EXPECT_EQ(ran, 1);
}

TEST(RecordsFile, WritesAndLoadsOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string path = "/mem/pack/records.jsonl";
  testing::Sealed s = SealRecords("acme", 2);
  ASSERT_TRUE(WriteRecordsFile(path, {.tenant_id = "acme"}, s.records, s.receipts, fs));
  EXPECT_EQ(fs.Contents(path), Write({.tenant_id = "acme"}, s.records, s.receipts));
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir("/mem/pack");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left
  base::Result<File> loaded = LoadRecords(path, fs);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->records.size(), 2u);
  // A call that went past `fs` to the real disk would have had to create /mem there.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

}  // namespace
}  // namespace tevu::evidencepack
