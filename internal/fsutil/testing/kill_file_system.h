// A FileSystem that stops the process at its N-th operation, for the kill
// tests of every store: a multi-file change is stopped between every two of
// its steps by running it in a child once for each N, until it finishes
// before its N-th step.
//
//   // In the child: exit with code 9 at the at-th counted operation.
//   fsutil::testing::KillFileSystem fs({.at = at, .exit_code = 9});
//   auto st = journal::NewFileStore(dir, fs);  // fs outlives st
//
//   // Or report "kill" on the progress pipe and wait there for the parent's
//   // kill, a write of the step cut in half first, as a kill inside it
//   // would leave it:
//   fsutil::testing::KillFileSystem fs(
//       {.at = at, .action = AtStep::kReportAndWait, .tear = Tear::kHalf});
//
// Every call is passed on to another file system (the real one by default).
// Operations are counted from 1 across all threads; the files this opens
// count their own operations alike, except the lock file's. Thread-safe.
// Files it opens must not outlive it.
#ifndef TEVU_INTERNAL_FSUTIL_TESTING_KILL_FILE_SYSTEM_H_
#define TEVU_INTERNAL_FSUTIL_TESTING_KILL_FILE_SYSTEM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsutil/file_system.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::fsutil::testing {

// What the file system does at its step.
enum class AtStep {
  kExit,           // ends the process at once with KillOptions::exit_code
  kReportAndWait,  // reports "kill" on the progress pipe and waits to be killed
};

// How a write that is the step is torn before the process stops.
enum class Tear {
  kNone,    // the write does not begin
  kHalf,    // its first half is written (a write of one byte is not torn)
  kPrefix,  // its first KillOptions::tear_prefix bytes are written
};

// The operations counted unless a test says otherwise: every open (the lock
// file's excepted), write, flush, close, lstat, chmod, rename, remove and
// truncation. Stats, reads, listings and directory creation do not count.
std::set<Op> DefaultCountedOps();

// Every operation, its reads, stats, listings, directory creation and lock
// included (the lock file's own operations still excepted): for a kill test
// that stops a store at its reads too.
std::set<Op> EveryOp();

struct KillOptions {
  // The counted operation, from 1, at which the process stops.
  int at = 1;
  AtStep action = AtStep::kExit;
  int exit_code = 9;
  std::set<Op> counted = DefaultCountedOps();
  Tear tear = Tear::kNone;
  size_t tear_prefix = 0;
  // When not empty, only writes to paths holding this text are torn.
  std::string tear_only_in;
  // Whether operations are counted from the start; otherwise from Arm().
  bool armed = true;
};

class KillFileSystem final : public FileSystem {
 public:
  explicit KillFileSystem(KillOptions options, FileSystem& base = RealFileSystem());

  // Starts counting, for a test that stops only the steps after its setup.
  void Arm() { armed_ = true; }

  base::Result<std::unique_ptr<File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                           uint32_t mode) override;
  base::Result<base::fs::FileInfo> Lstat(std::string_view path) override;
  base::Result<void> Chmod(std::string_view path, uint32_t mode) override;
  base::Result<void> Rename(std::string_view from, std::string_view to) override;
  base::Result<void> RenameFile(std::string_view from, std::string_view to) override;
  base::Result<void> Remove(std::string_view path) override;
  base::Result<base::fs::FileInfo> Stat(std::string_view path) override;
  base::Result<std::vector<base::fs::DirEntry>> ReadDir(std::string_view path) override;
  base::Result<void> MkdirAll(std::string_view path, uint32_t mode) override;
  base::Result<void> RemoveAll(std::string_view path) override;
  base::Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override;
  base::Result<std::string> RealPath(std::string_view path) override;
  base::Result<std::unique_ptr<File>> OpenLockFile(std::string_view path) override;

  // Used by the files this opens: counts `op` and stops the process when it
  // is the step. A write that is the step is first torn through `write`.
  void Step(Op op);
  void StepWrite(File& inner, std::string_view data);

 private:
  // Whether `op` is counted and is the step; counts it.
  bool IsStep(Op op);
  [[noreturn]] void Stop();

  const KillOptions options_;
  FileSystem& base_;
  std::atomic<int> calls_{0};
  std::atomic<bool> armed_;
};

}  // namespace tevu::fsutil::testing

#endif  // TEVU_INTERNAL_FSUTIL_TESTING_KILL_FILE_SYSTEM_H_
