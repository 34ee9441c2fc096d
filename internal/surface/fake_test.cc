/*
 * Drives the in-memory provider through plan, apply, revoke and inspect, and checks the exact
 * steps, keys, handles and transcript lines it answers with. Most tests start from one mailbox
 * request and change a field or two, so the expected strings further down are built from that
 * request's values. The fixture gives its fake a credential source first, since an operation
 * without one is refused; the credential tests build their own fakes to show that refusal. State
 * seeded or applied in a fake stays in that fake, which is why some tests plan on one and apply on
 * another.
 */
#include "internal/surface/fake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::surface {
namespace {

// The two spec entries drive different steps: "license" gives the licence step and its
// precondition, and "region" gives a configure step.
ProvisioningRequest MailboxRequest() {
  ProvisioningRequest r;
  r.tenant_id = "tenant-7";
  r.surface_id = "mbx-1";
  r.kind = types::ResourceKind::kMailbox;
  r.provider = "fake";
  r.owner = "ops@example.com";
  r.principal = "agent-7";
  r.spec = Spec{{"license", "mail-basic"}, {"region", "eu"}};
  return r;
}

// Turns a request into the surface that Revoke and Inspect take. The handle goes into
// provider_ref, and an empty one stands for a surface that has nothing at the provider.
Surface SurfaceOf(const ProvisioningRequest& r, std::string handle) {
  Surface s;
  s.tenant_id = r.tenant_id;
  s.surface_id = r.surface_id;
  s.provider = r.provider;
  s.kind = r.kind;
  s.provider_ref = std::move(handle);
  return s;
}

std::vector<std::string> Ids(const ProvisioningPlan& plan) {
  std::vector<std::string> out;
  for (const Step& s : plan.steps) out.push_back(s.id);
  return out;
}

class FakeTest : public ::testing::Test {
 protected:
  FakeTest() : creds_("key-material", "tenant-7") { fake_.SetCredentials(&creds_); }
  // Declared before fake_ so that it is destroyed after it: the fake keeps a plain pointer to this
  // source and does not own it.
  StaticCredentials creds_;
  Fake fake_;
};

// A missing licence does not make Plan fail. The plan comes back whole, with an unsatisfied
// precondition and a refusal, and it is Apply that turns the refusal into ErrPlanRefused before
// any step is performed.
TEST_F(FakeTest, PlansTheMailboxStepsAndRefusesAMissingLicence) {
  base::Result<ProvisioningPlan> plan = fake_.Plan(nullptr, MailboxRequest());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(Ids(*plan),
            (std::vector<std::string>{"fake/verify-tenant", "fake/license", "fake/create",
                                      "fake/assign", "fake/configure/region", "fake/verify"}));
  const base::List<Step>& s = plan->steps;
  EXPECT_EQ(s[1].license, "mail-basic");
  // The licence key names the principal, the object key names tenant and surface, and the
  // configure key holds the value itself. Apply finds finished work by these strings, so a change
  // to their format makes old work look undone.
  EXPECT_EQ(s[1].idempotency_key, "license:agent-7:mail-basic");
  EXPECT_EQ(s[2].path, "/fake/mailbox");
  EXPECT_EQ(s[2].idempotency_key, "object:tenant-7:mbx-1");
  EXPECT_EQ(s[2].detail, "create mailbox for principal agent-7");
  EXPECT_EQ(s[4].idempotency_key, "config:mbx-1:region=eu");
  EXPECT_EQ(s[4].method, "PATCH");
  EXPECT_EQ(s[5].path, "/fake/mailbox/mbx-1");
  ASSERT_EQ(plan->preconditions.size(), 1u);
  EXPECT_FALSE(plan->preconditions[0].satisfied);
  EXPECT_TRUE(plan->preconditions[0].required);
  EXPECT_EQ(plan->preconditions[0].detail,
            "tenant tenant-7 must own mail-basic before it can be attached");
  ASSERT_EQ(plan->refusals.size(), 1u);
  EXPECT_EQ(plan->refusals[0],
            "tenant tenant-7 does not own licence mail-basic; buy it before planning this surface");
  EXPECT_EQ(plan->licenses, (base::List<std::string>{"mail-basic"}));
  EXPECT_EQ(plan->api_versions, (base::List<std::string>{"tevu.fake v1 (not a vendor API)"}));

  base::Result<Result> applied = fake_.Apply(nullptr, *plan);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(base::Is(applied.error(), ErrPlanRefused()));
  EXPECT_EQ(fake_.Performed(), 0);
}

TEST_F(FakeTest, ApplyingTwiceFindsEveryStepDone) {
  fake_.WithLicenses({"mail-basic"});
  base::Result<ProvisioningPlan> plan = fake_.Plan(nullptr, MailboxRequest());
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->Refused());

  base::Result<Result> first = fake_.Apply(nullptr, *plan);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->outcome, Outcome::kApplied);
  EXPECT_TRUE(first->confirmed);
  EXPECT_EQ(first->provider_ref, "agent-7@mail.tevu-fake.invalid");
  EXPECT_EQ(first->detail, "created mailbox mbx-1 for principal agent-7");
  // Six steps were planned and two of them are verify steps, which are reported but not performed,
  // so four count.
  EXPECT_EQ(fake_.Performed(), 4);
  for (const StepResult& sr : first->steps) {
    EXPECT_EQ(sr.performed, sr.verb != "verify") << sr.step_id;
  }

  base::Result<Result> second = fake_.Apply(nullptr, *plan);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, Outcome::kUnchanged);
  EXPECT_EQ(second->provider_ref, first->provider_ref);
  EXPECT_EQ(second->detail, "surface mbx-1 already satisfied this plan; nothing was created");
  EXPECT_EQ(fake_.Performed(), 4);
  for (const StepResult& sr : second->steps) {
    EXPECT_FALSE(sr.performed);
    // Verify steps are not performed on either run, so they carry no "already satisfied" note.
    if (sr.verb == "verify") continue;
    EXPECT_TRUE(sr.detail.ends_with(" -- already satisfied")) << sr.detail;
  }

  // The transcript: a resolution per call and five entries per performed step,
  // never the material.
  std::vector<std::string> t = fake_.Transcript();
  // Three resolutions (one Plan, two Apply calls) and four performed steps of five entries give
  // 23. The second Apply adds only its resolution.
  ASSERT_EQ(t.size(), 3u + 4 * 5);
  // The 12 bytes are the length of "key-material"; the length is the one thing recorded about it.
  EXPECT_EQ(t[0], "credential-resolved tenant=tenant-7 ref=fake/mbx-1 bytes=12");
  // Entry 1 is the first Apply's resolution and the tenant check adds no entry, so the licence
  // step fills entries 2 to 6: id, verb, licence, detail and handle.
  EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.begin() + 7),
            (std::vector<std::string>{"fake/license", "license", "mail-basic",
                                      "attach licence mail-basic to agent-7",
                                      "agent-7@mail.tevu-fake.invalid"}));
  for (const std::string& line : t) EXPECT_EQ(line.find("key-material"), std::string::npos);
}

TEST_F(FakeTest, HandlesByKind) {
  struct Case {
    types::ResourceKind kind;
    std::string want;
  };
  const Case cases[] = {
      {types::ResourceKind::kNumber, "+15550000000"},
      {types::ResourceKind::kBrowserProfile, "fake:s-1:s-1"},
      {types::ResourceKind::kDesktop, "fake:s-1:s-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KindString(c.kind));
    // A new fake for each case: all of them use surface s-1, and the object key holds tenant and
    // surface but no kind, so a shared fake could find the previous case's object.
    Fake fake;
    fake.SetCredentials(&creds_);
    ProvisioningRequest r = MailboxRequest();
    r.surface_id = "s-1";
    r.kind = c.kind;
    // With no licence in the spec there is nothing to refuse, so this fake needs no WithLicenses
    // call.
    r.spec = Spec{};
    base::Result<ProvisioningPlan> plan = fake.Plan(nullptr, r);
    ASSERT_TRUE(plan) << plan.error().Message();
    base::Result<Result> res = fake.Apply(nullptr, *plan);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->provider_ref, c.want);
    if (c.kind == types::ResourceKind::kNumber) {
      for (const StepResult& sr : res->steps) {
        if (sr.performed) {
          EXPECT_EQ(sr.provider_ref, c.want);
        }
      }
    }
  }
}

// The plan is made once on fake_ and applied to three other fakes, so the outcomes differ only by
// what each was seeded with.
TEST_F(FakeTest, SeededStateIsFoundDone) {
  fake_.WithLicenses({"mail-basic"}).WithRegistered("tenant-7", "mbx-1", " ");
  base::Result<ProvisioningPlan> plan = fake_.Plan(nullptr, MailboxRequest());
  ASSERT_TRUE(plan);
  {
    Fake blank;
    blank.SetCredentials(&creds_)
        .WithLicenses({"mail-basic"})
        .WithRegistered("tenant-7", "mbx-1", "");
    base::Result<Result> res = blank.Apply(nullptr, *plan);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->provider_ref, "agent-7@mail.tevu-fake.invalid");  // created anew
  }
  {
    // This fake owns no licence, yet Apply goes through: the refusals were settled when the plan
    // was made. The create step is found done, so three of the four non-verify steps remain, and
    // the registered handle is the one reported.
    Fake registered;
    registered.SetCredentials(&creds_).WithRegistered("tenant-7", "mbx-1", "old@example.net");
    base::Result<Result> res = registered.Apply(nullptr, *plan);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->provider_ref, "old@example.net");
    EXPECT_EQ(res->outcome, Outcome::kApplied);
    EXPECT_EQ(registered.Performed(), 3);  // licence, assign, configure
  }
  {
    // With a handle under all four non-verify keys nothing is left to perform, which makes the
    // outcome kUnchanged rather than kApplied.
    Fake satisfied;
    satisfied.SetCredentials(&creds_).MarkSatisfied(*plan, "old@example.net");
    base::Result<Result> res = satisfied.Apply(nullptr, *plan);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_EQ(satisfied.Performed(), 0);
  }
}

TEST_F(FakeTest, RevokeIsConfirmedWhetherOrNotTheHandleWasHeld) {
  ProvisioningRequest r = MailboxRequest();
  base::Result<Result> none = fake_.Revoke(nullptr, SurfaceOf(r, ""));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->outcome, Outcome::kAlreadyGone);
  EXPECT_TRUE(none->confirmed);

  // No Apply created this handle here. Its first revocation still counts as a change, and the
  // second is told apart because the fake remembers what it removed.
  Surface held = SurfaceOf(r, "agent-7@mail.tevu-fake.invalid");
  base::Result<Result> first = fake_.Revoke(nullptr, held);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, Outcome::kRevoked);
  EXPECT_TRUE(first->RevocationConfirmed());
  EXPECT_EQ(first->detail, "removed agent-7@mail.tevu-fake.invalid from the fake tenant");
  EXPECT_EQ(fake_.Performed(), 1);

  base::Result<Result> second = fake_.Revoke(nullptr, held);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, Outcome::kAlreadyGone);
  EXPECT_EQ(second->detail, "the fake had already removed this handle");
  EXPECT_EQ(fake_.Performed(), 1);

  base::Result<Inspection> in = fake_.InspectDetail(nullptr, held);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->state, State::kDeprovisioned);
  EXPECT_FALSE(in->found);
  // A handle that was not revoked reads as active, even one this fake has not seen before.
  base::Result<State> other = fake_.Inspect(nullptr, SurfaceOf(r, "someone@else"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, State::kActive);
}

TEST(FakeCredentialTest, EveryOperationNeedsACredential) {
  ProvisioningRequest r = MailboxRequest();
  Surface s = SurfaceOf(r, "h");
  Fake fake;
  EXPECT_TRUE(base::Is(fake.Plan(nullptr, r).error(), ErrNoCredential()));
  // Even a plan without steps is refused: the credential is resolved before the plan's contents
  // matter.
  EXPECT_TRUE(base::Is(
      fake.Apply(nullptr, ProvisioningPlan{.tenant_id = "tenant-7", .surface_id = "mbx-1"}).error(),
      ErrNoCredential()));
  EXPECT_TRUE(base::Is(fake.Revoke(nullptr, s).error(), ErrNoCredential()));
  EXPECT_TRUE(base::Is(fake.Inspect(nullptr, s).error(), ErrNoCredential()));
  base::Result<Inspection> in = fake.InspectDetail(nullptr, s);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(),
            "surface: no credential is available for this call: the fake provider has no "
            "credential source for surface \"mbx-1\"");
  EXPECT_TRUE(fake.Transcript().empty());
  EXPECT_EQ(fake.Performed(), 0);

  StaticCredentials empty("", "");
  fake.SetCredentials(&empty);
  base::Result<ProvisioningPlan> plan = fake.Plan(nullptr, r);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(base::Is(plan.error(), ErrNoCredential()));
  EXPECT_TRUE(fake.Transcript().empty());
}

TEST(StaticCredentialsTest, ServesItsTenantOnlyAndCountsEveryCall) {
  StaticCredentials creds("secret", "tenant-7");
  types::SecretRef other{.secret_ref_id = "x", .tenant_id = "tenant-8"};
  base::Result<std::string> refused = creds.Resolve(nullptr, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoCredential()));
  EXPECT_EQ(refused.error().Message(),
            "surface: no credential is available for this call: reference names tenant "
            "\"tenant-8\" but this source serves \"tenant-7\"");
  // A reference that names no tenant is served; only one naming a different tenant is refused.
  base::Result<std::string> served = creds.Resolve(nullptr, types::SecretRef{.secret_ref_id = "x"});
  ASSERT_TRUE(served);
  served->assign(served->size(), '\0');  // a caller zeroing its copy
  EXPECT_EQ(*creds.Resolve(nullptr, types::SecretRef{}), "secret");
  // The refused call counts too: one refusal and two served calls.
  EXPECT_EQ(creds.Calls(), 3);
}

TEST_F(FakeTest, SpecValuesAreUsedAsStored) {
  ProvisioningRequest r = MailboxRequest();
  r.spec = Spec{{"region", " eu "}};
  base::Result<ProvisioningPlan> plan = fake_.Plan(nullptr, r);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Without a licence entry the plan has no licence step, so the configure step is at index 3
  // instead of 4.
  const Step& configure = plan->steps[3];
  // Two spaces follow "to": one from the wording and one from the stored value, which is not
  // trimmed.
  EXPECT_EQ(configure.detail, "set region to  eu ");
  EXPECT_EQ(configure.idempotency_key, "config:mbx-1:region= eu ");
}

}  // namespace
}  // namespace tevu::surface
