// Ed25519 signatures: signing::Ed25519Signer / Ed25519Verifier beside the raw
// OpenSSL calls a speed test makes (one EVP_PKEY and one initialised context
// per key, EVP_DigestSign / EVP_DigestVerify per message), measured in one run.
//
// Counters of BM_SignVsRaw and BM_VerifyVsRaw: ours_per_s, raw_per_s and
// ratio = ours / raw (target: at least 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/signing/signing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times Ed25519 signing and verification of one fixed message through the signing library and
// through direct EVP calls, with both sides keyed from the same seed. The single-sided benchmarks
// report items per second. The paired ones time both sides inside each iteration, so a change in
// machine speed during the run affects both, and they pass the two summed durations to SetRatio.
// Keys, contexts and signatures to be verified are prepared before the timed loops.
const std::string kSeed(32, '\x42');
const std::string kMessage(64, 'm');  // a tree-head payload is of this order

// A failure here ends the process, so no benchmark runs without a usable signer.
tevu::signing::Ed25519Signer MakeSigner() {
  auto s = tevu::signing::NewEd25519SignerFromSeed("ed25519-bench", kSeed);
  if (!s) std::abort();
  return *s;
}

// The raw side: what a speed test keeps between calls.
class RawEd25519 {
 public:
  // Verification gets its own key object, built from the public bytes derived from the private
  // key, so the two contexts do not share a key.
  RawEd25519() {
    pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(kSeed.data()),
                                         kSeed.size());
    unsigned char pub[32];
    // Passed in as the capacity of pub and set by the call to the number of bytes written, which
    // then sizes the public key object.
    size_t pub_len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey_, pub, &pub_len);
    pub_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_len);
    sign_ctx_ = EVP_MD_CTX_new();
    verify_ctx_ = EVP_MD_CTX_new();
    // The || chain stops at the first failure, so neither init runs with a null key. The digest
    // argument is null because Ed25519 does its own hashing and OpenSSL accepts no separate digest
    // for it.
    if (pkey_ == nullptr || pub_ == nullptr ||
        EVP_DigestSignInit(sign_ctx_, nullptr, nullptr, nullptr, pkey_) != 1 ||
        EVP_DigestVerifyInit(verify_ctx_, nullptr, nullptr, nullptr, pub_) != 1) {
      std::abort();
    }
  }
  // The object owns all four handles. The benchmarks each keep one as a local and do not copy it,
  // since two copies would free the same handles.
  ~RawEd25519() {
    EVP_MD_CTX_free(sign_ctx_);
    EVP_MD_CTX_free(verify_ctx_);
    EVP_PKEY_free(pkey_);
    EVP_PKEY_free(pub_);
  }
  // sig must have room for 64 bytes. len is set afresh on each call because EVP_DigestSign reads
  // it as the buffer's capacity and overwrites it with the signature's length.
  void Sign(unsigned char* sig) {
    size_t len = 64;
    if (EVP_DigestSign(sign_ctx_, sig, &len,
                       reinterpret_cast<const unsigned char*>(kMessage.data()),
                       kMessage.size()) != 1) {
      std::abort();
    }
  }
  // Only a return of 1 means the signature matched. Comparing with 1 turns both a mismatch and an
  // error code into false.
  bool Verify(const unsigned char* sig) {
    return EVP_DigestVerify(verify_ctx_, sig, 64,
                            reinterpret_cast<const unsigned char*>(kMessage.data()),
                            kMessage.size()) == 1;
  }

 private:
  EVP_PKEY* pkey_;
  EVP_PKEY* pub_;
  EVP_MD_CTX* sign_ctx_;
  EVP_MD_CTX* verify_ctx_;
};

// The iteration count cancels out of the ratio, (n / ours_s) / (n / raw_s) = raw_s / ours_s. With
// n = 90,000, ours 5 s and raw 4.5 s, the rates are 18,000 and 20,000 and the ratio is 0.9. If
// either duration is zero, no counters are set.
void SetRatio(benchmark::State& state, Clock::duration ours, Clock::duration raw) {
  const double n = static_cast<double>(state.iterations());
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double raw_s = std::chrono::duration<double>(raw).count();
  if (ours_s > 0 && raw_s > 0) {
    state.counters["ours_per_s"] = n / ours_s;
    state.counters["raw_per_s"] = n / raw_s;
    state.counters["ratio"] = raw_s / ours_s;
  }
}

void BM_Ed25519Sign(benchmark::State& state) {
  auto signer = MakeSigner();
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(kMessage));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_RawSign(benchmark::State& state) {
  RawEd25519 raw;
  unsigned char sig[64];
  for (auto _ : state) {
    raw.Sign(sig);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSign);

void BM_SignVsRaw(benchmark::State& state) {
  auto signer = MakeSigner();
  RawEd25519 raw;
  unsigned char sig[64];
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    // Three clock readings bound two adjacent intervals: t1 ends the library's and starts the raw
    // one.
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(signer.Sign(kMessage));
    auto t1 = Clock::now();
    raw.Sign(sig);
    benchmark::DoNotOptimize(sig);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  SetRatio(state, ours, theirs);
}
BENCHMARK(BM_SignVsRaw);

void BM_Ed25519Verify(benchmark::State& state) {
  auto signer = MakeSigner();
  auto verifier = signer.Verifier();
  auto sig = signer.Sign(kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(verifier.Verify(kMessage, *sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

void BM_RawVerify(benchmark::State& state) {
  RawEd25519 raw;
  unsigned char sig[64];
  // Fills the buffer before the loop, so the timed calls check a real signature over kMessage.
  raw.Sign(sig);
  for (auto _ : state) benchmark::DoNotOptimize(raw.Verify(sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawVerify);

void BM_VerifyVsRaw(benchmark::State& state) {
  auto signer = MakeSigner();
  auto verifier = signer.Verifier();
  // Each side verifies a signature it produced itself, made once outside the loop so that no
  // signing time enters the comparison.
  auto sig = signer.Sign(kMessage);
  RawEd25519 raw;
  unsigned char raw_sig[64];
  raw.Sign(raw_sig);
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(verifier.Verify(kMessage, *sig));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(raw.Verify(raw_sig));
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  SetRatio(state, ours, theirs);
}
BENCHMARK(BM_VerifyVsRaw);

}  // namespace

// The stock main is enough here, because the ratios are computed per benchmark as counters and not
// across benchmarks by a reporter.
BENCHMARK_MAIN();
