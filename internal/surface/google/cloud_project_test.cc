/*
 * Checks the policy, budget and naming functions as tables of inputs and expected results, and the
 * policy calls against a fake Google server. Policies are written as JSON, decoded, changed and
 * encoded again, so the comparisons also cover the record codecs. The fixture wires a client to
 * the fake through the real HTTP and retry layers, without waiting. Error messages are compared in
 * full in several places, so rewording one in the code means changing it here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/surface/google/internal_cloud.h"
#include "internal/surface/google/testing/fake_google.h"

namespace tevu::surface::google::internal_google {
namespace {

namespace http = base::http;

// A policy that does not decode is recorded as a failure together with its text. The test then
// goes on with an empty policy, because EXPECT does not end it.
CRMPolicy PolicyOf(std::string_view json) {
  base::Result<CRMPolicy> p = base::json::Decode<CRMPolicy>(json, base::json::DecodeMode::kLenient);
  EXPECT_TRUE(p) << json;
  return p ? *p : CRMPolicy{};
}

// The text is compared exactly, so the expected strings must follow the field order of the codecs:
// version, bindings, etag. A version of 0 does not appear.
std::string JSONOf(const CRMPolicy& p) {
  base::Result<std::string> e = base::json::Encode(p);
  EXPECT_TRUE(e);
  return e ? *e : "";
}

constexpr std::string_view kMember = "serviceAccount:agent@p.iam.gserviceaccount.com";
// Used both in the input and in the expected output, which shows that the condition text survives
// decoding and encoding unchanged.
constexpr std::string_view kCondition =
    R"({"title":"weekdays","expression":"request.time.getDayOfWeek() == 5"})";

// Covers the three outcomes of an add: a new binding, a member merged into an existing binding,
// and no change. In the first case the conditional roles/viewer binding must not take the member.
// The new binding lands after it, and roles/owner moves to the front by the sort.
TEST(CloudPolicy, AddingAMemberMergesOneUnconditionalBinding) {
  const std::string conditional =
      std::string(R"({"role":"roles/viewer","members":["user:a@x"],"condition":)") +
      std::string(kCondition) + "}";
  struct Case {
    std::string name;
    std::string policy;
    std::string role;
    bool changed;
    std::string want;  // the merged policy
  };
  const Case cases[] = {
      {"only a conditional binding of the role",
       R"({"version":3,"etag":"e1","bindings":[)" + conditional +
           R"(,{"role":"roles/owner","members":["user:o@x"]}]})",
       "roles/viewer", true,
       R"({"version":3,"bindings":[{"role":"roles/owner","members":["user:o@x"]},)" + conditional +
           R"(,{"role":"roles/viewer","members":[")" + std::string(kMember) +
           R"("]}],"etag":"e1"})"},
      {"an unconditional binding gains the member, sorted",
       R"({"etag":"e1","bindings":[{"role":"roles/viewer","members":["user:z@x","user:a@x"]}]})",
       "roles/viewer", true,
       R"({"bindings":[{"role":"roles/viewer","members":["serviceAccount:agent@p.iam.gserviceaccount.com","user:a@x","user:z@x"]}],"etag":"e1"})"},
      {"already listed in another case and with blanks",
       R"({"etag":"e1","bindings":[{"role":" ROLES/viewer ","members":[" serviceAccount:AGENT@p.iam.gserviceaccount.com "]}]})",
       "roles/viewer", false,
       R"({"bindings":[{"role":" ROLES/viewer ","members":[" serviceAccount:AGENT@p.iam.gserviceaccount.com "]}],"etag":"e1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [merged, changed] = PolicyAddBinding(PolicyOf(c.policy), c.role, kMember);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(JSONOf(merged), c.want);
    // Holds for the unchanged case too: the member must be present after the call whatever the
    // flag says.
    EXPECT_TRUE(PolicyHasBinding(merged, c.role, kMember));
  }
}

// The member also appears in a conditional binding of the same role, and that binding has to come
// through untouched. In the last case it is the only one, so nothing changes and the flag is
// false.
TEST(CloudPolicy, RemovingAMemberLeavesEverythingElse) {
  const std::string conditional = std::string(R"({"role":"roles/viewer","members":[")") +
                                  std::string(kMember) + R"("],"condition":)" +
                                  std::string(kCondition) + "}";
  struct Case {
    std::string name;
    std::string policy;
    bool changed;
    std::string want;
  };
  const Case cases[] = {
      {"the last member removes the binding",
       R"({"etag":"e1","bindings":[{"role":"roles/viewer","members":[")" + std::string(kMember) +
           R"("]},)" + conditional + "]}",
       true, R"({"bindings":[)" + conditional + R"(],"etag":"e1"})"},
      {"other members stay in their order",
       R"({"etag":"e1","bindings":[{"role":"roles/viewer","members":["user:z@x",")" +
           std::string(kMember) + R"(","user:a@x"]}]})",
       true,
       R"({"bindings":[{"role":"roles/viewer","members":["user:z@x","user:a@x"]}],"etag":"e1"})"},
      {"a member no unconditional binding lists",
       R"({"etag":"e1","bindings":[)" + conditional + "]}", false,
       R"({"bindings":[)" + conditional + R"(],"etag":"e1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reduced, changed] = PolicyRemoveBinding(PolicyOf(c.policy), "roles/viewer", kMember);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(JSONOf(reduced), c.want);
    // Stays false even where the conditional binding still lists the member, since
    // PolicyHasBinding looks only at unconditional ones.
    EXPECT_FALSE(PolicyHasBinding(reduced, "roles/viewer", kMember));
  }
}

// The order of the members matters. They are built from top to bottom and point at one another:
// http_ uses google_, doer_ uses http_, and client_ uses source_. The constructor body runs last
// and connects client_ to doer_. The replaced sleep keeps retries from slowing the tests down.
class CloudCallsTest : public ::testing::Test {
 protected:
  CloudCallsTest() { client_.doer = &doer_; }
  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.cloud-token"};
  Client client_{.credentials = &source_};
};

// A refusal needs both a version below 3 and a condition that is not null; each of the other
// combinations must be returned to the caller.
TEST_F(CloudCallsTest, APolicyBelowVersionThreeWithAConditionIsRefused) {
  struct Case {
    std::string name;
    std::string policy;
    bool refused;
  };
  const Case cases[] = {
      {"version 1, no condition", R"({"version":1,"bindings":[{"role":"roles/a","members":[]}]})",
       false},
      {"version 1, null condition",
       R"({"version":1,"bindings":[{"role":"roles/a","members":[],"condition":null}]})", false},
      {"version 1, a condition",
       R"({"version":1,"bindings":[{"role":"roles/a","members":[],"condition":{"title":"t"}}]})",
       true},
      {"version 3, a condition",
       R"({"version":3,"bindings":[{"role":"roles/a","members":[],"condition":{"title":"t"}}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is set anew for each case under the same path, so the call in this round sees
    // this round's policy.
    google_.On("POST", "/v3/projects/p:getIamPolicy", testing::Json(200, c.policy));
    base::Result<CRMPolicy> p = GetProjectPolicy(nullptr, client_, "acme", "p");
    EXPECT_EQ(!p, c.refused);
    if (!p) {
      EXPECT_TRUE(base::Is(p.error(), ErrProviderRefused()));
      EXPECT_EQ(p.error().Message(),
                "surface: the provider refused: IAM policy on project p is version 1 but carries "
                "conditions; writing it back would drop them");
    }
  }
  // The first recorded request is enough, as the body does not depend on the case. It shows that
  // version 3 is asked for.
  EXPECT_EQ(google_.Requests()[0].body, R"({"options":{"requestedPolicyVersion":3}})");
}

// A default policy has an empty etag. Besides the error, the test checks that the fake received no
// request, so the refusal happens before anything is sent.
TEST_F(CloudCallsTest, APolicyWithoutAnEtagIsNeverWritten) {
  base::Result<CRMPolicy> set = SetProjectPolicy(nullptr, client_, "acme", "p", CRMPolicy{});
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::Is(set.error(), ErrNotApplied()));
  EXPECT_EQ(set.error().Message(),
            "surface: the provider did not confirm the step: IAM policy for project p has no etag; "
            "refusing an unconditional write");
  EXPECT_TRUE(google_.Requests().empty());
}

// The expected text has nanos before units although SpecifiedAmount sets units first, so it
// follows the encoder's key order and not the order of the Set calls.
TEST(CloudMoney, TheMoneyFormOfAnAmount) {
  struct Case {
    double usd;
    std::string want;
  };
  // The last two rows stand on either side of the rounding limit: 0.4 billionths round down to 0
  // nanos, 0.5 billionths round up to 1.
  const Case cases[] = {
      {12.5, R"({"currencyCode":"USD","nanos":500000000,"units":"12"})"},
      {0, R"({"currencyCode":"USD","nanos":0,"units":"0"})"},
      {0.0000000004, R"({"currencyCode":"USD","nanos":0,"units":"0"})"},
      {0.0000000005, R"({"currencyCode":"USD","nanos":1,"units":"0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<base::json::Value> v = SpecifiedAmount(c.usd);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*base::json::Encode(*v), c.want);
  }
  base::Result<base::json::Value> negative = SpecifiedAmount(-0.5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(),
            "surface: the provisioning request is not usable: budget amount -0.5 is negative");
  // 1e10 dollars are 1e19 nanos, more than the 2^63, about 9.22e18, that fit.
  EXPECT_FALSE(SpecifiedAmount(1e10));
}

TEST(CloudMoney, BudgetAmountsMustBeFiniteAndFitTheMoneyForm) {
  struct Case {
    std::string raw;
    double want;  // < 0: refused
  };
  // 9000000000 gives 9e18 nanos and still fits, while 9300000000 gives 9.3e18 and does not. 1e400
  // is beyond the range of a double, and the empty text is no number at all.
  const Case cases[] = {
      {" 10 ", 10}, {"0", 0},      {"9000000000", 9e9}, {"-1", -1},         {"ten", -1},
      {"NaN", -1},  {"1e400", -1}, {"inf", -1},         {"9300000000", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<double> v = ParseBudgetUSDOf(c.raw);
    if (c.want < 0) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(base::Is(v.error(), ErrBadRequest()));
      EXPECT_EQ(v.error().Message(),
                base::text::Sprintf("surface: the provisioning request is not usable: --spec "
                                    "budget_usd=%q is not a finite monthly amount in USD",
                                    c.raw));
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

// Compares various stored budgets with a wanted amount of 10. The row with "9" and 999999999 nanos
// is one billionth short and must not match.
TEST(CloudMoney, ABudgetHoldsTheDeclaredAmount) {
  auto budget = [](std::string currency, std::string units, int64_t nanos) {
    CloudBudget b;
    b.amount.specified_amount = {std::move(currency), std::move(units), nanos};
    return b;
  };
  struct Case {
    std::string name;
    CloudBudget b;
    bool holds;
  };
  const Case cases[] = {
      {"units 10", budget("USD", "10", 0), true},
      {"lower-case usd", budget("usd", " 10 ", 0), true},
      {"no currency", budget("", "9", 999999999), false},
      {"another currency", budget("EUR", "10", 0), false},
      {"empty units", budget("USD", "", 0), false},
      {"another amount", budget("USD", "11", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameBudgetMoney(c.b, 10), c.holds);
  }
  EXPECT_EQ(BudgetAmountOf(budget("USD", "", 0)), -1);
  // The same stored amount matches when it is the one asked for, and the empty currency passes as
  // USD.
  EXPECT_TRUE(SameBudgetMoney(budget("", "9", 999999999), 9.999999999));
}

// b0 has the right name but another project, b1 matches both despite its case and blanks, and b2
// has the name but lists no projects. Only b1 fits project p.
TEST(CloudMoney, FindBudgetWantsTheNameAndTheProject) {
  std::vector<CloudBudget> budgets(3);
  budgets[0].name = "b0";
  budgets[0].display_name = "TEVU s1";
  budgets[0].budget_filter.projects = {"projects/other"};
  budgets[1].name = "b1";
  budgets[1].display_name = " tevu S1 ";
  budgets[1].budget_filter.projects = {"projects/q", " PROJECTS/p "};
  budgets[2].name = "b2";
  budgets[2].display_name = "TEVU s1";
  Found<CloudBudget> f = FindBudget(budgets, "TEVU s1", "p");
  ASSERT_TRUE(f.second);
  EXPECT_EQ(f.first.name, "b1");
  // Without a project the filter is skipped, so the first budget with the name wins, here b0.
  EXPECT_EQ(FindBudget(budgets, "TEVU s1", "").first.name, "b0");
  EXPECT_FALSE(FindBudget(budgets, "TEVU s2", "p").second);
}

TEST(CloudNames, BillingAccountsAndDisplayNames) {
  struct Case {
    std::string declared;
    std::string want;  // empty: refused
  };
  // The refused rows cover a slash, dots, a query and an empty id. The last one fails because the
  // prefix is matched with its exact case: billingaccounts/ is not removed, and its slash is then
  // not allowed in an id.
  const Case cases[] = {
      {" 0123-ABCD ", "billingAccounts/0123-ABCD"},
      {"billingAccounts/0123", "billingAccounts/0123"},
      {"0123/budgets/x", ""},
      {"billingAccounts/../0123", ""},
      {"0123?alt=x", ""},
      {"billingAccounts/", ""},
      {"billingaccounts/0123", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    base::Result<std::string> name = BillingAccountName(c.declared);
    if (c.want.empty()) {
      ASSERT_FALSE(name);
      EXPECT_TRUE(base::Is(name.error(), ErrBadRequest()));
      // Only the name of the setting is looked for, so that the user can tell which value to
      // correct; the rest of the wording is free to change.
      EXPECT_NE(name.error().Message().find("billing_account"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, c.want);
  }
  EXPECT_EQ(BudgetDisplayName("   ", "s1"), "TEVU s1");
  EXPECT_EQ(BudgetDisplayName(" Agent budget ", "s1"), "Agent budget");
  EXPECT_EQ(ServiceAccountEmail("agent", "p"), "agent@p.iam.gserviceaccount.com");
}

}  // namespace
}  // namespace tevu::surface::google::internal_google
