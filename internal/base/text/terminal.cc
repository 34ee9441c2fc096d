#include "internal/base/text/terminal.h"

#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"

namespace tevu::base::text {
namespace {

bool Steers(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x061c || r == 0x200e || r == 0x200f ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

bool NeedsTerminalQuoting(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // A byte that is not UTF-8 may still be a C1 control to a terminal
    // that reads bytes one by one.
    if (d.rune == kRuneError && d.size <= 1) return true;
    if (Steers(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

std::string TerminalText(std::string_view s) {
  return NeedsTerminalQuoting(s) ? Quote(s) : std::string(s);
}

}  // namespace tevu::base::text
