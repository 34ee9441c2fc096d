#include "internal/fsutil/canonical_path.h"

#include <utility>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"

namespace tevu::fsutil {

base::Result<std::string> CanonicalPath(std::string_view path, FileSystem& fs,
                                        DanglingLink dangling) {
  base::Result<std::string> abs = base::fs::Abs(path);
  if (!abs) return std::move(abs).error();
  base::Result<std::string> real = fs.RealPath(*abs);
  if (real || !base::Is(real.error(), base::fs::ErrNotExist())) return real;
  // Something at the name that still does not resolve is a link to nothing.
  if (dangling == DanglingLink::kRefuse && fs.Lstat(*abs)) return real;
  base::Result<std::string> dir = fs.RealPath(base::fs::Dir(*abs));
  if (!dir) return std::move(dir).error();
  return base::fs::Join(*dir, base::fs::Base(*abs));
}

}  // namespace tevu::fsutil
