// The second factor of a sign-in, codes computed from the enrolment secret,
// against a loopback console with a cookie-keeping browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/console/console.h"
#include "internal/console/signin.h"
#include "internal/console/signin_fixture_test.h"
#include "internal/console/testing/console_testing.h"
#include "internal/identity/mfa.h"

namespace tevu::console {
namespace {

using base::http::Header;
using base::url::Values;
using signin_testing::Between;
using signin_testing::Browser;
using signin_testing::CodeAt;
using signin_testing::ErrorMessage;
using signin_testing::FakeLogin;
using signin_testing::FindSet;
using signin_testing::InputValue;
using signin_testing::SetCookie;
using signin_testing::Subject;
using testing::Answer;
using testing::Env;
using ::testing::HasSubstr;

// Signs in through the real login form and plays out the second step with good, wrong, replayed,
// late and racing posts. Each test calls Start to build the factor store and server, usually
// enrols an operator directly in the store, and uses FirstStep to reach the challenge page. Code
// and Recovery then post the second step from the cookies in the browser's jar. The checks look at
// three places: the page or cookies sent back, the number of live sessions, and the records in the
// journal. The live count matters because the server issues a session before it checks the code.
constexpr std::string_view kStillWaiting = "The sign-in is still waiting; enter the current code.";
constexpr std::string_view kGone =
    "The waiting sign-in expired or was already used. Sign in at /login to start again.";
constexpr std::string_view kRecoveryNoRole =
    "The recovery code was refused because the sealed record must name the role that permitted "
    "it, and this operator carries no role in the identity policy or the directory. Nothing was "
    "recorded.";

// The rejected line of the challenge page.
std::string Rejected(const std::string& body) {
  return Between(body, "<div class=\"notice bad\"><b>Rejected</b> ", "</div>");
}
// The rejected line has the class "notice bad", which this opening marker does not match, so an
// error is never read as a notice. A page without a notice is expected to give an empty string.
std::string Notice(const std::string& body) {
  return Between(body, "<div class=\"notice\">", "</div>");
}

class MFASignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    login_.Add("cred-p1", Subject("subject-p1"));
    login_.Add("cred-p2", Subject("subject-p2"));
    // p2 gets no role from the resolver, only this label in the directory record. Finding the
    // admin rule in a sealed record later shows that the record was read and its label normalised.
    types::ActorRef p2{.actor_id = "p2",
                       .kind = types::ActorKind::kHuman,
                       .role = " ADMIN ",
                       .tenant_id = "t1",
                       .subject = "subject-p2"};
    ASSERT_TRUE(env_.directory.UpsertActor(p2, {}));
    // p1 is an approver to the resolver, while Enrol confirms as admin. The rule named in a record
    // therefore tells which of the two sealed it.
    env_.roles.Set("t1", "p1", {types::Role::kApprover});
  }

  // Not part of SetUp, because tests choose the lockout, the role source and the session issuer.
  // Everything that talks to the server needs Start first; roles may be changed before or after
  // it.
  void Start(int64_t lockout = 5, bool with_roles = true,
             identity::SessionIssuer* issuer = nullptr) {
    mfa_ = std::make_unique<identity::MFAStore>(
        identity::MFAStoreOptions{.journal = &env_.journal,
                                  .bundle_id = "bundle-console",
                                  .issuer = "TEVU",
                                  .clock = &env_.clock,
                                  .lockout_threshold = lockout});
    Deps d = env_.WithRoles();
    d.login = &login_;
    d.mfa = mfa_.get();
    if (issuer != nullptr) d.sessions = issuer;
    // Taking away the resolver and its policy bundle leaves the directory record as the place a
    // role can come from.
    if (!with_roles) {
      d.roles = nullptr;
      d.policy_bundle_id.clear();
    }
    // The loopback serves the previous server's handler, so it goes before server_ is replaced. On
    // the first call there is nothing to reset.
    loop_.reset();
    base::Result<std::unique_ptr<Server>> s = New(d);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    loop_ = std::make_unique<testing::Loopback>(server_->Handler());
    browser_ = std::make_unique<Browser>(*loop_);
  }

  // Enrols and confirms `subject`, returning the secret and the recovery
  // codes.
  std::pair<std::string, std::vector<std::string>> Enrol(std::string_view subject,
                                                         std::string_view actor) {
    // Works on the store directly and leaves the browser and its cookies untouched. Confirming
    // seals a governance record of its own, so a test that counts records has to take its starting
    // count after this call.
    base::Result<identity::MFAEnrollment> e = mfa_->Enroll("t1", subject);
    EXPECT_TRUE(e) << e.error().Message();
    identity::MFAOperator op{.tenant_id = "t1",
                             .actor_id = std::string(actor),
                             .role = types::Role::kAdmin,
                             .correlation_id = "enrol"};
    // The confirming code spends the step before the current one, so the
    // sign-in's current code is no replay.
    base::Result<identity::MFAView> v =
        mfa_->Confirm(op, "t1", subject, CodeAt(e->secret, env_.clock.Now(), -1));
    EXPECT_TRUE(v) << v.error().Message();
    return {e->secret, e->recovery_codes};
  }

  // Signs in with `credential` up to the challenge page.
  Answer FirstStep(std::string_view credential) {
    // The page is fetched first because the post must carry the CSRF value from its form, along
    // with the cookie the jar picked up. Whether this ends in a challenge or a session depends on
    // the subject's factor.
    Answer page = browser_->Get("/login");
    return browser_->Post("/login", {{"csrf", {InputValue(page.body, "csrf")}},
                                     {"credential", {std::string(credential)}}});
  }
  // Takes the CSRF value from the jar instead of the last page, so it can be called again and
  // again. Once an answer has dropped the cookies, a test that wants to present the old sign-in
  // must put them back itself.
  Answer Code(std::string_view code) {
    return browser_->Post("/mfa/challenge", {{"csrf", {browser_->jar["tevu_mfa_csrf"]}},
                                             {"code", {std::string(code)}}});
  }
  Answer Recovery(std::string_view code) {
    return browser_->Post("/mfa/recovery", {{"csrf", {browser_->jar["tevu_mfa_csrf"]}},
                                            {"recovery", {std::string(code)}}});
  }

  // The server and loopback use the objects declared before them, and destruction runs from the
  // last member to the first, so the users go before what they use.
  Env env_;
  FakeLogin login_;
  std::unique_ptr<identity::MFAStore> mfa_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::Loopback> loop_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(MFASignInTest, WithoutAnActiveFactorTheSessionIsIssuedAtOnce) {
  Start();
  ASSERT_TRUE(mfa_->Enroll("t1", "subject-p1"));  // pending only
  Answer a = FirstStep("cred-p1");
  // A redirect instead of the 200 of the challenge page: the login went straight on to its
  // session.
  EXPECT_EQ(a.status, 303);
  EXPECT_TRUE(browser_->jar.contains("tevu_session"));
  EXPECT_FALSE(browser_->jar.contains("tevu_mfa_pending"));
}

TEST_F(MFASignInTest, AGoodCodeFinishesTheSignIn) {
  Start();
  const std::string secret = Enrol("subject-p1", "p1").first;
  Answer challenge = FirstStep("cred-p1");
  ASSERT_EQ(challenge.status, 200);
  EXPECT_THAT(challenge.body, HasSubstr("<h1>Second factor</h1>"));
  EXPECT_THAT(challenge.body,
              HasSubstr("The password step succeeded. Enter the code from your authenticator "
                        "application to finish signing in."));
  // Cookie attributes are read from the last answer, since the jar is a plain map of names to
  // values.
  std::optional<SetCookie> pending = FindSet(browser_->last, "tevu_mfa_pending");
  std::optional<SetCookie> csrf = FindSet(browser_->last, "tevu_mfa_csrf");
  ASSERT_TRUE(pending && csrf);
  EXPECT_TRUE(pending->Has("httponly"));
  EXPECT_FALSE(csrf->Has("httponly"));
  EXPECT_EQ(pending->Attr("max-age"), "300");
  EXPECT_EQ(csrf->Attr("max-age"), "300");
  EXPECT_EQ(pending->value.size(), 43u);
  // The form field and the cookie must carry the same value, because the next post is refused
  // unless the two agree.
  EXPECT_EQ(InputValue(challenge.body, "csrf"), csrf->value);
  // An age of 0 tells the browser to delete the cookie: the first step's login state is gone as
  // soon as the challenge is shown.
  EXPECT_EQ(FindSet(browser_->last, "tevu_login_csrf")->Attr("max-age"), "0");
  EXPECT_FALSE(FindSet(browser_->last, "tevu_session"));
  // Parking the identity issues no session; the count rises to 1 only after the good code below.
  EXPECT_EQ(env_.sessions->Live(), 0u);

  Answer done = Code(CodeAt(secret, env_.clock.Now()));
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header.Get("Location"), "/");
  EXPECT_TRUE(browser_->jar.contains("tevu_session"));
  EXPECT_TRUE(browser_->jar.contains("tevu_csrf"));
  EXPECT_FALSE(browser_->jar.contains("tevu_mfa_pending"));
  EXPECT_FALSE(browser_->jar.contains("tevu_mfa_csrf"));
  EXPECT_EQ(env_.sessions->Live(), 1u);
  // Verifying the cookie's value with the issuer shows that it is the token of the live session
  // and belongs to p1, not merely that a cookie was set.
  base::Result<identity::Session> s = env_.sessions->Verify(browser_->jar["tevu_session"]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->actor_id, "p1");
}

TEST_F(MFASignInTest, WrongCodesKeepTheSignInWaitingUntilTheFifthEndsIt) {
  Start(/*lockout=*/-1);  // the factor never locks: the waiting sign-in's own limit decides
  Enrol("subject-p1", "p1");
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  // This blank post counts no attempt. If it did, it would make five with the four wrong codes
  // below, and the fourth of those would end the sign-in.
  Answer blank = Code("  ");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Rejected(blank.body), "The form carried no code. Nothing was recorded.");
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    Answer a = Code("000000");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(Rejected(a.body),
              "The second step was refused and no session was issued: identity: MFA code "
              "refused: the code did not match within +/-1 step(s) of the current step");
    EXPECT_EQ(Notice(a.body), kStillWaiting);
    EXPECT_TRUE(browser_->jar.contains("tevu_mfa_pending"));
  }
  // The fifth answer drops the cookies from the jar. Putting this copy back afterwards plays a
  // browser that kept them, and shows that the server has forgotten the entry itself.
  const std::map<std::string, std::string> old = browser_->jar;
  Answer fifth = Code("000000");
  EXPECT_EQ(fifth.status, 403);
  EXPECT_THAT(Rejected(fifth.body), ::testing::EndsWith(" Sign in again to start a new attempt."));
  EXPECT_EQ(Notice(fifth.body), "");
  EXPECT_EQ(FindSet(browser_->last, "tevu_mfa_pending")->Attr("max-age"), "0");
  EXPECT_EQ(FindSet(browser_->last, "tevu_mfa_csrf")->Attr("max-age"), "0");
  EXPECT_EQ(env_.sessions->Live(), 0u);  // every session issued for an attempt was revoked

  browser_->jar = old;
  Answer after = Code("000000");
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(ErrorMessage(after.body), kGone);
}

TEST_F(MFASignInTest, ALockedFactorAnswers429AndEndsTheSignInAtOnce) {
  // With a threshold of 1 the first wrong code locks the factor. The waiting sign-in would allow
  // more attempts, yet it ends here, because a lock ends it whatever its own count.
  Start(/*lockout=*/1);
  Enrol("subject-p1", "p1");
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  Answer a = Code("000000");
  EXPECT_EQ(a.status, 429);
  EXPECT_THAT(Rejected(a.body), HasSubstr("identity: MFA is locked: the record was locked at"));
  EXPECT_THAT(Rejected(a.body), ::testing::EndsWith(" Sign in again to start a new attempt."));
  EXPECT_FALSE(browser_->jar.contains("tevu_mfa_pending"));
  EXPECT_EQ(env_.sessions->Live(), 0u);
}

TEST_F(MFASignInTest, AReplayedStepIsRefusedAndTheSignInWaits) {
  Start();
  const std::string secret = Enrol("subject-p1", "p1").first;
  // Computed once and posted twice, so both sign-ins present the code of the same step.
  const std::string code = CodeAt(secret, env_.clock.Now());
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  ASSERT_EQ(Code(code).status, 303);
  // Only the browser forgets; the first sign-in's session stays live on the server. That is why
  // one session is expected at the end and not none.
  browser_->jar.clear();
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  Answer replay = Code(code);
  EXPECT_EQ(replay.status, 403);
  EXPECT_THAT(Rejected(replay.body), HasSubstr("identity: MFA code replay refused: step"));
  EXPECT_EQ(Notice(replay.body), kStillWaiting);
  EXPECT_EQ(env_.sessions->Live(), 1u);  // the first sign-in's only
}

TEST_F(MFASignInTest, AnExpiredWaitingSignInIsGone) {
  Start();
  const std::string secret = Enrol("subject-p1", "p1").first;
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  // One second more than the 300 the entry lives. The code is computed after the clock has moved,
  // so it is current and only the expired sign-in can be the reason for the refusal.
  env_.clock.Advance(base::Duration::kSecond * 301);
  Answer a = Code(CodeAt(secret, env_.clock.Now()));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(ErrorMessage(a.body), kGone);
  EXPECT_EQ(FindSet(browser_->last, "tevu_mfa_pending")->Attr("max-age"), "0");
  EXPECT_EQ(env_.sessions->Live(), 0u);
}

TEST_F(MFASignInTest, TheFormIsCheckedBeforeTheWaitingSignInIsTouched) {
  Start();
  Enrol("subject-p1", "p1");
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  // This post carries the right cookies and CSRF value, so the foreign Origin header is the only
  // thing left to refuse it for.
  Header cross;
  cross.Set("Origin", "https://evil.test");
  Answer a = browser_->Post("/mfa/challenge",
                            {{"csrf", {browser_->jar["tevu_mfa_csrf"]}}, {"code", {"1"}}}, cross);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorMessage(a.body),
            "This request did not originate from the console. A second factor must be submitted "
            "from the sign-in page.");
  Answer wrong = browser_->Post("/mfa/challenge", {{"csrf", {"other"}}, {"code", {"1"}}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(ErrorMessage(wrong.body),
            "This second-factor form did not carry the token the sign-in page issued, so it was "
            "refused and no session was issued.");
  // A second browser starts with an empty jar. It sends no pending cookie and is stopped before a
  // CSRF value is compared.
  Browser stranger(*loop_);
  Answer none = stranger.Post("/mfa/challenge", {{"code", {"1"}}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(ErrorMessage(none.body),
            "This page has no sign-in waiting for a second factor. Sign in at /login to start "
            "again.");
  // The challenge path answers posts only; its page is written in reply to the login or to a
  // refused code.
  EXPECT_EQ(browser_->Get("/mfa/challenge").status, 404);
  EXPECT_EQ(env_.sessions->Live(), 0u);
  // None of these counted an attempt: four wrong codes still leave it waiting.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Notice(Code("000000").body), kStillWaiting);
}

TEST_F(MFASignInTest, AnOperatorDeactivatedBetweenTheStepsIsRefusedAndTheSignInWaits) {
  Start();
  const std::string secret = Enrol("subject-p1", "p1").first;
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  // Happens after the identity was parked, so only the fresh check made when the second step
  // issues its session can notice it.
  env_.roles.Deactivate("t1", "p1");
  // The same good code is sent twice. The refusal comes before the factor sees it, so the code is
  // not spent and the second round gets the same message instead of a replay error.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Answer a = Code(CodeAt(secret, env_.clock.Now()));
    EXPECT_EQ(a.status, 403);
    EXPECT_THAT(ErrorMessage(a.body),
                HasSubstr("the operator is deactivated in the register: the identity provider "
                          "asserted subject \"subject-p1\", which resolves to operator \"p1\""));
    EXPECT_TRUE(browser_->jar.contains("tevu_mfa_pending"));
  }
  EXPECT_EQ(env_.sessions->Live(), 0u);
}

// Holds every Issue until `parties` callers have arrived, so that the
// racing second steps have all read the waiting sign-in before any of them
// can consume it.
class BarrierIssuer final : public identity::SessionIssuer {
 public:
  // Keeps a reference to the wrapped issuer and does not own it, so that issuer has to outlive
  // this object.
  BarrierIssuer(identity::SessionIssuer& inner, int parties) : inner_(inner), parties_(parties) {}
  base::Result<identity::Session> Issue(const base::Context* ctx, std::string_view tenant_id,
                                        std::string_view subject, std::string_view actor_id,
                                        base::Duration ttl) override {
    {
      // The inner scope releases the lock before the real Issue runs, so the callers let go
      // together are not lined up again behind this mutex.
      std::unique_lock<std::mutex> lock(mu_);
      // With two parties, the first caller raises the count to 1 and waits; the second raises it
      // to 2, wakes the first and passes its own wait at once. The count is never set back, so
      // later calls go straight through.
      if (++arrived_ >= parties_) cv_.notify_all();
      // The bound only keeps a broken test from hanging; it is not a timing.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_ >= parties_; });
    }
    return inner_.Issue(ctx, tenant_id, subject, actor_id, ttl);
  }
  // Verify and Revoke pass straight through, so the loser's session can be revoked without waiting
  // for anyone.
  base::Result<identity::Session> Verify(std::string_view token) override {
    return inner_.Verify(token);
  }
  base::Result<void> Revoke(std::string_view token) override { return inner_.Revoke(token); }

 private:
  identity::SessionIssuer& inner_;
  const int parties_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;  // guarded by mu_
};

TEST_F(MFASignInTest, TwoPostsOfOneWaitingSignInLeaveExactlyOneSession) {
  // Two parties, one for each post below. The number must match the threads, since a missing
  // caller would leave the other waiting until the time bound.
  BarrierIssuer barrier(*env_.sessions, 2);
  Start(5, true, &barrier);
  const std::string secret = Enrol("subject-p1", "p1").first;
  ASSERT_EQ(FirstStep("cred-p1").status, 200);  // parks the sign-in; issues nothing
  // Two codes of different steps, both within the skew, so that the
  // factor accepts both and only the waiting sign-in decides.
  const std::string codes[2] = {CodeAt(secret, env_.clock.Now()),
                                CodeAt(secret, env_.clock.Now(), 1)};
  // The posts go through the loopback directly, so the cookies and content type a browser would
  // add are written by hand. The threads share these headers and not the browser with its jar.
  Header h;
  h.Set("Cookie", "tevu_mfa_pending=" + browser_->jar["tevu_mfa_pending"] +
                      "; tevu_mfa_csrf=" + browser_->jar["tevu_mfa_csrf"]);
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  const std::string csrf = browser_->jar["tevu_mfa_csrf"];
  // Both threads count their answers, hence the atomics.
  std::atomic<int> signed_in{0}, used{0};
  std::vector<std::thread> posts;
  for (const std::string& code : codes) {
    posts.emplace_back([&, code] {
      base::Result<Answer> a =
          loop_->Send("POST", "/mfa/challenge", h,
                      base::url::EncodeQuery({{"csrf", {csrf}}, {"code", {code}}}));
      // A request that failed to get an answer adds to neither counter, so the expectations after
      // the join fail instead of passing by luck.
      if (!a) return;
      if (a->status == 303) ++signed_in;
      if (a->status == 403 &&
          ErrorMessage(a->body) ==
              "That second-factor step was already used or has expired. Sign in again.") {
        ++used;
      }
    });
  }
  for (std::thread& t : posts) t.join();
  // Both codes pass the factor and both posts hold a session when they reach Consume. One consumes
  // the entry and is redirected; the other finds it gone and is told the step was used.
  EXPECT_EQ(signed_in.load(), 1);
  EXPECT_EQ(used.load(), 1);
  EXPECT_EQ(env_.sessions->Live(), 1u);  // the loser's session was revoked
}

TEST_F(MFASignInTest, ARecoveryCodeIsSealedBeforeItIsSpent) {
  Start();
  const std::vector<std::string> recovery = Enrol("subject-p1", "p1").second;
  ASSERT_FALSE(recovery.empty());
  // The confirmation inside Enrol has already sealed a record, so the checks below compare with
  // this count and not with zero.
  const size_t sealed_before = env_.journal.Governance("t1").size();
  ASSERT_EQ(FirstStep("cred-p1").status, 200);

  // With the journal refusing, the use cannot be sealed, and the code must then stay unspent. If
  // it were spent first, this failure would cost the operator a code with no record of it.
  env_.journal.Refuse(true);
  Answer refused = Recovery(recovery[0]);
  EXPECT_EQ(refused.status, 500);
  // The failed seal is handled like a refused code and counts as one attempt, which still leaves
  // the sign-in waiting for the retry below.
  EXPECT_EQ(Notice(refused.body), kStillWaiting);
  EXPECT_EQ(env_.sessions->Live(), 0u);
  EXPECT_EQ(env_.journal.Governance("t1").size(), sealed_before);
  auto [view, found] = mfa_->Status("t1", "subject-p1");
  EXPECT_EQ(view.recovery_remaining, 10);  // nothing spent

  env_.journal.Refuse(false);
  // The blanks around the code are trimmed before it is checked, so the padded form is accepted.
  Answer ok = Recovery(" " + recovery[0] + " ");
  EXPECT_EQ(ok.status, 303);
  EXPECT_TRUE(browser_->jar.contains("tevu_session"));
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), sealed_before + 1);
  EXPECT_EQ(sealed.back().intent.action, "recovery-code-used");
  EXPECT_EQ(sealed.back().intent.actor_id, "p1");
  // Approver is the role p1 has from the resolver at this sign-in. The admin role that Enrol
  // confirmed with plays no part in this record.
  EXPECT_EQ(sealed.back().decision.matched_rule_id, "identity/role-gate/approver");
  // One code of the batch of ten was spent, and the record gives the count after the use: 10 - 1 =
  // 9.
  EXPECT_THAT(sealed.back().decision.reason, HasSubstr("note=mfa=recovery-code-used remaining=9"));
  EXPECT_EQ(mfa_->Status("t1", "subject-p1").first.recovery_remaining, 9);

  // Spent: the same code again is refused.
  browser_->jar.clear();
  // The successful recovery consumed the earlier entry, so trying the spent code again needs a new
  // first step.
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  Answer again = Recovery(recovery[0]);
  EXPECT_EQ(again.status, 403);
  EXPECT_THAT(Rejected(again.body), HasSubstr("identity: recovery code refused"));
}

TEST_F(MFASignInTest, WithNoRoleAnywhereARecoveryCodeIsRefusedWithoutCountingAnAttempt) {
  // Replaces the approver role from SetUp with an empty list. The record of p1 carries no label
  // either, so all three lookups come up empty.
  env_.roles.Set("t1", "p1", {});
  Start();
  const std::vector<std::string> recovery = Enrol("subject-p1", "p1").second;
  ASSERT_EQ(FirstStep("cred-p1").status, 200);
  // Five rounds, because the fifth counted refusal would end the sign-in. That it still waits
  // afterwards shows that a missing role counts nothing.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Answer a = Recovery(recovery[0]);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(ErrorMessage(a.body), kRecoveryNoRole);
    EXPECT_EQ(env_.sessions->Live(), 0u);  // the attempt's session was revoked
  }
  EXPECT_EQ(mfa_->Status("t1", "subject-p1").first.recovery_remaining, 10);
  // The role is looked up again for each post and is not fixed when the sign-in is parked, so the
  // new role helps the sign-in that is already waiting.
  env_.roles.Set("t1", "p1", {types::Role::kOwner});
  EXPECT_EQ(Recovery(recovery[0]).status, 303);  // still waiting after five refusals
}

TEST_F(MFASignInTest, WithoutARoleResolverTheRecordsRoleLabelIsRead) {
  // Uses p2, whose directory record carries a role label; p1 has none there and would be refused
  // without the resolver.
  Start(5, /*with_roles=*/false);
  const std::vector<std::string> recovery = Enrol("subject-p2", "p2").second;
  ASSERT_EQ(FirstStep("cred-p2").status, 200);
  ASSERT_EQ(Recovery(recovery[0]).status, 303);
  const journal::AuditRecord sealed = env_.journal.Governance("t1").back();
  EXPECT_EQ(sealed.intent.action, "recovery-code-used");
  // The resolver is gone, so the admin in this rule can only come from the " ADMIN " label in the
  // record.
  EXPECT_EQ(sealed.decision.matched_rule_id, "identity/role-gate/admin");
}

}  // namespace
}  // namespace tevu::console
