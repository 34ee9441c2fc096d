/*
 * Checks reach rows against in-memory fakes, then the small text helpers, and finally the human
 * lookup built over a directory. The fixture registers capabilities and one resource but wires no
 * binding, so a test that needs a live path adds it itself. GoogleTest builds a new fixture for
 * each TEST_F, so bindings wired in one test do not reach another.
 */
#include "internal/console/views/reach_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/approval/directory_lookup.h"
#include "internal/console/testing/console_testing.h"
#include "internal/console/views/test_util_test.h"

namespace tevu::console::views {
namespace {

class ReachRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caps.Add({.capability_id = "crm.read", .version = "1", .owner = "old"});
    // Version 2 carries an action, a resource and inline custody, so a scope that names only
    // "crm.read" can show what is filled in from the registration.
    caps.Add({.capability_id = "crm.read",
              .version = "2",
              .actions = {types::Action::kRead},
              .resource_id = "res-1",
              .custody = types::CustodyKind::kInline});
    caps.Add({.capability_id = "obs", .version = "1", .custody = types::CustodyKind::kPassThrough});
    // This entry has neither actions nor a resource, which exercises the fallback texts.
    caps.Add({.capability_id = "bare", .version = "1"});
    // Retiring version 1 leaves 2 as the active version and makes the pin "crm.read@1" resolve to
    // nothing.
    caps.Retire("crm.read", "1");
    resources.Add({.resource_id = "res-1",
                   .tenant_id = "t1",
                   .kind = types::ResourceKind::kBucket,
                   .locator = "s3://b",
                   .owner = "p1"});
  }
  testing::FakeCapabilities caps;
  testing::FakeBindings bindings;
  testing::FakeResources resources;
  // src holds the addresses of the fakes, so a binding wired later in a test body is visible
  // through it.
  Sources src{.capabilities = &caps, .resources = &resources, .bindings = &bindings};
};

TEST_F(ReachRowTest, EnforcementLabels) {
  bindings.Wire("t1", "obs", "1");
  struct Case {
    const char* name;
    std::string declared;
    bool wire_crm;
    std::string label, tone;
  };
  // Order matters here: a binding wired for one case stays for those after it, so "inline without
  // a binding" has to run before the first case that sets wire_crm.
  Case cases[] = {
      {"pass_through with a binding", "obs", false, "observed", "warn"},
      {"pass_through without one", "obs@1", false, "observed", "warn"},
      {"inline without a binding", "crm.read", false, "inventory", "muted"},
      {"inline with a binding", "crm.read", true, "enforced", "ok"},
      {"wildcard", " * ", true, "inventory", "muted"},
      {"blanks are not trimmed for look-up", " crm.read", true, "inventory", "muted"},
  };
  for (const Case& c : cases) {
    // The trace adds the case name to a failure message, since all cases share the same two
    // expectations.
    SCOPED_TRACE(c.name);
    if (c.wire_crm) bindings.Wire("t1", "crm.read", "2");
    ReachRowView row = ReachRow(src, "t1", types::Scope{.capability = c.declared});
    EXPECT_EQ(row.enforcement.label, c.label);
    EXPECT_EQ(row.enforcement.tone, c.tone);
  }
  // Without a binding source nothing is enforced.
  src.bindings = nullptr;
  // The crm.read binding is still wired in the fake at this point, so the label drops from
  // "enforced" to "inventory" purely because the source pointer is null.
  EXPECT_EQ(ReachRow(src, "t1", {.capability = "crm.read"}).enforcement.label, "inventory");
}

TEST_F(ReachRowTest, NotesForWhatDidNotResolve) {
  ReachRowView wildcard = ReachRow(src, "t1", {.capability = "*"});
  EXPECT_EQ(wildcard.version, "every capability this scope matches");
  EXPECT_EQ(wildcard.custody, "no single custody model: this scope matches every capability");
  EXPECT_FALSE(wildcard.known);

  EXPECT_EQ(ReachRow(src, "t1", {.capability = "crm.read@1"}).version_note,
            "the pinned version is not registered, or it has been retired");
  // The scope names only the capability, so version, verbs, resource and data class note below all
  // come from the registration of version 2.
  ReachRowView active = ReachRow(src, "t1", {.capability = "crm.read"});
  EXPECT_TRUE(active.known);
  EXPECT_EQ(active.version, "2");
  EXPECT_EQ(active.verbs, "all declared (observe: read)");
  ASSERT_EQ(active.resources.size(), 1u);
  EXPECT_TRUE(active.resources[0].resolved);
  EXPECT_EQ(active.resource_note,
            "named by the capability registration; the scope does not narrow it");
  EXPECT_EQ(active.data_class_note,
            "the scope narrows no class; the capability is registered for public");
  // With no actions registered, the one action invoke is reported.
  EXPECT_EQ(ReachRow(src, "t1", {.capability = "bare"}).verbs, "all declared (run: invoke)");

  // The id comes from the scope and is not in the inventory; the row is kept and explains itself
  // in its note.
  ReachRowView unknown_res = ReachRow(src, "t1", {.capability = "bare", .resource_ids = {"res-9"}});
  ASSERT_EQ(unknown_res.resources.size(), 1u);
  EXPECT_EQ(unknown_res.resources[0].note, "no resource with this id is registered in this tenant");

  // With no registry the row gets the unwired sentences, not the ones for an unregistered
  // capability.
  Sources none;
  ReachRowView unwired = ReachRow(none, "t1", {.capability = "crm.read"});
  EXPECT_EQ(unwired.version_note,
            "no capability registry is wired to this console, so no version or custody model can "
            "be resolved");
  EXPECT_EQ(unwired.verbs,
            "all declared, but the capability registry is not wired, so the declared actions are "
            "unknown");
  EXPECT_EQ(unwired.spend_cap, "no per-action cap declared");
}

TEST(ReachTextTest, SmallTexts) {
  EXPECT_EQ(CountWord(1, "scope", "scopes"), "1 scope");
  EXPECT_EQ(CountWord(0, "scope", "scopes"), "0 scopes");
  EXPECT_EQ(JoinParts({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinParts({}, ", "), "");
  // Empty parts ahead of the first text add no separator; later ones do.
  EXPECT_EQ(JoinParts({"", "", "a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Usd(12.5), "12.50");
  EXPECT_EQ(ViewCustody("").label, "custody not recorded");
  // Custody texts are compared exactly, so a capital letter or a leading blank is enough to make
  // one unknown.
  EXPECT_FALSE(ViewCustody("Inline").known);
  EXPECT_FALSE(ViewCustody(" inline").known);
  // 9 lies outside the accepted range of 0 to 4.
  EXPECT_EQ(CustodyModelText(static_cast<types::CustodyKind>(9)), "custody unrecognised");
  EXPECT_EQ(DataClassText("pii"), (std::pair<std::string, bool>{"pii", true}));
  EXPECT_EQ(DataClassText("PII"), (std::pair<std::string, bool>{"unrecognised", false}));
}

TEST(HumanLookupFromDirectoryTest, PersonsAndAgents) {
  directory::MemRegistry dir;
  testing::AddPerson(dir, "t1", "p1");
  testing::AddAgent(dir, "t1", "a1", "p1");
  std::unique_ptr<approval::ActorLookup> lookup = approval::HumanLookupFromDirectory(dir);
  EXPECT_TRUE(lookup->IsHuman("t1", "p1"));
  EXPECT_FALSE(lookup->IsHuman("t1", "a1"));
  // An actor that is not in the directory counts as not human instead of causing an error.
  EXPECT_FALSE(lookup->IsHuman("t1", "nobody"));
  // The same id under another tenant is not found, so the lookup is bound to the tenant.
  EXPECT_FALSE(lookup->IsHuman("t2", "p1"));

  auto [agent, found] = lookup->LookupActor("t1", "a1");
  ASSERT_TRUE(found);
  EXPECT_EQ(agent.sponsor, "p1");
  // The person passed to AddAgent shows up both as the agent's sponsor and as its single manager.
  ASSERT_EQ(agent.managers.size(), 1u);
  EXPECT_EQ(agent.managers[0].actor_id, "p1");
  EXPECT_FALSE(lookup->LookupActor("t1", "nobody").second);
}

}  // namespace
}  // namespace tevu::console::views
