/*
 * Keeps signed grants in memory and decides whether one may still be used. Mint stamps a grant,
 * signs its canonical JSON and stores it under tenant and id; Verify reads it back, rebuilds the
 * same JSON and checks the signature, the presenter and then the stored state once more. Revoke
 * and RevokeActor move a key from the stored grants to a set of revoked ids that Mint consults, so
 * a revoked id cannot return. The maps and histories share one reader/writer lock, and signing and
 * signature checks run outside it. BindClock should run before serving, because grant validity and
 * recorded times follow the bound clock.
 */
#include "internal/credentials/broker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/process.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"

namespace tevu::credentials {

using base::Error;
using base::Ok;
using base::Result;
using base::Time;
using base::text::Errorf;
using types::Grant;

// The sentinels are function-local statics, built once on first use and returned by reference, so
// they do not depend on initialisation order between translation units. This text spells out the
// limit while Mint compares with types::kMaxGrantTTL, so the two must change together.
const Error& ErrTTLExceeded() {
  static const Error e = Error::New("credentials: grant TTL exceeds the 15 minute ceiling");
  return e;
}

// Verify returns this both for a grant that is not live at the start and for one that changed
// during the check; Mint wraps it when refusing a revoked id.
const Error& ErrRevoked() {
  static const Error e = Error::New("credentials: grant is unknown, expired or revoked");
  return e;
}

const Error& ErrBadSignature() {
  static const Error e = Error::New("credentials: grant signature does not verify");
  return e;
}

const Error& ErrTransfer() {
  static const Error e = Error::New("credentials: grant presented by a different actor");
  return e;
}

const Error& ErrNoKeyStore() {
  static const Error e = Error::New("credentials: no key store configured");
  return e;
}

// The pointer parameter only selects the overload by type and is never read, so null will do. The
// quoted names are the stored form: renaming one changes how records are written and read, while
// renaming a C++ member does not.
const base::json::RecordCodec<Denial>& JsonCodec(const Denial*) {
  static const base::json::RecordCodec<Denial> codec("credentials.Denial",
                                                     {
                                                         {"denial_id", &Denial::denial_id},
                                                         {"actor_id", &Denial::actor_id},
                                                         {"capability", &Denial::capability},
                                                         {"reason", &Denial::reason},
                                                         {"at", &Denial::at},
                                                     });
  return codec;
}

const base::json::RecordCodec<Revocation>& JsonCodec(const Revocation*) {
  static const base::json::RecordCodec<Revocation> codec("credentials.Revocation",
                                                         {
                                                             {"grant_id", &Revocation::grant_id},
                                                             {"tenant_id", &Revocation::tenant_id},
                                                             {"reason", &Revocation::reason},
                                                             {"at", &Revocation::at},
                                                         });
  return codec;
}

namespace {

// Where BindClock stops looking: the broker it was given and seven inner ones.
constexpr int kMaxClockDepth = 8;

// A grant is named by its tenant and its id together.
using GrantKey = std::pair<std::string, std::string>;

// Keeping the two parts as a pair, not one joined string, keeps tenant "a" with id "bc" apart from
// tenant "ab" with id "c".
GrantKey KeyOf(std::string_view tenant_id, std::string_view grant_id) {
  return {std::string(tenant_id), std::string(grant_id)};
}

// Every field of the two grants, the signature compared in constant time.
bool GrantMatches(const Grant& a, const Grant& b) {
  // Verify uses this to notice a grant replaced under the same key while the lock was free, so a
  // field added to Grant needs a line here too. The signature sizes are compared first, so the
  // constant-time comparison gets inputs of equal length.
  return a.grant_id == b.grant_id && a.actor_id == b.actor_id && a.tenant_id == b.tenant_id &&
         a.capability == b.capability && a.tier == b.tier && a.task_id == b.task_id &&
         a.issued_at.Equal(b.issued_at) && a.expires_at.Equal(b.expires_at) &&
         a.spend_cap_usd == b.spend_cap_usd && a.non_transferable == b.non_transferable &&
         a.budget_grant_id == b.budget_grant_id && a.issuer == b.issuer &&
         a.signature.size() == b.signature.size() &&
         base::crypto::ConstantTimeEqual(a.signature.view(), b.signature.view());
}

// Readers take mu_ shared and writers take it exclusively. The mutex is not recursive, so code
// already holding it must call LiveLocked and not Lookup. Now takes no lock and may be called
// either way.
class MemBroker final : public Broker, public ClockSetter {
 public:
  explicit MemBroker(const signing::KeyStore* keys) : ks_(keys) {}

  std::vector<Denial> Denials() const override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return denials_;
  }

  std::vector<Revocation> Revocations() const override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return revocations_;
  }

  Denial Deny(std::string_view actor_id, std::string_view capability,
              std::string_view reason) override {
    std::string joined = std::string(actor_id) + std::string(capability) + std::string(reason);
    // The id comes from the three texts alone, so repeated denials share it and are told apart
    // only by their time. Hashing happens before the lock is taken, which keeps the exclusive
    // section down to one append.
    Denial d{"dn_" + hash::SHA256Hex(joined).substr(0, 16), std::string(actor_id),
             std::string(capability), std::string(reason), Now()};
    std::unique_lock<std::shared_mutex> lock(mu_);
    denials_.push_back(d);
    return d;
  }

  // Returns a copy, which stays readable after the lock is released but does not follow a later
  // revocation or expiry.
  std::optional<Grant> Lookup(std::string_view tenant_id,
                              std::string_view grant_id) const override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return LiveLocked(tenant_id, grant_id);
  }

  Result<Grant> Mint(Grant grant) override {
    if (grant.TTL() > types::kMaxGrantTTL) return ErrTTLExceeded();
    if (grant.grant_id.empty() || grant.actor_id.empty() || grant.tenant_id.empty()) {
      return Error::New("credentials: grant requires GrantID, ActorID and TenantID");
    }
    if (ks_ == nullptr) return ErrNoKeyStore();
    auto signer = ks_->Active(nullptr);
    if (!signer) return Errorf("credentials: resolve the grant signing key: %w", signer.error());
    // Both fields are set before the material is built, so the signed and the stored grant agree
    // on them. Verify later uses the issuer to find the key.
    grant.non_transferable = true;
    grant.issuer = (*signer)->KeyID();
    // Signed outside the lock: a revoked id is refused only after signing,
    // which costs a signature and grants nothing.
    auto material = hash::CanonicalJSON(grant.GrantMaterial());
    if (!material) return material.error();
    auto signature = (*signer)->Sign(*material);
    if (!signature) return signature.error();
    grant.signature = base::Bytes(std::move(*signature));

    // The revoked check and the insert share one exclusive lock. If it were released between them,
    // a Revoke could slip in and the id would be stored again after being revoked.
    std::unique_lock<std::shared_mutex> lock(mu_);
    GrantKey key = KeyOf(grant.tenant_id, grant.grant_id);
    if (revoked_.count(key) != 0) {
      return Errorf("credentials: grant %q was revoked and may not be minted again: %w",
                    grant.grant_id, ErrRevoked());
    }
    grants_.insert_or_assign(std::move(key), grant);
    return grant;
  }

  Result<Grant> Verify(std::string_view tenant_id, std::string_view grant_id,
                       std::string_view presenter) const override {
    // Works on a private copy, so the key lookup and signature check below hold no lock and do not
    // block writers.
    std::optional<Grant> seen = Lookup(tenant_id, grant_id);
    if (!seen) return ErrRevoked();
    if (ks_ == nullptr) return ErrNoKeyStore();
    auto material = hash::CanonicalJSON(seen->GrantMaterial());
    if (!material) return material.error();
    // The key is looked up by the grant's issuer, not taken as the currently active one, so a
    // grant signed before a change of active key still verifies while the store can resolve the
    // old key.
    auto found = ks_->ByKeyID(nullptr, seen->issuer);
    if (!found)
      return Errorf("credentials: resolve signing key %q: %w", seen->issuer, found.error());
    // A store that fails is reported above with its own cause; a store that answers but has no
    // such key counts as a bad signature.
    if (!found->found || found->verifier == nullptr) {
      return Errorf("%w: unknown signing key id %q", ErrBadSignature(), seen->issuer);
    }
    if (auto ok = found->verifier->Verify(*material, seen->signature.view()); !ok) {
      return Errorf("%w: %v", ErrBadSignature(), ok.error());
    }
    // The presenter is trimmed only to detect a blank one and is compared untrimmed, so " bob"
    // does not pass for "bob". A grant whose actor is only spaces can be minted, but is refused
    // here.
    if (base::text::TrimSpace(presenter).empty() || presenter != seen->actor_id) {
      return ErrTransfer();
    }
    // The signature was checked outside the lock; the grant must still be
    // the very one that was checked.
    std::shared_lock<std::shared_mutex> lock(mu_);
    // Reads the clock again, so a grant that expired during the signature check is refused too.
    std::optional<Grant> now = LiveLocked(tenant_id, grant_id);
    if (!now || !GrantMatches(*seen, *now)) return ErrRevoked();
    return *std::move(now);
  }

  Result<void> Revoke(std::string_view tenant_id, std::string_view grant_id,
                      std::string_view reason) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = grants_.find(KeyOf(tenant_id, grant_id));
    if (it == grants_.end()) return Errorf("credentials: unknown grant %q", grant_id);
    // The key must be copied before the erase, which destroys the node that `it` points to.
    revoked_.insert(it->first);
    grants_.erase(it);
    revocations_.push_back(
        Revocation{std::string(grant_id), std::string(tenant_id), std::string(reason), Now()});
    return Ok();
  }

  int RevokeActor(std::string_view tenant_id, std::string_view actor_id,
                  std::string_view reason) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // One reading serves the whole sweep, so the grants are judged at the same instant and their
    // revocations carry the same time.
    Time now = Now();
    int count = 0;
    for (auto it = grants_.begin(); it != grants_.end();) {
      const Grant& g = it->second;
      if (it->first.first != tenant_id || g.tenant_id != tenant_id || g.actor_id != actor_id ||
          !g.Valid(now)) {
        ++it;
        continue;
      }
      // `g` and `it->first` live in the node erased below, so both records are written first.
      // erase returns the next position, which is why the loop header has no increment. With two
      // valid grants and one expired for the actor, the result is 2.
      revoked_.insert(it->first);
      revocations_.push_back(
          Revocation{g.grant_id, std::string(tenant_id), std::string(reason), now});
      it = grants_.erase(it);
      ++count;
    }
    return count;
  }

  void SetClock(const base::Clock* clock) override {
    if (clock != nullptr) clock_.store(clock, std::memory_order_release);
  }

 private:
  Time Now() const {
    // The acquire load pairs with the release store in SetClock, so a thread that sees the new
    // pointer also sees the clock object as it was before the call.
    const base::Clock* clock = clock_.load(std::memory_order_acquire);
    return clock != nullptr ? clock->Now() : base::SystemClockInstance().Now().UTC();
  }

  // requires mu_ (shared or exclusive)
  std::optional<Grant> LiveLocked(std::string_view tenant_id, std::string_view grant_id) const {
    // The revoked set is consulted first, then the map, then validity at the current reading;
    // failing any of them gives the same nullopt, so callers cannot tell the cases apart.
    GrantKey key = KeyOf(tenant_id, grant_id);
    if (revoked_.count(key) != 0) return std::nullopt;
    auto it = grants_.find(key);
    if (it == grants_.end()) return std::nullopt;
    const Grant& g = it->second;
    if (!g.Valid(Now()) || g.tenant_id != tenant_id || g.grant_id != grant_id) return std::nullopt;
    return g;
  }

  // Fixed at construction, so Mint and Verify read the pointer without the lock.
  const signing::KeyStore* const ks_;
  // Set once before the broker serves; atomic so that a late SetClock is
  // still not a data race.
  std::atomic<const base::Clock*> clock_{nullptr};
  // Mutable so that the const readers can lock it.
  mutable std::shared_mutex mu_;
  std::map<GrantKey, Grant, std::less<>> grants_;  // guarded by mu_
  // A key is never both here and in grants_: the revoking methods insert here and erase there
  // under one exclusive lock, and Mint refuses a key found here.
  std::set<GrantKey, std::less<>> revoked_;        // guarded by mu_; never shrinks
  std::vector<Denial> denials_;                    // guarded by mu_
  std::vector<Revocation> revocations_;            // guarded by mu_
};

// Four bytes for a grant id. When the system source fails, they are derived
// from the process id, a monotonic reading and a counter, which still keeps
// ids of one capability and sequence apart.
std::string RandomSuffix() {
  auto r = base::crypto::RandomBytes(4);
  if (r) return base::encoding::HexEncode(*r);
  // The counter separates two calls in one process that get the same clock reading.
  static std::atomic<uint64_t> fallback{0};
  char seed[64];
  // The three numbers take at most 20 characters each, so with two slashes the text is at most 62
  // long and fits the buffer with its terminator; `len` is therefore the true length.
  int len = std::snprintf(
      seed, sizeof seed, "%ld/%lld/%llu", static_cast<long>(base::sys::ProcessId()),
      static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<unsigned long long>(fallback.fetch_add(1, std::memory_order_relaxed)));
  // Four bytes of the digest give 8 hex digits, the same length as the random path.
  return base::encoding::HexEncode(
      base::crypto::Sha256(std::string_view(seed, static_cast<size_t>(len))).substr(0, 4));
}

}  // namespace

void BindClock(Broker* broker, const base::Clock* clock) {
  if (broker == nullptr || clock == nullptr) return;
  Broker* current = broker;
  // The bound also ends a cycle of several wrappers, which the self-check below would not catch.
  for (int depth = 0; depth < kMaxClockDepth; ++depth) {
    // Tested before the wrapper cast, so a broker that is both receives the clock itself and the
    // one it wraps is not visited.
    if (auto* setter = dynamic_cast<ClockSetter*>(current)) {
      setter->SetClock(clock);
      return;
    }
    auto* wrapper = dynamic_cast<BrokerWrapper*>(current);
    if (wrapper == nullptr) return;
    Broker* inner = wrapper->WrappedBroker();
    if (inner == nullptr || inner == current) return;
    current = inner;
  }
}

std::unique_ptr<Broker> NewMemBroker(const signing::KeyStore* keys) {
  return std::make_unique<MemBroker>(keys);
}

std::string NewGrantID(std::string_view /*actor_id*/, std::string_view capability,
                       uint64_t sequence) {
  // Sixteen digits and the terminator. Capability "pay" with sequence 255 gives
  // "gr_pay_00000000000000ff" followed by the 8-digit suffix.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(sequence));
  std::string id = "gr_";
  id += capability;
  id += '_';
  id += digits;
  id += RandomSuffix();
  return id;
}

}  // namespace tevu::credentials
