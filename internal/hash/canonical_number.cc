#include "internal/hash/canonical_number.h"

#include <cmath>
#include <cstdint>

#include "internal/base/json/value.h"
#include "internal/base/text/floats.h"
#include "internal/base/text/quote.h"

namespace tevu::hash {
namespace {

using base::Error;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) {
  return Error::New("hash: invalid JSON number " + base::text::Quote(text));
}

Error ExponentExceeds(std::string_view text) {
  return Error::New("hash: JSON number " + base::text::Quote(text) + " exponent exceeds " +
                    std::to_string(kMaxJSONExp));
}

}  // namespace

// The value is mantissa * 10^adj, where the mantissa is the integer and
// fraction digits read as one integer and adj is the exponent less the
// number of fraction digits. Because the denominator of a negative adj is a
// power of ten, the exact quotient is the digit string with the point moved,
// which is what the string arithmetic below writes.
base::Result<void> AppendCanonicalNumber(std::string& out, std::string_view s) {
  if (s.empty()) return Error::New("hash: empty JSON number");
  const size_t n = s.size();
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  if (i == n || !IsDigit(s[i])) return Invalid(s);
  const size_t int_begin = i;
  if (s[i] == '0') {
    ++i;
    if (i < n && IsDigit(s[i])) return Invalid(s);
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  const std::string_view int_digits = s.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !IsDigit(s[i])) return Invalid(s);
    const size_t frac_begin = i;
    while (i < n && IsDigit(s[i])) ++i;
    frac_digits = s.substr(frac_begin, i - frac_begin);
  }
  int64_t exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i == n || !IsDigit(s[i])) return Invalid(s);
    int64_t e = 0;
    while (i < n && IsDigit(s[i])) {
      const int64_t d = s[i] - '0';
      if (e > (kMaxJSONExp - d) / 10) return ExponentExceeds(s);
      e = e * 10 + d;
      ++i;
    }
    exp = exp_negative ? -e : e;
  }
  if (i != n) return Invalid(s);

  if (frac_digits.size() > static_cast<size_t>(2 * kMaxJSONExp + 1)) return ExponentExceeds(s);
  const int64_t adj = exp - static_cast<int64_t>(frac_digits.size());
  if (adj < -kMaxJSONExp || adj > kMaxJSONExp) return ExponentExceeds(s);

  // The digit string without leading zeros, as two pieces (no copy).
  std::string_view a = int_digits;
  std::string_view b = frac_digits;
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  if (a.empty()) {
    while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  }
  const size_t len = a.size() + b.size();

  if (adj >= 0) {
    if (static_cast<int64_t>(len == 0 ? 1 : len) + adj > kMaxJSONExp + 1) {
      return Error::New("hash: JSON number " + base::text::Quote(s) + " expands beyond " +
                        std::to_string(kMaxJSONExp) + " digits");
    }
    if (len == 0) {
      out.push_back('0');
      return base::Ok();
    }
    out.reserve(out.size() + len + static_cast<size_t>(adj) + 1);
    if (negative) out.push_back('-');
    out += a;
    out += b;
    out.append(static_cast<size_t>(adj), '0');
    return base::Ok();
  }

  if (len == 0) {
    out.push_back('0');
    return base::Ok();
  }
  // Digit k of the string (0-based) across the two pieces.
  auto digit = [&](size_t k) { return k < a.size() ? a[k] : b[k - a.size()]; };
  const size_t scale = static_cast<size_t>(-adj);  // digits after the point
  size_t last = len;                               // one past the last non-zero digit
  while (last > 0 && digit(last - 1) == '0') --last;
  // The value is whole when every digit after the point is zero.
  const size_t int_len = len > scale ? len - scale : 0;
  if (negative) out.push_back('-');
  if (int_len == 0) {
    out.push_back('0');
  } else {
    for (size_t k = 0; k < int_len; ++k) out.push_back(digit(k));
  }
  if (last > int_len) {
    out.push_back('.');
    if (scale > len) out.append(scale - len, '0');
    for (size_t k = int_len; k < last; ++k) out.push_back(digit(k));
  }
  return base::Ok();
}

base::Result<void> AppendLegacyNumber(std::string& out, std::string_view text) {
  if (text.empty()) return Error::New("hash: empty JSON number");
  base::Result<double> d = base::json::ParseFloat(text, 64);
  if (!d) {
    return Error::Wrap("hash: JSON number " + base::text::Quote(text) + ": " + d.error().Message(),
                       {d.error()});
  }
  return AppendCanonicalFloat(out, *d);
}

base::Result<void> AppendCanonicalFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return Error::New("hash: non-finite float cannot be canonicalised");
  out += base::text::FormatFloatCanonical(v);
  return base::Ok();
}

}  // namespace tevu::hash
