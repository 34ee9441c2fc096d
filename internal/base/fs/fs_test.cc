/*
 * Runs the file functions of tevu::base::fs against the real file system and checks the values
 * they return, the kinds of their errors and the exact error texts. Tests built on FsTest work
 * below a temporary directory held by the fixture and join their names onto it, while paths under
 * /no/such stand for things that do not exist. Steps that later lines depend on use ASSERT, which
 * ends the test, and independent facts use EXPECT. Modes given at creation are compared after
 * applying the process umask; platform differences are settled by _WIN32 at compile time, and
 * symbolic links are probed at run time.
 */
#include "internal/base/fs/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/testing/scoped_env.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/matchers.h"

namespace tevu::base::fs {
namespace {

using ::testing::ElementsAre;
using testing::ScopedEnv;
using ::testing::StartsWith;

// The process umask, read without changing it for longer than the call.
// Windows has none.
uint32_t CurrentUmask() {
#ifdef _WIN32
  return 0;
#else
  // umask(2) has no form that only reads: setting a mask returns the previous one, so a throwaway
  // 0 is set and the old value put back at once. The mask belongs to the whole process, not to the
  // calling thread.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<uint32_t>(mask);
#endif
}

// Whether this system lets the tests make symbolic links (Windows may not,
// and Wine does not); a test that needs one is skipped otherwise.
bool SymlinksWork(const testing::TempDir& dir) {
  const std::string probe = dir.Join(".symlink-probe");
  // The target need not exist, since a dangling link is enough to learn whether links can be made.
  // The probe has to go again: ReadDirSortsByNameWithTypes lists this directory right after
  // probing and would otherwise see an extra entry.
  const bool ok = Symlink("target", probe).has_value();
  (void)Remove(probe);
  return ok;
}

// A macro, because GTEST_SKIP returns from the function it is written in; inside a helper function
// it would leave only the helper and the test would carry on.
#define SKIP_WITHOUT_SYMLINKS(dir)                                  \
  if (!SymlinksWork(dir)) {                                         \
    GTEST_SKIP() << "symbolic links cannot be made on this system"; \
  }

// The outcome of `r` without its value, so results of any type share a table.
template <typename T>
Result<void> Status(Result<T> r) {
  // Dropping the value turns Result<std::string>, Result<FileInfo> and the rest into Result<void>,
  // the one type a table row can hold.
  if (r) return Ok();
  return std::move(r).error();
}

// GoogleTest builds a new fixture object for each test, so dir_ starts empty every time and names
// such as "f" or "d" can be reused between tests.
class FsTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that. The parent directory must already exist, as
  // WriteFile makes none; that is why callers run Mkdir or MkdirAll before writing a nested name.
  void Write(std::string_view name, std::string_view data) {
    ASSERT_TRUE(WriteFile(dir_.Join(name), data, 0644));
  }
  testing::TempDir dir_;
};

TEST_F(FsTest, ErrorTextsNameOpPathAndReason) {
  Write("file", "x");
  ASSERT_TRUE(Mkdir(dir_.Join("full"), 0755));
  // Keeps "full" non-empty, so that the Remove row below fails and the directory is still there
  // for the rows after it.
  Write("full/inner", "y");
  const std::string file = dir_.Join("file");
  const std::string full = dir_.Join("full");

  // The calls run while the array is being initialised, from top to bottom, and all are expected
  // to fail and leave the tree as it was. The operation in a text is the step that failed, not the
  // function called: ReadFile says "open" for a missing path but "read" for a directory. MkdirAll
  // of file/a/b names just "file", the element that stopped it.
  struct Case {
    std::string what;
    Result<void> result;
    std::string message;
  } cases[] = {
      {"ReadFile missing", Status(ReadFile("/no/such")),
       "open /no/such: no such file or directory"},
      {"ReadFile directory", Status(ReadFile(full)), "read " + full + ": is a directory"},
      {"Stat", Status(Stat("/no/such")), "stat /no/such: no such file or directory"},
      {"Lstat", Status(Lstat("/no/such")), "lstat /no/such: no such file or directory"},
      {"Stat through a file", Status(Stat(file + "/x")), "stat " + file + "/x: not a directory"},
      {"WriteFile", WriteFile("/no/such/f", "x", 0644),
       "open /no/such/f: no such file or directory"},
      {"Mkdir missing parent", Mkdir("/no/such/d", 0755),
       "mkdir /no/such/d: no such file or directory"},
      {"Mkdir existing", Mkdir(full, 0755), "mkdir " + full + ": file exists"},
      {"MkdirAll over a file", MkdirAll(file, 0755), "mkdir " + file + ": not a directory"},
      {"MkdirAll below a file", MkdirAll(file + "/a/b", 0755),
       "mkdir " + file + ": not a directory"},
      {"Remove missing", Remove("/no/such"), "remove /no/such: no such file or directory"},
      {"Remove non-empty directory", Remove(full), "remove " + full + ": directory not empty"},
      {"Chmod", Chmod("/no/such", 0644), "chmod /no/such: no such file or directory"},
      {"Rename missing", Rename("/no/such", file),
       "rename /no/such " + file + ": no such file or directory"},
      {"Rename onto a directory", Rename(file, full),
       "rename " + file + " " + full + ": file exists"},
      {"ReadLink of a file", Status(ReadLink(file)), "readlink " + file + ": invalid argument"},
      {"ReadDir missing", Status(ReadDir("/no/such")), "open /no/such: no such file or directory"},
      {"ReadDir of a file", Status(ReadDir(file)), "open " + file + ": not a directory"},
      {"RemoveAll of dot", RemoveAll("."), "RemoveAll .: invalid argument"},
      {"RemoveAll of a/.", RemoveAll(full + "/."), "RemoveAll " + full + "/.: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must hold before error() is used. One row that unexpectedly succeeds ends the whole loop,
    // while a wrong message only marks its row and moves on.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().Message(), c.message);
  }
}

// Separate from the table above because the skip ends the test it stands in, which there would
// drop every other row too.
TEST_F(FsTest, SymlinkOntoAnEntryIsRefused) {
  SKIP_WITHOUT_SYMLINKS(dir_);
  Write("file", "x");
  const std::string file = dir_.Join("file");
  Result<void> r = Symlink("target", file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "symlink target " + file + ": file exists");
}

TEST_F(FsTest, MissingFileIsNotExist) {
  Result<std::string> r = ReadFile("/no/such");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist()));
  // An error must match its own kind and no other; without this line an Is that accepted
  // everything would pass.
  EXPECT_FALSE(Is(r.error(), ErrExist()));
  EXPECT_TRUE(Is(Stat(dir_.Join("nothing")).error(), ErrNotExist()));
  EXPECT_TRUE(Is(Mkdir(dir_.path(), 0755).error(), ErrExist()));
}

TEST_F(FsTest, ReadFileReadsToTheEnd) {
  // Larger than any first guess, and not a multiple of it.
  std::string big(3 * 65536 + 17, '\0');
  // As 7 is odd, the bytes run through all 256 values, zero and line ends included, before
  // repeating: i = 37 gives 259, stored as 3. A read that stopped at a zero byte or translated
  // line ends would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Write("big", big);
  Result<std::string> back = ReadFile(dir_.Join("big"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, big);

  Write("empty", "");
  Result<std::string> empty = ReadFile(dir_.Join("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  // Files that report size 0 still read in full.
  Result<FileInfo> proc = Stat("/proc/self/status");
  // Checked only where /proc exists. The kernel produces this text as it is read, so a buffer
  // sized from the reported length alone would come back empty; finding "Pid:" on a later line
  // shows that reading went past the start.
  if (proc.has_value()) {
    Result<std::string> status = ReadFile("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_THAT(*status, StartsWith("Name:"));
    EXPECT_NE(status->find("\nPid:"), std::string::npos);
  }
}

TEST_F(FsTest, WriteFileTruncatesAndKeepsMode) {
  const std::string path = dir_.Join("f");
  // The longer text goes first so that missing truncation would show: writing "short" over it in
  // place would leave "shortg first version".
  ASSERT_TRUE(WriteFile(path, "a long first version", 0600));
  ASSERT_TRUE(WriteFile(path, "short", 0644));
  Result<std::string> back = ReadFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "short");
  // The mode applies only when the file is created.
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.has_value());
  // With a umask of 022 this is 0600; had the second call applied its own mode, it would be 0644.
  EXPECT_EQ(info->mode, 0600u & ~CurrentUmask());
}

#ifdef _WIN32
TEST_F(FsTest, PermissionBitsFollowTheAccessList) {
  // Owner-only modes make owner-only files and directories.
  ASSERT_TRUE(WriteFile(dir_.Join("key"), "k", 0600));
  EXPECT_EQ(Stat(dir_.Join("key"))->mode, 0600u);
  ASSERT_TRUE(Mkdir(dir_.Join("d"), 0700));
  EXPECT_EQ(Stat(dir_.Join("d"))->mode, 0700u);

  // Access for anyone else shows in the group and other bits alike; files
  // show no execute bits.
  struct Case {
    std::string path;
    uint32_t set;
    // What Stat reports after the Chmod, in line with ModeOf in internal_windows.cc, which merges
    // the rights of everyone but the owner and SYSTEM into one set used for both group and other.
    // So 0604 reads back as 0644. For a file the execute bits are then cleared, which turns 0711
    // into 0600, while the directory keeps 0755 whole.
    uint32_t want;
  } cases[] = {
      {dir_.Join("key"), 0644, 0644}, {dir_.Join("key"), 0604, 0644},
      {dir_.Join("key"), 0755, 0644}, {dir_.Join("key"), 0711, 0600},
      {dir_.Join("key"), 0400, 0400}, {dir_.Join("key"), 0600, 0600},
      {dir_.Join("d"), 0755, 0755},   {dir_.Join("d"), 0700, 0700},
  };
  // Rows share two paths and run in order, each Chmod replacing the mode the previous row left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.set));
    ASSERT_TRUE(Chmod(c.path, c.set));
    EXPECT_EQ(Stat(c.path)->mode, c.want);
  }
  // A read-only file can still be replaced and removed by its owner.
  ASSERT_TRUE(WriteFile(dir_.Join("new"), "n", 0600));
  ASSERT_TRUE(Rename(dir_.Join("new"), dir_.Join("key")));
  ASSERT_TRUE(Chmod(dir_.Join("key"), 0400));
  EXPECT_TRUE(Remove(dir_.Join("key")));
}
#else
TEST_F(FsTest, PermissionBits) {
  const uint32_t mask = CurrentUmask();
  ASSERT_TRUE(WriteFile(dir_.Join("w"), "x", 0640));
  Result<FileInfo> w = Stat(dir_.Join("w"));
  ASSERT_TRUE(w.has_value());
  // A umask of 022 leaves 0640 as it is, and one of 077 cuts it to 0600, so the expected value is
  // computed rather than fixed.
  EXPECT_EQ(w->mode, 0640u & ~mask);

  ASSERT_TRUE(Mkdir(dir_.Join("d"), 0750));
  Result<FileInfo> d = Stat(dir_.Join("d"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->mode, 0750u & ~mask);
  EXPECT_TRUE(d->is_dir);
  EXPECT_FALSE(d->is_regular);

  // Chmod sets the bits exactly, whatever the umask.
  ASSERT_TRUE(Chmod(dir_.Join("w"), 0604));
  ASSERT_TRUE(Chmod(dir_.Join("d"), 0711));
  // Under a umask of 077 a masked Chmod would give 0600 here and 0700 below, so these values tell
  // the two behaviours apart.
  EXPECT_EQ(Stat(dir_.Join("w"))->mode, 0604u);
  EXPECT_EQ(Stat(dir_.Join("d"))->mode, 0711u);
}
#endif

TEST_F(FsTest, StatFacts) {
  Write("s", "12345");
  Result<FileInfo> info = Stat(dir_.Join("s"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "s");
  EXPECT_EQ(info->size, 5);
  EXPECT_TRUE(info->is_regular);
  EXPECT_FALSE(info->is_symlink);
  // The modification time the system keeps, in UTC.
#ifndef _WIN32
  struct stat st;
  // The system's own stat serves as the reference, compared to the nanosecond so that a time cut
  // to whole seconds is noticed.
  ASSERT_EQ(::stat(dir_.Join("s").c_str(), &st), 0);
  EXPECT_EQ(info->mod_time.Unix(), st.st_mtim.tv_sec);
  EXPECT_EQ(info->mod_time.Nanosecond(), st.st_mtim.tv_nsec);
#else
  EXPECT_GT(info->mod_time.Unix(), int64_t{1577836800});  // after 2020
#endif
  EXPECT_EQ(info->mod_time.Offset(), 0);
  // The two results come from separate calls, so this compares the identity of the file and not of
  // the objects.
  EXPECT_TRUE(SameFile(*info, *Stat(dir_.Join("s"))));
  EXPECT_FALSE(SameFile(*info, *Stat(dir_.path())));

  // The name is the last element, trailing slashes ignored.
  Result<FileInfo> dir = Stat(dir_.path() + "/");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->name, Base(dir_.path()));
  EXPECT_EQ(Stat("/")->name, "/");
}

TEST_F(FsTest, LstatSeesTheLinkStatFollowsIt) {
  SKIP_WITHOUT_SYMLINKS(dir_);
  Write("target", "abc");
  // A relative target is resolved from the directory that holds the link, not from the working
  // directory, so "target" means the file just written.
  ASSERT_TRUE(Symlink("target", dir_.Join("link")));

  Result<FileInfo> l = Lstat(dir_.Join("link"));
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->is_symlink);
  EXPECT_FALSE(l->is_regular);
  EXPECT_EQ(l->name, "link");
  EXPECT_EQ(l->size, 6);  // the length of "target"

  Result<FileInfo> s = Stat(dir_.Join("link"));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->is_symlink);
  EXPECT_TRUE(s->is_regular);
  // The name comes from the path that was asked for, even though the other facts describe the file
  // the link leads to.
  EXPECT_EQ(s->name, "link");
  EXPECT_EQ(s->size, 3);
  EXPECT_TRUE(SameFile(*s, *Stat(dir_.Join("target"))));
  EXPECT_FALSE(SameFile(*s, *l));

  Result<std::string> target = ReadLink(dir_.Join("link"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, "target");

  // A long target survives the buffer growing.
  const std::string long_target(300, 'x');
  // The target is only stored, not looked up, so this long name needs no file behind it.
  ASSERT_TRUE(Symlink(long_target, dir_.Join("long")));
  EXPECT_EQ(*ReadLink(dir_.Join("long")), long_target);

  // A dangling link: Lstat works, Stat does not.
  ASSERT_TRUE(Symlink("nowhere", dir_.Join("dangling")));
  EXPECT_TRUE(Lstat(dir_.Join("dangling")).has_value());
  EXPECT_TRUE(Is(Stat(dir_.Join("dangling")).error(), ErrNotExist()));
}

TEST_F(FsTest, ReadDirSortsByNameWithTypes) {
  Write("b", "");
  Write("a", "");
  Write("C", "");
  Write("a2", "");
  ASSERT_TRUE(Mkdir(dir_.Join("d"), 0755));
  // Probed before the listing, and remembered because the expected entries depend on it.
  const bool links = SymlinksWork(dir_);
  if (links) {
    ASSERT_TRUE(Symlink("d", dir_.Join("ln")));
  }

  Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  if (links) {
    // The order is by byte value, not by alphabet or creation: 'C' is 67 and 'a' is 97, so
    // capitals come first, and "a" precedes "a2" as its prefix.
    EXPECT_THAT(names, ElementsAre("C", "a", "a2", "b", "d", "ln"));
    EXPECT_TRUE((*entries)[5].is_symlink);
    // The entry describes the link itself, although "d", which it points to, is a directory.
    EXPECT_FALSE((*entries)[5].is_dir);
  } else {
    EXPECT_THAT(names, ElementsAre("C", "a", "a2", "b", "d"));
  }
  // Positions 0 ("C") and 4 ("d") are the same with and without the link, as "ln" sorts last;
  // these checks can therefore follow both branches.
  EXPECT_TRUE((*entries)[0].is_regular);
  EXPECT_TRUE((*entries)[4].is_dir);

  Result<std::vector<DirEntry>> empty = ReadDir(dir_.Join("d"));
  ASSERT_TRUE(empty.has_value());
  // Also shows that "." and ".." are not reported as entries.
  EXPECT_TRUE(empty->empty());
}

TEST_F(FsTest, MkdirAllMakesParentsAndAcceptsExisting) {
  const std::string deep = dir_.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(Stat(deep)->is_dir);
  // An existing directory is success here, whereas Mkdir reports ErrExist for it.
  EXPECT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(MkdirAll(dir_.path() + "/a/b/c/", 0755));
  // Doubled and trailing slashes add no elements: the result is x/y, as the next check confirms.
  EXPECT_TRUE(MkdirAll(dir_.path() + "/x//y/", 0755));
  EXPECT_TRUE(Stat(dir_.Join("x/y"))->is_dir);
  EXPECT_TRUE(MkdirAll(dir_.path() + "/a/.", 0755));
  // The root has no parent to make and already exists, so the walk up the path must end there with
  // success.
  EXPECT_TRUE(MkdirAll("/", 0755));
}

TEST_F(FsTest, RemoveAndRemoveAll) {
  Write("f", "x");
  ASSERT_TRUE(Remove(dir_.Join("f")));
  ASSERT_TRUE(Mkdir(dir_.Join("e"), 0755));
  ASSERT_TRUE(Remove(dir_.Join("e")));
  EXPECT_TRUE(Is(Stat(dir_.Join("e")).error(), ErrNotExist()));

  // A tree with a link to a directory outside it: the link goes, not what it
  // points to.
  ASSERT_TRUE(MkdirAll(dir_.Join("keep"), 0755));
  // The witness: if RemoveAll went through the link "out" made below, this file would be lost.
  Write("keep/precious", "p");
  ASSERT_TRUE(MkdirAll(dir_.Join("tree/a/b"), 0755));
  Write("tree/a/b/f1", "1");
  Write("tree/a/f2", "2");
  Write("tree/f3", "3");
  // No skip here, since the removal of a plain tree is worth testing on systems without links too.
  if (SymlinksWork(dir_)) {
    ASSERT_TRUE(Symlink(dir_.Join("keep"), dir_.Join("tree/a/out")));
  }

  ASSERT_TRUE(RemoveAll(dir_.Join("tree")));
  // Lstat rather than Stat, so that even a dangling link left under this name would count as still
  // present.
  EXPECT_TRUE(Is(Lstat(dir_.Join("tree")).error(), ErrNotExist()));
  EXPECT_EQ(*ReadFile(dir_.Join("keep/precious")), "p");

  // Missing paths and missing parents are success; so is a single file.
  EXPECT_TRUE(RemoveAll(dir_.Join("tree")));
  EXPECT_TRUE(RemoveAll("/no/such/at/all"));
  EXPECT_TRUE(RemoveAll(""));
  Write("single", "s");
  EXPECT_TRUE(RemoveAll(dir_.Join("single")));
  EXPECT_TRUE(Is(Stat(dir_.Join("single")).error(), ErrNotExist()));
}

TEST_F(FsTest, RenameReplacesFilesNotDirectories) {
  Write("old", "new content");
  Write("existing", "old content");
  ASSERT_TRUE(Rename(dir_.Join("old"), dir_.Join("existing")));
  EXPECT_EQ(*ReadFile(dir_.Join("existing")), "new content");
  EXPECT_TRUE(Is(Stat(dir_.Join("old")).error(), ErrNotExist()));

  ASSERT_TRUE(Mkdir(dir_.Join("d1"), 0755));
  ASSERT_TRUE(Mkdir(dir_.Join("d2"), 0755));
  // Both directories are empty, a case in which POSIX rename(2) would silently replace the target.
  // Rename has to refuse it instead, with the same error kind on every system.
  Result<void> onto_dir = Rename(dir_.Join("d1"), dir_.Join("d2"));
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_TRUE(Is(onto_dir.error(), ErrExist()));
  // Works only if the refused rename left "d1" in place.
  ASSERT_TRUE(Rename(dir_.Join("d1"), dir_.Join("d3")));
  EXPECT_TRUE(Stat(dir_.Join("d3"))->is_dir);
}

TEST_F(FsTest, MkdirTempFollowsPattern) {
  // GoogleTest's own regular expressions on Windows know \d, not brackets.
#ifdef _WIN32
  const std::string digits = "\\d+";
#else
  const std::string digits = "[0-9]+";
#endif
  const uint32_t mask = CurrentUmask();
  Result<std::string> a = MkdirTemp(dir_.path(), "pre-*-suf");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_THAT(*a, base::testing::FullyMatches(dir_.path() + "/pre-" + digits + "-suf"));
  Result<FileInfo> info = Stat(*a);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_dir);
  // MkdirTemp asks for 0700, and the umask applies as it does for Mkdir.
  EXPECT_EQ(info->mode, 0700u & ~mask);

  Result<std::string> b = MkdirTemp(dir_.path(), "pre-*-suf");
  ASSERT_TRUE(b.has_value());
  // The same pattern twice must give two directories, since the number differs.
  EXPECT_NE(*a, *b);

  // Without '*' the number is appended; the last '*' is the one replaced.
  EXPECT_THAT(*MkdirTemp(dir_.path(), "plain"),
              base::testing::FullyMatches(dir_.path() + "/plain" + digits));
#ifndef _WIN32
  // Windows names cannot hold a '*'.
  EXPECT_THAT(*MkdirTemp(dir_.path(), "a*b*"),
              base::testing::FullyMatches(dir_.path() + "/a\\*b" + digits));
#endif
  // A directory given with a trailing slash must not lead to a doubled one in the result.
  EXPECT_THAT(*MkdirTemp(dir_.path() + "/", "t"),
              base::testing::FullyMatches(dir_.path() + "/t" + digits));

  Result<std::string> sep = MkdirTemp(dir_.path(), "a/b*");
  ASSERT_FALSE(sep.has_value());
  // The text quotes the pattern as given, without the directory. With a separator allowed, the new
  // directory could land somewhere other than directly below the one named.
  EXPECT_EQ(sep.error().Message(), "mkdirtemp a/b*: pattern contains path separator");

  Result<std::string> missing = MkdirTemp("/no/such", "x*");
  ASSERT_FALSE(missing.has_value());
  // The error names the missing parent and not the generated path, whose number would make the
  // text differ from run to run.
  EXPECT_EQ(missing.error().Message(), "stat /no/such: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

#ifdef _WIN32
TEST_F(FsTest, TempDirIsTheSystemsWithSlashes) {
  const std::string tmp = TempDir();
  EXPECT_TRUE(IsAbs(tmp)) << tmp;
  EXPECT_EQ(tmp.find('\\'), std::string::npos) << tmp;
  EXPECT_NE(tmp.back(), '/');
  EXPECT_TRUE(Stat(tmp)->is_dir);
}

TEST_F(FsTest, GetwdIsAbsolute) {
  Result<std::string> wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  EXPECT_TRUE(IsAbs(*wd)) << *wd;
  // Compared by identity, because one directory can have several spellings.
  EXPECT_TRUE(SameFile(*Stat(*wd), *Stat(".")));
}
#else
TEST_F(FsTest, TempDirHonoursTMPDIR) {
  {
    ScopedEnv env("TMPDIR", dir_.path().c_str());
    EXPECT_EQ(TempDir(), dir_.path());
    // An empty directory argument stands for TempDir(), so the new directory appears below the
    // overridden TMPDIR.
    Result<std::string> made = MkdirTemp("", "in-tmpdir-*");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(Dir(*made), dir_.path());
  }
  {
    // An empty TMPDIR falls back to /tmp just as in the next block, rather than yielding an empty
    // path.
    ScopedEnv env("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
  }
  {
    ScopedEnv env("TMPDIR", nullptr);
    EXPECT_EQ(TempDir(), "/tmp");
  }
}

TEST_F(FsTest, GetwdPrefersMatchingPWD) {
  Result<std::string> wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  EXPECT_TRUE(IsAbs(*wd));
  EXPECT_TRUE(SameFile(*Stat(*wd), *Stat(".")));

  // A $PWD reached through a link names the directory and is kept.
  ASSERT_TRUE(Symlink(*wd, dir_.Join("here")));
  {
    ScopedEnv env("PWD", dir_.Join("here").c_str());
    // Only $PWD can supply this spelling: getcwd(3) returns a path free of symbolic links.
    EXPECT_EQ(*Getwd(), dir_.Join("here"));
  }
  // A $PWD that names another directory is ignored.
  {
    ScopedEnv env("PWD", dir_.path().c_str());
    Result<std::string> other = Getwd();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, dir_.path());
    EXPECT_TRUE(SameFile(*Stat(*other), *Stat(".")));
  }
}
#endif  // _WIN32

TEST(TempDirHelperTest, RemovesEverythingOnDestruction) {
  // Declared outside the block so that the path can still be checked once the directory object is
  // gone.
  std::string path;
  {
    testing::TempDir dir;
    path = dir.path();
    EXPECT_TRUE(Stat(path)->is_dir);
    // Join tidies the path as well as joining it: "a/.." cancels out although no "a" exists.
    EXPECT_EQ(dir.Join("a/../b"), path + "/b");
    ASSERT_TRUE(MkdirAll(dir.Join("x/y"), 0755));
    ASSERT_TRUE(WriteFile(dir.Join("x/y/z"), "z", 0644));
  }
  EXPECT_TRUE(Is(Stat(path).error(), ErrNotExist()));
}

// A relative name is read from the directory Chdir moved to; a missing one
// is the platform's error and leaves the working directory where it was.
TEST_F(FsTest, ChdirMovesTheWorkingDirectory) {
  // The working directory belongs to the whole process, so the old one is saved for the way back;
  // tests that run later in the same process would otherwise start inside a removed directory.
  Result<std::string> back = Getwd();
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(WriteFile(dir_.Join("here.txt"), "here", 0600));
  ASSERT_TRUE(Chdir(dir_.path()));
  // From here to the Chdir back, results are only collected. An ASSERT failing in between would
  // return early and leave the process in dir_.
  Result<std::string> read = ReadFile("here.txt");
  Result<void> missing = Chdir(dir_.Join("gone"));
  Result<std::string> still = ReadFile("here.txt");
  ASSERT_TRUE(Chdir(*back));
  // A failed read becomes "" and shows up as a mismatch, so the value need not be checked for
  // first.
  EXPECT_EQ(read.value_or(""), "here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist())) << missing.error().Message();
  EXPECT_EQ(still.value_or(""), "here");
}

}  // namespace
}  // namespace tevu::base::fs
