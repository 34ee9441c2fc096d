// The approval policy set: the default, named policies and bindings, and the
// answers for a caller that holds no set.
#include "internal/approval/policy_set.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/fixture_test.h"
#include "internal/approval/quorum.h"

namespace tevu::approval {
namespace {

using types::ApproverClass;
using types::DefaultApprovalPolicy;

// Raises both fields together: two approvals are needed and both must come from persons, so a
// count under it cannot be met with an agent's help.
ApprovalPolicy Dual() {
  ApprovalPolicy p = DefaultApprovalPolicy();
  p.required = 2;
  p.min_humans = 2;
  return p;
}

TEST(PolicySetTest, NoSetAnswersTheOnePersonDefault) {
  // Compared with the zero policy, whereas the two lookups after it are compared with
  // DefaultApprovalPolicy(), so the forms are pinned separately.
  EXPECT_EQ(Default(nullptr), std::make_pair(ApprovalPolicy{}, std::string()));
  EXPECT_EQ(For(nullptr, "t1", "cap", "w1"), (ResolvedPolicy{DefaultApprovalPolicy(), "", true}));
  EXPECT_EQ(PolicyByID(nullptr, ""), std::make_pair(DefaultApprovalPolicy(), true));
  EXPECT_EQ(PolicyByID(nullptr, "dual"), std::make_pair(ApprovalPolicy{}, false));
}

TEST(PolicySetTest, ZeroDefaultIsAnsweredInItsEffectiveForm) {
  PolicySet set(ApprovalPolicy{}, "std");
  EXPECT_EQ(set.Default(), std::make_pair(DefaultApprovalPolicy(), std::string("std")));
  EXPECT_EQ(set.For("t1", "cap", ""), (ResolvedPolicy{DefaultApprovalPolicy(), "std", true}));
  EXPECT_EQ(set.PolicyByID(""), std::make_pair(DefaultApprovalPolicy(), true));
  // Under its own id the default is answered as stored, like any named policy.
  EXPECT_EQ(set.PolicyByID("std"), std::make_pair(ApprovalPolicy{}, true));
  // A held zero policy and an id that is not held both answer ApprovalPolicy{}, so the bool is the
  // one thing that tells them apart.
  ASSERT_TRUE(set.Add("zero", ApprovalPolicy{}));
  EXPECT_EQ(set.PolicyByID("zero"), std::make_pair(ApprovalPolicy{}, true));
  EXPECT_EQ(set.PolicyByID("other"), std::make_pair(ApprovalPolicy{}, false));
}

TEST(PolicySetTest, BindingsByTenantWorkBeforeCapability) {
  PolicySet set;
  ASSERT_TRUE(set.Add("dual", Dual()));
  // Differs from Dual() in its classes and its floor, so the table below can tell from the policy
  // itself, and not just from its id, which binding was followed.
  ApprovalPolicy agents = DefaultApprovalPolicy();
  agents.classes = {ApproverClass::kHuman, ApproverClass::kAgent};
  agents.min_humans = 0;
  ASSERT_TRUE(set.Add("agents", agents));
  ASSERT_TRUE(set.Use("t1", "pay", "dual"));
  // Work item w1 and capability "pay" of t1 are bound to different policies. A lookup that names
  // both therefore shows which binding takes precedence.
  ASSERT_TRUE(set.UseWork("t1", "w1", "agents"));
  struct Case {
    std::string name, tenant, capability, work;
    ResolvedPolicy want;
  };
  std::vector<Case> cases = {
      {"work binding wins", "t1", "pay", "w1", {agents, "agents", true}},
      {"capability binding without work", "t1", "pay", "", {Dual(), "dual", true}},
      {"unbound work falls to the capability", "t1", "pay", "w2", {Dual(), "dual", true}},
      {"nothing bound", "t1", "read", "w2", {DefaultApprovalPolicy(), "", true}},
      {"another tenant's bindings are not used",
       "t2",
       "pay",
       "w1",
       {DefaultApprovalPolicy(), "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.For(c.tenant, c.capability, c.work), c.want);
  }
}

TEST(PolicySetTest, RefusesWhatCouldNotResolve) {
  PolicySet set(Dual(), "std");
  // The first Add succeeds. The next three are refused in turn for a held id, the default's id and
  // an empty id, all with a policy that passes its own checks.
  ASSERT_TRUE(set.Add("dual", Dual()));
  EXPECT_FALSE(set.Add("dual", Dual()));
  EXPECT_FALSE(set.Add("std", Dual()));
  EXPECT_FALSE(set.Add("", Dual()));
  ApprovalPolicy broken = Dual();
  broken.min_humans = 3;  // above the requirement
  EXPECT_FALSE(set.Add("broken", broken));
  auto unknown = set.Use("t1", "pay", "missing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "approval: cannot bind capability \"pay\" of tenant \"t1\" to policy \"missing\", "
            "which the set does not hold");
  // "dual" is held by the set, so the empty tenant id is what gets this binding refused.
  EXPECT_FALSE(set.UseWork("", "w1", "dual"));
  // "std" was never passed to Add; the default can be bound by its own id, and the lookup below
  // then resolves it through the work binding.
  EXPECT_TRUE(set.UseWork("t1", "w1", "std"));
  EXPECT_EQ(set.For("t1", "", "w1"), (ResolvedPolicy{Dual(), "std", true}));
}

// A decision in a store whose policy lookup is the set, while other threads
// read the set: the store's lock is taken first, the set's second.
TEST(PolicySetTest, ServesAStoreAsItsPolicyLookup) {
  base::testing::TempDir dir;
  testing::FakeDirectory actors;
  actors.AddPerson("t1", "p1");
  actors.AddPerson("t1", "p2");
  PolicySet set(ApprovalPolicy{}, "std");
  ASSERT_TRUE(set.Add("dual", Dual()));
  auto st = NewFileStoreWithDecider(dir.path(), Decider{&actors, &set});
  ASSERT_TRUE(st);
  // Nothing is bound here, so this resolves to the default under "std", in the form that
  // CountWithManagers is given below.
  ResolvedPolicy governing = set.For("t1", "", "");
  Approval a = testing::Pending("apr_1");
  a.approval_policy_id = governing.id;  // raised under the id the set answered
  ASSERT_TRUE((*st)->Request(a, testing::kHour));
  // Reads the set while Decide runs on the main thread, so that lookups from both threads can
  // overlap.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) (void)set.For("t1", "pay", "w1");
  });
  auto d = (*st)->Decide("t1", "apr_1", "p1", true, "");
  // Joined before the fatal assertion below: that assertion returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  reader.join();
  ASSERT_TRUE(d) << d.error().Message();
  auto now = base::SystemClockInstance().Now();
  // The id must equal the one stored on the approval, or the grant would be excluded as raised
  // under another policy.
  Quorum q = CountWithManagers(governing.policy, governing.id, 1, *(*st)->ForIntent("t1", "i1"),
                               now, types::ManagerSet());
  EXPECT_TRUE(q.satisfied) << q.Describe();
}

}  // namespace
}  // namespace tevu::approval
