/*
 * Runs the prove command end to end on export files written to a temporary directory and checks
 * its exit code, stdout and stderr. Each test prepares its own file, from a stored fixture or a
 * generated log, so the tests share no state. Between them they cover proofs that succeed,
 * arguments and files that are refused with code 2, and a proof that is printed but fails the head
 * check with code 1.
 */
#include "internal/tevuctl/prove.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/verifier/testing/fixtures.h"

namespace tevu::tevuctl {
namespace {

namespace gen = verifier::testing;
using ::testing::HasSubstr;

using testing::Ran;
using testing::RunArgs;

TEST(ProveCommand, EverySequenceProvesAndVerifies) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(path, gen::FixtureContent("valid.jsonl"), 0644));
  // The fixture holds sequences 1 to 5 in file order, so sequence 3 is expected at leaf index 2.
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    SCOPED_TRACE(seq);
    Ran r = RunArgs({"prove", "--export", path, "--seq", std::to_string(seq), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Decoding the whole of stdout works only because --json leaves out the text summary.
    base::Result<ProofOutput> out = base::json::Decode<ProofOutput>(r.out);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->sequence, seq);
    EXPECT_EQ(out->index, seq - 1);
    EXPECT_TRUE(out->self_check && out->head_check);
    // Verifying again from the decoded values shows that the printed proof stands by itself,
    // without relying on the reported self_check.
    EXPECT_TRUE(hash::VerifyInclusion(out->leaf, out->proof));
    EXPECT_EQ(out->proof.root_hash, out->head_root);
    EXPECT_EQ(out->note, kProveNote);
  }
  Ran text = RunArgs({"prove", "--export", path, "--seq", "2"});
  EXPECT_EQ(text.code, 0);
  EXPECT_THAT(text.out, HasSubstr("sequence:   2 (leaf index 1)\n"));
  EXPECT_THAT(text.out, HasSubstr("self-check: OK\nhead-check: OK\n\n{\n"));

  // These are the values just outside 1 to 5. The explicit 0 gets the same message as 6, unlike
  // the omitted flag further down.
  for (const char* seq : {"0", "6"}) {
    Ran out_of_range = RunArgs({"prove", "--export", path, "--seq", seq});
    EXPECT_EQ(out_of_range.code, 2);
    EXPECT_EQ(out_of_range.err,
              "tevuctl prove: sequence " + std::string(seq) + " is not in " + path + "\n");
    EXPECT_TRUE(out_of_range.out.empty());
  }
  Ran none = RunArgs({"prove"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tevuctl prove: --export is required\n");
  Ran no_seq = RunArgs({"prove", "--export", path});
  EXPECT_EQ(no_seq.code, 2);
  EXPECT_EQ(no_seq.err,
            "tevuctl prove: --seq is required: the sequence number of the entry to prove\n");
  EXPECT_TRUE(no_seq.out.empty());
}

TEST(ProveCommand, RefusesAFileWithCaseTwinsNamingTheKeyAndTheLine) {
  // Each line carries a second history in upper-case keys, which a reader
  // that folds case would take: the file proves neither.
  gen::GenSpec exact{.log_seed = gen::Seed(1), .entries = gen::Entries(4), .pre_anchor = true};
  gen::GenSpec shadow = exact;
  // The second history differs only in its amounts.
  for (gen::GenEntry& e : shadow.entries) e.amount = "999";
  const std::string text = gen::BuildExport(exact);
  base::testing::TempDir dir;
  const std::string twins = dir.Join("twins.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(twins, gen::WithCaseTwins(text, gen::BuildExport(shadow)), 0644));
  Ran got = RunArgs({"prove", "--export", twins, "--seq", "1", "--json"});
  EXPECT_EQ(got.code, 2);
  EXPECT_TRUE(got.out.empty());
  // The clash is found in the first line, the header, so the command stops with nothing on stdout.
  EXPECT_THAT(got.err, HasSubstr("line 1: json: keys \"type\" and \"TYPE\" fill one field; each "
                                 "key may appear only once\n"));
}

TEST(ProveCommand, HeadOverFewerEntriesFailsHeadCheck) {
  base::testing::TempDir dir;
  // Entries appended after signing: the header's head still covers 5.
  std::string text = gen::FixtureContent("valid.jsonl");
  // Cutting after the first newline drops the header line; cutting again after the next one keeps
  // a single entry, newline included.
  std::string extra = text.substr(text.find("\n") + 1);
  extra = extra.substr(0, extra.find("\n") + 1);
  size_t at = extra.find("\"sequence\":1,");
  // The searched text is 13 characters long, and its comma keeps it from matching a number such as
  // 10. Sequence 9 is otherwise unused, so the proof is for the appended copy.
  extra.replace(at, 13, "\"sequence\":9,");
  const std::string path = dir.Join("appended.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(path, text + extra, 0644));
  Ran r = RunArgs({"prove", "--export", path, "--seq", "9"});
  // Code 1 and not 2, because a proof over six leaves was made and printed before the comparison
  // with the head failed.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("head-check: FAILED\n"));
  EXPECT_THAT(r.err, HasSubstr("(tree size 6), but the signed tree head commits to "));
  EXPECT_THAT(r.err, HasSubstr("(tree size 5): the export was altered after signing"));
}

TEST(ProveCommand, OneEntryExportHasNullSiblings) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("one.jsonl");
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(1), .pre_anchor = true};
  ASSERT_TRUE(base::fs::WriteFile(path, gen::BuildExport(spec), 0644));
  Ran r = RunArgs({"prove", "--export", path, "--seq", "1", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A lone leaf has no neighbours to hash with, and the lists are written as null, not as empty
  // arrays.
  EXPECT_THAT(r.out, HasSubstr("\"siblings\": null,\n    \"self_siblings\": null,"));
}

}  // namespace
}  // namespace tevu::tevuctl
