/*
 * Checks the window test and the coverage split with small hand-built snapshots. One fixture mixes
 * the kinds of record and receipt that the split treats differently, and its figures are worked
 * out by hand; the other tests each vary one rule, such as custody text, governance or the window.
 * The fixtures stay in local variables, so a test can read the result's pointers until it ends.
 */
#include "internal/console/dashboards/coverage_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/console/dashboards/test_util_test.h"

namespace tevu::console::dashboards {
namespace {

std::vector<std::string> IDs(const std::vector<const journal::Receipt*>& rs) {
  std::vector<std::string> out;
  for (const journal::Receipt* r : rs) out.push_back(r->receipt_id.str());
  return out;
}

// The two failing cases lie one nanosecond outside the bounds, which pins both comparisons as
// inclusive at the finest step. The last two leave one bound zero, to show that the other still
// applies on its own.
TEST(InCoverageWindowTest, BothEndsAreInsideAndZeroBoundsAreOpen) {
  const base::Time s = T("2026-03-01T00:00:00Z"), e = T("2026-03-02T00:00:00Z");
  struct Case {
    base::Time t, start, end;
    bool in;
  } cases[] = {
      {s, s, e, true},
      {e, s, e, true},
      {T("2026-02-28T23:59:59.999999999Z"), s, e, false},
      {T("2026-03-02T00:00:00.000000001Z"), s, e, false},
      {T("2020-01-01T00:00:00Z"), {}, e, true},
      {T("2030-01-01T00:00:00Z"), s, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.String());
    EXPECT_EQ(InCoverageWindow(c.t, c.start, c.end), c.in);
  }
}

// The mix every dashboard is checked against: a denial, an execution the rail
// confirmed, one it did not, a pass-through observation with rail evidence,
// a governance record, an access-register transition and an
// execution-control receipt.
struct Mix {
  std::vector<journal::AuditRecord> records;
  std::vector<journal::Receipt> receipts;
  std::vector<coverage::RailEvidence> rail;
};

Mix KnownMix() {
  const base::Time at = T("2026-03-01T09:00:00Z");
  Mix m;
  m.records = {Rec("i-denied", false, at), Rec("i-confirmed", true, at),
               Rec("i-unconfirmed", true, at), Rec("i-observed", true, at),
               Governance("i-gov", at)};
  // An allowed record that differs from an ordinary decision only in its matched rule, so the rule
  // alone must move it to access_plane.
  journal::AuditRecord access = Rec("i-access", true, at);
  access.decision.matched_rule_id = std::string(kAccessRequestRule);
  m.records.push_back(access);
  m.receipts = {Executed("r-confirmed", "i-confirmed", at, "inline", true),
                Executed("r-unconfirmed", "i-unconfirmed", at),
                Executed("r-observed", "i-observed", at, "pass_through", true)};
  // Shares its intent with r-unconfirmed. If it were let through, all_receipts would hold four
  // entries instead of three.
  journal::Receipt control = Executed("r-claim", "i-unconfirmed", at);
  control.execution_state = "claimed";
  m.receipts.push_back(control);
  m.rail = {{"i-confirmed", "eff-r-confirmed", at, "rail"},
            {"i-observed", "eff-r-observed", at, "rail"}};
  return m;
}

// Four decisions remain: denied, confirmed, unconfirmed and observed. Two have included receipts
// and one of those has rail evidence, so coverage is 1 of 4, or 2500 basis points. The observed
// intent was allowed, but its receipt and evidence are set apart, which leaves it unclassified.
TEST(CoverageWithinTest, TheKnownMixGivesHandComputedFigures) {
  Mix m = KnownMix();
  base::Result<CoverageResult> c = CoverageWithin(Snap(m.records, m.receipts), m.rail, {}, {});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const coverage::Report& r = c->report;
  EXPECT_EQ(r.decisions, 4);  // the governance and access-register records are not decisions
  EXPECT_EQ(r.denied, 1);
  EXPECT_EQ(r.authorized, 3);
  EXPECT_EQ(r.executed, 2);
  EXPECT_EQ(r.rail_confirmed, 1);
  EXPECT_EQ(r.unclassified, 1);
  EXPECT_EQ(r.governance_events, 1);
  EXPECT_EQ(r.coverage_basis_points, 2500);
  // The outcomes must add up to the decisions without overlap: 1 denied + 1 unclassified + 1
  // executed but unconfirmed + 1 confirmed = 4.
  EXPECT_EQ(r.denied + r.unclassified + (r.executed - r.rail_confirmed) + r.rail_confirmed,
            r.decisions);
  EXPECT_EQ(IDs(c->excluded), std::vector<std::string>{"r-observed"});
  EXPECT_EQ(IDs(c->included), (std::vector<std::string>{"r-confirmed", "r-unconfirmed"}));
  ASSERT_EQ(c->rail.size(), 1u);
  EXPECT_EQ(c->rail[0].intent_id, "i-confirmed");
  EXPECT_EQ(c->all_rail.size(), 2u);
  EXPECT_EQ(c->all_receipts.size(), 3u);  // the execution control is gone before the split
  ASSERT_EQ(c->access_plane.size(), 1u);
  EXPECT_EQ(c->access_plane[0]->intent.intent_id, "i-access");
  EXPECT_EQ(c->attestation, *r.Attestation());
}

// Governance takes precedence over the access rule: the record stays in the reconciled list, where
// it is counted as a governance event.
TEST(CoverageWithinTest, TheAccessRuleOnAGovernanceRecordIsNotSetApart) {
  journal::AuditRecord gov = Governance("i-gov", T("2026-03-01T09:00:00Z"));
  gov.decision.matched_rule_id = std::string(kAccessRequestRule);
  base::Result<CoverageResult> c = CoverageWithin(Snap({gov}), {}, {}, {});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->access_plane.empty());
  EXPECT_EQ(c->report.governance_events, 1);
}

// Only custody that parses as pass-through excludes a receipt. Empty text and the differently
// cased "Pass_Through" do not, so both receipts stay included.
TEST(CoverageWithinTest, EmptyOrUnknownCustodyIsKept) {
  const base::Time at = T("2026-03-01T09:00:00Z");
  base::Result<CoverageResult> c =
      CoverageWithin(Snap({Rec("i1", true, at), Rec("i2", true, at)},
                          {Executed("r1", "i1", at, ""), Executed("r2", "i2", at, "Pass_Through")}),
                     {}, {}, {});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->excluded.empty());
  EXPECT_EQ(IDs(c->included), (std::vector<std::string>{"r1", "r2"}));
}

TEST(CoverageWithinTest, TheWindowClipsRecordsReceiptsAndRail) {
  const base::Time start = T("2026-03-01T00:00:00Z"), end = T("2026-03-31T00:00:00Z");
  journal::AuditRecord undated = Rec("i-undated", true, {});
  // Has no decision time but a sealing time equal to the start, so it is kept through its sealing
  // time and also tests the inclusive lower bound.
  journal::AuditRecord sealed_only = Rec("i-sealed", true, {});
  sealed_only.sealed_at = start;
  std::vector<journal::AuditRecord> records = {Rec("i-before", true, T("2026-02-28T23:59:59Z")),
                                               Rec("i-end", true, end), undated, sealed_only};
  std::vector<journal::Receipt> receipts = {
      Executed("r-start", "i-end", start), Executed("r-after", "i-end", T("2026-04-01T00:00:00Z"))};
  // Both entries name the same intent, so only their confirmation times can tell them apart: the
  // first falls on the end and is kept, the second is a day late.
  std::vector<coverage::RailEvidence> rail = {{"i-end", "x", end, "rail"},
                                              {"i-end", "y", T("2026-04-01T00:00:00Z"), "rail"}};

  base::Result<CoverageResult> windowed = CoverageWithin(Snap(records, receipts), rail, start, end);
  ASSERT_TRUE(windowed.has_value());
  EXPECT_EQ(windowed->records.size(), 2u);  // "i-end" and the one sealed at the start
  EXPECT_EQ(IDs(windowed->all_receipts), std::vector<std::string>{"r-start"});
  EXPECT_EQ(windowed->all_rail.size(), 1u);

  base::Result<CoverageResult> all = CoverageWithin(Snap(records, receipts), rail, {}, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->records.size(), 4u);  // the undated record is kept without a window
}

}  // namespace
}  // namespace tevu::console::dashboards
