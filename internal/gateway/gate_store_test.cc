// The approval gate over the real approval register.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/approval/fixture_test.h"
#include "internal/approval/policy_set.h"
#include "internal/gateway/gate.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/policy/bundle.h"

namespace tevu::gateway {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::ApprovalPolicy;
using types::ApproverClass;

std::shared_ptr<const policy::Bundle> BundleOf(std::string rule_id) {
  policy::Rule r;
  r.rule_id = std::move(rule_id);
  r.capability = "*";
  r.allow = true;
  base::Result<policy::Bundle> b = policy::Compile({r});
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return std::make_shared<const policy::Bundle>(*b);
}

// A register that cannot be read.
class BrokenStore final : public approval::Store {
 public:
  base::Result<types::Approval> Request(types::Approval, base::Duration) override {
    return Broken();
  }
  base::Result<types::Approval> Decide(std::string_view, std::string_view, std::string_view, bool,
                                       std::string_view) override {
    return Broken();
  }
  std::pair<int64_t, base::Result<void>> Expire(base::Time) override { return {0, Broken()}; }
  base::Result<types::Approval> Get(std::string_view, std::string_view) const override {
    return Broken();
  }
  base::Result<std::vector<types::Approval>> ForIntent(std::string_view,
                                                       std::string_view) const override {
    return Broken();
  }
  base::Result<std::vector<types::Approval>> ListPending(std::string_view) const override {
    return Broken();
  }
  std::pair<types::Approval, bool> Satisfied(std::string_view, std::string_view,
                                             base::Time) const override {
    return {{}, false};
  }

 private:
  static base::Error Broken() { return base::Error::New("approval: register is unreadable"); }
};

class GateTest : public approval::testing::StoreTest {
 protected:
  void SetUp() override {
    ApprovalPolicy bots;
    bots.required = 1;
    bots.classes = {ApproverClass::kAgent};
    bots.min_humans = 0;
    ASSERT_TRUE(policies_->Add("bots", bots).has_value());
    actors_.AddPerson("t1", "p1");
    actors_.AddPerson("t1", "p2");
    actors_.AddAgent("t1", "bot1", "p1", "fam");
    auto st = Open(policies_.get());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::shared_ptr<approval::FileStore>(std::move(*st));
    env_.deps.approvals = store_;
    env_.deps.approval_policies = policies_;
    env_.deps.policy = bundle1_;
    facts_.intent_id = "i1";
    facts_.payload_hash = "ph";
    facts_.cap_id = "pay";
    facts_.work_id = "w1";
    facts_.action = types::Action::kRead;
    facts_.sponsor = "p1";
  }

  policy::Decision Demanding(bool dual = false) {
    policy::Decision d;
    d.allowed = true;
    d.requires_approval = true;
    d.requires_dual_control = dual;
    d.reason = "rule r1";
    return d;
  }

  GateResult Run(policy::Decision d) {
    last_ = d;
    GateResult r = Gw()->ApprovalGate("t1", "a1", facts_, last_, clock_.Now());
    return r;
  }

  std::vector<types::Approval> Intent() {
    auto all = store_->ForIntent("t1", "i1");
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<types::Approval>{};
  }

  void Grant(const std::string& id, const std::string& who) {
    base::Result<types::Approval> a = store_->Decide("t1", id, who, true, "");
    ASSERT_TRUE(a.has_value()) << a.error().Message();
  }

  std::shared_ptr<approval::PolicySet> policies_ = std::make_shared<approval::PolicySet>();
  std::shared_ptr<const policy::Bundle> bundle1_ = BundleOf("r1");
  std::shared_ptr<approval::FileStore> store_;
  std::shared_ptr<Gateway> Gw() { return env_.Build(); }
  testing::Env env_;
  DecisionFacts facts_;
  policy::Decision last_;
};

TEST_F(GateTest, NothingDemandedTouchesNothing) {
  testing::Env bare_env;
  std::shared_ptr<Gateway> bare = bare_env.Build();
  policy::Decision d;
  d.allowed = true;
  EXPECT_EQ(bare->ApprovalGate("t1", "a1", facts_, d, clock_.Now()), GateResult{});
  GateResult r = bare->ApprovalGate("t1", "a1", facts_, (d = Demanding()), clock_.Now());
  EXPECT_EQ(r.refusal,
            "policy allows this action but approval by a person is required and no approval "
            "record is configured; failing closed (rule r1)");
}

TEST_F(GateTest, PendingRaisedReusedThenGrantedPasses) {
  const std::string describe = ApprovalPolicy{}.Effective().Describe();
  GateResult first = Run(Demanding());
  ASSERT_FALSE(first.approval_id.empty()) << first.refusal;
  EXPECT_EQ(first.refusal,
            "policy allows this action but approval by a person is required and no approval "
            "authorises intent i1: the quorum is not met: 0 of 1 granted, person required, 0 "
            "recommended; failing closed (rule r1; approval policy default (" +
                describe + ")): raised approval " + first.approval_id +
                ", which a registered person must grant; the same action may then run against "
                "this intent");
  std::vector<types::Approval> raised = Intent();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].state, types::ApprovalState::kPending);
  EXPECT_EQ(raised[0].bundle_hash, bundle1_->BundleHash());
  EXPECT_EQ(raised[0].engine_version, "tevu-policy/1");
  EXPECT_EQ(raised[0].requester, "a1");
  EXPECT_EQ(raised[0].action, "read");

  GateResult again = Run(Demanding());
  EXPECT_EQ(again.approval_id, first.approval_id);
  EXPECT_THAT(again.refusal, EndsWith(": approval " + first.approval_id + " is pending"));
  EXPECT_EQ(Intent().size(), 1u);

  Grant(first.approval_id, "p1");
  GateResult passed = Run(Demanding());
  EXPECT_EQ(passed, (GateResult{first.approval_id, ""}));
  EXPECT_EQ(last_.reason, "rule r1; approval policy default (" + describe + ")");
  EXPECT_EQ(facts_.approval_policy_id, "");
  EXPECT_FALSE(facts_.human_free_approval);

  // A new bundle leaves the grant out and raises another approval.
  env_.deps.policy = BundleOf("r2");
  GateResult after = Run(Demanding());
  ASSERT_FALSE(after.approval_id.empty());
  EXPECT_NE(after.approval_id, first.approval_id);
  EXPECT_THAT(after.refusal,
              HasSubstr("approval " + first.approval_id + " was raised under policy bundle " +
                        bundle1_->BundleHash() + " but this decision is taken under policy " +
                        "bundle " + env_.deps.policy->BundleHash() +
                        "; an approval does not carry across a policy change"));
  EXPECT_THAT(after.refusal, HasSubstr(": raised approval " + after.approval_id));
  EXPECT_EQ(Intent().size(), 2u);
}

TEST_F(GateTest, DualControlNeedsTwoDistinctPersons) {
  GateResult r = Run(Demanding(true));
  ASSERT_FALSE(r.approval_id.empty()) << r.refusal;
  EXPECT_THAT(r.refusal,
              StartsWith("policy allows this action but dual control and approval by a person "
                         "is required and no approval authorises intent i1: the quorum is not "
                         "met: 0 of 2 granted"));
  EXPECT_THAT(r.refusal, HasSubstr("failing closed (rule r1; dual control requires at least two "
                                   "distinct approvals by authorized persons; approval policy "));
  Grant(r.approval_id, "p1");

  GateResult second = Run(Demanding(true));
  ASSERT_FALSE(second.approval_id.empty()) << second.refusal;
  EXPECT_NE(second.approval_id, r.approval_id);
  EXPECT_THAT(second.refusal, HasSubstr("the quorum is not met: 1 of 2 granted"));
  Grant(second.approval_id, "p1");  // the same person again does not count twice

  GateResult third = Run(Demanding(true));
  ASSERT_FALSE(third.approval_id.empty()) << third.refusal;
  EXPECT_THAT(third.refusal, HasSubstr("the quorum is not met: 1 of 2 granted"));
  Grant(third.approval_id, "p2");

  GateResult passed = Run(Demanding(true));
  EXPECT_TRUE(passed.refusal.empty()) << passed.refusal;
  EXPECT_FALSE(passed.approval_id.empty());
}

TEST_F(GateTest, HumanFreePolicyOnlyUnderTheWorksOptIn) {
  ASSERT_TRUE(policies_->Use("t1", "pay", "bots").has_value());
  auto [bots, held] = policies_->PolicyByID("bots");
  ASSERT_TRUE(held);
  const std::string label = "bots (" + bots.Effective().Describe() + ")";

  GateResult r = Run(Demanding());
  EXPECT_EQ(r.approval_id, "");
  EXPECT_EQ(r.refusal,
            "policy allows this action but approval by a person is required and the approval "
            "policy " +
                label +
                " for capability \"pay\" could be satisfied with no person at "
                "all; ADR-009 refuses an automated approval path unless the work's manager has "
                "approved it, and work \"w1\" carries no manager approval: the accountable manager "
                "\"p1\" must record one on the work before this path can satisfy the requirement. "
                "Failing closed (rule r1; approval policy " +
                label + ")");
  EXPECT_TRUE(Intent().empty());

  facts_.work_id = "";
  r = Run(Demanding());
  EXPECT_EQ(r.refusal,
            "policy allows this action but approval by a person is required and the approval "
            "policy " +
                label +
                " for capability \"pay\" could be satisfied with no person at "
                "all; ADR-009 refuses an automated approval path unless the work's manager has "
                "approved it, and this decision names no unit of work, so no accountable manager "
                "could have approved it. Failing closed (rule r1; approval policy " +
                label + ")");

  facts_.work_id = "w1";
  facts_.work_opt_in = true;
  facts_.work_opt_in_sponsor = "p1";
  facts_.work_opt_in_at = base::Time::Unix(1735787045, 0);  // 2025-01-02T03:04:05Z
  r = Run(Demanding());
  EXPECT_TRUE(facts_.human_free_approval);
  EXPECT_EQ(facts_.approval_policy_id, "bots");
  ASSERT_FALSE(r.approval_id.empty()) << r.refusal;
  EXPECT_THAT(r.refusal,
              HasSubstr("the approval policy " + label +
                        " can be satisfied with no person, and "
                        "work \"w1\" carries the approval the accountable manager \"p1\" "
                        "recorded at 2025-01-02T03:04:05Z, so the automated path ADR-009 "
                        "permits is the one applied"));
  EXPECT_THAT(r.refusal, HasSubstr("which a registered agent must grant"));

  // The same policy for an irreversible action needs a person and is counted normally.
  facts_ = DecisionFacts{.intent_id = "i2",
                         .cap_id = "pay",
                         .work_id = "w1",
                         .action = types::Action::kSend,
                         .sponsor = "p1"};
  r = Run(Demanding());
  EXPECT_FALSE(facts_.human_free_approval);
  EXPECT_THAT(r.refusal, HasSubstr("the quorum is not met"));
  EXPECT_THAT(r.refusal, Not(HasSubstr("ADR-009")));
}

TEST_F(GateTest, RefusalTexts) {
  // An approval recorded under another engine while the bundle hash matches.
  types::Approval other = approval::testing::Pending("", "i1");
  other.bundle_hash = bundle1_->BundleHash();
  other.engine_version = "tevu-policy/2";
  base::Result<types::Approval> stored = store_->Request(other, base::Duration::kHour);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  GateResult r = Run(Demanding());
  const std::string notes =
      "rule r1; approval policy default (" + ApprovalPolicy{}.Effective().Describe() + ")";
  EXPECT_EQ(r, (GateResult{"",
                           "policy allows this action but approval by a person is required "
                           "and approval " +
                               stored->approval_id +
                               " was recorded under a different policy engine than this "
                               "evaluator while the bundle hash still matches; failing "
                               "closed (" +
                               notes + ")"}));

  // A workless action raises nothing.
  facts_.intent_id = "i9";
  facts_.work_id = "";
  r = Run(Demanding());
  EXPECT_EQ(r.approval_id, "");
  EXPECT_THAT(r.refusal, EndsWith("failing closed (" + notes +
                                  "): a workless action has no work to raise an approval against"));
  EXPECT_TRUE(store_->ForIntent("t1", "i9")->empty());

  // An unreadable register.
  env_.deps.approvals = std::make_shared<BrokenStore>();
  r = Run(Demanding());
  EXPECT_EQ(r, (GateResult{"",
                           "policy allows this action but approval by a person is required "
                           "and the approvals for intent i9 could not be read: approval: "
                           "register is unreadable; failing closed (" +
                               notes + ")"}));
}

class FixedBudget final : public BudgetSource {
 public:
  base::Result<BudgetLookup> BudgetFor(std::string_view, std::string_view, std::string_view,
                                       std::string_view, base::Time) const override {
    if (fail) return base::Error::New("budget: unreadable");
    return lookup;
  }
  BudgetLookup lookup;
  bool fail = false;
};

TEST_F(GateTest, BudgetOveragePolicy) {
  auto budget = std::make_shared<FixedBudget>();
  budget->lookup.found = true;
  budget->lookup.grant.grant_id = "bg1";
  budget->lookup.grant.cap_usd = 100;
  budget->lookup.grant.at_cap = surface::CapPolicy::kRequireApproval;
  budget->lookup.grant.approval_policy_id = " nope ";
  budget->lookup.committed = 90;
  env_.deps.budgets = budget;
  facts_.amount_at_risk = 20;

  GateResult r = Run(Demanding());
  EXPECT_EQ(r.refusal,
            "policy allows this action but approval by a person is required and the overage "
            "approval policy \"nope\" named by the crossed budget grant cannot be resolved; "
            "failing closed (rule r1)");
  budget->lookup.grant.approval_policy_id = "  ";
  r = Run(Demanding());
  EXPECT_EQ(r.refusal,
            "policy allows this action but approval by a person is required and the period "
            "budget that gated it could not be resolved: budget grant bg1 requires an approval "
            "at the cap and names no approval policy; failing closed (rule r1)");
  budget->fail = true;
  r = Run(Demanding());
  EXPECT_EQ(r.refusal,
            "policy allows this action but approval by a person is required and the period "
            "budget that gated it could not be resolved: budget: unreadable; failing closed "
            "(rule r1)");
  budget->fail = false;
  budget->lookup.grant.approval_policy_id = "bots";
  facts_.action = types::Action::kSend;
  r = Run(Demanding());
  EXPECT_EQ(facts_.approval_policy_id, "bots");
  // Within the cap the capability's own policy governs.
  facts_.amount_at_risk = 10;
  r = Run(Demanding());
  EXPECT_EQ(facts_.approval_policy_id, "");
}

}  // namespace
}  // namespace tevu::gateway
