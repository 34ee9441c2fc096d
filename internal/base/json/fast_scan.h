// What the fast line scanners over simdjson share: the journal's stored lines
// and the export's lines are each read by a scanner that takes the usual line
// whole and leaves every other line to the exact decoder of this module. The
// values these helpers keep are the ones the exact decoder keeps for the same
// element; a false answer leaves the line to the exact decoder.
//
// Only those two scanners use this header (it brings in simdjson); the
// product's JSON is otherwise this module's alone.
#ifndef TEVU_INTERNAL_BASE_JSON_FAST_SCAN_H_
#define TEVU_INTERNAL_BASE_JSON_FAST_SCAN_H_

#include <simdjson.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/sys/per_thread.h"
#include "internal/base/text/compact_string.h"
#include "internal/base/time/time.h"

namespace tevu::base::json::fast_scan {

// Parses `line`, one whole JSON text, with this thread's parser (which picks
// the widest kernel the processor has); `root` is valid until this thread
// parses again. False when simdjson refuses the text.
inline bool ParseLine(std::string_view line, simdjson::dom::element& root) {
  static sys::PerThread<simdjson::dom::parser> parsers;
  return !parsers.Get().parse(line.data(), line.size()).get(root);
}

// A string element's text, into a std::string or a compact text.
template <typename S>
requires std::same_as<S, std::string> || std::same_as<S, text::CompactString>
inline bool ReadText(simdjson::dom::element v, S& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = s;
  return true;
}

namespace internal {

// The form a stored time has when this system wrote it,
// "YYYY-MM-DDTHH:MM:SS[.F]Z" with one to nine fraction digits and every field
// in its range, read straight into its instant; nullopt for every other text,
// which base::ParseRFC3339 reads instead.
inline std::optional<base::Time> ReadUsualTime(std::string_view s) {
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z') return std::nullopt;
  auto digits = [&s](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, nsec = 0;
  if (!digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  if (s.size() > 20) {
    const size_t n = s.size() - 21;  // fraction digits
    if (s[19] != '.' || n == 0 || !digits(20, n, nsec)) return std::nullopt;
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  base::Result<base::Time> t = base::Time::Date(year, month, day, hour, min, sec, nsec, 0);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace internal

// A time stored as RFC 3339 text, the value base::ParseRFC3339 gives for it:
// the usual form is read directly, any other by base::ParseRFC3339 itself.
inline bool ReadTime(simdjson::dom::element v, base::Time& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  if (std::optional<base::Time> usual = internal::ReadUsualTime(s)) {
    out = *usual;
    return true;
  }
  base::Result<base::Time> t = base::ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace tevu::base::json::fast_scan

#endif  // TEVU_INTERNAL_BASE_JSON_FAST_SCAN_H_
