/*
 * Drives two JSON endpoints, /api/overview and /api/outcomes, through the shared operator fixture
 * and checks status, headers and bodies. A test seals audit records before it makes receipts,
 * because a receipt copies the hash that sealing gives its record. Overview tests read the
 * fixture's own journal, in one case behind a read counter. Queue tests wrap that journal in a
 * scripted one, which returns a hand-built receipt list and can swap single records to pose broken
 * evidence. All times derive from the fixture's clock, which stands at 2026-03-01T10:00:00Z, so
 * windows, row order and golden text stay fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/console/operator_views_test_util.h"

namespace tevu::console {
namespace {

using base::Duration;
using base::http::ResponseRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Uses EXPECT because ASSERT needs a void function. A body that does not parse is recorded as a
// failure, and the caller goes on with a default value.
base::json::Value JSON(const std::string& body) {
  base::Result<base::json::Value> v = base::json::ParseOne(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v ? *v : base::json::Value();
}

// Flattens a scalar to a string so that tests compare all kinds alike: a count of one is "1", a
// flag is "true". A missing key gives "<absent>", which keeps it apart from a present but empty
// string.
std::string Text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.Find(key);
  if (f == nullptr) return "<absent>";
  if (f->is_number()) return f->number_text();
  if (f->is_bool()) return f->bool_value() ? "true" : "false";
  return f->string_value();
}

std::vector<std::string> Texts(const base::json::Value& list) {
  std::vector<std::string> out;
  for (const base::json::Value& v : list.array()) out.push_back(v.string_value());
  return out;
}

// Without TEVU_TESTDATA the path is relative, so the test must then run from the directory that
// contains internal/.
std::string ReadTestdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  base::Result<std::string> text = base::fs::ReadFile(
      base::fs::Join(dir != nullptr ? dir : "internal/console/testdata", std::string(name)));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful read.
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : "";
}

// Compares byte for byte. With TEVU_REGENERATE_TESTDATA set, even to an empty value, the golden
// file is rewritten first and then compared.
void CheckGolden(std::string_view name, const std::string& body) {
  if (std::getenv("TEVU_REGENERATE_TESTDATA") != nullptr) {
    // The write goes to the fixed relative path, whereas ReadTestdata prefers TEVU_TESTDATA. When
    // regenerating, that variable must be unset or name the same directory, or the comparison
    // reads another file. A failed write returns from this helper only, not from the calling test.
    ASSERT_TRUE(base::fs::WriteFile("internal/console/testdata/" + std::string(name), body, 0644)
                    .has_value());
  }
  EXPECT_EQ(body, ReadTestdata(name));
}

// A journal whose receipts are exactly the scripted list, whatever tenant
// is asked, and whose records can be replaced per intent; the rest is the
// inner journal's.
class ScriptedJournal final : public journal::Store {
 public:
  // Keeps a reference only, so the inner journal must outlive this object.
  explicit ScriptedJournal(journal::Store& inner) : inner_(inner) {}
  // The sole way to put a receipt into this journal's list; RecordReceipt passes to the inner
  // journal and does not show up in Receipts. Call order is journal order.
  void Add(journal::Receipt r) {
    std::lock_guard<std::mutex> lock(mu_);
    receipts_.push_back(std::move(r));
  }
  // Keyed by intent id, so a second replacement for one intent overwrites the first. Only ByIntent
  // sees it: Records and Seal still answer from the inner journal. The record is stored as given,
  // with no new hash computed.
  void Replace(journal::AuditRecord rec) {
    std::lock_guard<std::mutex> lock(mu_);
    // The key is copied by str() into the map's own string, and rec is moved as a whole, so the
    // stored record keeps its intent id.
    records_[rec.intent.intent_id.str()] = std::move(rec);
  }

  // A replacement wins over the sealed original. The inner block ends the lock before the inner
  // journal is asked, so mu_ is not held across that call.
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = records_.find(std::string(id));
      if (it != records_.end()) return {it->second, true};
    }
    return inner_.ByIntent(id);
  }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_.Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so a later Add does not change a list already handed
    // out.
    return receipts_;
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    return inner_.Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_.RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return inner_.Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_.Seal(id); }

 private:
  journal::Store& inner_;
  std::mutex mu_;
  std::vector<journal::Receipt> receipts_;               // guarded by mu_
  std::map<std::string, journal::AuditRecord> records_;  // guarded by mu_
};

// Adds builders for works, sealed records and receipts to the operator fixture. The receipt
// builders are static and pure: they only return a receipt, and the test decides which journal
// gets it.
class OverviewAPITest : public OperatorViewsTest {
 protected:
  // ASSERT_TRUE leaves only this helper on failure; the calling test carries on.
  void AddWork(std::string id) {
    types::Work w;
    w.work_id = std::move(id);
    w.tenant_id = "t1";
    // Reads w.work_id because id has already been moved from.
    w.title = "Work " + w.work_id;
    w.sponsor = "p1";
    w.state = types::WorkState::kOpen;
    w.budget_usd = 10;
    base::Result<types::Work> made = env_.work->Create(w);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
  }
  // Seals an action record of "a1" under `work`.
  journal::AuditRecord SealFor(std::string intent, std::string work, base::Time at,
                               std::string rule = "") {
    journal::AuditRecord rec;
    rec.intent.intent_id = std::move(intent);
    rec.intent.tenant_id = "t1";
    rec.intent.actor_id = "a1";
    rec.intent.capability = "crm.Update@2";
    rec.intent.action = "write";
    rec.intent.work_id = std::move(work);
    rec.intent.requested_at = at;
    rec.decision.allowed = true;
    rec.decision.reason = "ok";
    rec.decision.decided_at = at;
    // The rule is set before sealing, so a record read straight from the fixture's journal carries
    // it. Coverage of the access plane depends on this.
    rec.decision.matched_rule_id = std::move(rule);
    rec.policy_bundle_id = "bundle-1";
    rec.sealed_at = at;  // the record hash, and so the golden file, stays fixed
    EXPECT_TRUE(env_.journal.Record(rec).has_value());
    base::Result<journal::AuditRecord> sealed = env_.journal.Seal(rec.intent.intent_id);
    EXPECT_TRUE(sealed.has_value());
    // If sealing fails the unsealed record is returned, so the test can continue after the
    // recorded failure.
    return sealed ? *sealed : rec;
  }
  // A receipt joined to `rec`.
  static journal::Receipt Of(const journal::AuditRecord& rec, std::string id, base::Time at,
                             types::EffectClass klass = types::EffectClass::kAuthorized) {
    journal::Receipt r;
    r.receipt_id = std::move(id);
    r.intent_id = rec.intent.intent_id;
    r.tenant_id = "t1";
    r.work_id = rec.intent.work_id;
    r.custody = "inline";
    // The effect id follows from the receipt id: "r-confirmed" gives "eff-r-confirmed". Rail
    // evidence and the search filter further down spell out such ids, so the prefix must not
    // change alone.
    r.effect_id = "eff-" + r.receipt_id;
    r.record_hash = rec.record_hash;
    r.issued_at = at;
    r.class_ = klass;
    return r;
  }
  // A claim keeps the kAuthorized class; only execution_state tells it from a plain authorization.
  // The same holds for Cancel.
  static journal::Receipt Claim(const journal::AuditRecord& rec, std::string id, base::Time at) {
    journal::Receipt r = Of(rec, std::move(id), at);
    r.execution_state = "claimed";
    return r;
  }
  static journal::Receipt Cancel(const journal::AuditRecord& rec, std::string id, base::Time at) {
    journal::Receipt r = Of(rec, std::move(id), at);
    r.execution_state = "not_dispatched";
    return r;
  }
  // The rail flag alone does not make an execution count as completed: with a non-empty
  // reported_by, the queue test still expects execution_unconfirmed.
  static journal::Receipt Executed(const journal::AuditRecord& rec, std::string id, base::Time at,
                                   bool rail, std::string reported_by = "") {
    journal::Receipt r = Of(rec, std::move(id), at, types::EffectClass::kExecuted);
    r.rail_confirmed = rail;
    r.reported_by = std::move(reported_by);
    return r;
  }

  // One intent per review status and per way out of the queue, receipts a
  // minute apart in journal order.
  void Queue(ScriptedJournal& j) {
    AddWork("w1");
    const base::Time at = Now().Add(-Duration::kHour);
    // The counter lives in the lambda, hence mutable, and is raised before use. The first receipt
    // is at 09:01 and the thirteenth and last at 09:13.
    auto tick = [&, n = 0]() mutable { return at.Add(Duration::kMinute * ++n); };
    journal::AuditRecord claimed = SealFor("i-claimed", "w1", at);
    j.Add(Claim(claimed, "r-claimed", tick()));
    journal::AuditRecord cancelled = SealFor("i-cancelled", "w1", at);
    j.Add(Claim(cancelled, "r-cancel-claim", tick()));
    j.Add(Cancel(cancelled, "r-cancel", tick()));
    journal::AuditRecord unused = SealFor("i-unused", "w1", at);
    j.Add(Of(unused, "r-unused", tick(), types::EffectClass::kMintedUnused));
    // The work w-gone is never created, which is what makes this row's work_known false.
    journal::AuditRecord unconfirmed = SealFor("i-unconfirmed", "w-gone", at);
    j.Add(Executed(unconfirmed, "r-unconfirmed", tick(), false));
    // Rail-confirmed but reported by the agent itself, so it stays in the queue as unconfirmed
    // with actor_reported true.
    journal::AuditRecord reported = SealFor("i-reported", "w1", at);
    j.Add(Executed(reported, "r-reported", tick(), true, "agent-A1"));
    journal::AuditRecord completed = SealFor("i-completed", "w1", at);
    j.Add(Claim(completed, "r-completed-claim", tick()));
    j.Add(Executed(completed, "r-completed", tick(), true));
    journal::AuditRecord authorized = SealFor("i-authorized", "w1", at);
    j.Add(Of(authorized, "r-authorized", tick()));
    // A mismatching hash outweighs the rail-confirmed execution after it.
    journal::AuditRecord mismatch = SealFor("i-mismatch", "w1", at);
    journal::Receipt bad = Of(mismatch, "r-mismatch", tick());
    // Spoils only this receipt; the execution added next carries the right hash and would
    // otherwise close the intent.
    bad.record_hash = "0000";
    j.Add(bad);
    j.Add(Executed(mismatch, "r-mismatch-exec", tick(), true));
    // An access-register transition and a governance record are no action.
    journal::AuditRecord access = SealFor("i-access", "w1", at);
    // Changed after sealing and put in through Replace, so record_hash still equals the receipt's
    // and the join itself holds. The intent is left out for its rule id, not for a mismatch.
    access.decision.matched_rule_id = "ADR-010/access-request";
    j.Replace(access);
    // An unconfirmed execution on purpose: for an ordinary action it would be a row, so its
    // absence shows the exclusion. The unused grant on i-gov below serves the same end.
    j.Add(Executed(access, "r-access", tick(), false));
    journal::AuditRecord gov = SealFor("i-gov", "", at);
    gov.intent.kind = "governance";
    j.Replace(gov);
    j.Add(Of(gov, "r-gov", tick(), types::EffectClass::kMintedUnused));
  }

  // The journal is handed over by pointer, so j must live as long as requests are made. Receipts
  // added after this call are still seen by later requests.
  void BuildScripted(ScriptedJournal& j) {
    Deps d = Full();
    d.journal = &j;
    Build(d);
  }
};

// ---- The overview -------------------------------------------------------

TEST_F(OverviewAPITest, OnlySevenThirtyOrNinetyDaysAreAcceptedAndARefusalReadsNothing) {
  // The read counter lets the refused cases show that validation comes before any journal access.
  CountingJournal counting(env_.journal);
  Deps d = Full();
  d.journal = &counting;
  Build(d);
  struct Case {
    std::string query;
    int status;
    std::string window_start;
  };
  // No value, or an empty one, means 30 days. Of repeated values the first counts, so
  // days=7&days=365 gives seven days. A plus sign in a query decodes to a space, so +30 is refused
  // just as %2030 is: the text is not trimmed. From 1 March, 30 days back is 30 January and 90
  // days back is 1 December.
  const Case cases[] = {
      {"", 200, "2026-01-30T10:00:00Z"},
      {"?days=", 200, "2026-01-30T10:00:00Z"},
      {"?days=7", 200, "2026-02-22T10:00:00Z"},
      {"?days=30", 200, "2026-01-30T10:00:00Z"},
      {"?days=90", 200, "2025-12-01T10:00:00Z"},
      {"?days=7&days=365", 200, "2026-02-22T10:00:00Z"},
      {"?days=%2030", 400, ""},
      {"?days=365", 400, ""},
      {"?days=+30", 400, ""},
      {"?days=030x", 400, ""},
      {"?days=-7", 400, ""},
      {"?days=1", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken anew for each case, since accepted requests raise the counter.
    const int before = counting.reads();
    ResponseRecorder w = Get("/api/overview" + c.query);
    ASSERT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
    if (c.status == 400) {
      EXPECT_EQ(w.body(),
                "{\"error\":\"bad_request\",\"message\":\"The evidence window must be 7, 30 or "
                "90 days.\"}\n");
      EXPECT_EQ(counting.reads(), before);
      continue;
    }
    base::json::Value doc = JSON(w.body());
    EXPECT_EQ(Text(*doc.Find("data"), "window_start"), c.window_start);
    EXPECT_EQ(Text(*doc.Find("data"), "window_end"), "2026-03-01T10:00:00Z");
  }
}

TEST_F(OverviewAPITest, WithoutRailEvidenceTheNoteAndFiveStatementsWithItNoNoteAndFour) {
  // The statements given in both setups, in the order the answer lists them. The fifth is appended
  // only when no rail evidence is wired.
  const std::vector<std::string> common = {
      "Coverage counts only what the journal reconciled in the period. Work outside TEVU is "
      "invisible to it.",
      "A sealed record establishes the recorded authorization and the integrity of the sealed "
      "bytes, not the intended outcome of the action.",
      "rail confirmation is client-reported: the evidence is supplied from outside TEVU and its "
      "source field is a label, not a verification",
      "coverage basis points are a ratio over the journaled action population, not a "
      "completeness claim; work outside TEVU is invisible to the number",
  };
  {
    SCOPED_TRACE("no rail evidence wired");
    Build(Full());
    base::json::Value doc = JSON(Get("/api/overview").body());
    EXPECT_THAT(Texts(*doc.Find("notes")),
                ElementsAre("No outside rail evidence is wired, so rail-confirmed coverage reads "
                            "zero by construction."));
    std::vector<std::string> five = common;
    five.push_back(
        "no outside rail evidence was supplied, so rail-confirmed coverage reads zero by "
        "construction; the population and buckets are still the client-reported action "
        "population, reported in full");
    EXPECT_EQ(Texts(*doc.Find("data")->Find("does_not_prove")), five);
  }
  {
    SCOPED_TRACE("rail evidence wired, even when it holds nothing");
    Deps d = Full();
    // What counts is that the callback is set, not what it returns: an empty list already removes
    // both the note and the fifth statement.
    d.rail_evidence = [](std::string_view) { return std::vector<coverage::RailEvidence>{}; };
    Build(d);
    ResponseRecorder w = Get("/api/overview");
    // Checked on the raw body so that an empty array is told apart from null or a missing key.
    EXPECT_THAT(w.body(), HasSubstr("\"notes\":[]"));
    base::json::Value doc = JSON(w.body());
    EXPECT_EQ(Texts(*doc.Find("data")->Find("does_not_prove")), common);
  }
}

// Compares the whole body, so key order, zero counts, the empty recent_records array and the
// closing newline are all part of the contract. A new field must be added here too.
TEST_F(OverviewAPITest, TheDocumentOfAnEmptyTenantIsExact) {
  Build(Full());
  EXPECT_EQ(
      Get("/api/overview?days=7").body(),
      "{\"as_of\":\"2026-03-01T10:00:00Z\",\"scope\":\"tenant:t1\",\"completeness\":\"complete\","
      "\"notes\":[\"No outside rail evidence is wired, so rail-confirmed coverage reads zero by "
      "construction.\"],\"data\":{\"window_start\":\"2026-02-22T10:00:00Z\",\"window_end\":"
      "\"2026-03-01T10:00:00Z\",\"coverage\":{\"unit\":\"decisions\",\"enforced\":0,"
      "\"observed\":0,\"executed_unconfirmed\":0,\"unknown\":0,\"access_plane_excluded\":0,"
      "\"rail_evidence_provenance\":\"client-reported\"},\"recent_records_scope\":\"window\","
      "\"recent_records\":[],\"does_not_prove\":[\"Coverage counts only what the journal "
      "reconciled in the period. Work outside TEVU is invisible to it.\",\"A sealed record "
      "establishes the recorded authorization and the integrity of the sealed bytes, not the "
      "intended outcome of the action.\",\"rail confirmation is client-reported: the evidence is "
      "supplied from outside TEVU and its source field is a label, not a verification\","
      "\"coverage basis points are a ratio over the journaled action population, not a "
      "completeness claim; work outside TEVU is invisible to the number\",\"no outside rail "
      "evidence was supplied, so rail-confirmed coverage reads zero by construction; the "
      "population and buckets are still the client-reported action population, reported in "
      "full\"]}}\n");
}

// Five records, one for each bucket. The access rule is sealed in through SealFor because this
// test reads the fixture's journal, where Replace is not available.
TEST_F(OverviewAPITest, CoverageIsSplitByHowFarEachOutcomeIsConfirmed) {
  const base::Time at = Now().Add(-Duration::kHour);
  journal::AuditRecord confirmed = SealFor("i-confirmed", "", at);
  AddReceipt(Executed(confirmed, "r-confirmed", at, true));
  journal::AuditRecord unconfirmed = SealFor("i-unconfirmed", "", at);
  AddReceipt(Executed(unconfirmed, "r-unconfirmed", at, false));
  journal::AuditRecord observed = SealFor("i-observed", "", at);
  // No recorded custody: TEVU did not hold the credential, so the execution
  // is observed, not enforced.
  journal::Receipt pass = Executed(observed, "r-observed", at, false);
  pass.custody = "";
  AddReceipt(pass);
  // Sealed without any receipt, so nothing tells how it ended.
  SealFor("i-silent", "", at);
  SealFor("i-access", "", at, "ADR-010/access-request");
  Deps d = Full();
  d.rail_evidence = [at](std::string_view) {
    // Names both the intent and the effect id that Of() derived from "r-confirmed". Only
    // i-confirmed has such evidence, and it alone is counted as enforced.
    return std::vector<coverage::RailEvidence>{{"i-confirmed", "eff-r-confirmed", at, "rail"}};
  };
  Build(d);
  base::json::Value doc = JSON(Get("/api/overview").body());
  const base::json::Value& cov = *doc.Find("data")->Find("coverage");
  EXPECT_EQ(Text(cov, "enforced"), "1");
  EXPECT_EQ(Text(cov, "executed_unconfirmed"), "1");
  EXPECT_EQ(Text(cov, "observed"), "1");
  // i-silent has no outcome; i-access is set aside before reconciliation.
  EXPECT_EQ(Text(cov, "unknown"), "1");
  EXPECT_EQ(Text(cov, "access_plane_excluded"), "1");
}

TEST_F(OverviewAPITest, RecentRecordsAreTheTenNewestWithinTheWindow) {
  // w00 .. w10 each have one receipt, w<i> i hours back; "w-old" only one
  // before the window; "w-none" none at all.
  for (int i = 0; i <= 10; ++i) {
    const std::string id = "w" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    AddWork(id);
    // One hour is added to the index, so w00 is sealed at 09:00, the value checked below, and w10
    // at 23:00 the day before.
    const base::Time at = Now().Add(-Duration::kHour * (i + 1));
    journal::AuditRecord rec = SealFor("i-" + id, id, at);
    AddReceipt(Of(rec, "r-" + id, at));
  }
  AddWork("w-old");
  // Eight days back, one day outside the seven-day window requested below.
  const base::Time old = Now().AddDate(0, 0, -8);
  journal::AuditRecord rec = SealFor("i-old", "w-old", old);
  AddReceipt(Of(rec, "r-old", old));
  AddWork("w-none");
  Build(Full());
  base::json::Value doc = JSON(Get("/api/overview?days=7").body());
  const std::vector<base::json::Value>& recent = doc.Find("data")->Find("recent_records")->array();
  std::vector<std::string> ids;
  for (const base::json::Value& r : recent) ids.push_back(Text(*r.Find("record"), "id"));
  EXPECT_THAT(ids,
              ElementsAre("w00", "w01", "w02", "w03", "w04", "w05", "w06", "w07", "w08", "w09"));
  EXPECT_EQ(Text(recent[0], "sealed_at"), "2026-03-01T09:00:00Z");
  const base::json::Value& row = *recent[0].Find("record");
  EXPECT_EQ(Text(row, "receipts"), "1");
  // The hash is read back from the journal instead of being written out, so this check does not
  // depend on the hash format.
  EXPECT_EQ(Text(row, "last_record_hash"), env_.journal.ByIntent("i-w00").first.record_hash);
  EXPECT_EQ(Text(row, "title"), "Work w00");
}

TEST_F(OverviewAPITest, AnUnreadableJournalAnswersTheErrorPage) {
  Build(Full());
  // Closed after Build, so the failure arises while the request reads the journal. The answer is
  // then an HTML page, although the path is an API path.
  ASSERT_TRUE(env_.journal.Close().has_value());
  ResponseRecorder w = Get("/api/overview");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(w.body(), HasSubstr("Coverage could not be reconciled: journal records: journal: "
                                  "store is closed"));
}

// ---- The outcome review queue -------------------------------------------

TEST_F(OverviewAPITest, TheQueueOfEveryStatusIsFixed) {
  ScriptedJournal j(env_.journal);
  Queue(j);
  BuildScripted(j);
  ResponseRecorder w = Get("/api/outcomes");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
  CheckGolden("outcomes.json", w.body());

  base::json::Value doc = JSON(w.body());
  std::vector<std::string> rows;
  for (const base::json::Value& r : doc.Find("outcomes")->array()) {
    rows.push_back(Text(r, "intent_id") + " " + Text(r, "status") + " " + Text(r, "receipt_id") +
                   " " + Text(r, "actor_reported") + " " + Text(r, "work_known"));
  }
  // Newest first by the latest receipt.
  EXPECT_THAT(rows, ElementsAre("i-mismatch evidence_mismatch r-mismatch false true",
                                "i-reported execution_unconfirmed r-reported true true",
                                "i-unconfirmed execution_unconfirmed r-unconfirmed false false",
                                "i-unused unused_grant r-unused false true",
                                "i-claimed dispatch_unresolved r-claimed false true"));
  // The five uncertain intents are the five rows, so the mismatch is counted there and again under
  // its own key. The single no_dispatch is i-cancelled and the single completed is i-completed;
  // i-authorized adds to none of these.
  const base::json::Value& rec = *doc.Find("reconciliation");
  EXPECT_EQ(Text(rec, "no_dispatch"), "1");
  EXPECT_EQ(Text(rec, "uncertain"), "5");
  EXPECT_EQ(Text(rec, "completed"), "1");
  EXPECT_EQ(Text(rec, "evidence_mismatch"), "1");
}

// Each case starts from a rail-confirmed execution that joins its record and then breaks one
// condition. The expected completed count of zero shows that the mismatch takes the place of the
// completion.
TEST_F(OverviewAPITest, AReceiptFailsTheEvidenceJoinInEveryWayItCan) {
  struct Case {
    std::string name;
    // Gets the record and a receipt already built from it, so a change to one does not reach the
    // other. A changed record takes effect only through Replace.
    std::function<void(ScriptedJournal&, journal::AuditRecord&, journal::Receipt&)> spoil;
  };
  const Case cases[] = {
      {"no sealed record", [](ScriptedJournal&, journal::AuditRecord&,
                              journal::Receipt& r) { r.intent_id = "i-unsealed"; }},
      {"the record of another tenant",
       [](ScriptedJournal& j, journal::AuditRecord& rec, journal::Receipt&) {
         rec.intent.tenant_id = "t2";
         j.Replace(rec);
       }},
      {"an empty record hash on both",
       [](ScriptedJournal& j, journal::AuditRecord& rec, journal::Receipt& r) {
         // The two hashes are still equal after this, so equality alone is not enough: an empty
         // hash must not count as a match.
         rec.record_hash.clear();
         r.record_hash.clear();
         j.Replace(rec);
       }},
      {"another work id",
       [](ScriptedJournal&, journal::AuditRecord&, journal::Receipt& r) { r.work_id = "w-other"; }},
      {"a commitment still pending",
       [](ScriptedJournal& j, journal::AuditRecord& rec, journal::Receipt&) {
         rec.commitment_pending = true;
         j.Replace(rec);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scripted journal for each case keeps the list at one receipt. The fixture's journal is
    // shared by all cases, hence the numbered intent ids.
    ScriptedJournal j(env_.journal);
    journal::AuditRecord rec = SealFor("i-join-" + std::to_string(++n), "w1", Now());
    journal::Receipt r = Executed(rec, "r-join", Now(), true);
    c.spoil(j, rec, r);
    // Added only after spoil has run, because Add takes its own copy.
    j.Add(r);
    BuildScripted(j);
    base::json::Value doc = JSON(Get("/api/outcomes").body());
    ASSERT_EQ(doc.Find("outcomes")->array().size(), 1u);
    EXPECT_EQ(Text(doc.Find("outcomes")->array()[0], "status"), "evidence_mismatch");
    EXPECT_EQ(Text(*doc.Find("reconciliation"), "completed"), "0");
  }
}

// The server is built once, and the second request must pick up the cancellation without a
// rebuild. The intent moves from uncertain to no_dispatch.
TEST_F(OverviewAPITest, ACancellationAfterAClaimLeavesTheQueue) {
  ScriptedJournal j(env_.journal);
  const base::Time at = Now().Add(-Duration::kMinute * 5);
  journal::AuditRecord rec = SealFor("i-1", "", at);
  j.Add(Claim(rec, "r-claim", at));
  BuildScripted(j);
  base::json::Value before = JSON(Get("/api/outcomes").body());
  ASSERT_EQ(before.Find("outcomes")->array().size(), 1u);
  EXPECT_EQ(Text(before.Find("outcomes")->array()[0], "status"), "dispatch_unresolved");
  EXPECT_EQ(Text(*before.Find("reconciliation"), "no_dispatch"), "0");

  j.Add(Cancel(rec, "r-cancel", at.Add(Duration::kMinute)));
  base::json::Value after = JSON(Get("/api/outcomes").body());
  EXPECT_TRUE(after.Find("outcomes")->array().empty());
  EXPECT_EQ(Text(*after.Find("reconciliation"), "no_dispatch"), "1");
  EXPECT_EQ(Text(*after.Find("reconciliation"), "uncertain"), "0");
}

TEST_F(OverviewAPITest, TheLatestOutcomeDecidesUnlessAnEarlierOneIsStillUnconfirmed) {
  struct Case {
    std::string name;
    // Each step makes one receipt for the same record; the list order is the journal order.
    std::vector<std::function<journal::Receipt(const journal::AuditRecord&, base::Time)>> steps;
    std::string status;  // "" for no row
  };
  using R = journal::Receipt;
  using Rec = journal::AuditRecord;
  // A later receipt does not always win: a plain authorization leaves an earlier unused grant
  // standing, while a cancellation or a rail-confirmed execution clears what came before. A claim
  // after a confirmed execution opens the intent again.
  const Case cases[] = {
      {"authorized only", {[](const Rec& rec, base::Time t) { return Of(rec, "r1", t); }}, ""},
      {"denied only",
       {[](const Rec& rec, base::Time t) { return Of(rec, "r1", t, types::EffectClass::kDenied); }},
       ""},
      {"unused grant then authorized keeps the unused grant",
       {[](const Rec& rec, base::Time t) {
          return Of(rec, "r1", t, types::EffectClass::kMintedUnused);
        },
        [](const Rec& rec, base::Time t) { return Of(rec, "r2", t); }},
       "unused_grant"},
      {"unconfirmed execution then a rail-confirmed one",
       {[](const Rec& rec, base::Time t) { return Executed(rec, "r1", t, false); },
        [](const Rec& rec, base::Time t) { return Executed(rec, "r2", t, true); }},
       ""},
      {"a claim after an execution",
       {[](const Rec& rec, base::Time t) { return Executed(rec, "r1", t, true); },
        [](const Rec& rec, base::Time t) -> R { return Claim(rec, "r2", t); }},
       "dispatch_unresolved"},
      {"a cancellation clears an unused grant",
       {[](const Rec& rec, base::Time t) {
          return Of(rec, "r1", t, types::EffectClass::kMintedUnused);
        },
        [](const Rec& rec, base::Time t) -> R { return Cancel(rec, "r2", t); }},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedJournal j(env_.journal);
    Rec rec = SealFor("i-seq-" + std::to_string(++n), "", Now());
    base::Time t = Now().Add(-Duration::kHour);
    for (const auto& step : c.steps) {
      // Advanced before use, so the steps fall at 09:01, 09:02 and so on, and no two receipts of a
      // case share a time.
      t = t.Add(Duration::kMinute);
      j.Add(step(rec, t));
    }
    BuildScripted(j);
    base::json::Value doc = JSON(Get("/api/outcomes").body());
    const std::vector<base::json::Value>& rows = doc.Find("outcomes")->array();
    if (c.status.empty()) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(Text(rows[0], "status"), c.status);
    }
  }
}

// A receipt with a foreign tenant fails the entire request, and no partial queue is returned. This
// differs from a record of another tenant, which yields an evidence_mismatch row.
TEST_F(OverviewAPITest, AReceiptOfAnotherTenantFailsTheQueue) {
  ScriptedJournal j(env_.journal);
  journal::AuditRecord rec = SealFor("i-1", "", Now());
  journal::Receipt r = Of(rec, "r-foreign", Now());
  r.tenant_id = "t2";
  j.Add(r);
  BuildScripted(j);
  ResponseRecorder w = Get("/api/outcomes");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(w.body(), HasSubstr("Outcome evidence could not be read: outcome receipt scope "
                                  "does not match the operator workspace"));
}

TEST_F(OverviewAPITest, FiltersNarrowTheRowsAndNeverTheTotals) {
  ScriptedJournal j(env_.journal);
  Queue(j);
  BuildScripted(j);
  struct Case {
    std::string query;
    std::vector<std::string> intents;
  };
  // The search ignores case and covers effect id, actor, capability, work id and intent id: %40 is
  // an at sign, so crm.update%402 finds crm.Update@2. Separate filters must all hold: work_id=w1
  // with execution_unconfirmed drops i-unconfirmed, whose work is w-gone. A search without matches
  // is still a 200 with total 0.
  const Case cases[] = {
      {"status=unused_grant", {"i-unused"}},
      {"q=EFF-R-UNUSED", {"i-unused"}},
      {"q=A1", {"i-mismatch", "i-reported", "i-unconfirmed", "i-unused", "i-claimed"}},
      {"q=crm.update%402", {"i-mismatch", "i-reported", "i-unconfirmed", "i-unused", "i-claimed"}},
      {"q=w-gone", {"i-unconfirmed"}},
      {"work_id=w1&status=execution_unconfirmed", {"i-reported"}},
      {"q=I-CLAIMED", {"i-claimed"}},
      {"q=nothing-matches", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseRecorder w = Get("/api/outcomes?" + c.query);
    ASSERT_EQ(w.status(), 200) << w.body();
    base::json::Value doc = JSON(w.body());
    std::vector<std::string> got;
    for (const base::json::Value& r : doc.Find("outcomes")->array()) {
      got.push_back(Text(r, "intent_id"));
    }
    EXPECT_EQ(got, c.intents);
    // The total follows the filter, while total_available and the reconciliation counts describe
    // the unfiltered queue.
    EXPECT_EQ(Text(*doc.Find("page"), "total"), std::to_string(c.intents.size()));
    EXPECT_EQ(Text(*doc.Find("page"), "total_available"), "5");
    const base::json::Value& rec = *doc.Find("reconciliation");
    EXPECT_EQ(Text(rec, "uncertain"), "5");
    EXPECT_EQ(Text(rec, "completed"), "1");
    EXPECT_EQ(Text(rec, "no_dispatch"), "1");
    EXPECT_EQ(Text(rec, "evidence_mismatch"), "1");
  }
}

TEST_F(OverviewAPITest, RefusedQueriesAndStaleCursorsAnswerJSON) {
  ScriptedJournal j(env_.journal);
  Queue(j);
  BuildScripted(j);
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // Both page size cases sit just outside the range of 1 to 100. The status "completed" is refused
  // because it is a reconciliation count and not a state a queue row can have.
  const Case cases[] = {
      {"limit=0", 400, "Page size must be between 1 and 100."},
      {"limit=101", 400, "Page size must be between 1 and 100."},
      {"status=completed", 400, "Choose a supported outcome review status."},
      {"state=gone", 400, "Choose a supported work state."},
      {"cursor=%21%21", 400, "The evidence cursor is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseRecorder w = Get("/api/outcomes?" + c.query);
    EXPECT_EQ(w.status(), c.status);
    base::json::Value doc = JSON(w.body());
    EXPECT_EQ(Text(doc, "error"), "bad_request");
    EXPECT_EQ(Text(doc, "message"), c.message);
  }

  base::json::Value first = JSON(Get("/api/outcomes?limit=2").body());
  const std::string next = Text(*first.Find("page"), "next_cursor");
  // Five rows at two a page leave three, so a cursor must be present.
  ASSERT_FALSE(next.empty());
  // The cursor goes into the query unescaped, so it must consist of characters that need no
  // escaping there.
  ResponseRecorder second = Get("/api/outcomes?limit=2&cursor=" + next);
  ASSERT_EQ(second.status(), 200) << second.body();
  // The temporary document lives until the end of the full expression, so the pointer from Find is
  // used only while it exists.
  EXPECT_EQ(Text(*JSON(second.body()).Find("page"), "offset"), "2");

  // The new claim, at 10:00, becomes the first of six rows. Going on from offset 2 would then show
  // i-reported a second time, so the old cursor is answered with a conflict.
  journal::AuditRecord fresh = SealFor("i-fresh", "w1", Now());
  j.Add(Claim(fresh, "r-fresh", Now()));
  ResponseRecorder stale = Get("/api/outcomes?limit=2&cursor=" + next);
  EXPECT_EQ(stale.status(), 409);
  base::json::Value doc = JSON(stale.body());
  EXPECT_EQ(Text(doc, "error"), "conflict");
  EXPECT_EQ(Text(doc, "message"),
            "The matching evidence changed. Return to the first page to read a fresh snapshot.");
}

}  // namespace
}  // namespace tevu::console
