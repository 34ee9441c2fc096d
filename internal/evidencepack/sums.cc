/*
 * Writes and reads the lines of a SHA256SUMS list. SHA256SUMSLine builds one line, and
 * ParseSHA256SUMS takes a whole list apart into a map, passing over lines it cannot read. Both
 * follow one escape rule: a leading backslash says that the name is escaped, and only then does
 * the parser run Unescape on it.
 */
#include "internal/evidencepack/sums.h"

#include <optional>

namespace tevu::evidencepack {
namespace {

constexpr size_t kHashDigits = 64;

bool NeedsEscape(char c) { return c == '\n' || c == '\r' || c == '\\'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The name an escaped line gives, or none when it holds an escape sha256sum
// does not write (a lone backslash at its end included).
std::optional<std::string> Unescape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out += name[i];
      continue;
    }
    // Steps onto the byte after the backslash; at the end of the name there is none to read.
    if (++i == name.size()) return std::nullopt;
    switch (name[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string SHA256SUMSLine(std::string_view sum, std::string_view name) {
  // The mark goes before the hash, so the whole name has to be scanned before anything is written.
  bool escaped = false;
  for (char c : name) escaped = escaped || NeedsEscape(c);
  std::string out;
  // The 4 covers the leading backslash, two blanks and the LF; escapes in the name may need more.
  out.reserve(sum.size() + name.size() + 4);
  if (escaped) out += '\\';
  out.append(sum);
  out += "  ";
  for (char c : name) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

std::map<std::string, std::string> ParseSHA256SUMS(std::string_view content) {
  std::map<std::string, std::string> out;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Without a final LF the rest is the last line, and emptying `content` ends the loop.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // A line needs 64 digits, two separators and at least one byte of name, 67 in all. The size
    // test comes first because it keeps the two index reads inside the line.
    if (line.size() < kHashDigits + 3 || line[kHashDigits] != ' ' ||
        (line[kHashDigits + 1] != ' ' && line[kHashDigits + 1] != '*')) {
      continue;
    }
    const std::string_view sum = line.substr(0, kHashDigits);
    bool hex = true;
    for (char c : sum) hex = hex && IsHexDigit(c);
    if (!hex) continue;
    const std::string_view written = line.substr(kHashDigits + 2);
    std::optional<std::string> name = escaped ? Unescape(written) : std::string(written);
    if (!name || name->empty()) continue;
    out[*std::move(name)] = std::string(sum);
  }
  return out;
}

}  // namespace tevu::evidencepack
