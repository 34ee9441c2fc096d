#include "internal/fsutil/output_file.h"

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

namespace {

// What stands at a path, in the words of a refusal.
std::string KindOf(const base::fs::FileInfo& info) {
  if (info.is_dir) return "a directory";
#ifndef _WIN32
  const auto mode = static_cast<mode_t>(info.raw_mode);
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
#endif
  return "a special file";
}

base::Result<void> Refuse(std::string_view path, std::string_view what) {
  return base::text::Errorf("refuse to write %s: %s, %w", path, what, ErrNotRegular());
}

}  // namespace

base::Result<void> CheckOutputTarget(std::string_view path, FileSystem& fs) {
  if (path.empty()) return base::Ok();
  const char last = path.back();
  if (last == '/'
#ifdef _WIN32
      || last == '\\'
#endif
  ) {
    return Refuse(path, "a trailing slash names a directory");
  }
  base::Result<base::fs::FileInfo> entry = fs.Lstat(path);
  if (!entry) {
    if (base::Is(entry.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(entry).error();
  }
  if (entry->is_regular) return base::Ok();
  if (!entry->is_symlink) return Refuse(path, KindOf(*entry));
  base::Result<base::fs::FileInfo> target = fs.Stat(path);
  if (!target) {
    // A dangling link names nothing yet; what writes there decides whether it
    // may be replaced (a rename replaces the link itself).
    if (base::Is(target.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(target).error();
  }
  if (target->is_regular) return base::Ok();
  return Refuse(path, "a symbolic link to " + KindOf(*target));
}

}  // namespace tevu::fsutil
