// The working directory moved for a test's scope, and put back when the
// object goes: for what a command does with paths relative to where the
// operator stands. The process has one working directory, so a test that
// holds one runs nothing beside it on other threads.
//
//   base::testing::ScopedWorkingDir here(dir.Join("pack"));
//   Run({"evidence", "verify", "--pack", ".", ...});
#ifndef TEVU_INTERNAL_BASE_TESTING_SCOPED_DIR_H_
#define TEVU_INTERNAL_BASE_TESTING_SCOPED_DIR_H_

#ifdef _WIN32
#include <direct.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/fs/fs.h"

namespace tevu::base::testing {

class ScopedWorkingDir {
 public:
  // Moves to `dir`. A test cannot go on from the wrong directory, so a
  // failure to move (or to find where it stood) ends the process with a
  // message.
  explicit ScopedWorkingDir(const std::string& dir) {
    Result<std::string> here = fs::Getwd();
    if (!here) Abort("getwd", here.error().Message());
    back_ = *std::move(here);
    if (Change(dir) != 0) Abort("chdir", dir);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  ~ScopedWorkingDir() {
    if (Change(back_) != 0) Abort("chdir", back_);
  }

 private:
  static int Change(const std::string& dir) {
#ifdef _WIN32
    return _chdir(dir.c_str());
#else
    return chdir(dir.c_str());
#endif
  }
  [[noreturn]] static void Abort(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ScopedWorkingDir: %s %s\n", what, detail.c_str());
    std::abort();
  }

  std::string back_;
};

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_SCOPED_DIR_H_
