// The store's one copy of each record and receipt, and the by-intent index
// into it. Stored values are never changed or moved once added, so readers'
// snapshots (TenantView) share them.
#include <algorithm>

#include "internal/journal/journal.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {

const AuditRecord* JournalStoreImpl::FindRecord(std::string_view intent_id) const {
  const AuditRecord* const* found = by_intent.Find(intent_id);
  return found == nullptr ? nullptr : *found;
}

namespace {

// Points `by_intent` at `r`, keyed by r's own intent id; an entry for the
// same id is replaced key and all, so that no key views a record that is no
// longer indexed.
void Index(IntentIndex& by_intent, const AuditRecord& r) {
  auto& shard = by_intent.For(r.intent.intent_id);
  auto [it, added] = shard.try_emplace(r.intent.intent_id, &r);
  if (added) return;
  shard.erase(it);
  shard.emplace(r.intent.intent_id, &r);
}

}  // namespace

void JournalStoreImpl::AddRecord(AuditRecord rec) {
  ChainLog<AuditRecord>& records = by_tenant[rec.intent.tenant_id.str()];
  Index(by_intent, *records.Append(std::move(rec)));
}

void JournalStoreImpl::AdoptRecords(std::vector<AuditRecord> group) {
  if (group.empty()) return;
  const std::string tenant = group.front().intent.tenant_id.str();
  auto it = by_tenant.find(tenant);
  const bool one_tenant = std::all_of(group.begin(), group.end(), [&tenant](const AuditRecord& r) {
    return r.intent.tenant_id == tenant;
  });
  if (!one_tenant || (it != by_tenant.end() && !it->second.empty())) {
    for (AuditRecord& r : group) {
      // The entry views r's own id, which the move takes away.
      by_intent.erase(r.intent.intent_id);
      AddRecord(std::move(r));
    }
    return;
  }
  // The loaded vector becomes the tenant's first block as it is, and the
  // index entries keep pointing at its records.
  by_tenant[tenant].Adopt(std::move(group));
}

void JournalStoreImpl::ReindexTenant(const std::string& tenant) {
  auto it = by_tenant.find(tenant);
  if (it == by_tenant.end()) return;
  for (const AuditRecord& r : it->second) Index(by_intent, r);
}

void JournalStoreImpl::RepointReceipt(const Receipt& from, const Receipt& to) {
  // Only the entries whose keys view `from` itself are moved: an earlier
  // receipt of the same intent may hold the execution entry.
  // `to` holds the same ids, so each entry stays in its shard.
  auto views = [&from](std::string_view v) { return v.data() == from.tenant_id.data(); };
  auto& ids = receipt_ids.For({from.tenant_id, from.receipt_id});
  if (auto it = ids.find({from.tenant_id, from.receipt_id}); it != ids.end() && views(it->first)) {
    auto node = ids.extract(it);
    node.value() = {to.tenant_id, to.receipt_id};
    ids.insert(std::move(node));
  }
  auto& runs = executions.For({from.tenant_id, from.intent_id});
  if (auto it = runs.find({from.tenant_id, from.intent_id});
      it != runs.end() && views(it->first.first)) {
    auto node = runs.extract(it);
    node.key() = {to.tenant_id, to.intent_id};
    runs.insert(std::move(node));
  }
}

void JournalStoreImpl::AdoptReceipts(std::vector<Receipt> group) {
  if (group.empty()) return;
  const std::string tenant = group.front().tenant_id.str();
  const bool one_tenant = std::all_of(
      group.begin(), group.end(), [&tenant](const Receipt& r) { return r.tenant_id == tenant; });
  if (!one_tenant || !receipts[tenant].empty()) {
    for (const Receipt& r : group) RepointReceipt(r, *receipts[r.tenant_id.str()].Append(r));
    return;
  }
  // The loaded vector becomes the tenant's first block as it is.
  receipts[tenant].Adopt(std::move(group));
}

}  // namespace tevu::journal
