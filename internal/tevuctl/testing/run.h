// Runs one tevuctl invocation in-process, as the entry would, and collects
// its exit code and streams, for the command tests.
#ifndef TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_
#define TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/outside.h"

namespace tevu::tevuctl::testing {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// `stdin_text` is what the invocation reads on standard input; `fs`,
// `clock` and `outside` are what it runs on, as Io carries them (by default
// the entry's own: the real file system, the system clock, the real outside
// services).
inline Ran RunArgs(const std::vector<std::string>& args, const std::string& stdin_text = "",
                   fsutil::FileSystem& fs = fsutil::RealFileSystem(),
                   const base::Clock& clock = base::SystemClockInstance(),
                   const Outside* outside = nullptr) {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  Io io{in, out, err, Env(), fs, clock, outside};
  RegisterCommands();  // as the entry does; idempotent
  int code = Run(args, io);
  return {code, out.str(), err.str()};
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_
