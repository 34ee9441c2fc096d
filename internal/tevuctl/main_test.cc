#include "internal/tevuctl/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/json/codec.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/tevuctl/version_output.h"
#include "internal/version/version.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Ran;
using testing::RunArgs;

TEST(RunTest, NoArgumentPrintsUsageToStderr) {
  Ran r = RunArgs({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, UsageText());
}

TEST(RunTest, HelpFormsPrintUsageToStdout) {
  for (const char* form : {"-h", "help", "--help"}) {
    SCOPED_TRACE(form);
    Ran r = RunArgs({form, "ignored", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, UsageText());
    EXPECT_EQ(r.err, "");
  }
}

// A command that returns 0 after its JSON document could not be encoded
// (a time at an offset no document can carry) has not succeeded.
int CmdUnencodableDocument(std::span<const std::string>, Io& io) {
  PrintJSON(io, *base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 24 * 3600));
  return 0;
}

TEST(RunTest, ACommandWhoseDocumentCouldNotBeWrittenDoesNotExitZero) {
  static const bool registered = [] {
    Command("test-unencodable-document", CmdUnencodableDocument);
    return true;
  }();
  ASSERT_TRUE(registered);
  Ran r = RunArgs({"test-unencodable-document"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl: marshal JSON: json: error calling MarshalJSON for type time.Time: "
            "Time.MarshalJSON: timezone hour outside of range [0,23]\n"
            "tevuctl: write standard output failed\n");
}

TEST(RunTest, UnknownCommandIsQuotedThenUsage) {
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {"frob", "tevuctl: unknown subcommand \"frob\"\n"},
      {"a\tb", "tevuctl: unknown subcommand \"a\\tb\"\n"},
      {"say\"hi\"", "tevuctl: unknown subcommand \"say\\\"hi\\\"\"\n"},
      {"-help", "tevuctl: unknown subcommand \"-help\"\n"},
      {"HELP", "tevuctl: unknown subcommand \"HELP\"\n"},
      {"Version", "tevuctl: unknown subcommand \"Version\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunArgs({c.name});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + std::string(UsageText()));
  }
}

TEST(VersionTest, TextFormHasFourAlignedLines) {
  for (const char* form : {"version", "-version", "--version"}) {
    SCOPED_TRACE(form);
    Ran r = RunArgs({form});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_THAT(got[0], StartsWith("version:  "));
    EXPECT_THAT(got[1], StartsWith("commit:   "));
    EXPECT_THAT(got[2], StartsWith("built:    "));
    EXPECT_THAT(got[3], StartsWith("compiler: "));
    for (const std::string& l : got) EXPECT_NE(l[10], ' ') << l;
  }
}

TEST(VersionTest, JsonFormIsOneCompactLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version", "--json"},
                                        {"--version", "--json"},
                                        {"version", "-json=true"}}) {
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 0);
    version::BuildFacts f = version::Facts();
    auto q = [](const std::string& s) { return *base::json::Encode(s); };
    EXPECT_EQ(r.out, "{\"version\":" + q(f.version) + ",\"commit\":" + q(f.commit) +
                         ",\"built_at\":" + q(f.built_at) + ",\"compiler\":" + q(f.toolchain) +
                         "}\n");
  }
  Ran r = RunArgs({"version", "--json=false"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("version:  "));
}

TEST(VersionTest, RefusesExtraArgumentsAndBadFlags) {
  Ran extra = RunArgs({"version", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "tevuctl version: unexpected argument \"extra\"\n");

  Ran after_json = RunArgs({"version", "--json", "extra"});
  EXPECT_EQ(after_json.code, 2);
  EXPECT_EQ(after_json.err, "tevuctl version: unexpected argument \"extra\"\n");

  Ran help = RunArgs({"version", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("print the four build facts as one JSON object"));

  Ran undefined = RunArgs({"version", "--frob"});
  EXPECT_EQ(undefined.code, 2);
  EXPECT_THAT(undefined.err, StartsWith("flag provided but not defined: -frob\n"));
}

TEST(VersionOutputTest, WritesFactsUnescapedInOrder) {
  version::BuildFacts facts{"1.0 <rc>", "a&b", "unknown", "g++ 12.2.0"};
  base::Result<std::string> got = EncodeVersionOutput(facts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      *got,
      R"({"version":"1.0 <rc>","commit":"a&b","built_at":"unknown","compiler":"g++ 12.2.0"})");
}

TEST(UsageTest, ShapeOfTheText) {
  std::string_view usage = UsageText();
  EXPECT_THAT(std::string(usage), StartsWith("tevuctl - TEVU operator CLI\n\nusage:\n"));
  EXPECT_TRUE(usage.ends_with(
      "\n\nexit codes: 0 success, 1 operation or verification failed, 2 usage or I/O error.\n"));
  int entries = 0;
  size_t pos = 0;
  while ((pos = usage.find("\n  tevuctl ", pos)) != std::string_view::npos) {
    ++entries;
    ++pos;
  }
  EXPECT_EQ(entries, 56);
  EXPECT_EQ(usage.find("\n\n\n"), std::string_view::npos);
}

using CommandDeathTest = ::testing::Test;

int Noop(std::span<const std::string>, Io&) { return 7; }

TEST(CommandDeathTest, DuplicateNameStopsStartUp) {
  EXPECT_EXIT(
      {
        Command("zz-test-dup", Noop);
        Command("zz-test-dup", Noop);
      },
      ::testing::ExitedWithCode(2), "tevuctl: duplicate subcommand zz-test-dup\n");
}

TEST(CommandTest, RegisteredNamePassesExitCodeAndArguments) {
  static std::vector<std::string> seen;
  Command("zz-test-registered", [](std::span<const std::string> args, Io&) {
    seen.assign(args.begin(), args.end());
    return 7;
  });
  Ran r = RunArgs({"zz-test-registered", "a", "--b"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "--b"}));
}

}  // namespace
}  // namespace tevu::tevuctl
