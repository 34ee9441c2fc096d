// The place of each record among a sidecar's or a journal's records, by its
// record hash, filled on all cores. The writer and the bind look a record up
// by its hash for every record, receipt and export entry: one table of a node
// per record, filled on one core, cost seconds of cache misses at a million
// records. Private to the package.
#ifndef TEVU_INTERNAL_EVIDENCEPACK_INTERNAL_PLACES_H_
#define TEVU_INTERNAL_EVIDENCEPACK_INTERNAL_PLACES_H_

#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/sys/parallel.h"
#include "internal/base/sys/sharded_index.h"
#include "internal/journal/journal.h"

namespace tevu::evidencepack::internal {

inline constexpr size_t kNoPlace = static_cast<size_t>(-1);

// The first place of each record hash, and the hash at each place.
class RecordPlaces {
 public:
  // Indexes the hashes of `n` records, at(i) giving the i-th, read on all
  // cores: each shard takes its hashes in place order, so that a hash that
  // stands twice keeps its first place. What the hashes view must outlive
  // the index.
  template <typename At>
  RecordPlaces(size_t n, const At& at, base::sys::WorkerPool& pool) : hashes_(n) {
    pool.ParallelFor(n, [&](size_t i) { hashes_[i] = at(i); });
    const std::vector<uint8_t> shard = Index::ShardsOf(
        n, [&](size_t i) { return hashes_[i]; }, pool);
    std::array<size_t, Index::kShards> repeat;
    repeat.fill(kNoPlace);
    pool.ForEachTask(Index::kShards, n, [&](size_t k) {
      index_.ReserveFor(k, shard);
      auto& table = index_.Shard(k);
      for (size_t i = 0; i < n; ++i) {
        if (shard[i] != k) continue;
        if (!table.try_emplace(hashes_[i], i).second && repeat[k] == kNoPlace) repeat[k] = i;
      }
    });
    for (size_t r : repeat) {
      if (r != kNoPlace && (!first_repeat_ || r < *first_repeat_)) first_repeat_ = r;
    }
  }
  RecordPlaces(const RecordPlaces&) = delete;
  RecordPlaces& operator=(const RecordPlaces&) = delete;

  size_t size() const { return hashes_.size(); }
  // The hash of the record at place `i`.
  std::string_view Hash(size_t i) const { return hashes_[i]; }
  // The first place of `hash`, kNoPlace when no record has it.
  size_t Find(std::string_view hash) const {
    const size_t* at = index_.Find(hash);
    return at == nullptr ? kNoPlace : *at;
  }
  // The first place whose hash stands at an earlier place too.
  std::optional<size_t> FirstRepeat() const { return first_repeat_; }

 private:
  using Index = base::sys::ShardedIndex<std::pmr::unordered_map<std::string_view, size_t>>;
  std::vector<std::string_view> hashes_;
  Index index_;
  std::optional<size_t> first_repeat_;
};

// For each of `records` records, by place, the position among `receipts` of
// its last outcome receipt (an execution-control one is no outcome): the
// receipt the sidecar carries after the record's line. kNoPlace where the
// record has none.
template <typename Receipts>
std::vector<size_t> LastOutcomes(const Receipts& receipts, const RecordPlaces& places,
                                 size_t records, base::sys::WorkerPool& pool) {
  std::vector<size_t> named(receipts.size(), kNoPlace);
  pool.ParallelFor(receipts.size(), [&](size_t at) {
    const journal::Receipt& r = receipts[at];
    if (!journal::IsExecutionControl(r) && !r.record_hash.empty()) {
      named[at] = places.Find(r.record_hash.view());
    }
  });
  std::vector<size_t> last(records, kNoPlace);
  for (size_t at = 0; at < named.size(); ++at) {
    if (named[at] != kNoPlace) last[named[at]] = at;
  }
  return last;
}

}  // namespace tevu::evidencepack::internal

#endif  // TEVU_INTERNAL_EVIDENCEPACK_INTERNAL_PLACES_H_
