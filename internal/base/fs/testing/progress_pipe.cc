/*
 * Starts a child process in a given role and gathers what it writes, so that a caller can wait for
 * a certain line, let output arrive for a while, kill the child or collect its exit. Reads go
 * through ReadUntil, which joins bytes in partial_ and moves whole lines to lines_. Lines stay
 * there, so Await also finds one that arrived before it was called. A failed start, read, kill or
 * wait aborts the calling process.
 */
#include "internal/base/fs/testing/progress_pipe.h"

#include <cstdio>
#include <cstdlib>

namespace tevu::base::fs::testing {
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

ProgressPipe::ProgressPipe(std::string_view role, const std::vector<std::string>& args)
    : role_(role), args_(args), child_(MustStart(role, args)) {}

bool ProgressPipe::Await(std::string_view prefix) {
  const auto deadline = Clock::now() + kPatience;
  for (size_t seen = 0;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].starts_with(prefix)) return true;
    }
    // A restart does not extend the deadline.
    if (child_.OutputEnded() && Restarted()) continue;
    if (child_.OutputEnded() || Clock::now() >= deadline) return false;
    ReadUntil(deadline);
  }
}

bool ProgressPipe::Restarted() {
  // A child that has written even part of a line is not replaced. With kStartAttempts at 3,
  // restarts_ can rise to 2.
  if (!lines_.empty() || !partial_.empty() || restarts_ + 1 >= kStartAttempts) return false;
  Result<sys::ChildExit> ended = child_.Wait();
  if (!ended || ended->killed || !EndedBeforeItsRole(ended->exit_code)) return false;
  std::fprintf(stderr, "ProgressPipe %s: its libraries failed to initialise; started again\n",
               role_.c_str());
  ++restarts_;
  child_ = MustStart(role_, args_);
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
  partial_ += *got;
  // Reads need not end at a line break: "a\nb" adds "a" and leaves "b" in partial_ until its
  // newline arrives.
  for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1)) {
    lines_.push_back(partial_.substr(0, nl));
  }
}

}  // namespace tevu::base::fs::testing
