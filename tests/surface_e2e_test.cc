// The surface family as an operator runs it: the built binary over the
// built-in fake provider, what it prints, its exit codes and the files it
// leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh fixture and so its own directory. What one command registers reaches the
// next through the file at `store_`.
class SurfaceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.Join("surfaces.jsonl");
    record_ = dir_.Join("evidence.jsonl");
    cred_ = dir_.Join("cred");
    // The only file made up front. A failure here is fatal, and the test body is then not run.
    ASSERT_TRUE(base::fs::WriteFile(cred_, "e2e-token\n", 0600));
  }
  Outcome Surface(std::vector<std::string> args) {
    args.insert(args.begin(), "surface");
    return RunBinary(TevuctlPath(), args);
  }
  // Serves plan and apply alike, as both take the same flags. The angle brackets in the surface id
  // are there to be escaped in JSON.
  std::vector<std::string> Plan(std::string action, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        action, "--store",     store_,    "--tenant",          "t1",   "--surface-id",
        "s<1>", "--kind",      "number",  "--provider",        "fake", "--owner",
        "ops",  "--principal", "agent-1", "--credential-file", cred_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // An unreadable file gives no lines, and blank ones are dropped, so the newline that ends a file
  // does not count as an extra line. The pieces are copied because they point into `text`.
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    base::Result<std::string> text = base::fs::ReadFile(path);
    if (!text) return out;
    for (std::string_view line : base::text::Split(*text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  base::testing::TempDir dir_;
  std::string store_, record_, cred_;
};

TEST_F(SurfaceE2ETest, PlanJSONEscapesAndKeepsNullAndFieldOrder) {
  Outcome o = Surface(Plan("plan", {"--json"}));
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("{\n  \"digest\": \""));
  // One string across several lines checks the order of the fields as well as their values. The
  // kind given as "number" is printed as 7.
  EXPECT_THAT(o.out, HasSubstr("\"SurfaceID\": \"s\\u003c1\\u003e\",\n"
                               "    \"Provider\": \"fake\",\n"
                               "    \"Kind\": 7,\n"
                               "    \"Principal\": \"agent-1\",\n"
                               "    \"Owner\": \"ops\",\n"
                               "    \"DataClass\": 0,\n"));
  EXPECT_THAT(o.out, HasSubstr("\"Spec\": null,"));
  // The closing sentence follows the JSON on the same stream, so standard output as a whole is not
  // a single JSON document.
  EXPECT_THAT(o.out, EndsWith("  \"refusals\": null\n}\n"
                              "dry run: nothing was created; plan never applies. Run tevuctl "
                              "surface apply with the same flags and --apply to carry this plan "
                              "out.\n"));
}

// The second apply finds the surface already registered: it succeeds with the same handle, and its
// record line differs by having Outcome 1 instead of 0.
TEST_F(SurfaceE2ETest, ApplyTwiceAppendsTwoWholeLinesToOnePrivateRecord) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Outcome o = Surface(Plan("apply", {"--apply", "--record", record_}));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.out, EndsWith("registered s<1> as active with provider handle +15550000000\n"));
  }
  std::string text = *base::fs::ReadFile(record_);
  // Lines() would also accept a last line without its newline, so the ending is checked on the raw
  // text.
  EXPECT_THAT(text, EndsWith("}\n"));
  std::vector<std::string> lines = Lines(record_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("{\"Action\":\"apply\",\"SurfaceID\":\"s\\u003c1\\u003e\""));
  EXPECT_THAT(lines[0], HasSubstr("\"Outcome\":0,\"ProviderRef\":\"+15550000000\""));
  EXPECT_THAT(lines[1], HasSubstr("\"Outcome\":1,"));
  // The mask keeps only the permission bits of the mode.
  EXPECT_EQ(base::fs::Stat(record_)->mode & 0777, 0600u);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("e2e-token")));
}

// 2 stands for a command line that cannot be used, 1 for a request that was refused or failed, and
// 0 for help.
TEST_F(SurfaceE2ETest, ExitCodes) {
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("open"), "tok", 0600));
  // Group read alone is enough for a refusal here, whereas a master key file of the secret
  // commands may be 0640.
  ASSERT_TRUE(base::fs::Chmod(dir_.Join("open"), 0640));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // `err` is matched as a substring, so the empty one for help matches anything and that case
  // checks the exit code alone. No case registers a surface, so their order does not matter.
  const Case cases[] = {
      {"no action", {}, 2, "tevuctl surface - give an agent"},
      {"flag error", Plan("plan", {"--nope"}), 2, "flag provided but not defined: -nope"},
      {"blank tenant", {"plan", "--tenant", " "}, 2, "--tenant is required"},
      {"open credential file",
       {"plan", "--store", store_, "--tenant", "t1", "--surface-id", "s1", "--kind", "number",
        "--provider", "fake", "--owner", "ops", "--principal", "a", "--credential-file",
        dir_.Join("open")},
       1,
       "is readable by group or other (0640); a credential file is 0600"},
      {"refused plan", Plan("plan", {"--spec", "license=e5"}), 1, "REFUSED: "},
      {"revoke unknown",
       {"revoke", "--store", store_, "--tenant", "t1", "--surface-id", "nope", "--credential-file",
        cred_},
       1,
       "surface: unknown surface"},
      {"help", {"plan", "-h"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Surface(c.args);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_THAT(o.err, HasSubstr(c.err));
  }
}

TEST_F(SurfaceE2ETest, RevokeAndInspectExitCodes) {
  // Inspect and revoke need a registered surface. This apply gets no --record, which is why the
  // file at `record_` ends up with one line, from the revoke.
  ASSERT_EQ(Surface(Plan("apply", {"--apply"})).exit_code, 0);
  // No kind, provider or owner is passed, yet the dry run below names the provider and the handle:
  // they come from the register.
  std::vector<std::string> common = {"--store",      store_, "--tenant",          "t1",
                                     "--surface-id", "s<1>", "--credential-file", cred_};
  auto with = [&](std::string action, std::vector<std::string> more) {
    std::vector<std::string> a = {action};
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  Outcome same = Surface(with("inspect", {"--json"}));
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_THAT(same.out, HasSubstr("\"drift\": false,"));
  // Without --apply nothing is taken away, and the real revoke after it still finds the surface.
  Outcome dry = Surface(with("revoke", {}));
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_EQ(
      dry.out,
      "dry run: s<1> would ask fake (fake) to take +15550000000 away. Re-run with --apply.\n");
  Outcome gone = Surface(with("revoke", {"--apply", "--record", record_}));
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_THAT(gone.out, EndsWith("the register records it deprovisioned\n"));
  std::vector<std::string> lines = Lines(record_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"Action\":\"revoke\""));
}

}  // namespace
}  // namespace tevu::testing
