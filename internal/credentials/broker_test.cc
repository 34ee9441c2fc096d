/*
 * Exercises the in-memory credentials broker from minting a grant to verifying, revoking and
 * denying, and then the clock binding, grant ids, stored JSON and file-backed keys around it. The
 * fixture joins one fake clock, one HMAC key store and one broker, so a test moves time by hand
 * and both objects see the same instant. A grant usually goes through Mint, which signs and stores
 * it, and then through Lookup or Verify, which answer only while it is live. SteeredKeyStore sits
 * between broker and keys where a test needs a look-up to fail or something to happen in the
 * middle of Verify. The last test runs the same calls from eight threads and then reconciles the
 * totals.
 */
#include "internal/credentials/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/time/clock.h"
#include "internal/credentials/hmac_key_store.h"
#include "internal/credentials/testing/random_sources.h"
#include "internal/hash/canonical.h"
#include "internal/signing/file_store.h"

namespace tevu::credentials {
namespace {

using base::Duration;
using base::Time;
using types::Grant;

const Time kT0 = Time::Unix(1772373902, 0);  // 2026-03-01T14:05:02Z

// Builds a grant that Mint accepts as it stands: all three required ids are set and the five
// minute lifetime is well under the ceiling. Issuer and signature stay unset because Mint fills
// them. Calling it twice with the same arguments gives the same grant id, which several tests use
// to mint an id again.
Grant SampleGrant(std::string id = "gr_pay_0000000000000001a1b2c3d4", std::string actor = "agent-1",
                  std::string tenant = "acme") {
  Grant g;
  g.grant_id = std::move(id);
  g.actor_id = std::move(actor);
  g.tenant_id = std::move(tenant);
  g.capability = "pay";
  g.tier = types::RiskTier::kR3;
  g.task_id = "task-7";
  g.issued_at = kT0;
  g.expires_at = kT0.Add(Duration::kMinute * 5);
  g.spend_cap_usd = 12.5;
  g.budget_grant_id = "bg-1";
  return g;
}

// Answers look-ups from a real key store unless a test steers them: an error,
// a forgotten key, a stand-in key, or a hook that runs after a signature was
// checked (while the broker holds no lock).
class SteeredKeyStore final : public signing::KeyStore {
 public:
  // Keeps a reference, so the real store must outlive this object.
  explicit SteeredKeyStore(const signing::KeyStore& inner) : inner_(inner) {}

  // Active is not steered. Mint therefore signs with the real key whatever the fields below say,
  // and a hook that mints does not set itself off again.
  base::Result<std::shared_ptr<const signing::Signer>> Active(
      const signing::Context* ctx) const override {
    return inner_.Active(ctx);
  }
  base::Result<signing::KeyLookup> ByKeyID(const signing::Context* ctx,
                                           std::string_view id) const override {
    if (lookup_error) return *lookup_error;
    if (forget) return signing::KeyLookup{};
    if (stand_in) return signing::KeyLookup{stand_in, true};
    auto found = inner_.ByKeyID(ctx, id);
    // Errors and misses pass through untouched; only a key that was really found can be wrapped.
    if (!found || !found->found || !after_verify) return found;
    // The wrapper copies the hook, so clearing after_verify affects later look-ups and not a
    // verifier already handed out.
    return signing::KeyLookup{std::make_shared<HookedVerifier>(found->verifier, after_verify),
                              true};
  }
  base::Result<std::shared_ptr<const signing::Signer>> Rotate(const signing::Context*) override {
    return base::Error::New("not here");
  }

  std::optional<base::Error> lookup_error;
  bool forget = false;
  std::shared_ptr<const signing::Verifier> stand_in;
  std::function<void()> after_verify;

 private:
  class HookedVerifier final : public signing::Verifier {
   public:
    HookedVerifier(std::shared_ptr<const signing::Verifier> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    std::string Algorithm() const override { return inner_->Algorithm(); }
    std::string KeyID() const override { return inner_->KeyID(); }
    // The result is taken before the hook runs. The hook can change the broker or the clock but
    // not the outcome of the signature check, which leaves the broker's own second look at the
    // grant as the thing under test.
    base::Result<void> Verify(std::string_view m, std::string_view s) const override {
      auto r = inner_->Verify(m, s);
      hook_();
      return r;
    }

   private:
    // Shared ownership keeps the real key alive for as long as the broker holds the wrapper.
    std::shared_ptr<const signing::Verifier> inner_;
    std::function<void()> hook_;
  };

  const signing::KeyStore& inner_;
};

class BrokerTest : public ::testing::Test {
 protected:
  // The key is generated before SetClock, so its creation time comes from the system clock while
  // later rotations and all grant checks use the fake one.
  BrokerTest() : clock_(kT0), keys_(NewHMACKeyStore()) {
    EXPECT_TRUE(keys_->Generate("default"));
    keys_->SetClock(&clock_);
    broker_ = NewMemBroker(keys_.get());
    // Without this the broker would judge the sample grants by the system clock, and their five
    // minute window would be open or closed depending on when the test runs.
    BindClock(broker_.get(), &clock_);
  }

  // Uses EXPECT because ASSERT needs a function that returns void. On failure the caller gets an
  // empty grant, so the test goes on and reports its own mismatches as well.
  Grant MustMint(const Grant& g) {
    auto minted = broker_->Mint(g);
    EXPECT_TRUE(minted) << minted.error().Message();
    return minted ? *minted : Grant();
  }

  // Declaration order matters: the broker holds plain pointers to the clock and the key store, and
  // members are destroyed in reverse, so it goes first.
  base::FakeClock clock_;
  std::unique_ptr<HMACKeyStore> keys_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerTest, MintSignsWithTheActiveKeyAndForcesNonTransferable) {
  Grant in = SampleGrant();
  // Three values a caller might try to smuggle in. Mint must overwrite all of them: the issuer
  // becomes the active key's id, the flag becomes true and the signature is computed afresh.
  in.issuer = "forged";
  in.non_transferable = false;
  in.signature = base::Bytes("junk");
  Grant minted = MustMint(in);
  EXPECT_TRUE(minted.non_transferable);
  EXPECT_EQ(minted.issuer, "default");

  // The signature is the active key's over the canonical grant material.
  auto material = hash::CanonicalJSON(minted.GrantMaterial());
  ASSERT_TRUE(material);
  // HMAC is deterministic, so signing the same material again must give the same bytes. The
  // material is built from the returned grant, which shows that the forced values are the ones
  // signed.
  auto sig = (*keys_->Active(nullptr))->Sign(*material);
  ASSERT_TRUE(sig);
  EXPECT_EQ(minted.signature.str(), *sig);

  auto looked = broker_->Lookup("acme", in.grant_id);
  ASSERT_TRUE(looked);
  EXPECT_EQ(*looked, minted);
}

// The ceiling is inclusive: 15 minutes passes and a single nanosecond more is refused. Zero and
// negative lifetimes are under the ceiling, so Mint takes them too.
TEST_F(BrokerTest, MintEnforcesTheFifteenMinuteCeiling) {
  struct Case {
    const char* name;
    Duration ttl;
    bool ok;
  } cases[] = {
      {"exactly 15 minutes", Duration::kMinute * 15, true},
      {"one nanosecond more", Duration::kMinute * 15 + Duration::kNanosecond, false},
      {"an hour", Duration::kHour, false},
      {"zero", Duration(), true},
      {"negative", -Duration::kMinute, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own id in table order, gr_pay_0 to gr_pay_4. The checks
    // after the loop rely on it: 3 is the zero lifetime and 4 the negative one.
    Grant g = SampleGrant("gr_pay_" + std::to_string(n++));
    g.expires_at = g.issued_at.Add(c.ttl);
    auto minted = broker_->Mint(g);
    if (c.ok) {
      EXPECT_TRUE(minted) << minted.error().Message();
      continue;
    }
    ASSERT_FALSE(minted);
    EXPECT_TRUE(base::Is(minted.error(), ErrTTLExceeded()));
    EXPECT_EQ(minted.error().Message(), "credentials: grant TTL exceeds the 15 minute ceiling");
    // A refused mint must leave nothing behind in the store.
    EXPECT_FALSE(broker_->Lookup("acme", g.grant_id));
  }
  // A grant without a positive lifetime is stored but never live.
  EXPECT_FALSE(broker_->Lookup("acme", "gr_pay_3"));
  EXPECT_FALSE(broker_->Lookup("acme", "gr_pay_4"));
  EXPECT_TRUE(broker_->Lookup("acme", "gr_pay_0"));
}

TEST_F(BrokerTest, MintRefusesAGrantMissingItsIDs) {
  Grant no_id = SampleGrant();
  no_id.grant_id.clear();
  Grant no_actor = SampleGrant();
  no_actor.actor_id.clear();
  Grant no_tenant = SampleGrant();
  no_tenant.tenant_id.clear();
  for (const Grant& g : {no_id, no_actor, no_tenant}) {
    auto minted = broker_->Mint(g);
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().Message(),
              "credentials: grant requires GrantID, ActorID and TenantID");
    // An incomplete grant must not look like a revoked one, so a caller can tell a malformed
    // request from access that has ended.
    EXPECT_FALSE(base::Is(minted.error(), ErrRevoked()));
  }
}

TEST_F(BrokerTest, MintAndVerifyNeedAUsableKeyStore) {
  // A broker may be built without a key store; the lack only shows when Mint needs to sign.
  auto keyless = NewMemBroker(nullptr);
  auto minted = keyless->Mint(SampleGrant());
  ASSERT_FALSE(minted);
  EXPECT_TRUE(base::Is(minted.error(), ErrNoKeyStore()));
  EXPECT_EQ(minted.error().Message(), "credentials: no key store configured");
  // Nothing stored: verification stops at the look-up.
  EXPECT_TRUE(
      base::Is(keyless->Verify("acme", SampleGrant().grant_id, "agent-1").error(), ErrRevoked()));

  // Here the store exists but holds no key. The broker adds its own context in front of the
  // store's error and keeps the cause, so base::Is still finds it.
  auto empty = NewHMACKeyStore();
  auto unkeyed = NewMemBroker(empty.get());
  minted = unkeyed->Mint(SampleGrant());
  ASSERT_FALSE(minted);
  EXPECT_TRUE(base::Is(minted.error(), signing::ErrNoActiveKey()));
  EXPECT_EQ(minted.error().Message(),
            "credentials: resolve the grant signing key: signing: no active key");
}

TEST_F(BrokerTest, MintRefusesMaterialThatCannotBeCanonicalised) {
  Grant g = SampleGrant();
  // JSON has no way to write NaN, so there are no canonical bytes to sign, and the mint has to
  // fail rather than store an unsigned grant.
  g.spend_cap_usd = std::numeric_limits<double>::quiet_NaN();
  auto minted = broker_->Mint(g);
  ASSERT_FALSE(minted);
  EXPECT_THAT(minted.error().Message(), ::testing::HasSubstr("non-finite"));
  EXPECT_FALSE(broker_->Lookup("acme", g.grant_id));
}

TEST_F(BrokerTest, AGrantVerifiesForItsOwnTenantIDAndActorOnly) {
  Grant minted = MustMint(SampleGrant());
  auto ok = broker_->Verify("acme", minted.grant_id, "agent-1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, minted);

  // A well-formed id that was not minted, so the look-up has nothing to find.
  std::string other_capability = NewGrantID("agent-1", "read", 1);
  struct Case {
    const char* name;
    std::string tenant;
    std::string grant_id;
    std::string presenter;
    // Points at the shared error values themselves; the loop compares kind as well as text.
    const base::Error* want;
  } cases[] = {
      {"another tenant", "globex", minted.grant_id, "agent-1", &ErrRevoked()},
      {"another capability's id", "acme", other_capability, "agent-1", &ErrRevoked()},
      {"another actor", "acme", minted.grant_id, "agent-2", &ErrTransfer()},
      {"no presenter", "acme", minted.grant_id, "", &ErrTransfer()},
      {"a blank presenter", "acme", minted.grant_id, " \t ", &ErrTransfer()},
      {"the actor padded", "acme", minted.grant_id, " agent-1", &ErrTransfer()},
      {"the actor in capitals", "acme", minted.grant_id, "AGENT-1", &ErrTransfer()},
  };
  // The answer depends on how far the presenter got. With the wrong tenant or an unknown id the
  // grant is not found at all, and the error does not reveal that it exists elsewhere. With the
  // right tenant and id, a wrong actor gets the transfer error. Actors are compared byte for byte,
  // without trimming or case folding, so " agent-1" and "AGENT-1" are both strangers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = broker_->Verify(c.tenant, c.grant_id, c.presenter);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.want));
    EXPECT_EQ(r.error().Message(), c.want->Message());
  }
  EXPECT_EQ(ErrTransfer().Message(), "credentials: grant presented by a different actor");
  EXPECT_EQ(ErrRevoked().Message(), "credentials: grant is unknown, expired or revoked");
}

// Guards against a field being dropped from the signed material: a change to it would then pass
// unnoticed. A new field in the material deserves a row here.
TEST_F(BrokerTest, TheSignatureCoversEveryFieldOfTheMaterial) {
  Grant minted = MustMint(SampleGrant());
  auto verifier = keys_->ByKeyID(nullptr, "default");
  ASSERT_TRUE(verifier && verifier->found);
  struct Case {
    const char* field;
    std::function<void(Grant&)> change;
  } cases[] = {
      {"grant id", [](Grant& g) { g.grant_id += "x"; }},
      {"actor", [](Grant& g) { g.actor_id = "agent-2"; }},
      {"tenant", [](Grant& g) { g.tenant_id = "globex"; }},
      {"capability", [](Grant& g) { g.capability = "read"; }},
      {"tier", [](Grant& g) { g.tier = types::RiskTier::kR4; }},
      {"task", [](Grant& g) { g.task_id = "task-8"; }},
      {"issued at", [](Grant& g) { g.issued_at = g.issued_at.Add(-Duration::kNanosecond); }},
      {"expires at", [](Grant& g) { g.expires_at = g.expires_at.Add(Duration::kSecond); }},
      {"spend cap", [](Grant& g) { g.spend_cap_usd = 12.51; }},
      {"non-transferable", [](Grant& g) { g.non_transferable = false; }},
      {"budget grant", [](Grant& g) { g.budget_grant_id = ""; }},
      {"issuer", [](Grant& g) { g.issuer = "other"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Starts from the minted grant each time, so exactly one field differs per case.
    Grant changed = minted;
    c.change(changed);
    auto material = hash::CanonicalJSON(changed.GrantMaterial());
    ASSERT_TRUE(material);
    // New material against the old signature. Even one nanosecond on the issue time or one cent on
    // the cap, 12.5 to 12.51, must break it.
    EXPECT_FALSE(verifier->verifier->Verify(*material, minted.signature.view()));
  }
}

TEST_F(BrokerTest, VerifyChecksTheSignatureUnderTheIssuersKeyBeforeThePresenter) {
  SteeredKeyStore steered(*keys_);
  auto broker = NewMemBroker(&steered);
  BindClock(broker.get(), &clock_);
  Grant g = SampleGrant();
  ASSERT_TRUE(broker->Mint(g));
  // A second store whose key has the same id but its own random secret. The id resolves, and only
  // the signature check can tell the two apart.
  auto others = NewHMACKeyStore();
  ASSERT_TRUE(others->Generate("default"));

  steered.stand_in = (*others->ByKeyID(nullptr, "default")).verifier;
  // agent-2 is the wrong actor, yet both presenters must get the signature error. That fixes the
  // order: the stored grant has to prove genuine before its actor is compared with anyone.
  for (std::string_view presenter : {"agent-1", "agent-2"}) {
    SCOPED_TRACE(presenter);
    auto r = broker->Verify("acme", g.grant_id, presenter);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadSignature()));
    EXPECT_EQ(r.error().Message(),
              "credentials: grant signature does not verify: signing: signature does not verify: "
              "key \"default\"");
  }
  steered.stand_in = nullptr;

  // An issuer key that cannot be found counts as a bad signature, again ahead of the wrong
  // presenter agent-2.
  steered.forget = true;
  auto r = broker->Verify("acme", g.grant_id, "agent-2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadSignature()));
  EXPECT_EQ(r.error().Message(),
            "credentials: grant signature does not verify: unknown signing key id \"default\"");
  steered.forget = false;

  // A look-up that fails outright says nothing about the signature, so the cause comes through as
  // it is and is not reported as a bad signature.
  steered.lookup_error = signing::ErrCanceled();
  r = broker->Verify("acme", g.grant_id, "agent-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), signing::ErrCanceled()));
  EXPECT_EQ(r.error().Message(), "credentials: resolve signing key \"default\": context canceled");
  steered.lookup_error.reset();

  // With the steering cleared the same grant verifies, so the failed attempts did not change or
  // drop it.
  EXPECT_TRUE(broker->Verify("acme", g.grant_id, "agent-1"));
}

// Verify reads the grant, checks its signature without the lock and must then look again. These
// three cases change the world in that gap: the grant is replaced, revoked, or outlived by the
// clock.
TEST_F(BrokerTest, VerifyRefusesAGrantRevokedOrReplacedWhileItsSignatureWasChecked) {
  SteeredKeyStore steered(*keys_);
  auto broker = NewMemBroker(&steered);
  BindClock(broker.get(), &clock_);
  Grant g = SampleGrant();
  ASSERT_TRUE(broker->Mint(g));

  Grant replacement = g;
  replacement.task_id = "task-9";
  // Mint runs inside Verify on the same thread. If Verify held the broker's lock here, this call
  // would deadlock instead of failing an expectation.
  steered.after_verify = [&] { ASSERT_TRUE(broker->Mint(replacement)); };
  auto r = broker->Verify("acme", g.grant_id, "agent-1");
  ASSERT_FALSE(r);
  // The signature that was checked belongs to the old grant, so neither the old nor the new one
  // may be returned for this call.
  EXPECT_TRUE(base::Is(r.error(), ErrRevoked()));
  // The replacement itself verifies.
  steered.after_verify = nullptr;
  auto now = broker->Verify("acme", g.grant_id, "agent-1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->task_id, "task-9");

  steered.after_verify = [&] { ASSERT_TRUE(broker->Revoke("acme", g.grant_id, "offboarded")); };
  r = broker->Verify("acme", g.grant_id, "agent-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRevoked()));

  // A fresh id is needed because the first one is now revoked and cannot be minted again.
  Grant other = SampleGrant("gr_pay_2");
  ASSERT_TRUE(broker->Mint(other));
  // Five minutes lands exactly on the expiry instant, which already counts as expired. Liveness
  // must thus be judged again after the signature, with a fresh reading of the clock.
  steered.after_verify = [&] { clock_.Advance(Duration::kMinute * 5); };
  r = broker->Verify("acme", other.grant_id, "agent-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRevoked()));
}

// The window is half open: issue instant included, expiry instant excluded. With issue at minute 1
// and expiry at minute 11, one nanosecond before minute 11 is live and minute 11 is not.
TEST_F(BrokerTest, AGrantIsLiveFromItsIssueUntilItsExpiry) {
  Grant g = SampleGrant();
  g.issued_at = kT0.Add(Duration::kMinute);
  g.expires_at = kT0.Add(Duration::kMinute * 11);
  ASSERT_TRUE(broker_->Mint(g));
  struct Case {
    Duration at;
    bool live;
  } cases[] = {
      {Duration(), false},                                     // not yet valid
      {Duration::kMinute - Duration::kNanosecond, false},      // a moment before issue
      {Duration::kMinute, true},                               // the issue instant
      {Duration::kMinute * 11 - Duration::kNanosecond, true},  // the last instant
      {Duration::kMinute * 11, false},                         // the expiry instant
      {Duration::kHour, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.String());
    // Sets an absolute time, so the cases do not depend on their order.
    clock_.Set(kT0.Add(c.at));
    // Lookup and Verify must agree on liveness at each instant.
    EXPECT_EQ(broker_->Lookup("acme", g.grant_id).has_value(), c.live);
    auto r = broker_->Verify("acme", g.grant_id, "agent-1");
    EXPECT_EQ(r.has_value(), c.live);
    if (!c.live) {
      EXPECT_EQ(r.error().Message(), "credentials: grant is unknown, expired or revoked");
    }
  }
}

TEST_F(BrokerTest, ARevokedGrantStaysRevoked) {
  Grant g = MustMint(SampleGrant());
  // Moves time on so that the revocation's timestamp can be told apart from the issue time further
  // down.
  clock_.Advance(Duration::kSecond);
  ASSERT_TRUE(broker_->Revoke("acme", g.grant_id, "operator request"));

  EXPECT_FALSE(broker_->Lookup("acme", g.grant_id));
  auto verified = broker_->Verify("acme", g.grant_id, "agent-1");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Message(), "credentials: grant is unknown, expired or revoked");

  // Revocation outlasts the grant: the id stays blocked for this tenant, otherwise minting again
  // would quietly undo it.
  auto again = broker_->Mint(SampleGrant());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrRevoked()));
  EXPECT_EQ(again.error().Message(),
            "credentials: grant \"gr_pay_0000000000000001a1b2c3d4\" was revoked and may not be "
            "minted again: credentials: grant is unknown, expired or revoked");

  // Once revoked, the grant is no longer there to revoke, so a second call reports an unknown
  // grant instead of succeeding silently.
  auto twice = broker_->Revoke("acme", g.grant_id, "again");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "credentials: unknown grant \"gr_pay_0000000000000001a1b2c3d4\"");

  // The same id in another tenant is another grant.
  EXPECT_TRUE(broker_->Mint(SampleGrant(g.grant_id, "agent-1", "globex")));

  // One record only: the failed second call added none and did not overwrite the first reason.
  ASSERT_EQ(broker_->Revocations().size(), 1u);
  EXPECT_EQ(broker_->Revocations()[0],
            (Revocation{g.grant_id, "acme", "operator request", kT0.Add(Duration::kSecond)}));
}

TEST_F(BrokerTest, AnExpiredGrantCanStillBeRevoked) {
  Grant g = MustMint(SampleGrant());
  clock_.Advance(Duration::kHour);
  EXPECT_TRUE(broker_->Revoke("acme", g.grant_id, "cleanup"));
  // Mint does accept grants that have already expired, so it is the revocation that refuses this
  // one.
  EXPECT_FALSE(broker_->Mint(SampleGrant()));
}

// Six grants, of which two qualify. gr_c expired a minute ago, gr_d starts in a minute, gr_e
// belongs to another tenant and gr_f to another actor.
TEST_F(BrokerTest, RevokeActorEndsOnlyTheActorsLiveGrantsInTheTenant) {
  Grant live1 = MustMint(SampleGrant("gr_a"));
  Grant live2 = MustMint(SampleGrant("gr_b"));
  Grant expired = SampleGrant("gr_c");
  expired.issued_at = kT0.Add(-Duration::kMinute * 10);
  expired.expires_at = kT0.Add(-Duration::kMinute);
  ASSERT_TRUE(broker_->Mint(expired));
  Grant future = SampleGrant("gr_d");
  future.issued_at = kT0.Add(Duration::kMinute);
  future.expires_at = kT0.Add(Duration::kMinute * 5);
  ASSERT_TRUE(broker_->Mint(future));
  Grant elsewhere = MustMint(SampleGrant("gr_e", "agent-1", "globex"));
  Grant colleague = MustMint(SampleGrant("gr_f", "agent-2"));

  // The return value counts the grants ended by this call, here gr_a and gr_b.
  EXPECT_EQ(broker_->RevokeActor("acme", "agent-1", "access revoked"), 2);
  EXPECT_FALSE(broker_->Lookup("acme", live1.grant_id));
  EXPECT_FALSE(broker_->Lookup("acme", live2.grant_id));
  for (const std::string& id : {live1.grant_id, live2.grant_id}) {
    auto r = broker_->Verify("acme", id, "agent-1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRevoked()));
  }
  EXPECT_TRUE(broker_->Verify("globex", elsewhere.grant_id, "agent-1"));
  EXPECT_TRUE(broker_->Verify("acme", colleague.grant_id, "agent-2"));

  // One record per grant ended, each with the caller's reason and the broker's clock time.
  std::vector<Revocation> revs = broker_->Revocations();
  ASSERT_EQ(revs.size(), 2u);
  for (const Revocation& r : revs) {
    EXPECT_EQ(r.tenant_id, "acme");
    EXPECT_EQ(r.reason, "access revoked");
    EXPECT_TRUE(r.at.Equal(kT0));
  }

  // Nothing live is left for the actor; the expired and the future grant
  // stay stored, so they can still be revoked one by one.
  EXPECT_EQ(broker_->RevokeActor("acme", "agent-1", "again"), 0);
  EXPECT_EQ(broker_->RevokeActor("nobody", "agent-1", "again"), 0);
  EXPECT_TRUE(broker_->Revoke("acme", expired.grant_id, "cleanup"));
  EXPECT_TRUE(broker_->Revoke("acme", future.grant_id, "cleanup"));
}

// Replacement is allowed as long as the id was not revoked; the later grant wins and verifies
// under its own new signature.
TEST_F(BrokerTest, MintingALiveIDAgainReplacesTheStoredGrant) {
  Grant first = MustMint(SampleGrant());
  Grant second = SampleGrant();
  second.task_id = "task-8";
  MustMint(second);
  auto now = broker_->Verify("acme", first.grant_id, "agent-1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->task_id, "task-8");
}

TEST_F(BrokerTest, ReturnedGrantsAreIndependentCopies) {
  Grant minted = MustMint(SampleGrant());
  // Spoils the caller's copy. If Mint had handed out something shared with the store, the look-up
  // below would show the damage.
  minted.signature = base::Bytes("tampered");
  minted.actor_id = "agent-2";
  auto looked = broker_->Lookup("acme", minted.grant_id);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->actor_id, "agent-1");
  EXPECT_NE(looked->signature.str(), "tampered");
  EXPECT_TRUE(broker_->Verify("acme", minted.grant_id, "agent-1"));
}

// The id is derived from actor, capability and reason but not from the time. Equal denials
// therefore share an id, while each call still adds its own record.
TEST_F(BrokerTest, DenyRecordsEveryCallUnderADerivedID) {
  Denial first = broker_->Deny("agent-1", "pay", "over budget");
  clock_.Advance(Duration::kSecond);
  Denial second = broker_->Deny("agent-1", "pay", "over budget");
  // "dn_" and the first 16 hex digits of SHA-256("agent-1payover budget").
  EXPECT_EQ(first.denial_id, "dn_e97f67a4f7f9d3ba");
  EXPECT_EQ(second.denial_id, first.denial_id);
  // This call is recorded too, which is why three denials are expected below.
  EXPECT_NE(broker_->Deny("agent-1", "read", "over budget").denial_id, first.denial_id);

  std::vector<Denial> denials = broker_->Denials();
  ASSERT_EQ(denials.size(), 3u);
  EXPECT_EQ(denials[0], (Denial{"dn_e97f67a4f7f9d3ba", "agent-1", "pay", "over budget", kT0}));
  EXPECT_TRUE(denials[1].at.Equal(kT0.Add(Duration::kSecond)));
  EXPECT_EQ(denials[2].capability, "read");
}

// Pins the exact JSON, since stored records must stay readable: field order, escaped angle
// brackets and the time format. Half a second is written as ".5Z", a whole second without a
// fraction.
TEST(BrokerRecordsTest, StoredForms) {
  auto denial = base::json::Encode(Denial{"dn_e97f67a4f7f9d3ba", "agent-1", "pay", "over <cap>",
                                          Time::Unix(1772373902, 500000000)});
  ASSERT_TRUE(denial);
  EXPECT_EQ(*denial,
            "{\"denial_id\":\"dn_e97f67a4f7f9d3ba\",\"actor_id\":\"agent-1\",\"capability\":"
            "\"pay\",\"reason\":\"over \\u003ccap\\u003e\",\"at\":\"2026-03-01T14:05:02.5Z\"}");
  auto back = base::json::Decode<Denial>(*denial);
  ASSERT_TRUE(back);
  // Compares the encoded text again, so a field lost or rounded in decoding would show.
  EXPECT_EQ(base::json::Encode(*back).value(), *denial);

  auto rev = base::json::Encode(Revocation{"gr_a", "acme", "offboarded", kT0});
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev,
            "{\"grant_id\":\"gr_a\",\"tenant_id\":\"acme\",\"reason\":\"offboarded\",\"at\":"
            "\"2026-03-01T14:05:02Z\"}");
}

// A wrapper of the kind a caller builds around a broker (counting calls,
// say): it forwards everything and names the broker it holds.
class Wrapper final : public Broker, public BrokerWrapper {
 public:
  // Does not take ownership; the wrapped broker must outlive the wrapper, and null is accepted.
  explicit Wrapper(Broker* inner) : inner_(inner) {}
  // BindClock follows this link to get from an outer wrapper to the broker that owns the clock
  // setting.
  Broker* WrappedBroker() const override { return inner_; }
  std::vector<Denial> Denials() const override { return inner_->Denials(); }
  Denial Deny(std::string_view a, std::string_view c, std::string_view r) override {
    return inner_->Deny(a, c, r);
  }
  std::optional<Grant> Lookup(std::string_view t, std::string_view g) const override {
    return inner_->Lookup(t, g);
  }
  base::Result<Grant> Mint(Grant g) override { return inner_->Mint(std::move(g)); }
  std::vector<Revocation> Revocations() const override { return inner_->Revocations(); }
  base::Result<void> Revoke(std::string_view t, std::string_view g, std::string_view r) override {
    return inner_->Revoke(t, g, r);
  }
  int RevokeActor(std::string_view t, std::string_view a, std::string_view r) override {
    return inner_->RevokeActor(t, a, r);
  }
  base::Result<Grant> Verify(std::string_view t, std::string_view g,
                             std::string_view p) const override {
    return inner_->Verify(t, g, p);
  }
  // Lets a test point a wrapper at itself, which the constructor cannot do cleanly.
  void Set(Broker* inner) { inner_ = inner; }

 private:
  Broker* inner_;
};

TEST(BindClockTest, ReachesTheInMemoryBrokerThroughUpToSevenWrappers) {
  // A grant of 2020 is live only on a clock that reads 2020.
  const Time then = Time::Unix(1577836800, 0);
  base::FakeClock clock(then);
  auto keys = NewHMACKeyStore();
  ASSERT_TRUE(keys->Generate("default"));
  Grant g = SampleGrant();
  g.issued_at = then;
  g.expires_at = then.Add(Duration::kMinute);

  // Seven is the deepest chain BindClock gets through. With eight the clock stays unbound, the
  // broker reads the system time, and the 2020 grant counts as long expired.
  for (int wrappers : {0, 1, 7, 8}) {
    SCOPED_TRACE(wrappers);
    auto mem = NewMemBroker(keys.get());
    std::vector<std::unique_ptr<Wrapper>> chain;
    Broker* outer = mem.get();
    for (int i = 0; i < wrappers; ++i) {
      // The vector may move its unique_ptrs as it grows, but the wrappers stay where they are, so
      // the raw pointers between them remain valid.
      chain.push_back(std::make_unique<Wrapper>(outer));
      outer = chain.back().get();
    }
    BindClock(outer, &clock);
    // Minting works at every depth because Mint limits only the lifetime; the Lookup shows which
    // clock is in use.
    ASSERT_TRUE(outer->Mint(g));
    EXPECT_EQ(outer->Lookup("acme", g.grant_id).has_value(), wrappers <= 7);
  }
}

TEST(BindClockTest, StopsAtAWrapperWithoutABrokerOrNamingItself) {
  base::FakeClock clock(Time::Unix(1577836800, 0));
  Wrapper empty(nullptr);
  BindClock(&empty, &clock);
  Wrapper self(nullptr);
  // A cycle of one: BindClock has to give up rather than follow it forever. Returning at all is
  // what the test checks here.
  self.Set(&self);
  BindClock(&self, &clock);
  BindClock(nullptr, &clock);
  // Deny needs no key, so a broker without a key store is enough to read back its clock.
  auto mem = NewMemBroker(nullptr);
  // A null clock must leave the current one in place.
  BindClock(mem.get(), nullptr);
  // Still on the system clock: today's denial is not dated 2020.
  EXPECT_FALSE(mem->Deny("a", "b", "c").at.Equal(clock.Now()));
}

// An id is "gr_", the capability, the sequence as 16 hex digits and four random bytes as 8 more.
TEST(NewGrantIDTest, NamesCapabilityAndSequenceWithAFreshRandomPart) {
  std::string a = NewGrantID("agent-1", "pay", 1);
  std::string b = NewGrantID("agent-1", "pay", 1);
  EXPECT_THAT(a, base::testing::FullyMatches("gr_pay_0000000000000001[0-9a-f]{8}"));
  EXPECT_THAT(b, base::testing::FullyMatches("gr_pay_0000000000000001[0-9a-f]{8}"));
  EXPECT_NE(a, b);

  testing::CountingRandom counting;
  // Replaces the random source until the end of the test. The counting source gives 00 01 02 03
  // and then 04 05 06 07, so whole ids can be compared.
  base::crypto::ScopedRandomSource scope(counting);
  EXPECT_EQ(NewGrantID("agent-1", "pay", 1), "gr_pay_000000000000000100010203");
  // The largest sequence fills the 16 digits exactly, so the field does not grow or wrap. The
  // actor does not appear in the id.
  EXPECT_EQ(NewGrantID("other", "deploy", UINT64_MAX), "gr_deploy_ffffffffffffffff04050607");
}

TEST(NewGrantIDTest, AFailingRandomSourceStillGivesDistinctIDs) {
  testing::FailingRandom failing;
  base::crypto::ScopedRandomSource scope(failing);
  std::string a = NewGrantID("agent-1", "pay", 7);
  std::string b = NewGrantID("agent-1", "pay", 7);
  EXPECT_THAT(a, base::testing::FullyMatches("gr_pay_0000000000000007[0-9a-f]{8}"));
  // Capability and sequence are equal, so the last 8 digits must differ even without random bytes.
  EXPECT_NE(a, b);
}

TEST(BrokerKeyFileTest, SignsUnderTheKeyDirectoryAndRefusesALooseKeyFile) {
  base::testing::TempDir tmp;
  const std::string dir = tmp.Join("keys");
  base::FakeClock clock(kT0);
  std::string key_id;
  {
    // The store and broker live only inside this block, so the loop below opens the directory
    // afresh as a restarted process would.
    auto store =
        signing::NewFileStore({.dir = dir, .clock = &clock, .fs = fsutil::RealFileSystem()});
    ASSERT_TRUE(store) << store.error().Message();
    auto broker = NewMemBroker(store->get());
    BindClock(broker.get(), &clock);
    auto minted = broker->Mint(SampleGrant());
    ASSERT_TRUE(minted) << minted.error().Message();
    // The issuer is the signing key's id, and the key file is named after it.
    key_id = minted->issuer;
    // An HMAC-SHA256 signature would have 32 bytes, so this also shows that the broker works with
    // another kind of signer.
    EXPECT_EQ(minted->signature.size(), 64u);
    EXPECT_TRUE(broker->Verify("acme", minted->grant_id, "agent-1"));
  }
  const std::string key_file = dir + "/" + key_id + ".key";
  // 0644 lets group and others read, 0640 only the group and 0604 only others; each must be
  // refused alone. The trace prints the modes in decimal: 420, 416 and 388.
  for (uint32_t mode : {0644u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(base::fs::Chmod(key_file, mode));
    auto reopened =
        signing::NewFileStore({.dir = dir, .clock = &clock, .fs = fsutil::RealFileSystem()});
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(base::Is(reopened.error(), signing::ErrKeyPermissions()));
  }
  // With the mode restored the directory opens, so the refusals came from the permissions and not
  // from a damaged file.
  ASSERT_TRUE(base::fs::Chmod(key_file, 0600));
  EXPECT_TRUE(signing::NewFileStore({.dir = dir, .clock = &clock, .fs = fsutil::RealFileSystem()}));
}

// The fake clock stands still, so no grant expires and a grant can end only through revocation.
// That makes the final totals exact although the interleaving is not.
TEST(BrokerConcurrencyTest, ManyThreadsMintingVerifyingAndRevokingStayConsistent) {
  base::FakeClock clock(kT0);
  auto keys = NewHMACKeyStore();
  ASSERT_TRUE(keys->Generate("default"));
  auto broker = NewMemBroker(keys.get());
  BindClock(broker.get(), &clock);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  // Sized before the threads start. Each thread appends only to its own row, so no lock is needed.
  std::vector<std::vector<Grant>> minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share four actors: threads 1 and 5 both act as agent-1, so a sweep by one
      // hits grants the other has just minted.
      const std::string actor = "agent-" + std::to_string(t % 4);
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own range of sequence numbers, for example 600 to 799 for thread 3,
        // so ids cannot repeat and replace each other.
        Grant g =
            SampleGrant(NewGrantID(actor, "pay", static_cast<uint64_t>(t * kPerThread + i)), actor);
        auto m = broker->Mint(g);
        if (!m) {
          ++failures;
          continue;
        }
        minted[t].push_back(*m);
        // Another thread may have revoked the actor's grants meanwhile; any
        // other refusal is a fault, and so is a stranger's success.
        auto own = broker->Verify("acme", g.grant_id, actor);
        if (!own && !base::Is(own.error(), ErrRevoked())) ++failures;
        if (own && !(*own == *m)) ++failures;
        if (broker->Verify("acme", g.grant_id, "intruder")) ++failures;
        if (i % 50 == 0) (void)broker->RevokeActor("acme", actor, "sweep");
        // Only thread 0 rotates, at i = 0, 70 and 140. Three new keys and "default" make the four
        // expected below, while other threads go on verifying grants signed by older keys.
        if (i % 70 == 0 && t == 0 && !keys->Rotate(nullptr)) ++failures;
        // May fail when a sweep got there first, so the result is ignored.
        if (i % 3 == 0) (void)broker->Revoke("acme", g.grant_id, "done");
        broker->Deny(actor, "read", "probe");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(broker->Denials().size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(keys->Keys().size(), 4u);

  // Every grant is revoked at most once, a revoked grant is never live, and
  // every other grant still verifies under whichever key signed it.
  std::set<std::string> revoked;
  for (const Revocation& r : broker->Revocations()) {
    // insert reports false for an id seen before, which would mean the same grant was revoked
    // twice.
    EXPECT_TRUE(revoked.insert(r.grant_id).second) << r.grant_id;
  }
  int live = 0;
  for (const auto& grants : minted) {
    for (const Grant& g : grants) {
      if (revoked.count(g.grant_id) != 0) {
        EXPECT_FALSE(broker->Lookup("acme", g.grant_id)) << g.grant_id;
        continue;
      }
      ++live;
      EXPECT_TRUE(broker->Verify("acme", g.grant_id, g.actor_id)) << g.grant_id;
    }
  }
  // Without a survivor the verification loop above would have proved nothing.
  EXPECT_GT(live, 0);
  int ended = 0;
  for (int a = 0; a < 4; ++a)
    ended += broker->RevokeActor("acme", "agent-" + std::to_string(a), "end");
  // A second way to count: ending what is left for the four actors must give the number found live
  // one by one.
  EXPECT_EQ(ended, live);
}

}  // namespace
}  // namespace tevu::credentials
