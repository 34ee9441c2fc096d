/*
 * Checks that ViewSources hands on the very pointers found in Deps, comparing addresses, and that
 * the clock it passes gives the test environment's time in UTC.
 */
#include "internal/console/view_sources.h"

#include <gtest/gtest.h>

#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

TEST(ViewSourcesTest, BorrowsTheWiredSources) {
  testing::Env env;
  testing::FakeCapabilities caps;
  testing::FakeEntitlements reg;
  Deps deps = env.WithRoles();
  deps.capabilities = &caps;
  deps.entitlements = &reg;
  views::Sources src = ViewSources(deps);
  EXPECT_EQ(src.work, deps.work);
  EXPECT_EQ(src.approvals, deps.approvals);
  EXPECT_EQ(src.journal, deps.journal);
  EXPECT_EQ(src.directory, deps.directory);
  EXPECT_EQ(src.capabilities, &caps);
  EXPECT_EQ(src.entitlements, &reg);
  // No resources store is set here, so null must come through as null.
  EXPECT_EQ(src.resources, nullptr);
  EXPECT_EQ(src.Now(), env.clock.Now().UTC());
}

}  // namespace
}  // namespace tevu::console
