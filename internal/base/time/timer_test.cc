/*
 * Checks what Stop returns and how often the callback ran, once for a timer that fires and once
 * for one stopped early.
 */
#include "internal/base/time/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tevu::base {
namespace {

TEST(TimerTest, FiresOnceUnlessStoppedFirst) {
  std::atomic<int> fired{0};
  {
    Timer t(Duration::kMillisecond, [&] { ++fired; });
    while (fired.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(t.Stop());
  }
  EXPECT_EQ(fired.load(), 1);

  Timer late(Duration::kHour, [&] { ++fired; });
  EXPECT_TRUE(late.Stop());
  // The first call left stopped_ set, so this one returns false.
  EXPECT_FALSE(late.Stop());
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tevu::base
