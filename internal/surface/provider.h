// The provider contract every surface adapter implements, and the records that
// cross it: a request becomes a plan that changes nothing; the operator reads
// the plan and its digest; only then is the plan applied; what the provider
// confirmed becomes a registration and one evidence record.
//
//   auto plan = provider.Plan(&ctx, request);          // changes nothing
//   auto digest = plan->Digest();                      // what the operator approves
//   if (auto refused = plan->Refused(); !refused) ...  // ErrPlanRefused()
//   auto result = provider.Apply(&ctx, *plan);
//   auto s = surface::SurfaceFor(request, *result, clock.Now());
//
// The records are values; every function here is pure or a single call into
// the given provider, and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_PROVIDER_H_
#define TEVU_INTERNAL_SURFACE_PROVIDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/custody/custody.h"
#include "internal/surface/surface.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface {

// What an operator asks for.
struct ProvisioningRequest {
  std::string tenant_id;
  std::string surface_id;
  types::ResourceKind kind = types::ResourceKind::kBucket;
  std::string provider;
  std::string owner;
  types::DataClassification data_class = types::DataClassification::kPublic;
  std::string residency;
  std::string principal;  // the identity the surface is given to, in the provider's terms
  Spec spec;
  types::SecretRef secret_ref;  // where the provider's credential is resolved from

  // First failure decides; wraps ErrBadRequest(), or ErrInvalid() for a
  // credential-shaped secret reference id or spec value. A request is not held
  // to the identifier rules of a registration; SurfaceFor is.
  [[nodiscard]] base::Result<void> Validate() const;
  std::vector<std::string> SpecKeys() const { return surface::SpecKeys(spec); }
  std::optional<std::string> SpecValue(std::string_view key) const {
    return surface::SpecValue(spec, key);
  }
};

// One planned provider call.
struct Step {
  std::string id;  // unique in the plan: an adapter word, "/" and an action
  std::string verb;
  std::string object;
  std::string detail;
  std::string method;
  std::string path;
  std::string idempotency_key;  // lets a repeated apply find the effect done
  std::string license;
  double monthly_cost_usd = 0;
};

// What must hold before a plan can be applied.
struct Precondition {
  std::string kind;  // "license", "inventory", "directory", "api", "user", "target", ...
  std::string name;
  std::string detail;
  bool satisfied = false;
  bool required = false;  // unsatisfied and required: the plan is refused
};

// What a provider would do for a request, without doing it.
struct ProvisioningPlan {
  std::string plan_id;
  std::string tenant_id;
  std::string surface_id;
  std::string provider;
  types::ResourceKind kind = types::ResourceKind::kBucket;
  std::string principal;
  std::string owner;
  types::DataClassification data_class = types::DataClassification::kPublic;
  std::string residency;
  types::SecretRef secret_ref;
  Spec spec;
  base::List<std::string> api_versions;
  base::List<Step> steps;
  base::List<Precondition> preconditions;
  base::List<std::string> licenses;
  double monthly_cost_usd = 0;
  base::List<std::string> refusals;
  base::List<std::string> notes;

  // The request the plan answers.
  ProvisioningRequest Request() const;
  // The canonical JSON form of the whole plan under its field names (absent
  // lists and maps as null, empty ones as [] and {}); the encoder's failure
  // for a non-finite amount.
  [[nodiscard]] base::Result<std::string> Canonical() const;
  // The lower-case hex SHA-256 of Canonical's bytes.
  [[nodiscard]] base::Result<std::string> Digest() const;
  // Nothing when the plan may be applied, otherwise one ErrPlanRefused()
  // failure: the first required unsatisfied precondition, else the refusals.
  [[nodiscard]] base::Result<void> Refused() const;
  std::vector<std::string> SpecKeys() const { return surface::SpecKeys(spec); }
  std::optional<std::string> SpecValue(std::string_view key) const {
    return surface::SpecValue(spec, key);
  }
};

// A plan answering `request`, with nothing planned yet: its PlanID, the
// request's fields and a copy of its spec (nil when empty).
ProvisioningPlan NewPlan(const ProvisioningRequest& request);

// "plan_" and 16 hex digits, the same for the same three parts (not trimmed).
std::string PlanID(std::string_view tenant_id, std::string_view surface_id,
                   std::string_view provider);

// A provider's outcome, stored as its number.
enum class Outcome : int64_t {
  kApplied = 0,
  kUnchanged = 1,
  kRevoked = 2,
  kAlreadyGone = 3,
};
// "applied", "unchanged", "revoked", "already_gone", "unknown(N)" otherwise.
std::string String(Outcome outcome);
bool Valid(Outcome outcome);

// What one step did.
struct StepResult {
  std::string step_id;
  std::string verb;
  std::string object;
  bool performed = false;  // made now, as opposed to found already done
  std::string detail;
  std::string provider_ref;
};

// A provider's answer to Apply or Revoke.
struct Result {
  std::string plan_id;
  std::string surface_id;
  std::string provider;
  Outcome outcome = Outcome::kApplied;
  std::string provider_ref;
  std::string detail;
  base::List<StepResult> steps;
  bool confirmed = false;  // the provider confirmed the outcome, as by reading it back

  // First failure decides; wraps ErrBadRequest(), or ErrInvalid() for a
  // credential-shaped provider reference.
  [[nodiscard]] base::Result<void> Validate() const;
  // Revoked or already gone, and confirmed.
  bool RevocationConfirmed() const;
};

// The result an operation had built when it failed after acting, carried
// on its error so that the caller still sees what was done and what was
// not: a Revoke that removed a membership and then failed says so. Found
// with base::As<PartialResult>(); never confirmed.
struct PartialResult : base::ErrorPayload {
  Result result;
};

// `err`, unchanged in message and in what it wraps, carrying `result` with
// its confirmation cleared.
base::Error WithPartialResult(base::Error err, Result result);

// The live state of a surface at its provider.
struct Inspection {
  State state = State::kProvisioning;
  std::string provider_ref;
  std::string detail;
  bool found = false;  // the provider still has the surface

  // Whether the live state and the registered surface disagree.
  bool Drift(const Surface& registered) const;
};

// The evidence of one provisioning action: one JSON line of the surface
// commands, keys exactly these field names in this order.
struct Record {
  std::string action;  // "apply" or "revoke"
  std::string surface_id;
  std::string tenant_id;
  types::ResourceKind kind = types::ResourceKind::kBucket;
  std::string provider;
  std::string kind_name;
  std::string plan_id;
  std::string plan_digest;  // empty for a revocation
  Outcome outcome = Outcome::kApplied;
  std::string provider_ref;
  std::string detail;
  base::Time at;

  [[nodiscard]] base::Result<void> Validate() const;
};

// The records under their field names, as the surface commands print them.
const base::json::RecordCodec<Step>& JsonCodec(const Step*);
const base::json::RecordCodec<Precondition>& JsonCodec(const Precondition*);
const base::json::RecordCodec<ProvisioningPlan>& JsonCodec(const ProvisioningPlan*);
const base::json::RecordCodec<StepResult>& JsonCodec(const StepResult*);
const base::json::RecordCodec<Result>& JsonCodec(const Result*);
const base::json::RecordCodec<Record>& JsonCodec(const Record*);

// The adapter contract. Every call carries the caller's deadline and
// cancellation; a provider decides its own thread safety.
class Provider {
 public:
  virtual ~Provider() = default;
  // Makes the plan's steps in order, skipping what the provider already
  // holds; refuses (with Refused's failure) before any change.
  [[nodiscard]] virtual base::Result<Result> Apply(const base::Context* ctx,
                                                   const ProvisioningPlan& plan) = 0;
  [[nodiscard]] virtual base::Result<State> Inspect(const base::Context* ctx, const Surface& s) = 0;
  // Validates the request, reads the provider as needed, changes nothing.
  [[nodiscard]] virtual base::Result<ProvisioningPlan> Plan(const base::Context* ctx,
                                                            const ProvisioningRequest& request) = 0;
  [[nodiscard]] virtual base::Result<Result> Revoke(const base::Context* ctx, const Surface& s) = 0;
};

// Implemented too by a provider that can say more than a state.
class Reporter {
 public:
  virtual ~Reporter() = default;
  [[nodiscard]] virtual base::Result<Inspection> InspectDetail(const base::Context* ctx,
                                                               const Surface& s) = 0;
};

// Where an adapter obtains the credential for a call, after binding the
// reference with BindSecretRef. The bytes belong to the caller.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  [[nodiscard]] virtual base::Result<std::string> Resolve(const base::Context* ctx,
                                                          const types::SecretRef& ref) = 0;
};

// A custody resolver (the inline resolver over a tenant's custody store) as a
// credential source. The resolver must outlive it.
class CustodySource final : public CredentialSource {
 public:
  explicit CustodySource(custody::Resolver& resolver) : resolver_(resolver) {}
  [[nodiscard]] base::Result<std::string> Resolve(const base::Context* ctx,
                                                  const types::SecretRef& ref) override {
    return resolver_.Resolve(ctx, ref);
  }

 private:
  custody::Resolver& resolver_;
};

// What InspectSurface answers: the inspection as the provider gave it, and
// the failure of the call or of the answer's check, if any. The inspection is
// empty when the call itself failed.
struct InspectAnswer {
  Inspection inspection;
  std::optional<base::Error> error;
};

// Asks `provider` (InspectDetail when it is also a Reporter, else Inspect)
// about the registered surface and checks the answer.
InspectAnswer InspectSurface(const base::Context* ctx, Provider* provider,
                             const Surface& registered);

// The registration a confirmed apply yields: the request's fields, the
// result's trimmed handle, active when it has one; validated as a surface.
[[nodiscard]] base::Result<Surface> SurfaceFor(const ProvisioningRequest& request,
                                               const Result& result, base::Time at);

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_PROVIDER_H_
