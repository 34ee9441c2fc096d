// Offline verification of a 100,000-entry export beside the raw work it
// cannot avoid, measured in the same run: one SHA-256 over every entry line
// (the leaf), a second over the line again (the chain link), the Merkle
// tree's node hashes, and the Ed25519 verifications of the final head, the
// anchor head and its witness countersignature.
//
// Counters of BM_VerifyExport: entries_per_s, raw_entries_per_s and
// ratio = our time / raw time (target: at most 10); x_sha256 = our time / a
// streamed SHA-256 of the export's bytes through a 1 MiB buffer, the
// sha256sum of the same file (limit 3). The export has 100,000 entries, or
// 1,000,000 with TEVU_BENCH_LARGE=1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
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

uint64_t EntryCount() {
  const char* large = std::getenv("TEVU_BENCH_LARGE");
  return large != nullptr && std::string(large) == "1" ? 1000000 : 100000;
}
const uint64_t kEntries = EntryCount();

// SHA-256 of `text` fed 1 MiB at a time, as sha256sum reads a file.
double StreamedSha256Seconds(const std::string& text) {
  auto start = Clock::now();
  crypto::Sha256Hasher h;
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    h.Update(std::string_view(text).substr(at, kChunk));
  }
  std::string d = h.Final();
  benchmark::DoNotOptimize(d);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string& ExportText() {
  static const std::string text = [] {
    gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(kEntries)};
    spec.anchors = {gen::GenAnchor{
        .tree_size = kEntries, .witnesses = {gen::GenWitness{.id = "w1", .seed = gen::Seed(2)}}}};
    return gen::BuildExport(spec);
  }();
  return text;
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
  const std::string& text = ExportText();
  const std::vector<std::string> lines = Lines(text);
  const std::string seed = gen::Seed(1);
  const std::string pub = *crypto::Ed25519PublicKeyFromSeed(seed);
  const std::string msg(160, 'h');
  const std::string sig = *crypto::Ed25519Sign(*crypto::Ed25519PrivateKeyFromSeed(seed), msg);
  double ours = 0, raw = 0, sha = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::istringstream in(text);
    tevu::verifier::Result r = tevu::verifier::VerifyExportReaderWithOptions(in, pub, {});
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok) std::abort();
    raw += RawSeconds(lines, pub, sig, msg);
    sha += StreamedSha256Seconds(text);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries_per_s"] = kEntries * n / ours;
  state.counters["raw_entries_per_s"] = kEntries * n / raw;
  state.counters["ratio"] = ours / raw;
  state.counters["x_sha256"] = ours / sha;
}
BENCHMARK(BM_VerifyExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
