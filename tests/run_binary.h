// Runs a program with arguments, standard input and environment, and collects
// what it wrote and its exit code, for end-to-end tests.
#ifndef TEVU_TESTS_RUN_BINARY_H_
#define TEVU_TESTS_RUN_BINARY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tevu::testing {

struct Outcome {
  int exit_code = -1;   // -1 when the program did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  long max_rss_kb = 0;  // its peak resident memory
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_text;
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string stdout_path;                 // write standard output here instead (e.g. /dev/full)
  uint64_t address_space_limit = 0;        // RLIMIT_AS of the child in bytes; 0: none
  bool close_stdout = false;               // start it with standard output closed (out stays empty)
  bool close_stderr = false;               // start it with standard error closed (err stays empty)
};

Outcome RunBinary(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// The path of the built tevuctl.
std::string TevuctlPath();

}  // namespace tevu::testing

#endif  // TEVU_TESTS_RUN_BINARY_H_
