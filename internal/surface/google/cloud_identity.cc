/*
 * Puts one member into one Google group through Cloud Identity v1, and takes that member out
 * again. Plan reads and records preconditions, refusals and two steps. Apply looks up the group
 * and then the membership, creates whichever is missing, and looks it up again, because a change
 * is answered with an operation that may still be unfinished. Revoke deletes the membership and
 * judges success by a fresh lookup. The group's resource name has to be known before any
 * membership call, so the group lookup comes first throughout. The methods share no state beyond
 * the client, which is checked before it is used.
 */
#include "internal/surface/google/cloud_identity.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

// Plan and Apply use the same two ids, so a step in a result can be matched to the planned one.
constexpr std::string_view kStepGroup = "cloudidentity/ensure-group";
constexpr std::string_view kStepMember = "cloudidentity/ensure-member";
// Appears only in the result of Revoke; Plan never emits it.
constexpr std::string_view kStepRemove = "cloudidentity/remove-member";
constexpr std::string_view kDiscussionForumLabel =
    "cloudidentity.googleapis.com/groups.discussion_forum";
// Appended to a finished detail text when Apply could not confirm its work, which is why it opens
// with a semicolon.
constexpr std::string_view kNotDone =
    "; Google accepted the work but did not report its operation finished, and cloudidentity v1 "
    "documents no operations endpoint to wait on, so this result is NOT confirmed -- re-apply or "
    "inspect to read the current state";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Cloud Identity";

struct Named {
  std::string name;
};
// The failure carried inside an operation. It can arrive in an answer whose call succeeded, so
// checking the call alone misses it.
struct OperationError {
  int64_t code = 0;
  std::string message;
  std::string status;
};
// A long-running operation, which Cloud Identity gives for every change.
struct Operation {
  std::string name;
  // Starts false, so an operation counts as finished only when the answer says so.
  bool done = false;
  base::json::Raw response;
  // Being present at all means failure, whatever code it holds.
  std::optional<OperationError> error;
};

// The pointer is unnamed and never read; its type alone picks the overload. The codec is a
// function-local static, so it is built once, on first use, and the returned reference stays
// valid.
const base::json::RecordCodec<Named>& JsonCodec(const Named*) {
  static const base::json::RecordCodec<Named> codec("google.ciName", {{"name", &Named::name}});
  return codec;
}
const base::json::RecordCodec<OperationError>& JsonCodec(const OperationError*) {
  static const base::json::RecordCodec<OperationError> codec(
      "google.ciOperationError", {
                                     {"code", &OperationError::code},
                                     {"message", &OperationError::message},
                                     {"status", &OperationError::status},
                                 });
  return codec;
}
const base::json::RecordCodec<Operation>& JsonCodec(const Operation*) {
  static const base::json::RecordCodec<Operation> codec("google.ciOperation",
                                                        {
                                                            {"name", &Operation::name},
                                                            {"done", &Operation::done},
                                                            {"response", &Operation::response},
                                                            {"error", &Operation::error},
                                                        });
  return codec;
}

// Accepts a group name with or without its prefix: "abc" and "groups/abc" lead to the same path.
std::string GroupPath(std::string_view group_name) { return ResourcePath(GroupIDPath(group_name)); }

// The name a lookup answers; a 404 or a blank name is not found.
base::Result<Found<std::string>> LookupName(const base::Context* ctx, const Client& c,
                                            std::string_view tenant_id, const std::string& path,
                                            std::string_view op) {
  Answer a = Call(ctx, c, tenant_id, kAPICloudIdentity, "GET", path);
  if (a.error) {
    // Only not-found turns into a false flag; other errors are passed on. If a failed read counted
    // as absence, Apply would create a group that may exist and Revoke would report a membership
    // gone that may still be there.
    if (IsNotFound(*a.error)) return Found<std::string>("", false);
    return *a.error;
  }
  base::Result<Named> n = DecodeAnswer<Named>(op, a.result);
  if (!n) return n.error();
  const std::string name(TrimSpace(n->name));
  return Found<std::string>(name, !name.empty());
}

// The group's resource name.
base::Result<Found<std::string>> LookupCIGroup(const base::Context* ctx, const Client& c,
                                               std::string_view tenant_id, std::string_view email) {
  // The email goes into a query string, where an unescaped plus sign, as in "a+b", could be read
  // as a space and match another key.
  return LookupName(ctx, c, tenant_id, "/groups:lookup?groupKey.id=" + QueryEscape(email),
                    "GET /v1/groups:lookup");
}

// Sends one change and decodes the operation that answers it. A returned operation does not prove
// success: callers must still pass it to OperationFailure and then read the state back. A null
// body is used for the DELETE.
base::Result<Operation> Mutate(const base::Context* ctx, const Client& c,
                               std::string_view tenant_id, std::string_view method,
                               const std::string& path, const Value* body, std::string_view op) {
  Answer a = Call(ctx, c, tenant_id, kAPICloudIdentity, method, path, body);
  if (a.error) return *a.error;
  return DecodeAnswer<Operation>(op, a.result);
}

// Reads a membership by its resource name. Unlike LookupName it passes not-found on as an error.
base::Result<CIMembership> GetCIMembership(const base::Context* ctx, const Client& c,
                                           std::string_view tenant_id, std::string_view name) {
  Answer a = Call(ctx, c, tenant_id, kAPICloudIdentity, "GET", ResourcePath(name));
  if (a.error) return *a.error;
  return DecodeAnswer<CIMembership>("GET /v1/groups/{groupsId}/memberships/{membershipsId}",
                                    a.result);
}

// Works in two calls, since the lookup answers only a name and the caller also needs the roles. A
// membership that vanishes between the two calls comes back as an error, not as absent; running
// the method again then finds it missing.
base::Result<Found<CIMembership>> LookupCIMembership(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     std::string_view group_name,
                                                     std::string_view member) {
  base::Result<Found<std::string>> name =
      LookupName(ctx, c, tenant_id,
                 GroupPath(group_name) + "/memberships:lookup?memberKey.id=" + QueryEscape(member),
                 "GET /v1/groups/{groupsId}/memberships:lookup");
  if (!name) return name.error();
  if (!name->second) return Found<CIMembership>(CIMembership{}, false);
  base::Result<CIMembership> m = GetCIMembership(ctx, c, tenant_id, name->first);
  if (!m) return m.error();
  // Falls back to the looked-up name, which is known not to be blank here. A found membership
  // therefore has a name that can serve as handle and as the path of a delete.
  if (TrimSpace(m->name).empty()) m->name = name->first;
  return Found<CIMembership>(*std::move(m), true);
}

// The failure an operation reports, as Google's own refusal.
std::optional<Error> OperationFailure(std::string_view op, const Operation& operation) {
  if (!operation.error) return std::nullopt;
  GoogleError g;
  g.op = std::string(op);
  // The call itself was answered without an error, so there is no failing status to copy and one
  // is set here. The operation's own code and status travel in the code and canonical fields.
  g.status = 400;
  g.code = operation.error->code;
  g.canonical = operation.error->status;
  g.message = BoundedDetail(operation.error->message);
  return NewGoogleError(std::move(g));
}

// Words a step's detail so that an unfinished operation is visible in the step itself and not only
// in the overall result.
std::string OperationDetail(const Operation& operation, std::string_view what) {
  return BoundedDetail(std::string(what) +
                       (operation.done ? "; the operation reports done"
                                       : "; the operation has NOT finished and cloudidentity v1 "
                                         "documents no operations endpoint to wait on"));
}

}  // namespace

// After trimming, needs a capital C and at least one more character: "C04" and " C04 " pass, "C"
// and "c04" do not. Nothing after the first letter is checked. Callers that build a path from the
// id must trim it themselves.
bool ValidCustomerID(std::string_view id) {
  const std::string_view t = TrimSpace(id);
  return t.size() >= 2 && t.front() == 'C';
}

namespace internal_google {

// Trims spaces, then slashes at both ends, then adds the prefix if it is absent: "/abc/" gives
// "groups/abc" and "/groups/abc" gives "groups/abc". Blank input or "/" stays empty instead of
// becoming a bare "groups/".
std::string GroupIDPath(std::string_view name) {
  std::string_view n = TrimSpace(name);
  while (n.starts_with('/')) n.remove_prefix(1);
  while (n.ends_with('/')) n.remove_suffix(1);
  if (n.empty() || n.starts_with("groups/")) return std::string(n);
  return "groups/" + std::string(n);
}

}  // namespace internal_google

// Makes a single kind of call, the group lookup, and changes nothing. Problems with scopes or the
// account id are collected as refusals inside the returned plan, so several can be shown at once.
// A missing group or member and a failed lookup end the method with an error and no plan.
base::Result<ProvisioningPlan> CloudIdentity::Plan(const base::Context* ctx,
                                                   const ProvisioningRequest& request) {
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<std::string> group = RequireSpec(request.surface_id, request, "group");
  if (!group) return group.error();
  // An explicit member wins; the request's principal is the fallback. Apply resolves the member in
  // the same order, so both name the same one.
  const std::string member =
      FirstNonEmpty({request.SpecValue("member").value_or(""), request.principal});
  const std::optional<std::string> customer = request.SpecValue("customer_id");
  const std::string& tenant = request.tenant_id;
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"cloudidentity v1"};
  plan.notes = {
      "Cloud Identity returns a google.longrunning.Operation from every mutation, and "
      "cloudidentity v1 declares NO operations.get method: this adapter confirms with the API's "
      "own read (groups:lookup, memberships:lookup) and reports an effect it cannot read back as "
      "NOT confirmed",
      "the group is created as an EMPTY group (initialGroupConfig=EMPTY, which Google documents "
      "as admin-only), so no end user becomes an owner of the agent's group",
      "a Cloud Identity group is a real principal in the domain: membership of it grants "
      "whatever the client has granted the group, so the plan names the role it writes"};

  ScopeCheck scopes = ScopeCheckFrom(request, {ScopeURL("cloud-identity.groups")});
  plan.preconditions.push_back(
      scopes.Precondition(request.SpecValue("delegated_admin").value_or("")));
  // An empty string means the scopes raise no refusal.
  if (std::string refusal = scopes.Refusal(); !refusal.empty()) plan.refusals.push_back(refusal);

  // Three cases: a well-formed id, an id that was given but fails the check (such as "046"), and
  // no id at all. The last two each add an unmet precondition and a refusal, worded differently so
  // that the reader knows whether to correct the value or supply one.
  if (customer && ValidCustomerID(*customer)) {
    plan.preconditions.push_back(Precondition{
        .kind = "directory",
        .name = *customer,
        .detail = Sprintf("the group's Cloud Identity parent will be customers/%s", *customer),
        .satisfied = true,
        .required = true});
  } else if (customer) {
    plan.preconditions.push_back(Precondition{
        .kind = "directory",
        .name = *customer,
        .detail = "Cloud Identity documents the account id as beginning with C (for example "
                  "C046psxkn), and this value does not",
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(
        Sprintf("account id %q does not have the shape Cloud Identity documents for "
                "customers/{customer_id}: the discovery document says it must begin with C (for "
                "example C046psxkn)",
                *customer));
  } else {
    plan.preconditions.push_back(
        Precondition{.kind = "directory",
                     .name = "Cloud Identity account",
                     .detail = "the group's parent must be customers/{customer_id}, and the plan "
                               "cannot check or build that without the account id",
                     .satisfied = false,
                     .required = true});
    plan.refusals.push_back(
        Sprintf("no Cloud Identity account id was declared, so the group's parent cannot be "
                "named; pass --spec %s=<the Workspace account id, which Cloud Identity documents "
                "as beginning with C, for example C046psxkn>",
                "customer_id"));
  }

  // Runs even when refusals were already recorded, so the plan still tells whether the group
  // exists.
  base::Result<Found<std::string>> found = LookupCIGroup(ctx, *client, tenant, *group);
  if (!found) return found.error();
  // Satisfied either way, because a missing group is something Apply creates; only the detail text
  // differs.
  plan.preconditions.push_back(Precondition{
      .kind = "directory",
      .name = *group,
      .detail = found->second
                    ? Sprintf("the Cloud Identity group exists (%s)", found->first)
                    : Sprintf("the plan will create the Cloud Identity group %s under customers/%s",
                              *group, customer.value_or("")),
      .satisfied = true,
      .required = true});

  if (member.empty()) {
    return Errorf(
        "%w: surface %q names no member; pass --spec %s=<the member's email> or a "
        "principal",
        ErrBadRequest(), request.surface_id, "member");
  }
  const std::string role = MemberRole(request);
  // Both steps are planned whether or not the group was found, since Apply looks again and decides
  // then. The last argument is built from tenant and group, as in "ci-group:t1:g"; the member step
  // adds the member, so two members of one group get different values.
  plan.steps.push_back(NewStep(
      kStepGroup, "create", *group,
      Sprintf("create the Cloud Identity group %s (an empty group) when it does not exist", *group),
      "POST", "/v1/groups?initialGroupConfig=EMPTY", "ci-group:" + tenant + ":" + *group));
  plan.steps.push_back(NewStep(
      kStepMember, "invite", member,
      Sprintf("add %s to the Cloud Identity group %s as %s", member, *group, RoleLabel(role)),
      "POST", "/v1/groups/{groupsId}/memberships",
      "ci-member:" + tenant + ":" + *group + ":" + member));
  return plan;
}

// Can be run again after a partial or unconfirmed run: each half looks first and creates only what
// is missing, so a second run picks up where the first stopped. The group half must finish first
// because it supplies the name used in the membership path.
base::Result<Result> CloudIdentity::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<std::string> group = RequireSpec(plan.surface_id, plan, "group");
  if (!group) return group.error();
  const std::string member = FirstNonEmpty({plan.SpecValue("member").value_or(""), plan.principal});
  // Checked before any call, so that no group is created for a plan that
  // cannot add its member.
  if (member.empty()) {
    return Errorf("%w: surface %q names no member to add", ErrBadRequest(), plan.surface_id);
  }
  const std::string customer = plan.SpecValue("customer_id").value_or("");
  const std::string& tenant = plan.tenant_id;
  Result res = ApplyResult(plan);

  // The group.
  bool group_created = false;
  // Once set it is never cleared. An unfinished group or membership operation sets it, and so does
  // a membership that does not read back.
  bool unconfirmed = false;
  base::Result<Found<std::string>> found = LookupCIGroup(ctx, *client, tenant, *group);
  if (!found) return found.error();
  std::string group_name = found->first;
  if (found->second) {
    res.steps.push_back(
        StepDone(kStepGroup, "create", *group, false, "the group already exists", group_name));
  } else {
    // Checked only on this branch, because the account id is needed just to name the parent of a
    // new group. An existing group is used without it.
    if (!ValidCustomerID(customer)) {
      return Errorf(
          "%w: the plan cannot create the Cloud Identity group %s without a account id beginning "
          "with C; the plan's parent precondition is not met",
          ErrPlanRefused(), *group);
    }
    Value key = Value::EmptyObject();
    key.Set("id", Value::FromString(*group));
    Value labels = Value::EmptyObject();
    labels.Set(std::string(kDiscussionForumLabel), Value::FromString(""));
    const std::string display = plan.SpecValue("display_name").value_or("");
    Value body = Value::EmptyObject();
    // Trimmed because ValidCustomerID also accepts surrounding spaces: " C04 " becomes
    // "customers/C04".
    body.Set("parent", Value::FromString("customers/" + std::string(TrimSpace(customer))));
    body.Set("displayName", Value::FromString(FirstNonEmpty({display, *group})));
    body.Set("description", Value::FromString(FirstNonEmpty({display, "TEVU agent group"})));
    body.Set("groupKey", std::move(key));
    body.Set("labels", std::move(labels));
    base::Result<Operation> op = Mutate(
        ctx, *client, tenant, "POST", "/groups?initialGroupConfig=EMPTY", &body, "POST /v1/groups");
    if (!op) return op.error();
    // Must come before the step is recorded, or a failed creation would be listed as done.
    if (std::optional<Error> failed = OperationFailure("POST /v1/groups", *op)) return *failed;
    res.steps.push_back(StepDone(kStepGroup, "create", *group, true,
                                 OperationDetail(*op, "the group was created"), op->name));
    // The answer to the creation names the operation, not the group, so the group's resource name
    // has to come from a new lookup.
    base::Result<Found<std::string>> again = LookupCIGroup(ctx, *client, tenant, *group);
    if (!again) return again.error();
    // Without the group's name no membership path can be built, so the run ends here as applied
    // but unconfirmed, with no member added.
    if (!again->second) {
      res.outcome = Outcome::kApplied;
      res.confirmed = false;
      res.detail = BoundedDetail(
          Sprintf("Google accepted the creation of Cloud Identity group %s but did not finish it, "
                  "and cloudidentity v1 documents no operations endpoint to wait on; re-apply to "
                  "confirm",
                  *group));
      return res;
    }
    group_name = again->first;
    group_created = true;
    // A group that reads back while its operation is unfinished is good enough to go on with, but
    // the final result stays unconfirmed.
    unconfirmed = !op->done;
  }

  // The membership.
  const std::string role = MemberRole(plan);
  bool member_added = false;
  base::Result<Found<CIMembership>> existing =
      LookupCIMembership(ctx, *client, tenant, group_name, member);
  if (!existing) return existing.error();
  std::string handle;
  if (existing->second) {
    const CIMembership& m = existing->first;
    // An existing membership whose roles do not satisfy the plan is reported as drift and left as
    // it is; its role is not rewritten. The emptiness test below guards the access to the first
    // role.
    if (!CIRolesSatisfied(m.roles, role)) {
      return RoleDriftErr("Cloud Identity group", member,
                          m.roles.empty() ? "no matching role" : m.roles[0].name,
                          DirectoryRole(role));
    }
    res.steps.push_back(
        StepDone(kStepMember, "invite", member, false, "the member is already in the group"));
    handle = std::string(TrimSpace(m.name));
  } else {
    Value key = Value::EmptyObject();
    key.Set("id", Value::FromString(member));
    Value role_name = Value::EmptyObject();
    role_name.Set("name", Value::FromString(DirectoryRole(role)));
    Value body = Value::EmptyObject();
    body.Set("preferredMemberKey", std::move(key));
    body.Set("roles", Value::FromArray({std::move(role_name)}));
    constexpr std::string_view label = "POST /v1/groups/{groupsId}/memberships";
    base::Result<Operation> op =
        Mutate(ctx, *client, tenant, "POST", GroupPath(group_name) + "/memberships", &body, label);
    if (!op) return op.error();
    if (std::optional<Error> failed = OperationFailure(label, *op)) return *failed;
    res.steps.push_back(StepDone(kStepMember, "invite", member, true,
                                 OperationDetail(*op, "the membership was created"), op->name));
    member_added = true;
    if (!op->done) unconfirmed = true;
    // The handle is what a read shows; until the membership reads back the
    // surface has none and stays provisioning.
    base::Result<Found<CIMembership>> made =
        LookupCIMembership(ctx, *client, tenant, group_name, member);
    // A failed read is an error, while a clean "not there" only leaves the handle empty and the
    // result unconfirmed.
    if (!made) return made.error();
    if (made->second) {
      handle = std::string(TrimSpace(made->first.name));
    } else {
      unconfirmed = true;
    }
  }

  // The membership's resource name, not the group's, so members of one group have different
  // references. Empty when the new membership did not read back.
  res.provider_ref = handle;
  if (group_created || member_added) {
    res.outcome = Outcome::kApplied;
    res.detail = Sprintf("registered the Cloud Identity group %s with member %s", *group, member);
  } else {
    res.detail =
        Sprintf("Cloud Identity group %s already satisfied this plan; nothing was created", *group);
  }
  // For example, a group created with an unfinished operation plus a member whose operation is
  // done and reads back gives applied, a filled reference and confirmed false. If both already
  // existed, nothing sets the flag and the result is confirmed.
  res.confirmed = !unconfirmed;
  res.detail = BoundedDetail(unconfirmed ? res.detail + std::string(kNotDone) : res.detail);
  return res;
}

// Takes away the membership only; the group itself stays. Once the result has been built, errors
// carry it along, so the caller still learns how far the removal got.
base::Result<Result> CloudIdentity::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> group = RequireSpec(s.surface_id, s, "group");
  if (!group) return group.error();
  const std::string member = SurfaceMember(s);
  if (member.empty()) return NoMember(s.surface_id, "remove");
  Result res = RevokeResult(s, *group);

  base::Result<Found<std::string>> found = LookupCIGroup(ctx, *client, s.tenant_id, *group);
  if (!found) return WithPartialResult(found.error(), res);
  // No group means no membership, so this ends as already gone and no delete is sent. The same
  // holds below for a missing member.
  if (!found->second) {
    return AlreadyGone(
        std::move(res),
        Sprintf("Cloud Identity group %s does not exist, so there is no membership to take away",
                *group));
  }
  const std::string& group_name = found->first;
  base::Result<Found<CIMembership>> m =
      LookupCIMembership(ctx, *client, s.tenant_id, group_name, member);
  if (!m) return WithPartialResult(m.error(), res);
  if (!m->second) {
    return AlreadyGone(
        std::move(res),
        Sprintf("%s is not a member of Cloud Identity group %s, so there is nothing to take away",
                member, *group));
  }
  const std::string name(TrimSpace(m->first.name));
  // Set before the delete, so that a failure from here on still names the membership concerned.
  res.provider_ref = name;
  constexpr std::string_view label = "DELETE /v1/groups/{groupsId}/memberships/{membershipsId}";
  base::Result<Operation> op =
      Mutate(ctx, *client, s.tenant_id, "DELETE", ResourcePath(name), nullptr, label);
  if (!op) return WithPartialResult(op.error(), res);
  if (std::optional<Error> failed = OperationFailure(label, *op)) {
    return WithPartialResult(*failed, res);
  }
  // The read decides, not the operation's done flag. An unfinished delete whose membership no
  // longer shows up counts as a confirmed revocation; a finished one whose membership still shows
  // up does not.
  base::Result<Found<CIMembership>> again =
      LookupCIMembership(ctx, *client, s.tenant_id, group_name, member);
  if (!again) return WithPartialResult(again.error(), res);
  if (again->second) {
    res.outcome = Outcome::kUnchanged;
    res.confirmed = false;
    res.detail = BoundedDetail(
        Sprintf("Google accepted the removal of %s from %s (%s) but the membership still reads as "
                "present, so this adapter does NOT report a revocation",
                member, *group, OperationDetail(*op, "the delete operation")));
    return res;
  }
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail = BoundedDetail(
      Sprintf("Google confirmed the removal of %s from Cloud Identity group %s", member, *group));
  // Recorded only after the read-back, so the step never appears in a result that does not report
  // a revocation.
  res.steps.push_back(StepDone(kStepRemove, "revoke", name, true, ""));
  return res;
}

// Only reads. A missing group is answered as absent at once, since there is then no name to look
// up a membership under. Failed reads are returned as errors and never as a state.
base::Result<Inspection> CloudIdentity::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> group = RequireSpec(s.surface_id, s, "group");
  if (!group) return group.error();
  const std::string member = SurfaceMember(s);
  if (member.empty()) return NoMember(s.surface_id, "read");
  base::Result<Found<std::string>> found = LookupCIGroup(ctx, *client, s.tenant_id, *group);
  if (!found) return found.error();
  if (!found->second) {
    return Absent(Sprintf("Cloud Identity group %s does not exist", *group));
  }
  base::Result<Found<CIMembership>> m =
      LookupCIMembership(ctx, *client, s.tenant_id, found->first, member);
  if (!m) return m.error();
  // Blank when the membership was not found, because the lookup then returns a default record. The
  // found flag is handed on separately below for that reason.
  const std::string handle(TrimSpace(m->first.name));
  // The helper gets the expected role along with what was read. When it reaches a verdict, its
  // report is returned unchanged; otherwise the member is reported as active.
  auto [report, decided] =
      CIMemberInspection(handle, *group, member, m->first, MemberRole(s), m->second);
  if (decided) return report;
  return Present(State::kActive, handle,
                 Sprintf("%s is a member of Cloud Identity group %s", member, *group));
}

// Derived from InspectDetail, so the short and the detailed answer follow the same rules.
base::Result<State> CloudIdentity::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
