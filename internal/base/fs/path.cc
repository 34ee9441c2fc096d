#include "internal/base/fs/path.h"

#include <algorithm>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/sys/path.h"

namespace tevu::base::fs {
namespace {

// Windows spells paths with backslashes as well as slashes, after a drive
// ("C:"); results are written with slashes, as everywhere in the system.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";

size_t VolumeLength(std::string_view path) {
  const bool letter = path.size() >= 2 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' ? 2 : 0;
}
#else
constexpr std::string_view kSeparators = "/";

size_t VolumeLength(std::string_view) { return 0; }
#endif

bool IsSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }

size_t LastSeparator(std::string_view path) { return path.find_last_of(kSeparators); }

// Clean for a path without a volume.
std::string CleanPath(std::string_view path);

}  // namespace

std::string Clean(std::string_view path) {
  const size_t volume = VolumeLength(path);
  if (volume == 0) return CleanPath(path);
  std::string out(path.substr(0, volume));
  const std::string_view rest = path.substr(volume);
  // "C:" alone is the drive's working directory.
  const std::string cleaned = CleanPath(rest);
  out += rest.empty() ? "." : cleaned;
  return out;
}

namespace {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // The part of `out` that ".." may not remove: the root, or a leading run
  // of ".." elements in a relative path.
  size_t dotdot = 0;
  size_t r = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element and the slash before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && !IsSeparator(path[r])) out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string JoinElements(std::span<const std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return std::string();
  return Clean(joined);
}

std::string JoinElements(const std::vector<std::string>& elements) {
  std::vector<std::string_view> views(elements.begin(), elements.end());
  return JoinElements(std::span<const std::string_view>(views));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(std::min(VolumeLength(path), path.size()));
  if (path.empty()) return "/";
  const size_t slash = LastSeparator(path);
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t volume = VolumeLength(path);
  const size_t slash = LastSeparator(path);
  if (slash == std::string_view::npos) return volume == 0 ? "." : Clean(path.substr(0, volume));
  return Clean(path.substr(0, slash + 1));
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t slash = LastSeparator(path);
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return std::string();
}

bool IsAbs(std::string_view path) {
  // On Windows a path from the root of the current drive ("/x") counts too:
  // it names one place whatever the working directory.
  path.remove_prefix(VolumeLength(path));
  return !path.empty() && IsSeparator(path[0]);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (!wd) return std::move(wd).error();
  return Join(*wd, path);
}

Result<std::string> RealPath(std::string_view path) {
  std::string real;
  const std::string p(path);
  if (int err = sys::RealPath(p, real); err != 0) return PathError("lstat", p, err);
  return real;
}

}  // namespace tevu::base::fs
