// What a command sees of its process: standard input, output and error, and
// the environment. The entry passes the process's own; tests pass string
// streams and a made-up environment.
#ifndef TEVU_INTERNAL_TEVUCTL_IO_H_
#define TEVU_INTERNAL_TEVUCTL_IO_H_

#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tevu::tevuctl {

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
};

// A command: the arguments after its name in, the process exit code out
// (0 success, 1 operation or verification failed, 2 usage or I/O error).
using CommandFunc = int (*)(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_IO_H_
