/*
 * Fills `deps` with in-memory sources and builds a gateway from it. Build reads only `deps`, so a
 * test that replaces a source must do so there, not just in the Env member. A failed compile or
 * build is recorded as a test failure and gives null.
 */
#include "internal/gateway/testing/fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "internal/policy/bundle.h"

namespace tevu::gateway::testing {

std::shared_ptr<const policy::Bundle> AllowAllBundle() {
  policy::Rule r;
  r.rule_id = "allow-all";
  r.capability = "*";
  r.allow = true;
  base::Result<policy::Bundle> b = policy::Compile({r});
  if (!b) {
    ADD_FAILURE() << b.error().Message();
    return nullptr;
  }
  return std::make_shared<const policy::Bundle>(*std::move(b));
}

// The clock is declared before the other members, so it already exists when the directory's
// initialiser takes it.
Env::Env()
    : journal(journal::NewMemStore()),
      directory(directory::NewMemRegistry(clock)),
      capabilities(capability::NewMemRegistry()),
      keys(credentials::NewHMACKeyStore()) {
  EXPECT_TRUE(keys->Generate("default"));
  keys->SetClock(&clock);
  broker = credentials::NewMemBroker(keys.get());
  deps.journal = journal;
  deps.policy = AllowAllBundle();
  deps.directory = directory;
  deps.credentials = broker;
  deps.capabilities = capabilities;
  deps.allow_unauthenticated = true;
  deps.allow_workless = true;
  deps.clock = &clock;
}

std::shared_ptr<Gateway> Env::Build() {
  base::Result<std::shared_ptr<Gateway>> g = New(deps);
  if (!g) {
    ADD_FAILURE() << "gateway: " << g.error().Message();
    return nullptr;
  }
  return *std::move(g);
}

}  // namespace tevu::gateway::testing
