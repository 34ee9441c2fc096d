// The provision family as an operator runs it: the built binary over the
// in-memory fakes, what it prints, its exit codes and the files it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Trailer that plan prints on standard output in text and JSON mode alike, so both plan tests
// expect it as the very end of the output. The two adjacent literals join into one line of output.
// It has to become a std::string before it can be added to a string literal.
constexpr std::string_view kDryRun =
    "dry run: nothing was changed; plan never applies. Run tevuctl provision apply with the same "
    "flags and --apply to carry this plan out.\n";

// Fixture behind every provision test. A test builds an argument list, Provision runs the binary
// as a separate process, and the resulting Outcome carries the exit code, standard output and
// standard error to compare. Each test has a fixture object, and so a directory and register path,
// of its own, so nothing registered in one test can show up in another.
class ProvisionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is made here, not the file. The plan test relies on that when it checks that
    // the register still does not exist, and the empty register tests run against the same absent
    // file.
    store_ = dir_.Join("grants.json");
    cred_ = dir_.Join("cred");
    // Mode 0600 is required by the binary: ExitCodesAndRefusals shows that a credential file
    // readable by the group is turned down before anything else about the grant is reported.
    ASSERT_TRUE(base::fs::WriteFile(cred_, "e2e-token\n", 0600));
  }
  // Takes args by value because the family name is inserted in front: {"list", "--json"} runs as
  // provision list --json. The subcommand must therefore be the first element passed in.
  Outcome Provision(std::vector<std::string> args) {
    args.insert(args.begin(), "provision");
    return RunBinary(TevuctlPath(), args);
  }
  // A grant of group membership over the Google fake, with one other member
  // already on the list.
  std::vector<std::string> GroupPlan(std::string action, std::vector<std::string> more = {}) {
    // The grant id and the name of the existing member hold angle brackets and double quotes on
    // purpose. Text output prints them as they are, while JSON output must escape them, so one set
    // of flags exercises both forms.
    std::vector<std::string> args = {action,
                                     "--store",
                                     store_,
                                     "--tenant",
                                     "t1",
                                     "--grant-id",
                                     "g<2>",
                                     "--provider",
                                     "google_workspace",
                                     "--target-kind",
                                     "google_group",
                                     "--target-id",
                                     "grp@x",
                                     "--principal",
                                     "agent-1",
                                     "--role",
                                     "MEMBER",
                                     "--owner",
                                     "ops",
                                     "--credential-file",
                                     cred_,
                                     "--fake-shared-with",
                                     "bob \"b\""};
    // Extra flags go last, after the complete set, so callers add only what differs, such as
    // --json or --apply.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  base::testing::TempDir dir_;
  std::string store_, cred_;
};

TEST_F(ProvisionE2ETest, PlanTextNamesEveryoneOnTheListAndCreatesNothing) {
  Outcome o = Provision(GroupPlan("plan"));
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The whole text is compared, so any change in wording, label width or line order fails here.
  // The plan id is a literal that the JSON test expects too, although that test runs in another
  // fixture and adds --json; the id must therefore come out the same on every run with these
  // flags.
  EXPECT_EQ(o.out,
            "plan                grantplan_ab36ae03b964bc3b\n"
            "grant               g<2>\n"
            "access              google_group grp@x\n"
            "agent               agent-1 (role MEMBER)\n"
            "manager             ops\n"
            "provider            google_workspace (admin.directory_v1 (Google Workspace))\n"
            "provider call       names one principal and one operation; no other principal's "
            "access can change\n"
            "already has access  bob \"b\" (MEMBER)\n"
            "precondition        target: google_group grp@x [ok]\n"
            "step 1              POST /admin/directory/v1/groups/grp@x/members -- add agent-1 to "
            "google_group grp@x with role \"MEMBER\"; every entry already on the list is left "
            "exactly as it is\n"
            "note                1 other principal already holds access to google_group grp@x: "
            "bob \"b\". This plan names one entry and changes no other principal's access\n"
            "note                the provider's call for google_group names one entry (POST "
            "/admin/directory/v1/groups/grp@x/members), so it cannot change another principal's "
            "access by construction\n"
            "note                the Google Directory insert and delete calls name one member "
            "each, so this grant cannot change another member's access\n"
            "note                Directory members.update (PUT) replaces a member's ROLE and is "
            "deliberately not called: a role change is neither a grant nor a revocation, and "
            "another administrator may be managing it\n" +
                std::string(kDryRun));
  // A dry run must not even create an empty register file.
  EXPECT_FALSE(base::fs::Stat(store_));
}

TEST_F(ProvisionE2ETest, PlanJSONEscapesKeepsNullAndFieldOrder) {
  Outcome o = Provision(GroupPlan("plan", {"--json"}));
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The digest comes first, but its value is left open.
  EXPECT_THAT(o.out, StartsWith("{\n  \"digest\": \""));
  EXPECT_THAT(o.out, HasSubstr("  \"plan\": {\n"
                               "    \"PlanID\": \"grantplan_ab36ae03b964bc3b\",\n"
                               "    \"TenantID\": \"t1\",\n"
                               "    \"GrantID\": \"g\\u003c2\\u003e\",\n"
                               "    \"Provider\": \"google_workspace\",\n"
                               "    \"TargetKind\": \"google_group\",\n"
                               "    \"TargetID\": \"grp@x\",\n"
                               "    \"Principal\": \"agent-1\",\n"
                               "    \"Role\": \"MEMBER\",\n"
                               "    \"Owner\": \"ops\",\n"
                               "    \"Mode\": \"grant\",\n"));
  // An absent value must stay in the document as null, neither dropped nor turned into an empty
  // list or object.
  EXPECT_THAT(o.out, HasSubstr("    \"Spec\": null,\n"));
  EXPECT_THAT(o.out, HasSubstr("    \"Refusals\": null,\n"));
  EXPECT_THAT(o.out, HasSubstr("already holds access to google_group grp@x: bob \\\"b\\\"."));
  // The trailer follows the closing brace, so standard output in JSON mode is a JSON document plus
  // one line of prose. A consumer has to stop at the end of the object.
  EXPECT_THAT(o.out, EndsWith("  \"refusals\": null\n}\n" + std::string(kDryRun)));
}

TEST_F(ProvisionE2ETest, ListAndShowOfAnEmptyRegister) {
  // The register file does not exist at this point. Listing treats that as an empty register: exit
  // code 0 and the header row alone.
  Outcome text = Provision({"list", "--store", store_, "--tenant", "t1"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "GRANT  AGENT  ROLE  TARGET  STATE  MANAGER\n");
  Outcome json = Provision({"list", "--store", store_, "--tenant", "t1", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // An empty list of grants is written as [], unlike the null that a plan uses for its refusals.
  EXPECT_EQ(json.out, "{\n  \"count\": 0,\n  \"grants\": [],\n  \"tenant\": \"t1\"\n}\n");
  // Asking for one particular grant is different from listing: a missing id is an error with exit
  // code 1, and standard output stays empty so that a script cannot mistake the message for a
  // result.
  Outcome show = Provision({"show", "--store", store_, "--tenant", "t1", "--grant-id", "x"});
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(show.err,
            "tevuctl provision: provision: no grant is registered under that id: grant x in "
            "tenant t1\n");
}

TEST_F(ProvisionE2ETest, ExitCodesAndRefusals) {
  std::string loose = dir_.Join("loose");
  ASSERT_TRUE(base::fs::WriteFile(loose, "e2e-token\n", 0600));
  // On POSIX a mode given at creation is filtered by the umask, and a umask of 077 would turn 0640
  // into 0600. Chmod is not filtered, so the group bit is set whatever the environment.
  ASSERT_TRUE(base::fs::Chmod(loose, 0640));
  const std::vector<std::string> share = {
      "--store",     store_,       "--tenant",      "t1",         "--grant-id",  "g1",
      "--provider",  "saas_share", "--target-kind", "saas_share", "--target-id", "share-1",
      "--principal", "agent-1",    "--role",        "viewer",     "--owner",     "ops"};
  // Builds subcommand, shared flags, then extras: with({"plan"}, {"--credential-file", cred_})
  // starts with plan and --store and ends with the credential file. head is a copy, so share is
  // reused unchanged.
  auto with = [&share](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), share.begin(), share.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 2 marks a command line that cannot be understood, 1 a well-formed request that is
  // refused. All cases share one register, and several use grant g1, so the later revoke and
  // inspect cases also depend on the earlier plan and apply attempts having registered nothing.
  const std::vector<Case> cases = {
      {"unknown subcommand", {"frob"}, 2, "tevuctl provision: unknown subcommand \"frob\"\n"},
      {"no register", {"plan", "--tenant", "t1"}, 2, "tevuctl provision: --store is required"},
      {"whole-list write without a revision", with({"plan"}, {"--credential-file", cred_}), 1,
       "tevuctl provision plan: REFUSED: provision: the plan states a reason it cannot be "
       "applied"},
      {"removal through apply",
       with({"apply", "--apply", "--mode", "revoke"}, {"--credential-file", cred_}), 1,
       "tevuctl provision apply: --mode revoke is not carried out by apply"},
      {"credential file open to the group",
       with({"apply", "--apply"}, {"--credential-file", loose}), 1,
       "tevuctl provision: the credential file " + loose +
           " is readable by group or other (0640); a credential file is 0600"},
      {"fake applied", GroupPlan("apply", {"--apply"}), 1,
       "tevuctl provision: this build has no live adapter for that provider"},
      {"revoke of an unregistered grant", with({"revoke"}, {"--credential-file", cred_}), 1,
       "tevuctl provision: provision: no grant is registered under that id: grant g1 in tenant "
       "t1\n"},
      {"inspect of an unregistered grant", with({"inspect"}, {"--credential-file", cred_}), 1,
       "tevuctl provision: provision: no grant is registered under that id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Provision(c.args);
    EXPECT_EQ(o.exit_code, c.code) << o.out << o.err;
    // Only the beginning is matched, so a case may leave out the rest of a long message. The exact
    // text matters up to where err stops.
    EXPECT_THAT(o.err, StartsWith(c.err));
  }
  // Nothing above registered a grant.
  EXPECT_EQ(Provision({"list", "--store", store_, "--tenant", "t1"}).out,
            "GRANT  AGENT  ROLE  TARGET  STATE  MANAGER\n");
}

}  // namespace
}  // namespace tevu::testing
