// Planning access requests against the registry, the catalogue and held
// authority, and raising them: approval first, record second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/access_fixture_test.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using base::Result;
using testing::AccessEnv;
using testing::CrmBody;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::Action;
using types::RiskTier;

// The default caller is sponsored by p1, who reports to p2, so this actor has a manager at both
// the first and the second hop.
const Caller kA1{"t1", "a1", ""};

// Returns 0 for an error that is not an access violation, which lets a test tell a refusal from a
// failing store.
int StatusOf(const base::Error& err) {
  const AccessViolation* v = AsAccessViolation(err);
  return v == nullptr ? 0 : v->status;
}

// Takes JSON text, so a named tier needs its own quotes, as in "\"R4\"", while a number such as 1
// stands bare.
base::json::Raw Tier(std::string_view json) { return base::json::Raw{std::string(json)}; }

// The directory of the fixture without its agent-team roster.
class NoTeams final : public directory::Registry {
 public:
  // Each call goes to the wrapped registry. AsTeamRegistry is left out on purpose, so the gateway
  // gets the base class's answer and finds no roster.
  explicit NoTeams(std::shared_ptr<directory::Registry> inner) : inner_(std::move(inner)) {}
  std::optional<types::ActorRef> Actor(std::string_view t, std::string_view a) const override {
    return inner_->Actor(t, a);
  }
  Result<void> AssignTask(std::string_view t, const types::DelegationContract& c) override {
    return inner_->AssignTask(t, c);
  }
  Result<types::Scope> Authorize(std::string_view t, std::string_view a, std::string_view c,
                                 RiskTier tier, double amount) const override {
    return inner_->Authorize(t, a, c, tier, amount);
  }
  Result<void> CompleteTask(std::string_view t, std::string_view c, bool f,
                            std::string_view n) override {
    return inner_->CompleteTask(t, c, f, n);
  }
  std::optional<directory::TaskCompletion> CompletionOf(std::string_view t,
                                                        std::string_view c) const override {
    return inner_->CompletionOf(t, c);
  }
  Result<std::vector<types::DelegationContract>> Contracts(std::string_view t,
                                                           std::string_view task) const override {
    return inner_->Contracts(t, task);
  }
  Result<void> RegisterContract(const types::DelegationContract& c) override {
    return inner_->RegisterContract(c);
  }
  Result<std::vector<types::Scope>> Scopes(std::string_view t, std::string_view a) const override {
    return inner_->Scopes(t, a);
  }
  Result<int64_t> SponsorLoad(std::string_view t, std::string_view p) const override {
    return inner_->SponsorLoad(t, p);
  }
  Result<std::vector<types::DelegationContract>> TasksFor(std::string_view t,
                                                          std::string_view a) const override {
    return inner_->TasksFor(t, a);
  }
  Result<void> UpsertActor(const types::ActorRef& a,
                           std::span<const types::Scope> scopes) override {
    return inner_->UpsertActor(a, scopes);
  }
  // Forwarded so that managers can still be looked up; a test using this class then differs from
  // the others in the roster alone.
  const directory::ManagerReader* AsManagerReader() const override {
    // The wrapped pointer is not const, so as_const is needed to choose the const overload.
    return std::as_const(*inner_).AsManagerReader();
  }

 private:
  // Shared with the fixture, so actors registered there are visible through this wrapper.
  std::shared_ptr<directory::Registry> inner_;
};

// Entitlements a test sets directly.
class FixedEntitlements final : public EntitlementSource {
 public:
  // The tenant, actor and time are ignored: every caller gets the same list, expired entries
  // included, and judging expiry is left to the gateway.
  Result<std::vector<Entitlement>> Entitlements(std::string_view, std::string_view,
                                                base::Time) const override {
    if (fail) return base::Error::New("access: register is unreadable");
    return list;
  }
  std::vector<Entitlement> list;
  // Read on each call, so a test can make the source fail after it has been wired into a gateway.
  bool fail = false;
};

// Adds retired versions and a finished work item to the shared fixture, so the refusals about them
// have something to meet.
class AccessPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // crm then has a live 1.0.0 and a retired 0.9.0: an unpinned ask resolves to the first, and a
    // pin on the second is refused.
    types::Capability old = testing::Crm();
    old.version = "0.9.0";
    ASSERT_TRUE(fx_.env.capabilities->Register(old));
    ASSERT_TRUE(fx_.env.capabilities->Retire("crm", "0.9.0"));
    // The only version of this capability is retired, so even an unpinned ask finds nothing. It is
    // a copy of Report, which is why the version retired below is 2.0.0.
    types::Capability gone = testing::Report();
    gone.capability_id = "gone";
    ASSERT_TRUE(fx_.env.capabilities->Register(gone));
    ASSERT_TRUE(fx_.env.capabilities->Retire("gone", "2.0.0"));
    // PutWork takes the item through open to completed, a state in which work can no longer carry
    // a grant.
    fx_.PutWork("w-done", types::WorkState::kCompleted);
  }

  // Plans `body` as a1 on a freshly built gateway.
  Result<AccessPlan> Plan(const AccessRequestBody& body, const Caller& caller = kA1) {
    // Building anew on each call is what makes a change to the fixture's deps between two plans
    // take effect. A gateway kept from before would still use the old ones.
    std::shared_ptr<Gateway> gw = fx_.Build();
    if (gw == nullptr) return base::Error::New("no gateway");
    return gw->BuildAccessRequest(caller, body, fx_.env.clock.Now());
  }

  // The whole message is compared, since callers read it as the reason. A fatal assertion here
  // ends only this helper; the calling test goes on.
  void ExpectRefused(const AccessRequestBody& body, int status, std::string_view reason) {
    Result<AccessPlan> p = Plan(body);
    ASSERT_FALSE(p) << "planned " << p->record.request_id;
    EXPECT_EQ(p.error().Message(), reason);
    EXPECT_EQ(StatusOf(p.error()), status);
  }

  AccessEnv fx_;
};

TEST_F(AccessPlanTest, PlansTheRecordFromTheBodyAndTheRegistration) {
  // The string fields below are padded with blanks or a newline, and the expectations hold the
  // bare values, which shows that each one is trimmed.
  AccessRequestBody body = CrmBody();
  body.capability = " crm ";
  body.resource_id = " crm-db ";
  body.surface_resource_id = " srf-1 ";
  body.work_id = " w1 ";
  body.justification = "  stale accounts\n";
  body.budget_usd = 25;
  Result<AccessPlan> p = Plan(body);
  ASSERT_TRUE(p) << p.error().Message();
  const access::Request& r = p->record;
  // Only the prefix can be checked, because the rest of the id is new for each plan.
  EXPECT_THAT(r.request_id, StartsWith("acc_"));
  EXPECT_EQ(r.tenant_id, "t1");
  EXPECT_EQ(r.actor_id, "a1");
  EXPECT_EQ(r.capability, "crm");
  EXPECT_THAT(r.actions.vector(), ElementsAre(Action::kWrite));
  EXPECT_EQ(r.resource_id, "crm-db");
  EXPECT_EQ(r.data_class, types::DataClassification::kInternal);
  EXPECT_EQ(r.tier, RiskTier::kR2);
  EXPECT_EQ(r.surface_resource_id, "srf-1");
  EXPECT_EQ(r.budget_usd, 25);
  // The body's 3600 seconds come out as one hour.
  EXPECT_EQ(r.ttl, Duration::kHour);
  // The body names no duration, and such a request is planned as just-in-time.
  EXPECT_EQ(r.duration, types::AccessDuration::kJustInTime);
  EXPECT_EQ(r.work_id, "w1");
  EXPECT_EQ(r.justification, "stale accounts");
  EXPECT_EQ(p->approval_policy_id, "");

  // Naming no resource plans the registered one, as naming it does.
  body.resource_id = "";
  Result<AccessPlan> unnamed = Plan(body);
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(unnamed->record.resource_id, "crm-db");
}

TEST_F(AccessPlanTest, RefusalsOfTheTarget) {
  // One byte over the bound of 128, so a limit that is off by one would let it through.
  const std::string long_id(129, 'c');
  struct Case {
    std::string name;
    // Applied to a fresh, valid body, so a refusal stems from what the case changes and not from
    // an earlier case.
    std::function<void(AccessRequestBody&)> change;
    int status;
    std::string reason;
  };
  // Some cases break more than one rule, so the expected reasons also pin the order of the checks
  // in ResolveAccessTarget.
  const std::vector<Case> cases = {
      {"no tier asks for R0", [](AccessRequestBody& b) { b.tier = {}; }, 400,
       "the action \"write\" has a minimum tier of R2 and the requested tier is R0; a tier below "
       "the minimum tier for that action cannot authorise it"},
      {"write and delete at R2 name delete",
       [](AccessRequestBody& b) {
         // tickets is registered at R3 as well, so R2 fails both tier checks. The expected reason
         // names delete, which shows that the action's minimum is checked before the registered
         // tier.
         b.capability = "tickets";
         b.actions = base::List<std::string>{"write", "delete"};
       },
       400,
       "the action \"delete\" has a minimum tier of R3 and the requested tier is R2; a tier "
       "below the minimum tier for that action cannot authorise it"},
      {"a tier under the registered one",
       [](AccessRequestBody& b) {
         // Reading is allowed at R1, so this body gets past the action's minimum and reaches the
         // check against the registered R2.
         b.actions = base::List<std::string>{"read"};
         b.tier = Tier("1");
       },
       400,
       "capability \"crm\" is registered at R2 and the requested tier is R1; an entitlement "
       "below the registered tier could never authorise the capability"},
      {"an unreadable tier", [](AccessRequestBody& b) { b.tier = Tier("\"r2\""); }, 400,
       "types: invalid risk tier \"r2\""},
      {"a tier out of range", [](AccessRequestBody& b) { b.tier = Tier("5"); }, 400,
       "gateway: tier 5 is out of range"},
      {"another resource", [](AccessRequestBody& b) { b.resource_id = "hr-db"; }, 400,
       "capability \"crm\" is registered against resource \"crm-db\" and the request names "
       "\"hr-db\"; a permission whose object is not the registered one cannot be checked"},
      {"another data class", [](AccessRequestBody& b) { b.data_class = "PII"; }, 400,
       "capability \"crm\" is registered for internal data and the request names pii; the class "
       "an entitlement covers is the class the capability touches"},
      {"an unknown data class", [](AccessRequestBody& b) { b.data_class = "secret"; }, 400,
       "unknown data class \"secret\" (want public, internal, pii, phi or financial)"},
      {"no capability", [](AccessRequestBody& b) { b.capability = "  "; }, 400,
       "a capability id is required; an access request must name what it is asking for"},
      {"a capability id over 128 bytes", [&](AccessRequestBody& b) { b.capability = long_id; }, 400,
       "gateway: invalid action request: capability is 129 bytes, the bound is 128"},
      {"an unregistered capability", [](AccessRequestBody& b) { b.capability = "nope"; }, 400,
       "capability \"nope\" is not registered, so there is nothing to request"},
      {"a retired pin", [](AccessRequestBody& b) { b.capability = "crm@0.9.0"; }, 400,
       "capability \"crm\" is not registered at version \"0.9.0\" (or that version is retired), "
       "so there is nothing to request"},
      {"every version retired", [](AccessRequestBody& b) { b.capability = "gone"; }, 400,
       "capability \"gone\" is not registered, so there is nothing to request"},
      {"an undeclared action", [](AccessRequestBody& b) { b.actions = {"send"}; }, 400,
       "capability \"crm\" does not declare the action \"send\"; it declares read, write, update"},
      {"a control character in the work id", [](AccessRequestBody& b) { b.work_id = "w\x01"; }, 400,
       "gateway: invalid action request: work_id contains a control character"},
      {"no justification", [](AccessRequestBody& b) { b.justification = " \n"; }, 400,
       "justification is required; an access request is an explicit ask, and a person cannot "
       "approve one that does not say why"},
      {"a carriage return in the justification",
       [](AccessRequestBody& b) { b.justification = "why\rnot"; }, 400,
       "justification contains a control character"},
      {"a timing refusal", [](AccessRequestBody& b) { b.ttl_seconds = 86401; }, 400,
       "ttl_seconds 86401 exceeds this deployment's maximum entitlement ttl of 24h0m0s; an "
       "entitlement is time-bound, and a permanent widening is a registration change"},
      {"work-bound on a completed item",
       [](AccessRequestBody& b) {
         // The item can be read, so the refusal comes from its state and not from a failed lookup.
         b.duration = "work_bound";
         b.work_id = "w-done";
       },
       400,
       "duration work_bound names work w-done, which is completed; a grant bound to a work that "
       "has ended would authorise nothing the moment it was issued"},
  };
  for (const Case& c : cases) {
    // The assertions sit in a shared helper, so without the trace a failure would not say which
    // case it belongs to.
    SCOPED_TRACE(c.name);
    AccessRequestBody body = CrmBody();
    c.change(body);
    ExpectRefused(body, c.status, c.reason);
  }
}

TEST_F(AccessPlanTest, DataClassInAnyCaseMatchesTheRegistration) {
  AccessRequestBody body = CrmBody();
  // Blanks and capitals are both accepted when the class is parsed; the comparison with the
  // registration is made on the parsed value.
  body.data_class = " Internal ";
  Result<AccessPlan> p = Plan(body);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->record.data_class, types::DataClassification::kInternal);
}

TEST_F(AccessPlanTest, WorkBoundNeedsAReadableLiveWorkItem) {
  AccessRequestBody body = CrmBody();
  body.duration = "work_bound";
  // An empty work id is legal in other requests. Here it gets as far as the work store and fails
  // there.
  body.work_id = "";
  Result<AccessPlan> unnamed = Plan(body);
  ASSERT_FALSE(unnamed);
  // Only the start is compared, because the text after the colon comes from the work store.
  EXPECT_THAT(unnamed.error().Message(),
              StartsWith("duration work_bound names work , which cannot be read: "));
  EXPECT_EQ(StatusOf(unnamed.error()), 400);

  body.work_id = "w1";
  EXPECT_TRUE(Plan(body));

  // The same body was planned a moment ago, so the missing store is the one difference. The change
  // reaches the gateway because ExpectRefused plans on a new build.
  fx_.env.deps.work = nullptr;
  ExpectRefused(body, 503,
                "duration work_bound requires the deployment's work record, and this gateway "
                "wires none, so a grant could not be shown to end with its work");
}

TEST_F(AccessPlanTest, StandingMustBeNarrowerThanJustInTime) {
  AccessRequestBody body = CrmBody();
  body.duration = "standing";
  // This request carries no ttl; its time limit is the review period, which comes out as 90 days
  // below.
  body.ttl_seconds = 0;
  // All three registered actions at R4 without a budget equal the ceiling that CheckAccessBounds
  // sets, and equal is not narrower.
  body.actions = base::List<std::string>{"read", "write", "update"};
  body.tier = Tier("\"R4\"");
  Result<AccessPlan> broad = Plan(body);
  ASSERT_FALSE(broad);
  EXPECT_EQ(StatusOf(broad.error()), 400);
  EXPECT_THAT(broad.error().Message(),
              HasSubstr("is not narrower than what just-in-time access may grant on demand for "
                        "capability \"crm\""));

  // One tier below the ceiling is enough, with the actions unchanged.
  body.tier = Tier("\"R3\"");
  Result<AccessPlan> lower = Plan(body);
  ASSERT_TRUE(lower) << lower.error().Message();
  EXPECT_EQ(lower->record.review_ttl, Duration::kHour * 24 * 90);

  // Back at R4, the budget is now the only point on which the request is narrower than the
  // ceiling.
  body.tier = Tier("\"R4\"");
  body.budget_usd = 5;
  EXPECT_TRUE(Plan(body));
}

TEST_F(AccessPlanTest, HeldRegisteredScopeIsRefusedWith409) {
  types::Scope scope;
  scope.capability = "crm";
  scope.max_tier = RiskTier::kR3;
  // The scope allows more than CrmBody asks for, R3 against R2 and read besides write, so the
  // request is covered without being an exact match.
  scope.actions = base::List<Action>{Action::kRead, Action::kWrite};
  types::ActorRef a3 = directory::testing::SponsoredAgent("a3", "p1");
  // Gives a3, whom the fixture registered without this scope, authority of its own that does not
  // come from an entitlement.
  ASSERT_TRUE(fx_.env.directory->UpsertActor(a3, std::vector<types::Scope>{scope}));
  const Caller caller{"t1", "a3", ""};

  Result<AccessPlan> held = Plan(CrmBody(), caller);
  ASSERT_FALSE(held);
  EXPECT_EQ(StatusOf(held.error()), 409);
  // The message lists the actions asked for but the tier held, hence write alone next to R3.
  EXPECT_EQ(held.error().Message(),
            "actor \"a3\" already holds capability \"crm\" with actions (write) at up to R3 for "
            "at least 1h0m0s; an access request asks for a permission the actor does not hold");

  // Not over a held cap: an action the scope does not list, or a budget
  // above the scope's spend cap, is still asked for.
  AccessRequestBody wider = CrmBody();
  // The tier would suffice, but update is not among the scope's actions, and one uncovered action
  // is enough to make the request worth asking.
  wider.actions = base::List<std::string>{"update"};
  EXPECT_TRUE(Plan(wider, caller));
  // The scope is registered again with a cap of 10, so the budget of 20 below goes past it while
  // the actions and tier stay covered.
  scope.spend_cap_usd = 10;
  ASSERT_TRUE(fx_.env.directory->UpsertActor(a3, std::vector<types::Scope>{scope}));
  AccessRequestBody over_cap = CrmBody();
  over_cap.budget_usd = 20;
  EXPECT_TRUE(Plan(over_cap, caller));
}

TEST_F(AccessPlanTest, HeldEntitlementCoversOnlyWithinItsExpiry) {
  auto ents = std::make_shared<FixedEntitlements>();
  Entitlement e;
  e.capability = "crm";
  e.tier = RiskTier::kR3;
  e.request_id = "acc_held";
  // Two hours lie between the two asks of this test: the body's one hour ends before the expiry
  // and the three hours end after it.
  e.expires_at = fx_.env.clock.Now().Add(Duration::kHour * 2);
  // The scope lists no actions and still covers write, as the 409 below shows.
  e.scope.capability = "crm";
  e.scope.max_tier = RiskTier::kR3;
  ents->list = {e};
  std::shared_ptr<Gateway> gw = fx_.Build();
  // The source is set on this one gateway. The test therefore calls it directly and not through
  // Plan, which would build another without these entitlements.
  GatewayTestAccess::SetEntitlements(*gw, ents);

  Result<AccessPlan> covered = gw->BuildAccessRequest(kA1, CrmBody(), fx_.env.clock.Now());
  ASSERT_FALSE(covered);
  EXPECT_EQ(StatusOf(covered.error()), 409);

  AccessRequestBody longer = CrmBody();
  // Three hours outlast the two that are left, so the held entitlement no longer covers the
  // request.
  longer.ttl_seconds = 3 * 3600;
  EXPECT_TRUE(gw->BuildAccessRequest(kA1, longer, fx_.env.clock.Now()));

  // An unreadable source must end in an error. Reading it as an empty list would let an actor ask
  // again for what it already holds.
  ents->fail = true;
  Result<AccessPlan> unread = gw->BuildAccessRequest(kA1, CrmBody(), fx_.env.clock.Now());
  ASSERT_FALSE(unread);
  EXPECT_EQ(StatusOf(unread.error()), 0);  // a store's failure: 503 at the route
  EXPECT_THAT(unread.error().Message(), HasSubstr("access: register is unreadable"));
}

TEST_F(AccessPlanTest, TheCatalogueDecidesWhatIsRequestable) {
  const std::string kPolicy = "ap_0123456789abcdef";
  // The entry names an approval policy that the policy set does not hold yet, which is the first
  // state under test.
  fx_.UseCatalogue({
      {.tenant_id = "t1",
       .capability_id = "crm",
       .version = "1.0.0",
       .requestable = true,
       .approval_policy = kPolicy},
  });
  std::shared_ptr<Gateway> gw = fx_.Build();

  // The ask is unpinned and the entry is for 1.0.0, so this also goes through the latest
  // registered version.
  Result<RequestedCapability> not_held = gw->RequestableCapability("t1", "crm", "");
  ASSERT_FALSE(not_held);
  EXPECT_EQ(StatusOf(not_held.error()), 503);
  EXPECT_EQ(not_held.error().Message(),
            "the catalogue registration for capability \"crm\" names approval policy "
            "\"ap_0123456789abcdef\", which this deployment does not hold, so a request for it "
            "could never be decided");

  // The policy set is shared with the gateway already built, so the addition counts at once and
  // needs no new build.
  ASSERT_TRUE(fx_.policies->Add(kPolicy, testing::TwoPersons()));
  Result<RequestedCapability> held = gw->RequestableCapability("t1", "crm", "1.0.0");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->capability.version, "1.0.0");
  EXPECT_EQ(held->approval_policy_id, kPolicy);

  // Registered, but tenant t2 publishes nothing.
  Result<RequestedCapability> unpublished = gw->RequestableCapability("t2", "crm", "");
  // Capabilities are registered for the whole deployment but published per tenant. The id is
  // therefore known, and the answer is 403 and not the 400 of an unregistered one.
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(StatusOf(unpublished.error()), 403);
  EXPECT_EQ(unpublished.error().Message(),
            "capability \"crm\" version \"1.0.0\" is registered but is not on the requestable "
            "catalogue of tenant \"t2\", so it may not be asked for; GET /v1/catalogue lists the "
            "capabilities and versions this deployment publishes as requestable, and a request "
            "may pin one with capability@version");

  // Without a catalogue every registered capability is requestable.
  fx_.env.deps.catalogue = nullptr;
  // The gateway from above keeps its catalogue, so dropping it from the deps needs a new build.
  Result<RequestedCapability> open = fx_.Build()->RequestableCapability("t2", "crm", "");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(open->approval_policy_id, "");
}

TEST_F(AccessPlanTest, ARegistrationWithoutVersionOffersTheLatest) {
  // The entry leaves its version empty, so an unpinned ask matches it directly, and the capability
  // handed back is the latest live one, 1.0.0.
  fx_.UseCatalogue({{.tenant_id = "t1", .capability_id = "crm", .requestable = true}});
  std::shared_ptr<Gateway> gw = fx_.Build();
  Result<RequestedCapability> latest = gw->RequestableCapability("t1", "crm", "");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->capability.version, "1.0.0");
  // A pin names a version the registration does not list.
  Result<RequestedCapability> pinned = gw->RequestableCapability("t1", "crm", "1.0.0");
  // Refused although 1.0.0 is the very version the unpinned ask received: the pin is compared with
  // the entry's empty version.
  ASSERT_FALSE(pinned);
  EXPECT_EQ(StatusOf(pinned.error()), 403);
}

// --- raising

class AccessRaiseTest : public AccessPlanTest {
 protected:
  // Plans and raises on the same gateway. An error of either step comes back the same way, so a
  // test that cares which step refused has to look at the message.
  Result<access::Request> Raise(const AccessRequestBody& body, const Caller& caller = kA1) {
    std::shared_ptr<Gateway> gw = fx_.Build();
    Result<AccessPlan> p = gw->BuildAccessRequest(caller, body, fx_.env.clock.Now());
    if (!p) return std::move(p).error();
    return gw->RaiseAccessRecord(caller, *std::move(p));
  }
};

TEST_F(AccessRaiseTest, RaisesTheGoverningApprovalThenTheRecord) {
  // The body names work w1, whose sponsor p1 ends up on the approval.
  Result<access::Request> r = Raise(CrmBody());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->state, access::State::kPending);
  ASSERT_FALSE(r->approval_id.empty());

  Result<types::Approval> a = fx_.approvals->Get("t1", r->approval_id);
  ASSERT_TRUE(a) << a.error().Message();
  // The intent id is built from the request id, which ties the approval to its request from that
  // side; approval_id is the link the other way.
  EXPECT_EQ(a->intent_id, "access:" + r->request_id);
  // The returned record has its approval id by now, while the digest was taken before that was
  // set. Equality shows that the id does not enter the digest.
  EXPECT_EQ(a->payload_hash, access::ShownDigest(*r));
  EXPECT_EQ(a->bundle_hash, fx_.env.deps.policy->BundleHash());
  EXPECT_EQ(a->engine_version, "tevu-policy/1");
  EXPECT_EQ(a->work_id, "w1");
  EXPECT_EQ(a->requester, "a1");
  // a1's own sponsor, read from the directory. The work item's sponsor further down happens to be
  // the same person but comes from the work store.
  EXPECT_EQ(a->requester_sponsor, "p1");
  EXPECT_EQ(a->requester_model, "m1");
  EXPECT_EQ(a->sponsor, "p1");  // the work item's
  EXPECT_EQ(a->state, types::ApprovalState::kPending);
  EXPECT_EQ(a->expires_at, fx_.env.clock.Now().Add(Duration::kHour * 24));
  // With one hop only the direct manager is sealed, although p1 in turn reports to p2.
  EXPECT_THAT(types::IDs(a->requester_managers), ElementsAre("p1"));
  EXPECT_EQ(a->action, "");

  // Read back from the register, to show that the approval id was stored and not just set on the
  // returned copy.
  Result<access::Request> stored = fx_.access->Get("t1", r->request_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->approval_id, r->approval_id);
}

TEST_F(AccessRaiseTest, ANamedApproverIsSealedAlone) {
  // a5 is answered for by p1 and has p2 as its approver: the request is
  // raised for p2, the one person the sealing chose.
  types::ActorRef a5 = directory::testing::Agent(
      "a5", {directory::testing::Accountable("p1", true), directory::testing::Approver("p2")});
  // a5 is not part of the fixture's directory, so it has to be registered before it can ask.
  ASSERT_TRUE(fx_.env.directory->UpsertActor(a5, {}));
  Result<access::Request> r = Raise(CrmBody(), Caller{"t1", "a5", ""});
  ASSERT_TRUE(r) << r.error().Message();
  Result<types::Approval> a = fx_.approvals->Get("t1", r->approval_id);
  ASSERT_TRUE(a) << a.error().Message();
  // Asserted before the lines below index into the set.
  ASSERT_EQ(a->requester_managers.size(), 1u);
  EXPECT_EQ(a->requester_managers[0].actor_id, "p2");
  EXPECT_EQ(a->requester_managers[0].role, types::ManagerRole::kApprover);
}

TEST_F(AccessRaiseTest, TeamWideRequests) {
  // The roster is needed before the first case; without the team each named request would be
  // refused as unknown to the tenant.
  fx_.AddTeam();
  struct Case {
    std::string name;
    std::string caller;
    std::string team;
    int status;  // 0: raised
    std::string reason;
  };
  // The cases separate the right to raise from membership: a2 is a member and is refused, while p1
  // is not listed as a member and may raise as the manager.
  const std::vector<Case> cases = {
      {"the named lead", "a1", " tm ", 0, ""},
      {"a member who is not the lead", "a2", "tm", 403,
       "actor \"a2\" may not ask for team \"tm\"; only the named lead (or the team manager) may "
       "raise a team-wide grant"},
      {"the team manager", "p1", "tm", 0, ""},
      {"an outsider", "a3", "tm", 403,
       "actor \"a3\" may not ask for team \"tm\"; only the named lead (or the team manager) may "
       "raise a team-wide grant"},
      {"a team the tenant does not hold", "a1", "other", 400,
       "team \"other\" is not in this tenant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRequestBody body = CrmBody();
    body.team_id = c.team;
    Result<access::Request> r = Raise(body, Caller{"t1", c.caller, ""});
    // The refusals come from RaiseAccessRecord and not from planning, which copies the team id
    // without looking it up.
    if (c.status != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.reason);
      EXPECT_EQ(StatusOf(r.error()), c.status);
      // A refused case has no record, so the checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The first case asks for " tm " with blanks; the record holds the roster's id.
    EXPECT_EQ(r->team_id, "tm");
    // The members are those of the roster whoever raises the request, so p1 raising it as manager
    // is not added.
    EXPECT_THAT(r->team_members.vector(), ElementsAre("a1", "a2"));
    // The shown digest covers the members the approver is shown.
    Result<types::Approval> a = fx_.approvals->Get("t1", r->approval_id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload_hash, access::ShownDigest(*r));
  }
}

TEST_F(AccessRaiseTest, TeamNamedWithoutARosterWritesNothing) {
  // The wrapper holds the same actors, so planning succeeds and the missing roster is what stops
  // the raise.
  fx_.env.deps.directory = std::make_shared<NoTeams>(fx_.env.directory);
  AccessRequestBody body = CrmBody();
  body.team_id = "tm";
  Result<access::Request> r = Raise(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), 400);
  EXPECT_EQ(r.error().Message(),
            "team_id \"tm\" was named and this deployment has no agent-team roster");
  // The team is applied before the approval is requested, so the refusal leaves no approval
  // waiting for a request that does not exist.
  fx_.ExpectNothingWritten();
}

TEST_F(AccessRaiseTest, TwoHopsNeedASkipLevelPerson) {
  // With two hops in the entry, the sealed set must hold two persons before anything is raised.
  fx_.UseCatalogue({{.tenant_id = "t1",
                     .capability_id = "crm",
                     .version = "1.0.0",
                     .requestable = true,
                     .hops = 2}});
  // a4's sponsor p3 reports to nobody: one manager only.
  Result<access::Request> one = Raise(CrmBody(), Caller{"t1", "a4", ""});
  ASSERT_FALSE(one);
  EXPECT_EQ(StatusOf(one.error()), 403);
  EXPECT_EQ(one.error().Message(),
            "capability \"crm\" is registered with two-hop approval and no skip-level named "
            "person (ReportsTo) is reachable, so the request was not raised");
  // This has to stand before the successful raise below, which writes to both registers.
  fx_.ExpectNothingWritten();

  // a1's sponsor p1 reports to p2: both are sealed onto the approval.
  Result<access::Request> two = Raise(CrmBody());
  ASSERT_TRUE(two) << two.error().Message();
  Result<types::Approval> a = fx_.approvals->Get("t1", two->approval_id);
  ASSERT_TRUE(a);
  // The order counts here: the sponsor first, then the person the sponsor reports to.
  EXPECT_THAT(types::IDs(a->requester_managers), ElementsAre("p1", "p2"));

  std::shared_ptr<Gateway> gw = fx_.Build();
  // The method judges the entry it is handed and does not look it up, so the test can build
  // entries by hand.
  const CatalogueEntry two_hop{.tenant_id = "t1", .capability_id = "crm", .hops = 2};
  const CatalogueEntry one_hop{.tenant_id = "t1", .capability_id = "crm", .hops = 1};
  EXPECT_TRUE(gw->CatalogueHopsReachable(kA1, two_hop));
  EXPECT_FALSE(gw->CatalogueHopsReachable(Caller{"t1", "a4", ""}, two_hop));
  // One hop is reachable for a4 too, since only two-hop entries are held against the managers.
  EXPECT_TRUE(gw->CatalogueHopsReachable(Caller{"t1", "a4", ""}, one_hop));
}

TEST_F(AccessRaiseTest, HopsOfAnUnpinnedAskComeFromTheLatestVersion) {
  fx_.UseCatalogue({{.tenant_id = "t1",
                     .capability_id = "crm",
                     .version = "1.0.0",
                     .requestable = true,
                     .hops = 2}});
  std::shared_ptr<Gateway> gw = fx_.Build();
  // AccessHops reads only the tenant and the capability, so a plan filled in by hand will do.
  AccessPlan plan;
  plan.record.tenant_id = "t1";
  plan.record.capability = "crm";
  // An empty version misses the entry for 1.0.0; the second lookup, with the latest version, finds
  // its two hops.
  EXPECT_EQ(gw->AccessHops(plan), 2);
  plan.record.capability = "crm@1.0.0";
  // The pin matches on the first lookup.
  EXPECT_EQ(gw->AccessHops(plan), 2);
  plan.record.capability = "report";
  // report is registered but not in this catalogue, so neither lookup finds an entry and one hop
  // applies.
  EXPECT_EQ(gw->AccessHops(plan), 1);
  fx_.env.deps.catalogue = nullptr;
  plan.record.capability = "crm";
  // With no catalogue there is nothing to look up, and the same capability drops from two hops to
  // one.
  EXPECT_EQ(fx_.Build()->AccessHops(plan), 1);
}

TEST_F(AccessRaiseTest, ConcurrentRaisesGetTheirOwnIdsAndApprovals) {
  // All the threads share this gateway, so they meet in the same two registers.
  std::shared_ptr<Gateway> gw = fx_.Build();
  constexpr int kThreads = 6;
  // Sized in advance, with each thread writing only its own index, so the threads need no lock
  // between them.
  std::vector<std::string> request_ids(kThreads), approval_ids(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // results below are read only after the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        Result<AccessPlan> p = gw->BuildAccessRequest(kA1, CrmBody(), fx_.env.clock.Now());
        if (!p) {
          // Failures are kept as text and checked on the main thread after the join, so a failing
          // thread reports its reason there.
          failures[i] = p.error().Message();
          return;
        }
        Result<access::Request> r = gw->RaiseAccessRecord(kA1, *std::move(p));
        if (!r) {
          failures[i] = r.error().Message();
          return;
        }
        request_ids[i] = r->request_id;
        approval_ids[i] = r->approval_id;
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // A set drops duplicates, so a size of six means six different ids; an id handed out twice would
  // make it smaller.
  EXPECT_EQ(std::set<std::string>(request_ids.begin(), request_ids.end()).size(), kThreads);
  EXPECT_EQ(std::set<std::string>(approval_ids.begin(), approval_ids.end()).size(), kThreads);
  // This gateway was built on the registers that Reopen closes, so it is let go first.
  gw.reset();

  // Both registers open again from their files, every request and approval
  // in place and still paired.
  fx_.Reopen();
  for (int i = 0; i < kThreads; ++i) {
    Result<access::Request> r = fx_.access->Get("t1", request_ids[i]);
    ASSERT_TRUE(r) << r.error().Message();
    // Each thread's pair is compared by index, which would show an approval attached to another
    // thread's request.
    EXPECT_EQ(r->approval_id, approval_ids[i]);
    Result<types::Approval> a = fx_.approvals->Get("t1", approval_ids[i]);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->intent_id, "access:" + request_ids[i]);
    // The digest is computed from the record as read back from its file, so this also shows that
    // storing it keeps what the digest covers.
    EXPECT_EQ(a->payload_hash, access::ShownDigest(*r));
  }
}

}  // namespace
}  // namespace tevu::gateway
