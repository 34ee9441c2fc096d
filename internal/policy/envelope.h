// The signed policy bundle envelope "tevu.policy-bundle/v1": the file form of
// a compiled rule list under a monotonic version, signed with an Ed25519 key.
//
//   Result<Envelope> env = SignBundle(rules, 7, now, signer);
//   Result<void> w = WriteEnvelope(path, *env);          // atomic, under path's lock
//   Result<Envelope> read = LoadEnvelope(path);
//   Result<void> ok = VerifyEnvelope(&*read, &keys, Accepted{6, hash6});
//   if (!ok) { const Refusal* r = AsRefusal(ok.error()); ... r->check ... }
//   Result<Bundle> b = read->Compile();
//
// Every refusal is an error carrying a Refusal (its check name and detail)
// that wraps one of ErrBundleMalformed, ErrBundleUnknownKey,
// ErrBundleSignature or ErrBundleRollback. Reading, compiling, signing and
// writing failures are plain errors wrapping their cause.
#ifndef TEVU_INTERNAL_POLICY_ENVELOPE_H_
#define TEVU_INTERNAL_POLICY_ENVELOPE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/policy/bundle.h"
#include "internal/policy/decision.h"
#include "internal/signing/signing.h"
#include "internal/types/codec_fwd.h"

namespace tevu::policy {

inline constexpr std::string_view kEnvelopeSchema = "tevu.policy-bundle/v1";
inline constexpr std::string_view kBundleAlgorithm = "ed25519";

// Check names of refusals.
inline constexpr std::string_view kCheckMalformed = "malformed envelope";
inline constexpr std::string_view kCheckUnknownKey = "unknown key id";
inline constexpr std::string_view kCheckSignature = "bad signature";
inline constexpr std::string_view kCheckRollback = "rollback";

struct Envelope {
  std::string schema;
  uint64_t version = 0;
  std::string bundle_id;
  base::Time issued_at;
  std::string engine_version;
  std::vector<Rule> rules;  // compiled, sorted
  std::string key_id;
  std::string algorithm;
  std::string signature;  // standard padded base64; omitted when empty

  // The signed bytes: the canonical JSON of a copy with `signature` emptied.
  [[nodiscard]] base::Result<std::string> Payload() const;
  // Lower-case hex SHA-256 of Payload().
  [[nodiscard]] base::Result<std::string> ContentHash() const;
  // Sets key_id, algorithm and signature from `signer` (nullptr refused).
  [[nodiscard]] base::Result<void> Seal(const signing::Signer* signer);
  // The bundle the rules compile to, checked against bundle_id and
  // engine_version. Proves nothing about the signature.
  [[nodiscard]] base::Result<Bundle> Compile() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

const base::json::RecordCodec<Envelope>& JsonCodec(const Envelope*);

// A version already accepted with the content hash of its artifact; the zero
// value means nothing has been accepted.
struct Accepted {
  uint64_t version = 0;
  std::string hash;
};

// The payload of every refusal; its error's message is
// "policy: bundle refused (CHECK): DETAIL" and it wraps `err`.
struct Refusal : base::ErrorPayload {
  std::string check;
  std::string detail;
  base::Error err;
  Refusal(std::string c, std::string d, base::Error e)
      : check(std::move(c)), detail(std::move(d)), err(std::move(e)) {}
};

// A refusal error.
base::Error NewRefusal(std::string_view check, std::string detail, const base::Error& sentinel);
// The Refusal inside `err`, or nullptr.
const Refusal* AsRefusal(const base::Error& err);

// Compiles `rules`, fills a new envelope at `version` issued at `issued_at`
// (converted to UTC) and seals it with `signer`.
[[nodiscard]] base::Result<Envelope> SignBundle(const std::vector<Rule>& rules, uint64_t version,
                                                base::Time issued_at,
                                                const signing::Signer* signer);

// Shape, key, signature and rollback checks against `keys` and `prior`; the
// first refusal is returned. A null `env` or `keys` is refused.
[[nodiscard]] base::Result<void> VerifyEnvelope(const Envelope* env, const signing::KeyStore* keys,
                                                const Accepted& prior);

// VerifyEnvelope with no prior, then a version not strictly greater than
// `current_version` is refused as a rollback.
[[nodiscard]] base::Result<void> VerifyEnvelopeNotStale(const Envelope* env,
                                                        const signing::KeyStore* keys,
                                                        uint64_t current_version);

// Reads and strictly parses the file at `path`.
[[nodiscard]] base::Result<Envelope> LoadEnvelope(std::string_view path, fsutil::FileSystem& fs);
// Strictly parses one JSON value (unknown keys refused), then only white space.
[[nodiscard]] base::Result<Envelope> ParseEnvelope(std::string_view bytes);
// The canonical JSON of the whole envelope and one newline.
[[nodiscard]] base::Result<std::string> MarshalEnvelope(const Envelope* env);

// Replaces the envelope file atomically under its lock file. The path is
// first resolved to its canonical form (absolute, symbolic links resolved),
// and both the lock ("CANONICAL.lock") and the replacement use that form, so
// writers that spell the path differently exclude each other and a symbolic
// link at `path` keeps pointing at the new content. A busy lock fails at once
// wrapping ErrAdminConflict().
[[nodiscard]] base::Result<void> WriteEnvelope(std::string_view path, const Envelope& env,
                                               fsutil::FileSystem& fs);

namespace internal_envelope {

// The largest bundle file read: a signed rule set is far smaller, and a
// larger file is refused rather than read whole.
inline constexpr size_t kMaxBundleFileBytes = size_t{64} << 20;

// The absolute path with its symbolic links resolved through `fs`; for a
// file that does not exist yet, its directory resolved and the base name
// appended. A symbolic link that names nothing is refused (ErrNotExist).
[[nodiscard]] base::Result<std::string> CanonicalBundlePath(std::string_view path,
                                                            fsutil::FileSystem& fs);
// Opens or creates CANONICAL + ".lock" on `fs` and takes its lock without
// waiting; the returned file holds the lock until it is closed.
[[nodiscard]] base::Result<std::unique_ptr<fsutil::File>> LockBundlePath(std::string_view canonical,
                                                                         fsutil::FileSystem& fs);
// Replaces the file at `path` while the caller holds its lock.
[[nodiscard]] base::Result<void> WriteEnvelopeLocked(std::string_view path, const Envelope& env,
                                                     fsutil::FileSystem& fs);

}  // namespace internal_envelope

}  // namespace tevu::policy

#endif  // TEVU_INTERNAL_POLICY_ENVELOPE_H_
