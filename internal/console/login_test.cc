// Sign-in and sign-out against a loopback console with a browser that keeps
// cookies, the identity providers faked in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/console/console.h"
#include "internal/console/signin_fixture_test.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::Header;
using base::url::Values;
using signin_testing::Browser;
using signin_testing::ErrorMessage;
using signin_testing::FakeLogin;
using signin_testing::FindSet;
using signin_testing::InputValue;
using signin_testing::SetCookie;
using signin_testing::Subject;
using testing::Answer;
using testing::Env;
using ::testing::HasSubstr;

// Hex of the SHA-256 digest, 64 characters for any input; the session file test searches for a
// secret in this form.
std::string HashHex(std::string_view s) {
  return base::encoding::HexEncode(base::crypto::Sha256(s));
}

// An OIDC provider whose codes name subjects; it records the nonce each
// exchange was given.
class FakeOIDC : public LoginProvider, public IdPInitiatedLoginProvider {
 public:
  // The flag decides what AsIdPInitiated answers, so one class stands in for providers with and
  // without sign-in by named connection.
  explicit FakeOIDC(bool idp_initiated) : idp_initiated_(idp_initiated) {}
  base::Result<std::string> AuthorizationURL(std::string_view state,
                                             std::string_view nonce) override {
    // State and nonce go in unescaped and in this order, because the OIDC test looks for
    // "state=...&amp;nonce=..." in the page.
    return "https://idp.test/authorize?state=" + std::string(state) +
           "&nonce=" + std::string(nonce);
  }
  base::Result<std::string> AuthorizationURLForConnection(std::string_view state,
                                                          std::string_view connection) override {
    // The connection comes first because the redirect test matches the prefix
    // "authorize?connection=conn_7". No nonce reaches this URL: the interface passes none.
    return "https://idp.test/authorize?connection=" + std::string(connection) +
           "&state=" + std::string(state);
  }
  base::Result<identity::AssertedIdentity> Exchange(const base::Context*, std::string_view code,
                                                    std::string_view nonce) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the code is judged, so a refused exchange leaves an entry too; a test that
    // wants the latest exchange reads nonces.back().
    nonces.emplace_back(nonce);
    // "refused" is the one reserved code. Any other code becomes the asserted subject:
    // code=subject-p1 asserts "subject-p1", the subject that p1's entry carries.
    if (code == "refused") return base::Error::New("fake oidc: code refused");
    return Subject(std::string(code));
  }
  // Null means the provider cannot start from a named connection, and /login?connection_id=...
  // then shows the ordinary page instead of redirecting.
  IdPInitiatedLoginProvider* AsIdPInitiated() override { return idp_initiated_ ? this : nullptr; }

  std::mutex mu_;
  std::vector<std::string> nonces;  // guarded by mu_

 private:
  bool idp_initiated_;
};

// A SAML provider: responses are the subject they assert.
class FakeSAML : public SAMLProvider {
 public:
  // The SAML test inflates the SAMLRequest parameter and compares it with this text byte for byte,
  // so the console must carry the XML unchanged.
  static constexpr std::string_view kXML =
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "ID=\"id-1\" Version=\"2.0\"/>";
  // The destination deliberately has a query of its own, old=1, so that a test can check it is
  // absent from the link the console builds. The relay is handed back as given.
  base::Result<identity::AuthnRequest> NewAuthnRequest(std::string_view relay) override {
    return identity::AuthnRequest{.id = "id-1",
                                  .destination = "https://idp.test/saml/sso?old=1",
                                  .relay_state = std::string(relay),
                                  .xml = std::string(kXML)};
  }
  // The response is taken as plain text: "forged" fails like a bad signature, and anything else is
  // the subject asserted, so "subject-p1" signs p1 in.
  base::Result<identity::Verified> Verify(std::string_view response) override {
    if (response == "forged") return base::Error::New("fake saml: signature refused");
    return identity::Verified{.identity = Subject(std::string(response))};
  }
};

// Raw DEFLATE undone.
std::string Inflate(std::string_view in) {
  // Zeroed so that zalloc, zfree and opaque are null, which makes zlib use its default allocator.
  z_stream z{};
  // Negative window bits select raw DEFLATE with a 32 KiB window and no zlib header or checksum.
  // With plain 15, inflate would look for a header that the redirect binding does not send.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // Inflation happens in one call, so the result has to fit these 65536 bytes; a longer one would
  // not reach Z_STREAM_END and would fail the expectation below.
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the zero padding off, leaving the bytes inflate produced; without it the comparison with
  // kXML would fail on length.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Holds the fakes and the console under test. A test takes Base(), changes the returned Deps,
// calls Start and then drives browser_, which is null until Start has run.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A person entered without a subject. The credential "cred-bare" asserts the actor id itself,
    // which exercises the lookup by id.
    types::ActorRef bare{.actor_id = "bare", .kind = types::ActorKind::kHuman, .tenant_id = "t1"};
    ASSERT_TRUE(env_.directory.UpsertActor(bare, {}));
    login_.Add("cred-p1", Subject("subject-p1"));
    login_.Add("cred-bare", Subject("bare"));
    login_.Add("cred-agent", Subject("a1"));
    login_.Add("cred-stranger", Subject("nobody"));
    login_.Add("cred-p1-by-id", Subject("p1"));  // p1's entry carries its own subject
    // The blank group sits at index 1, after the valid "ops", and the refusal expected further
    // down names that index.
    login_.Add("cred-empty-group",
               identity::AssertedIdentity{.subject = "subject-p1", .groups = {"ops", " "}});
  }

  // Dependencies for a console with the direct form. The struct is a fresh value on each call, but
  // login points at the fixture's own fake, so login_ has to outlive the server.
  Deps Base() {
    Deps d = env_.WithRoles();
    d.login = &login_;
    return d;
  }

  // May be called repeatedly in one test, as the table tests do. Each call builds a new server and
  // a new browser, so cookies do not carry over, while env_ and the sessions issued in it do.
  void Start(const Deps& d) {
    // The old loopback serves the old server's handler, so it goes before server_ is replaced
    // below.
    loop_.reset();
    base::Result<std::unique_ptr<Server>> s = New(d);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    // Adds a route that answers with the actor the console resolved for the request. It lets a
    // test see whom a cookie stands for; a revoked session gets 401 here.
    ServerTestPeer(*server_).Handle(
        "GET /test/whoami", [](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          (void)w.Write(Operator(r).actor_id);
        });
    loop_ = std::make_unique<testing::Loopback>(server_->Handler());
    browser_ = std::make_unique<Browser>(*loop_);
  }

  // The login page, then the direct form with its token.
  Answer SignIn(std::string_view credential) {
    // The page has to be fetched first: it puts the login cookie in the jar, and the form token is
    // accepted only together with that cookie.
    Answer page = browser_->Get("/login");
    EXPECT_EQ(page.status, 200);
    return browser_->Post("/login", {{"csrf", {InputValue(page.body, "csrf")}},
                                     {"credential", {std::string(credential)}}});
  }

  // Declaration order matters. Members are destroyed in reverse, so the browser goes before the
  // loopback, the loopback before the server, and the server before the fakes it points to.
  Env env_;
  FakeLogin login_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::Loopback> loop_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(LoginTest, DirectSignInSetsTheSessionCookiesAndClearsTheLoginCookie) {
  Start(Base());
  Answer page = browser_->Get("/login");
  ASSERT_EQ(page.status, 200);
  std::optional<SetCookie> login_csrf = FindSet(browser_->last, "tevu_login_csrf");
  ASSERT_TRUE(login_csrf);
  EXPECT_EQ(login_csrf->value.size(), 43u);
  EXPECT_EQ(login_csrf->Attr("max-age"), "600");
  EXPECT_EQ(login_csrf->Attr("path"), "/");
  EXPECT_TRUE(login_csrf->Has("httponly"));
  EXPECT_EQ(login_csrf->Attr("samesite"), "Lax");
  EXPECT_FALSE(login_csrf->Has("secure"));
  // The page and the cookie carry the same secret, and the post is accepted when the two agree.
  EXPECT_EQ(InputValue(page.body, "csrf"), login_csrf->value);
  EXPECT_THAT(page.body, HasSubstr("name=\"credential\" autocomplete=\"off\""));

  // Token and credential are both sent with blanks around them and still sign in, so the console
  // has to trim them before comparing and before asking the provider.
  Answer done = browser_->Post(
      "/login", {{"csrf", {" " + login_csrf->value + " "}}, {"credential", {" cred-p1 "}}});
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header.Get("Location"), "/");
  std::optional<SetCookie> session = FindSet(browser_->last, "tevu_session");
  std::optional<SetCookie> csrf = FindSet(browser_->last, "tevu_csrf");
  ASSERT_TRUE(session && csrf);
  EXPECT_TRUE(session->Has("httponly"));
  EXPECT_EQ(session->Attr("samesite"), "Lax");
  EXPECT_EQ(session->Attr("max-age"), "28800");  // the store's 8 hours
  // Unlike the session cookie, the CSRF cookie stays readable to page script. It shares the
  // session's lifetime, so the two run out together.
  EXPECT_FALSE(csrf->Has("httponly"));
  EXPECT_EQ(csrf->Attr("samesite"), "Lax");
  EXPECT_EQ(csrf->Attr("max-age"), "28800");
  // Clearing means an empty value with Max-Age 0, which makes the browser drop the cookie at once.
  std::optional<SetCookie> cleared = FindSet(browser_->last, "tevu_login_csrf");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Attr("max-age"), "0");
  EXPECT_EQ(cleared->value, "");

  // The store is asked directly: the asserted subject "subject-p1" was resolved to actor p1 of
  // tenant t1, and the session keeps both names.
  base::Result<identity::Session> s = env_.sessions->Verify(session->value);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->tenant_id, "t1");
  EXPECT_EQ(s->actor_id, "p1");
  EXPECT_EQ(s->subject, "subject-p1");
  EXPECT_EQ(browser_->Get("/test/whoami").body, "p1");
}

TEST_F(LoginTest, SecureCookiesWhenConfigured) {
  Deps d = Base();
  d.secure_cookies = true;
  Start(d);
  SignIn("cred-p1");
  // These are cookies of the last answer, so the login cookie seen here is the one being cleared;
  // the clearing has to carry Secure as well.
  for (std::string_view name : {"tevu_session", "tevu_csrf", "tevu_login_csrf"}) {
    SCOPED_TRACE(name);
    std::optional<SetCookie> c = FindSet(browser_->last, name);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Has("secure"));
  }
}

TEST_F(LoginTest, ASessionEndingWithinASecondGetsMaxAgeOne) {
  // Half a second cut to whole seconds would give Max-Age 0, which tells the browser to delete the
  // cookie. The console has to send 1 instead.
  auto sessions =
      identity::NewSessions({.ttl = base::Duration::kMillisecond * 500, .clock = &env_.clock});
  ASSERT_TRUE(sessions);
  Deps d = Base();
  d.sessions = sessions->get();
  Start(d);
  EXPECT_EQ(SignIn("cred-p1").status, 303);
  std::optional<SetCookie> session = FindSet(browser_->last, "tevu_session");
  std::optional<SetCookie> csrf = FindSet(browser_->last, "tevu_csrf");
  ASSERT_TRUE(session && csrf);
  EXPECT_EQ(session->Attr("max-age"), "1");
  EXPECT_EQ(csrf->Attr("max-age"), "1");
}

TEST_F(LoginTest, TheSessionFileHoldsOnlyHashesAndARestartedConsoleAcceptsTheCookie) {
  base::testing::TempDir dir;
  auto first = identity::NewSessions({.clock = &env_.clock, .dir = dir.path()});
  ASSERT_TRUE(first) << first.error().Message();
  Deps d = Base();
  d.sessions = first->get();
  Start(d);
  ASSERT_EQ(SignIn("cred-p1").status, 303);
  const std::string token = browser_->jar["tevu_session"];
  const std::string csrf = browser_->jar["tevu_csrf"];
  // Reading a missing cookie through operator[] yields an empty string, so this stops the test
  // before it compares hashes of nothing.
  ASSERT_FALSE(token.empty());

  base::Result<std::string> file = base::fs::ReadFile(dir.path() + "/sessions.json");
  ASSERT_TRUE(file) << file.error().Message();
  // Neither secret may appear in clear, yet the hash of each must, which shows that the file
  // really describes this session.
  EXPECT_EQ(file->find(token), std::string::npos);
  EXPECT_EQ(file->find(csrf), std::string::npos);
  EXPECT_NE(file->find(HashHex(token)), std::string::npos);
  EXPECT_NE(file->find(HashHex(csrf)), std::string::npos);

  // The server uses the store through a plain pointer, so loopback and server go first. The store
  // is then closed and released before a second one opens the same directory.
  loop_.reset();
  server_.reset();
  ASSERT_TRUE((*first)->Close());
  first->reset();
  auto second = identity::NewSessions({.clock = &env_.clock, .dir = dir.path()});
  ASSERT_TRUE(second) << second.error().Message();
  d.sessions = second->get();
  Start(d);
  // Start made a browser with an empty jar, so the old cookies are put back by hand, as a browser
  // that outlived the restart would hold them.
  browser_->jar = {{"tevu_session", token}, {"tevu_csrf", csrf}};
  Answer who = browser_->Get("/test/whoami");
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "p1");
  // The restarted store knows the CSRF token only by its hash, and still
  // takes it.
  Answer out = browser_->Post("/logout", {{"csrf", {csrf}}});
  EXPECT_EQ(out.status, 303);
  // Zero live sessions shows that the logout found and ended the session loaded from the file, not
  // just that it answered with a redirect.
  EXPECT_EQ((*second)->Live(), 0u);
}

TEST_F(LoginTest, OnlyAnActiveRegisteredPersonOfTheLoginTenantSignsIn) {
  struct Case {
    std::string name;
    std::string credential;
    bool plain_directory;  // a directory that cannot list actors
    int status;
    std::string message;
  };
  // With a directory that lists actors, a person is found by the subject of the entry, or by actor
  // id when the entry has none. That is why "p1" is refused although such an actor exists. Without
  // listing, only the id works, so "subject-p1" fails and the message omits the advice to
  // register.
  const Case cases[] = {
      {"a person by the subject of the entry", "cred-p1", false, 303, ""},
      {"a person without a subject by actor id", "cred-bare", false, 303, ""},
      {"an agent's id", "cred-agent", false, 403,
       "The identity provider asserted subject \"a1\", which is not a registered person in this "
       "tenant. Register the operator before signing in; a provider assertion is not a "
       "registration."},
      {"a stranger", "cred-stranger", false, 403,
       "The identity provider asserted subject \"nobody\", which is not a registered person in "
       "this tenant. Register the operator before signing in; a provider assertion is not a "
       "registration."},
      {"a person's actor id while the entry carries its own subject", "cred-p1-by-id", false, 403,
       "The identity provider asserted subject \"p1\", which is not a registered person in this "
       "tenant. Register the operator before signing in; a provider assertion is not a "
       "registration."},
      {"an identity with a blank group", "cred-empty-group", false, 403,
       "The identity provider asserted an identity this console cannot use, so no session was "
       "issued: identity: invalid: group at index 1 is empty"},
      {"without listing: a person without a subject", "cred-bare", true, 303, ""},
      {"without listing: an agent", "cred-agent", true, 403,
       "The identity provider asserted subject \"a1\", which is not a registered person in this "
       "tenant."},
      {"without listing: a person carrying a subject is not found by it", "cred-p1", true, 403,
       "The identity provider asserted subject \"subject-p1\", which is not a registered person "
       "in this tenant."},
  };
  // Wraps the same directory and hides its listing, so both halves of the table see identical
  // actors.
  testing::PlainDirectory plain(env_.directory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deps d = Base();
    if (c.plain_directory) d.directory = &plain;
    Start(d);
    Answer a = SignIn(c.credential);
    EXPECT_EQ(a.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(ErrorMessage(a.body), c.message);
    }
    // Of these cases only the 303 answers may leave a session cookie in the jar.
    EXPECT_EQ(browser_->jar.count("tevu_session"), c.status == 303 ? 1u : 0u);
  }
  // The store outlives the restarts, so sessions add up over the table: cred-p1 once and cred-bare
  // twice make three, and the refusals add none.
  EXPECT_EQ(env_.sessions->Live(), 3u);
}

TEST_F(LoginTest, ADeactivatedPersonIsRefusedNamingSubjectAndOperator) {
  // The directory still holds p1, so the subject resolves first and the register then refuses it.
  // The answer can therefore name the operator, unlike the one for a stranger.
  env_.roles.Deactivate("t1", "p1");
  Start(Base());
  Answer a = SignIn("cred-p1");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorMessage(a.body),
            "the operator is deactivated in the register: the identity provider asserted subject "
            "\"subject-p1\", which resolves to operator \"p1\"; reactivate the operator in the "
            "register before signing in");
  EXPECT_EQ(env_.sessions->Live(), 0u);
}

TEST_F(LoginTest, TheDirectFormIsCheckedInOrder) {
  Start(Base());
  Answer page = browser_->Get("/login");
  // One token serves all the posts below. The last case still gets as far as the provider, so the
  // earlier refusals did not use it up.
  const std::string token = InputValue(page.body, "csrf");
  struct Case {
    std::string name;
    Values form;
    Header header;
    int status;
    std::string message;
  };
  Header cross;
  cross.Set("Origin", "https://evil.test");
  // Each case gets one check further than those before it. The first has a wrong token as well as
  // a blank credential, and its 400 shows that the credential is looked at first. A foreign Origin
  // fails even with the right token, under the same message as a wrong one.
  const Case cases[] = {
      {"blank credential before the token",
       {{"csrf", {"wrong"}}, {"credential", {" "}}},
       {},
       400,
       "The sign-in form carried no credential, so no session was issued."},
      {"wrong token",
       {{"csrf", {"wrong"}}, {"credential", {"cred-p1"}}},
       {},
       403,
       "The sign-in form did not carry the token this console issued, so no session was issued."},
      {"another origin",
       {{"csrf", {token}}, {"credential", {"cred-p1"}}},
       cross,
       403,
       "The sign-in form did not carry the token this console issued, so no session was issued."},
      {"refused credential",
       {{"csrf", {token}}, {"credential", {"cred-unknown"}}},
       {},
       401,
       "The identity provider refused the credential, so no session was issued: identity: "
       "credential refused: fake login: unknown credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = browser_->Post("/login", c.form, c.header);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(ErrorMessage(a.body), c.message);
    EXPECT_FALSE(FindSet(browser_->last, "tevu_session"));
  }
  // Without the login cookie the right token is no token.
  browser_->jar.erase("tevu_login_csrf");
  EXPECT_EQ(browser_->Post("/login", {{"csrf", {token}}, {"credential", {"cred-p1"}}}).status, 403);
}

TEST_F(LoginTest, TheLoginPageWithASessionRedirectsAndSetsNothing) {
  Start(Base());
  ASSERT_EQ(SignIn("cred-p1").status, 303);
  Answer again = browser_->Get("/login");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header.Get("Location"), "/");
  // No Set-Cookie at all: the redirect must not issue a new login secret to a browser that is
  // already signed in.
  EXPECT_TRUE(browser_->last.empty());
}

TEST_F(LoginTest, TheSignedOutNoticeOnlyForExactlyOne) {
  Start(Base());
  constexpr std::string_view kNotice = "You have signed out. The session was ended.";
  EXPECT_THAT(browser_->Get("/login?signedout=1").body, HasSubstr(std::string(kNotice)));
  // "11" begins with the right character and "true" means much the same, but the value has to
  // equal "1" exactly.
  for (std::string_view q : {"/login?signedout=11", "/login?signedout=true", "/login"}) {
    SCOPED_TRACE(q);
    EXPECT_THAT(browser_->Get(q).body, ::testing::Not(HasSubstr(std::string(kNotice))));
  }
}

TEST_F(LoginTest, LogoutRevokesTheSessionAndClearsTheCookies) {
  Start(Base());
  ASSERT_EQ(SignIn("cred-p1").status, 303);
  // Kept aside because the logout answer removes the cookie from the jar, and the token is
  // replayed below.
  const std::string token = browser_->jar["tevu_session"];
  EXPECT_EQ(env_.sessions->Live(), 1u);
  Answer out = browser_->Post("/logout", {{"csrf", {browser_->jar["tevu_csrf"]}}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header.Get("Location"), "/login?signedout=1");
  for (std::string_view name : {"tevu_session", "tevu_csrf"}) {
    SCOPED_TRACE(name);
    std::optional<SetCookie> c = FindSet(browser_->last, name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Attr("max-age"), "0");
  }
  EXPECT_EQ(env_.sessions->Live(), 0u);
  EXPECT_FALSE(env_.sessions->Verify(token));
  // Putting the old cookie back shows that logout works on the server: a kept copy of the token
  // gets 401.
  browser_->jar["tevu_session"] = token;
  EXPECT_EQ(browser_->Get("/test/whoami").status, 401);

  // A bearer caller has no session: the cookies are cleared all the same.
  Header bearer;
  bearer.Set("Authorization", "Bearer tok-p1");
  // With an empty jar and an empty form the bearer header is all that identifies the caller, so no
  // CSRF token is sent and the logout still answers 303.
  browser_->jar.clear();
  Answer b = browser_->Send("POST", "/logout", bearer, "");
  EXPECT_EQ(b.status, 303);
  EXPECT_TRUE(FindSet(browser_->last, "tevu_session"));
}

TEST_F(LoginTest, ProviderConsolesRefuseTheDirectFormBeforeReadingIt) {
  FakeOIDC oidc(false);
  Deps d = Base();
  // Base() also sets the direct login, so this shows that the provider takes precedence when both
  // are present.
  d.login_provider = &oidc;
  Start(d);
  // A body above the form bound would fail the read: the refusal comes first.
  Answer a = browser_->Send("POST", "/login", {}, std::string(70000, 'x'));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorMessage(a.body),
            "This console signs in through its identity provider, so the direct-credential form "
            "is disabled and no session was issued. Use the provider's sign-in.");
}

TEST_F(LoginTest, OIDCSignIn) {
  FakeOIDC oidc(false);
  Deps d = Base();
  d.login_provider = &oidc;
  Start(d);
  Answer page = browser_->Get("/login");
  ASSERT_EQ(page.status, 200);
  std::optional<SetCookie> state = FindSet(browser_->last, "tevu_oauth_state");
  std::optional<SetCookie> nonce = FindSet(browser_->last, "tevu_oauth_nonce");
  ASSERT_TRUE(state && nonce);
  for (const SetCookie* c : {&*state, &*nonce}) {
    EXPECT_EQ(c->Attr("samesite"), "Lax");
    EXPECT_FALSE(c->Has("secure"));
    EXPECT_TRUE(c->Has("httponly"));
    EXPECT_EQ(c->Attr("max-age"), "600");
  }
  EXPECT_THAT(page.body, HasSubstr("Continue with the identity provider"));
  // The link stands in an HTML attribute, so its "&" appears as "&amp;". The values must be those
  // of the cookies, which the callback compares later.
  EXPECT_THAT(page.body, HasSubstr("state=" + state->value + "&amp;nonce=" + nonce->value));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("name=\"credential\"")));

  struct Case {
    std::string name;
    std::string query;
    bool drop_state_cookie;
    std::string message;
  };
  // State is compared as it stands: "%20" decodes to a trailing blank and the match fails. The
  // code is trimmed, so a single blank counts as no code.
  const Case cases[] = {
      {"state mismatch", "?state=other&code=subject-p1", false,
       "The sign-in callback did not carry the state this console issued, so it was refused and "
       "no session was issued."},
      {"state with a blank around it", "?state=" + state->value + "%20&code=subject-p1", false,
       "The sign-in callback did not carry the state this console issued, so it was refused and "
       "no session was issued."},
      {"no state cookie", "?state=" + state->value + "&code=subject-p1", true,
       "The sign-in callback did not carry the state this console issued, so it was refused and "
       "no session was issued."},
      {"blank code", "?state=" + state->value + "&code=%20", false,
       "The sign-in callback carried no authorization code, so no session was issued."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The jar is copied and put back around each case, so a dropped or changed cookie cannot
    // decide the outcome of the next one.
    std::map<std::string, std::string> jar = browser_->jar;
    if (c.drop_state_cookie) browser_->jar.erase("tevu_oauth_state");
    Answer a = browser_->Get("/oidc/callback" + c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(ErrorMessage(a.body), c.message);
    browser_->jar = jar;
  }
  // State is right here, so the exchange runs and its refusal is 401 rather than 400. The jar is
  // not restored afterwards, yet the next callback succeeds with the same state: a refusal leaves
  // the cookies usable.
  Answer refused = browser_->Get("/oidc/callback?state=" + state->value + "&code=refused");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorMessage(refused.body),
            "The identity provider refused the sign-in, so no session was issued: fake oidc: code "
            "refused");

  Answer ok = browser_->Get("/oidc/callback?state=" + state->value + "&code=subject-p1");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/");
  // The exchange has to receive the nonce from this browser's cookie, since it ties the provider's
  // answer to the sign-in begun here.
  EXPECT_EQ(oidc.nonces.back(), nonce->value);
  EXPECT_TRUE(browser_->jar.contains("tevu_session"));
  for (std::string_view name : {"tevu_oauth_state", "tevu_oauth_nonce", "tevu_login_csrf"}) {
    EXPECT_FALSE(browser_->jar.contains(std::string(name))) << name;
  }
}

// Every sign-in clears the three sign-in cookies once in its last answer,
// each with the SameSite and Secure it was set with: a browser ignores a
// Secure cookie sent over plain HTTP, so the OIDC state cleared as Secure
// would stay behind.
TEST_F(LoginTest, SignInClearsEachSignInCookieOnceAsItWasSet) {
  FakeOIDC oidc(false);
  FakeSAML saml;
  Header idp;
  idp.Set("Origin", "https://idp.test");
  struct Case {
    const char* name;
    LoginProvider* oidc;
    SAMLProvider* saml;
    bool secure_cookies;
  };
  // Secure and SameSite vary over these rows. SAML is the mixed one: its state cookie is Secure
  // with SameSite=None even while secure_cookies is off.
  const Case cases[] = {
      {"direct form", nullptr, nullptr, false},
      {"OIDC over plain HTTP", &oidc, nullptr, false},
      {"OIDC with secure cookies", &oidc, nullptr, true},
      {"SAML", nullptr, &saml, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deps d = Base();
    d.login_provider = c.oidc;
    d.saml_provider = c.saml;
    d.secure_cookies = c.secure_cookies;
    Start(d);
    Answer page = browser_->Get("/login");
    ASSERT_EQ(page.status, 200);
    // Copied because browser_->last is overwritten by the next answer, and the clearing cookies
    // are compared with these.
    const std::vector<SetCookie> set = browser_->last;
    Answer done;
    if (c.oidc != nullptr) {
      done = browser_->Get("/oidc/callback?state=" + browser_->jar["tevu_oauth_state"] +
                           "&code=subject-p1");
    } else if (c.saml != nullptr) {
      done = browser_->Post(
          "/saml/acs",
          {{"RelayState", {browser_->jar["tevu_oauth_state"]}}, {"SAMLResponse", {"subject-p1"}}},
          idp);
    } else {
      done = browser_->Post(
          "/login", {{"csrf", {InputValue(page.body, "csrf")}}, {"credential", {"cred-p1"}}});
    }
    ASSERT_EQ(done.status, 303);
    ASSERT_TRUE(browser_->jar.contains("tevu_session"));
    for (std::string_view name : {"tevu_oauth_state", "tevu_oauth_nonce", "tevu_login_csrf"}) {
      SCOPED_TRACE(name);
      std::vector<SetCookie> cleared;
      for (const SetCookie& k : browser_->last) {
        if (k.name == name) cleared.push_back(k);
      }
      // Exactly one clearing per name; a second one with other attributes would show up here as a
      // count of 2.
      ASSERT_EQ(cleared.size(), 1u);
      EXPECT_EQ(cleared[0].Attr("max-age"), "0");
      EXPECT_TRUE(cleared[0].Has("httponly"));
      std::optional<SetCookie> was = FindSet(set, name);
      if (!was) continue;  // not set by this console's sign-in
      EXPECT_EQ(cleared[0].Attr("samesite"), was->Attr("samesite"));
      EXPECT_EQ(cleared[0].Has("secure"), was->Has("secure"));
    }
  }
}

TEST_F(LoginTest, ANamedConnectionRedirectsOnlyWithAnIdPInitiatedProvider) {
  FakeOIDC idp(true);
  Deps d = Base();
  d.login_provider = &idp;
  Start(d);
  // The connection id arrives with encoded blanks around it and has to reach the provider as plain
  // "conn_7".
  Answer a = browser_->Get("/login?connection_id=%20conn_7%20");
  EXPECT_EQ(a.status, 303);
  EXPECT_THAT(a.header.Get("Location"), HasSubstr("https://idp.test/authorize?connection=conn_7"));
  // The redirect skips the page but still sets the cookies, because the callback needs state and
  // nonce to accept the provider's answer.
  for (std::string_view name : {"tevu_login_csrf", "tevu_oauth_state", "tevu_oauth_nonce"}) {
    EXPECT_TRUE(FindSet(browser_->last, name)) << name;
  }

  // The same query with a provider that has no such support is not an error: the page appears with
  // the ordinary link.
  FakeOIDC plain(false);
  d.login_provider = &plain;
  Start(d);
  Answer b = browser_->Get("/login?connection_id=conn_7");
  EXPECT_EQ(b.status, 200);
  EXPECT_THAT(b.body, HasSubstr("https://idp.test/authorize?state="));
}

TEST_F(LoginTest, SAMLSignInWithTheRelayStateCookie) {
  FakeSAML saml;
  Deps d = Base();
  d.saml_provider = &saml;
  Start(d);
  Answer page = browser_->Get("/login");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(browser_->last.size(), 2u);  // the login secret and the relay state only
  std::optional<SetCookie> relay = FindSet(browser_->last, "tevu_oauth_state");
  ASSERT_TRUE(relay);
  // The provider's answer is a cross-site POST, and browsers withhold a Lax cookie from those.
  // SameSite=None is needed, and browsers take that only along with Secure.
  EXPECT_EQ(relay->Attr("samesite"), "None");
  EXPECT_TRUE(relay->Has("secure"));  // over plain HTTP, without SecureCookies
  EXPECT_TRUE(relay->Has("httponly"));
  EXPECT_EQ(relay->Attr("max-age"), "600");
  EXPECT_FALSE(FindSet(browser_->last, "tevu_oauth_nonce"));

  // The provider link is the HTTP-Redirect binding of the request.
  const std::string href = signin_testing::Between(page.body, "<a class=\"button\" href=\"", "\"");
  base::Result<base::url::Url> u = base::url::Parse(href);
  ASSERT_TRUE(u) << href;
  EXPECT_EQ(u->host, "idp.test");
  base::url::ParsedQuery q = base::url::ParseQuery(u->raw_query);
  // The query of the destination, old=1, is replaced by the binding's own parameters rather than
  // extended.
  EXPECT_FALSE(q.values.contains("old"));
  EXPECT_EQ(q.values["RelayState"], std::vector<std::string>{relay->value});
  base::Result<std::string> deflated =
      base::encoding::Base64Decode(q.values["SAMLRequest"].at(0), base::encoding::Base64::kStd);
  ASSERT_TRUE(deflated);
  EXPECT_EQ(Inflate(*deflated), FakeSAML::kXML);

  // The provider posts from its own origin; the relay state binds the post.
  Header idp;
  idp.Set("Origin", "https://idp.test");
  Answer wrong =
      browser_->Post("/saml/acs", {{"RelayState", {"other"}}, {"SAMLResponse", {"x"}}}, idp);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(ErrorMessage(wrong.body),
            "The SAML response did not carry the relay state this console issued, so it was "
            "refused and no session was issued.");
  // The relay state is right but the response is absent, so the answer is 400, as for a malformed
  // post, and not the 401 of a failed verification.
  Answer empty = browser_->Post("/saml/acs", {{"RelayState", {relay->value}}}, idp);
  EXPECT_EQ(empty.status, 400);
  Answer forged = browser_->Post(
      "/saml/acs", {{"RelayState", {relay->value}}, {"SAMLResponse", {"forged"}}}, idp);
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(ErrorMessage(forged.body),
            "The identity provider's assertion was refused, so no session was issued: fake saml: "
            "signature refused");
  // Blanks around the relay state are trimmed here, unlike the OIDC state. The three refusals
  // before it left the cookie in place, so the same relay state still works.
  Answer ok = browser_->Post(
      "/saml/acs", {{"RelayState", {" " + relay->value + " "}}, {"SAMLResponse", {"subject-p1"}}},
      idp);
  EXPECT_EQ(ok.status, 303);
  EXPECT_TRUE(browser_->jar.contains("tevu_session"));
  EXPECT_FALSE(browser_->jar.contains("tevu_oauth_state"));
}

TEST_F(LoginTest, OtherMethodsOnSignInPathsAreNotFound) {
  Start(Base());
  // A known path with an unsupported method answers 404 rather than 405.
  EXPECT_EQ(browser_->Send("PUT", "/login", {}, "").status, 404);
  EXPECT_EQ(browser_->Get("/saml/acs").status, 404);
}

}  // namespace
}  // namespace tevu::console
