// A FileSystem held wholly in memory, for tests that run a store with no real
// directory: files and directories in a map of cleaned paths, with the
// semantics a store relies on (exclusive creation, truncation, appends,
// renames over a file, open files that outlive a rename or a removal, locks
// that belong to an open file). Flushes are counted, and by default lose
// nothing. There are no symbolic links, so Lstat and Stat agree.
//
//   fsutil::testing::MemoryFileSystem fs;
//   auto st = journal::NewFileStore("/mem/journal", fs);  // fs outlives st
//
// With Durability::kStrict it also keeps what a power loss could leave after
// each of its steps, on the strict reading of a disk: a file's bytes are
// durable once it is flushed, a new or removed name once its directory is,
// and a rename between two directories once both are. MkdirAll flushes each
// directory it makes into its parent, as the real one does.
//
//   fsutil::testing::MemoryFileSystem fs(fsutil::testing::Durability::kStrict);
//   ...set up, then fs.Settle();  // what stands now survives any power loss
//   ...run the writer...
//   for (size_t step = 0; step <= fs.Steps(); ++step)
//     for (auto& lost : fs.PowerLossStates(step)) ...  // the next run on *lost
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

// What a MemoryFileSystem keeps for a power loss.
enum class Durability {
  kKeepAll,  // nothing is ever lost; no steps are recorded
  kStrict,   // the strict reading above; every step is recorded
};

class MemoryFileSystem final : public FileSystem {
 public:
  // A file system holding only the root directory "/".
  explicit MemoryFileSystem(Durability durability = Durability::kKeepAll);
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

  // With kStrict: makes all that stands now durable, as if every file and
  // directory had been flushed, and starts the count of steps again.
  void Settle();
  // With kStrict: the steps recorded since construction or Settle: each
  // change of a directory's names (a creation, a removal, a rename) and each
  // flush. 0 with kKeepAll.
  size_t Steps() const;
  // With kStrict: every distinct state a power loss after the first `steps`
  // recorded steps could leave, each a new strict file system holding that
  // state settled. Each directory keeps its names as they stood at some
  // moment no earlier than its last flush (a rename between two directories
  // kept only when both keep it); each file the bytes of its last flush.
  // With kKeepAll: empty. The states looked at number the product, over the
  // directories changed since their last flush, of one more than their
  // changes: a test keeps its unflushed changes few.
  std::vector<std::unique_ptr<MemoryFileSystem>> PowerLossStates(size_t steps) const;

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
  // Records a flush of `node` (with kStrict); needs mu().
  void Flushed(const std::shared_ptr<Node>& node);

 private:
  // One recorded step: a name removed from a directory and/or a name added
  // to one (both for a rename), or a flush of a directory or of a file's
  // bytes. Directories are named by their inode, so that a rename of one
  // leaves the steps inside it as they were.
  struct Step {
    enum Kind { kNames, kFlushDir, kFlushFile } kind = kNames;
    uint64_t removed_from = 0;  // 0: none
    std::string removed_name;
    uint64_t added_to = 0;  // 0: none
    std::string added_name;
    std::shared_ptr<Node> node;  // the node added, or flushed
    std::string data;            // the bytes of a flushed file
  };

  std::shared_ptr<Node> Find(const std::string& path) const;  // needs mu_
  // Records a step with kStrict; all need mu_.
  void Record(Step step);
  void RecordAdd(const std::string& path, const std::shared_ptr<Node>& node);
  void RecordRemove(const std::string& path);
  void RecordRename(const std::string& from, const std::string& to,
                    const std::shared_ptr<Node>& node);
  uint64_t InodeOf(const std::string& dir) const;

  const Durability durability_;
  // What survives every power loss (Settle's state): each directory's names
  // by its inode, and each file's bytes by its inode. Guarded by mu_.
  std::map<uint64_t, std::map<std::string, std::shared_ptr<Node>>> settled_names_;
  std::map<uint64_t, std::string> settled_data_;
  std::vector<Step> steps_;  // since Settle; guarded by mu_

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
