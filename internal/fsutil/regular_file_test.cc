/*
 * Puts one entry of each kind in a temporary directory and checks that the openers, and the read
 * and append helpers built for the same names, accept regular files and refuse the rest with
 * ErrNotRegular. Refusals are checked by the wrapped sentinel and in several tests by the exact
 * message too. The lock tests also look at the link targets afterwards, since a refusal that had
 * already created or changed a target would still return the right error. Windows has its own
 * shorter test of a device and a directory.
 */
#include "internal/fsutil/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;

#ifndef _WIN32
// FIFOs, devices and links at a chosen name exist on Linux only; the
// Windows refusal of what is not a disk file is tested below.
// The kinds of entry a store may find at one of its names. A FIFO has no
// writer here, so an open or a read that blocked would hang the test: the
// test finishing is the proof that nothing waits on it.
class Entries {
 public:
  // The steps use EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. A failed step is therefore reported while the test body still
  // runs.
  Entries() {
    EXPECT_TRUE(base::fs::WriteFile(regular_, "content\n", 0600));
    EXPECT_TRUE(base::fs::WriteFile(outside_, "outside\n", 0600));
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    EXPECT_TRUE(base::fs::Symlink(fifo_, link_to_fifo_));
    EXPECT_TRUE(base::fs::Symlink(outside_, link_to_file_));
    // The target "nowhere" is not created, which is what makes this link dangle.
    EXPECT_TRUE(base::fs::Symlink(tmp_.Join("nowhere"), dangling_));
    EXPECT_TRUE(base::fs::Mkdir(dir_, 0700));
  }

  // Must stay the first member: members are initialized in declaration order, and the initializers
  // below call tmp_.Join.
  TempDir tmp_;
  std::string regular_ = tmp_.Join("regular");
  std::string outside_ = tmp_.Join("outside");
  std::string fifo_ = tmp_.Join("fifo");
  std::string link_to_fifo_ = tmp_.Join("link-to-fifo");
  std::string link_to_file_ = tmp_.Join("link-to-file");
  std::string dangling_ = tmp_.Join("dangling");
  std::string dir_ = tmp_.Join("dir");
  // Left without an entry on purpose, to stand for a name that is absent.
  std::string missing_ = tmp_.Join("missing");
};

// The outcome a case expects: an open file, an error wrapping ErrNotRegular(), or one wrapping
// base::fs::ErrNotExist().
enum class Want { kOpen, kNotRegular, kNotExist };

TEST(OpenRegularTest, JudgesTheOpenedEntryAndNeverWaitsOnIt) {
  Entries e;
  struct Case {
    std::string name;
    std::string path;
    Links links;
    Want want;
    std::string content = "";  // what an opened file holds
  };
  // The same link can end in different ways depending on Links. The dangling link, when followed,
  // fails as a missing file because its target is absent; when refused, the open stops at the link
  // itself, OpenFailure finds a link there, and the answer is "not a regular file".
  const Case cases[] = {
      {"regular file", e.regular_, Links::kRefuse, Want::kOpen, "content\n"},
      {"link to a regular file, followed", e.link_to_file_, Links::kFollow, Want::kOpen,
       "outside\n"},
      {"link to a regular file, refused", e.link_to_file_, Links::kRefuse, Want::kNotRegular},
      {"FIFO", e.fifo_, Links::kFollow, Want::kNotRegular},
      {"FIFO, links refused", e.fifo_, Links::kRefuse, Want::kNotRegular},
      {"link to a FIFO, followed", e.link_to_fifo_, Links::kFollow, Want::kNotRegular},
      {"link to a FIFO, refused", e.link_to_fifo_, Links::kRefuse, Want::kNotRegular},
      {"character device", "/dev/zero", Links::kFollow, Want::kNotRegular},
      {"directory", e.dir_, Links::kFollow, Want::kNotRegular},
      {"dangling link, followed", e.dangling_, Links::kFollow, Want::kNotExist},
      {"dangling link, refused", e.dangling_, Links::kRefuse, Want::kNotRegular},
      {"missing", e.missing_, Links::kRefuse, Want::kNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OpenRegular(c.path, c.links, RealFileSystem());
    switch (c.want) {
      case Want::kOpen: {
        ASSERT_TRUE(f) << f.error().Message();
        // Both expected contents are 8 bytes long, so 16 bytes hold the whole file and would also
        // show extra bytes after it.
        char buf[16];
        auto n = (*f)->ReadAt(buf, sizeof buf, 0);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf, *n), c.content);
        break;
      }
      case Want::kNotRegular:
        ASSERT_FALSE(f);
        EXPECT_TRUE(base::Is(f.error(), ErrNotRegular()));
        EXPECT_EQ(f.error().Message(), "open " + c.path + ": not a regular file");
        break;
      case Want::kNotExist:
        ASSERT_FALSE(f);
        EXPECT_TRUE(base::Is(f.error(), base::fs::ErrNotExist())) << f.error().Message();
        // The two errors must stay apart, so that a caller can treat an absent file as a normal
        // state without also accepting a refused entry.
        EXPECT_FALSE(base::Is(f.error(), ErrNotRegular()));
        break;
    }
  }
}

TEST(OpenRegularTest, ReadFileAtMostRefusesWhatIsNotARegularFile) {
  Entries e;
  for (const std::string& path : {e.fifo_, e.link_to_fifo_, std::string("/dev/zero"), e.dir_}) {
    SCOPED_TRACE(path);
    auto data = ReadFileAtMost(path, 1024, RealFileSystem());
    ASSERT_FALSE(data);
    EXPECT_TRUE(base::Is(data.error(), ErrNotRegular())) << data.error().Message();
  }
  // The overload without a Links argument follows links, so a link to a regular file is read while
  // a link to a FIFO was refused above.
  auto linked = ReadFileAtMost(e.link_to_file_, 1024, RealFileSystem());
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(*linked, "outside\n");
}

TEST(OpenRegularTest, ReadFileAtMostWithLinksRefusedReadsOnlyTheEntryItself) {
  Entries e;
  // The dangling link matters most here: it must come back as refused and not as missing, or a
  // caller could take a planted link for a file that does not exist yet.
  for (const std::string& path : {e.link_to_file_, e.dangling_, e.link_to_fifo_}) {
    SCOPED_TRACE(path);
    auto data = ReadFileAtMost(path, 1024, Links::kRefuse, RealFileSystem());
    ASSERT_FALSE(data);
    EXPECT_TRUE(base::Is(data.error(), ErrNotRegular())) << data.error().Message();
    EXPECT_EQ(data.error().Message(), "open " + path + ": not a regular file");
  }
  // This is the file that link_to_file_ names. Reading it directly succeeds, so the refusal above
  // was about the link and not about its target.
  auto direct = ReadFileAtMost(e.outside_, 1024, Links::kRefuse, RealFileSystem());
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, "outside\n");
}

TEST(OpenRegularTest, AppendRefusesAnEntryThatIsNotARegularFile) {
  Entries e;
  // Nothing reads from the FIFO either, so a blocking open for writing alone would hang here.
  for (const std::string& path : {e.fifo_, e.dir_}) {
    SCOPED_TRACE(path);
    auto r = AppendLineSync(e.tmp_.path(), path, "{\"seq\":1}", RealFileSystem());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotRegular())) << r.error().Message();
  }
}

#endif  // !_WIN32

TEST(OpenLockFileTest, CreatesAMissingLockWithMode0600) {
  TempDir tmp;
  const std::string path = tmp.Join("store.lock");
  auto f = OpenLockFile(path, RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  auto info = base::fs::Lstat(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_regular);
  // A usual umask such as 022 clears no bit of 0600, so the mode asked for is the mode found.
  EXPECT_EQ(info->mode, 0600u);
  ASSERT_TRUE((*f)->Close());
  auto again = OpenLockFile(path, RealFileSystem());  // an existing lock file opens as it is
  EXPECT_TRUE(again) << again.error().Message();
}

#ifndef _WIN32
TEST(OpenLockFileTest, RefusesLinksAndSpecialFilesWithoutTouchingATarget) {
  Entries e;
  const std::string target = e.tmp_.Join("nowhere");  // what e.dangling_ names
  for (const std::string& path : {e.dangling_, e.link_to_file_, e.link_to_fifo_, e.fifo_}) {
    SCOPED_TRACE(path);
    auto f = OpenLockFile(path, RealFileSystem());
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrNotRegular())) << f.error().Message();
    EXPECT_EQ(f.error().Message(), "open " + path + ": not a regular file");
  }
  // An open that created the lock through the dangling link would have left a file at this name.
  // Lstat is used so that an entry of any kind, even another link, would be noticed.
  auto created = base::fs::Lstat(target);
  ASSERT_FALSE(created);
  EXPECT_TRUE(base::Is(created.error(), base::fs::ErrNotExist()));
  auto outside = base::fs::ReadFile(e.outside_);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, "outside\n");
  // The unchanged content and mode together show that the refused link_to_file_ neither truncated
  // its target nor changed its permissions.
  auto info = base::fs::Stat(e.outside_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
}
#endif  // !_WIN32

#ifdef _WIN32
// NUL is a device name that Windows resolves in any directory, and the temporary directory stands
// for an entry that exists on disk without being a file.
TEST(OpenRegularTest, RefusesWhatIsNoDiskFile) {
  TempDir tmp;
  for (const std::string& path : {std::string("NUL"), tmp.path()}) {
    SCOPED_TRACE(path);
    auto f = OpenRegular(path, Links::kRefuse, RealFileSystem());
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrNotRegular()));
    EXPECT_EQ(f.error().Message(), "open " + path + ": not a regular file");
  }
  auto lock = OpenLockFile("NUL", RealFileSystem());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::Is(lock.error(), ErrNotRegular()));
}
#endif

}  // namespace
}  // namespace tevu::fsutil
