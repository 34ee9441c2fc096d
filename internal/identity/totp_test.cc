/*
 * Checks the one-time code functions against fixed expected values: published RFC vectors first,
 * then refusals, the step window, malformed codes, secret parsing and provisioning URIs. Config
 * and Code supply settings and codes, so a test spells out just the values it varies. Results are
 * asserted before they are dereferenced, and refusals are compared by error kind, by exact message
 * text or by both. Rewording a message in the library therefore breaks these tests.
 */
#include "internal/identity/totp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/base/encoding/base32.h"
#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

using base::Duration;
using base::Time;

// ASCII seeds of 20, 32 and 64 bytes, the output sizes of SHA-1, SHA-256 and SHA-512. The RFC 6238
// values come out only when each algorithm gets the seed of its own size. The shortest is exactly
// 160 bits, so cutting one byte off it falls below the floor.
const std::string kSeed20 = "12345678901234567890";
const std::string kSeed32 = "12345678901234567890123456789012";
const std::string kSeed64 = "1234567890123456789012345678901234567890123456789012345678901234";

// Nothing is validated here, so tests can build refused settings such as skew 11 or 7 digits. The
// step is not a parameter; a test that needs another one changes the returned value.
TOTPConfig Config(int64_t skew = 1, int64_t digits = 6, std::string algorithm = "SHA1") {
  return TOTPConfig{
      .algorithm = algorithm, .digits = digits, .step = kTOTPDefaultStep, .skew = skew};
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. A
// refusal is recorded as a failure and yields an empty string, so the calling test keeps running.
std::string Code(const std::string& secret, uint64_t counter, int64_t digits = 6,
                 std::string_view algorithm = "SHA1") {
  base::Result<std::string> c = HOTPAt(secret, counter, digits, algorithm);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : "";
}

// Fills from a fixed byte pattern and fails once `limit` bytes are spent.
class LimitedRandom final : public base::crypto::RandomSource {
 public:
  explicit LimitedRandom(size_t limit) : limit_(limit) {}
  base::Result<void> Fill(std::span<uint8_t> out) override {
    // Checked before any byte is written, so a refused request leaves both `out` and the count as
    // they were. With a limit of 19, a request for 20 bytes fails outright and is not partly
    // filled.
    if (used_ + out.size() > limit_) return base::Error::New("unexpected EOF");
    // The count runs on across calls, so successive fills continue the pattern: 11, 48, 85 and so
    // on. The cast keeps the low eight bits; the eighth byte is 7 * 37 + 11 = 270, stored as 14.
    for (uint8_t& b : out) b = static_cast<uint8_t>(used_++ * 37 + 11);
    return {};
  }

 private:
  size_t limit_;
  size_t used_ = 0;
};

TEST(HOTPTest, RFC4226AppendixD) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  // The counter goes into the failure text, so a mismatch shows which of the ten vectors broke.
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(Code(kSeed20, i), want[i]) << i;
}

TEST(TOTPTest, RFC6238AppendixB) {
  struct Case {
    int64_t unix;
    uint64_t counter;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {59, 0x1, "94287082", "46119246", "90693936"},
      {1111111109, 0x23523EC, "07081804", "68084774", "25091201"},
      {1111111111, 0x23523ED, "14050471", "67062674", "99943326"},
      {1234567890, 0x273EF07, "89005924", "91819424", "93441116"},
      {2000000000, 0x3F940AA, "69279037", "90698825", "38618901"},
      {20000000000, 0x27BC86AA, "65353130", "77737706", "47863826"},
  };
  for (const Case& c : cases) {
    // The counter is the whole number of 30-second steps since the epoch: 59 gives 1. The times
    // 1111111109 and 1111111111 lie on both sides of a step boundary, so they give neighbouring
    // counters and different codes.
    uint64_t counter = TOTPCounter(Time::Unix(c.unix, 0), kTOTPDefaultStep);
    EXPECT_EQ(counter, c.counter) << c.unix;
    EXPECT_EQ(Code(kSeed20, counter, 8, "SHA1"), c.sha1) << c.unix;
    EXPECT_EQ(Code(kSeed32, counter, 8, "SHA256"), c.sha256) << c.unix;
    EXPECT_EQ(Code(kSeed64, counter, 8, "SHA512"), c.sha512) << c.unix;
    // Skew 0 leaves only the current step as a candidate, so a match proves the verifier derives
    // the same counter from the time as TOTPCounter does.
    base::Result<TOTPMatch> m =
        VerifyTOTP(kSeed64, c.sha512, Time::Unix(c.unix, 0), Config(0, 8, "SHA512"));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->matched);
    EXPECT_EQ(m->step, static_cast<int64_t>(counter));
  }
  // A zero step counts in 30-second steps.
  EXPECT_EQ(TOTPCounter(Time::Unix(59, 0), Duration()), 1u);
}

TEST(HOTPTest, Refusals) {
  // 19 bytes are 152 bits, one byte under the floor.
  base::Result<std::string> r = HOTPAt(kSeed20.substr(0, 19), 0, 6, "SHA1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTOTPSecret()));
  EXPECT_EQ(r.error().Message(),
            "identity: TOTP secret refused: the secret is 152 bits; the floor is 160");
  r = HOTPAt(kSeed20, 0, 7, "SHA1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "identity: TOTP configuration refused: digit count 7 is not 6 or 8");
  // Algorithm names are matched with their letter case; "sha1" is refused, not folded to "SHA1".
  r = HOTPAt(kSeed20, 0, 6, "sha1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTOTPConfig()));
}

TEST(TOTPConfigTest, Validate) {
  // Skews 0 and 10 are the two ends of the accepted range; the cases 11 and -1 below sit just
  // outside it.
  EXPECT_TRUE(Config(0).Validate());
  EXPECT_TRUE(Config(10, 8, "SHA512").Validate());
  struct Case {
    TOTPConfig config;
    std::string want;
  };
  TOTPConfig minute = Config();
  minute.step = Duration::kMinute;
  const Case cases[] = {
      {Config(1, 6, "sha1"), "algorithm \"sha1\" is not one of SHA1, SHA256 or SHA512"},
      {Config(1, 6, ""), "algorithm \"\" is not one of SHA1, SHA256 or SHA512"},
      {Config(1, 7),
       "digit count 7 is not 6 or 8; RFC 6238 defines six and the truncation is defined for "
       "eight"},
      {minute, "step 1m0s is not the 30s step RFC 6238 defines"},
      {Config(11), "skew 11 is outside 0..10"},
      {Config(-1), "skew -1 is outside 0..10"},
  };
  for (const Case& c : cases) {
    base::Result<void> r = c.config.Validate();
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(base::Is(r.error(), ErrTOTPConfig()));
    EXPECT_EQ(r.error().Message(), "identity: TOTP configuration refused: " + c.want);
  }
}

TEST(VerifyTOTPTest, WindowOrderAndSteps) {
  // Second 30007 is seven seconds into step 1000, which shows that the time is rounded down to its
  // step.
  const Time now = Time::Unix(1000 * 30 + 7, 0);  // step 1000
  struct Case {
    int64_t skew;
    uint64_t step;
    bool matched;
  };
  const Case cases[] = {
      {0, 1000, true}, {0, 999, false}, {0, 1001, false}, {1, 999, true},
      {1, 1001, true}, {1, 998, false}, {1, 1002, false}, {2, 998, true},
  };
  for (const Case& c : cases) {
    // The code is made for one step and checked at another time, so it matches when the distance
    // from step 1000 is at most the skew: 998 passes with skew 2 and fails with skew 1.
    base::Result<TOTPMatch> m = VerifyTOTP(kSeed20, Code(kSeed20, c.step), now, Config(c.skew));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->matched, c.matched) << c.skew << " " << c.step;
    // A miss is a successful result with step 0. Since 0 is also a real step, callers have to read
    // `matched` before `step`.
    EXPECT_EQ(m->step, c.matched ? static_cast<int64_t>(c.step) : 0);
  }
}

TEST(VerifyTOTPTest, CounterZeroSkipsMinusOne) {
  // Counter 0 with skew 1 tries 0 and 1 only; the code of 2^64-1 never matches.
  const Time zero = Time::Unix(10, 0);
  for (uint64_t step : {0ull, 1ull}) {
    base::Result<TOTPMatch> m = VerifyTOTP(kSeed20, Code(kSeed20, step), zero, Config(1));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->matched);
    EXPECT_EQ(m->step, static_cast<int64_t>(step));
  }
  // In unsigned arithmetic 0 - 1 wraps to UINT64_MAX. A window that did not stop at zero would try
  // that counter and accept this code.
  base::Result<TOTPMatch> m = VerifyTOTP(kSeed20, Code(kSeed20, UINT64_MAX), zero, Config(1));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->matched);
}

TEST(VerifyTOTPTest, MalformedCodesAreNoMatch) {
  // The first step of the RFC seed whose code starts with a zero.
  uint64_t zero_step = 0;
  std::string zero_code;
  // A leading zero is what tells text comparison from numeric comparison: read as a number, the
  // code without its first digit would be equal to the full one.
  for (uint64_t s = 0; s < 1000; ++s) {
    zero_code = Code(kSeed20, s);
    if (zero_code[0] == '0') {
      zero_step = s;
      break;
    }
  }
  // Stops the test if no step below 1000 qualified, as the cases below would then not cover a
  // dropped zero.
  ASSERT_EQ(zero_code[0], '0');
  const Time at = Time::Unix(static_cast<int64_t>(zero_step * 30), 0);
  base::Result<TOTPMatch> m = VerifyTOTP(kSeed20, zero_code, at, Config(0));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->matched);
  const std::string good = zero_code;
  // The variants are a dropped zero, outer white space, an inner space, an extra digit, a sign in
  // place of the zero, a letter as last character and no text. The sign and letter variants keep
  // the length at six, so a length check alone would not stop them.
  for (std::string code :
       {good.substr(1), " " + good + "\t", good.substr(0, 3) + " " + good.substr(3), good + "0",
        "+" + good.substr(1), good.substr(0, 5) + "a", std::string()}) {
    m = VerifyTOTP(kSeed20, code, at, Config(0));
    ASSERT_TRUE(m) << code;
    // Only white space around the code is forgiven; the same space between digits makes it a miss.
    EXPECT_EQ(m->matched, code == " " + good + "\t") << "[" << code << "]";
  }
  // Configuration and secret problems are errors, not a failed attempt.
  EXPECT_FALSE(VerifyTOTP(kSeed20, good, at, Config(11)));
  m = VerifyTOTP(kSeed20.substr(0, 10), good, at, Config(0));
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrTOTPSecret()));
}

TEST(TOTPSecretTest, NewAndDecode) {
  // A null source is accepted and still yields a full secret: 32 base32 characters of 5 bits are
  // 160 bits, or 20 bytes, with no padding needed.
  base::Result<std::string> s = NewTOTPSecret(nullptr);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 32u);
  for (char c : *s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  base::Result<std::string> bytes = DecodeTOTPSecret(*s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 20u);

  // One byte short of a 20-byte secret. The source's own error text must appear at the end of the
  // refusal.
  LimitedRandom short_source(19);
  s = NewTOTPSecret(&short_source);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrTOTPSecret()));
  EXPECT_EQ(s.error().Message(), "identity: TOTP secret refused: read randomness: unexpected EOF");

  const std::string canonical =
      base::encoding::Base32Encode(kSeed20, base::encoding::Base32::kRawStd);
  std::string lower = canonical;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string grouped;
  // Blocks of four characters joined by alternating separators: a space before offsets 4, 12, 20
  // and 28, a hyphen before 8, 16 and 24. Both kinds are thus tried in one secret.
  for (size_t i = 0; i < canonical.size(); i += 4) {
    grouped += (i == 0 ? "" : (i % 8 ? " " : "-")) + canonical.substr(i, 4);
  }
  for (const std::string& text : {canonical, lower, grouped, " " + canonical + "====\n"}) {
    bytes = DecodeTOTPSecret(text);
    ASSERT_TRUE(bytes) << text;
    EXPECT_EQ(*bytes, kSeed20) << text;
  }
  // Separators and "=" are dropped wherever they stand, not just at the end, and letters are
  // raised to upper case.
  EXPECT_EQ(NormalizeTOTPSecret(" ab-c_d=e\tf "), "ABCDEF");
}

TEST(TOTPSecretTest, DecodeRefusals) {
  const std::string canonical =
      base::encoding::Base32Encode(kSeed20, base::encoding::Base32::kRawStd);
  struct Case {
    std::string text;
    std::string want;
  };
  // Text made only of separators normalizes to nothing and counts as empty. 31 characters hold 155
  // bits, which is 19 whole bytes, hence 152 in the message. "1" and "8" are outside the base32
  // alphabet, and the reported offset counts from zero.
  const Case cases[] = {
      {" \t - ", "an empty secret"},
      {canonical.substr(0, 31), "the secret is 152 bits; the floor is 160"},
      {"1" + canonical.substr(1), "the secret is not base32: illegal base32 data at input byte 0"},
      {canonical.substr(0, 4) + "8" + canonical.substr(5),
       "the secret is not base32: illegal base32 data at input byte 4"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> r = DecodeTOTPSecret(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(base::Is(r.error(), ErrTOTPSecret()));
    EXPECT_EQ(r.error().Message(), "identity: TOTP secret refused: " + c.want);
  }
}

TEST(TOTPProvisioningURITest, Forms) {
  const std::string secret = "gezd gnbv gy3t qojq gezd gnbv gy3t qojq";  // the RFC seed
  // Names are trimmed, and the secret is written in its normalized form. A space becomes %20 in
  // the label but "+" in the query, whose keys come out in alphabetical order.
  base::Result<std::string> u =
      TOTPProvisioningURI(" Tevu Console ", " ada lovelace ", secret, Config());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u,
            "otpauth://totp/Tevu%20Console:ada%20lovelace?algorithm=SHA1&digits=6&issuer=Tevu+"
            "Console&period=30&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // An empty issuer leaves out both the label prefix and the `issuer` key. The "/" and "?" in the
  // account are escaped so that they cannot end the label early, while "@" stays as it is.
  u = TOTPProvisioningURI("", "ops/a;b,c?@x", secret, Config(1, 8, "SHA256"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u,
            "otpauth://totp/ops%2Fa%3Bb%2Cc%3F@x?algorithm=SHA256&digits=8&period=30&secret="
            "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // 256 bytes is the longest account accepted; 257 is refused below.
  EXPECT_TRUE(TOTPProvisioningURI("i", std::string(256, 'a'), secret, Config()));
  struct Case {
    std::string issuer, account;
    std::string want;
  };
  const Case cases[] = {
      {"i", "  ", "a provisioning URI names the account it belongs to"},
      {"i", std::string(257, 'a'), "the account is 257 bytes; the bound is 256"},
      {std::string(129, 'i'), "a", "the issuer is 129 bytes; the bound is 128"},
  };
  for (const Case& c : cases) {
    u = TOTPProvisioningURI(c.issuer, c.account, secret, Config());
    ASSERT_FALSE(u) << c.want;
    EXPECT_TRUE(base::Is(u.error(), ErrTOTPConfig()));
    EXPECT_EQ(u.error().Message(), "identity: TOTP configuration refused: " + c.want);
  }
  // The configuration is checked before the secret, the secret before the names.
  u = TOTPProvisioningURI("i", "", "short", Config(11));
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrTOTPConfig()));
  u = TOTPProvisioningURI("i", "", "short", Config());
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrTOTPSecret()));
}

}  // namespace
}  // namespace tevu::identity
