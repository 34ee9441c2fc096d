#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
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

}  // namespace
}  // namespace tevu::tevuctl::journal
