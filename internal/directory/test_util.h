// Builders of actors and manager entries shared by the directory's tests.
#ifndef TEVU_INTERNAL_DIRECTORY_TEST_UTIL_H_
#define TEVU_INTERNAL_DIRECTORY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "internal/directory/mem_registry.h"
#include "internal/types/actor.h"
#include "internal/types/manager.h"

namespace tevu::directory::testing {

inline constexpr char kTenant[] = "t1";

inline types::ActorRef Person(std::string id, std::string tenant = kTenant) {
  types::ActorRef a;
  a.actor_id = std::move(id);
  a.kind = types::ActorKind::kHuman;
  a.tenant_id = std::move(tenant);
  return a;
}

// An agent with a known model identity, as an agent manager must have.
inline types::ActorRef Agent(std::string id, types::ManagerSet managers,
                             std::string tenant = kTenant) {
  types::ActorRef a;
  a.actor_id = std::move(id);
  a.kind = types::ActorKind::kAgent;
  a.tenant_id = std::move(tenant);
  a.model = types::ModelRef{"prov", "fam", "m1", {}};
  a.managers = std::move(managers);
  return a;
}

// An agent registered the old way, with a sponsor and no manager set.
inline types::ActorRef SponsoredAgent(std::string id, std::string sponsor,
                                      std::string tenant = kTenant) {
  types::ActorRef a = Agent(std::move(id), {}, std::move(tenant));
  a.sponsor = std::move(sponsor);
  return a;
}

inline types::ManagerEntry Accountable(std::string id, bool primary = false,
                                       types::ActorKind kind = types::ActorKind::kHuman) {
  return {std::move(id), kind, types::ManagerRole::kAccountable, primary};
}
inline types::ManagerEntry Approver(std::string id,
                                    types::ActorKind kind = types::ActorKind::kHuman) {
  return {std::move(id), kind, types::ManagerRole::kApprover, false};
}
inline types::ManagerEntry Informed(std::string id) {
  return {std::move(id), types::ActorKind::kHuman, types::ManagerRole::kInformed, false};
}
inline types::ManagerEntry AgentManager(std::string id, bool primary = true) {
  return Accountable(std::move(id), primary, types::ActorKind::kAgent);
}

// Registers each actor with no scopes, failing the test on a refusal.
inline void Register(MemRegistry& dir, std::initializer_list<types::ActorRef> actors) {
  for (const types::ActorRef& a : actors) {
    base::Result<void> ok = dir.UpsertActor(a, {});
    ASSERT_TRUE(ok) << a.actor_id << ": " << ok.error().Message();
  }
}

}  // namespace tevu::directory::testing

#endif  // TEVU_INTERNAL_DIRECTORY_TEST_UTIL_H_
