/*
 * Runs the report command end to end on files in a temporary directory and checks exit code,
 * output and error text. The command tests cover a verified report, reports rendered as failed, an
 * export that cannot be opened, and inputs refused before rendering. The last test calls
 * LoadAttestation directly to pin how lenient its reading is.
 */
#include "internal/tevuctl/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/coverage/coverage.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/verifier/testing/fixtures.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using testing::RunArgs;

// GoogleTest builds a new fixture object for each test, so each has its own directory and reused
// names such as log.pub do not clash between tests.
class ReportCommandTest : public ::testing::Test {
 protected:
  // Returns the path of the written copy, not its content, so the result can go straight into the
  // arguments.
  std::string Fixture(const std::string& name) {
    return Put(name, verifier::testing::FixtureContent(name));
  }
  // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value; a
  // failed write is recorded and the test goes on.
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0644));
    return path;
  }
  // An attestation as the coverage command writes it.
  std::string Attestation(int64_t executed, int64_t rail_confirmed) {
    // The fixed figures balance: 1 denied plus 3 authorized makes 4 decisions. Attestation(2, 1)
    // gives 1 unclassified and 1 * 10000 / 4 = 2500 basis points. Keep executed at 3 or less, or
    // unclassified turns negative. Each call writes the same coverage.json, so use one attestation
    // at a time within a test.
    coverage::Report r{.tenant_id = "acme",
                       .decisions = 4,
                       .denied = 1,
                       .authorized = 3,
                       .executed = executed,
                       .rail_confirmed = rail_confirmed,
                       .unclassified = 3 - executed,
                       .identity_bearer = 4,
                       .coverage_basis_points = rail_confirmed * 10000 / 4};
    return Put("coverage.json", *r.Attestation() + "\n");
  }
  base::testing::TempDir dir_;
};

TEST_F(ReportCommandTest, VerifiedExportWithItsAttestation) {
  const std::string exp = Fixture("valid.jsonl");
  const std::string key = Fixture("log.pub");
  const std::string att = Attestation(2, 1);
  testing::Ran r = RunArgs({"report", "--export", exp, "--pubkey", key, "--attestation", att});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("# TEVU evidence report\n\n**Result: VERIFIED**\n\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("| Key source | supplied out of band from " + key + " |\n"));
  // One rail-confirmed decision out of four, as computed by the Attestation helper.
  EXPECT_THAT(r.out, HasSubstr("- **Coverage:** 2500 basis points (25.00%)\n"));
  EXPECT_THAT(r.out, HasSubstr("- **Partition identity:** holds ("));
  EXPECT_THAT(r.out, HasSubstr("  > it does not cover decisions, tenants or time outside the "
                               "period named above\n"));

  // Run without an attestation, which also shows that it is optional for a verified result.
  testing::Ran html = RunArgs({"report", "--export", exp, "--pubkey", key, "--html"});
  ASSERT_EQ(html.code, 0) << html.err;
  EXPECT_TRUE(html.out.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(html.out.ends_with("</html>\n"));
}

TEST_F(ReportCommandTest, FailedReportsAreWrittenAndExitOne) {
  const std::string key = Fixture("log.pub");
  // Compared for equality with the error text, so an extra line there would fail the test; the
  // reasons belong in the report itself.
  const std::string closing =
      "tevuctl report: verification FAILED; the report above names every failure\n";
  // No key is passed, so the one embedded in the export is used, and the broken chain must still
  // be reported.
  testing::Ran chain = RunArgs({"report", "--export", Fixture("broken_link.jsonl")});
  EXPECT_EQ(chain.code, 1);
  EXPECT_EQ(chain.err, closing);
  EXPECT_THAT(chain.out, HasSubstr("**Result: FAILED**"));
  EXPECT_THAT(chain.out, HasSubstr("| entry hash chain | FAILED |"));
  EXPECT_THAT(chain.out, HasSubstr("\n## Why the result is FAILED\n\n  > "));

  // A header log id that the signed head does not name.
  testing::Ran relabelled =
      RunArgs({"report", "--export", Fixture("relabelled_log_id.jsonl"), "--pubkey", key});
  EXPECT_EQ(relabelled.code, 1);
  EXPECT_THAT(relabelled.out, HasSubstr("**Result: FAILED**"));
  EXPECT_THAT(relabelled.out, HasSubstr("so the disagreement is treated as a relabelled export"));

  // An export can be internally consistent and still fail: a missing sequence range alone is
  // enough for exit 1.
  testing::Ran gap = RunArgs({"report", "--export", Fixture("gap_tombstone.jsonl")});
  EXPECT_EQ(gap.code, 1);
  EXPECT_THAT(gap.out, HasSubstr("- completeness: the export is internally consistent but not "
                                 "complete: 1 sequence range(s) are absent"));

  // The export and key are the pair that verifies in the first test, so the failure can only come
  // from the attestation, whose 2 rail-confirmed exceed its 1 executed.
  testing::Ran bad = RunArgs({"report", "--export", Fixture("valid.jsonl"), "--pubkey", key,
                              "--attestation", Attestation(1, 2)});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, closing);
  EXPECT_THAT(bad.out, HasSubstr("  > attestation: rail_confirmed (2) exceeds executed (1)\n"));
}

// The cause must appear twice: in the rendered report, and on the error stream with the command's
// and verifier's prefixes. The code is 2, not the 1 of a failed verification.
TEST_F(ReportCommandTest, UnopenableExportStillRendersThenExitsTwo) {
  const std::string missing = dir_.Join("none.jsonl");
  testing::Ran r = RunArgs({"report", "--export", missing});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.out, HasSubstr("**Result: FAILED**"));
  EXPECT_THAT(r.out, HasSubstr("  > open " + missing + ": no such file or directory\n"));
  EXPECT_EQ(r.err, "tevuctl report: verifier: open export: open " + missing +
                       ": no such file or directory\n");
}

TEST_F(ReportCommandTest, InputsThatStopBeforeRendering) {
  const std::string exp = Fixture("valid.jsonl");
  const std::string blank = Put("blank.json", " \n\t\n");
  // Not JSON from its first byte, since no JSON value starts with c; hence offset 0 in the
  // expected message.
  const std::string text = Put("text.json", "coverage: 100%");
  const std::string badkey = Put("bad.pub", "not a key");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Apart from the bare command, each case pairs the valid export with a single bad input, so the
  // expected message can only come from that input.
  const Case cases[] = {
      {{"report"}, 2, "tevuctl report: --export is required\n"},
      {{"report", "--export", exp, "--attestation", blank},
       2,
       "tevuctl report: attestation " + blank + " is empty\n"},
      {{"report", "--export", exp, "--attestation", text},
       2,
       "tevuctl report: attestation " + text +
           " is not a coverage attestation document: invalid character at offset 0 looking for "
           "beginning of value\n"},
      {{"report", "--export", exp, "--attestation", dir_.Join("no.json")},
       2,
       "tevuctl report: read attestation: open " + dir_.Join("no.json") +
           ": no such file or directory\n"},
      {{"report", "--export", exp, "--pubkey", badkey},
       2,
       "tevuctl report: verifier: not a 32-byte hex or base64 Ed25519 public key\n"},
      {{"report", "--export", exp, "--pubkey", dir_.Join("no.pub")},
       2,
       "tevuctl report: read public key: open " + dir_.Join("no.pub") +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its expected message, since all cases share the same assertions.
    SCOPED_TRACE(c.err);
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Empty output is the point of this test: these errors must be found before anything is
    // rendered.
    EXPECT_EQ(r.out, "");
  }
  // Help exits 0, and its text goes to the error stream because the command points its flag set
  // there.
  testing::Ran help = RunArgs({"report", "-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("-attestation"));
}

// The input has an unknown rail_evidence object and text after the closing brace; neither may
// cause an error, and the known fields must still be filled.
TEST(LoadAttestation, ReadsTheFirstValueAndIgnoresUnknownKeys) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("a.json");
  ASSERT_TRUE(base::fs::WriteFile(
      path,
      R"({"schema":"tevu/coverage-attestation/1","decisions":2,"rail_evidence":{"x":1}} trailing)",
      0644));
  base::Result<evidencereport::Attestation> a = LoadAttestation(path, fsutil::RealFileSystem());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->decisions, 2);
  EXPECT_EQ(a->schema, "tevu/coverage-attestation/1");
}

}  // namespace
}  // namespace tevu::tevuctl
