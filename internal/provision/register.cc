// The grant register: grant records, the line format, replay and the file
// store.
#include "internal/provision/register.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/store_kind.h"
#include "internal/provision/internal.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::provision {

using base::Error;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;
using namespace internal_provision;  // NOLINT: the package's own helpers

std::string String(State s) {
  switch (s) {
    case State::kGranted:
      return "granted";
    case State::kRevoked:
      return "revoked";
  }
  // Reached by numbers outside the enum, which a cast from a stored integer can produce: 7 gives
  // "unknown(7)".
  return Sprintf("unknown(%d)", static_cast<int>(s));
}

// Must list each enumerator: a state added to the enum but not here is refused by Validate, and so
// by Register, Transition and the replay.
bool StateValid(State s) { return s == State::kGranted || s == State::kRevoked; }

// Returns the first failure in the order below, so the grant id is checked before the messages
// that quote it. GrantFor, Register, Transition and the replay all go through here, which means a
// rule added here also applies to lines already in a register file: one old line that breaks it
// keeps the whole register from opening.
base::Result<void> Grant::Validate() const {
  // A field of nothing but white space counts as missing. The value itself is not trimmed or
  // changed.
  auto blank = [](const std::string& s) { return TrimSpace(s).empty(); };
  if (blank(grant_id)) return Errorf("%w: a grant names no grant id", ErrBadRequest());
  if (blank(tenant_id)) return Errorf("%w: grant %q names no tenant", ErrBadRequest(), grant_id);
  if (blank(provider)) return Errorf("%w: grant %q names no provider", ErrBadRequest(), grant_id);
  if (!IsTargetKind(target_kind)) {
    return Errorf("%w: grant %q names target kind %q; access is granted on one of %s",
                  ErrBadRequest(), grant_id, target_kind, TargetKindList());
  }
  if (blank(target_id)) return Errorf("%w: grant %q names no target", ErrBadRequest(), grant_id);
  if (blank(principal)) return Errorf("%w: grant %q names no principal", ErrBadRequest(), grant_id);
  if (blank(owner)) {
    return Errorf("%w: grant %q names no accountable person", ErrBadRequest(), grant_id);
  }
  if (blank(role)) return Errorf("%w: grant %q names no role", ErrBadRequest(), grant_id);
  if (auto r = CheckMemberText(role, grant_id, target_id, principal, owner); !r) return r;
  if (!StateValid(state)) {
    return Errorf("%w: grant %q is in state %d, which this package does not name", ErrBadRequest(),
                  grant_id, static_cast<int>(state));
  }
  if (created_at.IsZero()) {
    return Errorf("%w: grant %q records no creation time", ErrBadRequest(), grant_id);
  }
  // The provider's reference is optional, so a blank one skips the credential check instead of
  // failing.
  if (!blank(provider_ref)) {
    if (auto r = CheckNoCredential("ProviderRef", provider_ref); !r) return r;
  }
  if (auto r = CheckSpecMap(spec, grant_id); !r) return r;
  return CheckSecretRef(secret_ref);
}

// Validates first, so a malformed grant never turns into a request. The state is not consulted: a
// revoked grant yields a request too.
base::Result<GrantRequest> Grant::Request() const {
  if (auto v = Validate(); !v) return v.error();
  // The values are matched by position and nearly all are strings, so a changed member order in
  // GrantRequest would still compile and put them in the wrong fields.
  return GrantRequest{tenant_id, grant_id, provider, target_kind, target_id,     principal,
                      role,      owner,    "grant",  secret_ref,  CopySpec(spec)};
}

base::Result<Grant> GrantFor(const GrantRequest& req, const Plan& plan, const Result& res,
                             base::Time now) {
  // Both conditions are needed: kApplied with confirmed false is refused, and so is a confirmed
  // result with an outcome other than kApplied or kUnchanged. kUnchanged is let through because
  // the provider then confirms access that already stands.
  if (!res.confirmed || (res.outcome != Outcome::kApplied && res.outcome != Outcome::kUnchanged)) {
    return Errorf("%w: outcome %s is not a grant; only a call the provider confirmed is registered",
                  ErrUnconfirmed(), String(res.outcome));
  }
  // Either side naming "revoke" is enough to refuse, so a plan and a request that disagree about
  // the mode cannot register a removal as a grant.
  if (plan.ModeOrDefaultMode() == "revoke" || req.ModeOrDefault() == "revoke") {
    return Errorf("%w: a removal does not register a grant", ErrBadRequest());
  }
  Grant g;
  g.grant_id = req.grant_id;
  g.tenant_id = req.tenant_id;
  g.provider = req.provider;
  g.target_kind = req.target_kind;
  g.target_id = req.target_id;
  g.principal = req.principal;
  g.role = req.role;
  g.owner = req.owner;
  g.state = State::kGranted;
  g.provider_ref = res.provider_ref;
  g.created_at = now.UTC();
  // Both times start out equal; Transition later moves only updated_at, and the replay refuses a
  // transition line with another created_at.
  g.updated_at = g.created_at;
  g.spec = CopySpec(req.spec);
  g.secret_ref = req.secret_ref;
  // The request's fields were copied unchecked, so this is where a blank owner or a bad target
  // kind comes to light, before the caller gets a grant to register.
  if (auto v = g.Validate(); !v) return v.error();
  return g;
}

// The unnamed pointer only selects the overload by its type and is never read. The codec is a
// function-local static, built once on the first call even when several threads arrive together.
const base::json::RecordCodec<Grant>& JsonCodec(const Grant*) {
  static const base::json::RecordCodec<Grant> codec("provision.Grant",
                                                    {
                                                        {"GrantID", &Grant::grant_id},
                                                        {"TenantID", &Grant::tenant_id},
                                                        {"Provider", &Grant::provider},
                                                        {"TargetKind", &Grant::target_kind},
                                                        {"TargetID", &Grant::target_id},
                                                        {"Principal", &Grant::principal},
                                                        {"Role", &Grant::role},
                                                        {"Owner", &Grant::owner},
                                                        {"State", &Grant::state},
                                                        {"ProviderRef", &Grant::provider_ref},
                                                        {"CreatedAt", &Grant::created_at},
                                                        {"UpdatedAt", &Grant::updated_at},
                                                        {"Spec", &Grant::spec},
                                                        {"SecretRef", &Grant::secret_ref},
                                                    });
  return codec;
}

namespace {

// Written into each line and compared for equality in LoadLine. Raising it alone would make
// registers with version 1 lines impossible to open.
constexpr int64_t kGrantFileVersion = 1;
// The operation names are stored in the file, so changing either string makes existing lines fail
// the replay as unknown operations.
constexpr std::string_view kOpRegister = "register";
constexpr std::string_view kOpTransition = "transition";

// The "grant" object of a register line.
struct GrantObject {
  std::string grant_id;
  std::string tenant_id;
  std::string provider;
  std::string target_kind;
  std::string target_id;
  std::string principal;
  std::string role;
  std::string owner;
  // Wider than the enum, so that a stray number in the file can be decoded first and then refused
  // by Validate with the grant's id.
  int64_t state = 0;
  std::string provider_ref;
  // Times are kept as text; an empty string stands for the zero time in both directions.
  std::string created_at;
  std::string updated_at;
  Spec spec;
  // The secret reference is flattened into five keys of its own; ToObject and FromObject have to
  // be changed together when it gains a field.
  std::string secret_ref_id;
  std::string secret_ref_tenant;
  std::string secret_ref_name;
  std::string secret_ref_handle;
  int64_t secret_ref_location = 0;
};

// The tenant and grant ids stand here as well as inside the grant, and LoadLine refuses a line
// where the two pairs differ.
struct GrantLine {
  int64_t version = 0;
  std::string op;
  std::string tenant_id;
  std::string grant_id;
  GrantObject grant;
};

// The state key is not marked kOmitEmpty, so kGranted is written as a plain 0 although it is the
// zero value. The location at the end is marked, and its member default of 0 stands in when the
// key is absent.
const base::json::RecordCodec<GrantObject>& JsonCodec(const GrantObject*) {
  using base::json::kOmitEmpty;
  static const base::json::RecordCodec<GrantObject> codec(
      "provision.grantObject",
      {
          {"grant_id", &GrantObject::grant_id},
          {"tenant_id", &GrantObject::tenant_id},
          {"provider", &GrantObject::provider},
          {"target_kind", &GrantObject::target_kind},
          {"target_id", &GrantObject::target_id},
          {"principal", &GrantObject::principal},
          {"role", &GrantObject::role},
          {"owner", &GrantObject::owner},
          {"state", &GrantObject::state},
          {"provider_ref", &GrantObject::provider_ref, kOmitEmpty},
          {"created_at", &GrantObject::created_at, kOmitEmpty},
          {"updated_at", &GrantObject::updated_at, kOmitEmpty},
          {"spec", &GrantObject::spec, kOmitEmpty},
          {"secret_ref_id", &GrantObject::secret_ref_id, kOmitEmpty},
          {"secret_ref_tenant", &GrantObject::secret_ref_tenant, kOmitEmpty},
          {"secret_ref_name", &GrantObject::secret_ref_name, kOmitEmpty},
          {"secret_ref_handle", &GrantObject::secret_ref_handle, kOmitEmpty},
          {"secret_ref_location", &GrantObject::secret_ref_location, kOmitEmpty},
      });
  return codec;
}

const base::json::RecordCodec<GrantLine>& JsonCodec(const GrantLine*) {
  static const base::json::RecordCodec<GrantLine> codec("provision.grantLine",
                                                        {
                                                            {"version", &GrantLine::version},
                                                            {"op", &GrantLine::op},
                                                            {"tenant_id", &GrantLine::tenant_id},
                                                            {"grant_id", &GrantLine::grant_id},
                                                            {"grant", &GrantLine::grant},
                                                        });
  return codec;
}

// The zero time becomes an empty string, which ParseGrantTime turns back into the zero time, so an
// unset time survives a write and a replay.
std::string FormatGrantTime(const base::Time& t) {
  return t.IsZero() ? std::string() : timeutil::FormatTime(t);
}

// Only text that is present but unparsable is an error here. An empty time passes, and Validate
// then refuses it for created_at but not for updated_at.
base::Result<base::Time> ParseGrantTime(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return base::Time();
  auto t = timeutil::ParseTime(text);
  if (!t) return Errorf("%w: the register holds an unreadable time %q", ErrBadRequest(), text);
  return t->UTC();
}

// The braces fill the members by position, from grant_id through spec, so GrantObject's
// declaration order matters here; the secret reference fields after them are set by name.
GrantObject ToObject(const Grant& g) {
  GrantObject o{g.grant_id,
                g.tenant_id,
                g.provider,
                g.target_kind,
                g.target_id,
                g.principal,
                g.role,
                g.owner,
                static_cast<int64_t>(g.state),
                g.provider_ref,
                FormatGrantTime(g.created_at),
                FormatGrantTime(g.updated_at),
                CopySpec(g.spec)};
  o.secret_ref_id = g.secret_ref.secret_ref_id;
  o.secret_ref_tenant = g.secret_ref.tenant_id;
  o.secret_ref_name = g.secret_ref.name;
  o.secret_ref_handle = g.secret_ref.handle;
  o.secret_ref_location = static_cast<int64_t>(g.secret_ref.location);
  return o;
}

// The reverse of ToObject. It fails only on an unreadable time; the other values are taken over as
// they are, and LoadLine calls Validate on the result.
base::Result<Grant> FromObject(const GrantObject& o) {
  Grant g;
  g.grant_id = o.grant_id;
  g.tenant_id = o.tenant_id;
  g.provider = o.provider;
  g.target_kind = o.target_kind;
  g.target_id = o.target_id;
  g.principal = o.principal;
  g.role = o.role;
  g.owner = o.owner;
  // Out-of-range numbers are kept as they are, for Validate to name.
  g.state = static_cast<State>(std::clamp<int64_t>(o.state, INT32_MIN, INT32_MAX));
  g.provider_ref = o.provider_ref;
  auto created = ParseGrantTime(o.created_at);
  if (!created) return created.error();
  auto updated = ParseGrantTime(o.updated_at);
  if (!updated) return updated.error();
  g.created_at = *created;
  g.updated_at = *updated;
  g.spec = CopySpec(o.spec);
  g.secret_ref.secret_ref_id = o.secret_ref_id;
  g.secret_ref.tenant_id = o.secret_ref_tenant;
  g.secret_ref.name = o.secret_ref_name;
  g.secret_ref.handle = o.secret_ref_handle;
  g.secret_ref.location = static_cast<types::Location>(
      std::clamp<int64_t>(o.secret_ref_location, INT32_MIN, INT32_MAX));
  return g;
}

// Compares everything but state and updated_at, the two fields a transition may change. A field
// added to Grant has to be added here too, or a transition line could rewrite it without being
// noticed.
bool SameRegistration(const Grant& a, const Grant& b) {
  return a.grant_id == b.grant_id && a.tenant_id == b.tenant_id && a.provider == b.provider &&
         a.target_kind == b.target_kind && a.target_id == b.target_id &&
         a.principal == b.principal && a.role == b.role && a.owner == b.owner &&
         a.provider_ref == b.provider_ref && a.created_at.Equal(b.created_at) &&
         a.secret_ref == b.secret_ref && a.spec.map() == b.spec.map();
}

// Get, List, Register and Transition return their grants through this function, so that callers
// hold their own grant and not the one in the map.
Grant Copy(const Grant& g) {
  Grant c = g;
  c.spec = CopySpec(g.spec);
  return c;
}

using GrantKey = std::pair<std::string, std::string>;  // tenant id, grant id

}  // namespace

// The helper functions below take this struct directly and expect mu to be held already;
// std::mutex is not recursive, so they must not lock it again. dir, read_only, clock and fs are
// set before the store is handed out and do not change after that, which is why they need no
// guard.
struct FileStore::Impl {
  std::mutex mu;
  std::string dir;                     // the register's directory
  std::map<GrantKey, Grant> items;     // guarded by mu
  std::unique_ptr<fsutil::File> lock;  // guarded by mu; none after Close, none when read-only
  bool read_only = false;
  bool closed = false;        // guarded by mu
  fsutil::AppendGuard guard;  // guarded by mu
  const base::Clock* clock = nullptr;
  fsutil::FileSystem* fs = nullptr;
};

namespace {

// Replays the register file into `items`. A writable open owns the file, so
// an unterminated last line (never a written one) is set aside first; a
// read-only open leaves it where it is and serves the lines before it.
class Replay {
  // An owned copy of a line from the reader, for use after the reader has moved on.
  struct Line {
    std::string text;
    int64_t number = 0;
    int64_t offset = 0;
  };

 public:
  Replay(const std::string& path, std::map<GrantKey, Grant>& items, fsutil::FileSystem& fs,
         bool read_only)
      : path_(path), items_(items), fs_(fs), read_only_(read_only) {}

  // Reads the file from the start and applies one line after the other to the map. Any error ends
  // the replay with the map partly filled; both open functions then drop the whole state, so a
  // half-replayed register is never served.
  base::Result<void> Run() {
    // A FIFO or a device at the register's name is refused at once: with no
    // writer, a FIFO would otherwise read as an empty register.
    auto f = fsutil::OpenRegular(path_, fsutil::Links::kFollow, fs_);
    if (!f) {
      // A register that does not exist yet is an empty one, for a writable open as well as a
      // read-only one.
      if (base::Is(f.error(), base::fs::ErrNotExist())) return base::Ok();
      if (base::Is(f.error(), fsutil::ErrNotRegular())) {
        return Errorf("provision: %s is not a regular file", path_);
      }
      return Errorf("provision: open %s: %w", path_, f.error());
    }
    // AppendGrantLine measures new lines against this same bound, so the limits for reading and
    // writing must stay equal.
    fsutil::LineReader reader(**f, fsutil::kMaxStoredLineBytes);
    while (true) {
      auto next = reader.Next();
      if (!next) return Errorf("provision: read %s: %w", path_, next.error());
      if (!next->has_value()) break;
      const fsutil::Line& line = **next;
      if (!line.terminated) {
        if (read_only_) break;
        // The fragment has to go before the first append: a new line would otherwise continue it
        // on the same line, and the two together could not be decoded at the next open.
        if (auto r = fsutil::MoveTornTail(path_, line.offset, line.text, fs_); !r) {
          return Errorf("provision: set aside the torn last line %d of %s: %w", line.number, path_,
                        r.error());
        }
        break;
      }
      const std::string_view text = TrimSpace(line.text);
      if (text.empty()) continue;
      if (fsutil::LostFirstSector(line)) {
        // A power loss cut this append: set aside when it is the last line,
        // damage when another follows it.
        const Line cut{std::string(line.text), line.number, line.offset};
        // Reading ahead uses up the following line, which does no harm because each path from here
        // leaves the loop.
        auto after = reader.Next();
        if (!after) return Errorf("provision: read %s: %w", path_, after.error());
        if (!after->has_value()) {
          if (read_only_) break;
          // This line did end in a newline, so the newline is added back to the text being moved;
          // the unterminated case above passes its text alone.
          if (auto r = fsutil::MoveTornTail(path_, cut.offset, cut.text + "\n", fs_); !r) {
            return Errorf("provision: set aside the cut last line %d of %s: %w", cut.number, path_,
                          r.error());
          }
          break;
        }
        return LoadLine(cut.number, cut.text);
      }
      if (auto r = LoadLine(line.number, text); !r) return r;
    }
    return base::Ok();
  }

 private:
  // Checks go from the outside in: readable JSON, version, the grant itself, the repeated ids, and
  // last whether the operation fits what earlier lines built up. The map is changed only after
  // they have all passed.
  base::Result<void> LoadLine(int64_t number, std::string_view text) {
    auto rec = base::json::Decode<GrantLine>(text);
    if (!rec)
      return Errorf("provision: %s line %d is not readable: %w", path_, number, rec.error());
    if (rec->version != kGrantFileVersion) {
      return Errorf("provision: %s line %d carries format version %d; this build reads %d", path_,
                    number, rec->version, kGrantFileVersion);
    }
    // Conversion and validation errors are folded into one result, so both are reported below with
    // the path and line number.
    auto g = FromObject(rec->grant);
    if (g) {
      if (auto v = g->Validate(); !v) g = v.error();
    }
    if (!g) return Errorf("provision: %s line %d: %w", path_, number, g.error());
    if (rec->tenant_id != g->tenant_id || rec->grant_id != g->grant_id) {
      return Errorf("provision: %s line %d names grant %s/%s and holds %s/%s", path_, number,
                    rec->tenant_id, rec->grant_id, g->tenant_id, g->grant_id);
    }
    const GrantKey key{g->tenant_id, g->grant_id};
    auto held = items_.find(key);
    // One key may be registered once per file, whatever its state: a second register line fails
    // the open even after the grant was revoked.
    if (rec->op == kOpRegister) {
      if (held != items_.end()) {
        return Errorf("provision: %s line %d registers grant %s twice (already %s)", path_, number,
                      g->grant_id, held->second.principal);
      }
      items_.emplace(key, *std::move(g));
      return base::Ok();
    }
    if (rec->op == kOpTransition) {
      if (held == items_.end()) {
        return Errorf("provision: %s line %d moves grant %s before it is registered", path_, number,
                      g->grant_id);
      }
      // The check runs on a copy, so a refused line leaves the held grant untouched. Example:
      // after a register line with role "editor", a transition line with state 1 passes, while one
      // that also carries role "owner" is refused.
      Grant moved = held->second;
      moved.state = g->state;
      moved.updated_at = g->updated_at;
      if (!SameRegistration(moved, *g)) {
        return Errorf(
            "provision: %s line %d rewrites a registration field of grant %s; a transition "
            "changes the state and nothing else",
            path_, number, g->grant_id);
      }
      // The line holds the whole grant after the change, so it replaces the held one outright.
      held->second = *std::move(g);
      return base::Ok();
    }
    // An unknown operation stops the open instead of being skipped, since skipping it would serve
    // grants without a recorded change.
    return Errorf("provision: %s line %d carries operation %q, which this build does not know",
                  path_, number, rec->op);
  }

  // Path and map are held by reference, so a Replay must not outlive them; both open functions use
  // it as a temporary within one statement.
  const std::string& path_;
  std::map<GrantKey, Grant>& items_;
  fsutil::FileSystem& fs_;
  const bool read_only_;
};

// The lock is on a separate file in the directory and not on the register, so two registers in one
// directory exclude each other. It lasts as long as the returned file stays open, so the caller
// has to keep that file.
base::Result<std::unique_ptr<fsutil::File>> LockStoreDir(const std::string& dir,
                                                         fsutil::FileSystem& fs) {
  const std::string path = base::fs::Join(dir, "store.lock");
  auto f = fs.OpenLockFile(path);
  if (!f) return Errorf("provision: open store lock %s: %w", path, f.error());
  if (auto l = (*f)->LockExclusive(); !l) {
    (void)(*f)->Close();
    return Errorf("provision: store directory %s is already open by another writer", dir);
  }
  return f;
}

}  // namespace

base::Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view path, fsutil::FileSystem& fs,
                                                      const FileStoreOptions& options) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return Errorf("provision: a grant file store requires a path");
  auto impl = std::make_unique<FileStore::Impl>();
  impl->dir = base::fs::Dir(trimmed);
  impl->clock = options.clock != nullptr ? options.clock : &base::SystemClockInstance();
  impl->fs = &fs;
  // Runs before the directory and the lock file are made, so a path refused here leaves nothing
  // new behind.
  if (auto k = fsutil::CheckStoreFile(fs, trimmed, fsutil::StoreKind::kProvision); !k) {
    return Errorf("provision: %w", k.error());
  }
  // A bare file name such as "grants.jsonl" has "." as its directory, which needs no creating.
  // Otherwise missing directories are made with mode 0700, open to their owner only.
  if (impl->dir != ".") {
    if (auto r = impl->fs->MkdirAll(impl->dir, 0700); !r) {
      return Errorf("provision: create directory for %s: %w", trimmed, r.error());
    }
  }
  // The lock must be held before the replay: the replay may cut a torn tail off the file, which
  // would destroy a line that another writer was just appending.
  auto lock = LockStoreDir(impl->dir, *impl->fs);
  if (!lock) return lock.error();
  if (auto r = Replay(trimmed, impl->items, *impl->fs, false).Run(); !r)
    return r.error();  // the lock closes
  impl->lock = *std::move(lock);
  // The constructor is private, so std::make_unique cannot call it; this function can, as a
  // friend.
  return std::unique_ptr<FileStore>(new FileStore(std::move(impl), trimmed));
}

// Takes no lock, so a writer may be appending meanwhile; a line caught half-written just ends the
// replay. The store is a snapshot from the time of opening and does not see later appends.
base::Result<std::unique_ptr<FileStore>> NewFileStoreReadOnly(std::string_view path,
                                                              fsutil::FileSystem& fs) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return Errorf("provision: a grant file store requires a path");
  if (auto k = fsutil::CheckStoreFile(fs, trimmed, fsutil::StoreKind::kProvision); !k) {
    return Errorf("provision: %w", k.error());
  }
  auto impl = std::make_unique<FileStore::Impl>();
  impl->dir = base::fs::Dir(trimmed);
  impl->clock = &base::SystemClockInstance();
  impl->fs = &fs;
  // This flag makes Writable refuse changes. The lock stays null, so Close has nothing to release.
  impl->read_only = true;
  if (auto r = Replay(trimmed, impl->items, fs, true).Run(); !r) return r.error();
  return std::unique_ptr<FileStore>(new FileStore(std::move(impl), trimmed));
}

FileStore::FileStore(std::unique_ptr<Impl> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

// A destructor cannot report a failure, so the result is dropped; a caller who wants it calls
// Close first, after which this call does nothing.
FileStore::~FileStore() { (void)Close(); }

namespace {

Error ClosedError(const std::string& path) {
  return Errorf("provision: the grant register %s is closed", path);
}

// Appends one line for `g`; the caller holds the mutex.
base::Result<void> AppendGrantLine(FileStore::Impl& s, const std::string& path, std::string_view op,
                                   const Grant& g) {
  GrantLine rec{kGrantFileVersion, std::string(op), g.tenant_id, g.grant_id, ToObject(g)};
  auto line = base::json::Encode(rec);
  if (!line) return Errorf("provision: encode the register line: %w", line.error());
  // A line the reader could not take back would make the register unopenable.
  if (line->size() + 1 > fsutil::kMaxStoredLineBytes) {
    return Errorf("%w: the register line of grant %q is %d bytes; the bound is %d", ErrBadRequest(),
                  g.grant_id, line->size() + 1, fsutil::kMaxStoredLineBytes);
  }
  if (s.lock) {
    // Checked before each append made under the lock, so a failure here returns with nothing
    // written.
    if (auto here = fsutil::CheckLockedDir(*s.fs, s.dir, *s.lock, "provision"); !here) return here;
  }
  // The guard belongs to the store and not to the call, so what it learns from a failed append
  // still holds for later ones.
  if (auto r = s.guard.AppendLineSync(s.dir, path, *line, *s.fs); !r) {
    return Errorf("provision: append to %s: %w", path, r.error());
  }
  return base::Ok();
}

// Refuses a change to a closed or read-only store; the caller holds the
// mutex.
base::Result<void> Writable(const FileStore::Impl& s, const std::string& path) {
  // Closed is tested first, so a read-only store that was closed reports that it is closed.
  if (s.closed) return ClosedError(path);
  if (s.read_only) return Errorf("provision: the grant register %s was opened read-only", path);
  return base::Ok();
}

// Refuses a read of a closed store or under a blank tenant; the caller holds
// the mutex.
base::Result<void> CheckTenantRead(const FileStore::Impl& s, const std::string& path,
                                   std::string_view tenant_id) {
  if (s.closed) return ClosedError(path);
  if (TrimSpace(tenant_id).empty()) {
    return Errorf("%w: a grant is read under a tenant", ErrBadRequest());
  }
  return base::Ok();
}

// The held grant of the pair (ids trimmed), or the refusal of CheckTenantRead
// or ErrNotFound(); the caller holds the mutex.
base::Result<Grant*> FindGrant(FileStore::Impl& s, const std::string& path,
                               std::string_view tenant_id, std::string_view grant_id) {
  // The pointer returned at the end leads into the map itself, and Transition writes through it.
  // It must not be used once the mutex is released.
  if (auto r = CheckTenantRead(s, path, tenant_id); !r) return r.error();
  const GrantKey key{std::string(TrimSpace(tenant_id)), std::string(TrimSpace(grant_id))};
  auto it = s.items.find(key);
  if (it == s.items.end()) {
    return Errorf("%w: grant %s in tenant %s", ErrNotFound(), key.second, key.first);
  }
  return &it->second;
}

}  // namespace

base::Result<Grant> FileStore::Get(std::string_view tenant_id, std::string_view grant_id) {
  std::lock_guard lock(impl_->mu);
  base::Result<Grant*> held = FindGrant(*impl_, path_, tenant_id, grant_id);
  if (!held) return held.error();
  // Copied while the mutex is still held, so a Transition in another thread cannot change the
  // grant halfway through.
  return Copy(**held);
}

base::Result<std::vector<Grant>> FileStore::List(std::string_view tenant_id) {
  std::lock_guard lock(impl_->mu);
  if (auto r = CheckTenantRead(*impl_, path_, tenant_id); !r) return r.error();
  std::vector<Grant> out;
  // The map is ordered by tenant, then grant id in byte order.
  for (const auto& [key, g] : impl_->items) {
    // Compared untrimmed, unlike in Get. A tenant without grants gives an empty list and not
    // ErrNotFound().
    if (key.first == tenant_id) out.push_back(Copy(g));
  }
  return out;
}

base::Result<Grant> FileStore::Register(const Grant& g) {
  std::lock_guard lock(impl_->mu);
  if (auto w = Writable(*impl_, path_); !w) return w.error();
  if (auto v = g.Validate(); !v) return v.error();
  const GrantKey key{g.tenant_id, g.grant_id};
  // Revoked grants stay in the map and keep their key, so the same tenant and grant id cannot be
  // registered again after a revocation.
  if (auto held = impl_->items.find(key); held != impl_->items.end()) {
    return Errorf("%w: grant %s in tenant %s is already registered (%s on %s)",
                  ErrAlreadyRegistered(), g.grant_id, g.tenant_id, held->second.principal,
                  held->second.target_id);
  }
  // Goes into the map before the line is written and is taken out again if the append fails. Once
  // the line is in the file, no step remains that could leave the map without it.
  impl_->items.emplace(key, Copy(g));
  if (auto r = AppendGrantLine(*impl_, path_, kOpRegister, g); !r) {
    impl_->items.erase(key);
    return r.error();
  }
  return Copy(g);
}

// Either direction is accepted, revoked back to granted included; the only demand on the new state
// is that StateValid knows it.
base::Result<Grant> FileStore::Transition(std::string_view tenant_id, std::string_view grant_id,
                                          State next) {
  std::lock_guard lock(impl_->mu);
  if (auto w = Writable(*impl_, path_); !w) return w.error();
  base::Result<Grant*> held = FindGrant(*impl_, path_, tenant_id, grant_id);
  if (!held) return held.error();
  if (!StateValid(next)) {
    return Errorf("%w: state %d is not one this package names", ErrBadRequest(),
                  static_cast<int>(next));
  }
  // A full copy of the grant before the change, used to put the map back if the append fails.
  const Grant previous = **held;
  Grant updated = previous;
  // Asking for the state already held keeps updated_at as it was, yet a line is still appended
  // below. On replay that line passes as a transition that changes nothing.
  if (next != previous.state) {
    updated.state = next;
    updated.updated_at = impl_->clock->Now().UTC();
    if (auto v = updated.Validate(); !v) return v.error();
  }
  **held = updated;
  // The held grant already carries the new state here. Readers cannot see it before the append has
  // succeeded or been rolled back, because they wait on the same mutex.
  if (auto r = AppendGrantLine(*impl_, path_, kOpTransition, updated); !r) {
    **held = previous;
    return r.error();
  }
  return Copy(updated);
}

// Waits on the mutex, so an append in progress finishes before the lock on the directory is given
// up.
base::Result<void> FileStore::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  // No lock means a read-only store or a second call; both succeed.
  if (!impl_->lock) return base::Ok();
  auto r = impl_->lock->Close();
  // Dropped even if closing it failed, so the error is returned once and a later Close returns Ok.
  impl_->lock.reset();
  return r;
}

}  // namespace tevu::provision
