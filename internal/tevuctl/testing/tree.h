// What a tree of the disk holds, for tests that a run changed nothing in it.
#ifndef TEVU_INTERNAL_TEVUCTL_TESTING_TREE_H_
#define TEVU_INTERNAL_TEVUCTL_TESTING_TREE_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fs/fs.h"

namespace tevu::tevuctl::testing {

// Every entry under `dir` by its path relative to it, "/" between the
// names: a file's bytes, "<dir>" for a directory (an empty one included),
// "-> TARGET" for a symbolic link. Empty when `dir` cannot be listed.
inline std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::vector<std::pair<std::string, std::string>> todo = {{dir, ""}};
  while (!todo.empty()) {
    auto [at, rel] = todo.back();
    todo.pop_back();
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(at);
    if (!entries) continue;
    for (const base::fs::DirEntry& e : *entries) {
      const std::string path = base::fs::Join(at, e.name);
      const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_symlink) {
        base::Result<std::string> to = base::fs::ReadLink(path);
        out[name] = "-> " + (to ? *to : std::string("?"));
      } else if (e.is_dir) {
        out[name] = "<dir>";
        todo.emplace_back(path, name);
      } else {
        base::Result<std::string> data = base::fs::ReadFile(path);
        out[name] = data ? *data : std::string("<unreadable>");
      }
    }
  }
  return out;
}

// The paths TreeOf lists in only one of `a` and `b`, or with other contents:
// a short account of what a run changed.
inline std::vector<std::string> ChangedEntries(const std::map<std::string, std::string>& a,
                                               const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, data] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != data) out.push_back(name);
  }
  for (const auto& [name, data] : b) {
    if (!a.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_TESTING_TREE_H_
