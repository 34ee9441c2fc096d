// The built tevuctl imports a CSV directory into the operator register:
// the dry run, the bootstrap and its sealed records, the file's mode, a
// person dropped by the directory with and without the access register, an
// unmapped group and a --map that would make its own operator admin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/access/fixture_test.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/journal/journal.h"
#include "tests/run_binary.h"

namespace tevu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tevu::testing::Outcome;
using tevu::testing::RunBinary;
using tevu::testing::TevuctlPath;

// The last column names directory groups, not roles; the --map flags turn them into roles. The
// subjects double as operator and actor ids in the tests.
constexpr std::string_view kCSV =
    "subject,email,name,groups\n"
    "root,root@x,Ro Ot,admins\n"
    "bob,bob@x,Bob B,ops\n"
    "carol,carol@x,Carol C,ops\n";

// Each import is a process of its own, so one run learns of an earlier one only through the files
// in dir_.
class IdentityE2ETest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.Join(name); }
  // An absent file reads as a fixed text instead of failing, so comparing two reads also notices a
  // file that vanished in between.
  std::string Read(std::string_view name) const {
    auto data = base::fs::ReadFile(Path(name));
    return data ? *data : std::string("<missing>");
  }
  // The CSV goes in on standard input, which "--csv -" selects; that is why the plan names its
  // source as "-". The extra flags come last.
  Outcome Import(const std::string& operator_id, std::string_view csv,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"identity", "import", "--identity", Path("identity.json"),
                                     "--tenant", "t1",     "--operator", operator_id,
                                     "--csv",    "-",      "--journal",  Path("journal")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBinary(TevuctlPath(), args, {.stdin_text = std::string(csv)});
  }
  // A journal that cannot be opened or read gives an empty list without failing the test, so
  // callers check the size before they index into it.
  std::vector<journal::AuditRecord> Records() const {
    auto st = journal::NewFileStoreReadOnly(Path("journal"), fsutil::RealFileSystem());
    if (!st) return {};
    auto recs = (*st)->Records("t1", 0);
    (void)(*st)->Close();
    return recs ? *recs : std::vector<journal::AuditRecord>{};
  }
  // Both groups need a mapping, as an unmapped one refuses the import, and root's must be admin,
  // the role under which the first import is applied.
  Outcome Bootstrap() {
    return Import("root", kCSV, {"--map", "admins=admin", "--map", "ops=approver"});
  }

  base::testing::TempDir dir_;
};

TEST_F(IdentityE2ETest, ADryRunCreatesNoRegisterFile) {
  Outcome o = Import("root", kCSV, {"--map", "admins=admin", "--map", "ops=approver", "--dry-run"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("plan for tenant t1 from -\n"));
  EXPECT_THAT(o.out, HasSubstr("dry run: nothing was written\n"));
  // Lstat looks at the name itself without following links, so even a dangling link left at either
  // path would fail here.
  EXPECT_FALSE(base::fs::Lstat(Path("identity.json")));
  EXPECT_FALSE(base::fs::Lstat(Path("journal")));
}

TEST_F(IdentityE2ETest, ABootstrapSealsEveryPersonAsGovernance) {
  Outcome o = Bootstrap();
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("bootstrap import: the register was empty, so this import created "
                               "its first admin\napplied by root under role admin: create=3 "));
  const std::vector<journal::AuditRecord> recs = Records();
  // One record per CSV row, matching create=3 in the output. The loop then ties each record to a
  // "sealed:" line, so what is printed and what is in the journal must agree.
  ASSERT_EQ(recs.size(), 3u);
  for (const journal::AuditRecord& r : recs) {
    SCOPED_TRACE(r.intent.intent_id);
    EXPECT_THAT(o.out, HasSubstr("sealed: " + r.intent.intent_id + "\n"));
    EXPECT_EQ(r.intent.kind, "governance");
    EXPECT_EQ(r.intent.actor_id, "root");
    EXPECT_THAT(r.decision.reason, HasSubstr("; bootstrap import into an empty register"));
  }
  auto info = base::fs::Stat(Path("identity.json"));
  ASSERT_TRUE(info);
  // The mask drops the file type bits and keeps the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(info->mode & 0777, 0600u);
}

TEST_F(IdentityE2ETest, ADroppedPersonNeedsTheAccessRegisterAndIsRevokedFirst) {
  ASSERT_EQ(Bootstrap().exit_code, 0);
  {
    auto jr = journal::NewFileStore(Path("journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(jr);
    access::testing::FakeApprovals approvals;
    access::Options opts;
    opts.dir = Path("access");
    opts.approvals = &approvals;
    // The access store gets a bare pointer to the journal that jr owns, so the journal must
    // outlive it; the block therefore closes the access store first.
    opts.journal = jr->get();
    opts.bundle_id = "b1";
    auto st = access::NewFileStore(opts);
    ASSERT_TRUE(st) << st.error().Message();
    access::Request r = access::testing::JIT("r1", "t1", "carol");
    // The import runs on the real clock in another process, so the request is dated now for its
    // grant to be still live by then.
    r.created_at = base::SystemClockInstance().Now().UTC();
    approvals.Raise(r);
    ASSERT_TRUE((*st)->Create(r));
    ASSERT_TRUE((*st)->ApplyDecision("t1", r.approval_id, true, "root", "ok", r.created_at));
    ASSERT_TRUE((*st)->Close());
    ASSERT_TRUE((*jr)->Close());
  }
  const std::string before = Read("identity.json");
  // The count is a baseline rather than a fixed number, because the journal already holds the
  // bootstrap's records and shares its file store with the access register used above.
  const size_t sealed = Records().size();
  const std::string without_carol =
      "subject,email,name,groups\nroot,root@x,Ro Ot,admins\n"
      "bob,bob@x,Bob B,ops\n";
  // Without --access the import cannot revoke what carol holds, so it must refuse and leave both
  // register and journal as they were.
  Outcome refused = Import("root", without_carol);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("no entitlement revocation is wired"));
  EXPECT_EQ(Read("identity.json"), before);
  EXPECT_EQ(Records().size(), sealed);

  Outcome done = Import("root", without_carol, {"--access", Path("access")});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const std::vector<journal::AuditRecord> recs = Records();
  // Exactly two records are new: the revocation at index sealed and the deactivation at sealed +
  // 1. The size is asserted because both are indexed below.
  ASSERT_EQ(recs.size(), sealed + 2);
  // Searching backwards from position 0 can match only at the start, so npos means the capability
  // does not begin with "identity/".
  EXPECT_EQ(recs[sealed].intent.capability.rfind("identity/", 0), std::string::npos)
      << "the revocation comes first";
  EXPECT_THAT(recs[sealed + 1].decision.reason,
              HasSubstr("deactivate actor carol (absent from the directory snapshot); revoked 1 "
                        "live entitlement(s): r1"));
}

TEST_F(IdentityE2ETest, AnUnmappedGroupAndASelfGrantedAdminAreRefused) {
  // Only ops lacks a mapping, yet root is not imported either: one unmapped group refuses the
  // whole file. No register is left behind, so the Bootstrap below still starts from nothing.
  Outcome unmapped = Import("root", kCSV, {"--map", "admins=admin"});
  EXPECT_EQ(unmapped.exit_code, 1);
  EXPECT_EQ(unmapped.out, "");
  EXPECT_THAT(unmapped.err, HasSubstr("\"ops\" is not in the role mapping"));
  EXPECT_THAT(unmapped.err, HasSubstr("(person \"bob\")"));
  EXPECT_FALSE(base::fs::Lstat(Path("identity.json")));

  ASSERT_EQ(Bootstrap().exit_code, 0);
  const std::string before = Read("identity.json");
  const size_t sealed = Records().size();
  // The stored register gives bob approver, while the new map would make his group admin. The
  // refusal shows that the operator's right is judged by the role already held, not by the map in
  // the same command.
  Outcome escalated = Import("bob", kCSV, {"--map", "ops=admin"});
  EXPECT_EQ(escalated.exit_code, 1);
  EXPECT_THAT(escalated.err,
              HasSubstr("requires the \"admin\" role; the identity carries approver"));
  EXPECT_EQ(Read("identity.json"), before);
  EXPECT_EQ(Records().size(), sealed);
}

}  // namespace
}  // namespace tevu
