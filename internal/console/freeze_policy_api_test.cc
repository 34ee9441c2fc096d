/*
 * Drives the tenant freeze and policy authoring endpoints through the console and pins their
 * status codes, reply text and sealed records. Both work by revision: a client reads the current
 * one, sends it back with its command, and is refused with 409 if the state has moved on. The
 * freeze tests use a file store that seals its own acts, so one act must leave one record. The
 * policy tests expect the console to seal each well-formed request before the Admin judges it,
 * which is why refused acts can leave records too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/console/admin_fixture_test.h"
#include "internal/console/policy_admin.h"
#include "internal/freeze/freeze.h"
#include "internal/policy/admin.h"
#include "internal/policy/bundle.h"
#include "internal/policy/testing_keys_test.h"

namespace tevu::console {
namespace {

using ::testing::HasSubstr;

// The store writes its evidence to the same journal the tests inspect, so the Governance counts
// below include whatever the store seals.
class FreezeAPITest : public AdminFixture {
 protected:
  FreezeAPITest() {
    auto st = freeze::NewFileStore({.dir = dir_.Join("freeze"),
                                    .journal = &env_.journal,
                                    .bundle_id = "bundle-console",
                                    .clock = &env_.clock},
                                   fsutil::RealFileSystem());
    EXPECT_TRUE(st) << st.error().Message();
    store_ = *std::move(st);
  }

  // The store is lent as a bare pointer and stays owned by the fixture.
  Deps WithFreeze() {
    Deps d = env_.WithRoles();
    d.freeze = store_.get();
    return d;
  }

  // An empty revision is still sent as a key with no value, which stands for a tenant never
  // frozen. A request that leaves the key out cannot be built here, so the malformed table writes
  // that body by hand.
  Form Change(std::string op, std::string revision, std::string reason = "incident 42") {
    return {{"operation", std::move(op)},
            {"reason", std::move(reason)},
            {"revision", std::move(revision)}};
  }

  std::unique_ptr<freeze::FileStore> store_;
};

// What a snapshot holds when there is no record: empty strings and zero times. It closes the
// record only, so the tests append the outer brace and the newline.
constexpr char kEmptyRecord[] =
    "\"record\":{\"TenantID\":\"\",\"State\":\"\",\"EngagedBy\":\"\","
    "\"EngagedAt\":\"0001-01-01T00:00:00Z\",\"EngageReason\":\"\",\"LiftedBy\":\"\","
    "\"LiftedAt\":\"0001-01-01T00:00:00Z\",\"LiftReason\":\"\"}";

TEST_F(FreezeAPITest, WithoutAStore) {
  auto s = Build(env_.WithRoles());
  ASSERT_TRUE(s);
  auto status = Get(*s, "/api/deployment/freeze");
  EXPECT_EQ(status.status(), 200);
  EXPECT_EQ(status.body(),
            std::string("{\"available\":false,\"can_change\":false,\"revision\":\"\","
                        "\"present\":false,") +
                kEmptyRecord + "}\n");
  // With no store the administrator gets 503 and the auditor 403, which fixes the order of the two
  // checks.
  auto admin = Post(*s, "/api/deployment/freeze", Change("engage", ""));
  EXPECT_EQ(admin.status(), 503);
  EXPECT_EQ(admin.body(),
            "{\"error\":\"not_available\",\"message\":\"Revision-checked freeze control is not "
            "connected to this installation.\"}\n");
  auto auditor = Post(*s, "/api/deployment/freeze", Change("engage", ""), "tok-p3");
  EXPECT_EQ(auditor.status(), 403);
  EXPECT_EQ(auditor.body(),
            "{\"error\":\"forbidden\",\"message\":\"Changing the tenant freeze requires a "
            "configured administrator role.\"}\n");
}

TEST_F(FreezeAPITest, EngageThenLiftAtTheObservedRevision) {
  auto s = Build(WithFreeze());
  ASSERT_TRUE(s);
  auto before = Get(*s, "/api/deployment/freeze");
  EXPECT_EQ(before.body(), std::string("{\"available\":true,\"can_change\":true,\"revision\":\"\","
                                       "\"present\":false,") +
                               kEmptyRecord + "}\n");
  // An auditor may read the state but is told that it cannot be changed from this identity.
  EXPECT_THAT(Get(*s, "/api/deployment/freeze", "tok-p3").body(),
              HasSubstr("\"can_change\":false"));

  // The padding around the reason must be gone from the stored record checked below.
  auto engaged = Post(*s, "/api/deployment/freeze", Change("engage", "", "  incident 42 "));
  ASSERT_EQ(engaged.status(), 200) << engaged.body();
  auto rec = store_->Get("t1");
  // Both the read and the record inside it must be there before either is used.
  ASSERT_TRUE(rec && *rec);
  const std::string rev = freeze::Revision(*rec);
  // A real revision is exactly as long as the console's limit allows. A longer format would be
  // refused as malformed unless that limit grew with it.
  EXPECT_EQ(rev.size(), 64u);
  EXPECT_EQ(engaged.body(),
            "{\"available\":true,\"can_change\":true,\"revision\":\"" + rev +
                "\",\"present\":true,\"record\":{\"TenantID\":\"t1\",\"State\":\"engaged\","
                "\"EngagedBy\":\"p1\",\"EngagedAt\":\"2026-03-01T10:00:01Z\","
                "\"EngageReason\":\"incident 42\",\"LiftedBy\":\"\","
                "\"LiftedAt\":\"0001-01-01T00:00:00Z\",\"LiftReason\":\"\"}}\n");
  // The store sealed the act itself; the console added nothing of its own.
  EXPECT_EQ(env_.journal.Governance("t1").size(), 1u);

  // Engaging again at the current revision, and lifting at the old one.
  EXPECT_EQ(Post(*s, "/api/deployment/freeze", Change("engage", rev)).status(), 409);
  // The empty revision was right before the engage and is stale now, so the lift must not go
  // through.
  auto stale = Post(*s, "/api/deployment/freeze", Change("lift", ""));
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(stale.body(),
            "{\"error\":\"conflict\",\"message\":\"Freeze state changed. Reload and review the "
            "current state before trying again.\"}\n");

  // A second administrator lifts what the first engaged. The record keeps p1 as the one who
  // engaged and adds p2 as the one who lifted.
  auto lifted = Post(*s, "/api/deployment/freeze", Change("lift", rev, "resolved"), "tok-p2");
  ASSERT_EQ(lifted.status(), 200) << lifted.body();
  EXPECT_THAT(lifted.body(), HasSubstr("\"State\":\"lifted\",\"EngagedBy\":\"p1\""));
  EXPECT_THAT(lifted.body(), HasSubstr("\"LiftedBy\":\"p2\""));
  // A lift is a new state and needs a new revision, or a client still holding the old one could
  // act on it.
  EXPECT_NE(Field(lifted.body(), "revision"), rev);
}

TEST_F(FreezeAPITest, TwoAdministratorsOnOneSnapshot) {
  auto s = Build(WithFreeze());
  ASSERT_TRUE(s);
  // Sized in advance so that each thread writes its own element and no lock is needed.
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      statuses[i] =
          Post(*s, "/api/deployment/freeze", Change("engage", ""), i == 0 ? "tok-p1" : "tok-p2")
              .status();
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win. Sorting puts the 200 first, since both of the loser's possible codes
  // are higher.
  std::sort(statuses.begin(), statuses.end());
  // The loser either lost the revision or found the store's lock held; both
  // leave exactly one act.
  EXPECT_EQ(statuses[0], 200);
  EXPECT_THAT(statuses[1], ::testing::AnyOf(409, 503));
  EXPECT_EQ(env_.journal.Governance("t1").size(), 1u);
}

TEST_F(FreezeAPITest, MalformedCommandsAreRefused) {
  auto s = Build(WithFreeze());
  ASSERT_TRUE(s);
  // One text serves all six rows, because the handler checks these conditions together and does
  // not say which one failed.
  const std::string kBad =
      "{\"error\":\"bad_request\",\"message\":\"Choose engage or lift, supply the observed "
      "revision, and give a reason of at most 1024 bytes.\"}\n";
  struct Case {
    const char* name;
    std::string body;
  };
  // The length rows sit one byte past their limits, 1025 for the reason and 65 for the revision.
  // The blank reason is four spaces, which trim to nothing.
  const Case cases[] = {
      {"no revision key", "operation=engage&reason=x"},
      {"capital operation", Encode(Change("Engage", ""))},
      {"spaced operation", Encode(Change(" engage", ""))},
      {"blank reason", Encode(Change("engage", "", "    "))},
      {"reason 1025 bytes", Encode(Change("engage", "", std::string(1025, 'r')))},
      {"revision 65 bytes", Encode(Change("engage", std::string(65, 'a')))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = PostBody(*s, "/api/deployment/freeze", c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), kBad);
  }
  // A broken percent escape fails while the form is being parsed, before any field is looked at,
  // so it gets a different message.
  auto unreadable = PostBody(*s, "/api/deployment/freeze", "reason=%zz");
  EXPECT_EQ(unreadable.status(), 400);
  EXPECT_THAT(unreadable.body(), HasSubstr("The freeze command could not be read."));
  // This has to come before the next request, which succeeds and seals an act.
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
  // The raw reason is 1026 bytes and is accepted because 1024 remain after trimming.
  auto longest =
      Post(*s, "/api/deployment/freeze", Change("engage", "", " " + std::string(1024, 'r') + " "));
  EXPECT_EQ(longest.status(), 200) << longest.body();
}

TEST_F(FreezeAPITest, InvalidActIsUnprocessable) {
  // The store refuses an operator id over 160 bytes as an invalid record.
  const std::string long_id(161, 'p');
  testing::AddPerson(env_.directory, "t1", long_id);
  env_.auth.Add("tok-long", {"t1", long_id});
  env_.roles.Set("t1", long_id, {types::Role::kAdmin});
  auto s = Build(WithFreeze());
  ASSERT_TRUE(s);
  auto w = Post(*s, "/api/deployment/freeze", Change("engage", ""), "tok-long");
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(),
            "{\"error\":\"invalid_command\",\"message\":\"The freeze command contains invalid "
            "values.\"}\n");
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
}

TEST_F(FreezeAPITest, UnreadableFreezeFile) {
  auto s = Build(WithFreeze());
  ASSERT_TRUE(s);
  // A successful engage comes first, so that the file being overwritten belonged to a working
  // freeze.
  ASSERT_TRUE(Post(*s, "/api/deployment/freeze", Change("engage", "")).status() == 200);
  // The replacement is well-formed JSON but not a freeze record, so it tests the record's shape
  // and not just its syntax.
  ASSERT_TRUE(base::fs::WriteFile(freeze::FileStore::PathFor(dir_.Join("freeze"), "t1"),
                                  "{\"not\":\"a freeze record\"}\n"));
  auto w = Get(*s, "/api/deployment/freeze");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(),
            "{\"error\":\"freeze_unknown\",\"message\":\"The freeze state cannot be read. The "
            "gateway treats unreadable freeze state as engaged.\"}\n");
  // The same damaged file gives a different code here. The store's error is none of the kinds the
  // handler recognises, so the outcome is reported as unknown.
  auto change = Post(*s, "/api/deployment/freeze", Change("lift", ""));
  EXPECT_EQ(change.status(), 503);
  EXPECT_THAT(change.body(), HasSubstr("\"error\":\"outcome_unknown\""));
}

// Pins the exact decoder messages, because the console shows them to operators after its own
// prefix. Text after the first value is refused, but trailing white space is allowed.
TEST(PolicyFieldTest, StrictDecoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"one array", R"([{"rule_id":"r1","capability":"*","allow":true}])", ""},
      {"trailing space", "[] \n", ""},
      {"unknown key", R"([{"rule_id":"r1","extra":1}])", "json: unknown field \"extra\""},
      {"two values", "[] []", "trailing data is not accepted"},
      {"trailing text", "[]x", "trailing data is not accepted"},
      {"empty", "", "EOF"},
      {"object", "{}", "json: cannot unmarshal object into Go value of type []policy.Rule"},
      {"null", "null", "json: cannot unmarshal null into Go value of type []policy.Rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<policy::Rule> rules;
    // The last argument is the kind the top-level value must have. It is an array here, so both an
    // object and null are refused.
    auto d = DecodePolicyField(c.text, rules, base::json::Value::Kind::kArray);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << d.error().Message();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.error);
    }
  }
}

// Builds a policy Admin over the default bundle, with its files under the fixture's directory. The
// Admin gets its own copy of the bundle, while the console is lent the fixture's.
class PolicyAdminAPITest : public AdminFixture {
 protected:
  PolicyAdminAPITest() {
    keys_ = std::make_shared<policy::testing::MemoryKeys>();
    keys_->AddKey("k-admin-1");
    bundle_ = std::make_unique<policy::Bundle>(*policy::DefaultBundle());
    admin_ = std::make_unique<policy::Admin>(policy::AdminConfig{
        .tenant_id = "t1",
        .directory = dir_.path(),
        .bundle_path = dir_.Join("startup.json"),
        .keys = keys_,
        .active = std::make_shared<const policy::Bundle>(*bundle_),
        .active_version = 0,
        .authorize = [](std::string_view, std::string_view) -> base::Result<void> { return {}; },
        .fs = fsutil::RealFileSystem()});
  }

  // Roles are configured as well, since the console will not serve policy administration without
  // them.
  Deps WithAdmin() {
    Deps d = env_.WithRoles();
    d.policy_admin = admin_.get();
    d.rule_bundle = bundle_.get();
    return d;
  }

  // The default rules in encoded form make a draft that passes the strict decoder, which leaves
  // the revision or the journal as the thing under test.
  static std::string RulesJSON() { return *base::json::Encode(policy::DefaultRules()); }

  std::shared_ptr<policy::testing::MemoryKeys> keys_;
  std::unique_ptr<policy::Bundle> bundle_;
  std::unique_ptr<policy::Admin> admin_;
};

// Follows one draft through every stage. The revision goes from 0 to 1 with the draft, to 2 with
// the simulation and to 3 with the review, and publishing names 3.
TEST_F(PolicyAdminAPITest, DraftSimulateReviewPublish) {
  auto s = Build(WithAdmin());
  ASSERT_TRUE(s);
  auto read = Get(*s, "/api/policy-admin");
  ASSERT_EQ(read.status(), 200) << read.body();
  EXPECT_THAT(read.body(), HasSubstr("\"revision\":0"));

  auto draft = Post(*s, "/api/policy-admin/draft",
                    {{"revision", "0"}, {"rules", RulesJSON()}, {"reason", "tighten"}});
  ASSERT_EQ(draft.status(), 200) << draft.body();
  EXPECT_THAT(draft.body(), HasSubstr("\"revision\":1"));
  // The scenario states the outcome it expects, here that payments is not allowed, next to the
  // request to be tried.
  const std::string cases =
      R"([{"name":"payments","request":{"tenant_id":"x","actor_id":"a1","task_id":"","capability":"payments","tier":0,"amount_usd":0,"grant_ttl":0},"allowed":false,"approval":false,"dual_control":false,"step_up":false}])";
  auto sim = Post(*s, "/api/policy-admin/simulate", {{"revision", "1"}, {"cases", cases}});
  ASSERT_EQ(sim.status(), 200) << sim.body();
  // The author may not review their own draft: the Admin's refusal is 400.
  auto own = Post(*s, "/api/policy-admin/review", {{"revision", "2"}, {"reason", "ok"}});
  EXPECT_EQ(own.status(), 400) << own.body();
  // Revision 2 is sent again and accepted, which shows that the refused review did not advance it.
  auto review =
      Post(*s, "/api/policy-admin/review", {{"revision", "2"}, {"reason", "checked"}}, "tok-p2");
  ASSERT_EQ(review.status(), 200) << review.body();
  auto publish =
      Post(*s, "/api/policy-admin/publish", {{"revision", "3"}, {"reason", "ship"}}, "tok-p2");
  ASSERT_EQ(publish.status(), 200) << publish.body();
  EXPECT_THAT(publish.body(), HasSubstr("\"restart_required\":true"));

  const std::vector<journal::AuditRecord> sealed = Sealed("policy/admin");
  // Four steps succeeded but five records exist, because the author's refused review was sealed as
  // well. The assertion also keeps the index into kReasons within its five entries.
  ASSERT_EQ(sealed.size(), 5u);
  const char* const kReasons[] = {
      "requested revision-checked draft update", "requested pure simulation of current draft",
      "requested review of the simulated draft", "requested review of the simulated draft",
      "requested signed staging for controlled restart"};
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(sealed[i].decision.reason, HasSubstr("target=policy-draft"));
    EXPECT_THAT(sealed[i].decision.reason, HasSubstr(kReasons[i]));
    // The operator's own reason stays with the Admin.
    EXPECT_THAT(sealed[i].decision.reason, ::testing::Not(HasSubstr("tighten")));
  }
}

TEST_F(PolicyAdminAPITest, RefusalsBeforeSealing) {
  auto s = Build(WithAdmin());
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::string target;
    Form form;
    int status;
    std::string message;
  };
  // Every row fails on something the console can judge alone: the form's JSON, the action's name
  // or the revision's format. Quotes appear as &#34; because the error page is HTML.
  const Case cases[] = {
      {"unknown rule key",
       "/api/policy-admin/draft",
       {{"revision", "0"}, {"rules", R"([{"rule_id":"r1","colour":"red"}])"}},
       400,
       "The draft rules are not valid policy JSON: json: unknown field &#34;colour&#34;"},
      {"two values",
       "/api/policy-admin/draft",
       {{"revision", "0"}, {"rules", "[] []"}},
       400,
       "The draft rules are not valid policy JSON: trailing data is not accepted"},
      {"bad cases",
       "/api/policy-admin/simulate",
       {{"revision", "0"}, {"cases", "{}"}},
       400,
       "Simulation scenarios are not valid JSON: "},
      {"capital action",
       "/api/policy-admin/Draft",
       {{"revision", "0"}},
       404,
       "Unknown policy administrative operation."},
      {"other action",
       "/api/policy-admin/delete",
       {{"revision", "0"}},
       404,
       "Unknown policy administrative operation."},
      {"empty revision",
       "/api/policy-admin/review",
       {{"revision", ""}},
       400,
       "A policy draft revision is required."},
      {"signed revision",
       "/api/policy-admin/review",
       {{"revision", "+1"}},
       400,
       "A policy draft revision is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post(*s, c.target, c.form);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.message));
  }
  // Checked once after the loop, so it covers all seven requests.
  EXPECT_TRUE(env_.journal.Governance("t1").empty());

  // A stale revision passes the console, is sealed, and the Admin refuses it.
  auto stale = Post(*s, "/api/policy-admin/draft",
                    {{"revision", "4"}, {"rules", RulesJSON()}, {"reason", "r"}});
  EXPECT_EQ(stale.status(), 409);
  EXPECT_THAT(stale.body(), HasSubstr("policy: administrative revision conflict"));
  EXPECT_EQ(Sealed("policy/admin").size(), 1u);

  // Evidence that cannot be sealed stops the act before the Admin.
  env_.journal.Refuse(true);
  auto unsealed = Post(*s, "/api/policy-admin/draft",
                       {{"revision", "0"}, {"rules", RulesJSON()}, {"reason", "r"}});
  EXPECT_EQ(unsealed.status(), 500);
  EXPECT_THAT(unsealed.body(),
              HasSubstr("The write was refused because its evidence could not be sealed: "));
  env_.journal.Refuse(false);
  // Still 0, so neither the stale draft nor the unsealed one changed anything.
  EXPECT_THAT(Get(*s, "/api/policy-admin").body(), HasSubstr("\"revision\":0,"));
}

// Each block builds its own server and takes away one requirement: the caller's role, the policy
// Admin, or the role configuration.
TEST_F(PolicyAdminAPITest, Gates) {
  {
    auto s = Build(WithAdmin());
    ASSERT_TRUE(s);
    auto w = Get(*s, "/api/policy-admin", "tok-p3");
    EXPECT_EQ(w.status(), 403);
    EXPECT_THAT(w.body(), HasSubstr("authoring and staging policy requires the &#34;admin&#34; "
                                    "role, and this identity carries auditor."));
  }
  {
    Deps d = WithAdmin();
    // The caller is an administrator here, so the 503 comes from the missing Admin.
    d.policy_admin = nullptr;
    auto s = Build(d);
    ASSERT_TRUE(s);
    auto w = Post(*s, "/api/policy-admin/draft", {{"revision", "0"}});
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.body(), HasSubstr("Policy authoring requires a configured signed policy path"));
  }
  {
    Deps d = env_.Required();
    // The Admin is connected this time, which leaves the missing roles as the reason for the 503.
    d.policy_admin = admin_.get();
    auto s = Build(d);
    ASSERT_TRUE(s);
    auto w = Get(*s, "/api/policy-admin");
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.body(), HasSubstr("Policy administration requires configured operator roles."));
  }
}

TEST_F(PolicyAdminAPITest, ActivePolicyDocument) {
  {
    // Without a bundle the document says that it is partial and why, so that an empty rule list is
    // not taken for a policy with no rules.
    auto s = Build(env_.WithRoles());
    ASSERT_TRUE(s);
    EXPECT_EQ(Get(*s, "/api/policies").body(),
              "{\"completeness\":\"partial\",\"findings\":[\"No policy bundle is wired into this "
              "console, so the active rules cannot be read here.\"],\"bundle\":null,"
              "\"rules\":[]}\n");
  }
  // The first rule leaves allow unset and is reported as a deny. It sets no limits either, so its
  // tier is null and its triggers read never.
  auto compiled = policy::Compile({
      policy::Rule{.rule_id = "a-deny", .capability = "payments", .deny_reason = "no payments"},
      policy::Rule{.rule_id = "b-spend",
                   .capability = "spend",
                   .max_tier = types::RiskTier::kR3,
                   .require_human_approval_above_usd = 50,
                   .require_step_up = true,
                   .allow = true},
  });
  ASSERT_TRUE(compiled) << compiled.error().Message();
  Deps d = env_.WithRoles();
  // The server keeps a pointer into the compiled result, which is declared before it and so is
  // destroyed after it.
  d.rule_bundle = &*compiled;
  auto s = Build(d);
  ASSERT_TRUE(s);
  const std::string body = Get(*s, "/api/policies").body();
  EXPECT_THAT(body,
              HasSubstr("\"completeness\":\"complete\",\"findings\":[],\"bundle\":{\"id\":\"" +
                        compiled->BundleID() + "\""));
  // The document adds the sha256: prefix, which the bundle's own hash text does not carry.
  EXPECT_THAT(body, HasSubstr("\"hash\":\"sha256:" + compiled->BundleHash() + "\""));
  EXPECT_THAT(body, HasSubstr("\"default_effect\":\"deny\",\"default_reason\":\"no matching "
                              "rule; failing closed\""));
  EXPECT_THAT(body,
              HasSubstr("{\"id\":\"a-deny\",\"capability_match\":[\"payments\"],\"max_tier\":null,"
                        "\"approval\":{\"mode\":\"never\",\"threshold\":null},"
                        "\"dual_control\":{\"mode\":\"never\",\"threshold\":null},"
                        "\"step_up\":{\"trigger\":{\"mode\":\"never\",\"threshold\":null},"
                        "\"method\":null},\"effect\":\"deny\",\"reason\":\"no payments\"}"));
  // The limit of 50 is reported with the comparator gt, so an amount of exactly 50 needs no
  // approval and 50.01 does.
  EXPECT_THAT(body,
              HasSubstr("{\"id\":\"b-spend\",\"capability_match\":[\"spend\"],\"max_tier\":\"R3\","
                        "\"approval\":{\"mode\":\"threshold\",\"threshold\":{\"metric\":"
                        "\"amount_usd\",\"comparator\":\"gt\",\"value\":50,\"unit\":\"USD\"}},"
                        "\"dual_control\":{\"mode\":\"never\",\"threshold\":null},"
                        "\"step_up\":{\"trigger\":{\"mode\":\"threshold\",\"threshold\":{"
                        "\"metric\":\"risk_tier\",\"comparator\":\"gte\",\"value\":3,\"unit\":"
                        "\"tier\"}},\"method\":null},\"effect\":\"allow\",\"reason\":\"\"}"));
}

}  // namespace
}  // namespace tevu::console
