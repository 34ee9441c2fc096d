#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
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

}  // namespace
}  // namespace tevu::tevuctl::journal
