#include "internal/tevuctl/short_words.h"

#include <string_view>

#include "internal/base/text/terminal.h"

namespace tevu::tevuctl {

namespace {

bool EndsWord(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool ShortWords::EndWord() {
  if (word_bytes_ == 0) return !failed_;
  std::string shown;
  if (word_bytes_ <= kMaxDiagnosticWordBytes) {
    shown = base::text::TerminalText(word_);
  } else {
    size_t cut = kMaxDiagnosticWordBytes;
    // Back to the first byte of a character, so that the cut leaves no
    // broken character to be quoted.
    while (cut > 0 && (static_cast<unsigned char>(word_[cut]) & 0xc0) == 0x80) --cut;
    shown = base::text::TerminalText(std::string_view(word_).substr(0, cut)) + "... (" +
            std::to_string(word_bytes_) + " bytes)";
  }
  word_.clear();
  word_bytes_ = 0;
  const auto size = static_cast<std::streamsize>(shown.size());
  failed_ = failed_ || to_->sputn(shown.data(), size) != size;
  return !failed_;
}

ShortWords::int_type ShortWords::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize ShortWords::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mu_);
  // A few bytes past the cut are kept, so that the cut can find the end of
  // the character it falls in.
  constexpr size_t kKept = kMaxDiagnosticWordBytes + 4;
  for (std::streamsize i = 0; i < n && !failed_; ++i) {
    if (!EndsWord(s[i])) {
      if (word_.size() < kKept) word_.push_back(s[i]);
      ++word_bytes_;
      continue;
    }
    if (EndWord()) failed_ = to_->sputc(s[i]) == traits_type::eof();
  }
  return failed_ ? 0 : n;
}

int ShortWords::sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!EndWord()) return -1;
  return to_->pubsync();
}

}  // namespace tevu::tevuctl
