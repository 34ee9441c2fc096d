// The operator's own second-factor pages, behind a console session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/console/console.h"
#include "internal/console/signin_fixture_test.h"
#include "internal/console/testing/console_testing.h"
#include "internal/identity/mfa.h"

namespace tevu::console {
namespace {

using base::http::Header;
using signin_testing::Between;
using signin_testing::Browser;
using signin_testing::CodeAt;
using signin_testing::ErrorMessage;
using testing::Answer;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the operator's second-factor pages over a loopback server, then checks both the answers
// and the governance records they leave. The fixture puts an actor's session cookies straight into
// the browser's jar and posts forms with the matching CSRF value. The tests share one clock,
// journal and factor store with the server, so they can read a secret from the store and compute
// codes against the time the server checks them at. A confirmed enrolment and an accepted disable
// each seal one record; starting an enrolment or sending a refused post seals none.
constexpr std::string_view kNoRole =
    "An MFA state change is sealed with the role that permitted it, and this operator carries no "
    "role in the identity policy or the directory. Nothing was recorded; an administrator must "
    "give the operator a role first.";

class MFAPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The label is upper-case with a space at each end. A test that gets the admin rule out of it
    // therefore also shows that the label is normalised before it is matched.
    types::ActorRef p2{.actor_id = "p2",
                       .kind = types::ActorKind::kHuman,
                       .role = " ADMIN ",
                       .tenant_id = "t1",
                       .subject = "subject-p2"};
    ASSERT_TRUE(env_.directory.UpsertActor(p2, {}));
    mfa_ = std::make_unique<identity::MFAStore>(identity::MFAStoreOptions{
        .journal = &env_.journal, .bundle_id = "bundle-console", .clock = &env_.clock});
    // Deps takes a plain pointer to the store and the fixture keeps ownership, so the store has to
    // exist before this point and outlive the server.
    Deps d = env_.WithRoles();
    d.mfa = mfa_.get();
    base::Result<std::unique_ptr<Server>> s = New(d);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    loop_ = std::make_unique<testing::Loopback>(server_->Handler());
    browser_ = std::make_unique<Browser>(*loop_);
  }

  // Skips the login page by taking a session for the actor from the environment. Assigning the jar
  // replaces everything in it, and Post reads its CSRF value from there, so a test calls this
  // before its first Post.
  void SignedInAs(std::string_view actor) {
    identity::Session s = env_.SessionOf(actor);
    browser_->jar = {{"tevu_session", s.token}, {"tevu_csrf", s.csrf}};
  }
  Answer Post(std::string_view path, std::string code = "") {
    base::url::Values form{{"csrf", {browser_->jar["tevu_csrf"]}}};
    // With no code the field is left out of the form altogether. A single space is different: the
    // field is sent, and the server finds it blank.
    if (!code.empty()) form["code"] = {code};
    return browser_->Post(path, form);
  }
  // Collects the actions in the order the journal returns them. Tests compare the whole list, so
  // an unexpected extra record fails them just as a missing one does.
  std::vector<std::string> SealedVerbs() {
    std::vector<std::string> verbs;
    for (const journal::AuditRecord& r : env_.journal.Governance("t1")) {
      verbs.push_back(r.intent.action.str());
    }
    return verbs;
  }

  // Members are destroyed from the last to the first: browser, loopback, server, store,
  // environment. Each one uses something declared before it, so keep this order when adding a
  // member.
  Env env_;
  std::unique_ptr<identity::MFAStore> mfa_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::Loopback> loop_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(MFAPagesTest, ABearerCallerHasNoSecondFactorPage) {
  // p1 holds the admin role, so the 403 answers below come from the missing console session and
  // not from a missing permission.
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  Header bearer;
  bearer.Set("Authorization", "Bearer tok-p1");
  const std::string want =
      "MFA enrolment binds the subject the identity provider asserted, and this request has no "
      "console session. Sign in at /login and enrol from there.";
  Answer get = browser_->Get("/identity/mfa", bearer);
  EXPECT_EQ(get.status, 403);
  EXPECT_EQ(ErrorMessage(get.body), want);
  Answer enrol = browser_->Send("POST", "/identity/mfa/enroll", bearer, "");
  EXPECT_EQ(enrol.status, 403);
  EXPECT_EQ(ErrorMessage(enrol.body), want);
  EXPECT_FALSE(mfa_->Status("t1", "subject-p1").second);
}

TEST_F(MFAPagesTest, EnrolConfirmAndDisable) {
  env_.roles.Set("t1", "p1", {types::Role::kOwner});
  SignedInAs("p1");
  Answer none = browser_->Get("/identity/mfa");
  EXPECT_EQ(none.status, 200);
  EXPECT_THAT(none.body, HasSubstr("Begin enrolment"));

  Answer enrol = Post("/identity/mfa/enroll");
  ASSERT_EQ(enrol.status, 200);
  // Reading the secret from the store gives a value that does not depend on the page, so the page
  // can be checked against it. The same secret later produces the codes.
  base::Result<std::pair<identity::MFAEnrollment, bool>> pending =
      mfa_->PendingEnrollment("t1", "subject-p1");
  ASSERT_TRUE(pending && pending->second);
  const std::string secret = pending->first.secret;
  EXPECT_THAT(enrol.body, HasSubstr(secret));
  EXPECT_THAT(enrol.body, HasSubstr("<h2>Recovery codes</h2>"));
  EXPECT_THAT(enrol.body, HasSubstr("action=\"/identity/mfa/enroll/confirm\""));
  EXPECT_TRUE(SealedVerbs().empty());  // enrolment seals nothing
  EXPECT_THAT(browser_->Get("/identity/mfa").body, HasSubstr("<b>Pending</b>"));

  // A refused code leaves the enrolment pending and the page shows the same secret again, so the
  // operator can retry without setting up the authenticator anew. The recovery codes are not
  // repeated.
  Answer wrong = Post("/identity/mfa/enroll/confirm", "000000");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_THAT(wrong.body, HasSubstr(secret));
  EXPECT_THAT(wrong.body, HasSubstr(signin_testing::Unescape(pending->first.uri).substr(0, 20)));
  EXPECT_THAT(wrong.body, Not(HasSubstr("<h2>Recovery codes</h2>")));
  EXPECT_EQ(Between(wrong.body, "<b>Rejected</b> ", "</div>"),
            "The code was refused and the enrolment is still pending: identity: MFA code refused: "
            "the code did not match within +/-1 step(s) of the current step The recovery codes "
            "were shown once and cannot be shown again; re-run the enrolment to mint a new batch.");
  // A blank code is a 400 and a wrong one a 403, which keeps a form mistake apart from a refusal
  // by the factor.
  EXPECT_EQ(Post("/identity/mfa/enroll/confirm", " ").status, 400);

  // Offset -1 is the step before the current one, which the skew of one step still accepts.
  // Confirming with it leaves the current step unspent, so the disable further down can use the
  // current code without being refused as a replay.
  Answer confirmed = Post("/identity/mfa/enroll/confirm", CodeAt(secret, env_.clock.Now(), -1));
  EXPECT_EQ(confirmed.status, 303);
  EXPECT_EQ(confirmed.header.Get("Location"), "/identity/mfa?confirmed=1");
  EXPECT_EQ(SealedVerbs(), std::vector<std::string>{"enabled"});
  Answer active = browser_->Get("/identity/mfa?confirmed=1");
  EXPECT_THAT(active.body, HasSubstr("Multi-factor authentication is active for this operator."));
  EXPECT_THAT(active.body, HasSubstr("<tr><th>Digits</th><td>6</td></tr>"));
  EXPECT_THAT(active.body, HasSubstr("<tr><th>Step</th><td>30 seconds</td></tr>"));
  EXPECT_THAT(active.body, HasSubstr("10 of the batch"));

  Answer again = Post("/identity/mfa/enroll");
  EXPECT_EQ(again.status, 409);
  EXPECT_THAT(ErrorMessage(again.body),
              HasSubstr("The enrolment was refused: identity: MFA is already active"));

  Answer blank = Post("/identity/mfa/disable");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(ErrorMessage(blank.body),
            "Disabling MFA requires a current code from the authenticator, and the form carried "
            "none. Nothing was recorded.");
  Answer bad = Post("/identity/mfa/disable", "000000");
  EXPECT_EQ(bad.status, 403);
  EXPECT_THAT(ErrorMessage(bad.body),
              HasSubstr("The disable was refused and nothing was recorded: identity: MFA code "
                        "refused"));
  Answer off = Post("/identity/mfa/disable", CodeAt(secret, env_.clock.Now()));
  EXPECT_EQ(off.status, 303);
  EXPECT_EQ(off.header.Get("Location"), "/identity/mfa?disabled=1");
  EXPECT_EQ(SealedVerbs(), (std::vector<std::string>{"enabled", "disabled"}));
  EXPECT_THAT(browser_->Get("/identity/mfa?disabled=1").body,
              HasSubstr("Multi-factor authentication was disabled and the change was sealed."));
  EXPECT_FALSE(mfa_->Status("t1", "subject-p1").second);
  // The list compared above holds two records, so this loop cannot pass by being empty. Both must
  // name the owner rule, the one role p1 was given.
  for (const journal::AuditRecord& r : env_.journal.Governance("t1")) {
    EXPECT_EQ(r.decision.matched_rule_id, "identity/role-gate/owner");
  }
}

TEST_F(MFAPagesTest, ConfirmingWithoutAnEnrolment) {
  env_.roles.Set("t1", "p1", {types::Role::kOwner});
  SignedInAs("p1");
  // The code is not blank, so it gets past the form check and the refusal comes from the store,
  // which has no enrolment for this subject.
  Answer a = Post("/identity/mfa/enroll/confirm", "123456");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorMessage(a.body),
            "The confirmation was refused: identity: MFA is not enrolled: subject-p1 has no "
            "enrolment to confirm");
}

TEST_F(MFAPagesTest, WithNoRoleAnywhereNoChangeIsMade) {
  SignedInAs("p1");  // the resolver gives p1 no role; its record carries none
  // With an enrolment really pending, the refusal of the confirm path below can only be about the
  // role, not about having nothing to confirm.
  ASSERT_TRUE(mfa_->Enroll("t1", "subject-p1"));
  for (std::string_view path :
       {"/identity/mfa/enroll", "/identity/mfa/enroll/confirm", "/identity/mfa/disable"}) {
    SCOPED_TRACE(path);
    Answer a = Post(path, "123456");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(ErrorMessage(a.body), kNoRole);
  }
  EXPECT_TRUE(SealedVerbs().empty());
}

TEST_F(MFAPagesTest, ARoleFromTheDirectoryRecordSealsTheChange) {
  SignedInAs("p2");  // no resolver role; the record's label is " ADMIN "
  ASSERT_EQ(Post("/identity/mfa/enroll").status, 200);
  // The result is dereferenced without a check because the 200 just asserted means the enrolment
  // is pending.
  const std::string secret = mfa_->PendingEnrollment("t1", "subject-p2")->first.secret;
  ASSERT_EQ(Post("/identity/mfa/enroll/confirm", CodeAt(secret, env_.clock.Now())).status, 303);
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].intent.action, "enabled");
  // The rule id ends in the normalised role: " ADMIN " in the directory record becomes "admin"
  // here.
  EXPECT_EQ(sealed[0].decision.matched_rule_id, "identity/role-gate/admin");
}

}  // namespace
}  // namespace tevu::console
