/*
 * Exercises the adapter against a scripted Google: the fixture registers a reply for a method and
 * path, a test overrides the ones it cares about, and the calls under test are judged by their
 * results, their exact wording and the writes the fake recorded. A later registration for the same
 * key replaces the earlier one. A list of replies is served in order and its last entry repeats,
 * which lets one path answer differently before and after a write. Because planning also looks up
 * the group, scripts for that path must account for the plan's read as well as the apply's.
 */
#include "internal/surface/google/cloud_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/surface/file_store.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/scopes.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::text::Sprintf;

// The query is part of the key a reply is registered under, so the @ of the address has to be
// written as %40, the way the adapter sends it.
constexpr std::string_view kLookupGroup = "/v1/groups:lookup?groupKey.id=agents%40acme.example";
// The EMPTY setting in the query is part of the expected request: a create call without it would
// not match this key, and the tests that count or script group creation would fail.
constexpr std::string_view kCreateGroup = "/v1/groups?initialGroupConfig=EMPTY";
// The g1 in this path comes from the name that Group() returns; change one and the membership
// lookups no longer meet their scripted reply.
constexpr std::string_view kLookupMember =
    "/v1/groups/g1/memberships:lookup?memberKey.id=agent%40acme.example";
// Both the read of a membership's roles and its deletion go to this path, told apart by the method
// alone.
constexpr std::string_view kMembership = "/v1/groups/g1/memberships/m1";
constexpr std::string_view kMemberships = "/v1/groups/g1/memberships";

testing::Reply NotFound() { return testing::GoogleErrorReply(404, "NOT_FOUND", "Not Found"); }
testing::Reply Group() { return testing::Json(200, R"({"name":"groups/g1"})"); }
// The lookup answers with a name and no roles, so judging the role takes a second read at
// kMembership, which Member() scripts.
testing::Reply MemberName() { return testing::Json(200, R"({"name":"groups/g1/memberships/m1"})"); }
// `roles` is the inside of the JSON array, not the array itself: an empty string yields
// "roles":[], a membership that holds no role.
testing::Reply Member(std::string_view roles) {
  return testing::Json(200, Sprintf(R"({"name":"groups/g1/memberships/m1",)"
                                    R"("preferredMemberKey":{"id":"agent@acme.example"},)"
                                    R"("roles":[%s]})",
                                    roles));
}

class CloudIdentityTest : public ::testing::Test {
 protected:
  // Sets the starting point the tests build on: the group exists, the agent is not in it, and each
  // operation reports done. A test that scripts nothing more therefore sees a creation accepted
  // but not read back, since the membership lookup goes on answering 404.
  CloudIdentityTest() {
    client_.doer = &doer_;
    google_.On("GET", kLookupGroup, Group());
    google_.On("GET", kLookupMember, NotFound());
    google_.On("GET", kMembership, Member(R"({"name":"MEMBER"})"));
    google_.On("POST", kCreateGroup, testing::Operation("operations/g", true));
    google_.On("POST", kMemberships, testing::Operation("operations/m", true));
    google_.On("DELETE", kMembership, testing::Operation("operations/d", true));
  }

  // Entries in `extra` overwrite the defaults, so {"customer_id", "C"} replaces C046psxkn. A key
  // cannot be removed this way; a test that needs one absent erases it from the returned spec.
  static Spec FullSpec(Spec extra = {}) {
    Spec spec{{"group", "agents@acme.example"},
              {"customer_id", "C046psxkn"},
              {"scopes", ScopeURL("cloud-identity.groups")}};
    for (auto& [k, v] : extra) spec[k] = v;
    return spec;
  }

  // The default spec has no "member" entry, so plans built from it take the agent's address from
  // `principal`.
  static ProvisioningRequest Req(Spec spec, std::string principal = "agent@acme.example") {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "ci-1";
    r.kind = kKindDesktop;
    r.provider = "cloudidentity";
    r.owner = "ops@acme.example";
    r.principal = std::move(principal);
    r.spec = std::move(spec);
    return r;
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // On failure the test is marked failed and goes on with an empty plan.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = ci_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // Builds the record of an active surface whose handle matches the membership the fake serves.
  // Tests vary the spec, because group, member and role are read from there.
  static Surface SurfaceOf(Spec spec) {
    Surface s;
    s.surface_id = "ci-1";
    s.tenant_id = "acme";
    s.kind = kKindDesktop;
    s.provider = "cloudidentity";
    s.provider_ref = "groups/g1/memberships/m1";
    s.state = State::kActive;
    s.spec = std::move(spec);
    return s;
  }

  // The order of these members matters: they are constructed top to bottom and each refers to one
  // above it. The doer is attached to client_ in the constructor body, after ci_ already points at
  // client_, which works because ci_ keeps a pointer to it.
  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.ci-token"};
  Client client_{.credentials = &source_};
  CloudIdentity ci_{&client_};
};

TEST(CloudIdentityShapes, CustomerIDsAndGroupPaths) {
  struct IDCase {
    std::string id;
    bool valid;
  };
  // The padded id passes because trimming comes before the shape check. "C" fails on length alone,
  // "c046psxkn" on the case of its first letter, and "X046" on the letter itself.
  const IDCase ids[] = {{"C046psxkn", true},  {" C046psxkn ", true}, {"C", false},
                        {"c046psxkn", false}, {"", false},           {"X046", false}};
  for (const IDCase& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidCustomerID(c.id), c.valid);
  }
  struct PathCase {
    std::string name;
    std::string path;
  };
  // Surrounding slashes and spaces are dropped and the groups/ prefix is added where missing, so
  // "/groups/abc/" and "abc" both give "groups/abc". A name with nothing left, such as " / ",
  // gives an empty path and not a bare "groups/".
  const PathCase paths[] = {
      {"groups/abc", "groups/abc"},
      {"/groups/abc/", "groups/abc"},
      {"abc", "groups/abc"},
      {" / ", ""},
      {"", ""},
  };
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal_google::GroupIDPath(c.name), c.path);
  }
}

TEST_F(CloudIdentityTest, PlansAreFixedInGoldenFiles) {
  // Step 0 concerns the group and step 1 the membership; the checks on plan.steps[1] here and in
  // the role test depend on that order.
  ProvisioningPlan plan = MustPlan(Req(FullSpec({{"role", "OWNER"}})));
  EXPECT_TRUE(plan.refusals.empty());
  EXPECT_EQ(plan.steps[1].detail,
            "add agent@acme.example to the Cloud Identity group agents@acme.example as an owner");
  surface::testing::ExpectGoldenPlan(plan, "cloudidentity_plan.json");

  // With the group missing, an account id is needed to create it. Leaving it out still yields a
  // plan, one that carries a refusal, so MustPlan succeeds here.
  google_.On("GET", kLookupGroup, NotFound());
  Spec none = FullSpec();
  none.erase("customer_id");
  ProvisioningPlan refused = MustPlan(Req(none));
  // The detail ends in a bare "customers/" because the id that would follow is empty.
  EXPECT_EQ(refused.preconditions.back().detail,
            "the plan will create the Cloud Identity group agents@acme.example under customers/");
  surface::testing::ExpectGoldenPlan(refused, "cloudidentity_refused_plan.json");
  EXPECT_TRUE(base::Is(ci_.Apply(nullptr, refused).error(), ErrPlanRefused()));
  // Covers both plans and the refused apply: none of them may have sent a write.
  EXPECT_TRUE(google_.Writes().empty());
}

TEST_F(CloudIdentityTest, AnAccountIDOfTheWrongShapeIsRefused) {
  // One id is too short and the other starts in lower case, yet both must give the same single
  // refusal, quoting the id as it was given. The fixture's group exists here, so a malformed id is
  // refused even when nothing has to be created.
  for (const std::string id : {"C", "c046psxkn"}) {
    SCOPED_TRACE(id);
    ProvisioningPlan plan = MustPlan(Req(FullSpec({{"customer_id", id}})));
    ASSERT_EQ(plan.refusals.size(), 1u);
    EXPECT_EQ(plan.refusals[0],
              Sprintf("account id %q does not have the shape Cloud Identity documents for "
                      "customers/{customer_id}: the discovery document says it must begin with C "
                      "(for example C046psxkn)",
                      id));
    EXPECT_FALSE(plan.preconditions[1].satisfied);
    EXPECT_EQ(plan.preconditions[1].kind, "directory");
  }
  // The spaces are trimmed before the parent name is built, so they reach neither the check nor
  // "customers/C046psxkn".
  ProvisioningPlan trimmed = MustPlan(Req(FullSpec({{"customer_id", "  C046psxkn  "}})));
  EXPECT_TRUE(trimmed.refusals.empty());
  EXPECT_EQ(trimmed.preconditions[1].detail,
            "the group's Cloud Identity parent will be customers/C046psxkn");
}

TEST_F(CloudIdentityTest, AnExistingGroupNeedsNoAccountID) {
  ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  // Erased after planning, so that it is Apply that has to manage without the id. It can, because
  // its own lookup finds the group and no creation is needed.
  plan.spec.erase("customer_id");
  // The first answer makes Apply create the membership; the second, read after the creation,
  // supplies the handle and lets the result be confirmed.
  google_.On("GET", kLookupMember, {NotFound(), MemberName()});
  base::Result<Result> res = ci_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(google_.Count("POST", kCreateGroup), 0u);
  ASSERT_EQ(res->steps.size(), 2u);
  // A step that found its object in place is still listed, marked as not performed and carrying
  // the group's resource name.
  EXPECT_FALSE(res->steps[0].performed);
  EXPECT_EQ(res->steps[0].provider_ref, "groups/g1");
  EXPECT_TRUE(res->steps[1].performed);
  EXPECT_EQ(res->steps[1].detail, "the membership was created; the operation reports done");
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "groups/g1/memberships/m1");
  EXPECT_EQ(res->detail,
            "registered the Cloud Identity group agents@acme.example with member "
            "agent@acme.example");
  std::vector<testing::Received> writes = google_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The spec names no role, and the membership is written as MEMBER.
  EXPECT_EQ(writes[0].body,
            R"({"preferredMemberKey":{"id":"agent@acme.example"},"roles":[{"name":"MEMBER"}]})");

  // The next apply reads both back and changes nothing.
  google_.On("GET", kLookupMember, MemberName());
  // The lookup now finds m1 and the fixture's membership holds MEMBER, the planned role, so the
  // write count checked below must stay at one.
  base::Result<Result> again = ci_.Apply(nullptr, plan);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->outcome, Outcome::kUnchanged);
  EXPECT_TRUE(again->confirmed);
  EXPECT_EQ(again->provider_ref, "groups/g1/memberships/m1");
  EXPECT_EQ(google_.Writes().size(), 1u);
}

TEST_F(CloudIdentityTest, AGroupIsCreatedEmptyAndConfirmedOnlyWhenDone) {
  // Planned before the replies below are scripted. Planning reads the group too, and would use up
  // the NotFound meant for Apply, which would then find the group and create nothing. It also
  // shows that Apply goes by its own lookup, since this plan was made while the group existed.
  const ProvisioningPlan plan = MustPlan(Req(FullSpec({{"display_name", "Agent seven"}})));
  google_.On("GET", kLookupGroup, {NotFound(), Group()});
  google_.On("POST", kCreateGroup, testing::Operation("operations/g", false));
  google_.On("GET", kLookupMember, {NotFound(), MemberName()});
  base::Result<Result> res = ci_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  // Both the group and the membership read back here, yet the one unfinished group operation is
  // enough to keep the whole result unconfirmed.
  EXPECT_FALSE(res->confirmed);
  EXPECT_EQ(res->detail,
            "registered the Cloud Identity group agents@acme.example with member "
            "agent@acme.example; Google accepted the work but did not report its operation "
            "finished, and cloudidentity v1 documents no operations endpoint to wait on, so this "
            "result is NOT confirmed -- re-apply or inspect to read the current state");
  ASSERT_EQ(res->steps.size(), 2u);
  EXPECT_EQ(res->steps[0].detail,
            "the group was created; the operation has NOT finished and cloudidentity v1 documents "
            "no operations endpoint to wait on");
  // A step that created the group refers to the operation, where a step that found it refers to
  // groups/g1.
  EXPECT_EQ(res->steps[0].provider_ref, "operations/g");
  std::vector<testing::Received> writes = google_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  // A display name in the spec fills both the description and displayName. Without one, the next
  // test shows, a fixed description is sent and the group's address serves as displayName.
  EXPECT_EQ(writes[0].body,
            R"({"description":"Agent seven","displayName":"Agent seven",)"
            R"("groupKey":{"id":"agents@acme.example"},)"
            R"("labels":{"cloudidentity.googleapis.com/groups.discussion_forum":""},)"
            R"("parent":"customers/C046psxkn"})");
}

TEST_F(CloudIdentityTest, AGroupNotYetReadableStopsBeforeAnyMembershipCall) {
  // A single 404 answers the plan's lookup, Apply's first lookup and the one after the creation,
  // so the group stays unreadable throughout. The create operation itself reports done, which
  // shows that the read-back decides and not the operation's word.
  google_.On("GET", kLookupGroup, NotFound());
  base::Result<Result> res = ci_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_FALSE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "");
  EXPECT_EQ(res->detail,
            "Google accepted the creation of Cloud Identity group agents@acme.example but did not "
            "finish it, and cloudidentity v1 documents no operations endpoint to wait on; re-apply "
            "to confirm");
  EXPECT_EQ(res->steps.size(), 1u);
  EXPECT_EQ(google_.Writes().size(), 1u);
  // The count also takes in the planning call, so neither Plan nor Apply looked for the
  // membership.
  EXPECT_EQ(google_.Count("GET", kLookupMember), 0u);
  EXPECT_EQ(google_.Writes()[0].body,
            R"({"description":"TEVU agent group","displayName":"agents@acme.example",)"
            R"("groupKey":{"id":"agents@acme.example"},)"
            R"("labels":{"cloudidentity.googleapis.com/groups.discussion_forum":""},)"
            R"("parent":"customers/C046psxkn"})");
}

// A membership that does not read back after its creation has no handle
// yet: the surface stays provisioning and the result unconfirmed.
TEST_F(CloudIdentityTest, AMembershipNotReadBackHasNoHandle) {
  // The default 404 answers the membership lookup both before and after the POST. The operation
  // says done, but without a name read back there is nothing to use as a handle.
  base::Result<Result> res = ci_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_FALSE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "");
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  // SurfaceFor turns the result into the record to register; the unconfirmed result with its empty
  // handle must come out as provisioning rather than active.
  base::Result<Surface> s = SurfaceFor(Req(FullSpec()), *res, clock.Now());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->state, State::kProvisioning);
}

TEST_F(CloudIdentityTest, RolesAreWrittenAsPlannedAndNeverChanged) {
  struct Case {
    std::string role;
    std::string written;
    std::string label;
  };
  // Roles are matched without regard to case, and an unknown one falls back to MEMBER instead of
  // being refused: "admin" is written as MEMBER and described as "a member".
  const Case cases[] = {{"oWnEr", "OWNER", "an owner"},
                        {"manager", "MANAGER", "a manager"},
                        {"admin", "MEMBER", "a member"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // Scripted anew for each role, because the previous round has used up the 404 and would leave
    // the agent looking like a member already. The plan in between does not consume it, as
    // planning does not look up memberships.
    google_.On("GET", kLookupMember, {NotFound(), MemberName()});
    ProvisioningPlan plan = MustPlan(Req(FullSpec({{"role", c.role}})));
    EXPECT_TRUE(plan.steps[1].detail.ends_with(" as " + c.label)) << plan.steps[1].detail;
    base::Result<Result> res = ci_.Apply(nullptr, plan);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(google_.Writes().back().body,
              Sprintf(R"({"preferredMemberKey":{"id":"agent@acme.example"},"roles":[{"name":%q}]})",
                      c.written));
  }
  // Taken after the creations above; the comparison at the end of the test proves that neither the
  // mismatches nor the matching case wrote anything.
  const size_t writes = google_.Writes().size();
  struct Drift {
    std::string roles;
    std::string role;
    std::string have;
  };
  // `have` is the role the message must report. With MEMBER and MANAGER held and owner wanted, it
  // names MEMBER; with an empty role list it says "no matching role".
  const Drift drifts[] = {{R"({"name":"MEMBER"})", "owner", "MEMBER"},
                          {R"({"name":"MEMBER"},{"name":"MANAGER"})", "owner", "MEMBER"},
                          {"", "member", "no matching role"}};
  google_.On("GET", kLookupMember, MemberName());
  for (const Drift& d : drifts) {
    SCOPED_TRACE(d.roles);
    google_.On("GET", kMembership, Member(d.roles));
    base::Result<Result> res = ci_.Apply(nullptr, MustPlan(Req(FullSpec({{"role", d.role}}))));
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
    EXPECT_EQ(res.error().Message(),
              Sprintf("surface: the plan states a precondition that is not met: "
                      "agent@acme.example is already in the Cloud Identity group as %s, not %s; "
                      "changing a membership role is a modification, not a re-apply",
                      d.have, base::text::ToUpper(d.role)));
    // The mismatch that makes Apply fail is an ordinary finding for an inspection: the call
    // succeeds and reports the surface as suspended, with the same two roles in its detail.
    base::Result<Inspection> in =
        ci_.InspectDetail(nullptr, SurfaceOf({{"group", "agents@acme.example"},
                                              {"member", "agent@acme.example"},
                                              {"role", d.role}}));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, State::kSuspended);
    EXPECT_EQ(in->detail, Sprintf("agent@acme.example is in Cloud Identity group "
                                  "agents@acme.example as %s, not %s",
                                  d.have, base::text::ToUpper(d.role)));
  }
  // Two roles: MEMBER and MANAGER satisfy a wanted manager.
  google_.On("GET", kMembership, Member(R"({"name":"MEMBER"},{"name":" manager "})"));
  // One matching role is enough, whatever else is held. The reply spells it " manager ", so roles
  // read from Google are compared trimmed and without regard to case.
  base::Result<Result> both = ci_.Apply(nullptr, MustPlan(Req(FullSpec({{"role", "manager"}}))));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->outcome, Outcome::kUnchanged);
  EXPECT_EQ(google_.Writes().size(), writes);
}

TEST_F(CloudIdentityTest, AFailedOperationIsGooglesRefusal) {
  // The HTTP exchange succeeds with 200 and the failure sits inside the finished operation, so
  // checking the status alone would take this for a created membership.
  google_.On(
      "POST", kMemberships,
      testing::Json(200, R"({"name":"operations/m","done":true,)"
                         R"("error":{"code":7,"message":"denied","status":"PERMISSION_DENIED"}})"));
  base::Result<Result> res = ci_.Apply(nullptr, MustPlan(Req(FullSpec())));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderRefused()));
  const GoogleError* g = base::As<GoogleError>(res.error());
  ASSERT_NE(g, nullptr);
  // The 400 is assigned by the adapter, since the wire said 200; the code 7 is carried over from
  // the operation's error. The message names the path by its template, {groupsId}, and not by g1.
  EXPECT_EQ(g->status, 400);
  EXPECT_EQ(g->code, 7);
  EXPECT_EQ(res.error().Message(),
            "google: POST /v1/groups/{groupsId}/memberships answered 400 PERMISSION_DENIED: "
            "denied");
}

TEST_F(CloudIdentityTest, RevokeRemovesOnlyTheAgentsMembership) {
  struct Case {
    std::string name;
    testing::Reply group;
    std::vector<testing::Reply> lookups;  // before and after the delete
    testing::Reply deleted;
    Outcome outcome;
    std::string detail;
    // How many DELETE calls this case may send; zero where there is no membership to remove.
    size_t deletes;
  };
  // The first two cases both send a DELETE and differ in the lookup that follows it. In the
  // second, the single reply repeats, so the membership is still there and the outcome is
  // unchanged. The last case scripts a membership that would be found, to show that a missing
  // group ends the work before any delete.
  const Case cases[] = {
      {"removed and gone",
       Group(),
       {MemberName(), NotFound()},
       testing::Operation("operations/d", true),
       Outcome::kRevoked,
       "Google confirmed the removal of agent@acme.example from Cloud Identity group "
       "agents@acme.example",
       1},
      {"accepted but still present",
       Group(),
       {MemberName()},
       testing::Operation("operations/d", false),
       Outcome::kUnchanged,
       "Google accepted the removal of agent@acme.example from agents@acme.example (the delete "
       "operation; the operation has NOT finished and cloudidentity v1 documents no operations "
       "endpoint to wait on) but the membership still reads as present, so this adapter does NOT "
       "report a revocation",
       1},
      {"not a member",
       Group(),
       {NotFound()},
       testing::Operation("operations/d", true),
       Outcome::kAlreadyGone,
       "agent@acme.example is not a member of Cloud Identity group agents@acme.example, so there "
       "is nothing to take away",
       0},
      {"no group",
       NotFound(),
       {MemberName()},
       testing::Operation("operations/d", true),
       Outcome::kAlreadyGone,
       "Cloud Identity group agents@acme.example does not exist, so there is no membership to "
       "take away",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kLookupGroup, c.group);
    google_.On("GET", kLookupMember, c.lookups);
    google_.On("DELETE", kMembership, c.deleted);
    // The fake keeps its record across the cases, so each one is judged by the difference.
    const size_t before = google_.Count("DELETE", kMembership);
    // This record names the agent under "principal", while other tests use "member"; either key
    // will do.
    base::Result<Result> res = ci_.Revoke(
        nullptr,
        SurfaceOf({{"group", "agents@acme.example"}, {"principal", "agent@acme.example"}}));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(google_.Count("DELETE", kMembership) - before, c.deletes);
    EXPECT_EQ(res->outcome, c.outcome);
    // Finding nothing to remove counts as confirmed too; the one unconfirmed outcome is the
    // removal that still reads as present.
    EXPECT_EQ(res->confirmed, c.outcome != Outcome::kUnchanged);
    EXPECT_EQ(res->detail, c.detail);
    // The accepted removal that did not take effect lists no step, although its DELETE was sent.
    EXPECT_EQ(res->steps.size(), c.outcome == Outcome::kRevoked ? 1u : 0u);
  }
}

TEST_F(CloudIdentityTest, AMembershipThatIsNotThereInspectsAbsent) {
  // The group is there and the member is not: what a confirmed revoke leaves.
  const Surface s = SurfaceOf({{"group", "agents@acme.example"}, {"member", "agent@acme.example"}});
  base::Result<Inspection> in = ci_.InspectDetail(nullptr, s);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->state, State::kDeprovisioned);
  EXPECT_FALSE(in->found);
  EXPECT_EQ(in->provider_ref, "");
  EXPECT_EQ(in->detail,
            "agent@acme.example is not a member of Cloud Identity group agents@acme.example");
  // The record still carries the old handle while the inspection's is empty. For a record already
  // deprovisioned that difference is not drift; for the active one below, the missing membership
  // is.
  Surface revoked = s;
  revoked.state = State::kDeprovisioned;
  EXPECT_FALSE(in->Drift(revoked));
  Surface active = s;
  active.state = State::kActive;
  active.provider_ref = "groups/g1/memberships/m1";
  EXPECT_TRUE(in->Drift(active));
}

TEST_F(CloudIdentityTest, ASurfaceWithoutAMemberCannotBeRevokedOrInspected) {
  const Surface s = SurfaceOf({{"group", "agents@acme.example"}});
  base::Result<Result> revoke = ci_.Revoke(nullptr, s);
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().Message(),
            "surface: the provisioning request is not usable: surface \"ci-1\" records neither "
            "\"member\" nor \"principal\", so this adapter cannot say whose membership to remove");
  base::Result<Inspection> in = ci_.InspectDetail(nullptr, s);
  ASSERT_FALSE(in);
  EXPECT_TRUE(base::Is(in.error(), ErrBadRequest()));
  // The missing member is caught from the record alone, before even the group is looked up.
  EXPECT_TRUE(google_.Requests().empty());
  // Built without a client, the adapter must answer with an error rather than use the pointer it
  // lacks.
  CloudIdentity none;
  EXPECT_EQ(none.Plan(nullptr, Req(FullSpec())).error().Message(),
            "surface: the provider is unavailable: the Cloud Identity adapter has no Google "
            "client");
}

// The handle is the membership, not the group every agent in it shares: two
// agents' memberships of one group both register and inspect without drift.
TEST_F(CloudIdentityTest, TwoAgentsMembershipsOfOneGroupBothRegister) {
  base::testing::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  // A file-backed registry in a temporary directory, shared by both rounds of the loop, so the
  // second agent is registered while the first is already on record.
  auto reg = NewFileStore(dir.Join("surfaces.jsonl"), fsutil::RealFileSystem(), {.clock = &clock});
  ASSERT_TRUE(reg) << reg.error().Message();
  struct Agent {
    std::string user;
    std::string id;
  };
  for (const Agent& a : {Agent{"a1@acme.example", "m101"}, Agent{"a2@acme.example", "m102"}}) {
    SCOPED_TRACE(a.user);
    const std::string lookup =
        "/v1/groups/g1/memberships:lookup?memberKey.id=" + a.user.substr(0, 2) + "%40acme.example";
    const std::string name = "groups/g1/memberships/" + a.id;
    google_.On("GET", lookup, {NotFound(), testing::Json(200, Sprintf(R"({"name":%q})", name))});
    // This reply has roles but no name, so the handle expected below has to come from the lookup.
    google_.On("GET", "/v1/" + name,
               testing::Json(200, Sprintf(R"({"roles":[{"name":"MEMBER"}]})")));
    // The address is given both as the spec's "member" and as the principal, replacing the
    // fixture's default agent. The surface id also differs for each agent, "ci-a1" and "ci-a2".
    ProvisioningRequest req = Req(FullSpec({{"member", a.user}}), a.user);
    req.surface_id = "ci-" + a.user.substr(0, 2);
    base::Result<Result> res = ci_.Apply(nullptr, MustPlan(req));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(res->provider_ref, name);
    base::Result<Surface> s = SurfaceFor(req, *res, clock.Now());
    ASSERT_TRUE(s) << s.error().Message();
    base::Result<Surface> registered = (*reg)->Register(*s);
    ASSERT_TRUE(registered) << registered.error().Message();
    // Inspects the record the registry returned, not the one passed in, so the spec and handle
    // must survive registration for the state to be active and free of drift.
    base::Result<Inspection> in = ci_.InspectDetail(nullptr, *registered);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, State::kActive);
    EXPECT_EQ(in->provider_ref, name);
    EXPECT_FALSE(in->Drift(*registered));
  }
}

}  // namespace
}  // namespace tevu::surface::google
