// Process entry: hands the arguments after the program's name to the router
// and exits with the code it returns.
#include "internal/tevuctl/main.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
#ifdef _WIN32
  // The streams carry bytes, as on Linux: no "\r\n" written for "\n", and
  // input read as it was given.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::ios::sync_with_stdio(false);
  tevu::tevuctl::RegisterCommands();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tevu::tevuctl::Io io{std::cin, std::cout, std::cerr, tevu::tevuctl::Env::FromProcess()};
  int code = tevu::tevuctl::Run(args, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
