// The register in memory: row validation, rows, teams, the register-wide
// mapping change and absences. The file side is in register_file.cc.
#include "internal/identity/register.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::identity {

using base::text::Errorf;

namespace {

constexpr std::string_view kHuman = "human";
constexpr std::string_view kAgent = "agent";

bool HoldsAdmin(std::span<const types::Role> roles) {
  return std::find(roles.begin(), roles.end(), types::Role(types::Role::kAdmin)) != roles.end();
}

// Order is ignored but length is not: {admin, approver} equals {approver, admin}, while a list
// that names a role twice differs from one that names it once.
bool SameRoleSet(std::span<const types::Role> a, std::span<const types::Role> b) {
  const std::set<types::Role> sa(a.begin(), a.end());
  const std::set<types::Role> sb(b.begin(), b.end());
  return a.size() == b.size() && sa == sb;
}

}  // namespace

// Works on a copy, so the caller's row is untouched by a refusal. The checks run in a fixed order
// and the first failure is returned. It takes no lock and reads no other row, which lets Upsert
// call it before locking.
base::Result<RegisterActor> ValidateRegisterActor(const RegisterActor& actor,
                                                  const base::Clock& clock) {
  RegisterActor row = actor.Clone();
  row.actor_id = std::string(base::text::TrimSpace(row.actor_id));
  row.subject = std::string(base::text::TrimSpace(row.subject));
  row.kind = std::string(base::text::TrimSpace(row.kind));
  if (row.actor_id.empty()) {
    return Errorf("%w: an actor in the register requires an id", ErrInvalid());
  }
  if (row.kind == kAgent) {
    // The successor is trimmed for this test only: blanks count as none here, yet stay in the row
    // as given.
    if (row.away || !base::text::TrimSpace(row.successor).empty()) {
      return Errorf("%w: agent %q carries away or successor; only a named person may be out",
                    ErrInvalid(), row.actor_id);
    }
    // When there is a manager set it must pass its own check, and the sponsor is not looked at.
    // Without one, a sponsor of blanks alone counts as missing.
    if (!row.managers.empty()) {
      if (base::Result<void> ok = types::Validate(row.managers, row.actor_id); !ok) {
        return Errorf("%w: register actor %q: %v", ErrInvalid(), row.actor_id, ok.error());
      }
    } else if (base::text::TrimSpace(row.sponsor).empty()) {
      return Errorf("%w: agent %q requires an accountable manager", ErrInvalid(), row.actor_id);
    }
  } else if (row.kind == kHuman) {
    // Runs after the trim above, so a subject of blanks also becomes the actor id.
    if (row.subject.empty()) row.subject = row.actor_id;
    if (!row.managers.empty()) {
      return Errorf("%w: actor %q is a person and carries a manager set; only an agent is managed",
                    ErrInvalid(), row.actor_id);
    }
    if (!base::text::TrimSpace(row.team_id).empty()) {
      return Errorf(
          "%w: actor %q is a named person and carries a team_id; only an agent belongs to a team",
          ErrInvalid(), row.actor_id);
    }
  } else {
    return Errorf("%w: actor %q has kind %q; the register holds %q and %q", ErrInvalid(),
                  row.actor_id, row.kind, kHuman, kAgent);
  }
  // Roles go back to text and through the parser, so the row stores the parser's list rather than
  // the caller's.
  std::vector<std::string> names;
  names.reserve(row.roles.size());
  for (const types::Role& role : row.roles) names.push_back(role.text());
  base::Result<std::vector<types::Role>> roles = types::ParseRoleList(names);
  if (!roles) return Errorf("%w: actor %q: %v", ErrInvalid(), row.actor_id, roles.error());
  row.roles = *std::move(roles);
  // Tested after parsing, so an agent with an unparsable role gets the parse refusal rather than
  // this one.
  if (row.kind == kAgent && !row.roles.empty()) {
    return Errorf("%w: agent %q carries operator roles; roles gate the operator surfaces",
                  ErrInvalid(), row.actor_id);
  }
  for (size_t i = 0; i < row.scopes.size(); ++i) {
    const RegisterScope& scope = row.scopes[i];
    // A scope without a capability has no name to report, so its refusal gives the index; a bad
    // tier is reported by capability.
    if (base::text::TrimSpace(scope.capability).empty()) {
      return Errorf("%w: actor %q scope %d names no capability", ErrInvalid(), row.actor_id,
                    static_cast<int64_t>(i));
    }
    if (!types::ValidRiskTier(scope.max_tier)) {
      return Errorf("%w: actor %q scope %q has tier %d outside R0..R4", ErrInvalid(), row.actor_id,
                    scope.capability, static_cast<int64_t>(scope.max_tier));
    }
  }
  if (row.source.empty()) row.source = "manual";
  if (row.updated_at.IsZero()) row.updated_at = clock.Now().UTC();
  return row;
}

Register::Register(std::string tenant_id, const base::Clock& clock, fsutil::FileSystem& fs)
    : clock_(clock), fs_(fs), tenant_id_(std::move(tenant_id)) {}

base::Result<std::unique_ptr<Register>> NewRegister(std::string_view tenant_id,
                                                    const RoleMapping* mapping,
                                                    const base::Clock& clock,
                                                    fsutil::FileSystem& fs) {
  const std::string_view tenant = base::text::TrimSpace(tenant_id);
  if (tenant.empty()) return Errorf("%w: a register requires a tenant", ErrInvalid());
  auto reg = std::make_unique<Register>(std::string(tenant), clock, fs);
  // Entries are copied one by one through SetGroupRoles, so later changes to the caller's mapping
  // do not reach the register. mu_ is not needed, as nobody else holds the new register yet.
  if (mapping != nullptr) {
    for (const auto& [group, roles] : mapping->Snapshot()) {
      if (base::Result<void> set = reg->mapping_.SetGroupRoles(group, roles); !set) {
        return set.error();
      }
    }
  }
  return reg;
}

std::string Register::TenantID() const {
  std::shared_lock lock(mu_);
  return tenant_id_;
}

std::string Register::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

std::string Register::DiskDigest() const {
  std::shared_lock lock(mu_);
  return digest_;
}

std::optional<RegisterActor> Register::Actor(std::string_view actor_id) const {
  std::shared_lock lock(mu_);
  // The map is keyed by std::string, so the trimmed view is made into one. Upsert stores ids
  // trimmed, which is why trimming the argument lets it match.
  auto it = actors_.find(std::string(base::text::TrimSpace(actor_id)));
  if (it == actors_.end()) return std::nullopt;
  return it->second.Clone();
}

std::vector<RegisterActor> Register::Actors() const {
  std::shared_lock lock(mu_);
  std::vector<RegisterActor> out;
  out.reserve(actors_.size());
  for (const auto& [id, row] : actors_) out.push_back(row.Clone());
  return out;
}

// A refused row leaves whatever is stored under that id as it was. Roles are not compared with the
// group mapping here; the next SetGroupRoles that succeeds recomputes a person's roles from their
// groups.
base::Result<void> Register::Upsert(const RegisterActor& actor) {
  base::Result<RegisterActor> row = ValidateRegisterActor(actor, clock_);
  if (!row) return row.error();
  std::unique_lock lock(mu_);
  const std::string id = row->actor_id;
  actors_.insert_or_assign(id, *std::move(row));
  return base::Ok();
}

// Ids are looked up exactly as the team holds them, with no trimming. The first unknown or
// wrong-kind entry ends the check, and an empty member list passes it.
base::Result<void> Register::ValidateTeamRosterLocked(const types::AgentTeam& team) const {
  auto manager = actors_.find(team.manager_id);
  if (manager == actors_.end()) {
    return Errorf(
        "%w: team %q names manager %q, who is not in the register; record the person first, do "
        "not invent a directory import",
        ErrInvalid(), team.team_id, team.manager_id);
  }
  if (manager->second.kind != kHuman) {
    return Errorf("%w: team %q names manager %q as %q; the manager must be a named person",
                  ErrInvalid(), team.team_id, team.manager_id, manager->second.kind);
  }
  for (const std::string& member : team.member_ids) {
    auto row = actors_.find(member);
    if (row == actors_.end()) {
      return Errorf(
          "%w: team %q names member %q, who is not in the register; record the agent first, do "
          "not invent a directory import",
          ErrInvalid(), team.team_id, member);
    }
    if (row->second.kind != kAgent) {
      return Errorf("%w: team %q names member %q as %q; only an agent belongs on the roster",
                    ErrInvalid(), team.team_id, member, row->second.kind);
    }
  }
  return base::Ok();
}

base::Result<void> Register::UpsertTeam(const types::AgentTeam& team) {
  types::AgentTeam copy = team.Clone();
  // The caller's tenant is overwritten before Validate, so that check sees the register's.
  // TenantID takes mu_ itself and must be called while this thread does not hold it, since
  // std::shared_mutex is not recursive.
  copy.tenant_id = TenantID();
  if (base::Result<void> ok = copy.Validate(); !ok) {
    return Errorf("%w: %v", ErrInvalid(), ok.error());
  }
  {
    std::shared_lock lock(mu_);
    if (base::Result<void> ok = ValidateTeamRosterLocked(copy); !ok) return ok;
  }
  // The writers of one register record teams one at a time, so the roster
  // checked above is the roster stored below.
  std::unique_lock lock(mu_);
  const std::string id = copy.team_id;
  teams_.insert_or_assign(id, std::move(copy));
  return base::Ok();
}

std::optional<types::AgentTeam> Register::Team(std::string_view team_id) const {
  std::shared_lock lock(mu_);
  auto it = teams_.find(std::string(base::text::TrimSpace(team_id)));
  if (it == teams_.end()) return std::nullopt;
  return it->second.Clone();
}

std::vector<types::AgentTeam> Register::Teams() const {
  std::shared_lock lock(mu_);
  std::vector<types::AgentTeam> out;
  out.reserve(teams_.size());
  for (const auto& [id, team] : teams_) out.push_back(team.Clone());
  return out;
}

std::unique_ptr<RoleMapping> Register::Mapping() const {
  std::shared_lock lock(mu_);
  // The caller owns a detached mapping: changing it leaves the register alone.
  auto out = std::make_unique<RoleMapping>();
  // Every stored entry passed SetGroupRoles once, so it passes again.
  for (const auto& [group, roles] : mapping_.Snapshot()) (void)out->SetGroupRoles(group, roles);
  return out;
}

std::map<std::string, std::vector<std::string>> Register::RoleMappingSnapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [group, roles] : mapping_.Snapshot()) {
    std::vector<std::string> names;
    for (const types::Role& role : roles) names.push_back(role.text());
    std::sort(names.begin(), names.end());
    out.emplace(group, std::move(names));
  }
  return out;
}

// Works in two passes: the first tries the change on a copy of the mapping and gathers each
// person's new roles, the second applies them. A refusal in the first pass returns before the
// mapping or a row changes. The exclusive lock is held throughout, so the rows judged are the rows
// changed.
base::Result<std::vector<std::string>> Register::SetGroupRoles(std::string_view group,
                                                               std::span<const types::Role> roles) {
  std::unique_lock lock(mu_);
  RoleMapping preview;
  for (const auto& [name, granted] : mapping_.Snapshot()) {
    (void)preview.SetGroupRoles(name, granted);
  }
  if (base::Result<void> set = preview.SetGroupRoles(group, roles); !set) return set.error();

  int admins_before = 0;
  int admins_after = 0;
  std::vector<std::pair<std::string, std::vector<types::Role>>> changed;
  for (const auto& [id, row] : actors_) {
    if (row.kind != kHuman) continue;
    // Resolved for inactive people too, so one unmapped group on an inactive row is enough to
    // refuse the change.
    base::Result<std::vector<types::Role>> resolved = preview.RolesFor(row.groups);
    if (!resolved) return resolved.error();
    // Only active people count: "before" reads the stored roles, "after" the resolved ones. This
    // must run before `resolved` is moved into `changed` below.
    if (row.active) {
      if (HoldsAdmin(row.roles)) ++admins_before;
      if (HoldsAdmin(*resolved)) ++admins_after;
    }
    // A difference in order alone is no change, so that person keeps their update time and is not
    // reported.
    if (!SameRoleSet(row.roles, *resolved)) changed.emplace_back(id, *std::move(resolved));
  }
  // If the only active administrator's group drops from admin to approver, the counts go from 1 to
  // 0 and the change is refused. A register with none before (0 to 0) may still change.
  if (admins_before > 0 && admins_after == 0) return ErrLastAdministrator();

  // Comes before the rows are written, so a refusal here leaves them untouched.
  if (base::Result<void> set = mapping_.SetGroupRoles(group, roles); !set) return set.error();
  const base::Time now = clock_.Now().UTC();
  std::vector<std::string> ids;
  for (auto& [id, resolved] : changed) {
    // at() finds each id, because the lock has been held since the ids were gathered.
    RegisterActor& row = actors_.at(id);
    row.roles = std::move(resolved);
    row.updated_at = now;
    ids.push_back(id);
  }
  return ids;  // the map's order is bytewise
}

// Every refusal comes before the first write to the row, so a refused call leaves the flag,
// successor and time as they were.
base::Result<void> Register::SetAway(std::string_view actor_id, bool away,
                                     std::string_view successor) {
  const std::string id(base::text::TrimSpace(actor_id));
  std::string next(base::text::TrimSpace(successor));
  std::unique_lock lock(mu_);
  auto it = actors_.find(id);
  if (it == actors_.end()) return Errorf("%w: no actor %q in the register", ErrInvalid(), id);
  if (it->second.kind != kHuman) {
    return Errorf("%w: actor %q is registered as %q; only a named person may be away", ErrInvalid(),
                  id, it->second.kind);
  }
  if (away) {
    if (next.empty()) {
      return Errorf(
          "%w: away requires a successor; otherwise the sealed set would be empty and the ask "
          "would sit pending with nobody who can decide",
          ErrInvalid());
    }
    // Both ids are trimmed by now, so " p1 " and "p1" count as the same person.
    if (next == id) return Errorf("%w: a person cannot succeed themselves", ErrInvalid());
    auto succ = actors_.find(next);
    if (succ == actors_.end() || succ->second.kind != kHuman) {
      return Errorf("%w: successor %q is not a named person in the register", ErrInvalid(), next);
    }
  } else {
    // Coming back ignores any successor passed in and clears the stored one.
    next.clear();
  }
  it->second.away = away;
  it->second.successor = std::move(next);
  it->second.updated_at = clock_.Now().UTC();
  return base::Ok();
}

}  // namespace tevu::identity
