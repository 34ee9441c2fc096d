#include "internal/base/fs/testing/child_role.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/progress_pipe.h"
#include "internal/base/fs/testing/temp_dir.h"

namespace tevu::base::fs::testing {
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
  if (!Stat(args[0])) {
    if (!WriteFile(args[0], "", 0600)) return 2;
    return static_cast<int>(0xC0000142);
  }
  ReportProgress("ran");
  return 9;
}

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

}  // namespace
}  // namespace tevu::base::fs::testing
