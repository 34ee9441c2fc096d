// Witnesses: parties that countersign a transparency log's tree heads, and
// the count of the independent ones among them.
//
//   auto w = witness::NewFileWitnessFromHex("demo-file-witness", seed_hex);
//   auto sig = w->Countersign(nullptr, head);   // signs HeadPayload(head)
//   auto ok = w->Verify(head, *sig);
//   int n = witness::IndependentWitnessCount(list);  // a file witness never counts
//
// A witness is independent only when it reports that a party outside this
// system holds its key (KeyHolder::kExternal). Failures wrap one of the
// package's sentinels. Witnesses are immutable and safe to share between
// threads; accessors that hand out key bytes return fresh copies.
#ifndef TEVU_INTERNAL_WITNESS_WITNESS_H_
#define TEVU_INTERNAL_WITNESS_WITNESS_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/bytes.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/hash/logid.h"
#include "internal/signing/context.h"

namespace tevu::base::json {
template <typename T>
class RecordCodec;
}  // namespace tevu::base::json

namespace tevu::witness {

// Sentinels.
const base::Error& ErrNoop();       // "witness: a noop witness proves nothing and cannot verify"
const base::Error& ErrSignature();  // "witness: countersignature does not verify"
const base::Error& ErrHead();       // "witness: the tree head does not commit to a root"
const base::Error& ErrKey();        // "witness: the signing key is not a usable Ed25519 key"
const base::Error& ErrName();       // "witness: a witness needs a name"
const base::Error& ErrRefused();    // "witness: the remote party refused or could not be reached"

// Who holds a witness's key. Stored as its number.
enum class KeyHolder : int {
  kUnreported = 0,  // the witness does not say
  kTEVU = 1,        // this system holds the key
  kExternal = 2,    // a party outside the system; only these count as independent
};

// "unreported", "tevu-held", "external"; any other value "unreported".
std::string String(KeyHolder holder);

// One countersignature. Stored as {"witness_id", "public_key" (base64, left
// out when empty), "signature" (base64), "signed_at" (RFC 3339), "noop" (left
// out when false), "key_holder" (left out when empty)}.
struct Signature {
  std::string witness_id;
  base::Bytes public_key;
  base::Bytes signature;
  base::Time signed_at;
  bool noop = false;
  std::string key_holder;
};

bool operator==(const Signature& a, const Signature& b);
const base::json::RecordCodec<Signature>& JsonCodec(const Signature*);

// The bytes a log key and every witness sign for `head`: audit::HeadPayload,
// the canonical JSON of the head without its signature. Empty when the head
// has no canonical form; callers treat an empty payload as a failure.
std::string HeadPayload(const hash::TreeHead& head);

class Witness {
 public:
  virtual ~Witness() = default;
  // Countersigns `head`; an ended context is refused (ErrRefused()).
  [[nodiscard]] virtual base::Result<Signature> Countersign(const signing::Context* ctx,
                                                            const hash::TreeHead& head) const = 0;
  virtual std::string Name() const = 0;
  // Ok when `sig` is this witness's good countersignature of `head`.
  [[nodiscard]] virtual base::Result<void> Verify(const hash::TreeHead& head,
                                                  const Signature& sig) const = 0;
};

// The optional ability of a witness to say who holds its key.
class KeyHolderReporter {
 public:
  virtual ~KeyHolderReporter() = default;
  virtual witness::KeyHolder KeyHolder() const = 0;
};

// A witness whose Ed25519 key this system holds: useful for demonstrations
// and for checking the signing path, never independent.
class FileWitness final : public Witness, public KeyHolderReporter {
 public:
  // Errors: ErrKey() "the file witness has no usable key" (never, for a
  // witness made by the constructors), ErrHead() for a head without a root
  // hash, of tree size 0 or without a canonical form, and ErrRefused()
  // "NAME: countersign cancelled: CAUSE" (wrapping the context's error too)
  // for an ended context. SignedAt is the clock's reading in UTC.
  [[nodiscard]] base::Result<Signature> Countersign(const signing::Context* ctx,
                                                    const hash::TreeHead& head) const override;
  // The name as given to the constructor (not trimmed).
  std::string Name() const override { return name_; }
  // Errors wrap ErrNoop() for a placeholder countersignature (checked before
  // the head), ErrHead(), or ErrSignature(): a signature that is not 64
  // bytes, a carried public key other than this witness's, or a signature
  // that does not verify over HeadPayload(head). WitnessID, SignedAt and
  // KeyHolder of `sig` are not examined.
  [[nodiscard]] base::Result<void> Verify(const hash::TreeHead& head,
                                          const Signature& sig) const override;
  // Always KeyHolder::kTEVU.
  witness::KeyHolder KeyHolder() const override { return witness::KeyHolder::kTEVU; }

  // The 32-byte public key and the seed as 64 lower-case hex digits.
  std::string PublicKey() const;
  std::string SeedHex() const;

 private:
  friend base::Result<FileWitness> NewFileWitness(std::string_view name, std::string_view key,
                                                  const base::Clock* clock);
  FileWitness(std::string name, base::crypto::Ed25519PrivateKey key, const base::Clock* clock)
      : name_(std::move(name)), key_(std::move(key)), clock_(clock) {}

  std::string name_;
  base::crypto::Ed25519PrivateKey key_;
  const base::Clock* clock_;  // null: the system clock
};

// A file witness. `name` must not be blank (ErrName() "a file witness needs a
// name", checked first). A 32-byte key is a seed; a 64-byte key is a private
// key (seed then public key) and is refused when its public half is not the
// one its seed derives (ErrKey() "the private key's public half does not
// match its seed"); any other length is ErrKey() "key is N bytes; want a
// 32-byte seed or a 64-byte private key". `clock`, when given, must outlive
// the witness; null means the system clock.
[[nodiscard]] base::Result<FileWitness> NewFileWitness(std::string_view name, std::string_view key,
                                                       const base::Clock* clock = nullptr);

// As NewFileWitness with the key as hex text (white space around it trimmed,
// either letter case): 64 digits are a seed, 128 a private key. Text that is
// not hex is ErrKey() "seed is not hex", whatever the name.
[[nodiscard]] base::Result<FileWitness> NewFileWitnessFromHex(std::string_view name,
                                                              std::string_view key_hex,
                                                              const base::Clock* clock = nullptr);

// A placeholder witness that proves nothing: its countersignatures carry the
// noop flag and it verifies nothing. Never independent. No part of the system
// needs one; it exists so that the rules about placeholders can be kept.
class NoopWitness final : public Witness, public KeyHolderReporter {
 public:
  explicit NoopWitness(const base::Clock* clock = nullptr) : clock_(clock) {}
  // {WitnessID "noop", SignedAt the clock's reading in UTC, Noop true}.
  [[nodiscard]] base::Result<Signature> Countersign(const signing::Context* ctx,
                                                    const hash::TreeHead& head) const override;
  std::string Name() const override { return "noop"; }
  // Always ErrNoop().
  [[nodiscard]] base::Result<void> Verify(const hash::TreeHead& head,
                                          const Signature& sig) const override;
  witness::KeyHolder KeyHolder() const override { return witness::KeyHolder::kUnreported; }

 private:
  const base::Clock* clock_;
};

// The number of independent witnesses in `witnesses`, in order: null entries,
// no-op witnesses, witnesses that do not report a key holder and those whose
// key holder is not KeyHolder::kExternal are skipped; of the rest, each
// distinct trimmed non-empty name counts once (compared exactly) and each
// empty name counts every time.
int IndependentWitnessCount(std::span<const Witness* const> witnesses);
int IndependentWitnessCount(const std::vector<std::shared_ptr<const Witness>>& witnesses);

}  // namespace tevu::witness

#endif  // TEVU_INTERNAL_WITNESS_WITNESS_H_
