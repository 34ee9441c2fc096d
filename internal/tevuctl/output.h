// What commands write to standard output: indented JSON documents, and the
// check that the output actually reached its stream.
//
//   PrintJSON(io, report);                // two-space indentation, HTML-safe, final newline
//   return FinishOutput(io, "tevuctl capability list: ");  // 0, or 2 after a failed write
#ifndef TEVU_INTERNAL_TEVUCTL_OUTPUT_H_
#define TEVU_INTERNAL_TEVUCTL_OUTPUT_H_

#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

// Marks `out` failed after a document meant for it could not be produced:
// what the command owed its reader is missing, as after a failed write, and
// FinishOutput and the command entry then refuse to report success.
void MarkOutputLost(std::ostream& out);

// The JSON options of command output: two spaces per level, no prefix, "<",
// ">" and "&" escaped.
base::json::WriteOptions IndentedJSON();

// Encodes `value` (map keys sorted, record fields in declared order) and
// writes it and one newline to standard output, or, when encoding failed,
// `failed` and the error to standard error and nothing to standard output.
// Only the compact form is held: the indented text goes out as it is made.
// A `large` document (a plan of a row per recorded decision) has its long
// arrays encoded side by side on all cores (json::EncodeLargeTo), with the
// same output. A document that could not be written leaves standard output
// failed (MarkOutputLost), so that the command cannot exit 0.
template <base::json::Codable T>
void WriteJSONDocument(Io& io, std::string_view failed, const T& value, bool large = false) {
  base::Result<void> r = large ? base::json::EncodeLargeTo(io.out, value, IndentedJSON())
                               : base::json::EncodeTo(io.out, value, IndentedJSON());
  if (!r) {
    io.err << failed << r.error().Message() << "\n";
    MarkOutputLost(io.out);
    return;
  }
  io.out << "\n";
}

// WriteJSONDocument with "tevuctl: marshal JSON: " before a failure.
template <base::json::Codable T>
void PrintJSON(Io& io, const T& value) {
  WriteJSONDocument(io, "tevuctl: marshal JSON: ", value);
}

// PrintJSON of a large document.
template <base::json::Codable T>
void PrintLargeJSON(Io& io, const T& value) {
  WriteJSONDocument(io, "tevuctl: marshal JSON: ", value, /*large=*/true);
}

// A command's last step: flushes standard output and returns 0, or, when the
// stream failed, writes `prefix` and "write standard output failed" to
// standard error and returns 2, so that lost output never reads as success.
int FinishOutput(Io& io, std::string_view prefix);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_OUTPUT_H_
