// The filter every command's standard error passes through: a value echoed
// into a diagnostic (a path, an id, a flag value) is one word as often as
// not, so cutting and quoting words in one place keeps every message short
// and harmless to the terminal showing it, whichever message carries the
// value.
//
//   ShortWords words(io.err.rdbuf());
//   std::ostream err(&words);  // "open vvvv...vvvv... (4001 bytes) no such file"
#ifndef TEVU_INTERNAL_TEVUCTL_SHORT_WORDS_H_
#define TEVU_INTERNAL_TEVUCTL_SHORT_WORDS_H_

#include <cstddef>
#include <mutex>
#include <streambuf>
#include <string>

#include "internal/base/text/echo.h"

namespace tevu::tevuctl {

// The most bytes of one word (a run of bytes without a space, a tab or a
// line feed) a diagnostic repeats: a little above the cut the commands make
// of a value they echo themselves, so that a value already cut passes
// through as it is (text::kEchoedWordBytes).
inline constexpr size_t kMaxDiagnosticWordBytes = base::text::kEchoedWordBytes;

// A stream buffer in front of another that passes text through word by
// word: a word longer than kMaxDiagnosticWordBytes is cut to its first
// kMaxDiagnosticWordBytes bytes (at a character boundary) followed by
// "... (N bytes)", and a word holding a character that could steer a
// terminal is written quoted with escapes (text::TerminalText). Writes may
// come from several threads; a flush writes out a word not yet ended.
class ShortWords : public std::streambuf {
 public:
  explicit ShortWords(std::streambuf* to) : to_(to) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes the current word and starts the next; false once a write failed.
  bool EndWord();

  std::mutex mu_;
  std::streambuf* to_;
  std::string word_;       // the current word's first bytes; guarded by mu_
  size_t word_bytes_ = 0;  // bytes of the current word so far; guarded by mu_
  bool failed_ = false;    // guarded by mu_
};

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_SHORT_WORDS_H_
