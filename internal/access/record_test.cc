/*
 * Pins the stored bytes, the refusal messages, the digest and the review rules of an access
 * request. The tests start from a valid request made by the fixture helpers and change a little of
 * it, so that a result can be traced to that change. The larger ones are tables of cases run in a
 * loop, where an empty expected message means the request must be accepted. Messages are compared
 * in full, so rewording a refusal in the validators means changing the text here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/access/access.h"
#include "internal/access/fixture_test.h"
#include "internal/access/internal.h"
#include "internal/base/json/codec.h"
#include "internal/hash/canonical.h"

namespace tevu::access {
namespace {

using testing::At;
using testing::JIT;
using testing::kDay;
using testing::kHour;
using testing::kT0;
using types::AccessDuration;
using types::Action;

TEST(RequestStoredForm, PendingRequestIsWrittenInDeclarationOrderWithEmptyWindowAndWork) {
  Request r = JIT("r1");
  // The fixture names a work item. Clearing it shows that work_id is written as an empty string
  // and not left out.
  r.work_id.clear();
  // The literal is written by hand so that a change of field order or of an omit flag shows up as
  // a difference. One hour appears as 3600000000000 nanoseconds, and times not yet set appear as
  // year 1.
  std::string want =
      R"({"request_id":"r1","tenant_id":"t1","actor_id":"a1","capability":"mail.send",)"
      R"("actions":[0,1],"data_class":1,"tier":2,"ttl_ns":3600000000000,"window":{},)"
      R"("work_id":"","state":"pending","approval_id":"apr-r1",)"
      R"("decided_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z",)"
      R"("created_at":"2026-03-01T10:00:00Z","revoked_at":"0001-01-01T00:00:00Z",)"
      R"("reviewed_at":"0001-01-01T00:00:00Z"})";
  auto enc = base::json::Encode(r);
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(*enc, want);
  // Decoding starts from the literal and not from the encoder's output, so the two directions are
  // tested independently.
  auto back = base::json::Decode<Request>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
}

TEST(RequestStoredForm, EveryFieldRoundTripsToTheSameBytes) {
  // The values are picked to be awkward: angle brackets in the id, and a time with half a second
  // and an offset other than UTC.
  Request r = testing::Granted(testing::Standing("r<2>"), At("2026-03-02T08:00:00.5+02:00"));
  r.resource_id = "res-1";
  r.budget_usd = 12.5;
  r.granted_budget_usd = 10;
  r.granted_review_ttl = kDay * 30;
  r.justification = "a & b";
  r.surface_resource_id = "surf-1";
  r.team_id = "team-1";
  r.team_members = base::List<std::string>{"m1", "m2"};
  r.reviewed_by = "p2";
  r.reviewed_at = At("2026-03-03T09:30:00Z");
  r.review_note = "seen";
  r.revoked_by = "p3";
  auto enc = base::json::Encode(r);
  ASSERT_TRUE(enc);
  EXPECT_NE(enc->find(R"("request_id":"r\u003c2\u003e")"), std::string::npos) << *enc;
  // The offset is stored as given. Converting to UTC would keep the instant but change the bytes.
  EXPECT_NE(enc->find(R"("decided_at":"2026-03-02T08:00:00.5+02:00")"), std::string::npos);
  auto back = base::json::Decode<Request>(*enc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
  // Equal values could still be written differently, so the bytes are compared as well.
  EXPECT_EQ(*base::json::Encode(*back), *enc);
}

TEST(IntentIDFor, TrimsTheRequestID) {
  // Both spaces and a tab are trimmed, at either end.
  EXPECT_EQ(IntentIDFor("  r1 \t"), "access:r1");
  EXPECT_EQ(IntentIDFor("r1"), "access:r1");
}

TEST(StateAt, GrantExpiresAtItsExpiryInstant) {
  // The fixture's ttl is one hour, so a grant at 09:00 expires at 10:00. The next line asserts
  // this first, since the boundary checks would mean little otherwise.
  Request r = testing::Granted(JIT("r1"), At("2026-03-01T09:00:00Z"));
  ASSERT_TRUE(r.expires_at.Equal(At("2026-03-01T10:00:00Z")));
  // One nanosecond before the expiry is the last instant at which the grant still holds.
  EXPECT_EQ(r.StateAt(At("2026-03-01T09:59:59.999999999Z")), State::kGranted);
  EXPECT_EQ(r.StateAt(At("2026-03-01T10:00:00Z")), State::kExpired);
  // A revoked request stays revoked after its expiry has passed, because only a granted state can
  // turn into expired.
  r.state = State::kRevoked;
  EXPECT_EQ(r.StateAt(At("2026-03-01T11:00:00Z")), State::kRevoked);
}

// Validation: each case changes a valid request and names the exact refusal.
TEST(Validate, RefusesEachBrokenRuleWithItsMessage) {
  // The text of ErrInvalid plus the separator. Cases in which an inner check has already wrapped
  // the sentinel expect this prefix twice.
  const std::string inv = "access: invalid access request: ";
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](Request&) {}, ""},
      {"empty duration reads as just in time", [](Request& r) { r.duration = ""; }, ""},
      {"missing tenant", [](Request& r) { r.tenant_id = "  "; }, inv + "tenant_id is required"},
      {"160-byte id passes", [](Request& r) { r.actor_id = std::string(160, 'a'); }, ""},
      {"161-byte id", [](Request& r) { r.actor_id = " " + std::string(161, 'a') + " "; },
       inv + "actor_id is 161 bytes, the bound is 160"},
      {"control character", [](Request& r) { r.work_id = "w\x7f"; },
       inv + "work_id contains a control character"},
      {"approval id required", [](Request& r) { r.approval_id = ""; },
       inv + "approval_id is required"},
      {"blank-padded request id passes", [](Request& r) { r.request_id = " r1 "; }, ""},
      {"no action", [](Request& r) { r.actions = base::List<Action>(); },
       inv + "request r1 names no action; an entitlement with no action authorises nothing and a "
             "person cannot review it"},
      {"unknown action", [](Request& r) { r.actions.push_back(Action{13}); },
       inv + "request r1: unknown action 13; TEVU refuses to name an action it does not define "
             "(want one of read, write, create, update, delete, send, execute, pay, deploy, "
             "invoke, approve, share, transfer)"},
      {"duplicate action",
       [](Request& r) {
         // The repeated action is not next to its twin, so a check that compared only neighbours
         // would fail this case.
         r.actions = base::List<Action>{Action::kRead, Action::kSend, Action::kRead};
       },
       inv + "request r1 names the action \"read\" twice; a duplicated action tells a reader the "
             "list was reviewed when it was not"},
      {"tier", [](Request& r) { r.tier = types::RiskTier{5}; },
       inv + "request r1 has an invalid tier 5"},
      {"data class", [](Request& r) { r.data_class = types::DataClassification{7}; },
       inv + "request r1 names an unknown data classification 7; a classification TEVU cannot "
             "name is not one it may record as public"},
      {"zero budget passes", [](Request& r) { r.budget_usd = 0; }, ""},
      {"negative budget", [](Request& r) { r.budget_usd = -0.01; },
       inv + "request r1 names a budget -0.01; a cap that is negative or non-finite compares "
             "false against every bound and would read as unlimited"},
      {"NaN budget", [](Request& r) { r.budget_usd = std::nan(""); },
       inv + "request r1 names a budget NaN; a cap that is negative or non-finite compares "
             "false against every bound and would read as unlimited"},
      {"infinite budget",
       [](Request& r) { r.budget_usd = std::numeric_limits<double>::infinity(); },
       inv + "request r1 names a budget +Inf; a cap that is negative or non-finite compares "
             "false against every bound and would read as unlimited"},
      {"unknown shape", [](Request& r) { r.duration = "forever"; },
       inv + "request r1 names the duration \"forever\", which is not one of break_glass, "
             "just_in_time, scheduled_window, standing, work_bound"},
      {"negative ttl", [](Request& r) { r.ttl = base::Duration() - kHour; },
       inv + "request r1 names a negative ttl of -1h0m0s"},
      {"jit without ttl", [](Request& r) { r.ttl = base::Duration(); },
       inv + "request r1 names a ttl of 0s; an entitlement with no expiry is a scope rewrite, "
             "not an entitlement"},
      {"standing with a ttl",
       [](Request& r) {
         // The 30-day standing request is accepted by itself in a later case, so the ttl added on
         // the next line is the only reason for the refusal.
         r = testing::Standing("r1", kDay * 30);
         r.ttl = kHour;
       },
       inv + "standing request r1 names a ttl of 1h0m0s; a standing grant's life is its review "
             "window, and a ttl it did not ask to be held to is refused rather than silently "
             "ignored"},
      {"standing without review window", [](Request& r) { r = testing::Standing("r1", {}); },
       inv + "standing request r1 names no review window; a standing grant is longer than a "
             "just-in-time one by construction, and the review is the control that replaces the "
             "window"},
      {"standing 30 days passes", [](Request& r) { r = testing::Standing("r1", kDay * 30); }, ""},
      {"scheduled without ttl",
       [](Request& r) {
         r = testing::Scheduled("r1");
         // A scheduled request needs both a window and a ttl; here only the ttl is taken away.
         r.ttl = base::Duration();
       },
       inv + "scheduled request r1 names a ttl of 0s; a scheduled window still ends, and the ttl "
             "is when"},
      {"scheduled with a bad window",
       [](Request& r) {
         // The hour has one digit where two are wanted. The reason comes from Window::Validate and
         // is carried inside the request's message.
         r = testing::Scheduled("r1", {"9:00", "17:00", "UTC"});
       },
       inv + "scheduled request r1: window start: \"9:00\" is not an hour of the day (want "
             "00..23)"},
      {"review window on a jit grant", [](Request& r) { r.review_ttl = kDay; },
       inv + "request r1 names a review window of 24h0m0s and is just_in_time; a review horizon "
             "on a grant whose control is the clock is a bound nothing enforces"},
      {"window on a jit grant",
       [](Request& r) {
         // The window itself is well formed, so the refusal comes from its being on a just-in-time
         // request.
         r.window = {"09:00", "17:00", "UTC"};
       },
       inv + "request r1 names the window \"09:00-17:00 UTC\" and is just_in_time; a window on a "
             "grant whose enforcement does not read one is a restriction nobody applies"},
      {"blank window counts as empty",
       [](Request& r) {
         // Blank parts amount to no window at all, so the rule tested just above does not apply.
         r.window = {" ", "", "\t"};
       },
       ""},
      {"review obligation on a pending break-glass request",
       [](Request& r) {
         r = testing::BreakGlass("r1");
         // The request is still pending, and the obligation may only appear once it has been
         // granted. The following case shows the granted form being accepted.
         r.review_required = true;
       },
       inv + "request r1 carries a post-hoc review obligation and is break_glass in state "
             "pending; only a granted (or revoked) break-glass grant carries one, because the "
             "obligation is about what was done under the grant and not about what is still "
             "held"},
      {"review obligation on a granted break-glass grant passes",
       [](Request& r) { r = testing::Granted(testing::BreakGlass("r1"), kT0); }, ""},
      {"reviewer without time", [](Request& r) { r.reviewed_by = "p1"; },
       inv + "request r1 records a review and names nobody, or names a reviewer and records no "
             "time"},
      {"no state", [](Request& r) { r.state = ""; }, inv + "request r1 names no state"},
      {"unusable state", [](Request& r) { r.state = "live"; },
       inv + "request r1 has unusable state \"live\""},
      {"2048-byte justification passes",
       [](Request& r) { r.justification = std::string(2046, 'j') + "\t\n"; }, ""},
      {"2049-byte justification", [](Request& r) { r.justification = std::string(2049, 'j'); },
       inv + "request r1: justification is 2049 bytes, the bound is 2048"},
      {"carriage return in justification", [](Request& r) { r.justification = "a\rb"; },
       inv + "request r1: justification contains a control character"},
      {"reason bound", [](Request& r) { r.reason = std::string(1025, 'x'); },
       inv + "request r1: reason is 1025 bytes, the bound is 1024"},
      {"surface resource", [](Request& r) { r.surface_resource_id = " "; },
       inv + "request r1: " + inv + "surface_resource_id is required"},
      {"sixteen deciders pass",
       [](Request& r) {
         // Sixteen is the last size allowed. The names are all the same, which also shows that
         // repeated deciders are not refused by this validation.
         r.decided_by = base::List<std::string>(std::vector<std::string>(16, "p"));
       },
       ""},
      {"seventeen deciders",
       [](Request& r) {
         r.decided_by = base::List<std::string>(std::vector<std::string>(17, "p"));
       },
       inv + "request r1 names 17 deciders, the bound is 16"},
      {"blank decider",
       [](Request& r) {
         // The first name is good, so the loop has to go past it to find the blank one.
         r.decided_by = base::List<std::string>{"p1", ""};
       },
       inv + "request r1: " + inv + "decided_by is required"},
      {"revocation time without revoker", [](Request& r) { r.revoked_at = kT0; },
       inv + "request r1 records a revocation time and names nobody"},
  };
  for (const Case& c : cases) {
    // The case name is added to any failure message, which otherwise would give only the line of
    // the shared assertion.
    SCOPED_TRACE(c.name);
    // A fresh request for each case keeps one change from leaking into the next.
    Request r = JIT("r1");
    c.change(r);
    auto ok = r.Validate();
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(ok) << ok.error().Message();
      continue;
    }
    // A fatal assertion is needed because the lines after it read the error, which exists only on
    // a refusal. It also ends the test, so later cases do not run.
    ASSERT_FALSE(ok);
    // The kind of error is checked apart from its text, since callers match on the sentinel.
    EXPECT_TRUE(base::Is(ok.error(), ErrInvalid()));
    EXPECT_EQ(ok.error().Message(), c.want);
  }
}

TEST(ShownDigest, CoversWhatTheApproverSeesAndNothingElse) {
  const Request base = JIT("r1");
  const std::string d = ShownDigest(base);
  // A failed hash would give an empty string, and comparing two of those would prove nothing, so
  // the length is settled first.
  ASSERT_EQ(d.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    // True when the edit must give a different digest, false when the digest must stay the same.
    bool changes;
  };
  const Case cases[] = {
      {"duration", [](Request& r) { r.duration = AccessDuration::kBreakGlass; }, false},
      {"review window", [](Request& r) { r.review_ttl = kDay; }, false},
      {"window",
       [](Request& r) {
         r.window = {"09:00", "10:00", "UTC"};
       },
       false},
      {"state and decision", [](Request& r) { r = testing::Granted(r, kT0); }, false},
      {"request id", [](Request& r) { r.request_id = "r2"; }, true},
      {"tenant", [](Request& r) { r.tenant_id = "t2"; }, true},
      {"actor", [](Request& r) { r.actor_id = "a2"; }, true},
      {"capability", [](Request& r) { r.capability = "mail.read"; }, true},
      {"action order",
       [](Request& r) {
         // The fixture's actions are read and write, so this is the same set in reverse.
         r.actions = base::List<Action>{Action::kWrite, Action::kRead};
       },
       true},
      {"resource", [](Request& r) { r.resource_id = "x"; }, true},
      {"surface resource", [](Request& r) { r.surface_resource_id = "x"; }, true},
      {"data class", [](Request& r) { r.data_class = types::DataClassification::kPII; }, true},
      {"tier", [](Request& r) { r.tier = types::RiskTier::kR3; }, true},
      {"budget", [](Request& r) { r.budget_usd = 25; }, true},
      {"ttl", [](Request& r) { r.ttl = kHour * 2; }, true},
      {"work", [](Request& r) { r.work_id = "w2"; }, true},
      {"justification", [](Request& r) { r.justification = "edited"; }, true},
      {"team", [](Request& r) { r.team_id = "team-1"; }, true},
      {"roster order",
       [](Request& r) {
         // The base request has no roster, so this case shows that adding one changes the digest.
         // Order alone is compared after the loop.
         r.team_members = base::List<std::string>{"m2", "m1"};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = base;
    c.change(r);
    EXPECT_EQ(ShownDigest(r) != d, c.changes);
  }
  // Two requests that differ only in the order of their members must not share a digest.
  Request a = base, b = base;
  a.team_members = base::List<std::string>{"m1", "m2"};
  b.team_members = base::List<std::string>{"m2", "m1"};
  EXPECT_NE(ShownDigest(a), ShownDigest(b));
}

TEST(ShownDigest, IsTheHashOfTheSixteenShownValues) {
  Request r = JIT("r1");
  // The budget is held as a double here and given as the JSON number 12.5 in the expected list, so
  // both forms have to hash alike.
  r.budget_usd = 12.5;
  r.team_id = "team-1";
  r.team_members = base::List<std::string>{"m1", "m2"};
  // The expected list is spelled out in order, with empty strings for the resource, the surface
  // resource and the justification. A value that is moved, dropped or written differently in
  // ShownDigest makes the hashes differ.
  auto want = hash::HashObject(hash::Generic(hash::GenericList{
      "tevu/access-request/1", "r1", "t1", "a1", "mail.send", "read,write", "", "", "internal",
      "R2", base::json::Number{"12.5"}, int64_t{3600000000000}, "w1", "", "team-1", "m1,m2"}));
  ASSERT_TRUE(want);
  EXPECT_EQ(ShownDigest(r), *want);
}

TEST(NarrowerThanJIT, HoldsAStandingGrantStrictlyUnderTheCeiling) {
  // A budget of 0 makes this ceiling uncapped, which lets a request count as narrower simply by
  // naming a budget.
  const JITCeiling ceiling{"mail.send", {Action::kRead, Action::kWrite}, types::RiskTier::kR4, 0};
  const std::string inv = "access: invalid access request: ";
  const std::string broad =
      inv +
      "standing request r1 is not narrower than what just-in-time access may grant on demand "
      "for capability \"mail.send\": it holds every verb (read,write), at the ceiling tier R4, "
      "with no per-action cap. A standing grant must be strictly narrower in at least one of "
      "verbs, tier or budget; a standing grant as broad as the on-demand ceiling is a "
      "registration change wearing a duration";
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    JITCeiling ceiling;
    std::string want;
  };
  // Raises the tier to that of the ceiling, so together with the fixture's read and write nothing
  // is narrower until a case changes something. The one-hour ttl stays, which Request::Validate
  // would refuse on a standing request, but this test calls NarrowerThanJIT directly.
  auto standing = [](Request& r) {
    r.duration = AccessDuration::kStanding;
    r.tier = types::RiskTier::kR4;
  };
  const Case cases[] = {
      {"as broad as the ceiling", standing, ceiling, broad},
      {"a budget under an uncapped ceiling",
       [&](Request& r) {
         standing(r);
         // Verbs and tier still match the ceiling, so the cap of 10 alone makes the request
         // narrower.
         r.budget_usd = 10;
       },
       ceiling, ""},
      {"fewer verbs",
       [&](Request& r) {
         standing(r);
         // One verb against the ceiling's two is enough, even at the same tier and with no budget.
         r.actions = base::List<Action>{Action::kRead};
       },
       ceiling, ""},
      {"lower tier",
       [&](Request& r) {
         standing(r);
         r.tier = types::RiskTier::kR3;
       },
       ceiling, ""},
      {"a verb the ceiling lacks",
       [&](Request& r) {
         standing(r);
         // The count equals the ceiling's, so comparing sizes would not notice the foreign verb;
         // the membership loop has to refuse it.
         r.actions = base::List<Action>{Action::kRead, Action::kDelete};
       },
       ceiling,
       inv + "standing request r1 names the action \"delete\", which the just-in-time ceiling "
             "for capability \"mail.send\" does not carry; a standing grant may not hold a verb "
             "that may not be granted on demand"},
      {"above the ceiling tier", [&](Request& r) { standing(r); },
       JITCeiling{"mail.send", {Action::kRead, Action::kWrite}, types::RiskTier::kR3, 0},
       inv + "standing request r1 names tier R4 and the just-in-time ceiling for capability "
             "\"mail.send\" is R3"},
      {"a budget under a capped ceiling is not narrower",
       [&](Request& r) {
         standing(r);
         // The same budget that was enough under the uncapped ceiling does not count here, because
         // this ceiling has a budget of 50.
         r.budget_usd = 10;
       },
       JITCeiling{"mail.send", {Action::kRead, Action::kWrite}, types::RiskTier::kR4, 50}, broad},
      {"not standing", [](Request& r) { r.tier = types::RiskTier::kR4; }, ceiling,
       inv + "request r1 is just_in_time, and only a standing grant is held to the just-in-time "
             "ceiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = JIT("r1");
    c.change(r);
    auto ok = NarrowerThanJIT(r, c.ceiling);
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.want);
    }
  }
}

TEST(ReviewTests, DueOnlyForALiveUnreviewedStandingGrantInsideTheLead) {
  // The 90-day review window sets the expiry, and the checks below are measured from that instant
  // and not from a date written out.
  const Request g = testing::Granted(testing::Standing("r1", kDay * 90), kT0);
  const base::Time expiry = g.expires_at;
  EXPECT_EQ(g.ReviewDueAt(), std::pair(expiry, true));
  // With no lead, one hour early is not yet due. The next two lines show the two ways to become
  // due: the expiry arrives, or a lead of one hour reaches back exactly that far.
  EXPECT_FALSE(g.ReviewDue(expiry.Add(base::Duration() - kHour), base::Duration()));
  EXPECT_TRUE(g.ReviewDue(expiry, base::Duration()));
  EXPECT_TRUE(g.ReviewDue(expiry.Add(base::Duration() - kHour), kHour));
  // A negative lead is a lead of 0.
  EXPECT_FALSE(g.ReviewDue(expiry.Add(base::Duration() - kHour), base::Duration() - kDay));
  // If a negative lead were used as given, the review would not be due until a day after the
  // expiry.
  EXPECT_TRUE(g.ReviewDue(expiry, base::Duration() - kDay));

  Request revoked = g;
  revoked.state = State::kRevoked;
  revoked.revoked_by = "p2";
  // The time asked about below is the expiry itself, so only the revocation can make the answer
  // false.
  revoked.revoked_at = kT0.Add(kDay);
  EXPECT_FALSE(revoked.ReviewDue(expiry, kDay));

  Request reviewed = g;
  reviewed.reviewed_by = "p2";
  // The review falls exactly on the expiry, which is the earliest time that settles it.
  reviewed.reviewed_at = expiry;
  EXPECT_FALSE(reviewed.ReviewDue(expiry, kDay));
  EXPECT_TRUE(reviewed.Reviewed());

  EXPECT_EQ(JIT("r2").ReviewDueAt().second, false);
  // Granting a break-glass request sets the review obligation, so it is open without any further
  // change.
  Request bg = testing::Granted(testing::BreakGlass("r3"), kT0);
  EXPECT_TRUE(bg.ReviewOpen());
  bg.reviewed_by = "p2";
  // Recording the time closes the obligation. review_required stays set, so the record still shows
  // that a review was owed.
  bg.reviewed_at = kT0.Add(kHour);
  EXPECT_FALSE(bg.ReviewOpen());
}

}  // namespace
}  // namespace tevu::access
