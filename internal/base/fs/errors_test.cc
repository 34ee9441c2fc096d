/*
 * Checks the wording of the error messages and that payloads and sentinels can be found through
 * the layers that PathError, LinkError and SyscallError add. The expected texts are spelled out,
 * so a change to the errno table or to a message format shows up here.
 */
#include "internal/base/fs/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tevu::base::fs {
namespace {

// EAGAIN and EWOULDBLOCK both have rows because they are separate values on Windows. The nameless
// numbers differ by platform: 41 and 58 are gaps in the Linux table and 134 is one past its end,
// whereas on Windows 41 is a real errno. Rows under #ifdef cover names that some C runtimes do not
// define.
TEST(ErrnoTextTest, LinuxNamesLowerCase) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EINVAL, "invalid argument"},
      {ENOTEMPTY, "directory not empty"},
      {EXDEV, "invalid cross-device link"},
      {EBADF, "bad file descriptor"},
      {EAGAIN, "resource temporarily unavailable"},
      {EWOULDBLOCK, "resource temporarily unavailable"},
      {EIO, "input/output error"},
      {EPERM, "operation not permitted"},
      {EINTR, "interrupted system call"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {ENAMETOOLONG, "file name too long"},
      {EBUSY, "device or resource busy"},
#ifdef EDQUOT
      {EDQUOT, "disk quota exceeded"},
#endif
      {EFBIG, "file too large"},
      {EPIPE, "broken pipe"},
#ifdef ESTALE
      {ESTALE, "stale NFS file handle"},
#endif
      {EOPNOTSUPP, "operation not supported"},
#ifdef EHWPOISON
      {EHWPOISON, "memory page has hardware error"},
#endif
      // Numbers without a name.
      {0, "errno 0"},
#ifdef _WIN32
      {35, "errno 35"},
      {200, "errno 200"},
#else
      {41, "errno 41"},
      {58, "errno 58"},
      {134, "errno 134"},
#endif
      {-1, "errno -1"},
  };
  for (const Case& c : cases) {
    // Adds the errno to a failure report, since the loop shares one assertion line among all rows.
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(ErrnoText(c.errnum), c.text);
  }
}

TEST(PathErrorTest, MessageAndPayloads) {
  Error err = PathError("open", "/no/such", ENOENT);
  EXPECT_EQ(err.Message(), "open /no/such: no such file or directory");
  // This payload sits on the wrapped errno error, not on the outer one, so finding it shows that
  // As searches the chain.
  const ErrnoPayload* e = As<ErrnoPayload>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->errnum, ENOENT);
  const PathErrorPayload* p = As<PathErrorPayload>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op, "open");
  EXPECT_EQ(p->path, "/no/such");
}

// The last three rows match no sentinel, which guards against mapping too much: ENOTDIR, for one,
// must not count as "does not exist".
TEST(PathErrorTest, ErrnoMeaningsAreFoundByIs) {
  struct Case {
    int errnum;
    bool not_exist, exist, permission;
  } cases[] = {
      {ENOENT, true, false, false},   {EEXIST, false, true, false}, {ENOTEMPTY, false, true, false},
      {EACCES, false, false, true},   {EPERM, false, false, true},  {EISDIR, false, false, false},
      {ENOTDIR, false, false, false}, {EIO, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    Error err = PathError("stat", "x", c.errnum);
    EXPECT_EQ(Is(err, ErrNotExist()), c.not_exist);
    EXPECT_EQ(Is(err, ErrExist()), c.exist);
    EXPECT_EQ(Is(err, ErrPermission()), c.permission);
    EXPECT_FALSE(Is(err, ErrClosed()));
  }
}

TEST(PathErrorTest, LinkAndSyscallAndCauseForms) {
  Error link = LinkError("rename", "a", "b", EXDEV);
  EXPECT_EQ(link.Message(), "rename a b: invalid cross-device link");
  ASSERT_NE(As<ErrnoPayload>(link), nullptr);
  EXPECT_EQ(As<ErrnoPayload>(link)->errnum, EXDEV);
  // A sentinel has to stay reachable through the two-path form as well.
  EXPECT_TRUE(Is(LinkError("symlink", "t", "n", EEXIST), ErrExist()));

  Error call = SyscallError("getwd", ENOENT);
  EXPECT_EQ(call.Message(), "getwd: no such file or directory");
  EXPECT_TRUE(Is(call, ErrNotExist()));

  Error closed = PathError("read", "f", ErrClosed());
  EXPECT_EQ(closed.Message(), "read f: file already closed");
  EXPECT_TRUE(Is(closed, ErrClosed()));
  // The cause was a sentinel and not an errno, so there is no number to find.
  EXPECT_EQ(As<ErrnoPayload>(closed), nullptr);
}

TEST(SentinelTest, Messages) {
  EXPECT_EQ(ErrNotExist().Message(), "file does not exist");
  EXPECT_EQ(ErrExist().Message(), "file already exists");
  EXPECT_EQ(ErrPermission().Message(), "permission denied");
  EXPECT_EQ(ErrClosed().Message(), "file already closed");
}

}  // namespace
}  // namespace tevu::base::fs
