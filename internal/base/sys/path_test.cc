#include "internal/base/sys/path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace tevu::base::sys {
namespace {

namespace stdfs = std::filesystem;

// A fresh directory under the system's temporary folder, removed afterwards.
class RealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = stdfs::temp_directory_path() / (std::string("tevu-sys-") + info->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "a" / "b");
    std::ofstream(root_ / "a" / "file.txt") << "x";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::string Real(const stdfs::path& p) {
    std::string out;
    EXPECT_EQ(RealPath(p.string(), out), 0) << p.string();
    return out;
  }

  stdfs::path root_;
};

TEST_F(RealPathTest, ResolvesDotsToTheSameAbsolutePath) {
  const std::string file = Real(root_ / "a" / "file.txt");
  EXPECT_TRUE(stdfs::path(file).is_absolute()) << file;
  EXPECT_EQ(stdfs::path(file).filename(), "file.txt");
  EXPECT_EQ(Real(root_ / "a" / "b" / ".." / "." / "file.txt"), file);
  const std::string dir = Real(root_ / "a" / "b" / "..");
  EXPECT_EQ(stdfs::path(dir).filename(), "a");
  EXPECT_EQ(dir, Real(root_ / "a"));
#ifdef _WIN32
  // The long-path prefix of the final path never leaks out.
  EXPECT_FALSE(file.starts_with("\\\\?\\")) << file;
#endif
}

TEST_F(RealPathTest, MissingPathsFailWithENOENTAndLeaveTheOutputAlone) {
  for (const stdfs::path& p : {root_ / "none", root_ / "none" / "deeper", stdfs::path()}) {
    SCOPED_TRACE(p.string());
    std::string out = "unchanged";
    EXPECT_EQ(RealPath(p.string(), out), ENOENT);
    EXPECT_EQ(out, "unchanged");
  }
}

#ifndef _WIN32
TEST_F(RealPathTest, FollowsSymbolicLinksAndRefusesDanglingOnes) {
  stdfs::create_directory_symlink(root_ / "a", root_ / "link");
  EXPECT_EQ(Real(root_ / "link" / "file.txt"), Real(root_ / "a" / "file.txt"));
  stdfs::create_symlink(root_ / "gone", root_ / "dangling");
  std::string out;
  EXPECT_EQ(RealPath((root_ / "dangling").string(), out), ENOENT);
  std::string under_file;
  EXPECT_EQ(RealPath((root_ / "a" / "file.txt" / "x").string(), under_file), ENOTDIR);
}
#endif

TEST(ExecutablePathTest, NamesThisTestProgram) {
  const std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  const stdfs::path p(self);
  EXPECT_TRUE(p.is_absolute()) << self;
  EXPECT_TRUE(stdfs::is_regular_file(p)) << self;
  EXPECT_TRUE(p.filename().string().starts_with("tevu_base_sys_test")) << self;
}

}  // namespace
}  // namespace tevu::base::sys
