/*
 * Follows one set through overlapping, moved and replaced holds, checking that a key disappears
 * with its last hold.
 */
#include "internal/gateway/keyed_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tevu::gateway {
namespace {

TEST(HoldSetTest, AKeyIsHeldWhileAnyOfItsHoldsLives) {
  HoldSet set;
  HoldSet::Hold none;
  EXPECT_FALSE(none.Holds());
  HoldSet::Hold a = set.Take("k");
  {
    HoldSet::Hold b = set.Take("k");
    EXPECT_TRUE(set.Held("k"));
    EXPECT_FALSE(set.Held("other"));
  }
  EXPECT_TRUE(set.Held("k"));  // a still holds it
  HoldSet::Hold moved = std::move(a);
  EXPECT_TRUE(moved.Holds());
  EXPECT_TRUE(set.Held("k"));
  // Size counts keys, and the move passed the hold on without adding one.
  EXPECT_EQ(set.Size(), 1u);
  moved = set.Take("j");  // assigned over: drops its hold on "k"
  EXPECT_FALSE(set.Held("k"));
  EXPECT_TRUE(set.Held("j"));
  // Assigning an empty Hold drops "j" before the scope ends.
  moved = HoldSet::Hold();
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
}  // namespace tevu::gateway
