/*
 * Exercises the operations ledger through its public interface: entries go in through Record, and
 * the checks compare the bytes of the file, the answers of the index and what a second Ledger
 * loads from the same path. Reopening is the main probe, because it shows what the file alone
 * carries after a duplicate, a torn line, an injected fault or a killed process. Faults come from
 * a file system told to fail a given operation on a given path, and crashes from a child process
 * that records in a loop until it is killed.
 */
#include "internal/operations/ledger.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::operations {
namespace {

using base::testing::TempDir;

// Whole seconds since the Unix epoch; with no fraction, the time is written without decimals.
base::Time At(int64_t sec) { return base::Time::Unix(sec, 0); }

// An entry that passes Validate, so that a test changes just the field it is about. The default
// second, 1767225600, is 2026-01-01T00:00:00Z, the text the format tests expect in the file.
Entry E(std::string id, std::string tenant = "t1", int64_t sec = 1767225600) {
  return Entry{.request_id = std::move(id),
               .actor_id = "alice",
               .tenant_id = std::move(tenant),
               .command = "console/work.create",
               .outcome = "created",
               .at = At(sec)};
}

// A failed read gives the empty string, so a missing file and an empty one look alike here; tests
// that care whether the file exists call Stat.
std::string ReadAll(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  return data ? *data : std::string();
}

TEST(LedgerTest, LineFormatIsCompactInKeyOrder) {
  TempDir dir;
  auto ledger = Ledger::Open(dir.Join("ops.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(ledger) << ledger.error().Message();
  Entry e = E("req-1");
  // 120000000 nanoseconds are 0.12 s: the fraction must come out as .12Z, with its trailing zeros
  // dropped.
  e.at = base::Time::Unix(1767225600, 120000000);
  ASSERT_TRUE((*ledger)->Record(e));
  EXPECT_EQ(ReadAll(dir.Join("ops.jsonl")),
            "{\"request_id\":\"req-1\",\"actor_id\":\"alice\",\"tenant_id\":\"t1\","
            "\"command\":\"console/work.create\",\"outcome\":\"created\","
            "\"at\":\"2026-01-01T00:00:00.12Z\"}\n");
  auto info = base::fs::Stat(dir.Join("ops.jsonl"));
  ASSERT_TRUE(info);
  // The mask keeps the permission bits alone: the file that Record created is readable and
  // writable by its owner and nobody else.
  EXPECT_EQ(info->mode & 0777, 0600u);
}

// Every write and the reopening read go through the file system the ledger
// is given: in memory, the lines land there, and reopening indexes them.
TEST(LedgerTest, RecordsAndReopensOnTheFileSystemGiven) {
  fsutil::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/mem/ops", 0700));
  const std::string path = "/mem/ops/ops.jsonl";
  {
    // The inner scope destroys this ledger before the second one opens, so whatever the second one
    // knows was read from the file system.
    auto ledger = Ledger::Open(path, fs);
    ASSERT_TRUE(ledger) << ledger.error().Message();
    ASSERT_TRUE((*ledger)->Record(E("req-1")));
    ASSERT_TRUE((*ledger)->Record(E("req-2", "t2")));
  }
  EXPECT_EQ(fs.Contents(path),
            "{\"request_id\":\"req-1\",\"actor_id\":\"alice\",\"tenant_id\":\"t1\","
            "\"command\":\"console/work.create\",\"outcome\":\"created\","
            "\"at\":\"2026-01-01T00:00:00Z\"}\n"
            "{\"request_id\":\"req-2\",\"actor_id\":\"alice\",\"tenant_id\":\"t2\","
            "\"command\":\"console/work.create\",\"outcome\":\"created\","
            "\"at\":\"2026-01-01T00:00:00Z\"}\n");
  // The real disk has nothing at this path, so no write went round the file system that was passed
  // in.
  EXPECT_FALSE(base::fs::Stat(path));

  auto reopened = Ledger::Open(path, fs);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  std::optional<Entry> got = (*reopened)->Query("req-2", "t2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tenant_id, "t2");
  // The id was recorded by the earlier ledger object; refusing it here shows that loading fills
  // the duplicate index too.
  auto again = (*reopened)->Record(E("req-1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDuplicate()));
}

TEST(LedgerTest, ValidateRefusesEachBadField) {
  // One byte over kMaxFieldBytes, the shortest length that is refused.
  const std::string long_field(257, 'x');
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can capture nothing; the long value reaches
    // them as the second argument.
    void (*edit)(Entry&, const std::string&);
    std::string want;
  };
  const Case cases[] = {
      {"empty request id", [](Entry& e, const std::string&) { e.request_id.clear(); },
       "operations: entry field request_id is required"},
      {"257-byte request id", [](Entry& e, const std::string& l) { e.request_id = l; },
       "operations: entry field request_id exceeds 256 bytes"},
      {"empty actor", [](Entry& e, const std::string&) { e.actor_id.clear(); },
       "operations: entry field actor_id is required"},
      {"long tenant", [](Entry& e, const std::string& l) { e.tenant_id = l; },
       "operations: entry field tenant_id exceeds 256 bytes"},
      {"empty command", [](Entry& e, const std::string&) { e.command.clear(); },
       "operations: entry field command is required"},
      {"empty outcome", [](Entry& e, const std::string&) { e.outcome.clear(); },
       "operations: entry field outcome is required"},
      {"zero time", [](Entry& e, const std::string&) { e.at = base::Time(); },
       "operations: entry timestamp is required"},
  };
  TempDir dir;
  auto ledger = Ledger::Open(dir.Join("ops.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(ledger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = E("req-1");
    c.edit(e, long_field);
    auto r = (*ledger)->Record(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Open creates no file for a missing ledger and a refused entry never gets as far as the append,
  // so after seven refusals there is still no file.
  EXPECT_FALSE(base::fs::Stat(dir.Join("ops.jsonl")));
  // 256 bytes and a field of blanks pass: lengths are bytes, nothing is trimmed.
  Entry edge = E(std::string(256, 'r'));
  edge.outcome = "   ";
  EXPECT_TRUE((*ledger)->Record(edge));
}

TEST(LedgerTest, DuplicateAnswersFirstEntryAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_TRUE(ledger);
  ASSERT_TRUE((*ledger)->Record(E("req-1")));
  const std::string before = ReadAll(path);
  // The id is the same but the tenant and the outcome differ: the id alone makes a duplicate, even
  // across tenants.
  Entry again = E("req-1", "t2");
  again.outcome = "failed";
  auto r = (*ledger)->Record(again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDuplicate()));
  EXPECT_EQ(r.error().Message(), "operations: request id already recorded");
  const Duplicate* dup = base::As<Duplicate>(r.error());
  ASSERT_NE(dup, nullptr);
  // The payload is the entry of the first Record (t1, created), not the one just refused (t2,
  // failed).
  EXPECT_EQ(dup->first.tenant_id, "t1");
  EXPECT_EQ(dup->first.outcome, "created");
  EXPECT_EQ(ReadAll(path), before);

  // A reopened ledger refuses it too: the index covers the file.
  auto reopened = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_TRUE(reopened);
  auto r2 = (*reopened)->Record(again);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrDuplicate()));
  EXPECT_EQ(ReadAll(path), before);
}

TEST(LedgerTest, QueryAndRecent) {
  TempDir dir;
  auto ledger = Ledger::Open(dir.Join("ops.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(ledger);
  // Ids r0 to r129, the even ones under t1 and the odd ones under t2, 65 each. The time grows by
  // one second per entry, so the last recorded is also the latest, and the strict After check
  // below can hold.
  for (int i = 0; i < 130; ++i) {
    ASSERT_TRUE((*ledger)->Record(E("r" + std::to_string(i), i % 2 == 0 ? "t1" : "t2", 1000 + i)));
  }
  Ledger& l = **ledger;
  EXPECT_TRUE(l.Query("r3", "").has_value());
  EXPECT_TRUE(l.Query("r3", "t2").has_value());
  // r3 is odd and belongs to t2; t1 gets the same answer as for an id that was never recorded.
  EXPECT_FALSE(l.Query("r3", "t1").has_value());
  // Ids are compared byte for byte, so a different letter case is a different id.
  EXPECT_FALSE(l.Query("R3", "").has_value());
  EXPECT_FALSE(l.Get("missing").has_value());

  struct Case {
    int limit;
    std::string tenant;
    size_t want_len;
    std::string want_first;
  };
  // Limits 0 and -4 become the default 20, and 500 is cut to 100. For t1 the newest entry is r128,
  // the highest even id. The case of 100 for t2 shows that the tenant filter comes before the
  // limit: it yields all 65 of t2's entries, while the newest 100 of the whole ledger, r30 to
  // r129, hold only 50 of them.
  const Case cases[] = {
      {0, "", 20, "r129"},  {-4, "", 20, "r129"},    {500, "", 100, "r129"},
      {5, "t1", 5, "r128"}, {100, "t2", 65, "r129"}, {3, "t3", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.tenant);
    auto got = l.Recent(c.limit, c.tenant);
    ASSERT_EQ(got.size(), c.want_len);
    // front() on an empty vector is undefined, so the t3 case, which expects nothing, ends here.
    if (got.empty()) continue;
    EXPECT_EQ(got.front().request_id, c.want_first);
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_TRUE(got[i - 1].at.After(got[i].at)) << "newest first";
      if (!c.tenant.empty()) {
        EXPECT_EQ(got[i].tenant_id, c.tenant);
      }
    }
  }
}

TEST(LedgerTest, ReopenLoadsEveryEntryInFileOrder) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  {
    auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_TRUE(ledger);
    // The three entries carry the same time, so the order checked below can come only from the
    // order of the lines in the file.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*ledger)->Record(E(id)));
  }
  auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_TRUE(ledger) << ledger.error().Message();
  auto recent = (*ledger)->Recent(10, "");
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].request_id, "c");
  EXPECT_EQ(recent[2].request_id, "a");
  EXPECT_TRUE(recent[2].at.Equal(At(1767225600)));
}

TEST(LedgerTest, TornLastLineIsSetAsideAndTheLedgerStaysUsable) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  {
    auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE((*ledger)->Record(E("a")));
  }
  const std::string whole = ReadAll(path);
  // The start of a line, broken off inside a string and without a newline, as an interrupted
  // append leaves it.
  const std::string torn = "{\"request_id\":\"b\",\"actor_id\":\"al";
  ASSERT_TRUE(base::fs::WriteFile(path, whole + torn, 0600));
  auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_TRUE(ledger) << ledger.error().Message();
  // Open itself cuts the file back to its last whole line, before anything new is recorded.
  EXPECT_EQ(ReadAll(path), whole);
  EXPECT_FALSE((*ledger)->Get("b").has_value());
  // The torn bytes are kept beside the file, never dropped.
  auto names = base::fs::ReadDir(dir.path());
  ASSERT_TRUE(names);
  int side_files = 0;
  for (const base::fs::DirEntry& d : *names) {
    const std::string& n = d.name;
    // The rest of the side file's name is not pinned, so it is found by its prefix; the count then
    // makes sure the tail was set aside once.
    if (n.starts_with("ops.jsonl.torn-")) {
      ++side_files;
      EXPECT_EQ(ReadAll(dir.Join(n)), torn);
    }
  }
  EXPECT_EQ(side_files, 1);
  // The new line must start right after the last whole one. Had the torn bytes stayed, the two
  // would be fused into one undecodable line and the next open would refuse the file.
  ASSERT_TRUE((*ledger)->Record(E("b")));
  auto again = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->Get("b").has_value());
}

// A power loss can keep an append's newline and lose its first sector: a
// last line that begins with zero bytes was never flushed and is set aside;
// followed by another line it is damage.
TEST(LedgerTest, LastLineThatLostItsFirstSectorIsSetAside) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  {
    auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_TRUE(ledger);
    ASSERT_TRUE((*ledger)->Record(E("a")));
  }
  const std::string whole = ReadAll(path);
  // The zeros stand for the lost sector and the 900 bytes for the part that survived. The line
  // does end in a newline, so a missing newline cannot be what marks it as unfinished.
  const std::string lost = std::string(4096, '\0') + std::string(900, 'x') + "\n";
  // Once the damaged line is the whole file and once it follows a good line; both times the file
  // must come back as exactly what stood before the damage.
  for (const std::string& before : {std::string(), whole}) {
    SCOPED_TRACE(before.size());
    ASSERT_TRUE(base::fs::WriteFile(path, before + lost, 0600));
    auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_TRUE(ledger) << ledger.error().Message();
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ((*ledger)->Get("a").has_value(), !before.empty());
  }
  ASSERT_TRUE(base::fs::WriteFile(path, lost + whole, 0600));
  auto refused = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(" line 1 is not readable"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(ReadAll(path), lost + whole);
}

TEST(LedgerTest, DamagedWholeLineRefusesTheOpen) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  const std::string good =
      "{\"request_id\":\"a\",\"actor_id\":\"alice\",\"tenant_id\":\"t1\",\"command\":\"c\","
      "\"outcome\":\"o\",\"at\":\"2026-01-01T00:00:00Z\"}\n";
  struct Case {
    const char* name;
    std::string second;
    std::string want;
  };
  // Each second line ends in a newline, so none of them can pass for a torn tail. The repeated id
  // is the good line itself written twice. Keys match by exact case: REQUEST_ID does not fill
  // request_id, which Validate then finds empty. The overlong line fails while it is being read,
  // so it is reported as a read error.
  const Case cases[] = {
      {"not JSON", "{\"request_id\":\n", "line 2 is not readable"},
      {"blank", "\n", "line 2 is not readable"},
      {"missing field",
       "{\"request_id\":\"b\",\"tenant_id\":\"t1\",\"command\":\"c\",\"outcome\":\"o\","
       "\"at\":\"2026-01-01T00:00:00Z\"}\n",
       "line 2: operations: entry field actor_id is required"},
      {"repeated id", good, "line 2 records request id \"a\" a second time"},
      {"id in another case only",
       "{\"REQUEST_ID\":\"b\",\"actor_id\":\"alice\",\"tenant_id\":\"t1\",\"command\":\"c\","
       "\"outcome\":\"o\",\"at\":\"2026-01-01T00:00:00Z\"}\n",
       "line 2: operations: entry field request_id is required"},
      {"too long", std::string(kMaxLineBytes + 1, 'x') + "\n", "read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = good + c.second;
    ASSERT_TRUE(base::fs::WriteFile(path, content, 0600));
    auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_FALSE(ledger);
    EXPECT_NE(ledger.error().Message().find(c.want), std::string::npos) << ledger.error().Message();
    EXPECT_EQ(ReadAll(path), content) << "a refused ledger is never rewritten";
  }
}

#ifndef _WIN32
TEST(LedgerTest, FifoAtTheNameIsRefused) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // refusal must therefore come without waiting, or the test would hang.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_FALSE(ledger);
  EXPECT_EQ(ledger.error().Message(), "operations: " + path + " is not a regular file");
}
#endif  // !_WIN32

TEST(LedgerTest, FailedAppendIsNotIndexedAndLatchesUntilReopen) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  fsutil::testing::FaultFileSystem fs;
  auto ledger = Ledger::Open(path, fs);
  ASSERT_TRUE(ledger);
  ASSERT_TRUE((*ledger)->Record(E("a")));
  // The flush fails, and so does the cut that would undo the append.
  fs.Fail(fsutil::testing::Op::kSync, path, EIO, 0, 1);
  fs.Fail(fsutil::testing::Op::kTruncate, path, EIO, 0, 1);
  auto r = (*ledger)->Record(E("b"));
  ASSERT_FALSE(r);
  // Because the cut failed as well, the bytes of b may still be in the file. That is what makes
  // this flush failure uncertain; in AppendStepFailuresNameTheirStep the cut after a failed file
  // flush works, and nothing latches.
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  EXPECT_TRUE(r.error().Message().starts_with("operations: sync ledger: ")) << r.error().Message();
  // The index holds acknowledged entries only, so b is unknown here although its line is on disk.
  EXPECT_FALSE((*ledger)->Get("b").has_value());
  // Uncertain: later appends are refused until the file is read back.
  auto r2 = (*ledger)->Record(E("c"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), fsutil::ErrAppendUncertain()));
  // Reading the file back settles what became of b: its line is whole, so it now counts as
  // recorded, and c, refused by the latched ledger, goes through on the new one.
  auto reopened = Ledger::Open(path, fsutil::RealFileSystem());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE((*reopened)->Get("b").has_value()) << "the line reached the file before the sync";
  EXPECT_TRUE((*reopened)->Record(E("c")));
}

// Each step of an append fails in its own words. A failed write or file
// flush is undone before it is reported, so the ledger goes on and no later
// open finds the entry; a failed directory flush is uncertain; a close after
// the flush loses nothing, so it is not reported and the entry is recorded.
TEST(LedgerTest, AppendStepFailuresNameTheirStep) {
  struct Case {
    const char* name;
    fsutil::testing::Op op;
    int errnum;
    bool dir;          // the failure is the directory's, not the file's
    const char* want;  // the error's start; empty: the record succeeds
    bool uncertain;    // the failure latches
    bool in_file;      // the line is in the file afterwards
  };
  const Case cases[] = {
      {"write", fsutil::testing::Op::kWrite, ENOSPC, false, "operations: append entry: ", false,
       false},
      {"file flush", fsutil::testing::Op::kSync, EIO, false, "operations: sync ledger: ", false,
       false},
      {"file flush, disk full", fsutil::testing::Op::kSync, ENOSPC, false,
       "operations: sync ledger: ", false, false},
      {"directory flush", fsutil::testing::Op::kSync, EIO, true, "operations: sync ledger: ", true,
       true},
      {"close", fsutil::testing::Op::kClose, EIO, false, "", false, true},
  };
  // Each case has a directory and a ledger of its own, because a latched ledger would refuse the
  // records of the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("ops.jsonl");
    fsutil::testing::FaultFileSystem fs;
    auto ledger = Ledger::Open(path, fs);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE((*ledger)->Record(E("a")));
    // Set up after a was recorded, so the fault meets the append of b. Both flushes are the same
    // operation, kSync; the path alone tells the directory's flush from the file's.
    fs.Fail(c.op, c.dir ? dir.path() : path, c.errnum, 0, 1);
    auto r = (*ledger)->Record(E("b"));
    // The empty text marks the close case, the one in which Record must succeed.
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE((*ledger)->Get("b").has_value());
      EXPECT_TRUE((*ledger)->Record(E("c"))) << "a failed close does not latch";
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
      EXPECT_EQ(base::Is(r.error(), fsutil::ErrAppendUncertain()), c.uncertain);
      EXPECT_FALSE((*ledger)->Get("b").has_value());
      auto later = (*ledger)->Record(E("c"));
      if (c.uncertain) {
        ASSERT_FALSE(later) << "an uncertain append latches";
        // The latch repeats the first failure word for word instead of making a new message.
        EXPECT_EQ(later.error().Message(), r.error().Message());
      } else {
        EXPECT_TRUE(later) << later.error().Message();
      }
    }
    auto reopened = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_TRUE(reopened) << reopened.error().Message();
    // Read through the real file system, so no fault is in play. After a failed directory flush b
    // is found even though Record answered an error; after an undone write or file flush it is
    // not.
    EXPECT_EQ((*reopened)->Get("b").has_value(), c.in_file);
  }
}

TEST(LedgerTest, FailedOpenWritesNothingAndDoesNotLatch) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  fsutil::testing::FaultFileSystem fs;
  auto ledger = Ledger::Open(path, fs);
  ASSERT_TRUE(ledger);
  // Record opens the file for its append, so a fault set after Ledger::Open meets that later open.
  fs.Fail(fsutil::testing::Op::kOpen, path, EACCES, 0, 1);
  auto r = (*ledger)->Record(E("a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("operations: open ledger: ")) << r.error().Message();
  EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  EXPECT_FALSE((*ledger)->Get("a").has_value());
  // The failed attempt was not indexed, so the same id can be recorded again without being a
  // duplicate.
  EXPECT_TRUE((*ledger)->Record(E("a"))) << "a clean failure leaves the ledger usable";
}

// Runs in the child process: args[0] is the ledger's path and args[1] the first number to use. The
// loop has no end of its own, so returning means a failure, 3 from Open and 4 from Record.
TEVU_CHILD_ROLE(RecordForever) {
  auto ledger = Ledger::Open(args[0], fsutil::RealFileSystem());
  if (!ledger) return 3;
  for (int n = std::stoi(args[1]);; ++n) {
    Entry e = E("req-" + std::to_string(n));
    // Some lines longer than a page, so a kill can land inside one write.
    e.command = std::string(n % 3 == 0 ? 250 : 20, 'c');
    // Both long values must stay within the 256-byte field bound, or Record would refuse them: the
    // command has 250 bytes, and an id such as req-700000 with 200 more has 210.
    e.request_id += std::string(n % 2 == 0 ? 200 : 0, 'p');
    if (!(*ledger)->Record(e)) return 4;
    // Reported after Record succeeded, never before: the parent demands each reported id back, and
    // an entry still being written may rightly be lost.
    base::testing::ReportProgress(e.request_id);
  }
}

// A child records entries in a loop, reporting each request id once Record
// answered it; it is killed at a random moment. Every reopen must load every
// reported entry and never a line fused from two appends.
TEST(LedgerCrashTest, KilledWriterLosesNoReportedEntry) {
  TempDir dir;
  const std::string path = dir.Join("ops.jsonl");
  // The seed is fixed, so the sequence of delays repeats from run to run; where the kill lands
  // inside the child still varies.
  std::mt19937 rng(56);
  std::uniform_int_distribution<int> delay_ms(2, 30);
  // Grows over the rounds, so each reopen is also checked for the entries of the earlier children.
  std::set<std::string> reported;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Each child numbers from its own base, round 0 from 0 and round 1 from 100000. Overlapping
    // ranges would make Record answer a duplicate and the child return 4.
    base::testing::ProgressPipe progress("RecordForever", {path, std::to_string(100000 * round)});
    // Waits for the first reported id, so that the kill lands while the child is recording and not
    // while it is starting.
    const bool recorded = progress.Await();
    if (recorded) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    // The child is killed and waited for before the first assertion, since a failed ASSERT returns
    // from the test at once.
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(exit.killed) << "child exited with " << exit.exit_code;
    ASSERT_TRUE(recorded) << "the child recorded nothing";
    for (const std::string& id : progress.lines()) reported.insert(id);

    // This open also sets aside a tail the kill may have torn, so the next child appends after
    // whole lines.
    auto ledger = Ledger::Open(path, fsutil::RealFileSystem());
    ASSERT_TRUE(ledger) << ledger.error().Message();
    for (const std::string& id : reported) {
      EXPECT_TRUE((*ledger)->Get(id).has_value()) << "reported entry " << id << " was lost";
    }
  }
}

}  // namespace
}  // namespace tevu::operations
