// Signing and signature checks: the Signer, Verifier and KeyStore interfaces,
// their Ed25519 implementation, the two forms of key id and the one key id
// check every key store applies.
//
//   auto signer = signing::NewEd25519SignerFromSeed("k20260301T140502Z-09af33c1", seed);
//   auto sig = signer->Sign(message);                     // 64 bytes
//   auto ok = signer->Verifier().Verify(message, *sig);   // Result<void>
//
// Failures wrap one of the package's sentinels (ErrBadSignature(), ...); test
// for the sentinel, never the text. Signers and verifiers are immutable and
// safe to share between threads; every accessor that hands out key bytes
// returns a fresh copy.
#ifndef TEVU_INTERNAL_SIGNING_SIGNING_H_
#define TEVU_INTERNAL_SIGNING_SIGNING_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/signing/context.h"

namespace tevu::base::json {
template <typename T>
class RecordCodec;
}  // namespace tevu::base::json

namespace tevu::signing {

// Sentinels.
const base::Error& ErrNoActiveKey();     // "signing: no active key"
const base::Error& ErrBadSignature();    // "signing: signature does not verify"
const base::Error& ErrKeyPermissions();  // "signing: key material permissions are too open"
const base::Error& ErrMalformedKey();    // "signing: malformed key"
const base::Error& ErrInvalidKeyID();    // "signing: invalid key id"

// The algorithm name of Ed25519 keys.
inline constexpr std::string_view kAlgorithmEd25519 = "ed25519";

// Signs bytes under one key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string Algorithm() const = 0;
  virtual std::string KeyID() const = 0;
  // A fresh copy of the public key; empty for a key kind without a public half.
  virtual std::string PublicKey() const = 0;
  [[nodiscard]] virtual base::Result<std::string> Sign(std::string_view message) const = 0;
};

// Checks signatures under one key.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual std::string Algorithm() const = 0;
  virtual std::string KeyID() const = 0;
  // Ok when `signature` is good for `message`; otherwise an error wrapping
  // ErrBadSignature().
  [[nodiscard]] virtual base::Result<void> Verify(std::string_view message,
                                                  std::string_view signature) const = 0;
};

// The answer of KeyStore::ByKeyID: a verifier with found true, or found false
// (and no verifier) when the id is not held or its window has closed.
struct KeyLookup {
  std::shared_ptr<const Verifier> verifier;
  bool found = false;
};

// Holds signing keys: one active key signs new material; held keys verify
// while their windows are open. Every operation first answers an ended
// context with the context's error; a null context is accepted.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The active key, or ErrNoActiveKey().
  [[nodiscard]] virtual base::Result<std::shared_ptr<const Signer>> Active(
      const Context* ctx) const = 0;
  // An error only when the look-up itself fails (an ended context).
  [[nodiscard]] virtual base::Result<KeyLookup> ByKeyID(const Context* ctx,
                                                        std::string_view key_id) const = 0;
  // Makes a new active key and returns its signer.
  [[nodiscard]] virtual base::Result<std::shared_ptr<const Signer>> Rotate(const Context* ctx) = 0;
};

// An Ed25519 public key with its id.
class Ed25519Verifier final : public Verifier {
 public:
  // A verifier without a key: its PublicKey is empty and nothing verifies.
  Ed25519Verifier() = default;

  std::string Algorithm() const override { return std::string(kAlgorithmEd25519); }
  std::string KeyID() const override { return id_; }
  std::string PublicKey() const;
  // Errors (wrapping ErrBadSignature()): "...: key ID: signature is N bytes,
  // want 64" for a signature of another length, checked first; "...: key ID"
  // when the signature does not verify. Pure Ed25519, no pre-hash or context.
  [[nodiscard]] base::Result<void> Verify(std::string_view message,
                                          std::string_view signature) const override;

 private:
  friend base::Result<Ed25519Verifier> NewEd25519Verifier(std::string_view id,
                                                          std::string_view pub);
  friend class Ed25519Signer;
  Ed25519Verifier(std::string id, std::optional<base::crypto::Ed25519PublicKey> pub)
      : id_(std::move(id)), pub_(std::move(pub)) {}

  std::string id_;
  std::optional<base::crypto::Ed25519PublicKey> pub_;
};

// An Ed25519 private key (RFC 8032 layout: 32-byte seed then 32-byte public
// key) with its id, which always passes ValidateKeyID.
class Ed25519Signer final : public Signer {
 public:
  std::string Algorithm() const override { return std::string(kAlgorithmEd25519); }
  std::string KeyID() const override { return id_; }
  std::string PublicKey() const override { return key_.PublicKey(); }
  // The 32-byte seed, and as 64 lower-case hex digits.
  std::string Seed() const { return key_.Seed(); }
  std::string SeedHex() const;
  // The 64-byte signature; pure Ed25519 (no pre-hash, empty context).
  [[nodiscard]] base::Result<std::string> Sign(std::string_view message) const override;
  // A verifier with the same id and this key's public half.
  Ed25519Verifier Verifier() const;
  // Checks a signature exactly as Ed25519Verifier::Verify does.
  [[nodiscard]] base::Result<void> Verify(std::string_view message,
                                          std::string_view signature) const;

 private:
  friend base::Result<Ed25519Signer> NewEd25519Signer(std::string_view id, std::string_view priv);
  Ed25519Signer(std::string id, base::crypto::Ed25519PrivateKey key)
      : id_(std::move(id)), key_(std::move(key)) {}

  std::string id_;
  base::crypto::Ed25519PrivateKey key_;
};

// Validates `id` first (ValidateKeyID's error unchanged), then requires a
// 64-byte key ("ErrMalformedKey: ed25519 private key is N bytes, want 64")
// whose last 32 bytes are the public key its seed derives ("ErrMalformedKey:
// ed25519 private key's public half does not match its seed"): a mismatched
// key would sign with a public half nobody can verify against.
[[nodiscard]] base::Result<Ed25519Signer> NewEd25519Signer(std::string_view id,
                                                           std::string_view priv);

// A new key pair from the process's random source ("signing: generate
// ed25519 key: CAUSE" when it fails), then NewEd25519Signer, so an invalid id
// is refused after the key was drawn.
[[nodiscard]] base::Result<Ed25519Signer> GenerateEd25519Signer(std::string_view id);

// Requires a 32-byte seed first ("ErrMalformedKey: ed25519 seed is N bytes,
// want 32"), derives the private key, then NewEd25519Signer.
[[nodiscard]] base::Result<Ed25519Signer> NewEd25519SignerFromSeed(std::string_view id,
                                                                   std::string_view seed);

// Validates `id` first, then requires a 32-byte key ("ErrMalformedKey:
// ed25519 public key is N bytes, want 32").
[[nodiscard]] base::Result<Ed25519Verifier> NewEd25519Verifier(std::string_view id,
                                                               std::string_view pub);

// A fresh key id for a key made at `now`: "k", the UTC time as
// YYYYMMDDTHHMMSSZ (fraction dropped), "-" and 8 lower-case hex digits of 4
// random bytes, e.g. k20260301T140502Z-09af33c1. Fails only when the random
// source does ("signing: generate key id: CAUSE").
[[nodiscard]] base::Result<std::string> NewKeyID(base::Time now);

// The one key id check. Errors wrap ErrInvalidKeyID(), checked in order:
// "key id is empty"; "\".\" does not name a key" (and ".."); "key id is N
// characters, want at most 128" (bytes); "\"ID\" contains 'C'" at the first
// character that is not an ASCII letter, digit, '.', '_' or '-'. An id that
// passes is usable as a file name and never names a path.
[[nodiscard]] base::Result<void> ValidateKeyID(std::string_view id);

// "ed25519-" and the lower-case hex of the first 8 bytes of SHA-256 of `pub`
// exactly as given, whatever its length.
std::string Ed25519KeyID(std::string_view pub);

// The listing row of a held key. A zero retired_at means never retired; then
// verifiable_until is zero too and the key verifies without limit.
struct KeyInfo {
  std::string key_id;
  std::string algorithm;
  base::Time created_at;
  bool active = false;
  base::Time retired_at;
  base::Time verifiable_until;
};

// One key rotation. Stored as {"new_key_id", "old_key_id" (left out when
// empty), "at", "reason"}.
struct Rotation {
  std::string new_key_id;
  std::string old_key_id;
  base::Time at;
  std::string reason;
};

bool operator==(const Rotation& a, const Rotation& b);

// The stored form of a Rotation (internal/base/json/codec.h).
const base::json::RecordCodec<Rotation>& JsonCodec(const Rotation*);

namespace detail {

// A key held by a key store with its life times.
struct KeyRecord {
  Ed25519Signer signer;
  base::Time created;
  base::Time retired;  // zero while not retired

  // A key never retired verifies at any time; a retired one while `now` is
  // not after retired + overlap (the boundary instant still verifies).
  bool VerifiableAt(base::Time now, base::Duration overlap) const;
};

KeyInfo KeyInfoFor(std::string_view id, const KeyRecord& record, bool active,
                   base::Duration overlap);

}  // namespace detail

}  // namespace tevu::signing

#endif  // TEVU_INTERNAL_SIGNING_SIGNING_H_
