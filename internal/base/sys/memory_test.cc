#include "internal/base/sys/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

namespace tevu::base::sys {
namespace {

// The hint changes nothing a program can see, whatever range it is given:
// empty, smaller than a large page, or not aligned to one.
TEST(AdviseLargePages, LeavesEveryRangeAndItsBytesAsTheyWere) {
  std::string buf((size_t{5} << 20) + 3, 'x');
  for (size_t i = 0; i < buf.size(); i += 4093) buf[i] = static_cast<char>('a' + i % 26);
  const std::string before = buf;
  const struct {
    size_t offset, bytes;
  } ranges[] = {{0, 0}, {1, 4096}, {3, buf.size() - 3}, {0, buf.size()}};
  for (const auto& r : ranges) AdviseLargePages(buf.data() + r.offset, r.bytes);
  EXPECT_EQ(buf, before);
}

// Touching the pages changes no byte, whatever range it is given, and a
// reserved vector's elements stay as they were.
TEST(FaultIn, LeavesEveryRangeAndItsBytesAsTheyWere) {
  std::string buf((size_t{9} << 20) + 5, 'x');
  for (size_t i = 0; i < buf.size(); i += 4093) buf[i] = static_cast<char>('a' + i % 26);
  const std::string before = buf;
  const struct {
    size_t offset, bytes;
  } ranges[] = {{0, 0}, {1, 1}, {7, 4096}, {3, buf.size() - 3}, {0, buf.size()}};
  for (const auto& r : ranges) FaultIn(buf.data() + r.offset, r.bytes);
  EXPECT_EQ(buf, before);

  std::vector<uint64_t> v = {1, 2, 3};
  ReserveFaultedIn(v, size_t{3} << 20);
  EXPECT_GE(v.capacity(), size_t{3} << 20);
  EXPECT_EQ(v, (std::vector<uint64_t>{1, 2, 3}));
}

// Blocks small and large, at the alignments asked for, each holding what was
// written to it until it is given back; and the arena it feeds holds a large
// table whole.
TEST(LargePageResource, GivesAlignedBlocksThatKeepTheirBytes) {
  std::pmr::memory_resource* r = LargePageResource();
  EXPECT_EQ(r, LargePageResource());
  EXPECT_TRUE(r->is_equal(*r));
  EXPECT_FALSE(r->is_equal(*std::pmr::new_delete_resource()));
  const struct {
    size_t bytes, alignment;
  } asks[] = {{1, 1}, {24, 8}, {4096, 64}, {(size_t{2} << 20) + 1, 16}, {size_t{6} << 20, 4096}};
  std::vector<void*> blocks;
  for (size_t i = 0; i < std::size(asks); ++i) {
    void* p = r->allocate(asks[i].bytes, asks[i].alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % asks[i].alignment, 0u) << i;
    std::memset(p, static_cast<int>('a' + i), asks[i].bytes);
    blocks.push_back(p);
  }
  for (size_t i = 0; i < std::size(asks); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    EXPECT_EQ(bytes[0], 'a' + i);
    EXPECT_EQ(bytes[asks[i].bytes - 1], 'a' + i);
    r->deallocate(blocks[i], asks[i].bytes, asks[i].alignment);
  }

  std::pmr::monotonic_buffer_resource arena(1 << 10, r);
  std::pmr::unordered_map<uint64_t, uint64_t> table(&arena);
  constexpr uint64_t kKeys = 200000;  // several blocks past 2 MiB
  for (uint64_t k = 0; k < kKeys; ++k) table.emplace(k, k * 3);
  ASSERT_EQ(table.size(), kKeys);
  for (uint64_t k = 0; k < kKeys; k += 997) EXPECT_EQ(table.at(k), k * 3);
}

// Buffers below a large page and from one on: each as long as asked, whole
// and writable, the large ones starting on a 2 MiB boundary; a move hands the
// bytes over and leaves the source empty.
TEST(FillBuffer, IsAsLongAsAskedAndLargeOnesStartOnALargePage) {
  constexpr size_t kLarge = size_t{2} << 20;
  for (size_t size : {size_t{1}, size_t{4096}, kLarge - 1, kLarge, (size_t{4} << 20) + 3}) {
    SCOPED_TRACE(size);
    FillBuffer buf(size);
    ASSERT_NE(buf.get(), nullptr);
    EXPECT_EQ(buf.size(), size);
    if (size >= kLarge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.get()) % kLarge, 0u);
    }
    std::memset(buf.get(), 'z', size);
    buf.get()[size - 1] = 'e';

    FillBuffer moved(std::move(buf));
    EXPECT_EQ(buf.get(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(buf.size(), 0u);
    ASSERT_EQ(moved.size(), size);
    EXPECT_EQ(moved.get()[0], size > 1 ? 'z' : 'e');
    EXPECT_EQ(moved.get()[size - 1], 'e');

    FillBuffer other(64);
    other = std::move(moved);
    EXPECT_EQ(moved.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(other.size(), size);
    EXPECT_EQ(other.get()[size - 1], 'e');
    FillBuffer& same = other;
    other = std::move(same);  // a move onto itself keeps the bytes
    EXPECT_EQ(other.size(), size);
    EXPECT_EQ(other.get()[size - 1], 'e');
  }
  FillBuffer empty;
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace tevu::base::sys
