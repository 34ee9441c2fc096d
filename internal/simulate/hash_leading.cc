/*
 * Holds back the reads of a loading thread until a hashing thread has reported the bytes they ask
 * for. The file system wraps each file it opens, and the wrapper's ReadAt blocks in WaitFor before
 * it touches the real file. Both threads meet in one HashProgress, whose state is guarded by a
 * single mutex. The hashing side must end with Finish, even after a failure, or a read of an
 * unlisted path would sleep forever.
 */
#include "internal/simulate/hash_leading.h"

#include <algorithm>

namespace tevu::simulate {

namespace {

// A file of the load's: each read waits until its bytes are hashed.
class HashLeadingFile final : public fsutil::ForwardingFile {
 public:
  HashLeadingFile(std::string path, std::unique_ptr<fsutil::File> f, HashProgress& progress)
      : ForwardingFile(std::move(f)), path_(std::move(path)), progress_(progress) {}

  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    // Waits for the end of the range: 100 bytes at offset 200 need 300 hashed. A range running
    // past the end of the file is released by Whole or Finish.
    progress_.WaitFor(path_, offset + static_cast<int64_t>(n));
    return inner().ReadAt(buf, n, offset);
  }

 private:
  const std::string path_;  // as opened, as the fingerprint names it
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
  // The maximum keeps a late, smaller report from moving the count back; a path that was not
  // listed is ignored.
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
  // Registered under the lock that cv_.wait releases, so no report can slip in between unseen by
  // WakeReady.
  auto wait = waits_.emplace(std::string(path), end);
  cv_.wait(lock, [&] { return Ready(path, end); });
  // Erasing by iterator removes this reader's entry alone, even when another waits for the same
  // path and end.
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
  return Gated(path, inner().Open(path, flags, mode));
}

base::Result<std::unique_ptr<fsutil::File>> HashLeadingFileSystem::OpenLockFile(
    std::string_view path) {
  return Gated(path, inner().OpenLockFile(path));
}

base::Result<std::unique_ptr<fsutil::File>> HashLeadingFileSystem::Gated(
    std::string_view path, base::Result<std::unique_ptr<fsutil::File>> f) {
  if (!f) return f;
  return std::unique_ptr<fsutil::File>(
      new HashLeadingFile(std::string(path), *std::move(f), progress_));
}

}  // namespace tevu::simulate
