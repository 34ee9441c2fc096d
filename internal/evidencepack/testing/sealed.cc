/*
 * Builds sealed records and receipts for tests by running them through an in-memory journal store,
 * then derives a matching export from them. SealRecords comes first, ExportOf turns its result
 * into header and entry views, and ExportText prints those views as JSON lines. A store or replay
 * step that fails ends the process through Must, so callers never see a half-built fixture.
 */
#include "internal/evidencepack/testing/sealed.h"

#include <cstdlib>
#include <iostream>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"

namespace tevu::evidencepack::testing {
namespace {

template <typename T>
T Must(base::Result<T> r) {
  if (!r) {
    std::cerr << "sealed fixture: " << r.error().Message() << "\n";
    std::abort();
  }
  return *std::move(r);
}

// Result<void> has no value to return, so it needs its own overload; being no template, it is
// preferred for that type.
void Must(base::Result<void> r) {
  if (!r) {
    std::cerr << "sealed fixture: " << r.error().Message() << "\n";
    std::abort();
  }
}

}  // namespace

// Record 2 is the only one denied, and only odd records get a receipt: n = 3 gives three records
// and receipts for 1 and 3. Amounts run 10.25, 20.5, 30.75, and the fixed times put each decision
// half a second after its request and the seal a full second after it.
Sealed SealRecords(const std::string& tenant, int n) {
  std::unique_ptr<journal::JournalStore> st = journal::NewMemStore();
  for (int i = 1; i <= n; ++i) {
    journal::AuditRecord r;
    r.intent.intent_id = base::text::Sprintf("int-%d", i);
    r.intent.tenant_id = tenant;
    r.intent.actor_id = "agent-7";
    r.intent.capability = "payments.send";
    r.intent.tier = types::RiskTier::kR2;
    r.intent.amount_usd = 10.25 * i;
    r.intent.requested_at = base::Time::Unix(1772359200 + i, 0);
    r.decision.allowed = i != 2;
    r.decision.reason = r.decision.allowed ? "allowed by rule r1" : "denied by rule r0";
    r.decision.matched_rule_id = r.decision.allowed ? "r1" : "r0";
    r.decision.decided_at = base::Time::Unix(1772359200 + i, 500000000);
    r.policy_bundle_id = "pb_0123456789abcdef";
    r.sealed_at = base::Time::Unix(1772359201 + i, 0);
    // Repeats the tenant, actor, capability, tier and amount of the intent above, so a change to
    // one belongs in both.
    policy::Request req{.tenant_id = tenant,
                        .actor_id = "agent-7",
                        .capability = "payments.send",
                        .tier = types::RiskTier::kR2,
                        .amount_usd = r.intent.amount_usd};
    Must(journal::BindReplay(r, "bundlehash", req));
    Must(st->Record(r));
    if (i % 2 == 1) {
      journal::Receipt rc;
      rc.receipt_id = base::text::Sprintf("rcpt-%d", i);
      rc.intent_id = r.intent.intent_id;
      rc.tenant_id = tenant;
      rc.custody = "inline";
      rc.grant_id = base::text::Sprintf("g-%d", i);
      rc.effect_id = base::text::Sprintf("E-%d", i);
      rc.class_ = types::EffectClass::kExecuted;
      rc.rail_confirmed = true;
      rc.issued_at = base::Time::Unix(1772359300 + i, 0);
      Must(st->RecordReceipt(rc));
    }
  }
  Sealed out{Must(st->Records(tenant, 0)), Must(st->Receipts(tenant))};
  for (journal::AuditRecord& r : out.records) r.authorizing = false;
  return out;
}

// The scan over receipts does not stop at a match, so the last receipt bound to a record gives the
// grant id. A record without one, such as record 2, keeps the view's initial value.
verifier::ExportFile ExportOf(const Sealed& s, const std::string& tenant) {
  verifier::ExportFile exp;
  exp.header.schema = std::string(verifier::kExportSchema);
  exp.header.log_id = "log-" + tenant;
  exp.header.tenant_id = tenant;
  exp.header.entry_count = s.records.size();
  for (const journal::AuditRecord& r : s.records) {
    verifier::EntryView e;
    e.tenant_id = r.intent.tenant_id;
    e.sequence = r.intent.sequence;
    e.record_hash = r.record_hash;
    e.intent_id = r.intent.intent_id;
    e.actor_id = r.intent.actor_id;
    e.capability = r.intent.capability;
    e.tier = static_cast<int64_t>(r.intent.tier);
    e.allowed = r.decision.allowed;
    e.amount_usd = r.intent.amount_usd;
    for (const journal::Receipt& rc : s.receipts) {
      if (rc.record_hash == r.record_hash) e.grant_id = rc.grant_id;
    }
    exp.entries.push_back(e);
  }
  return exp;
}

std::string ExportText(const verifier::ExportFile& exp) {
  using base::text::Sprintf;
  const verifier::HeaderView& h = exp.header;
  std::string out = Sprintf(
      "{\"type\":\"header\",\"schema\":%q,\"log_id\":%q,\"tenant_id\":%q,\"entry_count\":%d}\n",
      h.schema, h.log_id, h.tenant_id, h.entry_count);
  for (const verifier::EntryView& e : exp.entries) {
    // The amount goes through the JSON encoder and is inserted with %s, so it stands as a bare
    // number, without quotes.
    out += Sprintf(
        "{\"type\":\"entry\",\"tenant_id\":%q,\"sequence\":%d,\"record_hash\":%q,"
        "\"intent_id\":%q,\"actor_id\":%q,\"capability\":%q,\"tier\":%d,\"allowed\":%v,"
        "\"grant_id\":%q,\"amount_usd\":%s}\n",
        e.tenant_id, e.sequence, e.record_hash, e.intent_id, e.actor_id, e.capability, e.tier,
        e.allowed, e.grant_id, *base::json::Encode(e.amount_usd));
  }
  return out;
}

}  // namespace tevu::evidencepack::testing
