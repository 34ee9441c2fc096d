// Whole-file replacement for the key directory: a reader of the target sees
// either its old content or the new content in full, never a mixture.
#ifndef TEVU_INTERNAL_SIGNING_ATOMIC_H_
#define TEVU_INTERNAL_SIGNING_ATOMIC_H_

#include <cstdint>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::signing::detail {

// Replaces `path` with `data` through the fixed temporary name `path` +
// ".tmp" beside it: remove whatever stands at that name (a stale file or a
// symbolic link, which is not followed), create the temporary exclusively
// with `perm`, write, flush, close, set mode `perm`, rename it over `path`,
// then flush the directory. A failure up to and including the rename removes the temporary
// file. A failure to open or flush the directory is still reported although
// the new content is in place. A target that is not a regular file (a
// device, a FIFO, a socket, a directory, a link to one) is refused with
// fsutil::CheckOutputTarget's error, before anything is written and again
// just before the rename. Errors are the platform's, unwrapped.
//
// The fixed name means two writers of one target must not run at once; the
// key directory serialises its writers with a lock file.
[[nodiscard]] base::Result<void> WriteFileAtomic(std::string_view path, std::string_view data,
                                                 uint32_t perm, fsutil::FileSystem& fs);

}  // namespace tevu::signing::detail

#endif  // TEVU_INTERNAL_SIGNING_ATOMIC_H_
