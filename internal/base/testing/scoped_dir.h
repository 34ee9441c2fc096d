// The working directory moved for a test's scope, and put back when the
// object goes: for what a command does with paths relative to where the
// operator stands. The process has one working directory, so a test that
// holds one runs nothing beside it on other threads.
//
//   base::testing::ScopedWorkingDir here(dir.Join("pack"));
//   Run({"evidence", "verify", "--pack", ".", ...});
#ifndef TEVU_INTERNAL_BASE_TESTING_SCOPED_DIR_H_
#define TEVU_INTERNAL_BASE_TESTING_SCOPED_DIR_H_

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
    if (Result<void> moved = fs::Chdir(dir); !moved) Abort("chdir", moved.error().Message());
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  ~ScopedWorkingDir() {
    if (Result<void> back = fs::Chdir(back_); !back) Abort("chdir", back.error().Message());
  }

 private:
  [[noreturn]] static void Abort(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ScopedWorkingDir: %s %s\n", what, detail.c_str());
    std::abort();
  }

  std::string back_;
};

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_SCOPED_DIR_H_
