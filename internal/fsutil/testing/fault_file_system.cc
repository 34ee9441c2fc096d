/*
 * Wraps a file system so that planned failures, torn writes and a space limit act on chosen calls
 * while the rest reach the wrapped one. A call goes first through Check, which runs the before
 * hook, counts the call and looks for a failure rule; if it may go on, it is forwarded, and Passed
 * reports its return to the after hook through Done. Files that are opened come back as FaultFile,
 * which sends its own calls through the same checks, so rules, counts and hooks are shared by
 * paths and open files. One mutex guards the plans and counts, but hooks run outside it.
 */
#include "internal/fsutil/testing/fault_file_system.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/fs/errors.h"

namespace tevu::fsutil::testing {
namespace {

using base::Result;

// Whether a rule's path names `path`. On Windows "/" and "\\" separate alike,
// and a caller may spell a path either way (a resolved path comes back with
// backslashes).
bool Names(std::string_view rule, std::string_view path) {
  if (rule.empty()) return true;
#ifdef _WIN32
  if (rule.size() != path.size()) return false;
  for (size_t i = 0; i < rule.size(); ++i) {
    const char a = rule[i] == '\\' ? '/' : rule[i];
    const char b = path[i] == '\\' ? '/' : path[i];
    if (a != b) return false;
  }
  return true;
#else
  return rule == path;
#endif
}

// Tells `fs` that the call `op` was passed on and returned `r`; returns it.
template <typename R>
R Passed(FaultFileSystem& fs, Op op, std::string_view path, R r, std::string_view to = {}) {
  // The forwarded call is evaluated as an argument, so it has already returned when the after hook
  // runs.
  fs.Done(op, path, to);
  return r;
}

// An open file whose calls are checked by the file system that opened it, under the name the inner
// file reports. It owns the inner file but only refers to the file system, which must therefore
// live longer.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> inner) : fs_(fs), inner_(std::move(inner)) {}

  const std::string& Name() const override { return inner_->Name(); }

  Result<void> Write(std::string_view data) override {
    if (int e = fs_.Check(Op::kWrite, Name(), {}, data)) {
      return base::fs::PathError("write", Name(), e);
    }
    // A torn-write plan comes before the space limit and takes nothing from it; errnum 0 means
    // there is no plan.
    auto [keep, e] = fs_.TakeTornWrite(Name());
    if (e == 0) {
      // With 10 bytes of space, a write of 8 leaves 2; a following write of 5 then stores 2 bytes
      // and fails with ENOSPC.
      keep = fs_.TakeSpace(data.size());
      if (keep < data.size()) e = ENOSPC;
    }
    if (e != 0) {
      // A plan may keep more than this write holds; then all of it is written and the call still
      // fails.
      if (keep > data.size()) keep = data.size();
      // A real failure while writing the kept part is returned in place of the planned one.
      if (auto r = inner_->Write(data.substr(0, keep)); !r) return r;
      return base::fs::PathError("write", Name(), e);
    }
    return Passed(fs_, Op::kWrite, Name(), inner_->Write(data));
  }

  Result<void> Sync() override {
    if (int e = fs_.Check(Op::kSync, Name())) return base::fs::PathError("sync", Name(), e);
    return Passed(fs_, Op::kSync, Name(), inner_->Sync());
  }

  // A hint with no result, passed on untouched: a store that starts a flush
  // early is measured on this file system as it runs on the real one.
  void StartFlush() override { inner_->StartFlush(); }

  Result<base::fs::FileInfo> Stat() override {
    if (int e = fs_.Check(Op::kStat, Name())) return base::fs::PathError("stat", Name(), e);
    return Passed(fs_, Op::kStat, Name(), inner_->Stat());
  }

  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    if (int e = fs_.Check(Op::kReadAt, Name())) return base::fs::PathError("read", Name(), e);
    return Passed(fs_, Op::kReadAt, Name(), inner_->ReadAt(buf, n, offset));
  }

  Result<void> Chmod(uint32_t mode) override {
    if (int e = fs_.Check(Op::kChmod, Name())) return base::fs::PathError("chmod", Name(), e);
    return Passed(fs_, Op::kChmod, Name(), inner_->Chmod(mode));
  }

  Result<void> Truncate(int64_t size) override {
    if (int e = fs_.Check(Op::kTruncate, Name())) return base::fs::PathError("truncate", Name(), e);
    return Passed(fs_, Op::kTruncate, Name(), inner_->Truncate(size));
  }

  // The three ways to lock share kLock, so a rule's skip and times, and the call count, run across
  // all of them.
  Result<void> LockExclusive() override {
    if (int e = fs_.Check(Op::kLock, Name())) return base::fs::PathError("lock", Name(), e);
    return Passed(fs_, Op::kLock, Name(), inner_->LockExclusive());
  }
  Result<void> LockShared() override {
    if (int e = fs_.Check(Op::kLock, Name())) return base::fs::PathError("lock", Name(), e);
    return Passed(fs_, Op::kLock, Name(), inner_->LockShared());
  }
  Result<void> LockExclusiveWait() override {
    if (int e = fs_.Check(Op::kLock, Name())) return base::fs::PathError("lock", Name(), e);
    return Passed(fs_, Op::kLock, Name(), inner_->LockExclusiveWait());
  }

  Result<void> Close() override {
    int e = fs_.Check(Op::kClose, Name());
    // The inner file is closed even when a failure is planned, so the handle is not leaked; the
    // planned error then replaces the real result.
    auto closed = inner_->Close();
    if (e != 0) return base::fs::PathError("close", Name(), e);
    return Passed(fs_, Op::kClose, Name(), std::move(closed));
  }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<File> inner_;
};

}  // namespace

void FaultFileSystem::Fail(Op op, std::string path, int errnum, int skip, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // Rules are tried in the order they were added, so an earlier one that fails a call hides later
  // ones for the same call.
  rules_.push_back(Rule{op, std::move(path), errnum, skip, times});
}

void FaultFileSystem::TornWrite(std::string path, size_t keep, int errnum) {
  std::lock_guard<std::mutex> lock(mu_);
  torn_.push_back(Torn{std::move(path), keep, errnum});
}

void FaultFileSystem::LimitSpace(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // A negative amount becomes 0, because a negative space_ stands for no limit.
  space_ = bytes < 0 ? 0 : bytes;
}

void FaultFileSystem::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
  torn_.clear();
  space_ = -1;
}

size_t FaultFileSystem::TakeSpace(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (space_ < 0) return n;
  const size_t got = std::min(n, static_cast<size_t>(space_));
  space_ -= static_cast<int64_t>(got);
  return got;
}

bool FaultFileSystem::HasSpace() const {
  std::lock_guard<std::mutex> lock(mu_);
  // No limit is -1 and so counts as space; only a limit used up to exactly 0 does not.
  return space_ != 0;
}

int FaultFileSystem::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FaultFileSystem::OnCall(OpHook before, OpHook after) {
  // The hooks are stored and later called without the mutex, so they must be in place before other
  // threads use this file system.
  before_ = std::move(before);
  after_ = std::move(after);
}

void FaultFileSystem::Done(Op op, std::string_view path, std::string_view to) {
  if (after_) after_(Call{op, path, to});
}

int FaultFileSystem::Check(Op op, std::string_view path, std::string_view to,
                           std::string_view data) {
  // The hook runs before the mutex is taken, so it may plan failures, read counts or block without
  // stopping other threads' calls.
  if (before_) before_(Call{op, path, to, data});
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the rules are tried, so calls that fail here count too.
  ++calls_[op];
  for (Rule& rule : rules_) {
    if (rule.op != op || !Names(rule.path, path)) continue;
    // With skip 1 and times 2 the first matching call passes, the second and third fail and the
    // fourth passes. A skipped or used-up rule does not end the search: a later rule may still
    // fail the same call.
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times == 0) continue;
    // A negative times is left as it is, so the rule goes on failing calls until Reset.
    if (rule.times > 0) --rule.times;
    return rule.errnum;
  }
  return 0;
}

std::pair<size_t, int> FaultFileSystem::TakeTornWrite(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = torn_.begin(); it != torn_.end(); ++it) {
    if (Names(it->path, path)) {
      std::pair<size_t, int> plan{it->keep, it->errnum};
      // A plan serves one write; several plans for one path are used up in the order they were
      // added.
      torn_.erase(it);
      return plan;
    }
  }
  return {0, 0};
}

Result<std::unique_ptr<File>> FaultFileSystem::Open(std::string_view path, base::fs::OpenFlag flags,
                                                    uint32_t mode) {
  if (int e = Check(Op::kOpen, path)) return base::fs::PathError("open", path, e);
  // With no space left an existing file can still be opened with kCreate. The lookup goes straight
  // to the wrapped file system, so it is not counted, hooked or failed as an Lstat.
  if (base::fs::Has(flags, base::fs::OpenFlag::kCreate) && !HasSpace() && !base_.Lstat(path)) {
    return base::fs::PathError("open", path, ENOSPC);
  }
  auto inner = Passed(*this, Op::kOpen, path, base_.Open(path, flags, mode));
  if (!inner) return inner.error();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(*inner)));
}

Result<std::unique_ptr<File>> FaultFileSystem::OpenLockFile(std::string_view path) {
  if (int e = Check(Op::kOpenLockFile, path)) return base::fs::PathError("open", path, e);
  auto inner = Passed(*this, Op::kOpenLockFile, path, base_.OpenLockFile(path));
  if (!inner) return inner.error();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(*inner)));
}

Result<base::fs::FileInfo> FaultFileSystem::Stat(std::string_view path) {
  if (int e = Check(Op::kStatPath, path)) return base::fs::PathError("stat", path, e);
  return Passed(*this, Op::kStatPath, path, base_.Stat(path));
}

Result<std::vector<base::fs::DirEntry>> FaultFileSystem::ReadDir(std::string_view path) {
  if (int e = Check(Op::kReadDir, path)) return base::fs::PathError("open", path, e);
  return Passed(*this, Op::kReadDir, path, base_.ReadDir(path));
}

Result<void> FaultFileSystem::MkdirAll(std::string_view path, uint32_t mode) {
  if (int e = Check(Op::kMkdirAll, path)) return base::fs::PathError("mkdir", path, e);
  return Passed(*this, Op::kMkdirAll, path, base_.MkdirAll(path, mode));
}

Result<void> FaultFileSystem::RemoveAll(std::string_view path) {
  if (int e = Check(Op::kRemoveAll, path)) return base::fs::PathError("unlinkat", path, e);
  return Passed(*this, Op::kRemoveAll, path, base_.RemoveAll(path));
}

Result<std::string> FaultFileSystem::MkdirTemp(std::string_view dir, std::string_view pattern) {
  if (int e = Check(Op::kMkdirTemp, dir)) return base::fs::PathError("mkdirtemp", dir, e);
  return Passed(*this, Op::kMkdirTemp, dir, base_.MkdirTemp(dir, pattern));
}

Result<std::string> FaultFileSystem::RealPath(std::string_view path) {
  if (int e = Check(Op::kRealPath, path)) return base::fs::PathError("realpath", path, e);
  return Passed(*this, Op::kRealPath, path, base_.RealPath(path));
}

Result<base::fs::FileInfo> FaultFileSystem::Lstat(std::string_view path) {
  if (int e = Check(Op::kLstat, path)) return base::fs::PathError("lstat", path, e);
  return Passed(*this, Op::kLstat, path, base_.Lstat(path));
}

// Shares kChmod with an open file's Chmod, so a rule or count for a path covers both.
Result<void> FaultFileSystem::Chmod(std::string_view path, uint32_t mode) {
  if (int e = Check(Op::kChmod, path)) return base::fs::PathError("chmod", path, e);
  return Passed(*this, Op::kChmod, path, base_.Chmod(path, mode));
}

Result<void> FaultFileSystem::Rename(std::string_view from, std::string_view to) {
  if (int e = Check(Op::kRename, from, to)) return base::fs::LinkError("rename", from, to, e);
  // The destination goes to the hooks only; failure rules are matched on the source.
  return Passed(*this, Op::kRename, from, base_.Rename(from, to), to);
}

Result<void> FaultFileSystem::RenameFile(std::string_view from, std::string_view to) {
  if (int e = Check(Op::kRename, from, to)) return base::fs::LinkError("rename", from, to, e);
  return Passed(*this, Op::kRename, from, base_.RenameFile(from, to), to);
}

Result<void> FaultFileSystem::Remove(std::string_view path) {
  if (int e = Check(Op::kRemove, path)) return base::fs::PathError("remove", path, e);
  return Passed(*this, Op::kRemove, path, base_.Remove(path));
}

// The hook holds a pointer to this object, so while it is installed no rename through the file
// system may outlast it.
RenamePause::RenamePause(FaultFileSystem& fs, std::string to) : to_(std::move(to)) {
  fs.OnCall([this](const Call& c) {
    // The exchange disarms the pause in one step, so of several renames into the target only one
    // stops here, and the promise below is not set twice for one arming.
    if (c.op == Op::kRename && c.to == to_ && armed_.exchange(false)) {
      // Signalled before the wait, so that the test learns the writer is held; the rename has not
      // been counted or passed on yet.
      paused_.set_value();
      resumed_.wait();
    }
  });
}

}  // namespace tevu::fsutil::testing
