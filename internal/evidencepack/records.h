// The records sidecar "tevu.records/v1": JSON lines that travel beside a
// transparency-log export and carry the full sealed records behind its
// entries, each followed by its outcome receipt, so that an examiner can
// re-derive every seal offline and bind the records to the export (bind.h).
//
//   {"type":"header","schema":"tevu.records/v1","binds":"tevu.export/v1",
//    "log_id":"tevu/log-id/1/...","tenant_id":"acme","entry_count":2}
//   {"type":"record","sequence":1,"record_hash":"ab..","record":{...}}
//   {"type":"receipt","sequence":1,"record_hash":"ab..","receipt":{...},
//    "previous_receipt_hash":"cd.."}
//
// Receipt lines come in the order of the tenant's receipt chain, each after
// the line of its record. A receipt line carries the receipts of the chain
// that the sidecar leaves out (dispatch claims, earlier outcomes of the same
// record) standing between the receipt of the receipt line before it and its
// own, and the receipt hash that run of receipts extends, so that each
// receipt's hash is re-derived from its stored bytes and from the receipt
// before it: an edited receipt holds only with every later one rewritten.
// Nothing signs the receipts; the hash chain is all that binds them.
//
// The reader checks the header and the line types only; counts, hashes,
// sequences and seals are checked by binding. Functions keep no state.
#ifndef TEVU_INTERNAL_EVIDENCEPACK_RECORDS_H_
#define TEVU_INTERNAL_EVIDENCEPACK_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"

namespace tevu::evidencepack {

inline constexpr std::string_view kRecordsSchema = "tevu.records/v1";
inline constexpr std::string_view kBindsSchema = "tevu.export/v1";
// The longest line the reader takes, its line end included.
inline constexpr size_t kMaxRecordsLine = 4 << 20;

struct Header {
  std::string type;
  std::string schema;
  std::string binds;
  std::string log_id;
  std::string tenant_id;
  uint64_t entry_count = 0;
};

struct RecordLine {
  std::string type;
  uint64_t sequence = 0;  // the record's intent sequence
  std::string record_hash;
  journal::AuditRecord record;
};

struct ReceiptLine {
  std::string type;
  uint64_t sequence = 0;  // the intent sequence of the record it belongs to
  std::string record_hash;
  journal::Receipt receipt;
  // The link the run of `left_out_receipts` and then `receipt` extends: the
  // receipt hash of the receipt line before it (of its tenant), or, at the
  // start of the chain or of a run after one that retention removed, empty
  // or that run's last hash. Absent in a line that does not say.
  std::optional<std::string> previous_receipt_hash;
  // The receipts the sidecar leaves out that stand in the chain directly
  // before `receipt`, since the receipt line before it, in chain order.
  std::vector<journal::Receipt> left_out_receipts;
};

// A whole sidecar, lines in file order.
struct File {
  Header header;
  std::vector<RecordLine> records;
  std::vector<ReceiptLine> receipts;
};

const base::json::RecordCodec<Header>& JsonCodec(const Header*);
const base::json::RecordCodec<RecordLine>& JsonCodec(const RecordLine*);
const base::json::RecordCodec<ReceiptLine>& JsonCodec(const ReceiptLine*);

// The header line WriteRecords writes for `header` over `records` records.
Header WrittenHeader(const Header& header, size_t records);

// Writes a sidecar to `out`. The header's type, schema and binds are always
// "header", "tevu.records/v1" and "tevu.export/v1"; log_id and tenant_id are
// the caller's, entry_count too unless it is 0, which becomes the number of
// records. `receipts` are the tenant's whole receipt chain in order.
// Execution-control receipts, receipts without a record hash or whose record
// is not in `recs`, and all but the last of several receipts of one record
// are left out; each written receipt's line carries those left out before it
// in the chain and the link their run extends (ReceiptLine). Receipt lines
// are written in chain order, each as soon after its record's line as that
// order allows. A record without a record hash stops the write with
// "evidencepack: record sequence %d has no record_hash"; an encoding or
// stream error is returned as it is.
[[nodiscard]] base::Result<void> WriteRecords(std::ostream& out, const Header& header,
                                              std::span<const journal::AuditRecord> recs,
                                              std::span<const journal::Receipt> receipts);
[[nodiscard]] base::Result<void> WriteRecords(std::ostream& out, const Header& header,
                                              const journal::Chain<journal::AuditRecord>& recs,
                                              const journal::Chain<journal::Receipt>& receipts);

// Writes the same content to `path` by whole-file replacement: the directory
// (and its parents) is created with mode 0755, the content goes to a new
// temporary file "records-<random>.tmp" beside the target (mode 0600), which
// is flushed, closed and renamed over the target. On any failure the target
// is left as it was and no temporary file remains. Every step goes through
// `fs`.
[[nodiscard]] base::Result<void> WriteRecordsFile(std::string_view path, const Header& header,
                                                  std::span<const journal::AuditRecord> recs,
                                                  std::span<const journal::Receipt> receipts,
                                                  fsutil::FileSystem& fs);

// WriteRecordsFile that also returns the lower-case hex SHA-256 of the bytes
// it put in place, hashed as they were written (on a thread of its own, one
// buffer behind the writer) rather than read back. A `beside_flush` that is
// set runs on a thread of its own beside the file's flush, once every line
// was written: `recs` and `receipts` are not read from then on, so it may
// release them. It is not run when the lines could not all be written.
[[nodiscard]] base::Result<std::string> WriteRecordsFileHashed(
    std::string_view path, const Header& header, std::span<const journal::AuditRecord> recs,
    std::span<const journal::Receipt> receipts, fsutil::FileSystem& fs,
    const std::function<void()>& beside_flush = {});
[[nodiscard]] base::Result<std::string> WriteRecordsFileHashed(
    std::string_view path, const Header& header, const journal::Chain<journal::AuditRecord>& recs,
    const journal::Chain<journal::Receipt>& receipts, fsutil::FileSystem& fs,
    const std::function<void()>& beside_flush = {});

// Reads the sidecar at `path` through `fs`; an open failure is returned as it
// is.
[[nodiscard]] base::Result<File> LoadRecords(std::string_view path, fsutil::FileSystem& fs);

// Reads a sidecar from a stream, line by line through a bounded buffer (CR
// before LF dropped, blank lines after the header skipped). Failures:
// "evidencepack: read records: %w" (a line longer than kMaxRecordsLine, a
// read error), "evidencepack: records file is empty", "evidencepack: first
// line is not a records header: %w", "evidencepack: first line is a %q line,
// not a header", "evidencepack: unsupported records schema %q, want %q",
// "evidencepack: records sidecar binds %q, want %q", "evidencepack: sidecar
// line is not JSON: %w", "evidencepack: decode record line: %w",
// "evidencepack: decode receipt line: %w", "evidencepack: unknown sidecar
// line type %q". Nothing partial is returned with an error.
[[nodiscard]] base::Result<File> LoadRecordsReader(std::istream& in);

}  // namespace tevu::evidencepack

#endif  // TEVU_INTERNAL_EVIDENCEPACK_RECORDS_H_
