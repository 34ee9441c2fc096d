// The edges every command keeps, over every verb: a word left over after
// the flags is refused before anything is read or written; every verb
// answers -h with its own flags; a read-only command over a missing store
// creates nothing; a file a flag names that is a FIFO, a device or a
// directory is refused at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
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
  base::testing::TempDir dir;
  const std::map<std::string, std::string> before = base::testing::ReadTree(dir.path());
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
  EXPECT_EQ(base::testing::ReadTree(dir.path()), before);
  std::vector<base::fs::DirEntry> left = *base::fs::ReadDir(dir.path());
  EXPECT_TRUE(left.empty());
}

TEST(CommandEdgeTest, EveryVerbAnswersHelpWithItsOwnFlags) {
  base::testing::TempDir dir;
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

TEST(CommandEdgeTest, SurfaceAndProvisionVerbsHelpSaysWhatTheVerbDoesBeforeItsFlags) {
  base::testing::TempDir dir;
  for (const Verb& v : Verbs(dir.path())) {
    // The verbs whose help lists only the flags they read.
    if ((v.words[0] != "surface" && v.words[0] != "provision") || v.words.size() > 2) continue;
    std::vector<std::string> args = With(v.words, {"-h"});
    SCOPED_TRACE(Shown(args));
    Ran o = RunArgs(args);
    ASSERT_EQ(o.code, 0);
    const std::string help = o.out + o.err;
    const size_t summary = help.find("tevuctl " + Shown(v.words) + " - ");
    ASSERT_NE(summary, std::string::npos) << help;
    // One line, before the first flag.
    EXPECT_LT(summary, help.find("\n  -"));
    EXPECT_GT(help.find('\n', summary) - summary, Shown(v.words).size() + 14);
  }
}

TEST(CommandEdgeTest, EveryFamilyAnswersEachHelpFormWithItsUsage) {
  const char* families[] = {"capability", "resource", "secret",    "pack",         "surface",
                            "provision",  "bundle",   "evidence",  "estate",       "freeze",
                            "grant",      "identity", "lifecycle", "retention",    "store",
                            "journal",    "import",   "inventory", "action-bundle"};
  for (const char* family : families) {
    for (const char* form : {"-h", "--help"}) {
      SCOPED_TRACE(std::string(family) + " " + form);
      Ran o = RunArgs({family, form});
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_THAT(o.out, HasSubstr(family));
      EXPECT_EQ(o.err, "");
    }
  }
  // The usage of a family without a text of its own is its part of the
  // command line's usage.
  Ran capability = RunArgs({"capability", "-h"});
  EXPECT_THAT(capability.out, HasSubstr("\n  tevuctl capability add  --registry <file>"));
  EXPECT_THAT(capability.out, HasSubstr("\ncapability list prints the registered versions"));
  EXPECT_THAT(capability.out, ::testing::Not(HasSubstr("tevuctl resource")));
  Ran budget = RunArgs({"surface", "budget", "-h"});
  EXPECT_EQ(budget.code, 0);
  EXPECT_THAT(budget.out, HasSubstr("tevuctl surface budget: usage: check --store <file>"));
}

// A flag a verb parses only to refuse is not offered by its help, and the
// refusal still says why; a flag that takes one value only says so.
TEST(CommandEdgeTest, HelpOffersNoFlagTheVerbRefuses) {
  Ran plan = RunArgs({"retention", "plan", "-h"});
  EXPECT_EQ(plan.code, 0);
  EXPECT_THAT(plan.err, HasSubstr("\n  -policy "));
  EXPECT_THAT(plan.err, ::testing::Not(HasSubstr("-apply\t")));
  EXPECT_THAT(plan.err, ::testing::Not(HasSubstr("\n  -apply")));
  Ran apply = RunArgs({"retention", "apply", "-h"});
  EXPECT_THAT(apply.err, HasSubstr("\n  -apply"));
  Ran refused = RunArgs({"retention", "plan", "--apply"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_THAT(refused.err, HasSubstr("--apply is refused: plan is a dry run and writes nothing"));

  Ran demo = RunArgs({"demo-platform", "-h"});
  EXPECT_EQ(demo.code, 0);
  EXPECT_THAT(demo.err, HasSubstr("work budget in USD; only 50 is accepted"));
}

// The surface and provision verbs accept the whole flag set of their family,
// but each lists only the flags it reads.
TEST(CommandEdgeTest, SurfaceAndProvisionVerbsListOnlyTheFlagsTheyRead) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> listed;
    std::vector<std::string> not_listed;
  };
  const Case cases[] = {
      {{"surface", "list"}, {"store", "tenant", "json"}, {"kind", "apply", "spec", "record"}},
      {{"surface", "show"}, {"surface-id"}, {"provider", "budget-usd"}},
      {{"surface", "add"}, {"kind", "provider-ref", "budget-usd"}, {"adapter", "record"}},
      {{"surface", "plan"}, {"adapter", "secret-ref", "fake-license"}, {"apply", "record"}},
      {{"surface", "apply"}, {"apply", "record", "principal"}, {"provider-ref", "locator"}},
      {{"surface", "revoke"}, {"apply", "record", "master-key"}, {"kind", "spec"}},
      {{"surface", "inspect"}, {"credential-file"}, {"apply", "record", "kind"}},
      {{"provision", "list"}, {"store", "tenant", "json"}, {"grant-id", "target-kind", "apply"}},
      {{"provision", "show"}, {"grant-id"}, {"provider", "record"}},
      {{"provision", "plan"}, {"target-kind", "mode", "fake-versions-acl"}, {"apply", "record"}},
      {{"provision", "apply"}, {"apply", "record", "role"}, {}},
      {{"provision", "revoke"}, {"apply", "record", "adapter"}, {"target-kind", "role", "mode"}},
      {{"provision", "inspect"}, {"adapter", "secret-ref"}, {"apply", "record", "role"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.words));
    Ran o = RunArgs(With(c.words, {"-h"}));
    EXPECT_EQ(o.code, 0);
    auto lists = [&o](const std::string& f) {
      return o.err.find("\n  -" + f + " ") != std::string::npos ||
             o.err.find("\n  -" + f + "\n") != std::string::npos;
    };
    for (const std::string& f : c.listed) EXPECT_TRUE(lists(f)) << f;
    for (const std::string& f : c.not_listed) EXPECT_FALSE(lists(f)) << f;
  }
  // An unread flag is still accepted.
  base::testing::TempDir dir;
  Ran accepted = RunArgs(
      {"surface", "list", "--store", dir.Join("s.jsonl"), "--tenant", "acme", "--kind", "mailbox"});
  EXPECT_THAT(accepted.err, ::testing::Not(HasSubstr("flag provided but not defined")));
}

TEST(CommandEdgeTest, TheUsageListsEachSynopsisEntryOnce) {
  Ran o = RunArgs({"help"});
  ASSERT_EQ(o.code, 0);
  std::vector<std::string> entries;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  tevuctl ")) {
      entries.push_back(line);
    } else if (line.starts_with("   ") && !entries.empty()) {
      entries.back() += "\n" + line;
    }
  }
  std::set<std::string> seen;
  for (const std::string& e : entries) EXPECT_TRUE(seen.insert(e).second) << e;
}

// A value far longer than any real one is echoed cut to 256 bytes with its
// length, wherever an error repeats it.
TEST(CommandEdgeTest, AnEchoedValueIsCutTo256Bytes) {
  base::testing::TempDir dir;
  const std::string big(2048, 'v');
  const std::vector<std::vector<std::string>> cases = {
      {"prove", "--export",
       dir.Join(big.substr(0, 200)) + "/" + big.substr(0, 200) + "/" + big.substr(0, 200) + "/" +
           big.substr(0, 200),
       "--seq", "1"},
      {"inspect", "--records", dir.Join("r.jsonl"), "--seq", big},
      {"verify", "--export", dir.Join("e.jsonl"), big},
      {"capability", big},
      {"secret", big},
      {"pack", big},
      {"estate", big},
      {"bundle", big},
      {"surface", "budget", big},
      {"action-bundle", big},
      {big},
      {"verify", "--" + big},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0]);
    Ran o = RunArgs(args);
    EXPECT_NE(o.code, 0);
    std::istringstream in(o.err);
    for (std::string line; std::getline(in, line);) {
      EXPECT_LT(line.size(), 256u + 200u) << line.substr(0, 120);
    }
  }
}

TEST(CommandEdgeTest, ReadOnlyCommandsRefuseAMissingStoreAndCreateNothing) {
  base::testing::TempDir dir;
  const std::string typo = dir.Join("typo-dir");
  const std::string key = dir.Join("master.key");
  ASSERT_EQ(RunArgs({"secret", "keygen", "--out", key}).code, 0);
  const std::map<std::string, std::string> before = base::testing::ReadTree(dir.path());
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
      {"surface", "list", "--store", typo + "/surfaces.jsonl", "--tenant", "acme"},
      {"surface", "show", "--store", typo + "/surfaces.jsonl", "--tenant", "acme", "--surface-id",
       "s-1"},
      {"surface", "inspect", "--store", typo + "/surfaces.jsonl", "--tenant", "acme",
       "--surface-id", "s-1"},
      {"surface", "budget", "check", "--store", typo + "/surfaces.jsonl", "--tenant", "acme",
       "--surface-id", "s-1"},
      {"provision", "list", "--store", typo + "/grants.jsonl", "--tenant", "acme"},
      {"provision", "show", "--store", typo + "/grants.jsonl", "--tenant", "acme", "--grant-id",
       "g-1"},
      {"provision", "inspect", "--store", typo + "/grants.jsonl", "--tenant", "acme", "--grant-id",
       "g-1"},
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
  EXPECT_EQ(base::testing::ReadTree(dir.path()), before);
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
  base::testing::TempDir dir;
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
    auto st = journal::NewFileStore(jdir, fsutil::RealFileSystem());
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
      {{"verify", "--export", "{F}"}, 1},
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

// Binds a Unix socket at `path`; -1 when that fails.
int BindSocketAt(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

mode_t TypeAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Every output flag of every command, over every name that is not a regular
// file: refused with exit 2 naming it before anything is written, the node
// left as it was, and nothing else made (no private key beside a refused
// public key file, no lock file, no staging directory). /dev/null is only
// reached through a link in the test's directory.
TEST(CommandEdgeTest, AnOutputFlagNamingAnythingButARegularFileIsRefusedBeforeAnyWrite) {
  // The nodes under test apart from the files the commands read, so that
  // the tree compared before and after never opens a FIFO.
  base::testing::TempDir nodes;
  base::testing::TempDir dir;
  base::testing::TempDir tmpdir;
  const std::string fifo = nodes.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = nodes.Join("sock");
  const int fd = BindSocketAt(sock);
  ASSERT_GE(fd, 0);
  const std::string to_null = nodes.Join("to-null");
  ASSERT_TRUE(base::fs::Symlink("/dev/null", to_null));
  const std::string to_fifo = nodes.Join("to-fifo");
  ASSERT_TRUE(base::fs::Symlink(fifo, to_fifo));
  const std::string slash = nodes.path() + "/new.json/";
  const std::string seed = dir.Join("bundle.key");
  ASSERT_EQ(RunArgs({"keygen", "--out", seed}).code, 0);
  const std::string rules = dir.Join("rules.json");
  ASSERT_TRUE(base::fs::WriteFile(rules, "[]", 0644));
  const std::string registry = dir.Join("registry.json");
  const std::string key = dir.Join("fresh.key");
  const std::string jdir = dir.Join("journal");
  {
    auto st = journal::NewFileStore(jdir, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
  }
  const std::string estate = dir.Join("estate");
  ASSERT_EQ(RunArgs({"estate", "init", "--dir", estate, "--tenant", "acme", "--owner", "kim"}).code,
            0);
  // "{O}" stands for the output under test.
  const std::vector<std::vector<std::string>> writers = {
      {"bundle", "sign", "--rules", rules, "--version", "1", "--out", "{O}", "--key", seed},
      {"estate", "convert", "--registry", registry, "--custody-out", "{O}"},
      {"estate", "ingest", "--registry", registry, "--dir", estate, "--apply", "--custody-out",
       "{O}"},
      {"estate", "ingest", "--registry", "{O}", "--dir", estate, "--apply"},
      {"keygen", "--out", "{O}"},
      {"keygen", "--out", key, "--pub", "{O}"},
      {"secret", "keygen", "--out", "{O}"},
      {"action-bundle", "build", "--journal", jdir, "--tenant", "acme", "--out", "{O}"},
  };
  const std::map<std::string, std::string> before = base::testing::ReadTree(dir.path());
  // The staging directory of a build would go to TMPDIR.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ASSERT_EQ(setenv("TMPDIR", tmpdir.path().c_str(), 1), 0);
  for (const std::vector<std::string>& w : writers) {
    for (const std::string& named : {fifo, sock, to_null, to_fifo, slash}) {
      std::vector<std::string> args = w;
      for (std::string& a : args) {
        if (a == "{O}") a = named;
      }
      SCOPED_TRACE(Shown(args));
      const mode_t type = TypeAt(named);
      Ran o = RunArgs(args);
      EXPECT_EQ(o.code, 2) << o.err;
      EXPECT_THAT(o.err, HasSubstr("refuse to write " + named));
      EXPECT_THAT(o.err, HasSubstr("not a regular file"));
      EXPECT_EQ(TypeAt(named), type);
    }
  }
  if (old_tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(TypeAt("/dev/null"), S_IFCHR);
  EXPECT_EQ(base::testing::ReadTree(dir.path()), before);
  EXPECT_FALSE(base::fs::Stat(key));
  EXPECT_EQ(base::fs::ReadDir(nodes.path())->size(), 4u);
  EXPECT_TRUE(base::fs::ReadDir(tmpdir.path())->empty());
  close(fd);
}
#endif

}  // namespace
}  // namespace tevu::tevuctl
