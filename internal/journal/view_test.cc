// Reading records in place, the by-intent index over the one copy of each
// record, and an open that checks on many threads and reports as one would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/journal/internal.h"
#include "internal/journal/journal.h"
#include "internal/journal/retention.h"
#include "internal/journal/store_internal.h"
#include "internal/journal/testing_records_test.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;
using testing::Executed;
using testing::Rec;

std::vector<std::string> Ids(const Chain<AuditRecord>& records) {
  std::vector<std::string> out;
  for (const AuditRecord& r : records) out.push_back(r.intent.intent_id.str());
  return out;
}

// What one View call saw, copied out after it returned.
struct Seen {
  std::vector<std::string> records, receipts;
  std::vector<bool> pending;
  const AuditRecord* first = nullptr;
};

Seen ViewOf(Store& st, std::string_view tenant, uint64_t from) {
  Seen s;
  base::Result<void> r = st.View(tenant, from, [&s](const TenantView& v) {
    s.records = Ids(v.records);
    for (const AuditRecord& rec : v.records) s.pending.push_back(rec.commitment_pending);
    for (const Receipt& rc : v.receipts) s.receipts.push_back(rc.receipt_id.str());
    if (!v.records.empty()) s.first = &v.records.front();
    return base::Result<void>();
  });
  EXPECT_TRUE(r) << r.error().Message();
  return s;
}

TEST(View, HandsOverTheStoresOwnRecordsFromASequence) {
  auto st = NewMemStore();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(st->Record(Rec(id)));
  ASSERT_TRUE(st->Record(Rec("x", "other")));
  ASSERT_TRUE(st->RecordReceipt(Executed("r1", "b")));
  ASSERT_TRUE(st->RecordReceipt(Executed("r2", "a")));

  struct Case {
    uint64_t from;
    std::vector<std::string> want;
  } cases[] = {{0, {"a", "b", "c"}}, {1, {"a", "b", "c"}}, {2, {"b", "c"}}, {3, {"c"}}, {4, {}},
               {UINT64_MAX, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Seen s = ViewOf(*st, "tenant7", c.from);
    EXPECT_EQ(s.records, c.want);
    EXPECT_EQ(s.receipts, (std::vector<std::string>{"r1", "r2"}));
  }
  // No copy: two views see the same objects.
  EXPECT_EQ(ViewOf(*st, "tenant7", 1).first, ViewOf(*st, "tenant7", 1).first);
  Seen none = ViewOf(*st, "nobody", 0);
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(none.receipts.empty());
}

TEST(View, ReturnsTheCallersErrorAndRefusesAClosedStore) {
  auto st = NewMemStore();
  ASSERT_TRUE(st->Record(Rec("a")));
  const base::Error mine = base::Error::New("stop here");
  base::Result<void> r =
      st->View("tenant7", 0, [&mine](const TenantView&) { return base::Result<void>(mine); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), mine));
  ASSERT_TRUE(st->Close());
  bool called = false;
  r = st->View("tenant7", 0, [&called](const TenantView&) {
    called = true;
    return base::Result<void>();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed()));
  EXPECT_FALSE(called);
}

// A store that wraps another and answers Records its own way: the default
// View must follow it rather than reach past it.
class FilteringStore final : public Store {
 public:
  explicit FilteringStore(Store& inner) : inner_(inner) {}
  std::pair<AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_.ByIntent(id);
  }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_.Head(t); }
  base::Result<std::vector<Receipt>> Receipts(std::string_view t) override {
    return inner_.Receipts(t);
  }
  base::Result<void> Record(AuditRecord rec) override { return inner_.Record(std::move(rec)); }
  base::Result<void> RecordReceipt(Receipt r) override { return inner_.RecordReceipt(r); }
  base::Result<std::vector<AuditRecord>> Records(std::string_view t, uint64_t from) override {
    base::Result<std::vector<AuditRecord>> all = inner_.Records(t, from);
    if (all) std::erase_if(*all, [](const AuditRecord& r) { return r.intent.intent_id == "b"; });
    return all;
  }
  base::Result<AuditRecord> Seal(std::string_view id) override { return inner_.Seal(id); }

 private:
  Store& inner_;
};

TEST(View, AWrappingStoreIsReadThroughItsOwnAnswers) {
  auto st = NewMemStore();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(st->Record(Rec(id)));
  FilteringStore wrapped(*st);
  EXPECT_EQ(ViewOf(wrapped, "tenant7", 0).records, (std::vector<std::string>{"a", "c"}));
}

TEST(View, ShowsAPendingCommitmentUntilTheHeadIsRepaired) {
  TempDir dir;
  fsutil::testing::FaultFileSystem fs;
  auto st = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Record(Rec("a")));
  fs.Fail(fsutil::testing::Op::kRename, "", EIO, 0, 1);
  ASSERT_FALSE((*st)->Record(Rec("b")));
  auto pending = [&st] {
    std::vector<bool> out;
    const std::vector<AuditRecord> records = *(*st)->Records("tenant7", 0);
    for (const AuditRecord& r : records) out.push_back(r.commitment_pending);
    return out;
  };
  EXPECT_EQ(pending(), (std::vector<bool>{false, true}));
  EXPECT_TRUE((*st)->ByIntent("b").first.commitment_pending);
  // A snapshot shares the stored records, which never change: it tells no
  // pending commitment.
  EXPECT_EQ(ViewOf(**st, "tenant7", 0).pending, (std::vector<bool>{false, false}));
  // A receipt against the record repairs the heads first.
  ASSERT_TRUE((*st)->RecordReceipt(Executed("r", "b")));
  EXPECT_EQ(pending(), (std::vector<bool>{false, false}));
  EXPECT_FALSE((*st)->ByIntent("b").first.commitment_pending);
  ASSERT_TRUE((*st)->Close());
}

// Receipts taken over by a tenant that already holds receipts are copied
// into its chain: the indexes then name the stored copies, never the loaded
// receipts that are dropped (an index left on them reads freed memory).
TEST(View, AdoptedReceiptsAreIndexedByTheirStoredCopies) {
  JournalStoreImpl s;
  auto receipt = [](std::string id) {
    Receipt r;
    r.receipt_id = "receipt-with-a-long-id-" + id;
    r.intent_id = "intent-with-a-long-id-" + id;
    r.tenant_id = "tenant-with-a-long-name";
    r.class_ = types::EffectClass::kExecuted;
    return r;
  };
  s.IndexReceipt(receipt("1"));
  std::vector<Receipt> loaded = {receipt("2"), receipt("3")};
  for (const Receipt& r : loaded) s.IndexReceiptFields(r);
  s.AdoptReceipts(std::move(loaded));
  const Chain<Receipt> chain = s.receipts["tenant-with-a-long-name"].Snapshot();
  ASSERT_EQ(chain.size(), 3u);
  for (const Receipt& stored : chain) {
    SCOPED_TRACE(stored.receipt_id);
    const auto& ids = s.receipt_ids.For({stored.tenant_id, stored.receipt_id});
    auto id = ids.find({stored.tenant_id, stored.receipt_id});
    ASSERT_NE(id, ids.end());
    EXPECT_EQ(id->second.data(), stored.receipt_id.data());
    const auto& runs = s.executions.For({stored.tenant_id, stored.intent_id});
    auto e = runs.find({stored.tenant_id, stored.intent_id});
    ASSERT_NE(e, runs.end());
    EXPECT_EQ(e->first.second.data(), stored.intent_id.data());
    EXPECT_TRUE(e->second.completed);
  }
}

TEST(View, TheIntentIndexFollowsRetentionAndLaterRecords) {
  TempDir dir;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*st)->Record(Rec("i" + std::to_string(i))));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("r0", "i0")));
  ASSERT_TRUE((*st)->RecordReceipt(Executed("r4", "i4")));
  RetentionPolicy policy;
  policy.policy_id = "rp-1";
  policy.tenant_id = "tenant7";
  policy.max_records = 3;
  policy.reason = "keep three";
  policy.authorised_by = "op";
  auto [plan, planned] = PlanRetention(st->get(), policy, testing::kSealedAt);
  ASSERT_TRUE(planned) << planned.error().Message();
  ASSERT_TRUE(ApplyRetention(st->get(), plan));
  ASSERT_TRUE((*st)->Record(Rec("late")));
  for (const char* gone : {"i0", "i1", "i2"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE((*st)->ByIntent(gone).second);
  }
  for (const char* kept : {"i3", "i4", "i5", "late"}) {
    SCOPED_TRACE(kept);
    auto [rec, found] = (*st)->ByIntent(kept);
    ASSERT_TRUE(found);
    EXPECT_EQ(rec.intent.intent_id, kept);
  }
  EXPECT_TRUE((*st)->RecordReceipt(Executed("r5", "i5")));
  Seen s = ViewOf(**st, "tenant7", 0);
  ASSERT_EQ(s.records.size(), 5u);  // three kept, the tombstone, the late one
  EXPECT_EQ(s.receipts, (std::vector<std::string>{"r4", "r5"}));
  ASSERT_TRUE((*st)->Close());
  auto again = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ViewOf(**again, "tenant7", 0).records, s.records);
}

TEST(Snapshot, ReadsEveryRecordFromAnySequenceAcrossManyAppends) {
  auto st = NewMemStore();
  std::vector<std::string> all;
  for (int i = 0; i < 300; ++i) {
    all.push_back("i" + std::to_string(i));
    ASSERT_TRUE(st->Record(Rec(all.back())));
  }
  for (uint64_t from : {0u, 1u, 2u, 16u, 17u, 40u, 150u, 299u, 300u, 301u, 5000u}) {
    SCOPED_TRACE(from);
    base::Result<TenantView> v = st->Snapshot("tenant7", from);
    ASSERT_TRUE(v) << v.error().Message();
    const size_t skip = std::min<size_t>(all.size(), from == 0 ? 0 : from - 1);
    EXPECT_EQ(Ids(v->records), std::vector<std::string>(all.begin() + skip, all.end()));
    if (!v->records.empty()) {
      EXPECT_EQ(v->records[0].intent.intent_id, all[skip]);
      EXPECT_EQ(v->records.back().intent.intent_id, all.back());
    }
  }
}

TEST(Snapshot, AReaderHoldingItsCallbackDoesNotBlockAnAppend) {
  TempDir dir;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->Record(Rec("a")));
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> seen_after;
  std::thread reader([&] {
    base::Result<void> r = (*st)->View("tenant7", 0, [&](const TenantView& v) {
      inside.set_value();
      released.wait();
      seen_after = Ids(v.records);
      return base::Result<void>();
    });
    EXPECT_TRUE(r);
  });
  inside.get_future().wait();
  // The reader is inside its callback now; the appends must not wait for it.
  // A generous bound keeps a store that regresses from hanging the run.
  auto appended = std::async(std::launch::async, [&st] {
    return (*st)->Record(Rec("b")) && (*st)->RecordReceipt(Executed("r-b", "b"));
  });
  const bool finished = appended.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "an append waited for a reader's callback";
  release.set_value();
  reader.join();
  EXPECT_TRUE(appended.get());
  // What the reader held stayed as it was when it was taken.
  EXPECT_EQ(seen_after, std::vector<std::string>{"a"});
  EXPECT_EQ(ViewOf(**st, "tenant7", 0).records, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE((*st)->Close());
}

TEST(Snapshot, StaysAsItWasAfterAppendsRetentionAndClose) {
  TempDir dir;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  for (int i = 0; i < 40; ++i) {
    const std::string id = "i" + std::to_string(i);
    ASSERT_TRUE((*st)->Record(Rec(id)));
    ASSERT_TRUE((*st)->RecordReceipt(Executed("r" + std::to_string(i), id)));
  }
  base::Result<TenantView> before = (*st)->Snapshot("tenant7", 0);
  ASSERT_TRUE(before);
  const std::vector<AuditRecord> records_then = *(*st)->Records("tenant7", 0);
  const std::vector<Receipt> receipts_then = *(*st)->Receipts("tenant7");
  const AuditRecord* first = &before->records.front();

  // Enough appends to start new blocks, then a retention rewrite.
  for (int i = 40; i < 100; ++i) ASSERT_TRUE((*st)->Record(Rec("i" + std::to_string(i))));
  RetentionPolicy policy;
  policy.policy_id = "rp-1";
  policy.tenant_id = "tenant7";
  policy.max_records = 10;
  policy.reason = "keep ten";
  policy.authorised_by = "op";
  base::Result<TenantView> mid = (*st)->Snapshot("tenant7", 0);
  ASSERT_TRUE(mid);
  const std::vector<std::string> mid_ids = Ids(mid->records);
  auto [plan, planned] = PlanRetention(st->get(), policy, testing::kSealedAt);
  ASSERT_TRUE(planned) << planned.error().Message();
  ASSERT_TRUE(ApplyRetention(st->get(), plan));
  base::Result<TenantView> after = (*st)->Snapshot("tenant7", 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->records.size(), 11u);  // ten kept and the tombstone
  EXPECT_TRUE(after->receipts.empty());
  ASSERT_TRUE((*st)->Close());
  st->reset();

  // Every snapshot still reads what it held, after the store is gone.
  EXPECT_EQ(&before->records.front(), first);
  ASSERT_EQ(before->records.size(), records_then.size());
  ASSERT_EQ(before->receipts.size(), receipts_then.size());
  size_t i = 0;
  for (const AuditRecord& r : before->records) EXPECT_EQ(r, records_then[i++]);
  i = 0;
  for (const Receipt& r : before->receipts) EXPECT_EQ(r, receipts_then[i++]);
  EXPECT_EQ(Ids(mid->records), mid_ids);
  EXPECT_EQ(mid_ids.size(), 100u);
  EXPECT_EQ(after->records.back().intent.tombstone.has_value(), true);
}

// The lines of a tenant of `n` records with a receipt for each, and the
// seals its head names; built once per size.
struct Lines {
  std::vector<std::string> records, receipts;
  std::string record_hash, receipt_hash;
};

const Lines& TenantLines(int n, size_t filler = 0) {
  static std::map<std::pair<int, size_t>, Lines> built;
  auto [it, fresh] = built.try_emplace({n, filler});
  if (!fresh) return it->second;
  auto mem = NewMemStore();
  for (int i = 0; i < n; ++i) {
    const std::string id = "int-" + std::to_string(i);
    EXPECT_TRUE(mem->Record(Rec(id, "tenant7", filler)));
    EXPECT_TRUE(mem->RecordReceipt(Executed("rc-" + std::to_string(i), id)));
  }
  Lines& l = it->second;
  const std::vector<AuditRecord> records = *mem->Records("tenant7", 0);
  const std::vector<Receipt> receipts = *mem->Receipts("tenant7");
  for (const AuditRecord& r : records) {
    l.records.push_back(*base::json::Encode(r));
    l.record_hash = r.record_hash;
  }
  for (const Receipt& r : receipts) {
    l.receipts.push_back(*base::json::Encode(r));
    l.receipt_hash = r.receipt_hash;
  }
  return l;
}

// Those lines with each receipt that `change` names rewritten, still bound
// to its record, and the chain sealed again over them: a journal whose hashes
// all verify and whose execution history need not.
Lines ResealedLines(int n, const std::function<void(int i, Receipt& r)>& change) {
  Lines l = TenantLines(n);
  std::string previous;
  for (int i = 0; i < n; ++i) {
    base::Result<Receipt> r = base::json::Decode<Receipt>(l.receipts[i]);
    EXPECT_TRUE(r) << r.error().Message();
    change(i, *r);
    base::Result<Receipt> sealed = internal::SealReceipt(previous, *std::move(r));
    EXPECT_TRUE(sealed) << sealed.error().Message();
    l.receipts[i] = *base::json::Encode(*sealed);
    previous = l.receipt_hash = sealed->receipt_hash.str();
  }
  return l;
}

// Writes the lines and their head straight into `dir`; `edit` may change a
// line after it was sealed.
void WriteLines(const std::string& dir, const Lines& l, int n,
                const std::function<void(bool is_record, int i, std::string& line)>& edit) {
  std::string records, receipts;
  for (int i = 0; i < n; ++i) {
    std::string line = l.records[i];
    edit(true, i, line);
    records += line + "\n";
    line = l.receipts[i];
    edit(false, i, line);
    receipts += line + "\n";
  }
  ASSERT_TRUE(base::fs::WriteFile(RecordPath(dir, "tenant7"), records, 0600));
  ASSERT_TRUE(base::fs::WriteFile(ReceiptPath(dir, "tenant7"), receipts, 0600));
  std::string head = base::text::Sprintf(
      "{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":%d,\"record_hash\":\"%s\","
      "\"receipt_count\":%d,\"receipt_hash\":\"%s\"}\n",
      n, l.record_hash, n, l.receipt_hash);
  ASSERT_TRUE(base::fs::WriteFile(HeadPath(dir, "tenant7"), head, 0600));
}

// Writes the tenant of `n` records with a receipt each into `dir`.
void WriteTenant(const std::string& dir, int n,
                 const std::function<void(bool is_record, int i, std::string& line)>& edit) {
  WriteLines(dir, TenantLines(n), n, edit);
}

void Replace(std::string& line, std::string_view from, std::string_view to) {
  size_t at = line.find(from);
  ASSERT_NE(at, std::string::npos) << line;
  line.replace(at, from.size(), to);
}

// Enough lines that the open checks them on several threads.
constexpr int kMany = 600;

TEST(OpenInParallel, ReportsTheFirstFailureInFileOrder) {
  struct Case {
    std::string name;
    std::function<void(bool, int, std::string&)> edit;
    std::string want;
  } cases[] = {
      {"two edited records",
       [](bool is_record, int i, std::string& line) {
         if (is_record && (i == 500 || i == 100)) Replace(line, "rule r1", "rule r2");
       },
       "intent int-100: stored hashes do not match the stored bytes"},
      {"a repeated intent before an edited seal",
       [](bool is_record, int i, std::string& line) {
         if (is_record && i == 400) Replace(line, "rule r1", "rule r2");
         if (is_record && i == 200) Replace(line, "\"int-200\"", "\"int-3\"");
       },
       "intent int-3 appears more than once"},
      {"two lines that are not records",
       [](bool is_record, int i, std::string& line) {
         if (is_record && (i == 500 || i == 100)) line = "{not json";
       },
       "records.jsonl line 101 is not a record"},
      {"two edited receipts",
       [](bool is_record, int i, std::string& line) {
         if (!is_record && (i == 450 || i == 150)) {
           Replace(line, "\"rail_confirmed\":true", "\"rail_confirmed\":false");
         }
       },
       "receipt rc-150 (tenant tenant7): stored hash does not match the stored bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTenant(dir.path(), kMany, c.edit);
    auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

// More lines than one batch of the open's checks or one read block holds.
constexpr int kBatches = 9000;

// The checks in file order of one batch run beside the parallel checks of
// the next: with failures in two batches, the earlier one is still the one
// reported, and a failure in the last batch is found after the others passed.
TEST(OpenInParallel, ReportsTheEarlierBatchsFailure) {
  struct Case {
    std::string name;
    std::function<void(bool, int, std::string&)> edit;
    std::string want;
  } cases[] = {
      {"edited records in two batches",
       [](bool is_record, int i, std::string& line) {
         if (is_record && (i == 8500 || i == 3000)) Replace(line, "rule r1", "rule r2");
       },
       "intent int-3000: stored hashes do not match the stored bytes"},
      {"a repeated intent in the first batch and an edited seal in the second",
       [](bool is_record, int i, std::string& line) {
         if (is_record && i == 8500) Replace(line, "rule r1", "rule r2");
         if (is_record && i == 200) Replace(line, "\"int-200\"", "\"int-3\"");
       },
       "intent int-3 appears more than once"},
      {"an edited seal in the first batch and a repeated intent in the second",
       [](bool is_record, int i, std::string& line) {
         if (is_record && i == 3000) Replace(line, "rule r1", "rule r2");
         if (is_record && i == 8500) Replace(line, "\"int-8500\"", "\"int-3\"");
       },
       "intent int-3000: stored hashes do not match the stored bytes"},
      {"an edited record in the last batch",
       [](bool is_record, int i, std::string& line) {
         if (is_record && i == kBatches - 1) Replace(line, "rule r1", "rule r2");
       },
       "intent int-8999: stored hashes do not match the stored bytes"},
      {"lines that are not records in two read blocks",
       [](bool is_record, int i, std::string& line) {
         if (is_record && (i == 8500 || i == 3000)) line = "{not json";
       },
       "records.jsonl line 3001 is not a record"},
      {"a last line that is not a record",
       [](bool is_record, int i, std::string& line) {
         if (is_record && i == kBatches - 1) line = "{not json";
       },
       "records.jsonl line 9000 is not a record"},
      {"edited receipts in two batches",
       [](bool is_record, int i, std::string& line) {
         if (!is_record && (i == 8600 || i == 4000)) {
           Replace(line, "\"rail_confirmed\":true", "\"rail_confirmed\":false");
         }
       },
       "receipt rc-4000 (tenant tenant7): stored hash does not match the stored bytes"},
      {"an edited receipt in the last batch",
       [](bool is_record, int i, std::string& line) {
         if (!is_record && i == kBatches - 1) {
           Replace(line, "\"rail_confirmed\":true", "\"rail_confirmed\":false");
         }
       },
       "receipt rc-8999 (tenant tenant7): stored hash does not match the stored bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTenant(dir.path(), kBatches, c.edit);
    auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
  TempDir dir;
  WriteTenant(dir.path(), kBatches, [](bool, int, std::string&) {});
  auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  Seen s = ViewOf(**st, "tenant7", 0);
  EXPECT_EQ(s.records.size(), static_cast<size_t>(kBatches));
  EXPECT_EQ(s.receipts.size(), static_cast<size_t>(kBatches));
}

// A large file's first blocks are read in turn, the rest each a block ahead
// of the lines being decoded: a failed read is still reported only once the
// lines before it were taken, so a refused line before it is the refusal,
// and one after it is never reached.
TEST(OpenInParallel, AReadFailureComesAfterTheLinesBeforeIt) {
  // Records of about 2.6 KB, 26 MB in all: a small first block of 64 KiB,
  // then blocks of 4 MiB. Read k fills block k (from 0); the reads from the
  // sixth block on are made ahead, beside the decoding of the block before.
  constexpr int kRecords = 10000;
  const Lines& l = TenantLines(kRecords, 2000);
  std::vector<int64_t> offsets;  // of each record line
  int64_t at = 0;
  for (const std::string& line : l.records) {
    offsets.push_back(at);
    at += static_cast<int64_t>(line.size()) + 1;
  }
  ASSERT_GT(at, int64_t{25} << 20);
  // A record in the middle of block k.
  auto in_block = [&](int k) {
    const int64_t middle = (int64_t{64} << 10) + (int64_t{k - 1} << 22) + (int64_t{2} << 20);
    return static_cast<int>(std::upper_bound(offsets.begin(), offsets.end(), middle) -
                            offsets.begin());
  };
  struct Case {
    int bad_block;
    int failed_read;
  } cases[] = {
      {0, 1}, {2, 1}, {1, 2}, {3, 2},  // blocks read in turn
      {4, 5}, {5, 5}, {6, 5},          // the first block read ahead fails
      {5, 6}, {6, 6},                  // a later one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "bad line in block " << c.bad_block << ", read " << c.failed_read << " fails");
    const int bad = c.bad_block == 0 ? 10 : in_block(c.bad_block);
    TempDir dir;
    WriteLines(dir.path(), l, kRecords, [bad](bool is_record, int i, std::string& line) {
      if (is_record && i == bad) line = "{not json";
    });
    fsutil::testing::FaultFileSystem fs;
    fs.Fail(fsutil::testing::Op::kReadAt, RecordPath(dir.path(), "tenant7"), EIO, c.failed_read, 1);
    auto st = NewFileStoreReadOnly(dir.path(), fs);
    ASSERT_FALSE(st);
    const std::string want = c.bad_block < c.failed_read
                                 ? "records.jsonl line " + std::to_string(bad + 1) + " is not a"
                                 : "input/output error";
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
  }
}

// The execution history is replayed on many threads, each over the
// receipts of its own part of the index: the history of each intent is still
// read in file order, and the first receipt in file order that fails any
// check is the one reported, whichever part holds it.
TEST(OpenInParallel, ReplaysEachIntentsExecutionInFileOrder) {
  auto shard = [](int i) {
    return ExecutionIndex::ShardOf({"tenant7", "int-" + std::to_string(i)});
  };
  const Lines& plain = TenantLines(kMany);
  // Intents whose entries lie in two different parts of the index.
  const int early = 150;
  int late = 450;
  while (shard(late) == shard(early)) ++late;
  // Receipt `at` becomes a dispatch claim, a cancellation or an unknown
  // state of intent `of`, bound to its record.
  struct Change {
    int at, of;
    std::string state;
  };
  struct Case {
    std::string name;
    std::vector<Change> changes;
    int edited;        // a receipt edited after its seal, or -1
    std::string want;  // empty: the journal opens
  };
  const std::string history = "execution history: journal: record is not attributable: ";
  const Case cases[] = {
      {"an unknown state before a cancellation without a claim",
       {{early, early, "paused"}, {late, late, "not_dispatched"}},
       -1,
       history + "unknown execution state \"paused\""},
      {"a cancellation without a claim before an unknown state",
       {{early, early, "not_dispatched"}, {late, late, "paused"}},
       -1,
       history + "cancellation does not name the current"},
      {"an edited receipt before a cancellation without a claim",
       {{late, late, "not_dispatched"}},
       early,
       "receipt rc-" + std::to_string(early) + " (tenant tenant7): stored hash does not match"},
      {"a cancellation without a claim before an edited receipt",
       {{early, early, "not_dispatched"}},
       late,
       history + "cancellation does not name the current"},
      {"a claim, its cancellation and a second claim, each a receipt later",
       {{300, 300, "claimed"}, {301, 300, "not_dispatched"}, {302, 300, "claimed"}},
       -1,
       ""},
      {"a claim claimed again",
       {{300, 300, "claimed"}, {302, 300, "claimed"}},
       -1,
       "execution history: journal: intent execution is already claimed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines lines = ResealedLines(kMany, [&](int i, Receipt& r) {
      for (const Change& ch : c.changes) {
        if (ch.at != i) continue;
        Receipt bound = *base::json::Decode<Receipt>(plain.receipts[ch.of]);
        r.intent_id = bound.intent_id;
        r.record_hash = bound.record_hash;
        r.policy_bundle_hash = bound.policy_bundle_hash;
        r.input_hash = bound.input_hash;
        r.execution_state = ch.state;
        r.grant_id = "grant-1";
        r.class_ = types::EffectClass::kMintedUnused;
        r.rail_confirmed = false;
      }
    });
    TempDir dir;
    WriteLines(dir.path(), lines, kMany, [&c](bool is_record, int i, std::string& line) {
      if (!is_record && i == c.edited) {
        Replace(line, "\"rail_confirmed\":true", "\"rail_confirmed\":false");
      }
    });
    auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(*(*st)->ExecutionStarted("tenant7", "int-300"));
      EXPECT_TRUE(*(*st)->ExecutionStarted("tenant7", "int-" + std::to_string(kMany - 1)));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

TEST(OpenInParallel, AnUneditedJournalOpensWhole) {
  TempDir dir;
  WriteTenant(dir.path(), kMany, [](bool, int, std::string&) {});
  auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  Seen s = ViewOf(**st, "tenant7", 0);
  ASSERT_EQ(s.records.size(), static_cast<size_t>(kMany));
  EXPECT_EQ(s.records[kMany - 1], "int-" + std::to_string(kMany - 1));
  EXPECT_EQ(s.receipts.size(), static_cast<size_t>(kMany));
  auto [rec, found] = (*st)->AuthorizingByIntent("int-377");
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.intent.sequence, 378u);
}

}  // namespace
}  // namespace tevu::journal
