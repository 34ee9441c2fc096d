/*
 * Starts a child process and splits what it writes into whole lines that callers look up by
 * prefix. Await, TakeFor and Wait all read through ReadUntil, which alone fills partial_ and
 * lines_. Only Await replaces a child that failed to start, so Wait without a prior Await reports
 * on the first child. A failed start, read or kill aborts the process.
 */
#include "internal/base/testing/progress_pipe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tevu::base::testing {
namespace {

using Clock = std::chrono::steady_clock;

sys::Child MustStart(std::string_view role, const std::vector<std::string>& args) {
  Result<sys::Child> child = StartChildRole(role, args);
  if (!child) {
    std::fprintf(stderr, "ProgressPipe: %s\n", child.error().Message().c_str());
    std::abort();
  }
  return *std::move(child);
}

}  // namespace

ProgressPipe::ProgressPipe(std::string_view role, const std::vector<std::string>& args,
                           std::chrono::milliseconds start_patience)
    : role_(role), args_(args), start_patience_(start_patience), child_(MustStart(role, args)) {}

bool ProgressPipe::Await(std::string_view prefix) {
  // Set once, so restarts share this time rather than renewing it.
  const auto deadline = Clock::now() + kPatience;
  // A restart needs lines_ to be empty, so `seen` is still 0 when a new child takes over.
  for (size_t seen = 0;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].starts_with(prefix)) return true;
    }
    if (Restarted()) continue;
    if (child_.OutputEnded() || Clock::now() >= deadline) return false;
    // Waking at the start deadline lets Restarted replace a hung child long before kPatience runs
    // out.
    ReadUntil(std::min(deadline, StartDeadline()));
  }
}

Clock::time_point ProgressPipe::StartDeadline() const {
  // restarts_ + 1 is the number of starts made so far; the last one allowed gets no start
  // deadline.
  if (began_ || !partial_.empty() || restarts_ + 1 >= kStartAttempts) {
    return Clock::time_point::max();
  }
  return started_ + start_patience_;
}

bool ProgressPipe::Restarted() {
  // Once a report or a piece of one has arrived, a second run could repeat it.
  if (!lines_.empty() || !partial_.empty() || restarts_ + 1 >= kStartAttempts) return false;
  const char* why = nullptr;
  if (child_.OutputEnded()) {
    Result<sys::ChildExit> ended = child_.Wait();
    if (!ended || ended->killed || !EndedBeforeItsRole(ended->exit_code)) return false;
    why = "its libraries failed to initialise";
  } else if (Clock::now() >= StartDeadline()) {
    why = "it hung before its role began";
    Kill();
    (void)child_.Wait();
  } else {
    return false;
  }
  std::fprintf(stderr, "ProgressPipe %s: %s; started again\n", role_.c_str(), why);
  ++restarts_;
  child_ = MustStart(role_, args_);
  started_ = Clock::now();
  began_ = false;
  return true;
}

void ProgressPipe::TakeFor(std::chrono::microseconds d) {
  const auto deadline = Clock::now() + d;
  while (!child_.OutputEnded() && Clock::now() < deadline) ReadUntil(deadline);
}

void ProgressPipe::Kill() {
  Result<void> killed = child_.Kill();
  if (!killed) {
    std::fprintf(stderr, "ProgressPipe %s: %s\n", role_.c_str(), killed.error().Message().c_str());
    std::abort();
  }
}

sys::ChildExit ProgressPipe::Wait() {
  Result<sys::ChildExit> ended = child_.Wait();
  if (!ended) {
    std::fprintf(stderr, "ProgressPipe %s: %s\n", role_.c_str(), ended.error().Message().c_str());
    std::abort();
  }
  while (!child_.OutputEnded()) ReadUntil(Clock::time_point::max());
  return *ended;
}

void ProgressPipe::ReadUntil(Clock::time_point deadline) {
  Result<std::string> got = child_.Read(deadline);
  if (!got) {
    std::fprintf(stderr, "ProgressPipe %s: %s\n", role_.c_str(), got.error().Message().c_str());
    std::abort();
  }
  // A read may end mid-line: "1:5\n1:" yields "1:5" and keeps "1:" until "a\n" completes it.
  partial_ += *got;
  for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1)) {
    std::string line = partial_.substr(0, nl);
    // Only the first line can be the marker; the same text later counts as a report.
    if (!began_ && line == kRoleBegins) {
      began_ = true;
      continue;
    }
    began_ = true;
    lines_.push_back(std::move(line));
  }
}

}  // namespace tevu::base::testing
