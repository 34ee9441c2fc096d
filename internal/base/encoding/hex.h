// Hexadecimal text of byte strings, written and read the way stored files
// hold it: lower case on output, either case on input.
//
//   std::string h = HexEncode("\x01\xff");        // "01ff"
//   Result<std::string> b = HexDecode("01FF");   // "\x01\xff"
#ifndef TEVU_INTERNAL_BASE_ENCODING_HEX_H_
#define TEVU_INTERNAL_BASE_ENCODING_HEX_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::base::encoding {

// The error for an input of odd length: "encoding/hex: odd length hex string".
const Error& ErrHexLength();

// Carried by the error for a byte that is not a hex digit.
struct HexInvalidByte : ErrorPayload {
  explicit HexInvalidByte(size_t o) : offset(o) {}
  size_t offset;  // from 0
};

// Two lower-case hex digits per input byte.
std::string HexEncode(std::string_view bytes);

// Decodes pairs of hex digits (either case). Fails with
// "encoding/hex: invalid byte at offset 3" (a HexInvalidByte payload) naming
// where the first byte that is not a digit stands, never the byte itself (the
// text may be a key), or with ErrHexLength() for an odd length whose digits
// are otherwise valid.
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

}  // namespace tevu::base::encoding

#endif  // TEVU_INTERNAL_BASE_ENCODING_HEX_H_
