#include "internal/gateway/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::gateway {
namespace {

using types::ApprovalPolicy;
using types::ApproverClass;

const base::Time kNow = base::Time::Unix(1768478400, 0);

TEST(UnsatisfiedGateTest, NamesEachDemandInOrder) {
  struct Case {
    bool dual, step_up, approval;
    std::string want;
  } cases[] = {
      {false, false, false, ""},
      {false, false, true, "approval by a person"},
      {false, true, false, "step-up authentication"},
      {true, false, false, "dual control"},
      {true, true, true, "dual control and step-up authentication and approval by a person"},
      {true, false, true, "dual control and approval by a person"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    policy::Decision d;
    d.requires_dual_control = c.dual;
    d.requires_step_up = c.step_up;
    d.requires_approval = c.approval;
    EXPECT_EQ(UnsatisfiedGate(d), c.want);
  }
}

TEST(RaiseDualControlPolicyTest, RaisesToTwoDistinctPersons) {
  ApprovalPolicy zero;
  ApprovalPolicy raised = RaiseDualControlPolicy(zero);
  EXPECT_EQ(raised.required, 2);
  EXPECT_EQ(raised.min_humans, 2);
  EXPECT_TRUE(raised.distinct_principals);
  ASSERT_EQ(raised.classes.size(), 1u);
  EXPECT_EQ(raised.classes[0], ApproverClass::kHuman);

  ApprovalPolicy three;
  three.required = 3;
  three.classes = {ApproverClass::kHuman, ApproverClass::kAgent};
  three.min_humans = 1;
  three.manager_gate = types::ManagerGate::kAll;
  raised = RaiseDualControlPolicy(three);
  EXPECT_EQ(raised.required, 3);
  EXPECT_EQ(raised.min_humans, 2);
  EXPECT_EQ(raised.manager_gate, types::ManagerGate::kAll);
  EXPECT_EQ(raised.classes.size(), 2u);

  ApprovalPolicy humans;
  humans.required = 1;
  humans.classes = {ApproverClass::kHuman};
  humans.min_humans = 1;
  raised = RaiseDualControlPolicy(humans);
  EXPECT_EQ(raised.required, 2);  // never below min_humans
  EXPECT_EQ(raised.min_humans, 2);
}

TEST(ApproverSummaryTest, ByClasses) {
  struct Case {
    std::vector<ApproverClass> classes;
    std::string want;
  } cases[] = {
      {{}, "a registered person"},  // the zero policy: one person
      {{ApproverClass::kHuman, ApproverClass::kAgent}, "a registered person or agent"},
      {{ApproverClass::kHuman, ApproverClass::kService}, "a registered person"},
      {{ApproverClass::kAgent}, "a registered agent"},
      {{ApproverClass::kAgent, ApproverClass::kService}, "a registered agent"},
      {{ApproverClass::kService}, "a registered service approver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ApprovalPolicy p;
    if (!c.classes.empty()) {
      p.required = 1;
      for (ApproverClass k : c.classes) p.classes.push_back(k);
    }
    EXPECT_EQ(ApproverSummary(p), c.want);
  }
}

types::Approval Pending(std::string id) {
  types::Approval a;
  a.approval_id = std::move(id);
  a.state = types::ApprovalState::kPending;
  a.approval_policy_id = "p-1";
  a.bundle_hash = "b1";
  a.engine_version = "tevu-policy/1";
  a.expires_at = kNow.Add(base::Duration::kHour);
  return a;
}

TEST(PendingApprovalTest, FirstMatchingInOrder) {
  auto with = [](types::Approval a, auto change) {
    change(a);
    return a;
  };
  const std::vector<types::Approval> approvals = {
      with(Pending("granted"), [](auto& a) { a.state = types::ApprovalState::kGranted; }),
      with(Pending("other-policy"), [](auto& a) { a.approval_policy_id = "p-2"; }),
      with(Pending("other-bundle"), [](auto& a) { a.bundle_hash = "b0"; }),
      with(Pending("other-engine"), [](auto& a) { a.engine_version = "tevu-policy/2"; }),
      with(Pending("expired"), [](auto& a) { a.expires_at = kNow.Add(-base::Duration::kSecond); }),
      with(Pending("no-expiry"), [](auto& a) { a.expires_at = {}; }),
      with(Pending("at-now"), [](auto& a) { a.expires_at = kNow; }),
      Pending("later"),
  };
  EXPECT_EQ(PendingApproval(approvals, "p-1", "b1", "tevu-policy/1", kNow), "at-now");
  EXPECT_EQ(
      PendingApproval(approvals, "p-1", "b1", "tevu-policy/1", kNow.Add(base::Duration::kSecond)),
      "later");
  EXPECT_EQ(PendingApproval(approvals, "", "b1", "tevu-policy/1", kNow), "");
  EXPECT_EQ(PendingApproval({}, "p-1", "b1", "tevu-policy/1", kNow), "");
}

}  // namespace
}  // namespace tevu::gateway
