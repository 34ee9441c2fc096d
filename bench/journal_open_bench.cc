// The journal's verified open and the readers over what it holds, beside the
// machine's limit for the same bytes, measured in the same run:
//   - BM_OpenVerify/N: a read-only open of one tenant of N records and N
//     receipts (all cores) beside a single-core streamed SHA-256 (1 MiB
//     buffer) of the same files. "x_sha256" = open time / hash time (limit
//     3); "us_per_record" and, on the largest size run,
//     "per_record_x_smallest" = its per-record cost / that of the smallest
//     size (limit 1.5); "peak_x_journal" = the open's peak memory growth /
//     the journal's bytes (limit 1.5), and "held_x_journal" what the open
//     store still holds once it is open, over the same bytes. On a loaded
//     machine "open_cpu_s" (the process's CPU time over all threads) beside
//     "sha256_cpu_s" tells the open's work from its wait for cores.
//   - BM_ReadersOverOpen/N: coverage over the opened records and receipts
//     beside the open itself; "coverage_x_open" (limit 2).
// Sizes run in ascending order: 10k and 100k always, 1M with
// TEVU_BENCH_LARGE=1 (about 1.7 GB of journal files under TMPDIR).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "bench/journal_open_fixture.h"
#include "internal/base/fs/fs.h"
#include "internal/coverage/coverage.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;

using bench::Seconds;
using Clock = std::chrono::steady_clock;

// The resident set now, in bytes (0 where /proc has none).
int64_t CurrentMemory() {
  base::Result<std::string> status = base::fs::ReadFile("/proc/self/status");
  if (!status) return 0;
  size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoll(status->c_str() + at + 6, nullptr, 10) * 1024;
}

double CpuSeconds(std::clock_t from, std::clock_t to) {
  return static_cast<double>(to - from) / CLOCKS_PER_SEC;
}

// Per-record open cost by size, for the largest run's comparison.
std::map<int64_t, double>& PerRecord() {
  static std::map<int64_t, double> m;
  return m;
}

void BM_OpenVerify(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string dir = *base::fs::MkdirTemp("", "journal-open-*");
  const bench::JournalFiles files = bench::WriteLargeTenant(dir, n);
  double open_s = 0, hash_s = 0, peak = 0, held = 0, open_cpu = 0, hash_cpu = 0;
  for (auto _ : state) {
    const int64_t before = CurrentMemory();
    bench::ResetPeakMemory();
    const std::clock_t c0 = std::clock();
    auto t0 = Clock::now();
    {
      auto st = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
      if (!st) {
        state.SkipWithError(st.error().Message().c_str());
        break;
      }
      peak = std::max(peak, static_cast<double>(bench::PeakMemory() - before));
      held = std::max(held, static_cast<double>(CurrentMemory() - before));
      auto t1 = Clock::now();
      open_cpu += CpuSeconds(c0, std::clock());
      open_s += Seconds(t1 - t0);
    }
    const std::clock_t c2 = std::clock();
    auto t2 = Clock::now();
    bench::StreamedSha256(files);
    hash_s += Seconds(Clock::now() - t2);
    hash_cpu += CpuSeconds(c2, std::clock());
  }
  const double rounds = static_cast<double>(state.iterations());
  const double per_record = open_s / rounds / static_cast<double>(n) * 1e6;
  PerRecord()[n] = per_record;
  state.counters["open_s"] = open_s / rounds;
  state.counters["sha256_s"] = hash_s / rounds;
  state.counters["x_sha256"] = open_s / hash_s;
  state.counters["open_cpu_s"] = open_cpu / rounds;
  state.counters["sha256_cpu_s"] = hash_cpu / rounds;
  state.counters["us_per_record"] = per_record;
  state.counters["journal_MB"] = static_cast<double>(files.bytes) / 1e6;
  state.counters["peak_x_journal"] = peak / static_cast<double>(files.bytes);
  state.counters["held_x_journal"] = held / static_cast<double>(files.bytes);
  if (PerRecord().size() > 1 && PerRecord().rbegin()->first == n) {
    state.counters["per_record_x_smallest"] = per_record / PerRecord().begin()->second;
  }
  (void)base::fs::RemoveAll(dir);
}

void BM_ReadersOverOpen(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string dir = *base::fs::MkdirTemp("", "journal-readers-*");
  (void)bench::WriteLargeTenant(dir, n);
  double open_s = 0, coverage_s = 0;
  int64_t checksum = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    auto t1 = Clock::now();
    (void)(*st)->View("tenant7", 0, [&checksum](const journal::TenantView& v) {
      coverage::Reconciliation rec = coverage::ReconcileDetailed(v.records, v.receipts, {});
      checksum += rec.report.decisions + rec.report.executed;
      return base::Result<void>();
    });
    auto t2 = Clock::now();
    open_s += Seconds(t1 - t0);
    coverage_s += Seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(checksum);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["open_s"] = open_s / rounds;
  state.counters["coverage_s"] = coverage_s / rounds;
  state.counters["coverage_x_open"] = coverage_s / open_s;
  (void)base::fs::RemoveAll(dir);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000);
  if (const char* large = std::getenv("TEVU_BENCH_LARGE"); large && std::string(large) == "1") {
    b->Arg(1000000);
  }
}

BENCHMARK(BM_OpenVerify)->Apply(Sizes)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadersOverOpen)
    ->Apply(Sizes)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
