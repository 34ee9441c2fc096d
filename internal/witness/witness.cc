/*
 * Signs tree heads with an Ed25519 key, checks those countersignatures and counts the witnesses
 * whose keys are held externally. FileWitness refuses a head that commits to nothing, both when
 * signing and when checking, then builds the payload the same way each time, so a signature
 * matches only if both sides derive identical bytes. NoopWitness yields marked, unsigned results
 * that never verify. Failures wrap one of the shared sentinel errors, which keeps a bad key apart
 * from a bad head or signature.
 */
#include "internal/witness/witness.h"

#include <set>

#include "internal/audit/audit.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"

namespace tevu::witness {

using base::Error;
using base::Ok;
using base::Result;
using base::text::Errorf;

// These accessors each return one static object built on the first call, so they can be used while
// other globals are still being initialised.
const Error& ErrNoop() {
  static const Error e = Error::New("witness: a noop witness proves nothing and cannot verify");
  return e;
}

const Error& ErrSignature() {
  static const Error e = Error::New("witness: countersignature does not verify");
  return e;
}

const Error& ErrHead() {
  static const Error e = Error::New("witness: the tree head does not commit to a root");
  return e;
}

const Error& ErrKey() {
  static const Error e = Error::New("witness: the signing key is not a usable Ed25519 key");
  return e;
}

const Error& ErrName() {
  static const Error e = Error::New("witness: a witness needs a name");
  return e;
}

const Error& ErrRefused() {
  static const Error e = Error::New("witness: the remote party refused or could not be reached");
  return e;
}

std::string String(KeyHolder holder) {
  switch (holder) {
    case KeyHolder::kTEVU:
      return "tevu-held";
    case KeyHolder::kExternal:
      return "external";
    case KeyHolder::kUnreported:
      break;
  }
  return "unreported";
}

bool operator==(const Signature& a, const Signature& b) {
  return a.witness_id == b.witness_id && a.public_key == b.public_key &&
         a.signature == b.signature && a.signed_at == b.signed_at && a.noop == b.noop &&
         a.key_holder == b.key_holder;
}

// A field added to Signature must be listed both here and in operator==, or it is lost in JSON or
// ignored in comparisons.
const base::json::RecordCodec<Signature>& JsonCodec(const Signature*) {
  static const base::json::RecordCodec<Signature> codec(
      "witness.Signature", {
                               {"witness_id", &Signature::witness_id},
                               {"public_key", &Signature::public_key, base::json::kOmitEmpty},
                               {"signature", &Signature::signature},
                               {"signed_at", &Signature::signed_at},
                               {"noop", &Signature::noop, base::json::kOmitEmpty},
                               {"key_holder", &Signature::key_holder, base::json::kOmitEmpty},
                           });
  return codec;
}

// Countersign and Verify must both go through here: any change to these bytes makes existing
// countersignatures fail to verify.
std::string HeadPayload(const hash::TreeHead& head) { return audit::HeadPayload(head); }

namespace {

base::Time ReadClock(const base::Clock* clock) {
  return (clock != nullptr ? clock->Now() : base::SystemClockInstance().Now()).UTC();
}

// A head that commits to nothing is refused before anything is signed or
// checked; the log id, index and time are the signer's to vouch for.
Result<void> CheckHead(const hash::TreeHead& head) {
  if (base::text::TrimSpace(head.root_hash).empty()) {
    return Errorf("%w: the head has no root hash", ErrHead());
  }
  // An empty tree can still come with a well-formed root hash, so the size is checked apart from
  // the root.
  if (head.tree_size == 0) {
    return Errorf("%w: the tree is empty (tree_size 0), so the head commits to no entries",
                  ErrHead());
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// FileWitness

Result<FileWitness> NewFileWitness(std::string_view name, std::string_view key,
                                   const base::Clock* clock) {
  if (base::text::TrimSpace(name).empty()) {
    return Errorf("%w: a file witness needs a name", ErrName());
  }
  // The length alone picks the form: 32 bytes is a seed, 64 a seed followed by its public half.
  // Pass raw bytes, since a seed's 64 hex characters would be taken for a private key.
  if (key.size() == base::crypto::kEd25519SeedSize) {
    auto made = base::crypto::Ed25519PrivateKey::FromSeed(key);
    if (!made) return Errorf("%w: %w", ErrKey(), made.error());
    return FileWitness(std::string(name), std::move(*made), clock);
  }
  if (key.size() == base::crypto::kEd25519PrivateKeySize) {
    // A public half that its seed does not derive would make countersignatures
    // that verify under neither half: refuse the key rather than sign with it.
    auto made = base::crypto::Ed25519PrivateKey::FromPrivateKey(key);
    if (!made) {
      if (base::Is(made.error(), base::crypto::ErrEd25519KeyMismatch())) {
        return Errorf("%w: the private key's public half does not match its seed", ErrKey());
      }
      return Errorf("%w: %w", ErrKey(), made.error());
    }
    return FileWitness(std::string(name), std::move(*made), clock);
  }
  return Errorf("%w: key is %d bytes; want a %d-byte seed or a %d-byte private key", ErrKey(),
                key.size(), base::crypto::kEd25519SeedSize, base::crypto::kEd25519PrivateKeySize);
}

Result<FileWitness> NewFileWitnessFromHex(std::string_view name, std::string_view key_hex,
                                          const base::Clock* clock) {
  auto key = base::encoding::HexDecode(base::text::TrimSpace(key_hex));
  if (!key) return Errorf("%w: seed is not hex", ErrKey());
  auto witness = NewFileWitness(name, *key, clock);
  // Wiped only after NewFileWitness has read it through its view, and whether or not that
  // succeeded.
  base::crypto::SecureZero(*key);
  return witness;
}

std::string FileWitness::PublicKey() const { return key_.PublicKey(); }

// The raw seed copy is wiped before returning, but the hex text is the secret itself and the
// caller has to protect it.
std::string FileWitness::SeedHex() const {
  std::string seed = key_.Seed();
  std::string hex = base::encoding::HexEncode(seed);
  base::crypto::SecureZero(seed);
  return hex;
}

Result<Signature> FileWitness::Countersign(const signing::Context* ctx,
                                           const hash::TreeHead& head) const {
  if (auto r = CheckHead(head); !r) return r.error();
  // Asked before the payload is built or the key is used, so a call already cancelled yields no
  // signature.
  if (auto err = signing::ContextErr(ctx)) {
    return Errorf("%w: %s: countersign cancelled: %w", ErrRefused(), name_, *err);
  }
  const std::string payload = HeadPayload(head);
  // An empty payload is the failure signal; signing it would give a signature tied to no head.
  if (payload.empty()) {
    return Errorf("%w: the tree head payload could not be canonicalised", ErrHead());
  }
  auto sig = key_.Sign(payload);
  if (!sig) return Errorf("%w: %w", ErrKey(), sig.error());
  Signature out;
  out.witness_id = name_;
  out.public_key = base::Bytes(key_.PublicKey());
  out.signature = base::Bytes(std::move(*sig));
  out.signed_at = ReadClock(clock_);
  return out;
}

// The cheaper checks run first, each with its own message, and the signature check comes last. The
// key used is always this witness's own, never the one carried in the signature.
Result<void> FileWitness::Verify(const hash::TreeHead& head, const Signature& sig) const {
  if (sig.noop) return Errorf("%w: %s is a noop placeholder", ErrNoop(), name_);
  if (auto r = CheckHead(head); !r) return r;
  const std::string pub = key_.PublicKey();
  if (pub.size() != base::crypto::kEd25519PublicKeySize) {
    return Errorf("%w: %s has no usable Ed25519 public key", ErrSignature(), name_);
  }
  if (sig.signature.size() != base::crypto::kEd25519SignatureSize) {
    return Errorf("%w: %s returned a %d-byte signature, want %d", ErrSignature(), name_,
                  sig.signature.size(), base::crypto::kEd25519SignatureSize);
  }
  // An absent public key is accepted, since it is not used for the check; one that is present has
  // to equal this witness's key.
  if (!sig.public_key.empty() && !base::crypto::ConstantTimeEqual(sig.public_key.str(), pub)) {
    return Errorf("%w: %s: the countersignature carries a different public key", ErrSignature(),
                  name_);
  }
  const std::string payload = HeadPayload(head);
  if (payload.empty() || !key_.Public().Verify(payload, sig.signature.str())) {
    return Errorf("%w: %s", ErrSignature(), name_);
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// NoopWitness

Result<Signature> NoopWitness::Countersign(const signing::Context*, const hash::TreeHead&) const {
  // No head check and no key are involved: the noop flag is what makes FileWitness::Verify reject
  // this result.
  Signature out;
  out.witness_id = Name();
  out.signed_at = ReadClock(clock_);
  out.noop = true;
  return out;
}

Result<void> NoopWitness::Verify(const hash::TreeHead&, const Signature&) const {
  return Errorf("%w", ErrNoop());
}

// ---------------------------------------------------------------------------
// Independent witnesses

int IndependentWitnessCount(std::span<const Witness* const> witnesses) {
  // Holds the trimmed names already counted. Witnesses named "a" and " a " plus two with blank
  // names, all reporting an external holder, give 1 + 0 + 1 + 1 = 3.
  std::set<std::string, std::less<>> names;
  int count = 0;
  for (const Witness* w : witnesses) {
    if (w == nullptr || dynamic_cast<const NoopWitness*>(w) != nullptr) continue;
    // The cast gives null for a witness that does not implement KeyHolderReporter; it is left out,
    // just like one that reports kUnreported or kTEVU.
    const auto* reporter = dynamic_cast<const KeyHolderReporter*>(w);
    if (reporter == nullptr || reporter->KeyHolder() != KeyHolder::kExternal) continue;
    std::string name(base::text::TrimSpace(w->Name()));
    if (name.empty()) {
      ++count;
    } else if (names.insert(std::move(name)).second) {
      ++count;
    }
  }
  return count;
}

int IndependentWitnessCount(const std::vector<std::shared_ptr<const Witness>>& witnesses) {
  // These pointers are borrowed for this call only; a null shared_ptr becomes a null pointer,
  // which the other overload skips.
  std::vector<const Witness*> raw;
  raw.reserve(witnesses.size());
  for (const auto& w : witnesses) raw.push_back(w.get());
  return IndependentWitnessCount(raw);
}

}  // namespace tevu::witness
