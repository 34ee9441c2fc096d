// The reverse tables of the base32 and base64 alphabets.
#ifndef TEVU_INTERNAL_BASE_ENCODING_INTERNAL_ALPHABET_H_
#define TEVU_INTERNAL_BASE_ENCODING_INTERNAL_ALPHABET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tevu::base::encoding::internal_alphabet {

// The value of a byte that is not in the alphabet.
inline constexpr uint8_t kInvalid = 0xff;

// The value of each byte in an alphabet, kInvalid for the others.
using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

}  // namespace tevu::base::encoding::internal_alphabet

#endif  // TEVU_INTERNAL_BASE_ENCODING_INTERNAL_ALPHABET_H_
