/*
 * Drives retention from the policy document through PlanRetention and ApplyRetention to a journal
 * that opens again with its hashes and receipt links verified. The helpers build records, receipts
 * and policies for one tenant around a fixed clock, so that a policy's limits alone decide which
 * records go. Tests that reach the disk close the store and open it again, because opening is what
 * checks the files left behind. One test breaks a rename in the middle of a removal, another edits
 * a sealed tombstone by hand, and seeded shuffles repeat the run over many receipt orders and
 * falling limits.
 */
#include "internal/journal/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/journal/internal.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;

const base::Time kNow = base::Time::Unix(1767225600, 0);

// Fills the fields that sealing insists on: HashesOf in seal.cc refuses a record with an empty
// intent id, tenant id or policy bundle id. The sequence is left unset here; the tests below read
// it back from the store.
AuditRecord Rec(std::string id, base::Time sealed, std::string tenant = "tenant7") {
  AuditRecord r;
  r.intent.intent_id = std::move(id);
  r.intent.tenant_id = std::move(tenant);
  r.intent.actor_id = "agent-1";
  r.decision.allowed = true;
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = sealed;
  return r;
}

// The intent named here ties the receipt to a record: when retention removes that record, its
// receipts go too. The receipt hash stays empty, since it depends on the receipt recorded before.
Receipt Rcpt(std::string id, std::string intent) {
  Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = std::move(intent);
  r.tenant_id = "tenant7";
  r.issued_at = kNow;
  return r;
}

// The product is taken in 64 bits from its first factor, because nanoseconds overflow an int
// within seconds. DaysAgo(5) is kNow less 432,000 seconds.
base::Time DaysAgo(int d) {
  return kNow.Add(base::Duration::FromNanos(-int64_t{86400} * 1000000000 * d));
}

// A zero in either limit means that limit is not set. Policy(2) bounds the count alone, Policy(0,
// age) the age alone, and Policy(0) would name no limit and fail Validate.
RetentionPolicy Policy(int64_t max_records, base::Duration age = {}) {
  RetentionPolicy p;
  p.policy_id = "ret-1";
  p.tenant_id = "tenant7";
  p.max_records = max_records;
  p.max_age = age;
  p.reason = "thirty day retention";
  p.authorised_by = "operator-1";
  return p;
}

// Decoding and validating are separate steps with separate failures. The decoder refuses a
// document it cannot read exactly, while a readable document with unusable values decodes and is
// refused by Validate.
TEST(Retention, PolicyDocumentIsStrict) {
  auto p = DecodeRetentionPolicy(
      R"({"policy_id":"p","tenant_id":"t","max_age":"720h","reason":"r","authorised_by":"a"})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Validate());
  EXPECT_EQ(p->max_age.String(), "720h0m0s");
  struct Case {
    const char* doc;
    const char* want;
  };
  // In order: an unknown key, a second JSON value after the first, a duration with a leading
  // space, and a fraction where a whole number is needed. The first two also lack required fields,
  // yet it is the decoding error that comes back, since no validation has run.
  const Case cases[] = {
      {R"({"policy_id":"p","x":1})",
       "journal: retention policy is not usable: the document is not a retention policy: json: "
       "unknown field \"x\""},
      {R"({"policy_id":"p"} {"policy_id":"q"})",
       "journal: retention policy is not usable: the document is not a retention policy: it "
       "holds more than one JSON value"},
      {R"({"max_age":" 720h"})", "max_age \" 720h\" is not a duration"},
      {R"({"max_records":1.5})", "the document is not a retention policy: json: cannot unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = DecodeRetentionPolicy(c.doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRetentionPolicy()));
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // A max_age of nothing but spaces reads as no limit, unlike " 720h" above, which is an error.
  // With max_records missing too, the policy has no limit left and Validate refuses it.
  auto blank = DecodeRetentionPolicy(
      R"({"policy_id":"p","tenant_id":"t","max_age":"   ","reason":"r","authorised_by":"a"})");
  ASSERT_TRUE(blank);
  EXPECT_NE(blank->Validate().error().Message().find("names neither max_age nor max_records"),
            std::string::npos);
  auto negative = DecodeRetentionPolicy(
      R"({"policy_id":"p","tenant_id":"t","max_age":"-1h","reason":"r","authorised_by":"a"})");
  ASSERT_TRUE(negative);
  EXPECT_NE(negative->Validate().error().Message().find("max_age must not be negative"),
            std::string::npos);
  RetentionPolicy both = Policy(1);
  both.reason.clear();
  both.authorised_by.clear();
  EXPECT_NE(both.Validate().error().Message().find("reason is required"), std::string::npos);
}

// Records leave only as an unbroken run from the oldest sequence. With a three day limit, a (5
// days) goes, b (1 day) stays and ends the run, and c stays behind it although its 4 days are over
// the limit. That gives one removed and two kept.
TEST(Retention, PlanSelectsTheOldestRunAndWritesNothing) {
  TempDir dir;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Record(Rec("a", DaysAgo(5))));
  ASSERT_TRUE((*st)->Record(Rec("b", DaysAgo(1))));
  ASSERT_TRUE((*st)->Record(Rec("c", DaysAgo(4))));
  std::string before = *base::fs::ReadFile(dir.Join("tenant7.records.jsonl"));
  auto [plan, err] = PlanRetention(
      st->get(), Policy(0, base::Duration::FromNanos(int64_t{3} * 86400 * 1000000000)), kNow);
  ASSERT_TRUE(err);
  ASSERT_EQ(plan.remove_records.size(), 1u);
  EXPECT_EQ(plan.remove_records[0].intent_id, "a");
  EXPECT_EQ(plan.max_age, "72h0m0s");
  EXPECT_EQ(plan.keep_records, 2);
  EXPECT_TRUE(plan.Validate());
  // Comparing the whole file byte for byte shows that planning left no tombstone and rewrote no
  // line.
  EXPECT_EQ(*base::fs::ReadFile(dir.Join("tenant7.records.jsonl")), before);
  auto json = base::json::Encode(plan);
  ASSERT_TRUE(json);
  // A limit of zero is left out of the encoded plan, so a reader does not take it for a limit of
  // no records.
  EXPECT_EQ(json->find("\"max_records\""), std::string::npos);

  // Planning with nothing to remove succeeds, but the empty plan fails its own Validate. Callers
  // therefore look at removes_anything before they apply a plan.
  auto [none, err2] = PlanRetention(st->get(), Policy(5), kNow);
  ASSERT_TRUE(err2);
  EXPECT_FALSE(none.removes_anything);
  EXPECT_EQ(none.keep_records, 3);
  EXPECT_NE(none.Validate().error().Message().find("the plan removes nothing"), std::string::npos);
}

// Limit 3 keeps c, d and e and removes a and b. The receipts landed as r1(c), r2(a), r3(b), r4(d),
// r5(a), so r2, r3 and r5 go and leave two gaps in the chain.
TEST(Retention, ReceiptCutsFollowTheChain) {
  auto st = NewMemStore();
  for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(st->Record(Rec(id, DaysAgo(9))));
  ASSERT_TRUE(st->RecordReceipt(Rcpt("r1", "c")));
  ASSERT_TRUE(st->RecordReceipt(Rcpt("r2", "a")));
  ASSERT_TRUE(st->RecordReceipt(Rcpt("r3", "b")));
  ASSERT_TRUE(st->RecordReceipt(Rcpt("r4", "d")));
  ASSERT_TRUE(st->RecordReceipt(Rcpt("r5", "a")));
  auto [plan, err] = PlanRetention(st.get(), Policy(3), kNow);
  ASSERT_TRUE(err);
  // Planning wrote nothing, so these indices still match the order of recording: rs[2] is r3 and
  // rs[4] is r5, the last receipt removed in each gap.
  auto rs = *st->Receipts("tenant7");
  ASSERT_EQ(plan.tombstone.receipt_cuts.size(), 2u);
  // A cut names the kept receipts on both sides, the number removed between them and the hash of
  // the last one removed. That hash is the link r4 was chained on, so r4 can still be verified
  // once r3 is gone. The second cut has no receipt after it, hence the empty name.
  EXPECT_EQ(plan.tombstone.receipt_cuts[0], (ReceiptCut{"r1", "r4", 2, rs[2].receipt_hash.str()}));
  EXPECT_EQ(plan.tombstone.receipt_cuts[1], (ReceiptCut{"r4", "", 1, rs[4].receipt_hash.str()}));
  // The tombstone holds its own list of removed receipts, so emptying the plan's list does not
  // touch what would be sealed.
  plan.remove_receipts.clear();
  EXPECT_EQ(plan.tombstone.removed_receipts.size(), 3u);
}

TEST(Retention, ApplyRemovesSealsAndReopensVerified) {
  TempDir dir;
  {
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE((*st)->Record(Rec(id, DaysAgo(9))));
    ASSERT_TRUE((*st)->RecordReceipt(Rcpt("r1", "a")));
    ASSERT_TRUE((*st)->RecordReceipt(Rcpt("r2", "c")));
    auto [plan, err] = PlanRetention(st->get(), Policy(2), kNow);
    ASSERT_TRUE(err);
    ASSERT_EQ(plan.remove_records.size(), 2u);
    auto ts = ApplyRetention(st->get(), plan);
    ASSERT_TRUE(ts) << ts.error().Message();
    // Limit 2 removes sequences 1 and 2. The tombstone is itself a record and takes sequence 5, so
    // the head moves from 4 to 5 while three lines remain: 3, 4 and 5. Kept records are not
    // renumbered.
    EXPECT_EQ(ts->from_sequence, 1u);
    EXPECT_EQ(ts->to_sequence, 2u);
    EXPECT_EQ(*(*st)->Head("tenant7"), 5u);
    auto recs = *(*st)->Records("tenant7", 0);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].intent.sequence, 3u);
    EXPECT_FALSE((*st)->ByIntent("a").second);
    // A plan fits the store it was computed from. Its records are gone by now, so applying it a
    // second time is refused as a bad plan.
    auto again = ApplyRetention(st->get(), plan);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrRetentionPlan()));
    // Three lines remain under a limit of 2 and still nothing is due, so the tombstone's own line
    // does not push out a kept record.
    auto [next, err2] = PlanRetention(st->get(), Policy(2), kNow);
    EXPECT_FALSE(next.removes_anything);
    // A new receipt chains on the last receipt that stayed.
    ASSERT_TRUE((*st)->RecordReceipt(Rcpt("r3", "d")));
    ASSERT_TRUE((*st)->Close());
  }
  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
  // The head sequence and the record count part ways after a removal: the sequence stays at 5
  // while the head file counts the 3 lines left. The two receipts are r2, which stayed, and r3.
  EXPECT_EQ(*(*ro)->Head("tenant7"), 5u);
  EXPECT_EQ((*ro)->Receipts("tenant7")->size(), 2u);
  std::string head = *base::fs::ReadFile(dir.Join("tenant7.head.json"));
  EXPECT_NE(head.find("\"record_count\":3"), std::string::npos) << head;
}

TEST(Retention, FailurePartWayLatchesAndReopensVerified) {
  TempDir dir;
  fsutil::testing::FaultFileSystem fs;
  auto st = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(st);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*st)->Record(Rec(id, DaysAgo(9))));
  ASSERT_TRUE((*st)->RecordReceipt(Rcpt("r1", "a")));
  ASSERT_TRUE((*st)->RecordReceipt(Rcpt("r2", "c")));
  auto [plan, err] = PlanRetention(st->get(), Policy(1), kNow);
  ASSERT_TRUE(err);
  // Sealing the tombstone renames one head; the receipts rewrite is the next
  // rename; the records rewrite fails.
  fs.Fail(fsutil::testing::Op::kRename, "", EIO, 2, 1);
  auto ts = ApplyRetention(st->get(), plan);
  ASSERT_FALSE(ts);
  EXPECT_NE(ts.error().Message().find("journal: remove the retained lines for tenant tenant7"),
            std::string::npos);
  // This record has nothing to do with the retention and is refused all the same: the files may
  // disagree with each other by now, so the store takes no write until it is reopened.
  auto later = (*st)->Record(Rec("d", kNow));
  ASSERT_FALSE(later);
  EXPECT_FALSE((*st)->Ready());
  ASSERT_TRUE((*st)->Close());
  // The receipts are gone and the records kept: a read-only open refuses
  // to serve that, and a writable one completes the removal the sealed
  // tombstone names without sealing another.
  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(ro);
  EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery())) << ro.error().Message();
  {
    auto reopened = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(reopened) << reopened.error().Message();
    // Three records and one tombstone make 4. Had recovery sealed a tombstone of its own, the head
    // would stand at 5; the id below confirms that it is the planned one.
    EXPECT_EQ(*(*reopened)->Head("tenant7"), 4u);
    auto recs = *(*reopened)->Records("tenant7", 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].intent.intent_id, "c");
    ASSERT_TRUE(recs[1].intent.tombstone);
    EXPECT_EQ(recs[1].intent.tombstone->tombstone_id, plan.tombstone.tombstone_id);
    EXPECT_EQ((*reopened)->Receipts("tenant7")->size(), 1u);
    EXPECT_FALSE((*reopened)->ByIntent("a").second);
    auto [again, err2] = PlanRetention(reopened->get(), Policy(1), kNow);
    ASSERT_TRUE(err2);
    EXPECT_FALSE(again.removes_anything);
    ASSERT_TRUE((*reopened)->Close());
  }
  // Read-only now succeeds, which shows that recovery finished the removal on disk and not just in
  // the memory of the store that did it.
  EXPECT_TRUE(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem()));
}

// Appends the receipts of `order` (intent ids, each receipt named after its
// intent and its place) and checks after every retention run of `limits`
// that the journal reopens verified, writable and read-only, and that a new
// receipt still chains.
void RunRetentions(const std::string& dir, const std::vector<std::string>& intents,
                   const std::vector<std::string>& order, const std::vector<int64_t>& limits) {
  {
    auto st = NewFileStore(dir, fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    for (const std::string& id : intents) ASSERT_TRUE((*st)->Record(Rec(id, DaysAgo(9))));
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE((*st)->RecordReceipt(Rcpt("r" + std::to_string(i) + order[i], order[i])));
    }
    ASSERT_TRUE((*st)->Close());
  }
  // Counts across the runs, so the added receipts are x0, x1 and so on, and no id comes twice in
  // one journal.
  int extra = 0;
  for (int64_t limit : limits) {
    SCOPED_TRACE(::testing::Message() << "max_records " << limit);
    auto st = NewFileStore(dir, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    auto [plan, err] = PlanRetention(st->get(), Policy(limit), kNow);
    ASSERT_TRUE(err) << err.error().Message();
    if (plan.removes_anything) {
      auto ts = ApplyRetention(st->get(), plan);
      ASSERT_TRUE(ts) << ts.error().Message();
    }
    // A receipt for a kept intent, recorded in the same process, chains on
    // what the removal left.
    auto recs = *(*st)->Records("tenant7", 0);
    // Takes the first record that is not a tombstone, the oldest one kept. A lower limit removes
    // that record next, so the receipt added here becomes one to cut out: with x, y, z and limits
    // 2 and 1, the first run adds a receipt for y and the second removes it with y.
    for (const AuditRecord& r : recs) {
      if (r.intent.tombstone) continue;
      ASSERT_TRUE(
          (*st)->RecordReceipt(Rcpt("x" + std::to_string(extra++), r.intent.intent_id.str())));
      break;
    }
    ASSERT_TRUE((*st)->Close());
    auto ro = NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    ASSERT_TRUE(ro) << ro.error().Message();
    ASSERT_TRUE((*ro)->Close());
  }
}

// When receipts land in another order than their records, one gap can grow over several runs. With
// y, x, z the first run removes x's receipt and the second removes y's, yet z's receipt still
// chains on x's.
TEST(Retention, RepeatedRunsOverReceiptsOutOfRecordOrderKeepTheJournalOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> intents;
    std::vector<std::string> order;
    std::vector<int64_t> limits;
  };
  const Case cases[] = {
      {"receipts landed y, x, z", {"x", "y", "z"}, {"y", "x", "z"}, {2, 1}},
      {"two receipts of x around y's", {"x", "y", "z"}, {"x", "y", "x", "z"}, {2, 1}},
      {"one removal per run",
       {"a", "b", "c", "d", "e"},
       {"c", "b", "a", "e", "d", "b"},
       {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunRetentions(dir.path(), c.intents, c.order, c.limits);
  }
  // Seeded shuffles of receipt orders and falling limits.
  std::mt19937 rng(87);
  // The generator has a fixed seed, so a failing round comes up again on the next run.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const int n = 3 + static_cast<int>(rng() % 4);
    std::vector<std::string> intents, order;
    for (int i = 0; i < n; ++i) {
      intents.push_back("i" + std::to_string(i));
      // Gives each intent none, one or two receipts, so records without a receipt are covered too.
      for (unsigned k = rng() % 3; k > 0; --k) order.push_back(intents.back());
    }
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int64_t> limits;
    // Falls by one or two until it reaches 1: from n = 4, draws of 2 and 2 give limits 2 and 1.
    // The last value is raised from 0 to 1 because 0 would mean no limit at all.
    for (int64_t left = n; left > 1;) {
      left -= 1 + static_cast<int64_t>(rng() % 2);
      limits.push_back(std::max<int64_t>(left, 1));
    }
    TempDir dir;
    RunRetentions(dir.path(), intents, order, limits);
    // An ASSERT inside RunRetentions returns from that function alone, so without this check the
    // remaining rounds would go on after a failure.
    if (HasFatalFailure()) return;
  }
}

// Journals already written by a retention that took a later cut's removed
// head hash from the receipt kept before the run, which the receipt after it
// never chained on: the earliest cut before a receipt is the one it chains
// on, and such a journal opens.
TEST(Retention, ALaterCutNamingTheWrongLinkIsReadByTheEarliest) {
  TempDir dir;
  {
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    for (const char* id : {"x", "y", "z"}) ASSERT_TRUE((*st)->Record(Rec(id, DaysAgo(9))));
    for (const char* id : {"y", "x", "z"}) {
      ASSERT_TRUE((*st)->RecordReceipt(Rcpt(std::string("r") + id, id)));
    }
    for (int64_t limit : {2, 1}) {
      auto [plan, err] = PlanRetention(st->get(), Policy(limit), kNow);
      ASSERT_TRUE(err);
      ASSERT_TRUE(ApplyRetention(st->get(), plan));
    }
    ASSERT_TRUE((*st)->Close());
  }
  const std::string path = dir.Join("tenant7.records.jsonl");
  std::string data = *base::fs::ReadFile(path);
  ASSERT_EQ(data.back(), '\n');
  // Starts the search before the closing newline to find the one that ends the line above. For
  // "A\nB\n" it finds index 1, so the last line starts at 2 and is one character long. With a
  // single line nothing is found, and npos + 1 wraps to 0, the start of the data.
  const size_t last = data.rfind('\n', data.size() - 2) + 1;
  auto rec = base::json::Decode<AuditRecord>(data.substr(last, data.size() - 1 - last));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->intent.tombstone);
  Tombstone& t = *rec->intent.tombstone;
  ASSERT_EQ(t.receipt_cuts.size(), 1u);
  ASSERT_EQ(t.removed_receipts.size(), 1u);
  // The second run removed y's receipt, but z's receipt chains on x's, removed in the first run.
  // If the two hashes were equal, the edit below would change nothing and the test would prove
  // nothing.
  ASSERT_NE(t.receipt_cuts[0].removed_head_hash, t.removed_receipts[0].receipt_hash);
  t.receipt_cuts[0].removed_head_hash = t.removed_receipts[0].receipt_hash;
  // The tombstone is part of the intent hash, so the edited record needs new hashes. SealRecord
  // also marks its result authorizing; no hash covers that flag, so it can be cleared before
  // encoding without spoiling the seal.
  auto resealed = internal::SealRecord(*rec);
  ASSERT_TRUE(resealed);
  resealed->authorizing = false;
  data.replace(last, std::string::npos, *base::json::Encode(*resealed) + "\n");
  ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
  // The head file holds the hash of the last record, which has just changed. Its other fields stay
  // as read, since no line was added or removed.
  auto head = ReadHead(dir.Join("tenant7.head.json"), fsutil::RealFileSystem());
  ASSERT_TRUE(head && head->has_value());
  FileHead h = **head;
  h.record_hash = resealed->record_hash;
  ASSERT_TRUE(WriteHead(fsutil::RealFileSystem(), dir.path(), dir.Join("tenant7.head.json"), h));

  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
  ASSERT_TRUE((*ro)->Close());
  // Opening is not enough: a receipt recorded now must also chain on, which the last read-only
  // open verifies.
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->RecordReceipt(Rcpt("late", "z")));
  ASSERT_TRUE((*st)->Close());
  EXPECT_TRUE(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem()));
}

// The empty plan would fail its own checks as well, so the error shows that the store is judged
// before the plan.
TEST(Retention, OnlyTheJournalsOwnStoreApplies) {
  EXPECT_TRUE(
      base::Is(ApplyRetention(nullptr, RetentionPlan()).error(), ErrRetentionUnsupported()));
}

}  // namespace
}  // namespace tevu::journal
