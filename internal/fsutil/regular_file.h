// Opening a store's named files so that whatever stands at the name is judged
// by the open descriptor, never by an earlier look at the path: a FIFO or a
// device is refused at once instead of being waited on, and a lock file that
// is a symbolic link is refused instead of being followed and its target
// created.
//
//   auto f = fsutil::OpenRegular(path, fsutil::Links::kRefuse);
//   if (!f) {
//     if (base::Is(f.error(), fsutil::ErrNotRegular())) { /* refuse in the store's words */ }
//     return f.error();
//   }
//   auto lock = fsutil::OpenLockFile(base::fs::Join(dir, "store.lock"), fs);
//   if (!lock) return Errorf("x: open store lock %s: %w", lock_path, lock.error());
//   if (auto ok = (*lock)->LockExclusive(); !ok) { /* held by another writer */ }
#ifndef TEVU_INTERNAL_FSUTIL_REGULAR_FILE_H_
#define TEVU_INTERNAL_FSUTIL_REGULAR_FILE_H_

#include <memory>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/fsutil/file_system.h"

namespace tevu::fsutil {

// "not a regular file": the cause of "open PATH: not a regular file", the
// refusal of a FIFO, a device, a socket or a directory, and of a symbolic
// link where links are refused.
const base::Error& ErrNotRegular();

// Whether the last element of a path may be a symbolic link.
enum class Links {
  kFollow,  // a link is followed; what it names is judged
  kRefuse,  // a link is itself refused as not a regular file
};

// Opens `path` for reading without blocking (kRead | kNonBlock, with
// kNoFollow for Links::kRefuse) and checks the open file, so that a name
// swapped after any earlier look is still judged by what was opened.
// Returns the open file when it is a regular file (kNonBlock has no effect
// on one). Errors: "open PATH: not a regular file" wrapping ErrNotRegular();
// otherwise the platform's open or stat error, a missing file wrapping
// base::fs::ErrNotExist().
[[nodiscard]] base::Result<std::unique_ptr<File>> OpenRegular(std::string_view path, Links links,
                                                              FileSystem& fs);

// Opens the lock file at `path` through `fs` (FileSystem::OpenLockFile) for
// reading and writing, creating it with mode 0600 when absent, never through
// a symbolic link (a planted link, dangling or not, is refused and its target
// neither created nor opened) and without blocking on a FIFO or a device. The
// open file must be a regular file. Errors as OpenRegular's; the caller wraps
// them in its own "open ... lock PATH: %w" words. The lock is taken with
// File::LockExclusive and lasts until the file is closed.
[[nodiscard]] base::Result<std::unique_ptr<File>> OpenLockFile(std::string_view path,
                                                               FileSystem& fs);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_REGULAR_FILE_H_
