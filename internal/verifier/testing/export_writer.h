// A writer of transparency-log exports for tests. It builds every byte of the
// format itself (leaf preimages, chain links, the Merkle tree, head payloads)
// from hand-written JSON text, sharing no code with the reader or the
// verifier, so that the verifier is tested against exports made the way an
// outside ledger service makes them.
#ifndef TEVU_INTERNAL_VERIFIER_TESTING_EXPORT_WRITER_H_
#define TEVU_INTERNAL_VERIFIER_TESTING_EXPORT_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevu::verifier::testing {

struct GenTombstone {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string reason = "retention window elapsed";
  std::string authorised_by = "ops@acme";
  std::string policy_id = "ret-90d";
  std::string removed_at = "2026-03-05T00:00:00Z";
};

struct GenEntry {
  uint64_t sequence = 0;
  std::string amount = "12.5";  // JSON number text, canonical form
  bool allowed = true;
  std::string occurred_at = "2026-03-01T10:00:00Z";  // canonical time text
  std::optional<GenTombstone> tombstone;
  // What a sealed record publishes; the defaults are derived from the
  // sequence ("int-N", "g-N" and the hash of "record-N").
  std::optional<std::string> intent_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> record_hash;
};

struct GenWitness {
  std::string id;
  std::string seed;    // 32 bytes
  bool forge = false;  // sign other bytes than the head payload
};

struct GenAnchor {
  uint64_t tree_size = 0;  // prefix of the entries the head covers
  std::vector<GenWitness> witnesses;
  bool noop_timestamp = false;
  // An RFC 3161 response (base64 DER) and the time stated beside it.
  std::string timestamp_token;
  std::string timestamp_time;
};

struct GenSpec {
  std::string tenant = "acme";
  std::string log_seed;  // 32 bytes
  std::vector<GenEntry> entries;
  std::vector<GenAnchor> anchors;
  bool embed_key = true;
  bool pre_anchor = false;
};

// The seed of the log key and of witnesses used throughout the tests.
std::string Seed(char fill);
// Lower-case hex of the Ed25519 public key of a 32-byte seed.
std::string PublicKeyHex(const std::string& seed);
// Entries 1..n, each with default content.
std::vector<GenEntry> Entries(uint64_t n);

// The export text: a header line, the entry lines, the anchor lines.
std::string BuildExport(const GenSpec& spec);

// One file that carries two histories: each line of `exact` followed by the
// members of the same line of `shadow` with every key in upper case (and
// "amount_usd" spelled "amount_u\u017fd", which folds to it). A reader that
// matches keys exactly sees `exact`; one that folds case and lets the last
// value win sees `shadow`. Both exports must have the same line layout.
std::string WithCaseTwins(const std::string& exact, const std::string& shadow);

}  // namespace tevu::verifier::testing

#endif  // TEVU_INTERNAL_VERIFIER_TESTING_EXPORT_WRITER_H_
