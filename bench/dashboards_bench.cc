// Coverage and the adoption and spend dashboards of one tenant beside the
// verified open of the same journal directory, measured in the same run, at
// 10,000 and 100,000 records (sizes run in ascending order).
//   - "open_s": a read-only open of the directory (every line re-verified),
//     the least work any reader of the journal does first.
//   - "coverage_x_open": the coverage command (its open, a snapshot, the
//     reconciliation) / the open; limit 1.2.
//   - "adoption_x_open", "spend_x_open": the dashboard as the console
//     computes it per request over the open store (a snapshot, the coverage
//     split and the computation) / the open; limit 1.5.
//   - "<name>_ns_per_record" and, at the larger size, "<name>_growth": its
//     per-record cost / that at the smallest size (linear: about 1).
//   - "copy_read_x_open": the copying read of every record and receipt
//     that the pages made before they read snapshots, / the open.
//   - "coverage_cpu_x_open", "adoption_cpu_x_open": the same ratios in
//     processor time (every thread's), steadier than the wall clock on a
//     loaded machine.
// "busy" runs name one action in every record, so that each refusal has
// most of the journal as its retries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/console/dashboards/adoption.h"
#include "internal/console/dashboards/coverage_view.h"
#include "internal/console/dashboards/spend.h"
#include "internal/coverage/coverage.h"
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

// With `busy`, every record names one action (actor, work, effect key,
// capability, action), so one refusal's retries are most of the journal.
Tenant Build(int n, base::Time now, bool busy) {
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
    rec.intent.actor_id = busy ? "agent-0" : "agent-" + std::to_string(i % 13);
    rec.intent.capability = busy ? "crm.update@0" : "crm.update@" + std::to_string(i % 3);
    rec.intent.action = "update";
    rec.intent.work_id = busy ? "w0" : work;
    rec.intent.effect_key = busy ? "w0\x1fs0" : work + "\x1f" + step;
    if (i % 3 == 0) rec.intent.approval_id = "ap-" + std::to_string(i);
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
    if (r.rail_confirmed) t.rail.push_back({r.intent_id.str(), r.effect_id.str(), at, "rail"});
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

// Writes the tenant's records, receipts and head into `dir` as the file
// journal stores them (sealing through a file store would flush per line).
void WriteJournal(const Tenant& t, const std::string& dir) {
  journal::TenantView v = *t.journal->Snapshot(kTenant, 0);
  std::string records, receipts;
  for (const journal::AuditRecord& r : v.records) records += *base::json::Encode(r) + "\n";
  for (const journal::Receipt& r : v.receipts) receipts += *base::json::Encode(r) + "\n";
  (void)base::fs::WriteFile(journal::RecordPath(dir, kTenant), records, 0600);
  (void)base::fs::WriteFile(journal::ReceiptPath(dir, kTenant), receipts, 0600);
  const std::string head = "{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":" +
                           std::to_string(v.records.size()) + ",\"record_hash\":\"" +
                           v.records.back().record_hash +
                           "\",\"receipt_count\":" + std::to_string(v.receipts.size()) +
                           ",\"receipt_hash\":\"" + v.receipts.back().receipt_hash + "\"}\n";
  (void)base::fs::WriteFile(journal::HeadPath(dir, kTenant), head, 0600);
}

// Per-record cost by size and figure, for the larger run's growth.
std::map<std::string, std::map<int64_t, double>>& PerRecord() {
  static std::map<std::string, std::map<int64_t, double>> m;
  return m;
}

void BM_Dashboards(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool busy = state.range(1) != 0;
  const base::Time now = *base::Time::Parse(base::kRFC3339, "2026-03-01T10:00:00Z");
  Tenant t = Build(static_cast<int>(n), now, busy);
  const std::string dir = *base::fs::MkdirTemp("", "dashboards-*");
  WriteJournal(t, dir);
  t.journal.reset();
  const console::views::Window window = console::views::LastDays(now, 30);
  std::chrono::steady_clock::duration open{}, coverage{}, adoption{}, spend{}, copy{};
  std::clock_t open_cpu = 0, coverage_cpu = 0, adoption_cpu = 0;
  int64_t checksum = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    auto st = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    const std::clock_t c1 = std::clock();
    {
      // What the coverage command does after its open.
      journal::TenantView v = *(*st)->Snapshot(kTenant, 0);
      checksum += coverage::ReconcileDetailed(v.records, v.receipts, t.rail).report.decisions;
    }
    auto t2 = std::chrono::steady_clock::now();
    const std::clock_t c2 = std::clock();
    {
      auto cov = console::dashboards::CoverageWithin(*(*st)->Snapshot(kTenant, 1), t.rail, {}, {});
      console::dashboards::AdoptionInput in{.tenant_id = kTenant,
                                            .window = window,
                                            .records = std::move(cov->records),
                                            .receipts = std::move(cov->all_receipts),
                                            .rail = std::move(cov->all_rail)};
      checksum += console::dashboards::ComputeAdoption(in).coverage.decisions;
    }
    auto t3 = std::chrono::steady_clock::now();
    const std::clock_t c3 = std::clock();
    {
      auto cov = console::dashboards::CoverageWithin(*(*st)->Snapshot(kTenant, 1), t.rail, {}, {});
      console::dashboards::SpendInput in{.tenant_id = kTenant,
                                         .window = window,
                                         .now = now,
                                         .currency = "USD",
                                         .works = t.works,
                                         .history = t.history,
                                         .records = std::move(cov->records)};
      checksum += console::dashboards::ComputeSpend(in).allowed_decisions;
    }
    auto t4 = std::chrono::steady_clock::now();
    {
      // The copying read every page made before snapshots, for comparison.
      auto records = (*st)->Records(kTenant, 1);
      auto receipts = (*st)->Receipts(kTenant);
      checksum += static_cast<int64_t>(records->size() + receipts->size());
    }
    auto t5 = std::chrono::steady_clock::now();
    (void)(*st)->Close();
    copy += t5 - t4;
    open += t1 - t0;
    open_cpu += c1 - c0;
    coverage_cpu += c2 - c0;
    adoption_cpu += c3 - c2;
    coverage += t2 - t0;  // the command opens the journal itself
    adoption += t3 - t2;
    spend += t4 - t3;
  }
  benchmark::DoNotOptimize(checksum);
  (void)base::fs::RemoveAll(dir);
  const double iters = static_cast<double>(state.iterations());
  state.counters["open_s"] = Seconds(open) / iters;
  state.counters["coverage_s"] = Seconds(coverage) / iters;
  state.counters["adoption_s"] = Seconds(adoption) / iters;
  state.counters["spend_s"] = Seconds(spend) / iters;
  state.counters["coverage_x_open"] = Seconds(coverage) / Seconds(open);
  state.counters["adoption_x_open"] = Seconds(adoption) / Seconds(open);
  state.counters["spend_x_open"] = Seconds(spend) / Seconds(open);
  state.counters["copy_read_x_open"] = Seconds(copy) / Seconds(open);
  state.counters["coverage_cpu_x_open"] =
      static_cast<double>(coverage_cpu) / static_cast<double>(open_cpu);
  state.counters["adoption_cpu_x_open"] =
      static_cast<double>(adoption_cpu) / static_cast<double>(open_cpu);
  const std::pair<const char*, std::chrono::steady_clock::duration> figures[] = {
      {"open", open}, {"coverage", coverage}, {"adoption", adoption}, {"spend", spend}};
  for (const auto& [name, d] : figures) {
    const double per = Seconds(d) * 1e9 / iters / static_cast<double>(n);
    state.counters[std::string(name) + "_ns_per_record"] = per;
    std::map<int64_t, double>& by_size = PerRecord()[std::string(name) + (busy ? "/busy" : "")];
    by_size[n] = per;
    if (by_size.size() > 1 && by_size.begin()->first < n) {
      state.counters[std::string(name) + "_growth"] = per / by_size.begin()->second;
    }
  }
}
BENCHMARK(BM_Dashboards)
    ->ArgNames({"records", "busy"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
