// Faults a command test plans on the one file system it hands a command, for
// a single store among the several the command opens.
#ifndef TEVU_INTERNAL_TEVUCTL_TESTING_FAULTS_H_
#define TEVU_INTERNAL_TEVUCTL_TESTING_FAULTS_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::tevuctl::testing {

// Makes every rename through `fs` that puts a file into one of `dirs` fail
// with `errnum`, as if those stores alone failed all their renames. A store
// renames from a temporary name drawn at random, so the rule for each source
// is made as its rename comes. Takes the file system's hook.
inline void FailRenamesInto(fsutil::testing::FaultFileSystem& fs, std::vector<std::string> dirs,
                            int errnum) {
  // A path may come back with either separator on Windows.
  auto slashed = [](std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  };
  for (std::string& dir : dirs) dir = slashed(dir) + "/";
  fs.OnCall([&fs, dirs = std::move(dirs), slashed, errnum](const fsutil::testing::Call& call) {
    if (call.op != fsutil::testing::Op::kRename) return;
    const std::string to = slashed(call.to);
    for (const std::string& dir : dirs) {
      if (to.starts_with(dir)) {
        fs.Fail(fsutil::testing::Op::kRename, std::string(call.path), errnum, 0, 1);
        return;
      }
    }
  });
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_TESTING_FAULTS_H_
