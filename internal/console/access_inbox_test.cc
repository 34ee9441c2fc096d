/*
 * Drives the inbox over HTTP requests against real stores and checks three things after a post:
 * the response, the state kept in the register, and the number of records sealed in the journal.
 * Most tests raise a request sealed to p1, post a decision as p1, and compare those three. The
 * sealed count tells early refusals, which leave it alone, from late ones, which come after the
 * evidence. The last test swaps in a plainer approval store to reach the branches that the
 * access-aware one hides.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json/parse.h"
#include "internal/console/access_fixture_test.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::HasSubstr;
using ::testing::Not;

// Every test starts with p1 as an approver who reports to p2, which is what lets an escalation
// find a successor.
class InboxTest : public testing::AccessStoreTest {
 protected:
  void SetUp() override {
    Build(BaseDeps());
    env_.roles.Set("t1", "p1", {types::Role::kApprover});
    // p1 reports to p2.
    testing::AddPerson(env_.directory, "t1", "p2");
    types::ActorRef p1 = *env_.directory.Actor("t1", "p1");
    p1.reports_to = "p2";
    ASSERT_TRUE(env_.directory.UpsertActor(p1, {}));
  }
};

// The checks after the loop rely on the table's order: r1 must be the grant and r4 the escalation,
// because ids are numbered from the first case.
TEST_F(InboxTest, TheSealedManagerDecidesAndTheRequestMoves) {
  struct Case {
    std::string body;
    std::string outcome;
    std::string state;
  } cases[] = {
      {"decision=grant", "grant", "granted"},
      {"decision=reject&reason=not+needed", "reject", "denied"},
      {"decision=return&reason=narrow+the+actions", "return", "returned"},
      {"decision=escalate&reason=above+my+pay+grade", "escalate", "pending"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string id = "r" + std::to_string(++n);
    Raise(id);
    ResponseRecorder w = Post("/access/inbox/" + id + "/decide", c.body);
    ASSERT_EQ(w.status(), 303) << ErrorNotice(w.body());
    EXPECT_EQ(w.header().Get("Location"), "/access/inbox?outcome=" + c.outcome);
    EXPECT_EQ(access::String(Stored(id).state), c.state);
    // Each post seals exactly one record, so after the third case the running total is 3.
    EXPECT_EQ(Sealed("console/access-inbox"), static_cast<size_t>(n));
  }
  // The escalation grew the sealed set by the person p1 reports to.
  types::Approval grown = *env_.approvals->Get("t1", Stored("r4").approval_id);
  // Raise sealed the approval to p1 alone, so p2 is appended at index 1 and p1 keeps its place.
  ASSERT_EQ(grown.requester_managers.size(), 2u);
  EXPECT_EQ(grown.requester_managers[1].actor_id, "p2");

  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  bool found = false;
  // Looks at the first inbox record only, expected to be the one for r1, and skips records sealed
  // for other operations.
  for (const journal::AuditRecord& rec : sealed) {
    if (rec.intent.capability != "console/access-inbox") continue;
    found = true;
    EXPECT_THAT(rec.decision.reason,
                HasSubstr("decision=grant on access request r1 for actor a1, under approval " +
                          Stored("r1").approval_id));
    // The justification is "send the weekly report", so finding "weekly" here would mean the
    // requester's own words had leaked into the evidence.
    EXPECT_THAT(rec.decision.reason, Not(HasSubstr("weekly")));
    break;
  }
  EXPECT_TRUE(found);
  EXPECT_THAT(Get("/access/inbox?outcome=escalate").body(),
              HasSubstr("The sealed set grew by the person this operator reports to."));
}

// p1 holds the approver role here, so the role check passes and only the sealed set, which names
// p9, can cause the 403.
TEST_F(InboxTest, AManagerOutsideTheSealedSetIsRefusedWithNothingSealed) {
  Raise("r1", {"p9"});
  ResponseRecorder w = Post("/access/inbox/r1/decide", "decision=grant");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(ErrorNotice(w.body()),
            "This request is sealed to named managers; viewing it does not grant a decide right. "
            "Nothing was recorded.");
  EXPECT_EQ(Sealed("console/access-inbox"), 0u);
  EXPECT_EQ(access::String(Stored("r1").state), "pending");
}

// In a form body a plus sign decodes to a space. So "+++" trims to an empty reason, and "+grant"
// becomes " grant", which is not the word grant and therefore needs a reason. The last case is one
// byte over the limit.
TEST_F(InboxTest, FormRefusalsComeBeforeAnyEvidence) {
  Raise("r1");
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"decision=reject&reason=+++", 400,
       "A reason is required to reject, return or escalate. Nothing was recorded."},
      {"decision=+grant", 400,
       "A reason is required to reject, return or escalate. Nothing was recorded."},
      {"decision=reject&reason=" + std::string(4097, 'x'), 400,
       "The reason is 4097 bytes; the limit is 4096. Nothing was recorded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ResponseRecorder w = Post("/access/inbox/r1/decide", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorNotice(w.body()), c.message);
  }
  ResponseRecorder w = Post("/access/inbox/missing/decide", "decision=grant");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(ErrorNotice(w.body()),
            "No access request with id missing exists in this tenant, so there is nothing to "
            "decide. Nothing was recorded.");
  // Three form refusals and one unknown id have been posted by now, and none of them may have left
  // evidence.
  EXPECT_EQ(Sealed("console/access-inbox"), 0u);
  // A reason of exactly 4096 bytes is taken.
  EXPECT_EQ(
      Post("/access/inbox/r1/decide", "decision=reject&reason=" + std::string(4096, 'x')).status(),
      303);
}

// Each case posts a rejection, which narrows nothing, to show that the fields are validated
// anyway. The first two sit on either side of the ttl limit. The last has two bad fields and
// expects the message for ttl_seconds, since that field is read before the budget.
TEST_F(InboxTest, OverrideBoundsRefuseEvenARejection) {
  struct Case {
    std::string fields;
    int status;
    std::string message;
  } cases[] = {
      {"ttl_seconds=9223372036", 303, ""},
      {"ttl_seconds=9223372037", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "ttl_seconds must be a positive whole number when shortening a grant"},
      {"ttl_seconds=0", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "ttl_seconds must be a positive whole number when shortening a grant"},
      {"ttl_seconds=-5", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "ttl_seconds must be a positive whole number when shortening a grant"},
      {"review_days=106752", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "review_days must be a positive whole number when shortening a grant"},
      {"budget_usd=inf", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "budget_usd must be a positive amount when shortening a grant"},
      {"budget_usd=0", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "budget_usd must be a positive amount when shortening a grant"},
      {"ttl_seconds=x&budget_usd=-1", 400,
       "The decision could not be accepted by the approval record: approval: invalid approval: "
       "ttl_seconds must be a positive whole number when shortening a grant"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string id = "r" + std::to_string(++n);
    Raise(id);
    ResponseRecorder w =
        Post("/access/inbox/" + id + "/decide", "decision=reject&reason=no&" + c.fields);
    EXPECT_EQ(w.status(), c.status);
    if (c.status != 303) {
      EXPECT_EQ(ErrorNotice(w.body()), c.message);
      // The narrowing is parsed before the approval store is called, so a refused field must leave
      // the request pending.
      EXPECT_EQ(access::String(Stored(id).state), "pending");
    }
  }
}

TEST_F(InboxTest, ApplyStepRefusals) {
  Raise("r1");
  // A word that is not exactly grant, with a reason, is sealed and refused.
  ResponseRecorder w = Post("/access/inbox/r1/decide", "decision=+grant&reason=yes");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(ErrorNotice(w.body()),
            "The decision could not be accepted by the approval record: approval: invalid "
            "approval: the decision must be grant, reject, return or escalate");
  // This refusal comes from ApplyInboxDecision, after the seal, so one record exists although
  // nothing was decided.
  EXPECT_EQ(Sealed("console/access-inbox"), 1u);

  // An operator who reports to nobody cannot escalate.
  types::ActorRef p1 = *env_.directory.Actor("t1", "p1");
  // A single space checks the trimming: it must count as having nobody to report to, not as a
  // person named " ".
  p1.reports_to = " ";
  ASSERT_TRUE(env_.directory.UpsertActor(p1, {}));
  w = Post("/access/inbox/r1/decide", "decision=escalate&reason=help");
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(ErrorNotice(w.body()),
              ::testing::EndsWith("the operator names no person they report to"));
  EXPECT_EQ(access::String(Stored("r1").state), "pending");
}

TEST_F(InboxTest, ARequestThatIsNotPendingOrHasNoApprovalIsRefused) {
  Raise("r1");
  ASSERT_EQ(Post("/access/inbox/r1/decide", "decision=grant").status(), 303);
  env_.clock.Advance(base::Duration::kHour * 2);  // past its one-hour lifetime
  ResponseRecorder w = Post("/access/inbox/r1/decide", "decision=grant");
  // The state check runs before the approval lookup, so the answer speaks of expiry and not of a
  // missing approval.
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorNotice(w.body()),
            "That request is expired, so it is not waiting for a decision. Nothing was recorded.");

  access::Request orphan = Raise("r2");
  // Deciding on the plain file store bypasses the access-aware layer, so the register still has r2
  // as pending while its approval is closed. That is the one way here to get past the state check
  // and reach the missing-approval refusal.
  ASSERT_TRUE(env_.approvals->Decide("t1", orphan.approval_id, "p1", false, "elsewhere"));
  w = Post("/access/inbox/r2/decide", "decision=grant");
  EXPECT_EQ(w.status(), 409);
  EXPECT_THAT(ErrorNotice(w.body()), HasSubstr("has no pending approval attached to it"));
}

TEST_F(InboxTest, OnlyAnApproverMayDecide) {
  Raise("r1");
  // p1 stays in the sealed set, so the 403 must come from the role check: owner and auditor
  // together do not add up to an approver.
  env_.roles.Set("t1", "p1", {types::Role::kOwner, types::Role::kAuditor});
  EXPECT_EQ(Post("/access/inbox/r1/decide", "decision=grant").status(), 403);
  EXPECT_EQ(Sealed("console/access-inbox"), 0u);
}

// The API route answers with the same outcome words that the page puts in its redirect, and turns
// the 404 into the code "not_found".
TEST_F(InboxTest, TheJSONTwinAnswersOutcomesAndErrorCodes) {
  Raise("r1");
  ResponseRecorder w = Post("/api/workflows/access/r1/decide", "decision=grant");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"outcome\":\"grant\"}\n");
  Raise("r2");
  EXPECT_EQ(Post("/api/workflows/access/r2/decide", "decision=reject&reason=no").body(),
            "{\"outcome\":\"reject\"}\n");
  w = Post("/api/workflows/access/nope/decide", "decision=grant");
  EXPECT_EQ(w.status(), 404);
  base::Result<base::json::Value> doc = base::json::ParseOne(w.body());
  ASSERT_TRUE(doc.has_value()) << w.body();
  EXPECT_EQ(doc->Find("error")->string_value(), "not_found");
}

TEST_F(InboxTest, ThePageListsWhatTheOperatorMayDecide) {
  Raise("r-mine");
  Raise("r-other", {"p9"});
  const std::string body = Get("/access/inbox?view=all").body();
  EXPECT_THAT(body, HasSubstr(">r-mine<"));
  EXPECT_THAT(body, Not(HasSubstr(">r-other<")));  // an approver sees only their own
  EXPECT_THAT(body, HasSubstr("action=\"/access/inbox/r-mine/decide\""));
  // Only the role changes between the two reads, so the extra row shows that view=all depends on
  // the role.
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  EXPECT_THAT(Get("/access/inbox?view=all").body(), HasSubstr(">r-other<"));
  EXPECT_THAT(Get("/access/inbox?outcome=recommended").body(),
              HasSubstr("The decision is recorded as a recommendation."));
  EXPECT_THAT(Get("/access/inbox?outcome=other").body(), Not(HasSubstr("notice ok")));
}

// An approval store whose every decision counts only as a recommendation, and
// that offers none of the access-aware abilities.
class RecommendingApprovals final : public approval::Store {
 public:
  explicit RecommendingApprovals(approval::Store& inner) : inner_(inner) {}
  base::Result<types::Approval> Request(types::Approval a, base::Duration ttl) override {
    return inner_.Request(std::move(a), ttl);
  }
  base::Result<types::Approval> Decide(std::string_view t, std::string_view id, std::string_view by,
                                       bool grant, std::string_view reason) override {
    // The inner store really takes the decision; only the returned copy is relabelled. The
    // approval therefore leaves the pending list, while the console sees a recommendation.
    base::Result<types::Approval> d = inner_.Decide(t, id, by, grant, reason);
    if (d) d->approver_authority = types::ApprovalAuthority::kRecommended;
    return d;
  }
  std::pair<int64_t, base::Result<void>> Expire(base::Time now) override {
    return inner_.Expire(now);
  }
  base::Result<types::Approval> Get(std::string_view t, std::string_view id) const override {
    return inner_.Get(t, id);
  }
  base::Result<std::vector<types::Approval>> ForIntent(std::string_view t,
                                                       std::string_view i) const override {
    return inner_.ForIntent(t, i);
  }
  base::Result<std::vector<types::Approval>> ListPending(std::string_view t) const override {
    return inner_.ListPending(t);
  }
  std::pair<types::Approval, bool> Satisfied(std::string_view t, std::string_view i,
                                             base::Time now) const override {
    return inner_.Satisfied(t, i, now);
  }

 private:
  approval::Store& inner_;
};

// This store is neither an AwareApprovals nor an Escalator, so each dynamic_cast in the decision
// code gives null. That exercises the plain Decide path and the refusals for narrowing, returning
// and escalating.
TEST_F(InboxTest, AStoreWithoutTheAccessAbilities) {
  RecommendingApprovals plain(*env_.approvals);
  Deps deps = BaseDeps();
  deps.approvals = &plain;
  Build(deps);
  Raise("r1");
  ResponseRecorder w = Post("/access/inbox/r1/decide", "decision=grant");
  ASSERT_EQ(w.status(), 303) << ErrorNotice(w.body());
  EXPECT_EQ(w.header().Get("Location"), "/access/inbox?outcome=recommended");

  Raise("r2");
  w = Post("/access/inbox/r2/decide", "decision=grant&ttl_seconds=60");
  // The narrowing refusal does not wrap ErrInvalid, hence 500 here against 400 for the two below.
  // None of them decides r2, so the same request serves all three.
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(ErrorNotice(w.body()),
            "The decision could not be recorded, so it was refused and the request is unchanged: "
            "this deployment cannot shorten a granted window");
  w = Post("/access/inbox/r2/decide", "decision=return&reason=narrower");
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(ErrorNotice(w.body()),
              HasSubstr(": this deployment cannot return an access request for revision"));
  // p1 still reports to p2 from SetUp, so the successor check passes and the refusal comes from
  // the missing Escalator.
  w = Post("/access/inbox/r2/decide", "decision=escalate&reason=help");
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(ErrorNotice(w.body()), HasSubstr(": this approval record cannot grow a sealed set"));
}

}  // namespace
}  // namespace tevu::console
