// The grant family's dispatcher and usage text, shape resolution, the
// just-in-time ceiling and the rendering of one access request.
#include "internal/tevuctl/grant/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::grant {
namespace {

using ::testing::HasSubstr;
using testing::RunArgs;
using ::testing::StartsWith;
using D = types::AccessDurationNames;

constexpr base::Duration kMinute = base::Duration::kMinute;
constexpr base::Duration kHour = base::Duration::kHour;
// Twenty-four fixed hours, not a calendar day, so a 90-day review window compares equal to 2160
// hours and to 7776000 seconds in the rendering tests below.
constexpr base::Duration kDay = base::Duration::kHour * 24;

// The parse result is dereferenced without a check, so the text has to be a valid RFC 3339
// literal. A fraction is accepted, as in "2030-01-01T01:00:00.5Z".
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339, text); }

// Usage that was asked for goes to standard output with code 0, while usage printed because of a
// mistake goes to standard error with code 2. The near misses matter: "-h" and "--help" are help
// words but "-help" is not, and "Request" is refused because the match is case sensitive.
TEST(GrantDispatchTest, ActionWordIsMatchedExactly) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
    std::string err_first_line;  // empty: the usage text alone on stderr
  } cases[] = {
      {{"grant"}, 2, false, ""},
      {{"grant", "help"}, 0, true, ""},
      {{"grant", "-h"}, 0, true, ""},
      {{"grant", "--help"}, 0, true, ""},
      {{"grant", "-help"}, 2, false, "tevuctl grant: unknown subcommand \"-help\"\n"},
      {{"grant", "Request"}, 2, false, "tevuctl grant: unknown subcommand \"Request\"\n"},
  };
  for (const Case& c : cases) {
    // The first case is the bare family word and has no args[1], so the size is tested before
    // indexing.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.usage_on_stdout) {
      EXPECT_EQ(r.out, GrantUsageText());
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // The error line carries its own newline and the usage text follows it at once, with no
      // blank line between. An empty err_first_line therefore leaves exactly the usage text.
      EXPECT_EQ(r.err, c.err_first_line + std::string(GrantUsageText()));
    }
  }
}

// Help for an action differs from help for the family: it still exits 0, but the text lands on
// standard error and standard output stays empty.
TEST(GrantDispatchTest, ActionHelpAndBadFlagsPrintTheFamilyUsageAndTheActionFlags) {
  for (const char* action :
       {"request", "approve", "deny", "return", "escalate", "review", "revoke", "list"}) {
    SCOPED_TRACE(action);
    // The family's text and then the action's own flags.
    const std::string usage =
        std::string(GrantUsageText()) + "\nflags of tevuctl grant " + action + ":\n";
    testing::Ran help = RunArgs({"grant", action, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_THAT(help.err, StartsWith(usage));
    EXPECT_THAT(help.err, HasSubstr("\n  -access string\n"));
    testing::Ran bad = RunArgs({"grant", action, "--no-such-flag"});
    EXPECT_EQ(bad.code, 2);
    // A bad flag prints its refusal and then the same bytes as the action's --help, so the earlier
    // run serves as the expected text. The flag is named with one dash although it was typed with
    // two.
    EXPECT_EQ(bad.err, "flag provided but not defined: -no-such-flag\n" + help.err);
  }
}

TEST(GrantUsageTest, MatchesTheGoldenText) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  // The directory comes from the environment, so the test stops here when TEVU_TESTDATA is unset
  // instead of passing a null pointer to Join. The comparison below is byte for byte, a trailing
  // newline included.
  ASSERT_NE(dir, nullptr);
  base::Result<std::string> golden = base::fs::ReadFile(base::fs::Join(dir, "grant_usage.txt"));
  ASSERT_TRUE(golden) << golden.error().Message();
  EXPECT_EQ(GrantUsageText(), *golden);
}

// The layout rules every line of the usage text follows, so that an edit
// that breaks the columns is caught even when the golden file is updated.
TEST(GrantUsageTest, SynopsesAndShapesKeepTheirColumns) {
  std::istringstream in{std::string(GrantUsageText())};
  std::vector<std::string> lines;
  // getline drops the newline that ends the text, so lines.back() is the exit code sentence. An
  // extra blank line at the end would become the last element and fail that check.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "tevuctl grant - access durations (ADR-010)");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "usage:");
  EXPECT_EQ(lines.back(),
            "exit codes: 0 success, 1 operation or verification failed, 2 usage or "
            "I/O error.");
  std::vector<std::string> order;
  // The index is shared by both loops. It starts just after "usage:" and is left on the blank line
  // that ends the synopses, from which the shapes section is then found.
  size_t i = 3;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("  tevuctl grant ")) {
      // The prefix "  tevuctl grant " is 16 characters long, so the action word starts at column
      // 16 and runs to the next space.
      std::string word = l.substr(16, l.find(' ', 16) - 16);
      order.push_back(word);
      // Flags start at column 24, or one space after the word when it is too long for that.
      // "request" ends at 23 and keeps column 24, "list" is padded up to 24, and "escalate" ends
      // at 24 and pushes its flags to 25.
      size_t flags_at = std::max<size_t>(24, 16 + word.size() + 1);
      EXPECT_EQ(l.substr(16 + word.size(), flags_at - 16 - word.size()),
                std::string(flags_at - 16 - word.size(), ' '))
          << l;
      EXPECT_EQ(l.substr(flags_at, 2), "--") << l;
    } else {
      // A line that is not a synopsis continues the one above it and must be indented by exactly
      // 24 spaces, which is the usual flag column even below "escalate".
      EXPECT_TRUE(l.starts_with(std::string(24, ' ')) && l[24] != ' ') << l;
    }
  }
  // The usage lists "list" before "revoke", so this order is not the one in which the header
  // declares the actions.
  EXPECT_EQ(order, (std::vector<std::string>{"request", "approve", "deny", "return", "escalate",
                                             "review", "list", "revoke"}));
  // The heading sits right after the blank line at i, so i + 1 must exist before it is read. The
  // loop below then starts at i + 2, the first shape line.
  ASSERT_LT(i + 1, lines.size());
  EXPECT_EQ(lines[i + 1], "Shapes and what each one needs:");
  std::vector<std::string> shapes;
  for (i += 2; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& l = lines[i];
    // A character in column 2 starts a new shape; a space there marks a continuation. Descriptions
    // begin at column 20 in both cases, which leaves two spaces after "scheduled_window", whose 16
    // characters end at column 18.
    if (l[2] != ' ') {
      std::string name = l.substr(2, l.find(' ', 2) - 2);
      shapes.push_back(name);
      EXPECT_EQ(l.substr(2 + name.size(), 18 - name.size()), std::string(18 - name.size(), ' '));
      EXPECT_NE(l[20], ' ') << l;
    } else {
      EXPECT_TRUE(l.starts_with(std::string(20, ' ')) && l[20] != ' ') << l;
    }
  }
  EXPECT_EQ(shapes, (std::vector<std::string>{"just_in_time", "standing", "scheduled_window",
                                              "work_bound", "break_glass"}));
}

TEST(GrantShapeTest, ResolvesEveryShapeAndRefusesItsEdges) {
  access::Window none;
  access::Window office{"09:00", "17:00", "Europe/Berlin"};
  // An incomplete window still counts as a window on a shape that does not read one, and the
  // refusal quotes it as "09:00-".
  access::Window start_only{"09:00", "", ""};
  struct Case {
    std::string name;
    std::string duration;
    std::string ttl;
    int64_t review_days;
    access::Window window;
    std::string err;  // empty: accepted
    // Rows that expect a refusal leave out this field and the two after it. They are then
    // value-initialized and not compared, because the loop moves on after checking the message.
    types::AccessDuration shape;
    base::Duration want_ttl;
    base::Duration want_review;
  } cases[] = {
      {"blank reads as jit", "", "1h", 0, none, "", D::kJustInTime, kHour, {}},
      {"alias", " JIT ", "90s", 0, none, "", D::kJustInTime, base::Duration::kSecond * 90, {}},
      {"unknown word", "forever", "1h", 0, none,
       "types: unknown access duration \"forever\" (want one of break_glass, just_in_time, "
       "scheduled_window, standing, work_bound)"},
      {"standing default", "standing", "", 0, none, "", D::kStanding, {}, kDay * 90},
      {"standing zero ttl is absent", "standing", "0", 0, none, "", D::kStanding, {}, kDay * 90},
      {"standing at the maximum", "standing", "", 365, none, "", D::kStanding, {}, kDay * 365},
      {"standing over the maximum", "standing", "", 366, none,
       "--review-days 366 exceeds the maximum standing window of 365 day(s); a standing grant "
       "must be re-attested, and the review is the control that replaces the window"},
      {"standing negative days", "standing", "", -1, none, "--review-days cannot be negative"},
      {"standing with a ttl", "standing", "1h", 0, none,
       "--ttl and --duration standing name two different lives; a standing grant's life is its "
       "review window (--review-days), and a ttl it did not ask to be held to is refused rather "
       "than ignored"},
      {"break glass at the ceiling",
       "break-glass",
       "15m",
       0,
       none,
       "",
       D::kBreakGlass,
       kMinute * 15,
       {}},
      {"break glass over the ceiling", "break_glass", "15m1s", 0, none,
       "--ttl 15m1s exceeds the maximum break-glass ttl of 15m0s; break-glass is short because "
       "its review is post-hoc, and a longer window is a standing grant wearing an emergency's "
       "name"},
      {"break glass without ttl", "emergency", "", 0, none,
       "--duration break_glass requires --ttl: even emergency access ends, and a shorter one "
       "ends sooner"},
      {"scheduled", "window", "8h", 0, office, "", D::kScheduledWindow, kHour * 8, {}},
      {"scheduled without ttl", "scheduled", "", 0, office,
       "--duration scheduled_window requires --ttl: a scheduled grant still ends, and the ttl is "
       "when"},
      {"scheduled without a window", "scheduled_window", "1h", 0, none,
       "--window-start/--window-end/--window-timezone: a scheduled window must name a start, an "
       "end and a timezone"},
      {"work bound", "work", "2h30m", 0, none, "", D::kWorkBound, kHour * 2 + kMinute * 30, {}},
      {"jit without ttl", "just_in_time", "", 0, none,
       "--ttl is required: an entitlement with no expiry is a scope rewrite, not an entitlement"},
      {"shape rule before review days", "just_in_time", "", 30, none,
       "--ttl is required: an entitlement with no expiry is a scope rewrite, not an entitlement"},
      {"review days on jit", "just_in_time", "1h", 30, none,
       "--review-days is a standing bound and --duration is just_in_time; a review horizon on a "
       "grant whose control is the clock is a bound nothing enforces"},
      {"window on jit", "just_in_time", "1h", 0, start_only,
       "a window (09:00-) is a scheduled_window restriction and --duration is just_in_time; a "
       "window on a grant whose enforcement does not read one is a restriction nobody applies"},
      {"negative ttl", "jit", "-5m", 0, none, "--ttl cannot be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows use the limits the command line declares, so the edges are 365 against 366 days and
    // 15m against 15m1s. Some rows pin the order of the checks: just_in_time with a blank ttl and
    // 30 review days breaks two rules, and the ttl message wins because the shape's own rules run
    // before the check for a stray review horizon.
    base::Result<GrantRequestShape> got = ResolveGrantShape(
        c.duration, c.ttl, c.review_days, c.window, kGrantMaxStandingDays, kGrantMaxBreakGlassTTL);
    if (!c.err.empty()) {
      // error() is read only after the result is known to be a refusal. A failed assertion here
      // ends the whole test, so the rows after it are not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->shape, c.shape);
    // Zero stands for "does not apply" in both durations: a standing grant has no ttl, and the
    // other shapes have no review window. A standing ttl of "0" gives the same result as a blank
    // one, while "1h" is refused.
    EXPECT_EQ(got->ttl, c.want_ttl);
    EXPECT_EQ(got->review_ttl, c.want_review);
    EXPECT_EQ(got->window, c.shape == D::kScheduledWindow ? c.window : access::Window{});
  }
}

TEST(GrantShapeTest, TtlWithoutUnitNamesTheAcceptedForm) {
  // A number without a unit is refused, although the table above accepts a plain "0". Only the
  // start of the message and the quoted input are pinned, so the wording of the reason between
  // them may change.
  base::Result<base::Duration> d = ParseGrantTTL("5");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(),
              ::testing::StartsWith("--ttl must be a duration such as 2h30m: "));
  EXPECT_THAT(d.error().Message(), HasSubstr("\"5\""));
}

TEST(GrantShapeTest, StandingDefaultFollowsASmallerMaximum) {
  // With no days given, the window is the smaller of 90 and the maximum: 30 under a maximum of 30,
  // and zero under a maximum of 0. An explicit 7 is below the maximum and is kept.
  EXPECT_EQ(*StandingReviewWindow(0, 30), kDay * 30);
  EXPECT_EQ(*StandingReviewWindow(0, 0), base::Duration());
  EXPECT_EQ(*StandingReviewWindow(7, 30), kDay * 7);
}

TEST(GrantCeilingTest, CarriesEffectiveActionsAtTheTopTier) {
  capability::MemRegistry reg;
  types::Capability bare;
  bare.capability_id = "notes";
  bare.version = "1.0.0";
  // The registration has the lowest tier and names no actions, so the results below cannot be
  // copies of it: the effective actions default to invoke, and the ceiling is R4 whatever the
  // capability's own tier.
  bare.risk_tier = types::RiskTier::kR0;
  bare.owner = "ops";
  ASSERT_TRUE(reg.Register(bare));
  base::Result<GrantCeiling> c = GrantJITCeiling(reg, "notes", "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ceiling.capability, "notes");
  EXPECT_EQ(c->ceiling.actions, (std::vector<types::Action>{types::Action::kInvoke}));
  EXPECT_EQ(c->ceiling.tier, types::RiskTier::kR4);
  EXPECT_EQ(c->ceiling.budget_usd, 0);

  // A pin that matches no registered version is refused and does not fall back to 1.0.0. Its
  // message names the version, unlike the one for an id that is not registered at all.
  base::Result<GrantCeiling> pinned = GrantJITCeiling(reg, "notes", "2.0.0");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().Message(),
            "capability \"notes\" is not registered at version \"2.0.0\" (or that version is "
            "retired)");
  base::Result<GrantCeiling> missing = GrantJITCeiling(reg, "pay", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "capability \"pay\" is not registered");
}

// A request as the register answers it, with the fields the rendering reads.
access::Request Fresh() {
  // The duration, expiry and deciders are left unset, so each test adds the ones its shape needs.
  // The work id is set from the start, which lets tests show that it appears in the text only for
  // a work-bound shape.
  access::Request r;
  r.request_id = "acc_1";
  r.tenant_id = "t1";
  r.actor_id = "a1";
  r.capability = "crm@1.0.0";
  r.actions = {types::Action::kRead, types::Action::kWrite};
  r.resource_id = "res-1";
  r.data_class = types::DataClassification::kPII;
  r.tier = types::RiskTier::kR2;
  r.ttl = kHour;
  r.state = access::State::kPending;
  r.approval_id = "apr_1";
  r.work_id = "w1";
  r.justification = "quarter <close> & audit";
  return r;
}

std::string Rendered(const access::Request& r, base::Time now) {
  std::ostringstream out;
  RenderGrantRequest(out, r, now);
  return out.str();
}

std::string Json(const access::Request& r, base::Time now) {
  std::istringstream in;
  std::ostringstream out, err;
  // The system clock here has no bearing on the state shown, since GrantRequestJSON is handed
  // `now` explicitly. The expectations in this helper are not fatal, so the text is returned for
  // the caller's own checks even when one fails.
  Io io{in, out, err, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
  EXPECT_EQ(WriteGrantJSON(io, GrantRequestJSON(r, now), "tevuctl grant list:"), 0);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

TEST(GrantRenderTest, FreshRequestTextAndJson) {
  access::Request r = Fresh();
  r.duration = types::AccessDuration();  // empty reads as just_in_time
  base::Time now = At("2030-01-02T00:00:00Z");
  // The whole block is compared, so lines that must be absent are covered too: there is no work
  // line although work_id is "w1", and no window or review obligation. The justification is
  // printed as it was given.
  EXPECT_EQ(Rendered(r, now),
            "  shape:        just_in_time\n"
            "  actor:        a1\n"
            "  capability:   crm@1.0.0\n"
            "  actions:      read, write\n"
            "  resource:     res-1\n"
            "  data class:   pii\n"
            "  tier ceiling: R2\n"
            "  granted by:   nobody yet\n"
            "  expiry:       not set\n"
            "  reviewed:     not reviewed\n"
            "  justification: quarter <close> & audit\n");
  EXPECT_EQ(Json(r, now),
            "{\n"
            "  \"actor_id\": \"a1\",\n"
            "  \"approval_id\": \"apr_1\",\n"
            "  \"capability\": \"crm@1.0.0\",\n"
            "  \"decided_by\": null,\n"
            "  \"duration\": \"just_in_time\",\n"
            "  \"justification\": \"quarter \\u003cclose\\u003e \\u0026 audit\",\n"
            "  \"request_id\": \"acc_1\",\n"
            "  \"review_required\": false,\n"
            "  \"reviewed\": false,\n"
            "  \"state\": \"pending\",\n"
            "  \"tenant_id\": \"t1\",\n"
            "  \"ttl_seconds\": 3600,\n"
            "  \"work_id\": \"w1\"\n"
            "}\n");
}

TEST(GrantRenderTest, StandingGrantShowsItsWindowAndDueDate) {
  access::Request r = Fresh();
  r.duration = D::kStanding;
  r.ttl = {};
  r.review_ttl = kDay * 90;
  r.state = access::State::kGranted;
  r.decided_by = {"alice", "carol"};
  // Set by hand to 90 days after the first `now`: 31 days of January, 28 of February and 31 of
  // March.
  r.expires_at = At("2030-04-01T00:00:00Z");
  EXPECT_THAT(Rendered(r, At("2030-01-01T00:00:00Z")),
              HasSubstr("  tier ceiling: R2\n"
                        "  review window 2160h0m0s\n"
                        "  granted by:   alice, carol\n"
                        "  expiry:       2030-04-01T00:00:00Z\n"
                        "  reviewed:     due by 2030-04-01T00:00:00Z\n"));
  // At the expiry itself the review is overdue.
  EXPECT_EQ(GrantReviewText(r, r.expires_at), "overdue since 2030-04-01T00:00:00Z");
  // The stored state stays granted throughout; what is printed is evaluated at the instant passed
  // in. The expiry itself already counts as expired, and one second earlier is still granted.
  std::string text = Json(r, r.expires_at);
  EXPECT_THAT(text, HasSubstr("\"review_ttl_seconds\": 7776000"));
  EXPECT_THAT(text, HasSubstr("\"state\": \"expired\""));
  EXPECT_THAT(text, HasSubstr("\"decided_by\": [\n    \"alice\",\n    \"carol\"\n  ]"));
  EXPECT_THAT(Json(r, At("2030-03-31T23:59:59Z")), HasSubstr("\"state\": \"granted\""));
}

TEST(GrantRenderTest, FractionalSecondsOfTtlAreDropped) {
  access::Request r = Fresh();
  // Seconds are cut, not rounded: 5400.5 gives 5400, and 1800.999999999 gives 1800 where rounding
  // would give 1801.
  r.ttl = kMinute * 90 + base::Duration::FromNanos(500000000);
  r.granted_ttl = kMinute * 30 + base::Duration::FromNanos(999999999);
  r.budget_usd = 12.5;
  r.granted_budget_usd = 5;
  std::string text = Json(r, At("2030-01-01T00:00:00Z"));
  // The comma in the expected text closes the number. Without it, "5400" would also match 5400.5,
  // and "5" would match 5.0 in the budget check below.
  EXPECT_THAT(text, HasSubstr("\"ttl_seconds\": 5400,"));
  EXPECT_THAT(text, HasSubstr("\"granted_ttl_seconds\": 1800,"));
  EXPECT_THAT(text, HasSubstr("\"budget_usd\": 12.5,"));
  EXPECT_THAT(text, HasSubstr("\"granted_budget_usd\": 5,"));
}

TEST(GrantRenderTest, ReviewAndObligationTexts) {
  access::Request r = Fresh();
  r.duration = D::kBreakGlass;
  r.state = access::State::kGranted;
  r.review_required = true;
  base::Time now = At("2030-01-01T00:00:00Z");
  // A required review that nobody has made shows up twice, as the plain review line and as the
  // open obligation beneath it.
  EXPECT_THAT(Rendered(r, now), HasSubstr("  reviewed:     not reviewed\n"
                                          "  review obligation: OPEN (a person must close it)\n"));
  EXPECT_THAT(Json(r, now), HasSubstr("\"review_open\": true"));

  // The review is an hour later than `now`, yet it counts at once: the texts go by the recorded
  // reviewer and time without comparing them with `now`. The half second is dropped when printed.
  r.reviewed_by = "alice";
  r.reviewed_at = At("2030-01-01T01:00:00.5Z");
  EXPECT_EQ(GrantObligationText(r), "closed by alice at 2030-01-01T01:00:00Z");
  std::string closed = Json(r, now);
  EXPECT_THAT(closed, HasSubstr("\"review_open\": false"));
  EXPECT_THAT(closed, HasSubstr("\"reviewed\": true"));

  // A review with a blank reviewer is not one a reader can attribute.
  r.reviewed_by = " ";
  // The two texts treat a blank reviewer differently. The review line puts a phrase in place of
  // the name, while the obligation still reads as closed and prints nothing for the name, leaving
  // two spaces. The JSON reports reviewed as false but keeps the stored name and time, so the
  // record remains visible.
  EXPECT_EQ(GrantReviewText(r, now),
            "reviewed by a principal the register did not name at 2030-01-01T01:00:00Z");
  EXPECT_EQ(GrantObligationText(r), "closed by  at 2030-01-01T01:00:00Z");
  std::string blank = Json(r, now);
  EXPECT_THAT(blank, HasSubstr("\"reviewed\": false"));
  EXPECT_THAT(blank, HasSubstr("\"reviewed_by\": \" \""));
  EXPECT_THAT(blank, HasSubstr("\"reviewed_at\": \"2030-01-01T01:00:00Z\""));
}

TEST(GrantRenderTest, WindowAndWorkLines) {
  access::Request r = Fresh();
  r.duration = D::kScheduledWindow;
  // Rendering does not check the window. A missing end leaves a bare dash and a missing timezone
  // adds nothing, so an incomplete request can still be shown.
  r.window = {"09:00", "", ""};
  EXPECT_THAT(Rendered(r, At("2030-01-01T00:00:00Z")), HasSubstr("  window:       09:00-\n"));
  r.window = {"09:00", "17:00", "Europe/Berlin"};
  std::string text = Json(r, At("2030-01-01T00:00:00Z"));
  EXPECT_THAT(text, HasSubstr("\"window_end\": \"17:00\""));
  EXPECT_THAT(text, HasSubstr("\"window_start\": \"09:00\""));
  EXPECT_THAT(text, HasSubstr("\"window_timezone\": \"Europe/Berlin\""));
  r.duration = D::kWorkBound;
  r.window = {};
  // The expected text spans two lines to show that the work line directly follows the tier
  // ceiling, in the place where a standing grant has its review window.
  EXPECT_THAT(Rendered(r, At("2030-01-01T00:00:00Z")),
              HasSubstr("  tier ceiling: R2\n  work:         w1 (the grant ends with it)\n"));
}

}  // namespace
}  // namespace tevu::tevuctl::grant
