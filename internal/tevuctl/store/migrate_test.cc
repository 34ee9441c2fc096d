#include "internal/tevuctl/store/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <thread>

#include "internal/approval/approval.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/scoped_env.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/journal/journal.h"
#include "internal/pgutil/pgutil.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/tevuctl/outside.h"

namespace tevu::tevuctl::store {
namespace {

using ::testing::HasSubstr;
using testing::RunArgs;
using ::testing::StartsWith;

constexpr std::string_view kResources =
    R"({"version":1,"tenant_id":"acme","resource_id":"crm","resource":{"resource_id":"crm","tenant_id":"acme","kind":1,"locator":"db://crm","data_class":1,"owner":"ops"}})"
    "\n";

class StoreMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    from_ = dir_.Join("src");
    testing::WriteJournal(dir_.Join("src/journal"),
                          {{.intent = "a-1", .decided = 10},
                           {.intent = "a-2", .decided = 20},
                           {.intent = "b-1", .tenant = "beta", .decided = 5}},
                          {testing::MakeReceipt("r-a", "a-1", "inline", true)});
  }
  void AddApprovals(std::vector<std::string> tenants) {
    auto st = approval::NewFileStore(dir_.Join("src/approval"), nullptr, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    int n = 0;
    for (const std::string& t : tenants) {
      types::Approval a;
      a.approval_id = "apr_" + std::to_string(++n);
      a.tenant_id = t;
      a.work_id = "w1";
      a.intent_id = "i" + std::to_string(n);
      a.requester = "agent-7";
      a.payload_hash = "ph";
      a.bundle_hash = "bh";
      a.engine_version = "e1";
      ASSERT_TRUE((*st)->Request(a, base::Duration::kHour));
    }
    ASSERT_TRUE((*st)->Close());
  }
  void AddResources() {
    ASSERT_TRUE(
        base::fs::WriteFile(dir_.Join("src/resources.jsonl"), std::string(kResources), 0600));
  }
  testing::Ran Migrate(std::vector<std::string> more,
                       fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
    std::vector<std::string> args = {"store", "migrate", "--from", from_};
    args.insert(args.end(), more.begin(), more.end());
    return RunArgs(args, "", fs, base::SystemClockInstance(), &outside_);
  }

  base::testing::TempDir dir_;
  std::string from_;
  Outside outside_;  // the target a run calls
};

TEST_F(StoreMigrateTest, DryRunPrintsThePlanAndTheTargetIsNotInspected) {
  AddApprovals({"acme", "beta"});
  AddResources();
  const auto before = base::testing::ReadTree(from_);
  testing::Ran r =
      Migrate({"--to", "postgres://app:s3cret@db.example:5432/tevu?sslmode=require", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string j = from_ + "/journal", a = from_ + "/approval",
                    res = from_ + "/resources.jsonl";
  EXPECT_EQ(r.out, "plan: --from " + from_ +
                       " -> postgres://app:REDACTED@db.example:5432/tevu?sslmode=require\n"
                       "source: 3 component(s), 7 row(s), 2 tenant(s)\n"
                       "  journal     4 row(s)  " +
                       j +
                       "\n"
                       "  approval    2 row(s)  " +
                       a +
                       " (global chain, written whole)\n"
                       "  resource    1 row(s)  " +
                       res +
                       "\n"
                       "unit acme: 4 row(s) in one transaction\n"
                       "  journal  journal_records           2 row(s)\n"
                       "  journal  journal_receipts          1 row(s)\n"
                       "  resource resource_records          1 row(s)\n"
                       "unit beta: 1 row(s) in one transaction\n"
                       "  journal  journal_records           1 row(s)\n"
                       "unit approval: 2 row(s) in one transaction\n"
                       "  approval approval_records          2 row(s)\n"
                       "dry run: nothing was written\n"
                       "target: not inspected (dry run): " +
                       ErrTargetNotInspected().Message() + "\n");
  EXPECT_THAT(ErrTargetNotInspected().Message(),
              StartsWith("this binary was not built with the Postgres driver; "));
  EXPECT_EQ(base::testing::ReadTree(from_), before);

  testing::Ran write = Migrate({"--to", "host=db password=s3cret", "--resume"});
  EXPECT_EQ(write.code, 1);
  EXPECT_EQ(write.out, "");
  EXPECT_EQ(write.err, "tevuctl store migrate: refusing to write: " +
                           ErrTargetNotInspected().Message() + "\n");
  EXPECT_EQ(base::testing::ReadTree(from_), before);
}

// A failure reading the journal's rows, once it verified, exits 1; neither
// it nor a run that succeeds leaves anything behind.
TEST_F(StoreMigrateTest, AFailureReadingTheJournalsRowsExitsOneAndLeavesNothing) {
  const std::string tmp = dir_.Join("tmp");
  ASSERT_TRUE(base::fs::Mkdir(tmp));
  base::testing::ScopedEnv override_tmp(base::testing::kTempDirVariable, tmp.c_str());
  const std::string journal_dir = from_ + "/journal";
  using fsutil::testing::Op;
  struct Case {
    const char* name;
    Op op;
    std::string path;
    int errnum;
    const char* want;
  } cases[] = {
      // The verifying open reads each file once; the second open is the rows'.
      {"open of the records for their rows", Op::kOpen, journal::RecordPath(journal_dir, "acme"),
       EIO, "input/output error"},
      {"open of the receipts for their rows", Op::kOpen, journal::ReceiptPath(journal_dir, "acme"),
       EMFILE, "too many open files"},
  };
  const auto before = base::testing::ReadTree(from_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::FaultFileSystem fs;
    fs.Fail(c.op, c.path, c.errnum, /*skip=*/1);
    testing::Ran r = Migrate({"--to", "postgres://db.example/tevu", "--dry-run"}, fs);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("tevuctl store migrate: open " + c.path + ": "));
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());
    EXPECT_EQ(base::testing::ReadTree(from_), before);
  }
  ASSERT_EQ(Migrate({"--to", "postgres://db.example/tevu", "--dry-run"}).code, 0);
  EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());
  EXPECT_EQ(base::testing::ReadTree(from_), before);
}

// A dry run beside a writer paused in the middle of an append, its line
// (over a page) written and its head not yet replaced: the plan is the state
// the head commits to, the writer's line is not in it, and the run writes
// nothing.
TEST_F(StoreMigrateTest, ADryRunBesideAWriterAtWorkPlansWhatItsHeadCommits) {
  const std::string journal_dir = from_ + "/journal";
  const std::string tmp = dir_.Join("tmp");
  ASSERT_TRUE(base::fs::Mkdir(tmp));
  base::testing::ScopedEnv override_tmp(base::testing::kTempDirVariable, tmp.c_str());
  testing::Ran quiet = Migrate({"--to", "postgres://db.example/tevu", "--dry-run"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;

  fsutil::testing::FaultFileSystem fs;
  fsutil::testing::RenamePause at_head(fs, journal::HeadPath(journal_dir, "acme"));
  auto writer = journal::NewFileStore(journal_dir, fs);
  ASSERT_TRUE(writer) << writer.error().Message();
  testing::FixtureRecord long_one{.intent = std::string(6000, 'z'), .decided = 30};
  at_head.Arm();
  std::thread appending([&] { EXPECT_TRUE((*writer)->Record(testing::MakeRecord(long_one))); });
  at_head.WaitUntilPaused();
  const auto before = base::testing::ReadTree(from_);
  testing::Ran r = Migrate({"--to", "postgres://db.example/tevu", "--dry-run"});
  const auto after = base::testing::ReadTree(from_);
  at_head.Resume();
  appending.join();
  ASSERT_TRUE((*writer)->Close());

  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, quiet.out);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(base::fs::ReadDir(tmp)->empty());
  // Once the writer is done its record is planned too.
  testing::Ran done = Migrate({"--to", "postgres://db.example/tevu", "--dry-run"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr("journal_records           3 row(s)"));
}

// A journal an interrupted writer left is refused as every read-only reader
// refuses it, naming the command that repairs it, and left as it was.
TEST_F(StoreMigrateTest, ATornJournalNamesItsRepair) {
  const std::string journal_dir = from_ + "/journal";
  {
    std::ofstream out(journal::RecordPath(journal_dir, "acme"), std::ios::app | std::ios::binary);
    out << std::string(5000, 'x');
  }
  const auto before = base::testing::ReadTree(from_);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--to", "postgres://db.example/tevu", "--dry-run"},
        std::vector<std::string>{"--to", "postgres://db.example/tevu"}}) {
    SCOPED_TRACE(flags.size());
    testing::Ran r = Migrate(flags);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tevuctl store migrate: the journal at " + journal_dir +
                         " failed verification: journal: tenant \"acme\": journal needs recovery; "
                         "refusing to repair from a read-only open; repair it with: tevuctl "
                         "journal recover --journal \"" +
                         journal_dir + "\"\n");
    EXPECT_EQ(base::testing::ReadTree(from_), before);
  }
}

TEST_F(StoreMigrateTest, PlanRowsCarryTheVerifiedLinesAndChains) {
  AddApprovals({"acme", "acme"});
  auto plan = BuildMigratePlan({.from = from_, .to = "x"}, fsutil::RealFileSystem());
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->components.size(), 2u);
  const MigrateTable& records = plan->components[0].tables[0];
  ASSERT_EQ(records.name, "journal_records");
  ASSERT_EQ(records.rows.size(), 3u);
  // Per-tenant chains: the first row of each tenant has no PrevHash.
  EXPECT_EQ(records.rows[0].tenant_id, "acme");
  EXPECT_EQ(records.rows[0].prev_hash, "");
  EXPECT_EQ(records.rows[1].prev_hash, records.rows[0].record_hash);
  EXPECT_EQ(records.rows[2].tenant_id, "beta");
  EXPECT_EQ(records.rows[2].prev_hash, "");
  EXPECT_EQ(records.rows[1].intent_id, "a-2");
  EXPECT_EQ(records.rows[1].sequence, 2u);
  EXPECT_EQ(records.rows[0].digest, base::crypto::Sha256(records.rows[0].payload));
  auto stored = base::fs::ReadFile(journal::RecordPath(from_ + "/journal", "acme"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, records.rows[0].payload + "\n" + records.rows[1].payload + "\n");
  const MigrateTable& approvals = plan->components[1].tables[0];
  EXPECT_TRUE(plan->components[1].global);
  ASSERT_EQ(approvals.rows.size(), 2u);
  EXPECT_EQ(approvals.rows[0].approval_id, "apr_1");
  EXPECT_EQ(approvals.rows[0].state, "pending");
  EXPECT_EQ(approvals.rows[1].prev_hash, approvals.rows[0].record_hash);

  std::vector<MigrateUnit> units = Units(*plan);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].label, "acme");
  EXPECT_EQ(units[1].label, "beta");
  EXPECT_EQ(units[2].label, "approval");
  EXPECT_EQ(units[2].tenant, "");
}

TEST_F(StoreMigrateTest, TargetHookReportsAndErrors) {
  MigrateMode seen = MigrateMode::kExecute;
  outside_.migrate_target = [&seen](
                                const MigrateConfig&, const MigratePlan&,
                                MigrateMode mode) -> base::Result<std::vector<MigrateUnitReport>> {
    seen = mode;
    return std::vector<MigrateUnitReport>{
        {"acme", "journal", "journal_records", 2, 1, 1, 0, "resumed after sequence 1"},
        {"beta", "journal", "journal_records", 1, 0, 1, 0, ""},
    };
  };
  testing::Ran dry = Migrate({"--to", "host=db", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(seen, MigrateMode::kPlanTarget);
  EXPECT_TRUE(dry.out.ends_with(
      "dry run: nothing was written\n"
      "would write acme.journal_records (journal): 2 source row(s), 1 already present, would "
      "write 1, skipped 0 [resumed after sequence 1]\n"
      "would write beta.journal_records (journal): 1 source row(s), 0 already present, would "
      "write 1, skipped 0\n"))
      << dry.out;
  testing::Ran wrote = Migrate({"--to", "host=db"});
  ASSERT_EQ(wrote.code, 0) << wrote.err;
  EXPECT_EQ(seen, MigrateMode::kExecute);
  EXPECT_EQ(wrote.out,
            "wrote acme.journal_records (journal): 2 source row(s), 1 already present, wrote 1, "
            "skipped 0 [resumed after sequence 1]\n"
            "wrote beta.journal_records (journal): 1 source row(s), 0 already present, wrote 1, "
            "skipped 0\n");

  outside_.migrate_target = [](const MigrateConfig&, const MigratePlan&,
                               MigrateMode) -> base::Result<std::vector<MigrateUnitReport>> {
    return base::Unexpected(pgutil::ErrUnresolvedTable());
  };
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args = {"--to", "host=db"};
    if (dry_run) args.push_back("--dry-run");
    testing::Ran r = Migrate(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "tevuctl store migrate: pgutil: the table does not resolve on this connection\n");
    EXPECT_EQ(r.out.empty(), !dry_run);
  }
}

TEST_F(StoreMigrateTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(const std::string& src)> setup;
    std::vector<std::string> flags;
    int code;
    std::string err;  // a prefix of standard error
  };
  auto canon = [](std::string_view from, std::string_view to) {
    return [from = std::string(from), to = std::string(to)](const std::string& src) {
      const std::string path = journal::RecordPath(src + "/journal", "acme");
      std::string data = *base::fs::ReadFile(path);
      size_t at = data.find(from);
      ASSERT_NE(at, std::string::npos);
      data.replace(at, from.size(), to);
      ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
    };
  };
  const Case cases[] = {
      {"extra space in a journal line",
       canon(",\"tenant_id\":", ", \"tenant_id\":"),
       {"--tenant", "beta"},
       1,
       "tevuctl store migrate: journal: stored file failed integrity"},
      {"access tail cut",
       [](const std::string& src) {
         ASSERT_TRUE(base::fs::MkdirAll(src + "/access", 0700));
         ASSERT_TRUE(base::fs::WriteFile(
             src + "/access/access.head.json",
             "{\"version\":1,\"record_count\":2,\"record_hash\":\"ab\"}\n", 0600));
       },
       {},
       1,
       "tevuctl store migrate: the access store at "},
      {"tenant cuts the approval chain",
       [this](const std::string&) {
         AddApprovals({"acme", "beta"});
       },
       {"--tenant", "acme"},
       1,
       "tevuctl store migrate: --tenant \"acme\" would remove records of tenant \"beta\" from the "
       "approval store; its sequence and hash chain are global across tenants, so a subset cannot "
       "be copied without re-sealing. Run the migration without --tenant, or migrate the whole "
       "approval store.\n"},
      {"tenant with no rows",
       nullptr,
       {"--tenant", "gamma"},
       1,
       "tevuctl store migrate: no records found for tenant \"gamma\" under "},
      {"extra argument",
       nullptr,
       {"extra"},
       2,
       "tevuctl store migrate: unexpected argument \"extra\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir d;
    from_ = d.Join("src");
    testing::WriteJournal(from_ + "/journal",
                          {{.intent = "a-1", .decided = 10}, {.intent = "b-1", .tenant = "beta"}},
                          {});
    if (c.setup) c.setup(from_);
    if (c.name == "tenant cuts the approval chain") {
      // AddApprovals writes under dir_; move it into this source.
      ASSERT_TRUE(base::fs::Rename(dir_.Join("src/approval"), from_ + "/approval"));
    }
    const auto before = base::testing::ReadTree(from_);
    std::vector<std::string> args = {"--to", "host=db password=pw"};
    if (c.code != 2) args.push_back("--dry-run");
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.code == 2) args = {"--to", "x", "extra"};
    testing::Ran r = Migrate(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(base::testing::ReadTree(from_), before);
  }
}

TEST_F(StoreMigrateTest, SourcesWithoutRecords) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setup;
    std::string err;
  };
  const Case cases[] = {
      {"no store", [](const std::string& s) { ASSERT_TRUE(base::fs::MkdirAll(s, 0700)); },
       " holds none of the file stores: expected a journal/, work/, approval/ or access/ "
       "directory or a resources.jsonl file\n"},
      {"empty approval directory",
       [](const std::string& s) { ASSERT_TRUE(base::fs::MkdirAll(s + "/approval", 0700)); },
       "no records found under "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir d;
    const std::string src = d.Join("src");
    c.setup(src);
    testing::Ran r = RunArgs({"store", "migrate", "--from", src, "--to", "x", "--dry-run"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  testing::Ran missing = RunArgs({"store", "migrate", "--from", dir_.Join("absent"), "--to", "x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("tevuctl store migrate: read --from " + dir_.Join("absent")));
}

TEST_F(StoreMigrateTest, FamilyAndUsageFaults) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"store"}, 2, "", std::string(StoreUsage())},
      {{"store", "help"}, 0, std::string(StoreUsage()), ""},
      {{"store", "copy"},
       2,
       "",
       "tevuctl store: unknown subcommand \"copy\"\n" + std::string(StoreUsage())},
      {{"store", "migrate", "--to", "x"}, 2, "", "tevuctl store migrate: --from is required\n"},
      {{"store", "migrate", "--from", " ", "--to", "x"},
       2,
       "",
       "tevuctl store migrate: --from is required\n"},
      {{"store", "migrate", "--from", "d", "--to", "  "},
       2,
       "",
       "tevuctl store migrate: --to is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_THAT(StoreUsage(), StartsWith("tevuctl store - file-store to Postgres migration"));
}

TEST(RedactDSNTest, PasswordsNeverPrint) {
  struct Case {
    std::string dsn;
    std::string want;
  } cases[] = {
      {"postgres://app:s3cret@db:5432/tevu", "postgres://app:REDACTED@db:5432/tevu"},
      {"postgres://app@db/tevu?sslmode=require", "postgres://app@db/tevu?sslmode=require"},
      {"postgres://db/tevu?sslmode=require&password=s3cret",
       "postgres://db/tevu?password=REDACTED&sslmode=require"},
      {"postgres://db/tevu?PassWord=a&password=b",
       "postgres://db/tevu?PassWord=REDACTED&password=REDACTED"},
      {"postgres://db/tevu?sslpassword=k3y&sslmode=verify-full",
       "postgres://db/tevu?sslmode=verify-full&sslpassword=REDACTED"},
      {"postgres://db/tevu?password=", "postgres://db/tevu?password="},
      {"host=db user=app password=s3cret dbname=tevu",
       "host=db user=app password=REDACTED dbname=tevu"},
      {"host=db PASSWORD=s3cret", "host=db PASSWORD=REDACTED"},
      {"host=db password='a b \\' c' port=5432", "host=db password=REDACTED port=5432"},
      {"host=db password = 'it''s' sslmode=require", "host=db password=REDACTED sslmode=require"},
      {"  host = db  user=app  ", "host=db user=app"},
      {"host=db sslpassword=k3y", "host=db sslpassword=REDACTED"},
      {"host=db SSLPassword='k 3y'", "host=db SSLPassword=REDACTED"},
      {"host=db application_name='unclosed", "host=db REDACTED"},
      {"host=db s3cret", "host=db REDACTED"},
      {"host=db pass-word=x", "host=db REDACTED"},
      {"postgres:app:s3cret@db", "REDACTED"},
      {"postgres://[::1:s3cret@db", "REDACTED"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(RedactDSN(c.dsn), c.want);
  }
}

TEST_F(StoreMigrateTest, DryRunNeverPrintsAPassword) {
  for (const std::string dsn : {"postgres://app:pw-one@db/tevu?sslpassword=pw-two",
                                "host=db password=pw-one sslpassword='pw-two'",
                                "postgres://db/tevu?password=pw-one&sslpassword=pw-two"}) {
    SCOPED_TRACE(dsn);
    testing::Ran r = Migrate({"--to", dsn, "--dry-run", "--resume"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(" (resume)\n"));
    EXPECT_EQ(r.out.find("pw-one"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("pw-two"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("pw-"), std::string::npos);
  }
}

}  // namespace
}  // namespace tevu::tevuctl::store
