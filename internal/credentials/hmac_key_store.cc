/*
 * Holds HMAC-SHA256 signing keys in memory, one of them active and the older ones kept so that
 * their signatures still verify. Generate makes the first key and Rotate adds another and makes it
 * the active one; Active hands out the key to sign with and ByKeyID the key to check with. The key
 * map, the creation order, the active id and the rotation log change together under one exclusive
 * lock, while readers share it. Keys are handed out by shared pointer, so a caller can finish with
 * one after the lock is gone.
 */
#include "internal/credentials/hmac_key_store.h"

#include <mutex>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"

namespace tevu::credentials {

using base::Ok;
using base::Result;
using base::Time;
using base::text::Errorf;

namespace detail {

// One HMAC-SHA256 secret; it both signs and verifies. Immutable once made;
// the secret is overwritten with zeros when the last holder lets it go.
class HMACKey final : public signing::Signer, public signing::Verifier {
 public:
  HMACKey(std::string id, std::string secret, Time created)
      : id_(std::move(id)), secret_(std::move(secret)), created_(created) {}
  // Runs only when the store and all callers have let go, so a signer obtained before a rotation
  // keeps working.
  ~HMACKey() override { base::crypto::SecureZero(secret_); }
  // A copy would leave the secret in a second buffer.
  HMACKey(const HMACKey&) = delete;
  HMACKey& operator=(const HMACKey&) = delete;

  std::string Algorithm() const override { return std::string(kAlgorithmHMACSHA256); }
  std::string KeyID() const override { return id_; }
  // An HMAC key has no public part.
  std::string PublicKey() const override { return std::string(); }
  Result<std::string> Sign(std::string_view message) const override {
    return base::crypto::HmacSha256(secret_, message);
  }
  Result<void> Verify(std::string_view message, std::string_view signature) const override {
    std::string want = base::crypto::HmacSha256(secret_, message);
    // Lengths are compared first; the bytes are then compared in constant time, so timing does not
    // tell how much of a guess was right.
    bool ok = signature.size() == want.size() && base::crypto::ConstantTimeEqual(signature, want);
    // Wraps the shared error, so callers can test for it with base::Is and still see the key id.
    if (!ok) return Errorf("%w: key %q", signing::ErrBadSignature(), id_);
    return Ok();
  }

  Time created() const { return created_; }

 private:
  const std::string id_;
  // Not const, unlike the other members, because the destructor overwrites it.
  std::string secret_;  // 32 bytes
  const Time created_;
};

}  // namespace detail

namespace {

constexpr size_t kSecretSize = 32;
constexpr std::string_view kDefaultReason = "rotation requested";
// Extra draws after the first, so at most nine ids are tried.
constexpr int kIDAttempts = 8;

Result<std::shared_ptr<const detail::HMACKey>> MakeKey(std::string id, Time created) {
  auto secret = base::crypto::RandomBytes(kSecretSize);
  if (!secret) return Errorf("credentials: generate key %q: %w", id, secret.error());
  return std::make_shared<const detail::HMACKey>(std::move(id), std::move(*secret), created);
}

}  // namespace

std::unique_ptr<HMACKeyStore> NewHMACKeyStore() {
  return std::unique_ptr<HMACKeyStore>(new HMACKeyStore());
}

HMACKeyStore::~HMACKeyStore() = default;

// The caller must hold mu_, shared or exclusive, because SetClock may replace clock_.
Time HMACKeyStore::NowLocked() const {
  return clock_ != nullptr ? clock_->Now() : base::SystemClockInstance().Now().UTC();
}

Result<void> HMACKeyStore::Generate(std::string_view key_id) {
  if (auto valid = signing::ValidateKeyID(key_id); !valid) return valid;
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Only the first key comes from here. Replacing an active key has to go through a rotation,
  // which records it.
  if (!active_.empty()) {
    return Errorf(
        "credentials: key store already has active key %q; rotate rather than generate "
        "over it",
        active_);
  }
  // Made before anything is stored, so a failure leaves the store empty.
  auto key = MakeKey(std::string(key_id), NowLocked());
  if (!key) return key.error();
  keys_.emplace(std::string(key_id), std::move(*key));
  order_.emplace_back(key_id);
  active_ = std::string(key_id);
  return Ok();
}

Result<std::shared_ptr<const signing::Signer>> HMACKeyStore::Active(
    const signing::Context* ctx) const {
  if (auto err = signing::ContextErr(ctx)) return *err;
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = keys_.find(active_);
  // Also the answer before the first key exists, when active_ is still empty.
  if (it == keys_.end()) return signing::ErrNoActiveKey();
  return std::shared_ptr<const signing::Signer>(it->second);
}

Result<signing::KeyLookup> HMACKeyStore::ByKeyID(const signing::Context* ctx,
                                                 std::string_view key_id) const {
  if (auto err = signing::ContextErr(ctx)) return *err;
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = keys_.find(key_id);
  // An unknown id is not an error: the result just says nothing was found, and the caller decides
  // what that means.
  if (it == keys_.end()) return signing::KeyLookup{};
  return signing::KeyLookup{std::shared_ptr<const signing::Verifier>(it->second), true};
}

Result<std::shared_ptr<const signing::Signer>> HMACKeyStore::Rotate(const signing::Context* ctx) {
  return RotateWithReason(ctx, kDefaultReason);
}

Result<std::shared_ptr<const signing::Signer>> HMACKeyStore::RotateWithReason(
    const signing::Context* ctx, std::string_view reason) {
  if (auto err = signing::ContextErr(ctx)) return *err;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Time now = NowLocked();
  // Ids made in the same second differ only in their random part; drawing
  // again on the rare repeat keeps every id naming exactly one key.
  auto id = signing::NewKeyID(now);
  // Stops at a free id, a failed draw or the attempt limit; the two checks below tell these apart.
  for (int attempt = 0; id && keys_.count(*id) != 0 && attempt < kIDAttempts; ++attempt) {
    id = signing::NewKeyID(now);
  }
  if (!id) return id.error();
  if (keys_.count(*id) != 0)
    return Errorf("credentials: generate key %q: key id already held", *id);
  // If this fails, the old key is still active and no rotation is logged.
  auto key = MakeKey(*id, now);
  if (!key) return key.error();
  keys_.emplace(*id, *key);
  order_.push_back(*id);
  // Takes the previous id for the log. It is empty when the store had no key, since a rotation may
  // also create the first one.
  std::string old = std::exchange(active_, *id);
  rotations_.push_back(
      signing::Rotation{*id, std::move(old), now,
                        reason.empty() ? std::string(kDefaultReason) : std::string(reason)});
  return std::shared_ptr<const signing::Signer>(std::move(*key));
}

std::vector<signing::KeyInfo> HMACKeyStore::Keys() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<signing::KeyInfo> rows;
  rows.reserve(order_.size());
  // Walks order_ so that rows come out oldest first, whatever order the map has.
  for (const std::string& id : order_) {
    auto it = keys_.find(id);
    if (it == keys_.end()) continue;
    signing::KeyInfo info;
    info.key_id = id;
    info.algorithm = std::string(kAlgorithmHMACSHA256);
    info.created_at = it->second->created();
    info.active = id == active_;
    rows.push_back(std::move(info));
  }
  return rows;
}

std::vector<signing::Rotation> HMACKeyStore::Rotations() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return rotations_;
}

void HMACKeyStore::SetClock(const base::Clock* clock) {
  // Null keeps the current clock. The store does not own the clock, so it must outlive the store.
  if (clock == nullptr) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  clock_ = clock;
}

}  // namespace tevu::credentials
