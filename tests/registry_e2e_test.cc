// The capability and resource commands as an operator runs them: the built
// binary over one registry file, its output, its exit codes and the file it
// leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/flock/flock.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for the registry tests. Every call starts the binary anew, so state passes from one
// command to the next only through the registry file in the test's own directory. Capability and
// Resource build the command lines, AddFleet fills the registry, and File reads the raw bytes so
// that a test can prove a command left them alone.
class RegistryE2ETest : public ::testing::Test {
 protected:
  std::string Registry() const { return dir_.Join("registry.json"); }
  std::string File() const {
    base::Result<std::string> s = base::fs::ReadFile(Registry());
    // A failed read becomes a marker that no registry document equals, so a file that vanishes
    // after its bytes were saved shows up as a mismatch in the later comparison.
    return s ? *s : "<missing>";
  }
  Outcome Run(std::vector<std::string> args) { return RunBinary(TevuctlPath(), args); }
  Outcome Capability(const std::string& action, std::vector<std::string> flags) {
    std::vector<std::string> args = {"capability", action, "--registry", Registry()};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args);
  }
  Outcome Resource(const std::string& action, std::vector<std::string> flags) {
    // Resource commands are given a tenant, always acme here; capability commands are run without
    // one.
    std::vector<std::string> args = {"resource", action,     "--registry",
                                     Registry(), "--tenant", "acme"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args);
  }
  // The first cell of every table row after the header.
  static std::vector<std::string> Ids(const std::string& table) {
    // Takes each row up to its first space, which works because no id contains one. Row order is
    // kept, so a comparison with the result also checks sorting.
    std::vector<std::string> ids;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      // A summary line ends the rows and must not be taken for an id.
      if (line.starts_with("resources: ")) break;
      ids.push_back(line.substr(0, line.find(' ')));
    }
    return ids;
  }
  // Registers the set every test below starts from: tools and skills at every
  // tier, with and without egress allowlists and secrets.
  void AddFleet() {
    // The entries are added out of alphabetical order, so a sorted listing cannot come from
    // insertion order. Tiers run from R0 to R4, with two entries at R4. Only crm-update and pay
    // name a secret; deploy declares a custody but no secret, which is what keeps it out of the
    // credentialed listing. Changing an entry means rechecking the expected ids in ListFilters and
    // the strings checked in the JSON test.
    const std::vector<std::vector<std::string>> fleet = {
        {"--id", "lookup", "--version", "1.0.0", "--kind", "tool", "--tier", "R0", "--owner",
         "support", "--actions", "read"},
        {"--id", "notes", "--version", "0.3.0", "--kind", "skill", "--tier", "R1", "--owner",
         "support"},
        {"--id",          "crm-update",
         "--version",     "2.1.0",
         "--kind",        "tool",
         "--tier",        "R2",
         "--owner",       "sales",
         "--endpoint",    "https://crm.example.com/api",
         "--egress",      "crm.example.com",
         "--actions",     "update",
         "--secret-ref",  "sr_crm",
         "--inject-name", "Authorization"},
        {"--id",
         "pay",
         "--version",
         "1.2.0",
         "--kind",
         "tool",
         "--tier",
         "R3",
         "--owner",
         "finance",
         "--data-class",
         "financial",
         "--resource",
         "ledger",
         "--endpoint",
         "https://pay.example.com/charge",
         "--egress",
         "pay.example.com",
         "--actions",
         "pay",
         "--secret-ref",
         "sr_pay",
         "--inject-name",
         "X-Api-Key",
         "--custody",
         "customer_vault",
         "--cost-ceiling-usd",
         "250.5"},
        {"--id",        "deploy",
         "--version",   "3.0.0",
         "--kind",      "tool",
         "--tier",      "R4",
         "--owner",     "platform",
         "--endpoint",  "https://deploy.example.com/run",
         "--egress",    "deploy.example.com",
         "--actions",   "deploy",
         "--custody",   "pass_through",
         "--connector", "cli"},
        {"--id", "sign-off", "--version", "1.0.0", "--kind", "skill", "--tier", "R4", "--owner",
         "finance", "--actions", "approve"},
    };
    for (const auto& flags : fleet) {
      Outcome o = Capability("add", flags);
      // flags[1] is the id, since every entry starts with --id. ASSERT macros return from the
      // enclosing function, which is why AddFleet returns void.
      ASSERT_EQ(o.exit_code, 0) << flags[1] << ": " << o.err;
      ASSERT_EQ(o.err, "");
    }
  }
  base::testing::TempDir dir_;
};

TEST_F(RegistryE2ETest, ListFilters) {
  AddFleet();
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ids;
  };
  // Tier bounds are inclusive: a minimum of R3 keeps pay at R3, and R2 as both bounds leaves just
  // crm-update. The kind is matched without regard to case, as Tool shows. Filters combine with a
  // logical and: for tool, R3 and credentialed, sign-off drops out as a skill and deploy for want
  // of a secret, leaving pay.
  const Case cases[] = {
      {{}, {"crm-update", "deploy", "lookup", "notes", "pay", "sign-off"}},
      {{"--kind", "skill"}, {"notes", "sign-off"}},
      {{"--kind", "Tool"}, {"crm-update", "deploy", "lookup", "pay"}},
      {{"--min-tier", "R3"}, {"deploy", "pay", "sign-off"}},
      {{"--max-tier", "R1"}, {"lookup", "notes"}},
      {{"--min-tier", "R2", "--max-tier", "R2"}, {"crm-update"}},
      {{"--owner", "finance"}, {"pay", "sign-off"}},
      {{"--credentialed"}, {"crm-update", "pay"}},
      {{"--kind", "tool", "--min-tier", "R3", "--credentialed"}, {"pay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Outcome o = Capability("list", c.flags);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("ID "));
    EXPECT_EQ(Ids(o.out), c.ids);
  }
  Outcome credentialed = Capability("list", {"--credentialed"});
  EXPECT_THAT(credentialed.out, HasSubstr("yes (sr_crm -> header Authorization)"));
  EXPECT_THAT(credentialed.out, HasSubstr("yes (sr_pay -> header X-Api-Key)"));
  // No row may end in the cell that marks a capability without a credential, which checks the
  // filter from the other side.
  EXPECT_THAT(credentialed.out, ::testing::Not(HasSubstr(" no\n")));

  // A filter that matches nothing is not an error, but the output is a sentence naming the
  // registry instead of a bare header.
  Outcome none = Capability("list", {"--owner", "nobody"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "no capabilities registered in " + Registry() + " match the filter\n");
}

TEST_F(RegistryE2ETest, ListJsonOfTheWholeRegistryIsTheFile) {
  AddFleet();
  // With a resource present, the comparison below covers both parts of the registry and not just
  // the capabilities.
  ASSERT_EQ(Resource("add", {"--resource-id", "ledger", "--kind", "table", "--locator", "db.ledger",
                             "--data-class", "financial", "--owner", "finance"})
                .exit_code,
            0);
  const std::string file = File();
  Outcome json = Capability("list", {"--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Byte equality ties the listing to the stored form: a change to indentation, field order or
  // number formatting has to happen in both places at once.
  EXPECT_EQ(json.out, file);
  // The ceiling was passed as the text 250.5 and must keep its fraction through parsing and
  // saving.
  EXPECT_THAT(file, HasSubstr(R"("cost_ceiling_usd": 250.5,)"));
  EXPECT_THAT(file, HasSubstr(R"("connector": "cli",)"));
  EXPECT_THAT(file, HasSubstr(R"("custody": "pass_through",)"));
  // Nothing in the file is secret material: only the reference ids.
  EXPECT_THAT(file, HasSubstr(R"("secret_ref_id": "sr_pay",)"));
}

TEST_F(RegistryE2ETest, RefusedRegistrationsLeaveTheFileByteForByte) {
  AddFleet();
  const std::string before = File();
  const std::string p = "tevuctl capability add: ";
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--id", "pay", "--version", "1.2.0", "--kind", "skill", "--tier", "R0", "--owner", "x"},
       1,
       p + "pay@1.2.0 is already registered; register a new version instead of overwriting "
           "history\n"},
      {{"--id", "pay", "--version", "1.3.0", "--kind", "tool", "--tier", "R5", "--owner", "x"},
       2,
       p + "types: invalid risk tier \"R5\"; a tier is one of R0, R1, R2, R3 and R4\n"},
      {{"--id", "wire", "--version", "1.0.0", "--kind", "tool", "--tier", "R3", "--owner", "x"},
       2,
       p + "tool \"wire\" reaches R3+ without an egress allowlist"},
      {{"--id", "send", "--version", "1.0.0", "--kind", "skill", "--tier", "R1", "--owner", "x",
        "--actions", "send"},
       2,
       p + "capability \"send\" declares the action \"send\" whose minimum tier is R3 but is "
           "registered at R1"},
      {{"--id", "cap", "--version", "1.0.0", "--kind", "skill", "--tier", "R0", "--owner", "x",
        "--cost-ceiling-usd", "-5"},
       2,
       p + "--cost-ceiling-usd -5 is not a cost ceiling; give a finite amount of USD, 0 or more "
           "(0 declares no ceiling)\n"},
      {{"--id", "cap", "--version", "1.0.0", "--kind", "skill", "--tier", "R0", "--owner", "x",
        "--cost-ceiling-usd", "nan"},
       2,
       p + "--cost-ceiling-usd NaN is not a cost ceiling"},
      {{"--id", "cap", "--version", "1.0.0", "--kind", "skill", "--tier", "R0"},
       2,
       p + "--registry, --id, --version, --kind, --tier and --owner are required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Outcome o = Capability("add", c.flags);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_THAT(o.err, StartsWith(c.err));
    EXPECT_EQ(o.out, "");
    // Compared after each case and not once at the end, so a failure names the flags that changed
    // the file.
    EXPECT_EQ(File(), before);
  }
}

TEST_F(RegistryE2ETest, Resources) {
  // The kind is given as Table and reported as table: it is normalised before it is shown.
  Outcome first =
      Resource("add", {"--resource-id", "ledger", "--kind", "Table", "--locator", "db.ledger",
                       "--data-class", "financial", "--owner", "finance", "--residency", "eu"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "registry:   " + Registry() +
                           "\n"
                           "tenant:     acme\n"
                           "registered: ledger (table, db.ledger, financial, owner finance)\n"
                           "residency:  eu\n");
  // Resources go in as ledger, drop, inbox, while the listing further down expects drop, inbox,
  // ledger, so the order by id has to come from the command.
  ASSERT_EQ(Resource("add", {"--resource-id", "drop", "--kind", "bucket", "--locator", "s3://drop",
                             "--data-class", "internal", "--owner", "ops"})
                .exit_code,
            0);
  ASSERT_EQ(Resource("add", {"--resource-id", "inbox", "--kind", "mailbox", "--locator",
                             "agent@example.com", "--data-class", "pii", "--owner", "dpo"})
                .exit_code,
            0);
  const std::string before = File();

  const std::string p = "tevuctl resource add: ";
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string err;
  };
  // Here the full message is compared, not a prefix. The first case shows that an id is taken
  // whatever the kind, locator or class of the new request, and that this clash gives exit code 1.
  // The other three fail validation and give 2: sensitive data without a locator, an unknown kind
  // and an unknown data class.
  const Case cases[] = {
      {{"--resource-id", "drop", "--kind", "queue", "--locator", "q", "--data-class", "public",
        "--owner", "ops"},
       1,
       p + "resource \"drop\" is already registered in " + Registry() +
           "; a change must be reviewed as a change, not overwritten\n"},
      {{"--resource-id", "crm", "--kind", "table", "--data-class", "pii", "--owner", "dpo"},
       2,
       p + "resource \"crm\" is pii data and names no locator; a resource holding PII, PHI or "
           "financial data must say where that data lives, because the owner cannot review a "
           "class with no object\n"},
      {{"--resource-id", "lake", "--kind", "lake", "--locator", "x", "--data-class", "public",
        "--owner", "o"},
       2,
       p + "resource \"lake\": unknown resource kind \"lake\" (want one of bucket, table, queue, "
           "repo, site, mailbox, channel, number, mcp_server, graph, api, browser_profile, "
           "desktop)\n"},
      {{"--resource-id", "x", "--kind", "bucket", "--locator", "x", "--data-class", "secret",
        "--owner", "o"},
       2,
       p + "resource \"x\": data class \"secret\" is not public, internal, pii, phi or "
           "financial\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Outcome o = Resource("add", c.flags);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(File(), before);
  }

  Outcome list = Resource("list", {});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "RESOURCE_ID  KIND     LOCATOR            DATA CLASS  OWNER    RESIDENCY\n"
            "drop         bucket   s3://drop          internal    ops      -\n"
            "inbox        mailbox  agent@example.com  pii         dpo      -\n"
            "ledger       table    db.ledger          financial   finance  eu\n"
            "resources: 3 registered in " +
                Registry() + " for tenant acme\n");

  // The capability commands carry the resources through their own saves.
  AddFleet();
  EXPECT_EQ(Resource("list", {}).out, list.out);
}

TEST_F(RegistryE2ETest, LostOutputIsAnError) {
  AddFleet();
  RunOptions full;
  // On Linux, writes to /dev/full fail as if the disk were full, so the command runs normally
  // until it has to deliver its output.
  full.stdout_path = "/dev/full";
  for (const std::string action : {"list", "add"}) {
    std::vector<std::string> args = {"capability", action, "--registry", Registry()};
    // add needs its full set of flags to get as far as printing. With one missing it would also
    // exit with 2, but for another reason, which is why the message is checked as well as the
    // code.
    if (action == "add") {
      for (const char* a : {"--id", "late", "--version", "1.0.0", "--kind", "skill", "--tier", "R0",
                            "--owner", "x"}) {
        args.push_back(a);
      }
    }
    Outcome o = RunBinary(TevuctlPath(), args, full);
    EXPECT_EQ(o.exit_code, 2) << action;
    EXPECT_EQ(o.err, "tevuctl capability " + action + ": write standard output failed\n");
  }
}

TEST_F(RegistryE2ETest, AWriterHoldingTheLockRefusesAnotherAtOnce) {
  AddFleet();
  const std::string before = File();
  // The same lock file that the commands use, next to the registry. The create flag lets the open
  // succeed whether or not a command has already made it. holder has to stay in scope until the
  // last command has run, because they are all expected to meet a lock that is still held.
  base::Result<base::fs::File> holder = base::fs::File::Open(
      dir_.Join("store.lock"), base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate, 0600);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(flock::LockExclusive(*holder).has_value());

  Outcome o = Capability("add", {"--id", "later", "--version", "1.0.0", "--kind", "skill", "--tier",
                                 "R0", "--owner", "x"});
  EXPECT_EQ(o.exit_code, 1);
  // The message names the directory, not the registry file, as the lock covers the directory.
  EXPECT_EQ(o.err, "tevuctl capability add: tevuctl: registry directory " + dir_.path() +
                       " is already open by another writer\n");
  // Resource writes go through the same lock as capability writes, since both rewrite one file.
  Outcome r = Resource("add", {"--resource-id", "later", "--kind", "bucket", "--locator", "x",
                               "--data-class", "public", "--owner", "o"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("is already open by another writer"));
  EXPECT_EQ(File(), before);
  // Reads take no lock.
  EXPECT_EQ(Capability("list", {}).exit_code, 0);
}

TEST_F(RegistryE2ETest, ConcurrentAddsNeverLoseOrCorruptARegistration) {
  AddFleet();
  // What the file should hold, built up from the exit codes over all rounds, so a registration
  // lost in a later round is noticed too.
  std::set<std::string> registered;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Each thread writes only its own slot and the slots are read after the joins, so no mutex is
    // needed.
    Outcome outcomes[2];
    std::thread writers[2];
    for (int w = 0; w < 2; ++w) {
      writers[w] = std::thread([this, &outcomes, round, w] {
        outcomes[w] = Capability(
            "add", {"--id", "w" + std::to_string(w), "--version", std::to_string(round) + ".0.0",
                    "--kind", "skill", "--tier", "R0", "--owner", "x"});
      });
    }
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < 2; ++w) {
      const Outcome& o = outcomes[w];
      // Both writers may succeed if one finishes before the other starts, so the test does not
      // demand exactly one winner.
      if (o.exit_code == 0) {
        registered.insert("w" + std::to_string(w) + "@" + std::to_string(round) + ".0.0");
        continue;
      }
      // The loser is refused by the lock or by the staleness check, never
      // silently overwritten.
      EXPECT_EQ(o.exit_code, 1) << o.err;
      EXPECT_TRUE(o.err.find("is already open by another writer") != std::string::npos ||
                  o.err.find("changed since it was read") != std::string::npos)
          << o.err;
    }
    Outcome list = Capability("list", {"--kind", "skill", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    std::set<std::string> listed;
    for (const char* w : {"w0", "w1"}) {
      for (int n = 0; n <= round; ++n) {
        const std::string v = std::to_string(n) + ".0.0";
        // Searches the raw JSON text, so it depends on version following capability_id directly
        // and on the six-space indentation. The fleet's own skills are in the output as well but
        // are never looked for.
        if (list.out.find("\"capability_id\": \"" + std::string(w) + "\",\n      \"version\": \"" +
                          v + "\"") != std::string::npos) {
          listed.insert(std::string(w) + "@" + v);
        }
      }
    }
    // Equality works both ways: a missing entry is a success that was lost, an extra one is a
    // write that was reported as refused.
    EXPECT_EQ(listed, registered);
  }
}

}  // namespace
}  // namespace tevu::testing
