// The in-process rails of the platform demo and the seams that observe them:
//
//   PlatformRail     the HTTP transport the connector executor sends to; it
//                    answers every call itself and records what it was sent
//   ActorRail        an agent's own rail under pass_through custody, which a
//                    step calls directly and the system never does
//   PlatformExecutor the gateway's executor over the HTTP executor and the
//                    platform rail, keeping rail evidence per execution
//   PlatformBindings the bindings of the registered capabilities
//   CountingBroker   a grant broker that counts the mints asked of it
//
// Each guards its own lists with its own mutex, held only for bookkeeping and
// never while calling out, so all are safe from the gateway's and the
// console's request threads at once.
#ifndef TEVU_INTERNAL_DEMO_RAIL_H_
#define TEVU_INTERNAL_DEMO_RAIL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry.h"
#include "internal/connectors/connectors.h"
#include "internal/coverage/coverage.h"
#include "internal/credentials/broker.h"
#include "internal/gateway/gateway.h"
#include "internal/types/capability.h"

namespace tevu::demo {

// The platform rail's answer body (34 bytes).
inline constexpr std::string_view kPlatformRailBody = R"({"ok":true,"rail":"platform-demo"})";
// The actor rail's answer body (32 bytes); only its digest is used.
inline constexpr std::string_view kActorRailBody = R"({"ok":true,"rail":"actor-owned"})";
// The source of the rail evidence of a brokered execution.
inline constexpr std::string_view kPlatformEvidenceSource =
    "in-process rail (TEVU brokered the call and injected the credential)";

// The number of calls so far and each call's "Authorization" value.
struct RailCalls {
  size_t count = 0;
  std::vector<std::string> auths;
};

// Answers every request with 200, "X-Effect-Id" "rail_eff_NNNN" (the call's
// number, at least four digits) and kPlatformRailBody; never fails and never
// reads the request body. Records per call, in call order, the
// "Authorization" value (empty when absent), the method, the URL and the
// effect id.
class PlatformRail final : public base::http::Transport {
 public:
  base::Result<base::http::Response> RoundTrip(const base::http::Request& request) override;
  RailCalls Snapshot() const;
  // The URLs called, in call order.
  std::vector<std::string> Urls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> auths_;       // guarded by mu_
  std::vector<std::string> methods_;     // guarded by mu_
  std::vector<std::string> urls_;        // guarded by mu_
  std::vector<std::string> effect_ids_;  // guarded by mu_
};

// The agent's own rail: every call is an executed, rail-confirmed outcome
// with effect id "actor_rail_eff_NNNN" and the digest of kActorRailBody.
class ActorRail {
 public:
  gateway::Outcome Call(const gateway::ExecutionRequest& req);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // intent ids; guarded by mu_
};

// The gateway's executor over `http` (the HTTP executor on the platform
// rail) for the capabilities of `caps`. A pass_through capability is refused
// before anything is sent; an execution that returns an effect id is kept as
// rail evidence stamped with `clock`. `caps`, `http` and `clock` must
// outlive it.
class PlatformExecutor final : public gateway::Executor {
 public:
  PlatformExecutor(const capability::Registry& caps, const connectors::Executor& http,
                   const base::Clock& clock)
      : caps_(caps), http_(http), clock_(clock) {}
  base::Result<gateway::Outcome> Execute(const base::Context* ctx,
                                         const gateway::ExecutionRequest& req) override;
  // Keeps one evidence entry when both ids are set; otherwise nothing.
  void Record(std::string_view intent_id, std::string_view rail_effect_id, std::string_view source);
  // A copy of the evidence in execution order.
  std::vector<coverage::RailEvidence> RailEvidence() const;

 private:
  const capability::Registry& caps_;
  const connectors::Executor& http_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<coverage::RailEvidence> evidence_;  // guarded by mu_
};

// The binding of a registered capability version (BindingOf); the tenant is
// not consulted. `caps` must outlive it.
class PlatformBindings final : public gateway::BindingSource {
 public:
  explicit PlatformBindings(const capability::Registry& caps) : caps_(caps) {}
  std::optional<types::CapabilityBinding> Binding(std::string_view tenant_id,
                                                  std::string_view capability_id,
                                                  std::string_view version) const override;

 private:
  const capability::Registry& caps_;
};

// Counts every Mint, refused ones included, and passes every operation to
// the broker it wraps unchanged.
class CountingBroker final : public credentials::Broker, public credentials::BrokerWrapper {
 public:
  explicit CountingBroker(std::shared_ptr<credentials::Broker> inner) : inner_(std::move(inner)) {}

  std::vector<credentials::Denial> Denials() const override { return inner_->Denials(); }
  credentials::Denial Deny(std::string_view actor_id, std::string_view capability,
                           std::string_view reason) override {
    return inner_->Deny(actor_id, capability, reason);
  }
  std::optional<types::Grant> Lookup(std::string_view tenant_id,
                                     std::string_view grant_id) const override {
    return inner_->Lookup(tenant_id, grant_id);
  }
  base::Result<types::Grant> Mint(types::Grant grant) override;
  std::vector<credentials::Revocation> Revocations() const override {
    return inner_->Revocations();
  }
  base::Result<void> Revoke(std::string_view tenant_id, std::string_view grant_id,
                            std::string_view reason) override {
    return inner_->Revoke(tenant_id, grant_id, reason);
  }
  int RevokeActor(std::string_view tenant_id, std::string_view actor_id,
                  std::string_view reason) override {
    return inner_->RevokeActor(tenant_id, actor_id, reason);
  }
  base::Result<types::Grant> Verify(std::string_view tenant_id, std::string_view grant_id,
                                    std::string_view presenter) const override {
    return inner_->Verify(tenant_id, grant_id, presenter);
  }
  credentials::Broker* WrappedBroker() const override { return inner_.get(); }

  int64_t MintCount() const;

 private:
  const std::shared_ptr<credentials::Broker> inner_;
  mutable std::mutex mu_;
  int64_t mints_ = 0;  // guarded by mu_
};

}  // namespace tevu::demo

#endif  // TEVU_INTERNAL_DEMO_RAIL_H_
