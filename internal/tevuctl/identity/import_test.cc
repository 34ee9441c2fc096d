// `identity import` in-process over real stores: input checks, plan output,
// the bootstrap, deactivations with and without the access register, the
// --map rules, one directory through three sources, and failures injected
// at a revocation, a seal and the register write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "internal/access/fixture_test.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/identity/testing/directory_fakes.h"
#include "internal/tevuctl/identity/fixture_test.h"

namespace tevu::tevuctl::identity {
namespace {

using identity::testing::FakeCSV;
using identity::testing::FakeDirectory;
using identity::testing::FakeSCIM;
using identity::testing::FakeWorkOS;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The directory the register above expects after one joiner: root and bob
// stay, carol joins ops.
const FakeDirectory kDirectory = {
    {.id = "bob", .email = "bob@old", .given = "Bob", .family = "B", .groups = {"ops"}},
    {.id = "carol", .email = "carol@x", .given = "Carol", .family = "C", .groups = {"ops"}},
    {.id = "root", .email = "root@x", .given = "Ro", .family = "Ot", .groups = {"admins"}},
};

// Fixture for runs of `identity import`. Tests lean on the order of kDirectory: index 0 is bob, 1
// is carol, 2 is root. Against the register that WriteRegister puts down, the unchanged directory
// plans one creation (carol) and leaves bob and root as they are, so a plain applied run seals one
// record. Reordering kDirectory would silently change which person a test drops or edits.
class IdentityImportTest : public IdentityCommandTest {
 protected:
  // The arguments shared by most runs: tenant t1, operator root, and a journal, with `extra` put
  // last. Because --journal is present, a dry run built from here can also show that the journal
  // it was given is not created. Tests of another operator, or of a missing journal, spell out
  // their own arguments.
  std::vector<std::string> Base(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"import",   "--identity", Path("identity.json"),
                                     "--tenant", "t1",         "--operator",
                                     "root",     "--journal",  Path("journal")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Runs the import with `csv` as standard input. The source flag goes in front of `extra`, so
  // callers pass only what is special to their case and must not name another source, since
  // exactly one is accepted.
  Ran ImportCSV(const std::string& csv, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--csv", "-"});
    return RunIdentity(Base(extra), csv);
  }

  // Grants `actor` an entitlement to crm in the access register "access",
  // sealing into the journal "journal"; returns the request id.
  std::string GrantEntitlement(const std::string& id, const std::string& actor) {
    // The grant goes through the real disk with stores of its own, opened and closed inside this
    // helper. Tests that inject faults must call it before they point run_fs_ at a faulty file
    // system, as they want only the import to fail.
    auto jr = journal::NewFileStore(Path("journal"), fsutil::RealFileSystem());
    EXPECT_TRUE(jr) << jr.error().Message();
    // The options hold plain pointers to this fake and to the journal. Both are declared before
    // the access store, so they are destroyed after it.
    access::testing::FakeApprovals approvals;
    access::Options o;
    o.dir = Path("access");
    o.approvals = &approvals;
    o.journal = jr->get();
    o.bundle_id = "b1";
    auto st = access::NewFileStore(o);
    EXPECT_TRUE(st) << st.error().Message();
    access::Request r = access::testing::JIT(id, "t1", actor);
    // One present instant dates both the request and its approval, taken from the system clock and
    // not from a fixed date, because the import run later has to count this entitlement as live.
    r.created_at = base::SystemClockInstance().Now().UTC();
    approvals.Raise(r);
    EXPECT_TRUE((*st)->Create(r));
    auto decided = (*st)->ApplyDecision("t1", r.approval_id, true, "root", "ok", r.created_at);
    EXPECT_TRUE(decided) << decided.error().Message();
    // The access store seals into the journal, so it is closed first, while the journal it points
    // to is still open.
    EXPECT_TRUE((*st)->Close());
    EXPECT_TRUE((*jr)->Close());
    return id;
  }
};

// Needs no fixture, since none of these words gets as far as a store. Help that was asked for
// exits 0; a missing or unknown word, or an unknown flag, exits 2 and leaves standard output
// empty.
TEST(IdentityDispatchTest, HelpUnknownAndMissingWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // False is a check too: standard output must then be empty. An empty err_prefix, on the other
    // hand, accepts whatever was written to standard error, as StartsWith("") matches any text.
    bool usage_on_stdout;
    std::string err_prefix;
  };
  // The tab in the unknown subcommand has to come back quoted, as a backslash and a t, and not as
  // a raw tab. A bare `team` gives the general usage, while `team drop` is reported by the team
  // level under its own prefix.
  const Case cases[] = {
      {{}, 2, false, "tevuctl identity - operator administration"},
      {{"help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--help"}, 0, true, ""},
      {{"frob\t"}, 2, false, "tevuctl identity: unknown subcommand \"frob\\t\"\n"},
      {{"team"}, 2, false, "tevuctl identity - operator administration"},
      {{"team", "drop"}, 2, false, "tevuctl identity team: unknown subcommand \"drop\"\n"},
      {{"import", "-h"}, 0, false, ""},
      {{"import", "--nope"}, 2, false, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the case without words gets a label of its own.
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.back());
    Ran r = RunIdentity(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.usage_on_stdout) {
      EXPECT_EQ(r.out, IdentityUsageText());
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
  }
  // The loop compares help with IdentityUsageText() itself and would pass whatever that text said.
  // These two checks pin its opening and its exit code line to literal words.
  Ran usage = RunIdentity({"help"});
  EXPECT_THAT(usage.out,
              StartsWith("tevuctl identity - operator administration: register operators, "
                         "review entitlements\n\nusage:\n"));
  EXPECT_THAT(
      usage.out,
      ::testing::EndsWith(
          "\nExit codes: 0 success, 1 operation refused or failed, 2 usage or I/O error.\n"));
}

// Each refusal has to exit 2 with one exact message and no plan. The arguments are written out in
// full because Base would add --journal and so hide the check for a missing one.
TEST_F(IdentityImportTest, InputChecksExitTwoBeforeAnythingIsRead) {
  const std::string reg = Path("identity.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Apart from the first and the journal case, the rows carry --dry-run so that the missing
  // journal cannot be what stops them. The first row lacks a journal as well and still reports the
  // tenant, which fixes the order of those two checks. A blank tenant counts as missing, and "ops=
  // , " splits into blanks only, so it names no role.
  const Case cases[] = {
      {{"import", "--identity", reg, "--tenant", " ", "--operator", "root", "--csv", "-"},
       "tevuctl identity import: -identity, -tenant and -operator are required\n"},
      {{"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--dry-run"},
       "tevuctl identity import: provide exactly one of -csv, -scim, or -workos\n"},
      {{"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--csv", "-", "--scim",
        "https://x/scim", "--dry-run"},
       "tevuctl identity import: provide exactly one of -csv, -scim, or -workos\n"},
      {{"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--csv", "-"},
       "tevuctl identity import: -journal is required unless -dry-run is set; an import "
       "without evidence is refused\n"},
      {{"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--csv", "-",
        "--dry-run", "--map", "ops=manager"},
       "tevuctl identity import: types: \"manager\" is not an operator role; the vocabulary is "
       "approver, owner, sponsor, auditor, admin\n"},
      {{"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--csv", "-",
        "--dry-run", "--map", "ops= , "},
       "tevuctl identity import: identity: \" , \" names no role; a mapping that grants "
       "nothing reads as configured\n"},
      {{"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--csv", "-",
        "--dry-run", "--map", "ops"},
       "tevuctl identity import: -map \"ops\" is not group=role\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // A CSV on standard input that would plan: none of these gets to read it.
    Ran r = RunIdentity(c.args, FakeCSV(kDirectory));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A --csv of one blank counts as a source and then cannot be opened.
  Ran blank = RunIdentity({"import", "--identity", reg, "--tenant", "t1", "--operator", "root",
                           "--csv", " ", "--dry-run"});
  // The blank is used as a file name just as given, hence the two spaces in "open  : ": one is the
  // separator and one is the name. A source that cannot be opened is an I/O error, which shares
  // exit code 2 with wrong usage.
  EXPECT_EQ(blank.code, 2);
  EXPECT_THAT(blank.err, StartsWith("tevuctl identity import: open  : "));
  // Checked after all the runs above, so none of the refusals may have created the register
  // either.
  EXPECT_FALSE(Exists("identity.json"));
}

TEST_F(IdentityImportTest, DryRunPrintsThePlanAndCreatesNothing) {
  // There is no register yet, and "nobody" is neither registered nor in the directory. A dry run
  // only plans, so it succeeds without an operator who could apply the plan.
  Ran r = RunIdentity(
      {"import", "--identity", Path("identity.json"), "--tenant", "t1", "--operator", "nobody",
       "--csv", "-", "--dry-run", "--map", "admins=admin", "--map", "ops=approver,sponsor"},
      FakeCSV(kDirectory));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "plan for tenant t1 from -\n"
            "  create     bob                          roles=approver,manager groups=ops\n"
            "  create     carol                        roles=approver,manager groups=ops\n"
            "  create     root                         roles=admin groups=admins\n"
            "  unchanged  0\n"
            "summary: create=3 update=0 deactivate=0 unchanged=0 skipped=0\n"
            "dry run: nothing was written\n");
  // The lock file is checked beside the register: a dry run must leave no trace of having claimed
  // it.
  EXPECT_FALSE(Exists("identity.json"));
  EXPECT_FALSE(Exists("identity.json.lock"));
  EXPECT_FALSE(Exists("journal"));
}

TEST_F(IdentityImportTest, DryRunJSONWritesEmptyListsAsNull) {
  WriteRegister();
  // No --map is given, so the RoleMapping in the expected plan comes from the register. The
  // closing "dry run" line follows the JSON as plain text, which means a reader of this output has
  // to cut it off before parsing, as plan_of does further down.
  Ran r = ImportCSV(FakeCSV(kDirectory), {"--dry-run", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "dry_run": true,
  "source": "-",
  "plan": {
    "TenantID": "t1",
    "Source": "-",
    "Created": [
      {
        "ActorID": "carol",
        "Subject": "carol",
        "Email": "carol@x",
        "Name": "Carol C",
        "Groups": [
          "ops"
        ],
        "Roles": [
          "approver"
        ],
        "Active": true,
        "Changes": [
          "register"
        ]
      }
    ],
    "Updated": null,
    "Deactivated": null,
    "Unchanged": [
      "bob",
      "root"
    ],
    "Skipped": null,
    "RoleMapping": {
      "admins": [
        "admin"
      ],
      "ops": [
        "approver"
      ]
    }
  }
}
dry run: nothing was written
)");
  // Base did pass --journal here, so its absence shows that a dry run ignores the flag and does
  // not merely lack a path.
  EXPECT_FALSE(Exists("journal"));
}

TEST_F(IdentityImportTest, BootstrapSealsOneRecordPerPersonThenWritesTheRegister) {
  // Root is registered nowhere when this starts. The right to apply comes from the import itself:
  // the directory puts root in admins and the mapping turns admins into admin. This holds only
  // while the register is empty; MapCannotLendTheOperatorTheAdminRole covers the opposite case.
  Ran r = RunIdentity(Base({"--csv", "-", "--map", "admins=admin", "--map", "ops=approver"}),
                      FakeCSV(kDirectory));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  // The whole output is compared, so its order is fixed: plan, bootstrap notice, result, register
  // path, then one "sealed" line a record. Those lines are added from the journal below because
  // the ids are known only after the run.
  std::string want =
      "plan for tenant t1 from -\n"
      "  create     bob                          roles=approver groups=ops\n"
      "  create     carol                        roles=approver groups=ops\n"
      "  create     root                         roles=admin groups=admins\n"
      "  unchanged  0\n"
      "summary: create=3 update=0 deactivate=0 unchanged=0 skipped=0\n"
      "bootstrap import: the register was empty, so this import created its first admin\n"
      "applied by root under role admin: create=3 update=0 deactivate=0 unchanged=0 skipped=0\n"
      "register: " +
      Path("identity.json") + "\n";
  for (const journal::AuditRecord& rec : recs) want += "sealed: " + rec.intent.intent_id + "\n";
  EXPECT_EQ(r.out, want);
  // Matched to the records by index, so this also requires sealing in the order of the plan: bob,
  // carol, root.
  const std::string reasons[] = {"create actor bob roles=approver groups=ops",
                                 "create actor carol roles=approver groups=ops",
                                 "create actor root roles=admin groups=admins"};
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].intent.kind, "governance");
    EXPECT_EQ(recs[i].intent.capability, "identity/registration");
    EXPECT_THAT(recs[i].intent.intent_id.str(), StartsWith("operator/registration-create/"));
    EXPECT_EQ(recs[i].decision.matched_rule_id, "identity/role-gate/admin");
    EXPECT_THAT(recs[i].decision.reason,
                HasSubstr("note=" + reasons[i] + "; bootstrap import into an empty register"));
    // Only the fixed part is compared, as the number after it changes with the clock. The
    // in-memory test below checks the full value with a fake clock.
    EXPECT_THAT(recs[i].decision.reason, HasSubstr("correlation=tevuctl-identity-import-"));
  }
  auto info = base::fs::Stat(Path("identity.json"));
  ASSERT_TRUE(info);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto reg = Loaded();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->Actors().size(), 3u);

  // The same import again, applied by bob: the register now exists and bob
  // is an approver, not an admin.
  Ran again = RunIdentity({"import", "--identity", Path("identity.json"), "--tenant", "t1",
                           "--operator", "bob", "--journal", Path("journal"), "--csv", "-"},
                          FakeCSV(kDirectory));
  // This run passes no --map, and the refusal is about the role and not about an unmapped group.
  // Exit code 1 marks a refused operation, against 2 for wrong usage, and the count of three below
  // shows that the attempt sealed nothing.
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("importing the directory requires the \"admin\" role"));
  EXPECT_EQ(Records().size(), 3u);
}

TEST_F(IdentityImportTest, JSONRunPrintsThePlanThenTheApplyResult) {
  WriteRegister();
  Ran r = ImportCSV(FakeCSV(kDirectory), {"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two indented documents follow each other. Inside one document a closing brace on its own line
  // is followed by an indented line, so a brace, a newline and an opening brace at column 0 can
  // only be the border. `split` is the index of the first brace; adding 2 steps over it and the
  // newline to the start of the second document.
  const size_t split = r.out.find("}\n{");
  ASSERT_NE(split, std::string::npos) << r.out;
  auto plan = base::json::ParseOne(r.out.substr(0, split + 2));
  auto result = base::json::ParseOne(r.out.substr(split + 2));
  ASSERT_TRUE(plan && result) << r.out;
  const std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // A full match fixes the key order, the indentation and the number of ids: the pattern has room
  // for exactly one entry in intent_ids, the one for carol. The role is the one the register gives
  // root, and bootstrap is false because a register already existed.
  EXPECT_THAT(
      r.out.substr(split + 2),
      base::testing::FullyMatches("\\{\n  \"correlation_id\": \"tevuctl-identity-import-[0-9]+\",\n"
                                  "  \"role\": \"admin\",\n  \"bootstrap\": false,\n"
                                  "  \"intent_ids\": \\[\n    \"[^\"]+\"\n  \\],\n"
                                  "  \"register\": \"[^\"]+\"\n\\}\n"));
  // Ties the id that was printed to the record that was sealed; the pattern above would accept any
  // text there.
  EXPECT_THAT(r.out, HasSubstr("\"" + recs[0].intent.intent_id + "\""));
}

TEST_F(IdentityImportTest, AnUnmappedGroupIsRefusedByNameAndNothingIsPrinted) {
  WriteRegister();
  FakeDirectory dir = kDirectory;
  // Carol keeps a mapped group and gains an unmapped one. The import must refuse as a whole and
  // not skip the group or the person, since carol would then be registered with less than the
  // directory says.
  dir[1].groups = {"ops", "finance"};
  Ran r = ImportCSV(FakeCSV(dir));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl identity import: identity: group has no role mapping: \"finance\" is not in "
            "the role "
            "mapping; map it to a role or remove it from the directory (person \"carol\")\n");
  EXPECT_EQ(Read("identity.json"), kRegister);
  EXPECT_FALSE(Exists("journal"));
}

TEST_F(IdentityImportTest, ADeactivationNeedsTheAccessRegisterAndRevokesFirst) {
  WriteRegister();
  const std::string request = GrantEntitlement("r1", "bob");
  // The grant has already sealed records of its own, so later checks count from here and not from
  // zero.
  const size_t before = Records().size();
  // Starting at index 1 drops bob. He is in the register but no longer in the directory, which is
  // what plans a deactivation; carol still joins in the same run.
  FakeDirectory without_bob(kDirectory.begin() + 1, kDirectory.end());

  Ran refused = ImportCSV(FakeCSV(without_bob));
  EXPECT_EQ(refused.code, 1);
  // The plan is printed before the refusal, so the operator can see which person it is about.
  EXPECT_THAT(refused.out, HasSubstr("  deactivate bob                          (absent from the "
                                     "directory snapshot)\n"));
  EXPECT_THAT(refused.err,
              HasSubstr("the import deactivates \"bob\" and no entitlement revocation is wired"));
  EXPECT_THAT(refused.err, HasSubstr("; pass --access with the access register whose live "
                                     "entitlements the deactivation revokes\n"));
  // Not even the creation of carol is sealed, although it needs no revocation: the refusal covers
  // the whole plan.
  EXPECT_EQ(Records().size(), before);
  EXPECT_EQ(Read("identity.json"), kRegister);

  Ran applied = ImportCSV(FakeCSV(without_bob), {"--access", Path("access")});
  ASSERT_EQ(applied.code, 0) << applied.err;
  const std::vector<journal::AuditRecord> recs = Records();
  // The access register's own revocation record, then create carol, then
  // deactivate bob.
  ASSERT_EQ(recs.size(), before + 3);
  // Three records are new. With `before` as the first new index, before + 0 is the revocation by
  // the access register, + 1 creates carol and + 2 deactivates bob.
  EXPECT_EQ(recs[before + 1].intent.action, "create");
  EXPECT_EQ(recs[before + 2].intent.action, "deactivate");
  EXPECT_THAT(recs[before + 2].decision.reason,
              HasSubstr("note=deactivate actor bob (absent from the directory snapshot); "
                        "revoked 1 live entitlement(s): r1"));
  // The order is the point of the test: were the deactivation recorded first and the revocation
  // then failed, the journal would show bob out while his entitlement was still live.
  EXPECT_LT(recs[before].intent.sequence, recs[before + 2].intent.sequence);
  auto reg = Loaded();
  ASSERT_NE(reg, nullptr);
  // A deactivated person stays in the register and is marked inactive, so looking him up still
  // finds him.
  EXPECT_FALSE(reg->Actor("bob")->active);
  // Revoked in the access register itself.
  auto jr = journal::NewMemStore();
  // The store is opened again only to read the request, and is given a journal in memory so that
  // this check cannot touch the journal files the import wrote.
  access::Options o;
  o.dir = Path("access");
  o.journal = jr.get();
  o.bundle_id = "b1";
  auto st = access::NewFileStore(o);
  ASSERT_TRUE(st) << st.error().Message();
  auto got = (*st)->Get("t1", request);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, access::State::kRevoked);
  EXPECT_TRUE((*st)->Close());
}

TEST_F(IdentityImportTest, MapCannotLendTheOperatorTheAdminRole) {
  WriteRegister();
  // Bob is an approver in the register and belongs to ops, so this mapping would make him an admin
  // through his own import. The operator's role has to be read from the register as it stood
  // before the run, and the refusal names that role.
  Ran r = RunIdentity(
      {"import", "--identity", Path("identity.json"), "--tenant", "t1", "--operator", "bob",
       "--journal", Path("journal"), "--csv", "-", "--map", "ops=approver,admin"},
      FakeCSV(kDirectory));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("importing the directory requires the \"admin\" role; the "
                               "identity carries approver"));
  EXPECT_EQ(Read("identity.json"), kRegister);
  EXPECT_FALSE(Exists("journal"));
}

TEST_F(IdentityImportTest, RolesChangedByMapArePlannedAndSealedAsUpdates) {
  WriteRegister();
  // Carol is taken out so that nobody joins. She is not in the register yet, so her absence does
  // not plan a deactivation; what remains is bob, changed by the mapping, and root, unchanged.
  FakeDirectory same(kDirectory.begin(), kDirectory.end());
  same.erase(same.begin() + 1);  // no joiner: only the mapping changes anything
  Ran r = ImportCSV(FakeCSV(same), {"--map", "ops=approver,owner"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  update     bob                          roles +[owner] -[]\n"));
  EXPECT_THAT(r.out, HasSubstr("summary: create=0 update=1 deactivate=0 unchanged=1 skipped=0\n"));
  const std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].intent.action, "update");
  EXPECT_THAT(recs[0].decision.reason, HasSubstr("note=update actor bob: roles +[owner] -[]"));
  auto reg = Loaded();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(types::RolesText(reg->Actor("bob")->roles), "approver,owner");
  // The mapping given on the command line is stored in the register too, and so serves later
  // imports that pass no --map.
  EXPECT_EQ(reg->RoleMappingSnapshot().at("ops"), (std::vector<std::string>{"approver", "owner"}));
}

TEST_F(IdentityImportTest, AMappingAloneIsStoredWithoutRecordsAndTheLastAdminIsKept) {
  WriteRegister();
  FakeDirectory same(kDirectory.begin(), kDirectory.end());
  same.erase(same.begin() + 1);
  // Nobody is in a group called auditors, so the plan changes no person: unchanged=2 and no
  // record. The register file is written all the same, because the mapping is part of it.
  Ran r = ImportCSV(FakeCSV(same), {"--map", "auditors=auditor"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("summary: create=0 update=0 deactivate=0 unchanged=2 skipped=0\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("sealed: ")));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Loaded()->RoleMappingSnapshot().at("auditors"), (std::vector<std::string>{"auditor"}));

  const std::string before = Read("identity.json");
  // Root is the only admin, through the admins group. Mapping that group to approver would leave
  // the register without an active admin and nobody able to import again, so the run stops before
  // it prints a plan.
  Ran last = ImportCSV(FakeCSV(same), {"--map", "admins=approver"});
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.out, "");
  EXPECT_EQ(last.err,
            "tevuctl identity import: identity: cannot remove the final active administrator\n");
  EXPECT_EQ(Read("identity.json"), before);
}

TEST_F(IdentityImportTest, AnUpdateKeepsWhatTheDirectoryDoesNotCarry) {
  WriteRegister();
  FakeDirectory renamed = kDirectory;
  // Only the address differs. The directory has no value for the other fields checked below, and
  // an update that rebuilt the person from the directory alone would erase them.
  renamed[0].email = "bob@new";
  Ran r = ImportCSV(FakeCSV(renamed));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  update     bob                          email \"bob@old\" -> "
                               "\"bob@new\"\n"));
  auto reg = Loaded();
  ASSERT_NE(reg, nullptr);
  const identity::RegisterActor bob = *reg->Actor("bob");
  EXPECT_EQ(bob.email, "bob@new");
  EXPECT_EQ(bob.reports_to, "root");  // what grant escalate follows
  EXPECT_TRUE(bob.away);
  EXPECT_EQ(bob.successor, "root");
  // Teams are kept in the same file and are not part of an import, so writing the register back
  // must carry them over. The same goes for a1, who is in the register but not in this directory
  // and is neither deactivated nor stripped of scopes.
  ASSERT_EQ(reg->Teams().size(), 1u);
  EXPECT_EQ(reg->Teams()[0].team_id, "tm1");
  EXPECT_EQ(reg->Actor("a1")->scopes.size(), 1u);
}

TEST_F(IdentityImportTest, TheManagerColumnBecomesWhomThePersonReportsTo) {
  WriteRegister();
  // The rows are written by hand here because the test needs the manager column. The empty cell
  // before the last one is `active`: left blank, it does not deactivate anybody, as the counts
  // below show.
  const std::string header = "subject,actor_id,email,name,groups,active,manager\n";
  const std::string root = "root,root,root@x,Ro Ot,admins,,\n";
  const std::string carol = "carol,carol,carol@x,Carol C,ops,,bob\n";
  Ran joined = ImportCSV(header + root + "bob,bob,bob@old,Bob B,ops,,root\n" + carol);
  ASSERT_EQ(joined.code, 0) << joined.err;
  auto reg = Loaded();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->Actor("carol")->reports_to, "bob");
  EXPECT_EQ(reg->Actor("bob")->reports_to, "root");

  // The same file a second time must plan nothing. A manager that was compared wrongly with the
  // stored reports_to would show up here as an update on every run.
  Ran again = ImportCSV(header + root + "bob,bob,bob@old,Bob B,ops,,root\n" + carol);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("create=0 update=0 deactivate=0 unchanged=3 skipped=0"));

  Ran moved = ImportCSV(header + root + "bob,bob,bob@old,Bob B,ops,,carol\n" + carol);
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_THAT(moved.out, HasSubstr("  update     bob                          reports_to \"root\" "
                                   "-> \"carol\"\n"));
  // Read again from disk, as the object from before still holds the state prior to this import.
  reg = Loaded();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->Actor("bob")->reports_to, "carol");
  // An empty cell names nobody, and leaves the register's as it is.
  Ran blank = ImportCSV(header + root + "bob,bob,bob@old,Bob B,ops,,\n" + carol);
  ASSERT_EQ(blank.code, 0) << blank.err;
  EXPECT_THAT(blank.out, HasSubstr("create=0 update=0 deactivate=0 unchanged=3 skipped=0"));
  EXPECT_EQ(Loaded()->Actor("bob")->reports_to, "carol");
}

TEST_F(IdentityImportTest, OneDirectoryThroughCSVSCIMAndWorkOSGivesOnePlan) {
  WriteRegister();
  // The last argument sets how many entries the fake returns a page. Small pages force the import
  // to follow them: a reader that stopped after the first page would plan only part of the
  // directory and deactivate the rest.
  FakeSCIM scim(kDirectory, "scim-token", 1);
  scim.Start();
  FakeWorkOS workos(kDirectory, "sk_test", "directory_01", 2);
  workos.Start();
  Write("scim.token", "scim-token\n");
  // Both secret files carry white space around the value. The fakes compare with the bare secret,
  // so the import has to trim what it reads.
  Write("workos.key", " sk_test \n");
  std::vector<base::Duration> pauses;
  // Replaces the real wait with a recorder: the test does not slow down, and both the number and
  // the length of the pauses can be checked.
  outside_.sleep = [&](const base::Context*, base::Duration d) -> base::Result<void> {
    pauses.push_back(d);
    return base::Ok();
  };

  // Reduces a dry run to its plan in a comparable form: cuts the plain text line after the JSON,
  // takes "plan" and blanks its Source, the one field that must differ between the three. Output
  // that does not parse is returned whole behind "unparsed: ", so a failed run shows its text in
  // the comparison.
  auto plan_of = [](const Ran& r) -> std::string {
    auto doc = base::json::ParseOne(r.out.substr(0, r.out.rfind("dry run:")));
    if (!doc) return "unparsed: " + r.out;
    base::json::Value plan = *doc->Find("plan");
    plan.Set("Source", base::json::Value::FromString(""));
    return *base::json::Encode(plan, IndentedJSON());
  };
  Ran csv = ImportCSV(FakeCSV(kDirectory), {"--dry-run", "--json"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  Ran via_scim = RunIdentity(Base(
      {"--scim", scim.BaseURL(), "--scim-token-file", Path("scim.token"), "--dry-run", "--json"}));
  ASSERT_EQ(via_scim.code, 0) << via_scim.err;
  Ran via_workos =
      RunIdentity(Base({"--workos", "--workos-api-key-file", Path("workos.key"),
                        "--workos-base-url", workos.BaseURL(), "--dry-run", "--json"}),
                  "", {{"WORKOS_CLIENT_ID", "client_01"}, {"WORKOS_DIRECTORY_ID", "directory_01"}});
  ASSERT_EQ(via_workos.code, 0) << via_workos.err;

  EXPECT_EQ(plan_of(via_scim), plan_of(csv));
  EXPECT_EQ(plan_of(via_workos), plan_of(csv));
  EXPECT_THAT(via_scim.out, HasSubstr("\"source\": \"" + scim.BaseURL() + "\""));
  EXPECT_THAT(via_workos.out, HasSubstr("\"source\": \"workos:directory_01\""));
  EXPECT_EQ(scim.Pages(), 5);  // three users and two groups, one a page, up to the total
  // No request was turned down, so the credential was right from the first one and not only after
  // a retry.
  EXPECT_EQ(scim.Refused(), 0);
  EXPECT_EQ(workos.Refused(), 0);
  // One membership read per user, a pause between two reads only.
  EXPECT_THAT(workos.MembershipReads(), ElementsAre("bob", "carol", "root"));
  // Three users need three membership reads, and so two pauses: none before the first and none
  // after the last.
  EXPECT_THAT(pauses, ElementsAre(kWorkOSMembershipPause, kWorkOSMembershipPause));
  // Pins the pause itself to 250 ms, that is 250,000,000 ns; the line above would hold for any
  // value of the constant.
  EXPECT_EQ(kWorkOSMembershipPause.Nanoseconds(), 250 * int64_t{1000000});
}

TEST_F(IdentityImportTest, TheServicesCheckTheCredential) {
  WriteRegister();
  FakeSCIM scim(kDirectory, "scim-token", 10);
  scim.Start();
  Write("wrong.token", "other");
  Ran r = RunIdentity(
      Base({"--scim", scim.BaseURL(), "--scim-token-file", Path("wrong.token"), "--dry-run"}));
  // The token file could be read, so this is no usage error: the service said no, and that exits
  // 1. One refused request means the import gave up at once and did not repeat the wrong token.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("tevuctl identity import: read the directory users: "));
  EXPECT_EQ(scim.Refused(), 1);
}

TEST_F(IdentityImportTest, SecretFilesOthersCanReadOrWriteAreRefused) {
  WriteRegister();
  FakeWorkOS workos(kDirectory, "sk_test", "directory_01", 10);
  workos.Start();
  const std::map<std::string, std::string, std::less<>> env = {
      {"WORKOS_CLIENT_ID", "client_01"}, {"WORKOS_DIRECTORY_ID", "directory_01"}};
  struct Case {
    uint32_t mode;
    std::string flag;
    std::string err;
  };
  // 0644 lets others read the secret, 0620 lets the group write but not read it, and 0666 allows
  // both. The middle case matters most: write access alone must be enough to refuse, since whoever
  // can write the file can replace the secret.
  const Case cases[] = {
      {0644, "--scim-token-file", "tevuctl identity import: read the SCIM token: "},
      {0620, "--scim-token-file", "tevuctl identity import: read the SCIM token: "},
      {0666, "--workos-api-key-file", "tevuctl identity import: read the WorkOS API key: "},
  };
  for (const Case& c : cases) {
    // The trace prints the mode in decimal: 0644 appears as 420, 0620 as 400 and 0666 as 438.
    SCOPED_TRACE(c.mode);
    Write("secret", "sk_test", c.mode);
    // The SCIM address needs no server behind it, because the file has to be refused before
    // anything is sent. For WorkOS a running fake proves this through its request count at the
    // end.
    std::vector<std::string> args =
        c.flag == "--scim-token-file"
            ? Base({"--scim", "http://127.0.0.1:9/scim", c.flag, Path("secret"), "--dry-run"})
            : Base({"--workos", c.flag, Path("secret"), "--workos-base-url", workos.BaseURL(),
                    "--dry-run"});
    Ran r = RunIdentity(args, "", env);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(workos.Requests(), 0);
}

TEST_F(IdentityImportTest, WorkOSSettingsAndTheLiveServiceRefusal) {
  WriteRegister();
  // Holds white space only, so after trimming it is empty. A key file that is named but empty has
  // to be an error and must not fall back to WORKOS_API_KEY, or the run would use a key other than
  // the one the operator pointed at.
  Write("empty.key", " \n");
  const std::string live_refusal =
      "the live WorkOS service at https://api.workos.com has never been tested in this "
      "repository";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::map<std::string, std::string, std::less<>> env;
    std::string err;
  };
  const Case cases[] = {
      {"no key",
       {},
       {{"WORKOS_CLIENT_ID", "c"}, {"WORKOS_DIRECTORY_ID", "d"}},
       "WorkOS API key is required: set --workos-api-key-file or WORKOS_API_KEY"},
      {"empty key file does not fall back",
       {"--workos-api-key-file", Path("empty.key")},
       {{"WORKOS_API_KEY", "sk"}, {"WORKOS_CLIENT_ID", "c"}, {"WORKOS_DIRECTORY_ID", "d"}},
       "WorkOS API key is required: set --workos-api-key-file or WORKOS_API_KEY"},
      {"no client",
       {},
       {{"WORKOS_API_KEY", "sk"}, {"WORKOS_DIRECTORY_ID", "d"}},
       "WorkOS client id is required: set --workos-client-id or WORKOS_CLIENT_ID"},
      {"no directory",
       {"--workos-directory", "  "},
       {{"WORKOS_API_KEY", "sk"}, {"WORKOS_CLIENT_ID", "c"}},
       "WorkOS directory id is required: set --workos-directory or WORKOS_DIRECTORY_ID"},
      {"live without permission",
       {},
       {{"WORKOS_API_KEY", "sk"}, {"WORKOS_CLIENT_ID", "c"}, {"WORKOS_DIRECTORY_ID", "d"}},
       live_refusal},
      {"live with TRUE",
       {},
       {{"WORKOS_API_KEY", "sk"},
        {"WORKOS_CLIENT_ID", "c"},
        {"WORKOS_DIRECTORY_ID", "d"},
        {"TEVU_IDENTITY_WORKOS_UNVERIFIED", "TRUE"}},
       live_refusal},
      {"live host named in the variable",
       {},
       {{"WORKOS_API_KEY", "sk"},
        {"WORKOS_CLIENT_ID", "c"},
        {"WORKOS_DIRECTORY_ID", "d"},
        {"WORKOS_BASE_URL", "https://API.workos.com/"}},
       live_refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--workos", "--dry-run"};
    // A row's own flags go behind --workos and --dry-run. Even a dry run has to be refused for the
    // live service, because planning already reads the directory.
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    Ran r = RunIdentity(Base(extra), "", c.env);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

// Makes every rename through `fs` that puts the register file in place fail
// with EIO, the journal's and the access register's renames left alone. The
// register is replaced from a temporary name drawn at random, so the rule
// for each source is made as its rename comes.
void FailRegisterRenames(fsutil::testing::FaultFileSystem& fs) {
  // The callback must run before the file system looks up its rules, so that a rule added here
  // still applies to the very rename that triggered it. It captures `fs` by reference, and `fs`
  // has to stay alive for as long as calls are made through it.
  fs.OnCall([&fs](const fsutil::testing::Call& call) {
    // The target is compared and not the source: the register's name is fixed, while the source
    // name is known only when the call arrives.
    if (call.op == fsutil::testing::Op::kRename && base::fs::Base(call.to) == "identity.json") {
      fs.Fail(fsutil::testing::Op::kRename, std::string(call.path), EIO, 0, 1);
    }
  });
}

TEST_F(IdentityImportTest, AFailedRevocationLeavesThePersonActiveAndSealsNoChange) {
  WriteRegister();
  GrantEntitlement("r1", "bob");
  const size_t before = Records().size();
  fsutil::testing::FaultFileSystem fs;
  // Only the access register's own file fails. The journal stays writable, so what stops the run
  // is the revocation and not the sealing.
  fs.Fail(fsutil::testing::Op::kWrite, Path("access/access.jsonl"), EIO);
  run_fs_ = &fs;
  FakeDirectory without_bob(kDirectory.begin() + 1, kDirectory.end());
  Ran r = ImportCSV(FakeCSV(without_bob), {"--access", Path("access")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("could not be revoked, so the person stays active"));
  // The revocation was sealed by the access register before its append
  // failed; no registration record followed, and the register is as it was.
  for (size_t i = before; i < Records().size(); ++i) {
    EXPECT_NE(Records()[i].intent.capability, "identity/registration");
  }
  // Carol's creation was in the same plan and is held back too: revocations come before all
  // registration records, and one that fails ends the run.
  EXPECT_EQ(Read("identity.json"), kRegister);
}

TEST_F(IdentityImportTest, AFailedSealKeepsTheEarlierRecordsAndTheOldRegister) {
  WriteRegister();
  // Adds a second joiner, as an import that seals a single record could not fail halfway.
  FakeDirectory two_joiners = kDirectory;
  two_joiners.push_back(
      {.id = "dan", .email = "d@x", .given = "D", .family = "D", .groups = {"ops"}});
  fsutil::testing::FaultFileSystem fs;
  // The journal's first append passes; the second fails.
  fs.Fail(fsutil::testing::Op::kWrite, Path("journal/t1.records.jsonl"), EIO, 1);
  run_fs_ = &fs;
  Ran r = ImportCSV(FakeCSV(two_joiners));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("identity: the import was refused because its evidence could not "
                               "be sealed: "));
  const std::vector<journal::AuditRecord> recs = Records();
  // Carol's record stays although the register was not written, since a sealed record is not taken
  // back. The next import has to deal with it, by using it as evidence or by retracting it.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0].decision.reason, HasSubstr("create actor carol"));
  EXPECT_EQ(Read("identity.json"), kRegister);
}

TEST_F(IdentityImportTest, AFailedRegisterWriteLeavesTheSealedRecordsAndTheOldFile) {
  WriteRegister();
  fsutil::testing::FaultFileSystem fs;
  FailRegisterRenames(fs);
  run_fs_ = &fs;
  Ran r = ImportCSV(FakeCSV(kDirectory));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("identity: the changes were recorded but the register file was "
                               "not written: "));
  // The record of carol's creation is sealed before the register is replaced, so it exists while
  // the register still has its old bytes. The other order could leave a change in force without
  // evidence.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Read("identity.json"), kRegister);
}

// The registration records of `recs` that no retraction names, as "verb
// target", and the count of retractions.
std::pair<std::vector<std::string>, int> StandingRegistrations(
    const std::vector<journal::AuditRecord>& recs) {
  // Two passes are needed: a retraction comes after the record it names, so all retracted ids have
  // to be known before the standing records can be picked.
  std::set<std::string> retracted;
  int retractions = 0;
  for (const journal::AuditRecord& r : recs) {
    if (r.intent.action != "abort") continue;
    ++retractions;
    const std::string& why = r.decision.reason;
    // The id is read out of the sentence in the reason. " sealed as " is 11 characters long, and
    // the id runs from there to " never reached". A change to that wording in the import has to be
    // made here as well.
    const size_t from = why.find(" sealed as ") + 11;
    retracted.insert(why.substr(from, why.find(" never reached") - from));
  }
  std::vector<std::string> out;
  for (const journal::AuditRecord& r : recs) {
    // Skips records of other capabilities, such as the access register's revocations, along with
    // the retractions themselves and whatever they name.
    if (r.intent.capability != "identity/registration" || r.intent.action == "abort" ||
        retracted.contains(r.intent.intent_id.str())) {
      continue;
    }
    const std::string& why = r.decision.reason;
    // "; target=" is 9 characters long and the value ends at the next semicolon. From ";
    // target=carol; outcome=permitted" on a create record comes "create carol".
    const size_t from = why.find("; target=") + 9;
    out.push_back(r.intent.action.str() + " " + why.substr(from, why.find(';', from) - from));
  }
  // Sorted so that callers can compare with a sorted list whatever the sealing order. Duplicates
  // are kept on purpose of the check: a change sealed twice appears twice and fails the
  // comparison.
  std::sort(out.begin(), out.end());
  return {out, retractions};
}

// A registration sealed by an import whose register write failed, which the
// next import no longer plans (the directory changed in between), is
// retracted by that import; its own changes are sealed, and a third run
// seals nothing.
TEST_F(IdentityImportTest, ASealedRegistrationTheNextImportDoesNotRepeatIsRetracted) {
  WriteRegister();
  fsutil::testing::FaultFileSystem fs;
  FailRegisterRenames(fs);
  run_fs_ = &fs;
  // Carol's creation is sealed, and then the rename of the register fails, which leaves a record
  // without effect.
  ASSERT_EQ(ImportCSV(FakeCSV(kDirectory)).code, 1);
  run_fs_ = &fsutil::RealFileSystem();
  ASSERT_EQ(Records().size(), 1u);
  const std::string carol_id = Records()[0].intent.intent_id.str();

  FakeDirectory changed = kDirectory;
  // Dan takes carol's place, so the next plan has no creation of carol that could use up the old
  // record.
  changed[1] = {.id = "dan", .email = "d@x", .given = "D", .family = "D", .groups = {"ops"}};
  Ran r = ImportCSV(FakeCSV(changed));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<journal::AuditRecord> recs = Records();
  // In order: carol's creation from the failed run, its retraction, then dan's creation. The
  // retraction comes before the import's own changes.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].intent.action, "abort");
  EXPECT_THAT(recs[1].intent.intent_id.str(), StartsWith("operator/registration-abort/carol/"));
  EXPECT_THAT(recs[1].decision.reason,
              HasSubstr("; target=carol; outcome=permitted; note=the registration create sealed "
                        "as " +
                        carol_id +
                        " never reached the register file, so it did not take effect and this "
                        "record retracts it"));
  EXPECT_EQ(StandingRegistrations(recs).first, std::vector<std::string>{"create dan"});
  EXPECT_THAT(r.out, HasSubstr("sealed: " + recs[2].intent.intent_id.str() + "\n"));
  EXPECT_FALSE(Loaded()->Actor("carol"));
  EXPECT_TRUE(Loaded()->Actor("dan"));

  // The retraction settles carol's record for good. If the import did not recognise it, each
  // further run would retract the same record again and the count would grow past three.
  ASSERT_EQ(ImportCSV(FakeCSV(changed)).code, 0);
  EXPECT_EQ(Records().size(), 3u);
}

// Runs the import of the CSV file `args[2]` into the register `args[0]`
// with the journal `args[1]`, the register's and the journal's file
// operations counted by one file system that, at call `args[3]` (from 0),
// reports "kill" and waits to be killed, a write cut in half first: exits 0
// when the import completed before it, 3 when it failed by itself.
TEVU_CHILD_ROLE(IdentityImportKilledAt) {
  // The file system counts its calls from 1 and the argument counts from 0, hence the added one.
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[3]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  Ran r = RunIdentity({"import", "--identity", args[0], "--tenant", "t1", "--operator", "root",
                       "--journal", args[1], "--csv", args[2]},
                      "", {}, fs);
  // A failure by itself gets code 3, so the parent can tell it from a completed run and from a
  // kill.
  return r.code == 0 ? 0 : 3;
}

// An import killed between any two of its steps (each seal, the register's
// temporary file, its rename) and then run again seals every change of the
// plan exactly once: the rerun takes the changes sealed before the kill as
// its own evidence instead of sealing them again. Twenty joiners make the
// register file longer than a page.
TEST_F(IdentityImportTest, RerunOfAKilledImportSealsEachChangeOnce) {
  // Gives a plan with both kinds of change: bob is updated, carol and p00 to p19 are created, root
  // stays. That makes 22 expected entries, sorted below because StandingRegistrations returns them
  // sorted.
  FakeDirectory people = kDirectory;
  people[0].email = "bob@new";
  std::vector<std::string> want = {"create carol", "update bob"};
  for (int i = 0; i < 20; ++i) {
    const std::string id = base::text::Sprintf("p%02d", i);
    people.push_back({.id = id,
                      .email = id + "@example.com",
                      .given = "Person",
                      .family = "Number " + id,
                      .groups = {"ops"}});
    want.push_back("create " + id);
  }
  std::sort(want.begin(), want.end());
  const std::string csv = Path("people.csv");
  ASSERT_TRUE(base::fs::WriteFile(csv, FakeCSV(people), 0600));
  bool completed = false;
  int kills = 0, reused = 0;
  // Moves the kill one file operation further each round until the child finishes before reaching
  // it. The bound of 600 only keeps a child that would be killed every time from looping forever.
  for (int kill_at = 0; !completed && kill_at < 600; ++kill_at) {
    SCOPED_TRACE(kill_at);
    // Each round starts from the same register and no journal in a directory of its own; otherwise
    // the records of one round would count as evidence in the next.
    base::testing::TempDir run;
    const std::string reg = run.Join("identity.json");
    const std::string journal_dir = run.Join("journal");
    ASSERT_TRUE(base::fs::WriteFile(reg, kRegister, 0600));
    base::testing::ProgressPipe child("IdentityImportKilledAt",
                                      {reg, journal_dir, csv, std::to_string(kill_at)});
    // A false result means the child ended without reporting, so its exit code decides: 0 says
    // that the import completed and the last round has been reached.
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_TRUE(exit.killed) << "the import ended by itself: " << exit.exit_code;
      ++kills;
    } else {
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_EQ(exit.exit_code, 0) << "the import failed without a kill";
      completed = true;
    }
    // Stays 0 when the journal cannot be opened or read, as in rounds where the kill came before
    // it was created.
    size_t sealed_before = 0;
    if (auto j = journal::NewFileStoreReadOnly(journal_dir, fsutil::RealFileSystem())) {
      auto recs = (*j)->Records("t1", 0);
      if (recs) sealed_before = recs->size();
    }
    Ran again = RunIdentity({"import", "--identity", reg, "--tenant", "t1", "--operator", "root",
                             "--journal", journal_dir, "--csv", csv});
    ASSERT_EQ(again.code, 0) << again.err;

    auto j = journal::NewFileStoreReadOnly(journal_dir, fsutil::RealFileSystem());
    ASSERT_TRUE(j) << j.error().Message();
    auto recs = (*j)->Records("t1", 0);
    ASSERT_TRUE(recs);
    auto [standing, retractions] = StandingRegistrations(*recs);
    // Equal lists rule out a change that is missing as well as one sealed twice, by the killed run
    // and again by the rerun.
    EXPECT_EQ(standing, want);
    // The directory did not change between the two runs, so every record sealed earlier still
    // belongs to the plan and must be taken over, not retracted.
    EXPECT_EQ(retractions, 0);
    // Counts the rounds in which 1 to 21 of the 22 changes had been sealed, the only ones where
    // the rerun has to mix old evidence with new records.
    if (sealed_before > 0 && sealed_before < want.size()) ++reused;
    auto loaded =
        identity::LoadRegister(reg, base::SystemClockInstance(), fsutil::RealFileSystem());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ((*loaded)->Actors().size(), people.size() + 1);  // a1 stays
    EXPECT_EQ((*loaded)->Actor("bob")->email, "bob@new");
  }
  // Without these counts the test could pass without testing much: the loop must have got through
  // the whole import, have killed it many times, and have hit it between two seals.
  EXPECT_TRUE(completed);
  EXPECT_GT(kills, 10);
  // Kills landed between two seals.
  EXPECT_GT(reused, 0);
}

// An import on a file system held in memory writes the register and the
// journal there alone, its correlation taken from the command's clock, and
// show reads the register back from it.
TEST_F(IdentityImportTest, AnImportOnAnInMemoryFileSystemWritesOnlyThere) {
#ifdef _WIN32
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  fsutil::testing::MemoryFileSystem mem;
  // The parent directory is made beforehand; the register and the journal below it are left to the
  // import.
  ASSERT_TRUE(mem.MkdirAll("/mem-identity", 0700));
  base::FakeClock clock(*base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"));
  run_fs_ = &mem;
  run_clock_ = &clock;
  const std::string reg = "/mem-identity/identity.json";
  Ran r = RunIdentity(
      {"import", "--identity", reg, "--tenant", "t1", "--operator", "root", "--journal",
       "/mem-identity/journal", "--csv", "-", "--map", "admins=admin", "--map", "ops=approver"},
      FakeCSV(kDirectory));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("register: " + reg + "\n"));
  // Looks on the real disk, where nothing may have appeared under that name.
  EXPECT_FALSE(base::fs::Lstat("/mem-identity"));

  auto j = journal::NewFileStoreReadOnly("/mem-identity/journal", mem);
  ASSERT_TRUE(j) << j.error().Message();
  auto recs = (*j)->Records("t1", 0);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 3u);
  // The fake clock stands still, so reading it after the run gives the same instant the import
  // used, and the number in the correlation can be checked in full.
  const std::string correlation =
      "correlation=tevuctl-identity-import-" + std::to_string(clock.Now().UnixNano());
  for (const journal::AuditRecord& rec : *recs) {
    EXPECT_THAT(rec.decision.reason, HasSubstr(correlation));
  }
  ASSERT_TRUE((*j)->Close());
  auto loaded = identity::LoadRegister(reg, clock, mem);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Actors().size(), 3u);
  ASSERT_TRUE(mem.Contents(reg));

  // run_fs_ still points at the memory file system, so show reads the register that the import
  // wrote there.
  Ran shown = RunIdentity({"show", "--identity", reg});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, StartsWith("register " + reg + " for tenant t1: 3 actor(s)\n"));
}

// A register that cannot be read back before the write is an I/O failure,
// named as one, not a change made by another writer.
TEST_F(IdentityImportTest, ARegisterThatCannotBeReadBackReportsTheIOError) {
  WriteRegister();
  fsutil::testing::FaultFileSystem fs;
  // The load's open passes; the open that checks for a change before the
  // write fails.
  fs.Fail(fsutil::testing::Op::kOpen, Path("identity.json"), EIO, 1);
  run_fs_ = &fs;
  Ran r = ImportCSV(FakeCSV(kDirectory));
  EXPECT_EQ(r.code, 1);
  // The text belongs to EIO. Reporting a conflict instead would send the operator to reload and
  // try again, which does not help against a failing disk.
  EXPECT_THAT(r.err, HasSubstr("input/output error"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("role revision conflict")));
  EXPECT_EQ(Read("identity.json"), kRegister);
}

// The disk, with `at` run once just before the first open or directory
// creation of a path holding `needle`: another command arriving at that
// point of the one running on it.
class CutInFileSystem final : public fsutil::ForwardingFileSystem {
 public:
  CutInFileSystem(std::string needle, std::function<void()> at)
      : ForwardingFileSystem(fsutil::RealFileSystem()), needle_(std::move(needle)), at_(at) {}

  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override {
    // Runs the other command to its end before the call goes on to the disk, so the running
    // command then sees whatever the other one left behind.
    Arrive(path);
    return ForwardingFileSystem::Open(path, flags, mode);
  }
  base::Result<void> MkdirAll(std::string_view path, uint32_t mode) override {
    Arrive(path);
    return ForwardingFileSystem::MkdirAll(path, mode);
  }
  // True once the callback has run. Tests have to assert it: if no path matched, the two commands
  // did not overlap and the other checks prove nothing.
  bool Arrived() const { return !at_; }

 private:
  void Arrive(std::string_view path) {
    if (!at_ || path.find(needle_) == std::string_view::npos) return;
    // The callback is taken out and cleared before it is called, because the command it starts can
    // come through this same object and open the same path; left in place, it would start itself
    // again without end. The explicit nullptr is needed, as a moved-from std::function is not
    // guaranteed to be empty, and Arrived relies on that.
    std::function<void()> at = std::move(at_);
    at_ = nullptr;
    at();
  }
  std::string needle_;
  std::function<void()> at_;
};

// Two imports of one joiner by two operators (told apart by their subjects):
// the second reads the register, and while it reads the directory the first
// runs whole. The second is then refused before it opens any store (the
// register changed since it was read), and seals nothing: the first's
// registration is not judged unstored and retracted. Its rerun finds the
// joiner registered and seals nothing either.
TEST_F(IdentityImportTest, AnImportOvertakenByAnotherIsRefusedBeforeAnyStoreChanges) {
  WriteRegister();
  // The directory comes from a file here and not from standard input, since opening that file is
  // the moment at which the other import cuts in.
  Write("people.csv", FakeCSV(kDirectory));
  const std::vector<std::string> args = Base({"--csv", Path("people.csv")});
  std::vector<std::string> other = args;
  other.insert(other.end(), {"--operator-subject", "root-at-the-other-desk"});
  Ran first;
  std::vector<journal::AuditRecord> after_first;
  std::string register_after_first;
  // What the first import left is captured inside the callback, before the second one goes on.
  // Read after both had ended, it would already include any damage done by the second.
  CutInFileSystem fs("people.csv", [&] {
    first = RunIdentity(other);
    after_first = Records();
    register_after_first = Read("identity.json");
  });
  run_fs_ = &fs;
  Ran second = RunIdentity(args);
  run_fs_ = &fsutil::RealFileSystem();
  ASSERT_TRUE(fs.Arrived());
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(after_first.size(), 1u);

  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr("identity register changed on disk; reload before writing"));
  // Compares the full records and not just their number, and the file byte for byte, so a
  // retraction or a rewritten register would show.
  EXPECT_EQ(Records(), after_first);
  EXPECT_EQ(Read("identity.json"), register_after_first);

  Ran rerun = RunIdentity(args);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  // The rerun reads the register that the first import wrote, finds carol in it and plans nothing.
  EXPECT_THAT(rerun.out, HasSubstr("summary: create=0 update=0 deactivate=0 unchanged=3"));
  auto [standing, retractions] = StandingRegistrations(Records());
  EXPECT_EQ(standing, std::vector<std::string>{"create carol"});
  EXPECT_EQ(retractions, 0);
  EXPECT_TRUE(Loaded()->Actor("carol")->active);
}

// While one import holds the register (here, as it opens its journal),
// another into the same register with a journal of its own is refused at
// the register's lock and creates nothing, its journal included; the first
// completes.
TEST_F(IdentityImportTest, AnImportWhileAnotherHoldsTheRegisterIsRefusedAndCreatesNothing) {
  WriteRegister();
  Write("people.csv", FakeCSV(kDirectory));
  Ran other;
  // Path("journal") is also the beginning of Path("journal-b"), so the inner import touches a
  // matching path as well. This does no harm, because the callback has been cleared by then and
  // runs only once.
  CutInFileSystem fs(Path("journal"), [&] {
    other =
        RunIdentity({"import", "--identity", Path("identity.json"), "--tenant", "t1", "--operator",
                     "root", "--journal", Path("journal-b"), "--csv", Path("people.csv")});
  });
  run_fs_ = &fs;
  Ran holder = RunIdentity(Base({"--csv", Path("people.csv")}));
  run_fs_ = &fsutil::RealFileSystem();
  ASSERT_TRUE(fs.Arrived());
  // The lock belongs to the register and not to the journal, so a different journal does not get
  // the second import past it.
  EXPECT_EQ(other.code, 1);
  EXPECT_THAT(other.err, HasSubstr("identity register is owned by another writer"));
  EXPECT_FALSE(Exists("journal-b"));
  ASSERT_EQ(holder.code, 0) << holder.err;
  // Only the holder's creation of carol is sealed; the refused import neither disturbed the holder
  // nor added to its journal.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(Loaded()->Actor("carol"));
}

}  // namespace
}  // namespace tevu::tevuctl::identity
