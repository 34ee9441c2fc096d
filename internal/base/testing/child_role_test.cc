#include "internal/base/testing/child_role.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/scoped_env.h"
#include "internal/base/testing/temp_dir.h"

namespace tevu::base::testing {
namespace {

// Reports each argument as "<length>:<bytes>", then exits with the code the
// first one names.
TEVU_CHILD_ROLE(EchoArgs) {
  for (const std::string& a : args) ReportProgress(std::to_string(a.size()) + ":" + a);
  return args.empty() ? 100 : std::stoi(args[0]);
}

// Reports 0, 1, 2, ... until it is killed.
TEVU_CHILD_ROLE(CountForever) {
  (void)args;
  for (int n = 0;; ++n) ReportProgress(std::to_string(n));
}

TEVU_CHILD_ROLE(ReportTooLong) {
  (void)args;
  ReportProgress(std::string(kMaxReport, 'x'));
  return 0;
}

// The first time it is started over `args[0]` (a path it then creates), ends
// silent with the code of a Windows child whose libraries failed to
// initialise; every later time reports "ran" and exits with 9.
TEVU_CHILD_ROLE(FailsToStartOnce) {
  if (!fs::Stat(args[0])) {
    if (!fs::WriteFile(args[0], "", 0600)) return 2;
    return static_cast<int>(0xC0000142);
  }
  ReportProgress("ran");
  return 9;
}

// Counts its starts in the file `args[0]`, waits `args[1]` milliseconds, then
// reports "late" and exits with 4.
TEVU_CHILD_ROLE(ReportsLate) {
  const std::string starts = fs::ReadFile(args[0]).value_or("");
  if (!fs::WriteFile(args[0], starts + "x", 0600)) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[1])));
  ReportProgress("late");
  return 4;
}

// Long enough for a child on a crowded machine to begin its role, short
// enough for a test to wait out.
constexpr std::chrono::seconds kShortStartPatience{3};

TEST(ChildRoleTest, ArgumentsArriveExactlyAndTheExitCodeComesBack) {
  const std::vector<std::string> args = {"7",           "",
                                         "two words",   "say \"hi\"",
                                         "trailing\\",  "C:\\Program Files\\x",
                                         "caf\xc3\xa9", "%PATH% $HOME *?"};
  ProgressPipe child("EchoArgs", args);
  const sys::ChildExit exit = child.Wait();
  EXPECT_EQ(exit.exit_code, 7);
  EXPECT_FALSE(exit.killed);
  std::vector<std::string> want;
  for (const std::string& a : args) want.push_back(std::to_string(a.size()) + ":" + a);
  EXPECT_EQ(child.lines(), want);
  EXPECT_EQ(RunChildRole("EchoArgs", {"3"}), 3);
}

TEST(ChildRoleTest, AnUnknownRoleAndAnOverlongReportEndTheChildWithTheirCodes) {
  EXPECT_EQ(RunChildRole("NoSuchRole", {}), kNoSuchRole);
  EXPECT_EQ(RunChildRole("ReportTooLong", {}), kReportFailed);
}

TEST(ProgressPipeTest, TheKillLandsAfterTheAwaitedReportAndEveryWholeReportIsKept) {
  ProgressPipe progress("CountForever", {});
  ASSERT_TRUE(progress.Await("3"));
  progress.TakeFor(std::chrono::milliseconds(10));
  progress.Kill();
  const sys::ChildExit exit = progress.Wait();
  EXPECT_TRUE(exit.killed);
  EXPECT_EQ(exit.exit_code, -1);
  ASSERT_GE(progress.lines().size(), 4u);
  for (size_t i = 0; i < progress.lines().size(); ++i) {
    ASSERT_EQ(progress.lines()[i], std::to_string(i));
  }
}

TEST(ProgressPipeTest, AwaitAnswersFalseOnceTheChildEndedWithoutTheReport) {
  ProgressPipe progress("EchoArgs", {"5", "a"});
  EXPECT_TRUE(progress.Await("1:a"));
  EXPECT_FALSE(progress.Await("never"));
  progress.Kill();  // already ended: left as it is
  const sys::ChildExit exit = progress.Wait();
  EXPECT_EQ(exit.exit_code, 5);
  EXPECT_FALSE(exit.killed);
  EXPECT_EQ(progress.lines(), (std::vector<std::string>{"1:5", "1:a"}));
}

TEST(ProgressPipeTest, AChildThatNeverReachedItsRoleIsStartedAgain) {
  TempDir dir;
  const std::string once = dir.Join("once"), again = dir.Join("again");
  ProgressPipe progress("FailsToStartOnce", {once});
#ifdef _WIN32
  EXPECT_TRUE(progress.Await("ran"));
  EXPECT_EQ(progress.Wait().exit_code, 9);
  EXPECT_EQ(progress.lines(), (std::vector<std::string>{"ran"}));
  EXPECT_EQ(RunChildRole("FailsToStartOnce", {again}), 9);
#else
  // Only Windows has that code: elsewhere it is the child's own answer.
  EXPECT_FALSE(progress.Await("ran"));
  EXPECT_EQ(progress.Wait().exit_code, 0x42);
  EXPECT_TRUE(progress.lines().empty());
  EXPECT_EQ(RunChildRole("FailsToStartOnce", {again}), 0x42);
#endif
}

TEST(ProgressPipeTest, AChildHungBeforeItsRoleBeganIsStartedAgain) {
  TempDir dir;
  {
    ScopedEnv hang(kHangOnceVariable, dir.Join("pipe").c_str());
    ProgressPipe progress("EchoArgs", {"7", "a"}, kShortStartPatience);
    EXPECT_TRUE(progress.Await("1:a"));
    EXPECT_EQ(progress.Wait().exit_code, 7);
    EXPECT_EQ(progress.lines(), (std::vector<std::string>{"1:7", "1:a"}));
  }
  EXPECT_TRUE(fs::Stat(dir.Join("pipe"))) << "the first child did not hang";
  {
    ScopedEnv hang(kHangOnceVariable, dir.Join("run").c_str());
    EXPECT_EQ(RunChildRole("EchoArgs", {"3"}, kShortStartPatience), 3);
  }
  EXPECT_TRUE(fs::Stat(dir.Join("run"))) << "the first child did not hang";
}

TEST(ProgressPipeTest, AChildSlowInItsRoleIsNeverStartedAgain) {
  TempDir dir;
  const std::string wait_ms =
      std::to_string(std::chrono::milliseconds(kShortStartPatience).count() + 1000);
  ProgressPipe progress("ReportsLate", {dir.Join("pipe"), wait_ms}, kShortStartPatience);
  EXPECT_TRUE(progress.Await("late"));
  EXPECT_EQ(progress.Wait().exit_code, 4);
  EXPECT_EQ(progress.lines(), (std::vector<std::string>{"late"}));
  EXPECT_EQ(fs::ReadFile(dir.Join("pipe")).value_or(""), "x") << "started more than once";
  EXPECT_EQ(RunChildRole("ReportsLate", {dir.Join("run"), wait_ms}, kShortStartPatience), 4);
  EXPECT_EQ(fs::ReadFile(dir.Join("run")).value_or(""), "x") << "started more than once";
}

}  // namespace
}  // namespace tevu::base::testing
