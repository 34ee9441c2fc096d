// Helpers shared by fs.cc and file.cc.
#ifndef TEVU_INTERNAL_BASE_FS_INTERNAL_STAT_H_
#define TEVU_INTERNAL_BASE_FS_INTERNAL_STAT_H_

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>

#include "internal/base/fs/fs.h"

namespace tevu::base::fs::internal_stat {

#ifndef _WIN32
// The FileInfo for a stat(2) result; `name` is the path it was taken of.
FileInfo FromStat(const struct stat& st, std::string_view name);
#endif

// The characters that separate path elements: the slash, and on Windows the
// backslash too.
#ifdef _WIN32
inline constexpr std::string_view kSeparators = "/\\";
#else
inline constexpr std::string_view kSeparators = "/";
#endif

inline bool IsSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }

// The last element of `name` for FileInfo::name: trailing slashes dropped,
// "/" kept as is, "" stays "".
std::string BaseName(std::string_view name);

// Calls `f` (returning -1 and setting errno on failure) until it is not
// interrupted; returns its last result.
template <typename F>
auto RetryEINTR(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace tevu::base::fs::internal_stat

#endif  // TEVU_INTERNAL_BASE_FS_INTERNAL_STAT_H_
