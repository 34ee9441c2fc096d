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
#include <cstdint>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

// RunBeside on a second thread that is started once and kept, for an owner
// that runs two waits side by side again and again (a store's every append):
// each run then wakes a waiting thread instead of starting one. The thread
// is started by the first run and joined by Stop or the destructor; a run
// after Stop starts it again. When it cannot be started, runs go on in turn
// on the calling thread. Runs are made one at a time (the owner serialises
// them); Stop and the destructor must not overlap a run. Not copyable.
//
//   base::sys::BesideThread beside;  // a member of the store
//   beside.RunBeside([&] { flush_data(); }, [&] { flush_head(); }, [&] { rename_head(); });
class BesideThread {
 public:
  BesideThread() = default;
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  ~BesideThread() { Stop(); }

  // As the free RunBeside: `first` and `second` each exactly once, and then
  // `then` on the calling thread once both are done. `first` runs on the
  // calling thread and `second` on this thread, unless the calling thread,
  // done with `first`, finds `second` not yet begun and runs it itself, so
  // a thread that is slow to wake costs no more than running both in turn.
  // Returns once this thread no longer touches the run. None may throw.
  template <typename First, typename Second, typename Then>
  void RunBeside(const First& first, const Second& second, const Then& then) {
    Run run;
    auto finished = [&] {
      std::lock_guard<std::mutex> lock(mu_);
      ++run.done;
      done_.notify_all();
    };
    // `second` goes to whichever thread comes for it first.
    auto take_second = [&] {
      if (run.second_taken.exchange(true)) return;
      second();
      finished();
    };
    run.work = [](void* w) { (*static_cast<decltype(take_second)*>(w))(); };
    run.arg = &take_second;
    const bool posted = Post(run);
    first();
    finished();
    take_second();
    {
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [&run] { return run.done == 2; });
    }
    then();
    if (posted) Retract(run);
  }

  // Ends the thread and joins it; nothing when none runs.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    posted_.notify_one();
    thread_.join();
    stop_ = false;
  }

 private:
  struct Run {
    std::atomic<bool> second_taken{false};
    int done = 0;  // how many of the two have ended; guarded by mu_
    void (*work)(void*) = nullptr;
    void* arg = nullptr;
  };

  // Hands `run` to the thread, starting it if need be; false when it cannot
  // be started.
  bool Post(Run& run) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
          return false;
        }
      }
      run_ = &run;
    }
    // Woken after the unlock, the thread does not block again on mu_.
    posted_.notify_one();
    return true;
  }

  // Takes `run` back when the thread has not picked it up, or waits until
  // the thread has finished with it: it lives on the caller's stack.
  void Retract(Run& run) {
    std::unique_lock<std::mutex> lock(mu_);
    if (run_ == &run) {
      run_ = nullptr;
      return;
    }
    idle_.wait(lock, [this] { return !busy_; });
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      posted_.wait(lock, [this] { return stop_ || run_ != nullptr; });
      if (stop_) return;
      Run* run = std::exchange(run_, nullptr);
      busy_ = true;
      lock.unlock();
      run->work(run->arg);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable posted_;  // a run was posted, or stop_ set
  std::condition_variable done_;    // a run's done count rose
  std::condition_variable idle_;    // the thread finished with a run
  Run* run_ = nullptr;              // posted and not yet picked up; guarded by mu_
  bool busy_ = false;               // the thread is inside a run; guarded by mu_
  bool stop_ = false;               // guarded by mu_
  std::thread thread_;
};

// ParallelFor on helper threads that are started once and kept, for an
// owner that runs many loops one after another (the blocks of a file, then
// the checks over what they held): each loop wakes waiting helpers instead of
// starting and joining threads of its own. The first loop with enough items
// starts the helpers, at most `threads` - 1 of them; the destructor ends and
// joins them. When none can be started, loops run on the calling thread.
// Loops are made one at a time (the owner serialises them), and neither `fn`
// nor `beside` may start a loop on the same pool; the destructor must not
// overlap a loop. Not copyable.
//
//   base::sys::WorkerPool pool;
//   for (Block& b : blocks) {
//     pool.ParallelFor(b.size(), [&](size_t i) { Decode(b, i); });
//   }
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads = DefaultThreads());
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // As the free ParallelFor: fn(i) once for every i in [0, n), the calling
  // thread included, and returns once every index is done and no helper
  // touches the loop any more, so what `fn` left in per-index slots may be
  // read at once. The helpers take the indices a small chunk at a time.
  // `fn` must touch only what index i owns and must not throw.
  template <typename Fn>
  void ParallelFor(size_t n, const Fn& fn) {
    ParallelFor(n, fn, [] {});
  }

  // The same, and beside() once on the calling thread while the helpers
  // take indices; the calling thread takes what is left once it returns.
  // A serial step of one batch so runs beside the parallel step of the
  // next. `beside` must touch nothing an index touches and must not throw.
  template <typename Fn, typename Beside>
  void ParallelFor(size_t n, const Fn& fn, const Beside& beside) {
    Loop loop;
    loop.body = [](const void* f, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) (*static_cast<const Fn*>(f))(i);
    };
    loop.fn = &fn;
    loop.n = n;
    Run(
        loop, [](const void* b) { (*static_cast<const Beside*>(b))(); }, &beside);
  }

  // fn(i) once for each of `n` long tasks that share `items` items of work
  // between them, each thread taking a whole task at a time: on as many
  // threads as ParallelFor would start for `items` items, but at most one a
  // task, the calling thread included; otherwise as ParallelFor. For a few
  // tasks of much work each (a shard of an index each), which ParallelFor
  // would leave to one thread.
  template <typename Fn>
  void ForEachTask(size_t n, size_t items, const Fn& fn) {
    Loop loop;
    loop.body = [](const void* f, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) (*static_cast<const Fn*>(f))(i);
    };
    loop.fn = &fn;
    loop.n = n;
    loop.task_items = std::max<size_t>(1, items);
    Run(
        loop, [](const void*) {}, nullptr);
  }

  // Items [0, n) a batch of `batch` at a time, each batch through two
  // steps: work(slot, i, item) for each item of the batch on all cores,
  // the i-th of the batch, into slot 0 or 1 (the caller's two buffers, used
  // in turn); then take(slot, count) on the calling thread, in batch order,
  // while the next batch is worked into the other slot. A take that
  // returns false stops the run: no later batch is taken. Returns whether
  // every take returned true. `work` and `take` follow ParallelFor's and
  // beside's rules; a take touches only its own slot.
  template <typename Work, typename Take>
  bool InBatches(size_t n, size_t batch, const Work& work, const Take& take) {
    batch = std::max<size_t>(1, batch);
    size_t slot = 0;
    size_t pending = 0;  // items of the other slot worked and not yet taken
    bool go = true;
    for (size_t start = 0; start < n; start += batch, slot ^= 1) {
      const size_t count = std::min(batch, n - start);
      ParallelFor(
          count, [&](size_t i) { work(slot, i, start + i); },
          [&] {
            if (pending > 0) go = take(slot ^ 1, pending);
          });
      if (!go) return false;
      pending = count;
    }
    return pending == 0 || take(slot ^ 1, pending);
  }

 private:
  // One loop, on the caller's stack while it runs.
  struct Loop {
    void (*body)(const void* fn, size_t from, size_t to) = nullptr;
    const void* fn = nullptr;
    size_t n = 0;
    size_t chunk = 1;
    // Set when each index is a long task, one thread's at a time: the items
    // of work the tasks share.
    size_t task_items = 0;
    size_t helpers = 0;  // the most helpers that may join it
    std::atomic<size_t> next{0};
    size_t joined = 0;  // helpers that joined it; guarded by mu_
    size_t inside = 0;  // helpers in it now; guarded by mu_
    // Runs chunks until none is left.
    void Work();
  };

  void Run(Loop& loop, void (*beside)(const void*), const void* beside_arg);
  // Starts helpers until `wanted` run or one cannot be started.
  void Start(size_t wanted);
  void Help();

  size_t threads_;                    // helpers wanted at most, plus the caller
  std::vector<std::thread> helpers_;  // touched only by the owner's thread
  std::mutex mu_;
  std::condition_variable posted_;  // a loop was posted, or stop_ set
  std::condition_variable left_;    // a helper left a loop
  Loop* loop_ = nullptr;            // the loop helpers may join; guarded by mu_
  uint64_t posts_ = 0;              // loops posted so far; guarded by mu_
  bool stop_ = false;               // guarded by mu_
};

// Sorts `items` as std::stable_sort(items.begin(), items.end(), less) does,
// on at most `threads` threads: runs of the items are sorted side by side and
// then merged in pairs, the merges of a round side by side, an earlier run's
// item going first of two that neither is less than. `less` is called from
// several threads at once; T must be default-constructible and movable.
template <typename T, typename Less>
void ParallelStableSort(std::vector<T>& items, const Less& less,
                        size_t threads = DefaultThreads()) {
  const size_t n = items.size();
  const size_t runs = std::min(std::max<size_t>(1, threads), n / kMinItemsPerThread);
  if (runs <= 1) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  auto at = [](std::vector<T>& v, size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  std::vector<size_t> bounds(runs + 1);
  for (size_t k = 0; k <= runs; ++k) bounds[k] = n * k / runs;
  WorkerPool pool(runs);
  pool.ForEachTask(runs, n, [&](size_t k) {
    std::stable_sort(at(items, bounds[k]), at(items, bounds[k + 1]), less);
  });
  std::vector<T> merged(n);
  while (bounds.size() > 2) {
    const size_t last = bounds.size() - 1;
    const size_t pairs = (last + 1) / 2;
    pool.ForEachTask(pairs, n, [&](size_t p) {
      const size_t from = bounds[2 * p];
      const size_t middle = bounds[std::min(2 * p + 1, last)];
      const size_t to = bounds[std::min(2 * p + 2, last)];
      std::merge(std::make_move_iterator(at(items, from)),
                 std::make_move_iterator(at(items, middle)),
                 std::make_move_iterator(at(items, middle)), std::make_move_iterator(at(items, to)),
                 at(merged, from), less);
    });
    items.swap(merged);
    std::vector<size_t> next;
    for (size_t k = 0; k < last; k += 2) next.push_back(bounds[k]);
    next.push_back(n);
    bounds = std::move(next);
  }
}

// What std::is_sorted(items.begin(), items.end(), less) gives, each pair of
// neighbours compared on one of the cores, a few pairs at a time. `less` is
// called from several threads at once.
template <typename T, typename Less>
bool ParallelIsSorted(const std::vector<T>& items, const Less& less) {
  if (items.size() < 2) return true;
  std::atomic<bool> sorted{true};
  ParallelForBalanced(items.size() - 1, [&](size_t i) {
    if (less(items[i + 1], items[i])) sorted.store(false, std::memory_order_relaxed);
  });
  return sorted.load();
}

// Runs items through three steps without a barrier between batches. `fill`
// makes the next item in place on the calling thread and returns false when
// there are no more; `work` does the item's independent part on any thread,
// the calling one included; `take` receives each worked item on the calling
// thread in the order the items were made and returns false to stop early.
// At most `depth` items are in flight and their slots are reused, so memory
// holds `depth` items at most; `room()`, asked on the calling thread before
// each item but the first in flight, may hold the making back sooner (a
// bound on the bytes the items hold). The calling thread makes items while workers
// work on earlier ones, and works on an item itself rather than wait when
// one is not yet begun, so a worker that a loaded machine does not schedule
// costs no more than the item it took. Workers start only once two items
// are waiting. Returns after every thread is joined; none may throw.
template <typename T, typename Fill, typename Work, typename Take, typename Room>
void Pipeline(size_t depth, const Fill& fill, const Work& work, const Take& take, const Room& room,
              size_t threads = DefaultThreads()) {
  depth = std::max<size_t>(1, depth);
  std::vector<T> slots(depth);
  std::vector<char> done(depth, 0);  // guarded by mu
  std::mutex mu;
  std::condition_variable ready;  // an item to work on, or the end
  std::condition_variable worked;
  // Items [head, tail) are in flight; [next, tail) are not yet begun. All
  // guarded by mu.
  size_t head = 0, next = 0, tail = 0;
  bool stop = false;
  auto finish = [&](size_t k) {
    done[k % depth] = 1;
    if (k == head) worked.notify_one();
  };
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ready.wait(lock, [&] { return stop || next < tail; });
      if (stop) return;
      const size_t k = next++;
      lock.unlock();
      work(slots[k % depth]);
      lock.lock();
      finish(k);
    }
  };
  std::vector<std::thread> pool;
  bool more = true;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (head < tail && done[head % depth] != 0) {
      done[head % depth] = 0;
      lock.unlock();
      const bool go = take(slots[head % depth]);
      lock.lock();
      ++head;
      if (!go) break;
    } else if (more && tail - head < depth && (tail == head || room())) {
      lock.unlock();
      more = fill(slots[tail % depth]);
      lock.lock();
      if (!more) continue;
      ++tail;
      ready.notify_one();
      if (tail - next >= 2 && pool.size() + 1 < threads) {
        lock.unlock();
        try {
          pool.emplace_back(worker);
        } catch (const std::system_error&) {
          threads = pool.size() + 1;
        }
        lock.lock();
      }
    } else if (next < tail) {
      const size_t k = next++;
      lock.unlock();
      work(slots[k % depth]);
      lock.lock();
      finish(k);
    } else if (head < tail) {
      worked.wait(lock, [&] { return done[head % depth] != 0; });
    } else {
      break;
    }
  }
  stop = true;
  lock.unlock();
  ready.notify_all();
  for (std::thread& t : pool) t.join();
}

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PARALLEL_H_
