// One bounded pass over a store's line file.
#include "internal/fsutil/stored_lines.h"

#include <memory>
#include <optional>

#include "internal/base/fs/errors.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"

namespace tevu::fsutil {

using base::Result;
using base::text::Errorf;

Result<StoredTail> ReadStoredLines(FileSystem& fs, const std::string& path,
                                   const StoredLineRules& rules,
                                   const std::function<Result<void>(const StoredLine&)>& fn) {
  StoredTail tail;
  // A FIFO or a device is refused at once rather than waited on.
  Result<std::unique_ptr<File>> f = OpenRegular(path, rules.links, fs);
  if (!f) {
    if (rules.missing_is_empty && base::Is(f.error(), base::fs::ErrNotExist())) return tail;
    if (base::Is(f.error(), ErrNotRegular())) {
      return Errorf("%w: %s is not a regular file", *rules.integrity, path);
    }
    return Errorf("%s: open %s: %w", rules.package, path, f.error());
  }
  LineReader reader(**f, kMaxStoredLineBytes);
  uint64_t kept = 0;
  for (;;) {
    Result<std::optional<Line>> next = reader.Next();
    if (!next) {
      // Only the over-long line error is exchanged for the store's own cause; another read failure
      // keeps its own, even when too_long is set.
      const bool too_long = rules.too_long != nullptr && base::Is(next.error(), ErrLineTooLong());
      return Errorf("%s: read %s: %w", rules.package, path,
                    too_long ? *rules.too_long : next.error());
    }
    if (!next->has_value()) break;
    const Line& line = **next;
    // Cleared for each line, so a blank or unterminated line after a good one leaves it false:
    // "a\n  \n" ends with whole false although "a" was handed over.
    tail.whole = false;
    // The torn line is judged before the blank rule: an interrupted append
    // of white space is as unfinished as any other.
    if (!line.terminated && rules.torn) {
      // The count covers the lines already handed over, not this one: for "a\n\nxx" the rule is
      // asked with 1.
      Result<bool> torn = rules.torn(kept);
      if (!torn) return torn.error();
      if (*torn) {
        if (!rules.keep_torn) {
          if (Result<std::string> r = MoveTornTail(path, line.offset, line.text, fs); !r) {
            return r.error();
          }
        }
        break;
      }
    }
    std::string_view text = line.text;
    // Without a line feed the carriage return may be data, so "b\r" at the end of the file is
    // handed over with it.
    const bool crlf = line.terminated && text.ends_with('\r');
    if (crlf) text.remove_suffix(1);
    if (base::text::TrimSpace(text).empty()) continue;
    ++kept;
    if (Result<void> r = fn(StoredLine{text, line.number, kept}); !r) return r.error();
    // An unterminated line leaves offset and ending at an earlier line's values, so they describe
    // the last line only when whole is true.
    if (line.terminated) {
      tail.whole = true;
      tail.offset = line.offset;
      tail.ending = crlf ? "\r\n" : "\n";
    }
  }
  return tail;
}

}  // namespace tevu::fsutil
