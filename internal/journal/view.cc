// Reading a tenant's records and receipts in place.
#include <algorithm>

#include "internal/journal/journal.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {

base::Result<void> JournalStore::View(std::string_view tenant_id, uint64_t from_seq,
                                      const ViewFn& fn) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  TenantView v;
  if (auto it = s.by_tenant.find(std::string(tenant_id)); it != s.by_tenant.end()) {
    const std::vector<AuditRecord>& records = it->second;
    // Sequences rise strictly along a tenant's records.
    auto first = std::partition_point(
        records.begin(), records.end(),
        [from_seq](const AuditRecord& r) { return r.intent.sequence < from_seq; });
    v.records = std::span<const AuditRecord>(first, records.end());
  }
  if (auto it = s.receipts.find(std::string(tenant_id)); it != s.receipts.end()) {
    v.receipts = it->second;
  }
  return fn(v);
}

}  // namespace tevu::journal
