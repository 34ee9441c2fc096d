#include "internal/fsutil/store_kind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::fsutil {
namespace {

using K = StoreKind;

TEST(KindsOfEntry, TellsEachStoresEntriesTheirSideFilesAndTemporaries) {
  struct Case {
    std::string name;
    bool is_dir;
    std::vector<StoreKind> want;
  } cases[] = {
      {"acme.records.jsonl", false, {K::kJournal}},
      {"acme.receipts.jsonl.torn-120-ab12", false, {K::kJournal}},
      {".acme.head.json.tmp-0123456789abcdef", false, {K::kJournal, K::kWork}},
      {"acme.head.json", false, {K::kJournal, K::kWork}},
      {"acme.secrets.json", false, {K::kCustody}},
      {"acme.secrets.json.pending-40-ff", false, {K::kCustody}},
      {"acme.access.jsonl", false, {K::kCustody}},
      {".custody.lock", false, {K::kCustody}},
      // A whole name tells more than the ending it shares with a journal's head.
      {"access.jsonl", false, {K::kAccess}},
      {"access.head.json", false, {K::kAccess, K::kJournal, K::kWork}},
      {"approvals.jsonl.torn-9-00", false, {K::kApprovals}},
      {"approvals.head.json", false, {K::kApprovals, K::kJournal, K::kWork}},
      {"acme.freeze.json", false, {K::kFreeze}},
      {"freeze.id", false, {K::kFreeze}},
      {"acme.work.jsonl", false, {K::kWork}},
      {"acme__agent-7.json", false, {K::kLifecycle}},
      {"acme__agent-7.json.pending", false, {K::kLifecycle}},
      {"offboardings", true, {K::kLifecycle}},
      {"sessions.json", false, {K::kSessions}},
      {"manifest.json", false, {K::kKeys}},
      {"manifest.json.lock", false, {K::kKeys}},
      {"estate.json", false, {K::kEstate}},
      {"resources.json", false, {K::kEstate}},
      {"openapi", true, {K::kEstate}},
      {".tevu-pristine-copy", false, {K::kJournal}},
      {"MANIFEST.json", false, {K::kPack}},
      {"DOES_NOT_PROVE.md", false, {K::kPack}},
      // No kind's: a lock several stores take, a directory named as a file
      // mark, a file named as a directory mark, the operator's own files.
      {"store.lock", false, {}},
      {"offboardings", false, {}},
      {"acme.records.jsonl", true, {}},
      {"notes.txt", false, {}},
      {".head.json", false, {}},
      {"master.key", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindsOfEntry(c.name, c.is_dir), c.want);
  }
}

class CheckStoreDirTest : public ::testing::Test {
 protected:
  void Put(const std::string& path, std::string_view data = "x\n") {
    ASSERT_TRUE(mem_.MkdirAll(base::fs::Dir(path), 0700));
    ASSERT_TRUE(WriteFile(path, data, 0600, mem_));
  }
  testing::MemoryFileSystem mem_;
};

// The refusal CheckStoreDir gives, or "" when it passes.
std::string Judged(FileSystem& fs, const std::string& dir, StoreKind want) {
  base::Result<void> r = CheckStoreDir(fs, dir, want);
  if (r) return "";
  EXPECT_TRUE(base::Is(r.error(), ErrOtherStoreKind())) << r.error().Message();
  return r.error().Message();
}

TEST_F(CheckStoreDirTest, RefusesAnotherKindsDirectoryNamingWhatItHolds) {
  Put("/s/custody/acme.secrets.json");
  Put("/s/custody/acme.access.jsonl");
  Put("/s/journal/acme.records.jsonl");
  Put("/s/journal/acme.head.json");
  Put("/s/journal/store.lock");
  Put("/s/work/acme.work.jsonl");
  Put("/s/work/acme.head.json");
  Put("/s/access/access.jsonl");
  Put("/s/access/access.head.json");
  Put("/s/mixed/access.jsonl");
  Put("/s/mixed/acme.records.jsonl");
  Put("/s/notes/todo.txt");
  Put("/s/file");
  ASSERT_TRUE(mem_.MkdirAll("/s/empty", 0700));
  ASSERT_TRUE(mem_.MkdirAll("/s/lifecycle/offboardings", 0700));
  struct Case {
    std::string dir;
    StoreKind want;
    std::string err;  // "" when the directory may be opened
  } cases[] = {
      {"/s/custody", K::kAccess,
       "/s/custody holds a custody store (acme.access.jsonl), not an access register"},
      {"/s/custody", K::kJournal,
       "/s/custody holds a custody store (acme.access.jsonl), not a journal"},
      {"/s/journal", K::kCustody,
       "/s/journal holds a journal (acme.records.jsonl), not a custody store"},
      // The head file a work register shares with a journal does not name it.
      {"/s/work", K::kCustody,
       "/s/work holds a work register (acme.work.jsonl), not a custody store"},
      {"/s/journal", K::kWork,
       "/s/journal holds a journal (acme.records.jsonl), not a work register"},
      {"/s/work", K::kJournal, "/s/work holds a work register (acme.work.jsonl), not a journal"},
      {"/s/access", K::kApprovals,
       "/s/access holds an access register (access.jsonl), not an approval register"},
      {"/s/lifecycle", K::kFreeze,
       "/s/lifecycle holds a lifecycle register (offboardings), not a freeze store"},
      {"/s/mixed", K::kAccess,
       "/s/mixed holds a journal (acme.records.jsonl), not an access register"},
      {"/s/journal", K::kProvision,
       "/s/journal holds a journal (acme.records.jsonl), not a grant register"},
      // Its own kind, an empty or missing directory, the operator's own
      // files, and a file (left to the store's own open) all pass.
      {"/s/custody", K::kCustody, ""},
      {"/s/journal", K::kJournal, ""},
      {"/s/work", K::kWork, ""},
      {"/s/access", K::kAccess, ""},
      {"/s/lifecycle", K::kLifecycle, ""},
      {"/s/empty", K::kFreeze, ""},
      {"/s/none", K::kFreeze, ""},
      {"/s/notes", K::kJournal, ""},
      {"/s/file", K::kJournal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " as " + std::string(StoreKindNoun(c.want)));
    base::Result<void> r = CheckStoreDir(mem_, c.dir, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_TRUE(base::Is(r.error(), ErrOtherStoreKind()));
  }
  EXPECT_FALSE(mem_.Lstat("/s/none"));
}

// A register kept in one file is what its first line says: beside a user's
// folders, another kind's files or under any name it opens, and another
// kind's document (or none) is refused, whatever it is called.
TEST_F(CheckStoreDirTest, AFileStoreIsJudgedByWhatItHolds) {
  const std::string grant_line =
      R"({"version":1,"op":"register","tenant_id":"t1","grant_id":"g1","grant":{"grant_id":"g1"}})"
      "\n";
  const std::string surface_line =
      R"({"version":1,"op":"register","tenant_id":"t1","surface_id":"s1","surface":{}})"
      "\n";
  auto put = [&](const std::string& path, std::string_view text) {
    ASSERT_TRUE(mem_.MkdirAll(base::fs::Dir(path), 0700));
    ASSERT_TRUE(WriteFile(path, text, 0600, mem_));
  };
  put("/s/custody/acme.secrets.json", R"({"version":1,"tenant_id":"acme","entries":null})");
  put("/s/user/grants.jsonl", grant_line + grant_line);
  ASSERT_TRUE(mem_.MkdirAll("/s/user/openapi", 0700));
  ASSERT_TRUE(mem_.MkdirAll("/s/user/mcp", 0700));
  put("/s/user/manifest.json", "{}");
  put("/s/user/acme__bot.json", R"({"agent_id":"bot"})");
  put("/s/user/t1__grants.json", grant_line);
  put("/s/user/empty.jsonl", "");
  put("/s/user/torn.jsonl", R"({"version":1,"op":"regis)");
  put("/s/user/people.json",
      "{\n  \"version\": 1,\n  \"tenant_id\": \"acme\",\n  \"actors\": null\n}\n");
  put("/s/user/notes.json", R"({"title":"notes"})");
  put("/s/user/surfaces.json", surface_line);
  put("/s/journal/acme.head.json",
      R"({"version":1,"tenant_id":"acme","record_count":0,"receipt_count":0})");
  ASSERT_TRUE(mem_.MkdirAll("/s/dir", 0700));
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {"/s/user/grants.jsonl", ""},
      {"/s/user/t1__grants.json", ""},
      {"/s/user/new.jsonl", ""},
      {"/s/custody/grants.jsonl", ""},
      {"/s/user/empty.jsonl", ""},
      {"/s/user/torn.jsonl", ""},
      {"/s/custody/acme.secrets.json",
       "/s/custody/acme.secrets.json looks like a custody secrets file, not a grant register"},
      {"/s/user/people.json",
       "/s/user/people.json looks like an operator register, not a grant "
       "register"},
      {"/s/user/surfaces.json",
       "/s/user/surfaces.json looks like a surface register, not a grant register"},
      {"/s/journal/acme.head.json",
       "/s/journal/acme.head.json looks like a journal head, not a grant register"},
      {"/s/user/notes.json",
       "/s/user/notes.json is not a grant register: it lacks one of "
       "\"op\", \"grant_id\", \"grant\""},
      {"/s/dir", "/s/dir is a directory, not a grant register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<void> r = CheckStoreFile(mem_, c.path, K::kProvision);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    if (c.path != "/s/dir") {
      EXPECT_TRUE(base::Is(r.error(), ErrOtherStoreKind()));
    }
  }
  base::Result<void> surfaces = CheckStoreFile(mem_, "/s/user/surfaces.json", K::kSurface);
  EXPECT_TRUE(surfaces) << surfaces.error().Message();
}

// The shared open refuses before it creates the directory's lock, as a
// reader and as a writer.
TEST_F(CheckStoreDirTest, TheSharedOpenRefusesBeforeItLocks) {
  Put("/s/custody/acme.secrets.json");
  for (StoreAccess access : {StoreAccess::kRead, StoreAccess::kWrite}) {
    base::Result<std::unique_ptr<File>> r = OpenStoreDir(
        mem_, "/s/custody", access, K::kAccess, "store.lock", "access", "access directory");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "access: /s/custody holds a custody store (acme.secrets.json), not an access "
              "register");
    EXPECT_FALSE(mem_.Lstat("/s/custody/store.lock"));
  }
}

// A name anyone may give a file marks a kind only when the file holds that
// kind's document, and a folder name only beside what marks its kind: the
// user's own files beside a store, and the user's own folders, pass.
TEST_F(CheckStoreDirTest, ANameAnyoneMayWriteMarksAKindOnlyByWhatTheFileHolds) {
  Put("/s/keys/manifest.json", R"({"version": 1, "active_key_id": "k1", "keys": []})");
  Put("/s/app/manifest.json", R"({"name": "my-app", "version": "1.0.0"})");
  Put("/s/estate/estate.json", R"({"schema": "tevu/estate-ingest/1", "tenant_id": "acme"})");
  ASSERT_TRUE(mem_.MkdirAll("/s/estate/openapi", 0700));
  Put("/s/resources/resources.json", R"({"schema": "tevu/estate-resources/1", "resources": []})");
  ASSERT_TRUE(mem_.MkdirAll("/s/exports/openapi", 0700));
  ASSERT_TRUE(mem_.MkdirAll("/s/exports/kong", 0700));
  ASSERT_TRUE(mem_.MkdirAll("/s/exports/mcp", 0700));
  Put("/s/exports/estate.json", R"({"estate": "mine"})");
  Put("/s/lifecycle/acme__agent-1.json",
      R"({"agent_id": "agent-1", "tenant_id": "acme", "onboarded_at": "2026-01-01T00:00:00Z"})");
  Put("/s/staged/acme__agent-1.json.pending",
      R"({"journal": "/j", "intent_id": "int-1", "file": "e30="})");
  Put("/s/agents/acme__bot.json", R"({"agent_id": "bot", "tenant_id": "acme", "scopes": []})");
  Put("/s/sessions/sessions.json", R"({"schema": "tevu/sessions/1", "sessions": []})");
  Put("/s/notes/sessions.json", "[]");
  Put("/s/pack/MANIFEST.json", R"({"schema": "tevu.evidence-pack/1", "files": []})");
  Put("/s/pack/SCOPE.md", "# scope\n");
  Put("/s/docs/MANIFEST.json", R"({"files": ["a"]})");
  Put("/s/docs/SCOPE.md", "# what this covers\n");
  Put("/s/docs/manifest.json.lock", "");
  Put("/s/pristine/.tevu-pristine-copy", "");
  Put("/s/user/README.md", "# my store\n");
  Put("/s/user/.gitkeep", "");
  Put("/s/user/notes.txt~", "x");
  Put("/s/user/.notes.swp", "x");
  struct Case {
    std::string dir;
    StoreKind want;
    std::string err;
  } cases[] = {
      {"/s/keys", K::kJournal, "/s/keys holds a key directory (manifest.json), not a journal"},
      {"/s/estate", K::kCustody,
       "/s/estate holds an estate directory (estate.json), not a custody store"},
      {"/s/resources", K::kJournal,
       "/s/resources holds an estate directory (resources.json), not a journal"},
      {"/s/lifecycle", K::kJournal,
       "/s/lifecycle holds a lifecycle register (acme__agent-1.json), not a journal"},
      {"/s/staged", K::kFreeze,
       "/s/staged holds a lifecycle register (acme__agent-1.json.pending), not a freeze store"},
      {"/s/sessions", K::kAccess,
       "/s/sessions holds a session store (sessions.json), not an access register"},
      {"/s/pack", K::kJournal, "/s/pack holds an evidence pack (MANIFEST.json), not a journal"},
      {"/s/pristine", K::kCustody,
       "/s/pristine holds a journal (.tevu-pristine-copy), not a custody store"},
      // The same names holding the user's own documents, and the user's
      // folders and files: no kind's.
      {"/s/app", K::kJournal, ""},
      {"/s/exports", K::kJournal, ""},
      {"/s/agents", K::kJournal, ""},
      {"/s/notes", K::kAccess, ""},
      {"/s/docs", K::kJournal, ""},
      {"/s/user", K::kJournal, ""},
      {"/s/user", K::kLifecycle, ""},
      // Each kind's own.
      {"/s/keys", K::kKeys, ""},
      {"/s/estate", K::kEstate, ""},
      {"/s/lifecycle", K::kLifecycle, ""},
      {"/s/pack", K::kPack, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " as " + std::string(StoreKindNoun(c.want)));
    EXPECT_EQ(Judged(mem_, c.dir, c.want), c.err);
  }
}

// A directory with a mark is known by it alone, whatever else it holds; a
// mark of another kind, or a file of that name that is no mark, refuses.
TEST_F(CheckStoreDirTest, ADirectoryWithAMarkIsKnownByIt) {
  Put("/s/access/.tevu-store.json", StoreMarkText(K::kAccess));
  Put("/s/access/access.jsonl");
  Put("/s/access/acme.records.jsonl");
  Put("/s/build/.tevu-store.json", StoreMarkText(K::kBuild));
  ASSERT_TRUE(mem_.MkdirAll("/s/build/pack", 0700));
  Put("/s/odd/.tevu-store.json", R"({"schema": "tevu/store-mark/1", "kind": "vault"})");
  Put("/s/mine/.tevu-store.json", R"({"name": "mine"})");
  EXPECT_EQ(StoreMarkText(K::kAccess), "{\"schema\":\"tevu/store-mark/1\",\"kind\":\"access\"}\n");
  struct Case {
    std::string dir;
    StoreKind want;
    std::string err;
  } cases[] = {
      {"/s/access", K::kAccess, ""},
      {"/s/access", K::kJournal,
       "/s/access holds an access register (.tevu-store.json), not a journal"},
      {"/s/build", K::kJournal, "/s/build holds a build folder (.tevu-store.json), not a journal"},
      {"/s/build", K::kPack,
       "/s/build holds a build folder (.tevu-store.json), not an evidence pack"},
      {"/s/odd", K::kJournal, "/s/odd holds .tevu-store.json, which is not a store mark"},
      {"/s/mine", K::kCustody, "/s/mine holds .tevu-store.json, which is not a store mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " as " + std::string(StoreKindNoun(c.want)));
    EXPECT_EQ(Judged(mem_, c.dir, c.want), c.err);
  }
}

// A writer's open claims the directory under its lock: judged again there,
// and marked by a temporary file renamed into place and the directory
// flushed; a store an earlier release wrote takes its mark the same way.
TEST_F(CheckStoreDirTest, AWritersOpenMarksTheDirectoryUnderItsLock) {
  Put("/s/old/access.jsonl");
  testing::FaultFileSystem fs(mem_);
  std::vector<std::string> steps;
  fs.OnCall([&](const testing::Call& c) {
    if (c.op == testing::Op::kOpenLockFile) steps.push_back("lock " + std::string(c.path));
    if (c.op == testing::Op::kRename) steps.push_back("rename to " + std::string(c.to));
    if (c.op == testing::Op::kSync) steps.push_back("sync " + std::string(c.path));
  });
  for (std::string dir : {"/s/new", "/s/old"}) {
    SCOPED_TRACE(dir);
    steps.clear();
    base::Result<std::unique_ptr<File>> lock = OpenStoreDir(
        fs, dir, StoreAccess::kWrite, K::kAccess, "store.lock", "access", "access directory");
    ASSERT_TRUE(lock) << lock.error().Message();
    base::Result<std::string> mark = ReadFileAtMost(dir + "/.tevu-store.json", 4096, mem_);
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, StoreMarkText(K::kAccess));
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0], "lock " + dir + "/store.lock");
    EXPECT_EQ(steps[1], "sync " + dir + "/.tevu-store.json.tmp");
    EXPECT_EQ(steps[2], "rename to " + dir + "/.tevu-store.json");
    EXPECT_EQ(steps[3], "sync " + dir);
    // A second writer's open finds the mark and writes nothing.
    ASSERT_TRUE((*lock)->Close());
    steps.clear();
    lock = OpenStoreDir(fs, dir, StoreAccess::kWrite, K::kAccess, "store.lock", "access",
                        "access directory");
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(steps, std::vector<std::string>{"lock " + dir + "/store.lock"});
  }
  // A mark that cannot be put fails the open and leaves no lock held.
  fs.Fail(testing::Op::kRename, "", EIO);
  base::Result<std::unique_ptr<File>> failed = OpenStoreDir(
      fs, "/s/third", StoreAccess::kWrite, K::kAccess, "store.lock", "access", "access directory");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("access: write store mark /s/third/.tevu-store.json: "));
  EXPECT_FALSE(mem_.Lstat("/s/third/.tevu-store.json"));
}

// Judged again under the lock: a directory another kind's writer claimed
// between a writer's first look and its lock is refused there, before the
// writer puts anything in it.
TEST_F(CheckStoreDirTest, TheClaimUnderTheLockRefusesAKindClaimedMeanwhile) {
  ASSERT_TRUE(mem_.MkdirAll("/s/x", 0700));
  ASSERT_TRUE(CheckStoreDir(mem_, "/s/x", K::kCustody));
  ASSERT_TRUE(ClaimStoreDir(mem_, "/s/x", K::kAccess));
  base::Result<std::unique_ptr<File>> lock =
      LockStoreDir(mem_, "/s/x", K::kCustody, "secret", LockWait::kYes);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "secret: /s/x holds an access register (.tevu-store.json), not a custody store");
  // The lock was let go: another writer of the directory's kind takes it.
  EXPECT_TRUE(LockStoreDir(mem_, "/s/x", K::kAccess, "access"));
}

}  // namespace
}  // namespace tevu::fsutil
