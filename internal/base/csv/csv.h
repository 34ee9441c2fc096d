// A reader of comma-separated records (RFC 4180) from a stream.
//
//   csv::Reader r(in);
//   for (;;) {
//     Result<std::optional<std::vector<std::string>>> rec = r.Read();
//     if (!rec) return rec.error();
//     if (!*rec) break;   // end of input
//   }
//
// Fields are separated by ","; a field may be enclosed in double quotes, and
// a double quote inside a quoted field is doubled. A quoted field may hold
// commas and line breaks. "\r\n" ends a record like "\n", and inside a quoted
// field reads as "\n". Empty lines are skipped. Records may have different
// numbers of fields. Cells are returned as written (no trimming).
//
// Errors, which end the reading: "parse error on line %d, column %d: bare \"
// in non-quoted field", "... extraneous or missing \" in quoted-field", and
// "record on line %d: record is longer than %d bytes" (the bound keeps one
// hostile record from filling memory); a stream failure reads "read error".
// Lines and columns count from 1; columns count bytes.
//
// Not safe for concurrent use; one reader per stream.
#ifndef TEVU_INTERNAL_BASE_CSV_CSV_H_
#define TEVU_INTERNAL_BASE_CSV_CSV_H_

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::csv {

// The longest record accepted, in bytes.
inline constexpr size_t kMaxRecordBytes = 1 << 20;

class Reader {
 public:
  explicit Reader(std::istream& in, size_t max_record_bytes = kMaxRecordBytes)
      : in_(in), max_record_bytes_(max_record_bytes) {}

  // The next record, std::nullopt at the end of input, or the error that
  // stopped the reading (every later call returns it again).
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> Read();

 private:
  int Get();  // the next byte or -1; folds "\r\n" into "\n"
  int Peek();

  std::istream& in_;
  size_t max_record_bytes_;
  int line_ = 1;
  int column_ = 0;
  std::optional<Error> err_;
};

}  // namespace tevu::base::csv

#endif  // TEVU_INTERNAL_BASE_CSV_CSV_H_
