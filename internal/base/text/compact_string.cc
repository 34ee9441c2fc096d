#include "internal/base/text/compact_string.h"

#include <new>
#include <ostream>

namespace tevu::base::text {

void CompactString::AssignBlock(std::string_view s) {
  // The bytes and a NUL, so that the text reads as a C string too.
  char* block = static_cast<char*>(::operator new(s.size() + 1));
  std::memcpy(block, s.data(), s.size());
  block[s.size()] = '\0';
  rep_ = Rep{block, s.size()};
}

CompactString CompactString::Permanent(std::string_view text) {
  CompactString s(text);
  if (!s.IsInline() && s.rep_.block != nullptr) s.rep_.size |= kPermanentBit;
  return s;
}

void CompactString::ReleaseBlock() noexcept { ::operator delete(const_cast<char*>(rep_.block)); }

std::ostream& operator<<(std::ostream& out, const CompactString& s) { return out << s.view(); }

}  // namespace tevu::base::text
