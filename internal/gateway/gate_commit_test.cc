// The policy and approval gates and the spend commit of a decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/fixture_test.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/file_system.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/status.h"
#include "internal/gateway/steps_fixture_test.h"

namespace tevu::gateway {
namespace {

using base::Result;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using types::Action;

const char kIrreversible[] =
    "the action \"pay\" is irreversible: an irreversible action cannot be taken without a "
    "person, and no policy can configure that away. An approval granted by a person bound to "
    "this intent is required even though policy and the amount do not ask for one";

std::shared_ptr<const policy::Bundle> Bundle(policy::Rule r) {
  base::Result<policy::Bundle> b = policy::Compile({r});
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return std::make_shared<const policy::Bundle>(*b);
}

class GateCommitTest : public steps_testing::StepTest {
 protected:
  void SetUp() override {
    actors_.AddPerson("t1", "p1");
    actors_.AddPerson("t1", "p2");
    actors_.AddAgent("t1", "a1", "p1", "fam");
    Result<std::unique_ptr<approval::FileStore>> st = approval::OpenFileStore(
        dir_.path(), approval::Decider{&actors_, nullptr}, &env_.clock, fsutil::RealFileSystem());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    approvals_ = std::shared_ptr<approval::FileStore>(std::move(*st));
    env_.deps.approvals = approvals_;
    env_.deps.work = work_;
    OpenWork("w1", 10);
  }

  // A run through the gate: the earlier steps' results filled in for `action`
  // on capability echo (R0, the given actions), work-bound when `work_id` is.
  DecisionRun GateRun(std::string action, std::string work_id = "", double amount = 2) {
    ActionRequest req = Req("echo", work_id);
    req.action = action;
    req.amount_usd = amount;
    DecisionRun run = Run(req);
    run.facts.intent_id = "int_gate";
    run.facts.cap_id = "echo";
    run.facts.cap_tier = types::RiskTier::kR0;
    run.facts.amount_at_risk = amount;
    run.facts.action = *types::ParseAction(action);
    run.facts.sponsor = "p1";
    if (!run.facts.work_id.empty()) {
      run.facts.effect_key = types::EffectKey{run.facts.work_id, "echo"};
    }
    run.scope = steps_testing::ScopeFor("echo");
    return run;
  }

  StepVerdict Gate(DecisionRun& run) { return Gw()->DecideGateAndCommit(run); }

  double Committed() {
    Result<types::Work> w = real_work_->Get("t1", "w1");
    return w ? w->committed_usd : -1;
  }

  std::vector<types::Approval> Approvals() {
    Result<std::vector<types::Approval>> all = approvals_->ForIntent("t1", "int_gate");
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<types::Approval>{};
  }

  base::testing::TempDir dir_;
  approval::testing::FakeDirectory actors_;
  std::shared_ptr<approval::FileStore> approvals_;
};

TEST_F(GateCommitTest, NoGateForAPlainRead) {
  DecisionRun run = GateRun("read");
  ASSERT_TRUE(Gate(run).Continues());
  EXPECT_TRUE(run.decision.allowed);
  EXPECT_FALSE(run.decision.requires_approval);
  EXPECT_EQ(run.decision.decided_at, run.now);
  EXPECT_EQ(run.facts.approval_id, "");
  EXPECT_TRUE(Approvals().empty());

  // Work-bound, the same read commits its amount at risk.
  DecisionRun bound = GateRun("read", "w1");
  ASSERT_TRUE(Gate(bound).Continues());
  EXPECT_EQ(Committed(), 2);
}

TEST_F(GateCommitTest, IrreversibleActionNeedsAPerson) {
  DecisionRun run = GateRun("pay");
  StepVerdict v = Gate(run);
  ASSERT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, StartsWith("policy allows this action but approval by a person is "
                                   "required and no approval authorises intent int_gate"));
  EXPECT_THAT(v.reason, HasSubstr(kIrreversible));
  EXPECT_THAT(v.reason, EndsWith(": a workless action has no work to raise an approval against"));
  // The decision recorded with the refusal carries every note added.
  EXPECT_THAT(v.decision.reason, HasSubstr(kIrreversible));
  EXPECT_TRUE(v.decision.requires_approval);
  EXPECT_TRUE(Approvals().empty());
}

TEST_F(GateCommitTest, PayRaisesOnePendingApprovalReusedThenAllowedOnceGranted) {
  DecisionRun first = GateRun("pay", "w1");
  StepVerdict v = Gate(first);
  ASSERT_TRUE(v.Refused());
  std::vector<types::Approval> raised = Approvals();
  ASSERT_EQ(raised.size(), 1u);
  const std::string id = raised[0].approval_id;
  EXPECT_EQ(first.facts.pending_approval_id, id);
  EXPECT_THAT(v.reason, HasSubstr(": raised approval " + id +
                                  ", which a registered person must grant; the same action may "
                                  "then run against this intent"));
  EXPECT_EQ(Committed(), 0);

  // The retry names the same approval and raises none.
  DecisionRun retry = GateRun("pay", "w1");
  StepVerdict again = Gate(retry);
  ASSERT_TRUE(again.Refused());
  EXPECT_THAT(again.reason, EndsWith(": approval " + id + " is pending"));
  EXPECT_EQ(retry.facts.pending_approval_id, id);
  EXPECT_EQ(Approvals().size(), 1u);

  Result<types::Approval> granted = approvals_->Decide("t1", id, "p1", true, "");
  ASSERT_TRUE(granted.has_value()) << granted.error().Message();
  DecisionRun allowed = GateRun("pay", "w1");
  StepVerdict ok = Gate(allowed);
  ASSERT_TRUE(ok.Continues()) << ok.reason;
  EXPECT_EQ(allowed.facts.approval_id, id);
  EXPECT_EQ(allowed.facts.pending_approval_id, "");
  EXPECT_EQ(Committed(), 2);
}

TEST_F(GateCommitTest, DualControlScopeRaisesThePolicy) {
  DecisionRun run = GateRun("read", "w1");
  run.scope.requires_dual = true;
  StepVerdict v = Gate(run);
  ASSERT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, StartsWith("policy allows this action but dual control and approval by a "
                                   "person is required"));
  EXPECT_THAT(v.reason, HasSubstr("dual control requires at least two distinct approvals by "
                                  "authorized persons"));
  EXPECT_TRUE(v.decision.requires_dual_control);
  // One person's approval does not meet it.
  ASSERT_EQ(Approvals().size(), 1u);
  ASSERT_TRUE(approvals_->Decide("t1", Approvals()[0].approval_id, "p1", true, "").has_value());
  DecisionRun retry = GateRun("read", "w1");
  retry.scope.requires_dual = true;
  EXPECT_TRUE(Gate(retry).Refused());
  EXPECT_EQ(Committed(), 0);
}

TEST_F(GateCommitTest, BudgetAtItsCapAsksForAnApproval) {
  DecisionRun run = GateRun("read", "w1");
  run.facts.budget_grant_id = "g1";
  run.budget_reason = "budget grant g1 is at its cap";
  run.budget_needs_approval = true;
  StepVerdict v = Gate(run);
  ASSERT_TRUE(v.Refused());
  EXPECT_TRUE(v.decision.requires_approval);
  EXPECT_THAT(v.decision.reason, HasSubstr("; budget grant g1 is at its cap"));
}

TEST_F(GateCommitTest, PolicyRefusalCarriesTheBudgetNote) {
  policy::Rule deny;
  deny.rule_id = "no-echo";
  deny.capability = "echo";
  deny.deny_reason = "echo is switched off";
  env_.deps.policy = Bundle(deny);
  DecisionRun run = GateRun("read", "w1");
  run.facts.budget_grant_id = "g1";
  run.budget_reason = "2.00 of 10.00 remains on grant g1";
  StepVerdict v = Gate(run);
  ASSERT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, EndsWith("; 2.00 of 10.00 remains on grant g1"));
  EXPECT_EQ(v.reason, v.decision.reason);
  EXPECT_FALSE(v.decision.allowed);
  EXPECT_THAT(v.reason, Not(HasSubstr("irreversible")));
  // A refused action raises no approval and commits nothing.
  EXPECT_TRUE(Approvals().empty());
  EXPECT_EQ(Committed(), 0);
}

TEST_F(GateCommitTest, CommitFailureRefusesWithItsError) {
  ASSERT_TRUE(real_work_->Commit("t1", "w1", 1, types::EffectKey{"w1", "echo"}).has_value());
  DecisionRun run = GateRun("read", "w1");
  StepVerdict v = Gate(run);
  ASSERT_TRUE(v.Refused());
  ASSERT_TRUE(v.err.has_value());
  EXPECT_EQ(v.reason, v.err->Message());
  EXPECT_TRUE(base::Is(*v.err, ErrEffectAlreadyCommitted()));
  EXPECT_EQ(DecisionStatus(v.err, ActionResponse{}), 409);
  EXPECT_TRUE(v.decision.allowed);
}

TEST_F(GateCommitTest, RemintCommitsNothing) {
  DecisionRun run = GateRun("read", "w1");
  run.remint = true;
  StepVerdict v = Gate(run);
  EXPECT_EQ(v.kind, StepVerdict::Kind::kRemint);
  EXPECT_EQ(Committed(), 0);
}

// The same approval path through a whole decision: the refusals are sealed,
// the grant comes once the approval is.
TEST_F(GateCommitTest, PayThroughTheWholeDecision) {
  types::Capability pay = steps_testing::Cap("pay", "1.0.0");
  pay.risk_tier = types::RiskTier::kR3;
  pay.actions = {Action::kPay};
  Register(pay);
  Agent({steps_testing::ScopeFor("pay")});
  ActionRequest req = Req("pay", "w1");
  req.action = "pay";
  req.amount_usd = 2;

  ActionAnswer first = Gw()->Handle(nullptr, req);
  ASSERT_FALSE(first.resp.allowed);
  EXPECT_EQ(DecisionStatus(first.err, first.resp), 403);
  EXPECT_THAT(first.resp.intent_id, StartsWith("int_"));
  Result<std::vector<types::Approval>> raised = approvals_->ListPending("t1");
  ASSERT_TRUE(raised.has_value());
  ASSERT_EQ(raised->size(), 1u);
  const std::string id = (*raised)[0].approval_id;
  EXPECT_THAT(first.resp.reason, HasSubstr(": raised approval " + id +
                                           ", which a registered "
                                           "person must grant"));

  ActionAnswer retry = Gw()->Handle(nullptr, req);
  ASSERT_FALSE(retry.resp.allowed);
  EXPECT_THAT(retry.resp.reason, EndsWith(": approval " + id + " is pending"));
  // Each refusal is its own record; neither holds the action's intent.
  EXPECT_NE(retry.resp.intent_id, first.resp.intent_id);
  ASSERT_EQ(approvals_->ListPending("t1")->size(), 1u);
  EXPECT_EQ(Committed(), 0);

  ASSERT_TRUE(approvals_->Decide("t1", id, "p1", true, "").has_value());
  ActionAnswer allowed = Gw()->Handle(nullptr, req);
  ASSERT_TRUE(allowed.resp.allowed) << allowed.resp.reason;
  EXPECT_EQ(DecisionStatus(allowed.err, allowed.resp), 200);
  EXPECT_EQ(allowed.resp.intent_id, (*raised)[0].intent_id);
  EXPECT_FALSE(allowed.resp.grant.grant_id.empty());
  EXPECT_EQ(Committed(), 2);
  const auto [rec, found] = env_.journal->ByIntent(allowed.resp.intent_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.intent.approval_id, id);
  EXPECT_TRUE(rec.decision.allowed);
}

TEST(RequiredApprovalClassTest, MatchesTheTextIdOrAction) {
  struct Case {
    std::vector<std::string> listed;
    std::string capability_text;
    Action action;
    std::string want;
  } cases[] = {
      {{"echo"}, "echo", Action::kRead, "echo"},
      {{"echo"}, "echo@2.0.0", Action::kWrite, "echo"},
      {{"write"}, "echo", Action::kWrite, "write"},
      {{"write"}, "echo", Action::kRead, ""},
      // A version suffix matches only the text sent with it.
      {{"echo@2.0.0"}, " echo@2.0.0 ", Action::kRead, "echo@2.0.0"},
      {{"echo@2.0.0"}, "echo", Action::kRead, ""},
      {{"  ", " read "}, "echo", Action::kRead, "read"},
      {{"read"}, "echo", Action::kUnspecified, ""},
      {{}, "echo", Action::kRead, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capability_text + " " + types::String(c.action));
    DecisionFacts f;
    f.cap_id = "echo";
    f.action = c.action;
    f.required_approvals = c.listed;
    EXPECT_EQ(RequiredApprovalClass(f, c.capability_text), c.want);
  }
}

TEST(RaiseListedHumanGatesTest, AddsTheNotes) {
  ActionRequest req;
  req.capability = "echo";
  DecisionFacts f;
  f.cap_id = "echo";
  f.action = Action::kRead;
  policy::Decision d;
  d.allowed = true;
  d.reason = "rule r1";
  RaiseListedHumanGates(f, req, d);
  EXPECT_FALSE(d.requires_approval);
  EXPECT_EQ(d.reason, "rule r1");

  f.action = Action::kPay;
  f.required_approvals = {"echo"};
  RaiseListedHumanGates(f, req, d);
  EXPECT_TRUE(d.requires_approval);
  EXPECT_EQ(d.reason, std::string("rule r1; ") + kIrreversible +
                          "; Work.RequiredApprovals lists \"echo\", so this action cannot be "
                          "taken without a recorded human approval bound to this intent");
}

TEST(PolicyRequestTest, EvaluatesTheAmountAtRiskAtTheRegisteredTier) {
  ActionRequest req;
  req.tenant_id = "t1";
  req.actor_id = "a1";
  req.task_id = "task-1";
  req.capability = "echo@1.0.0";
  req.tier = types::RiskTier::kR4;
  req.amount_usd = 0;
  req.grant_ttl = base::Duration::kMinute * 5;
  DecisionFacts f;
  f.cap_id = "echo";
  f.cap_tier = types::RiskTier::kR2;
  f.amount_at_risk = 5;  // the registered ceiling, not the declared 0
  policy::Request want;
  want.tenant_id = "t1";
  want.actor_id = "a1";
  want.task_id = "task-1";
  want.capability = "echo";
  want.tier = types::RiskTier::kR2;
  want.amount_usd = 5;
  want.grant_ttl = base::Duration::kMinute * 5;
  EXPECT_EQ(PolicyRequest(req, f), want);
}

}  // namespace
}  // namespace tevu::gateway
