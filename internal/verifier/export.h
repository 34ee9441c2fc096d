// The transparency-log export "tevu.export/v1": one header line, entry lines
// and anchor lines, each a JSON object with a "type" discriminator. The
// reader checks line structure only; every semantic check belongs to the
// verifier (verify.h).
//
//   Result<ExportFile> f = verifier::LoadExport("acme.jsonl");
//   Result<std::string> leaf = verifier::RecomputeLeaf(f->entries[0]);
//   Result<std::string> key = verifier::ParsePublicKey("ed25519:" + hex);
//
// Everything here is pure; the reader keeps nothing between calls.
#ifndef TEVU_INTERNAL_VERIFIER_EXPORT_H_
#define TEVU_INTERNAL_VERIFIER_EXPORT_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/bytes.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/hash/logid.h"

namespace tevu::base::json {
template <typename T>
class RecordCodec;
}  // namespace tevu::base::json

namespace tevu::verifier {

inline constexpr std::string_view kExportSchema = "tevu.export/v1";

// "verifier: malformed export": every refusal of the reader wraps it.
const base::Error& ErrMalformed();

// A retention removal recorded on an entry.
struct TombstoneView {
  uint64_t from_sequence = 0;
  uint64_t to_sequence = 0;  // inclusive
  std::string reason;
  std::string authorised_by;
  std::string policy_id;
  uint64_t record_count = 0;
  uint64_t receipt_count = 0;
  base::Time removed_at;
};
const base::json::RecordCodec<TombstoneView>& JsonCodec(const TombstoneView*);

// One published journal entry.
struct EntryView {
  std::string tenant_id;
  uint64_t sequence = 0;
  std::string record_hash;
  std::string intent_id;
  std::string actor_id;
  std::string capability;
  int64_t tier = 0;  // the risk tier's position; the reader does not limit it
  bool allowed = false;
  std::string grant_id;
  double amount_usd = 0;
  base::Time occurred_at;
  base::Time linked_at;
  std::optional<TombstoneView> tombstone;
  std::string chain_hash;
  std::string leaf;
};

// An anchor's external timestamp.
struct TimestampView {
  std::string authority;
  std::string digest;  // lower-case hex SHA-256 of the anchor head's payload
  base::Time time;
  base::Bytes token;  // DER of an RFC 3161 TimeStampResp
  bool noop = false;
  std::string verified;
};
const base::json::RecordCodec<TimestampView>& JsonCodec(const TimestampView*);

// A witness countersignature of an anchor head.
struct WitnessView {
  std::string witness_id;
  base::Bytes public_key;
  base::Bytes signature;  // empty: no countersignature
  base::Time signed_at;
  std::string key_holder;
};
const base::json::RecordCodec<WitnessView>& JsonCodec(const WitnessView*);

struct AnchorView {
  hash::TreeHead head;  // the zero head when the line has none
  std::string key_id;
  std::string algorithm;
  std::optional<TimestampView> timestamp;
  std::vector<WitnessView> witnesses;
};

struct HeaderView {
  std::string schema;
  std::string log_id;
  std::string tenant_id;
  base::Time exported_at;
  uint64_t entry_count = 0;
  hash::TreeHead head;  // the final published head
  std::string public_key;
  bool pre_anchor = false;
};

// A whole export, owned by the caller.
struct ExportFile {
  std::string path;  // the file name when read from a file
  HeaderView header;
  std::vector<EntryView> entries;   // file order
  std::vector<AnchorView> anchors;  // file order
};

// Receives an export's lines as the reader meets them: the header first,
// then entries and anchors in file order. Lines before the header are not
// delivered; such an export is refused in any case.
class ExportVisitor {
 public:
  virtual ~ExportVisitor() = default;
  virtual void OnHeader(HeaderView header) = 0;
  virtual void OnEntry(EntryView entry) = 0;
  virtual void OnAnchor(AnchorView anchor) = 0;
};

// Read the export at `path`, or a stream, line by line into `visitor`,
// holding a bounded window of lines at a time, with the refusals of
// LoadExport and LoadExportReader. The visitor is called on the calling
// thread, in file order. After a refusal the visitor has seen the lines
// before it.
[[nodiscard]] base::Result<void> VisitExport(std::string_view path, ExportVisitor& visitor);
[[nodiscard]] base::Result<void> VisitExportReader(std::istream& in, ExportVisitor& visitor);

// Reads the export at `path` through `fs`. An open failure is "verifier:
// open export: %w" wrapping the system's error; a read failure is
// LoadExportReader's error.
[[nodiscard]] base::Result<ExportFile> LoadExport(std::string_view path, fsutil::FileSystem& fs);

// Reads a whole stream. Every refusal wraps ErrMalformed() and names the
// physical line (counted from 1, blank lines included) where one applies.
// Nothing partial is returned with an error.
[[nodiscard]] base::Result<ExportFile> LoadExportReader(std::istream& in);

// The same over text already in memory.
[[nodiscard]] base::Result<ExportFile> ParseExport(std::string_view text);

// The canonical bytes of the entry's leaf preimage: every field but
// chain_hash and leaf.
[[nodiscard]] base::Result<std::string> Preimage(const EntryView& entry);

// The entry's leaf: 64 lower-case hex digits of SHA-256 over Preimage.
// Failure: "verifier: canonicalise entry %d: %w" (sequence, cause).
[[nodiscard]] base::Result<std::string> RecomputeLeaf(const EntryView& entry);

// An Ed25519 public key in text: hex (either case), padded or unpadded
// standard base64, optionally behind "ed25519:", surrounding white space
// trimmed. Refusal: "verifier: not a 32-byte hex or base64 Ed25519 public key".
[[nodiscard]] base::Result<std::string> ParsePublicKey(std::string_view text);

// A 32-byte Ed25519 seed in hex or base64. Refusal: "verifier: not a 32-byte
// hex or base64 Ed25519 seed".
[[nodiscard]] base::Result<std::string> ParseSeed(std::string_view text);

}  // namespace tevu::verifier

#endif  // TEVU_INTERNAL_VERIFIER_EXPORT_H_
