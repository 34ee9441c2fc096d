/*
 * Checks the key format, exclusion under one key, independence of different keys, and that entries
 * vanish once released.
 */
#include "internal/base/sync/keyed_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tevu::base::sync {
namespace {

TEST(LockKeyTest, JoinsWithZeroBytes) {
  EXPECT_EQ(LockKey({"t1", "i1"}), std::string("t1\0i1", 5));
  // Without the separator both lists would join to "abc" and share one lock.
  EXPECT_NE(LockKey({"a", "bc"}), LockKey({"ab", "c"}));
  EXPECT_EQ(LockKey({"only"}), "only");
}

TEST(KeyedMutexTest, OneKeySerialisesAndTheSetEndsEmpty) {
  KeyedMutex set;
  const std::string key = LockKey({"t1", "intent"});
  // Plain integers suffice because the threads touch them only while holding the key; two threads
  // inside at once could raise `most` to 2.
  int inside = 0;
  int most = 0;
  long counter = 0;  // guarded by the keyed lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        set.Lock(key);
        most = std::max(most, ++inside);
        ++counter;
        --inside;
        set.Unlock(key);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_EQ(set.Size(), 0u);
}

TEST(KeyedMutexTest, OtherKeysRunWhileOneIsHeld) {
  KeyedMutex set;
  // If waiting on one key blocked the others, the joins below would never return, as "held" is
  // released only after them.
  set.Lock("held");
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "k" + std::to_string(t);
      set.Lock(key);
      set.Unlock(key);
      ++done;
    });
  }
  // Every other key finishes while "held" stays locked by this thread.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(set.Size(), 1u);
  set.Unlock("held");
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
}  // namespace tevu::base::sync
