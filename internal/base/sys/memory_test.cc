#include "internal/base/sys/memory.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tevu::base::sys
