// Kept only while the last forking tests move to child roles (progress_pipe.h).
//
// A pipe on which a forked writer reports each step it has completed, one line
// a step, so that a test kills the writer, or judges what it did, by the
// writer's own word and never by a timer alone: on a loaded machine a child can
// go unscheduled for longer than any delay a test would choose.
//
//   fs::testing::ForkProgressPipe progress;
//   pid_t pid = fork();
//   if (pid == 0) {
//     progress.InChild();
//     for (int n = 0;; ++n) {
//       if (!Save(n)) _exit(3);
//       progress.Report(std::to_string(n));
//     }
//   }
//   progress.InParent();
//   ASSERT_TRUE(progress.Await()) << "the writer ended before its first save";
//   progress.TakeFor(std::chrono::milliseconds(delay(rng)));  // a random later step
//   kill(pid, SIGKILL);
//   waitpid(pid, &status, 0);
//   progress.Drain();
//   for (const std::string& saved : progress.lines()) ...
//
// A report is one write of less than PIPE_BUF bytes, so the parent reads it
// whole or not at all, even when the kill lands in the middle of it. The
// parent's side is for one thread; so is the child's.
#ifndef TEVU_INTERNAL_BASE_FS_TESTING_FORK_PROGRESS_PIPE_H_
#define TEVU_INTERNAL_BASE_FS_TESTING_FORK_PROGRESS_PIPE_H_

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::base::fs::testing {

class ForkProgressPipe {
 public:
  // The exit code of a child whose report could not be written.
  static constexpr int kReportFailed = 120;

  // Makes the pipe. A test cannot go on without it, so a failure ends the
  // process with a message.
  ForkProgressPipe() {
    if (::pipe(fds_) != 0) {
      std::fprintf(stderr, "ForkProgressPipe: pipe failed with errno %d\n", errno);
      std::abort();
    }
  }
  ~ForkProgressPipe() {
    CloseEnd(0);
    CloseEnd(1);
  }
  ForkProgressPipe(const ForkProgressPipe&) = delete;
  ForkProgressPipe& operator=(const ForkProgressPipe&) = delete;

  // In the child, at once after fork: keeps only the writing end.
  void InChild() { CloseEnd(0); }

  // In the child: reports one completed step. `line` holds no line feed and
  // is shorter than PIPE_BUF. A report that cannot be written (the parent is
  // gone) ends the child with kReportFailed.
  void Report(std::string_view line = "") const {
    std::string l(line);
    l += '\n';
    if (l.size() >= PIPE_BUF) _exit(kReportFailed);
    ssize_t n;
    do {
      n = ::write(fds_[1], l.data(), l.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(l.size())) _exit(kReportFailed);
  }

  // In the parent, at once after fork: keeps only the reading end, so that
  // the pipe reaches its end when the child ends.
  void InParent() { CloseEnd(1); }

  // Blocks until a line starting with `prefix` has been reported (lines taken
  // in before count too) and answers true; answers false once the child has
  // ended without reporting one. A child that neither reports nor ends for
  // kPatience is hung, not slow, and also gets false, so that the test fails
  // instead of waiting for ever.
  bool Await(std::string_view prefix = "") {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (size_t seen = 0;;) {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].starts_with(prefix)) return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (ended_ || left <= left.zero()) return false;
      ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
  }

  // Takes reports in for `d` (less if the child ends first), so that a child
  // that reports often never stalls on a full pipe while the parent waits to
  // kill it.
  void TakeFor(std::chrono::microseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!ended_) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return;
      ReadSome(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
  }

  // After the child has been reaped: takes in every report still in the pipe.
  void Drain() {
    while (!ended_) ReadSome(-1);
  }

  // Every whole line reported so far, in order, without its line feed. A
  // trailing piece without a line feed is never one.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static constexpr std::chrono::minutes kPatience{5};

  // Reads what arrives within `timeout_ms` (-1: as long as it takes).
  void ReadSome(long long timeout_ms) {
    pollfd p{.fd = fds_[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms));
    if (ready < 0 && errno == EINTR) return;
    if (ready <= 0) {
      if (ready < 0) ended_ = true;
      return;
    }
    char buf[4096];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      ended_ = true;
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1)) {
      lines_.push_back(partial_.substr(0, nl));
    }
  }

  void CloseEnd(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }

  int fds_[2] = {-1, -1};
  bool ended_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace tevu::base::fs::testing

#endif  // TEVU_INTERNAL_BASE_FS_TESTING_FORK_PROGRESS_PIPE_H_
