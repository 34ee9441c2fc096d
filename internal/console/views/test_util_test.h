// Helpers shared by the views' tests.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_TEST_UTIL_TEST_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_TEST_UTIL_TEST_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/journal/journal.h"

namespace tevu::console::views {

// Aborts on a string that does not parse, because tests also call it from namespace-scope
// constants, where no test is running that could fail.
inline base::Time T(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(base::kRFC3339Nano, rfc3339);
  if (!t) std::abort();
  return *t;
}

// A journal whose records are sealed by the real in-memory store and whose
// receipts are kept exactly as the test wrote them, so that receipts the real
// store would refuse (a wrong record hash, another tenant's intent) can be
// read back.
class ReceiptJournal final : public journal::Store {
 public:
  ReceiptJournal() : inner_(journal::NewMemStore()) {}

  // Records and seals one action record; answers its record hash.
  std::string Decide(std::string_view tenant, std::string_view intent, std::string_view actor,
                     std::string_view capability, bool allowed, std::string_view work = "",
                     base::Time decided_at = {}) {
    // The approval id is derived from the intent, so i1 gets ap-i1, and tests can predict it
    // without passing it in. The record has to be in inner_ before Seal can be asked for that
    // intent.
    journal::AuditRecord rec;
    rec.intent.intent_id = std::string(intent);
    rec.intent.tenant_id = std::string(tenant);
    rec.intent.actor_id = std::string(actor);
    rec.intent.capability = std::string(capability);
    rec.intent.work_id = std::string(work);
    rec.intent.approval_id = "ap-" + std::string(intent);
    rec.decision.allowed = allowed;
    rec.decision.reason = allowed ? "ok" : "no";
    rec.decision.decided_at = decided_at;
    rec.policy_bundle_id = "bundle-1";
    // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
    // After a failed seal the test is already marked as failed and the hash comes back empty.
    EXPECT_TRUE(inner_->Record(rec).has_value());
    base::Result<journal::AuditRecord> sealed = inner_->Seal(intent);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? sealed->record_hash.str() : "";
  }
  void Add(journal::Receipt r) {
    std::lock_guard<std::mutex> lock(mu_);
    receipts_.push_back(std::move(r));
  }
  // While this is on, Receipts returns an error, but records stay readable through inner_.
  void FailReceipts(bool on) { fail_ = on; }

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_->ByIntent(id);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_->Head(t); }
  // Selects by the receipt's own tenant_id and copies the matches out in the order they were
  // added, so later Add calls do not change a list already returned.
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view tenant) override {
    if (fail_) return base::Error::New("receipts unreadable");
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<journal::Receipt> out;
    for (const journal::Receipt& r : receipts_) {
      if (r.tenant_id == tenant) out.push_back(r);
    }
    return out;
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    return inner_->Record(std::move(rec));
  }
  // Keeps the receipt in receipts_ and does not pass it to inner_, so the call succeeds whatever
  // the receipt holds.
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    Add(std::move(r));
    return base::Ok();
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return inner_->Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_->Seal(id); }

 private:
  std::unique_ptr<journal::JournalStore> inner_;
  // Guards receipts_; calls into inner_ are made without it.
  std::mutex mu_;
  std::vector<journal::Receipt> receipts_;
  bool fail_ = false;
};

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_TEST_UTIL_TEST_H_
