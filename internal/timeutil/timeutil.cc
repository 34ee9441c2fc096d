#include "internal/timeutil/timeutil.h"

namespace tevu::timeutil {

std::string FormatTime(const base::Time& t) {
  if (t.IsZero()) return "";
  return t.UTC().Format(base::kRFC3339Nano);
}

base::Result<base::Time> ParseTime(std::string_view s) {
  if (s.empty()) return base::Time();
  base::Result<base::Time> t = base::Parse(base::kRFC3339Nano, s);
  if (!t.has_value()) return std::move(t).error();
  // What the layout reads beyond RFC 3339 (a one-digit hour, a comma before
  // the fraction) is no stored time.
  if (base::Result<base::Time> strict = base::ParseRFC3339(s); !strict) {
    return std::move(strict).error();
  }
  return t->UTC();
}

}  // namespace tevu::timeutil
