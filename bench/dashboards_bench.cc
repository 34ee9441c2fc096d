// The adoption and spend dashboards of a 100,000-record tenant beside the raw
// read of the same records and receipts from the journal, measured in the
// same run. Each dashboard is timed as the console computes it per request:
// the journal read, the coverage split and the computation. The counters
// "adoption_x_raw" and "spend_x_raw" are dashboard time / raw read time
// (target: at most 5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/console/dashboards/adoption.h"
#include "internal/console/dashboards/coverage_view.h"
#include "internal/console/dashboards/spend.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;

constexpr char kTenant[] = "tenant7";

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A journal of n sealed records over the last 60 days: a tenth denied, the
// rest allowed, each allowed one answered by an executed receipt, every
// fifth of those confirmed by the rail and every seventh under pass-through
// custody.
struct Tenant {
  std::unique_ptr<journal::JournalStore> journal = journal::NewMemStore();
  std::vector<coverage::RailEvidence> rail;
  std::vector<types::Work> works;
  std::map<std::string, std::vector<work::Event>> history;
};

Tenant Build(int n, base::Time now) {
  Tenant t;
  const int kWorks = 100;
  for (int k = 0; k < kWorks; ++k) {
    types::Work w;
    w.work_id = "w" + std::to_string(k);
    w.tenant_id = kTenant;
    w.sponsor = "mgr-" + std::to_string(k % 7);
    w.assignee = "agent-" + std::to_string(k % 13);
    w.budget_usd = 1e6;
    t.works.push_back(w);
  }
  for (int i = 0; i < n; ++i) {
    const base::Time at = now.Add(base::Duration::kSecond * -(int64_t{60} * 86400 * i / n));
    const std::string work = "w" + std::to_string(i % kWorks);
    const std::string step = "s" + std::to_string(i);
    journal::AuditRecord rec;
    rec.intent.intent_id = "i" + std::to_string(i);
    rec.intent.tenant_id = kTenant;
    rec.intent.actor_id = "agent-" + std::to_string(i % 13);
    rec.intent.capability = "crm.update@" + std::to_string(i % 3);
    rec.intent.action = "update";
    rec.intent.work_id = work;
    rec.intent.effect_key = work + "\x1f" + step;
    rec.intent.amount_at_risk_usd = 1.25;
    rec.decision.allowed = i % 10 != 0;
    rec.decision.reason = rec.decision.allowed ? "allowed" : "work budget exceeded";
    rec.decision.decided_at = at;
    rec.policy_bundle_id = "bundle-1";
    (void)t.journal->Record(rec);
    (void)t.journal->Seal(rec.intent.intent_id);
    if (!rec.decision.allowed) continue;
    journal::Receipt r;
    r.intent_id = rec.intent.intent_id;
    r.tenant_id = kTenant;
    r.custody = i % 7 == 0 ? "pass_through" : "inline";
    r.class_ = types::EffectClass::kExecuted;
    r.effect_id = "eff-" + std::to_string(i);
    r.rail_confirmed = i % 5 == 0;
    r.issued_at = at;
    (void)t.journal->RecordReceipt(r);
    if (r.rail_confirmed) t.rail.push_back({r.intent_id, r.effect_id, at, "rail"});
    work::Event e;
    e.kind = "commit";
    e.effect_key = {work, step};
    e.amount_usd = 1.25;
    e.at = at;
    t.history[work].push_back(e);
    t.works[static_cast<size_t>(i % kWorks)].committed_usd += 1.25;
  }
  return t;
}

void BM_Dashboards(benchmark::State& state) {
  const base::Time now = *base::Time::Parse(base::kRFC3339, "2026-03-01T10:00:00Z");
  Tenant t = Build(static_cast<int>(state.range(0)), now);
  const console::views::Window window = console::views::LastDays(now, 30);
  std::chrono::steady_clock::duration raw{}, adoption{}, spend{};
  int64_t checksum = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      auto records = t.journal->Records(kTenant, 1);
      auto receipts = t.journal->Receipts(kTenant);
      checksum += static_cast<int64_t>(records->size() + receipts->size());
    }
    auto t1 = std::chrono::steady_clock::now();
    {
      auto cov = console::dashboards::CoverageWithin(*t.journal->Records(kTenant, 1),
                                                     *t.journal->Receipts(kTenant), t.rail, {}, {});
      console::dashboards::AdoptionInput in{.tenant_id = kTenant,
                                            .window = window,
                                            .records = std::move(cov->records),
                                            .receipts = std::move(cov->all_receipts),
                                            .rail = std::move(cov->all_rail)};
      checksum += console::dashboards::ComputeAdoption(in).coverage.decisions;
    }
    auto t2 = std::chrono::steady_clock::now();
    {
      auto cov = console::dashboards::CoverageWithin(*t.journal->Records(kTenant, 1),
                                                     *t.journal->Receipts(kTenant), t.rail, {}, {});
      console::dashboards::SpendInput in{.tenant_id = kTenant,
                                         .window = window,
                                         .now = now,
                                         .currency = "USD",
                                         .works = t.works,
                                         .history = t.history,
                                         .records = std::move(cov->records)};
      checksum += console::dashboards::ComputeSpend(in).allowed_decisions;
    }
    auto t3 = std::chrono::steady_clock::now();
    raw += t1 - t0;
    adoption += t2 - t1;
    spend += t3 - t2;
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["raw_read_s"] = Seconds(raw) / static_cast<double>(state.iterations());
  state.counters["adoption_s"] = Seconds(adoption) / static_cast<double>(state.iterations());
  state.counters["spend_s"] = Seconds(spend) / static_cast<double>(state.iterations());
  state.counters["adoption_x_raw"] = Seconds(adoption) / Seconds(raw);
  state.counters["spend_x_raw"] = Seconds(spend) / Seconds(raw);
}
BENCHMARK(BM_Dashboards)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
