// What a command sees of its process: standard input, output and error, the
// environment, the file system every file it touches goes through, the clock
// it takes its times from, and the outside services it may reach. The entry
// passes the process's own; tests pass string streams, a made-up
// environment, a file system and a clock of their own, and loopback fakes.
#ifndef TEVU_INTERNAL_TEVUCTL_IO_H_
#define TEVU_INTERNAL_TEVUCTL_IO_H_

#include <cstddef>
#include <iosfwd>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

namespace tevu::base {
class Clock;
}  // namespace tevu::base

namespace tevu::fsutil {
class FileSystem;
}  // namespace tevu::fsutil

namespace tevu::tevuctl {

struct Outside;  // outside.h

class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  // The environment of this process.
  static Env FromProcess();

  // The value of `name`, or nothing when it is not set.
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value of `name`, or "" when it is not set.
  std::string Get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  Env env;
  // Every file the command reads or writes, its stores' included, goes
  // through `fs`; every time it takes ("now") is `clock`'s. Both outlive the
  // command.
  fsutil::FileSystem& fs;
  const base::Clock& clock;
  // The services outside this process the command reaches; null is the real
  // ones (OutsideOf).
  const Outside* outside = nullptr;
};

// The longest line of diagnostics written whole. A diagnostic that echoes a
// huge value (a 128 KiB path, a flag value read from a file) would otherwise
// bury the message; the commands cut the values they echo, and this bounds
// whatever they do not.
inline constexpr size_t kMaxDiagnosticLineBytes = 2048;

// A stream buffer in front of another that passes every line through, but
// writes of a line longer than kMaxDiagnosticLineBytes only its first
// kMaxDiagnosticLineBytes bytes and then "... (N bytes)" before its line
// feed. The entry puts it in front of standard error.
class CappedLines : public std::streambuf {
 public:
  explicit CappedLines(std::streambuf* to) : to_(to) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* to_;
  size_t line_bytes_ = 0;  // bytes of the current line so far
  bool failed_ = false;
};

// A command: the arguments after its name in, the process exit code out
// (0 success, 1 operation or verification failed, 2 usage or I/O error).
using CommandFunc = int (*)(std::span<const std::string> args, Io& io);

// A command's way out on a fault: writes `parts` and a line feed to standard
// error and returns `code`, the exit code the fault calls for.
//
//   if (!file) return Fail(io, 1, kPrefix, file.error().Message());
template <typename... Parts>
int Fail(Io& io, int code, const Parts&... parts) {
  (io.err << ... << parts) << '\n';
  return code;
}

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_IO_H_
