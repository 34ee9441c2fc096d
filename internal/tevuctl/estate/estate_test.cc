// The estate family: the entry and its usage, the starter directory, the
// manifest and its validation, discovery and merging of sources, the
// resources, skills and pack readers, and the custody conversion.
#include "internal/tevuctl/estate/estate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/scoped_dir.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/custodyfile/custodyfile.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/tevuctl/pack/pack.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::estate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

// Creates the parent directories first, so a test can name a path such as openapi/a.json in a
// folder that does not exist yet. A failed ASSERT here returns from this helper and not from the
// calling test: the test is marked failed, but its next lines still run.
void Write(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Dir(path), 0700));
  ASSERT_TRUE(base::fs::WriteFile(path, text, 0600)) << path;
}

// Any read error gives the text "<missing>", so an absent file shows up as a readable mismatch in
// EXPECT_EQ instead of an access to an error result. The cause of the failure is dropped.
std::string ReadOr(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "<missing>";
}

// Asking for help and making a mistake are told apart by both stream and exit code: the three help
// words print the usage on the output with code 0, while a bare `estate` prints the same text on
// the error stream with code 2.
TEST(EstateCommand, EntryAndUsage) {
  Ran none = RunArgs({"estate"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, EstateUsage());
  for (std::string word : {"-h", "help", "--help"}) {
    Ran h = RunArgs({"estate", word});
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.out, EstateUsage());
  }
  Ran bad = RunArgs({"estate", "remove"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "tevuctl estate: unknown action \"remove\" (expected init, ingest or convert)\n");
  std::string usage(EstateUsage());
  // Pins the number of lines in the usage text, so adding or removing a line there means changing
  // this count too. The substrings below pin the start of each action's paragraph and leave the
  // rest of the wording free.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 31);
  EXPECT_THAT(usage, StartsWith("tevuctl estate - one-command estate registration\n\nusage:\n"));
  EXPECT_THAT(usage, HasSubstr("\ninit     writes"));
  EXPECT_THAT(usage, HasSubstr("\ningest   reads"));
  EXPECT_THAT(usage, HasSubstr("\nconvert  emits"));
}

// Runs init twice over one directory: the first run has to build it from nothing, the second has
// to replace its own starter manifest while leaving alone what was dropped in between.
TEST(EstateInit, WritesTheStarterAndReplacesItOnASecondRun) {
  base::testing::TempDir tmp;
  // Two levels deep, with neither level created by the test, so init has to make the missing
  // parent as well as the estate directory itself.
  std::string dir = tmp.Join("acme/estate");
  Ran r = RunArgs({"estate", "init", "--dir", dir, "--tenant", "t1", "--owner", "alice"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "estate:    " + dir + "\nmanifest:  " + dir +
                       "/estate.json\ndrop into: openapi/  kong/  mcp/  inventory/  skills/\n"
                       "datasets:  " +
                       dir +
                       "/resources.json\nnext:      tevuctl estate ingest "
                       "--dir " +
                       dir + " --registry registry.json\n");
  // The file is compared byte for byte, key order and final newline included. Neither a data class
  // nor a custody was passed, so "internal" and "pass_through" are init's defaults.
  // create_resources is written as true although the struct's own default is false, so a manifest
  // that leaves the key out behaves differently from a starter.
  EXPECT_EQ(ReadOr(dir + "/estate.json"),
            "{\n"
            "  \"schema\": \"tevu/estate-ingest/1\",\n"
            "  \"tenant_id\": \"t1\",\n"
            "  \"owner\": \"alice\",\n"
            "  \"data_class\": \"internal\",\n"
            "  \"custody\": \"pass_through\",\n"
            "  \"create_resources\": true,\n"
            "  \"inventory_method\": \"invoke\"\n"
            "}\n");
  EXPECT_EQ(ReadOr(dir + "/resources.json"),
            "{\n  \"schema\": \"tevu/estate-resources/1\",\n  \"resources\": []\n}\n");
  std::string readme = ReadOr(dir + "/README.txt");
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 7);
  EXPECT_THAT(readme,
              HasSubstr("tevuctl estate ingest --dir " + dir + " --registry registry.json"));
  // The empty entry stands for the estate directory itself, so it is held to the same mode as its
  // five folders.
  for (std::string sub : {"", "/openapi", "/kong", "/mcp", "/inventory", "/skills"}) {
    base::Result<base::fs::FileInfo> st = base::fs::Stat(dir + sub);
    ASSERT_TRUE(st) << sub;
    // The mask keeps the nine permission bits and drops whatever else the mode carries, so the
    // comparison is on access for owner, group and others alone.
    EXPECT_EQ(st->mode & 0777, 0700u) << sub;
  }
  for (std::string f : {"/estate.json", "/resources.json", "/README.txt"}) {
    base::Result<base::fs::FileInfo> st = base::fs::Stat(dir + f);
    ASSERT_TRUE(st) << f;
    EXPECT_EQ(st->mode & 0777, 0600u) << f;
  }
  // The manifest it writes loads back.
  base::Result<EstateManifest> m =
      LoadEstateManifest(dir + "/estate.json", fsutil::RealFileSystem());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Custody(), "pass_through");

  // Stands for an export dropped in by the operator. The second init must leave it in place, which
  // the last check of this test reads back.
  Write(dir + "/openapi/a.json", "{}");
  // The second run changes the tenant, the owner and the data class. "PII" is accepted whatever
  // its case and lands in the manifest as typed, not lower-cased, so code that reads the manifest
  // cannot count on a canonical spelling there.
  Ran again = RunArgs({"estate", "init", "--dir", dir, "--tenant", "t2", "--owner", "bob",
                       "--data-class", "PII", "--registry", "r.json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(ReadOr(dir + "/estate.json"), HasSubstr("\"tenant_id\": \"t2\""));
  EXPECT_THAT(ReadOr(dir + "/estate.json"), HasSubstr("\"data_class\": \"PII\""));
  EXPECT_EQ(ReadOr(dir + "/openapi/a.json"), "{}");
}

// Arguments that init turns down before its work, each with exit code 2 and one exact line. A
// tenant of a single space counts as not given, so the required values are tested after trimming
// and not merely for being present.
TEST(EstateInit, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"estate", "init", "--tenant", "t", "--owner", "o"},
       2,
       "tevuctl estate init: --dir, --tenant and --owner are required\n"},
      {{"estate", "init", "--dir", "d", "--tenant", " ", "--owner", "o"},
       2,
       "tevuctl estate init: --dir, --tenant and --owner are required\n"},
      {{"estate", "init", "--dir", "d", "--tenant", "t", "--owner", "o", "--data-class", "secret"},
       2,
       "tevuctl estate init: data class \"secret\" is not public, internal, pii, phi or "
       "financial\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(RunArgs({"estate", "init", "--help"}).code, 0);
}

TEST(EstateManifest, LoadAndValidate) {
  // The three keys that have no default, without braces, so that each case can add keys before or
  // after them. The first case is this text alone and loads, which shows that a manifest may leave
  // out its schema; a schema that differs from the expected one is refused.
  const std::string good = R"("tenant_id": "t1", "owner": "o", "data_class": "internal")";
  // Some cases break more than one rule to pin which is reported: a manifest with just a data
  // class lacks both tenant and owner, and the tenant is named. Custody is trimmed but
  // case-sensitive, so " pass_through " loads and "Pass_Through" does not, while a source kind
  // such as " OpenAPI" may vary in both.
  struct Case {
    std::string text;
    std::string want;  // "" for success; PATH stands for the file
  } cases[] = {
      {"{" + good + "}", ""},
      {R"({"schema": "tevu/estate-ingest/2", )" + good + "}",
       "manifest schema \"tevu/estate-ingest/2\", want \"tevu/estate-ingest/1\""},
      {"{" + good + R"(, "colour": "red"})", "manifest PATH: json: unknown field \"colour\""},
      {"{" + good + R"(, "sources": [{"kind": "openapi", "from": "a.json", "x": 1}]})",
       "manifest PATH: json: unknown field \"x\""},
      {R"({"data_class": "internal"})", "manifest tenant_id is required"},
      {R"({"tenant_id": "t"})",
       "manifest owner is required: an unowned estate is not a registration"},
      {R"({"tenant_id": "t", "owner": "o"})",
       "manifest data_class is required (public, internal, pii, phi or financial)"},
      {R"({"tenant_id": "t", "owner": "o", "data_class": "top"})",
       "manifest data_class: data class \"top\" is not public, internal, pii, phi or financial"},
      {"{" + good + R"(, "custody": "Pass_Through"})",
       "manifest custody \"Pass_Through\" is not a custody model"},
      {"{" + good + R"(, "custody": " pass_through "})", ""},
      {"{" + good + R"(, "cost_ceiling_usd": -1})",
       "manifest cost_ceiling_usd -1 is not a cost ceiling; give a finite amount of USD, 0 or "
       "more (0 declares no ceiling)"},
      {"{" + good + R"(, "cost_ceiling_usd": -0.5})",
       "manifest cost_ceiling_usd -0.5 is not a cost ceiling; give a finite amount of USD, 0 or "
       "more (0 declares no ceiling)"},
      {"{" + good + R"(, "cost_ceiling_usd": 0})", ""},
      {"{" + good + R"(, "cost_ceiling_usd": 12.5})", ""},
      {"{" + good + R"(, "sources": [{"kind": " OpenAPI", "from": "a.json"}]})", ""},
      {"{" + good + R"(, "sources": [{"kind": "csv", "from": "a.csv"}]})",
       "sources[0]: unknown kind \"csv\" (want openapi, kong, mcp, aws, azure, gcp, okta, entra, "
       "pack, resources or skills)"},
      {"{" + good + R"(, "sources": [{"kind": "pack", "from": "slack"}, {"kind": "kong"}]})",
       "sources[1]: from is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case has its own directory, so no manifest is left over from the case before, and the
    // path that replaces PATH in the expected text belongs to this case.
    base::testing::TempDir dir;
    std::string path = dir.Join("estate.json");
    Write(path, c.text);
    base::Result<EstateManifest> m = LoadEstateManifest(path, fsutil::RealFileSystem());
    if (c.want.empty()) {
      ASSERT_TRUE(m) << m.error().Message();
      // base_dir does not come from the file. Loading has to set it to the manifest's own
      // directory, because relative source paths are resolved against it later.
      EXPECT_EQ(m->base_dir, dir.path());
      continue;
    }
    ASSERT_FALSE(m);
    std::string want = c.want;
    // Swaps the four letters of PATH for the real file name. Wanted texts without the marker, such
    // as those from Validate, are compared unchanged.
    if (size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(m.error().Message(), want);
  }
  base::testing::TempDir dir;
  base::Result<EstateManifest> missing =
      LoadEstateManifest(dir.Join("none.json"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  // The tail of the message comes from the failed read and can differ between systems, so the
  // comparison stops after the path.
  EXPECT_THAT(missing.error().Message(),
              StartsWith("read manifest " + dir.Join("none.json") + ": "));
}

// Works on a manifest built in memory, with no file and no validation, so it can hold untrimmed
// values and show that the accessors do the trimming themselves.
TEST(EstateManifest, CustodyPathsAndDecisions) {
  EstateManifest m{.owner = "o",
                   .data_class = "internal",
                   .inventory_endpoint = " https://inv ",
                   .mcp_endpoint = "https://mcp",
                   .base_dir = "/estate"};
  EXPECT_EQ(m.Custody(), "pass_through");
  m.custody = " customer_vault ";
  EXPECT_EQ(m.Custody(), "customer_vault");
  EXPECT_EQ(m.ResolvePath(" openapi/a.json "), "/estate/openapi/a.json");
  EXPECT_EQ(m.ResolvePath("/abs/a.json"), "/abs/a.json");
  // The joined path is also cleaned: /estate/../x.json becomes /x.json. A relative path may
  // therefore lead out of the estate directory.
  EXPECT_EQ(m.ResolvePath("../x.json"), "/x.json");
  // A blank path stays empty and does not turn into the base directory, so a caller can still tell
  // that no path was given.
  EXPECT_EQ(m.ResolvePath(" "), "");

  // The kind "AWS " is normalised before it is looked up, so it counts as an inventory kind and
  // takes the manifest's inventory endpoint, trimmed. Since the manifest names no inventory method
  // yet, the method falls back to "invoke".
  catalogimport::Decisions aws = m.DecisionsFor({.kind = "AWS ", .from = "x"});
  EXPECT_EQ(aws.method, "invoke");
  EXPECT_EQ(aws.endpoint, "https://inv");
  EXPECT_EQ(aws.owner, "o");
  EXPECT_FALSE(aws.allowlist.has_value());
  // Together with the check above this fixes the order of precedence for an inventory source's
  // method: the source's own value, then the manifest's inventory_method, then "invoke". For okta
  // that gives "call" from the manifest, and "POST" once the source names one.
  m.inventory_method = "call";
  EXPECT_EQ(m.DecisionsFor({.kind = "okta", .from = "x"}).method, "call");
  EXPECT_EQ(m.DecisionsFor({.kind = "okta", .from = "x", .method = " POST "}).method, "POST");
  // Here the source has its own owner and data class, which win over the manifest's "o" and
  // "internal", but no endpoint, so mcp_endpoint fills that in.
  catalogimport::Decisions mcp =
      m.DecisionsFor({.kind = "mcp",
                      .from = "x",
                      .owner = " x ",
                      .data_class = "pii",
                      .allowlist = base::List<std::string>(std::vector<std::string>{})});
  EXPECT_EQ(mcp.endpoint, "https://mcp");
  EXPECT_EQ(mcp.owner, "x");
  EXPECT_EQ(mcp.data_class, "pii");
  EXPECT_FALSE(mcp.allowlist.has_value());  // an empty array declares nothing
  // An openapi source takes neither of the two manifest endpoints nor the inventory method,
  // although all three are set on this manifest. Its endpoint and method stay empty in the
  // decisions handed on.
  catalogimport::Decisions api = m.DecisionsFor(
      {.kind = "openapi", .from = "x", .allowlist = base::List<std::string>({"a.example"})});
  EXPECT_EQ(api.endpoint, "");
  EXPECT_EQ(api.method, "");
  ASSERT_TRUE(api.allowlist.has_value());
  EXPECT_EQ(*api.allowlist, std::vector<std::string>{"a.example"});
}

TEST(EstateSources, DiscoveryOrderAndMerge) {
  base::testing::TempDir dir;
  // Three of these ten files must not be found: notes.txt has the wrong extension,
  // inventory/other.json is not one of the known export names, and mcp/sub/deep.json lies one
  // folder too deep. A leading dot does not hide a file, so kong/.hidden.json is expected.
  for (std::string f :
       {"openapi/b.json", "openapi/a.json", "openapi/notes.txt", "inventory/gcp.json",
        "inventory/aws.json", "inventory/other.json", "skills/s.json", "mcp/sub/deep.json",
        "resources.json", "kong/.hidden.json"}) {
    Write(dir.Join(f), "{}");
  }
  std::vector<EstateSource> found = DiscoverEstateSources(dir.path(), fsutil::RealFileSystem());
  std::vector<std::pair<std::string, std::string>> got;
  for (const EstateSource& s : found) got.emplace_back(s.kind, s.from);
  // The order is part of the contract. a.json comes before b.json although it was written second,
  // so matches are sorted by path and do not follow creation order, and the kinds follow a fixed
  // sequence whatever the directory listing returns.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"openapi", dir.Join("openapi/a.json")},
                     {"openapi", dir.Join("openapi/b.json")},
                     {"kong", dir.Join("kong/.hidden.json")},
                     {"aws", dir.Join("inventory/aws.json")},
                     {"gcp", dir.Join("inventory/gcp.json")},
                     {"resources", dir.Join("resources.json")},
                     {"skills", dir.Join("skills/s.json")},
                 }));
  // A directory that does not exist gives no sources and no error, so telling the operator about
  // an empty estate is left to the caller.
  EXPECT_TRUE(DiscoverEstateSources(dir.Join("missing"), fsutil::RealFileSystem()).empty());

  // The manifest's own entry for a.json, relative to the directory, wins
  // with its owner; the discovered copy is dropped.
  std::vector<EstateSource> explicit_sources = {
      {.kind = "OpenAPI", .from = "openapi/a.json", .owner = "x"},
      {.kind = "pack", .from = "openapi/a.json"},  // a pack name is never a path here
      {.kind = "kong", .from = "nowhere.json"},
  };
  // Turns relative names into the form discovery produces, which has to happen before the merge
  // because the merge compares kind and path. Of the three, the first exists under the directory
  // and is joined, the pack keeps its name, and nowhere.json is left as written because no such
  // file is there.
  std::vector<EstateSource> rel =
      RelativizeSources(explicit_sources, dir.path(), fsutil::RealFileSystem());
  EXPECT_EQ(rel[0].from, dir.Join("openapi/a.json"));
  EXPECT_EQ(rel[1].from, "openapi/a.json");
  EXPECT_EQ(rel[2].from, "nowhere.json");
  std::vector<EstateSource> merged = MergeEstateSources(rel, found);
  ASSERT_EQ(merged.size(), 3u + found.size() - 1);
  EXPECT_EQ(merged[0].owner, "x");
  EXPECT_EQ(merged[0].kind, "OpenAPI");
  int a_count = 0;
  for (const EstateSource& s : merged) {
    // The pack entry does not count here, since its name was never joined to the directory, so one
    // match means that the discovered duplicate is gone.
    if (s.from == dir.Join("openapi/a.json")) ++a_count;
  }
  EXPECT_EQ(a_count, 1);
}

TEST(EstateReaders, ResourcesFile) {
  base::testing::TempDir dir;
  std::string path = dir.Join("resources.json");
  // Id and owner carry spaces, kind and data class carry capitals. The four comparisons below show
  // the reader handing back trimmed and lower-cased values, so callers can compare ids and kinds
  // directly.
  Write(path, R"({"schema": "tevu/estate-resources/1", "resources": [
    {"resource_id": " ledger ", "kind": "TABLE", "locator": "db.ledger", "data_class": "Financial",
     "owner": " fin "}]})");
  base::Result<std::vector<capability::ResourceEntry>> r =
      LoadEstateResources(path, "t1", fsutil::RealFileSystem());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].resource_id, "ledger");
  EXPECT_EQ((*r)[0].kind, "table");
  EXPECT_EQ((*r)[0].data_class, "financial");
  EXPECT_EQ((*r)[0].owner, "fin");

  // Entries are numbered from 0, so the second of these two is reported as entry 1. The message
  // names both the position and the resource id. Leaving out the schema is accepted here too, as
  // in the manifest.
  Write(path, R"({"resources": [{"resource_id": "a", "kind": "table", "locator": "l", "owner": "o"},
    {"resource_id": "w", "kind": "warehouse", "locator": "l", "owner": "o"}]})");
  base::Result<std::vector<capability::ResourceEntry>> bad =
      LoadEstateResources(path, "t1", fsutil::RealFileSystem());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("resources " + path +
                                                " entry 1: resource \"w\": unknown resource kind "
                                                "\"warehouse\" (want one of bucket, "));
  Write(path, R"({"schema": "tevu/estate-resources/9", "resources": []})");
  EXPECT_EQ(LoadEstateResources(path, "t1", fsutil::RealFileSystem()).error().Message(),
            "resources " + path +
                " has schema \"tevu/estate-resources/9\", want \"tevu/estate-resources/1\"");
  Write(path, R"({"resources": [], "extra": true})");
  EXPECT_EQ(LoadEstateResources(path, "t1", fsutil::RealFileSystem()).error().Message(),
            "resources " + path + ": json: unknown field \"extra\"");
}

// Follows an entry with nothing but an id, to see where its other fields come from, and then shows
// how a refusal names its entry.
TEST(EstateReaders, SkillsFile) {
  base::testing::TempDir dir;
  std::string path = dir.Join("skills.json");
  const base::Time now = base::Time::Unix(1767225600, 0);
  EstateManifest m{.tenant_id = "t1", .owner = "o", .data_class = "internal"};
  // The first entry shows the defaults: version "1.0.0" and tier "R0" are the reader's own, owner
  // and data class come from the manifest, and custody is the manifest's effective one, which is
  // pass_through because the manifest names none. The second entry overrides version, owner and
  // tier for itself.
  Write(path, R"({"schema": "tevu/estate-skills/1", "skills": [{"capability_id": " triage "},
    {"capability_id": "summarise", "version": "2", "owner": "ann", "tier": "R1"}]})");
  base::Result<std::vector<capability::CapabilityEntry>> s =
      LoadEstateSkills(path, m, now, fsutil::RealFileSystem());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->size(), 2u);
  const capability::CapabilityEntry& a = (*s)[0];
  EXPECT_EQ(a.capability_id, "triage");
  EXPECT_EQ(a.version, "1.0.0");
  EXPECT_EQ(a.kind, "skill");
  EXPECT_EQ(a.risk_tier, "R0");
  EXPECT_EQ(a.owner, "o");
  EXPECT_EQ(a.data_class, "internal");
  EXPECT_EQ(a.custody, "pass_through");
  EXPECT_EQ(a.registered_at, now);
  EXPECT_EQ((*s)[1].owner, "ann");
  EXPECT_EQ((*s)[1].risk_tier, "R1");

  // A pii default is refused by the registry's own rule: a skill names no
  // resource.
  m.data_class = "pii";
  base::Result<std::vector<capability::CapabilityEntry>> pii =
      LoadEstateSkills(path, m, now, fsutil::RealFileSystem());
  ASSERT_FALSE(pii);
  EXPECT_THAT(pii.error().Message(),
              StartsWith("skills " + path +
                         " triage: capability \"triage\" is registered for pii "
                         "data and names no resource"));
  m.data_class = "internal";
  // A blank id cannot identify an entry, so this refusal gives the position instead, counted from
  // 0: the second entry is entry 1.
  Write(path, R"({"skills": [{"capability_id": "a"}, {"capability_id": " "}]})");
  EXPECT_EQ(LoadEstateSkills(path, m, now, fsutil::RealFileSystem()).error().Message(),
            "skills " + path + " entry 1 names no capability_id");
}

TEST(EstateReaders, PackSource) {
  base::testing::TempDir dir;
  std::string packs = dir.Join("packs");
  // A pack source names its pack and not a file: "slack" is looked up as slack.json in the
  // manifest's packs directory. The placeholder stands as owner on both the capability and the
  // resource, so the checks below can see it replaced in each.
  Write(packs + "/slack.json", R"({"schema": "tevu/capability-pack/1", "provider": "slack",
    "version": "1", "description": "d",
    "credential": {"secret_ref_id": "s", "custody": "pass_through", "inject_name": "Authorization"},
    "capabilities": [{"capability_id": "slack.read", "version": "1", "kind": "tool",
      "risk_tier": "R1", "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN", "connector": "http"}],
    "resources": [{"resource_id": "ws", "kind": "channel", "locator": "l", "data_class": "internal",
      "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN"}]})");
  const base::Time now = base::Time::Unix(1767225600, 0);
  // The manifest's owner is itself the placeholder text, so filling it in changes nothing and the
  // pack still carries it. That is how the refusal is reached, since any real owner would have
  // replaced it.
  EstateManifest m{.tenant_id = "t1",
                   .owner = "REPLACE-WITH-ACCOUNTABLE-HUMAN",
                   .data_class = "internal",
                   .packs = packs};
  auto placeholder =
      LoadEstatePack({.kind = "pack", .from = "slack"}, m, now, fsutil::RealFileSystem());
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().Message(),
            "pack slack still carries the owner placeholder; set owner on the manifest");
  m.owner = "ops";
  auto ok = LoadEstatePack({.kind = "pack", .from = "slack"}, m, now, fsutil::RealFileSystem());
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->first.size(), 1u);
  EXPECT_EQ(ok->first[0].owner, "ops");
  EXPECT_EQ(ok->first[0].registered_at, now);
  EXPECT_EQ(ok->first[0].custody, "pass_through");
  ASSERT_EQ(ok->second.size(), 1u);
  EXPECT_EQ(ok->second[0].owner, "ops");
  // An owner on the source beats the manifest's "ops", so one pack in an estate can be answered
  // for by someone else.
  auto src_owner = LoadEstatePack({.kind = "pack", .from = "slack", .owner = "sam"}, m, now,
                                  fsutil::RealFileSystem());
  ASSERT_TRUE(src_owner);
  EXPECT_EQ(src_owner->first[0].owner, "sam");
  auto missing =
      LoadEstatePack({.kind = "pack", .from = "github"}, m, now, fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("unknown pack \"github\""));
}

// Pins the custody file's exact bytes. Later tests compute their expected custody file with the
// same conversion the command uses, so this literal is what guards the format itself.
TEST(EstateConvert, WritesTheCustodyFile) {
  base::testing::TempDir dir;
  std::string reg = dir.Join("reg.json");
  std::string out = dir.Join("custody.json");
  // The two capabilities differ where the conversion has a choice. The first has a blank custody,
  // which becomes pass_through, and a cost ceiling and registration time, which are dropped. The
  // allowlists are null in one and empty in the other, and neither leaves a key in the output.
  Write(reg, R"({"schema": "tevu/capability-registry-file/1", "capabilities": [
    {"capability_id": "a", "version": "1", "kind": "skill", "risk_tier": "R0", "owner": "o",
     "egress_allowlist": null, "cost_ceiling_usd": 3, "custody": " ",
     "registered_at": "2026-01-01T00:00:00Z"},
    {"capability_id": "b", "version": "1", "kind": "skill", "risk_tier": "R0", "owner": "o",
     "egress_allowlist": [], "custody": "customer_vault", "actions": ["read"],
     "registered_at": "2026-01-01T00:00:00Z"}],
    "resources": [{"resource_id": "r", "kind": "table", "locator": "l", "data_class": "internal",
     "owner": "o"}]})");
  // Kept to show that a conversion leaves its source as it was, down to the byte.
  const std::string before = ReadOr(reg);
  Ran r = RunArgs({"estate", "convert", "--registry", reg, "--custody-out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote daemon custody file " + out +
                       " (2 capabilities); this does not enable enforcement\n");
  EXPECT_EQ(ReadOr(reg), before);
  EXPECT_EQ(ReadOr(out),
            "{\n"
            "  \"version\": 1,\n"
            "  \"capabilities\": [\n"
            "    {\n"
            "      \"capability_id\": \"a\",\n"
            "      \"version\": \"1\",\n"
            "      \"kind\": \"skill\",\n"
            "      \"risk_tier\": \"R0\",\n"
            "      \"owner\": \"o\",\n"
            "      \"custody\": \"pass_through\"\n"
            "    },\n"
            "    {\n"
            "      \"capability_id\": \"b\",\n"
            "      \"version\": \"1\",\n"
            "      \"kind\": \"skill\",\n"
            "      \"risk_tier\": \"R0\",\n"
            "      \"owner\": \"o\",\n"
            "      \"actions\": [\n"
            "        \"read\"\n"
            "      ],\n"
            "      \"custody\": \"customer_vault\"\n"
            "    }\n"
            "  ],\n"
            "  \"resources\": [\n"
            "    {\n"
            "      \"resource_id\": \"r\",\n"
            "      \"kind\": \"table\",\n"
            "      \"locator\": \"l\",\n"
            "      \"data_class\": \"internal\",\n"
            "      \"owner\": \"o\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  Ran one_missing = RunArgs({"estate", "convert", "--registry", reg});
  EXPECT_EQ(one_missing.code, 2);
  EXPECT_EQ(one_missing.err, "tevuctl estate convert: --registry and --custody-out are required\n");
  // A separate output name, so that the Stat below proves the failed run wrote nothing. The
  // earlier custody.json exists already and could not show that.
  std::string out2 = dir.Join("c2.json");
  Ran no_reg =
      RunArgs({"estate", "convert", "--registry", dir.Join("none.json"), "--custody-out", out2});
  EXPECT_EQ(no_reg.code, 1);
  EXPECT_THAT(no_reg.err, StartsWith("tevuctl estate convert: read registry "));
  EXPECT_FALSE(base::fs::Stat(out2));
  // The output's parent directories are not created for the operator. The run fails with code 1
  // and names the path, unlike the missing flag above, which is a usage error with code 2.
  Ran bad_out = RunArgs(
      {"estate", "convert", "--registry", reg, "--custody-out", dir.Join("no/such/dir/c.json")});
  EXPECT_EQ(bad_out.code, 1);
  EXPECT_THAT(bad_out.err, StartsWith("tevuctl estate convert: write custody file " +
                                      dir.Join("no/such/dir/c.json") + ": "));
}

}  // namespace
}  // namespace tevu::tevuctl::estate

namespace tevu::tevuctl::estate {
namespace {

// Two operations on one server, so ingest sees two candidates, listInvoices and createInvoice,
// that touch the same endpoint. The host has capitals and a port on purpose: the resource id
// derived from it is res-billing-api, while the locator keeps the URL as written.
constexpr std::string_view kBillingAPI = R"({"openapi": "3.0.3",
  "info": {"title": "Billing", "version": "1.0.0"},
  "servers": [{"url": "https://Billing-API:8443/v1"}],
  "paths": {"/invoices": {
    "get": {"operationId": "listInvoices"},
    "post": {"operationId": "createInvoice"}}}})";

// An estate directory with a valid manifest and the path of a registry beside it. The registry
// file does not exist until a test writes it or an apply creates it. tmp has to stay the first
// member, because dir and reg are initialised from it in declaration order.
struct Estate {
  base::testing::TempDir tmp;
  std::string dir = tmp.Join("estate");
  std::string reg = tmp.Join("reg.json");

  // The extra text is spliced in just before the closing brace without any checking, so it must
  // begin with a comma and hold whole key and value pairs, as in `, "custody": "customer_vault"`.
  Estate(std::string_view manifest_extra = "") {
    Write(dir + "/estate.json",
          std::string(R"({"schema": "tevu/estate-ingest/1", "tenant_id": "t1", "owner": "alice",
            "data_class": "internal", "create_resources": true)") +
              std::string(manifest_extra) + "}");
  }

  // Calls the ingest command directly, with the arguments that follow the action word, because the
  // command line entry offers no way to pass the seams. The clock is fixed, so output and
  // registration times are the same in each run.
  Ran Ingest(std::vector<std::string> extra, const EstateIngestSeams& seams = {},
             fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
    std::vector<std::string> args = {"--dir", dir, "--registry", reg};
    args.insert(args.end(), extra.begin(), extra.end());
    std::istringstream in;
    std::ostringstream out, err;
    base::FakeClock clock(base::Time::Unix(1767225600, 0));
    Io io{in, out, err, Env(), fs, clock};
    int code = CmdEstateIngest(args, io, seams);
    return {code, out.str(), err.str()};
  }
};

TEST(EstateIngest, RelativeDirectoryReadsWhatAnAbsoluteOneReads) {
  // The README of estate init says to run ingest with --dir as given to
  // init, which is usually relative to where the operator stands.
  Estate e(R"(, "sources": [{"kind": "openapi", "from": "openapi/billing.json", "owner": "bob"}])");
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  Write(e.dir + "/openapi/other.json",
        R"({"openapi": "3.0.3", "servers": [{"url": "https://ledger.example"}],
            "paths": {"/entries": {"get": {"operationId": "listEntries"}}}})");
  Write(e.dir + "/resources.json",
        R"({"resources": [{"resource_id": "res-ledger", "kind": "api",
            "locator": "https://ledger.example", "data_class": "internal", "owner": "o"}]})");
  Write(e.dir + "/skills/s.json", R"({"skills": [{"capability_id": "summarise"}]})");

  Ran absolute = e.Ingest({"--json"});
  ASSERT_EQ(absolute.code, 0) << absolute.err;
  Ran relative;
  {
    // The working directory belongs to the whole process, so the change is confined to this block.
    // The registry path stays absolute, which leaves the estate directory as the one thing that
    // differs between the two runs.
    base::testing::ScopedWorkingDir in(e.tmp.path());
    Estate& r = e;
    std::string abs_dir = r.dir;
    r.dir = "estate";
    relative = r.Ingest({"--json"});
    r.dir = abs_dir;
  }
  ASSERT_EQ(relative.code, 0) << relative.err;
  // The directory appears once in the path. A discovered or resolved name that was joined to the
  // directory again would read estate/estate/openapi/billing.json and the file would not be found.
  EXPECT_THAT(relative.out, HasSubstr("\"from\": \"estate/openapi/billing.json\""));
  EXPECT_THAT(relative.out, HasSubstr("\"owner\": \"bob\""));
  // The same plan, file names aside.
  std::string want = absolute.out;
  // Cuts the temporary path and the slash after it, so <tmp>/estate/openapi/billing.json becomes
  // estate/openapi/billing.json. The search text includes /estate/, so the registry's path,
  // absolute in both runs, is not touched. Each turn removes one match, which ends the loop.
  for (size_t at; (at = want.find(e.tmp.path() + "/estate/")) != std::string::npos;) {
    want.replace(at, e.tmp.path().size() + 1, "");
  }
  EXPECT_EQ(relative.out, want);
  // Two plans that both missed the files would compare equal as well, so these lines show that the
  // discovered document and the resources file really took part.
  EXPECT_THAT(want, HasSubstr("listEntries"));
  EXPECT_THAT(want, HasSubstr("res-ledger"));
  EXPECT_THAT(want, HasSubstr("\"new_resources\""));
}

TEST(EstateIngest, ResourcesGoOnlyIntoTheTenantsOwnRegistry) {
  Estate e;
  Write(e.dir + "/resources.json",
        R"({"resources": [{"resource_id": "res-ledger", "kind": "api",
            "locator": "https://ledger.example", "data_class": "internal", "owner": "o"}]})");
  // A registry that already belongs to tenant "acme", while the estate's manifest says "t1". The
  // resources file above matters, because it gives the estate a resource of its own to add.
  Write(e.reg, R"({"tenant_id": "acme", "resources": [{"resource_id": "vault", "kind": "table",
    "locator": "db.vault", "data_class": "internal", "owner": "o"}]})");
  const std::string before = *base::fs::ReadFile(e.reg);
  Ran refused = e.Ingest({"--apply"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "tevuctl estate ingest: registry " + e.reg +
                             " holds the resources of tenant \"acme\", not \"t1\"; a registry is "
                             "one tenant's register, so another tenant's resources belong in a "
                             "registry of their own\n");
  EXPECT_EQ(*base::fs::ReadFile(e.reg), before);

  base::testing::TempDir fresh;
  // The same estate pointed at a registry that does not exist yet. The apply creates it and
  // records the manifest's tenant in it, which is what the refusal above compares against on later
  // runs.
  e.reg = fresh.Join("reg.json");
  Ran applied = e.Ingest({"--apply"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(e.reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->tenant_id, "t1");
}

TEST(EstateIngest, ResourceIDs) {
  // Traces of the derivation: "billing/ledger" has no host, so the whole text is used; the address
  // ::1 gives "res-::1", whose run of punctuation folds into one dash, "res-1"; and the long host
  // is cut so that "res-" and 60 letters make the 64 allowed.
  struct Case {
    std::string endpoint, want;
  } cases[] = {
      {"https://Billing-API:8443/v1", "res-billing-api"},
      {"billing/ledger", "res-billing-ledger"},
      {"http://[::1]:80/", "res-1"},
      {"https://" + std::string(70, 'a') + ".example/x", "res-" + std::string(60, 'a')},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(ResourceIDFromEndpoint(c.endpoint), c.want);
  }
  EXPECT_EQ(SanitizeResourceID("9lives"), "res-9lives");
  EXPECT_EQ(SanitizeResourceID("--A__b--"), "a-b");
  EXPECT_EQ(SanitizeResourceID("***"), "");
  // The cut at 64 characters leaves 63 letters and the dash. The dash is then dropped because an
  // id may not end in one, so the result is 63 long. Trimming before the cut would leave it in
  // place.
  EXPECT_EQ(SanitizeResourceID(std::string(63, 'x') + "-y"), std::string(63, 'x'));
}

// Takes one estate through its stages in order: a dry run, the same plan as JSON, the apply, and
// applies with nothing left to do. Each stage depends on the files the one before it left.
TEST(EstateIngest, PlanSharesOneCreatedResourceAndAppliesTheReadySlice) {
  Estate e;
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  Ran dry = e.Ingest({});
  ASSERT_EQ(dry.code, 0) << dry.err;
  // Both operations name the same server, so the plan creates one resource and not one per
  // candidate.
  EXPECT_THAT(dry.out, HasSubstr("resources:  1 to add\n"));
  EXPECT_THAT(dry.out, HasSubstr("res-billing-api)\n"));
  EXPECT_THAT(dry.out, HasSubstr("dry run:    nothing written;"));
  EXPECT_FALSE(base::fs::Stat(e.reg));

  Ran j = e.Ingest({"--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_THAT(j.out, HasSubstr("\"new_resources\": [\n    {\n      \"resource_id\": "
                               "\"res-billing-api\",\n      \"kind\": \"api\",\n      \"locator\": "
                               "\"https://Billing-API:8443/v1"));

  Ran applied = e.Ingest({"--apply-ready"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  // No --custody-out was passed, so the custody file goes beside the registry, under the
  // registry's name with .custody.json added.
  EXPECT_THAT(applied.out, HasSubstr("custody:    " + e.reg + ".custody.json (daemon register)\n"));
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(e.reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->resources.size(), 1u);
  for (const capability::CapabilityEntry& c : f->capabilities) {
    EXPECT_EQ(c.custody, "pass_through");
    EXPECT_EQ(c.resource_id, "res-billing-api");
  }
  EXPECT_THAT(ReadOr(e.reg + ".custody.json"), HasSubstr("\"version\": 1"));

  // Applied again, either way, the estate has nothing left to apply: that
  // succeeds, says so and writes nothing.
  const std::string registry = ReadOr(e.reg);
  const std::string custody = ReadOr(e.reg + ".custody.json");
  // Capabilities that are already registered are skipped, not blocked. That is why even --apply,
  // which refuses a run with blocked candidates, succeeds here.
  for (const char* flag : {"--apply-ready", "--apply"}) {
    SCOPED_TRACE(flag);
    Ran again = e.Ingest({flag});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_THAT(again.out, HasSubstr("already registered; ingest never overwrites"));
    EXPECT_THAT(again.out,
                ::testing::EndsWith("applied:    nothing left to apply; the registry already "
                                    "holds every capability and resource of this estate, and "
                                    "nothing was written\n"));
    EXPECT_THAT(again.out, Not(HasSubstr("dry run")));
    EXPECT_EQ(ReadOr(e.reg), registry);
    EXPECT_EQ(ReadOr(e.reg + ".custody.json"), custody);
  }
  // In JSON, "applied" tells that the run was an apply that succeeded, not that it wrote anything:
  // it is true here although both files already stood as they should.
  Ran json = e.Ingest({"--apply", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"dry_run\": false,\n  \"applied\": true,\n"));
}

TEST(EstateIngest, ApplyRefusesBlockedUnknownResourceAndConflicts) {
  // A source resource nobody registered blocks its candidates.
  Estate e(R"(, "sources": [{"kind": "openapi", "from": "a.json", "resource": "ghost"}])");
  // The source names a.json directly in the estate directory, where discovery does not look, so
  // the document is read once, through the manifest's entry. Its two operations both inherit the
  // unknown resource, hence the two blocked candidates in the message.
  Write(e.dir + "/a.json", kBillingAPI);
  Ran blocked = e.Ingest({"--apply"});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_THAT(blocked.out, HasSubstr("resource: names resource \"ghost\", which " + e.reg +
                                     " does not register"));
  EXPECT_THAT(blocked.err, HasSubstr("refused 2 blocked candidate(s); nothing was written"));
  EXPECT_FALSE(base::fs::Stat(e.reg));

  // The same document from two sources: one registration written twice.
  Estate two;
  // Two copies of one document give each operation the same id and version twice. Nothing tells
  // which copy should win, so neither is written.
  Write(two.dir + "/openapi/a.json", kBillingAPI);
  Write(two.dir + "/openapi/b.json", kBillingAPI);
  Ran conflict = two.Ingest({"--apply"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_THAT(conflict.out, HasSubstr("CONFLICT:   "));
  // The refused run still shows the plan as a dry run would, pairs included.
  EXPECT_THAT(conflict.out, HasSubstr("ready:      listInvoices"));
  EXPECT_THAT(conflict.err, HasSubstr("conflict(s); nothing was written"));
  EXPECT_FALSE(base::fs::Stat(two.reg));
  // With --apply-ready the conflicting pairs are left out and the run goes on. Both copies of each
  // operation drop out, which leaves the one resource they share as the only thing to write.
  Ran ready = two.Ingest({"--apply-ready"});
  EXPECT_EQ(ready.code, 0) << ready.err;  // the created resource alone is written
  EXPECT_THAT(ready.out, HasSubstr("wrote:      0 capabilities, 1 resource\n"));
}

TEST(EstateIngest, RegistryChangedBetweenPlanAndSaveIsRefused) {
  Estate e;
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  Write(e.reg, R"({"capabilities": []})");
  // Plays another writer after the plan has read the registry. Both texts hold no capabilities and
  // differ just in [] against null, so the refusal cannot rest on comparing the entries alone: any
  // change to the file counts.
  EstateIngestSeams seams{.before_commit = [&e] { Write(e.reg, R"({"capabilities": null})"); }};
  Ran r = e.Ingest({"--apply-ready"}, seams);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("changed since it was read; refusing to overwrite"));
  // The other writer's text is still there, and the next check shows that no custody file was
  // written for a registry that was never saved.
  EXPECT_EQ(ReadOr(e.reg), R"({"capabilities": null})");
  EXPECT_FALSE(base::fs::Stat(e.reg + ".custody.json"));
}

// Runs `hook` once, when the first temporary custody file is created: the moment a second writer
// would come in between an apply's registry save and its custody file.
class AtCustodyWrite : public fsutil::ForwardingFileSystem {
 public:
  // Everything except Open goes straight to the real file system, so a command run on this class
  // leaves ordinary files that the test can read back.
  AtCustodyWrite(std::function<void()> hook)
      : ForwardingFileSystem(fsutil::RealFileSystem()), hook_(std::move(hook)) {}

  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override {
    // The create flag matters: opening an existing temporary file, or listing and reading around
    // it, must not set off the hook. The match is on the part of the name that custody temporaries
    // carry, so the registry's own writes pass by.
    if (hook_ && path.find(".tevu-custody-") != std::string_view::npos &&
        base::fs::Has(flags, base::fs::OpenFlag::kCreate)) {
      // The hook is taken out of the member before it runs, so it cannot run a second time even if
      // it opens files through this same object. The member is cleared explicitly because a
      // moved-from std::function is not guaranteed to be empty.
      std::function<void()> hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return inner().Open(path, flags, mode);
  }

 private:
  std::function<void()> hook_;
};

TEST(EstateIngest, TheCustodyFileFollowsTheRegistryOfTwoAppliesAtOnce) {
  Estate first;
  Write(first.dir + "/openapi/billing.json", kBillingAPI);
  Estate second;
  // Two estates with their own directories and one registry between them, which is the case the
  // lock is for.
  second.reg = first.reg;
  Write(second.dir + "/openapi/ledger.json",
        R"({"openapi": "3.0.3", "servers": [{"url": "https://ledger.example"}],
            "paths": {"/entries": {"get": {"operationId": "listEntries"}}}})");
  Ran between;
  // The second apply runs in full inside the first one's Open call, on the real file system, so
  // the interleaving is the same each time and needs no threads.
  AtCustodyWrite fs([&] { between = second.Ingest({"--apply-ready"}); });
  Ran r = first.Ingest({"--apply-ready"}, {}, fs);
  ASSERT_EQ(r.code, 0) << r.err;
  // The second writer meets the first one's lock, which the first holds
  // until its custody file is written.
  EXPECT_EQ(between.code, 1) << between.out;
  EXPECT_THAT(between.err, HasSubstr("is already open by another writer"));

  base::Result<capability::CapabilityFile> reg =
      capability::LoadCapabilityFile(first.reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(reg) << reg.error().Message();
  const std::string custody = ReadOr(first.reg + ".custody.json");
  // Looks up each registered id in the custody file, which would fail if the second apply had
  // changed the registry after the first had worked out its custody file.
  for (const capability::CapabilityEntry& c : reg->capabilities) {
    EXPECT_THAT(custody, HasSubstr("\"" + c.capability_id + "\"")) << c.capability_id;
  }
  EXPECT_THAT(ReadOr(first.reg), Not(HasSubstr("listEntries")));
}

// The custody file the registry gives, as its bytes.
std::string CustodyOf(const std::string& reg) {
  // The expectation is built from the registry on disk with the functions the command uses, so it
  // follows the registry's content and needs no literal for each test. It shows that the two files
  // agree, not that the format is right.
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(reg, false, fsutil::RealFileSystem());
  EXPECT_TRUE(file) << file.error().Message();
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded by EXPECT
  // and the function leaves here before it would read a result that is not there.
  if (!file) return "";
  base::Result<std::string> bytes = custodyfile::Marshal(CustodyFromCLI(*file));
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? *bytes : "";
}

// A conversion paused at its custody file while an apply comes in: the apply
// meets the registry's lock, which the conversion holds from its read of the
// registry to its custody file, so the custody file it writes is the
// registry's as it stands; the apply run after it is written in both.
TEST(EstateConvert, WritesTheCustodyFileUnderTheRegistrysLock) {
  Estate first;
  Write(first.dir + "/openapi/billing.json", kBillingAPI);
  // Leaves a registry and its custody file in place, so the conversion below replaces an existing
  // custody file rather than creating the first one.
  ASSERT_EQ(first.Ingest({"--apply-ready"}).code, 0);
  Estate second;
  second.reg = first.reg;
  Write(second.dir + "/openapi/ledger.json",
        R"({"openapi": "3.0.3", "servers": [{"url": "https://ledger.example"}],
            "paths": {"/entries": {"get": {"operationId": "listEntries"}}}})");
  const std::string custody = first.reg + ".custody.json";
  Ran between;
  AtCustodyWrite fs([&] { between = second.Ingest({"--apply-ready"}); });
  // The conversion writes to the very path the applies use, so a second writer let in at this
  // moment would leave a custody file that lags behind the registry.
  Ran converted = testing::RunArgs(
      {"estate", "convert", "--registry", first.reg, "--custody-out", custody}, "", fs);
  ASSERT_EQ(converted.code, 0) << converted.err;
  EXPECT_EQ(between.code, 1) << between.out;
  EXPECT_THAT(between.err, HasSubstr("is already open by another writer"));
  EXPECT_EQ(ReadOr(custody), CustodyOf(first.reg));

  // The apply once the conversion is done, and a conversion after it.
  Ran applied = second.Ingest({"--apply-ready"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  // Shows that the refused apply lost nothing for good: once the lock is free, the same command
  // registers its capability and the custody file follows.
  EXPECT_THAT(ReadOr(custody), HasSubstr("listEntries"));
  EXPECT_EQ(ReadOr(custody), CustodyOf(first.reg));
}

// A conversion refused for its registry creates nothing beside it, not even
// the registry's lock.
TEST(EstateConvert, ARefusedRegistryCreatesNothing) {
  base::testing::TempDir dir;
  const std::string reg = dir.Join("reg/registry.json");
  Write(reg, "not json");
  Ran r = RunArgs(
      {"estate", "convert", "--registry", reg, "--custody-out", dir.Join("reg/custody.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("tevuctl estate convert: registry " + reg));
  // The registry and the requested custody file share a folder, so one listing shows that neither
  // a lock, a temporary file nor an output was made. The text "not json" fails in parsing, after
  // the file was found and read.
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir.Join("reg"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "registry.json");
}

// An openapi document of `n` operations, so that its registry and custody
// file run over several pages.
std::string ManyOperations(int n) {
  std::string paths;
  for (int i = 0; i < n; ++i) {
    if (i > 0) paths += ", ";
    // Two digits keep the ids equally long and give each path its own operation: for i = 7 the
    // path is /items07 and the id listItems07. With 30 operations the last one is listItems29,
    // which a later test looks for to know that the whole document was applied.
    paths +=
        base::text::Sprintf(R"("/items%02d": {"get": {"operationId": "listItems%02d"}})", i, i);
  }
  return R"({"openapi": "3.0.3", "info": {"title": "Items", "version": "1.0.0"},
    "servers": [{"url": "https://items.example"}], "paths": {)" +
         paths + "}}";
}

// The temporary custody files in `dir`.
std::vector<std::string> CustodyLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  EXPECT_TRUE(entries);
  // After a directory that could not be read, the failure is on record and the empty list is
  // returned, so the caller goes on without touching the missing entries.
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name.find(".tevu-custody-") != std::string::npos) out.push_back(e.name);
  }
  return out;
}

// Converts the registry `args[0]` into the custody file `args[1]`, its file
// operations stopped for a kill at call `args[2]` (from 0): exits 0 when the
// conversion completed before it, 3 when it failed by itself.
TEVU_CHILD_ROLE(EstateConvertKilledAt) {
  // The caller counts calls from 0 and the file system from 1, hence the added one: kill_at 0
  // stops the child at its first call. There the child reports and waits, so the parent kills it
  // at a known point and not at a moment left to timing.
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[2]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  const std::vector<std::string> flags = {"convert", "--registry", args[0], "--custody-out",
                                          args[1]};
  std::istringstream in;
  std::ostringstream out, err;
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  Io io{in, out, err, Env(), fs, clock};
  // Any failure of the command becomes 3, so the parent can tell a conversion that failed by
  // itself from one that was killed, and expects 0 when the chosen call was never reached.
  return CmdEstate(flags, io) == 0 ? 0 : 3;
}

// A conversion killed between any two steps of its custody file: the next
// conversion writes the custody file the registry gives and removes the
// temporary file the stopped one left beside it, under the registry's lock.
TEST(EstateConvert, TheRunAfterAKillRemovesWhatTheStoppedRunLeft) {
  Estate applied;
  // One registry serves all the rounds below, since a conversion does not change it.
  Write(applied.dir + "/openapi/items.json", ManyOperations(30));
  ASSERT_EQ(applied.Ingest({"--apply-ready"}).code, 0);
  bool completed = false;
  bool left = false;
  // Moves the kill one call further each round until a conversion finishes before reaching it. For
  // a conversion of N calls, rounds 0 to N - 1 are killed and round N completes. The limit of 200
  // keeps the loop finite should that never happen.
  for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    // A new output directory for each round, so a temporary file found in it was left by this
    // round's kill and not by an earlier one.
    base::testing::TempDir out;
    const std::string custody = out.Join("custody.json");
    base::testing::ProgressPipe child("EstateConvertKilledAt",
                                      {applied.reg, custody, std::to_string(kill_at)});
    // False means the child ended without reaching the chosen call. It must then have succeeded,
    // because a conversion that failed early would otherwise end the loop as if all the steps had
    // been covered.
    if (child.Await("kill")) {
      child.Kill();
      ASSERT_TRUE(child.Wait().killed);
    } else {
      ASSERT_EQ(child.Wait().exit_code, 0) << "the conversion failed without a kill";
      completed = true;
    }
    // Has to be looked at before the next conversion, which removes the evidence. Not each kill
    // leaves a temporary file, so the test notes whether at least one did.
    if (!CustodyLeftovers(out.path()).empty()) left = true;
    Ran again = RunArgs({"estate", "convert", "--registry", applied.reg, "--custody-out", custody});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(ReadOr(custody), CustodyOf(applied.reg));
    EXPECT_EQ(CustodyLeftovers(out.path()), std::vector<std::string>{});
  }
  // Without these two the loop could pass while proving little: the first shows that the kills
  // reached the end of the conversion, the second that there really was something to remove in
  // some round.
  EXPECT_TRUE(completed);
  EXPECT_TRUE(left);
}

// A conversion only reads its registry: over a folder it cannot write, and
// where no lock stands, it writes the custody file and makes nothing beside
// the registry; where its writers' lock stands, it takes a hold of it.
TEST(EstateConvert, ReadsARegistryInAFolderItCannotWrite) {
  Estate e;
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  ASSERT_EQ(e.Ingest({"--apply-ready"}).code, 0);
  base::testing::TempDir ro;
  const std::string reg = ro.Join("est.json");
  // Copies the registry alone. The folder it came from may hold its writers' lock, while this test
  // needs one where no lock stands.
  Write(reg, ReadOr(e.reg));
  base::testing::TempDir out;
  const std::string custody = out.Join("custody.json");
  // The folder refuses every entry made in it, as a read-only one does.
  fsutil::testing::FaultFileSystem fs;
  // The refusals are injected at the two calls that would make something here. Changing the
  // folder's mode would not stop a run by the superuser, so the test would depend on who runs it.
  fs.Fail(fsutil::testing::Op::kOpenLockFile, ro.Join("store.lock"), EACCES);
  fs.Fail(fsutil::testing::Op::kMkdirAll, ro.path(), EACCES);
  Ran r =
      testing::RunArgs({"estate", "convert", "--registry", reg, "--custody-out", custody}, "", fs);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadOr(custody), CustodyOf(reg));
  // The one entry is the registry itself. The custody file went to another directory, so anything
  // more would have been made by the conversion.
  EXPECT_EQ(base::testing::ReadTreeEntries(ro.path()).size(), 1u);

  // A lock already there is held, and nothing else is made.
  Write(ro.Join("store.lock"), "");
  Ran held = RunArgs({"estate", "convert", "--registry", reg, "--custody-out", custody});
  ASSERT_EQ(held.code, 0) << held.err;
  // Two entries, the registry and the lock the test put there: holding a lock that exists adds no
  // file.
  EXPECT_EQ(base::testing::ReadTreeEntries(ro.path()).size(), 2u);
}

// Applies the estate at `args[0]` into the registry `args[1]`, its file
// operations stopped for a kill at call `args[2]` (from 0): exits 0 when the
// apply completed before it, 3 when it failed by itself.
TEVU_CHILD_ROLE(EstateApplyKilledAt) {
  // Counts and stops as the conversion's child does, but over a whole apply, so the chosen call
  // can fall in the registry's save, in the custody file's, or between the two.
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[2]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  const std::vector<std::string> flags = {"--dir", args[0], "--registry", args[1], "--apply-ready"};
  std::istringstream in;
  std::ostringstream out, err;
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  Io io{in, out, err, Env(), fs, clock};
  return CmdEstateIngest(flags, io) == 0 ? 0 : 3;
}

// An apply killed between any two steps of its registry and custody file
// writes, the registry written first: the apply run again leaves the
// registry holding the estate and the custody file what that registry
// gives, also where the kill came after the registry was saved and before
// the custody file was (which the rerun finds nothing left to register for).
TEST(EstateIngest, AnApplyRunAgainAfterAKillLeavesTheCustodyFileTheRegistrys) {
  bool completed = false;
  int kills = 0;
  bool rewritten = false;
  for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    // Unlike a conversion, an apply changes the registry, so each round starts from a new estate
    // with no registry at all.
    Estate e;
    Write(e.dir + "/openapi/items.json", ManyOperations(30));
    base::testing::ProgressPipe child("EstateApplyKilledAt",
                                      {e.dir, e.reg, std::to_string(kill_at)});
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_TRUE(exit.killed) << "the apply ended by itself: " << exit.exit_code;
      ++kills;
    } else {
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_EQ(exit.exit_code, 0) << "the apply failed without a kill";
      completed = true;
    }
    // Taken before the rerun, which creates the registry in any case. True means that the kill
    // came after the registry had been put in place.
    const bool saved = base::fs::Stat(e.reg).has_value();
    Ran again = e.Ingest({"--apply-ready"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(ReadOr(e.reg), HasSubstr("listItems29"));
    // Keeps the document large enough for the registry to run past 4096 bytes. If the registry's
    // format shrinks below that, raise the number of operations.
    EXPECT_GT(ReadOr(e.reg).size(), 4096u);
    EXPECT_EQ(ReadOr(e.reg + ".custody.json"), CustodyOf(e.reg));
    EXPECT_EQ(CustodyLeftovers(e.tmp.path()), std::vector<std::string>{});
    // The state in between: the registry is saved and the custody file is missing or behind. The
    // rerun finds nothing to register, yet it must still compare the custody file with the
    // registry and write it again, and its output has to say so.
    if (saved && again.out.find("written again from the registry") != std::string::npos) {
      rewritten = true;
      EXPECT_THAT(again.out, HasSubstr("applied:    nothing left to register; "));
    }
    // A third run finds both files as they should be and writes nothing.
    Ran third = e.Ingest({"--apply-ready"});
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_THAT(third.out, HasSubstr("nothing left to apply; the registry already holds every "
                                     "capability and resource of this estate, and nothing was "
                                     "written\n"));
  }
  EXPECT_TRUE(completed);
  // Guards against an apply that finishes after a handful of calls, or one whose calls bypass the
  // killing file system. The check after it demands that at least one round hit the gap between
  // the two files.
  EXPECT_GT(kills, 4);
  EXPECT_TRUE(rewritten);
}

TEST(EstateIngest, FailedCustodyWriteLeavesTheRegistrySaved) {
  Estate e;
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  // The custody file's directory does not exist, so its write fails after the registry was saved.
  // The run reports failure with code 1, but the registration stands and is not rolled back, which
  // is what the checks below read from disk.
  Ran r = e.Ingest({"--apply-ready", "--custody-out", e.tmp.Join("missing/c.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("tevuctl estate ingest: write custody file " +
                                e.tmp.Join("missing/c.json") + ": "));
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(e.reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->capabilities.empty());
}

}  // namespace
}  // namespace tevu::tevuctl::estate

namespace tevu::tevuctl::estate {
namespace {

TEST(EstateIngest, DryRunTextAndWhatAnApplyStamps) {
  Estate e(R"(, "custody": "customer_vault", "cost_ceiling_usd": 12.5)");
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  Write(e.dir + "/skills/s.json", R"({"skills": [{"capability_id": "triage"}]})");
  // The estate declares the same resource that the registry below already holds. It is reported as
  // a note and counts as nothing to add, since ingest does not update what is registered.
  Write(e.dir + "/resources.json", R"({"resources": [{"resource_id": "res-billing-api",
    "kind": "api", "locator": "https://billing", "data_class": "internal", "owner": "o"}]})");
  // Registered at version 0.9, while the document's operation is planned as 1.0.0. It is still
  // skipped as already registered, so the id alone decides and a new version does not slip in
  // beside the old one.
  Write(e.reg, R"({"capabilities": [{"capability_id": "listInvoices", "version": "0.9",
    "kind": "tool", "risk_tier": "R0", "owner": "o", "egress_allowlist": null,
    "registered_at": "2025-01-01T00:00:00Z"}],
    "resources": [{"resource_id": "res-billing-api", "kind": "api", "locator": "https://billing",
    "data_class": "internal", "owner": "o"}]})");
  Ran dry = e.Ingest({});
  ASSERT_EQ(dry.code, 0) << dry.err;
  // The whole text is compared. Skipped operations are counted apart from the candidates:
  // createInvoice and triage make the two, and listInvoices is the one skipped.
  EXPECT_EQ(dry.out,
            "tenant:     t1\n"
            "owner:      alice\n"
            "custody:    customer_vault (observation until a credential is moved)\n"
            "registry:   " +
                e.reg +
                "\n"
                "candidates: 2  ready 2  blocked 0  skipped 1\n"
                "resources:  0 to add\n"
                "ready:      createInvoice (http R2 internal res-billing-api)\n"
                "ready:      triage (skill)\n"
                "skipped:    listInvoices: already registered; ingest never overwrites\n"
                "note:       resource res-billing-api is already registered; a change is not an "
                "ingest\n"
                "dry run:    nothing written; pass --apply-ready to register the ready slice, or "
                "--apply to require every candidate\n");

  Ran applied = e.Ingest({"--apply"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("wrote:      2 capabilities, 0 resources\n"));
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(e.reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  // One entry was there before and two were written. The places checked below rely on the registry
  // being saved in id order.
  ASSERT_EQ(f->capabilities.size(), 3u);
  // Sorted by id: createInvoice, listInvoices (as it was), triage.
  EXPECT_EQ(f->capabilities[0].capability_id, "createInvoice");
  EXPECT_EQ(f->capabilities[0].custody, "customer_vault");
  EXPECT_DOUBLE_EQ(f->capabilities[0].cost_ceiling_usd, 12.5);
  EXPECT_EQ(f->capabilities[1].version, "0.9");
  EXPECT_EQ(f->capabilities[2].capability_id, "triage");
  EXPECT_DOUBLE_EQ(f->capabilities[2].cost_ceiling_usd, 0);  // skills get no ceiling
  EXPECT_THAT(ReadOr(e.reg + ".custody.json"), Not(HasSubstr("cost_ceiling")));
}

// An estate is decided in its manifest, not on the command line: what a
// reader would have the operator pass as a flag of import or inventory is
// advised as the manifest's key, and that key does settle it.
TEST(EstateIngest, AdviceNamesTheManifestKeysThatSettleIt) {
  Estate e;
  // Replaces the manifest the fixture wrote. This one leaves out create_resources, so no resource
  // is made up for the candidates, and its financial data class is what makes naming a resource
  // compulsory.
  Write(e.dir + "/estate.json", R"({"schema": "tevu/estate-ingest/1", "tenant_id": "t1",
    "owner": "alice", "data_class": "financial",
    "sources": [{"kind": "aws", "from": "aws.json"}]})");
  // A queue at R3 that names no destination, and a bucket named only by its host.
  Write(e.dir + "/aws.json", R"({"ResourceTagMappingList": [
    {"ResourceARN": "arn:aws:sqs:eu-west-1:123456789012:invoices",
     "Tags": [{"Key": "tevu-risk-tier", "Value": "R3"}]},
    {"ResourceARN": "arn:aws:s3:::ledger", "Tags": [],
     "x-tevu": {"endpoint": "ledger.s3.amazonaws.com"}}]})");
  Ran text = e.Ingest({});
  Ran json = e.Ingest({"--json"});
  // A dry run succeeds even when its candidates still have open questions. It reports them and
  // leaves the refusal to an apply.
  ASSERT_EQ(text.code, 0) << text.err;
  ASSERT_EQ(json.code, 0) << json.err;
  // The text and the JSON are both searched, because advice worded for the command line could come
  // through in either of them.
  for (std::string_view flag : {"pass --endpoint", "pass --resource", "pass --method"}) {
    EXPECT_THAT(text.out, Not(HasSubstr(flag)));
    EXPECT_THAT(json.out, Not(HasSubstr(flag)));
  }
  EXPECT_THAT(text.out, HasSubstr("a tool at R3 must name the destination it is registered "
                                  "against, and the source names none; set \"endpoint\" on this "
                                  "source in the estate manifest to a URL\n"));
  EXPECT_THAT(text.out, HasSubstr("must name the resource it touches, and the source names "
                                  "none; set \"resource\" on this source in the estate manifest "
                                  "or register the resource first\n"));
  // The raw strings keep the backslashes, since the quotes inside the advice are escaped in the
  // JSON output and have to be matched in that form.
  EXPECT_THAT(json.out, HasSubstr(R"(the export names the host \"ledger.s3.amazonaws.com\"; )"
                                  R"(set \"endpoint\" on this source in the estate manifest to a )"
                                  R"(URL with the scheme and port the capability actually uses)"));

  // The key advised, set on the source, settles the question.
  Write(e.dir + "/estate.json", R"({"schema": "tevu/estate-ingest/1", "tenant_id": "t1",
    "owner": "alice", "data_class": "financial", "sources": [{"kind": "aws", "from": "aws.json",
    "resource": "res-ledger", "endpoint": "https://ledger.example:443"}]})");
  // The same export with the two keys set on the source. The output may then hold neither an
  // endpoint question nor any further advice to set a key.
  Ran settled = e.Ingest({});
  ASSERT_EQ(settled.code, 0) << settled.err;
  EXPECT_THAT(settled.out, Not(HasSubstr("endpoint: ")));
  EXPECT_THAT(settled.out, Not(HasSubstr("set \"")));
}

TEST(EstateIngest, SkillAndCandidateOfOneIdAndVersionConflict) {
  Estate e;
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  // The skill has the id and version that the document's listInvoices gets. They come from
  // different kinds of source, so conflicts have to be looked for across the whole plan and not
  // within one reader.
  Write(e.dir + "/skills/s.json",
        R"({"skills": [{"capability_id": "listInvoices", "version": "1.0.0"}]})");
  Ran r = e.Ingest({"--apply-ready"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("CONFLICT:   listInvoices@1.0.0: registered by more than one "
                               "source of this estate"));
  // Neither side of the pair is written; the other candidate is.
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(e.reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->capabilities.size(), 1u);
  EXPECT_EQ(f->capabilities[0].capability_id, "createInvoice");
}

TEST(EstateIngest, PackCapabilityWithAnUnknownResourceIsRefused) {
  Estate e(R"(, "packs": "PACKS", "sources": [{"kind": "pack", "from": "notes"}])");
  std::string packs = e.tmp.Join("packs");
  std::string m = ReadOr(e.dir + "/estate.json");
  // The packs directory lies inside the fixture's temporary directory, whose path is not known
  // until the fixture exists, so a five-letter marker is replaced afterwards. The search is
  // case-sensitive and passes over the key "packs".
  m.replace(m.find("PACKS"), 5, packs);
  Write(e.dir + "/estate.json", m);
  Write(packs + "/notes.json", R"({"schema": "tevu/capability-pack/1", "provider": "notes",
    "version": "1", "description": "d",
    "credential": {"secret_ref_id": "k", "custody": "pass_through", "inject_name": "X-Key"},
    "capabilities": [{"capability_id": "notes.read", "version": "1", "kind": "tool",
      "risk_tier": "R1", "owner": "o", "connector": "http", "resource_id": "notebook"}]})");
  // --apply-ready does not set this capability aside and carry on: a pack that names an unknown
  // resource stops the whole run with code 1, before any plan is applied.
  Ran r = e.Ingest({"--apply-ready"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tevuctl estate ingest: capability \"notes.read\" names resource \"notebook\", which "
            "this pack does not declare and the registry does not hold; a capability that "
            "touches a resource nobody registered cannot be reviewed\n");
  EXPECT_FALSE(base::fs::Stat(e.reg));
  // Declared by the estate's resources file, it installs.
  Write(e.dir + "/resources.json", R"({"resources": [{"resource_id": "notebook", "kind": "site",
    "locator": "https://notes", "data_class": "internal", "owner": "o"}]})");
  Ran ok = e.Ingest({"--apply-ready"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("ready:      notes.read (pack)\n"));
}

TEST(EstateIngest, UsageExits) {
  Estate e;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"estate", "ingest", "--dir", e.dir}, 2, "tevuctl estate ingest: --registry is required\n"},
      {{"estate", "ingest", "--registry", e.reg, "--dir", e.dir, "--apply", "--apply-ready"},
       2,
       "tevuctl estate ingest: --apply and --apply-ready are opposites; --apply refuses the whole "
       "run, --apply-ready writes the ready slice\n"},
      {{"estate", "ingest", "--registry", e.reg},
       2,
       "tevuctl estate ingest: pass --manifest or --dir\n"},
      {{"estate", "ingest", "--registry", e.reg, "--dir", e.dir},
       2,
       "tevuctl estate ingest: no sources: drop exports under " + e.dir +
           " or name them in the manifest\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tevu::tevuctl::estate

namespace tevu::tevuctl::estate {
namespace {

std::string EstateTestdata(std::string_view name) {
  // Without the variable the files are looked for under testdata in the current directory, so the
  // test then depends on where it is started.
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/estate/" + std::string(name);
}

// The output with the run's temporary directory written as TMP; with
// TEVU_UPDATE_GOLDEN set the golden file is written instead.
void ExpectGolden(std::string got, const std::string& tmp, std::string_view name) {
  // The temporary path changes with each run and would make the output differ from the stored
  // file. The loop ends because each turn removes one occurrence and "TMP" does not bring the path
  // back.
  for (size_t at; (at = got.find(tmp)) != std::string::npos;) got.replace(at, tmp.size(), "TMP");
  // In this mode nothing is compared and the check passes with whatever the command printed, so
  // the rewritten files have to be read before they are kept.
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::fs::WriteFile(EstateTestdata(name), got, 0644));
    return;
  }
  std::string golden = ReadOr(EstateTestdata(name));
  EXPECT_EQ(got, golden) << name;
}

TEST(EstateIngest, DryRunGoldens) {
  // The estate holds one document and one skill, enough for the plan to show a created resource,
  // imported candidates and a skill. Changing either input, or the wording of the plan, means
  // writing both golden files again.
  Estate e;
  Write(e.dir + "/openapi/billing.json", kBillingAPI);
  Write(e.dir + "/skills/s.json", R"({"skills": [{"capability_id": "triage"}]})");
  Ran text = e.Ingest({});
  ASSERT_EQ(text.code, 0) << text.err;
  ExpectGolden(text.out, e.tmp.path(), "ingest_dry_run.txt");
  Ran json = e.Ingest({"--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  ExpectGolden(json.out, e.tmp.path(), "ingest_dry_run.json");
}

// Every file init writes and an applied ingest reads and writes goes
// through the command's file system: on one held in memory, the starter,
// the registry and the custody file are all there, stamped with the
// command's clock, and nothing reaches the disk.
TEST(EstateIngest, InitAndApplyRunWhollyOnTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  const base::Time at = base::Time::Unix(1767225600, 0);
  base::FakeClock clock(at);
  // A path under the root that no test creates on disk. If some step went round the command's file
  // system it would try to create this directory for real, which the last check looks for.
  const std::string dir = "/mem-estate/estate";
  const std::string reg = "/mem-estate/reg.json";
  Ran init = RunArgs({"estate", "init", "--dir", dir, "--tenant", "t1", "--owner", "alice"}, "",
                     mem, clock);
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_THAT(mem.Contents(dir + "/estate.json").value_or(""), HasSubstr("\"tenant_id\": \"t1\""));
  // Writes straight into openapi/ without making the folder, since init has already created it in
  // the same memory file system.
  ASSERT_TRUE(fsutil::WriteFile(dir + "/openapi/billing.json", kBillingAPI, 0644, mem));

  Ran applied = RunArgs({"estate", "ingest", "--dir", dir, "--registry", reg, "--apply-ready"}, "",
                        mem, clock);
  ASSERT_EQ(applied.code, 0) << applied.err;
  base::Result<capability::CapabilityFile> f = capability::LoadCapabilityFile(reg, false, mem);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->resources.size(), 1u);
  ASSERT_FALSE(f->capabilities.empty());
  for (const capability::CapabilityEntry& c : f->capabilities) {
    // The time comes from the clock handed to the command. An entry stamped from the system clock
    // would differ from this fixed time.
    EXPECT_EQ(c.registered_at, at) << c.capability_id;
  }
  EXPECT_THAT(mem.Contents(reg + ".custody.json").value_or(""), HasSubstr("\"version\": 1"));
  EXPECT_FALSE(base::fs::Lstat("/mem-estate"));
}

}  // namespace
}  // namespace tevu::tevuctl::estate
