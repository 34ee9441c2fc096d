// Planning an access request against the registry, the catalogue and the
// authority the actor holds, and raising it: the approval first, the request
// second, so that a request never exists without the approval it waits on.
#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/directory/seal.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/catalogue.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/intent.h"
#include "internal/gateway/wire.h"
#include "internal/ids/ids.h"
#include "internal/policy/bundle.h"

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Sprintf;
using base::text::TrimSpace;

// The catalogue registration of an asked capability: as pinned, or, for an
// unpinned capability the catalogue does not list that way, the one of its
// latest registered version.
std::optional<CatalogueEntry> Registration(const CatalogueSource& catalogue,
                                           const capability::Registry& capabilities,
                                           std::string_view tenant_id,
                                           std::string_view capability) {
  const auto [id, pin] = SplitScopePin(capability);
  std::optional<CatalogueEntry> entry = catalogue.Requestable(tenant_id, id, pin);
  // Only an unpinned ask falls back. If the catalogue lists just crm 1.0.0, the lookup with an
  // empty version misses, Latest supplies "1.0.0" and the second lookup finds the entry. A pinned
  // version that is not listed stays unlisted, so it cannot take the terms of another version.
  if (!entry && pin.empty()) {
    if (std::optional<types::Capability> latest = capabilities.Latest(id)) {
      entry = catalogue.Requestable(tenant_id, id, latest->version);
    }
  }
  return entry;
}

// Field helpers return plain errors that carry no HTTP status; this keeps their text and marks the
// cause as the caller's input.
base::Error Violation400(const base::Error& err) { return NewAccessViolation(400, err.Message()); }

}  // namespace

// The capability is resolved first because the actions, tier, resource and data class are all
// judged against its registration. The first failed check decides the reply, so reordering them
// changes which reason a caller sees.
Result<AccessTarget> Gateway::ResolveAccessTarget(const Caller& caller,
                                                  const AccessRequestBody& body) const {
  Result<std::string> asked = CallerField("capability", body.capability);
  if (!asked) return Violation400(asked.error());
  const auto [id, pin] = SplitScopePin(*asked);
  // This error is passed on unwrapped because it carries its own status: 400 for an unregistered
  // capability, 403 for an unpublished one, 503 for an approval policy the deployment does not
  // hold.
  Result<RequestedCapability> found = RequestableCapability(caller.tenant_id, id, pin);
  if (!found) return std::move(found).error();
  const types::Capability& c = found->capability;

  Result<std::vector<types::Action>> actions = RequestedVerbs(body.actions, c);
  if (!actions) return std::move(actions).error();
  Result<types::RiskTier> tier = ParseTier(body.tier);
  if (!tier) return Violation400(tier.error());

  // The floor is carried by the first action that reaches the highest minimum.
  types::RiskTier floor = types::RiskTier::kR0;
  // front() requires a list that is not empty, which this code relies on RequestedVerbs to return.
  types::Action carrier = actions->front();
  for (const types::Action a : *actions) {
    // The comparison is strict, so on a tie the earlier action stays the one named. For write (R2)
    // and delete (R3) the floor ends at R3 with delete as the carrier.
    if (types::MinTier(a) > floor) {
      floor = types::MinTier(a);
      carrier = a;
    }
  }
  if (*tier < floor) {
    return NewAccessViolation(
        400, Sprintf("the action %q has a minimum tier of %s and the requested tier is %s; a tier "
                     "below the minimum tier for that action cannot authorise it",
                     types::String(carrier), types::String(floor), types::String(*tier)));
  }
  // The action's minimum and the registered tier are separate limits. Reading crm at R1 passes the
  // floor above but stops here, because crm is registered at R2.
  if (*tier < c.risk_tier) {
    return NewAccessViolation(
        400, Sprintf("capability %q is registered at %s and the requested tier is %s; an "
                     "entitlement below the registered tier could never authorise the capability",
                     c.capability_id, types::String(c.risk_tier), types::String(*tier)));
  }
  std::string resource(TrimSpace(body.resource_id));
  // A blank resource takes the registered one, so the comparison below can only fail for a
  // resource the caller named.
  if (resource.empty()) resource = c.resource_id;
  if (resource != c.resource_id) {
    return NewAccessViolation(
        400, Sprintf("capability %q is registered against resource %q and the request names %q; "
                     "a permission whose object is not the registered one cannot be checked",
                     c.capability_id, c.resource_id, resource));
  }
  types::DataClassification data_class = c.data_class;
  // A blank class means the registered one. A named class must parse and then match exactly; a
  // stricter or looser class is refused alike.
  if (!TrimSpace(body.data_class).empty()) {
    Result<types::DataClassification> named = DataClassFrom(body.data_class);
    if (!named) return Violation400(named.error());
    if (*named != c.data_class) {
      return NewAccessViolation(
          400, Sprintf("capability %q is registered for %s data and the request names %s; the "
                       "class an entitlement covers is the class the capability touches",
                       c.capability_id, types::String(c.data_class), types::String(*named)));
    }
    data_class = *named;
  }
  // The capability keeps the caller's pin, which AccessHops needs later to find the same
  // registration. Only the policy id is moved out of the lookup result, because c still refers to
  // the capability inside it.
  return AccessTarget{
      .capability = *std::move(asked),
      .record = c,
      .approval_policy_id = std::move(found->approval_policy_id),
      .actions = *std::move(actions),
      .tier = *tier,
      .resource_id = std::move(resource),
      .data_class = data_class,
  };
}

// Success here means the actor lacks what is asked for, so finding no authority is the good
// outcome and full coverage is the refusal.
Result<void> Gateway::RefuseHeldAuthority(const Caller& caller, double budget_usd,
                                          const AccessTarget& target, const AccessTiming& timing,
                                          base::Time now) const {
  Result<std::vector<Entitlement>> ents = ActorEntitlements(caller.tenant_id, caller.actor_id, now);
  // A failed read must not pass for holding nothing, so it ends the plan. It carries no access
  // status, which sets it apart from a refusal.
  if (!ents) return std::move(ents).error();
  // A standing request is measured over its review period, the others over their ttl. With an
  // entitlement that has two hours left, a one-hour ask is already held and a three-hour ask is
  // not.
  const base::Duration period =
      timing.shape == types::AccessDuration::kStanding ? timing.review_ttl : timing.ttl;
  const types::Capability& c = target.record;
  Result<Authority> held = AuthorityFrom(caller.tenant_id, caller.actor_id, *ents, c, c.risk_tier,
                                         c.cost_ceiling_usd, now);
  if (!held) return base::Ok();
  // Every dimension has to be covered for a refusal. A held scope with a spend cap of 10 does not
  // cover a budget of 20, even where its actions and tier suffice.
  if (!HeldCovers(*held, target.actions, target.tier, target.resource_id, target.data_class,
                  budget_usd, period, now)) {
    return base::Ok();
  }
  return NewAccessViolation(
      409, Sprintf("actor %q already holds capability %q with actions (%s) at up to %s for at "
                   "least %s; an access request asks for a permission the actor does not hold",
                   caller.actor_id, c.capability_id, VerbList(target.actions),
                   types::String(held->scope.max_tier), period.String()));
}

// Standing requests are held against a ceiling and work-bound ones against their work item; any
// other shape passes. It takes the finished record because NarrowerThanJIT compares that with the
// ceiling.
Result<void> Gateway::CheckAccessBounds(const Caller& caller, std::string_view work_id,
                                        const access::Request& record, const AccessTarget& target,
                                        const AccessTiming& timing) const {
  if (timing.shape == types::AccessDuration::kStanding) {
    // The ceiling has all the capability's effective actions at R4 with a budget of 0. Asking for
    // exactly that is refused; dropping to R3, or staying at R4 with a budget of 5, passes.
    const access::JITCeiling ceiling{
        .capability = target.record.capability_id,
        .actions = target.record.EffectiveActions(),
        .tier = types::RiskTier::kR4,
        .budget_usd = 0,
    };
    if (Result<void> ok = access::NarrowerThanJIT(record, ceiling); !ok) {
      return Violation400(ok.error());
    }
    return base::Ok();
  }
  if (timing.shape != types::AccessDuration::kWorkBound) return base::Ok();
  // The lack lies in the deployment and not in the body, hence 503 where the checks below answer
  // 400.
  if (work_ == nullptr) {
    return NewAccessViolation(503,
                              "duration work_bound requires the deployment's work record, and "
                              "this gateway wires none, so a grant could not be shown to end with "
                              "its work");
  }
  // An empty work id is let through by the field check, so a work-bound request that names no work
  // is refused here, when the read fails.
  Result<types::Work> w = work_->Get(caller.tenant_id, work_id);
  if (!w) {
    return NewAccessViolation(
        400,
        Sprintf("duration work_bound names work %s, which cannot be read: %v", work_id, w.error()));
  }
  if (types::Terminal(w->state)) {
    return NewAccessViolation(
        400, Sprintf("duration work_bound names work %s, which is %s; a grant bound to a work "
                     "that has ended would authorise nothing the moment it was issued",
                     work_id, types::String(w->state)));
  }
  return base::Ok();
}

// Planning writes to neither register; RaiseAccessRecord does that. The team is not checked here
// either, only copied, so a plan can succeed and still be refused when it is raised.
Result<AccessPlan> Gateway::BuildAccessRequest(const Caller& caller, const AccessRequestBody& body,
                                               base::Time now) const {
  Result<AccessTarget> target = ResolveAccessTarget(caller, body);
  if (!target) return std::move(target).error();
  Result<AccessTiming> timing = ResolveAccessTiming(body);
  if (!timing) return std::move(timing).error();
  Result<std::string> work_id = CallerField("work_id", body.work_id);
  if (!work_id) return Violation400(work_id.error());
  Result<std::string> justification =
      AccessText("justification", body.justification, kMaxJustificationBytes);
  if (!justification) return Violation400(justification.error());
  // AccessText trims, so a justification of blanks and newlines counts as missing too.
  if (justification->empty()) {
    return NewAccessViolation(400,
                              "justification is required; an access request is an explicit ask, "
                              "and a person cannot approve one that does not say why");
  }
  // Held authority is looked up after the input checks, so a malformed body gets its 400 before
  // the registers are read for a 409.
  if (Result<void> ok = RefuseHeldAuthority(caller, body.budget_usd, *target, *timing, now); !ok) {
    return std::move(ok).error();
  }

  access::Request r;
  // Each plan gets a new id, so planning the same body twice gives two distinct requests.
  r.request_id = ids::New("acc");
  r.tenant_id = caller.tenant_id;
  r.actor_id = caller.actor_id;
  r.capability = target->capability;
  r.actions = base::List<types::Action>(target->actions);
  r.resource_id = target->resource_id;
  r.data_class = target->data_class;
  r.tier = target->tier;
  r.surface_resource_id = std::string(TrimSpace(body.surface_resource_id));
  r.team_id = std::string(TrimSpace(body.team_id));
  r.budget_usd = body.budget_usd;
  r.ttl = timing->ttl;
  r.duration = timing->shape;
  r.review_ttl = timing->review_ttl;
  r.window = timing->window;
  r.work_id = *work_id;
  r.justification = *std::move(justification);
  // This has to follow the assignments above, since the standing check reads the record itself.
  if (Result<void> ok = CheckAccessBounds(caller, *work_id, r, *target, *timing); !ok) {
    return std::move(ok).error();
  }
  // The policy id travels beside the record because it goes onto the approval.
  return AccessPlan{std::move(r), std::move(target->approval_policy_id)};
}

// Replaces the record's team id with the roster's and fills in the members. It must run before the
// digest is taken, so that the approval covers the members.
Result<void> Gateway::ApplyTeamGrant(const Caller& caller, access::Request& record) const {
  if (record.team_id.empty()) return base::Ok();
  const directory::TeamRegistry* teams =
      directory_ == nullptr ? nullptr : std::as_const(*directory_).AsTeamRegistry();
  if (teams == nullptr) {
    return NewAccessViolation(
        400, Sprintf("team_id %q was named and this deployment has no agent-team roster",
                     record.team_id));
  }
  std::optional<types::AgentTeam> team = teams->Team(caller.tenant_id, record.team_id);
  if (!team)
    return NewAccessViolation(400, Sprintf("team %q is not in this tenant", record.team_id));
  // The check for a blank actor keeps a caller without an id from matching a team whose manager is
  // blank as well.
  const bool manager = !TrimSpace(caller.actor_id).empty() &&
                       TrimSpace(team->manager_id) == TrimSpace(caller.actor_id);
  // Membership alone is not enough: a member who is neither lead nor manager gets the 403.
  if (!team->MayRaiseForTeam(caller.actor_id) && !manager) {
    return NewAccessViolation(
        403, Sprintf("actor %q may not ask for team %q; only the named lead (or the team manager) "
                     "may raise a team-wide grant",
                     caller.actor_id, record.team_id));
  }
  record.team_id = team->team_id;
  record.team_members = base::List<std::string>(team->member_ids.vector());
  return base::Ok();
}

// Only an entry with exactly two hops gives 2. No catalogue, no entry or any other number gives 1.
int Gateway::AccessHops(const AccessPlan& plan) const {
  if (catalogue_ == nullptr) return 1;
  const std::optional<CatalogueEntry> entry =
      Registration(*catalogue_, *capabilities_, plan.record.tenant_id, plan.record.capability);
  return entry && entry->hops == 2 ? 2 : 1;
}

std::pair<types::ManagerSet, types::ManagerSource> Gateway::SealAccessManagers(
    std::string_view tenant_id, std::string_view actor_id, int hops) const {
  // Without a directory the set is empty, so a two-hop request is refused for want of a second
  // person.
  if (directory_ == nullptr) return {types::ManagerSet{}, types::ManagerSource::kLegacy};
  return directory::SealAccessManagers(directory_.get(), tenant_id, actor_id, hops);
}

bool Gateway::CatalogueHopsReachable(const Caller& caller, const CatalogueEntry& entry) const {
  if (entry.hops != 2) return true;
  // This is the same threshold RaiseAccessRecord applies, two sealed managers or more; the two
  // must change together.
  return SealAccessManagers(caller.tenant_id, caller.actor_id, 2).first.size() > 1;
}

// Every refusal of its own comes before the first write, so a refused raise leaves both registers
// as they were.
Result<access::Request> Gateway::RaiseAccessRecord(const Caller& caller, AccessPlan plan) const {
  access::Request& r = plan.record;
  if (Result<void> ok = ApplyTeamGrant(caller, r); !ok) return std::move(ok).error();
  const types::ModelRef model =
      RegisteredModel(directory_.get(), caller.tenant_id, caller.actor_id);
  const int hops = AccessHops(plan);
  auto [managers, source] = SealAccessManagers(caller.tenant_id, caller.actor_id, hops);
  if (hops == 2 && managers.size() < 2) {
    return NewAccessViolation(
        403, Sprintf("capability %q is registered with two-hop approval and no skip-level named "
                     "person (ReportsTo) is reachable, so the request was not raised",
                     r.capability));
  }
  std::string work_sponsor;
  if (work_ != nullptr && !r.work_id.empty()) {
    // A work item that cannot be read leaves the sponsor empty and does not stop the raise.
    if (Result<types::Work> w = work_->Get(caller.tenant_id, r.work_id)) work_sponsor = w->sponsor;
  }
  std::string requester_sponsor;
  if (directory_ != nullptr) {
    if (std::optional<types::ActorRef> a = directory_->Actor(caller.tenant_id, caller.actor_id)) {
      requester_sponsor = a->sponsor;
    }
  }

  types::Approval a;
  a.tenant_id = caller.tenant_id;
  a.work_id = r.work_id;
  a.intent_id = access::IntentIDFor(r.request_id);
  // The digest is taken after the team is applied and before approval_id is set. It is compared
  // later with one computed from the stored record, so it must not depend on approval_id.
  a.payload_hash = access::ShownDigest(r);
  a.bundle_hash = policy::BundleHash(policy_.get());
  a.engine_version = std::string(policy::kEngineVersion);
  a.approval_policy_id = plan.approval_policy_id;
  a.requester = caller.actor_id;
  a.requester_sponsor = std::move(requester_sponsor);
  a.requester_model_provider = model.provider;
  a.requester_model_family = model.family;
  a.requester_model = model.model;
  a.sponsor = std::move(work_sponsor);
  a.requester_managers = std::move(managers);
  a.requester_managers_source = source;
  Result<types::Approval> raised = approvals_->Request(std::move(a), access_approval_ttl_);
  if (!raised) return std::move(raised).error();
  // The link is set before Create, so the request is stored with its approval id in a single
  // write. The record is moved out of the plan last.
  r.approval_id = raised->approval_id;
  return access_->Create(std::move(r));
}

}  // namespace tevu::gateway
