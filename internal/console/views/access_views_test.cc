/*
 * Pins the words and boundaries of the access views against fixed instants. Tables cover
 * RequestState with its label and tone, the rule order of EntitlementLapsed, HumanDuration and
 * GrantShape. A last test builds rows through AccessRequestRow with fake capabilities and an
 * in-memory directory, changing one request step by step to see how each gap is worded.
 */
#include "internal/console/views/access_views.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/console/testing/console_testing.h"
#include "internal/console/views/test_util_test.h"

namespace tevu::console::views {
namespace {

// A fixed instant keeps the boundary cases exact: expiries are set to it or one second past it.
const base::Time kNow = T("2026-03-01T10:00:00Z");
const base::Duration kSecond = base::Duration::kSecond;

TEST(RequestStateTest, ReadAtTheInstant) {
  struct Case {
    const char* name;
    std::string state;
    base::Time expires;
    base::Time revoked_at;
    std::string revoked_by;
    std::string word, label, tone;
  };
  // The first two rows differ by one second and pin the strict comparison with the expiry. The row
  // with revoker " " shows that a blank name does not revoke, while "p1" alone overrides
  // "pending".
  Case cases[] = {
      {"granted a second before expiry",
       "granted",
       kNow.Add(kSecond),
       {},
       "",
       "granted",
       "granted",
       "ok"},
      {"granted at the expiry instant", "granted", kNow, {}, "", "expired", "expired", "warn"},
      {"granted without an expiry", "granted", {}, {}, "", "expired", "expired", "warn"},
      {"Granted is not a state",
       "Granted",
       kNow.Add(kSecond),
       {},
       "",
       "unrecognised",
       "unrecognised",
       "warn"},
      {"empty state", "", {}, {}, "", "unrecognised", "unrecognised", "warn"},
      {"denied", "denied", {}, {}, "", "denied", "rejected", "bad"},
      {"pending with a revoker", "pending", {}, {}, "p1", "revoked", "revoked", "bad"},
      {"granted with a revocation time", "granted", kNow.Add(kSecond * 60), kNow, "", "revoked",
       "revoked", "bad"},
      {"returned", "returned", {}, {}, " ", "returned", "returned", "warn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access::Request r;
    r.state = c.state;
    r.expires_at = c.expires;
    r.revoked_at = c.revoked_at;
    r.revoked_by = c.revoked_by;
    std::string word = RequestState(r, kNow);
    EXPECT_EQ(word, c.word);
    // Label and tone are fed the derived word, as AccessRequestRow does, not the recorded state.
    EXPECT_EQ(RequestStateLabel(word), c.label);
    EXPECT_EQ(RequestStateTone(word), c.tone);
  }
}

// The expiry lies beyond every instant in the table, so only the window can make these
// entitlements lapse.
access::Entitlement Scheduled(std::string start, std::string end, std::string zone) {
  access::Entitlement e;
  e.duration = types::AccessDuration::kScheduledWindow;
  e.window = {.start = std::move(start), .end = std::move(end), .timezone = std::move(zone)};
  e.expires_at = T("2027-01-01T00:00:00Z");
  return e;
}

TEST(EntitlementLapsedTest, RuleOrder) {
  // Most cases copy this one and change what they test, so its expiry one second ahead cannot be
  // the cause of their lapse.
  access::Entitlement live;
  live.expires_at = kNow.Add(kSecond);
  access::Entitlement revoked = live;
  // The half second must vanish from the reason and the spaces around the name must be trimmed.
  // The lapse reason set below must lose to the revocation.
  revoked.revoked_at = T("2026-03-01T09:30:00.5Z");
  revoked.revoked_by = " p1 ";
  revoked.lapsed_reason = "work closed";
  access::Entitlement revoked_untimed = live;
  revoked_untimed.revoked_by = "p1";
  access::Entitlement lapsed = live;
  // The outer spaces are deliberate: unlike a revoker's name, this text is expected back
  // unchanged.
  lapsed.lapsed_reason = " work closed ";
  access::Entitlement no_expiry;
  access::Entitlement expired = live;
  // Equal to the instant of the check, which already counts as expired.
  expired.expires_at = kNow;

  const std::string outside = "; a scheduled grant authorises nothing outside its hours";
  struct Case {
    const char* name;
    access::Entitlement e;
    base::Time at;
    bool lapsed;
    std::string reason;
  };
  // A window whose end is earlier than its start runs past midnight: in 22:00-06:00, 05:59 is
  // inside and 06:00 is outside, so the end is exclusive. In the last row kNow is 10:00 UTC, which
  // 00:00-23:59 would contain in UTC, so the unknown zone alone causes the lapse.
  Case cases[] = {
      {"live", live, kNow, false, ""},
      {"revoked wins over a lapse reason", revoked, kNow, true,
       "revoked by p1 at 2026-03-01T09:30:00Z"},
      {"revoked without a time", revoked_untimed, kNow, true,
       "revoked by p1; the register records no revocation time"},
      {"the register's reason, untrimmed, before the expiry", lapsed, kNow, true, " work closed "},
      {"no expiry", no_expiry, kNow, true,
       "the register records no expiry, and an entitlement with no expiry is not read as live "
       "authority"},
      {"expired at the instant", expired, kNow, true, "expired at 2026-03-01T10:00:00Z"},
      // 18:00 in Paris in winter is 17:00 UTC.
      {"18:00 local after 09:00-17:00", Scheduled("09:00", "17:00", "Europe/Paris"),
       T("2026-03-01T17:00:00Z"), true,
       "outside the scheduled window 09:00-17:00 Europe/Paris" + outside},
      {"16:59 local inside", Scheduled("09:00", "17:00", "Europe/Paris"), T("2026-03-01T15:59:00Z"),
       false, ""},
      {"overnight 23:30", Scheduled("22:00", "06:00", "UTC"), T("2026-03-01T23:30:00Z"), false, ""},
      {"overnight 05:59", Scheduled("22:00", "06:00", "UTC"), T("2026-03-02T05:59:00Z"), false, ""},
      {"overnight 06:00", Scheduled("22:00", "06:00", "UTC"), T("2026-03-02T06:00:00Z"), true,
       "outside the scheduled window 22:00-06:00 UTC" + outside},
      // Paris moves to summer time on 2026-03-29 at 01:00 UTC: 08:30 UTC is
      // 09:30 local before and 10:30 local after.
      {"10:00-11:00 before the change", Scheduled("10:00", "11:00", "Europe/Paris"),
       T("2026-03-28T08:30:00Z"), true,
       "outside the scheduled window 10:00-11:00 Europe/Paris" + outside},
      {"10:00-11:00 after the change", Scheduled("10:00", "11:00", "Europe/Paris"),
       T("2026-03-30T08:30:00Z"), false, ""},
      {"an unreadable zone contains nothing", Scheduled("00:00", "23:59", "Mars/Olympus"), kNow,
       true, "outside the scheduled window 00:00-23:59 Mars/Olympus" + outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [is_lapsed, reason] = EntitlementLapsed(c.e, c.at);
    EXPECT_EQ(is_lapsed, c.lapsed);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(HumanDurationTest, Words) {
  const base::Duration m = base::Duration::kMinute, h = base::Duration::kHour;
  struct Case {
    base::Duration d;
    std::string want;
  };
  // Values sit at the edges of the units to show rounding down: 119 minutes is 119 / 60 = 1, so "1
  // hour", and 47 hours is still "1 day" while 48 is "2 days". The negative length must read like
  // the positive one.
  Case cases[] = {
      {kSecond * 59, "less than a minute"},
      {kSecond * 119, "1 minute"},
      {kSecond * 120, "2 minutes"},
      {m * 119, "1 hour"},
      {h * 2, "2 hours"},
      {h * 23 + m * 59, "23 hours"},
      {h * 47, "1 day"},
      {h * 48, "2 days"},
      {-(h * 48), "2 days"},
      {h * 24 * 30, "30 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.String());
    EXPECT_EQ(HumanDuration(c.d), c.want);
  }
}

TEST(GrantShapeTest, NamesOnlyTheFiveShapes) {
  struct Case {
    std::string raw, shape;
    bool note;
  };
  // Padding is trimmed from the returned shape, but a capital letter makes the value unknown. Only
  // the presence of a note is checked, not its wording.
  Case cases[] = {{" standing ", "standing", false},
                  {"break_glass", "break_glass", false},
                  {"", "not recorded", true},
                  {"Standing", "unrecognised", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [shape, note] = GrantShape(c.raw);
    EXPECT_EQ(shape, c.shape);
    EXPECT_EQ(!note.empty(), c.note);
  }
}

// The same request is read three times, and fields set for one reading carry over to the next
// unless reassigned.
TEST(AccessRequestRowTest, AbsentIsShownAsAbsent) {
  testing::FakeCapabilities caps;
  caps.Add({.capability_id = "crm.read", .version = "2"});
  directory::MemRegistry dir;
  testing::AddPerson(dir, "t1", "p1");
  testing::AddAgent(dir, "t1", "a1", "p1");
  // Only the directory and the capability registry are supplied. The request names no resource, so
  // no resource lookup is made.
  Sources src{.directory = &dir, .capabilities = &caps};

  access::Request r;
  r.request_id = "r1";
  r.actor_id = "a1";
  r.capability = "*";
  // A number outside the enum must be reported as unrecognised, not printed.
  r.data_class = static_cast<types::DataClassification>(7);
  r.state = "granted";
  // One second ahead of kNow, so the row is still live and revocable.
  r.expires_at = kNow.Add(kSecond);
  // A scheduled grant with no hours set, which must yield the window note.
  r.duration = types::AccessDuration::kScheduledWindow;
  r.budget_usd = 12.5;
  r.ttl = base::Duration::kMinute * 15;
  AccessRequestView row = AccessRequestRow(src, "t1", r, kNow);
  EXPECT_EQ(row.version_note,
            "a wildcard names no capability version, so the console cannot read one from it");
  EXPECT_EQ(row.data_class, "unrecognised");
  EXPECT_EQ(row.verbs, "no actions recorded");
  EXPECT_EQ(row.verbs_note, "a request that names no action authorises nothing");
  EXPECT_EQ(row.window, "not recorded");
  EXPECT_FALSE(row.window_note.empty());
  EXPECT_EQ(row.budget, "12.50");
  EXPECT_EQ(row.ttl, "15m0s");
  EXPECT_EQ(row.actor_kind, "agent");
  EXPECT_TRUE(row.actor_reach && row.live && row.revocable);
  EXPECT_EQ(row.decided_by_note, "no decision recorded");

  // Pins version 1 while the registry holds only version 2, so the note must speak of the pin and
  // not of a missing active version.
  r.capability = "crm.read@1";
  r.duration = types::AccessDuration::kStanding;
  r.state = "pending";
  // A revoker without a time is enough to turn "pending" into "revoked", and the decision note
  // must say the time is absent.
  r.revoked_by = "p1";
  row = AccessRequestRow(src, "t1", r, kNow);
  EXPECT_EQ(row.version_note, "the pinned version is not registered, or it has been retired");
  EXPECT_EQ(row.review_due, r.expires_at);
  EXPECT_EQ(row.state, "revoked");
  EXPECT_EQ(row.decided_by_note, "revoked; the register records no revocation time");

  // Without a pin the name resolves to the registered version 2. The emptied duration must show as
  // not recorded and not fall back to a default shape.
  r.capability = "crm.read";
  r.duration = "";
  row = AccessRequestRow(src, "t1", r, kNow);
  EXPECT_TRUE(row.known);
  EXPECT_EQ(row.version, "2");
  EXPECT_EQ(row.duration, "not recorded");
}

}  // namespace
}  // namespace tevu::console::views
