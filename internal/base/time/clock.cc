/*
 * Reads the system time with clock_gettime, and keeps FakeClock's time behind a mutex so that each
 * read, set or advance is one indivisible step.
 */
#include "internal/base/time/clock.h"

#include <time.h>

#include <mutex>

namespace tevu::base {

Time SystemClock::Now() const {
  struct timespec ts;
  // CLOCK_REALTIME cannot fail with a valid timespec pointer.
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec);
}

const Clock& SystemClockInstance() {
  // C++ runs this initialisation once, even when threads race here.
  static const SystemClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace tevu::base
