// The operator register: every person and agent of one tenant known by name,
// with its operator roles, scopes, managers, team and absence, the tenant's
// agent teams and the group-to-role mapping, bound to one JSON file.
//
//   auto reg = OpenRegister("/etc/tevu/identity.json", "tenant-1", io.clock, io.fs);
//   if (!reg) return reg.error();
//   if (auto r = (*reg)->Upsert(person); !r) return r.error();   // memory only
//   if (auto r = (*reg)->Save(); !r) return r.error();           // locked, revision-checked
//
// The file (docs/identity-register.md): one JSON object, two-space indent,
// one final newline, keys version (1), tenant_id, updated_at, role_mapping,
// actors (sorted by id; null when there are none) and teams (sorted by id;
// left out when there are none), written with mode 0600.
//
// Writing is guarded twice. A save holds an exclusive lock on the canonical
// path + ".lock" (created 0600, never removed) and refuses at once when
// another writer holds it. And a save to the register's own file first
// checks that the file still holds the bytes this register last read or
// wrote (their SHA-256, the disk digest), so a file somebody changed since is
// never overwritten (ErrRoleRevision). The bytes reach the disk through a
// temporary ".identity-register-" + random suffix in the same directory,
// flushed and renamed over the target, then the directory is flushed: a
// reader or a crash sees the old file or the new one whole.
//
// Thread safety: one reader-writer lock guards tenant, rows, teams, path and
// digest; reads take it shared, changes and saves exclusively (a save holds
// it for the whole file write). The mapping's own lock is always taken inside
// it. Values handed in and out are copies.
#ifndef TEVU_INTERNAL_IDENTITY_REGISTER_H_
#define TEVU_INTERNAL_IDENTITY_REGISTER_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/errors.h"
#include "internal/identity/role_mapping.h"
#include "internal/types/manager.h"
#include "internal/types/role.h"
#include "internal/types/team.h"
#include "internal/types/tier.h"

namespace tevu::identity {

// The version of the register file this build reads and writes.
inline constexpr int64_t kRegisterFileVersion = 1;

// The largest register file that is read.
inline constexpr size_t kMaxRegisterFileBytes = 64 << 20;

// The prefix of the temporary file a save writes beside the register.
inline constexpr std::string_view kRegisterTempPrefix = ".identity-register-";

// What an actor may do with one capability.
struct RegisterScope {
  std::string capability;
  types::RiskTier max_tier = types::RiskTier::kR0;  // R0..R4
  std::vector<std::string> actions;                 // action names as written
  // A deep copy (plain value semantics make every copy one).
  RegisterScope Clone() const { return *this; }
  friend bool operator==(const RegisterScope&, const RegisterScope&) = default;
};

// One row of the register: a person ("human") or an agent ("agent").
struct RegisterActor {
  std::string actor_id;
  std::string kind;  // "human" or "agent"
  std::string subject;
  std::string email;
  std::string name;
  std::string sponsor;         // an agent's accountable person when it has no managers
  types::ManagerSet managers;  // an agent's manager set; a person has none
  std::vector<std::string> groups;
  std::vector<types::Role> roles;  // a person's, unique, vocabulary order
  std::vector<RegisterScope> scopes;
  bool active = false;
  std::string source;     // "manual" when not given
  base::Time updated_at;  // stamped with the current UTC time when zero
  std::string reports_to;
  std::string team_id;    // an agent's team; a person has none
  bool away = false;      // a person who is out ...
  std::string successor;  // ... and the person who decides in their place
  RegisterActor Clone() const { return *this; }
  friend bool operator==(const RegisterActor&, const RegisterActor&) = default;
};

// The normalised row or the first refusal, all wrapping ErrInvalid: a copy
// with actor id, subject and kind trimmed; an empty id; an agent that is away
// or names a successor, an agent whose manager set fails its check ("%w:
// register actor %q: %v"), an agent with neither managers nor sponsor; a
// person with managers or a team id (an empty subject becomes the id); any
// other kind; roles that do not parse ("%w: actor %q: %v", the parsed list
// replaces them); an agent with roles; a scope without capability (counted
// from 0) or with a tier outside R0..R4. An empty source becomes "manual", a
// zero update time the clock's time in UTC. Nothing checks that named
// successors, managers or teams exist.
[[nodiscard]] base::Result<RegisterActor> ValidateRegisterActor(
    const RegisterActor& actor, const base::Clock& clock = base::SystemClockInstance());

class Register {
 public:
  // Use NewRegister, LoadRegister or OpenRegister.
  Register(std::string tenant_id, const base::Clock& clock, fsutil::FileSystem& fs);
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  std::string TenantID() const;
  // The file the register is bound to (canonical after a load or a save);
  // empty when never bound.
  std::string Path() const;
  // The hex SHA-256 of the bytes last read from or written to the path;
  // empty while there were none.
  std::string DiskDigest() const;

  // A copy of the row whose id equals the trimmed argument.
  std::optional<RegisterActor> Actor(std::string_view actor_id) const;
  // Copies of every row, by actor id bytewise.
  std::vector<RegisterActor> Actors() const;
  // Validates the row (refusals unchanged, before any lock) and stores it
  // under its id, replacing any row with that id. Memory only.
  [[nodiscard]] base::Result<void> Upsert(const RegisterActor& actor);

  // Records a team after checking it: the register's tenant is put in it;
  // its own check (types::AgentTeam::Validate) fails as "%w: %v"; its manager
  // must be a registered person ("%w: team %q names manager %q, who is not in
  // the register; record the person first, do not invent a directory import",
  // "%w: team %q names manager %q as %q; the manager must be a named person")
  // and each member a registered agent ("%w: team %q names member %q, who is
  // not in the register; record the agent first, do not invent a directory
  // import", "%w: team %q names member %q as %q; only an agent belongs on the
  // roster"). Replaces a team with the same id. Memory only.
  [[nodiscard]] base::Result<void> UpsertTeam(const types::AgentTeam& team);
  // A copy of the team whose id equals the trimmed argument.
  std::optional<types::AgentTeam> Team(std::string_view team_id) const;
  // Copies of every team, by team id bytewise.
  std::vector<types::AgentTeam> Teams() const;

  // A new mapping holding a copy of the register's.
  std::unique_ptr<RoleMapping> Mapping() const;
  // Group to role names, each group's names sorted bytewise (admin before
  // approver), unlike the file, which keeps vocabulary order.
  std::map<std::string, std::vector<std::string>> RoleMappingSnapshot() const;
  // Sets one group's roles for the whole register and recomputes every
  // person's roles from its groups (agents are never touched). Returns the
  // sorted ids of the persons whose roles changed (their update time is
  // stamped). Refused, changing nothing: the mapping's own refusals; a person
  // with a group the new mapping does not name (ErrUnmappedGroup); a change
  // that leaves no active administrator where there was one
  // (ErrLastAdministrator, unwrapped). Memory only.
  [[nodiscard]] base::Result<std::vector<std::string>> SetGroupRoles(
      std::string_view group, std::span<const types::Role> roles);
  // Marks a registered person away with a registered person as successor, or
  // back (the successor cleared). Refusals wrap ErrInvalid: "%w: no actor %q
  // in the register", "%w: actor %q is registered as %q; only a named person
  // may be away", "%w: away requires a successor; otherwise the sealed set
  // would be empty and the ask would sit pending with nobody who can decide",
  // "%w: a person cannot succeed themselves", "%w: successor %q is not a
  // named person in the register". Memory only.
  [[nodiscard]] base::Result<void> SetAway(std::string_view actor_id, bool away,
                                           std::string_view successor);

  // Writes the register to its own path ("%w: this register has no path").
  [[nodiscard]] base::Result<void> Save();
  // Writes the register to `path` ("%w: no path to save the register to" when
  // blank) and, on success, binds it to the canonical form of that path.
  // Refusals, none of which writes anything: path resolution and lock-file
  // failures as the platform reports them; "%w: identity register is owned by
  // another writer (another command or a daemon); let it finish, or stop the
  // daemon, before CLI/import changes"; for the
  // register's own file, "%w: identity register was created by another
  // writer; reload before writing" and "%w: identity register changed on
  // disk; reload before writing" (both ErrRoleRevision). Write failures:
  // "identity: create|restrict|write|flush|close|install the register file:
  // %w" leave the old file and no temporary; "identity: flush the register
  // directory: %w" comes after the new file is in place, and the register
  // keeps its old path and digest, so its next save there is refused as
  // changed on disk.
  [[nodiscard]] base::Result<void> SaveTo(std::string_view path);
  // Takes the lock file of the register's own file and holds it until
  // ReleaseFile or the register's end, then checks, as a save would, that
  // the file still holds the bytes this register last read or wrote (or,
  // for a register never read, that no file was made since). While it is
  // held, saves to that file use it instead of taking it again, so whatever
  // a caller judges against the rows in memory between here and its save is
  // judged against the file as it stands, and no other writer comes in
  // between. Holding again only checks again. Refusals, none of which
  // writes anything: "%w: this register has no path", and a save's lock and
  // revision refusals (the lock is not kept after one).
  [[nodiscard]] base::Result<void> HoldFile();
  // Gives the lock taken by HoldFile back; nothing when none is held.
  void ReleaseFile();

  // Replaces the whole actor set with `next` (already validated rows) and
  // saves to the register's own path under one hold of the lock; on a failed
  // save the previous rows are put back. For the directory import.
  [[nodiscard]] base::Result<void> PublishActors(std::map<std::string, RegisterActor> next);

  // The file's bytes as a save would write them now.
  [[nodiscard]] base::Result<std::string> Encode() const;

 private:
  friend base::Result<std::unique_ptr<Register>> LoadRegister(std::string_view, const base::Clock&,
                                                              fsutil::FileSystem&);
  friend base::Result<std::unique_ptr<Register>> OpenRegister(std::string_view, std::string_view,
                                                              const base::Clock&,
                                                              fsutil::FileSystem&);
  friend base::Result<std::unique_ptr<Register>> NewRegister(std::string_view, const RoleMapping*,
                                                             const base::Clock&,
                                                             fsutil::FileSystem&);

  // The methods ending in Locked run with mu_ held.
  [[nodiscard]] base::Result<void> SaveToLocked(std::string_view path);
  // The lock of the canonical `target`: the held one when HoldFile took it
  // for that file (null is then returned), else one taken now.
  [[nodiscard]] base::Result<std::unique_ptr<fsutil::File>> LockTargetLocked(
      const std::string& target);
  // Whether the lock HoldFile took is the one of the canonical `target`.
  bool HoldsLockOfLocked(const std::string& target);
  // The revision check of a save to `target`.
  [[nodiscard]] base::Result<void> CheckRevisionLocked(const std::string& target) const;
  [[nodiscard]] base::Result<std::string> EncodeLocked() const;
  [[nodiscard]] base::Result<void> ValidateTeamRosterLocked(const types::AgentTeam& team) const;

  const base::Clock& clock_;
  fsutil::FileSystem& fs_;
  mutable std::shared_mutex mu_;
  std::string tenant_id_;                          // guarded by mu_
  std::string path_;                               // guarded by mu_
  std::string digest_;                             // guarded by mu_
  std::map<std::string, RegisterActor> actors_;    // guarded by mu_
  std::map<std::string, types::AgentTeam> teams_;  // guarded by mu_
  RoleMapping mapping_;                            // its own lock, taken after mu_
  std::unique_ptr<fsutil::File> held_lock_;        // guarded by mu_; see HoldFile
  std::string held_target_;                        // guarded by mu_: the file it locks
};

// A new register for the trimmed tenant id ("%w: a register requires a
// tenant"), with a copy of `mapping` (none: empty), no rows, no teams, no
// path and no digest. `clock` stamps rows and files; `fs` carries every file
// operation of the register (its reads, its lock, link resolution and its
// saves). Both must outlive the register.
[[nodiscard]] base::Result<std::unique_ptr<Register>> NewRegister(std::string_view tenant_id,
                                                                  const RoleMapping* mapping,
                                                                  const base::Clock& clock,
                                                                  fsutil::FileSystem& fs);

// The register read from `path`, bound to its canonical path (symbolic links
// resolved) with the digest of the bytes read. Takes no lock. Path and read
// failures come back as the platform reports them (a missing file stays
// recognisable as base::fs::ErrNotExist()). Content refusals wrap ErrInvalid
// and name the canonical path: a document of another kind or of none (one
// without "version" and "actors", named as fsutil::CheckDocumentKind names
// it), not JSON, a version other than 1, a bad
// mapping or tenant, a row without `active` (absent or null), a manager
// entry's role or kind (counted from 1), a role name, a scope tier outside
// R0..R4 (counted from 0), a row or team the register's own checks refuse.
// The first bad row ends the load; a later row with the same id replaces an
// earlier one.
[[nodiscard]] base::Result<std::unique_ptr<Register>> LoadRegister(std::string_view path,
                                                                   const base::Clock& clock,
                                                                   fsutil::FileSystem& fs);

// The register at `path`, or, when the file (or its directory) does not
// exist, a new empty register for `tenant_id` bound to the path as given
// with no digest. A loaded register of another tenant is refused: "%w:
// register %s is for tenant %q, not %q".
[[nodiscard]] base::Result<std::unique_ptr<Register>> OpenRegister(std::string_view path,
                                                                   std::string_view tenant_id,
                                                                   const base::Clock& clock,
                                                                   fsutil::FileSystem& fs);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_REGISTER_H_
