/*
 * Builds Ed25519 signers and verifiers, makes and checks key ids, and works out how long a retired
 * key still verifies. The ways to make a signer from a seed or a fresh key both end in
 * NewEd25519Signer, which checks the id and the key, so its rules hold for each of them. Signer
 * and verifier share one signature check and therefore give the same errors. Failures wrap a
 * sentinel where the input is at fault; a failing random source is reported without one.
 */
#include "internal/signing/signing.h"

#include <cstdint>

#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::signing {

using base::Error;
using base::Ok;
using base::Result;
using base::text::Errorf;

// Each sentinel is a function-local static, so it is ready whenever it is first called, even
// during static initialization of another source file, and each call returns the same object.
const Error& ErrNoActiveKey() {
  static const Error e = Error::New("signing: no active key");
  return e;
}

const Error& ErrBadSignature() {
  static const Error e = Error::New("signing: signature does not verify");
  return e;
}

const Error& ErrKeyPermissions() {
  static const Error e = Error::New("signing: key material permissions are too open");
  return e;
}

const Error& ErrMalformedKey() {
  static const Error e = Error::New("signing: malformed key");
  return e;
}

const Error& ErrInvalidKeyID() {
  static const Error e = Error::New("signing: invalid key id");
  return e;
}

namespace {

// Counted in bytes. The refusal text in ValidateKeyID spells out 128 by itself, so the two have to
// change together.
constexpr size_t kMaxKeyIDLength = 128;

Result<void> CheckSignature(std::string_view id, const base::crypto::Ed25519PublicKey* pub,
                            std::string_view message, std::string_view signature) {
  // The length is tested before the key, so a verifier without a key still reports a wrong length
  // as such.
  if (signature.size() != base::crypto::kEd25519SignatureSize) {
    return Errorf("%w: key %q: signature is %d bytes, want %d", ErrBadSignature(), id,
                  signature.size(), base::crypto::kEd25519SignatureSize);
  }
  // A missing key and a failed check give the same error. The null test must stand first, because
  // Verify is called through the pointer.
  if (pub == nullptr || !pub->Verify(message, signature)) {
    return Errorf("%w: key %q", ErrBadSignature(), id);
  }
  return Ok();
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse letters such as é,
// which a wide character test might accept.
bool KeyIDChar(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' ||
         r == '_' || r == '-';
}

}  // namespace

// ---------------------------------------------------------------------------
// Ed25519Verifier and Ed25519Signer

std::string Ed25519Verifier::PublicKey() const { return pub_ ? pub_->Bytes() : std::string(); }

Result<void> Ed25519Verifier::Verify(std::string_view message, std::string_view signature) const {
  // An empty optional must not be dereferenced, so it is handed over as a null pointer, which
  // CheckSignature refuses.
  return CheckSignature(id_, pub_ ? &*pub_ : nullptr, message, signature);
}

std::string Ed25519Signer::SeedHex() const {
  std::string seed = key_.Seed();
  std::string hex = base::encoding::HexEncode(seed);
  // The raw seed copy is wiped once it has been encoded. The returned hex is just as secret, and
  // wiping it is left to the caller.
  base::crypto::SecureZero(seed);
  return hex;
}

Result<std::string> Ed25519Signer::Sign(std::string_view message) const {
  return key_.Sign(message);
}

Ed25519Verifier Ed25519Signer::Verifier() const { return Ed25519Verifier(id_, key_.Public()); }

Result<void> Ed25519Signer::Verify(std::string_view message, std::string_view signature) const {
  // The public half is held in a local because CheckSignature takes a pointer, which must stay
  // valid through the call.
  base::crypto::Ed25519PublicKey pub = key_.Public();
  return CheckSignature(id_, &pub, message, signature);
}

Result<Ed25519Signer> NewEd25519Signer(std::string_view id, std::string_view priv) {
  if (auto valid = ValidateKeyID(id); !valid) return valid.error();
  if (priv.size() != base::crypto::kEd25519PrivateKeySize) {
    return Errorf("%w: ed25519 private key is %d bytes, want %d", ErrMalformedKey(), priv.size(),
                  base::crypto::kEd25519PrivateKeySize);
  }
  auto key = base::crypto::Ed25519PrivateKey::FromPrivateKey(priv);
  if (!key) {
    // The mismatch gets its own wording; another cause is wrapped as well, so callers can test for
    // either ErrMalformedKey() or the underlying error.
    if (base::Is(key.error(), base::crypto::ErrEd25519KeyMismatch())) {
      return Errorf("%w: ed25519 private key's public half does not match its seed",
                    ErrMalformedKey());
    }
    return Errorf("%w: %w", ErrMalformedKey(), key.error());
  }
  return Ed25519Signer(std::string(id), std::move(*key));
}

Result<Ed25519Signer> GenerateEd25519Signer(std::string_view id) {
  auto key = base::crypto::Ed25519PrivateKey::Generate();
  if (!key) return Errorf("signing: generate ed25519 key: %w", key.error());
  // The new key goes through its 64-byte form so that NewEd25519Signer applies the same checks as
  // for a supplied key. That function reads the buffer through a view, so the wipe has to follow
  // the call; with no return in between, it also runs when the id is refused.
  std::string priv = key->PrivateKey();
  auto signer = NewEd25519Signer(id, priv);
  base::crypto::SecureZero(priv);
  return signer;
}

Result<Ed25519Signer> NewEd25519SignerFromSeed(std::string_view id, std::string_view seed) {
  if (seed.size() != base::crypto::kEd25519SeedSize) {
    return Errorf("%w: ed25519 seed is %d bytes, want %d", ErrMalformedKey(), seed.size(),
                  base::crypto::kEd25519SeedSize);
  }
  auto priv = base::crypto::Ed25519PrivateKeyFromSeed(seed);
  if (!priv) return Errorf("%w: %w", ErrMalformedKey(), priv.error());
  auto signer = NewEd25519Signer(id, *priv);
  // Wiped after the signer was built from it, whether or not that succeeded.
  base::crypto::SecureZero(*priv);
  return signer;
}

Result<Ed25519Verifier> NewEd25519Verifier(std::string_view id, std::string_view pub) {
  if (auto valid = ValidateKeyID(id); !valid) return valid.error();
  if (pub.size() != base::crypto::kEd25519PublicKeySize) {
    return Errorf("%w: ed25519 public key is %d bytes, want %d", ErrMalformedKey(), pub.size(),
                  base::crypto::kEd25519PublicKeySize);
  }
  auto key = base::crypto::Ed25519PublicKey::FromBytes(pub);
  if (!key) return Errorf("%w: %w", ErrMalformedKey(), key.error());
  return Ed25519Verifier(std::string(id), std::move(*key));
}

// ---------------------------------------------------------------------------
// Key ids

Result<std::string> NewKeyID(base::Time now) {
  auto random = base::crypto::RandomBytes(4);
  if (!random) return Errorf("signing: generate key id: %w", random.error());
  // The fields must be read from the UTC value, since the id ends its time with a literal Z. For
  // example, 16:05:02 at +02:00 becomes T140502Z.
  base::Time t = now.UTC();
  return base::text::Sprintf("k%04d%02d%02dT%02d%02d%02dZ-%s", t.Year(), t.Month(), t.Day(),
                             t.Hour(), t.Minute(), t.Second(), base::encoding::HexEncode(*random));
}

Result<void> ValidateKeyID(std::string_view id) {
  if (id.empty()) return Errorf("%w: key id is empty", ErrInvalidKeyID());
  // Dots are allowed characters, so the loop below would accept both names; they need this test of
  // their own.
  if (id == "." || id == "..") return Errorf("%w: %q does not name a key", ErrInvalidKeyID(), id);
  if (id.size() > kMaxKeyIDLength) {
    return Errorf("%w: key id is %d characters, want at most 128", ErrInvalidKeyID(), id.size());
  }
  std::string_view rest = id;
  while (!rest.empty()) {
    // Decoding whole characters lets the error quote é rather than one of its bytes. A malformed
    // byte decodes to U+FFFD, which KeyIDChar refuses.
    base::text::DecodedRune r = base::text::DecodeRune(rest);
    if (!KeyIDChar(r.rune)) return Errorf("%w: %q contains %q", ErrInvalidKeyID(), id, r.rune);
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  return Ok();
}

std::string Ed25519KeyID(std::string_view pub) {
  std::string digest = base::crypto::Sha256(pub);
  // Eight bytes give 16 hex digits, so the id is 8 + 16 = 24 characters long and passes
  // ValidateKeyID.
  return "ed25519-" + base::encoding::HexEncode(std::string_view(digest).substr(0, 8));
}

bool operator==(const Rotation& a, const Rotation& b) {
  return a.new_key_id == b.new_key_id && a.old_key_id == b.old_key_id && a.at == b.at &&
         a.reason == b.reason;
}

// ---------------------------------------------------------------------------
// Held keys

namespace detail {

bool KeyRecord::VerifiableAt(base::Time now, base::Duration overlap) const {
  // This test must come first: adding the overlap to a zero time would give a long-past limit and
  // close the window of a key still in use.
  if (retired.IsZero()) return true;
  // Written as "not after" so that the limit itself counts. With an overlap of zero, the key still
  // verifies at the exact instant it was retired.
  return !now.After(retired.Add(overlap));
}

// The id and the active flag come from the caller; the id is not compared with that of the
// record's signer.
KeyInfo KeyInfoFor(std::string_view id, const KeyRecord& record, bool active,
                   base::Duration overlap) {
  KeyInfo info;
  info.key_id = std::string(id);
  info.algorithm = std::string(kAlgorithmEd25519);
  info.created_at = record.created;
  info.active = active;
  info.retired_at = record.retired;
  // Uses the same sum as VerifiableAt, so the listed limit is the last instant at which the key
  // verifies. Without the zero test, a key never retired would be listed with a limit.
  if (!record.retired.IsZero()) info.verifiable_until = record.retired.Add(overlap);
  return info;
}

}  // namespace detail

}  // namespace tevu::signing
