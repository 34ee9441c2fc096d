/*
 * Drives the setup endpoint through a built server, with fake registries and an in-process journal
 * behind it. The tests save a selection, change the registers and read the guide again to see
 * which steps move to observed. Others pin the exact refusal bodies, the file system a draft is
 * written to and the outcome of two competing saves. Each successful save raises the draft's
 * revision by one, so the revision a test sends depends on the saves before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/console/admin_fixture_test.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/setup/draft.h"

namespace tevu::console {
namespace {

using ::testing::HasSubstr;

// Starts with crm.update v1 known to both the capability registry and the catalog but bound for no
// tenant, so a test must call Wire before the capability step can be observed.
class SetupAPITest : public AdminFixture {
 protected:
  SetupAPITest() {
    types::Capability c;
    c.capability_id = "crm.update";
    c.version = "v1";
    caps_.Add(c);
    catalog_.Add(c);
  }

  // The result points at members of the fixture, so a server built from it must not outlive the
  // test. It is returned by value so that a test can remove one dependency and leave the rest in
  // place.
  Deps Full() {
    Deps d = env_.WithRoles();
    d.data_dir = dir_.path();
    d.capabilities = &caps_;
    d.bindings = &bindings_;
    d.catalog = &catalog_;
    return d;
  }

  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes. The extra "ignored" key makes every save through this helper also check that
  // unknown keys are tolerated.
  static std::string Selection(std::string work, std::string agent, std::string version = "v1") {
    return R"({"profile":"customer_hosted","work_id":")" + work +
           R"(","capability_id":"crm.update",)" + R"("capability_version":")" + version +
           R"(","agent_id":")" + agent + R"(","ignored":true})";
  }

  // The state of the step `id` in a guide document.
  static std::string StateOf(const std::string& body, std::string_view id) {
    // Relies on id being the first key the step codec writes. The closing quote and comma make the
    // match exact, and cutting the body at the match keeps the states of earlier steps out of the
    // lookup.
    const std::string k = "{\"id\":\"" + std::string(id) + "\",";
    const size_t at = body.find(k);
    // Not a state the handler produces, so a missing step fails the comparison with a readable
    // value.
    if (at == std::string::npos) return "<absent>";
    return Field(body.substr(at), "state");
  }

  // A sealed allowed action of `actor` on the selected work with its
  // receipt.
  void SealAction(std::string intent, std::string actor, std::string version) {
    journal::AuditRecord rec;
    rec.intent.intent_id = intent;
    rec.intent.tenant_id = "t1";
    rec.intent.actor_id = std::move(actor);
    rec.intent.work_id = "w 1";
    rec.intent.capability = "crm.update";
    rec.intent.capability_version = std::move(version);
    rec.intent.action = "update";
    rec.intent.requested_at = env_.clock.Now();
    rec.decision.allowed = true;
    rec.decision.reason = "ok";
    rec.decision.decided_at = env_.clock.Now();
    rec.policy_bundle_id = "bundle-1";
    // The order is fixed: the record is written, then sealed, and only then is there a hash for
    // the receipt to carry. A failed ASSERT here returns from this helper only and marks the test
    // as failed, while the calling test runs on.
    ASSERT_TRUE(env_.journal.Record(rec));
    auto sealed = env_.journal.Seal(intent);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    journal::Receipt r;
    r.receipt_id = "rcpt-" + intent;
    r.intent_id = intent;
    r.tenant_id = "t1";
    r.work_id = "w 1";
    r.effect_id = "eff-" + intent;
    r.effect = "crm.update";
    // The handler compares this hash with the journal's record, so a receipt with any other value
    // would leave the step blocked.
    r.record_hash = sealed->record_hash;
    r.issued_at = env_.clock.Now();
    r.class_ = types::EffectClass::kExecuted;
    ASSERT_TRUE(env_.journal.RecordReceipt(r));
  }

  testing::FakeCapabilities caps_;
  testing::FakeBindings bindings_;
  testing::FakeCatalog catalog_;
};

// Follows one tenant from an empty draft to a matching receipt, changing the registers between
// reads while the saved selection stays the same.
TEST_F(SetupAPITest, StepsFollowLiveFacts) {
  auto s = Build(Full());
  ASSERT_TRUE(s);
  auto fresh = Get(*s, "/api/setup");
  ASSERT_EQ(fresh.status(), 200) << fresh.body();
  EXPECT_EQ(fresh.headers().Get("Cache-Control"), "private, no-store");
  EXPECT_THAT(
      fresh.body(),
      HasSubstr("{\"draft\":{\"tenant_id\":\"t1\",\"revision\":0,\"selection\":{\"profile\":"
                "\"local_evaluation\",\"work_id\":\"\",\"capability_id\":\"\","
                "\"capability_version\":\"\",\"agent_id\":\"\"},\"changes\":"));
  EXPECT_THAT(fresh.body(), HasSubstr("\"can_edit\":true"));
  EXPECT_THAT(fresh.body(),
              HasSubstr("\"capabilities\":[{\"id\":\"crm.update\",\"version\":\"v1\"}]"));
  EXPECT_THAT(fresh.body(), HasSubstr("\"completion\":\"requires_independent_acceptance\""));
  // Observed before anything is saved, because this step depends only on a role model being wired
  // and not on the selection.
  EXPECT_EQ(StateOf(fresh.body(), "identity"), "observed");
  for (const char* id : {"capability", "agent", "work", "receipt"}) {
    EXPECT_EQ(StateOf(fresh.body(), id), "blocked") << id;
  }
  for (const char* id : {"access", "action", "verification"}) {
    EXPECT_EQ(StateOf(fresh.body(), id), "action_required") << id;
  }

  // A selection naming things that do not exist yet observes nothing.
  auto saved = Post(*s, "/api/setup", {{"revision", "0"}, {"selection", Selection("w 1", "a1")}});
  ASSERT_EQ(saved.status(), 200) << saved.body();
  EXPECT_THAT(saved.body(), HasSubstr("\"revision\":1"));
  auto before = Get(*s, "/api/setup");
  EXPECT_EQ(StateOf(before.body(), "capability"), "blocked");  // not bound for the tenant
  EXPECT_EQ(StateOf(before.body(), "agent"), "observed");      // a1 is sponsored by p1
  EXPECT_EQ(StateOf(before.body(), "work"), "blocked");
  EXPECT_EQ(StateOf(before.body(), "receipt"), "blocked");

  // Binding the capability and creating the work supplies the two facts the saved selection
  // lacked. Both steps change on the next read without another save.
  bindings_.Wire("t1", "crm.update", "v1");
  ASSERT_TRUE(env_.work->Create(types::Work{.work_id = "w 1",
                                            .tenant_id = "t1",
                                            .title = "first action",
                                            .sponsor = "p1",
                                            .budget_usd = 10}));
  // A receipt of another agent does not count; the matching one does.
  SealAction("i-other", "p2", "v1");
  auto other = Get(*s, "/api/setup");
  EXPECT_EQ(StateOf(other.body(), "capability"), "observed");
  EXPECT_EQ(StateOf(other.body(), "work"), "observed");
  EXPECT_EQ(StateOf(other.body(), "receipt"), "blocked");
  // Differs from the previous action in the actor and the intent id, so the actor match is what
  // turns the receipt step to observed.
  SealAction("i-match", "a1", "v1");
  auto after = Get(*s, "/api/setup");
  EXPECT_EQ(StateOf(after.body(), "receipt"), "observed");
  // The space in "w 1" must arrive escaped in the link.
  EXPECT_THAT(after.body(), HasSubstr("\"href\":\"/evidence/w%201\""));
}

// Saves three agent ids in turn on one server, so each result also shows that the step follows the
// latest selection.
TEST_F(SetupAPITest, AgentStepNeedsARegisteredAgent) {
  auto s = Build(Full());
  ASSERT_TRUE(s);
  struct Case {
    const char* agent;
    std::string state;
  };
  const Case cases[] = {{"p2", "blocked"}, {"nobody", "blocked"}, {"a1", "observed"}};
  uint64_t revision = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    auto saved =
        Post(*s, "/api/setup",
             {{"revision", std::to_string(revision++)}, {"selection", Selection("", c.agent)}});
    ASSERT_EQ(saved.status(), 200) << saved.body();
    EXPECT_EQ(StateOf(Get(*s, "/api/setup").body(), "agent"), c.state);
  }
}

// Covers the refusals of a save one by one, then the guide on consoles that lack storage or a
// catalog.
TEST_F(SetupAPITest, SaveRefusals) {
  auto s = Build(Full());
  ASSERT_TRUE(s);
  // Moves the draft to revision 1, so in the table below "0" is stale and "1" is current. The
  // cases that send "1" therefore fail for their own reason and not as conflicts.
  ASSERT_EQ(Post(*s, "/api/setup", {{"revision", "0"}, {"selection", "{}"}}).status(), 200);
  struct Case {
    const char* name;
    Form form;
    int status;
    std::string body;
  };
  // The 400 cases are stopped by the handler and the 422 cases by the setup store. In the
  // line-break case the raw string holds the JSON escape \n, so the document parses and the
  // decoded value is what the store refuses.
  const Case cases[] = {
      {"stale revision",
       {{"revision", "0"}, {"selection", "{}"}},
       409,
       "{\"error\":\"conflict\",\"message\":\"setup: this draft changed; reload before "
       "saving\"}\n"},
      {"no revision",
       {{"selection", "{}"}},
       400,
       "{\"error\":\"bad_request\",\"message\":\"A valid base revision is required.\"}\n"},
      {"no selection",
       {{"revision", "1"}},
       400,
       "{\"error\":\"bad_request\",\"message\":\"Invalid setup selection.\"}\n"},
      {"selection an array",
       {{"revision", "1"}, {"selection", "[]"}},
       400,
       "{\"error\":\"bad_request\",\"message\":\"Invalid setup selection.\"}\n"},
      {"unsupported profile",
       {{"revision", "1"}, {"selection", R"({"profile":"cloud"})"}},
       422,
       "{\"error\":\"save_failed\",\"message\":\"setup: choose a supported deployment "
       "profile\"}\n"},
      {"long work id",
       {{"revision", "1"}, {"selection", R"({"work_id":")" + std::string(201, 'w') + R"("})"}},
       422,
       "{\"error\":\"save_failed\",\"message\":\"setup: invalid reference\"}\n"},
      {"work id with a line break",
       {{"revision", "1"}, {"selection", R"({"work_id":"a\nb"})"}},
       422,
       "{\"error\":\"save_failed\",\"message\":\"setup: invalid reference\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post(*s, "/api/setup", c.form);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  // Still 1, so none of the refused saves changed the draft. The trailing comma keeps 1 from
  // matching 10 or more.
  EXPECT_THAT(Get(*s, "/api/setup").body(), HasSubstr("\"revision\":1,"));

  // The body "%zz" is a malformed percent escape. Getting 403 and not 400 shows that the role is
  // checked before the form is parsed.
  auto auditor = PostBody(*s, "/api/setup", "%zz", "tok-p3");
  EXPECT_EQ(auditor.status(), 403);
  EXPECT_EQ(auditor.body(),
            "{\"error\":\"forbidden\",\"message\":\"Saving setup requires a configured "
            "administrator role.\"}\n");

  // Without a data directory the guide can still be read, with a default draft and editing
  // switched off, but a save is answered with 503.
  Deps no_dir = Full();
  no_dir.data_dir.clear();
  auto bare = Build(no_dir);
  ASSERT_TRUE(bare);
  auto guide = Get(*bare, "/api/setup");
  EXPECT_EQ(guide.status(), 200);
  EXPECT_THAT(guide.body(), HasSubstr("\"revision\":0,"));
  EXPECT_THAT(guide.body(), HasSubstr("\"can_edit\":false"));
  EXPECT_EQ(Post(*bare, "/api/setup", {{"revision", "0"}, {"selection", "{}"}}).status(), 503);

  // Only the catalog is removed. The list of choices must then be null and not an empty array.
  Deps no_catalog = Full();
  no_catalog.catalog = nullptr;
  auto plain = Build(no_catalog);
  ASSERT_TRUE(plain);
  EXPECT_THAT(Get(*plain, "/api/setup").body(), HasSubstr("\"capabilities\":null"));
}

// Shows that saving and reading both go through the file system given in Deps and not the
// machine's own disk.
TEST_F(SetupAPITest, DraftIsSavedAndReadOnTheConsolesFileSystem) {
  fsutil::testing::MemoryFileSystem files;
  Deps d = Full();
  d.data_dir = "/mem/data";
  d.files = &files;
  auto s = Build(d);
  ASSERT_TRUE(s);
  auto saved = Post(*s, "/api/setup", {{"revision", "0"}, {"selection", Selection("w 1", "")}});
  ASSERT_EQ(saved.status(), 200) << saved.body();
  EXPECT_TRUE(files.Contents("/mem/data/setup/" + setup::DraftFileName("t1")));
  auto read = Get(*s, "/api/setup");
  ASSERT_EQ(read.status(), 200) << read.body();
  EXPECT_THAT(read.body(), HasSubstr("\"revision\":1,"));
  EXPECT_THAT(read.body(), HasSubstr("\"work_id\":\"w 1\""));
  // The path must not exist on the real disk, which would reveal a write that went around the
  // in-memory files.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

// Two administrators save from revision 0 at the same moment, and exactly one may win.
TEST_F(SetupAPITest, TwoSavesFromOneRevision) {
  auto s = Build(Full());
  ASSERT_TRUE(s);
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes its own element of a vector sized beforehand, so the statuses need no
      // lock. The index is captured by value because the loop variable changes while the threads
      // run.
      statuses[i] =
          Post(*s, "/api/setup", {{"revision", "0"}, {"selection", "{}"}}, i ? "tok-p2" : "tok-p1")
              .status();
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win, so the statuses are sorted before the comparison.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  // A revision of 2 would mean that the losing save had been applied as well.
  EXPECT_THAT(Get(*s, "/api/setup").body(), HasSubstr("\"revision\":1,"));
}

}  // namespace
}  // namespace tevu::console
