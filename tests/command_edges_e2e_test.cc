// The edges every command keeps, run against the built binary: the usage
// text names every verb, a stray word is named cut short, positional verbs
// keep their arguments, and a FIFO in a file flag is refused at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"
#include "internal/verifier/testing/fixtures.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Outcome Tevuctl(const std::vector<std::string>& args) { return RunBinary(TevuctlPath(), args); }

// One verb of the command line: the words that name it, one of its flags
// with a value, and a later flag that a stray word in between would drop.
struct Verb {
  std::vector<std::string> words;
  std::string flag;
  std::string value;
  std::string later;
};

// Every verb that takes no positional argument. Values are paths inside
// the test's directory (or plain words); none of them has to exist, because
// the leftover word is refused before anything is opened.
std::vector<Verb> Verbs(const std::string& d) {
  const std::string f = d + "/f";
  return {
      {{"verify"}, "export", f, "--json"},
      {{"prove"}, "export", f, "--seq=1"},
      {{"inspect"}, "export", f, "--json"},
      {{"keygen"}, "out", f, "--pub=" + d + "/elsewhere.pub"},
      {{"version"}, "json", "", "--json"},
      {{"coverage"}, "journal", d, "--tenant=acme"},
      {{"report"}, "export", f, "--html"},
      {{"simulate"}, "journal", d, "--change=" + f},
      {{"demo"}, "registry", f, "--store=" + d},
      {{"demo-platform"}, "registry", f, "--state=" + d},
      {{"evidence", "pack"}, "journal", d, "--out=" + d + "/pack"},
      {{"evidence", "verify"}, "pack", d, "--pubkey=" + f},
      {{"action-bundle", "build"}, "journal", d, "--out=" + d + "/b.tar.gz"},
      {{"action-bundle", "verify"}, "archive", f, "--json"},
      {{"capability", "add"}, "registry", f, "--id=x"},
      {{"capability", "list"}, "registry", f, "--json"},
      {{"resource", "add"}, "registry", f, "--tenant=acme"},
      {{"resource", "list"}, "registry", f, "--tenant=acme"},
      {{"bundle", "sign"}, "rules", f, "--out=" + d + "/b.json"},
      {{"bundle", "verify"}, "bundle", f, "--json"},
      {{"bundle", "show"}, "bundle", f, "--json"},
      {{"surface", "add"}, "store", f, "--tenant=acme"},
      {{"surface", "list"}, "store", f, "--tenant=acme"},
      {{"surface", "show"}, "store", f, "--tenant=acme"},
      {{"surface", "plan"}, "store", f, "--tenant=acme"},
      {{"surface", "apply"}, "store", f, "--tenant=acme"},
      {{"surface", "revoke"}, "store", f, "--tenant=acme"},
      {{"surface", "inspect"}, "store", f, "--tenant=acme"},
      {{"surface", "budget", "check"}, "store", f, "--tenant=acme"},
      {{"provision", "plan"}, "store", f, "--tenant=acme"},
      {{"provision", "apply"}, "store", f, "--tenant=acme"},
      {{"provision", "revoke"}, "store", f, "--tenant=acme"},
      {{"provision", "inspect"}, "store", f, "--tenant=acme"},
      {{"provision", "list"}, "store", f, "--tenant=acme"},
      {{"provision", "show"}, "store", f, "--tenant=acme"},
      {{"retention", "plan"}, "journal", d, "--policy=" + f},
      {{"retention", "apply"}, "journal", d, "--apply"},
      {{"store", "migrate"}, "from", d, "--dry-run"},
      {{"identity", "import"}, "identity", f, "--tenant=acme"},
      {{"identity", "review"}, "identity", f, "--tenant=acme"},
      {{"identity", "show"}, "identity", f, "--json"},
      {{"identity", "team", "upsert"}, "identity", f, "--team=t"},
      {{"identity", "team", "show"}, "identity", f, "--json"},
      {{"identity", "away"}, "identity", f, "--actor=kim"},
      {{"secret", "put"}, "store", d, "--tenant=acme"},
      {{"secret", "list"}, "store", d, "--tenant=acme"},
      {{"secret", "keygen"}, "out", f, "--out=" + d + "/k2"},
      {{"secret", "rotate"}, "store", d, "--tenant=acme"},
      {{"secret", "delete"}, "store", d, "--tenant=acme"},
      {{"pack", "list"}, "packs", d, "--packs=" + d},
      {{"estate", "init"}, "dir", d + "/estate", "--tenant=acme"},
      {{"estate", "ingest"}, "registry", f, "--dir=" + d},
      {{"estate", "convert"}, "registry", f, "--custody-out=" + d + "/c.json"},
      {{"import", "openapi"}, "from", f, "--registry=" + f},
      {{"import", "kong"}, "from", f, "--registry=" + f},
      {{"import", "mcp"}, "from", f, "--registry=" + f},
      {{"inventory", "aws"}, "from", f, "--registry=" + f},
      {{"inventory", "azure"}, "from", f, "--registry=" + f},
      {{"inventory", "gcp"}, "from", f, "--registry=" + f},
      {{"inventory", "okta"}, "from", f, "--registry=" + f},
      {{"inventory", "entra"}, "from", f, "--registry=" + f},
      {{"lifecycle", "onboard"}, "agent", f, "--store=" + d},
      {{"lifecycle", "offboard"}, "agent", "agent:klc1", "--apply"},
      {{"grant", "request"}, "access", d, "--journal=" + d},
      {{"grant", "approve"}, "access", d, "--journal=" + d},
      {{"grant", "deny"}, "access", d, "--journal=" + d},
      {{"grant", "return"}, "access", d, "--journal=" + d},
      {{"grant", "escalate"}, "access", d, "--journal=" + d},
      {{"grant", "review"}, "access", d, "--journal=" + d},
      {{"grant", "list"}, "access", d, "--json"},
      {{"grant", "revoke"}, "access", d, "--journal=" + d},
      {{"freeze", "engage"}, "freeze", d, "--journal=" + d},
      {{"freeze", "lift"}, "freeze", d, "--journal=" + d},
      {{"freeze", "status"}, "freeze", d, "--json"},
      {{"journal", "recover"}, "journal", d, "--journal=" + d},
  };
}

std::string Shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(CommandEdgesTest, AStrayWordIsNamedCutShort) {
  const std::string word(100 << 10, 'w');
  Outcome o = Tevuctl({"freeze", "status", "--freeze", "/nonexistent", word});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_LT(o.err.size(), 1024u);
  EXPECT_THAT(o.err, HasSubstr("unexpected argument \"www"));
  EXPECT_THAT(o.err, HasSubstr("... (102400 bytes)\n"));
}

// The verbs whose words after the flags are their own keep their rules: the
// provider of pack show and pack install is a positional argument, before or
// after the flags.
TEST(CommandEdgesTest, PositionalVerbsKeepTheirArguments) {
  base::fs::testing::TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pack", "show", "nosuch", "--packs", dir.path()},
        std::vector<std::string>{"pack", "show", "--packs", dir.path(), "nosuch"}}) {
    SCOPED_TRACE(Shown(args));
    Outcome o = Tevuctl(args);
    EXPECT_THAT(o.err, Not(HasSubstr("unexpected argument")));
    EXPECT_THAT(o.err, HasSubstr("nosuch"));
  }
  Outcome extra = Tevuctl({"pack", "show", "a", "b", "--packs", dir.path()});
  EXPECT_EQ(extra.exit_code, 2);
}

TEST(CommandEdgesTest, HelpNamesEveryVerb) {
  Outcome o = Tevuctl({"help"});
  ASSERT_EQ(o.exit_code, 0);
  base::fs::testing::TempDir dir;
  for (const Verb& v : Verbs(dir.path())) {
    std::string name;
    for (const std::string& w : v.words) name += (name.empty() ? "" : " ") + w;
    SCOPED_TRACE(name);
    // A family may name its verbs together ("surface add|list|show ...",
    // "import openapi|kong|mcp"): a line of the family that holds the verb
    // as one of its words.
    const std::string family = v.words.front();
    const std::string& verb = v.words.size() > 1 ? v.words[1] : v.words[0];
    bool named = o.out.find("tevuctl " + name + " ") != std::string::npos;
    for (size_t at = o.out.find("\n  tevuctl " + family + " "); !named && at != std::string::npos;
         at = o.out.find("\n  tevuctl " + family + " ", at + 1)) {
      std::string line = o.out.substr(at + 1, o.out.find('\n', at + 1) - at - 1);
      std::replace(line.begin(), line.end(), '|', ' ');
      named = (line + " ").find(" " + verb + " ") != std::string::npos;
    }
    EXPECT_TRUE(named);
  }
  for (const char* needed :
       {"--auth-key <file>", "--witness-key <file>", "--state <dir>", "tevuctl secret rotate ",
        "tevuctl secret delete ", "tevuctl journal recover --journal <dir>"}) {
    EXPECT_THAT(o.out, HasSubstr(needed));
  }
}

#ifndef _WIN32
// The built binary itself under a ten-second limit: a command that waited on
// a FIFO or read a device without end would be ended with exit code 124.
TEST(CommandEdgesTest, TheBinaryRefusesAFifoInAFileFlagAtOnce) {
  base::fs::testing::TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string valid = dir.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(valid, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", "--export", valid, "--pubkey", fifo},
        std::vector<std::string>{"verify", "--export", fifo},
        std::vector<std::string>{"inspect", "--records", fifo, "--seq", "1"}}) {
    SCOPED_TRACE(Shown(args));
    std::vector<std::string> all = {"10", TevuctlPath()};
    all.insert(all.end(), args.begin(), args.end());
    Outcome o = RunBinary("/usr/bin/timeout", all);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.err, HasSubstr(fifo + ": not a regular file"));
  }
}
#endif

}  // namespace
}  // namespace tevu::testing
