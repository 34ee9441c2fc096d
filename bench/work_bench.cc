// The work store's write and open paths beside the raw work they are built on,
// measured in the same run:
//   - Commit per second beside the raw fsync sequence of one change (a
//     durable line append and a durable head replacement); the counter
//     "ratio_to_raw" is raw time / store time (target: at least 0.8).
//   - Opening a 100,000-record tenant with full verification and replay
//     beside raw SHA-256 over the same file; the counter "x_raw_hash" is open
//     time / hash time (target: at most 15).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hash/canonical.h"
#include "internal/work/file_store.h"

namespace {

using namespace tevu;

types::Work Item(const std::string& id) {
  types::Work w;
  w.work_id = id;
  w.tenant_id = "tenant7";
  w.title = "Refund order 4711 for the customer";
  w.state = types::WorkState::kOpen;
  w.sponsor = "mgr-1";
  w.budget_usd = 1e12;
  return w;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One durable append and one durable whole-file replacement, as raw calls.
void RawChange(const std::string& dir, const std::string& line, fsutil::AppendGuard& guard, int i) {
  (void)guard.AppendLineSync(dir, base::fs::Join(dir, "raw.jsonl"), line, fsutil::RealFileSystem());
  std::string tmp = base::fs::Join(dir, ".raw.head.tmp-" + std::to_string(i));
  auto f = fsutil::RealFileSystem().Open(
      tmp,
      base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kExclusive,
      0600);
  (void)(*f)->Write(line.substr(0, 120));
  (void)(*f)->Sync();
  (void)(*f)->Close();
  (void)fsutil::RealFileSystem().Chmod(tmp, 0600);
  (void)fsutil::RealFileSystem().Rename(tmp, base::fs::Join(dir, "raw.head"));
  (void)fsutil::SyncDir(dir, fsutil::RealFileSystem());
}

void BM_Commit(benchmark::State& state) {
  std::string dir = *base::fs::MkdirTemp("", "work-bench-*");
  std::string raw_dir = *base::fs::MkdirTemp("", "work-raw-*");
  auto st = work::NewFileStore(dir, fsutil::RealFileSystem());
  (void)(*st)->Create(Item("w1"));
  const std::string line(420, 'x');  // about one commit record
  fsutil::AppendGuard guard;
  std::chrono::steady_clock::duration store_time{}, raw_time{};
  int i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!(*st)->Commit("tenant7", "w1", 1.25, types::EffectKey{"w1", "s" + std::to_string(i)})) {
      state.SkipWithError("commit failed");
    }
    auto t1 = std::chrono::steady_clock::now();
    RawChange(raw_dir, line, guard, i);
    auto t2 = std::chrono::steady_clock::now();
    store_time += t1 - t0;
    raw_time += t2 - t1;
    ++i;
  }
  state.counters["commits_per_s"] = i / Seconds(store_time);
  state.counters["raw_per_s"] = i / Seconds(raw_time);
  state.counters["ratio_to_raw"] = Seconds(raw_time) / Seconds(store_time);
  (void)(*st)->Close();
  (void)base::fs::RemoveAll(dir);
  (void)base::fs::RemoveAll(raw_dir);
}
BENCHMARK(BM_Commit)->UseRealTime()->Iterations(300);

// Keeps the encoded lines of every record in one string.
class LinesSink final : public work::Sink {
 public:
  explicit LinesSink(std::string* out) : out_(out) {}
  base::Result<void> Append(const work::DiskRecord& rec) override {
    *out_ += *work::EncodeRecord(rec) + "\n";
    return base::Ok();
  }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> Ready() override { return base::Ok(); }

 private:
  std::string* out_;
};

void BM_OpenVerify(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string dir = *base::fs::MkdirTemp("", "work-open-*");
  std::string lines;
  {
    // Build the tenant's file through the store's own record path, without
    // 100,000 flushes; the first writable open then writes its head.
    work::WorkStore mem(std::make_unique<LinesSink>(&lines));
    const int items = 100;
    for (int k = 0; k < items; ++k) (void)mem.Create(Item("w" + std::to_string(k)));
    for (int i = items; i < n; ++i) {
      const std::string id = "w" + std::to_string(i % items);
      (void)mem.Commit("tenant7", id, 1.25, types::EffectKey{id, "s" + std::to_string(i)});
    }
    (void)base::fs::WriteFile(base::fs::Join(dir, "tenant7.work.jsonl"), lines, 0600);
    auto first = work::NewFileStore(dir, fsutil::RealFileSystem());
    if (!first) state.SkipWithError(first.error().Message().c_str());
  }
  std::chrono::steady_clock::duration open_time{}, hash_time{};
  int64_t opens = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = work::NewFileStore(dir, fsutil::RealFileSystem());
    if (!st) state.SkipWithError(st.error().Message().c_str());
    auto t1 = std::chrono::steady_clock::now();
    std::string data = *base::fs::ReadFile(base::fs::Join(dir, "tenant7.work.jsonl"));
    benchmark::DoNotOptimize(hash::SHA256Hex(data));
    auto t2 = std::chrono::steady_clock::now();
    open_time += t1 - t0;
    hash_time += t2 - t1;
    ++opens;
  }
  const double per_open = Seconds(open_time) / opens;
  state.counters["records_per_s"] = n / per_open;
  state.counters["MB_per_s"] = lines.size() / 1e6 / per_open;
  state.counters["x_raw_hash"] = Seconds(open_time) / Seconds(hash_time);
  (void)base::fs::RemoveAll(dir);
}
BENCHMARK(BM_OpenVerify)->Arg(100000)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
