// Journal directories and recorded decisions for the simulation's tests,
// written through the journal's own store.
#ifndef TEVU_INTERNAL_SIMULATE_FIXTURE_TEST_H_
#define TEVU_INTERNAL_SIMULATE_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/simulate/source.h"

namespace tevu::simulate::testing {

// 2026-03-01T10:00:00Z plus `sec`.
inline base::Time At(int64_t sec) { return base::Time::Unix(1772359200 + sec, 0); }

// Its defaults make up an allowed R2 decision of 12.5 with no approval, so a test sets just the
// fields it is about. The same value can be given to MakeAudit for a journal on disk and to
// MakeRecord for a record in memory.
struct Decision {
  std::string intent;
  std::string tenant = "acme";
  std::string actor = "agent-7";
  std::string capability = "payments.send";
  std::string version;
  std::string action = "read";
  std::string kind;
  types::RiskTier tier = types::RiskTier::kR2;
  double amount = 12.5;
  // Zero stands for "same as amount" in MakeRecord, while MakeAudit writes the zero into the audit
  // record as it is.
  double at_risk = 0;
  bool allowed = true;
  bool requires_approval = false;
  std::string approval_id;
  bool observed = false;
  int64_t at = 0;  // seconds after At(0)
};

// The three times are one second apart: with d.at = 10 the request is at At(10), the decision at
// At(11) and the seal at At(12).
inline journal::AuditRecord MakeAudit(const Decision& d) {
  journal::AuditRecord r;
  r.intent.intent_id = d.intent;
  r.intent.tenant_id = d.tenant;
  r.intent.actor_id = d.actor;
  r.intent.kind = d.kind;
  r.intent.identity_source = "bearer";
  r.intent.capability = d.capability;
  r.intent.capability_version = d.version;
  r.intent.action = d.action;
  r.intent.tier = d.tier;
  r.intent.amount_usd = d.amount;
  r.intent.amount_at_risk_usd = d.at_risk;
  r.intent.approval_id = d.approval_id;
  r.intent.requested_at = At(d.at);
  // The expiry is set on observed decisions alone, one hour after the request: d.at = 10 gives
  // At(3610).
  if (d.observed) r.intent.observation_expires_at = At(d.at + 3600);
  r.decision.allowed = d.allowed;
  r.decision.requires_approval = d.requires_approval;
  r.decision.reason = d.allowed ? "allowed by rule r1" : "denied by rule r0";
  r.decision.matched_rule_id = d.allowed ? "r1" : "r0";
  r.decision.decided_at = At(d.at + 1);
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = At(d.at + 2);
  policy::Request req{.tenant_id = d.tenant,
                      .actor_id = d.actor,
                      .capability = d.capability,
                      .tier = d.tier,
                      .amount_usd = d.amount};
  // The request repeats the record's own values. EXPECT is used because gtest's ASSERT macros need
  // a function returning void; on a failure the test is marked failed and `r` is still returned.
  EXPECT_TRUE(journal::BindReplay(r, "bundlehash", req));
  return r;
}

// Writes the decisions into a new journal directory `dir` on `fs`.
inline void WriteJournal(const std::string& dir, const std::vector<Decision>& decisions,
                         fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
  // A failed ASSERT leaves only this helper; the calling test runs on unless it checks for a fatal
  // failure itself.
  auto st = journal::NewFileStore(dir, fs);
  ASSERT_TRUE(st) << st.error().Message();
  for (const Decision& d : decisions) {
    base::Result<void> r = (*st)->Record(MakeAudit(d));
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE((*st)->Close());
}

// A simulation record as a journal source gives it, without a journal.
inline Record MakeRecord(const Decision& d, uint64_t seq) {
  Record r;
  r.intent_id = d.intent;
  r.tenant_id = d.tenant;
  r.actor_id = d.actor;
  r.sequence = seq;
  r.capability = d.capability;
  r.capability_version = d.version;
  r.tier = d.tier;
  r.action = d.action;
  r.declared_amount_usd = d.amount;
  r.amount_at_risk_usd = d.at_risk == 0 ? d.amount : d.at_risk;
  r.requested_at = At(d.at);
  r.allowed = d.allowed;
  r.requires_approval = d.requires_approval;
  r.approval_id = d.approval_id;
  r.observed = d.observed;
  return r;
}

}  // namespace tevu::simulate::testing

#endif  // TEVU_INTERNAL_SIMULATE_FIXTURE_TEST_H_
