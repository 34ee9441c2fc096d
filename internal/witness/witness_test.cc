#include "internal/witness/witness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"

namespace tevu::witness {
namespace {

using base::Time;

// RFC 8032 section 7.1, TEST 1.
const char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kPubHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string Unhex(std::string_view hex) {
  auto b = base::encoding::HexDecode(hex);
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

hash::TreeHead Head() {
  hash::TreeHead head;
  head.log_id = "tevu/log-id/1/0123";
  head.index = 7;
  head.root_hash = "9f2c";
  head.tree_size = 8;
  head.signed_at = Time::Date(2026, 3, 1, 16, 5, 2, 500000000, 2 * 3600).value();
  return head;
}

class FileWitnessTest : public ::testing::Test {
 protected:
  FileWitnessTest() : clock_(Time::Date(2026, 3, 1, 18, 0, 0, 0, 3600).value()) {}
  FileWitness Make(std::string_view name = "demo-file-witness") {
    auto w = NewFileWitnessFromHex(name, kSeedHex, &clock_);
    EXPECT_TRUE(w) << w.error().Message();
    return *w;
  }
  base::FakeClock clock_;
};

TEST_F(FileWitnessTest, CountersignatureVerifiesUnderItsWitness) {
  FileWitness w = Make();
  EXPECT_EQ(w.Name(), "demo-file-witness");
  EXPECT_EQ(w.KeyHolder(), KeyHolder::kTEVU);
  EXPECT_EQ(base::encoding::HexEncode(w.PublicKey()), kPubHex);
  EXPECT_EQ(w.SeedHex(), kSeedHex);

  auto sig = w.Countersign(nullptr, Head());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->witness_id, "demo-file-witness");
  EXPECT_EQ(base::encoding::HexEncode(sig->public_key.str()), kPubHex);
  EXPECT_EQ(sig->signature.size(), 64u);
  EXPECT_EQ(sig->signed_at, clock_.Now().UTC());
  EXPECT_EQ(sig->signed_at.Offset(), 0);
  EXPECT_FALSE(sig->noop);
  EXPECT_EQ(sig->key_holder, "");
  EXPECT_TRUE(
      base::crypto::Ed25519Verify(Unhex(kPubHex), HeadPayload(Head()), sig->signature.str()));
  EXPECT_TRUE(w.Verify(Head(), *sig));

  // One without a public key is accepted when it verifies under the witness's key.
  Signature bare = *sig;
  bare.public_key = base::Bytes();
  bare.witness_id = "someone else";
  EXPECT_TRUE(w.Verify(Head(), bare));

  // An empty log id is countersigned.
  hash::TreeHead no_log = Head();
  no_log.log_id = "";
  auto s2 = w.Countersign(nullptr, no_log);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(w.Verify(no_log, *s2));
}

TEST_F(FileWitnessTest, HeadsThatCommitToNothingAreRefused) {
  FileWitness w = Make();
  struct Case {
    const char* name;
    hash::TreeHead head;
    std::string want;
  } cases[] = {
      {"blank root",
       [] {
         auto h = Head();
         h.root_hash = "   ";
         return h;
       }(),
       "witness: the tree head does not commit to a root: the head has no root hash"},
      {"empty tree",
       [] {
         auto h = Head();
         h.tree_size = 0;
         return h;
       }(),
       "witness: the tree head does not commit to a root: the tree is empty (tree_size 0), so "
       "the head commits to no entries"},
      {"no canonical form",
       [] {
         auto h = Head();
         h.signed_at = Time::Date(10000, 1, 1, 0, 0, 0, 0, 0).value();
         return h;
       }(),
       "witness: the tree head does not commit to a root: the tree head payload could not be "
       "canonicalised"},
  };
  auto good = w.Countersign(nullptr, Head());
  ASSERT_TRUE(good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = w.Countersign(nullptr, c.head);
    ASSERT_FALSE(sig);
    EXPECT_TRUE(base::Is(sig.error(), ErrHead()));
    EXPECT_EQ(sig.error().Message(), c.want);
    auto verified = w.Verify(c.head, *good);
    ASSERT_FALSE(verified);
    if (std::string(c.name) != "no canonical form") {
      EXPECT_TRUE(base::Is(verified.error(), ErrHead()));
    }
  }
}

TEST_F(FileWitnessTest, CancelledContextIsRefusedNamingTheWitness) {
  FileWitness w = Make();
  signing::CancelContext ctx;
  ctx.Cancel();
  auto sig = w.Countersign(&ctx, Head());
  ASSERT_FALSE(sig);
  EXPECT_TRUE(base::Is(sig.error(), ErrRefused()));
  EXPECT_TRUE(base::Is(sig.error(), signing::ErrCanceled()));
  EXPECT_EQ(sig.error().Message(),
            "witness: the remote party refused or could not be reached: demo-file-witness: "
            "countersign cancelled: context canceled");
}

TEST_F(FileWitnessTest, VerifyRefusals) {
  FileWitness w = Make();
  auto sig = w.Countersign(nullptr, Head());
  ASSERT_TRUE(sig);
  const std::string bad = "witness: countersignature does not verify: demo-file-witness";
  auto other = NewFileWitness("other", std::string(32, '\x01'));
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    hash::TreeHead head;
    Signature sig;
    const base::Error* sentinel;
    std::string want;
  } cases[] = {
      {"changed index",
       [] {
         auto h = Head();
         h.index = 8;
         return h;
       }(),
       *sig, &ErrSignature(), bad},
      {"changed log id",
       [] {
         auto h = Head();
         h.log_id = "other";
         return h;
       }(),
       *sig, &ErrSignature(), bad},
      {"changed time",
       [] {
         auto h = Head();
         h.signed_at = h.signed_at.Add(base::Duration::kNanosecond);
         return h;
       }(),
       *sig, &ErrSignature(), bad},
      {"other public key", Head(),
       [&] {
         Signature s = *sig;
         s.public_key = base::Bytes(other->PublicKey());
         return s;
       }(),
       &ErrSignature(), bad + ": the countersignature carries a different public key"},
      {"short public key", Head(),
       [&] {
         Signature s = *sig;
         s.public_key = base::Bytes(w.PublicKey().substr(0, 31));
         return s;
       }(),
       &ErrSignature(), bad + ": the countersignature carries a different public key"},
      {"63-byte signature", Head(),
       [&] {
         Signature s = *sig;
         s.signature = base::Bytes(sig->signature.str().substr(0, 63));
         return s;
       }(),
       &ErrSignature(),
       "witness: countersignature does not verify: demo-file-witness returned a 63-byte "
       "signature, want 64"},
      {"noop before the head",
       [] {
         auto h = Head();
         h.tree_size = 0;
         return h;
       }(),
       [&] {
         Signature s = *sig;
         s.noop = true;
         return s;
       }(),
       &ErrNoop(),
       "witness: a noop witness proves nothing and cannot verify: demo-file-witness is a noop "
       "placeholder"},
      {"other witness's signature", Head(), *other->Countersign(nullptr, Head()), &ErrSignature(),
       bad + ": the countersignature carries a different public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = w.Verify(c.head, c.sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(NewFileWitnessTest, KeyForms) {
  std::string seed = Unhex(kSeedHex);
  auto from_seed = NewFileWitness("w", seed);
  ASSERT_TRUE(from_seed);
  auto from_priv = NewFileWitness("w", seed + Unhex(kPubHex));
  ASSERT_TRUE(from_priv);
  EXPECT_EQ(from_priv->PublicKey(), from_seed->PublicKey());
  auto upper = NewFileWitnessFromHex(" w ", "  " + std::string(kSeedHex) + kPubHex + "\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Name(), " w ");  // kept as given
  EXPECT_EQ(upper->SeedHex(), kSeedHex);
  std::string upper_hex = kSeedHex;
  for (char& ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_case = NewFileWitnessFromHex("w", upper_hex);
  ASSERT_TRUE(upper_case);
  EXPECT_EQ(upper_case->SeedHex(), kSeedHex);
}

TEST(NewFileWitnessTest, Refusals) {
  struct Case {
    const char* name;
    base::Result<FileWitness> got;
    const base::Error* sentinel;
    std::string want;
  } cases[] = {
      {"48-byte key", NewFileWitness("w", std::string(48, 'k')), &ErrKey(),
       "witness: the signing key is not a usable Ed25519 key: key is 48 bytes; want a 32-byte "
       "seed or a 64-byte private key"},
      {"blank name", NewFileWitness("  \t", std::string(48, 'k')), &ErrName(),
       "witness: a witness needs a name: a file witness needs a name"},
      {"blank name, good key", NewFileWitness("", std::string(32, 'k')), &ErrName(),
       "witness: a witness needs a name: a file witness needs a name"},
      {"not hex, blank name", NewFileWitnessFromHex(" ", "xyz"), &ErrKey(),
       "witness: the signing key is not a usable Ed25519 key: seed is not hex"},
      {"odd hex", NewFileWitnessFromHex("w", "abc"), &ErrKey(),
       "witness: the signing key is not a usable Ed25519 key: seed is not hex"},
      {"mismatched halves", NewFileWitness("w", Unhex(kSeedHex) + std::string(32, '\0')), &ErrKey(),
       "witness: the signing key is not a usable Ed25519 key: the private key's public half "
       "does not match its seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(base::Is(c.got.error(), *c.sentinel));
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

class ReportingWitness final : public Witness, public KeyHolderReporter {
 public:
  ReportingWitness(std::string name, witness::KeyHolder holder)
      : name_(std::move(name)), holder_(holder) {}
  base::Result<Signature> Countersign(const signing::Context*,
                                      const hash::TreeHead&) const override {
    return ErrRefused();
  }
  std::string Name() const override { return name_; }
  base::Result<void> Verify(const hash::TreeHead&, const Signature&) const override {
    return ErrSignature();
  }
  witness::KeyHolder KeyHolder() const override { return holder_; }

 private:
  std::string name_;
  witness::KeyHolder holder_;
};

class SilentWitness final : public Witness {
 public:
  base::Result<Signature> Countersign(const signing::Context*,
                                      const hash::TreeHead&) const override {
    return ErrRefused();
  }
  std::string Name() const override { return "silent"; }
  base::Result<void> Verify(const hash::TreeHead&, const Signature&) const override {
    return ErrSignature();
  }
};

TEST(IndependentWitnessCountTest, CountsOnlyDistinctExternalWitnesses) {
  FileWitness file = *NewFileWitness("file", std::string(32, 'k'));
  NoopWitness noop;
  SilentWitness silent;
  ReportingWitness a("a", KeyHolder::kExternal);
  ReportingWitness spaced_a(" a ", KeyHolder::kExternal);
  ReportingWitness upper_a("A", KeyHolder::kExternal);
  ReportingWitness b("b", KeyHolder::kExternal);
  ReportingWitness empty1("", KeyHolder::kExternal);
  ReportingWitness empty2("  ", KeyHolder::kExternal);
  ReportingWitness tevu("t", KeyHolder::kTEVU);
  ReportingWitness unreported("u", KeyHolder::kUnreported);
  ReportingWitness odd("o", static_cast<KeyHolder>(7));
  struct Case {
    const char* name;
    std::vector<const Witness*> list;
    int want;
  } cases[] = {
      {"nothing", {}, 0},
      {"only a file witness", {&file}, 0},
      {"a and spaced a", {&a, &spaced_a}, 1},
      {"names compared exactly", {&a, &upper_a}, 2},
      {"two empty names", {&empty1, &empty2}, 2},
      {"absent, noop and b", {nullptr, &noop, &b}, 1},
      {"no reporter", {&silent, &b}, 1},
      {"not external", {&tevu, &unreported, &odd, &file}, 0},
      {"mixed", {&a, &b, &spaced_a, &empty1, &file, &empty1, nullptr, &b}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndependentWitnessCount(c.list), c.want);
  }
  std::vector<std::shared_ptr<const Witness>> shared = {
      std::make_shared<ReportingWitness>("x", KeyHolder::kExternal), nullptr,
      std::make_shared<FileWitness>(file)};
  EXPECT_EQ(IndependentWitnessCount(shared), 1);
}

TEST(KeyHolderTest, PrintedNames) {
  EXPECT_EQ(String(KeyHolder::kUnreported), "unreported");
  EXPECT_EQ(String(KeyHolder::kTEVU), "tevu-held");
  EXPECT_EQ(String(KeyHolder::kExternal), "external");
  EXPECT_EQ(String(static_cast<KeyHolder>(7)), "unreported");
  EXPECT_EQ(String(static_cast<KeyHolder>(-1)), "unreported");
}

TEST(NoopWitnessTest, ProvesNothing) {
  base::FakeClock clock(Time::Unix(100, 0));
  NoopWitness noop(&clock);
  auto sig = noop.Countersign(nullptr, Head());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->noop);
  EXPECT_EQ(sig->signed_at, Time::Unix(100, 0));
  auto r = noop.Verify(Head(), *sig);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoop()));
  // A file witness refuses a noop countersignature too.
  FileWitness file = *NewFileWitness("file", std::string(32, 'k'));
  auto refused = file.Verify(Head(), *sig);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoop()));
}

TEST(SignatureTest, StoredFormRoundTrips) {
  Signature sig;
  sig.witness_id = "w";
  sig.public_key = base::Bytes(std::string(32, '\0'));
  sig.signature = base::Bytes(std::string("\xff\xfe\xfd", 3));
  sig.signed_at = Time::Unix(1772373902, 120000000);
  const std::string want =
      R"({"witness_id":"w","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("signature":"//79","signed_at":"2026-03-01T14:05:02.12Z"})";
  auto text = base::json::Encode(sig);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
  auto back = base::json::Decode<Signature>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, sig);

  sig.public_key = base::Bytes();
  sig.noop = true;
  sig.key_holder = "external";
  text = base::json::Encode(sig);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"witness_id":"w","signature":"//79","signed_at":"2026-03-01T14:05:02.12Z",)"
                   R"("noop":true,"key_holder":"external"})");
}

}  // namespace
}  // namespace tevu::witness
