// Binding a records sidecar to a transparency-log export: the same tenant
// and log, one full record per export entry, every record's seal and every
// receipt's hash re-derivable from its stored bytes, every receipt attached
// to a record of the sidecar, each record bound to its last outcome receipt
// (its line carries it; what the sidecar leaves out stands before it), and
// every entry's published fields equal to its record's.
// Binding does not verify the export itself (verifier/verify.h does).
//
//   if (auto b = evidencepack::BindPaths("acme.jsonl", "acme.records.jsonl"); !b) {
//     if (base::Is(b.error(), evidencepack::ErrBind())) ... // names the first mismatch
//   }
#ifndef TEVU_INTERNAL_EVIDENCEPACK_BIND_H_
#define TEVU_INTERNAL_EVIDENCEPACK_BIND_H_

#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/evidencepack/records.h"
#include "internal/verifier/export.h"

namespace tevu::evidencepack {

// "evidencepack: records sidecar does not bind to the export": every binding
// failure wraps it, followed by ": " and the detail of the first failing
// check.
const base::Error& ErrBind();

// Checks that `recs` is exactly the set of sealed records behind `exp`.
// Either argument null fails. Reads both and changes neither.
[[nodiscard]] base::Result<void> Bind(const verifier::ExportFile* exp, const File* recs);

// Binds the sidecar that WriteRecords has just written from `header`,
// `recs` and `receipts` (refusing none of them) to `exp`, without reading it
// back: the checks and failures of Bind over that file, except that the
// seals and receipt hashes are not re-derived, because `recs` and
// `receipts` come from the journal's verified open, which has re-derived
// every one. Reads all four and changes none.
[[nodiscard]] base::Result<void> BindWritten(const verifier::ExportFile& exp, const Header& header,
                                             const journal::Chain<journal::AuditRecord>& recs,
                                             const journal::Chain<journal::Receipt>& receipts);

// Loads the export (LoadExport) and the sidecar (LoadRecords) through `fs`,
// returning either loader's error unwrapped, then binds them.
[[nodiscard]] base::Result<void> BindPaths(std::string_view export_path,
                                           std::string_view records_path, fsutil::FileSystem& fs);

}  // namespace tevu::evidencepack

#endif  // TEVU_INTERNAL_EVIDENCEPACK_BIND_H_
