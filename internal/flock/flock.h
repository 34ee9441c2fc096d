// Exclusive whole-file locks that belong to an open handle, and the shared
// hold a reader takes to ask whether a writer holds one.
//
//   auto f = base::fs::File::Open(fs::Join(dir, "store.lock"), OpenFlag::kReadWrite, 0600);
//   if (auto r = flock::LockExclusive(*f); !r) {
//     if (base::Is(r.error(), flock::ErrWouldBlock())) { /* another writer has it */ }
//   }
//   ... the lock lasts until flock::Unlock(*f) or until f is closed.
//
// The lock covers the first byte of the lock file; the file's content is never
// read or written for locking. Because the lock belongs to the open handle
// (flock(2) on Unix, LockFileEx on Windows), two handles on the same file
// conflict whether they are in one process or two. Locks are advisory: only
// code that takes them is kept out.
#ifndef TEVU_INTERNAL_FLOCK_FLOCK_H_
#define TEVU_INTERNAL_FLOCK_FLOCK_H_

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"

namespace tevu::flock {

// Wrapped by the error LockExclusive returns when another handle holds the
// lock; its text is the platform's ("resource temporarily unavailable").
const base::Error& ErrWouldBlock();

// Takes the exclusive lock on the open file `f`, or fails at once when
// another handle holds it (an error wrapping ErrWouldBlock()). Taking a lock
// this handle already holds succeeds on Linux; on Windows, whose byte-range
// locks do not stack, it fails like another handle's. Other failures are the
// platform's error.
[[nodiscard]] base::Result<void> LockExclusive(const base::fs::File& f);

// Takes a shared hold of the same lock on `f`, or fails at once when another
// handle holds it exclusively (an error wrapping ErrWouldBlock()). Shared
// holds never refuse each other, so that a reader that only asks whether a
// writer is there is never taken for one by another reader. It lasts until
// Unlock or the handle's close.
[[nodiscard]] base::Result<void> LockShared(const base::fs::File& f);

// Waits until the exclusive lock on `f` is free and takes it.
[[nodiscard]] base::Result<void> LockExclusiveWait(const base::fs::File& f);

// Releases this handle's lock. Closing the handle releases it too.
[[nodiscard]] base::Result<void> Unlock(const base::fs::File& f);

}  // namespace tevu::flock

#endif  // TEVU_INTERNAL_FLOCK_FLOCK_H_
