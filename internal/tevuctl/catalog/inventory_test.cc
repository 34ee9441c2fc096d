// The inventory command in-process: its usage refusals, its reports (golden),
// and the all-or-nothing apply against a registry file.
#include "internal/tevuctl/catalog/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/regular_file.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::RunArgs;

// Runs the command through RunArgs and compares exit code, standard output, standard error and the
// registry file left behind. Tests that touch a registry share the InventoryRunTest fixture, which
// gives each test its own temporary directory and replaces machine-dependent paths in the output
// with fixed words. One test calls RunInventory directly, because it needs the before_save seam.
// Fixture exports and golden files come from the inventory directory under TEVU_TESTDATA, or under
// "testdata" relative to the working directory when that variable is unset.
std::string Testdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/inventory/" + std::string(name);
}

// A missing file and an empty one both give "", so a caller that needs the file to exist has to
// check for that itself, as ExpectGolden does.
std::string ReadOr(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "";
}

// Hashes the file's content for before-and-after comparisons. An unreadable file hashes like an
// empty one, so the tests write the registry before taking the first sum.
std::string Sum(const std::string& path) {
  return base::encoding::HexEncode(base::crypto::Sha256(ReadOr(path)));
}

// With TEVU_UPDATE_GOLDEN set the golden file is written instead.
void ExpectGolden(const std::string& got, std::string_view name) {
  // In this mode nothing is compared, so a passing run says nothing about the output. Binary mode
  // keeps the bytes as they were printed.
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(Testdata(name), std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::string golden = ReadOr(Testdata(name));
  // Without this check a missing golden file would show up as a plain mismatch against "". A
  // failure here leaves this helper, not the calling test.
  ASSERT_FALSE(golden.empty()) << "no golden file " << Testdata(name);
  EXPECT_EQ(got, golden) << name;
}

// The order is part of the expected messages, which list the sources exactly like this.
const std::string kVocabulary = "aws, azure, gcp, okta, entra";

// Exit code 2 stands for a usage error and 1 for a failure while running. The --apply case names
// an export that does not exist and still expects 2, which proves that the flags are checked
// before the file is opened.
TEST(InventoryCommand, UsageRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"inventory"}, 2, "tevuctl inventory: expected one of " + kVocabulary + "\n"},
      {{"inventory", "openapi"},
       2,
       "tevuctl inventory: unknown source \"openapi\" (want one of " + kVocabulary +
           "); an interface description is read by \"tevuctl import\", not by this command\n"},
      {{"inventory", "aws", "export.json"},
       2,
       "tevuctl inventory aws: unexpected argument \"export.json\": takes no positional arguments; "
       "name the export with --from\n"},
      {{"inventory", "gcp", "--from", "a.json", "extra"},
       2,
       "tevuctl inventory gcp: unexpected argument \"extra\": takes no positional arguments; name "
       "the export with --from\n"},
      {{"inventory", "okta"},
       2,
       "tevuctl inventory: --from is required (the JSON export the client's CLI produced)\n"},
      // --apply without --registry is a usage error before the export is read.
      {{"inventory", "aws", "--from", "/nonexistent/export.json", "--apply"},
       2,
       "tevuctl inventory: --apply writes through the registry, so --registry is required\n"},
      {{"inventory", "aws", "--from", "/nonexistent/export.json", "--connector", "carrier-pigeon"},
       2,
       "tevuctl inventory: "},
      {{"inventory", "aws", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      // The source word is trimmed and folded; the missing file is then an I/O failure.
      {{"inventory", " AWS ", "--from", "/nonexistent/export.json"},
       1,
       "tevuctl inventory: read /nonexistent/export.json: open /nonexistent/export.json: no such "
       "file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::text::Join(c.args, " "));
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    // Compared as a prefix because some cases give only the start of the message, such as the
    // unknown connector, where just the command's name is fixed.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // A refusal must leave standard output empty, so that a script reading the report never takes
    // an error for one.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(RunArgs({"inventory", "entra", "--help"}).code, 0);
  // The family's own help names its sources and where each one's flags are.
  for (const char* help : {"-h", "--help", "help"}) {
    Ran r = RunArgs({"inventory", help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "usage: tevuctl inventory aws|azure|gcp|okta|entra --from <file> [flags]\n"
              "each source's flags: tevuctl inventory <source> -h\n");
  }
}

// Covers the trimming of the directory and the file name chosen per source. " recipes// " becomes
// "recipes" before "/azure-nsg.md" is added, while an empty directory gives the bare file name and
// not a path at the file system root. A source without a recipe gives "", and the text report then
// leaves out its "enforce" line.
TEST(InventoryCommand, RecipePaths) {
  struct Case {
    std::string dir, source, want;
  } cases[] = {
      {"deploy/recipes", "aws", "deploy/recipes/aws-security-group.md"},
      {" recipes// ", "azure", "recipes/azure-nsg.md"},
      {"", "gcp", "gcp-vpc-firewall.md"},
      {"r", "okta", "r/forward-proxy.md"},
      {"r", "entra", "r/forward-proxy.md"},
      {"r", "openapi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.source);
    EXPECT_EQ(InventoryRecipePath(c.dir, c.source), c.want);
  }
}

// Both commands take the operator's allowlist alike: it is decided by its
// entries, so a blank or comma-only --allowlist leaves the allowlist to the
// declared endpoint, which re-seeds it from its own authority, and a list with
// entries replaces it.
TEST(CandidateDecisions, AnAllowlistWithNoEntriesDecidesNothingInEitherCommand) {
  // These two lines tell the outcomes apart: the allowlist came either from the endpoint's host or
  // from the operator's entries. The second also shows that blank entries are dropped, since
  // "a.example, ,b.example" is reported as "a.example,b.example".
  const std::string reseeded =
      "allowlist = \"new.example\"  <- the operator-declared endpoint's own authority";
  const std::string replaced =
      "allowlist = \"a.example,b.example\"  <- declared by the operator on the command line, "
      "replacing the endpoint's own authority";
  struct Case {
    std::vector<std::string> allowlist;
    bool given;
  } cases[] = {
      {{}, false},
      {{"--allowlist", ""}, false},
      {{"--allowlist", " , ,"}, false},
      {{"--allowlist", "a.example, ,b.example"}, true},
  };
  // Testdata can only name files under inventory, so the tail of a made-up path is swapped:
  // "testdata/inventory/x" becomes "testdata/import/mcp-bare.json".
  const std::string import_doc =
      base::text::ReplaceAll(Testdata("x"), "/inventory/x", "/import/mcp-bare.json");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"import", "mcp", "--from", import_doc},
        std::vector<std::string>{"inventory", "aws", "--from", Testdata("aws.json")}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command[0] + " " + base::text::Join(c.allowlist, " "));
      // A fresh copy for each case, so that the flags of one case do not carry over into the next.
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--endpoint", "https://new.example/x"});
      args.insert(args.end(), c.allowlist.begin(), c.allowlist.end());
      Ran r = RunArgs(args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, c.given ? HasSubstr(replaced) : HasSubstr(reseeded));
      // The opposite line must be absent too; otherwise a run that reported both decisions would
      // pass.
      EXPECT_THAT(r.out, Not(HasSubstr(c.given ? reseeded : replaced)));
    }
  }
}

// The registry sits in a "reg" directory of its own, where the save also expects its store.lock,
// while exports are written one level up. The directory is made in SetUp but the registry file is
// not, so a test that needs one calls WriteRegistry first.
class InventoryRunTest : public ::testing::Test {
 protected:
  std::string Registry() const { return dir_.Join("reg/registry.json"); }
  void SetUp() override { ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("reg"), 0700)); }

  // An export of its own, written beside the registry.
  std::string Export(std::string_view doc) {
    std::string path = dir_.Join("export.json");
    EXPECT_TRUE(base::fs::WriteFile(path, doc, 0600));
    return path;
  }

  // Runs the command for one source and export with extra flags appended, and returns the result
  // with its paths made stable.
  Ran Inventory(std::string source, std::string from, std::vector<std::string> extra) {
    std::vector<std::string> args = {"inventory", source, "--from", from};
    args.insert(args.end(), extra.begin(), extra.end());
    // The order of the replacements matters. An export made by Export lies inside the temporary
    // directory, so replacing the directory first would turn its path into TMP/export.json and
    // FIXTURE would never appear. Standard error gets only the directory replaced, which is why
    // error messages are expected to name TMP/export.json.
    Ran r = RunArgs(args);
    // The fixture's place differs between machines; the goldens name it so.
    r.out = base::text::ReplaceAll(r.out, from, "FIXTURE");
    r.out = base::text::ReplaceAll(r.out, dir_.path(), "TMP");
    r.err = base::text::ReplaceAll(r.err, dir_.path(), "TMP");
    return r;
  }

  // Both arguments are raw JSON arrays pasted into the document, so they must be valid JSON by
  // themselves. An existing registry is overwritten, which lets a loop start each case from the
  // same content.
  void WriteRegistry(std::string_view capabilities, std::string_view resources = "[]") {
    ASSERT_TRUE(base::fs::WriteFile(
        Registry(),
        R"({"schema": "tevu/capability-registry-file/1", "capabilities": )" +
            std::string(capabilities) + R"(, "resources": )" + std::string(resources) + "}",
        0600));
  }

  // Every decision the two fixture candidates need, at invoke's floor R2.
  std::vector<std::string> Resolved() const {
    // The list ends with --apply, so a run with these flags writes the registry unless something
    // is refused.
    return {"--registry", Registry(), "--owner",  "alice",    "--data-class", "internal",
            "--tier",     "R2",       "--method", "describe", "--apply"};
  }

  base::testing::TempDir dir_;
};

// The first two cases compare the whole output with a golden file. The third has no golden name
// and checks a single field: an empty --recipes must leave the recipe as a bare file name.
TEST_F(InventoryRunTest, ReportsMatchTheirGoldens) {
  struct Case {
    std::vector<std::string> flags;
    std::string golden;
  } cases[] = {
      {{}, "aws.txt"},
      {{"--json"}, "aws.report.json"},
      {{"--json", "--recipes", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Ran r = Inventory("aws", Testdata("aws.json"), c.flags);
    EXPECT_EQ(r.code, 0) << r.err;
    if (!c.golden.empty())
      ExpectGolden(r.out, c.golden);
    else
      EXPECT_THAT(r.out, HasSubstr("\"recipe\": \"aws-security-group.md\""));
  }
  // These checks read the golden file itself and not the run's output, so a golden file
  // regenerated with wrong content still fails here.
  std::string text = ReadOr(Testdata("aws.txt"));
  EXPECT_THAT(text, HasSubstr("registry:    (none given; no comparison was run)\n"));
  EXPECT_THAT(text, HasSubstr("enforce:     block the destinations above, then wire the path: "
                              "deploy/recipes/aws-security-group.md"));
  // A host the export names is shown as the destination; nothing as "-".
  Ran hosts = Inventory("aws", Export(R"([{"ResourceARN": "arn:aws:s3:::h", "Tags": [{"Key":
      "tevu-endpoint", "Value": "h.example:9000"}]}, {"ResourceARN": "arn:aws:s3:::n"}])"),
                        {});
  // No registry is given, so the status is "?". The tag's value has no scheme, and it is still
  // shown as the destination. R4 and "unknown" are what the candidate carries when neither the
  // export nor a flag decides its tier and data class.
  EXPECT_THAT(hosts.out, HasSubstr("?       aws_s3_h       cli        -          R4    unknown     "
                                   "invoke   h.example:9000\n"));
  EXPECT_THAT(hosts.out, HasSubstr("?       aws_s3_n       cli        -          R4    unknown     "
                                   "invoke   -\n"));
  std::string json = ReadOr(Testdata("aws.report.json"));
  EXPECT_THAT(json, HasSubstr("\"compared\": false"));
  EXPECT_THAT(json, HasSubstr("\"notes\": [\n    \"no --registry was given"));
  EXPECT_THAT(json, HasSubstr("pass --owner \\u003cperson\\u003e"));
}

// The tier, data class and method are left out as well, but the refusals checked here are those
// about the missing owner. The run must exit 1, still print its report, and leave the registry's
// bytes alone.
TEST_F(InventoryRunTest, ApplyWithoutOwnerWritesNothing) {
  WriteRegistry("[]");
  std::string before = Sum(Registry());
  Ran r = Inventory("aws", Testdata("aws.json"), {"--registry", Registry(), "--apply"});
  EXPECT_EQ(r.code, 1);
  // Two candidates, each refused for two reasons: the count is of candidates.
  EXPECT_EQ(r.err,
            "tevuctl inventory: refused 2 candidates; nothing was written to "
            "TMP/reg/registry.json\n");
  // A refused apply is not a dry run, and does not ask for --apply.
  EXPECT_THAT(r.out, HasSubstr("not written: the refusals above stopped --apply; nothing was "
                               "written\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("dry run")));
  // Each id is expected in two forms, once with the undecided field named after it and once
  // without, so that neither of the two refusal lines can go missing unnoticed.
  for (std::string id : {"aws_lambda_pay_run", "aws_s3_ledger"}) {
    EXPECT_THAT(
        r.out, HasSubstr("refused:     " + id + " owner: no document names an accountable person"));
    EXPECT_THAT(r.out,
                HasSubstr("refused:     " + id + ": no document names an accountable person"));
  }
  EXPECT_EQ(Sum(Registry()), before);
}

// Follows a successful apply from the export to the file on disk, then repeats it with no registry
// file present.
TEST_F(InventoryRunTest, ResolvedRunIsWrittenSortedWithTheRegistry) {
  // Registered already: another capability, in an order the save sorts.
  WriteRegistry(R"([
      {"capability_id": "zz_last", "version": "1.0.0", "kind": "tool", "risk_tier": "R0",
       "owner": "bob", "data_class": "public", "connector": "http", "custody": "inline",
       "actions": ["read"]},
      {"capability_id": "aa_first", "version": "2.0.0", "kind": "tool", "risk_tier": "R0",
       "owner": "bob", "data_class": "public", "connector": "http", "custody": "inline",
       "actions": ["read"]}])");
  Ran r = Inventory("aws", Testdata("aws.json"), Resolved());
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("wrote:       2 capabilities to TMP/reg/registry.json\n"));
  // Read back through the registry's own loader, so the written file must also parse as a valid
  // registry and not merely contain the right text.
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(Registry(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(file) << file.error().Message();
  std::vector<std::string> ids;
  for (const capability::CapabilityEntry& e : file->capabilities) ids.push_back(e.capability_id);
  // The registry was seeded with zz_last before aa_first, so this order can only come from sorting
  // on save. The index used below relies on it: aws_s3_ledger is third, at position 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"aa_first", "aws_lambda_pay_run", "aws_s3_ledger",
                                           "zz_last"}));
  const capability::CapabilityEntry& ledger = file->capabilities[2];
  EXPECT_EQ(ledger.source, "import:aws");
  EXPECT_EQ(ledger.connector, "cli");
  EXPECT_EQ(ledger.method, "describe");
  EXPECT_EQ(ledger.risk_tier, "R2");
  // Resolved passes no --endpoint, so this value comes from the export, and the allowlist holds
  // that endpoint's host without the scheme.
  EXPECT_EQ(ledger.endpoint, "https://ledger.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(ledger.egress_allowlist.vector(),
            std::vector<std::string>{"ledger.s3.eu-west-1.amazonaws.com"});

  // A missing registry is created by a run with nothing refused.
  ASSERT_TRUE(base::fs::Remove(Registry()));
  // Both fixture candidates are new to an absent registry, so the created file holds exactly two
  // capabilities.
  Ran created = Inventory("aws", Testdata("aws.json"), Resolved());
  EXPECT_EQ(created.code, 0) << created.out;
  EXPECT_EQ(capability::LoadCapabilityFile(Registry(), false, fsutil::RealFileSystem())
                ->capabilities.size(),
            2u);
}

// An id that is already registered does not stop the run: it exits 0, reports the difference and
// writes the other candidate. Of the two fixture candidates one is held back, hence "wrote: 1
// capability" and two entries in the file.
TEST_F(InventoryRunTest, ARegisteredIdIsAChangeAndNotWritten) {
  WriteRegistry(R"([{"capability_id": "aws_s3_ledger", "version": "1.0.0", "kind": "tool",
      "risk_tier": "R0", "owner": "bob", "data_class": "public", "connector": "http",
      "custody": "inline", "actions": ["read"]}])");
  Ran r = Inventory("aws", Testdata("aws.json"), Resolved());
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("change:      aws_s3_ledger is already registered; the suggestion "
                               "would change it and is NOT written\n"));
  EXPECT_THAT(r.out, HasSubstr("wrote:       1 capability to TMP/reg/registry.json\n"));
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(Registry(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->capabilities.size(), 2u);
  EXPECT_EQ(file->capabilities[0].capability_id, "aws_lambda_pay_run");
  // The flags asked for owner alice and tier R2, so bob and R0 show that the existing entry was
  // not merged with the suggestion.
  EXPECT_EQ(file->capabilities[1].owner, "bob");  // the registration as it was
  EXPECT_EQ(file->capabilities[1].risk_tier, "R0");
}

// Every case uses the full set of flags, so no undecided field is left to refuse and the problem
// must come from the export. The first names a resource that the empty registry lacks. The second
// gives two ARNs the same capability id but different endpoints, which counts as one refused
// candidate. In the third the allowlist does not contain the endpoint's own host, which the
// registry's validation rejects.
TEST_F(InventoryRunTest, RefusedApplyRuns) {
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"unregistered resource",
       R"([{"ResourceARN": "arn:aws:s3:::ledger", "Tags": [{"Key": "tevu-resource",
           "Value": "res_ledger"}, {"Key": "tevu-endpoint", "Value": "https://l.example"}]}])",
       "refused:     aws_s3_ledger: names resource \"res_ledger\", which TMP/reg/registry.json "
       "does not register; register the resource first (tevuctl resource add), because a "
       "capability that touches a resource nobody registered cannot be reviewed\n"},
      {"conflicting duplicate",
       R"([{"ResourceARN": "arn:aws:s3:::a", "x-tevu": {"capability-id": "shared",
            "endpoint": "https://a.example"}},
           {"ResourceARN": "arn:aws:s3:::b", "x-tevu": {"capability-id": "shared",
            "endpoint": "https://b.example"}}])",
       "refused:     shared: the export lists it twice with different registrations, and the "
       "registry would refuse the second; "},
      {"registry validation",
       R"([{"ResourceARN": "arn:aws:s3:::a", "x-tevu": {"endpoint": "https://a.example",
           "allowlist": ["b.example"]}}])",
       "refused:     aws_s3_a: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry("[]");
    // Taken after the registry is rewritten, so the sum belongs to this case alone.
    std::string before = Sum(Registry());
    Ran r = Inventory("aws", Export(c.doc), Resolved());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.want));
    // The only refusal is the one the case is about.
    EXPECT_THAT(r.err, HasSubstr("refused 1 candidate;"));
    EXPECT_THAT(r.err, HasSubstr("nothing was written to TMP/reg/registry.json"));
    EXPECT_EQ(Sum(Registry()), before);
  }
}

// Plays a second writer that changes the registry between the apply step's read and its save. The
// save must notice, refuse, and leave the other writer's file in place.
TEST_F(InventoryRunTest, ARegistryChangedSinceItsReadIsNotOverwritten) {
  WriteRegistry("[]");
  // Built by hand because a seam cannot be passed on the command line. Fields not named here keep
  // their defaults, so the output would be text with the standard recipe directory.
  InventoryRequest req{.source = "aws",
                       .from = Testdata("aws.json"),
                       .registry = Registry(),
                       .owner = "alice",
                       .data_class = "internal",
                       .tier = "R2",
                       .method = "describe",
                       .apply = true};
  // A valid registry with no capabilities, like the one written above, but without the "resources"
  // member. The difference is in the bytes alone, and it must be enough for the save to refuse.
  const std::string other = R"({"schema": "tevu/capability-registry-file/1", "capabilities": []})";
  InventorySeams seams{
      .before_save = [&] { ASSERT_TRUE(base::fs::WriteFile(Registry(), other, 0600)); }};
  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
  EXPECT_EQ(RunInventory(req, io, seams), 1);
  EXPECT_THAT(err.str(), HasSubstr("changed since it was read; refusing to overwrite"));
  // ApplyInventory marks the report as applied before saving but prints it only after the save
  // succeeds, so a failed save must not leave a "wrote" line here.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadOr(Registry()), other);
}

// The exact comparison of standard error also catches the command's prefix being added twice, once
// by the save's error and once by the caller.
TEST_F(InventoryRunTest, ASaveRefusedByAnotherWriterNamesTheCommandOnce) {
  WriteRegistry("[]");
  std::string before = Sum(Registry());
  auto lock = fsutil::OpenLockFile(dir_.Join("reg/store.lock"), fsutil::RealFileSystem());
  ASSERT_TRUE(lock) << lock.error().Message();
  // The lock object lives until the end of the test, so it is held throughout the run below.
  // Releasing it earlier would let the apply succeed.
  ASSERT_TRUE((*lock)->LockExclusive());
  Ran r = Inventory("aws", Testdata("aws.json"), Resolved());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tevuctl inventory: registry directory TMP/reg is already open by another writer\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sum(Registry()), before);
}

TEST_F(InventoryRunTest, UnreadableExportsAndRegistriesExitOne) {
  // An export that parses but lists nothing is an error and not an empty report, so that a wrong
  // or truncated file is not mistaken for a company with no applications.
  Ran refused = Inventory("okta", Export("[]"), {});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "tevuctl inventory: TMP/export.json: catalogimport: the Okta export lists no "
            "applications, so there is "
            "nothing to suggest\n");
  EXPECT_EQ(refused.out, "");
  ASSERT_TRUE(base::fs::WriteFile(Registry(), "not json", 0600));
  // There is no --apply here: a dry run reads the registry too, for the comparison, and a broken
  // one must end the run before any candidate is reported.
  Ran bad = Inventory("aws", Testdata("aws.json"), {"--registry", Registry()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("tevuctl inventory: registry TMP/reg/registry.json is not valid"));
  EXPECT_THAT(bad.out, Not(HasSubstr("candidates:")));
}

}  // namespace
}  // namespace tevu::tevuctl::catalog
