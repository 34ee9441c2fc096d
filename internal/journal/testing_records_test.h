// Records, receipts and journal directories for the package's tests.
#ifndef TEVU_INTERNAL_JOURNAL_TESTING_RECORDS_TEST_H_
#define TEVU_INTERNAL_JOURNAL_TESTING_RECORDS_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/journal/journal.h"

namespace tevu::journal::testing {

inline const base::Time kSealedAt = base::Time::Unix(1767225600, 0);

// An allowed decision; `filler` bytes lengthen its reason, and so its line.
inline AuditRecord Rec(std::string id, std::string tenant = "tenant7", size_t filler = 0) {
  AuditRecord r;
  r.intent.intent_id = std::move(id);
  r.intent.tenant_id = std::move(tenant);
  r.intent.actor_id = "agent-1";
  r.intent.capability = "pay";
  r.decision.allowed = true;
  r.decision.reason = "allowed by rule r1" + std::string(filler, 'x');
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = kSealedAt;
  return r;
}

// The rail-confirmed outcome of an executed effect.
inline Receipt Executed(std::string id, std::string intent, std::string tenant = "tenant7") {
  Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = std::move(intent);
  r.tenant_id = std::move(tenant);
  r.class_ = types::EffectClass::kExecuted;
  r.rail_confirmed = true;
  r.issued_at = kSealedAt;
  return r;
}

// A dispatch claim under `grant`.
inline Receipt Claim(std::string intent, std::string grant = "grant-1") {
  Receipt r;
  r.intent_id = std::move(intent);
  r.tenant_id = "tenant7";
  r.execution_state = "claimed";
  r.grant_id = std::move(grant);
  r.class_ = types::EffectClass::kMintedUnused;
  r.issued_at = kSealedAt;
  return r;
}

// Writes into the journal at `dir` through a writable store, then closes it.
inline void Seed(const std::string& dir, const std::function<void(JournalStore&)>& write) {
  auto st = NewFileStore(dir, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  write(**st);
  ASSERT_TRUE((*st)->Close());
}

}  // namespace tevu::journal::testing

#endif  // TEVU_INTERNAL_JOURNAL_TESTING_RECORDS_TEST_H_
