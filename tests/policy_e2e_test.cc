// The bundle and simulate commands as an operator runs them: the built binary
// over a key directory, key files, a journal directory and an export, its
// output, its exit codes and the files it leaves untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/signing/file_store.h"
#include "internal/simulate/fixture_test.h"
#include "internal/verifier/testing/export_writer.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

// Every file under `root` (or `root` itself) with the SHA-256 of its bytes.
std::map<std::string, std::string> HashTree(const std::string& root) {
  // Keyed by path, so comparing two maps shows a file added, removed or changed. Only regular
  // files count; directories and modes leave no trace in the result.
  std::map<std::string, std::string> out;
  auto add = [&out](const std::filesystem::path& p) {
    base::Result<std::string> data = base::fs::ReadFile(p.string());
    EXPECT_TRUE(data) << p;
    // An unreadable file fails the test and is then hashed as empty, so the walk goes on to the
    // rest.
    out[p.string()] = base::encoding::HexEncode(base::crypto::Sha256(data ? *data : ""));
  };
  // A directory iterator cannot be opened on a plain file, so that case is handled first.
  if (std::filesystem::is_regular_file(root)) {
    add(root);
    return out;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) add(e.path());
  }
  return out;
}

class PolicyE2ETest : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args) { return RunBinary(TevuctlPath(), args); }
  static void Write(const std::string& path, std::string_view data, uint32_t mode = 0644) {
    ASSERT_TRUE(base::fs::WriteFile(path, data, mode));
    // The mode given at creation is reduced by the umask, and a file that already exists keeps its
    // old one; the explicit change makes it exact. A failed assertion leaves only this helper, and
    // the calling test goes on.
    ASSERT_TRUE(base::fs::Chmod(path, mode));
  }
  base::testing::TempDir dir_;
};

TEST_F(PolicyE2ETest, SignVerifyShowAndRefusals) {
  const std::string rules = dir_.Join("rules.json");
  Write(rules, R"([{"rule_id":"pay","capability":"payments.send","max_tier":2,"allow":true}])");
  const std::string keys = dir_.Join("keys");
  ASSERT_TRUE(base::fs::Mkdir(keys, 0700));
  {
    // Nothing else is put into the directory before the first signing uses it as --keys. The block
    // lets go of the store before the child process opens the same place.
    auto store = signing::NewFileStore({.dir = keys, .fs = fsutil::RealFileSystem()});
    ASSERT_TRUE(store) << store.error().Message();
  }
  const std::string seed = dir_.Join("seed.hex");
  // The private seed goes to this path and its public half to the same path with ".pub" added,
  // which the verify commands below rely on.
  ASSERT_EQ(Run({"keygen", "--out", seed}).exit_code, 0);
  const std::string env = dir_.Join("bundle.json");

  Outcome sign =
      Run({"bundle", "sign", "--rules", rules, "--version", "3", "--out", env, "--keys", keys});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  Outcome v = Run({"bundle", "verify", "--bundle", env, "--keys", keys});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_TRUE(v.out.ends_with("result:    OK\n")) << v.out;
  Outcome show = Run({"bundle", "show", "--bundle", env, "--keys", keys});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  // The rule's numeric max_tier of 2 is shown as R2.
  EXPECT_NE(show.out.find("\npay                          payments.send      true      R2 "),
            std::string::npos)
      << show.out;

  // The directory's key given by file is known under another id.
  Outcome unknown = Run({"bundle", "verify", "--bundle", env, "--key", seed + ".pub"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("tevuctl bundle: refused (unknown key id): ")) << unknown.err;

  // Signed with the seed file, verified with its public half.
  const std::string env2 = dir_.Join("bundle2.json");
  ASSERT_EQ(
      Run({"bundle", "sign", "--rules", rules, "--version", "4", "--out", env2, "--key", seed})
          .exit_code,
      0);
  EXPECT_EQ(Run({"bundle", "verify", "--bundle", env2, "--key", seed + ".pub"}).exit_code, 0);
  // The same bundle that just verified is refused once version 4 is said to be current: an equal
  // version already counts as a rollback, so only a higher one can pass.
  Outcome rollback = Run({"bundle", "verify", "--bundle", env2, "--key", seed + ".pub",
                          "--current-version", "4", "--json"});
  EXPECT_EQ(rollback.exit_code, 1);
  EXPECT_TRUE(rollback.out.starts_with("{\n  \"check\": \"rollback\",\n")) << rollback.out;

  base::Result<std::string> text = base::fs::ReadFile(env2);
  ASSERT_TRUE(text);
  std::string tampered = *text;
  size_t at = tampered.find("\"payments.send\"");
  ASSERT_NE(at, std::string::npos);
  // The 15 characters are payments.send and its two quotes. The replacement has the same length
  // and differs in one letter, so the JSON stays well formed and only the signed content has
  // changed.
  tampered.replace(at, 15, "\"payments.sent\"");
  Write(env2, tampered);
  Outcome bad = Run({"bundle", "show", "--bundle", env2, "--key", seed + ".pub"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("tevuctl bundle: refused (")) << bad.err;
  // Even show, which only prints, must give out nothing from a bundle that fails its check.
  EXPECT_EQ(bad.out, "");

  // A seed readable by others is refused before it is read.
  ASSERT_TRUE(base::fs::Chmod(seed, 0644));
  Outcome open = Run({"bundle", "sign", "--rules", rules, "--version", "5", "--out",
                      dir_.Join("b3.json"), "--key", seed});
  // A key file that cannot be used exits 2, unlike a bundle that was read and refused, which exits
  // 1.
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_NE(open.err.find("is mode 0644, want 0600"), std::string::npos) << open.err;
}

TEST_F(PolicyE2ETest, SimulateWritesNothingToAJournalOrAnExport) {
  const std::string journal = dir_.Join("journal");
  // Under the change below, i-2 stays allowed because R1 is within the limit of pay-r1, and i-3
  // falls to the "*" rule. Only i-1, left at the fixture's tier, is newly denied, hence the count
  // of 1; the "*" rule does not rescue it.
  simulate::testing::WriteJournal(journal, {{.intent = "i-1", .at = 10},
                                            {.intent = "i-2", .tier = types::RiskTier::kR1},
                                            {.intent = "i-3", .capability = "crm"}});
  const std::string change = dir_.Join("change.json");
  Write(change, R"({"scenario_id":"cap-payments","change":{"policy_bundle":{"rules":[
      {"rule_id":"pay-r1","capability":"payments.send","max_tier":"R1","allow":true},
      {"rule_id":"rest","capability":"*","allow":true}]}}})");
  verifier::testing::GenSpec spec;
  spec.log_seed = verifier::testing::Seed('L');
  spec.pre_anchor = true;
  spec.entries = verifier::testing::Entries(2);
  const std::string export_path = dir_.Join("acme.jsonl");
  Write(export_path, verifier::testing::BuildExport(spec));
  // Taken after the last input is written, since the hash covers the whole directory: journal,
  // change file and export.
  const auto before = HashTree(dir_.path());

  Outcome j = Run({"simulate", "--journal", journal, "--change", change});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.err, "");
  EXPECT_NE(j.out.find("  newly denied                    1   "), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\n  1      i-1                payments.send        allowed   denied    "
                       "newly_denied "),
            std::string::npos)
      << j.out;

  // The same flag also accepts an export file. Here both entries are newly denied, and the warning
  // goes to standard error, which leaves the JSON on standard output whole.
  Outcome e = Run({"simulate", "--journal", export_path, "--change", change, "--json"});
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_TRUE(
      e.err.starts_with("tevuctl simulate: warning: the export verified against the key "
                        "embedded in the export itself;"));
  EXPECT_NE(e.out.find("\"newly_denied\": 2,"), std::string::npos) << e.out;

  EXPECT_EQ(HashTree(dir_.path()), before);
}

}  // namespace
}  // namespace tevu::testing
