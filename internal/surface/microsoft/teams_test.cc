#include "internal/surface/microsoft/teams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::text::Sprintf;

constexpr std::string_view kAgent = "agent@contoso.com";
constexpr std::string_view kSkus = "/v1.0/subscribedSkus";
constexpr std::string_view kTeamRead = "/v1.0/teams/t1?$select=id,displayName";
constexpr std::string_view kMembers = "/v1.0/teams/t1/members";
constexpr std::string_view kChannelMembers = "/v1.0/teams/t1/channels/19%3Aops%40thread/members";

std::string UserPath(std::string_view upn) {
  return "/v1.0/users/" + internal_microsoft::PathSegment(upn) +
         "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses";
}

std::string Member(std::string_view membership, std::string_view user_id, std::string_view email,
                   std::string_view roles = "[]") {
  return Sprintf(R"({"id":%q,"roles":%s,"userId":%q,"email":%q,"displayName":"Member %s"})",
                 membership, roles, user_id, email, membership);
}

std::vector<std::string> Others(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back(Member(Sprintf("m-%d", i), Sprintf("u-%d", i), Sprintf("p%d@contoso.com", i)));
  }
  return out;
}

template <typename T>
std::vector<T> With(std::vector<T> list, T more) {
  list.push_back(std::move(more));
  return list;
}

class TeamsTest : public ::testing::Test {
 protected:
  TeamsTest() {
    client_.doer = &doer_;
    graph_.On("GET", kSkus, testing::Json(200, R"({"value":[
                {"skuId":"sku-teams","skuPartNumber":"Microsoft_Teams_Enterprise",
                 "consumedUnits":3,"prepaidUnits":{"enabled":10}},
                {"skuId":"sku-e5","skuPartNumber":"SPE_E5"}]})"));
    graph_.On("GET", kTeamRead, testing::Json(200, R"({"id":"t1","displayName":"Ops"})"));
  }

  ProvisioningRequest Req(Spec spec) const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "chat-1";
    r.kind = kKindChatHandle;
    r.provider = "teams";
    r.owner = "ops@acme.example";
    r.principal = std::string(kAgent);
    r.spec = std::move(spec);
    return r;
  }
  ProvisioningRequest Req() const {
    return Req(Spec{{"team_id", "t1"},
                    {"license", "microsoft_teams_enterprise"},
                    {"license_name", "Teams Enterprise"}});
  }

  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = teams_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  Surface SurfaceOf(Spec spec, std::string_view provider_ref = "") const {
    Surface s;
    s.surface_id = "chat-1";
    s.tenant_id = "acme";
    s.kind = kKindChatHandle;
    s.provider = "teams";
    s.provider_ref = std::string(provider_ref);
    s.spec = std::move(spec);
    return s;
  }

  std::vector<testing::Received> Writes() const {
    std::vector<testing::Received> out;
    for (testing::Received& r : graph_.Requests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }

  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  Client client_{.credentials = &source_};
  Teams teams_{&client_};
};

TEST_F(TeamsTest, PlansAreFixedInGoldenFiles) {
  struct Case {
    std::string golden;
    Spec spec;
    std::string add_key;
    std::string add_path;
    std::string label;
  };
  const Case cases[] = {
      {"teams_plan.json",
       Spec{{"team_id", "t1"},
            {"license", "microsoft_teams_enterprise"},
            {"license_name", "Teams Enterprise"}},
       "member:acme:t1::agent@contoso.com", "/v1.0/teams/{team-id}/members", "team t1"},
      {"teams_channel_plan.json",
       Spec{{"team_id", " t1 "},
            {"channel_id", "19:ops@thread"},
            {"role", "owner"},
            {"license", "SPE_E5"}},
       "member:acme:t1:19:ops@thread:agent@contoso.com",
       "/v1.0/teams/{team-id}/channels/{channel-id}/members", "channel 19:ops@thread of team t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const ProvisioningPlan plan = MustPlan(Req(c.spec));
    surface::testing::ExpectGoldenPlan(plan, c.golden);
    EXPECT_EQ(plan.Digest().value(), MustPlan(Req(c.spec)).Digest().value());
    EXPECT_TRUE(plan.Refused());
    ASSERT_EQ(plan.preconditions.size(), 2u);
    EXPECT_EQ(plan.preconditions[0].kind, "license");
    EXPECT_TRUE(plan.preconditions[0].satisfied);
    EXPECT_EQ(plan.preconditions[1].kind, "directory");
    EXPECT_EQ(plan.preconditions[1].detail, "team \"Ops\" exists");
    EXPECT_TRUE(plan.preconditions[1].satisfied);
    ASSERT_EQ(plan.steps.size(), 4u);
    EXPECT_EQ(plan.steps[0].idempotency_key, "licenses:acme");
    EXPECT_EQ(plan.steps[1].idempotency_key, "team:acme:t1");
    EXPECT_EQ(plan.steps[2].idempotency_key, c.add_key);
    EXPECT_EQ(plan.steps[2].path, c.add_path);
    EXPECT_EQ(plan.steps[2].object, c.label);
    EXPECT_EQ(plan.steps[3].idempotency_key, "verify-member:acme:t1:agent@contoso.com");
    EXPECT_EQ(plan.steps[3].path, c.add_path);
    EXPECT_EQ(plan.SpecValue("principal"), std::string(kAgent));
  }
  // The licence as Graph spells it, the step's label as declared.
  const ProvisioningPlan plan = MustPlan(Req());
  EXPECT_EQ(std::vector<std::string>(plan.licenses.begin(), plan.licenses.end()),
            std::vector<std::string>{"Microsoft_Teams_Enterprise"});
  EXPECT_EQ(plan.steps[2].license, "Teams Enterprise (microsoft_teams_enterprise)");
  EXPECT_EQ(plan.steps[2].detail, "add agent@contoso.com to team t1 as member");
  // No write and no read of the channel while planning.
  EXPECT_TRUE(Writes().empty());
  for (const testing::Received& r : graph_.Requests()) {
    EXPECT_EQ(r.path.find("channels"), std::string::npos) << r.path;
  }
}

TEST_F(TeamsTest, PlanRefusals) {
  struct Case {
    std::string name;
    Spec spec;
    std::string want_error;  // empty: a plan
    std::string want_refusal;
  };
  const Case cases[] = {
      {"owner in another case", Spec{{"team_id", "t1"}, {"license", "SPE_E5"}, {"role", "Owner"}},
       "surface: the provisioning request is not usable: role \"Owner\" is not one this adapter "
       "knows; the roles are member and owner",
       ""},
      {"an unknown role", Spec{{"team_id", "t1"}, {"license", "SPE_E5"}, {"role", "guest"}},
       "surface: the provisioning request is not usable: role \"guest\" is not one this adapter "
       "knows; the roles are member and owner",
       ""},
      {"no team", Spec{{"license", "SPE_E5"}},
       "surface: the provisioning request is not usable: surface \"chat-1\" names no "
       "\"team_id\"; a Microsoft plan cannot be built without it",
       ""},
      {"a licence the tenant lacks", Spec{{"team_id", "t1"}, {"license", "TEAMS_PREMIUM"}}, "",
       "tenant acme does not own TEAMS_PREMIUM; buy it before planning this surface. The tenant "
       "currently owns: Microsoft_Teams_Enterprise, SPE_E5"},
      {"a principal the request disagrees with",
       Spec{{"team_id", "t1"}, {"license", "SPE_E5"}, {"principal", "other@contoso.com"}}, "",
       "spec principal \"other@contoso.com\" disagrees with plan principal "
       "\"agent@contoso.com\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ProvisioningPlan> plan = teams_.Plan(nullptr, Req(c.spec));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(base::Is(plan.error(), ErrBadRequest()));
      EXPECT_EQ(plan.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_EQ(plan->refusals.size(), 1u);
    EXPECT_EQ(plan->refusals[0], c.want_refusal);
    EXPECT_TRUE(base::Is(plan->Refused().error(), ErrPlanRefused()));
  }
}

TEST_F(TeamsTest, AMissingTeamIsRefusedAndApplyCallsNothing) {
  graph_.On("GET", kTeamRead, testing::GraphErrorReply(404, "NotFound", "no such team"));
  const ProvisioningPlan plan = MustPlan(Req());
  ASSERT_EQ(plan.preconditions.size(), 2u);
  EXPECT_EQ(plan.preconditions[1].detail, "team t1 must exist in tenant acme");
  EXPECT_FALSE(plan.preconditions[1].satisfied);
  EXPECT_TRUE(plan.preconditions[1].required);
  ASSERT_EQ(plan.refusals.size(), 1u);
  EXPECT_EQ(plan.refusals[0],
            "team t1 does not exist in tenant acme; create the team or correct the id before "
            "planning this membership");
  surface::testing::ExpectGoldenPlan(plan, "teams_missing_team_plan.json");

  const size_t before = graph_.Requests().size();
  base::Result<Result> res = teams_.Apply(nullptr, plan);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
  EXPECT_EQ(graph_.Requests().size(), before);
}

TEST_F(TeamsTest, ApplyGuardsMakeNoGraphCall) {
  const ProvisioningPlan good = MustPlan(Req());
  struct Case {
    std::string name;
    ProvisioningPlan plan;
    const base::Error* want;
    std::string want_message;
  };
  std::vector<Case> cases;
  {
    ProvisioningPlan p = good;
    p.kind = kKindMailbox;
    cases.push_back({"another kind", p, &ErrBadRequest(),
                     "surface: the provisioning request is not usable: the Teams adapter serves "
                     "the chat-handle surface kind, not mailbox"});
  }
  {
    ProvisioningPlan p = good;
    p.refusals.push_back("the operator said no");
    cases.push_back({"a refusal", p, &ErrPlanRefused(), ""});
  }
  {
    ProvisioningPlan p = good;
    p.steps.push_back(Step{.id = "desktop/assign-policy"});
    cases.push_back({"a foreign step", p, &ErrBadRequest(),
                     "surface: the provisioning request is not usable: plan " + good.plan_id +
                         " names step \"desktop/assign-policy\", which this adapter does not "
                         "carry"});
  }
  {
    ProvisioningPlan p = good;
    p.steps.erase(p.steps.begin() + 3);
    cases.push_back({"a missing step", p, &ErrPlanRefused(), ""});
  }
  {
    ProvisioningPlan p = good;
    p.spec["role"] = "admin";
    cases.push_back({"an edited role", p, &ErrBadRequest(), ""});
  }
  {
    ProvisioningPlan p = good;
    p.principal = "someone.else@contoso.com";
    cases.push_back({"a principal its spec does not record", p, &ErrPlanRefused(), ""});
  }
  const size_t before = graph_.Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Result> res = teams_.Apply(nullptr, c.plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), *c.want)) << res.error().Message();
    if (!c.want_message.empty()) {
      EXPECT_EQ(res.error().Message(), c.want_message);
    }
  }
  Teams none;
  base::Result<Result> res = none.Apply(nullptr, good);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the provider is unavailable: the Teams adapter has no Graph client");
  EXPECT_FALSE(none.Plan(nullptr, Req()));
  EXPECT_FALSE(none.Revoke(nullptr, SurfaceOf(Spec{{"team_id", "t1"}}, "x")));
  EXPECT_FALSE(none.Inspect(nullptr, SurfaceOf(Spec{{"team_id", "t1"}}, "x")));
  EXPECT_EQ(graph_.Requests().size(), before);
}

TEST_F(TeamsTest, ApplyDecidesByTheExistingMembership) {
  struct Case {
    std::string name;
    std::string role;        // planned
    std::string existing;    // the agent's member record; empty: absent
    std::string want_error;  // empty: success
    Outcome want_outcome = Outcome::kUnchanged;
    std::string want_roles;  // of the POST body; empty: no POST
  };
  const Case cases[] = {
      {"a plain member asked for member", "member", Member("m-a", "u-a", std::string(kAgent)), "",
       Outcome::kUnchanged, ""},
      {"an owner asked for owner", "owner",
       Member("m-a", "u-a", std::string(kAgent), R"([" OWNER "])"), "", Outcome::kUnchanged, ""},
      {"a plain member asked for owner", "owner", Member("m-a", "u-a", std::string(kAgent)),
       "surface: the plan states a precondition that is not met: agent@contoso.com is already in "
       "team t1 as [], not owner",
       Outcome::kUnchanged, ""},
      {"an owner asked for member", "member",
       Member("m-a", "u-a", std::string(kAgent), R"(["owner"])"),
       "surface: the plan states a precondition that is not met: agent@contoso.com is already in "
       "team t1 as [owner], not member",
       Outcome::kUnchanged, ""},
      {"absent, added as member", "member", "", "", Outcome::kApplied, "[]"},
      {"absent, added as owner", "owner", "", "", Outcome::kApplied, R"(["owner"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Teams teams(&client);
    std::vector<std::string> members = Others(1, 3);
    if (!c.existing.empty()) members.push_back(c.existing);
    graph.On("GET", kMembers, testing::Page(members));
    graph.On("POST", kMembers, testing::Json(201, Member("m-new", "u-a", std::string(kAgent))));

    ProvisioningPlan plan = MustPlan(Req(Spec{{"team_id", "t1"}, {"license", "SPE_E5"}}));
    plan.spec["role"] = c.role;  // as if planned so; Apply reads the plan's settings
    base::Result<Result> res = teams.Apply(nullptr, plan);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_EQ(graph.Count("POST", kMembers), 0u);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want_outcome);
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(res->provider_ref, kAgent);
    EXPECT_EQ(res->plan_id, plan.plan_id);
    ASSERT_EQ(res->steps.size(), 1u);
    EXPECT_EQ(res->steps[0].step_id, "teams/add-member");
    EXPECT_EQ(res->steps[0].verb, "invite");
    if (c.want_roles.empty()) {
      EXPECT_EQ(graph.Count("POST", kMembers), 0u);
      EXPECT_EQ(res->detail, "agent@contoso.com is already a member; nothing was added");
      EXPECT_FALSE(res->steps[0].performed);
      EXPECT_EQ(res->steps[0].provider_ref, "m-a");
      EXPECT_EQ(res->steps[0].detail, "the principal is already a member");
      continue;
    }
    EXPECT_EQ(res->detail, "added agent@contoso.com to team t1 as " + c.role);
    EXPECT_TRUE(res->steps[0].performed);
    EXPECT_EQ(res->steps[0].object, "team t1");
    EXPECT_EQ(res->steps[0].provider_ref, "m-new");
    ASSERT_EQ(graph.Count("POST", kMembers), 1u);
    const testing::Received post = graph.Requests().back();
    base::Result<base::json::Value> body = base::json::ParseOne(post.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(base::json::Write(*body->Find("roles")), c.want_roles);
  }
}

TEST_F(TeamsTest, EveryPageOfMembersIsReadBeforeDeciding) {
  const std::string next2 = "https://graph.microsoft.com/v1.0/teams/t1/members?$skiptoken=p2";
  const std::string next3 = "https://graph.microsoft.com/v1.0/teams/t1/members?$skiptoken=p3";
  graph_.On("GET", kMembers, testing::Page(Others(1, 100), next2));
  graph_.On("GET", "/v1.0/teams/t1/members?$skiptoken=p2", testing::Page(Others(101, 100), next3));
  graph_.On("GET", "/v1.0/teams/t1/members?$skiptoken=p3",
            testing::Page(With(Others(201, 49), Member("m-a", "u-a", std::string(kAgent)))));
  base::Result<Result> res = teams_.Apply(nullptr, MustPlan(Req()));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  EXPECT_EQ(graph_.Count("GET", kMembers), 1u);
  EXPECT_EQ(graph_.Count("GET", "/v1.0/teams/t1/members?$skiptoken=p2"), 1u);
  EXPECT_EQ(graph_.Count("GET", "/v1.0/teams/t1/members?$skiptoken=p3"), 1u);
  EXPECT_TRUE(Writes().empty());

  struct Case {
    std::string name;
    std::string link;
    std::string want;
  };
  const Case cases[] = {
      {"another host", "https://evil.example/v1.0/teams/t1/members?$skiptoken=p2",
       "surface: the provider is unavailable: Graph nextLink is not this client's v1.0 root"},
      {"the beta version", "https://graph.microsoft.com/beta/teams/t1/members?$skiptoken=p2",
       "surface: the provider is unavailable: Graph nextLink is not this client's v1.0 root"},
      {"a loop", "https://graph.microsoft.com/v1.0/teams/t1/members",
       "surface: the provider is unavailable: GET /teams/t1/members: Graph's next link returns "
       "to a page already read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On("GET", kMembers, testing::Page(Others(1, 3), c.link));
    base::Result<Result> r = teams_.Revoke(nullptr, SurfaceOf(Spec{{"team_id", "t1"}}, kAgent));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrProviderUnavailable()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(Writes().empty());
}

TEST_F(TeamsTest, AChannelMembershipUsesTheChannelsPathsAndLabel) {
  const Spec spec{{"team_id", "t1"}, {"channel_id", "19:ops@thread"}, {"license", "SPE_E5"}};
  graph_.On("GET", kChannelMembers,
            {testing::Page(Others(1, 2)),
             testing::Page(With(Others(1, 2), Member("m-c", "u-a", std::string(kAgent)))),
             testing::Page(With(Others(1, 2), Member("m-c", "u-a", std::string(kAgent)))),
             testing::Page(Others(1, 2))});
  graph_.On("POST", kChannelMembers, testing::Json(201, Member("m-c", "u-a", std::string(kAgent))));
  graph_.On("DELETE", std::string(kChannelMembers) + "/m-c", testing::Status(204));

  base::Result<Result> applied = teams_.Apply(nullptr, MustPlan(Req(spec)));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->detail,
            "added agent@contoso.com to channel 19:ops@thread of team t1 as member");
  EXPECT_EQ(applied->steps.at(0).object, "channel 19:ops@thread of team t1");

  Surface s = SurfaceOf(spec, "m-c");
  s.spec["principal"] = std::string(kAgent);
  base::Result<Inspection> in = teams_.InspectDetail(nullptr, s);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->state, State::kActive);
  EXPECT_TRUE(in->found);
  EXPECT_EQ(in->provider_ref, kAgent);
  EXPECT_EQ(in->detail, "agent@contoso.com is a member of channel 19:ops@thread of team t1");

  base::Result<Result> revoked = teams_.Revoke(nullptr, s);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(revoked->outcome, Outcome::kRevoked);
  EXPECT_TRUE(revoked->RevocationConfirmed());
  EXPECT_EQ(revoked->detail,
            "Graph confirmed the removal of agent@contoso.com from channel 19:ops@thread of team "
            "t1");
  ASSERT_EQ(revoked->steps.size(), 1u);
  EXPECT_EQ(revoked->steps[0].step_id, "teams/remove-member");
  EXPECT_EQ(revoked->steps[0].verb, "revoke");
  EXPECT_EQ(revoked->steps[0].provider_ref, kAgent);

  base::Result<State> gone = teams_.Inspect(nullptr, s);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, State::kDeprovisioned);

  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].Target(), kChannelMembers);
  EXPECT_EQ(writes[1].Target(), std::string(kChannelMembers) + "/m-c");
  EXPECT_EQ(graph_.Count("GET", kMembers), 0u);
  EXPECT_EQ(graph_.Count("GET", kChannelMembers), 4u);
}

TEST_F(TeamsTest, RevokeFindsThePrincipal) {
  struct Case {
    std::string name;
    Spec spec;
    std::string provider_ref;
    std::vector<std::string> members;
    std::string account;  // the account read's answer; empty: 404
    Outcome want;
    std::string want_detail;
    std::string want_delete;
  };
  const std::string upn_user =
      R"({"id":"U-AGENT","userPrincipalName":"agent@contoso.com","mail":"alias@contoso.com"})";
  const Case cases[] = {
      {"by the provider reference, absent", Spec{{"team_id", "t1"}}, " agent@contoso.com ",
       Others(1, 3), "", Outcome::kAlreadyGone,
       "agent@contoso.com is not a member of team t1, so there is nothing to remove", ""},
      {"by the provider reference, present", Spec{{"team_id", "t1"}}, "agent@contoso.com",
       With(Others(1, 3), Member("m-a", "u-a", "AGENT@contoso.com")), "", Outcome::kRevoked,
       "Graph confirmed the removal of agent@contoso.com from team t1",
       "/v1.0/teams/t1/members/m-a"},
      {"the recorded principal before the reference",
       Spec{{"team_id", "t1"}, {"principal", "agent@contoso.com"}}, "someone@contoso.com",
       With(Others(1, 3), Member("m-a", "u-a", "agent@contoso.com")), "", Outcome::kRevoked,
       "Graph confirmed the removal of agent@contoso.com from team t1",
       "/v1.0/teams/t1/members/m-a"},
      {"by the account's id when the mail differs",
       Spec{{"team_id", "t1"}, {"principal", "agent@contoso.com"}}, "",
       With(Others(1, 3), Member("m-a", "u-agent", "alias@contoso.com")), upn_user,
       Outcome::kRevoked, "Graph confirmed the removal of agent@contoso.com from team t1",
       "/v1.0/teams/t1/members/m-a"},
      {"the account of another id", Spec{{"team_id", "t1"}, {"principal", "agent@contoso.com"}}, "",
       With(Others(1, 3), Member("m-a", "u-else", "alias@contoso.com")), upn_user,
       Outcome::kAlreadyGone,
       "agent@contoso.com is not a member of team t1, so there is nothing to remove", ""},
      {"an empty team",
       Spec{{"team_id", "t1"}, {"principal", "agent@contoso.com"}},
       "",
       {},
       "",
       Outcome::kAlreadyGone,
       "agent@contoso.com is not a member of team t1, so there is nothing to remove",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Teams teams(&client);
    graph.On("GET", kMembers, testing::Page(c.members));
    if (!c.account.empty()) graph.On("GET", UserPath(kAgent), testing::Json(200, c.account));
    graph.On("DELETE", "/v1.0/teams/t1/members/m-a", testing::Status(204));

    base::Result<Result> res = teams.Revoke(nullptr, SurfaceOf(c.spec, c.provider_ref));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want);
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->detail, c.want_detail);
    EXPECT_EQ(res->provider_ref, kAgent);
    EXPECT_EQ(res->plan_id, "");
    size_t deletes = 0;
    for (const testing::Received& r : graph.Requests()) {
      if (r.method == "GET") continue;
      ++deletes;
      EXPECT_EQ(r.method, "DELETE");
      EXPECT_EQ(r.Target(), c.want_delete);
    }
    EXPECT_EQ(deletes, c.want_delete.empty() ? 0u : 1u);
  }
}

TEST_F(TeamsTest, AMemberKnownOnlyByItsAccountIdIsNotAddedTwice) {
  graph_.On("GET", kMembers,
            testing::Page(With(Others(1, 3), Member("m-a", "U-AGENT", "alias@contoso.com"))));
  graph_.On("GET", UserPath(kAgent),
            testing::Json(200, R"({"id":"u-agent","userPrincipalName":"agent@contoso.com"})"));
  base::Result<Result> res = teams_.Apply(nullptr, MustPlan(Req()));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  EXPECT_EQ(res->steps.at(0).provider_ref, "m-a");
  EXPECT_TRUE(Writes().empty());

  // An account read that fails decides nothing.
  graph_.On("GET", UserPath(kAgent), testing::GraphErrorReply(403, "Forbidden", "no"));
  res = teams_.Apply(nullptr, MustPlan(Req()));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderRefused()));
  base::Result<Result> revoked = teams_.Revoke(nullptr, SurfaceOf(Spec{{"team_id", "t1"}}, kAgent));
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(TeamsTest, TheWritesSentAreExactlyTheNamedOnes) {
  const std::string principal = "o'brien@contoso.com";
  ProvisioningRequest req = Req();
  req.principal = principal;
  graph_.On("GET", kMembers,
            {testing::Page(Others(1, 2)),
             testing::Page(With(Others(1, 2), Member("m-o", "u-o", principal)))});
  graph_.On("POST", kMembers, testing::Json(201, Member("m-o", "u-o", principal)));
  graph_.On("DELETE", "/v1.0/teams/t1/members/m-o", testing::Status(204));
  client_.base_url = "https://graph.local";  // the bind still names the public root

  base::Result<Result> res = teams_.Apply(nullptr, MustPlan(req));
  ASSERT_TRUE(res) << res.error().Message();
  Surface s = SurfaceOf(Spec{{"team_id", "t1"}, {"principal", principal}});
  base::Result<Result> revoked = teams_.Revoke(nullptr, s);
  ASSERT_TRUE(revoked) << revoked.error().Message();

  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].Target(), kMembers);
  EXPECT_EQ(
      writes[0].body,
      R"js({"@odata.type":"#microsoft.graph.aadUserConversationMember","roles":[],)js"
      R"js("user@odata.bind":"https://graph.microsoft.com/v1.0/users('o''brien@contoso.com')"})js");
  EXPECT_EQ(writes[1].method, "DELETE");
  EXPECT_EQ(writes[1].Target(), "/v1.0/teams/t1/members/m-o");
  EXPECT_EQ(writes[1].body, "");
  for (const testing::Received& r : graph_.Requests()) {
    EXPECT_FALSE(r.header.Has("Idempotency-Key")) << r.method << " " << r.Target();
    EXPECT_EQ(r.host, "graph.local");
  }
}

TEST(UserBindTest, KeepsTheReferenceOneUser) {
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"agent@contoso.com", "https://graph.microsoft.com/v1.0/users('agent@contoso.com')"},
      {"a')/x('b", "https://graph.microsoft.com/v1.0/users('a'')%2Fx(''b')"},
      {"guest_fabrikam.com#EXT#@contoso.onmicrosoft.com",
       "https://graph.microsoft.com/v1.0/users('guest_fabrikam.com%23EXT%23@contoso."
       "onmicrosoft.com')"},
      {"a b?c%d", "https://graph.microsoft.com/v1.0/users('a%20b%3Fc%25d')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(internal_microsoft::UserBind(c.key), c.want);
  }
}

TEST_F(TeamsTest, InspectReportsMembership) {
  graph_.On("GET", kMembers, testing::Page(Others(1, 3)));
  base::Result<Inspection> in =
      teams_.InspectDetail(nullptr, SurfaceOf(Spec{{"team_id", "t1"}}, kAgent));
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->state, State::kDeprovisioned);
  EXPECT_FALSE(in->found);
  EXPECT_EQ(in->provider_ref, "");
  EXPECT_EQ(in->detail, "agent@contoso.com is not a member of team t1");

  // Nobody to look for: refused, rather than matched with a member without mail.
  graph_.On("GET", kMembers, testing::Page({Member("m-x", "", "")}));
  base::Result<Result> res = teams_.Revoke(nullptr, SurfaceOf(Spec{{"team_id", "t1"}}, " "));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrBadRequest()));
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace tevu::surface::microsoft
