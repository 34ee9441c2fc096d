// Private key files: created new, never replacing an existing file.
#ifndef TEVU_INTERNAL_TEVUCTL_KEYGEN_H_
#define TEVU_INTERNAL_TEVUCTL_KEYGEN_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl {

// Creates `path` exclusively with mode 0600 and writes exactly `bytes`,
// flushed to disk before it is closed. An existing path is refused with "%s
// already exists; refuse to overwrite a private key file"; other open
// failures are returned unchanged; a failed write or flush removes the file.
// No directory is created. Every step goes through `fs`.
[[nodiscard]] base::Result<void> WriteNewPrivateFile(std::string_view path, std::string_view bytes,
                                                     fsutil::FileSystem& fs);

// The line of a key file: `key_text` and a line feed, in a buffer allocated
// once at its final size, so that building it leaves no copy of the key in
// released memory. The caller wipes the result.
std::string KeyFileLine(std::string_view key_text);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_KEYGEN_H_
