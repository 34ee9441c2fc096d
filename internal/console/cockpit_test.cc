/*
 * Checks which agents, records and decision forms an operator gets on the cockpit pages, by
 * reading the returned HTML. SetUp fills one shared world of people, agents, sealed records,
 * pending requests and entitlements; the tests differ in the token they send and in the
 * dependencies they take away. A test builds the console from its Deps, then asks for the list at
 * /cockpit or for one card below it. The expected counts come straight from SetUp, so a record
 * added there can change several tests at once.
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
using ::testing::IsEmpty;
using ::testing::Not;

// p1 manages a1 (its sponsor) and a2 (accountable) and owns mail.send, which
// a3 used; p4 is a2's informed manager; p3 owns crm.read, which a2 used with
// a version pin; p2 manages and owns nothing; p5 is an auditor and an admin.
class CockpitTest : public OperatorViewsTest {
 protected:
  void SetUp() override {
    env_.roles.Set("t1", "p1", {types::Role::kApprover});
    Person("p2", {types::Role::kApprover});
    Person("p3", {types::Role::kOwner});
    Person("p4", {types::Role::kApprover});
    Person("p5", {types::Role::kAuditor, types::Role::kAdmin});
    Person("p6", {types::Role::kSponsor});
    // The two management kinds are kept apart here: p1 may decide for a2, p4 may not. p4 still
    // holds the approver role, so the missing decision form on its page comes from the informed
    // kind and not from its role.
    types::ActorRef a2{.actor_id = "a2", .sponsor = "p1"};
    a2.managers = {{.actor_id = "p1",
                    .kind = types::ActorKind::kHuman,
                    .role = types::ManagerRole::kAccountable,
                    .primary = true},
                   {.actor_id = "p4",
                    .kind = types::ActorKind::kHuman,
                    .role = types::ManagerRole::kInformed}};
    a2.managers_source = types::ManagerSource::kSet;
    Agent(a2, {types::Scope{.capability = "crm.read"}, types::Scope{.capability = "mail.send"}});
    // p1 has no management tie to a3. It reaches a3 through i-a3-mail, because it owns mail.send,
    // and so a3 is the one narrowed card p1 gets.
    Agent({.actor_id = "a3", .sponsor = "p6"});
    Capability("crm.read", "1", "p3");
    Capability("mail.send", "1", "p1");
    // The wiring tells a2's two scopes apart: crm.read is counted as enforced, and mail.send,
    // which gets no binding here, as inventory.
    bindings_.Wire("t1", "crm.read", "1");
    const base::Time now = Now();
    // The pin names version 2 although version 1 is registered. The record must still be counted
    // under plain crm.read, which the owner's table checks.
    Seal("i-a2-crm", "a2", "crm.read@2", now.Add(-Duration::kHour * 24));
    // A record with no capability cannot be matched to one that p3 owns, so p3's narrowed card
    // must leave it out.
    Seal("i-a2-none", "a2", "", now.Add(-Duration::kHour * 24));
    Seal("i-a2-mail", "a2", "mail.send", now.Add(-Duration::kHour * 48), false);
    Seal("i-a3-mail", "a3", "mail.send", now.Add(-Duration::kHour * 24));
    // The touched window is [now - 7 days, now).
    Seal("i-a1-edge", "a1", "ledger.post", now.Add(-Duration::kHour * 24 * 7));
    // Sealed at the excluded end of the window, so a1 shows one decision for ledger.post although
    // it has two records.
    Seal("i-a1-now", "a1", "ledger.post", now);
    // req-b goes in first and shares its instant with req-a, so a page that kept insertion order
    // would list them the wrong way round.
    Pending("req-b", "a2", "crm.read", now.Add(-Duration::kHour));
    Pending("req-a", "a2", "crm.read", now.Add(-Duration::kHour));
    Pending("req-m", "a2", "mail.send", now.Add(-Duration::kHour * 2));
    // The three dates sit around the seven-day mark. e-crm lapses exactly on it and counts as
    // lapsing soon, e-mail is one second past it and is merely live, and e-none has the zero time
    // and counts as lapsed. A manager of a2 therefore reads 2 live and 1 lapsed, the owner of
    // crm.read 1 and 0.
    Entitle("e-crm", "a2", "crm.read", now.Add(Duration::kHour * 24 * 7));
    Entitle("e-mail", "a2", "mail.send", now.Add(Duration::kHour * 24 * 7 + Duration::kSecond));
    Entitle("e-none", "a2", "mail.send", base::Time());
  }
};

TEST_F(CockpitTest, VisibilityFollowsManagementOwnershipAndTheReadRoles) {
  Build(Full());
  struct Case {
    std::string token;
    std::string word;
    std::vector<std::string> agents;
    std::vector<std::string> narrowed;
    std::string note;
  };
  // p1 manages a2 and also owns mail.send, which a2 used. Management wins, so a2 comes whole and
  // only a3 is narrowed. p2 gets an empty list with status 200, not a refusal.
  const Case cases[] = {
      {"tok-p2", "none", {}, {}, "so this page is empty by design"},
      {"tok-p5", "auditor", {"a1", "a2", "a3"}, {}, "You carry the auditor role"},
      {"tok-p4", "manager", {"a2"}, {}, "You are the recorded manager of the agents below"},
      {"tok-p3", "owner", {"a2"}, {"a2"}, "NARROWED to your capabilities"},
      {"tok-p1", "manager+owner", {"a1", "a2", "a3"}, {"a3"}, "A manager sees the whole card"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    base::http::ResponseRecorder w = Get("/cockpit", c.token);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_THAT(AttrValues(w.body(), "data-visibility"), ElementsAre(c.word));
    EXPECT_EQ(AttrValues(w.body(), "data-agent"), c.agents);
    std::vector<std::string> narrowed;
    for (const std::string& id : c.agents) {
      // The search needs data-narrowed to stand directly after the agent's id in the tag; moving
      // the attribute would make a narrowed card look whole here.
      if (w.body().find("data-agent=\"" + id + "\" data-narrowed") != std::string::npos) {
        narrowed.push_back(id);
      }
    }
    EXPECT_EQ(narrowed, c.narrowed);
    EXPECT_THAT(w.body(), HasSubstr(c.note));
    EXPECT_THAT(w.body(), Not(HasSubstr("The directory could not be listed")));
  }
}

TEST_F(CockpitTest, AnInformedManagerSeesTheWholeCardAndNoDecisionForm) {
  Build(Full());
  base::http::ResponseRecorder w = Get("/cockpit/a2", "tok-p4");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(),
              HasSubstr("You are its informed manager: an informed manager never decides"));
  EXPECT_THAT(w.body(), HasSubstr("2 registered scopes: 1 enforced, 0 observed, 1 inventory; "
                                  "2 live entitlements, 1 lapsed entitlement"));
  EXPECT_THAT(w.body(), Not(HasSubstr("action=\"/access/inbox/")));
  EXPECT_THAT(w.body(), HasSubstr("req-m"));

  // The accountable manager may decide, and the forms post to the inbox.
  w = Get("/cockpit/a2", "tok-p1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("action=\"/access/inbox/req-a/decide\""));
  EXPECT_THAT(w.body(), HasSubstr("name=\"decision\" value=\"grant\""));
  EXPECT_THAT(w.body(), HasSubstr("<title>Cockpit a2"));
}

TEST_F(CockpitTest, AnOwnerSeesOnlyTheCapabilitiesTheyOwn) {
  Build(Full());
  base::http::ResponseRecorder w = Get("/cockpit/a2", "tok-p3");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string& body = w.body();
  EXPECT_THAT(body, HasSubstr("Narrowed to the capabilities you own: crm.read "));
  EXPECT_THAT(body, HasSubstr("1 registered scope: 1 enforced, 0 observed, 0 inventory; "
                              "1 live entitlement, 0 lapsed entitlements"));
  // These strings come from a2's data outside crm.read, so a single hit means the narrowing let
  // something through.
  for (const char* hidden : {"mail.send", "req-m", "e-mail", "e-none", "no capability recorded"}) {
    EXPECT_THAT(body, Not(HasSubstr(hidden))) << hidden;
  }
  // Two requests raised at one instant list by id; the one entitlement that
  // lapses exactly seven days from now is expiring.
  const size_t a = body.find("<td>req-a</td>");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, body.find("<td>req-b</td>"));
  EXPECT_THAT(body, HasSubstr("Lapsing within 7 days (1)"));
  EXPECT_THAT(body, HasSubstr("<td>crm.read</td><td>1</td><td>0</td>"));
  EXPECT_THAT(body, HasSubstr("This identity carries owner, which cannot decide an approval"));
}

TEST_F(CockpitTest, TheTouchedWindowIncludesItsStartAndExcludesNow) {
  Build(Full());
  base::http::ResponseRecorder w = Get("/cockpit/a1", "tok-p1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("1 decisions, 0 denied."));
  EXPECT_THAT(w.body(), HasSubstr("<td>ledger.post</td><td>1</td>"));
  // A moment past seven days ahead is live but not expiring.
  w = Get("/cockpit/a2", "tok-p1");
  EXPECT_THAT(w.body(), HasSubstr("Lapsing within 7 days (1)"));
}

TEST_F(CockpitTest, AnAgentOutOfSightAnswers404BeforeAnyEvidenceIsRead) {
  Deps deps = Full();
  deps.capabilities = nullptr;  // owns nothing, so nothing is read to find ownership
  CountingJournal counting(env_.journal);
  deps.journal = &counting;
  Build(deps);
  // An agent that exists and an id that does not must get the same wording, so the answer does not
  // tell p2 which of them is real.
  for (const char* path : {"/cockpit/a1", "/cockpit/nobody"}) {
    SCOPED_TRACE(path);
    base::http::ResponseRecorder w = Get(path, "tok-p2");
    EXPECT_EQ(w.status(), 404);
    EXPECT_THAT(w.body(), HasSubstr(" is in your cockpit: this page shows the agents you manage"));
    EXPECT_EQ(counting.reads(), 0);
  }
  // The same console shows p1 the card, so the 404s above come from who asked and not from the
  // missing capability register.
  base::http::ResponseRecorder w = Get("/cockpit/a1", "tok-p1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(AttrValues(w.body(), "data-agent"), ElementsAre("a1"));
}

TEST_F(CockpitTest, AnUnlistedDirectoryShowsOnlyAgentsTheEvidenceNames) {
  testing::PlainDirectory plain(env_.directory);
  Deps deps = Full();
  deps.directory = &plain;
  // An unwired register still gives a 200 with a note, while a wired one that fails gives a 500,
  // as the read failure test shows.
  deps.entitlements = nullptr;
  Build(deps);
  base::http::ResponseRecorder w = Get("/cockpit", "tok-p5");
  ASSERT_EQ(w.status(), 200) << w.body();
  // a1 is named by records too; an agent nothing names would be missing.
  EXPECT_THAT(AttrValues(w.body(), "data-agent"), ElementsAre("a1", "a2", "a3"));
  EXPECT_THAT(w.body(), HasSubstr("The directory could not be listed, so the agents here are"));
  EXPECT_THAT(w.body(),
              HasSubstr("; the access register is not wired, so no entitlement is counted"));
  EXPECT_THAT(w.body(), Not(HasSubstr("req-a")));
}

TEST_F(CockpitTest, WithoutARoleModelAnyoneMayDecideAndTheNoteSaysSo) {
  Deps deps = Full();
  deps.roles = nullptr;
  deps.sessions = nullptr;
  Build(deps);
  base::http::ResponseRecorder w = Get("/cockpit", "tok-p2");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("No role model is wired to this console, so any registered"));
  EXPECT_THAT(w.body(), HasSubstr("every operator is treated as a manager or an owner."));
  // Deciding is open to everyone without a role model, but sight is not: p2 still manages and owns
  // nothing, so the list stays empty.
  EXPECT_THAT(AttrValues(w.body(), "data-agent"), IsEmpty());
}

TEST_F(CockpitTest, AReadFailureNamesWhatCouldNotBeRead) {
  Build(Full());
  entitlements_.FailWith(base::Error::New("register down"));
  base::http::ResponseRecorder w = Get("/cockpit", "tok-p1");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr("The access register could not be read: "));
  EXPECT_THAT(w.body(), HasSubstr("register down"));
}

}  // namespace
}  // namespace tevu::console
