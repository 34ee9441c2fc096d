/*
 * Tests a gateway's single-execution path with an executor whose result each test scripts. A
 * typical test seals an intent, mints its grant, calls Execute() and then compares the returned
 * error, the executor's call count and the receipts left in the journal. Together they pin one
 * rule: a claim receipt blocks later attempts on the same intent, unless the executor reports
 * ErrNotDispatched and any reservation can be released. Tests that change env_.deps call Build()
 * again, so that gw_ comes from the changed dependencies.
 */
#include "internal/gateway/brokered.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/connectors/connectors.h"
#include "internal/gateway/status.h"
#include "internal/gateway/testing/brokered_fakes.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/work/work.h"

namespace tevu::gateway {
namespace {

using testing::CountingExecutor;
using ::testing::HasSubstr;
using testing::NoCancelWorkStore;
using ::testing::StartsWith;
using types::EffectClass;

// A gateway over the fixture with a counting executor, one sealed allowed
// intent and a grant minted for it.
class ExecuteOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executor goes into the dependencies before the gateway is built from them. work_ is
    // created but not put there, so tests about reservations have to install it themselves.
    env_.deps.executor = executor_;
    work_ = std::make_shared<work::WorkStore>(std::make_unique<work::MemSink>(), &env_.clock);
    Build();
  }

  // Returns void because a failing ASSERT_* leaves the function with a plain return; SealIntent
  // and Reserve follow the same rule.
  void Build() {
    gw_ = env_.Build();
    ASSERT_NE(gw_, nullptr);
  }

  // Records and seals an allowed intent and mints its grant.
  void SealIntent(std::string intent_id, std::string work_id = "") {
    journal::AuditRecord rec;
    rec.intent.intent_id = intent_id;
    rec.intent.tenant_id = "acme";
    rec.intent.actor_id = "agent-1";
    rec.intent.capability = "pay";
    rec.intent.capability_version = "1.0.0";
    rec.intent.work_id = work_id;
    rec.decision.allowed = true;
    rec.decision.reason = "allowed by rule allow-all";
    rec.policy_bundle_id = "pb_0123456789abcdef";
    rec.sealed_at = env_.clock.Now();
    ASSERT_TRUE(env_.journal->Record(rec).has_value());
    // The sealed copy is kept, not rec, because Execute() passes it on and the claim receipt is
    // later compared with its record_hash.
    base::Result<journal::AuditRecord> sealed = env_.journal->Seal(intent_id);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    sealed_ = *sealed;
    // The id derives from the intent, so "int-a" gives "gr_int-a". Actor, tenant and capability
    // repeat the record's values, and the grant expires five minutes after the fixture clock's
    // current time.
    types::Grant g{.grant_id = "gr_" + intent_id,
                   .actor_id = "agent-1",
                   .tenant_id = "acme",
                   .capability = "pay",
                   .issued_at = env_.clock.Now(),
                   .expires_at = env_.clock.Now().Add(base::Duration::kMinute * 5)};
    base::Result<types::Grant> minted = env_.broker->Mint(g);
    ASSERT_TRUE(minted.has_value()) << minted.error().Message();
    grant_ = *minted;
    action_ = ActionRequest{.tenant_id = "acme",
                            .actor_id = "agent-1",
                            .task_id = "task-7",
                            .work_id = work_id,
                            .capability = "pay@1.0.0",
                            .payload = {R"({"amount":5})"}};
  }

  // Arguments come from members that SealIntent filled, so a second call is a retry of the same
  // intent under the same grant. It only reads those members, which lets several threads call it
  // together.
  ExecutionAttempt Execute() {
    return gw_->ExecuteOnce(nullptr, action_, sealed_, grant_, "1.0.0", "broker");
  }

  std::vector<journal::Receipt> Receipts() {
    // A failed read is reported without aborting and yields an empty list, so callers never
    // dereference a missing result.
    base::Result<std::vector<journal::Receipt>> r = env_.journal->Receipts("acme");
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<journal::Receipt>{};
  }

  gateway::testing::Env env_;
  std::shared_ptr<CountingExecutor> executor_ = std::make_shared<CountingExecutor>();
  std::shared_ptr<work::WorkStore> work_;
  std::shared_ptr<Gateway> gw_;
  journal::AuditRecord sealed_;
  types::Grant grant_;
  ActionRequest action_;
};

TEST_F(ExecuteOnceTest, ClaimsOnceCallsOnceAndRefusesTheNextAttempt) {
  SealIntent("int-a");
  executor_->SetOutcome(Outcome{.executed = true, .rail_effect_id = "eff-1"});
  ExecutionAttempt first = Execute();
  ASSERT_FALSE(first.err.has_value()) << first.err->Message();
  EXPECT_TRUE(first.outcome.executed);
  ASSERT_EQ(executor_->Calls(), 1);

  // Capability id and version arrive as separate fields, and the intent and grant ids travel with
  // the request.
  const ExecutionRequest req = executor_->LastRequest();
  EXPECT_EQ(req.capability_id, "pay");
  EXPECT_EQ(req.version, "1.0.0");
  EXPECT_EQ(req.tenant_id, "acme");
  EXPECT_EQ(req.actor_id, "agent-1");
  EXPECT_EQ(req.task_id, "task-7");
  EXPECT_EQ(req.intent_id, "int-a");
  EXPECT_EQ(req.grant_id, grant_.grant_id);
  EXPECT_EQ(req.timeout, base::Duration::kSecond * 30);
  EXPECT_EQ(req.payload, R"({"amount":5})");

  // A successful execution adds no further receipt: the claim is the only one, and its record_hash
  // ties it to the sealed record.
  std::vector<journal::Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  const journal::Receipt& claim = receipts[0];
  EXPECT_THAT(claim.receipt_id.str(), StartsWith("dispatch_"));
  EXPECT_EQ(claim.execution_state, "claimed");
  EXPECT_EQ(claim.effect, "dispatch_claimed");
  EXPECT_EQ(claim.class_, EffectClass::kMintedUnused);
  EXPECT_EQ(claim.grant_id, grant_.grant_id);
  EXPECT_EQ(claim.custody, "broker");
  EXPECT_EQ(claim.record_hash, sealed_.record_hash);
  EXPECT_EQ(claim.issued_at, env_.clock.Now().UTC());

  ExecutionAttempt second = Execute();
  ASSERT_TRUE(second.err.has_value());
  EXPECT_TRUE(base::Is(*second.err, ErrEffectAlreadyCommitted()));
  EXPECT_EQ(executor_->Calls(), 1);
  EXPECT_EQ(Receipts().size(), 1u);
}

TEST_F(ExecuteOnceTest, ConcurrentAttemptsReachTheExecutorOnce) {
  SealIntent("int-b");
  executor_->SetOutcome(Outcome{.executed = true});
  // The delay holds the winning call open, so the other threads tend to arrive while it is still
  // running rather than after it.
  executor_->SetDelay(std::chrono::milliseconds(20));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ExecutionAttempt a = Execute();
      if (a.err && base::Is(*a.err, ErrEffectAlreadyCommitted())) ++refused;
    });
  }
  // Joining first makes the final counts complete and keeps the captured locals alive while
  // threads use them. Of 8 attempts, 1 reaches the executor and 7 are refused.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(executor_->Calls(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST_F(ExecuteOnceTest, NotDispatchedIsCancelledSoARetryExecutes) {
  SealIntent("int-c");
  // Wrapped with %w, so the match must look through the added text to the underlying error.
  executor_->SetError(base::text::Errorf("%w: connection refused", connectors::ErrNotDispatched()));
  ExecutionAttempt first = Execute();
  ASSERT_TRUE(first.err.has_value());
  EXPECT_TRUE(base::Is(*first.err, connectors::ErrNotDispatched()));
  // The claim is not erased: receipt 0 is the claim and receipt 1 cancels it, with its own id but
  // the same grant.
  std::vector<journal::Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[1].execution_state, "not_dispatched");
  EXPECT_EQ(receipts[1].effect, "not_dispatched");
  EXPECT_EQ(receipts[1].grant_id, receipts[0].grant_id);
  EXPECT_NE(receipts[1].receipt_id, receipts[0].receipt_id);

  executor_->SetOutcome(Outcome{.executed = true});
  ExecutionAttempt retry = Execute();
  EXPECT_FALSE(retry.err.has_value());
  // The count includes the failed first call, so 2 means the retry really reached the executor.
  EXPECT_EQ(executor_->Calls(), 2);
}

TEST_F(ExecuteOnceTest, AnyOtherExecutorErrorKeepsTheClaim) {
  SealIntent("int-d");
  // After a timeout the effect may or may not have happened, so the claim must stand; repeating
  // the call could apply it twice.
  executor_->SetError(base::Error::New("rail: timed out after 30s"));
  ExecutionAttempt first = Execute();
  ASSERT_TRUE(first.err.has_value());
  EXPECT_EQ(first.err->Message(), "rail: timed out after 30s");
  ExecutionAttempt retry = Execute();
  ASSERT_TRUE(retry.err.has_value());
  EXPECT_TRUE(base::Is(*retry.err, ErrEffectAlreadyCommitted()));
  EXPECT_EQ(executor_->Calls(), 1);
  EXPECT_EQ(Receipts().size(), 1u);
}

TEST_F(ExecuteOnceTest, WithoutExecutorNothingIsClaimed) {
  env_.deps.executor = nullptr;
  Build();
  SealIntent("int-e");
  ExecutionAttempt a = Execute();
  ASSERT_TRUE(a.err.has_value());
  EXPECT_TRUE(base::Is(*a.err, ErrNoExecutor()));
  // An empty journal shows that the missing executor is detected before a claim is written.
  EXPECT_TRUE(Receipts().empty());
}

// A work item holding the intent's reservation on step "pay".
void Reserve(work::WorkStore& store, std::string_view intent_id) {
  ASSERT_TRUE(store.Create(testing::OpenWork()).has_value());
  // The tenant, work id and step must match what the gateway looks up later, so callers also pass
  // "w1" to SealIntent.
  base::Result<types::Work> c =
      store.CommitForIntent("acme", "w1", 5, types::EffectKey{"w1", "pay"}, intent_id);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
}

TEST_F(ExecuteOnceTest, NotDispatchedReleasesTheIntentsReservation) {
  env_.deps.work = work_;
  Build();
  Reserve(*work_, "int-f");
  SealIntent("int-f", "w1");
  executor_->SetError(connectors::ErrNotDispatched());
  ExecutionAttempt a = Execute();
  ASSERT_TRUE(a.err.has_value());
  base::Result<work::Reservation> r =
      work_->LiveReservationForIntent("acme", "w1", types::EffectKey{"w1", "pay"}, "int-f");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The lookup still succeeds after the release; only the live flag shows that the reservation no
  // longer holds.
  EXPECT_FALSE(r->live);
  EXPECT_EQ(Receipts().back().execution_state, "not_dispatched");
}

TEST_F(ExecuteOnceTest, AStoreThatCannotCancelSafelyKeepsTheClaim) {
  // The gateway sees the wrapper, while Reserve writes straight to the wrapped store, so the
  // reservation exists but cannot be cancelled through the gateway.
  env_.deps.work = std::make_shared<NoCancelWorkStore>(work_);
  Build();
  Reserve(*work_, "int-g");
  SealIntent("int-g", "w1");
  executor_->SetError(connectors::ErrNotDispatched());
  ExecutionAttempt a = Execute();
  ASSERT_TRUE(a.err.has_value());
  // Both causes are joined in one message, executor error first, and the result still matches
  // ErrNotDispatched.
  EXPECT_EQ(a.err->Message(),
            "connectors: the request was not dispatched; cancel unused reservation: work store "
            "does not support safe reservation cancellation");
  EXPECT_TRUE(base::Is(*a.err, connectors::ErrNotDispatched()));
  std::vector<journal::Receipt> receipts = Receipts();
  // With the reservation still held, no cancelling receipt is written, so the retry is refused
  // even though nothing was dispatched.
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].execution_state, "claimed");
  ExecutionAttempt retry = Execute();
  ASSERT_TRUE(retry.err.has_value());
  EXPECT_TRUE(base::Is(*retry.err, ErrEffectAlreadyCommitted()));
  EXPECT_EQ(executor_->Calls(), 1);
}

TEST_F(ExecuteOnceTest, PresentMintedGrantVerifiesForTheActor) {
  SealIntent("int-h");
  base::Result<types::Grant> ok = gw_->PresentMintedGrant(action_, grant_, "int-h");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->grant_id, grant_.grant_id);

  // A grant carrying only a capability, with no grant id, comes back unchanged instead of failing
  // verification.
  types::Grant unminted{.capability = "pay"};
  base::Result<types::Grant> same = gw_->PresentMintedGrant(action_, unminted, "int-h");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, unminted);

  // Revoking is the only change since the first successful call with this grant, so the failure
  // comes from the broker's current state, not from the grant's fields.
  ASSERT_TRUE(env_.broker->Revoke("acme", grant_.grant_id, "test").has_value());
  base::Result<types::Grant> revoked = gw_->PresentMintedGrant(action_, grant_, "int-h");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_THAT(revoked.error().Message(),
              StartsWith("gateway: verify grant " + grant_.grant_id + " for intent int-h: "));
}

}  // namespace
}  // namespace tevu::gateway
