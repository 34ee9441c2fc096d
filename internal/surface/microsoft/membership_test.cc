#include "internal/surface/microsoft/membership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/provision/broker.h"
#include "internal/provision/register.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/microsoft/testing/fake_graph.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::Error;
using base::text::Sprintf;
using provision::Entry;
using provision::GrantRequest;
using provision::Outcome;

constexpr std::string_view kGroupRead =
    "/v1.0/groups/g1/members?$select=id,displayName,userPrincipalName,mail";
constexpr std::string_view kTeamRead = "/v1.0/teams/t1/members";
constexpr std::string_view kSiteRead = "/v1.0/sites/s1/permissions";
constexpr std::string_view kAgent = "agent@contoso.com";

std::string GroupMember(std::string_view id, std::string_view upn, std::string_view mail = "") {
  return Sprintf(R"({"@odata.type":"#microsoft.graph.user","id":%q,"displayName":"Member %s",)"
                 R"("userPrincipalName":%q,"mail":%q})",
                 id, id, upn, mail);
}

std::string TeamMember(std::string_view membership, std::string_view user_id,
                       std::string_view email, std::string_view roles = "[]") {
  return Sprintf(R"({"id":%q,"roles":%s,"userId":%q,"email":%q,"displayName":"Member %s"})",
                 membership, roles, user_id, email, membership);
}

std::string OtherGroupMember(int i) {
  return GroupMember(Sprintf("other-%d", i), Sprintf("other%d@contoso.com", i));
}
std::string OtherTeamMember(int i) {
  return TeamMember(Sprintf("m-other-%d", i), Sprintf("u-other-%d", i),
                    Sprintf("other%d@contoso.com", i));
}

std::vector<std::string> Others(std::string (*member)(int)) {
  return {member(1), member(2), member(3)};
}

template <typename T>
std::vector<T> With(std::vector<T> list, T more) {
  list.push_back(std::move(more));
  return list;
}

class MembershipTest : public ::testing::Test {
 protected:
  MembershipTest() { client_.doer = &doer_; }

  GrantRequest Req(std::string_view kind, std::string_view target, std::string_view mode = "grant",
                   std::string_view role = "member", std::string_view principal = kAgent) const {
    GrantRequest req;
    req.tenant_id = "acme";
    req.grant_id = "g-1";
    req.provider = "microsoft_365";
    req.target_kind = std::string(kind);
    req.target_id = std::string(target);
    req.principal = std::string(principal);
    req.role = std::string(role);
    req.owner = "owner@contoso.com";
    req.mode = std::string(mode);
    return req;
  }

  // The requests other than reads.
  std::vector<testing::Received> Writes() const {
    std::vector<testing::Received> out;
    for (testing::Received& r : graph_.Requests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }

  // Plans and applies through the broker.
  base::Result<provision::Result> PlanAndApply(const GrantRequest& req) {
    provision::Broker broker = membership_.Provider();
    base::Result<provision::Plan> plan = broker.Plan(nullptr, req);
    if (!plan) return plan.error();
    if (base::Result<void> refused = plan->Refused(); !refused) return refused.error();
    return broker.Apply(nullptr, *plan);
  }

  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  Client client_{.credentials = &source_};
  Membership membership_{&client_};
};

std::string AgentLookupPath(std::string_view collection, std::string_view principal) {
  return "/v1.0/" + std::string(collection) + "/" + internal_microsoft::PathSegment(principal) +
         "?$select=id";
}

TEST_F(MembershipTest, AGroupGrantWritesOnlyTheAgentsMemberReference) {
  // A root other than the public one: the reference still names the public root.
  client_.base_url = "https://graph.local/";
  const std::vector<std::string> others = Others(OtherGroupMember);
  graph_.On("GET", kGroupRead,
            {testing::Page(others), testing::Page(others),
             testing::Page(With(others, GroupMember("agent-obj", kAgent, kAgent)))});
  graph_.On("GET", AgentLookupPath("users", kAgent), testing::Json(200, R"({"id":"agent-obj"})"));
  graph_.On("POST", "/v1.0/groups/g1/members/$ref", testing::Status(204));

  base::Result<provision::Result> res = PlanAndApply(Req(kEntraGroup, "g1"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  ASSERT_EQ(res->steps.size(), 1u);
  EXPECT_EQ(res->steps[0].provider_ref, "agent-obj");
  EXPECT_EQ(res->steps[0].detail,
            "Graph answered 204 to POST /groups/g1/members/$ref, which adds exactly one member "
            "reference");

  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].host, "graph.local");
  EXPECT_EQ(writes[0].Target(), "/v1.0/groups/g1/members/$ref");
  EXPECT_EQ(writes[0].body,
            R"({"@odata.id":"https://graph.microsoft.com/v1.0/directoryObjects/agent-obj"})");
}

TEST_F(MembershipTest, AGroupRevokeDeletesTheReferenceNeverTheObject) {
  const std::vector<std::string> others = Others(OtherGroupMember);
  const std::vector<std::string> with_agent =
      With(others, GroupMember("agent-obj", "Agent@Contoso.com", "agent.mail@contoso.com"));
  graph_.On("GET", kGroupRead,
            {testing::Page(with_agent), testing::Page(with_agent), testing::Page(others)});
  graph_.On("DELETE", "/v1.0/groups/g1/members/agent-obj/$ref", testing::Status(204));

  base::Result<provision::Result> res = PlanAndApply(Req(kEntraGroup, "g1", "revoke"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kRevoked);
  EXPECT_TRUE(res->RevocationConfirmed());

  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "DELETE");
  EXPECT_EQ(writes[0].Target(), "/v1.0/groups/g1/members/agent-obj/$ref");
  for (const testing::Received& r : graph_.Requests()) {
    if (r.method == "DELETE") {
      EXPECT_TRUE(r.path.ends_with("/$ref")) << r.path;
    }
  }
}

TEST_F(MembershipTest, AGroupRemovalOfAnEntryWithoutAnIdResolvesThePrincipal) {
  graph_.On("GET", AgentLookupPath("users", kAgent), testing::Json(200, R"({"id":"agent obj"})"));
  graph_.On("DELETE", "/v1.0/groups/g1/members/agent%20obj/$ref", testing::Status(204));
  Entry e;
  e.names.push_back(std::string(kAgent));
  base::Result<provision::Receipt> r =
      membership_.Remove(nullptr, Req(kEntraGroup, "g1", "revoke"), e, {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->confirmed);
  EXPECT_EQ(r->provider_ref, "agent obj");
  EXPECT_EQ(r->detail,
            "Graph answered 204 to DELETE /groups/g1/members/agent%20obj/$ref, which removes "
            "exactly one member reference");
}

TEST_F(MembershipTest, ARevokeThroughTheRegisteredGrant) {
  const std::vector<std::string> others = Others(OtherGroupMember);
  graph_.On("GET", kGroupRead,
            {testing::Page(With(others, GroupMember("agent-obj", kAgent))), testing::Page(others)});
  graph_.On("DELETE", "/v1.0/groups/g1/members/agent-obj/$ref", testing::Status(204));
  provision::Grant g;
  g.grant_id = "g-1";
  g.tenant_id = "acme";
  g.provider = "microsoft_365";
  g.target_kind = std::string(kEntraGroup);
  g.target_id = "g1";
  g.principal = std::string(kAgent);
  g.role = "member";
  g.owner = "owner@contoso.com";
  g.created_at = base::Time::Unix(1767225600, 0);
  g.updated_at = g.created_at;
  base::Result<provision::Result> res = membership_.Provider().Revoke(nullptr, g);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kRevoked);
  EXPECT_TRUE(res->confirmed);
  ASSERT_EQ(Writes().size(), 1u);
}

TEST_F(MembershipTest, ReadFollowsEveryPage) {
  auto groups = [](int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) {
      out.push_back(GroupMember(Sprintf("u-%d", i), "x@contoso.com"));
    }
    return out;
  };
  auto team = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(TeamMember(Sprintf("m-%d", i), "u", ""));
    return out;
  };
  const std::string group_next = "https://graph.microsoft.com/v1.0/groups/g1/members?$skiptoken=X";
  const std::string team_next = "https://graph.microsoft.com/v1.0/teams/t1/members?$skiptoken=Y";
  const std::string site_next =
      "https://graph.microsoft.com/v1.0/sites/s1/permissions?$skiptoken=Z";
  struct Case {
    std::string name;
    std::string_view kind;
    std::vector<std::pair<std::string, testing::Reply>> routes;
    size_t want_entries;
    std::string want_first;
    std::string want_last;
  };
  const Case cases[] = {
      {"150 members over two pages",
       kEntraGroup,
       {{std::string(kGroupRead), testing::Page(groups(0, 100), group_next)},
        {"/v1.0/groups/g1/members?$skiptoken=X", testing::Page(groups(100, 50))}},
       150,
       "u-0",
       "u-149"},
      {"a team over two pages",
       kTeamsTeam,
       {{std::string(kTeamRead), testing::Page(team(2), team_next)},
        {"/v1.0/teams/t1/members?$skiptoken=Y", testing::Page({TeamMember("m-last", "u", "")})}},
       3,
       "u",
       "u"},
      {"exactly 200 with no link is the whole list",
       kTeamsTeam,
       {{std::string(kTeamRead), testing::Page(team(200))}},
       200,
       "u",
       "u"},
      {"a site over two pages",
       kSharePointSite,
       {{std::string(kSiteRead), testing::Page({}, site_next)},
        {"/v1.0/sites/s1/permissions?$skiptoken=Z",
         testing::Page({R"({"id":"p1","grantedToIdentitiesV2":[{"user":{"id":"u-9"}}]})"})}},
       1,
       "u-9",
       "u-9"},
      {"a blank next link ends the list",
       kEntraGroup,
       {{std::string(kGroupRead), testing::Page(groups(0, 3), " ")}},
       3,
       "u-0",
       "u-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [target, reply] : c.routes) graph_.On("GET", target, reply);
    base::Result<provision::Roster> r =
        membership_.Read(nullptr, Req(c.kind, c.kind == kEntraGroup  ? "g1"
                                              : c.kind == kTeamsTeam ? "t1"
                                                                     : "s1"));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->entries.size(), c.want_entries);
    EXPECT_EQ(r->entries.front().id, c.want_first);
    EXPECT_EQ(r->entries.back().id, c.want_last);
    EXPECT_FALSE(r->more);
    EXPECT_EQ(r->revision, "");
  }
}

TEST_F(MembershipTest, AReadWhoseNextLinkCannotBeFollowedFails) {
  struct Case {
    std::string name;
    std::string next_link;
    std::string want;
  };
  const Case cases[] = {
      {"back to the first page",
       "https://graph.microsoft.com/v1.0/groups/g1/members?$select=id,displayName,"
       "userPrincipalName,mail",
       "surface: the provider is unavailable: GET /groups/g1/members?$select=id,displayName,"
       "userPrincipalName,mail: Graph's next link returns to a page already read"},
      {"another host", "https://graph.example.net/v1.0/groups/g1/members?$skiptoken=X",
       "surface: the provider is unavailable: Graph nextLink is not this client's v1.0 root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On("GET", kGroupRead, testing::Page(Others(OtherGroupMember), c.next_link));
    base::Result<provision::Roster> r = membership_.Read(nullptr, Req(kEntraGroup, "g1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // No add is made when the list cannot be read whole.
  base::Result<provision::Result> res = PlanAndApply(Req(kEntraGroup, "g1"));
  EXPECT_FALSE(res);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(MembershipTest, GroupEntries) {
  graph_.On("GET", kGroupRead,
            testing::Page({GroupMember(" u-1 ", " one@contoso.com ", ""),
                           GroupMember("u-2", "two@contoso.com", "two@contoso.com"),
                           GroupMember("u-3", "", ""),
                           R"({"id":"u-4","displayName":null,"mail":"four@contoso.com"})"}));
  base::Result<provision::Roster> r = membership_.Read(nullptr, Req(kEntraGroup, "g1"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->entries.size(), 4u);
  using Names = std::vector<std::string>;
  EXPECT_EQ(r->entries[0].id, "u-1");
  EXPECT_EQ(Names(r->entries[0].names.begin(), r->entries[0].names.end()),
            Names{"one@contoso.com"});
  EXPECT_EQ(Names(r->entries[1].names.begin(), r->entries[1].names.end()),
            (Names{"two@contoso.com", "two@contoso.com"}));
  EXPECT_TRUE(r->entries[2].names.empty());
  EXPECT_EQ(Names(r->entries[3].names.begin(), r->entries[3].names.end()),
            Names{"four@contoso.com"});
  EXPECT_EQ(r->entries[0].ref, "");
  EXPECT_EQ(r->entries[0].role, "");
  EXPECT_EQ(r->entries[0].display, "Member  u-1");
}

TEST_F(MembershipTest, TeamEntries) {
  graph_.On("GET", kTeamRead,
            testing::Page({TeamMember(" m-1 ", " u-1 ", "one@contoso.com", R"(["owner"])"),
                           TeamMember("m-2", "  ", "guest@fabrikam.com", R"([" ", " guest "])"),
                           TeamMember("m-3", "u-3", "", "[]")}));
  base::Result<provision::Roster> r =
      membership_.Read(nullptr, Req(kTeamsTeam, "t1", "grant", "member", "u-3"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->entries.size(), 3u);
  const Entry& owner = r->entries[0];
  EXPECT_EQ(owner.id, "u-1");
  EXPECT_EQ(owner.ref, "m-1");
  EXPECT_EQ(owner.role, "owner");
  EXPECT_EQ(owner.names.size(), 1u);
  const Entry& guest = r->entries[1];
  EXPECT_EQ(guest.id, "guest@fabrikam.com");
  EXPECT_EQ(guest.ref, "m-2");
  EXPECT_EQ(guest.role, "guest");
  EXPECT_EQ(guest.Handle(), "m-2");
  const Entry& plain = r->entries[2];
  EXPECT_EQ(plain.role, "");
  EXPECT_TRUE(plain.names.empty());
  // The principal matched by user id needs no account read.
  EXPECT_EQ(graph_.Requests().size(), 1u);
}

TEST_F(MembershipTest, ATeamMemberKnownByEmailIsRemovedByItsMembershipID) {
  const std::vector<std::string> others = Others(OtherTeamMember);
  const std::string agent = TeamMember("m-agent", "", std::string(kAgent));
  graph_.On("GET", kTeamRead,
            {testing::Page(With(others, agent)), testing::Page(With(others, agent)),
             testing::Page(others)});
  graph_.On("DELETE", "/v1.0/teams/t1/members/m-agent", testing::Status(204));
  base::Result<provision::Result> res = PlanAndApply(Req(kTeamsTeam, "t1", "revoke"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kRevoked);
  EXPECT_TRUE(res->confirmed);
  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Target(), "/v1.0/teams/t1/members/m-agent");
  EXPECT_EQ(res->steps.at(0).detail,
            "Graph answered 204 to DELETE /teams/t1/members/m-agent, which removes exactly one "
            "membership");
}

TEST_F(MembershipTest, ATeamMemberIsFoundByUserPrincipalNameWhenTheMailDiffers) {
  const std::vector<std::string> others = Others(OtherTeamMember);
  const std::string agent = TeamMember("m-agent", "u-agent", "agent.alias@contoso.com");
  graph_.On("GET", kTeamRead,
            {testing::Page(With(others, agent)), testing::Page(With(others, agent)),
             testing::Page(others)});
  graph_.On("GET",
            "/v1.0/users/agent%40contoso.com"
            "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses",
            testing::Json(200, R"({"id":"U-AGENT","userPrincipalName":"agent@contoso.com"})"));
  graph_.On("DELETE", "/v1.0/teams/t1/members/m-agent", testing::Status(204));

  provision::Broker broker = membership_.Provider();
  base::Result<provision::Plan> plan = broker.Plan(nullptr, Req(kTeamsTeam, "t1", "revoke"));
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].id, "grant/remove");
  base::Result<provision::Result> res = broker.Apply(nullptr, *plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kRevoked);
  EXPECT_TRUE(res->confirmed);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].Target(), "/v1.0/teams/t1/members/m-agent");
}

TEST_F(MembershipTest, TheAccountReadOfATeamPrincipal) {
  const std::string user =
      "/v1.0/users/agent%40contoso.com"
      "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses";
  struct Case {
    std::string name;
    testing::Reply account;
    bool want_ok;
    bool want_named;
  };
  const Case cases[] = {
      {"found", testing::Json(200, R"({"id":"u-agent"})"), true, true},
      {"not found keeps the read", testing::Status(404), true, false},
      {"another id names nobody", testing::Json(200, R"({"id":"u-else"})"), true, false},
      {"a refusal fails the read", testing::GraphErrorReply(403, "Forbidden", "no"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On(
        "GET", kTeamRead,
        testing::Page({OtherTeamMember(1), TeamMember("m-agent", "u-agent", "alias@contoso.com")}));
    graph_.On("GET", user, c.account);
    base::Result<provision::Roster> r = membership_.Read(nullptr, Req(kTeamsTeam, "t1"));
    ASSERT_EQ(static_cast<bool>(r), c.want_ok);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrProviderRefused()));
      continue;
    }
    EXPECT_EQ(static_cast<bool>(r->Holds(kAgent)), c.want_named);
    EXPECT_FALSE(r->entries[0].Matches(kAgent));
  }
}

TEST_F(MembershipTest, TeamAddsSendTheConversationMemberBody) {
  struct Case {
    std::string role;
    std::string want_roles;
    std::string want_role_quoted;
  };
  const Case cases[] = {
      {"owner", R"(["owner"])", "\"owner\""},
      {"Owner", "[]", "\"Owner\""},
      {" member ", "[]", "\"member\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Membership m(&client);
    graph.On("GET", AgentLookupPath("users", kAgent), testing::Json(200, R"({"id":"u-agent"})"));
    graph.On("POST", "/v1.0/teams/t1/members",
             testing::Json(201, TeamMember(" m-new ", "u-agent", "alias@contoso.com")));
    base::Result<provision::Receipt> r =
        m.Add(nullptr, Req(kTeamsTeam, "t1", "grant", c.role), {}, "");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->confirmed);
    EXPECT_EQ(r->provider_ref, "m-new");
    EXPECT_EQ(r->detail,
              "Graph created membership m-new for u-agent with role " + c.want_role_quoted);
    const testing::Received post = graph.Requests().back();
    ASSERT_EQ(post.method, "POST");
    base::Result<base::json::Value> body = base::json::ParseOne(post.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->Find("@odata.type")->string_value(),
              "#microsoft.graph.aadUserConversationMember");
    EXPECT_EQ(base::json::Write(*body->Find("roles")), c.want_roles);
    EXPECT_EQ(body->Find("user@odata.bind")->string_value(),
              "https://graph.microsoft.com/v1.0/users('u-agent')");
    EXPECT_EQ(body->Find("user@example.com"), nullptr);
    EXPECT_EQ(body->object().size(), 3u);
  }
}

TEST_F(MembershipTest, ATeamGrantByUserPrincipalNameIsConfirmedByTheReadBack) {
  const std::vector<std::string> others = Others(OtherTeamMember);
  graph_.On("GET", kTeamRead,
            {testing::Page(others), testing::Page(others),
             testing::Page(With(others, TeamMember("m-new", "u-agent", "alias@contoso.com")))});
  graph_.On("GET",
            "/v1.0/users/agent%40contoso.com"
            "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses",
            testing::Json(200, R"({"id":"u-agent"})"));
  graph_.On("GET", AgentLookupPath("users", kAgent), testing::Json(200, R"({"id":"u-agent"})"));
  graph_.On("POST", "/v1.0/teams/t1/members",
            testing::Json(201, TeamMember("m-new", "u-agent", "alias@contoso.com")));
  base::Result<provision::Result> res = PlanAndApply(Req(kTeamsTeam, "t1"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  ASSERT_EQ(Writes().size(), 1u);
}

TEST_F(MembershipTest, AServicePrincipalResolvesThroughTheThirdPath) {
  graph_.On("GET", AgentLookupPath("servicePrincipals", "sp-obj-1"),
            testing::Json(200, R"({"id":"sp-obj-1"})"));
  graph_.On("POST", "/v1.0/groups/g1/members/$ref", testing::Status(204));
  base::Result<provision::Receipt> r =
      membership_.Add(nullptr, Req(kEntraGroup, "g1", "grant", "member", "sp-obj-1"), {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->provider_ref, "sp-obj-1");
  const std::vector<testing::Received> sent = graph_.Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Target(), AgentLookupPath("users", "sp-obj-1"));
  EXPECT_EQ(sent[1].Target(), AgentLookupPath("directoryObjects", "sp-obj-1"));
  EXPECT_EQ(sent[2].Target(), AgentLookupPath("servicePrincipals", "sp-obj-1"));
  EXPECT_EQ(sent[3].body,
            R"({"@odata.id":"https://graph.microsoft.com/v1.0/directoryObjects/sp-obj-1"})");
}

TEST_F(MembershipTest, NothingIsWrittenWhenThePrincipalIsNoDirectoryObject) {
  base::Result<provision::Receipt> r = membership_.Add(nullptr, Req(kEntraGroup, "g1"), {}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), provision::ErrNoTarget()));
  EXPECT_TRUE(Writes().empty());
  r = membership_.Add(nullptr, Req(kTeamsTeam, "t1", "grant", "member", " "), {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "provision: the grant request is not usable: no principal to resolve");
  EXPECT_TRUE(Writes().empty());
}

TEST_F(MembershipTest, SiteEntries) {
  graph_.On(
      "GET", kSiteRead,
      testing::Page({
          R"({"id":"p-1","roles":["","write"],
              "grantedToIdentitiesV2":[{"user":{"id":"u-1","displayName":"One"}}],
              "grantedToIdentities":[{"user":{"id":"u-1","displayName":"One"}}]})",
          R"({"id":"p-2","roles":["read"],"grantedToIdentitiesV2":[{"siteGroup":{"id":"sg-7","displayName":"Visitors"}}]})",
          R"({"id":"p-3","roles":["owner"],"grantedToIdentitiesV2":[{"user":{"id":" "},"application":{"id":"app-1"}}]})",
          R"({"id":"p-4","roles":[],"grantedToIdentitiesV2":[{}, {"application":{"id":"app-2"},"group":{"id":"grp"}}]})",
      }));
  base::Result<provision::Roster> r = membership_.Read(nullptr, Req(kSharePointSite, "s1"));
  ASSERT_TRUE(r) << r.error().Message();
  struct Want {
    std::string id, ref, role, display;
  };
  const std::vector<Want> want = {
      {"u-1", "p-1", "write", "One"},
      {"u-1", "p-1", "write", "One"},
      {"sg-7", "p-2", "read", "Visitors"},
      {"app-2", "p-4", "", ""},
  };
  ASSERT_EQ(r->entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->entries[i].id, want[i].id);
    EXPECT_EQ(r->entries[i].ref, want[i].ref);
    EXPECT_EQ(r->entries[i].role, want[i].role);
    EXPECT_EQ(r->entries[i].display, want[i].display);
    EXPECT_TRUE(r->entries[i].names.empty());
  }
}

TEST_F(MembershipTest, SiteWritesMakeNoGraphCall) {
  graph_.On("GET", kSiteRead, testing::Page({}));
  const Entry e{"u-1", "p-1", {}, "write", ""};
  base::Result<provision::Receipt> add =
      membership_.Add(nullptr, Req(kSharePointSite, "s1"), {}, "");
  base::Result<provision::Receipt> remove =
      membership_.Remove(nullptr, Req(kSharePointSite, "s1", "revoke"), e, {}, "");
  for (const base::Result<provision::Receipt>* r : {&add, &remove}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(base::Is(r->error(), provision::ErrNoConflictCheck()));
  }
  EXPECT_EQ(add.error().Message(),
            "provision: the provider offers no way to detect a concurrent change: Microsoft Graph "
            "writes a SharePoint site permission as a whole role set with no revision to make the "
            "write conditional, and its create-permission call cannot create a user site "
            "permission at all, so TEVU does not write a site permission list; add the agent to "
            "the Microsoft 365 group that backs the site instead");
  EXPECT_TRUE(graph_.Requests().empty());

  // The broker's own guard refuses the plan, and the read still works.
  provision::Broker broker = membership_.Provider();
  base::Result<provision::Plan> plan = broker.Plan(nullptr, Req(kSharePointSite, "s1"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_FALSE(plan->Refused());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(graph_.Requests().size(), 1u);
}

TEST_F(MembershipTest, ReadFailures) {
  graph_.On("GET", kGroupRead, testing::GraphErrorReply(404, "Request_ResourceNotFound", "gone"));
  base::Result<provision::Roster> r = membership_.Read(nullptr, Req(kEntraGroup, "g1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), provision::ErrNoTarget()));
  EXPECT_EQ(r.error().Message(),
            "provision: the target does not exist at the provider: entra_group g1 was not found "
            "in tenant acme");
  base::Result<provision::Plan> plan = membership_.Provider().Plan(nullptr, Req(kEntraGroup, "g1"));
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->refusals.size(), 1u);
  EXPECT_EQ(plan->refusals[0].code, "target_not_found");

  graph_.On("GET", kTeamRead, testing::GraphErrorReply(403, "Forbidden", "not a team owner"));
  r = membership_.Read(nullptr, Req(kTeamsTeam, "t1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProviderRefused()));
  EXPECT_FALSE(base::Is(r.error(), provision::ErrNoTarget()));
  EXPECT_EQ(r.error().Message(),
            "microsoft: GET /v1.0/teams/t1/members answered 403 Forbidden: not a team owner");
  EXPECT_FALSE(membership_.Provider().Plan(nullptr, Req(kTeamsTeam, "t1")));

  graph_.On("GET", kSiteRead, testing::Json(200, R"({"value":{}})"));
  r = membership_.Read(nullptr, Req(kSharePointSite, "s1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "surface: the provider is unavailable: GET /sites/s1/permissions: the answer could not "
            "be read");
}

TEST_F(MembershipTest, TargetIDsAreEscapedAndKindsTrimmed) {
  graph_.On("GET", "/v1.0/teams/a%2Fb%20c/members", testing::Page({}));
  base::Result<provision::Roster> r = membership_.Read(nullptr, Req("  teams_team ", "a/b c"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(graph_.Requests().at(0).Target(), "/v1.0/teams/a%2Fb%20c/members");
}

TEST_F(MembershipTest, RefusalsBeforeAnyCall) {
  Membership none;
  const Entry e{"u-1", "m-1", {}, "", ""};
  const Error& unavailable = provision::ErrProviderUnavailable();
  EXPECT_TRUE(base::Is(none.Read(nullptr, Req(kEntraGroup, "g1")).error(), unavailable));
  EXPECT_TRUE(base::Is(none.Add(nullptr, Req(kSharePointSite, "s1"), {}, "").error(), unavailable));
  EXPECT_EQ(none.Remove(nullptr, Req(kTeamsTeam, "t1"), e, {}, "").error().Message(),
            "provision: the provider is unavailable: the membership adapter has no Graph client");

  const std::string other_kind =
      "provision: the grant request is not usable: the Microsoft 365 adapter grants on a "
      "entra_group, a teams_team or a sharepoint_site, not a google_group";
  EXPECT_EQ(membership_.Read(nullptr, Req("google_group", "g")).error().Message(), other_kind);
  EXPECT_EQ(membership_.Add(nullptr, Req("google_group", "g"), {}, "").error().Message(),
            other_kind);
  EXPECT_EQ(membership_.ScopeFor(Req("google_group", "g")).error().Message(), other_kind);
  EXPECT_EQ(membership_.Endpoints(Req("google_group", "g")).error().Message(), other_kind);
  EXPECT_EQ(membership_.Notes(Req("google_group", "g")),
            std::vector<std::string>{
                "the Microsoft 365 adapter serves entra_group, teams_team and sharepoint_site"});

  const Entry no_id{"", " ", {}, "", ""};
  EXPECT_EQ(
      membership_.Remove(nullptr, Req(kTeamsTeam, "t1", "revoke"), no_id, {}, "").error().Message(),
      "provision: the grant request is not usable: the membership of agent@contoso.com in "
      "team t1 has no id to remove");
  EXPECT_TRUE(graph_.Requests().empty());
}

TEST_F(MembershipTest, DeclaresItsCallSet) {
  EXPECT_EQ(membership_.ProviderName(), "microsoft_365");
  EXPECT_EQ(membership_.TargetKinds(),
            (std::vector<std::string>{"entra_group", "teams_team", "sharepoint_site"}));
  EXPECT_EQ(membership_.APIVersions(), std::vector<std::string>{"microsoft.graph v1.0"});
  struct Case {
    std::string_view kind;
    provision::Scope scope;
    std::string add, remove;
    size_t notes;
  };
  const Case cases[] = {
      {kEntraGroup, provision::Scope::kEntry, "POST /groups/g%40x/members/$ref",
       "DELETE /groups/g%40x/members/{directory-object-id}/$ref", 2},
      {kTeamsTeam, provision::Scope::kEntry, "POST /teams/g%40x/members",
       "DELETE /teams/g%40x/members/{membership-id}", 2},
      {kSharePointSite, provision::Scope::kList, "POST /sites/g%40x/permissions",
       "DELETE /sites/g%40x/permissions/{permission-id}", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const GrantRequest req = Req(c.kind, "g@x");
    EXPECT_EQ(*membership_.ScopeFor(req), c.scope);
    EXPECT_FALSE(membership_.RevisionToken(req));
    auto ends = membership_.Endpoints(req);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->first.String(), c.add);
    EXPECT_EQ(ends->second.String(), c.remove);
    EXPECT_EQ(membership_.Notes(req).size(), c.notes);
  }
  EXPECT_EQ(membership_.Notes(Req(kSharePointSite, "s")).back(),
            "grant the agent access to the site by adding it to the Microsoft 365 group that "
            "backs the site instead: target-kind entra_group against that group's object id, "
            "which Graph serves with an entry-scoped call");
}

}  // namespace
}  // namespace tevu::surface::microsoft
