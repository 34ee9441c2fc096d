/*
 * Exercises File on real files in a temporary directory: what the open flags do, how offsets move,
 * how a handle is owned and closed, and what the errors say. Messages are compared word for word,
 * so their form, "op PATH: reason", is a contract that holds on both systems. The WriteFile and
 * ReadFile helpers used for setup and checking are built on File themselves, so a break in Open,
 * Read or WriteAll may show up in many tests at once. Blocks under _WIN32 hold what only one
 * system can show.
 */
#include "internal/base/fs/file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"

namespace tevu::base::fs {
namespace {

class FileTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so short names such as "x" do not clash between
  // tests. Files opened in a test body are locals and are closed before dir_ is destroyed.
  testing::TempDir dir_;
};

TEST_F(FileTest, OpenMissingNamesOpAndPath) {
  Result<File> f = File::Open("/no/such", OpenFlag::kRead);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "open /no/such: no such file or directory");
  // The kind is checked apart from the text, since code branches on Is() and not on the message.
  EXPECT_TRUE(Is(f.error(), ErrNotExist()));
}

TEST_F(FileTest, ExclusiveCreateRefusesExistingFile) {
  const std::string path = dir_.Join("x");
  Result<File> first =
      File::Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The same call that just succeeded must now fail, because its own first run took the name.
  Result<File> second =
      File::Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "open " + path + ": file exists");
  EXPECT_TRUE(Is(second.error(), ErrExist()));
  // The errno must be carried along on Windows too, where it is derived from a Win32 code.
  EXPECT_EQ(As<ErrnoPayload>(second.error())->errnum, EEXIST);
}

// Writing three bytes over the four of "old!" tells the flags apart: a plain write leaves the "!",
// truncation leaves only "new", and appending keeps all of the old text. The read-write append
// case matters on Windows, where Open swaps GENERIC_WRITE for append access and must still keep
// read access.
TEST_F(FileTest, FlagsShapeWhatIsWritten) {
  struct Case {
    const char* name;
    OpenFlag flags;
    std::string want;
  };
  // Each case opens a file holding "old!" and writes "new".
  const Case cases[] = {
      {"overwrite", OpenFlag::kWrite, "new!"},
      {"truncate", OpenFlag::kWrite | OpenFlag::kTruncate, "new"},
      {"append", OpenFlag::kWrite | OpenFlag::kAppend, "old!new"},
      {"read-write append", OpenFlag::kReadWrite | OpenFlag::kAppend, "old!new"},
      {"create existing", OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kTruncate, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join(c.name);
    ASSERT_TRUE(WriteFile(path, "old!"));
    Result<File> f = File::Open(path, c.flags, 0600);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_TRUE(f->WriteAll("new"));
    ASSERT_TRUE(f->Close());
    EXPECT_EQ(*ReadFile(path), c.want);
  }
}

TEST_F(FileTest, FlagsRefuseWhatTheyRuleOut) {
  const std::string file = dir_.Join("f");
  ASSERT_TRUE(WriteFile(file, "x"));
  struct Case {
    const char* name;
    std::string path;
    OpenFlag flags;
    std::string want;
  };
  // The first case passes kCreate alone, which Open rejects before it asks the system. The two
  // directory cases differ in kCreate, which changes how the system is asked to open the path but
  // must not change the error.
  const Case cases[] = {
      {"no access", file, OpenFlag::kCreate, "open " + file + ": invalid argument"},
      {"missing without create", dir_.Join("none"), OpenFlag::kWrite,
       "open " + dir_.Join("none") + ": no such file or directory"},
      {"directory for writing", dir_.path(), OpenFlag::kWrite,
       "open " + dir_.path() + ": is a directory"},
      {"directory created", dir_.path(), OpenFlag::kReadWrite | OpenFlag::kCreate,
       "open " + dir_.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> f = File::Open(c.path, c.flags, 0600);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.want);
  }
  // The refused open without kCreate must not have left a file behind.
  EXPECT_FALSE(Stat(dir_.Join("none")).has_value());
}

TEST_F(FileTest, NoFollowRefusesALinkAndCreatesNothingBehindIt) {
  const std::string link = dir_.Join("link");
  const std::string target = dir_.Join("target");
  // The target does not exist yet, so the link dangles. Making links can need a privilege on
  // Windows, so a failure here skips the test.
  if (Result<void> made = Symlink(target, link); !made) {
    GTEST_SKIP() << "no symbolic links here: " << made.error().Message();
  }
  // kCreate makes this strict: an open that followed the dangling link would create the target and
  // succeed.
  Result<File> f =
      File::Open(link, OpenFlag::kReadWrite | OpenFlag::kCreate | OpenFlag::kNoFollow, 0600);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "open " + link + ": too many levels of symbolic links");
  // Looks at the target and not the link, to show that the refusal came before anything was made.
  EXPECT_TRUE(Is(Stat(target).error(), ErrNotExist()));
  // Without kNoFollow the link is followed and its target created.
  Result<File> followed = File::Open(link, OpenFlag::kWrite | OpenFlag::kCreate, 0600);
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_TRUE(Stat(target).has_value());
}

TEST_F(FileTest, ReadAtLeavesTheOffsetAlone) {
  const std::string path = dir_.Join("r");
  ASSERT_TRUE(WriteFile(path, "abcdef"));
  Result<File> f = File::Open(path, OpenFlag::kRead);
  ASSERT_TRUE(f.has_value());
  char buf[8];
  ASSERT_EQ(*f->Read(buf, 2), 2u);
  // Read has moved the offset to 2. This reads "def" from 3 without moving it, so the next Read
  // gives "cd" and ends at 4. One back from the end of the 6 bytes is then 5.
  ASSERT_EQ(*f->ReadAt(buf, 3, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "def");
  ASSERT_EQ(*f->Read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "cd");
  EXPECT_EQ(*f->Seek(0, Whence::kCurrent), 4);
  EXPECT_EQ(*f->Seek(-1, Whence::kEnd), 5);
}

#ifndef _WIN32
TEST_F(FileTest, DescriptorIsCloseOnExec) {
  Result<File> f = File::Open(dir_.path(), OpenFlag::kRead);
  ASSERT_TRUE(f.has_value());
  // F_GETFD reads the descriptor's own flags, where the O_CLOEXEC given to open(2) shows as
  // FD_CLOEXEC. Without it, a program started by exec would inherit the file.
  const int flags = ::fcntl(f->handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}
#endif

// A file or directory opened for reading is flushed as one opened for
// writing is: a writer that flushes what it wrote after closing it (a tree
// of files before the rename that puts it in place) opens it to read.
TEST_F(FileTest, SyncFlushesAFileOrDirectoryOpenedForReading) {
  const std::string path = dir_.Join("written");
  ASSERT_TRUE(WriteFile(path, "content", 0600));
  for (const std::string& p : {path, dir_.path()}) {
    SCOPED_TRACE(p);
    Result<File> f = File::Open(p, OpenFlag::kRead);
    ASSERT_TRUE(f.has_value());
    // On Windows the handle lacks write access, so this goes through the branch of Sync that
    // reopens it.
    EXPECT_TRUE(f->Sync());
    EXPECT_TRUE(f->Close());
  }
}

TEST_F(FileTest, WriteReadSeekTruncate) {
  const std::string path = dir_.Join("data");
  Result<File> f =
      File::Open(path, OpenFlag::kReadWrite | OpenFlag::kCreate | OpenFlag::kTruncate, 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->WriteAll("hello, world"));
  ASSERT_TRUE(f->Sync());

  Result<int64_t> pos = f->Seek(0, Whence::kCurrent);
  ASSERT_TRUE(pos.has_value());
  // "hello, world" is 12 bytes long, and writing leaves the offset just behind them.
  EXPECT_EQ(*pos, 12);
  // Offset 7 is the "w", so a read into the larger buffer comes back short with the last 5 bytes,
  // and the one after it returns 0.
  Result<int64_t> start = f->Seek(7, Whence::kStart);
  ASSERT_TRUE(start.has_value());
  char buf[16];
  Result<size_t> n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  Result<size_t> eof = f->Read(buf, sizeof buf);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);

  // ReadAt reads from its own offset, and reports a short count at the end.
  Result<size_t> at = f->ReadAt(buf, 5, 0);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(std::string(buf, *at), "hello");
  // Only bytes 10 and 11 of the 12 are left, so 2 of the 10 asked for come back, without an error.
  Result<size_t> tail = f->ReadAt(buf, 10, 10);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(std::string(buf, *tail), "ld");
  Result<size_t> negative = f->ReadAt(buf, 1, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "readat " + path + ": negative offset");

  // Keeps the first 5 bytes; the size is checked through the open handle and the content again
  // after the close.
  ASSERT_TRUE(f->Truncate(5));
  Result<FileInfo> info = f->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->name, "data");
  EXPECT_TRUE(info->is_regular);
  ASSERT_TRUE(f->Close());

  Result<std::string> content = ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "hello");
}

TEST_F(FileTest, ErrorsNameTheOperation) {
  // A directory opens for reading but does not read.
  Result<File> d = File::Open(dir_.path(), OpenFlag::kRead);
  ASSERT_TRUE(d.has_value());
  char buf[4];
  Result<size_t> r = d->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + dir_.path() + ": is a directory");
  // What is reported is the missing write access, not the directory: EBADF on Linux, and on
  // Windows access denied, which TransferErrno turns into the same errno.
  Result<void> w = d->WriteAll("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write " + dir_.path() + ": bad file descriptor");
  // A length of 0 is valid; the call is refused because the handle is not open for writing.
  Result<void> t = d->Truncate(0);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "truncate " + dir_.path() + ": invalid argument");

#ifndef _WIN32
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The File takes over the read end and closes it at the end of the scope; the write end was
  // closed by hand. The name need not be a path, as it only appears in messages.
  File pipe(fds[0], "|pipe");
  Result<int64_t> s = pipe.Seek(0, Whence::kStart);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "seek |pipe: illegal seek");
#endif
}

TEST_F(FileTest, ClosedFileRefusesEveryOperation) {
  const std::string path = dir_.Join("c");
  Result<File> f = File::Open(path, OpenFlag::kReadWrite | OpenFlag::kCreate, 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(f->handle(), File::kClosed);

  // Close clears the handle but keeps the name, which is why the errors from here on can still
  // name the path.
  Result<void> again = f->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "close " + path + ": file already closed");
  EXPECT_TRUE(Is(again.error(), ErrClosed()));

  char buf[1];
  Result<size_t> r = f->Read(buf, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + path + ": file already closed");
  Result<void> w = f->WriteAll("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write " + path + ": file already closed");
  EXPECT_TRUE(Is(f->Sync().error(), ErrClosed()));
  EXPECT_TRUE(Is(f->Stat().error(), ErrClosed()));
  EXPECT_TRUE(Is(f->Chmod(0600).error(), ErrClosed()));
}

TEST_F(FileTest, MoveTransfersOwnership) {
  Result<File> f = File::Open(dir_.path(), OpenFlag::kRead);
  ASSERT_TRUE(f.has_value());
  const NativeHandle fd = f->handle();
  // Moving out of the Result leaves a File holding kClosed inside f, so destroying f later closes
  // nothing.
  File moved = *std::move(f);
  EXPECT_EQ(moved.handle(), fd);
  // Starts out owning nothing, so the assignment has no handle of its own to close first.
  File assigned(File::kClosed, "none");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.handle(), fd);
  EXPECT_EQ(assigned.name(), dir_.path());
#ifndef _WIN32
  // The descriptor stays open until its last owner closes it.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ASSERT_TRUE(assigned.Close());
  // F_GETFD fails on a number that is no longer open, which shows that Close really released the
  // descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
#else
  ASSERT_TRUE(assigned.Close());
#endif
}

TEST_F(FileTest, ChmodSetsExactBits) {
  const std::string path = dir_.Join("m");
  Result<File> f = File::Open(path, OpenFlag::kWrite | OpenFlag::kCreate, 0600);
  ASSERT_TRUE(f.has_value());
#ifdef _WIN32
  // Windows shows what anyone but the owner may do as both the group and the
  // other bits, and no execute bits on a file.
  ASSERT_TRUE(f->Chmod(0604));
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.has_value());
  // In 0604 others may read, which is shown for group and other alike: 0644.
  EXPECT_EQ(info->mode, 0644u);
  ASSERT_TRUE(f->Chmod(0600));
  EXPECT_EQ(Stat(path)->mode, 0600u);
#else
  // fchmod is not subject to the umask, unlike the mode given to Open, so the bits must come back
  // unchanged. Owner, group and other all differ in 0751, so mixing them up would show.
  ASSERT_TRUE(f->Chmod(0751));
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0751u);
#endif
}

}  // namespace
}  // namespace tevu::base::fs
