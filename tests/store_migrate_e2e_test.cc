// `store migrate` as an operator runs it: the journal's private copy lives in
// the system's temporary directory only while the run lasts, whatever the
// outcome, and the source is never changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Three runs over one journal: a dry run that succeeds, a write that is refused and a dry run
// refused for the journal's encoding. After each, `tmp` must be empty and the record file byte for
// byte the same.
TEST(StoreMigrateE2ETest, NoCopyIsLeftBehindAndTheSourceIsUnchanged) {
  base::testing::TempDir dir;
  const std::string src = dir.Join("src"), tmp = dir.Join("tmp");
  ASSERT_TRUE(base::fs::MkdirAll(tmp, 0700));
  tevuctl::testing::WriteJournal(
      src + "/journal",
      {{.intent = "a-1", .decided = 10}, {.intent = "b-1", .tenant = "beta", .decided = 20}},
      {tevuctl::testing::MakeReceipt("r-a", "a-1", "inline", true)});
  const std::string records = journal::RecordPath(src + "/journal", "acme");
  // This is the child's whole environment. TMPDIR points at a directory nothing else uses, so a
  // single entry in it means a copy was left.
  RunOptions options{.env = {{"TMPDIR", tmp}}};
  auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"store", "migrate", "--from",
                                     src,     "--to",    "postgres://u:pw@db/x"};
    args.insert(args.end(), more.begin(), more.end());
    return RunBinary(TevuctlPath(), args, options);
  };
  auto left = [&] { return base::fs::ReadDir(tmp)->size(); };
  const std::string before = *base::fs::ReadFile(records);

  Outcome dry = run({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // The password "pw" from the target address must be printed as REDACTED.
  EXPECT_THAT(dry.out, StartsWith("plan: --from " + src + " -> postgres://u:REDACTED@db/x\n"));
  EXPECT_THAT(dry.out, HasSubstr("\ntarget: not inspected (dry run): this binary was not built "
                                 "with the Postgres driver; "));
  EXPECT_EQ(left(), 0u);

  Outcome write = run({});
  EXPECT_EQ(write.exit_code, 1);
  EXPECT_EQ(write.out, "");
  EXPECT_THAT(write.err, StartsWith("tevuctl store migrate: refusing to write: "));
  EXPECT_EQ(left(), 0u);
  EXPECT_EQ(*base::fs::ReadFile(records), before);

  // Keys in another order: the journal still opens, the copy is refused.
  std::string reordered = before;
  const std::string first = "{\"intent\":";
  // The offsets below count from this prefix, so a line of another shape has to stop the test
  // here.
  ASSERT_TRUE(reordered.starts_with(first));
  size_t decision = reordered.find(",\"decision\":");
  size_t intent_end = decision;
  std::string intent = reordered.substr(first.size(), intent_end - first.size());
  size_t line_end = reordered.find('\n');
  // Leaves out the comma at `decision` and the closing brace, hence the 2.
  // {"intent":1,"decision":2} becomes {"decision":2,"intent":1}.
  std::string after = reordered.substr(decision + 1, line_end - decision - 2);
  reordered = "{" + after + ",\"intent\":" + intent + "}" + reordered.substr(line_end);
  ASSERT_TRUE(base::fs::WriteFile(records, reordered, 0600));
  // Asks for beta alone, though the altered file is the one for acme; the refusal must come
  // anyway.
  Outcome refused = run({"--dry-run", "--tenant", "beta"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("tevuctl store migrate: "));
  EXPECT_THAT(refused.err, HasSubstr("is not stored in its canonical encoding")) << refused.err;
  EXPECT_EQ(left(), 0u);
  // The refused journal must not be rewritten into canonical form either.
  EXPECT_EQ(*base::fs::ReadFile(records), reordered);
}

}  // namespace
}  // namespace tevu::testing
