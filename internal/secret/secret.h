// Credential custody: every tenant's credential material sealed under one
// master key in a custody directory, with an append-only access log of every
// operation that names a reference.
//
//   base::Result<std::string> key = secret::LoadMasterKey("/etc/tevu/master.key");
//   auto store = secret::NewFileStore("/var/lib/tevu/custody", *key, io.fs);
//   auto view = (*store)->As("tevuctl");            // accesses logged as "tevuctl"
//   auto ref = view->Put({.secret_ref_id = "sec_1", .tenant_id = "ops", .name = "api"}, value);
//   base::Result<std::string> material = view->Open("ops", "sec_1");
//   ... use it, then base::crypto::SecureZero(*material);
//
// Material never appears in an error, a record or the access log. A change
// stands only once its access entry is written, and material leaves the store
// only once its access entry is written. A change whose entry could not be
// written is undone; when the log's append had an uncertain outcome, the
// change stands exactly when its entry reached the log, which every store
// reads before it next answers. Every refusal wraps one of the sentinels
// below; callers test the sentinel, never the text.
//
// Thread safety: a store and all its views share one mutex that is held for
// the whole of every operation. Several stores, in one process or several,
// may share a directory: writes are serialised by the directory's waiting
// locks ("store.lock", then ".custody.lock") and each write re-reads the secrets files under it.
#ifndef TEVU_INTERNAL_SECRET_SECRET_H_
#define TEVU_INTERNAL_SECRET_SECRET_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/secret_ref.h"

namespace tevu::secret {

// "secret: shared-writable secret file"
const base::Error& ErrSharedWritable();
// "secret: master key is not 32 bytes or does not authenticate this material"
const base::Error& ErrBadKey();
// "secret: invalid secret reference or material"
const base::Error& ErrInvalid();
// "secret: custody holds inline references only"
const base::Error& ErrNotInline();
// "secret: secret reference already exists"
const base::Error& ErrDuplicate();
// "secret: secret reference not found"
const base::Error& ErrNotFound();
// "secret: reference is expired"
const base::Error& ErrExpired();
// "secret: custody file is malformed"
const base::Error& ErrCorrupt();
// "secret: access log could not be written"
const base::Error& ErrAccessLog();

// The master key's length in bytes.
inline constexpr size_t kMasterKeyLen = 32;
// The largest material a reference may hold; empty material is refused too.
inline constexpr size_t kMaxMaterialBytes = 1048576;

// Reads the file at `path` whole; a symbolic link is followed. A file whose
// permission bits let group or others write it, or others read it, is refused
// with ErrSharedWritable (naming the path and the bits) before anything is
// read, so 0600, 0640 and 0440 pass. Anything but a regular file (a FIFO, a
// device, a directory) is refused at once, never waited on, as "PATH is not a
// regular file" wrapping fsutil::ErrNotRegular(); the checks are made on the
// open descriptor as well, so a name swapped after the first look is caught.
// A file larger than 1 MiB is refused: no key file is that large. Metadata and
// read failures are the platform's errors, unwrapped. Every buffer that held
// the file's bytes and is not returned is wiped. Every look and the read go
// through `fs`.
[[nodiscard]] base::Result<std::string> ReadGuardedFile(std::string_view path,
                                                        fsutil::FileSystem& fs);

// The 32-byte master key in the file at `path`: standard base64 of 32 bytes
// (padded or not, surrounding white space ignored), or exactly 32 raw bytes.
// Errors: ReadGuardedFile's ErrSharedWritable refusal unchanged; other read
// failures as "secret: read master key: ..."; an empty file or any other
// content as ErrBadKey naming the path. Read through `fs`.
[[nodiscard]] base::Result<std::string> LoadMasterKey(std::string_view path,
                                                      fsutil::FileSystem& fs);

// The file-name prefix of a tenant in a custody directory: the id itself when
// it matches ^[a-z0-9][a-z0-9._-]{0,63}$ and does not begin with "t_";
// otherwise "t_" + a label of at most 24 bytes (letters, digits, '-' and '_'
// kept, every other byte '_', "t" when empty) + "_" + the first 32 hex digits
// of the SHA-256 of the id.
std::string TenantSlug(std::string_view tenant_id);

// One line of a tenant's access log.
struct AccessEntry {
  std::string secret_ref_id;  // as the caller named it
  std::string tenant_id;
  std::string actor;      // "unknown" when no actor was named
  std::string operation;  // "put", "open", "rotate", "delete"
  base::Time at;          // UTC
  std::string outcome;  // "ok", "duplicate", "not_found", "expired", "bad_key", "invalid", "error"

  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

// The stored form of an access line.
const base::json::RecordCodec<AccessEntry>& JsonCodec(const AccessEntry*);

// What every custody caller holds.
class Store {
 public:
  virtual ~Store() = default;

  // Seals `material` for the inline reference `ref` and stores it. A zero
  // CreatedAt becomes the clock's time; the three times are stored in UTC.
  // Returns the reference as stored. Refusals: ErrInvalid (reference invalid,
  // material empty or above kMaxMaterialBytes), ErrNotInline, ErrDuplicate;
  // ErrAccessLog when the success could not be logged (the put is undone).
  [[nodiscard]] virtual base::Result<types::SecretRef> Put(const types::SecretRef& ref,
                                                           std::string_view material) = 0;

  // The material of a reference; the caller owns the bytes and should zero
  // them after use. Refusals: ErrNotFound, ErrExpired (strictly after the
  // expiry), ErrBadKey (does not authenticate), ErrAccessLog (no material is
  // returned when the open could not be logged).
  [[nodiscard]] virtual base::Result<std::string> Open(std::string_view tenant_id,
                                                       std::string_view secret_ref_id) = 0;

  // The stored reference, expired or not; ErrNotFound. Logs nothing.
  [[nodiscard]] virtual base::Result<types::SecretRef> Describe(std::string_view tenant_id,
                                                                std::string_view secret_ref_id) = 0;

  // The tenant's references sorted by id (bytewise); empty for an unknown
  // tenant. Logs nothing.
  [[nodiscard]] virtual base::Result<std::vector<types::SecretRef>> List(
      std::string_view tenant_id) = 0;

  // Seals new material for an existing reference, setting RotatedAt to the
  // clock's time and keeping the expiry. Returns the updated reference.
  // Refusals: ErrInvalid (material), ErrNotFound, ErrAccessLog (undone).
  [[nodiscard]] virtual base::Result<types::SecretRef> Rotate(std::string_view tenant_id,
                                                              std::string_view secret_ref_id,
                                                              std::string_view material) = 0;

  // Removes a reference and its material. Refusals: ErrNotFound, ErrAccessLog
  // (undone). A tenant's secrets file stays, with no entries, after its last
  // reference goes.
  [[nodiscard]] virtual base::Result<void> Delete(std::string_view tenant_id,
                                                  std::string_view secret_ref_id) = 0;
};

// A store with its access log and acting-actor views.
class Custody : public Store {
 public:
  // A copy of the tenant's access entries as this store loaded and appended
  // them; entries other stores appended since it was built are not included.
  virtual std::vector<AccessEntry> AccessLog(std::string_view tenant_id) = 0;

  // Checks that this store's master key authenticates the sealed values of
  // `tenant_id` (or, for a tenant holding none, one value of another tenant),
  // so that a wrong key or a tampered entry is found before anything is
  // sealed or removed under it. Refusal: ErrBadKey naming the reference that
  // does not authenticate. Returns no material and logs nothing.
  [[nodiscard]] virtual base::Result<void> VerifyKey(std::string_view tenant_id) = 0;

  // What PutNamed did.
  struct NamedPut {
    types::SecretRef ref;  // as stored
    bool rotated = false;  // an existing reference of the name took the material
  };

  // Stores `material` under the name `ref` carries, checked and written under
  // the directory's lock, which a put by name needs: the secrets files are
  // read again under it, so a reference another writer stored meanwhile is
  // seen and no name is stored twice. When the tenant holds a reference of
  // that name (the first by id, should several share it), `judge` is given
  // it and a refusal it returns is returned unchanged with nothing written
  // or logged; otherwise that reference is rotated as Rotate rotates it.
  // When the tenant holds none, `ref` is put as Put puts it. Refusals are
  // Put's and Rotate's, and VerifyKey's when the store verifies its key on
  // every write (StoreOptions::verify_key_on_write). `judge` runs with the
  // store's mutex held and must not call the store.
  [[nodiscard]] virtual base::Result<NamedPut> PutNamed(
      const types::SecretRef& ref, std::string_view material,
      const std::function<base::Result<void>(const types::SecretRef&)>& judge) = 0;

  // A view whose every operation is this store's, logged under `actor`
  // (trimmed; "unknown" when nothing is left). Views share the store's state
  // and mutex and keep it alive.
  virtual std::unique_ptr<Custody> As(std::string_view actor) = 0;
};

// How a file store is built; tests replace the clock.
struct StoreOptions {
  // Must outlive the store.
  const base::Clock* clock = &base::SystemClockInstance();
  // Whether every put, rotate and delete first makes VerifyKey's check of
  // the master key under the directory's lock, against the secrets files as
  // they stand under it, and refuses (ErrBadKey) before anything is sealed
  // or removed: a check made before the lock cannot see a value another
  // writer seals meanwhile, and two writers under different keys into a
  // custody that held nothing would both pass it.
  bool verify_key_on_write = false;
};

// A store over the custody directory `dir`, created (with parents, mode 0700)
// when missing, holding a private copy of `master_key`. Refuses an empty
// directory name (ErrInvalid) and a key that is not 32 bytes (ErrBadKey);
// any malformed file of the directory fails the build (ErrCorrupt). The store
// itself acts as "unknown". `fs` must outlive the store and carries every
// file operation: the directory, its listing, stats, reads, the lock,
// secrets-file replacement and log appends.
[[nodiscard]] base::Result<std::unique_ptr<Custody>> NewFileStore(std::string_view dir,
                                                                  std::string_view master_key,
                                                                  fsutil::FileSystem& fs,
                                                                  const StoreOptions& options = {});

// Overwrites a buffer of material with zeros when it goes out of scope,
// whatever path the scope leaves by.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& material) : material_(material) {}
  ~WipeOnExit();
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& material_;
};

}  // namespace tevu::secret

#endif  // TEVU_INTERNAL_SECRET_SECRET_H_
