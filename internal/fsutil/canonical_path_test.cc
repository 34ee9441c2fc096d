#include "internal/fsutil/canonical_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;

#ifndef _WIN32
// Links resolved, a missing file named in its resolved directory, and a
// dangling link taken as a missing file or refused as the caller says.
TEST(CanonicalPathTest, ResolvesLinksAndNamesAMissingFileInItsDirectory) {
  TempDir tmp;
  const std::string root = *base::fs::RealPath(tmp.path());
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Join("real"), 0700));
  ASSERT_TRUE(base::fs::WriteFile(tmp.Join("real/file"), "x", 0600));
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("real"), tmp.Join("dirlink")));
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("real/file"), tmp.Join("filelink")));
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("nowhere"), tmp.Join("dirlink/dangling")));
  struct Case {
    std::string path;
    DanglingLink dangling;
    std::string want;  // empty: refused as missing
  };
  const Case cases[] = {
      {tmp.Join("filelink"), DanglingLink::kAsMissing, root + "/real/file"},
      {tmp.Join("dirlink/file"), DanglingLink::kRefuse, root + "/real/file"},
      {tmp.Join("dirlink/./new"), DanglingLink::kRefuse, root + "/real/new"},
      {tmp.Join("dirlink/dangling"), DanglingLink::kAsMissing, root + "/real/dangling"},
      {tmp.Join("dirlink/dangling"), DanglingLink::kRefuse, ""},
      {tmp.Join("absent/new"), DanglingLink::kAsMissing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> got = CanonicalPath(c.path, RealFileSystem(), c.dangling);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), base::fs::ErrNotExist())) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}
#endif

// Every look goes through the given file system: a directory that exists
// only in memory resolves, and a resolution the file system fails is
// reported as it failed.
TEST(CanonicalPathTest, LooksOnlyThroughTheGivenFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/mem/store", 0700));
  base::Result<std::string> got = CanonicalPath("/mem/store/new", mem, DanglingLink::kRefuse);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/mem/store/new");

  testing::FaultFileSystem faulty(mem);
  faulty.Fail(testing::Op::kRealPath, "/mem/store", EACCES);
  base::Result<std::string> refused =
      CanonicalPath("/mem/store/new", faulty, DanglingLink::kAsMissing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "realpath /mem/store: permission denied");
}

}  // namespace
}  // namespace tevu::fsutil
