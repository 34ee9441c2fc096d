#include "internal/simulate/hash_leading.h"

#include <algorithm>

namespace tevu::simulate {

namespace {

// A file of the load's: each read waits until its bytes are hashed.
class HashLeadingFile final : public fsutil::File {
 public:
  HashLeadingFile(std::string path, std::unique_ptr<fsutil::File> f, HashProgress& progress)
      : path_(std::move(path)), f_(std::move(f)), progress_(progress) {}

  const std::string& Name() const override { return f_->Name(); }
  base::Result<void> Write(std::string_view data) override { return f_->Write(data); }
  base::Result<void> Sync() override { return f_->Sync(); }
  void StartFlush() override { f_->StartFlush(); }
  base::Result<base::fs::FileInfo> Stat() override { return f_->Stat(); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    progress_.WaitFor(path_, offset + static_cast<int64_t>(n));
    return f_->ReadAt(buf, n, offset);
  }
  base::Result<void> Close() override { return f_->Close(); }
  base::Result<void> Truncate(int64_t size) override { return f_->Truncate(size); }
  base::Result<void> LockExclusive() override { return f_->LockExclusive(); }
  base::Result<void> LockExclusiveWait() override { return f_->LockExclusiveWait(); }

 private:
  const std::string path_;  // as opened, as the fingerprint names it
  std::unique_ptr<fsutil::File> f_;
  HashProgress& progress_;
};

}  // namespace

void HashProgress::Listed(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& p : paths) hashed_.emplace(p, 0);
  listed_ = true;
  WakeReady();
}

void HashProgress::Hashed(const std::string& path, int64_t end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = hashed_.find(path); it != hashed_.end()) it->second = std::max(it->second, end);
  WakeReady();
}

void HashProgress::Whole(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  whole_.insert(path);
  WakeReady();
}

void HashProgress::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void HashProgress::WaitFor(std::string_view path, int64_t end) {
  std::unique_lock<std::mutex> lock(mu_);
  if (Ready(path, end)) return;
  auto wait = waits_.emplace(std::string(path), end);
  cv_.wait(lock, [&] { return Ready(path, end); });
  waits_.erase(wait);
}

bool HashProgress::Ready(std::string_view path, int64_t end) const {
  if (finished_) return true;
  if (!listed_) return false;
  auto it = hashed_.find(path);
  if (it == hashed_.end()) return false;  // not listed: waits for the end
  return it->second >= end || whole_.contains(path);
}

void HashProgress::WakeReady() {
  // The hash moves on a chunk at a time; a reader is woken only once what
  // it waits for is there.
  if (std::any_of(waits_.begin(), waits_.end(),
                  [this](const Wait& w) { return Ready(w.first, w.second); })) {
    cv_.notify_all();
  }
}

base::Result<std::unique_ptr<fsutil::File>> HashLeadingFileSystem::Open(std::string_view path,
                                                                        base::fs::OpenFlag flags,
                                                                        uint32_t mode) {
  base::Result<std::unique_ptr<fsutil::File>> f = fs_.Open(path, flags, mode);
  if (!f) return f;
  return std::unique_ptr<fsutil::File>(
      new HashLeadingFile(std::string(path), *std::move(f), progress_));
}

base::Result<base::fs::FileInfo> HashLeadingFileSystem::Lstat(std::string_view path) {
  return fs_.Lstat(path);
}
base::Result<void> HashLeadingFileSystem::Chmod(std::string_view path, uint32_t mode) {
  return fs_.Chmod(path, mode);
}
base::Result<void> HashLeadingFileSystem::Rename(std::string_view from, std::string_view to) {
  return fs_.Rename(from, to);
}
base::Result<void> HashLeadingFileSystem::RenameFile(std::string_view from, std::string_view to) {
  return fs_.RenameFile(from, to);
}
base::Result<void> HashLeadingFileSystem::Remove(std::string_view path) { return fs_.Remove(path); }
base::Result<base::fs::FileInfo> HashLeadingFileSystem::Stat(std::string_view path) {
  return fs_.Stat(path);
}
base::Result<std::vector<base::fs::DirEntry>> HashLeadingFileSystem::ReadDir(
    std::string_view path) {
  return fs_.ReadDir(path);
}
base::Result<void> HashLeadingFileSystem::MkdirAll(std::string_view path, uint32_t mode) {
  return fs_.MkdirAll(path, mode);
}
base::Result<std::unique_ptr<fsutil::File>> HashLeadingFileSystem::OpenLockFile(
    std::string_view path) {
  base::Result<std::unique_ptr<fsutil::File>> f = fs_.OpenLockFile(path);
  if (!f) return f;
  return std::unique_ptr<fsutil::File>(
      new HashLeadingFile(std::string(path), *std::move(f), progress_));
}

}  // namespace tevu::simulate
