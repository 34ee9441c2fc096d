// The grant credential broker: mints, verifies, denies and revokes the
// short-lived grants the gateway hands an agent for one allowed action.
//
//   auto keys = credentials::NewHMACKeyStore();
//   (void)keys->Generate("default");
//   std::unique_ptr<Broker> broker = credentials::NewMemBroker(keys.get());
//   credentials::BindClock(broker.get(), &clock);
//   grant.grant_id = credentials::NewGrantID(actor, "pay", record.sequence);
//   auto minted = broker->Mint(grant);                  // signed, at most 15 minutes
//   auto live = broker->Verify(tenant, grant_id, caller_actor);
//
// A minted grant is non-transferable and signed over its GrantMaterial by
// the key store's active key; its issuer names that key. Verification checks
// the signature under the issuer's key, refuses any presenter but the
// grant's own actor, and refuses a grant that is unknown, expired, not yet
// valid or revoked. A revoked grant id stays revoked for the life of the
// broker and may not be minted again.
//
// Failures wrap the sentinels below; test for them, never the text. The
// broker prints and logs nothing and keeps its state in memory only.
#ifndef TEVU_INTERNAL_CREDENTIALS_BROKER_H_
#define TEVU_INTERNAL_CREDENTIALS_BROKER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/signing/signing.h"
#include "internal/types/grant.h"

namespace tevu::base::json {
template <typename T>
class RecordCodec;
}  // namespace tevu::base::json

namespace tevu::credentials {

// Sentinels.
const base::Error& ErrTTLExceeded();   // "credentials: grant TTL exceeds the 15 minute ceiling"
const base::Error& ErrRevoked();       // "credentials: grant is unknown, expired or revoked"
const base::Error& ErrBadSignature();  // "credentials: grant signature does not verify"
const base::Error& ErrTransfer();      // "credentials: grant presented by a different actor"
const base::Error& ErrNoKeyStore();    // "credentials: no key store configured"

// A recorded refusal. Stored as {"denial_id", "actor_id", "capability",
// "reason", "at"}.
struct Denial {
  std::string denial_id;
  std::string actor_id;
  std::string capability;
  std::string reason;
  base::Time at;
  friend bool operator==(const Denial&, const Denial&) = default;
};

// A recorded revocation. Stored as {"grant_id", "tenant_id", "reason", "at"}.
struct Revocation {
  std::string grant_id;
  std::string tenant_id;
  std::string reason;
  base::Time at;
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

const base::json::RecordCodec<Denial>& JsonCodec(const Denial*);
const base::json::RecordCodec<Revocation>& JsonCodec(const Revocation*);

// Grants are kept per tenant: a grant id names a grant only together with
// its tenant. Every method is safe to call concurrently.
class Broker {
 public:
  virtual ~Broker() = default;

  // Copies of the recorded denials and revocations, oldest first.
  virtual std::vector<Denial> Denials() const = 0;
  // Records a denial whose id is "dn_" and the first 16 hex digits of
  // SHA-256 over actor id, capability and reason concatenated; the same
  // three texts always give the same id, and every call records one more.
  virtual Denial Deny(std::string_view actor_id, std::string_view capability,
                      std::string_view reason) = 0;
  // The live grant: stored, not revoked and valid at the clock's reading
  // (types::Grant::Valid); nullopt otherwise.
  virtual std::optional<types::Grant> Lookup(std::string_view tenant_id,
                                             std::string_view grant_id) const = 0;
  // Signs and stores `grant`, replacing any grant stored under the same
  // tenant and id that was not revoked, and returns the stored grant with non_transferable true and
  // issuer the signing key's id, whatever the caller set. Errors, in order: ErrTTLExceeded() for a
  // TTL above 15 minutes (exactly 15 passes; a zero or negative TTL is stored but never valid);
  // "credentials: grant requires GrantID, ActorID and TenantID"; ErrNoKeyStore(); "credentials:
  // resolve the grant signing key: CAUSE"; the canonical encoder's or signer's error unchanged;
  // "credentials: grant "ID" was revoked and may not be minted again: ..." (wrapping ErrRevoked()).
  [[nodiscard]] virtual base::Result<types::Grant> Mint(types::Grant grant) = 0;
  virtual std::vector<Revocation> Revocations() const = 0;
  // Removes a stored grant (expired ones too) and records the revocation.
  // "credentials: unknown grant "ID"" for one not stored, so revoking twice
  // fails the second time.
  [[nodiscard]] virtual base::Result<void> Revoke(std::string_view tenant_id,
                                                  std::string_view grant_id,
                                                  std::string_view reason) = 0;
  // Revokes every grant of the actor in the tenant that is valid now and
  // returns how many; expired and not-yet-valid grants stay stored.
  virtual int RevokeActor(std::string_view tenant_id, std::string_view actor_id,
                          std::string_view reason) = 0;
  // The live grant when its signature verifies and `presenter` is its actor.
  // Errors, in order: ErrRevoked() when not live; ErrNoKeyStore(); the
  // canonical encoder's error; "credentials: resolve signing key "ID": CAUSE";
  // ErrBadSignature() ": unknown signing key id "ID"" or ": CAUSE";
  // ErrTransfer() for a presenter that is blank or not exactly the grant's
  // actor; ErrRevoked() when the grant was revoked, expired or minted again
  // while its signature was being checked.
  [[nodiscard]] virtual base::Result<types::Grant> Verify(std::string_view tenant_id,
                                                          std::string_view grant_id,
                                                          std::string_view presenter) const = 0;
};

// A broker whose clock can be replaced.
class ClockSetter {
 public:
  virtual ~ClockSetter() = default;
  // Replaces the clock; null is ignored. The clock must outlive the broker.
  virtual void SetClock(const base::Clock* clock) = 0;
};

// A broker that adds something around another broker (counting, say)
// implements this too, so that BindClock can reach the broker it holds.
class BrokerWrapper {
 public:
  virtual ~BrokerWrapper() = default;
  // The broker this one wraps, or null.
  virtual Broker* WrappedBroker() const = 0;
};

// Hands `clock` to the first broker that accepts one (a ClockSetter),
// looking at `broker` and then through up to seven wrapped brokers. Stops
// at a broker that is neither, a null inner broker or a wrapper that names
// itself. Null arguments do nothing. Call it once, before the broker serves.
void BindClock(Broker* broker, const base::Clock* clock);

// The in-memory broker, over `keys` (not owned; must outlive the broker; it
// may be null, and minting and verifying then fail with ErrNoKeyStore()).
// Its clock is the system clock in UTC until SetClock (it is a
// ClockSetter). Nothing is ever pruned: expired grants, revoked ids and the
// two histories grow for the life of the broker.
std::unique_ptr<Broker> NewMemBroker(const signing::KeyStore* keys);

// "gr_", the capability, "_", `sequence` as 16 lower-case hex digits and 8
// lower-case hex digits of 4 random bytes drawn for every call. The actor id
// is not part of the id.
std::string NewGrantID(std::string_view actor_id, std::string_view capability, uint64_t sequence);

}  // namespace tevu::credentials

#endif  // TEVU_INTERNAL_CREDENTIALS_BROKER_H_
