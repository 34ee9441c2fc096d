// Duration: a signed span of time in nanoseconds, the int64 range of it.
//
//   Duration d = Duration::kHour * 24;         // 24h0m0s
//   Result<Duration> ttl = ParseDuration("1.5h");
//   d.String();                                // "24h0m0s"
//
// The plain operators saturate at the int64 bounds, so they never overflow;
// the Checked* methods report an overflow as an error instead. The text form
// is the one stored files use: "720h0m0s", "1.5µs", "0s", "-1m30s".
#ifndef TEVU_INTERNAL_BASE_TIME_DURATION_H_
#define TEVU_INTERNAL_BASE_TIME_DURATION_H_

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::base {

class Duration {
 public:
  static const Duration kNanosecond;
  static const Duration kMicrosecond;
  static const Duration kMillisecond;
  static const Duration kSecond;
  static const Duration kMinute;
  static const Duration kHour;
  // The extremes, as saturating arithmetic yields them.
  static const Duration kMin;
  static const Duration kMax;

  // The zero duration.
  constexpr Duration() = default;

  static constexpr Duration FromNanos(int64_t nanos) {
    Duration d;
    d.nanos_ = nanos;
    return d;
  }

  constexpr int64_t Nanoseconds() const { return nanos_; }
  // Whole units, truncated toward zero.
  constexpr int64_t Microseconds() const { return nanos_ / 1000; }
  constexpr int64_t Milliseconds() const { return nanos_ / 1000000; }
  // Floating-point counts; whole units and the remainder are converted
  // separately so that large durations keep their precision.
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // The absolute value; kMin becomes kMax.
  constexpr Duration Abs() const {
    if (nanos_ >= 0) return *this;
    if (nanos_ == std::numeric_limits<int64_t>::min()) return FromNanos(kMaxNanos);
    return FromNanos(-nanos_);
  }

  // The text form: "72h3m0.5s", "1.5µs" (U+00B5), "0s", "-1m30s".
  std::string String() const;

  // Arithmetic that reports an overflow (an error wrapping
  // ErrDurationOverflow()) instead of saturating.
  [[nodiscard]] Result<Duration> CheckedAdd(Duration other) const;
  [[nodiscard]] Result<Duration> CheckedSub(Duration other) const;
  [[nodiscard]] Result<Duration> CheckedMul(int64_t factor) const;

  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;

  // Saturating arithmetic: a result beyond the int64 range becomes kMin/kMax.
  friend constexpr Duration operator+(Duration a, Duration b) {
    int64_t r;
    if (__builtin_add_overflow(a.nanos_, b.nanos_, &r)) r = b.nanos_ > 0 ? kMaxNanos : kMinNanos;
    return FromNanos(r);
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    int64_t r;
    if (__builtin_sub_overflow(a.nanos_, b.nanos_, &r)) r = b.nanos_ < 0 ? kMaxNanos : kMinNanos;
    return FromNanos(r);
  }
  friend constexpr Duration operator-(Duration a) { return Duration() - a; }
  friend constexpr Duration operator*(Duration a, int64_t k) {
    int64_t r;
    if (__builtin_mul_overflow(a.nanos_, k, &r)) {
      r = (a.nanos_ < 0) != (k < 0) ? kMinNanos : kMaxNanos;
    }
    return FromNanos(r);
  }
  friend constexpr Duration operator*(int64_t k, Duration a) { return a * k; }
  // Division truncates toward zero; `k` must not be zero. kMin / -1 saturates.
  friend constexpr Duration operator/(Duration a, int64_t k) {
    if (k == -1) return -a;
    return FromNanos(a.nanos_ / k);
  }
  // How many whole `b` fit in `a` (truncated); `b` must not be zero.
  friend constexpr int64_t operator/(Duration a, Duration b) {
    if (b.nanos_ == -1) return (-a).nanos_;
    return a.nanos_ / b.nanos_;
  }
  // The remainder of a / b, with the sign of `a`; `b` must not be zero.
  friend constexpr Duration operator%(Duration a, Duration b) {
    if (b.nanos_ == -1) return Duration();
    return FromNanos(a.nanos_ % b.nanos_);
  }
  constexpr Duration& operator+=(Duration b) { return *this = *this + b; }
  constexpr Duration& operator-=(Duration b) { return *this = *this - b; }
  constexpr Duration& operator*=(int64_t k) { return *this = *this * k; }

 private:
  static constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();
  int64_t nanos_ = 0;
};

inline constexpr Duration Duration::kNanosecond = Duration::FromNanos(1);
inline constexpr Duration Duration::kMicrosecond = Duration::FromNanos(1000);
inline constexpr Duration Duration::kMillisecond = Duration::FromNanos(1000000);
inline constexpr Duration Duration::kSecond = Duration::FromNanos(1000000000);
inline constexpr Duration Duration::kMinute = Duration::FromNanos(60 * int64_t{1000000000});
inline constexpr Duration Duration::kHour = Duration::FromNanos(3600 * int64_t{1000000000});
inline constexpr Duration Duration::kMin = Duration::FromNanos(Duration::kMinNanos);
inline constexpr Duration Duration::kMax = Duration::FromNanos(Duration::kMaxNanos);

// The error that Checked* overflows wrap (Is() finds it).
const Error& ErrDurationOverflow();

// Parses a duration text: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit, as "300ms", "-1.5h", "2h45m",
// ".5s", "1.h". Units: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. A lone
// "0" (with or without a sign) needs no unit. Errors, with the input quoted:
//   time: invalid duration "x"           (malformed, or beyond the int64 range)
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_TIME_DURATION_H_
