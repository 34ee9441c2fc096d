/*
 * Checks and converts the values that pass between a provisioning request, its plan, the
 * provider's result and the registered surface. NewPlan copies a request into a plan under a
 * derived id, and ProvisioningPlan::Request copies those fields back out. SurfaceFor builds a
 * surface only after request and result both validate and name the same surface. InspectSurface
 * asks a provider for the present state, which Inspection::Drift compares with the registered one.
 * Failures are returned as error values, and the codecs at the end tie struct fields to JSON keys.
 */
#include "internal/surface/provider.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/ids/ids.h"
#include "internal/surface/internal.h"
#include "internal/types/provider_result.h"

namespace tevu::surface {

using base::Error;
using base::Ok;
using base::text::Errorf;
using base::text::TrimSpace;

// The first failing check decides the error. Tenant and surface id come first, so the later
// messages can quote a surface id known not to be blank. Text made only of whitespace counts as
// missing.
base::Result<void> ProvisioningRequest::Validate() const {
  if (TrimSpace(tenant_id).empty()) {
    return Errorf("%w: a provisioning request needs a tenant", ErrBadRequest());
  }
  if (TrimSpace(surface_id).empty()) {
    return Errorf(
        "%w: a provisioning request needs a surface id, because the plan an operator approves and "
        "the record that is written must name the same surface",
        ErrBadRequest());
  }
  if (!IsSurfaceKind(kind)) {
    return Errorf(
        "%w: kind %s is not a work surface; a surface is one of %s, and a table, bucket, repo, "
        "queue, API or graph is data or an endpoint rather than somewhere an agent works from",
        ErrBadRequest(), KindString(kind), KindsList());
  }
  if (TrimSpace(provider).empty()) {
    return Errorf("%w: surface %q names no provider", ErrBadRequest(), surface_id);
  }
  if (!internal::ValidOwnerShape(owner)) {
    return Errorf("%w: surface %q names owner %q, which is not a registered person identifier",
                  ErrBadRequest(), surface_id, owner);
  }
  // The cast lets a value outside the enumeration appear in the message as its number.
  if (!types::Valid(data_class)) {
    return Errorf("%w: surface %q has an unknown data classification %d", ErrBadRequest(),
                  surface_id, static_cast<int64_t>(data_class));
  }
  if (TrimSpace(principal).empty()) {
    return Errorf(
        "%w: surface %q names no principal; a surface is given to an agent identity, and a "
        "surface with no principal belongs to nobody and can be revoked by nobody",
        ErrBadRequest(), surface_id);
  }
  // The secret reference is optional: a blank id skips the check, while any other must pass
  // CheckNoCredential in its trimmed form.
  if (std::string_view id = TrimSpace(secret_ref.secret_ref_id); !id.empty()) {
    if (auto r = internal::CheckNoCredential("SecretRefID", id); !r) return r;
  }
  return internal::CheckSpec("surface " + surface_id, spec);
}

// Mirrors NewPlan for the fields the two types share. A field added to ProvisioningRequest must be
// added in both places, or it is lost on the way through a plan. What only the plan holds, such as
// its id, steps and refusals, is dropped.
ProvisioningRequest ProvisioningPlan::Request() const {
  return ProvisioningRequest{
      .tenant_id = tenant_id,
      .surface_id = surface_id,
      .kind = kind,
      .provider = provider,
      .owner = owner,
      .data_class = data_class,
      .residency = residency,
      .principal = principal,
      .spec = CopySpec(spec),
      .secret_ref = secret_ref,
  };
}

// Works on the whole plan, not just the request's fields, and is the text that Digest hashes.
base::Result<std::string> ProvisioningPlan::Canonical() const {
  return hash::CanonicalJSON(hash::Generic(*this));
}

base::Result<std::string> ProvisioningPlan::Digest() const {
  base::Result<std::string> c = Canonical();
  // A plan that cannot be put in canonical form has no digest; the error is passed on unchanged.
  if (!c) return c.error();
  return hash::SHA256Hex(*c);
}

// Success means nothing blocks the plan. Preconditions are looked at before refusals, and only the
// first required one that is unsatisfied is reported; an optional one never blocks.
base::Result<void> ProvisioningPlan::Refused() const {
  for (const Precondition& p : preconditions) {
    if (!p.required || p.satisfied) continue;
    std::string_view name = TrimSpace(p.name);
    // Blank fields get a fallback so that the message still says something. A precondition of kind
    // "license" with no name and no detail on plan p1 ends as "plan p1: license: required
    // precondition is not satisfied".
    if (name.empty()) name = p.kind;
    std::string_view detail = TrimSpace(p.detail);
    if (detail.empty()) detail = "required precondition is not satisfied";
    return Errorf("%w: plan %s: %s: %s", ErrPlanRefused(), plan_id, name, detail);
  }
  // Reached only when every required precondition holds. Unlike those, refusals are all reported
  // together: "a" and "b" become "a; b".
  if (!refusals.empty()) {
    return Errorf(
        "%w: plan %s: %s", ErrPlanRefused(), plan_id,
        base::text::Join(std::vector<std::string>(refusals.begin(), refusals.end()), "; "));
  }
  return Ok();
}

// Fills in only what the request supplies and does not validate it. Steps, preconditions,
// licenses, costs and refusals stay at their defaults.
ProvisioningPlan NewPlan(const ProvisioningRequest& request) {
  ProvisioningPlan plan;
  plan.plan_id = PlanID(request.tenant_id, request.surface_id, request.provider);
  plan.tenant_id = request.tenant_id;
  plan.surface_id = request.surface_id;
  plan.provider = request.provider;
  plan.kind = request.kind;
  plan.principal = request.principal;
  plan.owner = request.owner;
  plan.data_class = request.data_class;
  plan.residency = request.residency;
  plan.secret_ref = request.secret_ref;
  plan.spec = CopySpec(request.spec);
  return plan;
}

// Only tenant, surface and provider enter the id, in this order. Two plans that differ just in
// spec or owner therefore share an id, so the id alone cannot tell their contents apart.
// Reordering the inputs would change what the id is derived from.
std::string PlanID(std::string_view tenant_id, std::string_view surface_id,
                   std::string_view provider) {
  return ids::Deterministic(
      "plan", {std::string(tenant_id), std::string(surface_id), std::string(provider)});
}

std::string String(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApplied:
      return "applied";
    case Outcome::kUnchanged:
      return "unchanged";
    case Outcome::kRevoked:
      return "revoked";
    case Outcome::kAlreadyGone:
      return "already_gone";
  }
  // Reached only by a value that matches no case, such as a number cast to Outcome: 7 gives
  // "unknown(7)".
  return base::text::Sprintf("unknown(%d)", static_cast<int64_t>(outcome));
}

// The bound is a literal, so an enumerator with a value above 3 is rejected by both Validate
// methods that call this until the bound is raised.
bool Valid(Outcome outcome) {
  return static_cast<int64_t>(outcome) >= 0 && static_cast<int64_t>(outcome) <= 3;
}

// The checks on identity, outcome and confirmation are delegated to CheckProviderResult, which
// gets the outcome as a validity flag, as a number and as whether it is kRevoked.
base::Result<void> Result::Validate() const {
  if (auto r =
          types::CheckProviderResult({"surface", surface_id, Valid(outcome),
                                      static_cast<int64_t>(outcome), outcome == Outcome::kRevoked,
                                      /*unconfirmed=*/false, confirmed},
                                     ErrBadRequest());
      !r) {
    return r;
  }
  // A blank handle is allowed here; SurfaceFor takes it to mean that the surface is still being
  // provisioned.
  if (!TrimSpace(provider_ref).empty()) {
    if (auto r = internal::CheckNoCredential("ProviderRef", provider_ref); !r) return r;
  }
  return internal::CheckDetail("Detail", detail);
}

// Both halves are needed: kRevoked without confirmation gives false, and so does a confirmed
// kApplied. A surface that was already gone counts the same as one just revoked.
bool Result::RevocationConfirmed() const {
  return confirmed && (outcome == Outcome::kRevoked || outcome == Outcome::kAlreadyGone);
}

base::Error WithPartialResult(base::Error err, Result result) {
  // Cleared whatever the caller passed, so RevocationConfirmed is false for the result carried in
  // the error.
  result.confirmed = false;
  PartialResult partial;
  partial.result = std::move(result);
  // The new error keeps the old one's message and also takes the old error itself in its last
  // argument, so attaching the result does not alter the text.
  std::string message = err.Message();
  return base::Error::Typed(std::move(message), std::move(partial), {err});
}

bool Inspection::Drift(const Surface& registered) const {
  // An absent surface is drift unless the register already has it as deprovisioned: absent against
  // kActive gives true, absent against kDeprovisioned gives false.
  if (!found) return registered.state != State::kDeprovisioned;
  // From here the surface was found. Finding it contradicts a deprovisioned registration, and a
  // reported state of kDeprovisioned or an unexpected suspension is drift whatever the handles
  // say.
  if (registered.state == State::kDeprovisioned || state == State::kDeprovisioned ||
      (state == State::kSuspended && registered.state == State::kActive)) {
    return true;
  }
  // A handle missing on either side leaves nothing to compare and is not drift. With both present
  // the match is exact: "a" against "b" is drift.
  if (provider_ref.empty() || registered.provider_ref.empty()) return false;
  return provider_ref != registered.provider_ref;
}

base::Result<void> Record::Validate() const {
  // One message covers all four fields, so it does not say which is blank. After this check the
  // surface id can be quoted below.
  if (TrimSpace(action).empty() || TrimSpace(surface_id).empty() || TrimSpace(tenant_id).empty() ||
      TrimSpace(kind_name).empty()) {
    return Errorf("%w: a record needs an action, a surface, a tenant and a kind name",
                  ErrBadRequest());
  }
  if (!Valid(outcome)) {
    return Errorf("%w: record for surface %q has an unknown outcome %d", ErrBadRequest(),
                  surface_id, static_cast<int64_t>(outcome));
  }
  // A record may lack a handle, but one that is given must pass the same credential check as in
  // Result::Validate.
  if (!TrimSpace(provider_ref).empty()) {
    if (auto r = internal::CheckNoCredential("ProviderRef", provider_ref); !r) return r;
  }
  return internal::CheckDetail("Detail", detail);
}

namespace {

// The answer's checks: a known state, a handle for a present surface, a
// detail that is a sentence.
std::optional<Error> CheckInspection(const Inspection& in, const Surface& registered) {
  if (!Valid(in.state)) {
    return Errorf("%w: provider reported an unknown state %d for surface %q",
                  ErrProviderUnavailable(), static_cast<int64_t>(in.state), registered.surface_id);
  }
  // Only a found surface needs a handle; an absent one passes without it.
  if (in.found && TrimSpace(in.provider_ref).empty()) {
    return Errorf(
        "%w: provider reported surface %q as present with no handle; a present surface has a "
        "handle the register can be compared against",
        ErrNotApplied(), registered.surface_id);
  }
  if (auto r = internal::CheckDetail("Detail", in.detail); !r) return r.error();
  return std::nullopt;
}

}  // namespace

// The answer holds an inspection and an optional error. When the provider is null or its call
// fails, the inspection is a default one; when the answer fails its checks, the inspection is
// returned along with the error. Callers must therefore look at the error before relying on the
// inspection.
InspectAnswer InspectSurface(const base::Context* ctx, Provider* provider,
                             const Surface& registered) {
  if (provider == nullptr) {
    return {Inspection{}, Errorf("%w: no provider", ErrProviderUnavailable())};
  }
  Inspection in;
  // Reporter is an optional interface found at run time. A provider that implements it supplies
  // the full inspection; any other gives just a state, and the rest is filled in below.
  if (auto* reporter = dynamic_cast<Reporter*>(provider)) {
    base::Result<Inspection> got = reporter->InspectDetail(ctx, registered);
    if (!got) return {Inspection{}, got.error()};
    in = *std::move(got);
  } else {
    // The handle is copied from the registered surface, so a later Drift against that surface
    // compares it with itself and only the state can differ. Presence is derived from the state:
    // anything but kDeprovisioned counts as found.
    base::Result<State> state = provider->Inspect(ctx, registered);
    if (!state) return {Inspection{}, state.error()};
    in = Inspection{.state = *state,
                    .provider_ref = registered.provider_ref,
                    .detail = "",
                    .found = *state != State::kDeprovisioned};
  }
  // The check must come before the return, which moves the inspection away.
  std::optional<Error> err = CheckInspection(in, registered);
  return {std::move(in), std::move(err)};
}

// Both inputs are validated first, so the comparisons below work on a known outcome and a request
// whose surface id is not blank.
base::Result<Surface> SurfaceFor(const ProvisioningRequest& request, const Result& result,
                                 base::Time at) {
  if (auto r = request.Validate(); !r) return r.error();
  if (auto r = result.Validate(); !r) return r.error();
  // Only kApplied and kUnchanged get past this point, as the other two outcomes mean there is no
  // surface left to register.
  if (result.outcome == Outcome::kRevoked || result.outcome == Outcome::kAlreadyGone) {
    return Errorf("%w: result for surface %q is %s, so it does not describe a surface that exists",
                  ErrBadRequest(), result.surface_id, String(result.outcome));
  }
  // The ids must match exactly, with no trimming.
  if (result.surface_id != request.surface_id) {
    return Errorf(
        "%w: result names surface %q but the request named %q; a handle from one surface must "
        "never be filed against another",
        ErrBadRequest(), result.surface_id, request.surface_id);
  }
  // Trimmed once, because it is both stored and used to choose the state: " h1 " is stored as "h1"
  // with kActive, while a blank handle gives kProvisioning.
  const std::string handle(TrimSpace(result.provider_ref));
  // Identity and policy fields come from the request; the result contributes only the handle. Both
  // timestamps are the same instant in UTC, and the owner is also filed as provisioned_by.
  Surface s{
      .surface_id = request.surface_id,
      .tenant_id = request.tenant_id,
      .kind = request.kind,
      .provider = request.provider,
      .provider_ref = handle,
      .locator = "",
      .data_class = request.data_class,
      .owner = request.owner,
      .residency = request.residency,
      .state = handle.empty() ? State::kProvisioning : State::kActive,
      .custody = types::CustodyKind::kInline,
      .created_at = at.UTC(),
      .updated_at = at.UTC(),
      .spec = CopySpec(request.spec),
      .provisioned_by = request.owner,
      .entitlement_ref = "",
      .revision = 0,
  };
  // The assembled surface must pass its own rules too; if it does not, the caller gets the error
  // and no surface.
  if (auto r = s.Validate(); !r) return r.error();
  return s;
}

// The unnamed pointer only selects the overload by type and is never read. The codec is a
// function-local static, built on the first call even when threads race for it, so callers may
// keep the reference. The other codecs below work the same way.
const base::json::RecordCodec<Step>& JsonCodec(const Step*) {
  static const base::json::RecordCodec<Step> codec("surface.Step",
                                                   {
                                                       {"ID", &Step::id},
                                                       {"Verb", &Step::verb},
                                                       {"Object", &Step::object},
                                                       {"Detail", &Step::detail},
                                                       {"Method", &Step::method},
                                                       {"Path", &Step::path},
                                                       {"IdempotencyKey", &Step::idempotency_key},
                                                       {"License", &Step::license},
                                                       {"MonthlyCostUSD", &Step::monthly_cost_usd},
                                                   });
  return codec;
}

const base::json::RecordCodec<Precondition>& JsonCodec(const Precondition*) {
  static const base::json::RecordCodec<Precondition> codec(
      "surface.Precondition", {
                                  {"Kind", &Precondition::kind},
                                  {"Name", &Precondition::name},
                                  {"Detail", &Precondition::detail},
                                  {"Satisfied", &Precondition::satisfied},
                                  {"Required", &Precondition::required},
                              });
  return codec;
}

// The keys are literals separate from the member names: renaming a member leaves the JSON alone,
// while editing a key changes it. A member added to the plan needs an entry here to be covered by
// the codec.
const base::json::RecordCodec<ProvisioningPlan>& JsonCodec(const ProvisioningPlan*) {
  using P = ProvisioningPlan;
  static const base::json::RecordCodec<P> codec("surface.ProvisioningPlan",
                                                {
                                                    {"PlanID", &P::plan_id},
                                                    {"TenantID", &P::tenant_id},
                                                    {"SurfaceID", &P::surface_id},
                                                    {"Provider", &P::provider},
                                                    {"Kind", &P::kind},
                                                    {"Principal", &P::principal},
                                                    {"Owner", &P::owner},
                                                    {"DataClass", &P::data_class},
                                                    {"Residency", &P::residency},
                                                    {"SecretRef", &P::secret_ref},
                                                    {"Spec", &P::spec},
                                                    {"APIVersions", &P::api_versions},
                                                    {"Steps", &P::steps},
                                                    {"Preconditions", &P::preconditions},
                                                    {"Licenses", &P::licenses},
                                                    {"MonthlyCostUSD", &P::monthly_cost_usd},
                                                    {"Refusals", &P::refusals},
                                                    {"Notes", &P::notes},
                                                });
  return codec;
}

const base::json::RecordCodec<StepResult>& JsonCodec(const StepResult*) {
  static const base::json::RecordCodec<StepResult> codec(
      "surface.StepResult", {
                                {"StepID", &StepResult::step_id},
                                {"Verb", &StepResult::verb},
                                {"Object", &StepResult::object},
                                {"Performed", &StepResult::performed},
                                {"Detail", &StepResult::detail},
                                {"ProviderRef", &StepResult::provider_ref},
                            });
  return codec;
}

const base::json::RecordCodec<Result>& JsonCodec(const Result*) {
  static const base::json::RecordCodec<Result> codec("surface.Result",
                                                     {
                                                         {"PlanID", &Result::plan_id},
                                                         {"SurfaceID", &Result::surface_id},
                                                         {"Provider", &Result::provider},
                                                         {"Outcome", &Result::outcome},
                                                         {"ProviderRef", &Result::provider_ref},
                                                         {"Detail", &Result::detail},
                                                         {"Steps", &Result::steps},
                                                         {"Confirmed", &Result::confirmed},
                                                     });
  return codec;
}

// Kind and KindName are separate entries; of the two, Record::Validate requires only the name.
const base::json::RecordCodec<Record>& JsonCodec(const Record*) {
  static const base::json::RecordCodec<Record> codec("surface.Record",
                                                     {
                                                         {"Action", &Record::action},
                                                         {"SurfaceID", &Record::surface_id},
                                                         {"TenantID", &Record::tenant_id},
                                                         {"Kind", &Record::kind},
                                                         {"Provider", &Record::provider},
                                                         {"KindName", &Record::kind_name},
                                                         {"PlanID", &Record::plan_id},
                                                         {"PlanDigest", &Record::plan_digest},
                                                         {"Outcome", &Record::outcome},
                                                         {"ProviderRef", &Record::provider_ref},
                                                         {"Detail", &Record::detail},
                                                         {"At", &Record::at},
                                                     });
  return codec;
}

}  // namespace tevu::surface
