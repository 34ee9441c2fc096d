// The freeze store's read beside the raw work it is built on, in the same
// run: Get (open, bounded read, decode, re-seal and field checks) per second
// beside a raw open, read and SHA-256 of the same file. The counter
// "x_raw" is Get time / raw time (target: at most 5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/freeze/freeze.h"
#include "internal/hash/canonical.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_Get(benchmark::State& state) {
  std::string dir = *base::fs::MkdirTemp("", "freeze-bench-*");
  auto journal = journal::NewMemStore();
  auto st = *freeze::NewFileStore({.dir = dir, .journal = journal.get(), .bundle_id = "pb_1"},
                                  fsutil::RealFileSystem());
  // A record with both engage and lift fields and reasons of realistic size.
  const base::Time t0 = base::Time::Unix(1767225600, 0);
  (void)st->Engage("tenant-7", "op-17", "incident 42: " + std::string(200, 'e'), t0);
  (void)st->Lift("tenant-7", "op-18", "resolved: " + std::string(200, 'l'),
                 t0.Add(base::Duration::kHour));
  (void)st->Engage("tenant-7", "op-17", "incident 43: " + std::string(200, 'e'),
                   t0.Add(base::Duration::kHour * 2));
  const std::string path = freeze::FileStore::PathFor(dir, "tenant-7");
  std::chrono::steady_clock::duration get_time{}, raw_time{};
  int64_t n = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    auto got = st->Get("tenant-7");
    if (!got || !got->has_value()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
    auto b = std::chrono::steady_clock::now();
    auto data = base::fs::ReadFile(path);
    benchmark::DoNotOptimize(hash::SHA256Hex(*data));
    auto c = std::chrono::steady_clock::now();
    get_time += b - a;
    raw_time += c - b;
    ++n;
  }
  state.counters["gets_per_s"] = n / Seconds(get_time);
  state.counters["raw_per_s"] = n / Seconds(raw_time);
  state.counters["x_raw"] = Seconds(get_time) / Seconds(raw_time);
  (void)base::fs::RemoveAll(dir);
}
BENCHMARK(BM_Get)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
