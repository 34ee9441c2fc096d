/*
 * Checks the JSON workflow interface from both sides: the wrapper that turns page handlers into
 * JSON writes, and the read documents. For the wrapper, tests register small handlers on a running
 * server through ServerTestPeer, so redirects, errors and refusals can be produced at will. The
 * reads go through the real routes, with the roles of p1 changed between requests. Many bodies are
 * compared as exact text, so key order and the final newline are part of what is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using ::testing::HasSubstr;
using ::testing::Not;

class WorkflowTest : public ::testing::Test {
 protected:
  // With roles false the server gets no role source, which is what the 503 and the all-false flags
  // depend on. If New fails, the result is null and the caller's ASSERT_TRUE stops the test.
  std::unique_ptr<Server> Build(bool roles = true) {
    Deps d = roles ? env_.WithRoles() : env_.Required();
    if (!roles) d.clock = &env_.clock;
    auto s = New(d);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *std::move(s) : nullptr;
  }

  // Each request is sent as p1, and a POST carries an empty form. Nothing here moves the clock, so
  // observed_at can be compared with a fixed time.
  static ResponseRecorder Send(Server& s, std::string_view method, std::string_view target) {
    ServerRequest r =
        method == "POST" ? testing::FormPost(target, "") : testing::Request(method, target);
    testing::WithBearer(r, "tok-p1");
    ResponseRecorder w;
    s.Handler()(w, r);
    return w;
  }

  testing::Env env_;
};

// A page handler's three ways of answering a form post, behind the wrapper.
TEST_F(WorkflowTest, WrappedHandlerAnswersJSON) {
  env_.roles.Set("t1", "p1", {types::Role::kApprover});
  auto s = Build();
  ASSERT_TRUE(s);
  ServerTestPeer peer(*s);
  int runs = 0;
  // A page's usual success: cookie, redirect and a short HTML body. Only the cookie may survive,
  // and of the Location only the value "grant".
  peer.Handle("POST /t/grant", peer.WorkflowWrite([&](ResponseWriter& w, ServerRequest&) {
    ++runs;
    w.header().Set("Set-Cookie", "kept=1");
    w.header().Set("Location", "/access/inbox?outcome=grant&x=1");
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(303);
    (void)w.Write("<a href=\"/access/inbox\">See Other</a>");
  }));
  peer.Handle("POST /t/plain", peer.WorkflowWrite([&](ResponseWriter& w, ServerRequest&) {
    // An outcome that is present but empty must fall back to "saved", just like a missing one.
    w.header().Set("Location", "/access?outcome=");
    w.WriteHeader(303);
  }));
  // The write after Fail must vanish. The body is compared whole below, so any trailing HTML would
  // break the match.
  peer.Handle("POST /t/refuse", peer.WorkflowWrite([&](ResponseWriter& w, ServerRequest& r) {
    peer.Fail(w, r, 403, "This request is sealed to named managers.");
    (void)w.Write("<p>more of the page</p>");
  }));
  peer.Handle("POST /t/missing", peer.WorkflowWrite([&](ResponseWriter& w, ServerRequest& r) {
    peer.Fail(w, r, 404, "No access request with id r9 exists in this tenant.");
  }));

  auto grant = Send(*s, "POST", "/t/grant");
  EXPECT_EQ(grant.status(), 200);
  EXPECT_EQ(grant.body(), "{\"outcome\":\"grant\"}\n");
  EXPECT_EQ(grant.headers().Get("Location"), "");
  EXPECT_EQ(grant.headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(grant.headers().Get("Set-Cookie"), "kept=1");
  EXPECT_EQ(runs, 1);

  EXPECT_EQ(Send(*s, "POST", "/t/plain").body(), "{\"outcome\":\"saved\"}\n");

  auto refused = Send(*s, "POST", "/t/refuse");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(
      refused.body(),
      "{\"error\":\"forbidden\",\"message\":\"This request is sealed to named managers.\"}\n");

  auto missing = Send(*s, "POST", "/t/missing");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_THAT(missing.body(), HasSubstr("\"error\":\"not_found\""));
}

// Both refusals have to happen before the handler runs, so a single counter is shared by the two
// servers and must still be 0 at the end.
TEST_F(WorkflowTest, WriteGate) {
  int runs = 0;
  auto count = [&](ResponseWriter& w, ServerRequest&) {
    ++runs;
    w.WriteHeader(303);
  };
  {
    auto s = Build(false);
    ASSERT_TRUE(s);
    ServerTestPeer peer(*s);
    peer.Handle("POST /t/write", peer.WorkflowWrite(count));
    auto w = Send(*s, "POST", "/t/write");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(),
              "{\"error\":\"not_available\",\"message\":\"Operator roles must be configured before "
              "console changes are enabled. Nothing was changed.\"}\n");
    // The access writes of the interface are behind the same gate.
    EXPECT_EQ(Send(*s, "POST", "/api/workflows/access/r1/decide").status(), 503);
  }
  // An unrecognised role refuses even beside one that would allow it.
  env_.roles.Set("t1", "p1", {types::Role::kAdmin, types::Role("superuser")});
  auto s = Build();
  ASSERT_TRUE(s);
  ServerTestPeer peer(*s);
  peer.Handle("POST /t/write", peer.WorkflowWrite(count));
  auto w = Send(*s, "POST", "/t/write");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(),
            "{\"error\":\"forbidden\",\"message\":\"The operator has an unrecognized role. Nothing "
            "was changed.\"}\n");
  EXPECT_EQ(runs, 0);
}

// The body is the default outcome, which means the sign-out handler redirects without naming one.
TEST_F(WorkflowTest, LogoutAnswersSavedAndClearsCookies) {
  auto s = Build();
  ASSERT_TRUE(s);
  auto w = Send(*s, "POST", "/api/workflows/logout");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"outcome\":\"saved\"}\n");
  const std::vector<std::string>* cookies = w.headers().Values("Set-Cookie");
  ASSERT_NE(cookies, nullptr);
  EXPECT_THAT(*cookies, ::testing::Contains(HasSubstr("tevu_session=")));
}

// A minimal item in tenant t1, the tenant p1 belongs to. The sponsor is what the cases vary, since
// it decides can_manage.
types::Work Item(std::string id, std::string sponsor) {
  types::Work w;
  w.tenant_id = "t1";
  w.work_id = std::move(id);
  w.title = "Quarterly close";
  w.sponsor = std::move(sponsor);
  w.budget_usd = 100;
  return w;
}

// The two items differ only in ID and sponsor, so each role set shows the difference between
// managing one's own work and anyone's. A sponsor gets true for w1 and false for w2, an admin gets
// true for both, and an auditor gets false throughout.
TEST_F(WorkflowTest, WorkDocuments) {
  ASSERT_TRUE(env_.work->Create(Item("w1", "p1")));
  ASSERT_TRUE(env_.work->Create(Item("w2", "someone-else")));
  struct Case {
    std::vector<types::Role> roles;
    bool can_create;
    bool manage_w1;
    bool manage_w2;
  };
  const Case cases[] = {
      {{types::Role::kSponsor}, true, true, false},
      {{types::Role::kAdmin}, true, true, true},
      {{types::Role::kAuditor}, false, false, false},
      {{types::Role("superuser"), types::Role::kSponsor}, true, true, false},
  };
  for (const Case& c : cases) {
    // Labels the case by its last role, so the first and the fourth both show as sponsor.
    SCOPED_TRACE(types::String(c.roles.back()));
    env_.roles.Set("t1", "p1", c.roles);
    auto s = Build();
    ASSERT_TRUE(s);
    auto list = Send(*s, "GET", "/api/workflows/work");
    EXPECT_EQ(list.status(), 200);
    EXPECT_THAT(list.body(),
                HasSubstr(std::string("{\"can_create\":") + (c.can_create ? "true" : "false") +
                          ",\"observed_at\":\"2026-03-01T10:00:00Z\",\"works\":[{"));
    auto w1 = Send(*s, "GET", "/api/workflows/work/w1");
    EXPECT_EQ(w1.status(), 200);
    EXPECT_THAT(w1.body(), HasSubstr(std::string("{\"can_manage\":") +
                                     (c.manage_w1 ? "true" : "false") + ",\"effects\":[],"));
    auto w2 = Send(*s, "GET", "/api/workflows/work/w2");
    EXPECT_THAT(w2.body(), HasSubstr(std::string("{\"can_manage\":") +
                                     (c.manage_w2 ? "true" : "false") + ","));
  }
  // Without a role source the list is still served and only the flag turns false.
  auto s = Build(false);
  ASSERT_TRUE(s);
  EXPECT_THAT(Send(*s, "GET", "/api/workflows/work").body(), HasSubstr("{\"can_create\":false,"));
  auto missing = Send(*s, "GET", "/api/workflows/work/nope");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(),
            "{\"error\":\"not_found\",\"message\":\"No work with that id exists in this "
            "tenant.\"}\n");
}

// As an auditor on a server without a register, p1 gets every flag false and every list empty. The
// view parameter changes nothing here, because it is read only when a register exists.
TEST_F(WorkflowTest, AccessAndIdentityDocuments) {
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  auto s = Build();
  ASSERT_TRUE(s);
  auto access = Send(*s, "GET", "/api/workflows/access?view=all");
  EXPECT_EQ(access.status(), 200);
  EXPECT_EQ(access.body(),
            "{\"can_decide\":false,\"can_request\":false,\"can_review\":false,"
            "\"can_revoke\":false,\"inbox\":[],\"observed_at\":\"2026-03-01T10:00:00Z\","
            "\"register_wired\":false,\"requests\":[],\"reviews\":[]}\n");
  // The read is sealed first; a journal that refuses stops the document.
  env_.journal.Refuse(true);
  auto refused = Send(*s, "GET", "/api/workflows/access");
  EXPECT_NE(refused.status(), 200);
  // A key of the document stands in for its content: if it is absent, the refusal did not carry
  // the register along.
  EXPECT_THAT(refused.body(), Not(HasSubstr("register_wired")));
  env_.journal.Refuse(false);

  auto identity = Send(*s, "GET", "/api/workflows/identity");
  EXPECT_EQ(identity.status(), 200);
  EXPECT_THAT(identity.body(), HasSubstr("{\"actor_id\":\"p1\",\"can_administer\":false,"));
  EXPECT_THAT(identity.body(), HasSubstr("\"roles\":[\"auditor\"],"));
  // Ends with the closing brace, so tenant_id must be the last key.
  EXPECT_THAT(identity.body(), HasSubstr("\"sessions_wired\":true,\"tenant_id\":\"t1\"}"));
}

}  // namespace
}  // namespace tevu::console
