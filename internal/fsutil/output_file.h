// The check every writer makes of the path it is told to write: only a
// regular file (or nothing yet) may be replaced. A device, a FIFO, a socket
// or a directory at an output path is refused before a byte is written, so
// that a mistyped or planted name never turns a write into a replacement of
// /dev/zero, a write that blocks on a FIFO, or a success that stored nothing.
//
//   if (auto ok = fsutil::CheckOutputTarget(out, fs); !ok) return ok.error();  // exit 2
//   ... then write through ReplaceFile, which checks again at the rename.
#ifndef TEVU_INTERNAL_FSUTIL_OUTPUT_FILE_H_
#define TEVU_INTERNAL_FSUTIL_OUTPUT_FILE_H_

#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::fsutil {

// Succeeds when `path` names nothing, a regular file, a symbolic link to a
// regular file, or a dangling symbolic link (which a replacement by rename
// replaces, never writing through it). Refuses, wrapping ErrNotRegular():
//   - a path ending in a separator, which names a directory:
//     "refuse to write PATH: a trailing slash names a directory, not a regular file";
//   - an entry that is not a regular file, a link followed:
//     "refuse to write PATH: a character device, not a regular file" (or "a
//     FIFO", "a socket", "a block device", "a directory", "a symbolic link to
//     a FIFO", ...).
// Other failures are the platform's lstat or stat error. The looks go
// through `fs`; nothing is created, opened or written.
[[nodiscard]] base::Result<void> CheckOutputTarget(std::string_view path, FileSystem& fs);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_OUTPUT_FILE_H_
