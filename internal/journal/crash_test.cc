// Writers and retention runs killed at chosen and at random moments, grouped
// appends from many threads killed inside their batches, a full
// disk, and readers beside a live writer: every writable reopen must open
// with nothing reported as written lost, and a read-only one must give a
// clean view or ErrNeedsRecovery, never a false tampering verdict.
//
// TEVU_JOURNAL_CRASH_KILLS raises the number of random kills (default 30, and
// 4 for the grouped appends).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/journal/internal.h"
#include "internal/journal/journal.h"
#include "internal/journal/retention.h"
#include "internal/journal/store_internal.h"
#include "internal/journal/testing_records_test.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;
using testing::Claim;
using testing::Rec;
using testing::Seed;

// The executed outcome of `intent`, with an id of its own.
Receipt Executed(const std::string& intent, const std::string& tenant = "tenant7") {
  return testing::Executed("x-" + intent, intent, tenant);
}

const base::Time kNow = testing::kSealedAt;

RetentionPolicy KeepNewest(int64_t n) {
  RetentionPolicy p;
  p.policy_id = "ret-1";
  p.tenant_id = "tenant7";
  p.max_records = n;
  p.reason = "keep the newest records";
  p.authorised_by = "operator-1";
  return p;
}

// A claim for an intent whose effect ran must be refused, whatever the state
// the journal was left in.
void ExpectClaimRefused(JournalStore& st, const std::string& intent) {
  auto r = st.RecordReceipt(Claim(intent, "grant-late"));
  EXPECT_FALSE(r) << intent << " accepted a second dispatch claim";
}

// The exit code of a child the file system stopped.
constexpr int kKilled = 9;

// Makes the process exit at the `at`-th file-system call after Arm, so that
// a multi-file change can be stopped between every two of its steps.
fsutil::testing::KillOptions KillAt(int at) {
  return {.at = at, .exit_code = kKilled, .armed = false};
}

// Writes in 16 KiB pieces with a pause between them, as a slow disk takes a
// large line, so that a kill lands inside a line's write often enough.
class SlowWriteFileSystem final : public fsutil::ForwardingFileSystem {
 public:
  SlowWriteFileSystem() : ForwardingFileSystem(fsutil::RealFileSystem()) {}

  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override {
    auto f = inner().Open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<fsutil::File>(new SlowFile(*std::move(f)));
  }

 private:
  class SlowFile final : public fsutil::ForwardingFile {
   public:
    explicit SlowFile(std::unique_ptr<fsutil::File> f) : ForwardingFile(std::move(f)) {}
    base::Result<void> Write(std::string_view data) override {
      constexpr size_t kPiece = 16 * 1024;
      for (size_t at = 0; at < data.size(); at += kPiece) {
        if (at > 0) usleep(300);
        if (auto w = inner().Write(data.substr(at, kPiece)); !w) return w;
      }
      return {};
    }
  };
};

void CopyDir(const std::string& from, const std::string& to) {
  ASSERT_TRUE(base::fs::RemoveAll(to));
  ASSERT_TRUE(base::fs::MkdirAll(to, 0700));
  std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(from);
  for (const base::fs::DirEntry& e : entries) {
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(to, e.name),
                                    *base::fs::ReadFile(base::fs::Join(from, e.name)), 0600));
  }
}

// Applies retention to the journal in `args[0]`, the process ended at the
// `args[1]`-th file-system call of the run: exits kKilled when the file
// system stopped it, 0 when the run finished.
TEVU_CHILD_ROLE(RetentionKilledAt) {
  fsutil::testing::KillFileSystem fs(KillAt(std::stoi(args[1])));
  auto st = NewFileStore(args[0], fs);
  if (!st) return 2;
  auto [plan, err] = PlanRetention(st->get(), KeepNewest(2), kNow);
  if (!err) return 3;
  fs.Arm();
  return ApplyRetention(st->get(), plan) ? 0 : 4;
}

// Reopens the journal in `args[0]` for writing, the process ended at the
// `args[1]`-th file-system call of the open: exits kKilled when the file
// system stopped it, 0 when the open finished.
TEVU_CHILD_ROLE(ReopenKilledAt) {
  fsutil::testing::KillFileSystem fs(KillAt(std::stoi(args[1])));
  fs.Arm();
  return NewFileStore(args[0], fs) ? 0 : 5;
}

std::vector<AuditRecord> Tombstones(JournalStore& st) {
  std::vector<AuditRecord> out;
  const std::vector<AuditRecord> all =
      st.Records("tenant7", 0).value_or(std::vector<AuditRecord>());
  for (const AuditRecord& r : all) {
    if (r.intent.tombstone) out.push_back(r);
  }
  return out;
}

// The journal a retention run starts from: a (claimed, then executed) and b
// are removed; c (executed) and d (claimed) stay.
void BuildRetentionBase(const std::string& dir) {
  auto st = NewFileStore(dir, fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE((*st)->Record(Rec(id, "tenant7", 6000)));
  ASSERT_TRUE((*st)->RecordReceipt(Claim("a")));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("a")));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("c")));
  ASSERT_TRUE((*st)->RecordReceipt(Claim("d")));
  ASSERT_TRUE((*st)->Close());
}

// After the removal: c, d and one tombstone naming a and b; the receipts of
// c and d; no claim accepted for a, c or d.
void ExpectAfterState(JournalStore& st) {
  std::vector<AuditRecord> recs = *st.Records("tenant7", 0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].intent.intent_id, "c");
  EXPECT_EQ(recs[1].intent.intent_id, "d");
  ASSERT_TRUE(recs[2].intent.tombstone);
  EXPECT_EQ(recs[2].intent.tombstone->removed_intent_ids, (base::List<std::string>{"a", "b"}));
  EXPECT_EQ(st.Receipts("tenant7")->size(), 2u);
  EXPECT_EQ(*st.Head("tenant7"), 5u);
  EXPECT_TRUE(*st.ExecutionStarted("tenant7", "c"));
  EXPECT_TRUE(*st.ExecutionStarted("tenant7", "d"));
  for (const char* id : {"a", "c", "d"}) ExpectClaimRefused(st, id);
}

// A read-only open of any state is clean or refuses for recovery; when it
// opens, the executed intents read as started.
void ExpectReadOnlyCleanOrRecovery(const std::string& dir) {
  auto ro = NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
  if (!ro) {
    EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
    return;
  }
  for (const char* id : {"a", "c"}) {
    if ((*ro)->ByIntent(id).second) {
      EXPECT_TRUE(*(*ro)->ExecutionStarted("tenant7", id)) << id;
    }
  }
}

TEST(CrashTest, RetentionStoppedBetweenAnyTwoStepsRollsForward) {
  TempDir base_dir, work, repair;
  BuildRetentionBase(base_dir.path());
  int stops = 0, repairs = 0;
  const bool full = std::getenv("TEVU_JOURNAL_CRASH_KILLS") != nullptr;
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    CopyDir(base_dir.path(), work.path());
    int code = base::testing::RunChildRole("RetentionKilledAt", {work.path(), std::to_string(at)});
    ASSERT_TRUE(code == 0 || code == kKilled) << code;
    if (code == 0) break;
    ++stops;
    ExpectReadOnlyCleanOrRecovery(work.path());
    // The reopen that repairs is itself stopped at each of its steps, for
    // every eighth state (every state when the kill count is raised).
    for (int again = 1; full || at % 8 == 0; ++again) {
      SCOPED_TRACE(again);
      CopyDir(work.path(), repair.path());
      int rc =
          base::testing::RunChildRole("ReopenKilledAt", {repair.path(), std::to_string(again)});
      ASSERT_TRUE(rc == 0 || rc == kKilled) << rc;
      if (rc == 0) break;
      ++repairs;
      ExpectReadOnlyCleanOrRecovery(repair.path());
      auto st = NewFileStore(repair.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st) << st.error().Message();
      if (Tombstones(**st).empty()) continue;
      ExpectAfterState(**st);
    }
    auto st = NewFileStore(work.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    if (Tombstones(**st).empty()) {
      // Stopped before the tombstone was sealed: nothing was removed, and
      // the run made again completes.
      EXPECT_EQ(st->get()->Records("tenant7", 0)->size(), 4u);
      auto [plan, err] = PlanRetention(st->get(), KeepNewest(2), kNow);
      ASSERT_TRUE(err);
      ASSERT_TRUE(ApplyRetention(st->get(), plan));
    }
    ExpectAfterState(**st);
    ASSERT_TRUE((*st)->Close());
    auto ro = NewFileStoreReadOnly(work.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(ro) << ro.error().Message();
    EXPECT_EQ(Tombstones(**ro).size(), 1u);
  }
  EXPECT_GT(stops, 20);
  EXPECT_GT(repairs, 0);
}

// The repair of a whole last line whose first sector a power loss turned to
// zeros (its side file written, the data file cut back, the directory
// flushed) is itself a place a process may stop, between any two of its
// steps: the next writable open finishes it, with the line's bytes kept once
// and the lines before it as they were.
TEST(CrashTest, SettingAsideAnUndecodableLastLineStoppedBetweenAnyTwoStepsFinishes) {
  TempDir base_dir, work;
  Seed(base_dir.path(), [](JournalStore& st) {
    ASSERT_TRUE(st.Record(Rec("a", "tenant7", 6000)));
    ASSERT_TRUE(st.RecordReceipt(Executed("a")));
  });
  const std::string records = RecordPath(base_dir.path(), "tenant7");
  const std::string whole = *base::fs::ReadFile(records);
  AuditRecord next = Rec("b", "tenant7", 6000);
  next.intent.sequence = 2;
  std::string line = *base::json::Encode(*internal::SealRecord(next)) + "\n";
  line.replace(0, 4096, std::string(4096, '\0'));
  ASSERT_TRUE(base::fs::WriteFile(records, whole + line, 0600));
  int stops = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    CopyDir(base_dir.path(), work.path());
    const int code =
        base::testing::RunChildRole("ReopenKilledAt", {work.path(), std::to_string(at)});
    ASSERT_TRUE(code == 0 || code == kKilled) << code;
    if (auto ro = NewFileStoreReadOnly(work.path(), fsutil::RealFileSystem()); !ro) {
      EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
    }
    {
      auto st = NewFileStore(work.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE((*st)->ByIntent("a").second);
      EXPECT_FALSE((*st)->ByIntent("b").second);
      ASSERT_TRUE((*st)->Record(Rec("c")));
      ASSERT_TRUE((*st)->Close());
    }
    const std::string path = RecordPath(work.path(), "tenant7");
    EXPECT_TRUE(base::fs::ReadFile(path)->starts_with(whole));
    int kept = 0, others = 0;
    const std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(work.path());
    for (const base::fs::DirEntry& e : entries) {
      if (e.name.starts_with(base::fs::Base(path) + ".torn-")) {
        ++kept;
        EXPECT_EQ(*base::fs::ReadFile(base::fs::Join(work.path(), e.name)), line);
      } else if (e.name.starts_with(".") && e.name != fsutil::kStoreMarkName) {
        ++others;
      }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(others, 0) << "a temporary file was left";
    auto verified = NewFileStoreReadOnly(work.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(verified) << verified.error().Message();
    if (code == 0) break;
    ++stops;
  }
  // The side file's replacement, the cut and the flushes.
  EXPECT_GT(stops, 8);
}

int KillCount() {
  const char* v = std::getenv("TEVU_JOURNAL_CRASH_KILLS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 30;
}

// Records of 200 KB to 1 MB with their executed receipts; in every third
// round first fifty records with long ids removed by retention under a
// tombstone line of more than 10 KB. Reports each record and receipt once it
// was written, and the end of the retention run. The journal is in
// `args[0]`, the round is `args[1]`.
TEVU_CHILD_ROLE(Workload) {
  const std::string& dir = args[0];
  const int round = std::stoi(args[1]);
  static SlowWriteFileSystem slow;
  auto st = NewFileStore(dir, slow);
  if (!st) return 21;
  if (round % 3 == 1) {
    for (int j = 0; j < 50; ++j) {
      std::string id = "small-" + std::to_string(round) + "-" + std::to_string(j) + "-";
      id += std::string(250 - id.size(), 'p');
      if ((*st)->Record(Rec(id))) base::testing::ReportProgress("R " + id);
    }
    auto [plan, err] = PlanRetention(st->get(), KeepNewest(2), kNow);
    if (err && plan.removes_anything) (void)ApplyRetention(st->get(), plan);
    base::testing::ReportProgress("T");
  }
  std::mt19937 rng(round);
  std::uniform_int_distribution<size_t> big(200 * 1024, 1000 * 1024);
  for (int i = 0;; ++i) {
    std::string id = "big-" + std::to_string(round) + "-" + std::to_string(i);
    if ((*st)->Record(Rec(id, "tenant7", big(rng)))) base::testing::ReportProgress("R " + id);
    if ((*st)->RecordReceipt(Executed(id))) base::testing::ReportProgress("X " + id);
  }
}

// The bytes after the last line feed of a file, or "" when it ends in one.
std::string TornTail(const std::string& path) {
  std::string data = base::fs::ReadFile(path).value_or("");
  size_t nl = data.rfind('\n');
  return nl == std::string::npos ? data : data.substr(nl + 1);
}

TEST(CrashTest, KilledWriterOfLargeLinesReopensWithNothingReportedLost) {
  TempDir tmp;
  const std::string dir = tmp.Join("journal");
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(5, 250);
  std::set<std::string> written, executed;
  int set_aside = 0;
  size_t largest_tombstone = 0;
  const int kills = KillCount();
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("Workload", {dir, std::to_string(round)});
    // The kill lands at a random moment after the writer's first record, and
    // in the first retention round after its retention run, so that a long
    // tombstone line is written however slowly the machine runs the writer.
    // The other rounds that start with a retention run live long enough to
    // reach it most of the time.
    const bool reported = progress.Await(round == 1 ? "T" : "");
    int delay = delay_ms(rng) + (round % 3 == 1 ? 3 * delay_ms(rng) : 0);
    if (reported) progress.TakeFor(std::chrono::milliseconds(delay));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(exit.killed) << "the writer stopped by itself: " << exit.exit_code;
    ASSERT_TRUE(reported) << "the writer reported nothing";
    for (const std::string& line : progress.lines()) {
      if (line[0] == 'R') written.insert(line.substr(2));
      if (line[0] == 'X') executed.insert(line.substr(2));
    }
    std::map<std::string, std::string> tails;
    for (const std::string& path : {RecordPath(dir, "tenant7"), ReceiptPath(dir, "tenant7")}) {
      if (std::string t = TornTail(path); !t.empty()) tails[path] = t;
    }

    auto st = NewFileStore(dir, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    for (const auto& [path, tail] : tails) {
      EXPECT_EQ(TornTail(path), "");
      bool found = false;
      std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(dir);
      for (const base::fs::DirEntry& e : entries) {
        if (e.name.starts_with(base::fs::Base(path) + ".torn-")) {
          found = found || base::fs::ReadFile(base::fs::Join(dir, e.name)).value_or("") == tail;
        }
      }
      EXPECT_TRUE(found) << "the torn tail of " << path << " was not kept";
      ++set_aside;
    }
    std::set<std::string> removed;
    std::vector<AuditRecord> tombstones = Tombstones(**st);
    for (const AuditRecord& t : tombstones) {
      for (const std::string& id : t.intent.tombstone->removed_intent_ids) {
        EXPECT_FALSE((*st)->ByIntent(id).second) << id << " outlived its tombstone";
        removed.insert(id);
      }
    }
    for (const AuditRecord& t : tombstones) {
      largest_tombstone = std::max(largest_tombstone, base::json::Encode(t)->size());
    }
    for (size_t i = 0; i < tombstones.size(); ++i) {
      for (size_t j = i + 1; j < tombstones.size(); ++j) {
        EXPECT_NE(tombstones[i].intent.tombstone->removed_intent_ids,
                  tombstones[j].intent.tombstone->removed_intent_ids)
            << "one removal sealed twice";
      }
    }
    for (const std::string& id : written) {
      EXPECT_TRUE((*st)->ByIntent(id).second || removed.contains(id)) << id << " was lost";
    }
    for (const std::string& id : executed) {
      if (!(*st)->ByIntent(id).second) continue;
      EXPECT_TRUE(*(*st)->ExecutionStarted("tenant7", id)) << id;
      ExpectClaimRefused(**st, id);
    }
    ASSERT_TRUE((*st)->Close());
    // Keep the journal small enough that each reopen stays quick.
    auto size = base::fs::Stat(RecordPath(dir, "tenant7"));
    if (size && size->size > 6 * 1024 * 1024) {
      ASSERT_TRUE(base::fs::RemoveAll(dir));
      written.clear();
      executed.clear();
    }
  }
  std::fprintf(stderr, "%d kills, %d torn tails set aside, largest tombstone line %zu bytes\n",
               kills, set_aside, largest_tombstone);
  EXPECT_GT(largest_tombstone, 10u * 1024);
}

// Two hundred appends from eight threads, so that they queue and go to disk
// in shared batches: each thread records decisions with lines of 100 bytes
// to 6 KB, for tenant7 or tenant8, and files the executed outcome of each.
// Every acknowledged append is reported as "N R|X TENANT INTENT", N counting
// the acknowledgements. The journal is in `args[0]`, the round is `args[1]`.
TEVU_CHILD_ROLE(GroupedAppends) {
  const std::string& dir = args[0];
  const std::string& round = args[1];
  auto st = NewFileStore(dir, fsutil::RealFileSystem());
  if (!st) return 31;
  std::atomic<int> acks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(std::stoi(round) * 8 + t);
      std::uniform_int_distribution<size_t> filler(100, 6 * 1024);
      const std::string tenant = t % 2 == 0 ? "tenant7" : "tenant8";
      std::string id;
      for (int k = 0; k < 25; ++k) {
        if (k % 2 == 0) {
          id = "g" + round + "-" + std::to_string(t) + "-" + std::to_string(k);
          if ((*st)->Record(Rec(id, tenant, filler(rng)))) {
            base::testing::ReportProgress(std::to_string(++acks) + " R " + tenant + " " + id);
          }
        } else if ((*st)->RecordReceipt(Executed(id, tenant))) {
          base::testing::ReportProgress(std::to_string(++acks) + " X " + tenant + " " + id);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

// The lines of `path` that end in a line feed.
std::vector<std::string> WrittenLines(const std::string& path) {
  std::vector<std::string> out;
  const std::string data = base::fs::ReadFile(path).value_or("");
  for (size_t at = 0, nl; (nl = data.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(data.substr(at, nl - at));
  }
  return out;
}

// Every head on disk commits to lines that are in its files: no more of
// them than were written, and the last one it counts is the one it names.
void ExpectHeadsNameWrittenLines(const std::string& dir) {
  for (const char* tenant : {"tenant7", "tenant8"}) {
    SCOPED_TRACE(tenant);
    base::Result<std::optional<FileHead>> head =
        ReadHead(HeadPath(dir, tenant), fsutil::RealFileSystem());
    ASSERT_TRUE(head) << head.error().Message();
    if (!head->has_value()) continue;
    const FileHead& h = **head;
    const std::vector<std::string> records = WrittenLines(RecordPath(dir, tenant));
    ASSERT_LE(h.record_count, records.size()) << "the head counts a record line never written";
    if (h.record_count > 0) {
      auto rec = base::json::Decode<AuditRecord>(records[h.record_count - 1]);
      ASSERT_TRUE(rec) << rec.error().Message();
      EXPECT_EQ(rec->record_hash, h.record_hash);
    }
    const std::vector<std::string> receipts = WrittenLines(ReceiptPath(dir, tenant));
    ASSERT_LE(h.receipt_count, receipts.size()) << "the head counts a receipt line never written";
    if (h.receipt_count > 0) {
      auto r = base::json::Decode<Receipt>(receipts[h.receipt_count - 1]);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->receipt_hash, h.receipt_hash);
    }
  }
}

TEST(CrashTest, KilledInsideGroupedAppendsLosesNoAcknowledgedAppend) {
  TempDir tmp;
  const std::string dir = tmp.Join("journal");
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> kill_after(1, 200);
  std::map<std::string, std::string> recorded;  // intent -> tenant
  std::set<std::string> executed;
  const int rounds = std::getenv("TEVU_JOURNAL_CRASH_KILLS") != nullptr ? KillCount() : 4;
  int kills = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("GroupedAppends", {dir, std::to_string(round)});
    // The kill follows the n-th acknowledgement at once, while the other
    // threads' appends are queued or being written.
    const int n = kill_after(rng);
    const bool reported = progress.Await(std::to_string(n) + " ");
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(reported) << "the writer ended before its acknowledgement " << n << ": "
                          << exit.exit_code;
    if (exit.killed) ++kills;
    for (const std::string& line : progress.lines()) {
      std::istringstream in(line);
      std::string count, kind, tenant, id;
      in >> count >> kind >> tenant >> id;
      ASSERT_FALSE(id.empty()) << line;
      recorded[id] = tenant;
      if (kind == "X") executed.insert(id);
    }

    ExpectHeadsNameWrittenLines(dir);
    auto ro = NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    if (!ro) {
      EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
    }

    auto st = NewFileStore(dir, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    for (const auto& [id, tenant] : recorded) {
      EXPECT_TRUE((*st)->AuthorizingByIntent(id).second) << id << " was acknowledged and lost";
    }
    for (const std::string& id : executed) {
      EXPECT_TRUE(*(*st)->ExecutionStarted(recorded.at(id), id)) << id;
      ExpectClaimRefused(**st, id);
    }
    ASSERT_TRUE((*st)->Close());
    // The repaired journal verifies whole.
    auto verified = NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    ASSERT_TRUE(verified) << verified.error().Message();
  }
  std::fprintf(stderr, "%d of %d grouped runs killed, %zu acknowledged records\n", kills, rounds,
               recorded.size());
  EXPECT_GT(kills, 0);
}

// Appends to the journal in `args[0]`, the process ended at the
// `args[1]`-th file-system call of the appends: two records of tenant7 (the
// second through the records file kept open since the first), the first
// record of tenant8 and the executed outcome of the first. After each
// acknowledgement a marker file names it in `args[2]`. Exits kKilled when
// the file system stopped it, 0 when every append was acknowledged.
TEVU_CHILD_ROLE(AppendKilledAt) {
  fsutil::testing::KillFileSystem fs(KillAt(std::stoi(args[1])));
  auto st = NewFileStore(args[0], fs);
  if (!st) return 2;
  auto acked = [&](const std::string& what) {
    return static_cast<bool>(base::fs::WriteFile(base::fs::Join(args[2], what), "", 0600));
  };
  fs.Arm();
  if (!(*st)->Record(Rec("b", "tenant7", 6000)) || !acked("b")) return 6;
  if (!(*st)->Record(Rec("c", "tenant7", 5000)) || !acked("c")) return 6;
  if (!(*st)->Record(Rec("n", "tenant8", 5000)) || !acked("n")) return 7;
  if (!(*st)->RecordReceipt(Executed("b")) || !acked("xb")) return 8;
  return 0;
}

// Every step of an append (the line written and flushed beside its head's
// temporary file, the head renamed, the directory flushed), on either of
// the two threads that write it, of an append to a data file kept open, and
// of a new tenant's first one, is a place a process may stop: whatever was
// acknowledged is there after the reopen, no head ever names a line that is
// not written, and the journal reopens verified.
TEST(CrashTest, AppendStoppedBetweenAnyTwoStepsKeepsWhatWasAcknowledged) {
  TempDir base_dir, work, marks;
  {
    auto st = NewFileStore(base_dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Record(Rec("a", "tenant7", 6000)));
    ASSERT_TRUE((*st)->RecordReceipt(Executed("a")));
    ASSERT_TRUE((*st)->Close());
  }
  int stops = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    CopyDir(base_dir.path(), work.path());
    ASSERT_TRUE(base::fs::RemoveAll(marks.path()));
    ASSERT_TRUE(base::fs::MkdirAll(marks.path(), 0700));
    const int code = base::testing::RunChildRole("AppendKilledAt",
                                                 {work.path(), std::to_string(at), marks.path()});
    ASSERT_TRUE(code == 0 || code == kKilled) << code;
    ExpectHeadsNameWrittenLines(work.path());
    auto ro = NewFileStoreReadOnly(work.path(), fsutil::RealFileSystem());
    if (!ro) {
      EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
    }
    {
      auto st = NewFileStore(work.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE((*st)->AuthorizingByIntent("a").second);
      for (const char* id : {"b", "c", "n"}) {
        if (base::fs::Stat(base::fs::Join(marks.path(), id))) {
          EXPECT_TRUE((*st)->AuthorizingByIntent(id).second) << id << " was acknowledged and lost";
        }
      }
      if (base::fs::Stat(base::fs::Join(marks.path(), "xb"))) {
        EXPECT_TRUE(*(*st)->ExecutionStarted("tenant7", "b"));
      }
      ASSERT_TRUE((*st)->Close());
    }
    auto verified = NewFileStoreReadOnly(work.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(verified) << verified.error().Message();
    if (code == 0) break;
    ++stops;
  }
  // Each append takes a dozen steps or more.
  EXPECT_GT(stops, 30);
}

#ifndef _WIN32
// In a mount namespace of its own, mounts a small tmpfs on `args[0]`, fills
// it, and checks that the append that meets the full disk fails and is taken
// back (no later open finds it), that reads answer while the disk stays
// full, and that the same store writes again once space is freed: exits 0
// when all holds, 77 when no namespace or mount can be had here.
TEVU_CHILD_ROLE(FullDisk) {
  const std::string& mnt = args[0];
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) return 77;
  const std::string dir = base::fs::Join(mnt, "journal");
  auto st = NewFileStore(dir, fsutil::RealFileSystem());
  if (!st || !(*st)->Record(Rec("a"))) return 10;
  // Leave less room than the next record needs.
  const std::string filler = base::fs::Join(mnt, "filler");
  std::string block(64 * 1024, 'f');
  {
    std::string all;
    while (true) {
      if (!base::fs::WriteFile(filler, all + block, 0600)) break;
      all += block;
    }
    if (!base::fs::WriteFile(filler, all, 0600)) return 11;
  }
  auto r = (*st)->Record(Rec("b", "tenant7", 300 * 1024));
  if (r) return 12;
  if (base::Is(r.error(), fsutil::ErrAppendUncertain()) ||
      r.error().Message().find("no space left on device") == std::string::npos) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 13;
  }
  // The disk is still full: reads answer, and hold what was committed.
  auto reader = NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().Message().c_str());
    return 14;
  }
  if (!(*reader)->ByIntent("a").second || (*reader)->ByIntent("b").second) return 14;
  if (!(*st)->Ready() || !(*st)->ByIntent("a").second) return 14;
  if (!base::fs::Remove(filler)) return 15;
  // Space is back: the same store writes on, and a reopen holds exactly the
  // records that were reported written.
  if (!(*st)->Record(Rec("c"))) return 18;
  if (!(*st)->Close()) return 14;
  auto again = NewFileStore(dir, fsutil::RealFileSystem());
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().Message().c_str());
    return 16;
  }
  if (!(*again)->ByIntent("a").second || (*again)->ByIntent("b").second) return 17;
  if (!(*again)->ByIntent("c").second) return 17;
  if (!(*again)->Record(Rec("d"))) return 18;
  return 0;
}
#endif

// The full-disk path runs in a child with a small disk of its own.
TEST(CrashTest, FullDiskAppendIsUndoneReadsAnswerAndWritesResumeWhenSpaceIsFreed) {
#ifdef _WIN32
  GTEST_SKIP() << "a small disk of the test's own needs a Linux mount namespace and tmpfs";
#else
  TempDir tmp;
  const int code = base::testing::RunChildRole("FullDisk", {tmp.path()});
  if (code == 77) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (no mount namespace); full-disk path not run";
  }
  EXPECT_EQ(code, 0);
#endif
}

TEST(CrashTest, ReadOnlyOpensBesideAWriterCreatingTenantsNeverReportTampering) {
  int clean = 0, recovery = 0;
  // Ten rounds of 100 opens, each beside a writer that creates a new tenant
  // (its head, a record and a receipt) for every four opens, so that opens
  // keep meeting tenants whose files are being created.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    auto writer = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(writer);
    std::atomic<int> opens{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
      for (int i = 0; !stop; ++i) {
        while (!stop && opens < 4 * i) std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::string tenant = "tenant-" + std::to_string(i);
        std::string id = "int-" + std::to_string(round) + "-" + std::to_string(i);
        if ((*writer)->Record(Rec(id, tenant)))
          (void)(*writer)->RecordReceipt(Executed(id, tenant));
      }
    });
    for (int i = 0; i < 100; ++i, ++opens) {
      auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
      if (ro) {
        ++clean;
        continue;
      }
      EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
      ++recovery;
    }
    stop = true;
    t.join();
    ASSERT_TRUE((*writer)->Close());
  }
  std::fprintf(stderr, "1000 read-only opens: %d clean, %d needing recovery\n", clean, recovery);
}

}  // namespace
}  // namespace tevu::journal
