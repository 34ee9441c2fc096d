// Helpers shared by the journal's source files; not part of its surface.
#ifndef TEVU_INTERNAL_JOURNAL_INTERNAL_H_
#define TEVU_INTERNAL_JOURNAL_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/journal/journal.h"

namespace tevu::journal::internal {

// "journal: head commitment could not be updated"
const base::Error& ErrHeadStale();

// The checks every record passes before it is sealed.
[[nodiscard]] base::Result<void> ValidateRecord(const AuditRecord& rec);
// Refuses text that is not valid UTF-8 anywhere in a record or receipt, since
// the stored line would carry U+FFFD while the indexes keep the raw bytes.
[[nodiscard]] base::Result<void> CheckRecordUTF8(const AuditRecord& rec);
[[nodiscard]] base::Result<void> CheckReceiptUTF8(const Receipt& r);

// Seals with the current layout and marks the record authorising.
[[nodiscard]] base::Result<AuditRecord> SealRecord(AuditRecord rec);
// Re-derives the hashes of a stored record; the record as it may be trusted.
[[nodiscard]] base::Result<AuditRecord> VerifyAndBind(const AuditRecord& rec);
// The same checks on the record in place: on success it holds what
// VerifyAndBind would return; on failure it is unchanged.
[[nodiscard]] base::Result<void> VerifyInPlace(AuditRecord& rec);
// The bytes a receipt's chain link covers: its canonical form without its
// receipt hash. `r` is left as it was given. Thread-safe for distinct
// receipts.
[[nodiscard]] base::Result<std::string> ReceiptEntry(Receipt& r);
// The same written over `out`, whose storage is reused; on failure `out`
// holds nothing of use.
[[nodiscard]] base::Result<void> ReceiptEntryTo(Receipt& r, std::string& out);
// The receipt's chain link from `previous`.
[[nodiscard]] base::Result<Receipt> SealReceipt(std::string_view previous, Receipt r);
// Turns off (every layout and receipt entry to the general canonical writer)
// or on again the writing of canonical bytes straight from the fields, for
// the tests that hold both to one answer. On by default.
void SetDirectCanonical(bool on);
// Fills or checks the receipt's copy of its record's replay commitment.
[[nodiscard]] base::Result<void> BindReceiptReplay(Receipt& r, const AuditRecord& rec);

}  // namespace tevu::journal::internal

#endif  // TEVU_INTERNAL_JOURNAL_INTERNAL_H_
