// `capability list` over a registry of 100,000 capabilities, run as the
// command, beside the registry file's own load (LoadCapabilityFile: read,
// parse and check every entry) of the same file in the same run. The listing
// builds the registry, orders it and prints a row per version on top of one
// load, each stored connector looked up by id and version (limit: the
// listing within 2x of the load), printed once the run is over.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "internal/base/fs/fs.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/capability/capability.h"

namespace {

using namespace tevu;

constexpr int kCapabilities = 100000;
// The most the listing may take, as a multiple of the load.
constexpr double kLimit = 2.0;

double load_seconds = -1, list_seconds = -1;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The registry file, written once: tools of one connector in id order, the
// order a save keeps.
const std::string& RegistryPath() {
  static const std::string path = [] {
    const std::string dir = *base::fs::MkdirTemp("", "capability-bench-*");
    capability::CapabilityFile file;
    file.schema = std::string(capability::kCapabilityFileSchema);
    std::vector<capability::CapabilityEntry> entries;
    entries.reserve(kCapabilities);
    for (int i = 0; i < kCapabilities; ++i) {
      capability::CapabilityEntry e;
      e.capability_id = "cap-" + std::to_string(1000000 + i);
      e.version = "1.0.0";
      e.kind = "skill";
      e.risk_tier = "R0";
      e.owner = "docs";
      e.connector = "http";
      entries.push_back(std::move(e));
    }
    file.capabilities = base::List<capability::CapabilityEntry>(std::move(entries));
    const std::string p = base::fs::Join(dir, "registry.json");
    (void)base::fs::WriteFile(p, *capability::MarshalCapabilityFile(file), 0600);
    return p;
  }();
  return path;
}

void BM_LoadRegistry(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  int64_t runs = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    auto file = capability::LoadCapabilityFile(RegistryPath(), false, fsutil::RealFileSystem());
    if (!file) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(file);
    total += std::chrono::steady_clock::now() - a;
    ++runs;
  }
  load_seconds = Seconds(total) / static_cast<double>(runs);
}
BENCHMARK(BM_LoadRegistry)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ListCapabilities(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  int64_t runs = 0;
  const std::vector<std::string> args = {"list", "--registry", RegistryPath()};
  for (auto _ : state) {
    std::istringstream in;
    std::ostringstream out, err;
    tevuctl::Io io{
        in, out, err, tevuctl::Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
    auto a = std::chrono::steady_clock::now();
    if (tevuctl::capability::CmdCapability(args, io) != 0) state.SkipWithError(err.str().c_str());
    total += std::chrono::steady_clock::now() - a;
    ++runs;
  }
  list_seconds = Seconds(total) / static_cast<double>(runs);
}
BENCHMARK(BM_ListCapabilities)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::FILE* figures = bench::FiguresStream(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegistryPath();  // made before anything is measured
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (load_seconds > 0 && list_seconds >= 0) {
    bench::PrintAtMost(figures,
                       "capability list over " + std::to_string(kCapabilities) +
                           " capabilities, over the registry file's load",
                       list_seconds / load_seconds, kLimit);
  }
  (void)base::fs::RemoveAll(base::fs::Dir(RegistryPath()));
  return 0;
}
