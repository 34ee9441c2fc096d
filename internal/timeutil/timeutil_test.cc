/*
 * Checks that FormatTime and ParseTime agree on one UTC text form, in both directions, and that
 * ParseTime refuses text outside RFC 3339.
 */
#include "internal/timeutil/timeutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tevu::timeutil {
namespace {

// The offset is in seconds east of UTC: 03:04:05 with 2 * 3600 is the instant 01:04:05Z.
base::Time At(int y, int mo, int d, int h, int mi, int s, int ns, int offset) {
  return base::Time::Date(y, mo, d, h, mi, s, ns, offset).value();
}

// The -3600 case crosses midnight and the year: 23:30 on 31 December becomes 00:30 on 1 January.
// The Unix epoch is printed in full, as it is not the zero time.
TEST(FormatTimeTest, Cases) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time(), ""},
      {At(2026, 1, 2, 3, 4, 5, 120'000'000, 2 * 3600), "2026-01-02T01:04:05.12Z"},
      {At(2026, 1, 2, 3, 4, 5, 0, 0), "2026-01-02T03:04:05Z"},
      {At(2026, 1, 2, 3, 4, 5, 1, 0), "2026-01-02T03:04:05.000000001Z"},
      {At(2025, 12, 31, 23, 30, 0, 0, -3600), "2026-01-01T00:30:00Z"},
      {base::Time::Unix(0, 0), "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

TEST(ParseTimeTest, EmptyIsZeroTime) {
  base::Result<base::Time> t = ParseTime("");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->IsZero());
}

TEST(ParseTimeTest, OffsetBecomesSameInstantInUtc) {
  base::Result<base::Time> t = ParseTime("2026-01-02T03:04:05.12+02:00");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Equal compares instants, so the offset is checked separately to show that the result is really
  // held in UTC.
  EXPECT_EQ(t->Offset(), 0);
  EXPECT_TRUE(t->Equal(At(2026, 1, 2, 1, 4, 5, 120'000'000, 0)));
  EXPECT_EQ(FormatTime(*t), "2026-01-02T01:04:05.12Z");
}

// The inputs are already in the form FormatTime writes, in UTC and without trailing zeros, so the
// text must come back unchanged.
TEST(ParseTimeTest, RoundTripsWhatFormatWrote) {
  for (const char* s : {"2026-01-02T01:04:05.12Z", "0001-01-01T00:00:00.000000001Z",
                        "9999-12-31T23:59:59.999999999Z", "2024-02-29T12:00:00.5Z"}) {
    SCOPED_TRACE(s);
    base::Result<base::Time> t = ParseTime(s);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(FormatTime(*t), s);
  }
}

TEST(ParseTimeTest, RefusesWhatIsNoTime) {
  base::Result<base::Time> t = ParseTime("yesterday");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(),
            "parsing time \"yesterday\" as \"2006-01-02T15:04:05.999999999Z07:00\": cannot parse "
            "\"yesterday\" as \"2006\"");
  // A space in place of "T" is refused, and so is a text without a zone.
  EXPECT_FALSE(ParseTime("2026-01-02 03:04:05Z").has_value());
  EXPECT_FALSE(ParseTime("2026-01-02T03:04:05").has_value());
  // Spellings a lax reader takes for an instant are refused.
  for (const char* lax : {"2026-01-02T3:04:05Z", "2026-01-02T03:04:05,25Z",
                          "2026-01-02T03:04:05+00:60", "2026-01-02T03:04:05+24:00"}) {
    SCOPED_TRACE(lax);
    base::Result<base::Time> r = ParseTime(lax);
    ASSERT_FALSE(r.has_value()) << FormatTime(*r);
    // Just the prefix is compared, since the rest of the message depends on the input.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("parsing time \""));
  }
}

}  // namespace
}  // namespace tevu::timeutil
