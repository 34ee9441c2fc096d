/*
 * Passes file calls to the inner file system and notes the text of those that fail, while the
 * caller still gets the inner result. The path calls here and the WatchedFile that Open puts
 * around an opened file report through Keep, which appends to one list under a mutex. Open, Lstat
 * and Remove first set aside errors that are ordinary answers; these are returned but not kept.
 */
#include "internal/demo/watched_file_system.h"

#include <utility>

#include "internal/base/fs/errors.h"

namespace tevu::demo {
namespace {

using base::Result;
using base::fs::OpenFlag;

// The inner call is an argument here, so it has finished before Keep takes the lock: no file
// operation runs while mu_ is held.
template <typename T>
Result<T> Watched(WatchedFileSystem& fs, Result<T> r) {
  if (!r) fs.Keep(r.error());
  return r;
}

// Every call passed on; the failures of those that touch the file are kept.
class WatchedFile final : public fsutil::ForwardingFile {
 public:
  WatchedFile(WatchedFileSystem& fs, std::unique_ptr<fsutil::File> inner)
      : ForwardingFile(std::move(inner)), fs_(fs) {}

  Result<void> Write(std::string_view data) override { return Watched(fs_, inner().Write(data)); }
  Result<void> Sync() override { return Watched(fs_, inner().Sync()); }
  Result<base::fs::FileInfo> Stat() override { return Watched(fs_, inner().Stat()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return Watched(fs_, inner().ReadAt(buf, n, offset));
  }
  Result<void> Close() override { return Watched(fs_, inner().Close()); }
  Result<void> Truncate(int64_t size) override { return Watched(fs_, inner().Truncate(size)); }

 private:
  WatchedFileSystem& fs_;
};

// True when any of the four bits is set. kExclusive is not one of them, and kCreate alone is
// enough to count as writing.
bool Writes(OpenFlag flags) {
  const auto bits = static_cast<uint32_t>(flags);
  return (bits &
          (static_cast<uint32_t>(OpenFlag::kWrite) | static_cast<uint32_t>(OpenFlag::kCreate) |
           static_cast<uint32_t>(OpenFlag::kAppend) |
           static_cast<uint32_t>(OpenFlag::kTruncate))) != 0;
}

}  // namespace

Result<std::unique_ptr<fsutil::File>> WatchedFileSystem::Open(std::string_view path, OpenFlag flags,
                                                              uint32_t mode) {
  Result<std::unique_ptr<fsutil::File>> f = inner().Open(path, flags, mode);
  if (!f) {
    // A missing file opened to read, and a name taken when only a new file
    // would do, are answers the store asked for.
    const bool exclusive =
        (static_cast<uint32_t>(flags) & static_cast<uint32_t>(OpenFlag::kExclusive)) != 0;
    // Both halves depend on the flags: a not-exist error under kCreate, say for a missing parent
    // directory, is kept, and so is an exist error without kExclusive.
    const bool answer = (!Writes(flags) && base::Is(f.error(), base::fs::ErrNotExist())) ||
                        (exclusive && base::Is(f.error(), base::fs::ErrExist()));
    if (!answer) Keep(f.error());
    return f;
  }
  // The wrapper takes over ownership of the inner file.
  return std::unique_ptr<fsutil::File>(std::make_unique<WatchedFile>(*this, *std::move(f)));
}

Result<base::fs::FileInfo> WatchedFileSystem::Lstat(std::string_view path) {
  Result<base::fs::FileInfo> r = inner().Lstat(path);
  if (!r && !base::Is(r.error(), base::fs::ErrNotExist())) Keep(r.error());
  return r;
}

Result<void> WatchedFileSystem::Chmod(std::string_view path, uint32_t mode) {
  return Watched(*this, inner().Chmod(path, mode));
}

Result<void> WatchedFileSystem::Rename(std::string_view from, std::string_view to) {
  return Watched(*this, inner().Rename(from, to));
}

Result<void> WatchedFileSystem::RenameFile(std::string_view from, std::string_view to) {
  return Watched(*this, inner().RenameFile(from, to));
}

Result<void> WatchedFileSystem::Remove(std::string_view path) {
  Result<void> r = inner().Remove(path);
  // An entry already gone is not kept as a failure, yet the caller still sees the error.
  if (!r && !base::Is(r.error(), base::fs::ErrNotExist())) Keep(r.error());
  return r;
}

std::vector<std::string> WatchedFileSystem::TakeFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  // Taking and emptying happen under one lock, so a failure kept by another thread lands either in
  // this list or in the next one.
  return std::exchange(failures_, {});
}

std::vector<std::string> WatchedFileSystem::Failures() {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

void WatchedFileSystem::Keep(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the text is stored, so base::Is cannot be asked of a kept failure later.
  failures_.push_back(err.Message());
}

}  // namespace tevu::demo
