// Starting a program without a shell and reading what it prints.
//
//   std::vector<std::string> args = {"git", "rev-parse", "HEAD"};
//   Result<Captured> ran = RunCapture("/usr/bin/git", args, 4096);
//   if (ran && ran->exit_code == 0) { ... ran->out ... }
//
// A program that runs beside the caller is a Child:
//
//   Result<Child> child = Child::Start(program, args, {.env = {"ROLE=writer"}});
//   Result<std::string> got = child->Read(std::chrono::steady_clock::now() + 1s);
//   (void)child->Kill();
//   Result<ChildExit> ended = child->Wait();
//
// On Linux the program is started with posix_spawn, on Windows with
// CreateProcessW on a command line built by WindowsCommandLine. Either way
// the arguments reach the program exactly as given, nothing is looked up on
// PATH and no shell sees them.
#ifndef TEVU_INTERNAL_BASE_SYS_PROCESS_H_
#define TEVU_INTERNAL_BASE_SYS_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::sys {

// What a finished program left.
struct Captured {
  // The exit status; -1 when the program did not exit by itself (a signal
  // ended it).
  int exit_code = 0;
  // The first bytes it wrote to its standard output, at most the bound the
  // caller gave.
  std::string out;
};

// How a Child is started.
struct ChildOptions {
  // Variables set in the child's environment on top of the caller's, each
  // "NAME=value"; one the caller's environment has already is replaced
  // (names compared ignoring case on Windows, as the system does).
  std::vector<std::string> env;
  // Whether the child's standard error is discarded; by default it is the
  // caller's own.
  bool discard_stderr = false;
};

// How a Child ended.
struct ChildExit {
  // The status it exited with; -1 when it did not exit by itself (a signal
  // or Kill ended it).
  int exit_code = -1;
  // Whether Kill ended it (SIGKILL on Linux, TerminateProcess on Windows).
  bool killed = false;
};

// A started program the caller owns: its standard input reads an empty
// file, its standard output is a pipe that only the caller reads, and its
// standard error is the caller's (or discarded). A Child still running when
// it is destroyed is killed and reaped, so that a test that gives up early
// leaves no process behind. Movable, not copyable; for one thread at a time.
class Child {
 public:
  // Starts the program at `program` with the argument list `args` (args[0]
  // is the name the program sees as its own); nothing is looked up on PATH.
  // Fails, reading "start PROGRAM: reason", when `args` is empty or holds a
  // NUL byte, when an env entry is not NAME=value, or when the program
  // cannot be started (the reason as the system gives it).
  [[nodiscard]] static Result<Child> Start(const std::string& program,
                                           std::span<const std::string> args,
                                           const ChildOptions& options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Waits until output arrives, the output ends or `deadline` passes, and
  // returns what arrived: at most 64 KiB, empty when the deadline passed or
  // the output has ended (OutputEnded tells which). The output ends once the
  // child, and whatever it started sharing it, has closed it or ended.
  [[nodiscard]] Result<std::string> Read(std::chrono::steady_clock::time_point deadline);
  bool OutputEnded() const;

  // Ends the child at once, wherever it is. A child that has already ended
  // by itself is no error (Wait then reports how it ended).
  [[nodiscard]] Result<void> Kill();

  // Waits for the child to end and says how it did; later calls answer the
  // same. Reading the output stays possible afterwards.
  [[nodiscard]] Result<ChildExit> Wait();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  void Release();
  std::unique_ptr<State> state_;
};

// Runs the program at `program` with the argument list `args` (args[0] is
// the name the program sees as its own), with the caller's environment,
// standard input reading an empty file and standard error discarded, and
// waits for it to exit. Standard output is read to its end: the first
// `max_out` bytes are kept, the rest is drained unread so that the program
// never blocks on a full pipe. Fails, reading "start PROGRAM: reason", when
// `args` is empty or holds a NUL byte, or when the program cannot be
// started (the reason as the system gives it).
[[nodiscard]] Result<Captured> RunCapture(const std::string& program,
                                          std::span<const std::string> args, size_t max_out);

// The single command line that the Windows C runtime's parser (the one
// CommandLineToArgvW and every MSVC or MinGW program's startup use) splits
// back into exactly `args`. The first argument, the program's name, is
// parsed by a simpler rule that knows no escapes: it is quoted when it holds
// a blank and must not hold a double quote. Every other argument is left
// bare when it is non-empty and holds no blank, tab, newline or double
// quote; otherwise it is quoted, with a double quote written as \" and the
// backslashes before a double quote or the closing quote doubled.
// Fails when the first argument holds a double quote.
[[nodiscard]] Result<std::string> WindowsCommandLine(std::span<const std::string> args);

// The id of the running process, as the system numbers processes.
int64_t ProcessId();

// Limits the address space of this process to what it has mapped now plus
// `headroom` bytes (never above the system's hard limit), so that a later
// allocation beyond it fails while what runs now goes on running: for a
// test that must show what a program does when memory is short (a
// container's limit, `ulimit -v`). It lasts for the life of the process and
// its children inherit it. Fails with "limit address space: not supported on
// this system" where the system offers no such limit (Windows), or with the
// system's reason.
//
//   if (!base::sys::LimitAddressSpace(size_t{1} << 30)) GTEST_SKIP();
[[nodiscard]] Result<void> LimitAddressSpace(uint64_t headroom);

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PROCESS_H_
