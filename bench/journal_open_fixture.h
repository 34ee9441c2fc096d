// A large tenant of the file journal written straight to disk for the read
// benchmarks: n sealed records, each answered by one chained receipt, and
// the head committing to both. Records and receipts are sealed on all cores
// a batch at a time and streamed out, so writing a million of them holds no
// more than one batch in memory.
#ifndef TEVU_BENCH_JOURNAL_OPEN_FIXTURE_H_
#define TEVU_BENCH_JOURNAL_OPEN_FIXTURE_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/journal_fixture.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/hash/chain.h"
#include "internal/journal/internal.h"
#include "internal/journal/journal.h"

namespace tevu::bench {

// The bytes of the files the fixture wrote, summed.
struct JournalFiles {
  std::vector<std::string> paths;
  int64_t bytes = 0;
};

// Runs fn(i) for i in [0, n) on every core.
template <typename Fn>
void OnAllCores(size_t n, const Fn& fn) {
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&fn, n, t, threads] {
      for (size_t i = t; i < n; i += threads) fn(i);
    });
  }
  for (std::thread& th : pool) th.join();
}

// What the records and receipts of a large tenant carry beyond the defaults.
struct LargeTenantShape {
  // The record each one starts from, its replay already bound.
  journal::AuditRecord base = Rec("int-0");
  // Each receipt names the grant "g-<intent id>".
  bool grants = false;
  // When set, receives every record's hash in sequence order.
  std::vector<std::string>* record_hashes = nullptr;
};

// Writes `n` records of "tenant7", one executed receipt for each, and their
// head into `dir`.
inline JournalFiles WriteLargeTenant(const std::string& dir, int64_t n,
                                     const LargeTenantShape& shape = {}) {
  using base::fs::OpenFlag;
  JournalFiles out;
  const std::string rec_path = base::fs::Join(dir, "tenant7.records.jsonl");
  const std::string rcpt_path = base::fs::Join(dir, "tenant7.receipts.jsonl");
  const OpenFlag flags = OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kTruncate;
  base::fs::File recs = *base::fs::File::Open(rec_path, flags, 0600);
  base::fs::File rcpts = *base::fs::File::Open(rcpt_path, flags, 0600);
  const journal::AuditRecord& base_rec = shape.base;  // the replay binding is the same for all
  constexpr int64_t kBatch = 8192;
  std::vector<std::string> rec_lines(kBatch), rcpt_entries(kBatch);
  std::vector<journal::AuditRecord> sealed(kBatch);
  std::vector<journal::Receipt> receipts(kBatch);
  std::string prev, last_record_hash;
  for (int64_t start = 0; start < n; start += kBatch) {
    const size_t count = static_cast<size_t>(std::min(kBatch, n - start));
    OnAllCores(count, [&](size_t i) {
      const int64_t k = start + static_cast<int64_t>(i);
      journal::AuditRecord r = base_rec;
      r.intent.intent_id = "int-" + std::to_string(k);
      r.intent.sequence = static_cast<uint64_t>(k + 1);
      r.intent.requested_at = base::Time::Unix(1767225600 + k, 0);
      r.decision.decided_at = r.intent.requested_at;
      r.sealed_at = r.intent.requested_at;
      sealed[i] = *journal::internal::SealRecord(std::move(r));
      rec_lines[i] = *base::json::Encode(sealed[i]);
      journal::Receipt& c = receipts[i];
      c = journal::Receipt();
      c.receipt_id = "rcpt-" + std::to_string(k);
      c.intent_id = sealed[i].intent.intent_id;
      c.tenant_id = "tenant7";
      c.custody = "inline";
      c.effect_id = "eff-" + std::to_string(k);
      c.class_ = types::EffectClass::kExecuted;
      c.rail_confirmed = k % 5 == 0;
      if (shape.grants) c.grant_id = "g-" + c.intent_id;
      c.issued_at = sealed[i].sealed_at.UTC();
      c.record_hash = sealed[i].record_hash;
      (void)journal::internal::BindReceiptReplay(c, sealed[i]);
      rcpt_entries[i] = *journal::internal::ReceiptEntry(c);
    });
    std::string rec_chunk, rcpt_chunk;
    for (size_t i = 0; i < count; ++i) {
      rec_chunk += rec_lines[i];
      if (shape.record_hashes != nullptr)
        shape.record_hashes->push_back(sealed[i].record_hash.str());
      rec_chunk += '\n';
      receipts[i].receipt_hash = hash::Chain(prev, rcpt_entries[i]);
      prev = receipts[i].receipt_hash;
      rcpt_chunk += *base::json::Encode(receipts[i]);
      rcpt_chunk += '\n';
    }
    last_record_hash = sealed[count - 1].record_hash;
    (void)recs.WriteAll(rec_chunk);
    (void)rcpts.WriteAll(rcpt_chunk);
    out.bytes += static_cast<int64_t>(rec_chunk.size() + rcpt_chunk.size());
  }
  (void)recs.Close();
  (void)rcpts.Close();
  std::string head =
      "{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":" + std::to_string(n) +
      ",\"record_hash\":\"" + last_record_hash + "\",\"receipt_count\":" + std::to_string(n) +
      ",\"receipt_hash\":\"" + prev + "\"}\n";
  const std::string head_path = base::fs::Join(dir, "tenant7.head.json");
  (void)base::fs::WriteFile(head_path, head, 0600);
  out.bytes += static_cast<int64_t>(head.size());
  out.paths = {rec_path, rcpt_path, head_path};
  return out;
}

// SHA-256 of each file, read through one 1 MiB buffer: the least work any
// verified open of the same bytes must do.
inline void StreamedSha256(const JournalFiles& files) {
  std::string buf(1 << 20, '\0');
  for (const std::string& p : files.paths) {
    base::crypto::Sha256Hasher h;
    base::fs::File f = *base::fs::File::Open(p, base::fs::OpenFlag::kRead);
    for (;;) {
      base::Result<size_t> got = f.Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      h.Update(std::string_view(buf.data(), *got));
    }
    (void)f.Close();
    std::string d = h.Final();
    benchmark::DoNotOptimize(d);
  }
}

// A value of /proc/self/status in bytes ("VmHWM:", "VmRSS:"); 0 where the
// platform has none.
inline int64_t StatusBytes(std::string_view key) {
  base::Result<std::string> status = base::fs::ReadFile("/proc/self/status");
  if (!status) return 0;
  size_t at = status->find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(status->c_str() + at + key.size(), nullptr, 10) * 1024;
}

// The process's peak resident set since the last ResetPeakMemory, in bytes.
inline int64_t PeakMemory() { return StatusBytes("VmHWM:"); }

// The process's resident set now, in bytes.
inline int64_t ResidentMemory() { return StatusBytes("VmRSS:"); }

// Starts a new peak: the kernel's high-water mark drops to the current set.
inline void ResetPeakMemory() {
  base::Result<base::fs::File> f =
      base::fs::File::Open("/proc/self/clear_refs", base::fs::OpenFlag::kWrite);
  if (!f) return;
  (void)f->WriteAll("5");
  (void)f->Close();
}

}  // namespace tevu::bench

#endif  // TEVU_BENCH_JOURNAL_OPEN_FIXTURE_H_
