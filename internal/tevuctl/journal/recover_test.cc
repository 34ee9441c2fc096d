#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::journal {
namespace {

using ::testing::HasSubstr;

// A repair reads, sets aside and cuts through the command's file system
// alone: in memory, the torn last line is kept in its side file there, the
// journal reopens verified, and the disk holds nothing.
TEST(JournalRecoverOnMemory, SetsTheTornLineAsideThroughTheFileSystem) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string dir = "/mem/journal";
  testing::WriteJournal(dir, {{.intent = "i-1", .decided = 10}, {.intent = "i-2", .decided = 20}},
                        {}, fs);
  const std::string records = journal::RecordPath(dir, "acme");
  std::optional<std::string> whole = fs.Contents(records);
  ASSERT_TRUE(whole.has_value());
  {
    using base::fs::OpenFlag;
    auto f = fs.Open(records, OpenFlag::kWrite | OpenFlag::kAppend, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write(std::string(5000, 'x')));  // an unfinished append, over a page
    ASSERT_TRUE((*f)->Close());
  }

  testing::Ran r = testing::RunArgs({"journal", "recover", "--journal", dir}, "", fs);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "journal " + dir +
                       " verified and repaired where an interrupted writer left it; nothing was "
                       "added\n");
  EXPECT_EQ(fs.Contents(records), whole);
  auto entries = fs.ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  int side_files = 0;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name.find(".torn-") != std::string::npos) ++side_files;
  }
  EXPECT_EQ(side_files, 1);
  auto reopened = journal::NewFileStoreReadOnly(dir, fs);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE((*reopened)->Close());
  EXPECT_FALSE(base::fs::Stat("/mem"));
}

// A reader in the middle of asking whether a writer holds the journal, while
// recover runs over the journal's torn last line: recover takes the lock
// once the question is over and repairs, rather than reading the reader's
// question as a writer at work and calling the journal sound.
TEST(JournalRecoverOnMemory, RepairsBesideAReaderAskingAboutTheLock) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string dir = "/mem/journal";
  testing::WriteJournal(dir, {{.intent = "i-1", .decided = 10}}, {}, fs);
  const std::string records = journal::RecordPath(dir, "acme");
  const std::optional<std::string> whole = fs.Contents(records);
  {
    using base::fs::OpenFlag;
    auto f = fs.Open(records, OpenFlag::kWrite | OpenFlag::kAppend, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write(std::string(5000, 'x')));
    ASSERT_TRUE((*f)->Close());
  }
  using fsutil::testing::Call;
  using fsutil::testing::Op;
  auto is_lock = [](const Call& c) { return c.path.ends_with("/store.lock"); };
  std::promise<void> holding, release, released;
  fsutil::testing::FaultFileSystem reader_fs(fs);
  bool held = false;
  reader_fs.OnCall(
      [&](const Call& c) {
        if (held || c.op != Op::kClose || !is_lock(c)) return;
        held = true;
        holding.set_value();
        release.get_future().wait();
      },
      [&, done = false](const Call& c) mutable {
        if (done || c.op != Op::kClose || !is_lock(c)) return;
        done = true;
        released.set_value();
      });
  std::thread reader([&] { (void)journal::NewFileStoreReadOnly(dir, reader_fs); });
  holding.get_future().wait();
  fsutil::testing::FaultFileSystem recover_fs(fs);
  bool met = false;
  recover_fs.OnCall({}, [&](const Call& c) {
    if (met || c.op != Op::kLock) return;
    met = true;
    release.set_value();
    released.get_future().wait();
  });
  testing::Ran r = testing::RunArgs({"journal", "recover", "--journal", dir}, "", recover_fs);
  reader.join();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(met);
  EXPECT_EQ(r.out, "journal " + dir +
                       " verified and repaired where an interrupted writer left it; nothing was "
                       "added\n");
  EXPECT_EQ(fs.Contents(records), whole);
}

// Appends `tail` to the acme records of the journal at `dir`: an append
// never finished.
void TearLastLine(const std::string& dir, fsutil::FileSystem& fs) {
  using base::fs::OpenFlag;
  auto f = fs.Open(journal::RecordPath(dir, "acme"), OpenFlag::kWrite | OpenFlag::kAppend, 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write(std::string(5000, 'x')));
  ASSERT_TRUE((*f)->Close());
}

// Beside a lock held by another: a reader's shared hold lets a sound
// journal be verified and, where a repair is due, is named for what it is
// (no writer, and a later run gets the lock); a writer's lock refuses both.
TEST(JournalRecoverOnMemory, BesideAnotherHoldOfTheLock) {
  struct Case {
    const char* name;
    bool shared;  // a reader's hold, else a writer's lock
    bool torn;
    int code;
    std::string out;  // with DIR for the directory
    std::string err;
  };
  const Case cases[] = {
      {"a reader, a sound journal", true, false, 0,
       "journal DIR verified; nothing needed repair; nothing was added\n", ""},
      {"a reader, a torn journal", true, true, 1, "",
       "tevuctl journal recover: journal: store directory DIR is held by readers, not open by "
       "another writer; run again once they are done\n"},
      {"a writer, a sound journal", false, false, 1, "",
       "tevuctl journal recover: journal: store directory DIR is already open by another writer\n"},
      {"a writer, a torn journal", false, true, 1, "",
       "tevuctl journal recover: journal: store directory DIR is already open by another writer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::MemoryFileSystem fs;
    const std::string dir = "/mem/journal";
    testing::WriteJournal(dir, {{.intent = "i-1", .decided = 10}}, {}, fs);
    if (c.torn) TearLastLine(dir, fs);
    const std::optional<std::string> records = fs.Contents(journal::RecordPath(dir, "acme"));
    auto other = fs.OpenLockFile(dir + "/store.lock");
    ASSERT_TRUE(other) << other.error().Message();
    ASSERT_TRUE(c.shared ? (*other)->LockShared() : (*other)->LockExclusive());
    testing::Ran r = testing::RunArgs({"journal", "recover", "--journal", dir}, "", fs);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, base::text::ReplaceAll(c.out, "DIR", dir));
    EXPECT_EQ(r.err, base::text::ReplaceAll(c.err, "DIR", dir));
    EXPECT_EQ(fs.Contents(journal::RecordPath(dir, "acme")), records);
    ASSERT_TRUE((*other)->Close());
  }
}

// Where there is no lock file, the read-only verification makes none: a
// sound journal is verified and a damaged one refused, the folder as it was.
TEST(JournalRecoverOnMemory, AVerificationWithoutALockFileMakesNone) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    fsutil::testing::MemoryFileSystem fs;
    const std::string dir = "/mem/journal";
    testing::WriteJournal(dir, {{.intent = "i-1", .decided = 10}}, {}, fs);
    ASSERT_TRUE(fs.Remove(dir + "/store.lock"));
    if (damaged) {
      const std::string records = journal::RecordPath(dir, "acme");
      std::string data = *fs.Contents(records);
      data.replace(data.find("i-1"), 3, "i-9");
      auto f = fs.Open(records, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kTruncate, 0600);
      ASSERT_TRUE(f && (*f)->Write(data) && (*f)->Close());
    }
    testing::Ran r = testing::RunArgs({"journal", "recover", "--journal", dir}, "", fs);
    if (damaged) {
      EXPECT_EQ(r.code, 1);
      EXPECT_THAT(r.err, HasSubstr("journal: stored file failed integrity verification"));
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "journal " + dir + " verified; nothing needed repair; nothing was added\n");
    }
    EXPECT_FALSE(fs.Lstat(dir + "/store.lock"));
  }
}

// A journal in a folder this run cannot write (every call that would write
// there refused as on a read-only file system; the folder exists, so making
// it makes nothing): a sound one is verified, whether it holds a lock file,
// one this run may not open (another user's), or none and none can be made; only one with something
// to repair is refused for want of the writer's lock, and the folder stays
// as it was.
TEST(JournalRecoverOnMemory, AReadOnlyFolderIsRefusedOnlyWhenSomethingNeedsRepair) {
  struct Case {
    const char* name;
    bool lock_file;
    bool denied;  // the lock file may not be opened
    bool torn;
    int code;
    std::string out;  // with DIR for the directory
    std::string err;
  };
  const Case cases[] = {
      {"sound, no lock file", false, false, false, 0,
       "journal DIR verified; nothing needed repair; nothing was added\n", ""},
      {"sound, a lock file", true, false, false, 0,
       "journal DIR verified; nothing needed repair; nothing was added\n", ""},
      {"sound, another user's lock file", true, true, false, 0,
       "journal DIR verified; nothing needed repair; nothing was added\n", ""},
      {"torn, another user's lock file", true, true, true, 1, "",
       "tevuctl journal recover: journal: open store lock DIR/store.lock: open "
       "DIR/store.lock: read-only file system\n"},
      {"torn, no lock file", false, false, true, 1, "",
       "tevuctl journal recover: journal: open store lock DIR/store.lock: open "
       "DIR/store.lock: read-only file system\n"},
  };
  using fsutil::testing::Op;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::MemoryFileSystem mem;
    const std::string dir = "/mem/journal";
    testing::WriteJournal(dir, {{.intent = "i-1", .decided = 10}}, {}, mem);
    ASSERT_TRUE(mem.Remove(dir + "/store.lock"));
    if (c.lock_file) {
      auto f = mem.OpenLockFile(dir + "/store.lock");
      ASSERT_TRUE(f && (*f)->Close());
    }
    if (c.torn) TearLastLine(dir, mem);
    auto tree = [&mem, &dir] {
      std::map<std::string, std::optional<std::string>> out;
      for (const base::fs::DirEntry& e :
           mem.ReadDir(dir).value_or(std::vector<base::fs::DirEntry>())) {
        out[e.name] = mem.Contents(dir + "/" + e.name);
      }
      return out;
    };
    const auto before = tree();
    fsutil::testing::FaultFileSystem fs(mem);
    for (Op op : {Op::kOpenLockFile, Op::kWrite, Op::kRename, Op::kRemove, Op::kTruncate,
                  Op::kChmod, Op::kMkdirTemp, Op::kRemoveAll}) {
      fs.Fail(op, "", EROFS);
    }
    if (c.denied) fs.Fail(Op::kOpen, dir + "/store.lock", EACCES);
    testing::Ran r = testing::RunArgs({"journal", "recover", "--journal", dir}, "", fs);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, base::text::ReplaceAll(c.out, "DIR", dir));
    EXPECT_EQ(r.err, base::text::ReplaceAll(c.err, "DIR", dir));
    EXPECT_EQ(tree(), before);
  }
}

}  // namespace
}  // namespace tevu::tevuctl::journal
