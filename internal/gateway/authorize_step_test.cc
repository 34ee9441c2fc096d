// The authority step: effective authority, the action, the registered
// resource and data class, and the parent intent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/decision.h"
#include "internal/gateway/steps_fixture_test.h"
#include "internal/resource/resource.h"

namespace tevu::gateway {
namespace {

using steps_testing::Cap;
using steps_testing::ScopeFor;
using types::Action;
using types::DataClassification;

// The action list as the refusal message prints it. Both the words and their order are compared,
// so a change to the gateway's vocabulary has to be matched here.
const char kVocabulary[] =
    "read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, share, "
    "transfer";

// Gives the gateway under test a real in-memory resource registry on top of the shared step
// environment. The two helpers reduce a check to something a table can compare: Permission to a
// message and Decide to a verdict.
class AuthorizeStepTest : public steps_testing::StepTest {
 protected:
  // Registers r1, r2 and r3 under tenant t1. The id r9 is left out, since a later case needs a
  // resource that the tenant has not registered.
  void SetUp() override {
    // release() gives up the first owner's hold and the shared_ptr takes it over, so the registry
    // is freed once, with its last shared owner.
    resources_ = std::shared_ptr<resource::Registry>(resource::NewMemRegistry().release());
    for (const char* id : {"r1", "r2", "r3"}) {
      types::Resource r;
      r.resource_id = id;
      r.tenant_id = "t1";
      r.locator = std::string("s3://bucket/") + id;
      r.owner = "ops@example.com";
      ASSERT_TRUE(resources_->Register(r).has_value());
    }
    // The environment shares this registry rather than a copy, and a test can still clear the
    // pointer to run without one.
    env_.deps.resources = resources_;
  }

  // The permission check of `action` on `c` under `scope`.
  std::string Permission(const types::Capability& c, const types::Scope& scope, std::string action,
                         Action* resolved = nullptr) {
    // An empty return string means the check passed; otherwise it is the full refusal text. The
    // request is built from the capability's own id, so the table needs to vary just the action.
    ActionRequest req = Req(c.capability_id);
    req.action = std::move(action);
    DecisionFacts facts;
    base::Result<void> r = Gw()->CheckPermission(req, c, scope, facts);
    // Copied before the result is looked at, so a refused case also shows which action the check
    // had recorded by then.
    if (resolved != nullptr) *resolved = facts.action;
    return r ? std::string() : r.error().Message();
  }

  // Capability resolution then authority, as the pipeline runs them.
  StepVerdict Decide(DecisionRun& run) {
    // A verdict that does not continue is returned as it is and the authority step is not run.
    // Both steps work on the same run, which carries what the first one resolved into the second.
    StepVerdict v = Gw()->DecideResolveCapability(run);
    if (!v.Continues()) return v;
    return Gw()->DecideAuthorize(run);
  }

  std::shared_ptr<resource::Registry> resources_;
};

// Each case checks two things, the message and the action left in the facts. They are independent:
// "write" under the reader scope is refused yet recorded as kWrite, while the unknown word
// "writes" is refused and leaves kUnspecified.
TEST_F(AuthorizeStepTest, ResolvesTheAction) {
  types::Capability bare = Cap("bare", "1.0.0");
  types::Capability doc = Cap("doc", "1.0.0");
  doc.actions = {Action::kRead, Action::kWrite};
  // This scope lists no actions, and the cases below show that an empty list does not restrict:
  // "write" passes under it, but is refused under the reader scope.
  const types::Scope any = ScopeFor("doc");
  types::Scope reader = ScopeFor("doc");
  reader.actions = {Action::kRead};
  struct Case {
    const types::Capability* cap;
    const types::Scope* scope;
    std::string action;
    std::string want;
    Action resolved;
  } cases[] = {
      // No registered action behaves as the single action "invoke".
      {&bare, &any, "", "", Action::kInvoke},
      {&bare, &any, "read",
       "capability \"bare\" does not declare the action \"read\"; it declares "
       "invoke",
       Action::kRead},
      {&doc, &any, "", "name an action: capability \"doc\" declares 2 actions (read, write)",
       Action::kUnspecified},
      {&doc, &any, "write", "", Action::kWrite},
      {&doc, &any, "writes",
       std::string("\"writes\" is not an action TEVU defines (want one of ") + kVocabulary + ")",
       Action::kUnspecified},
      {&doc, &reader, "read", "", Action::kRead},
      {&doc, &reader, "write",
       "the scope for capability \"doc\" does not allow the action \"write\"; it allows read",
       Action::kWrite},
  };
  // The action is reset for each case, so a value recorded by an earlier one cannot satisfy a
  // later check. Permission must run before the second expectation, because it fills the variable
  // that one reads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap->capability_id + " " + c.action);
    Action resolved = Action::kUnspecified;
    EXPECT_EQ(Permission(*c.cap, *c.scope, c.action, &resolved), c.want);
    EXPECT_EQ(resolved, c.resolved);
  }
}

// Covers resource and data class together, as one call checks both. The cases differ in the
// capability and the scope, while the request stays the same.
TEST_F(AuthorizeStepTest, ChecksTheRegisteredResourceAndDataClass) {
  auto with = [](std::string resource, DataClassification dc = DataClassification::kPublic) {
    types::Capability c = Cap("doc", "1.0.0");
    c.resource_id = std::move(resource);
    c.data_class = dc;
    return c;
  };
  // With r1 and r2 allowed, r3 separates the two kinds of refusal: it is registered but outside
  // the scope, whereas r9 is not registered at all.
  types::Scope two = ScopeFor("doc");
  two.resource_ids = {"r1", "r2"};
  types::Scope classes = ScopeFor("doc");
  classes.data_classes = {DataClassification::kPublic, DataClassification::kInternal};
  // No resource or data class is listed here, so a capability that names no resource passes. The
  // same capability is refused under the scope that lists r1 and r2.
  const types::Scope open = ScopeFor("doc");
  struct Case {
    types::Capability cap;
    const types::Scope* scope;
    std::string want;
  } cases[] = {
      {with(""), &open, ""},
      {with("r1"), &two, ""},
      // An unregistered resource is refused before the scope is consulted.
      {with("r9"), &two,
       "capability \"doc\" names resource \"r9\", which tenant \"t1\" has not registered; a "
       "capability with an unknown resource is refused rather than guessed"},
      {with(""), &two,
       "the scope for capability \"doc\" restricts this actor to resources (r1, r2) and the "
       "capability names none, so the resource this action touches cannot be checked"},
      {with("r3"), &two,
       "the scope for capability \"doc\" does not allow resource \"r3\"; it allows (r1, r2)"},
      {with("", DataClassification::kInternal), &classes, ""},
      {with("", DataClassification::kPII), &classes,
       "the scope for capability \"doc\" does not allow data class \"pii\"; it allows (public, "
       "internal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<void> r = Gw()->CheckResource(Req("doc"), c.cap, *c.scope);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want);
  }
}

// Runs the same check twice without a registry. A capability that names no resource has nothing to
// look up and passes; once it names r1, the lookup is impossible and the check refuses.
TEST_F(AuthorizeStepTest, NoResourceRegistryRefusesOnlyANamedResource) {
  // Cleared before this test's first Gw() call. SetUp did register r1, so the refusal below comes
  // from the absent registry and not from an unknown id.
  env_.deps.resources = nullptr;
  types::Capability c = Cap("doc", "1.0.0");
  EXPECT_TRUE(Gw()->CheckResource(Req("doc"), c, ScopeFor("doc")).has_value());
  c.resource_id = "r1";
  base::Result<void> r = Gw()->CheckResource(Req("doc"), c, ScopeFor("doc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "capability \"doc\" names resource \"r1\" and this deployment wires no resource "
            "registry; the resource a decision records must come from a registration, never a "
            "guess");
}

// Two intents are sealed in one journal, one for t1 and one for t2. The foreign intent must be
// refused in the same words as an id that was never recorded, so the answer does not reveal that
// another tenant holds it.
TEST_F(AuthorizeStepTest, ParentIntentMustBeThisTenants) {
  for (const auto& [id, tenant] : {std::pair{"int_mine", "t1"}, std::pair{"int_theirs", "t2"}}) {
    journal::AuditRecord rec;
    rec.intent.intent_id = id;
    rec.intent.tenant_id = tenant;
    rec.intent.actor_id = "a1";
    rec.intent.capability = "doc";
    rec.decision.allowed = true;
    rec.policy_bundle_id = "pb_1";
    rec.sealed_at = env_.clock.Now();
    ASSERT_TRUE(env_.journal->Record(rec).has_value());
    ASSERT_TRUE(env_.journal->Seal(id).has_value());
  }
  // One builder serves both refused cases, which holds their wording equal apart from the id.
  const auto refusal = [](const std::string& id) {
    return "parent_intent_id \"" + id +
           "\" names an intent this journal does not hold; a link to a record that does not "
           "exist is refused rather than recorded";
  };
  struct Case {
    std::string parent;
    std::string want;
    std::string recorded;
  } cases[] = {
      {"", "", ""},
      {"int_mine", "", "int_mine"},
      {"int_theirs", refusal("int_theirs"), ""},
      {"int_nowhere", refusal("int_nowhere"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    ActionRequest req = Req("doc");
    req.parent_intent_id = c.parent;
    DecisionFacts facts;
    base::Result<void> r = Gw()->ResolveParentIntent(req, facts);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want);
    // A refused parent must leave the facts empty, so that a decision cannot carry a link that was
    // turned down.
    EXPECT_EQ(facts.parent_intent_id, c.recorded);
  }
}

// Follows an allowed request through both steps. A scope that requires dual approval does not stop
// the run here; the flag has to survive in run.scope, and the chosen action in the facts.
TEST_F(AuthorizeStepTest, AuthorityKeepsTheScopeAndTheAction) {
  types::Capability doc = Cap("doc", "1.0.0");
  doc.actions = {Action::kRead, Action::kWrite};
  doc.risk_tier = types::RiskTier::kR2;
  Register(doc);
  types::Scope s = ScopeFor("doc");
  s.requires_dual = true;
  Agent({s});
  ActionRequest req = Req("doc");
  req.action = "write";
  DecisionRun run = Run(req);
  ASSERT_TRUE(Decide(run).Continues());
  EXPECT_TRUE(run.scope.requires_dual);
  EXPECT_EQ(run.facts.action, Action::kWrite);
}

// Two refusals by the authority step: one from the scope's spend cap, one from entitlements that
// cannot be read.
TEST_F(AuthorizeStepTest, AuthorityRefusals) {
  types::Capability doc = Cap("doc", "1.0.0");
  doc.actions = {Action::kRead};
  doc.cost_ceiling_usd = 40;
  Register(doc);
  types::Scope capped = ScopeFor("doc");
  capped.spend_cap_usd = 10;
  Agent({capped});
  // The ceiling is the amount at risk: it, not the declared 1.00, meets the
  // scope's spend cap.
  ActionRequest req = Req("doc");
  // The declared amount of 1 would fit under the cap of 10, while the ceiling of 40 would not. A
  // refusal therefore shows that the ceiling was the amount compared.
  req.amount_usd = 1;
  DecisionRun run = Run(req);
  // Asking the directory directly with the amount 40 yields the expected text, so the test
  // requires the step to pass the directory's reason on unchanged without repeating its wording.
  base::Result<types::Scope> direct =
      dir_->Authorize("t1", "a1", "doc@1.0.0", types::RiskTier::kR0, 40);
  ASSERT_FALSE(direct.has_value());
  StepVerdict v = Decide(run);
  EXPECT_TRUE(v.Refused());
  EXPECT_EQ(v.reason, direct.error().Message());
  // The capability declares one action, read, yet none is recorded: the refusal comes before the
  // action is resolved.
  EXPECT_EQ(run.facts.action, Action::kUnspecified);

  // Unreadable entitlements refuse even what the scopes alone allow.
  Agent({ScopeFor("doc")});
  ents_ = std::make_shared<steps_testing::FakeEntitlements>();
  gw_ = nullptr;
  DecisionRun again = Run(Req("doc"));
  ASSERT_TRUE(Gw()->DecideResolveCapability(again).Continues());
  // The failure is switched on after the capability step has continued, so the refusal can only
  // come from the authority step.
  ents_->fail = true;
  StepVerdict closed = Gw()->DecideAuthorize(again);
  EXPECT_EQ(closed.reason,
            "the actor's entitlements could not be read (access: register is unreadable), so the "
            "effective authority cannot be computed; failing closed rather than authorizing on "
            "the registered scopes alone");
}

}  // namespace
}  // namespace tevu::gateway
