// Numbers in the canonical form: the exact decimal value of a JSON number
// text, without exponent, leading zeros, trailing fraction zeros or a sign
// on zero ("1.10" -> "1.1", "1E2" -> "100", "-0.0e5" -> "0", "2.5e-3" ->
// "0.0025"). The expansion is bounded: exponents beyond 100000 and results
// of more than 100001 integer digits are refused, so a short text cannot
// force unbounded work.
//
// The legacy form reads the text as a 64-bit float and writes that float as
// the canonical writer writes floats.
#ifndef TEVU_INTERNAL_HASH_CANONICAL_NUMBER_H_
#define TEVU_INTERNAL_HASH_CANONICAL_NUMBER_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::hash {

// The bound on exponents and on the digits of an expansion.
inline constexpr int kMaxJSONExp = 100000;

// Appends the canonical form of the number text `text`. Failures, with
// nothing appended: "hash: empty JSON number", "hash: invalid JSON number %q",
// "hash: JSON number %q exponent exceeds 100000", "hash: JSON number %q
// expands beyond 100000 digits".
[[nodiscard]] base::Result<void> AppendCanonicalNumber(std::string& out, std::string_view text);

// Appends the legacy form of the number text `text`. Failures: "hash: empty
// JSON number" and "hash: JSON number %q: %w" (the float parser's error).
[[nodiscard]] base::Result<void> AppendLegacyNumber(std::string& out, std::string_view text);

// Appends the canonical form of a float: a whole value below 1e15 in
// magnitude as an integer (-0 as 0), anything else as its shortest
// round-trip decimal without exponent. NaN and infinities fail with "hash:
// non-finite float cannot be canonicalised".
[[nodiscard]] base::Result<void> AppendCanonicalFloat(std::string& out, double v);

}  // namespace tevu::hash

#endif  // TEVU_INTERNAL_HASH_CANONICAL_NUMBER_H_
