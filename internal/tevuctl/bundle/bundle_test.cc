/*
 * Drives the sign, verify and show subcommands of `tevuctl bundle` through RunArgs and compares
 * exit codes, output and error text with expected strings. The fixture gives each test its own
 * temporary directory holding a rules file, a key directory and a keygen seed pair, and its Sign
 * helper writes the envelope that later commands read back. Exit code 1 stands for a bundle or
 * rule set that is turned down, an unreadable envelope included, and 2 for bad usage or input. The
 * text is matched literally, so rewording a message or changing a column width means updating the
 * expectations here.
 */
#include "internal/policy/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/policy/envelope.h"
#include "internal/signing/file_store.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::bundle {
namespace {

using base::testing::TempDir;
using testing::Ran;
using testing::RunArgs;

// The order matters to the tests: pay-cap comes first here, yet the signed envelope lists
// deny-rest first, and later tests index its rules by that order. Only pay-cap sets max_tier and
// an approval threshold, so deny-rest shows what the commands print for fields left out.
constexpr std::string_view kRules =
    R"([{"rule_id":"pay-cap","capability":"payments.send","max_tier":2,"allow":true,
         "require_human_approval_above_usd":100},
        {"rule_id":"deny-rest","capability":"*","allow":false,"deny_reason":"not listed"}])";

// Holds two independent keys: one in the directory keys_, known under the id its store gave it,
// and one in the seed file seed_, known under an id derived from its public half. Tests use one as
// the signer and the other as the stranger. GoogleTest builds a new fixture per test, so no
// envelope or changed mode carries over.
class BundleTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on the paths and
  // on dir_key_id_ being filled in.
  void SetUp() override {
    Write(rules_, kRules, 0644);
    // A key directory with one key, and its public half in a file.
    ASSERT_TRUE(base::fs::Mkdir(keys_, 0700));
    // The directory is still empty at this point. Opening the store and asking for its active key
    // is what puts a key there, which `--keys` needs, since the commands refuse a directory
    // without .key files.
    auto store = signing::NewFileStore({.dir = keys_, .fs = fsutil::RealFileSystem()});
    ASSERT_TRUE(store) << store.error().Message();
    auto active = (*store)->Active(nullptr);
    ASSERT_TRUE(active);
    dir_key_id_ = (*active)->KeyID();
    // The public half is written as a line of hex, one of the forms `--key` accepts for verify and
    // show.
    Write(dir_pub_, base::encoding::HexEncode((*active)->PublicKey()) + "\n", 0644);
    // A seed file and its public half, as keygen writes them.
    Ran kg = RunArgs({"keygen", "--out", seed_, "--pub", seed_pub_});
    ASSERT_EQ(kg.code, 0) << kg.err;
  }

  // Returns void because ASSERT_TRUE can only be used in a void function. A failure ends this
  // helper alone: the calling test is marked failed but carries on with its next statement.
  static void Write(const std::string& path, std::string_view data, uint32_t mode) {
    ASSERT_TRUE(base::fs::WriteFile(path, data, mode));
    // Creation modes are narrowed by the umask and do not alter a file that already exists, so the
    // mode is set again explicitly. Tests that depend on exact permission bits need this.
    ASSERT_TRUE(base::fs::Chmod(path, mode));
  }

  // Signs rules_ into env_ as version 3; the caller adds the key choice and any further flags. The
  // fixed issue time has a fraction of a second, so that tests can see where it is kept and where
  // it is dropped.
  Ran Sign(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "bundle", "sign",  "--rules", rules_,        "--version",
        "3",      "--out", env_,      "--issued-at", "2026-03-01T10:00:00.25Z"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunArgs(args);
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // declaration order.
  TempDir dir_;
  std::string rules_ = dir_.Join("rules.json");
  std::string keys_ = dir_.Join("keys");
  std::string dir_pub_ = dir_.Join("dir.pub");
  std::string seed_ = dir_.Join("seed.hex");
  std::string seed_pub_ = dir_.Join("seed.pub");
  std::string env_ = dir_.Join("bundle.json");
  // Taken from the store in SetUp, not computed from the public key, so it differs from the id the
  // same key gets when given by file.
  std::string dir_key_id_;
};

TEST_F(BundleTest, SignVerifyShowWithAKeyDirectory) {
  Ran s = Sign({"--keys", keys_});
  ASSERT_EQ(s.code, 0) << s.err;
  // The bundle id is read back from the written envelope, since the test has no fixed value for
  // it. This also shows that what sign printed agrees with what it wrote.
  base::Result<policy::Envelope> env = policy::LoadEnvelope(env_, fsutil::RealFileSystem());
  ASSERT_TRUE(env);
  EXPECT_EQ(s.out, "wrote " + env_ + "\nbundle:    " + env->bundle_id +
                       "\nversion:   3\nengine:    tevu-policy/1\nkey:       " + dir_key_id_ +
                       " (ed25519)\nrules:     2\n");

  // The text summary prints whole seconds: 10:00:00.25Z at signing appears as 10:00:00Z. The JSON
  // summary of sign keeps the fraction.
  Ran v = RunArgs({"bundle", "verify", "--bundle", env_, "--keys", keys_});
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out, "bundle:    " + env->bundle_id +
                       "\nversion:   3\nengine:    tevu-policy/1\nissued at: "
                       "2026-03-01T10:00:00Z\nkey:       " +
                       dir_key_id_ + " (ed25519)\nrules:     2\nresult:    OK\n");

  Ran show = RunArgs({"bundle", "show", "--bundle", env_, "--keys", keys_});
  ASSERT_EQ(show.code, 0) << show.err;
  // Checks the defaults as well as the set values. deny-rest has no max_tier and shows `*`, while
  // pay-cap's 2 becomes R2; its threshold of 100 prints as 100.00 and the absent dual control
  // threshold as 0.00.
  EXPECT_NE(show.out.find("verified:  OK\nrules:     2\n"
                          "rule                         capability         allow     max tier   "
                          "approval / dual control / step-up\n"
                          "deny-rest                    *                  false     *          "
                          "approval>0.00 dual>0.00 step-up=false\n"
                          "pay-cap                      payments.send      true      R2         "
                          "approval>100.00 dual>0.00 step-up=false\n"),
            std::string::npos)
      << show.out;

  // A key given by file is known only under its derived id.
  Ran by_file = RunArgs({"bundle", "verify", "--bundle", env_, "--key", dir_pub_});
  // The key itself is the right one, but the envelope carries the directory's id and the one-key
  // store answers only to the derived id. The lookup finds nothing, which is a refusal (1) and not
  // a usage error (2).
  EXPECT_EQ(by_file.code, 1);
  EXPECT_TRUE(by_file.err.starts_with(
      "tevuctl bundle: refused (unknown key id): policy: bundle refused (unknown key id): "))
      << by_file.err;
}

TEST_F(BundleTest, SignAndVerifyWithKeyFilesAndJson) {
  Ran s = Sign({"--key", seed_, "--json"});
  ASSERT_EQ(s.code, 0) << s.err;
  base::Result<policy::Envelope> env = policy::LoadEnvelope(env_, fsutil::RealFileSystem());
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->key_id.starts_with("ed25519-"));
  // The whole document is compared, so the alphabetical key order, the two-space indent and the
  // final newline are all part of the expected output.
  EXPECT_EQ(s.out, "{\n  \"algorithm\": \"ed25519\",\n  \"bundle_id\": \"" + env->bundle_id +
                       "\",\n  \"engine_version\": \"tevu-policy/1\",\n  \"issued_at\": "
                       "\"2026-03-01T10:00:00.25Z\",\n  \"key_id\": \"" +
                       env->key_id + "\",\n  \"ok\": true,\n  \"out\": \"" + env_ +
                       "\",\n  \"rules\": 2,\n  \"schema\": \"tevu.policy-bundle/v1\",\n  "
                       "\"version\": 3\n}\n");

  // Version 3 is accepted over a current version of 2. The rollback test covers the other side of
  // the limit, where the current version is already 3.
  Ran v = RunArgs({"bundle", "verify", "--bundle", env_, "--key", seed_pub_, "--current-version",
                   "2", "--json"});
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_NE(v.out.find("\"current_version\": 2,\n  \"engine_version\""), std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("\"path\": \"" + env_ + "\""), std::string::npos);

  Ran json = RunArgs({"bundle", "show", "--bundle", env_, "--key", seed_pub_, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // With --json, show prints the envelope in its marshalled form and adds nothing, so the output
  // equals MarshalEnvelope byte for byte.
  EXPECT_EQ(json.out, *policy::MarshalEnvelope(&*env));

  // The seed is not a public key.
  Ran wrong = RunArgs({"bundle", "verify", "--bundle", env_, "--key", dir_.Join("rules.json")});
  // The rules file can be read but does not parse as a key, so the failure comes from the key
  // argument and exits with 2 before the bundle is judged.
  EXPECT_EQ(wrong.code, 2);
  EXPECT_TRUE(wrong.err.starts_with("tevuctl bundle verify: key file " + dir_.Join("rules.json") +
                                    " is not a public key (verify takes the public half; sign "
                                    "takes the seed): "))
      << wrong.err;
}

// A seed is refused as what it is, whatever its mode: beside its .pub, and
// alone when it is the seed of the key the bundle is signed with. A public
// key that is not the signer's stays an unknown key.
TEST_F(BundleTest, ASeedGivenAsTheKeyIsNamedWhateverItsMode) {
  ASSERT_EQ(Sign({"--key", seed_}).code, 0);
  // keygen was told to write the public half to seed.pub, whereas the neighbour looked for is the
  // key path plus `.pub`, here seed.hex.pub. The copy creates that neighbour.
  Write(seed_ + ".pub", *base::fs::ReadFile(seed_pub_), 0644);
  const std::string alone = dir_.Join("alone.hex");
  // This copy has no `.pub` beside it and is readable by everyone, so neither a neighbour nor a
  // private-looking mode can give it away. What remains is that its public half matches the
  // bundle's signer.
  Write(alone, *base::fs::ReadFile(seed_), 0644);
  const std::string copy = dir_.Join("public-copy");
  // The reverse case: a public key with the mode usual for a private one, which must still be
  // accepted.
  Write(copy, *base::fs::ReadFile(seed_pub_), 0600);
  // A seed is no less one for a public key's name.
  const std::string named = dir_.Join("signing.pub");
  Write(named, *base::fs::ReadFile(seed_), 0600);
  Write(named + ".pub", *base::fs::ReadFile(seed_pub_), 0644);
  // Both actions take the same key argument and must give the same answers, differing only in the
  // action named in the message.
  for (const char* action : {"verify", "show"}) {
    SCOPED_TRACE(action);
    const std::string prefix = std::string("tevuctl bundle ") + action + ": ";
    Ran beside = RunArgs({"bundle", action, "--bundle", env_, "--key", seed_});
    EXPECT_EQ(beside.code, 2);
    EXPECT_EQ(beside.out, "");
    EXPECT_EQ(beside.err,
              prefix + seed_ + " is a private key file (the seed of the public key in " + seed_ +
                  ".pub, as keygen writes them), not a public key; pass " + seed_ + ".pub\n");
    Ran lone = RunArgs({"bundle", action, "--bundle", env_, "--key", alone});
    EXPECT_EQ(lone.code, 2);
    EXPECT_EQ(lone.out, "");
    // The wording differs from the case above because no public key file was found to point at.
    // The message names the place where keygen puts it by default.
    EXPECT_EQ(lone.err, prefix + alone +
                            " holds a private Ed25519 seed (the file keygen writes to --out), not "
                            "a public key; pass the public key file keygen wrote beside it (--pub, "
                            "by default " +
                            alone + ".pub)\n");
    Ran as_pub = RunArgs({"bundle", action, "--bundle", env_, "--key", named});
    EXPECT_EQ(as_pub.code, 2);
    EXPECT_EQ(as_pub.out, "");
    EXPECT_EQ(as_pub.err,
              prefix + named + " is a private key file (the seed of the public key in " + named +
                  ".pub, as keygen writes them), not a public key; pass " + named + ".pub\n");
    // The public key, readable by its owner only under another name, verifies.
    EXPECT_EQ(RunArgs({"bundle", action, "--bundle", env_, "--key", copy}).code, 0);
    Ran other = RunArgs({"bundle", action, "--bundle", env_, "--key", dir_pub_});
    // A valid public key that did not sign the bundle gets the ordinary refusal. The search for
    // `private` makes sure that it is not mistaken for a seed.
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err.find("private"), std::string::npos) << other.err;
  }
}

TEST_F(BundleTest, RefusalsCarryTheirCheckNames) {
  ASSERT_EQ(Sign({"--key", seed_}).code, 0);
  base::Result<std::string> text = base::fs::ReadFile(env_);
  ASSERT_TRUE(text);

  // The current version equals the bundle's own version, 3. Equal counts as rollback, so a bundle
  // must be strictly newer than the one in force.
  Ran rollback =
      RunArgs({"bundle", "verify", "--bundle", env_, "--key", seed_pub_, "--current-version", "3"});
  EXPECT_EQ(rollback.code, 1);
  EXPECT_TRUE(rollback.err.starts_with(
      "tevuctl bundle: refused (rollback): policy: bundle refused (rollback): "));

  // A flipped signature byte.
  std::string tampered = *text;
  // Thirteen is the length of the searched text `"signature":"`, so sig lands on the first
  // character of the value.
  size_t sig = tampered.find("\"signature\":\"") + 13;
  // The choice between two letters guarantees a change: an `A` becomes `B`, and anything else
  // becomes `A`. The envelope still parses, so the failure is reported as a bad signature and not
  // as a malformed envelope.
  tampered[sig] = tampered[sig] == 'A' ? 'B' : 'A';
  const std::string bad = dir_.Join("tampered.json");
  Write(bad, tampered, 0600);
  Ran badsig = RunArgs({"bundle", "show", "--bundle", bad, "--key", seed_pub_});
  EXPECT_EQ(badsig.code, 1);
  EXPECT_TRUE(badsig.err.starts_with(
      "tevuctl bundle: refused (bad signature): policy: bundle refused (bad signature): "))
      << badsig.err;
  // Nothing of an unverified envelope may reach the output, not even its summary.
  EXPECT_EQ(badsig.out, "");

  // The rules file is valid JSON but an array, not an envelope. With --json the refusal is
  // reported as a document on standard output, with the failed check under `check`.
  Ran garbage_json =
      RunArgs({"bundle", "verify", "--bundle", rules_, "--key", seed_pub_, "--json"});
  EXPECT_EQ(garbage_json.code, 1);
  EXPECT_TRUE(
      garbage_json.out.starts_with("{\n  \"check\": \"malformed envelope\",\n  \"error\": "))
      << garbage_json.out;

  Ran missing =
      RunArgs({"bundle", "verify", "--bundle", dir_.Join("none"), "--key", seed_pub_, "--json"});
  // A bundle that cannot be opened exits with 1 like the other refusals here, and is told apart by
  // its check name, `io`.
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with("{\n  \"check\": \"io\",\n  \"error\": "));
  EXPECT_TRUE(
      missing.out.ends_with("\"ok\": false,\n  \"path\": \"" + dir_.Join("none") + "\"\n}\n"))
      << missing.out;
}

// A signature proves who issued the rules, not that they are the bundle the
// envelope names: envelopes re-signed with the test key over edited rules are
// refused under the compile check.
TEST_F(BundleTest, VerifyAndShowRefuseRulesThatDoNotCompileToTheBundleID) {
  ASSERT_EQ(Sign({"--keys", keys_}).code, 0);
  base::Result<policy::Envelope> good = policy::LoadEnvelope(env_, fsutil::RealFileSystem());
  ASSERT_TRUE(good) << good.error().Message();
  auto store = signing::NewFileStore({.dir = keys_, .fs = fsutil::RealFileSystem()});
  ASSERT_TRUE(store) << store.error().Message();
  auto signer = (*store)->Active(nullptr);
  ASSERT_TRUE(signer) << signer.error().Message();
  // Copies the good envelope, swaps its rules and seals it again with the directory's own key. The
  // bundle id is left as it was, so the signature is valid and only the comparison of rules and id
  // can fail.
  auto resign = [&](const std::string& name, std::vector<policy::Rule> rules) {
    policy::Envelope env = *good;
    env.rules = std::move(rules);
    EXPECT_TRUE(env.Seal(signer->get()));
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(policy::WriteEnvelope(path, env, fsutil::RealFileSystem()));
    return path;
  };

  // One threshold raised, the old bundle id kept.
  std::vector<policy::Rule> edited = good->rules;
  // Guards the index used on the next line: pay-cap is second in the envelope, although it is
  // first in kRules.
  ASSERT_EQ(edited[1].rule_id, "pay-cap");
  edited[1].require_human_approval_above_usd = 5000;
  // Compiling the edited rules gives the id they really have, which the error message quotes. The
  // inequality checked below proves that raising the threshold from 100 to 5000 changes the id;
  // without it the case would test nothing.
  base::Result<policy::Bundle> edited_bundle = policy::Compile(edited);
  ASSERT_TRUE(edited_bundle);
  ASSERT_NE(edited_bundle->BundleID(), good->bundle_id);
  // Two rules under one id, which the engine refuses to compile.
  policy::Rule twice{.rule_id = "pay-cap", .capability = "payments.send", .allow = true};
  struct Case {
    const char* label;
    std::string path;
    std::string error;
  } cases[] = {
      {"other bundle id", resign("edited.json", edited),
       "policy: bundle refused (compile): bundle id \"" + good->bundle_id +
           "\" does not name these rules; the rules compile to \"" + edited_bundle->BundleID() +
           "\""},
      {"rules that do not compile", resign("duplicate.json", {twice, twice}),
       "policy: bundle refused (compile): policy: compile bundle " + good->bundle_id +
           ": policy: duplicate rule id \"pay-cap\""},
  };
  for (const Case& c : cases) {
    for (const char* action : {"verify", "show"}) {
      SCOPED_TRACE(std::string(c.label) + ", " + action);
      Ran text = RunArgs({"bundle", action, "--bundle", c.path, "--keys", keys_});
      EXPECT_EQ(text.code, 1);
      // The comparison is exact, so the text also shows that no second line follows. Refusals of a
      // bundle carry the prefix without the action, unlike usage errors, which name verify or
      // show.
      EXPECT_EQ(text.err, "tevuctl bundle: refused (compile): " + c.error + "\n");
      EXPECT_EQ(text.out, "");

      std::string quoted = c.error;
      // Escapes the quotes as JSON does. Inserting a backslash moves the quote one place on, so
      // the search resumes two places later: in `a"b` the quote at 1 moves to 2 and the search
      // goes on from 3. A step of one would find the same quote again and never end.
      for (size_t at = 0; (at = quoted.find('"', at)) != std::string::npos; at += 2) {
        quoted.insert(at, "\\");
      }
      Ran json = RunArgs({"bundle", action, "--bundle", c.path, "--keys", keys_, "--json"});
      EXPECT_EQ(json.code, 1);
      EXPECT_EQ(json.out, "{\n  \"check\": \"compile\",\n  \"error\": \"" + quoted +
                              "\",\n  \"ok\": false,\n  \"path\": \"" + c.path + "\"\n}\n");
      // In JSON mode the report goes to standard output alone.
      EXPECT_EQ(json.err, "");
    }
  }

  // The envelope as signed still passes both.
  for (const char* action : {"verify", "show"}) {
    SCOPED_TRACE(action);
    Ran ok = RunArgs({"bundle", action, "--bundle", env_, "--keys", keys_});
    EXPECT_EQ(ok.code, 0) << ok.err;
    Ran json = RunArgs({"bundle", action, "--bundle", env_, "--keys", keys_, "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
  }
}

TEST_F(BundleTest, SeedFileSharedWithGroupOrOthersIsRefused) {
  // Each mode adds at least one bit for group or others, reading in the first three and group
  // writing in 0620. One such bit is enough for refusal.
  for (uint32_t mode : {0644u, 0640u, 0604u, 0620u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(base::fs::Chmod(seed_, mode));
    Ran s = Sign({"--key", seed_});
    EXPECT_EQ(s.code, 2);
    // The path appears twice because BundleKeys wraps the error with the file it was reading and
    // ReadPrivateKeyFile names the file again beside its mode.
    EXPECT_EQ(s.err, base::text::Sprintf("tevuctl bundle sign: read key file %s: signing: key "
                                         "material permissions are too open: %s is mode %04o, "
                                         "want 0600\n",
                                         seed_, seed_, mode));
    // Meaningful only while no signing has succeeded in this test, which is why the accepted mode
    // is tried after the loop.
    EXPECT_FALSE(base::fs::Stat(env_));
  }
  // 0400 is stricter than the 0600 the message asks for and is accepted, since only the group and
  // other bits are looked at.
  ASSERT_TRUE(base::fs::Chmod(seed_, 0400));
  EXPECT_EQ(Sign({"--key", seed_}).code, 0);
}

TEST_F(BundleTest, UsageAndInputErrors) {
  TempDir empty;
  Write(dir_.Join("empty.json"), "[]", 0644);
  Write(dir_.Join("null.json"), "null", 0644);
  Write(dir_.Join("extra.json"), R"([{"rule_id":"r","capability":"*","allow":true,"tier":1}])",
        0644);
  struct Case {
    // The full command line, followed by the exit code and the start of the error text. A prefix
    // is enough where the tail comes from a parser; an empty prefix matches any text, so that case
    // checks the code only.
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  };
  // Leaves out --rules and the key choice, so each case adds exactly the part it wants to get
  // wrong. All of them share env_ as the output, which makes the single check after the loop cover
  // every case.
  const std::string base_sign[] = {"bundle", "sign", "--out", env_, "--version", "1"};
  auto sign = [&](std::vector<std::string> extra) {
    std::vector<std::string> a(std::begin(base_sign), std::end(base_sign));
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Version 0 is reported as missing because it is also the flag's default, while -1 already fails
  // when the unsigned flag is parsed. `[]` and `null` are both valid JSON and both count as
  // holding no rules.
  const Case cases[] = {
      {{"bundle"}, 2, "tevuctl bundle: expected sign, verify or show\n"},
      {{"bundle", "list"}, 2, "tevuctl bundle: unknown subcommand \"list\"\n"},
      {{"bundle", "sign", "--rules", rules_, "--out", env_, "--version", "0", "--keys", keys_},
       2,
       "tevuctl bundle sign: --rules, --version and --out are required\n"},
      {sign({"--rules", rules_, "--key", seed_, "--keys", keys_}), 2,
       "tevuctl bundle sign: --keys and --key are mutually exclusive\n"},
      {sign({"--rules", rules_}), 2,
       "tevuctl bundle sign: one of --keys <dir> or --key <file> is required\n"},
      {sign({"--rules", rules_, "--keys", empty.path()}), 2,
       "tevuctl bundle sign: key directory " + empty.path() +
           " holds no .key files; a verify must not mint a key it did not find\n"},
      {sign({"--rules", dir_.Join("empty.json"), "--keys", keys_}), 2,
       "tevuctl bundle sign: rules file " + dir_.Join("empty.json") + " holds no rules\n"},
      {sign({"--rules", dir_.Join("null.json"), "--keys", keys_}), 2,
       "tevuctl bundle sign: rules file " + dir_.Join("null.json") + " holds no rules\n"},
      {sign({"--rules", dir_.Join("extra.json"), "--keys", keys_}), 2,
       "tevuctl bundle sign: rules file " + dir_.Join("extra.json") +
           " is not a rule array: json: unknown field \"tier\""},
      {sign({"--rules", rules_, "--keys", keys_, "--issued-at", "yesterday"}), 2,
       "tevuctl bundle sign: --issued-at: "},
      {{"bundle", "sign", "--version", "-1"}, 2, ""},
      {{"bundle", "verify", "--key", seed_pub_},
       2,
       "tevuctl bundle verify: --bundle is required\n"},
      {{"bundle", "show", "--keys", keys_}, 2, "tevuctl bundle show: --bundle is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::text::Join(c.args, " "));
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
  // Nothing was minted into the empty directory, and nothing was written.
  EXPECT_TRUE(base::fs::ReadDir(empty.path())->empty());
  // Holds because sign writes its output as the last step after every check, so a refused command
  // leaves no partial file.
  EXPECT_FALSE(base::fs::Stat(env_));

  Ran help = RunArgs({"bundle", "help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with(
      "tevuctl bundle - signed policy bundles\n\nusage:\n"
      "  tevuctl bundle sign   --rules <file> --version <n> --out <file>\n"
      "                        (--key <private-key-file> | --keys <key-dir>)\n"));
  EXPECT_TRUE(help.out.ends_with("\nexit codes: 0 verified, 1 refused, 2 usage or I/O error.\n"));
  // Asking for help is a success, even though the required --bundle is absent.
  EXPECT_EQ(RunArgs({"bundle", "verify", "-h"}).code, 0);
}

TEST_F(BundleTest, SignNamesTheRuleTheFieldAndTheValueOfAMistypedRule) {
  struct Case {
    std::string rules;
    std::string err;
  };
  // Rules are counted from 1, and the id follows in brackets only when it is a string: a rule_id
  // of 7 gives plain `rule 1`. MAX_TIER shows that field names match without regard to case and
  // are echoed as typed. The last cases concern the array itself, so they name no rule.
  const Case cases[] = {
      {R"([{"rule_id":"pay-small","capability":"pay","max_tier":"R3","allow":true}])",
       ": rule 1 (\"pay-small\"): max_tier is \"R3\", where a number 0 to 4 (0 for R0 "
       "up to 4 for R4) is expected"},
      {R"([{"rule_id":"a","capability":"*","allow":true},{"capability":"x","MAX_TIER":2.5}])",
       ": rule 2: MAX_TIER is 2.5, where a number 0 to 4 (0 for R0 up to 4 for R4) is "
       "expected"},
      {R"([{"rule_id":"a","capability":"*","allow":"yes"}])",
       ": rule 1 (\"a\"): allow is \"yes\", where true or false is expected"},
      {R"([{"rule_id":7,"capability":"*","allow":true}])",
       ": rule 1: rule_id is 7, where a string is expected"},
      {R"(["pay-small"])", ": rule 1 is \"pay-small\", where a rule object is expected"},
      {R"({"rule_id":"a","capability":"*","allow":true})",
       " is not a rule array: the file holds an object, where an array of rule objects "
       "is expected"},
      {R"([{"rule_id":"a","capability":"*","allow":true}]])",
       " is not a rule array: trailing data after the rule array"},
      {R"([{"rule_id":"a","capability":"*","allow":true}] [])",
       " is not a rule array: trailing data after the rule array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // Replaces the fixture's rules file, so every case is signed from the same path and the
    // expected message differs only in its tail.
    Write(rules_, c.rules, 0644);
    Ran s = Sign({"--keys", keys_});
    EXPECT_EQ(s.code, 2);
    // Each refusal names the rules file it read.
    EXPECT_EQ(s.err, "tevuctl bundle sign: rules file " + rules_ + c.err + "\n");
    EXPECT_FALSE(base::fs::Stat(env_));
  }
  // White space after the array is no trailing data.
  Write(rules_, "[{\"rule_id\":\"a\",\"capability\":\"*\",\"allow\":true}]\n \t\r\n", 0644);
  Ran s = Sign({"--keys", keys_});
  EXPECT_EQ(s.code, 0) << s.err;
}

TEST_F(BundleTest, SignRefusesRulesThePolicyEngineRejects) {
  // Both rules are well formed and so pass the parser. The repeated id is found only when the
  // rules are compiled for signing, which is why the exit code is 1 and not the 2 of a mistyped
  // file.
  Write(
      rules_,
      R"([{"rule_id":"a","capability":"*","allow":true},{"rule_id":"a","capability":"x","allow":true}])",
      0644);
  Ran s = Sign({"--keys", keys_});
  EXPECT_EQ(s.code, 1);
  EXPECT_TRUE(s.err.starts_with("tevuctl bundle sign: ")) << s.err;
  EXPECT_FALSE(base::fs::Stat(env_));
}

// Signing reads the key directory and writes the envelope through the
// command's file system, and verify reads both back through it: with the
// keys held in memory only, the envelope is written there, nothing reaches
// the disk, and it verifies there.
TEST_F(BundleTest, SignAndVerifyRunWhollyOnTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll(keys_, 0700));
  // The copy has to come before the removal below. Once the directory is gone from the disk, a
  // command that went past the given file system would find no keys and fail.
  for (const auto& [name, data] : base::testing::ReadTree(keys_)) {
    ASSERT_TRUE(fsutil::WriteFile(base::fs::Join(keys_, name), data, 0600, mem)) << name;
  }
  ASSERT_TRUE(base::fs::RemoveAll(keys_));
  // The rules are read where the command reads named files, beside the
  // envelope it writes.
  ASSERT_TRUE(fsutil::WriteFile(rules_, kRules, 0644, mem));

  Ran s = RunArgs({"bundle", "sign", "--rules", rules_, "--version", "3", "--out", env_,
                   "--issued-at", "2026-03-01T10:00:00.25Z", "--keys", keys_},
                  "", mem);
  ASSERT_EQ(s.code, 0) << s.err;
  // Asks the real disk, not the memory file system, to show that the envelope did not land there
  // under the same path.
  EXPECT_FALSE(base::fs::Lstat(env_));
  // If the envelope is absent, the empty string makes the parse fail and the next assertion
  // reports it, instead of an empty optional being dereferenced.
  base::Result<policy::Envelope> env = policy::ParseEnvelope(mem.Contents(env_).value_or(""));
  ASSERT_TRUE(env) << env.error().Message();
  // The same id as on disk shows that the copied key was loaded and no new one was minted in
  // memory.
  EXPECT_EQ(env->key_id, dir_key_id_);
  EXPECT_EQ(env->version, 3u);

  Ran v = RunArgs({"bundle", "verify", "--bundle", env_, "--keys", keys_}, "", mem);
  EXPECT_EQ(v.code, 0) << v.err;
}

}  // namespace
}  // namespace tevu::tevuctl::bundle
