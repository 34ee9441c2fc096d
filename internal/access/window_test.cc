/*
 * Pins down how windows are tested against a local clock, validated and printed, and how team
 * requests are validated and matched to actors. The window cases feed fixed UTC instants to
 * Contains and expect answers worked out by hand for the zone, including daylight saving changes
 * and midnight. The validation tables start from a window or request, break one rule per failing
 * row and compare the error text, so rewording a message or reordering the checks shows up here.
 * No case reads the current time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/access/access.h"
#include "internal/access/fixture_test.h"

namespace tevu::access {
namespace {

using testing::At;

// The instants are written in UTC; the notes beside the rows give the local time that decides the
// answer.
struct Probe {
  const char* at;  // an instant, RFC 3339
  bool inside;
};

void ExpectContains(const Window& w, std::initializer_list<Probe> probes) {
  for (const Probe& p : probes) {
    // Adds the instant to a failure message, since the expectation below is one shared line for
    // all rows.
    SCOPED_TRACE(std::string(p.at));
    EXPECT_EQ(w.Contains(At(p.at)), p.inside);
  }
}

// Probes sit on both sides of each boundary to show that the start is included and the end
// excluded. The same window opens at 08:00Z under UTC+1 and at 07:00Z under UTC+2, so a fixed
// offset would fail one half of the table.
TEST(WindowContains, DayWindowInBerlinFollowsTheLocalClockAcrossDaylightSaving) {
  const Window w{"09:00", "17:00", "Europe/Berlin"};
  ExpectContains(
      w, {
             // 28 March 2026: CET, UTC+1.
             {"2026-03-28T07:59:00Z", false},  // 08:59
             {"2026-03-28T08:00:00Z", true},   // 09:00
             {"2026-03-28T15:59:59Z", true},   // 16:59:59
             {"2026-03-28T16:00:00Z", false},  // 17:00
                                               // 30 March 2026: CEST, UTC+2.
             {"2026-03-30T06:59:00Z", false},  // 08:59
             {"2026-03-30T07:00:00Z", true},   // 09:00
             {"2026-03-30T14:59:00Z", true},   // 16:59
             {"2026-03-30T15:00:00Z", false},  // 17:00
                                               // The same instant of the day falls on either side.
             {"2026-03-28T07:30:00Z", false},  // 08:30 CET
             {"2026-03-30T07:30:00Z", true},   // 09:30 CEST
         });
}

// On 29 March the local clock goes from 01:59 straight to 03:00, so no instant that day has a
// local minute in 120..179. The day before shows that the same window normally does match.
TEST(WindowContains, HourSkippedByTheSpringChangeContainsNothingThatDay) {
  const Window w{"02:00", "03:00", "Europe/Berlin"};
  ExpectContains(w, {
                        {"2026-03-28T01:30:00Z", true},   // 02:30 CET
                        {"2026-03-29T00:59:00Z", false},  // 01:59 CET
                        {"2026-03-29T01:00:00Z", false},  // 03:00 CEST: the clock jumped
                        {"2026-03-29T01:30:00Z", false},  // 03:30 CEST
                    });
}

TEST(WindowContains, OvernightWindowRunsPastMidnight) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    const Window w{"22:00", "06:00", zone};
    const bool utc = std::string(zone) == "UTC";
    // January: Berlin is UTC+1.
    auto local = [&](const char* hhmm, const char* day = "2026-01-10") {
      base::Time t = At(std::string(day) + "T" + hhmm + ":00Z");
      return utc ? t : t.Add(base::Duration() - testing::kHour);
    };
    EXPECT_TRUE(w.Contains(local("23:30")));
    EXPECT_TRUE(w.Contains(local("05:59")));
    EXPECT_TRUE(w.Contains(local("22:00")));
    EXPECT_TRUE(w.Contains(local("00:00")));
    EXPECT_FALSE(w.Contains(local("06:00")));
    EXPECT_FALSE(w.Contains(local("21:59")));
    EXPECT_FALSE(w.Contains(local("12:00")));
  }
}

// Noon lies inside 09:00-17:00, so the rows with that span are false only because of their bad
// zone or hour, not because of the time. The equal pair and the default window must be false as
// well.
TEST(WindowContains, UnreadableWindowContainsNothing) {
  const base::Time noon = At("2026-01-10T12:00:00Z");
  for (const Window& w : {Window{"12:00", "12:00", "UTC"}, Window{"09:00", "17:00", "Mars/Base"},
                          Window{"09:00", "17:00", "local"}, Window{"9:00", "17:00", "UTC"},
                          Window{"09:00", "", "UTC"}, Window{}}) {
    SCOPED_TRACE(w.Text());
    EXPECT_FALSE(w.Contains(noon));
  }
}

// Several rows would fail more than one check, and the expected text fixes which one speaks first:
// all parts blank, then start, end, equal times and finally the timezone. The padded row shows
// that blanks around each part are accepted.
TEST(WindowValidate, RefusesWithTheFirstFailingRule) {
  struct Case {
    Window w;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{"09:00", "17:00", "Europe/Berlin"}, ""},
      {{"00:00", "23:59", "UTC"}, ""},
      {{" 22:00 ", " 06:00 ", " UTC "}, ""},
      {{"", " ", ""}, "a scheduled window must name a start, an end and a timezone"},
      {{"09:00", "", "UTC"}, "window end: no time of day"},
      {{"", "17:00", "UTC"}, "window start: no time of day"},
      {{"9:00", "17:00", "UTC"}, "window start: \"9:00\" is not an hour of the day (want 00..23)"},
      {{"24:00", "17:00", "UTC"},
       "window start: \"24:00\" is not an hour of the day (want 00..23)"},
      {{"09:00:00", "17:00", "UTC"},
       "window start: \"09:00:00\" is not a minute of the hour (want 00..59)"},
      {{"09:00", "17:60", "UTC"},
       "window end: \"17:60\" is not a minute of the hour (want 00..59)"},
      {{"0900", "17:00", "UTC"}, "window start: \"0900\" is not a time of day (want HH:MM)"},
      {{"000009:00", "17:00", "UTC"},
       "window start: \"000009:00\" is not a time of day (want HH:MM)"},
      {{"09:00", "09:00", "UTC"},
       "window start and end are both 09:00; a window that covers the whole day and a window "
       "that covers no part of it are the same spelling, so it is refused"},
      {{"09:00", "17:00", " "},
       "a scheduled window must name a timezone (an IANA name such as Europe/Berlin)"},
      {{"09:00", "17:00", "LoCaL"},
       "timezone \"LoCaL\" resolves to the reading process's own zone, so a stored window naming "
       "it would mean something different in another process or another host"},
      {{"09:00", "17:00", std::string(65, 'Z')},
       "timezone \"" + std::string(65, 'Z') + "\" is longer than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w.Text());
    auto ok = c.w.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      // Stops the test here if validation passed, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.want);
    }
  }
  // Kept out of the table because the message ends with the zone loader's own error text, so only
  // the prefix can be compared.
  auto unknown = Window{"09:00", "17:00", "Mars/Base"}.Validate();
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with(
      "timezone \"Mars/Base\" is not a timezone TEVU can load: "))
      << unknown.error().Message();
}

// Also separates printing from emptiness: a window with only a timezone prints that name and isn't
// Empty, while one made of spaces and tabs is.
TEST(WindowText, JoinsThePartsPresent) {
  EXPECT_EQ((Window{" 09:00", "17:00 ", " Europe/Berlin "}).Text(), "09:00-17:00 Europe/Berlin");
  EXPECT_EQ((Window{"09:00", "", "UTC"}).Text(), "09:00- UTC");
  EXPECT_EQ((Window{"", "17:00", "UTC"}).Text(), "UTC");
  EXPECT_EQ((Window{"", "", ""}).Text(), "");
  EXPECT_TRUE((Window{" ", "\t", ""}).Empty());
  EXPECT_FALSE((Window{"", "", "UTC"}).Empty());
}

// Once a team is set, the roster alone decides, so "lead" is not covered without being listed.
// Members are matched exactly: "m1 " with a trailing space is not "m1".
TEST(TeamRequests, CoverTheirRosterOnly) {
  Request team = testing::JIT("r1", "t1", "lead");
  team.team_id = "team-1";
  team.team_members = base::List<std::string>{"m1", "m2"};
  EXPECT_TRUE(team.Validate());
  EXPECT_TRUE(team.CoversActor("m1"));
  EXPECT_TRUE(team.CoversActor("m2"));
  EXPECT_FALSE(team.CoversActor("lead"));
  EXPECT_FALSE(team.CoversActor("m1 "));
  EXPECT_FALSE(team.CoversActor("  "));

  Request solo = testing::JIT("r2", "t1", "a1");
  EXPECT_TRUE(solo.CoversActor("a1"));
  EXPECT_FALSE(solo.CoversActor("m1"));
  // The actor and the argument are the same single space here, so plain equality would match; a
  // blank actor must still cover nobody.
  Request blank = solo;
  blank.actor_id = " ";
  EXPECT_FALSE(blank.CoversActor(" "));
}

// Each row breaks one rule of the link between team_id and team_members: neither may be present
// without the other, and members must be non-blank and distinct.
TEST(TeamRequests, RefuseABrokenTeamRecord) {
  const std::string inv = "access: invalid access request: ";
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"members without a team", [](Request& r) { r.team_members = base::List<std::string>{"m1"}; },
       inv + "request r1 names team members and no team_id; a team-wide grant is a snapshot of "
             "one team"},
      {"blank team id",
       [](Request& r) {
         // A space is not the same as an unset team_id: the error is "team_id is required", not
         // the one about members without a team.
         r.team_id = " ";
         r.team_members = base::List<std::string>{"m1"};
       },
       inv + "request r1: " + inv + "team_id is required"},
      {"team without members", [](Request& r) { r.team_id = "team-1"; },
       inv + "request r1 names team team-1 and no members; a team-wide grant is one entitlement "
             "per member"},
      {"member named twice",
       [](Request& r) {
         r.team_id = "team-1";
         r.team_members = base::List<std::string>{"m1", "m2", "m1"};
       },
       inv + "request r1 names team member \"m1\" twice"},
      {"blank member",
       [](Request& r) {
         r.team_id = "team-1";
         r.team_members = base::List<std::string>{"m1", ""};
       },
       inv + "request r1: " + inv + "team_member is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every row, so one row's change can't leak into the next.
    Request r = testing::JIT("r1");
    c.change(r);
    auto ok = r.Validate();
    ASSERT_FALSE(ok);
    // Checks the error's kind apart from its wording, so callers can test for ErrInvalid without
    // comparing text.
    EXPECT_TRUE(base::Is(ok.error(), ErrInvalid()));
    EXPECT_EQ(ok.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tevu::access
