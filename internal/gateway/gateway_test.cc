/*
 * Checks how New validates and normalises a Deps, and how the resulting Gateway reads time,
 * reports decisions and recognises an absent executor. The tests start from an Env, whose deps
 * they alter before building, so each gateway reflects the deps as they stood at that moment.
 * Refusals are compared by full message text, which pins both the wording and which check fires
 * first. Values resolved inside a gateway are read through GatewayTestAccess, and the fixture's
 * clock keeps time comparisons exact.
 */
#include "internal/gateway/gateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/testing/fixture.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using testing::Env;

// Expected twice: when the journal is the last dependency dropped, and when Deps is entirely
// empty.
const std::string kJournal = "gateway: journal store is required";
const std::string kTransport =
    "gateway: a transport policy is selected by tenant and a route that carries no tenant claim "
    "has nothing to select one from; set Deps.Tenant to the tenant this gateway serves";

// Turns New's result into a comparable string: the error message on refusal, an empty string on
// success. A configuration that New wrongly accepts therefore shows up as a mismatch against the
// expected message.
std::string Refusal(const Deps& deps) {
  base::Result<std::shared_ptr<Gateway>> g = New(deps);
  return g ? std::string() : g.error().Message();
}

TEST(NewTest, RefusesMissingDependenciesInOrder) {
  Env env;
  const Deps full = env.deps;
  // Each case removes one more dependency from the front, so the refusal
  // named is the first still missing.
  struct Case {
    // A captureless lambda converts to this plain function pointer; it edits the Deps in place.
    void (*drop)(Deps&);
    std::string want;
  } cases[] = {
      {[](Deps& d) {
         d.transport = std::make_shared<const transport::Config>();
         d.tenant = "  ";
       },
       kTransport},
      {[](Deps& d) { d.allow_workless = false; },
       "gateway: a work store is required; without it every action is bounded per request and "
       "the aggregate bound on a unit of work cannot be enforced (set AllowWorkless only in "
       "tests)"},
      {[](Deps& d) { d.allow_unauthenticated = false; },
       "gateway: an Authenticator is required; set AllowUnauthenticated only in tests"},
      {[](Deps& d) { d.capabilities = nullptr; },
       "gateway: a capability registry is required; without it the tier enforced is the one the "
       "caller declares"},
      {[](Deps& d) { d.credentials = nullptr; }, "gateway: credential broker is required"},
      {[](Deps& d) { d.directory = nullptr; }, "gateway: directory registry is required"},
      {[](Deps& d) { d.policy = nullptr; }, "gateway: policy bundle is required"},
      {[](Deps& d) { d.journal = nullptr; }, kJournal},
  };
  // Declared outside the loop so that the damage accumulates. By the policy case, for example, the
  // directory, credentials and the rest are already gone, yet the policy message must win. The
  // table thus runs from the check made last, transport, to the one made first, journal; a new
  // check in New needs its case at the matching position.
  Deps d = full;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    c.drop(d);
    EXPECT_EQ(Refusal(d), c.want);
  }
  // With everything missing at once, the first check still decides the message.
  EXPECT_EQ(Refusal(Deps{}), kJournal);
}

// The refused values sit just outside the limits: 366 days against a maximum of 365, -1 day, and
// -1 nanosecond. The last case uses 0 days, which New accepts, so that the break-glass check is
// the one reached.
TEST(NewTest, RefusesLimitsOutOfBounds) {
  struct Case {
    int standing_days;
    Duration break_glass;
    std::string want;
  } cases[] = {
      {366, Duration(),
       "gateway: MaxStandingDays: maximum standing window of 366 day(s) exceeds the product "
       "maximum of 365 day(s); a standing grant must be re-attested, and a year is the longest "
       "window TEVU will issue"},
      {-1, Duration(),
       "gateway: MaxStandingDays: a negative maximum standing window is not a bound; nothing "
       "becomes permanent, so a deployment must name a finite one"},
      {0, Duration::FromNanos(-1), "gateway: MaxBreakGlassTTL cannot be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh fixture per case keeps one case's limits out of the next.
    Env env;
    env.deps.max_standing_days = c.standing_days;
    env.deps.max_break_glass_ttl = c.break_glass;
    EXPECT_EQ(Refusal(env.deps), c.want);
  }
}

TEST(NewTest, BindsTheClockIntoTheBrokerEvenWhenALimitIsRefused) {
  Env env;
  // The fixture's clock stands a year before the system clock, so a grant
  // stamped by it is live only on the fake clock.
  types::Grant g{.grant_id = "g1", .actor_id = "a1", .tenant_id = "t1", .capability = "crm"};
  g.issued_at = env.clock.Now();
  g.expires_at = g.issued_at.Add(Duration::kMinute);
  ASSERT_TRUE(env.broker->Mint(g));
  // Guards the final expectation: before New runs, the broker judges the one-minute grant by a
  // different clock and finds it expired. Without this step, a broker that ignored expiry would
  // also pass.
  ASSERT_FALSE(env.broker->Lookup("t1", "g1").has_value());
  env.deps.max_standing_days = 366;
  // 366 days is refused, but the clock must already have been bound by then, so the same grant
  // becomes visible below.
  ASSERT_FALSE(New(env.deps));
  EXPECT_TRUE(env.broker->Lookup("t1", "g1").has_value());
}

// Zero and negative durations both select the default, while a positive one is kept. Given -5ns,
// for instance, the execution timeout becomes 30 seconds and the approval TTL 24 hours; given one
// minute, both stay at one minute.
TEST(NewTest, ResolvesDefaults) {
  struct Case {
    Duration given;
    int standing_days;
    Duration want_break_glass;
    int want_standing;
  } cases[] = {
      {Duration(), 0, Duration::kMinute * 15, 365},
      {Duration::FromNanos(-5), 365, Duration::kMinute * 15, 365},
      {Duration::kMinute, 1, Duration::kMinute, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.String());
    Env env;
    env.deps.execution_timeout = c.given;
    env.deps.approval_ttl = c.given;
    env.deps.max_entitlement_ttl = c.given;
    env.deps.access_approval_ttl = c.given;
    env.deps.observation_window = c.given;
    env.deps.max_standing_days = c.standing_days;
    // Unlike the other durations, a negative break-glass TTL makes New fail, so the -5ns case
    // passes zero here and expects the 15-minute default.
    env.deps.max_break_glass_ttl = c.given < Duration() ? Duration() : c.given;
    std::shared_ptr<Gateway> g = env.Build();
    ASSERT_NE(g, nullptr);
    GatewayTestAccess::Limits l = GatewayTestAccess::LimitsOf(*g);
    const bool kept = c.given > Duration();
    EXPECT_EQ(l.execution_timeout, kept ? c.given : Duration::kSecond * 30);
    const Duration day = Duration::kHour * 24;
    EXPECT_EQ(l.approval_ttl, kept ? c.given : day);
    EXPECT_EQ(l.max_entitlement_ttl, kept ? c.given : day);
    EXPECT_EQ(l.access_approval_ttl, kept ? c.given : day);
    EXPECT_EQ(l.observation_window, kept ? c.given : day);
    EXPECT_EQ(l.max_break_glass_ttl, c.want_break_glass);
    EXPECT_EQ(l.max_standing_days, c.want_standing);
  }
}

// Surrounding spaces and tabs are removed before the tenant is stored. The same rule explains why
// a tenant of only blanks counts as unset in the refusal table.
TEST(NewTest, StoresTheTenantTrimmed) {
  Env env;
  env.deps.transport = std::make_shared<const transport::Config>();
  env.deps.tenant = "  acme \t";
  std::shared_ptr<Gateway> g = env.Build();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(GatewayTestAccess::LimitsOf(*g).tenant, "acme");
}

// An instant one second ahead of the clock yields zero rather than minus one second; one second
// behind yields exactly one second.
TEST(GatewayTest, SinceIsNeverNegative) {
  Env env;
  std::shared_ptr<Gateway> g = env.Build();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Since(env.clock.Now().Add(Duration::kSecond)), Duration());
  EXPECT_EQ(g->Since(env.clock.Now().Add(-Duration::kSecond)), Duration::kSecond);
}

// Keeps a copy of each event in call order, so that later changes to the caller's facts cannot
// alter what was recorded.
class RecordingObserver : public DecisionObserver {
 public:
  void DecisionRecorded(const DecisionEvent& e) override { events.push_back(e); }
  std::vector<DecisionEvent> events;
};

TEST(GatewayTest, ObserveReportsTheSealedRecord) {
  Env env;
  // Built before the observer is set, so it must stay quiet: assigning env.deps.observer
  // afterwards does not reach an existing gateway.
  std::shared_ptr<Gateway> silent = env.Build();
  ASSERT_NE(silent, nullptr);
  auto observer = std::make_shared<RecordingObserver>();
  env.deps.observer = observer;
  std::shared_ptr<Gateway> g = env.Build();
  ASSERT_NE(g, nullptr);

  journal::AuditRecord rec;
  rec.intent = journal::Intent{.intent_id = "int_1", .tenant_id = "t1", .actor_id = "a1"};
  rec.intent.capability = "crm";
  rec.intent.capability_version = "1.0.0";
  rec.intent.action = "invoke";
  rec.intent.work_id = "w1";
  rec.intent.payload_hash = "ph";
  rec.intent.amount_at_risk_usd = 12.5;
  rec.intent.sequence = 7;
  rec.decision.allowed = false;
  rec.decision.reason = "rule r1";
  rec.record_hash = "rh";
  rec.policy_bundle_id = "b1";
  DecisionFacts facts;
  facts.pending_approval_id = "ap-pending";
  // A non-zero offset is used so that the conversion to UTC can be observed.
  const base::Time at = base::Time::Unix(1768478400, 0).In(3600);

  silent->Observe(at, rec, facts);
  EXPECT_TRUE(observer->events.empty());
  g->Observe(at, rec, facts);
  // The pending id stays set, so the second event shows that approval_id takes precedence; the
  // first showed the pending id filling in when approval_id is empty.
  facts.approval_id = "ap-1";
  g->Observe(at, rec, facts);
  ASSERT_EQ(observer->events.size(), 2u);
  DecisionEvent want{.intent_id = "int_1",
                     .sequence = 7,
                     .record_hash = "rh",
                     .tenant_id = "t1",
                     .actor_id = "a1",
                     .capability = "crm",
                     .capability_version = "1.0.0",
                     .action = "invoke",
                     .allowed = false,
                     .reason = "rule r1",
                     .amount_at_risk_usd = 12.5,
                     .work_id = "w1",
                     .approval_id = "ap-pending",
                     .policy_bundle_id = "b1",
                     .payload_hash = "ph",
                     .at = at.UTC()};
  EXPECT_EQ(observer->events[0], want);
  // Checked separately, so the test does not depend on event equality comparing offsets as well as
  // instants.
  EXPECT_EQ(observer->events[0].at.Offset(), 0);
  want.approval_id = "ap-1";
  EXPECT_EQ(observer->events[1], want);
}

TEST(GatewayTest, NullExecutorIsAbsent) {
  class Counting : public Executor {
   public:
    base::Result<Outcome> Execute(const base::Context*, const ExecutionRequest&) override {
      return Outcome{};
    }
  };
  EXPECT_TRUE(IsNilExecutor(nullptr));
  // An empty pointer of a derived type converts to an empty Executor pointer and must count as
  // absent too.
  EXPECT_TRUE(IsNilExecutor(std::shared_ptr<Counting>()));
  EXPECT_FALSE(IsNilExecutor(std::make_shared<Counting>()));
}

}  // namespace
}  // namespace tevu::gateway
