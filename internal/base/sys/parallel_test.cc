#include "internal/base/sys/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
