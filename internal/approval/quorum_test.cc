// Quorum counting over tables of policies, the human floor, the one-line
// text, and the store's queries.
#include "internal/approval/quorum.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/fixture_test.h"

namespace tevu::approval {

// Failures print the count's text rather than its bytes.
void PrintTo(const Quorum& q, std::ostream* os) { *os << q.Describe(); }

namespace {

using testing::kHour;
using testing::kT0;
using testing::Manager;
using testing::Pending;
using types::ActorKind;
using types::ApprovalAuthority;
using types::ApprovalState;
using types::ApproverClass;
using types::ManagerGate;
using types::ManagerRole;

// Falls between the decisions, made in the first minutes after kT0, and the expiry at kT0 plus
// kHour, so a grant from the helper below is usable unless a case changes it.
const base::Time kNow = kT0.Add(30 * base::Duration::kMinute);

// A granted approval of intent i1, decided `minute` minutes after kT0.
Approval Granted(std::string id, std::string approver, int minute) {
  // Leaves the policy id and approver kind as Pending sets them. The cases rely on this: such a
  // grant counts as raised under the deployment default and decided by a person.
  Approval a = Pending(std::move(id));
  a.state = ApprovalState::kGranted;
  a.approver = std::move(approver);
  a.created_at = kT0;
  a.expires_at = kT0.Add(kHour);
  a.decided_at = kT0.Add(minute * base::Duration::kMinute);
  return a;
}
// Takes the approval by value and returns the changed copy, so it can wrap Granted in a table row.
// The sponsor given here is the principal used when one slot per principal is enforced.
Approval ByAgent(Approval a, std::string sponsor, std::string family = "other") {
  a.approver_kind = ApproverClass::kAgent;
  a.approver_sponsor = std::move(sponsor);
  a.approver_model_provider = "prov";
  a.approver_model_family = std::move(family);
  a.approver_model = "m";
  a.approver_model_source = "registered";
  return a;
}

// Passing 0 for `min_humans` lets agents alone satisfy the policy. The floor used in a count is
// still a separate argument, so a test has to choose both.
ApprovalPolicy AdmitsAgents(int64_t required, int64_t min_humans) {
  ApprovalPolicy p;
  p.required = required;
  p.classes = {ApproverClass::kHuman, ApproverClass::kAgent};
  p.min_humans = min_humans;
  return p;
}

// Runs each row through one count and checks the verdict, the deciding approval and the full text,
// so a change to the wording or to the order of the exclusions fails here as well.
TEST(QuorumTest, CountsTableOfPolicies) {
  ApprovalPolicy recommended = types::DefaultApprovalPolicy();
  recommended.authority = ApprovalAuthority::kRecommended;
  // Needs two slots, so two agents under one sponsor fall short: the second is excluded and the
  // count stops at 1 of 2.
  ApprovalPolicy distinct = AdmitsAgents(2, 0);
  distinct.distinct_principals = true;
  // Pairs the one-slot rule with a floor of 1. The agent bot1 decided first at minute 2, yet the
  // person p1 at minute 3 takes their shared slot, because a person is preferred when a floor is
  // enforced.
  ApprovalPolicy distinct_floor = AdmitsAgents(1, 1);
  distinct_floor.distinct_principals = true;
  // Leaves distinct principals off, so two approvals by the same person p1 fill both slots and
  // also count as 2 towards the human floor.
  ApprovalPolicy two_people = types::DefaultApprovalPolicy();
  two_people.required = 2;
  two_people.min_humans = 2;
  // The gate comes on top of the required count. With m1 alone among the deciding managers, both
  // stand at 1 of 2.
  ApprovalPolicy all = types::DefaultApprovalPolicy();
  all.required = 2;
  all.manager_gate = ManagerGate::kAll;
  ApprovalPolicy quorum = types::DefaultApprovalPolicy();
  quorum.required = 2;
  quorum.manager_gate = ManagerGate::kQuorum;
  quorum.manager_quorum = 2;
  // Used with an empty manager set. A gate that is declared outright still applies then, so the
  // person p1 is excluded and the count stays at 0 of 1 managers.
  ApprovalPolicy any = types::DefaultApprovalPolicy();
  any.manager_gate = ManagerGate::kAny;
  ApprovalPolicy indep = AdmitsAgents(1, 0);
  indep.independent_of = {"requester"};

  // Three entries but two deciding managers, since m3 is informed. That is why the kAll rows ask
  // for 2 and not 3, and why an approval by m3 is excluded with its own reason.
  types::ManagerSet two_deciding = {
      Manager("m1", ManagerRole::kAccountable, ActorKind::kHuman, true),
      Manager("m2", ManagerRole::kApprover), Manager("m3", ManagerRole::kInformed)};
  // With a single manager the inherited gate is off: p1 is not in this set and still counts, and
  // the text carries no managers part. Most rows use it to keep the gate out of the way.
  types::ManagerSet one = {Manager("m1", ManagerRole::kAccountable)};

  // Serves two rows: under the default policy it is excluded because agents are not permitted, and
  // under `distinct_floor` it loses the slot to its own sponsor.
  Approval agent_p1 = ByAgent(Granted("apr_2", "bot1", 2), "p1");
  Approval recommended_grant = Granted("apr_r", "p9", 3);
  recommended_grant.approver_authority = ApprovalAuthority::kRecommended;
  Approval lapsed = Granted("apr_old", "p8", 1);
  // One nanosecond before the counting time, the closest lapsed neighbour of `at_expiry`, which
  // expires exactly at kNow and still counts.
  lapsed.expires_at = kNow.Add(-base::Duration::kNanosecond);
  Approval at_expiry = Granted("apr_edge", "p7", 1);
  at_expiry.expires_at = kNow;
  Approval rejected = Granted("apr_no", "p6", 1);
  rejected.state = ApprovalState::kRejected;
  Approval pending = Pending("apr_wait");
  // The agent's sponsor equals the requester's sponsor "a1s", so under `indep` it is excluded as
  // not independent, although its class is permitted and the floor of 0 asks for no person.
  Approval self_sponsored = ByAgent(Granted("apr_s", "bot2", 4), "a1s");
  self_sponsored.requester_sponsor = "a1s";

  struct Case {
    std::string name;
    ApprovalPolicy policy;
    std::string policy_id;
    // Passed to the count as it stands and not derived from the policy through Floor, so a row can
    // combine any floor with any policy.
    int64_t floor;
    std::vector<Approval> approvals;
    types::ManagerSet managers;
    bool satisfied;
    std::string approval_id;
    std::string text;
  };
  std::vector<Case> cases = {
      {"nothing under the default",
       {},
       "",
       1,
       {},
       one,
       false,
       "",
       "0 of 1 granted, person required, 0 recommended"},
      {"one person under the default",
       {},
       "",
       1,
       {Granted("apr_1", "p1", 1)},
       one,
       true,
       "apr_1",
       "1 of 1 granted, 0 recommended"},
      {"raised under the default, counted under a named policy",
       {},
       "dual",
       1,
       {Granted("apr_1", "p1", 1)},
       one,
       false,
       "",
       "0 of 1 granted, person required, 0 recommended; approval apr_1 was raised under policy "
       "the deployment default policy, not \"dual\", so it does not carry across the change"},
      {"raised under one named policy, counted under another",
       {},
       "triple",
       1,
       {[] {
         Approval a = Granted("apr_1", "p1", 1);
         // Both ids are named and differ, which shows that the comparison is by id: the policy
         // content of the row is the plain default and would otherwise accept this grant.
         a.approval_policy_id = "dual";
         return a;
       }()},
       one,
       false,
       "",
       "0 of 1 granted, person required, 0 recommended; approval apr_1 was raised under policy "
       "\"dual\", not \"triple\", so it does not carry across the change"},
      {"skipped without a reason",
       {},
       "",
       1,
       {lapsed, rejected, pending},
       one,
       false,
       "",
       "0 of 1 granted, person required, 0 recommended"},
      {"usable at its expiry instant",
       {},
       "",
       1,
       {at_expiry},
       one,
       true,
       "apr_edge",
       "1 of 1 granted, 0 recommended"},
      {"recommended policy is never satisfied",
       recommended,
       "",
       1,
       {Granted("apr_1", "p1", 1), Granted("apr_2", "p2", 2)},
       one,
       false,
       "",
       "0 of 1 granted, person required, 2 recommended"},
      {"a recommended approval is advice",
       {},
       "",
       1,
       {recommended_grant},
       one,
       false,
       "",
       "0 of 1 granted, person required, 1 recommended"},
      {"agent where a person is required",
       {},
       "",
       1,
       {agent_p1},
       one,
       false,
       "",
       "0 of 1 granted, person required, 0 recommended; approval apr_2 was decided by a agent "
       "approver, and policy the deployment default policy permits classes [person]"},
      {"two authorized persons",
       two_people,
       "",
       2,
       {Granted("apr_1", "p1", 1)},
       one,
       false,
       "apr_1",
       "1 of 2 granted, 2 authorized persons required, 0 recommended"},
      {"one person twice fills two slots",
       two_people,
       "",
       2,
       {Granted("apr_1", "p1", 1), Granted("apr_2", "p1", 2)},
       one,
       true,
       "apr_2",
       "2 of 2 granted, 0 recommended"},
      {"distinct principals: one slot per sponsor",
       distinct,
       "",
       0,
       {ByAgent(Granted("apr_1", "bot1", 1), "p1"), ByAgent(Granted("apr_2", "bot2", 2), "p1")},
       one,
       false,
       "apr_1",
       "1 of 2 granted, 0 recommended; approval apr_2 was decided by bot2, who already filled a "
       "slot as principal p1"},
      {"distinct principals with a floor: the person takes the slot",
       distinct_floor,
       "",
       1,
       {agent_p1, Granted("apr_3", "p1", 3)},
       one,
       true,
       "apr_3",
       "1 of 1 granted, 0 recommended; approval apr_2 was decided by bot1, who already filled a "
       "slot as principal p1"},
      {"deciding approval is the last by a person",
       AdmitsAgents(2, 1),
       "",
       1,
       {Granted("apr_1", "p1", 1), ByAgent(Granted("apr_2", "bot1", 2), "p5")},
       one,
       true,
       "apr_1",
       "2 of 2 granted, 0 recommended"},
      {"gate all: informed and outsider excluded",
       all,
       "",
       1,
       {Granted("apr_1", "m3", 1), Granted("apr_2", "p9", 2), Granted("apr_3", "m1", 3)},
       two_deciding,
       false,
       "apr_3",
       "1 of 2 granted, 0 recommended, 1 of 2 managers; approval apr_1 was decided by m3, who is "
       "an INFORMED manager; an informed manager never fills a quorum; approval apr_2 was decided "
       "by p9, who is not a manager of the actor the approval was raised for; the \"all\" manager "
       "gate requires every one of its 2 deciding managers to approve"},
      {"gate all met",
       all,
       "",
       1,
       {Granted("apr_3", "m1", 3), Granted("apr_4", "m2", 4)},
       two_deciding,
       true,
       "apr_4",
       "2 of 2 granted, 0 recommended, 2 of 2 managers"},
      {"gate quorum: one manager twice",
       quorum,
       "",
       1,
       {Granted("apr_1", "m1", 1), Granted("apr_2", "m1", 2)},
       two_deciding,
       false,
       "apr_2",
       "2 of 2 granted, 0 recommended, 1 of 2 managers"},
      {"gate quorum requirement phrase",
       quorum,
       "",
       1,
       {Granted("apr_1", "p9", 1)},
       two_deciding,
       false,
       "",
       "0 of 2 granted, person required, 0 recommended, 0 of 2 managers; approval apr_1 was "
       "decided by p9, who is not a manager of the actor the approval was raised for; the "
       "\"quorum\" manager gate requires 2 of its deciding managers to approve"},
      {"gate any without a manager set",
       any,
       "",
       1,
       {Granted("apr_1", "p1", 1)},
       {},
       false,
       "",
       "0 of 1 granted, person required, 0 recommended, 0 of 1 managers; the policy declares the "
       "\"any\" manager gate, and the actor this approval was raised for records no manager set, "
       "so no approver can fill a manager slot; approval apr_1 was decided by p1, who is not a "
       "manager of the actor the approval was raised for; the \"any\" manager gate requires a "
       "deciding manager to approve"},
      {"inherited gate with two managers is any",
       {},
       "",
       1,
       {Granted("apr_1", "m2", 1)},
       two_deciding,
       true,
       "apr_1",
       "1 of 1 granted, 0 recommended, 1 of 1 managers"},
      {"independence excludes when counting",
       indep,
       "",
       0,
       {self_sponsored},
       one,
       false,
       "",
       "0 of 1 granted, 0 recommended; approval by bot2: the approver is an agent under the "
       "requester's principal \"a1s\", so it is not independent of the requester"},
      {"same instant counted in id order",
       {},
       "",
       1,
       {Granted("apr_b", "p2", 1), Granted("apr_a", "p1", 1)},
       one,
       true,
       "apr_b",
       "2 of 1 granted, 0 recommended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows are counted at the same instant, so differences in usability come from the state
    // and expiry of the approvals alone.
    Quorum q = CountWithManagers(c.policy, c.policy_id, c.floor, c.approvals, kNow, c.managers);
    EXPECT_EQ(q.satisfied, c.satisfied);
    EXPECT_EQ(q.approval_id, c.approval_id);
    EXPECT_EQ(q.Describe(), c.text);
    EXPECT_EQ(q.policy_id, c.policy_id);
    EXPECT_EQ(q.floor, c.floor);
  }
}

// Compares the whole Quorum with ==, so the fields not set in `want` are checked too: `satisfied`
// must be false, `recommended` 0 and `excluded` empty.
TEST(QuorumTest, ReportsEveryCount) {
  ApprovalPolicy quorum = types::DefaultApprovalPolicy();
  quorum.required = 2;
  quorum.manager_gate = ManagerGate::kQuorum;
  quorum.manager_quorum = 2;
  types::ManagerSet set = {Manager("m1", ManagerRole::kAccountable),
                           Manager("m2", ManagerRole::kApprover)};
  std::vector<Approval> approvals = {Granted("apr_1", "m1", 1), Granted("apr_2", "m1", 2)};
  // The count below runs under the id "q". Without this both grants would carry the default's
  // empty id and be excluded, leaving `granted` at 0.
  for (Approval& a : approvals) a.approval_policy_id = "q";
  Quorum q = CountWithManagers(quorum, "q", 1, approvals, kNow, set);
  Quorum want;
  want.policy_id = "q";
  want.required = 2;
  want.granted = 2;
  want.humans = 2;
  want.floor = 1;
  want.approval_id = "apr_2";
  want.manager_gate = ManagerGate::kQuorum;
  want.managers_required = 2;
  // Both approvals are by m1, so 2 are granted but one distinct manager is seen. 1 is below the 2
  // required, which keeps the quorum unsatisfied.
  want.managers_granted = 1;
  EXPECT_EQ(q, want) << q.Describe();
}

TEST(FloorTest, ByActionName) {
  // Has min_humans 0, which lets the floor of the action show: "read" and "invoke" give 0, while
  // "delete" and "pay" give 1 despite the policy.
  ApprovalPolicy agents = AdmitsAgents(1, 0);
  struct Case {
    ApprovalPolicy policy;
    std::string action;
    int64_t want;
  };
  // The zero policy gives 1 in each of its rows, and "  READ " shows that case and padding do not
  // matter. Blank names and the unknown "fly" give 1 even for the policy that admits agents alone.
  std::vector<Case> cases = {
      {{}, "read", 1},       {{}, "  READ ", 1},    {{}, "delete", 1},  {agents, "read", 0},
      {agents, "invoke", 0}, {agents, "delete", 1}, {agents, "pay", 1}, {agents, "", 1},
      {agents, "  ", 1},     {agents, "fly", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(Floor(c.policy, c.action), c.want);
  }
}

// ---- queries ---------------------------------------------------------------

class QueryTest : public testing::StoreTest {};

TEST_F(QueryTest, GetForIntentAndListPending) {
  actors_.AddPerson("t1", "p1");
  auto st = MustOpen();
  ASSERT_TRUE(st->Request(Pending("apr_b"), kHour));
  ASSERT_TRUE(st->Request(Pending("apr_a"), kHour));  // same instant as apr_b
  clock_.Advance(base::Duration::kMinute);
  ASSERT_TRUE(st->Request(Pending("apr_c"), 2 * kHour));
  // Has the same intent id under tenant t2, so it would show up in the lists for t1 if the queries
  // did not separate tenants.
  ASSERT_TRUE(st->Request(Pending("apr_o", "i1", "a1", "t2"), kHour));
  ASSERT_TRUE(st->Request(Pending("apr_x", "i9"), kHour));
  // Once granted, apr_x is no longer pending. Its intent is i9, so it must be missing from both
  // lists checked below.
  ASSERT_TRUE(st->Decide("t1", "apr_x", "p1", true, ""));

  auto ids = [](const std::vector<Approval>& list) {
    std::vector<std::string> out;
    for (const Approval& a : list) out.push_back(a.approval_id);
    return out;
  };
  auto intent = st->ForIntent("t1", "i1");
  ASSERT_TRUE(intent);
  // Newest request first, with equal instants in descending id order: apr_c came a minute later,
  // and apr_b precedes apr_a.
  EXPECT_EQ(ids(*intent), (std::vector<std::string>{"apr_c", "apr_b", "apr_a"}));
  auto none = st->ForIntent("t1", "i-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto pending = st->ListPending("t1");
  ASSERT_TRUE(pending);
  // The opposite order to ForIntent: oldest first and ids ascending, so apr_a and apr_b come
  // before apr_c. Here apr_x is absent because it was decided.
  EXPECT_EQ(ids(*pending), (std::vector<std::string>{"apr_a", "apr_b", "apr_c"}));
  // Past their expiry but not yet expired: no longer listed.
  clock_.Set(kT0.Add(kHour).Add(base::Duration::kNanosecond));
  // apr_a and apr_b lapsed one nanosecond ago. apr_c was requested a minute later for two hours,
  // so it alone is still open.
  EXPECT_EQ(ids(*st->ListPending("t1")), (std::vector<std::string>{"apr_c"}));

  struct Refusal {
    std::string name;
    base::Result<std::vector<Approval>> r;
    std::string want;
  };
  std::vector<Refusal> refusals = {
      {"ForIntent without tenant", st->ForIntent("", "i1"),
       "approval: invalid approval: listing approvals for an intent requires a tenant and an "
       "intent id"},
      {"ListPending without tenant", st->ListPending(""),
       "approval: invalid approval: listing pending approvals requires a tenant"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Fatal on purpose: the next lines read error(), which needs a failed result.
    ASSERT_FALSE(r.r);
    EXPECT_TRUE(base::Is(r.r.error(), ErrInvalid()));
    EXPECT_EQ(r.r.error().Message(), r.want);
  }
  // apr_a exists in t1, but asking under t2 reports it as not found, with the same kind of error
  // as an id that does not exist.
  auto missing = st->Get("t2", "apr_a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "approval: approval not found: approval apr_a in tenant t2");
  auto blank = st->Get("t1", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "approval: invalid approval: reading an approval requires a tenant and an approval id");
}

TEST_F(QueryTest, SatisfiedIsTheLatestUsableGrant) {
  actors_.AddPerson("t1", "p1");
  actors_.AddPerson("t1", "p2");
  auto st = MustOpen();
  for (const char* id : {"apr_1", "apr_2", "apr_3"}) ASSERT_TRUE(st->Request(Pending(id), kHour));
  // Three requests are open and none is decided, so there is no grant to return yet.
  EXPECT_FALSE(st->Satisfied("t1", "i1", kT0).second);
  clock_.Advance(base::Duration::kMinute);
  ASSERT_TRUE(st->Decide("t1", "apr_1", "p1", true, ""));
  ASSERT_TRUE(st->Decide("t1", "apr_3", "p2", true, ""));  // same instant: the greater id wins
  // A rejection at the same instant as the two grants. It must not be chosen, nor stop the grants
  // from satisfying the intent.
  ASSERT_TRUE(st->Decide("t1", "apr_2", "p2", false, "no"));
  // Asks at the very instant of expiry, one hour after the requests, where the grants are still
  // usable. The check one nanosecond later finds none.
  auto [a, found] = st->Satisfied("t1", "i1", kT0.Add(kHour));
  ASSERT_TRUE(found);
  EXPECT_EQ(a.approval_id, "apr_3");
  EXPECT_FALSE(st->Satisfied("t1", "i1", kT0.Add(kHour).Add(base::Duration::kNanosecond)).second);
  // An empty tenant id is answered with "not found" here, whereas ForIntent returns an error for
  // it.
  EXPECT_FALSE(st->Satisfied("", "i1", kT0).second);
  EXPECT_FALSE(st->Satisfied("t2", "i1", kT0).second);
  // The copy is the caller's own.
  a.requester_managers.push_back(Manager("p9", ManagerRole::kApprover));
  // Reads apr_3 again from the store after the returned copy was changed. The added manager must
  // not appear, so callers may modify what Satisfied gives them.
  EXPECT_TRUE(st->Get("t1", "apr_3")->requester_managers.empty());
}

}  // namespace
}  // namespace tevu::approval
