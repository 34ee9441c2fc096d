// A hash table split into shards by its keys' hash, so that the shards can be
// filled at once, a thread each, while every key's entries are still met in
// the order the caller takes them.
//
//   using Index = base::sys::ShardedIndex<std::pmr::unordered_map<std::string_view, size_t>>;
//   Index index;
//   const std::vector<uint8_t> shard = Index::ShardsOf(n, key_of, pool);
//   pool.ForEachTask(Index::kShards, n, [&](size_t k) {
//     index.ReserveFor(k, shard);
//     for (size_t i = 0; i < n; ++i) {
//       if (shard[i] == k) index.Shard(k).try_emplace(key_of(i), i);  // in order
//     }
//   });
//   const size_t* first = index.Find(key);
#ifndef TEVU_INTERNAL_BASE_SYS_SHARDED_INDEX_H_
#define TEVU_INTERNAL_BASE_SYS_SHARDED_INDEX_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"

namespace tevu::base::sys {

// An index of kShards tables of the pmr kind `Table`, chosen by the high
// bits of the key's hash, each taking its nodes from a pool of its own whose
// blocks lie on large pages. A key lives in one shard, For(key), so that
// threads that each fill their own shards never share a table or a pool.
// Otherwise the index is used as the one table it stands for, and guarded as
// that table would be.
template <typename Table>
class ShardedIndex {
 public:
  using Key = typename Table::key_type;
  static constexpr size_t kShardBits = 4;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  static_assert(sizeof(size_t) == 8);

  // The shard of a key: the high bits of its hash, which the tables'
  // bucket choice (the hash modulo a prime) does not follow.
  static size_t ShardOf(const Key& key) {
    return typename Table::hasher()(key) >> (64 - kShardBits);
  }
  Table& For(const Key& key) { return parts_[ShardOf(key)].table; }
  const Table& For(const Key& key) const { return parts_[ShardOf(key)].table; }
  Table& Shard(size_t i) { return parts_[i].table; }

  // The shard of each of `n` keys, key_of(i), worked out on all cores: what
  // the threads that fill the shards at once each look up.
  template <typename KeyOf>
  static std::vector<uint8_t> ShardsOf(size_t n, const KeyOf& key_of, WorkerPool& pool) {
    static_assert(kShards <= 256);
    std::vector<uint8_t> shards(n);
    pool.ParallelFor(n, [&](size_t i) { shards[i] = static_cast<uint8_t>(ShardOf(key_of(i))); });
    return shards;
  }
  // Makes room in shard `k` for the keys that `shards` (ShardsOf) puts there.
  void ReserveFor(size_t k, std::span<const uint8_t> shards) {
    Table& t = Shard(k);
    t.reserve(t.size() + static_cast<size_t>(std::count(shards.begin(), shards.end(), k)));
  }

  bool contains(const Key& key) const { return For(key).contains(key); }
  // Puts `key` in a set; false when it was there already.
  bool insert(const Key& key) requires(!requires { typename Table::mapped_type; }) {
    return For(key).insert(key).second;
  }
  // Takes `key` out; the number of entries erased.
  size_t erase(const Key& key) { return For(key).erase(key); }
  // The value of `key`, or null.
  const auto* Find(const Key& key) const requires requires { typename Table::mapped_type; }
  {
    const Table& t = For(key);
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
  }
  size_t size() const {
    size_t n = 0;
    for (const Part& p : parts_) n += p.table.size();
    return n;
  }
  // Empties shard `k` and hands its pool's blocks back, so that a large
  // index is freed on all cores, a shard a thread, rather than by its
  // destructor on one.
  void Release(size_t k) {
    Part& p = parts_[k];
    Table(&p.memory).swap(p.table);
    p.memory.release();
  }
  // Erases every entry that `pred` holds for.
  template <typename Pred>
  void EraseIf(const Pred& pred) {
    for (Part& p : parts_) std::erase_if(p.table, pred);
  }

 private:
  struct Part {
    std::pmr::unsynchronized_pool_resource memory{LargePageResource()};
    Table table{&memory};
  };
  std::array<Part, kShards> parts_;
};

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_SHARDED_INDEX_H_
