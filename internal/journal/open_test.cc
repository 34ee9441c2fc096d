// Opening journal directories that a crash, a full disk, a retention run
// stopped part-way or a hostile file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/internal.h"
#include "internal/journal/journal.h"
#include "internal/journal/retention.h"
#include "internal/journal/store_internal.h"
#include "internal/journal/testing_records_test.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;
using testing::Executed;
using testing::Rec;
using testing::Seed;

std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

void Append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << data;
}

std::vector<std::string> SideFiles(const std::string& dir) {
  std::vector<std::string> out;
  const std::vector<base::fs::DirEntry> entries =
      base::fs::ReadDir(dir).value_or(std::vector<base::fs::DirEntry>());
  for (const base::fs::DirEntry& e : entries) {
    if (e.name.find(".torn-") != std::string::npos && !e.name.starts_with(".")) {
      out.push_back(e.name);
    }
  }
  return out;
}

std::string ErrorOf(const base::Result<std::unique_ptr<JournalStore>>& r) {
  return r ? "ok" : r.error().Message();
}

// What a read-only and then a writable open make of a journal whose file
// at `path` held `whole` before `tail` was appended to it beyond the head:
// the reader asks for recovery and writes nothing; the writer sets `tail`
// aside in one side file named after its offset, leaves the head as it was,
// and takes appends again.
void ExpectTailSetAsideByTheNextWriter(const TempDir& dir, const std::string& path,
                                       const std::string& whole, const std::string& tail) {
  const std::string head = Read(HeadPath(dir.path(), "tenant7"));
  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(ro);
  EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
  EXPECT_EQ(Read(path), whole + tail);
  EXPECT_TRUE(SideFiles(dir.path()).empty());
  {
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Read(path), whole);
    EXPECT_EQ(Read(HeadPath(dir.path(), "tenant7")), head);
    std::vector<std::string> sides = SideFiles(dir.path());
    ASSERT_EQ(sides.size(), 1u);
    EXPECT_EQ(Read(dir.Join(sides[0])), tail);
    EXPECT_TRUE(
        sides[0].starts_with(base::fs::Base(path) + ".torn-" + std::to_string(whole.size()) + "-"))
        << sides[0];
    // The store takes appends again.
    ASSERT_TRUE((*st)->Record(Rec("c")));
    ASSERT_TRUE((*st)->RecordReceipt(Executed("r3", "c")));
    ASSERT_TRUE((*st)->Close());
  }
  auto after = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE((*after)->ByIntent("c").second);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const base::fs::DirEntry& e :
       base::fs::ReadDir(dir).value_or(std::vector<base::fs::DirEntry>())) {
    out.push_back(e.name);
  }
  return out;
}

// A writer paused between the append of a record and the replacement of its
// head, as a reader in another process finds it: the reader reads the state
// the head commits to and creates nothing. Once no writer holds the store,
// the same files are a journal to recover, and asking whether a writer
// holds it creates no lock file either.
TEST(OpenBesideAWriter, ReadsWhatTheHeadCommitsToWhileTheWriterIsAtWork) {
  TempDir dir;
  const std::string head_path = HeadPath(dir.path(), "tenant7");
  fsutil::testing::FaultFileSystem fs;
  fsutil::testing::RenamePause at_head(fs, head_path);
  auto writer = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_TRUE((*writer)->Record(Rec("a", "tenant7", 6000)));
  ASSERT_TRUE((*writer)->RecordReceipt(Executed("r1", "a")));
  const std::string committed_head = Read(head_path);
  at_head.Arm();
  std::thread appending([&] { EXPECT_TRUE((*writer)->Record(Rec("b", "tenant7", 6000))); });
  at_head.WaitUntilPaused();
  const std::vector<std::string> before = Names(dir.path());
  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  const std::vector<std::string> after = Names(dir.path());
  at_head.Resume();
  appending.join();
  ASSERT_TRUE((*writer)->Close());

  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_TRUE((*ro)->ByIntent("a").second);
  EXPECT_FALSE((*ro)->ByIntent("b").second);
  EXPECT_EQ((*ro)->Records("tenant7", 0)->size(), 1u);
  EXPECT_EQ((*ro)->Receipts("tenant7")->size(), 1u);
  EXPECT_EQ(after, before);

  // The writer's line stays beyond the head it replaced no more: no writer
  // holds the store now, so the reader calls for recovery.
  ASSERT_TRUE(base::fs::WriteFile(head_path, committed_head, 0600));
  auto stale = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrNeedsRecovery())) << stale.error().Message();
  EXPECT_EQ(Read(head_path), committed_head);

  TempDir copy;
  for (const char* kind : {".records.jsonl", ".receipts.jsonl", ".head.json"}) {
    const std::string name = std::string("tenant7") + kind;
    ASSERT_TRUE(base::fs::WriteFile(copy.Join(name), Read(dir.Join(name)), 0600));
  }
  auto unlocked = NewFileStoreReadOnly(copy.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(base::Is(unlocked.error(), ErrNeedsRecovery())) << unlocked.error().Message();
  EXPECT_EQ(Names(copy.path()),
            (std::vector<std::string>{"tenant7.head.json", "tenant7.receipts.jsonl",
                                      "tenant7.records.jsonl"}));
}

// A reader beside a writer that only appends reads a whole state at every
// step of the append, records and receipts over a page each: the state
// before it or after it, never a refusal; also when the append is the first
// of a new tenant, whose files are there before any head names them.
TEST(OpenBesideAWriter, AReadAtEveryStepOfAnAppendIsAWholeState) {
  struct Case {
    const char* name;
    bool new_tenant;
  };
  for (const Case& c :
       {Case{"a tenant's next append", false}, Case{"a new tenant's first append", true}}) {
    SCOPED_TRACE(c.name);
    fsutil::testing::MemoryFileSystem mem;
    const std::string dir = "/mem/journal";
    std::string tenant = "tenant7";
    size_t before = 0;  // the appending tenant's records before the append
    std::vector<std::string> refused;
    size_t seen = 0;
    auto read = [&] {
      auto ro = NewFileStoreReadOnly(dir, mem);
      if (!ro) {
        refused.push_back(ro.error().Message());
        return;
      }
      base::Result<std::vector<AuditRecord>> recs = (*ro)->Records(tenant, 0);
      base::Result<std::vector<Receipt>> rcs = (*ro)->Receipts(tenant);
      EXPECT_TRUE(recs && rcs);
      if (recs && rcs) {
        EXPECT_TRUE(recs->size() == before || recs->size() == before + 1) << recs->size();
        EXPECT_TRUE(rcs->size() == before || rcs->size() == before + 1) << rcs->size();
        // A receipt is never read without the record it names.
        EXPECT_GE(recs->size(), rcs->size());
      }
      EXPECT_FALSE((*ro)->Records("tenant7", 0)->empty());
      EXPECT_TRUE((*ro)->Close());
      ++seen;
    };
    // The writer's steps, counted from 1 once armed: each open, rename,
    // removal, flush, close and write, a write met with its first half
    // written (and the rest not yet), as a reader beside it would meet it.
    int step_at = 0;
    int steps = 0;
    bool reached = false;
    fsutil::testing::FaultFileSystem fs(mem);
    fs.OnCall([&](const fsutil::testing::Call& c) {
      using fsutil::testing::Op;
      if (c.op != Op::kOpen && c.op != Op::kRename && c.op != Op::kRemove && c.op != Op::kSync &&
          c.op != Op::kClose && c.op != Op::kWrite) {
        return;
      }
      if (step_at == 0 || ++steps != step_at) return;
      reached = true;
      if (c.op != Op::kWrite) {
        read();
        return;
      }
      const std::string path(c.path);
      const int64_t size = mem.Stat(path)->size;
      auto half = mem.Open(path, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
      ASSERT_TRUE(half) << half.error().Message();
      ASSERT_TRUE((*half)->Write(c.data.substr(0, c.data.size() / 2)));
      read();
      ASSERT_TRUE((*half)->Truncate(size));
      ASSERT_TRUE((*half)->Close());
    });
    auto writer = NewFileStore(dir, fs);
    ASSERT_TRUE(writer) << writer.error().Message();
    ASSERT_TRUE((*writer)->Record(Rec("a", "tenant7", 6000)));
    ASSERT_TRUE((*writer)->RecordReceipt(Executed("r-a", "a")));
    before = 1;
    for (int step = 1;; ++step) {
      SCOPED_TRACE(step);
      if (c.new_tenant) {
        tenant = "new" + std::to_string(step);
        before = 0;
      }
      step_at = step;
      steps = 0;
      reached = false;
      const std::string id = "i" + std::to_string(step);
      ASSERT_TRUE((*writer)->Record(Rec(id, tenant, 6000)));
      ASSERT_TRUE((*writer)->RecordReceipt(Executed("r" + id, id, tenant)));
      if (!reached) break;
      ++before;
      ASSERT_LT(step, 200);
    }
    ASSERT_TRUE((*writer)->Close());
    EXPECT_GT(seen, 4u);
    EXPECT_TRUE(refused.empty()) << refused.front();
  }
}

// Every time the reader has read a tenant's head, the writer appends a whole
// record and receipt (and a new head) before the reader reads the files the
// head commits: the head moves under every attempt, and what it first
// committed is still a whole state to read.
TEST(OpenBesideAWriter, AHeadThatMovesUnderEveryReadStillCommitsAWholeState) {
  fsutil::testing::MemoryFileSystem mem;
  const std::string dir = "/mem/journal";
  auto writer = NewFileStore(dir, mem);
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_TRUE((*writer)->Record(Rec("a", "tenant7", 6000)));
  ASSERT_TRUE((*writer)->RecordReceipt(Executed("r-a", "a")));
  int appended = 0;
  fsutil::testing::FaultFileSystem reader(mem);
  reader.OnCall([&](const fsutil::testing::Call& c) {
    if (c.op != fsutil::testing::Op::kOpen || !c.path.ends_with(".receipts.jsonl")) return;
    const std::string id = "b" + std::to_string(++appended);
    EXPECT_TRUE((*writer)->Record(Rec(id, "tenant7", 6000)));
    EXPECT_TRUE((*writer)->RecordReceipt(Executed("r" + id, id)));
  });
  auto ro = NewFileStoreReadOnly(dir, reader);
  ASSERT_TRUE(ro) << ro.error().Message();
  base::Result<std::vector<AuditRecord>> recs = (*ro)->Records("tenant7", 0);
  base::Result<std::vector<Receipt>> rcs = (*ro)->Receipts("tenant7");
  ASSERT_TRUE(recs && rcs);
  // The state of a head read while the writer was at work: the first
  // record, and every whole append before that head.
  EXPECT_GE(recs->size(), 1u);
  EXPECT_LT(recs->size(), static_cast<size_t>(appended) + 1);
  EXPECT_EQ(recs->size(), rcs->size());
  EXPECT_TRUE((*ro)->Close());
  EXPECT_GE(appended, 2);
  ASSERT_TRUE((*writer)->Close());
}

// Writers that each open the journal, append a record and close it, one
// after another, each caught by a read between its line and its head and
// gone by the time the read asks whether a writer holds the store: the
// reader reads again while the journal moves on under it, and serves the
// records a head commits to. A line that no head ever commits, read twice
// where the last read left it, is a journal to recover; writers that move
// it on under every read leave the reader what a head committed.
TEST(OpenBesideAWriter, AReadWithWritersBetweenItsPassesReadsOnToACommittedView) {
  struct Case {
    const char* name;
    int appends;   // writers caught by a read, one a read
    bool commits;  // each writer's head follows its line
    bool opens;
    size_t records;  // what the reader serves when it opens
  };
  const Case cases[] = {
      {"one writer", 1, true, true, 2},
      {"two writers, one between the passes", 2, true, true, 3},
      {"a writer at every read", 11, true, true, 9},
      {"a line no head commits", 1, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::MemoryFileSystem mem;
    const std::string dir = "/mem/journal";
    const std::string records = RecordPath(dir, "tenant7");
    const std::string head = HeadPath(dir, "tenant7");
    // The journal after each append, written once beside it: state k holds
    // k + 1 records over a page each.
    std::vector<std::pair<std::string, std::string>> states;  // records, head
    {
      auto st = NewFileStore("/mem/states", mem);
      ASSERT_TRUE(st) << st.error().Message();
      for (int k = 0; k <= 12; ++k) {
        ASSERT_TRUE((*st)->Record(Rec("i" + std::to_string(k), "tenant7", 6000)));
        states.emplace_back(*mem.Contents(RecordPath("/mem/states", "tenant7")),
                            *mem.Contents(HeadPath("/mem/states", "tenant7")));
      }
      ASSERT_TRUE((*st)->Close());
    }
    auto put = [&mem](const std::string& path, const std::string& data) {
      auto f = mem.Open(
          path,
          base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kTruncate,
          0600);
      ASSERT_TRUE(f) << f.error().Message();
      ASSERT_TRUE((*f)->Write(data));
      ASSERT_TRUE((*f)->Close());
    };
    ASSERT_TRUE(mem.MkdirAll(dir, 0700));
    put(records, states[0].first);
    put(head, states[0].second);
    int appended = 0;   // lines written by the writers
    int committed = 0;  // heads written after them
    fsutil::testing::FaultFileSystem reader(mem);
    reader.OnCall([&](const fsutil::testing::Call& call) {
      using fsutil::testing::Op;
      if (call.op == Op::kOpen && call.path == records && appended < c.appends) {
        put(records, states[++appended].first);
      } else if (call.op == Op::kLstat && call.path.ends_with(kLockName) && c.commits &&
                 committed < appended) {
        put(head, states[++committed].second);
      }
    });
    auto ro = NewFileStoreReadOnly(dir, reader);
    if (!c.opens) {
      ASSERT_FALSE(ro);
      EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
      EXPECT_EQ(mem.Contents(records), states[1].first);
      EXPECT_EQ(mem.Contents(head), states[0].second);
      continue;
    }
    ASSERT_TRUE(ro) << ro.error().Message();
    base::Result<std::vector<AuditRecord>> served = (*ro)->Records("tenant7", 0);
    ASSERT_TRUE(served) << served.error().Message();
    EXPECT_EQ(served->size(), c.records);
    EXPECT_TRUE((*ro)->Close());
    EXPECT_FALSE(mem.Lstat(base::fs::Join(dir, kLockName)));
  }
}

// A journal whose last line was cut beyond its head, read by one reader
// while another reader is in the middle of asking whether a writer holds
// the store: the second reader calls for recovery too. A reader's question
// is never taken for a writer at work, whose committed state would be
// served instead.
TEST(OpenBesideAWriter, AReaderAskingAboutTheLockIsNotTakenForAWriter) {
  fsutil::testing::MemoryFileSystem mem;
  const std::string dir = "/mem/journal";
  {
    auto st = NewFileStore(dir, mem);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Record(Rec("a", "tenant7", 6000)));
    ASSERT_TRUE((*st)->Close());
  }
  {
    auto f = mem.Open(RecordPath(dir, "tenant7"),
                      base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write(std::string(5000, 'x')));
    ASSERT_TRUE((*f)->Close());
  }
  std::optional<std::string> second;
  fsutil::testing::FaultFileSystem first(mem);
  first.OnCall([&](const fsutil::testing::Call& c) {
    // The first reader holds its question of the lock here.
    if (second || c.op != fsutil::testing::Op::kClose || !c.path.ends_with(kLockName)) return;
    second = ErrorOf(NewFileStoreReadOnly(dir, mem));
  });
  auto ro = NewFileStoreReadOnly(dir, first);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, ro.error().Message());
}

// A writer that opens while a reader holds its question of the lock takes
// the lock once the question is over, rather than reading the reader as a
// writer; a writer's lock still refuses it.
TEST(OpenBesideAWriter, AWriterOpensThroughAReadersQuestionOfTheLock) {
  fsutil::testing::MemoryFileSystem mem;
  const std::string dir = "/mem/journal";
  ASSERT_TRUE(mem.MkdirAll(dir, 0700));
  auto question = mem.Open(base::fs::Join(dir, kLockName),
                           base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate, 0600);
  ASSERT_TRUE(question) << question.error().Message();
  ASSERT_TRUE((*question)->LockShared());
  // The reader lets go once the writer has met its hold.
  fsutil::testing::FaultFileSystem fs(mem);
  fs.OnCall({}, [&](const fsutil::testing::Call& c) {
    if (c.op == fsutil::testing::Op::kLock && *question != nullptr) {
      EXPECT_TRUE((*question)->Close());
      question->reset();
    }
  });
  OpenRepairs repaired;
  auto st = NewFileStore(dir, fs, repaired);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(repaired.Any());
  auto second = NewFileStore(dir, mem);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "journal: store directory " + dir + " is already open by another writer");
  ASSERT_TRUE((*st)->Close());
}

// Opens the journal in `args[0]`, read-only when `args[1]` is "read-only",
// with the address space limited to what the process has mapped plus 1 GiB,
// as a container's limit would have it: exits 40 where no such limit can be
// set, 41 when the open refuses the journal for its content, 42 when it
// opens, 43 on another refusal. Room asked for past the limit ends it.
TEVU_CHILD_ROLE(OpenUnderAMemoryLimit) {
  if (!base::sys::LimitAddressSpace(uint64_t{1} << 30)) return 40;
  auto st = args[1] == "read-only" ? NewFileStoreReadOnly(args[0], fsutil::RealFileSystem())
                                   : NewFileStore(args[0], fsutil::RealFileSystem());
  if (st) return 42;
  return base::Is(st.error(), ErrIntegrity()) ? 41 : 43;
}

// A head's count is read from the disk: one far above what the file holds
// is tampering, refused like any other tail the file lacks, and sizes no
// memory before a line is read.
TEST(OpenRefusal, ACountFarBeyondTheFileIsRefusedUnderAMemoryLimit) {
  struct Case {
    const char* key;  // the head's count that is raised
    uint64_t committed;
    const char* file;  // the data file it counts
    uint64_t holds;    // how many lines that file holds
  };
  const Case cases[] = {
      {"record_count", uint64_t{1} << 24, "records", 2},
      {"record_count", uint64_t{1} << 31, "records", 2},
      {"record_count", uint64_t{1} << 63, "records", 2},
      {"receipt_count", uint64_t{1} << 24, "receipts", 1},
      {"receipt_count", uint64_t{1} << 63, "receipts", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.committed));
    TempDir dir;
    {
      auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE((*st)->Record(Rec("a", "tenant7", 6000)));
      ASSERT_TRUE((*st)->Record(Rec("b", "tenant7", 6000)));
      ASSERT_TRUE((*st)->RecordReceipt(Executed("r1", "a")));
      ASSERT_TRUE((*st)->Close());
    }
    const std::string head_path = HeadPath(dir.path(), "tenant7");
    std::string head = Read(head_path);
    const std::string was = "\"" + std::string(c.key) + "\":" + std::to_string(c.holds) + ",";
    const size_t at = head.find(was);
    ASSERT_NE(at, std::string::npos) << head;
    head.replace(at, was.size(),
                 "\"" + std::string(c.key) + "\":" + std::to_string(c.committed) + ",");
    ASSERT_TRUE(base::fs::WriteFile(head_path, head, 0600));
    for (const char* mode : {"read-only", "writable"}) {
      SCOPED_TRACE(mode);
      const int code = base::testing::RunChildRole("OpenUnderAMemoryLimit", {dir.path(), mode});
      if (code == 40) GTEST_SKIP() << "this system cannot limit a process's address space";
      EXPECT_EQ(code, 41);
    }
    auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().Message(),
              base::text::Sprintf(
                  "journal: stored file failed integrity verification: %s holds %d lines and "
                  "the head commitment for tenant \"tenant7\" commits to %d; %d %s line(s) were "
                  "removed from the tail and no tombstone accounts for them",
                  dir.Join(std::string("tenant7.") + c.file + ".jsonl"), c.holds, c.committed,
                  c.committed - c.holds, c.file));
    EXPECT_EQ(Read(head_path), head);
  }
}

// A line longer than a page cut part-way, as a kill or a full disk leaves it:
// beyond the head's committed count it is set aside by a writable open.
TEST(OpenRepair, TornFinalLineBeyondTheHeadIsSetAside) {
  struct Case {
    const char* name;
    bool receipt;
    size_t filler;
    size_t keep;
  };
  const Case cases[] = {
      {"record of 200 KB cut inside", false, 200 * 1024, 150 * 1024},
      {"record line cut after 4321 bytes", false, 10 * 1024, 4321},
      {"receipt cut after one byte", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string line;
    std::string path;
    {
      auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st);
      ASSERT_TRUE((*st)->Record(Rec("a", "tenant7", c.filler)));
      ASSERT_TRUE((*st)->RecordReceipt(Executed("r1", "a")));
      ASSERT_TRUE((*st)->Close());
      // The line an interrupted append would have written next.
      AuditRecord next = *internal::SealRecord([] {
        AuditRecord r = Rec("b", "tenant7");
        r.intent.sequence = 2;
        return r;
      }());
      if (c.receipt) {
        Receipt r2 = Executed("r2", "a");
        r2.receipt_id = std::string(c.filler + 64, 'r');
        line = *base::json::Encode(r2);
        path = ReceiptPath(dir.path(), "tenant7");
      } else {
        next.decision.reason += std::string(c.filler, 'y');
        line = *base::json::Encode(next);
        path = RecordPath(dir.path(), "tenant7");
      }
    }
    ASSERT_GT(line.size(), c.keep);
    const std::string whole = Read(path);
    const std::string torn = line.substr(0, c.keep);
    Append(path, torn);
    ASSERT_NO_FATAL_FAILURE(ExpectTailSetAsideByTheNextWriter(dir, path, whole, torn));
    EXPECT_EQ(SideFiles(dir.path()).size(), 1u);
  }
}

// A power loss can keep an append's line feed and lose its first sector, so
// that the final line reads as zeros before the rest of its bytes. Beyond the
// head's committed count no append reported it written: a writable open sets
// it aside as it does a line cut short, and a read-only one asks for that
// repair and writes nothing.
TEST(OpenRepair, UndecodableFinalLineBeyondTheHeadIsSetAside) {
  struct Case {
    const char* name;
    bool receipt;
    size_t filler;
    size_t zeros;
  };
  const Case cases[] = {
      {"record of 10 KB whose first page is zeros", false, 10 * 1024, 4096},
      {"receipt whose first bytes are zeros", true, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Seed(dir.path(), [](JournalStore& st) {
      ASSERT_TRUE(st.Record(Rec("a")));
      ASSERT_TRUE(st.RecordReceipt(Executed("r1", "a")));
    });
    std::string line;
    std::string path;
    if (c.receipt) {
      line = *base::json::Encode(Executed("r2", "a"));
      path = ReceiptPath(dir.path(), "tenant7");
    } else {
      AuditRecord next = Rec("b", "tenant7", c.filler);
      next.intent.sequence = 2;
      line = *base::json::Encode(*internal::SealRecord(next));
      path = RecordPath(dir.path(), "tenant7");
    }
    ASSERT_GT(line.size(), c.zeros);
    const std::string garbled = std::string(c.zeros, '\0') + line.substr(c.zeros) + "\n";
    const std::string whole = Read(path);
    Append(path, garbled);
    ASSERT_NO_FATAL_FAILURE(ExpectTailSetAsideByTheNextWriter(dir, path, whole, garbled));
  }
}

// Only the last line of a file, and only beyond the head, can be an append
// that never finished: an undecodable line that another follows, or that the
// head commits to, is damage, which every open refuses and none repairs.
TEST(OpenRepair, UndecodableLineThatIsNotTheUnfinishedLastIsIntegrity) {
  struct Case {
    const char* name;
    bool committed;     // the head commits to the undecodable line
    std::string after;  // what follows it
    const char* line;   // the refusal names it
  };
  const Case cases[] = {
      {"a whole line follows it", false, "{\"intent\":{}}\n", " line 2 is not a record: "},
      {"a line cut short follows it", false, "{\"intent\":{\"intent_id\":\"c",
       " line 2 is not a record: "},
      {"a blank line follows it", false, "\n", " line 2 is not a record: "},
      {"the head commits to it", true, "", " line 2 is not a record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Seed(dir.path(), [&](JournalStore& st) {
      ASSERT_TRUE(st.Record(Rec("a")));
      if (c.committed) {
        ASSERT_TRUE(st.Record(Rec("b")));
      }
    });
    const std::string path = RecordPath(dir.path(), "tenant7");
    std::string data = Read(path);
    if (c.committed) {
      const size_t second = data.find('\n') + 1;
      data.replace(second, 16, std::string(16, '\0'));
    } else {
      AuditRecord next = Rec("b");
      next.intent.sequence = 2;
      data += std::string(16, '\0') + base::json::Encode(*internal::SealRecord(next))->substr(16) +
              "\n";
    }
    data += c.after;
    ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
    for (bool read_only : {true, false}) {
      auto st = read_only ? NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())
                          : NewFileStore(dir.path(), fsutil::RealFileSystem());
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrIntegrity())) << st.error().Message();
      EXPECT_NE(st.error().Message().find(path + c.line), std::string::npos)
          << st.error().Message();
    }
    EXPECT_EQ(Read(path), data);
    EXPECT_TRUE(SideFiles(dir.path()).empty());
  }
}

TEST(OpenRepair, SideFilesOfTwoCutsAtOneOffsetAreBothKept) {
  TempDir dir;
  Seed(dir.path(), [](JournalStore& st) { ASSERT_TRUE(st.Record(Rec("a"))); });
  const std::string path = RecordPath(dir.path(), "tenant7");
  for (const char* torn : {"{\"intent\":{\"intent_id\":\"b", "{\"intent\":{\"intent_id\":\"c"}) {
    Append(path, torn);
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
  }
  std::vector<std::string> sides = SideFiles(dir.path());
  ASSERT_EQ(sides.size(), 2u);
  EXPECT_NE(Read(dir.Join(sides[0])), Read(dir.Join(sides[1])));
}

// A cut line the head already commits to was durable once: that is damage,
// not an interrupted append, and no open sets it aside.
TEST(OpenRepair, CutLineInsideTheCommittedCountIsIntegrity) {
  TempDir dir;
  {
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Record(Rec("a")));
    ASSERT_TRUE((*st)->Record(Rec("b", "tenant7", 8000)));
    ASSERT_TRUE((*st)->Close());
  }
  const std::string path = RecordPath(dir.path(), "tenant7");
  std::string data = Read(path);
  ASSERT_TRUE(base::fs::WriteFile(path, data.substr(0, data.size() - 4321), 0600));
  for (bool read_only : {true, false}) {
    auto st = read_only ? NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())
                        : NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity())) << st.error().Message();
    EXPECT_NE(st.error().Message().find(path + " line 2 is not a record"), std::string::npos)
        << st.error().Message();
  }
  EXPECT_TRUE(SideFiles(dir.path()).empty());
}

TEST(OpenRepair, TombstoneRangesAreCheckedAsRanges) {
  // Gaps are made by moving the tenant's last sequence on before a record.
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> tombstones;
    std::string want;  // "ok" or the missing sequence's message
  };
  const Case cases[] = {
      {"one range covers the gap", {{2, 5}}, "ok"},
      {"touching ranges merge", {{2, 3}, {4, 5}}, "ok"},
      {"gap start uncovered", {{3, 5}}, "sequence 2 is missing"},
      {"gap end uncovered", {{2, 3}}, "sequence 4 is missing"},
      {"hole between ranges", {{2, 2}, {4, 5}}, "sequence 3 is missing"},
      {"no tombstone", {}, "sequence 2 is missing"},
      {"a range of 2^40 sequences", {{2, uint64_t{1} << 40}}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st);
      ASSERT_TRUE((*st)->Record(Rec("a")));
      uint64_t last = 5;
      for (const auto& t : c.tombstones) last = std::max(last, t.second);
      (*st)->impl().seq["tenant7"] = last;
      ASSERT_TRUE((*st)->Record(Rec("b")));
      int n = 0;
      for (const auto& [from, to] : c.tombstones) {
        AuditRecord t = Rec("ts-" + std::to_string(n++));
        t.intent.kind = "governance";
        Tombstone ts;
        ts.tombstone_id = "ts_" + std::to_string(n);
        ts.tenant_id = "tenant7";
        ts.from_sequence = from;
        ts.to_sequence = to;
        ts.reason = "retention";
        ts.authorised_by = "operator-1";
        ts.record_count = to - from + 1;
        ts.removed_at = base::Time::Unix(1767225600, 0);
        t.intent.tombstone = ts;
        auto r = (*st)->Record(t);
        ASSERT_TRUE(r) << r.error().Message();
      }
      ASSERT_TRUE((*st)->Close());
    }
    for (bool read_only : {true, false}) {
      auto st = read_only ? NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())
                          : NewFileStore(dir.path(), fsutil::RealFileSystem());
      std::string got = ErrorOf(st);
      if (c.want == "ok") {
        EXPECT_EQ(got, "ok");
      } else {
        EXPECT_NE(got.find(c.want), std::string::npos) << got;
        EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
      }
    }
  }
}

TEST(OpenRefusal, ReceiptUnderAnotherTenantNamesBoth) {
  TempDir dir;
  {
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Record(Rec("a", "tenant7")));
    ASSERT_TRUE((*st)->Record(Rec("b", "tenant8")));
    ASSERT_TRUE((*st)->RecordReceipt(Executed("r1", "b", "tenant8")));
    ASSERT_TRUE((*st)->Close());
  }
  // tenant7's receipts file gains a properly chained receipt for tenant8's
  // intent, which the write path would have refused.
  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro);
  AuditRecord a = (*ro)->ByIntent("a").first;
  AuditRecord b = (*ro)->ByIntent("b").first;
  Receipt r = Executed("r-x", "b", "tenant7");
  r.record_hash = b.record_hash;
  ASSERT_TRUE(internal::BindReceiptReplay(r, b));
  Receipt sealed = *internal::SealReceipt("", r);
  Append(ReceiptPath(dir.path(), "tenant7"), *base::json::Encode(sealed) + "\n");
  FileHead h;
  h.tenant_id = "tenant7";
  h.record_count = 1;
  h.record_hash = a.record_hash;
  h.receipt_count = 1;
  h.receipt_hash = sealed.receipt_hash;
  ASSERT_TRUE(base::fs::WriteFile(HeadPath(dir.path(), "tenant7"), *base::json::Encode(h) + "\n"));
  for (bool read_only : {true, false}) {
    auto st = read_only ? NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())
                        : NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_NE(st.error().Message().find(
                  "receipt r-x is filed under tenant tenant7 and its intent belongs to tenant "
                  "tenant8"),
              std::string::npos)
        << st.error().Message();
  }
}

#ifndef _WIN32
TEST(OpenRefusal, DataAndHeadFilesMustBeRegularFiles) {
  struct Case {
    const char* name;
    const char* file;  // the file replaced
    bool fifo;         // a FIFO, else a symbolic link to a valid copy outside
  };
  const Case cases[] = {
      {"records FIFO", "tenant7.records.jsonl", true},
      {"receipts FIFO", "tenant7.receipts.jsonl", true},
      {"head FIFO", "tenant7.head.json", true},
      {"records symlink", "tenant7.records.jsonl", false},
      {"head symlink", "tenant7.head.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, outside;
    {
      auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
      ASSERT_TRUE(st);
      ASSERT_TRUE((*st)->Record(Rec("a")));
      ASSERT_TRUE((*st)->RecordReceipt(Executed("r1", "a")));
      ASSERT_TRUE((*st)->Close());
    }
    const std::string path = dir.Join(c.file);
    ASSERT_TRUE(base::fs::WriteFile(outside.Join(c.file), Read(path), 0600));
    ASSERT_TRUE(base::fs::Remove(path));
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_TRUE(base::fs::Symlink(outside.Join(c.file), path));
    }
    for (bool read_only : {true, false}) {
      auto st = read_only ? NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())
                          : NewFileStore(dir.path(), fsutil::RealFileSystem());
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
      EXPECT_EQ(st.error().Message(),
                "journal: stored file failed integrity verification: " + path +
                    " is not a regular file; the journal reads only the regular files it writes");
    }
  }
}
#endif  // !_WIN32

// Peak resident memory of this process since the last reset, in KiB; -1
// when the kernel offers no reset.
long PeakKiB(bool reset) {
  if (reset) {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return -1;
    bool ok = std::fputs("5", f) >= 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return -1;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(OpenRefusal, LongLineIsRefusedThroughABoundedBuffer) {
  TempDir dir;
  Seed(dir.path(), [](JournalStore& st) { ASSERT_TRUE(st.Record(Rec("a"))); });
  const std::string path = RecordPath(dir.path(), "tenant7");
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) out << chunk;
    out << "\n";
  }
  for (bool read_only : {true, false}) {
    long before = PeakKiB(true);
    auto st = read_only ? NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())
                        : NewFileStore(dir.path(), fsutil::RealFileSystem());
    long after = PeakKiB(false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "journal: read " + path + ": bufio.Scanner: token too long");
    if (before < 0 || after < 0) {
      std::fprintf(stderr, "peak memory not measured: /proc/self/clear_refs is not available\n");
      continue;
    }
    EXPECT_LT(after - before, 8 * 1024) << "peak grew by " << (after - before) << " KiB";
  }
}

// The open reads a data file in blocks of a few MiB; lines that straddle a
// block's end, and refusals met past one, read as they would line by line.
TEST(OpenRefusal, LinesAcrossReadBlocksReadAsWrittenAndRefuseTheSame) {
  constexpr size_t kFiller = 700000;  // 13 lines span three blocks
  constexpr int kRecords = 13;
  TempDir dir;
  Seed(dir.path(), [](JournalStore& st) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "a" + std::to_string(i);
      ASSERT_TRUE(st.Record(Rec(id, "tenant7", kFiller + static_cast<size_t>(i))));
      ASSERT_TRUE(st.RecordReceipt(Executed("r" + std::to_string(i), id)));
    }
  });
  const std::string path = RecordPath(dir.path(), "tenant7");
  const std::string written = Read(path);
  ASSERT_GT(written.size(), size_t{8} << 20);
  {
    auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    auto recs = (*st)->Records("tenant7", 0);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), size_t{kRecords});
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ((*recs)[i].decision.reason.size(), 18 + kFiller + static_cast<size_t>(i));
    }
  }
  struct Case {
    std::string name;
    std::string tail;  // appended after the written lines
    std::string want;
  };
  const std::string prefix = "journal: stored file failed integrity verification: " + path;
  const std::vector<Case> cases = {
      {"too long", std::string(1 << 20, 'x') + "\n",
       "journal: read " + path + ": bufio.Scanner: token too long"},
      {"too long without a line feed", std::string(1 << 20, 'x'),
       "journal: read " + path + ": bufio.Scanner: token too long"},
      // Not the last line: a last one beyond the head would be set aside.
      {"not a record after a blank line", "\r\n{\"intent\":1}\n{}\n",
       prefix + " line 15 is not a record: json: cannot unmarshal number into Go struct field "
                "AuditRecord.intent of type journal.Intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::WriteFile(path, written + c.tail, 0600));
    auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// A sealed line that names a key twice, the sealed value last, is refused
// naming the key and the line: a reader that kept the first value would see
// a decision the seal never covered.
TEST(OpenRefusal, ALineNamingAKeyTwiceIsNamedWithItsLine) {
  TempDir dir;
  Seed(dir.path(), [](JournalStore& st) {
    ASSERT_TRUE(st.Record(Rec("a1")));
    ASSERT_TRUE(st.Record(Rec("a2")));
  });
  const std::string path = RecordPath(dir.path(), "tenant7");
  std::string text = Read(path);
  const size_t flag = text.find("\"allowed\":");
  ASSERT_NE(flag, std::string::npos);
  ASSERT_LT(flag, text.find('\n'));
  const bool sealed = text.compare(flag, 15, "\"allowed\":true") == 0;
  text.insert(flag, sealed ? "\"allowed\":false," : "\"allowed\":true,");
  ASSERT_TRUE(base::fs::WriteFile(path, text, 0600));
  auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "journal: stored file failed integrity verification: " + path +
                " line 1 is not a record: json: key \"allowed\" appears twice; each key may "
                "appear only once");
}

TEST(OpenRepair, WriterRemovesLeftoverTemporaries) {
  TempDir dir;
  Seed(dir.path(), [](JournalStore& st) { ASSERT_TRUE(st.Record(Rec("a"))); });
  const std::vector<std::string> leftovers = {
      ".tenant7.head.json.tmp-0123456789abcdef",
      ".tenant7.records.jsonl.tmp-1",
      ".tenant7.receipts.jsonl.tmp-2",
      ".tenant7.records.jsonl.torn-10-0123456789abcdef.tmp-3",
  };
  const std::vector<std::string> kept = {"notes.txt", ".notes.tmp-1", "tenant7.head.json.tmp-4"};
  for (const std::string& n : leftovers) ASSERT_TRUE(base::fs::WriteFile(dir.Join(n), "{", 0600));
  for (const std::string& n : kept) ASSERT_TRUE(base::fs::WriteFile(dir.Join(n), "{", 0600));
  ASSERT_TRUE(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem()));
  for (const std::string& n : leftovers) EXPECT_TRUE(base::fs::Lstat(dir.Join(n))) << n;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  for (const std::string& n : leftovers) EXPECT_FALSE(base::fs::Lstat(dir.Join(n))) << n;
  for (const std::string& n : kept) EXPECT_TRUE(base::fs::Lstat(dir.Join(n))) << n;
}

TEST(OpenRepair, RetentionRewriteFailureNamesTheFile) {
  TempDir dir;
  fsutil::testing::FaultFileSystem fs;
  auto st = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(st);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*st)->Record(Rec(id)));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("r1", "a")));
  RetentionPolicy p;
  p.policy_id = "ret-1";
  p.tenant_id = "tenant7";
  p.max_records = 1;
  p.reason = "keep one";
  p.authorised_by = "operator-1";
  auto [plan, err] = PlanRetention(st->get(), p, base::Time::Unix(1767225600, 0));
  ASSERT_TRUE(err);
  // Sealing the tombstone writes its line and its head; the third write is
  // the receipts rewrite's temporary file.
  fs.Fail(fsutil::testing::Op::kWrite, "", ENOSPC, 2, 1);
  auto ts = ApplyRetention(st->get(), plan);
  ASSERT_FALSE(ts);
  const std::string msg = ts.error().Message();
  EXPECT_EQ(msg.find("journal: remove the retained lines for tenant tenant7: journal: rewrite " +
                     ReceiptPath(dir.path(), "tenant7") + ": write "),
            0u)
      << msg;
  EXPECT_NE(msg.find("no space left on device"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("head commitment"), std::string::npos) << msg;
}

// An append whose flush failed is taken back before it is reported, so the
// next writable open, which commits whole valid lines it finds behind a head,
// finds none: a record or receipt reported failed never becomes evidence.
TEST(OpenRepair, LineWhoseFlushFailedIsNotAdoptedByTheNextOpen) {
  struct Case {
    const char* name;
    bool receipt;
    int errnum;
  };
  const Case cases[] = {
      {"record, I/O error", false, EIO},
      {"record, disk full", false, ENOSPC},
      {"receipt, I/O error", true, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fsutil::testing::FaultFileSystem fs;
    auto st = NewFileStore(dir.path(), fs);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Record(Rec("a")));
    const std::string path =
        c.receipt ? ReceiptPath(dir.path(), "tenant7") : RecordPath(dir.path(), "tenant7");
    const std::string before = Read(path);
    fs.Fail(fsutil::testing::Op::kSync, path, c.errnum, 0, 1);
    base::Result<void> r =
        c.receipt ? (*st)->RecordReceipt(Executed("r1", "a")) : (*st)->Record(Rec("b"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain())) << r.error().Message();
    EXPECT_EQ(Read(path), before);
    ASSERT_TRUE((*st)->Ready());  // settled: the store goes on
    ASSERT_TRUE((*st)->Close());

    auto reopened = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(reopened) << ErrorOf(reopened);
    EXPECT_FALSE((*reopened)->ByIntent("b").second);
    EXPECT_TRUE((*reopened)->Receipts("tenant7")->empty());
    EXPECT_EQ(*(*reopened)->Head("tenant7"), 1u);
  }
}

// The store reaches files only through the file system it was given: on an
// in-memory one, with no real directory behind it, an open creates the
// directory and its lock, appends land in the tenant's files, a second writer
// is kept out by the lock, and a reopen verifies and serves what was written.
TEST(OpenInMemory, OpenAppendAndReopenNeedNoRealDirectory) {
  fsutil::testing::MemoryFileSystem fs;  // outlives the stores, which keep files open
  const std::string dir = "/mem/journal";
  {
    auto st = NewFileStore(dir, fs);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Record(Rec("a", "tenant7", 6000)));
    ASSERT_TRUE((*st)->Record(Rec("b")));
    ASSERT_TRUE((*st)->RecordReceipt(Executed("x-a", "a")));
    EXPECT_TRUE((*st)->Ready());
    auto second = NewFileStore(dir, fs);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "journal: store directory /mem/journal is already open by another writer");
    ASSERT_TRUE((*st)->Close());
  }
  EXPECT_FALSE(base::fs::Stat(dir)) << "the store reached the real file system";
  std::optional<std::string> records = fs.Contents(RecordPath(dir, "tenant7"));
  ASSERT_TRUE(records);
  EXPECT_EQ(std::count(records->begin(), records->end(), '\n'), 2);
  ASSERT_TRUE(fs.Contents(HeadPath(dir, "tenant7")));
  EXPECT_TRUE(fs.Contents(base::fs::Join(dir, "store.lock")));
  EXPECT_GT(fs.Syncs(), 0);

  auto ro = NewFileStoreReadOnly(dir, fs);
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_TRUE((*ro)->ByIntent("a").second);
  auto again = NewFileStore(dir, fs);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->ByIntent("a").second);
  EXPECT_TRUE((*again)->ByIntent("b").second);
  EXPECT_TRUE(*(*again)->ExecutionStarted("tenant7", "a"));
  ASSERT_TRUE((*again)->Record(Rec("c")));
  ASSERT_TRUE((*again)->Close());
  auto last = NewFileStoreReadOnly(dir, fs);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ((*last)->Records("tenant7", 0)->size(), 3u);
}

// A torn last line left in memory is set aside and cut off by the reopen, as
// on disk: the repair runs through the same file system.
TEST(OpenInMemory, TornLastLineIsSetAsideThroughTheFileSystem) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string dir = "/mem/journal";
  {
    auto st = NewFileStore(dir, fs);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Record(Rec("a")));
    ASSERT_TRUE((*st)->Close());
  }
  const std::string path = RecordPath(dir, "tenant7");
  {
    auto f = fs.Open(path, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("{\"intent\":"));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_FALSE(NewFileStoreReadOnly(dir, fs));
  auto st = NewFileStore(dir, fs);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fs.Contents(path)->back(), '\n');
  auto entries = fs.ReadDir(dir);
  ASSERT_TRUE(entries);
  int side = 0;
  for (const base::fs::DirEntry& e : *entries) side += e.name.find(".torn-") != std::string::npos;
  EXPECT_EQ(side, 1);
  ASSERT_TRUE((*st)->Close());
}

}  // namespace
}  // namespace tevu::journal
