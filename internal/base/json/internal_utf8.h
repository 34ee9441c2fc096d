// UTF-8 helpers shared by the reader and the writers of this module. Inline
// because they run once per non-ASCII character on the hot paths.
#ifndef TEVU_INTERNAL_BASE_JSON_INTERNAL_UTF8_H_
#define TEVU_INTERNAL_BASE_JSON_INTERNAL_UTF8_H_

#include <cstddef>
#include <string>

#include "internal/base/text/unicode.h"

namespace tevu::base::json::internal_utf8 {

inline bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length (2 to 4) of the valid UTF-8 sequence that starts at `p` (whose
// first byte is 0x80 or above), or 0 when the first byte does not start one:
// an overlong form, a surrogate, a code point beyond U+10FFFF or a cut
// sequence. The decoder then consumes that single byte as U+FFFD.
inline size_t SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && Cont(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = (c == 0xE0) ? 0xA0 : 0x80;
    const unsigned char hi = (c == 0xED) ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && Cont(p[2])) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = (c == 0xF0) ? 0x90 : 0x80;
    const unsigned char hi = (c == 0xF4) ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && Cont(p[2]) && Cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// Appends `r` (a valid code point, not a surrogate) as UTF-8.
inline void AppendRune(std::string& out, char32_t r) { text::AppendValidRune(out, r); }

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace tevu::base::json::internal_utf8

#endif  // TEVU_INTERNAL_BASE_JSON_INTERNAL_UTF8_H_
