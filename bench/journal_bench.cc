// The journal's write and open paths beside the raw work they are built on,
// measured in the same run:
//   - Record+Seal per second beside the raw fsync sequence of one append (a
//     durable line append and a durable head replacement); the counter
//     "ratio_to_raw" is raw time / journal time (target: at least 0.8).
// The verified open is measured in journal_open_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/journal_fixture.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hash/canonical.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;

using bench::Rec;
using bench::Seconds;

// One durable append and one durable whole-file replacement, as raw calls.
void RawAppend(const std::string& dir, const std::string& line, fsutil::AppendGuard& guard, int i) {
  (void)guard.AppendLineSync(dir, base::fs::Join(dir, "raw.jsonl"), line);
  std::string tmp = base::fs::Join(dir, ".raw.head.tmp-" + std::to_string(i));
  auto f = fsutil::RealFileSystem().Open(
      tmp,
      base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kExclusive,
      0600);
  (void)(*f)->Write(line.substr(0, 200));
  (void)(*f)->Sync();
  (void)(*f)->Close();
  (void)fsutil::RealFileSystem().Chmod(tmp, 0600);
  (void)fsutil::RealFileSystem().Rename(tmp, base::fs::Join(dir, "raw.head"));
  (void)fsutil::SyncDir(dir);
}

void BM_RecordSeal(benchmark::State& state) {
  std::string dir = *base::fs::MkdirTemp("", "journal-bench-*");
  std::string raw_dir = *base::fs::MkdirTemp("", "journal-raw-*");
  auto st = journal::NewFileStore(dir);
  std::string line = *base::json::Encode(Rec("x"));
  fsutil::AppendGuard guard;
  std::chrono::steady_clock::duration journal_time{}, raw_time{};
  int i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string id = "int-" + std::to_string(i);
    if (!(*st)->Record(Rec(id))) state.SkipWithError("record failed");
    benchmark::DoNotOptimize((*st)->Seal(id));
    auto t1 = std::chrono::steady_clock::now();
    RawAppend(raw_dir, line, guard, i);
    auto t2 = std::chrono::steady_clock::now();
    journal_time += t1 - t0;
    raw_time += t2 - t1;
    ++i;
  }
  state.counters["records_per_s"] = i / Seconds(journal_time);
  state.counters["raw_per_s"] = i / Seconds(raw_time);
  state.counters["ratio_to_raw"] = Seconds(raw_time) / Seconds(journal_time);
  (void)(*st)->Close();
  (void)base::fs::RemoveAll(dir);
  (void)base::fs::RemoveAll(raw_dir);
}
BENCHMARK(BM_RecordSeal)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
