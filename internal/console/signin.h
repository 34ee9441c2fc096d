// The sign-in side of the console: the cookies that carry a session and the
// short-lived sign-in state, the waiting second factor of a sign-in, and the
// mapping of second-factor and approval-link refusals to answers.
//
//   if (!CSRFEqual(cookie, form_field)) refuse();
//   int status = MFARefusalStatus(err);          // 429 for a locked factor
//
// Pure functions of their arguments, safe from any thread; MFAPendingStore
// guards itself.
#ifndef TEVU_INTERNAL_CONSOLE_SIGNIN_H_
#define TEVU_INTERNAL_CONSOLE_SIGNIN_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/html/template.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/identity/ports.h"
#include "internal/types/actor.h"
#include "internal/types/role.h"

namespace tevu::console {

// The cookies of a console session and of a sign-in in progress.
inline constexpr std::string_view kSessionCookie = "tevu_session";
inline constexpr std::string_view kCSRFCookie = "tevu_csrf";
inline constexpr std::string_view kLoginCSRFCookie = "tevu_login_csrf";
inline constexpr std::string_view kOAuthStateCookie = "tevu_oauth_state";
inline constexpr std::string_view kOAuthNonceCookie = "tevu_oauth_nonce";
inline constexpr std::string_view kMFAPendingCookie = "tevu_mfa_pending";
inline constexpr std::string_view kMFACSRFCookie = "tevu_mfa_csrf";

// The lifetime of the sign-in cookies, in seconds.
inline constexpr int64_t kLoginStateTTLSeconds = 600;
// The longest decision reason an approval link takes, in bytes.
inline constexpr size_t kMaxBindReasonBytes = 4096;

// A login secret (CSRF secret, state, relay state, nonce, pending token): 32
// bytes of the current cryptographic random source in unpadded URL-safe
// base64, 43 characters. A short read of the source is the error.
[[nodiscard]] base::Result<std::string> NewLoginSecret();

// Both texts non-empty and equal, compared in constant time.
bool CSRFEqual(std::string_view a, std::string_view b);

// The lower-case hex SHA-256 of a pending second-factor token.
std::string HashMFAToken(std::string_view token);

// The answer status of a second-factor refusal: ErrMFALocked 429,
// ErrMFAAlreadyActive 409; ErrMFAInvalidCode, ErrMFAReplay,
// ErrRecoveryInvalid, ErrRecoveryExhausted, ErrMFAUnconfirmed,
// ErrMFANotEnrolled and identity's ErrInvalid 403; anything else 500.
int MFARefusalStatus(const base::Error& err);

// The answer status of an approval-link refusal: an unknown link or card
// 404; a used or expired link, an expired card or approval, or an approval
// already decided 410; an invalid request 400; anything else 403.
int BindRefusalStatus(const base::Error& err);

// The first of the five role names in the record's roles, else its role
// label when ParseRole accepts it, else none.
std::optional<types::Role> ActorRole(const types::ActorRef& actor);

// One sign-in waiting for its second factor.
struct MFAPendingLogin {
  std::string tenant_id;
  identity::AssertedIdentity asserted;
  types::ActorRef actor;  // as resolved at the first step
  std::string csrf;       // the challenge form's token
  base::Time issued_at;   // UTC
  base::Time expires_at;  // issued_at + kMFAPendingTTL
  int attempts = 0;       // failed second steps so far
};

// The sign-ins of this process waiting for a second factor, in memory only,
// keyed by the hash of their one-time token (the token is never kept).
// Every operation holds the store's mutex until it returns.
class MFAPendingStore {
 public:
  explicit MFAPendingStore(const base::Clock& clock) : clock_(clock) {}
  MFAPendingStore(const MFAPendingStore&) = delete;
  MFAPendingStore& operator=(const MFAPendingStore&) = delete;

  struct Tokens {
    std::string pending;
    std::string csrf;
  };
  // Mints the pending token and the form token (a failure stores nothing),
  // sweeps expired entries and stores the sign-in for kMFAPendingTTL.
  [[nodiscard]] base::Result<Tokens> Issue(std::string_view tenant_id,
                                           const identity::AssertedIdentity& asserted,
                                           const types::ActorRef& actor);
  // Sweeps expired entries; the live entry of the token, or nullopt.
  std::optional<MFAPendingLogin> Get(std::string_view token);
  // Counts one failed attempt. True when the entry is gone: it was absent, or
  // this was the kMFAPendingMaxAttempts-th failure and it was removed.
  bool Fail(std::string_view token);
  // Removes the entry whatever its state; true only when it was there and
  // had not expired, so of two racing requests exactly one sees true.
  bool Consume(std::string_view token);
  // The entries held, expired ones included.
  size_t Size();

 private:
  void SweepLocked(base::Time now);

  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, MFAPendingLogin> entries_;  // guarded by mu_
};

// The text of the sign-in pages of the console set: "login", "bind" and
// "binddone".
std::string_view SignInTemplateText();
// The pages of the "mfa" set: "mfa_challenge", "mfa_status", "mfa_enroll".
std::string_view MFAPageTemplateText();
// The "mfa" template set, parsed once per process on first use; a parse
// failure is kept and answered to every later call.
[[nodiscard]] base::Result<const base::html::Set*> MFATemplates();

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_SIGNIN_H_
