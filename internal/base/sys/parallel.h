// Spreading independent work over the machine's cores.
//
//   std::vector<std::string> digests(lines.size());
//   base::sys::ParallelFor(lines.size(), [&](size_t i) { digests[i] = Sha256(lines[i]); });
//
// Each index is handled exactly once, by one thread, and the call returns
// only after every thread has joined, so what `fn` leaves in per-index slots
// does not depend on how many threads ran.
#ifndef TEVU_INTERNAL_BASE_SYS_PARALLEL_H_
#define TEVU_INTERNAL_BASE_SYS_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tevu::base::sys {

// Below this many items per thread, starting a thread costs more than it
// saves.
inline constexpr size_t kMinItemsPerThread = 256;

// The threads ParallelFor uses by default: one per core.
inline size_t DefaultThreads() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// Runs fn(i) for every i in [0, n) on at most `threads` threads, each over one
// contiguous slice, the calling thread included. `fn` must touch only what
// index i owns and must not throw. When no further thread can be started
// the rest runs on the calling thread.
template <typename Fn>
void ParallelFor(size_t n, const Fn& fn, size_t threads = DefaultThreads()) {
  auto run = [&fn](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) fn(i);
  };
  threads = std::min(std::max<size_t>(1, threads), std::max<size_t>(1, n / kMinItemsPerThread));
  if (threads <= 1) {
    run(0, n);
    return;
  }
  const size_t step = (n + threads - 1) / threads;
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  size_t from = step;
  for (; from < n && pool.size() + 1 < threads; from += step) {
    try {
      pool.emplace_back(run, from, std::min(n, from + step));
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0, std::min(n, step));
  if (from < n) run(from, n);
  for (std::thread& t : pool) t.join();
}

// As ParallelFor, but the threads take the indices a small chunk at a time
// from a shared counter rather than one slice each, so that on a busy
// machine a thread that waits for a core holds back only the chunk it took
// while the others carry on with the rest.
template <typename Fn>
void ParallelForBalanced(size_t n, const Fn& fn, size_t threads = DefaultThreads()) {
  threads = std::min(std::max<size_t>(1, threads), std::max<size_t>(1, n / kMinItemsPerThread));
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const size_t chunk = std::max<size_t>(16, n / (threads * 16));
  std::atomic<size_t> next{0};
  auto run = [&fn, &next, chunk, n] {
    for (;;) {
      const size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
      if (from >= n) return;
      const size_t to = std::min(n, from + chunk);
      for (size_t i = from; i < to; ++i) fn(i);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t k = 1; k < threads; ++k) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& t : pool) t.join();
}

// Runs `first` and `second`, each exactly once, on the calling thread and on
// a second thread, and then `then` on the calling thread once both are done;
// returns after the second thread is joined. Two waits that do not depend on
// each other (two file flushes) then cost the longer of them. The calling
// thread begins with `first` and goes on to `second` when the second thread
// has not begun it, so a second thread that is slow to be scheduled (a
// loaded machine) costs no more than running both in turn; its join is left
// until after `then`, by when it has long ended. When no thread can be
// started all three run in turn on the calling thread. None may throw.
template <typename First, typename Second, typename Then>
void RunBeside(const First& first, const Second& second, const Then& then) {
  std::atomic<int> next{0};  // how many of the two have been begun
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;  // guarded by mu
  auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < 2;) {
      if (i == 0) {
        first();
      } else {
        second();
      }
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    }
  };
  std::thread t;
  try {
    t = std::thread(work);
  } catch (const std::system_error&) {
  }
  work();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&done] { return done == 2; });
  }
  then();
  if (t.joinable()) t.join();
}

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PARALLEL_H_
