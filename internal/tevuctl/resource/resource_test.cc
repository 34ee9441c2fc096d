// The resource entries and the resource commands run in-process.
#include "internal/tevuctl/resource/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::resource {
namespace {

using ::testing::HasSubstr;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

// The entry's text is untidy on purpose: spaces surround most fields and the kind is capitalised.
// " Table " has to read as kTable, and the data class of two spaces as public, so letter case and
// outer spaces must not matter to the conversion.
TEST(ResourceEntryTest, Conversions) {
  capability::ResourceEntry e{.resource_id = "orders",
                              .kind = " Table ",
                              .locator = " db.orders ",
                              .data_class = "  ",
                              .owner = " ops ",
                              .residency = " eu "};
  base::Result<types::Resource> r = ResourceFromEntry(" t1 ", e);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->tenant_id, "t1");
  EXPECT_EQ(r->kind, types::ResourceKind::kTable);
  EXPECT_EQ(r->data_class, types::DataClassification::kPublic);
  EXPECT_EQ(r->locator, "db.orders");
  EXPECT_EQ(r->owner, "ops");
  EXPECT_EQ(r->residency, "eu");
  EXPECT_TRUE(r->created_at.IsZero());
  // The way back writes the fixed names, not the text that was entered: " Table " returns as
  // "table" and the blank data class as "public".
  capability::ResourceEntry back = EntryFromResource(*r);
  EXPECT_EQ(back.kind, "table");
  EXPECT_EQ(back.data_class, "public");
  // 20 lies past the thirteen kinds, so the number itself has to appear in the name.
  EXPECT_EQ(EntryFromResource({.kind = types::ResourceKind{20}}).kind, "unknown(20)");
  // The whole string is compared, so adding, renaming or reordering a kind means changing this
  // list too.
  EXPECT_EQ(ResourceKindVocabulary(),
            "bucket, table, queue, repo, site, mailbox, channel, number, mcp_server, graph, api, "
            "browser_profile, desktop");
}

// The messages also pin the order of the checks, because several entries break more than one rule
// and only the first broken rule is reported.
TEST(ResourceEntryTest, Refusals) {
  struct Case {
    capability::ResourceEntry entry;
    std::string message;
  };
  // The third entry has a bad data class and neither locator nor owner, yet the data class is what
  // is named. The fourth spells its class "PHI" and the message says phi, so the parsed name is
  // printed rather than the entered text.
  const Case cases[] = {
      {{.resource_id = " ", .kind = "bucket"},
       "a resource entry has no resource_id, so it can be neither reviewed nor referenced"},
      {{.resource_id = "r", .kind = "lake"},
       "resource \"r\": unknown resource kind \"lake\" (want one of bucket, table,"},
      {{.resource_id = "r", .kind = "bucket", .data_class = "secret"},
       "resource \"r\": data class \"secret\" is not public, internal, pii, phi or financial"},
      {{.resource_id = "r", .kind = "bucket", .data_class = "PHI", .owner = "o"},
       "resource \"r\" is phi data and names no locator; a resource holding PII, PHI or "
       "financial data must say where that data lives"},
      {{.resource_id = "r", .kind = "bucket", .owner = "o"},
       "resource \"r\" has no locator; the locator is what the owner reviews"},
      {{.resource_id = "r", .kind = "bucket", .locator = "x", .owner = " "},
       "resource \"r\" requires ResourceID, TenantID and Owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<types::Resource> r = ResourceFromEntry("t1", c.entry);
    ASSERT_FALSE(r.has_value());
    // Only the start is matched, because the text expected for "lake" stops partway through the
    // list of kinds.
    EXPECT_THAT(r.error().Message(), StartsWith(c.message));
  }
}

// The position in the message is the entry's index in the file: "a" at 0 converts, "b" at 1 does
// not, so the error reads "resources entry 1".
TEST(ResourceEntryTest, FromFileNamesTheFailingEntry) {
  capability::CapabilityFile file;
  // The values are positional: id, kind, locator, data class, owner, residency. All are strings
  // here, so a change in the order of the fields would still compile and put them in the wrong
  // places.
  file.resources.push_back({"a", "bucket", "s3://a", "public", "o", ""});
  file.resources.push_back({"b", "lake", "x", "public", "o", ""});
  base::Result<FileResources> r = ResourcesFromFile(file, "t1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              StartsWith("resources entry 1: resource \"b\": unknown resource kind \"lake\""));

  // Both entries now convert, but they share the id "a". The differing kind, queue against bucket,
  // does not help: the id alone makes them duplicates.
  file.resources[1] = {"a", "queue", "q", "public", "o", ""};
  base::Result<FileResources> dup = ResourcesFromFile(file, "t1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), resource::ErrDuplicate()));

  // With no entries to convert, the refusal can come only from the tenant, which is blank once
  // trimmed.
  capability::CapabilityFile empty;
  EXPECT_TRUE(base::Is(ResourcesFromFile(empty, " ").error(), resource::ErrInvalid()));
}

// Each test gets a fresh fixture and with it a fresh directory, so the registry file does not
// exist until the test or a command it runs writes it.
class ResourceCommandTest : public ::testing::Test {
 protected:
  std::string Registry() const { return dir_.Join("registry.json"); }
  Ran Add(const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"resource", "add", "--registry",    Registry(),
                                     "--tenant", "t1",  "--resource-id", id};
    if (extra.empty()) {
      extra = {"--kind",       "bucket",   "--locator", "s3://" + id,
               "--data-class", "internal", "--owner",   "ops"};
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunArgs(args);
  }
  // A file that cannot be read gives "", so a test comparing contents before and after must first
  // make sure the file is there.
  std::string File() const {
    base::Result<std::string> s = base::fs::ReadFile(Registry());
    return s ? *s : "";
  }
  base::testing::TempDir dir_;
};

// The ids are added as c, a, b, so the sorted order seen later cannot come from the order of the
// adds.
TEST_F(ResourceCommandTest, AddAndListKeepResourcesSorted) {
  Ran c = Add("c", {"--kind", "Table", "--locator", "db.c", "--data-class", "pii", "--owner", "dpo",
                    "--residency", "eu"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "registry:   " + Registry() +
                       "\n"
                       "tenant:     t1\n"
                       "registered: c (table, db.c, pii, owner dpo)\n"
                       "residency:  eu\n");
  ASSERT_EQ(Add("a").code, 0);
  ASSERT_EQ(Add("b").code, 0);
  const std::string file = File();
  // The quotes keep a letter inside another word from matching. A missing id is found at npos, the
  // largest position, so a missing "a" or "b" fails one of these two comparisons.
  EXPECT_LT(file.find("\"a\""), file.find("\"b\""));
  EXPECT_LT(file.find("\"b\""), file.find("\"c\""));
  // A registry that never held a capability still writes the key, with null as its value.
  EXPECT_THAT(file, HasSubstr("\"capabilities\": null,"));

  // The tenant " t1 " matches the recorded "t1" because it is trimmed for the comparison, while
  // the closing line of the list prints the flag just as it was typed, spaces included.
  Ran list = RunArgs({"resource", "list", "--registry", Registry(), "--tenant", " t1 "});
  ASSERT_EQ(list.code, 0) << list.err;
  // Each column is as wide as its longest cell plus two spaces, and a blank residency is shown as
  // "-".
  EXPECT_EQ(list.out,
            "RESOURCE_ID  KIND    LOCATOR  DATA CLASS  OWNER  RESIDENCY\n"
            "a            bucket  s3://a   internal    ops    -\n"
            "b            bucket  s3://b   internal    ops    -\n"
            "c            table   db.c     pii         dpo    eu\n"
            "resources: 3 registered in " +
                Registry() + " for tenant  t1 \n");
}

// The stored id is " a " with spaces, and adding "a" must still count as a repeat. Exit code 1
// stands for a clash with what the registry holds, 2 for flags that do not describe a valid
// resource.
TEST_F(ResourceCommandTest, AddRefusals) {
  ASSERT_TRUE(base::fs::WriteFile(Registry(), R"({"resources":[{"resource_id":" a ",)"
                                              R"("kind":"bucket","locator":"x",)"
                                              R"("data_class":"public","owner":"o"}]})")
                  .has_value());
  const std::string before = File();
  const std::string p = "tevuctl resource add: ";
  struct Case {
    std::string id;
    std::vector<std::string> flags;
    int code;
    std::string err;
  };
  // The first case gives no flags, so Add fills in valid ones and the repeated id is the only
  // thing wrong. The last leaves out --data-class altogether, which fails the required check
  // before any resource is built.
  const Case cases[] = {
      {"a",
       {},
       1,
       p + "resource \"a\" is already registered in " + Registry() +
           "; a change must be reviewed as a change, not overwritten\n"},
      {"b",
       {"--kind", "bucket", "--data-class", "pii", "--owner", "o"},
       2,
       p + "resource \"b\" is pii data and names no locator"},
      {"b",
       {"--kind", "bucket", "--data-class", "public", "--owner", "o"},
       2,
       p + "resource \"b\" has no locator"},
      {"b",
       {"--kind", "lake", "--locator", "x", "--data-class", "public", "--owner", "o"},
       2,
       p + "resource \"b\": unknown resource kind \"lake\""},
      {"b",
       {"--kind", "bucket", "--locator", "x", "--owner", "o"},
       2,
       p + "--registry, --tenant, --resource-id, --kind, --data-class and --owner are required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = Add(c.id, c.flags);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, StartsWith(c.err));
    // A refused add must leave the file byte for byte as it was. One reading taken before the loop
    // serves for every case, since none of them may write.
    EXPECT_EQ(File(), before);
  }
  // Blank data class passes the required check and reads as public.
  Ran blank =
      Add("b", {"--kind", "bucket", "--locator", "x", "--data-class", "  ", "--owner", "o"});
  // This add succeeds and changes the file, so it has to come after the loop; before it, the cases
  // for "b" would meet an id already taken.
  EXPECT_EQ(blank.code, 0) << blank.err;
  EXPECT_THAT(blank.out, HasSubstr("registered: b (bucket, x, public, owner o)\n"));
}

// The first add records its tenant in the file, and from then on both add and list check the
// tenant against that record.
TEST_F(ResourceCommandTest, ARegistryHoldsOneTenantsResources) {
  // The fixture's Add always uses tenant t1, so this test needs a helper that takes the tenant.
  auto add = [&](const std::string& tenant, const std::string& id) {
    return RunArgs({"resource", "add", "--registry", Registry(), "--tenant", tenant,
                    "--resource-id", id, "--kind", "bucket", "--locator", "s3://" + id,
                    "--data-class", "internal", "--owner", "ops"});
  };
  auto list = [&](const std::string& tenant) {
    return RunArgs({"resource", "list", "--registry", Registry(), "--tenant", tenant});
  };
  ASSERT_EQ(add(" acme ", "a").code, 0);
  // The trimmed name is what gets recorded: " acme " is stored as "acme".
  EXPECT_THAT(File(), HasSubstr("\"capabilities\": null,\n  \"tenant_id\": \"acme\",\n"));
  const std::string before = File();
  // The id "b" is not in the file yet, so the refusal can only be about the tenant, not about a
  // repeated id.
  Ran other = add("other", "b");
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "tevuctl resource add: registry " + Registry() +
                           " holds the resources of tenant \"acme\", not \"other\"; a registry "
                           "is one tenant's register, so another tenant's resources belong in a "
                           "registry of their own\n");
  EXPECT_EQ(File(), before);

  // Nothing goes to the output and the exit code is 1, so a list for the wrong tenant cannot be
  // taken for an empty one.
  Ran wrong = list("other");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "tevuctl resource list: the registry holds the resources of tenant \"acme\", not "
            "\"other\"\n");
  Ran mine = list("acme");
  ASSERT_EQ(mine.code, 0) << mine.err;
  EXPECT_THAT(mine.out, HasSubstr("resources: 1 registered in "));

  // A capability registration rewrites the file and keeps whose resources it holds.
  Ran cap = RunArgs({"capability", "add",        "--registry",
                     Registry(),   "--id",       "crm",
                     "--version",  "1.0.0",      "--kind",
                     "tool",       "--tier",     "R1",
                     "--owner",    "ops",        "--actions",
                     "read",       "--endpoint", "https://crm.example/api",
                     "--egress",   "crm.example"});
  ASSERT_EQ(cap.code, 0) << cap.err;
  // If the capability command had dropped tenant_id, this add would claim the file for "other" and
  // succeed.
  EXPECT_EQ(add("other", "b").code, 1);
  EXPECT_EQ(add("acme", "b").code, 0);
}

// With no tenant recorded there is nothing to contradict, so a list for any tenant works. Listing
// must not claim the file; only an add does.
TEST_F(ResourceCommandTest, AFileWithoutItsTenantTakesTheNextAddsTenant) {
  ASSERT_TRUE(base::fs::WriteFile(Registry(), R"({"resources":[{"resource_id":"a",)"
                                              R"("kind":"bucket","locator":"x",)"
                                              R"("data_class":"public","owner":"o"}]})")
                  .has_value());
  // Had this list recorded t9, the add for t1 that follows would be refused.
  EXPECT_EQ(RunArgs({"resource", "list", "--registry", Registry(), "--tenant", "t9"}).code, 0);
  ASSERT_EQ(Add("b").code, 0);
  EXPECT_THAT(File(), HasSubstr("\"tenant_id\": \"t1\""));
  // The same list now fails, because the entry "a" that was already in the file has come to belong
  // to t1 with the claim.
  EXPECT_EQ(RunArgs({"resource", "list", "--registry", Registry(), "--tenant", "t9"}).code, 1);
}

// A registry that does not exist is an error, whereas one that exists and holds no resources is an
// empty list with exit code 0.
TEST_F(ResourceCommandTest, ListEdges) {
  Ran absent = RunArgs({"resource", "list", "--registry", Registry(), "--tenant", "t1"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_THAT(absent.err, StartsWith("tevuctl resource list: read registry "));

  ASSERT_TRUE(base::fs::WriteFile(Registry(), R"({"capabilities":[]})").has_value());
  Ran empty = RunArgs({"resource", "list", "--registry", Registry(), "--tenant", "t1"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out,
            "no resources registered in " + Registry() + " for tenant t1\nresources: 0\n");

  ASSERT_TRUE(
      base::fs::WriteFile(
          Registry(),
          R"({"resources":[)"
          R"({"resource_id":"a","kind":"bucket","locator":"x","data_class":"public","owner":"o"},)"
          R"({"resource_id":"b","kind":"lake","locator":"x","data_class":"public","owner":"o"}]})")
          .has_value());
  // One entry that does not convert fails the whole list; the valid "a" before it is not listed on
  // its own.
  Ran bad = RunArgs({"resource", "list", "--registry", Registry(), "--tenant", "t1"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("tevuctl resource list: resources entry 1: resource \"b\": "
                                  "unknown resource kind \"lake\""));

  // "help" is no action of this family, so it is refused like any unknown word, with the usage
  // code 2.
  Ran help = RunArgs({"resource", "help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.err, "tevuctl resource: unknown action \"help\" (expected add or list)\n");
  EXPECT_EQ(RunArgs({"resource"}).err, "tevuctl resource: expected add or list\n");
  Ran missing = RunArgs({"resource", "list", "--registry", Registry()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tevuctl resource list: --registry and --tenant are required\n");
}

// A resource registration is written, read back and refused as a repeat
// wholly through the command's file system: here one held in memory, with
// nothing reaching the disk.
TEST(ResourceOnMemoryTest, AddAndListGoThroughTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/reg", 0700).has_value());
  const std::string registry = "/reg/registry.json";
  // Every command here shares `mem`, so the list reads what the add wrote.
  auto run = [&](const std::vector<std::string>& args) { return testing::RunArgs(args, "", mem); };
  const std::vector<std::string> add = {"resource",     "add",      "--registry",    registry,
                                        "--tenant",     "t1",       "--resource-id", "a",
                                        "--kind",       "bucket",   "--locator",     "s3://a",
                                        "--data-class", "internal", "--owner",       "ops"};
  Ran added = run(add);
  ASSERT_EQ(added.code, 0) << added.err;
  const std::optional<std::string> written = mem.Contents(registry);
  ASSERT_TRUE(written.has_value());
  EXPECT_THAT(*written, HasSubstr("\"tenant_id\": \"t1\""));
  EXPECT_THAT(*written, HasSubstr("\"resource_id\": \"a\""));
  // This asks the real disk, so it also relies on the machine having no /reg of its own.
  EXPECT_FALSE(base::fs::Lstat("/reg").has_value());

  Ran listed = run({"resource", "list", "--registry", registry, "--tenant", "t1"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "RESOURCE_ID  KIND    LOCATOR  DATA CLASS  OWNER  RESIDENCY\n"
            "a            bucket  s3://a   internal    ops    -\n"
            "resources: 1 registered in /reg/registry.json for tenant t1\n");

  // The arguments are exactly those of the first add, so the repeat can be noticed only by reading
  // the registry back from memory.
  Ran again = run(add);
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("resource \"a\" is already registered in " + registry));
  // The contents kept after the first add must still match: the refusal came before any write.
  EXPECT_EQ(mem.Contents(registry), written);
}

}  // namespace
}  // namespace tevu::tevuctl::resource
