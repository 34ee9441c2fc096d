// The one spelling of a path that names a file, for a lock or a comparison
// made under that name: absolute, every symbolic link resolved, through the
// caller's file system.
//
//   Result<std::string> p = fsutil::CanonicalPath(path, fs, fsutil::DanglingLink::kRefuse);
#ifndef TEVU_INTERNAL_FSUTIL_CANONICAL_PATH_H_
#define TEVU_INTERNAL_FSUTIL_CANONICAL_PATH_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::fsutil {

// What a symbolic link at the path that names nothing counts as.
enum class DanglingLink {
  // A missing file: the link's own name in its resolved directory.
  kAsMissing,
  // A refusal: writing through it would create the file somewhere its
  // spelling does not say, so the resolution's ErrNotExist error is returned.
  kRefuse,
};

// The absolute path of `path` with its symbolic links resolved (fs.RealPath);
// for a file that does not exist yet, its directory resolved and the base
// name joined to it. Every look goes through `fs`. Errors: base::fs::Abs's,
// the file system's RealPath errors (a missing directory wraps
// base::fs::ErrNotExist()), and for DanglingLink::kRefuse the resolution
// error of a link that names nothing.
[[nodiscard]] base::Result<std::string> CanonicalPath(std::string_view path, FileSystem& fs,
                                                      DanglingLink dangling);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_CANONICAL_PATH_H_
