#include "internal/base/sys/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tevu::base::sys {
namespace {

// `run(n, fn, threads)` calls fn once for every index, whatever the count
// of threads, and each call sees only its own slot.
template <typename Run>
void ExpectEveryIndexOnce(const Run& run) {
  struct Case {
    size_t n, threads;
  } cases[] = {{0, 8}, {1, 8}, {255, 8}, {1000, 1}, {1000, 3}, {4099, 8}, {5000, 64}, {600, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " threads=" << c.threads);
    std::vector<int> hits(c.n, 0);
    std::vector<size_t> squares(c.n, 0);
    run(
        c.n,
        [&](size_t i) {
          ++hits[i];
          squares[i] = i * i;
        },
        c.threads);
    for (size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(hits[i], 1) << i;
      ASSERT_EQ(squares[i], i * i) << i;
    }
  }
}

TEST(ParallelFor, EveryIndexOnceWhateverTheThreadCount) {
  ExpectEveryIndexOnce(
      [](size_t n, const auto& fn, size_t threads) { ParallelFor(n, fn, threads); });
}

TEST(ParallelForBalanced, EveryIndexOnceWhateverTheThreadCount) {
  ExpectEveryIndexOnce(
      [](size_t n, const auto& fn, size_t threads) { ParallelForBalanced(n, fn, threads); });
}

TEST(ParallelFor, SpreadsALargeRangeOverSeveralThreads) {
  constexpr size_t kN = 1 << 14;
  std::vector<std::thread::id> who(kN);
  ParallelFor(
      kN, [&who](size_t i) { who[i] = std::this_thread::get_id(); }, 4);
  std::set<std::thread::id> distinct(who.begin(), who.end());
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_TRUE(distinct.contains(std::this_thread::get_id()));  // the caller works too
  // Each thread took one contiguous slice.
  size_t changes = 0;
  for (size_t i = 1; i < kN; ++i) changes += who[i] != who[i - 1];
  EXPECT_EQ(changes, 3u);
}

// One pool serves loops of every size, one after another, each index once,
// with and without a step beside; the step runs once, on the calling thread.
TEST(WorkerPool, EveryIndexOnceAcrossManyLoopsOfEverySize) {
  const size_t sizes[] = {0, 1, 2, 255, 256, 511, 512, 1000, 4099, 50000, 3, 20000};
  for (size_t threads : {1, 2, 3, 8, 64}) {
    WorkerPool pool(threads);
    for (int round = 0; round < 3; ++round) {
      for (size_t n : sizes) {
        for (bool with_beside : {false, true}) {
          SCOPED_TRACE(testing::Message() << "threads=" << threads << " round=" << round
                                          << " n=" << n << " beside=" << with_beside);
          std::vector<int> hits(n, 0);
          std::vector<size_t> squares(n, 0);
          auto fn = [&](size_t i) {
            ++hits[i];
            squares[i] = i * i;
          };
          int besides = 0;
          std::thread::id beside_on;
          if (with_beside) {
            pool.ParallelFor(n, fn, [&] {
              ++besides;
              beside_on = std::this_thread::get_id();
            });
            ASSERT_EQ(besides, 1);
            ASSERT_EQ(beside_on, std::this_thread::get_id());
          } else {
            pool.ParallelFor(n, fn);
          }
          for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i], 1) << i;
            ASSERT_EQ(squares[i], i * i) << i;
          }
        }
      }
    }
  }
}

// The step beside runs while the helpers take indices, loop after loop, on
// the same kept helper: a step that waits until an index has run on another
// thread returns only because a helper takes it, and that helper's own count
// of loops goes on rising (a thread started for each loop would count one
// every time).
TEST(WorkerPool, BesideRunsWhileTheSameKeptHelperTakesIndices) {
  static thread_local int loops_here = 0;
  constexpr size_t kN = 4 * kMinItemsPerThread;
  WorkerPool pool(2);
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    bool helped = false;  // guarded by mu
    int counted = 0;      // the helper's count, written under mu
    std::vector<int> hits(kN, 0);
    pool.ParallelFor(
        kN,
        [&](size_t i) {
          ++hits[i];
          if (std::this_thread::get_id() == caller) return;
          std::lock_guard<std::mutex> lock(mu);
          if (!helped) counted = ++loops_here;
          helped = true;
          cv.notify_all();
        },
        [&] {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return helped; });
        });
    ASSERT_EQ(counted, round + 1) << round;
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(hits[i], 1) << round << " " << i;
  }
}

// Long tasks are spread over the pool's threads, one task at a time, however
// few: each index runs once, and four tasks with work enough for four threads
// run at once on a pool of four (each waits until all four have begun, which
// one thread alone never sees). Tasks with little work between them run on
// the calling thread.
TEST(WorkerPool, ForEachTaskGivesEachFewLongTasksAThread) {
  for (size_t threads : {1, 2, 8}) {
    WorkerPool pool(threads);
    for (size_t n : {0, 1, 3, 16, 100}) {
      SCOPED_TRACE(testing::Message() << "threads=" << threads << " n=" << n);
      for (size_t items : {size_t{0}, size_t{10}, n * kMinItemsPerThread}) {
        std::vector<int> hits(n, 0);
        std::vector<std::thread::id> on(n);
        pool.ForEachTask(n, items, [&](size_t i) {
          ++hits[i];
          on[i] = std::this_thread::get_id();
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << i;
        if (items < kMinItemsPerThread) {
          EXPECT_EQ(std::count(on.begin(), on.end(), std::this_thread::get_id()),
                    static_cast<std::ptrdiff_t>(n));
        }
      }
    }
  }
  WorkerPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  size_t begun = 0;  // guarded by mu
  std::vector<int> together(4, 0);
  pool.ForEachTask(4, 4 * kMinItemsPerThread, [&](size_t i) {
    std::unique_lock<std::mutex> lock(mu);
    ++begun;
    cv.notify_all();
    // A guard against a hang, not a timing: the four threads start at once.
    together[i] = cv.wait_for(lock, std::chrono::seconds(60), [&] { return begun == 4; });
  });
  EXPECT_EQ(together, std::vector<int>(4, 1));
}

// A pool whose helpers were started and now wait, and one that never started
// any, both end cleanly.
TEST(WorkerPool, EndsWithIdleHelpersAndWithNone) {
  for (size_t loops : {0, 1, 5}) {
    SCOPED_TRACE(testing::Message() << "loops=" << loops);
    std::atomic<size_t> done{0};
    {
      WorkerPool pool(8);
      for (size_t k = 0; k < loops; ++k) {
        pool.ParallelFor(8 * kMinItemsPerThread, [&done](size_t) { ++done; });
      }
    }
    EXPECT_EQ(done.load(), loops * 8 * kMinItemsPerThread);
  }
}

// Every item is worked once into the slot its batch uses, and the batches
// are taken in order on the calling thread, each after it was worked, with
// its own items; a take that refuses stops every later one.
TEST(WorkerPool, InBatchesTakesEveryBatchInOrderAndStopsWhenTold) {
  WorkerPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  for (const size_t n :
       {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{5 * 1000 + 7}}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    constexpr size_t kBatch = 1000;
    std::vector<size_t> slots[2] = {std::vector<size_t>(kBatch), std::vector<size_t>(kBatch)};
    std::vector<std::atomic<int>> worked(n);
    std::vector<size_t> taken;
    bool all = pool.InBatches(
        n, kBatch,
        [&](size_t slot, size_t i, size_t item) {
          ++worked[item];
          slots[slot][i] = item;
        },
        [&](size_t slot, size_t count) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_EQ(slot, taken.size() / kBatch % 2);
          for (size_t i = 0; i < count; ++i) taken.push_back(slots[slot][i]);
          return true;
        });
    EXPECT_TRUE(all);
    ASSERT_EQ(taken.size(), n);
    for (size_t item = 0; item < n; ++item) {
      ASSERT_EQ(taken[item], item);
      ASSERT_EQ(worked[item].load(), 1);
    }

    size_t takes = 0;
    all = pool.InBatches(
        n, kBatch, [](size_t, size_t, size_t) {}, [&](size_t, size_t) { return ++takes < 2; });
    EXPECT_EQ(all, n <= kBatch);
    EXPECT_EQ(takes, std::min<size_t>((n + kBatch - 1) / kBatch, 2));
  }
}

// Runs `run_beside(first, second, then)` `rounds` times, calling
// `before(round)` ahead of each: each of the two runs exactly once, and
// `then` runs on the calling thread after both.
template <typename RunBesideFn, typename Before>
void ExpectEachRunsOnceThenBothDone(int rounds, const RunBesideFn& run_beside,
                                    const Before& before) {
  for (int round = 0; round < rounds; ++round) {
    before(round);
    std::atomic<int> first{0}, second{0};
    int seen_first = -1, seen_second = -1;
    std::thread::id then_on;
    run_beside([&] { ++first; }, [&] { ++second; },
               [&] {
                 seen_first = first.load();
                 seen_second = second.load();
                 then_on = std::this_thread::get_id();
               });
    ASSERT_EQ(seen_first, 1) << round;
    ASSERT_EQ(seen_second, 1) << round;
    ASSERT_EQ(then_on, std::this_thread::get_id()) << round;
  }
}

TEST(ParallelStableSort, GivesWhatTheStableSortGives) {
  // Few distinct keys, so that most comparisons meet equal keys and the
  // order of their items shows whether the sort kept it.
  struct Item {
    int key = 0;
    size_t at = 0;
    bool operator==(const Item&) const = default;
  };
  auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
  struct Case {
    size_t n, threads;
  } cases[] = {{0, 8}, {100, 8}, {1000, 1}, {1000, 3}, {4099, 8}, {50000, 7}, {50000, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " threads=" << c.threads);
    std::vector<Item> items(c.n);
    uint32_t x = 12345;
    for (size_t i = 0; i < c.n; ++i) {
      x = x * 1103515245u + 12345u;
      items[i] = {static_cast<int>((x >> 16) % 97), i};
    }
    std::vector<Item> want = items;
    std::stable_sort(want.begin(), want.end(), less);
    ParallelStableSort(items, less, c.threads);
    EXPECT_TRUE(items == want);
  }
}

TEST(RunBeside, EachRunsOnceAndThenSeesBothDoneOnTheCallingThread) {
  ExpectEachRunsOnceThenBothDone(
      200, [](const auto& a, const auto& b, const auto& c) { RunBeside(a, b, c); }, [](int) {});
}

// A pair of waits that can end only side by side: `first` waits until
// `second` has run, which only another thread can then do. Each notes the
// thread it ran on; `second` also calls `on_second` on its thread.
struct FirstWaitsForSecond {
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false;
  std::thread::id first_on, second_on;

  auto First() {
    return [this] {
      first_on = std::this_thread::get_id();
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return second_ran; });
    };
  }
  template <typename OnSecond>
  auto Second(OnSecond on_second) {
    return [this, on_second] {
      second_on = std::this_thread::get_id();
      on_second();
      std::lock_guard<std::mutex> lock(mu);
      second_ran = true;
      cv.notify_all();
    };
  }
};

// The two run side by side: a `first` that waits for `second` to have run
// returns, because the second thread takes `second` while the calling
// thread waits inside `first`.
TEST(RunBeside, SecondRunsWhileFirstWaits) {
  FirstWaitsForSecond pair;
  RunBeside(pair.First(), pair.Second([] {}), [] {});
  EXPECT_TRUE(pair.second_ran);
  EXPECT_NE(pair.first_on, pair.second_on);
}

// The kept thread behaves as the free RunBeside over many runs, and after
// Stop a run starts it again.
TEST(BesideThread, EachRunsOnceAndThenSeesBothDoneOnTheCallingThread) {
  BesideThread beside;
  ExpectEachRunsOnceThenBothDone(
      400, [&](const auto& a, const auto& b, const auto& c) { beside.RunBeside(a, b, c); },
      [&](int round) {
        if (round == 200) beside.Stop();
      });
}

// The two run side by side, run after run, and always on the one kept
// thread: a `first` that waits for `second` returns only because the other
// thread takes it, and that thread's own count of runs goes on rising (a
// thread started for each run would count one every time).
TEST(BesideThread, SecondRunsWhileFirstWaitsOnTheSameThreadEachRun) {
  static thread_local int runs_here = 0;
  BesideThread beside;
  for (int round = 0; round < 20; ++round) {
    int counted = 0;
    FirstWaitsForSecond pair;
    beside.RunBeside(pair.First(), pair.Second([&counted] { counted = ++runs_here; }), [] {});
    ASSERT_TRUE(pair.second_ran) << round;
    ASSERT_NE(pair.first_on, pair.second_on) << round;
    ASSERT_EQ(counted, round + 1);
  }
}

// One item of the pipeline tests: its place in the order made, and what
// work and take saw of it.
struct Item {
  size_t seq = 0;
  size_t square = 0;
  int worked = 0;
};

// The answer std::is_sorted gives, whichever pair is out of order: the
// first, the last, one at a slice's edge, or none; with equal neighbours
// sorted, and so are no items and one.
TEST(ParallelIsSorted, AnswersAsIsSortedDoes) {
  constexpr size_t kItems = 100000;
  std::vector<int> sorted(kItems);
  for (size_t i = 0; i < kItems; ++i) sorted[i] = static_cast<int>(i / 3);
  const struct {
    const char* name;
    std::vector<size_t> raised;  // i: item i raised above item i + 1
  } cases[] = {{"sorted", {}},
               {"first pair", {0}},
               {"last pair", {kItems - 2}},
               {"at a slice's edge", {kItems / 2 - 1}},
               {"several", {10, 5000, 77777}}};
  const auto less = [](int a, int b) { return a < b; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> v = sorted;
    for (size_t i : c.raised) v[i] = sorted[i] + 1000000;
    EXPECT_EQ(ParallelIsSorted(v, less), std::is_sorted(v.begin(), v.end(), less));
    EXPECT_EQ(ParallelIsSorted(v, less), c.raised.empty());
  }
  EXPECT_TRUE(ParallelIsSorted(std::vector<int>{}, less));
  EXPECT_TRUE(ParallelIsSorted(std::vector<int>{7}, less));
}

TEST(Pipeline, WorksEveryItemOnceAndTakesThemInOrderOnTheCallingThread) {
  struct Case {
    size_t items, depth, threads;
  } cases[] = {{0, 4, 8},    {1, 4, 8},     {5, 1, 8},     {1000, 1, 4},
               {1000, 3, 1}, {1000, 16, 8}, {3000, 7, 64}, {200, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "items=" << c.items << " depth=" << c.depth << " threads=" << c.threads);
    size_t made = 0, taken = 0, most_in_flight = 0;
    bool off_thread_take = false;
    const std::thread::id caller = std::this_thread::get_id();
    Pipeline<Item>(
        c.depth,
        [&](Item& it) {
          if (made == c.items) return false;
          it = Item{.seq = made++};
          most_in_flight = std::max(most_in_flight, made - taken);
          return true;
        },
        [](Item& it) {
          it.square = it.seq * it.seq;
          ++it.worked;
        },
        [&](Item& it) {
          off_thread_take = off_thread_take || std::this_thread::get_id() != caller;
          EXPECT_EQ(it.seq, taken);
          EXPECT_EQ(it.square, it.seq * it.seq);
          EXPECT_EQ(it.worked, 1);
          ++taken;
          return true;
        },
        [] { return true; }, c.threads);
    EXPECT_EQ(taken, c.items);
    EXPECT_FALSE(off_thread_take);
    EXPECT_LE(most_in_flight, std::max<size_t>(1, c.depth));
  }
}

TEST(Pipeline, StopsTakingAndMakingOnceTakeSaysSo) {
  size_t made = 0, taken = 0;
  Pipeline<Item>(
      4,
      [&](Item& it) {
        it = Item{.seq = made++};
        return true;  // without end
      },
      [](Item& it) { ++it.worked; },
      [&](Item& it) {
        EXPECT_EQ(it.seq, taken);
        return ++taken < 10;
      },
      [] { return true; }, 4);
  EXPECT_EQ(taken, 10u);
  EXPECT_LE(made, 10u + 4u);
}

// Room says when more may be made: here one item at a time, however deep.
TEST(Pipeline, MakesNoMoreThanRoomAllows) {
  size_t made = 0, taken = 0, most_in_flight = 0;
  Pipeline<Item>(
      8,
      [&](Item& it) {
        if (made == 50) return false;
        it = Item{.seq = made++};
        most_in_flight = std::max(most_in_flight, made - taken);
        return true;
      },
      [](Item& it) { ++it.worked; },
      [&](Item& it) {
        EXPECT_EQ(it.seq, taken++);
        return true;
      },
      [&] { return made == taken; }, 4);
  EXPECT_EQ(taken, 50u);
  EXPECT_EQ(most_in_flight, 1u);
}

// Items are worked side by side: an item whose work waits for a later
// item's work to have run still completes, whichever thread takes it.
TEST(Pipeline, WorksALaterItemWhileAnEarlierOneWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool later_worked = false;
  size_t made = 0, taken = 0;
  Pipeline<Item>(
      4,
      [&](Item& it) {
        if (made == 2) return false;
        it = Item{.seq = made++};
        return true;
      },
      [&](Item& it) {
        std::unique_lock<std::mutex> lock(mu);
        if (it.seq == 0) {
          cv.wait(lock, [&] { return later_worked; });
        } else {
          later_worked = true;
          cv.notify_all();
        }
      },
      [&](Item&) {
        ++taken;
        return true;
      },
      [] { return true; }, 2);
  EXPECT_EQ(taken, 2u);
}

}  // namespace
}  // namespace tevu::base::sys
