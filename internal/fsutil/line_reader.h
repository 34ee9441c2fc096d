// Reading a file line by line through one bounded buffer: it starts at 64 KiB
// and doubles up to the caller's bound, so a file of any size, or a line of
// any length, never costs more memory than the bound.
//
//   fsutil::LineReader lines(*file, fsutil::kMaxStoredLineBytes);
//   while (true) {
//     auto next = lines.Next();
//     if (!next) return next.error();          // read failure or line too long
//     if (!next->has_value()) break;           // end of file
//     const fsutil::Line& line = **next;       // line.text has no newline
//   }
//
// Not thread-safe; the file must outlive the reader.
#ifndef TEVU_INTERNAL_FSUTIL_LINE_READER_H_
#define TEVU_INTERNAL_FSUTIL_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::fsutil {

// The longest line a store writes to or reads from its files, its line feed
// included: every register, ledger and journal holds its lines within it.
inline constexpr size_t kMaxStoredLineBytes = 1048576;

// "bufio.Scanner: token too long": a line and its newline do not fit the
// reader's bound.
const base::Error& ErrLineTooLong();

// One line. `text` excludes the newline (a carriage return before it is
// kept) and stays valid until the next call of Next.
struct Line {
  std::string_view text;
  int64_t number = 0;       // 1 for the first line, every line counted
  int64_t offset = 0;       // byte offset of the line's first byte in the file
  bool terminated = false;  // false only for a last line without a newline
};

// Whether `line`, whole and not a record, is what a power loss leaves of an
// append that was never flushed: one that kept its newline and lost its first
// sector, which then reads as zero bytes, as no record begins. An append is
// answered only once flushed, so no caller was told of it; only the file's
// last line can be one, which the caller checks.
inline bool LostFirstSector(const Line& line) {
  return line.terminated && line.text.starts_with('\0');
}

class LineReader {
 public:
  // The first buffer size; it doubles from here up to the bound.
  static constexpr size_t kInitialBuffer = 64 * 1024;

  // Reads up to `n` bytes into `buf` from where the last read ended; 0 at the
  // end of the source.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;

  // `max_line_bytes` bounds a line together with its newline.
  LineReader(File& file, size_t max_line_bytes);
  // The same over any sequential source (an open base::fs::File, a stream).
  LineReader(ReadFn read, size_t max_line_bytes);

  // The next line, nullopt at the end of the file. Fails with the file's read
  // error, or with ErrLineTooLong() when a line and its newline exceed the
  // bound (a last line without a newline is bounded as if it had one).
  [[nodiscard]] base::Result<std::optional<Line>> Next();

 private:
  ReadFn read_;
  const size_t max_;
  std::string buf_;
  size_t start_ = 0;         // first unread byte in buf_
  size_t end_ = 0;           // one past the last filled byte in buf_
  int64_t file_offset_ = 0;  // file offset of buf_[0]
  int64_t line_number_ = 0;
  bool eof_ = false;
};

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_LINE_READER_H_
