#include "internal/base/time/duration.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/text/format.h"
#include "internal/base/time/internal_quote.h"

namespace tevu::base {
namespace {

constexpr uint64_t kSecondNanos = 1000000000;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the digits of v / 10^prec after a point at the end of buf[0, w),
// dropping trailing zeros (and the point when nothing remains); returns the
// new start and leaves v / 10^prec in `v`.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v in decimal at the end of buf[0, w); returns the new start.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + time_internal::Quote(orig));
}

// Consumes leading decimal digits. Fails when the value exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading decimal digits of a fraction; digits that no longer fit
// stop adding precision instead of failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitNanos(std::string_view unit, uint64_t& nanos) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", kSecondNanos},
      {"m", 60 * kSecondNanos},
      {"h", 3600 * kSecondNanos},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      nanos = u.nanos;
      return true;
    }
  }
  return false;
}

Error Overflow(std::string_view op, Duration a, std::string_view b) {
  return text::Errorf("%w: %s %s %s", ErrDurationOverflow(), a.String(), op, b);
}

}  // namespace

double Duration::Seconds() const {
  const int64_t whole = nanos_ / 1000000000;
  const int64_t rest = nanos_ % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

double Duration::Minutes() const {
  const int64_t whole = nanos_ / kMinute.nanos_;
  const int64_t rest = nanos_ % kMinute.nanos_;
  return static_cast<double>(whole) + static_cast<double>(rest) / (60 * 1e9);
}

double Duration::Hours() const {
  const int64_t whole = nanos_ / kHour.nanos_;
  const int64_t rest = nanos_ % kHour.nanos_;
  return static_cast<double>(whole) + static_cast<double>(rest) / (3600 * 1e9);
}

std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s", fits easily.
  char buf[32];
  int w = sizeof buf;
  const bool neg = nanos_ < 0;
  // Unsigned negation keeps the minimum value exact.
  uint64_t u = static_cast<uint64_t>(nanos_);
  if (neg) u = 0 - u;

  if (u < kSecondNanos) {
    // Below a second the unit shrinks instead: "1.2ms", "15ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5, written as its two UTF-8 bytes
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u is whole seconds now.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> Duration::CheckedAdd(Duration other) const {
  int64_t r;
  if (__builtin_add_overflow(nanos_, other.nanos_, &r)) return Overflow("+", *this, other.String());
  return FromNanos(r);
}

Result<Duration> Duration::CheckedSub(Duration other) const {
  int64_t r;
  if (__builtin_sub_overflow(nanos_, other.nanos_, &r)) return Overflow("-", *this, other.String());
  return FromNanos(r);
}

Result<Duration> Duration::CheckedMul(int64_t factor) const {
  int64_t r;
  if (__builtin_mul_overflow(nanos_, factor, &r)) {
    return Overflow("*", *this, std::to_string(factor));
  }
  return FromNanos(r);
}

const Error& ErrDurationOverflow() {
  static const Error e = Error::New("time: duration out of range");
  return e;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return InvalidDuration(orig);

  while (!s.empty()) {
    uint64_t v = 0;    // digits before the point
    uint64_t f = 0;    // digits after the point
    double scale = 1;  // value = v + f / scale

    if (!(s[0] == '.' || ('0' <= s[0] && s[0] <= '9'))) return InvalidDuration(orig);
    const size_t before_int = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before_int != s.size();

    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);  // ".s", "-.s"

    size_t i = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' || ('0' <= c && c <= '9')) break;
    }
    if (i == 0) {
      return Error::New("time: missing unit in duration " + time_internal::Quote(orig));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Error::New("time: unknown unit " + time_internal::Quote(unit_text) + " in duration " +
                        time_internal::Quote(orig));
    }
    if (v > kTwo63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps a fraction of an hour exact to the nanosecond: the
      // added part is at most one unit (3.6e12 ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return InvalidDuration(orig);
    }
    d += v;
    if (d > kTwo63) return InvalidDuration(orig);
  }
  if (neg) return Duration::FromNanos(static_cast<int64_t>(0 - d));
  if (d > kTwo63 - 1) return InvalidDuration(orig);
  return Duration::FromNanos(static_cast<int64_t>(d));
}

}  // namespace tevu::base
