/*
 * Splits a sequential byte source into lines held in one growing buffer. Next searches the unread
 * bytes for a newline and, finding none, compacts, grows and reads until a line, the end or an
 * error turns up.
 */
#include "internal/fsutil/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tevu::fsutil {

const base::Error& ErrLineTooLong() {
  static const base::Error e = base::Error::New("bufio.Scanner: token too long");
  return e;
}

LineReader::LineReader(File& file, size_t max_line_bytes)
    : LineReader(
          [&file, at = int64_t{0}](char* buf, size_t n) mutable -> base::Result<size_t> {
            auto got = file.ReadAt(buf, n, at);
            // Advances by what was actually read, so a short read leaves no gap.
            if (got) at += static_cast<int64_t>(*got);
            return got;
          },
          max_line_bytes) {}

LineReader::LineReader(ReadFn read, size_t max_line_bytes)
    : read_(std::move(read)), max_(std::max<size_t>(max_line_bytes, 1)) {}

base::Result<std::optional<Line>> LineReader::Next() {
  size_t scanned = start_;  // bytes before this are known to hold no newline
  while (true) {
    const char* nl =
        static_cast<const char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(nl - buf_.data());
      Line line{std::string_view(buf_.data() + start_, at - start_), ++line_number_,
                file_offset_ + static_cast<int64_t>(start_), true};
      start_ = at + 1;
      return std::optional<Line>(line);
    }
    scanned = end_;
    if (eof_) {
      if (start_ == end_) return std::optional<Line>();
      Line line{std::string_view(buf_.data() + start_, end_ - start_), ++line_number_,
                file_offset_ + static_cast<int64_t>(start_), false};
      start_ = end_;
      return std::optional<Line>(line);
    }
    // Make room: move the partial line to the front, then grow when it
    // already fills the buffer.
    if (start_ > 0) {
      // Overwrites the bytes earlier lines point into, which is why a line's text lasts only until
      // the next call.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      file_offset_ += static_cast<int64_t>(start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The partial line now starts at 0, so a full buffer means max_ bytes without a newline.
      // With max_ 64, 63 bytes and a newline fit; 64 bytes fail even at the end of the file.
      if (buf_.size() >= max_) return ErrLineTooLong();
      buf_.resize(std::min(max_, std::max(kInitialBuffer, buf_.size() * 2)));
    }
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) return n.error();
    // The loop goes round once more to hand out any unterminated rest.
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace tevu::fsutil
