/*
 * Copies an operator register into a directory, one upsert at a time. SeedDirectory puts the rows
 * in order and has RosteredTeams build an agent-to-team map once; SeedDirectoryActor then turns a
 * row, with scopes from RegisterScopes, into an actor that is stored before the next row is
 * converted. Teams follow after the last actor. An error ends the run at once and nothing is
 * rolled back; no state is kept between calls.
 */
#include "internal/identity/seed.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/action.h"
#include "internal/types/scope.h"

namespace tevu::identity {

using base::text::Errorf;

namespace {

// A row's scopes as directory scopes, in the row's order.
base::Result<std::vector<types::Scope>> RegisterScopes(const RegisterActor& row) {
  std::vector<types::Scope> out;
  for (const RegisterScope& in : row.scopes) {
    types::Scope scope{.capability = in.capability, .max_tier = in.max_tier};
    for (const std::string& name : in.actions) {
      std::optional<types::Action> action = types::ParseAction(name);
      if (!action) {
        return Errorf("%w: actor %q scope %q names action %q, which is not in the vocabulary",
                      ErrInvalid(), row.actor_id, in.capability, name);
      }
      scope.actions.push_back(*action);
    }
    // Checked after parsing, so "read" and " READ" have both become the same action and the repeat
    // can be noticed.
    if (base::Result<void> ok = scope.Validate(); !ok) {
      return Errorf("identity: actor %q: %w", row.actor_id, ok.error());
    }
    out.push_back(std::move(scope));
  }
  return out;
}

// What one row yields: the two arguments of UpsertActor. The scopes stay empty for an inactive
// row.
struct SeededActor {
  types::ActorRef actor;
  std::vector<types::Scope> scopes;
};

base::Result<SeededActor> SeedDirectoryActor(const RegisterActor& row, const std::string& tenant_id,
                                             const std::map<std::string, std::string>& rostered) {
  SeededActor out;
  types::ActorRef& a = out.actor;
  // The starting value, which the agent branch below lowers to 0.9.
  a.trust_score = 1.0;
  a.actor_id = row.actor_id;
  a.tenant_id = tenant_id;
  a.subject = row.subject;
  for (const std::string& g : row.groups) a.groups.push_back(g);
  a.reports_to = row.reports_to;
  a.team_id = row.team_id;
  // The row's own team wins; the roster is consulted when that is blank, and for agents alone.
  if (row.kind == "agent" && base::text::TrimSpace(a.team_id).empty()) {
    if (auto it = rostered.find(row.actor_id); it != rostered.end()) a.team_id = it->second;
  }
  a.away = row.away;
  a.successor = row.successor;
  // An inactive row is still seeded, but without roles, role text or scopes.
  if (row.active) {
    for (const types::Role& r : row.roles) a.roles.push_back(r);
  }
  if (row.kind == "agent") {
    a.kind = types::ActorKind::kAgent;
    a.role = "agent";
    a.trust_score = 0.9;
    // A manager set on the row takes precedence, and the sponsor is then not consulted.
    if (!row.managers.empty()) {
      a.managers = types::Copy(row.managers);
      a.managers_source = types::ManagerSource::kSet;
    } else {
      a.managers = types::SingleManagerSet(row.sponsor, types::ActorKind::kHuman);
      a.managers_source = types::ManagerSource::kSingle;
    }
  } else if (row.kind == "human") {
    a.kind = types::ActorKind::kHuman;
    if (row.active && !row.roles.empty()) a.role = types::RolesText(row.roles);
  } else {
    return Errorf("%w: register actor %q has kind %q", ErrInvalid(), row.actor_id, row.kind);
  }
  // Runs before the caller's upsert, so a bad scope keeps the whole actor out of the directory.
  if (row.active) {
    base::Result<std::vector<types::Scope>> scopes = RegisterScopes(row);
    if (!scopes) return scopes.error();
    out.scopes = *std::move(scopes);
  }
  return out;
}

// The team of every agent that exactly one team's roster lists. A team is
// recorded on its roster and not on the member's row, so this is how an
// agent's team manager is found; an agent two rosters list is left without
// one rather than given either.
std::map<std::string, std::string> RosteredTeams(const Register& reg) {
  std::map<std::string, std::string> out;
  std::set<std::string> twice;
  for (const types::AgentTeam& team : reg.Teams()) {
    for (const std::string& member : team.member_ids) {
      // emplace leaves an existing entry alone and reports false. A member of t1 and then t2 stays
      // mapped to t1 for now and is noted in `twice`.
      if (!out.emplace(member, team.team_id).second) twice.insert(member);
    }
  }
  // Erased after the loop, because erasing inside it would let a third roster add the member
  // again.
  for (const std::string& member : twice) out.erase(member);
  return out;
}

base::Result<void> SeedDirectoryTeams(directory::Registry& dir, const Register& reg) {
  directory::TeamRegistry* teams = dir.AsTeamRegistry();
  // A directory that keeps no teams is a success, not an error.
  if (teams == nullptr) return base::Ok();
  const std::string tenant = reg.TenantID();
  // Taken by value so that the tenant can be set on the copy.
  for (types::AgentTeam team : reg.Teams()) {
    team.tenant_id = tenant;
    if (base::Result<void> up = teams->UpsertTeam(team); !up) {
      return Errorf("identity: seed team %q: %w", team.team_id, up.error());
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<void> SeedDirectory(directory::Registry* dir, const Register* reg) {
  if (dir == nullptr || reg == nullptr) {
    return Errorf("%w: seeding a directory needs both a directory and a register",
                  ErrNotConfigured());
  }
  const std::string tenant = reg->TenantID();
  // Must outlive `ordered`, which holds pointers into it.
  std::vector<RegisterActor> rows = reg->Actors();
  std::vector<const RegisterActor*> ordered;
  // Two passes instead of a sort keep the register's order within each group.
  for (const RegisterActor& row : rows) {
    if (row.kind == "human") ordered.push_back(&row);
  }
  for (const RegisterActor& row : rows) {
    if (row.kind != "human") ordered.push_back(&row);
  }
  const std::map<std::string, std::string> rostered = RosteredTeams(*reg);
  for (const RegisterActor* row : ordered) {
    base::Result<SeededActor> seeded = SeedDirectoryActor(*row, tenant, rostered);
    if (!seeded) return seeded.error();
    if (base::Result<void> up = dir->UpsertActor(seeded->actor, seeded->scopes); !up) {
      return Errorf("identity: seed actor %q: %w", row->actor_id, up.error());
    }
  }
  return SeedDirectoryTeams(*dir, *reg);
}

}  // namespace tevu::identity
