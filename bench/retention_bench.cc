// Planning retention over a large journal beside the verified read-only open
// it starts from, measured in the same run: a 100,000-record tenant whose
// policy keeps the newest half. The counter "x_open" is plan time (the open
// and the plan) / open time (target: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/journal_fixture.h"
#include "internal/base/fs/fs.h"
#include "internal/journal/journal.h"
#include "internal/journal/retention.h"

namespace {

using namespace tevu;

void BM_PlanRetention(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string dir = *base::fs::MkdirTemp("", "retention-bench-*");
  bench::WriteTenant(dir, n);
  journal::RetentionPolicy policy;
  policy.policy_id = "ret-bench";
  policy.tenant_id = "tenant7";
  policy.max_records = n / 2;
  policy.reason = "benchmark";
  policy.authorised_by = "op-1";
  const base::Time now = base::Time::Unix(1767225600 + 86400, 0);
  std::chrono::steady_clock::duration open_time{}, plan_time{};
  int64_t removed = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto opened = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    if (!opened) state.SkipWithError(opened.error().Message().c_str());
    auto t1 = std::chrono::steady_clock::now();
    auto st = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    if (!st) state.SkipWithError(st.error().Message().c_str());
    auto [plan, planned] = journal::PlanRetention(st->get(), policy, now);
    if (!planned) state.SkipWithError(planned.error().Message().c_str());
    benchmark::DoNotOptimize(plan);
    auto t2 = std::chrono::steady_clock::now();
    removed = static_cast<int64_t>(plan.remove_records.size());
    open_time += t1 - t0;
    plan_time += t2 - t1;
  }
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["x_open"] = bench::Seconds(plan_time) / bench::Seconds(open_time);
  (void)base::fs::RemoveAll(dir);
}
BENCHMARK(BM_PlanRetention)
    ->Arg(100000)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
