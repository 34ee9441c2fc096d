// The custody store: sealing on put and rotate, opening, describing, listing
// and deleting, each access recorded in the tenant's log under an actor.
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/store_kind.h"
#include "internal/secret/internal_files.h"
#include "internal/secret/internal_seal.h"
#include "internal/secret/secret.h"

namespace tevu::secret {

using base::Error;
using base::Result;
using base::text::Errorf;
using types::SecretRef;

namespace {

using internal::Entry;
using internal::TenantEntries;

// A blank actor becomes "unknown", so no entry is logged under an empty one; "  tevuctl\n" is
// recorded as "tevuctl".
std::string ActorName(std::string_view actor) {
  std::string_view trimmed = base::text::TrimSpace(actor);
  return trimmed.empty() ? "unknown" : std::string(trimmed);
}

// Turns an error into the outcome word of a log entry. base::Is looks through wrapping, so a
// message built around a sentinel with %w still finds its word. A reference that is not inline is
// logged as "invalid", like a malformed one, and an error of no listed kind as "error".
std::string OutcomeOf(const Error& err) {
  if (base::Is(err, ErrDuplicate())) return "duplicate";
  if (base::Is(err, ErrNotFound())) return "not_found";
  if (base::Is(err, ErrExpired())) return "expired";
  if (base::Is(err, ErrBadKey())) return "bad_key";
  if (base::Is(err, ErrInvalid()) || base::Is(err, ErrNotInline())) return "invalid";
  return "error";
}

// Accepts 1 byte up to and including the limit: with a limit of 1048576, that many bytes pass and
// 1048577 are refused. Put, Rotate and PutNamed all call this before they take the directory's
// lock.
Result<void> ValidateMaterial(std::string_view material) {
  if (material.empty()) return Errorf("%w: material is empty", ErrInvalid());
  if (material.size() > kMaxMaterialBytes) {
    return Errorf("%w: material is %d bytes, the limit is %d", ErrInvalid(), material.size(),
                  kMaxMaterialBytes);
  }
  return base::Ok();
}

// What a store and all its views share; every member but the constants is
// guarded by mu.
struct State {
  State(std::string key, internal::FileBacking b, const base::Clock& c, bool verify)
      : master(std::move(key)), backing(std::move(b)), clock(c), verify_key_on_write(verify) {}
  // Runs when the last store or view holding this State goes; until then the master key stays in
  // memory, since sealing and opening derive from it.
  ~State() {
    base::crypto::SecureZero(master);
    for (auto& [tenant, entries] : tenants) {
      for (auto& [id, e] : entries) base::crypto::SecureZero(e.ciphertext);
    }
  }

  std::mutex mu;
  std::string master;  // constant after construction
  internal::FileBacking backing;
  internal::Tenants tenants;
  internal::AccessLogs logs;
  // Held by reference, so the clock named in the options must outlive the store and its views.
  const base::Clock& clock;
  const bool verify_key_on_write;
};

// Releases the directory lock when a write ends, whatever way it ends.
class DirLock {
 public:
  explicit DirLock(std::function<void()> release) : release_(std::move(release)) {}
  ~DirLock() {
    // An empty function is accepted and releases nothing.
    if (release_) release_();
  }
  // Not copyable, since a second copy would run the same release again.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  std::function<void()> release_;
};

// An actor's name over a shared State. The public methods that use the State's contents lock
// s_->mu and then call the Locked steps, which must not lock it again: std::mutex is not
// recursive. A write changes the map in memory first, then hands the tenant's entries and the log
// entry to the backing through ChangeLocked, and puts the map back when that fails.
class FileStore final : public Custody {
 public:
  FileStore(std::shared_ptr<State> state, std::string actor)
      : s_(std::move(state)), actor_(std::move(actor)) {}

  Result<SecretRef> Put(const SecretRef& ref, std::string_view material) override;
  Result<std::string> Open(std::string_view tenant_id, std::string_view secret_ref_id) override;
  Result<SecretRef> Describe(std::string_view tenant_id, std::string_view secret_ref_id) override;
  Result<std::vector<SecretRef>> List(std::string_view tenant_id) override;
  Result<SecretRef> Rotate(std::string_view tenant_id, std::string_view secret_ref_id,
                           std::string_view material) override;
  Result<void> Delete(std::string_view tenant_id, std::string_view secret_ref_id) override;
  Result<void> VerifyKey(std::string_view tenant_id) override;
  Result<NamedPut> PutNamed(const SecretRef& ref, std::string_view material,
                            const std::function<Result<void>(const SecretRef&)>& judge) override;
  std::vector<AccessEntry> AccessLog(std::string_view tenant_id) override;
  // The new view shares this one's State, so entries made through either land in the same log,
  // each under its own actor. It may outlive the store it came from.
  std::unique_ptr<Custody> As(std::string_view actor) override {
    return std::make_unique<FileStore>(s_, ActorName(actor));
  }

 private:
  base::Time Now() const { return s_->clock.Now().UTC(); }

  // The steps below run with s_->mu held; those after BeginWriteLocked's
  // with the directory's lock held too.
  Result<std::unique_ptr<DirLock>> BeginWriteLocked(std::string_view tenant_id);
  Result<void> VerifyKeyLocked(std::string_view tenant_id);
  Result<SecretRef> PrepareLocked(const SecretRef& ref, std::string_view material);
  Result<SecretRef> PutLocked(const SecretRef& prepared, std::string_view material);
  Result<SecretRef> RotateLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                                 std::string_view material);
  Result<void> RefreshLocked();
  AccessEntry EntryLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                          std::string_view operation, std::string_view outcome) const;
  Result<void> LogLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                         std::string_view operation, std::string_view outcome);
  Result<void> ChangeLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                            std::string_view operation);
  const Entry* FindLocked(std::string_view tenant_id, std::string_view secret_ref_id) const;
  void EraseLocked(std::string_view tenant_id, std::string_view secret_ref_id);
  void InsertLocked(Entry e);

  std::shared_ptr<State> s_;
  const std::string actor_;
};

// The directory's lock comes first, so that what is reloaded and checked here still holds when the
// caller writes. On an early return the DirLock goes with its unique_ptr and releases the
// directory; on success the caller keeps it until its own method ends.
Result<std::unique_ptr<DirLock>> FileStore::BeginWriteLocked(std::string_view tenant_id) {
  Result<std::function<void()>> release = s_->backing.LockExclusive();
  if (!release) return std::move(release).error();
  auto lock = std::make_unique<DirLock>(*std::move(release));
  if (Result<void> r = s_->backing.Settle(); !r) return std::move(r).error();
  // Reload may replace the entries, so callers look theirs up after this method, not before.
  if (Result<void> r = s_->backing.Reload(s_->tenants); !r) return std::move(r).error();
  // Checked after the reload, so a store built while the directory was empty still has its key
  // tried against values written since.
  if (s_->verify_key_on_write) {
    if (Result<void> r = VerifyKeyLocked(tenant_id); !r) return std::move(r).error();
  }
  return lock;
}

// For reads, which do not take the directory's lock here. It re-reads the entries but not
// s_->logs, and does nothing when the directory is unchanged.
Result<void> FileStore::RefreshLocked() {
  if (!s_->backing.ChangedOnDisk()) return base::Ok();
  return s_->backing.Reload(s_->tenants);
}

// ActorName is applied here as well because NewFileStore builds the first view with an empty
// actor, which is then logged as "unknown".
AccessEntry FileStore::EntryLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                                   std::string_view operation, std::string_view outcome) const {
  return AccessEntry{
      .secret_ref_id = std::string(secret_ref_id),
      .tenant_id = std::string(tenant_id),
      .actor = ActorName(actor_),
      .operation = std::string(operation),
      .at = Now(),
      .outcome = std::string(outcome),
  };
}

// Logs an access that changes no secret: an open or a refusal. A blank tenant is turned away
// before the backing is called, as the entry could not be attributed to anyone.
Result<void> FileStore::LogLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                                  std::string_view operation, std::string_view outcome) {
  if (base::text::TrimSpace(tenant_id).empty()) {
    return Errorf("%w: access entry is not attributable (empty tenant)", ErrAccessLog());
  }
  const AccessEntry entry = EntryLocked(tenant_id, secret_ref_id, operation, outcome);
  // May return more than the caller's entry: after a torn last line a "set_aside" entry comes
  // before it. What was appended is kept in memory whatever `r` says, so the log held here follows
  // the file even when the call fails.
  std::vector<AccessEntry> appended;
  Result<void> r = s_->backing.LogAccess(entry, appended);
  std::vector<AccessEntry>& log = s_->logs[entry.tenant_id];
  for (AccessEntry& e : appended) log.push_back(std::move(e));
  return r;
}

// Expects the map to hold the change already, and writes the tenant's entries as they now stand
// together with an "ok" entry. On failure the map is left as it is: undoing it is the caller's
// part.
Result<void> FileStore::ChangeLocked(std::string_view tenant_id, std::string_view secret_ref_id,
                                     std::string_view operation) {
  if (base::text::TrimSpace(tenant_id).empty()) {
    return Errorf("%w: access entry is not attributable (empty tenant)", ErrAccessLog());
  }
  // Stands in for a tenant that EraseLocked dropped with its last entry; the file is then written
  // with no entries rather than removed.
  static const TenantEntries kNone;
  auto it = s_->tenants.find(tenant_id);
  const AccessEntry entry = EntryLocked(tenant_id, secret_ref_id, operation, "ok");
  std::vector<AccessEntry> appended;
  Result<void> r =
      s_->backing.Change(tenant_id, it == s_->tenants.end() ? kNone : it->second, entry, appended);
  std::vector<AccessEntry>& log = s_->logs[entry.tenant_id];
  for (AccessEntry& e : appended) log.push_back(std::move(e));
  return r;
}

// The pointer leads into s_->tenants and lasts until that entry is erased or the map is reloaded;
// its contents change when InsertLocked replaces the entry. Callers that go on to change the map
// copy the entry first.
const Entry* FileStore::FindLocked(std::string_view tenant_id,
                                   std::string_view secret_ref_id) const {
  auto t = s_->tenants.find(tenant_id);
  if (t == s_->tenants.end()) return nullptr;
  auto e = t->second.find(secret_ref_id);
  return e == t->second.end() ? nullptr : &e->second;
}

// Drops the tenant along with its last entry. A tenant or id that is not there is ignored.
void FileStore::EraseLocked(std::string_view tenant_id, std::string_view secret_ref_id) {
  auto t = s_->tenants.find(tenant_id);
  if (t == s_->tenants.end()) return;
  if (auto e = t->second.find(secret_ref_id); e != t->second.end()) t->second.erase(e);
  if (t->second.empty()) s_->tenants.erase(t);
}

void FileStore::InsertLocked(Entry e) {
  // Both keys are copied out first, since moving `e` into the map takes its strings along.
  const std::string tenant = e.ref.tenant_id;
  const std::string id = e.ref.secret_ref_id;
  // Replaces an entry of the same id without complaint. RotateLocked relies on that; PutLocked has
  // ruled out a duplicate beforehand.
  s_->tenants[tenant].insert_or_assign(id, std::move(e));
}

// The reference a put stores, or the refusal of `ref` or `material`, logged.
Result<SecretRef> FileStore::PrepareLocked(const SecretRef& ref, std::string_view material) {
  SecretRef prepared = ref;
  // The order decides which error the caller sees: a KMS reference without a handle fails Validate
  // and is invalid, one with a handle reaches the location check and is refused as not inline. The
  // material is judged last.
  Result<void> checked = ref.Validate();
  if (!checked) {
    checked = Errorf("%w: %v", ErrInvalid(), checked.error());
  } else if (ref.location != types::Location::kInline) {
    checked = Errorf("%w: reference %q is %s-backed", ErrNotInline(), ref.secret_ref_id,
                     types::String(ref.location));
  } else {
    checked = ValidateMaterial(material);
  }
  if (!checked) {
    (void)LogLocked(ref.tenant_id, ref.secret_ref_id, "put", OutcomeOf(checked.error()));
    return std::move(checked).error();
  }
  // A creation time the caller gave is kept, then shifted to UTC: 2026-02-01T00:00:00+01:00 is
  // stored as 2026-01-31T23:00:00Z. This precedes sealing, so the reference that is sealed is the
  // one that is stored.
  if (prepared.created_at.IsZero()) prepared.created_at = Now();
  prepared.created_at = prepared.created_at.UTC();
  prepared.expires_at = prepared.expires_at.UTC();
  prepared.rotated_at = prepared.rotated_at.UTC();
  return prepared;
}

Result<SecretRef> FileStore::PutLocked(const SecretRef& prepared, std::string_view material) {
  // The id alone decides; two ids with the same name are not a duplicate here.
  if (FindLocked(prepared.tenant_id, prepared.secret_ref_id) != nullptr) {
    Error dup = Errorf("%w: %s/%s", ErrDuplicate(), prepared.tenant_id, prepared.secret_ref_id);
    (void)LogLocked(prepared.tenant_id, prepared.secret_ref_id, "put", "duplicate");
    return dup;
  }
  Result<internal::Sealed> sealed = internal::Seal(s_->master, prepared, material);
  if (!sealed) return std::move(sealed).error();
  InsertLocked(Entry{prepared, std::move(sealed->nonce), std::move(sealed->ciphertext)});
  if (Result<void> r = ChangeLocked(prepared.tenant_id, prepared.secret_ref_id, "put"); !r) {
    // Erasing is a complete undo, because the check above found no earlier entry under this id.
    EraseLocked(prepared.tenant_id, prepared.secret_ref_id);
    return std::move(r).error();
  }
  return prepared;
}

// A refused reference or material never reaches the directory's lock. `lock` is declared after
// `held` and so is destroyed first: the directory is released while mu is still held.
Result<SecretRef> FileStore::Put(const SecretRef& ref, std::string_view material) {
  std::lock_guard<std::mutex> held(s_->mu);
  Result<SecretRef> prepared = PrepareLocked(ref, material);
  if (!prepared) return prepared;
  Result<std::unique_ptr<DirLock>> lock = BeginWriteLocked(prepared->tenant_id);
  if (!lock) return std::move(lock).error();
  return PutLocked(*prepared, material);
}

Result<std::string> FileStore::Open(std::string_view tenant_id, std::string_view secret_ref_id) {
  std::lock_guard<std::mutex> held(s_->mu);
  // The result of logging is dropped, so the caller gets the reason for the refusal even when the
  // log cannot be written.
  auto refuse = [&](Error err) -> Result<std::string> {
    (void)LogLocked(tenant_id, secret_ref_id, "open", OutcomeOf(err));
    return err;
  };
  if (Result<void> r = RefreshLocked(); !r) return refuse(std::move(r).error());
  const Entry* e = FindLocked(tenant_id, secret_ref_id);
  if (e == nullptr) return refuse(Errorf("%w: %s/%s", ErrNotFound(), tenant_id, secret_ref_id));
  if (e->ref.Expired(Now())) {
    return refuse(Errorf("%w: %s/%s expired at %s", ErrExpired(), tenant_id, secret_ref_id,
                         e->ref.expires_at.UTC().Format(base::kRFC3339)));
  }
  Result<std::string> key = internal::DeriveTenantKey(s_->master, e->ref.tenant_id);
  if (!key) return refuse(std::move(key).error());
  // Clears the derived key on whichever path leaves the method, a failed opening included.
  WipeOnExit wipe_key(*key);
  Result<std::string> material = internal::OpenSealed(*key, e->ref, e->nonce, e->ciphertext);
  if (!material) return refuse(std::move(material).error());
  // The material is handed out only once its access is logged; if that fails it is wiped and the
  // log's error is returned instead.
  if (Result<void> r = LogLocked(tenant_id, secret_ref_id, "open", "ok"); !r) {
    base::crypto::SecureZero(*material);
    return std::move(r).error();
  }
  return material;
}

// Neither logs an access nor looks at the expiry, so an expired reference can still be described.
Result<SecretRef> FileStore::Describe(std::string_view tenant_id, std::string_view secret_ref_id) {
  std::lock_guard<std::mutex> held(s_->mu);
  if (Result<void> r = RefreshLocked(); !r) return std::move(r).error();
  const Entry* e = FindLocked(tenant_id, secret_ref_id);
  if (e == nullptr) return Errorf("%w: %s/%s", ErrNotFound(), tenant_id, secret_ref_id);
  return e->ref;
}

// A tenant holding nothing yields an empty list, not an error.
Result<std::vector<SecretRef>> FileStore::List(std::string_view tenant_id) {
  std::lock_guard<std::mutex> held(s_->mu);
  if (Result<void> r = RefreshLocked(); !r) return std::move(r).error();
  std::vector<SecretRef> out;
  if (auto t = s_->tenants.find(tenant_id); t != s_->tenants.end()) {
    for (const auto& [id, e] : t->second) out.push_back(e.ref);  // ordered bytewise by id
  }
  return out;
}

Result<SecretRef> FileStore::RotateLocked(std::string_view tenant_id,
                                          std::string_view secret_ref_id,
                                          std::string_view material) {
  const Entry* found = FindLocked(tenant_id, secret_ref_id);
  if (found == nullptr) {
    (void)LogLocked(tenant_id, secret_ref_id, "rotate", "not_found");
    return Errorf("%w: %s/%s", ErrNotFound(), tenant_id, secret_ref_id);
  }
  // A copy, as InsertLocked below overwrites the entry `found` points to, and a failed write needs
  // the old one back.
  const Entry previous = *found;
  // Expiry and creation time carry over, so rotating an expired reference does not make it open
  // again.
  SecretRef updated = previous.ref;
  updated.rotated_at = Now();
  Result<internal::Sealed> sealed = internal::Seal(s_->master, updated, material);
  if (!sealed) return std::move(sealed).error();
  InsertLocked(Entry{updated, std::move(sealed->nonce), std::move(sealed->ciphertext)});
  if (Result<void> r = ChangeLocked(tenant_id, secret_ref_id, "rotate"); !r) {
    InsertLocked(previous);
    return std::move(r).error();
  }
  return updated;
}

Result<SecretRef> FileStore::Rotate(std::string_view tenant_id, std::string_view secret_ref_id,
                                    std::string_view material) {
  std::lock_guard<std::mutex> held(s_->mu);
  // Judged before the reference is looked up: empty material for an unknown id is logged as
  // "invalid", not "not_found".
  if (Result<void> r = ValidateMaterial(material); !r) {
    (void)LogLocked(tenant_id, secret_ref_id, "rotate", "invalid");
    return r.error();
  }
  Result<std::unique_ptr<DirLock>> lock = BeginWriteLocked(tenant_id);
  if (!lock) return std::move(lock).error();
  return RotateLocked(tenant_id, secret_ref_id, material);
}

Result<Custody::NamedPut> FileStore::PutNamed(
    const SecretRef& ref, std::string_view material,
    const std::function<Result<void>(const SecretRef&)>& judge) {
  std::lock_guard<std::mutex> held(s_->mu);
  // Checked before it is known whether this will store or rotate, so a refusal is logged as a
  // "put" under the id the caller passed.
  if (Result<void> r = ValidateMaterial(material); !r) {
    (void)LogLocked(ref.tenant_id, ref.secret_ref_id, "put", "invalid");
    return r.error();
  }
  Result<std::unique_ptr<DirLock>> lock = BeginWriteLocked(ref.tenant_id);
  if (!lock) return std::move(lock).error();
  // Looked up only now, under the lock: a name looked up before it could be
  // stored by another writer in between, and would then be held twice.
  const Entry* existing = nullptr;
  if (auto t = s_->tenants.find(ref.tenant_id); t != s_->tenants.end()) {
    for (const auto& [id, e] : t->second) {  // ordered bytewise by id
      // If several entries carry the name, the one with the lowest id is taken.
      if (e.ref.name == ref.name) {
        existing = &e;
        break;
      }
    }
  }
  if (existing != nullptr) {
    // Copied because RotateLocked replaces the entry this id lives in. The id in `ref` plays no
    // part in a rotation.
    const std::string id = existing->ref.secret_ref_id;
    // Runs with mu and the directory's lock held, so `judge` must not call this store or a view of
    // it: it would wait on a mutex its own thread holds. Its refusal is returned unchanged, with
    // no log entry.
    if (Result<void> judged = judge(existing->ref); !judged) return std::move(judged).error();
    Result<SecretRef> rotated = RotateLocked(ref.tenant_id, id, material);
    if (!rotated) return std::move(rotated).error();
    return NamedPut{.ref = *std::move(rotated), .rotated = true};
  }
  Result<SecretRef> prepared = PrepareLocked(ref, material);
  if (!prepared) return std::move(prepared).error();
  Result<SecretRef> stored = PutLocked(*prepared, material);
  if (!stored) return std::move(stored).error();
  return NamedPut{.ref = *std::move(stored), .rotated = false};
}

Result<void> FileStore::Delete(std::string_view tenant_id, std::string_view secret_ref_id) {
  std::lock_guard<std::mutex> held(s_->mu);
  Result<std::unique_ptr<DirLock>> lock = BeginWriteLocked(tenant_id);
  if (!lock) return std::move(lock).error();
  const Entry* found = FindLocked(tenant_id, secret_ref_id);
  if (found == nullptr) {
    (void)LogLocked(tenant_id, secret_ref_id, "delete", "not_found");
    return Errorf("%w: %s/%s", ErrNotFound(), tenant_id, secret_ref_id);
  }
  // Kept so that a failed write can put the entry back; `found` no longer points to anything once
  // it is erased.
  Entry removed = *found;
  EraseLocked(tenant_id, secret_ref_id);
  if (Result<void> r = ChangeLocked(tenant_id, secret_ref_id, "delete"); !r) {
    InsertLocked(std::move(removed));
    return r;
  }
  base::crypto::SecureZero(removed.ciphertext);
  return base::Ok();
}

// Reads and reports, without an access entry.
Result<void> FileStore::VerifyKey(std::string_view tenant_id) {
  std::lock_guard<std::mutex> held(s_->mu);
  if (Result<void> r = RefreshLocked(); !r) return r;
  return VerifyKeyLocked(tenant_id);
}

Result<void> FileStore::VerifyKeyLocked(std::string_view tenant_id) {
  // The tenant's own values when it holds any; otherwise one value of
  // another tenant, since every tenant key derives from the one master key.
  const TenantEntries* entries = nullptr;
  bool own = false;
  // A tenant can be present with no entries, its file having outlived its last secret; it is then
  // checked through another tenant.
  if (auto t = s_->tenants.find(tenant_id); t != s_->tenants.end() && !t->second.empty()) {
    entries = &t->second;
    own = true;
  } else {
    for (const auto& [other, values] : s_->tenants) {
      if (!values.empty()) {
        entries = &values;
        break;
      }
    }
  }
  // An empty custody has nothing to test against, so any master key passes here.
  if (entries == nullptr) return base::Ok();
  // With values of its own, all of the tenant's are opened, so one altered entry is found among
  // sound ones. With verify_key_on_write set, a write pays this cost too.
  for (const auto& [id, e] : *entries) {
    // Derived for the entry's own tenant, which differs from `tenant_id` when the value is
    // borrowed.
    Result<std::string> key = internal::DeriveTenantKey(s_->master, e.ref.tenant_id);
    if (!key) return std::move(key).error();
    WipeOnExit wipe_key(*key);
    Result<std::string> material = internal::OpenSealed(*key, e.ref, e.nonce, e.ciphertext);
    if (!material) {
      return Errorf(
          "%w: %s/%s does not authenticate under this master key (wrong master key, altered "
          "reference, or tampered store); nothing was changed",
          ErrBadKey(), e.ref.tenant_id, id);
    }
    base::crypto::SecureZero(*material);
    if (!own) break;  // one value of another tenant proves the key
  }
  return base::Ok();
}

// Holds what was loaded when the store was built plus what this State has appended since. Entries
// that another store writes to the same directory do not show up here.
std::vector<AccessEntry> FileStore::AccessLog(std::string_view tenant_id) {
  std::lock_guard<std::mutex> held(s_->mu);
  auto it = s_->logs.find(tenant_id);
  return it == s_->logs.end() ? std::vector<AccessEntry>{} : it->second;
}

}  // namespace

Result<std::unique_ptr<Custody>> NewFileStore(std::string_view dir, std::string_view master_key,
                                              fsutil::FileSystem& fs, const StoreOptions& options) {
  if (base::text::TrimSpace(dir).empty()) {
    return Errorf("%w: custody directory is required", ErrInvalid());
  }
  // Only the length is checked; a wrong key of the right length builds a store, and shows when a
  // value is opened or the key is verified.
  if (master_key.size() != kMasterKeyLen) {
    return Errorf("%w: master key is %d bytes, want %d", ErrBadKey(), master_key.size(),
                  kMasterKeyLen);
  }
  // Comes before MkdirAll, so a refusal leaves the directory uncreated.
  if (Result<void> k = fsutil::CheckStoreDir(fs, dir, fsutil::StoreKind::kCustody); !k) {
    return Errorf("secret: %w", k.error());
  }
  if (Result<void> made = fs.MkdirAll(dir, 0700); !made) {
    return Errorf("secret: create custody directory: %w", made.error());
  }
  auto state =
      std::make_shared<State>(std::string(master_key), internal::FileBacking(std::string(dir), fs),
                              *options.clock, options.verify_key_on_write);
  // Reads the whole directory, so one malformed file of any tenant keeps the store from being
  // built.
  if (Result<void> loaded = state->backing.Load(state->tenants, state->logs); !loaded) {
    return std::move(loaded).error();
  }
  return std::unique_ptr<Custody>(std::make_unique<FileStore>(std::move(state), ""));
}

}  // namespace tevu::secret
