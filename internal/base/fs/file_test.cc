#include "internal/base/fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"

namespace tevu::base::fs {
namespace {

class FileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FileTest, OpenMissingNamesOpAndPath) {
  Result<File> f = File::Open("/no/such", O_RDONLY);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "open /no/such: no such file or directory");
  EXPECT_TRUE(Is(f.error(), ErrNotExist()));
}

TEST_F(FileTest, ExclusiveCreateRefusesExistingFile) {
  const std::string path = dir_.Join("x");
  Result<File> first = File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  Result<File> second = File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "open " + path + ": file exists");
  EXPECT_TRUE(Is(second.error(), ErrExist()));
  EXPECT_EQ(As<ErrnoPayload>(second.error())->errnum, EEXIST);
}

TEST_F(FileTest, DescriptorIsCloseOnExec) {
  Result<File> f = File::Open(dir_.path(), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  const int flags = ::fcntl(f->fd(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(FileTest, WriteReadSeekTruncate) {
  const std::string path = dir_.Join("data");
  Result<File> f = File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->WriteAll("hello, world"));
  ASSERT_TRUE(f->Sync());

  Result<int64_t> pos = f->Seek(0, SEEK_CUR);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 12);
  Result<int64_t> start = f->Seek(7, SEEK_SET);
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
  Result<size_t> tail = f->ReadAt(buf, 10, 10);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(std::string(buf, *tail), "ld");
  Result<size_t> negative = f->ReadAt(buf, 1, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "readat " + path + ": negative offset");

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
  Result<File> d = File::Open(dir_.path(), O_RDONLY);
  ASSERT_TRUE(d.has_value());
  char buf[4];
  Result<size_t> r = d->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + dir_.path() + ": is a directory");
  Result<void> w = d->WriteAll("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write " + dir_.path() + ": bad file descriptor");
  Result<void> t = d->Truncate(0);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "truncate " + dir_.path() + ": invalid argument");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  File pipe(fds[0], "|pipe");
  Result<int64_t> s = pipe.Seek(0, SEEK_SET);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "seek |pipe: illegal seek");
}

TEST_F(FileTest, ClosedFileRefusesEveryOperation) {
  const std::string path = dir_.Join("c");
  Result<File> f = File::Open(path, O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(f->fd(), -1);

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
  Result<File> f = File::Open(dir_.path(), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  const int fd = f->fd();
  File moved = *std::move(f);
  EXPECT_EQ(moved.fd(), fd);
  File assigned(-1, "none");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.fd(), fd);
  EXPECT_EQ(assigned.name(), dir_.path());
  // The descriptor stays open until its last owner closes it.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ASSERT_TRUE(assigned.Close());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(FileTest, ChmodSetsExactBits) {
  const std::string path = dir_.Join("m");
  Result<File> f = File::Open(path, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Chmod(0751));
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0751u);
}

}  // namespace
}  // namespace tevu::base::fs
