/*
 * Stands in for a provider entirely in memory: it plans, applies, revokes and inspects surfaces
 * without calling a vendor. Plan, Apply, Revoke and InspectDetail first resolve the credential,
 * then take the one mutex that guards the shared state. Plan gives its steps idempotency keys;
 * Apply stores a handle under the key of each step it performs and skips steps whose key is
 * already held. Revoke does not erase those entries but records the handle as revoked, and both
 * Apply and InspectDetail consult that record. The transcript and the performed counter let a
 * caller see what was really done.
 */
#include "internal/surface/fake.h"

#include <algorithm>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/adapter.h"

namespace tevu::surface {

namespace {

using base::text::Errorf;
using base::text::Sprintf;

// The value as stored, not trimmed: the fake's steps carry exactly what the
// request said.
std::string StoredSpecValue(const Spec& spec, const std::string& key) {
  auto it = spec.find(key);
  return it == spec.end() ? std::string() : it->second;
}

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// Deterministic, so the same plan gives the same handles on another run. For a mailbox or number
// the step plays no part and the steps of one plan share a handle; for other kinds the object is
// included, so creating "desk-1" on surface "desk-1" gives "fake:desk-1:desk-1".
std::string FakeHandle(const ProvisioningPlan& plan, const Step& step) {
  switch (plan.kind) {
    case types::ResourceKind::kMailbox:
      return plan.principal + "@" + std::string(kFakeMailDomain);
    case types::ResourceKind::kNumber:
      return std::string(kFakeNumber);
    default:
      return "fake:" + plan.surface_id + ":" + step.object;
  }
}

// Several steps of a plan yield a handle, but only the create step's is the surface's own. The
// paths must match the "/fake/" plus kind that Plan writes: a kind missing from this list would
// have its create step performed without its handle reaching the result.
bool IsSurfaceHandleStep(const Step& step) {
  static const char* const kPaths[] = {"/fake/mailbox", "/fake/number", "/fake/browser_profile",
                                       "/fake/desktop", "/fake/chat_handle"};
  if (step.verb != "create") return false;
  return std::any_of(std::begin(kPaths), std::end(kPaths),
                     [&](const char* p) { return step.path == p; });
}

// The request an operation on a surface resolves its credential for: the
// reference names only the tenant, so the default reference id applies.
ProvisioningRequest RequestFor(const Surface& s) {
  ProvisioningRequest r;
  r.tenant_id = s.tenant_id;
  r.surface_id = s.surface_id;
  r.provider = s.provider;
  r.secret_ref.tenant_id = s.tenant_id;
  return r;
}

}  // namespace

// A blank name falls back to "fake"; any other is kept as given, white space included.
Fake::Fake(std::string_view provider) : name_(Blank(provider) ? "fake" : std::string(provider)) {}

// Adds to what earlier calls supplied. Plan looks the names up as written, with no trimming or
// folding.
Fake& Fake::WithLicenses(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  licenses_.insert(names.begin(), names.end());
  return *this;
}

Fake& Fake::WithInventory(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  inventory_.insert(names.begin(), names.end());
  return *this;
}

Fake& Fake::WithRegistered(std::string_view tenant_id, std::string_view surface_id,
                           std::string_view handle) {
  if (Blank(surface_id) || Blank(handle)) return *this;
  std::lock_guard<std::mutex> lock(mu_);
  // The same key text Plan gives its create step, so a later Apply finds the surface created and
  // returns this handle. Licence, assign and configure steps have keys of their own and are still
  // performed.
  objects_["object:" + std::string(tenant_id) + ":" + std::string(surface_id)] =
      std::string(handle);
  return *this;
}

// Makes a later Apply of this plan find its work done, provided the handle has not been revoked.
// Verify steps are passed over because Apply does not look their keys up.
Fake& Fake::MarkSatisfied(const ProvisioningPlan& plan, std::string_view handle) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Step& step : plan.steps) {
    if (step.verb == "verify" || step.idempotency_key.empty()) continue;
    objects_[step.idempotency_key] = std::string(handle);
  }
  return *this;
}

// Keeps the bare pointer, so the source must outlive the calls that use it. Null is accepted here
// and reported as ErrNoCredential when a credential is next needed.
Fake& Fake::SetCredentials(CredentialSource* source) {
  std::lock_guard<std::mutex> lock(mu_);
  credentials_ = source;
  return *this;
}

int64_t Fake::Performed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return performed_;
}

std::vector<std::string> Fake::Transcript() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_;
}

// Proves that a credential can be had, then discards it. Takes the mutex itself, twice, so a
// caller must not hold it: std::mutex cannot be locked again by the same thread.
base::Result<void> Fake::ResolveCredential(const base::Context* ctx,
                                           const ProvisioningRequest& request) {
  CredentialSource* source;
  {
    // Only the pointer is read under the lock. Resolve runs outside it, so a slow source does not
    // block other callers and one that calls back into the fake does not deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    source = credentials_;
  }
  base::Result<types::SecretRef> ref =
      BindSecretRef(request.secret_ref, request.tenant_id, "fake/" + request.surface_id);
  if (!ref) return ref.error();
  if (source == nullptr) {
    return Errorf("%w: the fake provider has no credential source for surface %q",
                  ErrNoCredential(), request.surface_id);
  }
  base::Result<std::string> material = source->Resolve(ctx, *ref);
  if (!material) {
    return Errorf("%w: surface %q: %w", ErrNoCredential(), request.surface_id, material.error());
  }
  // An empty secret counts as none; otherwise a misconfigured source would pass for a working one.
  if (material->empty()) {
    return Errorf("%w: the source returned nothing for surface %q", ErrNoCredential(),
                  request.surface_id);
  }
  // The length is taken before the wipe, and it is the only trace of the material that goes into
  // the transcript.
  const size_t length = material->size();
  base::crypto::SecureZero(*material);
  std::lock_guard<std::mutex> lock(mu_);
  transcript_.push_back(Sprintf("credential-resolved tenant=%s ref=%s bytes=%d", ref->tenant_id,
                                ref->secret_ref_id, length));
  return {};
}

base::Result<ProvisioningPlan> Fake::Plan(const base::Context* ctx,
                                          const ProvisioningRequest& request) {
  // The credential comes before validation, so a request wrong in both ways is answered with the
  // credential error.
  if (base::Result<void> ok = ResolveCredential(ctx, request); !ok) return ok.error();
  if (base::Result<void> ok = request.Validate(); !ok) return ok.error();

  // Locked only now, since ResolveCredential takes the same mutex.
  std::lock_guard<std::mutex> lock(mu_);
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = base::List<std::string>{"tevu.fake v1 (not a vendor API)"};
  plan.monthly_cost_usd = 0;

  const std::string license = StoredSpecValue(request.spec, "license");
  std::string object = StoredSpecValue(request.spec, "object");
  // Only an empty value falls back to the surface id; one of spaces is kept, because stored values
  // are not trimmed.
  if (object.empty()) object = request.surface_id;
  const std::string item = StoredSpecValue(request.spec, "inventory");
  const std::string kind = KindString(request.kind);
  const std::string& tenant = request.tenant_id;
  const std::string& sid = request.surface_id;
  const std::string& principal = request.principal;

  plan.steps.push_back(NewStep("fake/verify-tenant", "verify", "tenant",
                               Sprintf("read what tenant %s already holds", tenant), "GET",
                               "/fake/tenant/" + tenant, "tenant:" + tenant));
  if (!license.empty()) {
    // Keyed by principal and licence, not by surface, so two surfaces of one principal needing the
    // same licence attach it once.
    Step s = NewStep("fake/license", "license", license,
                     Sprintf("attach licence %s to %s", license, principal), "POST",
                     "/fake/licenses", "license:" + principal + ":" + license);
    s.license = license;
    plan.steps.push_back(std::move(s));
  }
  // The key leaves the object name out: planning the same surface again under another object name
  // finds it already created.
  plan.steps.push_back(NewStep("fake/create", "create", object,
                               Sprintf("create %s for principal %s", kind, principal), "POST",
                               "/fake/" + kind, "object:" + tenant + ":" + sid));
  // The principal is part of the key, so handing the surface to someone else is a new assignment
  // and not a satisfied one.
  plan.steps.push_back(NewStep("fake/assign", "assign", principal,
                               Sprintf("assign the surface to principal %s", principal), "POST",
                               "/fake/assign", "assign:" + tenant + ":" + sid + ":" + principal));
  for (const std::string& key : request.SpecKeys()) {
    // These three keys steer the plan itself and are not settings of the surface.
    if (key == "license" || key == "object" || key == "inventory") continue;
    const std::string value = StoredSpecValue(request.spec, key);
    // The value is part of the key, so changing a setting from "small" to "large" yields a step
    // not yet satisfied, while repeating "small" is skipped.
    plan.steps.push_back(NewStep("fake/configure/" + key, "configure", key,
                                 Sprintf("set %s to %s", key, value), "PATCH", "/fake/config",
                                 "config:" + sid + ":" + key + "=" + value));
  }
  plan.steps.push_back(NewStep("fake/verify", "verify", sid,
                               "read the object back so a re-apply is a no-op", "GET",
                               "/fake/" + kind + "/" + sid, "verify:" + tenant + ":" + sid));

  if (!license.empty()) {
    plan.licenses.push_back(license);
    Precondition p{.kind = "license", .name = license, .required = true};
    // A licence the tenant lacks does not make Plan fail. The plan comes back with its steps, an
    // unsatisfied precondition and a refusal, so the operator sees the whole picture; inventory
    // below works the same way.
    if (licenses_.contains(license)) {
      p.satisfied = true;
      p.detail = Sprintf("tenant %s owns %s", tenant, license);
    } else {
      p.detail = Sprintf("tenant %s must own %s before it can be attached", tenant, license);
      plan.refusals.push_back(
          Sprintf("tenant %s does not own licence %s; buy it before planning this surface", tenant,
                  license));
    }
    plan.preconditions.push_back(std::move(p));
  }
  if (!item.empty()) {
    Precondition p{.kind = "inventory",
                   .name = item,
                   .detail = Sprintf("tenant %s must already hold %s", tenant, item),
                   .satisfied = inventory_.contains(item),
                   .required = true};
    if (!p.satisfied) {
      plan.refusals.push_back(
          Sprintf("tenant %s does not have %s in its inventory; supply it at the provider before "
                  "planning this surface",
                  tenant, item));
    }
    plan.preconditions.push_back(std::move(p));
  }
  std::sort(plan.licenses.begin(), plan.licenses.end());
  plan.notes.push_back(
      "this plan was produced by TEVU's built-in fake provider: no vendor API is involved and "
      "nothing leaves this process");
  return plan;
}

// Refusals are looked at before the credential, so a refused plan touches neither the source nor
// the fake's state.
base::Result<Result> Fake::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> refused = plan.Refused(); !refused) return refused.error();
  // Carries just enough of the plan for the credential check; it is not a complete request and is
  // not validated as one.
  ProvisioningRequest request;
  request.tenant_id = plan.tenant_id;
  request.surface_id = plan.surface_id;
  request.provider = plan.provider;
  request.secret_ref = plan.secret_ref;
  if (base::Result<void> ok = ResolveCredential(ctx, request); !ok) return ok.error();

  // Held for the whole loop, so two threads applying the same plan cannot both find a key free and
  // perform the step twice.
  std::lock_guard<std::mutex> lock(mu_);
  Result result = ApplyResult(plan);
  result.confirmed = true;
  bool any_performed = false;
  for (const Step& step : plan.steps) {
    StepResult sr{.step_id = step.id, .verb = step.verb, .object = step.object};
    // Only reported: no key is looked up, no handle is stored and performed stays false.
    if (step.verb == "verify") {
      sr.detail = step.detail;
      result.steps.push_back(std::move(sr));
      continue;
    }
    auto held = objects_.find(step.idempotency_key);
    // A key whose handle has been revoked counts as not held, so applying after a revoke performs
    // the step again.
    if (held != objects_.end() && !revoked_.contains(held->second)) {
      sr.provider_ref = held->second;
      sr.detail = BoundedDetail(step.detail + " -- already satisfied");
    } else {
      std::string handle = FakeHandle(plan, step);
      objects_[step.idempotency_key] = handle;
      ++performed_;
      any_performed = true;
      // Appends five separate entries, not one line, so a reader of the transcript must count in
      // fives for a performed step.
      transcript_.insert(transcript_.end(), {step.id, step.verb, step.object, step.detail, handle});
      sr.performed = true;
      sr.provider_ref = handle;
      sr.detail = step.detail;
    }
    // Runs for performed and already satisfied steps alike, so a repeated Apply still returns the
    // surface's handle.
    if (IsSurfaceHandleStep(step)) result.provider_ref = sr.provider_ref;
    result.steps.push_back(std::move(sr));
  }
  const std::string kind = KindString(plan.kind);
  // When nothing was performed the outcome stays as ApplyResult set it.
  if (any_performed) {
    result.outcome = Outcome::kApplied;
    result.detail =
        Sprintf("created %s %s for principal %s", kind, plan.surface_id, plan.principal);
  } else {
    result.detail =
        Sprintf("surface %s already satisfied this plan; nothing was created", plan.surface_id);
  }
  // A plan with steps must end in a surface handle; one without steps may pass with none.
  if (result.provider_ref.empty() && !plan.steps.empty()) {
    return Errorf("%w: the plan produced no surface handle", ErrNotApplied());
  }
  return result;
}

// Works from the handle in the surface record. A missing handle or one already revoked is a
// confirmed kAlreadyGone, not an error, so repeating a revoke does no harm and is not counted as
// performed.
base::Result<Result> Fake::Revoke(const base::Context* ctx, const Surface& s) {
  if (base::Result<void> ok = ResolveCredential(ctx, RequestFor(s)); !ok) return ok.error();
  std::lock_guard<std::mutex> lock(mu_);
  Result result = RevokeResult(s, s.provider_ref);
  result.confirmed = true;
  if (s.provider_ref.empty()) {
    result.outcome = Outcome::kAlreadyGone;
    result.detail = "the fake holds no handle for this surface, so there was nothing to take away";
    return result;
  }
  if (revoked_.contains(s.provider_ref)) {
    result.outcome = Outcome::kAlreadyGone;
    result.detail = "the fake had already removed this handle";
    return result;
  }
  // The entries in objects_ stay; this record is what makes Apply and InspectDetail treat the
  // handle as gone.
  revoked_.insert(s.provider_ref);
  ++performed_;
  result.outcome = Outcome::kRevoked;
  result.detail = Sprintf("removed %s from the fake tenant", s.provider_ref);
  result.steps.push_back(StepResult{.step_id = "fake/revoke",
                                    .verb = "revoke",
                                    .object = s.provider_ref,
                                    .performed = true,
                                    .provider_ref = s.provider_ref});
  transcript_.insert(transcript_.end(), {"revoke", s.surface_id, s.provider_ref});
  return result;
}

// Judged from the surface's own handle and the revoked record, without looking in objects_: a
// non-empty handle not revoked here is reported active.
base::Result<Inspection> Fake::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (base::Result<void> ok = ResolveCredential(ctx, RequestFor(s)); !ok) return ok.error();
  std::lock_guard<std::mutex> lock(mu_);
  Inspection in;
  if (s.provider_ref.empty() || revoked_.contains(s.provider_ref)) {
    in.state = State::kDeprovisioned;
    in.detail = "the fake holds no such object";
    return in;
  }
  in.state = State::kActive;
  in.provider_ref = s.provider_ref;
  in.detail = "the fake holds this object";
  in.found = true;
  return in;
}

base::Result<State> Fake::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

base::Result<std::string> StaticCredentials::Resolve(const base::Context*,
                                                     const types::SecretRef& ref) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the checks, so refused calls show up in Calls too.
  ++calls_;
  // Compared only when both sides name a tenant; a source without one serves any reference.
  if (!tenant_id_.empty() && !ref.tenant_id.empty() && tenant_id_ != ref.tenant_id) {
    return Errorf("%w: reference names tenant %q but this source serves %q", ErrNoCredential(),
                  ref.tenant_id, tenant_id_);
  }
  if (err_) return *err_;
  // Returns a copy, so the caller may wipe what it got and the next call still finds the value.
  return std::string(value_);
}

int64_t StaticCredentials::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

}  // namespace tevu::surface
