// The session store's Verify with a full table of 8192 live sessions beside a
// raw SHA-256 of a 43-byte token, in the same run. The counter "of_raw" is
// verifies per second / raw hashes per second (target: at least 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/identity/sessions.h"

namespace {

using namespace tevu;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_Verify(benchmark::State& state) {
  auto store = *identity::NewSessions({});
  std::vector<std::string> tokens;
  for (size_t i = 0; i < identity::kMaxLiveSessions; ++i) {
    auto s = store->Issue(nullptr, "tenant-1", "person-" + std::to_string(i) + "@idp",
                          "person-" + std::to_string(i), base::Duration());
    if (!s) {
      state.SkipWithError("issue failed");
      return;
    }
    tokens.push_back(s->token);
  }
  std::chrono::steady_clock::duration verify_time{}, raw_time{};
  int64_t n = 0;
  for (auto _ : state) {
    const std::string& token = tokens[static_cast<size_t>(n) % tokens.size()];
    auto a = std::chrono::steady_clock::now();
    auto v = store->Verify(token);
    if (!v) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(v);
    auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(base::encoding::HexEncode(base::crypto::Sha256(token)));
    auto c = std::chrono::steady_clock::now();
    verify_time += b - a;
    raw_time += c - b;
    ++n;
  }
  state.counters["verifies_per_s"] = n / Seconds(verify_time);
  state.counters["raw_per_s"] = n / Seconds(raw_time);
  state.counters["of_raw"] = Seconds(raw_time) / Seconds(verify_time);
}
BENCHMARK(BM_Verify)->UseRealTime()->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
