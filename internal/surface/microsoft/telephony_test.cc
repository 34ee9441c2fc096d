/*
 * Drives the Telephony adapter against a fake Graph held in memory and checks the results, the
 * error texts and the exact requests sent. The fixture wires fake transport, retry layer, client
 * and adapter together and registers replies for a tenant holding one unassigned number; a test
 * then replaces a route's reply to stage another situation. Plans made through the fixture are
 * handed on to Apply, while Revoke and the inspections start from a surface record. The fake keeps
 * each request it receives, so counts of polls and writes show what an operation did and what it
 * left undone.
 */
#include "internal/surface/microsoft/telephony.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/text/format.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/surface/telephony/telephony.h"
#include "internal/surface/testing/golden.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::Duration;
using base::text::Sprintf;

// The principal as the requests spell it. Inventory entries in the tests vary its case and add
// blanks on purpose, since the adapter is expected to match it regardless of both.
constexpr std::string_view kAgent = "agent@contoso.com";
// The normalised spelling, without blanks or brackets. FullSpec spells the same number as "+1
// (206) 555-0100", and plans and results are expected to come back with this one.
constexpr std::string_view kNumber = "+12065550100";
constexpr std::string_view kSkus = "/v1.0/subscribedSkus";
constexpr std::string_view kNumbers =
    "/v1.0/admin/teams/telephoneNumberManagement/numberAssignments";
constexpr std::string_view kAssign =
    "/v1.0/admin/teams/telephoneNumberManagement/numberAssignments/assignNumber";
constexpr std::string_view kUnassign =
    "/v1.0/admin/teams/telephoneNumberManagement/numberAssignments/unassignNumber";
// This is the path of kOperationURL without scheme and host. The two must stay in step: the fake
// hands out the URL as the Location, and the poll that follows has to land on the route registered
// under this path.
constexpr std::string_view kOperation =
    "/v1.0/admin/teams/telephoneNumberManagement/operations/op-1";
constexpr std::string_view kOperationURL =
    "https://graph.microsoft.com/v1.0/admin/teams/telephoneNumberManagement/operations/op-1";

// Builds one inventory row as JSON; %q supplies the quotes around each value. The number type is
// fixed at directRouting whatever a test's spec says, so a callingPlan or operatorConnect in a
// request body can only have come from the spec, not from the row.
std::string Entry(std::string_view number, std::string_view status, std::string_view target,
                  std::string_view source = "online") {
  return Sprintf(R"({"telephoneNumber":%q,"numberType":"directRouting","assignmentStatus":%q,)"
                 R"("assignmentTargetId":%q,"activationState":"activated","numberSource":%q})",
                 number, status, target, source);
}

// The outcome must hang on the top-level status alone. The nested entry is a decoy: it names the
// number "+1", has the status "x" and carries an error object, yet an operation built with
// "succeeded" is still expected to count as a success.
testing::Reply OperationStatus(std::string_view status) {
  return testing::Json(200, Sprintf(R"({"status":%q,"numbers":[{"telephoneNumber":"+1",)"
                                    R"("status":"x","error":{"code":"none"}}]})",
                                    status));
}

// Shared set-up in which planning, assigning and unassigning succeed. Tests that count polls or
// writes case by case build their own graph and adapter instead, because the request log here
// grows for as long as the test runs.
class TelephonyTest : public ::testing::Test {
 protected:
  TelephonyTest() {
    client_.doer = &doer_;
    // Replaces the wait between polls with one that returns at once and notes the duration. The
    // retry layer has its own NoWait sleep, so waits_ holds the polling waits and nothing from
    // retries.
    numbers_.sleep = [this](const base::Context*, Duration d) -> base::Result<void> {
      waits_.push_back(d);
      return {};
    };
    // The tenant owns the MCOEV subscription, with five units enabled. FullSpec asks for "mcoev",
    // so a plan that finds this licence also shows that the case of the name does not matter.
    graph_.On("GET", kSkus, testing::Json(200, R"({"value":[
                {"skuId":"sku-phone","skuPartNumber":"MCOEV","prepaidUnits":{"enabled":5}}]})"));
    SetInventory({Entry(kNumber, "unassigned", "")});
    // Both actions point at the same operation, which reads "succeeded" on its first poll unless a
    // test registers other replies for kOperation.
    graph_.On("POST", kAssign, testing::Accepted(kOperationURL));
    graph_.On("POST", kUnassign, testing::Accepted(kOperationURL));
    graph_.On("GET", kOperation, OperationStatus("succeeded"));
  }

  // Registering the route again replaces its reply, so a test can plan against one inventory and
  // apply against another. The page has no next link and so is the whole inventory.
  void SetInventory(std::vector<std::string> entries) {
    graph_.On("GET", kNumbers, testing::Page(std::move(entries)));
  }

  // The number is deliberately written with blanks, brackets and a hyphen, and the licence in
  // lower case, so that plans made from this spec exercise the normalising as well.
  static Spec FullSpec() {
    return Spec{{"phone_number", "+1 (206) 555-0100"},
                {"number_type", "directRouting"},
                {"license", "mcoev"},
                {"license_name", "Teams Phone Standard"}};
  }

  // The principal travels in its own field and not in the spec. The plan copies it into its spec
  // values, which is where Revoke and the inspections look for it later.
  ProvisioningRequest Req(Spec spec = FullSpec()) const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "number-1";
    r.kind = kKindNumber;
    r.provider = "telephony";
    r.owner = "ops@acme.example";
    r.principal = std::string(kAgent);
    r.spec = std::move(spec);
    return r;
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. After a failed plan the caller goes on with an empty one, so the
  // failure reported here is the one to read first.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = numbers_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // A stored surface as Revoke and the inspections receive it. provider_ref is fixed at kNumber,
  // while number, number type and principal come from the spec, so leaving "principal" out of the
  // spec is how a test says that none is recorded.
  Surface SurfaceOf(Spec spec) const {
    Surface s;
    s.surface_id = "number-1";
    s.tenant_id = "acme";
    s.kind = kKindNumber;
    s.provider = "telephony";
    s.provider_ref = std::string(kNumber);
    s.spec = std::move(spec);
    return s;
  }

  // Lists the requests that are not GETs, in order of arrival, as "METHOD target body". The log is
  // not cleared between the cases of a test, so one check for emptiness at the end covers the
  // cases before it.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const testing::Received& r : graph_.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.Target() + " " + r.body);
    }
    return out;
  }

  // Declaration order matters from here on: the HTTP client refers to the graph, the retry layer
  // to the HTTP client and the adapter to the client. Members are built in this order and
  // destroyed in reverse, so what is pointed to outlives what points to it.
  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  // The doer is still unset here; the constructor body fills it in before a test makes its first
  // call.
  Client client_{.credentials = &source_};
  Telephony numbers_{&client_};
  std::vector<Duration> waits_;
};

// The country appears in the refusal for a number the tenant lacks. Calling codes differ in
// length: +1 gives US, +44 gives GB and +353 gives IE. A code outside the table, such as +7 or
// +34, gives "XX" and not an error.
TEST(CountryOfTest, KnownCodesAndTheRest) {
  struct Case {
    std::string number;
    std::string want;
  };
  const Case cases[] = {
      {"+12065550100", "US"}, {"+442071838750", "GB"}, {"+4930123456", "DE"},
      {"+33123456789", "FR"}, {"+31201234567", "NL"},  {"+35312345678", "IE"},
      {"+61212345678", "AU"}, {"+6491234567", "NZ"},   {"+81312345678", "JP"},
      {"+6561234567", "SG"},  {"+74951234567", "XX"},  {"+34912345678", "XX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(internal_microsoft::CountryOf(c.number), c.want);
  }
}

// Compares whole plans with golden files and then repeats the parts that matter most here, so that
// regenerating a golden file cannot silently change the inventory verdict.
TEST_F(TelephonyTest, PlansAreFixedInGoldenFiles) {
  struct Case {
    std::string golden;
    Spec spec;
    std::vector<std::string> inventory;
    bool satisfied;
    std::string detail;
    std::string refusal;  // empty: none
  };
  const std::string gb = "+442071838750";
  // The first inventory holds " +12065550100 " with the status "Unassigned" and must still match,
  // so blanks and case are ignored. In the second the number is assigned but names no target: the
  // status alone makes it taken. The third asks for a GB number the tenant lacks, and the refusal
  // names both the country and the number.
  const Case cases[] = {
      {"telephony_plan.json",
       FullSpec(),
       {Entry("+15550000000", "assigned", "x"), Entry(" +12065550100 ", "Unassigned", "")},
       true,
       "+12065550100 is in the tenant's inventory and unassigned (online)",
       ""},
      {"telephony_assigned_plan.json",
       FullSpec(),
       {Entry(kNumber, "assigned", "")},
       false,
       "+12065550100 is already assigned to another target",
       "+12065550100 is already assigned to another target; unassign it there before planning "
       "this surface"},
      {"telephony_missing_plan.json",
       Spec{{"phone_number", "+44 20 7183 8750"}, {"number_type", "callingPlan"}},
       {Entry(kNumber, "unassigned", "")},
       false,
       "tenant acme must already hold +442071838750 in its number inventory",
       "no local number in GB is available in the tenant's Teams number inventory; obtain one "
       "there (or buy it from the carrier) before planning this surface (asked for "
       "+442071838750)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    SetInventory(c.inventory);
    const ProvisioningPlan plan = MustPlan(Req(c.spec));
    surface::testing::ExpectGoldenPlan(plan, c.golden);
    ASSERT_EQ(plan.preconditions.size(), 2u);
    // Index 1 is fixed by the order of the plan's preconditions; a new precondition placed before
    // the inventory one breaks the checks below.
    EXPECT_EQ(plan.preconditions[1].kind, "inventory");
    EXPECT_EQ(plan.preconditions[1].satisfied, c.satisfied);
    EXPECT_TRUE(plan.preconditions[1].required);
    EXPECT_EQ(plan.preconditions[1].detail, c.detail);
    if (c.refusal.empty()) {
      EXPECT_TRUE(plan.Refused());
    } else {
      // Compares the last refusal only. The callingPlan case names no licence, so other refusals
      // may come before the inventory one; those are left to the golden file.
      EXPECT_EQ(std::vector<std::string>(plan.refusals.begin(), plan.refusals.end()).back(),
                c.refusal);
      EXPECT_FALSE(plan.Refused());
    }
    ASSERT_EQ(plan.steps.size(), 4u);
    EXPECT_EQ(plan.SpecValue("principal"), std::string(kAgent));
    // The id is derived from tenant, surface and provider. The three cases differ in number and
    // number type and still share one id, so planning a surface again keeps its id.
    EXPECT_EQ(plan.plan_id, PlanID("acme", "number-1", "telephony"));
  }
  const ProvisioningPlan plan = MustPlan(Req());
  EXPECT_EQ(plan.steps[2].detail, "assign +12065550100 (directRouting) to agent@contoso.com");
  // The key is made of tenant, normalised number and principal. Since FullSpec's "+1 (206)
  // 555-0100" ends up here as +12065550100, another spelling of the same number yields the same
  // key.
  EXPECT_EQ(plan.steps[2].idempotency_key, "assign:acme:+12065550100:agent@contoso.com");
  EXPECT_EQ(plan.steps[2].license, "Teams Phone Standard (mcoev)");
  EXPECT_EQ(std::vector<std::string>(plan.licenses.begin(), plan.licenses.end()),
            std::vector<std::string>{"MCOEV"});
  // Planning reads and never orders: after four plans the log must hold GETs alone.
  EXPECT_TRUE(Writes().empty());
}

// Validation comes before the first read, so a bad request costs no Graph call.
TEST_F(TelephonyTest, PlanRefusesUnusableRequests) {
  struct Case {
    std::string name;
    Spec spec;
    std::string want;
    bool not_e164;
  };
  // Blanks inside a number are accepted, so "+1 206 555 0100 ext 5" fails at its first foreign
  // character, the "e". A number type of two blanks counts as missing, and the type is compared
  // exactly: "DirectRouting" is refused where "directRouting" would pass. Only the malformed
  // number also carries ErrNotE164().
  const Case cases[] = {
      {"no number", Spec{{"number_type", "directRouting"}},
       "surface: the provisioning request is not usable: surface \"number-1\" names no "
       "\"phone_number\"; a Microsoft plan cannot be built without it",
       false},
      {"not E.164", Spec{{"phone_number", "+1 206 555 0100 ext 5"}, {"number_type", "callingPlan"}},
       "surface: the provisioning request is not usable: surface \"number-1\": telephony: not an "
       "E.164 telephone number: \"+1 206 555 0100 ext 5\" contains \"e\", which is not part of a "
       "telephone number; use the E.164 spelling, for example +12065550100",
       true},
      {"no number type", Spec{{"phone_number", "+12065550100"}, {"number_type", "  "}},
       "surface: the provisioning request is not usable: surface \"number-1\" names no "
       "\"number_type\"; a Microsoft plan cannot be built without it",
       false},
      {"a number type in another case",
       Spec{{"phone_number", "+12065550100"}, {"number_type", "DirectRouting"}},
       "surface: the provisioning request is not usable: number type \"DirectRouting\" is not one "
       "Microsoft Graph accepts; the types are callingPlan, directRouting, operatorConnect",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ProvisioningPlan> plan = numbers_.Plan(nullptr, Req(c.spec));
    ASSERT_FALSE(plan);
    EXPECT_TRUE(base::Is(plan.error(), ErrBadRequest()));
    EXPECT_EQ(base::Is(plan.error(), telephony::ErrNotE164()), c.not_e164);
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  EXPECT_TRUE(graph_.Requests().empty());
  // The missing client has to be noticed before the arguments are looked at. Apply gets an empty
  // plan here, and Revoke and InspectDetail get a surface with no number, yet each must report the
  // client and not its own input.
  Telephony none;
  const std::string no_client =
      "surface: the provider is unavailable: the telephony adapter has no Graph client";
  EXPECT_EQ(none.Plan(nullptr, Req()).error().Message(), no_client);
  EXPECT_EQ(none.Apply(nullptr, ProvisioningPlan{}).error().Message(), no_client);
  EXPECT_EQ(none.Revoke(nullptr, SurfaceOf({})).error().Message(), no_client);
  EXPECT_EQ(none.InspectDetail(nullptr, SurfaceOf({})).error().Message(), no_client);
}

// The number sits on the third page only, so a reader that stopped early would wrongly report it
// as missing.
TEST_F(TelephonyTest, InventoryIsReadOverEveryPage) {
  const std::string next =
      "https://graph.microsoft.com/v1.0/admin/teams/"
      "telephoneNumberManagement/numberAssignments?$skiptoken=";
  // Page one is registered under the bare path and the later pages under the path with their
  // token, so each link must be followed with its query intact to reach the next reply.
  graph_.On("GET", kNumbers, testing::Page({Entry("+15550000001", "assigned", "a")}, next + "p2"));
  graph_.On("GET", std::string(kNumbers) + "?$skiptoken=p2",
            testing::Page({Entry("+15550000002", "assigned", "b")}, next + "p3"));
  graph_.On("GET", std::string(kNumbers) + "?$skiptoken=p3",
            testing::Page({Entry(kNumber, "unassigned", "", "carrier")}));
  const ProvisioningPlan plan = MustPlan(Req());
  // The source "carrier" occurs only in the entry on page three, which proves that the detail was
  // built from that row.
  EXPECT_EQ(plan.preconditions[1].detail,
            "+12065550100 is in the tenant's inventory and unassigned (carrier)");
  EXPECT_EQ(graph_.Count("GET", std::string(kNumbers) + "?$skiptoken=p3"), 1u);

  // A next link that leaves the client's root ends the read, unfollowed.
  graph_.On("GET", std::string(kNumbers) + "?$skiptoken=p2",
            testing::Page({},
                          "https://evil.example/v1.0/admin/teams/telephoneNumberManagement/"
                          "numberAssignments?$skiptoken=p3"));
  // The first plan's requests are still in the log, so the second plan is measured as a
  // difference.
  const size_t before = graph_.Requests().size();
  base::Result<ProvisioningPlan> bad = numbers_.Plan(nullptr, Req());
  ASSERT_FALSE(bad);
  // The broken chain must fail the plan. Carrying on with the pages read so far would turn a
  // number that was not reached into one the tenant does not hold.
  EXPECT_TRUE(base::Is(bad.error(), ErrProviderUnavailable()));
  EXPECT_EQ(bad.error().Message(),
            "surface: the provider is unavailable: Graph nextLink is not this client's v1.0 root");
  EXPECT_EQ(graph_.Requests().size(), before + 3);  // licences, page 1, page 2
  // Checks the log as well as the error, since an error alone would not show that the foreign host
  // was never contacted.
  for (const testing::Received& r : graph_.Requests()) EXPECT_NE(r.host, "evil.example");
}

TEST_F(TelephonyTest, ApplyAssignsAndFollowsTheOperation) {
  // Differs from the defaults in number type and adds a location, so the request body checked
  // below can be traced back to the spec.
  const ProvisioningPlan plan = MustPlan(Req(Spec{{"phone_number", "+12065550100"},
                                                  {"number_type", "operatorConnect"},
                                                  {"license", "MCOEV"},
                                                  {"location_id", "loc-9"}}));
  // The replies are served in turn, one for each poll. "notStarted" after "running" must not end
  // the polling, and " Succeeded " must end it despite its blanks and capital.
  graph_.On(
      "GET", kOperation,
      {OperationStatus("running"), OperationStatus("notStarted"), OperationStatus(" Succeeded ")});
  base::Result<Result> res = numbers_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Validate());
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, kNumber);
  EXPECT_EQ(res->plan_id, plan.plan_id);
  EXPECT_EQ(res->detail,
            "Graph accepted the assignment of +12065550100 to agent@contoso.com and the operation "
            "reached a terminal status");
  ASSERT_EQ(res->steps.size(), 2u);
  EXPECT_EQ(res->steps[0].step_id, "telephony/assign-number");
  EXPECT_TRUE(res->steps[0].performed);
  EXPECT_EQ(res->steps[0].provider_ref, kNumber);
  EXPECT_EQ(res->steps[1].step_id, "telephony/await-operation");
  // Following the operation changes nothing at Graph, so this step is recorded as not performed;
  // the assignment before it is the one that counts as work done.
  EXPECT_FALSE(res->steps[1].performed);
  EXPECT_EQ(res->steps[1].detail, "operation finished");
  // The body is compared as text, so the order of its keys is part of the expectation: they are
  // sorted by name, from assignmentCategory to telephoneNumber.
  EXPECT_EQ(Writes(),
            std::vector<std::string>{"POST " + std::string(kAssign) +
                                     R"( {"assignmentCategory":"primary",)"
                                     R"("assignmentTargetId":"agent@contoso.com",)"
                                     R"("locationId":"loc-9","numberType":"operatorConnect",)"
                                     R"("telephoneNumber":"+12065550100"})"});
  EXPECT_EQ(graph_.Count("GET", kOperation), 3u);
  // Three polls need two waits, because the first read follows the assignment at once.
  // poll_interval was left at zero, which means one second.
  EXPECT_EQ(waits_, (std::vector<Duration>{Duration::kSecond, Duration::kSecond}));
  // Covers the polls too: the address taken from the Location header must be read with the same
  // bearer as the rest.
  for (const testing::Received& r : graph_.Requests()) {
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer graph-token-0123");
  }
}

// Apply reads the inventory again and does not rely on what the plan saw, so each case here
// changes the inventory after planning.
TEST_F(TelephonyTest, ApplyWhenTheNumberIsAlreadyAssigned) {
  const ProvisioningPlan plan = MustPlan(Req());
  // Meanwhile assigned to the principal (in another case): nothing is ordered.
  SetInventory({Entry(kNumber, "assigned", " AGENT@contoso.com ")});
  base::Result<Result> res = numbers_.Apply(nullptr, plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnchanged);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->detail,
            "+12065550100 is already assigned to agent@contoso.com; nothing was ordered");
  ASSERT_EQ(res->steps.size(), 1u);
  EXPECT_EQ(res->steps[0].step_id, "telephony/assign-number");
  EXPECT_FALSE(res->steps[0].performed);
  EXPECT_EQ(res->steps[0].detail, "already assigned to this principal");
  EXPECT_EQ(res->steps[0].provider_ref, kNumber);

  struct Case {
    std::string name;
    std::vector<std::string> inventory;
    std::string want;
  };
  // A status of "pending" with no target is treated as taken, not as free. Its message has two
  // blanks in a row because the empty target is printed between them.
  const Case cases[] = {
      {"assigned to someone else",
       {Entry(kNumber, "assigned", "other@contoso.com")},
       "surface: the plan states a precondition that is not met: +12065550100 is assigned to "
       "other@contoso.com and not to agent@contoso.com"},
      {"assigned to nobody named",
       {Entry(kNumber, "pending", "")},
       "surface: the plan states a precondition that is not met: +12065550100 is assigned to  "
       "and not to agent@contoso.com"},
      {"gone from the inventory",
       {},
       "surface: the plan states a precondition that is not met: +12065550100 is not in the "
       "tenant's number inventory any more; the plan's inventory precondition is not met"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetInventory(c.inventory);
    base::Result<Result> refused = numbers_.Apply(nullptr, plan);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrPlanRefused()));
    EXPECT_EQ(refused.error().Message(), c.want);
  }
  // Covers the unchanged case and the three refusals together: none of them may have posted an
  // assignment.
  EXPECT_TRUE(Writes().empty());
}

// Each plan starts out valid and is spoiled in one respect, so the error can only come from that
// change.
TEST_F(TelephonyTest, ApplyRefusesBeforeAnyGraphCall) {
  ProvisioningPlan refused = MustPlan(Req());
  refused.refusals.push_back("no");
  ProvisioningPlan mailbox = MustPlan(Req());
  mailbox.kind = kKindMailbox;
  ProvisioningPlan edited = MustPlan(Req());
  // The plan now contradicts itself: its field names someone else while its spec values still hold
  // the agent. Apply compares the two and asks for a new plan instead of choosing one.
  edited.principal = "someone@contoso.com";
  struct Case {
    std::string name;
    const ProvisioningPlan& plan;
    const base::Error& sentinel;
    std::string want;
  };
  const Case cases[] = {
      {"refused", refused, ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: plan " + refused.plan_id + ": no"},
      {"another kind", mailbox, ErrBadRequest(),
       "surface: the provisioning request is not usable: the telephony adapter serves the number "
       "surface kind, not mailbox"},
      {"a principal other than recorded", edited, ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: plan " + edited.plan_id +
           " records principal \"agent@contoso.com\" but names \"someone@contoso.com\"; re-plan"},
  };
  // Taken after the three plans are made, since planning itself reads from Graph. Apply must leave
  // the count where it is.
  const size_t before = graph_.Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Result> res = numbers_.Apply(nullptr, c.plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), c.sentinel));
    EXPECT_EQ(res.error().Message(), c.want);
  }
  EXPECT_EQ(graph_.Requests().size(), before);
}

// Walks through the ways following an operation can end: a final status, running out of polls, a
// Location that is missing or cannot be used, and an answer that cannot be read.
TEST_F(TelephonyTest, PollingEndsOnlyAtATerminalStatus) {
  struct Case {
    std::string name;
    int attempts;
    std::vector<testing::Reply> polls;
    testing::Reply assign;
    // Polls and waits are counted separately, because a wait belongs between two polls and not
    // after the last: the default of 8 polls gives 7 waits, and a single attempt gives none.
    size_t want_polls;
    size_t want_waits;
    const base::Error* sentinel;  // null: applied
    std::string want;
  };
  // A single reply is repeated for as long as it is asked for, which keeps "running" going for
  // eight polls. Status words match without regard to case, but errors quote them as received,
  // hence "Failed". A missing or foreign Location ends the call with zero polls although the
  // assignment was posted, while a relative one is resolved against the client's own host. An
  // unreadable answer fails on the first poll and is not asked for again.
  const Case cases[] = {
      {"still running on every default poll",
       0,
       {OperationStatus("running")},
       testing::Accepted(kOperationURL),
       8,
       7,
       &ErrProviderUnavailable(),
       "surface: the provider is unavailable: graph was still reporting the assignment of "
       "+12065550100 as \"running\" after 8 polls"},
      {"one attempt",
       1,
       {OperationStatus("running")},
       testing::Accepted(kOperationURL),
       1,
       0,
       &ErrProviderUnavailable(),
       "surface: the provider is unavailable: graph was still reporting the assignment of "
       "+12065550100 as \"running\" after 1 polls"},
      {"succeeded with blanks and a capital",
       1,
       {OperationStatus("  Succeeded\t")},
       testing::Accepted(kOperationURL),
       1,
       0,
       nullptr,
       ""},
      {"failed",
       0,
       {OperationStatus("running"), OperationStatus("Failed")},
       testing::Accepted(kOperationURL),
       2,
       1,
       &ErrProviderRefused(),
       "surface: the provider refused: graph reported the assignment of +12065550100 as Failed"},
      {"skipped",
       0,
       {OperationStatus("skipped")},
       testing::Accepted(kOperationURL),
       1,
       0,
       &ErrProviderRefused(),
       "surface: the provider refused: graph reported the assignment of +12065550100 as skipped"},
      {"no Location",
       0,
       {OperationStatus("succeeded")},
       testing::Status(202),
       0,
       0,
       &ErrNotApplied(),
       "surface: the provider did not confirm the step: graph accepted the assignment of "
       "+12065550100 with no Location header, so the operation cannot be followed and the "
       "assignment cannot be confirmed"},
      {"a relative Location",
       1,
       {OperationStatus("succeeded")},
       testing::Accepted("/v1.0/admin/teams/telephoneNumberManagement/operations/op-1"),
       1,
       0,
       nullptr,
       ""},
      {"a Location on another host",
       0,
       {OperationStatus("succeeded")},
       testing::Accepted("https://evil.example/v1.0/operations/op-1"),
       0,
       0,
       &ErrProviderRefused(),
       "surface: the provider refused: Graph's Location https://evil.example/v1.0/operations/op-1 "
       "is not this client's Graph host, so the bearer is not sent there"},
      {"an unreadable operation",
       0,
       {testing::Json(200, "not json")},
       testing::Accepted(kOperationURL),
       1,
       0,
       &ErrProviderUnavailable(),
       "surface: the provider is unavailable: GET {operation-location}: the answer could not be "
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph for each case starts the poll count at zero and keeps one case's replies from
    // reaching the next.
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    std::vector<Duration> waits;
    Telephony numbers{&client};
    numbers.poll_attempts = c.attempts;
    numbers.sleep = [&](const base::Context*, Duration d) -> base::Result<void> {
      waits.push_back(d);
      return {};
    };
    graph.On("GET", kSkus, testing::Json(200, R"({"value":[]})"));
    graph.On("GET", kNumbers, testing::Page({Entry(kNumber, "unassigned", "")}));
    graph.On("POST", kAssign, c.assign);
    graph.On("GET", kOperation, c.polls);
    // The plan comes from the fixture's adapter, so its reads land in graph_ and leave the log of
    // the local graph to Apply.
    ProvisioningPlan plan =
        MustPlan(Req(Spec{{"phone_number", "+12065550100"}, {"number_type", "directRouting"}}));
    plan.preconditions.clear();  // the licence is not what this test is about
    // Apply turns down a plan that still carries a refusal before it calls Graph, so without this
    // no case would get as far as polling.
    plan.refusals.clear();
    base::Result<Result> res = numbers.Apply(nullptr, plan);
    EXPECT_EQ(graph.Count("GET", kOperation), c.want_polls);
    EXPECT_EQ(waits, std::vector<Duration>(c.want_waits, Duration::kSecond));
    // The bearer must not reach the foreign host even in the case whose Location names it.
    for (const testing::Received& r : graph.Requests()) EXPECT_NE(r.host, "evil.example");
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->outcome, Outcome::kApplied);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), *c.sentinel));
    EXPECT_EQ(res.error().Message(), c.want);
  }
}

// A context that ends as soon as the operation has been read once, so that
// the wait after that first poll is the one the context cuts short.
class EndsAfterFirstPoll final : public base::Context {
 public:
  // Keeps a reference and not a copy, so the graph must outlive the context; the fixture's graph
  // does.
  explicit EndsAfterFirstPoll(const testing::FakeGraph& g) : graph_(g) {}
  // The answer is worked out anew on each call. It is empty while the assignment is posted and the
  // operation is first read, and stays canceled from then on because the count never falls.
  std::optional<base::Error> Err() const override {
    if (graph_.Count("GET", kOperation) > 0) return base::ErrCanceled();
    return std::nullopt;
  }

 private:
  const testing::FakeGraph& graph_;
};

TEST_F(TelephonyTest, TheDefaultWaitEndsWithTheContext) {
  const ProvisioningPlan plan = MustPlan(Req(Spec{
      {"phone_number", "+12065550100"}, {"number_type", "directRouting"}, {"license", "MCOEV"}}));
  graph_.On("GET", kOperation, OperationStatus("running"));
  // An empty function selects the adapter's built-in timer, the part under test here; the
  // fixture's recording sleep would return at once and ignore the context.
  numbers_.sleep = nullptr;
  numbers_.poll_interval = Duration::kSecond * 3600;  // only the context can end this wait
  EndsAfterFirstPoll ctx(graph_);
  // Planning ran without a context, so this one governs Apply alone. A timer that ignored it would
  // hold the test for an hour.
  base::Result<Result> res = numbers_.Apply(&ctx, plan);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderUnavailable()));
  // The error must match both sentinels: callers that sort by provider errors and callers that
  // look for cancellation each find their own.
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled()));
  EXPECT_EQ(res.error().Message(),
            "surface: the provider is unavailable: waiting to poll the assignment of +12065550100: "
            "context canceled");
  EXPECT_EQ(graph_.Count("GET", kOperation), 1u);
}

TEST_F(TelephonyTest, Revoke) {
  struct Case {
    std::string name;
    Spec spec;
    std::vector<std::string> inventory;
    Outcome want_outcome;
    std::string want_detail;
    std::vector<std::string> want_writes;
  };
  // The body expected whenever the surface records no number type: directRouting is then filled
  // in.
  const std::string unassign_direct =
      "POST " + std::string(kUnassign) +
      R"( {"numberType":"directRouting","telephoneNumber":"+12065550100"})";
  // The callingPlan case has a directRouting row in the inventory and still sends callingPlan, so
  // the recorded type wins over the listed one. An unassigned number is reported as already gone
  // even with no principal recorded, because there is nothing to take away and so no need to know
  // whose it was.
  const Case cases[] = {
      {"assigned to the principal",
       {{"phone_number", "+12065550100"},
        {"number_type", "callingPlan"},
        {"principal", "agent@contoso.com"}},
       {Entry(kNumber, "assigned", "Agent@Contoso.com")},
       Outcome::kRevoked,
       "Graph confirmed the unassignment of +12065550100; the number stays in the tenant's "
       "inventory",
       {"POST " + std::string(kUnassign) +
        R"( {"numberType":"callingPlan","telephoneNumber":"+12065550100"})"}},
      {"no number type sends directRouting",
       {{"phone_number", "+12065550100"}, {"principal", "agent@contoso.com"}},
       {Entry(kNumber, "assigned", "agent@contoso.com")},
       Outcome::kRevoked,
       "Graph confirmed the unassignment of +12065550100; the number stays in the tenant's "
       "inventory",
       {unassign_direct}},
      {"assigned with a blank target",
       {{"phone_number", "+12065550100"}},
       {Entry(kNumber, "assigned", " ")},
       Outcome::kRevoked,
       "Graph confirmed the unassignment of +12065550100; the number stays in the tenant's "
       "inventory",
       {unassign_direct}},
      {"unassigned",
       {{"phone_number", "+12065550100"}, {"principal", "agent@contoso.com"}},
       {Entry(kNumber, "UNASSIGNED", "")},
       Outcome::kAlreadyGone,
       "+12065550100 is not assigned in tenant acme, so there is nothing to unassign",
       {}},
      {"unassigned, no principal recorded",
       {{"phone_number", "+12065550100"}},
       {Entry(kNumber, "unassigned", "")},
       Outcome::kAlreadyGone,
       "+12065550100 is not assigned in tenant acme, so there is nothing to unassign",
       {}},
      {"not listed",
       {{"phone_number", "+12065550100"}, {"principal", "agent@contoso.com"}},
       {},
       Outcome::kAlreadyGone,
       "+12065550100 is not assigned in tenant acme, so there is nothing to unassign",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Telephony numbers{&client};
    // Only the inventory, the unassign action and the operation get replies, which are the three
    // things Revoke needs; the subscriptions are not among them.
    graph.On("GET", kNumbers, testing::Page(c.inventory));
    graph.On("POST", kUnassign, testing::Accepted(kOperationURL));
    graph.On("GET", kOperation, OperationStatus("succeeded"));
    base::Result<Result> res = numbers.Revoke(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want_outcome);
    EXPECT_TRUE(res->confirmed);
    // Holds for both outcomes: a number found unassigned or not listed counts as a confirmed
    // revocation just as much as one taken away now.
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->detail, c.want_detail);
    EXPECT_EQ(res->provider_ref, kNumber);
    // Revoke works from the surface record and not from a plan, so there is no plan id to report.
    EXPECT_EQ(res->plan_id, "");
    // Repeats the formatting of Writes(), which reads the fixture's graph and would not see this
    // case's requests.
    std::vector<std::string> writes;
    for (const testing::Received& r : graph.Requests()) {
      if (r.method != "GET") writes.push_back(r.method + " " + r.Target() + " " + r.body);
    }
    EXPECT_EQ(writes, c.want_writes);
    // A revocation lists one step, the unassignment, with no separate step for the wait as Apply
    // has. When there was nothing to do the list stays empty.
    if (c.want_outcome == Outcome::kRevoked) {
      ASSERT_EQ(res->steps.size(), 1u);
      EXPECT_EQ(res->steps[0].step_id, "telephony/unassign-number");
      EXPECT_EQ(res->steps[0].verb, "revoke");
      EXPECT_TRUE(res->steps[0].performed);
    } else {
      EXPECT_TRUE(res->steps.empty());
    }
  }
}

TEST_F(TelephonyTest, RevokeLeavesSomeoneElsesNumber) {
  struct Case {
    std::string name;
    Spec spec;
    std::vector<std::string> inventory;
    const base::Error& sentinel;
    std::string want;
  };
  // The two refusals differ in kind: without a recorded principal the request itself is
  // incomplete, while a different principal means that the tenant's state does not fit the
  // surface.
  const Case cases[] = {
      {"no principal recorded",
       {{"phone_number", "+12065550100"}},
       {Entry(kNumber, "assigned", "someone@contoso.com")},
       ErrBadRequest(),
       "surface: the provisioning request is not usable: surface \"number-1\" records no "
       "principal, so this adapter cannot say whose number to take away"},
      {"another principal",
       {{"phone_number", "+12065550100"}, {"principal", "agent@contoso.com"}},
       {Entry(kNumber, "assigned", "someone@contoso.com")},
       ErrPlanRefused(),
       "surface: the plan states a precondition that is not met: number +12065550100 is assigned "
       "to someone@contoso.com, not this surface's principal agent@contoso.com; leaving the "
       "assignment in place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetInventory(c.inventory);
    base::Result<Result> res = numbers_.Revoke(nullptr, SurfaceOf(c.spec));
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), c.sentinel));
    EXPECT_EQ(res.error().Message(), c.want);
    // Both refusals come after the inventory was read, so the error must carry a result: it names
    // the number, claims no confirmation and lists no step.
    const PartialResult* partial = base::As<PartialResult>(res.error());
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->result.provider_ref, kNumber);
    EXPECT_FALSE(partial->result.confirmed);
    EXPECT_TRUE(partial->result.steps.empty());
  }
  // A number type Graph does not accept is refused before anything is read.
  const size_t before = graph_.Requests().size();
  // A missing number type falls back to directRouting, but a wrong one is an error and is not
  // replaced by the default.
  base::Result<Result> typo = numbers_.Revoke(
      nullptr, SurfaceOf({{"phone_number", "+12065550100"}, {"number_type", "DirectRouting"}}));
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().Message(),
            "surface: the provisioning request is not usable: number type \"DirectRouting\" is not "
            "one Microsoft Graph accepts");
  EXPECT_EQ(graph_.Requests().size(), before);
  // Has to stay above the next section, which does post an unassignment; up to this point no
  // number may have been touched.
  EXPECT_TRUE(Writes().empty());

  // A failed operation is no revocation: the result so far, unconfirmed.
  SetInventory({Entry(kNumber, "assigned", "agent@contoso.com")});
  graph_.On("GET", kOperation, OperationStatus("failed"));
  base::Result<Result> res = numbers_.Revoke(
      nullptr, SurfaceOf({{"phone_number", "+12065550100"}, {"principal", "agent@contoso.com"}}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderRefused()));
  const PartialResult* partial = base::As<PartialResult>(res.error());
  ASSERT_NE(partial, nullptr);
  // Graph accepted the unassignment and only its operation failed, so a caller reading the partial
  // result must not take the number for released.
  EXPECT_FALSE(partial->result.RevocationConfirmed());
}

TEST_F(TelephonyTest, InspectDetail) {
  struct Case {
    std::string name;
    Spec spec;
    std::vector<std::string> inventory;
    State want_state;
    std::string want_ref;
    std::string want_detail;
    bool want_found;
  };
  const Spec recorded{{"phone_number", "+12065550100"}, {"principal", "agent@contoso.com"}};
  // The principal is compared without regard to case, but the detail repeats the target as Graph
  // spells it, followed by the activation state. With no principal recorded even an assigned
  // number is only suspended, since nothing shows that it belongs to this surface. A number that
  // is not listed loses its provider_ref and is marked as not found.
  const Case cases[] = {
      {"assigned to the principal in another case",
       recorded,
       {Entry(kNumber, "assigned", "AGENT@contoso.com")},
       State::kActive,
       std::string(kNumber),
       "+12065550100 is assigned to AGENT@contoso.com (activated)",
       true},
      {"assigned elsewhere",
       recorded,
       {Entry(kNumber, "assigned", "other@contoso.com")},
       State::kSuspended,
       std::string(kNumber),
       "+12065550100 is assigned to other@contoso.com, which is not this surface's principal "
       "agent@contoso.com",
       true},
      {"assigned, no principal recorded",
       {{"phone_number", "+12065550100"}},
       {Entry(kNumber, "assigned", "other@contoso.com")},
       State::kSuspended,
       std::string(kNumber),
       "+12065550100 is assigned to other@contoso.com, which is not this surface's principal",
       true},
      {"unassigned",
       recorded,
       {Entry(kNumber, "unassigned", "")},
       State::kSuspended,
       std::string(kNumber),
       "+12065550100 is in the inventory and unassigned",
       true},
      {"not listed",
       recorded,
       {Entry("+15550000000", "unassigned", "")},
       State::kDeprovisioned,
       "",
       "+12065550100 is not in tenant acme's inventory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetInventory(c.inventory);
    base::Result<Inspection> in = numbers_.InspectDetail(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.want_state);
    EXPECT_EQ(in->provider_ref, c.want_ref);
    EXPECT_EQ(in->detail, c.want_detail);
    EXPECT_EQ(in->found, c.want_found);
    // Inspect must agree with the detailed call for the same surface and inventory.
    base::Result<State> state = numbers_.Inspect(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want_state);
  }
  // The number lacks its plus sign. The surface's provider_ref still holds the valid spelling, so
  // the error shows that the spec is what gets read, with no fallback. It matches both the general
  // sentinel and the specific one.
  base::Result<Inspection> bad =
      numbers_.InspectDetail(nullptr, SurfaceOf({{"phone_number", "12065550100"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrBadRequest()));
  EXPECT_TRUE(base::Is(bad.error(), telephony::ErrNotE164()));
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace tevu::surface::microsoft
