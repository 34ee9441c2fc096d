/*
 * Checks agent teams, answers who may act for them and maps them to their stored form. Validation
 * runs from the single ids to the rules between them, collecting the roster on the way so that the
 * lead can be looked up in it at the end. The membership queries read the record as it stands and
 * do not validate it first, so they hold up on their own against blank ids and a lead who is off
 * the roster.
 */
#include "internal/types/team.h"

#include <algorithm>
#include <set>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

// The plain-id rules for the value named `name` ("team_id").
base::Result<void> CheckPlainID(std::string_view name, std::string_view value) {
  // Ids are rejected, not trimmed, when they have surrounding white space, so " a1" never passes
  // as "a1". The length is counted in bytes, and exactly 160 is accepted.
  std::string_view trimmed = base::text::TrimSpace(value);
  if (trimmed.empty()) return Errorf("types: %s is required", name);
  if (trimmed != value) return Errorf("types: %s has surrounding whitespace", name);
  if (value.size() > kMaxPlainIDLen) {
    return Errorf("types: %s is %d bytes, the bound is 160", name, value.size());
  }
  return base::Ok();
}

}  // namespace

base::Result<void> AgentTeam::Validate() const {
  if (base::Result<void> ok = CheckPlainID("team_id", team_id); !ok) return ok;
  if (base::Result<void> ok = CheckPlainID("tenant_id", tenant_id); !ok) return ok;
  // Tested ahead of the plain-id check so that a blank manager gets this fuller message instead of
  // a bare "is required".
  if (base::text::TrimSpace(manager_id).empty()) {
    return Errorf(
        "types: team %q names no manager; every team has a named person who decides member "
        "requests",
        team_id);
  }
  if (base::Result<void> ok = CheckPlainID("manager_id", manager_id); !ok) return ok;
  if (!lead_actor_id.empty()) {
    if (base::Result<void> ok = CheckPlainID("lead_actor_id", lead_actor_id); !ok) return ok;
  }
  if (member_ids.empty()) {
    return Errorf(
        "types: team %q names no members; a team with nobody in it cannot receive a grant",
        team_id);
  }
  // The views point into member_ids, which this const method leaves unchanged.
  std::set<std::string_view> roster;
  for (size_t i = 0; i < member_ids.size(); ++i) {
    const std::string& member = member_ids[i];
    if (base::Result<void> ok = CheckPlainID("member_id", member); !ok) {
      return Errorf("types: team %q member %d: %v", team_id, i, ok.error());
    }
    if (!roster.insert(member).second) {
      return Errorf("types: team %q names member %q twice", team_id, member);
    }
    if (member == manager_id) {
      return Errorf(
          "types: team %q names its manager %q as a member; the manager is a person, not an "
          "agent on the roster",
          team_id, member);
    }
  }
  // This has to follow the loop, because the roster is complete only then.
  if (!lead_actor_id.empty() && roster.count(lead_actor_id) == 0) {
    return Errorf(
        "types: team %q names lead %q who is not a member; only a member may ask for the whole "
        "team",
        team_id, lead_actor_id);
  }
  return base::Ok();
}

bool AgentTeam::HasMember(std::string_view actor_id) const {
  // Only the argument is trimmed; roster entries are compared as stored.
  std::string_view id = base::text::TrimSpace(actor_id);
  return std::find(member_ids.begin(), member_ids.end(), id) != member_ids.end();
}

bool AgentTeam::MayRaiseForTeam(std::string_view actor_id) const {
  std::string_view id = base::text::TrimSpace(actor_id);
  // Without this, a blank id would match an empty entry in a roster that was never validated.
  if (id.empty()) return false;
  // With lead "a9" and members {"a1"}, nobody may ask: a9 is not a member and a1 is not the lead.
  if (!lead_actor_id.empty()) return id == lead_actor_id && HasMember(id);
  return HasMember(id);
}

const base::json::RecordCodec<AgentTeam>& JsonCodec(const AgentTeam*) {
  // Built once, on the first call; the pointer argument only selects the overload. Keys are
  // written in this order, so moving a row changes the stored bytes.
  static const base::json::RecordCodec<AgentTeam> codec(
      "types.AgentTeam", {
                             {"TeamID", &AgentTeam::team_id},
                             {"TenantID", &AgentTeam::tenant_id},
                             {"Name", &AgentTeam::name},
                             {"ManagerID", &AgentTeam::manager_id},
                             {"LeadActorID", &AgentTeam::lead_actor_id},
                             {"MemberIDs", &AgentTeam::member_ids},
                         });
  return codec;
}

}  // namespace tevu::types
