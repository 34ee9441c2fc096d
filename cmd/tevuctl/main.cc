// Process entry: hands the arguments after the program's name to the router
// and exits with the code it returns.
#include "internal/tevuctl/main.h"

#include <iostream>
#include <string>
#include <vector>

#include "internal/base/fs/std_streams.h"
#include "internal/base/sys/path.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"

int main(int argc, char** argv) {
  // A stream the starter closed would otherwise be taken by the first file
  // opened, a store's lock or its records, and receive what is printed.
  if (tevu::base::fs::OpenMissingStandardStreams() != 0) return 2;
  // The streams carry bytes, as on Linux: no "\r\n" written for "\n", and
  // input read as it was given.
  tevu::base::sys::UseBinaryStandardStreams();
  std::ios::sync_with_stdio(false);
  tevu::tevuctl::RegisterCommands();
  // On Windows the arguments come from the wide command line as UTF-8: argv
  // there went through the ANSI code page, which cannot spell every path.
  tevu::base::Result<std::vector<std::string>> program_args =
      tevu::base::sys::ProgramArguments(argc, argv);
  if (!program_args) {
    std::cerr << "tevuctl: " << program_args.error().Message() << "\n";
    return 2;
  }
  std::vector<std::string> args(program_args->begin() + (program_args->empty() ? 0 : 1),
                                program_args->end());
  tevu::tevuctl::CappedLines capped(std::cerr.rdbuf());
  std::ostream err(&capped);
  tevu::tevuctl::Io io{std::cin,
                       std::cout,
                       err,
                       tevu::tevuctl::Env::FromProcess(),
                       tevu::fsutil::RealFileSystem(),
                       tevu::base::SystemClockInstance()};
  int code = tevu::tevuctl::Run(args, io);
  std::cout.flush();
  err.flush();
  std::cerr.flush();
  return code;
}
