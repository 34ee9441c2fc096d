/*
 * Opening a directory for writing runs in a fixed order: the kind is judged, the directory made,
 * the lock file locked, and the kind claimed under that lock, so a writer that loses the race
 * leaves no mark. The open lock file that results is what a RegisterWriter keeps until Close.
 * Before it writes, Ready compares that open file with the entry now at its path, so the lock also
 * proves that the directory is still the same one. Appends and id changes work on one head held in
 * memory, which starts as the commitment a writer gets from SettleHeadCommitment.
 */
#include "internal/fsutil/store_dir.h"

#include <cerrno>
#include <string>

#include "internal/base/fs/errors.h"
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
  // A failed lock already carries the package name and its own wording, so it passes through
  // unwrapped; the claim's error gets its prefix below.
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
  // CheckStoreDir succeeds for a missing path and for a plain file, so those two cases reach the
  // steps below and are refused in this function's words.
  if (base::Result<void> ok = CheckStoreDir(fs, dir, kind); !ok) {
    return Errorf("%s: %w", package, ok.error());
  }
  if (access == StoreAccess::kRead) {
    base::Result<base::fs::FileInfo> st = fs.Stat(dir);
    if (!st) return Errorf("%s: open %s: %w", package, noun, st.error());
    if (!st->is_dir) return Errorf("%s: %s is not a directory", package, dir);
    // Null is a success here: a caller tests the Result first and must not dereference the pointer
    // it got for kRead.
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

const base::Error& ErrStoreDirMoved() {
  // Built at the first call and shared by later ones, so the refusal in CheckLockedDir and a
  // caller's base::Is test refer to one error.
  static const base::Error e =
      base::Error::New("fsutil: store directory moved or replaced while open");
  return e;
}

base::Result<void> CheckLockedDir(FileSystem& fs, std::string_view dir, File& lock,
                                  std::string_view package) {
  // The lock file is the directory's identity: a copy of the directory, or
  // another store put at its path, holds another file under that name, and
  // a directory moved away takes the locked file with it.
  base::Result<base::fs::FileInfo> held = lock.Stat();
  if (!held) return Errorf("%s: check store directory %s: %w", package, dir, held.error());
  // Lstat looks at the entry itself, so a link put at the lock's path is seen as a link even when
  // it leads to the locked file.
  base::Result<base::fs::FileInfo> there = fs.Lstat(lock.Name());
  if (!there) {
    // Nothing at the path, or a file where the directory stood: either way
    // not the locked directory. Anything else is a failure to look.
    const base::fs::ErrnoPayload* e = base::As<base::fs::ErrnoPayload>(there.error());
    // Once DIR is a plain file, looking up DIR/store.lock fails with ENOTDIR and not ENOENT, hence
    // the second test. An error with no errno payload is a failure to look unless it is
    // ErrNotExist.
    if (!base::Is(there.error(), base::fs::ErrNotExist()) &&
        (e == nullptr || e->errnum != ENOTDIR)) {
      return Errorf("%s: check store directory %s: %w", package, dir, there.error());
    }
  }
  // The missing entry must be tested first, as the other two conditions dereference `there`. File
  // identity is compared, not content, so a byte-for-byte copy of the lock file does not pass.
  if (!there || there->is_symlink || !base::fs::SameFile(*held, *there)) {
    return base::Error::Wrap(
        base::text::Sprintf("%s: store directory %s is no longer the one this writer locked "
                            "(moved or replaced since it was opened); nothing was written",
                            package, dir),
        {ErrStoreDirMoved()});
  }
  return base::Ok();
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
  // When waiting, a lock held elsewhere is no failure, so an error here is a real one and is
  // passed on, unlike in the overload that refuses at once.
  if (base::Result<void> ok = (*lock)->LockExclusiveWait(); !ok) {
    (void)(*lock)->Close();
    return Errorf("%s: lock store directory %s: %w", package, dir, ok.error());
  }
  // The claim comes after the wait because the previous holder may have marked the directory for
  // another kind in the meantime.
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
    // Empty tells the caller that there is no head to append with; it does not mean that none is
    // stored.
    return std::optional<HeadCommitment>();
  }
  base::Result<HeadCommitment> head =
      AdoptHeadCommitment(fs, dir, lines_file, head_file, stored, hashes, names);
  if (!head) return head.error();
  return std::optional<HeadCommitment>(*std::move(head));
}

// `fs` and `names` are kept by reference and must outlive the writer. The path is joined from
// `dir_`, not from the moved-from parameter, which relies on `dir_` being declared before
// `lines_path_`. A null `lock` gives a writer that counts as closed.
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
  if (base::Result<void> ok = Ready(); !ok) return ok;
  return AppendCommitted(appends_, fs_, dir_, lines_path_, head_file_, head_, line, hash, names_,
                         head_failure_);
}

base::Result<std::string> RegisterWriter::StoreID() {
  // A known id is returned from memory without a look at the directory, even after Close; only
  // placing a first one needs Ready.
  if (head_.store_id.empty()) {
    if (base::Result<void> ok = Ready(); !ok) return ok.error();
    if (base::Result<void> ok = PlaceHead(fs_, dir_, head_file_, head_, names_); !ok) {
      return ok.error();
    }
  }
  return head_.store_id;
}

base::Result<std::string> RegisterWriter::RenewStoreID() {
  if (base::Result<void> ok = Ready(); !ok) return ok.error();
  // The change is made on a copy and taken over once PlaceHead has succeeded, so a failed write
  // leaves the old id in use. Clearing the id puts the copy in the state StoreID starts from,
  // where PlaceHead gives one.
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
  // The order matters: the lock is dereferenced at the end, so a closed writer must leave here.
  // The Stat comes before CheckLockedDir so that a missing directory or a file in its place gets
  // its own message and not the one for a moved directory.
  if (!lock_) return Errorf("%s: store %s is closed", names_.package, dir_);
  if (appends_.Err()) return *appends_.Err();
  base::Result<base::fs::FileInfo> st = fs_.Stat(dir_);
  if (!st) return Errorf("%s: stat store directory: %w", names_.package, st.error());
  if (!st->is_dir) return Errorf("%s: %s is not a directory", names_.package, dir_);
  return CheckLockedDir(fs_, dir_, *lock_, names_.package);
}

base::Result<void> RegisterWriter::Close() {
  if (!lock_) return base::Ok();
  base::Result<void> r = lock_->Close();
  // Dropped even when closing failed, so the writer counts as closed from here on and the close
  // error is reported once.
  lock_.reset();
  return r;
}

}  // namespace tevu::fsutil
