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
#include <utility>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tevuctl/verbs_fixture_test.h"
#include "internal/verifier/testing/fixtures.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Outcome Tevuctl(const std::vector<std::string>& args) { return RunBinary(TevuctlPath(), args); }

using tevuctl::testing::Verb;
using tevuctl::testing::Verbs;

std::string Shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The word stays under the 32,767 characters a Windows command line may hold.
TEST(CommandEdgesTest, AStrayWordIsNamedCutShort) {
  const std::string word(30000, 'w');
  Outcome o = Tevuctl({"freeze", "status", "--freeze", "/nonexistent", word});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_LT(o.err.size(), 1024u);
  EXPECT_THAT(o.err, HasSubstr("unexpected argument \"www"));
  EXPECT_THAT(o.err, HasSubstr("... (30000 bytes)\n"));
}

// The verbs whose words after the flags are their own keep their rules: the
// provider of pack show and pack install is a positional argument, before or
// after the flags.
TEST(CommandEdgesTest, PositionalVerbsKeepTheirArguments) {
  base::testing::TempDir dir;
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
  base::testing::TempDir dir;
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
  base::testing::TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string valid = dir.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(valid, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  // The export is what verify checks, so its refusal is a failed
  // verification (1); a key or a records file is an input (2).
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"verify", "--export", valid, "--pubkey", fifo}, 2},
      {{"verify", "--export", fifo}, 1},
      {{"inspect", "--records", fifo, "--seq", "1"}, 2},
  };
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(Shown(args));
    std::vector<std::string> all = {"10", TevuctlPath()};
    all.insert(all.end(), args.begin(), args.end());
    Outcome o = RunBinary("/usr/bin/timeout", all);
    EXPECT_EQ(o.exit_code, code);
    EXPECT_THAT(o.err, HasSubstr(fifo + ": not a regular file"));
  }
}
#endif

#ifndef _WIN32
// A verification whose result never reached its reader has not been
// reported: whatever the export held, the run says so and exits 2, with
// standard output full or closed.
TEST(CommandEdgesTest, VerifySaysWhenItsResultCouldNotBeWritten) {
  base::testing::TempDir dir;
  const std::string valid = dir.Join("valid.jsonl");
  const std::string changed = dir.Join("changed.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(valid, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  ASSERT_TRUE(
      base::fs::WriteFile(changed, verifier::testing::FixtureContent("changed_byte.jsonl"), 0644));
  for (const std::string& exported : {valid, changed}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"verify", "--export", exported};
      if (json) args.push_back("--json");
      SCOPED_TRACE(Shown(args));
      RunOptions full;
      full.stdout_path = "/dev/full";
      Outcome to_full = RunBinary(TevuctlPath(), args, full);
      EXPECT_EQ(to_full.exit_code, 2);
      EXPECT_EQ(to_full.err, "tevuctl verify: write standard output failed\n");

      std::vector<std::string> closed = {"-c", "exec 1>&-; exec \"$0\" \"$@\"", TevuctlPath()};
      closed.insert(closed.end(), args.begin(), args.end());
      Outcome to_closed = RunBinary("/bin/sh", closed);
      EXPECT_EQ(to_closed.exit_code, 2);
      EXPECT_EQ(to_closed.err, "tevuctl verify: write standard output failed\n");
    }
  }
}
#endif

}  // namespace
}  // namespace tevu::testing
