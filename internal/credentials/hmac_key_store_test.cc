/*
 * Drives the in-memory HMAC key store through its public methods, checking signing, lookup,
 * rotation, listing and the state left behind by refusals. Each test starts with an empty store on
 * a fake clock, so creation times, rotation times and the time part of a generated key id can be
 * stated exactly. Where drawn bytes matter, a scoped random source takes over inside a small block
 * and the normal one returns when the block ends. Most refusal tests end by reading Keys,
 * Rotations or Active again, since a refused call must leave the store as it was.
 */
#include "internal/credentials/hmac_key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/time/clock.h"
#include "internal/credentials/testing/random_sources.h"

namespace tevu::credentials {
namespace {

using base::Duration;
using base::Time;
using testing::CountingRandom;
using testing::FailingRandom;

class HMACKeyStoreTest : public ::testing::Test {
 protected:
  // The starting second falls at 14:05:02 UTC, which is why a key rotated in one hour later
  // carries T150502Z in its id.
  HMACKeyStoreTest() : clock_(Time::Unix(1772373902, 0)), store_(NewHMACKeyStore()) {
    store_->SetClock(&clock_);
  }

  // Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. The streamed error is evaluated only when the expectation
  // fails, so error() is not touched on success.
  std::shared_ptr<const signing::Signer> MustActive() {
    auto signer = store_->Active(nullptr);
    EXPECT_TRUE(signer) << signer.error().Message();
    return signer ? *signer : nullptr;
  }

  // Two expectations keep two outcomes apart: a lookup that failed, and a lookup that succeeded
  // but knows no such id. Only the second prints the id.
  std::shared_ptr<const signing::Verifier> MustFind(std::string_view id) {
    auto found = store_->ByKeyID(nullptr, id);
    EXPECT_TRUE(found) << found.error().Message();
    EXPECT_TRUE(found && found->found) << id;
    return found ? found->verifier : nullptr;
  }

  // Declared before store_, so it is constructed first and destroyed last. The store holds only a
  // pointer to it and needs it for its whole life.
  base::FakeClock clock_;
  std::unique_ptr<HMACKeyStore> store_;
};

TEST_F(HMACKeyStoreTest, ActiveOnANewStoreHasNoKey) {
  auto signer = store_->Active(nullptr);
  ASSERT_FALSE(signer);
  EXPECT_TRUE(base::Is(signer.error(), signing::ErrNoActiveKey()));
  EXPECT_EQ(signer.error().Message(), "signing: no active key");
  EXPECT_TRUE(store_->Keys().empty());
}

TEST_F(HMACKeyStoreTest, GenerateMakesTheFirstKeyActiveAndOnlyOnce) {
  ASSERT_TRUE(store_->Generate("default"));
  auto signer = MustActive();
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->KeyID(), "default");
  EXPECT_EQ(signer->Algorithm(), "hmac-sha256");
  EXPECT_EQ(signer->PublicKey(), "");

  // Both the id in use and an unused one are refused with the same text naming "default": what
  // blocks Generate is that an active key exists, not that the id is a duplicate.
  for (std::string_view id : {"default", "other"}) {
    SCOPED_TRACE(id);
    auto again = store_->Generate(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(),
              "credentials: key store already has active key \"default\"; rotate rather than "
              "generate over it");
  }
  ASSERT_EQ(store_->Keys().size(), 1u);
  EXPECT_EQ(store_->Keys()[0].key_id, "default");
  // Making the first key through Generate is not a rotation and leaves no history entry.
  EXPECT_TRUE(store_->Rotations().empty());
}

TEST_F(HMACKeyStoreTest, GenerateRefusesAnInvalidKeyIDAndMakesNothing) {
  // Covers the empty id, the two relative path names, a path separator and a space.
  for (std::string_view id : {"", ".", "..", "a/b", "key id"}) {
    SCOPED_TRACE(id);
    auto r = store_->Generate(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), signing::ErrInvalidKeyID()));
  }
  EXPECT_EQ(store_->Generate("").error().Message(), "signing: invalid key id: key id is empty");
  EXPECT_TRUE(store_->Keys().empty());
  EXPECT_FALSE(store_->Active(nullptr));
}

TEST_F(HMACKeyStoreTest, SignsWithTheDrawnSecretAndVerifiesItsOwnSignatures) {
  // Lives outside the block so that it outlasts the scope that refers to it.
  CountingRandom counting;
  {
    base::crypto::ScopedRandomSource scope(counting);
    ASSERT_TRUE(store_->Generate("default"));
  }
  std::string secret;
  // The counting source hands out 0, 1, 2 and so on. Generate is given its id, so its first 32
  // drawn bytes, 0 to 31, are the secret itself; any earlier draw or any processing of the bytes
  // would break the comparison below.
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
  auto sig = MustActive()->Sign("grant material");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, base::crypto::HmacSha256(secret, "grant material"));
  EXPECT_TRUE(MustFind("default")->Verify("grant material", *sig));
}

TEST_F(HMACKeyStoreTest, VerifyRefusesAlteredSignaturesNamingTheKey) {
  ASSERT_TRUE(store_->Generate("default"));
  auto sig = MustActive()->Sign("message");
  ASSERT_TRUE(sig);
  std::string changed = *sig;
  // Flips the lowest bit of the sixth byte and keeps the length, so this case is caught by
  // comparing content rather than size.
  changed[5] ^= 0x01;
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
  } cases[] = {
      {"one byte shorter", "message", sig->substr(0, sig->size() - 1)},
      {"one byte longer", "message", *sig + "x"},
      {"one byte changed", "message", changed},
      {"empty", "message", ""},
      {"other message", "messagf", *sig},
  };
  auto verifier = MustFind("default");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifier->Verify(c.message, c.signature);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), signing::ErrBadSignature()));
    // One text serves all five cases: it names the key but does not tell a wrong length from wrong
    // content.
    EXPECT_EQ(r.error().Message(), "signing: signature does not verify: key \"default\"");
  }
}

TEST_F(HMACKeyStoreTest, ByKeyIDOfAnUnknownIDIsNotFoundWithoutError) {
  ASSERT_TRUE(store_->Generate("default"));
  auto found = store_->ByKeyID(nullptr, "nope");
  // An unknown id is a successful answer, so callers must test found before they use the verifier,
  // which is null here.
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->found);
  EXPECT_EQ(found->verifier, nullptr);
}

TEST_F(HMACKeyStoreTest, RotationMovesSigningAndKeepsOldKeysVerifiable) {
  ASSERT_TRUE(store_->Generate("default"));
  auto old_sig = MustActive()->Sign("before");
  ASSERT_TRUE(old_sig);

  // Moves the clock from 14:05:02 to 15:05:02, the time expected inside the new key id.
  clock_.Advance(Duration::kHour);
  auto next = store_->RotateWithReason(nullptr, "scheduled");
  ASSERT_TRUE(next) << next.error().Message();
  // The last eight hex digits differ from run to run, so they are matched by pattern.
  EXPECT_THAT((*next)->KeyID(), base::testing::FullyMatches("k20260301T150502Z-[0-9a-f]{8}"));
  EXPECT_EQ(MustActive()->KeyID(), (*next)->KeyID());

  // Signs the same message as the old key did, so a different signature can only come from a
  // different secret.
  auto new_sig = MustActive()->Sign("before");
  ASSERT_TRUE(new_sig);
  EXPECT_NE(*new_sig, *old_sig);
  EXPECT_TRUE(MustFind("default")->Verify("before", *old_sig));
  EXPECT_TRUE(MustFind((*next)->KeyID())->Verify("before", *new_sig));
  // Keeping the old key must not let it accept the new key's signatures: each verifier answers for
  // its own secret.
  EXPECT_FALSE(MustFind("default")->Verify("before", *new_sig));

  ASSERT_EQ(store_->Rotations().size(), 1u);
  signing::Rotation r = store_->Rotations()[0];
  EXPECT_EQ(r.new_key_id, (*next)->KeyID());
  EXPECT_EQ(r.old_key_id, "default");
  // The fake clock has not moved since the rotation, so its present reading is the recorded time.
  EXPECT_TRUE(r.at.Equal(clock_.Now()));
  EXPECT_EQ(r.reason, "scheduled");
}

TEST_F(HMACKeyStoreTest, RotateOnANewStoreMakesTheFirstKey) {
  auto first = store_->Rotate(nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(MustActive()->KeyID(), (*first)->KeyID());
  ASSERT_EQ(store_->Rotations().size(), 1u);
  // No key came before, which the history shows as an empty old id.
  EXPECT_EQ(store_->Rotations()[0].old_key_id, "");
  EXPECT_EQ(store_->Rotations()[0].reason, "rotation requested");
  // Rotation rather than Generate is the way on from here.
  EXPECT_FALSE(store_->Generate("default"));
  // An empty reason reads as the default one.
  ASSERT_TRUE(store_->RotateWithReason(nullptr, ""));
  EXPECT_EQ(store_->Rotations()[1].reason, "rotation requested");
  EXPECT_EQ(store_->Rotations()[1].old_key_id, (*first)->KeyID());
}

TEST_F(HMACKeyStoreTest, KeysListsEveryKeyOldestFirstWithOneActive) {
  Time t0 = clock_.Now();
  ASSERT_TRUE(store_->Generate("default"));
  clock_.Advance(Duration::kMinute);
  auto second = store_->Rotate(nullptr);
  ASSERT_TRUE(second);
  clock_.Advance(Duration::kMinute);
  auto third = store_->Rotate(nullptr);
  ASSERT_TRUE(third);

  std::vector<signing::KeyInfo> keys = store_->Keys();
  ASSERT_EQ(keys.size(), 3u);
  // Expected order is order of creation, whatever order the store keeps its keys in internally.
  const std::string want_ids[] = {"default", (*second)->KeyID(), (*third)->KeyID()};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i].key_id, want_ids[i]);
    EXPECT_EQ(keys[i].algorithm, "hmac-sha256");
    // The clock advances one minute before each rotation, so row 0 was created at t0, row 1 at t0
    // plus one minute and row 2 at t0 plus two.
    EXPECT_TRUE(keys[i].created_at.Equal(t0.Add(Duration::kMinute * static_cast<int64_t>(i))));
    EXPECT_EQ(keys[i].active, i == 2);
    EXPECT_TRUE(keys[i].retired_at.IsZero());
    EXPECT_TRUE(keys[i].verifiable_until.IsZero());
  }
}

TEST_F(HMACKeyStoreTest, AnEndedContextIsAnsweredWithItsErrorAndChangesNothing) {
  ASSERT_TRUE(store_->Generate("default"));
  signing::CancelContext ctx;
  ctx.Cancel();
  auto active = store_->Active(&ctx);
  ASSERT_FALSE(active);
  EXPECT_TRUE(base::Is(active.error(), signing::ErrCanceled()));
  // Asks for an id that exists, so the ended context is the only possible reason for the refusal.
  auto found = store_->ByKeyID(&ctx, "default");
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), signing::ErrCanceled()));
  signing::CancelContext expired;
  expired.CancelWithError(signing::ErrDeadlineExceeded());
  auto rotated = store_->Rotate(&expired);
  ASSERT_FALSE(rotated);
  // The whole text is compared to show that the context's error comes back without a prefix.
  EXPECT_EQ(rotated.error().Message(), "context deadline exceeded");

  EXPECT_EQ(store_->Keys().size(), 1u);
  EXPECT_TRUE(store_->Rotations().empty());
  EXPECT_EQ(MustActive()->KeyID(), "default");
}

TEST_F(HMACKeyStoreTest, AFailingRandomSourceLeavesTheStoreUnchanged) {
  FailingRandom failing;
  {
    base::crypto::ScopedRandomSource scope(failing);
    auto r = store_->Generate("default");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "credentials: generate key \"default\": no entropy");
  }
  EXPECT_TRUE(store_->Keys().empty());
  // The scope has ended, so random bytes are available again. Reusing the id shows that the failed
  // attempt did not claim it.
  ASSERT_TRUE(store_->Generate("default"));
  {
    base::crypto::ScopedRandomSource scope(failing);
    EXPECT_FALSE(store_->Rotate(nullptr));
  }
  EXPECT_EQ(store_->Keys().size(), 1u);
  EXPECT_TRUE(store_->Rotations().empty());
  EXPECT_EQ(MustActive()->KeyID(), "default");
}

}  // namespace
}  // namespace tevu::credentials
