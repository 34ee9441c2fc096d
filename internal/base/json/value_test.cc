/*
 * Tests member replacement, equality by text, the number grammar and float conversion at the edges
 * of its range. Many of the trees compared come from ParseOne, so those cases rely on the parser
 * too.
 */
#include "internal/base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/json/parse.h"

namespace tevu::base::json {
namespace {

TEST(ValueTest, SetReplacesInPlaceOrAppends) {
  Value v = Value::EmptyObject();
  v.Set("a", Value::FromInt(1));
  v.Set("b", Value::FromInt(2));
  v.Set("a", Value::FromString("x"));
  ASSERT_EQ(v.object().size(), 2u);
  EXPECT_EQ(v.object()[0].key, "a");
  EXPECT_EQ(v.Find("a")->string_value(), "x");
  // Find on a number is a plain miss, unlike object(), which would abort.
  EXPECT_EQ(Value::FromInt(1).Find("a"), nullptr);
}

TEST(ValueTest, EqualityComparesKindsTextsAndOrder) {
  EXPECT_EQ(*ParseOne(R"({"a":[1,"x"]})"), *ParseOne(R"( { "a" : [ 1 , "x" ] } )"));
  // Equal as quantities, but numbers compare by their text.
  EXPECT_NE(*ParseOne("1.0"), *ParseOne("1"));
  EXPECT_NE(*ParseOne(R"("1")"), *ParseOne("1"));
  EXPECT_NE(*ParseOne(R"({"a":1,"b":2})"), *ParseOne(R"({"b":2,"a":1})"));
  // Both hold a false bool_, so the kind alone tells them apart.
  EXPECT_NE(Value(), Value::FromBool(false));
  EXPECT_EQ(Value::FromBool(true), Value::FromBool(true));
}

TEST(ValueTest, ValidNumbersFollowTheGrammar) {
  for (std::string_view ok : {"0", "-0", "1", "10", "1.5", "-0.0e+0", "1E9", "1e-9"}) {
    EXPECT_TRUE(IsValidNumber(ok)) << ok;
  }
  // Several of these, such as "1." and "1 ", begin with a valid number and fail only because the
  // whole text must match.
  for (std::string_view bad : {"", "-", "01", "+1", ".5", "1.", "1e", "1e+", "0x10", "1 ", "Inf"}) {
    EXPECT_FALSE(IsValidNumber(bad)) << bad;
  }
}

TEST(ValueTest, ParseFloatRoundsAndReportsRange) {
  EXPECT_EQ(*ParseFloat("0.1", 64), 0.1);
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
  EXPECT_EQ(*ParseFloat("5e-324", 64), 5e-324);
  EXPECT_EQ(*ParseFloat("1e-400", 64), 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400", 64)));
  // Fits a double but not a float, so this takes the narrowing path.
  EXPECT_EQ(*ParseFloat("1e-50", 32), 0.0);
  EXPECT_EQ(*ParseFloat("3.4028234e38", 32), static_cast<double>(3.4028234e38f));

  Result<double> big = ParseFloat("1e400", 64);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  // In range for 64 bits, yet beyond the largest float.
  Result<double> big32 = ParseFloat("-1e39", 32);
  ASSERT_FALSE(big32);
  EXPECT_EQ(big32.error().Message(), R"(strconv.ParseFloat: parsing "-1e39": value out of range)");
  Result<double> junk = ParseFloat("x", 64);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), R"(strconv.ParseFloat: parsing "x": invalid syntax)");
}

}  // namespace
}  // namespace tevu::base::json
