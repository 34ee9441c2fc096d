// The tree-head payload, the exact bytes a transparency log's key and every
// witness sign for a tree head, and the Ed25519 signer of log keys, whose key
// id is always derived from its public key.
//
//   auto signer = audit::GenerateEd25519Signer();     // keygen's key pair
//   std::string seed_hex = signer->SeedHex();
//   std::string payload = audit::HeadPayload(head);   // what a head signature covers
//
// Everything here is immutable once built and safe to share between threads;
// accessors that hand out key bytes return fresh copies.
#ifndef TEVU_INTERNAL_AUDIT_AUDIT_H_
#define TEVU_INTERNAL_AUDIT_AUDIT_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/hash/logid.h"
#include "internal/signing/signing.h"

namespace tevu::audit {

// The canonical JSON of `head` without its signature: the keys "index",
// "log_id", "root_hash", "signed_at", "tree_size" in that order, never
// "signature". Empty when the head has no canonical form (a time outside
// years 0..9999); callers treat an empty payload as a failure.
std::string HeadPayload(const hash::TreeHead& head);

// An Ed25519 log key whose key id is signing::Ed25519KeyID of its public key,
// or a keyless signer, which has no key id, no key and signs nothing.
class Ed25519Signer final : public signing::Signer {
 public:
  // A keyless signer.
  Ed25519Signer() = default;

  // "ed25519", also for a keyless signer.
  std::string Algorithm() const override;
  // Empty for a keyless signer.
  std::string KeyID() const override;
  // The 32-byte public key; empty for a keyless signer.
  std::string PublicKey() const override;
  // The 32-byte seed as 64 lower-case hex digits; empty for a keyless signer.
  std::string SeedHex() const;
  // The 64-byte pure Ed25519 signature; a keyless signer fails with
  // "audit: keyless signer cannot sign".
  [[nodiscard]] base::Result<std::string> Sign(std::string_view message) const override;

 private:
  friend Ed25519Signer NewEd25519Signer(std::string_view priv);
  explicit Ed25519Signer(signing::Ed25519Signer inner) : inner_(std::move(inner)) {}

  std::optional<signing::Ed25519Signer> inner_;
};

// The signer of a 64-byte private key (seed then public key), with the key id
// derived from its last 32 bytes; any other length, or a key whose public
// half is not its seed's, gives a keyless signer. Never fails.
Ed25519Signer NewEd25519Signer(std::string_view priv);

// A new key pair from the system's cryptographic random source; its failure
// is "audit: generate ed25519 key: %w".
[[nodiscard]] base::Result<Ed25519Signer> GenerateEd25519Signer();

}  // namespace tevu::audit

#endif  // TEVU_INTERNAL_AUDIT_AUDIT_H_
