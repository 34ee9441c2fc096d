/*
 * Exercises the requestable catalogue end to end. A test registers capabilities and catalogue
 * entries in a fixture, builds a gateway over it, and reads the catalogue route as one actor
 * through Read. The response is compared either byte for byte or in the compact form that Listed
 * makes of it. The audit journal is read back too, because a disclosed list must leave a record
 * and a refused one must leave none. Changes to the fixture's dependencies come before Build,
 * since the gateway is made from them.
 */
#include "internal/gateway/catalogue_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/access_fixture_test.h"
#include "internal/gateway/catalogue.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_fixture_test.h"

namespace tevu::gateway {
namespace {

using testing::AccessEnv;
using types::RiskTier;

// The id alone carries no meaning: one test adds a two-approver policy under it, another a service
// policy, and a third names it where no policy set exists.
constexpr std::string_view kDual = "ap_00000000000000d2";

// A registry whose listing fails; every other call goes to a real one.
class UnlistableRegistry final : public capability::Registry {
 public:
  // Shares ownership of the wrapped registry, so a test keeps using the fixture's own pointer
  // while the gateway sees this wrapper.
  explicit UnlistableRegistry(std::shared_ptr<capability::Registry> inner)
      : inner_(std::move(inner)) {}
  std::optional<types::Capability> Get(std::string_view id, std::string_view v) const override {
    return inner_->Get(id, v);
  }
  std::optional<types::Capability> Latest(std::string_view id) const override {
    return inner_->Latest(id);
  }
  // The filter is ignored, so the failure does not depend on what is asked for. The refusal test
  // expects this message word for word at the end of its reason.
  base::Result<std::vector<types::Capability>> List(const capability::Filter&) const override {
    return base::Error::New("capability: registry file is unreadable");
  }
  base::Result<void> Register(const types::Capability& c) override { return inner_->Register(c); }
  base::Result<types::Capability> Resolve(std::string_view t, std::string_view a,
                                          std::string_view id) const override {
    return inner_->Resolve(t, a, id);
  }
  base::Result<void> Retire(std::string_view id, std::string_view v) override {
    return inner_->Retire(id, v);
  }

 private:
  std::shared_ptr<capability::Registry> inner_;
};

// Reduces each entry to "capability@version:label" in response order, so a comparison checks the
// order as well. A body without a requestable array gives one "<no list>" string holding the body,
// which keeps a refusal from passing for an empty list and shows its text in the failure.
std::vector<std::string> Listed(const base::http::ResponseRecorder& w) {
  std::vector<std::string> out;
  base::json::Value body = testing::Body(w);
  const base::json::Value* list = body.Find("requestable");
  if (list == nullptr || !list->is_array()) return {"<no list> " + w.body()};
  for (const base::json::Value& e : list->array()) {
    out.push_back(e.Find("capability_id")->string_value() + "@" +
                  e.Find("version")->string_value() + ":" +
                  e.Find("policy")->Find("label")->string_value());
  }
  return out;
}

// Calls the handler directly, without a router. The bearer token is the one place the request
// names its actor, so the token decides whose catalogue comes back.
base::http::ResponseRecorder Read(AccessEnv& e, const Gateway& gw, std::string_view actor) {
  base::http::ServerRequest r = base::http::NewTestRequest("GET", "/v1/catalogue");
  r.header.Set("Authorization", "Bearer " + e.Token(actor));
  base::http::ResponseRecorder w;
  gw.HandleCatalogue(w, r);
  return w;
}

CatalogueEntry Reg(std::string cap, std::string version = "", std::string policy = "",
                   int hops = 0) {
  return {.tenant_id = "t1",
          .capability_id = std::move(cap),
          .version = std::move(version),
          .requestable = true,
          .approval_policy = std::move(policy),
          .hops = hops};
}

// Six entries go in and two come out for a1: ledger under the deployment default and notes under
// its named policy. The entries that cannot be offered vanish without failing the read.
TEST(CatalogueReadTest, ListsRegistrationsTheCallerDoesNotHold) {
  AccessEnv e;
  types::Capability old = testing::Crm();
  old.version = "0.9.0";
  ASSERT_TRUE(e.env.capabilities->Register(old));
  ASSERT_TRUE(e.env.capabilities->Retire("crm", "0.9.0"));
  // Differs from the deployment default in its count, classes and authority, so the body shows
  // which of the two policies was rendered for which entry.
  ASSERT_TRUE(e.policies->Add(
      kDual, types::ApprovalPolicy{
                 .required = 2,
                 .classes = base::List<types::ApproverClass>{types::ApproverClass::kHuman,
                                                             types::ApproverClass::kAgent},
                 .min_humans = 1,
                 .authority = types::ApprovalAuthority::kRecommended}));
  types::Capability ledger = testing::CapabilityOf("ledger", "1.0.0", RiskTier::kR1);
  // Ledger gets a resource and notes does not, so one body shows resource_id both present and left
  // out.
  ledger.actions = base::List<types::Action>{types::Action::kRead};
  ledger.resource_id = "ledger-db";
  base::Result<void> led = e.env.capabilities->Register(ledger);
  ASSERT_TRUE(led) << led.error().Message();
  types::Capability notes = testing::CapabilityOf("notes", "2.0.0", RiskTier::kR0);
  notes.kind = types::CapabilityKind::kSkill;
  notes.custody = types::CustodyKind::kPassThrough;
  base::Result<void> noted = e.env.capabilities->Register(notes);
  ASSERT_TRUE(noted) << noted.error().Message();
  // Notes is the entry with two hops: a1 is shown it, a4 is not.
  e.UseCatalogue({Reg("ledger"),
                  Reg("notes", "2.0.0", std::string(kDual), 2),
                  Reg("ghost"),                              // not registered
                  Reg("retired", "0.9.0"),                   // no such live version
                  Reg("policy", "", "ap_00000000000000ff"),  // a policy nobody holds
                  {.tenant_id = "t1", .capability_id = "x", .requestable = false}});
  auto gw = e.Build();

  auto w = Read(e, *gw, "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The whole body is compared, which fixes the member order, the order of the entries, the
  // missing resource_id of notes and the closing newline.
  EXPECT_EQ(w.body(),
            R"({"tenant_id":"t1","actor_id":"a1","requestable":[{"capability_id":"ledger",)"
            R"("version":"1.0.0","kind":"tool","owner":"ops@example.com","risk_tier":"R1",)"
            R"("actions":["read"],"resource_id":"ledger-db","data_class":"public",)"
            R"("custody":"inline","policy":{"policy_id":"","label":"deployment default",)"
            R"("required":1,"min_humans":1,"classes":["human"],"authority":"granted"}},)"
            R"({"capability_id":"notes","version":"2.0.0","kind":"skill",)"
            R"("owner":"ops@example.com","risk_tier":"R0","actions":["invoke"],)"
            R"("data_class":"public","custody":"pass_through","policy":{"policy_id":)"
            R"("ap_00000000000000d2","label":"ap_00000000000000d2","required":2,"min_humans":1,)"
            R"("classes":["human","agent"],"authority":"recommended"}}]})"
            "\n");

  // a4's sponsor has no one above it: the two-hop registration is hidden.
  EXPECT_EQ(Listed(Read(e, *gw, "a4")),
            std::vector<std::string>{"ledger@1.0.0:deployment default"});
  std::vector<journal::AuditRecord> recs;
  // Reads the tenant's journal from its start and keeps the catalogue reads, so records made by
  // anything else do not disturb the count.
  const std::vector<journal::AuditRecord> all = *e.env.journal->Records("t1", 0);
  for (const journal::AuditRecord& r : all) {
    if (r.intent.capability == "tevu.catalogue.requestable") recs.push_back(r);
  }
  // Two reads were made above, one by a1 and one by a4, and each left one record, in that order.
  ASSERT_EQ(recs.size(), 2u);
  // Finding the prefix at position 0 is a starts-with check; the rest of the id is not fixed.
  EXPECT_EQ(recs[0].intent.intent_id.rfind("cat_", 0), 0u);
  EXPECT_EQ(recs[0].decision.matched_rule_id, "D2/requestable-catalogue");
  // The record tells how many entries were disclosed and not which, so the journal does not become
  // a second copy of the catalogue.
  EXPECT_EQ(recs[0].decision.reason,
            "requestable catalogue read: 2 entries disclosed to this actor; the entries "
            "themselves are not recorded");
  // The 31 characters end right after "1 e", which fixes the count for a4 at 1 and leaves the
  // wording after it open.
  EXPECT_EQ(recs[1].decision.reason.substr(0, 31), "requestable catalogue read: 1 e");
}

// Holding is judged at the moment of the read: the same gateway hides crm while the entitlement
// lives and offers it an hour later, without a rebuild.
TEST(CatalogueReadTest, AHeldCapabilityIsListedAgainOnceItsEntitlementLapses) {
  AccessEnv e;
  e.UseCatalogue({Reg("crm"), Reg("report")});
  auto gw = e.Build();
  auto ents = std::make_shared<testing::FakeEntitlementSource>();
  // Expires one hour from the fixture's clock, exactly the amount the clock is advanced by below,
  // so the second read falls on the boundary itself.
  ents->list = {
      testing::EntitlementOf("crm", RiskTier::kR2, e.env.clock.Now().Add(base::Duration::kHour))};
  // The source is put into the gateway after it was built, through the test access class.
  GatewayTestAccess::SetEntitlements(*gw, ents);
  EXPECT_EQ(Listed(Read(e, *gw, "a1")),
            std::vector<std::string>{"report@2.0.0:deployment default"});
  e.env.clock.Advance(base::Duration::kHour);  // expiring exactly now: lapsed
  EXPECT_EQ(Listed(Read(e, *gw, "a1")),
            (std::vector<std::string>{"crm@1.0.0:deployment default",
                                      "report@2.0.0:deployment default"}));

  // A registered scope holds it too.
  const std::vector<types::Scope> report_scope = {testing::ScopeFor("report", RiskTier::kR4)};
  // Gives a2 a scope for report and none for crm, so its list is the reverse of a1's first one.
  ASSERT_TRUE(
      e.env.directory->UpsertActor(directory::testing::SponsoredAgent("a2", "p1"), report_scope));
  EXPECT_EQ(Listed(Read(e, *gw, "a2")), std::vector<std::string>{"crm@1.0.0:deployment default"});
}

// No UseCatalogue call here: with no source of entries the registry itself is the catalogue, and
// every entry falls under the default policy.
TEST(CatalogueReadTest, WithoutASourceEveryLiveVersionIsOfferedUnderTheDefault) {
  AccessEnv e;
  types::Capability next = testing::Crm();
  next.version = "2.0.0";
  // crm now has two live versions. Both are expected, so offering just the latest of each
  // capability would fail.
  ASSERT_TRUE(e.env.capabilities->Register(next));
  types::Capability old = testing::Report();
  old.version = "1.0.0";
  ASSERT_TRUE(e.env.capabilities->Register(old));
  // report keeps its live 2.0.0, so the test shows that retiring removes one version and not the
  // capability.
  ASSERT_TRUE(e.env.capabilities->Retire("report", "1.0.0"));
  auto gw = e.Build();
  const std::vector<std::string> got = Listed(Read(e, *gw, "a1"));
  // Each live version once, sorted, under the default; the retired one not.
  std::vector<std::string> want;
  // The expected list is computed from the registry, so it follows whatever capabilities the
  // fixture registers. The retired version is dropped by hand in the loop.
  const std::vector<types::Capability> all = *e.env.capabilities->List({});
  for (const types::Capability& c : all) {
    if (c.capability_id == "report" && c.version == "1.0.0") continue;
    want.push_back(c.capability_id + "@" + c.version + ":deployment default");
  }
  // Sorted as whole strings; the response has to arrive in this same order, since got is not
  // sorted.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // States the two interesting cases by name. The equality above compares against a computed list
  // and would not show by itself that crm 2.0.0 was in it.
  EXPECT_NE(std::find(got.begin(), got.end(), "crm@2.0.0:deployment default"), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "report@1.0.0:deployment default"), got.end());
}

// An entry that names a policy cannot be honoured when there is no set to look it up in, so report
// is dropped. crm names none and is shown under the fallback, whose label is "single-human" and
// whose policy_id is empty.
TEST(CatalogueReadTest, WithoutAPolicySetOnlyUnnamedPoliciesAppear) {
  AccessEnv e;
  // Must come before Build, which takes the dependencies as they then stand.
  e.env.deps.approval_policies = nullptr;
  e.UseCatalogue({Reg("crm"), Reg("report", "", std::string(kDual))});
  auto gw = e.Build();
  auto w = Read(e, *gw, "a1");
  EXPECT_EQ(Listed(w), std::vector<std::string>{"crm@1.0.0:single-human"});
  EXPECT_NE(w.body().find(R"("policy":{"policy_id":"","label":"single-human","required":1,)"
                          R"("min_humans":1,"classes":["human"],"authority":"granted"})"),
            std::string::npos)
      << w.body();
}

// Each case breaks one dependency, or asks as an unregistered actor, and expects a status, a
// reason and no catalogue record.
TEST(CatalogueReadTest, RefusalsDiscloseNothing) {
  struct Case {
    std::string name;
    std::function<void(AccessEnv&)> setup;
    std::string actor;
    int want_status;
    // A reason that ends in a colon stops before the underlying error, whose text is left open.
    std::string want_reason;  // a prefix
  } cases[] = {
      {"no access store", [](AccessEnv& e) { e.env.deps.access = nullptr; }, "a1", 503,
       "this deployment has no access-request record or no approval record wired, so nothing can "
       "be asked for and a catalogue would advertise requests that cannot be decided"},
      {"no approval store", [](AccessEnv& e) { e.env.deps.approvals = nullptr; }, "a1", 503,
       "this deployment has no access-request record or no approval record wired"},
      {"an unknown actor", [](AccessEnv&) {}, "ghost", 403,
       "the actor's registered scopes could not be read, so the requestable catalogue cannot be "
       "computed: "},
      // An unreadable registry is never an empty catalogue.
      {"an unlistable registry",
       [](AccessEnv& e) {
         // Wraps the fixture's registry, so lookups by id still work and the listing alone fails.
         e.env.deps.capabilities = std::make_shared<UnlistableRegistry>(e.env.capabilities);
       },
       "a1", 503,
       "the capability registry could not be listed, so the requestable catalogue cannot be "
       "computed: capability: registry file is unreadable"},
      {"a journal that refuses the record",
       [](AccessEnv& e) {
         // The list is refused although it could be computed: a disclosure that cannot be recorded
         // is not made.
         auto failing = std::make_shared<testing::FailingJournal>(e.env.journal);
         failing->fail_record = true;
         e.env.deps.journal = failing;
       },
       "a1", 503,
       "the catalogue read could not be recorded, so the requestable list is withheld: gateway: "
       "catalogue record: journal: the disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps one broken dependency from leaking into the next.
    AccessEnv e;
    c.setup(e);
    auto gw = e.Build();
    auto w = Read(e, *gw, c.actor);
    EXPECT_EQ(w.status(), c.want_status) << w.body();
    EXPECT_EQ(testing::Reason(w).rfind(c.want_reason, 0), 0u) << testing::Reason(w);
    // Reads the fixture's real journal, which in the last case lies beneath the failing one.
    const std::vector<journal::AuditRecord> all = *e.env.journal->Records("t1", 0);
    for (const journal::AuditRecord& r : all) {
      EXPECT_NE(r.intent.capability, "tevu.catalogue.requestable");
    }
  }
}

// Calls the view directly, without a request: first for a policy the set holds, then for one it
// does not, and last for enum values outside their range.
TEST(CataloguePolicyViewTest, NamesThePolicyARequestWouldBeDecidedUnder) {
  AccessEnv e;
  ASSERT_TRUE(e.policies->Add(
      kDual, types::ApprovalPolicy{
                 .required = 2,
                 .classes = base::List<types::ApproverClass>{types::ApproverClass::kService},
                 .min_humans = 0}));
  auto gw = e.Build();
  auto [named, held] = gw->CataloguePolicyView(Reg("crm", "", std::string(kDual)));
  EXPECT_TRUE(held);
  // All members are compared. The policy added above sets no authority, and the view gives
  // "granted" for it.
  EXPECT_EQ(named, (CataloguePolicyView{.policy_id = std::string(kDual),
                                        .label = std::string(kDual),
                                        .required = 2,
                                        .min_humans = 0,
                                        .classes = base::List<std::string>{"service"},
                                        .authority = "granted"}));
  // The second member of the pair tells that the named policy is not held; the view beside it is
  // not looked at.
  EXPECT_FALSE(gw->CataloguePolicyView(Reg("crm", "", "ap_0000000000000000")).second);
  // A class value with no name is rendered with its number instead of being dropped, so 7 becomes
  // "unknown(7)" and the approver count stays honest.
  EXPECT_EQ(
      PolicyViewFor(
          types::ApprovalPolicy{
              .classes = base::List<types::ApproverClass>{static_cast<types::ApproverClass>(7)},
              .authority = static_cast<types::ApprovalAuthority>(5)},
          "p", "l")
          .classes,
      base::List<std::string>{"unknown(7)"});
}

}  // namespace
}  // namespace tevu::gateway
