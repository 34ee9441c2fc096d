// A gateway for tests: in-memory journal, directory, broker (with a signing
// key) and capability registry, a compiled allow-all bundle, a FakeClock, and
// neither caller verification nor a work store. A test adds what it needs to
// `deps` (or replaces a source) and calls Build.
//
//   gateway::testing::Env env;
//   env.deps.transport = transport;
//   std::shared_ptr<Gateway> gw = env.Build();  // fails the test when New refuses
#ifndef TEVU_INTERNAL_GATEWAY_TESTING_FIXTURE_H_
#define TEVU_INTERNAL_GATEWAY_TESTING_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>

#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/credentials/hmac_key_store.h"
#include "internal/directory/mem_registry.h"
#include "internal/gateway/gateway.h"
#include "internal/journal/journal.h"

namespace tevu::gateway {

// Reaches a built gateway's private sources, for tests that replace one with
// a fake New cannot be given.
struct GatewayTestAccess {
  static void SetEntitlements(Gateway& g, std::shared_ptr<const EntitlementSource> source) {
    g.entitlements_ = std::move(source);
  }

  // The limits and the tenant New settled on.
  struct Limits {
    base::Duration execution_timeout, approval_ttl, max_entitlement_ttl, max_break_glass_ttl,
        access_approval_ttl, observation_window;
    int max_standing_days = 0;
    std::string tenant;
  };
  static Limits LimitsOf(const Gateway& g) {
    return Limits{g.execution_timeout_,   g.approval_ttl_,
                  g.max_entitlement_ttl_, g.max_break_glass_ttl_,
                  g.access_approval_ttl_, g.observation_window_,
                  g.max_standing_days_,   g.tenant_};
  }
};

namespace testing {

// 2026-01-15T12:00:00Z
inline const base::Time kFixtureNow = base::Time::Unix(1768478400, 0);

// The bundle of one rule allowing every capability.
std::shared_ptr<const policy::Bundle> AllowAllBundle();

class Env {
 public:
  Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // New over `deps`; a refusal fails the calling test and returns null.
  std::shared_ptr<Gateway> Build();

  base::FakeClock clock{kFixtureNow};
  std::shared_ptr<journal::JournalStore> journal;
  std::shared_ptr<directory::MemRegistry> directory;
  std::shared_ptr<capability::MemRegistry> capabilities;
  std::unique_ptr<credentials::HMACKeyStore> keys;
  std::shared_ptr<credentials::Broker> broker;
  Deps deps;
};

}  // namespace testing
}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_TESTING_FIXTURE_H_
