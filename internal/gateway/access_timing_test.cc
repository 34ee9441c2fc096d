// The timing of access requests and the small checks of their bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/access_request.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::AccessDuration;
using types::Action;
using types::RiskTier;

// Twenty-four hours is also the largest ttl the default gateway accepts in the table below, where
// 86400 seconds is expected to resolve to kDay and 86401 is refused.
constexpr Duration kDay = Duration::kHour * 24;

// The status of an access violation, or 0 for any other error.
int StatusOf(const base::Error& err) {
  // The lookup gives null when the error is not an access violation, so the null test must come
  // before the status is read. Answering 0 lets a test compare the result with 400 and fail with a
  // readable message, and it also lets DataClassFromTest assert that an error carries no status.
  const AccessViolation* v = AsAccessViolation(err);
  return v == nullptr ? 0 : v->status;
}

// Sets the two fields that nearly every timing case varies and leaves the rest of the body at its
// defaults. The With helpers below take a body by value and return it, so they nest around this
// one, as in WithReviewDays(WithWindow(Body("scheduled_window", 3600)), 7).
AccessRequestBody Body(std::string duration, int64_t ttl_seconds) {
  AccessRequestBody b;
  b.duration = std::move(duration);
  b.ttl_seconds = ttl_seconds;
  return b;
}

// The default arguments form a window that the gateway accepts, so a case spells out the parts
// only when the parts are what it tests. Passing "09:00" twice, for example, gives the refused
// window whose start equals its end.
AccessRequestBody WithWindow(AccessRequestBody b, std::string start = "09:00",
                             std::string end = "17:00", std::string zone = "Europe/Berlin") {
  b.window_start = std::move(start);
  b.window_end = std::move(end);
  b.window_timezone = std::move(zone);
  return b;
}

// Bodies that never pass through here keep the struct's own review_days. A standing body of that
// kind is expected to get the default horizon, while an explicit -1, 30 or 366 is taken as asked
// for and checked.
AccessRequestBody WithReviewDays(AccessRequestBody b, int64_t days) {
  b.review_days = days;
  return b;
}

// The parameter is a plain double so that a case can pass NaN and infinity as well as negative
// amounts. Zero is a legal value and is expected to be accepted.
AccessRequestBody WithBudget(AccessRequestBody b, double budget) {
  b.budget_usd = budget;
  return b;
}

// Runs each body through ResolveAccessTiming on a gateway with the fixture's limits. The limits
// are tested in pairs around the edge: 86400 and 86401 seconds for an entitlement, 900 and 901 for
// break-glass, 365 and 366 review days. Refusals are compared as whole strings, so rewording a
// message in the gateway breaks this test.
TEST(AccessTimingTest, ShapesWithinTheDefaultLimits) {
  testing::Env env;
  std::shared_ptr<Gateway> gw = env.Build();
  // A failed build ends the test here, before the pointer is dereferenced in the loop.
  ASSERT_NE(gw, nullptr);
  // This is the smallest whole number of seconds that overflows: 9223372036 seconds still fit as
  // nanoseconds, one more does not. The cases expect the ordinary refusal quoting the number as
  // sent, so the limit has to hold without relying on a product that has already overflowed.
  const int64_t kHugeTTL = 9223372037;  // its nanoseconds leave int64
  // A row with a reason is a refusal, and its shape, ttl and review are never read. A row without
  // one is compared on all three.
  struct Case {
    std::string name;
    AccessRequestBody body;
    std::string reason;  // empty: accepted
    // The default spares refused rows from naming a shape. Accepted rows name theirs.
    AccessDuration shape = AccessDuration::kJustInTime;
    Duration ttl;
    // Left at zero for accepted rows that are not standing, which makes those rows check that no
    // review horizon was set on a grant bounded by its ttl.
    Duration review;
  };
  // The duration column also covers the accepted spellings: an empty string means just_in_time,
  // "emergency" and " Break-Glass " mean break_glass, "window" and "scheduled" mean
  // scheduled_window, and "standing_access" means standing. Case, outer spaces and the hyphen do
  // not matter, but refusals print the canonical name. In the row with a zone alone, the start " "
  // trims to nothing, so the message shows only UTC. A field that belongs to another shape is
  // refused, not dropped.
  const std::vector<Case> cases = {
      {"empty duration is jit at the ceiling", Body("", 86400), "", AccessDuration::kJustInTime,
       kDay},
      {"jit one second over", Body("", 86401),
       "ttl_seconds 86401 exceeds this deployment's maximum entitlement ttl of 24h0m0s; an "
       "entitlement is time-bound, and a permanent widening is a registration change"},
      {"jit without a ttl", Body("jit", 0),
       "ttl_seconds must be positive; an entitlement with no expiry is a scope rewrite, not an "
       "entitlement"},
      {"work_bound negative ttl", Body("work-bound", -5),
       "ttl_seconds must be positive; an entitlement with no expiry is a scope rewrite, not an "
       "entitlement"},
      {"jit ttl beyond a duration", Body("", kHugeTTL),
       "ttl_seconds 9223372037 exceeds this deployment's maximum entitlement ttl of 24h0m0s; an "
       "entitlement is time-bound, and a permanent widening is a registration change"},
      {"jit most negative ttl", Body("", std::numeric_limits<int64_t>::min()),
       "ttl_seconds must be positive; an entitlement with no expiry is a scope rewrite, not an "
       "entitlement"},
      {"break_glass at its ceiling", Body(" Break-Glass ", 900), "", AccessDuration::kBreakGlass,
       Duration::kMinute * 15},
      {"break_glass one second over", Body("break_glass", 901),
       "ttl_seconds 901 exceeds this deployment's maximum break-glass ttl of 15m0s; break-glass "
       "is short because its review is post-hoc, and a longer window is a standing grant wearing "
       "an emergency's name"},
      {"break_glass without a ttl", Body("emergency", 0),
       "duration break_glass requires a positive ttl_seconds; even emergency access ends, and a "
       "shorter one ends sooner"},
      {"break_glass ttl beyond a duration", Body("break_glass", kHugeTTL),
       "ttl_seconds 9223372037 exceeds this deployment's maximum break-glass ttl of 15m0s; "
       "break-glass is short because its review is post-hoc, and a longer window is a standing "
       "grant wearing an emergency's name"},
      {"scheduled without a ttl", WithWindow(Body("scheduled_window", 0)),
       "duration scheduled_window requires a ttl_seconds; a scheduled grant still ends, and the "
       "ttl is when"},
      {"scheduled over the ceiling", WithWindow(Body("window", 86401)),
       "ttl_seconds 86401 exceeds this deployment's maximum entitlement ttl of 24h0m0s; a "
       "scheduled window is a just-in-time grant restricted to its hours, not a longer one"},
      {"scheduled with start equal to end", WithWindow(Body("scheduled", 3600), "09:00", "09:00"),
       "scheduled window: window start and end are both 09:00; a window that covers the whole "
       "day and a window that covers no part of it are the same spelling, so it is refused"},
      {"scheduled without a window", Body("scheduled_window", 3600),
       "scheduled window: a scheduled window must name a start, an end and a timezone"},
      {"scheduled with a window, review days 0", WithWindow(Body("scheduled_window", 3600)), "",
       AccessDuration::kScheduledWindow, Duration::kHour},
      {"standing defaults to 90 days", Body("standing", 0), "", AccessDuration::kStanding,
       Duration(), kDay * 90},
      {"standing keeps a negative ttl", Body("standing", -1), "", AccessDuration::kStanding,
       -Duration::kSecond, kDay * 90},
      {"standing with a ttl", Body("standing", 60),
       "duration standing and ttl_seconds 60 name two different lives; a standing grant's life "
       "is its review window (review_days), and a ttl it did not ask to be held to is refused "
       "rather than ignored"},
      {"standing with a ttl beyond a duration", Body("standing", kHugeTTL),
       "duration standing and ttl_seconds 9223372037 name two different lives; a standing "
       "grant's life is its review window (review_days), and a ttl it did not ask to be held to "
       "is refused rather than ignored"},
      {"standing at the maximum", WithReviewDays(Body("standing_access", 0), 365), "",
       AccessDuration::kStanding, Duration(), kDay * 365},
      {"standing over the maximum", WithReviewDays(Body("standing", 0), 366),
       "review_days 366 exceeds this deployment's maximum standing window of 365 day(s); a "
       "standing grant must be re-attested, and the review is the control that replaces the "
       "window"},
      {"standing negative review days", WithReviewDays(Body("standing", 0), -1),
       "review_days cannot be negative"},
      {"review days on jit", WithReviewDays(Body("", 3600), 30),
       "review_days 30 is a standing bound and duration is just_in_time; a review horizon on a "
       "grant whose control is the clock is a bound nothing enforces"},
      {"review days on a window", WithReviewDays(WithWindow(Body("scheduled_window", 3600)), 7),
       "review_days 7 is a standing bound and duration is scheduled_window; a review horizon on "
       "a grant whose control is the clock is a bound nothing enforces"},
      {"window on standing", WithWindow(Body("standing", 0)),
       "a window (09:00-17:00 Europe/Berlin) is a scheduled_window restriction and duration is "
       "standing; a window on a grant whose enforcement does not read one is a restriction "
       "nobody applies"},
      {"zone alone on break_glass", WithWindow(Body("break_glass", 60), " ", "", " UTC "),
       "a window (UTC) is a scheduled_window restriction and duration is break_glass; a window "
       "on a grant whose enforcement does not read one is a restriction nobody applies"},
      {"budget zero", WithBudget(Body("", 60), 0), "", AccessDuration::kJustInTime,
       Duration::kMinute},
      {"budget negative", WithBudget(Body("", 60), -0.01),
       "budget_usd -0.01 is not a bound; a negative or non-finite budget compares false against "
       "every cap and would read as unlimited"},
      {"budget not a number", WithBudget(Body("", 60), std::nan("")),
       "budget_usd NaN is not a bound; a negative or non-finite budget compares false against "
       "every cap and would read as unlimited"},
      {"budget infinite", WithBudget(Body("", 60), std::numeric_limits<double>::infinity()),
       "budget_usd +Inf is not a bound; a negative or non-finite budget compares false against "
       "every cap and would read as unlimited"},
      {"unknown shape", Body("Forever", 60),
       "types: unknown access duration \"Forever\" (want one of break_glass, just_in_time, "
       "scheduled_window, standing, work_bound)"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    base::Result<AccessTiming> t = gw->ResolveAccessTiming(c.body);
    if (!c.reason.empty()) {
      // ASSERT leaves the whole test function, so later rows do not run after this failure. It has
      // to precede the error access below, because a successful result has no error to read.
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.reason);
      EXPECT_EQ(StatusOf(t.error()), 400);
      // A refused result holds no timing, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->shape, c.shape);
    EXPECT_EQ(t->ttl, c.ttl);
    EXPECT_EQ(t->review_ttl, c.review);
  }
}

// Trimming has to reach the stored window and not just its validation, since the resolved value is
// compared with the bare strings.
TEST(AccessTimingTest, WindowPartsAreTrimmed) {
  testing::Env env;
  std::shared_ptr<Gateway> gw = env.Build();
  // The window runs from 22:00 to 06:00, so a start later than its end is accepted and crosses
  // midnight. Only equal ends are refused, as the table above shows.
  base::Result<AccessTiming> t =
      gw->ResolveAccessTiming(WithWindow(Body("window", 60), " 22:00 ", "06:00\t", " UTC "));
  ASSERT_TRUE(t) << t.error().Message();
  // The extra parentheses are required: the preprocessor splits macro arguments at commas inside
  // braces, but not at commas inside parentheses.
  EXPECT_EQ(t->window, (access::Window{"22:00", "06:00", "UTC"}));
}

// Replaces the three limits and checks that both the decision and the number printed in the
// message follow them.
TEST(AccessTimingTest, ConfiguredLimits) {
  testing::Env env;
  // The limits are set on the dependencies before Build, which creates the gateway from them.
  env.deps.max_entitlement_ttl = Duration::kHour;
  env.deps.max_break_glass_ttl = Duration::kMinute * 5;
  env.deps.max_standing_days = 30;
  std::shared_ptr<Gateway> gw = env.Build();
  ASSERT_NE(gw, nullptr);

  // 3600 seconds is exactly the configured hour and passes; 3601 is the first value refused.
  EXPECT_TRUE(gw->ResolveAccessTiming(Body("", 3600)));
  base::Result<AccessTiming> over = gw->ResolveAccessTiming(Body("", 3601));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("maximum entitlement ttl of 1h0m0s;"));

  // Five minutes are 300 seconds, so 301 is one over. The one-hour entitlement limit would have
  // allowed it, which shows that break-glass is held to its own ceiling.
  base::Result<AccessTiming> glass = gw->ResolveAccessTiming(Body("break_glass", 301));
  ASSERT_FALSE(glass);
  EXPECT_THAT(glass.error().Message(), HasSubstr("maximum break-glass ttl of 5m0s;"));

  // Below 90 the maximum is the default horizon.
  base::Result<AccessTiming> standing = gw->ResolveAccessTiming(Body("standing", 0));
  ASSERT_TRUE(standing) << standing.error().Message();
  EXPECT_EQ(standing->review_ttl, kDay * 30);
  // An explicit horizon over the maximum is refused, not lowered to 30. Only the default, used
  // when no days are asked for, gives way to a smaller maximum.
  base::Result<AccessTiming> long_review =
      gw->ResolveAccessTiming(WithReviewDays(Body("standing", 0), 31));
  ASSERT_FALSE(long_review);
  EXPECT_THAT(long_review.error().Message(),
              StartsWith("review_days 31 exceeds this deployment's maximum standing window of 30 "
                         "day(s);"));
}

// The ceiling is inclusive, and the two strings are the messages for a ttl that is not positive
// and for one that is too long. Short stand-alone words make it plain which of the two branches
// answered.
TEST(AccessTimingTest, BoundedTTLAcceptsTheCeilingItself) {
  EXPECT_TRUE(BoundedTTL(Duration::kHour, Duration::kHour, "zero", "over"));
  base::Result<void> zero = BoundedTTL(Duration(), Duration::kHour, "zero", "over");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "zero");
  // One nanosecond over is already refused, so the comparison must use the full resolution of the
  // duration and not whole seconds.
  base::Result<void> over =
      BoundedTTL(Duration::kHour + Duration::kNanosecond, Duration::kHour, "zero", "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "over");
  EXPECT_EQ(StatusOf(over.error()), 400);
}

// Checks how asked names become actions: they are trimmed, matched without regard to case, and
// then looked up among the actions the capability declares.
TEST(RequestedVerbsTest, NamesResolveAgainstTheDeclaredActions) {
  types::Capability crm;
  crm.capability_id = "crm";
  crm.actions = base::List<Action>{Action::kRead, Action::kWrite, Action::kDelete};
  types::Capability bare;
  bare.capability_id = "report";  // declares none: invoke alone
  // The refusal lists the actions in this exact order, so adding or reordering an action means
  // changing this string too.
  const std::string kAll =
      "read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, share, "
      "transfer";
  struct Case {
    std::string name;
    // Points at one of the two locals above, which outlive the table.
    const types::Capability* cap;
    std::vector<std::string> names;
    // Stays empty on refused rows, where it is not read.
    std::vector<Action> want;
    std::string reason;
  };
  // The result keeps the order of the request: asking for delete then read gives delete, read,
  // although crm declares read first. Duplicates are found after normalising, so "Read" and "
  // read" collide and the message prints "read". An unknown name is quoted as it was sent, "Fly".
  // An empty request is refused rather than taken to mean every declared action.
  const std::vector<Case> cases = {
      {"in the order asked", &crm, {"delete", " READ "}, {Action::kDelete, Action::kRead}, ""},
      {"one name twice in two spellings",
       &crm,
       {"Read", " read"},
       {},
       "the action \"read\" is named twice"},
      {"not an action",
       &crm,
       {"read", "Fly"},
       {},
       "\"Fly\" is not an action TEVU defines (want one of " + kAll + ")"},
      {"not declared",
       &crm,
       {"send"},
       {},
       "capability \"crm\" does not declare the action \"send\"; it declares read, write, delete"},
      {"none named",
       &crm,
       {},
       {},
       "an access request names its actions; an entitlement with no action authorises nothing "
       "and no person can review it (capability \"crm\" declares read, write, delete)"},
      {"invoke on a capability without actions", &bare, {"invoke"}, {Action::kInvoke}, ""},
      {"read on a capability without actions",
       &bare,
       {"read"},
       {},
       "capability \"report\" does not declare the action \"read\"; it declares invoke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Action>> got = RequestedVerbs(c.names, *c.cap);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Vector equality compares order as well as content, which is what the first row depends on.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.reason);
      EXPECT_EQ(StatusOf(got.error()), 400);
    }
  }
}

// Matching ignores case and outer spaces, but the refusal quotes the input untouched, so " Secret
// " keeps both of its spaces in the message.
TEST(DataClassFromTest, FiveNamesInAnyCase) {
  EXPECT_EQ(*DataClassFrom("PII"), types::DataClassification::kPII);
  EXPECT_EQ(*DataClassFrom(" Financial "), types::DataClassification::kFinancial);
  EXPECT_EQ(*DataClassFrom("public"), types::DataClassification::kPublic);
  base::Result<types::DataClassification> bad = DataClassFrom(" Secret ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unknown data class \" Secret \" (want public, internal, pii, phi or financial)");
  EXPECT_EQ(StatusOf(bad.error()), 0);  // the planning decides the status
}

// The bound counts bytes, not characters, and applies to the trimmed text.
TEST(AccessTextTest, BoundAndControlCharacters) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
    std::string reason;
  };
  // Written as a number and not as kMaxJustificationBytes, so a change to that constant makes
  // these cases fail until the expected messages are updated with it.
  const std::string at_bound(2048, 'j');
  // The first value is 2051 bytes long, two spaces and a line feed around 2048, and passes because
  // trimming comes before counting. Tab and line feed are the control characters allowed inside
  // the text; a carriage return is refused even before a line feed. The nul case passes a length
  // of 3 because a string built from the bare literal would stop after "a". The last value breaks
  // both rules, and the length message must win.
  const std::vector<Case> cases = {
      {"at the bound after trimming", "  " + at_bound + "\n", at_bound, ""},
      {"one byte over", at_bound + "j", "", "justification is 2049 bytes, the bound is 2048"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc", ""},
      {"carriage return", "a\r\nb", "", "justification contains a control character"},
      {"delete byte", "a\x7f", "", "justification contains a control character"},
      {"nul byte", std::string("a\0b", 3), "", "justification contains a control character"},
      {"length checked first", at_bound + "\x01", "",
       "justification is 2049 bytes, the bound is 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = AccessText("justification", c.value, kMaxJustificationBytes);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.reason);
    }
  }
}

// Asks whether an authority already held is enough for a request. Each row changes one condition
// on an authority that otherwise covers the ask, so a refusal can be traced to that condition.
TEST(HeldCoversTest, EveryConditionMustHold) {
  const base::Time now = testing::kFixtureNow;
  // The base authority has no lists of actions, resources or data classes and no spending cap, and
  // the first row expects that to mean unrestricted. Only the capability and the tier bound it.
  Authority registered;
  registered.scope.capability = "crm";
  registered.scope.max_tier = RiskTier::kR3;
  Authority entitled = registered;
  // The entitlement must be given a value before expires_at can be set through it. Its presence is
  // the only difference from the registered authority.
  entitled.entitlement = Entitlement{};
  // Expires exactly when the default period of one hour ends, so the entitlement rows sit on the
  // boundary.
  entitled.entitlement->expires_at = now.Add(Duration::kHour);
  const std::vector<Action> write{Action::kWrite};
  const auto kInternal = types::DataClassification::kInternal;

  // The defaults describe an ask that is covered: write at tier R2, no budget, for one hour.
  // Initialisers are positional, so a row that changes a late field has to spell out the ones
  // before it.
  struct Case {
    std::string name;
    std::function<void(Authority&)> change;
    bool from_entitlement = false;
    std::vector<Action> actions{Action::kWrite};
    RiskTier tier = RiskTier::kR2;
    double budget = 0;
    Duration period = Duration::kHour;
    bool covers = true;
  };
  // Equality is enough throughout: a budget of 50 fits a cap of 50, and an entitlement ending
  // exactly with the period covers it, while one more second does not. A budget of 0 asks for
  // uncapped spending, so under a cap of 50 it is refused although 0 is the smaller number. Every
  // asked action must be held, so read and write fail against read alone. The last row shows that
  // without an entitlement even 365 days are covered.
  const std::vector<Case> cases = {
      {"unrestricted registered scope", [](Authority&) {}},
      {"tier above the held one", [](Authority&) {}, false, write, RiskTier::kR4, 0,
       Duration::kHour, false},
      {"held actions include the asked",
       [](Authority& a) {
         a.scope.actions = base::List<Action>{Action::kRead, Action::kWrite};
       }},
      {"an asked action not held",
       [](Authority& a) { a.scope.actions = base::List<Action>{Action::kRead}; },
       false,
       {Action::kRead, Action::kWrite},
       RiskTier::kR2,
       0,
       Duration::kHour,
       false},
      {"another resource",
       [](Authority& a) { a.scope.resource_ids = base::List<std::string>{"other-db"}; }, false,
       write, RiskTier::kR2, 0, Duration::kHour, false},
      {"the held resource",
       [](Authority& a) { a.scope.resource_ids = base::List<std::string>{"crm-db"}; }},
      {"another data class",
       [](Authority& a) {
         // The ask is always for internal data, so a list holding only PII leaves it out.
         a.scope.data_classes =
             base::List<types::DataClassification>{types::DataClassification::kPII};
       },
       false, write, RiskTier::kR2, 0, Duration::kHour, false},
      {"an uncapped ask under a held cap", [](Authority& a) { a.scope.spend_cap_usd = 50; }, false,
       write, RiskTier::kR2, 0, Duration::kHour, false},
      {"a budget above the held cap", [](Authority& a) { a.scope.spend_cap_usd = 50; }, false,
       write, RiskTier::kR2, 60, Duration::kHour, false},
      {"a budget within the held cap", [](Authority& a) { a.scope.spend_cap_usd = 50; }, false,
       write, RiskTier::kR2, 50},
      {"an entitlement lasting exactly the period", [](Authority&) {}, true},
      {"an entitlement ending before the period does", [](Authority&) {}, true, write,
       RiskTier::kR2, 0, Duration::kHour + Duration::kSecond, false},
      {"a registered scope has no expiry", [](Authority&) {}, false, write, RiskTier::kR2, 0,
       kDay * 365},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's change from leaking into the next.
    Authority held = c.from_entitlement ? entitled : registered;
    c.change(held);
    EXPECT_EQ(HeldCovers(held, c.actions, c.tier, "crm-db", kInternal, c.budget, c.period, now),
              c.covers);
  }
}

// Strict mode is what turns an unknown field into an error; the tests below depend on it.
base::Result<AccessRequestBody> Strict(std::string_view bytes) {
  return base::json::Decode<AccessRequestBody>(bytes, base::json::DecodeMode::kStrict);
}

// Only the first JSON value is decoded, so text after the closing brace is no error, whereas a
// problem inside the object is.
TEST(AccessRequestBodyTest, StrictDecodeOfTheFirstValue) {
  base::Result<AccessRequestBody> b =
      Strict(R"({"capability":"crm@1.0.0","actions":["write"],"tier":3,"budget_usd":12.5,)"
             R"("ttl_seconds":600,"review_days":0} trailing text is not read)");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->capability, "crm@1.0.0");
  // The tier is held as its raw JSON bytes, so the number 3 arrives as the text "3" and decoding
  // the body does not yet decide which tier it names.
  EXPECT_EQ(b->tier.bytes, "3");
  EXPECT_EQ(b->budget_usd, 12.5);
  EXPECT_EQ(b->ttl_seconds, 600);

  // The real field is ttl_seconds. Ignoring the misspelt key would lose the caller's ttl without a
  // word, so the error has to name it.
  base::Result<AccessRequestBody> unknown = Strict(R"({"ttl":600})");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), HasSubstr("unknown field \"ttl\""));

  // A fraction is refused rather than cut to 1, because ttl_seconds is an integer.
  base::Result<AccessRequestBody> fraction = Strict(R"({"ttl_seconds":1.5})");
  ASSERT_FALSE(fraction);
  // Empty input holds no first value to decode, so it is an error and not a body of defaults.
  EXPECT_FALSE(Strict(""));
}

}  // namespace
}  // namespace tevu::gateway
