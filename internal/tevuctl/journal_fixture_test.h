// A small journal directory written through the journal's own store, for the
// tests of the commands that read one.
#ifndef TEVU_INTERNAL_TEVUCTL_JOURNAL_FIXTURE_TEST_H_
#define TEVU_INTERNAL_TEVUCTL_JOURNAL_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::testing {

// 2026-03-01T10:00:00Z plus `sec`.
inline base::Time At(int64_t sec) { return base::Time::Unix(1772359200 + sec, 0); }

struct FixtureRecord {
  std::string intent;
  bool allowed = true;
  std::string tenant = "acme";
  std::string kind;
  std::string identity_source = "bearer";
  int64_t decided = 0;  // seconds after At(0)
};

// Hangs all three times off `decided`: with 10, the intent is requested at At(9), decided at
// At(10) and sealed at At(11).
inline journal::AuditRecord MakeRecord(const FixtureRecord& f) {
  journal::AuditRecord r;
  r.intent.intent_id = f.intent;
  r.intent.tenant_id = f.tenant;
  r.intent.actor_id = "agent-7";
  r.intent.kind = f.kind;
  r.intent.identity_source = f.identity_source;
  r.intent.capability = "payments.send";
  r.intent.action = "pay";
  r.intent.tier = types::RiskTier::kR2;
  r.intent.amount_usd = 12.5;
  r.intent.requested_at = At(f.decided - 1);
  r.decision.allowed = f.allowed;
  r.decision.reason = f.allowed ? "allowed by rule r1" : "denied by rule r0";
  r.decision.matched_rule_id = f.allowed ? "r1" : "r0";
  r.decision.decided_at = At(f.decided);
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = At(f.decided + 1);
  // Repeats the tenant, actor, capability, tier and amount set on the intent above; change them
  // together, or the replay is bound to a request the record does not describe.
  policy::Request req{.tenant_id = f.tenant,
                      .actor_id = "agent-7",
                      .capability = "payments.send",
                      .tier = types::RiskTier::kR2,
                      .amount_usd = 12.5};
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value; on failure the record is still returned.
  EXPECT_TRUE(journal::BindReplay(r, "bundlehash", req));
  return r;
}

inline journal::Receipt MakeReceipt(std::string id, std::string intent, std::string custody,
                                    bool rail_confirmed, std::string tenant = "acme") {
  journal::Receipt r;
  r.receipt_id = std::move(id);
  // The effect and grant ids are built from `intent` before it is moved from below: "i-1" gives
  // "E-i-1" and "g-i-1".
  r.effect_id = "E-" + intent;
  r.grant_id = "g-" + intent;
  r.intent_id = std::move(intent);
  r.tenant_id = std::move(tenant);
  r.custody = std::move(custody);
  r.class_ = types::EffectClass::kExecuted;
  r.rail_confirmed = rail_confirmed;
  // Fixed, whatever the `decided` of the record with the same intent.
  r.issued_at = At(100);
  // Reads r.custody, since the parameter has been moved from by now.
  if (r.custody == "pass_through") r.reported_by = "agent-7";
  return r;
}

// Writes the records and receipts into a new journal directory `dir`.
inline void WriteJournal(const std::string& dir, const std::vector<FixtureRecord>& records,
                         const std::vector<journal::Receipt>& receipts,
                         fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
  // A failed ASSERT here returns from this function only; the calling test is marked failed but
  // runs on unless it checks.
  auto st = journal::NewFileStore(dir, fs);
  ASSERT_TRUE(st) << st.error().Message();
  for (const FixtureRecord& f : records) {
    base::Result<void> r = (*st)->Record(MakeRecord(f));
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const journal::Receipt& rc : receipts) {
    base::Result<void> r = (*st)->RecordReceipt(rc);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Closed explicitly so that a failed close fails the test before a command opens the directory.
  ASSERT_TRUE((*st)->Close());
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_JOURNAL_FIXTURE_TEST_H_
