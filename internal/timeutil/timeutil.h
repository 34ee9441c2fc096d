// The one text form of an instant: UTC RFC 3339 with up to nine fraction
// digits, the zero time being the empty text both ways.
//
//   FormatTime(t)                               -> "2026-01-02T01:04:05.12Z"
//   ParseTime("2026-01-02T03:04:05.12+02:00")   -> the same instant, in UTC
#ifndef TEVU_INTERNAL_TIMEUTIL_TIMEUTIL_H_
#define TEVU_INTERNAL_TIMEUTIL_TIMEUTIL_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace tevu::timeutil {

// The zero time gives ""; any other instant is written in UTC, with a fraction
// (trailing zeros removed) only when its nanoseconds are not zero.
std::string FormatTime(const base::Time& t);

// "" gives the zero time. Any other text must be RFC 3339 as
// base::ParseRFC3339 reads it (two-digit fields, "." before an optional
// fraction, "Z" or an offset from -23:59 to +23:59); the result is the same
// instant in UTC. A malformed text returns the time parser's own error.
base::Result<base::Time> ParseTime(std::string_view s);

}  // namespace tevu::timeutil

#endif  // TEVU_INTERNAL_TIMEUTIL_TIMEUTIL_H_
