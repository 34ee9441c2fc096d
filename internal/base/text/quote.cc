/*
 * Turns strings and single runes into quoted, escaped text, and decides which runes count as
 * printable or graphic. The string functions end in AppendQuoted, which consumes a run of plain
 * ASCII, one undecodable byte or one decoded rune per step; QuotedRune does the same job for a
 * lone rune. Both leave the choice of escape to AppendEscapedRune, where Mode says which runes
 * stay as they are. No state is kept between calls, and the Append functions add to the end of the
 * caller's string.
 */
#include "internal/base/text/quote.h"

#include <unicode/uchar.h>

#include "internal/base/text/echo.h"
#include "internal/base/text/unicode.h"

namespace tevu::base::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// kGraphic keeps what kPrintable keeps plus the space separators; kASCII escapes anything from
// 0x80 up, printable or not.
enum class Mode { kPrintable, kASCII, kGraphic };

bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

// Writes exactly `digits` digits, highest first: 0x263A with 4 uses shifts 12, 8, 4 and 0 and
// gives "263a". Higher bits are dropped, so the caller must pick a wide enough count.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, Mode mode) {
  // Must come first: the quote and the backslash are printable and would otherwise be copied bare.
  // Only the quote in use is escaped, so ' stays plain inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (mode == Mode::kASCII) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r) || (mode == Mode::kGraphic && IsGraphic(r))) {
    AppendRune(out, r);
    return;
  }
  // Handled apart from LetterEscape, which returns empty for these two.
  if (r == '\a' || r == '\v') {
    out += r == '\a' ? "\\a" : "\\v";
    return;
  }
  if (std::string_view esc = LetterEscape(r); !esc.empty()) {
    out += esc;
    return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, Mode mode) {
  out.push_back('"');
  while (!s.empty()) {
    // A run of printable ASCII other than the quote and the backslash is
    // shown as it is, in every mode.
    size_t run = 0;
    // A byte of 0x80 or more ends the run whether char is signed (negative) or unsigned (above
    // 0x7f), so multi-byte text reaches the decoder.
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '"' && s[run] != '\\') {
      ++run;
    }
    if (run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    auto b = static_cast<unsigned char>(s[0]);
    DecodedRune d = b < 0x80 ? DecodedRune{b, 1} : DecodeRune(s);
    // A genuine U+FFFD takes three bytes in UTF-8, so the size of 1 tells a decoding failure apart
    // from it.
    if (d.size == 1 && d.rune == kRuneError) {
      // A byte that is not valid UTF-8 is shown as itself.
      out += "\\x";
      AppendHex(out, b, 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', mode);
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out.push_back('"');
}

std::string QuotedRune(char32_t r, Mode mode) {
  // Replaced up front, so that the printable U+FFFD itself is shown and not an escape.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', mode);
  out.push_back('\'');
  return out;
}

}  // namespace

std::string_view LetterEscape(char32_t r) {
  switch (r) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

std::string_view HTMLEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

std::string QuoteEchoed(std::string_view s) {
  // The limit applies to the input; escapes can make the quoted text longer.
  if (s.size() <= kEchoedValueBytes) return Quote(s);
  return Quote(s.substr(0, kEchoedValueBytes)) + "... (" + std::to_string(s.size()) + " bytes)";
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoteToASCII(out, s);
  return out;
}

std::string QuoteToGraphic(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, Mode::kGraphic);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuoted(out, s, Mode::kPrintable); }

void AppendQuoteToASCII(std::string& out, std::string_view s) {
  AppendQuoted(out, s, Mode::kASCII);
}

std::string QuoteRune(char32_t r) { return QuotedRune(r, Mode::kPrintable); }

std::string QuoteRuneToASCII(char32_t r) { return QuotedRune(r, Mode::kASCII); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    // Also lets a genuine U+FFFD through before the check for invalid bytes below.
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Keeps values beyond Unicode away from the ICU lookup.
  if (r > kMaxRune) return false;
  // The mask has one bit set for the rune's category, so a single AND tests all five groups.
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  return r <= kMaxRune && (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_ZS_MASK) != 0;
}

}  // namespace tevu::base::text
