// What commands write to standard output: indented JSON documents, and the
// check that the output actually reached its stream.
//
//   PrintJSON(io, report);                // two-space indentation, HTML-safe, final newline
//   return FinishOutput(io, "tevuctl capability list: ");  // 0, or 2 after a failed write
#ifndef TEVU_INTERNAL_TEVUCTL_OUTPUT_H_
#define TEVU_INTERNAL_TEVUCTL_OUTPUT_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

// The JSON options of command output: two spaces per level, no prefix, "<",
// ">" and "&" escaped.
base::json::WriteOptions IndentedJSON();

// Writes an encoded document and one newline to standard output, or, when
// encoding failed, "tevuctl: marshal JSON: %v" to standard error and nothing
// to standard output.
void WriteJSONResult(Io& io, const base::Result<std::string>& encoded);

// Encodes `value` (map keys sorted, record fields in declared order) and
// writes it as WriteJSONResult does. The caller is not told of a failure; its
// exit code stands.
template <base::json::Codable T>
void PrintJSON(Io& io, const T& value) {
  WriteJSONResult(io, base::json::Encode(value, IndentedJSON()));
}

// A command's last step: flushes standard output and returns 0, or, when the
// stream failed, writes `prefix` and "write standard output failed" to
// standard error and returns 2, so that lost output never reads as success.
int FinishOutput(Io& io, std::string_view prefix);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_OUTPUT_H_
