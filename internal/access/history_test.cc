/*
 * Checks the rules that decide whether one stored version of a request may follow another, by
 * comparing refusal messages word for word. Small builders derive versions from the fixture's
 * requests, and RunPairs takes a before/after pair through Validate and then
 * internal::CheckSuccessor. The remaining tests call a rule directly: CheckFixedPermission on two
 * versions, Validate on a single version, and History::Verify on a sequence of records. That last
 * test shares one History across its calls, so the order of those calls is part of what it tests.
 */
#include <gtest/gtest.h>

#include <functional>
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

// Takes the request by value, so the caller's version survives as the "before" of a pair. Expiry,
// decision record and review record stay as they were; a case that needs one of them altered
// changes it separately.
Request Revoked(Request r, base::Time at) {
  r.state = State::kRevoked;
  r.revoked_by = "p9";
  r.revoked_at = at;
  r.reason = "revoked";
  return r;
}

// Leaves the state and expires_at alone. That suits a break-glass review, which must keep the
// expiry, while a standing renewal has to set the new expiry itself after this call.
Request ReviewedBy(Request r, std::string who, base::Time at) {
  r.reviewed_by = std::move(who);
  r.reviewed_at = at;
  r.review_note = "looked";
  return r;
}

// One transition: `before` builds the stored version and `after` receives a copy of it to edit, so
// whatever `after` doesn't touch is identical in both versions.
struct Pair {
  const char* name;
  std::function<Request()> before;
  std::function<Request(Request)> after;
  std::string want;  // empty: accepted
};

// Runs the pairs in order. The ASSERT macros return from this function, so a pair that fails one
// of them also ends the run for the pairs behind it, whereas a failed EXPECT lets the loop go on.
void RunPairs(std::initializer_list<Pair> pairs) {
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    Request before = p.before();
    Request after = p.after(before);
    // Both versions must be valid on their own first. A refusal further down then comes from
    // comparing the two, not from a malformed request in the case.
    ASSERT_TRUE(before.Validate()) << before.Validate().error().Message();
    ASSERT_TRUE(after.Validate()) << after.Validate().error().Message();
    auto ok = internal::CheckSuccessor(before, after);
    if (p.want.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), p.want);
    }
  }
}

Request Pending() { return JIT("r1"); }

// The state stays pending: this is a request with some approvals recorded but no outcome yet.
// Cases that need a denied or returned request start here and then set the state.
Request WithDeciders(std::initializer_list<std::string> ds, base::Time at) {
  Request r = JIT("r1");
  r.decided_by = base::List<std::string>(ds);
  r.decided_at = at;
  return r;
}

TEST(History, PendingSuccessors) {
  const base::Time t1 = kT0.Add(base::Duration::kSecond);
  RunPairs({
      {"a third decider one second later",
       [] {
         return WithDeciders({"p1", "p2"}, kT0);
       },
       [&](Request r) {
         // The accepted form of a pending rewrite: the old list {p1, p2} stays as the leading part
         // of {p1, p2, p3}, and the decision time moves forward.
         r.decided_by.push_back("p3");
         r.decided_at = t1;
         return r;
       },
       ""},
      {"the same two deciders",
       [] {
         return WithDeciders({"p1", "p2"}, kT0);
       },
       [](Request r) { return r; },
       "request r1 went from pending to pending without recording a new decider"},
      {"deciders swapped and a third appended",
       [] {
         return WithDeciders({"p1", "p2"}, kT0);
       },
       [](Request r) {
         // Contains both earlier deciders and a new one, so a test of length or membership would
         // let it through. It is refused because the recorded order p1, p2 has to survive as the
         // start of the list.
         r.decided_by = base::List<std::string>{"p2", "p1", "p3"};
         return r;
       },
       "request r1 rewrote its recorded deciders while still pending"},
      {"decision time backwards", [] { return WithDeciders({"p1"}, kT0); },
       [](Request r) {
         r.decided_by.push_back("p2");
         // Subtracting from a zero Duration gives minus one second. A new decider is appended as
         // well, so the earlier time is the sole reason for the refusal.
         r.decided_at = kT0.Add(base::Duration() - base::Duration::kSecond);
         return r;
       },
       "request r1 moved its decision time backwards while still pending"},
      {"granted", Pending, [](Request r) { return Granted(r, kT0); }, ""},
      {"justification edited between two pending versions", Pending,
       [](Request r) {
         r.justification = "edited";
         // A new decider makes this an otherwise acceptable pending step, which leaves the edited
         // justification as the thing refused.
         r.decided_by = base::List<std::string>{"p1"};
         return r;
       },
       "request r1 changed justification from \"\" to \"edited\" after it was created"},
      {"empty duration and just_in_time are the same shape", Pending,
       [](Request r) {
         // An empty duration is read as just_in_time, so writing the default out in full does not
         // count as changing the shape.
         r.duration = types::AccessDuration::kJustInTime;
         r.decided_by = base::List<std::string>{"p1"};
         return r;
       },
       ""},
      {"another tenant", Pending,
       [](Request r) {
         r.tenant_id = "t2";
         return Granted(r, kT0);
       },
       "stored record t2/r1 follows a record for t1/r1"},
      {"roster changed",
       [] {
         Request r = JIT("r1");
         r.team_id = "team-1";
         r.team_members = base::List<std::string>{"m1", "m2"};
         return r;
       },
       [](Request r) {
         // The same two members in another order: the roster is compared as a sequence, not as a
         // set.
         r.team_members = base::List<std::string>{"m2", "m1"};
         return Granted(r, kT0);
       },
       "request r1 changed the team roster it asked for after it was created"},
      {"tier changed", Pending,
       [](Request r) {
         r.tier = types::RiskTier::kR3;
         return Granted(r, kT0);
       },
       "request r1 changed its data class, tier, budget, ttl, review window or creation time "
       "after it was created"},
      {"actions reordered", Pending,
       [](Request r) {
         r.actions = base::List<types::Action>{types::Action::kWrite, types::Action::kRead};
         return Granted(r, kT0);
       },
       "request r1 changed the actions it asks for after it was created"},
  });
}

// Calls CheckFixedPermission directly, without the Validate step that RunPairs puts first, so the
// message is this rule's own.
TEST(History, FixedPermissionRefusesAGrantedFieldWhilePending) {
  Request before = JIT("r1");
  Request after = WithDeciders({"p1"}, kT0);
  after.granted_budget_usd = 5;
  auto ok = internal::CheckFixedPermission(before, after);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(),
            "request r1 recorded a granted window or budget while still pending; a shortened "
            "grant is a fact of the decision");
  // Zero means no shortened budget was recorded, so the same pending version becomes acceptable
  // once the field is back to 0.
  after.granted_budget_usd = 0;
  after.created_at = kT0.In(3600);  // the same instant in another zone
  EXPECT_TRUE(internal::CheckFixedPermission(before, after));
}

TEST(History, DecidedRequestsAcceptNoSuccessorButTheirOwn) {
  auto denied = [] {
    Request r = WithDeciders({"p1"}, kT0);
    r.state = State::kDenied;
    r.reason = "no";
    return r;
  };
  // The lambdas below capture this by reference, which works because RunPairs calls them before it
  // returns.
  const Request g = Granted(JIT("r1"), kT0);
  RunPairs({
      {"denied then anything", denied, [](Request r) { return r; },
       "request r1 was rewritten after it was denied"},
      {"granted then denied", [&] { return g; },
       [](Request r) {
         // Changes nothing but the state. The result must still pass Validate, so the case depends
         // on Granted having filled in what a denial needs: a decider, a decision time and a
         // reason.
         r.state = State::kDenied;
         return r;
       },
       "request r1 went from granted to denied; a granted request may only be revoked or "
       "reviewed"},
      {"granted then revoked", [&] { return g; },
       [](Request r) { return Revoked(r, kT0.Add(kHour)); }, ""},
      {"granted then granted without a review", [&] { return g; }, [](Request r) { return r; },
       "request r1 was rewritten as granted without a review; the only transitions a granted "
       "request may make are a revocation and a recorded review"},
      {"review of a just-in-time grant", [&] { return g; },
       [](Request r) { return ReviewedBy(r, "p2", kT0.Add(kHour)); },
       "request r1 was reviewed and is a just_in_time grant, which carries no review"},
      {"granted ttl changed after the decision", [&] { return g; },
       [](Request r) {
         // The revocation that follows would be accepted by itself; the shortened window
         // travelling with it is what gets refused. A revocation can't be used to alter the terms
         // of the grant.
         r.granted_ttl = base::Duration::kMinute;
         return Revoked(r, kT0.Add(kHour));
       },
       "request r1 changed its granted window or budget after it was decided"},
      {"revocation rewrites the review record",
       [&] { return ReviewedBy(Granted(testing::BreakGlass("r1"), kT0), "p2", kT0.Add(kHour)); },
       [](Request r) {
         r = Revoked(r, kT0.Add(kHour * 2));
         // The review was closed at one hour and the revocation comes at two. Revoking has to
         // carry the existing review record over unchanged, down to the note.
         r.review_note = "changed";
         return r;
       },
       "request r1 was revoked and its review record was rewritten; revoking a grant does not "
       "close or reopen the review of it"},
      {"review obligation dropped", [&] { return Granted(testing::BreakGlass("r1"), kT0); },
       [](Request r) {
         // A revoked version with the flag cleared passes Validate, unlike a granted one, so the
         // dropped obligation shows up through comparison with the previous version.
         r.review_required = false;
         return Revoked(r, kT0.Add(kHour));
       },
       "request r1 changed whether it carries a post-hoc review obligation after it was granted; "
       "the obligation is fixed when the grant is issued"},
  });
}

// A standing review renews for one review window counted from the review time, not from the old
// expiry. With a 90-day window decided on 2026-01-01 the grant expires on 2026-04-01; a review at
// 2026-03-31T23:00 must set 2026-06-29T23:00.
TEST(History, StandingReviewMustMoveTheReviewDateOneWindowForward) {
  const base::Time decided = At("2026-01-01T00:00:00Z");
  const Request g = Granted(testing::Standing("r1", kDay * 90), decided);
  const base::Time expiry = g.expires_at;  // 2026-04-01
  const base::Time before = expiry.Add(base::Duration() - kHour);
  RunPairs({
      {"reviewed an hour before expiry, renewed exactly 90 days on", [&] { return g; },
       [&](Request r) {
         r = ReviewedBy(r, "p2", before);
         r.expires_at = before.Add(kDay * 90);
         return r;
       },
       ""},
      {"renewed by the wrong amount", [&] { return g; },
       [&](Request r) {
         r = ReviewedBy(r, "p2", before);
         // One day short of the window gives 2026-06-28T23:00. The message prints the 90-day
         // window in hours, 90 * 24 = 2160.
         r.expires_at = before.Add(kDay * 89);
         return r;
       },
       "standing request r1 was re-attested until 2026-06-28T23:00:00Z, which is not one review "
       "window of 2160h0m0s from the review at 2026-03-31T23:00:00Z"},
      {"a granted review window is the window",
       [] {
         Request r = testing::Standing("r1", kDay * 90);
         // The approver's 30 days replace the 90 asked for, so the renewal is measured with the
         // granted window.
         r.granted_review_ttl = kDay * 30;
         return Granted(r, At("2026-01-01T00:00:00Z"));
       },
       [&](Request r) {
         base::Time at = r.expires_at.Add(base::Duration() - kHour);
         r = ReviewedBy(r, "p2", at);
         r.expires_at = at.Add(kDay * 30);
         return r;
       },
       ""},
      {"the review date does not move forward",
       [&] {
         Request r = testing::Standing("r1", kDay * 90);
         return Granted(r, decided);
       },
       [&](Request r) {
         // Reviewed right after the decision: one window on is the old expiry.
         r = ReviewedBy(r, "p2", decided);
         // The length is right, exactly 90 days from the review, yet it lands on 2026-04-01, the
         // expiry already stored. An equal date is refused: the new one must be strictly later.
         r.expires_at = decided.Add(kDay * 90);
         return r;
       },
       "standing request r1 was reviewed at 2026-01-01T00:00:00Z and its review date did not "
       "move forward from 2026-04-01T00:00:00Z"},
      {"reviewed after it lapsed, expiry unchanged", [&] { return g; },
       [&](Request r) { return ReviewedBy(r, "p2", expiry); }, ""},
      {"reviewed after it lapsed, expiry moved", [&] { return g; },
       [&](Request r) {
         r = ReviewedBy(r, "p2", expiry.Add(kHour));
         // Exactly one window from the review at 2026-04-01T01:00, so the amount is not the
         // problem. After a lapse the expiry must stay put, whatever the new date.
         r.expires_at = expiry.Add(kHour).Add(kDay * 90);
         return r;
       },
       "standing request r1 was reviewed after it lapsed and its expiry moved from "
       "2026-04-01T00:00:00Z to 2026-06-30T01:00:00Z; a lapsed grant is not resurrected by "
       "looking at it"},
      {"the decision record rewritten", [&] { return g; },
       [&](Request r) {
         r = ReviewedBy(r, "p2", before);
         r.expires_at = before.Add(kDay * 90);
         r.decided_by = base::List<std::string>{"p7"};
         return r;
       },
       "request r1 was reviewed and its decision record was rewritten"},
  });
}

// A break-glass grant owes one review after the fact, and it may be closed while the grant stands
// or after it was revoked. Closing it leaves the expiry and the revocation record untouched, and
// after a revoked grant's review is closed no further version is accepted.
TEST(History, BreakGlassTakesExactlyOneClosingReview) {
  const Request g = Granted(testing::BreakGlass("r1"), kT0);
  const Request revoked = Revoked(g, kT0.Add(kHour));
  RunPairs({
      {"granted break-glass reviewed, expiry kept", [&] { return g; },
       [](Request r) { return ReviewedBy(r, "p2", kT0.Add(kHour)); }, ""},
      {"granted break-glass review moves the expiry", [&] { return g; },
       [](Request r) {
         r = ReviewedBy(r, "p2", kT0.Add(kHour));
         r.expires_at = r.expires_at.Add(kHour);
         return r;
       },
       "break-glass request r1 was reviewed and its expiry moved from 2026-03-01T10:10:00Z to "
       "2026-03-01T11:10:00Z; a post-hoc review closes the obligation and changes no authority"},
      {"revoked break-glass closed once", [&] { return revoked; },
       [](Request r) { return ReviewedBy(r, "p2", kT0.Add(kHour * 2)); }, ""},
      {"revoked break-glass closed twice",
       [&] { return ReviewedBy(revoked, "p2", kT0.Add(kHour * 2)); },
       [](Request r) { return ReviewedBy(r, "p3", kT0.Add(kHour * 3)); },
       "request r1 was rewritten after its revoked review was already closed"},
      {"revoked without closing", [&] { return revoked; }, [](Request r) { return r; },
       "request r1 was rewritten after it was revoked without closing the post-hoc obligation"},
      {"revocation rewritten while closing", [&] { return revoked; },
       [](Request r) {
         r = ReviewedBy(r, "p2", kT0.Add(kHour * 2));
         // Revoked wrote p9 here, so the closing review now carries a different revoker than the
         // stored version.
         r.revoked_by = "p8";
         return r;
       },
       "request r1 was reviewed after revocation and its revocation record was rewritten"},
      {"a revoked just-in-time grant", [] { return Revoked(Granted(JIT("r1"), kT0), kT0); },
       [](Request r) { return r; }, "request r1 was rewritten after it was revoked"},
  });
}

// These rules look at one version alone, through Validate, with no predecessor. Each case starts
// from a builder and leaves out or blanks what the state requires.
TEST(StateRules, EachStateCarriesWhatItNeeds) {
  const std::string inv = "access: invalid access request: ";
  struct Case {
    const char* name;
    std::function<Request()> make;
    std::string want;
  };
  const Case cases[] = {
      {"granted without a decider",
       [] {
         Request r = Granted(JIT("r1"), kT0);
         r.decided_by = base::List<std::string>();
         return r;
       },
       inv + "request r1 is granted without a decider, a decision time or an expiry"},
      {"granted without expiry",
       [] {
         Request r = Granted(JIT("r1"), kT0);
         // A default-constructed Time stands for "not set". Decider, decision time and expiry
         // share one message, so this case expects the same text as the one above.
         r.expires_at = base::Time();
         return r;
       },
       inv + "request r1 is granted without a decider, a decision time or an expiry"},
      {"granted break-glass without its obligation",
       [] {
         Request r = Granted(testing::BreakGlass("r1"), kT0);
         r.review_required = false;
         return r;
       },
       inv + "request r1 is a granted break-glass grant carrying no post-hoc review obligation; "
             "break-glass is the one shape whose whole control is the review, so a grant without "
             "one is refused rather than stored"},
      {"revoked without revoker",
       [] {
         Request r = Revoked(Granted(JIT("r1"), kT0), kT0);
         // A single space counts as no name, because text fields are judged after trimming white
         // space.
         r.revoked_by = " ";
         r.revoked_at = base::Time();
         return r;
       },
       inv + "request r1 is revoked without naming who revoked it or when"},
      {"expired without a lapse time",
       [] {
         Request r = JIT("r1");
         r.state = State::kExpired;
         // The reason is present, so the missing piece is the time. An expired request keeps its
         // lapse time in decided_at, as the next case shows by setting that field and failing on
         // the reason instead.
         r.reason = "lapsed";
         return r;
       },
       inv + "request r1 is expired without a lapse time"},
      {"expired without a reason",
       [] {
         Request r = JIT("r1");
         r.state = State::kExpired;
         r.decided_at = kT0;
         return r;
       },
       inv + "request r1 is expired without a reason; a lapse the requester cannot read is not a "
             "decision"},
      {"denied without a decider",
       [] {
         Request r = JIT("r1");
         r.state = State::kDenied;
         r.decided_at = kT0;
         r.reason = "no";
         return r;
       },
       inv + "request r1 is denied without a decider or a decision time"},
      {"denied without a reason",
       [] {
         Request r = WithDeciders({"p1"}, kT0);
         r.state = State::kDenied;
         return r;
       },
       inv + "request r1 is denied without a reason; a refusal the requester cannot read is not "
             "a decision"},
      {"returned without a reason",
       [] {
         Request r = WithDeciders({"p1"}, kT0);
         r.state = State::kReturned;
         r.reason = " ";
         return r;
       },
       inv + "request r1 is returned without a reason; the requester cannot refile a bounce it "
             "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = c.make().Validate();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.want);
  }
}

// Replays records through one History, which remembers the latest version of each request and
// which request an approval id was created with. Its errors put the integrity prefix in front of
// the rule's own message.
TEST(HistoryReplay, FirstLinesMustBePendingAndOwnTheirApproval) {
  internal::History h;
  // Uses r0, an id not used again below, so this refusal has no bearing on the r1 and r2 steps.
  auto granted = h.Verify(Granted(JIT("r0"), kT0));
  ASSERT_FALSE(granted);
  EXPECT_TRUE(base::Is(granted.error(), ErrIntegrity()));
  EXPECT_EQ(granted.error().Message(),
            "access: stored file failed integrity verification: request r0 first appears as "
            "granted, without the request that created it");

  Request a = JIT("r1");
  Request b = JIT("r2");
  // Two different requests now name the approval apr-r1. Verifying `a` first makes r1 its owner.
  b.approval_id = a.approval_id;
  ASSERT_TRUE(h.Verify(a));
  Request other_tenant = b;
  other_tenant.tenant_id = "t2";
  // Approval ids are tracked per tenant, so t2 may use apr-r1 although t1 already has it. The same
  // request under t1 is refused in the next step.
  EXPECT_TRUE(h.Verify(other_tenant));
  auto twice = h.Verify(b);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "access: stored file failed integrity verification: approval apr-r1 governs both "
            "request r1 and request r2");

  // The first Verify of `a` stored it as the latest version, so this call is judged as a successor
  // and gives the CheckSuccessor message behind the integrity prefix.
  auto bad = h.Verify(a);  // pending again with no new decider
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "access: stored file failed integrity verification: request r1 went from pending to "
            "pending without recording a new decider");
}

}  // namespace
}  // namespace tevu::access
