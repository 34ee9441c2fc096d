// The TOTP second factor of console users, one record per tenant and subject,
// kept in memory. A person enrols (secret, provisioning URI, recovery codes),
// confirms with a first code, is challenged at each sign-in, may pass once per
// recovery code and may disable the factor with a code. Spent steps are
// refused as replays; consecutive failures lock the record for a while.
// Enabling, disabling and using a recovery code are sealed into the journal
// as operator evidence before they take effect, and refused when they cannot
// be sealed.
//
//   MFAStore store(MFAStoreOptions{.journal = &journal, .bundle_id = "b1",
//                                  .issuer = "TEVU", .clock = &clock});
//   Result<MFAEnrollment> e = store.Enroll("t1", "ada");
//   Result<MFAView> v = store.Confirm(op, "t1", "ada", "123456");
//
// Records are keyed by the trimmed tenant id and subject joined with a zero
// byte, so an id holding a control byte (0x00-0x1F, 0x7F) is refused with
// ErrInvalid ("%w: tenant id %q holds a control byte", likewise "subject") by
// every operation that returns an error, and holds no record for Active and
// Status.
//
// Thread safety: one mutex serialises every operation, journal writes
// included.
#ifndef TEVU_INTERNAL_IDENTITY_MFA_H_
#define TEVU_INTERNAL_IDENTITY_MFA_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/identity/totp.h"
#include "internal/journal/journal.h"
#include "internal/types/role.h"

namespace tevu::identity {

inline constexpr int64_t kDefaultMFALockoutThreshold = 5;
inline constexpr base::Duration kDefaultMFALockoutDuration =
    base::Duration::FromNanos(15 * 60 * 1'000'000'000LL);

// The person performing a state change.
struct MFAOperator {
  std::string tenant_id;
  std::string actor_id;
  types::Role role;
  std::string correlation_id;

  [[nodiscard]] base::Result<void> Validate() const;
};

struct MFAView {
  std::string tenant_id;
  std::string subject;
  bool active = false;
  bool pending = false;
  std::string algorithm;
  int64_t digits = 0;
  base::Duration step;
  int64_t skew = 0;
  base::Time enabled_at;
  int64_t recovery_remaining = 0;
  int64_t failures = 0;
  bool locked = false;
  base::Time locked_at;
  base::Time locked_until;
};

struct MFAEnrollment {
  std::string subject;
  std::string secret;
  std::string uri;
  std::string algorithm;
  int64_t digits = 0;
  base::Duration step;
  int64_t skew = 0;
  std::vector<std::string> recovery_codes;  // empty when shown again
};

struct MFAChallengeResult {
  int64_t step = 0;
  MFAView view;
};

struct MFAStoreOptions {
  journal::Store* journal = nullptr;  // none: every sealed change is refused
  std::string bundle_id;
  std::string issuer;
  const base::Clock* clock = nullptr;            // the system clock when null
  base::crypto::RandomSource* random = nullptr;  // the current source when null
  TOTPConfig totp = {.algorithm = "SHA1",
                     .digits = kTOTPDefaultDigits,
                     .step = kTOTPDefaultStep,
                     .skew = kTOTPDefaultSkew};
  int64_t lockout_threshold = kDefaultMFALockoutThreshold;  // below zero: never locks
  base::Duration lockout_duration = kDefaultMFALockoutDuration;
  int64_t recovery_codes = 10;
};

class MFAStore {
 public:
  explicit MFAStore(MFAStoreOptions options);
  MFAStore(const MFAStore&) = delete;
  MFAStore& operator=(const MFAStore&) = delete;

  [[nodiscard]] base::Result<MFAEnrollment> Enroll(std::string_view tenant_id,
                                                   std::string_view subject);
  // The pending enrolment without its recovery codes, or false.
  [[nodiscard]] base::Result<std::pair<MFAEnrollment, bool>> PendingEnrollment(
      std::string_view tenant_id, std::string_view subject);
  [[nodiscard]] base::Result<MFAView> Confirm(const MFAOperator& op, std::string_view tenant_id,
                                              std::string_view subject, std::string_view code);
  [[nodiscard]] base::Result<MFAChallengeResult> Challenge(std::string_view tenant_id,
                                                           std::string_view subject,
                                                           std::string_view code);
  [[nodiscard]] base::Result<MFAView> UseRecoveryCode(const MFAOperator& op,
                                                      std::string_view tenant_id,
                                                      std::string_view subject,
                                                      std::string_view code);
  [[nodiscard]] base::Result<void> Disable(const MFAOperator& op, std::string_view tenant_id,
                                           std::string_view subject, std::string_view code);
  bool Active(std::string_view tenant_id, std::string_view subject);
  std::pair<MFAView, bool> Status(std::string_view tenant_id, std::string_view subject);

 private:
  struct Record {
    std::string tenant_id;
    std::string subject;
    std::string secret;
    TOTPConfig config;
    base::Time created_at;
    bool confirmed = false;
    base::Time enabled_at;
    std::vector<std::string> recovery_hashes;
    int64_t failures = 0;
    base::Time locked_at;
    base::Time locked_until;
    std::map<int64_t, base::Time> spent;
  };

  // The record of the pair, nullptr when there is none; ids holding a
  // control byte are refused (ErrInvalid).
  base::Result<Record*> Find(std::string_view tenant_id, std::string_view subject);
  base::Result<Record*> FindActive(std::string_view tenant_id, std::string_view subject);
  // The active record of the pair once CheckLock passes at `now`.
  base::Result<Record*> FindUnlocked(std::string_view tenant_id, std::string_view subject,
                                     base::Time now);
  static MFAView View(const Record& r);
  base::Result<void> CheckLock(Record& r, base::Time now) const;
  base::Error CountFailure(Record& r, base::Time now, const base::Error& otherwise);
  base::Result<int64_t> VerifyCode(Record& r, std::string_view code, base::Time now);
  static void Spend(Record& r, int64_t step, base::Time now);
  base::Result<void> Seal(const MFAOperator& op, const Record& r, std::string_view event,
                          std::string_view detail, base::Time now);

  const MFAStoreOptions options_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Record> records_;
  int64_t sequence_ = 0;
};

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_MFA_H_
