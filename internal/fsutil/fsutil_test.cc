#include "internal/fsutil/fsutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;
using testing::FaultFileSystem;
using testing::Op;

const std::string kUncertain = "fsutil: append outcome is uncertain; reopen and verify the store";

std::string ReadAll(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  EXPECT_TRUE(data) << data.error().Message();
  return data ? *data : std::string();
}

void Write(const std::string& path, std::string_view data) {
  auto r = base::fs::WriteFile(path, data, 0600);
  ASSERT_TRUE(r) << r.error().Message();
}

class AppendTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.Join("log.jsonl");

  // `s` with %p replaced by the log's path and %d by its directory.
  std::string Expand(std::string s) const {
    for (size_t at; (at = s.find("%p")) != std::string::npos;) s.replace(at, 2, path_);
    for (size_t at; (at = s.find("%d")) != std::string::npos;) s.replace(at, 2, dir_);
    return s;
  }
};

TEST_F(AppendTest, CreatesMissingFileWithMode0600) {
  auto r = AppendLineSync(dir_, path_, R"({"a":1})", RealFileSystem());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(path_), "{\"a\":1}\n");
  auto info = base::fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_TRUE(info->is_regular);
}

TEST_F(AppendTest, AppendsAfterExistingLinesAndAtOffsetZeroOfEmptyFile) {
  Write(path_, "one\n");
  ASSERT_TRUE(AppendLineSync(dir_, path_, "two", RealFileSystem()));
  ASSERT_TRUE(AppendLineSync(dir_, path_, "", RealFileSystem()));  // the line is not inspected
  EXPECT_EQ(ReadAll(path_), "one\ntwo\n\n");

  std::string empty = tmp_.Join("empty.jsonl");
  Write(empty, "");
  ASSERT_TRUE(AppendLineSync(dir_, empty, "first", RealFileSystem()));
  EXPECT_EQ(ReadAll(empty), "first\n");
}

TEST_F(AppendTest, ExistingFileKeepsItsMode) {
  Write(path_, "");
  ASSERT_TRUE(base::fs::Chmod(path_, 0640));
  ASSERT_TRUE(AppendLineSync(dir_, path_, "x", RealFileSystem()));
  auto info = base::fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0640u);
}

TEST_F(AppendTest, TornFinalLineIsRefusedAndLatchesTheGuard) {
  Write(path_, "one\ntw");
  AppendGuard guard;
  auto r = guard.AppendLineSync(dir_, path_, "three", RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
  EXPECT_EQ(r.error().Message(),
            kUncertain + ": " + path_ +
                " has an unterminated final record; repair the log boundary before reopening");
  EXPECT_EQ(ReadAll(path_), "one\ntw");  // nothing written
  ASSERT_TRUE(guard.Err().has_value());
  EXPECT_TRUE(guard.Err()->SameAs(r.error()));

  // Repairing the file does not clear the latch: the store must be reopened.
  Write(path_, "one\n");
  FaultFileSystem fs;
  auto again = guard.AppendLineSync(dir_, path_, "three", fs);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(r.error()));
  EXPECT_EQ(fs.Calls(Op::kOpen), 0);  // the file was not touched
  EXPECT_EQ(ReadAll(path_), "one\n");

  // A fresh guard (a reopened store) appends again.
  AppendGuard fresh;
  ASSERT_TRUE(fresh.AppendLineSync(dir_, path_, "three", RealFileSystem()));
  EXPECT_EQ(ReadAll(path_), "one\nthree\n");
  EXPECT_FALSE(fresh.Err().has_value());
}

TEST_F(AppendTest, SymlinkIsRefusedWithoutLatching) {
  std::string target = tmp_.Join("target.jsonl");
  Write(target, "kept\n");
  ASSERT_TRUE(base::fs::Symlink(target, path_));
  AppendGuard guard;
  auto r = guard.AppendLineSync(dir_, path_, "x", RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "fsutil: refusing to append through " + path_ + ": the append target is a symlink");
  EXPECT_FALSE(base::Is(r.error(), ErrAppendUncertain()));
  EXPECT_FALSE(guard.Err().has_value());
  EXPECT_EQ(ReadAll(target), "kept\n");

  // A dangling link is refused the same way, and creates nothing.
  std::string dangling = tmp_.Join("dangling.jsonl");
  ASSERT_TRUE(base::fs::Symlink(tmp_.Join("nowhere"), dangling));
  auto d = guard.AppendLineSync(dir_, dangling, "x", RealFileSystem());
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(), ::testing::HasSubstr("the append target is a symlink"));
  EXPECT_FALSE(base::fs::Lstat(tmp_.Join("nowhere")));

  // The guard is still clear: an append to a real file succeeds.
  ASSERT_TRUE(guard.AppendLineSync(dir_, target, "more", RealFileSystem()));
  EXPECT_EQ(ReadAll(target), "kept\nmore\n");
}

TEST_F(AppendTest, FailedDirectoryFlushAfterCompleteWriteLatches) {
  FaultFileSystem fs;
  fs.Fail(Op::kSync, dir_, EIO);
  AppendGuard guard;
  auto r = guard.AppendLineSync(dir_, path_, "line", fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
  EXPECT_EQ(r.error().Message(), kUncertain + "\nfsutil: flush directory " + dir_ + ": sync " +
                                     dir_ + ": input/output error");
  EXPECT_EQ(ReadAll(path_), "line\n");  // the line is in the file
  ASSERT_TRUE(guard.Err().has_value());

  fs.Reset();
  auto again = guard.AppendLineSync(dir_, path_, "next", fs);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(r.error()));
  EXPECT_EQ(ReadAll(path_), "line\n");
}

// A write, flush or close that fails leaves the line's fate unknown; the
// append cuts the file back to what it held before and flushes that, so the
// failure is a plain one: the file holds no trace of the line, the guard
// stays clear, and a later open cannot adopt a line reported failed.
TEST_F(AppendTest, FailuresFromTheWriteOnAreUndoneBeforeTheyAreReported) {
  struct Case {
    const char* name;
    Op op;  // fails once
    int errnum;
    std::string want;  // %p is the log path
  } cases[] = {
      {"write", Op::kWrite, ENOSPC,
       "fsutil: write %p: write %p: no space left on device; the append was undone"},
      {"file flush", Op::kSync, EIO,
       "fsutil: flush %p: sync %p: input/output error; the append was undone"},
      {"file flush, disk full", Op::kSync, ENOSPC,
       "fsutil: flush %p: sync %p: no space left on device; the append was undone"},
      {"close", Op::kClose, EIO,
       "fsutil: close %p: close %p: input/output error; the append was undone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, "old\n");
    FaultFileSystem fs;
    fs.Fail(c.op, path_, c.errnum, 0, 1);
    AppendGuard guard;
    auto r = guard.AppendLineSync(dir_, path_, "new", fs);
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), ErrAppendUncertain()));
    EXPECT_EQ(r.error().Message(), Expand(c.want));
    EXPECT_FALSE(guard.Err().has_value());
    EXPECT_EQ(ReadAll(path_), "old\n");
    EXPECT_EQ(fs.Calls(Op::kTruncate), 1);
    // The file is as it was, so the same guard appends.
    ASSERT_TRUE(guard.AppendLineSync(dir_, path_, "next", fs));
    EXPECT_EQ(ReadAll(path_), "old\nnext\n");
  }
}

TEST_F(AppendTest, FailuresThatCannotBeUndoneAreUncertainAndLatch) {
  struct Case {
    const char* name;
    std::vector<std::pair<Op, std::string>> fail;  // path empty: the log file
    int errnum;
    std::string want;  // %p is the log path, %d the directory
    std::string want_content;
  } cases[] = {
      {"flush, and the cut's flush",
       {{Op::kSync, ""}},
       EIO,
       kUncertain + ": flush %p: sync %p: input/output error; cutting it back failed: sync %p: "
                    "input/output error",
       "old\n"},
      {"flush, and the cut itself",
       {{Op::kSync, ""}, {Op::kTruncate, ""}},
       EIO,
       kUncertain + ": flush %p: sync %p: input/output error; cutting it back failed: truncate %p: "
                    "input/output error",
       "old\nnew\n"},
      {"close, and the cut's open",
       {{Op::kClose, ""}, {Op::kOpen, ""}},
       EACCES,
       kUncertain + ": close %p: close %p: permission denied; cutting it back failed: open %p: "
                    "permission denied",
       "old\nnew\n"},
      {"directory open",
       {{Op::kOpen, "%d"}},
       EACCES,
       kUncertain + "\nfsutil: open directory %d: open %d: permission denied",
       "old\nnew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, "old\n");
    FaultFileSystem fs;
    for (const auto& [op, path] : c.fail) {
      // The append's own opens of the log (the exclusive create, then the
      // open of the existing file) pass; only the cut's fails.
      const int skip = op == Op::kOpen && path.empty() ? 2 : 0;
      fs.Fail(op, path.empty() ? path_ : Expand(path), c.errnum, skip);
    }
    AppendGuard guard;
    auto r = guard.AppendLineSync(dir_, path_, "new", fs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
    EXPECT_EQ(r.error().Message(), Expand(c.want));
    EXPECT_TRUE(guard.Err().has_value());
    EXPECT_EQ(ReadAll(path_), c.want_content);
  }
}

TEST_F(AppendTest, FailuresBeforeTheWriteAreReportedWithoutLatching) {
  struct Case {
    const char* name;
    Op op;
    int errnum;
    std::string want;
  } cases[] = {
      // The exclusive create fails with something other than "exists".
      {"open", Op::kOpen, EACCES, "open %p: permission denied"},
      {"size", Op::kStat, EIO, "stat %p: input/output error"},
      {"last byte", Op::kReadAt, EIO, "read %p: input/output error"},
      {"lstat", Op::kLstat, EACCES, "lstat %p: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, "old\n");
    FaultFileSystem fs;
    fs.Fail(c.op, path_, c.errnum);
    AppendGuard guard;
    auto r = guard.AppendLineSync(dir_, path_, "new", fs);
    ASSERT_FALSE(r);
    std::string want = c.want;
    want.replace(want.find("%p"), 2, path_);
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_FALSE(base::Is(r.error(), ErrAppendUncertain()));
    EXPECT_FALSE(guard.Err().has_value());
    EXPECT_EQ(ReadAll(path_), "old\n");
    // The cause is gone: the same guard appends.
    fs.Reset();
    ASSERT_TRUE(guard.AppendLineSync(dir_, path_, "new", fs));
    EXPECT_EQ(ReadAll(path_), "old\nnew\n");
  }
}

TEST_F(AppendTest, TornWriteIsCutBackOrRefusedByTheNextAppend) {
  Write(path_, "old\n");
  FaultFileSystem fs;
  fs.TornWrite(path_, 3, ENOSPC);
  AppendGuard guard;
  auto undone = guard.AppendLineSync(dir_, path_, "partial", fs);
  ASSERT_FALSE(undone);
  EXPECT_FALSE(base::Is(undone.error(), ErrAppendUncertain()));
  EXPECT_EQ(ReadAll(path_), "old\n");

  // When the cut fails too the torn bytes stay, and the outcome is uncertain.
  fs.TornWrite(path_, 3, EIO);
  fs.Fail(Op::kTruncate, path_, EIO);
  auto r = guard.AppendLineSync(dir_, path_, "partial", fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
  EXPECT_EQ(ReadAll(path_), "old\npar");

  // A reopened store with a fresh guard meets the torn tail and refuses it
  // rather than extend it.
  AppendGuard reopened;
  auto next = reopened.AppendLineSync(dir_, path_, "next", RealFileSystem());
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().Message(), ::testing::HasSubstr("has an unterminated final record"));
  EXPECT_EQ(ReadAll(path_), "old\npar");
}

TEST_F(AppendTest, MissingDirectoryFailsTheOpen) {
  std::string missing = tmp_.Join("no/such/log.jsonl");
  auto r = AppendLineSync(tmp_.Join("no/such"), missing, "x", RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::Is(r.error(), base::fs::ErrNotExist()));
  EXPECT_FALSE(base::Is(r.error(), ErrAppendUncertain()));
}

TEST_F(AppendTest, DirectoryIsFlushedOnlyForANewEntryOrAGuardsFirstAppend) {
  // Every directory open fails from here on, so an append that flushes the
  // directory reports it.
  FaultFileSystem fs;
  fs.Fail(Op::kOpen, dir_, EACCES);

  // A new file's entry must be made durable.
  auto created = AppendLineSync(dir_, path_, "first", fs);
  ASSERT_FALSE(created);
  EXPECT_TRUE(base::Is(created.error(), ErrAppendUncertain()));

  // Appending to an existing file changes no directory.
  auto existing = AppendLineSync(dir_, path_, "second", fs);
  ASSERT_TRUE(existing) << existing.error().Message();
  EXPECT_EQ(ReadAll(path_), "first\nsecond\n");

  // A fresh guard flushes the directory once per file: the file may come
  // from a run that stopped before flushing it.
  fs.Reset();
  AppendGuard guard;
  ASSERT_TRUE(guard.AppendLineSync(dir_, path_, "third", fs));
  fs.Fail(Op::kOpen, dir_, EACCES);
  for (const char* line : {"fourth", "fifth"}) {
    auto r = guard.AppendLineSync(dir_, path_, line, fs);
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(ReadAll(path_), "first\nsecond\nthird\nfourth\nfifth\n");

  // Another file through the same guard is a first append again.
  auto other = guard.AppendLineSync(dir_, tmp_.Join("other.jsonl"), "x", fs);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrAppendUncertain()));
  EXPECT_TRUE(guard.Err().has_value());
}

TEST_F(AppendTest, SeveralLinesGoInOneWriteAndOneFlush) {
  Write(path_, "old\n");
  FaultFileSystem fs;
  AppendGuard guard;
  const std::string_view lines[] = {"a", std::string_view(), "c"};
  auto r = guard.AppendLinesSync(dir_, path_, lines, fs);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(path_), "old\na\n\nc\n");
  EXPECT_EQ(fs.Calls(Op::kWrite), 1);
  EXPECT_EQ(fs.Calls(Op::kSync), 2);  // the file, and the directory on the guard's first append

  // No lines: nothing is opened.
  const int opens = fs.Calls(Op::kOpen);
  ASSERT_TRUE(guard.AppendLinesSync(dir_, path_, {}, fs));
  EXPECT_EQ(fs.Calls(Op::kOpen), opens);
}

TEST_F(AppendTest, SeveralLinesShareOneOutcome) {
  const std::string_view lines[] = {"a", "b"};
  {
    SCOPED_TRACE("torn tail");
    Write(path_, "old\npar");
    AppendGuard guard;
    auto r = guard.AppendLinesSync(dir_, path_, lines, RealFileSystem());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
    EXPECT_EQ(ReadAll(path_), "old\npar");
  }
  {
    SCOPED_TRACE("torn write");
    Write(path_, "old\n");
    FaultFileSystem fs;
    fs.TornWrite(path_, 3, EIO);
    fs.Fail(Op::kTruncate, path_, EIO);
    AppendGuard guard;
    auto r = guard.AppendLinesSync(dir_, path_, lines, fs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
    EXPECT_EQ(ReadAll(path_), "old\na\nb");
    // Latched: the next batch touches nothing.
    auto again = guard.AppendLinesSync(dir_, path_, lines, fs);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameAs(r.error()));
    EXPECT_EQ(ReadAll(path_), "old\na\nb");
  }
}

// The calls of the ops a test watches, so that a later count shows what a
// step cost.
std::map<Op, int> CallsOf(const FaultFileSystem& fs) {
  std::map<Op, int> out;
  for (Op op : {Op::kOpen, Op::kLstat, Op::kStat, Op::kReadAt, Op::kWrite, Op::kSync, Op::kClose,
                Op::kChmod}) {
    out[op] = fs.Calls(op);
  }
  return out;
}

std::map<Op, int> CallsSince(const FaultFileSystem& fs, const std::map<Op, int>& before) {
  std::map<Op, int> out;
  for (const auto& [op, n] : CallsOf(fs)) {
    if (n != before.at(op)) out[op] = n - before.at(op);
  }
  return out;
}

// A guard that keeps its files open appends to a file it appended to before
// with one write and one flush each: no open, no status or last-byte read,
// no directory flush, no close.
TEST_F(AppendTest, KeptFileTakesLaterAppendsAsOneWriteAndOneFlush) {
  Write(path_, "old\n");
  FaultFileSystem fs;
  AppendGuard guard(4);
  ASSERT_TRUE(guard.AppendLineSync(dir_, path_, "a", fs));
  const std::map<Op, int> before = CallsOf(fs);
  for (const char* line : {"b", "c"}) ASSERT_TRUE(guard.AppendLineSync(dir_, path_, line, fs));
  EXPECT_EQ(ReadAll(path_), "old\na\nb\nc\n");
  EXPECT_EQ(CallsSince(fs, before), (std::map<Op, int>{{Op::kWrite, 2}, {Op::kSync, 2}}));

  // Released, the file is closed, and the next append opens it and checks
  // its boundary again.
  guard.Release(path_);
  EXPECT_EQ(fs.Calls(Op::kClose), before.at(Op::kClose) + 1);
  Write(path_, "old\na\nb\nc\npar");
  auto torn = guard.AppendLineSync(dir_, path_, "d", fs);
  ASSERT_FALSE(torn);
  EXPECT_TRUE(base::Is(torn.error(), ErrAppendUncertain()));
}

TEST_F(AppendTest, GuardClosesTheFileUsedLongestAgoBeyondItsBound) {
  FaultFileSystem fs;
  AppendGuard guard(2);
  const std::string a = tmp_.Join("a.jsonl"), b = tmp_.Join("b.jsonl"), c = tmp_.Join("c.jsonl");
  for (const std::string& p : {a, b, a, c}) ASSERT_TRUE(guard.AppendLineSync(dir_, p, "x", fs));
  // b was used longest ago when c came: a and c are still open.
  const int opens = fs.Calls(Op::kOpen);
  for (const std::string& p : {a, c}) ASSERT_TRUE(guard.AppendLineSync(dir_, p, "y", fs));
  EXPECT_EQ(fs.Calls(Op::kOpen), opens);
  ASSERT_TRUE(guard.AppendLineSync(dir_, b, "y", fs));
  EXPECT_GT(fs.Calls(Op::kOpen), opens);
  EXPECT_EQ(ReadAll(a), "x\nx\ny\n");
  EXPECT_EQ(ReadAll(b), "x\ny\n");
  EXPECT_EQ(ReadAll(c), "x\ny\n");
}

// A kept file whose write or flush fails is settled as any append is: cut
// back to the length its last append left, and flushed, before the failure
// is reported; a cut that fails too makes the outcome uncertain. Either way
// the kept file is closed, so the next append opens and checks it again.
TEST_F(AppendTest, KeptFileThatFailsIsClosedAndCutBackBeforeItIsReported) {
  struct Case {
    const char* name;
    Op op;
    int times;  // failures of `op` on the log: the append's own, then the cut's
    std::string want;
    bool uncertain;
    std::string want_content;
  } cases[] = {
      {"write", Op::kWrite, 1,
       "fsutil: write %p: write %p: no space left on device; the append was undone", false,
       "old\na\n"},
      {"flush", Op::kSync, 1,
       "fsutil: flush %p: sync %p: no space left on device; the append was undone", false,
       "old\na\n"},
      {"flush, and the cut's flush", Op::kSync, 2,
       kUncertain + ": flush %p: sync %p: no space left on device; cutting it back failed: sync "
                    "%p: no space left on device",
       true, "old\na\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, "old\n");
    FaultFileSystem fs;
    AppendGuard guard(4);
    ASSERT_TRUE(guard.AppendLineSync(dir_, path_, "a", fs));
    const int closes = fs.Calls(Op::kClose), opens = fs.Calls(Op::kOpen);
    fs.Fail(c.op, path_, ENOSPC, 0, c.times);
    auto r = guard.AppendLineSync(dir_, path_, "new", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), Expand(c.want));
    EXPECT_EQ(base::Is(r.error(), ErrAppendUncertain()), c.uncertain);
    EXPECT_EQ(guard.Err().has_value(), c.uncertain);
    EXPECT_EQ(ReadAll(path_), c.want_content);
    // The kept file and the cut's own handle are both closed.
    EXPECT_EQ(fs.Calls(Op::kClose) - closes, 2);
    if (c.uncertain) continue;
    ASSERT_TRUE(guard.AppendLineSync(dir_, path_, "next", fs));
    EXPECT_GT(fs.Calls(Op::kOpen), opens + 1);  // the cut's open, then the append's own
    EXPECT_EQ(ReadAll(path_), "old\na\nnext\n");
  }
}

TEST_F(AppendTest, OpenAppendCreatesReadableAppendingFile) {
  auto f = OpenAppend(path_, RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write("a\n"));
  ASSERT_TRUE((*f)->Close());
  auto info = base::fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);

  auto again = OpenAppend(path_, RealFileSystem());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Write("b\n"));  // lands at the end
  char buf[4] = {};
  auto n = (*again)->ReadAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "a\nb\n");
  ASSERT_TRUE((*again)->Close());
}

TEST(SyncTest, SyncDirErrorsNameTheDirectory) {
  TempDir tmp;
  EXPECT_TRUE(SyncDir(tmp.path(), RealFileSystem()));
  std::string missing = tmp.Join("missing");
  auto r = SyncDir(missing, RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fsutil: open directory " + missing + ": open " + missing +
                                     ": no such file or directory");
  EXPECT_TRUE(base::Is(r.error(), base::fs::ErrNotExist()));

  FaultFileSystem fs;
  fs.Fail(Op::kSync, tmp.path(), EIO);
  auto flush = SyncDir(tmp.path(), fs);
  ASSERT_FALSE(flush);
  EXPECT_EQ(flush.error().Message(), "fsutil: flush directory " + tmp.path() + ": sync " +
                                         tmp.path() + ": input/output error");
  EXPECT_EQ(fs.Calls(Op::kClose), 1);  // closed in every case
}

TEST(SyncTest, SyncFileFlushesAnOpenFileAndRefusesAClosedOne) {
  TempDir tmp;
  auto f = RealFileSystem().Open(tmp.Join("a"),
                                 base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("x"));
  EXPECT_TRUE(SyncFile(**f));
  ASSERT_TRUE((*f)->Close());
  auto closed = SyncFile(**f);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::fs::ErrClosed()));
}

// The operating system's file system as RealFileSystem() is, its MkdirAll
// included, with every flush noted as the flushed path and the entries it
// then held, and the flush of `fail_flush` failed with EIO.
class FlushNotingFileSystem final : public ForwardingFileSystem {
 public:
  FlushNotingFileSystem() : ForwardingFileSystem(RealFileSystem()) {}

  base::Result<std::unique_ptr<File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                           uint32_t mode) override {
    auto f = inner().Open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<File>(std::make_unique<NotedFile>(*this, *std::move(f)));
  }
  base::Result<void> MkdirAll(std::string_view path, uint32_t mode) override {
    return MkdirAllOnDisk(path, mode, *this);
  }

  std::vector<std::string> flushes;
  std::string fail_flush;

 private:
  class NotedFile final : public ForwardingFile {
   public:
    NotedFile(FlushNotingFileSystem& fs, std::unique_ptr<File> f)
        : ForwardingFile(std::move(f)), fs_(fs) {}
    base::Result<void> Sync() override {
      if (Name() == fs_.fail_flush) return base::fs::PathError("sync", Name(), EIO);
      std::string noted = Name() + ":";
      auto entries = base::fs::ReadDir(Name());
      for (const base::fs::DirEntry& e : entries.value_or(std::vector<base::fs::DirEntry>())) {
        noted += " " + e.name;
      }
      fs_.flushes.push_back(noted);
      return inner().Sync();
    }

   private:
    FlushNotingFileSystem& fs_;
  };
};

TEST(MkdirAllTest, EachMadeDirectoryIsFlushedIntoItsParentBeforeTheNext) {
  TempDir tmp;
  FlushNotingFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll(tmp.Join("a/b/c"), 0700));
  EXPECT_TRUE(base::fs::Stat(tmp.Join("a/b/c")).value_or(base::fs::FileInfo{}).is_dir);
  EXPECT_THAT(fs.flushes, ::testing::ElementsAre(tmp.path() + ": a", tmp.Join("a") + ": b",
                                                 tmp.Join("a/b") + ": c"));

  // Only what this call makes is flushed; a trailing slash names the same
  // directory.
  fs.flushes.clear();
  ASSERT_TRUE(fs.MkdirAll(tmp.Join("a/b/c"), 0700));
  ASSERT_TRUE(fs.MkdirAll(tmp.Join("a/d") + "/", 0700));
  EXPECT_THAT(fs.flushes, ::testing::ElementsAre(tmp.Join("a") + ": b d"));
}

TEST(MkdirAllTest, DirectoryWhoseParentCannotBeFlushedIsRemovedAndMadeAgainLater) {
  TempDir tmp;
  FlushNotingFileSystem fs;
  fs.fail_flush = tmp.Join("a");
  auto r = fs.MkdirAll(tmp.Join("a/b"), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fsutil: flush directory " + tmp.Join("a") + ": sync " +
                                     tmp.Join("a") + ": input/output error");
  // The directory made before it is flushed and stays; the one whose entry
  // is not durable is gone, so the next call makes and flushes it.
  EXPECT_TRUE(base::fs::Stat(tmp.Join("a")));
  EXPECT_TRUE(base::Is(base::fs::Stat(tmp.Join("a/b")).error(), base::fs::ErrNotExist()));
  fs.fail_flush.clear();
  fs.flushes.clear();
  ASSERT_TRUE(fs.MkdirAll(tmp.Join("a/b"), 0700));
  EXPECT_THAT(fs.flushes, ::testing::ElementsAre(tmp.Join("a") + ": b"));
}

TEST(MkdirAllTest, FileInThePathIsRefusedAndNothingIsMade) {
  TempDir tmp;
  Write(tmp.Join("f"), "x");
  FlushNotingFileSystem fs;
  for (const std::string& path : {tmp.Join("f"), tmp.Join("f/g/h")}) {
    SCOPED_TRACE(path);
    auto r = fs.MkdirAll(path, 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "mkdir " + tmp.Join("f") + ": not a directory");
  }
  EXPECT_TRUE(fs.flushes.empty());
}

}  // namespace
}  // namespace tevu::fsutil

namespace tevu::fsutil {
namespace {

class ReplaceFileTest : public ::testing::Test {
 protected:
  // The names in the directory other than the target.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    auto entries = base::fs::ReadDir(tmp_.path());
    EXPECT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name != "state.json") names.push_back(e.name);
    }
    return names;
  }

  TempDir tmp_;
  std::string path_ = tmp_.Join("state.json");
};

TEST_F(ReplaceFileTest, ReplacesContentWithMode0600AndLeavesNoTemporaryFile) {
  Write(path_, "old\n");
  ASSERT_TRUE(base::fs::Chmod(path_, 0644));
  auto r = ReplaceFile(path_, "new\n", {}, RealFileSystem());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(path_), "new\n");
  EXPECT_EQ(base::fs::Stat(path_)->mode, 0600u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ReplaceFileTest, FailureBeforeTheRenameKeepsTheOldContent) {
  struct Case {
    Op op;
    ReplaceStage stage;
  } cases[] = {
      {Op::kWrite, ReplaceStage::kWrite},   {Op::kSync, ReplaceStage::kSync},
      {Op::kClose, ReplaceStage::kClose},   {Op::kChmod, ReplaceStage::kChmod},
      {Op::kRename, ReplaceStage::kRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    Write(path_, "old\n");
    FaultFileSystem fs;
    fs.Fail(c.op, "", EIO);
    auto r = ReplaceFile(path_, "new\n", {}, fs);
    ASSERT_FALSE(r);
    const ReplaceFailure* why = base::As<ReplaceFailure>(r.error());
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->stage, c.stage);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("input/output error"));
    EXPECT_EQ(ReadAll(path_), "old\n");
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(ReplaceFileTest, FailedDirectoryFlushReportsButKeepsTheNewContent) {
  FaultFileSystem fs;
  fs.Fail(Op::kSync, tmp_.path(), EIO);
  auto r = ReplaceFile(path_, "new\n", {}, fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<ReplaceFailure>(r.error())->stage, ReplaceStage::kSyncDir);
  EXPECT_EQ(ReadAll(path_), "new\n");
}

// A store that holds its directory's lock replaces its own files without
// looking at the target and, under a umask that leaves 0600 whole, without
// setting the mode again: the same content, mode and directory as the full
// replacement, for every target such a store can meet.
TEST_F(ReplaceFileTest, KnownTargetAndExactModeReplaceAsTheFullStepsDo) {
#ifndef _WIN32
  const mode_t saved = ::umask(077);
#endif
  struct Case {
    const char* name;
    const char* before;  // the target's content, or nullptr for none
    bool link;           // the target is a symbolic link to a file holding `before`
  } cases[] = {
      {"absent", nullptr, false},
      {"regular", "old\n", false},
      {"empty", "", false},
      {"link", "old\n", true},
  };
  struct Options {
    bool known, exact;
  } options[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    for (const Options& o : options) {
      SCOPED_TRACE(::testing::Message() << c.name << " known=" << o.known << " exact=" << o.exact);
#ifdef _WIN32
      if (c.link) continue;  // making a link there needs a privilege tests do not have
#endif
      ASSERT_TRUE(base::fs::RemoveAll(path_));
      const std::string aside = tmp_.Join("aside");
      ASSERT_TRUE(base::fs::RemoveAll(aside));
      if (c.before != nullptr && c.link) {
        Write(aside, c.before);
        ASSERT_TRUE(base::fs::Symlink(aside, path_));
      } else if (c.before != nullptr) {
        Write(path_, c.before);
        ASSERT_TRUE(base::fs::Chmod(path_, 0644));
      }
      FaultFileSystem fs;
      ReplaceOptions opts;
      opts.target_known = o.known;
      opts.created_mode_exact = o.exact && CreatedModeExact(0600);
      auto r = ReplaceFile(path_, "new\n", opts, fs);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(ReadAll(path_), "new\n");
      EXPECT_EQ(base::fs::Lstat(path_)->mode, 0600u);
      EXPECT_TRUE(base::fs::Lstat(path_)->is_regular);
      if (c.link) {
        EXPECT_EQ(ReadAll(aside), c.before);  // the link is replaced, not written through
      }
      std::vector<std::string> left = Leftovers();
      std::erase(left, "aside");
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(fs.Calls(Op::kLstat) == 0, o.known);
      EXPECT_EQ(fs.Calls(Op::kChmod) == 0, opts.created_mode_exact);
    }
  }
#ifndef _WIN32
  ::umask(saved);
#endif
}

TEST(CreatedModeExactTest, TrueOnlyWhenTheUmaskLeavesTheModeWhole) {
#ifdef __linux__
  struct Case {
    mode_t umask;
    uint32_t mode;
    bool exact;
  } cases[] = {
      {022, 0600, true},   {077, 0600, true},   {0, 0600, true},     {0177, 0600, true},
      {0277, 0600, false}, {0400, 0600, false}, {0200, 0600, false}, {022, 0644, true},
      {022, 0664, false},  {0, 0777, true},
  };
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    ::umask(c.umask);
    EXPECT_EQ(CreatedModeExact(c.mode), c.exact);
  }
  ::umask(saved);
#else
  EXPECT_FALSE(CreatedModeExact(0600));
#endif
}

TEST_F(ReplaceFileTest, NamedTemporaryFileAndExistingTemporaryRefused) {
  Write(tmp_.Join(".mine"), "in the way");
  auto r = ReplaceFile(path_, "new\n", {.temp_name = ".mine"}, RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<ReplaceFailure>(r.error())->stage, ReplaceStage::kCreate);
  EXPECT_TRUE(base::Is(r.error(), base::fs::ErrExist()));
  EXPECT_EQ(ReadAll(tmp_.Join(".mine")), "in the way");
}

}  // namespace
}  // namespace tevu::fsutil

namespace tevu::fsutil {
namespace {

TEST(ReadFileAtMostTest, ReadsUpToOneByteBeyondTheLimit) {
  base::testing::TempDir tmp;
  const std::string path = tmp.Join("data");
  // Longer than the read buffer, so the bound is met across several reads.
  const std::string content(200 * 1024 + 7, 'x');
  Write(path, content);
  struct Case {
    size_t limit;
    size_t want;
  } cases[] = {
      {content.size(), content.size()},       // exactly the limit: all of it
      {content.size() + 10, content.size()},  // under the limit
      {content.size() - 1, content.size()},   // one over: limit + 1 bytes
      {64 * 1024, 64 * 1024 + 1},             // far over: stops at limit + 1
      {0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    base::Result<std::string> got = ReadFileAtMost(path, c.limit, RealFileSystem());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, content.substr(0, c.want));
  }
  base::Result<std::string> missing = ReadFileAtMost(tmp.Join("absent"), 10, RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::fs::ErrNotExist()));
}

}  // namespace
}  // namespace tevu::fsutil
