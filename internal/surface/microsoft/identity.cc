/*
 * Plans, applies, revokes and inspects an Entra agent identity through the beta endpoint of
 * Microsoft Graph. Plan works from the request alone and records steps, notes and preconditions.
 * Apply takes the same settings back out of the plan and looks the display name up across the
 * tenant. It then adopts the match if the wanted sponsor holds it, or creates the identity, making
 * a blueprint first when none is named. Revoke and InspectDetail start from the surface's recorded
 * provider reference and read it back as an agent identity before they act on it or report it.
 * Nothing is remembered between calls.
 */
#include "internal/surface/microsoft/identity.h"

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

// The plan and the step results share these ids, which is how a result is matched to its planned
// step. They are also part of the plans fixed in golden files, so a changed id changes those
// plans. kStepDelete appears in no plan; Revoke reports it.
constexpr std::string_view kStepUseBlueprint = "identity/use-blueprint";
constexpr std::string_view kStepCreateBlueprint = "identity/create-blueprint";
constexpr std::string_view kStepCreate = "identity/create-agent-identity";
constexpr std::string_view kStepVerify = "identity/verify";
constexpr std::string_view kStepDelete = "identity/delete";

// Neither path carries a version. Calls pass kBeta beside the path, while the plan's text and the
// labels given to the decoder put "/beta" in front themselves.
constexpr std::string_view kAgentIdentities = "/servicePrincipals/microsoft.graph.agentIdentity";
constexpr std::string_view kBlueprints = "/applications/microsoft.graph.agentIdentityBlueprint";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "identity";

// The strings stay as Graph sent them, blanks included, so code that compares or stores the id
// trims it at the point of use.
struct AgentIdentity {
  std::string id;
  std::string display_name;
  std::string agent_identity_blueprint_id;
};
// Both page types have the shape ReadPages is used with here: the entries under "value" and the
// link to the following page under "@odata.nextLink".
struct AgentIdentityPage {
  std::vector<AgentIdentity> value;
  std::string next_link;
};
// A blueprint has two ids that are not interchangeable. The object id goes into the step result,
// and app_id is what an agent identity is created from.
struct Blueprint {
  std::string id;
  std::string app_id;
};
// One sponsor of an agent identity: a user or a group.
struct Sponsor {
  std::string id;
  std::string user_principal_name;
  std::string mail;
};
struct SponsorPage {
  std::vector<Sponsor> value;
  std::string next_link;
};

// The pointer parameter is unnamed and unread; its type alone picks the overload for a record. The
// codec is a function-local static, so it is built once, on first use, and the returned reference
// stays valid for later callers.
const base::json::RecordCodec<AgentIdentity>& JsonCodec(const AgentIdentity*) {
  static const base::json::RecordCodec<AgentIdentity> codec(
      "microsoft.agentIdentity",
      {
          {"id", &AgentIdentity::id},
          {"displayName", &AgentIdentity::display_name},
          {"agentIdentityBlueprintId", &AgentIdentity::agent_identity_blueprint_id},
      });
  return codec;
}
const base::json::RecordCodec<AgentIdentityPage>& JsonCodec(const AgentIdentityPage*) {
  static const base::json::RecordCodec<AgentIdentityPage> codec(
      "microsoft.agentIdentityPage", {
                                         {"value", &AgentIdentityPage::value},
                                         {"@odata.nextLink", &AgentIdentityPage::next_link},
                                     });
  return codec;
}
const base::json::RecordCodec<Blueprint>& JsonCodec(const Blueprint*) {
  static const base::json::RecordCodec<Blueprint> codec("microsoft.agentIdentityBlueprint",
                                                        {
                                                            {"id", &Blueprint::id},
                                                            {"appId", &Blueprint::app_id},
                                                        });
  return codec;
}

const base::json::RecordCodec<Sponsor>& JsonCodec(const Sponsor*) {
  static const base::json::RecordCodec<Sponsor> codec(
      "microsoft.sponsor", {
                               {"id", &Sponsor::id},
                               {"userPrincipalName", &Sponsor::user_principal_name},
                               {"mail", &Sponsor::mail},
                           });
  return codec;
}
const base::json::RecordCodec<SponsorPage>& JsonCodec(const SponsorPage*) {
  static const base::json::RecordCodec<SponsorPage> codec(
      "microsoft.sponsorPage", {
                                   {"value", &SponsorPage::value},
                                   {"@odata.nextLink", &SponsorPage::next_link},
                               });
  return codec;
}

// What every plan and apply reads of the request's settings.
struct Names {
  std::string display_name;
  std::string sponsor;
  // Filled by value_or(""), so an absent setting and an empty one both lead to the creation path.
  std::string blueprint_id;  // empty: a blueprint is created
};

// Src is the request in Plan and the plan itself in Apply; it needs only what RequireSpec and
// SpecValue use. One reader for both means that a setting missing at planning is refused in the
// same way at apply.
template <typename Src>
base::Result<Names> NamesOf(std::string_view surface_id, const Src& src) {
  base::Result<std::string> display = RequireSpec(surface_id, src, "display_name");
  if (!display) return display.error();
  base::Result<std::string> sponsor = RequireSpec(surface_id, src, "sponsor");
  if (!sponsor) return sponsor.error();
  // The values are matched to the fields of Names by position, and all three are strings.
  // Reordering the fields without reordering this line would still compile and would swap, say,
  // sponsor and display name.
  return Names{*std::move(display), *std::move(sponsor),
               src.SpecValue("blueprint_id").value_or("")};
}

// The sponsor list of a body: one user, named by the public Graph root
// whatever root the client has.
Value Sponsors(std::string_view sponsor) {
  Value::Array list;
  list.push_back(Value::FromString(UserBind(sponsor)));
  return Value::FromArray(std::move(list));
}

// Whether `sponsor` (a user's object id or principal name, as the body's
// bind names it) is among the sponsors of agent identity `object_id`; and
// the sponsors read, for a refusal to name.
base::Result<std::pair<bool, std::vector<std::string>>> SponsoredBy(const base::Context* ctx,
                                                                    const Client& c,
                                                                    std::string_view tenant_id,
                                                                    std::string_view object_id,
                                                                    std::string_view sponsor) {
  const std::string first =
      "/servicePrincipals/" + PathSegment(object_id) + "/microsoft.graph.agentIdentity/sponsors";
  // A view into the caller's string, which outlives the page loop below, so no copy is needed.
  const std::string_view want = TrimSpace(sponsor);
  bool held = false;
  std::vector<std::string> seen;
  base::Result<void> read = ReadPages<SponsorPage>(
      ctx, c, tenant_id, kBeta, first,
      "GET /beta/servicePrincipals/{id}/microsoft.graph.agentIdentity/sponsors",
      [&](SponsorPage& page) {
        for (const Sponsor& sp : page.value) {
          const std::string_view upn = TrimSpace(sp.user_principal_name);
          seen.push_back(std::string(upn.empty() ? TrimSpace(sp.id) : upn));
          for (std::string_view key : {TrimSpace(sp.id), upn, TrimSpace(sp.mail)}) {
            // Any one of the three keys is enough, in any letter case. Empty keys are skipped, so
            // a missing mail or principal name can't count as a match. The loop carries on after a
            // hit, and held is never set back to false.
            if (!key.empty() && base::text::EqualFold(key, want)) held = true;
          }
        }
      });
  if (!read) return read.error();
  return std::pair{held, std::move(seen)};
}

// The one agent identity of the tenant whose display name, trimmed, is the
// wanted one in any letter case, and which `sponsor` sponsors. Every page is
// read: an identity on a later page not seen would be created again by every
// apply. A name held by an identity of another sponsor is refused: adopting
// it would hand this surface, and a later revoke, another team's identity.
base::Result<std::optional<AgentIdentity>> FindByName(const base::Context* ctx, const Client& c,
                                                      std::string_view tenant_id,
                                                      std::string_view display_name,
                                                      std::string_view sponsor) {
  // A std::string rather than the constant itself, because the label below is built with
  // operator+, which does not join a literal and a string_view.
  const std::string first(kAgentIdentities);
  std::vector<AgentIdentity> matches;
  base::Result<void> read = ReadPages<AgentIdentityPage>(
      ctx, c, tenant_id, kBeta, first, "GET /beta" + first, [&](AgentIdentityPage& page) {
        for (AgentIdentity& a : page.value) {
          // Only the listed name is trimmed here; display_name is compared as given. "  AGENT
          // seven " matches "Agent Seven".
          if (base::text::EqualFold(TrimSpace(a.display_name), display_name)) {
            matches.push_back(std::move(a));
          }
        }
      });
  if (!read) return read.error();
  // No match is a success with an empty optional, which is Apply's signal to create. A failed read
  // returns above as an error instead, so an outage can't be taken for a missing identity and lead
  // to a duplicate.
  if (matches.empty()) return std::optional<AgentIdentity>();
  // The count is checked before any sponsor is read: two identities of the name are refused even
  // if just one of them belongs to the wanted sponsor.
  if (matches.size() > 1) {
    return Errorf(
        "%w: tenant %s has %d agent identities named %q; this adapter will not guess "
        "which to adopt",
        ErrPlanRefused(), tenant_id, matches.size(), display_name);
  }
  const std::string id(TrimSpace(matches[0].id));
  // The id is needed for the sponsor lookup path and later as the provider reference, so a listed
  // identity without one can be neither checked nor adopted.
  if (id.empty()) {
    return Errorf("%w: Graph lists the agent identity %q with no object id",
                  ErrProviderUnavailable(), display_name);
  }
  base::Result<std::pair<bool, std::vector<std::string>>> sponsored =
      SponsoredBy(ctx, c, tenant_id, id, sponsor);
  if (!sponsored) return sponsored.error();
  if (!sponsored->first) {
    return Errorf(
        "%w: tenant %s already has an agent identity named %q (%s) whose sponsors are %v, not "
        "%s; this adapter adopts only an identity of the sponsor it was asked for",
        ErrPlanRefused(), tenant_id, display_name, id, sponsored->second, TrimSpace(sponsor));
  }
  // The record keeps its id untrimmed; the trimmed copy above served the sponsor lookup and the
  // message. Apply trims again before it stores the id.
  return std::optional<AgentIdentity>(std::move(matches[0]));
}

// The blueprint id the agent identity is made from: the named one, unread,
// or the "appId" of a blueprint created now (with its step result).
base::Result<std::string> EnsureBlueprint(const base::Context* ctx, const Client& c,
                                          std::string_view tenant_id, const Names& names,
                                          base::List<StepResult>& steps) {
  // A named blueprint adds no step result, so Apply then reports one step rather than two. A wrong
  // id first shows when Graph answers the creation of the identity.
  if (!names.blueprint_id.empty()) return names.blueprint_id;
  Value body = Value::EmptyObject();
  body.Set("displayName", Value::FromString(names.display_name));
  body.Set("sponsors@odata.bind", Sponsors(names.sponsor));
  const std::string path(kBlueprints);
  Answer a = Call(ctx, c, tenant_id, kBeta, "POST", path, &body);
  if (a.error) return *a.error;
  base::Result<Blueprint> made = DecodeAnswer<Blueprint>("POST /beta" + path, a.result);
  if (!made) return made.error();
  // Checked before the step is recorded and before the identity is posted, because a blank
  // application id would leave the next request with nothing to refer to.
  if (TrimSpace(made->app_id).empty()) {
    return Errorf(
        "%w: graph created a blueprint with no appId, so no agent identity can be "
        "created from it",
        ErrNotApplied());
  }
  // The step points to the blueprint's object id, for example bp-obj-1, while the value returned
  // to Apply is its application id, bp-app-1.
  steps.push_back(StepDone(kStepCreateBlueprint, "create", names.display_name, true, "", made->id));
  // The agent identity names its blueprint by the application id, not by
  // the object id.
  return made->app_id;
}

// Posts the display name, blueprint and sponsor, and checks the answer. The blueprint id must be
// the application id that EnsureBlueprint returns.
base::Result<AgentIdentity> CreateAgentIdentity(const base::Context* ctx, const Client& c,
                                                std::string_view tenant_id, const Names& names,
                                                std::string_view blueprint_id) {
  Value body = Value::EmptyObject();
  body.Set("displayName", Value::FromString(names.display_name));
  body.Set("agentIdentityBlueprintId", Value::FromString(std::string(blueprint_id)));
  body.Set("sponsors@odata.bind", Sponsors(names.sponsor));
  const std::string path(kAgentIdentities);
  Answer a = Call(ctx, c, tenant_id, kBeta, "POST", path, &body);
  if (a.error) return *a.error;
  base::Result<AgentIdentity> made = DecodeAnswer<AgentIdentity>("POST /beta" + path, a.result);
  if (!made) return made.error();
  // Trimmed here because Apply copies this id straight into the provider reference and the step
  // result; an answer of " sp-1 " is stored as "sp-1".
  made->id = std::string(TrimSpace(made->id));
  if (made->id.empty()) {
    return Errorf(
        "%w: graph created an agent identity with no object id, so nothing can be "
        "assigned to it",
        ErrNotApplied());
  }
  return made;
}

// The agent identity `object_id` names, read through the agent-identity
// type, so that an id of any other service principal reads as absent.
base::Result<std::optional<AgentIdentity>> ReadAgentIdentity(const base::Context* ctx,
                                                             const Client& c,
                                                             std::string_view tenant_id,
                                                             std::string_view object_id) {
  const std::string path =
      "/servicePrincipals/" + PathSegment(object_id) + "/microsoft.graph.agentIdentity";
  Answer a = Call(ctx, c, tenant_id, kBeta, "GET", path);
  if (a.error) {
    // Just a not-found answer becomes absence. Any other failure, such as a 403, stays an error;
    // otherwise Revoke would report an identity as gone when it simply could not be read.
    if (IsNotFound(*a.error)) return std::optional<AgentIdentity>();
    return *a.error;
  }
  base::Result<AgentIdentity> got = DecodeAnswer<AgentIdentity>(
      "GET /beta/servicePrincipals/{id}/microsoft.graph.agentIdentity", a.result);
  if (!got) return got.error();
  return std::optional<AgentIdentity>(*std::move(got));
}

}  // namespace

// Builds the plan from the request alone, with no use of the context. The client is still
// required, so an adapter that could not apply the plan refuses to make it.
base::Result<ProvisioningPlan> Identity::Plan(const base::Context*,
                                              const ProvisioningRequest& request) {
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<Names> names = NamesOf(request.surface_id, request);
  if (!names) return names.error();

  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"microsoft.graph beta (preview): agent identity"};
  plan.notes.push_back(
      "agent identity is a PREVIEW Microsoft Graph API; a preview API can change without notice "
      "and this plan says so where a reviewer will read it");
  plan.notes.push_back(
      "creating an agent identity requires the Agent ID Administrator or Agent ID Developer role "
      "in the tenant; this plan states the role and does not claim to have verified the caller's "
      "assignment");
  plan.notes.push_back(
      "the agent identity is a service principal: it has no mailbox and cannot be licensed "
      "directly, so a mailbox surface names the agent's own user account and this surface names "
      "the principal that owns the number and the Cloud PC");
  // Unsatisfied but not required: the role is put before the reader as unverified, and the plan
  // can still be applied. Setting required to true would make it a condition that nothing here can
  // ever mark as met.
  plan.preconditions.push_back(Precondition{
      .kind = "api",
      .name = "Agent ID Administrator or Agent ID Developer",
      .detail = "the calling principal must hold one of these Entra roles; the adapter cannot "
                "read its own caller's roles and does not pretend to have checked",
      .satisfied = false,
      .required = false});
  plan.preconditions.push_back(Precondition{
      .kind = "api",
      .name = "microsoft.graph/beta",
      .detail = "agent identity is a preview API and is served only from the beta endpoint",
      .satisfied = true,
      .required = true});

  const std::string& tenant = request.tenant_id;
  const std::string& surface = request.surface_id;
  const Names& n = *names;
  // The key of a named blueprint holds the blueprint id, such as blueprint:acme:bp-app-1, so
  // surfaces of a tenant that share it share the key. A blueprint to be created is keyed by
  // surface instead, such as blueprint:acme:id-1.
  if (!n.blueprint_id.empty()) {
    plan.steps.push_back(
        NewStep(kStepUseBlueprint, "verify", n.blueprint_id,
                Sprintf("use the existing agent identity blueprint %s", n.blueprint_id), "GET",
                "/beta/applications/{blueprint-id}", "blueprint:" + tenant + ":" + n.blueprint_id));
  } else {
    plan.steps.push_back(
        NewStep(kStepCreateBlueprint, "create", n.display_name,
                Sprintf("create an agent identity blueprint named %q with manager %s",
                        n.display_name, n.sponsor),
                "POST", "/beta" + std::string(kBlueprints), "blueprint:" + tenant + ":" + surface));
  }
  plan.steps.push_back(NewStep(kStepCreate, "create", n.display_name,
                               Sprintf("register %q as an Entra agent identity whose manager is %s",
                                       n.display_name, n.sponsor),
                               "POST", "/beta" + std::string(kAgentIdentities),
                               "agent-identity:" + tenant + ":" + surface));
  plan.steps.push_back(NewStep(kStepVerify, "verify", surface,
                               "read the agent identity back so a re-apply is a no-op", "GET",
                               "/beta/servicePrincipals/{id}/microsoft.graph.agentIdentity",
                               "verify:" + tenant + ":" + surface));
  return plan;
}

// Order matters here: client, plan, kind and settings are checked before the first Graph call, and
// the name lookup comes before any creation. That lookup is what makes a second apply adopt the
// identity rather than register another.
base::Result<Result> Identity::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  // Plan does not check the kind, so a plan for a phone number can be built and is stopped here.
  if (plan.kind != kKindMailbox && plan.kind != kKindChatHandle && plan.kind != kKindDesktop) {
    return Errorf(
        "%w: the identity adapter serves an agent identity, which backs a chat handle, a desktop "
        "or a mailbox, not %s",
        ErrBadRequest(), KindString(plan.kind));
  }
  base::Result<Names> names = NamesOf(plan.surface_id, plan);
  if (!names) return names.error();

  Result res = ApplyResult(plan);
  // Set once for both successful endings. Every failure below returns an error and drops res, so
  // the flag never leaves with an unconfirmed result.
  res.confirmed = true;

  base::Result<std::optional<AgentIdentity>> found =
      FindByName(ctx, *client, plan.tenant_id, names->display_name, names->sponsor);
  if (!found) return found.error();
  if (*found) {
    const std::string id(TrimSpace((*found)->id));
    res.provider_ref = id;
    res.detail = BoundedDetail(
        Sprintf("agent identity %q already exists; nothing was created", names->display_name));
    // The creation step is reported as not performed, with the adopted id, so the result still
    // accounts for it.
    res.steps.push_back(
        StepDone(kStepCreate, "create", names->display_name, false, "already registered", id));
    return res;
  }

  // Collected apart from res because EnsureBlueprint may add its own step first; the list moves
  // into the result after the identity exists, blueprint before identity.
  base::List<StepResult> steps;
  base::Result<std::string> blueprint =
      EnsureBlueprint(ctx, *client, plan.tenant_id, *names, steps);
  if (!blueprint) return blueprint.error();
  base::Result<AgentIdentity> made =
      CreateAgentIdentity(ctx, *client, plan.tenant_id, *names, *blueprint);
  if (!made) return made.error();
  res.outcome = Outcome::kApplied;
  res.provider_ref = made->id;
  res.detail =
      BoundedDetail(Sprintf("registered agent identity %q as %s", names->display_name, made->id));
  steps.push_back(StepDone(kStepCreate, "create", names->display_name, true, "", made->id));
  res.steps = std::move(steps);
  return res;
}

// Removes the recorded identity in two calls, a typed read and then the delete. An identity that
// is absent at either call counts as success, so revoking twice is harmless to the caller.
base::Result<Result> Identity::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  Result res = RevokeResult(s, s.provider_ref);
  const std::string ref(TrimSpace(s.provider_ref));
  if (ref.empty()) {
    return AlreadyGone(
        std::move(res),
        "the surface records no agent identity object id, so there is nothing to remove");
  }
  // Captures by reference and moves res away, so it may run once at most; both uses return at
  // once.
  auto gone = [&]() {
    return AlreadyGone(std::move(res), Sprintf("agent identity %s is already gone", ref));
  };
  // The delete names a service principal of any type; it is sent only for
  // an id that reads back as an agent identity.
  base::Result<std::optional<AgentIdentity>> live =
      ReadAgentIdentity(ctx, *client, s.tenant_id, ref);
  if (!live) return live.error();
  if (!*live) return gone();
  Answer a =
      Call(ctx, *client, s.tenant_id, kBeta, "DELETE", "/servicePrincipals/" + PathSegment(ref));
  if (a.error) {
    // The identity can vanish between the read and the delete, and that 404 gets the same answer
    // as one on the read.
    if (IsNotFound(*a.error)) return gone();
    return *a.error;
  }
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail = BoundedDetail(Sprintf("Graph confirmed deletion of agent identity %s", ref));
  res.steps.push_back(StepDone(kStepDelete, "revoke", ref, true, ""));
  return res;
}

// Turns the read into a state. A missing id and a 404 are both findings, not errors; an error
// comes back when there is no client or Graph fails in another way.
base::Result<Inspection> Identity::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  const std::string ref(TrimSpace(s.provider_ref));
  if (ref.empty()) {
    return Inspection{.state = State::kProvisioning,
                      .provider_ref = "",
                      .detail = "the surface records no agent identity object id",
                      .found = false};
  }
  base::Result<std::optional<AgentIdentity>> live =
      ReadAgentIdentity(ctx, *client, s.tenant_id, ref);
  if (!live) return live.error();
  if (!*live) {
    return Absent(Sprintf("agent identity %s does not exist", ref));
  }
  std::string id(TrimSpace((*live)->id));
  // If the answer carries no id, the recorded reference stands in, so a present identity is never
  // reported with an empty reference.
  if (id.empty()) id = ref;
  return Present(State::kActive, std::move(id),
                 Sprintf("agent identity %q exists", (*live)->display_name));
}

// Derives the state from the full inspection, so the two calls can't disagree on what an answer
// means, and an error passes through.
base::Result<State> Identity::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::microsoft
