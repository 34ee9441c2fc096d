/*
 * Plans, applies, inspects and revokes an agent's Google Meet space, either one that spec
 * "space_id" names or a new one that spec "allow_create" permits. Reads of a space go through
 * LookupMeetSpace, which turns a missing space into an empty record that callers test with Exists.
 * Apply reads the named space again instead of relying on the plan. The resource name it puts in
 * provider_ref is what SpaceOf falls back on when a surface is later inspected or revoked. Nothing
 * here deletes a space, so Revoke ends in "already gone" or an error.
 */
#include "internal/surface/google/meet.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

constexpr std::string_view kStepVerify = "meet/verify-space";
constexpr std::string_view kStepCreate = "meet/create-space";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Meet";

struct MeetConference {
  std::string conference_record;
};
struct MeetConfig {
  std::string access_type;
};
// One space as Meet answers it; an empty name means "no space".
struct MeetSpace {
  // Meet's resource name, in the form spaces/{space}; it arrives under the JSON key "name". It
  // identifies the space in later calls, while the URI serves for messages here.
  std::string space_name;
  std::string meeting_uri;
  std::string meeting_code;
  MeetConference active_conference;
  MeetConfig config;
};

// The pointer argument is unnamed and never read; its type alone selects the overload. The static
// codec is built on the first call and then shared, and C++ makes that first construction
// thread-safe.
const base::json::RecordCodec<MeetConference>& JsonCodec(const MeetConference*) {
  static const base::json::RecordCodec<MeetConference> codec(
      "google.meetConference", {{"conferenceRecord", &MeetConference::conference_record}});
  return codec;
}
const base::json::RecordCodec<MeetConfig>& JsonCodec(const MeetConfig*) {
  static const base::json::RecordCodec<MeetConfig> codec(
      "google.meetConfig", {{"accessType", &MeetConfig::access_type}});
  return codec;
}
const base::json::RecordCodec<MeetSpace>& JsonCodec(const MeetSpace*) {
  static const base::json::RecordCodec<MeetSpace> codec(
      "google.meetSpace", {
                              {"name", &MeetSpace::space_name},
                              {"meetingUri", &MeetSpace::meeting_uri},
                              {"meetingCode", &MeetSpace::meeting_code},
                              {"activeConference", &MeetSpace::active_conference},
                              {"config", &MeetSpace::config},
                          });
  return codec;
}

// The space, or an empty record when Meet answers 404.
base::Result<MeetSpace> LookupMeetSpace(const base::Context* ctx, const Client& c,
                                        std::string_view tenant_id, std::string_view space) {
  // A 404 alone becomes the empty record. Other failures stay errors, because Plan would otherwise
  // refuse a space that exists and Revoke would report it as already gone during an outage.
  Answer a = Call(ctx, c, tenant_id, kAPIMeet, "GET", "/spaces/" + PathSegment(SpaceIDPath(space)));
  if (a.error) {
    if (IsNotFound(*a.error)) return MeetSpace{};
    return *a.error;
  }
  return DecodeAnswer<MeetSpace>("GET /v2/spaces/{space}", a.result);
}

// Each successful call makes another space, as Meet offers no key to recognise a repeat. Callers
// must therefore have checked allow_create first.
base::Result<MeetSpace> CreateMeetSpace(const base::Context* ctx, const Client& c,
                                        std::string_view tenant_id, const Value& body) {
  Answer a = Call(ctx, c, tenant_id, kAPIMeet, "POST", "/spaces", &body);
  if (a.error) return *a.error;
  return DecodeAnswer<MeetSpace>("POST /v2/spaces", a.result);
}

// A blank or whitespace-only name counts as missing, so a successful answer that carries no name
// is treated like a 404.
bool Exists(const MeetSpace& s) { return !TrimSpace(s.space_name).empty(); }

// Returns a copy, so the result does not depend on the record staying alive. A blank URI gives the
// fallback: Plan passes the space's own id, the other callers the words "no URI reported".
std::string URIOr(const MeetSpace& s, std::string_view fallback) {
  const std::string_view uri = TrimSpace(s.meeting_uri);
  return std::string(uri.empty() ? fallback : uri);
}

// The space a registered surface names: spec "space_id", else its handle.
std::string SpaceOf(const Surface& s) {
  // The declared id wins over the handle. A surface whose space was created by Apply had no
  // space_id in its plan, so there the handle is what identifies the space. The result is empty
  // when neither is set, and callers must check that before a lookup.
  if (std::optional<std::string> v = s.SpecValue("space_id")) return *v;
  return std::string(TrimSpace(s.provider_ref));
}

}  // namespace

base::Result<ProvisioningPlan> Meet::Plan(const base::Context* ctx,
                                          const ProvisioningRequest& request) {
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  // Stays empty when no delegated administrator is declared; it goes into the scope precondition.
  const std::string admin = request.SpecValue("delegated_admin").value_or("");
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"google.meet v2"};
  plan.notes = {
      "Google Meet v2 documents spaces.create, spaces.get and spaces.patch and read-only "
      "conference records; it documents NO membership API, so Meet is not the Teams equivalent "
      "-- Google Chat is",
      "Meet documents no lookup by name and no delete for a space, so a space this plan creates "
      "has no idempotency key and a re-apply would create a second one; the plan therefore "
      "refuses to create unless --spec allow_create=true is declared"};

  ScopeCheck scopes = ScopeCheckFrom(request, {ScopeURL("meetings.space.created")});
  plan.preconditions.push_back(scopes.Precondition(admin));
  // Refusals are collected rather than returned at once, so one plan can show a scope, a
  // membership and a space problem together.
  if (std::string refusal = scopes.Refusal(); !refusal.empty()) plan.refusals.push_back(refusal);

  // A declared member refuses the plan even when the space itself is fine. The unsatisfied
  // precondition records the same fact in structured form next to the refusal text.
  if (std::optional<std::string> member = request.SpecValue("member")) {
    plan.refusals.push_back(Sprintf(
        "a Meet membership for %s cannot be planned: Google Meet v2 documents no membership API "
        "at all (its discovery document declares spaces.create, spaces.get, spaces.patch and "
        "read-only conference records). Give the agent a Google Chat membership instead, which "
        "the Chat API does document with administrator access",
        *member));
    plan.preconditions.push_back(Precondition{
        .kind = "api",
        .name = "Meet v2 membership API",
        .detail =
            "Google Meet v2 documents no membership resource; a membership surface needs the Chat "
            "API",
        .satisfied = false,
        .required = true});
  }

  // Tested before allow_create, so a request that sets both verifies the named space and plans no
  // creation.
  if (std::optional<std::string> space = request.SpecValue("space_id")) {
    base::Result<MeetSpace> found = LookupMeetSpace(ctx, *client, request.tenant_id, *space);
    // A failed read ends planning with an error, since it says nothing about the space; a space
    // that is truly absent is recorded below as a refusal instead.
    if (!found) return found.error();
    if (Exists(*found)) {
      plan.preconditions.push_back(
          Precondition{.kind = "inventory",
                       .name = *space,
                       .detail = Sprintf("the space exists (%s)", URIOr(*found, *space)),
                       .satisfied = true,
                       .required = true});
    } else {
      plan.preconditions.push_back(
          Precondition{.kind = "inventory",
                       .name = *space,
                       .detail = Sprintf("the Meet space %s must already exist", *space),
                       .satisfied = false,
                       .required = true});
      plan.refusals.push_back(
          Sprintf("Meet space %s does not exist (or is not visible to this credential); pass the "
                  "resource name spaces/{space} of a space that exists",
                  *space));
    }
    // Added whether or not the space was found, so a refused plan still shows what would be read.
    // The last argument is the step's key: tenant acme with spaces/abc gives
    // "meet-space:acme:spaces/abc".
    plan.steps.push_back(
        NewStep(kStepVerify, "verify", *space, Sprintf("read the Meet space %s", *space), "GET",
                "/v2/spaces/{space}", "meet-space:" + request.tenant_id + ":" + *space));
  } else if (BoolSpec(request, "allow_create")) {
    // The target is the surface id because the space has no name until Meet assigns one. The empty
    // last argument is the missing idempotency key that the note below explains.
    plan.steps.push_back(NewStep(kStepCreate, "create", request.surface_id,
                                 "create a restricted Meet meeting space for the agent", "POST",
                                 "/v2/spaces", ""));
    plan.notes.push_back(
        "the create step carries NO idempotency key: Meet documents none, so a second apply of "
        "this plan creates a second space. The handle this apply returns is what a later plan "
        "names with space_id");
  } else {
    // With neither a space nor permission to create one, the plan gets no step at all, only this
    // refusal and its unsatisfied precondition.
    plan.refusals.push_back(Sprintf(
        "no Meet space was declared and no permission to create one was given; pass --spec "
        "%s=spaces/{space} for an existing space, or --spec allow_create=true to create one "
        "(which is not idempotent, because Meet documents no lookup by name and no delete)",
        "space_id"));
    plan.preconditions.push_back(Precondition{
        .kind = "inventory",
        .name = "meeting space",
        .detail = "the surface names no space and does not permit creating one, so the plan "
                  "cannot say what would exist",
        .satisfied = false,
        .required = true});
  }
  return plan;
}

base::Result<Result> Meet::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  Result res = ApplyResult(plan);
  // Can be set this early because the result is returned on two paths only: after the named space
  // was read, or after Meet answered a creation with a name. The error returns below drop it.
  res.confirmed = true;

  if (std::optional<std::string> space = plan.SpecValue("space_id")) {
    // The space may have gone since the plan was made, so its existence is checked again here
    // rather than taken from the plan's preconditions.
    base::Result<MeetSpace> found = LookupMeetSpace(ctx, *client, plan.tenant_id, *space);
    if (!found) return found.error();
    if (!Exists(*found)) {
      return Errorf("%w: Meet space %s does not exist; the plan's space precondition is not met",
                    ErrPlanRefused(), *space);
    }
    // Takes the name Meet reports rather than the text of the spec. The outcome stays as
    // ApplyResult set it, and the step is marked as not performed, since this path only reads.
    res.provider_ref = found->space_name;
    res.detail = BoundedDetail(Sprintf("Meet space %s already exists at %s; nothing was created",
                                       found->space_name, URIOr(*found, "no URI reported")));
    res.steps.push_back(StepDone(kStepVerify, "verify", *space, false, "", found->space_name));
    return res;
  }
  // Permission is checked again right before the one write in this file, because a creation cannot
  // be undone through the API.
  if (!BoolSpec(plan, "allow_create")) {
    return Errorf("%w: the plan neither names a Meet space nor permits creating one",
                  ErrPlanRefused());
  }
  // Builds {"config":{"accessType":"RESTRICTED"}}, which matches the "restricted" space that the
  // plan's create step announces.
  Value config = Value::EmptyObject();
  config.Set("accessType", Value::FromString("RESTRICTED"));
  Value body = Value::EmptyObject();
  body.Set("config", std::move(config));
  base::Result<MeetSpace> made = CreateMeetSpace(ctx, *client, plan.tenant_id, body);
  if (!made) return made.error();
  const std::string name(TrimSpace(made->space_name));
  // Without a name provider_ref would be empty, and SpaceOf would later find nothing to inspect.
  // The creation is therefore not reported as applied even though the call succeeded.
  if (name.empty()) {
    return Errorf(
        "%w: Meet created a space with no resource name, so nothing can be inspected or "
        "shared",
        ErrNotApplied());
  }
  res.outcome = Outcome::kApplied;
  res.provider_ref = name;
  res.detail =
      BoundedDetail(Sprintf("created Meet space %s (%s)", name, URIOr(*made, "no URI reported")));
  res.steps.push_back(StepDone(kStepCreate, "create", plan.surface_id, true, "", name));
  return res;
}

// Sends no write. A surface with no recorded space, or one whose space is missing, is already
// gone; a space that still exists always gives an error, so the caller never sees a revocation
// that did not happen.
base::Result<Result> Meet::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  Result res = RevokeResult(s, s.provider_ref);
  const std::string space = SpaceOf(s);
  if (space.empty()) {
    return AlreadyGone(std::move(res),
                       "the surface records no Meet space, so there is nothing to take away");
  }
  base::Result<MeetSpace> found = LookupMeetSpace(ctx, *client, s.tenant_id, space);
  // The lookup failure carries the partial result along, so the caller gets both the error and the
  // surface it concerns.
  if (!found) return WithPartialResult(found.error(), res);
  if (!Exists(*found)) {
    return AlreadyGone(
        std::move(res),
        Sprintf("Meet space %s does not exist, so there is nothing to take away", space));
  }
  // Reached when the space is confirmed to exist. ErrProviderRefused() marks this as a limit of
  // the provider, and the message tells the operator what can be done by hand.
  return WithPartialResult(
      Errorf("%w: Google Meet v2 documents no delete for a meeting space, so TEVU cannot take %s "
             "away and will not report a revocation it cannot confirm. End any active conference "
             "(spaces.endActiveConference) and let the space lapse, or remove it in the Admin "
             "console; the register keeps the surface registered until a revocation is real",
             ErrProviderRefused(), space),
      res);
}

base::Result<Inspection> Meet::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  const std::string space = SpaceOf(s);
  if (space.empty()) {
    // No recorded space is reported as still provisioning, not as an error, and without calling
    // Meet: a surface may be inspected before any space was bound to it.
    return Inspection{.state = State::kProvisioning,
                      .provider_ref = "",
                      .detail = "the surface records no Meet space",
                      .found = false};
  }
  base::Result<MeetSpace> found = LookupMeetSpace(ctx, *client, s.tenant_id, space);
  if (!found) return found.error();
  if (!Exists(*found)) {
    return Absent(Sprintf("Meet space %s does not exist", space));
  }
  // Existence alone makes the space active; a running conference or the access type does not
  // change the state.
  return Present(
      State::kActive, found->space_name,
      Sprintf("Meet space %s exists (%s)", found->space_name, URIOr(*found, "no URI reported")));
}

// Reduces the detailed inspection to its state, so both calls follow the same rules and make the
// same lookup.
base::Result<State> Meet::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
