#include "internal/base/sys/sharded_index.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tevu::base::sys {
namespace {

using Index = ShardedIndex<std::pmr::unordered_map<std::string_view, size_t>>;

// Fills `index` with keys[i] -> i as the header's example does, a shard a task.
void Fill(Index& index, const std::vector<std::string>& keys, WorkerPool& pool) {
  auto key_of = [&keys](size_t i) { return std::string_view(keys[i]); };
  const std::vector<uint8_t> shard = Index::ShardsOf(keys.size(), key_of, pool);
  pool.ForEachTask(Index::kShards, keys.size(), [&](size_t k) {
    index.ReserveFor(k, shard);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (shard[i] == k) index.Shard(k).try_emplace(key_of(i), i);
    }
  });
}

// Releasing every shard, on several threads at once, leaves an empty index
// that fills again as a new one does.
TEST(ShardedIndex, ReleasedShardsAreEmptyAndFillAgain) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("key-" + std::to_string(i));
  WorkerPool pool;
  Index index;
  Fill(index, keys, pool);
  ASSERT_EQ(index.size(), keys.size());
  pool.ForEachTask(Index::kShards, keys.size(), [&](size_t k) { index.Release(k); });
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.Find("key-7"), nullptr);
  Fill(index, keys, pool);
  EXPECT_EQ(index.size(), keys.size());
  const size_t* found = index.Find("key-4321");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 4321u);
}

}  // namespace
}  // namespace tevu::base::sys
