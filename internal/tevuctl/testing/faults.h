// Faults a command test plans on the one file system it hands a command, for
// a single store among the several the command opens.
#ifndef TEVU_INTERNAL_TEVUCTL_TESTING_FAULTS_H_
#define TEVU_INTERNAL_TEVUCTL_TESTING_FAULTS_H_

#include <string>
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
  fs.OnCall([&fs, dirs = std::move(dirs), errnum](const fsutil::testing::Call& call) {
    if (call.op != fsutil::testing::Op::kRename) return;
    for (const std::string& dir : dirs) {
      if (call.to.starts_with(dir + "/")) {
        fs.Fail(fsutil::testing::Op::kRename, std::string(call.path), errnum, 0, 1);
        return;
      }
    }
  });
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_TESTING_FAULTS_H_
