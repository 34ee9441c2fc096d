// Identity administration over a real operator register file and a real
// session store on disk: role saves checked against the register's revision
// and sealed before the register changes, and the session list and
// revocation limited to what the operator may see.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/recorder.h"
#include "internal/base/json/parse.h"
#include "internal/console/console.h"
#include "internal/console/evidence.h"
#include "internal/console/testing/console_testing.h"
#include "internal/fsutil/fsutil.h"
#include "internal/identity/register.h"
#include "internal/identity/sessions.h"

namespace tevu::console::testing {
namespace {

using base::http::ResponseRecorder;
using types::Role;

// Used for the register the fixture writes and for the change made by a competing writer.
identity::RegisterActor Person(std::string id, std::vector<Role> roles, bool active = true) {
  identity::RegisterActor a;
  a.actor_id = std::move(id);
  a.kind = "human";
  a.roles = std::move(roles);
  a.active = active;
  return a;
}

// A body that does not parse fails the test and yields null, which Text then reads as an absent
// field instead of crashing.
base::json::Value JSON(const ResponseRecorder& w) {
  base::Result<base::json::Value> v = base::json::ParseOne(w.body());
  EXPECT_TRUE(v.has_value()) << w.body();
  return v ? *v : base::json::Value::Null();
}

// "<absent>" keeps a missing key apart from an empty string, so a check that next_cursor is ""
// also proves that the key was sent.
std::string Text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.is_object() ? v.Find(key) : nullptr;
  return f != nullptr && f->is_string() ? f->string_value() : "<absent>";
}

// The page's error notice with the template's escapes undone.
std::string Notice(const std::string& body) {
  constexpr std::string_view kOpen = "<div class=\"notice bad\">";
  // Without an error notice the result is empty, so comparing it with an expected message fails
  // cleanly.
  size_t at = body.find(kOpen);
  if (at == std::string::npos) return "";
  at += kOpen.size();
  std::string text = body.substr(at, body.find("</div>", at) - at);
  // &amp; must come last. Undone first, it would turn "&amp;#39;" into "&#39;", and the next step
  // would wrongly make that an apostrophe.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&#39;", "'"},
                          {"&#34;", "\""},
                          {"&quot;", "\""},
                          {"&amp;", "&"}}) {
    for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i)) {
      text.replace(i, from.size(), to);
      // Stepping past the replacement undoes one level only: "&amp;amp;" becomes "&amp;" and is
      // not read again.
      i += to.size();
    }
  }
  return text;
}

// Each test gets its own register file, policy and server. Requests go through the real handler,
// and the results are checked in the response, in the journal and in the file on disk.
class IdentityAdminTest : public ::testing::Test {
 protected:
  IdentityAdminTest() {
    // Roles are given in two places. Those set on env_ belong to the signed-in operators, while
    // those in the register file below are the ones the routes show and change.
    env_.roles.Set("t1", "p1", {Role::kAdmin});
    AddPerson(env_.directory, "t1", "p2");
    AddPerson(env_.directory, "t1", "p3");
    env_.roles.Set("t1", "p2", {Role::kApprover});
    env_.auth.Add("tok-p2", {"t1", "p2"});
    path_ = dir_.Join("identity.json");
    // The single mapping, ops to admin, is what the page and the mapping route are expected to
    // show.
    auto mapping = identity::NewRoleMapping({{"ops", {"admin"}}});
    EXPECT_TRUE(mapping.has_value()) << mapping.error().Message();
    auto reg = identity::NewRegister("t1", mapping->get(), env_.clock, fsutil::RealFileSystem());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    // p1 is the only active admin, which the test of the final administrator depends on. p3 is
    // inactive, so it is listed but cannot be given roles.
    for (const identity::RegisterActor& a :
         {Person("p1", {Role::kAdmin}), Person("p2", {Role::kApprover}),
          Person("p3", {Role::kApprover}, false)}) {
      EXPECT_TRUE((*reg)->Upsert(a).has_value());
    }
    EXPECT_TRUE((*reg)->SaveTo(path_).has_value());
    // The policy is given the path, not the register object above, so the helpers that load the
    // file see what the policy has written.
    policy_ = std::make_unique<RegisterRolePolicy>(path_, "t1", env_.clock);
    Build();
  }

  // Tests call this again to swap dependencies. Each call starts from fresh Deps, so changes made
  // by an earlier adjust are gone and must be repeated. It returns void because ASSERT_TRUE needs
  // that.
  void Build(std::function<void(Deps&)> adjust = {}) {
    Deps deps = env_.WithRoles();
    deps.policy = policy_.get();
    // Runs after the defaults are set, so a test can replace or clear the policy too.
    if (adjust) adjust(deps);
    base::Result<std::unique_ptr<Server>> s = New(deps);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // The default token is that of p1, the admin. Tests pass "tok-p2" to act as an approver.
  ResponseRecorder Get(std::string_view target, std::string_view token = "tok-p1") {
    base::http::ServerRequest r = Request("GET", target);
    WithBearer(r, token);
    return Serve(r);
  }
  ResponseRecorder Post(std::string_view target, std::string body,
                        std::string_view token = "tok-p1") {
    base::http::ServerRequest r = FormPost(target, std::move(body));
    WithBearer(r, token);
    return Serve(r);
  }
  ResponseRecorder Serve(base::http::ServerRequest& r) {
    ResponseRecorder w;
    server_->Handler()(w, r);
    // The clock moves on after each request, so no two requests in a test are served at the same
    // time.
    env_.clock.Advance(base::Duration::kSecond);
    return w;
  }

  // Keeps the records of one operation, so sealed reads do not disturb a count of sealed writes.
  std::vector<journal::AuditRecord> Sealed(std::string_view operation) {
    std::vector<journal::AuditRecord> out;
    for (const journal::AuditRecord& rec : env_.journal.Governance("t1")) {
      if (rec.intent.capability == operation) out.push_back(rec);
    }
    return out;
  }
  std::string FileBytes() {
    base::Result<std::string> b =
        fsutil::ReadFileAtMost(path_, identity::kMaxRegisterFileBytes, fsutil::RealFileSystem());
    EXPECT_TRUE(b.has_value());
    return b ? *b : "";
  }
  // Loaded from disk on each call, so it is the revision at that moment and not one remembered by
  // the policy.
  std::string Revision() {
    auto reg = identity::LoadRegister(path_, env_.clock, fsutil::RealFileSystem());
    EXPECT_TRUE(reg.has_value());
    return reg ? (*reg)->DiskDigest() : "";
  }
  std::vector<Role> RolesOf(std::string_view id) {
    auto reg = identity::LoadRegister(path_, env_.clock, fsutil::RealFileSystem());
    EXPECT_TRUE(reg.has_value());
    // An actor missing from the register reads as one without roles.
    return reg ? (*reg)->Actor(id).value_or(identity::RegisterActor{}).roles : std::vector<Role>{};
  }
  // The values go into the body as given, so callers must write them form-encoded, "%2C" for a
  // comma and "+" for a space. The revision is the current one when the body is built, so a body
  // built before another change is stale by the time it is posted.
  std::string SaveBody(std::string_view actor, std::string_view roles,
                       std::string_view reason = "rota") {
    return "actor_id=" + std::string(actor) + "&roles=" + std::string(roles) +
           "&reason=" + std::string(reason) + "&revision=" + Revision();
  }

  // Members are destroyed from the bottom up, so the server goes before the policy and the
  // environment it points to.
  Env env_;
  base::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<RegisterRolePolicy> policy_;
  std::unique_ptr<Server> server_;
};

TEST_F(IdentityAdminTest, RoleRegisterAnswersTheRevisionAndActorsUnsealed) {
  ResponseRecorder w = Get("/api/workflows/identity/roles");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Comparing the exact bytes fixes the key order of both codecs and shows that the inactive p3 is
  // listed as well.
  EXPECT_EQ(w.body(), "{\"revision\":\"" + Revision() +
                          "\",\"actors\":[{\"actor_id\":\"p1\",\"roles\":[\"admin\"],\"active\":"
                          "true},{\"actor_id\":\"p2\",\"roles\":[\"approver\"],\"active\":true},{"
                          "\"actor_id\":\"p3\",\"roles\":[\"approver\"],\"active\":false}],"
                          "\"durable\":true}\n");
  // Reading the register leaves no record, unlike reading the mapping.
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
}

TEST_F(IdentityAdminTest, SaveParsesTheRoleFieldSealsThenMovesTheRevision) {
  const std::string before = Revision();
  // "+p2+" decodes to an id with a blank on each side, which is trimmed. The roles decode to
  // "Admin, approver , admin": mixed case, loose blanks and a repeat, which must come out as
  // approver, admin.
  ResponseRecorder w =
      Post("/api/workflows/identity/roles", SaveBody("+p2+", "Admin%2C+approver+%2C+admin"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"outcome\":\"roles_saved\"}\n");
  EXPECT_EQ(RolesOf("p2"), (std::vector<Role>{Role::kApprover, Role::kAdmin}));
  EXPECT_NE(Revision(), before);

  std::vector<journal::AuditRecord> sealed = Sealed("identity/policy");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].intent.action, "set-roles");
  // The sealed reason carries the target and the note together, and this splits them again. The
  // note lists the roles as parsed, not as typed.
  auto [target, note] = OperatorWriteReasonFields(sealed[0].decision.reason);
  EXPECT_EQ(target, "p2");
  EXPECT_EQ(note, "requested roles approver,admin: rota");

  // The old revision is now stale.
  ResponseRecorder again =
      Post("/api/workflows/identity/roles", "actor_id=p2&roles=owner&reason=x&revision=" + before);
  EXPECT_EQ(again.status(), 409);
}

// The cases cover the checks that run before sealing. After each one the journal must still be
// empty and the file's revision the same, so a check moved behind the seal would show up here.
TEST_F(IdentityAdminTest, SaveRefusalsSealAndChangeNothing) {
  const std::string rev = Revision();
  struct Case {
    std::string name;
    std::string body;
    std::string token = "tok-p1";
    int status;
    std::string message;
  };
  const std::string long_actor(513, 'a');
  // Exactly at the limit: the id passes the length check and only then fails with 404 as unknown,
  // while 513 bytes stop at 400. Together they pin the boundary.
  const std::string bound_actor(512, 'a');
  const std::string long_reason(4097, 'r');
  const Case cases[] = {
      {"trailing comma names an empty role", SaveBody("p2", "approver%2C"), "tok-p1", 400,
       "Choose valid operator roles."},
      {"empty roles field", SaveBody("p2", ""), "tok-p1", 400, "Choose valid operator roles."},
      {"unknown role", SaveBody("p2", "boss"), "tok-p1", 400, "Choose valid operator roles."},
      {"blank reason", SaveBody("p2", "owner", "+"), "tok-p1", 400,
       "An actor and bounded change reason are required."},
      {"reason over 4096 bytes", SaveBody("p2", "owner", long_reason), "tok-p1", 400,
       "An actor and bounded change reason are required."},
      {"actor over 512 bytes", SaveBody(long_actor, "owner"), "tok-p1", 400,
       "An actor and bounded change reason are required."},
      {"actor of 512 bytes reaches the register", SaveBody(bound_actor, "owner"), "tok-p1", 404,
       "No active operator with that ID exists in this workspace."},
      {"inactive actor", SaveBody("p3", "owner"), "tok-p1", 404,
       "No active operator with that ID exists in this workspace."},
      {"stale revision", "actor_id=p2&roles=owner&reason=x&revision=0123", "tok-p1", 409,
       "The role register changed. Refresh and review the new roles before saving."},
      {"revision with a trailing space is not trimmed",
       "actor_id=p2&roles=owner&reason=x&revision=" + rev + "+", "tok-p1", 409,
       "The role register changed. Refresh and review the new roles before saving."},
      {"not an admin", SaveBody("p2", "owner"), "tok-p2", 403,
       "The verified operator is refused: administering identity roles requires the \"admin\" "
       "role, and this identity carries approver. Nothing was recorded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = Post("/api/workflows/identity/roles", c.body, c.token);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(Notice(w.body()), c.message);
    EXPECT_TRUE(env_.journal.Governance("t1").empty());
    // The revision is a digest of the file on disk, so an unchanged value means no case wrote to
    // it.
    EXPECT_EQ(Revision(), rev);
  }
}

TEST_F(IdentityAdminTest, ServiceRefusalsAfterSealingAnswer409WithTheirOwnText) {
  // The last active administrator giving up admin.
  const std::string bytes = FileBytes();
  // p1 is the only active admin, so the register refuses to let it become an approver. The
  // handler's own checks pass, which is why a record is sealed although the file keeps its bytes.
  ResponseRecorder w = Post("/api/workflows/identity/roles", SaveBody("p1", "approver"));
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(Notice(w.body()), "identity: cannot remove the final active administrator");
  EXPECT_EQ(Sealed("identity/policy").size(), 1u);
  EXPECT_EQ(FileBytes(), bytes);

  // Another writer moves the register between the snapshot and the change.
  policy_->BeforeChange([&] {
    // The hook adds p4 through a second register on the same file. The handler's first comparison
    // has already passed by then, so only the one made at the change itself can notice.
    auto other = identity::LoadRegister(path_, env_.clock, fsutil::RealFileSystem());
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->Upsert(Person("p4", {Role::kAuditor})).has_value());
    ASSERT_TRUE((*other)->Save().has_value());
  });
  ResponseRecorder moved = Post("/api/workflows/identity/roles", SaveBody("p2", "owner"));
  EXPECT_EQ(moved.status(), 409) << moved.body();
  EXPECT_TRUE(Notice(moved.body()).starts_with("identity: role revision conflict: "))
      << moved.body();
  // Two in total: the refused removal of the admin above and this conflict, each sealed before the
  // register refused it.
  EXPECT_EQ(Sealed("identity/policy").size(), 2u);
  EXPECT_EQ(RolesOf("p2"), std::vector<Role>{Role::kApprover});
}

TEST_F(IdentityAdminTest, AnUnsealableSaveChangesNothing) {
  const std::string bytes = FileBytes();
  // From here on the journal refuses records, so the handler has to stop between its last check
  // and the change.
  env_.journal.Refuse(true);
  ResponseRecorder w = Post("/api/workflows/identity/roles", SaveBody("p2", "owner"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_TRUE(Notice(w.body()).starts_with(
      "The write was refused because its evidence could not be sealed: "))
      << w.body();
  EXPECT_EQ(FileBytes(), bytes);
}

TEST_F(IdentityAdminTest, RoleAdministrationNeedsRolesAndARevisionedPolicy) {
  // Without revisions the policy still exists but offers no role administration, which leads to
  // the last refusal in WorkflowIdentityAdmin.
  policy_->OfferRevisions(false);
  ResponseRecorder w = Get("/api/workflows/identity/roles");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(Notice(w.body()), "Durable role administration is not connected to this deployment.");

  // Revisions are still switched off here, so the different message shows that missing roles are
  // reported first.
  Build([](Deps& d) { d.roles = nullptr; });
  ResponseRecorder none = Get("/api/workflows/identity/roles");
  EXPECT_EQ(none.status(), 503);
  EXPECT_EQ(Notice(none.body()), "Identity administration requires configured operator roles.");
}

TEST_F(IdentityAdminTest, PolicyPageHandsOverToTheAppWithARevisionedPolicy) {
  ResponseRecorder w = Get("/identity/policy");
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.header().Get("Location"), "/app/#identity");
  // The redirect discloses nothing, so no read is sealed.
  EXPECT_TRUE(env_.journal.Governance("t1").empty());

  // The page's own URL answers with JSON and status 200 because the post is handed to the
  // revisioned save. That is why the body needs a reason and a revision.
  ResponseRecorder saved = Post("/identity/policy", SaveBody("p2", "owner"));
  EXPECT_EQ(saved.status(), 200) << saved.body();
  EXPECT_EQ(saved.body(), "{\"outcome\":\"roles_saved\"}\n");
  EXPECT_EQ(RolesOf("p2"), std::vector<Role>{Role::kOwner});
}

TEST_F(IdentityAdminTest, PolicyPageShowsTheMappingAndSetsRoles) {
  // Switched off on the running server: the handlers ask the policy on each request, so no new
  // Build is needed.
  policy_->OfferRevisions(false);
  ResponseRecorder page = Get("/identity/policy");
  ASSERT_EQ(page.status(), 200) << page.body();
  EXPECT_NE(page.body().find("<td><code>ops</code></td><td><span class=\"pill\">admin</span>"),
            std::string::npos)
      << page.body();
  EXPECT_NE(page.body().find("<button type=\"submit\">Set roles</button>"), std::string::npos);
  // Showing the page seals one read, which the redirect of the previous test did not.
  std::vector<journal::AuditRecord> read = Sealed("console/identity-policy");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(OperatorWriteReasonFields(read[0].decision.reason).second, "read the identity policy");

  // The plain form sends neither reason nor revision. The roles arrive as auditor, approver and
  // are stored and sealed in vocabulary order.
  ResponseRecorder w = Post("/identity/policy", "actor_id=p2&roles=auditor%2Capprover");
  EXPECT_EQ(w.status(), 303) << w.body();
  EXPECT_EQ(w.header().Get("Location"), "/identity/policy?changed=1");
  EXPECT_EQ(RolesOf("p2"), (std::vector<Role>{Role::kApprover, Role::kAuditor}));
  std::vector<journal::AuditRecord> sealed = Sealed("identity/policy");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(OperatorWriteReasonFields(sealed[0].decision.reason).second,
            "set roles approver,auditor on actor p2");

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // "+" decodes to a blank, which trims to no actor at all. The empty roles field becomes one
  // empty item, which is what the parser's message quotes.
  const Case refusals[] = {
      {"actor_id=+&roles=owner", 400, "The policy form named no actor, so nothing was changed."},
      {"actor_id=nobody&roles=owner", 404,
       "No actor with id nobody is registered in this tenant, so the identity policy was not "
       "changed."},
      {"actor_id=p2&roles=", 400,
       "The policy form named an unusable role, so nothing was changed: types: \"\" is not an "
       "operator role; the vocabulary is approver, owner, sponsor, auditor, admin"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    ResponseRecorder r = Post("/identity/policy", c.body);
    EXPECT_EQ(r.status(), c.status) << r.body();
    EXPECT_EQ(Notice(r.body()), c.message);
    // Still the one record of the successful change above, so no refusal sealed anything.
    EXPECT_EQ(Sealed("identity/policy").size(), 1u);
  }
}

TEST_F(IdentityAdminTest, PolicyPageIsAbsentWithoutAPolicy) {
  // The page routes are registered only with a policy, so the page is a 404, while the JSON
  // mapping route is always there and answers 503 itself.
  Build([](Deps& d) { d.policy = nullptr; });
  EXPECT_EQ(Get("/identity/policy").status(), 404);
  ResponseRecorder mapping = Get("/api/workflows/identity/policy");
  EXPECT_EQ(mapping.status(), 503);
  EXPECT_EQ(Notice(mapping.body()), "Identity role policy is not connected.");
  // The read is sealed before the policy is looked for.
  EXPECT_EQ(Sealed("console/identity-policy").size(), 1u);
}

TEST_F(IdentityAdminTest, RoleMappingReadIsSealedAndBoundToThePolicysTenant) {
  // p2 is only an approver, which shows that reading the mapping takes no admin role.
  ResponseRecorder w = Get("/api/workflows/identity/policy", "tok-p2");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"mapping\":{\"ops\":[\"admin\"]}}\n");
  std::vector<journal::AuditRecord> read = Sealed("console/identity-policy");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(OperatorWriteReasonFields(read[0].decision.reason).second,
            "read the identity role mapping");

  // The same register file, but a policy tied to tenant "t2". The operator belongs to "t1", so the
  // mapping must not be shown even though it could be read.
  RegisterRolePolicy elsewhere(path_, "t2", env_.clock);
  Build([&](Deps& d) { d.policy = &elsewhere; });
  ResponseRecorder other = Get("/api/workflows/identity/policy");
  EXPECT_EQ(other.status(), 404);
  EXPECT_EQ(Notice(other.body()), "No identity role policy exists for this workspace.");
}

// The session store as the console sees it, with a hook that runs before a
// revocation and a switch that fails it.
class HookedSessions final : public identity::SessionIssuer, public identity::SessionManager {
 public:
  explicit HookedSessions(identity::Sessions& inner) : inner_(inner) {}
  // Runs only in RevokeManagedSession, after the handler has listed the sessions and sealed the
  // request. This makes it the place to imitate a competing change.
  std::function<void()> before_revoke;
  bool fail_revoke = false;

  base::Result<identity::Session> Issue(const base::Context* ctx, std::string_view t,
                                        std::string_view s, std::string_view a,
                                        base::Duration ttl) override {
    return inner_.Issue(ctx, t, s, a, ttl);
  }
  base::Result<identity::Session> Verify(std::string_view token) override {
    return inner_.Verify(token);
  }
  base::Result<void> Revoke(std::string_view token) override { return inner_.Revoke(token); }
  base::Result<std::vector<identity::ManagedSession>> ManagedSessions(
      std::string_view t, std::string_view scope) override {
    return inner_.ManagedSessions(t, scope);
  }
  base::Result<void> RevokeManagedSession(std::string_view t, std::string_view ref,
                                          std::string_view scope) override {
    if (before_revoke) before_revoke();
    // Returns before the inner store is asked, so the session stays live. The error is not
    // ErrUnknownSession, so the handler must treat the outcome as unknown.
    if (fail_revoke) return base::Error::New("sessions: the file could not be flushed");
    return inner_.RevokeManagedSession(t, ref, scope);
  }

 private:
  identity::Sessions& inner_;
};

class ManagedSessionsTest : public IdentityAdminTest {
 protected:
  // The base constructor has already built a server without this store, so Build runs again to
  // replace it with one that uses the wrapper.
  ManagedSessionsTest() {
    auto s = identity::NewSessions({.clock = &env_.clock, .dir = dir_.Join("sessions")});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    hooked_ = std::make_unique<HookedSessions>(*store_);
    Build([this](Deps& d) { d.sessions = hooked_.get(); });
  }

  // Goes straight to the store, past the console and the wrapper, so it leaves no record and works
  // even while the journal refuses.
  identity::Session Issue(std::string_view actor) {
    base::Result<identity::Session> s = store_->Issue(nullptr, "t1", actor, actor, {});
    EXPECT_TRUE(s.has_value());
    return s ? *s : identity::Session{};
  }
  std::vector<std::string> Ids(const base::json::Value& doc) {
    std::vector<std::string> out;
    for (const base::json::Value& s : doc.Find("sessions")->array()) out.push_back(Text(s, "id"));
    return out;
  }
  // The store's own listing serves as the expected value. An empty actor lists the whole tenant,
  // as an administrator's scope does.
  std::vector<std::string> Listed(std::string_view actor = "") {
    auto all = store_->ManagedSessions("t1", actor);
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> out;
    if (all) {
      for (const identity::ManagedSession& s : *all) out.push_back(s.id);
    }
    return out;
  }

  std::unique_ptr<identity::Sessions> store_;
  std::unique_ptr<HookedSessions> hooked_;
};

TEST_F(ManagedSessionsTest, PagesOfAHundredFollowTheCursor) {
  // Fifty sessions each for p1 and p2. The admin sees all of them, and exactly one full page must
  // not offer a next one.
  for (int i = 0; i < 100; ++i) Issue(i % 2 == 0 ? "p1" : "p2");
  ResponseRecorder hundred = Get("/api/workflows/identity/sessions");
  ASSERT_EQ(hundred.status(), 200) << hundred.body();
  EXPECT_EQ(Ids(JSON(hundred)).size(), 100u);
  EXPECT_EQ(Text(JSON(hundred), "next_cursor"), "");
  EXPECT_EQ(Text(JSON(hundred), "scope"), "tenant");

  Issue("p2");
  const std::vector<std::string> all = Listed();
  ASSERT_EQ(all.size(), 101u);
  const base::json::Value first = JSON(Get("/api/workflows/identity/sessions"));
  const std::vector<std::string> page1 = Ids(first);
  // Compared with the order the store lists, not the order of issue, since the cursor only works
  // on that order.
  EXPECT_EQ(page1, std::vector<std::string>(all.begin(), all.begin() + 100));
  EXPECT_EQ(Text(first, "next_cursor"), all[99]);
  const base::json::Value& row = first.Find("sessions")->array().at(0);
  // Four fields and no more, so a token added to the row would fail here.
  EXPECT_EQ(row.object().size(), 4u);
  EXPECT_EQ(row.object().at(0).key, "id");

  const base::json::Value second =
      JSON(Get("/api/workflows/identity/sessions?cursor=" + Text(first, "next_cursor")));
  // The session named by the cursor is not repeated: the second page starts right after it and
  // holds only the last of the 101.
  EXPECT_EQ(Ids(second), std::vector<std::string>{all[100]});
  EXPECT_EQ(Text(second, "next_cursor"), "");
}

TEST_F(ManagedSessionsTest, AnOverlongCursorIsRefusedAfterTheStoreIsRead) {
  Issue("p1");
  const std::string cursor(65, 'f');
  ResponseRecorder w = Get("/api/workflows/identity/sessions?cursor=" + cursor);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"bad_request\",\"message\":\"Invalid session cursor.\"}\n");
  // 64 bytes is the limit and still passes. No session needs to have that id, because the cursor
  // is only compared.
  EXPECT_EQ(Get("/api/workflows/identity/sessions?cursor=" + std::string(64, 'f')).status(), 200);

  // With the store closed, the same overlong cursor answers 503 instead of 400, which fixes the
  // order of the two checks.
  ASSERT_TRUE(store_->Close().has_value());
  ResponseRecorder closed = Get("/api/workflows/identity/sessions?cursor=" + cursor);
  EXPECT_EQ(closed.status(), 503);
  EXPECT_EQ(closed.body(),
            "{\"error\":\"sessions_unavailable\",\"message\":\"The session store could not be "
            "read.\"}\n");
}

TEST_F(ManagedSessionsTest, ANonAdminSeesAndRevokesOnlyTheirOwn) {
  const identity::Session mine = Issue("p2");
  const identity::Session admins = Issue("p1");
  // p2 is an approver, so the scope is its own actor id and the admin's session is left out.
  const base::json::Value doc = JSON(Get("/api/workflows/identity/sessions", "tok-p2"));
  EXPECT_EQ(Text(doc, "scope"), "self");
  EXPECT_EQ(Ids(doc), std::vector<std::string>{identity::SessionReference(mine.token)});
  // Bearer-token requests carry no session of their own.
  EXPECT_EQ(Text(doc, "current_id"), "");

  const std::string other = identity::SessionReference(admins.token);
  ResponseRecorder refused =
      Post("/api/workflows/identity/sessions/" + other + "/revoke", "reason=tidy", "tok-p2");
  // 404 rather than 403, so the answer does not tell p2 that the session exists. It must stay
  // valid, and nothing may be sealed.
  EXPECT_EQ(refused.status(), 404);
  EXPECT_EQ(Text(JSON(refused), "error"), "not_found");
  EXPECT_TRUE(store_->Verify(admins.token).has_value());
  EXPECT_TRUE(Sealed("console/sessions").empty());

  const std::string own = identity::SessionReference(mine.token);
  ResponseRecorder done =
      Post("/api/workflows/identity/sessions/" + own + "/revoke", "reason=lost+laptop", "tok-p2");
  ASSERT_EQ(done.status(), 200) << done.body();
  EXPECT_EQ(done.body(), "{\"outcome\":\"revoked\"}\n");
  EXPECT_FALSE(store_->Verify(mine.token).has_value());
  std::vector<journal::AuditRecord> sealed = Sealed("console/sessions");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].intent.action, "revoke");
  auto [target, note] = OperatorWriteReasonFields(sealed[0].decision.reason);
  EXPECT_EQ(target, own);
  EXPECT_EQ(note, "requested revocation: lost laptop");
  // The record names approver, the first role p2 carries. A revocation in the tenant scope is
  // sealed under admin instead.
  EXPECT_NE(sealed[0].decision.reason.find("role=approver;"), std::string::npos);
}

TEST_F(ManagedSessionsTest, RevocationCommandsAreCheckedBeforeTheStoreIsRead) {
  const identity::Session s = Issue("p2");
  const std::string ref = identity::SessionReference(s.token);
  ASSERT_TRUE(store_->Close().has_value());  // a read would now answer 503
  constexpr std::string_view kBad =
      "{\"error\":\"bad_request\",\"message\":\"A valid session reference and a bounded "
      "revocation reason are required.\"}\n";
  struct Case {
    std::string name;
    std::string reference;
    std::string body;
  };
  // One byte to each side of the 64-byte reference, a reason that trims to nothing, and one byte
  // over the 1024 allowed. Any of them reaching the closed store would answer 503 instead of 400.
  const Case cases[] = {
      {"63 characters", ref.substr(0, 63), "reason=tidy"},
      {"65 characters", ref + "0", "reason=tidy"},
      {"blank reason", ref, "reason=+"},
      {"reason over 1024 bytes", ref, "reason=" + std::string(1025, 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w =
        Post("/api/workflows/identity/sessions/" + c.reference + "/revoke", c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), kBad);
  }
  EXPECT_TRUE(Sealed("console/sessions").empty());
}

TEST_F(ManagedSessionsTest, RevocationOutcomesTheStoreReports) {
  const identity::Session s = Issue("p2");
  const std::string ref = identity::SessionReference(s.token);
  const std::string target = "/api/workflows/identity/sessions/" + ref + "/revoke";

  // The revocation fails inside the wrapper, so the session survives and can be used again for the
  // second attempt below.
  hooked_->fail_revoke = true;
  ResponseRecorder unknown = Post(target, "reason=tidy");
  EXPECT_EQ(unknown.status(), 503);
  EXPECT_EQ(Text(JSON(unknown), "error"), "outcome_unknown");
  EXPECT_EQ(Text(JSON(unknown), "message"),
            "Session revocation could not be confirmed durably. Inspect the session store before "
            "restarting.");

  // Another revocation wins the race after the listing.
  hooked_->fail_revoke = false;
  // The session is still live when the handler lists it and is gone when the store is asked to
  // revoke it, so the answer is 409 and not the 404 of an unlisted reference.
  hooked_->before_revoke = [&] { ASSERT_TRUE(store_->Revoke(s.token).has_value()); };
  ResponseRecorder gone = Post(target, "reason=tidy");
  EXPECT_EQ(gone.status(), 409);
  EXPECT_EQ(gone.body(),
            "{\"error\":\"conflict\",\"message\":\"This session is no longer present. Refresh the "
            "session list.\"}\n");
  // Each attempt was sealed before the store was asked.
  EXPECT_EQ(Sealed("console/sessions").size(), 2u);

  env_.journal.Refuse(true);
  // Issuing goes directly to the store and so is not held up by the refusing journal.
  const identity::Session next = Issue("p2");
  ResponseRecorder unsealed =
      Post("/api/workflows/identity/sessions/" + identity::SessionReference(next.token) + "/revoke",
           "reason=tidy");
  EXPECT_EQ(unsealed.status(), 500);
  // Without a sealed record the store is never asked, so the session is still good.
  EXPECT_TRUE(store_->Verify(next.token).has_value());
}

TEST_F(ManagedSessionsTest, ASessionRequestNamesItsOwnReference) {
  const identity::Session s = Issue("p1");
  base::http::ServerRequest r = Request("GET", "/api/workflows/identity/sessions");
  // Signed in by cookie instead of bearer token, the only way a request here has a session of its
  // own.
  WithSessionCookie(r, s.token);
  ResponseRecorder w = Serve(r);
  ASSERT_EQ(w.status(), 200) << w.body();
  // The answer holds the reference, not the token, so it can be matched with the id of a listed
  // row.
  EXPECT_EQ(Text(JSON(w), "current_id"), identity::SessionReference(s.token));
}

TEST_F(ManagedSessionsTest, WithoutARoleModelSessionsAreUnavailable) {
  Issue("p1");
  // The store is set again because Build starts from fresh Deps. Only the roles are missing, which
  // proves that they alone are enough to switch session management off.
  Build([this](Deps& d) {
    d.sessions = hooked_.get();
    d.roles = nullptr;
  });
  ResponseRecorder w = Get("/api/workflows/identity/sessions");
  ASSERT_EQ(w.status(), 200);
  // The exact bytes show that this answer has no current_id, unlike the normal listing.
  EXPECT_EQ(w.body(),
            "{\"available\":false,\"next_cursor\":\"\",\"scope\":\"self\",\"sessions\":[]}\n");
  // The reference has the right length and a reason is given, so the refusal can only come from
  // the missing manager. The listing answers 200 in the same state, but a command that cannot be
  // carried out must fail.
  ResponseRecorder revoke =
      Post("/api/workflows/identity/sessions/" + std::string(64, 'a') + "/revoke", "reason=x");
  EXPECT_EQ(revoke.status(), 503);
  EXPECT_EQ(Text(JSON(revoke), "error"), "not_available");
}

}  // namespace
}  // namespace tevu::console::testing
