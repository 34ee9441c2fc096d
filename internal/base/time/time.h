// Time: an instant with nanosecond precision plus the UTC offset it is shown
// in, and the layout language that formats and parses it.
//
//   Result<Time> t = Parse(kRFC3339, "2026-01-02T03:04:05.12+02:00");
//   t->Offset();                  // 7200: a parsed numeric offset is kept
//   t->Format(kRFC3339Nano);      // "2026-01-02T03:04:05.12+02:00"
//   t->UTC().Format(kRFC3339);    // "2026-01-02T01:04:05Z"
//
// A Time holds seconds since the Unix epoch (int64), nanoseconds in
// [0, 1e9) and an offset east of UTC in seconds, so it holds the zero time
// (year 1) and years far beyond 9999. The calendar is the proleptic
// Gregorian one at every year. A default-constructed Time is the zero time,
// 0001-01-01T00:00:00Z. Time is a small value type; copy it freely.
//
// Layouts are written with the reference time, Mon Jan 2 15:04:05 MST 2006:
//   2006 06        year (four digits, two digits)
//   01 1 Jan January   month         02 2 _2   day       002 __2   day of year
//   Mon Monday     weekday           15 03 3   hour      04 4 minute   05 5 second
//   PM pm          AM/PM             .000 ,000 fraction, exactly that many digits
//   .999 ,999      fraction with trailing zeros (and an empty fraction) dropped
//   Z07:00 Z0700 Z07 Z07:00:00 Z070000   offset, "Z" for UTC
//   -07:00 -0700 -07 -07:00:00 -070000   offset, always numeric
//   MST            zone abbreviation ("UTC" at offset 0, else the -0700 form)
// Anything else is copied literally.
#ifndef TEVU_INTERNAL_BASE_TIME_TIME_H_
#define TEVU_INTERNAL_BASE_TIME_TIME_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"

namespace tevu::base {

inline constexpr std::string_view kLayout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kRubyDate = "Mon Jan 02 15:04:05 -0700 2006";
inline constexpr std::string_view kRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kRFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kKitchen = "3:04PM";
inline constexpr std::string_view kStamp = "Jan _2 15:04:05";
inline constexpr std::string_view kStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kStampMicro = "Jan _2 15:04:05.000000";
inline constexpr std::string_view kStampNano = "Jan _2 15:04:05.000000000";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

// "January" .. "December" for 1..12; "" otherwise.
std::string_view MonthName(int month);
// "Sunday" .. "Saturday" for 0..6; "" otherwise.
std::string_view WeekdayName(int weekday);

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch,
  // at offset 0. `nsec` outside [0, 1e9) carries into the seconds.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t msec);
  static Time UnixMicro(int64_t usec);

  // The instant of that wall-clock reading at `offset_seconds` east of UTC.
  // Fields outside their ranges carry as in ordinary counting: month 13 is
  // January of the next year, day 0 the last day of the previous month,
  // hour 24 midnight of the next day, and so on. Fails only when the instant
  // cannot be represented, which the int ranges of the fields never reach.
  [[nodiscard]] static Result<Time> Date(int year, int month, int day, int hour, int min, int sec,
                                         int nsec, int offset_seconds);

  // The instant of the UTC reading in `tm` (tm_year counts from 1900,
  // tm_mon from 0), at offset 0, as timegm(3) reads it: fields outside their
  // ranges carry as Date() carries them, tm_wday, tm_yday and tm_isdst are
  // ignored. Counted here rather than by the C library because Windows has
  // no timegm and its _mkgmtime stops at the year 3000, short of the
  // 9999-12-31 that certificates without an expiry carry.
  [[nodiscard]] static Result<Time> FromTm(const std::tm& tm);

  // Parses `value` by `layout`; see Parse() below.
  [[nodiscard]] static Result<Time> Parse(std::string_view layout, std::string_view value);

  // True for the zero instant, whatever the offset.
  bool IsZero() const;

  // The same instant at offset 0 / at `offset_seconds` east of UTC.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  int Offset() const { return offset_; }

  int64_t Unix() const { return sec_; }
  // Nanoseconds / milliseconds / microseconds since the Unix epoch, clamped
  // to the int64 range.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int Nanosecond() const { return nsec_; }

  // The calendar reading at the time's own offset.
  int64_t Year() const;
  int Month() const;    // 1..12
  int Day() const;      // 1..31
  int Hour() const;     // 0..23
  int Minute() const;   // 0..59
  int Second() const;   // 0..59
  int YearDay() const;  // 1..366
  int Weekday() const;  // 0 (Sunday) .. 6

  // The time `d` later (earlier when negative); clamped at the int64 range
  // of Unix seconds. The offset is kept.
  Time Add(Duration d) const;
  // t - u, clamped to [Duration::kMin, Duration::kMax].
  Duration Sub(Time u) const;
  // The wall-clock reading moved by whole years, months and days at the
  // time's offset, then normalised as Date() does (Oct 31 + 1 month is
  // Dec 1).
  Time AddDate(int years, int months, int days) const;
  // Rounds down / to the nearest multiple of `d` counted from the zero time;
  // `d` <= 0 returns the time unchanged. Halfway values round up.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // Comparisons of instants; the offsets do not matter.
  bool Before(Time u) const;
  bool After(Time u) const;
  bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  // -1, 0 or +1 as t is before, equal to or after u.
  int Compare(Time u) const;

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

  // The time written by `layout` (the layout language above).
  std::string Format(std::string_view layout) const;
  // The same text appended to `out`; the stored forms (RFC 3339, with or
  // without the fraction) are written without a temporary string.
  void AppendFormat(std::string& out, std::string_view layout) const;
  // Format("2006-01-02 15:04:05.999999999 -0700 MST"), e.g.
  // "2026-01-02 03:04:05.12 +0200 +0200" or "2026-01-02 01:04:05 +0000 UTC".
  std::string String() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// What a failed Parse carries (find it with As<ParseError>()). The message is
//   parsing time "VALUE" as "LAYOUT": cannot parse "VALUE_ELEM" as "LAYOUT_ELEM"
// or, when `message` is set, `parsing time "VALUE"` followed by it, as in
//   parsing time "2026-13-01T00:00:00Z": month out of range
struct ParseError : ErrorPayload {
  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;  // ": month out of range", ": extra text: \"x\"", or empty
};

// Parses `value` written by `layout` (the layout language above). Elements
// the layout lacks default to January 1 of year 0 at 00:00:00; runs of spaces
// match each other. A numeric offset in the value is kept as the result's
// offset, "Z" and "UTC" give offset 0, "GMT+3" gives three hours, and other
// zone abbreviations give offset 0. A fraction after the seconds is read even
// when the layout has none; digits past the ninth are dropped. Day, month,
// hour, minute and second are range-checked; the result fails with an error
// carrying ParseError.
[[nodiscard]] Result<Time> Parse(std::string_view layout, std::string_view value);

// Parses a time of a stored or exported document: RFC 3339 exactly as its
// section 5.6 writes it, "YYYY-MM-DDTHH:MM:SS", an optional "." and fraction
// (digits past the ninth dropped), then "Z" or "+hh:mm"/"-hh:mm", every
// field of two digits and in range (an offset from 00:00 to 23:59). Where
// Parse(kRFC3339, value) is laxer (a one-digit hour, a comma before the
// fraction) the text is refused, with the ParseError of the element at
// fault. The numeric offset is kept as the result's offset.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view value);

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_TIME_TIME_H_
