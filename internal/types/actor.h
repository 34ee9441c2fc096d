// Actors: one agent or person of a tenant, with its manager set, team, groups
// and operator roles.
//
//   ActorRef a{.actor_id = "a1", .kind = ActorKind::kAgent, .tenant_id = "t1", .sponsor = "p1"};
//   a.Validate();              // ok: the sponsor stands as the single accountable manager
//   a.PrimaryManager()->actor_id == "p1"
#ifndef TEVU_INTERNAL_TYPES_ACTOR_H_
#define TEVU_INTERNAL_TYPES_ACTOR_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/manager.h"
#include "internal/types/model.h"
#include "internal/types/role.h"

namespace tevu::types {

// One agent or person. Stored whole under its field names.
struct ActorRef {
  std::string actor_id;  // required
  ActorKind kind = ActorKind::kAgent;
  std::string role;       // free-text label, never validated
  std::string tenant_id;  // required
  // For an agent, the person who answers for it; while the agent has no
  // manager set the sponsor stands as its single accountable manager.
  std::string sponsor;
  double trust_score = 0;  // 0..1 inclusive
  std::string subject;     // the person's subject at the identity provider
  base::List<std::string> groups;
  base::List<Role> roles;  // operator roles; only a person may carry any
  ModelRef model;          // the model identity of an agent
  ManagerSet managers;     // only an agent may carry one
  ManagerSource managers_source = ManagerSource::kLegacy;
  std::string reports_to;
  std::string team_id;  // only an agent belongs to a team
  bool away = false;    // a named person is out
  std::string successor;

  // The actor's rules, first failure decides. Manager-set failures keep their
  // sentinel.
  [[nodiscard]] base::Result<void> Validate() const;
  // A copy of managers when non-empty; else, for an agent with a non-blank
  // sponsor, the single set of the trimmed sponsor as a person; else absent.
  ManagerSet EffectiveManagers() const;
  // managers_source when managers is non-empty, else legacy.
  ManagerSource EffectiveManagerSource() const;
  // Some effective manager has exactly this actor id.
  bool ManagedBy(std::string_view actor_id) const;
  // The primary of the effective managers.
  std::optional<ManagerEntry> PrimaryManager() const;

  friend bool operator==(const ActorRef&, const ActorRef&) = default;
};

// The stored form.
const base::json::RecordCodec<ActorRef>& JsonCodec(const ActorRef*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_ACTOR_H_
