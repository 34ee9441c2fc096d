#include "internal/base/text/compact_string.h"

#include <new>
#include <ostream>

namespace tevu::base::text {

void CompactString::Assign(std::string_view s) {
  word_ = 0;
  if (s.empty()) return;
  if (s.size() <= kInline) {
    char bytes[sizeof word_] = {};
    bytes[0] = static_cast<char>(s.size() * 2 + 1);
    std::memcpy(bytes + 1, s.data(), s.size());
    std::memcpy(&word_, bytes, sizeof word_);
    return;
  }
  // The size, the bytes and a NUL, so that the text reads as a C string too.
  const size_t n = s.size();
  char* block = static_cast<char*>(::operator new(sizeof n + n + 1));
  std::memcpy(block, &n, sizeof n);
  std::memcpy(block + sizeof n, s.data(), n);
  block[sizeof n + n] = '\0';
  word_ = reinterpret_cast<uintptr_t>(block);
}

void CompactString::Release() noexcept {
  if (word_ != 0 && !IsInline()) ::operator delete(reinterpret_cast<char*>(word_));
  word_ = 0;
}

std::ostream& operator<<(std::ostream& out, const CompactString& s) { return out << s.view(); }

}  // namespace tevu::base::text
