/*
 * Checks whether an actor record is consistent and works out who manages it. Validate runs its
 * rules in a fixed order and returns the first failure, handing the manager rules of agents to
 * ValidateAgentManagers. An agent may name its manager through a manager set or only through
 * sponsor; EffectiveManagers folds both into one set, and ManagedBy and PrimaryManager ask that
 * set instead of the raw fields. The JSON codec at the end maps each field to its stored key.
 */
#include "internal/types/actor.h"

#include <cmath>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/internal_vocabulary.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

std::string_view Trim(std::string_view s) { return base::text::TrimSpace(s); }

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
    // negative there, fall below 0x20 and be taken for control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// The manager rules of an agent; their errors are returned as they are.
base::Result<void> ValidateAgentManagers(const ActorRef& a) {
  // A sponsor made only of white space counts as none, so it cannot stand in for a manager.
  std::string_view sponsor = Trim(a.sponsor);
  if (sponsor.empty() && a.managers.empty()) {
    return Errorf("types: agent %q requires an accountable manager", a.actor_id);
  }
  if (a.away || !Trim(a.successor).empty()) {
    return Errorf("types: agent %q carries away or successor; only a named person may be out",
                  a.actor_id);
  }
  // With only a sponsor, the agent is checked as if it had a set holding that one human, the same
  // set EffectiveManagers builds for it.
  if (a.managers.empty()) {
    return Validate(SingleManagerSet(a.sponsor, ActorKind::kHuman), a.actor_id);
  }
  if (base::Result<void> ok = Validate(a.managers, a.actor_id); !ok) return ok;
  // When both are given they must agree. The ids are compared trimmed, so " m1 " matches "m1"; a
  // blank sponsor skips the comparison and the set stands alone.
  if (!sponsor.empty()) {
    std::optional<ManagerEntry> primary = Primary(a.managers);
    if (!primary.has_value() || Trim(primary->actor_id) != sponsor) {
      return Errorf(
          "types: agent %q sponsor %q does not match the manager set's primary accountable "
          "manager",
          a.actor_id, a.sponsor);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<void> ActorRef::Validate() const {
  if (actor_id.empty() || tenant_id.empty()) {
    return Errorf("types: actor requires ActorID and TenantID");
  }
  // The types:: prefix is required, because inside this member the name Validate finds the member
  // itself and hides the free functions.
  if (base::Result<void> ok = types::Validate(managers_source); !ok) {
    return Errorf("types: actor %q: %w", actor_id, ok.error());
  }
  if (kind == ActorKind::kAgent) {
    if (base::Result<void> ok = ValidateAgentManagers(*this); !ok) return ok;
  } else if (!managers.empty()) {
    return Errorf("types: actor %q is a %s and carries a manager set; only an agent is managed",
                  actor_id, kind);
  }
  // A blank team_id counts as absent, so only one with visible text is refused for a human.
  if (kind == ActorKind::kHuman && !Trim(team_id).empty()) {
    return Errorf(
        "types: actor %q is a named person and carries a team_id; only an agent belongs to a "
        "team",
        actor_id);
  }
  if (base::Result<void> ok = model.Validate(); !ok) {
    return Errorf("types: actor %q has an unusable model identity: %w", actor_id, ok.error());
  }
  // Written as a negated range so that NaN is refused: each comparison with NaN is false, which
  // makes the whole condition true. Both ends, 0 and 1, pass.
  if (!(trust_score >= 0 && trust_score <= 1)) {
    return Errorf("types: trust score must be within [0,1], got %v", trust_score);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (Trim(groups[i]).empty()) {
      return Errorf("types: actor %q names an empty identity-provider group at index %d", actor_id,
                    i);
    }
    // Looks at the untrimmed text, so a group ending in a newline is refused even though trimming
    // would have removed it. The index reported counts from 0.
    if (HasControlByte(groups[i])) {
      return Errorf("types: actor %q names a group containing a control character at index %d",
                    actor_id, i);
    }
  }
  // Runs for each kind of actor and before the agent rule below, so an agent with an unknown role
  // hears about the vocabulary first.
  for (const Role& r : roles) {
    if (!Valid(r)) {
      return Errorf(
          "types: actor %q carries %q, which is not an operator role; the vocabulary is %s",
          actor_id, r.text(), internal_types::RoleVocabulary());
    }
  }
  if (kind == ActorKind::kAgent && !roles.empty()) {
    return Errorf(
        "types: agent %q carries operator roles %s; roles gate the operator surfaces, which no "
        "agent may use",
        actor_id, RolesDisplayText(roles));
  }
  return base::Ok();
}

// An explicit set wins over sponsor. The sponsor counts only for an agent; another kind of actor
// without a set gets an empty one, whatever its sponsor says.
ManagerSet ActorRef::EffectiveManagers() const {
  if (!managers.empty()) return Copy(managers);
  if (kind == ActorKind::kAgent && !Trim(sponsor).empty()) {
    return SingleManagerSet(sponsor, ActorKind::kHuman);
  }
  return ManagerSet();
}

ManagerSource ActorRef::EffectiveManagerSource() const {
  // Without an explicit set the stored managers_source is ignored, since it would describe a set
  // that is not there.
  return managers.empty() ? ManagerSource::kLegacy : managers_source;
}

// The parameter hides the member of the same name: the id looked up is the caller's, not this
// actor's own.
bool ActorRef::ManagedBy(std::string_view actor_id) const {
  return Find(EffectiveManagers(), actor_id).has_value();
}

std::optional<ManagerEntry> ActorRef::PrimaryManager() const {
  // Going through the effective set lets an agent that has only a sponsor be answered in the same
  // way as one with a full set.
  return Primary(EffectiveManagers());
}

const base::json::RecordCodec<ActorRef>& JsonCodec(const ActorRef*) {
  // The strings are the keys of the stored record and are independent of the member names, so a
  // member can be renamed without changing the JSON, while changing a key changes the format.
  static const base::json::RecordCodec<ActorRef> codec(
      "types.ActorRef", {
                            {"ActorID", &ActorRef::actor_id},
                            {"Kind", &ActorRef::kind},
                            {"Role", &ActorRef::role},
                            {"TenantID", &ActorRef::tenant_id},
                            {"Sponsor", &ActorRef::sponsor},
                            {"TrustScore", &ActorRef::trust_score},
                            {"Subject", &ActorRef::subject},
                            {"Groups", &ActorRef::groups},
                            {"Roles", &ActorRef::roles},
                            {"Model", &ActorRef::model},
                            {"Managers", &ActorRef::managers},
                            {"ManagersSource", &ActorRef::managers_source},
                            {"ReportsTo", &ActorRef::reports_to},
                            {"TeamID", &ActorRef::team_id},
                            {"Away", &ActorRef::away},
                            {"Successor", &ActorRef::successor},
                        });
  return codec;
}

}  // namespace tevu::types
