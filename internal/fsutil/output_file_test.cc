#include "internal/fsutil/output_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;
using ::testing::HasSubstr;

TEST(CheckOutputTargetTest, ANewNameOrARegularFileMayBeWritten) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  ASSERT_TRUE(base::fs::WriteFile(file, "x", 0600));
  EXPECT_TRUE(CheckOutputTarget(tmp.Join("new"), RealFileSystem()));
  EXPECT_TRUE(CheckOutputTarget(file, RealFileSystem()));
#ifndef _WIN32
  const std::string link = tmp.Join("link");
  ASSERT_TRUE(base::fs::Symlink(file, link));
  EXPECT_TRUE(CheckOutputTarget(link, RealFileSystem()));
  const std::string dangling = tmp.Join("dangling");
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("nowhere"), dangling));
  EXPECT_TRUE(CheckOutputTarget(dangling, RealFileSystem()));

  // What a link names is looked at through the file system the check is
  // given, as the link itself is.
  testing::FaultFileSystem fs;
  fs.Fail(testing::Op::kStatPath, link, EACCES);
  base::Result<void> refused = CheckOutputTarget(link, fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "stat " + link + ": permission denied");
#endif
}

#ifndef _WIN32
// Binds a Unix socket at `path` and returns its descriptor (-1 on failure).
int BindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What stands at `path` (the link itself for a link), as st_mode's type.
mode_t TypeAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Every kind of name that is not a regular file, each refused by the check
// and by a replacement, which leaves the node as it was and no temporary
// file behind. /dev/null is reached only through a link in the test's
// directory, and checked to be a character device still.
TEST(CheckOutputTargetTest, ADeviceAFifoASocketOrADirectoryIsRefusedAndLeftAsItWas) {
  TempDir tmp;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = tmp.Join("sock");
  const int fd = BindSocket(sock);
  ASSERT_GE(fd, 0);
  const std::string dir = tmp.Join("dir");
  ASSERT_TRUE(base::fs::Mkdir(dir, 0700));
  const std::string to_null = tmp.Join("to-null");
  ASSERT_TRUE(base::fs::Symlink("/dev/null", to_null));
  const std::string to_fifo = tmp.Join("to-fifo");
  ASSERT_TRUE(base::fs::Symlink(fifo, to_fifo));
  const std::string slash = tmp.path() + "/f.json/";
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {sock, "a socket"},
      {dir, "a directory"},
      {to_null, "a symbolic link to a character device"},
      {to_fifo, "a symbolic link to a FIFO"},
      {slash, "a trailing slash names a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const mode_t before = TypeAt(c.path);
    base::Result<void> ok = CheckOutputTarget(c.path, RealFileSystem());
    ASSERT_FALSE(ok);
    EXPECT_TRUE(base::Is(ok.error(), ErrNotRegular()));
    EXPECT_EQ(ok.error().Message(),
              "refuse to write " + c.path + ": " + c.says + ", not a regular file");
    base::Result<void> replaced = ReplaceFile(c.path, "new content\n", {}, RealFileSystem());
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(base::Is(replaced.error(), ErrNotRegular()));
    EXPECT_EQ(TypeAt(c.path), before);
  }
  EXPECT_EQ(TypeAt("/dev/null"), S_IFCHR);
  EXPECT_FALSE(base::fs::Stat(tmp.Join("f.json")));
  // Nothing but what the test made: no temporary file beside any target.
  EXPECT_EQ(base::fs::ReadDir(tmp.path())->size(), 5u);
  EXPECT_TRUE(base::fs::ReadDir(dir)->empty());
  close(fd);
}

// Puts a FIFO at `target` when the temporary file's mode is set, the step
// just before the rename: the name swapped while the new content was being
// written.
void SwapBeforeRename(testing::FaultFileSystem& fs, std::string target) {
  fs.OnCall([target = std::move(target)](const testing::Call& c) {
    if (c.op != testing::Op::kChmod) return;
    (void)base::fs::Remove(target);
    EXPECT_EQ(mkfifo(target.c_str(), 0600), 0);
  });
}

TEST(CheckOutputTargetTest, AReplacementNeverRenamesOverANodeSwappedInWhileItWrote) {
  TempDir tmp;
  const std::string target = tmp.Join("out.json");
  ASSERT_TRUE(base::fs::WriteFile(target, "old\n", 0600));
  testing::FaultFileSystem fs;
  SwapBeforeRename(fs, target);
  base::Result<void> r = ReplaceFile(target, "new\n", {}, fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotRegular()));
  const ReplaceFailure* why = base::As<ReplaceFailure>(r.error());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->stage, ReplaceStage::kRename);
  EXPECT_EQ(TypeAt(target), S_IFIFO);
  EXPECT_EQ(base::fs::ReadDir(tmp.path())->size(), 1u);
}
#endif

}  // namespace
}  // namespace tevu::fsutil
