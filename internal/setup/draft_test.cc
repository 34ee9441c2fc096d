/*
 * Tests the draft store through Read and Save on real temporary directories, on an in-memory file
 * system and on one that injects faults. Many tests put a draft in place, by Save or by writing
 * the file directly, then make a call that must be refused and compare the error text and the
 * file's bytes with what was there before. Races between processes use the two child roles near
 * the end, which report back through a progress pipe or an exit code.
 */
#include "internal/setup/draft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/hash/canonical.h"

namespace tevu::setup {
namespace {

using base::testing::TempDir;

const base::Time kNow = base::Time::Unix(1767225600, 0);  // 2026-01-01T00:00:00Z

std::string DraftPath(const TempDir& dir, std::string_view tenant) {
  return dir.Join(DraftFileName(tenant));
}

std::string ReadAll(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  // A failed read gives a marker text instead of stopping the test, so a draft that vanished shows
  // up as a mismatch in the before and after comparisons.
  return data ? *data : std::string("<missing>");
}

// Called without arguments it gives a selection that passes Validate: the default profile and
// empty references.
Selection Sel(std::string work = "", std::string profile = kProfileLocalEvaluation) {
  Selection s;
  s.profile = std::move(profile);
  s.work_id = std::move(work);
  return s;
}

TEST(SetupDraftTest, MissingFileReadsAsDefault) {
  TempDir dir;
  // The directory exists but holds no draft, so this takes the not-found branch of ReadDraft.
  auto d = Read(dir.path(), "t1", fsutil::RealFileSystem());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->tenant_id, "t1");
  EXPECT_EQ(d->revision, 0u);
  EXPECT_EQ(d->selection.profile, "local_evaluation");
  EXPECT_TRUE(d->changes.empty());
}

TEST(SetupDraftTest, FirstSaveWritesRevisionOneInExactForm) {
  TempDir dir;
  // Not created here, so Save has to make it; its mode is checked below.
  const std::string sub = dir.Join("setup");
  // The time is given in another zone and stored in UTC.
  auto saved = Save(sub, "t1", "alice", 0, Sel("w1", kProfileCustomerHosted),
                    base::Time::Unix(1767225600, 500000000).In(3600), fsutil::RealFileSystem());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->revision, 1u);
  ASSERT_EQ(saved->changes.size(), 1u);
  EXPECT_EQ(saved->changes[0].actor_id, "alice");
  // Spelled out from the hash rather than through DraftPath, so a change to the naming scheme
  // fails here.
  const std::string path = base::fs::Join(sub, hash::SHA256Hex("t1") + ".json");
  // Compares the whole file byte for byte: key order, no white space, empty references written as
  // "" and not dropped, and the selection stored twice, at the top and in its change. The
  // 500000000 nanoseconds passed in come out as ".5" in UTC.
  EXPECT_EQ(ReadAll(path),
            "{\"tenant_id\":\"t1\",\"revision\":1,\"selection\":{\"profile\":\"customer_hosted\","
            "\"work_id\":\"w1\",\"capability_id\":\"\",\"capability_version\":\"\","
            "\"agent_id\":\"\"},\"changes\":[{\"revision\":1,\"actor_id\":\"alice\","
            "\"at\":\"2026-01-01T00:00:00.5Z\",\"selection\":{\"profile\":\"customer_hosted\","
            "\"work_id\":\"w1\",\"capability_id\":\"\",\"capability_version\":\"\","
            "\"agent_id\":\"\"}}]}");
  auto dir_info = base::fs::Stat(sub);
  ASSERT_TRUE(dir_info);
  EXPECT_EQ(dir_info->mode & 0777, 0700u);
  auto lock_info = base::fs::Stat(path + ".lock");
  ASSERT_TRUE(lock_info) << "the lock file stays";
  EXPECT_EQ(lock_info->mode & 0777, 0600u);
  // The two entries are the draft and its lock file; the temporary file has become the draft by
  // then.
  auto entries = base::fs::ReadDir(sub);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u) << "no temporary file is left";

  auto again = Read(sub, "t1", fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(again->selection, Sel("w1", kProfileCustomerHosted));
}

TEST(SetupDraftTest, SavesLocksAndReadsOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string sub = "/mem/setup";
  auto first = Save(sub, "t1", "alice", 0, Sel("w1"), kNow, fs);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string path = base::fs::Join(sub, DraftFileName("t1"));
  ASSERT_TRUE(fs.Contents(path));
  ASSERT_TRUE(fs.Contents(path + ".lock"));

  // Another holder of the draft's lock on that file system is a race lost.
  auto holder = fs.OpenLockFile(path + ".lock");
  // A second handle on the same lock file plays the other saver, so no second process is needed on
  // this file system.
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->LockExclusive());
  // Revision 1 is current, so only the held lock can cause this conflict.
  auto raced = Save(sub, "t1", "bob", 1, Sel("w2"), kNow, fs);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(base::Is(raced.error(), ErrConflict()));
  // The lock must be given up here, or the next Save would conflict as well.
  ASSERT_TRUE((*holder)->Close());

  // Revision 1 is still the right one to expect, because the refused save changed nothing.
  ASSERT_TRUE(Save(sub, "t1", "bob", 1, Sel("w2"), kNow, fs));
  auto read = Read(sub, "t1", fs);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->revision, 2u);
  EXPECT_EQ(read->selection, Sel("w2"));
  // Looks at the real disk: a call that bypassed the given file system could have left this
  // directory behind.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

TEST(SetupDraftTest, FileNamesNeverShowTheTenantAndFoldNoCase) {
  EXPECT_EQ(DraftFileName("Tenant"), hash::SHA256Hex("Tenant") + ".json");
  // The hash is taken over the id's bytes as given, so ids that differ only in case have separate
  // drafts.
  EXPECT_NE(DraftFileName("Tenant"), DraftFileName("tenant"));
  EXPECT_EQ(DraftFileName("../x").find('/'), std::string::npos);
  EXPECT_EQ(DraftFileName("a").size(), 64u + 5u);
}

TEST(SetupDraftTest, StaleRevisionConflictsAndLeavesTheFile) {
  TempDir dir;
  // Saves from revisions 0, 1 and 2 leave the draft at revision 3.
  for (uint64_t rev = 0; rev < 3; ++rev) {
    ASSERT_TRUE(Save(dir.path(), "t1", "alice", rev, Sel("w" + std::to_string(rev)), kNow,
                     fsutil::RealFileSystem()));
  }
  const std::string before = ReadAll(DraftPath(dir, "t1"));
  // 0 and 2 are behind the stored revision and 4 is ahead of it. All three must conflict, since
  // Save tests for equality and not for a lower number.
  for (uint64_t stale : {0u, 2u, 4u}) {
    SCOPED_TRACE(stale);
    auto r = Save(dir.path(), "t1", "bob", stale, Sel("x"), kNow, fsutil::RealFileSystem());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConflict()));
    EXPECT_EQ(r.error().Message(), "setup: this draft changed; reload before saving");
  }
  EXPECT_EQ(ReadAll(DraftPath(dir, "t1")), before);
  auto r = Save(dir.path(), "t1", "bob", 3, Sel("x"), kNow, fsutil::RealFileSystem());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision, 4u);
  // Change n sits at index n - 1, so revision 4 is at index 3.
  EXPECT_EQ(r->changes[3].actor_id, "bob");
}

TEST(SetupDraftTest, ArgumentsAndSelectionsAreChecked) {
  TempDir dir;
  // Exactly the longest reference allowed; the table below has the 201-byte one.
  const std::string ok(200, 'r');
  struct Case {
    const char* name;
    std::string dir;
    std::string tenant;
    std::string actor;
    base::Time now;
    Selection sel;
    std::string want;  // empty: saved
  };
  // Gives a default selection with one field altered, so that a case differs from a valid one in
  // that field alone.
  auto with = [](void (*edit)(Selection&)) {
    Selection s;
    edit(s);
    return s;
  };
  const std::string missing = "setup: verified identity, time and durable directory required";
  // Each case breaks one argument and leaves the others valid, so the message shows which check
  // refused it. "Local_Evaluation" shows that the profile is compared with its case. The NUL case
  // gives the string length 2, as the NUL would otherwise end the literal and leave a valid "1".
  const Case cases[] = {
      {"no dir", "", "t1", "a", kNow, Sel(), missing},
      {"no tenant", dir.path(), "", "a", kNow, Sel(), missing},
      {"no actor", dir.path(), "t1", "", kNow, Sel(), missing},
      {"zero time", dir.path(), "t1", "a", base::Time(), Sel(), missing},
      {"profile case", dir.path(), "t1", "a", kNow, Sel("", "Local_Evaluation"),
       "setup: choose a supported deployment profile"},
      {"empty profile", dir.path(), "t1", "a", kNow, Sel("", ""),
       "setup: choose a supported deployment profile"},
      {"201 bytes", dir.path(), "t1", "a", kNow,
       with([](Selection& s) { s.agent_id = std::string(201, 'a'); }), "setup: invalid reference"},
      {"line feed", dir.path(), "t1", "a", kNow,
       with([](Selection& s) { s.capability_id = "cap\nx"; }), "setup: invalid reference"},
      {"carriage return", dir.path(), "t1", "a", kNow,
       with([](Selection& s) { s.work_id = "w\r"; }), "setup: invalid reference"},
      {"NUL", dir.path(), "t1", "a", kNow,
       with([](Selection& s) { s.capability_version = std::string("1\0", 2); }),
       "setup: invalid reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Save(c.dir, c.tenant, c.actor, 0, c.sel, c.now, fsutil::RealFileSystem());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // No refused save created the draft, so the save below can still expect revision 0.
  EXPECT_FALSE(base::fs::Stat(DraftPath(dir, "t1")));
  Selection edge;
  edge.work_id = edge.capability_id = edge.capability_version = edge.agent_id = ok;
  EXPECT_TRUE(Save(dir.path(), "t1", "a", 0, edge, kNow, fsutil::RealFileSystem()));
  EXPECT_TRUE(Save(dir.path(), "t1", "a", 1, Selection{}, kNow, fsutil::RealFileSystem()))
      << "empty references pass";

  auto r = Read("", "t1", fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "setup: durable directory and tenant are required");
}

// A stored draft of `n` changes, each valid.
std::string StoredDraft(std::string_view tenant, size_t n) {
  // Fits the checks in ReadDraft for n of 1 or more: the revision equals the number of changes,
  // they are numbered from 1, and the default top-level selection equals the Sel() in the last
  // change. With n = 0 the revision would be 0, which is refused.
  Draft d;
  d.tenant_id = std::string(tenant);
  d.revision = n;
  d.changes = base::List<Change>::Empty();
  for (size_t i = 1; i <= n; ++i) {
    d.changes.push_back(Change{.revision = i, .actor_id = "alice", .at = kNow, .selection = Sel()});
  }
  return *base::json::Encode(d);
}

TEST(SetupDraftTest, ChangeLimitRefusesTheThousandAndFirst) {
  TempDir dir;
  const std::string path = DraftPath(dir, "t1");
  // Writing 999 changes directly spares the test 999 saves.
  ASSERT_TRUE(base::fs::WriteFile(path, StoredDraft("t1", 999), 0600));
  // The limit is tested before the new change is added: 999 is below 1000, so this save passes and
  // fills the history.
  auto last = Save(dir.path(), "t1", "alice", 999, Sel("w"), kNow, fsutil::RealFileSystem());
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->revision, 1000u);
  const std::string before = ReadAll(path);
  // Expects the current revision, so the refusal comes from the limit and not from a conflict,
  // which is tested first.
  auto r = Save(dir.path(), "t1", "alice", 1000, Sel("x"), kNow, fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "setup: change limit reached; archive through the operator runbook");
  EXPECT_EQ(ReadAll(path), before);
  // A full history stops further saves but can still be read.
  auto d = Read(dir.path(), "t1", fsutil::RealFileSystem());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->revision, 1000u);
}

TEST(SetupDraftTest, SizeBoundIsExactlyFourMiB) {
  TempDir dir;
  const std::string path = DraftPath(dir, "t1");
  std::string body = StoredDraft("t1", 1);
  // Padding with white space keeps the document valid at any length.
  ASSERT_LT(body.size(), kMaxDraftBytes);
  body.append(kMaxDraftBytes - body.size(), ' ');
  ASSERT_TRUE(base::fs::WriteFile(path, body, 0600));
  EXPECT_TRUE(Read(dir.path(), "t1", fsutil::RealFileSystem())) << "exactly 4194304 bytes passes";
  // One more space makes 4194305 bytes. The JSON is as valid as before, so only the size can be
  // the reason for the refusal.
  ASSERT_TRUE(base::fs::WriteFile(path, body + " ", 0600));
  auto r = Read(dir.path(), "t1", fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "setup: draft exceeds size limit");
  // Save reads the stored draft first and so meets the same bound before it writes anything.
  auto s = Save(dir.path(), "t1", "a", 1, Sel(), kNow, fsutil::RealFileSystem());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "setup: draft exceeds size limit");
}

TEST(SetupDraftTest, InconsistentFilesAreRefusedAndNeverRewritten) {
  const std::string sel =
      "{\"profile\":\"local_evaluation\",\"work_id\":\"\",\"capability_id\":\"\","
      "\"capability_version\":\"\",\"agent_id\":\"\"}";
  // Differs from sel only in work_id. Both are valid, so using one at the top and the other in the
  // change can fail only the comparison between them.
  const std::string sel_w =
      "{\"profile\":\"local_evaluation\",\"work_id\":\"w\",\"capability_id\":\"\","
      "\"capability_version\":\"\",\"agent_id\":\"\"}";
  // Builds one history entry as JSON text, which allows values that Save would never write, such
  // as an empty actor or a wrong number.
  auto change = [&](int rev, std::string actor, std::string at, const std::string& s) {
    return "{\"revision\":" + std::to_string(rev) + ",\"actor_id\":\"" + actor + "\",\"at\":\"" +
           at + "\",\"selection\":" + s + "}";
  };
  const std::string at = "2026-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // Cases follow the order of the checks in ReadDraft, apart from the last, and each passes the
  // checks before its own. In "revision beyond changes" the file claims 2 with one change. In "bad
  // stored profile" the top and the change agree on "x", so the comparison passes and Validate
  // refuses; the references left out keep their defaults. "not JSON" ends in mid-object and gives
  // the parser's error unchanged.
  const Case cases[] = {
      {"other tenant",
       "{\"tenant_id\":\"t2\",\"revision\":1,\"selection\":" + sel + ",\"changes\":[" +
           change(1, "a", at, sel) + "]}",
       "setup: inconsistent draft"},
      {"revision 0",
       "{\"tenant_id\":\"t1\",\"revision\":0,\"selection\":" + sel + ",\"changes\":[]}",
       "setup: inconsistent draft"},
      {"revision beyond changes",
       "{\"tenant_id\":\"t1\",\"revision\":2,\"selection\":" + sel + ",\"changes\":[" +
           change(1, "a", at, sel) + "]}",
       "setup: inconsistent draft"},
      {"change out of place",
       "{\"tenant_id\":\"t1\",\"revision\":1,\"selection\":" + sel + ",\"changes\":[" +
           change(2, "a", at, sel) + "]}",
       "setup: inconsistent history"},
      {"empty actor",
       "{\"tenant_id\":\"t1\",\"revision\":1,\"selection\":" + sel + ",\"changes\":[" +
           change(1, "", at, sel) + "]}",
       "setup: inconsistent history"},
      {"zero time",
       "{\"tenant_id\":\"t1\",\"revision\":1,\"selection\":" + sel + ",\"changes\":[" +
           change(1, "a", "0001-01-01T00:00:00Z", sel) + "]}",
       "setup: inconsistent history"},
      {"selection edited",
       "{\"tenant_id\":\"t1\",\"revision\":1,\"selection\":" + sel_w + ",\"changes\":[" +
           change(1, "a", at, sel) + "]}",
       "setup: inconsistent selection"},
      {"bad stored profile",
       "{\"tenant_id\":\"t1\",\"revision\":1,\"selection\":{\"profile\":\"x\"},\"changes\":[" +
           change(1, "a", at, "{\"profile\":\"x\"}") + "]}",
       "setup: choose a supported deployment profile"},
      {"not JSON", "{\"tenant_id\":", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = DraftPath(dir, "t1");
    ASSERT_TRUE(base::fs::WriteFile(path, c.file, 0600));
    auto r = Read(dir.path(), "t1", fsutil::RealFileSystem());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Save must give the same message as Read, because it reads the draft under its lock and stops
    // there, before the revisions are compared.
    auto s = Save(dir.path(), "t1", "alice", 1, Sel("new"), kNow, fsutil::RealFileSystem());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    // The refused file stays as it was, byte for byte, so its content is still there to be
    // examined.
    EXPECT_EQ(ReadAll(path), c.file);
  }
}

TEST(SetupDraftTest, AbsentTenantKeyReadsAsTheRequestedTenant) {
  TempDir dir;
  std::string file = StoredDraft("t1", 1);
  // Includes the trailing comma, so that erasing it leaves valid JSON.
  const std::string key = "\"tenant_id\":\"t1\",";
  file.erase(file.find(key), key.size());
  ASSERT_TRUE(base::fs::WriteFile(DraftPath(dir, "t1"), file, 0600));
  auto d = Read(dir.path(), "t1", fsutil::RealFileSystem());
  ASSERT_TRUE(d) << d.error().Message();
  // The value comes from the default draft that the file is decoded over, not from the file.
  EXPECT_EQ(d->tenant_id, "t1");
}

TEST(SetupDraftTest, ReplacementFailuresLeaveTheOldDraftAndNoTemporaryFile) {
  using fsutil::testing::Op;
  struct Case {
    const char* name;
    Op op;
    int skip;  // calls that pass first: the draft's own read opens it once
    // Whether the error must carry the "persistence uncertain" prefix. Only a failure to create
    // the temporary file goes without it, as Save returns that error unchanged.
    bool uncertain;
  };
  // One case for each step of the replacement, in the order create, write, sync, rename.
  const Case cases[] = {
      {"create", Op::kOpen, 1, false},
      {"write", Op::kWrite, 0, true},
      {"sync", Op::kSync, 0, true},
      {"rename", Op::kRename, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Saved through the real file system, so the fault set up below cannot strike this save.
    ASSERT_TRUE(Save(dir.path(), "t1", "alice", 0, Sel("old"), kNow, fsutil::RealFileSystem()));
    const std::string before = ReadAll(DraftPath(dir, "t1"));
    fsutil::testing::FaultFileSystem fs;
    fs.Fail(c.op, "", EIO, c.skip, 1);
    auto r = Save(dir.path(), "t1", "alice", 1, Sel("new"), kNow, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().Message().starts_with("setup: persistence uncertain; reload before retrying: "),
        c.uncertain)
        << r.error().Message();
    // In these cases the rename has not taken effect, so the old draft must still be in place,
    // even where the error calls the outcome uncertain.
    EXPECT_EQ(ReadAll(DraftPath(dir, "t1")), before);
    auto entries = base::fs::ReadDir(dir.path());
    ASSERT_TRUE(entries);
    // This prefix is the one Save gives its temporary files.
    for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".setup-")) << e.name;
  }
}

// Child process that takes the lock Save would take for directory args[0] and tenant args[1], and
// keeps it until the parent kills it. Exit code 3 means it could not get the lock.
TEVU_CHILD_ROLE(HoldDraftLock) {
  auto f = fsutil::OpenLockFile(base::fs::Join(args[0], DraftFileName(args[1]) + ".lock"),
                                fsutil::RealFileSystem());
  if (!f || !(*f)->LockExclusive()) return 3;
  // Reported only once the lock is held, so a parent that has seen "locked" can count on it.
  base::testing::ReportProgress("locked");
  base::testing::WaitToBeKilled();
}

TEST(SetupDraftTest, SaveWhileAnotherProcessSavesConflicts) {
  TempDir dir;
  ASSERT_TRUE(Save(dir.path(), "t1", "alice", 0, Sel("a"), kNow, fsutil::RealFileSystem()));
  const std::string before = ReadAll(DraftPath(dir, "t1"));
  {
    base::testing::ProgressPipe holder("HoldDraftLock", {dir.path(), "t1"});
    ASSERT_TRUE(holder.Await("locked"));
    auto r = Save(dir.path(), "t1", "bob", 1, Sel("b"), kNow, fsutil::RealFileSystem());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConflict())) << "even with the current revision";
    EXPECT_EQ(ReadAll(DraftPath(dir, "t1")), before);
    // The system drops the lock when its holder dies. Waiting for the exit makes sure this has
    // happened before the next save.
    holder.Kill();
    holder.Wait();
  }
  // The lock file is still on disk but no longer locked, so a saver that died does not block the
  // draft.
  EXPECT_TRUE(Save(dir.path(), "t1", "bob", 1, Sel("b"), kNow, fsutil::RealFileSystem()));
}

// Child process that makes one first save, with args[1] as both actor and work id. It exits with 0
// when saved, 9 on a conflict and 3 on any other error, so the parent can tell a lost race from a
// real failure.
TEVU_CHILD_ROLE(SaveFromRevisionZero) {
  auto r = Save(args[0], "t1", args[1], 0, Sel(args[1]), kNow, fsutil::RealFileSystem());
  if (r) return 0;
  return base::Is(r.error(), ErrConflict()) ? 9 : 3;
}

TEST(SetupDraftTest, TwoProcessesSavingOneRevisionOneWins) {
  // Repeated because the two processes may interleave differently each time. If they overlap, the
  // loser finds the lock held; if one finishes first, the other finds revision 1 where it expects
  // 0. Both ways end in ErrConflict.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::vector<base::sys::Child> children;
    // Both children are started before either is waited for, so that they can overlap.
    for (const char* actor : {"alice", "bob"}) {
      auto c = base::testing::StartChildRole("SaveFromRevisionZero", {dir.path(), actor});
      ASSERT_TRUE(c) << c.error().Message();
      children.push_back(*std::move(c));
    }
    std::vector<int> codes;
    for (auto& c : children) {
      auto exit = c.Wait();
      ASSERT_TRUE(exit);
      codes.push_back(exit->exit_code);
    }
    // Either child may win, so the codes are sorted before they are compared.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 9})) << "one saves, the other is told to reload";
    auto d = Read(dir.path(), "t1", fsutil::RealFileSystem());
    ASSERT_TRUE(d);
    // Revision 1 shows that exactly one save reached the file.
    EXPECT_EQ(d->revision, 1u);
  }
}

}  // namespace
}  // namespace tevu::setup
