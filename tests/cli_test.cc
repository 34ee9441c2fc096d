// The command entry as a user meets it: the built binary, its streams and its
// exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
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

// A path reaches the command as the user typed it, whatever the script: on
// Windows the program's argv passes through the ANSI code page, which would
// turn these letters into question marks.
TEST(CliTest, ArgumentsOutsideASCIIReachTheCommandUnchanged) {
  base::testing::TempDir dir;
  const std::string key = dir.Join("ключ-日本-é.key");
  Outcome o = Tevuctl({"keygen", "--out", key});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(base::fs::Stat(key)) << o.out;
}

// Sanitizer builds reserve far more address space than any limit a test
// could set, so there only the peak memory is checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(CliTest, EndlessOrHugeLinesAreRefusedWithinBoundedMemory) {
  base::Result<std::string> dir = base::fs::MkdirTemp("", "tevu-e2e-*");
  ASSERT_TRUE(dir);
  const std::string sparse = *dir + "/no-newline.jsonl";
  {
    auto f = base::fs::File::Open(sparse, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate,
                                  0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Truncate(int64_t{1} << 30));  // 1 GiB of zeros, no line feed
    ASSERT_TRUE(f->Close());
  }
  RunOptions options;
  if (!kSanitized) options.address_space_limit = uint64_t{2} << 30;
  // What the program holds before it reads anything grows with the program
  // (a sanitized build maps metadata for every global); the bound is on what
  // reading the file adds to it.
  const long baseline_kb = Tevuctl({"version"}, options).max_rss_kb;
  for (const std::string& path : {std::string("/dev/zero"), sparse}) {
    for (const char* command : {"verify", "prove"}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      std::vector<std::string> args = {command, "--export", path};
      if (std::string(command) == "prove") args.push_back("--seq=1");
      Outcome o = Tevuctl(args, options);
      EXPECT_EQ(o.signal, 0);
      if (path == sparse) {
        EXPECT_EQ(o.exit_code, std::string(command) == "verify" ? 1 : 2);
        EXPECT_THAT(o.out + o.err,
                    HasSubstr("verifier: malformed export: read export: line 1 is longer than "
                              "4194303 bytes"));
      } else {
        // A device is not an export: it is refused before anything is read,
        // and for verify, whose export it stands for, that is a failed check.
        EXPECT_EQ(o.exit_code, std::string(command) == "verify" ? 1 : 2);
        EXPECT_THAT(o.err, HasSubstr("open /dev/zero: not a regular file\n"));
      }
      EXPECT_LT(o.max_rss_kb, baseline_kb + 256 * 1024);  // the file is 1 GiB or endless
    }
  }
  (void)base::fs::RemoveAll(*dir);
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
