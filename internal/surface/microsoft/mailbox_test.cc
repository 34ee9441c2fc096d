/*
 * Drives the mailbox adapter against a fake Graph server that returns canned replies and logs the
 * requests it gets. The fixture sets up a tenant where the account exists without the Exchange
 * licence, and each test replaces the replies it cares about. The tests check both sides of a
 * call: the plan, result or error that comes back, and the writes that reached the server. Several
 * expectations compare whole messages and request bodies, so a change of wording or JSON in the
 * adapter shows up here.
 */
#include "internal/surface/microsoft/mailbox.h"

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

constexpr std::string_view kUPN = "agent@contoso.com";
constexpr std::string_view kSkus = "/v1.0/subscribedSkus";
// The full request target, with "@" escaped as %40 and the exact field list. If the lookup asks
// for other fields, this reply no longer matches and the tests need the new target.
constexpr std::string_view kUser =
    "/v1.0/users/agent%40contoso.com"
    "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses";
// This path and the next two use the object id from the account reply, not the upn, so they match
// only if the adapter takes the id from Graph's answer.
constexpr std::string_view kRules = "/v1.0/users/u-agent/mailFolders/inbox/messageRules";
constexpr std::string_view kAssign = "/v1.0/users/u-agent/assignLicense";
constexpr std::string_view kAccount = "/v1.0/users/u-agent";

// The Exchange id is in capitals while several account replies spell it "sku-exo-1", which makes
// the tests cover matching without regard to case. The second entry has no unit counts.
constexpr std::string_view kInventory = R"({"value":[
    {"skuId":"SKU-EXO-1","skuPartNumber":"EXCHANGESTANDARD","consumedUnits":1,
     "prepaidUnits":{"enabled":5}},
    {"skuId":"sku-e3","skuPartNumber":"SPE_E3"}]})";

// The agent's account with the given licence skus and alias.
testing::Reply Account(std::string_view skus, std::string_view alias = "agent") {
  // The skus argument is raw JSON placed inside the array: an empty string means no licences, and
  // several objects are separated by commas. The alias is quoted here, so it is passed as plain
  // text.
  return testing::Json(
      200, Sprintf(R"({"id":"u-agent","userPrincipalName":"agent@contoso.com",)"
                   R"("mail":"agent@contoso.com","mailNickname":%q,"assignedLicenses":[%s]})",
                   alias, skus));
}

// The enabled argument is the bare JSON word, and an empty string leaves "isEnabled" out
// altogether, which is how the absent case is made. The actions argument is raw JSON too.
std::string Rule(std::string_view id, std::string_view name, std::string_view enabled,
                 std::string_view actions) {
  return Sprintf(R"({"id":%q,"displayName":%q,%s"actions":%s})", id, name,
                 enabled.empty() ? std::string() : Sprintf(R"("isEnabled":%s,)", enabled), actions);
}

std::string To(std::string_view list, std::string_view address) {
  return Sprintf(R"({%q:[{"emailAddress":{"name":"x","address":%q}}]})", list, address);
}

// Holds one fake server and one adapter wired to it, with default replies under which a full Apply
// has both a licence and an alias to write.
class MailboxTest : public ::testing::Test {
 protected:
  // The account starts with "sku-e3" and the alias "agent", so neither the Exchange licence nor
  // "agent-ops" is there yet. Calling On again for the same method and target replaces these
  // replies.
  MailboxTest() {
    client_.doer = &doer_;
    graph_.On("GET", kSkus, testing::Json(200, std::string(kInventory)));
    graph_.On("GET", kUser, Account(R"({"skuId":"sku-e3"})"));
    graph_.On("GET", kRules, testing::Page({}));
    graph_.On("POST", kAssign, testing::Json(200, R"({"id":"u-agent"})"));
    graph_.On("PATCH", kAccount, testing::Status(204));
  }

  // The licence is in lower case on purpose, while the inventory has it in capitals; messages that
  // quote the declared text can thus be told from those that quote the inventory.
  static Spec FullSpec() {
    return Spec{{"upn", std::string(kUPN)},
                {"license", "exchangestandard"},
                {"license_name", "Exchange Online (Plan 1)"},
                {"alias", "agent-ops"}};
  }

  ProvisioningRequest Req(Spec spec) const {
    ProvisioningRequest r;
    r.tenant_id = "acme";
    r.surface_id = "mbx-1";
    r.kind = kKindMailbox;
    r.provider = "mailbox";
    r.owner = "ops@acme.example";
    r.principal = "agent-7";
    r.spec = std::move(spec);
    return r;
  }

  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. A
  // failed plan is reported and an empty one returned, so the calling test goes on. The message
  // after the macro is evaluated just on failure, when there is an error to read.
  ProvisioningPlan MustPlan(const ProvisioningRequest& req) {
    base::Result<ProvisioningPlan> plan = mailbox_.Plan(nullptr, req);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan ? *plan : ProvisioningPlan{};
  }

  // The surface as it would be recorded after provisioning, with the same tenant and id as Req so
  // that expected messages agree.
  Surface SurfaceOf(Spec spec) const {
    Surface s;
    s.surface_id = "mbx-1";
    s.tenant_id = "acme";
    s.kind = kKindMailbox;
    s.provider = "mailbox";
    s.provider_ref = std::string(kUPN);
    s.spec = std::move(spec);
    return s;
  }

  // Anything that is not a GET counts as a write, so an unexpected method is caught as well.
  std::vector<testing::Received> Writes() const {
    std::vector<testing::Received> out;
    for (testing::Received& r : graph_.Requests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }

  // The order of these members matters. Each one refers to an earlier one, from the server through
  // the HTTP client and the doer to the mailbox, and C++ constructs members in declaration order
  // and destroys them in reverse. The doer joins the client in the constructor body.
  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{"graph-token-0123"};
  Client client_{.credentials = &source_};
  Mailbox mailbox_{&client_};
};

// Compares whole plans with stored files, then spells out the parts that matter most so that a
// failure can be read without them.
TEST_F(MailboxTest, PlansAreFixedInGoldenFiles) {
  struct Case {
    std::string golden;
    Spec spec;
    bool account;
    std::vector<std::string> want_steps;
    std::vector<std::string> want_licenses;
    size_t want_refusals;
  };
  // The second case shows that a missing licence drops its step and adds a refusal. The third has
  // no account, and its blank alias counts as undeclared: no alias step appears, while the licence
  // step is still planned beside the refusal.
  const Case cases[] = {
      {"mailbox_plan.json",
       FullSpec(),
       true,
       {"mailbox/verify-account", "mailbox/assign-license", "mailbox/set-alias",
        "mailbox/verify-no-forwarding"},
       {"EXCHANGESTANDARD"},
       0},
      {"mailbox_no_license_plan.json",
       Spec{{"upn", std::string(kUPN)}},
       true,
       {"mailbox/verify-account", "mailbox/verify-no-forwarding"},
       {},
       1},
      {"mailbox_no_account_plan.json",
       Spec{{"upn", std::string(kUPN)}, {"license", "SPE_E3"}, {"alias", " "}},
       false,
       {"mailbox/verify-account", "mailbox/assign-license", "mailbox/verify-no-forwarding"},
       {"SPE_E3"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // Set for each case, since the reply from the case before would otherwise remain.
    graph_.On("GET", kUser, c.account ? Account(R"({"skuId":"sku-e3"})") : testing::Status(404));
    const ProvisioningPlan plan = MustPlan(Req(c.spec));
    surface::testing::ExpectGoldenPlan(plan, c.golden);
    // Planning the same request twice must give the same digest, so nothing that differs from call
    // to call may enter it.
    EXPECT_EQ(plan.Digest().value(), MustPlan(Req(c.spec)).Digest().value());
    std::vector<std::string> ids;
    for (const Step& s : plan.steps) ids.push_back(s.id);
    EXPECT_EQ(ids, c.want_steps);
    EXPECT_EQ(std::vector<std::string>(plan.licenses.begin(), plan.licenses.end()),
              c.want_licenses);
    EXPECT_EQ(plan.refusals.size(), c.want_refusals);
    // Refused() converts to true when the plan may be applied, so the expected value is true
    // exactly when there are no refusals.
    EXPECT_EQ(static_cast<bool>(plan.Refused()), c.want_refusals == 0);
    // The principal is a field of the request, not of its spec, and must not turn up among the
    // spec values.
    EXPECT_EQ(plan.SpecValue("principal"), std::nullopt);
  }
  // The licence step keeps the declared text, its key the lower-case form.
  graph_.On("GET", kUser, Account(R"({"skuId":"sku-e3"})"));
  const ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  // The licence step is second, after the account check.
  const Step& assign = plan.steps[1];
  EXPECT_EQ(assign.object, "exchangestandard");
  EXPECT_EQ(assign.license, "Exchange Online (Plan 1) (exchangestandard)");
  EXPECT_EQ(assign.idempotency_key, "license:acme:agent@contoso.com:exchangestandard");
  // The licence's precondition comes first and the account's second, the order in which Plan makes
  // its reads.
  EXPECT_EQ(plan.preconditions[0].detail,
            "tenant acme is subscribed to Exchange Online (Plan 1) (exchangestandard)");
  EXPECT_EQ(plan.preconditions[1].kind, "user");
  EXPECT_EQ(plan.notes.back(),
            "account agent@contoso.com currently carries 1 licence(s) and alias \"agent\"");
  // Covers all the plans made above: planning sends nothing but GET requests.
  EXPECT_TRUE(Writes().empty());
}

// Runs Plan and Apply together for accounts at different stages, and compares the writes sent with
// what each account lacked.
TEST_F(MailboxTest, ApplyWritesOnlyWhatIsMissing) {
  struct Case {
    std::string name;
    Spec spec;
    testing::Reply account;
    Outcome want_outcome;
    std::string want_detail;
    std::vector<std::string> want_steps;  // "id performed object detail"
    std::vector<std::string> want_writes;
  };
  // The members are in name order, "disabledPlans" ahead of "skuId", although the adapter sets
  // them the other way round. The text is the encoded form, not the order of the code.
  const std::string body_assign =
      R"({"addLicenses":[{"disabledPlans":[],"skuId":"SKU-EXO-1"}],"removeLicenses":[]})";
  // The second case carries "sku-exo-1" against the inventory's "SKU-EXO-1" and expects no write.
  // The third has the alias in another case and expects one PATCH. So case is ignored for licence
  // ids and respected for aliases. The fourth shows the empty quotes that the summary has when no
  // alias was declared.
  const Case cases[] = {
      {"licence and alias",
       FullSpec(),
       Account(R"({"skuId":"sku-e3"})"),
       Outcome::kApplied,
       "enabled the mailbox on agent@contoso.com and set its alias to \"agent-ops\"",
       {"mailbox/assign-license true exchangestandard assigned EXCHANGESTANDARD",
        "mailbox/set-alias true agent-ops alias set",
        "mailbox/verify-no-forwarding false inbox rules read 0 inbox rule(s); none forward or "
        "redirect"},
       {"POST /v1.0/users/u-agent/assignLicense " + body_assign,
        R"(PATCH /v1.0/users/u-agent {"mailNickname":"agent-ops"})"}},
      {"everything in place",
       FullSpec(),
       Account(R"({"skuId":"sku-exo-1"})", "agent-ops"),
       Outcome::kUnchanged,
       "mailbox agent@contoso.com already satisfied this plan; nothing was created",
       {"mailbox/assign-license false exchangestandard the account already carries this licence",
        "mailbox/set-alias false agent-ops the account already answers on this alias",
        "mailbox/verify-no-forwarding false inbox rules read 0 inbox rule(s); none forward or "
        "redirect"},
       {}},
      {"an alias differing in case",
       FullSpec(),
       Account(R"({"skuId":"SKU-EXO-1"})", "Agent-Ops"),
       Outcome::kApplied,
       "enabled the mailbox on agent@contoso.com and set its alias to \"agent-ops\"",
       {"mailbox/assign-license false exchangestandard the account already carries this licence",
        "mailbox/set-alias true agent-ops alias set",
        "mailbox/verify-no-forwarding false inbox rules read 0 inbox rule(s); none forward or "
        "redirect"},
       {R"(PATCH /v1.0/users/u-agent {"mailNickname":"agent-ops"})"}},
      {"no alias declared",
       Spec{{"upn", std::string(kUPN)}, {"license", "EXCHANGESTANDARD"}},
       Account(""),
       Outcome::kApplied,
       "enabled the mailbox on agent@contoso.com and set its alias to \"\"",
       {"mailbox/assign-license true EXCHANGESTANDARD assigned EXCHANGESTANDARD",
        "mailbox/verify-no-forwarding false inbox rules read 0 inbox rule(s); none forward or "
        "redirect"},
       {"POST /v1.0/users/u-agent/assignLicense " + body_assign}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and client chain, so the request log compared at the end holds
    // this case's calls alone.
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Mailbox mailbox(&client);
    graph.On("GET", kSkus, testing::Json(200, std::string(kInventory)));
    graph.On("GET", kUser, c.account);
    graph.On("GET", kRules, testing::Page({}));
    graph.On("POST", kAssign, testing::Json(200, R"({"id":"u-agent"})"));
    graph.On("PATCH", kAccount, testing::Status(204));

    // Plan and Apply get the same account reply; the fake does not change it after a write.
    base::Result<ProvisioningPlan> plan = mailbox.Plan(nullptr, Req(c.spec));
    ASSERT_TRUE(plan) << plan.error().Message();
    base::Result<Result> res = mailbox.Apply(nullptr, *plan);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want_outcome);
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(res->detail, c.want_detail);
    EXPECT_EQ(res->provider_ref, kUPN);
    EXPECT_EQ(res->plan_id, plan->plan_id);
    std::vector<std::string> steps;
    for (const StepResult& s : res->steps) {
      // Puts each step on one line in the format the cases use; %t prints the performed flag as
      // true or false.
      steps.push_back(Sprintf("%s %t %s %s", s.step_id, s.performed, s.object, s.detail));
      EXPECT_EQ(s.provider_ref, "");
    }
    EXPECT_EQ(steps, c.want_steps);
    std::vector<std::string> writes;
    for (const testing::Received& r : graph.Requests()) {
      // The keys in the plan's steps are not sent to Graph as a header, on reads or on writes.
      EXPECT_FALSE(r.header.Has("Idempotency-Key"));
      if (r.method != "GET") writes.push_back(r.method + " " + r.Target() + " " + r.body);
    }
    EXPECT_EQ(writes, c.want_writes);
  }
}

// Checks which rules block a mailbox, and that the refusal names them in full.
TEST_F(MailboxTest, ForwardingRulesRefuseTheMailbox) {
  const std::string forward = To("forwardTo", "out@fabrikam.com");
  struct Case {
    std::string name;
    // Served in order as the pages of one listing; the first must carry a link for the second to
    // be read.
    std::vector<testing::Reply> pages;
    std::string want_refusal;  // empty: accepted
    std::string want_read;
  };
  // An absolute link, as Graph gives it. The adapter has to follow it to reach the target
  // registered below with "?$skip=1".
  const std::string next =
      "https://graph.microsoft.com/v1.0/users/u-agent/mailFolders/inbox/messageRules?$skip=1";
  // In the first case four rules are read and none counts: one is off, one has a blank address and
  // a null list, one moves mail, and one has null actions. In the second, four addresses in two
  // rules give the count 2, the padded address is trimmed, and the rule with a blank name is shown
  // as "r2".
  const Case cases[] = {
      {"a disabled rule and blank addresses do not count",
       {testing::Page(
           {Rule("r1", "Off", "false", forward),
            Rule("r2", "Blank", "true",
                 R"({"redirectTo":[{"emailAddress":{"address":"  "}}],"forwardTo":null})"),
            Rule("r3", "Move", "true", R"({"moveToFolder":"x"})"),
            R"({"id":"r4","isEnabled":true,"actions":null})"})},
       "",
       "read 4 inbox rule(s); none forward or redirect"},
      {"two forwarding rules",
       {testing::Page(
           {Rule("r1", "To partner", "true",
                 R"({"forwardTo":[{"emailAddress":{"address":" a@fabrikam.com "}}],)"
                 R"("redirectTo":[{"emailAddress":{"address":"b@fabrikam.com"}}],)"
                 R"("forwardAsAttachmentTo":[{"emailAddress":{"address":"c@fabrikam.com"}}]})"),
            Rule("r2", "  ", "true", To("redirectTo", "d@fabrikam.com"))})},
       "account agent@contoso.com has 2 enabled inbox rule(s) that forward or redirect mail: \"To "
       "partner\" -> a@fabrikam.com, b@fabrikam.com, c@fabrikam.com; \"r2\" -> d@fabrikam.com. "
       "Forwarding is off by default and this adapter will not silently delete a rule somebody "
       "else put there; remove the rule (or disable it) and re-apply",
       ""},
      {"a rule that does not say it is enabled",
       {testing::Page({Rule("r1", "Quiet", "", forward)})},
       "account agent@contoso.com has 1 enabled inbox rule(s) that forward or redirect mail: "
       "\"Quiet\" -> out@fabrikam.com. Forwarding is off by default and this adapter will not "
       "silently delete a rule somebody else put there; remove the rule (or disable it) and "
       "re-apply",
       ""},
      {"a forwarding rule on the second page",
       {testing::Page({Rule("r1", "Move", "true", "{}")}, next),
        testing::Page({Rule("r2", "Later", "true", forward)})},
       "account agent@contoso.com has 1 enabled inbox rule(s) that forward or redirect mail: "
       "\"Later\" -> out@fabrikam.com. Forwarding is off by default and this adapter will not "
       "silently delete a rule somebody else put there; remove the rule (or disable it) and "
       "re-apply",
       ""},
  };
  // One plan serves all cases, since the rules are read by Apply and have no effect on planning.
  const ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On("GET", kRules, c.pages[0]);
    // The link's target is registered just for the listing with two pages.
    if (c.pages.size() > 1) graph_.On("GET", std::string(kRules) + "?$skip=1", c.pages[1]);
    base::Result<Result> res = mailbox_.Apply(nullptr, plan);
    if (c.want_refusal.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->steps.back().detail, c.want_read);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
    // The fixed text before the refusal comes from the wrapped ErrPlanRefused, which is also what
    // the check above finds.
    EXPECT_EQ(res.error().Message(),
              "surface: the plan states a precondition that is not met: " + c.want_refusal);
  }
}

// Follows a mailbox that is slow to appear: the first Apply writes and then fails on the rules,
// and the second finds the writes done and succeeds.
TEST_F(MailboxTest, RulesNotReadableYetFailAndTheNextApplyCompletes) {
  // Replies in a list are handed out one per request. The first Apply must take the 404 without
  // asking again, or it would get the empty page and succeed.
  graph_.On(
      "GET", kRules,
      {testing::GraphErrorReply(404, "ErrorItemNotFound", "mailbox not ready"), testing::Page({})});
  // One reply each for Plan, the first Apply and the second Apply, in that order. The third shows
  // the licence and alias that the first Apply wrote. One more account lookup anywhere would shift
  // the sequence.
  graph_.On("GET", kUser,
            {Account(R"({"skuId":"sku-e3"})"), Account(R"({"skuId":"sku-e3"})"),
             Account(R"({"skuId":"sku-e3"},{"skuId":"sku-exo-1"})", "agent-ops")});
  const ProvisioningPlan plan = MustPlan(Req(FullSpec()));
  base::Result<Result> first = mailbox_.Apply(nullptr, plan);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrNotApplied()));
  EXPECT_EQ(first.error().Message(),
            "surface: the provider did not confirm the step: inbox rules for u-agent are not "
            "readable yet");
  // The licence was assigned even though the call as a whole failed.
  EXPECT_EQ(graph_.Count("POST", kAssign), 1u);

  base::Result<Result> second = mailbox_.Apply(nullptr, plan);
  ASSERT_TRUE(second) << second.error().Message();
  // Nothing was written this time, so the outcome is unchanged, and the counts below stay at one
  // POST and one PATCH over both calls.
  EXPECT_EQ(second->outcome, Outcome::kUnchanged);
  EXPECT_FALSE(second->steps.at(0).performed);
  EXPECT_EQ(graph_.Count("POST", kAssign), 1u);
  EXPECT_EQ(graph_.Count("PATCH", kAccount), 1u);
}

// Covers two groups: refusals made before Graph is called, and those that depend on what Graph
// answers at the time of applying.
TEST_F(MailboxTest, ApplyRefusals) {
  graph_.On("GET", kUser, Account(R"({"skuId":"sku-e3"})"));
  const ProvisioningPlan good = MustPlan(Req(FullSpec()));
  // Without a licence the plan carries a refusal, so Apply must turn it down by itself.
  const ProvisioningPlan unlicensed = MustPlan(Req(Spec{{"upn", std::string(kUPN)}}));
  ProvisioningPlan other_kind = good;
  other_kind.kind = kKindDesktop;
  // Has no client, so its Apply must return before it uses one.
  Mailbox none;

  // Planning has already made requests, so the test compares with this count and not with zero.
  const size_t before = graph_.Requests().size();
  base::Result<Result> res = mailbox_.Apply(nullptr, unlicensed);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrPlanRefused()));
  res = mailbox_.Apply(nullptr, other_kind);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the provisioning request is not usable: the mailbox adapter serves the "
            "mailbox surface kind, not desktop");
  res = none.Apply(nullptr, good);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the provider is unavailable: the mailbox adapter has no Graph client");
  EXPECT_EQ(graph_.Requests().size(), before);

  // Found missing at apply time: refused, nothing written.
  graph_.On("GET", kUser, testing::Status(404));
  // The plan was made while the account existed, so the refusal can come only from the fresh
  // lookup in Apply.
  res = mailbox_.Apply(nullptr, good);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the plan states a precondition that is not met: account agent@contoso.com "
            "does not exist in tenant acme; the plan's account precondition is not met");
  // The account is back but the tenant now has no subscriptions, which moves the refusal on to the
  // licence.
  graph_.On("GET", kUser, Account(""));
  graph_.On("GET", kSkus, testing::Json(200, R"({"value":[]})"));
  res = mailbox_.Apply(nullptr, good);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the plan states a precondition that is not met: tenant acme does not own "
            "exchangestandard; the plan's licence precondition is not met");
  // None of the refusals above came after a write.
  EXPECT_TRUE(Writes().empty());
}

// Checks that the licence on record is the one taken away, and that having nothing to remove is a
// success and not an error.
TEST_F(MailboxTest, RevokeRemovesThatOneLicence) {
  struct Case {
    std::string name;
    Spec spec;
    testing::Reply account;
    std::string inventory;
    Outcome want;
    std::string want_detail;
    std::string want_body;  // of the one write; empty: none
  };
  const Spec licensed{{"upn", std::string(kUPN)}, {"license", "exchangestandard"}};
  // The first case records no licence and still succeeds, because the missing account is noticed
  // first. In the last, the account has two licences and the body names just "SKU-EXO-1", so
  // "sku-e3" stays.
  const Case cases[] = {
      {"a missing account, no licence recorded", Spec{{"upn", std::string(kUPN)}},
       testing::Status(404), std::string(kInventory), Outcome::kAlreadyGone,
       "account agent@contoso.com does not exist, so there is no mailbox to take away", ""},
      {"the subscription dropped", licensed, Account(R"({"skuId":"sku-exo-1"})"),
       R"({"value":[{"skuId":"sku-e3","skuPartNumber":"SPE_E3"}]})", Outcome::kAlreadyGone,
       "tenant acme no longer subscribes to exchangestandard, so the mailbox is already gone", ""},
      {"not carried", licensed, Account(R"({"skuId":"sku-e3"})"), std::string(kInventory),
       Outcome::kAlreadyGone,
       "account agent@contoso.com does not carry EXCHANGESTANDARD, so its mailbox is already "
       "disabled",
       ""},
      {"carried", licensed, Account(R"({"skuId":"sku-e3"},{"skuId":"SKU-EXO-1"})"),
       std::string(kInventory), Outcome::kRevoked,
       "Graph confirmed the removal of EXCHANGESTANDARD from agent@contoso.com; Exchange removes "
       "the mailbox",
       R"({"addLicenses":[],"removeLicenses":["SKU-EXO-1"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    Mailbox mailbox(&client);
    // No reply is registered for the inbox rules, because Revoke does not read them.
    graph.On("GET", kSkus, testing::Json(200, c.inventory));
    graph.On("GET", kUser, c.account);
    graph.On("POST", kAssign, testing::Json(200, R"({"id":"u-agent"})"));
    base::Result<Result> res = mailbox.Revoke(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->Validate());
    EXPECT_EQ(res->outcome, c.want);
    // True for the already gone outcomes as well as for a removal that was made.
    EXPECT_TRUE(res->RevocationConfirmed());
    EXPECT_EQ(res->detail, c.want_detail);
    EXPECT_EQ(res->provider_ref, kUPN);
    std::vector<testing::Received> writes;
    for (const testing::Received& r : graph.Requests()) {
      if (r.method != "GET") writes.push_back(r);
    }
    if (c.want_body.empty()) {
      EXPECT_TRUE(writes.empty());
      // Steps record work done, and an outcome without a write has none.
      EXPECT_TRUE(res->steps.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Target(), kAssign);
    EXPECT_EQ(writes[0].body, c.want_body);
    ASSERT_EQ(res->steps.size(), 1u);
    EXPECT_EQ(res->steps[0].step_id, "mailbox/revoke-license");
    // The surface declared "exchangestandard"; the step shows the inventory's spelling.
    EXPECT_EQ(res->steps[0].object, "EXCHANGESTANDARD");
    EXPECT_TRUE(res->steps[0].performed);
  }

  // An existing account whose surface records no licence: nothing to say.
  base::Result<Result> res = mailbox_.Revoke(nullptr, SurfaceOf(Spec{{"upn", std::string(kUPN)}}));
  // The account exists here, unlike in the first case above, so the missing licence now decides
  // the outcome.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "surface: the provisioning request is not usable: surface \"mbx-1\" records no "
            "licence, so this adapter cannot say what to remove; a mailbox is taken away by "
            "removing its Exchange Online licence");
  // A refused removal is not a revocation.
  graph_.On("GET", kUser, Account(R"({"skuId":"sku-exo-1"})"));
  // The account carries the licence, so the call gets as far as the write before Graph turns it
  // down. That must come back as an error and not as an outcome.
  graph_.On("POST", kAssign, testing::GraphErrorReply(403, "Authorization_RequestDenied", "no"));
  res = mailbox_.Revoke(
      nullptr, SurfaceOf(Spec{{"upn", std::string(kUPN)}, {"license", "EXCHANGESTANDARD"}}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrProviderRefused()));
}

// Goes through the checks of InspectDetail in the order the adapter makes them, then the case
// where the rules cannot be read.
TEST_F(MailboxTest, InspectDetailReportsTheMailboxState) {
  const Spec licensed{{"upn", std::string(kUPN)}, {"license", "EXCHANGESTANDARD"}};
  std::vector<std::string> many;
  // Makes a refusal too long for a detail. Each entry takes 58 bytes, so twelve with their
  // separators come to 718, well over the limit checked below.
  for (int i = 0; i < 12; ++i) {
    many.push_back(Rule(Sprintf("r%d", i), Sprintf("forward everything to the partner %02d", i),
                        "true", To("forwardTo", "out@fabrikam.com")));
  }
  struct Case {
    std::string name;
    Spec spec;
    testing::Reply account;
    std::string inventory;
    testing::Reply rules;
    State want;
    bool want_found;
    std::string want_detail;  // empty: checked below
  };
  // In the second case the state is active although no licence is confirmed, and the detail says
  // so. The third and fourth are both suspended but for different reasons: the tenant lost the
  // subscription, or the account lacks the licence.
  const Case cases[] = {
      {"no account", licensed, testing::Status(404), std::string(kInventory), testing::Page({}),
       State::kDeprovisioned, false, "account agent@contoso.com does not exist"},
      {"no licence recorded", Spec{{"upn", std::string(kUPN)}}, Account(""),
       std::string(kInventory), testing::Page({}), State::kActive, true,
       "account agent@contoso.com exists; no licence was declared so this adapter cannot confirm "
       "the mailbox"},
      {"the subscription dropped", licensed, Account(R"({"skuId":"sku-exo-1"})"), R"({"value":[]})",
       testing::Page({}), State::kSuspended, true,
       "tenant no longer subscribes to EXCHANGESTANDARD; the mailbox is being removed"},
      {"not carried", licensed, Account(""), std::string(kInventory), testing::Page({}),
       State::kSuspended, true,
       "account agent@contoso.com does not carry EXCHANGESTANDARD, so its mailbox is not enabled"},
      {"carried", licensed, Account(R"({"skuId":"sku-exo-1"})"), std::string(kInventory),
       testing::Page({}), State::kActive, true,
       "account agent@contoso.com carries EXCHANGESTANDARD"},
      {"carried and forwarding", licensed, Account(R"({"skuId":"sku-exo-1"})"),
       std::string(kInventory), testing::Page(many), State::kSuspended, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On("GET", kSkus, testing::Json(200, c.inventory));
    graph_.On("GET", kUser, c.account);
    graph_.On("GET", kRules, c.rules);
    base::Result<Inspection> in = mailbox_.InspectDetail(nullptr, SurfaceOf(c.spec));
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->state, c.want);
    EXPECT_EQ(in->found, c.want_found);
    // The reference is the upn when the account exists and empty when it does not.
    EXPECT_EQ(in->provider_ref, c.want_found ? std::string(kUPN) : "");
    if (!c.want_detail.empty()) {
      EXPECT_EQ(in->detail, c.want_detail);
      continue;
    }
    // The refusal, cut to 509 bytes and an ellipsis.
    EXPECT_EQ(in->detail.size(), 509u + std::string_view("…").size());
    // The start survives the cut, so the total of 12 and the first rule can still be read.
    EXPECT_TRUE(in->detail.starts_with(
        "account agent@contoso.com has 12 enabled inbox rule(s) that forward or redirect mail: "
        "\"forward everything to the partner 00\" -> out@fabrikam.com; "));
    // The ellipsis is three bytes in UTF-8, which brings the whole detail to 512.
    EXPECT_TRUE(in->detail.ends_with("…"));
    // The short form must report the same state as the detailed one.
    EXPECT_EQ(mailbox_.Inspect(nullptr, SurfaceOf(c.spec)).value(), State::kSuspended);
  }
  // The account and inventory replies are still those of the last case, with the licence carried,
  // so the rules are the one read that fails.
  graph_.On("GET", kRules, testing::GraphErrorReply(404, "ErrorItemNotFound", "not yet"));
  base::Result<Inspection> in = mailbox_.InspectDetail(nullptr, SurfaceOf(licensed));
  ASSERT_FALSE(in);
  EXPECT_TRUE(base::Is(in.error(), ErrNotApplied()));
  // Inspect passes the failure on as well and does not present it as a successful state.
  EXPECT_FALSE(mailbox_.Inspect(nullptr, SurfaceOf(licensed)));
  // Inspection changed nothing in any of the cases.
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace tevu::surface::microsoft
