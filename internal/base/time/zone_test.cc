#include "internal/base/time/zone.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tevu::base {
namespace {

date::sys_info InfoAt(const date::time_zone* z, int64_t unix) {
  return z->get_info(date::sys_seconds(std::chrono::seconds(unix)));
}

TEST(LocateZoneTest, ReadsOffsetsAndAbbreviationsAcrossADaylightSavingChange) {
  struct Case {
    std::string zone;
    int64_t unix;
    int offset;
    std::string abbrev;
  };
  const Case cases[] = {
      // Berlin moved its clocks forward at 01:00 UTC on 29 March 2026.
      {"Europe/Berlin", 1774746000 - 1, 3600, "CET"},  {"Europe/Berlin", 1774746000, 7200, "CEST"},
      {"America/New_York", 1767225600, -18000, "EST"}, {"Asia/Kolkata", 1767225600, 19800, "IST"},
      {"Australia/Sydney", 1767225600, 39600, "AEDT"}, {"UTC", 1767225600, 0, "UTC"},
      {"Etc/GMT+5", 1767225600, -18000, "-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.unix));
    Result<const date::time_zone*> z = LocateZone(c.zone);
    ASSERT_TRUE(z) << z.error().Message();
    ASSERT_NE(*z, nullptr);
    // A link may answer with its target's name ("UTC" is a link to "Etc/UTC" in the IANA
    // text files, a zone of its own in some compiled zoneinfo).
    EXPECT_TRUE((*z)->name().ends_with(c.zone)) << (*z)->name();
    const date::sys_info info = InfoAt(*z, c.unix);
    EXPECT_EQ(info.offset.count(), c.offset);
    EXPECT_EQ(info.abbrev, c.abbrev);
  }
}

TEST(LocateZoneTest, FailsForNamesTheDataDoesNotHold) {
  for (const std::string name : {"No/Such_Zone", "", "europe/berlin", "Local"}) {
    SCOPED_TRACE(name);
    Result<const date::time_zone*> z = LocateZone(name);
    ASSERT_FALSE(z);
    EXPECT_FALSE(z.error().Message().empty());
  }
}

TEST(LocateZoneTest, ZoneDataSitsBesideTheExecutableOnWindowsOnly) {
#ifdef _WIN32
  const std::string dir = ZoneDataDir();
  EXPECT_TRUE(dir.ends_with("\\tzdata")) << dir;
#else
  EXPECT_EQ(ZoneDataDir(), "");
#endif
}

}  // namespace
}  // namespace tevu::base
