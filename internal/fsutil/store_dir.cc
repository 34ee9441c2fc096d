#include "internal/fsutil/store_dir.h"

#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::text::Errorf;

namespace {

// `lock`, taken, once the directory is claimed for `kind` under it; else
// the claim's refusal, the lock released.
base::Result<std::unique_ptr<File>> Claimed(base::Result<std::unique_ptr<File>> lock,
                                            FileSystem& fs, std::string_view dir, StoreKind kind,
                                            std::string_view package) {
  if (!lock) return lock;
  if (base::Result<void> claimed = ClaimStoreDir(fs, dir, kind); !claimed) {
    (void)(*lock)->Close();
    return Errorf("%s: %w", package, claimed.error());
  }
  return lock;
}

}  // namespace

base::Result<std::unique_ptr<File>> OpenStoreDir(FileSystem& fs, std::string_view dir,
                                                 StoreAccess access, StoreKind kind,
                                                 std::string_view lock_name,
                                                 std::string_view package, std::string_view noun) {
  if (base::Result<void> ok = CheckStoreDir(fs, dir, kind); !ok) {
    return Errorf("%s: %w", package, ok.error());
  }
  if (access == StoreAccess::kRead) {
    base::Result<base::fs::FileInfo> st = fs.Stat(dir);
    if (!st) return Errorf("%s: open %s: %w", package, noun, st.error());
    if (!st->is_dir) return Errorf("%s: %s is not a directory", package, dir);
    return std::unique_ptr<File>();
  }
  if (base::Result<void> ok = fs.MkdirAll(dir, 0700); !ok) {
    return Errorf("%s: create %s: %w", package, noun, ok.error());
  }
  return Claimed(LockStoreDir(fs, dir, lock_name, package), fs, dir, kind, package);
}

base::Result<std::unique_ptr<File>> LockStoreDir(FileSystem& fs, std::string_view dir,
                                                 std::string_view lock_name,
                                                 std::string_view package) {
  const std::string lock_path = base::fs::Join(dir, lock_name);
  base::Result<std::unique_ptr<File>> f = OpenLockFile(lock_path, fs);
  if (!f) return Errorf("%s: open store lock %s: %w", package, lock_path, f.error());
  if (base::Result<void> ok = (*f)->LockExclusive(); !ok) {
    (void)(*f)->Close();
    return Errorf("%s: store directory %s is already open by another writer", package, dir);
  }
  return f;
}

base::Result<std::unique_ptr<File>> LockStoreDir(FileSystem& fs, std::string_view dir,
                                                 StoreKind kind, std::string_view package,
                                                 LockWait wait) {
  if (wait == LockWait::kNo) {
    return Claimed(LockStoreDir(fs, dir, kStoreLockName, package), fs, dir, kind, package);
  }
  const std::string lock_path = base::fs::Join(dir, kStoreLockName);
  base::Result<std::unique_ptr<File>> lock = OpenLockFile(lock_path, fs);
  if (!lock) return Errorf("%s: open store lock %s: %w", package, lock_path, lock.error());
  if (base::Result<void> ok = (*lock)->LockExclusiveWait(); !ok) {
    (void)(*lock)->Close();
    return Errorf("%s: lock store directory %s: %w", package, dir, ok.error());
  }
  return Claimed(std::move(lock), fs, dir, kind, package);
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

RegisterWriter::RegisterWriter(FileSystem& fs, std::string dir, std::string_view lines_file,
                               std::string_view head_file, std::unique_ptr<File> lock,
                               HeadCommitment head, const HeadNames& names)
    : fs_(fs),
      dir_(std::move(dir)),
      lines_path_(base::fs::Join(dir_, lines_file)),
      head_file_(head_file),
      head_(std::move(head)),
      lock_(std::move(lock)),
      names_(names) {}

base::Result<void> RegisterWriter::Append(std::string_view line, std::string_view hash) {
  return AppendCommitted(appends_, fs_, dir_, lines_path_, head_file_, head_, line, hash, names_,
                         head_failure_);
}

base::Result<std::string> RegisterWriter::StoreID() {
  if (head_.store_id.empty()) {
    if (base::Result<void> ok = PlaceHead(fs_, dir_, head_file_, head_, names_); !ok) {
      return ok.error();
    }
  }
  return head_.store_id;
}

base::Result<std::string> RegisterWriter::RenewStoreID() {
  HeadCommitment next = head_;
  next.store_id.clear();
  if (base::Result<void> ok = PlaceHead(fs_, dir_, head_file_, next, names_); !ok) {
    return ok.error();
  }
  head_ = std::move(next);
  return head_.store_id;
}

base::Result<void> RegisterWriter::HeadCommitted() const {
  if (head_failure_) return *head_failure_;
  return base::Ok();
}

base::Result<void> RegisterWriter::Ready() const {
  if (!lock_) return Errorf("%s: store %s is closed", names_.package, dir_);
  if (appends_.Err()) return *appends_.Err();
  base::Result<base::fs::FileInfo> st = fs_.Stat(dir_);
  if (!st) return Errorf("%s: stat store directory: %w", names_.package, st.error());
  if (!st->is_dir) return Errorf("%s: %s is not a directory", names_.package, dir_);
  return base::Ok();
}

base::Result<void> RegisterWriter::Close() {
  if (!lock_) return base::Ok();
  base::Result<void> r = lock_->Close();
  lock_.reset();
  return r;
}

}  // namespace tevu::fsutil
