// How error messages repeat a path. Paths come from the user as often as
// not, and a message that repeated a 4,000-byte name, or one holding an
// escape sequence, would bury its own reason or steer the terminal showing
// it. PathError and LinkError put their paths into their messages this way;
// their payloads keep the paths whole.
#ifndef TEVU_INTERNAL_BASE_FS_MESSAGE_PATH_H_
#define TEVU_INTERNAL_BASE_FS_MESSAGE_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/text/echo.h"

namespace tevu::base::fs {

// The most bytes of a path an error message repeats.
inline constexpr size_t kMessagePathBytes = text::kEchoedValueBytes;

// `path` whole when it holds at most kMessagePathBytes bytes, else its first
// kMessagePathBytes bytes and "..."; quoted with escapes when it holds a
// character that could steer a terminal (text::TerminalText).
//   MessagePath("/srv/journal") == "/srv/journal"
//   MessagePath("a\x1b[2J") == "\"a\\x1b[2J\""
std::string MessagePath(std::string_view path);

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_MESSAGE_PATH_H_
