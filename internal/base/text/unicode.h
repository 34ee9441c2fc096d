// UTF-8 decoding and encoding, Unicode character properties, and the string
// helpers the rest of the code checks and builds text with. Behaviour follows
// the reference unicode, unicode/utf8 and strings packages: bytes that are not
// valid UTF-8 decode as U+FFFD one byte at a time, white space is the Unicode
// White_Space property, and case folding is Unicode simple folding. Character
// properties come from ICU. All functions are thread-safe.
#ifndef TEVU_INTERNAL_BASE_TEXT_UNICODE_H_
#define TEVU_INTERNAL_BASE_TEXT_UNICODE_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::base::text {

// The replacement character, standing for undecodable input.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed
};

// The first rune of `s` and its length in bytes. An empty `s` gives
// {kRuneError, 0}; an invalid, overlong, surrogate or truncated encoding gives
// {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// The last rune of `s`, with the same rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of `r`; a surrogate or a value beyond U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Appends the UTF-8 encoding of `r`, which must be a valid rune (not a
// surrogate, not beyond U+10FFFF). Inline for the encoders' hot paths.
inline void AppendValidRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The number of bytes AppendRune writes for `r`.
int RuneLen(char32_t r);

// True when `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The number of runes in `s`; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// `s` with every run of invalid bytes replaced by `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Character properties (Unicode general categories, White_Space).
bool IsSpace(char32_t r);    // White_Space: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 ...
bool IsLetter(char32_t r);   // category L
bool IsDigit(char32_t r);    // category Nd
bool IsNumber(char32_t r);   // category N
bool IsUpper(char32_t r);    // category Lu
bool IsLower(char32_t r);    // category Ll
bool IsTitle(char32_t r);    // category Lt
bool IsPunct(char32_t r);    // category P
bool IsControl(char32_t r);  // category Cc

// Simple (one rune to one rune) case mappings.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// The next rune after `r` in its simple case folding orbit, in ascending order
// and wrapping around: SimpleFold('A') == 'a', SimpleFold('a') == 'A',
// SimpleFold('K') == 'k', SimpleFold('k') == U+212A, SimpleFold(U+212A) == 'K'.
// A rune without case equivalents (or not a valid rune) is returned unchanged.
char32_t SimpleFold(char32_t r);

// `s` without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// The first of `texts` that is not blank, TrimSpace'd; empty when all are.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// `s` with every rune mapped by ToLowerRune / ToUpperRune. Invalid bytes
// become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when `a` and `b` are equal under simple Unicode case folding
// ("K" and U+212A are; "ß" and "ss" are not).
bool EqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);

// `s` cut around every `sep`. An empty `sep` splits after each rune (each
// invalid byte standing alone); an empty `s` with a non-empty `sep` gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` without `prefix` / `suffix` when it has it, else `s`.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// `s` without the leading and trailing runes that occur in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// The runs of `s` between white space (IsSpace); none for a blank `s`.
std::vector<std::string> Fields(std::string_view s);

// `s` written `count` times.
std::string Repeat(std::string_view s, size_t count);

// `s` with every non-overlapping `old_text` replaced by `new_text`, left to
// right. An empty `old_text` inserts `new_text` before each rune and at the end.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

}  // namespace tevu::base::text

#endif  // TEVU_INTERNAL_BASE_TEXT_UNICODE_H_
