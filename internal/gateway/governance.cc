/*
 * Puts a thin wrapper around a journal store, so that records are rewritten on their way in while
 * the remaining calls are handed straight on. The factory at the end probes the store at run time
 * and picks one of two wrappers, the second adding sealed receipts to the first. Either one shares
 * ownership of the wrapped store and keeps no records of its own.
 */
#include "internal/gateway/governance.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tevu::gateway {
namespace {

class GovernanceJournalImpl : public journal::Store {
 public:
  explicit GovernanceJournalImpl(std::shared_ptr<journal::Store> inner)
      : inner_(std::move(inner)) {}

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view intent_id) override {
    return inner_->ByIntent(intent_id);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<uint64_t> Head(std::string_view tenant_id) override {
    return inner_->Head(tenant_id);
  }
  base::Result<journal::TenantView> Snapshot(std::string_view tenant_id,
                                             uint64_t from_seq) override {
    return inner_->Snapshot(tenant_id, from_seq);
  }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view tenant_id) override {
    return inner_->Receipts(tenant_id);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    // The record was taken by value, so the caller's copy keeps its kind: a given "action" reaches
    // the inner store as "governance" and stays "action" outside.
    rec.intent.kind = std::string(kGovernanceKind);
    return inner_->Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view tenant_id,
                                                          uint64_t from_seq) override {
    return inner_->Records(tenant_id, from_seq);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view intent_id) override {
    return inner_->Seal(intent_id);
  }

 protected:
  std::shared_ptr<journal::Store> inner_;
};

// A class of its own because the sealing ability is found by dynamic_cast; one wrapper with both
// bases would claim it for stores that lack it.
class GovernanceSealer final : public GovernanceJournalImpl, public journal::ReceiptSealer {
 public:
  GovernanceSealer(std::shared_ptr<journal::Store> inner, journal::ReceiptSealer& sealer)
      : GovernanceJournalImpl(std::move(inner)), sealer_(sealer) {}
  base::Result<journal::Receipt> RecordReceiptSealed(journal::Receipt r) override {
    return sealer_.RecordReceiptSealed(std::move(r));
  }

 private:
  journal::ReceiptSealer& sealer_;  // the wrapped store itself, kept alive by inner_
};

}  // namespace

std::shared_ptr<journal::Store> GovernanceJournal(std::shared_ptr<journal::Store> store) {
  if (store == nullptr) return nullptr;
  if (auto* sealer = dynamic_cast<journal::ReceiptSealer*>(store.get()); sealer != nullptr) {
    // *sealer refers to the store object, not to the pointer, so it stays valid once store has
    // been moved into the wrapper.
    return std::make_shared<GovernanceSealer>(std::move(store), *sealer);
  }
  return std::make_shared<GovernanceJournalImpl>(std::move(store));
}

}  // namespace tevu::gateway
