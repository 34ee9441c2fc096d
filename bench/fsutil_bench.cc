// Durable line appends: AppendLineSync beside the bare calls it cannot do
// without (one write and the file's flush; an append to an existing file
// changes no directory) on a file kept open, for the same line size,
// measured in one run.
//
// Counters of BM_AppendVsRaw: fsutil_lines_per_s, raw_lines_per_s and
// ratio = fsutil / raw (target: at least 0.9). The files live under
// $TEVU_BENCH_DIR when set, else under the system's temporary directory;
// point it at the file system a store would use, since flush costs differ.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/fsutil/fsutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using tevu::base::fs::File;
using tevu::base::fs::OpenFlag;

std::string BenchRoot() {
  const char* env = std::getenv("TEVU_BENCH_DIR");
  return env != nullptr && *env != '\0' ? std::string(env) : tevu::base::fs::TempDir();
}

// A fresh directory for one benchmark, removed afterwards.
class Scratch {
 public:
  Scratch() {
    auto made = tevu::base::fs::MkdirTemp(BenchRoot(), "tevu-bench-*");
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Message().c_str());
      std::abort();
    }
    dir_ = *made;
  }
  ~Scratch() { (void)tevu::base::fs::RemoveAll(dir_); }
  const std::string& dir() const { return dir_; }
  std::string Join(std::string_view name) const { return tevu::base::fs::Join(dir_, name); }

 private:
  std::string dir_;
};

// The bare loop: one write and the file's flush, on a handle kept open.
class RawAppender {
 public:
  explicit RawAppender(const std::string& path)
      : f_(Open(path, OpenFlag::kReadWrite | OpenFlag::kAppend | OpenFlag::kCreate)) {}
  void Append(const std::string& buf) {
    if (!f_.WriteAll(buf) || !f_.Sync()) std::abort();
  }

 private:
  static File Open(const std::string& path, OpenFlag flags) {
    tevu::base::Result<File> f = File::Open(path, flags, 0600);
    if (!f) std::abort();
    return *std::move(f);
  }

  File f_;
};

void BM_AppendLineSync(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.Join("log.jsonl");
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!tevu::fsutil::AppendLineSync(scratch.dir(), path, line, tevu::fsutil::RealFileSystem())) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_AppendLineSync)->Arg(128)->Arg(4096);

void BM_RawWriteFsync(benchmark::State& state) {
  Scratch scratch;
  RawAppender raw(scratch.Join("log.jsonl"));
  const std::string buf = std::string(static_cast<size_t>(state.range(0)), 'x') + "\n";
  for (auto _ : state) raw.Append(buf);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_RawWriteFsync)->Arg(128)->Arg(4096);

// Both in one run, interleaved, so that the ratio compares like with like
// (the device's flush cost drifts over a run).
void BM_AppendVsRaw(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.Join("fsutil.jsonl");
  RawAppender raw(scratch.Join("raw.jsonl"));
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  const std::string buf = line + "\n";
  Clock::duration ours{}, theirs{};
  tevu::fsutil::AppendGuard guard;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!guard.AppendLineSync(scratch.dir(), path, line, tevu::fsutil::RealFileSystem())) {
      state.SkipWithError("append failed");
      break;
    }
    auto t1 = Clock::now();
    raw.Append(buf);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double theirs_s = std::chrono::duration<double>(theirs).count();
  if (ours_s > 0 && theirs_s > 0) {
    state.counters["fsutil_lines_per_s"] = n / ours_s;
    state.counters["raw_lines_per_s"] = n / theirs_s;
    state.counters["ratio"] = theirs_s / ours_s;
  }
}
BENCHMARK(BM_AppendVsRaw)->Arg(128)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
