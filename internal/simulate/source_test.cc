/*
 * Tests the loading of decisions from a journal or an export, the fingerprint of a source, the
 * replay window and the sort order. Most load tests build a source with the fixture or export
 * writer, load it with LoadSource, and compare the result with what was written and with a
 * fingerprint taken separately. Ordering, failure and read-count claims are checked through file
 * systems that wrap or replace the real one, so the tests see the reads themselves. Where a test
 * shows that nothing was written, the first fingerprint must be taken after the last change to the
 * source and before the load.
 */
#include "internal/simulate/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/simulate/fixture_test.h"
#include "internal/verifier/testing/export_writer.h"

namespace tevu::simulate {
namespace {

using base::testing::TempDir;
using testing::At;
using testing::Decision;

// Builds the expected digests straight from bytes, so a fingerprint can be compared with a value
// that did not come from Fingerprint itself.
std::string Sha(std::string_view bytes) {
  return base::encoding::HexEncode(base::crypto::Sha256(bytes));
}

// Returns void because ASSERT_TRUE needs that. A failed write marks the test as failed but returns
// only from this helper, so the calling test runs on.
void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
}

// A directory's fingerprint covers the journal's own files, by name and
// content, and nothing beside them: not a sub-directory, a lock, a writer's
// temporary file or the user's notes.
TEST(FingerprintTest, FileAndDirectoryVectors) {
  TempDir dir;
  // An empty directory is not an error: there are no items to join, so the digest is that of empty
  // input.
  EXPECT_EQ(*Fingerprint(dir.path(), fsutil::RealFileSystem()), Sha(""));

  Write(dir.Join("b.records.jsonl"), "two");
  Write(dir.Join("a.head.json"), "one");
  // An empty file still counts: it adds its name and the 0x00, here 17 bytes, so creating or
  // deleting one changes the fingerprint.
  Write(dir.Join("a.receipts.jsonl"), "");
  ASSERT_TRUE(base::fs::MkdirAll(dir.Join("sub")));
  Write(dir.Join("sub/c.head.json"), "three");
  Write(dir.Join("store.lock"), "");
  Write(dir.Join(".a.head.json.tmp-5e1f"), "{}");
  Write(dir.Join("notes.txt"), "notes");
  // Items sorted by name and joined by 0x01.
  const std::string want =
      Sha(std::string("a.head.json\0one", 15) + "\x01" + std::string("a.receipts.jsonl\0", 17) +
          "\x01" + std::string("b.records.jsonl\0two", 19));
  // The explicit lengths in want keep the embedded 0x00, where a string built from the bare
  // literal would end. For a.head.json that is 11 name bytes, 1 zero byte and 3 content bytes, 15
  // in all; for b.records.jsonl it is 15 + 1 + 3 = 19.
  EXPECT_EQ(*Fingerprint(dir.path(), fsutil::RealFileSystem()), want);
  // A single file is hashed under its base name, not its full path, and gives the same item as it
  // does inside a directory, with no 0x01 because there is nothing to join.
  EXPECT_EQ(*Fingerprint(dir.Join("b.records.jsonl"), fsutil::RealFileSystem()),
            Sha(std::string("b.records.jsonl\0two", 19)));
}

TEST(FingerprintTest, ChangesWithNameAndContentButNotMode) {
  TempDir dir;
  Write(dir.Join("a.records.jsonl"), "content-1");
  const std::string first = *Fingerprint(dir.path(), fsutil::RealFileSystem());
  // Write created the file with mode 0600, so this is a real change of mode, and the fingerprint
  // has to ignore it.
  ASSERT_TRUE(base::fs::Chmod(dir.Join("a.records.jsonl"), 0644));
  EXPECT_EQ(*Fingerprint(dir.path(), fsutil::RealFileSystem()), first);
  // With the length unchanged, a fingerprint based on names and sizes would miss this edit; only
  // hashing the content shows it.
  Write(dir.Join("a.records.jsonl"), "content-2");  // same length
  const std::string second = *Fingerprint(dir.path(), fsutil::RealFileSystem());
  EXPECT_NE(second, first);
  // The content stays as it was, so the difference checked next can come only from the name.
  ASSERT_TRUE(base::fs::Rename(dir.Join("a.records.jsonl"), dir.Join("b.records.jsonl")));
  EXPECT_NE(*Fingerprint(dir.path(), fsutil::RealFileSystem()), second);

  base::Result<std::string> missing = Fingerprint(dir.Join("nope"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("simulate: fingerprint "));
}

// A writer beside the load replaces heads through temporary files, each there
// when the directory is listed and gone when it would be read: the source
// loads all the same, its fingerprint and its tenants read from the
// journal's own files alone.
TEST(LoadSourceTest, AJournalLoadsBesideAWritersTemporaryFiles) {
  TempDir dir;
  const std::string journal = dir.Join("journal");
  testing::WriteJournal(journal, {{.intent = "i-a1", .at = 10}});
  Write(base::fs::Join(journal, "store.lock"), "");
  // Taken through the real file system before the hooks exist, so it is the value for a journal
  // with no temporary file beside it.
  const std::string before = *Fingerprint(journal, fsutil::RealFileSystem());
  const std::string temporary = base::fs::Join(journal, ".acme.head.json.tmp-9c0d");
  fsutil::testing::FaultFileSystem fs;
  int listed = 0;
  // The first callback runs before a call and the second after it. The temporary file therefore
  // exists while the directory is being listed and is gone once the listing returns, so code that
  // tried to open every listed name would fail. Both callbacks touch the disk through base::fs,
  // not through fs, and so do not trigger themselves.
  fs.OnCall(
      [&](const fsutil::testing::Call& c) {
        if (c.op == fsutil::testing::Op::kReadDir) Write(temporary, "{\"tenant_id\":");
      },
      [&](const fsutil::testing::Call& c) {
        if (c.op != fsutil::testing::Op::kReadDir) return;
        ++listed;
        ASSERT_TRUE(base::fs::Remove(temporary));
      });
  base::Result<Source> src = LoadSource(journal, fs);
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->fingerprint, before);
  EXPECT_EQ(src->tenants, (std::vector<std::string>{"acme"}));
  EXPECT_EQ(src->records.size(), 1u);
  // Shows that the hooks really ran: the load lists the directory at least twice, and the
  // temporary file came and went each time.
  EXPECT_GE(listed, 2);
}

TEST(LoadSourceTest, JournalDirectoryEveryTenantSortedWithoutGovernance) {
  TempDir dir;
  const std::string journal = dir.Join("journal");
  // beta is written first, so finding acme's records in front proves a sort and not the order of
  // writing. i-a1 leaves its amount to the fixture's default, which the fallback check below
  // expects to be 12.5.
  testing::WriteJournal(
      journal, {
                   {.intent = "i-b1", .tenant = "beta", .at = 5},
                   {.intent = "i-a1",
                    .version = "1.0.0",
                    .at_risk = 0,
                    .requires_approval = true,
                    .approval_id = "ap-1",
                    .at = 10},
                   {.intent = "i-gov", .kind = "governance", .at = 11},
                   {.intent = "i-a2", .amount = 3, .at_risk = 7, .observed = true, .at = 12},
               });
  // A stray file whose first line is not JSON adds no tenant and stops nothing.
  Write(base::fs::Join(journal, "notes.txt"), "\n\n  not json\n");
  const std::string before = *Fingerprint(journal, fsutil::RealFileSystem());

  base::Result<Source> src = LoadSource(journal, fsutil::RealFileSystem());
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->kind, "journal");
  EXPECT_FALSE(src->embedded_key_only);
  EXPECT_EQ(src->fingerprint, before);
  EXPECT_EQ(src->tenants, (std::vector<std::string>{"acme", "beta"}));
  // Four decisions were written; the governance one is left out, which leaves three.
  ASSERT_EQ(src->records.size(), 3u);
  EXPECT_EQ(src->records[0].intent_id, "i-a1");
  EXPECT_EQ(src->records[1].intent_id, "i-a2");
  EXPECT_EQ(src->records[2].intent_id, "i-b1");

  const Record& a1 = src->records[0];
  EXPECT_EQ(a1.capability_version, "1.0.0");
  EXPECT_EQ(a1.amount_at_risk_usd, 12.5);  // at-risk 0 falls back to the amount
  EXPECT_TRUE(a1.requires_approval);
  EXPECT_EQ(a1.approval_id, "ap-1");
  EXPECT_EQ(a1.requested_at, At(10));
  EXPECT_EQ(a1.policy_bundle_id, "pb_0123456789abcdef");
  EXPECT_TRUE(a1.fields_not_recorded.empty());
  const Record& a2 = src->records[1];
  EXPECT_EQ(a2.declared_amount_usd, 3);
  EXPECT_EQ(a2.amount_at_risk_usd, 7);
  EXPECT_TRUE(a2.observed);
  // i-gov was written for the same tenant between these two, so the check asks for a greater
  // sequence and not for the next number.
  EXPECT_GT(a2.sequence, a1.sequence);

  EXPECT_EQ(*Fingerprint(journal, fsutil::RealFileSystem()),
            before);  // nothing written, no lock taken
}

// Large enough that the records are copied on several threads: each lands in
// its place, in order, with its own fields.
TEST(LoadSourceTest, LargeJournalCopiesEveryDecisionIntoItsPlace) {
  TempDir dir;
  const std::string journal = dir.Join("journal");
  std::vector<Decision> written;
  // The fields vary with different divisors (2, 3, 4, 5, 7, 11), so a record copied into the wrong
  // place or mixed with a neighbour shows up. For i = 3 the decision is beta's, by agent-3, with
  // amount 3, at risk 3.5, allowed and not observed; for i = 2 it is acme's, with at risk 0, so 2
  // is expected back.
  for (int i = 0; i < 2000; ++i) {
    written.push_back({.intent = "i-" + std::to_string(i),
                       .tenant = i % 3 == 0 ? "beta" : "acme",
                       .actor = "agent-" + std::to_string(i % 11),
                       .kind = i % 7 == 0 ? "governance" : "",
                       .amount = static_cast<double>(i),
                       .at_risk = i % 2 == 0 ? 0 : static_cast<double>(i) + 0.5,
                       .allowed = i % 5 != 0,
                       .observed = i % 4 == 0,
                       .at = i});
  }
  testing::WriteJournal(journal, written);

  base::Result<Source> src = LoadSource(journal, fsutil::RealFileSystem());
  ASSERT_TRUE(src) << src.error().Message();
  // Rebuilds the expected order without SortRecords: tenants ascending, and within a tenant the
  // order of writing, which is sequence order. Governance entries are dropped, 286 of the 2000
  // (multiples of 7 from 0 to 1995), so 1714 remain. The pointers stay valid because written no
  // longer changes.
  std::vector<const Decision*> want;
  for (const std::string_view tenant : {"acme", "beta"}) {
    for (const Decision& d : written) {
      if (d.tenant == tenant && d.kind.empty()) want.push_back(&d);
    }
  }
  // Must stop the test on a mismatch, since the loop below indexes src->records by the positions
  // of want.
  ASSERT_EQ(src->records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Record& r = src->records[i];
    const Decision& d = *want[i];
    ASSERT_EQ(r.intent_id, d.intent) << i;
    EXPECT_EQ(r.tenant_id, d.tenant) << d.intent;
    EXPECT_EQ(r.actor_id, d.actor) << d.intent;
    EXPECT_EQ(r.declared_amount_usd, d.amount) << d.intent;
    EXPECT_EQ(r.amount_at_risk_usd, d.at_risk == 0 ? d.amount : d.at_risk) << d.intent;
    EXPECT_EQ(r.allowed, d.allowed) << d.intent;
    EXPECT_EQ(r.observed, d.observed) << d.intent;
    EXPECT_EQ(r.requested_at, At(d.at)) << d.intent;
    // Sequences are compared only within one tenant. Records are ordered by tenant first, so the
    // number may drop where acme gives way to beta.
    if (i > 0 && r.tenant_id == src->records[i - 1].tenant_id) {
      EXPECT_LT(src->records[i - 1].sequence, r.sequence) << d.intent;
    }
  }
}

TEST(LoadSourceTest, JournalIsListedHashedAndReadOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string journal = "/mem/journal";
  testing::WriteJournal(
      journal, {{.intent = "i-b1", .tenant = "beta", .at = 5}, {.intent = "i-a1", .at = 10}}, fs);
  // Lists the directory through fs itself, so a lock or temporary file left behind by the load
  // would appear as an extra name. Fingerprint alone would not show it, because it passes over
  // such files.
  auto names = [&] {
    std::vector<std::string> out;
    auto entries = fs.ReadDir(journal);
    EXPECT_TRUE(entries);
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  };
  const std::vector<std::string> before = names();
  base::Result<std::string> fp = Fingerprint(journal, fs);
  ASSERT_TRUE(fp) << fp.error().Message();
  base::Result<Source> src = LoadSource(journal, fs);
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->fingerprint, *fp);
  EXPECT_EQ(src->tenants, (std::vector<std::string>{"acme", "beta"}));
  ASSERT_EQ(src->records.size(), 2u);
  EXPECT_EQ(src->records[0].intent_id, "i-a1");
  EXPECT_EQ(names(), before);  // nothing written, no lock taken
  EXPECT_EQ(*Fingerprint(journal, fs), *fp);
  // The journal's path must not exist on the real disk either, which would betray a call that went
  // around the given file system.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

// The fingerprint is taken beside the load, but each file's first read is
// the fingerprint's: a read that fails the first time fails the fingerprint,
// never the load, and the load, held back meanwhile, is let go.
TEST(LoadSourceTest, TheFingerprintReadsEachFileBeforeTheLoadDoes) {
  TempDir dir;
  const std::string journal = dir.Join("j");
  testing::WriteJournal(journal, {{.intent = "i-1"}, {.intent = "i-2"}});
  // Confirms that there is no receipts file, so the records and head cases below cover the files
  // this journal is expected to have.
  ASSERT_FALSE(base::fs::Lstat(journal::ReceiptPath(journal, "acme")));  // records alone
  const std::string export_path = dir.Join("acme.jsonl");
  {
    verifier::testing::GenSpec spec;
    spec.log_seed = verifier::testing::Seed('L');
    spec.pre_anchor = true;
    spec.entries = verifier::testing::Entries(3);
    Write(export_path, verifier::testing::BuildExport(spec));
  }
  struct Case {
    const char* name;
    std::string source;
    std::string file;  // whose first read fails
  };
  for (const Case& c : {Case{"records", journal, journal::RecordPath(journal, "acme")},
                        Case{"head", journal, journal::HeadPath(journal, "acme")},
                        Case{"export", export_path, export_path}}) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a failure set up for one file cannot carry over into the next
    // case.
    fsutil::testing::FaultFileSystem fs;
    // The failure is spent on the first read of the file, so the error text tells who read first:
    // a "simulate: fingerprint" error means the fingerprint did. A load that read ahead of it
    // would fail with a different message.
    fs.Fail(fsutil::testing::Op::kReadAt, c.file, EIO, 0, 1);
    base::Result<Source> src = LoadSource(c.source, fs);
    ASSERT_FALSE(src);
    // The message names the source that was asked for, so in the two journal cases it holds the
    // directory and not the file whose read failed.
    EXPECT_TRUE(src.error().Message().starts_with("simulate: fingerprint " + c.source + ": "))
        << src.error().Message();
    // Unhindered, the same file system gives the source and its fingerprint.
    base::Result<Source> again = LoadSource(c.source, fs);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->fingerprint, *Fingerprint(c.source, fsutil::RealFileSystem()));
    EXPECT_EQ(again->records.size(), c.source == journal ? 2u : 3u);
  }
}

// The fingerprint's first read of the records file is held a while: no
// read of the load's reaches the file meanwhile.
TEST(LoadSourceTest, NoReadOfTheLoadsPassesTheFingerprint) {
  TempDir dir;
  const std::string journal = dir.Join("j");
  testing::WriteJournal(journal, {{.intent = "i-1"}, {.intent = "i-2"}});
  const std::string records = journal::RecordPath(journal, "acme");
  fsutil::testing::FaultFileSystem fs;
  // These are atomic because the hook may run on the fingerprint's thread and on the load's at the
  // same time.
  std::atomic<int> reads{0};
  std::atomic<bool> held{false};
  std::atomic<bool> passed{false};
  fs.OnCall([&](const fsutil::testing::Call& c) {
    if (c.op != fsutil::testing::Op::kReadAt || c.path != records) return;
    // fetch_add lets exactly one caller see 0, so one read alone is held even if several arrive
    // together. The sleep gives a read by the load time to arrive while held is set; if one does,
    // passed records it for good.
    if (reads.fetch_add(1) == 0) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = false;
    } else if (held) {
      passed = true;
    }
  });
  base::Result<Source> src = LoadSource(journal, fs);
  ASSERT_TRUE(src) << src.error().Message();
  // With a single read nothing could have set passed, and the check after this one would prove
  // nothing.
  EXPECT_GT(reads.load(), 1);  // the fingerprint's, then the load's
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(src->fingerprint, *Fingerprint(journal, fsutil::RealFileSystem()));
}

// Counts the bytes every read of a file opened through it returns, by path.
class CountingFileSystem final : public fsutil::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Each opened file is wrapped so that its reads add to the counter kept under its path. Opening
  // the same path again goes on with the same counter, so the total covers all handles.
  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override {
    base::Result<std::unique_ptr<fsutil::File>> f = inner().Open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<fsutil::File>(new Counted(*std::move(f), read_[std::string(path)]));
  }
  // Asking for a path that was never opened adds a zero counter through operator[], which is why
  // this method is not const.
  int64_t Read(const std::string& path) { return read_[path].load(); }

 private:
  class Counted final : public fsutil::ForwardingFile {
   public:
    Counted(std::unique_ptr<fsutil::File> f, std::atomic<int64_t>& n)
        : ForwardingFile(std::move(f)), n_(n) {}
    base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
      base::Result<size_t> got = inner().ReadAt(buf, n, offset);
      // Adds the bytes actually returned, not the number asked for, so a short read at the end of
      // the file does not inflate the total; a failed read adds nothing.
      if (got) n_ += static_cast<int64_t>(*got);
      return got;
    }

   private:
    // Refers to an entry in the file system's map, so the CountingFileSystem must outlive every
    // file opened through it.
    std::atomic<int64_t>& n_;
  };
  // A std::map never moves its entries, so the references held by open files survive later
  // insertions. The counters are atomic but the insertion is not, hence the rule about opening.
  std::map<std::string, std::atomic<int64_t>> read_;  // opened one at a time
};

// The load and its fingerprint share one read of the journal's bytes: the
// fingerprint is taken from what the open reads, not from a read of its own.
TEST(LoadSourceTest, TheJournalsBytesAreReadOnce) {
  TempDir dir;
  const std::string journal = dir.Join("journal");
  std::vector<Decision> written;
  for (int i = 0; i < 3000; ++i) written.push_back({.intent = "i-" + std::to_string(i), .at = i});
  testing::WriteJournal(journal, written);
  CountingFileSystem fs(fsutil::RealFileSystem());
  base::Result<Source> src = LoadSource(journal, fs);
  ASSERT_TRUE(src) << src.error().Message();
  // This comparison reads through the real file system, so its bytes are not counted in fs.
  EXPECT_EQ(src->fingerprint, *Fingerprint(journal, fsutil::RealFileSystem()));
  const std::string records = journal::RecordPath(journal, "acme");
  const int64_t size = base::fs::Stat(records)->size;
  // The file must be larger than 1 MiB for the limit below to mean anything: a second full read
  // would then add over 1048576 bytes, far beyond the 65536 allowed on top of the size.
  ASSERT_GT(size, int64_t{1} << 20);
  // Beyond the one read, only the tenant probe's first block of the file.
  EXPECT_LE(fs.Read(records), size + (int64_t{64} << 10));
}

TEST(LoadSourceTest, GovernanceOnlyJournalHasTenantsAndNoRecords) {
  TempDir dir;
  testing::WriteJournal(dir.Join("j"), {{.intent = "g1", .kind = "governance"}});
  base::Result<Source> src = LoadSource(dir.Join("j"), fsutil::RealFileSystem());
  ASSERT_TRUE(src) << src.error().Message();
  // The tenant is listed although it has no replayable decision, so tenants must not be derived
  // from records.
  EXPECT_EQ(src->tenants, std::vector<std::string>{"acme"});
  EXPECT_TRUE(src->records.empty());
}

TEST(LoadSourceTest, CorruptJournalIsRefusedAndNotRepaired) {
  TempDir dir;
  const std::string journal = dir.Join("j");
  testing::WriteJournal(journal, {{.intent = "i1"}, {.intent = "i2"}});
  const std::string records = journal::RecordPath(journal, "acme");
  base::Result<std::string> text = base::fs::ReadFile(records);
  ASSERT_TRUE(text);
  std::string tampered = *text;
  // The replacement has the same length, so the file keeps its size and line structure and only
  // the recorded content is wrong. The load has to notice that by checking the content.
  tampered.replace(tampered.find("i2"), 2, "i3");
  Write(records, tampered);
  // Taken after the tampering, and it succeeds: a fingerprint only hashes bytes and does not judge
  // whether the journal is valid.
  const std::string before = *Fingerprint(journal, fsutil::RealFileSystem());
  base::Result<Source> src = LoadSource(journal, fsutil::RealFileSystem());
  ASSERT_FALSE(src);
  EXPECT_TRUE(src.error().Message().starts_with("simulate: open journal " + journal + ": "))
      << src.error().Message();
  // The damaged bytes are still there as they were, so the refused load did not try to mend them.
  EXPECT_EQ(*Fingerprint(journal, fsutil::RealFileSystem()), before);
}

TEST(LoadSourceTest, ExportSkipsTombstonesAndNamesWhatItDoesNotCarry) {
  TempDir dir;
  verifier::testing::GenSpec spec;
  spec.log_seed = verifier::testing::Seed('L');
  spec.pre_anchor = true;
  // The third entry is a tombstone standing for sequences 3 and 4. It yields no record, so four
  // entries give three records, with sequences 1, 2 and 6.
  spec.entries = {{.sequence = 1},
                  {.sequence = 2, .allowed = false},
                  {.sequence = 5, .tombstone = verifier::testing::GenTombstone{.from = 3, .to = 4}},
                  {.sequence = 6, .occurred_at = "2026-03-02T10:00:00Z"}};
  const std::string path = dir.Join("acme.jsonl");
  Write(path, verifier::testing::BuildExport(spec));

  base::Result<Source> src = LoadSource(path, fsutil::RealFileSystem());
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->kind, "export");
  EXPECT_TRUE(src->embedded_key_only);
  EXPECT_EQ(src->tenants, std::vector<std::string>{"acme"});
  ASSERT_EQ(src->records.size(), 3u);
  EXPECT_EQ(src->records[0].sequence, 1u);
  EXPECT_EQ(src->records[1].sequence, 2u);
  EXPECT_FALSE(src->records[1].allowed);
  EXPECT_EQ(src->records[2].sequence, 6u);
  const Record& r = src->records[2];
  EXPECT_EQ(r.capability, "payments.send");
  EXPECT_EQ(r.tier, types::RiskTier::kR2);
  EXPECT_EQ(r.declared_amount_usd, 12.5);
  EXPECT_EQ(r.amount_at_risk_usd, 12.5);
  // At(0) is 2026-03-01T10:00:00Z, so the entry's occurred_at, one day later, is At(86400).
  EXPECT_EQ(r.requested_at, At(86400));
  // The order of the names is compared too, and it must match ExportFieldsNotRecorded.
  EXPECT_EQ(
      std::vector<std::string>(r.fields_not_recorded.begin(), r.fields_not_recorded.end()),
      (std::vector<std::string>{"action", "resource_id", "data_class", "work_id",
                                "capability_version", "requires_approval", "requires_dual_control",
                                "requires_step_up", "approval_id", "custody"}));
}

TEST(LoadSourceTest, ExportThatDoesNotVerifyIsRefused) {
  TempDir dir;
  verifier::testing::GenSpec spec;
  spec.log_seed = verifier::testing::Seed('L');
  spec.pre_anchor = true;
  spec.entries = verifier::testing::Entries(2);
  std::string text = verifier::testing::BuildExport(spec);
  // Swaps 17 characters for 17 after the export has been built, so the text stays well formed
  // while the amount no longer matches what was signed or hashed.
  text.replace(text.find("\"amount_usd\":12.5"), 17, "\"amount_usd\":99.5");
  const std::string path = dir.Join("acme.jsonl");
  Write(path, text);
  base::Result<Source> src = LoadSource(path, fsutil::RealFileSystem());
  ASSERT_FALSE(src);
  EXPECT_TRUE(src.error().Message().starts_with(
      "simulate: export " + path + " does not verify (embedded-key consistency only): "))
      << src.error().Message();

  // LoadSource reports a missing path as a failed stat; the "simulate: fingerprint" wording for
  // this case belongs to LoadFingerprinted.
  base::Result<Source> missing = LoadSource(dir.Join("nope"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "simulate: stat " + dir.Join("nope") + ": no such file or directory");
}

TEST(ParseWindowTest, Forms) {
  // The newest record sits in the middle, so a window that ended at the first or last element
  // instead of the latest time would give a wrong label.
  std::vector<Record> recs(3);
  recs[0].requested_at = At(0);
  recs[1].requested_at = At(7 * 86400);
  recs[2].requested_at = At(100);
  struct Case {
    std::string spec;
    std::string want_error;  // empty: accepted
    std::string want_label;
  };
  // Outer spaces and a space after the comma are accepted. Only a lower-case d means days: "7D" is
  // read as an ordinary duration and fails as one. A day count that is zero, negative, fractional
  // or too large gives one shared message. In the last case 12:00:00.5+02:00 equals 10:00:00.5Z,
  // so the window starts and ends at the same instant and is allowed, and its label leaves out the
  // half second.
  const Case cases[] = {
      {"", "", "every recorded decision in the source (no window given)"},
      {" 7d ", "",
       "the last 168h0m0s ending at the newest recorded decision (2026-03-08T10:00:00Z)"},
      {"90m", "", "the last 1h30m0s ending at the newest recorded decision (2026-03-08T10:00:00Z)"},
      {"0d", "simulate: --window \"0d\" is not a positive number of days", ""},
      {"1.5d", "simulate: --window \"1.5d\" is not a positive number of days", ""},
      {"-2d", "simulate: --window \"-2d\" is not a positive number of days", ""},
      {"999999999d", "simulate: --window \"999999999d\" is not a positive number of days", ""},
      {"7D",
       "simulate: --window \"7D\" is not a duration (e.g. 168h or 7d) or a <from>,<to> pair of "
       "RFC3339 times",
       ""},
      {"-1h", "simulate: --window \"-1h\" is not a positive duration", ""},
      {"0s", "simulate: --window \"0s\" is not a positive duration", ""},
      {"a,b,c", "simulate: --window \"a,b,c\" is not one of <duration>, <from>,<to>", ""},
      {"2026-03-01T00:00:00Z,2026-02-01T00:00:00Z",
       "simulate: --window \"2026-03-01T00:00:00Z,2026-02-01T00:00:00Z\" ends before it starts",
       ""},
      {"2026-03-01T12:00:00.5+02:00, 2026-03-01T10:00:00.5Z", "",
       "recorded request time in [2026-03-01T10:00:00Z, 2026-03-01T10:00:00Z] (inclusive)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    base::Result<Window> w = ParseWindow(c.spec, recs);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->label, c.want_label);
  }
  base::Result<Window> bad = ParseWindow("yesterday,2026-03-01T00:00:00Z", recs);
  ASSERT_FALSE(bad);
  // Only the prefix is compared, which names the bound that failed; the rest of the message is
  // left open.
  EXPECT_TRUE(bad.error().Message().starts_with("simulate: --window from: "));
}

TEST(ParseWindowTest, CoversBothBoundsInclusive) {
  std::vector<Record> recs(2);
  recs[0].requested_at = At(0);
  recs[1].requested_at = At(7 * 86400);
  // 7 days are 604800 seconds, so with the newest record at At(604800) the window runs from At(0)
  // to At(604800).
  base::Result<Window> w = ParseWindow("7d", recs);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Covers(At(0)));  // exactly 168 hours before the newest
  EXPECT_TRUE(w->Covers(At(7 * 86400)));
  EXPECT_FALSE(w->Covers(At(-1)));
  EXPECT_FALSE(w->Covers(At(7 * 86400 + 1)));

  base::Result<Window> instant = ParseWindow("2026-03-01T10:00:00Z,2026-03-01T10:00:00Z", recs);
  ASSERT_TRUE(instant);
  EXPECT_TRUE(instant->Covers(At(0)));
  // One unit past the whole second already lies outside, so Covers must compare the full time and
  // not just the seconds.
  EXPECT_FALSE(instant->Covers(base::Time::Unix(At(0).Unix(), 1)));

  // With no records there is no newest time to end at. The window is still marked as applied, with
  // nothing to cover, and must not turn into the unapplied window that covers everything.
  base::Result<Window> none = ParseWindow("24h", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->applied);
  EXPECT_FALSE(none->Covers(At(0)));
  EXPECT_EQ(none->label,
            "the last 24h0m0s ending at the newest recorded decision (the source holds none, so "
            "no decision matches)");
}

TEST(SortRecordsTest, TenantThenSequenceThenIntent) {
  // z has the lowest sequence but the later tenant, so it goes last. x and y tie on tenant and
  // sequence, and y comes first in the input, so only the comparison by intent id puts x ahead.
  std::vector<Record> recs(4);
  recs[0] = {.intent_id = "z", .tenant_id = "b", .sequence = 1};
  recs[1] = {.intent_id = "y", .tenant_id = "a", .sequence = 9};
  recs[2] = {.intent_id = "x", .tenant_id = "a", .sequence = 9};
  recs[3] = {.intent_id = "w", .tenant_id = "a", .sequence = 2};
  SortRecords(recs);
  std::vector<std::string> order;
  for (const Record& r : recs) order.push_back(r.intent_id.str());
  EXPECT_EQ(order, (std::vector<std::string>{"w", "x", "y", "z"}));
}

}  // namespace
}  // namespace tevu::simulate
