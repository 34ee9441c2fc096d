// Quoting of strings and runes with the escapes of the reference strconv
// package, and the printability tests it rests on.
//
//   Quote("a\tb\"\x01\xff☺\u00a0") == R"("a\tb\"\x01\xff☺\u00a0")"
//
// Printable runes are kept as they are; '\\' and the quote are backslashed;
// \a \b \f \n \r \t \v stand for themselves; other control bytes and bytes that
// are not valid UTF-8 become \xNN; other non-printable runes become \uNNNN (in
// the Basic Multilingual Plane) or \UNNNNNNNN. All functions are thread-safe.
#ifndef TEVU_INTERNAL_BASE_TEXT_QUOTE_H_
#define TEVU_INTERNAL_BASE_TEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace tevu::base::text {

// `s` in double quotes, printable Unicode kept.
std::string Quote(std::string_view s);

// Quote(s) for a message that repeats `s`, a value that may have come from
// anywhere: one longer than kEchoedValueBytes (echo.h) is cut to its first
// kEchoedValueBytes bytes, and the quoted text is followed by "... (N
// bytes)".
//   QuoteEchoed(std::string(300, 'a')) == "\"aaa...a\"... (300 bytes)"
std::string QuoteEchoed(std::string_view s);

// `s` in double quotes with every non-ASCII or non-printable rune escaped.
std::string QuoteToASCII(std::string_view s);

// `s` in double quotes, keeping graphic runes (printable runes and the Unicode
// space separators) as they are.
std::string QuoteToGraphic(std::string_view s);

// `r` in single quotes; a rune that is not a valid code point (a surrogate, or
// beyond U+10FFFF) is quoted as U+FFFD.
std::string QuoteRune(char32_t r);

// As QuoteRune, escaping every non-ASCII or non-printable rune.
std::string QuoteRuneToASCII(char32_t r);

// Appends Quote(s) / QuoteToASCII(s) to `out`.
void AppendQuote(std::string& out, std::string_view s);
void AppendQuoteToASCII(std::string& out, std::string_view s);

// The one-letter backslash escape that quoted strings and JSON share for a
// control character ("\\b", "\\f", "\\n", "\\r", "\\t"); empty for any other rune.
std::string_view LetterEscape(char32_t r);

// The entity that stands for one of the five characters HTML text escapes
// ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;"); empty for any other byte.
std::string_view HTMLEntity(char c);

// True when `s` can be written between back quotes unchanged: valid UTF-8, a
// single line, no control character but tab, no '`' and no U+FEFF.
bool CanBackquote(std::string_view s);

// Printable: a letter, mark, number, punctuation or symbol (Unicode general
// categories L, M, N, P, S), or the ASCII space U+0020. Other spaces are not.
bool IsPrint(char32_t r);

// Graphic: printable, or a space separator (category Zs) such as U+3000.
bool IsGraphic(char32_t r);

}  // namespace tevu::base::text

#endif  // TEVU_INTERNAL_BASE_TEXT_QUOTE_H_
