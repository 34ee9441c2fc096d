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
  return t->UTC();
}

}  // namespace tevu::timeutil
