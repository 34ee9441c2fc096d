/*
 * Checks the parser and the version ordering with tables of texts. Accepted and refused spellings
 * come first, then the parsed parts, then the comparisons, where CompareVersions and VersionBetter
 * are checked side by side because they differ on ties.
 */
#include "internal/capability/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::capability {
namespace {

TEST(SemverTest, AcceptsAndRefusesTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The numeric limits are tried on both sides: 2^64-1 is accepted and 2^64 refused. In "1.-1.0"
  // the first '-' ends the core, leaving "1." with two parts, so it is refused.
  const Case cases[] = {
      {"1.0.0", true},
      {"0.0.0", true},
      {"1.0.0+", true},
      {"1.0.0+build.01", true},
      {"1.0.0+a+b!", true},
      {"1.0.0-0", true},
      {"1.0.0-x-y", true},
      {"1.0.0-alpha.1+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-", false},
      {"1.0.0-01", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a.", false},
      {"1.0.0-a_b", false},
      {"v1.0.0", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"18446744073709551616.0.0", false},
      {"1.0.99999999999999999999", false},
      {"", false},
      {"+build", false},
      {"latest", false},
      {"1.-1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSemver(c.text).has_value(), c.ok);
  }
}

// Only the first '-' separates the pre-release, and only dots split it, so "1-x" stays one
// identifier. The '-' in the build metadata is dropped with it.
TEST(SemverTest, ParsesPartsAndDropsBuildMetadata) {
  std::optional<Semver> v = ParseSemver("18446744073709551615.2.3-rc.1-x+build-9");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 18446744073709551615u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_TRUE(v->has_pre);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1-x"}));
}

// Compares every pair in both directions, itself included, so the list position alone predicts
// each result.
TEST(SemverTest, PrecedenceFromLowestToHighest) {
  const std::vector<std::string> order = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0",
  };
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      SCOPED_TRACE(order[i] + " vs " + order[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareVersions(order[i], order[j]), want);
      EXPECT_EQ(VersionBetter(order[i], order[j]), i > j);
    }
  }
}

// As text "10" would come before "2"; by value 2 is lower.
TEST(SemverTest, NumericPreReleaseComparesByValueAndBelowText) {
  EXPECT_EQ(CompareVersions("1.0.0-2", "1.0.0-10"), -1);
  EXPECT_EQ(CompareVersions("1.0.0-999", "1.0.0-a"), -1);
  EXPECT_EQ(CompareVersions("1.0.0-B", "1.0.0-a"), -1);  // ASCII order
}

// A compare of 0 with better true marks a tie settled by the raw text, as with "+b" over "+a".
// Identical texts are never better than each other.
TEST(SemverTest, VersionsAgainstNonVersions) {
  struct Case {
    std::string a, b;
    int compare;
    bool better;
  };
  const Case cases[] = {
      // A semantic version beats any text that is not one.
      {"0.0.1", "stable", 1, true},
      {"stable", "0.0.1", -1, false},
      // Two non-versions in byte order.
      {"2024-01", "latest", -1, false},
      {"latest", "2024-01", 1, true},
      {"1.0", "1.0", 0, false},
      // Build metadata does not change precedence; the full text breaks the tie.
      {"1.0.0+b", "1.0.0+a", 0, true},
      {"1.0.0+a", "1.0.0+b", 0, false},
      {"1.0.0+a", "1.0.0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.compare);
    EXPECT_EQ(VersionBetter(c.a, c.b), c.better);
  }
}

}  // namespace
}  // namespace tevu::capability
