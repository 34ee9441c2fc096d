/*
 * Keeps actors, their scopes and teams in maps keyed by tenant and id, all guarded by one
 * reader-writer lock. Writers check everything first and touch the maps last, so a refused call
 * leaves the earlier state as it was. Storing an actor that has managers walks them up to a
 * registered person and records that person as the sponsor; a lone sponsor is turned into a
 * one-entry manager set instead. Readers copy values out under the shared lock, and questions
 * about the human root repeat the walk on the current data. The methods ending in Locked take no
 * lock and rely on the caller holding it.
 */
#include "internal/directory/mem_registry.h"

#include <algorithm>
#include <mutex>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::directory {
namespace {

using base::text::Errorf;
using types::ActorKind;
using types::ActorRef;
using types::ManagerEntry;
using types::ManagerSet;
using types::ManagerSource;
using types::Scope;

std::string_view Trim(std::string_view s) { return base::text::TrimSpace(s); }

// The tenant's entries of a map keyed by (tenant id, id), in id order.
template <typename Map, typename Fn>
void ForTenant(const Map& map, std::string_view tenant_id, Fn fn) {
  // The empty id sorts before every other, so the search lands on the tenant's first entry, and
  // the loop stops at the first key of another tenant. With keys (t0, p0), (t1, P9), (t1, p1),
  // (t1x, p3), asking for t1 visits the middle two. fn runs under the lock its caller holds.
  for (auto it = map.lower_bound({std::string(tenant_id), std::string()});
       it != map.end() && it->first.first == tenant_id; ++it) {
    fn(it->second);
  }
}

// The gateway splits a version pin at the first "@" and this directory at the
// last; a scope with more than one would be read two ways.
base::Result<void> CheckPinSeparators(const Scope& scope) {
  auto n = std::count(scope.capability.begin(), scope.capability.end(), '@');
  if (n >= 2) {
    return Errorf(
        "scope %q carries %d '@' separators; the directory splits a pin at the last '@' and the "
        "gateway at the first, and the two agree only up to one",
        scope.capability, n);
  }
  return base::Ok();
}

}  // namespace

MemRegistry::MemRegistry(const base::Clock& clock) : clock_(clock) {}

std::unique_ptr<MemRegistry> NewMemRegistry(const base::Clock& clock) {
  return std::make_unique<MemRegistry>(clock);
}

// The pointer leads into the map and is good only while the lock is held. Callers copy what they
// need before they release it; null means that the actor is not in this tenant.
const ActorRef* MemRegistry::FindActorLocked(std::string_view tenant_id,
                                             std::string_view actor_id) const {
  auto it = actors_.find(MakeKey(tenant_id, actor_id));
  return it == actors_.end() ? nullptr : &it->second;
}

// Stores an actor together with its full list of scopes, replacing both if the actor exists. The
// exclusive lock is held from the checks to the writes, so no other writer can change a manager
// between the walk that approved the chain and the moment the actor is stored.
base::Result<void> MemRegistry::UpsertActor(const ActorRef& given, std::span<const Scope> scopes) {
  ActorRef actor = given;
  // Replaces the caller's word on the model's source with "registered". A model that is not known
  // stays as given, and bars the agent from serving as an agent manager.
  if (actor.model.Known()) actor.model = actor.model.AsRegistered();

  std::unique_lock lock(mu_);
  {
    // With a manager set the sponsor is compared with the person the chain
    // reaches (in MigrateLocked), not with the set's primary entry.
    ActorRef check = actor;
    // Only this copy loses its sponsor. The real actor keeps it, because the comparison with the
    // walk's result still needs the value.
    if (!check.managers.empty()) check.sponsor.clear();
    if (base::Result<void> ok = check.Validate(); !ok) return ok;
  }
  // A copy of its own: actor is moved from in the next line, and a view into it would no longer be
  // reliable during the walk.
  const std::string tenant_id = actor.tenant_id;
  base::Result<ActorRef> migrated = MigrateLocked(tenant_id, std::move(actor));
  if (!migrated) return std::move(migrated).error();
  for (const Scope& scope : scopes) {
    // The separator check runs only on a scope that is otherwise valid. The first bad scope ends
    // the call, and %w keeps the underlying error matchable through the added text.
    base::Result<void> ok = scope.Validate();
    if (ok) ok = CheckPinSeparators(scope);
    if (!ok) return Errorf("directory: scope for actor %q: %w", migrated->actor_id, ok.error());
  }
  Key key = MakeKey(migrated->tenant_id, migrated->actor_id);
  // Written even for an empty span, since Scopes takes a missing entry to mean an unknown actor.
  // The key is copied here and moved only in the next line, where it is used last.
  scopes_[key] = std::vector<Scope>(scopes.begin(), scopes.end());
  actors_[std::move(key)] = std::move(*migrated);
  return base::Ok();
}

std::optional<ActorRef> MemRegistry::Actor(std::string_view tenant_id,
                                           std::string_view actor_id) const {
  std::shared_lock lock(mu_);
  const ActorRef* a = FindActorLocked(tenant_id, actor_id);
  if (a == nullptr) return std::nullopt;
  return *a;
}

std::vector<ActorRef> MemRegistry::Actors(std::string_view tenant_id) const {
  std::shared_lock lock(mu_);
  std::vector<ActorRef> out;
  ForTenant(actors_, tenant_id, [&](const ActorRef& a) { out.push_back(a); });
  return out;
}

base::Result<std::vector<Scope>> MemRegistry::Scopes(std::string_view tenant_id,
                                                     std::string_view actor_id) const {
  std::shared_lock lock(mu_);
  auto it = scopes_.find(MakeKey(tenant_id, actor_id));
  // Different from an actor with no scopes, which has an entry and gets an empty list.
  if (it == scopes_.end()) return ErrUnknownActor();
  return it->second;
}

base::Result<void> MemRegistry::UpsertTeam(const types::AgentTeam& team) {
  // Looks only at the argument, so it needs no lock. The upsert below replaces an existing team
  // with the same ids as a whole.
  if (base::Result<void> ok = team.Validate(); !ok) return ok;
  std::unique_lock lock(mu_);
  teams_[MakeKey(team.tenant_id, team.team_id)] = team;
  return base::Ok();
}

std::optional<types::AgentTeam> MemRegistry::Team(std::string_view tenant_id,
                                                  std::string_view team_id) const {
  std::shared_lock lock(mu_);
  // Trims the ids it was asked for, so "\tteam-a " finds "team-a". Actor lookups above hand their
  // ids on without this step.
  auto it = teams_.find(MakeKey(Trim(tenant_id), Trim(team_id)));
  if (it == teams_.end()) return std::nullopt;
  return it->second;
}

std::vector<types::AgentTeam> MemRegistry::Teams(std::string_view tenant_id) const {
  std::shared_lock lock(mu_);
  std::vector<types::AgentTeam> out;
  ForTenant(teams_, Trim(tenant_id), [&](const types::AgentTeam& t) { out.push_back(t); });
  return out;
}

// Manager chains.

base::Result<ActorRef> MemRegistry::MigrateLocked(std::string_view tenant_id,
                                                  ActorRef actor) const {
  // Brings both ways of naming a manager into one form. Given a set, the sponsor is derived from
  // it; given only a sponsor, the set is derived. Works on its own copy of the actor and writes
  // nothing to the maps, so the caller can still refuse.
  if (!actor.managers.empty()) {
    if (actor.managers_source == ManagerSource::kLegacy)
      actor.managers_source = ManagerSource::kSet;
    // The set comes from the argument and not from the map, because an actor being registered
    // again still has its old set stored. Starting the path with the actor's own id makes any way
    // back to it a cycle.
    base::Result<std::string> root =
        HumanRootLocked(tenant_id, actor.actor_id, actor.managers, {actor.actor_id}, 0);
    if (!root) return std::move(root).error();
    std::string_view sponsor = Trim(actor.sponsor);
    // An empty sponsor is no claim and cannot conflict. " p1 " agrees with the root "p1" because
    // it was trimmed above.
    if (!sponsor.empty() && sponsor != *root) {
      return Errorf("%w: agent %q records %q as its manager and its manager set terminates at %q",
                    ErrManagerSponsorConflict(), actor.actor_id, sponsor, *root);
    }
    // The walk answers only registered persons; this keeps the invariant
    // stated where it is relied upon.
    if (base::Result<void> ok = RequireRegisteredHumanLocked(tenant_id, *root); !ok) {
      return Errorf("%w: agent %q's manager chain terminates at %q", ok.error(), actor.actor_id,
                    *root);
    }
    // A record of the result at this moment. If a manager further up is changed later, this field
    // stays as it is until the actor is stored again.
    actor.sponsor = *root;
    return actor;
  }
  // Reached only without a manager set. A person passes through unchanged, while an agent's
  // sponsor has to be a registered person before it becomes the single entry.
  if (actor.kind == ActorKind::kAgent && !Trim(actor.sponsor).empty()) {
    if (base::Result<void> ok = RequireRegisteredHumanLocked(tenant_id, actor.sponsor); !ok) {
      return Errorf("%w: agent %q names sponsor %q", ok.error(), actor.actor_id, actor.sponsor);
    }
    actor.managers = types::SingleManagerSet(actor.sponsor, ActorKind::kHuman);
    actor.managers_source = ManagerSource::kSingle;
  }
  return actor;
}

// Returns the person a manager set leads to, calling ManagerBranchRootLocked for each entry, which
// calls back here for an agent. For a1 -> m1 -> p1 it runs with a1 at depth 0 and path {a1}, then
// with m1 at depth 1 and path {a1, m1}, where the entry p1 ends the walk.
base::Result<std::string> MemRegistry::HumanRootLocked(std::string_view tenant_id,
                                                       std::string_view subject,
                                                       const ManagerSet& set,
                                                       const std::set<std::string>& path,
                                                       int depth) const {
  // Depth counts the agents passed since the start, so a chain through exactly
  // kMaxManagerChainLinks agents is still accepted. The test sits ahead of the loop, so a chain
  // one longer fails even if its last agent names a person.
  if (depth > kMaxManagerChainLinks) {
    return Errorf("%w: the chain from %q is deeper than %d links", ErrManagerNoHumanRoot(), subject,
                  kMaxManagerChainLinks);
  }
  // Every branch must be sound, even after an earlier one reached a person;
  // the first person in routed order (the primary's, when it has one) wins.
  std::optional<std::string> reached;
  for (const ManagerEntry& entry : types::Routed(set)) {
    base::Result<std::string> root =
        ManagerBranchRootLocked(tenant_id, subject, entry, path, depth);
    // No early success here: an error in a later branch overrides a person found in an earlier
    // one.
    if (!root) return root;
    if (!reached.has_value()) reached = std::move(*root);
  }
  // Each branch gives either a person or an error, so this is reached only when routing yielded no
  // entry at all.
  if (!reached.has_value()) {
    return Errorf("%w: the manager set of %q names no person and no agent whose chain reaches one",
                  ErrManagerNoHumanRoot(), subject);
  }
  return *reached;
}

// Resolves one entry. A person ends the walk; an agent has to be registered as one, have a known
// model and lead to a person through its own stored managers.
base::Result<std::string> MemRegistry::ManagerBranchRootLocked(std::string_view tenant_id,
                                                               std::string_view subject,
                                                               const ManagerEntry& entry,
                                                               const std::set<std::string>& path,
                                                               int depth) const {
  const std::string& id = entry.actor_id;
  switch (entry.kind) {
    case ActorKind::kHuman: {
      const ActorRef* m = FindActorLocked(tenant_id, id);
      if (m == nullptr) {
        return Errorf(
            "%w: %q names %q as a manager, and no actor %q is registered as a person in tenant %s",
            ErrSponsorNotHuman(), subject, id, id, tenant_id);
      }
      // The entry says what it expects and the registration decides. An agent entered as a person
      // would otherwise end the walk without anyone looking at its own managers.
      if (m->kind != ActorKind::kHuman) {
        return Errorf(
            "%w: %q names %q as a manager, but the directory registers that actor as a %s",
            ErrManagerKindMismatch(), subject, id, m->kind);
      }
      return id;
    }
    case ActorKind::kAgent: {
      // Comes before the lookup, so when the walk returns to the actor being stored, its old set
      // in the map is not followed.
      if (path.contains(id)) {
        return Errorf("%w: %q reaches %q again, so the chain has no owner", ErrManagerCycle(),
                      subject, id);
      }
      const ActorRef* m = FindActorLocked(tenant_id, id);
      if (m == nullptr) {
        return Errorf(
            "%w: %q names %q as an agent manager, and no actor %q is registered in tenant %s, so "
            "no registered model identity can be confirmed for it",
            ErrManagerAgentUnregistered(), subject, id, id, tenant_id);
      }
      if (m->kind == ActorKind::kHuman) {
        return Errorf("%w: %q names %q as an agent manager, but the directory registers %q as a %s",
                      ErrManagerKindMismatch(), subject, id, id, m->kind);
      }
      if (!m->model.Known()) {
        return Errorf(
            "%w: %q names agent %q as a manager, and that agent is registered with no model "
            "identity; correlated model failure is what an agent manager brings",
            ErrManagerAgentNoModel(), subject, id);
      }
      // Each branch extends its own copy, so a diamond is no cycle.
      std::set<std::string> next = path;
      // The copy is changed and passed down, leaving path as it was for the entries that follow.
      next.insert(id);
      return HumanRootLocked(tenant_id, id, m->EffectiveManagers(), next, depth + 1);
    }
  }
  // Catches a kind outside the two handled above, printed as a number because it may have no name.
  return Errorf("%w: %q names a manager %q of unknown kind %d", ErrManagerKindMismatch(), subject,
                id, static_cast<int64_t>(entry.kind));
}

base::Result<void> MemRegistry::RequireRegisteredHumanLocked(std::string_view tenant_id,
                                                             std::string_view id) const {
  const ActorRef* a = FindActorLocked(tenant_id, id);
  // A missing actor and one of the wrong kind get the same error, and callers add which agent or
  // chain led here.
  if (a == nullptr || a->kind != ActorKind::kHuman) {
    return Errorf("%w: %q in tenant %s", ErrSponsorNotHuman(), id, tenant_id);
  }
  return base::Ok();
}

std::optional<std::string> MemRegistry::HumanRoot(std::string_view tenant_id,
                                                  std::string_view actor_id) const {
  std::shared_lock lock(mu_);
  const ActorRef* a = FindActorLocked(tenant_id, actor_id);
  if (a == nullptr) return std::nullopt;
  // Walks the set as stored now, not the sponsor saved at upsert, so a chain that has since been
  // broken gives no answer. An unknown actor, a person without managers and a failed walk all look
  // the same to the caller.
  ManagerSet managers = a->EffectiveManagers();
  if (managers.empty()) return std::nullopt;
  base::Result<std::string> root =
      HumanRootLocked(tenant_id, a->actor_id, managers, {a->actor_id}, 0);
  if (!root) return std::nullopt;
  return *root;
}

std::optional<ManagerSet> MemRegistry::Managers(std::string_view tenant_id,
                                                std::string_view actor_id) const {
  std::shared_lock lock(mu_);
  const ActorRef* a = FindActorLocked(tenant_id, actor_id);
  // No value means that the actor is unknown; a known actor without managers gives an empty set.
  if (a == nullptr) return std::nullopt;
  return a->EffectiveManagers();
}

// Counts the tenant's agents that name this person directly as accountable. Chains are not
// followed: with a1 -> m1 -> p1, where p1 is accountable for m1, p1 has a load of 1. An id nobody
// names gives 0, whether it is registered or not.
base::Result<int64_t> MemRegistry::SponsorLoad(std::string_view tenant_id,
                                               std::string_view person_id) const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  ForTenant(actors_, tenant_id, [&](const ActorRef& a) {
    if (a.kind != ActorKind::kAgent) return;
    ManagerSet managers = a.EffectiveManagers();
    // Stops at the first match, so an agent counts once even if its set lists the person more than
    // once.
    if (std::any_of(managers.begin(), managers.end(), [&](const ManagerEntry& e) {
          return e.role == types::ManagerRole::kAccountable && e.actor_id == person_id;
        })) {
      ++n;
    }
  });
  return n;
}

}  // namespace tevu::directory
