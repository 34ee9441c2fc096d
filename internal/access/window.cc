// Scheduled daily windows: parsing the times of day, loading the zone from
// the system's zone data and testing an instant against the wall clock there.
#include <date/tz.h>

#include <chrono>
#include <exception>

#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/zone.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;

namespace {

// Applied after trimming, so surrounding blanks don't count. "09:00:00" has exactly 8 bytes and
// gets past this limit, to be refused later for its minute part.
constexpr size_t kMaxWindowClockBytes = 8;
constexpr size_t kMaxTimezoneBytes = 64;

// Demands exactly two ASCII digits, so "9", "+9" and "009" all fail. The result lies in 0..99;
// callers apply the tighter hour or minute limit.
Result<int> ParseTwoDigits(std::string_view s) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') {
    return base::Error::New("want two digits");
  }
  return (s[0] - '0') * 10 + (s[1] - '0');
}

// Minutes after midnight of an "HH:MM" time of day.
Result<int> ParseClock(std::string_view value) {
  std::string_view v = base::text::TrimSpace(value);
  if (v.empty()) return base::Error::New("no time of day");
  // Splitting at the first colon leaves any later one in the minute part: "09:00:00" gives "09"
  // and "00:00", and the second fails the two-digit test.
  size_t colon = v.find(':');
  if (v.size() > kMaxWindowClockBytes || colon == std::string_view::npos) {
    return Errorf("%q is not a time of day (want HH:MM)", v);
  }
  Result<int> hour = ParseTwoDigits(v.substr(0, colon));
  if (!hour || *hour > 23) return Errorf("%q is not an hour of the day (want 00..23)", v);
  Result<int> minute = ParseTwoDigits(v.substr(colon + 1));
  if (!minute || *minute > 59) return Errorf("%q is not a minute of the hour (want 00..59)", v);
  // The range is 0..1439: "17:00" gives 17 * 60 + 0 = 1020. "24:00" was refused above, so midnight
  // can only be written "00:00".
  return *hour * 60 + *minute;
}

// The zone named `name` in the system's zone data.
Result<const date::time_zone*> WindowLocation(std::string_view name) {
  std::string_view n = base::text::TrimSpace(name);
  if (n.empty()) {
    return base::Error::New(
        "a scheduled window must name a timezone (an IANA name such as Europe/Berlin)");
  }
  if (n.size() > kMaxTimezoneBytes) {
    return Errorf("timezone %q is longer than %d bytes", n, kMaxTimezoneBytes);
  }
  // Matched in any letter case and before the lookup, so the outcome doesn't depend on whether the
  // zone data knows such a name.
  if (base::text::EqualFold(n, "Local")) {
    return Errorf(
        "timezone %q resolves to the reading process's own zone, so a stored window naming it "
        "would mean something different in another process or another host",
        n);
  }
  Result<const date::time_zone*> zone = base::LocateZone(n);
  if (!zone) return Errorf("timezone %q is not a timezone TEVU can load: %v", n, zone.error());
  // Callers dereference the pointer after testing only the Result, so a null must become an error
  // here.
  if (*zone == nullptr) return Errorf("timezone %q loaded as no location", n);
  return *zone;
}

}  // namespace

bool Window::Empty() const {
  return internal::Blank(start) && internal::Blank(end) && internal::Blank(timezone);
}

std::string Window::Text() const {
  std::string s(base::text::TrimSpace(start));
  std::string out;
  // An end without a start is dropped, while a start without an end keeps its dash, as in "09:00-
  // UTC".
  if (!s.empty()) out = s + "-" + std::string(base::text::TrimSpace(end));
  std::string_view zone = base::text::TrimSpace(timezone);
  if (!zone.empty()) {
    if (!out.empty()) out += " ";
    out += zone;
  }
  return out;
}

Result<void> Window::Validate() const {
  if (Empty())
    return base::Error::New("a scheduled window must name a start, an end and a timezone");
  Result<int> from = ParseClock(start);
  if (!from) return Errorf("window start: %v", from.error());
  Result<int> to = ParseClock(end);
  if (!to) return Errorf("window end: %v", to.error());
  // Compares parsed minutes rather than text, so " 09:00" and "09:00" count as equal.
  if (*from == *to) {
    return Errorf(
        "window start and end are both %s; a window that covers the whole day and a window that "
        "covers no part of it are the same spelling, so it is refused",
        base::text::TrimSpace(start));
  }
  if (Result<const date::time_zone*> zone = WindowLocation(timezone); !zone) return zone.error();
  return base::Ok();
}

namespace internal {

std::string WindowClock(const Window& w, base::Time now) {
  Result<const date::time_zone*> zone = WindowLocation(w.timezone);
  // A label is still wanted when the window's zone can't be loaded, so the clock is shown in UTC
  // instead.
  if (!zone) zone = base::LocateZone("UTC");
  if (zone) {
    try {
      auto instant = date::sys_seconds(std::chrono::seconds(now.Unix()));
      date::zoned_seconds local(*zone, instant);
      return date::format("%H:%M %Z", local);
    } catch (const std::exception&) {
    }
  }
  return now.UTC().Format("15:04") + " UTC";
}

}  // namespace internal

// Parses everything again rather than relying on an earlier Validate, and answers false for
// whatever can't be read, so a broken window contains no instant.
bool Window::Contains(base::Time now) const {
  Result<int> from = ParseClock(start);
  Result<int> to = ParseClock(end);
  if (!from || !to || *from == *to) return false;
  Result<const date::time_zone*> zone = WindowLocation(timezone);
  if (!zone) return false;
  int minute = 0;
  try {
    auto instant = date::sys_seconds(std::chrono::seconds(now.Unix()));
    auto local = (*zone)->to_local(instant);
    // Flooring local time, not UTC, finds midnight on the zone's own calendar day. It rounds down
    // before 1970 too, which keeps the difference non-negative.
    auto since_midnight = local - date::floor<date::days>(local);
    minute =
        static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count());
  } catch (const std::exception&) {
    return false;
  }
  // The end minute is excluded. Seconds were truncated, so with an end of 17:00 (1020), 16:59:59
  // is minute 1019 and still inside.
  if (*from < *to) return *from <= minute && minute < *to;
  // The window crosses midnight, so either side will do: for 22:00-06:00 (1320 and 360), 23:30 is
  // 1410 >= 1320 and 05:59 is 359 < 360, while 12:00 is 720 and meets neither.
  return minute >= *from || minute < *to;
}

}  // namespace tevu::access
