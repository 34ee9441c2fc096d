/*
 * Puts a counter in front of another file system and stops the process at the chosen operation.
 * Operations on paths come through KillFileSystem, and those on an opened file through the
 * KillFile wrapped around it; both use the same counter, and count before they pass the call on.
 * So the operation that is the step is not carried out, except for the part of a write that
 * StepWrite puts through first.
 */
#include "internal/fsutil/testing/kill_file_system.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/base/testing/child_role.h"

namespace tevu::fsutil::testing {
namespace {

using base::Result;

// Name and StartFlush go straight to `inner_` and are a step under no options; the other calls
// count first.
class KillFile final : public File {
 public:
  // `counted`: whether this file's operations count (not the lock file's).
  KillFile(KillFileSystem& fs, std::unique_ptr<File> inner, bool counted)
      : fs_(fs), inner_(std::move(inner)), counted_(counted) {}

  const std::string& Name() const override { return inner_->Name(); }
  // Uses StepWrite rather than Step, because a write that is the step may first put some of its
  // bytes into `inner_`.
  Result<void> Write(std::string_view data) override {
    if (counted_) fs_.StepWrite(*inner_, data);
    return inner_->Write(data);
  }
  Result<void> Sync() override {
    Step(Op::kSync);
    return inner_->Sync();
  }
  void StartFlush() override { inner_->StartFlush(); }
  Result<base::fs::FileInfo> Stat() override {
    Step(Op::kStat);
    return inner_->Stat();
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    Step(Op::kReadAt);
    return inner_->ReadAt(buf, n, offset);
  }
  Result<void> Chmod(uint32_t mode) override {
    Step(Op::kChmod);
    return inner_->Chmod(mode);
  }
  Result<void> Truncate(int64_t size) override {
    Step(Op::kTruncate);
    return inner_->Truncate(size);
  }
  // The three ways to lock share Op::kLock and count before the lock is tried, so a failed attempt
  // counts too.
  Result<void> LockExclusive() override {
    Step(Op::kLock);
    return inner_->LockExclusive();
  }
  Result<void> LockShared() override {
    Step(Op::kLock);
    return inner_->LockShared();
  }
  Result<void> LockExclusiveWait() override {
    Step(Op::kLock);
    return inner_->LockExclusiveWait();
  }
  Result<void> Close() override {
    Step(Op::kClose);
    return inner_->Close();
  }

 private:
  void Step(Op op) {
    if (counted_) fs_.Step(op);
  }

  KillFileSystem& fs_;
  std::unique_ptr<File> inner_;
  const bool counted_;
};

}  // namespace

std::set<Op> DefaultCountedOps() {
  return {Op::kOpen,  Op::kWrite,  Op::kSync,   Op::kClose,   Op::kLstat,
          Op::kChmod, Op::kRename, Op::kRemove, Op::kTruncate};
}

std::set<Op> EveryOp() {
  std::set<Op> ops = DefaultCountedOps();
  ops.insert({Op::kStat, Op::kReadAt, Op::kStatPath, Op::kReadDir, Op::kMkdirAll, Op::kOpenLockFile,
              Op::kLock, Op::kRemoveAll, Op::kMkdirTemp, Op::kRealPath});
  return ops;
}

// armed_ is read from options_, which is declared first and so already set; the parameter has been
// moved from by then.
KillFileSystem::KillFileSystem(KillOptions options, FileSystem& base)
    : options_(std::move(options)), base_(base), armed_(options_.armed) {}

// An operation that is not counted, or comes before Arm, leaves calls_ alone. With at = 3 the
// first two counted calls give false, the third true and the fourth false again.
bool KillFileSystem::IsStep(Op op) {
  if (!armed_ || !options_.counted.contains(op)) return false;
  return ++calls_ == options_.at;
}

void KillFileSystem::Stop() {
  if (options_.action == AtStep::kReportAndWait) {
    base::testing::ReportProgress("kill");
    base::testing::WaitToBeKilled();
  }
  // _Exit runs no destructors or atexit handlers, so no store gets to tidy up. It also ends the
  // process should the wait above return, as [[noreturn]] requires.
  std::_Exit(options_.exit_code);
}

void KillFileSystem::Step(Op op) {
  if (IsStep(op)) Stop();
}

void KillFileSystem::StepWrite(File& inner, std::string_view data) {
  if (!IsStep(Op::kWrite)) return;
  // A write to a file that tear_only_in leaves out still stops the process, but with none of its
  // bytes written.
  const bool torn_here = options_.tear_only_in.empty() ||
                         inner.Name().find(options_.tear_only_in) != std::string::npos;
  if (torn_here && data.size() > 1) {
    // Half of 10 bytes is 5; a prefix of 20 on a 10-byte write is capped at all 10. Under
    // Tear::kNone this stays 0.
    size_t keep = 0;
    if (options_.tear == Tear::kHalf) keep = data.size() / 2;
    if (options_.tear == Tear::kPrefix) keep = std::min(options_.tear_prefix, data.size());
    // Goes to the inner file directly, so the torn part is not counted again. The result is
    // dropped because the process stops next either way.
    if (keep > 0) (void)inner.Write(data.substr(0, keep));
  }
  Stop();
}

Result<std::unique_ptr<File>> KillFileSystem::Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) {
  Step(Op::kOpen);
  auto f = base_.Open(path, flags, mode);
  // A failed open has been counted all the same.
  if (!f) return f;
  return std::unique_ptr<File>(std::make_unique<KillFile>(*this, *std::move(f), true));
}

Result<std::unique_ptr<File>> KillFileSystem::OpenLockFile(std::string_view path) {
  Step(Op::kOpenLockFile);
  auto f = base_.OpenLockFile(path);
  if (!f) return f;
  return std::unique_ptr<File>(std::make_unique<KillFile>(*this, *std::move(f), false));
}

Result<base::fs::FileInfo> KillFileSystem::Lstat(std::string_view path) {
  Step(Op::kLstat);
  return base_.Lstat(path);
}

Result<void> KillFileSystem::Chmod(std::string_view path, uint32_t mode) {
  Step(Op::kChmod);
  return base_.Chmod(path, mode);
}

Result<void> KillFileSystem::Rename(std::string_view from, std::string_view to) {
  Step(Op::kRename);
  return base_.Rename(from, to);
}

// Counts as kRename, just as Rename does.
Result<void> KillFileSystem::RenameFile(std::string_view from, std::string_view to) {
  Step(Op::kRename);
  return base_.RenameFile(from, to);
}

Result<void> KillFileSystem::Remove(std::string_view path) {
  Step(Op::kRemove);
  return base_.Remove(path);
}

// Counted apart from Stat on an open file, which is Op::kStat.
Result<base::fs::FileInfo> KillFileSystem::Stat(std::string_view path) {
  Step(Op::kStatPath);
  return base_.Stat(path);
}

Result<std::vector<base::fs::DirEntry>> KillFileSystem::ReadDir(std::string_view path) {
  Step(Op::kReadDir);
  return base_.ReadDir(path);
}

Result<void> KillFileSystem::MkdirAll(std::string_view path, uint32_t mode) {
  Step(Op::kMkdirAll);
  return base_.MkdirAll(path, mode);
}

Result<void> KillFileSystem::RemoveAll(std::string_view path) {
  Step(Op::kRemoveAll);
  return base_.RemoveAll(path);
}

Result<std::string> KillFileSystem::MkdirTemp(std::string_view dir, std::string_view pattern) {
  Step(Op::kMkdirTemp);
  return base_.MkdirTemp(dir, pattern);
}

Result<std::string> KillFileSystem::RealPath(std::string_view path) {
  Step(Op::kRealPath);
  return base_.RealPath(path);
}

}  // namespace tevu::fsutil::testing
