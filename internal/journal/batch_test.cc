// Appends that queue behind a batch being written: they are sealed against
// each other, written together, and each answered by the outcome of its own
// line. A gate holds the first batch's write so that a test decides exactly
// which appends share the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/journal/internal.h"
#include "internal/journal/journal.h"
#include "internal/journal/store_internal.h"
#include "internal/journal/testing_records_test.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;
using fsutil::testing::FaultFileSystem;
using fsutil::testing::Op;
using testing::Claim;
using testing::Executed;
using testing::Rec;

// Holds the first write to a data file after Arm until Release, counts the
// writes and flushes that reach each path, and notes, in the order they
// finish, the flushes of data files and the renames of head files.
class GateFileSystem {
 public:
  GateFileSystem() {
    fs_.OnCall(
        [this](const fsutil::testing::Call& c) {
          if (c.op == Op::kWrite) Passing(std::string(c.path), writes_);
          if (c.op == Op::kSync) Passing(std::string(c.path), syncs_);
          if (c.op == Op::kRename && c.to.ends_with(".head.json")) Note("rename head");
        },
        [this](const fsutil::testing::Call& c) {
          if (c.op == Op::kSync && c.path.ends_with(".jsonl")) Note("data flushed");
        });
  }
  // The file system to give a store.
  fsutil::FileSystem& fs() { return fs_; }

  void Arm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
  }
  void AwaitHeld() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Writes(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return writes_[path];
  }
  int Syncs(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return syncs_[path];
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  void Passing(const std::string& path, std::map<std::string, int>& count) {
    std::unique_lock<std::mutex> l(mu_);
    ++count[path];
    const bool data = path.ends_with(".jsonl");
    if (&count != &writes_ || !data || !armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return released_; });
  }

  void Note(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
  }

  FaultFileSystem fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;                 // guarded by mu_
  bool held_ = false;                  // guarded by mu_
  bool released_ = false;              // guarded by mu_
  std::map<std::string, int> writes_;  // guarded by mu_
  std::map<std::string, int> syncs_;   // guarded by mu_
  std::vector<std::string> events_;    // guarded by mu_
};

size_t Queued(JournalStoreImpl& s) {
  std::lock_guard<std::mutex> l(s.mu);
  return s.writers.size();
}

// Runs appends on threads of their own, each started once the one before it
// is queued, so that a batch holds them in the order they were started.
class Appends {
 public:
  explicit Appends(JournalStore& st) : st_(st) {}
  ~Appends() { Join(); }

  // Starts `fn` and returns once its append is queued; its outcome lands in
  // result(i), i the number of calls before this one.
  void Start(std::function<base::Result<void>(JournalStore&)> fn) {
    const size_t before = Queued(st_.impl());
    results_.emplace_back();
    base::Result<void>* slot = &results_.back();
    threads_.emplace_back([this, fn, slot] { *slot = fn(st_); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Queued(st_.impl()) <= before) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "an append never queued";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  const base::Result<void>& result(size_t i) const { return results_[i]; }

 private:
  JournalStore& st_;
  std::deque<base::Result<void>> results_;
  std::vector<std::thread> threads_;
};

base::Result<void> Record(JournalStore& st, const AuditRecord& rec) { return st.Record(rec); }

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = NewFileStore(dir_.path(), fault_);
    ASSERT_TRUE(st) << st.error().Message();
    st_ = *std::move(st);
    ASSERT_TRUE(st_->Record(Rec("seed")));
  }

  // Holds a first batch carrying the record `id` at its write, so that the
  // appends started next queue for the batch after it.
  void HoldFirstBatch(Appends& appends, const std::string& id) {
    gate_.Arm();
    appends.Start([id](JournalStore& st) { return Record(st, Rec(id)); });
    gate_.AwaitHeld();
  }

  TempDir dir_;
  std::string records_ = RecordPath(dir_.path(), "tenant7");
  GateFileSystem gate_;
  FaultFileSystem fault_{gate_.fs()};
  std::unique_ptr<JournalStore> st_;
};

TEST_F(BatchTest, QueuedRecordsShareOneWriteOneFlushAndOneHead) {
  const int writes = gate_.Writes(records_), syncs = gate_.Syncs(records_);
  const std::string head = HeadPath(dir_.path(), "tenant7");
  {
    Appends appends(*st_);
    HoldFirstBatch(appends, "first");
    for (int i = 0; i < 7; ++i) {
      const std::string id = "queued-" + std::to_string(i);
      appends.Start([id](JournalStore& st) { return Record(st, Rec(id)); });
    }
    const int renames = fault_.Calls(Op::kRename);
    gate_.Release();
    appends.Join();
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(appends.result(i)) << appends.result(i).error().Message();
    // The held batch and the batch of the seven behind it.
    EXPECT_EQ(gate_.Writes(records_) - writes, 2);
    EXPECT_EQ(gate_.Syncs(records_) - syncs, 2);
    EXPECT_EQ(fault_.Calls(Op::kRename) - renames, 2);
  }
  // Sequences in queue order, every record visible and sealed.
  std::vector<AuditRecord> recs = *st_->Records("tenant7", 0);
  ASSERT_EQ(recs.size(), 9u);
  EXPECT_EQ(recs[1].intent.intent_id, "first");
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].intent.sequence, i + 1);
    if (i >= 2) {
      EXPECT_EQ(recs[i].intent.intent_id, "queued-" + std::to_string(i - 2));
    }
    EXPECT_TRUE(st_->AuthorizingByIntent(recs[i].intent.intent_id).second);
  }
  ASSERT_TRUE(st_->Close());
  auto ro = NewFileStoreReadOnly(dir_.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(*(*ro)->Head("tenant7"), 9u);
}

TEST_F(BatchTest, AppendToAKnownFileFlushesTheDirectoryOnlyForTheHeadRename) {
  // The store has appended to tenant7's records file (SetUp): each later
  // record costs one flush of that file, one of the new head and one of the
  // directory, for the head's rename.
  ASSERT_TRUE(st_->Record(Rec("warm")));
  const int records = gate_.Syncs(records_), dir = gate_.Syncs(dir_.path());
  const int all = fault_.Calls(Op::kSync);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(st_->Record(Rec(id)));
  EXPECT_EQ(gate_.Syncs(records_) - records, 3);
  EXPECT_EQ(gate_.Syncs(dir_.path()) - dir, 3);
  EXPECT_EQ(fault_.Calls(Op::kSync) - all, 9);
  // A tenant's first records file is a new entry: its directory is flushed
  // after the line, besides the flushes of the two heads written.
  const int before = gate_.Syncs(dir_.path());
  ASSERT_TRUE(st_->Record(Rec("first8", "tenant8")));
  EXPECT_EQ(gate_.Syncs(dir_.path()) - before, 3);
}

// The line's flush and the new head's run side by side, but the head is
// renamed into place only once the line's flush has returned: a head on
// disk never counts a line that may not be durable.
TEST(LoneAppend, HeadIsRenamedOnlyAfterItsLinesFlushReturned) {
  TempDir dir;
  GateFileSystem fs;
  auto st = NewFileStore(dir.path(), fs.fs());
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE((*st)->Record(Rec(id)));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("x-a", "a")));
  const std::vector<std::string> events = fs.Events();
  // The first record's zero head goes ahead of its line, so it is passed.
  auto at = std::find(events.begin(), events.end(), "data flushed");
  ASSERT_NE(at, events.end());
  std::vector<std::string> after(at, events.end());
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back("data flushed");
    want.push_back("rename head");
  }
  EXPECT_EQ(after, want);
}

// Once a store has put a tenant's head in place, an append for the tenant
// touches only what the format needs: the kept data file is written and
// flushed, one new temporary head is created, written, flushed, closed and
// renamed, and the directory is flushed for the rename. Nothing is looked
// at but the lock (the held lock file against the entry at its path, which
// shows the directory is still the one locked), and no mode is set where
// the umask shows the created mode whole.
TEST(LoneAppend, TouchesOnlyTheDataFileANewHeadAndTheDirectory) {
#ifndef _WIN32
  const mode_t saved = ::umask(077);
#endif
  TempDir dir;
  FaultFileSystem fs;
  auto st = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*st)->Record(Rec(id)));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("x-a", "a")));
  std::mutex mu;
  std::map<Op, int> ops;
  std::vector<std::string> opened;
  fs.OnCall([&](const fsutil::testing::Call& c) {
    std::lock_guard<std::mutex> lock(mu);
    ++ops[c.op];
    if (c.op == Op::kOpen) opened.push_back(base::fs::Base(c.path));
  });
  ASSERT_TRUE((*st)->Record(Rec("d")));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("x-b", "b")));
  fs.OnCall({});
  // Per append: the lock file's stat and its path's lstat; the data file's
  // write and flush; the head's create, write, flush, close and rename; the
  // directory's open, flush and close. Windows has no umask to read, so
  // there the head's mode is still set after its flush.
  std::map<Op, int> want = {{Op::kOpen, 4},  {Op::kWrite, 4}, {Op::kSync, 6},  {Op::kStat, 2},
                            {Op::kClose, 4}, {Op::kLstat, 2}, {Op::kRename, 2}};
#ifdef _WIN32
  want[Op::kChmod] = 2;
#endif
  EXPECT_EQ(ops, want);
  ASSERT_EQ(opened.size(), 4u);
  const std::string dir_name = base::fs::Base(dir.path());
  for (const std::string& name : opened) {
    EXPECT_TRUE(name.starts_with(".tenant7.head.json.tmp-") || name == dir_name) << name;
  }
  ASSERT_TRUE((*st)->Close());
  EXPECT_EQ(base::fs::Stat(HeadPath(dir.path(), "tenant7"))->mode, 0600u);
  auto reopened = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(*(*reopened)->Head("tenant7"), 4u);
  EXPECT_EQ((*reopened)->Receipts("tenant7")->size(), 2u);
#ifndef _WIN32
  ::umask(saved);
#endif
}

#ifndef _WIN32
// Under a umask that takes owner bits, a new head would be created without
// them: its mode is then set after its flush, so the head still has 0600.
// An open journal whose directory is moved aside and replaced while it runs,
// here by a copy of an access register planted at its first step of an
// append, takes none of its lines into what stands there: the append and
// the readiness check are refused, and once the journal is back the next
// append lands in it.
TEST(LoneAppend, WritesNothingIntoADirectoryPutInPlaceOfTheJournal) {
  TempDir root;
  const std::string dir = root.Join("journal");
  const std::string aside = root.Join("journal.aside");
  FaultFileSystem fs;
  auto st = NewFileStore(dir, fs);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->Record(Rec("a")));

  bool swapped = false;
  std::map<std::string, std::string> planted;
  fs.OnCall([&](const fsutil::testing::Call& c) {
    if (swapped || c.op != Op::kStat || c.path != base::fs::Join(dir, "store.lock")) return;
    swapped = true;
    ASSERT_TRUE(base::fs::Rename(dir, aside));
    ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
    for (const char* name : {"store.lock", "access.jsonl", "access.head.json"}) {
      ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, name), "", 0600));
    }
    planted = base::testing::ReadTreeEntries(dir);
  });
  const std::string moved = "journal: store directory " + dir +
                            " is no longer the one this writer locked (moved or replaced since "
                            "it was opened); nothing was written";
  base::Result<void> refused = (*st)->Record(Rec("b"));
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), fsutil::ErrStoreDirMoved()));
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(moved));
  base::Result<void> ready = (*st)->Ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), moved);
  EXPECT_EQ(base::testing::ReadTreeEntries(dir), planted);
  fs.OnCall({});

  ASSERT_TRUE(base::fs::RemoveAll(dir));
  ASSERT_TRUE(base::fs::Rename(aside, dir));
  ASSERT_TRUE((*st)->Ready());
  ASSERT_TRUE((*st)->Record(Rec("c")));
  ASSERT_TRUE((*st)->Close());
  auto reread = NewFileStoreReadOnly(dir, fs);
  ASSERT_TRUE(reread) << reread.error().Message();
  auto records = (*reread)->Records("tenant7", 0);
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].intent.intent_id, "a");
  EXPECT_EQ((*records)[1].intent.intent_id, "c");
}

TEST(LoneAppend, HeadKeepsMode0600UnderAUmaskThatTakesOwnerBits) {
  TempDir dir;
  FaultFileSystem fs;
  const mode_t saved = ::umask(0277);
  auto st = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*st)->Record(Rec(id)));
  ::umask(saved);
  EXPECT_GE(fs.Calls(Op::kChmod), 3);
  EXPECT_EQ(base::fs::Stat(HeadPath(dir.path(), "tenant7"))->mode, 0600u);
  ASSERT_TRUE((*st)->Close());
}
#endif

TEST_F(BatchTest, AppendsInOneBatchAreCheckedAgainstEachOther) {
  // A claim made and finished before the batch: its cancellation and a new
  // claim may follow in one batch, chained one after the other.
  ASSERT_TRUE(st_->RecordReceipt(Claim("seed", "grant-1")));
  auto with_id = [](Receipt r, std::string id) {
    r.receipt_id = std::move(id);
    return r;
  };
  Receipt cancel = with_id(Claim("seed", "grant-1"), "cancel-1");
  cancel.execution_state = "not_dispatched";
  struct Case {
    const char* name;
    std::function<base::Result<void>(JournalStore&)> append;
    const base::Error* want;  // null: stored
  } cases[] = {
      {"record", [](JournalStore& st) { return Record(st, Rec("a")); }, nullptr},
      {"same intent again", [](JournalStore& st) { return Record(st, Rec("a")); },
       &ErrDuplicateIntent()},
      {"same intent in another tenant",
       [](JournalStore& st) { return Record(st, Rec("a", "tenant8")); }, &ErrDuplicateIntent()},
      {"cancellation of the stored claim",
       [cancel](JournalStore& st) { return st.RecordReceipt(cancel); }, nullptr},
      {"cancellation again",
       [cancel, with_id](JournalStore& st) { return st.RecordReceipt(with_id(cancel, "c2")); },
       &ErrInvalidRecord()},
      {"new claim after the cancellation",
       [](JournalStore& st) { return st.RecordReceipt(Claim("seed", "grant-2")); }, nullptr},
      {"second new claim",
       [](JournalStore& st) { return st.RecordReceipt(Claim("seed", "grant-3")); },
       &ErrExecutionClaimed()},
      {"receipt id taken earlier in the batch",
       [with_id](JournalStore& st) {
         return st.RecordReceipt(with_id(Executed("cancel-1", "seed"), "cancel-1"));
       },
       &ErrDuplicateReceipt()},
      {"executed outcome",
       [](JournalStore& st) { return st.RecordReceipt(Executed("x-seed", "seed")); }, nullptr},
      {"record after the refusals", [](JournalStore& st) { return Record(st, Rec("b")); }, nullptr},
  };
  {
    Appends appends(*st_);
    HoldFirstBatch(appends, "first");
    for (const Case& c : cases) appends.Start(c.append);
    gate_.Release();
    appends.Join();
    ASSERT_TRUE(appends.result(0));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      const base::Result<void>& r = appends.result(i + 1);
      if (cases[i].want == nullptr) {
        EXPECT_TRUE(r) << r.error().Message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), *cases[i].want)) << r.error().Message();
      }
    }
  }
  // A refused record takes no sequence number.
  EXPECT_EQ(st_->ByIntent("a").first.intent.sequence, 3u);
  EXPECT_EQ(st_->ByIntent("b").first.intent.sequence, 4u);
  EXPECT_TRUE(*st_->ExecutionStarted("tenant7", "seed"));
  EXPECT_EQ(st_->Receipts("tenant7")->size(), 4u);
  ASSERT_TRUE(st_->Close());
  // The chain links made inside the batch verify on reopen.
  auto ro = NewFileStoreReadOnly(dir_.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ((*ro)->Receipts("tenant7")->size(), 4u);
  EXPECT_TRUE(*(*ro)->ExecutionStarted("tenant7", "seed"));
}

TEST_F(BatchTest, FailedBatchWriteFailsEveryAppendItCarriedAndIndexesNone) {
  {
    Appends appends(*st_);
    HoldFirstBatch(appends, "first");
    for (const char* id : {"b1", "b2", "b3"}) {
      appends.Start([id](JournalStore& st) { return Record(st, Rec(id)); });
    }
    // The held write has passed the fault layer; the next batch's has not.
    fault_.Fail(Op::kWrite, records_, ENOSPC);
    fault_.Fail(Op::kTruncate, records_, EIO);  // nor can the write be taken back
    gate_.Release();
    appends.Join();
    EXPECT_TRUE(appends.result(0));
    for (size_t i = 1; i <= 3; ++i) {
      const base::Result<void>& r = appends.result(i);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
      const std::string id = "b" + std::to_string(i);
      EXPECT_TRUE(
          r.error().Message().starts_with("journal: persist record " + id + " (tenant tenant7): "))
          << r.error().Message();
      EXPECT_FALSE(st_->ByIntent(id).second);
    }
  }
  EXPECT_EQ(*st_->Head("tenant7"), 2u);
  // Latched: later appends are refused until a reopen verifies the file.
  fault_.Reset();
  auto later = st_->Record(Rec("later"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), fsutil::ErrAppendUncertain()));
  ASSERT_TRUE(st_->Close());
  auto again = NewFileStore(dir_.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*(*again)->Head("tenant7"), 2u);
  ASSERT_TRUE((*again)->Record(Rec("b1")));
  EXPECT_EQ((*again)->ByIntent("b1").first.intent.sequence, 3u);
}

TEST_F(BatchTest, StaleHeadOfABatchMarksEveryRecordItCarried) {
  {
    Appends appends(*st_);
    HoldFirstBatch(appends, "first");
    for (const char* id : {"s1", "s2"}) {
      appends.Start([id](JournalStore& st) { return Record(st, Rec(id)); });
    }
    // The held batch renames its head after the release; the next one fails.
    fault_.Fail(Op::kRename, "", EIO, 1);
    gate_.Release();
    appends.Join();
    EXPECT_TRUE(appends.result(0));
    for (size_t i = 1; i <= 2; ++i) {
      const base::Result<void>& r = appends.result(i);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), internal::ErrHeadStale())) << r.error().Message();
      EXPECT_TRUE(r.error().Message().find("is durable but its head commitment is not") !=
                  std::string::npos);
    }
  }
  for (const char* id : {"s1", "s2"}) {
    EXPECT_TRUE(st_->ByIntent(id).first.commitment_pending) << id;
    EXPECT_FALSE(st_->AuthorizingByIntent(id).second) << id;
  }
  EXPECT_FALSE(st_->ByIntent("first").first.commitment_pending);
  // Once heads can be written again, the repair makes them authorising.
  fault_.Reset();
  EXPECT_TRUE(st_->AuthorizingByIntent("s2").second);
  ASSERT_TRUE(st_->Close());
  auto ro = NewFileStoreReadOnly(dir_.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(*(*ro)->Head("tenant7"), 4u);
}

TEST_F(BatchTest, OneTenantsFailedFileLeavesTheOtherTenantsLinesStored) {
  ASSERT_TRUE(st_->Record(Rec("seed8", "tenant8")));
  {
    Appends appends(*st_);
    HoldFirstBatch(appends, "first");
    appends.Start([](JournalStore& st) { return Record(st, Rec("t7-a")); });
    appends.Start([](JournalStore& st) { return Record(st, Rec("t8-a", "tenant8")); });
    appends.Start([](JournalStore& st) { return Record(st, Rec("t7-b")); });
    // The write to tenant7's records file (kept open since the seed) fails:
    // it is cut back, so nothing of it is written.
    fault_.Fail(Op::kWrite, records_, ENOSPC, 0, 1);
    gate_.Release();
    appends.Join();
    EXPECT_TRUE(appends.result(0));
    for (size_t i : {1, 3}) {
      ASSERT_FALSE(appends.result(i));
      EXPECT_FALSE(base::Is(appends.result(i).error(), fsutil::ErrAppendUncertain()));
      EXPECT_TRUE(appends.result(i).error().Message().ends_with(
          ": write " + records_ + ": no space left on device; the append was undone"))
          << appends.result(i).error().Message();
    }
    EXPECT_TRUE(appends.result(2)) << appends.result(2).error().Message();
  }
  fault_.Reset();
  // The failure was not uncertain: the store goes on, and tenant7's next
  // record takes the sequence the failed ones did not use.
  ASSERT_TRUE(st_->Record(Rec("t7-c")));
  EXPECT_EQ(st_->ByIntent("t7-c").first.intent.sequence, 3u);
  EXPECT_EQ(*st_->Head("tenant8"), 2u);
  ASSERT_TRUE(st_->Close());
  auto ro = NewFileStoreReadOnly(dir_.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_TRUE((*ro)->ByIntent("t8-a").second);
  EXPECT_FALSE((*ro)->ByIntent("t7-a").second);
}

}  // namespace
}  // namespace tevu::journal
