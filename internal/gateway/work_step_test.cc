// The work step: resolution, claim leases, the return of unused budget and
// the journal intent of a decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/gateway/decision.h"
#include "internal/gateway/status.h"
#include "internal/gateway/steps_fixture_test.h"
#include "internal/work/work.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using base::Result;
using types::WorkState;

// A store that answers one item, or a failure; nothing else is used.
class CannedWork : public work::Store {
 public:
  // Both ids are ignored, so an id that appears in a message came from the gateway or from the
  // item, not from a lookup here.
  Result<types::Work> Get(std::string_view, std::string_view) override {
    if (get_error) return base::Error::New(*get_error);
    return item;
  }
  Result<types::Work> Claim(std::string_view, std::string_view, std::string_view,
                            Duration) override {
    return Unused();
  }
  Result<types::Work> Commit(std::string_view, std::string_view, double,
                             const types::EffectKey&) override {
    return Unused();
  }
  Result<types::Work> Create(const types::Work&) override { return Unused(); }
  Result<bool> EffectCommitted(std::string_view, std::string_view,
                               const types::EffectKey&) override {
    return Unused();
  }
  Result<std::vector<types::Work>> List(std::string_view, const work::Filter&) override {
    return Unused();
  }
  Result<types::Work> Release(std::string_view, std::string_view,
                              const types::EffectKey&) override {
    return Unused();
  }
  Result<types::Work> Transition(std::string_view, std::string_view, WorkState,
                                 std::string_view) override {
    return Unused();
  }
  Result<types::Work> Unclaim(std::string_view, std::string_view, std::string_view) override {
    return Unused();
  }

  types::Work item;
  std::optional<std::string> get_error;

 private:
  // An error instead of an empty success, so a gateway path that strays into another store call
  // shows up as a wrong result.
  static base::Error Unused() { return base::Error::New("not used by this test"); }
};

// The second base is what the gateway's dynamic_cast to LeaseReader finds. A bare CannedWork fails
// that cast and stands for a store that cannot report leases.
class CannedLeases final : public CannedWork, public work::LeaseReader {
 public:
  Result<work::LeaseAnswer> Lease(std::string_view, std::string_view) override {
    if (lease_error) return base::Error::New(*lease_error);
    return answer;
  }
  work::LeaseAnswer answer;
  std::optional<std::string> lease_error;
};

const base::Time kNow = testing::kFixtureNow;

// The baseline that resolves: open, no deadline, and assigned to "a1", the actor the requests use.
// Each refusal row changes what it needs from here.
types::Work Item(WorkState state = WorkState::kOpen) {
  types::Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.state = state;
  w.sponsor = "p1";
  w.assignee = "a1";
  w.budget_usd = 10;
  return w;
}

// Marks the lease as present. A default LeaseAnswer has no lease present, which is how the tables
// express a store with nothing recorded.
work::LeaseAnswer LeaseOf(std::string holder, base::Time until) {
  return work::LeaseAnswer{work::Lease{std::move(holder), until}, true};
}

class WorkStepTest : public steps_testing::StepTest {
 protected:
  std::shared_ptr<Gateway> Over(std::shared_ptr<work::Store> st) {
    env_.deps.work = std::move(st);
    // Dropped so that Gw() builds a gateway over the new store instead of returning the one made
    // for an earlier case.
    gw_ = nullptr;
    return Gw();
  }

  // Gives an empty string on success and the message on refusal, so a table can hold both outcomes
  // in one field. A null sentinel skips the check of the error's kind.
  std::string Resolve(std::shared_ptr<work::Store> st, std::string work_id = "w1",
                      const base::Error* sentinel = nullptr) {
    ActionRequest req = Req("echo", std::move(work_id));
    Result<types::Work> w = Over(std::move(st))->ResolveWork(req, kNow);
    if (w) return "";
    if (sentinel != nullptr) {
      // The kind is checked apart from the text, because callers match on the wrapped sentinel and
      // matching words alone would not prove the wrapping.
      EXPECT_TRUE(base::Is(w.error(), *sentinel)) << w.error().Message();
    }
    return w.error().Message();
  }
};

// The sentinels' own text as the "%w: " prefix renders it, up to and including the colon and
// space.
const char kNotActionable[] = "gateway: the work does not accept this action: ";
const char kNotAssigned[] =
    "gateway: the actor is neither the assignee nor a claimant of this work: ";

// Walks ResolveWork through its states, the deadline, the assignee and the lease, with rows on
// both sides of each time boundary. Every refusal row checks the exact message and the sentinel.
TEST_F(WorkStepTest, ResolutionRefusals) {
  struct Case {
    std::string name;
    types::Work item;
    std::optional<work::LeaseAnswer> lease;  // unset: the store reports no leases
    std::string want;                        // empty: resolves
    const base::Error* sentinel;
  };
  // Changes a copy of the baseline, so a row states just the field that matters to it.
  auto with = [](WorkState s, auto change) {
    types::Work w = Item(s);
    change(w);
    return w;
  };
  // The stamp is the fixture's current instant, because the lapsed row uses a lease that ends
  // exactly at kNow.
  const std::string lapsed =
      std::string(kNotAssigned) +
      "work \"w1\" was claimed by \"a1\" until 2026-01-15T12:00:00Z and the lease has lapsed; an "
      "expired claim authorises nothing, so claim the work again";
  // The boundaries differ by design: a deadline equal to kNow still resolves, while a lease ending
  // at kNow has lapsed. One nanosecond moves each across: a deadline at kNow minus 1 ns is
  // refused, and a lease ending at kNow plus 1 ns is live.
  const Case cases[] = {
      {"open", Item(), std::nullopt, "", nullptr},
      {"blocked", Item(WorkState::kBlocked), std::nullopt, "", nullptr},
      {"completed", Item(WorkState::kCompleted), std::nullopt,
       std::string(kNotActionable) + "work \"w1\" is completed and mints nothing",
       &ErrWorkNotActionable()},
      {"abandoned", Item(WorkState::kAbandoned), std::nullopt,
       std::string(kNotActionable) + "work \"w1\" is abandoned and mints nothing",
       &ErrWorkNotActionable()},
      {"expired", Item(WorkState::kExpired), std::nullopt,
       std::string(kNotActionable) + "work \"w1\" is expired and mints nothing",
       &ErrWorkNotActionable()},
      {"draft", Item(WorkState::kDraft), std::nullopt,
       std::string(kNotActionable) +
           "work \"w1\" is draft and accepts no spend; open or claim it first",
       &ErrWorkNotActionable()},
      {"outside the states", Item(WorkState{42}), std::nullopt,
       std::string(kNotActionable) + "work \"w1\" is " + types::String(WorkState{42}) +
           " and accepts no spend; open or claim it first",
       &ErrWorkNotActionable()},
      // A deadline at the decision's instant has not passed; one nanosecond
      // before it has.
      {"deadline now", with(WorkState::kOpen, [](types::Work& w) { w.deadline = kNow; }),
       std::nullopt, "", nullptr},
      {"deadline passed",
       with(WorkState::kOpen,
            [](types::Work& w) { w.deadline = kNow.Add(Duration::FromNanos(-1)); }),
       std::nullopt,
       std::string(kNotActionable) + "work \"w1\" passed its deadline at 2026-01-15T11:59:59Z",
       &ErrWorkNotActionable()},
      {"no assignee", with(WorkState::kOpen, [](types::Work& w) { w.assignee = "  "; }),
       std::nullopt,
       std::string(kNotAssigned) + "work \"w1\" has no assignee; claim it before acting on it",
       &ErrNotAssigned()},
      {"padded assignee", with(WorkState::kOpen, [](types::Work& w) { w.assignee = " a1"; }),
       std::nullopt, std::string(kNotAssigned) + "work \"w1\" is assigned to \" a1\", not \"a1\"",
       &ErrNotAssigned()},
      {"claimed, no lease reporting", Item(WorkState::kClaimed), std::nullopt,
       std::string(kNotActionable) +
           "work \"w1\" is claimed and the work store cannot report its lease, so TEVU cannot "
           "tell a live claim from a lapsed one; failing closed",
       &ErrWorkNotActionable()},
      {"claimed, no lease recorded", Item(WorkState::kClaimed), work::LeaseAnswer{}, "", nullptr},
      {"lease ends after now", Item(WorkState::kClaimed),
       LeaseOf("a1", kNow.Add(Duration::FromNanos(1))), "", nullptr},
      {"lease ends now", Item(WorkState::kClaimed), LeaseOf("a1", kNow), lapsed, &ErrNotAssigned()},
      // The holder is not compared at resolution: the assignee already was.
      {"lease of another", Item(WorkState::kClaimed), LeaseOf("a2", kNow.Add(Duration::kHour)), "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CannedWork> st;
    // The type of store is part of the case. An unset lease needs a store without the LeaseReader
    // interface, which is a different situation from a reader that reports no lease.
    if (c.lease) {
      auto leased = std::make_shared<CannedLeases>();
      leased->answer = *c.lease;
      st = leased;
    } else {
      st = std::make_shared<CannedWork>();
    }
    st->item = c.item;
    EXPECT_EQ(Resolve(st, "w1", c.sentinel), c.want);
  }
}

// Covers the two store calls made during resolution. Both failures get the same prefix, with the
// store's own error kept behind it.
TEST_F(WorkStepTest, StoreFailuresWrapTheStoresError) {
  auto st = std::make_shared<CannedLeases>();
  st->item = Item();
  st->get_error = "work: store is closed";
  // The padded id comes out as "w1", which shows that it is trimmed before it reaches the message.
  EXPECT_EQ(Resolve(st, " w1 "), "work \"w1\" cannot be resolved: work: store is closed");
  // Get has to succeed again, or resolution would stop there and the lease error would not be
  // reached. The item is open, not claimed, so this also shows that the lease is read whatever the
  // accepted state.
  st->get_error.reset();
  st->lease_error = "work: lease file unreadable";
  EXPECT_EQ(Resolve(st), "work \"w1\" cannot be resolved: work: lease file unreadable");
}

TEST_F(WorkStepTest, NoWorkAndNoStore) {
  env_.deps.allow_workless = false;
  env_.deps.work = work_;
  // Three spaces count as no id. The refusal comes from the deployment setting, although a store
  // is configured.
  EXPECT_EQ(Resolve(work_, "   ", &ErrNoWork()),
            "gateway: this action names no work and workless actions are refused: name a "
            "work_id, or the deployment must set AllowWorkless deliberately");
  // With workless actions allowed, a blank id resolves to no work at all.
  env_.deps.allow_workless = true;
  ActionRequest req = Req("echo", "   ");
  // A null store does no harm here, because the blank id is settled before the store is needed.
  Result<types::Work> none = Over(nullptr)->ResolveWork(req, kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, types::Work{});
  // Allowing workless actions does not excuse a named work: "w1" with no store is refused, not
  // treated as workless.
  EXPECT_EQ(Resolve(nullptr, "w1", &ErrWorkNotActionable()),
            std::string(kNotActionable) +
                "no work store is configured, so work \"w1\" cannot be resolved");
}

// Exercises LeaseStillHolds, which, unlike resolution, refuses a live lease held by another actor.
// The "taken over" row fails here, while the matching "lease of another" row resolves in
// ResolutionRefusals.
TEST_F(WorkStepTest, CommitTimeLeaseTest) {
  // Both stores are shared by the rows, so the loop resets the item each time and the lease answer
  // for the rows that have one.
  auto leased = std::make_shared<CannedLeases>();
  auto plain = std::make_shared<CannedWork>();
  struct Case {
    std::string name;
    std::shared_ptr<CannedWork> st;
    std::optional<work::LeaseAnswer> lease;
    WorkState state;
    std::string want;
  } cases[] = {
      {"no lease", leased, work::LeaseAnswer{}, WorkState::kOpen, ""},
      {"own live lease", leased, LeaseOf("a1", kNow.Add(Duration::kSecond)), WorkState::kClaimed,
       ""},
      {"taken over", leased, LeaseOf("a2", kNow.Add(Duration::kSecond)), WorkState::kClaimed,
       std::string(kNotAssigned) + "work \"w1\" is claimed by \"a2\", not \"a1\""},
      {"lapsed", leased, LeaseOf("a1", kNow), WorkState::kClaimed,
       std::string(kNotAssigned) +
           "work \"w1\" was claimed by \"a1\" until 2026-01-15T12:00:00Z and the lease has "
           "lapsed; an expired claim authorises nothing, so claim the work again"},
      {"no lease reporting, open", plain, std::nullopt, WorkState::kOpen, ""},
      {"no lease reporting, claimed", plain, std::nullopt, WorkState::kClaimed,
       std::string(kNotActionable) +
           "work \"w1\" is claimed and the work store cannot report its lease, so TEVU cannot "
           "tell a live claim from a lapsed one; failing closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.st->item = Item(c.state);
    // Rows without an answer use the plain store, so the value left in the leased one by an
    // earlier row does not reach them.
    if (c.lease) leased->answer = *c.lease;
    Result<void> r = Over(c.st)->LeaseStillHolds(Req("echo", "w1"), "w1", kNow);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want);
  }
}

// Runs the step over the real store to show which facts come from the request and which from the
// item, then what a refusal carries.
TEST_F(WorkStepTest, StepFillsTheFactsFromTheItem) {
  OpenWork("w1");
  // The opt-in is made before the step runs, and its returned item supplies the expected revision
  // and time.
  Result<types::Work> opted = real_work_->OptInHumanFreeApproval("t1", "w1", "p1");
  ASSERT_TRUE(opted.has_value()) << opted.error().Message();
  env_.deps.work = work_;
  // Padded on purpose: the work id and the effect key below must both hold the trimmed form.
  DecisionRun run = Run(Req("echo", " w1 "));
  ASSERT_TRUE(Gw()->DecideResolveWork(run).Continues());
  const DecisionFacts& f = run.facts;
  EXPECT_EQ(f.work_id, "w1");
  // The step half of the key comes from the run, here "echo", and the work half from the request.
  EXPECT_EQ(f.effect_key, (types::EffectKey{"w1", "echo"}));
  EXPECT_EQ(f.work_rev, opted->revision);
  EXPECT_EQ(f.sponsor, "p1");
  EXPECT_TRUE(f.work_opt_in);
  EXPECT_EQ(f.work_opt_in_sponsor, "p1");
  EXPECT_EQ(f.work_opt_in_at, opted->human_free_approval_at.UTC());
  EXPECT_EQ(run.resolved.work_id, "w1");

  // A refusal carries the resolution error as its reason only.
  DecisionRun other = Run(Req("echo", "w404"));
  StepVerdict v = Gw()->DecideResolveWork(other);
  ASSERT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, ::testing::StartsWith("work \"w404\" cannot be resolved: work: not found"));
  // The error slot is reserved for trouble in journaling the refusal, so an ordinary resolution
  // failure leaves it empty.
  EXPECT_FALSE(v.err.has_value());
  EXPECT_EQ(v.decision.decided_at, other.now);
}

TEST(DecisionIntentTest, CarriesTheFacts) {
  ActionRequest req;
  req.tenant_id = "t1";
  req.actor_id = "a1";
  req.task_id = "task-9";
  req.amount_usd = 2;
  DecisionFacts f;
  // The two ids differ so that the check on intent_id below can tell which of them was journaled.
  f.record_id = "int_fresh";
  f.intent_id = "int_derived";
  f.cap_id = "echo";
  f.cap_version = "2.0.0";
  f.cap_tier = types::RiskTier::kR2;
  f.amount_at_risk = 5;
  f.work_id = "w1";
  f.work_rev = 3;
  // Sponsor and time are set while the approval flag stays false: the opt-in exists on the work
  // but the decision did not use it.
  f.work_opt_in_sponsor = "p1";
  f.work_opt_in_at = kNow;
  f.identity_source = "bearer";
  journal::Intent in = f.Intent(req, kNow);
  EXPECT_EQ(in.intent_id, "int_fresh");
  EXPECT_EQ(in.kind, "action");
  EXPECT_EQ(in.task_id, "task-9");
  // No model was set, so the source is journaled by its name, "unknown", not left empty as an
  // unspecified action is.
  EXPECT_EQ(in.model_source, "unknown");
  EXPECT_EQ(in.identity_source, "bearer");
  EXPECT_EQ(in.capability, "echo");
  EXPECT_EQ(in.capability_version, "2.0.0");
  EXPECT_EQ(in.tier, types::RiskTier::kR2);
  EXPECT_EQ(in.amount_usd, 2);
  EXPECT_EQ(in.amount_at_risk_usd, 5);
  EXPECT_EQ(in.work_revision, 3u);
  EXPECT_EQ(in.requested_at, kNow);
  // No action resolved, no step: both stay empty; the opt-in is recorded
  // only when the decision applied it.
  EXPECT_EQ(in.action, "");
  // A work id alone is not enough: with no step key the intent has "w1" as its work but no effect
  // key.
  EXPECT_EQ(in.effect_key, "");
  EXPECT_FALSE(in.human_free_approval);
  EXPECT_EQ(in.human_free_approval_sponsor, "");

  // The second pass sets what was missing and builds the intent again from the same facts, so the
  // changes in the result come from these fields.
  f.action = types::Action::kPay;
  f.effect_key = types::EffectKey{"w1", "charge"};
  f.human_free_approval = true;
  f.model = types::ModelRef{"prov", "fam", "m1", types::ModelSource::kRegistered};
  in = f.Intent(req, kNow);
  EXPECT_EQ(in.action, "pay");
  // The key's text joins its halves with the 0x1f separator. The literal is split because a hex
  // escape takes in every hex digit that follows, and the "c" of "charge" would otherwise become
  // part of it.
  EXPECT_EQ(in.effect_key,
            "w1\x1f"
            "charge");
  EXPECT_TRUE(in.human_free_approval);
  EXPECT_EQ(in.human_free_approval_sponsor, "p1");
  EXPECT_EQ(in.human_free_approval_at, kNow);
  EXPECT_EQ(in.model_source, "registered");
}

// Covers the return of committed budget against a work item "w1" in a real store, so that the
// balance and the reuse of the step can be checked as well as the sentence.
class ReleaseTest : public steps_testing::StepTest {
 protected:
  void SetUp() override {
    OpenWork("w1", 10);
    env_.deps.work = work_;
  }

  // Puts 4 at risk, the figure the Committed() checks look for. The brokered flag decides whether
  // ReservationOwner needs the store's support or names the intent straight away.
  DecisionFacts Facts(bool brokered) {
    DecisionFacts f;
    f.intent_id = "int_abc";
    f.brokered = brokered;
    f.cap_id = "echo";
    f.work_id = "w1";
    f.effect_key = types::EffectKey{"w1", "echo"};
    f.amount_at_risk = 4;
    return f;
  }

  // The hold goes out of scope on return, yet the spend stays committed, as the checks for 4 after
  // this call show. Returning it is left to the release methods under test.
  Result<void> Commit(const DecisionFacts& f) {
    Result<HoldSet::Hold> held = Gw()->CommitDecisionBudget(Req("echo"), f);
    if (!held) return std::move(held).error();
    return base::Ok();
  }

  double Committed() {
    Result<types::Work> w = real_work_->Get("t1", "w1");
    // A failed lookup gives -1, which matches neither the 0 nor the 4 expected by the tests, so it
    // cannot pass for a real balance.
    return w ? w->committed_usd : -1;
  }
};

const char kReleased[] =
    "the budget committed under effect key \"echo\" was released because the action did not "
    "happen";

// Follows a plain decision through the intent-owned route: commit 4, return it, see 0, then commit
// the same step again.
TEST_F(ReleaseTest, PlainDecisionCancelsSoTheIdenticalRetryMayCommit) {
  const DecisionFacts f = Facts(false);
  ASSERT_TRUE(Commit(f).has_value());
  EXPECT_EQ(Committed(), 4);
  EXPECT_EQ(Gw()->ReleaseAfterCommit(Req("echo"), f), kReleased);
  // Its spend is its intent's own, and only that is cancelled.
  EXPECT_EQ(work_->intent_cancels, 1);
  // The two zero counters show that the return took the first route in ReturnUnusedReservation and
  // did not fall through to the cancel by key or to Release.
  EXPECT_EQ(work_->cancels, 0);
  EXPECT_EQ(work_->releases, 0);
  EXPECT_EQ(Committed(), 0);
  // The step is free again: the identical retry is decided afresh, not 409.
  Result<void> retry = Commit(f);
  EXPECT_TRUE(retry.has_value()) << retry.error().Message();
}

// The same plain decision over a store without the cancelling interfaces: ReservationOwner gives
// no owner, and the return ends in Release.
TEST_F(ReleaseTest, StoreWithoutCancellationReleases) {
  env_.deps.work = std::make_shared<steps_testing::PlainWork>(real_work_);
  const DecisionFacts f = Facts(false);
  ASSERT_TRUE(Commit(f).has_value());
  // The sentence is the same as after a cancel, so a caller cannot tell from it whether the step
  // may be used again.
  EXPECT_EQ(Gw()->ReleaseAfterCommit(Req("echo"), f), kReleased);
  EXPECT_EQ(Committed(), 0);
  // Released, the step stays used.
  Result<void> retry = Commit(f);
  ASSERT_FALSE(retry.has_value());
  EXPECT_TRUE(base::Is(retry.error(), ErrEffectAlreadyCommitted()));
}

// A brokered decision has its owner named whatever the store, so the outcome rests on whether that
// store can cancel by intent.
TEST_F(ReleaseTest, BrokeredDecisionCancelsItsOwnReservation) {
  const DecisionFacts f = Facts(true);
  ASSERT_TRUE(Commit(f).has_value());
  EXPECT_EQ(Gw()->ReleaseAfterCommit(Req("echo"), f), kReleased);
  EXPECT_EQ(work_->intent_cancels, 1);
  EXPECT_EQ(Committed(), 0);

  // A store that cannot cancel safely keeps the reservation and says so.
  env_.deps.work = std::make_shared<steps_testing::PlainWork>(real_work_);
  // A gateway was already built over the first store, so it has to be dropped for the new one to
  // take effect.
  gw_ = nullptr;
  // The refusal comes from the failed interface cast, before any reservation is looked for. That
  // is why it reads the same even though the reservation was already cancelled above.
  EXPECT_EQ(Gw()->ReleaseAfterCommit(Req("echo"), f),
            "the budget committed under effect key \"echo\" could NOT be released (work store "
            "does not support safe reservation cancellation); it remains committed");
}

// Two different cases: without an effect key nothing is attempted and the result is empty, while a
// key that was not committed is attempted and the store's error is reported.
TEST_F(ReleaseTest, NothingToReturn) {
  DecisionFacts workless = Facts(false);
  workless.work_id.clear();
  workless.effect_key = {};
  EXPECT_EQ(Gw()->ReleaseAfterCommit(Req("echo"), workless), "");
  // A failed return is a sentence, never a second error.
  DecisionFacts f = Facts(false);
  // No Commit precedes this call, so the store has no reservation to cancel and its own error
  // appears inside the brackets.
  EXPECT_THAT(Gw()->ReleaseAfterCommit(Req("echo"), f),
              ::testing::StartsWith(
                  "the budget committed under effect key \"echo\" could NOT be released (work: "
                  "not found"));
}

// An allowed record in the journal protects a brokered reservation from being returned, and
// protects nothing else.
TEST_F(ReleaseTest, BrokeredRetryOfAnAllowedIntentKeepsItsReservation) {
  const DecisionFacts f = Facts(true);
  ASSERT_TRUE(Commit(f).has_value());
  // The record carries the same intent id as the facts, which is the key ReleaseUnlessAllowed
  // looks it up by.
  journal::AuditRecord rec;
  rec.intent.intent_id = f.intent_id;
  rec.intent.tenant_id = "t1";
  rec.intent.actor_id = "a1";
  rec.intent.capability = "echo";
  rec.decision.allowed = true;
  rec.policy_bundle_id = "pb_1";
  rec.sealed_at = kNow;
  ASSERT_TRUE(env_.journal->Record(rec).has_value());
  // The empty result means the return was not attempted, and the 4 still committed confirms it.
  EXPECT_EQ(Gw()->ReleaseUnlessAllowed(Req("echo"), f), "");
  EXPECT_EQ(Committed(), 4);
  // Not brokered: the same record does not keep a plain commit.
  DecisionFacts plain = Facts(false);
  // A separate step, so the second commit does not collide with the first. The intent id stays
  // "int_abc", so the journal does hold an allowed record for it, and the brokered flag alone
  // makes the difference.
  plain.effect_key.step_key = "other";
  ASSERT_TRUE(Commit(plain).has_value());
  EXPECT_EQ(Gw()->ReleaseUnlessAllowed(Req("echo"), plain),
            "the budget committed under effect key \"other\" was released because the action did "
            "not happen");
  // Two commits of 4 made 8, and returning the plain one leaves the brokered 4. A return that took
  // both would show 0.
  EXPECT_EQ(Committed(), 4);
}

}  // namespace
}  // namespace tevu::gateway
