// The edges every command keeps, over every verb: a word left over after
// the flags is refused before anything is read or written; every verb
// answers -h with its own flags; a read-only command over a missing store
// creates nothing; a file a flag names that is a FIFO, a device or a
// directory is refused at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/tevuctl/verbs_fixture_test.h"
#include "internal/verifier/testing/fixtures.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using testing::Ran;
using testing::RunArgs;

using testing::Verb;
using testing::Verbs;

std::vector<std::string> With(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(CommandEdgeTest, AStrayWordBeforeALaterFlagIsRefusedAndNothingIsWritten) {
  base::fs::testing::TempDir dir;
  const std::map<std::string, std::string> before = base::fs::testing::ReadTree(dir.path());
  for (const Verb& v : Verbs(dir.path())) {
    std::vector<std::string> args = v.words;
    // A boolean flag takes no separate value.
    args.push_back(v.value.empty() ? "--" + v.flag : "--" + v.flag + "=" + v.value);
    args.push_back("stray");
    args.push_back(v.later);
    SCOPED_TRACE(Shown(args));
    Ran o = RunArgs(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(": unexpected argument \"stray\""));
  }
  EXPECT_EQ(base::fs::testing::ReadTree(dir.path()), before);
  std::vector<base::fs::DirEntry> left = *base::fs::ReadDir(dir.path());
  EXPECT_TRUE(left.empty());
}

TEST(CommandEdgeTest, EveryVerbAnswersHelpWithItsOwnFlags) {
  base::fs::testing::TempDir dir;
  for (const Verb& v : Verbs(dir.path())) {
    std::vector<std::string> args = With(v.words, {"-h"});
    SCOPED_TRACE(Shown(args));
    Ran o = RunArgs(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.out + o.err, HasSubstr("\n  -" + v.flag));
  }
  EXPECT_TRUE(base::fs::ReadDir(dir.path())->empty());
  // A family's own help forms, for the families whose first word is a source.
  for (const char* family : {"import", "inventory", "journal"}) {
    SCOPED_TRACE(family);
    Ran o = RunArgs({family, "-h"});
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.out, HasSubstr(std::string("usage: tevuctl ") + family));
  }
}

TEST(CommandEdgeTest, ReadOnlyCommandsRefuseAMissingStoreAndCreateNothing) {
  base::fs::testing::TempDir dir;
  const std::string typo = dir.Join("typo-dir");
  const std::string key = dir.Join("master.key");
  ASSERT_EQ(RunArgs({"secret", "keygen", "--out", key}).code, 0);
  const std::map<std::string, std::string> before = base::fs::testing::ReadTree(dir.path());
  const std::vector<std::vector<std::string>> cases = {
      {"freeze", "status", "--freeze", typo, "--tenant", "acme"},
      {"freeze", "status", "--freeze", typo, "--tenant", "acme", "--json"},
      {"grant", "list", "--access", typo, "--tenant", "acme"},
      {"secret", "list", "--store", typo, "--master-key", key, "--tenant", "acme"},
      {"coverage", "--journal", typo, "--tenant", "acme"},
      {"inspect", "--journal", typo, "--intent", "i-1"},
      {"simulate", "--journal", typo, "--change", dir.Join("change.json")},
      {"identity", "show", "--identity", dir.Join("typo.json")},
      {"journal", "recover", "--journal", typo},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Shown(args));
    Ran o = RunArgs(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("typo"));
  }
  // A registry file or a pack directory that is not there is refused as an
  // operation failure, and is not made either.
  const std::vector<std::vector<std::string>> failures = {
      {"capability", "list", "--registry", dir.Join("typo.json")},
      {"resource", "list", "--registry", dir.Join("typo.json"), "--tenant", "acme"},
      {"pack", "list", "--packs", typo},
  };
  for (const std::vector<std::string>& args : failures) {
    SCOPED_TRACE(Shown(args));
    Ran o = RunArgs(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("typo"));
  }
  EXPECT_FALSE(base::fs::Stat(typo));
  EXPECT_EQ(base::fs::testing::ReadTree(dir.path()), before);
}

#ifndef _WIN32
// FIFOs and devices at a chosen name exist on Linux only. A FIFO here has
// no writer, so a command that opened it for reading and waited would hang
// the test: the test finishing is the proof that nothing waits on it.
// A verb that reads a file one of its flags names, with the other inputs it
// needs to reach that read; "{F}" stands for the file under test. `code` is
// the exit code of the refusal; `dir_ok` says a directory is a valid value
// (a journal directory) and is left out.
struct Reader {
  std::vector<std::string> args;
  int code = 2;
  bool dir_ok = false;
};

TEST(CommandEdgeTest, AFifoADeviceOrADirectoryInAFileFlagIsRefusedAtOnce) {
  base::fs::testing::TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir.Join("sub");
  ASSERT_TRUE(base::fs::Mkdir(sub, 0700));
  const std::string valid = dir.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(valid, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  const std::string pub = dir.Join("log.pub");
  ASSERT_TRUE(base::fs::WriteFile(pub, verifier::testing::FixtureContent("log.pub"), 0644));
  const std::string jdir = dir.Join("journal");
  {
    auto st = journal::NewFileStore(jdir);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
  }
  const std::string change = dir.Join("change.json");
  ASSERT_TRUE(base::fs::WriteFile(change, R"({"scenario_id":"s","change":{}})", 0644));
  const std::string seed = dir.Join("bundle.key");
  ASSERT_EQ(RunArgs({"keygen", "--out", seed}).code, 0);
  const std::string master = dir.Join("master.key");
  ASSERT_EQ(RunArgs({"secret", "keygen", "--out", master}).code, 0);
  const std::string out = dir.Join("out");

  const std::vector<Reader> readers = {
      {{"verify", "--export", "{F}"}},
      {{"verify", "--export", valid, "--pubkey", "{F}"}},
      {{"verify", "--export", valid, "--tsa-roots", "{F}"}},
      {{"verify", "--export", valid, "--witness-trust", "{F}"}},
      {{"prove", "--export", "{F}", "--seq", "1"}},
      {{"inspect", "--export", "{F}"}},
      {{"inspect", "--records", "{F}", "--seq", "1"}},
      {{"report", "--export", "{F}"}},
      {{"report", "--export", valid, "--pubkey", "{F}"}},
      {{"report", "--export", valid, "--attestation", "{F}"}},
      {{"coverage", "--journal", jdir, "--tenant", "acme", "--rail", "{F}"}},
      {{"simulate", "--journal", "{F}", "--change", change}, 2, true},
      {{"simulate", "--journal", jdir, "--change", "{F}"}},
      {{"bundle", "sign", "--rules", "{F}", "--version", "1", "--out", out, "--key", seed}},
      {{"bundle", "verify", "--bundle", "{F}", "--key", seed + ".pub"}, 1},
      {{"evidence", "verify", "--pack", sub, "--pubkey", "{F}"}},
      {{"action-bundle", "verify", "--archive", "{F}"}, 1},
      {{"capability", "list", "--registry", "{F}"}, 1},
      {{"resource", "list", "--registry", "{F}", "--tenant", "acme"}, 1},
      {{"identity", "show", "--identity", "{F}"}},
      {{"secret", "list", "--store", sub, "--master-key", "{F}", "--tenant", "acme"}, 1},
      {{"lifecycle", "onboard", "--agent", "{F}", "--store", out}},
      {{"retention", "plan", "--journal", jdir, "--policy", "{F}"}},
      {{"import", "openapi", "--from", "{F}"}, 1},
      {{"inventory", "aws", "--from", "{F}"}, 1},
  };
  for (const Reader& r : readers) {
    for (const std::string& named : {fifo, std::string("/dev/zero"), sub}) {
      if (named == sub && r.dir_ok) continue;
      std::vector<std::string> args = r.args;
      for (std::string& a : args) {
        if (a == "{F}") a = named;
      }
      SCOPED_TRACE(Shown(args));
      Ran o = RunArgs(args);
      EXPECT_EQ(o.code, r.code);
      EXPECT_NE(o.err, "");
    }
  }
  EXPECT_FALSE(base::fs::Stat(out));
}
#endif

}  // namespace
}  // namespace tevu::tevuctl
