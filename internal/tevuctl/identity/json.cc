/*
 * Converts identity records such as import plans, actors, teams and review entries into plain
 * document structs, and defines the JSON codecs that tie the fields of those structs to their key
 * names. Data passes through in two stages: a converter builds a document by value from a const
 * source, then the JsonCodec overload for that document type supplies the key table. The nested
 * converters share small helpers for roles, scopes and string lists, so a change in one helper
 * reaches several documents. The converters keep no state; the only lasting objects are the
 * codecs, each built once on first use.
 */
#include "internal/tevuctl/identity/json.h"

#include <utility>

namespace tevu::tevuctl::identityjson {

namespace json = base::json;

namespace {

// Turns each role into its text form with types::String, keeping the order and any duplicates: two
// roles give two names, and no roles give the default-constructed list through NilWhenEmpty.
// Actor, planned-actor and review documents share this, so a role is spelled the same way in all
// three.
base::List<std::string> RoleNames(std::span<const types::Role> roles) {
  std::vector<std::string> names;
  for (const types::Role& r : roles) names.push_back(types::String(r));
  return NilWhenEmpty(names);
}

// Copies one planned actor field by field. Designated initializers must follow the declaration
// order of PlannedActorDoc, and a field left out here still compiles and simply takes its default,
// so a new document field needs its own line both here and in the codec.
PlannedActorDoc PlannedDoc(const identity::PlannedActor& p) {
  return PlannedActorDoc{.actor_id = p.actor_id,
                         .subject = p.subject,
                         .email = p.email,
                         .name = p.name,
                         .groups = NilWhenEmpty(p.groups),
                         .roles = RoleNames(p.roles),
                         .active = p.active,
                         .changes = NilWhenEmpty(p.changes)};
}

base::List<PlannedActorDoc> PlannedDocs(std::span<const identity::PlannedActor> list) {
  // Starts default-constructed and is only touched by push_back, so an empty input returns the
  // same state that NilWhenEmpty gives for an empty string list.
  base::List<PlannedActorDoc> out;
  for (const identity::PlannedActor& p : list) out.push_back(PlannedDoc(p));
  return out;
}

// Used for both register actors and review actors, so a change to the shape of ScopeDoc shows up
// in both documents. Order is kept and an empty input gives the default-constructed list.
base::List<ScopeDoc> ScopeDocs(std::span<const identity::RegisterScope> scopes) {
  base::List<ScopeDoc> out;
  for (const identity::RegisterScope& s : scopes) {
    // The tier is written as its number, not as a name: a max_tier whose underlying value is 2
    // becomes the integer 2. Renumbering the source values would therefore change the output.
    out.push_back(ScopeDoc{.capability = s.capability,
                           .max_tier = static_cast<int64_t>(s.max_tier),
                           .actions = NilWhenEmpty(s.actions)});
  }
  return out;
}

}  // namespace

// Copies the strings into a new list, so the result does not depend on the storage behind the span
// once the call returns.
base::List<std::string> NilWhenEmpty(std::span<const std::string> items) {
  // Empty input takes the default-constructed list instead of one built from an empty vector. List
  // fields filled by the push_back loops start from that same default, which keeps empty lists
  // uniform across the documents.
  if (items.empty()) return {};
  return base::List<std::string>(std::vector<std::string>(items.begin(), items.end()));
}

// Four of the plan's groups hold full actor records and go through PlannedDocs, while unchanged is
// just a list of strings and goes through NilWhenEmpty. The role mapping is assigned as it stands,
// with no empty-to-default step.
ImportPlanDoc PlanDocOf(const identity::ImportPlan& plan) {
  return ImportPlanDoc{.tenant_id = plan.tenant_id,
                       .source = plan.source,
                       .created = PlannedDocs(plan.created),
                       .updated = PlannedDocs(plan.updated),
                       .deactivated = PlannedDocs(plan.deactivated),
                       .unchanged = NilWhenEmpty(plan.unchanged),
                       .skipped = PlannedDocs(plan.skipped),
                       .role_mapping = plan.role_mapping};
}

// Builds the full register view of an actor. Managers are converted inline because their entries
// need their own document type; the other lists go through the shared helpers.
ActorDoc ActorDocOf(const identity::RegisterActor& a) {
  base::List<ManagerDoc> managers;
  for (const types::ManagerEntry& m : a.managers) {
    // Kind and role become integers here, unlike the actor's own roles, which RoleNames writes as
    // text. A reader of the output therefore sees a manager entry's role as a number but the
    // actor's roles as strings.
    managers.push_back(ManagerDoc{.actor_id = m.actor_id,
                                  .kind = static_cast<int64_t>(m.kind),
                                  .role = static_cast<int64_t>(m.role),
                                  .primary = m.primary});
  }
  // The local managers list is moved in, so it must not be read after this statement.
  return ActorDoc{.actor_id = a.actor_id,
                  .kind = a.kind,
                  .subject = a.subject,
                  .email = a.email,
                  .name = a.name,
                  .sponsor = a.sponsor,
                  .managers = std::move(managers),
                  .groups = NilWhenEmpty(a.groups),
                  .roles = RoleNames(a.roles),
                  .scopes = ScopeDocs(a.scopes),
                  .active = a.active,
                  .source = a.source,
                  .updated_at = a.updated_at,
                  .reports_to = a.reports_to,
                  .team_id = a.team_id,
                  .away = a.away,
                  .successor = a.successor};
}

TeamDoc TeamDocOf(const types::AgentTeam& t) {
  // The member_ids field is a wrapper type, so its underlying vector is taken out first to form
  // the span that NilWhenEmpty expects.
  return TeamDoc{.team_id = t.team_id,
                 .tenant_id = t.tenant_id,
                 .name = t.name,
                 .manager_id = t.manager_id,
                 .lead_actor_id = t.lead_actor_id,
                 .member_ids = NilWhenEmpty(t.member_ids.vector())};
}

// Builds a narrower view than ActorDocOf: it leaves out details such as email, name and managers,
// and adds the entitlements. Roles and scopes use the same helpers, so they look alike in both
// views.
ReviewActorDoc ReviewActorDocOf(const identity::ReviewActor& a) {
  base::List<ReviewEntitlementDoc> ents;
  for (const identity::ReviewEntitlement& e : a.entitlements) {
    // The tier is cast to its integer value, matching how ScopeDocs writes max_tier, so the two
    // can be compared as numbers.
    ents.push_back(ReviewEntitlementDoc{.request_id = e.request_id,
                                        .capability = e.capability,
                                        .tier = static_cast<int64_t>(e.tier),
                                        .expires_at = e.expires_at});
  }
  return ReviewActorDoc{.actor_id = a.actor_id,
                        .kind = a.kind,
                        .subject = a.subject,
                        .sponsor = a.sponsor,
                        .active = a.active,
                        .groups = NilWhenEmpty(a.groups),
                        .roles = RoleNames(a.roles),
                        .scopes = ScopeDocs(a.scopes),
                        .entitlements = std::move(ents)};
}

// The pointer parameter is unnamed and never read; its type alone selects the overload, so a null
// pointer of the right type is enough. The same pattern holds for every JsonCodec overload below.
const json::RecordCodec<PlannedActorDoc>& JsonCodec(const PlannedActorDoc*) {
  using F = PlannedActorDoc;
  // A function-local static is constructed on the first call, with thread-safe initialization, and
  // later calls return the same object. Returning a reference is valid because the codec outlives
  // the call.
  static const json::RecordCodec<F> codec("identity.PlannedActor",
                                          {{"ActorID", &F::actor_id},
                                           {"Subject", &F::subject},
                                           {"Email", &F::email},
                                           {"Name", &F::name},
                                           {"Groups", &F::groups},
                                           {"Roles", &F::roles},
                                           {"Active", &F::active},
                                           {"Changes", &F::changes}},
                                          json::KeyMatch::kExact);
  return codec;
}

// Created, Updated, Deactivated and Skipped all carry PlannedActorDoc elements, so a key changed
// in that codec alters all four groups at once.
const json::RecordCodec<ImportPlanDoc>& JsonCodec(const ImportPlanDoc*) {
  using F = ImportPlanDoc;
  static const json::RecordCodec<F> codec("identity.ImportPlan",
                                          {{"TenantID", &F::tenant_id},
                                           {"Source", &F::source},
                                           {"Created", &F::created},
                                           {"Updated", &F::updated},
                                           {"Deactivated", &F::deactivated},
                                           {"Unchanged", &F::unchanged},
                                           {"Skipped", &F::skipped},
                                           {"RoleMapping", &F::role_mapping}},
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<PlanDoc>& JsonCodec(const PlanDoc*) {
  using F = PlanDoc;
  // Uses snake_case keys and leaves the key-match argument at its default, whereas the codecs with
  // capitalized keys pass kExact. Keep the two styles apart when adding fields.
  static const json::RecordCodec<F> codec(
      "tevuctl.identityPlan",
      {{"dry_run", &F::dry_run}, {"source", &F::source}, {"plan", &F::plan}});
  return codec;
}

const json::RecordCodec<ApplyDoc>& JsonCodec(const ApplyDoc*) {
  using F = ApplyDoc;
  // The key "register" maps to the member register_path, since register is a reserved word in C++
  // and cannot name a member. The key string is what appears in the JSON, so renaming the member
  // leaves the output unchanged.
  static const json::RecordCodec<F> codec("tevuctl.identityApply",
                                          {{"correlation_id", &F::correlation_id},
                                           {"role", &F::role},
                                           {"bootstrap", &F::bootstrap},
                                           {"intent_ids", &F::intent_ids},
                                           {"register", &F::register_path}});
  return codec;
}

const json::RecordCodec<ManagerDoc>& JsonCodec(const ManagerDoc*) {
  using F = ManagerDoc;
  static const json::RecordCodec<F> codec(
      "types.ManagerEntry",
      {{"ActorID", &F::actor_id}, {"Kind", &F::kind}, {"Role", &F::role}, {"Primary", &F::primary}},
      json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ScopeDoc>& JsonCodec(const ScopeDoc*) {
  using F = ScopeDoc;
  // ScopeDocs feeds this document into both ActorDoc and ReviewActorDoc, so these keys belong to
  // two outputs.
  static const json::RecordCodec<F> codec(
      "identity.RegisterScope",
      {{"Capability", &F::capability}, {"MaxTier", &F::max_tier}, {"Actions", &F::actions}},
      json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ActorDoc>& JsonCodec(const ActorDoc*) {
  using F = ActorDoc;
  // Each key is paired with a member by hand. A member missing from this table has no key here
  // even if ActorDocOf fills it, so the struct, the converter and this table must change together.
  static const json::RecordCodec<F> codec("identity.RegisterActor",
                                          {{"ActorID", &F::actor_id},
                                           {"Kind", &F::kind},
                                           {"Subject", &F::subject},
                                           {"Email", &F::email},
                                           {"Name", &F::name},
                                           {"Sponsor", &F::sponsor},
                                           {"Managers", &F::managers},
                                           {"Groups", &F::groups},
                                           {"Roles", &F::roles},
                                           {"Scopes", &F::scopes},
                                           {"Active", &F::active},
                                           {"Source", &F::source},
                                           {"UpdatedAt", &F::updated_at},
                                           {"ReportsTo", &F::reports_to},
                                           {"TeamID", &F::team_id},
                                           {"Away", &F::away},
                                           {"Successor", &F::successor}},
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<TeamDoc>& JsonCodec(const TeamDoc*) {
  using F = TeamDoc;
  static const json::RecordCodec<F> codec("types.AgentTeam",
                                          {{"TeamID", &F::team_id},
                                           {"TenantID", &F::tenant_id},
                                           {"Name", &F::name},
                                           {"ManagerID", &F::manager_id},
                                           {"LeadActorID", &F::lead_actor_id},
                                           {"MemberIDs", &F::member_ids}},
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ShowDoc>& JsonCodec(const ShowDoc*) {
  using F = ShowDoc;
  // As in the ApplyDoc codec, "register" is bound to register_path. These keys are lower case,
  // while the ActorDoc and TeamDoc codecs use capitalized ones, so both styles are in use within
  // this set of documents.
  static const json::RecordCodec<F> codec("tevuctl.identityShow",
                                          {{"tenant", &F::tenant},
                                           {"register", &F::register_path},
                                           {"role_mapping", &F::role_mapping},
                                           {"actors", &F::actors},
                                           {"teams", &F::teams}});
  return codec;
}

const json::RecordCodec<ReviewEntitlementDoc>& JsonCodec(const ReviewEntitlementDoc*) {
  using F = ReviewEntitlementDoc;
  static const json::RecordCodec<F> codec("identity.ReviewEntitlement",
                                          {{"RequestID", &F::request_id},
                                           {"Capability", &F::capability},
                                           {"Tier", &F::tier},
                                           {"ExpiresAt", &F::expires_at}},
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ReviewActorDoc>& JsonCodec(const ReviewActorDoc*) {
  using F = ReviewActorDoc;
  // Has no Email, Name or Managers key, in line with what ReviewActorDocOf fills in.
  static const json::RecordCodec<F> codec("identity.ReviewActor",
                                          {{"ActorID", &F::actor_id},
                                           {"Kind", &F::kind},
                                           {"Subject", &F::subject},
                                           {"Sponsor", &F::sponsor},
                                           {"Active", &F::active},
                                           {"Groups", &F::groups},
                                           {"Roles", &F::roles},
                                           {"Scopes", &F::scopes},
                                           {"Entitlements", &F::entitlements}},
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ReviewCountsDoc>& JsonCodec(const ReviewCountsDoc*) {
  using F = ReviewCountsDoc;
  // Scopes and Entitlements are also keys in the ReviewActorDoc codec, but the two tables are
  // separate, so renaming one does not rename the other.
  static const json::RecordCodec<F> codec("identity.ReviewCounts",
                                          {{"Actors", &F::actors},
                                           {"Humans", &F::humans},
                                           {"Agents", &F::agents},
                                           {"Scopes", &F::scopes},
                                           {"Entitlements", &F::entitlements},
                                           {"Findings", &F::findings}},
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ReviewDoc>& JsonCodec(const ReviewDoc*) {
  using F = ReviewDoc;
  // Spells "actors" and "findings" in lower case, while the ReviewCountsDoc codec has "Actors" and
  // "Findings" under exact matching; the case of each key must be kept as written.
  static const json::RecordCodec<F> codec("tevuctl.identityReview", {{"tenant", &F::tenant},
                                                                     {"reviewer", &F::reviewer},
                                                                     {"role", &F::role},
                                                                     {"outcome", &F::outcome},
                                                                     {"counts", &F::counts},
                                                                     {"findings", &F::findings},
                                                                     {"actors", &F::actors},
                                                                     {"intent_id", &F::intent_id},
                                                                     {"sequence", &F::sequence},
                                                                     {"sealed_at", &F::sealed_at}});
  return codec;
}

}  // namespace tevu::tevuctl::identityjson
