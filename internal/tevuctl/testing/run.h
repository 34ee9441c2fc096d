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

namespace tevu::tevuctl::testing {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// `stdin_text` is what the invocation reads on standard input.
inline Ran RunArgs(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  Io io{in, out, err, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
  RegisterCommands();  // as the entry does; idempotent
  int code = Run(args, io);
  return {code, out.str(), err.str()};
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_TESTING_RUN_H_
