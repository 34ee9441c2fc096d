/*
 * Drives capability discovery through the gateway's HTTP handler and checks the status, the JSON
 * body and the journal records it leaves. A test fills a ReportsEnv with agents and capabilities,
 * sets any special dependencies, calls Build and then serves requests as a named agent. Fakes that
 * the test still holds, such as the journal and the entitlement source, can be made to fail
 * between requests on the same gateway. The last test goes through the route table instead of
 * calling the handler directly.
 */
#include "internal/gateway/discovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json/write.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_fixture_test.h"
#include "internal/resource/resource.h"

namespace tevu::gateway {
namespace {

using testing::CapabilityOf;
using testing::ReportsEnv;
using testing::ScopeFor;
using types::RiskTier;

// Returns "id@version" in response order, so comparing the result also checks the sorting. A
// missing or non-array list yields the marker "<no list>", which keeps a malformed answer from
// passing as an empty one. Each entry must hold both keys, as the found values are used unchecked.
std::vector<std::string> Listed(const base::json::Value& body) {
  std::vector<std::string> out;
  const base::json::Value* caps = body.Find("capabilities");
  if (caps == nullptr || !caps->is_array()) return {"<no list>"};
  for (const base::json::Value& e : caps->array()) {
    out.push_back(e.Find("capability_id")->string_value() + "@" +
                  e.Find("version")->string_value());
  }
  return out;
}

// Knows one binding, for the id "bound", whatever the tenant or version. A default binding is
// enough because the live-path check only asks whether one exists.
class StaticBindings : public BindingSource {
 public:
  std::optional<types::CapabilityBinding> Binding(std::string_view, std::string_view id,
                                                  std::string_view) const override {
    if (id != "bound") return std::nullopt;
    return types::CapabilityBinding{};
  }
};

// The scope allows up to R2 and 50. Both limits are inclusive: alpha 2.0.0 sits exactly at R2 and
// cheap exactly at 50, and both are listed, while high at R3 and costly at 80 are not. zeta is
// registered first yet comes last, which shows the sorting.
TEST(DiscoveryTest, AWildcardListsOnlyWhatAuthorityCoversAtTheRegisteredTierAndCeiling) {
  ReportsEnv e;
  e.AddAgent("a1", {ScopeFor("*", RiskTier::kR2, 50)});
  e.AddCapability(CapabilityOf("zeta", "1.0.0"));
  e.AddCapability(CapabilityOf("alpha", "1.0.0"));
  // The two alpha versions share one candidate id, so only one entry results, for the newer
  // version.
  e.AddCapability(CapabilityOf("alpha", "2.0.0", RiskTier::kR2));
  e.AddCapability(CapabilityOf("high", "1.0.0", RiskTier::kR3));  // above the scope's tier
  types::Capability costly = CapabilityOf("costly", "1.0.0");
  costly.cost_ceiling_usd = 80;  // above the spend cap
  e.AddCapability(costly);
  types::Capability cheap = CapabilityOf("cheap", "1.0.0");
  cheap.cost_ceiling_usd = 50;
  e.AddCapability(cheap);
  auto gw = e.Build();
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Listed(testing::Body(w)),
            (std::vector<std::string>{"alpha@2.0.0", "cheap@1.0.0", "zeta@1.0.0"}));
}

// Compares the body byte for byte, including key order and the final newline. Keys missing from
// the expected text, such as resource_id, work_id and task_id, show that empty optional fields are
// dropped.
TEST(DiscoveryTest, AnEntryCarriesItsRegistrationInTheStoredOrder) {
  ReportsEnv e;
  types::Scope s = ScopeFor("crm", RiskTier::kR4);
  // Listed in the reverse of the registration order and without create, so the expected
  // "read","write" proves that the scope filters while the registration sets the order.
  s.actions = base::List<types::Action>{types::Action::kWrite, types::Action::kRead};
  e.AddAgent("a1", {s});
  types::Capability crm = CapabilityOf("crm", "1.0.0", RiskTier::kR2);
  crm.kind = types::CapabilityKind::kSkill;
  crm.actions = base::List<types::Action>{types::Action::kRead, types::Action::kCreate,
                                          types::Action::kWrite};
  crm.data_class = types::DataClassification::kInternal;
  crm.result_mode = types::ResultMode::kInlineBounded;
  crm.result_ack = types::ResultAcknowledgement{"dpo@example.com", "reviewed"};
  e.AddCapability(crm);
  auto gw = e.Build();
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      w.body(),
      R"({"tenant_id":"t1","actor_id":"a1","capabilities":[{"capability_id":"crm",)"
      R"("version":"1.0.0","pinned":false,"kind":"skill","owner":"ops@example.com",)"
      R"("risk_tier":"R2","actions":["read","write"],"data_class":"internal","custody":"inline",)"
      R"("enforcement":"inventory","result_mode":"inline_bounded",)"
      R"("result_ack_owner":"dpo@example.com","result_ack_reason":"reviewed"}]})"
      "\n");
}

// Four capabilities are in scope and one survives. ledger falls because pay and read do not
// overlap, db because its resource is not the one the scope names, and unregistered because its
// resource does not exist for the tenant.
TEST(DiscoveryTest, ActionsAndResourcesDecideWhatIsListed) {
  ReportsEnv e;
  types::Scope only_pay = ScopeFor("ledger", RiskTier::kR4);
  only_pay.actions = base::List<types::Action>{types::Action::kPay};
  types::Scope any = ScopeFor("report", RiskTier::kR4);
  types::Scope db = ScopeFor("db", RiskTier::kR4);
  db.resource_ids = base::List<std::string>{"db-1"};
  // This scope names no resource ids, so the missing registration alone must keep the capability
  // off the list.
  types::Scope bare = ScopeFor("unregistered", RiskTier::kR4);
  e.AddAgent("a1", {only_pay, any, db, bare});
  types::Capability ledger = CapabilityOf("ledger", "1.0.0");
  ledger.actions = base::List<types::Action>{types::Action::kRead};
  e.AddCapability(ledger);                           // its only action is outside the scope's
  e.AddCapability(CapabilityOf("report", "1.0.0"));  // no actions: invoke
  types::Capability dbc = CapabilityOf("db", "1.0.0");
  dbc.resource_id = "db-2";  // registered, but not the one the scope allows
  e.AddCapability(dbc);
  types::Capability unreg = CapabilityOf("unregistered", "1.0.0");
  unreg.resource_id = "nowhere";  // the tenant registers no such resource
  e.AddCapability(unreg);
  // release() gives up the returned pointer's ownership, and the shared_ptr takes it over, so the
  // registry can be shared with the gateway's dependencies.
  auto resources = std::shared_ptr<resource::Registry>(resource::NewMemRegistry().release());
  // db-2 is registered on purpose: the db capability is then dropped for the scope's resource list
  // and not for an unknown resource.
  types::Resource r2;
  r2.tenant_id = "t1";
  r2.resource_id = "db-2";
  r2.locator = "postgres://db-2";
  r2.owner = "ops@example.com";
  base::Result<void> reg = resources->Register(r2);
  ASSERT_TRUE(reg) << reg.error().Message();
  e.env.deps.resources = resources;
  auto gw = e.Build();
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  base::json::Value body = testing::Body(w);
  EXPECT_EQ(Listed(body), std::vector<std::string>{"report@1.0.0"});
  // A capability registered without actions is shown with the single action invoke, not with an
  // empty list.
  EXPECT_EQ(base::json::Write(*body.Find("capabilities")->array()[0].Find("actions")),
            R"(["invoke"])");
}

// Both ids have versions 1.0.0 and 2.0.0. The unpinned scope on open yields 2.0.0, while the
// entitlement on pin holds it to the older 1.0.0.
TEST(DiscoveryTest, AnEntitlementPinShowsItsVersionAndAScopeTheNewest) {
  ReportsEnv e;
  e.AddAgent("a1", {ScopeFor("open", RiskTier::kR4)});
  for (const char* v : {"1.0.0", "2.0.0"}) {
    e.AddCapability(CapabilityOf("pin", v));
    e.AddCapability(CapabilityOf("open", v));
  }
  auto gw = e.Build();
  auto ents = std::make_shared<testing::FakeEntitlementSource>();
  ents->list = {testing::EntitlementOf("pin@1.0.0", RiskTier::kR2,
                                       e.env.clock.Now().Add(base::Duration::kHour))};
  // The source is swapped in on the built gateway, and the test keeps its own pointer so that it
  // can make the same source fail later.
  GatewayTestAccess::SetEntitlements(*gw, ents);
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  base::json::Value body = testing::Body(w);
  EXPECT_EQ(Listed(body), (std::vector<std::string>{"open@2.0.0", "pin@1.0.0"}));
  // Entries are sorted by id, so index 0 is open and index 1 is pin.
  const auto& caps = body.Find("capabilities")->array();
  EXPECT_FALSE(caps[0].Find("pinned")->bool_value());
  EXPECT_TRUE(caps[1].Find("pinned")->bool_value());

  // An entitlement that cannot be read withholds the list.
  ents->fail = true;
  // The gateway is the same one that just answered 200, so the 503 also shows that entitlements
  // are read again for each request.
  w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  EXPECT_EQ(w.status(), 503);
  EXPECT_NE(testing::Reason(w).find("the actor's entitlements could not be read"),
            std::string::npos);
}

// One wildcard scope covers three capabilities that differ in custody and binding. Pass-through
// custody gives observed; customer-vault custody gives enforced with a binding and inventory
// without one.
TEST(DiscoveryTest, EnforcementFollowsCustodyAndTheLivePath) {
  ReportsEnv e;
  e.AddAgent("a1", {ScopeFor("*", RiskTier::kR4)});
  types::Capability observed = CapabilityOf("observed", "1.0.0");
  observed.custody = types::CustodyKind::kPassThrough;
  e.AddCapability(observed);
  types::Capability bound = CapabilityOf("bound", "1.0.0");
  bound.custody = types::CustodyKind::kCustomerVault;
  e.AddCapability(bound);
  types::Capability unbound = CapabilityOf("unbound", "1.0.0");
  unbound.custody = types::CustodyKind::kCustomerVault;
  e.AddCapability(unbound);
  e.env.deps.bindings = std::make_shared<StaticBindings>();
  // The vault kind is served for both bound and unbound, which leaves the binding as the only
  // difference between them.
  e.env.deps.serves_custody = [](types::CustodyKind k) {
    return k == types::CustodyKind::kCustomerVault;
  };
  auto gw = e.Build();
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::vector<std::string> got;
  // The body needs a name because the loop runs over an array inside it; a temporary would be
  // destroyed before the first pass.
  const base::json::Value body = testing::Body(w);
  for (const base::json::Value& c : body.Find("capabilities")->array()) {
    got.push_back(c.Find("capability_id")->string_value() + ":" +
                  c.Find("enforcement")->string_value());
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"bound:enforced", "observed:observed", "unbound:inventory"}));
}

// Holding nothing is not an error: the answer is 200 with [] and not null. The read is journaled
// all the same, with a count of 0.
TEST(DiscoveryTest, NothingHeldAnswersAnEmptyListAndRecordsTheRead) {
  ReportsEnv e;
  e.AddAgent("a1", {});
  e.AddCapability(CapabilityOf("crm", "1.0.0"));
  auto gw = e.Build();
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"tenant_id\":\"t1\",\"actor_id\":\"a1\",\"capabilities\":[]}\n");
  std::vector<journal::AuditRecord> recs = e.RecordsOfKind("governance");
  ASSERT_EQ(recs.size(), 1u);
  const journal::AuditRecord& r = recs[0];
  // rfind with position 0 tests for a prefix; the rest of the id is generated and cannot be
  // compared.
  EXPECT_EQ(r.intent.intent_id.rfind("disc_", 0), 0u) << r.intent.intent_id;
  EXPECT_EQ(r.intent.actor_id, "a1");
  EXPECT_EQ(r.intent.capability, "tevu.discovery.capabilities");
  EXPECT_EQ(r.intent.action, "read");
  EXPECT_EQ(r.intent.tier, RiskTier::kR0);
  EXPECT_TRUE(r.decision.allowed);
  EXPECT_EQ(r.decision.matched_rule_id, "ADR-010/discovery");
  EXPECT_EQ(r.decision.reason,
            "entitled capability list read: 0 entries disclosed to this actor; the entries "
            "themselves are not recorded");
  EXPECT_EQ(r.policy_bundle_id, e.env.deps.policy->BundleID());
  // RecordDisclosure does not set the engine version or the input hash itself, so these checks
  // show that they are filled in by the time the record is journaled.
  EXPECT_EQ(r.engine_version, "tevu-policy/1");
  EXPECT_FALSE(r.input_hash.empty());
}

// Covers a journal that cannot write (503), an actor the directory does not know (403) and a
// request without a token (401).
TEST(DiscoveryTest, RefusalsDiscloseNothing) {
  ReportsEnv e;
  e.AddAgent("a1", {ScopeFor("*", RiskTier::kR4)});
  e.AddCapability(CapabilityOf("crm", "1.0.0"));
  auto gw = e.Build();

  // The actor and its slice are valid here, so only the failing record stands between the request
  // and a 200.
  e.journal->fail_record = true;
  auto w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "a1");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "the discovery read could not be recorded, so the entitled slice is withheld: "
            "gateway: discovery record: journal: the disk is full");
  // The journal has to work again before the next requests; otherwise the closing check for no
  // records would pass merely because nothing could be written.
  e.journal->fail_record = false;

  w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "ghost");
  EXPECT_EQ(w.status(), 403);
  // Only the beginning is compared, since the directory's own error text follows it.
  EXPECT_EQ(testing::Reason(w).rfind("the actor's registered scopes could not be read, so the "
                                     "entitled slice cannot be computed: ",
                                     0),
            0u)
      << testing::Reason(w);

  w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET", "/v1/capabilities", "", "");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(testing::Reason(w),
            "unauthenticated: present a bearer token in Authorization or X-TEVU-Token");
  EXPECT_TRUE(e.RecordsOfKind("governance").empty());
}

// Many of the expected statuses are failures, yet they still prove the routing: a 400 or 503 comes
// from a path that was found, and a 405 from a known path with the wrong method, where an unknown
// path would normally give 404.
TEST(ReportRoutesTest, TheRouteTableServesEachReadAndReport) {
  ReportsEnv e;
  e.AddAgent("a1", {});
  auto gw = e.Build();
  base::http::Handler h = gw->Handler();
  struct Case {
    std::string method, target;
    int want_status;
  } cases[] = {
      {"GET", "/v1/capabilities", 200},    {"GET", "/v1/catalogue", 503},
      {"GET", "/v1/manager-cards", 503},   {"POST", "/v1/manager-cards/decide", 503},
      {"POST", "/v1/observe", 400},        {"POST", "/v1/grants/present", 400},
      {"POST", "/v1/grants/receipt", 400}, {"POST", "/v1/capabilities", 405},
      {"GET", "/v1/observe", 405},         {"GET", "/v1/grants/receipt", 405},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the trace names the method and target that failed.
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ServerRequest r = base::http::NewTestRequest(c.method, c.target, "{}");
    // Every request carries a valid token, so a 401 cannot hide the status that the case is about.
    r.header.Set("Authorization", "Bearer " + e.Token("a1"));
    base::http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.status(), c.want_status) << w.body();
  }
}

}  // namespace
}  // namespace tevu::gateway
