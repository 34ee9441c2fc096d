/*
 * Exercises budget grants from the calendar window of a period to the final answer on a spend.
 * Valid records come from two small builders, and a test then changes only the fields it is about,
 * so an expected failure has one cause. Windows come first, since the decision tests lean on them;
 * then validation, the spec form a grant is stored in, and Decide, which weighs work, capability
 * ceiling and grant. Messages are compared in full, so rewording an error or reason in the code
 * under test means changing the text here too.
 */
#include "internal/surface/budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tevu::surface {
namespace {

// Takes well-formed RFC3339 text only: the parse result is dereferenced without a check, so a
// typing slip in a literal is not reported as a test failure.
base::Time At(std::string_view text) { return *base::Time::Parse(base::kRFC3339, text); }

// A grant that passes validation, with a cap of 100 and neither issue nor expiry instant. Refusing
// at the cap needs no approval policy, so a test that switches at_cap must also set
// approval_policy_id, unless the gap is what it tests.
BudgetGrant Grant(BudgetPeriod period) {
  return BudgetGrant{.grant_id = "g1",
                     .tenant_id = "acme",
                     .actor_id = "agent-7",
                     .surface_id = "num-1",
                     .period = period,
                     .cap_usd = 100,
                     .at_cap = CapPolicy::kRefuse,
                     .issued_by = "cfo@acme.example"};
}

// Open work whose remainder is budget less committed; the defaults leave 500, far above the grant
// cap of 100, so that the work budget does not bind by accident.
types::Work OpenWork(double budget = 500, double committed = 0) {
  return types::Work{.work_id = "w1",
                     .tenant_id = "acme",
                     .state = types::WorkState::kOpen,
                     .sponsor = "mgr@acme.example",
                     .budget_usd = budget,
                     .committed_usd = committed};
}

// A window holds its start and leaves out its end, and its edges are UTC midnights whatever offset
// the asked instant carries.
TEST(WindowTest, CalendarWindowsInUTC) {
  struct Case {
    std::string name;
    BudgetPeriod period;
    std::string at;
    std::string start, end;
  };
  // Worked case: 2025-03-31T23:30 at -05:00 is 04:30 UTC on 1 April, so the month is April and the
  // quarter starts on 1 April, although the local date is still in March. Weeks start on Monday:
  // Sunday 9 March belongs to the week of 3 March, and half an hour later a new week begins.
  const Case cases[] = {
      // 2025-03-09 is a Sunday.
      {"week from Sunday 23:30", BudgetPeriod::kWeek, "2025-03-09T23:30:00Z",
       "2025-03-03T00:00:00Z", "2025-03-10T00:00:00Z"},
      {"week from Monday 00:00", BudgetPeriod::kWeek, "2025-03-10T00:00:00Z",
       "2025-03-10T00:00:00Z", "2025-03-17T00:00:00Z"},
      {"day", BudgetPeriod::kDay, "2025-12-31T23:59:59.9Z", "2025-12-31T00:00:00Z",
       "2026-01-01T00:00:00Z"},
      {"month of an instant west of UTC", BudgetPeriod::kMonth, "2025-03-31T23:30:00-05:00",
       "2025-04-01T00:00:00Z", "2025-05-01T00:00:00Z"},
      {"quarter of an instant west of UTC", BudgetPeriod::kQuarter, "2025-03-31T23:30:00-05:00",
       "2025-04-01T00:00:00Z", "2025-07-01T00:00:00Z"},
      {"last quarter", BudgetPeriod::kQuarter, "2025-11-15T12:00:00Z", "2025-10-01T00:00:00Z",
       "2026-01-01T00:00:00Z"},
      {"end belongs to the next window", BudgetPeriod::kMonth, "2025-05-01T00:00:00Z",
       "2025-05-01T00:00:00Z", "2025-06-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no issue or expiry set, nothing but the period shapes the window, so inside must hold
    // for these cases.
    GrantWindow w = Grant(c.period).Window(At(c.at));
    EXPECT_TRUE(w.inside);
    EXPECT_EQ(w.start.Format(base::kRFC3339), c.start);
    EXPECT_EQ(w.end.Format(base::kRFC3339), c.end);
  }
}

// The two ends are reported differently: past the expiry the window comes back with zero times,
// while before the issue the calendar window is still filled in and only inside is false.
TEST(WindowTest, IssueAndExpiry) {
  BudgetGrant g = Grant(BudgetPeriod::kDay);
  g.expires_at = At("2025-06-01T12:00:00Z");
  EXPECT_TRUE(g.Window(At("2025-06-01T12:00:00Z")).inside);  // at the instant it still applies
  // One second past the expiry is enough, though the calendar day still has almost twelve hours to
  // run.
  GrantWindow after = g.Window(At("2025-06-01T12:00:01Z"));
  EXPECT_FALSE(after.inside);
  EXPECT_TRUE(after.start.IsZero());
  EXPECT_TRUE(after.end.IsZero());

  // The expiry at noon stays set, so the grant now applies from 10:00 to 12:00. Asking at 09:00
  // falls in the same calendar day, which is why the start is that day's midnight and not the
  // issue instant.
  g.issued_at = At("2025-06-01T10:00:00Z");
  GrantWindow early = g.Window(At("2025-06-01T09:00:00Z"));
  EXPECT_FALSE(early.inside);  // reported, but not yet applying
  EXPECT_EQ(early.start.Format(base::kRFC3339), "2025-06-01T00:00:00Z");

  // A work-period grant has no calendar edges: with no issue instant both ends stay zero and the
  // grant still applies. Zero times therefore do not by themselves mean that a grant is out of
  // force; inside has to be read.
  BudgetGrant work = Grant(BudgetPeriod::kWork);
  GrantWindow open = work.Window(At("2025-06-01T09:00:00Z"));
  EXPECT_TRUE(open.inside);
  EXPECT_TRUE(open.start.IsZero());
  EXPECT_TRUE(open.end.IsZero());
  // Midnight at +01:00 is 23:00 UTC on the day before, so the start expected below reads
  // 2029-12-31T23:00:00Z. For this period the issue instant itself becomes the start.
  work.issued_at = At("2030-01-01T00:00:00+01:00");
  EXPECT_FALSE(work.Window(At("2025-06-01T09:00:00Z")).inside);
  GrantWindow issued = work.Window(At("2031-01-01T00:00:00Z"));
  EXPECT_TRUE(issued.inside);
  EXPECT_EQ(issued.start.Format(base::kRFC3339), "2029-12-31T23:00:00Z");
}

// One field is broken per case, and both the sentinel and the whole message are checked, because a
// caller may branch on the first and an operator reads the second.
TEST(GrantValidateTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(BudgetGrant&)> edit;
    std::string message;
    // True where the refusal carries ErrInvalid in place of ErrBudgetInvalid, which here is the
    // credential-shaped id alone.
    bool invalid = false;
  };
  const std::string b = "surface: the budget grant is not usable: ";
  // The casts to 5 and 2 make enum values with no named enumerator, as a damaged record could. In
  // the last case the message repeats just the first four characters of the id, so that a
  // credential pasted by mistake is not copied into an error.
  const Case cases[] = {
      {"no id", [](auto& g) { g.grant_id = " "; }, b + "a budget grant needs a GrantID"},
      {"no tenant", [](auto& g) { g.tenant_id = ""; }, b + "budget grant \"g1\" names no tenant"},
      {"actor a sentence", [](auto& g) { g.actor_id = "an agent"; },
       b + "budget grant \"g1\" names actor \"an agent\", which is not an actor-shaped "
           "identifier; a budget with no actor is a number attached to nobody"},
      {"no issuer", [](auto& g) { g.issued_by = ""; },
       b + "budget grant \"g1\" names issuer \"\", which is not a registered person identifier; "
           "a budget nobody gave is a budget nobody can review"},
      {"period 5", [](auto& g) { g.period = static_cast<BudgetPeriod>(5); },
       b + "budget grant \"g1\" names an unknown period 5; the periods are work, day, week, "
           "month, quarter"},
      {"zero cap", [](auto& g) { g.cap_usd = 0; },
       b + "budget grant \"g1\" has a cap of 0; a cap must be a positive, finite amount, because "
           "a zero cap authorises nothing and an infinite one authorises everything"},
      {"infinite cap", [](auto& g) { g.cap_usd = std::numeric_limits<double>::infinity(); },
       b + "budget grant \"g1\" has a cap of +Inf; a cap must be a positive, finite amount, "
           "because a zero cap authorises nothing and an infinite one authorises everything"},
      {"at-cap 2", [](auto& g) { g.at_cap = static_cast<CapPolicy>(2); },
       b + "budget grant \"g1\" names an unknown at-cap policy 2; the policies are refuse, "
           "require_approval"},
      {"approval without policy", [](auto& g) { g.at_cap = CapPolicy::kRequireApproval; },
       b + "budget grant \"g1\" requires an approval at the cap and names no approval policy; a "
           "requirement to obtain an approval under an unnamed policy is a requirement nobody "
           "can satisfy"},
      {"grant id a token", [](auto& g) { g.grant_id = "token_abc"; },
       "surface: not registrable: GrantID \"toke\xE2\x80\xA6[redacted]\" looks like a "
       "credential; a surface record is registration data and never holds a secret, so register "
       "the credential reference in custody and put the provider's own identifier here",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, or one case's damage would carry over into the next.
    BudgetGrant g = Grant(BudgetPeriod::kMonth);
    c.edit(g);
    auto r = g.Validate();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.invalid ? ErrInvalid() : ErrBudgetInvalid()));
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// Writes a grant with all its optional fields set, reads it back and compares. The trip is exact
// except for the instants, which lose their fraction of a second and their offset.
TEST(GrantSpecTest, RoundTrip) {
  BudgetGrant g = Grant(BudgetPeriod::kQuarter);
  // A value binary floating point cannot hold exactly; it must be written as the short decimal 0.1
  // and read back as the same double.
  g.cap_usd = 0.1;
  g.at_cap = CapPolicy::kRequireApproval;
  g.approval_policy_id = "finance-2";
  // 03:04:05.678 at +02:00 is written as 01:04:05Z: two hours off, fraction cut.
  g.issued_at = At("2025-01-02T03:04:05.678+02:00");
  g.expires_at = At("2026-01-02T03:04:05Z");
  Spec spec = g.SpecEntries();
  EXPECT_EQ(spec, (Spec{{"budget_cap_usd", "0.1"},
                        {"budget_period", "quarter"},
                        {"budget_at_cap", "require_approval"},
                        {"budget_approval_policy", "finance-2"},
                        {"budget_grant_id", "g1"},
                        {"budget_actor", "agent-7"},
                        {"budget_issued_by", "cfo@acme.example"},
                        {"budget_issued_at", "2025-01-02T01:04:05Z"},
                        {"budget_expires_at", "2026-01-02T03:04:05Z"}}));
  // Ties the writer to the key predicate: a key added to SpecEntries but not known to
  // IsBudgetSpecKey fails here. The predicate is case-sensitive, as the next check shows.
  for (const auto& [k, v] : spec) EXPECT_TRUE(IsBudgetSpecKey(k)) << k;
  EXPECT_FALSE(IsBudgetSpecKey("Budget_cap_usd"));

  // Tenant and surface are passed in because the spec has no keys for them.
  GrantFromSpec back = BudgetGrantFromSpec("acme", "num-1", spec);
  ASSERT_TRUE(back.present);
  ASSERT_FALSE(back.error.has_value()) << back.error->Message();
  BudgetGrant want = g;
  want.issued_at = At("2025-01-02T01:04:05Z");  // fractions dropped, UTC
  EXPECT_EQ(back.grant.grant_id, want.grant_id);
  EXPECT_EQ(back.grant.cap_usd, 0.1);
  EXPECT_TRUE(back.grant.issued_at.Equal(want.issued_at));
  EXPECT_TRUE(back.grant.expires_at.Equal(want.expires_at));
  // The instants have been compared with Equal already; copying them over leaves the whole-record
  // comparison to judge the remaining fields.
  back.grant.issued_at = want.issued_at;
  back.grant.expires_at = want.expires_at;
  EXPECT_EQ(back.grant, want);

  // An unset instant is left out of the spec, not written as a zero time.
  EXPECT_FALSE(Grant(BudgetPeriod::kDay).SpecEntries().contains("budget_issued_at"));
  BudgetGrant whole = Grant(BudgetPeriod::kDay);
  whole.cap_usd = 25;
  EXPECT_EQ(whole.SpecEntries().at("budget_cap_usd"), "25");
  // Large caps are written in plain digits with no exponent.
  whole.cap_usd = 1e21;
  EXPECT_EQ(whole.SpecEntries().at("budget_cap_usd"), "1000000000000000000000");
}

// Separates three outcomes: no grant at all, a grant that cannot be read, and one that reads well
// but fails validation.
TEST(GrantSpecTest, ReadingFaults) {
  // A blank cap counts as no cap, and without a cap there is no grant and nothing to report.
  EXPECT_FALSE(BudgetGrantFromSpec("acme", "s", Spec{{"budget_cap_usd", "  "}}).present);
  EXPECT_FALSE(BudgetGrantFromSpec("acme", "s", Spec()).present);

  struct Case {
    Spec spec;
    std::string message;
    // Whether the grant is handed back beside the error. It is when the entries could be read and
    // only validation failed; after a reading fault the returned grant is empty.
    bool grant_kept;
  };
  const std::string b = "surface: the budget grant is not usable: ";
  // Cap, period and at-cap policy are read in that order, as the faults show: "DAY" passes
  // whatever its case, so the complaint moves on to the absent at-cap policy. 1e999 overflows a
  // double and counts as no number, and an hour of one digit is no RFC3339 instant. The last case
  // names no grant id, so one is made from the surface, giving "grant:num-1".
  const Case cases[] = {
      {{{"budget_cap_usd", " ten "}}, b + "budget_cap_usd \"ten\" is not a number", false},
      {{{"budget_cap_usd", "1e999"}}, b + "budget_cap_usd \"1e999\" is not a number", false},
      {{{"budget_cap_usd", "10"}, {"budget_period", " Fortnight "}},
       b + "budget_period \" Fortnight \" is not a period; the periods are work, day, week, "
           "month, quarter",
       false},
      {{{"budget_cap_usd", "10"}, {"budget_period", "DAY"}},
       b + "budget_at_cap \"\" is not an at-cap policy; the policies are refuse, require_approval",
       false},
      {{{"budget_cap_usd", "10"},
        {"budget_period", "day"},
        {"budget_at_cap", "refuse"},
        {"budget_issued_at", "yesterday"}},
       b + "budget_issued_at \"yesterday\" is not an RFC3339 instant",
       false},
      {{{"budget_cap_usd", "10"},
        {"budget_period", "day"},
        {"budget_at_cap", "refuse"},
        {"budget_expires_at", "2026-01-02T3:04:05Z"}},
       b + "budget_expires_at \"2026-01-02T3:04:05Z\" is not an RFC3339 instant",
       false},
      {{{"budget_cap_usd", "0"},
        {"budget_period", "day"},
        {"budget_at_cap", "refuse"},
        {"budget_actor", "agent-7"},
        {"budget_issued_by", "cfo"}},
       b + "budget grant \"grant:num-1\" has a cap of 0; a cap must be a positive, finite amount, "
           "because a zero cap authorises nothing and an infinite one authorises everything",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GrantFromSpec g = BudgetGrantFromSpec("acme", "num-1", c.spec);
    // A fault still counts as present, so a caller cannot take a damaged grant for no grant.
    EXPECT_TRUE(g.present);
    ASSERT_TRUE(g.error.has_value());
    EXPECT_TRUE(base::Is(*g.error, ErrBudgetInvalid()));
    EXPECT_EQ(g.error->Message(), c.message);
    EXPECT_EQ(g.grant.grant_id, c.grant_kept ? "grant:num-1" : "");
  }
}

// Numbers that make no sense are answered with an error before any ceiling is weighed. A bad
// amount is blamed on the spend, a bad committed sum or ceiling on the budget data, hence the two
// sentinels.
TEST(DecideTest, FaultyQuestions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double amount, committed, ceiling;
    std::string message;
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {-1, 0, 0, "surface: the spend exceeds a ceiling: -1 is not an amount", &ErrBudgetExceeded()},
      {nan, 0, 0, "surface: the spend exceeds a ceiling: NaN is not an amount",
       &ErrBudgetExceeded()},
      {1, -0.5, 0,
       "surface: the budget grant is not usable: committed -0.5 is not a finite non-negative "
       "amount",
       &ErrBudgetInvalid()},
      {1, 0, std::numeric_limits<double>::infinity(),
       "surface: the budget grant is not usable: ceiling +Inf is not a finite non-negative amount",
       &ErrBudgetInvalid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Work and grant are both sound, so the fault can come only from the numbers of the case.
    Spend q{.work = OpenWork(),
            .ceiling_usd = c.ceiling,
            .grant = Grant(BudgetPeriod::kDay),
            .committed_in_grant_period_usd = c.committed,
            .now = At("2025-06-01T12:00:00Z")};
    SpendAnswer a = q.Decide(c.amount);
    ASSERT_TRUE(a.error.has_value());
    EXPECT_TRUE(base::Is(*a.error, *c.sentinel));
    EXPECT_EQ(a.error->Message(), c.message);
    EXPECT_FALSE(a.decision.allowed);
    // No ceiling was reached, so none is named as binding, and -1 stands for a grant remainder
    // that was not worked out, distinct from a real 0.
    EXPECT_EQ(a.decision.binding, "");
    EXPECT_EQ(a.decision.remaining_grant_usd, -1);
  }
}

// Work and capability ceiling are judged before the grant: when either one stops the spend, the
// grant remainder stays -1 even with a live grant attached. Limits are inclusive, and a capability
// ceiling of 0 means none is set.
TEST(DecideTest, CeilingsInOrder) {
  // This is 10:00:00 UTC, one second after the expiry of the expired grant below. The offset is
  // kept so that the reason can be seen to print the instant as it was asked.
  const base::Time now = At("2025-06-01T12:00:00+02:00");
  struct Case {
    std::string name;
    types::Work work;
    double ceiling;
    std::optional<BudgetGrant> grant;
    double committed;
    double amount;
    bool allowed;
    bool needs_approval;
    std::string binding;
    std::string reason;
    double remaining_grant;
  };
  BudgetGrant approval = Grant(BudgetPeriod::kMonth);
  approval.at_cap = CapPolicy::kRequireApproval;
  approval.approval_policy_id = "finance-2";
  BudgetGrant expired = Grant(BudgetPeriod::kMonth);
  expired.expires_at = At("2025-06-01T09:59:59Z");
  // Its full 500 is unspent, so only the completed state can refuse the spend.
  types::Work done = OpenWork();
  done.state = types::WorkState::kCompleted;
  // Worked case: 60 committed of a cap of 100 leaves 40, so 40 passes and 40.01 does not. The
  // remainder reported is the one before the asked amount, so it reads 40 in all three cases.
  const Case cases[] = {
      {"no grant", OpenWork(500, 100), 0, std::nullopt, 0, 20, true, false, "",
       "amount 20.00 is within the work budget; 400.00 remains and no period budget is registered "
       "for this actor",
       -1},
      {"completed work binds whatever the grant says", done, 0, Grant(BudgetPeriod::kMonth), 0, 1,
       false, false, "work", "work \"w1\" is completed and accepts no further spend", -1},
      {"over the work budget", OpenWork(50, 40), 0, std::nullopt, 0, 10.01, false, false, "work",
       "work \"w1\" has 10.00 remaining of 50.00 and cannot cover 10.01", -1},
      {"above the ceiling", OpenWork(), 25, Grant(BudgetPeriod::kMonth), 0, 25.5, false, false,
       "capability", "amount 25.50 is above the capability's registered cost ceiling 25.00", -1},
      {"equal to the ceiling", OpenWork(), 25, Grant(BudgetPeriod::kMonth), 0, 25, true, false, "",
       "amount 25.00 is within grant g1 over month (100.00 of 100.00 remains this month) and "
       "within the work budget (500.00 remains)",
       100},
      {"exactly the remainder", OpenWork(), 0, Grant(BudgetPeriod::kMonth), 60, 40, true, false, "",
       "amount 40.00 is within grant g1 over month (40.00 of 100.00 remains this month) and "
       "within the work budget (500.00 remains)",
       40},
      {"one cent more, refused", OpenWork(), 0, Grant(BudgetPeriod::kMonth), 60, 40.01, false,
       false, "grant",
       "amount 40.01 would cross budget grant g1: 40.00 of 100.00 remains this month and the "
       "grant refuses at the cap",
       40},
      {"one cent more, approval", OpenWork(), 0, approval, 60, 40.01, false, true, "grant",
       "amount 40.01 would cross budget grant g1: 40.00 of 100.00 remains this month, so a "
       "recorded approval under policy finance-2 is required before the action may proceed",
       40},
      {"expired", OpenWork(), 0, expired, 0, 1, false, false, "grant",
       "budget grant g1 does not cover 2025-06-01T12:00:00+02:00: its window starts at "
       "0001-01-01T00:00:00Z and it expires at 2025-06-01T09:59:59Z, so it authorises nothing",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spend q{.work = c.work,
            .ceiling_usd = c.ceiling,
            .grant = c.grant,
            .committed_in_grant_period_usd = c.committed,
            .now = now};
    SpendAnswer a = q.Decide(c.amount);
    EXPECT_EQ(a.decision.allowed, c.allowed);
    EXPECT_EQ(a.decision.needs_approval, c.needs_approval);
    EXPECT_EQ(a.decision.binding, c.binding);
    EXPECT_EQ(a.decision.reason, c.reason);
    EXPECT_EQ(a.decision.remaining_grant_usd, c.remaining_grant);
    if (c.allowed) {
      EXPECT_FALSE(a.error.has_value());
    } else {
      // Needing an approval is also an error with the same sentinel as a flat refusal;
      // needs_approval is what tells the two apart.
      ASSERT_TRUE(a.error.has_value());
      EXPECT_TRUE(base::Is(*a.error, ErrBudgetExceeded()));
      EXPECT_EQ(a.error->Message(), "surface: the spend exceeds a ceiling: " + c.reason);
    }
  }
}

TEST(DecideTest, GrantDetails) {
  // The ceiling and the sum committed in the period are left at their defaults. The work has 500
  // less 120, and the 380 expected below does not yet have the asked 5 taken off.
  Spend q{.work = OpenWork(500, 120),
          .grant = Grant(BudgetPeriod::kWeek),
          .now = At("2025-03-09T23:30:00Z")};
  SpendAnswer a = q.Decide(5);
  ASSERT_FALSE(a.error.has_value());
  EXPECT_EQ(a.decision.grant_id, "g1");
  EXPECT_EQ(a.decision.remaining_work_usd, 380);
  EXPECT_EQ(a.decision.period_end.Format(base::kRFC3339), "2025-03-10T00:00:00Z");

  // A faulty grant is answered with its own failure, never an allowance.
  BudgetGrant faulty = Grant(BudgetPeriod::kDay);
  // Asks for an approval without naming a policy, which validation refuses. The 5 would fit the
  // cap easily, so an allowance here would mean that the grant was used unchecked.
  faulty.at_cap = CapPolicy::kRequireApproval;
  q.grant = faulty;
  a = q.Decide(5);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_TRUE(base::Is(*a.error, ErrBudgetInvalid()));
  EXPECT_FALSE(a.decision.allowed);
  EXPECT_FALSE(a.decision.needs_approval);
  EXPECT_EQ(a.decision.grant_id, "");
  EXPECT_EQ(a.decision.remaining_grant_usd, -1);
}

}  // namespace
}  // namespace tevu::surface
