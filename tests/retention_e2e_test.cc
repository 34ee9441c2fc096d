// The retention family as an operator runs it: the built binary over a
// journal directory, what it prints, its exit codes and the files it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for the retention tests: a journal of six records with a receipt each, and a policy that
// keeps four. A run that applies the policy therefore has exactly two records to remove. Hashes
// captures the journal before and after a command.
class RetentionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = dir_.Join("journal");
    std::vector<tevuctl::testing::FixtureRecord> records;
    std::vector<journal::Receipt> receipts;
    // Record n has intent i-n and receipt r-n, with decision times rising from 10 to 60, so the
    // oldest two are i-1 and i-2.
    for (int i = 1; i <= 6; ++i) {
      records.push_back({.intent = "i-" + std::to_string(i), .decided = 10 * i});
      receipts.push_back(tevuctl::testing::MakeReceipt("r-" + std::to_string(i),
                                                       "i-" + std::to_string(i), "inline", true));
    }
    tevuctl::testing::WriteJournal(journal_, records, receipts);
    policy_ = dir_.Join("policy.json");
    ASSERT_TRUE(base::fs::WriteFile(policy_, R"({
  "policy_id": "keep-4",
  "tenant_id": "acme",
  "max_records": 4,
  "reason": "contract ends",
  "authorised_by": "dpo@acme.example"
}
)",
                                    0644));
  }
  // The SHA-256 of every journal file, the lock file aside.
  std::map<std::string, std::string> Hashes() {
    // Keyed by file name, so comparing two maps reveals added and deleted files as well as changed
    // contents.
    std::map<std::string, std::string> out;
    auto entries = base::fs::ReadDir(journal_);
    // The function returns a value, which rules out ASSERT; the explicit return below keeps a
    // failed result from being dereferenced.
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const base::fs::DirEntry& e : *entries) {
      if (e.name == "store.lock") continue;
      auto data = base::fs::ReadFile(base::fs::Join(journal_, e.name));
      EXPECT_TRUE(data);
      out[e.name] = base::encoding::HexEncode(base::crypto::Sha256(data ? *data : ""));
    }
    return out;
  }
  Outcome Retention(const std::string& action, std::vector<std::string> more = {}) {
    // The time is fixed so that the outcome does not depend on the day the test runs.
    std::vector<std::string> args = {"retention", action,  "--journal", journal_,
                                     "--policy",  policy_, "--now",     "2026-03-02T00:00:00Z"};
    args.insert(args.end(), more.begin(), more.end());
    return RunBinary(TevuctlPath(), args);
  }
  base::testing::TempDir dir_;
  std::string journal_;
  std::string policy_;
};

TEST_F(RetentionE2ETest, DryRunsLeaveEveryFileAndApplyRemovesUnderATombstone) {
  const auto before = Hashes();
  ASSERT_FALSE(before.empty());
  // apply without --apply is a dry run as well and must report the same removal as plan: 6 records
  // less the 4 kept is 2, the lowest sequences first.
  for (const char* action : {"plan", "apply"}) {
    SCOPED_TRACE(action);
    Outcome o = Retention(action);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("records to remove:     2 (sequences 1..2)\n"));
    EXPECT_EQ(Hashes(), before);
  }

  Outcome applied = Retention("apply", {"--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("\nremoved 2 record(s) and 2 receipt(s) under tombstone ts_"));
  EXPECT_NE(Hashes(), before);

  auto st = journal::NewFileStoreReadOnly(journal_, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  auto records = (*st)->Records("acme", 0);
  ASSERT_TRUE(records);
  // Five, not four: the kept records i-3 to i-6, followed by the tombstone, which is itself a
  // record at the end of the journal.
  ASSERT_EQ(records->size(), 5u);
  EXPECT_EQ(records->front().intent.intent_id, "i-3");
  EXPECT_TRUE(records->back().intent.tombstone.has_value());
  ASSERT_TRUE((*st)->Close());

  const auto after = Hashes();
  Outcome again = Retention("apply", {"--apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Applying twice is harmless: the journal now holds five records against a limit of four, yet is
  // within the policy, so the tombstone does not count towards the limit.
  EXPECT_EQ(again.out, "nothing to remove: the store is already within the policy\n");
  EXPECT_EQ(Hashes(), after);
}

TEST_F(RetentionE2ETest, RefusalsExitTwoAndChangeNothing) {
  const auto before = Hashes();
  // The policy is for acme. A differing --tenant is refused outright; neither of the two names
  // takes precedence.
  Outcome conflict = Retention("apply", {"--apply", "--tenant", "beta"});
  EXPECT_EQ(conflict.exit_code, 2);
  EXPECT_EQ(conflict.err, "tevuctl retention apply: policy " + policy_ +
                              " names tenant \"acme\" and --tenant names \"beta\"\n");

  // Another process holds the journal as its writer.
  auto writer = journal::NewFileStore(journal_, fsutil::RealFileSystem());
  // This process is the other writer. The store must stay open while the binary runs, or there
  // would be nothing to refuse.
  ASSERT_TRUE(writer) << writer.error().Message();
  Outcome held = Retention("apply", {"--apply"});
  EXPECT_EQ(held.exit_code, 2);
  EXPECT_THAT(held.err, StartsWith("tevuctl retention apply: open journal: "));
  EXPECT_EQ(held.out, "");
  ASSERT_TRUE((*writer)->Close());
  // One comparison covers both refusals, made after the writer has closed.
  EXPECT_EQ(Hashes(), before);
}

}  // namespace
}  // namespace tevu::testing
