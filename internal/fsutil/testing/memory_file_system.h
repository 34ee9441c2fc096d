// A FileSystem held wholly in memory, for tests that run a store with no real
// directory: files and directories in a map of cleaned paths, with the
// semantics a store relies on (exclusive creation, truncation, appends,
// renames over a file, open files that outlive a rename or a removal, locks
// that belong to an open file). Flushes are no-ops, counted. There are no
// symbolic links, so Lstat and Stat agree.
//
//   fsutil::testing::MemoryFileSystem fs;
//   auto st = journal::NewFileStore("/mem/journal", fs);  // fs outlives st
//
// Thread-safe. Files it opens must not outlive it.
#ifndef TEVU_INTERNAL_FSUTIL_TESTING_MEMORY_FILE_SYSTEM_H_
#define TEVU_INTERNAL_FSUTIL_TESTING_MEMORY_FILE_SYSTEM_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsutil/file_system.h"

namespace tevu::fsutil::testing {

class MemoryFileSystem final : public FileSystem {
 public:
  // A file system holding only the root directory "/".
  MemoryFileSystem();
  ~MemoryFileSystem() override;

  base::Result<std::unique_ptr<File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                           uint32_t mode) override;
  base::Result<base::fs::FileInfo> Lstat(std::string_view path) override;
  base::Result<void> Chmod(std::string_view path, uint32_t mode) override;
  base::Result<void> Rename(std::string_view from, std::string_view to) override;
  base::Result<void> RenameFile(std::string_view from, std::string_view to) override;
  base::Result<void> Remove(std::string_view path) override;
  base::Result<void> RemoveAll(std::string_view path) override;
  base::Result<base::fs::FileInfo> Stat(std::string_view path) override;
  base::Result<std::vector<base::fs::DirEntry>> ReadDir(std::string_view path) override;
  base::Result<void> MkdirAll(std::string_view path, uint32_t mode) override;
  // Names the directory after `pattern` with its last '*' (or its end) replaced by
  // the next number this file system draws; an empty `dir` is "/tmp", made on demand.
  base::Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override;
  // The cleaned absolute path ("/" put in front of a relative one), ErrNotExist
  // when nothing is there: with no links there is nothing else to resolve.
  base::Result<std::string> RealPath(std::string_view path) override;
  base::Result<std::unique_ptr<File>> OpenLockFile(std::string_view path) override;

  // The content of the file at `path`, or nullopt when there is none.
  std::optional<std::string> Contents(std::string_view path) const;
  // How many flushes (of files and directories) were asked for.
  int Syncs() const;

  // One file or directory. A file's node is shared by the open files on it,
  // so that an open file outlives a rename or a removal of its name.
  struct Node {
    bool is_dir = false;
    uint32_t mode = 0;
    uint64_t inode = 0;
    int64_t mod_seconds = 0;
    std::string data;
    // The open file that holds the node's lock, or null.
    const File* locked_by = nullptr;
    // The open files that hold it shared.
    std::set<const File*> shared_by;
  };

  // Used by the files this opens; guards every node.
  std::mutex& mu() const { return mu_; }
  // Told when an open file gives up its lock; waited on with mu().
  std::condition_variable& unlocked() const { return unlocked_; }
  void CountSync();
  int64_t Tick();

 private:
  std::shared_ptr<Node> Find(const std::string& path) const;  // needs mu_

  mutable std::mutex mu_;
  mutable std::condition_variable unlocked_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // by cleaned path; guarded by mu_
  uint64_t next_inode_ = 1;                             // guarded by mu_
  uint64_t next_temp_ = 1;                              // guarded by mu_
  int64_t clock_ = 0;                                   // modification times; guarded by mu_
  int syncs_ = 0;                                       // guarded by mu_
};

}  // namespace tevu::fsutil::testing

#endif  // TEVU_INTERNAL_FSUTIL_TESTING_MEMORY_FILE_SYSTEM_H_
