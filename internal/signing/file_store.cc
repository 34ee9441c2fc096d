#include "internal/signing/file_store.h"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/store_kind.h"
#include "internal/signing/atomic.h"
#include "internal/signing/internal_key_files.h"

namespace tevu::signing {

using base::Error;
using base::Ok;
using base::Result;
using base::Time;
using base::text::Errorf;
using detail::FileKey;
using detail::FileManifest;
using detail::KeyRecord;

base::Duration DefaultOverlap() { return base::Duration::kHour * 720; }

namespace {

constexpr uint32_t kFileMode = 0600;
constexpr uint32_t kDirMode = 0700;
constexpr std::string_view kKeySuffix = ".key";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kLockName = "manifest.json.lock";
constexpr std::string_view kDefaultReason = "rotation requested";

std::string ManifestPath(std::string_view dir) { return base::fs::Join(dir, kManifestName); }

std::string KeyPath(std::string_view dir, std::string_view id) {
  return base::fs::Join(dir, std::string(id) + std::string(kKeySuffix));
}

// ---------------------------------------------------------------------------
// Reading the directory

// The whole file at `path`, read through `fs` in bounded chunks. Key files
// and the manifest carry no size limit of their own; the caller has already
// found a regular file there.
Result<std::string> ReadWhole(const std::string& path, fsutil::FileSystem& fs) {
  return fsutil::ReadFileAtMost(path, std::numeric_limits<size_t>::max() - 1, fs);
}

Result<void> CheckDir(std::string_view dir, fsutil::FileSystem& fs) {
  auto info = fs.Lstat(dir);
  if (!info) return Errorf("signing: stat key directory %s: %w", dir, info.error());
  // A symbolic link is refused even when it points at a directory: the keys
  // must live where the configuration says.
  if (!info->is_dir) return Errorf("%w: %s is not a directory", ErrMalformedKey(), dir);
  return Ok();
}

Result<KeyRecord> ReadKeyFile(const std::string& path, std::string_view id,
                              fsutil::FileSystem& fs) {
  if (auto valid = ValidateKeyID(id); !valid) {
    return Errorf("%w: %s: %v", ErrMalformedKey(), path, valid.error());
  }
  auto info = fs.Lstat(path);
  if (!info) return Errorf("signing: stat %s: %w", path, info.error());
  if (!info->is_regular) return Errorf("%w: %s is not a regular file", ErrMalformedKey(), path);
  uint32_t perm = info->mode & 0777;
  if ((perm & 077) != 0) {
    return Errorf("%w: %s is mode %04o, want 0600", ErrKeyPermissions(), path, perm);
  }
  if ((perm & 0400) == 0) {
    return Errorf("%w: %s is mode %04o and is not readable by its owner", ErrKeyPermissions(), path,
                  perm);
  }
  auto data = ReadWhole(path, fs);
  if (!data) return Errorf("signing: read %s: %w", path, data.error());
  auto key = detail::DecodeFileKey(*data);
  base::crypto::SecureZero(*data);
  if (!key) return Errorf("%w: %s: %v", ErrMalformedKey(), path, key.error());
  if (key->version != detail::kFileVersion) {
    return Errorf("%w: %s has version %d, want %d", ErrMalformedKey(), path, key->version,
                  detail::kFileVersion);
  }
  if (key->key_id != id) {
    return Errorf("%w: %s declares key id %q but is named %q", ErrMalformedKey(), path, key->key_id,
                  id);
  }
  if (key->algorithm != kAlgorithmEd25519) {
    return Errorf("%w: %s names algorithm %q, want %q", ErrMalformedKey(), path, key->algorithm,
                  kAlgorithmEd25519);
  }
  auto seed = base::encoding::HexDecode(key->seed);
  base::crypto::SecureZero(key->seed);
  if (!seed) return Errorf("%w: %s seed is not hex: %v", ErrMalformedKey(), path, seed.error());
  auto signer = NewEd25519SignerFromSeed(id, *seed);
  base::crypto::SecureZero(*seed);
  if (!signer) return Errorf("%w: %s: %v", ErrMalformedKey(), path, signer.error());
  Time created = key->created_at;
  if (created.IsZero()) created = info->mod_time.UTC();
  return KeyRecord{std::move(*signer), created, Time()};
}

struct Loaded {
  FileStore::State state;
  bool has_manifest = false;
};

Result<void> LoadKeyFiles(std::string_view dir, FileStore::State& state, fsutil::FileSystem& fs) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return Errorf("signing: read key directory %s: %w", dir, entries.error());
  for (const base::fs::DirEntry& entry : *entries) {
    if (entry.is_dir || !base::text::HasSuffix(entry.name, kKeySuffix)) continue;
    std::string id = entry.name.substr(0, entry.name.size() - kKeySuffix.size());
    auto record = ReadKeyFile(base::fs::Join(dir, entry.name), id, fs);
    if (!record) return record.error();
    if (state.keys.count(id) != 0) {
      return Errorf("%w: key id %q appears twice in %s", ErrMalformedKey(), id, dir);
    }
    state.keys.emplace(id, std::move(*record));
    state.order.push_back(std::move(id));
  }
  return Ok();
}

Result<std::optional<FileManifest>> ReadManifest(std::string_view dir, fsutil::FileSystem& fs) {
  const std::string path = ManifestPath(dir);
  auto info = fs.Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::fs::ErrNotExist())) return std::optional<FileManifest>();
    return Errorf("signing: stat %s: %w", path, info.error());
  }
  if (!info->is_regular) return Errorf("%w: %s is not a regular file", ErrMalformedKey(), path);
  uint32_t perm = info->mode & 0777;
  if ((perm & 077) != 0) {
    return Errorf("%w: %s is mode %04o, want 0600", ErrKeyPermissions(), path, perm);
  }
  auto data = ReadWhole(path, fs);
  if (!data) return Errorf("signing: read %s: %w", path, data.error());
  auto manifest = detail::DecodeFileManifest(*data);
  if (!manifest) return Errorf("%w: %s: %v", ErrMalformedKey(), path, manifest.error());
  if (manifest->version != detail::kFileVersion) {
    return Errorf("%w: %s has version %d, want %d", ErrMalformedKey(), path, manifest->version,
                  detail::kFileVersion);
  }
  return std::optional<FileManifest>(std::move(*manifest));
}

// Reads every key file and the manifest and checks that they agree. A
// directory without a manifest loads with no active key; deciding what to do
// about it (mint, adopt, refuse) is the caller's.
Result<Loaded> LoadDir(std::string_view dir, fsutil::FileSystem& fs) {
  Loaded loaded;
  FileStore::State& state = loaded.state;
  // The manifest first: key files are written before the manifest that names
  // them and are never removed, so a listing taken afterwards holds every key
  // the manifest names even while another process rotates.
  auto manifest = ReadManifest(dir, fs);
  if (!manifest) return manifest.error();
  if (auto r = LoadKeyFiles(dir, state, fs); !r) return r.error();
  if (!manifest->has_value()) {
    if (state.keys.size() >= 2) {
      return Errorf("%w: %s holds %d key files and no manifest, so the active key is ambiguous",
                    ErrMalformedKey(), dir, state.keys.size());
    }
    return loaded;
  }
  loaded.has_manifest = true;
  FileManifest& m = **manifest;
  const std::string path = ManifestPath(dir);
  if (m.active_key_id.empty()) return Errorf("%w: %s names no active key", ErrMalformedKey(), path);
  if (state.keys.count(m.active_key_id) == 0) {
    return Errorf("%w: %s names active key %q, which has no key file in %s", ErrMalformedKey(),
                  path, m.active_key_id, dir);
  }
  state.active = m.active_key_id;
  state.rotations = m.rotations.vector();
  // A later rotation naming the same old key overrides an earlier one;
  // rotations naming keys without a file stay in the history only.
  for (const Rotation& r : state.rotations) {
    if (r.old_key_id.empty()) continue;
    auto it = state.keys.find(r.old_key_id);
    if (it != state.keys.end()) it->second.retired = r.at;
  }
  return loaded;
}

// ---------------------------------------------------------------------------
// Writing

Result<void> WriteKeyFile(std::string_view dir, const KeyRecord& record, fsutil::FileSystem& fs) {
  FileKey key;
  key.version = detail::kFileVersion;
  key.key_id = record.signer.KeyID();
  key.algorithm = std::string(kAlgorithmEd25519);
  key.created_at = record.created;
  key.seed = record.signer.SeedHex();
  auto data = detail::EncodeFileKey(key);
  base::crypto::SecureZero(key.seed);
  if (!data) return Errorf("signing: encode key %q: %w", key.key_id, data.error());
  auto written = detail::WriteFileAtomic(KeyPath(dir, key.key_id), *data, kFileMode, fs);
  base::crypto::SecureZero(*data);
  if (!written) return Errorf("signing: write key %q: %w", key.key_id, written.error());
  return Ok();
}

Result<void> WriteManifest(std::string_view dir, std::string_view active,
                           const std::vector<Rotation>& rotations, fsutil::FileSystem& fs) {
  FileManifest manifest;
  manifest.version = detail::kFileVersion;
  manifest.active_key_id = std::string(active);
  manifest.rotations = base::List<Rotation>(rotations);
  auto data = detail::EncodeFileManifest(manifest);
  if (!data) return Errorf("signing: encode manifest: %w", data.error());
  auto written = detail::WriteFileAtomic(ManifestPath(dir), *data, kFileMode, fs);
  if (!written) return Errorf("signing: write manifest: %w", written.error());
  return Ok();
}

// ---------------------------------------------------------------------------
// The directory lock

// Serialises the writers of one key directory across processes: a waiting
// lock on manifest.json.lock, held around a mint, an adoption or a rotation.
// The lock file is removed when the lock is released, so that an idle
// directory holds only keys and the manifest; a waiter that locked a file
// already removed (or replaced) by the previous holder lets it go and tries
// again on the current one.
class DirLock {
 public:
  static Result<DirLock> Acquire(std::string_view dir, fsutil::FileSystem& fs) {
    // First the lock every store in a directory takes, the directory judged
    // again under it; manifest.json.lock is still taken under it for the
    // writers of the releases before, which take only that one.
    auto store =
        fsutil::LockStoreDir(fs, dir, fsutil::StoreKind::kKeys, "signing", fsutil::LockWait::kYes);
    if (!store) return store.error();
    const std::string path = base::fs::Join(dir, kLockName);
    for (;;) {
      auto f = fs.OpenLockFile(path);
      if (!f) return Errorf("signing: lock key directory %s: %w", dir, f.error());
      if (auto r = (*f)->LockExclusiveWait(); !r) {
        return Errorf("signing: lock key directory %s: %w", dir, r.error());
      }
      auto held = (*f)->Stat();
      if (!held) return Errorf("signing: lock key directory %s: %w", dir, held.error());
      auto current = fs.Lstat(path);
      if (current && base::fs::SameFile(*held, *current)) {
        return DirLock(fs, path, std::move(*f), *std::move(store));
      }
      if (!current && !base::Is(current.error(), base::fs::ErrNotExist())) {
        return Errorf("signing: lock key directory %s: %w", dir, current.error());
      }
      (void)(*f)->Close();
    }
  }

  DirLock(DirLock&&) = default;
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    if (!file_) return;
    // Removed while still held, so no process can lock this file after it
    // is gone from the directory without noticing; closing releases it.
    (void)fs_.Remove(path_);
    (void)file_->Close();
    (void)store_->Close();
  }

 private:
  DirLock(fsutil::FileSystem& fs, std::string path, std::unique_ptr<fsutil::File> file,
          std::unique_ptr<fsutil::File> store)
      : fs_(fs), path_(std::move(path)), file_(std::move(file)), store_(std::move(store)) {}
  fsutil::FileSystem& fs_;
  std::string path_;
  std::unique_ptr<fsutil::File> file_;
  std::unique_ptr<fsutil::File> store_;  // store.lock, held around file_
};

// Keys held on disk that the in-memory view lacks join it; the disk's
// manifest decides the active key, the history and the retirements.
FileStore::State Merge(const FileStore::State& memory, Loaded disk) {
  FileStore::State merged = std::move(disk.state);
  std::vector<std::string> order = memory.order;
  for (const std::string& id : merged.order) {
    if (memory.keys.count(id) == 0) order.push_back(id);
  }
  for (const auto& [id, record] : memory.keys) {
    if (merged.keys.count(id) == 0) merged.keys.emplace(id, record);
  }
  merged.order = std::move(order);
  if (!disk.has_manifest) {
    merged.active = memory.active;
    merged.rotations = memory.rotations;
  }
  return merged;
}

Time ClockNow(const base::Clock* clock) {
  return clock != nullptr ? clock->Now() : base::SystemClockInstance().Now().UTC();
}

// Mints the first key of `state` under `id`: key file, then manifest, then
// memory.
Result<void> MintLocked(std::string_view dir, FileStore::State& state, const base::Clock* clock,
                        fsutil::FileSystem& fs) {
  auto id = NewKeyID(ClockNow(clock));
  if (!id) return id.error();
  auto signer = GenerateEd25519Signer(*id);
  if (!signer) return signer.error();
  KeyRecord record{std::move(*signer), ClockNow(clock), Time()};
  if (auto r = WriteKeyFile(dir, record, fs); !r) return r;
  if (auto r = WriteManifest(dir, *id, state.rotations, fs); !r) return r;
  state.keys.emplace(*id, std::move(record));
  state.order.push_back(*id);
  state.active = *id;
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Open

Result<std::unique_ptr<FileStore>> NewFileStore(const FileConfig& config) {
  if (base::text::TrimSpace(config.dir).empty()) {
    return Error::New("signing: a file key store needs a directory");
  }
  fsutil::FileSystem& fs = config.fs;
  if (auto k = fsutil::CheckStoreDir(fs, config.dir, fsutil::StoreKind::kKeys); !k) {
    return Errorf("signing: %w", k.error());
  }
  if (auto r = fs.MkdirAll(config.dir, kDirMode); !r) {
    return Errorf("signing: create key directory %s: %w", config.dir, r.error());
  }
  base::Duration overlap = config.overlap > base::Duration() ? config.overlap : DefaultOverlap();
  std::unique_ptr<FileStore> store(new FileStore(config.dir, overlap, config.clock, fs));

  if (auto r = CheckDir(config.dir, fs); !r) return r.error();
  auto loaded = LoadDir(config.dir, fs);
  if (!loaded) return loaded.error();
  if (!loaded->has_manifest) {
    // Minting or adopting writes: take the directory lock and look again, in
    // case another process did it first.
    auto lock = DirLock::Acquire(config.dir, fs);
    if (!lock) return lock.error();
    loaded = LoadDir(config.dir, fs);
    if (!loaded) return loaded.error();
    if (!loaded->has_manifest && loaded->state.keys.size() == 1) {
      FileStore::State& state = loaded->state;
      if (auto r = WriteManifest(config.dir, state.order.front(), {}, fs); !r) return r.error();
      state.active = state.order.front();
    } else if (!loaded->has_manifest) {
      if (auto r = MintLocked(config.dir, loaded->state, config.clock, fs); !r) return r.error();
    }
  }
  store->state_ = std::move(loaded->state);
  return store;
}

// ---------------------------------------------------------------------------
// Look-ups

Time FileStore::NowLocked() const { return ClockNow(clock_); }

Result<std::shared_ptr<const Signer>> FileStore::Active(const Context* ctx) const {
  if (auto err = ContextErr(ctx)) return *err;
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = state_.keys.find(state_.active);
  if (it == state_.keys.end()) return ErrNoActiveKey();
  return std::shared_ptr<const Signer>(std::make_shared<Ed25519Signer>(it->second.signer));
}

Result<KeyLookup> FileStore::ByKeyID(const Context* ctx, std::string_view key_id) const {
  if (auto err = ContextErr(ctx)) return *err;
  std::shared_lock<std::shared_mutex> lock(mu_);
  Time now = NowLocked();
  auto it = state_.keys.find(key_id);
  if (it == state_.keys.end() || !it->second.VerifiableAt(now, overlap_)) return KeyLookup{};
  return KeyLookup{std::make_shared<Ed25519Verifier>(it->second.signer.Verifier()), true};
}

std::vector<KeyInfo> FileStore::Keys() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<KeyInfo> rows;
  rows.reserve(state_.order.size());
  for (const std::string& id : state_.order) {
    auto it = state_.keys.find(id);
    if (it == state_.keys.end()) continue;
    rows.push_back(detail::KeyInfoFor(id, it->second, id == state_.active, overlap_));
  }
  return rows;
}

std::vector<Rotation> FileStore::Rotations() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return state_.rotations;
}

void FileStore::SetClock(const base::Clock* clock) {
  if (clock == nullptr) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  clock_ = clock;
}

void FileStore::SetOverlap(base::Duration overlap) {
  if (overlap < base::Duration()) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  overlap_ = overlap;
}

// ---------------------------------------------------------------------------
// Rotation

Result<std::shared_ptr<const Signer>> FileStore::Rotate(const Context* ctx) {
  return RotateWithReason(ctx, kDefaultReason);
}

Result<std::shared_ptr<const Signer>> FileStore::RotateWithReason(const Context* ctx,
                                                                  std::string_view reason) {
  if (auto err = ContextErr(ctx)) return *err;
  std::unique_lock<std::shared_mutex> lock(mu_);

  // Another process may have rotated since this store last looked: rotate
  // from what the directory holds now, under its lock, so that rotation is
  // not lost.
  auto dir_lock = DirLock::Acquire(dir_, fs_);
  if (!dir_lock) return dir_lock.error();
  auto disk = LoadDir(dir_, fs_);
  if (!disk) return disk.error();
  State next = Merge(state_, std::move(*disk));

  auto id = NewKeyID(NowLocked());
  if (!id) return id.error();
  Time at = NowLocked();
  auto signer = GenerateEd25519Signer(*id);
  if (!signer) return signer.error();
  const std::string old_id = next.active;
  KeyRecord record{std::move(*signer), at, Time()};
  if (auto r = WriteKeyFile(dir_, record, fs_); !r) return r.error();

  std::vector<Rotation> history = next.rotations;
  history.push_back(Rotation{*id, old_id, at,
                             reason.empty() ? std::string(kDefaultReason) : std::string(reason)});
  if (auto r = WriteManifest(dir_, *id, history, fs_); !r) return r.error();

  if (auto old = next.keys.find(old_id); old != next.keys.end()) old->second.retired = at;
  auto made = std::make_shared<Ed25519Signer>(record.signer);
  next.keys.emplace(*id, std::move(record));
  next.order.push_back(*id);
  next.active = *id;
  next.rotations = std::move(history);
  state_ = std::move(next);
  return std::shared_ptr<const Signer>(std::move(made));
}

}  // namespace tevu::signing
