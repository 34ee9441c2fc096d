// Deciding approvals (capacity, decidability, independence) and escalating
// them to one more person.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/fixture_test.h"
#include "internal/approval/policy_set.h"

namespace tevu::approval {
namespace {

using testing::kHour;
using testing::kT0;
using testing::Manager;
using testing::Pending;
using types::ActorKind;
using types::ApprovalState;
using types::ApproverClass;
using types::ManagerGate;
using types::ManagerRole;

// The base for the variant policies in the fixture: one approval, from a person or an agent, with
// no independence asked. Each variant built on it switches on a single further rule, so a refusal
// can be traced to that rule.
ApprovalPolicy AdmitsAgents() {
  ApprovalPolicy p;
  p.required = 1;
  p.classes = {ApproverClass::kHuman, ApproverClass::kAgent};
  return p;
}

// Opens a store over a fixed cast of actors and named policies. The base class supplies the actor
// registry, the clock and the directory that the tests change or inspect.
class DecideTest : public testing::StoreTest {
 protected:
  // The agents' sponsors matter: a1 and twin both belong to p1, so twin is close to requests by a1
  // or p1, while bot and nomodel belong to p2. The last argument of AddAgent is the model family,
  // and the families of a1, bot and twin all differ, so only sponsorship links twin to a1.
  DecideTest() {
    actors_.AddPerson("t1", "p1");
    actors_.AddPerson("t1", "p2");
    actors_.AddPerson("t1", "p3");
    actors_.AddAgent("t1", "a1", "p1", "fam");  // the usual requester
    actors_.AddAgent("t1", "bot", "p2", "other");
    actors_.AddAgent("t1", "twin", "p1", "fam2");
    // With an empty family the agent counts as having no known model, which DecideCapacity refuses
    // even under a policy that admits agents.
    actors_.AddAgent("t1", "nomodel", "p2", "");
    EXPECT_TRUE(policies_.Add("agents", AdmitsAgents()));
    ApprovalPolicy indep = AdmitsAgents();
    indep.independent_of = {"requester"};
    EXPECT_TRUE(policies_.Add("indep", indep));
    ApprovalPolicy sponsor = AdmitsAgents();
    sponsor.independent_of = {"sponsor"};
    EXPECT_TRUE(policies_.Add("sponsor", sponsor));
    ApprovalPolicy distinct = AdmitsAgents();
    // independent_of stays empty here, so the model family comparison is the only independence
    // rule this policy brings into play.
    distinct.distinct_principals = true;
    EXPECT_TRUE(policies_.Add("distinct", distinct));
    // Built from the default policy, so it admits persons only. The gate is set explicitly and
    // therefore stays on for an empty manager set, unlike the inherited gate, which is off for a
    // single manager.
    ApprovalPolicy any = types::DefaultApprovalPolicy();
    any.manager_gate = ManagerGate::kAny;
    EXPECT_TRUE(policies_.Add("any", any));
    st_ = MustOpen(&policies_);
  }

  // Raises an approval for intent i1 requested by a1 under `policy`.
  Approval Raise(std::string id, std::string policy = "",
                 types::ManagerSet managers = types::ManagerSet(), std::string requester = "a1") {
    // Starts from the fixture's pending approval and changes only what the tests vary. The
    // approval is valid for one hour, so the expiry tests work with kT0 plus kHour.
    Approval a = Pending(std::move(id), "i1", std::move(requester));
    // Only a1 gets a sponsor. A request raised for a person such as p1 is left without one, so the
    // independence check falls back to the requester as principal.
    if (a.requester == "a1") a.requester_sponsor = "p1";
    a.approval_policy_id = std::move(policy);
    a.requester_managers = std::move(managers);
    auto r = st_->Request(a, kHour);
    // A gtest ASSERT needs a void function, so a failure is recorded without stopping, and the
    // empty Approval returned below avoids dereferencing a failed result.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Approval{};
  }

  // Declared before st_, so it is destroyed after it: the store is opened with a pointer to this
  // set.
  PolicySet policies_;
  std::unique_ptr<FileStore> st_;
};

// Compares whole records, not single fields. Only state, approver and decided_at are changed in
// the expected value, so any other field that Decide altered for a person would fail the test.
TEST_F(DecideTest, StampsThePersonAndKeepsEverythingElse) {
  Approval raised = Raise("apr_1");
  // Moves the clock off the request time, so that a decided_at taken from the request could not
  // pass.
  clock_.Advance(base::Duration::kMinute);
  auto d = st_->Decide("t1", "apr_1", "p2", true, "");
  ASSERT_TRUE(d) << d.error().Message();
  Approval want = raised;
  want.state = ApprovalState::kGranted;
  want.approver = "p2";
  want.decided_at = kT0.Add(base::Duration::kMinute);
  EXPECT_EQ(*d, want);
  // Reading through a reopened store checks what Persist wrote, not the copy held in memory.
  st_ = Reopen(st_, &policies_);
  EXPECT_EQ(*st_->Get("t1", "apr_1"), want);
}

// The agent has to end up on the record with its sponsor and full model reference. The provider
// and model name are the ones the fake registry gives an agent of family "other", and the source
// reads "registered" because Decide takes it from AsRegistered.
TEST_F(DecideTest, AgentApproverIsStampedWithItsRegisteredModel) {
  Raise("apr_1", "agents");
  auto d = st_->Decide("t1", "apr_1", "bot", true, "ok");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->approver_kind, ApproverClass::kAgent);
  EXPECT_EQ(d->approver_sponsor, "p2");
  EXPECT_EQ(d->approver_model_provider, "prov");
  EXPECT_EQ(d->approver_model_family, "other");
  EXPECT_EQ(d->approver_model, "other-1");
  EXPECT_EQ(d->approver_model_source, "registered");
  st_ = Reopen(st_, &policies_);
  EXPECT_EQ(*st_->Get("t1", "apr_1"), *d);
}

// Each case names one call, the sentinel it must match and the complete message. Several calls
// break more than one rule, which pins down the order of the checks as well as their wording.
TEST_F(DecideTest, RefusesWithTheSentinelOfTheFirstFailingRule) {
  // The eight approvals raised here set the stored count expected at the end of the test; raising
  // another one means changing that number too.
  Raise("apr_default");
  Raise("apr_agents", "agents");
  Raise("apr_indep", "indep");
  Raise("apr_sponsor", "sponsor");
  Raise("apr_distinct", "distinct");
  Raise("apr_any", "any");
  // The two entries make the difference visible between not being in the set and being in it
  // without a deciding role: p3 is found, then refused as informed.
  Raise("apr_informed", "any",
        {Manager("p1", ManagerRole::kAccountable), Manager("p3", ManagerRole::kInformed)});
  Raise("apr_p1", "indep", types::ManagerSet(), "p1");  // requested by a person
  // Kind 5 is neither human nor agent, so it reaches the default branch of the switch in
  // DecideCapacity. The approval it is tried on admits agents, which shows that the refusal does
  // not come from the policy's classes.
  actors_.Add("t1", "odd", ActorIdentity{.kind = static_cast<ActorKind>(5)});
  struct Case {
    std::string name;
    std::string tenant, id, approver;
    bool grant;
    std::string reason;
    // Points at the shared sentinel, so that matching goes through base::Is and still works when
    // the error has been wrapped.
    const base::Error* sentinel;
    std::string want;
  };
  // The last case shows the order at work: a1 passes the capacity checks under "agents",
  // CheckDecidable then finds that it is the requester, and the missing denial reason is not
  // reached. The case before it uses p2, who passes everything else, so there the whitespace-only
  // reason is what refuses.
  std::vector<Case> cases = {
      {"no tenant", "", "apr_default", "p1", true, "", &ErrInvalid(),
       "approval: invalid approval: deciding an approval requires a tenant and an approval id"},
      {"no approver", "t1", "apr_default", "", true, "", &ErrNotHuman(),
       "approval: approver is not a registered person: approval apr_default was offered no named "
       "approver, and an unnamed approver is not a person"},
      {"unknown approval", "t1", "apr_none", "p1", true, "", &ErrNotFound(),
       "approval: approval not found: approval apr_none in tenant t1"},
      {"other tenant", "t2", "apr_default", "p1", true, "", &ErrNotFound(),
       "approval: approval not found: approval apr_default in tenant t2"},
      {"unregistered", "t1", "apr_default", "ghost", true, "", &ErrNotHuman(),
       "approval: approver is not a registered person: actor ghost is not a registered actor in "
       "tenant t1, so it cannot approve"},
      {"agent under the one-person default", "t1", "apr_default", "bot", true, "",
       &ErrNotPermitted(),
       "approval: approver is not a registered person: approval: the approver's class is not "
       "permitted by the approval policy: approval apr_default: policy the deployment default "
       "policy permits classes [person], and actor bot is registered as agent"},
      {"actor kind with no class", "t1", "apr_agents", "odd", true, "", &ErrNotApprover(),
       "approval: the actor cannot be an approver in this deployment: approval apr_agents: actor "
       "is registered with actor kind 5, which this build cannot classify as an approver class: "
       "only person and agent approvers are supported, and there is no service actor kind to "
       "register a service approver under"},
      {"agent without a model", "t1", "apr_agents", "nomodel", true, "", &ErrNotApprover(),
       "approval: the actor cannot be an approver in this deployment: agent nomodel is registered "
       "with no model identity in tenant t1, so an approval by it could not say which model gave "
       "it; register the agent's model before it may approve"},
      {"the requester itself, no independence asked", "t1", "apr_p1", "p1", true, "",
       &ErrSelfApproval(),
       "approval: the requester cannot approve its own intent: actor p1 requested intent i1 and "
       "cannot approve it under any policy"},
      {"the requesting agent", "t1", "apr_agents", "a1", true, "", &ErrSelfApproval(),
       "approval: the requester cannot approve its own intent: actor a1 requested intent i1 and "
       "cannot approve it under any policy"},
      {"gate any with no managers", "t1", "apr_any", "p1", true, "", &ErrNotManager(),
       "approval: the approver is not a deciding manager of the actor this approval was raised "
       "for: approval apr_any was raised for a1, whose manager set is [], and the \"any\" gate "
       "requires a deciding manager; actor p1 is not in it"},
      {"informed manager", "t1", "apr_informed", "p3", true, "", &ErrNotManager(),
       "approval: the approver is not a deciding manager of the actor this approval was raised "
       "for: approval apr_informed names p3 as an INFORMED manager of a1; an informed manager "
       "never fills a quorum"},
      {"agent under the requester's principal", "t1", "apr_indep", "twin", true, "",
       &ErrIndependence(),
       "approval: the approver is not independent of the request: approval by twin: the approver "
       "is an agent under the requester's principal \"p1\", so it is not independent of the "
       "requester"},
      {"agent sponsored by the requesting person", "t1", "apr_p1", "twin", true, "",
       &ErrIndependence(),
       "approval: the approver is not independent of the request: approval by twin: the approver "
       "is an agent under the requester's principal \"p1\", so it is not independent of the "
       "requester"},
      {"no work manager recorded", "t1", "apr_sponsor", "p2", true, "", &ErrIndependence(),
       "approval: the approver is not independent of the request: approval by p2: the record "
       "names no work manager, so independence from the manager cannot be established"},
      {"denial without a reason", "t1", "apr_default", "p2", false, " \t", &ErrInvalid(),
       "approval: invalid approval: a denial requires a reason; approve may omit one"},
      {"denial without a reason by the requester reports self-approval", "t1", "apr_agents", "a1",
       false, "", &ErrSelfApproval(),
       "approval: the requester cannot approve its own intent: actor a1 requested intent i1 and "
       "cannot approve it under any policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read from t1 whatever tenant the case uses, so the wrong-tenant case also proves that the
    // real approval was left alone. For the unknown id there is nothing to compare, and the check
    // below is skipped.
    auto before = st_->Get("t1", c.id);
    auto r = st_->Decide(c.tenant, c.id, c.approver, c.grant, c.reason);
    // Stops the test on an unexpected success, since the lines after it read the error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    EXPECT_EQ(r.error().Message(), c.want);
    if (before) {
      EXPECT_EQ(*st_->Get("t1", c.id), *before);
    }
  }
  // A refused agent under the default matches both sentinels.
  auto agent = st_->Decide("t1", "apr_default", "bot", true, "");
  // Both match because DecideCapacity wraps the class refusal in ErrNotHuman as well.
  EXPECT_TRUE(base::Is(agent.error(), ErrNotHuman()));
  EXPECT_TRUE(base::Is(agent.error(), ErrNotPermitted()));
  EXPECT_EQ(ReadStored(dir_.path(), "")->size(), 8u);  // refusals wrote nothing
}

// The other side of the refusals: for each rule, one approver it excludes and one it lets through,
// on otherwise equal requests.
TEST_F(DecideTest, IndependenceAcceptsWhatItDoesNotExclude) {
  Approval distinct = Pending("apr_d", "i1", "a1");
  distinct.approval_policy_id = "distinct";
  // Set by hand because the family rule compares against the record. Left empty, it would match no
  // approver.
  distinct.requester_model_family = "fam";
  ASSERT_TRUE(st_->Request(distinct, kHour));
  Approval same = distinct;
  same.approval_id = "apr_s";
  ASSERT_TRUE(st_->Request(same, kHour));
  // famtwin is sponsored by p3, who has no part in the request, so the shared family "fam" is the
  // only ground for refusing it.
  actors_.AddAgent("t1", "famtwin", "p3", "fam");
  auto refused = st_->Decide("t1", "apr_s", "famtwin", true, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrIndependence()));
  EXPECT_EQ(refused.error().Message(),
            "approval: the approver is not independent of the request: approval by famtwin is "
            "from an agent registered with model family \"fam\", the same family as the "
            "requester, and correlated model failure is exactly what the independence "
            "requirement exists to exclude");
  // bot's family "other" differs from "fam", and with independent_of empty no further rule
  // applies.
  EXPECT_TRUE(st_->Decide("t1", "apr_d", "bot", true, ""));  // another family

  Approval sponsored = Pending("apr_w");
  sponsored.approval_policy_id = "sponsor";
  sponsored.sponsor = "p3";
  ASSERT_TRUE(st_->Request(sponsored, kHour));
  // p3 is a person, so the refusal comes from being the recorded sponsor itself and not from the
  // rule for agents under that sponsor.
  auto manager = st_->Decide("t1", "apr_w", "p3", true, "");
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().Message(),
            "approval: the approver is not independent of the request: approval by p3: the "
            "approver is the accountable manager of this work, and the policy requires "
            "independence from the manager");
  // The same approval that p3 was refused on is still open, so a refused attempt does not use it
  // up.
  EXPECT_TRUE(st_->Decide("t1", "apr_w", "p2", true, ""));
}

// Covers both sides of the expiry bound and the finality of a decision. Two approvals are needed
// because the first is decided at the bound and can no longer show what happens after it.
TEST_F(DecideTest, DecidesUpToTheExpiryInstantAndOnlyOnce) {
  Raise("apr_1");
  Raise("apr_2");
  // Exactly the expiry instant. The check asks whether now is after expires_at, and equal times
  // are not, so the grant goes through.
  clock_.Set(kT0.Add(kHour));
  auto d = st_->Decide("t1", "apr_1", "p1", true, "");
  ASSERT_TRUE(d) << d.error().Message();
  // Another approver with the opposite verdict and a valid reason, so only the state stands in the
  // way. The message reports the first decision and its approver.
  auto again = st_->Decide("t1", "apr_1", "p2", false, "changed my mind");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyDecided()));
  EXPECT_EQ(again.error().Message(),
            "approval: approval was already decided: approval apr_1 was granted at "
            "2026-03-01T11:00:00Z by p1");

  // One nanosecond past the bound is enough. Nothing has run Expire yet, so apr_2 is still marked
  // pending and the clock alone refuses the decision.
  clock_.Advance(base::Duration::kNanosecond);
  auto late = st_->Decide("t1", "apr_2", "p1", true, "");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrExpiredApproval()));
  EXPECT_EQ(late.error().Message(),
            "approval: approval has expired: approval apr_2 lapsed at 2026-03-01T11:00:00Z");
  auto [n, err] = st_->Expire(clock_.Now());
  ASSERT_TRUE(err);
  // Only apr_2 counts, because apr_1 was granted before its time ran out.
  EXPECT_EQ(n, 1);
  // Callers see the same sentinel before and after the sweep, whether the clock or the stored
  // state is what refuses.
  auto expired = st_->Decide("t1", "apr_2", "p1", true, "");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrExpiredApproval()));
}

// The surrounding spaces must survive: trimming serves only to detect a blank reason, and the
// record keeps the approver's own text.
TEST_F(DecideTest, RejectionNeedsAReasonAndKeepsItUntrimmed) {
  Raise("apr_1");
  auto r = st_->Decide("t1", "apr_1", "p1", false, "  not now ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, ApprovalState::kRejected);
  EXPECT_EQ(r->reason, "  not now ");
}

// The approver is person p1, whom the default policy would accept. If an unknown policy id fell
// back to the default, this decision would succeed, so the refusal proves that it does not.
TEST_F(DecideTest, UnresolvablePolicyNeverFallsBackToTheDefault) {
  Raise("apr_1", "agents");
  ASSERT_TRUE(st_->Close());
  // Opened on the same directory but without a policy set, so the id "agents" stored with the
  // approval no longer resolves.
  auto plain = NewFileStoreWithClock(dir_.path(), &actors_, clock_);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto r = (*plain)->Decide("t1", "apr_1", "p1", true, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPolicyUnresolved()));
  EXPECT_EQ(r.error().Message(),
            "approval: the policy this approval was raised under is not resolvable: approval apr_1 "
            "was raised under policy \"agents\", which this deployment does not hold; failing "
            "closed");
  // The failed decision leaves the approval pending, so it can still be decided once the policy is
  // available again.
  EXPECT_EQ((*plain)->Get("t1", "apr_1")->state, ApprovalState::kPending);
  ASSERT_TRUE((*plain)->Close());
  st_ = MustOpen(&policies_);
}

// Uses a lookup that knows persons only, so an agent is refused as unregistered and not for its
// class. It stands outside the fixture because the fixture's registry knows agents too.
TEST(HumanOnlyLookupTest, PersonsDecideAndAgentsAreNotFound) {
  base::testing::TempDir dir;
  base::FakeClock clock(kT0);
  testing::FakeHumans humans;  // ids beginning with "p" are persons
  auto st = NewFileStoreWithClock(dir.path(), &humans, clock);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Request(Pending("apr_1"), kHour));
  // A second approval is kept undecided for the last part, after apr_1 has been granted.
  ASSERT_TRUE((*st)->Request(Pending("apr_2"), kHour));
  auto agent = (*st)->Decide("t1", "apr_1", "bot", true, "");
  ASSERT_FALSE(agent);
  EXPECT_TRUE(base::Is(agent.error(), ErrNotHuman()));
  EXPECT_EQ(agent.error().Message(),
            "approval: approver is not a registered person: actor bot is not a registered actor in "
            "tenant t1, so it cannot approve");
  EXPECT_TRUE((*st)->Decide("t1", "apr_1", "p7", true, ""));
  // No lookup at all: nobody is registered.
  ASSERT_TRUE((*st)->Close());
  // This store is given no fake clock, which does not affect the result: DecideCapacity runs
  // before the expiry check, so the missing registration is reported whatever the time is.
  auto none = NewFileStore(dir.path(), nullptr, fsutil::RealFileSystem());
  ASSERT_TRUE(none);
  EXPECT_TRUE(base::Is((*none)->Decide("t1", "apr_2", "p7", true, "").error(), ErrNotHuman()));
}

// ---- escalation ------------------------------------------------------------

TEST_F(DecideTest, EscalationLetsTheSuccessorDecideUnderTheGate) {
  // A single deciding manager, so that one escalation takes the set from one entry to two.
  types::ManagerSet one = {Manager("p1", ManagerRole::kAccountable, ActorKind::kHuman, true)};
  Raise("apr_1", "", one);
  // One manager: the inherited gate is off, so anyone registered but the
  // requester could decide; after the escalation the set has two entries and
  // the gate becomes "any".
  auto e = st_->Escalate("t1", "apr_1", "p1", "p2", "on leave");
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_EQ(e->requester_managers.size(), 2u);
  // The successor goes to the end with the approver role, and p1's entry keeps its place in front.
  EXPECT_EQ(e->requester_managers[1], Manager("p2", ManagerRole::kApprover));
  EXPECT_EQ(e->state, ApprovalState::kPending);
  // One stored entry for the request and one for the escalation: the second is added to the first
  // and does not replace it.
  EXPECT_EQ(ReadStored(dir_.path(), "")->size(), 2u);

  // p3 is a registered person and not the requester, so before the escalation it could have
  // decided. Now the gate is what refuses it.
  auto outsider = st_->Decide("t1", "apr_1", "p3", true, "");
  ASSERT_FALSE(outsider);
  EXPECT_TRUE(base::Is(outsider.error(), ErrNotManager()));
  EXPECT_EQ(outsider.error().Message(),
            "approval: the approver is not a deciding manager of the actor this approval was "
            "raised for: approval apr_1 was raised for a1, whose manager set is [p1 p2], and the "
            "\"any\" gate requires a deciding manager; actor p3 is not in it");
  // From here on, the decision rests on the manager set as it was stored, not on the one left in
  // memory.
  st_ = Reopen(st_, &policies_);
  auto d = st_->Decide("t1", "apr_1", "p2", true, "");
  ASSERT_TRUE(d) << d.error().Message();
  // p3 would be an acceptable successor, so the refusal shows that the state check comes before
  // any look at the managers.
  auto late = st_->Escalate("t1", "apr_1", "p1", "p3", "again");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrAlreadyDecided()));
  EXPECT_EQ(late.error().Message(),
            "approval: approval was already decided: approval apr_1 is granted");
}

// One case for each way an escalation can fail before its expiry, then the lapse itself. All use
// the same approval, which must come through unchanged.
TEST_F(DecideTest, EscalationRefusals) {
  // p1 may escalate and p3 may not, which gives the cases an informed manager both as the caller
  // and as the successor.
  types::ManagerSet set = {Manager("p1", ManagerRole::kAccountable, ActorKind::kHuman, true),
                           Manager("p3", ManagerRole::kInformed)};
  Raise("apr_1", "", set);
  struct Case {
    std::string name;
    std::string tenant, id, by, successor, reason;
    const base::Error* sentinel;
    std::string want;
  };
  // The blank cases use whitespace or empty text, and Escalate answers them before it looks
  // anything up. In the case of p3 as successor, p3 is a registered person, so only its existing
  // entry in the set blocks it; bot and ghost are outside the set and fail on registration
  // instead.
  std::vector<Case> cases = {
      {"blank tenant", " ", "apr_1", "p1", "p2", "r", &ErrInvalid(),
       "approval: invalid approval: a tenant and an approval id are required"},
      {"blank by", "t1", "apr_1", " ", "p2", "r", &ErrInvalid(),
       "approval: invalid approval: an escalation must name the principal that made it"},
      {"blank successor", "t1", "apr_1", "p1", "", "r", &ErrInvalid(),
       "approval: invalid approval: an escalation requires a named person to relay to"},
      {"blank reason", "t1", "apr_1", "p1", "p2", "\t", &ErrInvalid(),
       "approval: invalid approval: an escalation requires a reason"},
      {"unknown approval", "t1", "apr_9", "p1", "p2", "r", &ErrNotFound(),
       "approval: approval not found: apr_9 in tenant t1"},
      {"by an informed manager", "t1", "apr_1", "p3", "p2", "r", &ErrNotManager(),
       "approval: the approver is not a deciding manager of the actor this approval was raised "
       "for: actor p3 is not a sealed deciding manager of approval apr_1"},
      {"by a stranger", "t1", "apr_1", "p2", "p3", "r", &ErrNotManager(),
       "approval: the approver is not a deciding manager of the actor this approval was raised "
       "for: actor p2 is not a sealed deciding manager of approval apr_1"},
      {"to an informed entry", "t1", "apr_1", "p1", "p3", "r", &ErrInvalid(),
       "approval: invalid approval: p3 is already on the sealed set of approval apr_1"},
      {"to an agent", "t1", "apr_1", "p1", "bot", "r", &ErrNotHuman(),
       "approval: approver is not a registered person: successor bot is not a registered named "
       "person"},
      {"to nobody registered", "t1", "apr_1", "p1", "ghost", "r", &ErrNotHuman(),
       "approval: approver is not a registered person: successor ghost is not a registered named "
       "person"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st_->Escalate(c.tenant, c.id, c.by, c.successor, c.reason);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // At exactly the expiry instant an escalation is already too late, while Decide still accepts a
  // decision at that moment.
  clock_.Set(kT0.Add(kHour));
  auto lapsed = st_->Escalate("t1", "apr_1", "p1", "p2", "r");
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(base::Is(lapsed.error(), ErrExpiredApproval()));
  EXPECT_EQ(lapsed.error().Message(), "approval: approval has expired: approval apr_1");
  // Only the request itself was stored, so neither the refused cases nor the lapsed one wrote
  // anything.
  EXPECT_EQ(ReadStored(dir_.path(), "")->size(), 1u);
}

// Escalate does not compare the successor with the requester, so pr can join the set as a deciding
// manager. That gives no right to decide: CheckDecidable tests for self-approval before it
// consults the managers.
TEST_F(DecideTest, EscalationToTheRequesterIsAllowedButItsDecisionIsNot) {
  actors_.AddPerson("t1", "pr");
  Raise("apr_1", "", {Manager("p1", ManagerRole::kAccountable, ActorKind::kHuman, true)}, "pr");
  ASSERT_TRUE(st_->Escalate("t1", "apr_1", "p1", "pr", "relay"));
  auto r = st_->Decide("t1", "apr_1", "pr", true, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSelfApproval()));
}

}  // namespace
}  // namespace tevu::approval
