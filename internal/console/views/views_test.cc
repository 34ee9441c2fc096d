/*
 * Checks the view builders against small in-memory journals and a file store in a temporary
 * directory, with times fixed so that results repeat. The receipt tests seal decisions with
 * Decide, build receipts by hand and compare the labels, tones, order and grouping that come back.
 * The others feed plain values to ViewWork and EnforcementOf, ask QuorumFor about an approval
 * store with nothing in it, and encode one receipt view to pin its JSON text. The expected strings
 * are the wording shown on the pages, so a change of wording has to be made here too.
 */
#include "internal/console/views/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/clock.h"
#include "internal/console/views/test_util_test.h"

namespace tevu::console::views {
namespace {

// Builds a receipt that counts as enforced, being inline and executed, and leaves record_hash,
// work_id and execution_state empty for the test to fill. All receipts made here share one issue
// time, so they tie in time order unless a test changes it.
journal::Receipt Receipt(std::string id, std::string intent, std::string tenant = "t1") {
  journal::Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = std::move(intent);
  r.tenant_id = std::move(tenant);
  r.custody = "inline";
  r.class_ = types::EffectClass::kExecuted;
  r.issued_at = T("2026-03-01T09:00:00Z");
  return r;
}

// The test framework builds a new fixture for each test, so decisions sealed in one are not seen
// by another. journal is declared before src, which points at it, and is therefore destroyed after
// it.
class ReceiptViewsTest : public ::testing::Test {
 protected:
  ReceiptJournal journal;
  Sources src{.journal = &journal};
};

TEST_F(ReceiptViewsTest, LinksEachReceiptToItsSealedRecord) {
  // The returned hash is the one a linked receipt has to carry. The next two decisions prepare a
  // rejected intent and an intent sealed under another tenant.
  std::string hash = journal.Decide("t1", "i1", "a1", "crm.read", true, "w1");
  journal.Decide("t1", "i2", "a1", "crm.read", false);
  journal.Decide("t2", "i3", "b1", "crm.read", true);

  struct Case {
    const char* name;
    journal::Receipt receipt;
    std::string chain, chain_tone, decision, decision_tone;
  };
  journal::Receipt linked = Receipt("r1", "i1");
  linked.record_hash = hash;
  journal::Receipt mismatch = Receipt("r2", "i1");
  mismatch.record_hash = "00ff";
  journal::Receipt unhashed = Receipt("r3", "i2");
  journal::Receipt other_tenant = Receipt("r4", "i3");  // filed under t1, record in t2
  journal::Receipt missing = Receipt("r5", "i-none");
  missing.approval_id = "ap-own";
  Case cases[] = {
      {"linked", linked, "linked", "ok", "allowed", "ok"},
      {"hash mismatch", mismatch, "hash mismatch", "bad", "allowed", "ok"},
      {"no record hash", unhashed, "no record hash", "warn", "rejected", "bad"},
      {"another tenant's record", other_tenant, "record not found", "bad", "decision not found",
       "warn"},
      {"no record", missing, "record not found", "bad", "decision not found", "warn"},
  };
  // The chain and the decision are judged apart: the hash mismatch row still reports "allowed"
  // with tone "ok", because the record was found and just the hash differs. Without a usable
  // record both fall back to their not found labels.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptView v = ReceiptViewFor(src, c.receipt, "t1");
    EXPECT_EQ(v.chain_label, c.chain);
    EXPECT_EQ(v.chain_tone, c.chain_tone);
    EXPECT_EQ(v.decision_label, c.decision);
    EXPECT_EQ(v.decision_tone, c.decision_tone);
  }
  // The record's approval fills a receipt that names none; an unlinked
  // receipt keeps its own.
  EXPECT_EQ(ReceiptViewFor(src, linked, "t1").approval_id, "ap-i1");
  // No record exists for i-none, so there is nothing to fill from and the receipt's own approval
  // id must survive.
  EXPECT_EQ(ReceiptViewFor(src, missing, "t1").approval_id, "ap-own");
  EXPECT_EQ(ReceiptViewFor(src, linked, "t1").record_work_id, "w1");
}

// Custody and enforcement are separate results. The first two rows have the same inline custody,
// with tone "ok", but the authorized class turns "enforced" into "inventory".
TEST_F(ReceiptViewsTest, CustodyTonesAndNotes) {
  journal.Decide("t1", "i1", "a1", "crm.read", true);
  struct Case {
    std::string custody;
    types::EffectClass cls;
    std::string tone, label, enforcement;
    bool note_unrecognised, note_empty;
  };
  Case cases[] = {
      {"inline", types::EffectClass::kExecuted, "ok", "enforcement", "enforced", false, false},
      {"inline", types::EffectClass::kAuthorized, "ok", "enforcement", "inventory", false, false},
      {"pass_through", types::EffectClass::kExecuted, "warn", "observational", "observed", false,
       false},
      {"vault", types::EffectClass::kExecuted, "bad", "custody unrecognised", "inventory", true,
       false},
      {"", types::EffectClass::kExecuted, "warn", "custody not recorded", "inventory", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custody);
    journal::Receipt r = Receipt("r1", "i1");
    r.custody = c.custody;
    r.class_ = c.cls;
    ReceiptView v = ReceiptViewFor(src, r, "t1");
    EXPECT_EQ(v.custody_tone, c.tone);
    EXPECT_EQ(v.custody.label, c.label);
    EXPECT_EQ(v.enforcement.label, c.enforcement);
    // Comparing with a bool checks both directions: rows that expect false fail if the phrase
    // turns up in their note.
    EXPECT_EQ(v.enforcement_note.find("not a model this console recognises") != std::string::npos,
              c.note_unrecognised);
    EXPECT_EQ(v.enforcement_note.find("empty on this receipt") != std::string::npos, c.note_empty);
  }
}

// r0 has the lowest id but was issued one second later, so its last place shows that time is
// compared before id; ra and rb tie on time and fall back to id. rc is dropped because its
// execution_state is set.
TEST_F(ReceiptViewsTest, OrderTiesAndExecutionControl) {
  journal.Decide("t1", "i1", "a1", "crm.read", true);
  journal::Receipt late = Receipt("r0", "i1");
  late.issued_at = T("2026-03-01T09:00:01Z");
  journal::Receipt b = Receipt("rb", "i1");
  journal::Receipt a = Receipt("ra", "i1");
  journal::Receipt control = Receipt("rc", "i1");
  control.execution_state = "claimed";
  for (const journal::Receipt& r : {late, b, control, a}) journal.Add(r);

  base::Result<std::vector<ReceiptView>> rows = ReceiptViews(src, "t1");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  for (const ReceiptView& v : *rows) ids.push_back(v.receipt_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ra", "rb", "r0"}));

  // The switch is thrown after the successful read, so the same journal serves both halves of the
  // test.
  journal.FailReceipts(true);
  base::Result<std::vector<ReceiptView>> failed = ReceiptViews(src, "t1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "journal receipts: receipts unreadable");
}

// The receipt says w1 and its record w2. It has to appear once under each id, both in the map and
// when either id is asked for directly.
TEST_F(ReceiptViewsTest, ListedUnderBothWorkIdsWhenTheRecordNamesAnother) {
  journal.Decide("t1", "i1", "a1", "crm.read", true, "w2");
  journal::Receipt r = Receipt("r1", "i1");
  r.work_id = "w1";
  journal.Add(r);

  base::Result<std::map<std::string, std::vector<ReceiptView>>> by = ReceiptsByWork(src, "t1");
  ASSERT_TRUE(by.has_value());
  ASSERT_EQ(by->size(), 2u);
  EXPECT_EQ(by->at("w1").at(0).receipt_id, "r1");
  EXPECT_EQ(by->at("w2").at(0).receipt_id, "r1");
  EXPECT_TRUE(by->at("w1").at(0).work_mismatch);
  for (const char* w : {"w1", "w2"}) {
    SCOPED_TRACE(w);
    base::Result<std::vector<ReceiptView>> rows = ReceiptsForWork(src, "t1", w);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
  }
}

TEST(EnforcementOfTest, FirstMatchWins) {
  // Sets just the label on each view, so the summary has to be worked out from labels. The result
  // owns its strings and outlives the local vector.
  auto of = [](int observed, int inventory, int enforced) {
    std::vector<ReceiptView> rs;
    for (int i = 0; i < observed; ++i) rs.push_back({.enforcement = {.label = "observed"}});
    for (int i = 0; i < inventory; ++i) rs.push_back({.enforcement = {.label = "inventory"}});
    for (int i = 0; i < enforced; ++i) rs.push_back({.enforcement = {.label = "enforced"}});
    return EnforcementOf(rs);
  };
  struct Case {
    EnforcementView got;
    std::string label, tone, detail_prefix;
  };
  Case cases[] = {
      {of(0, 0, 0), "no recorded actions", "muted", "No receipt names this work"},
      {of(1, 0, 9), "observed, not enforced", "warn", "1 of 10 receipt(s) are labelled observed"},
      {of(0, 1, 9), "enforcement not established", "warn",
       "1 of 10 receipt(s) are labelled inventory"},
      {of(0, 0, 3), "enforced by TEVU custody", "ok", "All 3 recorded action(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got.label, c.label);
    EXPECT_EQ(c.got.tone, c.tone);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the full text is printed on failure.
    EXPECT_EQ(c.got.detail.rfind(c.detail_prefix, 0), 0u) << c.got.detail;
  }
}

// Both deadlines that are set lie one second before now, so the state alone separates true from
// false. The unset time is not treated as a date long past. Remaining is 5 - 7 = -2 in all three
// rows.
TEST(ViewWorkTest, Overdue) {
  base::Time now = T("2026-03-01T10:00:00Z");
  struct Case {
    const char* name;
    types::WorkState state;
    base::Time deadline;
    bool overdue;
  };
  Case cases[] = {
      {"open, a second late", types::WorkState::kOpen, T("2026-03-01T09:59:59Z"), true},
      {"completed", types::WorkState::kCompleted, T("2026-03-01T09:59:59Z"), false},
      {"no deadline", types::WorkState::kOpen, base::Time(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Work w{.work_id = "w1", .state = c.state, .budget_usd = 5, .committed_usd = 7};
    w.deadline = c.deadline;
    WorkView v = ViewWork(w, now);
    EXPECT_EQ(v.overdue, c.overdue);
    EXPECT_EQ(v.remaining_usd, -2);
  }
}

// Members are destroyed in reverse order, so the store goes before the clock and the directory it
// was given. A failed assertion in SetUp keeps the test body from running with a null store.
class QuorumForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = approval::NewFileStoreWithClock(dir.path(), nullptr, clock);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    approvals = std::move(*st);
  }
  base::testing::TempDir dir;
  base::FakeClock clock{T("2026-03-01T10:00:00Z")};
  std::unique_ptr<approval::FileStore> approvals;
};

// With no policy set, a named policy cannot be resolved: its id serves as the label and the count
// stays empty. The empty id resolves to the default policy, and the empty store then gives a real
// count of 0 of 1.
TEST_F(QuorumForTest, WithoutAPolicySet) {
  Sources src{.approvals = approvals.get(), .clock = &clock};
  QuorumView named = QuorumFor(src, "t1", "i1", "p1", "read");
  EXPECT_FALSE(named.resolvable);
  EXPECT_EQ(named.policy_label, "p1");
  EXPECT_EQ(named.note.rfind("This approval records a policy this deployment does not hold", 0),
            0u);
  EXPECT_EQ(named.quorum, "");
  EXPECT_TRUE(named.approvers.empty());

  QuorumView def = QuorumFor(src, "t1", "i1", "", "read");
  EXPECT_TRUE(def.resolvable);
  EXPECT_EQ(def.policy_label, kDefaultPolicyLabel);
  EXPECT_EQ(def.policy_authority, "granted");
  EXPECT_TRUE(def.policy_decisive);
  EXPECT_EQ(def.quorum, "0 of 1 granted, person required, 0 recommended");
  EXPECT_FALSE(def.satisfied);
  EXPECT_EQ(def.note, "");
}

}  // namespace
}  // namespace tevu::console::views

namespace tevu::console::views {
namespace {

// Fields not named in the initialiser keep their defaults, which appear as "" and the zero time.
// The half second is written as .5 without padding, and the closing brace in the last pattern
// shows that confirmed_at ends the object.
TEST(ViewsJSONTest, ReceiptViewKeysInOrder) {
  ReceiptView v{.receipt_id = "r1",
                .custody = {.label = "enforcement", .known = true, .enforced = true},
                .enforcement = {.label = "enforced", .tone = "ok", .detail = "d"},
                .issued_at = T("2026-03-01T09:00:00.5Z")};
  base::Result<std::string> got = base::json::Encode(v);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->rfind(R"({"receipt_id":"r1","intent_id":"","work_id":"")", 0), 0u) << *got;
  EXPECT_NE(got->find(R"("custody":{"label":"enforcement","known":true,"enforced":true})"),
            std::string::npos);
  EXPECT_NE(
      got->find(R"("issued_at":"2026-03-01T09:00:00.5Z","confirmed_at":"0001-01-01T00:00:00Z"})"),
      std::string::npos)
      << *got;
}

}  // namespace
}  // namespace tevu::console::views
