// Lexical operations on slash-separated paths, as stored paths and messages
// spell them: nothing here touches the file system except Abs.
//
//   Join("a", "b/../c")   // "a/c"
//   Clean("/../a//b/.")   // "/a/b"
//   Base("/a/b/")         // "b"
//   Dir("/a/b")           // "/a"
//   Ext("x/y.tar.gz")     // ".gz"
#ifndef TEVU_INTERNAL_BASE_FS_PATH_H_
#define TEVU_INTERNAL_BASE_FS_PATH_H_

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::fs {

// The shortest path naming the same file, by purely lexical rules: repeated
// slashes become one, "." elements go, ".." removes the element before it
// (and is dropped after the root), and a trailing slash goes. The result is
// "." for an empty path.
std::string Clean(std::string_view path);

// Joins the non-empty elements with slashes and cleans the result; "" when
// every element is empty.
std::string JoinElements(std::span<const std::string_view> elements);
std::string JoinElements(const std::vector<std::string>& elements);

// Join("a", "b", "c"): JoinElements of the arguments (anything that converts
// to std::string_view).
template <typename... Parts>
requires(std::is_convertible_v<const Parts&, std::string_view>&&...) std::string
    Join(const Parts&... parts) {
  if constexpr (sizeof...(parts) == 0) {
    return std::string();
  } else {
    const std::string_view elements[] = {std::string_view(parts)...};
    return JoinElements(std::span<const std::string_view>(elements));
  }
}

// The last element, trailing slashes removed: "." for "", "/" for a path of
// slashes only.
std::string Base(std::string_view path);

// Everything but the last element, cleaned: "." when there is no slash.
std::string Dir(std::string_view path);

// Splits after the last slash: {"a/b/", "c"} for "a/b/c"; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// The extension of the last element, from its last dot: ".gz" for "a.tar.gz",
// "" when the last element has no dot.
std::string Ext(std::string_view path);

// Whether the path starts at the root.
bool IsAbs(std::string_view path);

// The path made absolute against the working directory, cleaned. Fails only
// when the working directory cannot be found ("getwd: ...").
[[nodiscard]] Result<std::string> Abs(std::string_view path);

// The absolute path of an existing `path` with every symbolic link resolved
// (realpath); the platform's error as "lstat PATH: reason", which Is
// ErrNotExist() when the path or one of its directories is missing.
[[nodiscard]] Result<std::string> RealPath(std::string_view path);

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_PATH_H_
