/*
 * Runs ResultLabel over a table of modes and ids, covering mixed case, outer spaces, a blank id
 * and unknown text.
 */
#include "internal/tevuctl/result_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/capability/entry.h"

namespace tevu::tevuctl {
namespace {

TEST(ResultModeTest, Labels) {
  struct Case {
    std::string mode, resource, label;
  };
  const Case cases[] = {
      {"", "", "digest"},
      {" Inline_Bounded ", "", "inline_bounded"},
      {"rendezvous", " bucket-1 ", "rendezvous -> bucket-1"},
      {"rendezvous", " ", "rendezvous"},
      {"something", "", "digest"},
  };
  for (const Case& c : cases) {
    capability::CapabilityEntry e;
    e.result_mode = c.mode;
    e.result_resource_id = c.resource;
    // Both rendezvous rows print the same mode on failure; the labels tell them apart.
    EXPECT_EQ(ResultLabel(e), c.label) << c.mode;
  }
}

}  // namespace
}  // namespace tevu::tevuctl
