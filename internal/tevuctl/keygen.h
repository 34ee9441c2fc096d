// Private key files: created new, never replacing an existing file.
#ifndef TEVU_INTERNAL_TEVUCTL_KEYGEN_H_
#define TEVU_INTERNAL_TEVUCTL_KEYGEN_H_

#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::tevuctl {

// Creates `path` exclusively with mode 0600 and writes exactly `bytes`,
// flushed to disk before it is closed. An existing path is refused with "%s
// already exists; refuse to overwrite a private key file"; other open
// failures are returned unchanged; a failed write or flush removes the file.
// No directory is created.
[[nodiscard]] base::Result<void> WriteNewPrivateFile(std::string_view path, std::string_view bytes);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_KEYGEN_H_
