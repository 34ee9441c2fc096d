/*
 * Runs the registry file's load, save and version listing against a temporary directory, and once
 * more against a file system held in memory. A test usually puts bytes at the path, loads them
 * into a CapabilityFile, disturbs the file, the lock or the file system, saves, and then compares
 * the bytes left behind and the refusal. What ties a load to a later save is loaded_sum: the load
 * sets it, the save compares it with the file as it then stands, and a successful save moves it to
 * the bytes just written. Refusal texts are compared literally, so rewording a message in the
 * library means changing it here too. The last test runs its writer in a child process and kills
 * it, so the child role and that test must agree on the role's arguments.
 */
#include "internal/capability/registry_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::capability {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A registry as capability add and resource add write it: every kind of
// value, HTML-sensitive characters, a regulated resource, and an entry whose
// source is longer than a page.
const std::string kGolden = R"({
  "schema": "tevu/capability-registry-file/1",
  "capabilities": [
    {
      "capability_id": "pay",
      "version": "1.10.0",
      "kind": "tool",
      "risk_tier": "R3",
      "owner": "finance \u003cops\u003e \u0026 co",
      "source": "operator",
      "data_class": "financial",
      "cost_ceiling_usd": 0.25,
      "egress_allowlist": [
        "api.example.com"
      ],
      "endpoint": "https://api.example.com/v1/pay",
      "method": "POST",
      "requires_review": true,
      "secret_ref_id": "sr_pay",
      "inject": "header",
      "inject_name": "Authorization",
      "custody": "customer_vault",
      "connector": "http",
      "actions": [
        "pay",
        "read"
      ],
      "resource_id": "ledger",
      "result_mode": "rendezvous",
      "result_resource_id": "drop",
      "registered_at": "2026-01-02T03:04:05.123456789Z"
    },
    {
      "capability_id": "summarise",
      "version": "0.1.0-rc.1+b7",
      "kind": "skill",
      "risk_tier": "R0",
      "owner": "docs",
      "egress_allowlist": [],
      "registered_at": "0001-01-01T00:00:00Z"
    }
  ],
  "resources": [
    {
      "resource_id": "drop",
      "kind": "bucket",
      "locator": "s3://drop",
      "data_class": "internal",
      "owner": "ops"
    },
    {
      "resource_id": "ledger",
      "kind": "table",
      "locator": "db.ledger",
      "data_class": "financial",
      "owner": "finance",
      "residency": "eu\u2028north"
    }
  ]
}
)";

// Gives a test a directory of its own, so the registry, its "store.lock" and its temporary files
// from one test are not seen by another. No registry exists at Path() until a test writes or saves
// one.
class RegistryFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("registry.json"); }
  // Writes straight to the path, without the lock and the staleness check of a save. Tests
  // therefore use it both to set up a file and to play another writer who changes it behind a
  // loaded CapabilityFile. The assertion ends only this helper when it fails, not the test that
  // called it.
  void Put(const std::string& content) {
    ASSERT_TRUE(base::fs::WriteFile(Path(), content).has_value());
  }
  // A failed read comes back as the error text in angle brackets, so a comparison with the
  // expected content fails and shows the reason in the same line.
  std::string Get() const {
    base::Result<std::string> s = base::fs::ReadFile(Path());
    return s ? *s : "<" + s.error().Message() + ">";
  }
  // Names of temporary registries still in the directory; empty is what a finished or refused save
  // should leave. "store.lock" is not counted, since it stays after a save.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir_.path());
    // The function returns a value, where a fatal gtest assertion does not compile, hence a
    // non-fatal check followed by an early return.
    EXPECT_TRUE(entries.has_value());
    if (!entries) return out;
    for (const base::fs::DirEntry& e : *entries) {
      if (e.name.starts_with(".tevu-registry-")) out.push_back(e.name);
    }
    return out;
  }
  base::testing::TempDir dir_;
};

TEST_F(RegistryFileTest, GoldenDocumentRoundTripsByteForByte) {
  Put(kGolden);
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->capabilities.size(), 2u);
  // The file holds the six characters of the escape, the loaded string the decoded U+2028
  // character. The comparison with the golden text below then needs the writer to escape it again.
  EXPECT_EQ(f->resources[1].residency, "eu\u2028north");
  // Encoding is compared before anything is saved, so a mismatch here points at the codec and one
  // after the save at the file replacement.
  base::Result<std::string> again = MarshalCapabilityFile(*f);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, kGolden);
  // The file still has the bytes that were loaded, so the save is not stale although it rewrites
  // identical content.
  ASSERT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
  EXPECT_EQ(Get(), kGolden);
}

// Keys are matched without regard to case on reading ("CAPABILITY_ID") and written in their
// canonical spelling. The absent egress_allowlist comes out as null, whereas the empty list in the
// golden document stays [].
TEST_F(RegistryFileTest, SaveWritesKnownKeysInOrderAndDropsUnknownOnes) {
  Put(R"({"Capabilities":[{"version":"1","CAPABILITY_ID":"x","kind":"skill","risk_tier":"R0",)"
      R"("owner":"o","extra":1,"registered_at":"2026-01-02T03:04:05+02:00"}],"note":"dropped"})");
  // The document has no schema; its "Capabilities" key is enough for the load to take it as a
  // registry.
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
  // The schema is added and the time keeps the offset it was read with.
  EXPECT_EQ(Get(), R"({
  "schema": "tevu/capability-registry-file/1",
  "capabilities": [
    {
      "capability_id": "x",
      "version": "1",
      "kind": "skill",
      "risk_tier": "R0",
      "owner": "o",
      "egress_allowlist": null,
      "registered_at": "2026-01-02T03:04:05+02:00"
    }
  ]
}
)");
}

// The same missing path is an error or an empty file depending on create_if_missing alone.
TEST_F(RegistryFileTest, MissingFile) {
  base::Result<CapabilityFile> strict = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(),
            "read registry " + Path() + ": open " + Path() + ": no such file or directory");

  base::Result<CapabilityFile> created = LoadCapabilityFile(Path(), true, fsutil::RealFileSystem());
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(base::fs::Stat(Path()).has_value());  // nothing on disk yet
  // An empty sum records that there was no file at load time. The save below may create the file
  // because the path is still missing then.
  EXPECT_EQ(created->loaded_sum, "");
  // A file first written by a resource registration has no capability list.
  created->resources.push_back({"r1", "bucket", "s3://b", "public", "ops", ""});
  ASSERT_TRUE(SaveCapabilityFile(Path(), *created, fsutil::RealFileSystem()).has_value());
  EXPECT_THAT(Get(), HasSubstr("\"capabilities\": null,\n"));
  EXPECT_EQ(base::testing::PermissionsOf(Path()), 0600u);
  base::Result<CapabilityFile> again = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // Size alone would not tell null from []; is_nil checks that the absence of a list survives
  // being written and read back.
  EXPECT_TRUE(again->capabilities.is_nil());
}

// A refusal at load matters because a save replaces the whole file: a document of another kind
// read as an empty registry would be overwritten by it. The last case has a valid entry first and
// a broken one second, so the reported index is 1, counted from 0.
TEST_F(RegistryFileTest, LoadRefusals) {
  const std::string entry =
      R"({"capability_id":"a","version":"1","kind":"tool","risk_tier":"R0","owner":"o"})";
  struct Case {
    std::string content;
    std::string message;  // after "registry PATH "
  };
  const Case cases[] = {
      {" \n\t ", "is empty"},
      {"{", "is not valid JSON: unexpected end of JSON input"},
      {"[]", "is not valid JSON: json: cannot unmarshal array into"},
      // Read as an empty registry, each would be replaced by the next save.
      {"{}",
       "is not a capability registry: it lacks its \"schema\" "
       "\"tevu/capability-registry-file/1\" and a key \"capabilities\" or \"resources\""},
      {R"({"version":1,"tenant_id":"acme","entries":null})",
       "looks like a custody secrets file, not a capability registry"},
      {R"({"version":1,"tenant_id":"acme","updated_at":"2026-03-01T09:00:00Z","role_mapping":{},)"
       R"("actors":null})",
       "looks like an operator register, not a capability registry"},
      {R"({"version":1,"capabilities":[{"capability_id":"a","version":"1","kind":"tool",)"
       R"("risk_tier":3,"owner":"o"}]})",
       "looks like a daemon custody file, not a capability registry"},
      {R"({"schema":"tevu/rail-evidence/1","evidence":[]})",
       "looks like a rail evidence file, not a capability registry"},
      {R"({"capabilities":{}})", "is not valid JSON: json: cannot unmarshal object into"},
      {R"({"schema":"tevu/capability-registry-file/2"})",
       "has schema \"tevu/capability-registry-file/2\", want \"tevu/capability-registry-file/1\""},
      {R"({"capabilities":[)" + entry + R"(,{"capability_id":"b","version":"1","kind":"tool"}]})",
       "entry 1: capability \"b\" version \"1\": types: invalid risk tier \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(c.content);
    // Passing true shows that create_if_missing covers only a missing file: a blank one that
    // exists is still refused.
    base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), true, fsutil::RealFileSystem());
    ASSERT_FALSE(f.has_value());
    // Only the start is compared, because some of the JSON errors go on with details that the
    // table leaves out.
    EXPECT_THAT(f.error().Message(), StartsWith("registry " + Path() + " " + c.message));
  }
}

// Files without a schema remain loadable when they carry "capabilities" or "resources". The
// resource here has nothing but an id and still loads, as resources are not validated on load; a
// capability entry that bare would be refused.
TEST_F(RegistryFileTest, LoadsWhatEarlierWritersWrote) {
  const std::string entry =
      R"({"capability_id":"a","version":"1","kind":"tool","risk_tier":"R0","owner":"o"})";
  struct Case {
    std::string content;
    size_t capabilities;
    size_t resources;
  };
  const Case cases[] = {
      {"{\n  \"schema\": \"tevu/capability-registry-file/1\",\n  \"capabilities\": null\n}\n", 0,
       0},
      {R"({"capabilities":[)" + entry + "]}", 1, 0},
      {R"({"capabilities":null,"resources":[{"resource_id":"r1"}]})", 0, 1},
      {R"({"resources":[{"resource_id":"r1"}]})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(c.content);
    base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->capabilities.size(), c.capabilities);
    EXPECT_EQ(f->resources.size(), c.resources);
  }
}

// The mark the loader asks for is the schema the save writes.
TEST_F(RegistryFileTest, VersionsFromFileListAndRefuseAsTheRegistryDoes) {
  auto entry = [](std::string id, std::string version) {
    return "{\"capability_id\": \"" + id + "\", \"version\": \"" + version +
           "\", \"kind\": \"tool\", \"risk_tier\": \"R0\", \"owner\": \"o\"}";
  };
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> want;  // id@version in order, or the refusal
  };
  // The second case shows the order: ids ascending, and within an id the highest version first, by
  // number and not by text, so 1.10.0 precedes 1.9.0, and "x", which is no such version, comes
  // last. The last case has two faults; entries are registered in file order, so the id with two
  // '@' is reported and the repeat after it is never reached.
  const Case cases[] = {
      {"in order", {entry("a", "1.0.0"), entry("b", "1.0.0")}, {"a@1.0.0", "b@1.0.0"}},
      {"out of order, best version first",
       {entry("b", "x"), entry("a", "1.9.0"), entry("b", "1.10.0"), entry("a", "1.10.0"),
        entry("b", "1.9.0")},
       {"a@1.10.0", "a@1.9.0", "b@1.10.0", "b@1.9.0", "b@x"}},
      {"a repeat",
       {entry("a", "1"), entry("b", "1"), entry("a", "1")},
       {"registry " + Path() +
        ": capability: duplicate capability version: a@1 is already "
        "registered"}},
      {"two at signs before a repeat",
       {entry("a", "1"), entry("x@y@z", "1"), entry("a", "1")},
       {"registry " + Path() +
        ": capability: register \"x@y@z\": a capability id or scope may carry at most one '@' "
        "(found 2); the registry splits a pin at the last '@' and the gateway at the first, and "
        "the two agree only up to one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("{\"capabilities\": [" + base::text::Join(c.entries, ", ") + "]}");
    base::Result<FileRegistry> reg = RegistryFromFile(Path(), fsutil::RealFileSystem());
    base::Result<FileVersions> versions = VersionsFromFile(Path(), fsutil::RealFileSystem());
    // Both functions must accept or refuse together; the branch below relies on this when it reads
    // the error of both.
    ASSERT_EQ(reg.has_value(), versions.has_value());
    if (!reg) {
      EXPECT_EQ(versions.error().Message(), reg.error().Message());
      // A refusal is expected as a one-element list, so the message is wrapped in a vector to
      // compare it with the same field that holds the ids on success.
      EXPECT_EQ(std::vector<std::string>{versions.error().Message()}, c.want);
      continue;
    }
    std::vector<std::string> listed, got;
    for (const types::Capability& v : reg->capabilities) {
      listed.push_back(v.capability_id + "@" + v.version);
    }
    for (const types::Capability& v : versions->capabilities) {
      got.push_back(v.capability_id + "@" + v.version);
    }
    EXPECT_EQ(listed, c.want);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(versions->file.loaded_sum, reg->file.loaded_sum);
  }
}

// Uses no file: the marshalled bytes go directly to the kind detection. A registry without a
// single entry is the hardest case, as it must be recognised by its keys alone.
TEST(RegistryFileKindTest, WhatASaveWritesLooksLikeARegistry) {
  CapabilityFile empty{.schema = std::string(kCapabilityFileSchema)};
  base::Result<std::string> bytes = MarshalCapabilityFile(empty);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(fsutil::LooksLike(*bytes), fsutil::DocumentKind::kCapabilityRegistry);
  // The schema that fsutil ties to this kind and the one written here have to stay the same
  // string; changing one without the other fails here.
  EXPECT_EQ(fsutil::DocumentKindSchema(fsutil::DocumentKind::kCapabilityRegistry),
            kCapabilityFileSchema);
}

TEST_F(RegistryFileTest, OversizedFileIsRefusedNotReadWhole) {
  base::Result<base::fs::File> f =
      base::fs::File::Open(Path(), base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600);
  ASSERT_TRUE(f.has_value());
  // Growing the empty file by truncation sets its size without the test writing 64 MiB of data.
  // One byte above the limit of 64 << 20 = 67108864 is the smallest size that is refused.
  ASSERT_TRUE(f->Truncate(static_cast<int64_t>(kMaxCapabilityFileBytes) + 1).has_value());
  ASSERT_TRUE(f->Close().has_value());
  base::Result<CapabilityFile> loaded = LoadCapabilityFile(Path(), true, fsutil::RealFileSystem());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(),
            "read registry " + Path() + ": file is larger than 67108864 bytes");
}

// Covers three ways a snapshot goes stale: the bytes changed, the file vanished, or a file
// appeared where there was none. In each the save must leave the path exactly as the other writer
// left it.
TEST_F(RegistryFileTest, StaleSavesAreRefusedAndTheOtherWriterKept) {
  Put(kGolden);
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value());

  // Changed by one byte.
  std::string other = kGolden;
  // Turns 0.25 into 1.25. The length stays the same, so a check by file size would miss the
  // change; only the content tells.
  other[other.find("0.25")] = '1';
  Put(other);
  base::Result<void> changed = SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Message(), "registry " + Path() +
                                           " changed since it was read; refusing to overwrite a "
                                           "concurrent update");
  EXPECT_EQ(Get(), other);

  // Removed.
  ASSERT_TRUE(base::fs::Remove(Path()).has_value());
  // The same CapabilityFile is used after a refused save: its sum still names the golden bytes,
  // and a missing file now gives the refusal for removal, not the one for a change.
  base::Result<void> removed = SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(),
            "registry " + Path() +
                " was removed since it was read; refusing to recreate it from a stale snapshot");
  // A refused save must not bring the file back, or the other writer's removal would be undone.
  EXPECT_FALSE(base::fs::Stat(Path()).has_value());

  // Missing when loaded, created by someone else before the save.
  base::Result<CapabilityFile> fresh = LoadCapabilityFile(Path(), true, fsutil::RealFileSystem());
  ASSERT_TRUE(fresh.has_value());
  // The load found no file, so its sum is empty; any file at the path by the time of the save
  // counts as a change, even one that holds a valid registry.
  Put(kGolden);
  base::Result<void> created = SaveCapabilityFile(Path(), *fresh, fsutil::RealFileSystem());
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("changed since it was read"));
  EXPECT_EQ(Get(), kGolden);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RegistryFileTest, SecondWriterIsRefusedAtOnce) {
  Put(kGolden);
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value());
  // Another writer holds the directory's lock (a handle of its own).
  base::Result<base::fs::File> holder = base::fs::File::Open(
      dir_.Join("store.lock"), base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate, 0600);
  ASSERT_TRUE(holder.has_value());
  // The lock belongs to the open handle, not to the process, so one test process can be both the
  // holder and the refused writer.
  ASSERT_TRUE(flock::LockExclusive(*holder).has_value());
  base::Result<void> r = SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "tevuctl: registry directory " + dir_.path() + " is already open by another writer");
  EXPECT_EQ(Get(), kGolden);
  // Released, the same save goes through.
  ASSERT_TRUE(holder->Close().has_value());
  // The refused attempt changed neither the file nor the loaded sum, so the save can be repeated
  // without loading again.
  EXPECT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
}

// The lock file is never opened through a link: a planted one fails the save
// and its target is neither created nor written.
TEST_F(RegistryFileTest, PlantedLockLinkIsRefusedAndItsTargetLeftAlone) {
  Put(kGolden);
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value());
  // The extra entry makes the content differ from the golden bytes. Without it, a save that
  // wrongly went through would write the same file and the comparison below would not notice.
  f->capabilities.push_back(
      {.capability_id = "a", .version = "1", .kind = "tool", .risk_tier = "R0", .owner = "o"});
  base::testing::TempDir outside;
  const std::string existing = outside.Join("existing");
  ASSERT_TRUE(base::fs::WriteFile(existing, "kept\n", 0600));
  const std::string dangling = outside.Join("created");
  const std::string lock = dir_.Join("store.lock");
  // The dangling target would show a lock opened with creation through the link, the existing one
  // a lock that opens and alters a file elsewhere. Both must end in the same refusal.
  for (const std::string& target : {dangling, existing}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(base::fs::Symlink(target, lock).has_value());
    base::Result<void> r = SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "tevuctl: open store lock " + lock + ": open " + lock + ": not a regular file");
    EXPECT_EQ(Get(), kGolden);
    // Removes the link, not its target, so that the next round can plant its own under the same
    // name.
    ASSERT_TRUE(base::fs::Remove(lock).has_value());
  }
  // Lstat would also find a link at this name, so a failure means that nothing at all was created
  // there.
  EXPECT_FALSE(base::fs::Lstat(dangling).has_value());
  EXPECT_EQ(*base::fs::ReadFile(existing), "kept\n");
  EXPECT_TRUE(Leftovers().empty());
}

// The first save has to move loaded_sum from empty to the sum of what it wrote. If it did not, the
// second would take this command's own write for a concurrent change and refuse it.
TEST_F(RegistryFileTest, SameInMemoryFileSavesTwice) {
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), true, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value());
  f->capabilities.push_back(
      {.capability_id = "a", .version = "1", .kind = "tool", .risk_tier = "R0", .owner = "o"});
  ASSERT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
  f->capabilities.push_back(
      {.capability_id = "b", .version = "1", .kind = "tool", .risk_tier = "R0", .owner = "o"});
  ASSERT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
  EXPECT_EQ(LoadCapabilityFile(Path(), false, fsutil::RealFileSystem())->capabilities.size(), 2u);
}

TEST_F(RegistryFileTest, SaveIntoMissingDirectory) {
  CapabilityFile f;
  const std::string path = dir_.Join("nope/registry.json");
  base::Result<void> r = SaveCapabilityFile(path, f, fsutil::RealFileSystem());
  ASSERT_FALSE(r.has_value());
  // The lock is opened before the registry is looked at, so a missing directory shows up as a
  // failure to open the lock, not as one to read or write the registry.
  EXPECT_THAT(r.error().Message(),
              StartsWith("tevuctl: open store lock " + dir_.Join("nope/store.lock") + ": "));
  // A save creates files in the directory but never the directory itself.
  EXPECT_FALSE(base::fs::Stat(dir_.Join("nope")).has_value());
}

// Breaks one step of the replacement per round: creating, writing, flushing, closing, setting the
// mode and renaming. Up to the rename the old file is untouched, so each failure must leave it
// whole and remove the temporary file.
TEST_F(RegistryFileTest, WriteFailuresLeaveTheFileAndNoTemporary) {
  using fsutil::testing::Op;
  // The save reads the registry through the same file system before it
  // writes: `skip` lets that read's open and close through.
  struct Case {
    Op op;
    int skip;
    std::string message;
  };
  // A skip of 1 makes the second such operation fail. With 0, the open fault would hit the
  // staleness read and be reported as "read registry" instead of "create temporary registry".
  const Case cases[] = {
      {Op::kOpen, 1, "create temporary registry: open "},
      {Op::kWrite, 0, "write temporary registry: write "},
      {Op::kSync, 0, "flush temporary registry: sync "},
      {Op::kClose, 1, "close temporary registry: close "},
      {Op::kChmod, 0, "set registry permissions: chmod "},
      {Op::kRename, 0, "replace registry " + Path() + ": rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Put(kGolden);
    base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
    ASSERT_TRUE(f.has_value());
    // Makes the content to be saved differ from the file, so an accidental replacement is visible,
    // and so is the successful retry, which leaves out the "resources" key.
    f->resources.clear();
    // A new faulty file system for each round, so no fault or count carries over to the next case.
    fsutil::testing::FaultFileSystem fs;
    fs.Fail(c.op, "", EIO, c.skip);
    base::Result<void> r = SaveCapabilityFile(Path(), *f, fs);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith(c.message));
    EXPECT_EQ(Get(), kGolden);
    EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
    // The failed save must keep the sum of the file as loaded; the retry below is accepted only
    // because it still matches the bytes on disk.
    EXPECT_NE(f->loaded_sum, "");
    // The in-memory file can still be saved once the fault clears.
    ASSERT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
    EXPECT_THAT(Get(), ::testing::Not(HasSubstr("\"resources\"")));
  }
}

TEST_F(RegistryFileTest, ChangeBehindASymbolicLinkIsStale) {
  // The check reads through the link the operator named.
  const std::string target = dir_.Join("real.json");
  ASSERT_TRUE(base::fs::WriteFile(target, kGolden).has_value());
  ASSERT_TRUE(base::fs::Symlink(target, Path()).has_value());
  base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), false, fsutil::RealFileSystem());
  ASSERT_TRUE(f.has_value());
  // A trailing space leaves the JSON's meaning as it was, yet the save must refuse: staleness is
  // judged by bytes, not by parsed content. The write goes to the target, so the link itself has
  // not changed.
  ASSERT_TRUE(base::fs::WriteFile(target, kGolden + " ").has_value());
  EXPECT_THAT(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).error().Message(),
              HasSubstr("changed since it was read"));
}

// A load and a save make every file operation through the file system they
// are given, the lock, the staleness check and the clearing of leftovers
// included: the registry lives wholly in memory, and a failed save there
// leaves the previous file as it was.
TEST(RegistryFileOnMemoryTest, SavesReloadsAndKeepsTheOldFileOnFailure) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/reg", 0700).has_value());
  const std::string path = "/reg/registry.json";
  const std::string leftover = "/reg/.tevu-registry-17.tmp";
  // Puts a file under the name pattern that a killed writer leaves behind. The first save below
  // must clear it while it holds the lock.
  ASSERT_TRUE(fsutil::ReplaceFile(leftover, "torn", {}, mem).has_value());

  base::Result<CapabilityFile> f = LoadCapabilityFile(path, true, mem);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  f->capabilities.push_back(
      {.capability_id = "a", .version = "1", .kind = "tool", .risk_tier = "R0", .owner = "o"});
  ASSERT_TRUE(SaveCapabilityFile(path, *f, mem).has_value());
  const std::string first = *MarshalCapabilityFile(*f);
  EXPECT_EQ(mem.Contents(path), first);
  // The lock file was created in memory too, and it remains after the save has let the lock go.
  EXPECT_TRUE(mem.Contents("/reg/store.lock").has_value());
  EXPECT_FALSE(mem.Contents(leftover).has_value());
  EXPECT_FALSE(base::fs::Lstat("/reg").has_value());  // nothing reached the disk

  base::Result<CapabilityFile> again = LoadCapabilityFile(path, false, mem);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The sum set by a save and the one computed by a load of the same bytes must agree, or a file
  // just saved and loaded again would differ in staleness.
  EXPECT_EQ(again->loaded_sum, f->loaded_sum);
  base::Result<FileRegistry> reg = RegistryFromFile(path, mem);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  ASSERT_EQ(reg->capabilities.size(), 1u);
  EXPECT_EQ(reg->capabilities[0].capability_id, "a");

  // Wraps the same memory, so operations that are not made to fail act on the registry already
  // there.
  fsutil::testing::FaultFileSystem faulty(mem);
  // The rename comes after the temporary file is complete, so this failure also checks that a
  // fully written one is removed.
  faulty.Fail(fsutil::testing::Op::kRename, "", EIO);
  again->capabilities.push_back(
      {.capability_id = "b", .version = "1", .kind = "tool", .risk_tier = "R0", .owner = "o"});
  base::Result<void> failed = SaveCapabilityFile(path, *again, faulty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), StartsWith("replace registry " + path + ": rename "));
  EXPECT_EQ(mem.Contents(path), first);
  base::Result<std::vector<base::fs::DirEntry>> entries = mem.ReadDir("/reg");
  ASSERT_TRUE(entries.has_value());
  for (const base::fs::DirEntry& e : *entries) EXPECT_FALSE(e.name.starts_with(".tevu-registry-"));

  // The file changed under the in-memory copy is refused in memory too.
  ASSERT_TRUE(fsutil::ReplaceFile(path, first + " ", {}, mem).has_value());
  // After the failed save, `again` still carries the sum of `first`; the one added space makes it
  // stale, and the other writer's bytes stay.
  base::Result<void> stale = SaveCapabilityFile(path, *again, mem);
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error().Message(), HasSubstr("changed since it was read"));
  EXPECT_EQ(mem.Contents(path), first + " ");
}

// Adds version after version of capability `args[1]` to the registry file
// `args[0]` until killed, with entries longer than a page, reporting each
// finished save.
TEVU_CHILD_ROLE(SaveRegistryForever) {
  // 6000 bytes exceed a common 4096-byte page, so an entry does not fit into one and a kill has a
  // chance to land in the middle of a write.
  const std::string page_sized(6000, 's');
  for (int n = 0;; ++n) {
    // Loading anew on each pass makes the child go through the full cycle of load and save. The
    // first pass may find no file, hence create_if_missing.
    base::Result<CapabilityFile> f = LoadCapabilityFile(args[0], true, fsutil::RealFileSystem());
    // Exit codes 3 and 4 tell a failed load from a failed save; the parent prints the code when
    // the writer ends by itself.
    if (!f) return 3;
    f->capabilities.push_back({.capability_id = args[1],
                               .version = std::to_string(n) + ".0.0",
                               .kind = "skill",
                               .risk_tier = "R0",
                               .owner = "o",
                               .source = page_sized});
    if (!SaveCapabilityFile(args[0], *f, fsutil::RealFileSystem())) return 4;
    // Reported only after the save returned, so a report the parent receives stands for a
    // registration that is already in the file.
    base::testing::ReportProgress();
  }
}

// A writer killed at any moment of its saves leaves a registry that loads,
// holding a prefix of its registrations, and a directory the next writer can
// save into.
TEST_F(RegistryFileTest, KilledWriterLeavesALoadableRegistry) {
  // The fixed seed repeats the sequence of delays, but where in a save the kill lands still
  // depends on the machine's timing.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(2, 40);
  size_t seen = 0;
  // The rounds share one registry, so each writer continues the file its killed predecessor left.
  // The id differs per round ("c0", "c1"), because version numbers start again at 0.0.0 and would
  // otherwise repeat.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("SaveRegistryForever",
                                         {Path(), "c" + std::to_string(round)});
    // The kill lands during a later save, however slow the machine is.
    const bool saved = progress.Await();
    if (saved) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    // Checked before the kill status: a writer that never saved most likely stopped on an error,
    // and its exit code says which step failed.
    ASSERT_TRUE(saved) << "writer ended before its first save: " << exit.exit_code;
    ASSERT_TRUE(exit.killed) << "writer stopped by itself: " << exit.exit_code;

    base::Result<CapabilityFile> f = LoadCapabilityFile(Path(), true, fsutil::RealFileSystem());
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    // Never fewer registrations than before this writer started.
    EXPECT_GE(f->capabilities.size(), seen);
    seen = f->capabilities.size();
    // The next writer is not blocked by what the killed one left.
    ASSERT_TRUE(SaveCapabilityFile(Path(), *f, fsutil::RealFileSystem()).has_value());
  }
  // Keeps the test from passing on nothing: had no registration ever survived, each comparison
  // above would have held at zero.
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace tevu::capability
