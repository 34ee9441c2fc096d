/*
 * Runs the pack command in-process over the fixture's journal, export and key, then reads the
 * directory it wrote and runs the verify command on it. Both commands share one output path, so a
 * verify has something to judge only after a pack has run. Expected checksums are worked out
 * afresh from the files as read back, while the manifest is compared with literal text, so a
 * change to its layout shows as well as a change to its values.
 */
#include "internal/tevuctl/evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/evidencepack/manifest.h"
#include "internal/tevuctl/evidence_files.h"
#include "internal/tevuctl/evidence_fixture_test.h"

namespace tevu::tevuctl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Put;
using testing::Ran;
using testing::Read;
using testing::RunEnv;

// Hex SHA-256 in the form a SHA256SUMS line starts with, which lets the test rebuild that file
// from the pack's own bytes.
std::string Sha(std::string_view data) {
  return base::encoding::HexEncode(base::crypto::Sha256(data));
}

class EvidencePackTest : public testing::EvidenceFixture {
 protected:
  // The paths come from the fixture's SetUp. `extra` goes after the standard flags, so a test can
  // add to the command line without restating it.
  Ran Pack(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"evidence", "pack",  "--journal", journal_,
                                     "--export", export_, "--pubkey",  pubkey_,
                                     "--out",    out_,    "--tenant",  "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunEnv(args, env);
  }
  // Reads what Pack left in `out_`, with no environment variables set.
  Ran Verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"evidence", "verify", "--pack", out_, "--pubkey", pubkey_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunEnv(args);
  }
  std::string In(std::string_view name) const { return base::fs::Join(out_, name); }
  evidencepack::Manifest Manifest() const {
    base::Result<evidencepack::Manifest> m =
        base::json::Decode<evidencepack::Manifest>(Read(In("MANIFEST.json")));
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A
    // manifest that does not decode fails the test here and comes back empty, so the caller's
    // checks still run.
    EXPECT_TRUE(m);
    return m ? *m : evidencepack::Manifest{};
  }

  // Set while the fixture object is built, before SetUp runs; that works because `dir_` belongs to
  // the base class and already exists. Nothing is created at this path here.
  std::string out_ = dir_.Join("pack");
};

// In byte order, as the manifest and SHA256SUMS list them: capitals come before small letters, and
// "verifier/" before "verify.json" because 'i' sorts before 'y'. MANIFEST.json and SHA256SUMS are
// not among the names.
const std::vector<std::string> kPackFiles = {
    "DOES_NOT_PROVE.md", "README.txt",   "SCOPE.md",           "TRACE.md",
    "coverage.json",     "export.jsonl", "ledger.pub",         "proof-1.json",
    "records.jsonl",     "report.md",    "verifier/VERIFY.md", "verify.json"};

TEST_F(EvidencePackTest, PackOfVerifiedExportVerifiesOffline) {
  Ran r = Pack();
  ASSERT_EQ(r.code, 0) << r.err;
  // The count is that of the listed files, 12 as in kPackFiles, so the manifest and the checksum
  // file are not counted.
  EXPECT_EQ(r.out, base::text::Sprintf("wrote evidence pack %s (12 files)\n", out_));
  EXPECT_EQ(r.err, "");

  evidencepack::Manifest m = Manifest();
  EXPECT_EQ(m.schema, "tevu.evidence-pack/1");
  EXPECT_EQ(m.tenant_id, "acme");
  EXPECT_EQ(m.files, kPackFiles);
  EXPECT_EQ(m.verifier_binary, "tevuverify");
  EXPECT_EQ(m.verifier_sha256, "");
  EXPECT_EQ(m.does_not_cover, evidencepack::PackDoesNotCover());
  std::string manifest = Read(In("MANIFEST.json"));
  // An empty digest is left out of the text altogether, which decoding alone could not tell from
  // an empty string.
  EXPECT_THAT(manifest, Not(HasSubstr("verifier_sha256")));
  EXPECT_EQ(manifest,
            "{\n"
            "  \"schema\": \"tevu.evidence-pack/1\",\n"
            "  \"tenant_id\": \"acme\",\n"
            "  \"export_schema\": \"tevu.export/v1\",\n"
            "  \"records_schema\": \"tevu.records/v1\",\n"
            "  \"population\": \"journaled decisions for brokered+enforced tool calls in the "
            "supplied period. Calls that never hit the gateway, pass_through observation, evals, "
            "model behaviour and certification are out of this population.\",\n"
            "  \"does_not_cover\": [\n"
            "    \"evals\",\n"
            "    \"model_behavior\",\n"
            "    \"certification\",\n"
            "    \"unseen_calls\",\n"
            "    \"pass_through_is_not_enforced\",\n"
            "    \"independent_attestation_without_a_pinned_witness_or_tsa\"\n"
            "  ],\n"
            "  \"files\": [\n"
            "    \"DOES_NOT_PROVE.md\",\n"
            "    \"README.txt\",\n"
            "    \"SCOPE.md\",\n"
            "    \"TRACE.md\",\n"
            "    \"coverage.json\",\n"
            "    \"export.jsonl\",\n"
            "    \"ledger.pub\",\n"
            "    \"proof-1.json\",\n"
            "    \"records.jsonl\",\n"
            "    \"report.md\",\n"
            "    \"verifier/VERIFY.md\",\n"
            "    \"verify.json\"\n"
            "  ],\n"
            "  \"verifier_binary\": \"tevuverify\"\n"
            "}\n");

  std::string sums;
  // Each line is the digest, two spaces, the name and a line feed. Comparing the whole file also
  // pins the order and shows that no further name has a line.
  for (const std::string& f : kPackFiles) sums += Sha(Read(In(f))) + "  " + f + "\n";
  EXPECT_EQ(Read(In("SHA256SUMS")), sums);

  EXPECT_EQ(Read(In("export.jsonl")), Read(export_));
  EXPECT_EQ(Read(In("ledger.pub")), Read(pubkey_));
  EXPECT_EQ(Read(In("README.txt")), Read(In("DOES_NOT_PROVE.md")));
  std::string verify_json = Read(In("verify.json"));
  // Unlike MANIFEST.json, whose text above closes with a line feed, verify.json stops at its last
  // character.
  EXPECT_NE(verify_json.back(), '\n');
  EXPECT_THAT(verify_json, HasSubstr("\"ok\": true"));
  EXPECT_THAT(Read(In("coverage.json")), HasSubstr("\"schema\":\"tevu/coverage-attestation/1\""));
  EXPECT_THAT(Read(In("verifier/VERIFY.md")), HasSubstr("\nBuild: "));

  Ran v = Verify();
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.err, "");
  EXPECT_THAT(v.out, HasSubstr("\n--- json ---\n"));
  // The tail is matched as one string, so the two OK lines must follow the JSON's closing brace
  // directly, in this order, with nothing after them.
  EXPECT_TRUE(v.out.ends_with("}\nsidecar:               OK\nmanifest:              OK\n"))
      << v.out;
}

}  // namespace
}  // namespace tevu::tevuctl
