// The built tevuctl on a tenant's kill switch: engage, status, a refused
// second engage, a stale and a fresh pin, and two processes racing for one
// tenant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/journal/journal.h"
#include "tests/run_binary.h"

namespace tevu {
namespace {

using ::testing::HasSubstr;
using tevu::testing::Outcome;
using tevu::testing::RunBinary;
using tevu::testing::TevuctlPath;

constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "actors": [
    {"actor_id": "alice", "kind": "human", "active": true},
    {"actor_id": "bob", "kind": "human", "active": true}
  ]
}
)";

class FreezeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("identity.json"), kRegister, 0600));
  }
  std::vector<std::string> Act(const std::string& action, const std::string& op,
                               const std::string& journal, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {
        "freeze",     action,       "--freeze",   dir_.Join("freeze"),
        "--journal",  journal,      "--tenant",   "t1",
        "--operator", op,           "--identity", dir_.Join("identity.json"),
        "--reason",   "incident 42"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  size_t Records(const std::string& journal) {
    if (!base::fs::Stat(journal)) return 0;
    auto j = journal::NewFileStoreReadOnly(journal, fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return 0;
    auto recs = (*j)->Records("t1", 0);
    return recs ? recs->size() : 0;
  }
  std::string Revision() {
    Outcome st = RunBinary(TevuctlPath(), {"freeze", "status", "--freeze", dir_.Join("freeze"),
                                           "--tenant", "t1", "--json"});
    EXPECT_EQ(st.exit_code, 0) << st.err;
    base::Result<base::json::Value> v = base::json::ParseOne(st.out);
    if (!v || !v->is_object()) return "";
    for (const auto& [k, val] : v->object()) {
      if (k == "revision" && val.is_string()) return val.string_value();
    }
    return "";
  }
  base::testing::TempDir dir_;
};

TEST_F(FreezeE2ETest, EngageRefuseStalePinThenLiftOnTheFreshRevision) {
  const std::string journal = dir_.Join("journal");
  Outcome engaged = RunBinary(TevuctlPath(), Act("engage", "alice", journal));
  ASSERT_EQ(engaged.exit_code, 0) << engaged.err;
  EXPECT_THAT(engaged.out,
              base::testing::FullyMatches("the fleet is frozen: operator alice engaged the freeze "
                                          "at [0-9T:.Z-]+ because incident 42; every action is "
                                          "refused until a person lifts it\n"));
  const std::string rev = Revision();
  EXPECT_THAT(rev, base::testing::FullyMatches("[0-9a-f]{64}"));

  Outcome again = RunBinary(TevuctlPath(), Act("engage", "bob", journal));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("the fleet is already frozen: tenant t1"));

  const std::string stale(64, '0');
  Outcome refused = RunBinary(TevuctlPath(), Act("lift", "bob", journal, {"--at-revision", stale}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("\ntevuctl freeze lift: the freeze record changed since it "
                        "was read; run freeze status --json and act on the revision it "
                        "prints now\n"));
  EXPECT_EQ(Records(journal), 1u);

  Outcome lifted = RunBinary(TevuctlPath(), Act("lift", "bob", journal, {"--at-revision", rev}));
  ASSERT_EQ(lifted.exit_code, 0) << lifted.err;
  EXPECT_THAT(lifted.out, HasSubstr("the freeze for tenant t1 was lifted by bob at "));
  EXPECT_EQ(Records(journal), 2u);
  EXPECT_NE(Revision(), rev);
}

TEST_F(FreezeE2ETest, TwoProcessesEngagingOneTenantOnlyOneWins) {
  // Each process seals into its own journal, so only the freeze store's own
  // lock and revision check stand between them.
  const std::string journals[] = {dir_.Join("journal-a"), dir_.Join("journal-b")};
  const std::string ops[] = {"alice", "bob"};
  std::vector<base::sys::Child> children;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> argv = Act("engage", ops[i], journals[i]);
    argv.insert(argv.begin(), TevuctlPath());
    base::Result<base::sys::Child> c =
        base::testing::StartChild(TevuctlPath(), argv, {.discard_stderr = true});
    ASSERT_TRUE(c) << c.error().Message();
    children.push_back(*std::move(c));
  }
  int wins = 0, losses = 0;
  for (base::sys::Child& c : children) {
    base::Result<base::sys::ChildExit> e = c.Wait();
    ASSERT_TRUE(e) << e.error().Message();
    if (e->exit_code == 0) ++wins;
    if (e->exit_code == 1) ++losses;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(Records(journals[0]) + Records(journals[1]), 1u);
}

// A stream the starter closed is never taken by a store's file: what the act
// prints is lost, and the run says so as it does on a full device, while
// every lock and record file holds only what the act itself wrote.
TEST_F(FreezeE2ETest, ActsWithClosedStreamsPrintIntoNoStoreFile) {
  struct Case {
    std::string name;
    bool close_stderr;
  } cases[] = {{"standard output closed", false}, {"standard output and error closed", true}};
  size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOptions closed;
    closed.close_stdout = true;
    closed.close_stderr = c.close_stderr;
    const std::string journal = dir_.Join("journal");
    for (const std::string& action : {std::string("engage"), std::string("lift")}) {
      SCOPED_TRACE(action);
      Outcome o = RunBinary(TevuctlPath(), Act(action, "alice", journal), closed);
      EXPECT_EQ(o.exit_code, 2);
      if (!c.close_stderr) {
        EXPECT_THAT(o.err,
                    HasSubstr("tevuctl freeze " + action + ": write standard output failed\n"));
      }
      EXPECT_EQ(Records(journal), ++records);
      for (const auto& [name, content] : base::testing::ReadTree(dir_.path())) {
        SCOPED_TRACE(name);
        EXPECT_THAT(content, ::testing::Not(HasSubstr("the fleet is")));
        EXPECT_THAT(content, ::testing::Not(HasSubstr("was lifted")));
        EXPECT_THAT(content, ::testing::Not(HasSubstr("write standard output failed")));
        if (name.ends_with(".lock")) {
          EXPECT_EQ(content, "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tevu
