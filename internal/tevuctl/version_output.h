// The JSON form of the build facts that `version --json` prints.
#ifndef TEVU_INTERNAL_TEVUCTL_VERSION_OUTPUT_H_
#define TEVU_INTERNAL_TEVUCTL_VERSION_OUTPUT_H_

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/version/version.h"

namespace tevu::tevuctl {

// One compact JSON object with the keys "version", "commit", "built_at" and
// "compiler", in that order, none omitted, "<", ">" and "&" written as they are.
base::Result<std::string> EncodeVersionOutput(const version::BuildFacts& facts);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_VERSION_OUTPUT_H_
