// The key directory: an on-disk KeyStore of Ed25519 signing keys.
//
//   auto store = signing::NewFileStore({.dir = "/var/lib/tevu/keys", .fs = fs});
//   auto signer = (*store)->Active(nullptr);           // signs new material
//   auto found = (*store)->ByKeyID(nullptr, key_id);   // verifies while its window is open
//   auto next = (*store)->RotateWithReason(nullptr, "scheduled");
//
// Directory contents (all in the directory itself; anything else is ignored):
//   KEYID.key          one per key: {"version": 1, "key_id", "algorithm":
//                      "ed25519", "created_at" (RFC 3339), "seed" (64 hex digits)}
//   manifest.json      {"version": 1, "active_key_id", "rotations" (left out
//                      when empty): [{"new_key_id", "old_key_id", "at", "reason"}]}
//   NAME.tmp           transient, while a file is being replaced
//   manifest.json.lock transient, while a store mints or rotates
// Both JSON files are written with two-space indentation and a final newline,
// mode 0600; the directory is made with mode 0700.
//
// Opening an empty directory mints a first key. Retired keys stay verifiable
// for an overlap after their retirement (DefaultOverlap() unless configured).
//
// Processes: minting and rotation hold a waiting lock on manifest.json.lock
// beside the manifest, and a rotation re-reads the directory under that lock,
// so two processes minting or rotating at once neither interleave their
// writes nor lose a rotation. Other stores opened on the directory see a
// rotation when they are opened again or rotate themselves.
//
// Threads: every method is safe to call concurrently.
#ifndef TEVU_INTERNAL_SIGNING_FILE_STORE_H_
#define TEVU_INTERNAL_SIGNING_FILE_STORE_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/fsutil/file_system.h"
#include "internal/signing/signing.h"

namespace tevu::signing {

// 30 days (720h).
base::Duration DefaultOverlap();

struct FileConfig {
  // The key directory; a value that is empty after trimming white space is
  // refused, otherwise it is used exactly as given.
  std::string dir;
  // How long a retired key stays verifiable; zero or negative means
  // DefaultOverlap().
  base::Duration overlap;
  // The store's clock; null means the system clock (UTC). Must outlive the store.
  const base::Clock* clock = nullptr;
  // Where the store's files are read, listed, locked and replaced. Must
  // outlive the store.
  fsutil::FileSystem& fs;
};

class FileStore final : public KeyStore {
 public:
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // KeyStore. An ended context is answered with its own error.
  // Active: the active key's Ed25519Signer, or bare ErrNoActiveKey().
  base::Result<std::shared_ptr<const Signer>> Active(const Context* ctx) const override;
  // Found true with the key's verifier while the key is verifiable at the
  // clock's reading; found false for an id not held or whose window closed.
  base::Result<KeyLookup> ByKeyID(const Context* ctx, std::string_view key_id) const override;
  // RotateWithReason(ctx, "rotation requested").
  base::Result<std::shared_ptr<const Signer>> Rotate(const Context* ctx) override;

  // Makes a new active key, retires the old one at the rotation's time and
  // records why (an empty reason is recorded as "rotation requested").
  // Writes the new key file, then the manifest; on failure nothing changes
  // in memory (a key file written before a failed manifest write stays on
  // disk and is held as an extra key by the next open).
  base::Result<std::shared_ptr<const Signer>> RotateWithReason(const Context* ctx,
                                                               std::string_view reason);

  // One row per held key: keys found at open in file-name order, then keys
  // this store made, in the order made.
  std::vector<KeyInfo> Keys() const;
  // A copy of the rotation history, oldest first.
  std::vector<Rotation> Rotations() const;

  // Replaces the clock; null is ignored. The clock must outlive the store.
  void SetClock(const base::Clock* clock);
  // Replaces the overlap; a negative value is ignored, zero is accepted.
  void SetOverlap(base::Duration overlap);

  // The directory as configured.
  const std::string& Dir() const { return dir_; }

  // The in-memory view of a directory; public only for the implementation.
  struct State {
    std::map<std::string, detail::KeyRecord, std::less<>> keys;
    std::vector<std::string> order;
    std::string active;
    std::vector<Rotation> rotations;
  };

 private:
  friend base::Result<std::unique_ptr<FileStore>> NewFileStore(const FileConfig& config);
  FileStore(std::string dir, base::Duration overlap, const base::Clock* clock,
            fsutil::FileSystem& fs)
      : dir_(std::move(dir)), overlap_(overlap), clock_(clock), fs_(fs) {}

  base::Time NowLocked() const;  // requires mu_

  const std::string dir_;
  mutable std::shared_mutex mu_;
  base::Duration overlap_;    // guarded by mu_
  const base::Clock* clock_;  // guarded by mu_
  fsutil::FileSystem& fs_;
  State state_;  // guarded by mu_
};

// Opens or creates the key directory. Errors: "signing: a file key store
// needs a directory"; "signing: create key directory DIR: CAUSE"; the
// directory's, key files' and manifest's checks (wrapping ErrMalformedKey()
// or ErrKeyPermissions()); failures to mint or adopt a first key. A failed
// open leaves no store and, apart from creating the directory, writes
// nothing unless it minted or adopted a key.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStore(const FileConfig& config);

}  // namespace tevu::signing

#endif  // TEVU_INTERNAL_SIGNING_FILE_STORE_H_
