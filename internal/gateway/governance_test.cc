/*
 * Checks the governance wrapper against in-memory stores that keep what reaches them. Each test
 * holds on to the inner store, sends calls through the wrapper and then looks at what arrived. One
 * inner store has the sealing interface and the other lacks it, which covers both choices the
 * factory makes.
 */
#include "internal/gateway/governance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tevu::gateway {
namespace {

// Keeps what it is given.
class Capture : public journal::Store {
 public:
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view) override { return {{}, false}; }
  base::Result<void> Close() override { return {}; }
  // A fixed answer the test can recognise when it comes back through the wrapper.
  base::Result<uint64_t> Head(std::string_view) override { return uint64_t{7}; }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view) override {
    return receipts;
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    records.push_back(std::move(rec));
    return {};
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    receipts.push_back(std::move(r));
    return {};
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view, uint64_t) override {
    return records;
  }
  base::Result<journal::AuditRecord> Seal(std::string_view) override {
    // A failure with a known text, to show that errors pass through the wrapper too.
    return base::Error::New("journal: unknown intent");
  }

  std::vector<journal::AuditRecord> records;
  std::vector<journal::Receipt> receipts;
};

class CaptureSealer final : public Capture, public journal::ReceiptSealer {
 public:
  base::Result<journal::Receipt> RecordReceiptSealed(journal::Receipt r) override {
    // Marks the receipt, so the test can tell this path from a plain RecordReceipt, which stores
    // it untouched.
    r.record_hash = "sealed";
    receipts.push_back(r);
    return r;
  }
};

TEST(GovernanceJournalTest, RecordsCarryGovernanceKindReceiptsPassUnchanged) {
  // A kind that is set and one that is empty must both come out as "governance".
  for (const std::string& given : {std::string("action"), std::string("")}) {
    auto inner = std::make_shared<Capture>();
    std::shared_ptr<journal::Store> gov = GovernanceJournal(inner);
    journal::AuditRecord rec;
    rec.intent.kind = given;
    rec.intent.intent_id = "i1";
    ASSERT_TRUE(gov->Record(rec).has_value());
    journal::Receipt r;
    r.receipt_id = "r1";
    r.effect = "commit";
    ASSERT_TRUE(gov->RecordReceipt(r).has_value());
    ASSERT_EQ(inner->records.size(), 1u);
    EXPECT_EQ(inner->records[0].intent.kind, "governance");
    EXPECT_EQ(inner->records[0].intent.intent_id, "i1");
    ASSERT_EQ(inner->receipts.size(), 1u);
    // Compares the whole receipt, so a change to a single field by the wrapper would fail here.
    EXPECT_EQ(inner->receipts[0], r);
    EXPECT_EQ(*gov->Head("t1"), 7u);
    EXPECT_EQ(gov->Seal("i1").error().Message(), "journal: unknown intent");
    // Capture is no sealer, so the wrapper must not look like one.
    EXPECT_EQ(dynamic_cast<journal::ReceiptSealer*>(gov.get()), nullptr);
  }
}

TEST(GovernanceJournalTest, SealerStaysASealer) {
  // A null store gives null back, not a wrapper around nothing.
  EXPECT_EQ(GovernanceJournal(nullptr), nullptr);
  auto inner = std::make_shared<CaptureSealer>();
  std::shared_ptr<journal::Store> gov = GovernanceJournal(inner);
  auto* sealer = dynamic_cast<journal::ReceiptSealer*>(gov.get());
  ASSERT_NE(sealer, nullptr);
  journal::Receipt r;
  r.receipt_id = "r1";
  base::Result<journal::Receipt> sealed = sealer->RecordReceiptSealed(r);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->record_hash, "sealed");
  journal::AuditRecord rec;
  rec.intent.kind = "action";
  ASSERT_TRUE(gov->Record(rec).has_value());
  // The sealing wrapper inherits Record, so the kind is rewritten here as well.
  EXPECT_EQ(inner->records.at(0).intent.kind, "governance");
}

}  // namespace
}  // namespace tevu::gateway
