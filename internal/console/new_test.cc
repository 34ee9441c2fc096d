/*
 * Exercises New by handing it dependency sets built from Env and checking either the exact error
 * it returns or the server it builds. Settings that New normalizes are read back through
 * ServerTestPeer, while access rules are checked by sending requests through the server's handler
 * into a ResponseRecorder. Every test builds its own Env, so journal entries and clock readings do
 * not carry over from one test to another. Env, the stubs and any replacement directory are
 * declared before the servers, because the dependency sets hold pointers to them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using testing::Env;

// Exists so that a test can put a non-null login provider into Deps. The cases that use it expect
// New to fail, so no login flow runs through it.
class StubLoginProvider final : public LoginProvider {
 public:
  base::Result<std::string> AuthorizationURL(std::string_view, std::string_view) override {
    return std::string("https://idp.test/authorize");
  }
  base::Result<identity::AssertedIdentity> Exchange(const base::Context*, std::string_view,
                                                    std::string_view) override {
    return base::Error::New("stub");
  }
};

// Both methods return errors, so a test that came to rely on a SAML exchange would see a failure
// and not an invented identity.
class StubSAMLProvider final : public SAMLProvider {
 public:
  base::Result<identity::AuthnRequest> NewAuthnRequest(std::string_view) override {
    return base::Error::New("stub");
  }
  base::Result<identity::Verified> Verify(std::string_view) override {
    return base::Error::New("stub");
  }
};

// The refusals are ordered, and the order is pinned by breaking several dependencies at once and
// naming the one that must be reported. Adding or moving a check in New can therefore change which
// message a case gets, even when the set is still refused.
TEST(NewTest, RefusesHalfWiredConsolesInOrder) {
  Env env;
  StubLoginProvider oidc;
  StubSAMLProvider saml;
  // Every refusal starts with this text, so the table holds only the part that differs.
  constexpr std::string_view kPrefix = "console: missing required dependency: ";
  struct Case {
    std::string name;
    // Edits the case's own Deps in place. The lambdas that capture by reference point at oidc and
    // saml, which outlive the table.
    std::function<void(Deps&)> change;
    std::string detail;
  };
  // The first case reads d on the right before assigning over it, so only the login provider
  // survives and every other member returns to its default. With everything missing, the work
  // store is the one reported.
  const std::vector<Case> cases = {
      {"no work, nor anything else", [](Deps& d) { d = Deps{.login_provider = d.login_provider}; },
       "work store"},
      {"no approvals",
       [](Deps& d) {
         // The journal is removed as well, so getting "approval store" proves that approvals are
         // checked before the journal.
         d.approvals = nullptr;
         d.journal = nullptr;
       },
       "approval store"},
      {"no journal",
       [](Deps& d) {
         // The same trick one step later: with the journal and the authenticator both gone, the
         // journal must be named first.
         d.journal = nullptr;
         d.auth = nullptr;
       },
       "journal store"},
      {"no directory", [](Deps& d) { d.directory = nullptr; },
       "directory registry; without it the console cannot tell an operator from an agent"},
      {"no authenticator", [](Deps& d) { d.auth = nullptr; },
       "authenticator; an unauthenticated console would attribute decisions to a name supplied "
       "in a form field"},
      {"sessions without login",
       [](Deps& d) {
         // With no login and an empty tenant, the missing login is reported before the tenant. The
         // next case keeps the login and blanks the tenant with spaces and a tab, which must count
         // as empty.
         d.login = nullptr;
         d.login_tenant = "";
       },
       "session login; a session store without an authenticator would issue sessions to nobody"},
      {"sessions with a blank tenant", [](Deps& d) { d.login_tenant = " \t "; },
       "session login; a console session must name the tenant it belongs to"},
      {"an OIDC provider without sessions, SAML set too",
       [&](Deps& d) {
         // Three rules are broken here: OIDC without sessions, SAML without sessions, and both
         // providers together. The expected message shows that the OIDC session rule is tested
         // ahead of the other two.
         d.sessions = nullptr;
         d.login_provider = &oidc;
         d.saml_provider = &saml;
       },
       "interactive login; an authorization-code flow has nowhere to put the session it "
       "establishes"},
      {"SAML without sessions",
       [&](Deps& d) {
         // No OIDC provider is set, so the SAML session rule is the one left to fire.
         d.sessions = nullptr;
         d.saml_provider = &saml;
       },
       "SAML login; an assertion consumer service has nowhere to put the session it "
       "establishes"},
      {"SAML and OIDC together, with sessions and login",
       [&](Deps& d) {
         // Sessions and login stay in place, which leaves the conflict between the two providers
         // as the only reason to refuse.
         d.login_provider = &oidc;
         d.saml_provider = &saml;
       },
       "interactive login; an OIDC provider and a SAML service provider are both configured, "
       "and two authorities for one subject make two records of who an operator is. Configure "
       "one"},
      {"roles with a blank bundle", [](Deps& d) { d.policy_bundle_id = "  "; },
       "role gate; a console that seals operator writes must name the policy bundle they are "
       "recorded under"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each case keeps one case's damage from leaking into the next.
    Deps d = env.WithRoles();
    c.change(d);
    base::Result<std::unique_ptr<Server>> s = New(d);
    // Must be an ASSERT, because the lines below read s.error(), which needs a failed result. It
    // ends the whole test, so later cases do not run after a failure here.
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrMisconfigured()));
    EXPECT_EQ(s.error().Message(), std::string(kPrefix) + c.detail);
  }
  // The control: the same set without a change is accepted, so each refusal above comes from its
  // change and not from a gap in WithRoles.
  EXPECT_TRUE(New(env.WithRoles()).has_value());
}

// Surrounding whitespace is stripped from the tenant, data directory and workspace label, but the
// policy bundle id is stored exactly as given. The bundle id is still refused when it is all
// blanks, as the previous test shows, so the blank check must not rewrite the stored value.
TEST(NewTest, KeepsTheBundleAsGivenTrimsTheTextsAndSetsTheCap) {
  Env env;
  struct Case {
    int64_t given;
    int64_t cap;
  };
  // Zero means unset and becomes the default of 5. A negative value is kept, so -1 stays -1 and
  // does not fall back to the default, and a positive value such as 7 passes through.
  for (const Case& c : {Case{0, 5}, Case{-1, -1}, Case{7, 7}}) {
    Deps d = env.WithRoles();
    d.policy_bundle_id = " bundle-x ";
    d.login_tenant = "  t1 ";
    d.data_dir = " /data ";
    d.workspace_label = " Ops\n";
    d.max_pending_access_requests = c.given;
    base::Result<std::unique_ptr<Server>> s = New(d);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // The peer refers to the server that s owns, so it must not outlive s.
    ServerTestPeer peer(**s);
    EXPECT_EQ(peer.pending_access_cap(), c.cap);
    EXPECT_EQ(peer.deps().policy_bundle_id, " bundle-x ");
    EXPECT_EQ(peer.deps().login_tenant, "t1");
    EXPECT_EQ(peer.deps().data_dir, "/data");
    EXPECT_EQ(peer.deps().workspace_label, "Ops");
  }
}

// WithRoles supplies the Env clock, so both readings must match exactly. Required leaves the clock
// out, and New has to fall back to another one.
TEST(NewTest, ReadsTheGivenClockOrTheSystemOne) {
  Env env;
  base::Result<std::unique_ptr<Server>> with = New(env.WithRoles());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(ServerTestPeer(**with).Now(), env.clock.Now());
  base::Result<std::unique_ptr<Server>> without = New(env.Required());
  ASSERT_TRUE(without.has_value());
  // The system time cannot be predicted, so the check is only that it differs from the Env clock.
  // This holds as long as the Env clock is not set to the real current time.
  EXPECT_FALSE(ServerTestPeer(**without).Now().Equal(env.clock.Now()));
}

// Listing actors and reading managers are optional interfaces that New looks for on the directory
// it is given. A directory that lacks them is still accepted, and the server then keeps null
// pointers, which its users must test for.
TEST(NewTest, AsksTheDirectoryForItsAbilities) {
  Env env;
  base::Result<std::unique_ptr<Server>> full = New(env.Required());
  ASSERT_TRUE(full.has_value());
  // The cast yields the address of that base within the directory object. With several bases this
  // can differ from the object's own address, so the comparison has to be made on the interface
  // type.
  EXPECT_EQ(ServerTestPeer(**full).actor_lister(),
            static_cast<const directory::ActorLister*>(&env.directory));
  EXPECT_EQ(ServerTestPeer(**full).manager_reader(),
            static_cast<const directory::ManagerReader*>(&env.directory));

  // Wraps the same directory data without the two optional interfaces, so the difference in
  // results comes from the missing abilities and not from different actors.
  testing::PlainDirectory plain(env.directory);
  Deps d = env.Required();
  d.directory = &plain;
  base::Result<std::unique_ptr<Server>> bare = New(d);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(ServerTestPeer(**bare).actor_lister(), nullptr);
  EXPECT_EQ(ServerTestPeer(**bare).manager_reader(), nullptr);
  // Without the abilities the directory still tells a person from an agent.
  base::http::ServerRequest r = testing::Request("GET", "/");
  // This token belongs to an agent. The 403 below means that the caller was identified and then
  // turned away for being an agent, whereas an unknown caller would get 401.
  testing::WithBearer(r, "tok-a1");
  ResponseRecorder w;
  (*bare)->Handler()(w, r);
  EXPECT_EQ(w.status(), 403);
}

// The five required members: bearer tokens only, no role gate, nothing
// sealed, and the JSON write interface refused.
TEST(NewTest, TheRequiredFiveGateNothingSealNothingAndRefuseJSONWrites) {
  Env env;
  base::Result<std::unique_ptr<Server>> s = New(env.Required());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ServerTestPeer peer(**s);
  // Both handlers set this flag by reference, so it shows whether a request reached the body of a
  // handler. It must be cleared between the two requests.
  bool wrote = false;
  peer.Handle("POST /test/write", [&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    // With no role gate the permission check lets the caller through and yields a role that is
    // present but empty. A disengaged optional would mean refusal, so the handler has to test
    // presence before it looks at the value.
    std::optional<types::Role> role = peer.RequirePermission(
        w, r, "changing things", types::Role::kAdmin, types::CanChangeIdentityPolicy);
    // Inside a lambda a failed ASSERT returns from the lambda alone, not from the test. The
    // handler would then leave wrote false and send no 204, so the checks after the request fail
    // too.
    ASSERT_TRUE(role.has_value());
    EXPECT_TRUE(role->empty());
    // Returns true although nothing is sealed, so a handler can treat false as the signal to stop
    // whether or not sealing is configured. The empty journal checked below shows that no record
    // was made.
    ASSERT_TRUE(peer.RecordOperatorWrite(w, r, *role, "console/work", "create", "w1", "why"));
    wrote = true;
    w.WriteHeader(204);
  });
  // WorkflowWrite wraps the handler and decides whether it runs at all. The inner body sets the
  // flag so that the test can prove it was not reached.
  peer.Handle("POST /test/json",
              peer.WorkflowWrite([&](base::http::ResponseWriter& w, base::http::ServerRequest&) {
                wrote = true;
                w.WriteHeader(204);
              }));

  base::http::ServerRequest write = testing::FormPost("/test/write", "x=1");
  testing::WithBearer(write, "tok-p1");
  ResponseRecorder w1;
  (*s)->Handler()(w1, write);
  EXPECT_EQ(w1.status(), 204);
  EXPECT_TRUE(wrote);
  // The write succeeded, yet the tenant's governance journal has no entry, because this set names
  // no policy bundle to seal under.
  EXPECT_TRUE(env.journal.Governance("t1").empty());

  // Without this reset the flag left by the first write would make the final check fail even when
  // the JSON handler is held back.
  wrote = false;
  base::http::ServerRequest json = testing::FormPost("/test/json", "x=1");
  testing::WithBearer(json, "tok-p1");
  ResponseRecorder w2;
  (*s)->Handler()(w2, json);
  // The same token passed on the form route, so this 503 comes from the missing role configuration
  // and not from the caller's credentials.
  EXPECT_EQ(w2.status(), 503);
  EXPECT_EQ(w2.headers().Get("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, including the newline at its end, so a change in key order or
  // wording breaks this check.
  EXPECT_EQ(w2.body(),
            R"({"error":"not_available","message":"Operator roles must be configured before )"
            R"(console changes are enabled. Nothing was changed."})"
            "\n");
  EXPECT_FALSE(wrote);

  // Without sessions a cookie is no credential.
  base::http::ServerRequest cookie = testing::Request("GET", "/");
  // The value is arbitrary because there is no session store to look it up in. The request carries
  // no bearer token either, so it ends as 401, not 403.
  testing::WithSessionCookie(cookie, "anything");
  ResponseRecorder w3;
  (*s)->Handler()(w3, cookie);
  EXPECT_EQ(w3.status(), 401);
}

}  // namespace
}  // namespace tevu::console
