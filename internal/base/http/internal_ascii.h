// ASCII-only case folding for header names and hosts, which HTTP compares
// without regard to the letter case of ASCII letters only.
#ifndef TEVU_INTERNAL_BASE_HTTP_INTERNAL_ASCII_H_
#define TEVU_INTERNAL_BASE_HTTP_INTERNAL_ASCII_H_

#include <string_view>

namespace tevu::base::http::internal {

inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace tevu::base::http::internal

#endif  // TEVU_INTERNAL_BASE_HTTP_INTERNAL_ASCII_H_
