/*
 * Creates, normalizes and decodes shared secrets, builds the URI that hands one to an
 * authenticator app, and computes and checks one-time codes. A secret exists in two forms: base32
 * text, which people and storage see, and raw bytes, which the HMAC needs; DecodeTOTPSecret leads
 * from the first to the second. Verification turns the instant into a step counter, computes the
 * code for each nearby counter with HOTPAt and compares it with the typed one. Bad configuration
 * or a short secret is an error, while a wrong code is an ordinary result. Working copies of
 * secrets are wiped once they have served their purpose.
 */
#include "internal/identity/totp.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/encoding/base32.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

namespace {

using base::text::Errorf;
namespace crypto = base::crypto;

// Both the size of a new secret and the least size accepted. It must stay equal to kTOTPSecretBits
// / 8, since SecretFloorError reports the floor from that constant.
constexpr size_t kTOTPSecretBytes = 20;
// Ten steps of 30 seconds accept codes up to about five minutes either side, and bound one
// verification to 21 candidates.
constexpr int64_t kMaxTOTPSkew = 10;
constexpr size_t kMaxTOTPAccountBytes = 256;
constexpr size_t kMaxTOTPIssuerBytes = 128;

// Matching is exact, so "sha1" is refused, and so is the empty algorithm of a default-constructed
// TOTPConfig.
base::Result<crypto::HashAlgorithm> Hash(std::string_view algorithm) {
  if (algorithm == "SHA1") return crypto::HashAlgorithm::kSha1;
  if (algorithm == "SHA256") return crypto::HashAlgorithm::kSha256;
  if (algorithm == "SHA512") return crypto::HashAlgorithm::kSha512;
  return Errorf("%w: algorithm %q is not one of SHA1, SHA256 or SHA512", ErrTOTPConfig(),
                algorithm);
}

// Reports only the length: a 10-byte secret reads as 80 bits against a floor of 160.
base::Error SecretFloorError(size_t bytes) {
  return Errorf("%w: the secret is %d bits; the floor is %d", ErrTOTPSecret(),
                static_cast<int64_t>(bytes * 8), static_cast<int64_t>(kTOTPSecretBits));
}

// True for an empty string, so callers must check the length as well.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<void> TOTPConfig::Validate() const {
  if (auto h = Hash(algorithm); !h) return h.error();
  if (digits != 6 && digits != 8) {
    return Errorf(
        "%w: digit count %d is not 6 or 8; RFC 6238 defines six and the truncation is defined "
        "for eight",
        ErrTOTPConfig(), digits);
  }
  // Only the one step passes, so the provisioning URI always says period=30 and VerifyTOTP never
  // reaches the fallbacks in TOTPCounter.
  if (step != kTOTPDefaultStep) {
    return Errorf("%w: step %v is not the %v step RFC 6238 defines", ErrTOTPConfig(), step,
                  kTOTPDefaultStep);
  }
  if (skew < 0 || skew > kMaxTOTPSkew) {
    return Errorf("%w: skew %d is outside 0..%d", ErrTOTPConfig(), skew, kMaxTOTPSkew);
  }
  return {};
}

base::Result<std::string> NewTOTPSecret(crypto::RandomSource* source) {
  std::array<uint8_t, kTOTPSecretBytes> raw{};
  base::Result<void> filled = source != nullptr ? source->Fill(raw) : crypto::FillRandom(raw);
  if (!filled) return Errorf("%w: read randomness: %v", ErrTOTPSecret(), filled.error());
  std::string bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  // The stack array is wiped as soon as the string copy exists, and that copy once it is encoded,
  // leaving the returned text as the function's result.
  crypto::SecureZero(raw);
  std::string text = base::encoding::Base32Encode(bytes, base::encoding::Base32::kRawStd);
  crypto::SecureZero(bytes);
  return text;
}

// Dropping "=" lets padded input through the unpadded decoder: " abcd-efgh ij==" becomes
// "ABCDEFGHIJ". Characters outside the base32 alphabet are kept, so that decoding refuses them
// instead of silently changing the secret.
std::string NormalizeTOTPSecret(std::string_view text) {
  std::string upper = base::text::ToUpper(base::text::TrimSpace(text));
  std::string out;
  out.reserve(upper.size());
  for (char c : upper) {
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case '-':
      case '=':
      case '_':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> DecodeTOTPSecret(std::string_view text) {
  std::string normal = NormalizeTOTPSecret(text);
  // Tested after normalizing, so input made only of separators, such as "--", is reported as
  // empty.
  if (normal.empty()) return Errorf("%w: an empty secret", ErrTOTPSecret());
  base::Result<std::string> bytes =
      base::encoding::Base32Decode(normal, base::encoding::Base32::kRawStd);
  if (!bytes) return Errorf("%w: the secret is not base32: %v", ErrTOTPSecret(), bytes.error());
  if (bytes->size() < kTOTPSecretBytes) return SecretFloorError(bytes->size());
  return bytes;
}

base::Result<std::string> TOTPProvisioningURI(std::string_view issuer, std::string_view account,
                                              std::string_view secret, const TOTPConfig& config) {
  if (auto v = config.Validate(); !v) return v.error();
  base::Result<std::string> bytes = DecodeTOTPSecret(secret);
  if (!bytes) return bytes.error();
  // Trimmed before the checks, so a blank account is refused, a blank issuer counts as none, and
  // the bounds apply to the text before escaping.
  issuer = base::text::TrimSpace(issuer);
  account = base::text::TrimSpace(account);
  if (account.empty()) {
    return Errorf("%w: a provisioning URI names the account it belongs to", ErrTOTPConfig());
  }
  if (account.size() > kMaxTOTPAccountBytes) {
    return Errorf("%w: the account is %d bytes; the bound is %d", ErrTOTPConfig(),
                  static_cast<int64_t>(account.size()), static_cast<int64_t>(kMaxTOTPAccountBytes));
  }
  if (issuer.size() > kMaxTOTPIssuerBytes) {
    return Errorf("%w: the issuer is %d bytes; the bound is %d", ErrTOTPConfig(),
                  static_cast<int64_t>(issuer.size()), static_cast<int64_t>(kMaxTOTPIssuerBytes));
  }
  // Issuer "ops" and account "ann" give the label ops:ann; without an issuer both the prefix and
  // the issuer parameter are left out.
  std::string label =
      issuer.empty() ? std::string(account) : std::string(issuer) + ":" + std::string(account);
  // Encoded afresh from the bytes, so a secret typed in lower case with dashes still appears as
  // plain upper-case base32 that needs no escaping.
  std::string canonical = base::encoding::Base32Encode(*bytes, base::encoding::Base32::kRawStd);
  crypto::SecureZero(*bytes);
  // Parameters in name order, as a sorted form encoding writes them.
  std::string uri = "otpauth://totp/" + base::url::PathEscape(label) + "?";
  uri += "algorithm=" + base::url::QueryEscape(config.algorithm);
  uri += "&digits=" + std::to_string(config.digits);
  if (!issuer.empty()) uri += "&issuer=" + base::url::QueryEscape(issuer);
  uri += "&period=" + std::to_string(config.step.Nanoseconds() / 1'000'000'000);
  uri += "&secret=" + canonical;
  crypto::SecureZero(canonical);
  return uri;
}

// Integer division makes every instant within one step share a counter: with 30 seconds, Unix time
// 59 gives 1 and 60 gives 2. Fractions of a step are dropped, so 1.5 seconds counts as 1.
uint64_t TOTPCounter(base::Time instant, base::Duration step) {
  int64_t seconds = step.Nanoseconds() / 1'000'000'000;
  if (step.Nanoseconds() <= 0) seconds = 30;
  // A positive step under one second counts whole seconds.
  if (seconds == 0) seconds = 1;
  return static_cast<uint64_t>(instant.Unix() / seconds);
}

base::Result<std::string> HOTPAt(std::string_view secret, uint64_t counter, int64_t digits,
                                 std::string_view algorithm) {
  // Expects raw bytes. The 32-character base32 text would also pass this length check but produce
  // a different code.
  if (secret.size() < kTOTPSecretBytes) return SecretFloorError(secret.size());
  base::Result<crypto::HashAlgorithm> hash = Hash(algorithm);
  if (!hash) return hash.error();
  if (digits != 6 && digits != 8) {
    return Errorf("%w: digit count %d is not 6 or 8", ErrTOTPConfig(), digits);
  }
  char message[8];
  // Writes the counter big-endian, as HOTP requires: 258 puts 2 in message[7] and 1 in message[6].
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = crypto::Hmac(*hash, secret, std::string_view(message, sizeof message));
  // The low four bits of the last byte give an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside even the 20-byte SHA-1 result.
  size_t offset = static_cast<uint8_t>(mac.back()) & 0x0f;
  // Masking the top bit keeps the value within 31 bits. The casts to uint8_t stop a signed char
  // from spreading its sign into the higher bytes.
  uint32_t value = (static_cast<uint32_t>(static_cast<uint8_t>(mac[offset]) & 0x7f) << 24) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(mac[offset + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(mac[offset + 2])) << 8) |
                   static_cast<uint32_t>(static_cast<uint8_t>(mac[offset + 3]));
  crypto::SecureZero(mac);
  uint32_t modulus = digits == 6 ? 1'000'000u : 100'000'000u;
  std::string code = std::to_string(value % modulus);
  // The remainder never has more than `digits` digits, so the subtraction cannot wrap. A value of
  // 1000042 with six digits leaves 42 and becomes "000042".
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

base::Result<TOTPMatch> VerifyTOTP(std::string_view secret, std::string_view code,
                                   base::Time instant, const TOTPConfig& config) {
  if (auto v = config.Validate(); !v) return v.error();
  if (secret.size() < kTOTPSecretBytes) return SecretFloorError(secret.size());
  code = base::text::TrimSpace(code);
  // Settles the length before any HMAC is computed, so the comparison below works on strings of
  // equal size.
  if (code.size() != static_cast<size_t>(config.digits) || !AllDigits(code)) return TOTPMatch{};
  const uint64_t current = TOTPCounter(instant, config.step);
  auto try_step = [&](uint64_t step) -> base::Result<bool> {
    base::Result<std::string> want = HOTPAt(secret, step, config.digits, config.algorithm);
    if (!want) return want.error();
    return crypto::ConstantTimeEqual(*want, code);
  };
  // Nearest steps come first and the first hit wins: counter 100 with skew 1 tries 100, 99, 101.
  for (int64_t delta = 0; delta <= config.skew; ++delta) {
    const uint64_t d = static_cast<uint64_t>(delta);
    uint64_t candidates[2];
    int n = 0;
    if (delta == 0) {
      candidates[n++] = current;
    } else {
      // Guards the unsigned subtraction: at counter 0 the earlier step would wrap to a huge
      // number, so only the later one is tried.
      if (current >= d) candidates[n++] = current - d;
      candidates[n++] = current + d;
    }
    for (int i = 0; i < n; ++i) {
      base::Result<bool> hit = try_step(candidates[i]);
      if (!hit) return hit.error();
      // Returns the counter that matched, which may differ from the current one, so the caller
      // learns which step the code belongs to.
      if (*hit) return TOTPMatch{.step = static_cast<int64_t>(candidates[i]), .matched = true};
    }
  }
  return TOTPMatch{};
}

base::Result<TOTPMatch> VerifyTOTPSecret(std::string_view secret, std::string_view code,
                                         base::Time instant, const TOTPConfig& config) {
  base::Result<std::string> bytes = DecodeTOTPSecret(secret);
  if (!bytes) return bytes.error();
  // The result is held in a variable so that the decoded bytes are wiped on a match, a miss and an
  // error alike.
  base::Result<TOTPMatch> m = VerifyTOTP(*bytes, code, instant, config);
  crypto::SecureZero(*bytes);
  return m;
}

}  // namespace tevu::identity
