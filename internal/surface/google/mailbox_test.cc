/*
 * Runs the Gmail mailbox adapter against scripted Google answers and checks its plans, outcomes,
 * message texts and the exact writes it sends. The fixture chains a fake transport, HTTP client,
 * retrying doer and token source into one client, and scripts a healthy account whose licence is
 * not held yet. A test overrides single answers before it calls the adapter, and scripts the
 * licence as held itself when it needs the state after an assignment. gtest builds a new fixture
 * for each test, so overrides do not leak from one test into the next.
 */
#include "internal/surface/google/mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/scopes.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::text::Sprintf;

constexpr std::string_view kUPN = "agent@acme.example";
constexpr std::string_view kUser = "/admin/directory/v1/users/agent@acme.example";
constexpr std::string_view kAliases = "/admin/directory/v1/users/agent@acme.example/aliases";
// The customer id in this query is the "C1" that the scripted account answer reports, so the
// account has to be read before the inventory can be.
constexpr std::string_view kInventory =
    "/apps/licensing/v1/product/Google-Apps/users?customerId=C1";
constexpr std::string_view kHeld =
    "/apps/licensing/v1/product/Google-Apps/sku/1010020027/user/agent@acme.example";
constexpr std::string_view kAssign = "/apps/licensing/v1/product/Google-Apps/sku/1010020027/user";
constexpr std::string_view kForwarding =
    "/gmail/v1/users/agent@acme.example/settings/autoForwarding";
constexpr std::string_view kFilters = "/gmail/v1/users/agent@acme.example/settings/filters";
constexpr std::string_view kDelegates = "/gmail/v1/users/agent@acme.example/settings/delegates";

// As the answer for kHeld this means "licence not assigned", for kUser "no such account", and for
// a settings path "mailbox not readable yet".
testing::Reply NotFound() { return testing::GoogleErrorReply(404, "NOT_FOUND", "Not Found"); }
testing::Reply Held() { return testing::Json(200, R"({"skuId":"1010020027"})"); }

// Members are declared in dependency order, since each layer points at the one before it:
// reordering them would let one be built on, or outlive, something that does not exist.
class GmailTest : public ::testing::Test {
 protected:
  GmailTest() {
    client_.doer = &doer_;
    google_.On("GET", kUser,
               testing::Json(200, R"({"primaryEmail":"agent@acme.example","customerId":"C1",)"
                                  R"("orgUnitPath":"","aliases":["Ops@acme.example"],)"
                                  R"("isMailboxSetup":true})"));
    google_.On(
        "GET", kInventory,
        testing::Json(200, R"({"items":[{"skuId":"1010020027","skuName":"Business Starter"}]})"));
    // The licence starts out not held, so a plain Apply has to send the assignment. A test that
    // wants the licence held overrides this answer.
    google_.On("GET", kHeld, NotFound());
    google_.On("POST", kAssign, Held());
    google_.On("POST", kAliases, testing::Json(200, "{}"));
    google_.On("GET", kForwarding, testing::Json(200, R"({"enabled":false})"));
    google_.On("GET", kFilters, testing::Json(200, "{}"));
    google_.On("GET", kDelegates, testing::Json(200, "{}"));
  }

  // Declares everything the adapter looks for, so a plan made from it has no refusals; tests erase
  // or damage one key to reach a single failure. The scopes come from RequiredScopes(), so a scope
  // added there is declared here as well.
  static Spec FullSpec() {
    return Spec{{"upn", std::string(kUPN)},
                {"license", "Google-Apps/1010020027"},
                {"license_name", "Business Starter"},
                {"alias", "a7@acme.example"},
                {"scopes", base::text::Join(Mailbox::RequiredScopes(), ",")}};
  }

  ProvisioningRequest Req(Spec spec) const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "gm-1";
    r.kind = kKindMailbox;
    r.provider = "gmail";
    r.owner = "ops@acme.example";
    r.principal = "agent-7";
    r.spec = std::move(spec);
    return r;
  }

  // Uses a non-fatal expectation because gtest's ASSERT macros cannot be used in a function that
  // returns a value. On failure the caller goes on with an empty plan, and the test is already
  // marked as failed.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = gmail_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // Stands for the registered surface that Revoke and InspectDetail take. Its handle is the
  // account's address, the same value as spec "upn".
  Surface SurfaceOf(Spec spec) const {
    Surface s;
    s.surface_id = "gm-1";
    s.tenant_id = "acme";
    s.kind = kKindMailbox;
    s.provider = "gmail";
    s.provider_ref = std::string(kUPN);
    s.spec = std::move(spec);
    return s;
  }

  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.gmail-token"};
  Client client_{.credentials = &source_};
  Mailbox gmail_{&client_};
};

TEST_F(GmailTest, PlansAreFixedInGoldenFiles) {
  Spec no_license = FullSpec();
  // A missing licence declaration still gives a plan, with one step fewer and one refusal, rather
  // than an error.
  no_license.erase("license");
  struct Case {
    std::string golden;
    Spec spec;
    size_t steps;
    size_t refusals;
  };
  const Case cases[] = {
      {"gmail_plan.json", FullSpec(), 4, 0},
      {"gmail_no_license_plan.json", no_license, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ProvisioningPlan plan = MustPlan(Req(c.spec));
    EXPECT_EQ(plan.steps.size(), c.steps);
    EXPECT_EQ(plan.refusals.size(), c.refusals);
    surface::testing::ExpectGoldenPlan(plan, c.golden);
  }
  // The refused plan is handed to Apply to show that a refusal recorded by Plan binds it: the
  // error is ErrPlanRefused() and no write went out.
  base::Result<Result> refused = gmail_.Apply(nullptr, MustPlan(Req(no_license)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrPlanRefused()));
  EXPECT_TRUE(google_.Writes().empty());
}

TEST_F(GmailTest, AMissingAccountIsRefusedInThePlan) {
  google_.On("GET", kUser, NotFound());
  Spec spec = FullSpec();
  spec.erase("customer_id");
  ProvisioningPlan plan = MustPlan(Req(spec));
  // Without the account there is no customer id, so the inventory is not read either.
  EXPECT_EQ(plan.refusals.size(), 2u);
  EXPECT_EQ(plan.refusals[0],
            "account agent@acme.example does not exist in tenant acme; create the agent's "
            "Workspace user (or plan a workspace surface, which creates it) before planning this "
            "mailbox");
  EXPECT_EQ(google_.Count("GET", kInventory), 0u);
}

TEST_F(GmailTest, ApplyAssignsAndVerifiesAndTheNextApplyChangesNothing) {
  const ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  // The held lookup goes on answering 404 during this call, so Apply has both writes to make: the
  // licence assignment first, then the alias.
  base::Result<Result> first = gmail_.Apply(nullptr, plan);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->outcome, Outcome::kApplied);
  EXPECT_TRUE(first->confirmed);
  EXPECT_EQ(first->detail,
            "enabled the Gmail mailbox on agent@acme.example and set its alias to "
            "\"a7@acme.example\"");
  EXPECT_EQ(first->steps.back().detail,
            "read the forwarding setting (disabled) and 0 filter(s); none forward");
  std::vector<testing::Received> writes = google_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].body, R"({"userId":"agent@acme.example"})");
  EXPECT_EQ(writes[1].body, R"({"alias":"a7@acme.example"})");

  google_.On("GET", kHeld, Held());
  google_.On("GET", kUser,
             testing::Json(200, R"({"primaryEmail":"agent@acme.example","customerId":"C1",)"
                                R"("aliases":[" A7@ACME.example "]})"));
  // Reuses the plan made before the first Apply. The result differs because Apply reads the
  // current licence and aliases itself instead of relying on what Plan saw.
  base::Result<Result> second = gmail_.Apply(nullptr, plan);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->outcome, Outcome::kUnchanged);
  EXPECT_TRUE(second->confirmed);
  ASSERT_EQ(second->steps.size(), 3u);
  for (const StepResult& s : second->steps) EXPECT_FALSE(s.performed) << s.step_id;
  // Still the two writes of the first Apply, so the second one sent none.
  EXPECT_EQ(google_.Writes().size(), 2u);
}

TEST_F(GmailTest, ForwardingIsRefusedAndDelegatesAreNoted) {
  struct Case {
    std::string name;
    std::string forwarding;
    std::string filters;
    std::string delegates;
    std::string refusal;  // empty: applies
    std::string verify_detail;
  };
  // The rows also fix how odd answers are read. Enabled forwarding with no address still refuses,
  // and the disposition is then given as leaveInInbox. A filter whose forward is blank does not
  // count, so the second row reports 1 of its 2 filters. A delegate with an empty address is
  // dropped while a pending one is kept, which makes 2 of 3.
  const Case cases[] = {
      {"auto-forwarding without address or disposition", R"({"enabled":true})", "{}", "{}",
       "account agent@acme.example has Gmail auto-forwarding ENABLED, forwarding all incoming "
       "mail to (no address reported) (disposition leaveInInbox). Forwarding is off by default "
       "and this adapter will not silently disable a setting somebody else configured; turn it "
       "off in the mailbox's own settings and re-apply",
       ""},
      {"one forwarding filter among two", R"({"enabled":false})",
       R"({"filter":[{"id":"f1","action":{"forward":" "}},{"action":{"forward":"x@evil.example"}}]})",
       "{}",
       "account agent@acme.example has 1 Gmail filter(s) that forward mail: filter (no id "
       "reported) -> x@evil.example. Forwarding is off by default and this adapter will not "
       "silently delete a filter somebody else created; remove the filter (or change its action) "
       "and re-apply",
       ""},
      {"delegates alone", R"({"enabled":false})", R"({"filter":[{"id":"f1"}]})",
       R"({"delegates":[{"delegateEmail":" boss@acme.example "},{"delegateEmail":""},)"
       R"({"delegateEmail":"pa@acme.example","verificationStatus":"pending"}]})",
       "",
       "read the forwarding setting (disabled) and 1 filter(s); none forward; 2 delegate(s) can "
       "also read this mailbox: boss@acme.example, pa@acme.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kForwarding, testing::Json(200, c.forwarding));
    google_.On("GET", kFilters, testing::Json(200, c.filters));
    google_.On("GET", kDelegates, testing::Json(200, c.delegates));
    base::Result<Result> res = gmail_.Apply(nullptr, MustPlan(Req(FullSpec())));
    const Surface s = SurfaceOf(FullSpec());
    // Inspection reports a licence that is not held as suspended, which would hide whether
    // forwarding was the cause. The licence is therefore held for this one call, then put back so
    // that the next row's Apply starts unassigned.
    google_.On("GET", kHeld, Held());
    base::Result<Inspection> in = gmail_.InspectDetail(nullptr, s);
    google_.On("GET", kHeld, NotFound());
    ASSERT_TRUE(in) << in.error().Message();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
      EXPECT_EQ(res.error().Message(),
                "surface: the plan states a precondition that is not met: " + c.refusal);
      EXPECT_EQ(in->state, State::kSuspended);
      // The inspection detail goes through BoundedDetail, so the expected text must too; the error
      // message above is compared in full.
      EXPECT_EQ(in->detail, BoundedDetail(c.refusal));
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->steps.back().detail, c.verify_detail);
    EXPECT_EQ(in->state, State::kActive);
  }
}

TEST_F(GmailTest, UnreadableSettingsAreNotApplied) {
  // Only the filter list fails here. One unreadable setting is enough to withhold success, because
  // forwarding can then not be ruled out.
  google_.On("GET", kFilters, NotFound());
  base::Result<Result> res = gmail_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrNotApplied()));
  EXPECT_EQ(res.error().Message(),
            "surface: the provider did not confirm the step: mailbox settings for "
            "agent@acme.example are not readable yet");
  // The licence assigned on the way stays assigned.
  EXPECT_EQ(google_.Count("POST", kAssign), 1u);

  // Even with the licence held, inspection returns the error rather than a state: calling the
  // mailbox active would claim that nothing forwards.
  google_.On("GET", kHeld, Held());
  base::Result<Inspection> in = gmail_.InspectDetail(nullptr, SurfaceOf(FullSpec()));
  ASSERT_FALSE(in);
  EXPECT_TRUE(base::Is(in.error(), ErrNotApplied()));
}

TEST_F(GmailTest, RevokeReportsOnlyARemovalThatReadsBack) {
  struct Case {
    std::string name;
    std::vector<testing::Reply> held;
    Outcome outcome;
    bool confirmed;
    size_t steps;
  };
  // The replies are served in order, the first to the lookup before the delete and the second to
  // the read-back after it. In "still held" the delete is accepted with 204 but the second lookup
  // still finds the licence, so no revocation is reported and no step is listed. "not held" ends
  // at the first lookup and needs one reply.
  const Case cases[] = {
      {"removed", {Held(), NotFound()}, Outcome::kRevoked, true, 1},
      {"still held", {Held(), Held()}, Outcome::kUnchanged, false, 0},
      {"not held", {NotFound()}, Outcome::kAlreadyGone, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kHeld, c.held);
    google_.On("DELETE", kHeld, testing::Status(204));
    base::Result<Result> res = gmail_.Revoke(nullptr, SurfaceOf(FullSpec()));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, c.outcome);
    EXPECT_EQ(res->confirmed, c.confirmed);
    EXPECT_EQ(res->steps.size(), c.steps);
    EXPECT_TRUE(res->Validate());
  }
  // Checks the writes of all rows together: neither the account nor its alias may be touched by a
  // revocation.
  for (const testing::Received& w : google_.Writes()) {
    EXPECT_EQ(w.method, "DELETE");
    EXPECT_EQ(w.Target(), kHeld) << "only the licence is removed";
  }
}

TEST_F(GmailTest, WhatItCannotServe) {
  ProvisioningRequest desk = Req(FullSpec());
  desk.kind = kKindDesktop;
  const ProvisioningPlan plan = MustPlan(desk);
  // Counted after Plan, so that the comparison below covers the requests of Apply alone.
  const size_t reads = google_.Requests().size();
  base::Result<Result> res = gmail_.Apply(nullptr, plan);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the provisioning request is not usable: the Gmail adapter serves the "
            "mailbox surface kind, not desktop");
  EXPECT_EQ(google_.Requests().size(), reads);

  Spec bad = FullSpec();
  // A licence without the "/skuId" half is a malformed request and makes Plan fail, unlike an
  // absent one, which becomes a refusal inside the plan.
  bad["license"] = "Google-Apps";
  EXPECT_TRUE(base::Is(gmail_.Plan(nullptr, Req(bad)).error(), ErrBadRequest()));
  Spec none = FullSpec();
  // Without a recorded licence Revoke has nothing it can name for removal, so it reports a bad
  // request instead of "already gone".
  none.erase("license");
  base::Result<Result> revoke = gmail_.Revoke(nullptr, SurfaceOf(none));
  ASSERT_FALSE(revoke);
  EXPECT_TRUE(base::Is(revoke.error(), ErrBadRequest()));
  Mailbox empty;
  EXPECT_EQ(empty.Plan(nullptr, Req(FullSpec())).error().Message(),
            "surface: the provider is unavailable: the Gmail adapter has no Google client");
}

}  // namespace
}  // namespace tevu::surface::google
