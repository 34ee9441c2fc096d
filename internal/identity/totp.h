// One-time-password arithmetic of the console's second factor: the parameter
// set, the shared secret, the otpauth provisioning URI, HOTP (RFC 4226), TOTP
// (RFC 6238) and verification of a typed code within a window of steps.
//
//   TOTPConfig cfg = DefaultTOTPConfig();
//   Result<std::string> secret = NewTOTPSecret(nullptr);
//   Result<TOTPMatch> m = VerifyTOTPSecret(*secret, "123456", now, cfg);
//
// Every function is pure: no state, no clock of its own, nothing stored.
// Secrets and codes never appear in an error message.
#ifndef TEVU_INTERNAL_IDENTITY_TOTP_H_
#define TEVU_INTERNAL_IDENTITY_TOTP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"

namespace tevu::identity {

// The HMAC hash of a second factor: exactly "SHA1", "SHA256" or "SHA512",
// compared byte for byte. There is no default.
using TOTPAlgorithm = std::string;

inline constexpr int kTOTPSecretBits = 160;
inline constexpr int kTOTPDefaultDigits = 6;
inline constexpr base::Duration kTOTPDefaultStep = base::Duration::FromNanos(30'000'000'000);
inline constexpr int kTOTPDefaultSkew = 1;

struct TOTPConfig {
  TOTPAlgorithm algorithm;
  int64_t digits = 0;
  base::Duration step;
  int64_t skew = 0;

  // Refuses, under ErrTOTPConfig, an unknown algorithm, digits other than 6
  // or 8, a step other than 30 seconds and a skew outside 0..10.
  [[nodiscard]] base::Result<void> Validate() const;
};

// The answer of a verification: the step that matched, or matched == false
// (step 0) when no candidate did.
struct TOTPMatch {
  int64_t step = 0;
  bool matched = false;
};

// 20 bytes from `source` (the current random source when null) in unpadded
// standard base32: 32 characters.
[[nodiscard]] base::Result<std::string> NewTOTPSecret(base::crypto::RandomSource* source);

// Trims, upper-cases and drops tabs, line breaks, blanks, "-", "=" and "_".
std::string NormalizeTOTPSecret(std::string_view text);

// The bytes of a typed or stored secret; at least 20 of them.
[[nodiscard]] base::Result<std::string> DecodeTOTPSecret(std::string_view text);

// "otpauth://totp/LABEL?algorithm=..&digits=..&issuer=..&period=30&secret=..".
[[nodiscard]] base::Result<std::string> TOTPProvisioningURI(std::string_view issuer,
                                                            std::string_view account,
                                                            std::string_view secret,
                                                            const TOTPConfig& config);

// The instant's Unix seconds divided by the step's whole seconds (30 when the
// step is zero or negative), truncated toward zero.
uint64_t TOTPCounter(base::Time instant, base::Duration step);

// The RFC 4226 code of `counter`, left-padded with zeros to `digits`.
[[nodiscard]] base::Result<std::string> HOTPAt(std::string_view secret, uint64_t counter,
                                               int64_t digits, std::string_view algorithm);

// Tries the current step, then for each distance up to the skew the earlier
// step (when not negative) and the later one. A malformed or wrong code is no
// match, never an error.
[[nodiscard]] base::Result<TOTPMatch> VerifyTOTP(std::string_view secret, std::string_view code,
                                                 base::Time instant, const TOTPConfig& config);
[[nodiscard]] base::Result<TOTPMatch> VerifyTOTPSecret(std::string_view secret,
                                                       std::string_view code, base::Time instant,
                                                       const TOTPConfig& config);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_TOTP_H_
