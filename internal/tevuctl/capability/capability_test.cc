// The capability commands run in-process: their exact output, messages and
// exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::capability {
namespace {

using ::testing::HasSubstr;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

// Drives `capability add` and `capability list` through RunArgs against a registry file in a
// temporary directory, then checks the exit code, both output streams and the file's contents. Add
// and List supply the family words and --registry, so a test passes just the flags it varies,
// while File reads back what an add left. No registry exists when a test starts: the first
// successful add creates it, or the test writes one by hand. For these two commands exit 2 goes
// with refused arguments, and exit 1 with a file that cannot be used or a version it already
// holds.
class CapabilityCommandTest : public ::testing::Test {
 protected:
  // Names the path without creating anything, so a test can ask whether a refused first add left a
  // file behind.
  std::string Registry() const { return dir_.Join("registry.json"); }
  Ran Add(std::vector<std::string> extra) {
    std::vector<std::string> args = {"capability", "add", "--registry", Registry()};
    // The extra flags come last, after --registry, and keep their order.
    args.insert(args.end(), extra.begin(), extra.end());
    return RunArgs(args);
  }
  Ran List(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"capability", "list", "--registry", Registry()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunArgs(args);
  }
  // A failed read gives "", the same as an empty file. Tests that care whether the file exists
  // call Stat instead.
  std::string File() const {
    base::Result<std::string> s = base::fs::ReadFile(Registry());
    return s ? *s : "";
  }
  // gtest builds a new fixture object for each test, so no registry carries over from one to the
  // next. Other inputs, such as api.json, live here too, which lets ReadTree on this path notice
  // stray writes.
  base::testing::TempDir dir_;
};

TEST_F(CapabilityCommandTest, ActionWords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These fail in the family's dispatcher, before an action's own flags are looked at, so the
  // prefix stops at `capability`.
  const Case cases[] = {
      {{"capability"}, "tevuctl capability: expected add or list\n"},
      {{"capability", "remove"},
       "tevuctl capability: unknown action \"remove\" (expected add or list)\n"},
      {{"capability", "help"},
       "tevuctl capability: unknown action \"help\" (expected add or list)\n"},
  };
  for (const Case& c : cases) {
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Help goes to the error stream yet exits 0: a help request comes out of flag parsing as an
  // error that has to be told apart from a real one.
  Ran help = RunArgs({"capability", "add", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("-cost-ceiling-usd float"));
  // The flag parser words this itself, hence the missing command prefix and the single dash for a
  // flag typed with two.
  Ran bad = RunArgs({"capability", "list", "--frob"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -frob\n"));
}

// Several values are spelled loosely to pin how add normalises them: " post " becomes POST,
// "Query" becomes query, " ledger " loses its blanks and "HTTP" becomes http. The repeated
// --actions flag accumulates, giving "pay, read" rather than the last value alone.
TEST_F(CapabilityCommandTest, AddPrintsTheSummary) {
  Ran r = Add({"--id",
               "pay",
               "--version",
               "1.0.0",
               "--kind",
               "tool",
               "--tier",
               "R3",
               "--owner",
               "finance",
               "--egress",
               "api.example.com, pay.example.com",
               "--endpoint",
               "https://api.example.com/v1/pay",
               "--method",
               " post ",
               "--secret-ref",
               "sr_pay",
               "--inject",
               "Query",
               "--inject-name",
               "key",
               "--actions",
               "pay",
               "--actions",
               "read",
               "--data-class",
               "financial",
               "--resource",
               " ledger ",
               "--result-mode",
               "inline_bounded",
               "--result-ack-owner",
               "cfo",
               "--result-ack-reason",
               "amounts only",
               "--connector",
               "HTTP"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "registry:   " + Registry() +
                       "\n"
                       "registered: pay@1.0.0 (tool, R3, owner finance)\n"
                       "actions:    pay, read (effective: pay, read)\n"
                       "resource:   ledger\n"
                       "egress:     api.example.com, pay.example.com\n"
                       "endpoint:   POST https://api.example.com/v1/pay (registered; a caller "
                       "never names it)\n"
                       "result:     inline_bounded (the bounded body is returned to the caller of "
                       "the brokered call, once, and stored nowhere); acknowledged by cfo: "
                       "amounts only\n"
                       "credential: credentialed via sr_pay injected at query key\n");
  // The file has to hold the normalised spellings too, not just the summary. The connector is
  // absent from the summary, so the file is where its lower-casing shows.
  EXPECT_THAT(File(), HasSubstr("\"method\": \"POST\","));
  EXPECT_THAT(File(), HasSubstr("\"connector\": \"http\","));
  EXPECT_THAT(File(), HasSubstr("\"resource_id\": \"ledger\","));
}

// Pins what add fills in when flags are left out: the method becomes POST, the result mode digest
// and the effective action invoke.
TEST_F(CapabilityCommandTest, AddSummaryOfAPlainSkillAndARendezvousTool) {
  Ran skill = Add({"--id", "summarise", "--version", "0.1.0", "--kind", "skill", "--tier", "R0",
                   "--owner", "docs"});
  ASSERT_EQ(skill.code, 0) << skill.err;
  // Empty values keep their line and its padding: `egress:` ends in blanks, and two blanks follow
  // POST where the URL would stand between them.
  EXPECT_THAT(skill.out, HasSubstr("\nactions:    none declared (effective: invoke)\n"
                                   "resource:   (none declared)\n"
                                   "egress:     \n"
                                   "endpoint:   POST  (registered; a caller never names it)\n"
                                   "result:     digest (the response body is read once, digested "
                                   "and discarded; the caller receives no content)\n"
                                   "credential: no secret\n"));
  // This goes into the registry that already holds the skill. The --result-resource value is
  // printed after "at" as the place of the rendezvous.
  Ran rendezvous =
      Add({"--id", "export", "--version", "1.0.0", "--kind", "tool", "--tier", "R1", "--owner",
           "ops", "--result-mode", "rendezvous", "--result-resource", "drop"});
  ASSERT_EQ(rendezvous.code, 0) << rendezvous.err;
  EXPECT_THAT(rendezvous.out,
              HasSubstr("result:     rendezvous at drop (the caller receives the registered "
                        "location; TEVU holds no payload)\n"));
}

TEST_F(CapabilityCommandTest, AddRefusalsLeaveTheFileAlone) {
  ASSERT_EQ(
      Add({"--id", "pay", "--version", "1.0.0", "--kind", "tool", "--tier", "R0", "--owner", "fin"})
          .code,
      0);
  // Taken after a successful add, so it is not empty if that add wrote the file; the "" that File
  // returns on a failed read then cannot pass for an unchanged registry.
  const std::string before = File();
  // There is no --tier here, so each case built on this has to bring its own; without one it would
  // stop at the required-flags message.
  const std::vector<std::string> base = {"--id",   "new",  "--version", "1.0.0",
                                         "--kind", "tool", "--owner",   "fin"};
  // Appending after the base lets a case override it: with --kind agent the flag appears twice,
  // and the later value is the one refused.
  auto with = [&base](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // err is matched as a prefix, so a case may give just the start of a long message.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string p = "tevuctl capability add: ";
  const Case cases[] = {
      {{"--id", "x", "--version", "1", "--kind", "tool", "--tier", "R0"},
       2,
       p + "--registry, --id, --version, --kind, --tier and --owner are required\n"},
      {with({"--tier", "r2"}), 2,
       p + "types: invalid risk tier \"r2\"; a tier is one of R0, R1, R2, R3 and R4\n"},
      {with({"--tier", "R0", "--kind", "agent"}), 2, p + "kind \"agent\" is not tool or skill\n"},
      {with({"--tier", "R0", "--custody", "Vault"}), 2, p + "unknown custody model \"Vault\"\n"},
      {with({"--tier", "R0", "--data-class", "secret"}), 2,
       p + "data class \"secret\" is not public, internal, pii, phi or financial\n"},
      {with({"--tier", "R2", "--actions", "read,read"}), 2,
       p + "capability \"new\" names the action \"read\" twice; a duplicated action tells a "
           "reader the list was reviewed when it was not\n"},
      {with({"--tier", "R0", "--actions", "fly"}), 2, p + "unknown action \"fly\"; TEVU refuses"},
      {with({"--tier", "R0", "--inject", "cookie"}), 2,
       p + "injection point \"cookie\" is not header, query, body or mcp\n"},
      {with({"--tier", "R0", "--result-mode", "inline"}), 2,
       p + "result mode \"inline\" is not one of digest, inline_bounded, rendezvous\n"},
      {with({"--tier", "R3"}), 2,
       p + "tool \"new\" reaches R3+ without an egress allowlist; empty is not the same as "
           "unrestricted\n"},
      {with({"--tier", "R0", "--connector", "grpc"}), 2,
       p + "connector \"grpc\" is not one of http, mcp, cli, sql, email, telephony, browser\n"},
      {with({"--tier", "R0", "--cost-ceiling-usd", "-0.01"}), 2,
       p + "--cost-ceiling-usd -0.01 is not a cost ceiling; give a finite amount of USD, 0 or "
           "more (0 declares no ceiling)\n"},
      {with({"--tier", "R0", "--cost-ceiling-usd", "NaN"}), 2,
       p + "--cost-ceiling-usd NaN is not a cost ceiling"},
      {with({"--tier", "R0", "--cost-ceiling-usd", "+Inf"}), 2,
       p + "--cost-ceiling-usd +Inf is not a cost ceiling"},
      {with({"--tier", "R0", "--cost-ceiling-usd", "ten"}), 2,
       "invalid value \"ten\" for flag -cost-ceiling-usd: "},
      {{"--id", "pay", "--version", "1.0.0", "--kind", "skill", "--tier", "R0", "--owner", "x"},
       1,
       p + "pay@1.0.0 is already registered; register a new version instead of overwriting "
           "history\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Add(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    // Compared after each case, so the trace names the arguments that first changed the file.
    EXPECT_EQ(File(), before);
  }
}

// One '@' in an id is accepted and two are not. Reading a registry applies the same limit, so an
// id written with two would make later lists of that file fail.
TEST_F(CapabilityCommandTest, IdWithTwoAtsIsRefusedBeforeItIsWritten) {
  Ran two = Add(
      {"--id", "pay@x@y", "--version", "1", "--kind", "skill", "--tier", "R0", "--owner", "fin"});
  EXPECT_EQ(two.code, 2);
  EXPECT_THAT(two.err, StartsWith("tevuctl capability add: capability id \"pay@x@y\": a "
                                  "capability id or scope may carry at most one '@' (found 2);"));
  // Stat tells a missing file from an empty one, which File cannot.
  EXPECT_FALSE(base::fs::Stat(Registry()).has_value());
  Ran one = Add(
      {"--id", "pay@eu", "--version", "1", "--kind", "skill", "--tier", "R0", "--owner", "fin"});
  EXPECT_EQ(one.code, 0) << one.err;
  // An id that add accepts must also load again.
  EXPECT_EQ(List().code, 0);
}

// The required flags have to be checked before anything creates the file; an empty registry left
// at this fresh path would fail the test.
TEST_F(CapabilityCommandTest, AddWithoutOwnerCreatesNoFile) {
  Ran r = Add({"--id", "x", "--version", "1", "--kind", "tool", "--tier", "R0"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(base::fs::Stat(Registry()).has_value());
}

TEST_F(CapabilityCommandTest, FileOrderIsBytewiseListOrderIsSemantic) {
  // Added in ascending version order, so a file or list that kept insertion order would put 1.9.0
  // first and fail below.
  for (const char* v : {"1.9.0", "1.10.0"}) {
    ASSERT_EQ(
        Add({"--id", "pay", "--version", v, "--kind", "skill", "--tier", "R0", "--owner", "fin"})
            .code,
        0);
  }
  const std::string file = File();
  // Bytewise, "1.10.0" precedes "1.9.0" because the third characters compare as '1' before '9'.
  EXPECT_LT(file.find("\"1.10.0\""), file.find("\"1.9.0\""));
  Ran r = List();
  ASSERT_EQ(r.code, 0) << r.err;
  // Columns are as wide as their longest cell plus two blanks. An empty resource prints "-" but an
  // empty egress list stays blank, and method and endpoint share one cell, so a missing endpoint
  // reads "POST -". With no declared actions the row shows invoke.
  EXPECT_EQ(r.out,
            "ID   VERSION  KIND   TIER  ACTIONS  RESOURCE  OWNER  EGRESS  ENDPOINT  RESULT  "
            "CREDENTIAL\n"
            "pay  1.10.0   skill  R0    invoke   -         fin            POST -    digest  no\n"
            "pay  1.9.0    skill  R0    invoke   -         fin            POST -    digest  no\n");
}

TEST_F(CapabilityCommandTest, ListRefusals) {
  // A readable registry has to exist first: list loads the file before it parses the filter
  // values, so without one the cases below would exit 1 on the read instead of 2.
  ASSERT_EQ(
      Add({"--id", "pay", "--version", "1.0.0", "--kind", "tool", "--tier", "R0", "--owner", "fin"})
          .code,
      0);
  const std::string p = "tevuctl capability list: ";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // R3 and R1 are both valid tiers and fail only when the filter compares them as a range. "3"
  // fails earlier, while the tier itself is parsed.
  const Case cases[] = {
      {{"--min-tier", "R3", "--max-tier", "R1"},
       2,
       p + "capability: invalid filter: min tier R3 is above max tier R1\n"},
      {{"--min-tier", "3"},
       2,
       p + "types: invalid risk tier \"3\"; a tier is one of R0, R1, R2, R3 and R4\n"},
      {{"--kind", "agent"}, 2, p + "kind \"agent\" is not tool or skill\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = List(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // Calls RunArgs directly because List would add --registry.
  Ran missing = RunArgs({"capability", "list"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, p + "--registry is required\n");
  // A missing file is an error for list, whereas add starts a new one.
  Ran absent = RunArgs({"capability", "list", "--registry", dir_.Join("none.json")});
  EXPECT_EQ(absent.code, 1);
  EXPECT_THAT(absent.err, StartsWith(p + "read registry " + dir_.Join("none.json")));

  // Written by hand over the good registry, since add refuses such an id. The fault now lies in
  // the file rather than the arguments, so the exit code is 1.
  ASSERT_TRUE(base::fs::WriteFile(Registry(),
                                  R"({"capabilities":[{"capability_id":"a@b@c","version":"1",)"
                                  R"("kind":"tool","risk_tier":"R0","owner":"o"}]})")
                  .has_value());
  Ran ambiguous = List();
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_THAT(ambiguous.err, StartsWith(p + "registry " + Registry() +
                                        ": capability: register \"a@b@c\": a capability id or "
                                        "scope may carry at most one '@' (found 2)"));
}

// A ceiling stored in the file is held to what --cost-ceiling-usd accepts by
// every command that reads the file, the gateway's load included: a negative
// one would lift the ceiling where it is enforced. A refused file is neither
// written nor locked.
TEST_F(CapabilityCommandTest, StoredCeilingIsHeldToWhatItsFlagAcceptsByEveryReader) {
  const std::string registry = Registry();
  // The ceiling is spliced in as raw JSON text, so a case chooses the exact number literal that is
  // stored.
  auto file_with = [](const std::string& ceiling) {
    return R"({"schema":"tevu/capability-registry-file/1","capabilities":[)"
           R"({"capability_id":"rail.echo","version":"1.0.0","kind":"tool","risk_tier":"R1",)"
           R"("owner":"ops","cost_ceiling_usd":)" +
           ceiling +
           R"(,"egress_allowlist":["rail.example"],"endpoint":"https://rail.example/echo",)"
           R"("registered_at":"2026-01-01T00:00:00Z"}]})";
  };
  // A usable API description, so that the import commands have a valid --from and the registry is
  // what stops them.
  const std::string api = dir_.Join("api.json");
  ASSERT_TRUE(base::fs::WriteFile(api,
                                  R"({"openapi":"3.0.3","servers":[{"url":"https://a.example"}],)"
                                  R"("paths":{"/x":{"get":{"operationId":"getX"}}}})")
                  .has_value());
  struct Reader {
    std::vector<std::string> args;
    int code;  // when the file is refused
  };
  // The two import lines differ in --apply alone: a refused registry stops the run with and
  // without it. `grant request` is the one reader here that answers 2 instead of 1.
  const Reader readers[] = {
      {{"capability", "list", "--registry", registry}, 1},
      {{"capability", "list", "--registry", registry, "--json"}, 1},
      {{"capability", "add", "--registry", registry, "--id", "pay", "--version", "1.0.0", "--kind",
        "tool", "--tier", "R0", "--owner", "fin"},
       1},
      {{"resource", "add", "--registry", registry, "--tenant", "acme", "--resource-id", "mb-1",
        "--kind", "mailbox", "--locator", "ops@acme.example", "--data-class", "internal", "--owner",
        "ops"},
       1},
      {{"resource", "list", "--registry", registry, "--tenant", "acme"}, 1},
      {{"import", "openapi", "--from", api, "--registry", registry, "--owner", "ops"}, 1},
      {{"import", "openapi", "--from", api, "--registry", registry, "--owner", "ops", "--apply"},
       1},
      {{"grant",           "request",
        "--access",        dir_.Join("access"),
        "--approvals",     dir_.Join("approvals"),
        "--journal",       dir_.Join("journal"),
        "--tenant",        "acme",
        "--actor",         "agent-1",
        "--capability",    "rail.echo",
        "--duration",      "standing",
        "--registry",      registry,
        "--justification", "standing duty",
        "--work",          "w-1"},
       2},
      {{"demo", "--registry", registry, "--tenant", "acme", "--journal", dir_.Join("journal"),
        "--store", dir_.Join("custody"), "--master-key", dir_.Join("master.key")},
       1},
  };
  struct Stored {
    std::string ceiling;
    bool refused;
  };
  // -1e-300 is hardly below zero but still negative, so a check that rounded or allowed a
  // tolerance would let it through. 0 is the lowest accepted value and declares no ceiling.
  const Stored stored[] = {
      {"-1", true}, {"-0.01", true}, {"-1e-300", true}, {"0", false}, {"2.5", false}};
  // demo reads custody from a directory that is there.
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("custody")));
  for (const Stored& st : stored) {
    SCOPED_TRACE("cost_ceiling_usd " + st.ceiling);
    ASSERT_TRUE(base::fs::WriteFile(registry, file_with(st.ceiling)).has_value());
    // An accepted ceiling is checked through list alone, which leaves the file as it is; on a good
    // registry commands such as `capability add` would write to it.
    if (!st.refused) {
      Ran r = List();
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    // Taken once the bad registry is in place and over the whole directory, so a lock file or a
    // new journal shows up as well as a changed registry.
    const std::map<std::string, std::string> before = base::testing::ReadTree(dir_.path());
    for (const Reader& rd : readers) {
      SCOPED_TRACE(rd.args[0] + " " + rd.args[1]);
      Ran r = RunArgs(rd.args);
      EXPECT_EQ(r.code, rd.code) << r.err;
      // Matched as a substring because each command puts its own words in front. The entry is
      // number 0, counting from zero, and the ceiling is echoed as it was stored.
      EXPECT_THAT(r.err, HasSubstr("registry " + registry +
                                   " entry 0: capability \"rail.echo\" version \"1.0.0\": "
                                   "cost_ceiling_usd " +
                                   st.ceiling +
                                   " is not a cost ceiling; give a finite amount of USD, 0 or "
                                   "more (0 declares no ceiling)\n"));
      EXPECT_EQ(base::testing::ReadTree(dir_.path()), before);
    }
  }
}

TEST_F(CapabilityCommandTest, ListJsonCarriesTheFileResourcesWhateverTheFilter) {
  ASSERT_EQ(Add({"--id", "pay", "--version", "1.0.0", "--kind", "tool", "--tier", "R0", "--owner",
                 "fin", "--connector", "mcp"})
                .code,
            0);
  // Puts a resource and the tenant t1 into the same file that holds the capability.
  ASSERT_EQ(RunArgs({"resource", "add", "--registry", Registry(), "--tenant", "t1", "--resource-id",
                     "r1", "--kind", "bucket", "--locator", "s3://r1", "--data-class", "public",
                     "--owner", "ops"})
                .code,
            0);
  // A filter that matches nothing is not a failure: list exits 0 and prints a sentence in place of
  // the table.
  Ran none = List({"--kind", "skill"});
  ASSERT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no capabilities registered in " + Registry() + " match the filter\n");

  // The filter removes capabilities only; tenant and resources are copied from the file as read.
  // With nothing selected, the output is still a whole registry document whose "capabilities" is
  // an empty array.
  Ran json = List({"--kind", "skill", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, R"({
  "schema": "tevu/capability-registry-file/1",
  "capabilities": [],
  "tenant_id": "t1",
  "resources": [
    {
      "resource_id": "r1",
      "kind": "bucket",
      "locator": "s3://r1",
      "data_class": "public",
      "owner": "ops"
    }
  ]
}
)");
  // JSON entries are rebuilt from the listed versions, and the connector is then looked up in the
  // stored entry with the same id and version. Without that lookup "mcp" would be missing here.
  Ran all = List({"--json"});
  ASSERT_EQ(all.code, 0);
  EXPECT_THAT(all.out, HasSubstr("\"connector\": \"mcp\","));
}

}  // namespace
}  // namespace tevu::tevuctl::capability
