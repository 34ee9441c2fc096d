/*
 * Pins the exact text of the three float printers and the status and value that ParseFloat gives
 * back. Most tests walk a local table of rows and use EXPECT with a scoped trace, so one bad row
 * is named and the rows after it still run. Printed results are compared as strings, which tells
 * "-0" from "0" and lets NaN rows match. The tests share only constants, so they can run in any
 * order.
 */
#include "internal/base/text/floats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tevu::base::text {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// `v` is a double even in the 32-bit rows. A float literal such as 0.1f widens exactly, so
// FormatFloat gets the same float back when it narrows `v`.
struct FloatCase {
  double v;
  char fmt;
  int prec;
  int bits;
  std::string want;
};

// With 'g' the switch to an exponent depends on the digits left after rounding. 123456 at
// precision 5 rounds to digits 12346 with exponent 5, which is not below 5, so it prints
// 1.2346E+05; 100 at precision 3 has exponent 2 and stays positional.
TEST(FormatFloatTest, Formats) {
  const FloatCase cases[] = {
      // Shortest %g, the form %v prints: exponent below -4 or from 6 up.
      {1e6, 'g', -1, 64, "1e+06"},
      {100000, 'g', -1, 64, "100000"},
      {1.5, 'g', -1, 64, "1.5"},
      {1e-5, 'g', -1, 64, "1e-05"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {123456789.0, 'g', -1, 64, "1.23456789e+08"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e100, 'g', -1, 64, "1e+100"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {0.1 + 0.2, 'g', -1, 64, "0.30000000000000004"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e6, 'G', -1, 64, "1E+06"},
      // 32-bit values round-trip as 32-bit.
      {0.1f, 'g', -1, 32, "0.1"},
      {0.1f, 'g', -1, 64, "0.10000000149011612"},
      {1.0f / 3, 'g', -1, 32, "0.33333334"},
      {16777216.0, 'f', -1, 32, "16777216"},
      {3.4028234663852886e38, 'g', -1, 32, "3.4028235e+38"},
      // %g with a precision: significant digits, trailing zeros dropped.
      {1234.5678, 'g', 3, 64, "1.23e+03"},
      {100, 'g', 3, 64, "100"},
      {1000, 'g', 3, 64, "1e+03"},
      {123456, 'G', 5, 64, "1.2346E+05"},
      {0.00001234, 'g', 3, 64, "1.23e-05"},
      {123.456, 'g', 10, 64, "123.456"},
      {1e6, 'g', 10, 64, "1000000"},
      {2.5, 'g', 0, 64, "2"},
      // 'e'.
      {1.0, 'e', -1, 64, "1e+00"},
      {1234.5678, 'e', 2, 64, "1.23e+03"},
      {1234.5678, 'E', 6, 64, "1.234568E+03"},
      {0, 'e', 2, 64, "0.00e+00"},
      {1e-100, 'e', -1, 64, "1e-100"},
      {-1.5e300, 'e', 3, 64, "-1.500e+300"},
      // 'f', with ties to even on exact binary values.
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {-0.0, 'f', -1, 64, "-0"},
      {1.5, 'f', 0, 64, "2"},
      {2.5, 'f', 0, 64, "2"},
      {0.5, 'f', 0, 64, "0"},
      {0.125, 'f', 2, 64, "0.12"},
      {0.375, 'f', 2, 64, "0.38"},
      {1.005, 'f', 2, 64, "1.00"},  // 1.00499999999999989...
      {-0.001, 'f', 2, 64, "-0.00"},
      {3.14159, 'f', 2, 64, "3.14"},
      {0.1f, 'f', 10, 32, "0.1000000015"},
      // Binary and hexadecimal.
      {1.0, 'b', -1, 64, "4503599627370496p-52"},
      {1.0, 'b', -1, 32, "8388608p-23"},
      {0, 'b', -1, 64, "0p-1074"},
      {1.0, 'x', -1, 64, "0x1p+00"},
      {3.0, 'x', -1, 64, "0x1.8p+01"},
      {-0.5, 'X', -1, 64, "-0X1P-01"},
      {1.0, 'x', 2, 64, "0x1.00p+00"},
      {1.96875, 'x', 1, 64, "0x1.0p+01"},  // rounds up into the next power
      {5e-324, 'x', -1, 64, "0x1p-1074"},
      {1e300, 'x', -1, 64, "0x1.7e43c8800759cp+996"},
      {0, 'x', -1, 64, "0x0p+00"},
      // Not numbers, and unknown formats.
      {kNaN, 'f', 2, 64, "NaN"},
      {kInf, 'g', -1, 64, "+Inf"},
      {-kInf, 'e', 3, 32, "-Inf"},
      {1.0, 'z', -1, 64, "%z"},
  };
  for (const FloatCase& c : cases) {
    // The trace is the expected text, not the input, so it can fit several rows: "2" is wanted by
    // one 'g' row and two 'f' rows.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want);
  }
}

// Has no format or precision, because FormatFloatJSON picks 'e' or 'f' from the magnitude and
// always asks for the shortest digits.
struct JsonCase {
  double v;
  int bits;
  std::string want;
};

// The lower bound is inclusive and the upper exclusive: 0.000001 prints positionally, 1e21 with an
// exponent. Only a padding zero is dropped, so "1e-07" becomes "1e-7" while "-1e-10" keeps both
// exponent digits.
TEST(FormatFloatJSONTest, PositionalBetweenOneMillionthAndOneE21) {
  const JsonCase cases[] = {
      {3.0, 64, "3"},
      {-0.0, 64, "-0"},
      {0, 64, "0"},
      {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},
      {0.000001, 64, "0.000001"},
      {0.1f, 32, "0.1"},
      {0.1f, 64, "0.10000000149011612"},
      {1.5e-7, 64, "1.5e-7"},
      {-1e-10, 64, "-1e-10"},
      {1.23e-100, 64, "1.23e-100"},
      {1e300, 64, "1e+300"},
      {123456789.0, 64, "123456789"},
      {1e6, 64, "1000000"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {1e21f, 32, "1e+21"},
      {1e20f, 32, "100000000000000000000"},
      {1e-7f, 32, "1e-7"},
      {3.4028234663852886e38, 32, "3.4028235e+38"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloatJSON(c.v, c.bits), c.want);
  }
}

TEST(FormatFloatJSONTest, CutoffIsJudgedInTheFloatsOwnWidth) {
  // 1e-6 as a float is slightly below 1e-6 as a double, yet it is the float
  // 1e-6 and so prints positionally.
  const double float_millionth = static_cast<double>(1e-6f);
  // Stops the test if the premise fails: unless the widened float lies below the double 1e-6, the
  // two calls that follow would not fall on different sides of the cutoff.
  ASSERT_LT(float_millionth, 1e-6);
  EXPECT_EQ(FormatFloatJSON(float_millionth, 32), "0.000001");
  EXPECT_EQ(FormatFloatJSON(float_millionth, 64), "9.999999974752427e-7");
}

// Carries no width, since the canonical form always formats as a 64-bit value; the 0.1f row
// therefore shows the digits of the widened float.
struct CanonicalCase {
  double v;
  std::string want;
};

// 1e15 just misses the integer branch and goes through the shortest-digit printer, so its row
// shows that both branches give the same style of text at the boundary. Negative zero takes the
// integer branch, where the cast to int64_t loses its sign.
TEST(FormatFloatCanonicalTest, IntegersBelowOneE15ElsePlainShortestDecimal) {
  const CanonicalCase cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.0, "0"},
      {-3.0, "-3"},
      {1e21, "1000000000000000000000"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {999999999999999.0, "999999999999999"},
      {1e16, "10000000000000000"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456789012345.5, "123456789012345.5"},
      {-2.5, "-2.5"},
      {1e22, "10000000000000000000000"},
  };
  for (const CanonicalCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloatCanonical(c.v), c.want);
  }
}

TEST(FormatFloatCanonicalTest, NeverUsesAnExponent) {
  std::string tiny = FormatFloatCanonical(5e-324);
  // The shortest form is the single digit 5 with its point at -323, which gives 323 zeros after
  // the point before the digit.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  std::string huge = FormatFloatCanonical(1.7976931348623157e308);
  // The largest double has 17 shortest digits and a decimal exponent of 308, so 309 digits in all,
  // the last 292 of them padding zeros.
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge.substr(0, 17), "17976931348623157");
  EXPECT_EQ(huge.find_first_not_of('0', 17), std::string::npos);
}

}  // namespace
}  // namespace tevu::base::text

namespace tevu::base::text {
namespace {

TEST(ParseFloatTest, ReadsStrtodLiteralsInTheCLocale) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    ParseFloatStatus status;
    double want;
  };
  // Out-of-range rows are sorted by the first non-zero digit's place plus the exponent.
  // 123456789e301 gives 9 + 301, above zero, hence infinity and kRange; 0.000001e-330 gives -5 -
  // 330, hence zero and kOk.
  const Case cases[] = {
      {"1.5", ParseFloatStatus::kOk, 1.5},
      {"-1.5e3", ParseFloatStatus::kOk, -1500},
      {"+2", ParseFloatStatus::kOk, 2},
      {".5", ParseFloatStatus::kOk, 0.5},
      {"5.", ParseFloatStatus::kOk, 5},
      {"0.1", ParseFloatStatus::kOk, 0.1},
      {"0x1.8p1", ParseFloatStatus::kOk, 3},
      {"-0X1P-2", ParseFloatStatus::kOk, -0.25},
      {"0x10", ParseFloatStatus::kOk, 16},
      {"1.7976931348623157e308", ParseFloatStatus::kOk, 1.7976931348623157e308},
      {"4.9e-324", ParseFloatStatus::kOk, 4.9406564584124654e-324},
      {"inf", ParseFloatStatus::kOk, inf},
      {"-Infinity", ParseFloatStatus::kOk, -inf},
      // Too large: the signed infinity and a range error.
      {"1e309", ParseFloatStatus::kRange, inf},
      {"-1e400", ParseFloatStatus::kRange, -inf},
      {"0x1p1024", ParseFloatStatus::kRange, inf},
      {"123456789e301", ParseFloatStatus::kRange, inf},
      // Too small: rounds to zero and is accepted.
      {"1e-400", ParseFloatStatus::kOk, 0},
      {"0.000001e-330", ParseFloatStatus::kOk, 0},
      {"0x1p-1080", ParseFloatStatus::kOk, 0},
      {"2e-324", ParseFloatStatus::kOk, 0},
      // Not entirely a literal.
      {"", ParseFloatStatus::kSyntax, 0},
      {"-", ParseFloatStatus::kSyntax, 0},
      {"+-1", ParseFloatStatus::kSyntax, 0},
      {"--1", ParseFloatStatus::kSyntax, 0},
      {" 1", ParseFloatStatus::kSyntax, 0},
      {"1 ", ParseFloatStatus::kSyntax, 0},
      {"1,5", ParseFloatStatus::kSyntax, 0},
      {"1_0", ParseFloatStatus::kSyntax, 0},
      {"1e", ParseFloatStatus::kSyntax, 0},
      {"0x", ParseFloatStatus::kSyntax, 0},
      {"0x0x1", ParseFloatStatus::kSyntax, 0},
      {"1e5x", ParseFloatStatus::kSyntax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -7, so a call that left its output unset would fail, including on the syntax
    // rows, where 0 is wanted.
    double got = -7;
    EXPECT_EQ(ParseFloat(c.text, &got), c.status);
    EXPECT_EQ(got, c.want);
  }
  // The table cannot check the sign of a zero, because -0.0 == 0 holds; signbit has to look at it
  // separately.
  double neg_zero = 1;
  EXPECT_EQ(ParseFloat("-1e-400", &neg_zero), ParseFloatStatus::kOk);
  EXPECT_EQ(neg_zero, 0);
  EXPECT_TRUE(std::signbit(neg_zero));
  // NaN compares unequal even to itself, so it cannot be a `want` value in the table and is tested
  // with isnan.
  double nan = 0;
  EXPECT_EQ(ParseFloat("NaN", &nan), ParseFloatStatus::kOk);
  EXPECT_TRUE(std::isnan(nan));
}

}  // namespace
}  // namespace tevu::base::text
