// Reading a store's line file: one pass through a buffer bounded by
// kMaxStoredLineBytes over a regular file, with the rules every store's
// reader keeps for line endings, blank lines and an unfinished last line.
//
//   fsutil::StoredLineRules rules{"access", &ErrIntegrity()};
//   rules.torn = [&](uint64_t kept) -> base::Result<bool> { return kept >= committed; };
//   auto tail = fsutil::ReadStoredLines(fs, path, rules, [&](const fsutil::StoredLine& l) {
//     lines.emplace_back(l.text);
//     return base::Ok();
//   });
//
// The store keeps only its decode of a line.
#ifndef TEVU_INTERNAL_FSUTIL_STORED_LINES_H_
#define TEVU_INTERNAL_FSUTIL_STORED_LINES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

// One line handed over: not blank (white space only), without its line feed
// and a carriage return before it.
struct StoredLine {
  std::string_view text;  // valid only during the call it is handed to
  int64_t number = 0;     // from 1, blank lines counted
  uint64_t kept = 0;      // from 1, among the lines handed over
};

// How one store reads its line files.
struct StoredLineRules {
  std::string_view package;      // "access": messages begin "access: "
  const base::Error* integrity;  // wrapped by the refusal of a file that is not regular
  // How a link at the file's name is taken; a store that only ever appends
  // to its file refuses one.
  Links links = Links::kRefuse;
  // A missing file has no lines; when false its open fails as any other.
  bool missing_is_empty = true;
  // Whether a last line without its line feed, coming after `kept` lines
  // handed over, is an unfinished append. Such a line is not handed over:
  // it is moved aside beside the file (MoveTornTail), or with `keep_torn`
  // only left out. Null: such a line is read as any other. An error ends the
  // read and is returned as it is.
  std::function<base::Result<bool>(uint64_t kept)> torn;
  bool keep_torn = false;
  // The cause a line longer than the bound is reported with; null:
  // ErrLineTooLong().
  const base::Error* too_long = nullptr;
};

// What the read found at the end of the file.
struct StoredTail {
  // The file's last line was handed over whole: it ends in a line feed and
  // is not blank.
  bool whole = false;
  int64_t offset = 0;              // where that line begins
  std::string_view ending = "\n";  // its ending as stored: "\n" or "\r\n"
};

// Reads the file at `path` through `fs` and hands every line that is not
// blank to `fn`, in order; a carriage return is dropped only before a line
// feed. Errors: "PKG: open PATH: cause"; wrapping the integrity sentinel,
// "PATH is not a regular file" (a FIFO, a device or a directory, and a link
// the rules refuse, refused at once and never waited on); "PKG: read PATH:
// cause", also for a line that with its line feed is longer than
// kMaxStoredLineBytes; a failed move of a torn line as MoveTornTail reports
// it; an error of `fn` or `torn` as it is, ending the read.
[[nodiscard]] base::Result<StoredTail> ReadStoredLines(
    FileSystem& fs, const std::string& path, const StoredLineRules& rules,
    const std::function<base::Result<void>(const StoredLine&)>& fn);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_STORED_LINES_H_
