/*
 * Checks the demo rails, the executor and bindings over them, and the counting broker, including
 * under concurrent calls. The fixture registers one brokered and one pass_through capability and
 * gives a real HTTP executor the in-memory rail as its transport, so requests end in a list the
 * tests can read. FixedSecret supplies the credential and can be switched to fail, which lets a
 * test stop an execution before it reaches the rail.
 */
#include "internal/demo/rail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry.h"
#include "internal/credentials/hmac_key_store.h"
#include "internal/demo/seams.h"

namespace tevu::demo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty auth leaves the header out altogether instead of setting it to an empty value.
base::http::Request Post(std::string_view url, std::string_view auth) {
  base::Result<base::http::Request> r = base::http::NewRequest("POST", url, "{}");
  EXPECT_TRUE(r);
  if (!auth.empty()) r->header.Set("Authorization", std::string(auth));
  return *r;
}

TEST(PlatformRail, NumbersEffectIdsAndRecordsEachCall) {
  PlatformRail rail;
  base::Result<base::http::Response> first = rail.RoundTrip(Post("https://rail.test/a", "k1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header.Get("X-Effect-Id"), "rail_eff_0001");
  EXPECT_EQ(*base::http::ReadAll(*first->body, 1 << 10), kPlatformRailBody);
  // Pins the size the header states for this body, which is also the Content-Length sent.
  EXPECT_EQ(kPlatformRailBody.size(), 34u);
  base::Result<base::http::Response> second = rail.RoundTrip(Post("https://rail.test/b", ""));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.Get("X-Effect-Id"), "rail_eff_0002");
  RailCalls calls = rail.Snapshot();
  EXPECT_EQ(calls.count, 2u);
  // The call without the header still has an entry, so the positions match those of the URLs.
  EXPECT_THAT(calls.auths, ElementsAre("k1", ""));
  EXPECT_THAT(rail.Urls(), ElementsAre("https://rail.test/a", "https://rail.test/b"));
}

TEST(ActorRail, ConfirmedOutcomesWithTheirOwnCounter) {
  PlatformRail platform;
  // One platform call goes first: if the two rails shared a counter, the actor's first id would
  // end in 0002.
  ASSERT_TRUE(platform.RoundTrip(Post("https://rail.test/a", "")));
  ActorRail actor;
  gateway::Outcome o = actor.Call({.intent_id = "int_1"});
  // The whole outcome is compared, so the fields not named here must hold their defaults: no added
  // latency, no result and no result resource id.
  EXPECT_EQ(o,
            (gateway::Outcome{
                .executed = true,
                .status_code = 200,
                .rail_effect_id = "actor_rail_eff_0001",
                .rail_confirmed = true,
                .response_digest = base::encoding::HexEncode(base::crypto::Sha256(kActorRailBody)),
            }));
  EXPECT_EQ(kActorRailBody.size(), 32u);
  EXPECT_EQ(actor.Call({.intent_id = "int_2"}).rail_effect_id, "actor_rail_eff_0002");
  EXPECT_EQ(actor.Count(), 2u);
}

// A credential source that gives the same secret for whatever tenant and id it is asked about, or
// refuses both operations while `fail` is set.
class FixedSecret final : public connectors::CredentialSource {
 public:
  base::Result<types::SecretRef> Describe(std::string_view tenant, std::string_view id) override {
    if (fail) return base::Error::New("custody is sealed");
    return types::SecretRef{
        .secret_ref_id = std::string(id), .tenant_id = std::string(tenant), .name = "rail key"};
  }
  base::Result<std::string> Open(std::string_view, std::string_view) override {
    if (fail) return base::Error::New("custody is sealed");
    return std::string("rail-secret-0123456789");
  }
  // Atomic, so a test may change it while executor threads read it.
  std::atomic<bool> fail{false};
};

// The platform executor over a real HTTP executor and the platform rail.
class PlatformExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(caps_->Register(Capability("rail.pay", types::CustodyKind::kInline)));
    ASSERT_TRUE(caps_->Register(Capability("rail.watch", types::CustodyKind::kPassThrough)));
    // With rail_ as the transport, requests are answered in process and none goes to the network.
    base::Result<std::unique_ptr<connectors::Executor>> http =
        connectors::NewHTTPExecutor(&secrets_, &view_, {.transport = rail_});
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty exec_.
    ASSERT_TRUE(http) << http.error().Message();
    http_ = *std::move(http);
    exec_ = std::make_unique<PlatformExecutor>(*caps_, *http_, clock_);
  }

  static types::Capability Capability(std::string id, types::CustodyKind custody) {
    types::Capability c;
    c.capability_id = std::move(id);
    c.version = "1.0.0";
    c.owner = "ops@example.com";
    c.endpoint = "https://rail.example.test/pay";
    c.method = "POST";
    c.egress_allowlist = {"rail.example.test"};
    c.custody = custody;
    // Only a brokered capability names a secret and a place to inject it. The header chosen is the
    // one PlatformRail records, so the tests can see the injected value.
    if (custody != types::CustodyKind::kPassThrough) {
      c.secret_ref_id = "sec_1";
      c.inject = types::Injection::kHeader;
      c.inject_name = "Authorization";
    }
    return c;
  }

  // The version has to equal the one registered by Capability() above, since the lookup uses both
  // id and version.
  static gateway::ExecutionRequest Req(std::string cap, std::string intent) {
    return {.capability_id = std::move(cap),
            .version = "1.0.0",
            .tenant_id = "acme",
            .actor_id = "agent-1",
            .task_id = "t1",
            .intent_id = std::move(intent),
            .timeout = base::Duration::kSecond * 5,
            .payload = "{}"};
  }

  // The order of these members matters. view_ is built from caps_, so caps_ comes first;
  // destruction runs backwards, so exec_ goes before the clock, registry and HTTP executor it
  // refers to.
  base::FakeClock clock_{base::Time::Unix(1768478400, 0)};
  std::shared_ptr<capability::MemRegistry> caps_ = capability::NewMemRegistry();
  RegistryView view_{*caps_};
  FixedSecret secrets_;
  std::shared_ptr<PlatformRail> rail_ = std::make_shared<PlatformRail>();
  std::unique_ptr<connectors::Executor> http_;
  std::unique_ptr<PlatformExecutor> exec_;
};

TEST_F(PlatformExecutorTest, ExecutesThroughTheRailAndKeepsEvidence) {
  EXPECT_THAT(exec_->RailEvidence(), IsEmpty());
  base::Result<gateway::Outcome> o = exec_->Execute(nullptr, Req("rail.pay", "int_1"));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->executed);
  EXPECT_TRUE(o->rail_confirmed);
  EXPECT_EQ(o->rail_effect_id, "rail_eff_0001");
  EXPECT_FALSE(o->result.has_value());
  // The request carried no credential, so this value shows that the HTTP executor opened the
  // secret and injected it. A single element also shows that one call was sent.
  EXPECT_THAT(rail_->Snapshot().auths, ElementsAre("rail-secret-0123456789"));
  // Kept across the second execution below to show that it is a copy.
  std::vector<coverage::RailEvidence> held = exec_->RailEvidence();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].intent_id, "int_1");
  EXPECT_EQ(held[0].rail_effect_id, "rail_eff_0001");
  // Exact equality works because nothing moves the fake clock in this test.
  EXPECT_EQ(held[0].confirmed_at, clock_.Now());
  EXPECT_EQ(held[0].source, kPlatformEvidenceSource);
  ASSERT_TRUE(exec_->Execute(nullptr, Req("rail.pay", "int_2")));
  EXPECT_EQ(held.size(), 1u) << "a copy handed out does not grow";
  EXPECT_EQ(exec_->RailEvidence().size(), 2u);
}

TEST_F(PlatformExecutorTest, RefusalsSendNothingAndRecordNothing) {
  struct Case {
    std::string name;
    gateway::ExecutionRequest req;
    bool fail_custody;
    std::string message;  // empty: only that it failed
  };
  // The first two refusals are worded by PlatformExecutor and compared in full. The third comes
  // from the HTTP executor when custody fails, so only the failure itself is checked.
  const std::vector<Case> cases = {
      {"pass_through", Req("rail.watch", "int_1"), false,
       "platform demo: capability \"rail.watch\" declares pass_through custody; TEVU holds no "
       "credential and does not broker it -- the actor calls its own rail and reports through "
       "POST /v1/observe"},
      {"not registered", Req("rail.nope", "int_1"), false,
       "platform demo: capability \"rail.nope\" version \"1.0.0\" is not registered"},
      {"execution fails", Req("rail.pay", "int_1"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, so no case inherits the setting of the one before.
    secrets_.fail = c.fail_custody;
    base::Result<gateway::Outcome> o = exec_->Execute(nullptr, c.req);
    ASSERT_FALSE(o);
    if (!c.message.empty()) {
      EXPECT_EQ(o.error().Message(), c.message);
    }
    // The cases share one rail and one executor, so both must still be empty after each of them.
    EXPECT_EQ(rail_->Snapshot().count, 0u);
    EXPECT_THAT(exec_->RailEvidence(), IsEmpty());
  }
  // Either id missing is enough for the entry to be dropped without an error.
  exec_->Record("int_1", "", "src");
  exec_->Record("", "eff", "src");
  EXPECT_THAT(exec_->RailEvidence(), IsEmpty());
}

TEST_F(PlatformExecutorTest, BindingsFollowTheRegistry) {
  PlatformBindings bindings(*caps_);
  std::optional<types::CapabilityBinding> b = bindings.Binding("any", "rail.pay", "1.0.0");
  ASSERT_TRUE(b);
  // The helper sets no connector, so kHTTP is what a capability that leaves it unset yields.
  EXPECT_EQ(*b, (types::CapabilityBinding{.custody = types::CustodyKind::kInline,
                                          .connector = types::ConnectorKind::kHTTP,
                                          .secret_ref_id = "sec_1",
                                          .inject = types::Injection::kHeader,
                                          .inject_name = "Authorization",
                                          .endpoint = "https://rail.example.test/pay",
                                          .method = "POST"}));
  // The id is registered but this version is not, and no other version is offered in its place.
  EXPECT_FALSE(bindings.Binding("any", "rail.pay", "2.0.0"));
}

types::Grant MintableGrant(int i) {
  // The brokers in these tests are not given the fixture's fake clock, so the grant's one-minute
  // life is counted from the system clock.
  const base::Time now = base::SystemClockInstance().Now();
  return types::Grant{.grant_id = "gr_" + std::to_string(i),
                      .actor_id = "agent-1",
                      .tenant_id = "acme",
                      .capability = "rail.pay",
                      .issued_at = now,
                      .expires_at = now.Add(base::Duration::kMinute)};
}

TEST(CountingBroker, CountsRefusedMintsToo) {
  // Declared before the broker, which gets a plain pointer to it, so that the key store is
  // destroyed last.
  std::unique_ptr<credentials::HMACKeyStore> keys = credentials::NewHMACKeyStore();
  ASSERT_TRUE(keys->Generate("default"));
  CountingBroker broker(credentials::NewMemBroker(keys.get()));
  EXPECT_TRUE(broker.Mint(MintableGrant(1)));
  // The inner broker refuses an empty grant, yet it counts: one accepted and one refused make 2.
  EXPECT_FALSE(broker.Mint(types::Grant{}));
  EXPECT_EQ(broker.MintCount(), 2);
  EXPECT_TRUE(broker.Lookup("acme", "gr_1"));
  EXPECT_NE(broker.WrappedBroker(), nullptr);
}

TEST_F(PlatformExecutorTest, ConcurrentCallsKeepExactCounts) {
  std::unique_ptr<credentials::HMACKeyStore> keys = credentials::NewHMACKeyStore();
  ASSERT_TRUE(keys->Generate("default"));
  CountingBroker broker(credentials::NewMemBroker(keys.get()));
  // 8 threads of 25 calls make the 200 executions and 200 mints expected at the end.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each call its own number from 0 to 199; thread 3 at i = 4 gets 3 * 25 + 4 = 79.
        // Intent and grant ids therefore never repeat.
        const int n = t * kEach + i;
        // Failures are counted and asserted after the join, since a fatal assertion here would
        // leave only this lambda. The evidence and snapshot read next are thrown away; they are
        // there to run while other threads append.
        if (!exec_->Execute(nullptr, Req("rail.pay", "int_" + std::to_string(n)))) ++failures;
        (void)exec_->RailEvidence();
        (void)rail_->Snapshot();
        if (!broker.Mint(MintableGrant(n))) ++failures;
      }
    });
  }
  // No result is read until all threads have ended, so the totals below are final.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rail_->Snapshot().count, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(broker.MintCount(), kThreads * kEach);
  std::vector<coverage::RailEvidence> held = exec_->RailEvidence();
  ASSERT_EQ(held.size(), static_cast<size_t>(kThreads * kEach));
  // A set drops duplicates, so equal sizes mean that no two executions were given the same effect
  // id.
  std::set<std::string> effects;
  for (const coverage::RailEvidence& e : held) effects.insert(e.rail_effect_id);
  EXPECT_EQ(effects.size(), held.size()) << "every call has its own effect id";
  // The last of the 200 numbers, padded to four digits.
  EXPECT_TRUE(effects.contains("rail_eff_0200"));
}

}  // namespace
}  // namespace tevu::demo
