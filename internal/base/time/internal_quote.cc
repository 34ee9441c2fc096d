#include "internal/base/time/internal_quote.h"

namespace tevu::base::time_internal {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t whole = s.size();
  if (whole > kQuotedBytes) s = s.substr(0, kQuotedBytes);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Every byte of a multi-byte character, and every invalid byte, is >= 0x80,
  // so escaping byte by byte gives the same text as escaping by character.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  if (whole > kQuotedBytes) out += "... (" + std::to_string(whole) + " bytes)";
  return out;
}

}  // namespace tevu::base::time_internal
