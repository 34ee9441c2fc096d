#include "internal/flock/flock.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

#include "internal/base/fs/errors.h"

namespace tevu::flock {

using base::Error;
using base::Ok;
using base::Result;

namespace {

// The platform's error for `errnum`, as the system prints a bare errno.
Error ErrnoError(int errnum) {
  if (errnum != EWOULDBLOCK) return base::fs::ErrnoError(errnum);
  return Error::Typed<base::fs::ErrnoPayload>(base::fs::ErrnoText(errnum),
                                              base::fs::ErrnoPayload(errnum), {ErrWouldBlock()});
}

#ifdef _WIN32

// Windows locks a byte range of the handle: the first byte, exclusively.
Result<void> LockByte(int fd, DWORD flags) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return ErrnoError(EBADF);
  OVERLAPPED ol = {};
  if (!LockFileEx(h, flags, 0, 1, 0, &ol)) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) {
      return Error::Wrap(
          "The process cannot access the file because another process has locked a portion "
          "of the file.",
          {ErrWouldBlock()});
    }
    return Error::New("LockFileEx failed with error " + std::to_string(code));
  }
  return Ok();
}

#endif

}  // namespace

const Error& ErrWouldBlock() {
  static const Error e = Error::New(base::fs::ErrnoText(EWOULDBLOCK));
  return e;
}

#ifdef _WIN32

Result<void> LockExclusive(int fd) {
  return LockByte(fd, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
}

Result<void> LockExclusiveWait(int fd) { return LockByte(fd, LOCKFILE_EXCLUSIVE_LOCK); }

Result<void> Unlock(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return ErrnoError(EBADF);
  OVERLAPPED ol = {};
  if (!UnlockFileEx(h, 0, 1, 0, &ol)) {
    return Error::New("UnlockFileEx failed with error " + std::to_string(GetLastError()));
  }
  return Ok();
}

#else

namespace {

// flock(2) locks belong to the open file description, so a second open of
// the same file, even in this process, is refused or waits.
Result<void> Flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError(errno);
  return Ok();
}

}  // namespace

Result<void> LockExclusive(int fd) { return Flock(fd, LOCK_EX | LOCK_NB); }

Result<void> LockExclusiveWait(int fd) { return Flock(fd, LOCK_EX); }

Result<void> Unlock(int fd) { return Flock(fd, LOCK_UN); }

#endif

Result<void> LockExclusive(const base::fs::File& f) { return LockExclusive(f.fd()); }

Result<void> LockExclusiveWait(const base::fs::File& f) { return LockExclusiveWait(f.fd()); }

Result<void> Unlock(const base::fs::File& f) { return Unlock(f.fd()); }

}  // namespace tevu::flock
