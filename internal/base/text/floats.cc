#include "internal/base/text/floats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace tevu::base::text {
namespace {

// A decimal significand and the position of its point: the value is
// 0.<digits> * 10^point. Zero has no digits and point 0. Digits carry no
// trailing zeros.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Reads the output of std::to_chars in scientific form ("-d.ddde+XX").
Decimal ParseScientific(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  int exponent = 0;
  if (i < text.size()) {
    std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  size_t lead = d.digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.digits.clear();
    d.point = 0;
  } else {
    d.digits.erase(0, lead);
    d.point = exponent + 1;
  }
  return d;
}

// The fewest digits that read back as `v` in the given width.
Decimal ShortestDecimal(double v, int bit_size) {
  char buf[64];
  std::to_chars_result r =
      bit_size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                     std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// `v` correctly rounded (ties to even) to `count` significant digits.
Decimal RoundedDecimal(double v, int count) {
  std::string buf(static_cast<size_t>(count) + 32, '\0');
  std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                         std::chars_format::scientific, count - 1);
  return ParseScientific(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

// -d.dddde±dd with `prec` digits after the point.
void AppendExponential(std::string& out, const Decimal& d, int prec, char e) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      out.push_back(static_cast<size_t>(i) < d.digits.size() ? d.digits[static_cast<size_t>(i)]
                                                             : '0');
    }
  }
  out.push_back(e);
  int exponent = d.digits.empty() ? 0 : d.point - 1;
  out.push_back(exponent < 0 ? '-' : '+');
  if (exponent < 0) exponent = -exponent;
  if (exponent < 10) out.push_back('0');
  out += std::to_string(exponent);
}

// -ddd.dddd with `prec` digits after the point.
void AppendPositional(std::string& out, const Decimal& d, int prec) {
  if (d.negative) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    int m = std::min(nd, d.point);
    out.append(d.digits, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.point - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.point + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[static_cast<size_t>(j)] : '0');
    }
  }
}

// %g: exponential when the exponent is below -4 or at least `eprec`.
void AppendGeneral(std::string& out, const Decimal& d, int prec, bool shortest, char e) {
  const int nd = static_cast<int>(d.digits.size());
  int eprec = shortest ? 6 : prec;
  int exponent = d.point - 1;
  if (exponent < -4 || exponent >= eprec) {
    if (prec > nd) prec = nd;
    AppendExponential(out, d, std::max(prec - 1, 0), e);
    return;
  }
  if (prec > d.point) prec = nd;
  AppendPositional(out, d, std::max(prec - d.point, 0));
}

struct Bits {
  bool negative;
  uint64_t mantissa;  // with the implicit leading bit
  int exponent;       // unbiased binary exponent of the leading bit position
  int mantissa_bits;
};

Bits Decompose(double v, int bit_size) {
  Bits b{};
  if (bit_size == 32) {
    float f = static_cast<float>(v);
    uint32_t raw;
    std::memcpy(&raw, &f, sizeof raw);
    b.negative = (raw >> 31) != 0;
    int e = static_cast<int>((raw >> 23) & 0xFF);
    b.mantissa = raw & ((1u << 23) - 1);
    b.mantissa_bits = 23;
    if (e == 0) {
      e = 1;  // subnormal
    } else {
      b.mantissa |= uint64_t{1} << 23;
    }
    b.exponent = e - 127;
  } else {
    uint64_t raw;
    std::memcpy(&raw, &v, sizeof raw);
    b.negative = (raw >> 63) != 0;
    int e = static_cast<int>((raw >> 52) & 0x7FF);
    b.mantissa = raw & ((uint64_t{1} << 52) - 1);
    b.mantissa_bits = 52;
    if (e == 0) {
      e = 1;
    } else {
      b.mantissa |= uint64_t{1} << 52;
    }
    b.exponent = e - 1023;
  }
  return b;
}

// -ddddp±ddd: the integer mantissa times a power of two.
void AppendBinary(std::string& out, const Bits& b) {
  if (b.negative) out.push_back('-');
  out += std::to_string(b.mantissa);
  out.push_back('p');
  int exponent = b.exponent - b.mantissa_bits;
  if (exponent >= 0) out.push_back('+');
  out += std::to_string(exponent);
}

// -0x1.hhhhp±dd: a hexadecimal mantissa normalised to a leading 1.
void AppendHexFloat(std::string& out, Bits b, int prec, char fmt) {
  uint64_t mant = b.mantissa;
  int exp = mant == 0 ? 0 : b.exponent;
  mant <<= 60 - b.mantissa_bits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    // Round to `prec` hex digits, ties to even.
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (b.negative) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  if (bit_size == 32) v = static_cast<double>(static_cast<float>(v));
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  switch (fmt) {
    case 'b':
      AppendBinary(out, Decompose(v, bit_size));
      return out;
    case 'x':
    case 'X':
      AppendHexFloat(out, Decompose(v, bit_size), prec, fmt);
      return out;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      break;
    default:
      out.push_back('%');
      out.push_back(fmt);
      return out;
  }
  const bool shortest = prec < 0;
  if (fmt == 'f' && !shortest) {
    // Exact digits rounded at a fixed place, which to_chars does directly.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    std::to_chars_result r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
  }
  Decimal d;
  if (shortest) {
    d = ShortestDecimal(v, bit_size);
  } else if (fmt == 'e' || fmt == 'E') {
    d = RoundedDecimal(v, prec + 1);
  } else {
    if (prec == 0) prec = 1;
    d = RoundedDecimal(v, prec);
  }
  d.negative = std::signbit(v);
  const int nd = static_cast<int>(d.digits.size());
  switch (fmt) {
    case 'e':
    case 'E':
      AppendExponential(out, d, shortest ? std::max(nd - 1, 0) : prec, fmt);
      break;
    case 'f':
      AppendPositional(out, d, std::max(nd - d.point, 0));
      break;
    default:
      AppendGeneral(out, d, shortest ? nd : prec, shortest, fmt == 'G' ? 'E' : 'e');
      break;
  }
  return out;
}

std::string FormatFloatJSON(double v, int bit_size) {
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    if (bit_size == 32) {
      auto f = static_cast<float>(a);
      if (f < 1e-6f || f >= 1e21f) fmt = 'e';
    } else if (a < 1e-6 || a >= 1e21) {
      fmt = 'e';
    }
  }
  std::string out = FormatFloat(v, fmt, -1, bit_size);
  if (fmt == 'e') {
    // Drop the exponent's padding zero: "1e-07" becomes "1e-7".
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

std::string FormatFloatCanonical(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return FormatFloat(v, 'f', -1, 64);
}

namespace {

// Whether a literal that std::from_chars found out of range was too large
// (rather than too small): the position of its first non-zero mantissa digit
// against the point, plus its exponent, says on which side of 1 it lies.
// Out-of-range values lie far from 1, so the rough scale is enough.
bool AtLeastOne(std::string_view mantissa_and_exp, bool hex) {
  const char exp_mark = hex ? 'p' : 'e';
  int64_t lead = 0;  // digits before the point, counted from the first non-zero
  bool seen_nonzero = false, after_point = false;
  size_t i = 0;
  for (; i < mantissa_and_exp.size(); ++i) {
    const char c = mantissa_and_exp[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if ((c | 0x20) == exp_mark) break;
    if (c != '0') seen_nonzero = true;
    if (!after_point && seen_nonzero) ++lead;
    if (after_point && !seen_nonzero) --lead;
  }
  int64_t exp = 0;
  bool neg_exp = false;
  if (i < mantissa_and_exp.size()) {
    ++i;
    if (i < mantissa_and_exp.size() && (mantissa_and_exp[i] == '+' || mantissa_and_exp[i] == '-')) {
      neg_exp = mantissa_and_exp[i] == '-';
      ++i;
    }
    for (; i < mantissa_and_exp.size(); ++i) {
      exp = std::min<int64_t>(exp * 10 + (mantissa_and_exp[i] - '0'), int64_t{1} << 40);
    }
  }
  if (neg_exp) exp = -exp;
  return (hex ? 4 * lead : lead) + exp > 0;
}

}  // namespace

ParseFloatStatus ParseFloat(std::string_view s, double* out) {
  *out = 0;
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  const bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  if (hex) t.remove_prefix(2);
  // from_chars takes a '-' of its own; a second sign is not a literal.
  if (t.empty() || t[0] == '+' || t[0] == '-') return ParseFloatStatus::kSyntax;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (end != t.data() + t.size()) return ParseFloatStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) {
    if (AtLeastOne(t, hex)) {
      *out =
          neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return ParseFloatStatus::kRange;
    }
    *out = neg ? -0.0 : 0.0;
    return ParseFloatStatus::kOk;
  }
  if (ec != std::errc()) return ParseFloatStatus::kSyntax;
  *out = neg ? -v : v;
  return ParseFloatStatus::kOk;
}

}  // namespace tevu::base::text
