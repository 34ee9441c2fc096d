// The quoting the time texts use in their messages: the input between double
// quotes, `"` and `\` escaped with a backslash, and every byte of a control
// character or of a non-ASCII character written as \xNN. It is deliberately
// not text::Quote: stored messages quote "1µs" as "1\xc2\xb5s".
#ifndef TEVU_INTERNAL_BASE_TIME_INTERNAL_QUOTE_H_
#define TEVU_INTERNAL_BASE_TIME_INTERNAL_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/text/echo.h"

namespace tevu::base::time_internal {

// The most bytes of an input a message repeats: a longer input (a flag value
// of any length) is quoted cut to its first kQuotedBytes bytes and followed
// by "... (N bytes)", so that the message stays readable.
inline constexpr size_t kQuotedBytes = text::kEchoedValueBytes;

std::string Quote(std::string_view s);

}  // namespace tevu::base::time_internal

#endif  // TEVU_INTERNAL_BASE_TIME_INTERNAL_QUOTE_H_
