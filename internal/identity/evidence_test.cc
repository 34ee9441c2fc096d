// Operator evidence sealed into a real journal.
#include "internal/identity/evidence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/identity/errors.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::T;

// A complete, valid action that the tests use as it is or vary field by field. Its time is written
// at +02:00, so a record that failed to convert to UTC would show it. The intent id is fixed, so
// sealing this action twice in one journal is a duplicate.
OperatorAction Action() {
  return OperatorAction{.intent_id = "operator/update/agent-3/1",
                        .tenant_id = "tenant-1",
                        .actor_id = "p1",
                        .subject = "p1@idp",
                        .role = types::Role::kAdmin,
                        .correlation_id = "req-7",
                        .operation = "console/agents",
                        .verb = "update",
                        .target_id = "agent-3",
                        .reason = "rotate owner",
                        .at = T("2026-03-04T05:06:07.123456789+02:00")};
}

using EvidenceTest = testing::JournalTest;

TEST_F(EvidenceTest, SealedRecordCarriesTheGovernanceShape) {
  base::Result<journal::AuditRecord> sealed =
      RecordOperatorWrite(store_.get(), "bundle-1", Action());
  ASSERT_TRUE(sealed) << sealed.error().Message();
  const journal::AuditRecord& r = *sealed;
  // The same instant as the +02:00 input: 05:06:07 less two hours is 03:06:07Z, with all nine
  // fraction digits kept.
  const base::Time at = T("2026-03-04T03:06:07.123456789Z");
  EXPECT_EQ(r.intent.intent_id, "operator/update/agent-3/1");
  EXPECT_EQ(r.intent.tenant_id, "tenant-1");
  EXPECT_EQ(r.intent.actor_id, "p1");
  EXPECT_EQ(r.intent.kind, "governance");
  EXPECT_EQ(r.intent.capability, "console/agents");
  EXPECT_EQ(r.intent.action, "update");
  EXPECT_EQ(r.intent.correlation_id, "req-7");
  EXPECT_EQ(r.intent.tier, types::RiskTier::kR0);
  EXPECT_EQ(r.intent.requested_at, at);
  // Pins the stored offset itself: the record holds UTC, not the +02:00 it was given.
  EXPECT_EQ(r.intent.requested_at.Offset(), 0);
  // The target is carried in the reason text as target=agent-3; the resource field of a governance
  // record stays empty.
  EXPECT_EQ(r.intent.resource_id, "");
  EXPECT_TRUE(r.decision.allowed);
  EXPECT_FALSE(r.decision.requires_approval);
  // The rule id is the role gate's prefix followed by the role, which is what lets RoleFromRecord
  // recover the role below.
  EXPECT_EQ(r.decision.matched_rule_id, "identity/role-gate/admin");
  // The order of the fields is part of the expected text. The free-text note comes last, after the
  // fixed outcome.
  EXPECT_EQ(r.decision.reason,
            "role=admin; subject=p1@idp; actor=p1; correlation=req-7; operation=console/agents; "
            "verb=update; target=agent-3; outcome=permitted; note=rotate owner");
  EXPECT_EQ(r.decision.decided_at, at);
  EXPECT_EQ(r.policy_bundle_id, "bundle-1");
  EXPECT_EQ(r.sealed_at, at);
  // The hash exists only on a sealed record; the record built before sealing has none, as the
  // RecordOnlyStore test shows.
  EXPECT_FALSE(r.record_hash.empty());
  EXPECT_EQ(r.engine_version, journal::kEngineVersion);

  // Reading back by intent id proves that the returned record is the one the journal holds, not
  // just a local copy with the same facts.
  auto [stored, found] = store_->ByIntent(r.intent.intent_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(stored.record_hash, r.record_hash);
  EXPECT_EQ(RoleFromRecord(stored), std::make_pair(types::Role(types::Role::kAdmin), true));
}

TEST_F(EvidenceTest, ZeroTimeMeansNowInUTC) {
  // 10:00:00.5 at +05:00 is 05:00:00.5Z, so the expected values below differ from the clock's own
  // text by both hour and offset.
  base::FakeClock clock(T("2026-07-01T10:00:00.5+05:00"));
  OperatorAction act = Action();
  act.at = base::Time();
  // The id is made from the same zero time and the same clock as the record. The fake clock stands
  // still here, so both calls resolve to one instant.
  act.intent_id = NewOperatorIntentID(act.verb, act.target_id, act.at, clock);
  EXPECT_EQ(act.intent_id,
            "operator/update/agent-3/" + std::to_string(T("2026-07-01T05:00:00.5Z").UnixNano()));
  base::Result<journal::AuditRecord> sealed =
      RecordOperatorWrite(store_.get(), "bundle-1", act, clock);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->intent.requested_at.Format(base::kRFC3339Nano), "2026-07-01T05:00:00.5Z");
  // One reading of the clock has to serve for requested, decided and sealed; separate readings
  // could drift apart under a moving clock.
  EXPECT_EQ(sealed->decision.decided_at, sealed->intent.requested_at);
  EXPECT_EQ(sealed->sealed_at, sealed->intent.requested_at);
}

// A clock that never moves (as a coarse one does between its ticks) still
// gives every act on one target its own id, and each of them is sealed (in
// a journal held in memory: the journal's refusal of a repeated id is the
// same there, without a flush per record).
TEST(EvidenceIntentTest, ActsInOneClockTickGetDistinctIntentIDs) {
  std::unique_ptr<journal::JournalStore> store = journal::NewMemStore();
  const base::Time instant = T("2026-09-01T12:00:00Z");
  base::FakeClock clock(instant);
  constexpr int kThreads = 8;
  constexpr int kActs = 1000;
  // Sized before the threads start, so the outer vector is not reallocated, and each thread
  // appends only to its own inner list. That is why no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Strides share out the acts: thread 0 takes 0, 8, 16 and so on, thread 1 takes 1, 9, 17.
      // With 1000 acts and 8 threads each makes 125.
      for (int i = t; i < kActs; i += kThreads) {
        OperatorAction act = Action();
        act.target_id = "agent-in-one-tick";
        // A zero time sends both calls below to the frozen clock, so all the acts compete for the
        // same nanosecond on the same target.
        act.at = base::Time();
        act.intent_id = NewOperatorIntentID(act.verb, act.target_id, act.at, clock);
        base::Result<journal::AuditRecord> sealed =
            RecordOperatorWrite(store.get(), "bundle-1", act, clock);
        // Counted here and checked after the join, since an ASSERT in the lambda would return from
        // this thread's function only and let the test run on.
        if (!sealed) ++failed;
        ids[t].push_back(act.intent_id);
      }
    });
  }
  // The lists are plain vectors, so they may be read only once every writer has finished.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> distinct;
  for (const std::vector<std::string>& list : ids) {
    for (const std::string& id : list) {
      // Must hold before the parse below, which takes what follows the last slash as the time in
      // nanoseconds.
      ASSERT_TRUE(id.starts_with("operator/update/agent-in-one-tick/")) << id;
      const int64_t nanos = std::stoll(id.substr(id.rfind('/') + 1));
      // At least, not equal: ids after the first in a tick are told apart by moving their time
      // part forward from the instant.
      EXPECT_GE(nanos, instant.UnixNano()) << "the time part never goes back";
      distinct.insert(id);
    }
  }
  // A set drops repeats, so any id issued twice would leave fewer than 1000 entries.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kActs));
  for (const std::string& id : distinct) {
    auto [rec, found] = store->ByIntent(id);
    EXPECT_TRUE(found) << id;
  }
}

// An import issues one id per target at one instant; a target's id still
// moves on past the one issued for it before thousands of others were.
TEST(EvidenceIntentTest, ATargetMovesOnAfterThousandsOfOthersInOneTick) {
  const base::Time instant = T("2026-09-02T12:00:00Z");
  const std::string first = NewOperatorIntentID("create", "person-first", instant);
  std::set<std::string> ids = {first};
  // None of these targets is "person-first", so they can affect its next id only if the generator
  // mixes up targets or forgets old ones.
  for (int i = 0; i < 10000; ++i) {
    ids.insert(NewOperatorIntentID("create", "person-" + std::to_string(i), instant));
  }
  const std::string again = NewOperatorIntentID("create", "person-first", instant);
  // Exactly one nanosecond on: the first id is still remembered, and the 10000 issued in between
  // for other targets did not push this one further.
  EXPECT_EQ(again, "operator/create/person-first/" + std::to_string(instant.UnixNano() + 1));
  ids.insert(again);
  // The first id, 10000 others and the second id for the first target make 10002, so no two are
  // equal.
  EXPECT_EQ(ids.size(), 10002u);
}

TEST_F(EvidenceTest, ReadDefaultsTheVerbWhileWriteRefusesABlankOne) {
  OperatorAction act = Action();
  // Whitespace alone counts as blank. The read path fills in "read", while a write has no verb it
  // could assume.
  act.verb = "  ";
  base::Result<journal::AuditRecord> read = RecordOperatorRead(store_.get(), "bundle-1", act);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->intent.action, "read");
  // The separators on both sides make this match the whole field, not a longer verb that starts
  // with "read".
  EXPECT_NE(read->decision.reason.find("; verb=read; "), std::string::npos);

  // The read above has already used the first intent id in this journal; a new one leaves the
  // blank verb as the only reason to refuse the write.
  act.intent_id = "operator/x/y/2";
  base::Result<journal::AuditRecord> write = RecordOperatorWrite(store_.get(), "bundle-1", act);
  ASSERT_FALSE(write);
  EXPECT_TRUE(base::Is(write.error(), ErrInvalid()));
  EXPECT_EQ(write.error().Message(),
            "identity: invalid: an operator action requires the action that was performed");
}

TEST_F(EvidenceTest, RefusalsBeforeAnyWriteLeaveTheJournalUntouched) {
  // A null store is reported as an error value, so a caller without a journal learns that it must
  // refuse the action.
  base::Result<journal::AuditRecord> none = RecordOperatorWrite(nullptr, "bundle-1", Action());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConfigured()));
  EXPECT_EQ(none.error().Message(),
            "identity: not configured: no journal is wired, so an operator action cannot be "
            "recorded and must be refused");

  // A bundle id of only a space and a tab is treated as missing, although the string is not empty.
  base::Result<journal::AuditRecord> blank = RecordOperatorWrite(store_.get(), " \t", Action());
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalid()));
  EXPECT_EQ(blank.error().Message(),
            "identity: invalid: an operator action must name the policy bundle in force; the "
            "journal refuses a record without one, and a record that guessed would not say what "
            "governed it");
  // The first call had no store at all, so this looks for a trace of the blank-bundle call, which
  // used the same intent id.
  EXPECT_FALSE(store_->ByIntent(Action().intent_id).second);
}

TEST_F(EvidenceTest, DuplicateIntentIsRefusedInsideTheSealMessage) {
  ASSERT_TRUE(RecordOperatorWrite(store_.get(), "bundle-1", Action()));
  base::Result<journal::AuditRecord> again =
      RecordOperatorWrite(store_.get(), "bundle-1", Action());
  ASSERT_FALSE(again);
  // The journal's own error stays recognisable through the identity text wrapped round it, so
  // callers can test for the cause and need not parse the message.
  EXPECT_TRUE(base::Is(again.error(), journal::ErrDuplicateIntent()));
  EXPECT_EQ(again.error().Message(),
            "identity: seal the operator action for p1: journal: intent already recorded: "
            "operator/update/agent-3/1");
  // UnsealedRecord marks an action that was recorded but not sealed. Here the second action was
  // refused at the record step, so there is nothing to carry.
  EXPECT_EQ(base::As<UnsealedRecord>(again.error()), nullptr);
}

// A journal that writes every record and can never read one back.
class RecordOnlyStore final : public journal::Store {
 public:
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view) override { return {}; }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<uint64_t> Head(std::string_view) override { return uint64_t{0}; }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view) override {
    return std::vector<journal::Receipt>{};
  }
  // Keeps what it was handed, so the test can compare it with the record carried by the error.
  base::Result<void> Record(journal::AuditRecord rec) override {
    recorded.push_back(std::move(rec));
    return base::Ok();
  }
  base::Result<void> RecordReceipt(journal::Receipt) override { return base::Ok(); }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view, uint64_t) override {
    return recorded;
  }
  // Failing here, after Record has succeeded, drives the caller into the state between recording
  // and sealing.
  base::Result<journal::AuditRecord> Seal(std::string_view) override {
    return journal::ErrNotFound();
  }
  std::vector<journal::AuditRecord> recorded;
};

TEST(EvidenceFakeTest, RecordedButUnsealedActionReturnsTheBuiltRecordWithTheError) {
  RecordOnlyStore store;
  base::Result<journal::AuditRecord> r = RecordOperatorWrite(&store, "bundle-1", Action());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), journal::ErrNotFound()));
  EXPECT_EQ(r.error().Message(),
            "identity: the operator action for p1 was recorded but could not be read back: "
            "journal: intent not found");
  // The typed error is dug out of the chain, which also holds ErrNotFound; both views of one
  // failure must work.
  const UnsealedRecord* unsealed = base::As<UnsealedRecord>(r.error());
  ASSERT_NE(unsealed, nullptr);
  ASSERT_EQ(store.recorded.size(), 1u);
  // The caller gets back exactly what the journal was given, so the evidence is not lost when the
  // read-back fails.
  EXPECT_EQ(unsealed->record, store.recorded[0]);
  EXPECT_EQ(unsealed->record.intent.kind, "governance");
  // No seal took place, so no hash was set.
  EXPECT_TRUE(unsealed->record.record_hash.empty());
}

TEST(OperatorActionTest, ValidateRefusesInOrder) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(OperatorAction&);
    std::string want;
  };
  // Each case breaks one field and expects that field's own message. Role names must match exactly
  // here: "Admin" is refused, although RoleFromRecord accepts that spelling when reading a record.
  const Case cases[] = {
      {[](OperatorAction& a) { a.intent_id = " "; }, "an operator action requires an intent id"},
      {[](OperatorAction& a) { a.tenant_id = ""; }, "an operator action requires a tenant"},
      {[](OperatorAction& a) { a.actor_id = "\n"; },
       "an operator action requires the actor that made it"},
      {[](OperatorAction& a) { a.role = "Admin"; },
       "operator action carries role \"Admin\", which is not in the vocabulary"},
      {[](OperatorAction& a) { a.role = ""; },
       "operator action carries role \"\", which is not in the vocabulary"},
      {[](OperatorAction& a) { a.operation = ""; }, "an operator action requires an operation"},
      {[](OperatorAction& a) { a.correlation_id = " "; },
       "an operator action requires the request's correlation id"},
      {[](OperatorAction& a) { a.target_id = "a;b"; },
       "operator-action evidence cannot contain ';'"},
      {[](OperatorAction& a) { a.subject = "x;"; }, "operator-action evidence cannot contain ';'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh action per case, so one change cannot mask the next.
    OperatorAction a = Action();
    c.change(a);
    base::Result<void> r = a.Validate();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(), "identity: invalid: " + c.want);
  }
  OperatorAction a = Action();
  // The note may hold ';' and line breaks, unlike the subject and target: it is the last field, so
  // a ';' in it cannot be taken for the start of another.
  a.reason = "a; b\nc";
  EXPECT_TRUE(a.Validate());
}

TEST(OperatorActionTest, ReasonTextGoldenStrings) {
  OperatorAction a = Action();
  a.subject = "";
  // CR and LF each become one space, which gives the two spaces in "line  break"; the trailing
  // space is trimmed.
  a.target_id = "line\r\nbreak ";
  a.reason = " first; second\nthird ";
  EXPECT_EQ(a.ReasonText(),
            "role=admin; subject=none; actor=p1; correlation=req-7; operation=console/agents; "
            "verb=update; target=line  break; outcome=permitted; note=first; second third");
  // A blank target still shows as "none", but a blank note drops its whole field, so the text ends
  // at the outcome.
  a.target_id = " \n ";
  a.reason = "\r\n";
  EXPECT_EQ(a.ReasonText(),
            "role=admin; subject=none; actor=p1; correlation=req-7; operation=console/agents; "
            "verb=update; target=none; outcome=permitted");
}

TEST(OperatorActionTest, ReasonTextKeeps4096BytesAndCuts4097) {
  OperatorAction a = Action();
  a.reason = "";
  // The length of everything but the note's content: the text without a note, plus the 7 bytes of
  // "; note=". Filling up from here lands exactly on the limit.
  const size_t base_len = a.ReasonText().size() + std::string("; note=").size();
  a.reason = std::string(kMaxEvidenceReasonBytes - base_len, 'x');
  EXPECT_EQ(a.ReasonText().size(), 4096u);
  // A text of exactly 4096 bytes keeps its last byte and gets no marker.
  EXPECT_EQ(a.ReasonText().substr(4095), "x");
  a.reason += "y";
  const std::string cut = a.ReasonText();
  EXPECT_EQ(cut.size(), 4096u);
  // The marker is 14 bytes long and counts towards the limit: 4096 - 14 = 4082 bytes of the text
  // are kept, and the marker starts there.
  EXPECT_EQ(cut.substr(4082), "...[truncated]");
  EXPECT_EQ(cut.substr(4081, 1), "x");
}

TEST(OperatorActionTest, SanitizeIDAndIntentIDs) {
  struct Case {
    std::string in;
    std::string want;
  };
  // After trimming, each byte outside letters, digits, '-', '_' and '.' becomes one '-', and runs
  // are not merged, so a two-byte letter gives "--". The result is cut at 128 bytes: 127 letters
  // and a two-byte letter leave room for a single '-'.
  const Case cases[] = {
      {"  ", "none"},
      {"", "none"},
      {"abc", "abc"},
      {"a/b c", "a-b-c"},
      {" Az09-_. ", "Az09-_."},
      {"\xc3\xa9t\xc3\xa9", "--t--"},
      {"a  b", "a--b"},
      {std::string(300, 'q'), std::string(128, 'q')},
      {std::string(127, 'q') + "\xc3\xa9", std::string(127, 'q') + "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeID(c.in), c.want);
  }
  // Verb and target are both sanitized, an empty target becomes "none", and one second plus two
  // nanoseconds is 1000000002.
  EXPECT_EQ(NewOperatorIntentID(" Set Roles ", "", T("1970-01-01T00:00:01.000000002Z")),
            "operator/Set-Roles/none/1000000002");
}

TEST(OperatorActionTest, RoleFromRecordReadsOnlyTheRoleGate) {
  struct Case {
    std::string rule;
    types::Role role;
    bool ok;
  };
  // Case and surrounding spaces in the role are forgiven, but the role must be a known one and the
  // rule must carry the role gate's prefix. Otherwise the answer is an empty role and false.
  const Case cases[] = {
      {"identity/role-gate/admin", "admin", true},
      {"identity/role-gate/Admin", "admin", true},
      {"identity/role-gate/ auditor ", "auditor", true},
      {"identity/role-gate/root", "", false},
      {"identity/role-gate/", "", false},
      {"policy/allow-crm", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Nothing but the rule id is set, so the answer cannot come from the reason text or another
    // field.
    journal::AuditRecord rec;
    rec.decision.matched_rule_id = c.rule;
    EXPECT_EQ(RoleFromRecord(rec), std::make_pair(c.role, c.ok));
  }
}

}  // namespace
}  // namespace tevu::identity
