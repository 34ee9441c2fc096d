/*
 * Checks atomic file replacement against a real temporary directory, covering the target's content
 * and mode, the exact error text and the absence of a leftover temporary. Successful runs use the
 * real file system or a spy that notes modes as writes happen. Failing runs inject one fault,
 * chosen by operation, path and errno, to stop the sequence at a known step. Results are read back
 * through base::fs directly, so an injected fault cannot disturb the assertions.
 */
#include "internal/signing/atomic.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::signing::detail {
namespace {

using fsutil::testing::FaultFileSystem;
using fsutil::testing::Op;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  // Lstat does not follow links, so even a dangling link left at the name counts as existing.
  bool Exists(const std::string& path) { return base::fs::Lstat(path).has_value(); }
  std::string Read(const std::string& path) {
    auto data = base::fs::ReadFile(path);
    return data ? *data : "<missing>";
  }

  base::testing::TempDir tmp_;
  // Members initialise in declaration order: tmp_ must precede path_, and path_ must precede
  // tmp_path_.
  std::string path_ = tmp_.Join("manifest.json");
  std::string tmp_path_ = path_ + ".tmp";
};

TEST_F(WriteFileAtomicTest, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  // The longer old text would leave a visible tail if the file were overwritten in place, and the
  // differing mode 0644 shows that 0600 is really applied.
  ASSERT_TRUE(base::fs::WriteFile(path_, "old content that is longer", 0644));
  auto r = WriteFileAtomic(path_, "new\n", 0600, fsutil::RealFileSystem());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(path_), "new\n");
  auto info = base::fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_FALSE(Exists(tmp_path_));
}

// Passes every call to the real file system and records, at each opened
// file's first write, the permission bits the file already has.
struct ModeAtFirstWrite {
  ModeAtFirstWrite() {
    // The callback captures this, so the object must stay where it was constructed.
    fs.OnCall([this](const fsutil::testing::Call& c) {
      // Opening a path starts a new round, so a file recreated under the same name has its mode
      // recorded again.
      if (c.op == fsutil::testing::Op::kOpen) written.erase(std::string(c.path));
      if (c.op != fsutil::testing::Op::kWrite || !written.insert(std::string(c.path)).second) {
        return;
      }
      if (auto info = base::fs::Stat(c.path)) modes.push_back(info->mode);
    });
  }

  fsutil::testing::FaultFileSystem fs;
  std::set<std::string> written;  // the files written since they were opened
  std::vector<uint32_t> modes;
};

TEST_F(WriteFileAtomicTest, StaleTemporaryIsReplacedAndPrivateFromTheFirstByte) {
  // A stale temporary readable by others: the new bytes never enter it.
  ASSERT_TRUE(base::fs::WriteFile(tmp_path_, "stale leftovers from a crash, long", 0644));
  ModeAtFirstWrite spy;
  ASSERT_TRUE(WriteFileAtomic(path_, "secret seed", 0600, spy.fs));
  // Braces give one element, 0600; parentheses would give 384 zeros. A second recorded file or a
  // failed Stat would also break the equality.
  EXPECT_EQ(spy.modes, std::vector<uint32_t>{0600});
  EXPECT_EQ(Read(path_), "secret seed");
  auto info = base::fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_FALSE(Exists(tmp_path_));
}

TEST_F(WriteFileAtomicTest, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string target = tmp_.Join("elsewhere");
  ASSERT_TRUE(base::fs::WriteFile(target, "untouched", 0644));
  if (base::Result<void> link = base::fs::Symlink(target, tmp_path_); !link) {
    GTEST_SKIP() << "symbolic links cannot be made here: " << link.error().Message();
  }
  ASSERT_TRUE(WriteFileAtomic(path_, "secret seed", 0600, fsutil::RealFileSystem()));
  EXPECT_EQ(Read(target), "untouched");
  EXPECT_EQ(Read(path_), "secret seed");
  // Stat would follow a link renamed into place and describe its target instead.
  auto key = base::fs::Lstat(path_);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->is_symlink);
  EXPECT_EQ(key->mode, 0600u);
  EXPECT_FALSE(Exists(tmp_path_));
}

TEST_F(WriteFileAtomicTest, FailuresUpToTheRenameRemoveTheTemporaryFile) {
  struct Case {
    const char* name;
    Op op;
    bool on_tmp;  // the failing call names the temporary file (else the target)
    int errnum;
    std::string want;  // %t is the temporary path, %p the target
  } cases[] = {
      {"write", Op::kWrite, true, ENOSPC, "write %t: no space left on device"},
      {"flush", Op::kSync, true, EIO, "sync %t: input/output error"},
      {"close", Op::kClose, true, EIO, "close %t: input/output error"},
      {"chmod", Op::kChmod, true, EPERM, "chmod %t: operation not permitted"},
      {"rename", Op::kRename, true, EACCES, "rename %t %p: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::WriteFile(path_, "old", 0600));
    // A fresh wrapper for each case keeps one case's fault out of the next.
    FaultFileSystem fs;
    fs.Fail(c.op, c.on_tmp ? tmp_path_ : path_, c.errnum);
    auto r = WriteFileAtomic(path_, "new", 0600, fs);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // The search restarts from the beginning after each replacement, so the loop ends only if the
    // path itself contains no "%t".
    for (size_t at; (at = want.find("%t")) != std::string::npos;) want.replace(at, 2, tmp_path_);
    for (size_t at; (at = want.find("%p")) != std::string::npos;) want.replace(at, 2, path_);
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_FALSE(Exists(tmp_path_));
    EXPECT_EQ(Read(path_), "old");
  }
}

TEST_F(WriteFileAtomicTest, FailedOpenIsReturnedUnchanged) {
  FaultFileSystem fs;
  fs.Fail(Op::kOpen, tmp_path_, EACCES);
  auto r = WriteFileAtomic(path_, "new", 0600, fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + tmp_path_ + ": permission denied");
  // The target never existed here, so this shows that a failed open creates nothing at its name.
  EXPECT_FALSE(Exists(path_));
}

TEST_F(WriteFileAtomicTest, DirectoryFailureAfterRenameIsReportedWithNewContentInPlace) {
  for (Op op : {Op::kOpen, Op::kSync}) {
    ASSERT_TRUE(base::fs::WriteFile(path_, "old", 0600));
    FaultFileSystem fs;
    // The fault is tied to the directory's path, so the temporary file's own open and flush
    // succeed and the rename is reached.
    fs.Fail(op, tmp_.path(), EIO);
    auto r = WriteFileAtomic(path_, "new", 0600, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string(op == Op::kOpen ? "open " : "sync ") + tmp_.path() +
                                       ": input/output error");
    EXPECT_EQ(Read(path_), "new");
    EXPECT_FALSE(Exists(tmp_path_));
  }
}

}  // namespace
}  // namespace tevu::signing::detail
