// The JSON documents of the identity commands. The register's rows, teams and
// the import plan carry no key names of their own, so their documents use the
// field names as keys ("ActorID", "Groups", ...), with enumerations as
// numbers and a list that has no entry written as null. The documents around
// them (the plan document, the apply result, the show and review documents)
// have lower-case keys in a fixed order.
#ifndef TEVU_INTERNAL_TEVUCTL_IDENTITY_JSON_H_
#define TEVU_INTERNAL_TEVUCTL_IDENTITY_JSON_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/identity/plan.h"
#include "internal/identity/register.h"
#include "internal/identity/review.h"
#include "internal/journal/journal.h"
#include "internal/types/team.h"

namespace tevu::tevuctl::identityjson {

// Inside the family, identity:: names the package it drives.
namespace identity = ::tevu::identity;

struct PlannedActorDoc {
  std::string actor_id, subject, email, name;
  base::List<std::string> groups, roles;
  bool active = false;
  base::List<std::string> changes;
};

struct ImportPlanDoc {
  std::string tenant_id, source;
  base::List<PlannedActorDoc> created, updated, deactivated;
  base::List<std::string> unchanged;
  base::List<PlannedActorDoc> skipped;
  std::map<std::string, std::vector<std::string>> role_mapping;
};

// What `identity import --json` prints before anything is applied.
struct PlanDoc {
  bool dry_run = false;
  std::string source;
  ImportPlanDoc plan;
};

// What `identity import --json` prints after a successful apply.
struct ApplyDoc {
  std::string correlation_id;
  std::string role;
  bool bootstrap = false;
  base::List<std::string> intent_ids;
  std::string register_path;
};

struct ManagerDoc {
  std::string actor_id;
  int64_t kind = 0;
  int64_t role = 0;
  bool primary = false;
};

struct ScopeDoc {
  std::string capability;
  int64_t max_tier = 0;
  base::List<std::string> actions;
};

struct ActorDoc {
  std::string actor_id, kind, subject, email, name, sponsor;
  base::List<ManagerDoc> managers;
  base::List<std::string> groups, roles;
  base::List<ScopeDoc> scopes;
  bool active = false;
  std::string source;
  base::Time updated_at;
  std::string reports_to, team_id;
  bool away = false;
  std::string successor;
};

struct TeamDoc {
  std::string team_id, tenant_id, name, manager_id, lead_actor_id;
  base::List<std::string> member_ids;
};

// What `identity show --json` prints.
struct ShowDoc {
  std::string tenant;
  std::string register_path;
  std::map<std::string, std::vector<std::string>> role_mapping;
  base::List<ActorDoc> actors;
  base::List<TeamDoc> teams;
};

struct ReviewEntitlementDoc {
  std::string request_id, capability;
  int64_t tier = 0;
  base::Time expires_at;
};

struct ReviewActorDoc {
  std::string actor_id, kind, subject, sponsor;
  bool active = false;
  base::List<std::string> groups, roles;
  base::List<ScopeDoc> scopes;
  base::List<ReviewEntitlementDoc> entitlements;
};

struct ReviewCountsDoc {
  int64_t actors = 0, humans = 0, agents = 0, scopes = 0, entitlements = 0, findings = 0;
};

// What `identity review --json` prints.
struct ReviewDoc {
  std::string tenant, reviewer, role, outcome;
  ReviewCountsDoc counts;
  base::List<std::string> findings;
  base::List<ReviewActorDoc> actors;
  std::string intent_id;
  uint64_t sequence = 0;
  base::Time sealed_at;
};

const base::json::RecordCodec<PlannedActorDoc>& JsonCodec(const PlannedActorDoc*);
const base::json::RecordCodec<ImportPlanDoc>& JsonCodec(const ImportPlanDoc*);
const base::json::RecordCodec<PlanDoc>& JsonCodec(const PlanDoc*);
const base::json::RecordCodec<ApplyDoc>& JsonCodec(const ApplyDoc*);
const base::json::RecordCodec<ManagerDoc>& JsonCodec(const ManagerDoc*);
const base::json::RecordCodec<ScopeDoc>& JsonCodec(const ScopeDoc*);
const base::json::RecordCodec<ActorDoc>& JsonCodec(const ActorDoc*);
const base::json::RecordCodec<TeamDoc>& JsonCodec(const TeamDoc*);
const base::json::RecordCodec<ShowDoc>& JsonCodec(const ShowDoc*);
const base::json::RecordCodec<ReviewEntitlementDoc>& JsonCodec(const ReviewEntitlementDoc*);
const base::json::RecordCodec<ReviewActorDoc>& JsonCodec(const ReviewActorDoc*);
const base::json::RecordCodec<ReviewCountsDoc>& JsonCodec(const ReviewCountsDoc*);
const base::json::RecordCodec<ReviewDoc>& JsonCodec(const ReviewDoc*);

// The documents of the values the commands hold.
ImportPlanDoc PlanDocOf(const identity::ImportPlan& plan);
ActorDoc ActorDocOf(const identity::RegisterActor& actor);
TeamDoc TeamDocOf(const types::AgentTeam& team);
ReviewActorDoc ReviewActorDocOf(const identity::ReviewActor& actor);

// Null when `items` is empty, otherwise the list.
base::List<std::string> NilWhenEmpty(std::span<const std::string> items);

}  // namespace tevu::tevuctl::identityjson

#endif  // TEVU_INTERNAL_TEVUCTL_IDENTITY_JSON_H_
