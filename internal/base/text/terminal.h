// Text from files shown on a terminal: a value that could steer the terminal
// (move the cursor, hide or recolour text, reorder what follows) is shown
// quoted with escapes instead, so that no exported string can forge or hide
// a line of a command's output.
#ifndef TEVU_INTERNAL_BASE_TEXT_TERMINAL_H_
#define TEVU_INTERNAL_BASE_TEXT_TERMINAL_H_

#include <string>
#include <string_view>

namespace tevu::base::text {

// True when `s` holds a control character (C0, DEL or C1), a bidirectional
// formatting character (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) or bytes that are not UTF-8.
bool NeedsTerminalQuoting(std::string_view s);

// `s` unchanged when it is safe to print, else its %q form:
//   TerminalText("acme") == "acme"
//   TerminalText("a\nb") == "\"a\\nb\""
std::string TerminalText(std::string_view s);

}  // namespace tevu::base::text

#endif  // TEVU_INTERNAL_BASE_TEXT_TERMINAL_H_
