/*
 * Runs a Desktop against an in-memory Graph and checks both what it returns and which requests it
 * sent. Two table tests call the assignment classifiers directly; the rest go through a fixture
 * that registers canned replies, builds a plan and passes it, sometimes edited, to Apply, or hands
 * a recorded surface to Revoke or InspectDetail. The fake logs its requests for as long as it
 * lives, so tests that reuse the fixture's graph compare counts taken before and after a call,
 * while some tables build a fresh graph for each case. Error texts are compared in full, so
 * rewording a message in the adapter means editing it here too.
 */
#include "internal/surface/microsoft/desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/surface/desktops/desktops.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::text::Sprintf;
using Texts = std::vector<std::string>;

constexpr std::string_view kAgent = "agent@contoso.com";
constexpr std::string_view kSkus = "/v1.0/subscribedSkus";
// The query is part of the key under which a reply is registered: the tests give the plain Cloud
// PC path and the same path with "?$skiptoken=2" different answers. A change to the fields the
// adapter selects has to be repeated in this constant.
constexpr std::string_view kPolicy =
    "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/pol-1?$select=id,displayName";
constexpr std::string_view kAssignments =
    "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/pol-1/assignments";
constexpr std::string_view kAssign =
    "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/pol-1/assign";
constexpr std::string_view kCloudPCs = "/v1.0/deviceManagement/virtualEndpoint/cloudPCs";
// The principal sits in the path percent-encoded, so the "@" of kAgent appears as %40. Adding a
// member uses the fixed $ref path below instead and names the principal in the body.
constexpr std::string_view kMember = "/v1.0/groups/grp-1/members/agent%40contoso.com";
constexpr std::string_view kAddMember = "/v1.0/groups/grp-1/members/$ref";
// The type as Graph reports it on a read, with a leading "#". The body that Apply writes carries
// the same name without the "#", as the expected POST in ApplyJoinsTheGroupAndAssignsThePolicy
// shows.
constexpr std::string_view kGroupType = "#microsoft.graph.cloudPcManagementGroupAssignmentTarget";

// One element of an assignments page. An empty group gives "groupId":"", the form the tests use
// for targets that name no group, such as all licensed users.
std::string Assignment(std::string_view type, std::string_view group) {
  return Sprintf(R"({"id":"as-%s","target":{"@odata.type":%q,"groupId":%q}})", group, type, group);
}

// One element of a Cloud PC page. The id is used twice, so "pc-1" gets the display name
// "CPC-pc-1". upn and user_id are separate because the adapter accepts the principal in either
// field, and tests leave one empty to show which one matched. The dates and the plan name are
// fixed; the Inspect tests find the plan name and the grace period end in the detail text.
std::string PC(std::string_view id, std::string_view upn, std::string_view user_id,
               std::string_view status) {
  return Sprintf(
      R"({"id":%q,"displayName":"CPC-%s","userPrincipalName":%q,"userId":%q,"status":%q,)"
      R"("servicePlanName":"Cloud PC Enterprise 2vCPU","provisionedDateTime":"2026-01-02T03:04:05Z",)"
      R"("gracePeriodEndDateTime":"2026-02-01T00:00:00Z"})",
      id, id, upn, user_id, status);
}

Texts Strings(const base::List<std::string>& l) { return Texts(l.begin(), l.end()); }

// The base class needs the leading "::" because plain "testing" inside this namespace means the
// Graph fakes, not GoogleTest. The same lookup is why the golden helper is called as
// surface::testing.
class DesktopTest : public ::testing::Test {
 protected:
  // Registers the starting tenant: three subscriptions, an existing policy with no assignments, a
  // principal who is not yet a member, and no Cloud PCs. Against these replies a plan for
  // FullSpec() meets its preconditions. A test changes one fact by calling On again for the same
  // method and target, which replaces the reply.
  DesktopTest() {
    client_.doer = &doer_;
    graph_.On("GET", kSkus, testing::Json(200, R"({"value":[
                {"skuId":"s1","skuPartNumber":"SPE_E3"},{"skuId":"s2","skuPartNumber":"INTUNE_A"},
                {"skuId":"s3","skuPartNumber":"CPC_E_2C_8GB"}]})"));
    graph_.On("GET", kPolicy, testing::Json(200, R"({"id":"pol-1","displayName":"Agents"})"));
    graph_.On("GET", kAssignments, testing::Page({}));
    graph_.On("GET", kMember, testing::GraphErrorReply(404, "Request_ResourceNotFound", "gone"));
    graph_.On("POST", kAddMember, testing::Status(204));
    graph_.On("POST", kAssign, testing::Status(204));
    graph_.On("GET", kCloudPCs, testing::Page({}));
  }

  // The license_skus value is untidy on purpose of the parser: it has outer spaces, an empty entry
  // between two commas and a lower-case part number. It has to come out as spe_e3, INTUNE_A and
  // CPC_E_2C_8GB, with the given spelling kept, and spe_e3 has to match the tenant's SPE_E3. The
  // SKU name is in mixed case for the same reason.
  static Spec FullSpec() {
    return Spec{{"policy_id", "pol-1"},
                {"group_id", "grp-1"},
                {"sku", "Windows_365_Enterprise"},
                {"license_skus", " spe_e3, INTUNE_A ,, CPC_E_2C_8GB "}};
  }

  ProvisioningRequest Req(Spec spec = FullSpec()) const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "desk-1";
    r.kind = kKindDesktop;
    r.provider = "desktop";
    r.owner = "ops@acme.example";
    r.principal = std::string(kAgent);
    r.spec = std::move(spec);
    return r;
  }

  // Uses EXPECT rather than ASSERT because a fatal GoogleTest assertion can only stand in a
  // function returning void. After a failed plan the caller therefore carries on with an empty
  // one, and later failures in that test may only be a consequence. It always plans through the
  // fixture's own graph, also in tests that apply against another.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = desktop_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  Surface SurfaceOf(Spec spec, std::string_view provider_ref = "") const {
    Surface s;
    s.surface_id = "desk-1";
    s.tenant_id = "acme";
    s.kind = kKindDesktop;
    s.provider = "desktop";
    s.provider_ref = std::string(provider_ref);
    s.spec = std::move(spec);
    return s;
  }

  // The logged requests other than GET, in the order sent, each as "METHOD target body". An empty
  // list shows that a call only read. The log covers the whole test so far, including writes made
  // by earlier calls.
  Texts Writes() const {
    Texts out;
    for (const testing::Received& r : graph_.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.Target() + " " + r.body);
    }
    return out;
  }

  // Flattens each step to "id object performed detail|provider_ref" so that a whole result can be
  // compared at once. With no detail and no reference a row ends in " |", as in
  // "desktop/add-group-member grp-1 true |".
  static Texts StepsOf(const Result& r) {
    Texts out;
    for (const StepResult& s : r.steps) {
      out.push_back(
          Sprintf("%s %s %t %s|%s", s.step_id, s.object, s.performed, s.detail, s.provider_ref));
    }
    return out;
  }

  // Declaration order matters: http_ refers to graph_, doer_ to http_, client_ to source_ and
  // desktop_ to client_. Members are built from top to bottom and destroyed in reverse, so each is
  // there while another points to it. The constructor body runs after all of them exist, which is
  // why it can still set client_.doer.
  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  Client client_{.credentials = &source_};
  Desktop desktop_{&client_};
};

TEST(AssignmentTargetKindTest, Classifies) {
  struct Case {
    std::string type;
    std::string group;
    std::string want;
  };
  // The rows fix the order of the tests on a target. An exclusion stays an exclusion although it
  // names a group, and allDevices stays global although it has grp-9. allUsersTarget is global
  // only without a group id; with grp-9 it is a group. An empty type with a group id also counts
  // as a group, and a type that is not known and has a blank group is unsupported. Outer spaces
  // and letter case in the type make no difference.
  const Case cases[] = {
      {"#microsoft.graph.exclusionGroupAssignmentTarget", "grp-1", "exclusion"},
      {" #Microsoft.Graph.AllLicensedUsersAssignmentTarget ", "", "global"},
      {"#microsoft.graph.allDevicesAssignmentTarget", "grp-9", "global"},
      {"#microsoft.graph.allUsersTarget", "", "global"},
      {"#microsoft.graph.allUsersTarget", "grp-9", "group"},
      {std::string(kGroupType), " grp-9 ", "group"},
      {"", "grp-9", "group"},
      {"#microsoft.graph.somethingElse", "  ", "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.group);
    // The doubled braces fill the nested target, which holds the type and the group id.
    internal_microsoft::PolicyAssignment a{{c.type, c.group}};
    EXPECT_EQ(internal_microsoft::AssignmentTargetKind(a), c.want);
  }
}

TEST(ForeignAssignmentsTest, ListsWhatIsNotThisGroupSorted) {
  using internal_microsoft::PolicyAssignment;
  const std::string group(kGroupType);
  struct Case {
    std::string name;
    std::vector<PolicyAssignment> list;
    Texts want;
  };
  // A foreign group is listed by its id and other targets by their kind, all sorted together, so
  // groups b and a plus all users give a, b, global. Ids are compared without regard to case or
  // outer spaces, which makes " GRP-1 " the same group as grp-1. An exclusion counts as foreign
  // even when it names this group, since it does not assign the policy to it.
  const Case cases[] = {
      {"groups and all users",
       {{{group, "b"}},
        {{"#microsoft.graph.allLicensedUsersAssignmentTarget", ""}},
        {{group, "a"}}},
       {"a", "b", "global"}},
      {"only this group, in other case", {{{group, " GRP-1 "}}, {{group, "grp-1"}}}, {}},
      {"an exclusion of this group",
       {{{"#microsoft.graph.exclusionGroupAssignmentTarget", "grp-1"}}},
       {"exclusion"}},
      {"unsupported", {{{"#microsoft.graph.x", ""}}}, {"unsupported"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal_microsoft::ForeignAssignments(c.list, "grp-1"), c.want);
  }
}

TEST_F(DesktopTest, PlansAreFixedInGoldenFiles) {
  // Part numbers declared and owned: nothing refused.
  ProvisioningPlan plan = MustPlan(Req());
  surface::testing::ExpectGoldenPlan(plan, "desktop_plan.json");
  EXPECT_TRUE(plan.Refused());
  // The four licence names of the SKU come first, then the three declared part numbers as the spec
  // spelled them, after trimming and dropping the empty entry.
  EXPECT_EQ(Strings(plan.licenses),
            (Texts{"Windows E3", "Intune", "Microsoft Entra ID P1", "Windows 365 Enterprise",
                   "spe_e3", "INTUNE_A", "CPC_E_2C_8GB"}));
  // Two preconditions suffice while the policy assigns nothing foreign: the subscriptions and the
  // policy. The third, about other groups, is added only when there are some, as the last plan in
  // this test shows.
  ASSERT_EQ(plan.preconditions.size(), 2u);
  EXPECT_EQ(plan.preconditions[0].name, "spe_e3, INTUNE_A, CPC_E_2C_8GB");
  EXPECT_EQ(plan.preconditions[0].detail,
            "tenant acme is subscribed to every skuPartNumber this SKU requires");
  EXPECT_EQ(plan.preconditions[1].detail, "provisioning policy \"Agents\" exists");
  // Indexes into the plan's five steps differ by one from those of an applied result, which
  // reports four: adding the member is steps[2] here and row 1 in StepsOf.
  ASSERT_EQ(plan.steps.size(), 5u);
  // The keys are made from the tenant and the objects the step touches, not from the surface id.
  // Planning desk-1 again gives the same keys, and changing the group changes both the member key
  // and the assign key.
  EXPECT_EQ(plan.steps[2].idempotency_key, "member:acme:grp-1:agent@contoso.com");
  EXPECT_EQ(plan.steps[2].detail, "add agent@contoso.com to Entra group grp-1");
  EXPECT_EQ(plan.steps[3].idempotency_key, "assign:acme:pol-1:grp-1");
  EXPECT_EQ(plan.steps[4].idempotency_key, "cloudpc:acme:agent@contoso.com");
  EXPECT_EQ(plan.plan_id, PlanID("acme", "desk-1", "desktop"));

  // A built-in SKU without "license_skus" (or with nothing but commas) is
  // refused until the tenant's part numbers are named.
  for (const std::string& skus : {std::string(), std::string(" , ,")}) {
    SCOPED_TRACE("license_skus=" + skus);
    Spec spec{{"policy_id", "pol-1"}, {"group_id", "grp-1"}, {"sku", "windows_365_flex"}};
    // The first round leaves the key out of the spec, the second sets it to separators only. Both
    // must end in the same refusal text, so a list that parses to nothing is treated like one that
    // was not given.
    if (!skus.empty()) spec["license_skus"] = skus;
    plan = MustPlan(Req(spec));
    if (skus.empty()) surface::testing::ExpectGoldenPlan(plan, "desktop_undeclared_plan.json");
    EXPECT_FALSE(plan.Refused());
    EXPECT_EQ(plan.preconditions[0].name,
              "Windows E3, Intune, Microsoft Entra ID P1, Windows 365 Flex");
    EXPECT_FALSE(plan.preconditions[0].satisfied);
    EXPECT_EQ(Strings(plan.refusals),
              Texts{"declare the tenant's skuPartNumbers for SKU windows_365_flex (spec "
                    "license_skus, read them from GET /v1.0/subscribedSkus) so the plan can check "
                    "Windows E3, Intune, Microsoft Entra ID P1, Windows 365 Flex"});
    EXPECT_EQ(Strings(plan.licenses),
              (Texts{"Windows E3", "Intune", "Microsoft Entra ID P1", "Windows 365 Flex"}));
    // Zero here means that no cost was declared, which the first note spells out. The SKU
    // registered in PlanFailures declares 41.5 and gets no such note.
    EXPECT_EQ(plan.monthly_cost_usd, 0);
    EXPECT_EQ(Strings(plan.notes)[0],
              "no monthly cost is declared for this SKU; set it from your agreement, because TEVU "
              "does not read vendor price lists");
    EXPECT_EQ(Strings(plan.notes)[1],
              "licence requirement read from https://learn.microsoft.com/windows-365/enterprise/"
              "requirements, licensing requirements");
  }

  // A missing subscription, no policy, and a policy that assigns others.
  graph_.On("GET", kPolicy, testing::GraphErrorReply(404, "NotFound", "no policy"));
  // The policy is answered with 404 and its assignments are still served, so one plan can report
  // both problems. GRP-1 is the requested group in other letter case and must be missing from the
  // foreign list.
  graph_.On("GET", kAssignments,
            testing::Page({Assignment(kGroupType, "b"), Assignment(kGroupType, "GRP-1"),
                           Assignment("#microsoft.graph.allLicensedUsersAssignmentTarget", ""),
                           Assignment(kGroupType, "a")}));
  // Four things are wrong at once: the spec names another principal, W365_FLEX is not owned, the
  // policy is gone and it assigns others. Plan has to gather them all, in that order, instead of
  // stopping at the first. SPE_E3 is owned, so only W365_FLEX is named as missing.
  Spec spec = FullSpec();
  spec["license_skus"] = "SPE_E3,W365_FLEX";
  spec["principal"] = "other@contoso.com";
  plan = MustPlan(Req(spec));
  surface::testing::ExpectGoldenPlan(plan, "desktop_refused_plan.json");
  EXPECT_EQ(Strings(plan.refusals),
            (Texts{"spec principal \"other@contoso.com\" disagrees with plan principal "
                   "\"agent@contoso.com\"",
                   "SKU windows_365_enterprise requires Windows E3, Intune, Microsoft Entra ID P1, "
                   "Windows 365 Enterprise; tenant acme is missing the subscription(s) W365_FLEX. "
                   "The tenant currently owns: CPC_E_2C_8GB, INTUNE_A, SPE_E3",
                   "provisioning policy pol-1 does not exist in tenant acme; create it (with the "
                   "image and the join type you want) before planning this desktop",
                   "policy pol-1 already assigns other groups (a, b, global) and the assign action "
                   "replaces the whole list; this adapter will not silently remove another team's "
                   "desktops. Use a policy dedicated to agents, or assign group grp-1 to it "
                   "yourself"}));
  ASSERT_EQ(plan.preconditions.size(), 3u);
  EXPECT_EQ(plan.preconditions[0].name, "W365_FLEX");
  // Of the four assignments on the page GRP-1 drops out, which leaves the count of 3: groups a and
  // b and the global target.
  EXPECT_EQ(plan.preconditions[2].detail,
            "policy pol-1 already assigns 3 other group(s): a, b, global");
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DesktopTest, PlanFailures) {
  struct Case {
    std::string name;
    Spec spec;
    const base::Error& sentinel;
    std::string want;
  };
  const Case cases[] = {
      {"an unknown SKU",
       {{"policy_id", "p"}, {"group_id", "g"}, {"sku", "windows_365_business"}},
       desktops::ErrUnknownSKU(),
       "desktops: unknown desktop SKU: SKU \"windows_365_business\" is not in this deployment's "
       "catalogue (known: windows_365_enterprise, windows_365_flex); register it with its licence "
       "requirements rather than guessing"},
      {"no group",
       {{"policy_id", "p"}, {"sku", "windows_365_flex"}},
       ErrBadRequest(),
       "surface: the provisioning request is not usable: surface \"desk-1\" names no "
       "\"group_id\"; a Microsoft plan cannot be built without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ProvisioningPlan> plan = desktop_.Plan(nullptr, Req(c.spec));
    ASSERT_FALSE(plan);
    EXPECT_TRUE(base::Is(plan.error(), c.sentinel));
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  // Both errors come from the request alone, so they must be found before the first read.
  EXPECT_TRUE(graph_.Requests().empty());

  // The inventory is read even when nothing can be checked against it.
  graph_.On("GET", kSkus, testing::GraphErrorReply(403, "Forbidden", "no"));
  base::Result<ProvisioningPlan> plan = desktop_.Plan(
      nullptr, Req({{"policy_id", "pol-1"}, {"group_id", "grp-1"}, {"sku", "windows_365_flex"}}));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(base::Is(plan.error(), ErrProviderRefused()));

  // A registered SKU with its own part numbers and cost.
  desktops::Catalogue cat = desktops::NewCatalogue();
  // The SKU brings its own part numbers, so the request below needs no license_skus. It is
  // registered as agents_small and asked for as AGENTS_SMALL, which shows that the lookup ignores
  // case.
  cat.Register(desktops::SKU{.name = "agents_small",
                             .licenses = {"Windows 365 Enterprise 2vCPU"},
                             .sku_part_numbers = {"CPC_E_2C_8GB"},
                             .declared_monthly_cost_usd = 41.5});
  graph_.On("GET", kSkus, testing::Json(200, R"({"value":[{"skuPartNumber":"CPC_E_2C_8GB"}]})"));
  Desktop mine{&client_};
  // The catalogue is only pointed to, so cat has to outlive mine. Setting it replaces the fresh
  // built-in one; the built-in SKUs are still listed at the end because cat started from
  // NewCatalogue().
  mine.catalogue = &cat;
  base::Result<ProvisioningPlan> own = mine.Plan(
      nullptr, Req({{"policy_id", "pol-1"}, {"group_id", "grp-1"}, {"sku", "AGENTS_SMALL"}}));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(own->Refused());
  EXPECT_EQ(own->monthly_cost_usd, 41.5);
  EXPECT_TRUE(Strings(own->notes)[0].starts_with("Windows 365 provisions"));
  std::vector<std::string> names;
  for (const desktops::SKU& s : mine.ListSKUs()) names.push_back(s.name);
  EXPECT_EQ(names, (Texts{"agents_small", "windows_365_enterprise", "windows_365_flex"}));
}

TEST_F(DesktopTest, ApplyJoinsTheGroupAndAssignsThePolicy) {
  const ProvisioningPlan plan = MustPlan(Req());
  // One reply for each read Apply makes: the guard before any write, the second look right before
  // the assign, and the check after it. Only the last shows grp-1. Were it already in the second,
  // nothing would be assigned, and were it missing from the third, Apply would fail.
  graph_.On(
      "GET", kAssignments,
      {testing::Page({}), testing::Page({}), testing::Page({Assignment(kGroupType, "grp-1")})});
  // The first page holds only someone else's Cloud PC, so pc-1 is found only if the next link is
  // followed. There the principal name is empty and the match comes from userId, in other letter
  // case.
  graph_.On("GET", kCloudPCs,
            testing::Page({PC("pc-other", "other@contoso.com", "u-2", "provisioned")},
                          "https://graph.microsoft.com/v1.0/deviceManagement/virtualEndpoint/"
                          "cloudPCs?$skiptoken=2"));
  graph_.On("GET", std::string(kCloudPCs) + "?$skiptoken=2",
            testing::Page({PC("pc-1", "", "AGENT@contoso.com", "provisioning")}));
  base::Result<Result> res = desktop_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Validate());
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "pc-1");
  EXPECT_EQ(res->detail, "assigned policy pol-1 to group grp-1 for agent@contoso.com");
  EXPECT_EQ(StepsOf(*res),
            (Texts{"desktop/verify-licenses licenses false the tenant owns every required "
                   "subscription|",
                   "desktop/add-group-member grp-1 true |", "desktop/assign-policy pol-1 true |",
                   "desktop/verify-cloudpc agent@contoso.com false Cloud PC CPC-pc-1 is "
                   "provisioning|pc-1"}));
  // The member is added before the policy is assigned. The member reference is a full URL with the
  // principal percent-encoded inside it, and the assignment list holds this one group.
  EXPECT_EQ(Writes(),
            (Texts{"POST " + std::string(kAddMember) +
                       R"( {"@odata.id":"https://graph.microsoft.com/v1.0/directoryObjects/)"
                       R"(agent%40contoso.com"})",
                   "POST " + std::string(kAssign) +
                       R"( {"assignments":[{"target":{"@odata.type":"microsoft.graph.)"
                       R"(cloudPcManagementGroupAssignmentTarget","groupId":"grp-1"}}]})"}));
  EXPECT_EQ(graph_.Count("GET", kAssignments), 4u);  // the plan's read, then three

  // Run again: everything is in place, in other letter case too.
  graph_.On("GET", kMember, testing::Json(200, R"({"id":"agent-obj"})"));
  graph_.On("GET", kAssignments, testing::Page({Assignment(kGroupType, " GRP-1 ")}));
  // The log still holds the two writes of the first Apply, so the second run is measured against
  // this count rather than against zero.
  const size_t writes = Writes().size();
  res = desktop_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  EXPECT_EQ(res->detail, "Cloud PC pc-1 already satisfied this plan; nothing was created");
  EXPECT_EQ(StepsOf(*res)[1],
            "desktop/add-group-member grp-1 false the principal is already a member|");
  EXPECT_EQ(StepsOf(*res)[2],
            "desktop/assign-policy pol-1 false the policy already assigns this group|");
  EXPECT_EQ(Writes().size(), writes);

  // No Cloud PC yet.
  graph_.On("GET", kCloudPCs, testing::Page({}));
  res = desktop_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  EXPECT_EQ(res->provider_ref, "");
  EXPECT_EQ(res->detail,
            "policy pol-1 already assigns group grp-1 and agent@contoso.com is already a member; "
            "the Cloud PC has not appeared yet");
  EXPECT_EQ(StepsOf(*res)[3],
            "desktop/verify-cloudpc agent@contoso.com false no Cloud PC yet; the platform "
            "provisions from the assigned policy and Inspect will report when it appears|");
}

TEST_F(DesktopTest, ApplyAroundTheAssignment) {
  struct Case {
    std::string name;
    std::vector<testing::Reply> assignments;  // first, second, third read
    const base::Error* sentinel;              // null: success
    std::string want;                         // the error, or the assign step row
    Texts want_writes;
  };
  const std::string add = "POST " + std::string(kAddMember);
  const std::string assign = "POST " + std::string(kAssign);
  // The replies in a row answer successive reads of the assignments, so their position decides
  // where the change happens. In the first three rows the group has already been joined when the
  // outcome is decided, so that write is expected even where Apply then fails; nothing is rolled
  // back. The last row is caught by the guard, before any write, though its first page is empty
  // and the foreign target is on the next one.
  const Case cases[] = {
      {"assigned between the guard's read and the second",
       {testing::Page({}), testing::Page({Assignment(kGroupType, "grp-9")})},
       &ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: policy pol-1 was concurrently "
       "assigned to other groups (grp-9) between this adapter's read and its write, and the "
       "assign action replaces the whole list; refusing to remove another team's desktops -- "
       "re-plan against the policy as it stands now",
       {add}},
      {"assigned to this group between the reads",
       {testing::Page({}), testing::Page({Assignment(kGroupType, "grp-1")})},
       nullptr,
       "desktop/assign-policy pol-1 false the policy was concurrently assigned to this group; "
       "nothing was written|",
       {add}},
      {"accepted but not read back",
       {testing::Page({}), testing::Page({}), testing::Page({})},
       &ErrNotApplied(),
       "surface: the provider did not confirm the step: Graph accepted the assign for policy "
       "pol-1 but group grp-1 does not read back on it, so this adapter does not report the "
       "assignment as applied; re-run the apply",
       {add, assign}},
      {"a foreign assignment on a later page",
       {testing::Page({},
                      "https://graph.microsoft.com/v1.0/deviceManagement/virtualEndpoint/"
                      "provisioningPolicies/pol-1/assignments?$skiptoken=2")},
       &ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: policy pol-1 already assigns "
       "other groups (global), and the assign action replaces the whole list; refusing to remove "
       "another team's desktops",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph for each case keeps the replies and the log apart. The plan is still made
    // through the fixture, whose graph has no assignments, so the first reply queued here goes to
    // Apply's guard and not to the plan.
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Desktop desktop{&client};
    graph.On("GET", kSkus, testing::Json(200, R"({"value":[{"skuPartNumber":"X"}]})"));
    graph.On("GET", kPolicy, testing::Json(200, R"({"id":"pol-1"})"));
    graph.On("GET", kAssignments, c.assignments);
    graph.On("GET", std::string(kAssignments) + "?$skiptoken=2",
             testing::Page({Assignment("#microsoft.graph.allDevicesAssignmentTarget", "")}));
    graph.On("POST", kAddMember, testing::Status(204));
    graph.On("POST", kAssign, testing::Status(204));
    graph.On("GET", kCloudPCs, testing::Page({}));
    ProvisioningPlan plan = MustPlan(Req());
    // This tenant owns only "X", so the part numbers from FullSpec() would fail the licence check
    // before the assignments are read. Lower-case "x" also has to match.
    plan.spec["license_skus"] = "x";
    base::Result<Result> res = desktop.Apply(nullptr, plan);
    Texts writes;
    for (const testing::Received& r : graph.Requests()) {
      if (r.method != "GET") writes.push_back(r.method + " " + r.Target());
    }
    EXPECT_EQ(writes, c.want_writes);
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(StepsOf(*res)[2], c.want);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), *c.sentinel));
    EXPECT_EQ(res.error().Message(), c.want);
  }
}

TEST_F(DesktopTest, ApplyRefusesBeforeAnyGraphCall) {
  ProvisioningPlan refused = MustPlan(Req());
  refused.preconditions[0].satisfied = false;
  ProvisioningPlan mailbox = MustPlan(Req());
  mailbox.kind = kKindMailbox;
  ProvisioningPlan dropped = MustPlan(Req());
  // Index 3 is the assign step, the one the expected error names.
  dropped.steps.erase(dropped.steps.begin() + 3);
  ProvisioningPlan foreign = MustPlan(Req());
  foreign.steps.push_back(Step{.id = "teams/add-member"});
  ProvisioningPlan reordered = MustPlan(Req());
  // Order alone does not count as an edit. With the first and last steps swapped the plan passes
  // the step check, and the unknown SKU set below is what stops it. The row thus also shows that
  // the SKU is looked up before any request.
  std::swap(reordered.steps[0], reordered.steps[4]);
  reordered.spec["sku"] = "windows_365_business";
  struct Case {
    std::string name;
    const ProvisioningPlan& plan;
    const base::Error& sentinel;
    std::string want;
  };
  const Case cases[] = {
      {"refused", refused, ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: plan " + refused.plan_id +
           ": spe_e3, INTUNE_A, CPC_E_2C_8GB: tenant acme is subscribed to every skuPartNumber "
           "this SKU requires"},
      {"a mailbox plan", mailbox, ErrBadRequest(),
       "surface: the provisioning request is not usable: the desktop adapter serves the desktop "
       "surface kind, not mailbox"},
      {"a step removed", dropped, ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: plan " + dropped.plan_id +
           " does not carry the \"desktop/assign-policy\" step, so this adapter will not act "
           "outside the plan that was approved; re-plan rather than applying a plan whose steps "
           "were edited"},
      {"a step added", foreign, ErrBadRequest(),
       "surface: the provisioning request is not usable: plan " + foreign.plan_id +
           " names step \"teams/add-member\", which this adapter does not carry"},
      {"steps reordered, SKU unknown", reordered, desktops::ErrUnknownSKU(),
       "desktops: unknown desktop SKU: SKU \"windows_365_business\" is not in this deployment's "
       "catalogue"},
  };
  // Making the five plans has already sent reads, so the test asks for an unchanged count instead
  // of an empty log.
  const size_t before = graph_.Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Result> res = desktop_.Apply(nullptr, c.plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), c.sentinel));
    EXPECT_EQ(res.error().Message(), c.want);
  }
  EXPECT_EQ(graph_.Requests().size(), before);
}

TEST_F(DesktopTest, ApplyLicenceAndPolicyGuards) {
  struct Case {
    std::string name;
    std::string license_skus;
    testing::Reply policy;
    testing::Reply assignments;
    const base::Error& sentinel;
    std::string want;
  };
  // The checks run against the tenant as it is at apply time, not as it was when planned. A part
  // number that is not owned gives ErrNoLicense(), but a list that parses to nothing gives
  // ErrPlanRefused(), because then there is nothing to check.
  const Case cases[] = {
      {"a subscription gone", "SPE_E3, W365_FLEX", testing::Json(200, R"({"id":"pol-1"})"),
       testing::Page({}), desktops::ErrNoLicense(),
       "desktops: the tenant does not own a licence this SKU requires: SKU "
       "windows_365_enterprise requires SPE_E3, W365_FLEX; tenant is missing W365_FLEX, and a "
       "Cloud PC will not provision without them"},
      {"no part numbers", " , ", testing::Json(200, R"({"id":"pol-1"})"), testing::Page({}),
       ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: the plan declares no "
       "skuPartNumbers for SKU windows_365_enterprise, so the licence cannot be checked"},
      {"the policy gone", "SPE_E3", testing::GraphErrorReply(404, "NotFound", ""),
       testing::Page({}), ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: provisioning policy pol-1 does "
       "not exist"},
      {"assigned to all devices", "SPE_E3", testing::Json(200, R"({"id":"pol-1"})"),
       testing::Page({Assignment("#microsoft.graph.allDevicesAssignmentTarget", "")}),
       ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: policy pol-1 already assigns "
       "other groups (global), and the assign action replaces the whole list; refusing to remove "
       "another team's desktops"},
  };
  const ProvisioningPlan base = MustPlan(Req());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningPlan plan = base;
    // Only the spec is changed and the steps stay as planned, so the plan gets past the step check
    // and reaches the guard under test.
    plan.spec["license_skus"] = c.license_skus;
    graph_.On("GET", kPolicy, c.policy);
    graph_.On("GET", kAssignments, c.assignments);
    base::Result<Result> res = desktop_.Apply(nullptr, plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), c.sentinel));
    EXPECT_EQ(res.error().Message(), c.want);
  }
  // No case may leave the principal in the group: the licence, policy and assignment guards all
  // come before the first write.
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DesktopTest, PathsAndTheMemberReferenceEscapeThePrincipal) {
  ProvisioningRequest req = Req();
  // A "/" or "?" left as it is would change the path or begin a query. Encoded, the principal is
  // a%2Fb%3Fc%40x, in the member path as well as in the reference sent in the body.
  req.principal = "a/b?c@x";
  // With the policy already assigned to the group, adding the member is the one write left to
  // make, so it is the first in the log.
  graph_.On("GET", kAssignments, testing::Page({Assignment(kGroupType, "grp-1")}));
  const ProvisioningPlan plan = MustPlan(req);
  base::Result<Result> res = desktop_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  bool read_member = false;
  for (const testing::Received& r : graph_.Requests()) {
    if (r.path == "/v1.0/groups/grp-1/members/a%2Fb%3Fc%40x") read_member = true;
  }
  EXPECT_TRUE(read_member);
  EXPECT_EQ(Writes()[0], "POST " + std::string(kAddMember) +
                             R"( {"@odata.id":"https://graph.microsoft.com/v1.0/directoryObjects/)"
                             R"(a%2Fb%3Fc%40x"})");
}

TEST_F(DesktopTest, Revoke) {
  struct Case {
    std::string name;
    bool member;
    std::vector<std::string> pcs;
    Outcome want_outcome;
    std::string want_ref;
    std::string want_detail;
    Texts want_steps;
    Texts want_writes;
  };
  const std::string remove = "DELETE /v1.0/groups/grp-1/members/agent%40contoso.com/$ref";
  const std::string grace =
      "POST /v1.0/deviceManagement/virtualEndpoint/cloudPCs/pc%2F1/endGracePeriod";
  // Membership and Cloud PC are handled apart. A principal who has left the group gets no DELETE,
  // but the grace period of a remaining Cloud PC is still ended. The id pc/1 is reported as it is
  // and encoded as pc%2F1 in the path. A Cloud PC of another user is ignored, and with none of its
  // own the result keeps the surface's recorded reference, trimmed from " ref-0 " to "ref-0".
  const Case cases[] = {
      {"a member with a Cloud PC",
       true,
       {PC("pc/1", "Agent@Contoso.com", "", "inGracePeriod")},
       Outcome::kRevoked,
       "pc/1",
       "Graph confirmed removal of agent@contoso.com from group grp-1 and ended the grace period "
       "for pc/1",
       {"desktop/remove-group-member grp-1 true |", "desktop/end-grace-period pc/1 true |pc/1"},
       {remove, grace}},
      {"no longer a member, a Cloud PC left",
       false,
       {PC("pc/1", "", " agent@contoso.com ", "inGracePeriod")},
       Outcome::kRevoked,
       "pc/1",
       "Graph confirmed removal of agent@contoso.com from group grp-1 and ended the grace period "
       "for pc/1",
       {"desktop/end-grace-period pc/1 true |pc/1"},
       {grace}},
      {"a member, no Cloud PC",
       true,
       {PC("pc-2", "other@contoso.com", "u-2", "provisioned")},
       Outcome::kRevoked,
       "ref-0",
       "Graph confirmed removal of agent@contoso.com from group grp-1; no Cloud PC remained",
       {"desktop/remove-group-member grp-1 true |"},
       {remove}},
      {"nothing left",
       false,
       {},
       Outcome::kAlreadyGone,
       "ref-0",
       "agent@contoso.com is not in group grp-1 and no Cloud PC remains",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Desktop desktop{&client};
    graph.On("GET", kMember,
             c.member ? testing::Json(200, R"({"id":"x"})")
                      : testing::GraphErrorReply(404, "Request_ResourceNotFound", ""));
    graph.On("DELETE", std::string(kMember) + "/$ref", testing::Status(204));
    graph.On("GET", kCloudPCs, testing::Page(c.pcs));
    graph.On("POST", "/v1.0/deviceManagement/virtualEndpoint/cloudPCs/pc%2F1/endGracePeriod",
             testing::Status(204));
    base::Result<Result> res = desktop.Revoke(
        nullptr,
        SurfaceOf({{"group_id", "grp-1"}, {"principal", " agent@contoso.com "}}, " ref-0 "));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want_outcome);
    // This holds for the last case too: finding neither membership nor Cloud PC is a confirmed end
    // state, although nothing was written and no step is listed.
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->provider_ref, c.want_ref);
    EXPECT_EQ(res->detail, c.want_detail);
    EXPECT_EQ(StepsOf(*res), c.want_steps);
    Texts writes;
    for (const testing::Received& r : graph.Requests()) {
      if (r.method != "GET") writes.push_back(r.method + " " + r.Target());
    }
    EXPECT_EQ(writes, c.want_writes);
  }
}

TEST_F(DesktopTest, RevokeFailures) {
  // The grace period not ended: unconfirmed, with the Cloud PC id and the
  // membership removal made before it.
  graph_.On("GET", kMember, testing::Json(200, R"({"id":"x"})"));
  graph_.On("DELETE", std::string(kMember) + "/$ref", testing::Status(204));
  // An empty first page does not end the search; the Cloud PC is on the page behind the next link.
  graph_.On("GET", kCloudPCs,
            testing::Page({},
                          "https://graph.microsoft.com/v1.0/deviceManagement/virtualEndpoint/"
                          "cloudPCs?$skiptoken=2"));
  graph_.On("GET", std::string(kCloudPCs) + "?$skiptoken=2",
            testing::Page({PC("pc-9", "agent@contoso.com", "", "inGracePeriod")}));
  graph_.On("POST", "/v1.0/deviceManagement/virtualEndpoint/cloudPCs/pc-9/endGracePeriod",
            testing::GraphErrorReply(400, "BadRequest", "not in grace"));
  const Surface s = SurfaceOf({{"group_id", "grp-1"}, {"principal", "agent@contoso.com"}});
  base::Result<Result> res = desktop_.Revoke(nullptr, s);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrNotApplied()));
  EXPECT_EQ(res.error().Message(),
            "surface: the provider did not confirm the step: membership cleanup ran, but ending "
            "the grace period for pc-9 failed: microsoft: POST "
            "/v1.0/deviceManagement/virtualEndpoint/cloudPCs/pc-9/endGracePeriod answered 400 "
            "BadRequest: not in grace");
  // The error carries what was done before it. The caller can see that the membership is gone and
  // which Cloud PC is left, while confirmed stays false. The failed step is not listed, so the one
  // row is the removal.
  const PartialResult* partial = base::As<PartialResult>(res.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->result.provider_ref, "pc-9");
  EXPECT_FALSE(partial->result.confirmed);
  EXPECT_FALSE(partial->result.RevocationConfirmed());
  EXPECT_EQ(StepsOf(partial->result), Texts{"desktop/remove-group-member grp-1 true |"});

  struct Case {
    std::string name;
    Surface surface;
    std::string want;
  };
  // Both facts must come from the recorded surface, and a missing one is found before any request
  // is sent. The unchanged count below checks that.
  const Case cases[] = {
      {"no principal", SurfaceOf({{"group_id", "grp-1"}}),
       "surface: the provisioning request is not usable: surface \"desk-1\" records no "
       "principal, so this adapter cannot say whose desktop to take away"},
      {"no group", SurfaceOf({{"principal", "agent@contoso.com"}}),
       "surface: the provisioning request is not usable: surface \"desk-1\" names no "
       "\"group_id\"; a Microsoft plan cannot be built without it"},
  };
  const size_t before = graph_.Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Result> bad = desktop_.Revoke(nullptr, c.surface);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrBadRequest()));
    EXPECT_EQ(bad.error().Message(), c.want);
  }
  EXPECT_EQ(graph_.Requests().size(), before);
}

TEST_F(DesktopTest, InspectDetail) {
  struct Case {
    std::string status;
    State want_state;
    std::string want_detail;
  };
  // The status is trimmed and lower-cased only to pick the state; the detail quotes it as
  // received, hence the double spaces in the first row. "preparingprovsion" is matched in exactly
  // this spelling. A blank status counts as still provisioning, while inGracePeriod falls to
  // suspended and adds the end date.
  const Case cases[] = {
      {" ProvisionedWithWarnings ", State::kActive,
       "Cloud PC CPC-pc-1 is  ProvisionedWithWarnings  (Cloud PC Enterprise 2vCPU)"},
      {"PROVISIONED", State::kActive,
       "Cloud PC CPC-pc-1 is PROVISIONED (Cloud PC Enterprise 2vCPU)"},
      {"preparingprovsion", State::kProvisioning,
       "Cloud PC CPC-pc-1 is preparingprovsion; the platform is still producing it"},
      {"movingRegion", State::kProvisioning,
       "Cloud PC CPC-pc-1 is movingRegion; the platform is still producing it"},
      {"  ", State::kProvisioning, "Cloud PC CPC-pc-1 reported no status"},
      {"inGracePeriod", State::kSuspended,
       "Cloud PC CPC-pc-1 is inGracePeriod (grace period ends 2026-02-01T00:00:00Z)"},
  };
  // Inspection needs the principal but no group_id, unlike Revoke, which refuses a surface without
  // one.
  const Surface s = SurfaceOf({{"principal", "agent@contoso.com"}}, " ref-0 ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    graph_.On("GET", kCloudPCs, testing::Page({PC("pc-1", "agent@contoso.com", "", c.status)}));
    base::Result<Inspection> in = desktop_.InspectDetail(nullptr, s);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.want_state);
    EXPECT_EQ(in->provider_ref, "pc-1");
    EXPECT_EQ(in->detail, c.want_detail);
    EXPECT_TRUE(in->found);
    base::Result<State> state = desktop_.Inspect(nullptr, s);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want_state);
  }
  graph_.On("GET", kCloudPCs, testing::Page({}));
  base::Result<Inspection> in = desktop_.InspectDetail(nullptr, s);
  ASSERT_TRUE(in) << in.error().Message();
  // With no Cloud PC the surface's own reference is returned, trimmed, and found stays true: the
  // desktop is still awaited, not lost.
  EXPECT_EQ(in->state, State::kProvisioning);
  EXPECT_EQ(in->provider_ref, "ref-0");
  EXPECT_EQ(in->detail,
            "no Cloud PC for agent@contoso.com yet; the platform provisions from the assigned "
            "policy");
  EXPECT_TRUE(in->found);

  // Valid JSON of the wrong shape. The answer is 200, but an array is not a page object, so it has
  // to be an error and must not pass for "no Cloud PC yet".
  graph_.On("GET", kCloudPCs, testing::Json(200, "[]"));
  base::Result<Inspection> bad = desktop_.InspectDetail(nullptr, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "surface: the provider is unavailable: GET "
            "/v1.0/deviceManagement/virtualEndpoint/cloudPCs: the answer could not be read");
  base::Result<Inspection> nobody = desktop_.InspectDetail(nullptr, SurfaceOf({}));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(),
            "surface: the provisioning request is not usable: surface \"desk-1\" records no "
            "principal, so this adapter cannot say whose desktop to read");
  EXPECT_TRUE(Writes().empty());
  // A default-built Desktop has no client. The call must return an error that says so instead of
  // using the null pointer.
  Desktop none;
  EXPECT_EQ(none.InspectDetail(nullptr, s).error().Message(),
            "surface: the provider is unavailable: the desktop adapter has no Graph client");
}

}  // namespace
}  // namespace tevu::surface::microsoft
