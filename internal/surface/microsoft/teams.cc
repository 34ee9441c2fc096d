#include "internal/surface/microsoft/teams.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/microsoft/internal.h"

namespace tevu::surface::microsoft {

using namespace internal_microsoft;  // NOLINT: the package's own helpers

namespace {

constexpr std::string_view kStepLicense = "teams/verify-license";
constexpr std::string_view kStepTeam = "teams/verify-team";
constexpr std::string_view kStepAdd = "teams/add-member";
constexpr std::string_view kStepVerify = "teams/verify-member";
constexpr std::string_view kStepRemove = "teams/remove-member";

constexpr std::string_view kMember = "member";
constexpr std::string_view kOwner = "owner";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Teams";

// Where a membership lives: a team, or one channel of it.
struct Target {
  std::string team_id;
  std::string channel_id;  // empty: the whole team

  std::string Label() const {
    if (channel_id.empty()) return "team " + team_id;
    return "channel " + channel_id + " of team " + team_id;
  }
  std::string MembersPath() const {
    std::string path = "/teams/" + PathSegment(team_id);
    if (!channel_id.empty()) path += "/channels/" + PathSegment(channel_id);
    return path + "/members";
  }
};

template <typename Src>
base::Result<Target> TargetOf(std::string_view surface_id, const Src& src) {
  base::Result<std::string> team = RequireSpec(surface_id, src, "team_id");
  if (!team) return team.error();
  return Target{*std::move(team), src.SpecValue("channel_id").value_or("")};
}

// The spec's role: "member" when absent, otherwise exactly "member" or "owner".
template <typename Src>
base::Result<std::string> RoleOf(const Src& src) {
  std::string role = src.SpecValue("role").value_or(std::string(kMember));
  if (role != kMember && role != kOwner) {
    return Errorf("%w: role %q is not one this adapter knows; the roles are %s and %s",
                  ErrBadRequest(), role, kMember, kOwner);
  }
  return role;
}

// A surface's principal: its recorded "principal", else its provider
// reference. A blank one is refused: it would match a member with no mail.
base::Result<std::string> PrincipalOf(const Surface& s) {
  std::string principal = SpecPrincipalOf(s);
  if (principal.empty()) principal = std::string(TrimSpace(s.provider_ref));
  if (principal.empty()) {
    return Errorf(
        "%w: surface %q records neither a principal nor a provider reference, so this adapter "
        "cannot say whose membership it is",
        ErrBadRequest(), s.surface_id);
  }
  return principal;
}

struct Team {
  std::string id;
  std::string display_name;
};

const base::json::RecordCodec<Team>& JsonCodec(const Team*) {
  static const base::json::RecordCodec<Team> codec("microsoft.team",
                                                   {
                                                       {"id", &Team::id},
                                                       {"displayName", &Team::display_name},
                                                   });
  return codec;
}

// The team, or nothing when Graph answers 404.
base::Result<std::optional<Team>> LookupTeam(const base::Context* ctx, const Client& c,
                                             std::string_view tenant_id, std::string_view team_id) {
  const std::string path = "/teams/" + PathSegment(team_id) + "?$select=id,displayName";
  Answer a = Call(ctx, c, tenant_id, kV1, "GET", path);
  if (a.error) {
    if (IsNotFound(*a.error)) return std::optional<Team>();
    return *a.error;
  }
  base::Result<Team> team = DecodeAnswer<Team>("GET /v1.0/teams/{team-id}", a.result);
  if (!team) return team.error();
  return std::optional<Team>(*std::move(team));
}

// Every member of the target, page after page, in Graph's order.
base::Result<std::vector<ConversationMember>> ListMembers(const base::Context* ctx, const Client& c,
                                                          std::string_view tenant_id,
                                                          const Target& target) {
  const std::string first = target.MembersPath();
  std::vector<ConversationMember> out;
  base::Result<void> read = ReadPages<ConversationMemberPage>(
      ctx, c, tenant_id, kV1, first, "GET " + first, [&](ConversationMemberPage& page) {
        for (ConversationMember& m : page.value) out.push_back(std::move(m));
      });
  if (!read) return read.error();
  return out;
}

// The first member whose user id or mail is the principal, ignoring case; a
// blank field never matches.
const ConversationMember* FindMembership(const std::vector<ConversationMember>& members,
                                         std::string_view principal) {
  for (const ConversationMember& m : members) {
    const std::string_view user = TrimSpace(m.user_id);
    const std::string_view email = TrimSpace(m.email);
    if ((!user.empty() && EqualFold(user, principal)) ||
        (!email.empty() && EqualFold(email, principal))) {
      return &m;
    }
  }
  return nullptr;
}

// The principal's membership of the target, from its members listed. A
// member carries only its user id and mail, so a user principal name that is
// not the mail address matches neither: then the account is read, and its
// object id is compared with the user ids before the principal is taken to be
// absent.
base::Result<std::optional<ConversationMember>> FindMember(const base::Context* ctx,
                                                           const Client& c,
                                                           std::string_view tenant_id,
                                                           const Target& target,
                                                           std::string_view principal) {
  base::Result<std::vector<ConversationMember>> listed = ListMembers(ctx, c, tenant_id, target);
  if (!listed) return listed.error();
  const std::vector<ConversationMember>& members = *listed;
  if (const ConversationMember* m = FindMembership(members, principal)) return *m;
  if (members.empty()) return std::optional<ConversationMember>();
  base::Result<std::pair<UserRecord, bool>> user = LookupUser(ctx, c, tenant_id, principal);
  if (!user) return user.error();
  const std::string_view id = TrimSpace(user->first.id);
  if (!user->second || id.empty()) return std::optional<ConversationMember>();
  for (const ConversationMember& m : members) {
    if (EqualFold(TrimSpace(m.user_id), id)) return m;
  }
  return std::optional<ConversationMember>();
}

// Whether a member's roles meet the wanted role: owner when any role is
// "owner" in any case; the wanted role is owner only when exactly "owner".
bool ConversationRoleSatisfied(const std::vector<std::string>& roles, std::string_view want) {
  const bool owner = std::any_of(roles.begin(), roles.end(), [](const std::string& r) {
    return EqualFold(TrimSpace(r), kOwner);
  });
  return owner == (want == kOwner);
}

}  // namespace

base::Result<ProvisioningPlan> Teams::Plan(const base::Context* ctx,
                                           const ProvisioningRequest& request) {
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"microsoft.graph v1.0"};
  plan.notes.push_back(
      "Microsoft's reference for adding a team member recommends staggering calls with a "
      "two-second buffer; pace a bulk run accordingly");
  plan.notes.push_back(
      "a Teams membership is granted to a user account, so the principal here is the agent "
      "account's user principal name or object id");
  RecordPrincipal(&plan, request.principal);

  base::Result<Target> target = TargetOf(request.surface_id, request);
  if (!target) return target.error();
  base::Result<std::string> role = RoleOf(request);
  if (!role) return role.error();

  const std::string& tenant = request.tenant_id;
  const std::string license = request.SpecValue("license").value_or("");
  const std::string license_name = request.SpecValue("license_name").value_or("");
  if (base::Result<void> ok = PlanLicense(ctx, *client, &plan, license, license_name); !ok) {
    return ok.error();
  }

  base::Result<std::optional<Team>> team = LookupTeam(ctx, *client, tenant, target->team_id);
  if (!team) return team.error();
  Precondition exists{.kind = "directory", .name = target->team_id, .required = true};
  if (*team) {
    exists.detail = Sprintf("team %q exists", (*team)->display_name);
    exists.satisfied = true;
  } else {
    exists.detail = Sprintf("team %s must exist in tenant %s", target->team_id, tenant);
    plan.refusals.push_back(Sprintf(
        "team %s does not exist in tenant %s; create the team or correct the id before planning "
        "this membership",
        target->team_id, tenant));
  }
  plan.preconditions.push_back(std::move(exists));

  const std::string& principal = request.principal;
  const std::string label = target->Label();
  const std::string members = target->channel_id.empty()
                                  ? "/v1.0/teams/{team-id}/members"
                                  : "/v1.0/teams/{team-id}/channels/{channel-id}/members";
  const std::string at = tenant + ":" + target->team_id;
  plan.steps.push_back(NewStep(kStepLicense, "verify", "licenses",
                               "read the tenant's subscription inventory", "GET",
                               "/v1.0/subscribedSkus", "licenses:" + tenant));
  plan.steps.push_back(NewStep(kStepTeam, "verify", target->team_id, "read the team", "GET",
                               "/v1.0/teams/{team-id}", "team:" + at));
  Step add =
      NewStep(kStepAdd, "invite", label, Sprintf("add %s to %s as %s", principal, label, *role),
              "POST", members, "member:" + at + ":" + target->channel_id + ":" + principal);
  add.license = LicenseLabel(license_name, license);
  plan.steps.push_back(std::move(add));
  plan.steps.push_back(NewStep(kStepVerify, "verify", label,
                               "read the membership back so a re-apply is a no-op", "GET", members,
                               "verify-member:" + at + ":" + principal));
  return plan;
}

base::Result<Result> Teams::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName,
                                           kKindChatHandle, "chat-handle");
      !ok) {
    return ok.error();
  }
  if (base::Result<void> ok = RefuseForeignPlanSteps(plan, TeamsPlanSteps()); !ok) {
    return ok.error();
  }
  if (base::Result<void> ok =
          RequirePlanSteps(plan, {std::string(kStepLicense), std::string(kStepTeam),
                                  std::string(kStepAdd), std::string(kStepVerify)});
      !ok) {
    return ok.error();
  }
  base::Result<Target> target = TargetOf(plan.surface_id, plan);
  if (!target) return target.error();
  base::Result<std::string> role = RoleOf(plan);
  if (!role) return role.error();
  // The membership is added for, and later revoked by, one principal: the
  // plan's, which its spec records.
  const std::string principal(TrimSpace(plan.principal));
  if (principal.empty()) {
    return Errorf("%w: plan %s names no principal, so there is nobody to add", ErrBadRequest(),
                  plan.plan_id);
  }
  if (std::optional<std::string> recorded = plan.SpecValue("principal");
      recorded && *recorded != principal) {
    return Errorf("%w: plan %s records principal %q but names %q; re-plan", ErrPlanRefused(),
                  plan.plan_id, *recorded, principal);
  }

  const std::string label = target->Label();
  Result res = ApplyResult(plan, principal);
  res.confirmed = true;

  base::Result<std::optional<ConversationMember>> found =
      FindMember(ctx, *client, plan.tenant_id, *target, principal);
  if (!found) return found.error();
  if (*found) {
    const ConversationMember& m = **found;
    if (!ConversationRoleSatisfied(m.roles, *role)) {
      return Errorf("%w: %s is already in %s as %v, not %s", ErrPlanRefused(), principal, label,
                    m.roles, *role);
    }
    res.detail = BoundedDetail(Sprintf("%s is already a member; nothing was added", principal));
    res.steps.push_back(StepDone(kStepAdd, "invite", target->team_id, false,
                                 "the principal is already a member",
                                 std::string(TrimSpace(m.id))));
    return res;
  }

  const std::string path = target->MembersPath();
  const Value body = ConversationMemberBody(principal, *role);
  Answer a = Call(ctx, *client, plan.tenant_id, kV1, "POST", path, &body);
  if (a.error) return *a.error;
  base::Result<ConversationMember> created =
      DecodeAnswer<ConversationMember>("POST " + path, a.result);
  if (!created) return created.error();
  // The created membership is the confirmation; an answer without one is none.
  const std::string membership(TrimSpace(created->id));
  if (membership.empty()) {
    return Errorf("%w: Graph answered the addition of %s to %s with no membership id",
                  ErrNotApplied(), principal, label);
  }
  res.outcome = Outcome::kApplied;
  res.detail = BoundedDetail(Sprintf("added %s to %s as %s", principal, label, *role));
  res.steps.push_back(StepDone(kStepAdd, "invite", label, true, "", membership));
  return res;
}

base::Result<Result> Teams::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<Target> target = TargetOf(s.surface_id, s);
  if (!target) return target.error();
  base::Result<std::string> principal = PrincipalOf(s);
  if (!principal) return principal.error();
  const std::string label = target->Label();
  Result res = RevokeResult(s, *principal);

  base::Result<std::optional<ConversationMember>> found =
      FindMember(ctx, *client, s.tenant_id, *target, *principal);
  if (!found) return found.error();
  if (!*found) {
    return AlreadyGone(
        std::move(res),
        Sprintf("%s is not a member of %s, so there is nothing to remove", *principal, label));
  }
  const std::string membership(TrimSpace((*found)->id));
  if (membership.empty()) {
    return Errorf("%w: Graph lists %s in %s with no membership id, so it cannot be removed",
                  ErrProviderUnavailable(), *principal, label);
  }
  const std::string path = target->MembersPath() + "/" + PathSegment(membership);
  Answer a = Call(ctx, *client, s.tenant_id, kV1, "DELETE", path);
  if (a.error) return *a.error;
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail =
      BoundedDetail(Sprintf("Graph confirmed the removal of %s from %s", *principal, label));
  res.steps.push_back(StepDone(kStepRemove, "revoke", label, true, "", *principal));
  return res;
}

base::Result<Inspection> Teams::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<Target> target = TargetOf(s.surface_id, s);
  if (!target) return target.error();
  base::Result<std::string> principal = PrincipalOf(s);
  if (!principal) return principal.error();
  base::Result<std::optional<ConversationMember>> found =
      FindMember(ctx, *client, s.tenant_id, *target, *principal);
  if (!found) return found.error();
  const std::string label = target->Label();
  if (*found) {
    return Present(State::kActive, *principal, Sprintf("%s is a member of %s", *principal, label));
  }
  return Absent(Sprintf("%s is not a member of %s", *principal, label));
}

base::Result<State> Teams::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::microsoft
