// Decimal text of floating-point numbers. Three printers with different rules
// live here and must not be substituted for one another:
//
//   FormatFloat          the general printer ('e', 'f', 'g', ...); %v prints
//                        FormatFloat(v, 'g', -1, bits): 1e6 -> "1e+06".
//   FormatFloatJSON      the JSON encoder's number text: 1e6 -> "1000000",
//                        1e21 -> "1e+21", 1e-7 -> "1e-7".
//   FormatFloatCanonical the hashing form, never an exponent: 1e21 -> "1" and
//                        21 zeros, 1e-7 -> "0.0000001", -0 -> "0".
//
// All are thread-safe and locale-independent.
#ifndef TEVU_INTERNAL_BASE_TEXT_FLOATS_H_
#define TEVU_INTERNAL_BASE_TEXT_FLOATS_H_

#include <string>
#include <string_view>

namespace tevu::base::text {

// `v` as text in format `fmt`:
//   'e', 'E'  -d.dddde±dd (at least two exponent digits)
//   'f'       -ddd.dddd
//   'g', 'G'  'e' for large or small exponents, 'f' otherwise
//   'b'       -ddddp±ddd, a decimal mantissa times a power of two
//   'x', 'X'  -0x1.hhhhp±dd, hexadecimal mantissa and binary exponent
// `prec` is the number of digits after the point ('e', 'f', 'x') or of
// significant digits ('g'); -1 asks for the fewest digits that read back as the
// same value. `bit_size` is 32 or 64: with 32, `v` is taken as a float (it must
// hold a float's value) and rounded as one. NaN prints "NaN", infinities
// "+Inf" and "-Inf". An unknown `fmt` prints '%' followed by it.
std::string FormatFloat(double v, char fmt, int prec, int bit_size);

// The JSON encoder's text: the shortest round-trip digits, positional unless
// |v| < 1e-6 or |v| >= 1e21 (compared in the float's own width), then with an
// exponent whose leading zero is dropped ("1e-7", "1e+21"). `v` must be finite.
std::string FormatFloatJSON(double v, int bit_size);

// The canonical form used for hashing: a whole value with |v| < 1e15 prints as
// a decimal integer (-0 prints "0"); anything else prints the shortest
// round-trip digits in positional notation without an exponent. `v` must be
// finite.
std::string FormatFloatCanonical(double v);

// What ParseFloat made of its text.
enum class ParseFloatStatus { kOk, kSyntax, kRange };

// Reads all of `s` as a floating-point literal the way strtod(3) reads one
// in the "C" locale, whatever the process's locale: an optional sign, then
// decimal digits with an optional '.' and exponent ("-1.5e3", ".5", "5."),
// a hexadecimal mantissa after "0x" with an optional binary exponent
// ("0x1.8p3"), or "inf", "infinity", "nan" in any case. The result is the
// nearest double. Returns kOk with `*out` set; kSyntax with `*out` = 0 when
// any part of `s` is not such a literal (blanks and underscores included);
// kRange with `*out` = ±Inf when the magnitude is too large for a double. A
// magnitude too small for one rounds to ±0 or a subnormal and is kOk.
// The same code on every platform (std::from_chars), so Linux and Windows
// read every literal alike.
ParseFloatStatus ParseFloat(std::string_view s, double* out);

}  // namespace tevu::base::text

#endif  // TEVU_INTERNAL_BASE_TEXT_FLOATS_H_
