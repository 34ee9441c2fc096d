// Every output flag pointed at an input or a store of its own run: refused
// with exit 2 before anything is written, whatever spelling names the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using testing::Ran;

// Each test gets its own fixture object and so its own tree of files for the commands to be
// pointed at. A case is meant to end on its output path alone, so an input that goes missing or
// stops being readable here could end a run early for another reason. Both TEST_F tests start from
// this tree, so a file added or removed changes the ground for both.
class OutputFlagsTest : public ::testing::Test {
 protected:
  // gtest's ASSERT macros cannot be used in a constructor, so the checks here are EXPECTs: a
  // failed step is reported and the setup goes on. An ASSERT that fails inside Put likewise leaves
  // only Put, not the constructor.
  OutputFlagsTest() {
    // A private seed and its public half, as keygen writes them.
    Ran key = Run({"keygen", "--out", At("policy.key")});
    EXPECT_EQ(key.code, 0) << key.err;
    EXPECT_TRUE(base::fs::MkdirAll(At("keys"), 0700));
    // Splits the pair: the private key goes into keys/, the directory that --keys names as a
    // whole, and the public key stays outside it, where pack passes it as --pubkey.
    Ran dir_key = Run({"keygen", "--out", At("keys/policy-1.key"), "--pub", At("ledger.pub")});
    EXPECT_EQ(dir_key.code, 0) << dir_key.err;
    Put("rules.json", R"([{"id": "r1", "capability": "pay", "allow": true}])");
    Put("journal/acme.records.jsonl", std::string(5000, 'r') + "\n");
    Put("export.jsonl", std::string(5000, 'e') + "\n");
    Put("rail.json", "{}");
    Put("platform.json", R"({"capabilities": []})");
    Put("custody/acme.custody", "sealed credential");
    Put("master.key", std::string(32, 'm'));
    Put("auth.key", std::string(32, 'a'));
    Put("notes/todo.txt", "buy milk\n");
    // Gives state/ a file before any run, so that an output aimed inside it meets an existing
    // directory. By contrast demo-journal is not made here, and an output inside that one must be
    // refused all the same.
    Put("state/journal/acme.records.jsonl", "x\n");
    Put("surfaces.json", "");
    Put("cred", "token");
    Put("grants.jsonl", "");
    Put("reg.json", R"({"tenant_id": "t1", "capabilities": []})");
    // Only estate.json and openapi/a.json are put under estate/. The cases that aim at
    // estate/inventory/aws.json and estate/skills/c.json therefore name absent paths, which must
    // be refused for where they lie and not because a file is already there.
    Put("estate/estate.json", R"({"tenant_id": "t1", "owner": "alice", "data_class": "internal"})");
    Put("estate/openapi/a.json", R"({"openapi": "3.0.3", "paths": {}})");
    Put("api.json", R"({"openapi": "3.0.3", "paths": {}})");
    Put("aws.json", R"({"Reservations": []})");
    // Where the platform lets the test make one, a link that names the key.
    (void)base::fs::Symlink(At("policy.key"), At("link-to-policy.key"));
#ifndef _WIN32
    // Second names of one file each: an input reached by a name of its own.
    for (const auto& [file, name] : {std::pair<std::string, std::string>{"master.key", "hard.key"},
                                     {"cred", "hard-cred"},
                                     {"api.json", "hard-api.json"}}) {
      // A link that cannot be made fails the test, unlike the symbolic link above, whose result is
      // dropped because the case that needs it is added only when the link exists.
      EXPECT_EQ(::link(At(file).c_str(), At(name).c_str()), 0) << name;
    }
#endif
  }

  // Whether the fixture holds its hard links.
  bool HardLinks() const { return static_cast<bool>(base::fs::Lstat(At("hard.key"))); }

  // Paths in arguments and in expected messages both go through here, so the two spellings agree.
  // A case that needs its `..` to reach the command exactly as written appends to dir_.path()
  // instead.
  std::string At(std::string_view rel) const { return dir_.Join(rel); }

  // Makes the parent directories first, so callers may name a nested file in any order. The
  // ASSERTs return from this helper only; the caller carries on after a failed write.
  void Put(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(base::fs::MkdirAll(base::fs::Dir(At(rel)), 0700));
    ASSERT_TRUE(base::fs::WriteFile(At(rel), data, 0600));
  }

  // Unqualified `testing` is this project's own nested namespace here; gtest's and gmock's names
  // are written `::testing` to reach past it.
  Ran Run(std::vector<std::string> args) { return testing::RunArgs(args); }

  // Runs each case's command, which must exit 2 with its text on standard
  // error and leave every file of the tree as it was.
  template <typename Cases>
  void ExpectEachRefusedLeavingTheTree(const Cases& cases) {
    // A template because each test declares its own local Case, and one passes a vector while the
    // other passes an array. It needs only the members name, args and err.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken anew for each case, so a command that does change the tree fails its own case and is
      // not blamed on the ones after it.
      const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
      Ran r = Run(c.args);
      // Exit code 2 alone does not show a refusal, since FinishOutput also returns 2 after a
      // failed write. The text on standard error tells the two apart.
      EXPECT_EQ(r.code, 2) << r.err;
      // A substring match lets a case give the whole message, flag and path included, or just the
      // relation when another case already covers the rest.
      EXPECT_THAT(r.err, HasSubstr(c.err));
      // Comparing whole maps catches a new entry as well as changed content, so a directory, lock
      // file or temporary file left behind by a refused run fails the case too.
      EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
    }
  }

  // Declared as a member, so it is built before the constructor body, which already needs it for
  // At and Put.
  base::testing::TempDir dir_;
};

// Covers three relations between an output and an input: the same file or directory ("it is
// what"), an output beneath an input directory ("it lies inside"), and an output directory with an
// input beneath it ("it holds"). A few cases expect other refusals: a --pristine folder with a
// file the tool did not write, and a --journal or --state path that is a file, not a directory.
TEST_F(OutputFlagsTest, AnOutputFlagNamingHoldingOrInsideAnInputOfItsRunIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // what standard error holds
  };
  // Builds a full command line and appends the case's flags, so each case shows only what differs.
  // An appended flag may repeat one already present: demo({"--state", At("custody/state")}) passes
  // --state twice, and the expected message names the second path, so these cases depend on the
  // last value winning.
  auto demo = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "demo-platform",  "--registry",     At("platform.json"), "--store",      At("custody"),
        "--master-key",   At("master.key"), "--auth-key",        At("auth.key"), "--witness-key",
        At("policy.key"), "--state",        At("state")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Same scheme for the other demo command. Its default --journal names a directory the fixture
  // does not create, so the case writing to demo-journal/rail.json shows that "lies inside" is
  // decided even when neither path exists yet.
  auto rail_demo = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"demo",           "--registry",  At("platform.json"),
                                     "--store",        At("custody"), "--master-key",
                                     At("master.key"), "--journal",   At("demo-journal"),
                                     "--tenant",       "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The default --store and --credential-file are different files. The --record cases aim a second
  // output at one of them, while the --store cases repeat that flag to move the register itself
  // onto the credential.
  auto surface = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "surface",     "apply",   "--apply",           "--store", At("surfaces.json"),
        "--tenant",    "t1",      "--surface-id",      "s1",      "--provider",
        "fake",        "--kind",  "mailbox",           "--owner", "ops",
        "--principal", "agent-1", "--credential-file", At("cred")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Follows the surface builder: --store is both a file the run keeps and an output that can be
  // aimed at the credential, so it is tested from both sides.
  auto provision = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"provision",
                                     "apply",
                                     "--apply",
                                     "--store",
                                     At("grants.jsonl"),
                                     "--tenant",
                                     "acme",
                                     "--grant-id",
                                     "g-1",
                                     "--provider",
                                     "microsoft_365",
                                     "--target-kind",
                                     "entra_group",
                                     "--target-id",
                                     "g1",
                                     "--principal",
                                     "agent@contoso.com",
                                     "--role",
                                     "member",
                                     "--owner",
                                     "ops@contoso.com",
                                     "--credential-file",
                                     At("cred")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Takes just the output path, since the inputs stay the same. At("journal") makes the output the
  // journal itself; dir_.path() makes it the parent of the journal, the export and the public key
  // at once.
  auto pack = [&](std::string out) {
    return std::vector<std::string>{
        "evidence", "pack",           "--journal", At("journal"), "--export", At("export.jsonl"),
        "--pubkey", At("ledger.pub"), "--out",     out,           "--tenant", "acme"};
  };
  // Leaves --out to the caller, so every case has to supply it, along with any optional input such
  // as --export or --rail that it collides with.
  auto action_bundle = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"action-bundle", "build",    "--journal",
                                     At("journal"),   "--tenant", "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A vector, because cases that depend on links are added below. The expected text names the flag
  // whose path was met, not just the fact of a clash: evidence written to custody/acme.custody
  // must be reported as inside the directory that --store names. Where two inputs could match, as
  // with an output that is the whole temporary directory, the text stops at "it holds " and leaves
  // open which one is reported.
  std::vector<Case> cases = {
      {"bundle sign over its key",
       {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--key", At("policy.key"),
        "--out", At("policy.key")},
       "--out: refuse to write " + At("policy.key") + ": it is what --key names"},
      {"bundle sign over its key spelt another way",
       {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--key", At("policy.key"),
        "--out", At("journal/../policy.key")},
       "it is what --key names"},
      {"bundle sign into its key directory",
       {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--keys", At("keys"),
        "--out", At("keys/policy-1.key")},
       "it lies inside " + At("keys") + ", which --keys names"},
      {"bundle sign over its rules",
       {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--key", At("policy.key"),
        "--out", At("rules.json")},
       "it is what --rules names"},
      {"action-bundle over the journal's records",
       action_bundle({"--out", At("journal/acme.records.jsonl")}),
       "it lies inside " + At("journal") + ", which --journal names"},
      {"action-bundle over its export",
       action_bundle({"--export", At("export.jsonl"), "--out", At("export.jsonl")}),
       "it is what --export names"},
      {"action-bundle over its rail evidence",
       action_bundle({"--rail", At("rail.json"), "--out", At("rail.json")}),
       "it is what --rail names"},
      {"demo-platform pristine over a folder of the operator's", demo({"--pristine", At("notes")}),
       "--pristine " + At("notes") + " holds todo.txt, which this tool did not write there"},
      {"demo-platform pristine over its custody store", demo({"--pristine", At("custody")}),
       "--pristine: refuse to write " + At("custody") + ": it is what --store names"},
      {"demo-platform pristine holding its state", demo({"--pristine", dir_.path()}), "it holds "},
      {"demo-platform pristine inside its state", demo({"--pristine", At("state/pristine")}),
       "it lies inside " + At("state") + ", which --state names"},
      {"demo-platform evidence over its registry", demo({"--evidence", At("platform.json")}),
       "--evidence: refuse to write " + At("platform.json") + ": it is what --registry names"},
      {"demo-platform evidence over its witness key", demo({"--evidence", At("policy.key")}),
       "it is what --witness-key names"},
      {"surface apply recording into its register", surface({"--record", At("surfaces.json")}),
       "--record: refuse to write " + At("surfaces.json") + ": it is what --store names"},
      {"surface apply recording into its credential", surface({"--record", At("cred")}),
       "it is what --credential-file names"},
      {"surface revoke recording into its register",
       {"surface", "revoke", "--apply", "--store", At("surfaces.json"), "--tenant", "t1",
        "--surface-id", "s1", "--credential-file", At("cred"), "--record", At("surfaces.json")},
       "it is what --store names"},
      {"provision revoke recording into its credential",
       {"provision", "revoke", "--apply", "--store", At("grants.jsonl"), "--tenant", "acme",
        "--grant-id", "g-1", "--credential-file", At("cred"), "--record", At("cred")},
       "it is what --credential-file names"},
      {"provision apply recording into its register", provision({"--record", At("grants.jsonl")}),
       "it is what --store names"},
      {"estate convert over its registry",
       {"estate", "convert", "--registry", At("reg.json"), "--custody-out", At("reg.json")},
       "--custody-out: refuse to write " + At("reg.json") + ": it is what --registry names"},
      {"estate ingest over its registry",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("reg.json"), "--apply-ready",
        "--custody-out", At("reg.json")},
       "it is what --registry names"},
      {"estate ingest over a source",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("reg.json"), "--apply-ready",
        "--custody-out", At("estate/openapi/a.json")},
       "it is what --dir names"},
      {"estate ingest registry over its manifest",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("estate/estate.json"),
        "--apply-ready", "--custody-out", At("c.json")},
       "--registry: refuse to write " + At("estate/estate.json") + ": it is what --dir names"},
      {"evidence pack over its journal", pack(At("journal")), "it is what --journal names"},
      {"evidence pack holding its export", pack(dir_.path()), "it holds "},
      {"demo evidence over its master key", rail_demo({"--evidence", At("master.key")}),
       "--evidence: refuse to write " + At("master.key") + ": it is what --master-key names"},
      {"demo evidence into its custody store",
       rail_demo({"--evidence", At("custody/acme.custody")}),
       "it lies inside " + At("custody") + ", which --store names"},
      {"demo evidence over its registry spelt with ..",
       rail_demo({"--evidence", dir_.path() + "/notes/../platform.json"}),
       "it is what --registry names"},
      {"demo evidence into its journal", rail_demo({"--evidence", At("demo-journal/rail.json")}),
       "it lies inside " + At("demo-journal") + ", which --journal names"},
      {"demo journal naming a file of another journal",
       rail_demo({"--journal", At("journal/acme.records.jsonl")}),
       "--journal: refuse to write " + At("journal/acme.records.jsonl") + ": not a directory"},
      {"demo journal inside its custody store", rail_demo({"--journal", At("custody/journal")}),
       "--journal: refuse to write " + At("custody/journal") + ": it lies inside " + At("custody") +
           ", which --store names"},
      {"demo journal holding its registry", rail_demo({"--journal", dir_.path()}),
       "--journal: refuse to write " + dir_.path() + ": it holds "},
      {"demo-platform state inside its custody store", demo({"--state", At("custody/state")}),
       "--state: refuse to write " + At("custody/state") + ": it lies inside " + At("custody") +
           ", which --store names"},
      {"demo-platform state naming a file", demo({"--state", At("notes/todo.txt")}),
       "--state: refuse to write " + At("notes/todo.txt") + ": not a directory"},
      {"demo-platform state holding its registry", demo({"--state", dir_.path()}),
       "--state: refuse to write " + dir_.path() + ": it holds "},
      {"import registry over its document",
       {"import", "openapi", "--from", At("api.json"), "--registry", At("api.json"), "--apply",
        "--owner", "ops"},
       "--registry: refuse to write " + At("api.json") + ": it is what --from names"},
      {"import catalogue over its document",
       {"import", "openapi", "--from", At("api.json"), "--registry", At("new-reg.json"), "--apply",
        "--owner", "ops", "--tenant", "t1", "--catalogue", At("api.json")},
       "--catalogue: refuse to write " + At("api.json") + ": it is what --from names"},
      {"import catalogue over its registry",
       {"import", "openapi", "--from", At("api.json"), "--registry", At("reg.json"), "--apply",
        "--owner", "ops", "--tenant", "t1", "--catalogue", At("reg.json")},
       "--catalogue: refuse to write " + At("reg.json") + ": it is what --registry names"},
      {"inventory registry over its export",
       {"inventory", "aws", "--from", At("aws.json"), "--registry", At("aws.json"), "--apply"},
       "--registry: refuse to write " + At("aws.json") + ": it is what --from names"},
      {"surface apply register over its credential", surface({"--store", At("cred")}),
       "--store: refuse to write " + At("cred") + ": it is what --credential-file names"},
      {"surface revoke register over its credential",
       {"surface", "revoke", "--apply", "--store", At("cred"), "--tenant", "t1", "--surface-id",
        "s1", "--credential-file", At("cred")},
       "--store: refuse to write " + At("cred") + ": it is what --credential-file names"},
      {"provision apply register over its credential", provision({"--store", At("cred")}),
       "--store: refuse to write " + At("cred") + ": it is what --credential-file names"},
      {"estate ingest registry inside a source folder",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("estate/openapi/reg.json"),
        "--apply-ready"},
       "--registry: refuse to write " + At("estate/openapi/reg.json") + ": it lies inside " +
           At("estate/openapi") + ", which --dir names"},
      {"estate ingest registry at an inventory export's name",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("estate/inventory/aws.json"),
        "--apply"},
       "--registry: refuse to write " + At("estate/inventory/aws.json") +
           ": it is what --dir names"},
      {"estate ingest custody file in a source folder",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("reg.json"), "--apply-ready",
        "--custody-out", At("estate/skills/c.json")},
       "--custody-out: refuse to write " + At("estate/skills/c.json") + ": it lies inside " +
           At("estate/skills") + ", which --dir names"},
  };
  // A hard link is a second name with no link to follow, so resolving the path cannot reveal the
  // clash; the check has to recognise the file itself. hard.key is tested for all three names,
  // since the constructor makes them in one loop.
  if (HardLinks()) {
    cases.push_back({"demo evidence over its master key through a hard link",
                     rail_demo({"--evidence", At("hard.key")}), "it is what --master-key names"});
    // Here the output is the store that the command would update, not a separate report: --store
    // says hard-cred, --credential-file says cred, and both reach the same bytes.
    cases.push_back({"surface apply register through a hard link to its credential",
                     surface({"--store", At("hard-cred")}), "it is what --credential-file names"});
    // The first name is the document being read and the second is the registry to be written, so
    // without the refusal the import would write over its own source.
    cases.push_back({"import registry through a hard link to its document",
                     {"import", "openapi", "--from", At("api.json"), "--registry",
                      At("hard-api.json"), "--apply", "--owner", "ops"},
                     "it is what --from names"});
  }
  // Lstat looks at the link itself, so this asks whether the link was made, whatever it points to.
  // Where the platform refused to make one, the case is left out rather than failed.
  if (base::fs::Lstat(At("link-to-policy.key"))) {
    cases.push_back({"bundle sign over its key through a link",
                     {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--key",
                      At("policy.key"), "--out", At("link-to-policy.key")},
                     "it is what --key names"});
  }
  // Runs after the optional cases are in the list. All cases share one tree, which works in any
  // order because a refused command leaves it unchanged.
  ExpectEachRefusedLeavingTheTree(cases);
}

// Every output flag that writes a document, pointed at another kind's file
// (also through a hard link): refused with exit 2 before anything is
// written or locked, naming what the file looks like.
TEST_F(OutputFlagsTest, AnOutputFileReplacesOnlyAFileOfItsOwnKind) {
  // These files sit under other/, which no command below names as an input. The check for outputs
  // that meet inputs therefore has nothing to object to, and the refusal must come from what the
  // existing file holds.
  Put("other/journal/acme.records.jsonl",
      R"({"seq":1,"tenant_id":"acme","intent_id":"i1","record_hash":"ab"})"
      "\n");
  Put("other/journal/acme.head.json",
      R"({"version":1,"tenant_id":"acme","record_count":1,"receipt_count":0})");
  // Used against two commands: as a custody output and as a bundle output. The first half of the
  // message, what the file looks like, stays the same, while the second half changes with the kind
  // that the flag writes.
  Put("other/people.json", R"({"version":1,"tenant_id":"acme","role_mapping":{},"actors":null})");
  Put("other/custody/acme.secrets.json", R"({"version":1,"tenant_id":"acme","entries":null})");
#ifndef _WIN32
  // The name o-hard has no extension and no hint of custody, yet the expected message calls it a
  // custody secrets file, so the name given on the command line cannot be what decides. An ASSERT
  // is allowed here, in a test body, and stops the test before a case runs without its link.
  ASSERT_EQ(::link(At("other/custody/acme.secrets.json").c_str(), At("o-hard").c_str()), 0);
#endif
  // Shared by three cases with the same file and different flags. Their messages say only what the
  // file is not, whereas the head, the register and the secrets file are also named for what they
  // look like.
  const std::string records = At("other/journal/acme.records.jsonl");
  // The runs name new-state and new-reg.json, which do not exist beforehand. The tree comparison
  // then also shows that a refused run did not create its other outputs first.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"demo evidence over a journal's records",
       {"demo", "--registry", At("platform.json"), "--store", At("custody"), "--master-key",
        At("master.key"), "--journal", At("demo-journal"), "--tenant", "acme", "--evidence",
        records},
       "--evidence: refuse to write " + records + ": it is not a rail evidence file"},
      {"demo-platform evidence over a journal's records",
       {"demo-platform", "--registry", At("platform.json"), "--store", At("custody"),
        "--master-key", At("master.key"), "--auth-key", At("auth.key"), "--witness-key",
        At("policy.key"), "--state", At("new-state"), "--evidence", records},
       "--evidence: refuse to write " + records + ": it is not a rail evidence file"},
      {"estate ingest custody over a journal's records",
       {"estate", "ingest", "--dir", At("estate"), "--registry", At("new-reg.json"),
        "--apply-ready", "--custody-out", records},
       "--custody-out: refuse to write " + records + ": it is not a daemon custody file"},
      {"estate convert custody over the operator register",
       {"estate", "convert", "--registry", At("reg.json"), "--custody-out",
        At("other/people.json")},
       "--custody-out: refuse to write " + At("other/people.json") +
           ": it looks like an operator register, not a daemon custody file"},
      {"import catalogue over a journal's head",
       {"import", "openapi", "--from", At("api.json"), "--registry", At("new-reg.json"), "--apply",
        "--owner", "ops", "--tenant", "t1", "--catalogue", At("other/journal/acme.head.json")},
       "--catalogue: refuse to write " + At("other/journal/acme.head.json") +
           ": it looks like a journal head, not a requestable catalogue"},
      {"bundle sign over the operator register",
       {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--key", At("policy.key"),
        "--out", At("other/people.json")},
       "--out: refuse to write " + At("other/people.json") +
           ": it looks like an operator register, not a policy bundle"},
#ifndef _WIN32
      {"demo evidence through a hard link to custody secrets",
       {"demo", "--registry", At("platform.json"), "--store", At("custody"), "--master-key",
        At("master.key"), "--journal", At("demo-journal"), "--tenant", "acme", "--evidence",
        At("o-hard")},
       "--evidence: refuse to write " + At("o-hard") +
           ": it looks like a custody secrets file, not a rail evidence file"},
#endif
  };
  ExpectEachRefusedLeavingTheTree(cases);
}

// The check itself, on a file system of the test's: the relation named,
// what it wraps, and what passes.
TEST(CheckOutputApartTest, NamesTheRelationAndPassesWhatIsApart) {
  // An in-memory tree gives fixed absolute paths, so whole messages can be written out as literals
  // and nothing on the real disk matters.
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/run/store", 0700));
  ASSERT_TRUE(fsutil::WriteFile("/run/store/a.jsonl", "x\n", 0600, mem));
  ASSERT_TRUE(fsutil::WriteFile("/run/in.json", "{}", 0600, mem));
  // Order counts for an output that meets several inputs: /run holds both the store and in.json,
  // and the expected message names the store, which comes first.
  const RunInput inputs[] = {{"store", "/run/store"}, {"in", "/run/in.json"}, {"none", ""}};
  // /run/store-2/out.json must pass although its text begins with /run/store: a path lies inside a
  // directory by whole components, not by string prefix. /run/store/new/b must be refused although
  // new does not exist, so a missing parent cannot hide the directory above it.
  struct Case {
    std::string out;
    std::string err;  // "" when the output is apart
  } cases[] = {
      {"/run/out.json", ""},
      {"/run/new/dir/out.json", ""},
      {"/run/store-2/out.json", ""},
      {"/run/in.json", "--out: refuse to write /run/in.json: it is what --in names"},
      {"/run/store/../in.json",
       "--out: refuse to write /run/store/../in.json: it is what --in "
       "names"},
      {"/run/store/a.jsonl",
       "--out: refuse to write /run/store/a.jsonl: it lies inside /run/store, which --store "
       "names"},
      {"/run/store/new/b", "it lies inside /run/store, which --store names"},
      {"/run", "--out: refuse to write /run: it holds /run/store, which --store names"},
      {"/run/store", "it is what --store names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    base::Result<void> r = CheckOutputApart("out", c.out, inputs, mem);
    // Passing outputs leave the loop body here, because the lines after it read the error of a
    // failed result. In the expectation below, the streamed message is evaluated only if the
    // expectation fails.
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    // An ASSERT, unlike the EXPECTs after it, since going on with a successful result would read
    // an error that is not there.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
    // Callers can tell this refusal by its error identity and need not parse the text, so the
    // detailed message has to keep wrapping the sentinel.
    EXPECT_TRUE(base::Is(r.error(), ErrOutputMeetsInput()));
  }
  // /run/new/dir/out.json passed above with two parents missing. This shows that the check only
  // looked and made neither.
  EXPECT_FALSE(mem.Lstat("/run/new"));
}

// A `..` after a link leads above the link's target, as the open goes, not
// back beside the link as a cleaned spelling would say.
TEST(CheckOutputApartTest, ResolvesADotDotAfterALinkAsTheOpenDoes) {
#ifndef _WIN32
  // Uses a real directory, since the point is to agree with how the system opens a path. On
  // Windows the body is compiled out and the test passes without checking anything.
  base::testing::TempDir dir;
  ASSERT_TRUE(base::fs::MkdirAll(dir.Join("a/b"), 0700));
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("a/in.json"), "{}", 0600));
  // The target is relative and is read from the link's own directory, so deep leads to a/b inside
  // the temporary directory.
  ASSERT_TRUE(base::fs::Symlink("a/b", dir.Join("deep")));
  const std::string in = dir.Join("a/in.json");
  const std::string store = dir.Join("a/b");
  const RunInput inputs[] = {{"in", in}, {"store", store}};
  // Take deep/../in.json: deep leads to a/b, `..` goes up to a, and the result is a/in.json, the
  // input. Cancelling deep against `..` in the text would give in.json at the top, which is apart.
  // With one more `..` the walk really ends at the top, so deep/../../in.json must pass, while
  // deep/../b/new.json comes back down into a/b and is refused.
  struct Case {
    std::string out;  // spelt as given
    std::string err;  // "" when the output is apart
  } cases[] = {
      {dir.path() + "/deep/../in.json", "it is what --in names"},
      {dir.path() + "/deep/../new/x.json", ""},
      {dir.path() + "/deep/../../in.json", ""},
      {dir.path() + "/deep/../b/new.json", "it lies inside " + store + ", which --store names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The path goes in unresolved, as a command would receive it; the check has to do the walking
    // itself.
    base::Result<void> r = CheckOutputApart("out", c.out, inputs, fsutil::RealFileSystem());
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    // The expected text spells the store as the input gave it, so the message shows a path the
    // user typed even when the output reached it through a link.
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
  }
#endif
}

}  // namespace
}  // namespace tevu::tevuctl
