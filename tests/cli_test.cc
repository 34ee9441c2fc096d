// The command entry as a user meets it: the built binary, its streams and its
// exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Outcome Tevuctl(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return RunBinary(TevuctlPath(), args, options);
}

TEST(CliTest, NoArgumentIsUsageOnStderr) {
  Outcome o = Tevuctl({});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("tevuctl - TEVU operator CLI\n"));
}

TEST(CliTest, HelpIsUsageOnStdout) {
  Outcome o = Tevuctl({"help", "whatever"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_THAT(o.out, StartsWith("tevuctl - TEVU operator CLI\n"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Tevuctl({}).err, o.out);
}

TEST(CliTest, UnknownSubcommand) {
  Outcome o = Tevuctl({"frob"});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err,
              StartsWith("tevuctl: unknown subcommand \"frob\"\ntevuctl - TEVU operator CLI\n"));
}

TEST(CliTest, VersionForms) {
  Outcome text = Tevuctl({"version"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.out, StartsWith("version:  "));
  EXPECT_THAT(text.out, HasSubstr("\ncommit:   "));
  EXPECT_THAT(text.out, HasSubstr("\nbuilt:    "));
  EXPECT_THAT(text.out, HasSubstr("\ncompiler: "));

  Outcome json = Tevuctl({"--version", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_THAT(json.out, StartsWith("{\"version\":"));
  EXPECT_TRUE(json.out.ends_with("\"}\n"));

  Outcome extra = Tevuctl({"version", "extra"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "tevuctl version: unexpected argument \"extra\"\n");
}

TEST(CliTest, VersionReportsAFailedWrite) {
  RunOptions options;
  options.stdout_path = "/dev/full";
  Outcome o = Tevuctl({"version", "--json"}, options);
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_THAT(o.err, StartsWith("tevuctl version: "));
}

#ifdef TEVU_E2E_STAMPED
TEST(CliTest, StampedBuildPrintsTrimmedFacts) {
  Outcome o = Tevuctl({"version"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_THAT(o.out, StartsWith("version:  0.0.0-test+\"q\"\\b\ncommit:   none\nbuilt:    "
                                "2026-01-01T00:00:00Z\ncompiler: "));
  Outcome json = Tevuctl({"version", "--json"});
  EXPECT_THAT(json.out, StartsWith("{\"version\":\"0.0.0-test+\\\"q\\\"\\\\b\",\"commit\":\"none\","
                                   "\"built_at\":\"2026-01-01T00:00:00Z\",\"compiler\":\""));
}
#endif

}  // namespace
}  // namespace tevu::testing
