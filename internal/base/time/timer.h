// A one-shot timer: runs a callback once after a duration unless stopped
// first. The callback runs on the timer's own thread, which Stop (and the
// destructor) joins, so nothing of the timer outlives its owner.
//
//   Timer t(Duration::kSecond * 10, [&] { body.Close(); });
//   ...read...
//   t.Stop();  // true when it stopped the timer before the callback ran
#ifndef TEVU_INTERNAL_BASE_TIME_TIMER_H_
#define TEVU_INTERNAL_BASE_TIME_TIMER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/time/duration.h"

namespace tevu::base {

class Timer {
 public:
  // Starts the timer; a duration of zero or less fires at once.
  Timer(Duration after, std::function<void()> fire);
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer and waits for a callback that already started. True when
  // the callback had not started and now never will. Call from the owning
  // thread, never from the callback.
  bool Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool fired_ = false;    // guarded by mu_
  std::thread thread_;
};

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_TIME_TIMER_H_
