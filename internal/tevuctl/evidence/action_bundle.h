// The action-bundle family: build one tenant's action bundle archive, and
// verify an archive's member hashes.
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_ACTION_BUNDLE_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_ACTION_BUNDLE_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::evidence {

// The `action-bundle` family: build and verify an action bundle archive.
int CmdActionBundle(std::span<const std::string> args, Io& io);

// `action-bundle build`, the documents' times taken from io.clock. Exit 0
// when the archive was written whatever the statuses read, 1 when the
// coverage attestation or a JSON member failed, 2 for usage and write
// failures.
int CmdActionBundleBuild(std::span<const std::string> args, Io& io);

// `action-bundle verify`: re-hashes every member against "SHA256SUMS" and the
// bundle document. Exit 0 when all hold, 1 on a failed member or unreadable
// archive, 2 for usage. Writes nothing.
int CmdActionBundleVerify(std::span<const std::string> args, Io& io);

// The revision `git rev-parse HEAD` gives in the working directory, git found
// on `path_list` and run without a shell: the revision and
// "git-rev-parse-at-runtime", or "unavailable" and "git-rev-parse-failed".
std::pair<std::string, std::string> GitRevParse(std::string_view path_list);

}  // namespace tevu::tevuctl::evidence

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_ACTION_BUNDLE_H_
