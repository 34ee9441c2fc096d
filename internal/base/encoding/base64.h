// Base64 (RFC 4648) in the four forms stored data uses: the standard and the
// URL-safe alphabets, each padded with '=' or raw (no padding).
//
//   Base64Encode("foob");                          // "Zm9vYg=="
//   Base64Encode("foob", Base64::kRawURL);         // "Zm9vYg"
//   Result<std::string> b = Base64Decode("Zm9v\r\nYg==");  // "foob"
#ifndef TEVU_INTERNAL_BASE_ENCODING_BASE64_H_
#define TEVU_INTERNAL_BASE_ENCODING_BASE64_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::base::encoding {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded
  kURL,     // A-Z a-z 0-9 - _, padded
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL alphabet, no padding
};

// Carried by every decoding error: the offset of the offending input byte.
struct Base64CorruptInput : ErrorPayload {
  explicit Base64CorruptInput(int64_t o) : offset(o) {}
  int64_t offset;
};

std::string Base64Encode(std::string_view bytes, Base64 encoding = Base64::kStd);

// Decodes `text`. Carriage returns and newlines are skipped wherever they
// appear (offsets still count them). A padded form requires the padding that
// completes the final group and nothing after it but line breaks; a raw form
// refuses '='. Unused low bits of the final character are ignored. Fails with
// "illegal base64 data at input byte N" (a Base64CorruptInput payload).
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text,
                                               Base64 encoding = Base64::kStd);

}  // namespace tevu::base::encoding

#endif  // TEVU_INTERNAL_BASE_ENCODING_BASE64_H_
