/*
 * Adds one member to a Chat space, takes that member away again and reads the membership back.
 * Plan reads the space and records steps, preconditions and refusals. Apply takes that plan, reads
 * the space and the membership afresh, and posts when neither the direct read nor the listing
 * shows the member. Revoke and InspectDetail work from a stored surface instead of a plan. The
 * calls share no state but the client pointer, so what one call learned reaches the next through
 * the plan or the surface.
 */
#include "internal/surface/google/chat.h"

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

// Plan and Apply use the first two names alike, so a step in a result can be matched with the
// planned one; the third appears in the result of Revoke.
constexpr std::string_view kStepVerify = "chat/verify-space";
constexpr std::string_view kStepMember = "chat/ensure-member";
constexpr std::string_view kStepRemove = "chat/remove-member";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Chat";

// A blank name makes the space count as not found. The display name, or the type when that is
// empty, goes into the plan's precondition text.
struct ChatSpace {
  std::string name;
  std::string display_name;
  std::string space_type;
  std::string space_uri;
};

// The pointer is not read: its type alone selects this overload. The codec is a local static,
// built at first use and shared by later calls, so the returned reference stays valid.
const base::json::RecordCodec<ChatSpace>& JsonCodec(const ChatSpace*) {
  static const base::json::RecordCodec<ChatSpace> codec(
      "google.chatSpace", {
                              {"name", &ChatSpace::name},
                              {"displayName", &ChatSpace::display_name},
                              {"spaceType", &ChatSpace::space_type},
                              {"spaceUri", &ChatSpace::space_uri},
                          });
  return codec;
}

// The ID passes through SpaceIDPath before it is escaped, so "spaces/AAA" ends as "/spaces/AAA",
// its prefix not doubled and its slash not escaped.
std::string SpacePath(std::string_view space) {
  return "/spaces/" + PathSegment(SpaceIDPath(space));
}

// The space with administrator access; a 404 or a blank name is not found.
base::Result<Found<ChatSpace>> LookupSpace(const base::Context* ctx, const Client& c,
                                           std::string_view tenant_id, std::string_view space) {
  Answer a = Call(ctx, c, tenant_id, kAPIChat, "GET", SpacePath(space) + "?useAdminAccess=true");
  if (a.error) {
    // A 404 is an answer here, not a failure: Plan turns it into a refusal and InspectDetail into
    // an absent surface. Other errors, such as a 403, stay errors, so a denied read is not
    // mistaken for a space that does not exist.
    if (IsNotFound(*a.error)) return Found<ChatSpace>(ChatSpace{}, false);
    return *a.error;
  }
  base::Result<ChatSpace> s = DecodeAnswer<ChatSpace>("GET /v1/spaces/{space}", a.result);
  if (!s) return s.error();
  // Worked out before the return moves the space away, after which its name could no longer be
  // relied on.
  const bool found = !TrimSpace(s->name).empty();
  return Found<ChatSpace>(*std::move(s), found);
}

// Hands back what Google answered without checking the name; Apply does that before it reports
// anything as created.
base::Result<ChatMembership> CreateMembership(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id, std::string_view space,
                                              const Value& body) {
  Answer a = Call(ctx, c, tenant_id, kAPIChat, "POST",
                  SpacePath(space) + "/members?useAdminAccess=true", &body);
  if (a.error) return *a.error;
  return DecodeAnswer<ChatMembership>("POST /v1/spaces/{space}/members", a.result);
}

// The path takes the ID from the membership found, not the user asked for:
// "spaces/AAA/members/123" is deleted under "/members/123". A 404 is returned as an error like any
// other, and the body of a successful answer is not read.
base::Result<void> DeleteMembership(const base::Context* ctx, const Client& c,
                                    std::string_view tenant_id, std::string_view space,
                                    const ChatMembership& m) {
  Answer a =
      Call(ctx, c, tenant_id, kAPIChat, "DELETE",
           SpacePath(space) + "/members/" + PathSegment(MemberID(m)) + "?useAdminAccess=true");
  if (a.error) return *a.error;
  return {};
}

// How a membership was found, so that a removal is read back the same way:
// a 404 from the direct read proves nothing about a member only the listing
// shows.
enum class Seen { kNo, kDirect, kListed };

// A default Lookup means that nobody was found, so look at seen before using the membership, which
// is then empty.
struct Lookup {
  ChatMembership membership;
  Seen seen = Seen::kNo;
};

// The direct read, then the listing. A 404 from the listing (the space is
// gone) is returned as the error it is.
base::Result<Lookup> FindMember(const base::Context* ctx, const Client& c,
                                std::string_view tenant_id, std::string_view space,
                                std::string_view member) {
  base::Result<Found<ChatMembership>> direct = GetChatMembership(ctx, c, tenant_id, space, member);
  if (!direct) return direct.error();
  // A direct hit spares the paged listing.
  if (direct->second) return Lookup{std::move(direct->first), Seen::kDirect};
  base::Result<std::vector<ChatMembership>> all = ListMemberships(ctx, c, tenant_id, space);
  if (!all) return all.error();
  Found<ChatMembership> listed = FindMembership(*all, member);
  // Not being a member is a successful answer, told apart from an error by Seen::kNo.
  if (!listed.second) return Lookup{};
  return Lookup{std::move(listed.first), Seen::kListed};
}

// The surface's handle: the membership's resource name, the space only when
// Google named none.
std::string HandleOf(const ChatMembership& m, std::string_view space) {
  return FirstNonEmpty({m.name, space});
}

}  // namespace

std::vector<std::string> Chat::RequiredScopes() {
  return {ScopeURL("chat.admin.memberships"), ScopeURL("chat.admin.spaces.readonly")};
}

// An error means that no plan could be made: no client, an unusable request or a failed read of
// the space. Undeclared scopes and a space that does not exist are collected as refusals in a plan
// that is still returned, so one plan can name both, and a caller must look at the refusals even
// on success.
base::Result<ProvisioningPlan> Chat::Plan(const base::Context* ctx,
                                          const ProvisioningRequest& request) {
  // Has to run before the client is dereferenced for the space lookup.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<std::string> space = RequireSpec(request.surface_id, request, "space_id");
  if (!space) return space.error();
  // The spec's member wins over the principal. Apply resolves the name in the same order, so both
  // speak of the same member.
  const std::string member =
      FirstNonEmpty({request.SpecValue("member").value_or(""), request.principal});
  const std::string& tenant = request.tenant_id;
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"google.chat v1"};
  plan.notes = {
      "a Chat membership is created with useAdminAccess=true, which Google documents as requiring "
      "a Workspace administrator with the manage chat and spaces conversations privilege and the "
      "chat.admin.memberships scope",
      "in Google's own words, admin access cannot create memberships for users outside the "
      "administrator's Workspace organization, and cannot create app memberships",
      "the space must already exist: this adapter adds a member to a space, and Google Chat "
      "documents no way to look a space up by name, so it will not invent one"};

  ScopeCheck scopes = ScopeCheckFrom(request, RequiredScopes());
  plan.preconditions.push_back(
      scopes.Precondition(request.SpecValue("delegated_admin").value_or("")));
  // An empty string means that the scopes give no reason to refuse.
  if (std::string refusal = scopes.Refusal(); !refusal.empty()) plan.refusals.push_back(refusal);

  base::Result<Found<ChatSpace>> found = LookupSpace(ctx, *client, tenant, *space);
  if (!found) return found.error();
  if (found->second) {
    // A space named "Ops" gives "the space exists (Ops)"; one without a display name shows its
    // type instead.
    plan.preconditions.push_back(Precondition{
        .kind = "inventory",
        .name = *space,
        .detail = Sprintf("the space exists (%s)",
                          FirstNonEmpty({found->first.display_name, found->first.space_type})),
        .satisfied = true,
        .required = true});
  } else {
    plan.preconditions.push_back(Precondition{
        .kind = "inventory",
        .name = *space,
        .detail = Sprintf("the Chat space %s must already exist in tenant %s", *space, tenant),
        .satisfied = false,
        .required = true});
    // The precondition above records the unmet state; this refusal is what makes Apply stop before
    // its first request.
    plan.refusals.push_back(
        Sprintf("Chat space %s does not exist (or is not visible to the administrator); create "
                "the space in Google Chat and pass its resource name, which is spaces/{space}",
                *space));
  }

  // The steps are added to a refused plan too, so a reader still sees what would have been done.
  const std::string role = MemberRole(request);
  plan.steps.push_back(NewStep(kStepVerify, "verify", *space,
                               Sprintf("read the Chat space %s with administrator access", *space),
                               "GET", "/v1/spaces/{space}?useAdminAccess=true",
                               "chat-space:" + tenant + ":" + *space));
  plan.steps.push_back(NewStep(
      kStepMember, "invite", member,
      Sprintf("add %s to %s as %s, with useAdminAccess=true", member, *space, RoleLabel(role)),
      "POST", "/v1/spaces/{space}/members?useAdminAccess=true",
      "chat-member:" + tenant + ":" + *space + ":" + member));
  return plan;
}

// Trusts none of the plan's findings about the space, which may have changed since. The POST is
// reached when the space exists and both membership reads miss; an existing membership ends in an
// unchanged result or a refusal.
base::Result<Result> Chat::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<std::string> space = RequireSpec(plan.surface_id, plan, "space_id");
  if (!space) return space.error();
  const std::string member = FirstNonEmpty({plan.SpecValue("member").value_or(""), plan.principal});
  const std::string& tenant = plan.tenant_id;
  Result res = ApplyResult(plan, *space);

  base::Result<Found<ChatSpace>> found = LookupSpace(ctx, *client, tenant, *space);
  if (!found) return found.error();
  // Without this check, a space that is gone would surface as the listing's 404 and not as a
  // refused plan.
  if (!found->second) {
    return Errorf(
        "%w: Chat space %s does not exist in tenant %s; the plan's space precondition is not met",
        ErrPlanRefused(), *space, tenant);
  }
  // The false marks a step that changed nothing at Google; the create step below passes true.
  res.steps.push_back(StepDone(kStepVerify, "verify", *space, false, "the space exists"));

  base::Result<Lookup> existing = FindMember(ctx, *client, tenant, *space, member);
  if (!existing) return existing.error();
  // The role in Google's terms: a planned owner becomes ROLE_MANAGER and a planned member
  // ROLE_MEMBER.
  const std::string want = ChatRole(MemberRole(plan));
  if (existing->seen != Seen::kNo) {
    const ChatMembership& m = existing->membership;
    // An owner plan is met by ROLE_MANAGER, and a blank role passes for a member. A manager where
    // a member was planned is refused, since this adapter does not change roles.
    if (!ChatRoleSatisfied(m.role, want)) return RoleDriftErr("Chat space", member, m.role, want);
    // The outcome is left as ApplyResult set it, which is unchanged.
    res.provider_ref = HandleOf(m, *space);
    res.steps.push_back(StepDone(kStepMember, "invite", member, false,
                                 "the member is already in the space", m.name));
    res.detail = BoundedDetail(
        Sprintf("Chat membership %s already satisfied this plan; nothing was created", member));
    res.confirmed = true;
    return res;
  }

  Value who = Value::EmptyObject();
  who.Set("name", Value::FromString(MemberResource(member)));
  Value body = Value::EmptyObject();
  body.Set("member", std::move(who));
  body.Set("role", Value::FromString(want));
  base::Result<ChatMembership> made = CreateMembership(ctx, *client, tenant, *space, body);
  if (!made) return made.error();
  const std::string name(TrimSpace(made->name));
  // Tested before the outcome is set, because the name becomes the surface's handle and an applied
  // result without one could not be registered under its membership.
  if (name.empty()) {
    return Errorf(
        "%w: Chat accepted the membership but returned no resource name, so nothing can "
        "be revoked by name",
        ErrNotApplied());
  }
  res.outcome = Outcome::kApplied;
  res.provider_ref = name;
  res.detail = BoundedDetail(Sprintf("added %s to Chat space %s", member, *space));
  res.steps.push_back(StepDone(kStepMember, "invite", member, true, "", name));
  // The named membership in Google's answer counts as the confirmation; no read follows the POST.
  res.confirmed = true;
  return res;
}

// A result with a value is not yet a revocation: the caller must look at outcome and confirmed.
// Failures from the first lookup onwards carry the partial result along with the error.
base::Result<Result> Chat::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> space = RequireSpec(s.surface_id, s, "space_id");
  if (!space) return space.error();
  const std::string member = SurfaceMember(s);
  if (member.empty()) return NoMember(s.surface_id, "take away");
  Result res = RevokeResult(s, *space);

  base::Result<Lookup> found = FindMember(ctx, *client, s.tenant_id, *space, member);
  if (!found) {
    // FindMember turns a 404 of the direct read into a miss, so a not-found error here comes from
    // the listing and means that the space is gone. The membership went with it, which is the
    // state wanted.
    if (IsNotFound(found.error())) {
      return AlreadyGone(
          std::move(res),
          Sprintf("Chat space %s does not exist, so there is no membership to take away", *space));
    }
    return WithPartialResult(found.error(), res);
  }
  if (found->seen == Seen::kNo) {
    return AlreadyGone(
        std::move(res),
        Sprintf("%s is not a member of Chat space %s, so there is nothing to take away", member,
                *space));
  }
  const ChatMembership& m = found->membership;
  // Set before the delete, so that a failure from here on still reports which membership was
  // meant.
  res.provider_ref = HandleOf(m, *space);
  if (base::Result<void> ok = DeleteMembership(ctx, *client, s.tenant_id, *space, m); !ok) {
    return WithPartialResult(ok.error(), res);
  }

  // Read back the way the membership was found.
  bool still = false;
  // A 404 now gives second == false, which proves the removal because this same read saw the
  // member before.
  if (found->seen == Seen::kDirect) {
    base::Result<Found<ChatMembership>> again =
        GetChatMembership(ctx, *client, s.tenant_id, *space, member);
    if (!again) return WithPartialResult(again.error(), res);
    still = again->second;
  } else {
    base::Result<std::vector<ChatMembership>> all =
        ListMemberships(ctx, *client, s.tenant_id, *space);
    // A 404 means that the space vanished in the meantime, and the member with it. After any other
    // error nothing is known about the removal, so it is returned.
    if (!all && !IsNotFound(all.error())) return WithPartialResult(all.error(), res);
    // After a 404 there is no list to search; the test of all keeps it from being dereferenced and
    // leaves still false.
    still = all && FindMembership(*all, member).second;
  }
  // Google's acceptance of the delete is not enough. No removal step is recorded here, so the
  // steps do not claim one either.
  if (still) {
    res.outcome = Outcome::kUnchanged;
    res.confirmed = false;
    res.detail = BoundedDetail(
        Sprintf("Google accepted the removal of %s from Chat space %s but the membership still "
                "reads as present, so this adapter does NOT report a revocation",
                member, *space));
    return res;
  }
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail = BoundedDetail(
      Sprintf("Google confirmed the removal of %s from Chat space %s", member, *space));
  // The step names the membership's resource name, not the user, which tells apart two memberships
  // in one space.
  res.steps.push_back(StepDone(kStepRemove, "revoke", m.name, true, ""));
  return res;
}

// The space is read first, so that a space that is gone and a member who is gone get different
// details, though both are absent.
base::Result<Inspection> Chat::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> space = RequireSpec(s.surface_id, s, "space_id");
  if (!space) return space.error();
  const std::string member = SurfaceMember(s);
  if (member.empty()) return NoMember(s.surface_id, "read");

  base::Result<Found<ChatSpace>> found = LookupSpace(ctx, *client, s.tenant_id, *space);
  if (!found) return found.error();
  if (!found->second) {
    return Absent(Sprintf("Chat space %s does not exist", *space));
  }
  base::Result<Found<ChatMembership>> m =
      GetChatMembership(ctx, *client, s.tenant_id, *space, member);
  if (!m) return m.error();
  if (!m->second) return Absent(Sprintf("%s is not a member of Chat space %s", member, *space));
  const ChatMembership& have = m->first;
  const std::string want = ChatRole(MemberRole(s));
  if (ChatRoleSatisfied(have.role, want)) {
    return Present(State::kActive, HandleOf(have, *space),
                   Sprintf("%s is %s in Chat space %s", member, have.state, *space));
  }
  // Found, but in the wrong role: the handle is still reported, so the surface can be matched with
  // its record.
  return Present(State::kSuspended, HandleOf(have, *space),
                 Sprintf("%s is in Chat space %s as %s, not %s", member, *space, have.role, want));
}

base::Result<State> Chat::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
