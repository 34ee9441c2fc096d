/*
 * Issues, checks and revokes login sessions, held in the map live_ under the SHA-256 hash of their
 * token and, when a directory is given, mirrored to a JSON file there. NewSessions checks the
 * options and calls OpenDir, which takes an exclusive lock and loads the file before the store is
 * handed out. Changes are made to live_ under mu_ and then written as a whole file by
 * PersistLocked. Methods ending in Locked expect the caller to hold mu_. The raw token goes to the
 * caller of Issue and is not stored.
 */
#include "internal/identity/sessions.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/store_kind.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

// Issue reads this variable on each call, so lowering or raising it takes effect with the next
// session.
size_t live_session_ceiling = kMaxLiveSessions;

namespace {

using base::text::Errorf;
using base::text::TrimSpace;
namespace crypto = base::crypto;

// LoadLocked refuses a file with any other schema text, so changing this makes existing session
// files unreadable.
constexpr std::string_view kSessionSchema = "tevu/sessions/1";
constexpr std::string_view kLockName = "store.lock";
constexpr std::string_view kFileName = "sessions.json";
// Far above what 8192 sessions take; a larger file is not ours.
constexpr size_t kMaxSessionFileBytes = 64 << 20;

// One session as it stands on disk. Token and CSRF secret appear as hashes, so the file does not
// yield a value that could be presented.
struct SessionRecord {
  std::string token_hash;
  std::string tenant;
  std::string subject;
  std::string actor;
  std::string csrf_hash;
  base::Time issued;
  base::Time expires;

  base::Result<void> Validate() const {
    // SHA-256 gives 32 bytes, which is 64 hex characters; the length is what is checked.
    if (token_hash.size() != 64) {
      return Errorf("%w: token_hash is not a SHA-256 hex digest", ErrInvalid());
    }
    if (TrimSpace(tenant).empty()) {
      return Errorf("%w: a persisted session requires a tenant", ErrInvalid());
    }
    if (TrimSpace(subject).empty()) {
      return Errorf("%w: a persisted session requires a subject", ErrInvalid());
    }
    if (TrimSpace(actor).empty()) {
      return Errorf("%w: a persisted session requires an actor", ErrInvalid());
    }
    if (csrf_hash.size() != 64) {
      return Errorf("%w: csrf_hash is not a SHA-256 hex digest", ErrInvalid());
    }
    return {};
  }
};

struct SessionFile {
  std::string schema;
  base::List<SessionRecord> sessions;
};

// The pointer parameter is unnamed and serves to pick the overload by type. The codec is built
// once, on first use. Its strings are the keys in the file, so renaming one breaks the reading of
// files already written.
const base::json::RecordCodec<SessionRecord>& JsonCodec(const SessionRecord*) {
  using R = SessionRecord;
  static const base::json::RecordCodec<R> codec("identity.sessionRecord",
                                                {
                                                    {"token_hash", &R::token_hash},
                                                    {"tenant", &R::tenant},
                                                    {"subject", &R::subject},
                                                    {"actor", &R::actor},
                                                    {"csrf_hash", &R::csrf_hash},
                                                    {"issued", &R::issued},
                                                    {"expires", &R::expires},
                                                });
  return codec;
}

const base::json::RecordCodec<SessionFile>& JsonCodec(const SessionFile*) {
  static const base::json::RecordCodec<SessionFile> codec("identity.sessionFile",
                                                          {
                                                              {"schema", &SessionFile::schema},
                                                              {"sessions", &SessionFile::sessions},
                                                          });
  return codec;
}

std::string HashHex(std::string_view s) { return base::encoding::HexEncode(crypto::Sha256(s)); }

// Derives the id shown to administrators by hashing the token hash once more behind a prefix. The
// result names a session without revealing the key under which live_ holds it.
std::string AdministrativeID(std::string_view token_hash) {
  return HashHex(std::string(kSessionReferencePrefix) + std::string(token_hash));
}

// Draws 32 random bytes, from `source` when one is given and otherwise from the system, and
// encodes them as 43 characters of unpadded URL-safe base64.
base::Result<std::string> MintToken(crypto::RandomSource* source) {
  std::array<uint8_t, 32> raw{};
  base::Result<void> filled = source != nullptr ? source->Fill(raw) : crypto::FillRandom(raw);
  if (!filled) return filled.error();
  std::string token = base::encoding::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
      base::encoding::Base64::kRawURL);
  // Wipes the raw bytes once the encoded copy exists.
  crypto::SecureZero(raw);
  return token;
}

base::Error ClosedError() {
  return Errorf("%w: session store ownership is closed", ErrNotConfigured());
}

// Reads `path` in bounded chunks; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadBounded(fsutil::FileSystem& fs,
                                                     const std::string& path) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxSessionFileBytes, fs);
  if (!data) {
    // A missing file is the normal state of a new store, so it is reported as no data and not as
    // an error.
    if (base::Is(data.error(), base::fs::ErrNotExist())) return std::optional<std::string>();
    return data.error();
  }
  // An oversized file is refused outright; parsing the part that was read could silently lose
  // sessions.
  if (data->size() > kMaxSessionFileBytes) {
    return Errorf("%w: the file is larger than %d bytes", ErrInvalid(),
                  static_cast<int64_t>(kMaxSessionFileBytes));
  }
  return std::optional<std::string>(*std::move(data));
}

// Replaces the session file through the fixed temporary name beside it. A
// temporary left by an interrupted write is removed, never reused: opening
// it to truncate would write the token hashes through a link planted at its
// name. Removing a link removes the link alone, and the new temporary is
// created exclusively without following one.
base::Result<void> WriteSessionFile(fsutil::FileSystem& fs, const std::string& dir,
                                    std::string_view data) {
  const std::string path = dir + "/" + std::string(kFileName);
  const std::string tmp = path + ".tmp";
  // Nothing to remove is the usual case. Any other failure ends the write, since the exclusive
  // open below needs the name to be free.
  if (auto gone = fs.Remove(tmp); !gone && !base::Is(gone.error(), base::fs::ErrNotExist())) {
    return Errorf("identity: create %s: %w", tmp, gone.error());
  }
  // Mode 0600 keeps the file private to its owner.
  base::Result<std::unique_ptr<fsutil::File>> f =
      fs.Open(tmp,
              base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate |
                  base::fs::OpenFlag::kExclusive | base::fs::OpenFlag::kNoFollow,
              0600);
  if (!f) return Errorf("identity: create %s: %w", tmp, f.error());
  // Undoes a half-done write: closes and removes the temporary, then passes the error through.
  auto abandon = [&](base::Error err) -> base::Error {
    (void)(*f)->Close();
    (void)fs.Remove(tmp);
    return err;
  };
  if (auto w = (*f)->Write(data); !w)
    return abandon(Errorf("identity: write %s: %w", tmp, w.error()));
  // Flushed before the rename, so that after a crash the final name cannot refer to data that
  // never reached the disk.
  if (auto s = fsutil::SyncFile(**f); !s) {
    return abandon(Errorf("identity: flush %s: %w", tmp, s.error()));
  }
  // Does not go through abandon, which would close the file a second time.
  if (auto c = (*f)->Close(); !c) {
    (void)fs.Remove(tmp);
    return Errorf("identity: close %s: %w", tmp, c.error());
  }
  // The rename swaps the new file in as one step, so a reader finds either the old document or the
  // new one.
  if (auto r = fs.Rename(tmp, path); !r) {
    (void)fs.Remove(tmp);
    return Errorf("identity: replace %s: %w", path, r.error());
  }
  // The rename is a change to the directory, which needs its own sync to survive a crash.
  return fsutil::SyncDir(dir, fs);
}

}  // namespace

// Takes the same two hashing steps as ManagedSessions, so a caller holding a token can find its
// own entry in that list. An empty token gives an empty reference.
std::string SessionReference(std::string_view token) {
  if (token.empty()) return "";
  return AdministrativeID(HashHex(token));
}

bool Session::CSRFAccepts(std::string_view presented) const {
  presented = TrimSpace(presented);
  if (presented.empty()) return false;
  // A session issued by this process still has the plain secret. One loaded from disk has the hash
  // alone, so the presented value is hashed before comparing. Constant-time comparison keeps the
  // timing from showing how much matched.
  if (!csrf.empty()) return crypto::ConstantTimeEqual(presented, csrf);
  if (!csrf_hash.empty()) return crypto::ConstantTimeEqual(HashHex(presented), csrf_hash);
  // A session with neither value accepts nothing.
  return false;
}

Sessions::Sessions(base::Duration ttl, const base::Clock& clock, crypto::RandomSource* random,
                   fsutil::FileSystem& fs)
    : ttl_(ttl), clock_(clock), random_(random), fs_(fs) {}

// Releases the directory if Close was not called. A destructor has no way to report the result.
Sessions::~Sessions() {
  if (lock_) (void)lock_->Close();
}

base::Result<std::unique_ptr<Sessions>> NewSessions(SessionOptions options) {
  base::Duration ttl = options.ttl;
  // Zero means "not set" and takes the default, while a negative value is an error. A ttl equal to
  // the ceiling is still accepted.
  if (ttl == base::Duration()) ttl = kDefaultSessionTTL;
  if (ttl < base::Duration()) {
    return Errorf("%w: session ttl %v is negative", ErrInvalid(), ttl);
  }
  if (ttl > kMaxSessionTTL) {
    return Errorf("%w: session ttl %v exceeds the %v ceiling", ErrInvalid(), ttl, kMaxSessionTTL);
  }
  const base::Clock& clock =
      options.clock != nullptr ? *options.clock : base::SystemClockInstance();
  fsutil::FileSystem& fs = options.fs != nullptr ? *options.fs : fsutil::RealFileSystem();
  std::unique_ptr<Sessions> s(new Sessions(ttl, clock, options.random, fs));
  const std::string dir(TrimSpace(options.dir));
  // Without a directory the store lives in memory, and PersistLocked returns at once.
  if (!dir.empty()) {
    if (auto opened = s->OpenDir(dir); !opened) return opened.error();
  }
  return s;
}

base::Result<void> Sessions::OpenDir(const std::string& dir) {
  // Checked before anything is created, so a directory that fails the check is left without a lock
  // file.
  if (auto k = fsutil::CheckStoreDir(fs_, dir, fsutil::StoreKind::kSessions); !k) {
    return Errorf("identity: %w", k.error());
  }
  if (auto made = fs_.MkdirAll(dir, 0700); !made) {
    return Errorf("identity: create session directory: %w", made.error());
  }
  const std::string lock_path = dir + "/" + std::string(kLockName);
  base::Result<std::unique_ptr<fsutil::File>> lock = fs_.OpenLockFile(lock_path);
  if (!lock) return Errorf("identity: open session lock %s: %w", lock_path, lock.error());
  // The lock is held until Close or destruction. Two stores on one directory would overwrite each
  // other's sessions, because a write replaces the whole file.
  if (auto held = (*lock)->LockExclusive(); !held) {
    (void)(*lock)->Close();
    return Errorf("identity: session directory %s is already open by another writer", dir);
  }
  // Claimed under the lock, so two processes cannot both be claiming the directory at the same
  // time.
  if (auto claimed = fsutil::ClaimStoreDir(fs_, dir, fsutil::StoreKind::kSessions); !claimed) {
    (void)(*lock)->Close();
    return Errorf("identity: %w", claimed.error());
  }
  std::lock_guard<std::mutex> guard(mu_);
  dir_ = dir;
  lock_ = std::move(*lock);
  // dir_ and lock_ are set first because LoadLocked builds its path from dir_. If loading fails,
  // both are reset, so the store does not stay half open.
  if (auto loaded = LoadLocked(); !loaded) {
    (void)lock_->Close();
    lock_.reset();
    dir_.clear();
    return loaded.error();
  }
  return {};
}

base::Result<void> Sessions::LoadLocked() {
  const std::string path = dir_ + "/" + std::string(kFileName);
  base::Result<std::optional<std::string>> data = ReadBounded(fs_, path);
  if (!data) return Errorf("identity: read sessions %s: %w", path, data.error());
  // A missing or blank file means no sessions yet.
  if (!data->has_value() || TrimSpace(**data).empty()) return {};
  base::Result<SessionFile> doc = base::json::Decode<SessionFile>(**data);
  if (!doc) {
    return Errorf("identity: sessions %s is not a session document: %w", path, doc.error());
  }
  if (TrimSpace(doc->schema) != kSessionSchema) {
    return Errorf("identity: sessions %s has schema %q, want %q", path, doc->schema,
                  kSessionSchema);
  }
  // Read once, so that the records are all judged against the same moment.
  const base::Time now = clock_.Now();
  std::map<std::string, Stored> loaded;
  for (const SessionRecord& r : doc->sessions) {
    // One malformed record refuses the whole file. Skipping it would drop it for good at the next
    // write.
    if (auto v = r.Validate(); !v) return Errorf("identity: sessions %s: %w", path, v.error());
    // Expired records are passed over; they leave the file when it is next written.
    if (!r.expires.After(now)) continue;
    // csrf stays empty since the file has its hash alone, which CSRFAccepts allows for. If two
    // records share a token hash, the later one wins.
    loaded[r.token_hash] = Stored{.tenant_id = r.tenant,
                                  .subject = r.subject,
                                  .actor_id = r.actor,
                                  .csrf_hash = r.csrf_hash,
                                  .issued_at = r.issued.UTC(),
                                  .expires_at = r.expires.UTC()};
  }
  // Replaced after the last record has passed, so a failed load leaves live_ untouched.
  live_ = std::move(loaded);
  return {};
}

base::Result<void> Sessions::PersistLocked() {
  if (dir_.empty()) return {};
  // A directory without a lock means the store has been closed, and another writer may own the
  // files by now.
  if (!lock_) return ClosedError();
  // Run before each write, to confirm that the path still leads to the directory the lock was
  // taken in.
  if (auto here = fsutil::CheckLockedDir(fs_, dir_, *lock_, "identity"); !here) return here;
  const base::Time now = clock_.Now();
  SessionFile doc{.schema = std::string(kSessionSchema)};
  doc.sessions.MakePresent();
  for (const auto& [hash, s] : live_) {
    // Expired sessions still waiting for a sweep are left out of the file.
    if (!s.expires_at.After(now)) continue;
    doc.sessions.push_back({.token_hash = hash,
                            .tenant = s.tenant_id,
                            .subject = s.subject,
                            .actor = s.actor_id,
                            .csrf_hash = s.csrf_hash,
                            .issued = s.issued_at,
                            .expires = s.expires_at});
  }
  base::Result<std::string> text = base::json::Encode(doc);
  if (!text) return Errorf("identity: encode sessions: %w", text.error());
  return WriteSessionFile(fs_, dir_, *text);
}

// Drops the sessions whose end is at or before `now`, and writes the file when something was
// removed, so a sweep with nothing to do costs no write. A file that still lists an expired
// session does no harm, as LoadLocked skips it.
void Sessions::SweepLocked(base::Time now) {
  size_t removed =
      std::erase_if(live_, [&](const auto& e) { return !e.second.expires_at.After(now); });
  if (removed > 0) (void)PersistLocked();
}

base::Result<Session> Sessions::Issue(const base::Context*, std::string_view tenant_id,
                                      std::string_view subject, std::string_view actor_id,
                                      base::Duration ttl) {
  tenant_id = TrimSpace(tenant_id);
  subject = TrimSpace(subject);
  actor_id = TrimSpace(actor_id);
  if (tenant_id.empty()) return Errorf("%w: a session requires a tenant", ErrInvalid());
  if (subject.empty()) return Errorf("%w: a session requires a subject", ErrInvalid());
  if (actor_id.empty()) return Errorf("%w: a session requires an actor", ErrInvalid());
  // Zero or a negative value asks for the store's default. This differs from NewSessions, where a
  // negative ttl is an error.
  if (ttl <= base::Duration()) ttl = ttl_;
  if (ttl > kMaxSessionTTL) {
    return Errorf("%w: requested session ttl %v exceeds the %v ceiling", ErrInvalid(), ttl,
                  kMaxSessionTTL);
  }
  // Both secrets are minted before the mutex is taken, so slow randomness does not hold up other
  // callers.
  base::Result<std::string> token = MintToken(random_);
  if (!token) return Errorf("identity: mint session token: %w", token.error());
  base::Result<std::string> csrf = MintToken(random_);
  if (!csrf) return Errorf("identity: mint csrf token: %w", csrf.error());
  const base::Time issued = clock_.Now().UTC();
  Stored stored{.tenant_id = std::string(tenant_id),
                .subject = std::string(subject),
                .actor_id = std::string(actor_id),
                .csrf = *csrf,
                .csrf_hash = HashHex(*csrf),
                .issued_at = issued,
                .expires_at = issued.Add(ttl)};
  const std::string hash = HashHex(*token);

  std::lock_guard<std::mutex> guard(mu_);
  // Swept before counting, so expired sessions do not use up places. With a ceiling of 2, two live
  // sessions make a third fail, but one live and one expired leave room.
  SweepLocked(issued);
  if (live_.size() >= live_session_ceiling) {
    return Errorf("%w: session store is at capacity (%d)", ErrInvalid(),
                  static_cast<int64_t>(live_session_ceiling));
  }
  // Stored as a copy, because the fields of `stored` are moved into the result below.
  live_[hash] = stored;
  if (auto p = PersistLocked(); !p) {
    // Undone when the write fails: the caller gets no token, so the entry would take up a place
    // that nobody could use.
    live_.erase(hash);
    return p.error();
  }
  return Session{.token = *std::move(token),
                 .csrf = std::move(stored.csrf),
                 .csrf_hash = std::move(stored.csrf_hash),
                 .tenant_id = std::move(stored.tenant_id),
                 .subject = std::move(stored.subject),
                 .actor_id = std::move(stored.actor_id),
                 .issued_at = stored.issued_at,
                 .expires_at = stored.expires_at};
}

base::Result<Session> Sessions::Verify(std::string_view token) {
  // Trimming serves this blank test alone. The hash is taken of the token as given, so a token
  // with added spaces is unknown.
  if (TrimSpace(token).empty()) return Errorf("%w: empty session token", ErrUnknownSession());
  const std::string hash = HashHex(token);
  std::lock_guard<std::mutex> guard(mu_);
  auto it = live_.find(hash);
  if (it == live_.end()) return ErrUnknownSession();
  const base::Time now = clock_.Now();
  const Stored& s = it->second;
  // The end is exclusive: at exactly expires_at the session is over, as in the sweep and on load.
  if (now.Before(s.expires_at)) {
    // token is left empty because the store knows its hash and nothing more. csrf is empty too
    // when the session was loaded from disk.
    return Session{.csrf = s.csrf,
                   .csrf_hash = s.csrf_hash,
                   .tenant_id = s.tenant_id,
                   .subject = s.subject,
                   .actor_id = s.actor_id,
                   .issued_at = s.issued_at,
                   .expires_at = s.expires_at};
  }
  // Copied first, as `s` refers into the map entry that the next line erases.
  const base::Time ended = s.expires_at;
  live_.erase(it);
  (void)PersistLocked();
  return Errorf("%w: the session ended at %s", ErrExpiredSession(), ended.Format(base::kRFC3339));
}

base::Result<void> Sessions::Revoke(std::string_view token) {
  // A blank token revokes nothing and counts as success, so logging out without a session is no
  // error.
  if (TrimSpace(token).empty()) return {};
  const std::string hash = HashHex(token);
  std::lock_guard<std::mutex> guard(mu_);
  // Erasing an unknown hash does nothing, so revoking twice is harmless. The entry is gone from
  // memory even if the write then fails, and the caller sees that failure.
  live_.erase(hash);
  return PersistLocked();
}

// Counting also sweeps, so the number leaves out expired sessions and the call may write the file.
size_t Sessions::Live() {
  std::lock_guard<std::mutex> guard(mu_);
  SweepLocked(clock_.Now());
  return live_.size();
}

base::Result<std::vector<ManagedSession>> Sessions::ManagedSessions(std::string_view tenant_id,
                                                                    std::string_view actor_scope) {
  if (TrimSpace(tenant_id).empty()) return Errorf("%w: a tenant is required", ErrInvalid());
  std::lock_guard<std::mutex> guard(mu_);
  if (ClosedLocked()) return ClosedError();
  const base::Time now = clock_.Now();
  std::vector<ManagedSession> out;
  for (const auto& [hash, s] : live_) {
    if (s.tenant_id != tenant_id) continue;
    // An empty scope covers all actors of the tenant.
    if (!actor_scope.empty() && s.actor_id != actor_scope) continue;
    // Expired sessions are hidden here but not erased, so listing does not change the store.
    if (!s.expires_at.After(now)) continue;
    out.push_back({.id = AdministrativeID(hash),
                   .actor_id = s.actor_id,
                   .issued_at = s.issued_at,
                   .expires_at = s.expires_at});
  }
  // live_ runs in token-hash order; sorting by id gives a stable order that does not follow the
  // hashes.
  std::sort(out.begin(), out.end(),
            [](const ManagedSession& a, const ManagedSession& b) { return a.id < b.id; });
  return out;
}

base::Result<void> Sessions::RevokeManagedSession(std::string_view tenant_id,
                                                  std::string_view reference,
                                                  std::string_view actor_scope) {
  // A reference is a 64-character hex digest, so any other length cannot match and is turned away
  // before the lock is taken.
  if (tenant_id.empty() || reference.size() != 64) return ErrUnknownSession();
  std::lock_guard<std::mutex> guard(mu_);
  if (ClosedLocked()) return ClosedError();
  // A reference cannot be turned back into a token hash, so entries are searched. The tenant and
  // actor tests come first and spare the hashing for sessions that are out of reach.
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    const Stored& s = it->second;
    if (s.tenant_id != tenant_id) continue;
    if (!actor_scope.empty() && s.actor_id != actor_scope) continue;
    if (AdministrativeID(it->first) != reference) continue;
    live_.erase(it);
    // Returns right after the erase, which has invalidated both `it` and `s`.
    return PersistLocked();
  }
  // A session of another tenant or actor gives the same answer as one that does not exist, so the
  // caller cannot learn that it does.
  return ErrUnknownSession();
}

// May be called again: without a lock there is nothing to release, which is also the case for a
// store in memory. The lock is dropped even if closing it fails, and later writes to the directory
// then return ClosedError.
base::Result<void> Sessions::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!lock_) return {};
  base::Result<void> closed = lock_->Close();
  lock_.reset();
  return closed;
}

}  // namespace tevu::identity
