/*
 * Gives an agent a Google Workspace identity: an account, a group membership or both, with an
 * optional org unit, alias and licence. Plan looks up what exists and turns the spec into
 * preconditions, refusals and steps. Apply checks that the plan still lists the steps its spec
 * calls for, then works through org unit, account, alias, licence and group, looking before each
 * write and gathering results in one shared DirectoryApply record. Revoke removes the membership
 * and suspends the account, and inspection reads both back. All of them derive the member and the
 * handle through the same helpers, so a surface keeps one name throughout its life.
 */
#include "internal/surface/google/directory.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/licensing.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

// These ids tie a planned step to the code that performs it: AppendSteps writes them,
// RefuseUnapprovedSteps demands them and the apply helpers report under them. The last two, for
// removal and suspension, are used by Revoke alone and do not appear among the steps AppendSteps
// builds.
constexpr std::string_view kStepOrgUnit = "directory/ensure-org-unit";
constexpr std::string_view kStepUser = "directory/ensure-user";
constexpr std::string_view kStepAlias = "directory/set-alias";
constexpr std::string_view kStepLicense = "directory/assign-license";
constexpr std::string_view kStepGroup = "directory/ensure-group";
constexpr std::string_view kStepMember = "directory/ensure-member";
constexpr std::string_view kStepRemoveMember = "directory/remove-member";
constexpr std::string_view kStepSuspend = "directory/suspend";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Workspace directory";

// A function-local static is built on first use, which avoids depending on the initialization
// order of kind constants in other translation units. The same list decides what is served and
// what the error message names.
const std::vector<types::ResourceKind>& DirectoryKinds() {
  static const std::vector<types::ResourceKind> kinds = {kKindMailbox, kKindChatHandle,
                                                         kKindDesktop, kKindBrowserProfile};
  return kinds;
}

bool IsDirectoryKind(types::ResourceKind k) {
  for (types::ResourceKind served : DirectoryKinds()) {
    if (served == k) return true;
  }
  return false;
}

// The %w keeps ErrBadRequest inside the error, so a caller can test for the class and need not
// read the text.
Error UnservedKind(types::ResourceKind k) {
  return Errorf("%w: the Workspace directory adapter serves %s, not %s", ErrBadRequest(),
                KindNames(DirectoryKinds()), KindString(k));
}

// Org unit paths are compared with their trailing slashes off: "/Agents/" and "/Agents" are one
// unit. The root "/" becomes an empty string, so both sides of a comparison must go through here.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The member a group part names: "member", then the upn, then the principal.
template <typename Src>
std::string MemberOf(const Src& src, std::string_view principal) {
  // Src is a request, a plan or a surface. The order has to be the same for all three, or Revoke
  // would look for a different member than Apply added. With no "member" but a upn, the account
  // itself joins the group; the principal serves only when both are absent.
  return FirstNonEmpty(
      {src.SpecValue("member").value_or(""), src.SpecValue("upn").value_or(""), principal});
}

// The surface's handle: the account when there is one; otherwise the group
// and the member together, because one group holds many agents' surfaces and
// each needs a handle of its own in the register.
std::string Handle(const std::optional<std::string>& upn, const std::optional<std::string>& group,
                   std::string_view member) {
  // With an account u in group g the handle is just u. Without an account, group g and member m
  // give "g/members/m", and two agents in g therefore get two handles.
  if (upn) return *upn;
  if (!group) return "";
  if (member.empty()) return *group;
  return *group + "/members/" + std::string(member);
}

std::vector<std::string> RequiredScopes(const ProvisioningRequest& r) {
  // The user scope is asked for even by a plan that names only a group; the others follow from the
  // spec, and a group needs two because the group and its members have separate scopes.
  std::vector<std::string> out = {ScopeURL("admin.directory.user")};
  if (r.SpecValue("org_unit")) out.push_back(ScopeURL("admin.directory.orgunit"));
  if (r.SpecValue("group")) {
    out.push_back(ScopeURL("admin.directory.group"));
    out.push_back(ScopeURL("admin.directory.group.member"));
  }
  if (r.SpecValue("license")) out.push_back(ScopeURL("apps.licensing"));
  return out;
}

// What Plan has already settled, handed to AppendSteps. An absent setting arrives as an empty
// string, so the has_ flags carry the difference between absent and given.
struct StepInput {
  std::string upn;
  std::string group;
  std::string customer_id;
  std::string org_path;
  bool has_upn = false;
  bool has_group = false;
  bool has_org_unit = false;
  bool create_org_unit = false;
};

// Lists the steps in the order in which Apply performs them. Each condition here has a counterpart
// in RefuseUnapprovedSteps, and the two must change together, or Apply would refuse the plans that
// Plan makes.
void AppendSteps(ProvisioningPlan& plan, const ProvisioningRequest& r, const StepInput& in) {
  const std::string& tenant = r.tenant_id;
  // A unit that is declared without the create flag gets no step. It is then a precondition that
  // PlanOrgUnit checks, not work that the plan will do.
  if (in.has_org_unit && in.create_org_unit) {
    plan.steps.push_back(
        NewStep(kStepOrgUnit, "create", in.org_path,
                Sprintf("create the organizational unit %s when it does not exist", in.org_path),
                "POST", "/admin/directory/v1/customer/{customerId}/orgunits",
                "orgunit:" + tenant + ":" + in.customer_id + ":" + in.org_path));
  }
  if (in.has_upn) {
    plan.steps.push_back(NewStep(
        kStepUser, "create", in.upn,
        Sprintf("create the Workspace account %s when it does not exist, and place it in %s",
                in.upn, OrgUnitLabel(in.org_path)),
        "POST", "/admin/directory/v1/users", "user:" + tenant + ":" + in.upn));
    // An alias hangs on an account, so it is looked at only when there is a upn; a plan with
    // nothing but a group gets no alias step.
    if (std::optional<std::string> alias = r.SpecValue("alias")) {
      plan.steps.push_back(NewStep(kStepAlias, "configure", *alias,
                                   Sprintf("add %s as an email alias of %s", *alias, in.upn),
                                   "POST", "/admin/directory/v1/users/{userKey}/aliases",
                                   "alias:" + tenant + ":" + in.upn + ":" + *alias));
    }
  }
  if (std::optional<std::string> license = r.SpecValue("license")) {
    // The licence goes to the account if one is declared and to the principal otherwise.
    // ApplyLicense makes the same choice, so the approved text names the real assignee.
    const std::string assignee = FirstNonEmpty({in.upn, r.principal});
    const std::string label = LicenceLabel(*license, r.SpecValue("license_name").value_or(""));
    // The key takes the licence in lower case, so two spellings that differ only in case count as
    // the same assignment, while the step's object keeps the spelling of the spec.
    Step s = NewStep(kStepLicense, "license", *license, Sprintf("assign %s to %s", label, assignee),
                     "POST", "/apps/licensing/v1/product/{productId}/sku/{skuId}/user",
                     "license:" + tenant + ":" + assignee + ":" + base::text::ToLower(*license));
    s.license = label;
    plan.steps.push_back(std::move(s));
  }
  if (in.has_group) {
    plan.steps.push_back(NewStep(kStepGroup, "create", in.group,
                                 Sprintf("create the group %s when it does not exist", in.group),
                                 "POST", "/admin/directory/v1/groups",
                                 "group:" + tenant + ":" + in.group));
    // Derived through MemberOf as in ApplyGroup, so the step that is approved and the membership
    // that is added name the same member.
    const std::string member = MemberOf(r, r.principal);
    plan.steps.push_back(
        NewStep(kStepMember, "invite", member,
                Sprintf("add %s to the group %s as %s", member, in.group, RoleLabel(MemberRole(r))),
                "POST", "/admin/directory/v1/groups/{groupKey}/members",
                "member:" + tenant + ":" + in.group + ":" + member));
  }
}

// The organizational unit precondition (and refusal) of a plan.
base::Result<void> PlanOrgUnit(const base::Context* ctx, const Client& c,
                               const ProvisioningRequest& r, ProvisioningPlan& plan,
                               std::string_view customer_id, const std::string& path, bool create) {
  // Starts out unsatisfied, and only the create branch or a successful lookup changes that. When
  // the unit cannot be checked, it stays false and a refusal is added.
  Precondition p{.kind = "directory", .name = path, .required = true};
  if (create) {
    p.satisfied = true;
    p.detail =
        Sprintf("the plan will create the organizational unit %s when it does not exist", path);
  } else if (!customer_id.empty()) {
    // The lookup needs the customer id, which is either declared or taken from the existing
    // account. A failed call is returned as an error, since it says nothing about whether the unit
    // exists.
    base::Result<Found<OrgUnit>> unit = FindOrgUnit(ctx, c, r.tenant_id, customer_id, path);
    if (!unit) return unit.error();
    // Both parts are needed: a reply that was found but carries no path does not count as an
    // existing unit.
    p.satisfied = unit->second && !unit->first.org_unit_path.empty();
    p.detail = Sprintf("the organizational unit %s must already exist", path);
    if (!p.satisfied) {
      plan.refusals.push_back(
          Sprintf("organizational unit %s does not exist in tenant %s; create it first, or plan "
                  "with --spec %s=true",
                  path, r.tenant_id, "create_org_unit"));
    }
  } else {
    p.detail = Sprintf(
        "the organizational unit %s is declared and cannot be checked without a Workspace account "
        "id (--spec %s)",
        path, "customer_id");
    // Not being able to check is treated like a missing unit. Letting it through would hand an
    // operator a plan whose placement nobody had verified.
    plan.refusals.push_back(
        Sprintf("the plan cannot check that the organizational unit %s exists, so it fails closed: "
                "supply --spec %s=<the Workspace account id>",
                path, "customer_id"));
  }
  // Pushed for each of the three outcomes, so a plan shows the precondition even when it also
  // carries the refusal.
  plan.preconditions.push_back(std::move(p));
  return {};
}

base::Result<void> PlanLicense(const base::Context* ctx, const Client& c,
                               const ProvisioningRequest& r, ProvisioningPlan& plan,
                               std::string_view customer_id) {
  std::optional<std::string> raw = r.SpecValue("license");
  // No licence declared means no precondition, no refusal and no call.
  if (!raw) return {};
  base::Result<License> license = ParseLicense(*raw);
  if (!license) return license.error();
  const std::string name = r.SpecValue("license_name").value_or("");
  base::Result<LicenseCheck> check = CheckLicense(ctx, c, r.tenant_id, customer_id, *license, name);
  if (!check) return check.error();
  plan.preconditions.push_back(check->Precondition(r.tenant_id));
  // An empty refusal text means there is nothing against the licence. Only then is its label
  // listed among the plan's licences; the precondition goes in either way.
  if (std::string refusal = check->Refusal(r.tenant_id); !refusal.empty()) {
    plan.refusals.push_back(std::move(refusal));
  } else {
    plan.licenses.push_back(check->license.Label(name));
  }
  return {};
}

// The working record the apply steps share.
struct DirectoryApply {
  // The step results are appended as the helpers finish, so their order is the order of the work.
  Result res;
  // Set only after a write has succeeded. Apply hands it to Settled along with both wordings, one
  // for a registration and one for an identity that was already in place.
  bool mutated = false;
  // Taken from the plan, and when empty there, from an existing account by ApplyOrgUnit or
  // ApplyUser. CheckLicense reads it afterwards, which is one reason the licence comes after the
  // account.
  std::string customer_id;
};

// Runs before the account is touched, because a user cannot be placed in a unit that does not
// exist yet.
base::Result<void> ApplyOrgUnit(const base::Context* ctx, const Client& c,
                                const ProvisioningPlan& plan, DirectoryApply& w) {
  std::optional<std::string> path = plan.SpecValue("org_unit");
  if (!path) return {};
  const std::optional<std::string> upn = plan.SpecValue("upn");
  // The account is looked up here just for its customer id. When it does not exist either, the id
  // stays empty and the check below refuses the plan.
  if (w.customer_id.empty() && upn) {
    base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, c, plan.tenant_id, *upn);
    if (!user) return user.error();
    if (user->second) w.customer_id = user->first.customer_id;
  }
  // Org units are addressed by customer, so without an id neither the lookup nor the create can be
  // made.
  if (TrimSpace(w.customer_id).empty()) {
    return Errorf("%w: the plan places %s in %s but names no Workspace account id",
                  ErrPlanRefused(), FirstNonEmpty({upn.value_or(""), plan.principal}), *path);
  }
  base::Result<Found<OrgUnit>> unit = FindOrgUnit(ctx, c, plan.tenant_id, w.customer_id, *path);
  if (!unit) return unit.error();
  if (unit->second) {
    w.res.steps.push_back(
        StepDone(kStepOrgUnit, "create", *path, false, "the organizational unit already exists"));
    return {};
  }
  // The unit may have been there at planning time and be gone now. It is created only if the plan
  // said so; otherwise the approval does not cover it.
  if (!BoolSpec(plan, "create_org_unit")) {
    return Errorf(
        "%w: organizational unit %s does not exist in tenant %s; the plan's directory precondition "
        "is not met",
        ErrPlanRefused(), *path, plan.tenant_id);
  }
  // For "/Agents/Sales" this gives the name "Sales" and the parent "/Agents", the two separate
  // fields that the create call takes.
  const auto [name, parent] = SplitOrgUnitPath(*path);
  Value body = Value::EmptyObject();
  body.Set("name", Value::FromString(name));
  body.Set("parentOrgUnitPath", Value::FromString(parent));
  body.Set("description", Value::FromString("TEVU agent organizational unit"));
  base::Result<OrgUnit> made = CreateOrgUnit(ctx, c, plan.tenant_id, w.customer_id, body);
  if (!made) return made.error();
  w.mutated = true;
  w.res.steps.push_back(StepDone(kStepOrgUnit, "create", *path, true, "", *path));
  return {};
}

// Apply acts only inside the steps that were approved: none outside the
// adapter's own, and each one the plan's settings call for present.
base::Result<void> RefuseUnapprovedSteps(const ProvisioningPlan& plan,
                                         const std::optional<std::string>& upn,
                                         const std::optional<std::string>& group) {
  // Steps the adapter does not know are turned away first, so the table below only has to look for
  // missing ones.
  if (base::Result<void> ok = RefuseForeignPlanSteps(plan, DirectoryPlanSteps()); !ok) {
    return ok.error();
  }
  struct Need {
    bool when;
    std::string_view id;
    std::string_view action;
  };
  const bool has_alias = plan.SpecValue("alias").has_value();
  // Each row pairs a setting with the step that must be listed for it. A plan with a upn, an alias
  // and no group needs the account and alias steps, and the two group rows are skipped. A declared
  // unit needs its step only when the create flag is set.
  const Need needs[] = {
      {plan.SpecValue("org_unit") && BoolSpec(plan, "create_org_unit"), kStepOrgUnit,
       "the organizational unit"},
      {upn.has_value(), kStepUser, "the Workspace account"},
      {upn.has_value() && has_alias, kStepAlias, "the alias"},
      {plan.SpecValue("license").has_value(), kStepLicense, "the licence"},
      {group.has_value(), kStepGroup, "the group"},
      {group.has_value(), kStepMember, "the group membership"},
  };
  for (const Need& n : needs) {
    if (!n.when) continue;
    if (base::Result<void> ok = RequirePlanStep(plan, n.id, n.action); !ok) return ok.error();
  }
  return {};
}

// An existing account adopted, corrected only in org unit and display name.
base::Result<void> CorrectUser(const base::Context* ctx, const Client& c,
                               const ProvisioningPlan& plan, std::string_view upn,
                               const WorkspaceUser& account, DirectoryApply& w) {
  const std::optional<std::string> org_unit = plan.SpecValue("org_unit");
  const std::optional<std::string> display = plan.SpecValue("display_name");
  Value fix = Value::EmptyObject();
  bool correct = false;
  // Case and trailing slashes do not count, so a declared "/agents/" matches an account in
  // "/Agents" and causes no write.
  if (org_unit && !base::text::EqualFold(TrimTrailingSlashes(account.org_unit_path),
                                         TrimTrailingSlashes(*org_unit))) {
    fix.Set("orgUnitPath", Value::FromString(*org_unit));
    correct = true;
  }
  const std::string_view full = TrimSpace(account.name.full_name);
  // A blank full name from Google is no evidence of a difference, so the name is corrected only
  // when the account reports one that differs from the declaration.
  if (display && !full.empty() && !base::text::EqualFold(full, *display)) {
    Value name = Value::EmptyObject();
    // Only the full name is sent. The given and family names are used when an account is created
    // and are not compared afterwards.
    name.Set("fullName", Value::FromString(*display));
    fix.Set("name", std::move(name));
    correct = true;
  }
  const std::string who(upn);
  // With no difference the step is recorded as not performed and mutated stays as it was, which
  // keeps a repeated apply free of writes.
  if (!correct) {
    w.res.steps.push_back(StepDone(kStepUser, "create", who, false,
                                   "the account already exists and matches the declaration", who));
    return {};
  }
  // Both corrections travel in one update, so the step has a single result to report.
  base::Result<WorkspaceUser> updated = UpdateUser(ctx, c, plan.tenant_id, upn, fix);
  if (!updated) return updated.error();
  w.mutated = true;
  w.res.steps.push_back(
      StepDone(kStepUser, "create", who, true,
               "the existing account was corrected to the declared org unit or display name", who));
  return {};
}

// A new account, created without a password.
base::Result<WorkspaceUser> CreateAccount(const base::Context* ctx, const Client& c,
                                          const ProvisioningPlan& plan, std::string_view upn,
                                          DirectoryApply& w) {
  // The body holds what the spec declares and no password. A domain that insists on one answers
  // with an error, which PasswordRefusal turns into advice.
  Value body = Value::EmptyObject();
  body.Set("primaryEmail", Value::FromString(std::string(upn)));
  Value name = Value::EmptyObject();
  bool named = false;
  // Pairs each spec key with the field name Google uses for it. The named flag keeps an empty name
  // object out of the body when none of the three is declared.
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::string_view>{"given_name", "givenName"},
        {"family_name", "familyName"},
        {"display_name", "fullName"}}) {
    if (std::optional<std::string> v = plan.SpecValue(key)) {
      name.Set(std::string(field), Value::FromString(*v));
      named = true;
    }
  }
  if (named) body.Set("name", std::move(name));
  if (std::optional<std::string> org_unit = plan.SpecValue("org_unit")) {
    body.Set("orgUnitPath", Value::FromString(*org_unit));
  }
  base::Result<WorkspaceUser> made = CreateUser(ctx, c, plan.tenant_id, body);
  if (!made) return PasswordRefusal(made.error(), upn);
  // A reply without an address is not accepted as a created account: the alias and the licence
  // that follow need one to attach to. The check comes before mutated is set and the step is
  // recorded.
  if (TrimSpace(made->primary_email).empty()) {
    return Errorf(
        "%w: Google created an account with no primaryEmail, so nothing can be "
        "assigned to it",
        ErrNotApplied());
  }
  w.mutated = true;
  w.res.steps.push_back(
      StepDone(kStepUser, "create", std::string(upn), true, "", made->primary_email));
  return made;
}

// The account: adopted when it exists, created otherwise.
base::Result<WorkspaceUser> ApplyUser(const base::Context* ctx, const Client& c,
                                      const ProvisioningPlan& plan, std::string_view upn,
                                      DirectoryApply& w) {
  // Looking first makes a repeated apply continue where an earlier one stopped, and lets an
  // operator create the account by hand and apply again.
  base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, c, plan.tenant_id, upn);
  if (!user) return user.error();
  if (!user->second) return CreateAccount(ctx, c, plan, upn, w);
  WorkspaceUser account = std::move(user->first);
  // A customer id declared in the plan, or found by ApplyOrgUnit, takes precedence over the one on
  // the account.
  if (w.customer_id.empty()) w.customer_id = account.customer_id;
  if (base::Result<void> ok = CorrectUser(ctx, c, plan, upn, account, w); !ok) return ok.error();
  // This is the account as read before any correction. ApplyAlias needs just its aliases, which
  // CorrectUser does not change.
  return account;
}

base::Result<void> ApplyAlias(const base::Context* ctx, const Client& c,
                              const ProvisioningPlan& plan, std::string_view upn,
                              const WorkspaceUser& account, DirectoryApply& w) {
  std::optional<std::string> alias = plan.SpecValue("alias");
  if (!alias) return {};
  // Checked against the aliases already read, so no further call is needed to see that there is
  // nothing to add.
  if (HasAlias(account.aliases, *alias)) {
    w.res.steps.push_back(StepDone(kStepAlias, "configure", *alias, false,
                                   "the account already answers on this alias"));
    return {};
  }
  if (base::Result<void> ok = AddAlias(ctx, c, plan.tenant_id, upn, *alias); !ok) {
    return ok.error();
  }
  w.mutated = true;
  w.res.steps.push_back(StepDone(kStepAlias, "configure", *alias, true, ""));
  return {};
}

base::Result<void> ApplyLicense(const base::Context* ctx, const Client& c,
                                const ProvisioningPlan& plan, const std::optional<std::string>& upn,
                                DirectoryApply& w) {
  std::optional<std::string> raw = plan.SpecValue("license");
  if (!raw) return {};
  const std::string& tenant = plan.tenant_id;
  base::Result<License> license = ParseLicense(*raw);
  if (!license) return license.error();
  const std::string name = plan.SpecValue("license_name").value_or("");
  const std::string assignee = FirstNonEmpty({upn.value_or(""), plan.principal});
  // Checked again although Plan did so, because the tenant's licences can change between planning
  // and applying. A licence no longer owned refuses the plan here, before the assignment.
  base::Result<LicenseCheck> check = CheckLicense(ctx, c, tenant, w.customer_id, *license, name);
  if (!check) return check.error();
  if (!check->owned) return Errorf("%w: %s", ErrPlanRefused(), check->Refusal(tenant));
  // Asking first whether the assignee holds the licence turns a repeated apply into a step that is
  // not performed, where a second assignment could fail as a duplicate.
  base::Result<Found<Assignment>> held = UserLicense(ctx, c, tenant, *license, assignee);
  if (!held) return held.error();
  if (held->second) {
    w.res.steps.push_back(
        StepDone(kStepLicense, "license", *raw, false, "the account already holds this licence"));
    return {};
  }
  base::Result<Assignment> made = AssignLicense(ctx, c, tenant, *license, assignee);
  if (!made) return made.error();
  w.mutated = true;
  w.res.steps.push_back(
      StepDone(kStepLicense, "license", *raw, true, "assigned " + license->Label(name)));
  return {};
}

// The group, created when it does not exist, and the principal's membership
// in it; gives the member's name.
base::Result<std::string> ApplyGroup(const base::Context* ctx, const Client& c,
                                     const ProvisioningPlan& plan, const std::string& group,
                                     DirectoryApply& w) {
  const std::string& tenant = plan.tenant_id;
  base::Result<Found<DirectoryGroup>> g = LookupGroup(ctx, c, tenant, group);
  if (!g) return g.error();
  // An existing group is taken as it is; its name is not compared with the display name, which is
  // used only when the group is created.
  if (g->second) {
    w.res.steps.push_back(
        StepDone(kStepGroup, "create", group, false, "the group already exists", g->first.email));
  } else {
    Value body = Value::EmptyObject();
    body.Set("email", Value::FromString(group));
    if (std::optional<std::string> display = plan.SpecValue("display_name")) {
      body.Set("name", Value::FromString(*display));
    }
    base::Result<DirectoryGroup> made = CreateGroup(ctx, c, tenant, body);
    if (!made) return made.error();
    // Without an address the new group could not be named in a membership, so this fails before
    // the step is recorded as done.
    if (TrimSpace(made->email).empty()) {
      return Errorf("%w: Google created a group with no email, so no membership can be named",
                    ErrNotApplied());
    }
    w.mutated = true;
    w.res.steps.push_back(StepDone(kStepGroup, "create", group, true, "", made->email));
  }

  // The same lookup serves an existing group and one created a moment ago, so there is one path to
  // the membership and not two.
  std::string member = MemberOf(plan, plan.principal);
  const std::string want = MemberRole(plan);
  base::Result<Found<GroupMember>> m = LookupMember(ctx, c, tenant, group, member);
  if (!m) return m.error();
  if (m->second) {
    // An existing member with an unsuitable role is an error, not something to correct: the role
    // is left as found. Whatever the steps before this one did remains in place.
    if (!DirectoryRoleSatisfied(m->first.role, want)) {
      return RoleDriftErr("Workspace group", member, m->first.role, DirectoryRole(want));
    }
    w.res.steps.push_back(
        StepDone(kStepMember, "invite", member, false, "the member is already in the group"));
    return member;
  }
  Value body = Value::EmptyObject();
  body.Set("email", Value::FromString(member));
  // The role goes out in the spelling that DirectoryRole gives it, the same form that the drift
  // error above reports as wanted.
  body.Set("role", Value::FromString(DirectoryRole(want)));
  base::Result<GroupMember> added = AddMember(ctx, c, tenant, group, body);
  if (!added) return added.error();
  w.mutated = true;
  w.res.steps.push_back(
      StepDone(kStepMember, "invite", member, true, "", FirstNonEmpty({added->email, member})));
  // The declared name is returned, not the address in Google's reply, because Revoke and
  // InspectDetail rebuild the handle from the spec and must arrive at the same one.
  return member;
}

}  // namespace

namespace internal_google {

// Cuts a path at its last slash into name and parent. "/Agents/Sales/" is first trimmed to
// "Agents/Sales", whose slash is at index 6, and gives "Sales" and "/Agents"; "/Agents" gives
// "Agents" and "/". An empty path and "/" both give the root for name and parent.
std::pair<std::string, std::string> SplitOrgUnitPath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return {"/", "/"};
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {std::string(p), "/"};
  return {std::string(p.substr(slash + 1)), "/" + std::string(p.substr(0, slash))};
}

Error PasswordRefusal(const Error& err, std::string_view upn) {
  const GoogleError* g = base::As<GoogleError>(err);
  // Three things must hold before the error is replaced: it came from Google, its status is 400,
  // and its message mentions a password in some case. Everything else goes back unchanged, so its
  // class and text survive for the caller.
  if (g == nullptr || g->status != 400 ||
      !base::text::Contains(base::text::ToLower(g->message), "password")) {
    return err;
  }
  return Errorf(
      "%w: Google refused to create %s because the domain requires a password and TEVU will not "
      "mint or store one; create the account in the Admin console (or use an SSO-managed domain) "
      "and re-apply, which will then find it and continue",
      ErrProviderRefused(), upn);
}

}  // namespace internal_google

// Two kinds of bad news leave this method differently. A faulty request or a failed call ends it
// with an error, while a condition an operator can put right becomes a refusal in the plan, and
// planning goes on so that all of them are seen at once.
base::Result<ProvisioningPlan> Directory::Plan(const base::Context* ctx,
                                               const ProvisioningRequest& request) {
  // Must come first: it is told whether there is a client, and the lookups below dereference the
  // pointer.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  if (!IsDirectoryKind(request.kind)) return UnservedKind(request.kind);
  const std::optional<std::string> upn = request.SpecValue("upn");
  const std::optional<std::string> group = request.SpecValue("group");
  if (!upn && !group) {
    return Errorf(
        "%w: surface %q names neither %q nor %q; a Workspace identity plan creates a user "
        "account, a group membership, or both, and it will not guess which",
        ErrBadRequest(), request.surface_id, "upn", "group");
  }

  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"admin.directory v1", "licensing v1"};
  plan.notes = {
      "a Workspace identity acts on the domain through DOMAIN-WIDE DELEGATION: the service "
      "account's account id must be authorized for the scopes this plan names, and the credential "
      "must impersonate a Workspace administrator",
      "the plan sends NO password: Google documents password as required on users.insert for a "
      "domain that is not SSO-managed, and TEVU will not mint or store a password for the agent's "
      "own account",
      "revocation SUSPENDS the account and removes the group membership; it deliberately does not "
      "call users.delete, because deleting a Workspace account destroys the mailbox and the "
      "history, and that is a separate operator decision"};

  const std::string admin = request.SpecValue("delegated_admin").value_or("");
  ScopeCheck scopes = ScopeCheckFrom(request, RequiredScopes(request));
  plan.preconditions.push_back(scopes.Precondition(admin));
  // Scopes that fall short are listed as a refusal and do not end planning. The precondition above
  // is added in both cases.
  if (std::string refusal = scopes.Refusal(); !refusal.empty()) plan.refusals.push_back(refusal);

  // The account, and the customer id it carries when none is declared.
  std::string customer_id = request.SpecValue("customer_id").value_or("");
  WorkspaceUser account;
  bool exists = false;
  // The account has to be read before the org unit and the licence, since it may supply the
  // customer id that both of those checks use.
  if (upn) {
    base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, request.tenant_id, *upn);
    if (!user) return user.error();
    exists = user->second;
    account = std::move(user->first);
    // A declared customer id wins; the account's own id only fills the gap.
    if (exists && !request.SpecValue("customer_id")) customer_id = account.customer_id;
  }

  const std::optional<std::string> org_unit = request.SpecValue("org_unit");
  const bool create_org_unit = BoolSpec(request, "create_org_unit");
  if (org_unit) {
    if (base::Result<void> ok =
            PlanOrgUnit(ctx, *client, request, plan, customer_id, *org_unit, create_org_unit);
        !ok) {
      return ok.error();
    }
  }
  if (base::Result<void> ok = PlanLicense(ctx, *client, request, plan, customer_id); !ok) {
    return ok.error();
  }
  if (upn) {
    // Satisfied whether or not the account exists, because a missing one is created by the plan.
    // Only the wording tells the two cases apart.
    plan.preconditions.push_back(Precondition{
        .kind = "user",
        .name = *upn,
        .detail = exists ? Sprintf("the account exists and sits in %s",
                                   OrgUnitLabel(account.org_unit_path))
                         : Sprintf("the plan will create the Workspace account %s in tenant %s",
                                   *upn, request.tenant_id),
        .satisfied = true,
        .required = true});
  }
  if (group) {
    base::Result<Found<DirectoryGroup>> g = LookupGroup(ctx, *client, request.tenant_id, *group);
    if (!g) return g.error();
    // A group that comes back without an address is described as one still to be created.
    const bool found = g->second && !g->first.email.empty();
    plan.preconditions.push_back(Precondition{
        .kind = "directory",
        .name = *group,
        .detail = found
                      ? Sprintf("the group exists with %s direct member(s)",
                                g->first.direct_members_count)
                      : Sprintf("the plan will create the group %s when it does not exist", *group),
        .satisfied = true,
        .required = true});
  }

  // The strings are flattened to "" for absent settings, so the flags beside them are taken from
  // the optionals themselves.
  AppendSteps(plan, request,
              StepInput{.upn = upn.value_or(""),
                        .group = group.value_or(""),
                        .customer_id = customer_id,
                        .org_path = org_unit.value_or(""),
                        .has_upn = upn.has_value(),
                        .has_group = group.has_value(),
                        .has_org_unit = org_unit.has_value(),
                        .create_org_unit = create_org_unit});
  return plan;
}

// The first failure ends the run. Applying the same plan again is the way to continue: each helper
// looks for its object before writing, so what was already made is found and recorded as not
// performed.
base::Result<Result> Directory::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  if (!IsDirectoryKind(plan.kind)) return UnservedKind(plan.kind);
  const std::optional<std::string> upn = plan.SpecValue("upn");
  const std::optional<std::string> group = plan.SpecValue("group");
  if (!upn && !group) {
    return Errorf("%w: surface %q names neither %q nor %q", ErrBadRequest(), plan.surface_id, "upn",
                  "group");
  }
  // Comes before the first lookup, so a plan whose steps and spec disagree is turned away without
  // a call to Google.
  if (base::Result<void> ok = RefuseUnapprovedSteps(plan, upn, group); !ok) return ok.error();

  const std::string& tenant = plan.tenant_id;
  DirectoryApply w;
  w.res = ApplyResult(plan);
  w.customer_id = plan.SpecValue("customer_id").value_or("");

  // The order of these calls matters: the unit must exist before an account is placed in it, and
  // the account before it gets an alias, a licence or a place in the group.
  if (base::Result<void> ok = ApplyOrgUnit(ctx, *client, plan, w); !ok) return ok.error();
  if (upn) {
    base::Result<WorkspaceUser> account = ApplyUser(ctx, *client, plan, *upn, w);
    if (!account) return account.error();
    if (base::Result<void> ok = ApplyAlias(ctx, *client, plan, *upn, *account, w); !ok) {
      return ok.error();
    }
  }
  if (base::Result<void> ok = ApplyLicense(ctx, *client, plan, upn, w); !ok) return ok.error();
  std::string member;
  if (group) {
    base::Result<std::string> added = ApplyGroup(ctx, *client, plan, *group, w);
    if (!added) return added.error();
    member = *std::move(added);
  }

  // Built from the plan's own values in the same way as in Revoke and InspectDetail, so the stored
  // handle can be recomputed later from the spec.
  w.res.provider_ref = Handle(upn, group, member);
  const std::string identity = upn.value_or(group.value_or(""));
  return Settled(
      std::move(w.res), w.mutated,
      Sprintf("registered the Workspace identity %s in tenant %s", identity, tenant),
      Sprintf("Workspace identity %s already satisfied this plan; nothing was created", identity));
}

base::Result<Result> Directory::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  const std::optional<std::string> upn = s.SpecValue("upn");
  const std::optional<std::string> group = s.SpecValue("group");
  if (!upn && !group) {
    return Errorf(
        "%w: surface %q names neither an account nor a group, so this adapter cannot say what to "
        "take away",
        ErrBadRequest(), s.surface_id);
  }
  // The principal is read from the surface's spec here, where Plan and Apply take it from the
  // request or plan itself. It matters only when neither a member nor a upn was recorded.
  const std::string member = MemberOf(s, s.SpecValue("principal").value_or(""));
  Result res = RevokeResult(s, Handle(upn, group, member));
  // A provisional value. An unconfirmed return further down leaves it in place, and kRevoked is
  // set only just before the final return, once each declared part has been dealt with.
  res.outcome = Outcome::kApplied;
  const std::string& tenant = s.tenant_id;

  if (group) {
    // With a upn the member cannot be empty, so this concerns a surface that has only a group. It
    // stops before the lookup, because the membership to take away is unknown.
    if (member.empty()) {
      return Errorf(
          "%w: surface %q records no member, so this adapter cannot say whose membership to "
          "remove",
          ErrBadRequest(), s.surface_id);
    }
    base::Result<Found<GroupMember>> m = LookupMember(ctx, *client, tenant, *group, member);
    // Failures from here on carry the result so far, so a caller can tell which steps were
    // finished before the error.
    if (!m) return WithPartialResult(m.error(), res);
    if (!m->second) {
      res.steps.push_back(
          StepDone(kStepRemoveMember, "revoke", member, false, "the member is not in the group"));
      res.confirmed = true;
    } else {
      if (base::Result<void> ok = RemoveMember(ctx, *client, tenant, *group, member); !ok) {
        return WithPartialResult(ok.error(), res);
      }
      // An accepted removal is not yet proof. The member is looked up again, and if it still reads
      // as present the method returns at once, leaving the account untouched and the result
      // unconfirmed.
      base::Result<Found<GroupMember>> again = LookupMember(ctx, *client, tenant, *group, member);
      if (!again) return WithPartialResult(again.error(), res);
      if (again->second) {
        res.detail = BoundedDetail(
            Sprintf("Google accepted the removal of %s from %s but the membership still reads as "
                    "present, so this adapter does NOT report a revocation",
                    member, *group));
        res.confirmed = false;
        return res;
      }
      res.steps.push_back(StepDone(kStepRemoveMember, "revoke", member, true, ""));
      res.confirmed = true;
    }
  }

  if (upn) {
    base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, tenant, *upn);
    if (!user) return WithPartialResult(user.error(), res);
    if (!user->second) {
      // With a group declared, confirmed is already true by now, so the missing account is only
      // noted as a step and the outcome becomes kRevoked. For a surface that is just an account, a
      // missing account means it was already gone.
      if (!res.confirmed) {
        return AlreadyGone(
            std::move(res),
            Sprintf("account %s does not exist, so there is nothing to suspend", *upn));
      }
      res.steps.push_back(
          StepDone(kStepSuspend, "revoke", *upn, false, "the account does not exist"));
    } else if (user->first.suspended) {
      res.steps.push_back(
          StepDone(kStepSuspend, "revoke", *upn, false, "the account is already suspended"));
      res.confirmed = true;
    } else {
      Value body = Value::EmptyObject();
      body.Set("suspended", Value::FromBool(true));
      base::Result<WorkspaceUser> updated = UpdateUser(ctx, *client, tenant, *upn, body);
      if (!updated) return WithPartialResult(updated.error(), res);
      // The update returns the account, and its suspended flag serves as the read-back, so no
      // second lookup is made as there is for the membership.
      if (!updated->suspended) {
        res.detail = BoundedDetail(
            Sprintf("Google accepted the suspension of %s but did not report it suspended, so this "
                    "adapter does NOT report a revocation",
                    *upn));
        res.confirmed = false;
        return res;
      }
      res.steps.push_back(StepDone(kStepSuspend, "revoke", *upn, true, ""));
      res.confirmed = true;
    }
  }

  // Also reached when nothing had to be written, for example when the member was not in the group
  // and the account was already suspended. The steps, each marked as not performed, show the
  // difference.
  res.outcome = Outcome::kRevoked;
  res.detail = BoundedDetail(
      Sprintf("Google confirmed the revocation of %s; the account is suspended and its group "
              "membership is removed. The account itself is NOT deleted: users.delete destroys the "
              "mailbox and the history, and that is a separate operator decision",
              upn.value_or(group.value_or(""))));
  return res;
}

// The account is judged before the membership. A missing or suspended account settles the answer
// at once, and the group is read only for an active account or when no upn was declared.
base::Result<Inspection> Directory::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  const std::optional<std::string> upn = s.SpecValue("upn");
  const std::optional<std::string> group = s.SpecValue("group");
  const std::string member = MemberOf(s, s.SpecValue("principal").value_or(""));
  const std::string ref = Handle(upn, group, member);
  if (upn) {
    base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, s.tenant_id, *upn);
    if (!user) return user.error();
    if (!user->second) {
      return Absent(Sprintf("account %s does not exist", *upn));
    }
    if (user->first.suspended) {
      return Present(State::kSuspended, *upn, Sprintf("account %s is suspended", *upn));
    }
  }
  if (group) {
    if (member.empty()) {
      return Errorf(
          "%w: surface %q records no member, so this adapter cannot say whose membership to read",
          ErrBadRequest(), s.surface_id);
    }
    base::Result<Found<GroupMember>> m = LookupMember(ctx, *client, s.tenant_id, *group, member);
    if (!m) return m.error();
    // When decided is true, the membership alone settles the state, and drift is the answer to
    // return. Otherwise the membership is as declared and the surface counts as active.
    auto [drift, decided] =
        DirectoryMemberInspection(ref, *group, member, m->first.role, MemberRole(s), m->second);
    if (decided && upn && !drift.found) {
      // The account is there and active, so the surface is present with a
      // membership missing, not gone.
      drift.state = State::kSuspended;
      drift.provider_ref = ref;
      drift.found = true;
    }
    if (decided) return drift;
  }
  // Reached only when no check above has returned: the account, if declared, is there and not
  // suspended, and the membership, if declared, did not decide otherwise.
  return Present(
      State::kActive, ref,
      Sprintf("the Workspace identity %s exists and holds its declared memberships", ref));
}

// Goes through InspectDetail, so the short and the detailed answer cannot disagree about the
// state.
base::Result<State> Directory::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
