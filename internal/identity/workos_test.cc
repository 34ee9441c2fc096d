// The WorkOS client against a loopback fake WorkOS (and, where a scheme the
// fake cannot serve is needed, an in-process transport): construction,
// Directory Sync, single sign-on, redirects and the wording of failures.
#include "internal/identity/workos.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/identity/errors.h"
#include "internal/identity/testing/fake_workos.h"

namespace tevu::identity {
namespace {

using base::Duration;
using base::http::testing::LoopbackServer;
using testing::Seen;

constexpr std::string_view kKey = "sk_test_fake_0123456789";
constexpr std::string_view kCode = "code_01HZYX0123456789";

// Every message along every branch of `err`.
void CollectTexts(const base::Error& err, std::vector<std::string>& out) {
  out.push_back(err.Message());
  for (const base::Error& e : err.Unwrapped()) CollectTexts(e, out);
}

// No text of `err` or of anything it wraps holds `secret`.
void ExpectNoText(const base::Error& err, std::string_view secret) {
  std::vector<std::string> texts;
  CollectTexts(err, texts);
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in: " << t;
  }
}

std::string UsersPage(const std::vector<std::string>& users, std::string_view after) {
  std::string data;
  for (const std::string& u : users) data += (data.empty() ? "" : ",") + u;
  return R"({"object":"list","data":[)" + data + R"(],"list_metadata":{"before":null,"after":")" +
         std::string(after) + R"("}})";
}

// The client against the shared fake WorkOS.
class WorkOSTest : public ::testing::Test {
 protected:
  using Answer = testing::FakeWorkOS::Answer;

  void SetUp() override {
    auto t = base::http::CurlTransport::New({});
    ASSERT_TRUE(t);
    transport_ = *std::move(t);
    client_.emplace(*transport_);
  }

  void Answer_(Answer a) { server_.Answer_(std::move(a)); }
  void AnswerAll(int status, std::string body) { server_.AnswerAll(status, std::move(body)); }
  std::vector<testing::Seen> Seen_() { return server_.Seen_(); }

  WorkOSConfig Config() {
    return WorkOSConfig{.client_id = "client_01",
                        .api_key = std::string(kKey),
                        .base_url = server_.Url(""),
                        .http_client = &*client_};
  }
  WorkOSConfig SSOConfig() {
    WorkOSConfig c = Config();
    c.redirect_uri = " https://console.example.com/auth/callback ";
    c.connection_id = "conn_01";
    return c;
  }
  std::unique_ptr<WorkOS> Client(WorkOSConfig c) {
    auto w = NewWorkOS(std::move(c));
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *std::move(w) : nullptr;
  }

  std::unique_ptr<base::http::CurlTransport> transport_;
  std::optional<base::http::Client> client_;
  testing::FakeWorkOS server_;
};

// ---- construction ----

TEST_F(WorkOSTest, ConstructionRefusesInOrder) {
  struct Case {
    std::string name;
    std::function<void(WorkOSConfig&)> change;
    std::string want;
    const base::Error* sentinel;
  };
  const std::string exactly_one =
      "identity: not configured: WorkOS interactive SSO needs exactly one of connection, "
      "organization, or provider";
  const Case cases[] = {
      {"blank client id before everything",
       [](WorkOSConfig& c) {
         c.client_id = " \t";
         c.api_key = "";
         c.base_url = "ftp://files.example.com";
       },
       "identity: not configured: no WorkOS client id configured", &ErrNotConfigured()},
      {"blank key before the base",
       [](WorkOSConfig& c) {
         c.api_key = "  ";
         c.base_url = "ftp://files.example.com";
       },
       "identity: not configured: no WorkOS API key configured", &ErrNotConfigured()},
      {"no URL", [](WorkOSConfig& c) { c.base_url = "://workos"; },
       "identity: invalid: WorkOS base URL \"://workos\" is not a URL", &ErrInvalid()},
      {"no host", [](WorkOSConfig& c) { c.base_url = "https:///v1"; },
       "identity: invalid: WorkOS base URL \"https:///v1\" is not a URL", &ErrInvalid()},
      {"ftp", [](WorkOSConfig& c) { c.base_url = "ftp://files.example.com"; },
       "identity: invalid: issuer scheme \"ftp\" is neither https nor http", &ErrInvalid()},
      {"ftp even when insecure http is allowed",
       [](WorkOSConfig& c) {
         c.base_url = "ftp://files.example.com";
         c.allow_insecure_http = true;
       },
       "identity: invalid: issuer scheme \"ftp\" is neither https nor http", &ErrInvalid()},
      {"plain http off loopback, password hidden",
       [](WorkOSConfig& c) { c.base_url = "http://ops:hunter22@workos.example.com/"; },
       "identity: invalid: issuer \"http://ops:xxxxx@workos.example.com\" is plain http; an ID "
       "token read over plaintext can be rewritten in transit",
       &ErrInvalid()},
      {"page size 101 before the live check",
       [](WorkOSConfig& c) {
         c.page_size = 101;
         c.base_url = "";
       },
       "identity: invalid: Directory Sync page size 101 exceeds the documented maximum of 100",
       &ErrInvalid()},
      {"live before the sign-on settings",
       [](WorkOSConfig& c) {
         c.base_url = "https://api.workos.com";
         c.provider = "GoogleOAuth";
       },
       "identity: invalid: the live WorkOS service at https://api.workos.com has never been "
       "tested in this repository; set WorkOSConfig.AllowUnverifiedLive (or tevud "
       "-identity-workos-unverified) to rehearse against it",
       &ErrInvalid()},
      {"a selector without a redirect URI",
       [](WorkOSConfig& c) {
         c.redirect_uri = "  ";
         c.organization_id = "org_01";
       },
       "identity: not configured: WorkOS interactive SSO needs a redirect URI",
       &ErrNotConfigured()},
      {"redirect URI of another scheme",
       [](WorkOSConfig& c) {
         c.redirect_uri = " ftp://console.example.com/cb ";
         c.connection_id = "conn_01";
       },
       "identity: invalid: WorkOS redirect URI \"ftp://console.example.com/cb\" is not an "
       "http(s) URL",
       &ErrInvalid()},
      {"redirect URI without a host",
       [](WorkOSConfig& c) {
         c.redirect_uri = "/auth/callback";
         c.connection_id = "conn_01";
       },
       "identity: invalid: WorkOS redirect URI \"/auth/callback\" is not an http(s) URL",
       &ErrInvalid()},
      {"redirect URI checked before the selector count",
       [](WorkOSConfig& c) { c.redirect_uri = "mailto:ops@example.com"; },
       "identity: invalid: WorkOS redirect URI \"mailto:ops@example.com\" is not an http(s) URL",
       &ErrInvalid()},
      {"a redirect URI and no selector",
       [](WorkOSConfig& c) { c.redirect_uri = "https://console.example.com/cb"; }, exactly_one,
       &ErrNotConfigured()},
      {"two selectors",
       [](WorkOSConfig& c) {
         c.redirect_uri = "https://console.example.com/cb";
         c.connection_id = "conn_01";
         c.organization_id = "org_01";
       },
       exactly_one, &ErrNotConfigured()},
      {"three selectors",
       [](WorkOSConfig& c) {
         c.redirect_uri = "https://console.example.com/cb";
         c.connection_id = "conn_01";
         c.organization_id = "org_01";
         c.provider = "GoogleOAuth";
       },
       exactly_one, &ErrNotConfigured()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkOSConfig cfg = Config();
    c.change(cfg);
    auto w = NewWorkOS(cfg);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.want);
    EXPECT_TRUE(base::Is(w.error(), *c.sentinel));
  }
}

TEST_F(WorkOSTest, ConstructionAccepts) {
  struct Case {
    std::string name;
    std::function<void(WorkOSConfig&)> change;
    std::string base;
    int64_t page_size;
  };
  const std::string loopback = "http://localhost:" + std::to_string(server_.port());
  const Case cases[] = {
      {"loopback http with port and slashes",
       [&](WorkOSConfig& c) { c.base_url = loopback + "//"; }, loopback, 100},
      {"IPv6 loopback", [](WorkOSConfig& c) { c.base_url = " http://[::1]:8080/ "; },
       "http://[::1]:8080", 100},
      {"plain http anywhere when allowed",
       [](WorkOSConfig& c) {
         c.base_url = "http://workos.example.com";
         c.allow_insecure_http = true;
       },
       "http://workos.example.com", 100},
      {"page size 0", [](WorkOSConfig& c) { c.page_size = 0; }, "", 100},
      {"negative page size", [](WorkOSConfig& c) { c.page_size = -3; }, "", 100},
      {"page size 100", [](WorkOSConfig& c) { c.page_size = 100; }, "", 100},
      {"page size 1", [](WorkOSConfig& c) { c.page_size = 1; }, "", 1},
      {"plain http redirect URI with one selector",
       [](WorkOSConfig& c) {
         c.redirect_uri = "HTTP://console.example.com/cb";
         c.provider = "GoogleOAuth";
       },
       "", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkOSConfig cfg = Config();
    c.change(cfg);
    auto w = NewWorkOS(cfg);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ((*w)->base_url(), c.base.empty() ? server_.Url("") : c.base);
    EXPECT_EQ((*w)->page_size(), c.page_size);
  }
}

TEST(WorkOSLiveTest, TheLiveServiceNeedsPermission) {
  const std::string sentence =
      "identity: invalid: the live WorkOS service at https://api.workos.com has never been tested "
      "in this repository; set WorkOSConfig.AllowUnverifiedLive (or tevud "
      "-identity-workos-unverified) to rehearse against it";
  for (std::string_view base :
       {"", "  ", "https://api.workos.com", "https://API.WorkOS.COM", "https://api.workos.com:443",
        "https://api.workos.com///", " https://api.workos.com/ "}) {
    SCOPED_TRACE(base);
    base::Result<void> refused = RefuseUnverifiedWorkOSLive(base, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), sentence);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalid()));
    EXPECT_TRUE(RefuseUnverifiedWorkOSLive(base, true));

    auto w = NewWorkOS({.client_id = "client_01", .api_key = "k", .base_url = std::string(base)});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), sentence);
  }
  for (std::string_view base : {"https://api.workos.com.example.net", "https://workos.example.com",
                                "http://[::1", "https://eu.api.workos.com"}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(RefuseUnverifiedWorkOSLive(base, false));
  }

  // Permitted, a blank base means the live root; nothing is sent.
  auto live = NewWorkOS({.client_id = "client_01", .api_key = "k", .allow_unverified_live = true});
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ((*live)->base_url(), "https://api.workos.com");
}

// A session issuer that records what it was asked.
class RecordingIssuer : public SessionIssuer {
 public:
  base::Result<Session> Issue(const base::Context*, std::string_view tenant_id,
                              std::string_view subject, std::string_view actor_id,
                              Duration ttl) override {
    calls.push_back("issue " + std::string(tenant_id) + " " + std::string(subject) + " " +
                    std::string(actor_id) + " " + std::to_string(ttl.Nanoseconds()));
    return Session{.token = "tok", .tenant_id = std::string(tenant_id)};
  }
  base::Result<Session> Verify(std::string_view token) override {
    calls.push_back("verify " + std::string(token));
    return base::text::Errorf("%w: from the issuer", ErrExpiredSession());
  }
  base::Result<void> Revoke(std::string_view token) override {
    calls.push_back("revoke " + std::string(token));
    return base::Ok();
  }
  std::vector<std::string> calls;
};

TEST_F(WorkOSTest, SessionsGoToTheConfiguredIssuer) {
  RecordingIssuer issuer;
  WorkOSConfig cfg = Config();
  cfg.sessions = &issuer;
  auto w = Client(cfg);
  ASSERT_TRUE(w);
  auto s = w->Issue(nullptr, " tenant-1", "ada@idp ", "", Duration::kSecond * -1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "tok");
  EXPECT_EQ(s->tenant_id, " tenant-1");
  auto v = w->Verify(" tok ");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "identity: expired session: from the issuer");
  EXPECT_TRUE(w->Revoke(""));
  EXPECT_EQ(issuer.calls, (std::vector<std::string>{"issue  tenant-1 ada@idp   -1000000000",
                                                    "verify  tok ", "revoke "}));
  EXPECT_TRUE(Seen_().empty());
}

TEST_F(WorkOSTest, WithoutAnIssuerSessionsLiveInMemory) {
  auto w = Client(Config());
  ASSERT_TRUE(w);
  auto s = w->Issue(nullptr, "tenant-1", "ada@idp", "ada", Duration());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->expires_at.Sub(s->issued_at), kDefaultSessionTTL);
  auto v = w->Verify(s->token);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->subject, "ada@idp");
  EXPECT_EQ(v->actor_id, "ada");
  ASSERT_TRUE(w->Revoke(s->token));
  EXPECT_TRUE(base::Is(w->Verify(s->token).error(), ErrUnknownSession()));

  // Each client has a store of its own.
  auto other = Client(Config());
  ASSERT_TRUE(other);
  auto s2 = w->Issue(nullptr, "tenant-1", "bob@idp", "bob", Duration());
  ASSERT_TRUE(s2);
  EXPECT_TRUE(base::Is(other->Verify(s2->token).error(), ErrUnknownSession()));
}

// ---- Directory Sync ----

TEST_F(WorkOSTest, UsersFollowCursorsWithLimitAndDirectory) {
  Answer_([](const httplib::Request&, httplib::Response& res, size_t n) {
    res.set_content(n == 0 ? UsersPage({R"({"id":"u1"})", R"({"id":"u2"})"}, "cur_1/2+")
                           : UsersPage({R"({"id":"u3"})"}, ""),
                    "application/json");
  });
  WorkOSConfig cfg = Config();
  cfg.directory_id = "directory_01";
  cfg.page_size = 2;
  auto w = Client(cfg);
  ASSERT_TRUE(w);
  auto users = w->Users(nullptr);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[2].subject, "u3");
  const std::vector<Seen> seen = Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/directory_users?directory=directory_01&limit=2");
  EXPECT_EQ(seen[1].target, "/directory_users?after=cur_1%2F2%2B&directory=directory_01&limit=2");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.authorization, "Bearer " + std::string(kKey));
  }

  // Without a directory the key is absent; the limit is always there.
  AnswerAll(200, UsersPage({}, ""));
  auto plain = Client(Config());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->Users(nullptr));
  ASSERT_TRUE(plain->Groups(nullptr));
  ASSERT_EQ(Seen_().size(), 2u);
  EXPECT_EQ(Seen_()[0].target, "/directory_users?limit=100");
  EXPECT_EQ(Seen_()[1].target, "/directory_groups?limit=100");
}

TEST_F(WorkOSTest, AnEmptyPageEndsAListingEvenWithACursor) {
  Answer_([](const httplib::Request&, httplib::Response& res, size_t n) {
    res.set_content(n == 0 ? UsersPage({R"({"id":"u1"})"}, "cur_1") : UsersPage({}, "cur_2"),
                    "application/json");
  });
  auto w = Client(Config());
  ASSERT_TRUE(w);
  auto users = w->Users(nullptr);
  ASSERT_TRUE(users) << users.error().Message();
  EXPECT_EQ(users->size(), 1u);
  EXPECT_EQ(Seen_().size(), 2u);
}

TEST_F(WorkOSTest, AListingStopsAfterOneHundredPages) {
  Answer_([](const httplib::Request&, httplib::Response& res, size_t n) {
    res.set_content(UsersPage({R"({"id":"u)" + std::to_string(n) + R"(","name":"g"})"},
                              "cur_" + std::to_string(n)),
                    "application/json");
  });
  auto w = Client(Config());
  ASSERT_TRUE(w);
  auto users = w->Users(nullptr);
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().Message(),
            "identity: invalid: Directory Sync returned more than 100 pages of users");
  EXPECT_TRUE(base::Is(users.error(), ErrInvalid()));
  std::vector<Seen> seen = Seen_();
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen[99].target, "/directory_users?after=cur_98&limit=100");

  auto groups = w->Groups(nullptr);
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().Message(),
            "identity: invalid: Directory Sync returned more than 100 pages of groups");
  EXPECT_EQ(Seen_().size(), 200u);
}

TEST_F(WorkOSTest, AUserWithoutAnIdentifierFailsTheWholeListing) {
  Answer_([](const httplib::Request&, httplib::Response& res, size_t n) {
    res.set_content(n == 0 ? UsersPage({R"({"id":"u1"})"}, "cur_1")
                           : UsersPage({R"({"id":"u2"})", R"({"id":" ","username":"\t"})"}, ""),
                    "application/json");
  });
  auto w = Client(Config());
  ASSERT_TRUE(w);
  auto users = w->Users(nullptr);
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().Message(), "identity: invalid: a WorkOS directory user carries no id");
  EXPECT_TRUE(base::Is(users.error(), ErrInvalid()));
}

TEST_F(WorkOSTest, DirectoryUsersBecomeHumans) {
  struct Case {
    std::string name;
    std::string user;
    Human want;
  };
  const Case cases[] = {
      {"every field",
       R"({"id":" directory_user_01 ","username":"ada@corp","first_name":"Ada",
           "last_name":"Lovelace","email":"top@corp","state":"active",
           "emails":[{"primary":false,"value":"other@corp"},{"primary":true,"value":" ada@corp "}],
           "groups":[{"id":"g1","name":" Engineering "},{"id":" g2 ","name":"  "},
                     {"id":" ","name":""},{"id":"g1","name":"Engineering"}],
           "custom_attributes":{"manager_id":"x"}})",
       {.subject = "directory_user_01",
        .actor_id = "directory_user_01",
        .email = "ada@corp",
        .name = "Ada Lovelace",
        .groups = {"Engineering", "g2", "Engineering"},
        .active = true}},
      {"only a username",
       R"({"id":"  ","username":" ada@corp ","last_name":" Lovelace"})",
       {.subject = "ada@corp", .name = "Lovelace"}},
      {"a blank primary e-mail falls back to the first entry",
       R"({"id":"u1","email":"top@corp",
           "emails":[{"primary":false,"value":" first@corp "},{"primary":true,"value":" "}]})",
       {.subject = "u1", .actor_id = "u1", .email = "first@corp"}},
      {"no e-mail entries fall back to the top-level e-mail",
       R"({"id":"u1","email":" top@corp ","emails":[]})",
       {.subject = "u1", .actor_id = "u1", .email = "top@corp"}},
      {"keys in another case",
       R"({"ID":"u9","First_Name":"Grace","STATE":"Active"})",
       {.subject = "u9", .actor_id = "u9", .name = "Grace", .active = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerAll(200, UsersPage({c.user}, ""));
    auto w = Client(Config());
    ASSERT_TRUE(w);
    auto users = w->Users(nullptr);
    ASSERT_TRUE(users) << users.error().Message();
    ASSERT_EQ(users->size(), 1u);
    const Human& got = users->front();
    EXPECT_EQ(got.subject, c.want.subject);
    EXPECT_EQ(got.actor_id, c.want.actor_id);
    EXPECT_EQ(got.email, c.want.email);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.groups, c.want.groups);
    EXPECT_EQ(got.active, c.want.active);
    EXPECT_EQ(got.reports_to, "");
  }

  struct State {
    std::string state;
    bool active;
  };
  for (const State& s : {State{"Active", true}, State{" active ", true}, State{"ACTIVE", true},
                         State{"inactive", false}, State{"suspended", false}, State{"", false}}) {
    SCOPED_TRACE(s.state);
    AnswerAll(200, UsersPage({R"({"id":"u1","state":")" + s.state + R"("})"}, ""));
    auto users = Client(Config())->Users(nullptr);
    ASSERT_TRUE(users);
    EXPECT_EQ(users->front().active, s.active);
  }
}

TEST_F(WorkOSTest, GroupsAndMemberships) {
  const std::string page = R"({"object":"list","data":[
      {"id":" g1 ","name":" Engineering ","directory":{"id":"directory_01"}},
      {"id":"g2","name":" "}],"list_metadata":{"before":"b","after":""}})";
  AnswerAll(200, page);
  WorkOSConfig cfg = Config();
  cfg.directory_id = "directory_01";
  auto w = Client(cfg);
  ASSERT_TRUE(w);
  auto groups = w->Groups(nullptr);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(*groups,
            (std::vector<Group>{{.id = "g1", .name = "Engineering"}, {.id = "g2", .name = "g2"}}));

  auto names = w->MembershipsFor(nullptr, " directory_user_01 ");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Engineering", "g2"}));
  const std::vector<Seen> seen = Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/directory_groups?directory=directory_01&limit=100");
  EXPECT_EQ(seen[1].target,
            "/directory_groups?directory=directory_01&limit=100&user=directory_user_01");

  auto blank = w->MembershipsFor(nullptr, " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "identity: invalid: MembershipsFor needs a directory user id");
  EXPECT_EQ(Seen_().size(), 2u);
}

TEST_F(WorkOSTest, DirectoryFailuresWrapInvalid) {
  auto w = Client(Config());
  ASSERT_TRUE(w);

  AnswerAll(401, R"({"message":"Invalid API key\nprovided"})");
  auto refused = w->Users(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "identity: invalid: WorkOS answered 401 Unauthorized for GET /directory_users: "
            "Invalid API key provided");
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalid()));
  ASSERT_NE(base::As<WorkOSStatusError>(refused.error()), nullptr);
  EXPECT_EQ(base::As<WorkOSStatusError>(refused.error())->status, 401);

  struct Case {
    std::string body;
    std::function<base::Result<void>()> call;
    std::string prefix;
  };
  auto users = [&]() -> base::Result<void> {
    auto r = w->Users(nullptr);
    return r ? base::Ok() : base::Result<void>(r.error());
  };
  auto groups = [&]() -> base::Result<void> {
    auto r = w->MembershipsFor(nullptr, "u1");
    return r ? base::Ok() : base::Result<void>(r.error());
  };
  const std::string cut = UsersPage(
      {R"({"id":"u1","first_name":")" + std::string(kWorkOSMaxBodyBytes, 'a') + R"("})"}, "");
  for (const Case& c : {
           Case{"<html>busy</html>", users,
                "identity: invalid: the directory_users response is not JSON: "},
           Case{R"({"data":[{"id":7}]})", users,
                "identity: invalid: the directory_users response is not JSON: "},
           Case{cut, users, "identity: invalid: the directory_users response is not JSON: "},
           Case{R"({"data":{}})", groups,
                "identity: invalid: the directory_groups response is not JSON: "},
       }) {
    SCOPED_TRACE(c.body.substr(0, 40));
    AnswerAll(200, c.body);
    base::Result<void> r = c.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  }
}

// ---- single sign-on ----

TEST_F(WorkOSTest, AuthorizationURLCarriesExactlyOneSelector) {
  const std::string prefix = server_.Url("/sso/authorize?client_id=client_01&");
  const std::string rest =
      "redirect_uri=https%3A%2F%2Fconsole.example.com%2Fauth%2Fcallback&response_type=code&"
      "state=+st%26a%3Dte+";
  struct Case {
    std::string name;
    std::function<void(WorkOSConfig&)> select;
    std::string want;
  };
  const Case cases[] = {
      {"connection", [](WorkOSConfig& c) { c.connection_id = " conn_01 "; },
       prefix + "connection=conn_01&" + rest},
      {"organization",
       [](WorkOSConfig& c) {
         c.connection_id = "";
         c.organization_id = "org_01";
       },
       prefix + "organization=org_01&" + rest},
      {"provider",
       [](WorkOSConfig& c) {
         c.connection_id = " ";
         c.provider = " GoogleOAuth ";
       },
       prefix + "provider=GoogleOAuth&" + rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkOSConfig cfg = SSOConfig();
    c.select(cfg);
    auto w = Client(cfg);
    ASSERT_TRUE(w);
    auto u = w->AuthorizationURL(" st&a=te ", "nonce-unused");
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }

  auto w = Client(SSOConfig());
  ASSERT_TRUE(w);
  auto blank = w->AuthorizationURL(" \t ", "n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "identity: invalid: empty authorization state");
  auto directory_only = Client(Config());
  ASSERT_TRUE(directory_only);
  auto not_configured = directory_only->AuthorizationURL("state", "n");
  ASSERT_FALSE(not_configured);
  EXPECT_EQ(not_configured.error().Message(),
            "identity: not configured: WorkOS interactive SSO is not configured");
  EXPECT_TRUE(base::Is(not_configured.error(), ErrNotConfigured()));
  EXPECT_TRUE(Seen_().empty());
}

TEST_F(WorkOSTest, AuthorizationURLForANamedConnection) {
  WorkOSConfig cfg = SSOConfig();
  cfg.connection_id = "";
  cfg.organization_id = "org_01";
  auto w = Client(cfg);
  ASSERT_TRUE(w);

  const std::string id128(128, 'c');
  auto ok = w->AuthorizationURLForConnection("s1", " " + id128 + " ");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, server_.Url("/sso/authorize?client_id=client_01&connection=" + id128 +
                             "&redirect_uri=https%3A%2F%2Fconsole.example.com%2Fauth%2Fcallback"
                             "&response_type=code&state=s1"));

  struct Case {
    std::string id, state, want;
  };
  const std::string not_selector =
      "identity: invalid: WorkOS connection id is not a connection selector";
  const Case cases[] = {
      {" ", "s1", "identity: invalid: empty WorkOS connection id"},
      {std::string(129, 'c'), "s1", not_selector},
      {"conn/01", "s1", not_selector},
      {"conn#01", "s1", not_selector},
      {"conn 01", "s1", not_selector},
      {"conn\t01", "s1", not_selector},
      {"conn\r\n01", "s1", not_selector},
      {"conn&x=1", "s1", not_selector},
      {"conn?01", "s1", not_selector},
      {"conn/01", " ", not_selector},  // the id is checked before the state
      {"conn_01", " ", "identity: invalid: empty authorization state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = w->AuthorizationURLForConnection(c.state, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  }

  auto directory_only = Client(Config());
  ASSERT_TRUE(directory_only);
  auto nc = directory_only->AuthorizationURLForConnection("s1", "conn_01");
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().Message(),
            "identity: not configured: WorkOS interactive SSO is not configured");
}

TEST_F(WorkOSTest, TheCodeExchangeRequest) {
  AnswerAll(200, R"({"access_token":"at_x","profile":{"id":"prof_01"}})");
  auto w = Client(SSOConfig());
  ASSERT_TRUE(w);
  auto id = w->Authenticate(nullptr, " \t" + std::string(kCode) + " ");
  ASSERT_TRUE(id) << id.error().Message();
  const std::vector<Seen> seen = Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/sso/token");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_EQ(seen[0].body, R"({"client_id":"client_01","client_secret":")" + std::string(kKey) +
                              R"(","code":")" + std::string(kCode) +
                              R"(","grant_type":"authorization_code"})");

  CredentialAuthenticator& direct = *w;  // the console's direct sign-in reaches it this way
  auto blank = direct.Authenticate(nullptr, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "identity: credential refused: empty WorkOS authorization code");
  auto via_exchange = w->Exchange(nullptr, " ", "nonce");
  ASSERT_FALSE(via_exchange);
  EXPECT_TRUE(base::Is(via_exchange.error(), ErrCredential()));
  EXPECT_EQ(Seen_().size(), 1u);
}

TEST_F(WorkOSTest, TheCodeExchangeIsRepeatedOnlyAfter429) {
  WorkOSConfig cfg = SSOConfig();
  cfg.max_attempts = 3;
  cfg.retry_backoff = Duration::kMillisecond;
  auto w = Client(cfg);
  ASSERT_TRUE(w);

  AnswerAll(503, R"({"message":"down"})");
  auto down = w->Authenticate(nullptr, kCode);
  ASSERT_FALSE(down);
  EXPECT_EQ(Seen_().size(), 1u);
  EXPECT_EQ(down.error().Message(),
            "identity: credential refused: WorkOS answered 503 Service Unavailable for POST "
            "/sso/token: down");

  Answer_([](const httplib::Request&, httplib::Response& res, size_t n) {
    res.status = n == 0 ? 429 : 200;
    res.set_content(R"({"profile":{"id":"prof_01"}})", "application/json");
  });
  auto retried = w->Authenticate(nullptr, kCode);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(Seen_().size(), 2u);
}

TEST_F(WorkOSTest, TheProfileBecomesAnAssertedIdentity) {
  struct Case {
    std::string name;
    std::string answer;
    AssertedIdentity want;
  };
  const Case cases[] = {
      {"profile preferred over top-level keys",
       R"({"id":"top","profile":{"id":"prof_01","email":" Ada@Corp ","first_name":" Ada",
           "last_name":"","groups":["eng","ops"],"connection_id":"conn_01"}})",
       {.subject = "prof_01",
        .email = " Ada@Corp ",
        .name = "Ada",
        .issuer = "workos:connection/conn_01",
        .groups = {"eng", "ops"}}},
      {"top-level keys without a profile",
       R"({"ID":"prof_02","first_name":"Grace","last_name":"Hopper","organization_id":"org_01",
           "connection_id":"conn_02"})",
       {.subject = "prof_02",
        .name = "Grace Hopper",
        .issuer = "workos:organization/org_01:connection/conn_02"}},
      {"a null profile reads the top level",
       R"({"profile":null,"id":" prof_03 "})",
       {.subject = " prof_03 ", .issuer = "workos"}},
  };
  auto w = Client(SSOConfig());
  ASSERT_TRUE(w);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerAll(200, c.answer);
    const base::Time before = base::SystemClockInstance().Now();
    auto id = w->Authenticate(nullptr, kCode);
    const base::Time after = base::SystemClockInstance().Now();
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->subject, c.want.subject);
    EXPECT_EQ(id->email, c.want.email);
    EXPECT_EQ(id->name, c.want.name);
    EXPECT_EQ(id->issuer, c.want.issuer);
    EXPECT_EQ(id->groups, c.want.groups);
    EXPECT_FALSE(id->authenticated_at.Before(before));
    EXPECT_FALSE(after.Before(id->authenticated_at));
    EXPECT_EQ(id->authenticated_at.Offset(), 0);
  }
}

TEST_F(WorkOSTest, ProfileRefusals) {
  auto groups = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ",\"g" : "\"g") + std::to_string(i) + "\"";
    return R"({"profile":{"id":"prof_01","groups":[)" + out + "]}}";
  };
  auto w = Client(SSOConfig());
  ASSERT_TRUE(w);
  AnswerAll(200, groups(256));
  auto most = w->Authenticate(nullptr, kCode);
  ASSERT_TRUE(most) << most.error().Message();
  EXPECT_EQ(most->groups.size(), 256u);

  struct Case {
    std::string answer;
    std::string want;  // a prefix of the message
  };
  for (const Case& c : {
           Case{groups(257),
                "identity: credential refused: the profile carries more than 256 groups"},
           Case{R"({"profile":{"id":"  ","email":"a@b"}})",
                "identity: credential refused: the WorkOS profile carries no id"},
           Case{R"({"email":"a@b"})",
                "identity: credential refused: the WorkOS profile carries no id"},
           Case{"not json", "identity: credential refused: the WorkOS response is not JSON: "},
           Case{R"({"profile":"prof_01"})",
                "identity: credential refused: the WorkOS response is not JSON: "},
           Case{R"({"profile":{"id":"p","groups":"eng"}})",
                "identity: credential refused: the WorkOS response is not JSON: "},
       }) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    AnswerAll(200, c.answer);
    auto r = w->Authenticate(nullptr, kCode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), ErrCredential()));
  }
}

TEST_F(WorkOSTest, SecretsNeverShowInErrors) {
  // The fake echoes what it was sent, as a careless service might.
  Answer_([](const httplib::Request& req, httplib::Response& res, size_t) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"echo )" + std::string(kKey) +
                        " " + std::string(kCode) + " abc1234 " +
                        req.get_header_value("Authorization") + R"("})",
                    "application/json");
  });
  WorkOSConfig cfg = SSOConfig();
  cfg.directory_id = "directory_01";
  auto w = Client(cfg);
  ASSERT_TRUE(w);

  auto exchange = w->Authenticate(nullptr, kCode);
  ASSERT_FALSE(exchange);
  EXPECT_EQ(exchange.error().Message(),
            "identity: credential refused: WorkOS answered 400 Bad Request for POST /sso/token: "
            "invalid_grant: echo <redacted> <redacted> abc1234");
  EXPECT_TRUE(base::Is(exchange.error(), ErrCredential()));
  ASSERT_NE(base::As<WorkOSStatusError>(exchange.error()), nullptr);
  EXPECT_EQ(base::As<WorkOSStatusError>(exchange.error())->detail,
            ": invalid_grant: echo <redacted> <redacted> abc1234");
  ExpectNoText(exchange.error(), kKey);
  ExpectNoText(exchange.error(), kCode);

  auto users = w->Users(nullptr);
  ASSERT_FALSE(users);
  EXPECT_TRUE(base::Is(users.error(), ErrInvalid()));
  EXPECT_NE(users.error().Message().find("<redacted>"), std::string::npos);
  ExpectNoText(users.error(), kKey);

  // A code of 7 bytes is too short to be redacted.
  auto short_code = w->Authenticate(nullptr, "abc1234");
  ASSERT_FALSE(short_code);
  EXPECT_NE(short_code.error().Message().find("abc1234"), std::string::npos);
  ExpectNoText(short_code.error(), kKey);
}

// ---- redirects ----

TEST_F(WorkOSTest, RedirectsStayOnTheFirstOrigin) {
  LoopbackServer other;
  other.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(UsersPage({}, ""), "application/json");
  });
  other.Start();
  struct Case {
    std::string name;
    std::string location;
  };
  const Case cases[] = {
      {"another port", other.Url("/directory_users")},
      {"another host name for the same address",
       "http://localhost:" + std::to_string(server_.port()) + "/directory_users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer_([&](const httplib::Request&, httplib::Response& res, size_t) {
      res.status = 307;
      res.set_header("Location", c.location);
    });
    auto users = Client(Config())->Users(nullptr);
    ASSERT_FALSE(users);
    EXPECT_NE(users.error().Message().find(
                  "identity: refusing a cross-origin redirect that would replay the request body"),
              std::string::npos)
        << users.error().Message();
    EXPECT_TRUE(base::Is(users.error(), ErrInvalid()));
    EXPECT_EQ(Seen_().size(), 1u);
  }

  // The same origin, its host in another letter case, is followed ("LocalHost"
  // is not the loopback name, so plain http to it needs the permission).
  const std::string port = std::to_string(server_.port());
  Answer_([port](const httplib::Request& req, httplib::Response& res, size_t) {
    if (req.path == "/moved") {
      res.set_content(UsersPage({R"({"id":"u1"})"}, ""), "application/json");
      return;
    }
    res.status = 302;
    res.set_header("Location", "http://LocalHost:" + port + "/moved");
  });
  WorkOSConfig cfg = Config();
  cfg.base_url = "http://localhost:" + port;
  cfg.allow_insecure_http = true;
  auto moved = Client(cfg)->Users(nullptr);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->size(), 1u);
}

TEST_F(WorkOSTest, TheTenthRequestOfAChainIsTheLast) {
  // /hop/N redirects to /hop/N+1 until N reaches `last`, which answers.
  auto chain = [this](int last) {
    Answer_([this, last](const httplib::Request& req, httplib::Response& res, size_t n) {
      if (static_cast<int>(n) == last) {
        res.set_content(UsersPage({}, ""), "application/json");
        return;
      }
      res.status = 302;
      res.set_header("Location", server_.Url("/hop/" + std::to_string(n + 1)));
      (void)req;
    });
  };
  chain(9);  // nine redirects, ten requests
  auto nine = Client(Config())->Users(nullptr);
  ASSERT_TRUE(nine) << nine.error().Message();
  EXPECT_EQ(Seen_().size(), 10u);

  chain(1000);
  auto endless = Client(Config())->Users(nullptr);
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().Message().find("stopped after 10 redirects"), std::string::npos)
      << endless.error().Message();
  EXPECT_EQ(Seen_().size(), 10u);
}

TEST_F(WorkOSTest, TheCallersRedirectRuleIsAskedAfterTheOriginRule) {
  int asked = 0;
  base::http::Client mine(
      *transport_,
      {.check_redirect = [&](const base::http::Request& next,
                             std::span<const base::http::Request>) -> base::Result<void> {
        ++asked;
        return base::text::Errorf("mine refuses %s", next.url.path);
      }});
  WorkOSConfig cfg = Config();
  cfg.http_client = &mine;
  Answer_([this](const httplib::Request& req, httplib::Response& res, size_t) {
    res.status = 302;
    res.set_header("Location", req.path == "/directory_users" ? server_.Url("/same")
                                                              : "http://localhost:1/elsewhere");
  });
  auto users = Client(cfg)->Users(nullptr);
  ASSERT_FALSE(users);
  EXPECT_NE(users.error().Message().find("mine refuses /same"), std::string::npos)
      << users.error().Message();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(mine.options().follow_redirects);  // the caller's client is not changed

  // A cross-origin hop is refused before the caller's rule is asked.
  auto groups = Client(cfg)->MembershipsFor(nullptr, "u1");
  ASSERT_FALSE(groups);
  EXPECT_NE(groups.error().Message().find("cross-origin"), std::string::npos)
      << groups.error().Message();
  EXPECT_EQ(asked, 1);
}

// An in-process WorkOS for https bases: every request is answered by a
// redirect to the same URL over plain http.
class DowngradingTransport : public base::http::Transport {
 public:
  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override {
    urls.push_back(req.url.String());
    base::http::Response res;
    if (req.url.scheme == "https") {
      res.status = 302;
      base::url::Url down = req.url;
      down.scheme = "http";
      res.header.Set("Location", down.String());
    } else {
      res.status = 200;
    }
    res.body = std::make_unique<base::http::StringBody>(UsersPage({}, ""));
    return res;
  }
  std::vector<std::string> urls;
};

TEST(WorkOSRedirectTest, HTTPSToHTTPOnTheSameHostIsRefused) {
  DowngradingTransport t;
  base::http::Client client(t);
  struct Case {
    bool allow_insecure;
    std::string want;
  };
  for (const Case& c : {
           Case{false,
                "issuer \"http://workos.test/directory_users?limit=100\" is plain http; an ID "
                "token read over plaintext can be rewritten in transit"},
           Case{true,
                "identity: refusing a cross-origin redirect that would replay the request body"},
       }) {
    SCOPED_TRACE(c.allow_insecure);
    t.urls.clear();
    auto w = NewWorkOS({.client_id = "client_01",
                        .api_key = std::string(kKey),
                        .base_url = "https://workos.test",
                        .http_client = &client,
                        .allow_insecure_http = c.allow_insecure});
    ASSERT_TRUE(w) << w.error().Message();
    auto users = (*w)->Users(nullptr);
    ASSERT_FALSE(users);
    EXPECT_NE(users.error().Message().find(c.want), std::string::npos) << users.error().Message();
    EXPECT_TRUE(base::Is(users.error(), ErrInvalid()));
    EXPECT_EQ(t.urls, std::vector<std::string>{"https://workos.test/directory_users?limit=100"});
  }
}

// ---- failure wording ----

TEST(WorkOSErrorDetailTest, Table) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"message":" Directory not found "})", ": Directory not found"},
      {R"({"MESSAGE":"m","Error_Description":"d"})", ": m: d"},
      {R"({"error":"invalid_grant","error_description":"The code has expired"})",
       ": invalid_grant: The code has expired"},
      {R"({"message":"m","error":"e"})", ": m"},
      {R"({"message":"  ","error":" e "})", ": e"},
      {R"({"error":{"code":" c ","message":" m "}})", ": c: m"},
      {R"({"error":{"code":"c"}})", ": c"},
      {R"({"error":{"message":"m","code":" "}})", ": m"},
      {R"({"error":{"code":7,"message":"m"}})", ""},
      {R"({"error":{"code":7,"message":"m"},"error_description":"d"})", ": d"},
      {R"({"error":5,"error_description":"d"})", ": d"},
      {R"({"error_description":" only "})", ": only"},
      {"{\"message\":\"line one\\r\\nline two\\n\"}", ": line one  line two"},
      {R"({"message":5})", ""},
      {R"({"message":"m"} trailing)", ""},
      {R"({})", ""},
      {"[]", ""},
      {"<html>bad gateway</html>", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(WorkOSErrorDetail(c.body), c.want);
  }
}

TEST(WorkOSRedactTest, EverySecretEveryTime) {
  const base::Error inner = base::text::Errorf(
      "%w: key sk_live_abcdefgh then code_12345678 and sk_live_abcdefgh again", ErrCredential());
  const base::Error r = RedactError(inner, {"", "sk_live_abcdefgh", "code_12345678", "absent!!"});
  EXPECT_EQ(r.Message(),
            "identity: credential refused: key <redacted> then <redacted> and <redacted> again");
  EXPECT_TRUE(base::Is(r, ErrCredential()));
  EXPECT_TRUE(base::Is(r, inner));
  const base::Error same = RedactError(inner, {"nothing-here"});
  EXPECT_TRUE(same.SameAs(inner));
}

}  // namespace
}  // namespace tevu::identity
