#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tevu::tevuctl {
namespace {}  // namespace
}  // namespace tevu::tevuctl
