/*
 * Checks the number writers by comparing whole output strings. Two helpers fold a result into one
 * string, the appended text on success or the error message in angle brackets on failure, so that
 * tables and single expectations can state both outcomes the same way. The tests move from exact
 * decimals to the size bounds, the refused grammar, numbers read as floats, and doubles written
 * directly.
 */
#include "internal/hash/canonical_number.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::hash {
namespace {

std::string Canonical(std::string_view text) {
  std::string out;
  base::Result<void> r = AppendCanonicalNumber(out, text);
  // A canonical number holds no angle bracket, so a failure cannot pass for a written value.
  if (!r) return "<" + r.error().Message() + ">";
  return out;
}

std::string Legacy(std::string_view text) {
  std::string out;
  base::Result<void> r = AppendLegacyNumber(out, text);
  if (!r) return "<" + r.error().Message() + ">";
  return out;
}

TEST(CanonicalNumberTest, WritesExactDecimals) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // For "-12.3400e1" the four fraction digits give adj = 1 - 4 = -3. The digits 123400 keep three
  // before the point, and the two trailing zeros are dropped, leaving -123.4.
  const Case cases[] = {
      {"1.10", "1.1"},
      {"1E2", "100"},
      {"0.1e1", "1"},
      {"-0.50", "-0.5"},
      {"-0", "0"},
      {"-0.0e5", "0"},
      {"0", "0"},
      {"0e100000", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"2.5e-3", "0.0025"},
      {"1.0", "1"},
      {"1.000e0", "1"},
      {"10e-1", "1"},
      {"100e-2", "1"},
      {"-12.3400e1", "-123.4"},
      {"0.000120", "0.00012"},
      {"1e-7", "0.0000001"},
      {"1.5E+3", "1500"},
      {"1e+0005", "100000"},
      {"-9007199254740993", "-9007199254740993"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canonical(c.in), c.out) << c.in;
  }
}

TEST(CanonicalNumberTest, BoundsTheExpansion) {
  const std::string big = Canonical("1e100000");
  ASSERT_EQ(big.size(), 100001u);
  EXPECT_EQ(big, "1" + std::string(100000, '0'));
  // The fraction digit lowers adj to 99999, so 2 digits + 99999 zeros is exactly the permitted
  // 100001.
  EXPECT_EQ(Canonical("1.5e100000"), "15" + std::string(99999, '0'));
  EXPECT_EQ(Canonical("1e100001"), R"(<hash: JSON number "1e100001" exponent exceeds 100000>)");
  EXPECT_EQ(Canonical("1e-100001"), R"(<hash: JSON number "1e-100001" exponent exceeds 100000>)");
  // Leading exponent zeros leave the accumulated value at 0, so it is the size of the exponent
  // that is refused, not its length.
  EXPECT_EQ(
      Canonical("1e0000000000000000000000000000000000100001"),
      R"(<hash: JSON number "1e0000000000000000000000000000000000100001" exponent exceeds 100000>)");
  // The exponent itself is within bounds here, but 2 digits + 100000 zeros is one more than the
  // permitted 100001.
  EXPECT_EQ(Canonical("15e100000"),
            R"(<hash: JSON number "15e100000" expands beyond 100000 digits>)");
  // The written exponent passes, then the one fraction digit takes adj to -100001.
  EXPECT_EQ(Canonical("0.5e-100000"),
            R"(<hash: JSON number "0.5e-100000" exponent exceeds 100000>)");
  const std::string small = Canonical("1e-100000");
  EXPECT_EQ(small, "0." + std::string(99999, '0') + "1");
  // More than 100000 fraction digits means an exponent below the bound too.
  EXPECT_EQ(Canonical("0." + std::string(100001, '1')).rfind("<hash: JSON number ", 0), 0u);
}

TEST(CanonicalNumberTest, RefusesInvalidForms) {
  EXPECT_EQ(Canonical(""), "<hash: empty JSON number>");
  // The whole text must be used up, so even the trailing space in "1 " is refused.
  for (std::string_view bad : {"01", "+1", "1.", ".5", "1e", "1e+", "-", "0x10", "1 ", "--1",
                               "1e1.5", "NaN", "-.5", "00"}) {
    EXPECT_EQ(Canonical(bad), "<hash: invalid JSON number \"" + std::string(bad) + "\">") << bad;
  }
}

TEST(CanonicalNumberTest, LegacyFormGoesThroughFloats) {
  EXPECT_EQ(Legacy("0.1"), "0.1");
  EXPECT_EQ(Canonical("0.1"), "0.1");
  EXPECT_EQ(Canonical("123456789012345678"), "123456789012345678");
  // Doubles of this size are 16 apart, so the final 78 is read as 80.
  EXPECT_EQ(Legacy("123456789012345678"), "123456789012345680");
  EXPECT_EQ(Legacy("1E2"), "100");
  EXPECT_EQ(Legacy("-0"), "0");
  EXPECT_EQ(Legacy("1e21"), "1000000000000000000000");
  EXPECT_EQ(Legacy(""), "<hash: empty JSON number>");
  EXPECT_EQ(
      Legacy("1e400"),
      R"(<hash: JSON number "1e400": strconv.ParseFloat: parsing "1e400": value out of range>)");
}

TEST(CanonicalNumberTest, FloatForm) {
  struct Case {
    double in;
    std::string_view out;
  };
  // The values 999999999999999 and 1e15 lie on either side of the limit for the integer form, and
  // both must come out as plain digits. The widened 0.1f needs 17 digits because it is written as
  // a double.
  const Case cases[] = {{3.0, "3"},
                        {-0.0, "0"},
                        {1.5, "1.5"},
                        {1e21, "1000000000000000000000"},
                        {1e15, "1000000000000000"},
                        {999999999999999.0, "999999999999999"},
                        {1e-7, "0.0000001"},
                        {static_cast<double>(0.1f), "0.10000000149011612"},
                        {-2.5, "-2.5"}};
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendCanonicalFloat(out, c.in));
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  base::Result<void> nan = AppendCanonicalFloat(out, std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "hash: non-finite float cannot be canonicalised");
  EXPECT_FALSE(AppendCanonicalFloat(out, std::numeric_limits<double>::infinity()));
  // The same string went through both refused calls, so this shows that neither appended anything.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tevu::hash
