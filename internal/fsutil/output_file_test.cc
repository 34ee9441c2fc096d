#include "internal/fsutil/output_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;
using ::testing::HasSubstr;

TEST(CheckOutputTargetTest, ANewNameOrARegularFileMayBeWritten) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  ASSERT_TRUE(base::fs::WriteFile(file, "x", 0600));
  EXPECT_TRUE(CheckOutputTarget(tmp.Join("new"), RealFileSystem()));
  EXPECT_TRUE(CheckOutputTarget(file, RealFileSystem()));
#ifndef _WIN32
  const std::string link = tmp.Join("link");
  ASSERT_TRUE(base::fs::Symlink(file, link));
  EXPECT_TRUE(CheckOutputTarget(link, RealFileSystem()));
  const std::string dangling = tmp.Join("dangling");
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("nowhere"), dangling));
  EXPECT_TRUE(CheckOutputTarget(dangling, RealFileSystem()));

  // What a link names is looked at through the file system the check is
  // given, as the link itself is.
  testing::FaultFileSystem fs;
  fs.Fail(testing::Op::kStatPath, link, EACCES);
  base::Result<void> refused = CheckOutputTarget(link, fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "stat " + link + ": permission denied");
#endif
}

#ifndef _WIN32
// Binds a Unix socket at `path` and returns its descriptor (-1 on failure).
int BindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What stands at `path` (the link itself for a link), as st_mode's type.
mode_t TypeAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Every kind of name that is not a regular file, each refused by the check
// and by a replacement, which leaves the node as it was and no temporary
// file behind. /dev/null is reached only through a link in the test's
// directory, and checked to be a character device still.
TEST(CheckOutputTargetTest, ADeviceAFifoASocketOrADirectoryIsRefusedAndLeftAsItWas) {
  TempDir tmp;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = tmp.Join("sock");
  const int fd = BindSocket(sock);
  ASSERT_GE(fd, 0);
  const std::string dir = tmp.Join("dir");
  ASSERT_TRUE(base::fs::Mkdir(dir, 0700));
  const std::string to_null = tmp.Join("to-null");
  ASSERT_TRUE(base::fs::Symlink("/dev/null", to_null));
  const std::string to_fifo = tmp.Join("to-fifo");
  ASSERT_TRUE(base::fs::Symlink(fifo, to_fifo));
  const std::string slash = tmp.path() + "/f.json/";
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {sock, "a socket"},
      {dir, "a directory"},
      {to_null, "a symbolic link to a character device"},
      {to_fifo, "a symbolic link to a FIFO"},
      {slash, "a trailing slash names a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const mode_t before = TypeAt(c.path);
    base::Result<void> ok = CheckOutputTarget(c.path, RealFileSystem());
    ASSERT_FALSE(ok);
    EXPECT_TRUE(base::Is(ok.error(), ErrNotRegular()));
    EXPECT_EQ(ok.error().Message(),
              "refuse to write " + c.path + ": " + c.says + ", not a regular file");
    base::Result<void> replaced = ReplaceFile(c.path, "new content\n", {}, RealFileSystem());
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(base::Is(replaced.error(), ErrNotRegular()));
    EXPECT_EQ(TypeAt(c.path), before);
  }
  EXPECT_EQ(TypeAt("/dev/null"), S_IFCHR);
  EXPECT_FALSE(base::fs::Stat(tmp.Join("f.json")));
  // Nothing but what the test made: no temporary file beside any target.
  EXPECT_EQ(base::fs::ReadDir(tmp.path())->size(), 5u);
  EXPECT_TRUE(base::fs::ReadDir(dir)->empty());
  close(fd);
}

// Puts a FIFO at `target` when the temporary file's mode is set, the step
// just before the rename: the name swapped while the new content was being
// written.
void SwapBeforeRename(testing::FaultFileSystem& fs, std::string target) {
  fs.OnCall([target = std::move(target)](const testing::Call& c) {
    if (c.op != testing::Op::kChmod) return;
    (void)base::fs::Remove(target);
    EXPECT_EQ(mkfifo(target.c_str(), 0600), 0);
  });
}

TEST(CheckOutputTargetTest, AReplacementNeverRenamesOverANodeSwappedInWhileItWrote) {
  TempDir tmp;
  const std::string target = tmp.Join("out.json");
  ASSERT_TRUE(base::fs::WriteFile(target, "old\n", 0600));
  testing::FaultFileSystem fs;
  SwapBeforeRename(fs, target);
  base::Result<void> r = ReplaceFile(target, "new\n", {}, fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotRegular()));
  const ReplaceFailure* why = base::As<ReplaceFailure>(r.error());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->stage, ReplaceStage::kRename);
  EXPECT_EQ(TypeAt(target), S_IFIFO);
  EXPECT_EQ(base::fs::ReadDir(tmp.path())->size(), 1u);
}
#endif

constexpr std::string_view kRail = "{\"schema\":\"tevu/rail-evidence/1\",\"evidence\":[]}\n";
constexpr std::string_view kHead =
    R"({"version":1,"tenant_id":"acme","record_count":0,"receipt_count":0})";
constexpr std::string_view kSecrets = R"({"version":1,"tenant_id":"acme","entries":null})";

// What stands at an output name is replaced only when it is nothing, an
// empty file or a document of the output's own kind.
TEST(CheckOutputFileTest, ReplacesOnlyNothingOrItsOwnKind) {
  TempDir tmp;
  auto put = [&](std::string_view name, std::string_view text) {
    ASSERT_TRUE(base::fs::WriteFile(tmp.Join(name), text, 0600));
  };
  put("rail.json", kRail);
  put("array.json", "[]");
  put("empty.json", "");
  put("acme.head.json", kHead);
  put("acme.secrets.json", kSecrets);
  put("master.key", std::string(32, 'k'));
  put("notes.json", R"({"title":"mine"})");
  struct Case {
    std::string name;
    std::string err;  // after "refuse to write PATH: it "; empty: accepted
  } cases[] = {
      {"new.json", ""},
      {"rail.json", ""},
      {"array.json", ""},
      {"empty.json", ""},
      {"missing/rail.json", ""},
      {"acme.head.json", "looks like a journal head, not a rail evidence file"},
      {"acme.secrets.json", "looks like a custody secrets file, not a rail evidence file"},
      {"master.key", "is not a rail evidence file"},
      {"notes.json",
       "is not a rail evidence file: it lacks its \"schema\" "
       "\"tevu/rail-evidence/1\" and a key \"evidence\""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef _WIN32
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("acme.secrets.json"), tmp.Join("to-secrets")));
  ASSERT_EQ(link(tmp.Join("acme.secrets.json").c_str(), tmp.Join("hard-secrets").c_str()), 0);
  all.push_back({"to-secrets", "looks like a custody secrets file, not a rail evidence file"});
  all.push_back({"hard-secrets", "looks like a custody secrets file, not a rail evidence file"});
#endif
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Join(c.name);
    base::Result<OutputFile> out =
        CheckOutputFile(path, DocumentKind::kRailEvidence, RealFileSystem());
    if (c.err.empty()) {
      EXPECT_TRUE(out) << out.error().Message();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "refuse to write " + path + ": it " + c.err);
    EXPECT_TRUE(base::Is(out.error(), ErrOutputOtherKind()));
  }
  EXPECT_EQ(*base::fs::ReadFile(tmp.Join("acme.secrets.json")), kSecrets);
}

#ifndef _WIN32
// A hard link or a symbolic link at the name is replaced by the rename: the
// file it shared its bytes with keeps them.
TEST(OutputFileWriteTest, ALinkedNameIsReplacedNeverWrittenThrough) {
  TempDir tmp;
  const std::string kept = tmp.Join("kept.json");
  ASSERT_TRUE(base::fs::WriteFile(kept, kRail, 0600));
  ASSERT_EQ(link(kept.c_str(), tmp.Join("hard.json").c_str()), 0);
  ASSERT_TRUE(base::fs::Symlink(kept, tmp.Join("soft.json")));
  for (const char* name : {"hard.json", "soft.json"}) {
    SCOPED_TRACE(name);
    const std::string path = tmp.Join(name);
    base::Result<OutputFile> out =
        CheckOutputFile(path, DocumentKind::kRailEvidence, RealFileSystem());
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->Write("[]\n", {}, RealFileSystem()));
    EXPECT_EQ(*base::fs::ReadFile(path), "[]\n");
    EXPECT_FALSE(base::fs::Lstat(path)->is_symlink);
    EXPECT_EQ(*base::fs::ReadFile(kept), kRail);
  }
}

// The folder checked is swapped for a link to another folder while the
// write is paused at each of its steps: nothing is written through the
// link, the other folder's file of the same name keeps its bytes, and no
// temporary file is left in the other folder.
TEST(OutputFileWriteTest, AFolderSwappedForALinkAfterTheCheckIsNotWrittenThrough) {
  const testing::Op steps[] = {testing::Op::kRealPath, testing::Op::kOpen, testing::Op::kRename};
  for (testing::Op step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir tmp;
    const std::string out_dir = tmp.Join("out");
    ASSERT_TRUE(base::fs::MkdirAll(out_dir, 0700));
    const std::string theirs = tmp.Join("rail.json");
    ASSERT_TRUE(base::fs::WriteFile(theirs, kRail, 0600));
    testing::FaultFileSystem fs;
    base::Result<OutputFile> out =
        CheckOutputFile(base::fs::Join(out_dir, "rail.json"), DocumentKind::kRailEvidence, fs);
    ASSERT_TRUE(out) << out.error().Message();
    bool swapped = false;
    fs.OnCall([&](const testing::Call& call) {
      if (swapped || call.op != step) return;
      swapped = true;
      ASSERT_TRUE(base::fs::Rename(out_dir, tmp.Join("out.old")));
      ASSERT_TRUE(base::fs::Symlink(tmp.path(), out_dir));
    });
    base::Result<void> w = out->Write("[]\n", {}, fs);
    fs.OnCall({});
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(w);
    EXPECT_EQ(*base::fs::ReadFile(theirs), kRail);
    base::Result<std::vector<base::fs::DirEntry>> here = base::fs::ReadDir(tmp.path());
    ASSERT_TRUE(here);
    std::vector<std::string> names;
    for (const base::fs::DirEntry& e : *here) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"out", "out.old", "rail.json"}));
    // Swapped at the rename itself, the rename finds no temporary file
    // through the link, and the one made stays in the folder moved away,
    // where the next writer of that file takes it for a stopped run's.
    if (step != testing::Op::kRename) {
      EXPECT_TRUE(base::fs::ReadDir(tmp.Join("out.old"))->empty());
    }
  }
}
#endif

}  // namespace
}  // namespace tevu::fsutil
