/*
 * Converts between bytes and base64 text in groups of 3 bytes and 4 characters, each passing
 * through a 24-bit value. The encoding selects the alphabet and whether '=' completes the last
 * group. The decoder works on the input in place and steps over line breaks as it meets them, so
 * its offsets count them. Padding ends the decoding: once it is complete, only line breaks may
 * follow.
 */
#include "internal/base/encoding/base64.h"

#include <array>
#include <utility>

#include "internal/base/encoding/internal_alphabet.h"

namespace tevu::base::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
using internal_alphabet::DecodeMap;
using internal_alphabet::kInvalid;
using internal_alphabet::MakeDecodeMap;

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

bool IsURL(Base64 e) { return e == Base64::kURL || e == Base64::kRawURL; }
bool IsPadded(Base64 e) { return e == Base64::kStd || e == Base64::kURL; }
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(size_t offset) {
  return Error::Typed("illegal base64 data at input byte " + std::to_string(offset),
                      Base64CorruptInput(static_cast<int64_t>(offset)));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 encoding) {
  const std::string_view alphabet = IsURL(encoding) ? kURLAlphabet : kStdAlphabet;
  const bool padded = IsPadded(encoding);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending into the bits of
    // their neighbours.
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 0x3f];
    out += alphabet[v >> 12 & 0x3f];
    out += alphabet[v >> 6 & 0x3f];
    out += alphabet[v & 0x3f];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, and the missing ones count as zero. For "f" the value is 0x660000:
  // its top six bits are 25, 'Z', and the next six are 32, 'g', giving "Zg==" when padded.
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[v >> 18 & 0x3f];
  out += alphabet[v >> 12 & 0x3f];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3f];
    if (padded) out += '=';
  } else if (padded) {
    out += "==";
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64 encoding) {
  const DecodeMap& map = IsURL(encoding) ? kURLDecode : kStdDecode;
  const bool padded = IsPadded(encoding);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One group of up to four characters per pass; line breaks do not count
  // towards a group.
  while (si < src.size()) {
    // Starts at zero for each group, so slots a short group leaves unfilled add no bits.
    uint8_t group[4] = {0, 0, 0, 0};
    size_t len = 4;
    for (size_t j = 0; j < 4;) {
      if (si == src.size()) {
        // Reached when only line breaks followed the last full group, as in "AAAA\n".
        if (j == 0) return out;
        // One character cannot hold a byte; a padded form needs its '='.
        if (j == 1 || padded) return Corrupt(si - j);
        len = j;
        break;
      }
      const char in = src[si++];
      const uint8_t value = map[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        group[j++] = value;
        continue;
      }
      // Checked after the table lookup because line breaks are in neither alphabet. j stays as it
      // is, so the group goes on.
      if (IsLineBreak(in)) continue;
      if (!padded || in != '=') return Corrupt(si - 1);
      // Padding: it ends the data, and must complete the group.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        // A group of two characters takes "==", the first already read.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        // Points at the byte before the one that should have been '=': 2 for "AA=A", and 3 for
        // "AA=\nA", where that byte is the line break.
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      // Past this check si equals src.size(), so the outer loop ends after this group is written.
      if (si < src.size()) return Corrupt(si);
      len = j;
      break;
    }
    const uint32_t v = static_cast<uint32_t>(group[0]) << 18 |
                       static_cast<uint32_t>(group[1]) << 12 |
                       static_cast<uint32_t>(group[2]) << 6 | group[3];
    // len is at least 2 here, since a lone character was refused above, so the first byte is
    // complete. Two characters hold 12 bits, one byte and 4 bits that are dropped; three hold 18,
    // two bytes and 2 bits dropped.
    out += static_cast<char>(v >> 16 & 0xff);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace tevu::base::encoding
