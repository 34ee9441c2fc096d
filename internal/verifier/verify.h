// Offline verification of a transparency-log export: the header, the log key
// and its source, the hash chain and every leaf, the Merkle root against the
// signed final head, the head's log id and signature, sequence gaps against
// tombstones, anchors with their timestamps and witness countersignatures,
// and how much of that evidence is independent of the system.
//
//   verifier::VerifyOptions opts{.trusted_witness_keys = trust};
//   verifier::VerifyResult r = verifier::VerifyExportWithOptions(path, key, opts);
//   if (r.ok) ...   // every problem is a line of r->errors or r->warnings
//
// Verification is a pure computation over its inputs; calls share nothing.
#ifndef TEVU_INTERNAL_VERIFIER_VERIFY_H_
#define TEVU_INTERNAL_VERIFIER_VERIFY_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/hash/logid.h"
#include "internal/hash/merkle.h"
#include "internal/verifier/export.h"
#include "internal/verifier/timestamp.h"

namespace tevu::verifier {

// Sentinels.
const base::Error& ErrEmptyLog();     // "verifier: no entries to verify"
const base::Error& ErrNoPublicKey();  // "verifier: no public key supplied"
const base::Error& ErrChain();        // "verifier: hash chain does not verify"
const base::Error& ErrRoot();         // "verifier: merkle root does not match the signed tree head"
const base::Error&
ErrSignature();  // "verifier: signature does not verify under the supplied public key"
const base::Error&
ErrKeyMismatch();  // "verifier: supplied public key does not match the key in the export"
const base::Error& ErrLegacyHead();  // "verifier: tree head predates log ids (empty log_id)"
const base::Error&
ErrLogIDMismatch();  // "verifier: tree head log_id does not match the export's tenant"

// The signature algorithm of every head; an anchor that declares another is
// refused.
inline constexpr std::string_view kAnchorAlgorithm = "ed25519";

struct VerifyOptions {
  // Witness id to 32-byte Ed25519 key, obtained out of band. With any, a
  // witness entry that lacks its id or its signature fails verification;
  // without, it is a warning.
  std::map<std::string, std::string> trusted_witness_keys;
  // Trusted time-stamping-authority roots; none when absent.
  const TSARoots* tsa_roots = nullptr;
  // Fail an export without an independent witness or timestamp.
  bool require_independent = false;
};

// One sequence range removed under retention and named by a tombstone.
struct GapView {
  uint64_t from_sequence = 0;
  uint64_t to_sequence = 0;
  uint64_t tombstone_sequence = 0;
  std::string reason;
  std::string authorised_by;
  std::string policy_id;
  base::Time removed_at;
};
const base::json::RecordCodec<GapView>& JsonCodec(const GapView*);

// The verification document. Its JSON keys are the snake_case field names.
struct VerifyResult {
  std::string path;
  bool ok = false;
  std::string schema;
  std::string log_id;
  std::string tenant_id;
  base::Time exported_at;
  int64_t entry_count = 0;
  uint64_t declared_entry_count = 0;
  uint64_t first_sequence = 0;
  uint64_t last_sequence = 0;
  uint64_t head_index = 0;
  uint64_t head_tree_size = 0;
  std::string head_root;
  base::Time head_signed_at;
  std::string recomputed_root;
  bool chain_ok = false;
  bool root_ok = false;
  bool signature_ok = false;
  std::string key_source;  // "supplied", "embedded" or empty
  std::string public_key_hex;
  int64_t anchor_count = 0;
  bool anchors_ok = false;
  int64_t anchors_verified = 0;
  int64_t timestamps_checked = 0;
  int64_t timestamps_independent = 0;
  int64_t witnesses_verified = 0;
  int64_t independent_witnesses = 0;
  bool gapped = false;
  std::vector<GapView> gaps;
  int64_t tombstones_checked = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;

  // Appends an error line: at most 25 lines, then "... further errors
  // truncated", then nothing.
  void AddError(std::string line);
};
const base::json::RecordCodec<VerifyResult>& JsonCodec(const VerifyResult*);

// Verifies the export at `path`. When it cannot be opened: a result with
// path set, ok false and the system's error text as its one error, and
// *open_error (when given) set to "verifier: open export: %w". Every other
// problem, a malformed export included, is a line of the result. The export
// is read through `fs`.
VerifyResult VerifyExportWithOptions(std::string_view path, std::string_view pub_key,
                                     const VerifyOptions& opts,
                                     std::optional<base::Error>* open_error,
                                     fsutil::FileSystem& fs);

// Verifies a stream. A malformed stream gives a result whose only content is
// the loader's message as its one error.
VerifyResult VerifyExportReaderWithOptions(std::istream& in, std::string_view pub_key,
                                           const VerifyOptions& opts);

// Verifies an export already read. With `tree` given, and when every
// entry's leaf was recomputed, *tree receives the Merkle tree the
// verification built over those leaves in export order, sealed (as
// hash::MerkleLevels over the leaves RecomputeLeaf gives); otherwise it is
// left empty.
VerifyResult VerifyParsed(const ExportFile& file, std::string_view pub_key,
                          const VerifyOptions& opts,
                          std::optional<hash::MerkleLevels>* tree = nullptr);

// The bytes the log key signs, witnesses countersign and a timestamp covers:
// the canonical JSON of the head without its signature; empty when the head
// has no canonical form.
std::string HeadPayload(const hash::TreeHead& head);

// Ed25519 verification of the head's signature under a 32-byte key. Errors
// wrap ErrSignature(): "%w: public key is %d bytes, want 32", "%w: signature
// is %d bytes, want 64", or ErrSignature() itself.
[[nodiscard]] base::Result<void> VerifyTreeHead(std::string_view pub_key,
                                                const hash::TreeHead& head);

}  // namespace tevu::verifier

#endif  // TEVU_INTERNAL_VERIFIER_VERIFY_H_
