#include "internal/base/encoding/hex.h"

#include <string>
#include <utility>

namespace tevu::base::encoding {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of a hex digit, or -1.
int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The error for the byte at `offset`, which is not a hex digit. The byte is
// not shown: the text may be a key read from a file.
Error InvalidByte(size_t offset) {
  return Error::Typed("encoding/hex: invalid byte at offset " + std::to_string(offset),
                      HexInvalidByte(offset));
}

}  // namespace

const Error& ErrHexLength() {
  static const Error e = Error::New("encoding/hex: odd length hex string");
  return e;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    const auto hi = static_cast<unsigned char>(text[i - 1]);
    const auto lo = static_cast<unsigned char>(text[i]);
    const int a = DigitValue(hi);
    if (a < 0) return InvalidByte(i - 1);
    const int b = DigitValue(lo);
    if (b < 0) return InvalidByte(i);
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // A bad final digit is the earlier fault, so it is reported before the length.
    const auto last = static_cast<unsigned char>(text[i - 1]);
    if (DigitValue(last) < 0) return InvalidByte(i - 1);
    return ErrHexLength();
  }
  return out;
}

}  // namespace tevu::base::encoding
