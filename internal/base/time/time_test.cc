/*
 * Checks the Time value type, its layout-driven Format and Parse, and the stricter ParseRFC3339
 * against fixed instants, texts and error messages. Two helpers, MustDate and MustParse, unwrap
 * results expected to succeed, so the tests can work on plain Time values. Larger groups of inputs
 * sit in local tables, and a loop runs the rows with SCOPED_TRACE naming the current row in a
 * failure. Expected values are mostly literals, while the writer comparison, the round trips and
 * the day-by-day walk check the code against itself. The tests share no mutable state and can run
 * in any order.
 */
#include "internal/base/time/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/time/duration.h"

namespace tevu::base {
namespace {

// The ends of the int64 range, fed in as Unix seconds and expected back as results wherever a
// conversion or an addition has to clamp instead of wrapping.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Builds a Time from calendar fields, with midnight UTC as the default. It uses EXPECT_TRUE
// because the ASSERT macros return without a value and so need a void function. On failure the
// test is marked failed and goes on with the zero time, so later expectations in the same test may
// fail as a consequence.
Time MustDate(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0,
              int offset = 0) {
  Result<Time> t = Time::Date(year, month, day, hour, min, sec, nsec, offset);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Time());
}

// Parses a text that must be valid. The streamed error() is evaluated only when the expectation
// fails, so it is not asked of a result that holds a value. As in MustDate, a failure yields the
// zero time and the test carries on.
Time MustParse(std::string_view layout, std::string_view value) {
  Result<Time> t = Parse(layout, value);
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return t.value_or(Time());
}

TEST(TimeTest, FromTmReadsABrokenDownUTCReading) {
  struct Case {
    std::tm tm;
    int64_t want;
  };
  // Takes an ordinary year and a month counted from 1, and shifts both to the std::tm convention:
  // 2026 and 3 become tm_year 126 and tm_mon 2. The flag and the weekday are set to values that
  // would disturb a reading that honoured them.
  auto tm = [](int year, int mon, int mday, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = 1;  // ignored: the reading is UTC
    t.tm_wday = 6;   // ignored
    return t;
  };
  // The wanted numbers are Unix seconds. In the last row month 13 becomes tm_mon 12, one past
  // December, and has to carry to 2025-01-01, which is 1735689600. The 1950 row is negative
  // because it lies before the epoch.
  const Case cases[] = {
      {tm(1970, 1, 1, 0, 0, 0), 0},
      {tm(2026, 3, 29, 1, 0, 0), 1774746000},
      {tm(2024, 2, 29, 23, 59, 59), 1709251199},
      // UTCTime's earliest year, and the "no well-defined expiration" of RFC 5280.
      {tm(1950, 1, 1, 0, 0, 0), -631152000},
      {tm(9999, 12, 31, 23, 59, 59), 253402300799},
      // A leap second carries into the next minute, as timegm carries it.
      {tm(2016, 12, 31, 23, 59, 60), 1483228800},
      {tm(2024, 13, 1, 0, 0, 0), 1735689600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Time> t = Time::FromTm(c.tm);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Unix(), c.want);
    EXPECT_EQ(t->Offset(), 0);
    EXPECT_EQ(t->Nanosecond(), 0);
  }
  // With tm_year counted from 1900, the largest int stands for year 2147485547, which no longer
  // fits the int year that Date() takes. FromTm has to report this as a failure rather than let
  // the sum overflow.
  std::tm huge{};
  huge.tm_year = std::numeric_limits<int>::max();
  EXPECT_FALSE(Time::FromTm(huge).has_value());
}

TEST(TimeTest, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(kRFC3339), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Format(kRFC3339Nano), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  // The same number as the default of the seconds field: the zero time lies this far before the
  // Unix epoch, so a default Time is not the epoch.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_EQ(zero.Offset(), 0);

  // IsZero tests the instant, whatever offset shows it.
  const Time shifted = zero.In(-3600);
  EXPECT_TRUE(shifted.IsZero());
  // One hour west of the zero instant the clock still shows the last hour of year 0. The calendar
  // here has a year 0, so the year before 1 is written 0000 and not -0001.
  EXPECT_EQ(shifted.Format(kRFC3339), "0000-12-31T23:00:00-01:00");
  EXPECT_TRUE(MustParse(kRFC3339, "0001-01-01T00:00:00Z").IsZero());
  // 02:00 at two hours east is midnight UTC, so the parsed instant is the zero one even though its
  // reading and its offset differ from those of a default Time.
  EXPECT_TRUE(MustParse(kRFC3339, "0001-01-01T02:00:00+02:00").IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  // One nanosecond is enough: IsZero has to look at the nanoseconds as well as at the seconds.
  EXPECT_FALSE(zero.Add(Duration::kNanosecond).IsZero());
}

// The stored layouts are written without reading the layout; the same
// layouts with a literal after them go through the general writer, which
// must agree byte for byte; AppendFormat writes what Format returns.
TEST(TimeTest, StoredLayoutsMatchTheGeneralWriter) {
  // The instants fall in the years 1, -3, 1970, 2026, 9999 and 10000. 253402300799 is the last
  // second of 9999 in UTC, so a positive offset moves its reading into a five-digit year, and a
  // negative one moves the zero time back into year 0.
  const int64_t seconds[] = {-62135596800, -62198755200 - 86400 * 400, 0, 1767315845,
                             253402300799, 253402300800 + 86400 * 40};
  const int32_t nanos[] = {0, 1, 120000000, 999999999};
  // Offsets at the edges of the hh:mm form. -30 and 45 are less than a minute, 19800 and -35100
  // have minutes besides the hours (+05:30 and -09:45), 359999 is 99:59:59, the last with two hour
  // digits, and 360000 is a hundred hours.
  const int32_t offsets[] = {0,  7200,  -3600,  19800,  -35100, -30,
                             45, 86399, -86399, 359999, 360000, -360000};
  for (const int64_t s : seconds) {
    for (const int32_t n : nanos) {
      for (const int32_t o : offsets) {
        const Time t = Time::Unix(s, n).In(o);
        for (const std::string_view layout : {kRFC3339, kRFC3339Nano}) {
          SCOPED_TRACE(t.Format(std::string(layout) + "|"));
          // The bar is not a layout element, so it is copied as it stands. Adding it to the left
          // side by hand makes the two texts comparable.
          EXPECT_EQ(t.Format(layout) + "|", t.Format(std::string(layout) + "|"));
          // Appending writes the same text after what the buffer holds, by
          // either writer.
          for (const std::string& l : {std::string(layout), std::string(layout) + "|"}) {
            // A non-empty start value shows that AppendFormat keeps what is already in the buffer;
            // with an empty one, a writer that cleared it first would pass too.
            std::string appended = "x";
            t.AppendFormat(appended, l);
            EXPECT_EQ(appended, "x" + t.Format(l));
          }
        }
      }
    }
  }
}

TEST(TimeTest, ParsedOffsetIsKept) {
  const std::string text = "2026-01-02T03:04:05.12+02:00";
  const Time t = MustParse(kRFC3339Nano, text);
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(t.Format(kRFC3339Nano), text);
  EXPECT_EQ(t.Format(kRFC3339), "2026-01-02T03:04:05+02:00");
  EXPECT_EQ(t.Hour(), 3);
  EXPECT_EQ(t.Nanosecond(), 120000000);
  // Unix seconds are independent of the offset: 03:04:05 at +02:00 is 01:04:05 UTC, and that is
  // the moment counted here.
  EXPECT_EQ(t.Unix(), 1767315845);
  // The offset appears twice because the layout of String() ends in "-0700 MST", and the MST
  // element falls back to the numeric form when the offset is not 0.
  EXPECT_EQ(t.String(), "2026-01-02 03:04:05.12 +0200 +0200");

  const Time utc = t.UTC();
  EXPECT_EQ(utc.Format(kRFC3339Nano), "2026-01-02T01:04:05.12Z");
  EXPECT_EQ(utc.String(), "2026-01-02 01:04:05.12 +0000 UTC");
  EXPECT_TRUE(utc.Equal(t));
  EXPECT_FALSE(utc == t);  // same instant, different offset
  EXPECT_EQ(utc.Compare(t), 0);
  // Operator == compares the offset too, so moving the UTC value back to 7200 seconds must restore
  // the parsed value in full, nanoseconds included.
  EXPECT_EQ(utc.In(7200), t);

  // The layout without a fraction still reads one after the seconds.
  EXPECT_EQ(MustParse(kRFC3339, text), t);

  struct Case {
    std::string text;
    int offset;
    std::string formatted;  // by kRFC3339
  };
  // In the -00:30 row the hour field is zero and cannot carry the sign, so the sign has to apply
  // to the whole offset: -(0 * 3600 + 30 * 60) = -1800. The +00:00 row comes back as "Z" because a
  // Time keeps the number of seconds and not how the offset was spelled.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 0, "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05+00:00", 0, "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05-00:30", -1800, "2026-01-02T03:04:05-00:30"},
      {"2026-01-02T03:04:05+05:45", 20700, "2026-01-02T03:04:05+05:45"},
      {"2026-01-02T03:04:05-12:00", -43200, "2026-01-02T03:04:05-12:00"},
      {"2026-01-02T03:04:05+23:59", 86340, "2026-01-02T03:04:05+23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Time p = MustParse(kRFC3339, c.text);
    EXPECT_EQ(p.Offset(), c.offset);
    EXPECT_EQ(p.Format(kRFC3339), c.formatted);
  }
  // Going to UTC subtracts the offset: 03:04:05 less 23:59 is 03:05:05 on the day before, so the
  // date has to move along with the clock.
  EXPECT_EQ(MustParse(kRFC3339, "2026-01-02T03:04:05+23:59").UTC().Format(kRFC3339),
            "2026-01-01T03:05:05Z");
}

TEST(TimeTest, NanosecondFractions) {
  const Time one = MustParse(kRFC3339Nano, "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(one.Nanosecond(), 1);
  EXPECT_EQ(one.Format(kRFC3339Nano), "2026-01-02T03:04:05.000000001Z");
  // A layout without a fraction element drops the nanoseconds from the text; they remain in the
  // Time.
  EXPECT_EQ(one.Format(kRFC3339), "2026-01-02T03:04:05Z");

  struct Case {
    int64_t nanos;
    std::string layout;
    std::string want;
  };
  // Fractions are cut, not rounded: 123456789 ns under six digits gives .123456, where rounding
  // would give .123457. Zeros in the layout fix the width, so 5000000 ns under ".000" is .005 with
  // its leading zeros. Nines only set the most digits to write, so trailing zeros go, and with
  // them the point or comma when no digit is left.
  const Case cases[] = {
      {0, "05.999999999", "00"},  // no point for a zero fraction
      {100000000, "05.999999999", "00.1"},
      {120000000, "05.999999999", "00.12"},
      {999999999, "05.999999999", "00.999999999"},
      {123456789, "05.999", "00.123"},
      {1000, "05.999", "00"},  // what is left after truncation is zero
      {0, "05.000", "00.000"},
      {5000000, "05.000", "00.005"},
      {123456789, "05.000000", "00.123456"},
      {123456789, "05,000", "00,123"},
      {120000000, "05,999", "00,12"},
      {123456789, "05.0000000000", "00.123456789"},  // at most nine digits
      {120000000, ".9", ".1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout + " " + std::to_string(c.nanos));
    EXPECT_EQ(Time::Unix(0, c.nanos).Format(c.layout), c.want);
  }
}

TEST(TimeTest, ParseReadsFractions) {
  struct Case {
    std::string_view layout;
    std::string value;
    int nanos;
  };
  // Digits past the ninth are dropped without rounding. For .999999999999 this matters beyond the
  // last digit, since rounding up would carry into the next second. The kRFC3339 and kDateTime
  // rows have no fraction in their layout and still read one, because it follows the seconds.
  const Case cases[] = {
      {kRFC3339, "2026-01-02T03:04:05.1234567891234Z", 123456789},  // ninth digit is the last
      {kRFC3339, "2026-01-02T03:04:05,5Z", 500000000},
      {kRFC3339Nano, "2026-01-02T03:04:05Z", 0},
      {kRFC3339Nano, "2026-01-02T03:04:05.999999999999Z", 999999999},
      {kRFC3339Nano, "2026-01-02T03:04:05,25Z", 250000000},
      {"15:04:05.000", "03:04:05.120", 120000000},
      {"15:04:05,000", "03:04:05.120", 120000000},  // either separator is read
      {kDateTime, "2026-01-02 03:04:05.000000001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MustParse(c.layout, c.value).Nanosecond(), c.nanos);
  }
}

TEST(TimeTest, LeapYearsAndFebruary29) {
  EXPECT_EQ(MustParse(kDateOnly, "2024-02-29").Unix(), 1709164800);
  EXPECT_EQ(MustParse(kDateOnly, "2000-02-29").Format(kDateOnly), "2000-02-29");
  EXPECT_EQ(MustParse(kDateOnly, "1600-02-29").Unix(), -11670998400);
  // Parse refuses a day its month does not have, where Date() would carry it into the next month.
  // 1900 and 2100 are divisible by 100 but not by 400, so they are common years, unlike 1600 and
  // 2000 above.
  for (const char* value : {"2023-02-29", "1900-02-29", "2100-02-29", "2024-02-30", "2024-04-31"}) {
    SCOPED_TRACE(value);
    Result<Time> t = Parse(kDateOnly, value);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), "parsing time \"" + std::string(value) + "\": day out of range");
  }

  EXPECT_EQ(MustDate(2024, 12, 31).YearDay(), 366);
  EXPECT_EQ(MustDate(2023, 12, 31).YearDay(), 365);
  // 31 days of January and 29 of February put March 1 of a leap year at day 61; in a common year
  // it would be day 60.
  EXPECT_EQ(MustDate(2024, 3, 1).YearDay(), 61);
  EXPECT_EQ(MustDate(2023, 2, 29).Format(kDateOnly), "2023-03-01");  // Date normalises
  // Moving the year gives February 29 of 2025, a day that does not exist, and it carries to March
  // 1. Four years on, the day exists and is kept.
  EXPECT_EQ(MustDate(2024, 2, 29).AddDate(1, 0, 0).Format(kDateOnly), "2025-03-01");
  EXPECT_EQ(MustDate(2024, 2, 29).AddDate(4, 0, 0).Format(kDateOnly), "2028-02-29");
  EXPECT_EQ(MustDate(2024, 2, 28).Add(Duration::kHour * 24).Format(kDateOnly), "2024-02-29");
  EXPECT_EQ(MustDate(2023, 2, 28).Add(Duration::kHour * 24).Format(kDateOnly), "2023-03-01");
}

TEST(TimeTest, DateNormalisesAndAppliesOffset) {
  struct Case {
    Time t;
    std::string want;
  };
  // Month 0 is the December before, so month -11 is eleven further back, January 2025. In the row
  // with 90 minutes and 61 seconds both fields carry: 61 s is 1 min 1 s, which makes 91 min, or
  // 01:31:01. A nanosecond of -1 borrows through every field up to the year.
  const Case cases[] = {
      {MustDate(2026, 13, 1), "2027-01-01T00:00:00Z"},
      {MustDate(2026, 0, 1), "2025-12-01T00:00:00Z"},
      {MustDate(2026, -11, 1), "2025-01-01T00:00:00Z"},
      {MustDate(2026, 1, 0), "2025-12-31T00:00:00Z"},
      {MustDate(2026, 3, 1, -1), "2026-02-28T23:00:00Z"},
      {MustDate(2026, 1, 1, 24), "2026-01-02T00:00:00Z"},
      {MustDate(2026, 1, 1, 0, 0, 0, -1), "2025-12-31T23:59:59.999999999Z"},
      {MustDate(2026, 1, 1, 0, 0, 0, 1500000000), "2026-01-01T00:00:01.5Z"},
      {MustDate(2026, 1, 1, 0, 90, 61), "2026-01-01T01:31:01Z"},
      {MustDate(2026, 1, 2, 3, 4, 5, 0, 7200), "2026-01-02T03:04:05+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.Format(kRFC3339Nano), c.want);
  }
  EXPECT_EQ(MustDate(2026, 1, 2, 3, 4, 5, 0, 7200).Unix(), 1767315845);
  // January 31 plus a month is first read as February 31. February 2026 has 28 days, so the three
  // days left over lead to March 3; the result is not pinned to the end of February.
  EXPECT_EQ(MustDate(2026, 1, 31).AddDate(0, 1, 0).Format(kDateOnly), "2026-03-03");
  EXPECT_EQ(MustDate(2026, 10, 31).AddDate(0, 1, 0).Format(kDateOnly), "2026-12-01");
  EXPECT_EQ(MustDate(2026, 1, 1).AddDate(0, 0, -1).Format(kDateOnly), "2025-12-31");
  // AddDate works on the wall clock at the time's own offset.
  const Time late = MustDate(2026, 1, 31, 23, 30, 0, 0, -3600);
  // In UTC this start is already February 1 at 00:30. The result keeps both the 23:30 reading and
  // the offset of -01:00.
  EXPECT_EQ(late.AddDate(0, 0, 1).Format(kRFC3339), "2026-02-01T23:30:00-01:00");
}

TEST(TimeTest, YearOneAndYear9999RoundTrip) {
  const char* const values[] = {
      "0001-01-01T00:00:00Z",           "0001-01-01T00:00:00.000000001Z",
      "0001-12-31T23:59:59+01:00",      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59-23:59",
      "1969-12-31T23:59:59.999999999Z", "1970-01-01T00:00:00Z",
  };
  // Parsing and formatting must give back the same text. The row at -23:59 is an instant in year
  // 10000 in UTC, 10000-01-01T23:58:59Z, yet shows as 9999 at its own offset. The one just before
  // 1970 is held as second -1 plus 999999999 ns, because nanoseconds count forward even before the
  // epoch.
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(MustParse(kRFC3339Nano, value).Format(kRFC3339Nano), value);
  }
  EXPECT_EQ(MustParse(kRFC3339, "9999-12-31T23:59:59Z").Unix(), 253402300799);
  EXPECT_EQ(MustParse(kRFC3339, "9999-12-31T23:59:59Z").Weekday(), 5);  // a Friday
  EXPECT_EQ(MustParse(kRFC3339, "0000-01-01T00:00:00Z").Year(), 0);
}

TEST(TimeTest, YearsOutsideFourDigitsFormatWithoutFailing) {
  EXPECT_EQ(MustDate(10000, 1, 1).Format(kRFC3339), "10000-01-01T00:00:00Z");
  // Years are padded to four digits after the sign, so -1 becomes -0001; longer years simply take
  // more room.
  EXPECT_EQ(MustDate(-1, 1, 1).Format(kRFC3339), "-0001-01-01T00:00:00Z");
  // The two-digit year is taken from the magnitude: a plain remainder of -1 would bring a minus
  // sign into the text.
  EXPECT_EQ(MustDate(-1, 1, 1).Format("06"), "01");
  EXPECT_EQ(MustDate(-12345, 6, 7).Format(kDateOnly), "-12345-06-07");
  // Year 0 is divisible by 400 and so a leap year, which makes February 29 the day before its
  // March 1.
  EXPECT_EQ(MustDate(0, 3, 1).Add(-Duration::kNanosecond).Format(kDateOnly), "0000-02-29");
  EXPECT_EQ(MustDate(2147483647, 12, 31).Format(kDateOnly), "2147483647-12-31");
  // The lowest int is written as a difference because 2147483648 without its sign does not fit an
  // int.
  EXPECT_EQ(MustDate(-2147483647 - 1, 1, 1).Year(), -2147483648LL);

  // The extremes of the representation still have a calendar reading. The
  // expected dates were found by reducing the day count modulo 400 years
  // (146097 days) into the range another calendar implementation covers.
  const Time max = Time::Unix(kInt64Max, 999999999);
  EXPECT_EQ(max.Format(kRFC3339Nano), "292277026596-12-04T15:30:07.999999999Z");
  EXPECT_EQ(max.Year(), 292277026596LL);
  const Time min = Time::Unix(kInt64Min, 0);
  EXPECT_EQ(min.Format(kRFC3339Nano), "-292277022657-01-27T08:29:52Z");
  // The seconds are already at the lower end of int64, so adding -86400 to them directly would
  // overflow. The reading has to be worked out without forming that sum, and the next line asks
  // the same at the upper end.
  EXPECT_EQ(min.In(-86400).Format(kDateOnly), "-292277022657-01-26");
  EXPECT_EQ(max.In(86400).Format(kDateOnly), "292277026596-12-05");
  // From here on the results would lie beyond the int64 range of seconds. Add and AddDate must
  // stay at the bound, since a wrapped sum would jump to the other end of time.
  EXPECT_EQ(max.Add(Duration::kHour).Unix(), kInt64Max);
  EXPECT_EQ(min.Add(-Duration::kHour).Unix(), kInt64Min);
  EXPECT_EQ(max.AddDate(1, 0, 0).Unix(), kInt64Max);
  EXPECT_EQ(min.AddDate(-1, 0, 0).Unix(), kInt64Min);
}

TEST(TimeTest, CalendarIsContinuous) {
  // Walking day by day over 1200 years around the epoch and the zero time,
  // every day follows the previous one and Date() maps it back.
  constexpr int64_t kCycle = int64_t{86400} * 146097;  // 400 years
  // The walks start in the years -399 and 1570, one full cycle before the zero time and before the
  // epoch. A cycle is 12622780800 seconds, more than 32 bits hold, hence the int64_t in its
  // product.
  for (int64_t start : {int64_t{-62135596800} - kCycle, -kCycle}) {
    Time t = Time::Unix(start, 0);
    int64_t year = t.Year();
    int month = t.Month();
    int day = t.Day();
    for (int i = 0; i < 3 * 146097; ++i) {
      const Time next = t.Add(Duration::kHour * 24);
      const bool same_month = next.Day() == day + 1 && next.Month() == month;
      // The new month starts at day 1 and is either the next number or January after December.
      // That wrap is also the one step at which the year may grow, as the check of the year below
      // requires.
      const bool next_month =
          next.Day() == 1 && (next.Month() == month + 1 || (month == 12 && next.Month() == 1));
      // ASSERT ends the test at the first break. A walk takes 438291 steps, and one wrong day
      // could otherwise repeat its failure through all the later ones.
      ASSERT_TRUE(same_month || next_month) << t.Format(kDateOnly);
      ASSERT_EQ(next.Year(), month == 12 && next.Month() == 1 ? year + 1 : year);
      ASSERT_EQ(next.Weekday(), (t.Weekday() + 1) % 7);
      t = next;
      year = t.Year();
      month = t.Month();
      day = t.Day();
      // Mapping back through Date() is sampled at one day in 997, which gives 440 samples in a
      // walk. The cast to int loses nothing, as the years stay between -399 and 2770.
      if (i % 997 == 0) {
        ASSERT_EQ(MustDate(static_cast<int>(year), month, day), t);
      }
    }
  }
}

TEST(TimeTest, FormatsStandardLayouts) {
  // Apart from the year and its weekday this is the reference time itself, at -07:00. Many outputs
  // therefore equal their layout, and an element copied as plain text would go unnoticed in them.
  const Time t = MustDate(2026, 1, 2, 15, 4, 5, 123456789, -25200);
  // Differs from the reference time in all its fields, so its rows show that elements are really
  // replaced. Hour 0 also tests the 12-hour clock, where midnight is 12 and AM.
  const Time morning = MustDate(2009, 11, 8, 0, 7, 9, 0, 0);
  struct Case {
    Time t;
    std::string_view layout;
    std::string want;
  };
  // How a layout splits into elements decides several rows. "_2006" is an underscore and a year,
  // not the padded day "_2". In ".991" the nines are followed by a digit, so ".99" is text and "1"
  // is the month, giving ".9911" in November. "__2" pads the day of the year to three columns, so
  // day 5 has two spaces. At offset 0 the Z forms give "Z" while "-07:00" still gives "+00:00".
  const Case cases[] = {
      {t, kLayout, "01/02 03:04:05PM '26 -0700"},
      {t, kANSIC, "Fri Jan  2 15:04:05 2026"},
      {t, kUnixDate, "Fri Jan  2 15:04:05 -0700 2026"},
      {t, kRubyDate, "Fri Jan 02 15:04:05 -0700 2026"},
      {t, kRFC822, "02 Jan 26 15:04 -0700"},
      {t, kRFC822Z, "02 Jan 26 15:04 -0700"},
      {t, kRFC850, "Friday, 02-Jan-26 15:04:05 -0700"},
      {t, kRFC1123, "Fri, 02 Jan 2026 15:04:05 -0700"},
      {t, kRFC1123Z, "Fri, 02 Jan 2026 15:04:05 -0700"},
      {t, kRFC3339, "2026-01-02T15:04:05-07:00"},
      {t, kRFC3339Nano, "2026-01-02T15:04:05.123456789-07:00"},
      {t, kKitchen, "3:04PM"},
      {t, kStampMilli, "Jan  2 15:04:05.123"},
      {t, kStampMicro, "Jan  2 15:04:05.123456"},
      {t, kStampNano, "Jan  2 15:04:05.123456789"},
      {t, kDateTime, "2026-01-02 15:04:05"},
      {t, kTimeOnly, "15:04:05"},
      {t, "Monday, January 2, 2006", "Friday, January 2, 2026"},
      {t, "Z0700 Z07 Z07:00:00 Z070000 -07", "-0700 -07 -07:00:00 -070000 -07"},
      {t, "002 __2 _2", "002   2  2"},
      {t, "pm PM 03 3", "pm PM 03 3"},
      {t, "Month Jan", "Month Jan"},  // "Mon" before a lower-case letter is text
      {t, "Janet", "Janet"},
      {t, "x_2006y", "x_2026y"},
      {t, ".99x .009", ".12x .009"},  // a run followed by another digit is text
      {MustDate(2009, 11, 8), ".991", ".9911"},
      {morning, kKitchen, "12:07AM"},
      {morning, "3:04pm 002 __2 01/_2", "12:07am 312 312 11/ 8"},
      {morning, "Z07:00 Z0700 Z07 MST -07:00", "Z Z Z UTC +00:00"},
      {MustDate(2009, 11, 8, 12, 0, 0), "3PM", "12PM"},
      {MustDate(2009, 1, 5, 0, 0, 0), "__2", "  5"},
      {MustDate(2009, 1, 5, 0, 0, 0, 0, 19800), "MST -07:00:00", "+0530 +05:30:00"},
      {MustDate(2009, 1, 5, 0, 0, 0, 0, -3661), "-07:00:00 Z070000", "-01:01:01 -010101"},
      // Under a minute west, the sign comes from the whole minutes.
      {MustDate(2009, 1, 5, 0, 0, 0, 0, -30), "-07:00:00", "+00:00:-30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(c.t.Format(c.layout), c.want);
  }
}

TEST(TimeTest, ParsesStandardLayouts) {
  struct Case {
    std::string_view layout;
    std::string value;
    std::string want;  // by kRFC3339Nano
    int offset;
  };
  // Two-digit years split between 68 and 69: 68 is 2068 and 69 is 1969. Day 060 is February 29 in
  // 2024 but March 1 in 2023, so a day of the year can be resolved only once the year is known. On
  // the 12-hour clock 12 AM becomes hour 0 and 12 PM stays 12. Layouts without a date fall on
  // January 1 of year 0.
  const Case cases[] = {
      {kANSIC, "Fri Jan  2 15:04:05 2026", "2026-01-02T15:04:05Z", 0},
      {kANSIC, "Fri Jan 2 15:04:05 2026", "2026-01-02T15:04:05Z", 0},
      {kRubyDate, "Fri Jan 02 15:04:05 -0700 2026", "2026-01-02T15:04:05-07:00", -25200},
      {kRFC1123Z, "Fri, 02 Jan 2026 15:04:05 +0130", "2026-01-02T15:04:05+01:30", 5400},
      {kRFC1123, "Fri, 02 Jan 2026 15:04:05 UTC", "2026-01-02T15:04:05Z", 0},
      {kRFC1123, "Fri, 02 Jan 2026 15:04:05 MST", "2026-01-02T15:04:05Z", 0},
      {kRFC1123, "Fri, 02 Jan 2026 15:04:05 GMT+3", "2026-01-02T15:04:05+03:00", 10800},
      {kRFC1123, "Fri, 02 Jan 2026 15:04:05 GMT-11", "2026-01-02T15:04:05-11:00", -39600},
      {kRFC850, "Friday, 02-Jan-26 15:04:05 PST", "2026-01-02T15:04:05Z", 0},
      {kRFC822Z, "02 Jan 69 15:04 +0000", "1969-01-02T15:04:00Z", 0},
      {kRFC822Z, "02 Jan 68 15:04 +0000", "2068-01-02T15:04:00Z", 0},
      {kKitchen, "3:04PM", "0000-01-01T15:04:00Z", 0},
      {kKitchen, "12:04AM", "0000-01-01T00:04:00Z", 0},
      {kKitchen, "12:04PM", "0000-01-01T12:04:00Z", 0},
      {"3:04pm", "11:59am", "0000-01-01T11:59:00Z", 0},
      {kDateOnly, "2026-01-02", "2026-01-02T00:00:00Z", 0},
      {kTimeOnly, "23:59:59", "0000-01-01T23:59:59Z", 0},
      {"Jan 2 2006", "jAN 9 2026", "2026-01-09T00:00:00Z", 0},  // names ignore case
      {"January 2 2006", "SEPTEMBER 30 2026", "2026-09-30T00:00:00Z", 0},
      {"Monday 2006-01-02", "sunday 2026-01-02", "2026-01-02T00:00:00Z", 0},  // weekday unchecked
      {"2006-002", "2024-060", "2024-02-29T00:00:00Z", 0},
      {"2006-002", "2023-060", "2023-03-01T00:00:00Z", 0},
      {"2006 __2", "2024   1", "2024-01-01T00:00:00Z", 0},
      {"2006-01-02 002", "2024-12-31 366", "2024-12-31T00:00:00Z", 0},
      {"2006-01-02 15:04:05 -07:00:00", "2026-01-02 03:04:05 +01:02:03",
       "2026-01-02T03:04:05+01:02", 3723},
      {"2006-01-02 15:04:05 -070000", "2026-01-02 03:04:05 -010203", "2026-01-02T03:04:05-01:02",
       -3723},
      {"2006-01-02 15 Z07", "2026-01-02 03 +05", "2026-01-02T03:00:00+05:00", 18000},
      {"2006-01-02 15 Z07", "2026-01-02 03 Z", "2026-01-02T03:00:00Z", 0},
      {"2006-01-02  15", "2026-01-02 03", "2026-01-02T03:00:00Z", 0},  // spaces match runs
      {"2006-01-02 15", "2026-01-02     03", "2026-01-02T03:00:00Z", 0},
      {"_2006", "_2026", "2026-01-01T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Time t = MustParse(c.layout, c.value);
    EXPECT_EQ(t.Format(kRFC3339Nano), c.want);
    // The offset is checked apart from the text because the text can lose part of it: +01:02:03 is
    // 3723 seconds, but the Z07:00 element writes just +01:02.
    EXPECT_EQ(t.Offset(), c.offset);
  }
  // The layout-language round trip for a time with an offset.
  const Time t = MustDate(2026, 7, 4, 9, 8, 7, 6000, -34200);
  // Texts are compared here, not Times, because these layouts do not all keep the whole value:
  // kRubyDate drops the fraction, and kStampNano drops the year and the offset. What a layout does
  // write must survive being read back.
  for (std::string_view layout : {kRFC3339Nano, kRubyDate, kRFC1123Z, kStampNano}) {
    SCOPED_TRACE(layout);
    const std::string text = t.Format(layout);
    EXPECT_EQ(MustParse(layout, text).Format(layout), text);
  }
}

TEST(TimeTest, ParseErrorsHaveExactTexts) {
  // `message` is the complete error text. Raw string literals hold it, so an escape such as \xc3
  // in an expected text is four visible characters, while the same escape in a `value` is one
  // byte.
  struct Case {
    std::string_view layout;
    std::string value;
    std::string message;
  };
  // A text that does not fit is reported with the rest of the input from the fault onwards. Within
  // a literal the matching part is consumed first: for " at " against " an 15" the value part is
  // "n 15", yet the layout part stays the whole " at ". A field that reads well but is too large
  // gets the short form. Hour 24 and second 60 are refused here although Date() and FromTm() carry
  // them. Day 060 of 2024 is February 29, so it contradicts both month 01 and day 28.
  const Case cases[] = {
      {kRFC3339Nano, "yesterday",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "yesterday" as "2006")"},
      {kRFC3339, "2026-13-01T00:00:00Z",
       R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {kRFC3339, "2026-00-01T00:00:00Z",
       R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {kRFC3339, "2026-01-32T00:00:00Z",
       R"(parsing time "2026-01-32T00:00:00Z": day out of range)"},
      {kRFC3339, "2026-01-00T00:00:00Z",
       R"(parsing time "2026-01-00T00:00:00Z": day out of range)"},
      {kRFC3339, "2026-01-02T24:00:00Z",
       R"(parsing time "2026-01-02T24:00:00Z": hour out of range)"},
      {kRFC3339, "2026-01-02T23:60:00Z",
       R"(parsing time "2026-01-02T23:60:00Z": minute out of range)"},
      {kRFC3339, "2026-01-02T23:59:60Z",
       R"(parsing time "2026-01-02T23:59:60Z": second out of range)"},
      {kRFC3339, "2026-01-02T00:00:00+24:00",
       R"(parsing time "2026-01-02T00:00:00+24:00": time zone offset hour out of range)"},
      {kRFC3339, "2026-01-02T00:00:00-24:00",
       R"(parsing time "2026-01-02T00:00:00-24:00": time zone offset hour out of range)"},
      {kRFC3339, "2026-01-02T00:00:00+00:60",
       R"(parsing time "2026-01-02T00:00:00+00:60": time zone offset minute out of range)"},
      {"2006-01-02T15:04:05Z07:00:00", "2026-01-02T00:00:00+01:00:60",
       R"(parsing time "2026-01-02T00:00:00+01:00:60": time zone offset second out of range)"},
      {kKitchen, "13:00PM", R"(parsing time "13:00PM": hour out of range)"},
      {"2006-002", "2023-366", R"(parsing time "2023-366": day-of-year out of range)"},
      {"2006-002", "2023-000", R"(parsing time "2023-000": day-of-year out of range)"},
      {"2006-01-002", "2024-01-060",
       R"(parsing time "2024-01-060": day-of-year does not match month)"},
      {"2006-01-02 002", "2024-02-28 060",
       R"(parsing time "2024-02-28 060": day-of-year does not match day)"},
      {"15:04:05.000", "01:02:03.-12",
       R"(parsing time "01:02:03.-12": fractional second out of range)"},
      {kDateOnly, "2026-01-02 x", R"(parsing time "2026-01-02 x": extra text: " x")"},
      {kRFC3339, "2026-01-02T00:00:00Zjunk",
       R"(parsing time "2026-01-02T00:00:00Zjunk": extra text: "junk")"},
      {kRFC3339, "2026/01/02T00:00:00Z",
       R"(parsing time "2026/01/02T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/02T00:00:00Z" as "-")"},
      {kRFC3339, "2026-1-02T00:00:00Z",
       R"(parsing time "2026-1-02T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T00:00:00Z" as "01")"},
      {kRFC3339, "2026-01-02T00:00:00",
       R"(parsing time "2026-01-02T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {kRFC3339, "2026-01-02T00:00:00+0200",
       R"(parsing time "2026-01-02T00:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {kRFC3339, "2026-01-02T00:00:00*02:00",
       R"(parsing time "2026-01-02T00:00:00*02:00" as "2006-01-02T15:04:05Z07:00": cannot parse "*02:00" as "Z07:00")"},
      {kRFC3339, "2026-01-02 00:00:00Z",
       R"(parsing time "2026-01-02 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {kRFC1123, "Fri, 02 Jan 2026 15:04:05 ABCDEF",
       R"(parsing time "Fri, 02 Jan 2026 15:04:05 ABCDEF" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "ABCDEF" as "MST")"},
      {"Jan 2006", "Foo 2026",
       R"(parsing time "Foo 2026" as "Jan 2006": cannot parse "Foo 2026" as "Jan")"},
      {"2006 at 15", "2026 an 15",
       R"(parsing time "2026 an 15" as "2006 at 15": cannot parse "n 15" as " at ")"},
      {"15:04:05.000", "01:02:03.12",
       R"(parsing time "01:02:03.12" as "15:04:05.000": cannot parse ".12" as ".000")"},
      {kKitchen, "3:04XM", R"(parsing time "3:04XM" as "3:04PM": cannot parse "XM" as "PM")"},
      {kRFC3339, std::string(kRFC3339),
       R"(parsing time "2006-01-02T15:04:05Z07:00": extra text: "07:00")"},
      {"", "x", R"(parsing time "x": extra text: "x")"},
      // Quoting escapes quotes, backslashes, control and non-ASCII bytes.
      {kDateOnly, "2026-01-02\"\u00e9\\\n",
       R"(parsing time "2026-01-02\"\xc3\xa9\\\x0a": extra text: "\"\xc3\xa9\\\x0a")"},
      {kDateOnly, "\xff", R"(parsing time "\xff" as "2006-01-02": cannot parse "\xff" as "2006")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Time> t = Parse(c.layout, c.value);
    // Should the parse succeed against expectation, the time it read is printed. The dereference
    // is evaluated in that case alone, when there is a value to read.
    ASSERT_FALSE(t.has_value()) << t->Format(kRFC3339Nano);
    EXPECT_EQ(t.error().Message(), c.message);
  }
}

// A stored or exported time is refused wherever the layout parser is laxer
// than RFC 3339 and read like Parse wherever both agree.
TEST(TimeTest, ParseRFC3339AcceptsOnlyTheRFCForm) {
  // An empty `utc` marks a row that must be refused, and only then is `message` compared.
  struct Case {
    std::string value;
    std::string utc;      // the instant read, by kRFC3339Nano in UTC; "" when refused
    std::string message;  // the refusal
  };
  // The accepted offsets reach 23:59 both ways: 09:01 at +23:59 is 09:02 UTC the day before, and
  // at -23:59 it is 09:00 the day after. -00:00 reads as offset 0. The refusals quote the kRFC3339
  // layout, though a comma is reported alone, against a "." that this layout does not contain. A
  // one-digit hour fails as the hour when more text follows, but as a missing ":" when the text
  // ends there.
  const Case cases[] = {
      {"2026-01-02T09:01:00Z", "2026-01-02T09:01:00Z", ""},
      {"2026-01-02T09:01:02.25Z", "2026-01-02T09:01:02.25Z", ""},
      {"2026-01-02T09:01:02.1234567891Z", "2026-01-02T09:01:02.123456789Z", ""},
      {"2026-01-02T09:01:00+23:59", "2026-01-01T09:02:00Z", ""},
      {"2026-01-02T09:01:00-23:59", "2026-01-03T09:00:00Z", ""},
      {"2026-01-02T09:01:00-00:00", "2026-01-02T09:01:00Z", ""},
      {"2026-01-02T9:01:00Z", "",
       R"(parsing time "2026-01-02T9:01:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "9:01:00Z" as "15")"},
      {"2026-01-02T09:01:02,25Z", "",
       R"(parsing time "2026-01-02T09:01:02,25Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2026-01-02T09:01:00+00:60", "",
       R"(parsing time "2026-01-02T09:01:00+00:60": time zone offset minute out of range)"},
      {"2026-01-02T09:01:00+24:00", "",
       R"(parsing time "2026-01-02T09:01:00+24:00": time zone offset hour out of range)"},
      {"2026-01-02T09:1:00Z", "",
       R"(parsing time "2026-01-02T09:1:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1:00Z" as "04")"},
      {"2026-01-02T09:01:00+1:00", "",
       R"(parsing time "2026-01-02T09:01:00+1:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+1:00" as "Z07:00")"},
      {"2026-01-02T09:01:00z", "",
       R"(parsing time "2026-01-02T09:01:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-01-02T9", "",
       R"(parsing time "2026-01-02T9" as "2006-01-02T15:04:05Z07:00": cannot parse "" as ":")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Time> t = ParseRFC3339(c.value);
    if (c.utc.empty()) {
      ASSERT_FALSE(t.has_value()) << t->Format(kRFC3339Nano);
      EXPECT_EQ(t.error().Message(), c.message);
      EXPECT_NE(As<ParseError>(t.error()), nullptr);
      // A refused row holds no value, so the checks below, which dereference the result, must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->UTC().Format(kRFC3339Nano), c.utc);
    // What the strict parser accepts must equal what Parse reads, offset included, so the two can
    // differ in which texts they take but not in their meaning.
    EXPECT_EQ(*t, MustParse(kRFC3339, c.value));
  }
}

TEST(TimeTest, ParseErrorCarriesItsParts) {
  Result<Time> t = Time::Parse(kRFC3339, "2026-01-02Tnoon");
  ASSERT_FALSE(t.has_value());
  const ParseError* p = As<ParseError>(t.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->layout, kRFC3339);
  EXPECT_EQ(p->value, "2026-01-02Tnoon");
  // The layout element is the single one that failed, while the value part is all the input left
  // at that point. The date and the "T" before it had already matched.
  EXPECT_EQ(p->layout_elem, "15");
  EXPECT_EQ(p->value_elem, "noon");
  EXPECT_EQ(p->message, "");

  Result<Time> range = Parse(kRFC3339, "2026-13-01T00:00:00Z");
  ASSERT_FALSE(range.has_value());
  p = As<ParseError>(range.error());
  ASSERT_NE(p, nullptr);
  // The text starts with a colon and a space because it is appended directly to the quoted value
  // in the error message.
  EXPECT_EQ(p->message, ": month out of range");
}

TEST(TimeTest, UnixConversions) {
  EXPECT_EQ(Time::Unix(0, -1).Format(kRFC3339Nano), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Unix(1, 1500000000).Format(kRFC3339Nano), "1970-01-01T00:00:02.5Z");
  // One second less 2.5 is -1.5, held as second -2 plus 500000000 ns. Carrying has to round the
  // seconds down so that the nanoseconds end up in [0, 1e9).
  EXPECT_EQ(Time::Unix(1, -2500000000).Format(kRFC3339Nano), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(Time::Unix(kInt64Max, 1000000000).Unix(), kInt64Max);  // the carry saturates
  EXPECT_EQ(Time::UnixMilli(-1).Format(kRFC3339Nano), "1969-12-31T23:59:59.999Z");
  // Held as second -1 plus 999 ms, which has to add up to -1000 + 999 = -1 again on the way out.
  EXPECT_EQ(Time::UnixMilli(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::UnixMilli(1767315845120).Format(kRFC3339Nano), "2026-01-02T01:04:05.12Z");
  EXPECT_EQ(Time::UnixMicro(-1).UnixMicro(), -1);

  const Time t = MustParse(kRFC3339Nano, "2026-01-02T03:04:05.123456789+02:00");
  EXPECT_EQ(t.Unix(), 1767315845);
  // Coarser counts drop the finer digits: .123456789 leaves 123 milliseconds, and 123456
  // microseconds on the next line.
  EXPECT_EQ(t.UnixMilli(), 1767315845123);
  EXPECT_EQ(t.UnixMicro(), 1767315845123456);
  EXPECT_EQ(t.UnixNano(), 1767315845123456789);
  // Unix() builds a Time at offset 0, so it equals the UTC form and not `t` itself, which carries
  // 7200.
  EXPECT_EQ(Time::Unix(t.Unix(), t.Nanosecond()), t.UTC());

  // Beyond the int64 nanosecond range (about 1678..2262) the counts clamp.
  EXPECT_EQ(Time().UnixNano(), kInt64Min);
  EXPECT_EQ(MustDate(2263, 1, 1).UnixNano(), kInt64Max);
  // 9214646400 seconds in nanoseconds is still below the int64 limit of about 9.223e18, so this
  // count is exact and must not clamp, unlike the one a year later.
  EXPECT_EQ(MustDate(2262, 1, 1).UnixNano(), 9214646400000000000);
  EXPECT_EQ(Time::Unix(kInt64Max, 0).UnixMilli(), kInt64Max);
}

TEST(TimeTest, AddAndSub) {
  const Time t = MustParse(kRFC3339Nano, "2026-01-02T03:04:05.9+02:00");
  // .9 s plus .1 s fills the second: the nanoseconds go back to 0 and the seconds rise to 06,
  // which also removes the fraction from the text.
  EXPECT_EQ(t.Add(Duration::kMillisecond * 100).Format(kRFC3339Nano), "2026-01-02T03:04:06+02:00");
  EXPECT_EQ(t.Add(-Duration::kHour * 4).Format(kRFC3339Nano), "2026-01-01T23:04:05.9+02:00");
  EXPECT_EQ(t.Add(Duration::kHour * 24 * 365).Format(kDateOnly), "2027-01-02");
  // Adding the longest duration leads to about the year 2318, past what UnixNano() can hold. Sub
  // has to work from seconds and nanoseconds separately; a difference of two UnixNano() values
  // would clamp and come out too short.
  EXPECT_EQ(t.Add(Duration::kMax).Sub(t), Duration::kMax);
  EXPECT_EQ(t.Add(Duration::kMin).Sub(t), Duration::kMin);

  const Time u = MustParse(kRFC3339, "2026-01-02T01:04:05Z");
  EXPECT_EQ(t.Sub(u), Duration::kMillisecond * 900);
  // The seconds of both times are equal, so the sign comes from the nanoseconds alone: 0 -
  // 900000000.
  EXPECT_EQ(u.Sub(t), -Duration::kMillisecond * 900);
  EXPECT_TRUE(u.Before(t));
  EXPECT_TRUE(t.After(u));
  EXPECT_EQ(u.Compare(t), -1);
  EXPECT_EQ(t.Compare(u), 1);

  // Spans beyond about 292 years clamp.
  EXPECT_EQ(Time().Sub(u), Duration::kMin);
  EXPECT_EQ(u.Sub(Time()), Duration::kMax);
  EXPECT_EQ(MustDate(2262, 1, 1).Sub(Time::Unix(0, 0)), Duration::FromNanos(9214646400000000000));
}

TEST(TimeTest, TruncateAndRoundCountFromTheZeroTime) {
  const Time t = MustParse(kRFC3339Nano, "2026-01-07T10:31:45.5+02:00");  // a Wednesday
  EXPECT_EQ(t.Truncate(Duration::kHour).Format(kRFC3339Nano), "2026-01-07T10:00:00+02:00");
  EXPECT_EQ(t.Truncate(Duration::kSecond).Format(kRFC3339Nano), "2026-01-07T10:31:45+02:00");
  // A day is a UTC day, shown at the time's offset.
  EXPECT_EQ(t.Truncate(Duration::kHour * 24).Format(kRFC3339), "2026-01-07T02:00:00+02:00");
  // Weeks start on Monday, as the zero time did.
  EXPECT_EQ(t.Truncate(Duration::kHour * 24 * 7).UTC().Format("Mon 2006-01-02T15"),
            "Mon 2026-01-05T00");
  // Zero and negative durations have no multiples to round to, so the time comes back unchanged,
  // fraction and offset included.
  EXPECT_EQ(t.Truncate(Duration()), t);
  EXPECT_EQ(t.Truncate(-Duration::kHour), t);

  // 45.5 s is exactly halfway and goes up to 46. The minute below goes up because 45.5 s is past
  // its middle, and the hour because 31:45.5 is past 30 minutes.
  EXPECT_EQ(t.Round(Duration::kSecond).Format(kRFC3339Nano), "2026-01-07T10:31:46+02:00");
  EXPECT_EQ(t.Round(Duration::kMinute).Format(kRFC3339Nano), "2026-01-07T10:32:00+02:00");
  EXPECT_EQ(t.Round(Duration::kHour).Format(kRFC3339Nano), "2026-01-07T11:00:00+02:00");

  // Before the zero time the remainder is still taken downwards.
  const Time before = Time().Add(-Duration::kMinute * 90);
  // The time is 22:30 on the last day of year 0, or -90 minutes from the zero time. A remainder
  // taken towards zero would lead to 23:00; rounding down must reach 22:00. The same 22:30 is
  // halfway between two hours, so Round goes up to 23:00.
  EXPECT_EQ(before.Truncate(Duration::kHour).Format(kRFC3339), "0000-12-31T22:00:00Z");
  EXPECT_EQ(before.Round(Duration::kHour).Format(kRFC3339), "0000-12-31T23:00:00Z");
}

TEST(TimeTest, CalendarFields) {
  const Time t = MustParse(kRFC3339Nano, "2026-03-01T00:30:15.25-01:00");
  EXPECT_EQ(t.Year(), 2026);
  EXPECT_EQ(t.Month(), 3);
  EXPECT_EQ(t.Day(), 1);
  EXPECT_EQ(t.Hour(), 0);
  EXPECT_EQ(t.Minute(), 30);
  EXPECT_EQ(t.Second(), 15);
  EXPECT_EQ(t.YearDay(), 60);
  EXPECT_EQ(t.Weekday(), 0);  // a Sunday
  // The other fields are read at -01:00; UTC is an hour ahead, so hour 0 becomes hour 1.
  EXPECT_EQ(t.UTC().Hour(), 1);
  // Two hours further west the clock passes back over midnight, which takes the day, and here the
  // month too, to February 28.
  EXPECT_EQ(t.In(-3 * 3600).Format(kRFC3339), "2026-02-28T22:30:15-03:00");
  EXPECT_EQ(MonthName(t.Month()), "March");
  EXPECT_EQ(WeekdayName(t.Weekday()), "Sunday");
  // A month outside 1..12 gives an empty name, so a caller can pass an unchecked number without
  // reading past the names.
  EXPECT_EQ(MonthName(13), "");
}

}  // namespace
}  // namespace tevu::base
