// The store's one copy of each record and receipt, and the by-intent index
// into it. Stored values are never changed or moved once added, so readers'
// snapshots (TenantView) share them.
#include <algorithm>

#include "internal/journal/journal.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {

const AuditRecord* JournalStoreImpl::FindRecord(std::string_view intent_id) const {
  auto it = by_intent.find(intent_id);
  return it == by_intent.end() ? nullptr : it->second;
}

void JournalStoreImpl::AddRecord(AuditRecord rec) {
  std::string id = rec.intent.intent_id;
  ChainLog<AuditRecord>& records = by_tenant[rec.intent.tenant_id];
  by_intent[std::move(id)] = records.Append(std::move(rec));
}

void JournalStoreImpl::AdoptRecords(std::vector<AuditRecord> group) {
  if (group.empty()) return;
  const std::string tenant = group.front().intent.tenant_id;
  auto it = by_tenant.find(tenant);
  const bool one_tenant = std::all_of(group.begin(), group.end(), [&tenant](const AuditRecord& r) {
    return r.intent.tenant_id == tenant;
  });
  if (!one_tenant || (it != by_tenant.end() && !it->second.empty())) {
    for (AuditRecord& r : group) AddRecord(std::move(r));
    return;
  }
  // The loaded vector becomes the tenant's first block as it is.
  by_tenant[tenant].Adopt(std::move(group));
  ReindexTenant(tenant);
}

void JournalStoreImpl::ReindexTenant(const std::string& tenant) {
  auto it = by_tenant.find(tenant);
  if (it == by_tenant.end()) return;
  for (const AuditRecord& r : it->second) by_intent[r.intent.intent_id] = &r;
}

void JournalStoreImpl::AdoptReceipts(std::vector<Receipt> group) {
  if (group.empty()) return;
  const std::string tenant = group.front().tenant_id;
  const bool one_tenant = std::all_of(
      group.begin(), group.end(), [&tenant](const Receipt& r) { return r.tenant_id == tenant; });
  if (!one_tenant) {
    for (Receipt& r : group) receipts[r.tenant_id].Append(std::move(r));
    return;
  }
  // The loaded vector becomes the tenant's first block as it is.
  receipts[tenant].Adopt(std::move(group));
}

}  // namespace tevu::journal
