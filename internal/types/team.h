// Agent teams: a named person who decides member requests, an optional lead,
// and a roster of agents.
#ifndef TEVU_INTERNAL_TYPES_TEAM_H_
#define TEVU_INTERNAL_TYPES_TEAM_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/codec_fwd.h"

namespace tevu::types {

// The longest plain id, in bytes.
inline constexpr size_t kMaxPlainIDLen = 160;

// One agent team. Stored whole under its field names. Ids are plain ids: not
// blank, no surrounding white space, at most 160 bytes.
struct AgentTeam {
  std::string team_id;
  std::string tenant_id;
  std::string name;                    // display name, never validated
  std::string manager_id;              // the named person who decides member requests
  std::string lead_actor_id;           // optional: the one member who may ask for the whole team
  base::List<std::string> member_ids;  // at least one, none twice

  // The team's rules, first failure decides.
  [[nodiscard]] base::Result<void> Validate() const;
  // The trimmed id is on the roster.
  bool HasMember(std::string_view actor_id) const;
  // Whether the trimmed id may raise a request for the whole team: the lead
  // when one is named (and on the roster), any member otherwise.
  bool MayRaiseForTeam(std::string_view actor_id) const;
  // A copy with a roster of its own (an absent roster stays absent).
  AgentTeam Clone() const { return *this; }

  friend bool operator==(const AgentTeam&, const AgentTeam&) = default;
};

// The stored form.
const base::json::RecordCodec<AgentTeam>& JsonCodec(const AgentTeam*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_TEAM_H_
