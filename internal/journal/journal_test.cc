/*
 * Drives the journal through its in-memory and file-backed stores and checks what each one
 * accepts, refuses and reports. MakeRecord and MakeReceipt build valid inputs, and a test then
 * changes just the field it is about. The file-store tests work in a temporary directory and
 * mostly prove their point by closing the store and opening the same files again, since opening
 * checks the head files against the lines. Faults are injected through a FaultFileSystem, while
 * the two child roles run in separate processes to test the writer lock and recovery after a kill.
 * Each test has its own store, so no state passes from one test to the next.
 */
#include "internal/journal/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/hash/canonical.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;

// Builds a record that a store accepts as it stands. Only the id and tenant vary and the times are
// fixed, so nothing depends on the clock. BindReplay runs last, once the intent, decision and
// bundle id are filled in, and the request repeats the intent's actor, capability and amount.
AuditRecord MakeRecord(std::string id, std::string tenant = "tenant7") {
  AuditRecord r;
  r.intent.intent_id = std::move(id);
  r.intent.tenant_id = std::move(tenant);
  r.intent.actor_id = "agent-1";
  r.intent.capability = "pay";
  r.intent.amount_usd = 12.5;
  r.intent.requested_at = base::Time::Unix(1760000000, 5);
  r.decision.allowed = true;
  r.decision.reason = "allowed by rule r1";
  r.decision.decided_at = base::Time::Unix(1760000001, 0);
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = base::Time::Unix(1760000002, 0);
  policy::Request req;
  // The tenant is read back from the record because the parameter was moved from above.
  req.tenant_id = r.intent.tenant_id;
  req.actor_id = "agent-1";
  req.capability = "pay";
  req.amount_usd = 12.5;
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(BindReplay(r, "bundlehash", req));
  return r;
}

// Describes a finished, confirmed effect by default, so a test that wants a claim has to override
// the execution state, class and rail_confirmed. An empty id asks the store to generate one.
Receipt MakeReceipt(std::string id, std::string intent, std::string tenant = "tenant7") {
  Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = std::move(intent);
  r.tenant_id = std::move(tenant);
  r.class_ = types::EffectClass::kExecuted;
  r.rail_confirmed = true;
  r.custody = "inline";
  r.issued_at = base::Time::Unix(1760000010, 0);
  return r;
}

// A failed read gives an empty string, which then fails the caller's comparison with the expected
// text instead of dereferencing an error.
std::string Read(const std::string& path) {
  auto d = base::fs::ReadFile(path);
  return d ? *d : "";
}

// Returns void so that ASSERT_TRUE may be used. A failed write marks the test as failed but leaves
// only this function; the calling test goes on.
[[maybe_unused]] void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
}

TEST(Journal, SlugsFollowTheNameRule) {
  EXPECT_EQ(TenantSlug("tenant7"), "tenant7");
  EXPECT_EQ(TenantSlug("tenant-01.eu"), "tenant-01.eu");
  // The capital and the space take this name out of the plain form. It becomes "t_", a label with
  // the space turned into "_", and 32 hex digits that keep apart names whose labels look alike.
  EXPECT_EQ(TenantSlug("Tenant 7"), "t_Tenant_7_b77afad198bfb4181e7edb311159a7ba");
  // A name that already starts with "t_" is escaped too, although its characters are plain. Passed
  // through unchanged, such a name could equal the escaped slug of another tenant and share its
  // files.
  EXPECT_TRUE(TenantSlug("t_tenant7").starts_with("t_t_tenant7_"));
  // At 65 characters the name is escaped for its length alone, and its label is cut to 24
  // characters, the same cut TenantLabel makes from 30 below.
  EXPECT_TRUE(TenantSlug(std::string(65, 'a')).starts_with("t_aaaaaaaaaaaaaaaaaaaaaaaa_"));
  EXPECT_EQ(TenantLabel(std::string(30, 'A')), std::string(24, 'A'));
  EXPECT_EQ(TenantSlug("").substr(0, 4), "t_t_");
  EXPECT_EQ(HeadPath("/d", "tenant7"), "/d/tenant7.head.json");
}

// Each case spoils one field of a valid record and looks for a fragment of the refusal. The head
// is still 0 afterwards and the next good record gets sequence 1, so a refused record uses up no
// sequence number.
TEST(Journal, ValidationRefusesBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    void (*edit)(AuditRecord&);
    std::string want;
  };
  // Several values sit just past what is accepted: a version of 129 bytes against a bound of 128,
  // an amount of -0.01, and "Governance" with a capital where "governance" is a valid kind.
  // Clearing the bundle hash alone leaves the replay fields half set, which is refused as well.
  const Case cases[] = {
      {"tier", [](AuditRecord& r) { r.intent.tier = types::RiskTier{5}; },
       "tier 5 is out of range"},
      {"negtier", [](AuditRecord& r) { r.intent.tier = types::RiskTier{-1}; },
       "tier -1 is out of range"},
      {"amount", [](AuditRecord& r) { r.intent.amount_usd = -0.01; }, "negative amount -0.01"},
      {"kind", [](AuditRecord& r) { r.intent.kind = "Governance"; }, "has kind \"Governance\""},
      {"idsrc", [](AuditRecord& r) { r.intent.identity_source = "Bearer"; },
       "identity source \"Bearer\""},
      {"version", [](AuditRecord& r) { r.intent.capability_version = std::string(129, 'v'); },
       "it is 129 bytes, the bound is 128"},
      {"policy", [](AuditRecord& r) { r.intent.approval_policy_id = "ap_0123456789ABCDEF"; },
       "approval policy id"},
      {"bundle", [](AuditRecord& r) { r.policy_bundle_id.clear(); },
       "journal: record has no policy bundle id"},
      {"replay", [](AuditRecord& r) { r.policy_bundle_hash.clear(); }, "all or nothing"},
      {"utf8", [](AuditRecord& r) { r.intent.intent_id = "int-\xff"; }, "is not valid UTF-8"},
      {"utf8tenant", [](AuditRecord& r) { r.intent.tenant_id = "t\xfe"; },
       "tenant_id is not valid UTF-8"},
  };
  auto st = NewMemStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditRecord r = MakeRecord(std::string("i-") + c.name);
    c.edit(r);
    auto res = st->Record(r);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
  }
  EXPECT_EQ(*st->Head("tenant7"), 0u);
  ASSERT_TRUE(st->Record(MakeRecord("ok")));
  EXPECT_EQ(*st->Head("tenant7"), 1u);
}

TEST(Journal, RecordSealsAndRefusesDuplicates) {
  auto st = NewMemStore();
  ASSERT_TRUE(st->Record(MakeRecord("a")));
  // Intent ids are unique across the whole store, not per tenant: "a" is refused for "other"
  // although only tenant7 has recorded it.
  auto dup = st->Record(MakeRecord("a", "other"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateIntent()));
  EXPECT_EQ(dup.error().Message(), "journal: intent already recorded: a");
  auto sealed = st->Seal("a");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->intent.sequence, 1u);
  EXPECT_EQ(sealed->engine_version, "tevu-policy/1");
  EXPECT_TRUE(VerifySealed(*sealed));
  AuditRecord edited = *sealed;
  // The sequence is covered by the stored hashes, so changing 1 to 2 without resealing has to be
  // caught.
  edited.intent.sequence = 2;
  auto v = VerifySealed(edited);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("stored hashes do not match the stored bytes"),
            std::string::npos);
  // Starts again from the sealed record, so that the sequence edit cannot be what fails. The
  // evaluator input is checked against its own input_hash, and one added space is enough to break
  // the match.
  edited = *sealed;
  edited.evaluator_input += " ";
  v = VerifySealed(edited);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("stored evaluator input does not match input_hash"),
            std::string::npos);
  auto missing = st->Seal("zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "journal: intent not found: zz");
  EXPECT_FALSE(st->Ready());
}

// Follows one intent through its execution states: a claim marks it started, a second claim is
// refused, "not_dispatched" gives the claim back, and an executed receipt marks it started again.
TEST(Journal, ReceiptsChainAndExecutionClaims) {
  auto st = NewMemStore();
  ASSERT_TRUE(st->Record(MakeRecord("a")));
  Receipt claim = MakeReceipt("c1", "a");
  claim.execution_state = "claimed";
  claim.class_ = types::EffectClass::kMintedUnused;
  claim.rail_confirmed = false;
  claim.grant_id = "g1";
  ASSERT_TRUE(st->RecordReceipt(claim));
  EXPECT_TRUE(*st->ExecutionStarted("tenant7", "a"));
  // A new receipt id makes sure that the refusal comes from the standing claim and not from a
  // repeated id.
  claim.receipt_id = "c2";
  auto again = st->RecordReceipt(claim);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "journal: intent execution is already claimed");
  // Copied from the claim, so the cancellation names the same intent, tenant and grant.
  Receipt cancel = claim;
  cancel.receipt_id = "c3";
  cancel.execution_state = "not_dispatched";
  ASSERT_TRUE(st->RecordReceipt(cancel));
  EXPECT_FALSE(*st->ExecutionStarted("tenant7", "a"));
  auto sealed = st->RecordReceiptSealed(MakeReceipt("", "a"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->receipt_id.starts_with("rcpt"));
  EXPECT_EQ(sealed->engine_version, "tevu-policy/1");
  EXPECT_TRUE(*st->ExecutionStarted("tenant7", "a"));
  auto rs = st->Receipts("tenant7");
  // The three are c1, c3 and the receipt with the generated id; the refused c2 left nothing
  // behind.
  ASSERT_EQ(rs->size(), 3u);
  EXPECT_FALSE(st->RecordReceipt(MakeReceipt("c1", "a")));  // duplicate id
  // A receipt must name the tenant its intent was recorded under, and, as the next line shows, an
  // intent that exists.
  EXPECT_FALSE(st->RecordReceipt(MakeReceipt("x", "a", "other")));
  EXPECT_FALSE(st->RecordReceipt(MakeReceipt("y", "nope")));
  ASSERT_TRUE(st->Close());
  // Closing twice is allowed and succeeds both times.
  ASSERT_TRUE(st->Close());
  EXPECT_EQ(st->Record(MakeRecord("b")).error().Message(), "journal: store is closed");
  // After Close a lookup by intent still answers, while Record and Records return errors.
  EXPECT_TRUE(st->ByIntent("a").second);
  EXPECT_FALSE(st->Records("tenant7", 0));
}

TEST(FileStore, WritesHeadsAndReopensClean) {
  TempDir dir;
  std::string d = dir.Join("j");
  {
    auto st = NewFileStore(d, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*st)->Record(MakeRecord(id)));
    ASSERT_TRUE((*st)->RecordReceipt(MakeReceipt("r1", "a")));
    ASSERT_TRUE((*st)->RecordReceipt(MakeReceipt("r2", "b")));
    EXPECT_TRUE((*st)->Ready());
    // The lock holds within one process too: the first store is still open here, so a second
    // writer on the same directory is refused.
    auto second = NewFileStore(d, fsutil::RealFileSystem());
    ASSERT_FALSE(second);
    EXPECT_EQ(
        second.error().Message(),
        base::text::Sprintf("journal: store directory %s is already open by another writer", d));
    ASSERT_TRUE((*st)->Close());
  }
  // The expected head text needs the hashes of the last record and the last receipt. Each
  // read-only store is a temporary that lives to the end of its statement, and the results are
  // copied out before it goes.
  auto c = *(*NewFileStoreReadOnly(d, fsutil::RealFileSystem()))->Seal("c");
  auto rs = *(*NewFileStoreReadOnly(d, fsutil::RealFileSystem()))->Receipts("tenant7");
  // The head commits to the end of each chain: three records ending in c, two receipts ending in
  // r2, which is rs[1] because receipts come back in the order written.
  EXPECT_EQ(
      Read(d + "/tenant7.head.json"),
      base::text::Sprintf("{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":3,"
                          "\"record_hash\":\"%s\",\"receipt_count\":2,\"receipt_hash\":\"%s\"}\n",
                          c.record_hash, rs[1].receipt_hash));
  auto st = NewFileStore(d, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  auto recs = (*st)->Records("tenant7", 0);
  ASSERT_EQ(recs->size(), 3u);
  // The second argument is the first sequence wanted. Both 0 and 1 give all three records, and 4,
  // past the end, gives an empty list and not an error.
  EXPECT_EQ((*st)->Records("tenant7", 1)->size(), 3u);
  EXPECT_TRUE((*st)->Records("tenant7", 4)->empty());
  EXPECT_TRUE((*st)->AuthorizingByIntent("a").second);
  // A tenant without records has head 0, which is also not an error.
  EXPECT_EQ(*(*st)->Head("nobody"), 0u);
}

TEST(FileStore, HeadFailureIsRepairedAndFirstHeadIsWrittenAhead) {
  TempDir dir;
  std::string d = dir.Join("j");
  fsutil::testing::FaultFileSystem fs;
  {
    auto st = NewFileStore(d, fs);
    ASSERT_TRUE(st);
    // Skip the zero head's rename, fail the next one: the first line's head.
    fs.Fail(fsutil::testing::Op::kRename, "", EIO, 1, 1);
    // The record line is written before the head that commits to it, so a failed rename leaves the
    // line on disk without its commitment. Record reports an error, yet the intent can be found
    // and is flagged commitment_pending. A caller must not take this error to mean that nothing
    // was stored.
    auto r = (*st)->Record(MakeRecord("a"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("is durable but its head commitment is not"),
              std::string::npos);
    auto [rec, found] = (*st)->ByIntent("a");
    ASSERT_TRUE(found);
    EXPECT_TRUE(rec.commitment_pending);
    ASSERT_TRUE((*st)->Close());
    EXPECT_FALSE((*st)->AuthorizingByIntent("a").second);  // no repair after Close
  }
  // A read-only store cannot write the head that is lacking, so it refuses with ErrNeedsRecovery.
  // Opening for writing below repairs the head, after which the read-only open succeeds.
  auto ro = NewFileStoreReadOnly(d, fsutil::RealFileSystem());
  ASSERT_FALSE(ro);
  EXPECT_TRUE(base::Is(ro.error(), ErrNeedsRecovery()));
  auto st = NewFileStore(d, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE((*st)->AuthorizingByIntent("a").second);
  ASSERT_TRUE((*st)->Close());
  EXPECT_TRUE(NewFileStoreReadOnly(d, fsutil::RealFileSystem()));
}

TEST(FileStore, ReceiptRepairsPendingHeadFirst) {
  TempDir dir;
  fsutil::testing::FaultFileSystem fs;
  auto st = NewFileStore(dir.path(), fs);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Record(MakeRecord("a")));
  // No rename is skipped this time, as the record of a has already put a head in place: the one
  // failure hits the head for b.
  fs.Fail(fsutil::testing::Op::kRename, "", EIO, 0, 1);
  ASSERT_FALSE((*st)->Record(MakeRecord("b")));
  // The single fault is used up, so the store can first write the pending head for b and then take
  // the receipt. The flag checked next is therefore cleared.
  ASSERT_TRUE((*st)->RecordReceipt(MakeReceipt("r", "b")));
  EXPECT_FALSE((*st)->ByIntent("b").first.commitment_pending);
  fs.Fail(fsutil::testing::Op::kRename, "", EIO, 0, 1);
  ASSERT_FALSE((*st)->Record(MakeRecord("c")));
  fs.Fail(fsutil::testing::Op::kRename, "", EIO);
  // The rename that would repair the head for c fails here as well. The intent stays uncommitted,
  // and a receipt is not accepted for an intent that cannot authorise.
  auto r = (*st)->RecordReceipt(MakeReceipt("r2", "c"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotAuthorizing()));
}

// Eight threads each try the same ten shared ids, 80 attempts in all, so exactly 10 succeed and 70
// are duplicates. Their own ids fall under tenant0 to tenant2 by t % 3, which makes threads such
// as 0, 3 and 6 append to the same tenant at once.
TEST(FileStore, ConcurrentRecordsOneWinnerPerIntent) {
  TempDir dir;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  std::atomic<int> wins{0}, dups{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = (*st)->Record(MakeRecord("shared-" + std::to_string(i)));
        if (r)
          wins++;
        else if (base::Is(r.error(), ErrDuplicateIntent()))
          dups++;
        ASSERT_TRUE((*st)->Record(MakeRecord("own-" + std::to_string(t) + "-" + std::to_string(i),
                                             "tenant" + std::to_string(t % 3))));
        // A record must be readable by its writer as soon as Record returns, even while other
        // threads are appending.
        ASSERT_TRUE((*st)->Seal("own-" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 10);
  EXPECT_EQ(dups.load(), 70);
  ASSERT_TRUE((*st)->Close());
  // Opening the files again checks that the interleaved appends left lines and heads that agree.
  auto ro = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(ro) << ro.error().Message();
}

// Exits 0 when the journal in `args[0]` refuses a second writer.
TEVU_CHILD_ROLE(OpenSecondWriter) {
  // Opening successfully and failing for some other reason both give 1, so the 0 the parent
  // expects cannot come from an unrelated error such as a bad path.
  auto other = NewFileStore(args[0], fsutil::RealFileSystem());
  return !other &&
                 other.error().Message().find("already open by another writer") != std::string::npos
             ? 0
             : 1;
}

TEST(FileStore, SecondWriterInAnotherProcessIsRefused) {
  TempDir dir;
  auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  // The parent's store stays open while the child runs; that open store is what the child has to
  // run into.
  EXPECT_EQ(base::testing::RunChildRole("OpenSecondWriter", {dir.path()}), 0);
}

// Records into the journal in `args[0]` until killed, reporting each
// record's id; the ids carry the round `args[1]`.
TEVU_CHILD_ROLE(RecordForever) {
  auto st = NewFileStore(args[0], fsutil::RealFileSystem());
  // Lets the parent tell a failed open from a kill: the child then ends by itself with code 2.
  if (!st) return 2;
  for (int i = 0;; ++i) {
    // The round keeps ids distinct across restarts on the same directory, for example r0-0 and
    // r1-0; otherwise a later round would meet duplicates.
    std::string id = "r" + args[1] + "-" + std::to_string(i);
    // The id is reported only after Record has succeeded. Reporting first would let a kill in
    // between leave the parent expecting a record that was never written.
    if ((*st)->Record(MakeRecord(id))) base::testing::ReportProgress(id);
  }
}

// All four rounds use one directory, so each new writer starts from what the previous kill left
// behind.
TEST(FileStore, CrashedWriterLosesNoReportedRecord) {
  TempDir dir;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("RecordForever", {dir.path(), std::to_string(round)});
    // The kill lands some time after the writer's first record.
    const bool recorded = progress.Await();
    // The wait grows from 150 ms in round 0 to 210 ms in round 3, which moves the point at which
    // the kill lands.
    if (recorded) progress.TakeFor(std::chrono::microseconds(150000 + round * 20000));
    // The kill and the wait come before any assertion, so a failing round never leaves the endless
    // writer running.
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(exit.killed) << "the writer stopped by itself: " << exit.exit_code;
    ASSERT_TRUE(recorded) << "the writer recorded nothing";
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    // Only reported ids are required. A record stored just before the kill but not yet reported
    // may be there too, and that is no error.
    for (const std::string& id : progress.lines()) {
      EXPECT_TRUE((*st)->ByIntent(id).second) << id;
    }
    // Gives up the directory so that the next round's child can open it for writing.
    ASSERT_TRUE((*st)->Close());
  }
}

}  // namespace
}  // namespace tevu::journal

namespace tevu::journal {
namespace {

TEST(Journal, LegacyLayoutVerifiesButDoesNotAuthorize) {
  AuditRecord r = MakeRecord("old");
  r.intent.sequence = 1;
  // Set before hashing, because the record hash below includes the engine version.
  r.engine_version = "tevu-policy/0";
  using hash::Generic;
  using hash::GenericList;
  const Intent& in = r.intent;
  // The hash depends on the order of the entries as well as on their values, so neither may
  // change. The first entry names the layout. Newer fields such as identity_source,
  // budget_grant_id and capability_version are not in it, and the empty Generic stands where the
  // tombstone comes in the stored key order.
  GenericList intent{"tevu/intent/1",
                     in.intent_id,
                     in.tenant_id,
                     in.actor_id,
                     in.kind,
                     in.model_provider,
                     in.model_family,
                     in.model,
                     in.model_source,
                     in.task_id,
                     in.work_id,
                     in.work_revision,
                     in.effect_key,
                     in.approval_id,
                     in.correlation_id,
                     in.parent_intent_id,
                     in.contract_id,
                     in.capability,
                     in.action,
                     in.resource_id,
                     in.data_class,
                     static_cast<int64_t>(in.tier),
                     in.amount_usd,
                     in.amount_at_risk_usd,
                     in.payload_hash,
                     in.requested_at,
                     in.observation_expires_at,
                     Generic(),
                     in.sequence};
  // The layout name plus 28 values; guards against an entry being dropped or added by accident.
  ASSERT_EQ(intent.size(), 29u);
  const policy::Decision& d = r.decision;
  GenericList decision{"tevu/decision/1",
                       d.allowed,
                       d.requires_approval,
                       d.requires_dual_control,
                       d.requires_step_up,
                       d.matched_rule_id,
                       d.reason,
                       d.grant_ttl.Nanoseconds(),
                       d.decided_at};
  // The intent and decision hashes must be set first, since the record hash is taken over them and
  // not over the fields themselves.
  r.intent_hash = *hash::LegacyHashObject(Generic(intent));
  r.decision_hash = *hash::LegacyHashObject(Generic(decision));
  GenericList record{"tevu/record/1",  r.intent_hash, r.decision_hash, r.policy_bundle_id,
                     r.engine_version, in.tenant_id,  in.sequence,     r.sealed_at};
  r.record_hash = *hash::LegacyHashObject(Generic(record));
  EXPECT_TRUE(VerifySealed(r));
  // The same record with its sequence changed matches no layout.
  AuditRecord changed = r;
  changed.intent.sequence = 2;
  EXPECT_FALSE(VerifySealed(changed));

  // Stored in a journal, it is found but cannot authorise and offers no
  // replay commitment.
  TempDir dir;
  std::string line = *base::json::Encode(r);
  Write(dir.Join("tenant7.records.jsonl"), line + "\n");
  // The head has to agree with the line written above: one record and its hash. With receipt_count
  // 0 it names no receipt hash.
  Write(dir.Join("tenant7.head.json"),
        "{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":1,\"record_hash\":\"" +
            r.record_hash + "\",\"receipt_count\":0}\n");
  auto st = NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  auto [got, found] = (*st)->ByIntent("old");
  ASSERT_TRUE(found);
  EXPECT_FALSE(got.authorizing);
  // The legacy record hash does not cover the replay fields, so the store returns them empty
  // instead of passing on values that nothing vouches for.
  EXPECT_TRUE(got.input_hash.empty());
  EXPECT_TRUE(got.evaluator_input.empty());
  EXPECT_FALSE((*st)->AuthorizingByIntent("old").second);
  EXPECT_EQ(*(*st)->Head("tenant7"), 1u);
}

TEST(Journal, TombstoneValidation) {
  // A valid baseline covering sequences 1 to 2; each case copies it and breaks one rule.
  Tombstone ok;
  ok.tenant_id = "t";
  ok.from_sequence = 1;
  ok.to_sequence = 2;
  ok.reason = "r";
  ok.authorised_by = "op";
  ok.removed_at = base::Time::Unix(1, 0);
  EXPECT_TRUE(ok.Validate());
  struct Case {
    void (*edit)(Tombstone&);
    const char* want;
  };
  // Setting from_sequence to 3 against the baseline's to_sequence of 2 gives the inverted range
  // "3..2", while 0 fails because sequences start at 1.
  const Case cases[] = {
      {[](Tombstone& t) { t.tenant_id.clear(); }, "tombstone names no tenant"},
      {[](Tombstone& t) { t.from_sequence = 0; }, "tombstone from_sequence must be at least 1"},
      {[](Tombstone& t) { t.from_sequence = 3; }, "tombstone range 3..2 is inverted"},
      {[](Tombstone& t) { t.reason.clear(); }, "tombstone states no reason"},
      {[](Tombstone& t) {
         t.authorised_by.clear();
         t.policy_id = "p";
       },
       "tombstone names no authorising operator or policy"},
      {[](Tombstone& t) { t.removed_at = base::Time(); }, "tombstone names no removal time"},
      {[](Tombstone& t) {
         t.receipt_cuts = {ReceiptCut{"", "b", 1, "h"}, ReceiptCut{"", "c", 0, "h"}};
       },
       "receipt cut 1 has no head hash"},
  };
  for (const Case& c : cases) {
    Tombstone t = ok;
    c.edit(t);
    auto v = t.Validate();
    ASSERT_FALSE(v) << c.want;
    EXPECT_TRUE(base::Is(v.error(), ErrRetentionPlan()));
    EXPECT_EQ(v.error().Message(),
              std::string("journal: retention plan does not match the store: ") + c.want);
  }
  // A tombstone must follow the range it removes.
  auto st = NewMemStore();
  ASSERT_TRUE(st->Record(MakeRecord("a")));
  AuditRecord gov = MakeRecord("g");
  gov.intent.kind = "governance";
  Tombstone t = ok;
  t.tenant_id = "tenant7";
  // Record a holds sequence 1, so the governance record would become 2. A tombstone for 1..2 would
  // then cover the very record that carries it.
  t.to_sequence = 2;
  gov.intent.tombstone = t;
  auto r = st->Record(gov);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is sequence 2 and its tombstone names 1..2"),
            std::string::npos);
  // Only a record of kind "governance" may carry a tombstone.
  gov.intent.kind = "";
  r = st->Record(gov);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("carries a tombstone and has kind \"\""), std::string::npos);
}

TEST(FileStore, DirectoryRulesAndHeadFiles) {
  TempDir dir;
  auto missing = NewFileStoreReadOnly(dir.Join("nope"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("journal: open journal directory: "));
  // A failed read-only open must not create the directory it was asked for.
  EXPECT_FALSE(base::fs::Stat(dir.Join("nope")));
  // A path of nothing but spaces counts as no directory.
  EXPECT_EQ(NewFileStore("  ", fsutil::RealFileSystem()).error().Message(),
            "journal: file store requires a directory");
  {
    auto st = NewFileStore(dir.Join("new"), fsutil::RealFileSystem());
    ASSERT_TRUE(st);
    EXPECT_EQ(base::fs::Stat(dir.Join("new"))->mode, 0700u);
    EXPECT_EQ(base::fs::Stat(dir.Join("new/store.lock"))->mode, 0600u);
    EXPECT_EQ(base::fs::ReadFile(dir.Join("new/.tevu-store.json")).value_or(""),
              "{\"schema\":\"tevu/store-mark/1\",\"kind\":\"journal\"}\n");
    EXPECT_EQ(base::fs::ReadDir(dir.Join("new"))->size(), 2u);  // the lock and the mark
    ASSERT_TRUE((*st)->Record(MakeRecord("a")));
    auto big = MakeRecord("big");
    // A payload hash of 1,100,000 characters makes the line too long to store. The refusal comes
    // before anything is counted, so the head stays at 1.
    big.intent.payload_hash = std::string(1100000, 'p');
    auto r = (*st)->Record(big);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("serialises to"), std::string::npos);
    EXPECT_EQ(*(*st)->Head("tenant7"), 1u);
  }
  std::string d = dir.Join("new");
  // A stray file, a directory named like a records file and a leftover temporary head must all be
  // passed over when the journal is opened.
  Write(d + "/notes.txt", "x");
  ASSERT_TRUE(base::fs::Mkdir(d + "/x.records.jsonl", 0700));
  Write(d + "/.t.head.json.tmp-1", "junk");
  {
    auto ro = NewFileStoreReadOnly(d, fsutil::RealFileSystem());
    ASSERT_TRUE(ro) << ro.error().Message();
    auto r = (*ro)->Record(MakeRecord("b"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("journal: store was opened read-only"), std::string::npos);
    // Ready succeeds on a read-only store even though it refuses every write tried here.
    EXPECT_TRUE((*ro)->Ready());
  }
  struct Case {
    const char* name;
    std::string head;
    const char* want;
  };
  // Each head is written as u1.head.json. An absent version reads as 0, a head naming u2 is in the
  // wrong file, zero records must come without a hash, and the last head commits to one record
  // while there are none.
  const Case cases[] = {
      {"version", "{\"version\":2,\"tenant_id\":\"u1\"}", "has head format version 2, want 1"},
      {"tenant", "{\"version\":1}", "names no tenant"},
      {"no version", "{\"tenant_id\":\"u1\"}", "has head format version 0, want 1"},
      {"json", "not json", "is not a head commitment"},
      {"slug", "{\"version\":1,\"tenant_id\":\"u2\"}", "which belongs in"},
      {"count", "{\"version\":1,\"tenant_id\":\"u1\",\"record_count\":0,\"record_hash\":\"x\"}",
       "commits to no records lines for tenant \"u1\" and names a hash"},
      {"ahead", "{\"version\":1,\"tenant_id\":\"u1\",\"record_count\":1,\"record_hash\":\"x\"}",
       "the file holds 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir j;
    Write(j.Join("u1.head.json"), c.head);
    auto st = NewFileStore(j.path(), fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    // The last case is held only to the error kind, ErrIntegrity; its text is not compared.
    if (std::string(c.name) != "ahead") {
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    }
  }
  // A head with zero counts and no hashes is valid by itself. It is written ahead of a tenant's
  // first line, so a stop between the two leaves just this file.
  TempDir zero;
  Write(zero.Join("u1.head.json"),
        "{\"version\":1,\"tenant_id\":\"u1\",\"record_count\":0,\"receipt_count\":0}\n");
  EXPECT_TRUE(NewFileStore(zero.path(), fsutil::RealFileSystem()));
}

TEST(FileStore, ReadyFailsWhenTheDirectoryGoes) {
  TempDir dir;
  std::string d = dir.Join("j");
  auto st = NewFileStore(d, fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  // The directory is removed under an open store, so Ready has to look at the path again and not
  // rely on the earlier open.
  ASSERT_TRUE(base::fs::RemoveAll(d));
  EXPECT_FALSE((*st)->Ready());
  Write(d, "file");
  auto r = (*st)->Ready();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "journal: " + d + " is not a directory");
}

TEST(Journal, ReadsAnswerCopies) {
  auto st = NewMemStore();
  AuditRecord gov = MakeRecord("g");
  ASSERT_TRUE(st->Record(MakeRecord("a")));
  gov.intent.kind = "governance";
  Tombstone t;
  t.tenant_id = "tenant7";
  t.from_sequence = 1;
  // The tombstone covers only sequence 1, just before the governance record's own sequence 2, so
  // the record is accepted.
  t.to_sequence = 1;
  t.reason = "r";
  t.authorised_by = "op";
  t.removed_at = base::Time::Unix(1, 0);
  t.removed_intent_ids = {"a"};
  gov.intent.tombstone = t;
  ASSERT_TRUE(st->Record(gov));
  auto [got, found] = st->ByIntent("g");
  ASSERT_TRUE(found);
  // Changes a list nested inside the optional tombstone. The second lookup still finds one id, so
  // the answer is a deep copy and callers cannot alter what the store holds.
  got.intent.tombstone->removed_intent_ids.push_back("zzz");
  EXPECT_EQ(st->ByIntent("g").first.intent.tombstone->removed_intent_ids.size(), 1u);
  auto recs = *st->Records("tenant7", 2);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].intent.intent_id, "g");
  // A tenant the store has never seen gives empty lists and not errors.
  EXPECT_TRUE(st->Records("never", 0)->empty());
  EXPECT_TRUE(st->Receipts("never")->empty());
}

}  // namespace
}  // namespace tevu::journal
