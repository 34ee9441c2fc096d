// The auditor's deliverables beside the reads they are made of, measured in
// the same run over one tenant's journal (n records, each with a receipt) and
// the signed export that publishes it, at 10,000 and 100,000 records
// (1,000,000 with TEVU_BENCH_LARGE=1). Each command runs in-process as the
// command line runs it, its output discarded.
//   - "open_s": a read-only open of the journal directory (every line
//     re-verified); "verify_s": `tevuctl verify` of the export.
//   - "pack_x_open_verify": `tevuctl evidence pack` / (open + verify);
//     limit 1.5.
//   - "records_write_s": a durable write of as many bytes as the pack's
//     records sidecar holds, in the pack's own steps (written through one
//     file, its write-back started every 8 MiB, flushed once): the disk's
//     share of a pack, which cannot begin before the open has verified the
//     records it carries. "pack_x_open_write" is the pack / (open +
//     records_write_s): the floor of a pack on this machine's disk, 1.0 when
//     nothing else is left.
//   - "pack_write_s": a durable write, in the same steps, of every byte the
//     pack must flush (its export copy and its sidecar). However its writes
//     are placed beside the reads, no pack on this disk takes less, so
//     "pack_write_x_open_verify", pack_write_s / (open + verify), is the
//     lowest "pack_x_open_verify" this machine allows.
//   - "simulate_x_open": `tevuctl simulate` of a one-rule candidate over the
//     journal / the open; limit 1.5. The candidate caps every capability
//     below the recorded tier, so every decision changes and the plan has a
//     row for each.
//   - "simulate_json_x_open": the same with --json, whose plan (about 800
//     bytes a decision) is encoded and indented beside the replay's work.
//   - "coverage_x_open": `tevuctl coverage` / the open; limit 1.2.
//   - "<ratio>" with "_cpu_" in its name: the same ratio in processor time
//     (every thread's), steadier than the wall clock on a loaded machine.
//   - "<command>_peak_x_read": the command's peak memory growth / the bytes
//     it reads (the journal's, and for the pack the export's too); limit 1.5.
// With TEVU_BENCH_KEEP=1 the fixtures stay where the labels name them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench/journal_fixture.h"
#include "bench/journal_open_fixture.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/main.h"
#include "internal/verifier/testing/export_writer.h"

namespace {

using namespace tevu;
namespace gen = verifier::testing;
using Clock = std::chrono::steady_clock;

// Takes every byte and keeps none, so that a command's output costs no
// memory of the bench's.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A journal of `n` records of "tenant7" and the export that publishes them,
// signed by the log key, with the key and a candidate change beside them.
struct Fixture {
  std::string dir, journal, export_path, pubkey, change;
  int64_t journal_bytes = 0, export_bytes = 0;
};

Fixture Build(int64_t n) {
  Fixture f;
  f.dir = *base::fs::MkdirTemp("", "audit-bench-*");
  f.journal = base::fs::Join(f.dir, "journal");
  (void)base::fs::MkdirAll(f.journal, 0700);
  // What the export publishes of each record: its actor, capability, tier
  // and amount.
  bench::LargeTenantShape shape;
  shape.base = bench::Rec("int-0");
  journal::AuditRecord& r = shape.base;
  r.intent.actor_id = "agent-7";
  r.intent.capability = "payments.send";
  r.intent.tier = types::RiskTier::kR2;
  policy::Request req{"tenant7", "agent-7", "", "payments.send", types::RiskTier::kR2, 3.25, {}};
  (void)journal::BindReplay(r, "b1f0", req);
  shape.grants = true;
  std::vector<std::string> hashes;
  shape.record_hashes = &hashes;
  f.journal_bytes = bench::WriteLargeTenant(f.journal, n, shape).bytes;
  {
    gen::GenSpec spec{.tenant = "tenant7", .log_seed = gen::Seed('L')};
    spec.embed_key = false;
    spec.anchors = {gen::GenAnchor{.tree_size = static_cast<uint64_t>(n)}};
    spec.entries.reserve(hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
      gen::GenEntry e{.sequence = i + 1, .amount = "3.25"};
      e.intent_id = "int-" + std::to_string(i);
      e.grant_id = "g-int-" + std::to_string(i);
      e.record_hash = std::move(hashes[i]);
      spec.entries.push_back(std::move(e));
    }
    std::vector<std::string>().swap(hashes);
    const std::string text = gen::BuildExport(spec);
    f.export_bytes = static_cast<int64_t>(text.size());
    f.export_path = base::fs::Join(f.dir, "export.jsonl");
    (void)base::fs::WriteFile(f.export_path, text, 0600);
    f.pubkey = base::fs::Join(f.dir, "ledger.pub");
    // A public key is readable by all, as keygen writes it; a file readable
    // by its owner only is refused as a private key.
    (void)base::fs::WriteFile(f.pubkey, gen::PublicKeyHex(spec.log_seed) + "\n", 0644);
  }
  f.change = base::fs::Join(f.dir, "change.json");
  (void)base::fs::WriteFile(f.change,
                            R"({"scenario_id":"bench","change":{"policy_bundle":{"rules":[)"
                            R"({"rule_id":"r1","capability":"*","max_tier":"R1","allow":true}]}}})",
                            0600);
  return f;
}

// One measured run: its time and its peak memory above what was resident
// when it started.
struct Measured {
  Clock::duration time{};
  double cpu = 0;  // seconds of processor time, every thread's
  int64_t peak = 0;
};

// Runs `fn` with a fresh peak; false when it failed. The memory the previous
// command freed is handed back first: kept by the allocator, it would be
// reused unseen, and a command's peak would read near zero.
bool Measure(Measured& m, const std::function<bool()>& fn) {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  bench::ResetPeakMemory();
  const int64_t before = bench::ResidentMemory();
  const auto start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  const bool ok = fn();
  m.cpu += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  m.time += Clock::now() - start;
  m.peak = std::max(m.peak, bench::PeakMemory() - before);
  return ok;
}

// Writes `bytes` bytes to a new file at `path` and flushes it, as the pack
// writes its sidecar; false when any step failed.
bool DurableWrite(const std::string& path, int64_t bytes) {
  using base::fs::OpenFlag;
  fsutil::FileSystem& fs = fsutil::RealFileSystem();
  auto f = fs.Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  if (!f) return false;
  const std::string chunk(256 << 10, 'x');
  bool ok = true;
  int64_t unflushed = 0;
  for (int64_t left = bytes; left > 0 && ok;) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    ok = static_cast<bool>((*f)->Write(std::string_view(chunk).substr(0, n)));
    left -= static_cast<int64_t>(n);
    if ((unflushed += static_cast<int64_t>(n)) >= (8 << 20)) {
      (*f)->StartFlush();
      unflushed = 0;
    }
  }
  ok = ok && (*f)->Sync() && (*f)->Close();
  (void)base::fs::Remove(path);
  return ok;
}

// Runs one tevuctl command in-process, its output discarded; the error
// output is kept for a failure's message.
bool Command(const std::vector<std::string>& args, std::string& error) {
  Discard sink;
  std::ostream out(&sink);
  std::istringstream in;
  std::ostringstream err;
  tevuctl::Io io{
      in, out, err, tevuctl::Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
  const int code = tevuctl::Run(args, io);
  error = err.str();
  return code == 0;
}

void BM_Audit(benchmark::State& state) {
  const int64_t n = state.range(0);
  tevuctl::RegisterCommands();
  const Fixture f = Build(n);
  const std::string out_dir = base::fs::Join(f.dir, "pack");
  Measured open, verify, pack, records_write, pack_write, simulate, simulate_json, coverage;
  std::string error;
  // A durable write of as many bytes as the pack's sidecar holds, and `more`.
  auto write_sidecar_bytes = [&](int64_t more) {
    auto sidecar = base::fs::Stat(base::fs::Join(out_dir, "records.jsonl"));
    if (!sidecar) error = "no records sidecar in " + out_dir;
    return sidecar && DurableWrite(base::fs::Join(f.dir, "floor.tmp"), sidecar->size + more);
  };
  for (auto _ : state) {
    (void)base::fs::RemoveAll(out_dir);  // each pack goes to a new directory
    const bool ok =
        Measure(open,
                [&] {
                  auto st = journal::NewFileStoreReadOnly(f.journal, fsutil::RealFileSystem());
                  if (!st) error = st.error().Message();
                  return st && (*st)->Close();
                }) &&
        Measure(
            verify,
            [&] {
              return Command({"verify", "--export", f.export_path, "--pubkey", f.pubkey}, error);
            }) &&
        Measure(pack,
                [&] {
                  return Command(
                      {"evidence", "pack", "--journal", f.journal, "--export", f.export_path,
                       "--pubkey", f.pubkey, "--out", out_dir, "--tenant", "tenant7"},
                      error);
                }) &&
        Measure(records_write, [&] { return write_sidecar_bytes(0); }) &&
        Measure(pack_write, [&] { return write_sidecar_bytes(f.export_bytes); }) &&
        Measure(simulate,
                [&] {
                  return Command({"simulate", "--journal", f.journal, "--change", f.change}, error);
                }) &&
        Measure(simulate_json,
                [&] {
                  return Command(
                      {"simulate", "--journal", f.journal, "--change", f.change, "--json"}, error);
                }) &&
        Measure(coverage, [&] {
          return Command({"coverage", "--journal", f.journal, "--tenant", "tenant7"}, error);
        });
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  // TEVU_BENCH_KEEP=1 leaves the fixture for profiling the commands one at a
  // time.
  if (std::getenv("TEVU_BENCH_KEEP") != nullptr) {
    state.SetLabel(f.dir);
  } else {
    (void)base::fs::RemoveAll(f.dir);
  }
  const double iters = static_cast<double>(state.iterations());
  const double journal_bytes = static_cast<double>(f.journal_bytes);
  state.counters["journal_mb"] = journal_bytes / 1e6;
  state.counters["export_mb"] = static_cast<double>(f.export_bytes) / 1e6;
  state.counters["open_s"] = bench::Seconds(open.time) / iters;
  state.counters["verify_s"] = bench::Seconds(verify.time) / iters;
  state.counters["pack_s"] = bench::Seconds(pack.time) / iters;
  state.counters["records_write_s"] = bench::Seconds(records_write.time) / iters;
  state.counters["pack_write_s"] = bench::Seconds(pack_write.time) / iters;
  state.counters["simulate_s"] = bench::Seconds(simulate.time) / iters;
  state.counters["simulate_json_s"] = bench::Seconds(simulate_json.time) / iters;
  state.counters["coverage_s"] = bench::Seconds(coverage.time) / iters;
  state.counters["pack_x_open_verify"] =
      bench::Seconds(pack.time) / bench::Seconds(open.time + verify.time);
  state.counters["pack_x_open_write"] =
      bench::Seconds(pack.time) / bench::Seconds(open.time + records_write.time);
  state.counters["pack_write_x_open_verify"] =
      bench::Seconds(pack_write.time) / bench::Seconds(open.time + verify.time);
  state.counters["simulate_x_open"] = bench::Seconds(simulate.time) / bench::Seconds(open.time);
  state.counters["simulate_json_x_open"] =
      bench::Seconds(simulate_json.time) / bench::Seconds(open.time);
  state.counters["coverage_x_open"] = bench::Seconds(coverage.time) / bench::Seconds(open.time);
  // The same ratios in processor time, which a loaded machine disturbs less
  // than the wall clock.
  state.counters["pack_cpu_x_open_verify"] = pack.cpu / (open.cpu + verify.cpu);
  state.counters["simulate_cpu_x_open"] = simulate.cpu / open.cpu;
  state.counters["simulate_json_cpu_x_open"] = simulate_json.cpu / open.cpu;
  state.counters["coverage_cpu_x_open"] = coverage.cpu / open.cpu;
  state.counters["open_peak_x_read"] = static_cast<double>(open.peak) / journal_bytes;
  state.counters["pack_peak_x_read"] =
      static_cast<double>(pack.peak) / (journal_bytes + static_cast<double>(f.export_bytes));
  state.counters["simulate_peak_x_read"] = static_cast<double>(simulate.peak) / journal_bytes;
  state.counters["simulate_json_peak_x_read"] =
      static_cast<double>(simulate_json.peak) / journal_bytes;
  state.counters["coverage_peak_x_read"] = static_cast<double>(coverage.peak) / journal_bytes;
}

BENCHMARK(BM_Audit)
    ->ArgName("records")
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The million-record run takes minutes; it runs once, and only when asked.
const bool kLarge = [] {
  if (std::getenv("TEVU_BENCH_LARGE") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_Audit_large", [](benchmark::State& s) { BM_Audit(s); })
      ->Arg(1000000)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
