/*
 * Checks the placeholders, the trimming and the untouched toolchain text through FactsFrom, which
 * takes plain arguments, so these cases do not depend on what was stamped.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace tevu::version {
namespace {

// The second row needs Unicode trimming: U+00A0 and U+3000 count as white space. The last row
// shows that markup characters pass through unescaped.
TEST(FactsTest, PlaceholdersAndTrimming) {
  struct Case {
    const char* version;
    const char* commit;
    const char* built_at;
    BuildFacts want;
  } cases[] = {
      {"", "", "", {"dev", "none", "unknown", "tc"}},
      {" \t\n", "\u00a0", "\u3000 ", {"dev", "none", "unknown", "tc"}},
      {" 1.2.3 ",
       "abc123\n",
       "2026-12-15T03:00:00Z",
       {"1.2.3", "abc123", "2026-12-15T03:00:00Z", "tc"}},
      {"a<b&c", "x", "y", {"a<b&c", "x", "y", "tc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    BuildFacts got = FactsFrom(c.version, c.commit, c.built_at, "tc");
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.commit, c.want.commit);
    EXPECT_EQ(got.built_at, c.want.built_at);
    EXPECT_EQ(got.toolchain, c.want.toolchain);
  }
}

TEST(FactsTest, ToolchainKeptUntrimmed) {
  EXPECT_EQ(FactsFrom("", "", "", " g++ 12 ").toolchain, " g++ 12 ");
  // Only non-emptiness is checked, as the text varies with the compiler.
  EXPECT_FALSE(Toolchain().empty());
}

}  // namespace
}  // namespace tevu::version
