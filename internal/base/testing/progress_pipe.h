// A child in a named role (child_role.h) that reports each step it has
// completed, one line a step on its standard output, so that a test kills
// the child, or judges what it did, by the child's own word and never by a
// timer alone: on a loaded machine a child can go unscheduled for longer than
// any delay a test would choose.
//
//   TEVU_CHILD_ROLE(SaveForever) {
//     for (int n = 0;; ++n) {
//       if (!Save(args[0], n)) return 3;
//       base::testing::ReportProgress(std::to_string(n));
//     }
//   }
//
//   base::testing::ProgressPipe progress("SaveForever", {path});
//   ASSERT_TRUE(progress.Await()) << "the writer ended before its first save";
//   progress.TakeFor(std::chrono::milliseconds(delay(rng)));  // a random later step
//   progress.Kill();
//   const sys::ChildExit exit = progress.Wait();  // reaps, then takes in the rest
//   ASSERT_TRUE(exit.killed) << "the writer stopped by itself: " << exit.exit_code;
//   for (const std::string& saved : progress.lines()) ...
//
// A report is one write shorter than the pipe's buffer, and only lines ended
// by their line feed count, so the parent takes a report whole or not at all,
// even when the kill lands in the middle of it. For one thread.
#ifndef TEVU_INTERNAL_BASE_TESTING_PROGRESS_PIPE_H_
#define TEVU_INTERNAL_BASE_TESTING_PROGRESS_PIPE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"

namespace tevu::base::testing {

class ProgressPipe {
 public:
  // Starts this program as a child in the role `role` with `args`. A test
  // cannot go on without it, so a failure to start ends the process with a
  // message. A child still running when the object goes is killed and reaped.
  ProgressPipe(std::string_view role, const std::vector<std::string>& args,
               std::chrono::milliseconds start_patience = kStartPatience);
  ProgressPipe(const ProgressPipe&) = delete;
  ProgressPipe& operator=(const ProgressPipe&) = delete;

  // Blocks until a line starting with `prefix` has been reported (lines taken
  // in before count too) and answers true; answers false once the child has
  // ended without reporting one. A child that ended before its role began
  // (EndedBeforeItsRole), reporting nothing, or that did not begin its role
  // within the start's patience, is started again, up to kStartAttempts
  // starts in all. A child that neither reports nor ends for
  // kPatience is hung, not slow, and also gets false, so that the test fails
  // instead of waiting for ever.
  bool Await(std::string_view prefix = "");

  // Takes reports in for `d` (less if the child ends first), so that a child
  // that reports often never stalls on a full pipe while the parent waits to
  // kill it.
  void TakeFor(std::chrono::microseconds d);

  // Ends the child at once; one that has already ended is left as it is.
  void Kill();

  // Waits for the child to end, takes in every report still in the pipe and
  // says how the child ended.
  sys::ChildExit Wait();

  // Every whole line reported so far, in order, without its line feed. A
  // trailing piece without a line feed is never one.
  const std::vector<std::string>& lines() const { return lines_; }

  static constexpr std::chrono::minutes kPatience{5};

 private:
  // Takes in what arrives by `deadline`.
  void ReadUntil(std::chrono::steady_clock::time_point deadline);
  // When the child has written nothing yet and can still be started again,
  // the moment by which it must have begun its role; the end of time
  // otherwise.
  std::chrono::steady_clock::time_point StartDeadline() const;
  // Starts the child again when it ended, silent, before its role began, or
  // has not begun it by StartDeadline, and says whether it did.
  bool Restarted();

  std::string role_;
  std::vector<std::string> args_;
  std::chrono::milliseconds start_patience_;
  int restarts_ = 0;
  sys::Child child_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool began_ = false;  // kRoleBegins has been read
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_PROGRESS_PIPE_H_
