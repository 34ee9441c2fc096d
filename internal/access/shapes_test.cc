/*
 * Exercises the duration rules at three levels: the pure helpers directly, granted fields through
 * Request::Validate, and deployment bounds by raising requests against an in-memory store. Tables
 * pair an input with the exact error text, so rewording a message in the implementation means
 * changing the expected string here too. The store tests share the fixture's work_ records, which
 * must be filled before a request naming them is raised. The last test calls the work clamp on the
 * store implementation itself, since its result is a limit rather than an acceptance or refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/access/access.h"
#include "internal/access/fixture_test.h"
#include "internal/access/internal.h"

namespace tevu::access {
namespace {

using testing::At;
using testing::Granted;
using testing::JIT;
using testing::kDay;
using testing::kHour;
using testing::kT0;

// The text that wrapping ErrInvalid puts in front of a message. Errors from BoundMaxStandingDays
// are compared without it, because they concern configuration and not a request.
const std::string kInv = "access: invalid access request: ";

// Covers both edges of the range: 365 is the last accepted value and 366 the first refused, while
// 0 selects the default and -1 is an error.
TEST(StandingDays, BoundAndDefault) {
  EXPECT_EQ(*BoundMaxStandingDays(0), 365);
  EXPECT_EQ(*BoundMaxStandingDays(1), 1);
  EXPECT_EQ(*BoundMaxStandingDays(365), 365);
  auto over = BoundMaxStandingDays(366);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "maximum standing window of 366 day(s) exceeds the product maximum of 365 day(s); a "
            "standing grant must be re-attested, and a year is the longest window TEVU will "
            "issue");
  auto negative = BoundMaxStandingDays(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(),
            "a negative maximum standing window is not a bound; nothing becomes permanent, so a "
            "deployment must name a finite one");

  EXPECT_EQ(DefaultedStandingDays(0, 365), 90);
  // The default of 90 is cut to the smaller deployment maximum of 30.
  EXPECT_EQ(DefaultedStandingDays(0, 30), 30);
  EXPECT_EQ(DefaultedStandingDays(0, 0), 0);
  // An explicit request is not cut to the maximum, so 120 survives a bound of 30 here and is left
  // for the bounds check to refuse.
  EXPECT_EQ(DefaultedStandingDays(120, 30), 120);
}

TEST(GrantOverride, EmptyUnlessSomethingIsShortened) {
  EXPECT_TRUE(GrantOverride{}.Empty());
  // Negative windows and a negative budget shorten nothing, so together they still count as empty.
  EXPECT_TRUE((GrantOverride{base::Duration() - kHour, base::Duration(), -1}).Empty());
  EXPECT_FALSE((GrantOverride{kHour, {}, 0}).Empty());
  // If NaN counted as empty, ApplyGrantOverride would return early and accept it instead of
  // reaching the non-finite check.
  EXPECT_FALSE((GrantOverride{{}, {}, std::nan("")}).Empty());
}

// Runs overrides through ApplyGrantOverride and checks either the refusal text or which granted
// fields were written.
TEST(GrantOverride, AnApproverMayOnlyShorten) {
  struct Case {
    const char* name;
    Request request;
    GrantOverride grant;
    std::string want;  // empty: accepted
    // Left at zero, these say that the override must record nothing, which is what the equal-value
    // and ignored-value cases depend on.
    base::Duration granted_ttl, granted_review_ttl;
    double granted_budget = 0;
  };
  // JIT requests have no budget cap by default, so the cases for a smaller, equal or larger budget
  // need this copy with a cap of 100.
  Request capped = JIT("r1");
  capped.budget_usd = 100;
  // Two cases pair a forbidden window with a valid one, to show that the valid half does not
  // rescue the override. The review messages print hours: 90 days asked appears as 2160h and 91
  // days granted as 2184h. The 20 minute case is shorter than the one hour asked, so it must be
  // stored.
  const Case cases[] = {
      {"empty", JIT("r1"), {}, ""},
      {"equal ttl records nothing", JIT("r1"), {kHour, {}, 0}, ""},
      {"shorter ttl",
       JIT("r1"),
       {base::Duration::kMinute * 20, {}, 0},
       "",
       base::Duration::kMinute * 20},
      {"longer ttl",
       JIT("r1"),
       {kHour * 2, {}, 0},
       kInv + "request r1 asked for 1h0m0s and the approver granted 2h0m0s; an approver may "
              "shorten a window, never lengthen it"},
      {"review window on a jit grant, ttl valid",
       JIT("r1"),
       {base::Duration::kMinute, kDay, 0},
       kInv + "request r1 is just_in_time and cannot be granted a review window; shortening the "
              "clock is the ttl"},
      {"ttl on a standing grant, review valid",
       testing::Standing("r1"),
       {kHour, kDay, 0},
       kInv + "standing request r1 cannot be granted a ttl of 1h0m0s; its life is its review "
              "window, and shortening that window is --review-days / review_days"},
      {"shorter review window", testing::Standing("r1"), {{}, kDay * 30, 0}, "", {}, kDay * 30},
      {"longer review window",
       testing::Standing("r1"),
       {{}, kDay * 91, 0},
       kInv + "standing request r1 asked for a review window of 2160h0m0s and the approver "
              "granted 2184h0m0s; an approver may shorten a window, never lengthen it"},
      {"budget on an uncapped request becomes its cap", JIT("r1"), {{}, {}, 25}, "", {}, {}, 25},
      {"smaller budget", capped, {{}, {}, 40}, "", {}, {}, 40},
      {"equal budget records nothing", capped, {{}, {}, 100}, ""},
      {"larger budget",
       capped,
       {{}, {}, 150},
       kInv + "request r1 asked for a budget of 100.00 and the approver granted 150.00; an "
              "approver may shorten a cap, never lengthen it"},
      {"NaN budget",
       JIT("r1"),
       {{}, {}, std::nan("")},
       kInv + "request r1 cannot be granted a non-finite budget"},
      {"infinite budget",
       JIT("r1"),
       {{}, {}, std::numeric_limits<double>::infinity()},
       kInv + "request r1 cannot be granted a non-finite budget"},
      {"negative budget ignored", JIT("r1"), {{}, {}, -5}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ApplyGrantOverride writes into its argument, so each case works on a copy of the const table
    // entry.
    Request r = c.request;
    auto ok = internal::ApplyGrantOverride(r, c.grant);
    if (!c.want.empty()) {
      ASSERT_FALSE(ok);
      // Matching the text alone would not prove that callers can still recognise the error by
      // kind, so the wrapped ErrInvalid is checked as well.
      EXPECT_TRUE(base::Is(ok.error(), ErrInvalid()));
      EXPECT_EQ(ok.error().Message(), c.want);
      // A refused override has no granted fields to compare, so the acceptance checks below are
      // skipped.
      continue;
    }
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(r.granted_ttl, c.granted_ttl);
    EXPECT_EQ(r.granted_review_ttl, c.granted_review_ttl);
    EXPECT_EQ(r.granted_budget_usd, c.granted_budget);
    // Whatever the override recorded, the granted version is a valid record.
    EXPECT_TRUE(Granted(r, kT0).Validate());
  }
}

// Sets granted fields by hand, bypassing ApplyGrantOverride, to show that Validate rejects records
// the override path would not have produced.
TEST(GrantedFields, RecordRules) {
  struct Case {
    const char* name;
    // A function rather than a stored Request, because several cases need steps in order: build,
    // grant, then change one field.
    std::function<Request()> make;
    std::string want;
  };
  const Case cases[] = {
      {"granted window while pending",
       [] {
         // Not passed through Granted, so the request is still pending. One minute is shorter than
         // the ttl asked for, which leaves the state as the sole reason to refuse.
         Request r = JIT("r1");
         r.granted_ttl = base::Duration::kMinute;
         return r;
       },
       kInv + "request r1 records a granted window while it is pending; a shortened window is a "
              "fact of the grant, not of the ask"},
      {"granted ttl on a standing grant",
       [] {
         // Granted first, so the state rule is satisfied and the shape rule is the one that fires.
         Request r = Granted(testing::Standing("r1"), kT0);
         r.granted_ttl = kHour;
         return r;
       },
       kInv + "standing request r1 names a granted ttl of 1h0m0s; a standing grant's life is its "
              "review window"},
      {"granted ttl longer than asked",
       [] {
         Request r = Granted(JIT("r1"), kT0);
         r.granted_ttl = kHour * 2;
         return r;
       },
       kInv + "request r1 was granted 2h0m0s and asked for 1h0m0s; an approver may shorten a "
              "window, never lengthen it"},
      {"granted review window on a jit grant",
       [] {
         Request r = Granted(JIT("r1"), kT0);
         r.granted_review_ttl = kDay;
         return r;
       },
       kInv + "request r1 names a granted review window of 24h0m0s and is just_in_time; a review "
              "horizon on a grant whose control is the clock is a bound nothing enforces"},
      {"negative granted ttl",
       [] {
         Request r = Granted(JIT("r1"), kT0);
         // Subtracting from a zero Duration gives -1h. It is refused as negative before any
         // comparison with the asked ttl.
         r.granted_ttl = base::Duration() - kHour;
         return r;
       },
       kInv + "request r1 names a negative granted ttl of -1h0m0s"},
      {"granted budget while denied",
       [] {
         Request r = JIT("r1");
         r.state = State::kDenied;
         // A positive amount is needed here: a granted budget of zero means none was recorded and
         // would pass in a denied record.
         r.granted_budget_usd = 3;
         return r;
       },
       kInv + "request r1 records a granted budget while it is denied; a shortened cap is a fact "
              "of the grant, not of the ask"},
      {"NaN granted budget",
       [] {
         Request r = Granted(JIT("r1"), kT0);
         // The record is in a granted state and NaN > 0 is false, so the refusal has to come from
         // the finite check.
         r.granted_budget_usd = std::nan("");
         return r;
       },
       kInv + "request r1 names a granted budget NaN; a cap that is negative or non-finite "
              "compares false against every bound and would read as unlimited"},
      {"granted budget above the asked cap",
       [] {
         Request r = JIT("r1");
         // The asked cap is set before granting, and the granted figure is then raised one above
         // it, 11 against 10.
         r.budget_usd = 10;
         r = Granted(r, kT0);
         r.granted_budget_usd = 11;
         return r;
       },
       kInv + "request r1 was granted a budget of 11.00 and asked for 10.00; an approver may "
              "shorten a cap, never lengthen it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = c.make().Validate();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.want);
  }
  // The counterpart of the last case: the same 11 is valid when the request asked for no cap, as
  // there is nothing it could exceed.
  Request uncapped = Granted(JIT("r1"), kT0);
  uncapped.granted_budget_usd = 11;
  EXPECT_TRUE(uncapped.Validate());
}

// Builds a work item in tenant t1, the tenant the lookups in these tests use. Leaving out the
// deadline gives a zero time, which the clamp reads as no deadline. Despite the name, the state
// may also be one that has ended.
types::Work OpenWork(std::string id, types::WorkState state, base::Time deadline = {}) {
  types::Work w;
  w.work_id = std::move(id);
  w.tenant_id = "t1";
  w.state = state;
  w.deadline = deadline;
  return w;
}

// The bounds each shape is held to when raised, through Create.
class ShapeBoundsTest : public testing::StoreTest {
 protected:
  // Builds a store from the fixture's options with the bounds under test. Zero for max_bg selects
  // the default break-glass maximum, which the test below expects to be 15 minutes.
  std::unique_ptr<AccessStore> Mem(int max_days = 0, base::Duration max_bg = {},
                                   bool with_work = true) {
    Options o = Opts();
    o.max_standing_days = max_days;
    o.max_break_glass_ttl = max_bg;
    // Clearing the pointer reproduces a deployment without a work record; items put in work_ are
    // then out of this store's reach.
    if (!with_work) o.work = nullptr;
    auto st = NewMemStore(o);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(st) << st.error().Message();
    return *std::move(st);
  }
};

TEST_F(ShapeBoundsTest, StandingReviewWindowUpToTheDeploymentMaximum) {
  auto st = Mem(30);
  EXPECT_TRUE(Raise(*st, testing::Standing("r1", kDay * 30)));
  // One nanosecond past 30 days is refused, which shows that the comparison is made on the exact
  // duration and not on whole days.
  auto over = Raise(*st, testing::Standing("r2", kDay * 30 + base::Duration::kNanosecond));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrInvalid()));
  EXPECT_EQ(over.error().Message(),
            kInv +
                "standing request r2 asks for a review window of 720h0m0.000000001s and this "
                "deployment's maximum standing window is 30 day(s); a standing grant that is "
                "not re-attested inside the bound is refused rather than stored");
}

TEST_F(ShapeBoundsTest, BreakGlassTTLUpToTheMaximumFifteenMinutesByDefault) {
  auto st = Mem();
  EXPECT_TRUE(Raise(*st, testing::BreakGlass("r1", base::Duration::kMinute * 15)));
  auto over = Raise(*st, testing::BreakGlass("r2", base::Duration::kMinute * 16));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            kInv +
                "break-glass request r2 asks for 16m0s and this deployment's maximum "
                "break-glass ttl is 15m0s; break-glass is short because its review is "
                "post-hoc, and a longer window is a standing grant wearing an emergency's name");
  // The limit follows the configuration: with a one hour maximum, a request for exactly one hour
  // is accepted though it is four times the default.
  auto wider = Mem(0, kHour);
  EXPECT_TRUE(Raise(*wider, testing::BreakGlass("r3", kHour)));
}

// Walks the ways a work-bound request can fare: ended work, work that is not found, work past its
// deadline, and a store with no work record.
TEST_F(ShapeBoundsTest, WorkBoundRequestNeedsAReadableOpenWorkItem) {
  work_.Put(OpenWork("w-done", types::WorkState::kCompleted));
  work_.Put(OpenWork("w-late", types::WorkState::kClaimed, At("2026-02-01T00:00:00Z")));
  // Starts from a just-in-time request and changes the shape and work id, so the work rules are
  // what separates these cases.
  auto bound = [](std::string id, std::string work) {
    Request r = JIT(std::move(id));
    r.duration = types::AccessDuration::kWorkBound;
    r.work_id = std::move(work);
    return r;
  };
  auto st = Mem();
  auto done = Raise(*st, bound("r1", "w-done"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(),
            kInv +
                "work-bound request r1: the grant is bound to work w-done, which is completed; "
                "a work-bound grant ends with its work");
  // A failed lookup is worded differently from ended work: the cause from the work store is
  // appended after "cannot be read".
  auto missing = Raise(*st, bound("r2", "w-none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            kInv +
                "work-bound request r2 names work w-none, which cannot be read: work: not "
                "found: work \"w-none\" in tenant \"t1\"");
  // Past its deadline but not ended: accepted; the deadline cuts the grant.
  EXPECT_TRUE(Raise(*st, bound("r3", "w-late")));

  // Uses w-late again, which the wired store has just accepted, so the refusal can be put down to
  // the missing wiring alone.
  auto unwired = Mem(0, {}, false);
  auto refused = Raise(*unwired, bound("r4", "w-late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            kInv +
                "work-bound request r4 names work w-late and this deployment wires no work "
                "record, so the grant could not be shown to end with its work");
}

// Calls ClampToWork directly with the four kinds of work item: due early, without a deadline,
// abandoned and absent. The request stays just-in-time throughout, because the clamp reads the
// tenant, work id and expiry but not the shape.
TEST_F(ShapeBoundsTest, WorkDeadlineCutsAWorkBoundGrant) {
  const base::Time deadline = kT0.Add(base::Duration::kMinute * 30);
  work_.Put(OpenWork("w-soon", types::WorkState::kClaimed, deadline));
  work_.Put(OpenWork("w-open", types::WorkState::kClaimed));
  work_.Put(OpenWork("w-gone", types::WorkState::kAbandoned));
  auto st = Mem();
  StoreImpl& impl = st->impl();
  Request r = Granted(JIT("r1"), kT0);  // expires kT0 + 1h
  r.work_id = "w-soon";
  internal::WorkClamp c = impl.ClampToWork(r);
  // The work is due 30 minutes after kT0 and the grant would expire after an hour, so the deadline
  // becomes the limit.
  EXPECT_TRUE(c.limit.Equal(deadline));
  EXPECT_TRUE(c.ended.empty());
  r.work_id = "w-open";
  c = impl.ClampToWork(r);
  // Without a deadline the grant keeps its own expiry, and the zero deadline must not be mistaken
  // for the earlier time.
  EXPECT_TRUE(c.limit.Equal(r.expires_at));
  EXPECT_TRUE(c.deadline.IsZero());
  r.work_id = "w-gone";
  c = impl.ClampToWork(r);
  // Ended work gives no limit at all; the reason in ended is what tells the caller that the grant
  // is over.
  EXPECT_TRUE(c.limit.IsZero());
  EXPECT_EQ(c.ended,
            "the grant is bound to work w-gone, which is abandoned; a work-bound grant ends with "
            "its work");
  r.work_id = "w-none";
  c = impl.ClampToWork(r);
  // A lookup failure ends up in the same field as ended work, with its cause quoted, so an
  // unreadable record does not leave the grant standing.
  EXPECT_EQ(c.ended,
            "the grant is bound to work w-none, which could not be read (work: not found: work "
            "\"w-none\" in tenant \"t1\"), so whether it still stands cannot be established");
}

}  // namespace
}  // namespace tevu::access
