/*
 * Checks key ids, Ed25519 signing and the verification window of held keys against exact values
 * and exact error texts. A published RFC 8032 vector anchors the signatures, so agreement between
 * signer and verifier alone is not enough to pass. Tests that need known or failing randomness
 * install their own source for the length of a scope. The tables of refusals compare both the
 * sentinel and the whole message, which also pins the order of the checks.
 */
#include "internal/signing/signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/testing/matchers.h"

namespace tevu::signing {
namespace {

using base::Duration;
using base::Time;

// Bad hex records a test failure and yields an empty string, so the calling test goes on without
// dereferencing a failed result.
std::string Unhex(std::string_view hex) {
  auto b = base::encoding::HexDecode(hex);
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// RFC 8032 section 7.1, TEST 2.
const char kSeedHex[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const char kPubHex[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// The 64-byte signature of the one-byte message 0x72 under the key above, as 128 hex digits.
const char kSigHex[] =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
// Has the shape NewKeyID makes, and is reused wherever a test needs an id that passes validation.
const char kId[] = "k20260301T140502Z-09af33c1";

// The table holds both sides of the length limit, 128 accepted and 129 refused, as well as one
// character beyond ASCII and one byte that is not valid UTF-8.
TEST(KeyIDTest, ValidateKeyID) {
  struct Case {
    std::string id;
    std::string want;  // empty: accepted
  } cases[] = {
      {"k20260301T140502Z-09af33c1", ""},
      {"ed25519-66687aadf862bd77", ""},
      {std::string(128, 'a'), ""},
      {"A.b_c-9", ""},
      {"", "signing: invalid key id: key id is empty"},
      {".", "signing: invalid key id: \".\" does not name a key"},
      {"..", "signing: invalid key id: \"..\" does not name a key"},
      {std::string(129, 'a'),
       "signing: invalid key id: key id is 129 characters, want at most 128"},
      {"a/b", "signing: invalid key id: \"a/b\" contains '/'"},
      {"key id", "signing: invalid key id: \"key id\" contains ' '"},
      {"k\u00e9y", "signing: invalid key id: \"k\u00e9y\" contains '\u00e9'"},
      {"a\xff", "signing: invalid key id: \"a\\xff\" contains '\uFFFD'"},
      // The length is counted in bytes: 64 two-byte letters are too long.
      {[] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\u00e9";
         return s;
       }(),
       "signing: invalid key id: key id is 130 characters, want at most 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ValidateKeyID(c.id);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      // An accepted id has no error to inspect, so the checks below are skipped for it.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidKeyID()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(KeyIDTest, NewKeyIDHasTheTimeInUTCAndRandomSuffix) {
  class Fixed final : public base::crypto::RandomSource {
   public:
    base::Result<void> Fill(std::span<uint8_t> out) override {
      const uint8_t bytes[] = {0x09, 0xaf, 0x33, 0xc1};
      // Repeats the four bytes for a buffer of any size. NewKeyID asks for exactly four, so the
      // suffix is 09af33c1.
      for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % 4];
      return base::Ok();
    }
  } fixed;
  // Declared after the source it refers to, so it is destroyed first and the source outlives its
  // use.
  base::crypto::ScopedRandomSource scope(fixed);
  // 16:05:02.75 at +02:00 is 14:05:02 UTC; the fraction is dropped.
  auto t = Time::Date(2026, 3, 1, 16, 5, 2, 750000000, 2 * 3600);
  ASSERT_TRUE(t);
  auto id = NewKeyID(*t);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "k20260301T140502Z-09af33c1");
  // One "k", 8 date digits, "T", 6 time digits, "Z", "-" and 8 hex digits: 1 + 8 + 1 + 6 + 1 + 1 +
  // 8 = 26.
  EXPECT_EQ(id->size(), 26u);
  EXPECT_TRUE(ValidateKeyID(*id));
}

TEST(KeyIDTest, NewKeyIDsOfOneSecondDifferInTheRandomPart) {
  Time t = Time::Unix(1772373902, 0);
  auto a = NewKeyID(t);
  auto b = NewKeyID(t);
  ASSERT_TRUE(a && b);
  // The first 18 characters run from "k" through the dash, which is the part set by the time
  // alone.
  EXPECT_EQ(a->substr(0, 18), "k20260301T140502Z-");
  EXPECT_EQ(a->substr(0, 18), b->substr(0, 18));
  // Both ids carry the same second, so the four random bytes are all that keeps them apart. An
  // equal draw is possible, but at odds of 1 in 2^32.
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, base::testing::FullyMatches("k[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}"));
}

TEST(KeyIDTest, NewKeyIDReportsAFailingRandomSource) {
  class Failing final : public base::crypto::RandomSource {
   public:
    base::Result<void> Fill(std::span<uint8_t>) override { return base::Error::New("no entropy"); }
  } failing;
  base::crypto::ScopedRandomSource scope(failing);
  auto id = NewKeyID(Time::Unix(0, 0));
  ASSERT_FALSE(id);
  // The cause is appended to the package's own prefix, and no sentinel text appears because the
  // caller's input was not at fault.
  EXPECT_EQ(id.error().Message(), "signing: generate key id: no entropy");
}

TEST(KeyIDTest, Ed25519KeyID) {
  EXPECT_EQ(Ed25519KeyID(std::string(32, '\0')), "ed25519-66687aadf862bd77");
  // The prefix "ed25519-" has 8 characters and 8 hashed bytes add 16 hex digits, whatever the key.
  EXPECT_EQ(Ed25519KeyID(Unhex(kPubHex)).size(), 24u);
  // Whatever the length, the bytes are hashed exactly as passed.
  EXPECT_EQ(Ed25519KeyID(""), "ed25519-e3b0c44298fc1c14");
}

TEST(Ed25519Test, SignsRfc8032VectorAndVerifies) {
  auto signer = NewEd25519SignerFromSeed(kId, Unhex(kSeedHex));
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ(signer->Algorithm(), "ed25519");
  EXPECT_EQ(signer->KeyID(), kId);
  EXPECT_EQ(base::encoding::HexEncode(signer->PublicKey()), kPubHex);
  EXPECT_EQ(signer->SeedHex(), kSeedHex);
  EXPECT_EQ(signer->Seed(), Unhex(kSeedHex));
  auto sig = signer->Sign("\x72");
  ASSERT_TRUE(sig);
  // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
  // published one.
  EXPECT_EQ(base::encoding::HexEncode(*sig), kSigHex);
  EXPECT_TRUE(signer->Verify("\x72", *sig));

  // The verifier is a separate value with its own copy of the id and public key, and must answer
  // as the signer does.
  Ed25519Verifier verifier = signer->Verifier();
  EXPECT_EQ(verifier.KeyID(), kId);
  EXPECT_EQ(verifier.Algorithm(), "ed25519");
  EXPECT_EQ(verifier.PublicKey(), signer->PublicKey());
  EXPECT_TRUE(verifier.Verify("\x72", *sig));

  auto from_pub = NewEd25519Verifier(kId, Unhex(kPubHex));
  ASSERT_TRUE(from_pub);
  // Takes both key and signature from the vector, so verification is tested here without relying
  // on the signer.
  EXPECT_TRUE(from_pub->Verify("\x72", Unhex(kSigHex)));

  // The 64-byte form signs identically.
  auto full = NewEd25519Signer(kId, Unhex(std::string(kSeedHex) + kPubHex));
  ASSERT_TRUE(full);
  auto sig2 = full->Sign("\x72");
  ASSERT_TRUE(sig2);
  // A key rebuilt from its seed and one given with its public half must be the same key.
  EXPECT_EQ(*sig2, *sig);
}

TEST(Ed25519Test, VerifyRefusals) {
  auto verifier = NewEd25519Verifier(kId, Unhex(kPubHex));
  ASSERT_TRUE(verifier);
  std::string sig = Unhex(kSigHex);
  // The first two rows fail on length and name the size in the message. The last two have 64 bytes
  // and reach the cryptographic check, which gives the shorter text.
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string want;
  } cases[] = {
      {"63 bytes", "\x72", sig.substr(0, 63),
       "signing: signature does not verify: key \"k20260301T140502Z-09af33c1\": signature is 63 "
       "bytes, want 64"},
      {"65 bytes", "\x72", sig + "x",
       "signing: signature does not verify: key \"k20260301T140502Z-09af33c1\": signature is 65 "
       "bytes, want 64"},
      {"changed message", "\x73", sig,
       "signing: signature does not verify: key \"k20260301T140502Z-09af33c1\""},
      {"changed signature", "\x72", std::string(64, 'x'),
       "signing: signature does not verify: key \"k20260301T140502Z-09af33c1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifier->Verify(c.message, c.signature);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadSignature()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A verifier without a key verifies nothing.
  Ed25519Verifier empty;
  EXPECT_EQ(empty.PublicKey(), "");
  // The signature has the right length, so the refusal comes from the missing key and not from the
  // length test.
  EXPECT_FALSE(empty.Verify("\x72", sig));
}

TEST(Ed25519Test, ConstructorRefusals) {
  struct Case {
    const char* name;
    // The factories return different types, so each lambda keeps just the outcome as Result<void>,
    // letting signers and verifiers share one table.
    base::Result<void> got;
    // Points at the static object behind the sentinel function, which outlives the table.
    const base::Error* sentinel;
    std::string want;
  } cases[] = {
      {"seed length before id",
       [] {
         auto s = NewEd25519SignerFromSeed("a/b", std::string(31, 'x'));
         return s ? base::Ok() : base::Result<void>(s.error());
       }(),
       &ErrMalformedKey(), "signing: malformed key: ed25519 seed is 31 bytes, want 32"},
      {"id of a good seed",
       [] {
         auto s = NewEd25519SignerFromSeed("a/b", std::string(32, 'x'));
         return s ? base::Ok() : base::Result<void>(s.error());
       }(),
       &ErrInvalidKeyID(), "signing: invalid key id: \"a/b\" contains '/'"},
      {"private key length",
       [] {
         auto s = NewEd25519Signer(kId, std::string(63, 'x'));
         return s ? base::Ok() : base::Result<void>(s.error());
       }(),
       &ErrMalformedKey(), "signing: malformed key: ed25519 private key is 63 bytes, want 64"},
      {"id before private key length",
       [] {
         auto s = NewEd25519Signer("", std::string(63, 'x'));
         return s ? base::Ok() : base::Result<void>(s.error());
       }(),
       &ErrInvalidKeyID(), "signing: invalid key id: key id is empty"},
      {"public key length",
       [] {
         auto s = NewEd25519Verifier(kId, std::string(33, 'x'));
         return s ? base::Ok() : base::Result<void>(s.error());
       }(),
       &ErrMalformedKey(), "signing: malformed key: ed25519 public key is 33 bytes, want 32"},
      {"generate with empty id",
       [] {
         auto s = GenerateEd25519Signer("");
         return s ? base::Ok() : base::Result<void>(s.error());
       }(),
       &ErrInvalidKeyID(), "signing: invalid key id: key id is empty"},
  };
  // Several rows are wrong in two ways at once, so the message shows which check ran first. A
  // 31-byte seed with the id "a/b" must report the seed, while a 63-byte private key with an empty
  // id must report the id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(base::Is(c.got.error(), *c.sentinel));
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(Ed25519Test, MismatchedPublicHalfIsRefused) {
  // Seed of one key, public half of another: signing with it would make
  // signatures that verify under neither key.
  std::string other_pub(32, '\0');
  // 32 + 32 bytes pass the length check and the id is valid, so the refusal can come only from
  // comparing the two halves.
  auto s = NewEd25519Signer(kId, Unhex(kSeedHex) + other_pub);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrMalformedKey()));
  EXPECT_EQ(s.error().Message(),
            "signing: malformed key: ed25519 private key's public half does not match its seed");
}

TEST(Ed25519Test, GenerateDrawsFromTheRandomSource) {
  auto a = GenerateEd25519Signer("ka");
  auto b = GenerateEd25519Signer("kb");
  ASSERT_TRUE(a && b);
  // Equal seeds would mean that the two calls did not draw fresh randomness.
  EXPECT_NE(a->Seed(), b->Seed());
  auto sig = a->Sign("m");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(a->Verifier().Verify("m", *sig));
  // The counterpart of the line above: a signature must not verify under another key, even though
  // its length is right.
  EXPECT_FALSE(b->Verifier().Verify("m", *sig));

  class Failing final : public base::crypto::RandomSource {
   public:
    base::Result<void> Fill(std::span<uint8_t>) override { return base::Error::New("no entropy"); }
  } failing;
  // Installed only now, so the two keys above were drawn from the ordinary source.
  base::crypto::ScopedRandomSource scope(failing);
  auto c = GenerateEd25519Signer("kc");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "signing: generate ed25519 key: no entropy");
}

TEST(Ed25519Test, AccessorsReturnFreshCopies) {
  auto signer = NewEd25519SignerFromSeed(kId, Unhex(kSeedHex));
  ASSERT_TRUE(signer);
  std::string pub = signer->PublicKey();
  // Flips one bit of the returned string. If the accessor exposed shared storage, the next read
  // would show the change.
  pub[0] ^= 1;
  EXPECT_EQ(base::encoding::HexEncode(signer->PublicKey()), kPubHex);
  std::string seed = signer->Seed();
  seed[0] ^= 1;
  // Read through SeedHex, so the altered copy is compared with what the signer still holds.
  EXPECT_EQ(signer->SeedHex(), kSeedHex);
}

TEST(KeyRecordTest, VerificationWindowAndListingRow) {
  auto signer = NewEd25519SignerFromSeed(kId, Unhex(kSeedHex));
  ASSERT_TRUE(signer);
  Time created = Time::Unix(1772000000, 0);
  // The 5 nanoseconds make sure the limit is kept at full precision; rounding to seconds would
  // fail the boundary checks below.
  Time retired = Time::Unix(1772373902, 5);
  // 720 hours, or 30 days.
  Duration overlap = Duration::kHour * 720;

  detail::KeyRecord never{*signer, created, Time()};
  EXPECT_TRUE(never.VerifiableAt(Time::Unix(4000000000, 0), overlap));
  // Even the zero time is accepted as "now", since a key never retired is not compared with the
  // clock at all.
  EXPECT_TRUE(never.VerifiableAt(Time(), overlap));
  KeyInfo row = detail::KeyInfoFor(kId, never, true, overlap);
  EXPECT_EQ(row.key_id, kId);
  EXPECT_EQ(row.algorithm, "ed25519");
  EXPECT_EQ(row.created_at, created);
  EXPECT_TRUE(row.active);
  EXPECT_TRUE(row.retired_at.IsZero());
  EXPECT_TRUE(row.verifiable_until.IsZero());

  detail::KeyRecord old{*signer, created, retired};
  Time boundary = retired.Add(overlap);
  EXPECT_TRUE(old.VerifiableAt(retired, overlap));
  EXPECT_TRUE(old.VerifiableAt(boundary, overlap));
  // One nanosecond past the limit is enough to close the window, which together with the line
  // above fixes the edge exactly.
  EXPECT_FALSE(old.VerifiableAt(boundary.Add(Duration::kNanosecond), overlap));
  // With no overlap the window shrinks to the single instant of retirement and does not vanish.
  EXPECT_TRUE(old.VerifiableAt(retired, Duration()));
  EXPECT_FALSE(old.VerifiableAt(retired.Add(Duration::kNanosecond), Duration()));
  row = detail::KeyInfoFor(kId, old, false, overlap);
  EXPECT_FALSE(row.active);
  EXPECT_EQ(row.retired_at, retired);
  EXPECT_EQ(row.verifiable_until, boundary);
  // Taking the difference back out of the row confirms that it lists the whole overlap, counted
  // from retirement and not from creation.
  EXPECT_EQ(row.verifiable_until.Sub(row.retired_at), overlap);
}

}  // namespace
}  // namespace tevu::signing
