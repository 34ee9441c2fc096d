#include "internal/base/text/compact_string.h"

#include <atomic>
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

namespace {

// Every permanent block, each linked to the one made before it through a
// pointer ahead of its text: they stay reachable from here for as long as
// the process lives, whatever becomes of the texts that share them, so that
// no leak check counts them.
std::atomic<void*> permanent_blocks{nullptr};

}  // namespace

CompactString CompactString::Permanent(std::string_view text) {
  if (text.size() <= kInline) return CompactString(text);
  void** link = static_cast<void**>(::operator new(sizeof(void*) + text.size() + 1));
  char* block = reinterpret_cast<char*>(link + 1);
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  *link = permanent_blocks.load(std::memory_order_relaxed);
  while (!permanent_blocks.compare_exchange_weak(*link, link, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
  }
  CompactString s;
  s.rep_ = Rep{block, text.size() | kPermanentBit};
  return s;
}

void CompactString::ReleaseBlock() noexcept { ::operator delete(const_cast<char*>(rep_.block)); }

std::ostream& operator<<(std::ostream& out, const CompactString& s) { return out << s.view(); }

}  // namespace tevu::base::text
