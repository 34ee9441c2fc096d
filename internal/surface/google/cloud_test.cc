/*
 * Drives the Google Cloud adapter through Plan, Apply, Revoke and InspectDetail against a scripted
 * fake of Google's HTTP API, and checks the requests it sends as well as the results it returns.
 * The fixture starts with the project and the agent's account present, the agent's role not bound
 * and no budget, and a test overrides single routes before it calls the adapter. A route given a
 * list of replies shows a change between reads, such as a 404 before a create and the account
 * after it. Golden files fix whole plans, while exact bodies and messages fix the writes and the
 * wording.
 */
#include "internal/surface/google/cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/surface/file_store.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::text::Sprintf;

// These paths are the fake's routes, so they have to match what the adapter requests for project
// p, account agent and billing account 0123, the values that FullSpec declares.
constexpr std::string_view kProject = "/v3/projects/p";
// Reading the policy is a POST as well, so it turns up among the fake's writes although it changes
// nothing; Changes() filters on this path.
constexpr std::string_view kGetPolicy = "/v3/projects/p:getIamPolicy";
constexpr std::string_view kSetPolicy = "/v3/projects/p:setIamPolicy";
constexpr std::string_view kAccount =
    "/v1/projects/p/serviceAccounts/agent@p.iam.gserviceaccount.com";
constexpr std::string_view kAccounts = "/v1/projects/p/serviceAccounts";
constexpr std::string_view kBudgets = "/v1/billingAccounts/0123/budgets";
constexpr std::string_view kMember = "serviceAccount:agent@p.iam.gserviceaccount.com";
// Somebody else's binding, with a condition. It is in every policy the fake returns, so a merge
// that dropped it or its condition would show in the setIamPolicy body.
constexpr std::string_view kConditional =
    R"({"role":"roles/viewer","members":["user:a@x"],"condition":{"title":"weekdays","expression":"x == 5"}})";

testing::Reply NotFound() { return testing::GoogleErrorReply(404, "NOT_FOUND", "Not Found"); }
// The uniqueId is what the plan's last note quotes in parentheses, and disabled is the one thing a
// test varies: a disabled account makes an inspection answer suspended.
testing::Reply AccountReply(bool disabled = false) {
  return testing::Json(
      200, Sprintf(R"({"name":"projects/p/serviceAccounts/agent@p.iam.gserviceaccount.com",)"
                   R"("email":"agent@p.iam.gserviceaccount.com","uniqueId":"1077",)"
                   R"("disabled":%v})",
                   disabled));
}
// A policy with the conditional binding and, when `bound`, the agent's own.
testing::Reply PolicyReply(bool bound, std::string_view etag = "BwX1") {
  // The bindings are joined as text, with the conditional one first. With bound set the array
  // holds two entries, otherwise one, which is the count a plan note reports.
  std::string bindings(kConditional);
  if (bound) bindings += Sprintf(R"(,{"role":"roles/aiplatform.user","members":[%q]})", kMember);
  // The etag goes out with the policy so that a test can look for the same value in the write that
  // follows.
  return testing::Json(200, Sprintf(R"({"version":3,"etag":%q,"bindings":[%s]})", etag, bindings));
}
// One existing budget, named as the adapter names the budget of surface cl-1. The amount and the
// project filter vary, because a budget counts as the surface's own only when the name and the
// project both match.
testing::Reply BudgetsReply(std::string_view units, std::string_view project = "projects/p") {
  return testing::Json(
      200,
      Sprintf(R"({"budgets":[{"name":"billingAccounts/0123/budgets/b1","displayName":"TEVU cl-1",)"
              R"("amount":{"specifiedAmount":{"currencyCode":"USD","units":%q}},)"
              R"("budgetFilter":{"projects":[%q]}}]})",
              units, project));
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    // cloud_ was built with a pointer to client_, so the doer can still be put in here, before a
    // test makes its first call.
    client_.doer = &doer_;
    google_.On("GET", kProject,
               testing::Json(200, R"({"name":"projects/123","projectId":"p","state":"ACTIVE"})"));
    google_.On("GET", kAccount, AccountReply());
    google_.On("POST", kAccounts, AccountReply());
    google_.On("DELETE", kAccount, testing::Json(200, "{}"));
    // This single reply answers each policy read, including the one after a write. A test that
    // needs the binding to appear must script a second reply, or Apply will find that its write
    // does not read back.
    google_.On("POST", kGetPolicy, PolicyReply(false));
    google_.On("POST", kSetPolicy, testing::Json(200, "{}"));
    google_.On("GET", kBudgets, testing::Json(200, "{}"));
    google_.On("POST", kBudgets,
               testing::Json(200, R"({"name":"billingAccounts/0123/budgets/b9"})"));
    google_.On("DELETE", "/v1/billingAccounts/0123/budgets/b1", testing::Json(200, "{}"));
  }

  // Entries in extra add to the defaults or replace them, but cannot take one away. A test that
  // needs a key absent erases it from the returned spec.
  static Spec FullSpec(Spec extra = {}) {
    Spec spec{{"project_id", "p"},
              {"service_account", "agent"},
              {"iam_role", "roles/aiplatform.user"},
              {"billing_account", "0123"},
              {"budget_usd", "10"}};
    // Assignment through operator[] lets a later value win: extra {"budget_usd", "25"} would
    // replace the default 10.
    for (auto& [k, v] : extra) spec[k] = v;
    return spec;
  }

  static ProvisioningRequest Req(Spec spec) {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "cl-1";
    r.kind = kKindDesktop;
    r.provider = "cloud";
    r.owner = "ops@acme.example";
    r.principal = "agent-7";
    r.spec = std::move(spec);
    return r;
  }

  // Plans and hands back the plan by value. The check is an EXPECT because gtest's fatal ASSERT
  // macros need a function that returns void; after a failure the caller gets an empty plan.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = cloud_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // The stored form of what Req and Apply would register. Its tenant, surface id and provider
  // match Req, so the same spec can be planned, revoked and inspected.
  static Surface SurfaceOf(Spec spec) {
    Surface s;
    s.surface_id = "cl-1";
    s.tenant_id = "acme";
    s.kind = kKindDesktop;
    s.provider = "cloud";
    s.provider_ref = "projects/p/serviceAccounts/agent@p.iam.gserviceaccount.com";
    s.state = State::kActive;
    s.spec = std::move(spec);
    return s;
  }

  // The writes that change something: every request but a GET and a policy read.
  std::vector<testing::Received> Changes() const {
    std::vector<testing::Received> out;
    // Starting from Writes() leaves the GETs out, and the path test then drops the policy reads. A
    // full apply with nothing in place thus gives three entries: the account, the policy and the
    // budget.
    for (const testing::Received& r : google_.Writes()) {
      if (r.path != kGetPolicy) out.push_back(r);
    }
    return out;
  }

  // The order of these members matters. Each one below takes a reference or pointer to one above
  // it, and C++ constructs them from top to bottom and destroys them in reverse.
  testing::FakeGoogle google_;
  http::Client http_{google_};
  // NoWait stands in for the sleep function, so that a retried request does not slow the tests
  // down.
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.cloud-token"};
  Client client_{.credentials = &source_};
  Cloud cloud_{&client_};
};

TEST_F(CloudTest, PlansAreFixedInGoldenFiles) {
  ProvisioningPlan full = MustPlan(Req(FullSpec()));
  EXPECT_TRUE(full.refusals.empty());
  // The three steps are the account, the role binding and the budget, in that order; other tests
  // index into the list and rely on it.
  ASSERT_EQ(full.steps.size(), 3u);
  EXPECT_EQ(full.notes.back(),
            "service account agent@p.iam.gserviceaccount.com already exists (1077)");
  surface::testing::ExpectGoldenPlan(full, "cloud_plan.json");

  // From here the project and the account are both missing, and the spec asks for a key and a
  // budget with no billing account to hold it.
  google_.On("GET", kProject, NotFound());
  google_.On("GET", kAccount, NotFound());
  Spec refused = FullSpec({{"key_mode", "KEY"}});
  refused.erase("billing_account");
  refused.erase("iam_role");
  ProvisioningPlan plan = MustPlan(Req(refused));
  // The refusals keep a fixed order: the key, then the project, then the budget. A refusal does
  // not end planning, so all three are reported from one call.
  ASSERT_EQ(plan.refusals.size(), 3u);
  EXPECT_TRUE(plan.refusals[0].starts_with("key_mode=key was requested and is REFUSED"));
  EXPECT_EQ(plan.refusals[1],
            "Google Cloud project p does not exist (or is not visible to this credential); TEVU "
            "attaches an identity to a project and does not create projects, because a project's "
            "organization and billing account are operator decisions");
  EXPECT_EQ(plan.refusals[2],
            "a budget was declared but no billing account was, so the budget cannot be created; "
            "pass --spec billing_account=billingAccounts/{billing_account_id}");
  // Without a role there is nothing to bind and without a billing account no budget to create,
  // which leaves the account step alone.
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].verb, "create");
  surface::testing::ExpectGoldenPlan(plan, "cloud_refused_plan.json");
  // A plan that carries refusals must not be applied, and the empty Changes() below shows that
  // Apply stopped before its first write.
  EXPECT_TRUE(base::Is(cloud_.Apply(nullptr, plan).error(), ErrPlanRefused()));
  EXPECT_TRUE(Changes().empty());
}

TEST_F(CloudTest, PlanNamesWhatItWouldDo) {
  // The budget step of a budget of 10 on 0123 for project p and surface s.
  ProvisioningRequest req = Req(FullSpec({{"display_name", "  "}}));
  req.tenant_id = "t";
  req.surface_id = "s";
  ProvisioningPlan plan = MustPlan(req);
  const Step& budget = plan.steps.back();
  EXPECT_EQ(budget.detail,
            "create or update a Cloud Billing budget of $10.00 per month on billingAccounts/0123, "
            "filtered to projects/p, with alerts at 50%, 90% (forecast) and 100%");
  // The key is made of the tenant, the billing account in its long form and the budget's name. The
  // spec says 0123, and it still comes out as billingAccounts/0123.
  EXPECT_EQ(budget.idempotency_key, "budget:t:billingAccounts/0123:TEVU s");
  EXPECT_EQ(budget.object, "TEVU s");

  // "iam_member" is the member everywhere it is named.
  const std::string other = "serviceAccount:ci@p.iam.gserviceaccount.com";
  // The spec gives a bare address, and the plan adds the serviceAccount: prefix. The step, its
  // idempotency key and the precondition must all use that one spelling, or they would describe
  // different members.
  ProvisioningPlan member =
      MustPlan(Req(FullSpec({{"iam_member", "ci@p.iam.gserviceaccount.com"}})));
  EXPECT_EQ(member.steps[1].object, other);
  EXPECT_EQ(member.steps[1].idempotency_key, "iam:acme:p:roles/aiplatform.user:" + other);
  EXPECT_EQ(member.preconditions.back().name, "roles/aiplatform.user for " + other);
  // The count is 1 because the fixture's policy holds the conditional binding alone.
  EXPECT_EQ(member.notes[4],
            "the project's policy carries 1 binding(s) today; every one of them, with its "
            "conditions, is preserved by the merge, and a concurrent change is detected by the "
            "etag rather than clobbered");

  // A key is refused, and the rest of the plan still built.
  for (const std::string mode : {"KEY", "key"}) {
    // The value is matched without regard to case, and each spelling costs exactly one refusal and
    // an unmet first precondition, with all three steps still listed.
    ProvisioningPlan key = MustPlan(Req(FullSpec({{"key_mode", mode}})));
    EXPECT_EQ(key.refusals.size(), 1u);
    EXPECT_FALSE(key.preconditions[0].satisfied);
    EXPECT_EQ(key.steps.size(), 3u);
  }
  // Values other than the key mode draw no refusal, even one like "yes" that names no mode.
  for (const std::string mode : {"keyless", "yes"}) {
    EXPECT_TRUE(MustPlan(Req(FullSpec({{"key_mode", mode}}))).refusals.empty());
  }
  Spec no_budget = FullSpec();
  no_budget.erase("budget_usd");
  ProvisioningPlan billing_only = MustPlan(Req(no_budget));
  // A billing account by itself asks for nothing: with no amount there is no budget step, and its
  // absence is not a reason to refuse.
  EXPECT_EQ(billing_only.steps.size(), 2u);
  EXPECT_TRUE(billing_only.refusals.empty());
  EXPECT_TRUE(Changes().empty());
}

TEST_F(CloudTest, SpellingFaultsEndPlanningBeforeAnyCall) {
  struct Case {
    std::string name;
    Spec spec;
    std::string message;
  };
  const Case cases[] = {
      {"a role without roles/", FullSpec({{"iam_role", "viewer"}}),
       "surface: the provisioning request is not usable: IAM role \"viewer\" is not spelled the "
       "way the IAM API spells one; a predefined role begins with roles/ (for example "
       "roles/aiplatform.user)"},
      {"a billing account with a slash", FullSpec({{"billing_account", "0123/budgets/x"}}),
       "surface: the provisioning request is not usable: --spec "
       "billing_account=\"0123/budgets/x\" does not name a Cloud Billing account; pass "
       "billingAccounts/ and the account id, which holds only letters, digits and -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ProvisioningPlan> plan = cloud_.Plan(nullptr, Req(c.spec));
    ASSERT_FALSE(plan);
    // A misspelled value is an error and yields no plan at all, unlike a refusal, which is listed
    // inside a plan that is still returned.
    EXPECT_TRUE(base::Is(plan.error(), ErrBadRequest()));
    EXPECT_EQ(plan.error().Message(), c.message);
  }
  // The billing account is checked before any call by Apply and Revoke too.
  ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  // The spec is altered after planning, as a stored plan might be, so Apply and Revoke cannot lean
  // on the check that Plan made.
  plan.spec["billing_account"] = "../0123";
  // Taken after MustPlan, whose own reads are already in the count. An unchanged size then proves
  // that neither Apply nor Revoke sent even a GET.
  const size_t before = google_.Requests().size();
  EXPECT_TRUE(base::Is(cloud_.Apply(nullptr, plan).error(), ErrBadRequest()));
  EXPECT_TRUE(base::Is(cloud_.Revoke(nullptr, SurfaceOf(plan.spec)).error(), ErrBadRequest()));
  EXPECT_EQ(google_.Requests().size(), before);
  base::Result<ProvisioningPlan> amount =
      cloud_.Plan(nullptr, Req(FullSpec({{"budget_usd", "9300000000"}})));
  ASSERT_FALSE(amount);
  EXPECT_TRUE(base::Is(amount.error(), ErrBadRequest()));
}

TEST_F(CloudTest, ApplyMergesTheBindingWithTheEtagAsRead) {
  // The plan is made while the account is missing, and only then are the replies for Apply
  // scripted. Scripting them earlier would let planning use up the first 404.
  google_.On("GET", kAccount, NotFound());
  const ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  // First the lookup that finds no account, then the account as it reads after the create. The
  // last reply stays in force, which the second apply further down depends on.
  google_.On("GET", kAccount, {NotFound(), AccountReply()});
  // The first read is the one merged into and the second is the read-back. Only a bound second
  // reply lets Apply call the binding confirmed.
  google_.On("POST", kGetPolicy, {PolicyReply(false), PolicyReply(true)});
  base::Result<Result> res = cloud_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "projects/p/serviceAccounts/agent@p.iam.gserviceaccount.com");
  EXPECT_EQ(res->detail,
            "registered the Google Cloud identity agent@p.iam.gserviceaccount.com in project p");
  ASSERT_EQ(res->steps.size(), 3u);
  for (const StepResult& s : res->steps) EXPECT_TRUE(s.performed) << s.step_id;

  std::vector<testing::Received> set;
  for (const testing::Received& r : google_.Writes()) {
    if (r.path == kSetPolicy) set.push_back(r);
  }
  ASSERT_EQ(set.size(), 1u);
  // The whole policy is sent back: version 3, the new binding, the conditional one untouched, and
  // the etag BwX1 exactly as read. The etag is what lets Google turn the write down if the policy
  // has changed since.
  EXPECT_EQ(set[0].body, std::string(R"({"policy":{"version":3,"bindings":[)") +
                             R"({"role":"roles/aiplatform.user","members":[")" +
                             std::string(kMember) + R"("]},)" + std::string(kConditional) +
                             R"(],"etag":"BwX1"}})");
  EXPECT_EQ(
      Changes()[0].body,
      R"({"accountId":"agent","serviceAccount":{"description":"TEVU agent service account"}})");
  const testing::Received budget = google_.Writes().back();
  // Ten dollars travels as units "10", a string, with nanos 0. The thresholds are fractions of the
  // amount, so 0.9 stands for the 90% in the plan's text.
  EXPECT_EQ(budget.body,
            R"({"amount":{"specifiedAmount":{"currencyCode":"USD","nanos":0,"units":"10"}},)"
            R"("budgetFilter":{"projects":["projects/p"]},"displayName":"TEVU cl-1",)"
            R"("thresholdRules":[{"thresholdPercent":0.5},)"
            R"({"spendBasis":"FORECASTED_SPEND","thresholdPercent":0.9},{"thresholdPercent":1}]})");

  // Applied again with everything in place: nothing written, confirmed.
  google_.On("POST", kGetPolicy, PolicyReply(true));
  google_.On("GET", kBudgets, BudgetsReply("10"));
  const size_t writes = google_.Writes().size();
  base::Result<Result> again = cloud_.Apply(nullptr, plan);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->outcome, Outcome::kUnchanged);
  EXPECT_TRUE(again->confirmed);
  EXPECT_EQ(again->detail,
            "Google Cloud identity agent@p.iam.gserviceaccount.com already satisfied this plan; "
            "nothing was created");
  ASSERT_EQ(again->steps.size(), 3u);
  for (const StepResult& s : again->steps) EXPECT_FALSE(s.performed) << s.step_id;
  // Both applies together still show three changes; what the second one adds to Writes() is policy
  // reads, which are POSTs.
  EXPECT_EQ(google_.Writes().size() - writes, 2u);  // the two policy reads
  EXPECT_EQ(Changes().size(), 3u);
}

TEST_F(CloudTest, AConcurrentChangeIsRefusedAndNothingElseChanges) {
  // Google can report a lost race in more than one form: a 409 with ABORTED, or a 400 whose status
  // is in lower case. Both must map to ErrConcurrentChange.
  const testing::Reply conflicts[] = {
      testing::GoogleErrorReply(409, "ABORTED", "etag mismatch"),
      testing::GoogleErrorReply(400, "aborted", "There were concurrent policy changes"),
  };
  for (const testing::Reply& conflict : conflicts) {
    SCOPED_TRACE(conflict.body);
    google_.On("POST", kSetPolicy, conflict);
    const size_t sets = google_.Count("POST", kSetPolicy);
    base::Result<Result> res = cloud_.Apply(nullptr, MustPlan(Req(FullSpec())));
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrConcurrentChange()));
    EXPECT_TRUE(res.error().Message().starts_with(
        "google: the resource changed between the read and the write: google: POST "
        "/v3/projects/p:setIamPolicy answered"));
    EXPECT_TRUE(res.error().Message().ends_with(
        ": the IAM policy on project p changed between the read and the write, so this adapter "
        "changed NOTHING rather than overwriting a concurrent change; re-plan to merge into the "
        "current policy"));
    // Exactly one more write per case: the conflict is not retried, because sending the same stale
    // etag again could not succeed.
    EXPECT_EQ(google_.Count("POST", kSetPolicy), sets + 1);
  }
  // The budget comes after the binding, so a failed merge has to end the run before budgets are
  // even listed.
  EXPECT_EQ(google_.Count("GET", kBudgets), 0u);
  EXPECT_EQ(google_.Count("POST", kBudgets), 0u);
}

TEST_F(CloudTest, ABindingThatDoesNotReadBackIsUnconfirmed) {
  // The fixture accepts the policy write and goes on answering with the unbound policy. Google's
  // 200 is not taken as proof: the result is kUnchanged and unconfirmed, and the budget step is
  // not reached.
  base::Result<Result> res = cloud_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  EXPECT_FALSE(res->confirmed);
  EXPECT_EQ(res->detail,
            "Google accepted the IAM write on project p but the binding does not read back, so "
            "this adapter does not report it as applied");
  EXPECT_EQ(google_.Count("GET", kBudgets), 0u);
}

TEST_F(CloudTest, AnExistingBudgetIsNeverChanged) {
  // With the binding already there, the budget is the only thing left to settle. It reads 25 where
  // the plan declares 10, and the adapter must refuse and leave the 25 alone.
  google_.On("POST", kGetPolicy, PolicyReply(true));
  google_.On("GET", kBudgets, BudgetsReply("25"));
  base::Result<Result> res = cloud_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderRefused()));
  EXPECT_EQ(res.error().Message(),
            "surface: the provider refused: Cloud Billing budget billingAccounts/0123/budgets/b1 "
            "already exists with an amount of 25.00 and the plan declares 10.00 USD; silently "
            "changing a guardrail an operator set is not a re-apply -- change the budget "
            "deliberately in Cloud Billing (or plan a differently named one) rather than having an "
            "apply rewrite it");
  EXPECT_EQ(google_.Count("POST", kBudgets), 0u);

  // One of the same name filtered to another project is not this surface's.
  google_.On("GET", kBudgets, BudgetsReply("25", "projects/other"));
  base::Result<Result> made = cloud_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->outcome, Outcome::kApplied);
  EXPECT_EQ(google_.Count("POST", kBudgets), 1u);
}

TEST_F(CloudTest, ApplyActsOnlyWithinThePlansSteps) {
  ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  ProvisioningPlan missing = plan;
  // Index 1 is the binding step. The spec still names a role, so applying would do something the
  // listed steps do not cover, and Apply refuses the plan.
  missing.steps.erase(missing.steps.begin() + 1);
  base::Result<Result> no_bind = cloud_.Apply(nullptr, missing);
  ASSERT_FALSE(no_bind);
  EXPECT_TRUE(base::Is(no_bind.error(), ErrPlanRefused()));
  ProvisioningPlan foreign = plan;
  // The opposite case is a step id the adapter does not know. That is a bad request rather than a
  // refused plan.
  foreign.steps[0].id = "cloud/create-key";
  EXPECT_TRUE(base::Is(cloud_.Apply(nullptr, foreign).error(), ErrBadRequest()));
  ProvisioningPlan key = plan;
  // The key mode is set only after planning, so the plan carries no refusal for it; Apply has to
  // look at the spec again.
  key.spec["key_mode"] = "key";
  EXPECT_TRUE(base::Is(cloud_.Apply(nullptr, key).error(), ErrPlanRefused()));
  EXPECT_TRUE(Changes().empty());
}

TEST_F(CloudTest, RevokeReportsOnlyWhatReadsBackGone) {
  struct Case {
    std::string name;
    testing::Reply project;
    std::vector<testing::Reply> policy;
    std::vector<testing::Reply> account;
    testing::Reply budgets;
    Outcome outcome;
    std::vector<bool> performed;  // per step result
  };
  // Each row scripts the project, the policy reads, the account reads and the budget list. Where
  // two replies are given, the first is the state before removal and the second is the read-back.
  const Case cases[] = {
      {"the project is gone",
       NotFound(),
       {PolicyReply(true)},
       {AccountReply()},
       BudgetsReply("10"),
       Outcome::kAlreadyGone,
       {}},
      {"binding and account already gone",
       testing::Json(200, R"({"name":"projects/123"})"),
       {PolicyReply(false)},
       {NotFound()},
       testing::Json(200, "{}"),
       Outcome::kAlreadyGone,
       {false, false, false}},
      {"everything removed",
       testing::Json(200, R"({"name":"projects/123"})"),
       {PolicyReply(true), PolicyReply(false)},
       {AccountReply(), NotFound()},
       BudgetsReply("10"),
       Outcome::kRevoked,
       {true, true, true}},
      {"the account still reads as present",
       testing::Json(200, R"({"name":"projects/123"})"),
       {PolicyReply(true), PolicyReply(false)},
       {AccountReply()},
       BudgetsReply("10"),
       Outcome::kUnchanged,
       {true, false, true}},
      {"only the budget removed",
       testing::Json(200, R"({"name":"projects/123"})"),
       {PolicyReply(false)},
       {NotFound()},
       BudgetsReply("3"),
       Outcome::kRevoked,
       {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kProject, c.project);
    google_.On("POST", kGetPolicy, c.policy);
    google_.On("GET", kAccount, c.account);
    google_.On("GET", kBudgets, c.budgets);
    base::Result<Result> res = cloud_.Revoke(nullptr, SurfaceOf(FullSpec()));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, c.outcome);
    // Only the row whose account keeps reading as present ends unconfirmed. Its binding and budget
    // steps still count as performed, but they do not turn the outcome into a revocation.
    EXPECT_EQ(res->confirmed, c.outcome != Outcome::kUnchanged);
    ASSERT_EQ(res->steps.size(), c.performed.size());
    for (size_t i = 0; i < c.performed.size(); ++i) {
      EXPECT_EQ(res->steps[i].performed, c.performed[i]) << res->steps[i].step_id;
    }
    EXPECT_TRUE(res->Validate()) << res->detail;
  }
}

TEST_F(CloudTest, InspectionRows) {
  struct Case {
    std::string name;
    Spec spec;
    testing::Reply account;
    testing::Reply policy;
    State state;
    std::string detail;
  };
  Spec no_role = FullSpec();
  // With no role in the spec there is no binding to miss, so the unbound policy still reads as
  // active.
  no_role.erase("iam_role");
  // The rows fix which finding wins. A missing account outranks a binding that is still in the
  // policy, and a disabled account outranks a missing binding.
  const Case cases[] = {
      {"disabled, even with the binding gone", FullSpec(), AccountReply(true), PolicyReply(false),
       State::kSuspended, "service account agent@p.iam.gserviceaccount.com is disabled"},
      {"the binding gone", FullSpec(), AccountReply(), PolicyReply(false), State::kSuspended,
       "the project policy no longer binds roles/aiplatform.user to "
       "serviceAccount:agent@p.iam.gserviceaccount.com"},
      {"no role declared", no_role, AccountReply(), PolicyReply(false), State::kActive,
       "service account agent@p.iam.gserviceaccount.com exists in project p and holds its "
       "declared binding"},
      {"the account gone", FullSpec(), NotFound(), PolicyReply(true), State::kDeprovisioned,
       "service account agent@p.iam.gserviceaccount.com does not exist in project p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kAccount, c.account);
    google_.On("POST", kGetPolicy, c.policy);
    base::Result<Inspection> in = cloud_.InspectDetail(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.state);
    EXPECT_EQ(in->detail, c.detail);
  }
}

// The handle is the service account, not the project every agent's account
// shares: two agents' accounts in one project both register.
TEST_F(CloudTest, TwoAgentsAccountsInOneProjectBothRegister) {
  base::testing::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  // A register on a real file system in a temporary directory, shared by both agents, so that
  // equal handles would meet in one store.
  auto reg = NewFileStore(dir.Join("surfaces.jsonl"), fsutil::RealFileSystem(), {.clock = &clock});
  ASSERT_TRUE(reg) << reg.error().Message();
  for (const std::string agent : {"a1", "a2"}) {
    SCOPED_TRACE(agent);
    const std::string email = agent + "@p.iam.gserviceaccount.com";
    const std::string answer =
        Sprintf(R"({"name":"projects/p/serviceAccounts/%s","email":%q})", email, email);
    // Planning reads the account first and gets the 404, while Apply and the inspection then find
    // it present.
    google_.On("GET", "/v1/projects/p/serviceAccounts/" + email,
               {NotFound(), testing::Json(200, answer)});
    google_.On("POST", kAccounts, testing::Json(200, answer));
    // Only the account is declared, which leaves bindings and budgets out and makes the handle the
    // one thing under test.
    Spec spec{{"project_id", "p"}, {"service_account", agent}};
    ProvisioningRequest req = Req(spec);
    req.surface_id = "cl-" + agent;
    base::Result<Result> res = cloud_.Apply(nullptr, MustPlan(req));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->provider_ref, "projects/p/serviceAccounts/" + email);
    base::Result<Surface> s = SurfaceFor(req, *res, clock.Now());
    ASSERT_TRUE(s) << s.error().Message();
    base::Result<Surface> registered = (*reg)->Register(*s);
    ASSERT_TRUE(registered) << registered.error().Message();
    base::Result<Inspection> in = cloud_.InspectDetail(nullptr, *registered);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, State::kActive);
    // What was just registered must agree with what Google reports, or a new surface would show
    // drift at its first inspection.
    EXPECT_FALSE(in->Drift(*registered));
  }
}

}  // namespace
}  // namespace tevu::surface::google
