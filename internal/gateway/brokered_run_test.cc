/*
 * Tests the brokered path from the in-process call up to real HTTP and killed processes. The
 * fixture puts fault-injecting wrappers around journal and broker and a counting executor behind
 * one gateway; a test sets its faults, sends a request and compares the answer, the executor's
 * call count and the receipts in the journal. The central rule under test is that identical
 * requests for one work item execute at most once. Retries, twenty parallel clients and a process
 * killed at the rail or before its write-ahead all check it. Dependencies must be in place before
 * Build, while faults on the shared fakes can be switched later.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/recorder.h"
#include "internal/base/http/server.h"
#include "internal/base/text/format.h"
#include "internal/connectors/connectors.h"
#include "internal/gateway/brokered.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/status.h"
#include "internal/gateway/testing/brokered_fakes.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/journal/journal.h"
#include "internal/work/file_store.h"
#include "internal/work/work.h"

namespace tevu::gateway {
namespace {

using testing::CountingExecutor;
using testing::FaultyJournal;
using ::testing::HasSubstr;
using testing::NoCancelWorkStore;
using testing::RevokingBroker;
using ::testing::StartsWith;
using types::EffectClass;

// A gateway with one agent that may broker "pay" (registered inline_bounded)
// and "report" (registered digest), a counting executor, and optionally a
// work item the agent is assigned to.
class BrokeredRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper sits in front of the fixture's own journal, so the gateway meets injected faults
    // while tests read the stored data behind them.
    journal_ = std::make_shared<FaultyJournal>(env_.journal);
    broker_ = std::make_shared<RevokingBroker>(env_.broker);
    env_.deps.journal = journal_;
    env_.deps.credentials = broker_;
    env_.deps.executor = executor_;
    work_ = std::make_shared<work::WorkStore>(std::make_unique<work::MemSink>(), &env_.clock);
    Register("pay", types::ResultMode::kInlineBounded);
    Register("report", types::ResultMode::kDigest);
    // The wildcard covers both capabilities, and the cap of 1000 is far above the 5 that Request
    // asks for, so neither gets in the way of the tests.
    types::Scope scope{.capability = "*", .max_tier = types::RiskTier::kR4, .spend_cap_usd = 1000};
    ASSERT_TRUE(
        env_.directory
            ->UpsertActor(
                {.actor_id = "mgr-1", .kind = types::ActorKind::kHuman, .tenant_id = "acme"}, {})
            .has_value());
    ASSERT_TRUE(env_.directory
                    ->UpsertActor({.actor_id = "agent-1", .tenant_id = "acme", .sponsor = "mgr-1"},
                                  std::vector<types::Scope>{scope})
                    .has_value());
    ASSERT_TRUE(env_.capabilities->BindScopes("acme", "agent-1", {scope}).has_value());
    // The default outcome executes without a body, so tests that do not care about results need no
    // setup of their own.
    executor_->SetOutcome(Outcome{.executed = true, .rail_effect_id = "eff-1"});
  }

  void Register(std::string id, types::ResultMode mode) {
    types::Capability c;
    c.capability_id = std::move(id);
    c.version = "1.0.0";
    c.owner = "ops@example.com";
    c.result_mode = mode;
    ASSERT_TRUE(env_.capabilities->Register(c).has_value());
  }

  // Builds from env_.deps as they stand, so a test that swaps the executor, journal or work store
  // has to do it before this call.
  void Build() {
    gw_ = env_.Build();
    ASSERT_NE(gw_, nullptr);
  }

  // Puts the open work item "w1" with the agent as assignee behind the gateway.
  void WithWork(std::shared_ptr<work::Store> store = nullptr) {
    ASSERT_TRUE(work_->Create(testing::OpenWork()).has_value());
    // A wrapper passed as `store` may stand in front of work_, which still holds the item and its
    // reservations.
    env_.deps.work = store ? store : work_;
  }

  // Equal arguments give equal requests, which is how the retry tests repeat an effect. With a
  // work id, a second request meets the claim or receipt of the first.
  static BrokeredRequest Request(std::string capability = "pay", std::string work_id = "") {
    return BrokeredRequest{.action_request = {.tenant_id = "acme",
                                              .actor_id = "agent-1",
                                              .work_id = std::move(work_id),
                                              .capability = std::move(capability),
                                              .amount_usd = 5},
                           .payload = {R"({"amount":5,"memo":"rent"})"}};
  }

  // Calls the gateway directly with a null context, so the authentication and body parsing of the
  // HTTP route are not part of these tests.
  BrokeredAnswer Run(const BrokeredRequest& req) { return gw_->HandleBrokered(nullptr, req); }

  // Reads the fixture's in-memory journal and not journal_, so injected read failures do not reach
  // it. Tests that reopen a file journal have to query that one themselves.
  std::vector<journal::Receipt> Receipts() {
    base::Result<std::vector<journal::Receipt>> r = env_.journal->Receipts("acme");
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<journal::Receipt>{};
  }

  // Maps an answer to the code the HTTP route would send, using the same DecisionStatus call.
  static int Status(const BrokeredAnswer& a) {
    return DecisionStatus(a.err, a.resp.action_response);
  }

  gateway::testing::Env env_;
  std::shared_ptr<FaultyJournal> journal_;
  std::shared_ptr<RevokingBroker> broker_;
  // Shared with the gateway, so a test can change the outcome or error between two requests
  // without building again.
  std::shared_ptr<CountingExecutor> executor_ = std::make_shared<CountingExecutor>();
  std::shared_ptr<work::WorkStore> work_;
  std::shared_ptr<Gateway> gw_;
};

// The plain success path: one request leads to one executor call and two receipts, the claim
// written before the dispatch and the outcome after it.
TEST_F(BrokeredRunTest, ExecutesOnceAndClosesWithAnExecutedReceipt) {
  Build();
  executor_->SetOutcome(Outcome{
      .executed = true,
      .rail_effect_id = "eff-1",
      .rail_confirmed = true,
      .response_digest = "sha256:aa",
      .result = ResultBody{.content_type = "application/json", .data = R"({"paid":true})"}});
  BrokeredAnswer a = Run(Request());
  ASSERT_FALSE(a.err.has_value()) << a.err->Message();
  EXPECT_EQ(Status(a), 200);
  const ActionResponse& r = a.resp.action_response;
  EXPECT_TRUE(r.allowed);
  EXPECT_FALSE(r.grant.grant_id.empty());
  EXPECT_EQ(executor_->Calls(), 1);
  EXPECT_EQ(executor_->LastRequest().payload, R"({"amount":5,"memo":"rent"})");
  // The executor must receive the very grant the caller is shown, which ties the dispatch to the
  // answer.
  EXPECT_EQ(executor_->LastRequest().grant_id, r.grant.grant_id);
  ASSERT_TRUE(a.resp.outcome.result.has_value());

  std::vector<journal::Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].execution_state, "claimed");
  EXPECT_EQ(receipts[0].effect, "dispatch_claimed");
  // A claim is classed as minted but unused because at that moment no effect has happened yet; the
  // outcome receipt is what states the execution.
  EXPECT_EQ(receipts[0].class_, EffectClass::kMintedUnused);
  EXPECT_EQ(receipts[0].grant_id, r.grant.grant_id);
  const journal::Receipt& outcome = receipts[1];
  EXPECT_EQ(outcome.class_, EffectClass::kExecuted);
  EXPECT_EQ(outcome.effect, "executed");
  EXPECT_EQ(outcome.effect_id, "eff-1");
  EXPECT_TRUE(outcome.rail_confirmed);
  // WriteOutcome hands the receipt builder a single `now`, and a confirmed effect carries the same
  // time in both fields.
  EXPECT_EQ(outcome.confirmed_at, outcome.issued_at);
  EXPECT_EQ(outcome.result_mode, "inline_bounded");
  // Counts the bytes of {"paid":true}: two braces, six for the quoted name, one colon and four for
  // the value make 13.
  EXPECT_EQ(outcome.result_bytes, 13);
  EXPECT_EQ(outcome.result_digest, "sha256:aa");
  // The answer carries the receipt as the journal chained it.
  EXPECT_EQ(a.resp.receipt, outcome);
  EXPECT_EQ(r.receipt, outcome);
  EXPECT_FALSE(outcome.receipt_hash.empty());
}

// Both cases fail in BrokeredAction, before Decide is called. That is why the journal must hold no
// record at all, not even one of a refusal.
TEST_F(BrokeredRunTest, RefusalsBeforeTheDecisionWriteNothing) {
  struct Case {
    std::string name;
    std::string embedded;
    std::string payload;
    std::string reason;
  } cases[] = {
      {"payloads differ", R"({"amount":6})", R"({"amount":5})",
       "gateway: invalid action request: set the payload on BrokeredRequest.Payload; the "
       "embedded ActionRequest.Payload is not the brokered payload"},
      {"guard refuses", "", R"({"amount":5,"callback_url":"https://x"})",
       "gateway: invalid action request: brokered payload names a destination, request shape or "
       "credential: destination field \"callback_url\""},
  };
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokeredRequest req = Request();
    // The first case embeds an amount of 6 against a brokered 5. The second leaves the embedded
    // payload blank, so the request gets past the comparison and fails at the route guard.
    req.action_request.payload.bytes = c.embedded;
    req.payload.bytes = c.payload;
    BrokeredAnswer a = Run(req);
    ASSERT_TRUE(a.err.has_value());
    EXPECT_EQ(Status(a), 400);
    EXPECT_EQ(a.resp.action_response.reason, c.reason);
    EXPECT_FALSE(a.resp.action_response.allowed);
  }
  base::Result<std::vector<journal::AuditRecord>> records = env_.journal->Records("acme", 0);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(executor_->Calls(), 0);

  // The same payload in both places, equal after trimming, is accepted.
  BrokeredRequest same = Request();
  // Leading spaces and a trailing newline are trimmed before the comparison, so this still counts
  // as the same payload.
  same.action_request.payload.bytes = "  " + same.payload.bytes + "\n";
  BrokeredAnswer a = Run(same);
  EXPECT_FALSE(a.err.has_value()) << a.err->Message();
  EXPECT_EQ(executor_->Calls(), 1);
}

TEST_F(BrokeredRunTest, WithoutExecutorNothingIsDecided) {
  // Has to happen before Build, which takes the dependencies as they are.
  env_.deps.executor = nullptr;
  Build();
  BrokeredAnswer a = Run(Request());
  ASSERT_TRUE(a.err.has_value());
  EXPECT_TRUE(base::Is(*a.err, ErrNoExecutor()));
  EXPECT_EQ(a.resp.action_response.reason, "no executor is configured; failing closed");
  // A missing executor is a fault of the service and not a verdict on the request, hence 503 where
  // refused decisions give 403.
  EXPECT_EQ(Status(a), 503);
  base::Result<std::vector<journal::AuditRecord>> records = env_.journal->Records("acme", 0);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

// The refusal is sealed, so the run does not stop at the decision: it skips the executor and still
// writes an outcome receipt, this time classed as denied.
TEST_F(BrokeredRunTest, ASealedRefusalEndsWithADeniedReceipt) {
  Build();
  BrokeredRequest req = Request("unregistered");
  BrokeredAnswer a = Run(req);
  EXPECT_EQ(Status(a), 403);
  EXPECT_FALSE(a.resp.action_response.allowed);
  EXPECT_EQ(executor_->Calls(), 0);
  std::vector<journal::Receipt> receipts = Receipts();
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().class_, EffectClass::kDenied);
  EXPECT_EQ(receipts.back().effect, "denied");
  EXPECT_EQ(a.resp.receipt, receipts.back());
}

// An executor that reports neither an effect nor an error has left the claim unused. The run
// cancels the claim so that a later attempt may execute, and still refuses this one.
TEST_F(BrokeredRunTest, NothingExecutedWithoutErrorSupersedesTheClaim) {
  Build();
  // Claims a confirmation without an execution, a contradiction the run resolves in favour of
  // `executed`; the last receipt is therefore unconfirmed.
  executor_->SetOutcome(Outcome{.executed = false, .rail_confirmed = true});
  BrokeredAnswer a = Run(Request());
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(Status(a), 403);
  EXPECT_EQ(a.resp.action_response.reason,
            "the executor did not confirm the effect; failing closed");
  EXPECT_THAT(a.err->Message(), HasSubstr("did not confirm the effect"));
  EXPECT_TRUE(a.resp.action_response.grant.grant_id.empty());
  std::vector<journal::Receipt> receipts = Receipts();
  // The three receipts are the claim, its cancellation by SupersedeUndispatched and the outcome,
  // in that order.
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0].execution_state, "claimed");
  EXPECT_EQ(receipts[1].execution_state, "not_dispatched");
  // The shared grant id shows that the cancellation belongs to this claim.
  EXPECT_EQ(receipts[1].grant_id, receipts[0].grant_id);
  EXPECT_EQ(receipts[2].class_, EffectClass::kMintedUnused);
  EXPECT_FALSE(receipts[2].rail_confirmed);
}

// ErrNotDispatched means the request never left, so claim and reservation are given back and the
// same request may run again. The last part shows that this ends once an execution succeeded.
TEST_F(BrokeredRunTest, NotDispatchedReleasesAndARetryExecutes) {
  WithWork();
  Build();
  // Wrapped with extra text, so the gateway has to recognise the error through base::Is or the
  // like and not by comparing messages.
  executor_->SetError(base::text::Errorf("%w: dial refused", connectors::ErrNotDispatched()));
  BrokeredAnswer a = Run(Request("pay", "w1"));
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(Status(a), 403);
  EXPECT_EQ(a.resp.action_response.reason, "execution failed; failing closed");
  EXPECT_TRUE(a.resp.action_response.grant.grant_id.empty());
  std::vector<journal::Receipt> receipts = Receipts();
  // The cancellation in the middle comes from ExecuteOnce: SupersedeUndispatched returns at once
  // when there is an execution error.
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0].execution_state, "claimed");
  EXPECT_EQ(receipts[1].execution_state, "not_dispatched");
  EXPECT_EQ(receipts[2].class_, EffectClass::kMintedUnused);
  base::Result<types::Work> w = work_->Get("acme", "w1");
  ASSERT_TRUE(w.has_value());
  // The 5 reserved for the attempt has been released; left committed, it would count against the
  // work item without any effect behind it.
  EXPECT_EQ(w->committed_usd, 0);

  // Takes the place of the earlier error, so the retry meets an executor that works.
  executor_->SetOutcome(Outcome{.executed = true});
  BrokeredAnswer retry = Run(Request("pay", "w1"));
  ASSERT_FALSE(retry.err.has_value()) << retry.err->Message();
  EXPECT_EQ(Status(retry), 200);
  // One call was the refused dial and the other the retry that executed.
  EXPECT_EQ(executor_->Calls(), 2);
  EXPECT_EQ(Receipts().back().class_, EffectClass::kExecuted);

  // Once executed, a retry is refused and never reaches the executor.
  BrokeredAnswer again = Run(Request("pay", "w1"));
  ASSERT_TRUE(again.err.has_value());
  EXPECT_EQ(Status(again), 409);
  EXPECT_TRUE(again.resp.action_response.grant.grant_id.empty());
  EXPECT_EQ(executor_->Calls(), 2);
}

// After a connection reset the effect may or may not have happened. The claim therefore stays, and
// a retry is refused rather than risking a second payment.
TEST_F(BrokeredRunTest, AnotherExecutorErrorKeepsTheClaimForEveryRetry) {
  WithWork();
  Build();
  executor_->SetError(base::Error::New("rail: connection reset after the request was sent"));
  BrokeredAnswer a = Run(Request("pay", "w1"));
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(Status(a), 403);
  EXPECT_THAT(a.err->Message(), StartsWith("gateway: brokered execution for intent "));
  EXPECT_THAT(a.err->Message(), HasSubstr(": rail: connection reset"));
  // The executor would succeed from here on, so a call count that stays at 1 proves that the claim
  // stopped the retry and not another failure.
  executor_->SetOutcome(Outcome{.executed = true});
  BrokeredAnswer retry = Run(Request("pay", "w1"));
  EXPECT_EQ(Status(retry), 409);
  EXPECT_EQ(executor_->Calls(), 1);
}

// The executor reports that nothing was dispatched, but this work store cannot cancel a
// reservation safely. The claim must then stay as well, since releasing it alone would leave the
// two out of step.
TEST_F(BrokeredRunTest, NoSafeCancellationKeepsTheClaim) {
  WithWork(std::make_shared<NoCancelWorkStore>(work_));
  Build();
  executor_->SetError(connectors::ErrNotDispatched());
  BrokeredAnswer a = Run(Request("pay", "w1"));
  ASSERT_TRUE(a.err.has_value());
  // The message keeps both causes, the executor's error first and the failed cancellation after
  // it.
  EXPECT_THAT(a.err->Message(),
              HasSubstr("connectors: the request was not dispatched; cancel unused reservation: "
                        "work store does not support safe reservation cancellation"));
  for (const journal::Receipt& r : Receipts()) EXPECT_NE(r.execution_state, "not_dispatched");
}

// The grant is minted with the decision and fails when it is presented. The sealed decision stays
// allowed, so the receipt says minted-unused and not denied.
TEST_F(BrokeredRunTest, AGrantRevokedBeforePresentationIsNeverExecuted) {
  Build();
  broker_->revoke_on_verify = true;
  BrokeredAnswer a = Run(Request());
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(Status(a), 403);
  EXPECT_EQ(a.resp.action_response.reason, "grant could not be verified; failing closed");
  EXPECT_TRUE(a.resp.action_response.grant.grant_id.empty());
  EXPECT_THAT(a.err->Message(), StartsWith("gateway: verify grant "));
  EXPECT_EQ(executor_->Calls(), 0);
  std::vector<journal::Receipt> receipts = Receipts();
  // One receipt, because the claim is written on the way to dispatch and the run never got that
  // far.
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].class_, EffectClass::kMintedUnused);
  // Neither a claim nor a cancellation: the outcome receipt leaves the execution state blank.
  EXPECT_EQ(receipts[0].execution_state, "");
}

TEST_F(BrokeredRunTest, UnreadableReceiptsRefuseAndDropTheGrant) {
  WithWork();
  Build();
  // Execute once so the retry is re-minted under the sealed intent, then make
  // the execution state unreadable for the run's own check.
  executor_->SetError(connectors::ErrNotDispatched());
  (void)Run(Request("pay", "w1"));
  // The decision's own look passes; the run's check cannot read.
  journal_->reads_before_failure = 1;
  // The decision mints a grant again for this retry, and the later check then fails. The
  // assertions below make sure that this fresh grant does not reach the caller.
  BrokeredAnswer a = Run(Request("pay", "w1"));
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(a.resp.action_response.reason, "existing receipts could not be read; failing closed");
  EXPECT_THAT(a.err->Message(), StartsWith("gateway: existing receipts for intent "));
  EXPECT_EQ(Status(a), 403);
  EXPECT_FALSE(a.resp.action_response.allowed);
  EXPECT_TRUE(a.resp.action_response.grant.grant_id.empty());
  // The single call is from the first run; the retry was refused before the executor.
  EXPECT_EQ(executor_->Calls(), 1);
}

// "report" is registered for digests, so a result body may not go to the caller. The effect itself
// stands: the answer is a refusal, yet the receipt still says executed.
TEST_F(BrokeredRunTest, ARefusedResultLeavesNoBodyNoMarkerAndStaysExecuted) {
  Build();
  executor_->SetOutcome(Outcome{.executed = true,
                                .rail_confirmed = true,
                                .response_digest = "sha256:bb",
                                .result = ResultBody{.content_type = "text/plain", .data = "x"}});
  BrokeredAnswer a = Run(Request("report"));
  ASSERT_TRUE(a.err.has_value());
  EXPECT_TRUE(base::Is(*a.err, ErrResultDelivery()));
  EXPECT_EQ(Status(a), 403);
  EXPECT_EQ(a.resp.action_response.reason,
            "the result could not be delivered to this caller; failing closed");
  EXPECT_FALSE(a.resp.outcome.result.has_value());
  // DropResult removes the body and the resource id but not this flag, so the caller can tell a
  // withheld result from an effect that did not take place.
  EXPECT_TRUE(a.resp.outcome.executed);
  const journal::Receipt r = Receipts().back();
  EXPECT_EQ(r.class_, EffectClass::kExecuted);
  // A refused delivery leaves the mode blank, so the receipt does not suggest that a result was
  // handed over.
  EXPECT_EQ(r.result_mode, "");
  EXPECT_FALSE(r.payload_returned);
  EXPECT_EQ(a.resp.receipt, r);
}

// The effect happens but its outcome receipt cannot be stored. The caller gets a refusal, and the
// claim left behind is what stops a second execution.
TEST_F(BrokeredRunTest, AnUnrecordableOutcomeFailsClosedAndKeepsTheClaim) {
  WithWork();
  Build();
  // Fails outcome receipts alone; the claim written before the dispatch still goes through, as the
  // single stored receipt below shows.
  journal_->fail_outcome_receipts = true;
  executor_->SetOutcome(
      Outcome{.executed = true, .result = ResultBody{.content_type = "text/plain", .data = "x"}});
  BrokeredAnswer a = Run(Request("pay", "w1"));
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(Status(a), 403);
  EXPECT_EQ(a.resp.action_response.reason, "outcome could not be recorded; failing closed");
  EXPECT_THAT(a.err->Message(), StartsWith("gateway: persist outcome receipt for intent "));
  EXPECT_TRUE(a.resp.action_response.grant.grant_id.empty());
  EXPECT_FALSE(a.resp.outcome.result.has_value());
  // The answer holds the receipt as it was built. The hash is added when the journal chains a
  // receipt, so an unstored one has none.
  EXPECT_TRUE(a.resp.receipt.receipt_hash.empty());
  std::vector<journal::Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].execution_state, "claimed");

  // With the journal working again, the 409 can only come from the claim that was kept.
  journal_->fail_outcome_receipts = false;
  BrokeredAnswer retry = Run(Request("pay", "w1"));
  EXPECT_EQ(Status(retry), 409);
  EXPECT_EQ(executor_->Calls(), 1);
}

// Serialises a request for the route tests. On failure it records a test failure and returns an
// empty body, which lets the caller carry on without a crash.
std::string Body(const BrokeredRequest& req) {
  base::Result<std::string> b = MarshalBrokeredRequest(req);
  EXPECT_TRUE(b.has_value());
  return b ? *b : "";
}

// Drives the route through a recorder without a socket, and parses the body back to show that the
// marshalled answer keeps result and receipt.
TEST_F(BrokeredRunTest, RouteAnswersTheBrokeredFormAndMarksADeliveredResult) {
  Build();
  executor_->SetOutcome(
      Outcome{.executed = true, .result = ResultBody{.content_type = "text/plain", .data = "ok"}});
  base::http::Handler h = gw_->Handler();
  base::http::ServerRequest r = base::http::NewTestRequest("POST", "/v1/brokered", Body(Request()));
  base::http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers().Get("Pragma"), "no-cache");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers().Get("X-TEVU-Latency-Ms").empty());
  base::Result<BrokeredResponse> back = ParseBrokeredResponse(w.body());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_TRUE(back->outcome.result.has_value());
  EXPECT_EQ(back->outcome.result->data, "ok");
  EXPECT_EQ(back->receipt.class_, EffectClass::kExecuted);

  // Without a result there is nothing to keep out of caches.
  executor_->SetOutcome(Outcome{.executed = true});
  // A digest capability is fine as long as the executor returns no body, so this answer is a 200
  // without the cache headers.
  base::http::ServerRequest r2 =
      base::http::NewTestRequest("POST", "/v1/brokered", Body(Request("report")));
  base::http::ResponseRecorder w2;
  h(w2, r2);
  EXPECT_EQ(w2.status(), 200);
  EXPECT_EQ(w2.headers().Get("Cache-Control"), "");
}

// Parsing fails before the identity check and the decision, so these answers come in the plain
// action form, without an outcome, and the executor stays idle.
TEST_F(BrokeredRunTest, RouteRefusesABodyThatIsNotABrokeredRequest) {
  Build();
  base::http::Handler h = gw_->Handler();
  struct Case {
    // The second body just overflows: 9223372036855 ms is 9223372036855000000 ns, which is 224193
    // more than the signed 64-bit maximum of 9223372036854775807.
    std::string body;
    std::string reason;
  } cases[] = {
      {R"({"tenant_id":"acme","url":"x"})",
       R"(request body is not a valid brokered request: json: unknown field \"url\")"},
      {R"({"tenant_id":"acme","grant_ttl_ms":9223372036855})",
       "request body is not a valid brokered request: gateway: grant_ttl_ms 9223372036855 does "
       "not fit a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::http::ServerRequest r = base::http::NewTestRequest("POST", "/v1/brokered", c.body);
    base::http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.status(), 400);
    // Matches the raw JSON text, which is why the expected reason spells the quotes around the
    // field name with backslashes.
    EXPECT_THAT(w.body(), HasSubstr(c.reason));
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr("outcome")));
    // The handler returns before it sets the latency header, because no decision was timed.
    EXPECT_EQ(w.headers().Get("X-TEVU-Latency-Ms"), "");
  }
  base::http::ServerRequest get = base::http::NewTestRequest("GET", "/v1/brokered", "");
  base::http::ResponseRecorder w;
  h(w, get);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(executor_->Calls(), 0);
}

// A status of 0 means that no response came back; callers accept only 200 and 409, so it shows up
// as a failure there.
struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// Builds its own transport and client for a call, so parallel threads share no connection state.
// An error on the way gives the default answer with status 0.
HTTPAnswer Post(const std::string& url, const std::string& body) {
  base::Result<std::unique_ptr<base::http::CurlTransport>> transport =
      base::http::CurlTransport::New({});
  if (!transport) return {};
  base::http::Client client(**transport);
  base::Result<base::http::Request> req = base::http::NewRequest("POST", url, body);
  if (!req) return {};
  // Far above the 300 ms the tests hold a call open, so a slow run is not mistaken for a lost
  // request, while a hung server still ends the test.
  req->deadline = base::http::Deadline(base::Duration::kSecond * 20);
  base::Result<base::http::Response> resp = client.Do(*req);
  if (!resp) return {};
  // Reads at most 1 MiB. If reading fails, the status is kept and the body is left empty.
  base::Result<std::string> text = base::http::ReadAll(*resp->body, 1 << 20);
  return {resp->status, text ? *text : ""};
}

// Sends the same request from twenty threads through a real server. One may execute; the others
// must be turned away with 409, at whatever step they meet the claim or the receipt.
TEST_F(BrokeredRunTest, TwentyIdenticalRequestsOverLoopbackExecuteOnce) {
  WithWork();
  Build();
  // The first call is held open so that the others arrive while it runs.
  executor_->SetOutcome(Outcome{.executed = true, .rail_effect_id = "eff-1"});
  executor_->SetDelay(std::chrono::milliseconds(300));
  base::Result<std::unique_ptr<base::http::Server>> server =
      base::http::Server::New(gw_->Handler(), {});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->Start().has_value());
  const std::string url = (*server)->Url("/v1/brokered");
  const std::string body = Body(Request("pay", "w1"));

  constexpr int kRequests = 20;
  // Sized up front, so a thread writes to its own element and the vector never grows; that makes a
  // lock unnecessary.
  std::vector<HTTPAnswer> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, i] { answers[i] = Post(url, body); });
  }
  // Joining comes before both the server stop and the checks: no request is cut off, and the
  // answers are complete when they are read.
  for (std::thread& t : threads) t.join();
  (*server)->Stop();

  EXPECT_EQ(executor_->Calls(), 1);
  int ok = 0;
  for (const HTTPAnswer& a : answers) {
    SCOPED_TRACE(a.body);
    if (a.status == 200) {
      ++ok;
      continue;
    }
    EXPECT_EQ(a.status, 409);
    // The text depends on how far a request got: the claim was taken when it tried to dispatch,
    // the executed receipt was already there, or the effect key was refused with a message
    // BrokeredRun does not write itself.
    EXPECT_THAT(
        a.body,
        ::testing::AnyOf(HasSubstr("this effect is already claimed; the retry was not dispatched"),
                         HasSubstr("this intent was already executed; a retry is refused, not "
                                   "repeated"),
                         HasSubstr("this effect key was already committed")));
  }
  // With one success, the other nineteen answers went through the 409 checks above.
  EXPECT_EQ(ok, 1);
  int claims = 0, executed = 0;
  for (const journal::Receipt& r : Receipts()) {
    if (r.execution_state == "claimed") {
      ++claims;
      EXPECT_EQ(r.class_, EffectClass::kMintedUnused);
      EXPECT_FALSE(r.grant_id.empty());
    }
    if (r.class_ == EffectClass::kExecuted) ++executed;
  }
  // Counting claims as well as executions shows that the losing requests did not leave claims of
  // their own behind.
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(executed, 1);
}

// The HTTP executor behind the gateway's executor seam: the registered
// endpoint and method, the brokered payload as the body.
class HTTPExecutorSeam final : public Executor {
 public:
  // Takes ownership of the connector executor but only refers to the registry, which has to
  // outlive this object.
  HTTPExecutorSeam(std::unique_ptr<connectors::Executor> http, const capability::Registry& reg)
      : http_(std::move(http)), reg_(reg) {}
  // Looks up the registered capability, builds the connector request from its method and endpoint,
  // and copies the connector's outcome field by field into the gateway's type.
  base::Result<Outcome> Execute(const base::Context*, const ExecutionRequest& req) override {
    std::optional<types::Capability> c = reg_.Get(req.capability_id, req.version);
    // Nothing has been sent at this point, and this error says so, which allows the gateway to
    // release the claim.
    if (!c) return connectors::ErrNotDispatched();
    connectors::Request r{.capability_id = req.capability_id,
                          .version = req.version,
                          .tenant_id = req.tenant_id,
                          .actor_id = req.actor_id,
                          .task_id = req.task_id,
                          .method = c->method,
                          .url = c->endpoint,
                          .body = req.payload,
                          .timeout = req.timeout};
    connectors::Execution run = http_->Execute(nullptr, r);
    if (!run.ok()) return *run.error;
    const connectors::Outcome& o = run.outcome;
    // The optional `result` is not filled, so the gateway sees the digest and the effect id but no
    // body to deliver.
    Outcome out{.executed = o.executed,
                .status_code = o.status_code,
                .rail_effect_id = o.rail_effect_id,
                .rail_confirmed = o.rail_confirmed,
                .latency_added = o.latency_added,
                .response_digest = o.response_digest,
                .result_resource_id = o.result_resource_id};
    return out;
  }

 private:
  std::unique_ptr<connectors::Executor> http_;
  const capability::Registry& reg_;
};

// Adapts the capability registry to the interface the connectors expect. It forwards lookups and
// copies nothing, so later registrations are visible through it.
class RegistryView final : public connectors::CapabilityRegistry {
 public:
  explicit RegistryView(const capability::Registry& reg) : reg_(reg) {}
  std::optional<types::Capability> Get(std::string_view id, std::string_view v) const override {
    return reg_.Get(id, v);
  }

 private:
  const capability::Registry& reg_;
};

// A credential source for a single test rail: Describe echoes the tenant and id it is asked for,
// and Open gives the same fixed string whatever the arguments.
class OneSecret final : public connectors::CredentialSource {
 public:
  base::Result<types::SecretRef> Describe(std::string_view tenant, std::string_view id) override {
    return types::SecretRef{
        .secret_ref_id = std::string(id), .tenant_id = std::string(tenant), .name = "rail key"};
  }
  base::Result<std::string> Open(std::string_view, std::string_view) override {
    return std::string("rail-secret-0123456789");
  }
};

// Repeats the race with the real HTTP executor and a loopback server as the rail, so that the
// single execution is counted where the effect takes place and not in a fake.
TEST_F(BrokeredRunTest, TwentyIdenticalRequestsReachALoopbackRailOnceThroughTheHTTPExecutor) {
  // Atomic because the rail's handler may run on several server threads at once.
  std::atomic<int> rail_calls{0};
  base::Result<std::unique_ptr<base::http::Server>> rail = base::http::Server::New(
      [&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
        (void)r.ReadBody(1 << 16);
        ++rail_calls;
        // Holds the first call open long enough for other requests to arrive while its claim is
        // still undecided.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        w.header().Set("Content-Type", "application/json");
        // The id is traced to the end of the test, where the executed receipt must carry it.
        w.header().Set("X-Effect-Id", "eff-rail-1");
        w.WriteHeader(200);
        (void)w.Write(R"({"paid":true})");
      },
      {});
  ASSERT_TRUE(rail.has_value()) << rail.error().Message();
  ASSERT_TRUE((*rail)->Start().has_value());
  types::Capability c;
  c.capability_id = "rail.pay";
  c.version = "1.0.0";
  c.owner = "ops@example.com";
  c.endpoint = (*rail)->Url("/pay");
  c.method = "POST";
  // The rail's port is known only once its server runs, so the capability is registered after
  // Start, with that loopback address as the allowed destination.
  c.egress_allowlist = {"127.0.0.1:" + std::to_string((*rail)->port())};
  c.secret_ref_id = "sec_1";
  c.inject = types::Injection::kHeader;
  c.inject_name = "X-Api-Key";
  ASSERT_TRUE(env_.capabilities->Register(c).has_value());

  // The executor is given pointers to these two objects, so both must stay alive for as long as
  // requests run.
  OneSecret secrets;
  RegistryView view(*env_.capabilities);
  base::Result<std::unique_ptr<connectors::Executor>> http =
      connectors::NewHTTPExecutor(&secrets, &view, {});
  ASSERT_TRUE(http.has_value()) << http.error().Message();
  // Takes the place of the counting executor; from here on rail_calls is the measure of
  // executions.
  env_.deps.executor = std::make_shared<HTTPExecutorSeam>(*std::move(http), *env_.capabilities);
  WithWork();
  Build();
  base::Result<std::unique_ptr<base::http::Server>> server =
      base::http::Server::New(gw_->Handler(), {});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->Start().has_value());
  const std::string url = (*server)->Url("/v1/brokered");
  const std::string body = Body(Request("rail.pay", "w1"));

  constexpr int kRequests = 20;
  std::vector<HTTPAnswer> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { answers[i] = Post(url, body); });
  }
  for (std::thread& t : threads) t.join();
  (*server)->Stop();
  (*rail)->Stop();

  EXPECT_EQ(rail_calls.load(), 1);
  int ok = 0, conflicts = 0;
  for (const HTTPAnswer& a : answers) {
    if (a.status == 200) ++ok;
    if (a.status == 409) ++conflicts;
    // Reports the body along with an unexpected status, since the counts below would only show
    // that a number is off.
    if (a.status != 200 && a.status != 409) ADD_FAILURE() << a.status << " " << a.body;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, kRequests - 1);
  int executed = 0;
  for (const journal::Receipt& r : Receipts()) {
    if (r.class_ == EffectClass::kExecuted) {
      ++executed;
      // The id has passed from the rail's response header through the connector's outcome and the
      // seam into the receipt.
      EXPECT_EQ(r.effect_id, "eff-rail-1");
      EXPECT_TRUE(r.rail_confirmed);
    }
  }
  EXPECT_EQ(executed, 1);
}

// Reports "rail" to the test, then never returns, as a rail call in flight
// when the process dies.
class StallingExecutor final : public Executor {
 public:
  // Needs no return value: the wait ends only with the death of the process, after the parent has
  // been told that the rail was reached.
  base::Result<Outcome> Execute(const base::Context*, const ExecutionRequest&) override {
    base::testing::ReportProgress("rail");
    base::testing::WaitToBeKilled();
  }
};

// The fixture's gateway in a serving process of its own, over a file journal
// and work store in a directory, for the tests that kill that process.
class ServingProcess final : public BrokeredRunTest {
 public:
  // GoogleTest declares this pure virtual; the empty body allows the fixture to be created by
  // hand, outside a registered test.
  void TestBody() override {}

  // Serves "pay" for "w1" with a rail that stalls; exits only on a failure.
  int StallAtTheRail(const std::string& dir) {
    // The framework does not run SetUp for an object made by hand, so the role calls it before it
    // replaces the stores.
    SetUp();
    auto journal = journal::NewFileStore(base::fs::Join(dir, "journal"), fsutil::RealFileSystem());
    auto work = work::NewFileStore(base::fs::Join(dir, "work"), fsutil::RealFileSystem());
    // The steps return different codes, 2 to 5, so the child's exit code tells which one failed.
    if (!journal || !work) return 2;
    std::shared_ptr<work::WorkStore> store = *std::move(work);
    // Creates the item in the store on disk, so that the parent finds it again when it reopens the
    // directory after the kill.
    if (!store->Create(testing::OpenWork())) return 3;
    env_.deps.journal = std::shared_ptr<journal::JournalStore>(*std::move(journal));
    env_.deps.work = store;
    env_.deps.executor = std::make_shared<StallingExecutor>();
    // Calls New directly and not Build, so that a failure can be turned into an exit code for the
    // parent.
    base::Result<std::shared_ptr<Gateway>> g = New(env_.deps);
    if (!g) return 4;
    (void)(*g)->HandleBrokered(nullptr, Request("pay", "w1"));
    return 5;  // never reached: the rail stalls
  }

  // Serves "pay" for "w1", brokered or plain, with a write-ahead that
  // reports "write-ahead" and never returns, as a process that dies right
  // after committing the spend; exits only on a failure.
  int StallAtTheWriteAhead(const std::string& dir, bool brokered) {
    SetUp();
    const BrokeredRequest req = Request("pay", "w1");
    auto journal = journal::NewFileStore(base::fs::Join(dir, "journal"), fsutil::RealFileSystem());
    auto work = work::NewFileStore(base::fs::Join(dir, "work"), fsutil::RealFileSystem());
    if (!journal || !work) return 2;
    std::shared_ptr<work::WorkStore> store = *std::move(work);
    if (!store->Create(testing::OpenWork())) return 3;
    // Wraps the file journal so that the hook runs before a record is passed on; a kill inside the
    // hook therefore leaves no record on disk.
    auto held = std::make_shared<FaultyJournal>(
        std::shared_ptr<journal::JournalStore>(*std::move(journal)));
    // By this time the spend is already committed to the work store, which is the very gap the
    // parent wants to catch.
    held->before_record = [](const journal::AuditRecord&) {
      base::testing::ReportProgress("write-ahead");
      base::testing::WaitToBeKilled();
    };
    env_.deps.journal = held;
    env_.deps.work = store;
    base::Result<std::shared_ptr<Gateway>> g = New(env_.deps);
    if (!g) return 4;
    // Both entry points make the same kind of decision, but the plain one has no execution after
    // it; the retry has to cope with either.
    if (brokered) {
      (void)(*g)->HandleBrokered(nullptr, req);
    } else {
      (void)(*g)->Handle(nullptr, req.action_request);
    }
    return 5;  // never reached: the write-ahead stalls
  }
};

// The stores are in `args[0]`.
TEVU_CHILD_ROLE(ServeWithAStallingRail) { return ServingProcess().StallAtTheRail(args[0]); }

// The stores are in `args[0]`; `args[1]` is "brokered" or "plain".
TEVU_CHILD_ROLE(ServeWithAStallingWriteAhead) {
  // Any second argument other than "brokered" selects the plain path.
  return ServingProcess().StallAtTheWriteAhead(args[0], args[1] == "brokered");
}

// A process dies while its rail call is in flight, so nobody knows whether the effect took place.
// The claim on disk must make a new process refuse the same request.
TEST_F(BrokeredRunTest, AClaimThatOutlivesAKilledProcessRefusesTheRetry) {
  base::testing::TempDir dir;
  base::testing::ProgressPipe rail("ServeWithAStallingRail", {dir.path()});
  // The claim precedes the dispatch, so once the rail has been reached the claim is already in the
  // journal.
  ASSERT_TRUE(rail.Await("rail")) << "the child never reached the rail";
  rail.Kill();
  // Checks for death by the kill and not by exit; otherwise an error code from the child could
  // pass for the crash under test.
  ASSERT_TRUE(rail.Wait().killed);

  // Re-opened after the kill, the same intent is refused and not executed.
  auto journal = journal::NewFileStore(dir.Join("journal"), fsutil::RealFileSystem());
  ASSERT_TRUE(journal.has_value()) << journal.error().Message();
  auto work = work::NewFileStore(dir.Join("work"), fsutil::RealFileSystem());
  ASSERT_TRUE(work.has_value()) << work.error().Message();
  std::shared_ptr<journal::JournalStore> reopened = *std::move(journal);
  // Only the stores come from the dead process. The executor is this fixture's own, so its zero
  // calls below speak for the retry alone.
  env_.deps.journal = reopened;
  env_.deps.work = std::shared_ptr<work::WorkStore>(*std::move(work));
  Build();
  BrokeredAnswer retry = Run(Request("pay", "w1"));
  ASSERT_TRUE(retry.err.has_value());
  EXPECT_EQ(Status(retry), 409) << retry.resp.action_response.reason;
  EXPECT_EQ(executor_->Calls(), 0);
  // The rail saw one call, from the killed process.
  EXPECT_EQ(rail.lines(), std::vector<std::string>{"rail"});
  // Asks the reopened journal, because Receipts() would read the in-memory one that this gateway
  // does not use.
  base::Result<std::vector<journal::Receipt>> receipts = reopened->Receipts("acme");
  ASSERT_TRUE(receipts.has_value());
  int claims = 0;
  for (const journal::Receipt& r : *receipts) claims += r.execution_state == "claimed";
  EXPECT_EQ(claims, 1);
}

// Counts the commit events in the item's history. The committed total alone would not reveal a
// spend that was taken, released and taken again.
int Commits(work::WorkStore& st) {
  base::Result<std::vector<work::Event>> h = st.History("acme", "w1");
  EXPECT_TRUE(h.has_value());
  int n = 0;
  for (const work::Event& e : h.value_or(std::vector<work::Event>{})) n += e.kind == "commit";
  return n;
}

// The action records of the tenant that carry `intent_id`.
int RecordsOf(journal::Store& j, std::string_view intent_id) {
  base::Result<std::vector<journal::AuditRecord>> all = j.Records("acme", 0);
  EXPECT_TRUE(all.has_value());
  int n = 0;
  for (const journal::AuditRecord& r : all.value_or(std::vector<journal::AuditRecord>{})) {
    // The comparison adds 1 for a match and 0 otherwise, so records of another kind or another
    // intent do not count.
    n += r.intent.kind == "action" && r.intent.intent_id == intent_id;
  }
  return n;
}

// Two identical requests overlap while the first has committed its spend but has no record yet.
// The second must get a conflict and not treat that reservation as its own, or both would go on to
// execute.
TEST_F(BrokeredRunTest, AnIdenticalRequestNeverAdoptsTheSpendOfOneStillDeciding) {
  WithWork();
  // The first decision stops inside its write-ahead, its spend committed.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false;  // guarded by mu
  std::atomic<bool> first{true};
  journal_->before_record = [&](const journal::AuditRecord& r) {
    // `exchange` returns true once, so only the first allowed record is held. The second request
    // passes through the hook freely; blocking it too would deadlock the test.
    if (!r.decision.allowed || !first.exchange(false)) return;
    std::unique_lock<std::mutex> l(mu);
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  Build();
  BrokeredAnswer a;
  std::thread t([&] {
    a = Run(Request("pay", "w1"));
    std::lock_guard<std::mutex> l(mu);
    reached = true;  // also when the hook was never reached
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits until the first decision is inside its write-ahead; starting the second request
    // earlier would leave the overlap to chance.
    cv.wait(l, [&] { return reached; });
  }
  BrokeredAnswer b = Run(Request("pay", "w1"));
  {
    std::lock_guard<std::mutex> l(mu);
    // Lets the first decision go on before any assertion is made. An early return with the thread
    // still joinable would terminate the test program.
    go = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_EQ(Status(a), 200) << a.resp.action_response.reason;
  EXPECT_EQ(Status(b), 409) << b.resp.action_response.reason;
  ASSERT_TRUE(b.err.has_value());
  EXPECT_TRUE(base::Is(*b.err, ErrEffectAlreadyCommitted())) << b.err->Message();
  EXPECT_EQ(executor_->Calls(), 1);
  // The total is 5 and not 10, and a single commit stands in the history, so the second request
  // left no spend behind.
  EXPECT_EQ(work_->Get("acme", "w1")->committed_usd, 5);
  EXPECT_EQ(Commits(*work_), 1);
  EXPECT_EQ(RecordsOf(*env_.journal, a.resp.action_response.intent_id), 1);
}

// Brokered or plain, a process killed after committing the spend and before
// writing it ahead leaves the intent's reservation and no record of it.
TEST_F(BrokeredRunTest, ARetryAfterAKillBetweenTheCommitAndTheWriteAheadIsDecidedAgain) {
  // A pass works on its own temporary directory and child process, so the plain case starts
  // without the stores of the brokered one.
  for (bool brokered : {true, false}) {
    SCOPED_TRACE(brokered ? "brokered" : "plain");
    const BrokeredRequest req = Request("pay", "w1");
    base::testing::TempDir dir;
    base::testing::ProgressPipe reached("ServeWithAStallingWriteAhead",
                                            {dir.path(), brokered ? "brokered" : "plain"});
    ASSERT_TRUE(reached.Await("write-ahead")) << "the child never reached the write-ahead";
    reached.Kill();
    ASSERT_TRUE(reached.Wait().killed);

    auto journal = journal::NewFileStore(dir.Join("journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(journal.has_value()) << journal.error().Message();
    auto work = work::NewFileStore(dir.Join("work"), fsutil::RealFileSystem());
    ASSERT_TRUE(work.has_value()) << work.error().Message();
    std::shared_ptr<journal::JournalStore> reopened = *std::move(journal);
    std::shared_ptr<work::WorkStore> store = *std::move(work);
    // What the kill left: the spend committed, no decision record.
    const types::EffectKey key{"w1", "pay"};
    base::Result<work::Reservation> left = store->LiveReservation("acme", "w1", key);
    ASSERT_TRUE(left.has_value()) << left.error().Message();
    // Confirms the starting point: the reservation of 5 is live although its process is gone.
    ASSERT_TRUE(left->live);
    ASSERT_EQ(left->amount, 5);
    base::Result<std::vector<journal::AuditRecord>> before = reopened->Records("acme", 0);
    ASSERT_TRUE(before.has_value());
    // No record means that the kill fell between commit and write-ahead. If one were found, the
    // retry would be testing a different situation.
    ASSERT_TRUE(before->empty());

    env_.deps.journal = reopened;
    env_.deps.work = store;
    Build();
    // The executor is shared by both passes, so the calls are compared with a baseline and not
    // with a fixed number.
    const int calls = executor_->Calls();
    std::string intent;
    if (brokered) {
      BrokeredAnswer retry = Run(req);
      // The retry succeeds here, unlike after a kill at the rail: without a record nothing was
      // dispatched, so deciding again cannot repeat an effect.
      ASSERT_EQ(Status(retry), 200)
          << retry.resp.action_response.reason << " / " << (retry.err ? retry.err->Message() : "");
      intent = retry.resp.action_response.intent_id;
      EXPECT_EQ(executor_->Calls(), calls + 1);
    } else {
      ActionAnswer retry = gw_->Handle(nullptr, req.action_request);
      ASSERT_EQ(DecisionStatus(retry.err, retry.resp), 200)
          << retry.resp.reason << " / " << (retry.err ? retry.err->Message() : "");
      ASSERT_TRUE(retry.resp.allowed);
      intent = retry.resp.intent_id;
      EXPECT_EQ(executor_->Calls(), calls);  // a plain decision executes nothing
    }
    EXPECT_EQ(RecordsOf(*reopened, intent), 1);
    // The killed process's reservation is the retry's own, counted once.
    base::Result<work::Reservation> own =
        store->LiveReservationForIntent("acme", "w1", key, intent);
    ASSERT_TRUE(own.has_value()) << own.error().Message();
    EXPECT_TRUE(own->live);
    EXPECT_EQ(own->amount, 5);
    // Still 5 with one commit: the retry took over the earlier spend, where a second commit would
    // have brought the total to 10.
    EXPECT_EQ(store->Get("acme", "w1")->committed_usd, 5);
    EXPECT_EQ(Commits(*store), 1);
  }
}

}  // namespace
}  // namespace tevu::gateway
