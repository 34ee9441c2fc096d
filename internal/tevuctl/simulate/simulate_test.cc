/*
 * Runs the whole command over a small journal or export in a temporary directory, and renders
 * hand-built plans to check the text report by itself. The command tests compare the exit code and
 * the output streams, and two of them also hash the input files before and after the run to show
 * that they were left alone. The rendering tests start from SmallPlan; ExpectEveryRowInOrder
 * enlarges it until the rows cross the group and batch limits of the writer.
 */
#include "internal/tevuctl/simulate/simulate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/simulate/fixture_test.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/verifier/testing/export_writer.h"

namespace tevu::tevuctl::simulate {
namespace {

using base::testing::TempDir;
using testing::Ran;
using testing::RunArgs;
using Decision = simulate::testing::Decision;

// Every file under `root` (or `root` itself) with the SHA-256 of its bytes,
// read independently of the command's own fingerprint.
std::map<std::string, std::string> HashTree(const std::string& root) {
  // Keys are paths, so comparing two of these maps shows a file added or removed as well as one
  // whose bytes changed.
  std::map<std::string, std::string> out;
  auto add = [&out](const std::filesystem::path& p) {
    base::Result<std::string> data = base::fs::ReadFile(p.string());
    EXPECT_TRUE(data) << p;
    // A file that cannot be read is hashed as empty text so that the walk goes on; the expectation
    // above has already failed the test by then.
    out[p.string()] = base::encoding::HexEncode(base::crypto::Sha256(data ? *data : ""));
  };
  // A single file gives a map of one entry, so the same helper serves the journal directory, the
  // change document and an export.
  if (std::filesystem::is_regular_file(root)) {
    add(root);
    return out;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) add(e.path());
  }
  return out;
}

// Caps payments.send at R1; every other capability stays allowed.
constexpr std::string_view kTighten = R"({
  "scenario_id": "tighten-payments",
  "note": "cap payments at R1",
  "state": {"directory": [{"actor_id": "agent-7", "manager": "kim@acme"}]},
  "change": {"policy_bundle": {"rules": [
    {"rule_id": "pay-r1", "capability": "payments.send", "max_tier": "R1", "allow": true},
    {"rule_id": "rest", "capability": "*", "allow": true}]}}
})";

// Gives each test its own five-decision journal and the kTighten document, as the test framework
// builds a new fixture object per test.
class SimulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases differ in how kTighten treats them: i-1 and i-5 are allowed payments that the cap
    // denies, i-2 is a payment at R1 and stays within it, i-3 falls to the rule for every other
    // capability, and i-4 was denied already. `at` shows up as seconds after 10:00:00 in the
    // window test.
    simulate::testing::WriteJournal(
        journal_, {
                      {.intent = "i-1", .at = 10},
                      {.intent = "i-2", .tier = types::RiskTier::kR1, .at = 20},
                      {.intent = "i-3", .capability = "crm", .at = 30},
                      {.intent = "i-4", .allowed = false, .at = 40},
                      {.intent = "i-5", .tenant = "beta", .approval_id = "ap-1", .at = 50},
                  });
    ASSERT_TRUE(base::fs::WriteFile(change_, kTighten, 0644));
  }

  // Members are initialised in the order of declaration, so `dir_` has to stay ahead of the two
  // paths built from it.
  TempDir dir_;
  std::string journal_ = dir_.Join("journal");
  std::string change_ = dir_.Join("change.json");
};

TEST_F(SimulateTest, TighteningMovesExactlyTheDecisionsItShouldAndWritesNothing) {
  const auto journal_before = HashTree(journal_);
  const auto change_before = HashTree(change_);
  Ran r = RunArgs({"simulate", "--journal", journal_, "--change", change_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // a journal directory earns no warning
  EXPECT_EQ(HashTree(journal_), journal_before);
  EXPECT_EQ(HashTree(change_), change_before);

  const std::vector<std::string> lines = base::text::Split(r.out, "\n");
  // Compares whole lines, so a change in padding or trailing text fails the test too.
  auto has = [&lines](const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  EXPECT_EQ(lines[0], "scenario:                    tighten-payments");
  EXPECT_EQ(lines[1], "note:                        cap payments at R1");
  EXPECT_EQ(lines[2],
            "window:                      every recorded decision in the source (no "
            "window given)");
  EXPECT_EQ(lines[3], "source:                      " + journal_ + " (journal)");
  EXPECT_EQ(lines[4], "records replayed:            5 of 5 in the source");
  EXPECT_TRUE(
      has("dry run:                     the source is byte-identical: nothing was written"));
  // Before the change 4 of 5 decisions were allowed, which is 8000 bps; after it only i-2 and i-3
  // are, 2 of 5 or 4000 bps.
  EXPECT_TRUE(
      has("  decisions                       5   allowed 8000 bps (80.00%) -> 4000 bps "
          "(40.00%)"));
  EXPECT_TRUE(has("  newly denied                    2   gated 0 bps (0.00%) -> 0 bps (0.00%)"));
  // A decision denied both before and after is not among the unchanged: 2 newly denied, 2
  // unchanged and 1 still denied add up to the 5 replayed.
  EXPECT_TRUE(has("  unchanged                       2   still denied 1"));
  EXPECT_TRUE(
      has("  partial replays                 5   a gate had no input; --json names it "
          "per decision"));
  EXPECT_FALSE(r.out.find("approval state unrecorded") != std::string::npos);
  EXPECT_TRUE(has("  false-denial floor: 1 of 2 newly denied"));
  EXPECT_TRUE(
      has("  crm                              1            1/1             0            "
          "0           0              0"));
  // The four payments are i-1, i-2, i-4 and i-5. Three were allowed before, all but i-4, and only
  // i-2 is allowed after, hence 3/1.
  EXPECT_TRUE(
      has("  payments.send                    4            3/1             2            "
          "0           0              0"));

  // The decision rows, tenant acme first, then beta, each by sequence.
  auto decisions = std::find(lines.begin(), lines.end(), "decisions");
  // The search is for the bare heading, which the indented "decisions" row of the summary does not
  // match. The check keeps the loop below from reading past the end when the heading is absent.
  ASSERT_NE(decisions, lines.end());
  // The row prefixes end where the reason column begins, so the wording of the reasons is left
  // open. The sequence starts again at 1 for tenant beta.
  const std::vector<std::string> want_prefix = {
      "  seq    intent             capability           before    after     change           "
      "          reason",
      "  1      i-1                payments.send        allowed   denied    newly_denied        "
      "       ",
      "  2      i-2                payments.send        allowed   allowed   unchanged           "
      "       ",
      "  3      i-3                crm                  allowed   allowed   unchanged           "
      "       ",
      "  4      i-4                payments.send        denied    denied    still_denied        "
      "       ",
      "  1      i-5                payments.send        allowed   denied    newly_denied        "
      "       ",
  };
  for (size_t i = 0; i < want_prefix.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(decisions + 1 + i, lines.end());
    EXPECT_TRUE(decisions[1 + i].starts_with(want_prefix[i])) << decisions[1 + i];
  }
  EXPECT_TRUE(has("limits (stated, not implied)"));
  EXPECT_TRUE(
      has("  5 decision(s) did not have every gate applied; --json names them per "
          "decision."));
}

// Both ends of the window fall exactly on a decision, i-2 at 20 seconds and i-4 at 40, so the test
// fails if either bound becomes exclusive.
TEST_F(SimulateTest, JsonPlanCarriesHashesAndWindow) {
  Ran r = RunArgs({"simulate", "--journal", journal_, "--change", change_, "--json", "--window",
                   "2026-03-01T10:00:20Z,2026-03-01T10:00:40Z"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Pins the two-space indentation and the order of the first keys, which decoding the plan below
  // would not notice.
  EXPECT_TRUE(r.out.starts_with("{\n  \"scenario_id\": \"tighten-payments\",\n  \"note\""));
  EXPECT_TRUE(r.out.ends_with("}\n"));
  base::Result<simulate::Plan> plan = base::json::Decode<simulate::Plan>(r.out);
  ASSERT_TRUE(plan) << plan.error().Message();
  // The expected hash is taken over the raw document text, not over a parsed or reformatted form.
  EXPECT_EQ(plan->inputs.change_hash, base::encoding::HexEncode(base::crypto::Sha256(kTighten)));
  // A SHA-256 digest is 32 bytes, so its hex form has 64 characters.
  EXPECT_EQ(plan->inputs.state_hash.size(), 64u);
  EXPECT_EQ(plan->inputs.fingerprint_before, plan->inputs.fingerprint_after);
  EXPECT_EQ(plan->window.label,
            "recorded request time in [2026-03-01T10:00:20Z, 2026-03-01T10:00:40Z] (inclusive)");
  std::vector<std::string> intents;
  for (const simulate::DecisionRow& d : plan->decisions) intents.push_back(d.intent_id);
  EXPECT_EQ(intents, (std::vector<std::string>{"i-2", "i-3", "i-4"}));
  // The count covers the whole source, although the window let only three records through.
  EXPECT_EQ(plan->inputs.records_in_source, 5);
}

// An export is replayed like a journal and still ends with 0, but its error stream must hold the
// warning about the embedded key and nothing else.
TEST_F(SimulateTest, ExportSourceIsUntouchedAndWarnsOfItsEmbeddedKey) {
  verifier::testing::GenSpec spec;
  spec.log_seed = verifier::testing::Seed('L');
  spec.pre_anchor = true;
  spec.entries = verifier::testing::Entries(3);
  // With one of the three entries denied beforehand, two are left for the candidate to deny, which
  // is the count expected below.
  spec.entries[1].allowed = false;
  const std::string path = dir_.Join("acme.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(path, verifier::testing::BuildExport(spec), 0644));
  const auto before = HashTree(path);

  Ran r = RunArgs({"simulate", "--journal", path, "--change", change_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(HashTree(path), before);
  EXPECT_EQ(r.err,
            "tevuctl simulate: warning: the export verified against the key embedded in the "
            "export itself; integrity is NOT proven against a trusted key. Verify the export "
            "against a key obtained out of band first: tevuctl verify --export <file> --pubkey "
            "<file>\n");
  EXPECT_NE(r.out.find("source:                      " + path + " (export)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  newly denied                    2   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  - the source is an export: "), std::string::npos);
}

// Each case must end with 2 and leave the standard output empty, so a caller never takes part of a
// report for a result. Only the start of the message is compared, because some cases go on with
// further detail or the full help text.
TEST_F(SimulateTest, UsageAndInputErrors) {
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("bad.json"), "{not json", 0644));
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"simulate", "--journal", journal_},
       "tevuctl simulate: --journal and --change are required\n"},
      {{"simulate", "--journal", "  ", "--change", change_},
       "tevuctl simulate: --journal and --change are required\n"},
      // The source is looked up before the change document is read.
      {{"simulate", "--journal", dir_.Join("none"), "--change", dir_.Join("nochange")},
       "tevuctl simulate: stat " + dir_.Join("none") + ": no such file or directory\n"},
      {{"simulate", "--journal", journal_, "--change", dir_.Join("nochange")},
       "tevuctl simulate: read change document: open " + dir_.Join("nochange") +
           ": no such file or directory\n"},
      {{"simulate", "--journal", journal_, "--change", dir_.Join("bad.json")},
       "tevuctl simulate: simulate: the change document is not a scenario: "},
      {{"simulate", "--journal", journal_, "--change", change_, "--window", "7D"},
       "tevuctl simulate: simulate: --window \"7D\" is not a duration"},
      {{"simulate", "--bogus"},
       "flag provided but not defined: -bogus\n"
       "tevuctl simulate - replay a window against a candidate change, "
       "writing nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::text::Join(c.args, " "));
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
  // Help asked for by flag goes to the error stream like the usage shown after a bad flag, but
  // ends with 0.
  Ran help = RunArgs({"simulate", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.err.starts_with(
      "tevuctl simulate - replay a window against a candidate change, writing nothing\n\nusage:\n"
      "  tevuctl simulate --journal <dir|export.jsonl> --change <file>\n"
      "                   [--window <d|from,to>] [--json]\n"));
}

// Two rows sit on either side of the column limits: ids of 18 and 19 bytes, capabilities of 20 and
// 21. The summary, the note and the state hash are left at their defaults, so the lines that
// depend on them should not appear.
simulate::Plan SmallPlan() {
  simulate::Plan p;
  p.scenario_id = "s";
  p.window.label = "every recorded decision in the source (no window given)";
  p.inputs = {.source_path = "/j",
              .source_kind = "journal",
              .fingerprint_before = "aa",
              .fingerprint_after = "aa",
              .change_hash = "cc"};
  simulate::DecisionRow row{.intent_id = std::string(18, 'x'),
                            .sequence = 7,
                            .capability = std::string(20, 'c'),
                            .outcome_before = "allowed",
                            .outcome_after = "denied",
                            .change = "newly_denied",
                            .reason = "too\n  many    spaces"};
  p.decisions = {row};
  row.intent_id = std::string(19, 'y');
  row.capability = std::string(21, 'd');
  // One byte over the limit of 58, so 55 bytes and the dots remain.
  row.reason = std::string(59, 'r');
  p.decisions.push_back(row);
  return p;
}

// A shortened id or capability fills its column exactly, 15 + 3 = 18 and 17 + 3 = 20, so a single
// space follows it just as it follows a value that fits whole.
TEST(RenderSimulationPlanTest, CutsColumnsAndFoldsReasons) {
  const std::string text = RenderSimulationPlan(SmallPlan());
  EXPECT_NE(text.find("  7      " + std::string(18, 'x') + " " + std::string(20, 'c') +
                      " allowed   denied    newly_denied               too many spaces\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  7      " + std::string(15, 'y') + "... " + std::string(17, 'd') +
                      "... allowed   denied    newly_denied               " + std::string(55, 'r') +
                      "...\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("note:"), std::string::npos);
  EXPECT_EQ(text.find("state as it was"), std::string::npos);
  EXPECT_EQ(text.find("approval state unrecorded"), std::string::npos);
  EXPECT_EQ(text.find("did not have every gate applied"), std::string::npos);
}

TEST(RenderSimulationPlanTest, NamesAViolatedDryRun) {
  simulate::Plan p = SmallPlan();
  // One differing fingerprint is enough to replace the "dry run" line, as the two texts are
  // alternatives.
  p.inputs.fingerprint_after = "bb";
  p.summary.approval_unknown = 2;
  const std::string text = RenderSimulationPlan(p);
  EXPECT_NE(text.find("DRY RUN VIOLATED:            the source changed during the run\n"),
            std::string::npos);
  EXPECT_EQ(text.find("dry run:"), std::string::npos);
  EXPECT_NE(text.find("  approval state unrecorded       2   the source cannot date the approval "
                      "requirement; not counted as new\n"),
            std::string::npos);
}

// A plan of `rows` rows, every thousandth a partial replay, rendered: every
// row is written once, in the plan's order, and the partial replays among
// them are all counted.
void ExpectEveryRowInOrder(size_t rows) {
  simulate::Plan p = SmallPlan();
  // A copy, not a reference, because the vector it comes from is cleared next.
  const simulate::DecisionRow model = p.decisions[0];
  p.decisions.clear();
  size_t partial = 0;
  for (size_t i = 0; i < rows; ++i) {
    simulate::DecisionRow row = model;
    row.sequence = i + 1;
    row.intent_id = "int-" + std::to_string(i);
    // Marks indexes 999, 1999 and so on: 9000 rows give 9 partial replays, and fewer than 1000
    // rows give none.
    if (i % 1000 == 999) {
      row.not_replayed = {"approval"};
      ++partial;
    }
    p.decisions.push_back(row);
  }
  const std::string text = RenderSimulationPlan(p);
  size_t at = text.find("\ndecisions\n");
  ASSERT_NE(at, std::string::npos);
  // The heading with its two line feeds is 11 characters long, so the search starts at the column
  // heads and `at` ends up on the first row.
  at = text.find('\n', at + 11) + 1;  // past the column heads
  for (size_t i = 0; i < rows; ++i) {
    std::string seq = std::to_string(i + 1);
    // Pads the number to the column of 6; the maximum keeps resize from cutting a longer number
    // short.
    seq.resize(std::max<size_t>(seq.size(), 6), ' ');
    // The space at the end keeps "int-1" from matching a row that holds "int-10".
    const std::string want = "  " + seq + " int-" + std::to_string(i) + " ";
    ASSERT_EQ(text.compare(at, want.size(), want), 0) << i << ": " << text.substr(at, 40);
    at = text.find('\n', at) + 1;
  }
  // The limits heading must follow the last row directly, which shows that no row was written
  // twice or left over at the end.
  EXPECT_EQ(text.compare(at, 30, "\nlimits (stated, not implied)\n"), 0) << text.substr(at, 40);
  if (partial > 0) {
    EXPECT_NE(text.find("  " + std::to_string(partial) +
                        " decision(s) did not have every gate applied; --json names them per "
                        "decision.\n"),
              std::string::npos);
  }
}

// More rows than one formatting batch holds.
TEST(RenderSimulationPlanTest, ManyRowsKeepTheirOrder) { ExpectEveryRowInOrder(9000); }

// Rows are formatted in groups, a batch of groups at a time: a last group
// short of a whole one, a single row, and more rows than a batch of groups
// holds are each written whole and in order.
TEST(RenderSimulationPlanTest, RowsInGroupsKeepTheirOrder) {
  // With 16 rows to a group these make one group of 1, one of 15, a full group followed by a
  // single row, and 4097 groups whose last one holds 5 rows and falls into a second batch.
  for (size_t rows : {size_t{1}, size_t{15}, size_t{17}, size_t{16 * 4096 + 5}}) {
    SCOPED_TRACE(rows);
    ExpectEveryRowInOrder(rows);
  }
}

TEST(OneLineTest, FoldsEveryWhiteSpaceRun) {
  // Covers tabs, a carriage return with a line feed, and a no-break space, which a check for ASCII
  // white space alone would leave in place.
  EXPECT_EQ(OneLine("  a\t\tb\r\n c\u00a0d  "), "a b c d");
  EXPECT_EQ(OneLine(""), "");
}

}  // namespace
}  // namespace tevu::tevuctl::simulate
