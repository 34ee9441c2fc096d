// The register's file: its stored form, canonical paths, loading, opening
// and the locked, revision-checked save.
#include <cstdint>
#include <mutex>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/canonical_path.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/hash/canonical.h"
#include "internal/identity/register.h"

namespace tevu::identity {

using base::json::kOmitEmpty;
using base::text::Errorf;

namespace {

// The stored forms. Kinds and roles are written as their names; `active` is
// optional only so that a row without it can be told apart and refused.
struct FileManager {
  std::string actor_id;
  // Kind and role are kept as text so that an unknown name still decodes, and FromFileActor can
  // then refuse it with the actor and the manager's position in the message.
  std::string kind;
  std::string role;
  bool primary = false;
};

struct FileScope {
  std::string capability;
  // Wider than the tier it stands for: an out-of-range number survives decoding and is refused by
  // FromFileActor before the cast to RiskTier.
  int64_t max_tier = 0;
  base::List<std::string> actions;
};

struct FileActor {
  std::string actor_id;
  std::string kind;
  std::string subject;
  std::string email;
  std::string name;
  std::string sponsor;
  base::List<FileManager> managers;
  base::List<std::string> groups;
  base::List<std::string> roles;
  base::List<FileScope> scopes;
  std::optional<bool> active;
  std::string source;
  base::Time updated_at;
  std::string reports_to;
  std::string team_id;
  bool away = false;
  std::string successor;
};

// Has no conversion function of its own; EncodeLocked and LoadRegister copy it to and from the
// register's team field by field. A new field has to be added in both places and in the codec.
struct FileTeam {
  std::string team_id;
  std::string name;
  std::string manager_id;
  std::string lead_actor_id;
  base::List<std::string> member_ids;
};

struct FileDoc {
  int64_t version = 0;
  std::string tenant_id;
  base::Time updated_at;
  // Group name to role names. LoadRegister hands this map to NewRoleMapping as it is, so the names
  // in it are checked there and not by the codec.
  std::map<std::string, std::vector<std::string>> role_mapping;
  base::List<FileActor> actors;
  base::List<FileTeam> teams;
};

// The JsonCodec overloads are told apart by the pointer type alone; the argument is unnamed and
// never read. The codec is a function-local static, so it is built once, on first use, even with
// several threads, and the returned reference stays valid after the call.
const base::json::RecordCodec<FileManager>& JsonCodec(const FileManager*) {
  static const base::json::RecordCodec<FileManager> codec(
      "identity.fileManager", {
                                  {"actor_id", &FileManager::actor_id},
                                  {"kind", &FileManager::kind},
                                  {"role", &FileManager::role},
                                  {"primary", &FileManager::primary, kOmitEmpty},
                              });
  return codec;
}

// `max_tier` carries no kOmitEmpty, so a scope limited to tier 0 says so in the file instead of
// leaving the field out.
const base::json::RecordCodec<FileScope>& JsonCodec(const FileScope*) {
  static const base::json::RecordCodec<FileScope> codec(
      "identity.fileScope", {
                                {"capability", &FileScope::capability},
                                {"max_tier", &FileScope::max_tier},
                                {"actions", &FileScope::actions, kOmitEmpty},
                            });
  return codec;
}

// `active` must stay without kOmitEmpty: an inactive actor has to be written as false, because a
// row lacking the field is refused on load. `away` may be left out, since a missing value falls
// back to the member's default of false.
const base::json::RecordCodec<FileActor>& JsonCodec(const FileActor*) {
  using A = FileActor;
  static const base::json::RecordCodec<A> codec("identity.fileActor",
                                                {
                                                    {"actor_id", &A::actor_id},
                                                    {"kind", &A::kind},
                                                    {"subject", &A::subject, kOmitEmpty},
                                                    {"email", &A::email, kOmitEmpty},
                                                    {"name", &A::name, kOmitEmpty},
                                                    {"sponsor", &A::sponsor, kOmitEmpty},
                                                    {"managers", &A::managers, kOmitEmpty},
                                                    {"groups", &A::groups, kOmitEmpty},
                                                    {"roles", &A::roles, kOmitEmpty},
                                                    {"scopes", &A::scopes, kOmitEmpty},
                                                    {"active", &A::active},
                                                    {"source", &A::source, kOmitEmpty},
                                                    {"updated_at", &A::updated_at},
                                                    {"reports_to", &A::reports_to, kOmitEmpty},
                                                    {"team_id", &A::team_id, kOmitEmpty},
                                                    {"away", &A::away, kOmitEmpty},
                                                    {"successor", &A::successor, kOmitEmpty},
                                                });
  return codec;
}

const base::json::RecordCodec<FileTeam>& JsonCodec(const FileTeam*) {
  static const base::json::RecordCodec<FileTeam> codec(
      "identity.fileTeam", {
                               {"team_id", &FileTeam::team_id},
                               {"name", &FileTeam::name, kOmitEmpty},
                               {"manager_id", &FileTeam::manager_id},
                               {"lead_actor_id", &FileTeam::lead_actor_id, kOmitEmpty},
                               {"member_ids", &FileTeam::member_ids},
                           });
  return codec;
}

// `teams` is left out when there are none, and a document without it loads with an empty list. The
// other fields are written each time.
const base::json::RecordCodec<FileDoc>& JsonCodec(const FileDoc*) {
  static const base::json::RecordCodec<FileDoc> codec("identity.registerFile",
                                                      {
                                                          {"version", &FileDoc::version},
                                                          {"tenant_id", &FileDoc::tenant_id},
                                                          {"updated_at", &FileDoc::updated_at},
                                                          {"role_mapping", &FileDoc::role_mapping},
                                                          {"actors", &FileDoc::actors},
                                                          {"teams", &FileDoc::teams, kOmitEmpty},
                                                      });
  return codec;
}

// FromFileActor picks the role by index: 0 is accountable, 1 approver, 2 informed. Reordering the
// entries would silently change the role a stored name loads as. The error text there spells the
// three names out again and has to follow any change here.
constexpr std::string_view kManagerRoles[] = {"accountable", "approver", "informed"};

// The inverse of FromFileActor. A scalar is copied in the initializer and a list filled below it;
// a field added to RegisterActor but not here would be lost at the next save. `active` is always
// given a value, so a row written from here passes the check for a missing one.
FileActor ToFileActor(const RegisterActor& row) {
  FileActor out{
      .actor_id = row.actor_id,
      .kind = row.kind,
      .subject = row.subject,
      .email = row.email,
      .name = row.name,
      .sponsor = row.sponsor,
      .active = row.active,
      .source = row.source,
      .updated_at = row.updated_at,
      .reports_to = row.reports_to,
      .team_id = row.team_id,
      .away = row.away,
      .successor = row.successor,
  };
  for (const types::ManagerEntry& m : row.managers) {
    out.managers.push_back({.actor_id = m.actor_id,
                            .kind = types::String(m.kind),
                            .role = types::String(m.role),
                            .primary = m.primary});
  }
  for (const std::string& g : row.groups) out.groups.push_back(g);
  for (const types::Role& r : row.roles) out.roles.push_back(r.text());
  for (const RegisterScope& s : row.scopes) {
    FileScope fs{.capability = s.capability, .max_tier = static_cast<int64_t>(s.max_tier)};
    for (const std::string& a : s.actions) fs.actions.push_back(a);
    out.scopes.push_back(std::move(fs));
  }
  return out;
}

// One stored row as a register row, before the row checks of Upsert.
base::Result<RegisterActor> FromFileActor(const FileActor& in, const std::string& path) {
  // Absent and false are different answers. A row with "active": false loads as an inactive actor,
  // while a row with no such field has an empty optional and stops the whole load. This check must
  // come before `*in.active` is read below.
  if (!in.active.has_value()) {
    return Errorf(
        "%w: register %s actor %q states no active field; employment status must be written, "
        "not assumed (this build writes active on every row it saves)",
        ErrInvalid(), path, in.actor_id);
  }
  RegisterActor row{
      .actor_id = in.actor_id,
      .kind = in.kind,
      .subject = in.subject,
      .email = in.email,
      .name = in.name,
      .sponsor = in.sponsor,
      .groups = std::vector<std::string>(in.groups.begin(), in.groups.end()),
      .active = *in.active,
      .source = in.source,
      .updated_at = in.updated_at,
      .reports_to = in.reports_to,
      .team_id = in.team_id,
      .away = in.away,
      .successor = in.successor,
  };
  for (size_t i = 0; i < in.managers.size(); ++i) {
    const FileManager& m = in.managers[i];
    // Counted from one for the message: the entry at index 0 is reported as manager 1.
    const int64_t number = static_cast<int64_t>(i) + 1;
    // Case and outer spaces are ignored, so " Approver " becomes "approver" and matches index 1.
    // The next save writes the name types::String gives for the enum, not the spelling that was
    // read.
    const std::string role = base::text::ToLower(base::text::TrimSpace(m.role));
    types::ManagerEntry entry{.actor_id = m.actor_id, .primary = m.primary};
    if (role == kManagerRoles[0]) {
      entry.role = types::ManagerRole::kAccountable;
    } else if (role == kManagerRoles[1]) {
      entry.role = types::ManagerRole::kApprover;
    } else if (role == kManagerRoles[2]) {
      entry.role = types::ManagerRole::kInformed;
    } else {
      return Errorf("%w: register %s actor %s manager %d names role %q, which is not one of %s",
                    ErrInvalid(), path, in.actor_id, number, role,
                    "accountable, approver, informed");
    }
    // Treated like the role above: "Human" is accepted, and an empty or unknown kind is an error
    // instead of falling back to a default.
    const std::string kind = base::text::ToLower(base::text::TrimSpace(m.kind));
    if (kind == "agent") {
      entry.kind = types::ActorKind::kAgent;
    } else if (kind == "human") {
      entry.kind = types::ActorKind::kHuman;
    } else {
      return Errorf("%w: register %s actor %s manager %d names kind %q (want %q or %q)",
                    ErrInvalid(), path, in.actor_id, number, kind, "human", "agent");
    }
    row.managers.push_back(std::move(entry));
  }
  for (const std::string& name : in.roles) {
    base::Result<types::Role> role = types::ParseRole(name);
    if (!role) {
      return Errorf("%w: register %s actor %s: %v", ErrInvalid(), path, in.actor_id, role.error());
    }
    row.roles.push_back(*std::move(role));
  }
  for (const FileScope& s : in.scopes) {
    // Tested on the 64-bit value, before the cast below narrows it to RiskTier. A stored -1 is
    // refused here and never reaches the cast.
    if (s.max_tier < 0 || s.max_tier > static_cast<int64_t>(types::kMaxRiskTier)) {
      return Errorf("%w: register %s actor %s scope %q has tier %d outside R0..R4", ErrInvalid(),
                    path, in.actor_id, s.capability, s.max_tier);
    }
    row.scopes.push_back({.capability = s.capability,
                          .max_tier = static_cast<types::RiskTier>(s.max_tier),
                          .actions = std::vector<std::string>(s.actions.begin(), s.actions.end())});
  }
  return row;
}

// The register's file is named by its canonical path; a symbolic link that
// names nothing counts as a file not written yet, which the save then puts
// in the link's place.
constexpr fsutil::DanglingLink kRegisterLinks = fsutil::DanglingLink::kAsMissing;

// The file's bytes, read in bounded chunks so that a runaway file is refused
// rather than held whole. Errors are the platform's, or ErrInvalid for a
// file over kMaxRegisterFileBytes.
base::Result<std::string> ReadRegisterBytes(const std::string& path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxRegisterFileBytes, fs);
  // A file of exactly the limit is accepted; only a larger one is refused. A failed read skips
  // this test and is returned unwrapped, which lets callers recognise ErrNotExist.
  if (data && data->size() > kMaxRegisterFileBytes) {
    return Errorf("%w: register %s is larger than %d bytes", ErrInvalid(), path,
                  static_cast<int64_t>(kMaxRegisterFileBytes));
  }
  return data;
}

// Eight random bytes become 16 hex digits after the prefix, so separate saves practically never
// pick the same temporary name.
base::Result<std::string> TemporaryName() {
  base::Result<std::string> raw = base::crypto::RandomBytes(8);
  if (!raw) return raw.error();
  return std::string(kRegisterTempPrefix) + base::encoding::HexEncode(*raw);
}

// Replaces the file at `target` with `data`, each failure in the register's
// own words.
base::Result<void> WriteRegisterBytes(const std::string& target, std::string_view data,
                                      fsutil::FileSystem& fs) {
  // No random bytes means no temporary file, so this failure is worded like one at the create
  // stage.
  base::Result<std::string> name = TemporaryName();
  if (!name) return Errorf("identity: create the register file: %w", name.error());
  base::Result<void> r = fsutil::ReplaceFile(target, data, {.temp_name = *name}, fs);
  if (r) return r;
  const fsutil::ReplaceFailure* failure = base::As<fsutil::ReplaceFailure>(r.error());
  // An error that carries no ReplaceFailure has no stage to report and is worded as a create
  // failure. Each case wraps with %w, so the underlying error can still be tested for by callers.
  switch (failure != nullptr ? failure->stage : fsutil::ReplaceStage::kCreate) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("identity: create the register file: %w", r.error());
    case fsutil::ReplaceStage::kChmod:
      return Errorf("identity: restrict the register file: %w", r.error());
    case fsutil::ReplaceStage::kWrite:
      return Errorf("identity: write the register file: %w", r.error());
    case fsutil::ReplaceStage::kSync:
      return Errorf("identity: flush the register file: %w", r.error());
    case fsutil::ReplaceStage::kClose:
      return Errorf("identity: close the register file: %w", r.error());
    case fsutil::ReplaceStage::kRename:
      return Errorf("identity: install the register file: %w", r.error());
    case fsutil::ReplaceStage::kSyncDir:
      return Errorf("identity: flush the register directory: %w", r.error());
  }
  // Reached only if the stage matches none of the cases; the error then goes out as it came.
  // Without a default label, compilers can warn when a new stage is not handled.
  return r;
}

}  // namespace

// Takes the lock shared, so several callers can encode at once. Code that already holds `mu_` must
// call EncodeLocked instead, as SaveToLocked does, because the mutex cannot be taken twice by one
// thread.
base::Result<std::string> Register::Encode() const {
  std::shared_lock lock(mu_);
  return EncodeLocked();
}

// Needs `mu_` held, shared or exclusive. The text includes the current time, so encoding an
// unchanged register twice can give different bytes; a digest must therefore be taken from the
// very text that was written.
base::Result<std::string> Register::EncodeLocked() const {
  FileDoc doc{
      .version = kRegisterFileVersion,
      .tenant_id = tenant_id_,
      .updated_at = clock_.Now().UTC(),
  };
  for (const auto& [group, roles] : mapping_.Snapshot()) {
    // Indexing creates the entry before any role is added, so a group mapped to no roles is still
    // written, with an empty list.
    std::vector<std::string>& names = doc.role_mapping[group];
    for (const types::Role& role : roles) names.push_back(role.text());
  }
  // `actors_` is an ordered map, so rows are written in key order and the order of insertion does
  // not disturb the file.
  for (const auto& [id, row] : actors_) doc.actors.push_back(ToFileActor(row));
  for (const auto& [id, team] : teams_) {
    doc.teams.push_back({.team_id = team.team_id,
                         .name = team.name,
                         .manager_id = team.manager_id,
                         .lead_actor_id = team.lead_actor_id,
                         .member_ids = team.member_ids});
    // A team without members may have a nil list here. Making it present writes the field as an
    // empty list, so that readers find a list in each team.
    if (doc.teams.back().member_ids.is_nil()) doc.teams.back().member_ids.MakePresent();
  }
  base::Result<std::string> text = base::json::Encode(doc, {.indent = "  "});
  if (!text) return Errorf("identity: encode the register: %w", text.error());
  return *text + "\n";
}

// Returns either a complete register or an error: the first row or team that fails ends the load,
// and the partly filled register is destroyed with it. The steps run from outside in (bytes,
// document kind, JSON, version, role mapping, actors, teams), and each relies on the ones before
// it.
base::Result<std::unique_ptr<Register>> LoadRegister(std::string_view path,
                                                     const base::Clock& clock,
                                                     fsutil::FileSystem& fs) {
  base::Result<std::string> canonical = fsutil::CanonicalPath(path, fs, kRegisterLinks);
  if (!canonical) return canonical.error();
  const std::string& where = *canonical;
  base::Result<std::string> data = ReadRegisterBytes(where, fs);
  // Passed on without ErrInvalid, because OpenRegister looks for ErrNotExist in it to tell a
  // register not written yet from a broken one.
  if (!data) return data.error();
  // A file of another kind decodes as a register of no actors, which the
  // next save would put in its place.
  if (base::Result<void> kind =
          fsutil::CheckDocumentKind(*data, fsutil::DocumentKind::kOperatorRegister);
      !kind) {
    return Errorf("%w: register %s %w", ErrInvalid(), where, kind.error());
  }
  base::Result<FileDoc> doc = base::json::Decode<FileDoc>(*data);
  if (!doc) return Errorf("%w: register %s is not JSON: %v", ErrInvalid(), where, doc.error());
  // The match is exact, so older and newer files are both refused before their rows are
  // interpreted. There is no migration step here; raising kRegisterFileVersion makes existing
  // files unreadable until one is added.
  if (doc->version != kRegisterFileVersion) {
    return Errorf("%w: register %s is version %d; this build writes version %d", ErrInvalid(),
                  where, doc->version, kRegisterFileVersion);
  }
  base::Result<std::unique_ptr<RoleMapping>> mapping = NewRoleMapping(doc->role_mapping);
  if (!mapping) return Errorf("%w: register %s: %v", ErrInvalid(), where, mapping.error());
  // The mapping stays owned by this function and is destroyed on return, so NewRegister must not
  // keep the pointer it is given.
  base::Result<std::unique_ptr<Register>> reg =
      NewRegister(doc->tenant_id, mapping->get(), clock, fs);
  if (!reg) return Errorf("%w: register %s: %v", ErrInvalid(), where, reg.error());
  (*reg)->path_ = where;
  (*reg)->digest_ = hash::SHA256Hex(*data);
  for (const FileActor& stored : doc->actors) {
    base::Result<RegisterActor> row = FromFileActor(stored, where);
    // FromFileActor already names the register and the actor, so its error is returned as it is.
    // Errors from Upsert do not know the path and are wrapped with it.
    if (!row) return row.error();
    if (base::Result<void> up = (*reg)->Upsert(*row); !up) {
      return Errorf("%w: register %s: %v", ErrInvalid(), where, up.error());
    }
  }
  // Teams come after the rows: their manager and members must be registered.
  for (const FileTeam& stored : doc->teams) {
    types::AgentTeam team{.team_id = stored.team_id,
                          .name = stored.name,
                          .manager_id = stored.manager_id,
                          .lead_actor_id = stored.lead_actor_id,
                          .member_ids = stored.member_ids};
    if (base::Result<void> up = (*reg)->UpsertTeam(team); !up) {
      return Errorf("%w: register %s: %v", ErrInvalid(), where, up.error());
    }
  }
  return reg;
}

// Loads the register, or starts a new one for `tenant_id` if there is no file at `path`.
base::Result<std::unique_ptr<Register>> OpenRegister(std::string_view path,
                                                     std::string_view tenant_id,
                                                     const base::Clock& clock,
                                                     fsutil::FileSystem& fs) {
  base::Result<std::unique_ptr<Register>> loaded = LoadRegister(path, clock, fs);
  if (!loaded) {
    // Only a missing file leads to a new register. Treating a damaged, oversized or unreadable
    // file the same way would let a later save replace it with an empty one.
    if (!base::Is(loaded.error(), base::fs::ErrNotExist())) return loaded.error();
    // No digest is set on this path. CheckRevisionLocked takes an empty digest to mean that the
    // file must still be absent at the first save, so a writer who creates it in the meantime is
    // noticed.
    base::Result<std::unique_ptr<Register>> fresh = NewRegister(tenant_id, nullptr, clock, fs);
    if (!fresh) return fresh.error();
    (*fresh)->path_ = std::string(path);
    return fresh;
  }
  const std::string stored = (*loaded)->TenantID();
  // The tenant stored in the file is not overridden by the one asked for: a mismatch is an error,
  // so one tenant's actors are never opened under another's id.
  if (stored != tenant_id) {
    return Errorf("%w: register %s is for tenant %q, not %q", ErrInvalid(), path, stored,
                  tenant_id);
  }
  return loaded;
}

// Needs the exclusive lock because a successful save changes `path_` and `digest_`. The lock is
// held through the disk work as well, so Encode waits until the save is done.
base::Result<void> Register::Save() {
  std::unique_lock lock(mu_);
  if (base::text::TrimSpace(path_).empty()) {
    return Errorf("%w: this register has no path", ErrInvalid());
  }
  return SaveToLocked(path_);
}

// Saving elsewhere also moves the register: after loading "a" and a successful SaveTo("b"),
// `path_` names b, and the next Save writes there.
base::Result<void> Register::SaveTo(std::string_view path) {
  if (base::text::TrimSpace(path).empty()) {
    return Errorf("%w: no path to save the register to", ErrInvalid());
  }
  std::unique_lock lock(mu_);
  return SaveToLocked(path);
}

// `next` replaces the whole set, so an actor missing from it is gone from memory and from the
// file. Teams and the role mapping stay as they are and are written along with the new rows.
base::Result<void> Register::PublishActors(std::map<std::string, RegisterActor> next) {
  std::unique_lock lock(mu_);
  if (base::text::TrimSpace(path_).empty()) {
    return Errorf("%w: this register has no path", ErrInvalid());
  }
  // The swap comes before the save because EncodeLocked reads `actors_`. From here `next` holds
  // the former rows, and if the save fails the second swap puts them back. Both happen under the
  // exclusive lock, so Encode cannot see rows that were later withdrawn.
  std::swap(actors_, next);
  base::Result<void> saved = SaveToLocked(path_);
  if (!saved) std::swap(actors_, next);
  return saved;
}

// Keeps the file lock across any number of saves until ReleaseFile, so that no other writer taking
// the same lock can come between them.
base::Result<void> Register::HoldFile() {
  std::unique_lock lock(mu_);
  if (base::text::TrimSpace(path_).empty()) {
    return Errorf("%w: this register has no path", ErrInvalid());
  }
  base::Result<std::string> target = fsutil::CanonicalPath(path_, fs_, kRegisterLinks);
  if (!target) return target.error();
  base::Result<std::unique_ptr<fsutil::File>> taken = LockTargetLocked(*target);
  if (!taken) return taken.error();
  // Checked only once the lock is taken; before that, another writer could still change the file
  // after the comparison. On a mismatch nothing has been stored in `held_lock_`, so the hold does
  // not begin.
  if (base::Result<void> same = CheckRevisionLocked(*target); !same) return same;
  // A null pointer means the lock was already held, and the existing hold is left alone. Holds are
  // not counted: one ReleaseFile ends them however often HoldFile was called.
  if (*taken) {
    held_lock_ = *std::move(taken);
    held_target_ = *target;
  }
  return base::Ok();
}

// Does nothing when no lock is held. `held_lock_` and `held_target_` are set and cleared together,
// since HoldsLockOfLocked reads the name whenever the handle is there.
void Register::ReleaseFile() {
  std::unique_lock lock(mu_);
  if (held_lock_) (void)held_lock_->Close();
  held_lock_.reset();
  held_target_.clear();
}

bool Register::HoldsLockOfLocked(const std::string& target) {
  if (!held_lock_) return false;
  if (held_target_ == target) return true;
  // A name resolved before its file existed may be spelt otherwise once it
  // does (on Windows, its separators): the lock file, made when the hold was
  // taken, tells whether both name one register.
  base::Result<base::fs::FileInfo> held = fs_.Stat(held_target_ + ".lock");
  base::Result<base::fs::FileInfo> asked = fs_.Stat(target + ".lock");
  // Both lock files must be found to count as the same. If either lookup fails the answer is no,
  // and LockTargetLocked goes on to request the lock itself.
  return held && asked && base::fs::SameFile(*held, *asked);
}

// Has three outcomes: an error, a new lock the caller owns, or a null pointer when HoldFile's lock
// already covers `target`. Callers must test the pointer before using or closing it. Needs `mu_`
// held.
base::Result<std::unique_ptr<fsutil::File>> Register::LockTargetLocked(const std::string& target) {
  if (HoldsLockOfLocked(target)) return std::unique_ptr<fsutil::File>();
  // The lock sits on a neighbouring file, "register.json.lock" for "register.json". A save
  // replaces the register file, so a lock on that file would stay with the old one and not cover
  // its successor.
  base::Result<std::unique_ptr<fsutil::File>> lock = fs_.OpenLockFile(target + ".lock");
  if (!lock) return lock.error();
  if (base::Result<void> held = (*lock)->LockExclusive(); !held) {
    (void)(*lock)->Close();
    return Errorf(
        "%w: identity register is owned by another writer (another command or a daemon); let "
        "it finish, or stop the daemon, before CLI/import changes",
        ErrInvalid());
  }
  return lock;
}

// Guards against overwriting another writer's work, but only where `target` is the file this
// register is bound to; for a different target there is no known revision to compare. Call it with
// the file lock held, or the answer may be out of date before the write.
base::Result<void> Register::CheckRevisionLocked(const std::string& target) const {
  bool own_file = false;
  if (!path_.empty()) {
    base::Result<std::string> own = fsutil::CanonicalPath(path_, fs_, kRegisterLinks);
    own_file = own && *own == target;
  }
  if (!own_file) return base::Ok();
  // An empty digest means this register has neither read nor written its file, so anything now at
  // that name came from elsewhere.
  if (digest_.empty()) {
    base::Result<base::fs::FileInfo> there = fs_.Lstat(target);
    if (there) {
      return Errorf("%w: identity register was created by another writer; reload before writing",
                    ErrRoleRevision());
    }
    // Only ErrNotExist shows that the name is free. Another failure, such as denied access, leaves
    // the question open and is returned.
    if (!base::Is(there.error(), base::fs::ErrNotExist())) return there.error();
    return base::Ok();
  }
  base::Result<std::string> now = ReadRegisterBytes(target, fs_);
  // A file that cannot be read is an I/O fault to report as such; only one
  // that is gone or holds other bytes was changed by someone else.
  if (!now && !base::Is(now.error(), base::fs::ErrNotExist())) return now.error();
  // The comparison covers raw bytes, so even a change of spacing made by hand counts as a new
  // revision. A file that has vanished counts too, so the save does not quietly bring it back.
  if (!now || hash::SHA256Hex(*now) != digest_) {
    return Errorf("%w: identity register changed on disk; reload before writing",
                  ErrRoleRevision());
  }
  return base::Ok();
}

// Needs `mu_` held exclusively. The order matters: lock the file, compare the revision, encode,
// write, and only then record the new state.
base::Result<void> Register::SaveToLocked(std::string_view path) {
  // A copy: `path` may be path_ itself, which a successful save rebinds.
  base::Result<std::string> target = fsutil::CanonicalPath(std::string(path), fs_, kRegisterLinks);
  if (!target) return target.error();
  // Released when `lock` closes, on every path out of here; a lock HoldFile
  // took stays held.
  base::Result<std::unique_ptr<fsutil::File>> lock = LockTargetLocked(*target);
  if (!lock) return lock.error();
  if (base::Result<void> same = CheckRevisionLocked(*target); !same) return same;

  // Encoded in full before the disk is touched, so a failure here leaves the stored register as it
  // was.
  base::Result<std::string> data = EncodeLocked();
  if (!data) return data.error();
  if (base::Result<void> w = WriteRegisterBytes(*target, *data, fs_); !w) return w;
  // Set only after a successful write. On an earlier return both members still describe the last
  // revision this register knew, and a retry is compared against that one. The digest comes from
  // the text just written, since encoding again would bring a new time.
  path_ = *target;
  digest_ = hash::SHA256Hex(*data);
  // The new file is in place; releasing the lock cannot undo that.
  if (*lock) (void)(*lock)->Close();
  return base::Ok();
}

}  // namespace tevu::identity
