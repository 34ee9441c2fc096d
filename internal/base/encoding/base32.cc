/*
 * Converts between bytes and base32 text in groups of 5 bytes and 8 characters, passing each group
 * through a 40-bit value held in a uint64_t. The encoding chooses the alphabet and whether '='
 * fills the last group. The decoder first copies its input without line breaks, so the offsets it
 * reports refer to that copy. It then reads group by group until the data or the padding ends.
 */
#include "internal/base/encoding/base32.h"

#include <algorithm>
#include <array>

#include "internal/base/encoding/internal_alphabet.h"

namespace tevu::base::encoding {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHexAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
using internal_alphabet::DecodeMap;
using internal_alphabet::kInvalid;
using internal_alphabet::MakeDecodeMap;

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kHexDecode = MakeDecodeMap(kHexAlphabet);

bool IsHex(Base32 e) { return e == Base32::kHex || e == Base32::kRawHex; }
bool IsPadded(Base32 e) { return e == Base32::kStd || e == Base32::kHex; }

Error Corrupt(size_t offset) {
  return Error::Typed("illegal base32 data at input byte " + std::to_string(offset),
                      Base32CorruptInput(static_cast<int64_t>(offset)));
}

// Bytes that a final group of `chars` characters decodes to; 1, 3 and 6 are
// not lengths an encoder produces and decode to nothing.
size_t BytesForChars(size_t chars) {
  // Each character carries 5 bits and bits short of a whole byte are dropped: 7 characters hold 35
  // bits, which is 4 bytes with 3 bits over.
  switch (chars) {
    case 8:
      return 5;
    case 7:
      return 4;
    case 5:
      return 3;
    case 4:
      return 2;
    case 2:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

std::string Base32Encode(std::string_view bytes, Base32 encoding) {
  const std::string_view alphabet = IsHex(encoding) ? kHexAlphabet : kStdAlphabet;
  const bool padded = IsPadded(encoding);
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t i = 0; i < bytes.size(); i += 5) {
    const size_t n = std::min<size_t>(5, bytes.size() - i);
    uint64_t v = 0;
    // Absent bytes are shifted in as zeros, so the first byte stays at the top of the 40 bits
    // whatever n is. For "f", chars is (8 + 4) / 5 = 2: the bits 01100 and 11000 give "MY", then
    // six '=' if padded.
    for (size_t k = 0; k < 5; ++k) {
      v <<= 8;
      if (k < n) v |= static_cast<unsigned char>(bytes[i + k]);
    }
    // Characters that carry bits of the n input bytes: ceil(8n / 5).
    const size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) {
      if (k < chars) {
        out += alphabet[(v >> (35 - 5 * k)) & 0x1f];
      } else if (padded) {
        out += '=';
      }
    }
  }
  return out;
}

Result<std::string> Base32Decode(std::string_view text, Base32 encoding) {
  const DecodeMap& map = IsHex(encoding) ? kHexDecode : kStdDecode;
  const bool padded = IsPadded(encoding);
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') src += c;
  }
  const size_t total = src.size();
  std::string out;
  out.reserve(total / 8 * 5 + 5);
  size_t si = 0;
  bool end = false;
  while (si < total && !end) {
    uint8_t group[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t len = 8;
    for (size_t j = 0; j < 8;) {
      if (si == total) {
        // The data ended inside a group: a padded form misses its padding.
        if (padded) return Corrupt(total - j);
        len = j;
        end = true;
        break;
      }
      const char in = src[si++];
      // Counts the characters after the current one.
      const size_t left = total - si;
      // An '=' that fails these conditions goes on to the table lookup and is refused there, as in
      // "A=======" at offset 1.
      if (padded && in == '=' && j >= 2 && left < 8) {
        // Padding ends the data; it must fill the rest of the group.
        if (left + j < 7) return Corrupt(total);
        for (size_t k = 0; k < 7 - j; ++k) {
          // The reported offset is that of the byte before the one that should have been '=': 2
          // for "AA=A====".
          if (k < left && src[si + k] != '=') return Corrupt(si + k - 1);
        }
        len = j;
        end = true;
        // With 3 or 6 characters the last one adds no whole byte, so no encoder output has that
        // length.
        if (len == 1 || len == 3 || len == 6) return Corrupt(si - 1);
        break;
      }
      group[j] = map[static_cast<unsigned char>(in)];
      if (group[j] == kInvalid) return Corrupt(si - 1);
      ++j;
    }
    uint64_t v = 0;
    // Unfilled slots are zero, so the bytes are again taken from the top. Leftover low bits are
    // ignored: "MZ======" decodes to "f" just as "MY======" does.
    for (uint8_t g : group) v = v << 5 | g;
    const size_t n = BytesForChars(len);
    for (size_t k = 0; k < n; ++k) out += static_cast<char>(v >> (32 - 8 * k) & 0xff);
  }
  return out;
}

}  // namespace tevu::base::encoding
