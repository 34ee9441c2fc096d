// The review, inbox and cockpit rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/console/testing/console_testing.h"
#include "internal/console/views/cockpit_rows.h"
#include "internal/console/views/inbox_rows.h"
#include "internal/console/views/review_rows.h"
#include "internal/console/views/test_util_test.h"

namespace tevu::console::views {
namespace {

const base::Time kNow = T("2026-03-01T10:00:00Z");
const base::Duration kSecond = base::Duration::kSecond;
const base::Duration kDay = base::Duration::kHour * 24;
const base::Duration kLead = kDay * 7;

// Builds a granted standing request that expires at `expires`. Review and revocation fields stay
// unset, so each case changes just the field it tests.
access::Request Standing(base::Time expires) {
  access::Request r;
  r.request_id = "r1";
  r.actor_id = "a1";
  r.state = "granted";
  r.duration = types::AccessDuration::kStanding;
  r.expires_at = expires;
  return r;
}

// Runs ReviewRowFor over the edges of both queue shapes with a 7 day lead. Every request here has
// an empty decided_by, which is why one granted_by text is expected throughout.
TEST(ReviewRowTest, StandingAndObligations) {
  Sources src;
  // The review time equals the expiry exactly, the earliest instant that StandingReviewDue accepts
  // as covering it. A review two days before the expiry, as in `reattested`, leaves the grant due.
  access::Request reviewed_after = Standing(kNow.Add(kDay));
  reviewed_after.reviewed_at = kNow.Add(kDay);
  access::Request reattested = Standing(kNow.Add(kDay));
  reattested.reviewed_at = kNow.Add(-kDay);
  access::Request revoked = Standing(kNow.Add(kDay));
  // Only revoked_by is set and revoked_at stays zero, so this case passes only if the name alone
  // takes the grant out of the queue.
  revoked.revoked_by = "p1";
  access::Request glass;
  glass.duration = types::AccessDuration::kBreakGlass;
  glass.state = "revoked";
  glass.review_required = true;
  glass.decided_at = kNow.Add(-base::Duration::kMinute * 90);
  // With decided_at cleared and created_at also zero there is no start for the open period, so
  // due_in must be empty although the obligation still yields a row.
  access::Request glass_untimed = glass;
  glass_untimed.decided_at = base::Time();

  struct Case {
    const char* name;
    access::Request r;
    base::Time at;
    bool due;
    std::string shape, due_in;
    bool live, renewable;
  };
  // Durations show one rounded-down unit: 90 minutes reads as 1 hour, and zero elapsed time at the
  // expiry reads as less than a minute. The first two cases sit one second apart to pin the
  // inclusive start of the lead window.
  Case cases[] = {
      {"7 days and 1 second ahead", Standing(kNow.Add(kLead + kSecond)), kNow, false, "", "", false,
       false},
      {"exactly 7 days ahead", Standing(kNow.Add(kLead)), kNow, true, "standing", "due in 7 days",
       true, true},
      {"at the expiry", Standing(kNow), kNow, true, "standing", "less than a minute overdue", false,
       false},
      {"two days late", Standing(kNow), kNow.Add(kDay * 2), true, "standing", "2 days overdue",
       false, false},
      {"reviewed at the expiry", reviewed_after, kNow, false, "", "", false, false},
      {"re-attested earlier", reattested, kNow, true, "standing", "due in 1 day", true, true},
      {"revoked standing", revoked, kNow, false, "", "", false, false},
      {"revoked break glass", glass, kNow, true, "break_glass", "open for 1 hour", false, false},
      {"obligation without times", glass_untimed, kNow, true, "break_glass", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [row, due] = ReviewRowFor(src, "t1", c.r, c.at, kLead);
    ASSERT_EQ(due, c.due);
    if (!due) continue;
    EXPECT_EQ(row.shape, c.shape);
    EXPECT_EQ(row.due_in, c.due_in);
    EXPECT_EQ(row.live, c.live);
    EXPECT_EQ(row.renewable, c.renewable);
    // The reason must be present exactly when the row is not live, so one comparison checks both
    // directions.
    EXPECT_EQ(row.lapsed_reason.empty(), c.live);
    EXPECT_EQ(row.granted_by, "a principal the register did not name");
  }
}

types::ManagerEntry Manager(std::string id, types::ManagerRole role) {
  return {.actor_id = std::move(id), .kind = types::ActorKind::kHuman, .role = role};
}

// Gives each inbox test a directory with person p1 and agent a1, sponsored by p1. `src` borrows
// `dir` and is declared after it, so it is destroyed first. Tests fill `requests` and `pending`
// before they call Rows.
class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AddPerson(dir, "t1", "p1");
    testing::AddAgent(dir, "t1", "a1", "p1");
  }
  access::Request Pending(std::string id, base::Time created) {
    access::Request r;
    r.request_id = std::move(id);
    r.actor_id = "a1";
    r.state = "pending";
    r.created_at = created;
    return r;
  }
  // The intent id is derived from the request id, which ties the approval to its request. `sealed`
  // is the manager set frozen into the approval, separate from the live set in `dir`.
  types::Approval ApprovalFor(const access::Request& r, types::ManagerSet sealed) {
    types::Approval a;
    a.approval_id = "ap-" + r.request_id;
    a.intent_id = access::IntentIDFor(r.request_id);
    a.state = types::ApprovalState::kPending;
    a.requester_managers = std::move(sealed);
    return a;
  }
  std::vector<InboxRow> Rows(std::string_view op, bool yours_only) {
    return AssembleInboxRows(src, "t1", op, requests, pending, kNow, yours_only);
  }
  directory::MemRegistry dir;
  Sources src{.directory = &dir};
  std::vector<access::Request> requests;
  std::vector<types::Approval> pending;
};

TEST_F(InboxTest, SealedSetDecides) {
  // a1's live set is its sponsor p1 as accountable primary.
  types::ManagerSet live = dir.Actor("t1", "a1")->EffectiveManagers();
  access::Request mine = Pending("r-mine", kNow);
  access::Request informed = Pending("r-informed", kNow);
  access::Request nobody = Pending("r-nobody", kNow);
  access::Request moved = Pending("r-moved", kNow.Add(-kSecond));
  // No approval is made for this request below, so it covers a pending request with nothing
  // attached.
  access::Request lapsed = Pending("r-lapsed", kNow.Add(-kSecond * 2));
  access::Request revoked = Pending("r-revoked", kNow);
  // The state still reads pending, so revoked_at alone must keep this request out of the list.
  revoked.revoked_at = kNow;
  access::Request granted = Pending("r-granted", kNow);
  granted.state = "granted";
  // The input order differs from the expected one, so the result proves the sorting: newest
  // created_at first, then request id for the three created at kNow.
  requests = {revoked, granted, lapsed, moved, nobody, informed, mine};
  pending = {ApprovalFor(mine, live),
             ApprovalFor(informed, {Manager("P1", types::ManagerRole::kAccountable),
                                    Manager("p1", types::ManagerRole::kInformed)}),
             ApprovalFor(nobody, {}),
             ApprovalFor(moved, {Manager("p9", types::ManagerRole::kAccountable)})};

  std::vector<InboxRow> all = Rows("p1", false);
  std::vector<std::string> ids;
  for (const InboxRow& r : all) ids.push_back(r.request.request_id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"r-informed", "r-mine", "r-nobody", "r-moved", "r-lapsed"}));
  const std::string sealed_note =
      "This request is sealed to named managers; viewing it does not grant a decide right.";
  EXPECT_FALSE(all[0].decidable);  // informed only, and "P1" is not "p1"
  EXPECT_EQ(all[0].note, sealed_note);
  EXPECT_TRUE(all[1].decidable);
  EXPECT_EQ(all[1].drift, "");
  EXPECT_EQ(all[1].policy_label, "default (one approval granted by a person)");
  EXPECT_EQ(all[2].note,
            "no reachable named person; the request is pending and is not tenant-decidable");
  EXPECT_EQ(all[2].drift, "");
  EXPECT_FALSE(all[3].decidable);  // sealed to p9; p1 is the live manager
  EXPECT_EQ(all[3].drift,
            "the live manager set differs from the sealed set; the sealed set is not rewritten");
  // Index 3 is r-moved. The decide right follows p9, whom the approval names, even though p9 is
  // not in the directory.
  EXPECT_TRUE(Rows("p9", false)[3].decidable);
  EXPECT_EQ(all[4].note.rfind("No pending approval is attached to this request", 0), 0u);

  // With yours_only on, p1 keeps the request it may decide and the one with no approval attached.
  // The informed-only, empty-set and p9 requests drop out.
  std::vector<InboxRow> own = Rows("p1", true);
  ids.clear();
  for (const InboxRow& r : own) ids.push_back(r.request.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-mine", "r-lapsed"}));
}

// Asking for the full list is not enough without the role: an approver who is also an owner stays
// limited, and an admin who does not ask is limited too.
TEST(InboxYoursOnlyTest, OnlyAdminsAndAuditorsSeeAll) {
  struct Case {
    bool view_all;
    std::vector<types::Role> roles;
    bool yours_only;
  };
  Case cases[] = {{false, {types::Role::kAdmin}, true},
                  {true, {types::Role::kAdmin}, false},
                  {true, {types::Role::kAuditor}, false},
                  {true, {types::Role::kApprover, types::Role::kOwner}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(InboxYoursOnly(c.view_all, c.roles), c.yours_only);
  }
}

// Ownership comes from one version per capability, so p1 loses crm.read to the owner of version 2
// and gains crm.write the same way. evidence.only is absent from the catalog and counts through
// its journal record; unlisted is in neither and is left out.
TEST(CockpitTest, OwnedByTheActiveVersionOnly) {
  ReceiptJournal journal;
  journal.Decide("t1", "i1", "a1", "evidence.only@3", true);
  journal.Decide("t1", "i2", "a2", "crm.read", true);
  testing::FakeCapabilities caps;
  caps.Add({.capability_id = "crm.read", .version = "1", .owner = "p1"});
  caps.Add({.capability_id = "crm.read", .version = "2", .owner = "other"});
  caps.Add({.capability_id = "crm.write", .version = "1", .owner = "other"});
  caps.Add({.capability_id = "crm.write", .version = "2", .owner = "p1"});
  caps.Add({.capability_id = "evidence.only", .version = "3", .owner = "p1"});
  caps.Add({.capability_id = "spaced", .version = "1", .owner = " p1"});
  caps.Add({.capability_id = "unlisted", .version = "1", .owner = "p1"});
  testing::FakeCatalog catalog;
  for (const char* id : {"crm.read", "crm.write", "spaced"}) catalog.Add({.capability_id = id});
  Sources src{.journal = &journal, .capabilities = &caps, .catalog = &catalog};

  base::Result<std::set<std::string>> owned = OwnedCapabilities(src, "t1", "p1");
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, (std::set<std::string>{"crm.write", "evidence.only"}));
  // Owner ids are compared without trimming, so "p1" with a leading space is a different
  // principal. An id of spaces alone owns nothing.
  base::Result<std::set<std::string>> spaced = OwnedCapabilities(src, "t1", " p1");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (std::set<std::string>{"spaced"}));
  EXPECT_TRUE(OwnedCapabilities(src, "t1", "  ")->empty());

  // The journal names evidence.only@3 but the result carries the bare id, so the version suffix
  // does not take part in the match. a2 is missing because crm.read is not in the owned set.
  base::Result<std::map<std::string, std::vector<std::string>>> touching =
      AgentsTouching(src, "t1", *owned);
  ASSERT_TRUE(touching.has_value());
  EXPECT_EQ(*touching,
            (std::map<std::string, std::vector<std::string>>{{"a1", {"evidence.only"}}}));

  // A failing catalog must surface as an error that names its source, not as a shorter set of
  // owned capabilities.
  catalog.FailWith(base::Error::New("down"));
  EXPECT_EQ(OwnedCapabilities(src, "t1", "p1").error().Message(), "capability catalog: down");
}

TEST(CockpitTest, TouchedRows) {
  Window w = WindowOf(T("2026-03-01T00:00:00Z"), T("2026-03-02T00:00:00Z"));
  auto record = [](std::string intent, std::string cap, bool allowed, base::Time at,
                   std::string kind = "") {
    journal::AuditRecord r;
    r.intent.intent_id = std::move(intent);
    r.intent.actor_id = "a1";
    r.intent.kind = std::move(kind);
    r.intent.capability = std::move(cap);
    r.decision.allowed = allowed;
    r.decision.decided_at = at;
    return r;
  };
  // Three records form the crm.read row: i1 at the inclusive start, i2 after trimming and i3 as
  // the denial. i4 falls one nanosecond before the window and i5 has the kind governance, so
  // neither is counted; i6 has no capability and gets the placeholder row.
  std::vector<journal::AuditRecord> records = {
      record("i1", "crm.read@1", true, w.start),  // at the start: counted
      record("i2", " crm.read@2 ", true, T("2026-03-01T05:00:00Z")),
      record("i3", "crm.read", false, T("2026-03-01T06:00:00Z")),
      record("i4", "crm.read", true, w.start.Add(base::Duration::FromNanos(-1))),
      record("i5", "crm.read", true, T("2026-03-01T07:00:00Z"), "governance"),
      record("i6", "", true, T("2026-03-01T08:00:00Z")),
  };
  auto receipt = [](std::string id, std::string intent, std::string cls, bool rail, base::Time at) {
    return ReceiptView{.receipt_id = std::move(id),
                       .intent_id = std::move(intent),
                       .class_name = std::move(cls),
                       .rail_confirmed = rail,
                       .enforcement = {.label = "enforced"},
                       .issued_at = at};
  };
  // One receipt per intent is used, the latest issued. For i1 the tie keeps ra, which is executed
  // and rail confirmed; for i2 the later rd replaces rc. That gives 2 executed and 1 rail
  // confirmed.
  std::vector<ReceiptView> receipts = {
      receipt("ra", "i1", "executed", true, w.start),
      receipt("rb", "i1", "authorized", false, w.start),  // a tie: the first stays
      receipt("rc", "i2", "authorized", false, w.start),
      receipt("rd", "i2", "executed", false, w.start.Add(kSecond)),  // later wins
  };
  const auto chain = journal::Chain<journal::AuditRecord>::Of(records);
  std::vector<TouchedRowView> rows = TouchedRows(chain, receipts, "a1", w, {}, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TouchedRowView{.capability = "crm.read",
                                     .decisions = 3,
                                     .denied = 1,
                                     .executed = 2,
                                     .rail_confirmed = 1,
                                     .last_at = T("2026-03-01T06:00:00Z")}));
  // No receipt: counted in Decisions alone.
  EXPECT_EQ(rows[1], (TouchedRowView{.capability = "no capability recorded",
                                     .decisions = 1,
                                     .last_at = T("2026-03-01T08:00:00Z")}));
  // With the last argument true the capability set acts as a filter, and no record touches
  // crm.write. The earlier call passes an empty set with false and gets both rows.
  EXPECT_TRUE(TouchedRows(chain, receipts, "a1", w, {"crm.write"}, true).empty());
}

// A register that is not wired gives an empty list, while one that is wired and fails gives an
// error, so a read failure cannot pass for having no requests.
TEST(CockpitTest, RequestsFromTheRegister) {
  testing::FakeEntitlements reg;
  Sources none;
  EXPECT_TRUE(CockpitRequests(none, "t1")->empty());
  Sources src{.entitlements = &reg};
  reg.FailWith(base::Error::New("down"));
  EXPECT_EQ(CockpitRequests(src, "t1").error().Message(),
            "the access register could not be read: down");
}

}  // namespace
}  // namespace tevu::console::views
