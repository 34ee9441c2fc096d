// Clocks: where the current time comes from. Code that needs "now" takes a
// `const Clock&` so that tests can pass a FakeClock.
//
//   FakeClock clock(*Parse(kRFC3339, "2026-01-02T03:04:05Z"));
//   store.Append(record, clock);
//   clock.Advance(Duration::kHour);
#ifndef TEVU_INTERNAL_BASE_TIME_CLOCK_H_
#define TEVU_INTERNAL_BASE_TIME_CLOCK_H_

#include <mutex>

#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"

namespace tevu::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time. Implementations are safe to call from any thread.
  virtual Time Now() const = 0;
};

// The system's real-time clock, at offset 0 (UTC), nanosecond resolution.
class SystemClock : public Clock {
 public:
  Time Now() const override;
};

// The process-wide SystemClock.
const Clock& SystemClockInstance();

// A clock that shows what it was set to. Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at `start` (the zero time by default).
  explicit FakeClock(Time start = Time()) : now_(start) {}

  Time Now() const override;
  void Set(Time t);
  // Moves the clock by `d` (backwards when negative).
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_TIME_CLOCK_H_
