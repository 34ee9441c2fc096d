#include "internal/fsutil/file_system.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/internal_regular_file.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::Result;

Result<void> File::Truncate(int64_t) { return base::fs::PathError("truncate", Name(), ENOTSUP); }

Result<void> File::Chmod(uint32_t) { return base::fs::PathError("chmod", Name(), ENOTSUP); }

Result<void> File::LockExclusive() { return base::fs::PathError("lock", Name(), ENOTSUP); }

Result<void> File::LockShared() { return base::fs::PathError("lock", Name(), ENOTSUP); }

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
  Result<void> Chmod(uint32_t mode) override { return f_.Chmod(mode); }
  Result<void> LockExclusive() override { return flock::LockExclusive(f_); }
  Result<void> LockShared() override { return flock::LockShared(f_); }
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
  Result<void> RemoveAll(std::string_view path) override { return base::fs::RemoveAll(path); }
  Result<base::fs::FileInfo> Stat(std::string_view path) override { return base::fs::Stat(path); }
  Result<std::vector<base::fs::DirEntry>> ReadDir(std::string_view path) override {
    return base::fs::ReadDir(path);
  }
  Result<void> MkdirAll(std::string_view path, uint32_t mode) override {
    return MkdirAllOnDisk(path, mode, *this);
  }
  Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override {
    return base::fs::MkdirTemp(dir, pattern);
  }
  Result<std::string> RealPath(std::string_view path) override { return base::fs::RealPath(path); }
  Result<std::unique_ptr<File>> OpenLockFile(std::string_view path) override;
};

bool IsSeparator(char c) {
#ifdef _WIN32
  if (c == '\\') return true;
#endif
  return c == '/';
}

// `path` without its trailing separators, a path of separators only kept.
std::string_view Trimmed(std::string_view path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  return path;
}

Result<std::unique_ptr<File>> OsFileSystem::OpenLockFile(std::string_view path) {
  Result<base::fs::File> f = internal_regular_file::OpenOsLockFile(path);
  if (!f) return std::move(f).error();
  return std::unique_ptr<File>(std::make_unique<OsFile>(*std::move(f)));
}

}  // namespace

// A directory is an entry of the one that holds it, and that entry is durable
// only once the holder is flushed: without the flush, a power loss after a
// store reported its first write done can take the directory away with every
// file in it. Each directory made is therefore flushed into its holder before
// the next is made in it. One whose flush fails is removed again (it is
// still empty), so that a later call makes and flushes it anew rather than
// taking it for one made before.
Result<void> MkdirAllOnDisk(std::string_view path, uint32_t mode, FileSystem& flush_through) {
  // The missing directories, the deepest first: the path, then the element
  // before its last (trailing separators ignored), up to one that exists.
  std::vector<std::string_view> missing;
  for (std::string_view p = path;;) {
    if (Result<base::fs::FileInfo> info = base::fs::Stat(p)) {
      if (!info->is_dir) return base::fs::PathError("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    size_t i = p.size();
    while (i > 0 && IsSeparator(p[i - 1])) --i;
    size_t j = i;
    while (j > 0 && !IsSeparator(p[j - 1])) --j;
    if (j <= 1) break;
    p = p.substr(0, j - 1);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string_view dir = *it;
    if (Result<void> made = base::fs::Mkdir(dir, mode); !made) {
      // "a/." and the like, or a directory another process made meanwhile:
      // it exists although this mkdir failed, and its maker flushes it.
      if (Result<base::fs::FileInfo> info = base::fs::Lstat(dir); info && info->is_dir) continue;
      return made;
    }
    if (Result<void> synced = SyncDir(base::fs::Dir(Trimmed(dir)), flush_through); !synced) {
      (void)base::fs::Remove(dir);
      return synced;
    }
  }
  return base::Ok();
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
