/*
 * Pins the exact payload bytes of a tree head and the behaviour of keyed, keyless and generated
 * log signers. Most cases start from fixed inputs, a sample head or a repeated-byte seed, so the
 * expected values can be written out or recomputed. The generation test first uses the current
 * random source and then swaps in a failing one for the rest of its scope.
 */
#include "internal/audit/audit.h"

#include <gtest/gtest.h>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/time/time.h"

namespace tevu::audit {
namespace {

using base::Time;

hash::TreeHead Head() {
  hash::TreeHead head;
  head.log_id = "tevu/log-id/1/0123";
  head.index = 7;
  head.root_hash = "9f2c";
  head.tree_size = 8;
  // The last two arguments are half a second in nanoseconds and a two-hour offset in seconds, so
  // the payload must show both ".5" and "+02:00".
  head.signed_at = Time::Date(2026, 3, 1, 16, 5, 2, 500000000, 2 * 3600).value();
  return head;
}

TEST(HeadPayloadTest, CanonicalBytesWithoutSignature) {
  hash::TreeHead head = Head();
  const std::string want = R"({"index":7,"log_id":"tevu/log-id/1/0123","root_hash":"9f2c",)"
                           R"("signed_at":"2026-03-01T16:05:02.5+02:00","tree_size":8})";
  EXPECT_EQ(HeadPayload(head), want);
  // A head that already carries a signature must give the same bytes, or a signed head could not
  // be verified.
  head.signature = base::Bytes(std::string(64, 's'));
  EXPECT_EQ(HeadPayload(head), want);
  EXPECT_TRUE(HeadPayload(head).starts_with("{\"index\""));

  hash::TreeHead whole = Head();
  // This is the sample's instant without its half second and in UTC: 16:05:02 at +02:00 becomes
  // 14:05:02Z, with no fraction printed.
  whole.signed_at = Time::Unix(1772373902, 0);
  whole.log_id = "";
  EXPECT_EQ(HeadPayload(whole), R"({"index":7,"log_id":"","root_hash":"9f2c",)"
                                R"("signed_at":"2026-03-01T14:05:02Z","tree_size":8})");
}

TEST(HeadPayloadTest, HeadWithoutCanonicalFormGivesEmptyPayload) {
  hash::TreeHead head = Head();
  // Year 10000 is the first one past the four-digit range of the canonical time form.
  head.signed_at = Time::Date(10000, 1, 1, 0, 0, 0, 0, 0).value();
  EXPECT_EQ(HeadPayload(head), "");
}

TEST(Ed25519SignerTest, KeyIdIsDerivedFromThePublicKey) {
  const std::string seed(32, '\x07');
  const std::string priv = *base::crypto::Ed25519PrivateKeyFromSeed(seed);
  Ed25519Signer s = NewEd25519Signer(priv);
  const std::string pub = priv.substr(32);
  EXPECT_EQ(s.KeyID(), signing::Ed25519KeyID(pub));
  EXPECT_TRUE(s.KeyID().starts_with("ed25519-"));
  // The prefix "ed25519-" takes 8 characters, which leaves 16 for the part derived from the key.
  EXPECT_EQ(s.KeyID().size(), 8u + 16u);
  EXPECT_EQ(s.PublicKey(), pub);
  EXPECT_EQ(s.SeedHex(), base::encoding::HexEncode(seed));
  EXPECT_EQ(s.Algorithm(), "ed25519");
  base::Result<std::string> sig = s.Sign("payload");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(base::crypto::Ed25519Verify(pub, "payload", *sig));
}

TEST(Ed25519SignerTest, OtherKeyLengthsGiveAKeylessSigner) {
  const std::string priv = *base::crypto::Ed25519PrivateKeyFromSeed(std::string(32, '\x07'));
  // The lengths tried are 32 (a bare seed), 0 and 65, one more than a full private key.
  for (const std::string& key : {std::string(32, '\x07'), std::string(), priv + "x"}) {
    SCOPED_TRACE(key.size());
    Ed25519Signer s = NewEd25519Signer(key);
    EXPECT_EQ(s.KeyID(), "");
    EXPECT_EQ(s.SeedHex(), "");
    EXPECT_EQ(s.PublicKey(), "");
    EXPECT_EQ(s.Sign("x").error().Message(), "audit: keyless signer cannot sign");
  }
}

// Fails on the first request, so key generation stops before any seed exists.
class FailingRandom final : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t>) override { return base::Error::New("no entropy"); }
};

TEST(Ed25519SignerTest, GenerateDrawsAFreshKeyAndReportsTheSourceFailure) {
  base::Result<Ed25519Signer> a = GenerateEd25519Signer();
  base::Result<Ed25519Signer> b = GenerateEd25519Signer();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->SeedHex(), b->SeedHex());
  EXPECT_EQ(a->KeyID(), signing::Ed25519KeyID(a->PublicKey()));
  EXPECT_EQ(a->SeedHex().size(), 64u);

  // Declared before the scope object, so it is destroyed after the previous source has been put
  // back.
  FailingRandom failing;
  base::crypto::ScopedRandomSource scoped(failing);
  base::Result<Ed25519Signer> c = GenerateEd25519Signer();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("audit: generate ed25519 key: "))
      << c.error().Message();
  EXPECT_NE(c.error().Message().find("no entropy"), std::string::npos);
}

}  // namespace
}  // namespace tevu::audit
