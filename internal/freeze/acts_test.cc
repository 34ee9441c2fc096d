#include <gtest/gtest.h>

#include "internal/freeze/freeze.h"

namespace tevu::freeze {
namespace {}
}  // namespace tevu::freeze
