/*
 * Checks the entitlement and pending-request rows against in-memory fakes. The fixture registers
 * and wires one capability version for one tenant; each test then starts from a grant that is live
 * at a fixed time and changes just the fields it is about. Notes and error messages are compared
 * word for word, so rewording one in the row code means changing it here too.
 */
#include "internal/console/views/entitlement_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/console/testing/console_testing.h"

namespace tevu::console::views {
namespace {

using ::testing::ElementsAre;

// A fixed instant, passed in as `now`, keeps expiry and ordering independent of the real clock.
const base::Time kNow = *base::Time::Parse(base::kRFC3339Nano, "2026-03-01T10:00:00Z");
const base::Duration kDay = base::Duration::kHour * 24;

// The baseline is live: it expires a day after kNow and allows one action. The spaces around the
// granting principal are deliberate and let a test see them trimmed; budget, resource, duration
// and review are left unset.
access::Entitlement Held(std::string capability) {
  access::Entitlement e;
  e.tenant_id = "t1";
  e.actor_id = "a1";
  e.request_id = "r1";
  e.capability = std::move(capability);
  e.actions = base::List<types::Action>{types::Action::kRead};
  e.granted_by = " p1 ";
  e.expires_at = kNow.Add(kDay);
  return e;
}

class EntitlementRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::Capability c{
        .capability_id = "crm.read", .version = "2", .custody = types::CustodyKind::kInline};
    c.kind = types::CapabilityKind::kSkill;
    caps.Add(c);
    // The binding names the same tenant, id and version as the registered capability. The live
    // test expects "enforced" from this wired path together with inline custody.
    bindings.Wire("t1", "crm.read", "2");
  }
  testing::FakeCapabilities caps;
  testing::FakeBindings bindings;
  testing::FakeEntitlements ents;
  // The sources hold pointers to the fakes, so what SetUp or a test adds later is seen by the code
  // under test. The fakes are declared first and therefore outlive src.
  Sources src{.capabilities = &caps, .bindings = &bindings, .entitlements = &ents};
};

TEST_F(EntitlementRowTest, ALiveEntitlementCarriesItsLabel) {
  access::Entitlement e = Held("crm.read");
  // A fractional amount shows that the budget is padded to two decimals.
  e.budget_usd = 12.5;
  ReachEntitlementView row = ReachEntitlementRow(src, "t1", kNow, e);
  EXPECT_TRUE(row.known);
  EXPECT_EQ(row.version, "2");
  EXPECT_EQ(row.kind, "skill");
  EXPECT_EQ(row.budget, "12.50");
  EXPECT_EQ(row.granted_by, "p1");
  EXPECT_TRUE(row.live);
  EXPECT_EQ(row.enforcement.label, "enforced");
  EXPECT_EQ(row.resource_note,
            "the entitlement names no resource, so the console cannot say what it touches");
}

TEST_F(EntitlementRowTest, LapsedAndUnresolvedEntitlements) {
  // The expiry is still a day ahead, so the revocation alone makes this grant lapse. No revocation
  // time is set, which the reason text must admit.
  access::Entitlement revoked = Held("crm.read");
  revoked.revoked_by = "p2";
  ReachEntitlementView row = ReachEntitlementRow(src, "t1", kNow, revoked);
  EXPECT_FALSE(row.live);
  EXPECT_EQ(row.lapsed_reason, "revoked by p2; the register records no revocation time");
  EXPECT_EQ(row.custody, "");
  EXPECT_EQ(row.enforcement.label, "");
  EXPECT_EQ(row.enforcement_note,
            "no enforcement label: a lapsed entitlement authorises nothing, and a label would "
            "read as a live permission");

  access::Entitlement no_expiry = Held("crm.read");
  // A zero expiry counts as lapsed, not as a grant without end.
  no_expiry.expires_at = base::Time();
  EXPECT_FALSE(ReachEntitlementRow(src, "t1", kNow, no_expiry).live);

  // The wildcard grant is live, so it does get custody and a label, but the weak ones that follow
  // from having no resolved version.
  ReachEntitlementView wild = ReachEntitlementRow(src, "t1", kNow, Held("*"));
  EXPECT_EQ(wild.version, "");
  EXPECT_EQ(wild.version_note,
            "a wildcard names no capability version, so the console cannot read one custody "
            "model or one wired path from it");
  EXPECT_EQ(wild.custody, "custody unrecognised");
  EXPECT_EQ(wild.enforcement.label, "inventory");
  EXPECT_EQ(wild.budget, "");
  // Only version "2" is registered, so the pin to 9 can't resolve. Clearing the actions in the
  // same grant covers the empty verbs text as well.
  access::Entitlement nothing = Held("crm.read@9");
  nothing.actions = base::List<types::Action>{};
  ReachEntitlementView pinned = ReachEntitlementRow(src, "t1", kNow, nothing);
  EXPECT_EQ(pinned.version_note, "the pinned version is not registered, or it has been retired");
  EXPECT_EQ(pinned.verbs, "no actions recorded");
  EXPECT_EQ(pinned.verbs_note, "an entitlement that names no action authorises nothing");
}

TEST_F(EntitlementRowTest, ReviewFacts) {
  access::Entitlement e = Held("crm.read");
  e.duration = types::AccessDuration::kStanding;
  e.review_required = true;
  e.reviewed_at = kNow.Add(-kDay);
  ReachEntitlementView row = ReachEntitlementRow(src, "t1", kNow, e);
  EXPECT_EQ(row.review_due, e.expires_at);
  EXPECT_FALSE(row.review_obligation);
  EXPECT_TRUE(row.reviewed);
  EXPECT_EQ(row.reviewed_by, "a principal the register did not name");
  EXPECT_EQ(row.reviewed_note, "the register records a review time and no reviewer");
}

TEST_F(EntitlementRowTest, PendingRowsOfOneActor) {
  auto req = [](std::string id, std::string actor, std::string state, base::Time at) {
    access::Request r;
    r.request_id = std::move(id);
    r.tenant_id = "t1";
    r.actor_id = std::move(actor);
    r.state = access::State(state);
    r.created_at = at;
    return r;
  };
  // r-b is added before r-a with the same time, so the expected order proves the tie is broken by
  // id and not by insertion. r-old is a day older and comes last; r-other belongs to another actor
  // and r-done is already denied, so both are left out.
  ents.AddRequest(req("r-b", "a1", "pending", kNow));
  ents.AddRequest(req("r-a", "a1", "pending", kNow));
  ents.AddRequest(req("r-old", "a1", "pending", kNow.Add(-kDay)));
  ents.AddRequest(req("r-other", "a2", "pending", kNow));
  ents.AddRequest(req("r-done", "a1", "denied", kNow));
  base::Result<std::vector<AccessRequestView>> rows = PendingAccessRows(src, "t1", "a1", kNow);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  for (const AccessRequestView& v : *rows) ids.push_back(v.request_id);
  EXPECT_THAT(ids, ElementsAre("r-a", "r-b", "r-old"));

  // From here the fake register fails its reads, and each function must wrap the same cause in its
  // own message.
  ents.FailWith(base::Error::New("gone"));
  EXPECT_EQ(PendingAccessRows(src, "t1", "a1", kNow).error().Message(),
            "the actor's access requests could not be read: gone");
  EXPECT_EQ(ReachEntitlementRows(src, "t1", "a1", kNow).error().Message(),
            "the actor's entitlements could not be read: gone");
  // Empty sources have no register, which must give an empty list and not an error.
  EXPECT_TRUE(PendingAccessRows(Sources{}, "t1", "a1", kNow)->empty());
}

}  // namespace
}  // namespace tevu::console::views
