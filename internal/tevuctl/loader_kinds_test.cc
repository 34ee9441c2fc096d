// Every flag that loads a stored document, pointed at a document of each
// other kind the tool writes (and at "{}", an empty file and a JSON array):
// each is refused, naming what it looks like, with the exit the command
// gives a file it cannot load, and nothing on disk changes. Read as an empty
// store, the writers among them would have replaced it. And every flag that
// loads a file, pointed at each secret the tool keeps: none shows a byte of
// it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/document_kind.h"
#include "internal/tevuctl/coverage.h"
#include "internal/tevuctl/evidence_fixture_test.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using testing::Put;
using testing::Ran;
using testing::RunEnv;
using K = fsutil::DocumentKind;

std::string ReadOrFail(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  EXPECT_TRUE(data) << path;
  return data ? *data : "";
}

std::string TestData(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  EXPECT_NE(dir, nullptr) << "TEVU_TESTDATA is not set";
  return base::fs::Join(dir != nullptr ? dir : ".", name);
}

// A document of some kind, as the tool's own writer (or its fixture) has it.
struct Document {
  std::string label;
  std::optional<K> kind;  // nullopt: "{}", an empty file, a JSON array
  std::string bytes;
};

// One flag that loads a stored document, with the rest of a command line
// that gets as far as the load.
struct LoadingFlag {
  std::string name;
  K kind;
  std::string target;  // where the document goes, under the case's directory
  std::vector<std::string> args;
  std::string stdin_text;
  int code;  // the exit of a refused load
  // What the refusal of an empty file, of [] and of {} says.
  std::string empty, array, object;
};

class LoaderKindsTest : public testing::EvidenceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EvidenceFixture::SetUp());
    ASSERT_TRUE(base::fs::MkdirAll(In("made"), 0700));
    // Who may act: an administrator, as the first import makes one.
    Put(In("people.csv"), "subject,actor_id,email,groups\nalice,alice,alice@example.com,admins\n");
    Put(In("api.json"), ReadOrFail(TestData("import/petstore-3.0.json")));
    Put(In("aws.json"), ReadOrFail(TestData("inventory/aws.json")));
    Ok({"secret", "keygen", "--out", In("master.key")});
    Ok({"keygen", "--out", In("ledger.key")});

    Ok({"capability", "add", "--registry", In("made/registry.json"), "--id", "pay", "--version",
        "1.0.0", "--kind", "tool", "--tier", "R1", "--owner", "ops@example.com"});
    Ok({"identity", "import", "--identity", In("made/people.json"), "--tenant", "acme",
        "--operator", "alice", "--csv", In("people.csv"), "--map", "admins=admin", "--journal",
        In("made/journal")});
    Ok({"secret", "put", "--store", In("made/custody"), "--master-key", In("master.key"),
        "--tenant", "acme", "--name", "rail-key", "--value-stdin"},
       "rail-token");
    Ok({"freeze", "engage", "--freeze", In("made/freeze"), "--journal", In("made/journal"),
        "--tenant", "acme", "--operator", "alice", "--identity", In("made/people.json"), "--reason",
        "drill"});
    Ok({"estate", "convert", "--registry", In("made/registry.json"), "--custody-out",
        In("made/daemon.json")});
    // An earlier pack, which a refused run must leave as it is.
    Ok({"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey", pubkey_,
        "--out", In("pack"), "--tenant", "acme"});
    base::Result<std::string> rail = MarshalRailEvidenceFile(
        {{.intent_id = "int-1",
          .rail_effect_id = "E-1",
          .confirmed_at = *base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"),
          .source = "bank"}});
    ASSERT_TRUE(rail);

    docs_ = {
        {"registry", K::kCapabilityRegistry, ReadOrFail(In("made/registry.json"))},
        {"operator register", K::kOperatorRegister, ReadOrFail(In("made/people.json"))},
        {"custody secrets", K::kCustodySecrets, ReadOrFail(In("made/custody/acme.secrets.json"))},
        {"journal head", K::kJournalHead, ReadOrFail(In("made/journal/acme.head.json"))},
        {"freeze record", K::kFreezeRecord, ReadOrFail(In("made/freeze/acme.freeze.json"))},
        {"daemon custody", K::kDaemonCustody, ReadOrFail(In("made/daemon.json"))},
        {"rail evidence", K::kRailEvidence, *rail},
        {"onboarding record", K::kOnboardingRecord,
         ReadOrFail(std::string(TEVU_DOCS_DIR) +
                    "/../internal/lifecycle/testdata/onboarding.json")},
        {"evidence pack manifest", K::kEvidencePackManifest, ReadOrFail(In("pack/MANIFEST.json"))},
        {"custody access log", K::kCustodyAccessLog,
         ReadOrFail(In("made/custody/acme.access.jsonl"))},
        {"capability pack", K::kCapabilityPack,
         ReadOrFail(std::string(TEVU_DOCS_DIR) + "/packs/ticketing.json")},
        {"{}", std::nullopt, "{}"},
        {"empty", std::nullopt, ""},
        {"[]", std::nullopt, "[]\n"},
    };
  }

  std::string In(std::string_view name) const { return dir_.Join(name); }

  void Ok(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    RegisterCommands();
    Ran r = testing::RunCommand(&tevuctl::Run, args, stdin_text);
    ASSERT_EQ(r.code, 0) << args[0] << " " << args[1] << ": " << r.err;
  }

  // Every loading flag, its document at CASE/TARGET.
  std::vector<LoadingFlag> Flags(const std::string& c) const {
    const std::string f = base::fs::Join(c, "f.json");
    const std::string registry_object =
        "is not a capability registry: it lacks its \"schema\" "
        "\"tevu/capability-registry-file/1\" and a key \"capabilities\" or \"resources\"";
    const std::string register_object =
        "is not an operator register: it lacks one of \"version\", \"actors\"";
    auto registry = [&](std::string name, std::vector<std::string> args, int code) {
      return LoadingFlag{.name = std::move(name),
                         .kind = K::kCapabilityRegistry,
                         .target = "f.json",
                         .args = std::move(args),
                         .code = code,
                         .empty = "is empty",
                         .array = "is not valid JSON: json: cannot unmarshal array",
                         .object = registry_object};
    };
    auto identity = [&](std::string name, std::vector<std::string> args, int code) {
      return LoadingFlag{.name = std::move(name),
                         .kind = K::kOperatorRegister,
                         .target = "f.json",
                         .args = std::move(args),
                         .code = code,
                         .empty = "is not JSON: unexpected end of JSON input",
                         .array = "is not JSON: json: cannot unmarshal array",
                         .object = register_object};
    };
    auto custody = [&](std::string name, std::vector<std::string> args, std::string stdin_text,
                       int code) {
      return LoadingFlag{.name = std::move(name),
                         .kind = K::kCustodySecrets,
                         .target = "acme.secrets.json",
                         .args = std::move(args),
                         .stdin_text = std::move(stdin_text),
                         .code = code,
                         .empty = "unexpected end of JSON input",
                         .array = "cannot unmarshal array",
                         .object = "has format version 0, want 1"};
    };
    auto rail = [&](std::string name, std::vector<std::string> args, int code) {
      return LoadingFlag{.name = std::move(name),
                         .kind = K::kRailEvidence,
                         .target = "f.json",
                         .args = std::move(args),
                         .code = code,
                         .empty = "is empty",
                         .array = "",  // a list of no evidence: the file's own form
                         .object =
                             "is not a rail evidence file: it lacks its \"schema\" "
                             "\"tevu/rail-evidence/1\" and a key \"evidence\""};
    };
    return {
        registry("capability add --registry",
                 {"capability", "add", "--registry", f, "--id", "x", "--version", "1.0.0", "--kind",
                  "tool", "--tier", "R0", "--owner", "o@example.com"},
                 1),
        registry("capability list --registry", {"capability", "list", "--registry", f}, 1),
        registry("resource add --registry",
                 {"resource", "add", "--registry", f, "--tenant", "acme", "--resource-id", "r1",
                  "--kind", "table", "--locator", "db.t", "--data-class", "internal", "--owner",
                  "o@example.com"},
                 1),
        registry("resource list --registry",
                 {"resource", "list", "--registry", f, "--tenant", "acme"}, 1),
        registry("pack install --registry",
                 {"pack", "install", "ticketing", "--packs", std::string(TEVU_DOCS_DIR) + "/packs",
                  "--registry", f, "--tenant", "acme", "--owner", "o@example.com"},
                 1),
        registry("import --apply --registry",
                 {"import", "openapi", "--from", In("api.json"), "--registry", f, "--apply",
                  "--owner", "o@example.com"},
                 1),
        registry("inventory --apply --registry",
                 {"inventory", "aws", "--from", In("aws.json"), "--registry", f, "--apply",
                  "--owner", "o@example.com"},
                 1),
        registry("demo --registry",
                 {"demo", "--registry", f, "--store", In("made/custody"), "--master-key",
                  In("master.key"), "--journal", In("demo-journal"), "--tenant", "acme"},
                 1),
        registry("estate convert --registry",
                 {"estate", "convert", "--registry", f, "--custody-out", In("daemon.json")}, 1),
        identity(
            "freeze engage --identity",
            {"freeze", "engage", "--freeze", In("made/freeze"), "--journal", In("made/journal"),
             "--tenant", "acme", "--operator", "alice", "--identity", f, "--reason", "drill"},
            2),
        identity("identity import --identity",
                 {"identity", "import", "--identity", f, "--tenant", "acme", "--operator", "alice",
                  "--csv", In("people.csv"), "--journal", In("ijournal")},
                 2),
        identity("identity show --identity", {"identity", "show", "--identity", f}, 2),
        custody(
            "secret list --store",
            {"secret", "list", "--store", c, "--master-key", In("master.key"), "--tenant", "acme"},
            "", 1),
        custody("secret put --store",
                {"secret", "put", "--store", c, "--master-key", In("master.key"), "--tenant",
                 "acme", "--name", "other", "--value-stdin"},
                "value", 1),
        rail("coverage --rail",
             {"coverage", "--journal", journal_, "--tenant", "acme", "--rail", f}, 2),
        rail("evidence pack --rail",
             {"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey", pubkey_,
              "--out", In("pack"), "--tenant", "acme", "--rail", f},
             1),
    };
  }

  std::vector<Document> docs_;
};

TEST_F(LoaderKindsTest, EveryLoadingFlagRefusesEveryOtherKindAndWritesNothing) {
  int n = 0;
  const size_t flags = Flags("").size();
  for (size_t i = 0; i < flags; ++i) {
    for (const Document& doc : docs_) {
      const std::string c = In("case-" + std::to_string(n++));
      const LoadingFlag flag = Flags(c)[i];
      if (doc.kind == flag.kind) continue;
      if (doc.label == "[]" && flag.array.empty()) continue;
      SCOPED_TRACE(flag.name + " over " + doc.label);
      ASSERT_TRUE(base::fs::MkdirAll(c, 0700));
      const std::string target = base::fs::Join(c, flag.target);
      Put(target, doc.bytes, 0600);
      const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());

      RegisterCommands();
      Ran r = testing::RunCommand(&tevuctl::Run, flag.args, flag.stdin_text);
      EXPECT_EQ(r.code, flag.code) << r.err;
      EXPECT_THAT(
          base::testing::ChangedEntries(before, base::testing::ReadTreeEntries(dir_.path())),
          ::testing::IsEmpty())
          << r.err;
      EXPECT_EQ(ReadOrFail(target), doc.bytes);
      std::string says;
      if (doc.kind) {
        says = std::string("looks like ") + std::string(fsutil::DocumentKindName(*doc.kind)) +
               ", not " + std::string(fsutil::DocumentKindName(flag.kind));
      } else {
        says = doc.label == "{}" ? flag.object : doc.label == "empty" ? flag.empty : flag.array;
      }
      EXPECT_THAT(r.err, HasSubstr(says));
      // Named as given, or as the loader made it absolute, which on Windows
      // writes the platform's own separators.
      std::string named = r.err;
      std::replace(named.begin(), named.end(), '\\', '/');
      EXPECT_THAT(named, HasSubstr(target));
    }
  }
}

// A secret the tool keeps, as the file that holds it.
struct Secret {
  std::string label;
  std::string bytes;
  std::string key;    // the key's own bytes, decoded
  std::string shown;  // the secret part of the file as text
};

// Whether `out` shows anything of `secret`: eight bytes in a row of the
// secret as it is written, of its key, or of the key in hex or base64, or
// one character of it quoted as a parser quotes the byte it stopped at.
std::string Shown(const std::string& out, const Secret& secret) {
  const std::string forms[] = {secret.shown, secret.key, base::encoding::HexEncode(secret.key),
                               base::encoding::Base64Encode(secret.key)};
  for (const std::string& form : forms) {
    for (size_t at = 0; at + 8 <= form.size(); ++at) {
      if (out.find(form.substr(at, 8)) != std::string::npos) return form.substr(at, 8);
    }
  }
  // What the grammar wanted may be quoted; it is not the file's byte.
  static const std::regex expecting(R"(\(expecting '.'\))");
  const std::string said = std::regex_replace(out, expecting, "");
  for (char c : secret.shown) {
    const std::string quoted = std::string("'") + c + "'";
    if (c != ' ' && said.find(quoted) != std::string::npos) return quoted;
  }
  return "";
}

TEST_F(LoaderKindsTest, NoLoadingFlagShowsASecretItIsPointedAt) {
  const base::Result<std::string> ledger = base::fs::ReadFile(In("ledger.key"));
  const base::Result<std::string> master = base::fs::ReadFile(In("master.key"));
  ASSERT_TRUE(ledger && master);
  const std::string seed_hex(base::text::TrimSpace(*ledger));
  const std::string master_b64(base::text::TrimSpace(*master));
  base::Result<std::string> witness = base::crypto::RandomBytes(64);
  base::Result<std::string> auth = base::crypto::RandomBytes(48);
  base::Result<std::string> signing = base::crypto::RandomBytes(32);
  ASSERT_TRUE(witness && auth && signing);
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  const std::vector<Secret> secrets = {
      {"custody master key (secret keygen)", *master,
       *base::encoding::Base64Decode(master_b64, base::encoding::Base64::kStd), master_b64},
      {"signing seed (keygen)", *ledger, *base::encoding::HexDecode(seed_hex), seed_hex},
      {"witness private key", base::encoding::HexEncode(*witness) + "\n", *witness,
       base::encoding::HexEncode(*witness)},
      {"console authentication key", base::encoding::Base64Encode(*auth) + "\n", *auth,
       base::encoding::Base64Encode(*auth)},
      {"key directory signing key",
       "{\"version\": 1, \"key_id\": \"ka\", \"algorithm\": \"ed25519\", \"created_at\": "
       "\"2026-01-02T03:04:05Z\", \"seed\": \"" +
           base::encoding::HexEncode(*signing) + "\"}\n",
       *signing, base::encoding::HexEncode(*signing)},
      {"credential file",
       "{\"type\": \"service_account\", \"client_email\": \"bot@example.com\", \"private_key\": "
       "\"-----BEGIN PRIVATE KEY-----\\n" +
           pem_body + "\\n-----END PRIVATE KEY-----\\n\"}\n",
       "", pem_body},
  };

  // Each loading flag as a command line; "{}" is the secret's file. A key
  // flag gets it under a public key's name, which the readers trust most.
  // A flag may take the secret for what it is (the master key for
  // --master-key) and succeed: what matters is that nothing shows it.
  struct Flag {
    std::vector<std::string> args;
    std::string file = "f.json";
  };
  const std::string people = In("made/people.json");
  const std::string registry = In("made/registry.json");
  std::vector<Flag> flags = {
      {{"capability", "list", "--registry", "{}"}},
      {{"resource", "list", "--registry", "{}", "--tenant", "acme"}},
      {{"estate", "convert", "--registry", "{}", "--custody-out", In("out.json")}},
      {{"estate", "ingest", "--registry", registry, "--manifest", "{}"}},
      {{"identity", "show", "--identity", "{}"}},
      {{"identity", "import", "--identity", people, "--tenant", "acme", "--operator", "alice",
        "--csv", "{}", "--map", "admins=admin", "--dry-run"}},
      {{"coverage", "--journal", journal_, "--tenant", "acme", "--rail", "{}"}},
      {{"simulate", "--journal", journal_, "--change", "{}"}},
      {{"simulate", "--journal", "{}", "--change", In("api.json")}},
      {{"retention", "plan", "--journal", journal_, "--policy", "{}"}},
      {{"lifecycle", "onboard", "--agent", "{}", "--store", In("lc"), "--dry-run"}},
      {{"lifecycle", "offboard", "--agent", "a", "--store", In("lc"), "--surfaces", "{}"}},
      {{"bundle", "sign", "--rules", "{}", "--version", "1", "--out", In("b.json"), "--key",
        In("ledger.key")}},
      {{"bundle", "verify", "--bundle", "{}", "--key", pubkey_}},
      {{"bundle", "verify", "--bundle", In("api.json"), "--key", "{}"}, "key.pub"},
      {{"report", "--export", "{}"}},
      {{"report", "--export", export_, "--attestation", "{}"}},
      {{"report", "--export", export_, "--pubkey", "{}"}, "key.pub"},
      {{"verify", "--export", "{}"}},
      {{"verify", "--export", export_, "--pubkey", "{}"}, "key.pub"},
      {{"verify", "--export", export_, "--witness-trust", "{}"}},
      {{"verify", "--export", export_, "--tsa-roots", "{}"}},
      {{"prove", "--export", "{}", "--seq", "1"}},
      {{"inspect", "--export", "{}"}},
      {{"inspect", "--records", "{}", "--seq", "1"}},
      {{"import", "openapi", "--from", "{}"}},
      {{"import", "kong", "--from", "{}"}},
      {{"import", "mcp", "--from", "{}"}},
      {{"inventory", "okta", "--from", "{}"}},
      {{"surface", "list", "--store", "{}", "--tenant", "acme"}},
      {{"provision", "list", "--store", "{}", "--tenant", "acme"}},
      {{"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey", "{}", "--out",
        In("pack2"), "--tenant", "acme"},
       "key.pub"},
      {{"evidence", "pack", "--journal", journal_, "--export", export_, "--pubkey", pubkey_,
        "--out", In("pack2"), "--tenant", "acme", "--records", "{}"}},
      {{"evidence", "verify", "--pack", In("pack"), "--pubkey", "{}"}, "key.pub"},
      {{"evidence", "verify", "--pack", In("pack"), "--pubkey", pubkey_, "--witness-trust", "{}"}},
      {{"action-bundle", "verify", "--bundle", "{}"}},
      {{"grant",        "request", "--access",        In("access"), "--approvals", In("approvals"),
        "--journal",    In("gj"),  "--tenant",        "acme",       "--actor",     "a",
        "--capability", "pay",     "--justification", "x",          "--duration",  "just_in_time",
        "--ttl",        "1h",      "--registry",      "{}"}},
      {{"secret", "list", "--store", In("made/custody"), "--master-key", "{}", "--tenant", "acme"}},
  };
  // And every flag of the kinds table, its file where that table puts it.
  for (const LoadingFlag& f : Flags("{dir}")) {
    Flag flag{.args = f.args, .file = f.target};
    for (std::string& a : flag.args) {
      if (a == base::fs::Join("{dir}", f.target)) a = "{}";
    }
    flags.push_back(std::move(flag));
  }

  int n = 0;
  for (const Flag& flag : flags) {
    for (const Secret& secret : secrets) {
      const std::string c = In("secret-" + std::to_string(n++));
      ASSERT_TRUE(base::fs::MkdirAll(c, 0700));
      const std::string file = base::fs::Join(c, flag.file);
      Put(file, secret.bytes, 0600);
      std::vector<std::string> args = flag.args;
      for (std::string& a : args) {
        if (a == "{}") a = file;
        if (a == "{dir}") a = c;
      }
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " over the " + secret.label);
      RegisterCommands();
      Ran r = testing::RunCommand(&tevuctl::Run, args);
      EXPECT_EQ(Shown(r.out, secret), "") << r.out;
      EXPECT_EQ(Shown(r.err, secret), "") << r.err;
    }
  }
}

}  // namespace
}  // namespace tevu::tevuctl
