// Starting a program without a shell and reading what it prints.
//
//   std::vector<std::string> args = {"git", "rev-parse", "HEAD"};
//   Result<Captured> ran = RunCapture("/usr/bin/git", args, 4096);
//   if (ran && ran->exit_code == 0) { ... ran->out ... }
//
// On Linux the program is started with posix_spawn, on Windows with
// CreateProcessW on a command line built by WindowsCommandLine. Either way
// the arguments reach the program exactly as given, nothing is looked up on
// PATH and no shell sees them.
#ifndef TEVU_INTERNAL_BASE_SYS_PROCESS_H_
#define TEVU_INTERNAL_BASE_SYS_PROCESS_H_

#include <cstddef>
#include <span>
#include <string>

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

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PROCESS_H_
