// An examiner's road through the built binary: a pack built with the
// stand-alone verifier found beside the program or through TEVUVERIFY, checked
// offline, and an action bundle built and checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/sys/path.h"
#include "internal/journal/journal.h"
#include "internal/verifier/testing/export_writer.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
namespace gen = verifier::testing;

// Checks that evidence can be packed from a journal, an export and a public key, and then verified
// from the packed result. SetUp seals one record, reads it back and builds a one-entry export
// around the sequence and hash the store returned, so that journal and export describe the same
// action. One test packs into the same directory three times while changing where a verifier can
// be found; the other builds an archive and verifies it alone. The runs in the pack test depend on
// what the earlier ones left behind.
class EvidencePackCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = dir_.Join("journal");
    auto st = journal::NewFileStore(journal_, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    journal::AuditRecord r;
    r.intent.intent_id = "i-1";
    r.intent.tenant_id = "acme";
    r.intent.actor_id = "agent-7";
    r.intent.identity_source = "bearer";
    r.intent.capability = "payments.send";
    r.intent.tier = types::RiskTier::kR2;
    r.intent.amount_usd = 12.5;
    r.intent.requested_at = base::Time::Unix(1772359200, 0);
    r.decision.allowed = true;
    r.decision.reason = "allowed by rule r1";
    r.decision.decided_at = base::Time::Unix(1772359201, 0);
    r.policy_bundle_id = "pb_0123456789abcdef";
    r.sealed_at = base::Time::Unix(1772359202, 0);
    // Tier and amount are repeated here as well as the names, so that the request bound to the
    // record agrees with its intent in the fields both set.
    policy::Request req{.tenant_id = "acme",
                        .actor_id = "agent-7",
                        .capability = "payments.send",
                        .tier = types::RiskTier::kR2,
                        .amount_usd = 12.5};
    ASSERT_TRUE(journal::BindReplay(r, "bundlehash", req));
    ASSERT_TRUE((*st)->Record(r));
    // The record is read back because the export needs its sequence and hash as the store holds
    // them; the test sets neither itself.
    auto recs = (*st)->Records("acme", 0);
    ASSERT_TRUE(recs && recs->size() == 1);
    ASSERT_TRUE((*st)->Close());
    // The export is built without an embedded key. The matching public key is derived from the
    // same seed and written to its own file, which the commands receive through --pubkey.
    gen::GenSpec spec{.log_seed = gen::Seed('L'), .embed_key = false};
    gen::GenEntry e{.sequence = (*recs)[0].intent.sequence};
    e.intent_id = "i-1";
    e.grant_id = "";
    e.record_hash = (*recs)[0].record_hash;
    spec.entries = {e};
    // The anchor's tree size equals the number of entries, here one; adding entries to the spec
    // means raising it too.
    spec.anchors = {gen::GenAnchor{.tree_size = 1}};
    export_ = dir_.Join("export.jsonl");
    ASSERT_TRUE(base::fs::WriteFile(export_, gen::BuildExport(spec), 0644));
    pubkey_ = dir_.Join("ledger.pub");
    ASSERT_TRUE(base::fs::WriteFile(pubkey_, gen::PublicKeyHex(spec.log_seed), 0644));
  }

  // A file with `content`, executable.
  std::string Program(const std::string& path, const std::string& content) {
    EXPECT_TRUE(base::fs::WriteFile(path, content, 0755));
    // On POSIX a mode given at creation is narrowed by the umask, so the mode is set again
    // explicitly to make the file executable.
    EXPECT_TRUE(base::fs::Chmod(path, 0755));
    return path;
  }

  base::testing::TempDir dir_;
  std::string journal_, export_, pubkey_;
};

TEST_F(EvidencePackCliTest, PackCarriesTheVerifierBesideTheProgramOrNamedByTheVariable) {
  const std::string bin = dir_.Join("bin");
  ASSERT_TRUE(base::fs::Mkdir(bin));
  // Named as the system names programs, so that the copy runs and the
  // verifier beside it is found.
  const std::string suffix(base::sys::kExecutableSuffix);
  const std::string tevuctl = base::fs::Join(bin, "tevuctl" + suffix);
  // Running a copy from a directory of the test's own controls exactly which program lies beside
  // it.
  ASSERT_TRUE(base::fs::WriteFile(tevuctl, *base::fs::ReadFile(TevuctlPath()), 0755));
  ASSERT_TRUE(base::fs::Chmod(tevuctl, 0755));
  // A short script stands in for the verifier. Its text identifies its source when the packed
  // bytes are compared, and the test never runs it.
  const std::string beside = "#!/bin/sh\necho beside\n";
  Program(base::fs::Join(bin, "tevuverify" + suffix), beside);
  // PATH names a directory the test never creates, so no verifier can be found through it.
  const std::map<std::string, std::string> env = {{"PATH", dir_.Join("empty")}};

  const std::string pack = dir_.Join("pack");
  std::vector<std::string> args = {"evidence", "pack",  "--journal", journal_, "--export", export_,
                                   "--pubkey", pubkey_, "--out",     pack,     "--tenant", "acme"};
  Outcome built = RunBinary(tevuctl, args, {.env = env});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.out, "wrote evidence pack " + pack + " (13 files)\n");
  // Inside the pack the name carries no platform suffix, even where the program beside tevuctl has
  // one.
  EXPECT_EQ(*base::fs::ReadFile(base::fs::Join(pack, "verifier/tevuverify")), beside);
  EXPECT_THAT(*base::fs::ReadFile(base::fs::Join(pack, "MANIFEST.json")),
              HasSubstr("\"verifier_binary\": \"verifier/tevuverify\",\n  \"verifier_sha256\": "));

  const std::string named = Program(dir_.Join("named-verifier"), "#!/bin/sh\necho named\n");
  // Same arguments and same output directory, with the neighbour still in place: the file named by
  // TEVUVERIFY must win and replace the one packed before.
  Outcome again =
      RunBinary(tevuctl, args, {.env = {{"PATH", dir_.Join("empty")}, {"TEVUVERIFY", named}}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(*base::fs::ReadFile(base::fs::Join(pack, "verifier/tevuverify")),
            "#!/bin/sh\necho named\n");

  // Verification gets the pack and the public key, but neither the journal nor the export.
  Outcome checked =
      RunBinary(TevuctlPath(), {"evidence", "verify", "--pack", pack, "--pubkey", pubkey_});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("\nsidecar:               OK\nmanifest:              OK\n"));

  // Without any verifier the pack says so.
  Outcome none = RunBinary(TevuctlPath(), args, {.env = env});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "wrote evidence pack " + pack + " (12 files)\n");
  // The previous run left a verifier in this same directory, so packing again must also remove
  // what no longer belongs to the pack.
  EXPECT_FALSE(base::fs::Stat(base::fs::Join(pack, "verifier/tevuverify")));
}

TEST_F(EvidencePackCliTest, ActionBundleBuildsAndVerifies) {
  const std::string out = dir_.Join("bundle.tar.gz");
  Outcome built = RunBinary(
      TevuctlPath(), {"action-bundle", "build", "--journal", journal_, "--tenant", "acme", "--out",
                      out, "--export", export_, "--pubkey", pubkey_, "--revision", "abc123"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  // No timestamp or witness is passed, so both are reported as absent while integrity is still
  // verified. The revision is echoed and marked as the operator's own statement.
  EXPECT_EQ(built.out, "action bundle: " + out +
                           "\nrevision: abc123 (operator-supplied)\n"
                           "integrity: verified  tsa: absent  witness: absent\n");
  // The archive path is the sole input, so what the verdict needs has to be inside the bundle.
  Outcome checked = RunBinary(TevuctlPath(), {"action-bundle", "verify", "--archive", out});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("verdict: PASS (all 6 members hash-verified)\n"));
}

}  // namespace
}  // namespace tevu::testing
