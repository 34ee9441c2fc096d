#include "internal/fsutil/store_dir.h"

#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::text::Errorf;

namespace {

// The store directory checked for a reader, or made for a writer and its lock
// file opened through `open_lock` and locked through `lock`; `Handle` is the
// lock file's type, and dropping it releases the lock.
template <typename Handle, typename OpenLock, typename Lock>
base::Result<std::optional<Handle>> OpenDir(FileSystem& fs, std::string_view dir,
                                            StoreAccess access, std::string_view lock_name,
                                            std::string_view package, std::string_view noun,
                                            OpenLock open_lock, Lock lock) {
  if (access == StoreAccess::kRead) {
    base::Result<base::fs::FileInfo> st = fs.Stat(dir);
    if (!st) return Errorf("%s: open %s: %w", package, noun, st.error());
    if (!st->is_dir) return Errorf("%s: %s is not a directory", package, dir);
    return std::optional<Handle>();
  }
  if (base::Result<void> ok = fs.MkdirAll(dir, 0700); !ok) {
    return Errorf("%s: create %s: %w", package, noun, ok.error());
  }
  const std::string lock_path = base::fs::Join(dir, lock_name);
  base::Result<Handle> f = open_lock(lock_path);
  if (!f) return Errorf("%s: open store lock %s: %w", package, lock_path, f.error());
  if (base::Result<void> ok = lock(*f); !ok) {
    return Errorf("%s: store directory %s is already open by another writer", package, dir);
  }
  return std::optional<Handle>(*std::move(f));
}

}  // namespace

base::Result<std::optional<base::fs::File>> OpenStoreDir(std::string_view dir, StoreAccess access,
                                                         std::string_view lock_name,
                                                         std::string_view package,
                                                         std::string_view noun) {
  return OpenDir<base::fs::File>(
      RealFileSystem(), dir, access, lock_name, package, noun,
      [](const std::string& path) { return OpenLockFile(path); },
      [](base::fs::File& f) { return flock::LockExclusive(f); });
}

base::Result<std::unique_ptr<File>> OpenStoreDir(FileSystem& fs, std::string_view dir,
                                                 StoreAccess access, std::string_view lock_name,
                                                 std::string_view package, std::string_view noun) {
  base::Result<std::optional<std::unique_ptr<File>>> opened = OpenDir<std::unique_ptr<File>>(
      fs, dir, access, lock_name, package, noun,
      [&fs](const std::string& path) { return OpenLockFile(path, fs); },
      [](std::unique_ptr<File>& f) { return f->LockExclusive(); });
  if (!opened) return opened.error();
  if (!opened->has_value()) return std::unique_ptr<File>();
  return **std::move(opened);
}

base::Result<std::optional<HeadCommitment>> SettleHeadCommitment(
    StoreAccess access, FileSystem& fs, std::string_view dir, std::string_view lines_file,
    std::string_view head_file, const base::Result<std::optional<HeadCommitment>>& stored,
    const std::vector<std::string>& hashes, const HeadNames& names) {
  if (access == StoreAccess::kRead) {
    if (base::Result<void> ok =
            CheckHeadCommitment(dir, lines_file, head_file, stored, hashes, names);
        !ok) {
      return ok.error();
    }
    return std::optional<HeadCommitment>();
  }
  base::Result<HeadCommitment> head =
      AdoptHeadCommitment(fs, dir, lines_file, head_file, stored, hashes, names);
  if (!head) return head.error();
  return std::optional<HeadCommitment>(*std::move(head));
}

}  // namespace tevu::fsutil
