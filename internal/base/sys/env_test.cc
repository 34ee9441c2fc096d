/*
 * Checks both environment readers against one variable set for the test's scope and one expected
 * to be absent.
 */
#include "internal/base/sys/env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/testing/scoped_env.h"

namespace tevu::base::sys {
namespace {

TEST(EnvTest, AVariableSetIsSeenByBothReadersAndAnUnsetOneByNeither) {
  // The value itself holds "=" and a space, so a reader that cut at the last "=" would fail.
  base::testing::ScopedEnv set("TEVU_ENV_TEST_VALUE", "a=b c");
  EXPECT_EQ(LookupEnv("TEVU_ENV_TEST_VALUE"), "a=b c");
  std::vector<std::string> all = Environment();
  EXPECT_NE(std::find(all.begin(), all.end(), "TEVU_ENV_TEST_VALUE=a=b c"), all.end());
  EXPECT_EQ(LookupEnv("TEVU_ENV_TEST_NEVER_SET"), std::nullopt);
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const std::string& e) { return e.starts_with("TEVU_ENV_TEST_NEVER_SET="); }),
      0);
}

}  // namespace
}  // namespace tevu::base::sys
