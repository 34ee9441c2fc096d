/*
 * Builds the bytes a tree-head signature covers and wraps the signing library's Ed25519 signer so
 * that a log key's id is computed from its public key. A generated key goes through the same
 * NewEd25519Signer as a supplied one, so both get their id in the same way. An absent inner signer
 * is the keyless state, which each forwarding method tests for first.
 */
#include "internal/audit/audit.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"
#include "internal/hash/canonical.h"

namespace tevu::audit {

using base::Result;

std::string HeadPayload(const hash::TreeHead& head) {
  hash::TreeHead unsigned_head = head;
  // Clearing the copy makes signed and unsigned forms of a head give one payload and leaves the
  // caller's head untouched.
  unsigned_head.signature = base::Bytes();
  Result<std::string> canonical = hash::CanonicalJSON(unsigned_head);
  return canonical ? *canonical : std::string();
}

std::string Ed25519Signer::Algorithm() const { return std::string(signing::kAlgorithmEd25519); }

std::string Ed25519Signer::KeyID() const { return inner_ ? inner_->KeyID() : std::string(); }

std::string Ed25519Signer::PublicKey() const {
  return inner_ ? inner_->PublicKey() : std::string();
}

std::string Ed25519Signer::SeedHex() const { return inner_ ? inner_->SeedHex() : std::string(); }

Result<std::string> Ed25519Signer::Sign(std::string_view message) const {
  if (!inner_) return base::Error::New("audit: keyless signer cannot sign");
  return inner_->Sign(message);
}

Ed25519Signer NewEd25519Signer(std::string_view priv) {
  if (priv.size() != base::crypto::kEd25519PrivateKeySize) return Ed25519Signer();
  // The length check above guarantees that the public half exists after the seed.
  const std::string id = signing::Ed25519KeyID(priv.substr(base::crypto::kEd25519SeedSize));
  Result<signing::Ed25519Signer> inner = signing::NewEd25519Signer(id, priv);
  if (!inner) return Ed25519Signer();
  return Ed25519Signer(*std::move(inner));
}

Result<Ed25519Signer> GenerateEd25519Signer() {
  Result<base::crypto::Ed25519PrivateKey> key = base::crypto::Ed25519PrivateKey::Generate();
  if (!key) return base::text::Errorf("audit: generate ed25519 key: %w", key.error());
  std::string priv = key->PrivateKey();
  Ed25519Signer signer = NewEd25519Signer(priv);
  base::crypto::SecureZero(priv);
  return signer;
}

}  // namespace tevu::audit
