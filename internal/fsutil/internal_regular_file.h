// The operating system's side of the lock file open, for the real file
// system alone: everything else opens lock files through
// FileSystem::OpenLockFile.
#ifndef TEVU_INTERNAL_FSUTIL_INTERNAL_REGULAR_FILE_H_
#define TEVU_INTERNAL_FSUTIL_INTERNAL_REGULAR_FILE_H_

#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"

namespace tevu::fsutil::internal_regular_file {

// The terms of fsutil::OpenLockFile, on the disk itself.
[[nodiscard]] base::Result<base::fs::File> OpenOsLockFile(std::string_view path);

}  // namespace tevu::fsutil::internal_regular_file

#endif  // TEVU_INTERNAL_FSUTIL_INTERNAL_REGULAR_FILE_H_
