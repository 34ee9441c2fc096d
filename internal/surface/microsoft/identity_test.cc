/*
 * Runs the Identity adapter against a fake Graph server, with canned replies per method and
 * target, and checks both the results and the requests that arrived. The fixture wires one adapter
 * to one fake. Tests that count requests case by case build their own set, while the others reuse
 * the fixture's fake and replace its replies between cases. Most flows go through MustPlan and
 * then Apply; revoke and inspect start from a hand-made surface record. Exact messages, paths and
 * bodies are compared, so a change of wording in the adapter shows up here.
 */
#include "internal/surface/microsoft/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::text::Sprintf;

// Targets as the server receives them, with the "/beta" prefix that the adapter's own path
// constants leave out. The same kList target serves the lookup as a GET and the creation as a
// POST.
constexpr std::string_view kList = "/beta/servicePrincipals/microsoft.graph.agentIdentity";
constexpr std::string_view kBlueprints =
    "/beta/applications/microsoft.graph.agentIdentityBlueprint";
// The read, the delete and the sponsor list are tied to object id sp-1, so an adapter that sent an
// untrimmed " sp-1 " would not reach these replies.
constexpr std::string_view kRead = "/beta/servicePrincipals/sp-1/microsoft.graph.agentIdentity";
constexpr std::string_view kDelete = "/beta/servicePrincipals/sp-1";
constexpr std::string_view kSponsors =
    "/beta/servicePrincipals/sp-1/microsoft.graph.agentIdentity/sponsors";

// One agent identity as Graph would list it. %q supplies the quotes, which gives valid JSON for
// the plain names used here.
std::string Agent(std::string_view id, std::string_view name) {
  return Sprintf(R"({"id":%q,"displayName":%q,"agentIdentityBlueprintId":"bp-app-0"})", id, name);
}

// With mail left out the field is sent as an empty string, which the sponsor check must skip
// rather than compare.
std::string SponsorUser(std::string_view id, std::string_view upn, std::string_view mail = "") {
  return Sprintf(R"({"@odata.type":"#microsoft.graph.user","id":%q,"userPrincipalName":%q,)"
                 R"("mail":%q})",
                 id, upn, mail);
}

// Shared wiring for the tests. The members depend on their order: the HTTP client refers to the
// fake, the doer to the HTTP client, the Graph client to the token source, and the adapter to the
// Graph client. Members are built in the order declared and destroyed in reverse, so what is
// referred to outlives its user.
class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    client_.doer = &doer_;
    // The identity an apply adopts is sponsored by the sponsor its Spec names.
    graph_.On("GET", kSponsors, testing::Page({SponsorUser("u-owner", "owner@contoso.com")}));
  }

  // A usable request apart from the spec and kind a test passes in. Tenant acme and surface id-1
  // are the values that return in the expected keys and messages.
  ProvisioningRequest Req(Spec spec, types::ResourceKind kind = kKindChatHandle) const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "id-1";
    r.kind = kind;
    r.provider = "identity";
    r.owner = "ops@acme.example";
    r.principal = "agent-7";
    r.spec = std::move(spec);
    return r;
  }
  static Spec BaseSpec() {
    return Spec{{"display_name", "Agent Seven"}, {"sponsor", "owner@contoso.com"}};
  }

  // Returns an empty plan when planning fails, because a fatal ASSERT can't be used in a function
  // that returns a value. The failure is still recorded, and the error text is read only in that
  // case.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = identity_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // The reference is stored exactly as given, so a test can pass blanks and see whether the
  // adapter trims them.
  Surface SurfaceOf(std::string_view ref) const {
    Surface s;
    s.surface_id = "id-1";
    s.tenant_id = "acme";
    s.kind = kKindChatHandle;
    s.provider = "identity";
    s.provider_ref = std::string(ref);
    return s;
  }

  // Anything other than a GET counts as a write. An empty list is how the tests show that an
  // adoption or a refusal changed nothing.
  std::vector<testing::Received> Writes() const {
    std::vector<testing::Received> out;
    for (testing::Received& r : graph_.Requests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }

  testing::FakeGraph graph_;
  http::Client http_{graph_};
  // The doer gets a sleep that does not wait, so any retries take no real time.
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  Client client_{.credentials = &source_};
  Identity identity_{&client_};
};

// Covers both forms of the first step, for a blueprint to be created and for one named in the
// spec, and shows that planning sends nothing.
TEST_F(IdentityTest, PlansAreFixedInGoldenFilesAndCallNothing) {
  struct Case {
    std::string golden;
    Spec spec;
    std::string first_id, first_object, first_key, first_path;
  };
  Spec with_blueprint = BaseSpec();
  // The blanks are deliberate: the expected object and key hold bp-app-1 without them.
  with_blueprint["blueprint_id"] = " bp-app-1 ";
  const Case cases[] = {
      {"identity_plan.json", BaseSpec(), "identity/create-blueprint", "Agent Seven",
       "blueprint:acme:id-1", "/beta/applications/microsoft.graph.agentIdentityBlueprint"},
      {"identity_blueprint_plan.json", with_blueprint, "identity/use-blueprint", "bp-app-1",
       "blueprint:acme:bp-app-1", "/beta/applications/{blueprint-id}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const ProvisioningPlan plan = MustPlan(Req(c.spec));
    surface::testing::ExpectGoldenPlan(plan, c.golden);
    // Planning the same request twice must give the same digest, so nothing that varies from call
    // to call may enter the plan.
    EXPECT_EQ(plan.Digest().value(), MustPlan(Req(c.spec)).Digest().value());
    EXPECT_TRUE(plan.Refused());
    // Three steps in both cases: the blueprint is either verified or created, then the identity is
    // created, then verified.
    ASSERT_EQ(plan.steps.size(), 3u);
    EXPECT_EQ(plan.steps[0].id, c.first_id);
    EXPECT_EQ(plan.steps[0].object, c.first_object);
    EXPECT_EQ(plan.steps[0].idempotency_key, c.first_key);
    EXPECT_EQ(plan.steps[0].path, c.first_path);
    EXPECT_EQ(plan.steps[1].idempotency_key, "agent-identity:acme:id-1");
    EXPECT_EQ(plan.steps[1].detail,
              "register \"Agent Seven\" as an Entra agent identity whose manager is "
              "owner@contoso.com");
    EXPECT_EQ(plan.steps[2].idempotency_key, "verify:acme:id-1");
    ASSERT_EQ(plan.preconditions.size(), 2u);
    // The role can't be checked, so it is listed as unmet and not required; the beta endpoint is
    // listed as met and required.
    EXPECT_FALSE(plan.preconditions[0].satisfied);
    EXPECT_FALSE(plan.preconditions[0].required);
    EXPECT_TRUE(plan.preconditions[1].satisfied);
    EXPECT_TRUE(plan.preconditions[1].required);
  }
  EXPECT_TRUE(graph_.Requests().empty());
}

// Settings are checked at planning, and a blank display name counts as a missing one. The second
// half covers an adapter without a client.
TEST_F(IdentityTest, PlanRefusals) {
  struct Case {
    std::string name;
    Spec spec;
    std::string want;
  };
  const Case cases[] = {
      {"no display name", Spec{{"display_name", " "}, {"sponsor", "owner@contoso.com"}},
       "surface: the provisioning request is not usable: surface \"id-1\" names no "
       "\"display_name\"; a Microsoft plan cannot be built without it"},
      {"no sponsor", Spec{{"display_name", "Agent Seven"}},
       "surface: the provisioning request is not usable: surface \"id-1\" names no \"sponsor\"; "
       "a Microsoft plan cannot be built without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ProvisioningPlan> plan = identity_.Plan(nullptr, Req(c.spec));
    ASSERT_FALSE(plan);
    EXPECT_TRUE(base::Is(plan.error(), ErrBadRequest()));
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  Identity none;
  EXPECT_EQ(none.Plan(nullptr, Req(BaseSpec())).error().Message(),
            "surface: the provider is unavailable: the identity adapter has no Graph client");
  // The plan comes from the fixture's adapter, since the one without a client can't make any;
  // Apply must then refuse for its own lack of a client.
  EXPECT_FALSE(none.Apply(nullptr, MustPlan(Req(BaseSpec()))));
  EXPECT_FALSE(none.Revoke(nullptr, SurfaceOf("sp-1")));
  EXPECT_FALSE(none.Inspect(nullptr, SurfaceOf("sp-1")));
  EXPECT_TRUE(graph_.Requests().empty());
}

// Checks the kinds Apply accepts. The list already holds the wanted identity, so an accepted kind
// ends in adoption and needs no creation replies.
TEST_F(IdentityTest, ApplyServesThreeKinds) {
  graph_.On("GET", kList, testing::Page({Agent("sp-1", "Agent Seven")}));
  struct Case {
    types::ResourceKind kind;
    bool want_ok;
  };
  const Case cases[] = {{kKindChatHandle, true},
                        {kKindDesktop, true},
                        {kKindMailbox, true},
                        {kKindNumber, false},
                        {kKindBrowserProfile, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(KindString(c.kind));
    const ProvisioningPlan plan = MustPlan(Req(BaseSpec(), c.kind));
    // The fake keeps its requests across the cases, so a refusal is checked against the count just
    // before it, not against zero.
    const size_t before = graph_.Requests().size();
    base::Result<Result> res = identity_.Apply(nullptr, plan);
    ASSERT_EQ(static_cast<bool>(res), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(res.error().Message(),
                "surface: the provisioning request is not usable: the identity adapter serves an "
                "agent identity, which backs a chat handle, a desktop or a mailbox, not " +
                    KindString(c.kind));
      EXPECT_EQ(graph_.Requests().size(), before);
    }
  }
  ProvisioningPlan refused = MustPlan(Req(BaseSpec()));
  // A refusal is added to a plan that is otherwise good, so the refusal itself is the reason Apply
  // stops, and it must stop before the first request.
  refused.refusals.push_back("not today");
  const size_t before = graph_.Requests().size();
  base::Result<Result> res = identity_.Apply(nullptr, refused);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
  EXPECT_EQ(graph_.Requests().size(), before);
  EXPECT_TRUE(Writes().empty());
}

// Looks at the name lookup alone: the fixture's sponsor list already holds the wanted sponsor for
// sp-1.
TEST_F(IdentityTest, ApplyAdoptsTheOneIdentityOfTheName) {
  // The link is absolute, as Graph sends it, and the follow-up request arrives at kList with
  // ?$skiptoken=2 appended.
  const std::string page2 =
      "https://graph.microsoft.com/beta/servicePrincipals/"
      "microsoft.graph.agentIdentity?$skiptoken=2";
  struct Case {
    std::string name;
    std::vector<testing::Reply> pages;  // the first page, then the one the next link names
    std::string want_error;             // empty: adopted
    std::string want_ref;
  };
  // The duplicate case puts sp-1 and sp-2 on different pages, so a lookup that stopped at the
  // first match would adopt sp-1 and fail the test. In the last case the link leaves the beta root
  // and the whole lookup fails, although the first page was readable.
  const Case cases[] = {
      {"letter case and blanks aside",
       {testing::Page({Agent("sp-0", "Agent Six"), Agent(" sp-1 ", "  AGENT seven ")})},
       "",
       "sp-1"},
      {"on the second page",
       {testing::Page({Agent("sp-0", "Agent Six")}, page2),
        testing::Page({Agent("sp-1", "Agent Seven")})},
       "",
       "sp-1"},
      {"two of the name",
       {testing::Page({Agent("sp-1", "Agent Seven")}, page2),
        testing::Page({Agent("sp-2", "agent seven")})},
       "surface: the plan states a precondition that is not met: tenant acme has 2 agent "
       "identities named \"Agent Seven\"; this adapter will not guess which to adopt",
       ""},
      {"a next link on the v1.0 root",
       {testing::Page({Agent("sp-0", "Agent Six")},
                      "https://graph.microsoft.com/v1.0/servicePrincipals?$skiptoken=2")},
       "surface: the provider is unavailable: Graph nextLink is not this client's beta root",
       ""},
  };
  const ProvisioningPlan plan = MustPlan(Req(BaseSpec()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the first page anew. A second page left from an earlier case does no harm, as
    // it is requested only when a first page links to it.
    graph_.On("GET", kList, c.pages[0]);
    if (c.pages.size() > 1) graph_.On("GET", std::string(kList) + "?$skiptoken=2", c.pages[1]);
    base::Result<Result> res = identity_.Apply(nullptr, plan);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(res->provider_ref, c.want_ref);
    EXPECT_EQ(res->detail, "agent identity \"Agent Seven\" already exists; nothing was created");
    ASSERT_EQ(res->steps.size(), 1u);
    // Adoption still reports the creation step, marked as not performed and carrying the adopted
    // id.
    EXPECT_EQ(res->steps[0].step_id, "identity/create-agent-identity");
    EXPECT_FALSE(res->steps[0].performed);
    EXPECT_EQ(res->steps[0].detail, "already registered");
    EXPECT_EQ(res->steps[0].provider_ref, c.want_ref);
  }
  EXPECT_TRUE(Writes().empty());
}

// Looks at the sponsor check alone: one identity of the name is always listed, and only its
// sponsors differ.
TEST_F(IdentityTest, ApplyAdoptsOnlyAnIdentityOfTheSponsor) {
  const std::string page2 =
      "https://graph.microsoft.com/beta/servicePrincipals/sp-1/microsoft.graph.agentIdentity/"
      "sponsors?$skiptoken=2";
  struct Case {
    std::string name;
    std::vector<testing::Reply> pages;  // the sponsors, then the page the next link names
    std::string want_error;             // empty: adopted
  };
  // The accepted cases cover principal name, mail and a later page. In the fourth case the group
  // has no principal name, so the message lists it by id, g-7, next to the user's name. An empty
  // sponsor list is refused too: nobody's identity is not taken over.
  const Case cases[] = {
      {"the sponsor by principal name, in another letter case",
       {testing::Page({SponsorUser("u-owner", "Owner@Contoso.com")})},
       ""},
      {"the sponsor by mail",
       {testing::Page({SponsorUser("u-owner", "o.w@contoso.com", "owner@contoso.com")})},
       ""},
      {"the sponsor on the second page",
       {testing::Page({SponsorUser("u-9", "other@contoso.com")}, page2),
        testing::Page({SponsorUser("u-owner", "owner@contoso.com")})},
       ""},
      {"another team's sponsor",
       {testing::Page({SponsorUser("u-9", "other@contoso.com"),
                       R"({"@odata.type":"#microsoft.graph.group","id":"g-7"})"})},
       "surface: the plan states a precondition that is not met: tenant acme already has an "
       "agent identity named \"Agent Seven\" (sp-1) whose sponsors are [other@contoso.com g-7], "
       "not owner@contoso.com; this adapter adopts only an identity of the sponsor it was asked "
       "for"},
      {"no sponsor at all",
       {testing::Page({})},
       "surface: the plan states a precondition that is not met: tenant acme already has an "
       "agent identity named \"Agent Seven\" (sp-1) whose sponsors are [], not "
       "owner@contoso.com; this adapter adopts only an identity of the sponsor it was asked "
       "for"},
  };
  graph_.On("GET", kList, testing::Page({Agent("sp-1", "Agent Seven")}));
  const ProvisioningPlan plan = MustPlan(Req(BaseSpec()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply set in the fixture's constructor, which would otherwise let every case
    // through.
    graph_.On("GET", kSponsors, c.pages[0]);
    if (c.pages.size() > 1) graph_.On("GET", std::string(kSponsors) + "?$skiptoken=2", c.pages[1]);
    base::Result<Result> res = identity_.Apply(nullptr, plan);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
      EXPECT_EQ(res.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_EQ(res->provider_ref, "sp-1");
  }
  // Refused or adopted, nothing was created.
  EXPECT_TRUE(Writes().empty());
}

// Follows a full creation: the lookup finds another name only, so a blueprint and then an identity
// are posted.
TEST_F(IdentityTest, ApplyCreatesTheBlueprintThenTheIdentity) {
  graph_.On("GET", kList, testing::Page({Agent("sp-0", "Agent Six")}));
  graph_.On("POST", kBlueprints, testing::Json(201, R"({"id":"bp-obj-1","appId":"bp-app-1"})"));
  graph_.On("POST", kList, testing::Json(201, Agent(" sp-1 ", "Agent Seven")));
  // The adapter holds a pointer to client_, so the new root takes effect without rebuilding it. It
  // must change where requests go but not the user reference inside the bodies.
  client_.base_url = "https://graph.local/";  // the sponsor still names the public root
  Spec spec = BaseSpec();
  // The apostrophe must arrive doubled in the reference, or it would end the quoted key early.
  spec["sponsor"] = "o'neil@contoso.com";

  base::Result<Result> res = identity_.Apply(nullptr, MustPlan(Req(spec)));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Validate());
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "sp-1");
  EXPECT_EQ(res->detail, "registered agent identity \"Agent Seven\" as sp-1");
  ASSERT_EQ(res->steps.size(), 2u);
  EXPECT_EQ(res->steps[0].step_id, "identity/create-blueprint");
  // The step carries the object id bp-obj-1, while the identity's body below must name the
  // application id bp-app-1. Distinct values make a mix-up visible.
  EXPECT_EQ(res->steps[0].provider_ref, "bp-obj-1");
  EXPECT_TRUE(res->steps[0].performed);
  EXPECT_EQ(res->steps[1].step_id, "identity/create-agent-identity");
  EXPECT_EQ(res->steps[1].provider_ref, "sp-1");
  EXPECT_TRUE(res->steps[1].performed);

  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].Target(), kBlueprints);
  EXPECT_EQ(writes[0].body,
            R"js({"displayName":"Agent Seven","sponsors@odata.bind":)js"
            R"js(["https://graph.microsoft.com/v1.0/users('o''neil@contoso.com')"]})js");
  EXPECT_EQ(writes[1].Target(), kList);
  // The blueprint id comes first although the adapter sets the display name first: the expected
  // bodies list their keys in alphabetical order.
  EXPECT_EQ(
      writes[1].body,
      R"js({"agentIdentityBlueprintId":"bp-app-1","displayName":"Agent Seven",)js"
      R"js("sponsors@odata.bind":["https://graph.microsoft.com/v1.0/users('o''neil@contoso.com')"]})js");
  // Applies to the lookup as well as the two creations: no idempotency header, a beta path, and
  // the replaced host.
  for (const testing::Received& r : graph_.Requests()) {
    EXPECT_FALSE(r.header.Has("Idempotency-Key")) << r.method << " " << r.Target();
    EXPECT_TRUE(r.path.starts_with("/beta/")) << r.path;
    EXPECT_EQ(r.host, "graph.local");
  }
}

// No blueprint reply is set up here, and the counts show that neither a read nor a creation of one
// is sent.
TEST_F(IdentityTest, ANamedBlueprintIsUsedUnread) {
  graph_.On("GET", kList, testing::Page({}));
  graph_.On("POST", kList, testing::Json(201, Agent("sp-1", "Agent Seven")));
  Spec spec = BaseSpec();
  spec["blueprint_id"] = " bp-app-9 ";
  base::Result<Result> res = identity_.Apply(nullptr, MustPlan(Req(spec)));
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->steps.size(), 1u);
  EXPECT_EQ(res->steps[0].step_id, "identity/create-agent-identity");
  const std::vector<testing::Received> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Target(), kList);
  // The spec holds " bp-app-9 " with blanks, and the body must carry it trimmed.
  EXPECT_TRUE(writes[0].body.starts_with(R"({"agentIdentityBlueprintId":"bp-app-9",)"))
      << writes[0].body;
  EXPECT_EQ(graph_.Requests().size(), 2u);  // the lookup and the creation
}

// Fails the creation at each point in turn and counts the posts, which shows how far Apply went
// before it stopped.
TEST_F(IdentityTest, CreationFailures) {
  struct Case {
    std::string name;
    testing::Reply blueprint;
    testing::Reply identity;
    const base::Error* want;
    std::string want_message;
    size_t want_identity_posts;
  };
  // Without an application id the identity must not be posted at all, hence 0. The other two cases
  // do reach that post, and the 500 shows that a failed creation is not sent a second time.
  const Case cases[] = {
      {"a blueprint without appId", testing::Json(201, R"({"id":"bp-obj-1","appId":" "})"),
       testing::Json(201, Agent("sp-1", "Agent Seven")), &ErrNotApplied(),
       "surface: the provider did not confirm the step: graph created a blueprint with no appId, "
       "so no agent identity can be created from it",
       0},
      {"an identity without id", testing::Json(201, R"({"id":"bp-obj-1","appId":"bp-app-1"})"),
       testing::Json(201, R"({"displayName":"Agent Seven"})"), &ErrNotApplied(),
       "surface: the provider did not confirm the step: graph created an agent identity with no "
       "object id, so nothing can be assigned to it",
       1},
      {"the identity refused", testing::Json(201, R"({"id":"bp-obj-1","appId":"bp-app-1"})"),
       testing::Status(500), &ErrProviderUnavailable(), "", 1},
  };
  // A new fake for each case, so the counts below start from zero. The plan may still come from
  // the fixture's adapter, because planning sends nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Identity identity(&client);
    graph.On("GET", kList, testing::Page({}));
    graph.On("POST", kBlueprints, c.blueprint);
    graph.On("POST", kList, c.identity);
    const ProvisioningPlan plan = MustPlan(Req(BaseSpec()));
    base::Result<Result> res = identity.Apply(nullptr, plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), *c.want)) << res.error().Message();
    if (!c.want_message.empty()) {
      EXPECT_EQ(res.error().Message(), c.want_message);
    }
    EXPECT_EQ(graph.Count("POST", kBlueprints), 1u);
    EXPECT_EQ(graph.Count("POST", kList), c.want_identity_posts);
    // Nothing removes the blueprint; the next apply finds no identity and
    // makes another before trying again.
    EXPECT_EQ(graph.Count("DELETE", "/beta/applications/bp-obj-1"), 0u);
    (void)identity.Apply(nullptr, plan);
    // Two after the second apply, because the lookup goes by identity and the blueprint made
    // earlier is not searched for.
    EXPECT_EQ(graph.Count("POST", kBlueprints), 2u);
  }
}

// Each row pairs a reply to the read with one to the delete and states how many deletes may be
// sent. A read that finds nothing must keep the delete from going out.
TEST_F(IdentityTest, RevokeDeletesOnlyAnAgentIdentityItCanRead) {
  struct Case {
    std::string name;
    std::string ref;
    testing::Reply read;
    testing::Reply del;
    Outcome want;
    std::string want_detail;
    size_t want_deletes;
  };
  // In the first row the replies are fillers, since a blank reference must send nothing. The last
  // row stores " sp-1 " and expects the trimmed id in both the path and the message.
  const Case cases[] = {
      {"no object id", "  ", testing::Status(200), testing::Status(204), Outcome::kAlreadyGone,
       "the surface records no agent identity object id, so there is nothing to remove", 0},
      {"read answers 404", "sp-1", testing::GraphErrorReply(404, "Request_ResourceNotFound", "x"),
       testing::Status(204), Outcome::kAlreadyGone, "agent identity sp-1 is already gone", 0},
      {"delete answers 404", "sp-1", testing::Json(200, Agent("sp-1", "Agent Seven")),
       testing::GraphErrorReply(404, "Request_ResourceNotFound", "x"), Outcome::kAlreadyGone,
       "agent identity sp-1 is already gone", 1},
      {"deleted", " sp-1 ", testing::Json(200, Agent("sp-1", "Agent Seven")), testing::Status(204),
       Outcome::kRevoked, "Graph confirmed deletion of agent identity sp-1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Identity identity(&client);
    graph.On("GET", kRead, c.read);
    graph.On("DELETE", kDelete, c.del);
    base::Result<Result> res = identity.Revoke(nullptr, SurfaceOf(c.ref));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want);
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->detail, c.want_detail);
    EXPECT_EQ(graph.Count("DELETE", kDelete), c.want_deletes);
    // A step is reported only for a deletion that took place; the cases that end as already gone
    // have none.
    EXPECT_EQ(res->steps.size(), c.want == Outcome::kRevoked ? 1u : 0u);
    // Zero deletes with a 200 read picks out the row without an object id, the one case in which
    // even the read must not be sent.
    if (c.want_deletes == 0 && c.read.status == 200) {
      EXPECT_TRUE(graph.Requests().empty());
    }
  }
  // A 403 on the delete must stay an error, unlike a 404, since the identity still exists.
  graph_.On("GET", kRead, testing::Json(200, Agent("sp-1", "Agent Seven")));
  graph_.On("DELETE", kDelete, testing::GraphErrorReply(403, "Authorization_RequestDenied", "no"));
  base::Result<Result> res = identity_.Revoke(nullptr, SurfaceOf("sp-1"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderRefused()));
}

// Covers the three states and checks for each that Inspect gives the same state as InspectDetail.
TEST_F(IdentityTest, InspectDetailReadsTheIdentityBack) {
  struct Case {
    std::string name;
    std::string ref;
    testing::Reply read;
    State want;
    bool want_found;
    std::string want_ref;
    std::string want_detail;
  };
  // The filler 200 in the first row would decode as present if it were requested, so the
  // provisioning state shows that a missing id is settled first.
  const Case cases[] = {
      {"no object id", "", testing::Status(200), State::kProvisioning, false, "",
       "the surface records no agent identity object id"},
      {"404", "sp-1", testing::GraphErrorReply(404, "Request_ResourceNotFound", "x"),
       State::kDeprovisioned, false, "", "agent identity sp-1 does not exist"},
      {"present", "sp-1", testing::Json(200, Agent("sp-1", "Agent Seven")), State::kActive, true,
       "sp-1", "agent identity \"Agent Seven\" exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On("GET", kRead, c.read);
    base::Result<Inspection> in = identity_.InspectDetail(nullptr, SurfaceOf(c.ref));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.want);
    EXPECT_EQ(in->found, c.want_found);
    EXPECT_EQ(in->provider_ref, c.want_ref);
    EXPECT_EQ(in->detail, c.want_detail);
    EXPECT_EQ(identity_.Inspect(nullptr, SurfaceOf(c.ref)).value(), c.want);
  }
  // A denied read says nothing about whether the identity exists, so it must surface as an error
  // and not as deprovisioned.
  graph_.On("GET", kRead, testing::GraphErrorReply(403, "Forbidden", "no"));
  EXPECT_TRUE(
      base::Is(identity_.Inspect(nullptr, SurfaceOf("sp-1")).error(), ErrProviderRefused()));
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace tevu::surface::microsoft
