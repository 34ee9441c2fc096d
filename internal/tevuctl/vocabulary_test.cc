/*
 * Checks that lists drop blank pieces and that a repeated VerbFlag collects its values in order.
 */
#include "internal/tevuctl/vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::tevuctl {
namespace {

TEST(VocabularyTest, SplitListAndVerbFlag) {
  EXPECT_EQ(SplitList("a, b,,c ,").vector(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList(" , ,").is_nil());
  EXPECT_TRUE(SplitList("").is_nil());

  VerbFlag f;
  ASSERT_TRUE(f.Set("read,write").has_value());
  // A blank value succeeds and adds nothing, so the values around it stay adjacent.
  ASSERT_TRUE(f.Set(" ").has_value());
  ASSERT_TRUE(f.Set("pay").has_value());
  EXPECT_EQ(f.values(), (std::vector<std::string>{"read", "write", "pay"}));
  EXPECT_EQ(f.String(), "read,write,pay");
}

}  // namespace
}  // namespace tevu::tevuctl
