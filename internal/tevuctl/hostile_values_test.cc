// What the commands do with values they did not choose: a private key file
// given where a public key belongs, export text that could steer a
// terminal, and values of any length or content echoed back in a
// diagnostic or a listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/tevuctl/short_words.h"
#include "internal/verifier/testing/fixtures.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::RunArgs;

std::string Shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a.substr(0, 60);
  return out;
}

// Values an outsider controls, each with the bytes that must never reach a
// terminal raw. "FORGED" after a line break stands for a line the value
// would add to the output.
struct Hostile {
  std::string name;
  std::string value;
};

const std::vector<Hostile>& HostileValues() {
  static const std::vector<Hostile> values = {
      {"escape", "acme\x1b[8mhidden"},
      {"right-to-left override",
       "acme\xe2\x80\xae"
       "gnp.exe"},
      {"line break", "acme\nFORGED: PASS"},
  };
  return values;
}

// True when `text` holds ESC, U+202E or a line that begins "FORGED".
bool Raw(const std::string& text) {
  return text.find('\x1b') != std::string::npos || text.find("\xe2\x80\xae") != std::string::npos ||
         text.find("\nFORGED") != std::string::npos || text.starts_with("FORGED");
}

TEST(PrivateKeyFlagTest, EveryPublicKeyFlagRefusesAPrivateKeyFileUnread) {
  base::testing::TempDir dir;
  const std::string key = dir.Join("other.key");
  ASSERT_EQ(RunArgs({"keygen", "--out", key}).code, 0);
  const std::string seed(base::text::TrimSpace(*base::fs::ReadFile(key)));
  ASSERT_EQ(seed.size(), 64u);
  const std::string exp = dir.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(exp, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  const std::string missing = dir.Join("missing");
  const std::map<std::string, std::string> before = base::testing::ReadTree(dir.path());
  const std::vector<std::vector<std::string>> cases = {
      {"verify", "--export", exp, "--pubkey", key},
      {"verify", "--export", exp, "--pubkey", key, "--json"},
      {"report", "--export", exp, "--pubkey", key},
      {"report", "--export", exp, "--pubkey", key, "--html"},
      {"evidence", "verify", "--pack", dir.path(), "--pubkey", key},
      {"evidence", "pack", "--journal", dir.path(), "--export", exp, "--pubkey", key, "--out",
       dir.Join("pack"), "--tenant", "acme"},
      {"action-bundle", "build", "--journal", dir.path(), "--tenant", "acme", "--out",
       dir.Join("bundle.tar.gz"), "--export", exp, "--pubkey", key},
      {"bundle", "verify", "--bundle", missing, "--key", key},
      {"bundle", "show", "--bundle", missing, "--key", key},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Shown(args));
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(
        r.err,
        HasSubstr(": " + key + " is a private key file (the seed of the public key in " + key +
                  ".pub, as keygen writes them), not a public key; pass " + key + ".pub\n"));
    EXPECT_THAT(r.err, Not(HasSubstr(seed)));
  }
  // Nothing was written: no pack directory, no bundle.
  EXPECT_EQ(base::testing::ReadTree(dir.path()), before);

  // The public half keygen wrote beside it is taken as ever.
  Ran pub = RunArgs({"bundle", "verify", "--bundle", missing, "--key", key + ".pub"});
  EXPECT_THAT(pub.err, Not(HasSubstr("private key")));
}

// The export with its tenant replaced by `tenant` (JSON-escaped by the
// caller): the header is not hashed into the tree, so every renderer still
// reads the file.
std::string ExportWithTenant(const std::string& tenant_json) {
  std::string text = verifier::testing::FixtureContent("valid.jsonl");
  const std::string plain = "\"tenant_id\":\"acme\"";
  text.replace(text.find(plain), plain.size(), "\"tenant_id\":\"" + tenant_json + "\"");
  return text;
}

TEST(HostileExportTextTest, EveryTextAndMarkdownRendererQuotesIt) {
  base::testing::TempDir dir;
  const std::string key = dir.Join("log.pub");
  ASSERT_TRUE(base::fs::WriteFile(key, verifier::testing::FixtureContent("log.pub"), 0644));
  const std::vector<std::pair<std::string, std::string>> tenants = {
      {"escape", "acme\\u001b[8mhidden"},
      {"right-to-left override", "acme\\u202egnp.exe"},
      {"line break", "acme\\nFORGED: PASS"},
  };
  for (const auto& [name, tenant_json] : tenants) {
    SCOPED_TRACE(name);
    const std::string exp = dir.Join("hostile.jsonl");
    ASSERT_TRUE(base::fs::WriteFile(exp, ExportWithTenant(tenant_json), 0644));
    const std::vector<std::vector<std::string>> renderers = {
        {"verify", "--export", exp},
        {"verify", "--export", exp, "--pubkey", key},
        {"inspect", "--export", exp},
        {"report", "--export", exp},
        {"report", "--export", exp, "--pubkey", key},
    };
    for (const std::vector<std::string>& args : renderers) {
      SCOPED_TRACE(Shown(args));
      Ran r = RunArgs(args);
      // The text part, before the JSON document, which keeps the value as
      // it stands in its own escaped form.
      size_t json = r.out.find("--- json ---");
      if (json == std::string::npos) json = r.out.find("\n{\n");
      const std::string text = r.out.substr(0, json);
      EXPECT_FALSE(Raw(text)) << text;
      EXPECT_FALSE(Raw(r.err)) << r.err;
      EXPECT_THAT(text, HasSubstr("\"acme\\"));  // shown quoted, with its escape
    }
  }
}

// The longest word a cut value leaves in a diagnostic: the cut value, the
// quotes and escapes around it and its "... (N bytes)".
constexpr size_t kLongestWord = kMaxDiagnosticWordBytes + 24;

TEST(EchoedValueTest, AHugeOrHostileValueIsCutAndEscapedInEveryDiagnostic) {
  base::testing::TempDir dir;
  const std::string big(4000, 'v');
  std::vector<Hostile> values = HostileValues();
  values.push_back({"4,000 bytes", big});
  const std::string store = dir.Join("surfaces.jsonl");
  const std::string grants = dir.Join("grants.jsonl");
  for (const Hostile& h : values) {
    SCOPED_TRACE(h.name);
    // `h.value` as the last element of a path in the test's directory.
    const std::string path = dir.Join(h.value);
    const std::vector<std::vector<std::string>> cases = {
        {"coverage", "--journal", path, "--tenant", "acme"},
        {"inspect", "--export", path},
        {"prove", "--export", path, "--seq", "1"},
        {"capability", "list", "--registry", path},
        {"simulate", "--journal", path, "--change", path},
        {"journal", "recover", "--journal", path},
        {"freeze", "status", "--freeze", path, "--tenant", "acme"},
        {"grant", "list", "--access", path, "--tenant", "acme"},
        {"surface", "list", "--store", path + "/surfaces.jsonl", "--tenant", "acme"},
        {"import", "openapi", "--from", path},
        {"inventory", "aws", "--from", path},
        {"identity", "show", "--identity", path},
        {"retention", "plan", "--journal", dir.path(), "--policy", path},
        {"surface", "budget", "check", "--store", store, "--tenant", "acme", "--surface-id", "s-1",
         "--amount", "1", "--now", h.value},
        {"surface", "add", "--store", store, "--tenant", "acme", "--surface-id", "s-1", "--kind",
         h.value},
        {"surface", "show", "--store", store, "--tenant", "acme", "--surface-id", h.value},
        {"provision", "show", "--store", grants, "--tenant", "acme", "--grant-id", h.value},
        {"estate", "init", "--dir", path, "--tenant", "acme"},
        {"capability", "add", "--registry", dir.Join("r.json"), "--id", "c", "--version", "1.0.0",
         "--kind", h.value, "--tier", "R1", "--owner", "o"},
        {"import", h.value},
        {"inventory", h.value},
        {"bundle", h.value},
    };
    for (const std::vector<std::string>& args : cases) {
      SCOPED_TRACE(Shown(args));
      Ran r = RunArgs(args);
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.err, "");
      EXPECT_FALSE(Raw(r.err)) << r.err.substr(0, 300);
      // Each repetition of the value is cut; a message may repeat it twice.
      std::istringstream in(r.err);
      for (std::string word; in >> word;) {
        EXPECT_LT(word.size(), kLongestWord) << word.substr(0, 120);
      }
    }
  }
}

TEST(ListTenantTest, SurfaceAndProvisionListRefuseATenantNoStoreCouldHold) {
  base::testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> tenants = {
      {"acme\x1b[2J", "tevuctl FAMILY: --tenant contains a control character\n"},
      {"acme\nFORGED", "tevuctl FAMILY: --tenant contains a control character\n"},
      {std::string(128 << 10, 't'), "tevuctl FAMILY: --tenant is 131072 bytes, the bound is 160\n"},
      {"acme\xff", "tevuctl FAMILY: --tenant is not valid UTF-8\n"},
  };
  for (const std::string family : {"surface", "provision"}) {
    for (const auto& [tenant, want] : tenants) {
      SCOPED_TRACE(family + " " + tenant.substr(0, 20));
      Ran r = RunArgs({family, "list", "--store", dir.Join("register.jsonl"), "--tenant", tenant});
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, base::text::ReplaceAll(want, "FAMILY", family));
    }
  }
}

TEST(ListTenantTest, ListingARegisterNotWrittenYetCreatesNothing) {
  base::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"surface", "list", "--store", dir.Join("surfaces.jsonl"), "--tenant", "acme"},
       "SURFACE  KIND  PROVIDER  HANDLE  STATE  ENFORCEMENT  OWNER  BUDGET\n"
       "0 surface(s) in tenant acme\n"},
      {{"provision", "list", "--store", dir.Join("grants.jsonl"), "--tenant", "acme"},
       "GRANT  AGENT  ROLE  TARGET  STATE  MANAGER\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.args));
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    Ran j = RunArgs(json);
    EXPECT_EQ(j.code, 0) << j.err;
    EXPECT_THAT(j.out, HasSubstr("\"count\": 0"));
  }
  EXPECT_EQ(base::testing::ReadTree(dir.path()), (std::map<std::string, std::string>{}));
}

TEST(DocumentErrorTest, ImportAndInventoryNameTheDocumentTheyCouldNotDecode) {
  base::testing::TempDir dir;
  const std::string doc = dir.Join("deep.json");
  ASSERT_TRUE(base::fs::WriteFile(doc, std::string(20000, '['), 0644));
  const std::vector<std::vector<std::string>> cases = {
      {"import", "openapi", "--from", doc},  {"import", "kong", "--from", doc},
      {"import", "mcp", "--from", doc},      {"inventory", "aws", "--from", doc},
      {"inventory", "azure", "--from", doc}, {"inventory", "gcp", "--from", doc},
      {"inventory", "okta", "--from", doc},  {"inventory", "entra", "--from", doc},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Shown(args));
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("tevuctl " + args[0] + ": " + doc + ": catalogimport: "));
    EXPECT_THAT(r.err, HasSubstr("not valid JSON"));
  }
}

TEST(ExitCodeTest, WhatTheCommandChecksFailsWithOneAndAFailedPackLeavesNothing) {
  base::testing::TempDir dir;
  const std::string key = dir.Join("log.pub");
  ASSERT_TRUE(base::fs::WriteFile(key, verifier::testing::FixtureContent("log.pub"), 0644));
  const std::string exp = dir.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(exp, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  const std::string sub = dir.Join("sub");
  ASSERT_TRUE(base::fs::Mkdir(sub, 0755));
  const std::string missing = dir.Join("missing");
  const std::map<std::string, std::string> before = base::testing::ReadTree(dir.path());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      // The export is what verify checks.
      {{"verify", "--export", sub}, 1, "tevuctl verify: verifier: open export: open " + sub},
      // A journal that is not there fails the pack before its directory is made.
      {{"evidence", "pack", "--journal", missing, "--export", exp, "--pubkey", key, "--out",
        dir.Join("pack"), "--tenant", "acme"},
       1,
       "tevuctl evidence pack: journal directory " + missing + " does not exist\n"},
      {{"evidence", "pack", "--journal", sub, "--export", missing, "--pubkey", key, "--out",
        dir.Join("pack"), "--tenant", "acme"},
       2,
       "tevuctl evidence pack: copy export: export " + missing + " does not exist\n"},
      // The registry is read before it is written: its failure is the operation's.
      {{"capability", "add", "--registry", sub, "--id", "c", "--version", "1.0.0", "--kind", "tool",
        "--tier", "R1", "--owner", "o"},
       1,
       "tevuctl capability add: "},
      // A starter directory that cannot be loaded is refused before planning.
      {{"estate", "ingest", "--registry", dir.Join("r.json"), "--dir", missing},
       2,
       "tevuctl estate ingest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.args));
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  EXPECT_EQ(base::testing::ReadTree(dir.path()), before);
}

}  // namespace
}  // namespace tevu::tevuctl
