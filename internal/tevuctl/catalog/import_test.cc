// The import command in-process: its checks, its reports (golden), the
// all-or-nothing apply with the requestable catalogue, and the URL source
// against a loopback server.
#include "internal/tevuctl/catalog/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/gateway/catalogue.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::catalog {
namespace {

using ::testing::HasSubstr;
using testing::Ran;
using testing::RunArgs;

std::string Testdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/import/" + std::string(name);
}

std::string ReadOr(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "";
}

std::string Sum(const std::string& path) {
  return base::encoding::HexEncode(base::crypto::Sha256(ReadOr(path)));
}

// With TEVU_UPDATE_GOLDEN set the golden file is written instead.
void ExpectGolden(const std::string& got, std::string_view name) {
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(Testdata(name), std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::string golden = ReadOr(Testdata(name));
  ASSERT_FALSE(golden.empty()) << "no golden file " << Testdata(name);
  EXPECT_EQ(got, golden) << name;
}

Ran RunWith(ImportRequest req, const ImportSeams& seams, Env env = Env(),
            fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err, std::move(env), fs, base::SystemClockInstance()};
  int code = RunImport(std::move(req), io, seams);
  return {code, out.str(), err.str()};
}

TEST(ImportCommand, UsageRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"import"}, 2, "tevuctl import: expected openapi, kong or mcp\n"},
      {{"import", "OpenAPI"},
       2,
       "tevuctl import: unknown source \"OpenAPI\" (want one of openapi, kong, mcp)\n"},
      {{"import", "openapi", "doc.json"},
       2,
       "tevuctl import openapi: unexpected argument \"doc.json\": takes no positional arguments; "
       "name the document with --from\n"},
      {{"import", "kong", "--from", "a", "extra"},
       2,
       "tevuctl import kong: unexpected argument \"extra\": takes no positional arguments; name "
       "the document with --from\n"},
      {{"import", "mcp"},
       2,
       "tevuctl import: --from is required (a file path, or a URL with --allow-network)\n"},
      {{"import", "mcp", "--from", "https://x.example/t", "--apply", "--dry-run"},
       2,
       "tevuctl import: --apply and --dry-run are opposites; --dry-run never writes and --apply "
       "does\n"},
      {{"import", "mcp", "--from", "a", "--apply"},
       2,
       "tevuctl import: --apply writes through the registry, so --registry is required\n"},
      {{"import", "mcp", "--from", "https://x.example/t"},
       2,
       "tevuctl import: --from is a URL and this command does not open a network connection "
       "without --allow-network; the default source is a file, and every importer works "
       "offline\n"},
      {{"import", "mcp", "--from", "a", "--catalogue", "c.json"},
       2,
       "tevuctl import: --requestable needs --tenant: a requestable capability belongs to a "
       "tenant, and an entry without one would be an opt-in for every tenant\n"},
      {{"import", "mcp", "--from", "a", "--requestable"},
       2,
       "tevuctl import: --requestable needs --catalogue <file>: the opt-in is a registration, "
       "and it must live in one\n"},
      {{"import", "mcp", "--from", " https://user:tok@x.example/t?k=s"},
       1,
       "tevuctl import: --from https://x.example/t is a URL and this command does not open a "
       "network connection without --allow-network"},
      {{"import", "mcp", "--from", "/nonexistent/tools.json"},
       1,
       "tevuctl import: read /nonexistent/tools.json: open /nonexistent/tools.json: no such file "
       "or directory (a URL source needs --allow-network)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::text::Join(c.args, " "));
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("tok")));
  }
  EXPECT_EQ(RunArgs({"import", "openapi", "--help"}).code, 0);
}

class ImportRunTest : public ::testing::Test {
 protected:
  std::string Registry() const { return dir_.Join("reg/registry.json"); }
  std::string Catalogue() const { return dir_.Join("reg/catalogue.json"); }
  void SetUp() override { ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("reg"), 0700)); }

  Ran Import(std::string source, std::string fixture, std::vector<std::string> extra) {
    std::vector<std::string> args = {"import", source, "--from", Testdata(fixture)};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = RunArgs(args);
    // The fixture's place differs between machines; the goldens name it so.
    r.out = base::text::ReplaceAll(r.out, Testdata(fixture), "FIXTURE");
    r.out = base::text::ReplaceAll(r.out, dir_.path(), "TMP");
    return r;
  }
  void WriteRegistryWithResource() {
    ASSERT_TRUE(base::fs::WriteFile(Registry(), R"({"schema": "tevu/capability-registry-file/1",
      "capabilities": [], "resources": [{"resource_id": "pet-db", "kind": "table",
      "locator": "pg://pets", "data_class": "internal", "owner": "alice"}]})",
                                    0600));
  }
  base::testing::TempDir dir_;
};

TEST_F(ImportRunTest, ReportsMatchTheirGoldens) {
  struct Case {
    std::string source, fixture;
    std::vector<std::string> flags;
    std::string golden;
  } cases[] = {
      {"openapi", "petstore-3.0.json", {}, "petstore.txt"},
      {"openapi", "petstore-3.0.json", {"--json"}, "petstore.json"},
      {"mcp", "mcp-bare.json", {}, "mcp.txt"},
      {"mcp", "mcp-bare.json", {"--json"}, "mcp.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Ran r = Import(c.source, c.fixture, c.flags);
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectGolden(r.out, c.golden);
  }
  // The guessed R4 and the escaped angle brackets the JSON form carries.
  std::string mcp = ReadOr(Testdata("mcp.json"));
  EXPECT_THAT(mcp, HasSubstr("R4 is a GUESS from an absent effect"));
  EXPECT_THAT(mcp, HasSubstr("pass --owner \\u003cperson\\u003e"));
  EXPECT_THAT(ReadOr(Testdata("petstore.json")), HasSubstr("\"compared\": false"));
}

TEST_F(ImportRunTest, ApplyWithoutOwnerWritesNothing) {
  WriteRegistryWithResource();
  std::string before = Sum(Registry());
  Ran r = Import("openapi", "petstore-3.0.json", {"--registry", Registry(), "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tevuctl import: refused 4 candidates; nothing was written to " + Registry() + "\n");
  EXPECT_THAT(r.out, HasSubstr("refused:     createPet: no document names an accountable person"));
  // A refused apply is not a dry run, and does not ask for --apply.
  EXPECT_THAT(r.out, HasSubstr("not written: the refusals above stopped --apply; nothing was "
                               "written\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("dry run")));
  EXPECT_EQ(Sum(Registry()), before);
}

TEST_F(ImportRunTest, UnregisteredResourceRefusesTheRun) {
  Ran r =
      Import("openapi", "petstore-3.0.json",
             {"--registry", Registry(), "--apply", "--owner", "alice", "--data-class", "internal"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("createPet: names resource \"pet-db\", which TMP/reg/registry.json "
                               "does not register; register the resource first"));
  EXPECT_FALSE(base::fs::Stat(Registry()));
}

TEST_F(ImportRunTest, ResolvedRunWritesEntriesCapabilityListReads) {
  Ran r = Import("mcp", "mcp-bare.json",
                 {"--registry", Registry(), "--apply", "--owner", "alice", "--data-class",
                  "internal", "--tier", "R4"});
  // pay_invoice names the resource "ledger", which this registry lacks.
  EXPECT_EQ(r.code, 1) << r.out;
  Ran ok = Import("mcp", "mcp-bare.json",
                  {"--registry", Registry(), "--apply", "--owner", "alice", "--data-class",
                   "internal", "--tier", "R4", "--resource", "x"});
  EXPECT_EQ(ok.code, 1);  // the declared resource still wins over --resource
  ASSERT_TRUE(base::fs::WriteFile(Registry(), R"({"resources": [{"resource_id": "ledger",
      "kind": "table", "locator": "pg://ledger", "data_class": "financial", "owner": "bob"}]})",
                                  0600));
  // The registry's validators refuse an operation name with a space, and
  // with it the whole run.
  Ran spaced = Import("mcp", "mcp-bare.json",
                      {"--registry", Registry(), "--apply", "--owner", "alice", "--data-class",
                       "internal", "--tier", "R4"});
  EXPECT_EQ(spaced.code, 1);
  EXPECT_THAT(spaced.out, HasSubstr("refused:     send_email: tool \"send_email\" has an endpoint "
                                    "but no usable registered operation, got \"send email\""));
  EXPECT_EQ(capability::LoadCapabilityFile(Registry(), false, fsutil::RealFileSystem())
                ->capabilities.size(),
            0u);

  std::string doc =
      base::text::ReplaceAll(ReadOr(Testdata("mcp-bare.json")), "send email", "send_email");
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("tools.json"), doc, 0600));
  std::vector<std::string> args = {
      "import",  "mcp",     "--from", dir_.Join("tools.json"), "--registry", Registry(),
      "--apply", "--owner", "alice",  "--data-class",          "internal",   "--tier",
      "R4"};
  Ran wrote = RunArgs(args);
  ASSERT_EQ(wrote.code, 0) << wrote.err << wrote.out;
  EXPECT_THAT(wrote.out, HasSubstr("wrote:       5 capabilities to " + Registry()));
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(Registry(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_EQ(file->capabilities.size(), 5u);
  EXPECT_EQ(file->capabilities[0].capability_id, "drop_table");  // sorted by id
  for (const capability::CapabilityEntry& e : file->capabilities) {
    EXPECT_EQ(e.source, "import:mcp");
    EXPECT_EQ(e.custody, "inline");
    EXPECT_TRUE(e.requires_review);
    EXPECT_EQ(e.registered_at, file->capabilities[0].registered_at);
  }
  Ran list = RunArgs({"capability", "list", "--registry", Registry()});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("pay_invoice"));
  // A second run finds them registered: unchanged, neither written nor refused.
  Ran again = RunArgs(args);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("wrote:       0 capabilities"));
}

ImportRequest McpApply(std::string from, std::string registry) {
  return ImportRequest{.source = "mcp",
                       .from = std::move(from),
                       .tenant = "acme",
                       .registry_path = std::move(registry),
                       .owner = "alice",
                       .data_class = "internal",
                       .tier = "R4",
                       .apply = true};
}

TEST_F(ImportRunTest, RegistryChangedBetweenReadAndSaveIsRefused) {
  std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "a"}]})",
                                  0600));
  ImportRequest req = McpApply(doc, Registry());
  req.catalogue_path = Catalogue();
  ImportSeams seams;
  seams.before_commit = [this] {
    ASSERT_TRUE(base::fs::WriteFile(Registry(), "{\"capabilities\": []}\n", 0600));
  };
  Ran r = RunWith(req, seams);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("changed since it was read; refusing to overwrite"));
  EXPECT_EQ(ReadOr(Registry()), "{\"capabilities\": []}\n");
  EXPECT_FALSE(base::fs::Stat(Catalogue()));
  // No staged catalogue is left behind.
  base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(dir_.Join("reg"));
  ASSERT_TRUE(left);
  for (const base::fs::DirEntry& e : *left) EXPECT_THAT(e.name, ::testing::Not(HasSubstr(".tmp")));
}

TEST_F(ImportRunTest, RequestableCreatesThenMergesTheCatalogue) {
  std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "a"}]})",
                                  0600));
  ImportRequest req = McpApply(doc, Registry());
  req.catalogue_path = Catalogue();
  req.approval_policy = " ap_0123456789abcdef ";
  Ran r = RunWith(req, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("catalogue:   1 capability marked requestable in "));
  base::Result<std::shared_ptr<gateway::Catalogue>> cat =
      gateway::LoadCatalogueFile(Catalogue(), fsutil::RealFileSystem());
  ASSERT_TRUE(cat) << cat.error().Message();
  std::vector<gateway::CatalogueEntry> entries = (*cat)->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (gateway::CatalogueEntry{.tenant_id = "acme",
                                                 .capability_id = "a",
                                                 .version = "1.0.0",
                                                 .requestable = true,
                                                 .approval_policy = "ap_0123456789abcdef"}));

  // A second document adds "b"; "a" is registered and so not written again.
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "a"}, {"name": "b"}]})",
                                  0600));
  Ran more = RunWith(req, {});
  ASSERT_EQ(more.code, 0) << more.err;
  cat = gateway::LoadCatalogueFile(Catalogue(), fsutil::RealFileSystem());
  ASSERT_TRUE(cat);
  EXPECT_EQ((*cat)->Entries().size(), 2u);
}

// A requestable apply reads its document and writes the registry and the
// catalogue through the command's file system alone: in memory, both land
// there, read back verified, and nothing reaches the disk.
TEST(ImportOnMemory, RequestableApplyWritesRegistryAndCatalogueThroughTheFileSystem) {
  fsutil::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/mem/reg", 0700));
  const std::string doc = "/mem/tools.json";
  ASSERT_TRUE(fsutil::WriteFile(
      doc, R"({"server_url": "https://m.example", "tools": [{"name": "a"}]})", 0600, fs));
  ImportRequest req = McpApply(doc, "/mem/reg/registry.json");
  req.catalogue_path = "/mem/reg/catalogue.json";
  Ran r = RunWith(req, {}, Env(), fs);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("catalogue:   1 capability marked requestable in "));

  base::Result<capability::CapabilityFile> reg =
      capability::LoadCapabilityFile("/mem/reg/registry.json", false, fs);
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->capabilities.size(), 1u);
  EXPECT_EQ(reg->capabilities[0].capability_id, "a");
  base::Result<std::shared_ptr<gateway::Catalogue>> cat =
      gateway::LoadCatalogueFile("/mem/reg/catalogue.json", fs);
  ASSERT_TRUE(cat) << cat.error().Message();
  std::vector<gateway::CatalogueEntry> entries = (*cat)->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].capability_id, "a");
  EXPECT_TRUE(entries[0].requestable);
  EXPECT_FALSE(base::fs::Stat("/mem"));
}

// What a writer killed before its renames leaves beside the registry and
// the catalogue is removed by the next import that writes them, and by
// nothing that only reads: a dry run leaves the directory as it was.
TEST_F(ImportRunTest, NextWritingImportRemovesLeftoversOfKilledWritersAndADryRunNone) {
  const std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(
      doc, R"({"server_url": "https://m.example", "tools": [{"name": "a"}]})", 0600));
  const std::vector<std::string> leftovers = {
      ".tevu-registry-3735928559.tmp",
      ".tevu-catalogue-0123456789abcdef.tmp",
      ".catalogue.json.tevu-import-fedcba9876543210.tmp",
  };
  // Names of other writers, and near misses of ours: never touched.
  const std::vector<std::string> kept = {
      ".tevu-registry-.tmp",
      ".tevu-registry-12x.tmp",
      ".tevu-catalogue-0123.tmp",
      ".other.json.tevu-import-fedcba9876543210.tmp",
      ".registry.json.tmp-0011223344556677",
  };
  for (const std::vector<std::string>* names : {&leftovers, &kept}) {
    for (const std::string& name : *names) {
      ASSERT_TRUE(base::fs::WriteFile(dir_.Join("reg/" + name), "partial", 0600));
    }
  }
  auto listing = [&] {
    std::set<std::string> out;
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir_.Join("reg"));
    EXPECT_TRUE(entries);
    if (entries) {
      for (const base::fs::DirEntry& e : *entries) out.insert(e.name);
    }
    return out;
  };
  const std::set<std::string> before = listing();

  ImportRequest dry = McpApply(doc, Registry());
  dry.apply = false;
  dry.dry_run = true;
  dry.catalogue_path = Catalogue();
  dry.requestable = true;
  Ran looked = RunWith(dry, {});
  ASSERT_EQ(looked.code, 0) << looked.err;
  EXPECT_EQ(listing(), before);

  ImportRequest req = McpApply(doc, Registry());
  req.catalogue_path = Catalogue();
  req.requestable = true;
  Ran r = RunWith(req, {});
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert({"catalogue.json", "catalogue.json.lock", "registry.json", "store.lock"});
  EXPECT_EQ(listing(), want);
}

TEST_F(ImportRunTest, DifferingCatalogueEntryRefusedBeforeTheRegistryIsWritten) {
  std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "a"}]})",
                                  0600));
  ASSERT_TRUE(gateway::SaveCatalogueFile(
      Catalogue(), {{.tenant_id = "acme", .capability_id = "a", .requestable = true, .hops = 2}},
      fsutil::RealFileSystem()));
  std::string before = ReadOr(Catalogue());
  ImportRequest req = McpApply(doc, Registry());
  req.catalogue_path = Catalogue();
  Ran r = RunWith(req, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("is a registration change a person must review"));
  EXPECT_FALSE(base::fs::Stat(Registry()));
  EXPECT_EQ(ReadOr(Catalogue()), before);

  // A malformed policy is refused the same way.
  ASSERT_TRUE(base::fs::Remove(Catalogue()));
  req.approval_policy = "ap_0123456789ABCDEF";
  Ran bad = RunWith(req, {});
  EXPECT_EQ(bad.code, 1);
  EXPECT_FALSE(base::fs::Stat(Registry()));
  EXPECT_FALSE(base::fs::Stat(Catalogue()));
}

// The catalogue is written before the registry: a catalogue that cannot be
// replaced leaves both files as they were, and a registry save that fails
// after the catalogue was replaced puts the catalogue back.
TEST_F(ImportRunTest, FailedWriteOfEitherFileLeavesBothAsTheyWere) {
  std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "a"}]})",
                                  0600));
  ASSERT_TRUE(gateway::SaveCatalogueFile(
      Catalogue(), {{.tenant_id = "acme", .capability_id = "other", .requestable = true}},
      fsutil::RealFileSystem()));
  const std::string catalogue_before = ReadOr(Catalogue());
  ImportRequest req = McpApply(doc, Registry());
  req.catalogue_path = Catalogue();
  struct Case {
    const char* name;
    int skip;  // renames that pass first: the staging's own, then the catalogue's
    std::string want;
  } cases[] = {
      {"catalogue rename", 1, "tevuctl import: replace catalogue " + Catalogue()},
      {"registry rename", 2, "tevuctl import: replace registry " + Registry()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::FaultFileSystem fs;
    fs.Fail(fsutil::testing::Op::kRename, "", EIO, c.skip, 1);
    Ran r = RunWith(req, {}, Env(), fs);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_FALSE(base::fs::Stat(Registry()));
    EXPECT_EQ(ReadOr(Catalogue()), catalogue_before);
    base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(dir_.Join("reg"));
    ASSERT_TRUE(left);
    for (const base::fs::DirEntry& e : *left) {
      EXPECT_THAT(e.name, ::testing::Not(HasSubstr(".tmp")));
    }
  }
}

// Passes every file operation to the real file system and counts it; at
// call `kill_at` (from 0) it reports "kill" to the parent and waits to be
// killed there, a write cut in half first as a kill in the middle of it
// would leave it.
fsutil::testing::KillOptions StepAt(int kill_at) {
  return {.at = kill_at + 1,
          .action = fsutil::testing::AtStep::kReportAndWait,
          .tear = fsutil::testing::Tear::kHalf};
}

ImportRequest RequestableApply(std::string doc, std::string registry, std::string catalogue) {
  ImportRequest req = McpApply(std::move(doc), std::move(registry));
  req.catalogue_path = std::move(catalogue);
  req.requestable = true;
  return req;
}

// Applies the import of `args[0]` into the registry `args[1]` and the
// catalogue `args[2]`, its file operations stopped for a kill at call
// `args[3]`: exits 0 when the import completed before it, 3 when it failed
// by itself.
TEVU_CHILD_ROLE(RequestableImportKilledAt) {
  fsutil::testing::KillFileSystem fs(StepAt(std::stoi(args[3])));
  return RunWith(RequestableApply(args[0], args[1], args[2]), {}, Env(), fs).code == 0 ? 0 : 3;
}

// The capability ids of `tenant` in the catalogue at `path` (none when it
// does not exist).
std::set<std::string> CatalogueIDs(const std::string& path) {
  std::set<std::string> out;
  if (!base::fs::Stat(path)) return out;
  base::Result<std::shared_ptr<gateway::Catalogue>> cat =
      gateway::LoadCatalogueFile(path, fsutil::RealFileSystem());
  EXPECT_TRUE(cat) << cat.error().Message();
  if (cat) {
    for (const gateway::CatalogueEntry& e : (*cat)->Entries()) out.insert(e.capability_id);
  }
  return out;
}

std::set<std::string> RegistryIDs(const std::string& path) {
  std::set<std::string> out;
  if (!base::fs::Stat(path)) return out;
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(path, false, fsutil::RealFileSystem());
  EXPECT_TRUE(file) << file.error().Message();
  if (file) {
    for (const capability::CapabilityEntry& e : file->capabilities) out.insert(e.capability_id);
  }
  return out;
}

// A requestable import killed between any two of its file operations
// leaves the registry and the catalogue either as they were, or with the
// catalogue ahead (entries that list nothing until their capabilities are
// registered), or both written; never a registered capability the catalogue
// lacks. The same import run again then completes the pair. Forty tools
// make both files longer than a page, so each is written in several.
TEST_F(ImportRunTest, KilledRequestableImportLeavesAPairTheNextImportCompletes) {
  std::set<std::string> imported;
  std::vector<std::string> tools;
  for (int i = 0; i < 40; ++i) {
    const std::string name = base::text::Sprintf("tool_%02d", i);
    imported.insert(name);
    tools.push_back(R"({"name": ")" + name + R"("})");
  }
  const std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(
      doc,
      R"({"server_url": "https://m.example", "tools": [)" + base::text::Join(tools, ", ") + "]}",
      0600));
  std::set<std::string> with_other = imported;
  with_other.insert("other");
  bool completed = false;
  int kills = 0;
  for (int kill_at = 0; !completed && kill_at < 400; ++kill_at) {
    SCOPED_TRACE(kill_at);
    base::testing::TempDir run;
    const std::string registry = run.Join("registry.json");
    const std::string catalogue = run.Join("catalogue.json");
    ASSERT_TRUE(gateway::SaveCatalogueFile(
        catalogue, {{.tenant_id = "acme", .capability_id = "other", .requestable = true}},
        fsutil::RealFileSystem()));

    base::testing::ProgressPipe child("RequestableImportKilledAt",
                                          {doc, registry, catalogue, std::to_string(kill_at)});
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

    const std::set<std::string> reg = RegistryIDs(registry);
    const std::set<std::string> cat = CatalogueIDs(catalogue);
    EXPECT_TRUE(cat.contains("other"));  // the catalogue's own entries are never lost
    for (const std::string& id : reg) EXPECT_TRUE(cat.contains(id)) << id << " registered only";
    EXPECT_TRUE(reg.empty() || reg == imported);

    Ran again = RunWith(RequestableApply(doc, registry, catalogue), {});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(RegistryIDs(registry), imported);
    EXPECT_EQ(CatalogueIDs(catalogue), with_other);
    // Nothing the killed writer drew a temporary name for is left.
    base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(run.path());
    ASSERT_TRUE(left);
    for (const base::fs::DirEntry& e : *left) {
      EXPECT_THAT(e.name, ::testing::Not(::testing::EndsWith(".tmp")));
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(kills, 10);
}

TEST_F(ImportRunTest, ConflictingDuplicateRefusesAndAPlainOneDoesNot) {
  std::string doc = dir_.Join("tools.json");
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "a"}, {"name": "a"}]})",
                                  0600));
  Ran plain = RunWith(McpApply(doc, Registry()), {});
  EXPECT_EQ(plain.code, 0) << plain.out;
  EXPECT_THAT(plain.out, HasSubstr("duplicate: a (kept MCP tool a, dropped MCP tool a)"));
  ASSERT_TRUE(base::fs::WriteFile(doc, R"({"server_url": "https://m.example",
      "tools": [{"name": "c"}, {"name": "c", "x-tevu-endpoint": "https://o.example"}]})",
                                  0600));
  Ran conflict = RunWith(McpApply(doc, Registry()), {});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_THAT(conflict.out, HasSubstr("refused:     c: the document declares it twice with "
                                      "different registrations"));
}

// The URL source against a loopback server.
class ImportFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"tools\": []}", "application/json");
    });
    s.Get("/created", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content("x", "text/plain");
    });
    s.Get("/cached", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/hop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxImportDocumentBytes, 'a'), "text/plain");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxImportDocumentBytes + 1, 'a'), "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("{", 1);
        // Holds the body open until the test is done with it.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return released_; });
        sink.done();
        return true;
      });
    });
    server_.Start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }
  base::Result<std::string> Fetch(std::string_view path, ImportSeams seams = {}) {
    return ReadImportSource(server_.Url(path), true, Env(), fsutil::RealFileSystem(), seams);
  }
  std::string Failure(std::string_view path, ImportSeams seams = {}) {
    base::Result<std::string> r = Fetch(path, seams);
    return r ? "fetched " + std::to_string(r->size()) + " bytes" : r.error().Message();
  }

  base::http::testing::LoopbackServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(ImportFetchTest, StatusesRedirectsAndBounds) {
  base::Result<std::string> ok = Fetch("/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "{\"tools\": []}");
  base::Result<std::string> hop = Fetch("/hop");
  ASSERT_TRUE(hop) << hop.error().Message();
  EXPECT_EQ(*hop, *ok);

  const std::string base = server_.Url("");
  EXPECT_EQ(Failure("/created"), "fetch " + base + "/created: the server answered 201 Created");
  EXPECT_EQ(Failure("/cached"), "fetch " + base + "/cached: the server answered 304 Not Modified");
  EXPECT_THAT(Failure("/to-file"), HasSubstr("redirect to a \"file\" URL refused"));
  EXPECT_THAT(Failure("/loop"), HasSubstr("stopped after 10 redirects"));

  base::Result<std::string> exact = Fetch("/exact");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), static_cast<size_t>(kMaxImportDocumentBytes));
  EXPECT_EQ(Failure("/over"), "the document at " + base +
                                  "/over is larger than 33554432 bytes; an estate document is a "
                                  "declaration, not a database");
}

TEST_F(ImportFetchTest, SlowBodyEndsAtTheDeadline) {
  ImportSeams seams;
  seams.fetch_timeout = base::Duration::kSecond / 5;
  base::Result<std::string> r = Fetch("/slow", seams);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::http::ErrDeadlineExceeded())) << r.error().Message();
}

TEST_F(ImportFetchTest, CredentialsInTheURLAreNeverShown) {
  std::string url = "http://user:s3cret@" + server_.Authority() + "/created?token=t0k";
  base::Result<std::string> r = ReadImportSource(url, true, Env(), fsutil::RealFileSystem(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "fetch http://" + server_.Authority() + "/created: the server answered 201 Created");
  // A transport failure names the redacted URL too.
  base::Result<std::string> refused = ReadImportSource("http://user:s3cret@127.0.0.1:1/x?token=t0k",
                                                       true, Env(), fsutil::RealFileSystem(), {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("fetch http://127.0.0.1:1/x: "));
  EXPECT_THAT(refused.error().Message(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(refused.error().Message(), ::testing::Not(HasSubstr("t0k")));
}

TEST_F(ImportFetchTest, ReportShowsTheRedactedURL) {
  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
  ImportRequest req{.source = "mcp",
                    .from = "http://user:s3cret@" + server_.Authority() + "/ok?token=t0k",
                    .allow_network = true};
  // The fetched answer declares no tools, so the run ends at the reader.
  EXPECT_EQ(RunImport(req, io, {}), 1);
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(err.str(), HasSubstr("declares no tools"));
}

}  // namespace
}  // namespace tevu::tevuctl::catalog
