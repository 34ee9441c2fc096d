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
#include <cstddef>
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

// Runs `side` on a second thread while `here` runs on the calling thread and
// returns once both are done, the second thread joined. Two waits that do
// not depend on each other (two file flushes) then cost the longer of them.
// When no thread can be started, `side` runs first and then `here`, both on
// the calling thread. Neither may throw.
template <typename Side, typename Here>
void RunBeside(const Side& side, const Here& here) {
  std::thread t;
  try {
    t = std::thread([&side] { side(); });
  } catch (const std::system_error&) {
    side();
    here();
    return;
  }
  here();
  t.join();
}

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PARALLEL_H_
