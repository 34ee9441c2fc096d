// A temporary directory for a test, removed with everything in it when the
// object goes out of scope.
//
//   base::testing::TempDir dir;
//   ASSERT_TRUE(fs::WriteFile(dir.Join("a.json"), "{}", 0644));
//
// The directory is made under fs::TempDir() (so $TMPDIR is honoured). A test
// cannot go on without it, so a failure to make it ends the process with a
// message.
#ifndef TEVU_INTERNAL_BASE_TESTING_TEMP_DIR_H_
#define TEVU_INTERNAL_BASE_TESTING_TEMP_DIR_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"

namespace tevu::base::testing {

class TempDir {
 public:
  TempDir() {
    Result<std::string> made = fs::MkdirTemp("", "tevu-test-*");
    if (!made) {
      std::fprintf(stderr, "TempDir: %s\n", made.error().Message().c_str());
      std::abort();
    }
    path_ = *std::move(made);
  }
  ~TempDir() {
    Result<void> removed = fs::RemoveAll(path_);
    if (!removed) std::fprintf(stderr, "TempDir: %s\n", removed.error().Message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path.
  const std::string& path() const { return path_; }

  // A path inside the directory: Join("a/b") is path() + "/a/b", cleaned.
  std::string Join(std::string_view relative) const { return fs::Join(path_, relative); }

 private:
  std::string path_;
};

// The permission bits of `path` as the fs layer reads them (on Windows, from
// the access list), or 0xffffffff when it cannot be read: for tests of the
// modes a store gives its files.
inline uint32_t PermissionsOf(std::string_view path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  return info ? info->mode : 0xffffffffu;
}

// Every file below `dir` with its bytes, by its path relative to `dir` with
// "/" between the names ("<unreadable>" for a file that cannot be read); an
// unreadable directory adds nothing. For tests that a run changed no byte of
// a tree.
inline std::map<std::string, std::string> ReadTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    const std::string path = fs::Join(dir, e.name);
    if (e.is_dir) {
      for (auto& [k, v] : ReadTree(path)) out[e.name + "/" + k] = v;
    } else {
      Result<std::string> data = fs::ReadFile(path);
      out[e.name] = data ? *data : "<unreadable>";
    }
  }
  return out;
}

// ReadTree that also names every directory ("<dir>") and every symbolic
// link ("-> TARGET", not followed), so that a test sees a folder or a link
// a run made or removed, not only the files.
inline std::map<std::string, std::string> ReadTreeEntries(const std::string& dir) {
  std::map<std::string, std::string> out;
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    const std::string path = fs::Join(dir, e.name);
    if (e.is_symlink) {
      Result<std::string> to = fs::ReadLink(path);
      out[e.name] = "-> " + (to ? *to : std::string("?"));
    } else if (e.is_dir) {
      out[e.name] = "<dir>";
      for (auto& [k, v] : ReadTreeEntries(path)) out[e.name + "/" + k] = v;
    } else {
      Result<std::string> data = fs::ReadFile(path);
      out[e.name] = data ? *data : "<unreadable>";
    }
  }
  return out;
}

// What differs between two trees read by ReadTree or ReadTreeEntries, a
// line a name: "removed NAME", "changed NAME" or "added NAME". Empty when
// the run changed nothing.
inline std::vector<std::string> ChangedEntries(const std::map<std::string, std::string>& before,
                                               const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, data] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out.push_back("removed " + name);
    } else if (it->second != data) {
      out.push_back("changed " + name);
    }
  }
  for (const auto& [name, data] : after) {
    if (!before.contains(name)) out.push_back("added " + name);
  }
  return out;
}

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_TEMP_DIR_H_
