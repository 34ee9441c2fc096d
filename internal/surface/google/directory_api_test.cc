/*
 * Runs the Google Directory, Licensing and Chat helpers against a scripted HTTP fake and checks
 * both what they return and which requests they send. Each networked test registers replies by
 * method and target on the fake, calls a helper, then reads the Result, and in places the recorded
 * requests. Lookups return a pair inside a Result: the outer value tells whether the call worked,
 * the second member whether the thing exists. The licence key, label and held-list tests need no
 * network and work on plain values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/licensing.h"
#include "internal/surface/google/testing/fake_google.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::text::Sprintf;
using namespace internal_google;  // NOLINT: the package's own helpers

constexpr std::string_view kOrgUnits = "/admin/directory/v1/customer/C1/orgunits?type=all";
constexpr std::string_view kAssigned = "/apps/licensing/v1/product/Google-Apps/users?customerId=C1";

// The members point at one another: the HTTP client uses the fake, the doer uses the HTTP client,
// and the API client uses the doer and the token source. Keep the declaration order, since members
// are built top to bottom and destroyed in reverse, so that no pointer outlives its target.
class DirectoryOpsTest : public ::testing::Test {
 protected:
  DirectoryOpsTest() { client_.doer = &doer_; }

  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.directory-token"};
  Client client_{.credentials = &source_};
  const License license_{"Google-Apps", "1010020027", ""};
};

// The same 404 has two meanings. For a lookup it is an answer, a good Result whose second member
// is false; for a removal it is an error that matches both IsNotFound and ErrProviderRefused, so a
// caller can choose to tolerate it.
TEST_F(DirectoryOpsTest, LookupsReadA404AsAbsentAndRemovalsAsAnError) {
  const std::string member = "/admin/directory/v1/groups/g%40acme.example/members/a@acme.example";
  google_.On("GET", member, testing::GoogleErrorReply(404, "NOT_FOUND", "Resource Not Found"));
  google_.On("DELETE", member, testing::GoogleErrorReply(404, "NOT_FOUND", "Resource Not Found"));

  base::Result<Found<GroupMember>> m =
      LookupMember(nullptr, client_, "acme", "g@acme.example", "a@acme.example");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE(m->second);

  base::Result<void> removed =
      RemoveMember(nullptr, client_, "acme", "g@acme.example", "a@acme.example");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(IsNotFound(removed.error()));
  EXPECT_TRUE(base::Is(removed.error(), ErrProviderRefused()));

  // No reply is registered for this licence path, so the case relies on the fake's answer to an
  // unknown target being read as absent.
  base::Result<Found<Assignment>> held =
      UserLicense(nullptr, client_, "acme", license_, "a@acme.example");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(held->second);
  EXPECT_EQ(google_.Requests().back().Target(),
            "/apps/licensing/v1/product/Google-Apps/sku/1010020027/user/a@acme.example");
}

TEST_F(DirectoryOpsTest, ABlankKeySendsNothingAndASlashIsEscaped) {
  // Two spaces count as blank, so the key is trimmed before it is tested.
  base::Result<Found<WorkspaceUser>> u = LookupUser(nullptr, client_, "acme", "  ");
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrBadRequest()));
  base::Result<Found<DirectoryGroup>> g = LookupGroup(nullptr, client_, "acme", "");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(),
            "surface: the provisioning request is not usable: a group surface needs the group's "
            "email address");
  // This covers both lookups above and has to come before the next one, which does send a request.
  EXPECT_TRUE(google_.Requests().empty());

  // The slash inside the key must travel as %2F. Left bare, "a/b@x" would become two path segments
  // and address a different resource, and this reply would not be found.
  google_.On("GET", "/admin/directory/v1/users/a%2Fb@x", testing::Json(200, R"({"id":"1"})"));
  base::Result<Found<WorkspaceUser>> slash = LookupUser(nullptr, client_, "acme", "a/b@x");
  ASSERT_TRUE(slash) << slash.error().Message();
  EXPECT_TRUE(slash->second);
}

TEST_F(DirectoryOpsTest, FindOrgUnitMatchesPathsWithoutTrailingSlashesOrCase) {
  // Two of these units are equal once case and trailing slashes are ignored, which lets the table
  // show that the first in reply order wins: "/Agents/" gives "first", not "second". The unit with
  // an empty path stands for the root, because "/" without its trailing slash is also empty.
  google_.On("GET", kOrgUnits, testing::Json(200, R"({"organizationUnits":[
                 {"orgUnitPath":"/Sales","name":"Sales"},
                 {"orgUnitPath":"/agents","name":"first"},
                 {"orgUnitPath":"/AGENTS/","name":"second"},
                 {"orgUnitPath":"","name":"root"}]})"));
  struct Case {
    std::string want;
    bool found;
    std::string name;
  };
  const Case cases[] = {
      {"/Agents/", true, "first"},
      {" /sales ", true, "Sales"},
      {"/", true, "root"},
      {"/Nowhere", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<Found<OrgUnit>> u = FindOrgUnit(nullptr, client_, "acme", "C1", c.want);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->second, c.found);
    // When nothing matches, the first member is still there but default built, so its name is
    // empty.
    EXPECT_EQ(u->first.name, c.name);
  }
  // Registering the same method and target again replaces the earlier reply. A body with no
  // organizationUnits key is read as an empty list and not as a failure.
  google_.On("GET", kOrgUnits, testing::Json(200, "{}"));
  base::Result<Found<OrgUnit>> empty = FindOrgUnit(nullptr, client_, "acme", "C1", "/Agents");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->second);
}

TEST(LicenseTest, ParsesTheLicensingAPIsOwnKey) {
  struct Case {
    std::string raw;
    bool ok;
    std::string product;
    std::string sku;
  };
  // The split is at the first slash, so "a/b/c" gives product "a" and SKU "b/c". Both halves are
  // trimmed and neither may be blank, which is why " / " fails although it holds a slash.
  const Case cases[] = {
      {"Google-Apps/Google-Apps-For-Business", true, "Google-Apps", "Google-Apps-For-Business"},
      {"  Google-Apps / 1010020027 ", true, "Google-Apps", "1010020027"},
      {"a/b/c", true, "a", "b/c"},
      {"Google-Apps/", false, "", ""},
      {"/sku", false, "", ""},
      {"Google-Apps", false, "", ""},
      {" / ", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<License> l = ParseLicense(c.raw);
    ASSERT_EQ(static_cast<bool>(l), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(l.error(), ErrBadRequest()));
      // The message quotes the input as it was given, before trimming, so users see exactly what
      // they typed.
      EXPECT_EQ(l.error().Message(),
                Sprintf("surface: the provisioning request is not usable: licence %q is not a "
                        "Workspace SKU; spell it productId/skuId, for example "
                        "Google-Apps/Google-Apps-For-Business (the Enterprise License Manager "
                        "API's own key)",
                        c.raw));
      // A failed Result holds no License, so the field checks below must not be reached.
      continue;
    }
    EXPECT_EQ(l->product_id, c.product);
    EXPECT_EQ(l->sku_id, c.sku);
    // Parsing leaves the display name empty; CheckLicense can fill it later from the inventory.
    EXPECT_EQ(l->sku_name, "");
  }
}

// A label is the trimmed name followed by the key in brackets, and it shrinks when a part is
// blank: no name leaves "P/S", no key leaves the name alone, and neither leaves the bare "/".
TEST(LicenseTest, Labels) {
  const License plain{"P", "S", ""};
  const License named{"P", "S", " Business Starter "};
  const License empty{"", "", ""};
  EXPECT_EQ(plain.Label(""), "P/S");
  EXPECT_EQ(plain.Label(" Starter "), "Starter (P/S)");
  EXPECT_EQ(named.Label(""), "Business Starter (P/S)");
  EXPECT_EQ(empty.Label("Starter"), "Starter");
  EXPECT_EQ(empty.Label(""), "/");
  // Text that does not parse as a key is returned trimmed, and the name passed with it is dropped.
  EXPECT_EQ(LicenceLabel("not a sku ", "x"), "not a sku");
}

// Sixteen assignments are added but one repeats "sku-00", so there are 15 distinct names. Twelve
// are printed and 15 - 12 = 3 are counted; counting before removing duplicates would give 4.
TEST(LicenseTest, HeldLabelListsTwelveNamesThenCounts) {
  LicenseCheck check;
  for (int i = 0; i < 15; ++i) {
    check.assigned.push_back(Assignment{.sku_name = Sprintf("sku-%02d", i)});
  }
  check.assigned.push_back(Assignment{.sku_name = "sku-00"});
  EXPECT_EQ(check.HeldLabel(),
            "sku-00, sku-01, sku-02, sku-03, sku-04, sku-05, sku-06, sku-07, sku-08, sku-09, "
            "sku-10, sku-11, and 3 more");
  LicenseCheck blank;
  // An assignment with neither a usable name nor a usable id adds nothing to the list.
  blank.assigned = {Assignment{.sku_id = " "}, Assignment{}};
  EXPECT_EQ(blank.HeldLabel(), "nothing");
  LicenseCheck ids;
  // A blank name falls back to the SKU id, and the output is sorted, so "z" then "a" becomes "a,
  // z".
  ids.assigned = {Assignment{.sku_id = "z"}, Assignment{.sku_id = "a", .sku_name = " "}};
  EXPECT_EQ(ids.HeldLabel(), "a, z");
}

TEST_F(DirectoryOpsTest, CheckLicenseWithoutACustomerSendsNothingAndFailsClosed) {
  // Lacking a customer id is not an error of the call. The Result is good, with readable and owned
  // both false, so a caller has to look at those fields or at Refusal and cannot rely on the
  // Result alone.
  base::Result<LicenseCheck> check = CheckLicense(nullptr, client_, "acme", " ", license_, "");
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_FALSE(check->readable);
  EXPECT_FALSE(check->owned);
  EXPECT_TRUE(google_.Requests().empty());
  EXPECT_EQ(check->Refusal("acme"),
            "the plan cannot check that tenant acme owns Google-Apps/1010020027, so it fails "
            "closed: no Workspace account id is available, and the licence inventory is keyed by "
            "it (--spec customer_id). Supply what the check needs -- --spec customer_id=<the "
            "Workspace account id, for example C0123abcd>, --spec "
            "scopes=https://www.googleapis.com/auth/apps.licensing and --spec "
            "license=Google-Apps/1010020027 -- and re-plan");
  const Precondition p = check->Precondition("acme");
  EXPECT_FALSE(p.satisfied);
  EXPECT_TRUE(p.required);
  EXPECT_EQ(p.kind, "license");
}

TEST_F(DirectoryOpsTest, CheckLicenseFindsTheSKUInAnyCase) {
  // The padded id matches after trimming, and the first match supplies the name, so "Business
  // Starter" is taken over "Second".
  google_.On("GET", kAssigned, testing::Json(200, R"({"items":[
      {"productId":"Google-Apps","skuId":"other","skuName":"Other"},
      {"productId":"Google-Apps","skuId":" 1010020027 ","skuName":"Business Starter"},
      {"productId":"Google-Apps","skuId":"1010020027","skuName":"Second"}]})"));
  base::Result<LicenseCheck> check = CheckLicense(nullptr, client_, "acme", "C1", license_, "");
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->readable);
  EXPECT_TRUE(check->owned);
  EXPECT_EQ(check->license.sku_name, "Business Starter");
  // An empty refusal means that the check has no objection.
  EXPECT_EQ(check->Refusal("acme"), "");
  EXPECT_EQ(check->Precondition("acme").detail,
            "tenant acme has an account holding Business Starter (Google-Apps/1010020027)");

  // A licence that has its own name keeps it.
  const License named{"Google-Apps", "1010020027", "Mine"};
  base::Result<LicenseCheck> kept = CheckLicense(nullptr, client_, "acme", "C1", named, "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->license.sku_name, "Mine");

  const License absent{"Google-Apps", "nope", ""};
  base::Result<LicenseCheck> missing = CheckLicense(nullptr, client_, "acme", "C1", absent, "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->owned);
  // The inventory was read here, so the text says the licence is not held, in contrast to the text
  // for a check that could not be made. The held names are sorted and not in reply order, which
  // began with "Other".
  EXPECT_EQ(missing->Refusal("acme"),
            "tenant acme does not hold Google-Apps/nope; buy the licence (or assign a seat) before "
            "planning this surface. The tenant's accounts currently hold for product Google-Apps: "
            "Business Starter, Other, Second");
}

TEST_F(DirectoryOpsTest, CheckLicenseReadsARefusalAsUnreadableAndFailsOnTheRest) {
  struct Case {
    std::string name;
    testing::Reply reply;
    bool want_error;
  };
  // A 403 means the inventory may not be read, so it becomes a good Result with readable false and
  // a reason in why. The other two statuses tell nothing about ownership and come back as errors.
  const Case cases[] = {
      {"403", testing::GoogleErrorReply(403, "PERMISSION_DENIED", "Not Authorized"), false},
      {"404", testing::GoogleErrorReply(404, "NOT_FOUND", "no product"), true},
      {"503", testing::Status(503), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kAssigned, c.reply);
    base::Result<LicenseCheck> check = CheckLicense(nullptr, client_, "acme", "C1", license_, "");
    ASSERT_EQ(!check, c.want_error);
    if (c.want_error) continue;
    EXPECT_FALSE(check->readable);
    // The reason names the path without its customerId query.
    EXPECT_EQ(check->why,
              "google: GET /apps/licensing/v1/product/Google-Apps/users answered 403 "
              "PERMISSION_DENIED: Not Authorized");
    EXPECT_NE(check->Precondition("acme").detail.find("could not read the tenant's licence"),
              std::string::npos);
  }
}

TEST_F(DirectoryOpsTest, ChatMembershipsFollowPageTokens) {
  // The first page hands out the token "tok 2", which must be query-encoded as "tok+2" in the next
  // request. The second page's token is two spaces; a blank token ends the walk.
  const std::string first = "/v1/spaces/AAA/members?useAdminAccess=true&showInvited=true";
  google_.On("GET", first,
             testing::Paged("memberships",
                            {R"({"name":"spaces/AAA/members/1","role":"ROLE_MEMBER"})"}, "tok 2"));
  google_.On("GET", "/v1/spaces/AAA/members?pageToken=tok+2&showInvited=true&useAdminAccess=true",
             testing::Paged("memberships", {R"({"name":"spaces/AAA/members/2"})"}, "  "));
  // The padded full name here and the bare "AAA" further down both lead to the space's same path.
  base::Result<std::vector<ChatMembership>> all =
      ListMemberships(nullptr, client_, "acme", " spaces/AAA ");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].name, "spaces/AAA/members/2");

  // A failure on a later page returns the error and nothing gathered.
  google_.On("GET", "/v1/spaces/AAA/members?pageToken=tok+2&showInvited=true&useAdminAccess=true",
             testing::GoogleErrorReply(403, "PERMISSION_DENIED", "no"));
  base::Result<std::vector<ChatMembership>> failed =
      ListMemberships(nullptr, client_, "acme", "AAA");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrProviderRefused()));
}

TEST_F(DirectoryOpsTest, OneChatMemberIsReadUnderItsResourceName) {
  struct Case {
    std::string member;
    std::string target;
  };
  // The member becomes one escaped path segment. A bare address gets the "users/" prefix, while an
  // id that already has it is left alone. That test is case-sensitive, so "Users/123" is prefixed
  // again and sent as "users%2FUsers%2F123".
  const Case cases[] = {
      {"users/123", "/v1/spaces/AAA/members/users%2F123?useAdminAccess=true"},
      {"a@acme.example", "/v1/spaces/AAA/members/users%2Fa@acme.example?useAdminAccess=true"},
      {"Users/123", "/v1/spaces/AAA/members/users%2FUsers%2F123?useAdminAccess=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    google_.On("GET", c.target, testing::Json(200, R"({"member":{"name":"users/123"}})"));
    base::Result<Found<ChatMembership>> m =
        GetChatMembership(nullptr, client_, "acme", "spaces/AAA", c.member);
    ASSERT_TRUE(m) << m.error().Message();
    // A wrongly built target would miss the registered reply, so this also checks the path.
    EXPECT_TRUE(m->second);
  }
  // A 200 whose body names no member is treated as not found, so a success status alone does not
  // prove a membership.
  google_.On("GET", "/v1/spaces/AAA/members/users%2Fnone?useAdminAccess=true",
             testing::Json(200, R"({"role":"ROLE_MEMBER"})"));
  base::Result<Found<ChatMembership>> nameless =
      GetChatMembership(nullptr, client_, "acme", "AAA", "none");
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(nameless->second);
  base::Result<Found<ChatMembership>> missing =
      GetChatMembership(nullptr, client_, "acme", "AAA", "users/999");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->second);
}

}  // namespace
}  // namespace tevu::surface::google
