// Base32 (RFC 4648) with the standard alphabet (A-Z 2-7) or the extended hex
// alphabet (0-9 A-V), each padded with '=' or raw (no padding).
//
//   Base32Encode("fo");                       // "MZXQ===="
//   Base32Encode("fo", Base32::kRawHex);      // "CPNG"
//   Result<std::string> b = Base32Decode("MZXQ====");  // "fo"
#ifndef TEVU_INTERNAL_BASE_ENCODING_BASE32_H_
#define TEVU_INTERNAL_BASE_ENCODING_BASE32_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::base::encoding {

enum class Base32 {
  kStd,     // A-Z 2-7, padded
  kHex,     // 0-9 A-V, padded
  kRawStd,  // standard alphabet, no padding
  kRawHex,  // hex alphabet, no padding
};

// Carried by every decoding error: the offset of the offending byte, counted
// in the input with its line breaks removed.
struct Base32CorruptInput : ErrorPayload {
  explicit Base32CorruptInput(int64_t o) : offset(o) {}
  int64_t offset;
};

std::string Base32Encode(std::string_view bytes, Base32 encoding = Base32::kStd);

// Decodes `text` (upper-case alphabet only). Carriage returns and newlines are
// removed first. A padded form requires groups of eight characters with a
// valid amount of padding (6, 4, 3 or 1 '='). Fails with
// "illegal base32 data at input byte N" (a Base32CorruptInput payload).
[[nodiscard]] Result<std::string> Base32Decode(std::string_view text,
                                               Base32 encoding = Base32::kStd);

}  // namespace tevu::base::encoding

#endif  // TEVU_INTERNAL_BASE_ENCODING_BASE32_H_
