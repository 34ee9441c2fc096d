// Runs one tevuctl invocation in-process, as the entry would, and collects
// its exit code and streams, for the command tests.
#ifndef TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_
#define TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/outside.h"

namespace tevu::tevuctl::testing {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Runs `command` (a command function, as the router calls one) on `args` as
// one invocation would: `stdin_text` is what it reads on standard input,
// `env` its environment, and `fs`, `clock` and `outside` what it runs on, as
// Io carries them (by default the entry's own: the real file system, the
// system clock, the real outside services).
inline Ran RunCommand(CommandFunc command, const std::vector<std::string>& args,
                      const std::string& stdin_text = "", Env env = Env(),
                      fsutil::FileSystem& fs = fsutil::RealFileSystem(),
                      const base::Clock& clock = base::SystemClockInstance(),
                      const Outside* outside = nullptr) {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  Io io{in, out, err, std::move(env), fs, clock, outside};
  int code = command(args, io);
  return {code, out.str(), err.str()};
}

// Runs one tevuctl invocation through the router, `args` being the words
// after the program's name; the rest as RunCommand, in an empty environment.
inline Ran RunArgs(const std::vector<std::string>& args, const std::string& stdin_text = "",
                   fsutil::FileSystem& fs = fsutil::RealFileSystem(),
                   const base::Clock& clock = base::SystemClockInstance(),
                   const Outside* outside = nullptr) {
  RegisterCommands();  // as the entry does; idempotent
  return RunCommand(&Run, args, stdin_text, Env(), fs, clock, outside);
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_
