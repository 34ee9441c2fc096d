// The record every export line is decoded into, and the two decoders of a
// line: the fast scanner and the exact one. Not part of the package's
// surface; export.cc and the tests include it.
#ifndef TEVU_INTERNAL_VERIFIER_INTERNAL_LINE_H_
#define TEVU_INTERNAL_VERIFIER_INTERNAL_LINE_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/hash/logid.h"
#include "internal/hash/merkle.h"
#include "internal/verifier/export.h"

namespace tevu::verifier::internal {

// Every line is decoded into this one record; the fields a line type does not
// use are ignored for that line.
struct ExportLine {
  std::string type;
  std::string tenant_id;
  uint64_t sequence = 0;
  std::string record_hash;
  std::string intent_id;
  std::string actor_id;
  std::string capability;
  int64_t tier = 0;
  bool allowed = false;
  std::string grant_id;
  double amount_usd = 0;
  base::Time occurred_at;
  base::Time linked_at;
  std::optional<TombstoneView> tombstone;
  std::string chain_hash;
  std::string leaf;
  std::string schema;
  std::string log_id;
  base::Time exported_at;
  uint64_t entry_count = 0;
  std::optional<hash::TreeHead> head;
  std::string public_key;
  bool pre_anchor = false;
  std::string key_id;
  std::string algorithm;
  std::optional<TimestampView> timestamp;
  std::vector<WitnessView> witnesses;
};
const base::json::RecordCodec<ExportLine>& JsonCodec(const ExportLine*);

// Which decoders a line goes through.
enum class LineDecoders : uint8_t {
  kFastThenExact,  // the fast scanner, and the exact decoder for what it leaves
  kExactOnly,
};

// Decodes one trimmed line. The exact decoder's value, refusal and message
// are the ones that count: the fast scanner takes only lines it reads whole
// to the same value, and leaves every other line to the exact decoder.
[[nodiscard]] base::Result<ExportLine> DecodeLine(
    std::string_view line, LineDecoders decoders = LineDecoders::kFastThenExact);

// Preimage written over `out`, whose storage is reused.
[[nodiscard]] base::Result<void> PreimageTo(const EntryView& entry, std::string& out);

// The entry's preimage through the JSON encoder and the canonical writer's
// re-read of its text: the bytes Preimage must give.
[[nodiscard]] base::Result<std::string> EncodedPreimage(const EntryView& entry);

// An export in memory read as ParseExport reads it, through `decoders`.
[[nodiscard]] base::Result<ExportFile> ParseExportUsing(std::string_view text,
                                                        LineDecoders decoders);

// The fast scanner alone: true when it took the line whole into `out` (a
// fresh record); false leaves the line, and `out`, to the exact decoder.
// Always false where the build has no fast scanner.
bool ScanLine(std::string_view line, ExportLine& out);

// The chain and tree digests of one entry, computed ahead of its turn.
struct EntryDigests {
  std::string preimage;                           // Preimage of the entry
  base::Result<void> preimage_made = base::Ok();  // or why it has none
  std::string leaf;                               // empty when it has none
  hash::MerkleLevels::Node leaf_digest{};
  std::string link;  // the entry's chain link from the entry before it
  bool has_link = false;
};

// A visitor that digests entries ahead of their delivery, on the reader's
// threads. Digest receives runs of consecutive entries in file order (any
// run, on any thread, several at once, so it must touch only its own
// arguments); each entry then reaches OnDigestedEntry, in file order on the
// reading thread, with what Digest left for it, in place of OnEntry. The
// first entry of a run has no entry before it there: its link is the
// receiver's to compute.
class DigestingVisitor : public ExportVisitor {
 public:
  virtual void Digest(std::span<const EntryView> run, std::span<EntryDigests> out) const = 0;
  virtual void OnDigestedEntry(EntryView& entry, EntryDigests& digests) = 0;
};

// VisitExport and VisitExportReader for a digesting visitor, the file read
// through `fs`.
[[nodiscard]] base::Result<void> VisitExportDigesting(std::string_view path,
                                                      DigestingVisitor& visitor,
                                                      fsutil::FileSystem& fs);
[[nodiscard]] base::Result<void> VisitExportReaderDigesting(std::istream& in,
                                                            DigestingVisitor& visitor);

}  // namespace tevu::verifier::internal

#endif  // TEVU_INTERNAL_VERIFIER_INTERNAL_LINE_H_
