// A tenant of the file journal written directly, for benchmarks that read a
// large journal: sealing 100,000 records through the store would fsync
// 100,000 times.
#ifndef TEVU_BENCH_JOURNAL_FIXTURE_H_
#define TEVU_BENCH_JOURNAL_FIXTURE_H_

#include <chrono>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/journal/journal.h"

namespace tevu::bench {

// An allowed payment of tenant "tenant7", bound to its replay.
inline journal::AuditRecord Rec(const std::string& id) {
  journal::AuditRecord r;
  r.intent.intent_id = id;
  r.intent.tenant_id = "tenant7";
  r.intent.actor_id = "agent-1";
  r.intent.capability = "pay";
  r.intent.amount_usd = 3.25;
  r.intent.requested_at = base::Time::Unix(1767225600, 0);
  r.decision.allowed = true;
  r.decision.reason = "allowed by rule r1";
  r.policy_bundle_id = "pb_0123456789abcdef";
  policy::Request req{"tenant7", "agent-1", "", "pay", types::RiskTier::kR1, 3.25, {}};
  (void)journal::BindReplay(r, "b1f0", req);
  return r;
}

// Writes `n` chained records of "tenant7" and their head into `dir`.
inline void WriteTenant(const std::string& dir, int n) {
  auto mem = journal::NewMemStore();
  for (int i = 0; i < n; ++i) (void)mem->Record(Rec("int-" + std::to_string(i)));
  auto all = *mem->Records("tenant7", 0);
  std::string lines;
  for (const auto& r : all) lines += *base::json::Encode(r) + "\n";
  (void)base::fs::WriteFile(base::fs::Join(dir, "tenant7.records.jsonl"), lines, 0600);
  std::string head = "{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":" +
                     std::to_string(n) + ",\"record_hash\":\"" + all.back().record_hash +
                     "\",\"receipt_count\":0}\n";
  (void)base::fs::WriteFile(base::fs::Join(dir, "tenant7.head.json"), head, 0600);
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace tevu::bench

#endif  // TEVU_BENCH_JOURNAL_FIXTURE_H_
