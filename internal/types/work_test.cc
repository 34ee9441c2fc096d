/*
 * Tests the work item and effect key rules, mostly through tables. Each table row changes a fresh
 * valid item, calls one method and compares the whole error message, where an empty message means
 * success. Several rows break two rules at once, which pins the order of the checks as well as the
 * checks themselves. Rewording a message or moving a rule in the code under test therefore shows
 * up here.
 */
#include "internal/types/work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/base/time/time.h"

namespace tevu::types {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Whole seconds since the Unix epoch; At(0) serves as "now" where no deadline is set and the time
// does not matter.
base::Time At(int64_t unix_seconds) { return base::Time::Unix(unix_seconds, 0); }

// The baseline passes Validate() but has nothing left to spend, 10 - 10 = 0, so a case that needs
// room must lower committed_usd itself.
Work OpenWork() {
  Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.state = WorkState::kOpen;
  w.sponsor = "mgr";
  w.budget_usd = 10;
  w.committed_usd = 10;
  return w;
}

TEST(WorkStateTest, NamesTerminalityAndSpend) {
  struct Row {
    WorkState state;
    std::string name;
    bool terminal;
    bool spend;
  };
  // The last two rows lie on either side of the enum's range. They must print a marked name and be
  // neither terminal nor open to spend.
  const Row rows[] = {
      {WorkState::kDraft, "draft", false, false},
      {WorkState::kOpen, "open", false, true},
      {WorkState::kClaimed, "claimed", false, true},
      {WorkState::kBlocked, "blocked", false, true},
      {WorkState::kCompleted, "completed", true, false},
      {WorkState::kAbandoned, "abandoned", true, false},
      {WorkState::kExpired, "expired", true, false},
      {WorkState{9}, "unknown(9)", false, false},
      {WorkState{-1}, "unknown(-1)", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(String(r.state), r.name);
    EXPECT_EQ(Terminal(r.state), r.terminal);
    EXPECT_EQ(AcceptsSpend(r.state), r.spend);
  }
}

// The rule numbers in the case names follow the order of the checks in Validate().
TEST(WorkValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Work&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"budget equal to committed is valid", [](Work&) {}, ""},
      {"rule 1: no work id",
       [](Work& w) {
         // Sponsor is cleared as well, so the expected message proves that the missing id is
         // reported before the missing sponsor.
         w.work_id.clear();
         w.sponsor.clear();
       },
       "types: work requires WorkID and TenantID"},
      {"rule 1: no tenant", [](Work& w) { w.tenant_id.clear(); },
       "types: work requires WorkID and TenantID"},
      {"rule 2: no sponsor",
       [](Work& w) {
         w.sponsor.clear();
         // Also breaks the budget rule, to show that the sponsor is checked first.
         w.budget_usd = -1;
       },
       "types: work \"w1\" requires an accountable manager"},
      {"rule 3: negative budget", [](Work& w) { w.budget_usd = -0.01; },
       "types: work \"w1\" has a negative budget"},
      {"rule 3: NaN budget reads as negative",
       [](Work& w) {
         // NaN shares the "negative budget" message. The committed amount of -1 is a second fault
         // that must not be the one reported.
         w.budget_usd = kNaN;
         w.committed_usd = -1;
       },
       "types: work \"w1\" has a negative budget"},
      {"rule 3: infinite budget", [](Work& w) { w.budget_usd = kInf; },
       "types: work \"w1\" has a negative budget"},
      {"rule 4: committed not finite", [](Work& w) { w.committed_usd = kInf; },
       "types: work \"w1\" has a negative committed amount"},
      {"rule 4: committed negative", [](Work& w) { w.committed_usd = -1; },
       "types: work \"w1\" has a negative committed amount"},
      {"rule 5: committed above budget",
       [](Work& w) {
         // Half a dollar over the budget of 10, printed with two decimals; the depth of 3 would
         // fail too, but later.
         w.committed_usd = 10.5;
         w.depth = 3;
       },
       "types: work \"w1\" has committed 10.50 above its budget 10.00"},
      {"rule 6: depth 3", [](Work& w) { w.depth = 3; },
       "types: work \"w1\" has delegation depth 3, cap is 2"},
      {"rule 6: depth -1", [](Work& w) { w.depth = -1; },
       "types: work \"w1\" has delegation depth -1, cap is 2"},
      {"depth 2 is valid", [](Work& w) { w.depth = 2; }, ""},
      {"opt-in recorded whole",
       [](Work& w) {
         // Flag, matching recorder and time are all set, the only form of an opt-in that
         // validates.
         w.human_free_approval = true;
         w.human_free_approval_sponsor = "mgr";
         w.human_free_approval_at = At(1700000000);
       },
       ""},
      {"rule 7.1: opt-in without recorder", [](Work& w) { w.human_free_approval = true; },
       "types: work \"w1\" carries an automated approval with no manager; autonomy must name the "
       "accountable person who granted it"},
      {"rule 7.2: recorder in different letter case",
       [](Work& w) {
         w.human_free_approval = true;
         // Differs from the sponsor "mgr" in letter case only, so the comparison must not fold
         // case.
         w.human_free_approval_sponsor = "MGR";
       },
       "types: work \"w1\" has accountable manager \"mgr\" and its automated approval names "
       "\"MGR\"; only the accountable manager may record that approval"},
      {"rule 7.3: opt-in without time",
       [](Work& w) {
         w.human_free_approval = true;
         w.human_free_approval_sponsor = "mgr";
       },
       "types: work \"w1\" carries an automated approval opt-in with no time; an opt-in nobody "
       "can place against the decisions taken under it is not evidence"},
      {"rule 7.4: leftover time without the flag",
       [](Work& w) { w.human_free_approval_at = At(1700000000); },
       "types: work \"w1\" names the manager of an automated approval, or its time, without the "
       "approval itself; the approval is one act, recorded whole or not at all"},
      {"rule 7.4: leftover recorder without the flag",
       [](Work& w) { w.human_free_approval_sponsor = "mgr"; },
       "types: work \"w1\" names the manager of an automated approval, or its time, without the "
       "approval itself; the approval is one act, recorded whole or not at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change leaks into the next one.
    Work w = OpenWork();
    c.change(w);
    base::Result<void> r = w.Validate();
    if (c.message.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // ASSERT rather than EXPECT: it leaves the test at once, so error() is never read from a
      // result that holds none.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(WorkCanSpendTest, RulesInOrder) {
  // The last argument is an offset of 3600 seconds, so 17:00 local time is 16:00 UTC, the hour the
  // deadline message must show.
  const base::Time deadline = base::Time::Date(2026, 3, 1, 17, 0, 0, 0, 3600).value();
  struct Case {
    std::string name;
    std::function<void(Work&)> change;
    double amount;
    base::Time now;
    std::string message;
  };
  // A zero amount is a valid request and passes even when nothing remains, provided the state
  // accepts spend.
  const Case cases[] = {
      {"zero passes at the cap", [](Work&) {}, 0, At(0), ""},
      {"a cent over the remainder", [](Work&) {}, 0.01, At(0),
       "work \"w1\" has 0.00 remaining of 10.00 and cannot cover 0.01"},
      {"amount equal to the remainder", [](Work& w) { w.committed_usd = 4; }, 6, At(0), ""},
      {"draft refuses", [](Work& w) { w.state = WorkState::kDraft; }, 0, At(0),
       "work \"w1\" is draft and accepts no further spend"},
      {"completed refuses", [](Work& w) { w.state = WorkState::kCompleted; }, 0, At(0),
       "work \"w1\" is completed and accepts no further spend"},
      {"out-of-range state refuses",
       [](Work& w) {
         // Three faults at once, with the NaN budget and the amount of -1; the state must be the
         // one reported.
         w.state = WorkState{9};
         w.budget_usd = kNaN;
       },
       -1, At(0), "work \"w1\" is unknown(9) and accepts no further spend"},
      {"deadline equal to now passes",
       [deadline](Work& w) {
         // With nothing committed, 10 remains and the amount of 1 fits, so only the deadline could
         // refuse it.
         w.deadline = deadline;
         w.committed_usd = 0;
       },
       1, deadline, ""},
      {"one second after the deadline, shown in UTC",
       [deadline](Work& w) {
         // The amount of -1 in this row is invalid too, which shows that the deadline is checked
         // before the amount.
         w.deadline = deadline;
         w.committed_usd = 0;
       },
       -1, deadline.Add(base::Duration::kSecond),
       "work \"w1\" passed its deadline at 2026-03-01T16:00:00Z"},
      {"negative amount", [](Work&) {}, -0.5, At(0),
       "work \"w1\": a negative or non-finite amount is not a spend"},
      {"NaN amount", [](Work& w) { w.budget_usd = kNaN; }, kNaN, At(0),
       "work \"w1\": a negative or non-finite amount is not a spend"},
      {"non-finite budget", [](Work& w) { w.budget_usd = kNaN; }, 1, At(0),
       "work \"w1\" has a non-finite budget or committed amount"},
      {"non-finite committed", [](Work& w) { w.committed_usd = kInf; }, 1, At(0),
       "work \"w1\" has a non-finite budget or committed amount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Work w = OpenWork();
    c.change(w);
    base::Result<void> r = w.CanSpend(c.amount, c.now);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(WorkTest, RemainingIsNeitherRoundedNorClamped) {
  Work w = OpenWork();
  EXPECT_EQ(w.Remaining(), 0);
  // Overcommitted on purpose, a record Validate() would reject: 10 - 12.5 must come out as -2.5
  // and not 0.
  w.committed_usd = 12.5;
  EXPECT_EQ(w.Remaining(), -2.5);
  w.budget_usd = 0.3;
  w.committed_usd = 0.1;
  // The expected value is the same double subtraction, not 0.2, which differs from it in the last
  // bits.
  EXPECT_EQ(w.Remaining(), 0.3 - 0.1);
}

TEST(WorkTest, CanSpendDoesNotCommit) {
  Work w = OpenWork();
  w.committed_usd = 0;
  // 4 fits into the free 10, so the call succeeds and the next line can show that the record did
  // not change.
  ASSERT_TRUE(w.CanSpend(4, At(0)).has_value());
  EXPECT_EQ(w.committed_usd, 0);
}

TEST(WorkTest, HumanFreeApprovalUsableNeedsTheWholeOptIn) {
  Work w = OpenWork();
  // The baseline has no opt-in at all, so no approver is returned.
  EXPECT_FALSE(w.HumanFreeApprovalUsable().has_value());
  w.human_free_approval = true;
  w.human_free_approval_sponsor = "mgr";
  // Two hours east of UTC, so the result must have offset 0 yet name the same instant, 01:04:05
  // UTC.
  w.human_free_approval_at = base::Time::Date(2026, 1, 2, 3, 4, 5, 6, 7200).value();
  std::optional<Work::HumanFreeApprover> usable = w.HumanFreeApprovalUsable();
  ASSERT_TRUE(usable.has_value());
  EXPECT_EQ(usable->sponsor, "mgr");
  EXPECT_EQ(usable->at.Offset(), 0);
  EXPECT_TRUE(usable->at.Equal(w.human_free_approval_at));

  // From here each copy of the usable item loses exactly one part of the opt-in, so each refusal
  // has a single cause.
  Work other = w;
  other.human_free_approval_sponsor = "someone-else";  // never validated
  EXPECT_FALSE(other.HumanFreeApprovalUsable().has_value());
  Work no_time = w;
  no_time.human_free_approval_at = base::Time();
  EXPECT_FALSE(no_time.HumanFreeApprovalUsable().has_value());
  Work no_flag = w;
  no_flag.human_free_approval = false;
  EXPECT_FALSE(no_flag.HumanFreeApprovalUsable().has_value());
}

TEST(EffectKeyTest, TextFormAndRules) {
  EffectKey key{"w1", "charge"};
  // The literal is split after \x1f because the "c" of "charge" is a hex digit and would be read
  // as part of the escape.
  EXPECT_EQ(key.String(), std::string("w1\x1f") + "charge");
  EXPECT_TRUE(key.Validate().has_value());

  struct Case {
    EffectKey key;
    std::string message;
  };
  // The row with both parts empty expects the WorkID message, which fixes the order; the last two
  // put the separator in either part.
  const Case cases[] = {
      {{"", ""}, "types: an effect key requires a WorkID"},
      {{"", "charge"}, "types: an effect key requires a WorkID"},
      {{"w1", ""},
       "types: an effect key requires a StepKey; without one a retry cannot be told from a new "
       "action"},
      {{"w1",
        "a\x1f"
        "b"},
       "types: an effect key cannot contain the unit-separator used to encode it"},
      {{"w\x1f", "b"}, "types: an effect key cannot contain the unit-separator used to encode it"},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the expected message labels a failure.
    SCOPED_TRACE(c.message);
    base::Result<void> r = c.key.Validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace tevu::types
