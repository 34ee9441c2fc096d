/*
 * Signs, verifies, reads and writes the envelope that carries a rule list with its version and
 * bundle id. SignBundle compiles the rules, fills in the fields and lets Seal sign the canonical
 * JSON of everything except the signature; VerifyEnvelope rebuilds those bytes and judges shape,
 * key, signature and version in that order. Parsing does not verify, and verifying does not
 * compile: only Envelope::Compile ties the bundle id to the rules, so a caller needs all three
 * steps before evaluating. Writing replaces the file while holding a lock file beside it.
 */
#include "internal/policy/envelope.h"

#include <memory>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/canonical_path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/output_file.h"
#include "internal/fsutil/regular_file.h"
#include "internal/hash/canonical.h"

namespace tevu::policy {

using base::Error;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

// Only the signature is omitted when empty, which is how Payload gets a text without that key. Any
// other change to this table alters the signed bytes, and signatures made before it stop
// verifying.
const base::json::RecordCodec<Envelope>& JsonCodec(const Envelope*) {
  static const base::json::RecordCodec<Envelope> codec(
      "policy.Envelope", {
                             {"schema", &Envelope::schema},
                             {"version", &Envelope::version},
                             {"bundle_id", &Envelope::bundle_id},
                             {"issued_at", &Envelope::issued_at},
                             {"engine_version", &Envelope::engine_version},
                             {"rules", &Envelope::rules},
                             {"key_id", &Envelope::key_id},
                             {"algorithm", &Envelope::algorithm},
                             {"signature", &Envelope::signature, base::json::kOmitEmpty},
                         });
  return codec;
}

// The message is formatted before `detail` is moved into the Refusal; the other way round it would
// print an emptied string. The sentinel is also attached as a wrapped error, so a caller can test
// for it or read the Refusal to learn which check failed.
Error NewRefusal(std::string_view check, std::string detail, const Error& sentinel) {
  std::string message = Sprintf("policy: bundle refused (%s): %s", check, detail);
  return Error::Typed(std::move(message), Refusal(std::string(check), std::move(detail), sentinel),
                      {sentinel});
}

const Refusal* AsRefusal(const Error& err) { return base::As<Refusal>(err); }

namespace {

Error Malformed(std::string detail) {
  return NewRefusal(kCheckMalformed, std::move(detail), ErrBundleMalformed());
}

// Judges what can be told from the fields alone, before a key is looked up; the first failure
// decides. Version 0 is refused here as in SignBundle, so 1 is the lowest usable version.
Result<void> VerifyShape(const Envelope& env) {
  if (env.schema != kEnvelopeSchema) {
    return Malformed(Sprintf("schema %q, want %q", env.schema, kEnvelopeSchema));
  }
  if (env.version == 0) return Malformed("version 0 is not a monotonic version");
  if (env.bundle_id.empty()) return Malformed("bundle id is empty");
  if (env.issued_at.IsZero()) return Malformed("issued-at is missing");
  if (env.engine_version != kEngineVersion) {
    return Malformed(
        Sprintf("engine version %q, this build evaluates %q", env.engine_version, kEngineVersion));
  }
  if (env.rules.empty()) return Malformed("the envelope carries no rules");
  if (env.key_id.empty() || env.algorithm.empty()) {
    return Malformed("key id and algorithm are required to verify a signature");
  }
  // Only one algorithm is accepted, so the envelope's own field cannot choose how it gets
  // verified.
  if (env.algorithm != kBundleAlgorithm) {
    return Malformed(Sprintf("algorithm %q is not supported for bundles (want %q)", env.algorithm,
                             kBundleAlgorithm));
  }
  return {};
}

// Finds the verifier for the envelope's key id. No store, a failed lookup and a key that is not
// held are all refused under the unknown-key check, with the detail telling them apart. The shared
// pointer keeps the verifier alive while the caller uses it.
Result<std::shared_ptr<const signing::Verifier>> ResolveKey(const Envelope& env,
                                                            const signing::KeyStore* keys) {
  if (keys == nullptr) {
    return NewRefusal(
        kCheckUnknownKey,
        Sprintf("no key store is configured, so key %q cannot be resolved", env.key_id),
        ErrBundleUnknownKey());
  }
  Result<signing::KeyLookup> found = keys->ByKeyID(nullptr, env.key_id);
  if (!found) {
    return NewRefusal(
        kCheckUnknownKey,
        Sprintf("the key store could not resolve key %q: %v", env.key_id, found.error().Message()),
        ErrBundleUnknownKey());
  }
  if (!found->found || found->verifier == nullptr) {
    return NewRefusal(kCheckUnknownKey,
                      Sprintf("key %q is not held by the key store (unknown key id, or its "
                              "verification window has closed)",
                              env.key_id),
                      ErrBundleUnknownKey());
  }
  // The key's own algorithm must agree with the one the envelope names, which VerifyShape has
  // already held to kBundleAlgorithm. A disagreement counts as a signature refusal, because the
  // key itself was found.
  const std::string algorithm = found->verifier->Algorithm();
  if (algorithm != env.algorithm) {
    return NewRefusal(kCheckSignature,
                      Sprintf("key %q verifies %s signatures and the envelope names %s", env.key_id,
                              algorithm, env.algorithm),
                      ErrBundleSignature());
  }
  return found->verifier;
}

}  // namespace

// Works on a copy so that the envelope keeps its signature. The key id and algorithm stay in the
// payload and are therefore covered by the signature.
Result<std::string> Envelope::Payload() const {
  Envelope unsigned_copy = *this;
  unsigned_copy.signature.clear();
  return hash::CanonicalJSON(unsigned_copy);
}

// Signing again with the same key leaves this hash unchanged, because the signature is not part of
// it; another key id changes it. It equals the hash VerifyEnvelope compares with Accepted::hash.
Result<std::string> Envelope::ContentHash() const {
  Result<std::string> p = Payload();
  if (!p) return std::move(p).error();
  return hash::SHA256Hex(*p);
}

// Signs the envelope in place. A missing signer, a bad key id or a wrong algorithm leaves it
// untouched; a later failure leaves the new key id and algorithm with an empty signature, never
// with the former one.
Result<void> Envelope::Seal(const signing::Signer* signer) {
  if (signer == nullptr) return Malformed("no signer configured");
  const std::string signer_key_id = signer->KeyID();
  if (auto v = signing::ValidateKeyID(signer_key_id); !v) {
    return Malformed(Sprintf("signer key id: %v", v.error().Message()));
  }
  const std::string signer_algorithm = signer->Algorithm();
  if (signer_algorithm != kBundleAlgorithm) {
    return Malformed(Sprintf("signer algorithm %q is not supported for bundles (want %q)",
                             signer_algorithm, kBundleAlgorithm));
  }
  // Both fields belong to the signed payload, so they must be set before Payload is called.
  key_id = signer_key_id;
  algorithm = signer_algorithm;
  signature.clear();
  Result<std::string> payload = Payload();
  if (!payload) return std::move(payload).error();
  Result<std::string> sig = signer->Sign(*payload);
  if (!sig) return Errorf("policy: sign bundle envelope: %w", sig.error());
  signature = base::encoding::Base64Encode(*sig);
  return {};
}

// Compiles the carried rules and checks that the envelope names them truthfully. The bundle id is
// derived from the rules, so a changed rule under the same id is refused here, while a different
// rule order is not, since compilation sorts.
Result<Bundle> Envelope::Compile() const {
  // The qualifier is needed: inside this member, plain Compile would find the member itself.
  Result<Bundle> b = policy::Compile(rules);
  if (!b) return Errorf("policy: compile bundle %s: %w", bundle_id, b.error());
  if (b->BundleID() != bundle_id) {
    return Malformed(Sprintf("bundle id %q does not name these rules; the rules compile to %q",
                             bundle_id, b->BundleID()));
  }
  // An empty engine version passes here, though VerifyShape refuses it.
  if (!engine_version.empty() && engine_version != b->Version()) {
    return Malformed(
        Sprintf("envelope engine version %q, rules compile for %q", engine_version, b->Version()));
  }
  return b;
}

// Builds a signed envelope from a plain rule list. Compiling first means that rules the engine
// would refuse are never signed. A null signer is refused later, by Seal.
Result<Envelope> SignBundle(const std::vector<Rule>& rules, uint64_t version, base::Time issued_at,
                            const signing::Signer* signer) {
  if (version == 0) return Malformed("bundle version 0 is not a monotonic version; start at 1");
  if (issued_at.IsZero()) return Malformed("issued-at is required");
  Result<Bundle> b = Compile(rules);
  if (!b) return std::move(b).error();
  Envelope env;
  env.schema = std::string(kEnvelopeSchema);
  env.version = version;
  env.bundle_id = b->BundleID();
  env.engine_version = b->Version();
  // Held in UTC so that one instant gives the same signed text whatever offset the caller used.
  env.issued_at = issued_at.UTC();
  // Takes the sorted rules from the bundle, not the caller's list, so the payload does not depend
  // on the order in which the rules were passed.
  env.rules = b->Rules();
  if (auto s = env.Seal(signer); !s) return std::move(s).error();
  return env;
}

// Returns success only when every check passes. The version is weighed after the signature, so an
// unsigned claim never counts as a rollback or an upgrade. Nothing is recorded here: the caller
// has to keep the accepted version and content hash and pass them as `prior` next time.
Result<void> VerifyEnvelope(const Envelope* env, const signing::KeyStore* keys,
                            const Accepted& prior) {
  if (env == nullptr) return Malformed("envelope is nil");
  if (auto s = VerifyShape(*env); !s) return s;
  Result<std::shared_ptr<const signing::Verifier>> verifier = ResolveKey(*env, keys);
  if (!verifier) return std::move(verifier).error();
  Result<std::string> sig = base::encoding::Base64Decode(env->signature);
  if (!sig) {
    return Malformed(Sprintf("signature is not base64: %v", sig.error().Message()));
  }
  // An absent signature decodes to no bytes and gets its own detail instead of the verifier's
  // error.
  if (sig->empty()) {
    return NewRefusal(kCheckSignature, "the envelope carries no signature", ErrBundleSignature());
  }
  Result<std::string> payload = env->Payload();
  if (!payload) return Malformed(Sprintf("canonicalise payload: %v", payload.error().Message()));
  if (auto v = (*verifier)->Verify(*payload, *sig); !v) {
    return NewRefusal(kCheckSignature, v.error().Message(), ErrBundleSignature());
  }
  const std::string content_hash = hash::SHA256Hex(*payload);
  // With version 5 accepted, version 4 is refused here.
  if (env->version < prior.version) {
    return NewRefusal(kCheckRollback,
                      Sprintf("version %d is lower than version %d, which this process has "
                              "already accepted",
                              env->version, prior.version),
                      ErrBundleRollback());
  }
  // The same version passes only with the same content, so loading an accepted file again works.
  // With version 5 and hash h accepted, 5 with h passes, 5 with another hash is refused, and 6
  // passes whatever its hash. An empty prior hash cannot prove equality, so it refuses as well.
  if (env->version == prior.version && (prior.hash.empty() || prior.hash != content_hash)) {
    return NewRefusal(kCheckRollback,
                      Sprintf("version %d is already accepted; a different artifact at that "
                              "version requires a higher version",
                              env->version),
                      ErrBundleRollback());
  }
  return {};
}

// The stricter form for callers that need a real step forward: with current version 5, even the
// identical envelope at 5 is refused and 6 is the first to pass. An empty Accepted is handed down,
// leaving the comparison with current_version to this function.
Result<void> VerifyEnvelopeNotStale(const Envelope* env, const signing::KeyStore* keys,
                                    uint64_t current_version) {
  if (auto v = VerifyEnvelope(env, keys, Accepted{}); !v) return v;
  if (env->version <= current_version) {
    return NewRefusal(kCheckRollback,
                      Sprintf("version %d is not strictly greater than the current version %d",
                              env->version, current_version),
                      ErrBundleRollback());
  }
  return {};
}

// Reads and parses only; the result still has to go through VerifyEnvelope.
Result<Envelope> LoadEnvelope(std::string_view path, fsutil::FileSystem& fs) {
  Result<std::string> data =
      fsutil::ReadFileAtMost(path, internal_envelope::kMaxBundleFileBytes, fs);
  if (!data) return Errorf("policy: read bundle %s: %w", path, data.error());
  // An oversized file gets its own error here instead of a parse error; a file of exactly the
  // limit passes.
  if (data->size() > internal_envelope::kMaxBundleFileBytes) {
    return Errorf("policy: read bundle %s: larger than %d bytes", path,
                  internal_envelope::kMaxBundleFileBytes);
  }
  return ParseEnvelope(*data);
}

Result<Envelope> ParseEnvelope(std::string_view bytes) {
  // The envelope is signed: a key named twice, or in two letter cases, would
  // let another reader take another rule under the same signature.
  constexpr base::json::RepeatedKeys kRefuse = base::json::RepeatedKeys::kRefuse;
  // Reads one JSON value and reports how many bytes it took, so what follows can be judged
  // separately below.
  Result<base::json::ParseResult> parsed = base::json::ParseNext(bytes, {}, kRefuse);
  if (!parsed) return Malformed(parsed.error().Message());
  Envelope env;
  // The decoder gets just the bytes of the parsed value, and the refusal of repeated keys is
  // passed again because it applies to this step too.
  if (auto d = base::json::DecodeInto(parsed->value, env, base::json::DecodeMode::kStrict,
                                      bytes.substr(0, parsed->consumed), kRefuse);
      !d) {
    return Malformed(d.error().Message());
  }
  // Only white space may follow, such as the newline MarshalEnvelope adds. A second value after
  // the first is refused, not ignored.
  for (size_t i = parsed->consumed; i < bytes.size(); ++i) {
    if (!base::json::IsSpace(static_cast<unsigned char>(bytes[i]))) {
      return Malformed("trailing data after the envelope");
    }
  }
  return env;
}

// Writes the canonical form, signature included, with a closing newline that ParseEnvelope
// accepts.
Result<std::string> MarshalEnvelope(const Envelope* env) {
  if (env == nullptr) return Malformed("envelope is nil");
  Result<std::string> c = hash::CanonicalJSON(*env);
  if (!c) return Errorf("policy: canonicalise envelope: %w", c.error());
  return *c + "\n";
}

namespace internal_envelope {

// Resolves the path to one spelling, so that writers who name the same file differently end up
// with the same lock file.
Result<std::string> CanonicalBundlePath(std::string_view path, fsutil::FileSystem& fs) {
  // A dangling symbolic link is not a missing file: writing through it would
  // create the file somewhere its spelling does not say, so it is refused.
  return fsutil::CanonicalPath(path, fs, fsutil::DanglingLink::kRefuse);
}

// Locks a neighbour of the bundle, "policy.json.lock" for "policy.json", and not the bundle
// itself: the write replaces that file, so a lock on it would stay with the replaced one. The lock
// lasts until the returned file is closed, and the lock file stays on disk. Any failure to take
// the lock is reported as ErrAdminConflict.
Result<std::unique_ptr<fsutil::File>> LockBundlePath(std::string_view canonical,
                                                     fsutil::FileSystem& fs) {
  const std::string lock_path = std::string(canonical) + ".lock";
  Result<std::unique_ptr<fsutil::File>> f = fs.OpenLockFile(lock_path);
  if (!f) return std::move(f).error();
  if (auto l = (*f)->LockExclusive(); !l) {
    (void)(*f)->Close();
    return Errorf("%w: another policy writer owns the startup artifact", ErrAdminConflict());
  }
  return f;
}

// The caller must already hold the lock from LockBundlePath for this path.
Result<void> WriteEnvelopeLocked(std::string_view path, const Envelope& env,
                                 fsutil::FileSystem& fs) {
  Result<std::string> bytes = MarshalEnvelope(&env);
  if (!bytes) return std::move(bytes).error();
  Result<void> r = fsutil::ReplaceFile(path, *bytes, {}, fs);
  if (r) return r;
  // Depends on every ReplaceFile failure carrying a ReplaceFailure, with the underlying error as
  // its first wrapped one. Both refer to the error inside `r`, which has to stay alive until the
  // return.
  const fsutil::ReplaceFailure* why = base::As<fsutil::ReplaceFailure>(r.error());
  const Error& cause = r.error().Unwrapped()[0];
  // Messages about the write, flush and close stages name the temporary file, as that is the file
  // being worked on; only the rename message names the bundle path.
  switch (why->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("policy: create temporary bundle file: %w", cause);
    case fsutil::ReplaceStage::kWrite:
    case fsutil::ReplaceStage::kChmod:
      return Errorf("policy: write bundle %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kSync:
      return Errorf("policy: flush bundle %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kClose:
      return Errorf("policy: close bundle %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kRename:
      return Errorf("policy: replace bundle %s: %w", path, cause);
    // A failed directory sync comes back as the bare cause, without a prefix, but still as an
    // error, so the caller does not take the write for complete.
    case fsutil::ReplaceStage::kSyncDir:
      break;
  }
  return cause;
}

}  // namespace internal_envelope

// Checks the target, resolves it, locks it and then writes, in that order, so a path that may not
// be written leaves no lock file behind.
Result<void> WriteEnvelope(std::string_view path, const Envelope& env, fsutil::FileSystem& fs) {
  // Judged before the lock file is made beside it: the bundle may only
  // replace a regular file, and the link it is named through is followed.
  if (Result<void> ok = fsutil::CheckOutputTarget(path, fs); !ok) return ok;
  Result<std::string> canonical = internal_envelope::CanonicalBundlePath(path, fs);
  if (!canonical) return std::move(canonical).error();
  // The target is checked again under its resolved name, because that is the path the lock and the
  // write use.
  if (Result<void> ok = fsutil::CheckOutputTarget(*canonical, fs); !ok) return ok;
  Result<std::unique_ptr<fsutil::File>> lock = internal_envelope::LockBundlePath(*canonical, fs);
  if (!lock) return std::move(lock).error();
  // Write at the resolved path, the same file the lock is named after.
  Result<void> w = internal_envelope::WriteEnvelopeLocked(*canonical, env, fs);
  (void)(*lock)->Close();
  // The write's own result is returned after the lock file is closed, so the lock is released on
  // failure as well.
  return w;
}

}  // namespace tevu::policy
