#include "internal/tevuctl/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/signing/signing.h"
#include "internal/tevuctl/evidence_fixture_test.h"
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

// Writes the named fixtures into a temporary directory.
class VerifyCommandTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, gen::FixtureContent(name), 0644));
    return path;
  }
  std::string PutText(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0644));
    return path;
  }
  base::testing::TempDir dir_;
};

TEST_F(VerifyCommandTest, ValidExportPassesEveryWay) {
  const std::string exp = Put("valid.jsonl");
  const std::string key = Put("log.pub");
  const std::string trust = Put("witness_trust.json");
  Ran supplied = RunArgs({"verify", "--export", exp, "--pubkey", key, "--witness-trust", trust,
                          "--require-independent"});
  EXPECT_EQ(supplied.code, 0) << supplied.out << supplied.err;
  EXPECT_THAT(supplied.out, HasSubstr("\nhead signature:        OK (against supplied public key; "
                                      "key provenance not verified)\n"));
  EXPECT_THAT(supplied.out,
              HasSubstr("\nresult:                PASS\n--- json ---\n{\n  \"path\": "));

  Ran embedded = RunArgs({"verify", "--export", exp});
  EXPECT_EQ(embedded.code, 0) << embedded.err;
  EXPECT_THAT(embedded.out,
              HasSubstr("OK (key embedded in the export: internal consistency only)"));
  // The second warning carries a lone colon for its label.
  EXPECT_THAT(embedded.out, HasSubstr("\nwarnings:              "));
  EXPECT_THAT(embedded.out, HasSubstr("\n:                      "));

  Ran not_independent = RunArgs({"verify", "--export", exp, "--require-independent", "--json"});
  EXPECT_EQ(not_independent.code, 1);
  EXPECT_TRUE(not_independent.out.starts_with("{\n  \"path\": ")) << not_independent.out;
}

// The tokens that `openssl ts` made for the verifier's tests.
std::string TsaFile(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  std::string root = dir != nullptr ? base::fs::Join(dir, "../../verifier/testdata")
                                    : std::string("internal/verifier/testdata");
  return base::fs::Join(base::fs::Join(root, "tsa"), name);
}

TEST_F(VerifyCommandTest, TimestampFromTrustedAuthorityIsIndependentEvidence) {
  base::Result<std::string> token = base::fs::ReadFile(TsaFile("good.tsr"));
  base::Result<std::string> time = base::fs::ReadFile(TsaFile("good.time"));
  ASSERT_TRUE(token && time);
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(5)};
  spec.anchors = {gen::GenAnchor{.tree_size = 3},
                  gen::GenAnchor{.tree_size = 5,
                                 .timestamp_token = base::encoding::Base64Encode(*token),
                                 .timestamp_time = time->substr(0, time->find('\n'))}};
  const std::string exp = PutText("tsa.jsonl", gen::BuildExport(spec));
  const std::string key = Put("log.pub");
  Ran r = RunArgs({"verify", "--export", exp, "--pubkey", key, "--tsa-roots", TsaFile("root.pem"),
                   "--require-independent"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("2 (2 verified, 1 external timestamps of which 1 independent, 0 "
                               "independent witnesses)"));
  Ran untrusted = RunArgs({"verify", "--export", exp, "--pubkey", key, "--tsa-roots",
                           TsaFile("other_root.pem"), "--require-independent"});
  EXPECT_EQ(untrusted.code, 1);
}

TEST_F(VerifyCommandTest, DefectsExitOne) {
  const std::string key = Put("log.pub");
  for (const char* name :
       {"changed_byte.jsonl", "reordered.jsonl", "broken_link.jsonl", "wrong_root.jsonl",
        "bad_head_sig.jsonl", "gap_no_tombstone.jsonl", "forged_witness.jsonl",
        "relabelled_log_id.jsonl", "foreign_algorithm.jsonl"}) {
    SCOPED_TRACE(name);
    Ran r = RunArgs({"verify", "--export", Put(name), "--pubkey", key});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr("\nresult:                FAIL\n"));
  }
  const std::string trust = Put("witness_trust.json");
  Ran self = RunArgs({"verify", "--export", Put("self_witness.jsonl"), "--pubkey", key,
                      "--witness-trust", trust, "--require-independent"});
  EXPECT_EQ(self.code, 1);
  Ran gap = RunArgs({"verify", "--export", Put("gap_tombstone.jsonl"), "--pubkey", key});
  EXPECT_EQ(gap.code, 0) << gap.out;
  EXPECT_THAT(gap.out, HasSubstr("\nresult:                OK with gaps (1 range(s) removed under "
                                 "retention: 3..4)\n"));
}

// A time in an export is RFC 3339 as written: a lax spelling is no time,
// whether it is signed (an entry's, whose leaf was taken over the instant it
// suggests) or not (the header's, a timestamp's, a witness's), and the export
// is refused naming its line, as text and as the JSON document.
TEST_F(VerifyCommandTest, TimesThatAreNotRFC3339AreMalformed) {
  struct Case {
    std::string name;
    std::string occurred_at;  // the entries' time the leaves are taken over
    std::string from, to;     // the text replaced in the export, and by what
    int line;                 // the line refused; 0 when the export passes
  };
  const Case cases[] = {
      {"canonical", "2026-03-01T09:01:00Z", "", "", 0},
      {"an offset", "2026-03-01T09:01:00+23:59", "", "", 0},
      {"one-digit hour", "2026-03-01T09:01:00Z", "2026-03-01T09:01:00Z", "2026-03-01T9:01:00Z", 2},
      {"comma before the fraction", "2026-03-01T09:01:02.25Z", "2026-03-01T09:01:02.25Z",
       "2026-03-01T09:01:02,25Z", 2},
      {"offset minute 60", "2026-03-01T09:01:00+01:00", "2026-03-01T09:01:00+01:00",
       "2026-03-01T09:01:00+00:60", 2},
      {"exported_at at offset hour 24", "2026-03-01T09:01:00Z", "2026-03-06T12:30:00Z",
       "2026-03-06T12:30:00+24:00", 1},
      {"timestamp time at offset hour 24", "2026-03-01T09:01:00Z", "2026-03-06T11:00:01Z",
       "2026-03-06T11:00:01+24:00", 5},
      {"witness signed_at at offset hour 24", "2026-03-01T09:01:00Z", "2026-03-06T11:00:02Z",
       "2026-03-06T11:00:02+24:00", 5},
      {"witness signed_at one-digit hour", "2026-03-01T09:01:00Z", "2026-03-06T11:00:02Z",
       "2026-03-06T1:00:02Z", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
    for (gen::GenEntry& e : spec.entries) e.occurred_at = c.occurred_at;
    spec.anchors = {gen::GenAnchor{
        .tree_size = 3, .witnesses = {{.id = "w1", .seed = gen::Seed(2)}}, .noop_timestamp = true}};
    std::string text = gen::BuildExport(spec);
    if (!c.from.empty()) {
      const std::string from = "\"" + c.from + "\"";
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), "\"" + c.to + "\"");
      }
    }
    const std::string exp = PutText("times.jsonl", text);
    Ran plain = RunArgs({"verify", "--export", exp});
    Ran json = RunArgs({"verify", "--export", exp, "--json"});
    if (c.line == 0) {
      EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
      EXPECT_THAT(plain.out, HasSubstr("\nresult:                PASS\n"));
      EXPECT_EQ(json.code, 0) << json.err;
      continue;
    }
    const std::string refusal = base::text::Sprintf(
        "verifier: malformed export: line %d: parsing time \"%s\"", c.line, c.to);
    EXPECT_EQ(plain.code, 1) << plain.out;
    EXPECT_THAT(plain.out, HasSubstr("\nresult:                FAIL\n"));
    EXPECT_THAT(plain.out, HasSubstr(refusal));
    EXPECT_EQ(json.code, 1) << json.out << json.err;
    EXPECT_EQ(json.err, "");
    base::Result<verifier::VerifyResult> doc = base::json::Decode<verifier::VerifyResult>(json.out);
    ASSERT_TRUE(doc.has_value()) << json.out;
    EXPECT_FALSE(doc->ok);
    ASSERT_EQ(doc->errors.size(), 1u);
    EXPECT_THAT(doc->errors[0], ::testing::StartsWith(refusal));
  }
}

// A result that cannot be written as its document is not reported at all:
// standard output is left failed, which no command reads as success.
TEST(PrintVerifyResultTest, AResultThatCannotBeEncodedLeavesOutputFailed) {
  verifier::VerifyResult r;
  r.ok = true;
  r.head_signed_at = *base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 24 * 3600);
  for (bool json_only : {true, false}) {
    SCOPED_TRACE(json_only);
    std::ostringstream out, err;
    PrintVerifyResult(r, json_only, out, err);
    EXPECT_TRUE(out.fail());
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("{")));
    EXPECT_EQ(err.str(),
              "tevuctl verify: marshal result: json: error calling MarshalJSON for type "
              "time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]\n");
  }
}

// Hex of a private seed reads like a public key; the seed of the key the
// export's head is signed with is named as what it is, and its hex never
// shown, both when the export embeds its key and when it does not, and also
// when the export fails on other grounds (here, it has no anchors).
TEST_F(VerifyCommandTest, APrivateSeedGivenAsThePublicKeyIsNamed) {
  const std::string seed_hex = base::encoding::HexEncode(gen::Seed(1));
  for (bool embed : {true, false}) {
    for (bool anchored : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "embed " << embed << ", anchored " << anchored);
      gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
      spec.embed_key = embed;
      if (anchored) spec.anchors = {gen::GenAnchor{.tree_size = 3}};
      const std::string exp = PutText("seeded.jsonl", gen::BuildExport(spec));
      const std::string seed = PutText("ledger.key", seed_hex + "\n");
      Ran r = RunArgs({"verify", "--export", exp, "--pubkey", seed});
      EXPECT_EQ(r.code, 2);
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(seed_hex)));
      EXPECT_THAT(r.err,
                  HasSubstr("tevuctl verify: " + seed +
                            " holds a private Ed25519 seed (the file keygen writes to --out), "
                            "not a public key; pass the public key file keygen wrote beside it "
                            "(--pub, by default " +
                            seed + ".pub)\n"));
      // Another key that simply does not match stays a verification failure.
      const std::string other = PutText("other.pub", gen::PublicKeyHex(gen::Seed(2)) + "\n");
      Ran mismatch = RunArgs({"verify", "--export", exp, "--pubkey", other});
      EXPECT_EQ(mismatch.code, 1);
      EXPECT_THAT(mismatch.err, ::testing::Not(HasSubstr("private")));
    }
  }
}

// Key files are judged by what they hold, not by a mode that a umask of 077
// gives every file (git checks a public key out 0600; cp keeps a key's
// mode): a public key passes whatever its mode, a seed is refused before
// anything is printed, and a key that cannot be told apart is named by its
// fingerprint, never shown.
TEST_F(VerifyCommandTest, KeyFilesAreJudgedByWhatTheyHoldUnderUmask077) {
#ifndef _WIN32
  const mode_t saved = ::umask(077);
#endif
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  spec.embed_key = false;
  spec.anchors = {gen::GenAnchor{.tree_size = 3}};
  const std::string exp = PutText("export.jsonl", gen::BuildExport(spec));
  const std::string pub = gen::PublicKeyHex(gen::Seed(1));
  const std::string seed = base::encoding::HexEncode(gen::Seed(1));
  const std::string other = gen::PublicKeyHex(gen::Seed(2));
  const std::string other_id = signing::Ed25519KeyID(*base::encoding::HexDecode(other));
  // Written owner-only, as umask 077 leaves every file (and as Windows keeps
  // a file asked for 0600).
  auto owner_only = [this](const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0600));
    return path;
  };
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("kg"), 0700));
  const std::string keygen_key = dir_.Join("kg/log.key");
  ASSERT_EQ(RunArgs({"keygen", "--out", keygen_key}).code, 0);
  const std::string keygen_seed(base::text::TrimSpace(*base::fs::ReadFile(keygen_key)));
  struct Case {
    std::string name, path;
    int code;
    std::string out, err;  // expected substrings; "" for nothing
    std::string hidden;    // text that must appear nowhere
  } cases[] = {
      {"public key named .pub", owner_only("ledger.pub", pub + "\n"), 0,
       "result:                PASS", "", seed},
      {"public key of another name", owner_only("ledger-public", pub + "\n"), 0,
       "\"public_key_hex\": \"" + pub + "\"", "", seed},
      {"public key in a private key's place beside its .pub", owner_only("copy.key", pub + "\n"), 0,
       "result:                PASS", "", seed},
      {"another public key of another name", owner_only("other-public", other + "\n"), 1,
       "named by its fingerprint " + other_id, "", other},
      {"keygen's seed beside its .pub", keygen_key, 2, "",
       "tevuctl verify: " + keygen_key + " is a private key file (the seed of the public key in " +
           keygen_key + ".pub, as keygen writes them), not a public key; pass " + keygen_key +
           ".pub\n",
       keygen_seed},
      {"the signing key's seed alone", owner_only("log.key", seed + "\n"), 2, "",
       " holds a private Ed25519 seed (the file keygen writes to --out)", seed},
  };
  owner_only("copy.key.pub", pub + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunArgs({"verify", "--export", exp, "--pubkey", c.path});
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(c.hidden)));
    // The same key read by report is judged alike.
    Ran rep = RunArgs({"report", "--export", exp, "--pubkey", c.path});
    EXPECT_EQ(rep.code, c.code) << rep.err;
    EXPECT_THAT(rep.out + rep.err, ::testing::Not(HasSubstr(c.hidden)));
  }
  // A pack keeps a copy of its key: one it cannot tell apart is refused
  // before anything is written.
  Ran pack = RunArgs({"evidence", "pack", "--journal", dir_.path(), "--export", exp, "--pubkey",
                      cases[1].path, "--out", dir_.Join("pack"), "--tenant", "acme"});
  EXPECT_EQ(pack.code, 2);
  EXPECT_THAT(pack.err, HasSubstr(cases[1].path +
                                  " is readable by its owner only and neither its name (*.pub) nor "
                                  "a public key file beside it shows that it holds a public key"));
  EXPECT_FALSE(base::fs::Stat(dir_.Join("pack")));
#ifndef _WIN32
  ::umask(saved);
#endif
}

// What a key file holds is judged before its name: a seed stays a private
// key when it is called *.pub (keygen --out signing.pub once wrote the seed
// there and its public key to signing.pub.pub), whether it derives the key
// in the .pub beside it or the key the export is signed with, and no byte of
// it is printed or placed in a pack or an action bundle. A public key named *.pub, a public key
// file beside it or not, is taken whatever its mode.
class KeyFileJudgementTest : public testing::EvidenceFixture {};

TEST_F(KeyFileJudgementTest, AKeyFileIsJudgedByItsBytesBeforeItsName) {
  const std::string signer_seed = base::encoding::HexEncode(spec_.log_seed);
  const std::string signer_pub = gen::PublicKeyHex(spec_.log_seed);
  const std::string other_seed = base::encoding::HexEncode(gen::Seed(3));
  const std::string other_pub = gen::PublicKeyHex(gen::Seed(3));
  const std::string master_key = base::encoding::Base64Encode(std::string(32, '\x5a'));
  const base::Result<std::string> signer_pub_bytes = base::encoding::HexDecode(signer_pub);
  ASSERT_TRUE(signer_pub_bytes);
  struct File {
    std::string name, text;
    uint32_t mode;
  };
  struct Case {
    std::string name;
    std::vector<File> files;  // the first is the key file given
    int code;                 // of verify, report and evidence pack
    std::string err;          // expected after the key's directory; "" for none
    std::string hidden;       // text that must appear nowhere, in output or a pack
  } cases[] = {
      {"another key's seed named .pub beside its .pub.pub",
       {{"signing.pub", other_seed + "\n", 0600}, {"signing.pub.pub", other_pub + "\n", 0644}},
       2,
       "signing.pub is a private key file (the seed of the public key in ",
       other_seed},
      {"the signer's seed named .pub beside its .pub.pub",
       {{"ledger.pub", signer_seed + "\n", 0644}, {"ledger.pub.pub", signer_pub + "\n", 0644}},
       2,
       "ledger.pub is a private key file (the seed of the public key in ",
       signer_seed},
      {"the signer's seed named .pub alone",
       {{"log.pub", signer_seed + "\n", 0644}},
       2,
       "log.pub holds a private Ed25519 seed (the file keygen writes to --out)",
       signer_seed},
      {"the signer's seed as base64 named .pub",
       {{"b64.pub", base::encoding::Base64Encode(spec_.log_seed) + "\n", 0600}},
       2,
       "b64.pub holds a 32-byte key in base64, the form of a custody master key (secret keygen), "
       "not a public key",
       signer_seed},
      {"a custody master key named .pub",
       {{"master.pub", master_key + "\n", 0644}},
       2,
       "master.pub holds a 32-byte key in base64, the form of a custody master key (secret "
       "keygen), not a public key; pass the public key file keygen wrote (64 hex digits), or "
       "\"ed25519:\" and the key in base64",
       master_key},
      {"a custody master key in unpadded base64 named .pub",
       {{"raw.pub", master_key.substr(0, 43) + "\n", 0644}},
       2,
       "raw.pub holds a 32-byte key in base64, the form of a custody master key",
       master_key.substr(0, 43)},
      {"a key directory's signing key named .pub",
       {{"ka.pub",
         "{\"version\": 1, \"key_id\": \"ka\", \"algorithm\": \"ed25519\", \"seed\": \"" +
             other_seed + "\"}\n",
         0644}},
       2,
       "ka.pub holds a signing key file of a key directory (its private seed), not a public key",
       other_seed},
      {"the public key in base64 after its prefix",
       {{"prefixed.pub", "ed25519:" + base::encoding::Base64Encode(*signer_pub_bytes) + "\n",
         0644}},
       0,
       "",
       signer_seed},
      {"the public key named .pub, owner-only",
       {{"public.pub", signer_pub + "\n", 0600}},
       0,
       "",
       signer_seed},
      {"the public key named .pub beside another key's .pub.pub",
       {{"pair.pub", signer_pub + "\n", 0644}, {"pair.pub.pub", other_pub + "\n", 0644}},
       0,
       "",
       signer_seed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keys = dir_.Join("keys" + std::to_string(n++));
    ASSERT_TRUE(base::fs::MkdirAll(keys, 0755));
    for (const File& f : c.files) {
      ASSERT_NO_FATAL_FAILURE(testing::Put(base::fs::Join(keys, f.name), f.text, f.mode));
    }
    const std::string key = base::fs::Join(keys, c.files[0].name);
    const std::string pack = dir_.Join("pack" + std::to_string(n));
    const std::string bundle = dir_.Join("bundle" + std::to_string(n) + ".tar.gz");
    std::vector<std::vector<std::string>> runs = {
        {"verify", "--export", export_, "--pubkey", key},
        {"report", "--export", export_, "--pubkey", key},
        {"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey", key, "--out",
         pack, "--tenant", "acme"},
        {"action-bundle", "build", "--journal", journal_, "--tenant", "acme", "--out", bundle,
         "--export", export_, "--pubkey", key, "--revision", "r1"},
    };
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[0]);
      Ran r = RunArgs(args);
      EXPECT_EQ(r.code, c.code) << r.err;
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(c.hidden)));
      if (c.code == 2) {
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(keys + "/" + c.err));
      }
    }
    if (c.code == 2) {
      EXPECT_FALSE(base::fs::Lstat(pack));
      EXPECT_FALSE(base::fs::Lstat(bundle));
    } else {
      EXPECT_EQ(testing::Read(base::fs::Join(pack, "ledger.pub")), c.files[0].text);
    }
  }
}

// A key file it cannot tell from a seed is shown by its fingerprint alone,
// also where the export embeds another key and the mismatch names both.
TEST_F(VerifyCommandTest, AKeyThatCannotBeToldIsNotShownInAKeyMismatch) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  spec.anchors = {gen::GenAnchor{.tree_size = 3}};
  const std::string exp = PutText("export.jsonl", gen::BuildExport(spec));
  const std::string other = gen::PublicKeyHex(gen::Seed(2));
  const std::string other_id = signing::Ed25519KeyID(*base::encoding::HexDecode(other));
  const std::string path = dir_.Join("other-key");
  ASSERT_TRUE(base::fs::WriteFile(path, other + "\n", 0600));
#ifndef _WIN32
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
#endif
  for (const char* command : {"verify", "report"}) {
    SCOPED_TRACE(command);
    Ran r = RunArgs({command, "--export", exp, "--pubkey", path});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(other)));
    if (std::string_view(command) == "verify") {
      EXPECT_THAT(r.out, HasSubstr("export was signed by " + gen::PublicKeyHex(gen::Seed(1)) +
                                   ", verifier was given " + other_id));
      EXPECT_THAT(r.out, HasSubstr("named by its fingerprint " + other_id));
    }
  }
}

TEST_F(VerifyCommandTest, InputErrors) {
  const std::string exp = Put("valid.jsonl");
  Ran none = RunArgs({"verify"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tevuctl verify: --export is required\n");

  struct Case {
    std::string name, flag, content, err;
  };
  const Case cases[] = {
      {"empty trust", "--witness-trust", "{}",
       "tevuctl verify: witness trust file names no trusted keys\n"},
      {"padded id", "--witness-trust", R"({" w1": "00"})",
       "tevuctl verify: witness trust contains an empty or padded witness ID\n"},
      {"number value", "--witness-trust", R"({"w1": 5})",
       "tevuctl verify: witness trust must be a JSON object mapping witness IDs to public keys: "},
      {"bad key", "--pubkey", "zz\n",
       "tevuctl verify: verifier: not a 32-byte hex or base64 Ed25519 public key\n"},
      {"roots without certificates", "--tsa-roots",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tevuctl verify: verifier: TSA roots PEM contains no certificates\n"},
      {"blank roots", "--tsa-roots", "  \n", "tevuctl verify: verifier: TSA roots PEM is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunArgs({"verify", "--export", exp, c.flag, PutText("input", c.content)});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  Ran missing_key = RunArgs({"verify", "--export", exp, "--pubkey", dir_.Join("nokey")});
  EXPECT_EQ(missing_key.code, 2);
  EXPECT_THAT(missing_key.err, HasSubstr("tevuctl verify: read public key: open "));
}

TEST_F(VerifyCommandTest, ExportTextThatCouldSteerATerminalPrintsQuoted) {
  // A schema that would end its row, hide what follows and print a fake
  // verdict on a terminal.
  const std::string schema = "tevu.export/v1\nresult:                PASS\x1b[8m";
  std::string text = gen::FixtureContent("valid.jsonl");
  const std::string plain = "\"schema\":\"tevu.export/v1\"";
  text.replace(text.find(plain), plain.size(),
               "\"schema\":\"tevu.export/v1\\nresult:                PASS\\u001b[8m\"");
  const std::string exp = PutText("hostile.jsonl", text);
  Ran r = RunArgs({"verify", "--export", exp});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("\nschema:                \"tevu.export/v1\\nresult:"
                               "                PASS\\x1b[8m\"\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(r.out, HasSubstr("\nresult:                FAIL\n"));
  size_t rows = 0;
  for (size_t at = 0; (at = r.out.find("\nresult:", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 1u);

  // The JSON document keeps the value as it stands.
  Ran json = RunArgs({"verify", "--export", exp, "--json"});
  base::Result<verifier::VerifyResult> doc = base::json::Decode<verifier::VerifyResult>(json.out);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->schema, schema);
}

TEST_F(VerifyCommandTest, UnopenableExportPrintsResultAndExitsOne) {
  const std::string path = dir_.Join("missing.jsonl");
  Ran r = RunArgs({"verify", "--export", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("export:                " + path + "\n"));
  EXPECT_THAT(r.out, HasSubstr("chain:                 FAILED\n"));
  EXPECT_THAT(r.out, HasSubstr("errors:                open " + path +
                               ": no such file or directory\nresult:                FAIL\n"));
  EXPECT_EQ(r.err, "tevuctl verify: verifier: open export: open " + path +
                       ": no such file or directory\n");
}

// Every file verify and report read, the export, the key, the public key
// beside it, the key's mode and the witness trust, comes from the command's
// own file system: here they are only in memory.
TEST(VerifyOnItsFileSystemTest, ReadsEveryInputThroughTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/audit", 0755));
  auto put = [&mem](const std::string& name, const std::string& text, uint32_t mode) {
    const std::string path = "/audit/" + name;
    EXPECT_TRUE(fsutil::WriteFile(path, text, mode, mem));
    return path;
  };
  const std::string valid = put("valid.jsonl", gen::FixtureContent("valid.jsonl"), 0644);
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  spec.embed_key = false;
  spec.anchors = {gen::GenAnchor{.tree_size = 3}};
  const std::string unkeyed = put("unkeyed.jsonl", gen::BuildExport(spec), 0644);
  const std::string seed = base::encoding::HexEncode(gen::Seed(1));
  const std::string other = gen::PublicKeyHex(gen::Seed(2));
  const std::string other_id = signing::Ed25519KeyID(*base::encoding::HexDecode(other));
  const std::string paired =
      put("paired.key", base::encoding::HexEncode(gen::Seed(3)) + "\n", 0600);
  put("paired.key.pub", gen::PublicKeyHex(gen::Seed(3)) + "\n", 0644);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // expected substrings; "" for none
    std::string hidden;    // text that must appear nowhere
  } cases[] = {
      {"export, key and witness trust",
       {"--export", valid, "--pubkey", put("log.pub", gen::FixtureContent("log.pub"), 0644),
        "--witness-trust", put("trust.json", gen::FixtureContent("witness_trust.json"), 0644),
        "--require-independent"},
       0,
       "result:                PASS",
       "",
       ""},
      {"the seed of the signing key, held against the export",
       {"--export", unkeyed, "--pubkey", put("log.key", seed + "\n", 0600)},
       2,
       "",
       "/audit/log.key holds a private Ed25519 seed",
       seed},
      {"a seed beside its public key",
       {"--export", unkeyed, "--pubkey", paired},
       2,
       "",
       "/audit/paired.key is a private key file (the seed of the public key in "
       "/audit/paired.key.pub",
       base::encoding::HexEncode(gen::Seed(3))},
      {"an owner-only key that does not verify",
       {"--export", unkeyed, "--pubkey", put("other-key", other + "\n", 0600)},
       1,
       "named by its fingerprint " + other_id,
       "",
       other},
  };
  for (const Case& c : cases) {
    for (const char* command : {"verify", "report"}) {
      SCOPED_TRACE(c.name + ", " + command);
      std::vector<std::string> args = {command};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Ran r = RunArgs(args, "", mem);
      EXPECT_EQ(r.code, c.code) << r.err;
      if (!c.hidden.empty()) {
        EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(c.hidden)));
      }
      if (std::string_view(command) != "verify") continue;
      EXPECT_THAT(r.out, HasSubstr(c.out));
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
}

}  // namespace
}  // namespace tevu::tevuctl
