#include "internal/demo/watched_file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::demo {
namespace {

using fsutil::testing::Op;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A store over the watched file system settles a failed append as it would
// over the one beneath: the torn line is cut back, and the failure is kept.
TEST(WatchedFileSystemTest, AFailedAppendIsCutBackAndItsFailureKept) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("records.jsonl");
  fsutil::testing::FaultFileSystem faults;
  WatchedFileSystem watched(faults);
  ASSERT_TRUE(fsutil::AppendLineSync(dir.path(), path, R"({"n":1})", watched));

  faults.TornWrite(path, 5, EIO);
  base::Result<void> r = fsutil::AppendLineSync(
      dir.path(), path, R"({"n":2,"pad":")" + std::string(6000, 'x') + "\"}", watched);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain())) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("the append was undone"));
  base::Result<std::string> left = base::fs::ReadFile(path);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "{\"n\":1}\n");
  EXPECT_EQ(faults.Calls(Op::kTruncate), 1);
  EXPECT_THAT(watched.TakeFailures(), ElementsAre(HasSubstr("write " + path)));
}

// Every call reaches the file system beneath, the ones nothing watches
// included.
TEST(WatchedFileSystemTest, PassesEveryCallOn) {
  base::testing::TempDir dir;
  fsutil::testing::FaultFileSystem faults;
  WatchedFileSystem watched(faults);
  const std::string sub = dir.Join("a/b");
  ASSERT_TRUE(watched.MkdirAll(sub, 0700));
  ASSERT_TRUE(watched.ReadDir(dir.path()));
  ASSERT_TRUE(watched.Stat(sub));
  auto lock = watched.OpenLockFile(dir.Join("store.lock"));
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->LockExclusive());
  ASSERT_TRUE((*lock)->Close());
  ASSERT_TRUE(watched.RenameFile(dir.Join("store.lock"), dir.Join("moved")));
  for (Op op :
       {Op::kMkdirAll, Op::kReadDir, Op::kStatPath, Op::kOpenLockFile, Op::kLock, Op::kRename}) {
    EXPECT_EQ(faults.Calls(op), 1) << static_cast<int>(op);
  }
  EXPECT_TRUE(watched.TakeFailures().empty());
}

}  // namespace
}  // namespace tevu::demo
