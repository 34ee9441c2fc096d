// An in-memory signing key store of HMAC-SHA256 secrets, for deployments
// that sign and verify grants inside one process.
//
//   auto keys = credentials::NewHMACKeyStore();
//   if (auto r = keys->Generate("default"); !r) return r.error();
//   auto broker = credentials::NewMemBroker(keys.get());
//
// Keys live only in memory: nothing is written anywhere, no operation hands
// out a secret, and a new process starts with no keys (so grants signed by an
// earlier process no longer verify). No key is ever removed, so every key the
// store made stays verifiable for the life of the store.
//
// Threads: every method is safe to call concurrently. A key, once made, never
// changes, so a Signer or Verifier handed out stays usable without the lock.
#ifndef TEVU_INTERNAL_CREDENTIALS_HMAC_KEY_STORE_H_
#define TEVU_INTERNAL_CREDENTIALS_HMAC_KEY_STORE_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/signing/context.h"
#include "internal/signing/signing.h"

namespace tevu::credentials {

// The algorithm name of the store's keys.
inline constexpr std::string_view kAlgorithmHMACSHA256 = "hmac-sha256";

namespace detail {
class HMACKey;
}  // namespace detail

class HMACKeyStore final : public signing::KeyStore {
 public:
  HMACKeyStore(const HMACKeyStore&) = delete;
  HMACKeyStore& operator=(const HMACKeyStore&) = delete;
  ~HMACKeyStore() override;

  // Makes the store's first key under `key_id` and makes it active. Errors:
  // signing::ValidateKeyID's refusal unchanged; "credentials: key store
  // already has active key "ID"; rotate rather than generate over it";
  // "credentials: generate key "ID": CAUSE" when the random source fails. A
  // refusal changes nothing.
  [[nodiscard]] base::Result<void> Generate(std::string_view key_id);

  // KeyStore. Each first answers an ended context with the context's error.
  // Active: the active key, or bare signing::ErrNoActiveKey().
  base::Result<std::shared_ptr<const signing::Signer>> Active(
      const signing::Context* ctx) const override;
  // Found true with the key of that id; found false for an unknown id.
  base::Result<signing::KeyLookup> ByKeyID(const signing::Context* ctx,
                                           std::string_view key_id) const override;
  // RotateWithReason(ctx, "rotation requested").
  base::Result<std::shared_ptr<const signing::Signer>> Rotate(const signing::Context* ctx) override;

  // Makes a new key with a fresh key id (signing::NewKeyID of the clock's
  // reading), makes it active and records the rotation (an empty reason is
  // recorded as "rotation requested"; the old key id is empty when there was
  // no key). Needs no earlier key. Errors: signing::NewKeyID's failure;
  // "credentials: generate key "ID": CAUSE"; a failure changes nothing.
  base::Result<std::shared_ptr<const signing::Signer>> RotateWithReason(const signing::Context* ctx,
                                                                        std::string_view reason);

  // One row per key, oldest first, with active set on the active key only.
  // Keys never retire, so retired_at and verifiable_until stay zero.
  std::vector<signing::KeyInfo> Keys() const;
  // A copy of the rotation history, oldest first.
  std::vector<signing::Rotation> Rotations() const;

  // Replaces the clock; null is ignored. The clock must outlive the store.
  void SetClock(const base::Clock* clock);

 private:
  friend std::unique_ptr<HMACKeyStore> NewHMACKeyStore();
  HMACKeyStore() = default;

  base::Time NowLocked() const;  // requires mu_

  mutable std::shared_mutex mu_;
  // guarded by mu_: keys by id, their ids oldest first, the active id (empty
  // until the first key), the clock (null: the system clock in UTC) and the
  // rotation history.
  std::map<std::string, std::shared_ptr<const detail::HMACKey>, std::less<>> keys_;
  std::vector<std::string> order_;
  std::string active_;
  const base::Clock* clock_ = nullptr;
  std::vector<signing::Rotation> rotations_;
};

// An empty store on the system clock (UTC).
std::unique_ptr<HMACKeyStore> NewHMACKeyStore();

}  // namespace tevu::credentials

#endif  // TEVU_INTERNAL_CREDENTIALS_HMAC_KEY_STORE_H_
