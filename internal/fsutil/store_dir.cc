#include "internal/fsutil/store_dir.h"

#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::text::Errorf;

base::Result<std::optional<base::fs::File>> OpenStoreDir(std::string_view dir, StoreAccess access,
                                                         std::string_view lock_name,
                                                         std::string_view package,
                                                         std::string_view noun) {
  if (access == StoreAccess::kRead) {
    base::Result<base::fs::FileInfo> st = base::fs::Stat(dir);
    if (!st) return Errorf("%s: open %s: %w", package, noun, st.error());
    if (!st->is_dir) return Errorf("%s: %s is not a directory", package, dir);
    return std::optional<base::fs::File>();
  }
  if (base::Result<void> ok = base::fs::MkdirAll(dir, 0700); !ok) {
    return Errorf("%s: create %s: %w", package, noun, ok.error());
  }
  const std::string lock_path = base::fs::Join(dir, lock_name);
  base::Result<base::fs::File> f = OpenLockFile(lock_path);
  if (!f) return Errorf("%s: open store lock %s: %w", package, lock_path, f.error());
  if (base::Result<void> ok = flock::LockExclusive(*f); !ok) {
    (void)f->Close();
    return Errorf("%s: store directory %s is already open by another writer", package, dir);
  }
  return std::optional<base::fs::File>(*std::move(f));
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
