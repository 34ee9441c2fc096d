/*
 * Checks the window arithmetic, trend words, day parsing and capability population against fixed
 * instants and in-memory fakes. The emphasis is on edges: inclusive start, exclusive end, zero and
 * reversed bounds, overflowing numbers, and a catalogue that fails while journal evidence is
 * available.
 */
#include "internal/console/views/window.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/console/testing/console_testing.h"
#include "internal/console/views/test_util_test.h"
#include "internal/coverage/coverage.h"

namespace tevu::console::views {
namespace {

TEST(WindowTest, Bounds) {
  base::Time now = T("2026-03-01T10:00:00Z");
  Window w = LastDays(now, 30);
  // Thirty days back from March 1, 10:00 is January 30, 10:00, and 30 times 24 hours is 720. UTC
  // has no clock changes to alter that.
  EXPECT_EQ(w.Duration(), base::Duration::kHour * 720);
  EXPECT_EQ(w.end, now);
  EXPECT_TRUE(w.Contains(w.start));
  EXPECT_FALSE(w.Contains(w.end));
  EXPECT_FALSE(w.Contains(base::Time()));
  EXPECT_EQ(w.Previous(), (Window{.start = w.start.Add(-w.Duration()), .end = w.start}));
  EXPECT_TRUE(LastDays(now, 0).IsZero());
  EXPECT_TRUE(LastDays(now, -1).IsZero());

  // One nanosecond is the smallest reversal, so this pins the exact point where WindowOf gives up
  // the period.
  Window backwards = WindowOf(now, now.Add(base::Duration::FromNanos(-1)));
  EXPECT_TRUE(backwards.IsZero());
  EXPECT_EQ(backwards.Label(), "no period: this deployment did not establish one");
  EXPECT_TRUE(backwards.Previous().IsZero());

  // Equal bounds are a real but empty period. Its length is 0, so stepping back lands on the same
  // window.
  Window empty = WindowOf(now, now);
  EXPECT_FALSE(empty.IsZero());
  EXPECT_FALSE(empty.Contains(now));
  EXPECT_EQ(empty.Previous(), empty);

  // The half second is left out of the label, which shows whole seconds.
  Window jan = WindowOf(T("2025-01-01T00:00:00.5Z"), T("2025-01-31T00:00:00Z"));
  EXPECT_EQ(jan.Label(), "2025-01-01T00:00:00Z to 2025-01-31T00:00:00Z (UTC)");
  // 02:00 at +02:00 is midnight UTC, which shows that the bound is converted and not just
  // relabelled.
  EXPECT_EQ(WindowOf(T("2025-01-01T02:00:00+02:00"), T("2025-01-02T00:00:00Z")).Label(),
            "2025-01-01T00:00:00Z to 2025-01-02T00:00:00Z (UTC)");
}

TEST(WindowTest, RecordsCountAtTheirDecisionInstant) {
  Window w = WindowOf(T("2026-03-01T00:00:00Z"), T("2026-03-02T00:00:00Z"));
  // The first record sits exactly on the start and counts only because the start is inclusive. The
  // second is one second too early, and the third carries no time at all.
  journal::AuditRecord sealed_only;
  sealed_only.sealed_at = T("2026-03-01T00:00:00Z");
  journal::AuditRecord requested_only;
  requested_only.intent.requested_at = T("2026-02-28T23:59:59Z");
  journal::AuditRecord none;
  EXPECT_TRUE(w.Contains(coverage::DecisionInstant(sealed_only)));
  EXPECT_FALSE(w.Contains(coverage::DecisionInstant(requested_only)));
  EXPECT_FALSE(w.Contains(coverage::DecisionInstant(none)));
}

TEST(TrendTest, Names) {
  EXPECT_EQ(String(Trend::kUnknown), "no earlier period");
  EXPECT_EQ(String(Trend::kRising), "rising");
  // 9 is outside the enumerators and must reach the default branch.
  EXPECT_EQ(String(static_cast<Trend>(9)), "no earlier period");
}

TEST(AdoptionDaysTest, Values) {
  struct Case {
    std::string query;
    int64_t want;
  };
  // "days=+7" gives 7 whether the plus survives query decoding or becomes a space, as both are
  // stripped. The twenty-digit value overflows int64_t and falls back to 30 instead of being
  // capped at 365.
  Case cases[] = {
      {"", 30},          {"days=", 30},        {"days=abc", 30},
      {"days=0", 30},    {"days=-3", 30},      {"days=99999999999999999999", 30},
      {"days=+7", 7},    {"days=%207%20", 7},  {"days=366", 365},
      {"days=400", 365}, {"days=7&days=9", 7}, {"days=+-7", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    base::http::ServerRequest r;
    r.raw_query = c.query;
    EXPECT_EQ(AdoptionDays(r), c.want);
  }
}

TEST(AdoptionCapabilitiesTest, CatalogueOrEvidence) {
  ReceiptJournal journal;
  // The padded spelling is trimmed before lookup, and without a pin it resolves through Latest;
  // the next one names version 2 through Get. Both reach the one registered version.
  journal.Decide("t1", "i1", "a1", " crm.read ", true);
  journal.Decide("t1", "i2", "a1", "crm.read@2", true);
  journal.Decide("t1", "i3", "a1", "gone", true);
  testing::FakeCapabilities caps;
  caps.Add({.capability_id = "crm.read", .version = "2", .custody = types::CustodyKind::kInline});
  testing::FakeBindings bindings;
  // This binding gives the tenant a live path to version 2, one of the two inputs to the
  // enforcement checked below.
  bindings.Wire("t1", "crm.read", "2");
  Sources src{.journal = &journal, .capabilities = &caps, .bindings = &bindings};

  base::Result<CapabilityPopulation> pop = AdoptionCapabilities(src, "t1");
  ASSERT_TRUE(pop.has_value());
  EXPECT_FALSE(pop->catalog_complete);
  ASSERT_EQ(pop->capabilities.size(), 2u);  // the bare id and its pin, "gone" left out
  EXPECT_EQ(pop->capabilities[0].IDVersion(), "crm.read@2");
  EXPECT_EQ(pop->capabilities[0].Enforcement(), types::Enforcement::kEnforced);

  testing::FakeCatalog catalog;
  catalog.FailWith(base::Error::New("catalogue down"));
  // The journal is still wired, so this shows that a failing catalogue is reported and not
  // replaced by evidence.
  src.catalog = &catalog;
  base::Result<CapabilityPopulation> failed = AdoptionCapabilities(src, "t1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "capability catalog: catalogue down");
}

}  // namespace
}  // namespace tevu::console::views
