#include "internal/base/encoding/hex.h"

#include <cstdio>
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

// Whether the code point U+0000..U+00FF has a visible glyph (or is the ASCII
// space): the Latin-1 part of the printable set. U+00A0 (no-break space) and
// U+00AD (soft hyphen) are not printable.
bool PrintableLatin1(unsigned char c) {
  if (c >= 0x20 && c <= 0x7e) return true;
  return c >= 0xa1 && c != 0xad;
}

// "encoding/hex: invalid byte: U+00XX 'c'", the character shown only when it
// is printable; a byte above 0x7f is shown as the code point of that value.
Error InvalidByte(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof(code), "U+%04X", static_cast<unsigned>(c));
  std::string message = "encoding/hex: invalid byte: ";
  message += code;
  if (PrintableLatin1(c)) {
    message += " '";
    if (c < 0x80) {
      message += static_cast<char>(c);
    } else {
      message += static_cast<char>(0xc0 | (c >> 6));
      message += static_cast<char>(0x80 | (c & 0x3f));
    }
    message += '\'';
  }
  return Error::Typed(std::move(message), HexInvalidByte(c));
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
    if (a < 0) return InvalidByte(hi);
    const int b = DigitValue(lo);
    if (b < 0) return InvalidByte(lo);
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // A bad final digit is the earlier fault, so it is reported before the length.
    const auto last = static_cast<unsigned char>(text[i - 1]);
    if (DigitValue(last) < 0) return InvalidByte(last);
    return ErrHexLength();
  }
  return out;
}

}  // namespace tevu::base::encoding
