/*
 * Checks that a fake clock returns the exact time and offset it was given and moves by exact
 * durations, also under concurrent calls, and that the system clock reports offset 0.
 */
#include "internal/base/time/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tevu::base {
namespace {

TEST(FakeClockTest, ShowsWhatItWasSetTo) {
  FakeClock clock;
  EXPECT_TRUE(clock.Now().IsZero());

  Result<Time> start = Parse(kRFC3339, "2026-01-02T03:04:05+02:00");
  ASSERT_TRUE(start.has_value());
  clock.Set(*start);
  EXPECT_EQ(clock.Now(), *start);  // the offset is kept too
  clock.Advance(Duration::kHour + Duration::kNanosecond);
  EXPECT_EQ(clock.Now().Format(kRFC3339Nano), "2026-01-02T04:04:05.000000001+02:00");
  // The minus binds first, so this is -1h times 24: one day back, with the nanosecond kept.
  clock.Advance(-Duration::kHour * 24);
  EXPECT_EQ(clock.Now().Format(kRFC3339Nano), "2026-01-01T04:04:05.000000001+02:00");

  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.Now(), clock.Now());
}

TEST(FakeClockTest, AdvancesSafelyFromManyThreads) {
  FakeClock clock(Time::Unix(0, 0));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; ++j) {
        clock.Advance(Duration::kMillisecond);
        (void)clock.Now();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 4 threads x 1000 steps x 1ms is 4s; a lost update in Advance would leave the clock short.
  EXPECT_EQ(clock.Now(), Time::Unix(4, 0));
}

TEST(SystemClockTest, ReadsUtcNow) {
  const Time now = SystemClockInstance().Now();
  EXPECT_EQ(now.Offset(), 0);
  // Any machine running this is past 2020 and before 2200.
  EXPECT_GT(now.Year(), 2020);
  EXPECT_LT(now.Year(), 2200);
}

}  // namespace
}  // namespace tevu::base
