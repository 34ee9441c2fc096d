// The verifier's bounds on hostile exports, each measured in the same run
// beside the figure it is held to:
//
// BM_ManyAnchors: 2,000 anchors over a 20,000-entry export (20 distinct
// prefixes, each signed head repeated 100 times) against the same export with
// one anchor. Counter ratio = many / one (target: at most 3).
//
// BM_ManyTombstones: a 10,000-entry export in which every entry is a
// tombstone naming the one sequence missing before it (10,000 gaps, 10,000
// tombstones) against a 10,000-entry export without gaps. Counter ratio =
// gapped / plain (target: at most 3).
//
// BM_PeakMemory: the peak resident memory of verifying a 1,000,000-entry
// export file, measured by a fresh child process (its VmHWM, less that of an
// idle child), beside the file's size. Counter ratio = memory / file size
// (target: at most 1).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/verifier/verify.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace gen = tevu::verifier::testing;
namespace crypto = tevu::base::crypto;

std::string LogKey() { return *crypto::Ed25519PublicKeyFromSeed(gen::Seed(1)); }

double VerifySeconds(const std::string& text) {
  auto start = Clock::now();
  std::istringstream in(text);
  tevu::verifier::VerifyResult r = tevu::verifier::VerifyExportReaderWithOptions(in, LogKey(), {});
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.ok) std::abort();
  return s;
}

// The export with its anchor lines each repeated `copies` times.
std::string RepeatAnchors(const std::string& text, int copies) {
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);) {
    const int n = l.starts_with("{\"type\":\"anchor\"") ? copies : 1;
    for (int k = 0; k < n; ++k) out += l + "\n";
  }
  return out;
}

void BM_ManyAnchors(benchmark::State& state) {
  constexpr uint64_t kEntries = 20000;
  gen::GenSpec one{.log_seed = gen::Seed(1), .entries = gen::Entries(kEntries)};
  one.anchors = {{.tree_size = kEntries}};
  gen::GenSpec many = one;
  many.anchors.clear();
  for (uint64_t k = 1; k <= 20; ++k) many.anchors.push_back({.tree_size = k * kEntries / 20 - 7});
  const std::string one_text = gen::BuildExport(one);
  const std::string many_text = RepeatAnchors(gen::BuildExport(many), 100);
  double t_one = 0, t_many = 0;
  for (auto _ : state) {
    t_one += VerifySeconds(one_text);
    t_many += VerifySeconds(many_text);
  }
  state.counters["one_anchor_ms"] = 1e3 * t_one / static_cast<double>(state.iterations());
  state.counters["anchors_2000_ms"] = 1e3 * t_many / static_cast<double>(state.iterations());
  state.counters["ratio"] = t_many / t_one;
}
BENCHMARK(BM_ManyAnchors)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr const char* kChildFlag = "--verify-child";

void BM_ManyTombstones(benchmark::State& state) {
  constexpr uint64_t kEntries = 10000;
  gen::GenSpec plain{.log_seed = gen::Seed(1), .entries = gen::Entries(kEntries)};
  plain.anchors = {{.tree_size = kEntries}};
  gen::GenSpec gapped = plain;
  for (uint64_t k = 0; k < kEntries; ++k) {
    gapped.entries[k].sequence = 2 * (k + 1);
    gapped.entries[k].tombstone = gen::GenTombstone{.from = 2 * k + 1, .to = 2 * k + 1};
  }
  const std::string plain_text = gen::BuildExport(plain);
  const std::string gapped_text = gen::BuildExport(gapped);
  double t_plain = 0, t_gapped = 0;
  for (auto _ : state) {
    t_plain += VerifySeconds(plain_text);
    t_gapped += VerifySeconds(gapped_text);
  }
  state.counters["plain_ms"] = 1e3 * t_plain / static_cast<double>(state.iterations());
  state.counters["tombstones_ms"] = 1e3 * t_gapped / static_cast<double>(state.iterations());
  state.counters["ratio"] = t_gapped / t_plain;
}
BENCHMARK(BM_ManyTombstones)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The peak resident memory (VmHWM) of this process, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The peak resident memory, in KiB, of this program run afresh as a child
// that verifies `path` ("-": does nothing) and reports its own VmHWM.
long ChildPeakKiB(const std::string& path) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::abort();
  const std::string command = std::string("'") + self + "' " + kChildFlag + " '" + path + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) std::abort();
  long kib = -1;
  if (std::fscanf(child, "%ld", &kib) != 1 || pclose(child) != 0) std::abort();
  return kib;
}

void BM_PeakMemory(benchmark::State& state) {
  constexpr uint64_t kEntries = 1000000;
  char dir[] = "/tmp/tevu-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/export.jsonl";
  double file_size = 0;
  {
    gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(kEntries)};
    spec.anchors = {{.tree_size = kEntries}};
    const std::string text = gen::BuildExport(spec);
    std::ofstream(path, std::ios::binary) << text;
    file_size = static_cast<double>(text.size());
  }
  double peak = 0;
  for (auto _ : state) {
    const long base = ChildPeakKiB("-");
    const long used = ChildPeakKiB(path);
    peak = 1024.0 * static_cast<double>(used - base);
  }
  std::remove(path.c_str());
  rmdir(dir);
  state.counters["file_mb"] = file_size / 1e6;
  state.counters["peak_mb"] = peak / 1e6;
  state.counters["ratio"] = peak / file_size;
}
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kChildFlag) {
    if (std::string(argv[2]) != "-") {
      tevu::verifier::VerifyResult r = tevu::verifier::VerifyExportWithOptions(
          argv[2], LogKey(), {}, nullptr, tevu::fsutil::RealFileSystem());
      if (!r.ok) return 1;
    }
    std::printf("%ld\n", PeakKiB());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
