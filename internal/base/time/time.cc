#include "internal/base/time/time.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/time/internal_quote.h"

namespace tevu::base {
namespace {

// A 128-bit integer for nanosecond counts that may exceed int64 on the way.
__extension__ typedef __int128 Int128;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

constexpr std::string_view kLongMonthNames[] = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days before the start of each month in a common year; [12] is the year.
constexpr int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

Int128 FloorMod128(Int128 a, Int128 b) {
  Int128 r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

int64_t Clamp(Int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[month] - kDaysBefore[month - 1];
}

// Days from 1970-01-01 to the first day of `month` (1..12) of `year`. The
// calendar repeats every 400 years (146097 days); counting years from March
// puts the leap day at the end of each counted year.
int64_t DaysFromCivil(int64_t year, int month) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = FloorDiv(y, 400);
  const int64_t year_of_era = y - era * 400;                      // [0, 399]
  const int64_t march_month = month > 2 ? month - 3 : month + 9;  // [0, 11]
  const int64_t day_of_year = (153 * march_month + 2) / 5;        // [0, 365]
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // [0, 146096]
  return era * 146097 + day_of_era - 719468;  // 719468: 0000-03-01 to 1970-01-01
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int yday;   // 1..366
};

// The inverse of DaysFromCivil (plus the day of the month and of the year).
Civil CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;  // [0, 146096]
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // March based
  const int64_t march_month = (5 * day_of_year + 2) / 153;                     // [0, 11]
  Civil c;
  c.day = static_cast<int>(day_of_year - (153 * march_month + 2) / 5 + 1);
  c.month = static_cast<int>(march_month < 10 ? march_month + 3 : march_month - 9);
  c.year = year_of_era + era * 400 + (c.month <= 2 ? 1 : 0);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1) + 1);
  return c;
}

// The local day count and second of the day of `sec` seen at `offset`,
// computed without forming sec + offset (which may not fit).
void LocalDays(int64_t sec, int32_t offset, int64_t& days, int64_t& second_of_day) {
  days = FloorDiv(sec, kSecondsPerDay);
  int64_t sod = FloorMod(sec, kSecondsPerDay) + offset;
  days += FloorDiv(sod, kSecondsPerDay);
  second_of_day = FloorMod(sod, kSecondsPerDay);
}

// Carries `lo` into `hi` so that lo ends in [0, base).
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  hi += FloorDiv(lo, base);
  lo = FloorMod(lo, base);
}

// The Unix seconds of a wall-clock reading, normalised as Time::Date does.
// False when the seconds do not fit an int64.
bool DateSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                 int64_t& nsec, int64_t offset, int64_t& unix) {
  int64_t m = month - 1;
  Norm(year, m, 12);
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  const Int128 days = Int128{DaysFromCivil(year, static_cast<int>(m) + 1)} + (day - 1);
  const Int128 s = days * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset;
  if (s > kInt64Max || s < kInt64Min) return false;
  unix = static_cast<int64_t>(s);
  return true;
}

// The `width` lowest decimal digits of `x`, which is not negative, at `p`;
// returns the end of them.
char* PutDigits(char* p, int64_t x, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + x % 10);
    x /= 10;
  }
  return p + width;
}

// Decimal `x`, zero-padded to `width` digits after any sign.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = 0 - u;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int pad = width - n; pad > 0; --pad) b.push_back('0');
  while (n > 0) b.push_back(digits[--n]);
}

// ---- The layout language ----

enum class Std {
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .0 .00 ... with trailing zeros
  kFracSecond9,            // .9 .99 ... without trailing zeros
};

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view text;    // the element as written in the layout
  std::string_view suffix;  // the layout after the element
  int digits = 0;           // fraction digits, for kFracSecond0/9
  char separator = '.';     // fraction separator, for kFracSecond0/9
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

bool HasAt(std::string_view s, size_t i, std::string_view what) {
  return s.size() >= i + what.size() && s.substr(i, what.size()) == what;
}

// Splits off the first layout element: the literal text before it, the
// element, the rest.
Chunk NextStdChunk(std::string_view layout) {
  auto found = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.text = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':  // January, Jan
        if (HasAt(layout, i, "Jan")) {
          if (HasAt(layout, i, "January")) return found(i, Std::kLongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return found(i, Std::kMonth, 3);
        }
        break;
      case 'M':  // Monday, Mon, MST
        if (HasAt(layout, i, "Mon")) {
          if (HasAt(layout, i, "Monday")) return found(i, Std::kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return found(i, Std::kWeekDay, 3);
        }
        if (HasAt(layout, i, "MST")) return found(i, Std::kTZ, 3);
        break;
      case '0':  // 01, 02, 03, 04, 05, 06, 002
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZeroX[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                           Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return found(i, kZeroX[layout[i + 1] - '1'], 2);
        }
        if (HasAt(layout, i, "002")) return found(i, Std::kZeroYearDay, 3);
        break;
      case '1':  // 15, 1
        if (HasAt(layout, i, "15")) return found(i, Std::kHour, 2);
        return found(i, Std::kNumMonth, 1);
      case '2':  // 2006, 2
        if (HasAt(layout, i, "2006")) return found(i, Std::kLongYear, 4);
        return found(i, Std::kDay, 1);
      case '_':  // _2, _2006, __2
        if (HasAt(layout, i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (HasAt(layout, i + 1, "2006")) return found(i + 1, Std::kLongYear, 4);
          return found(i, Std::kUnderDay, 2);
        }
        if (HasAt(layout, i, "__2")) return found(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return found(i, Std::kHour12, 1);
      case '4':
        return found(i, Std::kMinute, 1);
      case '5':
        return found(i, Std::kSecond, 1);
      case 'P':  // PM
        if (HasAt(layout, i, "PM")) return found(i, Std::kPM, 2);
        break;
      case 'p':  // pm
        if (HasAt(layout, i, "pm")) return found(i, Std::kpm, 2);
        break;
      case '-':  // -070000, -07:00:00, -0700, -07:00, -07
        if (HasAt(layout, i, "-070000")) return found(i, Std::kNumSecondsTZ, 7);
        if (HasAt(layout, i, "-07:00:00")) return found(i, Std::kNumColonSecondsTZ, 9);
        if (HasAt(layout, i, "-0700")) return found(i, Std::kNumTZ, 5);
        if (HasAt(layout, i, "-07:00")) return found(i, Std::kNumColonTZ, 6);
        if (HasAt(layout, i, "-07")) return found(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':  // Z070000, Z07:00:00, Z0700, Z07:00, Z07
        if (HasAt(layout, i, "Z070000")) return found(i, Std::kISO8601SecondsTZ, 7);
        if (HasAt(layout, i, "Z07:00:00")) return found(i, Std::kISO8601ColonSecondsTZ, 9);
        if (HasAt(layout, i, "Z0700")) return found(i, Std::kISO8601TZ, 5);
        if (HasAt(layout, i, "Z07:00")) return found(i, Std::kISO8601ColonTZ, 6);
        if (HasAt(layout, i, "Z07")) return found(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':  // .000 .999 ,000 ,999: a run of one repeated digit
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // The run is a fraction only when no other digit follows it.
          if (!IsDigitAt(layout, j)) {
            Chunk c = found(i, ch == '9' ? Std::kFracSecond9 : Std::kFracSecond0, j - i);
            // The digit count is kept in 12 bits, as stored layouts expect.
            c.digits = static_cast<int>((j - (i + 1)) & 0xfff);
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

bool IsISO8601Zone(Std std) {
  return std == Std::kISO8601TZ || std == Std::kISO8601ColonTZ || std == Std::kISO8601SecondsTZ ||
         std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonSecondsTZ;
}

void AppendNano(std::string& b, int nanos, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  const int n = c.digits;
  if (trim && (n == 0 || nanos == 0)) return;
  const size_t start = b.size();
  b.push_back(c.separator);
  AppendInt(b, nanos, 9);
  if (n < 9) b.resize(b.size() - 9 + n);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() > start && b.back() == c.separator) b.pop_back();
  }
}

// ---- Parsing helpers ----

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Consumes leading decimal digits into `x`; fails past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  constexpr uint64_t kTwo63 = uint64_t{1} << 63;
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// A whole string as an optionally signed decimal integer.
bool Atoi(std::string_view s, int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  if (!LeadingInt(s, q) || !s.empty()) return false;
  x = static_cast<int64_t>(q);
  if (neg) x = static_cast<int64_t>(0 - q);
  return true;
}

// Reads one or two digits (exactly two when `fixed`); `out` is 0 on failure.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  out = 0;
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Reads one to three digits (exactly three when `fixed`).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  out = 0;
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Case-insensitive (ASCII letters only) match of the names' prefixes.
bool Lookup(const std::string_view* names, int count, std::string_view& value, int& index) {
  for (int i = 0; i < count; ++i) {
    const std::string_view v = names[i];
    if (value.size() < v.size()) continue;
    bool match = true;
    for (size_t k = 0; k < v.size() && match; ++k) {
      char c1 = value[k];
      char c2 = v[k];
      if (c1 != c2) {
        c1 = static_cast<char>(c1 | ('a' - 'A'));
        c2 = static_cast<char>(c2 | ('a' - 'A'));
        match = c1 == c2 && c1 >= 'a' && c1 <= 'z';
      }
    }
    if (match) {
      index = i;
      value.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Removes the literal `prefix` from `value`, a run of spaces in the prefix
// matching any run (or none at the end) in the value. On failure `value` is
// left where the mismatch was found.
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cut_space = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      cut_space(prefix);
      cut_space(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Reads the fraction value[0, nbytes) (separator included) as nanoseconds;
// digits past the ninth are dropped. Sets `range_err` for a negative value.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int& ns, std::string& range_err) {
  if (!CommaOrPeriod(value[0])) return false;
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  if (!Atoi(value.substr(1, nbytes - 1), x)) return false;
  if (x < 0) {
    range_err = "fractional second";
    return true;
  }
  for (size_t i = nbytes; i < 10; ++i) x *= 10;
  ns = static_cast<int>(x);
  return true;
}

// The length of a zone abbreviation at the start of `value` and whether one
// is there: three upper-case letters, four or five ending in T (and a few
// known exceptions), GMT with an optional signed hour, or a signed hour.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  uint64_t x = 0;
  if (!LeadingInt(rest, x) || rest.size() == value.size() - 1) return 0;
  if (x > 23) return 0;
  return value.size() - rest.size();
}

bool ParseTimeZone(std::string_view value, size_t& length) {
  if (value.size() < 3) return false;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") {
    length = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    length = 3 + (value.size() > 3 ? ParseSignedOffset(value.substr(3)) : 0);
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    length = ParseSignedOffset(value);
    return length > 0;
  }
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      length = 3;
      return true;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        length = 4;
        return true;
      }
      return false;
    case 5:
      if (value[4] == 'T') {
        length = 5;
        return true;
      }
      return false;
    default:
      return false;
  }
}

Error ParseFailure(std::string_view layout, std::string_view value, std::string_view layout_elem,
                   std::string_view value_elem, std::string message) {
  ParseError p;
  p.layout = layout;
  p.value = value;
  p.layout_elem = layout_elem;
  p.value_elem = value_elem;
  p.message = std::move(message);
  std::string text;
  if (p.message.empty()) {
    text = "parsing time " + time_internal::Quote(value) + " as " + time_internal::Quote(layout) +
           ": cannot parse " + time_internal::Quote(value_elem) + " as " +
           time_internal::Quote(layout_elem);
  } else {
    text = "parsing time " + time_internal::Quote(value) + p.message;
  }
  return Error::Typed(std::move(text), std::move(p));
}

Time FromParts(int year, int month, int day, int hour, int min, int sec, int nsec, int offset) {
  // The fields are in range here, so the date always fits.
  return Time::Date(year, month, day, hour, min, sec, nsec, offset).value_or(Time());
}

// ---- Formatting ----

// The wall-clock reading a layout prints, computed once per Format.
struct LocalFields {
  Civil date;
  int hour;
  int min;
  int sec;
  int weekday;  // 0 is Sunday
  int nsec;
  int offset;
};

LocalFields ToLocalFields(int64_t unix_sec, int nsec, int offset) {
  int64_t days = 0, sod = 0;
  LocalDays(unix_sec, offset, days, sod);
  return LocalFields{.date = CivilFromDays(days),
                     .hour = static_cast<int>(sod / 3600),
                     .min = static_cast<int>(sod % 3600 / 60),
                     .sec = static_cast<int>(sod % 60),
                     .weekday = static_cast<int>(FloorMod(days + 4, 7)),
                     .nsec = nsec,
                     .offset = offset};
}

// The longest text FormatStoredLayout writes:
// "2006-01-02T15:04:05.999999999-07:00" is 35 bytes.
constexpr size_t kStoredLayoutMax = 40;

// The layouts of stored texts, written into `buf` directly as the element
// loop would write them, without reading the layout element by element; the
// length written, or 0 for another layout or a time whose year or offset
// hours do not fit their fields' widths.
size_t FormatStoredLayout(std::string_view layout, const LocalFields& f,
                          char (&buf)[kStoredLayoutMax]) {
  const bool nano = layout == kRFC3339Nano;
  if (!(nano || layout == kRFC3339) || f.date.year < 0 || f.date.year > 9999 ||
      f.offset <= -360000 || f.offset >= 360000) {
    return 0;
  }
  char* p = PutDigits(buf, f.date.year, 4);
  *p++ = '-';
  p = PutDigits(p, f.date.month, 2);
  *p++ = '-';
  p = PutDigits(p, f.date.day, 2);
  *p++ = 'T';
  p = PutDigits(p, f.hour, 2);
  *p++ = ':';
  p = PutDigits(p, f.min, 2);
  *p++ = ':';
  p = PutDigits(p, f.sec, 2);
  if (nano && f.nsec != 0) {
    *p++ = '.';
    p = PutDigits(p, f.nsec, 9);
    while (p[-1] == '0') --p;
  }
  if (f.offset == 0) {
    *p++ = 'Z';
  } else {
    int zone = f.offset / 60;
    *p++ = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    p = PutDigits(p, zone / 60, 2);
    *p++ = ':';
    p = PutDigits(p, zone % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

// A numeric zone element (-0700, Z07:00, ...): "Z" for UTC in the ISO 8601
// forms, otherwise the sign, the hours and as many further fields as the
// element spells.
void AppendNumericZone(std::string& b, Std std, int offset) {
  if (offset == 0 && IsISO8601Zone(std)) {
    b.push_back('Z');
    return;
  }
  // The sign is taken from whole minutes, so an offset of under a minute
  // west prints "+00" followed by negative seconds, as stored texts have it.
  int zone = offset / 60;
  int abs_offset = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
                     std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) b.push_back(':');
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ ||
      std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) {
    if (std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) b.push_back(':');
    AppendInt(b, abs_offset % 60, 2);
  }
}

// The zone abbreviation element (MST): "UTC", or the offset as -0700 since
// no abbreviation is known for other offsets.
void AppendZoneName(std::string& b, int offset) {
  if (offset == 0) {
    b += "UTC";
    return;
  }
  int zone = offset / 60;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  AppendInt(b, zone % 60, 2);
}

// Appends the layout element `chunk` of the reading `f`.
void AppendElement(std::string& b, const Chunk& chunk, const LocalFields& f) {
  const Civil& c = f.date;
  switch (chunk.std) {
    case Std::kYear: {
      int64_t y = c.year;
      if (y < 0) y = -y;
      AppendInt(b, y % 100, 2);
      break;
    }
    case Std::kLongYear:
      AppendInt(b, c.year, 4);
      break;
    case Std::kMonth:
      b += kShortMonthNames[c.month - 1];
      break;
    case Std::kLongMonth:
      b += kLongMonthNames[c.month - 1];
      break;
    case Std::kNumMonth:
      AppendInt(b, c.month, 0);
      break;
    case Std::kZeroMonth:
      AppendInt(b, c.month, 2);
      break;
    case Std::kWeekDay:
      b += kShortDayNames[f.weekday];
      break;
    case Std::kLongWeekDay:
      b += kLongDayNames[f.weekday];
      break;
    case Std::kDay:
      AppendInt(b, c.day, 0);
      break;
    case Std::kUnderDay:
      if (c.day < 10) b.push_back(' ');
      AppendInt(b, c.day, 0);
      break;
    case Std::kZeroDay:
      AppendInt(b, c.day, 2);
      break;
    case Std::kUnderYearDay:
      if (c.yday < 100) {
        b.push_back(' ');
        if (c.yday < 10) b.push_back(' ');
      }
      AppendInt(b, c.yday, 0);
      break;
    case Std::kZeroYearDay:
      AppendInt(b, c.yday, 3);
      break;
    case Std::kHour:
      AppendInt(b, f.hour, 2);
      break;
    case Std::kHour12:
    case Std::kZeroHour12: {
      // Noon is 12PM, midnight 12AM.
      int hr = f.hour % 12;
      if (hr == 0) hr = 12;
      AppendInt(b, hr, chunk.std == Std::kZeroHour12 ? 2 : 0);
      break;
    }
    case Std::kMinute:
      AppendInt(b, f.min, 0);
      break;
    case Std::kZeroMinute:
      AppendInt(b, f.min, 2);
      break;
    case Std::kSecond:
      AppendInt(b, f.sec, 0);
      break;
    case Std::kZeroSecond:
      AppendInt(b, f.sec, 2);
      break;
    case Std::kPM:
      b += f.hour >= 12 ? "PM" : "AM";
      break;
    case Std::kpm:
      b += f.hour >= 12 ? "pm" : "am";
      break;
    case Std::kISO8601TZ:
    case Std::kISO8601ColonTZ:
    case Std::kISO8601SecondsTZ:
    case Std::kISO8601ShortTZ:
    case Std::kISO8601ColonSecondsTZ:
    case Std::kNumTZ:
    case Std::kNumColonTZ:
    case Std::kNumSecondsTZ:
    case Std::kNumShortTZ:
    case Std::kNumColonSecondsTZ:
      AppendNumericZone(b, chunk.std, f.offset);
      break;
    case Std::kTZ:
      AppendZoneName(b, f.offset);
      break;
    case Std::kFracSecond0:
    case Std::kFracSecond9:
      AppendNano(b, f.nsec, chunk);
      break;
    case Std::kNone:
      break;
  }
}

// ---- Parsing ----

// What the elements of a value have given so far.
struct ParsedFields {
  int year = 0;
  int month = -1;  // -1: not given
  int day = -1;
  int yday = -1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int nsec = 0;
  bool am_set = false;   // 12AM is hour 0
  bool pm_set = false;   // 1PM is hour 13
  bool utc = false;      // "Z" or "UTC" seen
  int zone_offset = -1;  // -1: none seen
  std::string_view zone_name;
};

// A seconds element, and a fraction the value carries after it that the
// layout does not spell out, unless the next layout element is a fraction.
bool ParseSecond(std::string_view layout, bool fixed, std::string_view& value, ParsedFields& f,
                 std::string& range_err) {
  if (!GetNum(value, fixed, f.sec)) return false;
  if (f.sec < 0 || f.sec >= 60) {
    range_err = "second";
    return true;
  }
  if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) return true;
  const Std next = NextStdChunk(layout).std;
  if (next == Std::kFracSecond0 || next == Std::kFracSecond9) return true;
  size_t n = 2;
  while (IsDigitAt(value, n)) ++n;
  const bool ok = ParseNanoseconds(value, n, f.nsec, range_err);
  value.remove_prefix(n);
  return ok;
}

// PM/AM (`upper`) or pm/am.
bool ParseAmPm(bool upper, std::string_view& value, ParsedFields& f) {
  if (value.size() < 2) return false;
  const std::string_view p = value.substr(0, 2);
  value.remove_prefix(2);
  if (p == (upper ? "PM" : "pm")) {
    f.pm_set = true;
  } else if (p == (upper ? "AM" : "am")) {
    f.am_set = true;
  } else {
    return false;
  }
  return true;
}

// A numeric zone element (-0700, Z07:00, ...), or "Z" for UTC in the ISO
// 8601 forms.
bool ParseNumericZone(Std std, std::string_view& value, ParsedFields& f, std::string& range_err) {
  if (IsISO8601Zone(std) && !value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    f.utc = true;
    return true;
  }
  std::string_view sign, hh, mm, ss;
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ) {
    if (value.size() < 6 || value[3] != ':') return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = "00";
    value.remove_prefix(6);
  } else if (std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ) {
    if (value.size() < 3) return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", ss = "00";
    value.remove_prefix(3);
  } else if (std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ) {
    if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
    ss = value.substr(7, 2);
    value.remove_prefix(9);
  } else if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ) {
    if (value.size() < 7) return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
    ss = value.substr(5, 2);
    value.remove_prefix(7);
  } else {
    if (value.size() < 5) return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = "00";
    value.remove_prefix(5);
  }
  int hr = 0, mn = 0, sc = 0;
  bool ok = GetNum(hh, true, hr);
  if (ok) ok = GetNum(mm, true, mn);
  if (ok) ok = GetNum(ss, true, sc);
  // An offset is a time of day: hours 00-23, minutes and seconds 00-59. One
  // beyond them names no zone and has no text a JSON document may carry.
  if (hr >= 24) range_err = "time zone offset hour";
  if (mn >= 60) range_err = "time zone offset minute";
  if (sc >= 60) range_err = "time zone offset second";
  f.zone_offset = (hr * 60 + mn) * 60 + sc;
  if (sign[0] == '-') {
    f.zone_offset = -f.zone_offset;
  } else if (sign[0] != '+') {
    ok = false;
  }
  return ok;
}

// The zone abbreviation element (MST).
bool ParseZoneName(std::string_view& value, ParsedFields& f) {
  if (value.substr(0, 3) == "UTC") {
    f.utc = true;
    value.remove_prefix(3);
    return true;
  }
  size_t n = 0;
  if (!ParseTimeZone(value, n)) return false;
  f.zone_name = value.substr(0, n);
  value.remove_prefix(n);
  return true;
}

// A fraction element: .000 wants exactly as many digits as the layout has,
// .999 takes any number of digits (more than the layout shows included) or
// none at all.
bool ParseFraction(const Chunk& chunk, std::string_view& value, ParsedFields& f,
                   std::string& range_err) {
  size_t n = 0;
  if (chunk.std == Std::kFracSecond0) {
    n = 1 + static_cast<size_t>(chunk.digits);
    if (value.size() < n) return false;
  } else {
    if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) return true;
    n = 1;
    while (IsDigitAt(value, n)) ++n;
  }
  const bool ok = ParseNanoseconds(value, n, f.nsec, range_err);
  value.remove_prefix(n);
  return ok;
}

// Reads the layout element `chunk` from the front of `value` into `f`;
// `layout` is the layout after the element. False when the value does not
// have the element's form; `range_err` names a field out of range.
bool ParseElement(const Chunk& chunk, std::string_view layout, std::string_view& value,
                  ParsedFields& f, std::string& range_err) {
  bool ok = true;
  switch (chunk.std) {
    case Std::kYear: {
      if (value.size() < 2) return false;
      int64_t y = 0;
      ok = Atoi(value.substr(0, 2), y);
      value.remove_prefix(2);
      if (!ok) break;
      f.year = static_cast<int>(y >= 69 ? y + 1900 : y + 2000);
      break;
    }
    case Std::kLongYear: {
      if (value.size() < 4 || !IsDigitAt(value, 0)) return false;
      int64_t y = 0;
      ok = Atoi(value.substr(0, 4), y);
      value.remove_prefix(4);
      f.year = static_cast<int>(y);
      break;
    }
    case Std::kMonth:
    case Std::kLongMonth: {
      const std::string_view* names = chunk.std == Std::kMonth ? kShortMonthNames : kLongMonthNames;
      int index = -1;
      ok = Lookup(names, 12, value, index);
      f.month = index + 1;
      break;
    }
    case Std::kNumMonth:
    case Std::kZeroMonth:
      ok = GetNum(value, chunk.std == Std::kZeroMonth, f.month);
      if (ok && (f.month <= 0 || f.month > 12)) range_err = "month";
      break;
    case Std::kWeekDay:
    case Std::kLongWeekDay: {
      // The weekday is checked for form only.
      const std::string_view* names = chunk.std == Std::kWeekDay ? kShortDayNames : kLongDayNames;
      int index = -1;
      ok = Lookup(names, 7, value, index);
      break;
    }
    case Std::kDay:
    case Std::kUnderDay:
    case Std::kZeroDay:
      if (chunk.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      // Any one- or two-digit day; checked against the month at the end.
      ok = GetNum(value, chunk.std == Std::kZeroDay, f.day);
      break;
    case Std::kUnderYearDay:
    case Std::kZeroYearDay:
      for (int i = 0; i < 2; ++i) {
        if (chunk.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') {
          value.remove_prefix(1);
        }
      }
      ok = GetNum3(value, chunk.std == Std::kZeroYearDay, f.yday);
      break;
    case Std::kHour:
      ok = GetNum(value, false, f.hour);
      if (f.hour < 0 || f.hour >= 24) range_err = "hour";
      break;
    case Std::kHour12:
    case Std::kZeroHour12:
      ok = GetNum(value, chunk.std == Std::kZeroHour12, f.hour);
      if (f.hour < 0 || f.hour > 12) range_err = "hour";
      break;
    case Std::kMinute:
    case Std::kZeroMinute:
      ok = GetNum(value, chunk.std == Std::kZeroMinute, f.min);
      if (f.min < 0 || f.min >= 60) range_err = "minute";
      break;
    case Std::kSecond:
    case Std::kZeroSecond:
      return ParseSecond(layout, chunk.std == Std::kZeroSecond, value, f, range_err);
    case Std::kPM:
    case Std::kpm:
      return ParseAmPm(chunk.std == Std::kPM, value, f);
    case Std::kISO8601TZ:
    case Std::kISO8601ShortTZ:
    case Std::kISO8601ColonTZ:
    case Std::kISO8601SecondsTZ:
    case Std::kISO8601ColonSecondsTZ:
    case Std::kNumTZ:
    case Std::kNumShortTZ:
    case Std::kNumColonTZ:
    case Std::kNumSecondsTZ:
    case Std::kNumColonSecondsTZ:
      return ParseNumericZone(chunk.std, value, f, range_err);
    case Std::kTZ:
      return ParseZoneName(value, f);
    case Std::kFracSecond0:
    case Std::kFracSecond9:
      return ParseFraction(chunk, value, f, range_err);
    case Std::kNone:
      break;
  }
  return ok;
}

// Settles the date from what was given: a day of the year gives the month
// and the day (and must agree with any given as well); otherwise a missing
// month or day is the first. Returns the failure's message, empty when the
// date is valid.
std::string_view ResolveDate(ParsedFields& f) {
  if (f.yday >= 0) {
    int d = 0;
    int m = 0;
    if (IsLeap(f.year)) {
      if (f.yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (f.yday > 31 + 29) {
        --f.yday;
      }
    }
    if (f.yday < 1 || f.yday > 365) return ": day-of-year out of range";
    if (m == 0) {
      m = (f.yday - 1) / 31 + 1;
      if (kDaysBefore[m] < f.yday) ++m;
      d = f.yday - kDaysBefore[m - 1];
    }
    if (f.month >= 0 && f.month != m) return ": day-of-year does not match month";
    f.month = m;
    if (f.day >= 0 && f.day != d) return ": day-of-year does not match day";
    f.day = d;
  } else {
    if (f.month < 0) f.month = 1;
    if (f.day < 0) f.day = 1;
  }
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return ": day out of range";
  return {};
}

// The time the fields name, at the offset the value gave: UTC, a numeric
// offset, or a zone abbreviation, which carries no offset except GMT+N /
// GMT-N.
Time ParsedTime(const ParsedFields& f) {
  int64_t offset = 0;
  if (f.utc) {
    offset = 0;
  } else if (f.zone_offset != -1) {
    offset = f.zone_offset;
  } else if (f.zone_name.size() > 3 && f.zone_name.substr(0, 3) == "GMT") {
    Atoi(f.zone_name.substr(3), offset);
    offset *= 3600;
  }
  return FromParts(f.year, f.month, f.day, f.hour, f.min, f.sec, f.nsec, static_cast<int>(offset));
}

}  // namespace

std::string_view MonthName(int month) {
  if (month < 1 || month > 12) return "";
  return kLongMonthNames[month - 1];
}

std::string_view WeekdayName(int weekday) {
  if (weekday < 0 || weekday > 6) return "";
  return kLongDayNames[weekday];
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    nsec = FloorMod(nsec, kNanosPerSecond);
    if (__builtin_add_overflow(sec, carry, &sec)) sec = carry > 0 ? kInt64Max : kInt64Min;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::UnixMilli(int64_t msec) { return Unix(msec / 1000, (msec % 1000) * 1000000); }

Time Time::UnixMicro(int64_t usec) { return Unix(usec / 1000000, (usec % 1000000) * 1000); }

Result<Time> Time::FromTm(const std::tm& tm) {
  if (tm.tm_year > std::numeric_limits<int>::max() - 1900 ||
      tm.tm_mon == std::numeric_limits<int>::max()) {
    return Error::New("time: date out of range");
  }
  return Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0);
}

Result<Time> Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                        int offset_seconds) {
  int64_t ns = nsec;
  int64_t unix = 0;
  if (!DateSeconds(year, month, day, hour, min, sec, ns, offset_seconds, unix)) {
    return Error::New("time: date out of range");
  }
  Time t;
  t.sec_ = unix;
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offset_seconds;
  return t;
}

Result<Time> Time::Parse(std::string_view layout, std::string_view value) {
  return base::Parse(layout, value);
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixNano() const { return Clamp(Int128{sec_} * kNanosPerSecond + nsec_); }

int64_t Time::UnixMilli() const { return Clamp(Int128{sec_} * 1000 + nsec_ / 1000000); }

int64_t Time::UnixMicro() const { return Clamp(Int128{sec_} * 1000000 + nsec_ / 1000); }

int64_t Time::Year() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return CivilFromDays(days).year;
}

int Time::Month() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return CivilFromDays(days).month;
}

int Time::Day() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return CivilFromDays(days).day;
}

int Time::YearDay() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return CivilFromDays(days).yday;
}

int Time::Weekday() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
}

int Time::Hour() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return static_cast<int>(sod / 3600);
}

int Time::Minute() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return static_cast<int>(sod % 3600 / 60);
}

int Time::Second() const {
  int64_t days = 0, sod = 0;
  LocalDays(sec_, offset_, days, sod);
  return static_cast<int>(sod % 60);
}

Time Time::Add(Duration d) const {
  const int64_t n = d.Nanoseconds();
  int64_t dsec = n / kNanosPerSecond;
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.nsec_ = static_cast<int32_t>(nsec);
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) t.sec_ = dsec > 0 ? kInt64Max : kInt64Min;
  return t;
}

Duration Time::Sub(Time u) const {
  const Int128 diff = (Int128{sec_} - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration::FromNanos(Clamp(diff));
}

Time Time::AddDate(int years, int months, int days) const {
  int64_t local_days = 0, sod = 0;
  LocalDays(sec_, offset_, local_days, sod);
  const Civil c = CivilFromDays(local_days);
  int64_t ns = nsec_;
  int64_t unix = 0;
  if (!DateSeconds(c.year + years, int64_t{c.month} + months, int64_t{c.day} + days, sod / 3600,
                   sod % 3600 / 60, sod % 60, ns, offset_, unix)) {
    // Only reachable hundreds of billions of years away: stop at the edge.
    Time t = *this;
    t.sec_ = (years > 0 || (years == 0 && (months > 0 || (months == 0 && days > 0)))) ? kInt64Max
                                                                                      : kInt64Min;
    return t;
  }
  Time t = *this;
  t.sec_ = unix;
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples are counted from the zero time, so day-sized steps fall on UTC
  // midnights and week-sized ones on Mondays.
  const Int128 since_zero = (Int128{sec_} - kZeroUnix) * kNanosPerSecond + nsec_;
  const auto r = static_cast<int64_t>(FloorMod128(since_zero, d.Nanoseconds()));
  return Add(Duration::FromNanos(-r));
}

Time Time::Round(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  const Int128 since_zero = (Int128{sec_} - kZeroUnix) * kNanosPerSecond + nsec_;
  const auto r = static_cast<int64_t>(FloorMod128(since_zero, d.Nanoseconds()));
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) <
      static_cast<uint64_t>(d.Nanoseconds())) {
    return Add(Duration::FromNanos(-r));
  }
  return Add(Duration::FromNanos(d.Nanoseconds() - r));
}

bool Time::Before(Time u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }

bool Time::After(Time u) const { return sec_ > u.sec_ || (sec_ == u.sec_ && nsec_ > u.nsec_); }

int Time::Compare(Time u) const {
  if (Before(u)) return -1;
  if (After(u)) return 1;
  return 0;
}

std::string Time::Format(std::string_view layout) const {
  const LocalFields f = ToLocalFields(sec_, nsec_, offset_);
  char stored[kStoredLayoutMax];
  if (const size_t n = FormatStoredLayout(layout, f, stored); n != 0) return std::string(stored, n);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk chunk = NextStdChunk(layout);
    b += chunk.prefix;
    if (chunk.std == Std::kNone) break;
    layout = chunk.suffix;
    AppendElement(b, chunk, f);
  }
  return b;
}

void Time::AppendFormat(std::string& out, std::string_view layout) const {
  char stored[kStoredLayoutMax];
  if (const size_t n = FormatStoredLayout(layout, ToLocalFields(sec_, nsec_, offset_), stored);
      n != 0) {
    out.append(stored, n);
    return;
  }
  out += Format(layout);
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

Result<Time> Parse(std::string_view layout_in, std::string_view value_in) {
  std::string_view layout = layout_in;
  std::string_view value = value_in;
  ParsedFields f;
  for (;;) {
    const Chunk chunk = NextStdChunk(layout);
    if (!Skip(value, chunk.prefix)) {
      return ParseFailure(layout_in, value_in, chunk.prefix, value, "");
    }
    if (chunk.std == Std::kNone) {
      if (!value.empty()) {
        return ParseFailure(layout_in, value_in, "", value,
                            ": extra text: " + time_internal::Quote(value));
      }
      break;
    }
    layout = chunk.suffix;
    const std::string_view hold = value;
    std::string range_err;
    const bool ok = ParseElement(chunk, layout, value, f, range_err);
    if (!range_err.empty()) {
      return ParseFailure(layout_in, value_in, chunk.text, value,
                          ": " + range_err + " out of range");
    }
    if (!ok) return ParseFailure(layout_in, value_in, chunk.text, hold, "");
  }

  if (f.pm_set && f.hour < 12) {
    f.hour += 12;
  } else if (f.am_set && f.hour == 12) {
    f.hour = 0;
  }
  if (const std::string_view failure = ResolveDate(f); !failure.empty()) {
    return ParseFailure(layout_in, value_in, "", value, std::string(failure));
  }
  return ParsedTime(f);
}

Result<Time> ParseRFC3339(std::string_view value) {
  Result<Time> t = Parse(kRFC3339, value);
  if (!t) return t;
  // The layout has read four digits of year, then "-MM-DDT" at fixed
  // widths, so the hour starts at 11; its element would also take one digit.
  constexpr size_t kHour = 11;
  if (value.size() < kHour + 2 || value[kHour + 1] < '0' || value[kHour + 1] > '9') {
    return ParseFailure(kRFC3339, value, "15", value.substr(kHour), "");
  }
  // Two-digit hour, minute and second end at 19; a fraction follows a "."
  // only, where the layout parser reads a comma too.
  constexpr size_t kAfterSeconds = 19;
  if (value.size() > kAfterSeconds && value[kAfterSeconds] == ',') {
    return ParseFailure(kRFC3339, value, ".", value.substr(kAfterSeconds, 1), "");
  }
  return t;
}

}  // namespace tevu::base
