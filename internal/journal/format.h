// The journal directory's on-disk format, shared by the writer (store.cc,
// retention.cc) and the reader (open.cc): the names of its files and the
// bounds of its lines. docs/journal-format.md describes the format whole.
//
// Per tenant, named by its slug (fsutil::TenantSlug):
//   SLUG.records.jsonl   the tenant's sealed audit records, one per line
//   SLUG.receipts.jsonl  the tenant's receipts, one per line, hash-chained
//   SLUG.head.json       the head commitment: how many lines of each file are
//                        committed and the seal of the last one (its keys are
//                        kHeadFormat, store_internal.h; its version is
//                        fsutil::kHeadCommitmentVersion)
// and once per directory "store.lock", whose exclusive lock makes a process
// the journal's one writer.
#ifndef TEVU_INTERNAL_JOURNAL_FORMAT_H_
#define TEVU_INTERNAL_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/fsutil/line_reader.h"

namespace tevu::journal {

inline constexpr std::string_view kRecordsSuffix = ".records.jsonl";
inline constexpr std::string_view kReceiptsSuffix = ".receipts.jsonl";
inline constexpr std::string_view kHeadSuffix = ".head.json";
inline constexpr std::string_view kLockName = "store.lock";

// A replacement's temporary file is "." + the target's name + kTempInfix +
// random hex digits; the side file that keeps a data file's unfinished last
// line is the data file's name + kTornInfix + its offset and digest
// (fsutil::MoveTornTail). A writable open removes the temporary files of a
// stopped writer, and temporary files of side files.
inline constexpr std::string_view kTempInfix = ".tmp-";
inline constexpr std::string_view kTornInfix = ".torn-";

// The longest stored line, its line feed included, is the bound every store
// shares (fsutil::kMaxStoredLineBytes); a head file is one line and never
// longer.

}  // namespace tevu::journal

#endif  // TEVU_INTERNAL_JOURNAL_FORMAT_H_
