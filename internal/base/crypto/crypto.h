// Cryptographic primitives on OpenSSL 3: digests, HMAC, HKDF, AES-256-GCM,
// Ed25519, secure random bytes, constant-time comparison and zeroing.
//
// Byte strings are std::string (raw bytes, not text). Every failure is an
// error value; nothing here throws or aborts on bad input.
//
//   std::string digest = crypto::Sha256("abc");            // 32 raw bytes
//   auto key = crypto::Ed25519PrivateKey::FromSeed(seed);  // Result<...>
//   auto sig = key->Sign(message);                         // 64 bytes
//   bool ok = key->Public().Verify(message, *sig);
//
// Thread safety: free functions are safe to call from any thread. Hashers are
// single-owner objects. Ed25519 keys are immutable and may be shared.
#ifndef TEVU_INTERNAL_BASE_CRYPTO_CRYPTO_H_
#define TEVU_INTERNAL_BASE_CRYPTO_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::base::crypto {

// ---------------------------------------------------------------------------
// Digests

enum class HashAlgorithm { kSha1, kSha256, kSha512 };

constexpr size_t kSha1Size = 20;
constexpr size_t kSha256Size = 32;
constexpr size_t kSha512Size = 64;

// The digest size in bytes of `algorithm`.
size_t DigestSize(HashAlgorithm algorithm);

// One-shot digests; the result is the raw digest bytes.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha512(std::string_view data);
std::string Digest(HashAlgorithm algorithm, std::string_view data);

// The SHA-256 of `parts` one after another, written to `out`, through a
// context the calling thread keeps: many short texts hashed on many threads
// cost no allocation and share nothing.
void Sha256Of(std::initializer_list<std::string_view> parts, std::span<uint8_t, kSha256Size> out);

// A streaming digest. Update any number of times, then Final once; Final
// leaves the hasher reset, ready for a new message. Move-only.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest of everything passed to Update since the last Final.
  std::string Final();
  // A hasher in this one's state, which goes on from there on its own: a
  // stream's digest can be resumed from any point it was cloned at.
  Hasher Clone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A streaming SHA-256 (the digest of every hash chain and object hash).
class Sha256Hasher : public Hasher {
 public:
  Sha256Hasher() : Hasher(HashAlgorithm::kSha256) {}
};

class Sha1Hasher : public Hasher {
 public:
  Sha1Hasher() : Hasher(HashAlgorithm::kSha1) {}
};

class Sha512Hasher : public Hasher {
 public:
  Sha512Hasher() : Hasher(HashAlgorithm::kSha512) {}
};

// ---------------------------------------------------------------------------
// HMAC and HKDF

// HMAC of `data` under `key` with `algorithm`; the raw MAC bytes.
std::string Hmac(HashAlgorithm algorithm, std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// HKDF-SHA256 (RFC 5869) extract-and-expand: `length` bytes derived from
// `secret` with `salt` (empty means a zero-filled salt) and `info`. Fails with
// "hkdf: entropy limit reached" when length exceeds 255 * 32 bytes.
[[nodiscard]] Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                                             std::string_view info, size_t length);

// ---------------------------------------------------------------------------
// AES-256-GCM

constexpr size_t kAes256KeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;

// Encrypts and authenticates `plaintext` (and authenticates `additional_data`)
// with a 32-byte key and a 12-byte nonce; the result is the ciphertext followed
// by the 16-byte tag. Wrong sizes fail with "crypto/aes: invalid key size N" or
// "crypto/cipher: incorrect nonce length given to GCM".
[[nodiscard]] Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                                             std::string_view plaintext,
                                             std::string_view additional_data = {});

// Checks and decrypts the output of AesGcmSeal. A wrong key, nonce, tag, data
// or a ciphertext shorter than the tag fails with ErrMessageAuthentication().
[[nodiscard]] Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                             std::string_view sealed,
                                             std::string_view additional_data = {});

// "cipher: message authentication failed"
const Error& ErrMessageAuthentication();

// ---------------------------------------------------------------------------
// Ed25519 (RFC 8032, pure: no pre-hash, empty context)

constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
constexpr size_t kEd25519SignatureSize = 64;

// The error of a 64-byte private key whose last 32 bytes are not the public
// key its seed derives: "ed25519: private key's public half does not match its seed".
const Error& ErrEd25519KeyMismatch();

class Ed25519PublicKey;

// An Ed25519 private key, held ready for signing. Immutable; copies share the
// key, which is zeroed when the last copy goes.
class Ed25519PrivateKey {
 public:
  // From a 32-byte seed; another length fails with "ed25519: bad seed length: N".
  [[nodiscard]] static Result<Ed25519PrivateKey> FromSeed(std::string_view seed);
  // From the 64-byte form (seed then public key). Another length fails with
  // "ed25519: bad private key length: N"; a public half that is not the one
  // the seed derives fails with ErrEd25519KeyMismatch().
  [[nodiscard]] static Result<Ed25519PrivateKey> FromPrivateKey(std::string_view key);
  // A new key from a seed drawn through FillRandom; the source's error is
  // returned unchanged.
  [[nodiscard]] static Result<Ed25519PrivateKey> Generate();

  std::string Seed() const;        // 32 bytes, a fresh copy
  std::string PublicKey() const;   // 32 bytes
  std::string PrivateKey() const;  // 64 bytes: seed then public key
  Ed25519PublicKey Public() const;

  // The 64-byte signature of `message`. Fails only when OpenSSL does.
  [[nodiscard]] Result<std::string> Sign(std::string_view message) const;

  struct Impl;  // opaque

 private:
  explicit Ed25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An Ed25519 public key, held ready for verification. Immutable; shareable.
class Ed25519PublicKey {
 public:
  // From 32 bytes; another length fails with "ed25519: bad public key length: N".
  // A 32-byte value that is not a curve point is accepted here and verifies nothing.
  [[nodiscard]] static Result<Ed25519PublicKey> FromBytes(std::string_view key);

  std::string Bytes() const;  // 32 bytes

  // True when `signature` is a valid signature of `message` under this key.
  // A signature that is not 64 bytes is false.
  bool Verify(std::string_view message, std::string_view signature) const;

  struct Impl;  // opaque

 private:
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Conveniences over the classes above.
// The 64-byte private key (seed then public key) of a 32-byte seed.
[[nodiscard]] Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed);
// The 32-byte public key of a 32-byte seed.
[[nodiscard]] Result<std::string> Ed25519PublicKeyFromSeed(std::string_view seed);
// Signs with a 64-byte private key (refusing a mismatched public half).
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view private_key,
                                              std::string_view message);
// Verifies with a 32-byte public key; false for any malformed input.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// ---------------------------------------------------------------------------
// Secure random

// A source of cryptographically secure random bytes. The process has one
// current source (SystemRandom() unless a test replaced it).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or fails and leaves its content unspecified.
  [[nodiscard]] virtual Result<void> Fill(std::span<uint8_t> out) = 0;
};

// The operating system's generator (OpenSSL's DRBG seeded from it).
RandomSource& SystemRandom();

// Fills `out` from the current source.
[[nodiscard]] Result<void> FillRandom(std::span<uint8_t> out);
// `n` bytes from the current source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);

// Replaces the process's current random source for the life of this object
// and restores the previous one when it goes; for tests. Scopes nest. The
// replacement must outlive the scope. Not for use while other threads draw.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};

// ---------------------------------------------------------------------------
// Comparison and zeroing

// True when `a` and `b` are equal. The time taken depends on the lengths
// only, never on the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites the bytes in a way the compiler may not remove.
void SecureZero(std::span<uint8_t> bytes);

// Overwrites the string's whole buffer, up to its capacity, in a way the
// compiler may not remove; the string keeps its size, now all zero bytes.
// Bytes past size() are wiped too, since a string that shrank (or was
// cleared) still holds its earlier contents there. Never reallocates. It
// cannot reach a buffer the string already gave up: a string that will hold
// a secret is reserved up front so that it never grows.
template <typename Alloc>
void SecureZero(std::basic_string<char, std::char_traits<char>, Alloc>& bytes) {
  const size_t size = bytes.size();
  bytes.resize(bytes.capacity());  // within capacity: the same buffer
  SecureZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  bytes.resize(size);
}

}  // namespace tevu::base::crypto

#endif  // TEVU_INTERNAL_BASE_CRYPTO_CRYPTO_H_
