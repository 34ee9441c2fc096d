// Approval links against an in-process link source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/approval/channel/errors.h"
#include "internal/base/http/recorder.h"
#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/signin.h"
#include "internal/console/signin_fixture_test.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using signin_testing::ErrorMessage;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::Not;

// A link source with one live link, "tok-1"; it refuses with `refusal`
// when set and records every redemption.
class FakeLinks final : public ApprovalLinkSource {
 public:
  // The counter rises before the refusal and token checks, so refused and unknown lookups count
  // too. A test that sees `inspected` at 0 therefore knows that the console answered without
  // reaching this method.
  base::Result<LinkView> InspectLink(std::string_view token) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++inspected;
    if (refusal) return *refusal;
    // The comparison is exact and trims nothing, so a request for " tok-1 " succeeds only if the
    // console strips the blanks first.
    if (token != "tok-1")
      return base::text::Errorf("%w: %q", approval::channel::ErrLinkUnknown(), token);
    return view;
  }
  // Does not look the token up: with no `refusal` set, whatever token arrives is redeemed. Tests
  // check the token through `redeemed` instead.
  base::Result<LinkOutcome> RedeemLink(std::string_view token, bool approve,
                                       std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the refusal is returned, so refused attempts are listed as well and an empty
    // `redeemed` means that no decision reached the source. The strings are copied because the
    // arguments are views that need not outlive the call.
    redeemed.push_back({std::string(token), approve, std::string(reason)});
    if (refusal) return *refusal;
    // Works on a copy so that the state of one decision is not left behind in `outcome`, which a
    // test may reuse for its next submission.
    LinkOutcome out = outcome;
    out.approval.state = approve ? types::ApprovalState::kGranted : types::ApprovalState::kRejected;
    return out;
  }

  struct Redemption {
    std::string token;
    bool approve;
    std::string reason;
  };
  // Taken by the two overrides only. Tests set and read the other members directly, between
  // requests.
  std::mutex mu_;
  // Applies to both methods and stays in force until a test replaces or clears it, so one
  // assignment covers a lookup and the redemption after it.
  std::optional<base::Error> refusal;
  LinkView view;
  LinkOutcome outcome;
  int inspected = 0;
  std::vector<Redemption> redeemed;
};

// Builds a console server around one FakeLinks and calls its handler in process. GoogleTest makes
// a new fixture per test, so counters, recorded redemptions and refusals do not carry over.
class ApprovalLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Action, policy and expiry are left unset on purpose of the link page test, which expects the
    // fallback wording for each of them.
    links_.view = LinkView{.approval_id = "ap-1",
                           .approver = "p1",
                           .mailbox = "p1@example.test",
                           .payload_hash = "ab12",
                           .work_id = "w-1",
                           .summary = "Pay invoice 7",
                           .quorum = "1 of 2 granted"};
    links_.outcome.approval.approval_id = "ap-1";
    links_.outcome.approval.approver = "p1";
    // One grant of two, with `satisfied` left alone. The done page test later sets that flag
    // without touching these numbers.
    links_.outcome.quorum.required = 2;
    links_.outcome.quorum.granted = 1;
    Deps d = env_.Required();
    // The server gets a pointer to the fixture's own fake, so changes a test makes to `links_`
    // after SetUp affect the next request.
    d.approval_links = &links_;
    base::Result<std::unique_ptr<Server>> s = New(d);
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use an empty
    // `server_`.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  ResponseRecorder Get(std::string_view target) {
    base::http::ServerRequest r = testing::Request("GET", target);
    ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }
  // An empty `origin` sends no Origin header at all rather than an empty one. Submissions without
  // the header are accepted, as the tests that expect 200 show.
  ResponseRecorder Submit(const base::url::Values& form, std::string_view origin = "") {
    base::http::ServerRequest r =
        testing::FormPost("/approvals/bind", base::url::EncodeQuery(form));
    if (!origin.empty()) r.header.Set("Origin", std::string(origin));
    ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }

  Env env_;
  // Declared before `server_` so that it is destroyed after it; the server holds a pointer to this
  // object.
  FakeLinks links_;
  std::unique_ptr<Server> server_;
};

TEST_F(ApprovalLinksTest, TheLinkPageShowsWhatTheLinkIsBoundTo) {
  // The token decodes to " tok-1 ". The fake knows only "tok-1", so a 200 proves that the blanks
  // were trimmed before the lookup.
  ResponseRecorder w = Get("/approvals/bind?token=%20tok-1%20");
  EXPECT_EQ(w.status(), 200);
  const std::string body = w.body();
  EXPECT_THAT(body, HasSubstr("<title>Approval link - TEVU operator console</title>"));
  EXPECT_THAT(body, HasSubstr("<h1>Approve or reject</h1>"));
  EXPECT_THAT(body, HasSubstr("p1@example.test"));
  EXPECT_THAT(body, HasSubstr("<td>not named</td>"));           // no action
  EXPECT_THAT(body, HasSubstr("<td>deployment default</td>"));  // no policy
  EXPECT_THAT(body, HasSubstr("<td>not set</td>"));             // no expiry given
  // The form carries the trimmed token itself, because the decision is posted to the bare path
  // without the query string.
  EXPECT_THAT(body, HasSubstr("name=\"token\" value=\"tok-1\""));
  EXPECT_THAT(body, HasSubstr("name=\"decision\" value=\"grant\">Grant</button>"));
  EXPECT_THAT(body, HasSubstr("name=\"decision\" value=\"reject\">Reject</button>"));
  EXPECT_THAT(body, Not(HasSubstr("Sign out")));
  EXPECT_THAT(body, Not(HasSubstr("<script")));
}

TEST_F(ApprovalLinksTest, ALinkWithoutATokenIsRefusedWithoutAskingTheSource) {
  // A missing parameter and one that is blank after decoding must end alike: "%20" becomes a
  // single blank and trims to nothing.
  for (std::string_view target : {"/approvals/bind", "/approvals/bind?token=%20"}) {
    SCOPED_TRACE(target);
    ResponseRecorder w = Get(target);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(ErrorMessage(w.body()),
              "This link carries no token, so there is no approval to show. Ask for a new link.");
  }
  // Checked after the loop, so it covers both targets.
  EXPECT_EQ(links_.inspected, 0);
}

// Takes each error through four checks: the status of the bare error, the status of the wrapped
// error, the link page and the decision form.
TEST_F(ApprovalLinksTest, EveryRefusalOfTheSourceHasItsStatus) {
  struct Case {
    const base::Error& err;
    int status;
  };
  // The rows fall into groups: 404 for a link or card that is not known, 410 for one that is used
  // up, expired or already decided, 400 for invalid input, and 403 for identity, channel, policy,
  // payload and delegation refusals.
  const Case cases[] = {
      {approval::channel::ErrLinkUnknown(), 404},
      {approval::channel::ErrUnknownCard(), 404},
      {approval::channel::ErrLinkUsed(), 410},
      {approval::channel::ErrLinkExpired(), 410},
      {approval::channel::ErrCardExpired(), 410},
      {approval::channel::ErrApprovalExpired(), 410},
      {approval::channel::ErrAlreadyDecided(), 410},
      {approval::channel::ErrInvalid(), 400},
      {approval::channel::ErrNoReachableChannel(), 403},
      {approval::channel::ErrActorNotHuman(), 403},
      {approval::channel::ErrUnknownIdentity(), 403},
      {approval::channel::ErrIdentityMismatch(), 403},
      {approval::channel::ErrUnverifiedAssertion(), 403},
      {approval::channel::ErrChannelCannotDecide(), 403},
      {approval::channel::ErrChannelMismatch(), 403},
      {approval::channel::ErrPayloadMismatch(), 403},
      {approval::channel::ErrPolicyMismatch(), 403},
      {approval::channel::ErrPolicyUnresolved(), 403},
      {approval::channel::ErrDelegationExpired(), 403},
      {approval::channel::ErrDelegationConflict(), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    // Wrapping with %w changes the text but keeps the cause, so the status has to be found through
    // the error chain and not by comparing messages.
    const base::Error wrapped = base::text::Errorf("link source: %w", c.err);
    EXPECT_EQ(BindRefusalStatus(c.err), c.status);
    EXPECT_EQ(BindRefusalStatus(wrapped), c.status);
    links_.refusal = wrapped;
    ResponseRecorder shown = Get("/approvals/bind?token=tok-1");
    EXPECT_EQ(shown.status(), c.status);
    // The visitor sees the full wrapped text, including the "link source: " prefix.
    EXPECT_EQ(ErrorMessage(shown.body()),
              "The decision was refused and nothing was recorded: link source: " + c.err.Message());
    ResponseRecorder decided =
        Submit({{"token", {"tok-1"}}, {"decision", {"grant"}}, {"reason", {"ok"}}});
    EXPECT_EQ(decided.status(), c.status);
  }
  // An error outside the table counts as a refusal with 403, not as a server failure.
  EXPECT_EQ(BindRefusalStatus(base::Error::New("anything else")), 403);
  // Pins the literal wording, since the loop above compares the page with the message itself and
  // would follow a changed text.
  EXPECT_EQ(approval::channel::ErrLinkUsed().Message(),
            "approvals: the link has already been used");
}

// Each refused case breaks one rule and keeps the other fields valid, so its message identifies
// the check that stopped it.
TEST_F(ApprovalLinksTest, TheDecisionFormIsCheckedInOrder) {
  struct Case {
    std::string name;
    base::url::Values form;
    std::string origin;
    int status;
    std::string message;
  };
  // Sits exactly on the limit: 4096 bytes of 'r' must pass, while `max + "r"` makes 4097 and is
  // refused with that number in the message.
  const std::string max(kMaxBindReasonBytes, 'r');
  const Case cases[] = {
      {"another origin, before the form is read",
       {{"token", {"tok-1"}}, {"decision", {"grant"}}},
       "https://evil.test",
       403,
       "This request did not originate from the console. A decision must be submitted from the "
       "page the link opened."},
      {"no token",
       {{"token", {" "}}, {"decision", {"grant"}}},
       "",
       400,
       "The form carried no token, so nothing was recorded. Open the link from the email again."},
      {"Grant with a capital",
       {{"token", {"tok-1"}}, {"decision", {"Grant"}}},
       "",
       400,
       "The decision must be exactly grant or reject. Nothing was recorded."},
      {"grant with a blank",
       {{"token", {"tok-1"}}, {"decision", {"grant "}}},
       "",
       400,
       "The decision must be exactly grant or reject. Nothing was recorded."},
      {"no decision",
       {{"token", {"tok-1"}}},
       "",
       400,
       "The decision must be exactly grant or reject. Nothing was recorded."},
      {"a reason of 4097 bytes",
       {{"token", {"tok-1"}}, {"decision", {"reject"}}, {"reason", {max + "r"}}},
       "",
       400,
       "The reason is 4097 bytes; the limit is 4096. Nothing was recorded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = Submit(c.form, c.origin);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorMessage(w.body()), c.message);
  }
  // The fake records a call before it can refuse, so an empty list after six cases shows that none
  // of them was handed to the source.
  EXPECT_TRUE(links_.redeemed.empty());

  // The token is trimmed here although "grant " with a blank was refused above: blanks are
  // forgiven around the token but not around the decision.
  ResponseRecorder ok =
      Submit({{"token", {" tok-1 "}}, {"decision", {"reject"}}, {"reason", {max}}});
  EXPECT_EQ(ok.status(), 200);
  // Fatal, because the lines below index element 0.
  ASSERT_EQ(links_.redeemed.size(), 1u);
  EXPECT_EQ(links_.redeemed[0].token, "tok-1");
  EXPECT_FALSE(links_.redeemed[0].approve);
  EXPECT_EQ(links_.redeemed[0].reason, max);  // exactly 4096 bytes, passed on as sent
  EXPECT_THAT(ok.body(), HasSubstr("<h1>Rejected</h1>"));
}

TEST_F(ApprovalLinksTest, TheDonePageShowsTheQuorumAndAnyDelegation) {
  // Sends no reason field, so this also shows that a reason is optional.
  ResponseRecorder granted = Submit({{"token", {"tok-1"}}, {"decision", {"grant"}}});
  EXPECT_EQ(granted.status(), 200);
  EXPECT_THAT(granted.body(),
              HasSubstr("<title>Decision recorded - TEVU operator console</title>"));
  EXPECT_THAT(granted.body(), HasSubstr("<h1>Granted</h1>"));
  EXPECT_THAT(granted.body(), HasSubstr("Approval ap-1 was recorded as granted by p1."));
  EXPECT_THAT(granted.body(),
              HasSubstr(links_.outcome.quorum.Describe() + ": the requirement is NOT met."));
  EXPECT_THAT(granted.body(), Not(HasSubstr("Delegation ")));
  ASSERT_TRUE(links_.redeemed.back().approve);

  // 09:30:00.75 at +02:00 is 07:30:00.75 in UTC. The page is expected to show 07:30:00Z, so the
  // time is converted and its fraction dropped, not rounded up.
  base::Result<base::Time> ends = base::Parse(base::kRFC3339Nano, "2026-03-02T09:30:00.75+02:00");
  ASSERT_TRUE(ends);
  // The counts still say one of two, yet the page must now read "met": it follows this flag and
  // does not compare the numbers.
  links_.outcome.quorum.satisfied = true;
  links_.outcome.delegation =
      DelegationRef{.delegation_id = "dl-9", .from = "q1", .ends_at = *ends};
  ResponseRecorder delegated = Submit({{"token", {"tok-1"}}, {"decision", {"grant"}}});
  EXPECT_THAT(delegated.body(), HasSubstr(": the requirement is met."));
  EXPECT_THAT(delegated.body(),
              HasSubstr("Delegation dl-9 from q1, window ends 2026-03-02T07:30:00Z."));
}

// A source hands back the card, the assertion and the delivery behind the
// decision; the page shows none of them, least of all the card's link,
// which is itself a credential.
TEST_F(ApprovalLinksTest, TheChannelRecordsOfAnOutcomeStayOffTheDonePage) {
  // The values searched for below occur nowhere else in the outcome, so a hit on the page can only
  // come from the card, the assertion or the delivery.
  links_.outcome.card = approval::channel::Card{
      .card_id = "card-77",
      .approval_id = "ap-1",
      .approver = "p1",
      .to = "p1@example.test",
      .link = "https://console.example.test/approvals/bind?token=secret-tok-77",
      .link_token_id = "lt-77",
      .delegation = DelegationRef{.delegation_id = "dl-card"},
      .via = "email"};
  links_.outcome.assertion = approval::channel::Assertion{
      .kind = "email", .subject = "subject-77", .verified = true, .asserts_human = true};
  links_.outcome.delivery = approval::channel::Delivery{.kind = "email",
                                                        .card_id = "card-77",
                                                        .recipient = "p1@example.test",
                                                        .message_id = "msg-77",
                                                        .decision_capable = true};
  ResponseRecorder w = Submit({{"token", {"tok-1"}}, {"decision", {"reject"}}});
  // Fatal, because an error page would also lack the hidden values and let the checks below pass
  // for the wrong reason.
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("<h1>Rejected</h1>"));
  for (std::string_view hidden :
       {"card-77", "secret-tok-77", "lt-77", "subject-77", "msg-77", "dl-card"}) {
    EXPECT_THAT(w.body(), Not(HasSubstr(hidden))) << hidden;
  }
  // The outcome's own delegation is unset here and only the card has one, so the done page must
  // not mention a delegation at all.
  EXPECT_THAT(w.body(), Not(HasSubstr("Delegation "))) << "the card's delegation is not the "
                                                          "decision's";
}

TEST_F(ApprovalLinksTest, OnlyTheExactPathIsTheLinkPath) {
  // The path is known but the method is not served, which gives 405 rather than 404.
  base::http::ServerRequest put = testing::Request("PUT", "/approvals/bind");
  ResponseRecorder w;
  server_->Handler()(w, put);
  EXPECT_EQ(w.status(), 405);
  // With a trailing slash it is a protected path: no credentials, 401.
  EXPECT_EQ(Get("/approvals/bind/?token=tok-1").status(), 401);
  // Neither the wrong method nor the wrong path may get as far as the source, even though the
  // second request carries the live token.
  EXPECT_EQ(links_.inspected, 0);
}

}  // namespace
}  // namespace tevu::console
