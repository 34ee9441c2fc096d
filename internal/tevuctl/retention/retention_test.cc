/*
 * Runs the retention commands in-process through RunArgs and checks the exit code, both output
 * streams and the bytes left in the journal directory. A fixture seeds a two-tenant journal and a
 * policy file for each test, and its helper adds the journal, the policy and a fixed time, so
 * output can be compared as exact text. Tests that expect no write snapshot the directory before
 * the command and compare it afterwards, while tests that apply reopen the journal read-only to
 * see what remains. The JSON tests fill a template with receipt hashes read from the journal,
 * which has to happen before those receipts are removed.
 */
#include "internal/tevuctl/retention/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal_fixture_test.h"

namespace tevu::tevuctl::retention {
namespace {

using ::testing::HasSubstr;
using testing::RunArgs;
using ::testing::StartsWith;

// Acme has four records, so a maximum of two puts sequences 1 and 2 up for removal. No max_age is
// set, which is why the expected plan text shows "-" in that place.
constexpr std::string_view kKeepTwo = R"({
  "policy_id": "acme-keep-2",
  "tenant_id": "acme",
  "max_records": 2,
  "reason": "contract ends",
  "authorised_by": "dpo@acme.example"
})";

// Passed as --now so that planned_at, removed_at and the "sealed at" line come out the same on
// each run. It lies about fourteen hours after the seeded records were sealed.
constexpr std::string_view kNow = "2026-03-02T00:00:00Z";

// Every file of a directory with its bytes, the lock file left out: it is
// created by the writable open and holds nothing.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  // ASSERT_ macros return void and can't be used in a function that returns a map. EXPECT_ records
  // the failure, and the explicit return below keeps a failed listing from being dereferenced.
  EXPECT_TRUE(entries) << entries.error().Message();
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name == "store.lock") continue;
    base::Result<std::string> data = base::fs::ReadFile(base::fs::Join(dir, e.name));
    EXPECT_TRUE(data) << data.error().Message();
    // A file that can't be read is still entered, with empty content, so its name takes part in
    // the comparison.
    out[e.name] = data ? *data : "";
  }
  return out;
}

// The document with the value of every "tombstone_id" replaced by "TS": the
// id is new on every plan.
std::string MaskTombstoneID(std::string doc) {
  const std::string key = "\"tombstone_id\": \"";
  // After a replacement `at` stands at the start of the new value, past the key just handled, so
  // the next search finds the following key and the loop ends. For `"tombstone_id": "ts_ab"`, `at`
  // moves to the t, `end` is the closing quote, and the five characters between become TS. An
  // empty id would become TS too.
  for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at)) {
    at += key.size();
    size_t end = doc.find('"', at);
    doc.replace(at, end - at, "TS");
  }
  return doc;
}

// Holds the journal directory and the policy path that Retention() passes on. A test may replace
// either one, through SeedAt or by assigning policy_, and later calls then use the new value.
class RetentionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAt(dir_.Join("journal"));
    policy_ = Put("keep2.json", std::string(kKeepTwo));
  }
  // Makes `dir` the journal the commands run against, with four records
  // and three receipts of acme and one of each of beta.
  void SeedAt(const std::string& dir) {
    // Setting journal_ here redirects Retention() and RecordCount() to the new directory. A
    // journal seeded earlier stays on disk, untouched.
    journal_ = dir;
    // Sequences count per tenant: acme gets 1 to 4 and beta starts again at 1. `decided` shifts
    // the seal time, so i-1 with 10 is sealed at 10:00:11 and i-2 with 20 at 10:00:21. i-4 has no
    // receipt, so cutting i-1 and i-2 leaves r-3 as acme's one remaining receipt.
    testing::WriteJournal(journal_,
                          {{.intent = "i-1", .decided = 10},
                           {.intent = "i-2", .decided = 20},
                           {.intent = "i-3", .decided = 30},
                           {.intent = "i-4", .decided = 40},
                           {.intent = "b-1", .tenant = "beta", .decided = 5}},
                          {testing::MakeReceipt("r-1", "i-1", "inline", true),
                           testing::MakeReceipt("r-2", "i-2", "inline", true),
                           testing::MakeReceipt("r-3", "i-3", "inline", true),
                           testing::MakeReceipt("r-b", "b-1", "inline", true, "beta")});
  }
  // Files go beside the journal directory, not into it, so writing a policy doesn't disturb a
  // snapshot of the journal.
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0644));
    return path;
  }
  // journal_ and policy_ are read at the time of the call, and `more` is added after the common
  // flags. Tests that must leave out a common flag or use another time call RunArgs themselves.
  testing::Ran Retention(const std::string& action, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"retention", action,  "--journal", journal_,
                                     "--policy",  policy_, "--now",     std::string(kNow)};
    args.insert(args.end(), more.begin(), more.end());
    return RunArgs(args);
  }
  // Returns 0 when the journal can't be opened or read, with the failure already recorded. A
  // tombstone is a record as well, so acme would count 3 after a cut from four records to two.
  size_t RecordCount(const std::string& tenant) {
    auto st = journal::NewFileStoreReadOnly(journal_, fsutil::RealFileSystem());
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return 0;
    auto recs = (*st)->Records(tenant, 0);
    EXPECT_TRUE(recs);
    EXPECT_TRUE((*st)->Close());
    return recs ? recs->size() : 0;
  }

  base::testing::TempDir dir_;
  std::string journal_;
  std::string policy_;
};

// Dry runs print this text plus one closing line; a real apply prints it before its "removed"
// line. The numbers cover acme alone: four records less the two kept gives 1..2, r-1 and r-2 go
// with their intents, and r-3 stays.
constexpr std::string_view kPlanText =
    "tenant:                acme\n"
    "policy:                acme-keep-2\n"
    "authorised by:         dpo@acme.example\n"
    "max age / max records: - / 2\n"
    "records to remove:     2 (sequences 1..2)\n"
    "receipts to remove:    2\n"
    "records kept:          2\n"
    "receipts kept:         1\n"
    "leaves behind:         a tombstone sealed at 2026-03-02T00:00:00Z naming the range, its "
    "reason and its author\n"
    "reason:                contract ends\n";

// A record retention removed is no longer in the journal; inspect names the
// tombstone that removed it, and a record never sealed still reads as absent.
TEST_F(RetentionCommandTest, InspectNamesTheTombstoneThatRemovedAnIntent) {
  ASSERT_EQ(Retention("apply", {"--apply"}).code, 0);
  auto st = journal::NewFileStoreReadOnly(journal_, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  auto recs = (*st)->Records("acme", 0);
  ASSERT_TRUE((*st)->Close());
  ASSERT_TRUE(recs);
  // The tombstone is sealed after the kept records, so it is the tenant's last one. Its id is new
  // on every plan and has to be read back here before the messages below can be built.
  ASSERT_TRUE(recs->back().intent.tombstone.has_value());
  const std::string id = recs->back().intent.tombstone->tombstone_id;
  // Taken after the apply, so the baseline is the journal as cut, and the check at the end covers
  // the inspect runs alone.
  const std::map<std::string, std::string> before = Files(journal_);
  // Both ends of the removed range have to lead to the same tombstone.
  for (const char* intent : {"i-1", "i-2"}) {
    SCOPED_TRACE(intent);
    testing::Ran r = RunArgs({"inspect", "--journal", journal_, "--intent", intent});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, base::text::Sprintf(
                         "tevuctl inspect: the journal %s holds no sealed record for intent %s: "
                         "retention removed it under tombstone %s (tenant acme, sequences 1 to 2, "
                         "reason \"contract ends\", authorised by dpo@acme.example, removed at "
                         "2026-03-02T00:00:00Z)\n",
                         journal_, intent, id));
  }
  testing::Ran never = RunArgs({"inspect", "--journal", journal_, "--intent", "i-9"});
  EXPECT_EQ(never.code, 2);
  EXPECT_EQ(never.err, "tevuctl inspect: the journal " + journal_ +
                           " holds no sealed record for intent i-9\n");
  // The kept records still print, and the read wrote nothing.
  EXPECT_EQ(RunArgs({"inspect", "--journal", journal_, "--intent", "i-3"}).code, 0);
  EXPECT_EQ(Files(journal_), before);
}

TEST_F(RetentionCommandTest, DryRunsPrintThePlanAndWriteNothing) {
  const std::map<std::string, std::string> before = Files(journal_);
  struct Case {
    std::string action;
    std::vector<std::string> flags;
    // The closing line is the one part of the output in which the two dry runs differ.
    std::string last;
  } cases[] = {
      {"plan", {}, "dry run: plan writes nothing\n"},
      {"apply", {}, "dry run: --apply was not given, so nothing was removed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + (c.flags.empty() ? "" : " " + c.flags[0]));
    testing::Ran r = Retention(c.action, c.flags);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kPlanText) + c.last);
    EXPECT_EQ(Files(journal_), before);
  }
  EXPECT_EQ(RecordCount("acme"), 4u);
}

TEST_F(RetentionCommandTest, PlanRefusesTheApplyFlag) {
  const std::map<std::string, std::string> before = Files(journal_);
  // The flag is refused, not ignored: no plan reaches standard output, and the error names the
  // command that does remove lines.
  testing::Ran r = Retention("plan", {"--apply"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl retention plan: --apply is refused: plan is a dry run and writes nothing; to "
            "remove the planned lines run tevuctl retention apply --apply\n");
  EXPECT_EQ(Files(journal_), before);
}

// Every entry of a directory with its bytes, the lock file included.
std::map<std::string, std::string> Listing(const std::string& dir) {
  // Unlike Files, this keeps store.lock, so a refused command that created or changed the lock
  // file would show up as a difference.
  std::map<std::string, std::string> out;
  auto entries = base::fs::ReadDir(dir);
  EXPECT_TRUE(entries);
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    out[e.name] = *base::fs::ReadFile(base::fs::Join(dir, e.name));
  }
  return out;
}

TEST_F(RetentionCommandTest, DryRunsOverAJournalThatNeedsRepairRefuseAndChangeNothing) {
  struct Case {
    std::string name;
    // Called after SeedAt. The lambdas capture the fixture and read journal_ when they run, so
    // they damage the journal just seeded for their own case.
    std::function<void()> damage;
  } cases[] = {
      {"torn tail",
       [&] {
         // Appends the start of a JSON record that breaks off inside a string, as an interrupted
         // write would leave it.
         auto data = base::fs::ReadFile(journal::RecordPath(journal_, "acme"));
         ASSERT_TRUE(base::fs::WriteFile(journal::RecordPath(journal_, "acme"),
                                         *data + R"({"intent":{"intent_id":"i-)", 0600));
       }},
      {"head behind",
       [&] {
         // Saves the head of the four-record journal, lets the store seal a fifth record and
         // close, then puts the old head back. The record file is now one record ahead of its
         // head. Closing first ends the store's own work on these files before the head is
         // overwritten.
         const std::string head = journal::HeadPath(journal_, "acme");
         const std::string old = *base::fs::ReadFile(head);
         auto st = journal::NewFileStore(journal_, fsutil::RealFileSystem());
         ASSERT_TRUE(st) << st.error().Message();
         ASSERT_TRUE((*st)->Record(testing::MakeRecord({.intent = "i-5", .decided = 50})));
         ASSERT_TRUE((*st)->Close());
         ASSERT_TRUE(base::fs::WriteFile(head, old, 0600));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first four letters give "journal-torn" and "journal-head", so the cases have separate
    // directories and the damage of one doesn't reach the other.
    SeedAt(dir_.Join("journal-" + c.name.substr(0, 4)));
    c.damage();
    // The snapshot has to follow the damage: it proves that the refused commands left the journal
    // broken exactly as they found it.
    const std::map<std::string, std::string> before = Listing(journal_);
    for (const char* name : {"plan", "apply"}) {
      const std::string action = name;
      SCOPED_TRACE(action);
      testing::Ran r = Retention(action);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith("tevuctl retention " + action + ": open journal: "));
      EXPECT_THAT(r.err, HasSubstr("journal needs recovery; refusing to repair from a read-only "
                                   "open; repair it with: tevuctl journal recover --journal \"" +
                                   journal_ + "\"\n"));
      EXPECT_EQ(Listing(journal_), before);
    }
  }
}

// An apply reads the policy and opens, plans and cuts the journal through the
// command's file system alone: in memory, the cut is there, and the disk
// holds nothing.
TEST(RetentionOnMemory, ApplyCutsTheJournalThroughTheFileSystem) {
  // The same instance goes to the seeding, the policy write, the command and the reopening. A step
  // that fell back to the real disk would not find the files under /mem.
  fsutil::testing::MemoryFileSystem fs;
  const std::string journal = "/mem/journal";
  testing::WriteJournal(journal,
                        {{.intent = "i-1", .decided = 10},
                         {.intent = "i-2", .decided = 20},
                         {.intent = "i-3", .decided = 30},
                         {.intent = "i-4", .decided = 40}},
                        {testing::MakeReceipt("r-1", "i-1", "inline", true)}, fs);
  ASSERT_TRUE(fsutil::WriteFile("/mem/keep2.json", kKeepTwo, 0644, fs));
  testing::Ran r = RunArgs({"retention", "apply", "--journal", journal, "--policy",
                            "/mem/keep2.json", "--now", std::string(kNow), "--apply"},
                           "", fs);
  ASSERT_EQ(r.code, 0) << r.err;
  // One receipt was seeded, for i-1, hence "1 receipt(s)" beside two records. The match stops at
  // "ts_" because the rest of the id changes from run to run.
  EXPECT_THAT(r.out, HasSubstr("removed 2 record(s) and 1 receipt(s) under tombstone ts_"));
  auto st = journal::NewFileStoreReadOnly(journal, fs);
  ASSERT_TRUE(st) << st.error().Message();
  auto recs = (*st)->Records("acme", 0);
  ASSERT_TRUE(recs);
  // Two kept records, i-3 and i-4, and the tombstone behind them.
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[0].intent.intent_id.str(), "i-3");
  EXPECT_TRUE((*recs)[2].intent.tombstone.has_value());
  EXPECT_TRUE((*st)->Close());
  // base::fs reads the real disk here, not `fs`, so finding /mem would mean that something had
  // been written past the in-memory file system.
  EXPECT_FALSE(base::fs::Stat("/mem"));
}

TEST_F(RetentionCommandTest, ApplySealsOneTombstoneAndRemovesThePlannedLines) {
  testing::Ran r = Retention("apply", {"--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_THAT(r.out, StartsWith(std::string(kPlanText) +
                                "removed 2 record(s) and 2 receipt(s) under tombstone ts_"));
  EXPECT_TRUE(r.out.ends_with("\n"));

  // The two kept records and the sealed tombstone remain; the store reopens
  // verified, and the other tenant is untouched.
  auto st = journal::NewFileStoreReadOnly(journal_, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  auto recs = (*st)->Records("acme", 0);
  ASSERT_TRUE(recs);
  std::vector<std::string> ids;
  for (const journal::AuditRecord& rec : *recs) ids.push_back(rec.intent.intent_id.str());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "i-3");
  EXPECT_EQ(ids[1], "i-4");
  ASSERT_TRUE((*recs)[2].intent.tombstone.has_value());
  const journal::Tombstone& t = *(*recs)[2].intent.tombstone;
  EXPECT_EQ(t.from_sequence, 1u);
  EXPECT_EQ(t.to_sequence, 2u);
  EXPECT_EQ(t.authorised_by, "dpo@acme.example");
  EXPECT_EQ(t.reason, "contract ends");
  // Ties the id shown to the user to the one sealed in the journal.
  EXPECT_THAT(r.out, HasSubstr(" under tombstone " + t.tombstone_id + "\n"));
  auto receipts = (*st)->Receipts("acme");
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].receipt_id, "r-3");
  auto beta = (*st)->Records("beta", 0);
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->size(), 1u);
  ASSERT_TRUE((*st)->Close());

  // Within the policy now: a second apply writes nothing.
  const std::map<std::string, std::string> after = Files(journal_);
  // The journal now holds three records against a maximum of two and still counts as within the
  // policy, so the tombstone is not held against the limit. Otherwise repeated applies would go on
  // cutting records.
  testing::Ran again = Retention("apply", {"--apply"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "nothing to remove: the store is already within the policy\n");
  EXPECT_EQ(Files(journal_), after);

  // With nothing to remove, apply --apply prints a single sentence, while the dry run still prints
  // the policy lines and a "none" in place of the counts.
  testing::Ran dry = Retention("apply");
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.out,
            "tenant:                acme\n"
            "policy:                acme-keep-2\n"
            "authorised by:         dpo@acme.example\n"
            "max age / max records: - / 2\n"
            "removal:               none: the store is already within the policy\n"
            "dry run: --apply was not given, so nothing was removed\n");
}

// Compared byte for byte, so key order and indentation matter. TS, H1 and H2 are marks:
// MaskTombstoneID puts TS into the command's output, and PlanJSON replaces the other two with real
// hashes. The cut's removed_head_hash is H2 because r-2 is the last receipt removed. The text has
// no final newline, so the tests add it.
constexpr std::string_view kPlanJSON = R"({
  "policy_id": "acme-keep-2",
  "tenant_id": "acme",
  "planned_at": "2026-03-02T00:00:00Z",
  "max_records": 2,
  "authorised_by": "dpo@acme.example",
  "remove_records": [
    {
      "sequence": 1,
      "intent_id": "i-1",
      "sealed_at": "2026-03-01T10:00:11Z"
    },
    {
      "sequence": 2,
      "intent_id": "i-2",
      "sealed_at": "2026-03-01T10:00:21Z"
    }
  ],
  "remove_receipts": [
    {
      "receipt_id": "r-1",
      "intent_id": "i-1",
      "receipt_hash": "H1"
    },
    {
      "receipt_id": "r-2",
      "intent_id": "i-2",
      "receipt_hash": "H2"
    }
  ],
  "keep_records": 2,
  "keep_receipts": 1,
  "tombstone": {
    "tombstone_id": "TS",
    "tenant_id": "acme",
    "from_sequence": 1,
    "to_sequence": 2,
    "reason": "contract ends",
    "authorised_by": "dpo@acme.example",
    "policy_id": "acme-keep-2",
    "record_count": 2,
    "receipt_count": 2,
    "removed_intent_ids": [
      "i-1",
      "i-2"
    ],
    "removed_receipts": [
      {
        "receipt_id": "r-1",
        "intent_id": "i-1",
        "receipt_hash": "H1"
      },
      {
        "receipt_id": "r-2",
        "intent_id": "i-2",
        "receipt_hash": "H2"
      }
    ],
    "receipt_cuts": [
      {
        "after_receipt_id": "r-3",
        "removed_count": 2,
        "removed_head_hash": "H2"
      }
    ],
    "removed_at": "2026-03-02T00:00:00Z"
  },
  "removes_anything": true
})";

class RetentionJSONTest : public RetentionCommandTest {
 protected:
  // The plan document with the receipt hashes of this journal put in.
  std::string PlanJSON() {
    // Must run before an apply: it needs all three of acme's receipts, and after the cut only r-3
    // is left.
    auto st = journal::NewFileStoreReadOnly(journal_, fsutil::RealFileSystem());
    EXPECT_TRUE(st);
    auto receipts = (*st)->Receipts("acme");
    EXPECT_TRUE(receipts && receipts->size() == 3);
    EXPECT_TRUE((*st)->Close());
    std::string doc(kPlanJSON);
    for (auto [mark, hash] : {std::pair{"\"H1\"", (*receipts)[0].receipt_hash},
                              std::pair{"\"H2\"", (*receipts)[1].receipt_hash}}) {
      // The mark is four characters with its quotes, which is the length replaced. H1 occurs twice
      // and H2 three times. Searching again from the start ends because the quoted hash that goes
      // in no longer matches the mark.
      for (size_t at = doc.find(mark); at != std::string::npos; at = doc.find(mark)) {
        doc.replace(at, 4, "\"" + hash + "\"");
      }
    }
    return doc;
  }
  static std::string Indent(const std::string& doc) {
    std::string out;
    // Adds two spaces after each newline but none before the first line, since the nested document
    // starts on the same line as its key. "{\n  x" becomes "{\n    x".
    for (size_t i = 0; i < doc.size(); ++i) {
      out += doc[i];
      if (doc[i] == '\n') out += "  ";
    }
    return out;
  }
};

TEST_F(RetentionJSONTest, PlanDocument) {
  const std::string want = PlanJSON() + "\n";
  // Without --apply, apply gives the bare plan document, not the wrapper with an "applied" key.
  for (const char* action : {"plan", "apply"}) {
    SCOPED_TRACE(action);
    testing::Ran r = Retention(action, {"--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(MaskTombstoneID(r.out), want);
  }
}

TEST_F(RetentionJSONTest, AppliedAndWithinPolicyDocuments) {
  const std::string plan = PlanJSON();
  testing::Ran applied = Retention("apply", {"--apply", "--json"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  // The returned tombstone is the plan's, as it was sealed.
  const std::string key = "\"tombstone\": ";
  // The closing quote in the key keeps this from matching "tombstone_id". The value runs to the
  // first brace indented by exactly two spaces, as inner braces sit deeper, and 4 is the length of
  // "\n  }", so that brace is included. The tombstone sits at the same depth in both documents and
  // needs no Indent, while the plan moves one level in.
  const size_t from = plan.find(key) + key.size();
  const std::string tombstone = plan.substr(from, plan.find("\n  }", from) + 4 - from);
  EXPECT_EQ(MaskTombstoneID(applied.out), "{\n  \"applied\": true,\n  \"plan\": " + Indent(plan) +
                                              ",\n  \"tombstone\": " + tombstone + "\n}\n");

  const std::map<std::string, std::string> after = Files(journal_);
  // keep_records is 3 because the tombstone is counted among the records. The planned tombstone is
  // printed with empty strings, zeros and the year 1 as its time, and the removal lists are left
  // out. Its id is empty, so no masking is needed.
  testing::Ran within = Retention("apply", {"--apply", "--json"});
  ASSERT_EQ(within.code, 0) << within.err;
  EXPECT_EQ(within.out,
            "{\n"
            "  \"applied\": false,\n"
            "  \"plan\": {\n"
            "    \"policy_id\": \"acme-keep-2\",\n"
            "    \"tenant_id\": \"acme\",\n"
            "    \"planned_at\": \"2026-03-02T00:00:00Z\",\n"
            "    \"max_records\": 2,\n"
            "    \"authorised_by\": \"dpo@acme.example\",\n"
            "    \"keep_records\": 3,\n"
            "    \"keep_receipts\": 1,\n"
            "    \"tombstone\": {\n"
            "      \"tombstone_id\": \"\",\n"
            "      \"tenant_id\": \"\",\n"
            "      \"from_sequence\": 0,\n"
            "      \"to_sequence\": 0,\n"
            "      \"reason\": \"\",\n"
            "      \"authorised_by\": \"\",\n"
            "      \"record_count\": 0,\n"
            "      \"receipt_count\": 0,\n"
            "      \"removed_at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"removes_anything\": false\n"
            "  },\n"
            "  \"reason\": \"the store is already within the policy\"\n"
            "}\n");
  EXPECT_EQ(Files(journal_), after);
}

// Subcommand words are case-sensitive. Help at this level goes to standard output with code 0,
// whereas a missing or unknown word goes to standard error with code 2.
TEST_F(RetentionCommandTest, FamilyWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"retention"}, 2, "", "tevuctl retention: expected plan or apply\n"},
      {{"retention", "frobnicate"},
       2,
       "",
       "tevuctl retention: unknown subcommand \"frobnicate\"\n"},
      {{"retention", "PLAN"}, 2, "", "tevuctl retention: unknown subcommand \"PLAN\"\n"},
      {{"retention", "-h"}, 0, std::string(RetentionUsage()), ""},
      {{"retention", "help"}, 0, std::string(RetentionUsage()), ""},
      {{"retention", "--help"}, 0, std::string(RetentionUsage()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_THAT(RetentionUsage(),
              StartsWith("tevuctl retention - plan and apply a tenant's retention policy\n"));
  EXPECT_TRUE(RetentionUsage().ends_with(
      "\nexit codes: 0 success, 1 operation failed, 2 usage or I/O error.\n"));
}

TEST_F(RetentionCommandTest, HelpAmongTheFlagsListsThemAndExitsZero) {
  testing::Ran r = RunArgs({"retention", "apply", "--help"});
  EXPECT_EQ(r.code, 0);
  // Help asked for after the subcommand is printed on standard error, unlike the family's own
  // help, though the exit code is 0 as well.
  EXPECT_THAT(r.err, HasSubstr("remove the planned lines (without it, nothing is written)"));
  EXPECT_THAT(r.err, HasSubstr("-journal"));
}

TEST_F(RetentionCommandTest, UsageAndInputFaultsExitTwoBeforeTheJournalIsTouched) {
  const std::map<std::string, std::string> before = Files(journal_);
  // This policy is complete apart from the unknown key, so "colour" alone causes the refusal. The
  // next two each lack one thing: any limit, then the author.
  const std::string other = Put("other.json", R"({"policy_id": "p", "tenant_id": "acme",
    "max_records": 1, "reason": "r", "authorised_by": "a", "colour": "red"})");
  const std::string no_rule = Put("norule.json", R"({"policy_id": "p", "tenant_id": "acme",
    "reason": "r", "authorised_by": "a"})");
  const std::string no_author =
      Put("noauthor.json", R"({"policy_id": "p", "tenant_id": "acme", "max_records": 1,
    "reason": "r"})");
  const std::string file = Put("plain-file", "x");
  const std::string missing = dir_.Join("absent.json");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // a prefix of standard error
  } cases[] = {
      {"no journal",
       {"plan", "--policy", policy_},
       "tevuctl retention plan: --journal is required\n"},
      {"no policy",
       {"apply", "--journal", journal_},
       "tevuctl retention apply: --policy is required; a removal without a policy is not "
       "retention, it is deletion\n"},
      {"bad now",
       {"plan", "--journal", journal_, "--policy", policy_, "--now", "2026-03-02 00:00"},
       "tevuctl retention plan: --now: "},
      {"now without zone",
       {"plan", "--journal", journal_, "--policy", policy_, "--now", "2026-03-02T00:00:00"},
       "tevuctl retention plan: --now: "},
      {"missing policy",
       {"plan", "--journal", journal_, "--policy", missing},
       "tevuctl retention plan: read policy " + missing + ": open " + missing},
      {"unknown key",
       {"apply", "--journal", journal_, "--policy", other, "--apply"},
       "tevuctl retention apply: policy " + other + ": "},
      {"no rule",
       {"apply", "--journal", journal_, "--policy", no_rule, "--apply"},
       "tevuctl retention apply: policy " + no_rule + ": journal: retention policy is not usable"},
      {"no author",
       {"apply", "--journal", journal_, "--policy", no_author, "--apply"},
       "tevuctl retention apply: policy " + no_author +
           ": journal: retention policy is not usable"},
      {"tenant conflict",
       {"apply", "--journal", journal_, "--policy", policy_, "--tenant", "beta", "--apply"},
       "tevuctl retention apply: policy " + policy_ +
           " names tenant \"acme\" and --tenant names \"beta\"\n"},
      {"journal absent",
       {"plan", "--journal", dir_.Join("nojournal"), "--policy", policy_},
       "tevuctl retention plan: journal directory " + dir_.Join("nojournal") + ": "},
      {"journal is a file",
       {"plan", "--journal", file, "--policy", policy_},
       "tevuctl retention plan: " + file + " is not a directory\n"},
      {"undefined flag",
       {"plan", "--journal", journal_, "--policy", policy_, "--force"},
       "flag provided but not defined: -force\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are spelled out instead of going through Retention(), which would supply the
    // very flags some cases leave out.
    std::vector<std::string> args = {"retention"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  EXPECT_EQ(Files(journal_), before);
  // A refused plan must not create the journal directory it was pointed at.
  EXPECT_FALSE(base::fs::Stat(dir_.Join("nojournal")));
}

TEST_F(RetentionCommandTest, JournalHeldByAnotherWriterExitsTwo) {
  // Stays open across the runs below. A real apply needs the writable open and is turned away,
  // while dry runs open read-only and succeed.
  auto writer = journal::NewFileStore(journal_, fsutil::RealFileSystem());
  ASSERT_TRUE(writer) << writer.error().Message();
  testing::Ran r = Retention("apply", {"--apply"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("tevuctl retention apply: open journal: "));
  EXPECT_THAT(r.err, HasSubstr("already open by another writer"));
  // A dry run reads beside the writer.
  for (const char* action : {"plan", "apply"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Retention(action).code, 0);
  }
  ASSERT_TRUE((*writer)->Close());
  EXPECT_EQ(RecordCount("acme"), 4u);
}

TEST_F(RetentionCommandTest, TenantFlagFillsAPolicyWithoutTenant) {
  // max_records 0 is printed as "-", like a limit that isn't set, so it doesn't mean "keep none".
  // The one-hour age does the work: beta's record was sealed about fourteen hours before kNow,
  // which gives the range 1..1.
  policy_ = Put("beta.json", R"({"policy_id": "any", "max_records": 0, "max_age": "1h",
    "reason": "old", "authorised_by": "ops"})");
  testing::Ran r = Retention("plan", {"--tenant", "beta"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("tenant:                beta\n"
                                "policy:                any\n"
                                "authorised by:         ops\n"
                                "max age / max records: 1h0m0s / -\n"
                                "records to remove:     1 (sequences 1..1)\n"
                                "receipts to remove:    1\n"));

  // The same policy without a tenant anywhere is refused.
  testing::Ran none = Retention("plan");
  EXPECT_EQ(none.code, 2);
  EXPECT_THAT(none.err, HasSubstr("tenant_id is required"));
}

TEST_F(RetentionCommandTest, NowWithAnOffsetIsTheSameInstant) {
  // Records were sealed at 10:00:11, :21, :31 and :41; a one-minute age at
  // 10:01:25Z removes the first two.
  policy_ = Put("minute.json", R"({"policy_id": "m", "tenant_id": "acme", "max_age": "1m",
    "reason": "old", "authorised_by": "ops"})");
  // Keeps the output for the UTC spelling, against which the others are compared in full.
  // 12:01:25+02:00 and 08:01:25.000-02:00 are both 10:01:25Z, and the plan prints that form
  // whatever offset or zero fraction was given.
  std::string first;
  for (const char* now :
       {"2026-03-01T10:01:25Z", "2026-03-01T12:01:25+02:00", "2026-03-01T08:01:25.000-02:00"}) {
    SCOPED_TRACE(now);
    testing::Ran r =
        RunArgs({"retention", "plan", "--journal", journal_, "--policy", policy_, "--now", now});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("records to remove:     2 (sequences 1..2)\n"));
    EXPECT_THAT(r.out, HasSubstr("a tombstone sealed at 2026-03-01T10:01:25Z naming"));
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
}

}  // namespace
}  // namespace tevu::tevuctl::retention
