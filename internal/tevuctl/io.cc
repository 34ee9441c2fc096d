/*
 * Copies the process environment into a map, picks the outside services, and caps long diagnostic
 * lines. The map is filled once, so later changes to the process environment don't show in Lookup
 * or Get. In CappedLines, overflow hands single characters to xsputn, so both ways in share one
 * byte count for the current line and one failure flag, which stays set.
 */
#include "internal/tevuctl/io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/base/sys/env.h"
#include "internal/tevuctl/outside.h"

namespace tevu::tevuctl {

Env Env::FromProcess() {
  std::map<std::string, std::string, std::less<>> vars;
  for (const std::string& e : base::sys::Environment()) {
    std::string_view entry(e);
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Env(std::move(vars));
}

std::optional<std::string> Env::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::string Env::Get(std::string_view name) const { return Lookup(name).value_or(""); }

const Outside& OutsideOf(const Io& io) {
  static const Outside real;
  return io.outside != nullptr ? *io.outside : real;
}

CappedLines::int_type CappedLines::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize CappedLines::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n && !failed_;) {
    const char* nl = static_cast<const char*>(std::memchr(s + i, '\n', static_cast<size_t>(n - i)));
    const std::streamsize end = nl != nullptr ? nl - s : n;
    const size_t piece = static_cast<size_t>(end - i);
    if (line_bytes_ < kMaxDiagnosticLineBytes) {
      const size_t room = kMaxDiagnosticLineBytes - line_bytes_;
      const auto keep = static_cast<std::streamsize>(std::min(room, piece));
      failed_ = to_->sputn(s + i, keep) != keep;
    }
    // Counts dropped bytes too: a 3000-byte line arriving as 2000 and 1000 passes 2000, then 48,
    // and its note reads "... (3000 bytes)".
    line_bytes_ += piece;
    if (nl == nullptr) break;
    // The note waits for the line feed, since the full length is not known before it; a line of
    // exactly 2048 bytes gets none.
    if (line_bytes_ > kMaxDiagnosticLineBytes) {
      const std::string note = "... (" + std::to_string(line_bytes_) + " bytes)";
      failed_ = failed_ || to_->sputn(note.data(), static_cast<std::streamsize>(note.size())) !=
                               static_cast<std::streamsize>(note.size());
    }
    failed_ = failed_ || to_->sputc('\n') == traits_type::eof();
    line_bytes_ = 0;
    i = end + 1;
  }
  return failed_ ? 0 : n;
}

int CappedLines::sync() { return failed_ ? -1 : to_->pubsync(); }

}  // namespace tevu::tevuctl
