// Offline verification of an export (the file `tevuctl verify` reads) beside
// the raw work it cannot avoid, measured in the same run: one SHA-256 over
// every entry line (the leaf), a second over the line again (the chain
// link), the Merkle tree's node hashes, and the Ed25519 verifications of the
// final head, the anchor head and its witness countersignature.
//
// Counters of BM_VerifyExport/N (N entries: 10k and 100k, 1M with
// TEVU_BENCH_LARGE=1): entries_per_s, raw_entries_per_s and ratio = our time /
// raw time (target: at most 10); x_sha256 = our time / a single-core streamed
// SHA-256 of the export file through a 1 MiB buffer, what sha256sum does to
// the same file (limit 2); cpu_x_sha256 = the same in processor time, every
// thread's included, which a loaded machine disturbs less than wall time;
// peak_x_export = the verification's peak memory growth / the export's
// bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/verifier/verify.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace gen = tevu::verifier::testing;
namespace crypto = tevu::base::crypto;
namespace fs = tevu::base::fs;

// The processor time of the whole process so far, every thread's included.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// SHA-256 of the file at `path` read 1 MiB at a time, as sha256sum reads it.
double StreamedSha256Seconds(const std::string& path) {
  auto start = Clock::now();
  std::string buf(1 << 20, '\0');
  crypto::Sha256Hasher h;
  fs::File f = *fs::File::Open(path, fs::OpenFlag::kRead);
  for (;;) {
    tevu::base::Result<size_t> got = f.Read(buf.data(), buf.size());
    if (!got || *got == 0) break;
    h.Update(std::string_view(buf.data(), *got));
  }
  (void)f.Close();
  std::string d = h.Final();
  benchmark::DoNotOptimize(d);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A value of /proc/self/status in bytes ("VmHWM:", "VmRSS:"); 0 where the
// platform has none.
int64_t StatusBytes(const char* key) {
  tevu::base::Result<std::string> status = fs::ReadFile("/proc/self/status");
  if (!status) return 0;
  size_t at = status->find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(status->c_str() + at + std::strlen(key), nullptr, 10) * 1024;
}

// Starts a new peak: the kernel's high-water mark drops to the current set.
void ResetPeakMemory() {
  tevu::base::Result<fs::File> f = fs::File::Open("/proc/self/clear_refs", fs::OpenFlag::kWrite);
  if (!f) return;
  (void)f->WriteAll("5");
  (void)f->Close();
}

std::string ExportText(uint64_t entries) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(entries)};
  spec.anchors = {gen::GenAnchor{.tree_size = entries,
                                 .witnesses = {gen::GenWitness{.id = "w1", .seed = gen::Seed(2)}}}};
  return gen::BuildExport(spec);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

double RawSeconds(const std::vector<std::string>& lines, const std::string& pub,
                  const std::string& sig, const std::string& msg) {
  auto start = Clock::now();
  std::vector<std::string> level;
  level.reserve(lines.size());
  for (const std::string& l : lines) {
    std::string d = crypto::Sha256(l);
    benchmark::DoNotOptimize(crypto::Sha256(d + l));
    level.push_back(std::move(d));
  }
  while (level.size() > 1) {
    std::vector<std::string> up;
    for (size_t i = 0; i + 1 < level.size(); i += 2)
      up.push_back(crypto::Sha256(level[i] + level[i + 1]));
    if (level.size() % 2 == 1) up.push_back(level.back());
    level = std::move(up);
  }
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(crypto::Ed25519Verify(pub, msg, sig));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_VerifyExport(benchmark::State& state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  const std::string dir = *fs::MkdirTemp("", "verify-bench-*");
  const std::string path = fs::Join(dir, "export.jsonl");
  std::vector<std::string> lines;
  int64_t bytes = 0;
  {
    const std::string text = ExportText(entries);
    bytes = static_cast<int64_t>(text.size());
    (void)fs::WriteFile(path, text, 0600);
    lines = Lines(text);
  }
  const std::string seed = gen::Seed(1);
  const std::string pub = *crypto::Ed25519PublicKeyFromSeed(seed);
  const std::string msg(160, 'h');
  const std::string sig = *crypto::Ed25519Sign(*crypto::Ed25519PrivateKeyFromSeed(seed), msg);
  double ours = 0, raw = 0, sha = 0, peak = 0, ours_cpu = 0, sha_cpu = 0;
  for (auto _ : state) {
    const int64_t before = StatusBytes("VmRSS:");
    ResetPeakMemory();
    auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    tevu::verifier::VerifyResult r = tevu::verifier::VerifyExportWithOptions(
        path, pub, {}, nullptr, tevu::fsutil::RealFileSystem());
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    ours_cpu += CpuSeconds() - cpu_start;
    peak = std::max(peak, static_cast<double>(StatusBytes("VmHWM:") - before));
    if (!r.ok) {
      state.SkipWithError("the export did not verify");
      break;
    }
    raw += RawSeconds(lines, pub, sig, msg);
    const double sha_cpu_start = CpuSeconds();
    sha += StreamedSha256Seconds(path);
    sha_cpu += CpuSeconds() - sha_cpu_start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries_per_s"] = static_cast<double>(entries) * n / ours;
  state.counters["raw_entries_per_s"] = static_cast<double>(entries) * n / raw;
  state.counters["ratio"] = ours / raw;
  state.counters["x_sha256"] = ours / sha;
  state.counters["cpu_x_sha256"] = ours_cpu / sha_cpu;
  state.counters["export_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_x_export"] = peak / static_cast<double>(bytes);
  (void)fs::RemoveAll(dir);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000);
  if (const char* large = std::getenv("TEVU_BENCH_LARGE"); large && std::string(large) == "1") {
    b->Arg(1000000);
  }
}

BENCHMARK(BM_VerifyExport)
    ->Apply(Sizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
