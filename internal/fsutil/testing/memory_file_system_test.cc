// The in-memory file system keeps the promises stores rely on, and the
// durable primitives run on it as on a disk.
#include "internal/fsutil/testing/memory_file_system.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::fsutil::testing {
namespace {

using base::fs::OpenFlag;

TEST(MemoryFileSystem, CreatesExclusivelyTruncatesAndAppends) {
  MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/d/e", 0700));
  auto f = fs.Open("/d/e/a", OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("hello "));
  ASSERT_TRUE((*f)->Write("world"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ((*f)->Close().error().Message(), "close /d/e/a: file already closed");
  auto again = fs.Open("/d/e/a", OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::fs::ErrExist()));
  EXPECT_EQ(again.error().Message(), "open /d/e/a: file exists");

  auto app = fs.Open("/d/e/a", OpenFlag::kWrite | OpenFlag::kAppend, 0);
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Write("!"));
  EXPECT_EQ(*fs.Contents("/d/e/a"), "hello world!");
  char buf[5];
  EXPECT_EQ(*(*app)->ReadAt(buf, sizeof buf, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(*(*app)->ReadAt(buf, sizeof buf, 100), 0u);

  auto cut = fs.Open("/d/e/a", OpenFlag::kWrite, 0);
  ASSERT_TRUE((*cut)->Truncate(5));
  EXPECT_EQ(*fs.Contents("/d/e/a"), "hello");
  EXPECT_EQ((*(*cut)->Stat()).size, 5);
  ASSERT_TRUE(fs.Open("/d/e/a", OpenFlag::kWrite | OpenFlag::kTruncate, 0));
  EXPECT_EQ(*fs.Contents("/d/e/a"), "");

  auto missing = fs.Open("/nowhere/a", OpenFlag::kWrite | OpenFlag::kCreate, 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::fs::ErrNotExist()));
}

TEST(MemoryFileSystem, RenamesListsAndRemoves) {
  MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/d", 0700));
  ASSERT_TRUE(fs.MkdirAll("/d/sub", 0700));
  for (const char* name : {"/d/b", "/d/a"}) {
    ASSERT_TRUE(fs.Open(name, OpenFlag::kWrite | OpenFlag::kCreate, 0600));
  }
  auto kept = fs.Open("/d/a", OpenFlag::kReadWrite, 0);
  ASSERT_TRUE((*kept)->Write("a's bytes"));
  ASSERT_TRUE(fs.Rename("/d/a", "/d/b"));  // over an existing file
  EXPECT_EQ(*fs.Contents("/d/b"), "a's bytes");
  EXPECT_FALSE(fs.Contents("/d/a"));
  // An open file follows its bytes, not its old name.
  ASSERT_TRUE((*kept)->Write("+"));
  EXPECT_EQ(*fs.Contents("/d/b"), "a's bytes+");

  auto entries = fs.ReadDir("/d");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const base::fs::DirEntry& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"b", "sub/"}));

  EXPECT_EQ(fs.Rename("/d/b", "/d/sub").error().Message(), "rename /d/b /d/sub: file exists");
  EXPECT_EQ(fs.Remove("/d").error().Message(), "remove /d: directory not empty");
  ASSERT_TRUE(fs.Remove("/d/b"));
  EXPECT_TRUE(base::Is(fs.Stat("/d/b").error(), base::fs::ErrNotExist()));
  EXPECT_TRUE(fs.Stat("/d/sub")->is_dir);
  EXPECT_EQ(fs.ReadDir("/d/none").error().Message(), "open /d/none: no such file or directory");
}

TEST(MemoryFileSystem, LocksBelongToTheOpenFile) {
  MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/d", 0700));
  auto first = fs.OpenLockFile("/d/store.lock");
  auto second = fs.OpenLockFile("/d/store.lock");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->LockExclusive());
  auto refused = (*second)->LockExclusive();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), flock::ErrWouldBlock()));
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE((*second)->LockExclusive());

  // A waiting lock is taken once the holder lets go, and is then held
  // against every other open file.
  auto third = fs.OpenLockFile("/d/store.lock");
  ASSERT_TRUE(third);
  base::Result<void> waited = base::Ok();
  std::thread waiter([&] { waited = (*third)->LockExclusiveWait(); });
  ASSERT_TRUE((*second)->Close());
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE((*third)->LockExclusiveWait());  // its own lock does not wait
  auto fourth = fs.OpenLockFile("/d/store.lock");
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(base::Is((*fourth)->LockExclusive().error(), flock::ErrWouldBlock()));
  EXPECT_TRUE(base::Is((*fourth)->LockShared().error(), flock::ErrWouldBlock()));
}

// Shared holds stand together, as flock(2)'s do, and keep the exclusive
// lock from anyone else until the last of them lets go.
TEST(MemoryFileSystem, SharedHoldsStandTogetherAndApartFromTheExclusiveLock) {
  MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/d", 0700));
  auto a = fs.OpenLockFile("/d/store.lock");
  auto b = fs.OpenLockFile("/d/store.lock");
  auto c = fs.OpenLockFile("/d/store.lock");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE((*a)->LockShared());
  ASSERT_TRUE((*b)->LockShared());
  EXPECT_TRUE(base::Is((*c)->LockExclusive().error(), flock::ErrWouldBlock()));
  base::Result<void> waited = base::Ok();
  std::thread waiter([&] { waited = (*c)->LockExclusiveWait(); });
  ASSERT_TRUE((*a)->Close());
  ASSERT_TRUE((*b)->Close());
  waiter.join();
  EXPECT_TRUE(waited);
  auto d = fs.OpenLockFile("/d/store.lock");
  ASSERT_TRUE(d);
  EXPECT_TRUE(base::Is((*d)->LockShared().error(), flock::ErrWouldBlock()));
}

// The durable primitives need nothing but the interface.
TEST(MemoryFileSystem, CarriesAppendsReplacementsAndTornTails) {
  MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/d", 0700));
  ASSERT_TRUE(AppendLineSync("/d", "/d/log", "one", fs));
  ASSERT_TRUE(AppendLineSync("/d", "/d/log", "two", fs));
  EXPECT_EQ(*fs.Contents("/d/log"), "one\ntwo\n");
  ASSERT_TRUE(ReplaceFile("/d/head", "{}\n", {}, fs));
  EXPECT_EQ(*fs.Contents("/d/head"), "{}\n");
  EXPECT_EQ(fs.Stat("/d/head")->mode, 0600u);
  auto app = fs.Open("/d/log", OpenFlag::kWrite | OpenFlag::kAppend, 0);
  ASSERT_TRUE((*app)->Write("thr"));
  ASSERT_TRUE((*app)->Close());
  auto side = MoveTornTail("/d/log", 8, "thr", fs);
  ASSERT_TRUE(side) << side.error().Message();
  EXPECT_EQ(*fs.Contents("/d/log"), "one\ntwo\n");
  EXPECT_EQ(*fs.Contents(*side), "thr");
  EXPECT_EQ(*ReadFileAtMost("/d/head", 100, fs), "{}\n");
  EXPECT_GT(fs.Syncs(), 0);

  ASSERT_TRUE(WriteFile("/d/out", "a longer first text", 0644, fs));
  ASSERT_TRUE(WriteFile("/d/out", "short", 0600, fs));  // cut first; the mode kept
  EXPECT_EQ(*fs.Contents("/d/out"), "short");
  EXPECT_EQ(fs.Stat("/d/out")->mode, 0644u);
  auto missing = WriteFile("/none/out", "x", 0644, fs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /none/out: no such file or directory");
}

// What a command does around a store: a private directory drawn, found by
// its resolved name, and taken away with everything in it.
TEST(MemoryFileSystem, DrawsResolvesAndRemovesWholeDirectories) {
  MemoryFileSystem fs;
  auto a = fs.MkdirTemp("", "work-*");
  auto b = fs.MkdirTemp("", "work-*");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("/tmp/work-")) << *a;
  EXPECT_EQ(fs.Stat(*a)->mode, 0700u);
  EXPECT_FALSE(fs.MkdirTemp("", "a/b-*"));
  EXPECT_FALSE(fs.MkdirTemp("/missing", "x-*"));

  ASSERT_TRUE(fs.MkdirAll(*a + "/sub", 0700));
  ASSERT_TRUE(ReplaceFile(*a + "/sub/f", "x", {}, fs));
  EXPECT_EQ(*fs.RealPath(*a + "/sub/../sub/f"), *a + "/sub/f");
  EXPECT_TRUE(base::Is(fs.RealPath(*a + "/none").error(), base::fs::ErrNotExist()));

  ASSERT_TRUE(fs.RemoveAll(*a));
  EXPECT_FALSE(fs.Lstat(*a + "/sub/f"));
  EXPECT_FALSE(fs.Lstat(*a));
  EXPECT_TRUE(fs.Lstat(*b));
  EXPECT_TRUE(fs.RemoveAll(*a));  // a missing path is success
  EXPECT_FALSE(fs.RemoveAll("/"));
}

// Every file and directory under "/" on `fs`, a file as "path=bytes", a
// directory as "path/".
std::string Tree(FileSystem& fs, const std::string& dir = "/") {
  std::string out;
  auto entries = fs.ReadDir(dir);
  EXPECT_TRUE(entries) << dir;
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = base::fs::Join(dir, e.name);
    if (e.is_dir) {
      out += path + "/ " + Tree(fs, path);
    } else {
      auto f = fs.Open(path, OpenFlag::kRead, 0);
      std::string data(4096, '\0');
      data.resize(*(*f)->ReadAt(data.data(), data.size(), 0));
      out += path + "=" + data + " ";
    }
  }
  return out;
}

// What a power loss after the first `steps` steps could leave.
std::set<std::string> Lost(const MemoryFileSystem& fs, size_t steps) {
  std::set<std::string> out;
  for (const auto& state : fs.PowerLossStates(steps)) out.insert(Tree(*state));
  return out;
}

std::set<std::string> LostNow(const MemoryFileSystem& fs) { return Lost(fs, fs.Steps()); }

TEST(MemoryFileSystem, ByDefaultRecordsNothingForAPowerLoss) {
  MemoryFileSystem fs;
  ASSERT_TRUE(WriteFile("/f", "x", 0600, fs));
  EXPECT_EQ(fs.Steps(), 0u);
  EXPECT_TRUE(fs.PowerLossStates(0).empty());
  EXPECT_EQ(*fs.Contents("/f"), "x");
}

// A file's bytes survive once it is flushed, its name once its directory
// is: each independently of the other.
TEST(MemoryFileSystem, StrictKeepsBytesAndNamesOnlyOnceFlushed) {
  MemoryFileSystem fs(Durability::kStrict);
  ASSERT_TRUE(fs.MkdirAll("/d", 0700));
  fs.Settle();
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{"/d/ "}));
  auto f = fs.Open("/d/x", OpenFlag::kWrite | OpenFlag::kCreate, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("1"));
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{"/d/ ", "/d/ /d/x= "}));
  ASSERT_TRUE((*f)->Sync());
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{"/d/ ", "/d/ /d/x=1 "}));
  ASSERT_TRUE((*f)->Write("2"));  // after the flush: not durable
  ASSERT_TRUE(SyncDir("/d", fs));
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{"/d/ /d/x=1 "}));
  // Every earlier moment is still there to be asked for.
  EXPECT_EQ(Lost(fs, 0), (std::set<std::string>{"/d/ "}));
  // A settled state is a strict file system of its own, all of it durable.
  auto states = fs.PowerLossStates(fs.Steps());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->Steps(), 0u);
  EXPECT_EQ(LostNow(*states[0]), (std::set<std::string>{"/d/ /d/x=1 "}));
  ASSERT_TRUE(states[0]->Remove("/d/x"));
  EXPECT_EQ(LostNow(*states[0]), (std::set<std::string>{"/d/ ", "/d/ /d/x=1 "}));
}

// A rename between two directories is kept whole or not at all, and is sure
// only once both are flushed; one within a directory once it is.
TEST(MemoryFileSystem, StrictRenameBetweenDirectoriesNeedsBothFlushed) {
  MemoryFileSystem fs(Durability::kStrict);
  ASSERT_TRUE(fs.MkdirAll("/a", 0700));
  ASSERT_TRUE(fs.MkdirAll("/b", 0700));
  ASSERT_TRUE(WriteFile("/a/f", "x", 0600, fs));
  fs.Settle();
  const std::string in_a = "/a/ /a/f=x /b/ ", in_b = "/a/ /b/ /b/f=x ";
  ASSERT_TRUE(fs.Rename("/a/f", "/b/f"));
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{in_a, in_b}));
  ASSERT_TRUE(SyncDir("/b", fs));  // the destination alone
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{in_a, in_b}));
  ASSERT_TRUE(SyncDir("/a", fs));
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{in_b}));

  // A directory moves with what it holds, whose own names stay as flushed.
  ASSERT_TRUE(fs.MkdirAll("/a/sub", 0700));
  ASSERT_TRUE(WriteFile("/a/sub/g", "y", 0600, fs));
  ASSERT_TRUE(SyncDir("/a/sub", fs));
  ASSERT_TRUE(fs.Rename("/a/sub", "/b/sub"));
  ASSERT_TRUE(SyncDir("/a", fs));
  ASSERT_TRUE(SyncDir("/b", fs));
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{"/a/ /b/ /b/f=x /b/sub/ /b/sub/g= "}));
}

// Each directory keeps its names as of some moment since its last flush:
// a tree removed without flushes may be left in part, inside first.
TEST(MemoryFileSystem, StrictRemovalsLeaveEachDirectoryAtSomeMoment) {
  MemoryFileSystem fs(Durability::kStrict);
  ASSERT_TRUE(fs.MkdirAll("/t/s", 0700));
  ASSERT_TRUE(WriteFile("/t/a", "1", 0600, fs));
  ASSERT_TRUE(WriteFile("/t/s/b", "2", 0600, fs));
  fs.Settle();
  ASSERT_TRUE(fs.RemoveAll("/t"));
  EXPECT_EQ(LostNow(fs), (std::set<std::string>{"", "/t/ ", "/t/ /t/a=1 ", "/t/ /t/a=1 /t/s/ ",
                                                "/t/ /t/a=1 /t/s/ /t/s/b=2 "}));
}

// A drive's root, which the first MkdirAll under it makes, holds its tree
// as "/" does: listed, kept through a power loss, and never removed whole.
TEST(MemoryFileSystem, StrictKeepsTheTreeUnderEachRoot) {
  std::vector<std::string> roots = {"/"};
#ifdef _WIN32
  roots.insert(roots.end(), {"C:/", "d:/"});
#endif
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    MemoryFileSystem fs(Durability::kStrict);
    const std::string d = base::fs::Join(root, "d"), e = base::fs::Join(root, "e");
    ASSERT_TRUE(fs.MkdirAll(base::fs::Join(d, "s"), 0700));
    ASSERT_TRUE(WriteFile(base::fs::Join(d, "s/f"), "1", 0600, fs));
    fs.Settle();
    const std::string settled = d + "/ " + d + "/s/ " + d + "/s/f=1 ";
    EXPECT_EQ(Tree(fs, root), settled);
    std::set<std::string> lost;
    for (const auto& state : fs.PowerLossStates(0)) lost.insert(Tree(*state, root));
    EXPECT_EQ(lost, (std::set<std::string>{settled}));

    ASSERT_TRUE(fs.Rename(d, e));
    lost.clear();
    for (const auto& state : fs.PowerLossStates(fs.Steps())) lost.insert(Tree(*state, root));
    EXPECT_EQ(lost, (std::set<std::string>{settled, e + "/ " + e + "/s/ " + e + "/s/f=1 "}));
    ASSERT_TRUE(SyncDir(root, fs));
    auto states = fs.PowerLossStates(fs.Steps());
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(Tree(*states[0], root), e + "/ " + e + "/s/ " + e + "/s/f=1 ");
    EXPECT_FALSE(states[0]->RemoveAll(root));
    EXPECT_TRUE(states[0]->Lstat(base::fs::Join(e, "s/f")));
  }
}

}  // namespace
}  // namespace tevu::fsutil::testing
