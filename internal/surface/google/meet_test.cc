/*
 * Runs the Meet adapter against a scripted Google and checks both what its calls return and which
 * requests reached the server. A test registers replies by HTTP method and path, turns a small
 * spec into a plan, and mostly hands that same plan to Apply; the revoke and inspection tests
 * start from a recorded surface instead. Replies can be registered again midway, which is how a
 * space vanishes between plan and apply. The recorded requests prove the absence of writes, which
 * a result alone could not show.
 */
#include "internal/surface/google/meet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/unicode.h"
#include "internal/surface/google/scopes.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;

constexpr std::string_view kSpace = "/v2/spaces/abc";
constexpr std::string_view kSpaces = "/v2/spaces";

// Builds a 200 reply for a space with a fixed meeting link, which the expected plan and apply
// texts repeat. The name is pasted into the JSON without escaping, so it must hold no quote or
// backslash.
testing::Reply SpaceReply(std::string_view name) {
  return testing::Json(200, std::string(R"({"name":")") + std::string(name) +
                                R"(","meetingUri":"https://meet.google.com/abc-defg-hij"})");
}

// Wires the adapter to the scripted server and starts out with one existing space, spaces/abc. A
// test that needs another answer registers it before making the call.
class MeetTest : public ::testing::Test {
 protected:
  // The doer can be set this late because meet_ keeps a pointer to client_ and so sees the change,
  // although it was built first.
  MeetTest() {
    client_.doer = &doer_;
    google_.On("GET", kSpace, SpaceReply("spaces/abc"));
  }

  // Adds the one scope a Meet plan requires, so that a test can reach the refusals that have
  // nothing to do with scopes. A "scopes" entry already in the spec is overwritten.
  static Spec WithScopes(Spec spec) {
    spec["scopes"] = ScopeURL("meetings.space.created");
    return spec;
  }

  // The ids matter to later expectations: the tenant "acme" becomes part of a verify step's
  // idempotency key, and the surface id "meet-1" is the object of a create step.
  static ProvisioningRequest Req(Spec spec) {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "meet-1";
    r.kind = kKindChatHandle;
    r.provider = "meet";
    r.owner = "ops@acme.example";
    r.principal = "agent-7";
    r.spec = std::move(spec);
    return r;
  }

  // A refused plan still counts as success here, because refusals are data in the plan and not an
  // error. The check is EXPECT because ASSERT cannot be used in a function that returns a value;
  // after a failure the caller goes on with an empty plan.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = meet_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // Builds a surface as it would be recorded after a successful apply. Pass an empty or blank ref
  // for a surface that records no handle.
  static Surface SurfaceOf(Spec spec, std::string ref = "spaces/abc") {
    Surface s;
    s.surface_id = "meet-1";
    s.tenant_id = "acme";
    s.kind = kKindChatHandle;
    s.provider = "meet";
    s.provider_ref = std::move(ref);
    s.state = State::kActive;
    s.spec = std::move(spec);
    return s;
  }

  // The order of these members is a dependency chain: each of http_, doer_, client_ and meet_ is
  // given the address of, or a reference to, something declared above it. Keeping the order means
  // that nothing is built on an object that does not exist yet, and that users are destroyed
  // before what they use.
  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.meet-token"};
  Client client_{.credentials = &source_};
  Meet meet_{&client_};
};

TEST_F(MeetTest, PlansAreFixedInGoldenFiles) {
  struct Case {
    std::string golden;
    Spec spec;
    // The refused case earns three: no scopes declared, neither a space nor permission to create
    // one, and a member. They are collected together, so an operator sees them in one plan.
    size_t refusals;
  };
  const Case cases[] = {
      {"meet_existing_plan.json", WithScopes({{"space_id", "spaces/abc"}}), 0},
      {"meet_create_plan.json", WithScopes({{"allow_create", "TRUE"}}), 0},
      {"meet_refused_plan.json", {{"member", "someone@acme.example"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ProvisioningPlan plan = MustPlan(Req(c.spec));
    EXPECT_EQ(plan.refusals.size(), c.refusals);
    EXPECT_TRUE(plan.licenses.empty());
    EXPECT_EQ(plan.monthly_cost_usd, 0);
    surface::testing::ExpectGoldenPlan(plan, c.golden);
  }
}

// Both spellings lead to the handle spaces/abc, but the plan keeps the operator's spelling apart
// from outer blanks. So " abc " gives the key "meet-space:acme:abc", while "spaces/abc" gives
// "meet-space:acme:spaces/abc".
TEST_F(MeetTest, TheResourceNameAndTheBareIdReadOneSpace) {
  for (const std::string space : {"spaces/abc", "abc", " abc "}) {
    SCOPED_TRACE(space);
    ProvisioningPlan plan = MustPlan(Req(WithScopes({{"space_id", space}})));
    ASSERT_EQ(plan.steps.size(), 1u);
    const std::string written(base::text::TrimSpace(space));
    EXPECT_EQ(plan.steps[0].object, written);
    EXPECT_EQ(plan.steps[0].idempotency_key, "meet-space:acme:" + written);
    // The space precondition comes last and the scope precondition first; these tests find them by
    // position, so a new precondition must go between the two.
    EXPECT_EQ(plan.preconditions.back().detail,
              "the space exists (https://meet.google.com/abc-defg-hij)");
    base::Result<Result> res = meet_.Apply(nullptr, plan);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(res->provider_ref, "spaces/abc");
    EXPECT_EQ(res->detail,
              "Meet space spaces/abc already exists at https://meet.google.com/abc-defg-hij; "
              "nothing was created");
  }
  // Three spellings with one read in Plan and one in Apply make six. Apply looks again and does
  // not rely on what the plan saw.
  EXPECT_EQ(google_.Count("GET", kSpace), 6u);
  EXPECT_TRUE(google_.Writes().empty());
}

// With both keys present, space_id wins and allow_create has no effect: the plan holds the single
// verify step, and losing the space later does not turn the apply into a create.
TEST_F(MeetTest, ANamedSpaceIsOnlyVerifiedEvenWhenCreatingIsAllowed) {
  ProvisioningPlan plan =
      MustPlan(Req(WithScopes({{"space_id", "spaces/abc"}, {"allow_create", "true"}})));
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].id, "meet/verify-space");
  base::Result<Result> res = meet_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(google_.Writes().empty());

  // Gone by the time of the apply: refused, and still nothing is created.
  google_.On("GET", kSpace, testing::GoogleErrorReply(404, "NOT_FOUND", "gone"));
  base::Result<Result> gone = meet_.Apply(nullptr, plan);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrPlanRefused()));
  EXPECT_EQ(gone.error().Message(),
            "surface: the plan states a precondition that is not met: Meet space spaces/abc does "
            "not exist; the plan's space precondition is not met");
  EXPECT_TRUE(google_.Writes().empty());
}

// Plan succeeds for these specs and carries its reasons as refusals; Apply must then turn the same
// plan down. The scopes are declared in each case, so the refusal compared is about the space or
// the member.
TEST_F(MeetTest, RefusedPlansMakeNoWrite) {
  const std::string no_space =
      "no Meet space was declared and no permission to create one was given; pass --spec "
      "space_id=spaces/{space} for an existing space, or --spec allow_create=true to create one "
      "(which is not idempotent, because Meet documents no lookup by name and no delete)";
  struct Case {
    std::string name;
    Spec spec;
    std::string refusal;  // the plan's last refusal
  };
  // Permission to create needs the word true, so "yes" ends in the same refusal as an empty spec.
  // No reply is registered for spaces/zzz, so that case relies on the scripted server answering
  // unknown paths in a way the adapter reads as absent.
  const Case cases[] = {
      {"allow_create other than true", WithScopes({{"allow_create", "yes"}}), no_space},
      {"nothing declared", WithScopes({}), no_space},
      {"an absent space", WithScopes({{"space_id", "spaces/zzz"}}),
       "Meet space spaces/zzz does not exist (or is not visible to this credential); pass the "
       "resource name spaces/{space} of a space that exists"},
      {"a member, even of an existing space",
       WithScopes({{"space_id", "spaces/abc"}, {"member", "bob@acme.example"}}),
       "a Meet membership for bob@acme.example cannot be planned: Google Meet v2 documents no "
       "membership API at all (its discovery document declares spaces.create, spaces.get, "
       "spaces.patch and read-only conference records). Give the agent a Google Chat membership "
       "instead, which the Chat API does document with administrator access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningPlan plan = MustPlan(Req(c.spec));
    ASSERT_FALSE(plan.refusals.empty());
    EXPECT_EQ(plan.refusals.back(), c.refusal);
    base::Result<Result> res = meet_.Apply(nullptr, plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
  }
  EXPECT_TRUE(google_.Writes().empty());
}

// The space exists and could be read, yet the plan is refused, because the adapter cannot find out
// by itself which scopes were granted. The unmet precondition and the refusal both name the scope
// to declare.
TEST_F(MeetTest, UndeclaredScopesFailClosed) {
  ProvisioningPlan plan = MustPlan(Req({{"space_id", "spaces/abc"}}));
  ASSERT_EQ(plan.refusals.size(), 1u);
  EXPECT_EQ(plan.refusals[0],
            "the Google API scopes this plan needs were not declared, so the plan cannot check "
            "the service account's domain-wide delegation and fails closed; pass --spec "
            "scopes=https://www.googleapis.com/auth/meetings.space.created (the exact scope "
            "strings an administrator grants in the Admin console), or the first call will fail "
            "with a 403");
  EXPECT_EQ(plan.preconditions[0].kind, "api");
  EXPECT_EQ(plan.preconditions[0].name,
            "domain-wide delegation: https://www.googleapis.com/auth/meetings.space.created");
  EXPECT_FALSE(plan.preconditions[0].satisfied);
  EXPECT_TRUE(base::Is(meet_.Apply(nullptr, plan).error(), ErrPlanRefused()));
}

// Pins down that a create is not repeatable: the plan's key is empty, no Idempotency-Key header is
// sent, and applying one plan twice yields two different spaces. Callers must not retry such an
// apply blindly.
TEST_F(MeetTest, EachApplyOfACreatePlanMakesASpace) {
  // The replies in the list are used in order, so the first POST receives new1 and the second
  // new2.
  google_.On("POST", kSpaces, {SpaceReply("spaces/new1"), SpaceReply("spaces/new2")});
  const ProvisioningPlan plan = MustPlan(Req(WithScopes({{"allow_create", "true"}})));
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].idempotency_key, "");
  std::vector<std::string> made;
  for (int i = 0; i < 2; ++i) {
    base::Result<Result> res = meet_.Apply(nullptr, plan);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kApplied);
    EXPECT_TRUE(res->confirmed);
    ASSERT_EQ(res->steps.size(), 1u);
    EXPECT_TRUE(res->steps[0].performed);
    // The step names the surface and not a space, since Google assigns the resource name only in
    // its reply. That name reaches the caller through provider_ref.
    EXPECT_EQ(res->steps[0].object, "meet-1");
    made.push_back(res->provider_ref);
  }
  EXPECT_EQ(made, (std::vector<std::string>{"spaces/new1", "spaces/new2"}));
  std::vector<testing::Received> writes = google_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].body, R"({"config":{"accessType":"RESTRICTED"}})");
  EXPECT_TRUE(writes[0].header.Get("Idempotency-Key").empty());

  // A 200 is not enough: a name of two blanks counts as no name, and without one there is no
  // handle to record, so the apply reports that nothing was applied.
  google_.On("POST", kSpaces, testing::Json(200, R"({"name":"  ","meetingUri":"x"})"));
  base::Result<Result> nameless = meet_.Apply(nullptr, plan);
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(base::Is(nameless.error(), ErrNotApplied()));
}

// Separates the two ways a revoke can end. An existing space gives an error with an unconfirmed
// partial result inside, so access is not reported as removed; a space that is gone or was not
// recorded gives a confirmed success.
TEST_F(MeetTest, RevokeOnlyReadsAndRefusesWhileTheSpaceExists) {
  base::Result<Result> refused = meet_.Revoke(nullptr, SurfaceOf({{"space_id", "spaces/abc"}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrProviderRefused()));
  const PartialResult* partial = base::As<PartialResult>(refused.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_FALSE(partial->result.confirmed);
  EXPECT_TRUE(google_.Writes().empty());

  struct Case {
    std::string name;
    Surface surface;
    std::string detail;
    // Requests this case may send. A blank handle is settled from the record alone, so it must
    // cost none.
    size_t reads;
  };
  google_.On("GET", "/v2/spaces/gone", testing::GoogleErrorReply(404, "NOT_FOUND", "gone"));
  const Case cases[] = {
      {"a space that is gone", SurfaceOf({}, "spaces/gone"),
       "Meet space spaces/gone does not exist, so there is nothing to take away", 1},
      {"no space recorded", SurfaceOf({}, " "),
       "the surface records no Meet space, so there is nothing to take away", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record keeps growing over the test and already holds the first revoke's read,
    // so the count is taken as a difference.
    const size_t before = google_.Requests().size();
    base::Result<Result> res = meet_.Revoke(nullptr, c.surface);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kAlreadyGone);
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->detail, c.detail);
    EXPECT_EQ(google_.Requests().size() - before, c.reads);
  }
  EXPECT_TRUE(google_.Writes().empty());
}

// The recorded handle identifies the space, and space_id serves when the handle is empty. Gone and
// nothing recorded both report found as false with an empty ref; the state alone tells them apart.
TEST_F(MeetTest, InspectionFollowsTheSpace) {
  google_.On("GET", "/v2/spaces/gone", testing::GoogleErrorReply(404, "NOT_FOUND", "gone"));
  struct Case {
    std::string name;
    Surface surface;
    State state;
    std::string ref;
    bool found;
  };
  const Case cases[] = {
      {"present by its handle", SurfaceOf({}), State::kActive, "spaces/abc", true},
      {"present by space_id", SurfaceOf({{"space_id", "abc"}}, ""), State::kActive, "spaces/abc",
       true},
      {"gone", SurfaceOf({}, "spaces/gone"), State::kDeprovisioned, "", false},
      {"nothing recorded", SurfaceOf({}, ""), State::kProvisioning, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Inspection> in = meet_.InspectDetail(nullptr, c.surface);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.state);
    EXPECT_EQ(in->provider_ref, c.ref);
    EXPECT_EQ(in->found, c.found);
    // Drift is checked for present spaces only. It must be false even where the surface has an
    // empty ref and the inspection returns spaces/abc, so learning the handle does not count as a
    // change.
    if (c.state == State::kActive) {
      EXPECT_FALSE(in->Drift(c.surface));
    }
  }
}

// A default-built Meet has no client, and that is checked before the input: this request would
// otherwise produce a plan with refusals, and the empty plan has nothing to apply, yet both give
// the unavailable error.
TEST_F(MeetTest, NoClientRefusesEverything) {
  Meet none;
  EXPECT_TRUE(base::Is(none.Plan(nullptr, Req({})).error(), ErrProviderUnavailable()));
  EXPECT_TRUE(base::Is(none.Apply(nullptr, ProvisioningPlan{}).error(), ErrProviderUnavailable()));
  EXPECT_TRUE(base::Is(none.Revoke(nullptr, SurfaceOf({})).error(), ErrProviderUnavailable()));
  EXPECT_TRUE(base::Is(none.Inspect(nullptr, SurfaceOf({})).error(), ErrProviderUnavailable()));
  EXPECT_EQ(none.Plan(nullptr, Req({})).error().Message(),
            "surface: the provider is unavailable: the Meet adapter has no Google client");
}

}  // namespace
}  // namespace tevu::surface::google
