// Brokered runs beside plain decisions of the same gateway and the same file
// journal, in the same run: a brokered run adds the dispatch claim and the
// outcome receipt to the decision's record, seal and grant. The executor does
// nothing. The counter "x_plain" is brokered runs per second / plain
// decisions per second (target: at least 0.5); "receipt_ms" is the time of
// one bare receipt append to the same journal, which a brokered run makes
// twice more than a decision.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/gateway/brokered.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class NoopExecutor final : public gateway::Executor {
 public:
  base::Result<gateway::Outcome> Execute(const base::Context*,
                                         const gateway::ExecutionRequest&) override {
    return gateway::Outcome{.executed = true, .rail_effect_id = "eff"};
  }
};

void BM_BrokeredBesideDecision(benchmark::State& state) {
  std::string dir = *base::fs::MkdirTemp("", "brokered-bench-*");
  gateway::testing::Env env;
  std::shared_ptr<journal::JournalStore> journal =
      *journal::NewFileStore(dir, fsutil::RealFileSystem());
  env.deps.journal = journal;
  env.deps.executor = std::make_shared<NoopExecutor>();
  types::Capability c;
  c.capability_id = "pay";
  c.version = "1.0.0";
  c.owner = "ops@example.com";
  (void)env.capabilities->Register(c);
  types::Scope scope{.capability = "*", .max_tier = types::RiskTier::kR4, .spend_cap_usd = 1000};
  (void)env.directory->UpsertActor(
      {.actor_id = "mgr-1", .kind = types::ActorKind::kHuman, .tenant_id = "acme"}, {});
  (void)env.directory->UpsertActor({.actor_id = "agent-1", .tenant_id = "acme", .sponsor = "mgr-1"},
                                   std::vector<types::Scope>{scope});
  (void)env.capabilities->BindScopes("acme", "agent-1", {scope});
  std::shared_ptr<gateway::Gateway> gw = env.Build();
  if (gw == nullptr) {
    state.SkipWithError("gateway refused");
    return;
  }
  gateway::ActionRequest action{
      .tenant_id = "acme", .actor_id = "agent-1", .capability = "pay", .amount_usd = 5};
  std::chrono::steady_clock::duration brokered_time{}, plain_time{}, receipt_time{};
  int64_t n = 0;
  for (auto _ : state) {
    // Distinct payloads give distinct intents, so neither path meets a duplicate.
    const std::string memo = R"({"n":)" + std::to_string(n) + "}";
    gateway::BrokeredRequest req{.action_request = action, .payload = {memo}};
    gateway::ActionRequest plain = action;
    plain.payload.bytes = R"({"plain":)" + std::to_string(n) + "}";
    auto a = std::chrono::steady_clock::now();
    gateway::BrokeredAnswer b = gw->HandleBrokered(nullptr, req);
    auto m = std::chrono::steady_clock::now();
    gateway::ActionAnswer p = gw->Handle(nullptr, plain);
    auto e = std::chrono::steady_clock::now();
    journal::Receipt unused;
    unused.receipt_id = "rcpt_bench_" + std::to_string(n);
    unused.intent_id = p.resp.intent_id;
    unused.tenant_id = "acme";
    unused.class_ = types::EffectClass::kMintedUnused;
    unused.issued_at = env.clock.Now();
    base::Result<void> appended = journal->RecordReceipt(unused);
    auto f = std::chrono::steady_clock::now();
    if (b.err || p.err || !p.resp.allowed || !appended) state.SkipWithError("a step was refused");
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(p);
    brokered_time += m - a;
    plain_time += e - m;
    receipt_time += f - e;
    ++n;
  }
  state.counters["brokered_per_s"] = n / Seconds(brokered_time);
  state.counters["plain_per_s"] = n / Seconds(plain_time);
  state.counters["receipt_ms"] = Seconds(receipt_time) * 1000 / n;
  state.counters["x_plain"] = Seconds(plain_time) / Seconds(brokered_time);
  (void)base::fs::RemoveAll(dir);
}
BENCHMARK(BM_BrokeredBesideDecision)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
