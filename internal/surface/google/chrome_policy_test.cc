/*
 * Runs ChromePolicy against a fake Google and pins the refusal texts, request bodies and outcomes
 * of Plan, Apply, Revoke and InspectDetail. The fixture registers a default answer for the schema
 * read, for resolve and for the four write calls; a test replaces an answer with On before the
 * call that should see it. Answers are canned, so a write does not change what resolve says next:
 * a test that needs a new state has to register it. Helpers build the spec, the request and the
 * registered surface from the same base values, and two parsing helpers of the package are tested
 * without the fixture's client.
 */
#include "internal/surface/google/chrome_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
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

// The paths below carry the customer my_customer, which applies when a spec has no customer_id; a
// test that sets one needs routes of its own.
constexpr std::string_view kSchemaName = "chrome.users.SitePerProcess";
constexpr std::string_view kSchema =
    "/v1/customers/my_customer/policySchemas/chrome.users.SitePerProcess";
// Resolve is a read sent as a POST, so the fake lists it among the writes and PolicyWrites has to
// leave it out.
constexpr std::string_view kResolve = "/v1/customers/my_customer/policies:resolve";
constexpr std::string_view kModifyOU = "/v1/customers/my_customer/policies/orgunits:batchModify";
constexpr std::string_view kModifyGroup = "/v1/customers/my_customer/policies/groups:batchModify";
constexpr std::string_view kInherit = "/v1/customers/my_customer/policies/orgunits:batchInherit";
constexpr std::string_view kDelete = "/v1/customers/my_customer/policies/groups:batchDelete";

// A resolve answer carrying `value` for the schema on `target`, from `source`.
testing::Reply Resolved(std::string_view value, std::string_view target = "orgunits/ou1",
                        std::string_view source = "orgunits/ou1") {
  // The value goes in through %s as raw JSON while the names are quoted by %q, so "false" arrives
  // as a boolean and not as a string. With the default source equal to the target the value is
  // local; another source, such as orgunits/root, makes it inherited.
  return testing::Json(
      200, Sprintf(R"({"resolvedPolicies":[{"value":{"policySchema":%q,"value":%s},)"
                   R"("targetKey":{"targetResource":%q},"sourceKey":{"targetResource":%q}}]})",
                   kSchemaName, value, target, source));
}
// An object without resolvedPolicies is how a target that carries no value answers.
testing::Reply NothingResolved() { return testing::Json(200, "{}"); }

// Uses EXPECT because an ASSERT cannot return from a function with a result; text that does not
// parse is recorded as a failure and yields a default value instead of reading a failed result.
base::json::Value JSON(std::string_view text) {
  base::Result<base::json::Value> v = base::json::ParseOne(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value();
}

class ChromeTest : public ::testing::Test {
 protected:
  // The client gets its doer here, so that requests run through http_ into the fake; with a null
  // doer each request would get a fresh retrying client over http_client, which is not set either.
  ChromeTest() {
    client_.doer = &doer_;
    google_.On("GET", kSchema, testing::Json(200, Sprintf(R"({"schemaName":%q})", kSchemaName)));
    // By default the target carries nothing, so an Apply in a test that leaves this alone goes on
    // to write.
    google_.On("POST", kResolve, NothingResolved());
    for (std::string_view w : {kModifyOU, kModifyGroup, kInherit, kDelete}) {
      google_.On("POST", w, testing::Json(200, "{}"));
    }
  }

  // Entries of `extra` replace or join the defaults but cannot remove one. FullSpec({{"group",
  // "g1"}}) therefore names two targets until the caller erases org_unit_id.
  static Spec FullSpec(Spec extra = {}) {
    Spec spec{{"policy_schema", std::string(kSchemaName)},
              {"policy_value", R"({"sitePerProcess": true})"},
              {"org_unit_id", "ou1"},
              {"scopes", ScopeURL("chrome.management.policy")}};
    for (auto& [k, v] : extra) spec[k] = v;
    return spec;
  }

  // The tenant set here shows up again in the idempotency key of a planned write,
  // "chrome-policy:acme:...".
  static ProvisioningRequest Req(Spec spec) {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "chrome-1";
    r.kind = kKindBrowserProfile;
    r.provider = "chrome_policy";
    r.owner = "ops@acme.example";
    r.principal = "agent-7";
    r.spec = std::move(spec);
    return r;
  }

  // Fails only when Plan returns an error; a plan with refusals is returned like any other, so
  // callers check refusals themselves. The message is read only if the expectation fails, and the
  // empty plan lets the test run on.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = chrome_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // The target, the schema and the value are given only in the spec, so Revoke and InspectDetail
  // have to work from there.
  static Surface SurfaceOf(Spec spec) {
    Surface s;
    s.surface_id = "chrome-1";
    s.tenant_id = "acme";
    s.kind = kKindBrowserProfile;
    s.provider = "chrome_policy";
    s.state = State::kActive;
    s.spec = std::move(spec);
    return s;
  }

  // The writes that change a policy: every POST but a resolve.
  size_t PolicyWrites() const {
    // Matching the suffix covers resolves for any customer id, my_customer and C0abc alike.
    size_t n = 0;
    for (const testing::Received& r : google_.Writes()) n += r.path.ends_with(":resolve") ? 0 : 1;
    return n;
  }

  // Declaration order matters: each member below is built over or points to one above it, and
  // members are destroyed in reverse, so nothing outlives what it uses.
  testing::FakeGoogle google_;
  http::Client http_{google_};
  // The sleep is replaced so that a retry would cost the test no real waiting time.
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"ya29.chrome-token"};
  Client client_{.credentials = &source_};
  ChromePolicy chrome_{&client_};
};

// Pins one plan for a unit and one for a group. The group plan lacks its scopes, so it also shows
// that a refused plan is fully built, yet cannot be applied.
TEST_F(ChromeTest, PlansAreFixedInGoldenFiles) {
  // A bare false differs from the declared object, which is what brings the note about a DIFFERENT
  // value to the end of the plan's notes.
  google_.On("POST", kResolve, Resolved("false"));
  ProvisioningPlan ou = MustPlan(Req(FullSpec()));
  EXPECT_TRUE(ou.refusals.empty());
  EXPECT_EQ(ou.notes.back(),
            "target orgunits/ou1 currently carries a DIFFERENT value for "
            "chrome.users.SitePerProcess; applying this plan replaces it with the declared value");
  surface::testing::ExpectGoldenPlan(ou, "chrome_policy_org_unit_plan.json");

  // Setting customer_id changes every path, so the schema read and the resolve need answers under
  // C0abc.
  google_.On("GET", "/v1/customers/C0abc/policySchemas/chrome.users.SitePerProcess",
             testing::Json(200, R"({"name":"x"})"));
  google_.On("POST", "/v1/customers/C0abc/policies:resolve", NothingResolved());
  Spec group = FullSpec({{"group", "g1"}, {"customer_id", "C0abc"}});
  group.erase("org_unit_id");
  // Without the scope declaration the plan carries a refusal; Apply below returns ErrPlanRefused()
  // because of it.
  group.erase("scopes");
  ProvisioningPlan g = MustPlan(Req(group));
  // The step shows the path as a template with {customer}, while the idempotency key names the
  // real customer, target and schema, so that plans for different targets do not share a key.
  EXPECT_EQ(g.steps[1].path, "/v1/customers/{customer}/policies/groups:batchModify");
  EXPECT_EQ(g.steps[1].idempotency_key,
            "chrome-policy:acme:C0abc:groups/g1:chrome.users.SitePerProcess");
  surface::testing::ExpectGoldenPlan(g, "chrome_policy_group_plan.json");
  // Counted before Apply runs, so the one read belongs to Plan.
  EXPECT_EQ(google_.Count("GET", "/v1/customers/C0abc/policySchemas/chrome.users.SitePerProcess"),
            1u);
  EXPECT_TRUE(base::Is(chrome_.Apply(nullptr, g).error(), ErrPlanRefused()));
  EXPECT_EQ(PolicyWrites(), 0u);
}

TEST_F(ChromeTest, AnUnknownSchemaIsRefused) {
  // Plan turns this 404 into a refusal inside a good plan instead of returning the error, which is
  // why MustPlan still passes.
  google_.On("GET", kSchema, testing::GoogleErrorReply(404, "NOT_FOUND", "no such schema"));
  ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  ASSERT_EQ(plan.refusals.size(), 1u);
  EXPECT_EQ(plan.refusals[0],
            "Chrome policy schema chrome.users.SitePerProcess is not one this client exposes; read "
            "the schemas with GET /v1/customers/my_customer/policySchemas and pass the exact "
            "schemaName");
  EXPECT_TRUE(base::Is(chrome_.Apply(nullptr, plan).error(), ErrPlanRefused()));
}

// The four calls share one target check and must give the same error and text. The check comes
// before any request, so a bad spec costs not even a read.
TEST_F(ChromeTest, TwoTargetsOrNoneAreRefusedEverywhere) {
  Spec none = FullSpec();
  none.erase("org_unit_id");
  struct Case {
    std::string name;
    Spec spec;
    std::string message;
  };
  const Case cases[] = {
      {"both", FullSpec({{"group", "g1"}}),
       "surface: the provisioning request is not usable: a Chrome policy is applied to one "
       "target; this spec names both org_unit_id and group"},
      {"neither", none,
       "surface: the provisioning request is not usable: a Chrome policy needs a target; declare "
       "--spec org_unit_id=<the organizational unit id> or --spec group=<the group id>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plan itself fails on these specs, so the plan is made with NewPlan to reach the check inside
    // Apply.
    ProvisioningPlan plan = NewPlan(Req(c.spec));
    std::vector<base::Error> errs = {chrome_.Plan(nullptr, Req(c.spec)).error(),
                                     chrome_.Apply(nullptr, plan).error(),
                                     chrome_.Revoke(nullptr, SurfaceOf(c.spec)).error(),
                                     chrome_.InspectDetail(nullptr, SurfaceOf(c.spec)).error()};
    for (const base::Error& e : errs) {
      EXPECT_TRUE(base::Is(e, ErrBadRequest()));
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Covers reads as well as writes, over both cases and all four calls.
  EXPECT_TRUE(google_.Requests().empty());
}

// Only an object or a list is taken, with white space around it allowed. The scalars true and "on"
// are valid JSON but refused, with a hint on how to declare the value.
TEST_F(ChromeTest, PolicyValuesMustBeJSONDocuments) {
  struct Case {
    std::string raw;
    std::string message;  // empty: accepted
  };
  // In the third case the offset counts from zero: { is 0, the key with its quotes 1 to 3, the
  // colon 4, the space 5, and the closing brace at 6 stands where a value should begin. The list
  // passes here and is refused only when a write needs its update mask.
  const Case cases[] = {
      {"true",
       "surface: the provisioning request is not usable: the Chrome policy value \"true\" is not "
       "a JSON document; a Chrome policy value is a typed value, so declare it as JSON, for "
       "example --spec policy_value='{\"sitePerProcess\": true}'"},
      {"\"on\"",
       "surface: the provisioning request is not usable: the Chrome policy value \"\\\"on\\\"\" "
       "is not a JSON document; a Chrome policy value is a typed value, so declare it as JSON, "
       "for example --spec policy_value='{\"sitePerProcess\": true}'"},
      {"{\"a\": }",
       "surface: the provisioning request is not usable: the Chrome policy value could not be "
       "read as JSON: invalid character at offset 6 looking for beginning of value"},
      {"[1, 2]", ""},
      {"  {\"a\": 1}  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<base::json::Value> v = internal_google::ParsePolicyValue(c.raw);
    if (c.message.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::Is(v.error(), ErrBadRequest()));
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST(ChromeJSON, SameValueAndUpdateMask) {
  // Key order is ignored at every depth, here both in the outer object and in the object inside
  // the list.
  EXPECT_TRUE(internal_google::SameJSONValue(JSON(R"({"b": [1, {"y":2,"x":1}], "a": "t"})"),
                                             JSON(R"({"a":"t","b":[1,{"x":1,"y":2}]})")));
  // The order of list elements counts, so a reordered list is a different policy value.
  EXPECT_FALSE(internal_google::SameJSONValue(JSON("[1,2]"), JSON("[2,1]")));
  // Numbers compare by value, not by how they are written.
  EXPECT_TRUE(internal_google::SameJSONValue(JSON(R"({"n":[1.0,100,-0.5]})"),
                                             JSON(R"({"n":[1,1e2,-5E-1]})")));
  // Types are not converted: the boolean true and the string "true" differ, so a wrongly typed
  // value would be written again.
  EXPECT_FALSE(internal_google::SameJSONValue(JSON(R"({"a":true})"), JSON(R"({"a":"true"})")));

  struct Case {
    std::string value;
    std::string mask;  // empty: refused
  };
  // The mask holds one path per top-level key, sorted and joined by commas; it does not go down
  // into values, so the "a" in allowList adds nothing. A list, an empty object and a blank key
  // leave no field to name and are refused.
  const Case cases[] = {
      {R"({"sitePerProcess":true,"allowList":["a"]})",
       "policyValue.value.allowList,policyValue.value.sitePerProcess"},
      {R"({"b":1,"a":2})", "policyValue.value.a,policyValue.value.b"},
      {"[1]", ""},
      {"{}", ""},
      {R"({" ":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    base::Result<std::string> mask = internal_google::ChromeUpdateMask(JSON(c.value));
    if (c.mask.empty()) {
      ASSERT_FALSE(mask);
      EXPECT_TRUE(base::Is(mask.error(), ErrBadRequest()));
      continue;
    }
    ASSERT_TRUE(mask) << mask.error().Message();
    EXPECT_EQ(*mask, c.mask);
  }
}

TEST_F(ChromeTest, ApplyWritesTheValueWithItsSortedMask) {
  // The keys are given out of order on purpose; the body expected below has them sorted, in the
  // value as well as in the mask.
  const std::string value = R"({"sitePerProcess":true,"allowList":["a.example"]})";
  base::Result<Result> res =
      chrome_.Apply(nullptr, MustPlan(Req(FullSpec({{"policy_value", value}}))));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->detail, "set Chrome policy chrome.users.SitePerProcess on orgunits/ou1");
  EXPECT_EQ(res->provider_ref, "orgunits/ou1/chrome.users.SitePerProcess");
  std::vector<testing::Received> writes = google_.Writes();
  // Plan resolves once and Apply resolves again before it writes, so the write is at index 2.
  // Apply does not rely on what Plan saw, since the value may have changed in between.
  ASSERT_EQ(writes.size(), 3u);  // two resolves and the write
  EXPECT_EQ(writes[2].Target(), kModifyOU);
  EXPECT_EQ(writes[2].body,
            R"({"requests":[{"policyTargetKey":{"targetResource":"orgunits/ou1"},)"
            R"("policyValue":{"policySchema":"chrome.users.SitePerProcess",)"
            R"("value":{"allowList":["a.example"],"sitePerProcess":true}},)"
            R"("updateMask":"policyValue.value.allowList,policyValue.value.sitePerProcess"}]})");
  // The resolve names both the schema and the target, so the answer is narrowed to the one policy
  // in question.
  EXPECT_EQ(writes[0].body, R"({"policySchemaFilter":"chrome.users.SitePerProcess",)"
                            R"("policyTargetKey":{"targetResource":"orgunits/ou1"}})");
}

TEST_F(ChromeTest, AnEqualEffectiveValueIsNotWrittenAgain) {
  struct Case {
    std::string name;
    Spec spec;
    testing::Reply resolved;
  };
  // The first case differs from the declared value in white space and comes from a parent, yet
  // counts as equal. The list shows that the comparison runs before the update mask is built,
  // which would refuse it. In the last case CHROME.users.sitePerProcess matches first with true,
  // so the later exact spelling with false is not used.
  const Case cases[] = {
      {"inherited from a parent unit", FullSpec(),
       Resolved(R"({ "sitePerProcess" : true })", "orgunits/ou1", "orgunits/root")},
      {"a list already in place", FullSpec({{"policy_value", R"(["a", "b"])"}}),
       Resolved(R"(["a","b"])")},
      // Several policies: the first whose schema matches in any case.
      {"among other schemas", FullSpec(),
       testing::Json(200, R"({"resolvedPolicies":[)"
                          R"({"value":{"policySchema":"chrome.users.Other","value":{}}},)"
                          R"({"value":{"policySchema":"CHROME.users.sitePerProcess",)"
                          R"("value":{"sitePerProcess":true}}},)"
                          R"({"value":{"policySchema":"chrome.users.SitePerProcess",)"
                          R"("value":{"sitePerProcess":false}}}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered before planning, because both Plan and Apply read it.
    google_.On("POST", kResolve, c.resolved);
    ProvisioningPlan plan = MustPlan(Req(c.spec));
    EXPECT_EQ(plan.preconditions.back().detail, "the target already carries this exact value");
    EXPECT_TRUE(plan.preconditions.back().satisfied);
    base::Result<Result> res = chrome_.Apply(nullptr, plan);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(res->detail,
              "Chrome policy chrome.users.SitePerProcess already satisfied this plan on "
              "orgunits/ou1; nothing was written");
  }
  // The fake counts over the whole test, so one check after the loop covers all cases.
  EXPECT_EQ(google_.Count("POST", kModifyOU), 0u);
}

TEST_F(ChromeTest, AListValueIsRefusedWhenWritten) {
  // Planning accepts a list, since it may already be in force; with nothing resolved here, Apply
  // has to write and fails on the mask before sending anything.
  ProvisioningPlan plan = MustPlan(Req(FullSpec({{"policy_value", R"(["a"])"}})));
  EXPECT_TRUE(plan.refusals.empty());
  base::Result<Result> res = chrome_.Apply(nullptr, plan);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrBadRequest()));
  EXPECT_EQ(res.error().Message(),
            "surface: the provisioning request is not usable: a Chrome policy write needs a JSON "
            "object value so the update mask can name the fields to change");
  EXPECT_EQ(google_.Count("POST", kModifyOU), 0u);
}

// Revoke resolves, removes and resolves again, and the second resolve decides the outcome, not the
// answer to the removal.
TEST_F(ChromeTest, RevokeInheritsForAUnitAndDeletesForAGroup) {
  Spec group = FullSpec({{"group", "g1"}});
  group.erase("org_unit_id");
  struct Case {
    std::string name;
    Spec spec;
    std::vector<testing::Reply> resolves;  // before and after the removal
    std::string call;
    Outcome outcome;
    std::string detail;
  };
  // The value is {} throughout because only its presence and source count here, not its content.
  // The first case sends batchInherit even though the value was inherited from the start, and is
  // confirmed because the source is still another unit. In the last case the source " ORGUNITS/ou1
  // " equals the target once trimmed and compared without case, so the value still counts as
  // local.
  const Case cases[] = {
      {"a unit that only inherited",
       FullSpec(),
       {Resolved("{}", "orgunits/ou1", "orgunits/root"),
        Resolved("{}", "orgunits/ou1", "orgunits/root")},
       std::string(kInherit),
       Outcome::kRevoked,
       "Google confirmed that orgunits/ou1 no longer carries a local override of "
       "chrome.users.SitePerProcess and now inherits from orgunits/root"},
      {"a unit that then carries nothing",
       FullSpec(),
       {Resolved("{}"), NothingResolved()},
       std::string(kInherit),
       Outcome::kRevoked,
       "Google confirmed that organizational unit ou1 no longer carries "
       "chrome.users.SitePerProcess and inherits from its parent again"},
      {"a group",
       group,
       {Resolved("{}", "groups/g1", "groups/g1"), NothingResolved()},
       std::string(kDelete),
       Outcome::kRevoked,
       "Google confirmed the deletion of chrome.users.SitePerProcess from group g1"},
      {"a local value that stays",
       FullSpec(),
       {Resolved("{}"), Resolved("{}", "orgunits/ou1", " ORGUNITS/ou1 ")},
       std::string(kInherit),
       Outcome::kUnchanged,
       "Google accepted the removal of chrome.users.SitePerProcess from orgunits/ou1 but the "
       "target still resolves to a local override, so this adapter does NOT report a "
       "revocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two replies are given in order, the first to the look before the removal and the second
    // to the look after it.
    google_.On("POST", kResolve, c.resolves);
    // Three cases use batchInherit and the count runs on between them, so each case checks for one
    // call more than before.
    const size_t before = google_.Count("POST", c.call);
    base::Result<Result> res = chrome_.Revoke(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(google_.Count("POST", c.call), before + 1);
    EXPECT_EQ(res->outcome, c.outcome);
    EXPECT_EQ(res->confirmed, c.outcome == Outcome::kRevoked);
    EXPECT_EQ(res->detail, c.detail);
    // A removal that did not take effect reports no step, even though its request was sent.
    EXPECT_EQ(res->steps.size(), c.outcome == Outcome::kRevoked ? 1u : 0u);
  }
  std::string inherit_body;
  // Keeps the last batchInherit body; the unit cases share target and schema, so any of them would
  // do.
  for (const testing::Received& r : google_.Writes()) {
    if (r.path == kInherit) inherit_body = r.body;
  }
  EXPECT_EQ(inherit_body, R"({"requests":[{"policySchema":"chrome.users.SitePerProcess",)"
                          R"("policyTargetKey":{"targetResource":"orgunits/ou1"}}]})");

  // With no value in the first resolve, Revoke ends as already gone, and that counts as a
  // confirmed revocation.
  google_.On("POST", kResolve, NothingResolved());
  base::Result<Result> gone = chrome_.Revoke(nullptr, SurfaceOf(FullSpec()));
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->outcome, Outcome::kAlreadyGone);
  EXPECT_TRUE(gone->RevocationConfirmed());
  EXPECT_EQ(gone->detail,
            "orgunits/ou1 does not carry chrome.users.SitePerProcess, so there is nothing to take "
            "away");
}

TEST_F(ChromeTest, InspectionComparesTheEffectiveValue) {
  struct Case {
    std::string name;
    testing::Reply resolved;
    State state;
    bool found;
  };
  // A differing value is found but suspended; `found` turns false only when the target carries no
  // value at all.
  const Case cases[] = {
      {"the registered value", Resolved(R"({"sitePerProcess":true})"), State::kActive, true},
      {"another value", Resolved(R"({"sitePerProcess":false})"), State::kSuspended, true},
      {"none", NothingResolved(), State::kDeprovisioned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("POST", kResolve, c.resolved);
    base::Result<Inspection> in = chrome_.InspectDetail(nullptr, SurfaceOf(FullSpec()));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.state);
    EXPECT_EQ(in->found, c.found);
  }
  // Without a registered value there is nothing to compare with, so the call fails instead of
  // reporting a state.
  Spec no_value = FullSpec();
  no_value.erase("policy_value");
  EXPECT_TRUE(
      base::Is(chrome_.InspectDetail(nullptr, SurfaceOf(no_value)).error(), ErrBadRequest()));
}

// One unit can carry several policies; each is a surface with a handle of its own.
TEST_F(ChromeTest, TwoPoliciesOnOneUnitAreBothRegistered) {
  base::testing::TempDir dir;
  // A fixed clock keeps the times given to the records independent of the machine.
  base::FakeClock clock(base::Time::Unix(1767225600, 0));
  auto reg = NewFileStore(dir.Join("surfaces.jsonl"), fsutil::RealFileSystem(), {.clock = &clock});
  ASSERT_TRUE(reg) << reg.error().Message();
  // The fixture answers only for the first schema. This answer has no schemaName, and the plan
  // takes the schema as known all the same.
  google_.On("GET", "/v1/customers/my_customer/policySchemas/chrome.users.Other",
             testing::Json(200, R"({"name":"customers/my_customer/policySchemas/x"})"));
  for (const std::string schema : {"chrome.users.SitePerProcess", "chrome.users.Other"}) {
    SCOPED_TRACE(schema);
    ProvisioningRequest req = Req(FullSpec({{"policy_schema", schema}}));
    // "chrome.users." is 13 characters long, so the ids become chrome-SiteP and chrome-Other.
    req.surface_id = "chrome-" + schema.substr(13, 5);
    base::Result<Result> res = chrome_.Apply(nullptr, MustPlan(req));
    ASSERT_TRUE(res) << res.error().Message();
    base::Result<Surface> s = SurfaceFor(req, *res, clock.Now());
    ASSERT_TRUE(s) << s.error().Message();
    // The second round must succeed although both surfaces sit on orgunits/ou1; their handles
    // differ because each ends in its schema.
    base::Result<Surface> registered = (*reg)->Register(*s);
    ASSERT_TRUE(registered) << registered.error().Message();
    // Stands in for the effect of the write, so that the inspection finds the registered value and
    // reports no drift.
    google_.On("POST", kResolve,
               testing::Json(200, Sprintf(R"({"resolvedPolicies":[{"value":{"policySchema":%q,)"
                                          R"("value":{"sitePerProcess":true}}}]})",
                                          schema)));
    base::Result<Inspection> in = chrome_.InspectDetail(nullptr, *registered);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_FALSE(in->Drift(*registered));
    // Clears the value again, so the next schema also starts on a target that carries nothing.
    google_.On("POST", kResolve, NothingResolved());
  }
}

}  // namespace
}  // namespace tevu::surface::google
