// Spec readers, declared scopes, plan-step guards and the role checks every
// Google adapter shares. Nothing here calls Google.
#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

// The clause starts with a space and " and", so a caller puts "%s" directly after a word. For a
// blank admin it is empty and the sentence closes up with no gap.
std::string AdminClause(std::string_view delegated_admin) {
  const std::string_view admin = TrimSpace(delegated_admin);
  if (admin.empty()) return "";
  return " and the credential must impersonate " + std::string(admin) +
         " (Google's domain-wide delegation requires a subject); TEVU does not perform the OAuth "
         "exchange and does not claim to have verified that the delegation exists";
}

}  // namespace

std::string ScopeURL(std::string_view name) {
  return std::string(kScopePrefix) + std::string(name);
}

// Separators are comma, space, tab and newline, in any mix. "a, b,,a" gives {a, b}: the empty
// pieces are dropped by flush and the set absorbs the repeat.
ScopeSet ParseScopes(std::string_view raw) {
  ScopeSet out;
  std::string piece;
  auto flush = [&] {
    if (std::string_view t = TrimSpace(piece); !t.empty()) out.scopes.insert(std::string(t));
    piece.clear();
  };
  for (char ch : raw) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n') {
      flush();
    } else {
      piece.push_back(ch);
    }
  }
  // The last scope usually has no separator after it, so without this call "a,b" would yield only
  // a.
  flush();
  return out;
}

// A missing declaration and an empty one both leave every required scope in `missing`, but only
// the empty one sets declared_ok, and Refusal words the two cases differently. With declared "a"
// and required {b, a, b}, `required` becomes {a, b} and `missing` {b}, in sorted order.
ScopeCheck ScopeCheckOf(const std::optional<std::string>& declared,
                        const std::vector<std::string>& required) {
  ScopeCheck check;
  check.required = DedupeSorted(required);
  check.declared_ok = declared.has_value();
  if (declared) check.declared = ParseScopes(*declared);
  for (const std::string& scope : check.required) {
    if (!check.declared.Has(scope)) check.missing.push_back(scope);
  }
  return check;
}

Precondition ScopeCheck::Precondition(std::string_view delegated_admin) const {
  // The qualifier is needed: inside this member function the plain name Precondition finds the
  // method, not the type.
  surface::Precondition p;
  p.kind = "api";
  p.name = "domain-wide delegation: " + Join(required, ", ");
  p.required = true;
  p.satisfied = Satisfied();
  if (p.satisfied) {
    p.detail =
        Sprintf("the operator declares these scopes as granted%s", AdminClause(delegated_admin));
  } else {
    p.detail = Sprintf(
        "the service account must be authorized for these OAuth scopes%s; declare them with "
        "--spec %s=<comma-separated scopes>, exactly as the Admin console lists them",
        AdminClause(delegated_admin), "scopes");
  }
  return p;
}

// An empty text means there is nothing to refuse. Otherwise the answer depends on declared_ok: a
// declaration that falls short names the missing scopes, while no declaration at all shows the
// flag to pass.
std::string ScopeCheck::Refusal() const {
  if (Satisfied()) return "";
  if (declared_ok) {
    return Sprintf(
        "the declared domain-wide delegation does not include %s; the calls this plan makes need "
        "%s, so grant the missing scope in the Admin console (Security > Access and data control "
        "> API controls > Domain-wide delegation) and re-plan",
        Join(missing, ", "), Join(required, ", "));
  }
  // Joined with a bare "," rather than ", " so that the printed --spec value is one shell word
  // that ParseScopes splits back into the same scopes.
  return Sprintf(
      "the Google API scopes this plan needs were not declared, so the plan cannot check the "
      "service account's domain-wide delegation and fails closed; pass --spec %s=%s (the exact "
      "scope strings an administrator grants in the Admin console), or the first call will fail "
      "with a 403",
      "scopes", Join(required, ","));
}

namespace internal_google {

// Only "true", in any letter case, counts. An absent value, "1" and "yes" are all false.
bool BoolValue(const std::optional<std::string>& v) {
  return v.has_value() && base::text::EqualFold(*v, "true");
}

// The result is one of three lower-case names, the form RoleLabel compares against. "Owner" gives
// "owner"; an absent or unknown role such as "admin" falls to "member", the least of the three,
// instead of raising an error.
std::string MemberRoleOf(const std::optional<std::string>& role) {
  if (!role) return "member";
  std::string r = base::text::ToLower(*role);
  if (r == "owner" || r == "manager" || r == "member") return r;
  return "member";
}

Error NoMember(std::string_view surface_id, std::string_view what) {
  return Errorf(
      "%w: surface %q records neither %q nor %q, so this adapter cannot say whose "
      "membership to %s",
      ErrBadRequest(), surface_id, "member", "principal", what);
}

// "spaces/AAA" and "AAA" both give "AAA", so a caller can add the prefix itself without doubling
// it.
std::string SpaceIDPath(std::string_view space) {
  return std::string(base::text::TrimPrefix(TrimSpace(space), "spaces/"));
}

std::string KindNames(const std::vector<types::ResourceKind>& kinds) {
  std::vector<std::string> names;
  names.reserve(kinds.size());
  for (types::ResourceKind k : kinds) names.push_back(KindString(k));
  return Join(names, ", ");
}

// Entries are trimmed before they are compared, so {" b", "a", "b", ""} gives {a, b}. The set's
// order makes messages built from the list independent of the order in which scopes were asked
// for.
std::vector<std::string> DedupeSorted(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  for (const std::string& s : list) {
    if (std::string_view t = TrimSpace(s); !t.empty()) seen.insert(std::string(t));
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

// Call this before the action it guards. It succeeds when the plan holds step `id`; otherwise the
// refusal wraps ErrPlanRefused and names both the action and the absent step.
base::Result<void> RequirePlanStep(const ProvisioningPlan& plan, std::string_view id,
                                   std::string_view action) {
  if (PlanHasStep(plan, id)) return {};
  return Errorf(
      "%w: plan %s declares %s but carries no %q step, so this adapter will not act outside the "
      "plan that was approved; re-plan rather than applying a plan whose steps were edited",
      ErrPlanRefused(), plan.plan_id, action, id);
}

const std::set<std::string>& DirectoryPlanSteps() {
  static const std::set<std::string> steps = {
      "directory/ensure-org-unit", "directory/ensure-user",  "directory/set-alias",
      "directory/assign-license",  "directory/ensure-group", "directory/ensure-member"};
  return steps;
}

std::string OrgUnitLabel(std::string_view path) {
  return TrimSpace(path).empty() ? std::string("/ (the root organizational unit)")
                                 : std::string(path);
}

// Chat has one elevated role here, so owner and manager both become ROLE_MANAGER and cannot be
// told apart afterwards. Any other text becomes ROLE_MEMBER.
std::string ChatRole(std::string_view plan_role) {
  const std::string r = base::text::ToLower(plan_role);
  return r == "owner" || r == "manager" ? "ROLE_MANAGER" : "ROLE_MEMBER";
}

std::string DirectoryRole(std::string_view plan_role) {
  const std::string r = base::text::ToLower(plan_role);
  if (r == "owner") return "OWNER";
  if (r == "manager") return "MANAGER";
  return "MEMBER";
}

// The comparison is exact, unlike in ChatRole and DirectoryRole, so pass a lower-case role such as
// MemberRoleOf returns.
std::string RoleLabel(std::string_view plan_role) {
  if (plan_role == "owner") return "an owner";
  if (plan_role == "manager") return "a manager";
  return "a member";
}

// `want` is already a Chat role, as ChatRole gives it, not a plan role. A blank `have` counts as
// ROLE_MEMBER. The match is equality, not rank: ROLE_MANAGER does not satisfy ROLE_MEMBER.
bool ChatRoleSatisfied(std::string_view have, std::string_view want) {
  std::string_view h = TrimSpace(have);
  if (h.empty()) h = "ROLE_MEMBER";
  return base::text::EqualFold(h, TrimSpace(want));
}

// Here `want` is a plan role and is mapped before the comparison. A blank `have` counts as MEMBER,
// and a higher role is no match: "OWNER" against "member" is false.
bool DirectoryRoleSatisfied(std::string_view have, std::string_view want) {
  std::string_view h = TrimSpace(have);
  if (h.empty()) h = "MEMBER";
  return base::text::EqualFold(h, DirectoryRole(want));
}

base::Error RoleDriftErr(std::string_view kind, std::string_view member, std::string_view have,
                         std::string_view want) {
  return Errorf(
      "%w: %s is already in the %s as %s, not %s; changing a membership role is a modification, "
      "not a re-apply",
      ErrPlanRefused(), member, kind, have, want);
}

// The bool says whether the Inspection is an answer. It is true for an absent member and for one
// with another role; false comes with an empty Inspection and means that the member holds the
// wanted role, so the caller has to build its own result.
std::pair<Inspection, bool> DirectoryMemberInspection(std::string_view ref, std::string_view group,
                                                      std::string_view member,
                                                      std::string_view have, std::string_view want,
                                                      bool found) {
  if (!found) {
    return {Absent(Sprintf("%s is not a member of %s", member, group)), true};
  }
  // A member with the wrong role is reported as found but suspended, which keeps role drift
  // distinct from absence.
  Inspection in{.state = State::kSuspended, .provider_ref = std::string(ref), .found = true};
  if (DirectoryRoleSatisfied(have, want)) return {Inspection{}, false};
  in.detail =
      BoundedDetail(Sprintf("%s is in %s as %s, not %s", member, group, have, DirectoryRole(want)));
  return {in, true};
}

// The pointer parameter is unnamed and never read; its type alone selects the overload. The codec
// is a function-local static, built on first use, so the returned reference stays valid.
const base::json::RecordCodec<CIMemberKey>& JsonCodec(const CIMemberKey*) {
  static const base::json::RecordCodec<CIMemberKey> codec("google.ciMemberKey",
                                                          {{"id", &CIMemberKey::id}});
  return codec;
}
const base::json::RecordCodec<CIMembershipRole>& JsonCodec(const CIMembershipRole*) {
  static const base::json::RecordCodec<CIMembershipRole> codec("google.ciMembershipRole",
                                                               {{"name", &CIMembershipRole::name}});
  return codec;
}
const base::json::RecordCodec<CIMembership>& JsonCodec(const CIMembership*) {
  static const base::json::RecordCodec<CIMembership> codec(
      "google.ciMembership", {
                                 {"name", &CIMembership::name},
                                 {"preferredMemberKey", &CIMembership::preferred_member_key},
                                 {"roles", &CIMembership::roles},
                             });
  return codec;
}

// A Cloud Identity membership carries a list of roles, and one match is enough: {MEMBER, OWNER}
// satisfies both "member" and "owner". An empty list satisfies nothing, not even "member", unlike
// a blank role in DirectoryRoleSatisfied.
bool CIRolesSatisfied(const std::vector<CIMembershipRole>& have, std::string_view want) {
  const std::string role = DirectoryRole(want);
  return std::any_of(have.begin(), have.end(), [&](const CIMembershipRole& r) {
    return base::text::EqualFold(TrimSpace(r.name), role);
  });
}

// Follows the same pair convention as DirectoryMemberInspection, but decides on the whole role
// list.
std::pair<Inspection, bool> CIMemberInspection(std::string_view ref, std::string_view group,
                                               std::string_view member, const CIMembership& have,
                                               std::string_view want, bool found) {
  if (!found) {
    return {Absent(Sprintf("%s is not a member of Cloud Identity group %s", member, group)), true};
  }
  Inspection in{.state = State::kSuspended, .provider_ref = std::string(ref), .found = true};
  if (CIRolesSatisfied(have.roles, want)) return {Inspection{}, false};
  // Only the first role goes into the detail, though all were checked. The empty test must come
  // first, since roles[0] on an empty vector is undefined.
  const std::string first = have.roles.empty() ? "no matching role" : have.roles[0].name;
  in.detail = BoundedDetail(Sprintf("%s is in Cloud Identity group %s as %s, not %s", member, group,
                                    first, DirectoryRole(want)));
  return {in, true};
}

}  // namespace internal_google

}  // namespace tevu::surface::google
