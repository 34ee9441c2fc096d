/*
 * Requests the actor index and the single-actor page from a console built on the shared fixture
 * and checks the HTML they return. A test seals audit records, adds work or registers agents,
 * scopes and entitlements, then calls Build and Get and reads data attributes or fragments of the
 * page. A dependency is taken away by nulling its pointer in a Deps value before Build, while a
 * failure of the register can be set after it, since the page reads the register at request time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/console/operator_views_test_util.h"

namespace tevu::console {
namespace {

using base::Duration;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ReachTest : public OperatorViewsTest {
 protected:
  // ASSERT_TRUE leaves this helper and not the test calling it, so a refused work item is reported
  // and the test runs on.
  void AddWork(std::string id, std::string sponsor, std::string assignee) {
    types::Work w;
    w.work_id = std::move(id);
    w.tenant_id = "t1";
    w.title = "Title";
    w.sponsor = std::move(sponsor);
    w.assignee = std::move(assignee);
    w.state = types::WorkState::kOpen;
    w.budget_usd = 10;
    base::Result<types::Work> made = env_.work->Create(w);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
  }
  // The attribute value of the summary line.
  static std::string Summary(const std::string& body) {
    std::vector<std::string> s = AttrValues(body, "data-summary");
    // A page without the attribute yields a visible marker, so the comparison fails with a message
    // instead of calling front on an empty list.
    return s.empty() ? "<none>" : s.front();
  }
};

TEST_F(ReachTest, TheIndexListsEveryNamedIdByBytesWithItsCounts) {
  const base::Time at = Now().Add(-Duration::kHour);
  Seal("i1", "a1", "crm.read", at);
  Seal("i2", "ghost-x", "crm.read", at);
  Seal("i3", "ghost-x", "crm.read", at);
  Seal("i4", "Zed", "crm.read", at);
  // Belongs to t2, so neither the index nor the actor page served for t1 may show q2.
  Seal("i-other", "q2", "crm.read", at, true, "t2");
  // p9 is named here as a sponsor and nowhere else, which puts it on the index with zero counts.
  AddWork("w1", "p9", "a1");
  Build(Full());
  base::http::ResponseRecorder w = Get("/reach");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Upper case sorts first; the sponsor p9 is listed with no counts.
  EXPECT_THAT(AttrValues(w.body(), "data-actor"), ElementsAre("Zed", "a1", "ghost-x", "p9"));
  EXPECT_THAT(w.body(), HasSubstr("<a href=\"/reach/a1\">a1</a></td>\n<td>agent</td><td></td>"
                                  "<td>p1</td><td>p1 (person, accountable, primary)</td><td>p1</td>"
                                  "<td>1</td><td>1</td>"));
  // The two sealed records i2 and i3 give 2 decisions; no work is assigned to ghost-x, hence the
  // 0.
  EXPECT_THAT(w.body(),
              HasSubstr("ghost-x <span class=\"pill warn\">unregistered</span></td>\n"
                        "<td></td><td></td><td></td><td></td><td></td><td>2</td><td>0</td>"));
  EXPECT_THAT(w.body(),
              HasSubstr("p9 <span class=\"pill warn\">unregistered</span></td>\n"
                        "<td></td><td></td><td></td><td></td><td></td><td>0</td><td>0</td>"));
  EXPECT_THAT(w.body(), HasSubstr("0 resource(s) are registered"));

  base::http::ResponseRecorder page = Get("/reach/ghost-x");
  EXPECT_EQ(page.status(), 404);
  EXPECT_THAT(page.body(), HasSubstr("No actor with id ghost-x is registered in this tenant, so "
                                     "it holds no scopes here."));
  // Another tenant's actor is not here either.
  EXPECT_EQ(Get("/reach/q2").status(), 404);
}

TEST_F(ReachTest, TheIndexSaysWhenNoResourceInventoryIsWired) {
  Deps deps = Full();
  deps.resources = nullptr;
  Build(deps);
  base::http::ResponseRecorder w = Get("/reach");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("No resource inventory is wired to this console, so no resource "
                                  "id can be resolved to a kind, a locator or a data class."));
}

TEST_F(ReachTest, TheSummaryCountsWithSingularAndPluralWords) {
  Agent({.actor_id = "r0", .sponsor = "p1"});
  Agent({.actor_id = "r1", .sponsor = "p1"}, {types::Scope{.capability = "crm.read"}});
  Capability("crm.read", "1", "p1");
  bindings_.Wire("t1", "crm.read", "1");
  // The time relative to now decides the label: an hour ahead counts as live, an hour ago as
  // lapsed.
  Entitle("e-live", "r1", "crm.read", Now().Add(Duration::kHour));
  Entitle("e-gone", "r1", "crm.read", Now().Add(-Duration::kHour));
  Pending("req-1", "r1", "crm.read", Now().Add(-Duration::kHour));
  struct Case {
    std::string actor;
    bool register_wired;
    std::string summary;
  };
  // r1 appears twice with the same data, so the scope counts must stay equal and just the part
  // after the semicolon may change.
  const Case cases[] = {
      {"r0", true,
       "0 registered scopes: 0 enforced, 0 observed, 0 inventory; 0 live entitlements, "
       "0 lapsed entitlements; 0 requests waiting for a person"},
      {"r1", true,
       "1 registered scope: 1 enforced, 0 observed, 0 inventory; 1 live entitlement, "
       "1 lapsed entitlement; 1 request waiting for a person"},
      {"r1", false,
       "1 registered scope: 1 enforced, 0 observed, 0 inventory; the access register is not "
       "wired, so no entitlement is counted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actor + (c.register_wired ? " with the register" : " without it"));
    Deps deps = Full();
    if (!c.register_wired) deps.entitlements = nullptr;
    Build(deps);
    base::http::ResponseRecorder w = Get("/reach/" + c.actor);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(Summary(w.body()), c.summary);
    // Two booleans are compared for equality, so this checks that the section is there with the
    // register and gone without it.
    EXPECT_EQ(w.body().find("Waiting for a person") != std::string::npos, c.register_wired);
    EXPECT_EQ(w.body().find("No access register is wired") != std::string::npos, !c.register_wired);
  }
}

TEST_F(ReachTest, TheActorPageShowsEachPermissionWithOneLabel) {
  Agent({.actor_id = "r2", .sponsor = "p1"},
        {types::Scope{.capability = "crm.read@1"}, types::Scope{.capability = "*"},
         types::Scope{.capability = "pass.call"}});
  Capability("crm.read", "1", "p1");
  // Registered and wired like crm.read, so a missing path cannot explain its label; what differs
  // is the pass-through custody and the scope written without a version.
  Capability("pass.call", "1", "p1", types::CustodyKind::kPassThrough);
  bindings_.Wire("t1", "crm.read", "1");
  bindings_.Wire("t1", "pass.call", "1");
  Build(Full());
  base::http::ResponseRecorder w = Get("/reach/r2");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Summary(w.body()),
            "3 registered scopes: 1 enforced, 1 observed, 1 inventory; 0 live entitlements, "
            "0 lapsed entitlements; 0 requests waiting for a person");
  EXPECT_THAT(w.body(), HasSubstr("<title>Reach r2"));
  EXPECT_THAT(w.body(), Not(HasSubstr("No capability registry is wired")));
}

TEST_F(ReachTest, AnUnreadableRegisterAnswers500WithItsSentence) {
  Build(Full());
  entitlements_.FailWith(base::Error::New("register down"));
  base::http::ResponseRecorder w = Get("/reach/a1");
  EXPECT_EQ(w.status(), 500);
  // The sentence shows twice because the handler puts its own in front of the error text, which
  // starts with the same words. The apostrophes are escaped for HTML.
  EXPECT_THAT(w.body(), HasSubstr("The actor&#39;s entitlements could not be read: the actor&#39;s "
                                  "entitlements could not be read: register down"));
}

}  // namespace
}  // namespace tevu::console
