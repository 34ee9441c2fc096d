#include "internal/fsutil/file_system.h"

#include <cerrno>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::Result;

Result<void> File::Truncate(int64_t) { return base::fs::PathError("truncate", Name(), ENOTSUP); }

Result<void> File::LockExclusive() { return base::fs::PathError("lock", Name(), ENOTSUP); }

Result<void> File::LockExclusiveWait() { return base::fs::PathError("lock", Name(), ENOTSUP); }

namespace {

class OsFile final : public File {
 public:
  explicit OsFile(base::fs::File f) : f_(std::move(f)) {}

  const std::string& Name() const override { return f_.name(); }
  Result<void> Write(std::string_view data) override { return f_.WriteAll(data); }
  Result<void> Sync() override { return f_.Sync(); }
  void StartFlush() override { f_.StartFlush(); }
  Result<base::fs::FileInfo> Stat() override { return f_.Stat(); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return f_.ReadAt(buf, n, offset);
  }
  Result<void> Close() override { return f_.Close(); }
  Result<void> Truncate(int64_t size) override { return f_.Truncate(size); }
  Result<void> LockExclusive() override { return flock::LockExclusive(f_); }
  Result<void> LockExclusiveWait() override { return flock::LockExclusiveWait(f_); }

 private:
  base::fs::File f_;
};

class OsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                     uint32_t mode) override {
    auto f = base::fs::File::Open(path, flags, mode);
    if (!f) return std::move(f).error();
    return std::unique_ptr<File>(std::make_unique<OsFile>(std::move(*f)));
  }
  Result<base::fs::FileInfo> Lstat(std::string_view path) override { return base::fs::Lstat(path); }
  Result<void> Chmod(std::string_view path, uint32_t mode) override {
    return base::fs::Chmod(path, mode);
  }
  Result<void> Rename(std::string_view from, std::string_view to) override {
    return base::fs::Rename(from, to);
  }
  Result<void> RenameFile(std::string_view from, std::string_view to) override {
    return base::fs::RenameFile(from, to);
  }
  Result<void> Remove(std::string_view path) override { return base::fs::Remove(path); }
};

}  // namespace

Result<base::fs::FileInfo> FileSystem::Stat(std::string_view path) { return base::fs::Stat(path); }

Result<std::vector<base::fs::DirEntry>> FileSystem::ReadDir(std::string_view path) {
  return base::fs::ReadDir(path);
}

Result<void> FileSystem::MkdirAll(std::string_view path, uint32_t mode) {
  return base::fs::MkdirAll(path, mode);
}

Result<std::unique_ptr<File>> FileSystem::OpenLockFile(std::string_view path) {
  Result<base::fs::File> f = fsutil::OpenLockFile(path);
  if (!f) return std::move(f).error();
  return std::unique_ptr<File>(std::make_unique<OsFile>(*std::move(f)));
}

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

FileSystem& RealFileSystem() {
  static OsFileSystem fs;
  return fs;
}

}  // namespace tevu::fsutil
