// The budget step and the locked spend commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/decision.h"
#include "internal/gateway/status.h"
#include "internal/gateway/steps_fixture_test.h"
#include "internal/surface/surface.h"
#include "internal/work/work.h"

namespace tevu::gateway {
namespace {

using base::Result;
using steps_testing::FakeBudgets;
using ::testing::StartsWith;

// Fixes the ids to tenant t1 and actor a1 and the period to kWork, so a test varies just the cap
// and what happens at it. The ids are literals the expected messages rely on, as in "budget grant
// g1".
surface::BudgetGrant Grant(double cap, surface::CapPolicy at_cap = surface::CapPolicy::kRefuse) {
  surface::BudgetGrant g;
  g.grant_id = "g1";
  g.tenant_id = "t1";
  g.actor_id = "a1";
  g.period = surface::BudgetPeriod::kWork;
  g.cap_usd = cap;
  g.at_cap = at_cap;
  // An approval policy is named only for a grant that asks for approval at its cap; a refusing
  // grant leaves the field unset.
  if (at_cap == surface::CapPolicy::kRequireApproval) g.approval_policy_id = "overage";
  g.issued_by = "p1";
  return g;
}

// The text runs from the gateway's own wording through the work store's to the surface's, one
// layer wrapping the next. It is matched as a prefix because the figures follow it.
const char kWorkCeiling[] =
    "gateway: the work cannot cover this action: work: budget exceeded: surface: the spend "
    "exceeds a ceiling: the work ceiling refused this spend: ";
// There is no work layer in this text, which is how a test tells a grant refusal from a refusal by
// the item's own budget.
const char kGrantCeiling[] =
    "gateway: the spend is refused by a budget ceiling: surface: the spend exceeds a ceiling: the "
    "grant ceiling refused this spend: ";

class BudgetStepTest : public steps_testing::StepTest {
 protected:
  // Item w1 opens with a budget of 10, the figure the amounts below are chosen against. The
  // budgets double is created but not installed, so until a test calls WithGrant or sets
  // deps.budgets itself, the work ceiling is the one under test.
  void SetUp() override {
    OpenWork("w1", 10);
    env_.deps.work = work_;
    budgets_ = std::make_shared<FakeBudgets>();
  }

  // A run of the work-bound request for `amount`, resolved as the work step
  // leaves it.
  DecisionRun WorkRun(double amount, bool brokered = false) {
    ActionRequest req = Req("echo", "w1");
    req.amount_usd = amount;
    DecisionRun run = Run(req, brokered);
    // The tests call DecideBudget directly, so the facts that earlier steps would supply are
    // filled in by hand.
    run.facts.amount_at_risk = amount;
    run.facts.cap_id = "echo";
    run.facts.effect_key = types::EffectKey{"w1", "echo"};
    run.cap_spec = steps_testing::Cap("echo", "1.0.0");
    Result<types::Work> w = real_work_->Get("t1", "w1");
    EXPECT_TRUE(w.has_value());
    // This is a copy taken now: a commit made after this point does not show in run.resolved. If
    // the lookup failed, the expectation above has already reported it, and an empty work avoids
    // dereferencing an error.
    run.resolved = w ? *w : types::Work{};
    return run;
  }

  // `committed` is what the source reports as already spent in the period. Dropping gw_ makes the
  // next Gw() build a gateway from the changed deps; without that, one built earlier would go on
  // without this grant.
  void WithGrant(surface::BudgetGrant g, double committed) {
    budgets_->lookup = BudgetLookup{std::move(g), committed, true};
    env_.deps.budgets = budgets_;
    gw_ = nullptr;
  }

  // The effect key is the item and `step` together, so two calls with different steps are separate
  // spends, while a repeated step is a retry of the same one. A non-empty `owner` ties the
  // reservation to that intent.
  Result<types::Work> CommitOn(std::string work_id, double amount, std::string step = "echo",
                               std::string owner = "") {
    return Gw()->CommitBudgetForIntent(Req("echo", work_id), work_id, "echo", amount,
                                       types::EffectKey{work_id, step}, owner);
  }

  std::shared_ptr<FakeBudgets> budgets_;
};

// A request without a work item must pass before the budget source is consulted at all. The call
// count proves that, since a Continues() verdict alone could also come from a grant that had room.
TEST_F(BudgetStepTest, WorklessSkipsTheStep) {
  WithGrant(Grant(1), 0);
  DecisionRun run = Run(Req("echo"));
  EXPECT_TRUE(Gw()->DecideBudget(run).Continues());
  EXPECT_EQ(budgets_->calls.load(), 0);
}

// 12 is asked of an item with a budget of 10 and no grant in play.
TEST_F(BudgetStepTest, WorkBudgetRefusal) {
  DecisionRun run = WorkRun(12);
  StepVerdict v = Gw()->DecideBudget(run);
  ASSERT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, StartsWith(kWorkCeiling));
  ASSERT_TRUE(v.err.has_value());
  EXPECT_EQ(v.err->Message(), v.reason);
  // One error answers to the gateway's, the work store's and the surface's sentinel, so wrapping
  // must keep the whole chain; a layer that formatted the inner error as plain text would break
  // the later checks.
  EXPECT_TRUE(base::Is(*v.err, ErrWorkBudget()));
  EXPECT_TRUE(base::Is(*v.err, work::ErrBudgetExceeded()));
  EXPECT_TRUE(base::Is(*v.err, surface::ErrBudgetExceeded()));
  // The decision carries the run's own time rather than a fresh reading of the clock.
  EXPECT_EQ(v.decision.decided_at, run.now);
  // 403 even when the refusal itself could not be journaled.
  EXPECT_EQ(DecisionStatus(v.err, ActionResponse{}), 403);
  // Within the work budget, with no source and with a source that finds no
  // grant alike.
  DecisionRun fits = WorkRun(10);
  // Spending exactly the budget is allowed: 10 of 10 passes, where 12 was refused.
  EXPECT_TRUE(Gw()->DecideBudget(fits).Continues());
  env_.deps.budgets = budgets_;
  gw_ = nullptr;
  EXPECT_TRUE(Gw()->DecideBudget(fits).Continues());
  EXPECT_EQ(fits.facts.budget_grant_id, "");
}

// With 3 committed under a cap of 5, a spend of 4 would reach 7. The item's own budget of 10 has
// room for 4, so the grant alone decides both halves of this test.
TEST_F(BudgetStepTest, GrantAtItsCap) {
  // Refusing at the cap.
  WithGrant(Grant(5), 3);
  DecisionRun run = WorkRun(4);
  StepVerdict v = Gw()->DecideBudget(run);
  ASSERT_TRUE(v.Refused());
  EXPECT_THAT(v.reason, StartsWith(kGrantCeiling));
  EXPECT_TRUE(base::Is(*v.err, ErrSpendRefused()));
  // The grant is recorded in the facts even though it refused, so the refusal can be traced to it.
  EXPECT_EQ(run.facts.budget_grant_id, "g1");

  // Asking for an approval at the cap: the decision goes on and needs one.
  surface::BudgetGrant g = Grant(5, surface::CapPolicy::kRequireApproval);
  // The padding checks that the id is trimmed before it reaches the facts, where "g1" is expected.
  g.grant_id = " g1 ";
  WithGrant(g, 3);
  DecisionRun approval = WorkRun(4);
  EXPECT_TRUE(Gw()->DecideBudget(approval).Continues());
  EXPECT_TRUE(approval.budget_needs_approval);
  EXPECT_EQ(approval.facts.budget_grant_id, "g1");
  EXPECT_FALSE(approval.budget_reason.empty());
}

// A spend of 1 fits both the item and the grant, so the failed read is the sole reason to refuse.
// A source that cannot answer must not be mistaken for one that found no grant.
TEST_F(BudgetStepTest, SourceFailureRefuses) {
  WithGrant(Grant(5), 0);
  // The gateway's deps share this object, so the flag takes effect without building another
  // gateway.
  budgets_->fail = true;
  DecisionRun run = WorkRun(1);
  StepVerdict v = Gw()->DecideBudget(run);
  EXPECT_EQ(v.reason,
            "gateway: the period budget could not be resolved: budgets: the grant register is "
            "unreadable");
  EXPECT_TRUE(base::Is(*v.err, ErrBudgetSource()));
  // At commit the source is read before any lock.
  Result<types::Work> c = CommitOn("w1", 1);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrBudgetSource()));
}

// On a remint the item's budget is not held against the run: 12 against 10 continues. The grant's
// cap still binds, as 3 committed plus 4 is over 5.
TEST_F(BudgetStepTest, RemintPassesOverOnlyTheWorkBudget) {
  DecisionRun over_work = WorkRun(12, /*brokered=*/true);
  over_work.remint = true;
  EXPECT_TRUE(Gw()->DecideBudget(over_work).Continues());

  // The amount drops to 4, which the item could cover, so the refusal here can come only from the
  // grant.
  WithGrant(Grant(5), 3);
  DecisionRun over_grant = WorkRun(4, /*brokered=*/true);
  over_grant.remint = true;
  EXPECT_TRUE(Gw()->DecideBudget(over_grant).Refused());
}

// With 6 of 10 committed, 4.00 remains: 4.01 is refused and exactly 4 is accepted. Item w2 has a
// budget of 100 to keep the work ceiling out of the result.
TEST_F(BudgetStepTest, CommitReChecksTheGrantsExactRemainder) {
  OpenWork("w2", 100);
  WithGrant(Grant(10), 6);
  Result<types::Work> over = CommitOn("w2", 4.01);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(),
            std::string(kGrantCeiling) +
                "amount 4.01 would cross budget grant g1: 4.00 of 10.00 remains");
  EXPECT_TRUE(base::Is(over.error(), ErrSpendRefused()));
  Result<types::Work> exact = CommitOn("w2", 4);
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  // The total is 4 and not 8.01, so the refused attempt left nothing behind on the item.
  EXPECT_EQ(exact->committed_usd, 4);
}

// The steps build on each other. The first commit leaves 3 of 10 spent and uses the key "echo";
// the later ones each run into a different refusal from the store, which the gateway must turn
// into its own error while keeping the store's underneath.
TEST_F(BudgetStepTest, CommitMapsTheStoresRefusals) {
  ASSERT_TRUE(CommitOn("w1", 3).has_value());
  Result<types::Work> again = CommitOn("w1", 3);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(),
              StartsWith("gateway: this effect key was already committed; a retry is refused, not "
                         "repeated: work: effect key already used: work \"w1\" already committed "
                         "effect key \"echo\""));
  // A repeated effect is a conflict, 409, unlike the 403 given for a budget refusal.
  EXPECT_EQ(DecisionStatus(again.error(), ActionResponse{}), 409);

  // A new step gives an unused key, so the budget answers instead of the key check: 3 plus 8 is
  // 11, over 10.
  Result<types::Work> over = CommitOn("w1", 8, "second");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrWorkBudget()));
  EXPECT_TRUE(base::Is(over.error(), work::ErrBudgetExceeded()));

  ASSERT_TRUE(real_work_->Transition("t1", "w1", types::WorkState::kCompleted, "").has_value());
  // Both the key and the amount would be accepted on an open item, since 3 plus 1 is 4. Only the
  // completed state is left to refuse.
  Result<types::Work> closed = CommitOn("w1", 1, "third");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrWorkNotActionable()));
  EXPECT_TRUE(base::Is(closed.error(), work::ErrTerminal()));
}

// The owner given at commit decides who may later read the reservation: the same key answers
// int_abc and refuses int_xyz.
TEST_F(BudgetStepTest, BrokeredCommitIsOwnedByTheIntent) {
  Result<types::Work> w = CommitOn("w1", 3, "echo", "int_abc");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  const types::EffectKey key{"w1", "echo"};
  Result<work::Reservation> mine = Gw()->LiveReservationForIntent(Req("echo"), key, "int_abc");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->amount, 3);
  EXPECT_TRUE(mine->live);
  Result<work::Reservation> theirs = Gw()->LiveReservationForIntent(Req("echo"), key, "int_xyz");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_TRUE(base::Is(theirs.error(), work::ErrReservationOwner()));

  // An error that matches none of the store's known refusals gets the general prefix, with the
  // store's text kept after it.
  work_->commit_for_intent_error = "work: disk on fire";
  Result<types::Work> failed = CommitOn("w1", 1, "second", "int_abc");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "gateway: the work does not accept this action: work: disk on fire");
}

// A store lacking the optional reservation calls must produce an error, not a silent fallback to a
// commit without an owner. The messages differ by call, so a maintainer can see which ability was
// absent.
TEST_F(BudgetStepTest, MissingAbilitiesFailClosed) {
  env_.deps.work = std::make_shared<steps_testing::PlainWork>(real_work_);
  const types::EffectKey key{"w1", "echo"};
  Result<types::Work> reserve = CommitOn("w1", 1, "echo", "int_abc");
  ASSERT_FALSE(reserve.has_value());
  EXPECT_EQ(reserve.error().Message(),
            "gateway: the work does not accept this action: work store cannot reserve budget for "
            "an intent");
  Result<work::Reservation> plain = Gw()->LiveReservation(Req("echo"), key);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "the work store cannot report a live reservation");
  Result<work::Reservation> owned = Gw()->LiveReservationForIntent(Req("echo"), key, "int_abc");
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().Message(), "work store cannot report an intent's live reservation");

  // The calls above have already built a gateway around the plain store, so it is dropped for the
  // null store to take effect.
  env_.deps.work = nullptr;
  gw_ = nullptr;
  Result<work::Reservation> none = Gw()->LiveReservation(Req("echo"), key);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no work store is configured");
}

// The lease is read again at commit, because it can change after the decision resolved the item.
// Both an unreadable lease and a lease held by someone else stop the spend.
TEST_F(BudgetStepTest, CommitReTestsTheLease) {
  work_->lease_error = "work: lease file unreadable";
  Result<types::Work> c = CommitOn("w1", 1);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "work \"w1\" cannot be resolved: work: lease file unreadable");
  // Clearing the injected failure matters: left in place, it would answer the next commit before
  // the claim was looked at.
  work_->lease_error.reset();
  // Claimed by another actor since resolution.
  Result<types::Work> claimed = real_work_->Claim("t1", "w1", "a2", base::Duration::kHour);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  Result<types::Work> taken = CommitOn("w1", 1);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            "gateway: the actor is neither the assignee nor a claimant of this work: work \"w1\" "
            "is claimed by \"a2\", not \"a1\"");
  EXPECT_TRUE(base::Is(taken.error(), ErrNotAssigned()));
}

// A grant whose committed figure is what the work store holds on its items,
// so a commit shows in the next read.
class LedgerBudgets : public BudgetSource {
 public:
  explicit LedgerBudgets(std::shared_ptr<work::WorkStore> st) : st_(std::move(st)) {}
  Result<BudgetLookup> BudgetFor(std::string_view, std::string_view, std::string_view,
                                 std::string_view, base::Time) const override {
    double committed = 0;
    for (const char* id : {"w1", "w2"}) {
      Result<types::Work> w = st_->Get("t1", id);
      // An item that has not been opened is passed over, so a test using w1 alone can share this
      // source.
      if (w) committed += w->committed_usd;
    }
    return BudgetLookup{Grant(10), committed, true};
  }

 private:
  std::shared_ptr<work::WorkStore> st_;
};

// Each commit of 6 fits the budget of 10 by itself, but together they make 12. Were both tested
// against the same starting figure, both would pass.
TEST_F(BudgetStepTest, CommitsOnOneItemSerialise) {
  OpenWork("w2", 100);
  env_.deps.work = work_;
  // The pause holds a commit inside the lease read long enough for the other thread to overlap it
  // if nothing kept them apart.
  work_->lease_pause = std::chrono::milliseconds(20);
  // Two commits on one item: the second waits for the first, then the store
  // tests it against what the first left.
  std::vector<Result<types::Work>> out(2, base::Error::New("not run"));
  ASSERT_NE(Gw(), nullptr);  // one gateway, built before the threads share it
  {
    // Each thread writes its own element, so the vector needs no lock, and the jthreads join at
    // the closing brace, before the results are read.
    std::jthread a([&] { out[0] = CommitOn("w1", 6, "first"); });
    std::jthread b([&] { out[1] = CommitOn("w1", 6, "second"); });
  }
  EXPECT_EQ(work_->MaxInside(), 1);
  // Exactly one succeeds, but which one depends on scheduling, so the test does not name the
  // winner.
  EXPECT_NE(out[0].has_value(), out[1].has_value());
  for (const Result<types::Work>& r : out) {
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrWorkBudget())) << r.error().Message();
    }
  }
}

// Each item can cover its 6, w1 from 10 and w2 from 100, so a lock or a check per item would let
// both through. The shared cap of 10 cannot cover 12.
TEST_F(BudgetStepTest, CommitsUnderOneGrantSerialiseAndReReadIt) {
  OpenWork("w2", 100);
  env_.deps.budgets = std::make_shared<LedgerBudgets>(real_work_);
  work_->lease_pause = std::chrono::milliseconds(20);
  // Different items, one grant: the period lock orders them, and the second
  // reads the grant again under it and meets what the first committed.
  std::vector<Result<types::Work>> out(2, base::Error::New("not run"));
  ASSERT_NE(Gw(), nullptr);  // one gateway, built before the threads share it
  {
    std::jthread a([&] { out[0] = CommitOn("w1", 6); });
    std::jthread b([&] { out[1] = CommitOn("w2", 6); });
  }
  EXPECT_EQ(work_->MaxInside(), 1);
  EXPECT_NE(out[0].has_value(), out[1].has_value());
  for (const Result<types::Work>& r : out) {
    if (!r) {
      // The figure is the same whichever thread loses: the winner's 6 leaves 4.00. A loser still
      // using the grant as first read would have seen 10.00 remaining.
      EXPECT_EQ(r.error().Message(), std::string(kGrantCeiling) +
                                         "amount 6.00 would cross budget grant g1: 4.00 of 10.00 "
                                         "remains");
    }
  }
}

// Counts the item's commit events, which shows a double spend that a total alone might hide. A
// failed read is reported as a test failure and then counted as zero.
int Commits(work::WorkStore& st, std::string_view work_id) {
  Result<std::vector<work::Event>> h = st.History("t1", work_id);
  EXPECT_TRUE(h.has_value());
  int n = 0;
  for (const work::Event& e : h.value_or(std::vector<work::Event>{})) n += e.kind == "commit";
  return n;
}

// A decision, brokered or plain, that committed its spend and died before
// writing it ahead leaves its intent's reservation with no record of the
// intent.
TEST_F(BudgetStepTest, AnUnrecordedReservationOfTheIntentIsAdoptedAndCountedOnce) {
  // The period's figure is the work ledger's, so the 6 already stands in the
  // item (4 of 10 left) and in the period (4 of 10 left): counted again as a
  // new spend, either would refuse it.
  env_.deps.budgets = std::make_shared<LedgerBudgets>(real_work_);
  for (bool brokered : {true, false}) {
    SCOPED_TRACE(brokered ? "brokered" : "plain");
    const std::string work_id = brokered ? "w1" : "w-plain";
    if (!brokered) OpenWork(work_id, 10);
    const types::EffectKey key{work_id, "echo"};
    // The reservation goes straight into the store, so the gateway has no hold or journal record
    // for it, just as after a process died.
    ASSERT_TRUE(real_work_->CommitForIntent("t1", work_id, 6, key, "int_fixture").has_value());
    ActionRequest req = Req("echo", work_id);
    req.amount_usd = 6;
    DecisionRun run = Run(req, brokered);
    run.facts.amount_at_risk = 6;
    run.facts.cap_id = "echo";
    run.facts.effect_key = key;
    run.cap_spec = steps_testing::Cap("echo", "1.0.0");
    // Resolved after the reservation was made, so the item the step sees already has 6 committed.
    run.resolved = *real_work_->Get("t1", work_id);
    EXPECT_TRUE(Gw()->DecideBudget(run).Continues());
    Result<HoldSet::Hold> held = Gw()->CommitDecisionBudget(run.req, run.facts);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_TRUE(held->Holds());
    // Adoption takes over the existing reservation: the total stays at 6, not 12, and the history
    // still shows one commit.
    EXPECT_EQ(real_work_->Get("t1", work_id)->committed_usd, 6);
    EXPECT_EQ(Commits(*real_work_, work_id), 1);
  }
}

// Each case breaks one condition for adoption, the owner or the amount, and is run for both a
// brokered and a plain decision.
TEST_F(BudgetStepTest, OnlyTheIntentsOwnReservationOfTheAmountIsAdopted) {
  struct Case {
    const char* work_id;
    double amount;      // left committed under the key
    const char* owner;  // its owner; empty: a plain commit
    bool brokered;      // the deciding run
  } cases[] = {
      {"another-intent", 6, "int_other", true},   {"plain-commit", 6, "", true},
      {"another-amount", 5, "int_fixture", true}, {"plain-another-intent", 6, "int_other", false},
      {"plain-plain-commit", 6, "", false},       {"plain-another-amount", 5, "int_fixture", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_id);
    const std::string work_id = c.work_id;
    OpenWork(work_id, 10);
    const types::EffectKey k{work_id, "echo"};
    Result<types::Work> left =
        *c.owner ? real_work_->CommitForIntent("t1", work_id, c.amount, k, c.owner)
                 : real_work_->Commit("t1", work_id, c.amount, k);
    ASSERT_TRUE(left.has_value()) << left.error().Message();
    ActionRequest req = Req("echo", work_id);
    req.amount_usd = 6;
    DecisionRun run = Run(req, c.brokered);
    run.facts.amount_at_risk = 6;
    run.facts.cap_id = "echo";
    run.facts.effect_key = k;
    run.cap_spec = steps_testing::Cap("echo", "1.0.0");
    run.resolved = *real_work_->Get("t1", work_id);
    // The work budget counts what was left, so the step refuses...
    StepVerdict v = Gw()->DecideBudget(run);
    // What was left plus the new 6 passes the budget of 10 in every case: 6 and 6 make 12, 5 and 6
    // make 11.
    ASSERT_TRUE(v.Refused());
    EXPECT_TRUE(base::Is(*v.err, ErrWorkBudget()));
    // ...and the commit meets the used key, as it always has.
    Result<HoldSet::Hold> held = Gw()->CommitDecisionBudget(run.req, run.facts);
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(base::Is(held.error(), ErrEffectAlreadyCommitted())) << held.error().Message();
    EXPECT_EQ(real_work_->Get("t1", work_id)->committed_usd, c.amount);
  }
}

// One reservation is followed through three states: held by a running decision, abandoned, then
// journaled. Only the middle one may be adopted.
TEST_F(BudgetStepTest, AHeldOrRecordedSpendIsNeverAdopted) {
  ActionRequest req = Req("echo", "w1");
  DecisionRun run = WorkRun(3, /*brokered=*/true);
  Result<HoldSet::Hold> first = Gw()->CommitDecisionBudget(run.req, run.facts);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->Holds());
  // The committing decision is still deciding: an identical one meets the
  // used key.
  EXPECT_FALSE(Gw()->AdoptableReservation(req, run.facts.effect_key, "int_fixture", 3));
  Result<HoldSet::Hold> during = Gw()->CommitDecisionBudget(run.req, run.facts);
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(base::Is(during.error(), ErrEffectAlreadyCommitted()));

  // Ended without a record, as when its process died: the next one adopts.
  *first = HoldSet::Hold();
  // This asks without committing, so the reservation is still unheld when the journal record is
  // written below.
  EXPECT_TRUE(Gw()->AdoptableReservation(req, run.facts.effect_key, "int_fixture", 3));

  // Once the journal holds the intent, the duplicate-intent paths answer it.
  journal::AuditRecord rec;
  rec.intent.intent_id = "int_fixture";
  rec.intent.tenant_id = "t1";
  rec.intent.actor_id = "a1";
  rec.intent.capability = "echo";
  rec.decision.allowed = true;
  rec.policy_bundle_id = "pb_1";
  rec.sealed_at = env_.clock.Now();
  ASSERT_TRUE(env_.journal->Record(rec).has_value());
  EXPECT_FALSE(Gw()->AdoptableReservation(req, run.facts.effect_key, "int_fixture", 3));
  Result<HoldSet::Hold> recorded = Gw()->CommitDecisionBudget(run.req, run.facts);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_TRUE(base::Is(recorded.error(), ErrEffectAlreadyCommitted()));
  // Three commits were attempted and one spend of 3 stands.
  EXPECT_EQ(real_work_->Get("t1", "w1")->committed_usd, 3);
  EXPECT_EQ(Commits(*real_work_, "w1"), 1);
}

}  // namespace
}  // namespace tevu::gateway
