/*
 * Drives the Workspace directory adapter through planning, applying, revoking and inspecting
 * against a scripted Google. The fixture registers a tenant that has the org unit and the licence
 * but no account, group or membership, and each test overrides the replies it needs. Plan turns a
 * request into steps and refusals, and Apply takes that plan, reads the current state and writes
 * what is missing. Revoke and Inspect start from a registered surface instead. Replies do not
 * change by themselves after a write, so a test that needs the new state must register it.
 */
#include "internal/surface/google/directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/surface/file_store.h"
#include "internal/surface/google/scopes.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::text::Sprintf;

// These targets serve twice, as keys for registering replies and as the values that recorded
// requests are compared with, so a change in how the adapter builds a path shows up here.
constexpr std::string_view kUPN = "agent@acme.example";
constexpr std::string_view kUser = "/admin/directory/v1/users/agent@acme.example";
constexpr std::string_view kUsers = "/admin/directory/v1/users";
constexpr std::string_view kAliases = "/admin/directory/v1/users/agent@acme.example/aliases";
constexpr std::string_view kOrgUnits = "/admin/directory/v1/customer/C1/orgunits?type=all";
constexpr std::string_view kGroup = "/admin/directory/v1/groups/ops@acme.example";
constexpr std::string_view kGroups = "/admin/directory/v1/groups";
constexpr std::string_view kMembers = "/admin/directory/v1/groups/ops@acme.example/members";
constexpr std::string_view kMember =
    "/admin/directory/v1/groups/ops@acme.example/members/agent@acme.example";
// The inventory lists the assignments of a product for one customer and answers whether the tenant
// owns the SKU. The next target asks whether one user holds it, and the one after that is where a
// seat is assigned.
constexpr std::string_view kInventory =
    "/apps/licensing/v1/product/Google-Apps/users?customerId=C1";
constexpr std::string_view kHeld =
    "/apps/licensing/v1/product/Google-Apps/sku/1010020027/user/agent@acme.example";
constexpr std::string_view kAssign = "/apps/licensing/v1/product/Google-Apps/sku/1010020027/user";

// Builds a user resource. The aliases text is pasted into the JSON array as it stands, so a caller
// passes quoted strings, whereas the org unit and full name are quoted here. The customer id is
// fixed at C1, which lets a test show the adapter taking it from an existing account.
testing::Reply Account(std::string_view org_unit, bool suspended = false,
                       std::string_view full_name = "Agent Seven", std::string_view aliases = "") {
  return testing::Json(
      200, Sprintf(R"({"id":"u1","primaryEmail":"agent@acme.example","customerId":"C1",)"
                   R"("orgUnitPath":%q,"suspended":%v,"name":{"fullName":%q},"aliases":[%s]})",
                   org_unit, suspended, full_name, aliases));
}

testing::Reply NotFound() {
  return testing::GoogleErrorReply(404, "NOT_FOUND", "Resource Not Found");
}

// Joined with commas, though the adapter's scopes field also takes a space between entries, as the
// licence-only golden case shows.
std::string AllScopes() {
  return base::text::Join({ScopeURL("admin.directory.user"), ScopeURL("admin.directory.orgunit"),
                           ScopeURL("admin.directory.group"),
                           ScopeURL("admin.directory.group.member"), ScopeURL("apps.licensing")},
                          ",");
}

// The GET replies describe the tenant before anything is done, and the POST replies let each
// creation succeed. A later registration for the same method and target replaces the one made in
// the constructor.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    client_.doer = &doer_;
    google_.On("GET", kUser, NotFound());
    google_.On("GET", kOrgUnits,
               testing::Json(200, R"({"organizationUnits":[{"orgUnitPath":"/Agents"}]})"));
    google_.On("GET", kGroup, NotFound());
    google_.On("GET", kMember, NotFound());
    google_.On(
        "GET", kInventory,
        testing::Json(200, R"({"items":[{"skuId":"1010020027","skuName":"Business Starter"}]})"));
    google_.On("GET", kHeld, NotFound());
    google_.On("POST", kUsers, Account("/Agents"));
    google_.On("POST", kAliases, testing::Json(200, R"({"alias":"a7@acme.example"})"));
    google_.On("POST", kAssign, testing::Json(200, R"({"skuId":"1010020027"})"));
    google_.On("POST", kGroups, testing::Json(200, R"({"email":"ops@acme.example"})"));
    google_.On("POST", kMembers, testing::Json(200, R"({"email":"agent@acme.example"})"));
  }

  // Asks for everything at once: account, alias, licence, group and membership. The org unit and
  // the SKU match what the fixture's tenant holds and the scopes are complete, so the plan has no
  // refusals.
  static Spec FullSpec() {
    return Spec{{"upn", std::string(kUPN)},
                {"group", "ops@acme.example"},
                {"org_unit", "/Agents"},
                {"customer_id", "C1"},
                {"license", "Google-Apps/1010020027"},
                {"license_name", "Business Starter"},
                {"alias", "a7@acme.example"},
                {"scopes", AllScopes()},
                {"display_name", "Agent Seven"}};
  }

  // The default principal differs from the account address used in the specs, so a test can tell
  // which of the two a step acts on.
  ProvisioningRequest Req(Spec spec, std::string principal = "agent-7@acme.example") const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "ws-1";
    r.kind = kKindMailbox;
    r.provider = "workspace";
    r.owner = "ops@acme.example";
    r.principal = std::move(principal);
    r.spec = std::move(spec);
    return r;
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; on
  // failure the test goes on with an empty plan. A plan that carries refusals still counts as
  // success here. The streamed message is evaluated on failure alone, so error() is not called on
  // a good Result.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = workspace_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // Sets no principal, so a group surface without "upn" must name its member in the spec, through
  // "member" or "principal".
  Surface SurfaceOf(Spec spec) const {
    Surface s;
    s.surface_id = "ws-1";
    s.tenant_id = "acme";
    s.kind = kKindMailbox;
    s.provider = "workspace";
    s.spec = std::move(spec);
    return s;
  }

  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.workspace-token"};
  Client client_{.credentials = &source_};
  // Holds the address of client_, so it has to stay declared after it.
  Directory workspace_{&client_};
};

// Keeps plan order, so comparing the result checks the sequence of the steps as well as their
// presence.
std::vector<std::string> StepIDs(const ProvisioningPlan& p) {
  std::vector<std::string> out;
  for (const Step& s : p.steps) out.push_back(s.id);
  return out;
}

TEST_F(WorkspaceTest, PlansAreFixedInGoldenFiles) {
  struct Case {
    std::string golden;
    Spec spec;
    std::vector<std::string> steps;
    size_t refusals;
  };
  // The scopes for group work alone; the licence case adds its own scope to them.
  const std::string group_scopes = ScopeURL("admin.directory.user") + "," +
                                   ScopeURL("admin.directory.group") + "," +
                                   ScopeURL("admin.directory.group.member");
  // The cases show which fields count. An alias without "upn" gives no alias step, and "member"
  // next to "upn" without a group gives no membership step. The account-only case is the one that
  // declares no scopes, and the one that expects a refusal.
  const Case cases[] = {
      {"workspace_group_only_plan.json",
       {{"group", "ops@acme.example"},
        {"alias", "ignored@acme.example"},
        {"role", "Owner"},
        {"scopes", group_scopes}},
       {"directory/ensure-group", "directory/ensure-member"},
       0},
      {"workspace_upn_only_plan.json",
       {{"upn", std::string(kUPN)}, {"member", "ignored"}, {"alias", "a7@acme.example"}},
       {"directory/ensure-user", "directory/set-alias"},
       1},
      {"workspace_license_only_plan.json",
       {{"group", "ops@acme.example"},
        {"license", "Google-Apps/1010020027"},
        {"customer_id", "C1"},
        {"delegated_admin", "admin@acme.example"},
        {"scopes", group_scopes + " " + ScopeURL("apps.licensing")}},
       {"directory/assign-license", "directory/ensure-group", "directory/ensure-member"},
       0},
      {"workspace_full_plan.json",
       FullSpec(),
       {"directory/ensure-user", "directory/set-alias", "directory/assign-license",
        "directory/ensure-group", "directory/ensure-member"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    base::Result<ProvisioningPlan> plan = workspace_.Plan(nullptr, Req(c.spec));
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(StepIDs(*plan), c.steps);
    EXPECT_EQ(plan->refusals.size(), c.refusals);
    surface::testing::ExpectGoldenPlan(*plan, c.golden);
  }
  // Planning may read the tenant but must not change it.
  EXPECT_TRUE(google_.Writes().empty());
}

TEST_F(WorkspaceTest, ALicenceWithAGroupGoesToThePrincipal) {
  // With no "upn" there is no account step, so the seat goes to the request's principal.
  ProvisioningPlan plan = MustPlan(Req({{"group", "ops@acme.example"},
                                        {"license", "Google-Apps/1010020027"},
                                        {"customer_id", "C1"}}));
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_EQ(plan.steps[0].id, "directory/assign-license");
  EXPECT_EQ(plan.steps[0].detail, "assign Google-Apps/1010020027 to agent-7@acme.example");
  // The key holds the tenant, the user and the SKU in lower case, so spelling the product
  // differently does not make a new key.
  EXPECT_EQ(plan.steps[0].idempotency_key,
            "license:acme:agent-7@acme.example:google-apps/1010020027");
  // The spec gives no licence name; this one comes from the inventory reply.
  EXPECT_EQ(plan.licenses, (base::List<std::string>{"Business Starter (Google-Apps/1010020027)"}));
}

TEST_F(WorkspaceTest, OrgUnitChecksFailClosedWithoutACustomer) {
  ProvisioningPlan no_id = MustPlan(Req({{"upn", std::string(kUPN)}, {"org_unit", "/Agents"}}));
  ASSERT_FALSE(no_id.Refused());
  // The list can hold other refusals too, so the text is searched for and not expected at a fixed
  // position.
  bool found = false;
  for (const std::string& r : no_id.refusals) {
    found = found || r == "the plan cannot check that the organizational unit /Agents exists, so "
                          "it fails closed: supply --spec customer_id=<the Workspace account id>";
  }
  EXPECT_TRUE(found);
  // The org unit listing is addressed by customer id, so without one there is nothing to ask and
  // no request goes out.
  EXPECT_EQ(google_.Count("GET", kOrgUnits), 0u);

  // An existing account lends its customer id to the check.
  google_.On("GET", kUser, Account("/Agents"));
  ProvisioningPlan adopted = MustPlan(Req({{"upn", std::string(kUPN)}, {"org_unit", "/nowhere"}}));
  // Counts run over the whole test: this is the first listing, and the same 1 further down proves
  // that the third plan sent none.
  EXPECT_EQ(google_.Count("GET", kOrgUnits), 1u);
  EXPECT_EQ(adopted.refusals.back(),
            "organizational unit /nowhere does not exist in tenant acme; create it first, or "
            "plan with --spec create_org_unit=true");

  // Creating the unit needs no read, and its key holds whatever customer id is known.
  google_.On("GET", kUser, NotFound());
  // The flag is read without regard to case. With the account absent again no customer id is
  // known, which leaves the empty part between the two colons in "orgunit:acme::/New". The path
  // keeps its case.
  ProvisioningPlan create = MustPlan(
      Req({{"upn", std::string(kUPN)}, {"org_unit", "/New"}, {"create_org_unit", "TRUE"}}));
  EXPECT_EQ(google_.Count("GET", kOrgUnits), 1u);
  EXPECT_EQ(create.steps.at(0).idempotency_key, "orgunit:acme::/New");
}

TEST_F(WorkspaceTest, ApplyingTwiceChangesNothingTheSecondTime) {
  ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  base::Result<Result> first = workspace_.Apply(nullptr, plan);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->outcome, Outcome::kApplied);
  EXPECT_TRUE(first->confirmed);
  EXPECT_EQ(first->provider_ref, kUPN);
  EXPECT_EQ(first->detail, "registered the Workspace identity agent@acme.example in tenant acme");
  std::vector<testing::Received> writes = google_.Writes();
  // One write for each of the five planned steps, in plan order: account, alias, licence, group,
  // member. The indexes below depend on that order.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0].Target(), kUsers);
  EXPECT_EQ(writes[0].body, R"({"name":{"fullName":"Agent Seven"},"orgUnitPath":"/Agents",)"
                            R"("primaryEmail":"agent@acme.example"})");
  // The group has no name of its own in the spec, so it takes the display name.
  EXPECT_EQ(writes[3].body, R"({"email":"ops@acme.example","name":"Agent Seven"})");
  EXPECT_EQ(writes[4].body, R"({"email":"agent@acme.example","role":"MEMBER"})");
  // No request may carry a password, since the adapter refuses to make one up.
  for (const testing::Received& w : writes) EXPECT_EQ(w.body.find("password"), std::string::npos);

  // Google now holds everything.
  google_.On("GET", kUser, Account("/Agents", false, "Agent Seven", R"(" A7@acme.example ")"));
  google_.On("GET", kGroup, testing::Json(200, R"({"email":"ops@acme.example"})"));
  google_.On("GET", kMember, testing::Json(200, R"({"email":"agent@acme.example","role":""})"));
  google_.On("GET", kHeld, testing::Json(200, R"({"skuId":"1010020027"})"));
  // The same plan is used again although it was made for an empty tenant. Apply decides by what it
  // reads now and not by what the plan saw.
  base::Result<Result> second = workspace_.Apply(nullptr, plan);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->outcome, Outcome::kUnchanged);
  EXPECT_TRUE(second->confirmed);
  EXPECT_EQ(second->detail,
            "Workspace identity agent@acme.example already satisfied this plan; nothing was "
            "created");
  for (const StepResult& s : second->steps) EXPECT_FALSE(s.performed) << s.step_id;
  // The result has one entry more than the plan's five steps, so the two lists cannot be matched
  // by index.
  EXPECT_EQ(second->steps.size(), 6u);
  // Still the five writes of the first run.
  EXPECT_EQ(google_.Writes().size(), 5u);
}

// Removes the steps with this id in place and keeps the others in order, as someone editing a plan
// by hand might do. An id that is not there changes nothing.
void Drop(ProvisioningPlan& p, std::string_view id) {
  base::List<Step> kept;
  for (const Step& s : p.steps) {
    if (s.id != id) kept.push_back(s);
  }
  p.steps = std::move(kept);
}

TEST_F(WorkspaceTest, EditedStepsAreRefusedBeforeAnyCall) {
  const ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  // Taken after planning, which itself reads. An equal count at the end proves that each edited
  // plan was turned down before Apply sent a request.
  const size_t reads = google_.Requests().size();
  struct Case {
    std::string name;
    std::function<void(ProvisioningPlan&)> edit;
    const base::Error* want;
  };
  // A missing step is refused because the plan no longer does what its spec asks for. A step id
  // the adapter does not know is a malformed request, hence the different error.
  const Case cases[] = {
      {"alias step removed", [](ProvisioningPlan& p) { Drop(p, "directory/set-alias"); },
       &ErrPlanRefused()},
      {"member step removed", [](ProvisioningPlan& p) { Drop(p, "directory/ensure-member"); },
       &ErrPlanRefused()},
      {"foreign step",
       [](ProvisioningPlan& p) { p.steps.push_back(Step{.id = "directory/delete-user"}); },
       &ErrBadRequest()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that edits do not add up.
    ProvisioningPlan edited = plan;
    c.edit(edited);
    base::Result<Result> res = workspace_.Apply(nullptr, edited);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), *c.want)) << res.error().Message();
  }
  EXPECT_EQ(google_.Requests().size(), reads);
}

// The full name "Agent Seven" equals the declared "agent seven " once case and padding are
// ignored, so the PUT body holds the org unit alone. Sending the name as well would overwrite what
// an administrator typed with something that is no real change.
TEST_F(WorkspaceTest, AnAccountInAnotherOrgUnitIsMovedByOnePUT) {
  google_.On("GET", kUser, Account("/Old"));
  google_.On("PUT", kUser, Account("/Agents"));
  Spec spec = {{"upn", std::string(kUPN)},
               {"org_unit", "/Agents"},
               {"customer_id", "C1"},
               {"display_name", "agent seven "},
               {"scopes", AllScopes()}};
  base::Result<Result> res = workspace_.Apply(nullptr, MustPlan(Req(spec)));
  ASSERT_TRUE(res) << res.error().Message();
  std::vector<testing::Received> writes = google_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PUT");
  EXPECT_EQ(writes[0].body, R"({"orgUnitPath":"/Agents"})");
  // The correction is reported at index 1 of the result and not at the account step's own place in
  // the plan.
  EXPECT_EQ(res->steps.at(1).detail,
            "the existing account was corrected to the declared org unit or display name");

  // Trailing "/" and letter case alone are no difference; a blank full name
  // is not given the declared one.
  google_.On("GET", kUser, Account("/agents/", false, ""));
  spec["display_name"] = "Someone Else";
  base::Result<Result> same = workspace_.Apply(nullptr, MustPlan(Req(spec)));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->outcome, Outcome::kUnchanged);
  // The count has not moved since the first apply, so the second wrote nothing.
  EXPECT_EQ(google_.Writes().size(), 1u);
}

TEST_F(WorkspaceTest, APasswordDomainIsRefusedThenTheAdministratorsAccountIsAdopted) {
  // Google's refusal is turned into advice for the operator. The way out is an account created by
  // hand, and the second half of the test shows that re-applying the same plan then finds it.
  google_.On("POST", kUsers,
             testing::GoogleErrorReply(400, "INVALID_ARGUMENT", "Invalid Password", "invalid"));
  const Spec spec = {{"upn", std::string(kUPN)}, {"scopes", AllScopes()}};
  const ProvisioningPlan plan = MustPlan(Req(spec));
  base::Result<Result> refused = workspace_.Apply(nullptr, plan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrProviderRefused()));
  EXPECT_EQ(refused.error().Message(),
            "surface: the provider refused: Google refused to create agent@acme.example because "
            "the domain requires a password and TEVU will not mint or store one; create the "
            "account in the Admin console (or use an SSO-managed domain) and re-apply, which will "
            "then find it and continue");

  // The account's org unit is empty and the spec declares none, so there is nothing to correct and
  // the outcome is unchanged.
  google_.On("GET", kUser, Account(""));
  base::Result<Result> adopted = workspace_.Apply(nullptr, plan);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(adopted->outcome, Outcome::kUnchanged);
  // One creation attempt in total: the second apply adopted the account and did not try to create
  // it again.
  EXPECT_EQ(google_.Count("POST", kUsers), 1u);

  // Another refusal of the creation is passed on unchanged.
  google_.On("GET", kUser, NotFound());
  // The message contains the word "password" but the status is 403, so the word alone must not
  // bring up the password advice. The original GoogleError stays reachable in the returned error.
  google_.On("POST", kUsers, testing::GoogleErrorReply(403, "PERMISSION_DENIED", "password"));
  base::Result<Result> other = workspace_.Apply(nullptr, plan);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::As<GoogleError>(other.error()));
}

TEST_F(WorkspaceTest, AMemberInAnotherRoleIsRefusedAndInspectsSuspended) {
  // The group, the account and the membership are all there; the role is the one thing that
  // differs. The spec names no role, so MEMBER is expected.
  google_.On("GET", kGroup, testing::Json(200, R"({"email":"ops@acme.example"})"));
  google_.On("GET", kUser, Account("/"));
  google_.On("GET", kMember,
             testing::Json(200, R"({"email":"agent@acme.example","role":"OWNER"})"));
  const Spec spec = {
      {"upn", std::string(kUPN)}, {"group", "ops@acme.example"}, {"scopes", AllScopes()}};
  // Planning succeeds here and the mismatch stops Apply, which changes neither the role nor
  // anything else.
  base::Result<Result> res = workspace_.Apply(nullptr, MustPlan(Req(spec)));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
  EXPECT_EQ(res.error().Message(),
            "surface: the plan states a precondition that is not met: agent@acme.example is "
            "already in the Workspace group as OWNER, not MEMBER; changing a membership role is a "
            "modification, not a re-apply");
  EXPECT_TRUE(google_.Writes().empty());

  base::Result<Inspection> in = workspace_.InspectDetail(nullptr, SurfaceOf(spec));
  ASSERT_TRUE(in) << in.error().Message();
  // The account and the membership both exist, yet the surface is not as declared, so it is
  // reported as suspended and not as active.
  EXPECT_EQ(in->state, State::kSuspended);
  EXPECT_EQ(in->detail, "agent@acme.example is in ops@acme.example as OWNER, not MEMBER");
}

TEST_F(WorkspaceTest, RevokeSuspendsAndRemovesAndNeverDeletesAnAccountLicenceOrGroup) {
  // A list of replies is served in turn: the first answers the read before the write, the second
  // the read after it. The revocation is confirmed by that second read and not by the status of
  // the PUT; the membership below works the same way.
  google_.On("GET", kUser, {Account("/Agents"), Account("/Agents", true)});
  google_.On("PUT", kUser, Account("/Agents", true));
  google_.On("GET", kMember, {testing::Json(200, R"({"email":"agent@acme.example"})"), NotFound()});
  google_.On("DELETE", kMember, testing::Status(204));
  // The licence in the spec must not lead to a step or a write, and the group itself must stay.
  const Spec spec = {{"upn", std::string(kUPN)},
                     {"group", "ops@acme.example"},
                     {"license", "Google-Apps/1010020027"}};
  base::Result<Result> res = workspace_.Revoke(nullptr, SurfaceOf(spec));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kRevoked);
  EXPECT_TRUE(res->RevocationConfirmed());
  ASSERT_EQ(res->steps.size(), 2u);
  // The membership goes first, then the account is suspended. The writes follow the same order.
  EXPECT_EQ(res->steps[0].step_id, "directory/remove-member");
  EXPECT_EQ(res->steps[1].step_id, "directory/suspend");
  std::vector<testing::Received> writes = google_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].method, "DELETE");
  EXPECT_EQ(writes[0].Target(), kMember);
  EXPECT_EQ(writes[1].body, R"({"suspended":true})");
  EXPECT_EQ(writes[1].api, "admin");
}

TEST_F(WorkspaceTest, RevokeStopsWhileTheMembershipStillReadsPresent) {
  google_.On("GET", kUser, Account("/Agents"));
  // A single reply keeps answering, so the membership still reads as present after the DELETE was
  // accepted with 204.
  google_.On("GET", kMember, testing::Json(200, R"({"email":"agent@acme.example"})"));
  google_.On("DELETE", kMember, testing::Status(204));
  base::Result<Result> res = workspace_.Revoke(
      nullptr, SurfaceOf({{"upn", std::string(kUPN)}, {"group", "ops@acme.example"}}));
  ASSERT_TRUE(res) << res.error().Message();
  // The call itself succeeds, so a caller must look at the outcome and at confirmed. An accepted
  // but unproven removal is kApplied, never kRevoked.
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_FALSE(res->confirmed);
  EXPECT_EQ(res->detail,
            "Google accepted the removal of agent@acme.example from ops@acme.example but the "
            "membership still reads as present, so this adapter does NOT report a revocation");
  // The account is left alone while the removal is unproven, so the suspension is not attempted.
  EXPECT_EQ(google_.Count("PUT", kUser), 0u);
}

TEST_F(WorkspaceTest, RevokeOfWhatIsAlreadyGone) {
  // No account and no group: already gone, no step.
  base::Result<Result> gone = workspace_.Revoke(nullptr, SurfaceOf({{"upn", std::string(kUPN)}}));
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->outcome, Outcome::kAlreadyGone);
  EXPECT_TRUE(gone->confirmed);
  EXPECT_TRUE(gone->steps.empty());

  // Suspended already and not a member: two steps not performed, revoked.
  google_.On("GET", kUser, Account("/Agents", true));
  base::Result<Result> done = workspace_.Revoke(
      nullptr, SurfaceOf({{"upn", std::string(kUPN)}, {"group", "ops@acme.example"}}));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->outcome, Outcome::kRevoked);
  // Unlike the case before, the account exists, so both steps are listed, marked as not performed,
  // and the outcome is kRevoked even though nothing was written.
  ASSERT_EQ(done->steps.size(), 2u);
  EXPECT_FALSE(done->steps[0].performed);
  EXPECT_FALSE(done->steps[1].performed);
  EXPECT_TRUE(google_.Writes().empty());
}

// The removal is done and confirmed before the account read fails with a 500. A bare error would
// hide that something has changed, so it carries the steps done so far, and a caller can record
// them.
TEST_F(WorkspaceTest, AFailureAfterARemovalCarriesTheResultSoFar) {
  google_.On("GET", kMember, {testing::Json(200, R"({"email":"agent@acme.example"})"), NotFound()});
  google_.On("DELETE", kMember, testing::Status(204));
  google_.On("GET", kUser, testing::Status(500));
  base::Result<Result> res = workspace_.Revoke(
      nullptr, SurfaceOf({{"upn", std::string(kUPN)}, {"group", "ops@acme.example"}}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderUnavailable()));
  // Searches the error by type and gives null when there is no such part, hence the check before
  // it is used.
  const PartialResult* partial = base::As<PartialResult>(res.error());
  ASSERT_NE(partial, nullptr);
  ASSERT_EQ(partial->result.steps.size(), 1u);
  EXPECT_TRUE(partial->result.steps[0].performed);
  EXPECT_FALSE(partial->result.confirmed);
}

TEST_F(WorkspaceTest, InspectChecksTheAccountFirst) {
  const Spec spec = {{"upn", std::string(kUPN)}, {"group", "ops@acme.example"}};
  struct Case {
    std::string name;
    testing::Reply user;
    State state;
    bool found;
    std::string ref;
  };
  // The membership reads as absent in each of these. Without an account the surface is gone and
  // has no reference; with one it counts as found and suspended, even when the account itself is
  // active, because the declared membership is missing.
  const Case cases[] = {
      {"no account", NotFound(), State::kDeprovisioned, false, ""},
      {"suspended and not a member", Account("/", true), State::kSuspended, true,
       std::string(kUPN)},
      {"active, not a member", Account("/"), State::kSuspended, true, std::string(kUPN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", kUser, c.user);
    base::Result<Inspection> in = workspace_.InspectDetail(nullptr, SurfaceOf(spec));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.state);
    EXPECT_EQ(in->found, c.found);
    EXPECT_EQ(in->provider_ref, c.ref);
  }
  // A group-only surface whose membership is not there is gone: no account
  // keeps it present.
  const Spec group_only = {{"group", "ops@acme.example"}, {"member", std::string(kUPN)}};
  // Here the membership is the whole surface, so its absence means deprovisioned, where the same
  // absence next to an existing account meant suspended.
  base::Result<Inspection> gone = workspace_.InspectDetail(nullptr, SurfaceOf(group_only));
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->state, State::kDeprovisioned);
  EXPECT_FALSE(gone->found);
  EXPECT_EQ(gone->provider_ref, "");
  EXPECT_EQ(gone->detail, "agent@acme.example is not a member of ops@acme.example");
  google_.On("GET", kMember, testing::Json(200, R"({"email":"agent@acme.example"})"));
  // Relies on the active account registered by the last case of the loop; with the membership now
  // present as well, both halves of the surface are in place. Inspect returns just the state,
  // without the detail.
  base::Result<State> active = workspace_.Inspect(nullptr, SurfaceOf(spec));
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, State::kActive);
}

// Without "upn" a group is shared by every agent placed in it, so the handle
// names the member too: two agents' memberships of one group are two surfaces.
TEST_F(WorkspaceTest, TwoAgentsGroupOnlySurfacesInOneGroupAreBothRegistered) {
  // The group exists beforehand, so each agent's plan has the membership left to write.
  google_.On("GET", kGroup, testing::Json(200, R"({"email":"ops@acme.example"})"));
  // Declared before the registry so that the directory outlives the store writing into it. The
  // store uses the real file system, and the clock is fixed.
  base::testing::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  auto reg = NewFileStore(dir.Join("surfaces.jsonl"), fsutil::RealFileSystem(), {.clock = &clock});
  ASSERT_TRUE(reg) << reg.error().Message();
  const std::string scopes = ScopeURL("admin.directory.user") + "," +
                             ScopeURL("admin.directory.group") + "," +
                             ScopeURL("admin.directory.group.member");
  std::vector<std::string> handles;
  for (const std::string agent : {"a1@acme.example", "a2@acme.example"}) {
    SCOPED_TRACE(agent);
    ProvisioningRequest req = Req({{"group", "ops@acme.example"}, {"scopes", scopes}}, agent);
    // Gives "grp-a1" and "grp-a2". With different surface ids, a clash on registering could come
    // only from the handle, which is what this test is about.
    req.surface_id = "grp-" + agent.substr(0, 2);
    google_.On("POST", kMembers, testing::Json(200, Sprintf(R"({"email":%q})", agent)));
    base::Result<Result> res = workspace_.Apply(nullptr, MustPlan(req));
    ASSERT_TRUE(res) << res.error().Message();
    base::Result<Surface> s = SurfaceFor(req, *res, clock.Now());
    ASSERT_TRUE(s) << s.error().Message();
    base::Result<Surface> registered = (*reg)->Register(*s);
    ASSERT_TRUE(registered) << registered.error().Message();
    handles.push_back(res->provider_ref);

    // Inspection names the same handle, so the registered surface shows no drift.
    google_.On("GET", "/admin/directory/v1/groups/ops@acme.example/members/" + agent,
               testing::Json(200, Sprintf(R"({"email":%q,"role":"MEMBER"})", agent)));
    // Works on a copy of what was registered. The principal is put into the spec because
    // inspection takes the member from there when neither "upn" nor "member" is given.
    Surface live = *registered;
    live.spec["principal"] = agent;
    base::Result<Inspection> in = workspace_.InspectDetail(nullptr, live);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->provider_ref, res->provider_ref);
    EXPECT_EQ(in->state, State::kActive);
  }
  // A group-only handle is the group, "/members/" and the member. With the group address alone the
  // two would be equal.
  EXPECT_EQ(handles, (std::vector<std::string>{"ops@acme.example/members/a1@acme.example",
                                               "ops@acme.example/members/a2@acme.example"}));
}

TEST_F(WorkspaceTest, RequestsItCannotServe) {
  // An adapter without a client reports the provider as unavailable. The request is otherwise
  // valid, so the error can come only from the missing client.
  Directory none;
  EXPECT_TRUE(base::Is(none.Plan(nullptr, Req(FullSpec())).error(), ErrProviderUnavailable()));
  ProvisioningRequest number = Req(FullSpec());
  number.kind = kKindNumber;
  base::Result<ProvisioningPlan> bad_kind = workspace_.Plan(nullptr, number);
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().Message(),
            "surface: the provisioning request is not usable: the Workspace directory adapter "
            "serves mailbox, chat_handle, desktop, browser_profile, not number");
  // The licence has no slash and so no SKU. That makes the request itself unusable, and Plan
  // returns an error where an unmet condition would be listed as a refusal.
  base::Result<ProvisioningPlan> bad_license =
      workspace_.Plan(nullptr, Req({{"upn", std::string(kUPN)}, {"license", "Google-Apps"}}));
  ASSERT_FALSE(bad_license);
  EXPECT_TRUE(base::Is(bad_license.error(), ErrBadRequest()));
  // An alias alone does not name an identity, so the adapter asks for "upn" or "group" and does
  // not derive one from the principal.
  base::Result<ProvisioningPlan> neither = workspace_.Plan(nullptr, Req({{"alias", "x"}}));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Message(),
            "surface: the provisioning request is not usable: surface \"ws-1\" names neither "
            "\"upn\" nor \"group\"; a Workspace identity plan creates a user account, a group "
            "membership, or both, and it will not guess which");
  EXPECT_TRUE(google_.Writes().empty());
}

}  // namespace
}  // namespace tevu::surface::google
