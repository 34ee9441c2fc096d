// A test program re-run as its own child, in a named role, where a test needs
// a second process: a writer to kill at a random moment, a second holder of a
// lock. The same sources build on every system, with no fork.
//
//   // At namespace scope in the test file; `args` are the parent's arguments.
//   TEVU_CHILD_ROLE(AppendForever) {
//     for (int n = 0;; ++n) {
//       if (!Append(args[0], n)) return 3;
//       base::testing::ReportProgress(std::to_string(n));
//     }
//   }
//
//   // In the test: the child's exit code, or see ProgressPipe to kill it.
//   EXPECT_EQ(base::testing::RunChildRole("OpenSecondWriter", {dir.path()}), 0);
//
// Every test program's main (test_main.cc) looks at the environment first:
// when TEVU_TEST_CHILD_ROLE names a role, the program runs that role with its
// arguments and exits with the role's code, never starting the tests. A role
// reports on its standard output, which is a pipe only the parent reads,
// after the line that says it begins (kRoleBegins); its standard error is the
// parent's.
#ifndef TEVU_INTERNAL_BASE_TESTING_CHILD_ROLE_H_
#define TEVU_INTERNAL_BASE_TESTING_CHILD_ROLE_H_

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/sys/process.h"

namespace tevu::base::testing {

// The environment variable that names the role a test program runs as.
inline constexpr char kChildRoleVariable[] = "TEVU_TEST_CHILD_ROLE";
// The exit code of a child whose progress report could not be written.
inline constexpr int kReportFailed = 120;
// The exit code of a child asked for a role this program does not have.
inline constexpr int kNoSuchRole = 121;
// A report line, its line feed included, is shorter than this (the smallest
// pipe buffer of the systems the tests run on), so that it is written whole.
inline constexpr size_t kMaxReport = 4096;

// The body of a role: the arguments the parent gave; returns the exit code.
using ChildRole = int (*)(const std::vector<std::string>& args);

// Registers `role` under `name` and answers true; runs before main, from
// TEVU_CHILD_ROLE. A name registered twice in one program ends it with a
// message: the parent could not say which of the two it meant.
bool RegisterChildRole(const char* name, ChildRole role);

// Defines a role named `name` whose body follows, `args` in scope.
#define TEVU_CHILD_ROLE(name)                                 \
  int name(const std::vector<std::string>& args);             \
  [[maybe_unused]] const bool name##_role_registered =        \
      ::tevu::base::testing::RegisterChildRole(#name, &name); \
  int name(const std::vector<std::string>& args)

// How many times a test's child is started, at most, when its start fails
// or it ends before its role began (EndedBeforeItsRole), or hangs before it.
inline constexpr int kStartAttempts = 4;

// The line a child writes on its standard output before its role begins,
// ahead of its reports: a parent that has not read it knows that the child
// has not reached its role. The parent reads it and drops it.
inline constexpr char kRoleBegins[] = "role begins";

// How long a started child may take to begin its role before it counts as
// hung in its start, as Wine leaves a process on a crowded machine now and
// then: it is killed and started again, under kStartAttempts. Its role never
// ran, so starting it again asks the same.
inline constexpr std::chrono::seconds kStartPatience{60};

// When this variable names a path that does not exist, a child started with
// it creates the path and hangs before its role begins: the first start
// hangs and the next one runs, as a hung start does. For the tests of the
// patience above.
inline constexpr char kHangOnceVariable[] = "TEVU_TEST_CHILD_HANG_ONCE";

// Waits before start `attempt` + 1 of a child whose start `attempt` failed:
// a little longer each time, so that a crowded machine has a moment to free
// what it was short of.
void PauseBeforeAnotherStart(int attempt);

// sys::Child::Start for a test: a start that fails is tried again, up to
// kStartAttempts tries in all, PauseBeforeAnotherStart apart, each retry said
// on standard error with the reason.
[[nodiscard]] Result<sys::Child> StartChild(const std::string& program,
                                            std::span<const std::string> argv,
                                            const sys::ChildOptions& options = {});

// Starts this program again, as StartChild does, as a child in the role
// `name` with `args`. Fails when the program's own path is unknown or the
// start fails.
[[nodiscard]] Result<sys::Child> StartChildRole(std::string_view name,
                                                const std::vector<std::string>& args);

// True when a child that ended with `exit_code` never reached its role: on
// Windows the loader's answer when a system library the program links fails
// to initialise, which Wine gives now and then to a process started on a
// crowded machine. Such a child can be started again.
bool EndedBeforeItsRole(int exit_code);

// Runs the role `name` with `args` as a child to its end, dropping what it
// reports, and answers its exit code (-1 when a signal ended it). A child
// that ended before its role began, or did not begin it within
// `start_patience`, is started again. A child that cannot be started, or
// that neither reports nor ends for five minutes (hung, not slow), fails the
// run: the answer is then -2, with a message.
int RunChildRole(std::string_view name, const std::vector<std::string>& args,
                 std::chrono::milliseconds start_patience = kStartPatience);

// In a role: reports one completed step as one line on standard output.
// `line` holds no line feed and is shorter than kMaxReport. A report that
// cannot be written whole (the parent is gone) ends the child with
// kReportFailed.
void ReportProgress(std::string_view line = "");

// In a role: waits, doing nothing, until the parent kills the child.
[[noreturn]] void WaitToBeKilled();

// When the environment names a role, runs it with the program's arguments
// after its name and answers its exit code (kNoSuchRole, with a message, for
// a name not registered); answers nothing in a program started as itself.
std::optional<int> RunChildRoleIfAsked(int argc, char** argv);

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_CHILD_ROLE_H_
