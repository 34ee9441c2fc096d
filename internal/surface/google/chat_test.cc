/*
 * Runs the Chat adapter against a fake Google that answers fixed replies for exact request targets
 * and records what it receives. The fixture starts with an existing space and no membership; each
 * test replaces the replies it cares about, then checks the result and often the requests made.
 * Several tests end by checking that nothing was written, which covers all the cases they ran
 * before. The last test needs no fake and checks the member ID alone.
 */
#include "internal/surface/google/chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/surface/file_store.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::text::Sprintf;

// The targets must match the adapter's requests to the letter, including escaping and the order of
// the query. The direct read addresses the member by user, with the slash as %2F, while the delete
// uses the membership's ID, 123. The listing and the create share a path and differ in method and
// in showInvited.
constexpr std::string_view kSpace = "/v1/spaces/AAA?useAdminAccess=true";
constexpr std::string_view kMember =
    "/v1/spaces/AAA/members/users%2Fagent@acme.example?useAdminAccess=true";
constexpr std::string_view kList = "/v1/spaces/AAA/members?useAdminAccess=true&showInvited=true";
constexpr std::string_view kCreate = "/v1/spaces/AAA/members?useAdminAccess=true";
constexpr std::string_view kDelete = "/v1/spaces/AAA/members/123?useAdminAccess=true";

testing::Reply NotFound() { return testing::GoogleErrorReply(404, "NOT_FOUND", "Not Found"); }

// The parameters run name, user, role, state, but the JSON wants state and role before the user,
// hence the different order of the arguments to Sprintf. %q puts each value in quotes.
std::string Membership(std::string_view name, std::string_view user, std::string_view role,
                       std::string_view state = "JOINED") {
  return Sprintf(R"({"name":%q,"state":%q,"role":%q,"member":{"name":%q,"type":"HUMAN"}})", name,
                 state, role, user);
}
// The agent's membership as most tests see it: ID 123, joined, an ordinary member.
const std::string kAgent =
    Membership("spaces/AAA/members/123", "users/agent@acme.example", "ROLE_MEMBER");

class ChatTest : public ::testing::Test {
 protected:
  // The defaults let a plain Apply succeed: the space is there, both reads miss the agent, and the
  // create answers with membership 123. A later On for the same method and target replaces the
  // reply.
  ChatTest() {
    // The initializer of client_ sets just the credentials, so the doer is attached here, before
    // the first call.
    client_.doer = &doer_;
    google_.On(
        "GET", kSpace,
        testing::Json(200, R"({"name":"spaces/AAA","displayName":"Ops","spaceType":"SPACE"})"));
    google_.On("GET", kMember, NotFound());
    google_.On("GET", kList, testing::Paged("memberships", {}));
    google_.On("POST", kCreate, testing::Json(200, kAgent));
    google_.On("DELETE", kDelete, testing::Json(200, "{}"));
  }

  // Declares the space and the scopes Plan asks for, so a plan from it is not refused on their
  // account. The extras are written last and win over these two.
  static Spec FullSpec(Spec extra = {}) {
    Spec spec{{"space_id", "spaces/AAA"},
              {"scopes", base::text::Join(Chat::RequiredScopes(), ",")}};
    for (auto& [k, v] : extra) spec[k] = v;
    return spec;
  }

  // The principal stands in for the member when the spec has no "member" entry.
  static ProvisioningRequest Req(Spec spec, std::string principal = "agent@acme.example") {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "chat-1";
    r.kind = kKindChatHandle;
    r.provider = "chat";
    r.owner = "ops@acme.example";
    r.principal = std::move(principal);
    r.spec = std::move(spec);
    return r;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // caller gets an empty plan and goes on.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = chat_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // A surface as the registry would hold it, with membership 123 as its handle. It sets no
  // principal, so the member has to come from the spec.
  static Surface SurfaceOf(Spec spec) {
    Surface s;
    s.surface_id = "chat-1";
    s.tenant_id = "acme";
    s.kind = kKindChatHandle;
    s.provider = "chat";
    s.provider_ref = "spaces/AAA/members/123";
    s.state = State::kActive;
    s.spec = std::move(spec);
    return s;
  }

  // Each member is built from ones above it, and members are initialized in the order of
  // declaration, so this order has to stay.
  testing::FakeGoogle google_;
  http::Client http_{google_};
  // The sleep hook is replaced, so a retry would cost no real waiting.
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.chat-token"};
  Client client_{.credentials = &source_};
  Chat chat_{&client_};
};

// The role is written "Owner" here and still comes out as "an owner", so its letter case does not
// matter.
TEST_F(ChatTest, PlansAreFixedInGoldenFiles) {
  ProvisioningPlan plan = MustPlan(Req(FullSpec({{"role", "Owner"}})));
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[1].detail,
            "add agent@acme.example to spaces/AAA as an owner, with useAdminAccess=true");
  EXPECT_TRUE(plan.refusals.empty());
  surface::testing::ExpectGoldenPlan(plan, "chat_plan.json");

  // A space that is missing, or answers with a blank name, is refused in the plan.
  for (const testing::Reply& missing : {NotFound(), testing::Json(200, R"({"name":" "})")}) {
    google_.On("GET", kSpace, missing);
    ProvisioningPlan refused = MustPlan(Req(FullSpec()));
    // Just one refusal, because FullSpec declares the scopes and leaves the space as the sole
    // problem.
    ASSERT_EQ(refused.refusals.size(), 1u);
    EXPECT_EQ(refused.refusals[0],
              "Chat space spaces/AAA does not exist (or is not visible to the administrator); "
              "create the space in Google Chat and pass its resource name, which is "
              "spaces/{space}");
    // The space's precondition is the last one, as Plan adds it after the one for the scopes.
    EXPECT_EQ(refused.preconditions.back().detail,
              "the Chat space spaces/AAA must already exist in tenant acme");
    // Plan has itself read the space, so the count is taken after it; Apply must then add no
    // request.
    const size_t before = google_.Requests().size();
    EXPECT_TRUE(base::Is(chat_.Apply(nullptr, refused).error(), ErrPlanRefused()));
    EXPECT_EQ(google_.Requests().size(), before);
  }
  // This spec declares no scopes, so the golden file also fixes the text of the scope refusal.
  surface::testing::ExpectGoldenPlan(MustPlan(Req({{"space_id", "AAA"}})),
                                     "chat_refused_plan.json");
  // Counts over the whole test: neither planning nor applying a refused plan has written anything.
  EXPECT_TRUE(google_.Writes().empty());
}

// Google Chat has no owner role in this mapping: the plan says owner, and the request body must
// say ROLE_MANAGER.
TEST_F(ChatTest, AnOwnerIsCreatedAsAManager) {
  base::Result<Result> res = chat_.Apply(nullptr, MustPlan(Req(FullSpec({{"role", "owner"}}))));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "spaces/AAA/members/123");
  EXPECT_EQ(res->detail, "added agent@acme.example to Chat space spaces/AAA");
  std::vector<testing::Received> writes = google_.Writes();
  // One write in all, so the reads before the create are not repeated as posts.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Target(), kCreate);
  EXPECT_EQ(writes[0].body,
            R"({"member":{"name":"users/agent@acme.example"},"role":"ROLE_MANAGER"})");

  // Both membership reads still miss the agent, so this Apply posts again and meets a name made of
  // blanks. That must be an error and not an applied result with an empty handle.
  google_.On("POST", kCreate, testing::Json(200, R"({"name":"  "})"));
  base::Result<Result> nameless = chat_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(base::Is(nameless.error(), ErrNotApplied()));
}

TEST_F(ChatTest, AnExistingMembershipIsNeverChanged) {
  // The replies for both reads are set in each case. Where the direct read finds the agent the
  // listing is empty, so the result can only come from the direct read.
  struct Case {
    std::string name;
    std::string role;       // planned
    testing::Reply direct;  // the direct read
    testing::Reply list;    // the listing
    std::string drift;      // empty: unchanged
  };
  const Case cases[] = {
      {"a member read directly", "member", testing::Json(200, kAgent),
       testing::Paged("memberships", {}), ""},
      {"a blank role reads as a member", "member",
       testing::Json(200, Membership("spaces/AAA/members/123", "users/agent@acme.example", "")),
       testing::Paged("memberships", {}), ""},
      {"a manager when an owner is planned", "owner",
       testing::Json(
           200, Membership("spaces/AAA/members/123", "users/agent@acme.example", "ROLE_MANAGER")),
       testing::Paged("memberships", {}), ""},
      {"a manager when a member is planned", "member",
       testing::Json(
           200, Membership("spaces/AAA/members/123", "users/agent@acme.example", "ROLE_MANAGER")),
       testing::Paged("memberships", {}),
       "surface: the plan states a precondition that is not met: agent@acme.example is already "
       "in the Chat space as ROLE_MANAGER, not ROLE_MEMBER; changing a membership role is a "
       "modification, not a re-apply"},
      {"an invited member only the listing shows", "member", NotFound(),
       testing::Paged(
           "memberships",
           {Membership("spaces/AAA/members/9", "users/other@acme.example", "ROLE_MEMBER"),
            Membership("spaces/AAA/members/123", " USERS/Agent@acme.example ", "ROLE_MEMBER",
                       "INVITED")}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kMember, c.direct);
    google_.On("GET", kList, c.list);
    base::Result<Result> res = chat_.Apply(nullptr, MustPlan(Req(FullSpec({{"role", c.role}}))));
    // The whole message is compared, because it has to tell the operator both the role found and
    // the role planned.
    if (!c.drift.empty()) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
      EXPECT_EQ(res.error().Message(), c.drift);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_TRUE(res->confirmed);
    // The handle is the same whether the direct read or the listing found the member.
    EXPECT_EQ(res->provider_ref, "spaces/AAA/members/123");
    EXPECT_EQ(
        res->detail,
        "Chat membership agent@acme.example already satisfied this plan; nothing was created");
    // Both planned steps are reported, the space check and the invitation, but the second is
    // marked as not performed.
    ASSERT_EQ(res->steps.size(), 2u);
    EXPECT_FALSE(res->steps[1].performed);
  }
  // Checked after the loop, so it also shows that the refused case wrote nothing.
  EXPECT_TRUE(google_.Writes().empty());
}

// The agent is on the third page only. Stopping early would make Apply post a second membership,
// which the last check would catch.
TEST_F(ChatTest, TheListingFollowsEveryPage) {
  // Follow-up pages carry their query in the order pageToken, showInvited, useAdminAccess, unlike
  // the first request.
  const std::string page2 =
      "/v1/spaces/AAA/members?pageToken=t2&showInvited=true&useAdminAccess=true";
  const std::string page3 =
      "/v1/spaces/AAA/members?pageToken=t3&showInvited=true&useAdminAccess=true";
  google_.On(
      "GET", kList,
      testing::Paged("memberships",
                     {Membership("spaces/AAA/members/1", "users/a@acme.example", "")}, "t2"));
  // This page has no members but a token, and the token has blanks around it. An empty page must
  // not end the listing, and the next request must ask for plain t3.
  google_.On("GET", page2, testing::Paged("memberships", {}, " t3 "));
  // A token of blanks ends the listing, although it is not an empty string.
  google_.On("GET", page3, testing::Paged("memberships", {kAgent}, "  "));
  base::Result<Result> res = chat_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  // Asked for once: the last page is reached and the loop then stops.
  EXPECT_EQ(google_.Count("GET", page3), 1u);
  EXPECT_TRUE(google_.Writes().empty());
}

TEST_F(ChatTest, RevokeDeletesUnderTheMemberIDAndReadsBackTheWayItFound) {
  // A list with a single reply serves both the read before the delete and the one after, so
  // {kAgent} on its own means that the member is still there.
  struct Case {
    std::string name;
    std::vector<testing::Reply> direct;  // before and after the delete
    std::vector<testing::Reply> list;    // before and after the delete
    Outcome outcome;
    bool confirmed;
  };
  const testing::Reply listed = testing::Paged("memberships", {kAgent});
  const testing::Reply empty = testing::Paged("memberships", {});
  // The first two cases give an empty listing and the last two a direct read that misses, so each
  // case can be decided by one kind of read alone. In the third, trusting the direct read's 404
  // after the delete would wrongly report a revocation.
  const Case cases[] = {
      {"read directly, then gone",
       {testing::Json(200, kAgent), NotFound()},
       {empty},
       Outcome::kRevoked,
       true},
      {"read directly, still present",
       {testing::Json(200, kAgent)},
       {empty},
       Outcome::kUnchanged,
       false},
      // The direct read never saw it, so its 404 after the delete proves nothing.
      {"listed only, still listed", {NotFound()}, {listed}, Outcome::kUnchanged, false},
      {"listed only, then gone from the listing",
       {NotFound()},
       {listed, empty},
       Outcome::kRevoked,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGoogle& g = google_;
    g.On("GET", kMember, c.direct);
    g.On("GET", kList, c.list);
    // The fake counts over all cases, so the delete of this case is measured against the count
    // before it.
    const size_t deletes = g.Count("DELETE", kDelete);
    base::Result<Result> res =
        chat_.Revoke(nullptr, SurfaceOf(FullSpec({{"member", "agent@acme.example"}})));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(g.Count("DELETE", kDelete), deletes + 1);
    EXPECT_EQ(res->outcome, c.outcome);
    EXPECT_EQ(res->confirmed, c.confirmed);
    // The handle is reported for an unconfirmed removal too, so the caller knows which membership
    // remains.
    EXPECT_EQ(res->provider_ref, "spaces/AAA/members/123");
    if (c.outcome == Outcome::kRevoked) {
      EXPECT_EQ(res->detail,
                "Google confirmed the removal of agent@acme.example from Chat space spaces/AAA");
      ASSERT_EQ(res->steps.size(), 1u);
      // The step names the membership, not the agent's address.
      EXPECT_EQ(res->steps[0].object, "spaces/AAA/members/123");
    } else {
      EXPECT_EQ(res->detail,
                "Google accepted the removal of agent@acme.example from Chat space spaces/AAA but "
                "the membership still reads as present, so this adapter does NOT report a "
                "revocation");
      // An unconfirmed removal leaves no step behind.
      EXPECT_TRUE(res->steps.empty());
    }
  }
}

// The direct read keeps its default 404 in both cases; the listing alone tells a stranger to the
// space from a space that is gone. Either way the revocation counts as confirmed.
TEST_F(ChatTest, RevokeFindsNothingToTakeAway) {
  struct Case {
    std::string name;
    testing::Reply list;
    std::string detail;
  };
  const Case cases[] = {
      {"not a member", testing::Paged("memberships", {}),
       "agent@acme.example is not a member of Chat space spaces/AAA, so there is nothing to take "
       "away"},
      {"the space is gone", NotFound(),
       "Chat space spaces/AAA does not exist, so there is no membership to take away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kList, c.list);
    // The member is recorded under "principal" here, which must serve as well as "member".
    base::Result<Result> res =
        chat_.Revoke(nullptr, SurfaceOf(FullSpec({{"principal", "agent@acme.example"}})));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kAlreadyGone);
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->detail, c.detail);
  }
  // A denied listing says nothing about the membership, so it must be an error and not pass for
  // already gone.
  google_.On("GET", kList, testing::GoogleErrorReply(403, "PERMISSION_DENIED", "no"));
  base::Result<Result> denied =
      chat_.Revoke(nullptr, SurfaceOf(FullSpec({{"member", "agent@acme.example"}})));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrProviderRefused()));
  // No delete was sent in this test, neither for the absent member nor after the denied listing.
  EXPECT_TRUE(google_.Writes().empty());
}

TEST_F(ChatTest, InspectionReadsTheMemberDirectlyOnly) {
  struct Case {
    std::string name;
    testing::Reply space;
    testing::Reply direct;
    State state;
    bool found;
    std::string ref;
    std::string detail;
  };
  // In the last case the member read would succeed, so the absent answer can only come from the
  // space check. The first two spaces have just a name, which is enough to count as found.
  const Case cases[] = {
      {"in the planned role", testing::Json(200, R"({"name":"spaces/AAA"})"),
       testing::Json(200, kAgent), State::kActive, true, "spaces/AAA/members/123",
       "agent@acme.example is JOINED in Chat space spaces/AAA"},
      {"in another role", testing::Json(200, R"({"name":"spaces/AAA"})"),
       testing::Json(
           200, Membership("spaces/AAA/members/123", "users/agent@acme.example", "ROLE_MANAGER")),
       State::kSuspended, true, "spaces/AAA/members/123",
       "agent@acme.example is in Chat space spaces/AAA as ROLE_MANAGER, not ROLE_MEMBER"},
      // Only the listing would show it; inspection does not list. A
      // membership that is not there is absent.
      {"not read directly", testing::Json(200, R"({"name":"spaces/AAA"})"), NotFound(),
       State::kDeprovisioned, false, "",
       "agent@acme.example is not a member of Chat space spaces/AAA"},
      {"no space", NotFound(), testing::Json(200, kAgent), State::kDeprovisioned, false, "",
       "Chat space spaces/AAA does not exist"},
  };
  // The listing would show the agent in every case, so an inspection that used it would find the
  // member where the direct read gives a 404.
  google_.On("GET", kList, testing::Paged("memberships", {kAgent}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kSpace, c.space);
    google_.On("GET", kMember, c.direct);
    base::Result<Inspection> in =
        chat_.InspectDetail(nullptr, SurfaceOf(FullSpec({{"member", "agent@acme.example"}})));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.state);
    EXPECT_EQ(in->found, c.found);
    EXPECT_EQ(in->provider_ref, c.ref);
    EXPECT_EQ(in->detail, c.detail);
  }
  // Holds over all cases: none of them fell back to the listing.
  EXPECT_EQ(google_.Count("GET", kList), 0u);
}

TEST_F(ChatTest, ASurfaceWithoutAMemberCannotBeRevokedOrInspected) {
  // FullSpec gives neither "member" nor "principal", and SurfaceOf sets no principal of its own.
  const Surface s = SurfaceOf(FullSpec());
  base::Result<Result> revoke = chat_.Revoke(nullptr, s);
  ASSERT_FALSE(revoke);
  EXPECT_TRUE(base::Is(revoke.error(), ErrBadRequest()));
  EXPECT_EQ(revoke.error().Message(),
            "surface: the provisioning request is not usable: surface \"chat-1\" records neither "
            "\"member\" nor \"principal\", so this adapter cannot say whose membership to take "
            "away");
  base::Result<Inspection> in = chat_.InspectDetail(nullptr, s);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(),
            "surface: the provisioning request is not usable: surface \"chat-1\" records neither "
            "\"member\" nor \"principal\", so this adapter cannot say whose membership to read");
  // The member is checked before the space is read, so both calls fail without a request.
  EXPECT_TRUE(google_.Requests().empty());
  // A default Chat has a null client; Plan must answer with an error before it dereferences it.
  Chat none;
  EXPECT_EQ(none.Plan(nullptr, Req(FullSpec())).error().Message(),
            "surface: the provider is unavailable: the Chat adapter has no Google client");
}

// The handle is the membership's resource name in every answer that finds or
// creates it: a fresh surface inspects without drift, a re-apply names the
// same handle, and two agents' memberships of one space are two surfaces.
TEST_F(ChatTest, SurfacesRegisterReApplyAndInspectWithoutDrift) {
  base::testing::TempDir dir;
  // A fixed clock keeps the registered surfaces independent of when the test runs.
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  auto reg = NewFileStore(dir.Join("surfaces.jsonl"), fsutil::RealFileSystem(), {.clock = &clock});
  ASSERT_TRUE(reg) << reg.error().Message();
  struct Agent {
    std::string user;
    std::string membership;
  };
  // Two agents in one space. If the handle were the space, both surfaces would carry the same one.
  for (const Agent& a : {Agent{"a1@acme.example", "spaces/AAA/members/101"},
                         Agent{"a2@acme.example", "spaces/AAA/members/102"}}) {
    SCOPED_TRACE(a.user);
    const std::string direct = "/v1/spaces/AAA/members/users%2F" + a.user + "?useAdminAccess=true";
    const std::string made = Membership(a.membership, "users/" + a.user, "ROLE_MEMBER");
    google_.On("GET", direct, NotFound());
    // The create target is the same for both agents, so each pass has to replace its reply with
    // the agent's own membership.
    google_.On("POST", kCreate, testing::Json(200, made));
    ProvisioningRequest req = Req(FullSpec({{"member", a.user}}), a.user);
    // Gives "chat-a1" and "chat-a2", so that the two registrations do not share a surface ID.
    req.surface_id = "chat-" + a.user.substr(0, 2);
    // Kept for the second Apply below, which has to run the very same plan.
    const ProvisioningPlan plan = MustPlan(req);
    base::Result<Result> res = chat_.Apply(nullptr, plan);
    ASSERT_TRUE(res) << res.error().Message();
    base::Result<Surface> s = SurfaceFor(req, *res, clock.Now());
    ASSERT_TRUE(s) << s.error().Message();
    base::Result<Surface> registered = (*reg)->Register(*s);
    ASSERT_TRUE(registered) << registered.error().Message();

    // The fake does not remember the create, so the test itself switches the direct read from 404
    // to the new membership.
    google_.On("GET", direct, testing::Json(200, made));
    base::Result<Inspection> in = chat_.InspectDetail(nullptr, *registered);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->provider_ref, a.membership);
    // Compared with the surface as the registry returned it, so a handle altered on the way into
    // the store would show up as drift.
    EXPECT_FALSE(in->Drift(*registered));

    base::Result<Result> again = chat_.Apply(nullptr, plan);
    ASSERT_TRUE(again) << again.error().Message();
    // The second run finds the membership it made and posts nothing new, yet names the same
    // handle.
    EXPECT_EQ(again->outcome, Outcome::kUnchanged);
    EXPECT_EQ(again->provider_ref, registered->provider_ref);
  }
}

TEST(ChatMemberID, TakesTheSegmentAfterTheLastSlash) {
  struct Case {
    std::string name;
    std::string user;
    std::string want;
  };
  // The first three cases take the ID from the trimmed name, from the user after a trailing slash,
  // and from the user when the name is empty. A name without a slash, such as "plain", also gives
  // way to the user, and "users/1" yields "1". In the last two there is no user, so the name comes
  // back whole.
  const Case cases[] = {
      {" spaces/AAA/members/123 ", "users/x", "123"},
      {"spaces/AAA/members/", "users/456", "456"},
      {"", " users/789 ", "789"},
      {"plain", "users/1", "1"},
      {"plain", "", "plain"},
      {"spaces/AAA/members/", "", "spaces/AAA/members/"},
  };
  for (const Case& c : cases) {
    // Two of the names occur twice, so the trace needs the user as well to tell the cases apart.
    SCOPED_TRACE(c.name + "|" + c.user);
    internal_google::ChatMembership m;
    m.name = c.name;
    m.member.name = c.user;
    EXPECT_EQ(internal_google::MemberID(m), c.want);
  }
}

}  // namespace
}  // namespace tevu::surface::google
