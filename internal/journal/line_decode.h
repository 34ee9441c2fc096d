// Decoding the stored lines of a journal's data files. The usual line, as
// this package writes it, is taken by a fast scan (simdjson); every line the
// fast scan does not take whole goes to the exact decoder (base/json), whose
// value or refusal is the answer. Either way the answer is what
// base::json::Decode<T> (lenient, RepeatedKeys::kRefuse: the lines are
// hashed) gives for the line.
#ifndef TEVU_INTERNAL_JOURNAL_LINE_DECODE_H_
#define TEVU_INTERNAL_JOURNAL_LINE_DECODE_H_

#include <optional>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/journal/journal.h"

namespace tevu::journal::internal {

// Decodes one stored line into `out`, a value-initialised record or receipt
// (decoded in place, so a large record is never moved); after a failure
// `out` holds part of the line. Thread-safe.
[[nodiscard]] base::Result<void> DecodeRecordLine(std::string_view line, AuditRecord& out);
[[nodiscard]] base::Result<void> DecodeReceiptLine(std::string_view line, Receipt& out);

// The fast scan alone: the value when it takes the line whole, nullopt when
// the line is left to the exact decoder.
std::optional<AuditRecord> ScanRecordLine(std::string_view line);
std::optional<Receipt> ScanReceiptLine(std::string_view line);

// Turns the fast scan off (every line to the exact decoder) or on again, for
// the tests that hold both to one answer. On by default.
void SetLineScan(bool on);

}  // namespace tevu::journal::internal

#endif  // TEVU_INTERNAL_JOURNAL_LINE_DECODE_H_
