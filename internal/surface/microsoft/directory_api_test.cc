/*
 * Runs the directory lookups, the licence checks and the plan guards against a scripted Graph
 * server and compares results, error kinds and full message texts. The fixture chains a fake
 * transport, an HTTP client, a retrying doer and the Client under test, so a lookup passes through
 * the real request and decoding path. Replies are registered per method and target before the
 * call, and the log of received requests then shows how many were sent and in what order. The
 * licence, principal and plan-step tests need no server and work on values built in memory.
 * Because messages are compared word for word, a change of wording in the code must be repeated
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/provision/request.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/surface/provider.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::Error;
using base::text::Sprintf;
using namespace internal_microsoft;  // NOLINT: the package's own helpers

// The order of the members matters: http_ is built from graph_, doer_ points at http_, and client_
// points at source_. Members are constructed from top to bottom and destroyed in reverse, so
// moving one above what it refers to would break the chain.
class DirectoryTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members exist, so the doer is complete by the time it is
  // attached.
  DirectoryTest() { client_.doer = &doer_; }

  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  Client client_{.credentials = &source_};
};

// Also writes a "suspended" key that the codec does not list, so each test that decodes this text
// shows that unknown keys are tolerated.
std::string SkuJSON(std::string_view id, std::string_view part, int consumed = 0, int enabled = 0) {
  return Sprintf(
      R"({"skuId":%q,"skuPartNumber":%q,"consumedUnits":%d,"prepaidUnits":{"enabled":%d,"suspended":0}})",
      id, part, consumed, enabled);
}

// Builds n entries named SKU_01 up to SKU_n, starting from the highest: for n = 15 the first is
// SKU_15 and the last SKU_01. The two-digit padding makes text order equal number order up to 99,
// which the expected lists rely on.
Inventory InventoryOf(int n) {
  Inventory inv;
  for (int i = 0; i < n; ++i) {
    const std::string part = Sprintf("SKU_%02d", n - i);  // inserted out of order
    // The key is lower-cased by hand to match what Has and Lookup search for; the part number
    // itself keeps its capitals.
    inv.skus[base::text::ToLower(part)] = Sku{"id", part, 0, 0};
  }
  return inv;
}

// Three rows become two entries, because the first two part numbers differ just in case and
// surrounding spaces.
TEST_F(DirectoryTest, SubscribedSKUsFoldsPartNumbersAndKeepsTheLater) {
  graph_.On("GET", "/v1.0/subscribedSkus",
            testing::Page(
                {SkuJSON("a-1", "ENTERPRISEPACK", 3, 10), SkuJSON("b-2", " EnterprisePack ", 4, 20),
                 SkuJSON("c-3", "Teams_Phone", 1, 5)},
                "https://graph.microsoft.com/v1.0/subscribedSkus?$skiptoken=2"));
  base::Result<Inventory> inv = client_.SubscribedSKUs(nullptr, "acme");
  // The message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(inv) << inv.error().Message();
  ASSERT_EQ(inv->skus.size(), 2u);
  // The second row replaces the first as a whole, counts included, and its part number keeps the
  // spaces it came with. Trimming applies to the key alone.
  EXPECT_EQ(inv->skus.at("enterprisepack"), (Sku{"b-2", " EnterprisePack ", 4, 20}));
  EXPECT_EQ(inv->skus.at("teams_phone"), (Sku{"c-3", "Teams_Phone", 1, 5}));
  EXPECT_TRUE(inv->Has("  enterprisePACK\t"));
  EXPECT_TRUE(inv->Has("TEAMS_PHONE"));
  EXPECT_FALSE(inv->Has("SPE_E5"));
  EXPECT_FALSE(Inventory{}.Has("ENTERPRISEPACK"));
  ASSERT_TRUE(inv->Lookup(" teams_phone "));
  EXPECT_EQ(inv->Lookup(" teams_phone ")->sku_id, "c-3");
  EXPECT_FALSE(inv->Lookup("x"));
  // The leading space sorts before "T", which puts the untrimmed spelling first.
  EXPECT_EQ(inv->PartNumbers(), (std::vector<std::string>{" EnterprisePack ", "Teams_Phone"}));
  // One read: the next link is not followed.
  EXPECT_EQ(graph_.Requests().size(), 1u);
}

TEST_F(DirectoryTest, SubscribedSKUsPassesGraphFailuresOn) {
  graph_.On("GET", "/v1.0/subscribedSkus",
            testing::GraphErrorReply(403, "Authorization_RequestDenied", "no"));
  base::Result<Inventory> inv = client_.SubscribedSKUs(nullptr, "acme");
  ASSERT_FALSE(inv);
  EXPECT_TRUE(base::Is(inv.error(), ErrProviderRefused()));

  // Registers the same route again, so the second half depends on the new reply taking the place
  // of the 403. One field of the wrong type is enough to make the whole list unreadable; the entry
  // is not skipped.
  graph_.On("GET", "/v1.0/subscribedSkus",
            testing::Json(200, R"({"value":[{"consumedUnits":"x"}]})"));
  inv = client_.SubscribedSKUs(nullptr, "acme");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().Message(),
            "surface: the provider is unavailable: GET /v1.0/subscribedSkus: the answer could not "
            "be read");
}

// Covers the four combinations of name and part number, with blanks counting as absent and both
// values trimmed before they are joined.
TEST(LicenseTest, LabelNamesWhatWasDeclared) {
  EXPECT_EQ(LicenseLabel(" Teams Phone ", " MCOEV "), "Teams Phone (MCOEV)");
  EXPECT_EQ(LicenseLabel("Teams Phone", " "), "Teams Phone");
  EXPECT_EQ(LicenseLabel("", "MCOEV"), "MCOEV");
  EXPECT_EQ(LicenseLabel(" ", ""), "an undeclared licence");
}

// Twelve is the boundary: a list of exactly twelve is shown whole, without a tail. With fifteen,
// 15 - 12 leaves "and 3 more".
TEST(LicenseTest, OwnedLabelListsAtMostTwelve) {
  EXPECT_EQ(OwnedLabel(Inventory{}), "nothing");
  EXPECT_EQ(OwnedLabel(InventoryOf(2)), "SKU_01, SKU_02");
  EXPECT_EQ(OwnedLabel(InventoryOf(12)),
            "SKU_01, SKU_02, SKU_03, SKU_04, SKU_05, SKU_06, SKU_07, SKU_08, SKU_09, SKU_10, "
            "SKU_11, SKU_12");
  EXPECT_EQ(OwnedLabel(InventoryOf(15)),
            "SKU_01, SKU_02, SKU_03, SKU_04, SKU_05, SKU_06, SKU_07, SKU_08, SKU_09, SKU_10, "
            "SKU_11, SKU_12, and 3 more");
}

TEST(LicenseTest, PreconditionCoversTheThreeCases) {
  // The inventory spells the part SKU_01 while the first case asks for " sku_01 ". It still counts
  // as owned, and the label shows the caller's trimmed spelling rather than the tenant's.
  Inventory owned = InventoryOf(1);  // SKU_01
  // The last two values of want are satisfied and required, in that order. required is true in
  // every case, so satisfied alone separates the owned case from the others.
  struct Case {
    std::string name;
    std::string part;
    std::string human;
    const Inventory* inv;
    Precondition want;
    std::string want_refusal;
  };
  // The inventories are declared ahead of the table because the cases hold pointers to them, and
  // they must live until the loop ends.
  const Inventory empty;
  const Inventory fifteen = InventoryOf(15);
  const Case cases[] = {
      {"owned",
       " sku_01 ",
       "Phone",
       &owned,
       {"license", "Phone (sku_01)", "tenant acme is subscribed to Phone (sku_01)", true, true},
       ""},
      {"lacking, nothing owned",
       "MCOEV",
       "Teams Phone",
       &empty,
       {"license", "Teams Phone (MCOEV)", "tenant acme must be subscribed to Teams Phone (MCOEV)",
        false, true},
       "tenant acme does not own Teams Phone (MCOEV); buy it before planning this surface. The "
       "tenant currently owns: nothing"},
      {"lacking, fifteen owned",
       "MCOEV",
       "",
       &fifteen,
       {"license", "MCOEV", "tenant acme must be subscribed to MCOEV", false, true},
       "tenant acme does not own MCOEV; buy it before planning this surface. The tenant currently "
       "owns: SKU_01, SKU_02, SKU_03, SKU_04, SKU_05, SKU_06, SKU_07, SKU_08, SKU_09, SKU_10, "
       "SKU_11, SKU_12, and 3 more"},
      {"undeclared with a name",
       " ",
       " Teams Phone ",
       &owned,
       {"license", " Teams Phone ",
        "the licence this surface needs was not declared, so the plan cannot check it; TEVU does "
        "not keep a vendor SKU list that would silently go stale, so declare the tenant's "
        "skuPartNumber",
        false, true},
       "the licence for this surface was not declared; pass the tenant's skuPartNumber (read it "
       "from GET /v1.0/subscribedSkus) so the plan can check that Teams Phone is owned before "
       "anything is created"},
      {"undeclared entirely",
       "",
       "",
       &owned,
       {"license", "",
        "the licence this surface needs was not declared, so the plan cannot check it; TEVU does "
        "not keep a vendor SKU list that would silently go stale, so declare the tenant's "
        "skuPartNumber",
        false, true},
       "the licence for this surface was not declared; pass the tenant's skuPartNumber (read it "
       "from GET /v1.0/subscribedSkus) so the plan can check that an undeclared licence is owned "
       "before anything is created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LicenseCheck got = LicensePrecondition("acme", c.part, c.human, *c.inv);
    EXPECT_EQ(got.precondition.kind, c.want.kind);
    EXPECT_EQ(got.precondition.name, c.want.name);
    EXPECT_EQ(got.precondition.detail, c.want.detail);
    EXPECT_EQ(got.precondition.satisfied, c.want.satisfied);
    EXPECT_EQ(got.precondition.required, c.want.required);
    EXPECT_EQ(got.refusal, c.want_refusal);
    // An unsatisfied licence refuses the plan even without the refusal text.
    ProvisioningPlan plan;
    plan.plan_id = "plan_1";
    plan.preconditions.push_back(got.precondition);
    // The result of Refused() converts to true when the plan may go ahead, which is why it is
    // compared with satisfied directly and not with its opposite.
    EXPECT_EQ(static_cast<bool>(plan.Refused()), c.want.satisfied);
  }
}

// Checks both effects of RecordPrincipal together: the value left in the spec and the refusals
// added on the way.
TEST(PrincipalTest, RecordPrincipalKeepsThePlansPrincipalAndRefusesADisagreement) {
  struct Case {
    std::string name;
    Spec spec;
    std::string principal;
    std::string want_principal;  // "" when the plan's map is to stay nil
    std::vector<std::string> want_refusals;
  };
  Spec same, cased, blank, other_keys;
  // The padded value agrees with the plan's principal once trimmed, so no refusal is expected, but
  // the spec must afterwards hold the trimmed form.
  same["principal"] = " agent@contoso.com ";
  cased["principal"] = "Agent@Contoso.com";
  blank["principal"] = "  ";
  other_keys["upn"] = "x";
  const Case cases[] = {
      {"no spec", {}, " agent@contoso.com ", "agent@contoso.com", {}},
      {"same after trimming", same, "agent@contoso.com", "agent@contoso.com", {}},
      {"letter case differs",
       cased,
       "agent@contoso.com",
       "agent@contoso.com",
       {"spec principal \"Agent@Contoso.com\" disagrees with plan principal "
        "\"agent@contoso.com\""}},
      {"blank spec value", blank, "agent@contoso.com", "agent@contoso.com", {}},
      {"other keys", other_keys, "agent@contoso.com", "agent@contoso.com", {}},
      {"blank principal", cased, "  ", "Agent@Contoso.com", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningPlan plan;
    plan.spec = c.spec;
    RecordPrincipal(&plan, c.principal);
    // Checked first because operator[] in the next line would insert an empty entry and hide a
    // missing key.
    ASSERT_TRUE(plan.spec.contains("principal"));
    EXPECT_EQ(plan.spec["principal"], c.want_principal);
    EXPECT_EQ(std::vector<std::string>(plan.refusals.begin(), plan.refusals.end()),
              c.want_refusals);
    // Recording the principal must leave unrelated spec entries as they were.
    if (c.spec.contains("upn")) {
      EXPECT_EQ(plan.spec["upn"], "x");
    }
  }
  RecordPrincipal(nullptr, "agent");  // nothing to record into

  // A surface without the entry yields an empty string, not an error, and a present value comes
  // back trimmed.
  Surface s;
  EXPECT_EQ(SpecPrincipalOf(s), "");
  s.spec["principal"] = "  agent@contoso.com ";
  EXPECT_EQ(SpecPrincipalOf(s), "agent@contoso.com");
}

TEST(PrincipalTest, RequireSpecRefusesAnAbsentOrBlankValue) {
  ProvisioningRequest req;
  req.spec["upn"] = " agent@contoso.com ";
  req.spec["blank"] = " ";
  base::Result<std::string> got = RequireSpec("mbx-1", req, "upn");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "agent@contoso.com");
  // A blank value and a missing key must give the same error, so that a caller cannot get past the
  // requirement with spaces. The key is quoted in the message to show which value is lacking.
  for (const std::string key : {"blank", "missing"}) {
    SCOPED_TRACE(key);
    got = RequireSpec("mbx-1", req, key);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrBadRequest()));
    EXPECT_EQ(got.error().Message(),
              "surface: the provisioning request is not usable: surface \"mbx-1\" names no \"" +
                  key + "\"; a Microsoft plan cannot be built without it");
  }
}

// The steps carry nothing but their ids, which is all that the two guards are compared on here.
ProvisioningPlan PlanWithSteps(const std::vector<std::string>& ids) {
  ProvisioningPlan plan;
  plan.plan_id = "plan_0123456789abcdef";
  for (const std::string& id : ids) plan.steps.push_back(Step{.id = id});
  return plan;
}

// The two guards look in opposite directions: one refuses steps the adapter does not know, the
// other refuses a plan that lacks a required step. They also return different error kinds, a bad
// request and a refused plan.
TEST(PlanGuardTest, ForeignAndMissingStepsAreRefused) {
  const std::vector<std::string> required = {"teams/verify-license", "teams/verify-team",
                                             "teams/add-member", "teams/verify-member"};
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string want_foreign;  // message, or "" for none
    std::string want_missing;
  };
  // With two steps missing, the message names "teams/verify-team" alone, since it comes before
  // "teams/add-member" in the required list. The row with changed letter case trips both guards:
  // "Teams/Verify-Team" is unknown, and the lower-case id is absent.
  const Case cases[] = {
      {"exact", required, "", ""},
      {"another order",
       {"teams/verify-member", "teams/add-member", "teams/verify-team", "teams/verify-license"},
       "",
       ""},
      {"a step of another adapter",
       {"teams/verify-license", "teams/verify-team", "desktop/assign-policy", "teams/add-member",
        "teams/verify-member"},
       "surface: the provisioning request is not usable: plan plan_0123456789abcdef names step "
       "\"desktop/assign-policy\", which this adapter does not carry",
       ""},
      {"two missing",
       {"teams/verify-license", "teams/verify-member"},
       "",
       "surface: the plan states a precondition that is not met: plan plan_0123456789abcdef does "
       "not carry the \"teams/verify-team\" step, so this adapter will not act outside the plan "
       "that was approved; re-plan rather than applying a plan whose steps were edited"},
      {"a step id in another letter case",
       {"teams/verify-license", "Teams/Verify-Team", "teams/add-member", "teams/verify-member"},
       "surface: the provisioning request is not usable: plan plan_0123456789abcdef names step "
       "\"Teams/Verify-Team\", which this adapter does not carry",
       "surface: the plan states a precondition that is not met: plan plan_0123456789abcdef does "
       "not carry the \"teams/verify-team\" step, so this adapter will not act outside the plan "
       "that was approved; re-plan rather than applying a plan whose steps were edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProvisioningPlan plan = PlanWithSteps(c.steps);
    // Both guards run on the same plan independently, so a failure of the first does not keep the
    // second from being checked.
    base::Result<void> foreign = RefuseForeignPlanSteps(plan, TeamsPlanSteps());
    if (c.want_foreign.empty()) {
      EXPECT_TRUE(foreign) << foreign.error().Message();
    } else {
      ASSERT_FALSE(foreign);
      EXPECT_TRUE(base::Is(foreign.error(), ErrBadRequest()));
      EXPECT_EQ(foreign.error().Message(), c.want_foreign);
    }
    base::Result<void> missing = RequirePlanSteps(plan, required);
    if (c.want_missing.empty()) {
      EXPECT_TRUE(missing) << missing.error().Message();
    } else {
      ASSERT_FALSE(missing);
      EXPECT_TRUE(base::Is(missing.error(), ErrPlanRefused()));
      EXPECT_EQ(missing.error().Message(), c.want_missing);
    }
  }
}

// The routes below are registered with this query attached, so it has to repeat the $select list
// in LookupUser. A field added there must be added here as well.
constexpr std::string_view kUserQuery =
    "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses";

TEST_F(DirectoryTest, LookupUserReadsTheAccountAndItsLicences) {
  // The route has %40 for "@", which pins down that the name is escaped as a path segment. The
  // null mail is there to show that it reads as an empty string.
  graph_.On("GET", "/v1.0/users/agent%40contoso.com" + std::string(kUserQuery),
            testing::Json(200, R"({"id":"u-1","userPrincipalName":"agent@contoso.com","mail":null,
              "mailNickname":"agent","assignedLicenses":[{"skuId":"ABC-1"},{"skuId":"def-2"}]})"));
  graph_.On("GET", "/v1.0/users/bare%40contoso.com" + std::string(kUserQuery),
            testing::Json(200, R"({"id":"u-2","assignedLicenses":[]})"));

  base::Result<std::pair<UserRecord, bool>> got =
      LookupUser(nullptr, client_, "acme", "agent@contoso.com");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->second);
  const UserRecord& u = got->first;
  EXPECT_EQ(u.id, "u-1");
  EXPECT_EQ(u.user_principal_name, "agent@contoso.com");
  EXPECT_EQ(u.mail, "");
  EXPECT_EQ(u.mail_nickname, "agent");
  // "ABC-1" is stored as "abc-1", the form that HasLicenseSKU compares with after folding its
  // argument.
  EXPECT_EQ(u.assigned_sku_ids, (std::vector<std::string>{"abc-1", "def-2"}));
  EXPECT_TRUE(u.HasLicenseSKU("  ABC-1 "));
  EXPECT_TRUE(u.HasLicenseSKU("DEF-2"));
  // The match is on the whole id, so the prefix "abc" does not find "abc-1".
  EXPECT_FALSE(u.HasLicenseSKU("abc"));

  got = LookupUser(nullptr, client_, "acme", "bare@contoso.com");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->second);
  EXPECT_TRUE(got->first.assigned_sku_ids.empty());
  // An empty id must not count as held by an account without licences.
  EXPECT_FALSE(got->first.HasLicenseSKU(""));
}

// A 404 is a normal answer here, with the flag false and an empty record, while a 403 or an
// unreadable body is an error.
TEST_F(DirectoryTest, LookupUserTellsAbsentFromFailed) {
  graph_.On("GET", "/v1.0/users/gone%40contoso.com" + std::string(kUserQuery),
            testing::GraphErrorReply(404, "Request_ResourceNotFound", "no such user"));
  graph_.On("GET", "/v1.0/users/denied%40contoso.com" + std::string(kUserQuery),
            testing::GraphErrorReply(403, "Authorization_RequestDenied", "no"));
  // The body is valid JSON but an array where an object is expected, so it is the decoding that
  // fails, not the call.
  graph_.On("GET", "/v1.0/users/garbled%40contoso.com" + std::string(kUserQuery),
            testing::Json(200, "[]"));

  base::Result<std::pair<UserRecord, bool>> got =
      LookupUser(nullptr, client_, "acme", "gone@contoso.com");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second);
  EXPECT_EQ(got->first.id, "");

  got = LookupUser(nullptr, client_, "acme", "denied@contoso.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrProviderRefused()));

  got = LookupUser(nullptr, client_, "acme", "garbled@contoso.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "surface: the provider is unavailable: GET /v1.0/users/{upn}: the answer could not be "
            "read");

  // Earlier calls in this test have already filled the log, so the count is taken just before the
  // blank name is tried. An unchanged count proves that the check came before any request.
  const size_t before = graph_.Requests().size();
  got = LookupUser(nullptr, client_, "acme", " \t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrBadRequest()));
  EXPECT_EQ(got.error().Message(),
            "surface: the provisioning request is not usable: a mailbox or Teams surface needs the "
            "agent account's user principal name");
  EXPECT_EQ(graph_.Requests().size(), before);
}

provision::GrantRequest GrantFor(std::string principal) {
  provision::GrantRequest req;
  req.tenant_id = "acme";
  req.principal = std::move(principal);
  return req;
}

// Each row scripts the replies of the three collections and states how many requests may be sent,
// so a search that stops too late fails even when it returns the right id.
TEST_F(DirectoryTest, LookupDirectoryObjectTriesUserThenObjectThenServicePrincipal) {
  const std::string users = "/v1.0/users/sp-9?$select=id";
  const std::string objects = "/v1.0/directoryObjects/sp-9?$select=id";
  const std::string sps = "/v1.0/servicePrincipals/sp-9?$select=id";
  struct Case {
    std::string name;
    std::vector<testing::Reply> answers;  // users, objects, service principals
    size_t want_sent;
    std::string want_id;  // or empty for an error
    // A null pointer marks a row that should succeed; otherwise it points to the error kind that
    // base::Is must find.
    const Error* want_err;
  };
  const testing::Reply nf = testing::GraphErrorReply(404, "Request_ResourceNotFound", "none");
  // The first row has spaces around the id and expects "u-1", so trimming is checked too. The 400
  // and the blank id both end the search early, which shows that only not-found leads on to the
  // next collection.
  const Case cases[] = {
      {"a user", {testing::Json(200, R"({"id":" u-1 "})"), nf, nf}, 1, "u-1", nullptr},
      {"any object", {nf, testing::Json(200, R"({"id":"g-1"})"), nf}, 2, "g-1", nullptr},
      {"a service principal",
       {nf, nf, testing::Json(200, R"({"id":"sp-obj"})")},
       3,
       "sp-obj",
       nullptr},
      {"none", {nf, nf, nf}, 3, "", &provision::ErrNoTarget()},
      {"a 400 ends it",
       {nf, testing::GraphErrorReply(400, "Request_BadRequest", "bad id"), nf},
       2,
       "",
       &ErrProviderRefused()},
      {"an answer with no id",
       {testing::Json(200, R"({"id":"  "})"), nf, nf},
       1,
       "",
       &provision::ErrProviderUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets its own server and client chain, so neither routes nor logged requests carry
    // over and want_sent counts from zero.
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    graph.On("GET", users, c.answers[0]);
    graph.On("GET", objects, c.answers[1]);
    graph.On("GET", sps, c.answers[2]);
    // The principal is padded with spaces, yet the routes contain plain "sp-9", so the lookup must
    // trim before it builds the path.
    base::Result<std::string> id = LookupDirectoryObjectID(nullptr, client, GrantFor(" sp-9 "));
    const std::vector<testing::Received> sent = graph.Requests();
    // Must stay an ASSERT: with the size fixed to at most three, the loop below cannot read past
    // the end of order.
    ASSERT_EQ(sent.size(), c.want_sent);
    const std::string order[] = {users, objects, sps};
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].Target(), order[i]);
    if (c.want_err == nullptr) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, c.want_id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(base::Is(id.error(), *c.want_err)) << id.error().Message();
    }
  }
}

TEST_F(DirectoryTest, LookupDirectoryObjectMessages) {
  base::Result<std::string> id = LookupDirectoryObjectID(nullptr, client_, GrantFor("  "));
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), provision::ErrBadRequest()));
  EXPECT_EQ(id.error().Message(),
            "provision: the grant request is not usable: no principal to resolve");
  // A blank principal is rejected before the first collection is tried, so nothing is sent.
  EXPECT_TRUE(graph_.Requests().empty());

  // Every path unrouted answers 404.
  id = LookupDirectoryObjectID(nullptr, client_, GrantFor("agent@contoso.com"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            "provision: the target does not exist at the provider: no directory object "
            "\"agent@contoso.com\" in tenant \"acme\", so there is nobody to grant access to");
  EXPECT_EQ(graph_.Requests().at(0).Target(), "/v1.0/users/agent%40contoso.com?$select=id");

  // An empty object decodes without error but leaves the id empty. The search then ends with a
  // provider error instead of trying the other collections, where this id has no route and would
  // end as "no directory object".
  graph_.On("GET", "/v1.0/users/x?$select=id", testing::Json(200, "{}"));
  id = LookupDirectoryObjectID(nullptr, client_, GrantFor("x"));
  ASSERT_FALSE(id);
  EXPECT_EQ(
      id.error().Message(),
      "provision: the provider is unavailable: Graph answered for \"/users/x?$select=id\" with "
      "no object id");
}

}  // namespace
}  // namespace tevu::surface::microsoft
