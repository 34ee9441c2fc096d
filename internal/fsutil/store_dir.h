// A store's directory opened for reading or for writing: a reader needs the
// directory and creates nothing, takes no lock; a writer creates the
// directory and holds the store's writer lock for as long as it keeps the
// lock file open, so that a second writer, in this process or another, is
// refused at once. A register's open ends by settling on its head the same
// way: a reader only checks it, a writer repairs it.
//
//   Result<std::unique_ptr<fsutil::File>> lock = fsutil::OpenStoreDir(
//       fs, dir, fsutil::StoreAccess::kWrite, fsutil::StoreKind::kAccess, "store.lock", "access",
//       "access directory");
//   if (!lock) return lock.error();
//   // *lock holds the lock; dropping it releases the lock.
#ifndef TEVU_INTERNAL_FSUTIL_STORE_DIR_H_
#define TEVU_INTERNAL_FSUTIL_STORE_DIR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/store_kind.h"

namespace tevu::fsutil {

enum class StoreAccess {
  kRead,   // the directory must exist; nothing is created or locked
  kWrite,  // the directory is created when missing and its lock is taken
};

// Opens the store directory `dir` of `kind`, every step through `fs`. First
// the directory must hold no other kind's store (CheckStoreDir), before
// anything is created or locked. With kRead the
// directory must exist and be a directory, and the result is null. With
// kWrite the directory is created with mode 0700 when missing, its lock
// taken (LockStoreDir) and the directory claimed for `kind` under it
// (ClaimStoreDir: judged again, its mark put); the result is the locked lock
// file, and closing or dropping it releases the lock. Errors, in the store's
// words (`package` "access", `noun` "access directory"):
//   both:   "PACKAGE: DIR holds KIND (ENTRY), not WANT" (Is ErrOtherStoreKind());
//   kRead:  "PACKAGE: open NOUN: %w" (the stat error), "PACKAGE: DIR is not a directory";
//   kWrite: "PACKAGE: create NOUN: %w", then LockStoreDir's, then ClaimStoreDir's
//           ("PACKAGE: %w"), the lock released.
[[nodiscard]] base::Result<std::unique_ptr<File>> OpenStoreDir(FileSystem& fs, std::string_view dir,
                                                               StoreAccess access, StoreKind kind,
                                                               std::string_view lock_name,
                                                               std::string_view package,
                                                               std::string_view noun);

// Takes the writer lock of the existing store directory `dir`: the lock file
// `lock_name` in it is opened through `fs` (FileSystem::OpenLockFile: created
// with mode 0600, never through a link) and locked exclusively without
// waiting (File::LockExclusive). The result holds the lock until it is closed
// or dropped. Errors: "PACKAGE: open store lock PATH: %w", "PACKAGE: store
// directory DIR is already open by another writer" (the lock call's own
// error is not reported).
[[nodiscard]] base::Result<std::unique_ptr<File>> LockStoreDir(FileSystem& fs, std::string_view dir,
                                                               std::string_view lock_name,
                                                               std::string_view package);

// "fsutil: store directory moved or replaced while open": what CheckLockedDir
// refuses with.
const base::Error& ErrStoreDirMoved();

// Shows that the store directory `dir` standing at its path now is the one
// whose lock `lock` holds (the open lock file LockStoreDir or
// FileSystem::OpenLockFile gave, of whatever name): the entry at the lock's
// own path (File::Name), not followed through a link, must be the very file
// the lock is open on. A writer that stays open, a server's stores, calls it
// before each write, so that a directory moved aside and another put in its
// place (a copy, another store, nothing) takes none of its writes, and the
// writes go on once the directory is back. Every step through `fs`; nothing
// is created or written. Errors: "PACKAGE: store directory DIR is no longer
// the one this writer locked (moved or replaced since it was opened); nothing
// was written" (Is ErrStoreDirMoved()), also when nothing stands at the
// lock's path; "PACKAGE: check store directory DIR: %w" when the lock file or
// the entry at its path cannot be read.
[[nodiscard]] base::Result<void> CheckLockedDir(FileSystem& fs, std::string_view dir, File& lock,
                                                std::string_view package);

enum class LockWait {
  kNo,   // a lock another writer holds refuses at once
  kYes,  // wait for it (File::LockExclusiveWait)
};

// The writer's lock every store kept in a directory takes, one for all
// kinds, so that two writers of two kinds starting in one new directory
// exclude each other: "store.lock" in the existing directory `dir` is locked
// (as LockStoreDir locks it, or waiting with LockWait::kYes) and the
// directory claimed for `kind` under it (ClaimStoreDir), so that of two such
// writers only the first writes anything. Errors: LockStoreDir's ("PACKAGE:
// lock store directory DIR: %w" for a failed wait), then ClaimStoreDir's
// ("PACKAGE: %w"), the lock released.
[[nodiscard]] base::Result<std::unique_ptr<File>> LockStoreDir(FileSystem& fs, std::string_view dir,
                                                               StoreKind kind,
                                                               std::string_view package,
                                                               LockWait wait = LockWait::kNo);

// The head a register's open settles on once its lines are verified, `hashes`
// being their hashes in order. A reader checks the stored head against them
// (CheckHeadCommitment) and writes nothing: the committed state is served as
// it stands, and a lagging head is the next writer's to bring forward; the
// result holds no head. A writer adopts the head (AdoptHeadCommitment),
// bringing a lagging one forward, and the result holds the commitment its
// appends carry. Errors: those of the two.
[[nodiscard]] base::Result<std::optional<HeadCommitment>> SettleHeadCommitment(
    StoreAccess access, FileSystem& fs, std::string_view dir, std::string_view lines_file,
    std::string_view head_file, const base::Result<std::optional<HeadCommitment>>& stored,
    const std::vector<std::string>& hashes, const HeadNames& names);

// The writer's side of a register with a head commitment once its open has
// settled: the lock file it holds, the head its appends carry and the appends
// themselves, every step through the store's file system. Messages begin with
// the package name of `names`. Not thread-safe: the store serialises calls.
class RegisterWriter {
 public:
  RegisterWriter(FileSystem& fs, std::string dir, std::string_view lines_file,
                 std::string_view head_file, std::unique_ptr<File> lock, HeadCommitment head,
                 const HeadNames& names);

  // Whether Close has run: the lock is released and nothing more is written.
  [[nodiscard]] bool Closed() const { return lock_ == nullptr; }

  // One durable append of `line` whose hash is `hash` (AppendCommitted).
  [[nodiscard]] base::Result<void> Append(std::string_view line, std::string_view hash);

  // The id of the store, placed first when it has none (PlaceHead): a store
  // takes its id at its first write, and what is sealed about the store
  // before its lines change names it. Errors: PlaceHead's.
  [[nodiscard]] base::Result<std::string> StoreID();

  // Gives the store a fresh id in place of the one it has (PlaceHead), its
  // lines and their commitment as they are: for a store found to be a copy
  // put back from before lines that what was sealed about it names, whose
  // later lines would otherwise be taken for those. Errors: PlaceHead's,
  // with the id unchanged.
  [[nodiscard]] base::Result<std::string> RenewStoreID();

  // The store's id, empty while it has none, and the lines its head commits.
  [[nodiscard]] const std::string& KnownStoreID() const { return head_.store_id; }
  [[nodiscard]] uint64_t Count() const { return head_.record_count; }

  // The last head replacement's failure, kept until a later append replaces
  // the head; success when the head commits to every appended line.
  [[nodiscard]] base::Result<void> HeadCommitted() const;

  // Whether the next append can be taken: "PKG: store DIR is closed", the
  // append guard's latched uncertainty, "PKG: stat store directory: %w",
  // "PKG: DIR is not a directory", CheckLockedDir's (the directory at the
  // path is not the one locked). Append, StoreID and RenewStoreID pass it
  // before they write anything.
  [[nodiscard]] base::Result<void> Ready() const;

  // Releases the lock; the lock file's close error. Later calls succeed.
  [[nodiscard]] base::Result<void> Close();

 private:
  FileSystem& fs_;
  AppendGuard appends_;
  std::string dir_;
  std::string lines_path_;
  std::string head_file_;
  HeadCommitment head_;  // the commitment the next head write carries
  std::optional<base::Error> head_failure_;
  std::unique_ptr<File> lock_;
  const HeadNames& names_;
};

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_STORE_DIR_H_
