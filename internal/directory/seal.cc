#include "internal/directory/seal.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/text/unicode.h"

namespace tevu::directory {
namespace {

using types::ActorKind;
using types::ActorRef;
using types::ManagerEntry;
using types::ManagerRole;
using types::ManagerSet;

std::string_view Trim(std::string_view s) { return base::text::TrimSpace(s); }

// One sealing: the registry, the tenant, and the live manager set of the
// actor whose request is sealed.
class Sealer {
 public:
  Sealer(const Registry& registry, std::string_view tenant_id, const ActorRef& actor)
      : registry_(registry),
        tenant_id_(tenant_id),
        actor_(actor),
        live_(actor.EffectiveManagers()) {}

  std::optional<ManagerEntry> ResolveAccessApprover() const {
    if (std::optional<ManagerEntry> e = FirstApprover()) return e;
    if (std::optional<ManagerEntry> e = TeamManager()) return e;
    return AccountableApprover();
  }

  ManagerSet SealAccessSet(const ManagerEntry& approver, int hops) const {
    Successor successor = AwaySuccessor(approver);
    if (!successor.ok) return ManagerSet();
    ManagerSet set = {approver};
    if (successor.entry.has_value()) set.push_back(*successor.entry);
    if (hops < 2) return set;
    if (!AppendSkipHop(approver, set)) return ManagerSet();
    return set;
  }

 private:
  static ManagerEntry Entry(std::string_view id, ManagerRole role, bool primary) {
    return ManagerEntry{std::string(id), ActorKind::kHuman, role, primary};
  }

  // Who stands in for the approver: nobody is needed when the approver is
  // not away (or not found); an away approver needs a named person other
  // than itself as successor, else nobody can decide (ok false).
  struct Successor {
    bool ok = true;
    std::optional<ManagerEntry> entry;
  };
  Successor AwaySuccessor(const ManagerEntry& approver) const {
    std::optional<ActorRef> record = registry_.Actor(tenant_id_, approver.actor_id);
    if (!record.has_value() || !record->away) return {};
    std::string_view successor = Trim(record->successor);
    if (successor.empty() || successor == approver.actor_id || !NamedHuman(successor)) {
      return {.ok = false};
    }
    return {.entry = Entry(successor, ManagerRole::kApprover, false)};
  }

  // An id the registry finds in the tenant, registered as a person.
  bool NamedHuman(std::string_view id) const {
    if (Trim(id).empty()) return false;
    std::optional<ActorRef> a = registry_.Actor(tenant_id_, id);
    return a.has_value() && a->kind == ActorKind::kHuman && !Trim(a->actor_id).empty();
  }

  // Only the first person approver entry is tried; when it is not a named
  // person the search moves on to the team.
  std::optional<ManagerEntry> FirstApprover() const {
    auto it = std::find_if(live_.begin(), live_.end(), [](const ManagerEntry& e) {
      return e.role == ManagerRole::kApprover && e.kind == ActorKind::kHuman;
    });
    if (it == live_.end() || !NamedHuman(it->actor_id)) return std::nullopt;
    return Entry(it->actor_id, ManagerRole::kApprover, it->primary);
  }

  std::optional<ManagerEntry> TeamManager() const {
    std::string_view team_id = Trim(actor_.team_id);
    const TeamRegistry* teams = registry_.AsTeamRegistry();
    if (team_id.empty() || teams == nullptr) return std::nullopt;
    std::optional<types::AgentTeam> team = teams->Team(tenant_id_, team_id);
    if (!team.has_value() || !NamedHuman(team->manager_id)) return std::nullopt;
    return Entry(team->manager_id, ManagerRole::kApprover, false);
  }

  // The primary (else first accountable) entry when it is a person, else the
  // sponsor: for an agent managed by an agent, the person its chain reached
  // when it was registered.
  std::string PrimaryHumanID() const {
    std::optional<ManagerEntry> primary = types::Primary(live_);
    if (primary.has_value() && primary->kind == ActorKind::kHuman) return primary->actor_id;
    return std::string(Trim(actor_.sponsor));
  }

  std::optional<ManagerEntry> AccountableApprover() const {
    std::string id = PrimaryHumanID();
    if (Trim(id).empty() || !NamedHuman(id)) return std::nullopt;
    return Entry(id, ManagerRole::kAccountable, true);
  }

  // Adds the person a level above the approver; false when there is none.
  bool AppendSkipHop(const ManagerEntry& approver, ManagerSet& set) const {
    auto append = [&set](ManagerEntry e) {
      if (!types::Find(set, e.actor_id).has_value()) set.push_back(std::move(e));
      return true;
    };
    if (std::optional<ManagerEntry> skip = SkipLevelHuman(approver)) return append(*skip);
    std::optional<ActorRef> record = registry_.Actor(tenant_id_, approver.actor_id);
    if (!record.has_value()) return false;
    std::string_view reports_to = Trim(record->reports_to);
    if (reports_to.empty() || reports_to == approver.actor_id || !NamedHuman(reports_to)) {
      return false;
    }
    return append(Entry(reports_to, ManagerRole::kAccountable, false));
  }

  // The first accountable person entry of the live set other than the
  // approver. Like every other person sealed it must still be registered as a
  // person now: the agent's entries were checked when it was registered, but
  // the id may since have been registered again as an agent or under another
  // kind of record. When it fails, the approver's own ReportsTo is tried.
  std::optional<ManagerEntry> SkipLevelHuman(const ManagerEntry& approver) const {
    auto it = std::find_if(live_.begin(), live_.end(), [&](const ManagerEntry& e) {
      return e.role == ManagerRole::kAccountable && e.kind == ActorKind::kHuman &&
             e.actor_id != approver.actor_id;
    });
    if (it == live_.end() || !NamedHuman(it->actor_id)) return std::nullopt;
    return *it;
  }

  const Registry& registry_;
  std::string_view tenant_id_;
  const ActorRef& actor_;
  ManagerSet live_;
};

}  // namespace

std::pair<ManagerSet, types::ManagerSource> SealAccessManagers(const Registry* registry,
                                                               std::string_view tenant_id,
                                                               std::string_view actor_id,
                                                               int hops) {
  if (registry == nullptr) return {ManagerSet(), types::ManagerSource::kLegacy};
  std::optional<ActorRef> actor = registry->Actor(tenant_id, actor_id);
  if (!actor.has_value()) return {ManagerSet(), types::ManagerSource::kLegacy};
  types::ManagerSource source = actor->EffectiveManagerSource();
  Sealer sealer(*registry, tenant_id, *actor);
  std::optional<ManagerEntry> approver = sealer.ResolveAccessApprover();
  if (!approver.has_value()) return {ManagerSet(), source};
  return {sealer.SealAccessSet(*approver, hops), source};
}

}  // namespace tevu::directory
