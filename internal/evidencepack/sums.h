// The hash list an evidence pack and an action bundle carry, "SHA256SUMS",
// in the form sha256sum writes and checks, so that `sha256sum -c SHA256SUMS`
// in the pack checks what the tool's own readers check. One line per file:
// the 64 lower-case hex digits of its SHA-256, two spaces, and its name to
// the end of the line, blanks and tabs included. A name holding a line feed,
// a carriage return or a backslash cannot stand as it is: its line begins
// with a backslash and those bytes are written "\n", "\r" and "\\".
//
//   std::string text = evidencepack::SHA256SUMSLine(sum, "appendix/my notes v2.md");
//   std::map<std::string, std::string> sums = evidencepack::ParseSHA256SUMS(text);
#ifndef TEVU_INTERNAL_EVIDENCEPACK_SUMS_H_
#define TEVU_INTERNAL_EVIDENCEPACK_SUMS_H_

#include <map>
#include <string>
#include <string_view>

namespace tevu::evidencepack {

// The line, its newline included, that lists `name` with the hex hash `sum`.
std::string SHA256SUMSLine(std::string_view sum, std::string_view name);

// The (name, hash) pairs of a hash list, read as sha256sum reads one: lines
// end at "\n" and lose one carriage return before it; blanks and tabs before
// the hash are passed over; the hash is 64 hex digits, followed by " " and
// then " " (text) or "*" (binary), and the name is everything after that,
// unescaped when the line began with a backslash. A later pair replaces an
// earlier one for the same name. Lines of any other form (an escape other
// than "\n", "\r" or "\\", an empty name, a blank line) are passed over. The
// hash is kept as written, so a caller comparing it with a lower-case hash
// matches lower-case hashes only.
std::map<std::string, std::string> ParseSHA256SUMS(std::string_view content);

}  // namespace tevu::evidencepack

#endif  // TEVU_INTERNAL_EVIDENCEPACK_SUMS_H_
