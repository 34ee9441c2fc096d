#include "internal/base/sys/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tevu::base::sys {
namespace {

std::atomic<int> made{0}, destroyed{0}, destroyed_whole{0};

// Counts its lives, and at its end checks that its own bytes are still its
// own after the heap has handed out blocks of its size: they are not when a
// thread's storage is freed before the destructors of the objects in it run.
struct Probe {
  static constexpr long kMark = 0x5eed5eedL;
  Probe() { ++made; }
  ~Probe() {
    std::vector<void*> blocks;
    for (int i = 0; i < 32; ++i) blocks.push_back(std::malloc(sizeof(Probe) + sizeof(void*)));
    if (mark == kMark && text == std::string(300, 'p')) ++destroyed_whole;
    for (void* b : blocks) std::free(b);
    ++destroyed;
  }
  long mark = 0;
  std::string text;
};

TEST(PerThread, EachThreadKeepsItsOwnObjectAndItEndsWholeWithTheThread) {
  static PerThread<Probe> probes;
  static PerThread<Probe> others;  // a second instance of one type is apart
  made = destroyed = destroyed_whole = 0;
  constexpr int kThreads = 8, kRounds = 20;
  std::mutex mu;
  bool kept = true, apart = true;  // guarded by mu
  for (int round = 0; round < kRounds; ++round) {
    std::set<const Probe*> alive;  // guarded by mu
    std::latch all_hold_theirs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Probe& p = probes.Get();
        all_hold_theirs.arrive_and_wait();
        EXPECT_EQ(p.mark, 0) << "a new thread's object starts value-initialised";
        p.mark = Probe::kMark;
        p.text.assign(300, 'p');
        Probe& again = probes.Get();
        Probe& other = others.Get();
        std::lock_guard<std::mutex> l(mu);
        kept = kept && &again == &p && again.mark == Probe::kMark;
        apart = apart && &other != &p && other.mark == 0;
        alive.insert(&p);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(alive.size(), size_t{kThreads}) << "threads alive at once shared an object";
  }
  EXPECT_TRUE(kept) << "a thread's later call got another object";
  EXPECT_TRUE(apart) << "two instances shared an object";
  EXPECT_EQ(made.load(), 2 * kThreads * kRounds);
  EXPECT_EQ(destroyed.load(), 2 * kThreads * kRounds) << "an object outlived its thread";
  EXPECT_EQ(destroyed_whole.load(), kThreads * kRounds)
      << "an object's destructor ran over memory no longer its own";
}

}  // namespace
}  // namespace tevu::base::sys
