/*
 * Pins down the text form, the parser and the arithmetic of Duration with exact expected values.
 * The table tests loop over their cases, and SCOPED_TRACE names the row that failed. Formatting
 * and parsing are checked separately first, then against each other in a round trip. The overflow
 * tests push values past the int64 limits by two routes: the Checked methods must return an error,
 * while the plain operators must stop at kMin or kMax.
 */
#include "internal/base/time/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tevu::base {
namespace {

constexpr Duration kNs = Duration::kNanosecond;
constexpr Duration kUs = Duration::kMicrosecond;
constexpr Duration kMs = Duration::kMillisecond;
constexpr Duration kS = Duration::kSecond;
constexpr Duration kM = Duration::kMinute;
constexpr Duration kH = Duration::kHour;

TEST(DurationTest, StringForms) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Below a second the unit shrinks to ms, µs or ns. From a minute up the smaller units are
  // printed even when zero, so 720 hours gives "720h0m0s". The last digits of the two extremes
  // differ because the magnitude of kMin is 2^63, one more than kMax.
  const Case cases[] = {
      {Duration(), "0s"},
      {kNs, "1ns"},
      {kNs * 999, "999ns"},
      {kNs * 1500, "1.5\u00b5s"},
      {kUs * 999, "999\u00b5s"},
      {kMs + kUs * 100, "1.1ms"},
      {kS, "1s"},
      {kM + kMs * 500, "1m0.5s"},
      {kH + kM * 30, "1h30m0s"},
      {kH * 720, "720h0m0s"},
      {-(kH + kM * 30), "-1h30m0s"},
      {-(kM + kS * 30), "-1m30s"},
      {-kNs * 1500, "-1.5\u00b5s"},
      {kH * 2 + kS + kNs, "2h0m1.000000001s"},
      {Duration::kMax, "2562047h47m16.854775807s"},
      {Duration::kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.d.String(), c.want);
  }
}

TEST(DurationTest, ParsesDurationTexts) {
  struct Case {
    std::string text;
    Duration want;
  };
  // A fraction is read as an integer and a scale: "1.004s" gives f = 4 and scale = 1000, so 4 *
  // (1e9 / 1000) adds 4000000ns to the whole second. For "1.0000000009s" the added part is 0.9ns,
  // which the cast cuts to 0. A magnitude of 2^63 is accepted only behind a minus sign.
  const Case cases[] = {
      {"720h", kH * 720},
      {"1h30m", kH + kM * 30},
      {"1.5h", kH + kM * 30},
      {"720h0m0s", kH * 720},
      {"1.5\u00b5s", kNs * 1500},  // micro sign
      {"1.5\u03bcs", kNs * 1500},  // Greek mu
      {"1.5us", kNs * 1500},
      {"0s", Duration()},
      {"0", Duration()},
      {"-0", Duration()},
      {"+0", Duration()},
      {"-1.5h", -(kH + kM * 30)},
      {"+5s", kS * 5},
      {"1h1h", kH * 2},
      {"2h45m", kH * 2 + kM * 45},
      {"300ms", kMs * 300},
      {"1m0.5s", kM + kMs * 500},
      {".5h", kM * 30},
      {"1.h", kH},
      {"1.004s", kMs * 1004},
      {"100.00100s", kS * 100 + kMs},
      {"0.000000001s", kNs},
      {"1.0000000009s", kS},  // digits below a nanosecond are dropped
      // Long fractions stop adding precision instead of failing.
      {"0.830103483285477580700h", kM * 49 + kS * 48 + kNs * 372539827},
      {"9223372036854775807ns", Duration::kMax},
      {"-9223372036854775808ns", Duration::kMin},
      {"2562047h47m16.854775807s", Duration::kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> d = ParseDuration(c.text);
    // ASSERT leaves the test here on failure, so *d below is not read from a result that holds an
    // error.
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(*d, c.want) << d->String();
  }
}

TEST(DurationTest, RefusesInvalidTextsWithExactMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The message depends on where parsing stops. A unit runs up to the next digit or point, so "1h
  // " has the unit "h " with its space, while "1.5.5h" meets a point right after 1.5 and has no
  // unit at all. In "2562047h48m" each term fits and only the sum passes 2^63; "2562048h" is
  // refused before it is multiplied.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"h", R"(time: invalid duration "h")"},
      {"-", R"(time: invalid duration "-")"},
      {"--1h", R"(time: invalid duration "--1h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1.5.5h", R"(time: missing unit in duration "1.5.5h")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Non-ASCII and control bytes are quoted byte by byte.
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"s\\", R"(time: unknown unit "\"s\\" in duration "1\"s\\")"},
      {"\t1s", R"(time: invalid duration "\x091s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << d->String();
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST(DurationTest, TextRoundTrips) {
  // 8760h plus 1µs prints as "8760h0m0.000001s", so the parser has to recover the microsecond from
  // the fraction of a second.
  const Duration cases[] = {kNs,           kNs * 1500,      kMs * 1234,      kS * 59,
                            kM * 61 + kNs, kH * 8760 + kUs, -(kH * 3 + kMs), Duration::kMax,
                            Duration::kMin};
  for (Duration d : cases) {
    SCOPED_TRACE(d.String());
    Result<Duration> back = ParseDuration(d.String());
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, d);
  }
}

TEST(DurationTest, CheckedArithmeticReportsOverflow) {
  EXPECT_EQ(*kH.CheckedAdd(kM), kH + kM);
  EXPECT_EQ(*kH.CheckedSub(kM * 90), -kM * 30);
  EXPECT_EQ(*kH.CheckedMul(-24), kH * -24);

  Result<Duration> add = Duration::kMax.CheckedAdd(kNs);
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(Is(add.error(), ErrDurationOverflow()));
  // The text of the wrapped error comes first, then the left operand, the operator and the right
  // operand.
  EXPECT_EQ(add.error().Message(), "time: duration out of range: 2562047h47m16.854775807s + 1ns");

  Result<Duration> sub = Duration::kMin.CheckedSub(kNs);
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(Is(sub.error(), ErrDurationOverflow()));

  // 0 - kMin would be 2^63, one more than kMax can hold.
  Result<Duration> neg_sub = Duration().CheckedSub(Duration::kMin);
  ASSERT_FALSE(neg_sub.has_value());
  EXPECT_TRUE(Is(neg_sub.error(), ErrDurationOverflow()));

  // 3.6e12ns times 1e7 is 3.6e19, beyond the int64 limit of about 9.2e18.
  Result<Duration> mul = kH.CheckedMul(int64_t{10000000});
  ASSERT_FALSE(mul.has_value());
  EXPECT_TRUE(Is(mul.error(), ErrDurationOverflow()));
  EXPECT_EQ(mul.error().Message(), "time: duration out of range: 1h0m0s * 10000000");

  EXPECT_FALSE(Duration::kMin.CheckedMul(-1).has_value());
  EXPECT_EQ(*Duration::kMin.CheckedMul(1), Duration::kMin);
}

TEST(DurationTest, PlainOperatorsSaturate) {
  // These are raw int64 counts, used below as factors and as an expected quotient; the saturated
  // durations are spelled Duration::kMax and Duration::kMin.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Duration::kMax + kNs, Duration::kMax);
  EXPECT_EQ(Duration::kMin - kNs, Duration::kMin);
  EXPECT_EQ(Duration::kMin + -kNs, Duration::kMin);
  EXPECT_EQ(Duration() - Duration::kMin, Duration::kMax);
  EXPECT_EQ(-Duration::kMin, Duration::kMax);
  EXPECT_EQ(-Duration::kMax, Duration::kMin + kNs);
  EXPECT_EQ(kH * kMax, Duration::kMax);
  EXPECT_EQ(kH * kMin, Duration::kMin);
  // Both factors are negative, so the overflowing product saturates upwards.
  EXPECT_EQ(-kH * kMin, Duration::kMax);
  // Dividing the int64 minimum by -1 is undefined in C++, so the operator negates with saturation
  // instead.
  EXPECT_EQ(Duration::kMin / -1, Duration::kMax);
  EXPECT_EQ(Duration::kMin.Abs(), Duration::kMax);
  EXPECT_EQ(Duration::kMin / Duration::FromNanos(-1), kMax);
  EXPECT_EQ((kH * 3) / kM, 180);
  EXPECT_EQ((kM * 3 + kS * 5) % kM, kS * 5);
  EXPECT_EQ(-kS * 7 / 2, -kMs * 3500);

  Duration d = kS;
  d += kMax * kNs;
  EXPECT_EQ(d, Duration::kMax);
}

TEST(DurationTest, UnitConversions) {
  EXPECT_EQ((kH + kM * 30).Hours(), 1.5);
  EXPECT_EQ((kM + kS * 30).Minutes(), 1.5);
  EXPECT_EQ((kS + kMs * 500).Seconds(), 1.5);
  EXPECT_EQ((-kMs * 1500).Seconds(), -1.5);
  // Whole seconds and the rest are converted separately: 9223372036 + 0.854775807.
  EXPECT_EQ(Duration::kMax.Seconds(), 9223372036.854775807);
  EXPECT_EQ((kMs * 1500).Milliseconds(), 1500);
  EXPECT_EQ((kNs * 1999).Microseconds(), 1);
  EXPECT_EQ(Duration::FromNanos(42).Nanoseconds(), 42);
  EXPECT_LT(-kNs, Duration());
  EXPECT_GT(kH, kM * 59);
}

}  // namespace
}  // namespace tevu::base
