// The plan-first directory import: what an import would do to a tenant's
// register, person by person. Planning writes nothing.
//
//   auto people = source.Users(ctx);
//   auto groups = source.Groups(ctx);
//   PlanOptions opts{.source = "people.csv",
//                    .memberships = MembershipByGroup(*groups, *people)};
//   base::Result<ImportPlan> plan = PlanImport(&reg, *people, opts);
//   std::cout << plan->Summary();
//
// The directory decides about people only: agents are never created,
// changed or deactivated, and a person whose actor id belongs to an agent
// stops the plan. Roles come only from groups through the register's
// group-to-role mapping; one unmapped group stops the plan. An active person
// of the register missing from the snapshot is planned for deactivation.
// The first refusal ends planning and no partial plan is returned.
//
// Planning reads the register through its own read operations (each under
// its read lock) and looks roles up in a private copy of the mapping, so a
// mapping change during planning does not affect the plan.
#ifndef TEVU_INTERNAL_IDENTITY_PLAN_H_
#define TEVU_INTERNAL_IDENTITY_PLAN_H_

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/identity/ports.h"
#include "internal/identity/register.h"
#include "internal/types/role.h"

namespace tevu::identity {

// One person as the import sees them.
struct PlannedActor {
  std::string actor_id;  // the register id the person is filed under
  std::string subject;   // trimmed
  std::string email;
  std::string name;
  std::vector<std::string> groups;   // trimmed, unique, bytewise
  std::vector<types::Role> roles;    // from the mapping, unique, vocabulary order
  bool active = false;               // false for a person deactivated because absent
  std::vector<std::string> changes;  // why the person is in its list
  // The person they report to, trimmed, as the directory names them; empty
  // when it names nobody, which leaves the register's as it is.
  std::string reports_to;
  friend bool operator==(const PlannedActor&, const PlannedActor&) = default;
};

struct ImportPlan {
  std::string tenant_id;
  std::string source;
  std::vector<PlannedActor> created;
  std::vector<PlannedActor> updated;
  // First the people the directory reports inactive (by subject), then the
  // registered active people it leaves out (by actor id).
  std::vector<PlannedActor> deactivated;
  std::vector<std::string> unchanged;  // actor ids
  std::vector<PlannedActor> skipped;
  // The mapping at planning time, for display only.
  std::map<std::string, std::vector<std::string>> role_mapping;

  // True when nothing would be created, updated or deactivated.
  bool Empty() const;
  // "create=%d update=%d deactivate=%d unchanged=%d skipped=%d".
  std::string Summary() const;
};

struct PlanOptions {
  std::string source;  // copied into the plan
  // Subject to group names known apart from the people (MembershipByGroup).
  std::map<std::string, std::vector<std::string>> memberships;
  // The actor id of a person whose source gives none; without it, or when it
  // answers blank, the person is filed under the subject.
  std::function<std::string(std::string_view subject)> actor_id_for_subject;
};

// Refusals (the plan is then empty): no register (ErrNotConfigured, "%w: no
// register to plan against"); a person without a subject ("%w: a directory
// person carries no subject"); a group the mapping refuses ("%w (person
// %q)" around the mapping's refusal, ErrUnmappedGroup for an unmapped one);
// a person filed under a row that is not a person ("%w: import of person %q
// would replace existing %s actor %q").
[[nodiscard]] base::Result<ImportPlan> PlanImport(const Register* reg,
                                                  std::span<const Human> people,
                                                  const PlanOptions& options);

// Subject to the names of the groups that list it. Members are taken as
// actor ids of `people` when they are one, otherwise as subjects; a group is
// named by its trimmed name, else its trimmed id, else ignored.
std::map<std::string, std::vector<std::string>> MembershipByGroup(std::span<const Group> groups,
                                                                  std::span<const Human> people);

// The role under which `operator_id` applies an import. An empty register
// (no people, no agents) is a bootstrap: "admin" for anybody. Otherwise the
// operator must be a registered, active admin; refusals: "%w: operator %q is
// not registered; an import must be applied by a registered admin", "%w:
// operator %q is inactive" (ErrInvalid) and the role refusal for
// "importing the directory" (types::RoleRefusalError).
struct ImportRole {
  types::Role role;
  bool bootstrap = false;
};
[[nodiscard]] base::Result<ImportRole> ImportOperatorRole(const Register& reg,
                                                          std::string_view operator_id);

// The groups of both lists, trimmed, blanks dropped, each once, bytewise.
std::vector<std::string> UnionGroups(std::span<const std::string> direct,
                                     std::span<const std::string> extra);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_PLAN_H_
