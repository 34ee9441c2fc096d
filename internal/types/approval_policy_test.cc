/*
 * Checks the policy's answers against worked examples, on policies built by Policy, which sets the
 * count, classes and floor, or taken from the default and then adjusted. Validate's rules run from
 * one table whose messages are compared whole. The queries are checked without validating the
 * policy first, so some examples there, such as a role list with a repeat, are ones Validate would
 * refuse.
 */
#include "internal/types/approval_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tevu::types {
namespace {

ApprovalPolicy Policy(int64_t required, base::List<ApproverClass> classes, int64_t min_humans) {
  ApprovalPolicy p;
  p.required = required;
  p.classes = std::move(classes);
  p.min_humans = min_humans;
  return p;
}

// No manager gate appears because the zero policy's gate is inherit and its quorum 0; Describe
// adds those parts only for other values.
const char kZeroDescription[] =
    "required=1 classes=[person] min_person_approvals=1 distinct_principals=false "
    "independent_of=[] authority=granted";

TEST(ApprovalPolicyTest, ZeroPolicyIsTheDefault) {
  ApprovalPolicy zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(zero.Validate().has_value());
  EXPECT_EQ(zero.Effective(), DefaultApprovalPolicy());
  EXPECT_EQ(zero.Describe(), kZeroDescription);
  EXPECT_EQ(DefaultApprovalPolicy().Describe(), kZeroDescription);
  EXPECT_TRUE(zero.Permits(ApproverClass::kHuman));
  EXPECT_FALSE(zero.Permits(ApproverClass::kAgent));
  EXPECT_FALSE(zero.Permits(ApproverClass::kService));
  // Each known action gets a floor of 1 from the default's min_humans, so the reversible ones are
  // not human-free either.
  for (Action a : ActionVocabulary()) {
    SCOPED_TRACE(String(a));
    EXPECT_EQ(zero.HumanFloor(a), 1);
    EXPECT_FALSE(zero.AllowsHumanFreePath(a));
  }
  EXPECT_FALSE(zero.RequiresIndependence("requester"));
  EXPECT_FALSE(zero.RequiresIndependence("sponsor"));
  EXPECT_FALSE(DefaultApprovalPolicy().IsZero());
  ApprovalPolicy empty_lists;  // lists of length 0 count as empty
  empty_lists.classes = base::List<ApproverClass>::Empty();
  empty_lists.independent_of = base::List<std::string>::Empty();
  EXPECT_TRUE(empty_lists.IsZero());
}

// Each failing case pins a rule's message, and several break a later rule as well to show which is
// reported: counts of -1 and -1 give the message for the total, not for the floor.
TEST(ApprovalPolicyValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<ApprovalPolicy()> make;
    std::string message;
  };
  const Case cases[] = {
      {"explicit default", DefaultApprovalPolicy, ""},
      {"rule 2", [] { return Policy(-1, {}, -1); },
       "types: approval policy requires a non-negative count, got -1"},
      {"rule 3", [] { return Policy(1, {}, -2); },
       "types: approval policy requires a non-negative minimum number of authorized persons, "
       "got -2"},
      {"rule 4", [] { return Policy(2, {}, 3); },
       "types: approval policy has a minimum number of authorized persons of 3 above its total "
       "requirement of 2; no quorum could ever meet it"},
      {"rule 5.1", [] { return Policy(1, {}, 0); },
       "types: approval policy names no approver class, and a requirement no class can fill is "
       "not a requirement (want one of human, agent, service)"},
      {"rule 5.2: out-of-range class", [] { return Policy(1, {ApproverClass{5}}, 0); },
       "types: unknown approver class 5 (want one of human, agent, service)"},
      {"rule 5.2: class twice",
       [] {
         // Both entries are in range, so it is the repeat that fails; the message uses human,
         // where Describe would print person.
         return Policy(1, {ApproverClass::kHuman, ApproverClass::kHuman}, 0);
       },
       "types: approval policy names the approver class \"human\" twice; a duplicated class "
       "tells a reader the list was reviewed when it was not"},
      {"rule 6",
       [] {
         ApprovalPolicy p = Policy(1, {ApproverClass::kAgent}, 0);
         // Authority and gate are both out of range; the authority is checked first, so its
         // message is expected.
         p.authority = ApprovalAuthority{2};
         p.manager_gate = ManagerGate{9};
         return p;
       },
       "types: unknown approval authority 2 (want \"granted\" or \"recommended\")"},
      {"rule 7.1",
       [] {
         ApprovalPolicy p = Policy(1, {ApproverClass::kAgent}, 0);
         p.manager_gate = ManagerGate{9};
         return p;
       },
       "types: unknown manager gate 9 (want one of inherit, any, all, quorum, off)"},
      {"rule 7.2",
       [] {
         ApprovalPolicy p = DefaultApprovalPolicy();
         p.manager_gate = ManagerGate::kQuorum;
         return p;
       },
       "types: approval policy names the \"quorum\" manager gate with a quorum of 0; a quorum "
       "gate with no positive count can never be met"},
      {"rule 7.3: any",
       [] {
         ApprovalPolicy p = DefaultApprovalPolicy();
         p.manager_gate = ManagerGate::kAny;
         p.manager_quorum = 2;
         // The bad role would fail too, but the quorum rule comes before the role rule.
         p.independent_of = {"Requester"};
         return p;
       },
       "types: approval policy names a manager quorum of 2 under the \"any\" gate, which does "
       "not read it"},
      {"rule 7.3: inherit",
       [] {
         ApprovalPolicy p = DefaultApprovalPolicy();
         // The gate stays inherit. The stray count is refused although inherit turns into any for
         // larger sets, as neither reads it.
         p.manager_quorum = 2;
         return p;
       },
       "types: approval policy names a manager quorum of 2 under the \"inherit\" gate, which "
       "does not read it"},
      {"rule 8: role with a capital",
       [] {
         ApprovalPolicy p = DefaultApprovalPolicy();
         p.independent_of = {"Requester"};
         return p;
       },
       "types: approval policy names an unknown independence role \"Requester\" (want one of "
       "requester, sponsor); an unrecognised role must not read as no requirement"},
      {"rule 8: role twice",
       [] {
         ApprovalPolicy p = DefaultApprovalPolicy();
         // The first two entries pass and the third repeats the first, so sponsor is the role
         // named.
         p.independent_of = {"sponsor", "requester", "sponsor"};
         return p;
       },
       "types: approval policy names the independence role \"sponsor\" twice"},
      {"a person floor with no human class is valid",
       [] { return Policy(1, {ApproverClass::kAgent}, 1); }, ""},
      {"a quorum gate with a positive count",
       [] {
         ApprovalPolicy p = DefaultApprovalPolicy();
         p.manager_gate = ManagerGate::kQuorum;
         p.manager_quorum = 2;
         return p;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = c.make().Validate();
    if (c.message.empty()) {
      // The streamed text is evaluated just on failure, so error() is not called on a successful
      // result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // ASSERT is needed before error() is read. It leaves the whole test, so cases after a
      // failing one do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(ApprovalPolicyTest, HumanFloorAndHumanFreePath) {
  // With nothing required and a floor of 0, the action alone decides: read and invoke stay free of
  // people, pay and delete are raised to 1.
  ApprovalPolicy agents = Policy(0, {ApproverClass::kAgent}, 0);
  EXPECT_EQ(agents.HumanFloor(Action::kRead), 0);
  EXPECT_TRUE(agents.AllowsHumanFreePath(Action::kRead));
  EXPECT_TRUE(agents.AllowsHumanFreePath(Action::kInvoke));
  EXPECT_EQ(agents.HumanFloor(Action::kPay), 1);
  EXPECT_FALSE(agents.AllowsHumanFreePath(Action::kPay));
  EXPECT_FALSE(agents.AllowsHumanFreePath(Action::kDelete));
  EXPECT_EQ(agents.HumanFloor(Action::kUnspecified), 1);
  EXPECT_EQ(agents.HumanFloor(Action{40}), 1);

  ApprovalPolicy humans = Policy(2, {ApproverClass::kHuman}, 0);
  EXPECT_EQ(humans.HumanFloor(Action::kWrite), 0);
  EXPECT_FALSE(humans.AllowsHumanFreePath(Action::kWrite));  // its only class is human
  EXPECT_EQ(humans.HumanFloor(Action::kSend), 1);

  ApprovalPolicy none_required = Policy(0, {ApproverClass::kHuman}, 0);
  EXPECT_TRUE(none_required.AllowsHumanFreePath(Action::kRead));

  ApprovalPolicy three = Policy(3, {ApproverClass::kHuman}, 3);
  EXPECT_EQ(three.HumanFloor(Action::kRead), 3);
}

TEST(ApprovalPolicyTest, DescribeSortsNamesAndAddsTheGate) {
  // Service is listed before human to show that the output is sorted, with human printed as
  // person.
  ApprovalPolicy p = Policy(2, {ApproverClass::kService, ApproverClass::kHuman}, 1);
  p.distinct_principals = true;
  p.independent_of = {"sponsor", "requester"};
  p.authority = ApprovalAuthority::kRecommended;
  EXPECT_EQ(p.Describe(),
            "required=2 classes=[person,service] min_person_approvals=1 distinct_principals=true "
            "independent_of=[requester,sponsor] authority=recommended");
  p.manager_gate = ManagerGate::kQuorum;
  p.manager_quorum = 2;
  EXPECT_THAT(p.Describe(), testing::EndsWith(" manager_gate=quorum manager_quorum=2"));
  p.manager_gate = ManagerGate::kAny;
  // Resetting the quorum too keeps the policy valid under kAny; the text then ends at the gate.
  p.manager_quorum = 0;
  EXPECT_THAT(p.Describe(), testing::EndsWith("authority=recommended manager_gate=any"));
}

TEST(ApprovalPolicyTest, CanonicalEncodingSortsAndDropsRepeats) {
  ApprovalPolicy p =
      Policy(1, {ApproverClass::kService, ApproverClass::kHuman, ApproverClass::kAgent}, 0);
  p.independent_of = {"sponsor", "requester", "sponsor"};
  ApprovalPolicy canon = p.CanonicalEncoding();
  // Sorted by name, so agent comes before human although human comes first in the vocabulary.
  EXPECT_EQ(canon.classes, (base::List<ApproverClass>{ApproverClass::kAgent, ApproverClass::kHuman,
                                                      ApproverClass::kService}));
  EXPECT_EQ(canon.independent_of, (base::List<std::string>{"requester", "sponsor"}));
  EXPECT_EQ(p.independent_of.size(), 3u);  // the receiver is unchanged

  // The unset policy and the spelled-out default share one canonical form, so comparing canonical
  // forms treats them as equal.
  EXPECT_EQ(ApprovalPolicy().CanonicalEncoding(), DefaultApprovalPolicy().CanonicalEncoding());
  EXPECT_TRUE(ApprovalPolicy().CanonicalEncoding().independent_of.is_nil());
  ApprovalPolicy empty_roles = DefaultApprovalPolicy();
  empty_roles.independent_of = base::List<std::string>::Empty();
  // A list of length 0 turns into the absent form in both methods, so the two ways of naming no
  // role do not differ.
  EXPECT_TRUE(empty_roles.CanonicalEncoding().independent_of.is_nil());
  EXPECT_TRUE(empty_roles.Effective().independent_of.is_nil());
}

TEST(ApprovalPolicyTest, ManagerGateInForceAndRequirement) {
  // Under inherit the set size picks the gate: 0 and 1 give off and need 0 approvals, 2 and 3 give
  // any and need 1.
  ApprovalPolicy zero;
  EXPECT_EQ(zero.EffectiveManagerGate(0), ManagerGate::kOff);
  EXPECT_EQ(zero.EffectiveManagerGate(1), ManagerGate::kOff);
  EXPECT_EQ(zero.EffectiveManagerGate(2), ManagerGate::kAny);
  EXPECT_EQ(zero.ManagerRequirement(1), 0);
  EXPECT_EQ(zero.ManagerRequirement(3), 1);

  ApprovalPolicy all = DefaultApprovalPolicy();
  all.manager_gate = ManagerGate::kAll;
  EXPECT_EQ(all.EffectiveManagerGate(1), ManagerGate::kAll);
  EXPECT_EQ(all.ManagerRequirement(1), 1);
  // An empty set still requires 1, so the all gate is not passed for want of managers.
  EXPECT_EQ(all.ManagerRequirement(0), 1);
  EXPECT_EQ(all.ManagerRequirement(4), 4);

  ApprovalPolicy quorum = DefaultApprovalPolicy();
  quorum.manager_gate = ManagerGate::kQuorum;
  quorum.manager_quorum = 2;
  // The count comes from the policy and not from the 5 entries.
  EXPECT_EQ(quorum.ManagerRequirement(5), 2);

  ApprovalPolicy off = DefaultApprovalPolicy();
  off.manager_gate = ManagerGate::kOff;
  EXPECT_EQ(off.ManagerRequirement(5), 0);
}

TEST(ApprovalPolicyTest, RequiresIndependenceIsExact) {
  ApprovalPolicy p = DefaultApprovalPolicy();
  p.independent_of = {"requester"};
  EXPECT_TRUE(p.RequiresIndependence("requester"));
  // A query in another case gets false, not an error.
  EXPECT_FALSE(p.RequiresIndependence("Requester"));
  EXPECT_FALSE(p.RequiresIndependence("sponsor"));
  EXPECT_EQ(IndependenceRoles(), (std::vector<std::string>{"requester", "sponsor"}));
}

}  // namespace
}  // namespace tevu::types
