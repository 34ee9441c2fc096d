/*
 * Splits a byte stream into records in one forward pass, looking a single byte ahead. Read skips
 * blank lines, gathers a field, quoted or bare, and goes round again after each comma until a line
 * break or the end of input. Bytes are consumed through Get alone, so the line and column that
 * errors report are kept in one place. The first failure is stored, and later calls return it
 * without touching the stream.
 */
#include "internal/base/csv/csv.h"

#include <cstdint>

#include "internal/base/text/format.h"

namespace tevu::base::csv {

using text::Errorf;

int Reader::Peek() {
  const int c = in_.peek();
  return c == std::char_traits<char>::eof() ? -1 : c;
}

int Reader::Get() {
  int c = in_.get();
  if (c == std::char_traits<char>::eof()) return -1;
  // A '\r' with no '\n' behind it comes back as itself and advances the column, not the line.
  if (c == '\r' && Peek() == '\n') c = in_.get();
  if (c == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  return c;
}

Result<std::optional<std::vector<std::string>>> Reader::Read() {
  if (err_) return *err_;
  auto fail = [&](Error e) -> Result<std::optional<std::vector<std::string>>> {
    err_ = e;
    return e;
  };
  // Skip empty lines.
  while (Peek() == '\n' || Peek() == '\r') {
    const int c = Get();
    if (c == '\r' && Peek() != '\n') break;
  }
  if (Peek() < 0) {
    // bad() tells a failed read from plain end of input, which sets other stream flags.
    if (in_.bad()) return fail(Errorf("read error"));
    return std::optional<std::vector<std::string>>();
  }
  const int record_line = line_;
  std::vector<std::string> fields;
  std::string field;
  size_t bytes = 0;
  // The count runs over all fields of the record but takes in field data alone: commas and
  // enclosing quotes are free, and a doubled quote counts once.
  auto grow = [&](char c) {
    field.push_back(c);
    return ++bytes <= max_record_bytes_;
  };
  auto too_long = [&] {
    return fail(Errorf("record on line %d: record is longer than %d bytes",
                       static_cast<int64_t>(record_line), static_cast<int64_t>(max_record_bytes_)));
  };
  for (;;) {
    // One field.
    if (Peek() == '"') {
      Get();
      // Line breaks inside the quotes move line_, so the position of the opening quote is kept for
      // the error about a missing closing one.
      const int quote_line = line_;
      const int quote_col = column_;
      for (;;) {
        const int c = Get();
        if (c < 0) {
          if (in_.bad()) return fail(Errorf("read error"));
          return fail(
              Errorf("parse error on line %d, column %d: extraneous or missing \" in "
                     "quoted-field",
                     static_cast<int64_t>(quote_line), static_cast<int64_t>(quote_col)));
        }
        if (c == '"') {
          const int next = Peek();
          if (next == '"') {
            Get();
            if (!grow('"')) return too_long();
            continue;
          }
          if (next == ',' || next == '\n' || next == '\r' || next < 0) break;
          // Consuming the stray byte moves column_ onto it: for "ab"c the error names column 5.
          Get();
          return fail(
              Errorf("parse error on line %d, column %d: extraneous or missing \" in "
                     "quoted-field",
                     static_cast<int64_t>(line_), static_cast<int64_t>(column_)));
        }
        if (!grow(static_cast<char>(c))) return too_long();
      }
    } else {
      for (;;) {
        const int next = Peek();
        if (next == ',' || next == '\n' || next < 0) break;
        const int c = Get();
        // Peek does not fold, so the '\r' of a "\r\n" passes the check above and Get then turns
        // the pair into '\n'.
        if (c == '\n') {  // "\r\n" ends the record
          fields.push_back(std::move(field));
          return std::optional<std::vector<std::string>>(std::move(fields));
        }
        if (c == '\r' && Peek() < 0) break;
        if (c == '"') {
          return fail(Errorf("parse error on line %d, column %d: bare \" in non-quoted field",
                             static_cast<int64_t>(line_), static_cast<int64_t>(column_)));
        }
        if (!grow(static_cast<char>(c))) return too_long();
      }
    }
    fields.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it is cleared before the next field reuses
    // it.
    field.clear();
    const int end = Get();
    // A comma promises one more field, even at the end of input: "a," gives "a" and "".
    if (end == ',') continue;
    if (end < 0 && in_.bad()) return fail(Errorf("read error"));
    return std::optional<std::vector<std::string>>(std::move(fields));
  }
}

}  // namespace tevu::base::csv
