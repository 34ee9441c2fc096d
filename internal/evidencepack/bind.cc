#include "internal/evidencepack/bind.h"

#include <map>
#include <set>

#include "internal/base/text/format.h"
#include "internal/types/tier.h"

namespace tevu::evidencepack {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

const base::Error& ErrBind() {
  static const base::Error err =
      base::Error::New("evidencepack: records sidecar does not bind to the export");
  return err;
}

namespace {

template <typename... A>
base::Error Fail(std::string_view format, const A&... args) {
  return Errorf("%w: %s", ErrBind(), Sprintf(format, args...));
}

// The first published field of `e` that differs from its record and
// receipt, as "key: export X sidecar Y"; empty when all agree.
std::string ProjectionMismatch(const verifier::EntryView& e, const journal::AuditRecord& rec,
                               const journal::Receipt& rc) {
  const journal::Intent& in = rec.intent;
  if (e.tenant_id != in.tenant_id) {
    return Sprintf("tenant_id: export %q sidecar %q", e.tenant_id, in.tenant_id);
  }
  if (e.sequence != in.sequence) {
    return Sprintf("sequence: export %d sidecar %d", e.sequence, in.sequence);
  }
  if (e.intent_id != in.intent_id) {
    return Sprintf("intent_id: export %q sidecar %q", e.intent_id, in.intent_id);
  }
  if (e.actor_id != in.actor_id) {
    return Sprintf("actor_id: export %q sidecar %q", e.actor_id, in.actor_id);
  }
  if (e.capability != in.capability) {
    return Sprintf("capability: export %q sidecar %q", e.capability, in.capability);
  }
  if (e.tier != static_cast<int64_t>(in.tier)) {
    return Sprintf("tier: export %s sidecar %s", types::String(types::RiskTier{e.tier}),
                   types::String(in.tier));
  }
  if (e.allowed != rec.decision.allowed) {
    return Sprintf("allowed: export %v sidecar %v", e.allowed, rec.decision.allowed);
  }
  if (!(e.amount_usd == in.amount_usd)) {  // a NaN on either side never matches
    return Sprintf("amount_usd: export %v sidecar %v", e.amount_usd, in.amount_usd);
  }
  if (e.record_hash != rec.record_hash) {
    return Sprintf("record_hash: export %q sidecar %q", e.record_hash, rec.record_hash);
  }
  if (e.grant_id != rc.grant_id) {
    return Sprintf("grant_id: export %q sidecar receipt %q", e.grant_id, rc.grant_id);
  }
  return "";
}

}  // namespace

Result<void> Bind(const verifier::ExportFile* exp, const File* recs) {
  if (exp == nullptr || recs == nullptr) {
    return Fail("export and records sidecar are both required");
  }
  const verifier::HeaderView& eh = exp->header;
  const Header& sh = recs->header;
  if (eh.schema != verifier::kExportSchema) {
    return Fail("export schema %q, want %q", eh.schema, verifier::kExportSchema);
  }
  if (sh.binds != kBindsSchema || sh.schema != kRecordsSchema) {
    return Fail("sidecar schema %q binds %q", sh.schema, sh.binds);
  }
  if (sh.log_id != eh.log_id) {
    return Fail("log_id %q does not match export %q", sh.log_id, eh.log_id);
  }
  if (sh.tenant_id != eh.tenant_id) {
    return Fail("tenant_id %q does not match export %q", sh.tenant_id, eh.tenant_id);
  }
  if (sh.entry_count != eh.entry_count || sh.entry_count != exp->entries.size()) {
    return Fail("sidecar entry_count %d, export header %d, entries %d", sh.entry_count,
                eh.entry_count, exp->entries.size());
  }
  if (recs->records.size() != sh.entry_count) {
    return Fail("sidecar has %d record lines, header declares %d", recs->records.size(),
                sh.entry_count);
  }
  std::map<std::string, const journal::AuditRecord*, std::less<>> records;
  for (const RecordLine& line : recs->records) {
    const journal::AuditRecord& rec = line.record;
    if (line.record_hash.empty() || rec.record_hash.empty()) {
      return Fail("sidecar record sequence %d has no record_hash", line.sequence);
    }
    if (line.record_hash != rec.record_hash) {
      return Fail("sidecar line hash %q disagrees with nested record %q", line.record_hash,
                  rec.record_hash);
    }
    if (line.sequence != rec.intent.sequence) {
      return Fail("sidecar sequence %d disagrees with nested intent sequence %d", line.sequence,
                  rec.intent.sequence);
    }
    if (records.contains(line.record_hash)) {
      return Fail("duplicate sidecar record_hash %s", line.record_hash);
    }
    if (Result<void> sealed = journal::VerifySealed(rec); !sealed) {
      return Fail("re-seal of sequence %d: %v", line.sequence, sealed.error());
    }
    records.emplace(line.record_hash, &rec);
  }
  std::map<std::string, const journal::Receipt*, std::less<>> receipts;
  for (const ReceiptLine& line : recs->receipts) {
    if (line.record_hash.empty()) {
      return Fail("receipt line sequence %d has no record_hash", line.sequence);
    }
    if (!records.contains(line.record_hash)) {
      return Fail("receipt %s has no matching sidecar record", line.record_hash);
    }
    if (!line.receipt.record_hash.empty() && line.receipt.record_hash != line.record_hash) {
      return Fail("receipt nested record_hash %q disagrees with line %q", line.receipt.record_hash,
                  line.record_hash);
    }
    receipts[line.record_hash] = &line.receipt;
  }
  std::set<std::string, std::less<>> matched;
  const journal::Receipt no_receipt;
  for (const verifier::EntryView& e : exp->entries) {
    auto rec = records.find(e.record_hash);
    if (rec == records.end()) {
      return Fail("export sequence %d record_hash %s has no sidecar record", e.sequence,
                  e.record_hash);
    }
    auto rc = receipts.find(e.record_hash);
    std::string diff =
        ProjectionMismatch(e, *rec->second, rc == receipts.end() ? no_receipt : *rc->second);
    if (!diff.empty()) return Fail("sequence %d: %v", e.sequence, diff);
    matched.insert(e.record_hash);
  }
  for (const auto& [hash, rec] : records) {
    if (!matched.contains(hash))
      return Fail("sidecar record_hash %s has no matching v1 entry", hash);
  }
  return base::Ok();
}

Result<void> BindPaths(std::string_view export_path, std::string_view records_path) {
  Result<verifier::ExportFile> exp = verifier::LoadExport(export_path);
  if (!exp) return std::move(exp).error();
  Result<File> recs = LoadRecords(records_path);
  if (!recs) return std::move(recs).error();
  return Bind(&*exp, &*recs);
}

}  // namespace tevu::evidencepack
