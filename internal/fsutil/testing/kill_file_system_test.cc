// The kill file system stops the process at exactly the step its options
// name, counts only the operations they name, and tears the write that is
// the step as they say.
#include "internal/fsutil/testing/kill_file_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"

namespace tevu::fsutil::testing {
namespace {

using base::fs::OpenFlag;

struct Case {
  std::string name;
  KillOptions options;
  int arm_after = 0;     // operations made before Arm (options.armed false)
  int code;              // the child's exit code
  std::string contents;  // what "f" holds afterwards ("-": there is no "f")
  bool renamed;          // whether "f" was renamed to "g"
};

std::set<Op> Without(Op op) {
  std::set<Op> ops = DefaultCountedOps();
  ops.erase(op);
  return ops;
}

// The child's steps: open (1), write "0123456789" (2), flush (3), close (4),
// rename to "g" (5); a status read between them is no step.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"stops at the open", {.at = 1}, 0, 9, "-", false},
      {"stops before the write", {.at = 2, .exit_code = 42}, 0, 42, "", false},
      {"tears half of the write", {.at = 2, .tear = Tear::kHalf}, 0, 9, "01234", false},
      {"tears a prefix", {.at = 2, .tear = Tear::kPrefix, .tear_prefix = 3}, 0, 9, "012", false},
      {"tears only the files named",
       {.at = 2, .tear = Tear::kHalf, .tear_only_in = "other"},
       0,
       9,
       "",
       false},
      {"stops after the write", {.at = 3}, 0, 9, "0123456789", false},
      {"skips operations not counted",
       {.at = 3, .counted = Without(Op::kSync)},
       0,
       9,
       "0123456789",
       false},
      {"counts from Arm", {.at = 2, .armed = false}, 2, 9, "0123456789", false},
      {"stops at the rename", {.at = 5}, 0, 9, "0123456789", false},
      {"lets a shorter run finish", {.at = 6}, 0, 0, "-", true},
  };
  return cases;
}

void Steps(KillFileSystem& fs, const std::string& dir, int arm_after) {
  const std::string f = base::fs::Join(dir, "f");
  int made = 0;
  auto step = [&] {
    if (++made == arm_after) fs.Arm();
  };
  auto file = fs.Open(f, OpenFlag::kWrite | OpenFlag::kCreate, 0600);
  step();
  if (!file) std::_Exit(3);
  (void)fs.Stat(f);
  (void)(*file)->Write("0123456789");
  step();
  (void)(*file)->Sync();
  step();
  (void)(*file)->Close();
  step();
  (void)fs.Rename(f, base::fs::Join(dir, "g"));
}

// Runs case `args[1]` in directory `args[0]`.
TEVU_CHILD_ROLE(KillStepsCase) {
  for (const Case& c : Cases()) {
    if (c.name != args[1]) continue;
    KillFileSystem fs(c.options);
    Steps(fs, args[0], c.arm_after);
    return 0;
  }
  return 5;
}

TEST(KillFileSystem, StopsAtTheNamedStepAndTearsAsTold) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    EXPECT_EQ(base::testing::RunChildRole("KillStepsCase", {dir.path(), c.name}), c.code);
    base::Result<std::string> f = base::fs::ReadFile(dir.Join("f"));
    EXPECT_EQ(f ? *f : "-", c.contents);
    EXPECT_EQ(static_cast<bool>(base::fs::Stat(dir.Join("g"))), c.renamed);
  }
}

// Reports at the write, half of it written, and waits for the kill.
TEVU_CHILD_ROLE(KillStepsReportAndWait) {
  KillFileSystem fs({.at = 2, .action = AtStep::kReportAndWait, .tear = Tear::kHalf});
  Steps(fs, args[0], 0);
  return 0;
}

TEST(KillFileSystem, ReportsAndWaitsToBeKilled) {
  base::testing::TempDir dir;
  base::testing::ProgressPipe child("KillStepsReportAndWait", {dir.path()});
  ASSERT_TRUE(child.Await("kill"));
  child.Kill();
  EXPECT_TRUE(child.Wait().killed);
  EXPECT_EQ(*base::fs::ReadFile(dir.Join("f")), "01234");
}

}  // namespace
}  // namespace tevu::fsutil::testing
