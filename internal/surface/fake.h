// A complete provider whose provider side lives in memory, for the "fake"
// adapter of the surface commands and for tests: it plans, applies, revokes
// and inspects surfaces of every kind without leaving the process. Like a real
// adapter it resolves a credential before every operation (and refuses
// without one), refuses a plan for a licence or an inventory item the tenant
// lacks, and finds steps already done by their idempotency keys.
//
//   surface::Fake fake("fake");
//   fake.WithLicenses({"mail-basic"}).SetCredentials(&creds);
//   auto plan = fake.Plan(&ctx, request);
//   auto result = fake.Apply(&ctx, *plan);
//   fake.Transcript();  // what it did; credential material is never recorded
//
// Every operation may be called from several threads: the fake's state is
// guarded by one lock, and the credential source is called without it held.
#ifndef TEVU_INTERNAL_SURFACE_FAKE_H_
#define TEVU_INTERNAL_SURFACE_FAKE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/surface/provider.h"

namespace tevu::surface {

// The domain of the fake's mailbox handles: it can never receive mail.
inline constexpr std::string_view kFakeMailDomain = "mail.tevu-fake.invalid";
// The handle of every fake number.
inline constexpr std::string_view kFakeNumber = "+15550000000";

class Fake final : public Provider, public Reporter {
 public:
  // `provider` ("fake" when blank) names the fake; operations take the
  // provider name from what they are given.
  explicit Fake(std::string_view provider = "fake");

  // Builders; each answers this fake so that calls chain.
  Fake& WithLicenses(const std::vector<std::string>& names);
  Fake& WithInventory(const std::vector<std::string>& names);
  // Records `handle` as the surface's created object, so that a plan for it
  // finds it made; nothing when the surface id or the handle is blank.
  Fake& WithRegistered(std::string_view tenant_id, std::string_view surface_id,
                       std::string_view handle);
  // Records `handle` under every non-verify step key of `plan`, so that
  // applying it performs nothing.
  Fake& MarkSatisfied(const ProvisioningPlan& plan, std::string_view handle);
  // The source is not owned and must outlive its use; null removes it.
  Fake& SetCredentials(CredentialSource* source);

  // The changes made so far: performed apply steps and revocations.
  int64_t Performed() const;
  // What the fake did, oldest first (a copy).
  std::vector<std::string> Transcript() const;

  const std::string& name() const { return name_; }

  base::Result<ProvisioningPlan> Plan(const base::Context* ctx,
                                      const ProvisioningRequest& request) override;
  base::Result<Result> Apply(const base::Context* ctx, const ProvisioningPlan& plan) override;
  base::Result<Result> Revoke(const base::Context* ctx, const Surface& s) override;
  base::Result<State> Inspect(const base::Context* ctx, const Surface& s) override;
  base::Result<Inspection> InspectDetail(const base::Context* ctx, const Surface& s) override;

 private:
  // Resolves and at once zeroes the credential for the request's tenant and
  // surface; records only its length.
  [[nodiscard]] base::Result<void> ResolveCredential(const base::Context* ctx,
                                                     const ProvisioningRequest& request);

  const std::string name_;
  mutable std::mutex mu_;
  std::set<std::string> licenses_;              // guarded by mu_
  std::set<std::string> inventory_;             // guarded by mu_
  std::map<std::string, std::string> objects_;  // idempotency key -> handle; guarded by mu_
  int64_t performed_ = 0;                       // guarded by mu_
  std::vector<std::string> transcript_;         // guarded by mu_
  std::set<std::string> revoked_;               // guarded by mu_
  CredentialSource* credentials_ = nullptr;     // guarded by mu_
};

// A credential source holding one fixed value (the command line fills it from
// a credential file). Safe for concurrent use.
class StaticCredentials final : public CredentialSource {
 public:
  // `tenant_id` empty serves every tenant; `err`, when set, is answered
  // instead of the value.
  StaticCredentials(std::string value, std::string tenant_id,
                    std::optional<base::Error> err = std::nullopt)
      : value_(std::move(value)), err_(std::move(err)), tenant_id_(std::move(tenant_id)) {}

  // A fresh copy of the value, so a caller that zeroes it leaves the source
  // intact; ErrNoCredential() for a reference naming another tenant.
  base::Result<std::string> Resolve(const base::Context* ctx, const types::SecretRef& ref) override;
  // Resolve calls so far, refused ones included.
  int64_t Calls() const;

 private:
  const std::string value_;
  const std::optional<base::Error> err_;
  const std::string tenant_id_;
  mutable std::mutex mu_;
  int64_t calls_ = 0;  // guarded by mu_
};

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_FAKE_H_
