/*
 * Runs the coverage and journal recover commands end to end on journals in temporary directories,
 * and calls LoadRailEvidence directly on small files. The command tests compare exit code,
 * standard output and standard error, often to the byte, so a changed label or message in the
 * commands shows up here. CoverageCommandTest rebuilds the same journal for each test, and its
 * expected numbers all follow from that fixture together with kRail. The recovery tests damage
 * that journal on disk, check that readers refuse it without writing, repair it and read it again.
 * RailEvidenceTest covers the two file forms and the refusals.
 */
#include "internal/tevuctl/coverage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/tevuctl/journal_fixture_test.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using testing::RunArgs;

// Gives each test a fresh journal with two tenants. Tests may damage its files freely, since the
// directory belongs to that one test.
class CoverageCommandTest : public ::testing::Test {
 protected:
  // Tenant acme gets four action decisions and one governance event, beta a single decision that
  // must not leak into acme's report. Of acme's four, two have inline receipts, one has a
  // pass_through receipt and one is denied without a receipt. The decided values are seconds after
  // 10:00:00, so acme's period runs from second 10 to second 40; the governance event at 50 does
  // not extend it.
  void SetUp() override {
    journal_ = dir_.Join("journal");
    testing::WriteJournal(journal_,
                          {{.intent = "i-ok", .decided = 10},
                           {.intent = "i-unconfirmed", .identity_source = "mtls", .decided = 20},
                           {.intent = "i-observed", .identity_source = "", .decided = 30},
                           {.intent = "i-denied", .allowed = false, .decided = 40},
                           {.intent = "g-1", .kind = "governance", .decided = 50},
                           {.intent = "b-1", .tenant = "beta", .decided = 5}},
                          {testing::MakeReceipt("r-ok", "i-ok", "inline", true),
                           testing::MakeReceipt("r-unconfirmed", "i-unconfirmed", "inline", true),
                           testing::MakeReceipt("r-observed", "i-observed", "pass_through", false),
                           testing::MakeReceipt("r-b", "b-1", "inline", true, "beta")});
  }
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0644));
    return path;
  }
  base::testing::TempDir dir_;
  std::string journal_;
};

// Three entries for three outcomes. The first matches i-ok; its time, 10:05 at +01:00, is 09:05
// UTC, before the journal's period, and it still counts. The second repeats the same intent and is
// reported as a duplicate. The third names an intent the journal lacks, and also shows that a null
// source falls back to the path and that an unknown key is ignored.
constexpr std::string_view kRail = R"({
  "schema": "tevu/rail-evidence/1",
  "evidence": [
    {"intent_id": "i-ok", "rail_effect_id": "E-i-ok", "confirmed_at": "2026-03-01T10:05:00+01:00"},
    {"intent_id": "i-ok", "rail_effect_id": "E-i-ok", "confirmed_at": "2026-03-01T10:02:00Z", "source": "bank-a"},
    {"intent_id": "i-foreign", "rail_effect_id": "E-x", "confirmed_at": "2026-03-01T10:03:00Z", "source": null, "extra": 1}
  ]
}
)";

// Pins the full text report, then checks that --json prints exactly the attestation that ends it.
TEST_F(CoverageCommandTest, ReportAndAttestationOfAJournal) {
  const std::string rail = Put("rail.json", std::string(kRail));
  testing::Ran r = RunArgs({"coverage", "--journal", journal_, "--tenant", "acme", "--rail", rail});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The width of the label column: 26 characters plus the separating space. Continuation lines
  // start with it because their label is empty.
  const std::string pad(27, ' ');
  // The coverage figure is 1 confirmed out of 4 decisions, which is 2500 basis points; the denied
  // decision stays in the divisor. The foreign entry is listed ahead of the duplicate although it
  // comes last in the file. The single anomaly stems from r-unconfirmed, which claims a
  // confirmation that no evidence backs. The percent sign is doubled because this text is itself a
  // format string.
  std::string want = base::text::Sprintf(
      "journal:                   %s\n"
      "tenant:                    acme\n"
      "period:                    2026-03-01T10:00:10Z .. 2026-03-01T10:00:40Z\n"
      "rail evidence:             %s (3 entries, 1 matched, 2 unmatched)\n"
      "decisions:                 4   action intents only: TEVU's own governance events are "
      "excluded\n"
      "  denied:                  1   governance working, not coverage of an effect\n"
      "  authorized:              3\n"
      "  executed:                2   authorized and an effect was recorded\n"
      "  rail-confirmed:          1   executed AND confirmed by outside rail evidence (the "
      "numerator)\n"
      "  executed unconfirmed:    1   recorded as executed, no outside confirmation\n"
      "  unclassified:            1   authorized with no usable receipt: crashed or abandoned, "
      "NOT covered\n"
      "  observed:                1   of the unclassified: reported by the actor under "
      "pass_through custody, NEVER in the numerator\n"
      "governance events:         1   TEVU's own bookkeeping (discovery reads, access "
      "transitions): sealed, reported here, excluded from decisions and from every bucket\n"
      "coverage:                  2500 basis points (25.00%%)\n"
      "unmatched rail evidence:   2 entries ignored, not counted\n"
      "%sintent=i-foreign rail_effect_id=\"E-x\" source=%q reason=no receipt for intent\n"
      "%sintent=i-ok rail_effect_id=\"E-i-ok\" source=\"bank-a\" reason=duplicate rail evidence "
      "for "
      "intent\n"
      "fail-closed anomalies:     1\n"
      "%sreceipt records rail confirmation with no matching rail evidence\n"
      "what this does NOT prove:\n",
      journal_, rail, pad, rail, pad, pad);
  for (const std::string& s : coverage::DoesNotProve()) want += "  - " + s + "\n";
  want += "\n--- attestation (canonical json) ---\n";
  // Only the start is compared, since the attestation follows. The remainder is cut off at want's
  // length, so this has to be fatal: after a mismatch the cut would fall in the wrong place.
  ASSERT_TRUE(r.out.starts_with(want)) << r.out;
  std::string attestation = r.out.substr(want.size());
  EXPECT_THAT(attestation, HasSubstr("\"coverage_basis_points\":2500,"));
  // The sources add up to 4, one for each decision, so the governance event is not among them. The
  // entry with an empty identity source is the one counted as unrecorded.
  EXPECT_THAT(attestation, HasSubstr("\"identity_sources\":{\"bearer\":2,\"mtls\":1,"));
  EXPECT_THAT(attestation, HasSubstr("\"unrecorded\":1}"));

  testing::Ran json =
      RunArgs({"coverage", "--journal", journal_, "--tenant", "acme", "--rail", rail, "--json"});
  ASSERT_EQ(json.code, 0);
  EXPECT_EQ(json.out, attestation);
  // The only newline is the one the command appends, so the attestation itself is a single line.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
}

// Covers two kinds of nothing: no evidence file for a tenant with records, and an evidence file
// without entries for a tenant without records. Both are valid reports with exit code 0.
TEST_F(CoverageCommandTest, WithoutEvidenceOrRecords) {
  testing::Ran none = RunArgs({"coverage", "--journal", journal_, "--tenant", "acme"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("\nrail evidence:             none supplied: nothing can be "
                                  "rail-confirmed, coverage is 0\n"));
  EXPECT_THAT(none.out, HasSubstr("\ncoverage:                  0 basis points (0.00%)\n"));
  // Leaving out the evidence lowers the coverage, not the number of executed decisions.
  EXPECT_THAT(none.out, HasSubstr("\n  executed:                2 "));

  const std::string empty = Put("empty.json", "[]");
  // No record names the tenant gamma. The evidence row still shows the path with zero counts,
  // because a file was supplied.
  testing::Ran nobody =
      RunArgs({"coverage", "--journal", journal_, "--tenant", "gamma", "--rail", empty});
  ASSERT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_THAT(nobody.out, HasSubstr("\ntenant:                    (no records)\n"
                                    "period:                    (no decisions)\n"
                                    "rail evidence:             " +
                                    empty + " (0 entries, 0 matched, 0 unmatched)\n"));
  EXPECT_THAT(nobody.out, HasSubstr("\ndecisions:                 0 "));
  EXPECT_EQ(nobody.out.find("unmatched rail evidence:"), std::string::npos);
}

// Checks that each refusal gives its exact message and prints nothing on standard output. Mistakes
// in arguments or input files exit with 2, while a journal that fails to verify exits with 1.
TEST_F(CoverageCommandTest, Refusals) {
  const std::string file = Put("plain.txt", "x");
  // It has no "evidence" key either, yet the expected message is about the schema, which pins the
  // order of those two checks.
  const std::string bad_schema = Put("bad.json", R"({"schema":"tevu/rail-evidence/2"})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"coverage", "--tenant", "acme"}, 2, "tevuctl coverage: --journal is required\n"},
      {{"coverage", "--journal", journal_}, 2, "tevuctl coverage: --tenant is required\n"},
      {{"coverage", "--journal", dir_.Join("none"), "--tenant", "acme"},
       2,
       "tevuctl coverage: journal directory: stat " + dir_.Join("none") +
           ": no such file or directory\n"},
      {{"coverage", "--journal", file, "--tenant", "acme"},
       2,
       "tevuctl coverage: " + file + " is not a directory\n"},
      {{"coverage", "--journal", journal_, "--tenant", "acme", "--rail", bad_schema},
       2,
       "tevuctl coverage: rail evidence " + bad_schema +
           " has schema \"tevu/rail-evidence/2\", want \"tevu/rail-evidence/1\"\n"},
      {{"coverage", "--journal", journal_, "--tenant", "acme", "--rail", dir_.Join("nope.json")},
       2,
       "tevuctl coverage: read rail evidence: open " + dir_.Join("nope.json") +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Asking for help is a success; an unknown flag is a usage error.
  EXPECT_EQ(RunArgs({"coverage", "-h"}).code, 0);
  EXPECT_EQ(RunArgs({"coverage", "--bogus"}).code, 2);

  // A journal line that no longer verifies fails the read-only open.
  const std::string broken = dir_.Join("broken");
  testing::WriteJournal(broken, {{.intent = "i-1"}}, {});
  std::string records = broken + "/acme.records.jsonl";
  std::string text = *base::fs::ReadFile(records);
  // The replacement has the same length and leaves the line valid JSON, so only the verification
  // of its content can notice the change.
  text.replace(text.find("agent-7"), 7, "agent-8");
  ASSERT_TRUE(base::fs::WriteFile(records, text, 0600));
  testing::Ran r = RunArgs({"coverage", "--journal", broken, "--tenant", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("tevuctl coverage: journal: "));
  EXPECT_EQ(r.out, "");
}

// What an interrupted append leaves beyond what the head commits: the sealed
// lines and a final line cut short, longer than a page (a writer killed in
// the middle of it), or whole but with its first sector lost to zeros (a
// power loss that kept its line feed). A read-only open must not repair it,
// so coverage refuses and names the command that does; after that command it
// reads the journal.
TEST_F(CoverageCommandTest, TornAppendIsRefusedNamingTheRepairWhichThenLetsItRead) {
  // Taken before any damage, as the reference that the repaired journal has to reproduce.
  testing::Ran intact = RunArgs({"coverage", "--journal", journal_, "--tenant", "acme", "--json"});
  ASSERT_EQ(intact.code, 0) << intact.err;
  const std::string records = journal::RecordPath(journal_, "acme");
  const std::string sealed = *base::fs::ReadFile(records);
  // An object that is never closed, with an actor id of 6000 letters so that the line is longer
  // than 4096 bytes. The second case needs that length to have something left after its zeros.
  const std::string line =
      R"({"intent":{"intent_id":"i-torn","tenant_id":"acme","actor_id":")" + std::string(6000, 'a');
  // A complete change document, so that simulate gets as far as opening the journal and is not
  // refused for its input.
  const std::string change = Put("change.json", R"({"scenario_id": "s", "state": {},
    "change": {"policy_bundle": {"rules": [{"rule_id": "all", "capability": "*", "allow": true}]}}})");
  struct Case {
    std::string name;
    std::string tail;
  };
  // The second tail puts 4096 zero bytes in place of the line's first 4096, so everything after
  // them keeps its position, and then closes the string and both objects and adds the line feed.
  const Case cases[] = {
      {"a line cut short", line},
      {"a whole line whose first sector is zeros",
       std::string(4096, '\0') + line.substr(4096) + "\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the sealed lines again with the new tail, so each case starts from the same damage
    // whatever the last one left in this file.
    ASSERT_TRUE(base::fs::WriteFile(records, sealed + c.tail, 0600));
    testing::Ran before =
        RunArgs({"coverage", "--journal", journal_, "--tenant", "acme", "--json"});
    EXPECT_EQ(before.code, 1);
    EXPECT_EQ(before.out, "");
    EXPECT_THAT(before.err,
                HasSubstr("journal needs recovery; refusing to repair from a read-only open"));
    EXPECT_THAT(before.err, HasSubstr("; repair it with: tevuctl journal recover --journal \"" +
                                      journal_ + "\"\n"));
    // Every other read-only reader refuses the same journal with the same
    // exit code and names the same repair.
    const std::vector<std::string> readers[] = {
        {"inspect", "--journal", journal_, "--intent", "i-torn"},
        {"simulate", "--journal", journal_, "--change", change},
        {"action-bundle", "build", "--journal", journal_, "--tenant", "acme", "--out",
         dir_.Join("bundle.tar.gz")},
    };
    for (const std::vector<std::string>& reader : readers) {
      SCOPED_TRACE(reader[0]);
      testing::Ran refused = RunArgs(reader);
      EXPECT_EQ(refused.code, 1) << refused.err;
      EXPECT_EQ(refused.out, "");
      EXPECT_THAT(refused.err, HasSubstr("journal needs recovery; refusing to repair from a "
                                         "read-only open"));
      EXPECT_THAT(refused.err, HasSubstr("; repair it with: tevuctl journal recover --journal \"" +
                                         journal_ + "\"\n"));
    }
    // The read-only refusals wrote nothing.
    EXPECT_EQ(*base::fs::ReadFile(records), sealed + c.tail);

    // Run only after the readers, since a repair any earlier would leave them nothing to refuse.
    testing::Ran repair = RunArgs({"journal", "recover", "--journal", journal_});
    ASSERT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(repair.err, "");
    EXPECT_EQ(repair.out, "journal " + journal_ +
                              " verified and repaired where an interrupted writer left it; "
                              "nothing was added\n");
    // A second run finds nothing to put right, and says so.
    testing::Ran healthy = RunArgs({"journal", "recover", "--journal", journal_});
    ASSERT_EQ(healthy.code, 0) << healthy.err;
    EXPECT_EQ(healthy.out,
              "journal " + journal_ + " verified; nothing needed repair; nothing was added\n");
    // The sealed lines stay as they were; the torn bytes are kept beside them.
    EXPECT_EQ(*base::fs::ReadFile(records), sealed);
    // Files kept by an earlier case stay in the directory, so the second pass can meet more than
    // one. The loop therefore looks for one whose content is this case's tail instead of expecting
    // a single file.
    bool kept = false;
    const std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(journal_);
    for (const base::fs::DirEntry& e : entries) {
      if (e.name.starts_with("acme.records.jsonl.torn-")) {
        kept = kept || *base::fs::ReadFile(base::fs::Join(journal_, e.name)) == c.tail;
      }
    }
    EXPECT_TRUE(kept);

    testing::Ran after = RunArgs({"coverage", "--journal", journal_, "--tenant", "acme", "--json"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.err, "");
    // Byte equality with the first run shows that the torn entry left no trace in the report.
    EXPECT_EQ(after.out, intact.out);
  }
}

// A writer killed between writing a head's temporary file and renaming it
// leaves the journal verifying read-only with the temporary file beside it;
// recover removes it and says so, and only then finds nothing to do.
TEST_F(CoverageCommandTest, RecoverRemovesTheTemporaryFileOfAKilledHeadReplacement) {
  const std::string head = journal::HeadPath(journal_, "acme");
  const std::string sealed_head = *base::fs::ReadFile(head);
  // The name is built from the head file's own name, and the content is a valid head, so the file
  // can only be told from a real head by its name.
  const std::string tmp = base::fs::Join(journal_, ".acme.head.json.tmp-4f2a9c");
  ASSERT_TRUE(base::fs::WriteFile(tmp, sealed_head, 0600));
  // Not journal files: left alone.
  const std::string other = base::fs::Join(journal_, ".notes.txt.tmp-1");
  // Has a similar temporary suffix but belongs to no journal file, which guards against a cleanup
  // that matches too broadly.
  ASSERT_TRUE(base::fs::WriteFile(other, "x", 0600));

  testing::Ran repair = RunArgs({"journal", "recover", "--journal", journal_});
  ASSERT_EQ(repair.code, 0) << repair.err;
  EXPECT_EQ(repair.err, "");
  EXPECT_EQ(repair.out, "journal " + journal_ +
                            " verified and repaired where an interrupted writer left it; nothing "
                            "was added\nremoved leftover temporary file " +
                            tmp + "\n");
  EXPECT_FALSE(base::fs::Stat(tmp));
  EXPECT_TRUE(base::fs::Stat(other));
  // Recovery deletes the leftover and does not rename it into place, so the head keeps its bytes.
  EXPECT_EQ(*base::fs::ReadFile(head), sealed_head);
  testing::Ran healthy = RunArgs({"journal", "recover", "--journal", journal_});
  EXPECT_EQ(healthy.out,
            "journal " + journal_ + " verified; nothing needed repair; nothing was added\n");
}

// A mistyped path must not bring a journal into being. All of these are usage errors with exit
// code 2, and the directory is inspected after the last one.
TEST(JournalRecoverTest, RefusalsCreateNothing) {
  base::testing::TempDir dir;
  const std::string missing = dir.Join("typo");
  const std::string file = dir.Join("plain.txt");
  ASSERT_TRUE(base::fs::WriteFile(file, "x", 0644));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The stray argument is paired with a directory that does exist, so the argument alone is the
  // cause of that refusal.
  const Case cases[] = {
      {{"journal", "recover"}, "tevuctl journal recover: --journal is required\n"},
      {{"journal", "recover", "--journal", missing},
       "tevuctl journal recover: journal directory " + missing + " does not exist\n"},
      {{"journal", "recover", "--journal", file},
       "tevuctl journal recover: journal directory " + file + " is not a directory\n"},
      {{"journal", "recover", "stray", "--journal", dir.path()},
       "tevuctl journal recover: unexpected argument \"stray\"\n"},
      {{"journal"}, "tevuctl journal: expected recover\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::fs::Stat(missing));
  // Just plain.txt is left, so no case created anything beside it or inside the directory.
  EXPECT_EQ(base::testing::ReadTree(dir.path()).size(), 1u);
}

// Exercises the loader without a journal or a command line, on the real file system.
class RailEvidenceTest : public ::testing::Test {
 protected:
  // Always writes the same file name, so each call replaces the previous text and a path returned
  // earlier now leads to the new content.
  std::string Put(const std::string& text) {
    std::string path = dir_.Join("rail.json");
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0644));
    return path;
  }
  base::testing::TempDir dir_;
};

// Reads an array with one entry, then three ways of writing a file with no entries, among them
// what MarshalRailEvidenceFile produces.
TEST_F(RailEvidenceTest, ReadsBothShapes) {
  // The space before the bracket checks that the form is chosen by the first character that is not
  // blank. The entry has no source, so the path takes its place.
  std::string path = Put(
      R"( [{"intent_id":" i-1 ","rail_effect_id":"E","confirmed_at":"2026-03-01T11:00:00.5+01:00"}])");
  base::Result<std::vector<coverage::RailEvidence>> got =
      LoadRailEvidence(path, fsutil::RealFileSystem());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].intent_id, " i-1 ");
  EXPECT_EQ((*got)[0].source, path);
  // 11:00:00.5 at +01:00 is 10:00:00.5 UTC. The offset is checked separately, as the conversion to
  // UTC must change it to zero and not just keep the instant.
  EXPECT_EQ((*got)[0].confirmed_at, base::Time::Unix(1772359200, 500000000));
  EXPECT_EQ((*got)[0].confirmed_at.Offset(), 0);

  // No evidence, in each form a file of evidence can take.
  base::Result<std::string> none = MarshalRailEvidenceFile({});
  ASSERT_TRUE(none);
  for (const std::string& empty :
       {*none, std::string(R"({"schema":"","evidence":[]})"), std::string("[]")}) {
    SCOPED_TRACE(empty);
    got = LoadRailEvidence(Put(empty), fsutil::RealFileSystem());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
}

// Covers blank files, entries of the wrong type, entries with missing values, and objects of other
// kinds that must not pass as empty evidence.
TEST_F(RailEvidenceTest, RefusesTheWholeFileAtTheFirstBadEntry) {
  // The smallest entry that loads: an effect id and a source are not required. Placed ahead of a
  // bad entry, it shows that good ones are not returned.
  const std::string ok = R"({"intent_id":"i","confirmed_at":"2026-03-01T10:00:00Z"})";
  struct Case {
    std::string text;
    std::string want;  // after the path
  };
  // An object with an "evidence" key but no schema passes the kind check, so {"evidence":{}} is
  // refused later, by the decoder. A null time decodes without an error and is caught by the entry
  // check instead.
  const Case cases[] = {
      {" \n\t", "rail evidence file %s is empty"},
      {"[" + ok + ",{\"intent_id\":1}]",
       "rail evidence %s is not a JSON array of evidence: json: cannot unmarshal number into Go "
       "struct field railEvidenceWire.intent_id of type string"},
      {"[{\"intent_id\":\"i\",\"confirmed_at\":\"yesterday\"}]",
       "rail evidence %s is not a JSON array of evidence: parsing time \"yesterday\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"{\"evidence\":{}}",
       "rail evidence %s is not a JSON object with an evidence array: json: cannot unmarshal "
       "object into Go struct field railEvidenceFile.evidence of type "
       "[]tevuctl.railEvidenceWire"},
      {"[" + ok + "," + ok + "," + ok + ",{\"intent_id\":\"i\"}]",
       "rail evidence %s entry 3 has no confirmed_at"},
      {"[" + ok + ",{\"intent_id\":\"i\",\"confirmed_at\":null}]",
       "rail evidence %s entry 1 has no confirmed_at"},
      {"[{\"intent_id\":\"i\",\"confirmed_at\":\"0001-01-01T00:00:00Z\"}]",
       "rail evidence %s entry 0 has no confirmed_at"},
      {"{\"evidence\":[{\"intent_id\":\"   \",\"confirmed_at\":\"2026-03-01T10:00:00Z\"}]}",
       "rail evidence %s entry 0 has no intent_id"},
      // Objects that would read as evidence of no entries.
      {"{}",
       "rail evidence %s is not a rail evidence file: it lacks its \"schema\" "
       "\"tevu/rail-evidence/1\" and a key \"evidence\""},
      {R"({"schema":"","note":"x"})",
       "rail evidence %s is not a rail evidence file: it lacks its \"schema\" "
       "\"tevu/rail-evidence/1\" and a key \"evidence\""},
      {R"({"schema":"tevu/coverage-attestation/1","rail_evidence":{}})",
       "rail evidence %s looks like a coverage attestation, not a rail evidence file"},
      {"{\n  \"schema\": \"tevu/capability-registry-file/1\",\n  \"capabilities\": null\n}\n",
       "rail evidence %s looks like a capability registry, not a rail evidence file"},
      {R"({"version":1,"tenant_id":"acme","record_count":0,"receipt_count":0})",
       "rail evidence %s looks like a journal head, not a rail evidence file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Put(c.text);
    base::Result<std::vector<coverage::RailEvidence>> got =
        LoadRailEvidence(path, fsutil::RealFileSystem());
    ASSERT_FALSE(got);
    // The expected text holds a %s for the path, which is known only once the file has been
    // written.
    EXPECT_EQ(got.error().Message(), base::text::Sprintf(c.want, path));
  }
}

}  // namespace
}  // namespace tevu::tevuctl
