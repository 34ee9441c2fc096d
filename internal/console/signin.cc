/*
 * Mints sign-in secrets, turns second-factor and approval-link errors into HTTP statuses, picks an
 * actor's role, and keeps the sign-ins that wait for a second factor. Issue hands the raw pending
 * token to the caller and files the entry under its hash, so Get, Fail and Consume hash the
 * presented token again to find it. Those calls share one map under one mutex and read time from
 * the injected clock. A sign-in normally goes through Issue, then Get for the challenge, Fail for
 * each wrong code, and Consume once at the end.
 */
#include "internal/console/signin.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/approval/channel/errors.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/console/console.h"
#include "internal/identity/errors.h"

namespace tevu::console {

base::Result<std::string> NewLoginSecret() {
  std::array<uint8_t, 32> raw{};
  if (base::Result<void> filled = base::crypto::FillRandom(raw); !filled) return filled.error();
  std::string secret = base::encoding::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
      base::encoding::Base64::kRawURL);
  // Wipes the raw bytes from the stack once encoded; the returned text is then the copy that
  // remains.
  base::crypto::SecureZero(raw);
  return secret;
}

bool CSRFEqual(std::string_view a, std::string_view b) {
  // Two absent values would otherwise compare equal, so a request with neither cookie nor form
  // field would pass. Lengths must match before the contents are compared.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return base::crypto::ConstantTimeEqual(a, b);
}

// The hash takes no salt: the same token must give the same key each time, or the map lookup would
// miss.
std::string HashMFAToken(std::string_view token) {
  return base::encoding::HexEncode(base::crypto::Sha256(token));
}

int MFARefusalStatus(const base::Error& err) {
  if (base::Is(err, identity::ErrMFALocked())) return 429;
  if (base::Is(err, identity::ErrMFAAlreadyActive())) return 409;
  // The order among these does not matter because they share one status, but they must stay below
  // the two tests above, since a joined error can match several.
  for (const base::Error* refused :
       {&identity::ErrMFAInvalidCode(), &identity::ErrMFAReplay(), &identity::ErrRecoveryInvalid(),
        &identity::ErrRecoveryExhausted(), &identity::ErrMFAUnconfirmed(),
        &identity::ErrMFANotEnrolled(), &identity::ErrInvalid()}) {
    if (base::Is(err, *refused)) return 403;
  }
  return 500;
}

int BindRefusalStatus(const base::Error& err) {
  // Tests run from unknown to gone to invalid, so an error joining ErrLinkUnknown and ErrLinkUsed
  // answers 404, not 410.
  if (base::Is(err, approval::channel::ErrLinkUnknown()) ||
      base::Is(err, approval::channel::ErrUnknownCard())) {
    return 404;
  }
  for (const base::Error* gone :
       {&approval::channel::ErrLinkUsed(), &approval::channel::ErrLinkExpired(),
        &approval::channel::ErrCardExpired(), &approval::channel::ErrApprovalExpired(),
        &approval::channel::ErrAlreadyDecided()}) {
    if (base::Is(err, *gone)) return 410;
  }
  if (base::Is(err, approval::channel::ErrInvalid())) return 400;
  // The fallback differs from MFARefusalStatus: an error outside these lists is answered as a
  // refusal, not as 500.
  return 403;
}

std::optional<types::Role> ActorRole(const types::ActorRef& actor) {
  for (const types::Role& role : actor.roles) {
    // List entries must already be valid names, while the label below goes through the more
    // lenient ParseRole: "Admin" is skipped here, yet " ADMIN " as a label gives admin.
    if (types::Valid(role)) return role;
  }
  if (base::Result<types::Role> parsed = types::ParseRole(actor.role)) return *parsed;
  return std::nullopt;
}

// ---- The waiting second factors ---------------------------------------------

base::Result<MFAPendingStore::Tokens> MFAPendingStore::Issue(
    std::string_view tenant_id, const identity::AssertedIdentity& asserted,
    const types::ActorRef& actor) {
  // Both tokens are minted before the lock is taken: randomness may block.
  base::Result<std::string> pending = NewLoginSecret();
  if (!pending) return pending.error();
  base::Result<std::string> csrf = NewLoginSecret();
  if (!csrf) return csrf.error();
  std::lock_guard<std::mutex> lock(mu_);
  // One reading under the lock serves the sweep, issued_at and expires_at, so they agree on the
  // instant.
  const base::Time now = clock_.Now().UTC();
  SweepLocked(now);
  // Only the hash of the pending token is stored. The form token is copied, not moved, because the
  // return below still needs it.
  entries_[HashMFAToken(*pending)] = MFAPendingLogin{.tenant_id = std::string(tenant_id),
                                                     .asserted = asserted.Clone(),
                                                     .actor = actor,
                                                     .csrf = *csrf,
                                                     .issued_at = now,
                                                     .expires_at = now.Add(kMFAPendingTTL),
                                                     .attempts = 0};
  return Tokens{std::move(*pending), std::move(*csrf)};
}

// Returns a copy, so the caller can use it after the lock is released; failures counted later do
// not show in it.
std::optional<MFAPendingLogin> MFAPendingStore::Get(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = clock_.Now().UTC();
  SweepLocked(now);
  auto it = entries_.find(HashMFAToken(token));
  if (it == entries_.end()) return std::nullopt;
  if (!now.Before(it->second.expires_at)) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool MFAPendingStore::Fail(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(HashMFAToken(token));
  if (it == entries_.end()) return true;
  // Counting and testing happen under one lock, so parallel wrong codes are each counted. With a
  // limit of 5, attempts 1 to 4 return false and the fifth falls through to the erase.
  if (++it->second.attempts < kMFAPendingMaxAttempts) return false;
  entries_.erase(it);
  return true;
}

bool MFAPendingStore::Consume(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(HashMFAToken(token));
  if (it == entries_.end()) return false;
  // Read before the erase, which invalidates the iterator.
  const bool live = clock_.Now().UTC().Before(it->second.expires_at);
  entries_.erase(it);
  return live;
}

// Not const, because it locks mu_, which is not declared mutable.
size_t MFAPendingStore::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// The caller must hold mu_; locking it again here would be undefined for a std::mutex. An entry
// expiring at 10:05:00 is already removed when now is exactly 10:05:00. The map is ordered by
// hash, not by expiry, so the whole of it is scanned.
void MFAPendingStore::SweepLocked(base::Time now) {
  std::erase_if(entries_, [now](const auto& e) { return !e.second.expires_at.After(now); });
}

}  // namespace tevu::console
