#include "internal/base/fs/path.h"

#include "internal/base/fs/fs.h"

namespace tevu::base::fs {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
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
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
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
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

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
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return std::string();
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (!wd) return std::move(wd).error();
  return Join(*wd, path);
}

}  // namespace tevu::base::fs
