/*
 * Checks the crypto package from outside, mostly against published vectors, so that an expected
 * value does not come from the code under test. Once a one-shot function is pinned by a literal,
 * it serves as the reference for the streaming, cloned and multi-part forms. Binary values pass
 * through the hex helpers, which keeps inputs and failure output readable. The random tests swap
 * the process-wide source through nested scopes, so they must not overlap with other threads
 * drawing bytes. The zeroing tests use a recording allocator to look at memory after a string has
 * released it.
 */
#include "internal/base/crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tevu::base::crypto {
namespace {

// Local hex helpers keep this package's tests free of other packages.
std::string Hex(std::string_view bytes) {
  // Looping over unsigned char matters: a plain char may be signed, and a byte such as 0xa9 would
  // then shift to a negative index. Here 0xa9 gives index 10 and index 9, hence "a9".
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Turns digit pairs into raw bytes, high nibble first: "af82" becomes 0xaf, 0x82. Input must
// consist of hex digits in either case, since nothing is validated, and an odd last digit is
// dropped by the loop bound.
std::string Unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

TEST(DigestTest, KnownVectors) {
  struct Case {
    HashAlgorithm algorithm;
    std::string input;
    std::string want;
  } cases[] = {
      {HashAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::kSha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgorithm::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Hex(Digest(c.algorithm, c.input)), c.want);
    // Ties the length of the real output to the size table in DigestSize, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(Digest(c.algorithm, c.input).size(), DigestSize(c.algorithm));
  }
  // The table has already pinned Digest for "abc" under each algorithm, so comparing with Digest
  // is enough to show that each named function picks the right one.
  EXPECT_EQ(Sha1("abc"), Digest(HashAlgorithm::kSha1, "abc"));
  EXPECT_EQ(Sha256("abc"), Digest(HashAlgorithm::kSha256, "abc"));
  EXPECT_EQ(Sha512("abc"), Digest(HashAlgorithm::kSha512, "abc"));
}

TEST(DigestTest, StreamingEqualsOneShotAndResetsAfterFinal) {
  Sha256Hasher h;
  h.Update("ab");
  // An empty update in the middle of a stream must leave the state unchanged.
  h.Update("");
  h.Update("c");
  EXPECT_EQ(h.Final(), Sha256("abc"));
  // After Final the hasher starts a new message.
  h.Update("abc");
  EXPECT_EQ(h.Final(), Sha256("abc"));
  // No Update came after the previous Final, so this is the digest of the empty message. A hasher
  // that kept its old state would return something else.
  EXPECT_EQ(h.Final(), Sha256(""));

  // The last Final left h reset, so the moved-to hasher starts a new message. From here on h is
  // moved-from and is not used again.
  Sha256Hasher moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(moved.Final(), Sha256("abc"));

  Sha512Hasher h512;
  h512.Update("abc");
  EXPECT_EQ(h512.Final(), Sha512("abc"));
  Sha1Hasher h1;
  h1.Update("abc");
  EXPECT_EQ(h1.Final(), Sha1("abc"));
}

// A clone resumes the stream where it was cloned, and neither hasher sees
// what is given to the other afterwards.
TEST(DigestTest, CloneResumesTheStreamOnItsOwn) {
  Sha256Hasher h;
  // SHA-256 works in 64-byte blocks, so 100 bytes leave one block processed and 36 bytes waiting.
  // A clone has to carry both the chaining state and those waiting bytes.
  h.Update(std::string(100, 'a'));  // beyond one block, and a partial one held
  Hasher at_100 = h.Clone();
  h.Update("tail");
  // Finalized last, after h itself has been finalized and reset, which shows that the reset does
  // not reach the clone.
  Hasher at_104 = h.Clone();
  at_100.Update("TAIL");
  EXPECT_EQ(at_100.Final(), Sha256(std::string(100, 'a') + "TAIL"));
  EXPECT_EQ(h.Final(), Sha256(std::string(100, 'a') + "tail"));
  EXPECT_EQ(at_104.Final(), Sha256(std::string(100, 'a') + "tail"));
  Sha512Hasher h512;
  h512.Update("ab");
  // Clone returns the base Hasher, so the algorithm has to travel with the copied state and not
  // with the static type.
  Hasher c512 = h512.Clone();
  c512.Update("c");
  EXPECT_EQ(c512.Final(), Sha512("abc"));
}

// The parts are hashed as one text, however they are cut, one call after
// another on the same thread and on a thread of its own.
TEST(DigestTest, Sha256OfPartsEqualsTheOneShotOfTheirJoin) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string_view joined;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"abc"}, "abc"},
      {{"a", "bc"}, "abc"},
      {{"", "ab", "", "c", ""}, "abc"},
      {{"node:", "x", ":", "y"}, "node:x:y"},
  };
  // An initializer_list cannot be built from a vector whose size is known only at run time, so
  // each size is spelled out. The default branch indexes five parts, so table rows may have 0, 1,
  // 2, 4 or 5 parts; any other count needs its own case first.
  auto hash = [](const std::vector<std::string_view>& parts) {
    std::array<uint8_t, kSha256Size> out{};
    switch (parts.size()) {
      case 0:
        Sha256Of({}, out);
        break;
      case 1:
        Sha256Of({parts[0]}, out);
        break;
      case 2:
        Sha256Of({parts[0], parts[1]}, out);
        break;
      case 4:
        Sha256Of({parts[0], parts[1], parts[2], parts[3]}, out);
        break;
      default:
        Sha256Of({parts[0], parts[1], parts[2], parts[3], parts[4]}, out);
        break;
    }
    return std::string(out.begin(), out.end());
  };
  for (const Case& c : cases) {
    // Several rows join to "abc", so the part count is added to tell them apart, as in "abc/2" and
    // "abc/5".
    SCOPED_TRACE(std::string(c.joined) + "/" + std::to_string(c.parts.size()));
    EXPECT_EQ(hash(c.parts), Sha256(c.joined));
    EXPECT_EQ(hash(c.parts), Sha256(c.joined));  // the kept context starts afresh
    std::string elsewhere;
    // A new thread has no context yet, so this covers the first use on a thread. The join comes
    // before the read of elsewhere, which makes that read free of a race.
    std::thread t([&] { elsewhere = hash(c.parts); });
    t.join();
    EXPECT_EQ(elsewhere, Sha256(c.joined));
  }
}

TEST(HmacTest, Rfc4231AndRfc2202Vectors) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The same key and data as above, now with SHA-512, whose HMAC block is 128 bytes instead of 64,
  // so the padding of the key differs too.
  EXPECT_EQ(Hex(Hmac(HashAlgorithm::kSha512, "Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // RFC 2202 test case 2.
  EXPECT_EQ(Hex(Hmac(HashAlgorithm::kSha1, "Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // An empty key is a valid key.
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HkdfTest, Rfc5869Vectors) {
  // Test case 1.
  auto okm = HkdfSha256(Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().Message();
  // 42 bytes is deliberately not a multiple of 32: expansion needs two HMAC blocks, taking 32
  // bytes from the first and 10 from the second.
  EXPECT_EQ(Hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  // Test case 3: empty salt and info.
  okm = HkdfSha256(Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42);
  ASSERT_TRUE(okm) << okm.error().Message();
  EXPECT_EQ(Hex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
}

TEST(HkdfTest, LengthLimit) {
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in
  // total, is the most it can give. One byte more would need block 256.
  EXPECT_TRUE(HkdfSha256("k", "", "", 255 * 32));
  auto over = HkdfSha256("k", "", "", 255 * 32 + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "hkdf: entropy limit reached");
  // A zero length is a success with an empty result, not an error.
  auto none = HkdfSha256("k", "", "", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(AesGcmTest, KnownVectorAndRoundTrip) {
  // The GCM paper's test case 14: zero key, zero nonce, one zero block.
  std::string key(32, '\0');
  std::string nonce(12, '\0');
  auto sealed = AesGcmSeal(key, nonce, std::string(16, '\0'));
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // The first 16 bytes are the ciphertext and the last 16 the tag, which pins their order in the
  // sealed string.
  EXPECT_EQ(Hex(*sealed),
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");
  // Test case 13: no plaintext, tag only.
  auto empty = AesGcmSeal(key, nonce, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");

  auto opened = AesGcmOpen(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, std::string(16, '\0'));

  std::string k2 = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The nonce text is exactly 12 bytes. The plaintext is 14 bytes, not a whole AES block; GCM
  // needs no padding, so sealing gives 14 + 16 = 30 bytes.
  auto with_aad = AesGcmSeal(k2, "nonce-123456", "attack at dawn", "header");
  ASSERT_TRUE(with_aad);
  auto back = AesGcmOpen(k2, "nonce-123456", *with_aad, "header");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "attack at dawn");
}

// Each row alters one input of a sealing that is otherwise valid, so a failure points to that
// input alone. The sealed text is 6 bytes of ciphertext and 16 of tag: index 0 falls in the
// ciphertext, back() in the tag, and a cut to 15 bytes cannot hold a tag.
TEST(AesGcmTest, TamperingFailsAuthentication) {
  std::string key(32, 'k');
  std::string nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "secret", "aad");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"flipped ciphertext", key, nonce, std::string(1, (*sealed)[0] ^ 1) + sealed->substr(1),
       "aad"},
      {"flipped tag", key, nonce,
       sealed->substr(0, sealed->size() - 1) + std::string(1, sealed->back() ^ 1), "aad"},
      {"other aad", key, nonce, *sealed, "aae"},
      {"other key", std::string(32, 'j'), nonce, *sealed, "aad"},
      {"other nonce", key, std::string(12, 'm'), *sealed, "aad"},
      {"shorter than a tag", key, nonce, sealed->substr(0, 15), "aad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r);
    // The rows share one error, so a caller cannot learn from it which input was wrong. Both the
    // error's identity and its text are pinned, as callers may depend on either.
    EXPECT_TRUE(Is(r.error(), ErrMessageAuthentication()));
    EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  }
}

TEST(AesGcmTest, WrongSizesAreRefused) {
  // 16 bytes is a legal AES-128 key, but this API takes AES-256 keys only, so it must be refused
  // and not switch the cipher.
  auto short_key = AesGcmSeal(std::string(16, 'k'), std::string(12, 'n'), "x");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "crypto/aes: invalid key size 16");
  // The key has the right size and the sealed text is longer than a tag, which leaves the 8-byte
  // nonce as the sole reason to fail. A wrong nonce length has its own error, distinct from failed
  // authentication.
  auto short_nonce = AesGcmOpen(std::string(32, 'k'), std::string(8, 'n'), std::string(32, 'x'));
  ASSERT_FALSE(short_nonce);
  EXPECT_EQ(short_nonce.error().Message(), "crypto/cipher: incorrect nonce length given to GCM");
}

// RFC 8032 section 7.1 test vectors 1, 2, 3 and SHA(abc).
struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* pub;
  // Hex like the keys and the signature, so "72" stands for the single byte 0x72 and not for two
  // characters.
  const char* message;
  const char* signature;
};
// Tests below pick entries by position, and one also hard-codes the message of entry 1, so add new
// vectors at the end and keep the order.
const Ed25519Vector kRfc8032Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const Ed25519Vector& v : kRfc8032Vectors) {
    SCOPED_TRACE(v.name);
    std::string seed = Unhex(v.seed);
    std::string message = Unhex(v.message);
    auto key = Ed25519PrivateKey::FromSeed(seed);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(Hex(key->PublicKey()), v.pub);
    EXPECT_EQ(key->Seed(), seed);
    EXPECT_EQ(Hex(key->PrivateKey()), std::string(v.seed) + v.pub);
    auto sig = key->Sign(message);
    ASSERT_TRUE(sig);
    // Ed25519 signing is deterministic, with no random nonce, so the signature can be compared
    // byte for byte with the published one.
    EXPECT_EQ(Hex(*sig), v.signature);
    EXPECT_TRUE(key->Public().Verify(message, *sig));
    // Uses the published key and signature only, so verification is checked without relying on the
    // output of Sign.
    EXPECT_TRUE(Ed25519Verify(Unhex(v.pub), message, Unhex(v.signature)));

    auto pub = Ed25519PublicKeyFromSeed(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Hex(*pub), v.pub);
    auto priv = Ed25519PrivateKeyFromSeed(seed);
    ASSERT_TRUE(priv);
    auto sig2 = Ed25519Sign(*priv, message);
    ASSERT_TRUE(sig2);
    EXPECT_EQ(Hex(*sig2), v.signature);
  }
}

TEST(Ed25519Test, VerifyRejectsAlteredInputs) {
  const Ed25519Vector& v = kRfc8032Vectors[2];
  std::string pub = Unhex(v.pub);
  std::string message = Unhex(v.message);
  std::string sig = Unhex(v.signature);
  std::string flipped_sig = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R.
  flipped_sig[10] ^= 1;
  std::string other_pub = Unhex(kRfc8032Vectors[1].pub);
  // The unaltered triple must pass first; otherwise the rejections below would prove nothing.
  EXPECT_TRUE(Ed25519Verify(pub, message, sig));
  EXPECT_FALSE(Ed25519Verify(pub, message + "x", sig));
  EXPECT_FALSE(Ed25519Verify(pub, message, flipped_sig));
  EXPECT_FALSE(Ed25519Verify(other_pub, message, sig));
  EXPECT_FALSE(Ed25519Verify(pub, message, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, message, sig + "x"));
  EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), message, sig));
  // A public key that is not a point on the curve verifies nothing.
  auto bad = Ed25519PublicKey::FromBytes(std::string(32, '\xff'));
  // FromBytes checks the length alone, so the rejection has to come from Verify.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Verify(message, sig));
}

// The wrong lengths are one byte off, both below (31, 63) and above (33), and each message must
// report the length actually given.
TEST(Ed25519Test, WrongLengthsAreRefused) {
  auto seed = Ed25519PrivateKey::FromSeed(std::string(31, 'x'));
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().Message(), "ed25519: bad seed length: 31");
  auto priv = Ed25519PrivateKey::FromPrivateKey(std::string(63, 'x'));
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Message(), "ed25519: bad private key length: 63");
  auto pub = Ed25519PublicKey::FromBytes(std::string(33, 'x'));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(), "ed25519: bad public key length: 33");
}

TEST(Ed25519Test, MismatchedPrivateKeyIsRefused) {
  const Ed25519Vector& v = kRfc8032Vectors[0];
  std::string good = Unhex(v.seed) + Unhex(v.pub);
  EXPECT_TRUE(Ed25519PrivateKey::FromPrivateKey(good));
  // Both halves have the right length, so this key gets past the length check and reaches the
  // comparison with the derived public key. That comparison matters because the public key is
  // hashed into the signature: signing one message with the same seed under two public halves can
  // expose the private scalar.
  std::string mismatched = Unhex(v.seed) + Unhex(kRfc8032Vectors[1].pub);
  auto key = Ed25519PrivateKey::FromPrivateKey(mismatched);
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), ErrEd25519KeyMismatch()));
  auto sig = Ed25519Sign(mismatched, "m");
  ASSERT_FALSE(sig);
  EXPECT_TRUE(Is(sig.error(), ErrEd25519KeyMismatch()));
}

TEST(Ed25519Test, SharedKeySignsFromManyThreads) {
  auto key = Ed25519PrivateKey::FromSeed(Unhex(kRfc8032Vectors[1].seed));
  ASSERT_TRUE(key);
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock. The element type is int because
  // vector<bool> packs its elements into shared bytes, and writes to neighbouring slots would
  // race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value since the loop changes it while threads run. The rest is captured by
    // reference, which holds because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto sig = key->Sign("\x72");
        if (sig && Hex(*sig) == kRfc8032Vectors[1].signature) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 20);
}

// Yields the bytes 0, 1, 2 and so on, continuing across calls, so the output shows how many bytes
// were drawn before. The counter wraps to 0 after 255.
class FixedRandom final : public RandomSource {
 public:
  Result<void> Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return Ok();
  }

 private:
  uint8_t next_ = 0;
};

class FailingRandom final : public RandomSource {
 public:
  // Fails without touching the buffer, to show how callers pass a source's error on.
  Result<void> Fill(std::span<uint8_t>) override { return Error::New("entropy source is gone"); }
};

TEST(RandomTest, SystemSourceFillsBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws are equal with probability 2^-256, so this does not make the test
  // flaky.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RandomTest, ScopedSourceReplacesAndRestores) {
  // Both sources are declared ahead of the scopes that install them, because a scope holds a
  // reference and its source must outlive it.
  FixedRandom fixed;
  FailingRandom failing;
  {
    ScopedRandomSource outer(fixed);
    auto bytes = RandomBytes(4);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Hex(*bytes), "00010203");
    {
      ScopedRandomSource inner(failing);
      auto failed = RandomBytes(4);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().Message(), "entropy source is gone");
      auto key = Ed25519PrivateKey::Generate();
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), "entropy source is gone");
    }
    // The outer replacement is back.
    auto more = RandomBytes(2);
    ASSERT_TRUE(more);
    // The counter goes on at 4 after the first draw of four bytes, which also shows that the
    // failed draws in the inner scope never reached this source.
    EXPECT_EQ(Hex(*more), "0405");
    // Generate draws its seed from the current source.
    auto key = Ed25519PrivateKey::Generate();
    ASSERT_TRUE(key);
    // Six bytes are gone by now, so the 32-byte seed runs from 0x06 to 0x25 (6 + 31 = 37).
    EXPECT_EQ(Hex(key->Seed()),
              "060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"
              "25");
  }
  // Repeated calls must return the same object, as the function hands out a reference to one
  // shared source.
  EXPECT_EQ(&SystemRandom(), &SystemRandom());
  auto a = RandomBytes(8);
  auto b = RandomBytes(8);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(CompareTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The explicit length keeps the bytes after the NUL, which a plain literal would lose. The next
  // check differs only after the NUL, so a comparison that stopped there as C strings do would
  // wrongly succeed.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ZeroTest, SecureZeroClearsBytes) {
  std::string secret = "hunter2";
  SecureZero(secret);
  EXPECT_EQ(secret, std::string(7, '\0'));
  std::vector<uint8_t> buf = {1, 2, 3};
  // A vector converts to a span and takes the plain span overload, while the string above takes
  // the template that also wipes spare capacity.
  SecureZero(buf);
  EXPECT_THAT(buf, ::testing::ElementsAre(0, 0, 0));
  std::string empty;
  SecureZero(empty);
  EXPECT_TRUE(empty.empty());
}

// An allocator that keeps a copy of every block it is handed back, so a test
// can see what a string left in memory it released.
struct FreedBlocks {
  std::vector<std::string> blocks;
};

// A stateful allocator: each copy points to the same FreedBlocks, which it does not own and which
// must outlive any container using it.
template <typename T>
struct RecordingAllocator {
  using value_type = T;
  explicit RecordingAllocator(FreedBlocks* f) : freed(f) {}
  // Containers may rebind an allocator to another element type. This conversion hands the record
  // on, so blocks freed through the rebound type are still seen.
  template <typename U>
  RecordingAllocator(const RecordingAllocator<U>& other) : freed(other.freed) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    // The copy has to be made before the block is released, since reading it afterwards is
    // undefined. It covers the full n elements, beyond the string's size. The copies use the
    // default allocator, so they do not record themselves.
    freed->blocks.emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // Equal allocators may free each other's blocks; here equality also means that both report to
  // the same record.
  friend bool operator==(const RecordingAllocator& a, const RecordingAllocator& b) {
    return a.freed == b.freed;
  }

  FreedBlocks* freed;
};

using RecordedString = std::basic_string<char, std::char_traits<char>, RecordingAllocator<char>>;

TEST(ZeroTest, SecureZeroWipesTheWholeCapacity) {
  struct Case {
    const char* label;
    // Must exceed the string's built-in short buffer, or nothing would be allocated and there
    // would be no released block to inspect.
    size_t written;  // bytes the buffer once held
    size_t kept;     // size when wiped
  } cases[] = {
      {"shrunk", 100, 10},
      {"cleared", 64, 0},
      {"full", 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the inner block so that it outlives s, whose destructor writes to it.
    FreedBlocks freed;
    {
      RecordedString s{RecordingAllocator<char>(&freed)};
      s.assign(c.written, 'k');
      // Shrinking keeps the buffer and leaves the old bytes beyond the new size. In the first row,
      // up to 90 bytes of 'k' may remain past the 10 that are kept, and a wipe limited to size()
      // would miss them.
      s.resize(c.kept);
      const size_t capacity = s.capacity();
      const char* buffer = s.data();
      SecureZero(s);
      EXPECT_EQ(s.size(), c.kept);
      EXPECT_EQ(std::string_view(s.data(), s.size()), std::string(c.kept, '\0'));
      EXPECT_EQ(s.capacity(), capacity);
      EXPECT_EQ(s.data(), buffer);
      // Had the wipe reallocated, the old buffer would have been released with its contents intact
      // and would show up here.
      EXPECT_TRUE(freed.blocks.empty());
    }
    // The closing brace destroyed s, so its single buffer has now been handed back and can be
    // searched over its whole length.
    ASSERT_EQ(freed.blocks.size(), 1u);
    EXPECT_EQ(freed.blocks[0].find_first_not_of('\0'), std::string::npos)
        << "a byte of the released buffer was left unwiped";
  }
}

}  // namespace
}  // namespace tevu::base::crypto
