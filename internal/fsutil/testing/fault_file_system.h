// A FileSystem that passes every call to another one (the real one by
// default) except the calls a test tells it to fail. A failed call fails the
// way the real call would, with the platform's error text for the chosen
// errno ("sync /d/x: input/output error"), so that a store's fault paths are
// exercised end to end.
//
//   fsutil::testing::FaultFileSystem fs;
//   fs.Fail(fsutil::testing::Op::kSync, dir, EIO);  // the directory flush fails
//   auto r = fsutil::AppendLineSync(dir, path, "x", fs);
#ifndef TEVU_INTERNAL_FSUTIL_TESTING_FAULT_FILE_SYSTEM_H_
#define TEVU_INTERNAL_FSUTIL_TESTING_FAULT_FILE_SYSTEM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsutil/file_system.h"

namespace tevu::fsutil::testing {

// The operations that can be made to fail. File operations (write, sync,
// stat, read, close, truncate, lock) are matched on the path the file was
// opened with; kStatPath is FileSystem::Stat, kStat the open file's.
enum class Op {
  kOpen,
  kWrite,
  kSync,
  kStat,
  kReadAt,
  kClose,
  kLstat,
  kChmod,
  kRename,
  kRemove,
  kTruncate,
  kStatPath,
  kReadDir,
  kMkdirAll,
  kOpenLockFile,
  kLock,
  kRemoveAll,
  kMkdirTemp,
  kRealPath,
};

// One operation as a hook sees it: the path it is matched on (for a file
// operation, the path the file was opened with; for a rename, the source),
// for a rename its destination, and for a write, as the hook before it sees
// it, the bytes it writes.
struct Call {
  Op op;
  std::string_view path;
  std::string_view to;
  std::string_view data;
};

// A test's pause, spy or count on the operations of a FaultFileSystem,
// called from the thread that makes each one.
using OpHook = std::function<void(const Call& call)>;

// Thread-safe. Files it opens must not outlive it.
class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base = RealFileSystem()) : base_(base) {}

  // From now on calls of `op` naming `path` (empty: any path; for a rename,
  // the source) fail with `errnum`: the first `skip` matching calls pass, then
  // `times` calls fail (-1: every one). A failed close still releases the
  // file; a failed write writes nothing.
  void Fail(Op op, std::string path, int errnum, int skip = 0, int times = -1);

  // The next write to `path` writes only its first `keep` bytes, then fails
  // with `errnum` (a torn write).
  void TornWrite(std::string path, size_t keep, int errnum);

  // A full disk: from now on writes through this file system have `bytes`
  // of space between them. A write that needs more writes what fits, then
  // fails with ENOSPC (a torn write); creating a file once no space is left
  // fails with ENOSPC too. Space is used up by writes and never given back
  // by truncation, a stricter disk than a real one. LimitSpace again gives
  // space back; Reset removes the limit.
  void LimitSpace(int64_t bytes);

  // Forgets every planned failure and the space limit (the call counts stay).
  void Reset();

  // Calls `before` with every operation from now on, before it is checked
  // against the planned failures, and `after` once it was passed on and
  // returned (failed or not; not for a call failed here). Empty: none. Set
  // before the calls they see.
  void OnCall(OpHook before, OpHook after = {});

  // How many calls of `op` reached this file system, failed or not.
  int Calls(Op op) const;

  base::Result<std::unique_ptr<File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                           uint32_t mode) override;
  base::Result<base::fs::FileInfo> Lstat(std::string_view path) override;
  base::Result<void> Chmod(std::string_view path, uint32_t mode) override;
  base::Result<void> Rename(std::string_view from, std::string_view to) override;
  // Counted, failed and hooked as Rename.
  base::Result<void> RenameFile(std::string_view from, std::string_view to) override;
  base::Result<void> Remove(std::string_view path) override;
  base::Result<base::fs::FileInfo> Stat(std::string_view path) override;
  base::Result<std::vector<base::fs::DirEntry>> ReadDir(std::string_view path) override;
  base::Result<void> MkdirAll(std::string_view path, uint32_t mode) override;
  base::Result<void> RemoveAll(std::string_view path) override;
  // Matched on `dir`.
  base::Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override;
  base::Result<std::string> RealPath(std::string_view path) override;
  base::Result<std::unique_ptr<File>> OpenLockFile(std::string_view path) override;

  // Used by the files this opens: counts the call and answers the errno to
  // fail it with, or 0 to let it through; Done follows a call passed on.
  int Check(Op op, std::string_view path, std::string_view to = {}, std::string_view data = {});
  void Done(Op op, std::string_view path, std::string_view to = {});
  // The torn-write plan for `path`, consumed: {keep, errnum}, or errnum 0.
  std::pair<size_t, int> TakeTornWrite(std::string_view path);
  // How many of `n` bytes the space limit lets a write have, taken from it.
  size_t TakeSpace(size_t n);
  // Whether the space limit leaves room to create a file.
  bool HasSpace() const;

 private:
  struct Rule {
    Op op;
    std::string path;
    int errnum;
    int skip;
    int times;
  };
  struct Torn {
    std::string path;
    size_t keep;
    int errnum;
  };

  FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;  // guarded by mu_
  std::vector<Torn> torn_;   // guarded by mu_
  std::map<Op, int> calls_;  // guarded by mu_
  int64_t space_ = -1;       // bytes writes may still use; -1: no limit; guarded by mu_
  OpHook before_, after_;    // set before the calls they see
};

// Holds a writer at its next rename into `to` through `fs`, once armed, until
// Resume: for a test that reads beside a writer caught between two steps
// (its line appended, its head not yet replaced). It is `fs`'s OnCall hook
// from construction; Resume before it is destroyed if it was armed.
class RenamePause {
 public:
  RenamePause(FaultFileSystem& fs, std::string to);
  // The next rename into `to` waits for Resume.
  void Arm() { armed_ = true; }
  // Returns once an armed rename waits.
  void WaitUntilPaused() { paused_.get_future().wait(); }
  void Resume() { resume_.set_value(); }

 private:
  const std::string to_;
  std::atomic<bool> armed_{false};
  std::promise<void> paused_;
  std::promise<void> resume_;
  std::shared_future<void> resumed_ = resume_.get_future().share();
};

}  // namespace tevu::fsutil::testing

#endif  // TEVU_INTERNAL_FSUTIL_TESTING_FAULT_FILE_SYSTEM_H_
