/*
 * Waits on its own thread for the deadline or for Stop, whichever comes first. Both sides decide
 * under mu_, so the callback runs only if Stop did not get there first.
 */
#include "internal/base/time/timer.h"

#include <chrono>
#include <utility>

namespace tevu::base {

Timer::Timer(Duration after, std::function<void()> fire) {
  auto wait = std::chrono::nanoseconds(after.Nanoseconds() > 0 ? after.Nanoseconds() : 0);
  auto until = std::chrono::steady_clock::now() + wait;
  thread_ = std::thread([this, until, fire = std::move(fire)] {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, until, [this] { return stopped_; })) return;
      fired_ = true;
    }
    // Runs with mu_ released, so Stop can take it meanwhile.
    fire();
  });
}

bool Timer::Stop() {
  bool stopped_first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_ && !fired_) stopped_first = true;
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return stopped_first;
}

}  // namespace tevu::base
