/*
 * Compares the people of a directory with the actors of a register and works out what an import
 * would change, without changing the register. PlanImport walks the people in subject order, and
 * planOneImport puts each into one list of the plan or fails, which ends the whole plan. The actor
 * ids met on the way are shared through a set, from which planAbsentDeactivations then finds the
 * humans the directory no longer names, so it must run last. MembershipByGroup turns group member
 * lists into groups per subject, the shape the planner looks up in its options. ImportOperatorRole
 * separately decides whether an operator may import at all.
 */
#include "internal/identity/plan.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// The only kind of actor an import may touch. Rows of another kind cause an error when a person
// maps to them and are passed over when looking for absentees.
constexpr std::string_view kHuman = "human";

// Names planned but not held (added) and held but not planned (removed),
// each sorted bytewise.
std::pair<std::vector<std::string>, std::vector<std::string>> diffStrings(
    std::span<const std::string> held, std::span<const std::string> planned) {
  // The sets sort the names, which set_difference requires, and drop duplicates. Held {a, b} and
  // planned {b, c, c} give added {c} and removed {a}.
  const std::set<std::string> h(held.begin(), held.end());
  const std::set<std::string> p(planned.begin(), planned.end());
  std::vector<std::string> added, removed;
  std::set_difference(p.begin(), p.end(), h.begin(), h.end(), std::back_inserter(added));
  std::set_difference(h.begin(), h.end(), p.begin(), p.end(), std::back_inserter(removed));
  return {added, removed};
}

// As diffStrings for roles, except that a name outside the vocabulary never
// counts as held by the other side; each list in role order.
std::pair<std::vector<std::string>, std::vector<std::string>> diffRoles(
    std::span<const types::Role> held, std::span<const types::Role> planned) {
  // Collects the roles of one side that the other lacks, each once, and is run in both directions.
  // An invalid role held on both sides is therefore listed as added and as removed, so such a row
  // never compares as equal.
  auto missing = [](std::span<const types::Role> from, std::span<const types::Role> other) {
    std::vector<types::Role> out;
    for (const types::Role& r : from) {
      const bool in_other =
          types::Valid(r) && std::find(other.begin(), other.end(), r) != other.end();
      if (!in_other && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    types::SortRoles(out);
    std::vector<std::string> texts;
    for (const types::Role& r : out) texts.push_back(types::String(r));
    return texts;
  };
  return {missing(planned, held), missing(held, planned)};
}

// Describes each difference as text for the plan. An empty result is what makes planOneImport call
// the actor unchanged.
std::vector<std::string> diffActor(const RegisterActor& row, const PlannedActor& p) {
  std::vector<std::string> changes;
  if (row.subject != p.subject)
    changes.push_back(Sprintf("subject %q -> %q", row.subject, p.subject));
  if (row.email != p.email) changes.push_back(Sprintf("email %q -> %q", row.email, p.email));
  if (row.name != p.name) changes.push_back(Sprintf("name %q -> %q", row.name, p.name));
  if (auto [added, removed] = diffStrings(row.groups, p.groups);
      !added.empty() || !removed.empty()) {
    changes.push_back(Sprintf("groups +%v -%v", added, removed));
  }
  if (auto [added, removed] = diffRoles(row.roles, p.roles); !added.empty() || !removed.empty()) {
    changes.push_back(Sprintf("roles +%v -%v", added, removed));
  }
  // A directory that names no manager is not taken as a wish to clear the one held, so an empty
  // value yields no change.
  if (!p.reports_to.empty() && row.reports_to != p.reports_to) {
    changes.push_back(Sprintf("reports_to %q -> %q", row.reports_to, p.reports_to));
  }
  // Only the return to active is noted here, because planOneImport handles an active row with an
  // inactive person before it calls this.
  if (!row.active && p.active) changes.push_back("reactivate");
  return changes;
}

base::Result<void> planOneImport(const Register& reg, const RoleMapping& mapping,
                                 const Human& person, const PlanOptions& options,
                                 std::set<std::string>& seen, ImportPlan& plan) {
  const std::string subject(TrimSpace(person.subject));
  if (subject.empty()) return Errorf("%w: a directory person carries no subject", ErrInvalid());
  std::string actor_id(TrimSpace(person.actor_id));
  // The id comes from the person, else from the optional callback, else from the subject. A
  // callback that returns only blanks counts as no answer, so subject "ada" then gets the id
  // "ada".
  if (actor_id.empty() && options.actor_id_for_subject) {
    actor_id = std::string(TrimSpace(options.actor_id_for_subject(subject)));
  }
  if (actor_id.empty()) actor_id = subject;
  // Recorded before the outcome is known. An active row whose person is reported inactive would
  // otherwise be listed for deactivation twice, here and again as absent.
  seen.insert(actor_id);

  std::vector<std::string> extra;
  if (auto it = options.memberships.find(subject); it != options.memberships.end()) {
    extra = it->second;
  }
  // Extra memberships are merged before the roles are mapped, so they grant roles just as the
  // person's own groups do.
  std::vector<std::string> groups = UnionGroups(person.groups, extra);
  base::Result<std::vector<types::Role>> roles = mapping.RolesFor(groups);
  if (!roles) return Errorf("%w (person %q)", roles.error(), subject);

  PlannedActor planned{.actor_id = actor_id,
                       .subject = subject,
                       .email = person.email,
                       .name = person.name,
                       .groups = std::move(groups),
                       .roles = std::move(*roles),
                       .active = person.active,
                       .reports_to = std::string(TrimSpace(person.reports_to))};
  const std::optional<RegisterActor> row = reg.Actor(actor_id);
  // Checked before the person's active flag, so even an inactive person cannot map to an actor of
  // another kind.
  if (row && row->kind != kHuman) {
    return Errorf("%w: import of person %q would replace existing %s actor %q", ErrInvalid(),
                  subject, row->kind, actor_id);
  }
  // An inactive person without a row is skipped, since registering an account only to deactivate
  // it would serve nothing.
  if (!row) {
    if (person.active) {
      planned.changes = {"register"};
      plan.created.push_back(std::move(planned));
    } else {
      planned.changes = {"not registered, and the directory reports the account inactive"};
      plan.skipped.push_back(std::move(planned));
    }
    return base::Ok();
  }
  // Deactivation takes precedence over the field comparison, so a changed email or group is not
  // listed in this case.
  if (row->active && !person.active) {
    planned.changes = {"the directory reports the account inactive"};
    plan.deactivated.push_back(std::move(planned));
    return base::Ok();
  }
  // Left here are rows and people that are both active, both inactive, or due for reactivation.
  planned.changes = diffActor(*row, planned);
  if (planned.changes.empty()) {
    plan.unchanged.push_back(actor_id);
  } else {
    plan.updated.push_back(std::move(planned));
  }
  return base::Ok();
}

void planAbsentDeactivations(const Register& reg, const std::set<std::string>& seen,
                             ImportPlan& plan) {
  for (RegisterActor& row : reg.Actors()) {
    // Rows already inactive need no change. If the directory yields no people, the set is empty
    // and every active human of the register is listed.
    if (row.kind != kHuman || !row.active || seen.contains(row.actor_id)) continue;
    plan.deactivated.push_back(PlannedActor{.actor_id = row.actor_id,
                                            .subject = row.subject,
                                            .email = row.email,
                                            .name = row.name,
                                            .groups = std::move(row.groups),
                                            .roles = std::move(row.roles),
                                            .active = false,
                                            .changes = {"absent from the directory snapshot"}});
  }
}

}  // namespace

// Unchanged and skipped people do not count, as they leave nothing to apply.
bool ImportPlan::Empty() const { return created.empty() && updated.empty() && deactivated.empty(); }

std::string ImportPlan::Summary() const {
  return Sprintf("create=%d update=%d deactivate=%d unchanged=%d skipped=%d",
                 static_cast<int64_t>(created.size()), static_cast<int64_t>(updated.size()),
                 static_cast<int64_t>(deactivated.size()), static_cast<int64_t>(unchanged.size()),
                 static_cast<int64_t>(skipped.size()));
}

// Names are trimmed, blanks dropped, duplicates merged and the result sorted. {"ops ", " "} with
// {"dev", "ops"} gives {"dev", "ops"}, so equal memberships compare equal whatever their order.
std::vector<std::string> UnionGroups(std::span<const std::string> direct,
                                     std::span<const std::string> extra) {
  std::set<std::string> out;
  for (std::span<const std::string> list : {direct, extra}) {
    for (const std::string& g : list) {
      std::string_view name = TrimSpace(g);
      if (!name.empty()) out.emplace(name);
    }
  }
  return {out.begin(), out.end()};
}

base::Result<ImportPlan> PlanImport(const Register* reg, std::span<const Human> people,
                                    const PlanOptions& options) {
  if (reg == nullptr) return Errorf("%w: no register to plan against", ErrNotConfigured());
  ImportPlan plan{.tenant_id = reg->TenantID(),
                  .source = options.source,
                  .role_mapping = reg->RoleMappingSnapshot()};
  const std::unique_ptr<RoleMapping> mapping = reg->Mapping();
  std::vector<const Human*> sorted;
  sorted.reserve(people.size());
  // Sorts pointers, so the caller's list is neither copied nor reordered. The sort is stable, so
  // people with equal subjects keep their given order and the same input gives the same plan.
  for (const Human& h : people) sorted.push_back(&h);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Human* a, const Human* b) { return a->subject < b->subject; });
  std::set<std::string> seen;
  for (const Human* h : sorted) {
    if (base::Result<void> ok = planOneImport(*reg, *mapping, *h, options, seen, plan); !ok) {
      return ok.error();
    }
  }
  planAbsentDeactivations(*reg, seen, plan);
  return plan;
}

std::map<std::string, std::vector<std::string>> MembershipByGroup(std::span<const Group> groups,
                                                                  std::span<const Human> people) {
  std::map<std::string, std::string> subject_of;
  for (const Human& h : people) {
    // Groups may name a member by actor id, while the result is keyed by subject. If two people
    // share an id, the later one wins.
    if (!h.actor_id.empty()) subject_of[h.actor_id] = h.subject;
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const Group& g : groups) {
    std::string_view name = TrimSpace(g.name);
    if (name.empty()) name = TrimSpace(g.id);
    if (name.empty()) continue;
    for (const std::string& m : g.members) {
      const std::string member(TrimSpace(m));
      auto it = subject_of.find(member);
      // A member that is no known actor id is taken to be a subject already. With person p1 as
      // "ada" and group "ops" listing both "p1" and "ada", the entry for "ada" receives "ops"
      // twice.
      const std::string subject = it == subject_of.end() ? member : it->second;
      if (subject.empty()) continue;
      out[subject].emplace_back(name);
    }
  }
  // The union with an empty list is used only to sort the names and remove such duplicates.
  for (auto& [subject, names] : out) names = UnionGroups(names, {});
  return out;
}

base::Result<ImportRole> ImportOperatorRole(const Register& reg, std::string_view operator_id) {
  // With an empty register no admin can exist yet, so the first import runs as admin without
  // looking at the operator id, and the bootstrap flag tells the caller so.
  if (reg.Actors().empty()) return ImportRole{.role = types::Role::kAdmin, .bootstrap = true};
  const std::string id(TrimSpace(operator_id));
  const std::optional<RegisterActor> row = reg.Actor(id);
  if (!row) {
    return Errorf(
        "%w: operator %q is not registered; an import must be applied by a registered "
        "admin",
        ErrInvalid(), id);
  }
  // Tested before the roles, so an inactive admin is refused for being inactive.
  if (!row->active) return Errorf("%w: operator %q is inactive", ErrInvalid(), id);
  if (std::find(row->roles.begin(), row->roles.end(), types::Role::kAdmin) != row->roles.end()) {
    return ImportRole{.role = types::Role::kAdmin, .bootstrap = false};
  }
  return types::RoleRefusal(types::Role::kAdmin, row->roles, "importing the directory");
}

}  // namespace tevu::identity
