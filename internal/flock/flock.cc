#include "internal/flock/flock.h"

#include <cerrno>

#ifdef _WIN32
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

// Windows locks a byte range of the handle: the first byte, exclusively. A
// range held by another handle is ERROR_LOCK_VIOLATION, which reads as the
// busy lock does on Linux.
Result<void> LockByte(const base::fs::File& f, DWORD flags) {
  if (f.handle() == base::fs::File::kClosed) return ErrnoError(EBADF);
  OVERLAPPED ol = {};
  if (!LockFileEx(f.handle(), flags, 0, 1, 0, &ol)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return ErrnoError(EWOULDBLOCK);
    return base::fs::ErrnoError(base::fs::ErrnoOfWin32(code));
  }
  return Ok();
}

#else

// flock(2) locks belong to the open file description, so a second open of
// the same file, even in this process, is refused or waits.
Result<void> Flock(const base::fs::File& f, int operation) {
  int rc;
  do {
    rc = ::flock(f.handle(), operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError(errno);
  return Ok();
}

#endif

}  // namespace

const Error& ErrWouldBlock() {
  static const Error e = Error::New(base::fs::ErrnoText(EWOULDBLOCK));
  return e;
}

#ifdef _WIN32

Result<void> LockExclusive(const base::fs::File& f) {
  return LockByte(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
}

Result<void> LockShared(const base::fs::File& f) { return LockByte(f, LOCKFILE_FAIL_IMMEDIATELY); }

Result<void> LockExclusiveWait(const base::fs::File& f) {
  return LockByte(f, LOCKFILE_EXCLUSIVE_LOCK);
}

Result<void> Unlock(const base::fs::File& f) {
  if (f.handle() == base::fs::File::kClosed) return ErrnoError(EBADF);
  OVERLAPPED ol = {};
  if (!UnlockFileEx(f.handle(), 0, 1, 0, &ol)) {
    return base::fs::ErrnoError(base::fs::ErrnoOfWin32(GetLastError()));
  }
  return Ok();
}

#else

Result<void> LockExclusive(const base::fs::File& f) { return Flock(f, LOCK_EX | LOCK_NB); }

Result<void> LockShared(const base::fs::File& f) { return Flock(f, LOCK_SH | LOCK_NB); }

Result<void> LockExclusiveWait(const base::fs::File& f) { return Flock(f, LOCK_EX); }

Result<void> Unlock(const base::fs::File& f) { return Flock(f, LOCK_UN); }

#endif

}  // namespace tevu::flock
