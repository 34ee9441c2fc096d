// The SCIM 2.0 directory source against a loopback service.
#include "internal/identity/scim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/text/format.h"
#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

using base::http::testing::LoopbackServer;
using Strings = std::vector<std::string>;

// Shared setup for the tests that talk to a loopback service. A test registers its handlers on
// server_, starts it, and then builds a source with Source(), which borrows transport_ by raw
// pointer, so a source must not outlive the fixture.
class SCIMTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can use transport_ without
  // checking it.
  void SetUp() override {
    auto t = base::http::CurlTransport::New({});
    ASSERT_TRUE(t) << t.error().Message();
    transport_ = *std::move(t);
  }

  // A page_size of 0 leaves the choice to the source, which PageSizeIsBounded shows to be 100. The
  // check is an EXPECT because gtest's ASSERT macros need a function that returns void.
  std::unique_ptr<SCIM> Source(std::string base, int64_t page_size = 0) {
    auto src = NewSCIM(SCIMConfig{.base_url = std::move(base),
                                  .token = "tok-1",
                                  .transport = transport_.get(),
                                  .page_size = page_size});
    EXPECT_TRUE(src) << src.error().Message();
    return src ? *std::move(src) : nullptr;
  }

  // Serves `total` users, at most `per_page` a page, reporting
  // `reported_total` as totalResults.
  void ServeUsers(int total, int per_page, int reported_total) {
    // The three counts are captured by value because the handler runs long after ServeUsers has
    // returned. It runs on the server's side, hence the lock around what the test body reads
    // later.
    server_.server().Get("/scim/v2/Users", [=, this](const httplib::Request& req,
                                                     httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // A request is noted as "startIndex/count": "3/2" asks for two users beginning with the
        // third.
        queries_.push_back(req.get_param_value("startIndex") + "/" + req.get_param_value("count"));
        auth_ = req.get_header_value("Authorization");
      }
      // SCIM counts from 1, so startIndex is directly the number of the first user to serve.
      const int start = std::stoi(req.get_param_value("startIndex"));
      std::string items;
      // With total 5 and per_page 2, start 5 gives u5 alone and any start above 5 gives an empty
      // page.
      for (int i = start; i < start + per_page && i <= total; ++i) {
        if (!items.empty()) items += ",";
        items += "{\"id\":\"u" + std::to_string(i) + "\"}";
      }
      // The reported total is independent of the users served, which lets a test announce 0 while
      // still handing out users.
      res.set_content(
          "{\"totalResults\":" + std::to_string(reported_total) + ",\"Resources\":[" + items + "]}",
          "application/scim+json");
    });
    server_.Start();
  }

  // Returns a copy taken under the lock, so the caller can compare it while the server is still
  // running.
  Strings Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

  std::unique_ptr<base::http::CurlTransport> transport_;
  LoopbackServer server_;
  std::mutex mu_;
  Strings queries_;
  std::string auth_;
};

TEST_F(SCIMTest, PagesByResourcesReadAndStopsAtTheTotal) {
  ServeUsers(5, 2, 5);
  // The spaces and the doubled trailing slash must be trimmed away, or the request path would not
  // match the handler's /scim/v2/Users.
  auto src = Source("  " + server_.Url("/scim/v2//") + " ", 2);
  auto users = src->Users(nullptr);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 5u);
  // The served users carry nothing but an id, so subject falls back to it and active defaults to
  // true.
  EXPECT_EQ((*users)[4].subject, "u5");
  EXPECT_EQ((*users)[4].actor_id, "u5");
  EXPECT_TRUE((*users)[4].active);
  // The next start is the last start plus the users read: 1, then 1+2=3, then 3+2=5. The page at 5
  // brings the fifth user, the total is reached, and no request for 6 is sent.
  EXPECT_EQ(Queries(), (Strings{"1/2", "3/2", "5/2"}));
  EXPECT_EQ(auth_, "Bearer tok-1");
}

TEST_F(SCIMTest, PageSizeIsBounded) {
  ServeUsers(0, 0, 0);
  // A page size of 5000 is cut to 1000 and 0 becomes 100. The empty first page ends the read, so
  // each source sends one request.
  ASSERT_TRUE(Source(server_.Url("/scim/v2"), 5000)->Users(nullptr));
  ASSERT_TRUE(Source(server_.Url("/scim/v2"), 0)->Users(nullptr));
  EXPECT_EQ(Queries(), (Strings{"1/1000", "1/100"}));
}

TEST_F(SCIMTest, ZeroTotalReadsToAnEmptyPageOrHitsThePageCeiling) {
  // Three users come one to a page under a reported total of 0. Reading must not take that 0 as
  // "nothing left", or it would stop after u1.
  ServeUsers(3, 1, 0);
  auto users = Source(server_.Url("/scim/v2"))->Users(nullptr);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 3u);
  EXPECT_EQ(Queries().size(), 4u);  // the fourth page came back empty
}

TEST(SCIMCeilingTest, EndlessPagesAreRefusedAfterOneHundred) {
  auto t = base::http::CurlTransport::New({});
  ASSERT_TRUE(t);
  LoopbackServer server;
  // Atomic because the handler increments it while the test body reads it.
  std::atomic<int> pages{0};
  // The handler ignores startIndex and repeats the same group, so neither an empty page nor a
  // total can end the read. The page ceiling is what is left to stop it.
  server.server().Get("/Groups", [&](const httplib::Request&, httplib::Response& res) {
    ++pages;
    res.set_content(R"({"totalResults":0,"Resources":[{"id":"g","displayName":"ops"}]})",
                    "application/json");
  });
  server.Start();
  auto src = NewSCIM(SCIMConfig{.base_url = server.Url(""), .transport = t->get()});
  ASSERT_TRUE(src);
  auto groups = (*src)->Groups(nullptr);
  ASSERT_FALSE(groups);
  EXPECT_TRUE(base::Is(groups.error(), ErrInvalid()));
  EXPECT_EQ(groups.error().Message(),
            "identity: invalid: the directory returned more than 100 pages of groups");
  // The refusal comes after the hundredth page without asking for another one, and the groups
  // already read are not returned.
  EXPECT_EQ(pages.load(), 100);
}

TEST_F(SCIMTest, ErrorDetailIsJoinedIntoOneLine) {
  server_.server().Get("/Users", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The doubled backslash leaves a JSON \n escape in the body, so the decoded detail holds a
    // real line break. The expected message has a space in its place, which keeps the error on one
    // line.
    res.set_content("{\"detail\":\"token expired\\nask the directory admin\"}",
                    "application/scim+json");
  });
  server_.Start();
  auto users = Source(server_.Url("/"))->Users(nullptr);
  ASSERT_FALSE(users);
  // A 401 is classed as a credential failure and not as ErrInvalid, so callers can tell a refused
  // token from a malformed answer.
  EXPECT_TRUE(base::Is(users.error(), ErrCredential()));
  EXPECT_EQ(users.error().Message(),
            "identity: credential refused: the directory answered 401 Unauthorized for Users: "
            "token expired ask the directory admin");
}

TEST_F(SCIMTest, ConvertsUsersAndGroups) {
  server_.server().Get("/Users", [](const httplib::Request&, httplib::Response& res) {
    // The list keys are written in unusual case on purpose: they must still match totalResults and
    // Resources. The first user exercises nearly every field, the second the fallbacks, and the
    // third an unknown key, which is ignored.
    res.set_content(R"({"TOTALRESULTS":3,"resources":[
      {"id":" u1 ","externalId":" ann@idp ","name":{"givenName":"Ann","familyName":"Lee"},
       "emails":[{"value":"a"},{"value":" b ","primary":true}],"active":false,
       "groups":[{"value":"g1","display":" Ops "},{"value":" g2 "},{"value":" "}],
       "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"manager":{"value":" u9 "}}},
      {"id":"u2","displayName":" Ben ","emails":[{"value":"a"},{"value":"b"}]},
      {"id":"u3","unknown":1}]})",
                    "application/json");
  });
  server_.server().Get("/Groups", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"totalResults":2,"Resources":[
      {"id":"g1","displayName":" Ops ","members":[{"value":" u1 ","display":"x"},{"value":" "}]},
      {"id":" g2 "}]})",
                    "application/json");
  });
  server_.Start();
  auto src = Source(server_.Url(""));
  auto users = src->Users(nullptr);
  ASSERT_TRUE(users) << users.error().Message();
  // For u1, externalId wins as subject while id stays the actor id, the primary address beats the
  // first one, and the name is joined from its two parts. Group "g1" appears by its display text,
  // "g2" by its value for want of one, and the blank entry is dropped. For u2, no address is
  // primary, so the first is taken.
  const std::vector<Human> want = {
      {.subject = "ann@idp",
       .actor_id = "u1",
       .email = "b",
       .name = "Ann Lee",
       .groups = {"Ops", "g2"},
       .active = false,
       .reports_to = "u9"},
      {.subject = "u2", .actor_id = "u2", .email = "a", .name = "Ben", .active = true},
      {.subject = "u3", .actor_id = "u3", .active = true},
  };
  EXPECT_EQ(*users, want);
  auto groups = src->Groups(nullptr);
  ASSERT_TRUE(groups) << groups.error().Message();
  // A member is kept by its value, not its display text, and a blank one is dropped. A group
  // without displayName uses its trimmed id as its name.
  EXPECT_EQ(*groups, (std::vector<Group>{{.id = "g1", .name = "Ops", .members = {"u1"}},
                                         {.id = "g2", .name = "g2"}}));
}

TEST_F(SCIMTest, MalformedAnswersAreRefused) {
  // Selects the body to serve, so one handler and one source cover three failures in turn.
  std::atomic<int> which{0};
  server_.server().Get("/Users", [&](const httplib::Request&, httplib::Response& res) {
    // The bodies fail at successive stages: the first is not JSON, the second has an object where
    // the list belongs, and the third parses but holds a user with no identifier.
    const char* bodies[] = {"not json", R"({"Resources":{"id":"u1"}})",
                            R"({"Resources":[{"displayName":"nobody"}]})"};
    res.set_content(bodies[which.load()], "application/json");
  });
  server_.Start();
  auto src = Source(server_.Url(""));
  // The first two end where the decoder's own wording begins, so the test compares prefixes and
  // does not depend on that wording.
  const std::string prefixes[] = {
      "identity: invalid: the Users response is not a SCIM list: ",
      "identity: invalid: the Users resources are not SCIM users: ",
      "identity: invalid: a SCIM user carries neither externalId nor id"};
  for (int i = 0; i < 3; ++i) {
    which = i;
    auto users = src->Users(nullptr);
    ASSERT_FALSE(users) << i;
    EXPECT_TRUE(base::Is(users.error(), ErrInvalid()));
    EXPECT_TRUE(users.error().Message().starts_with(prefixes[i])) << users.error().Message();
  }
}

TEST(NewSCIMTest, BaseURLRefusals) {
  auto t = base::http::CurlTransport::New({});
  ASSERT_TRUE(t);
  struct Case {
    std::string url;
    bool insecure;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"http://localhost:9/scim", false, ""},
      {"http://127.0.0.2/scim", false, ""},
      {"http://dir.example.com/scim", true, ""},
      {" / ", false, "identity: not configured: no directory URL configured"},
      {"dir.example.com", false,
       "identity: invalid: directory URL \"dir.example.com\" is not a URL"},
      {"http://dir.example.com/scim", false,
       "identity: invalid: issuer \"http://dir.example.com/scim\" is plain http; an ID token read "
       "over plaintext can be rewritten in transit"},
  };
  for (const Case& c : cases) {
    auto src = NewSCIM(
        SCIMConfig{.base_url = c.url, .transport = t->get(), .allow_insecure_http = c.insecure});
    if (c.want.empty()) {
      EXPECT_TRUE(src) << c.url << ": " << src.error().Message();
    } else {
      ASSERT_FALSE(src) << c.url;
      EXPECT_EQ(src.error().Message(), c.want);
    }
  }
}

TEST_F(SCIMTest, RedirectsStayOnTheFirstOrigin) {
  LoopbackServer other;
  other.server().Get("/Users", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Resources":[]})", "application/json");
  });
  other.Start();
  // /same redirects on the same host, /cross to another port.
  server_.server().Get("/Users", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Resources":[{"id":"u1"}],"totalResults":1})", "application/json");
  });
  server_.server().Get("/same/Users", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // The address is built when the request arrives, by which time the server is running.
    res.set_header("Location", server_.Url("/Users?startIndex=1&count=100"));
  });
  server_.server().Get("/cross/Users", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.Url("/Users"));
  });
  server_.Start();

  // The redirect target has the same scheme, host and port, so it is followed and its one user is
  // read.
  auto followed = Source(server_.Url("/same"))->Users(nullptr);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->size(), 1u);
  // The other server differs in its port, and that is enough to make it a different origin. The
  // refusal reaches the caller as ErrCredential.
  auto refused = Source(server_.Url("/cross"))->Users(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrCredential()));
  // Searched for inside the message because text may surround the redirect rule's own wording.
  EXPECT_NE(refused.error().Message().find(
                "identity: refusing a cross-origin redirect that would replay the request body"),
            std::string::npos)
      << refused.error().Message();
}

TEST(PinnedRedirectRuleTest, TransportOriginAndChainLength) {
  auto req = [](std::string url) {
    auto r = base::http::NewRequest("GET", url);
    EXPECT_TRUE(r) << url;
    return *r;
  };
  RedirectRule rule = PinnedRedirectRule(false);
  // The chain holds the requests already made, and its first entry fixes the origin. Its
  // mixed-case host must equal the lower-case one in the target.
  const std::vector<base::http::Request> via = {req("https://Dir.Example.com/a")};
  EXPECT_TRUE(rule(req("https://dir.example.com/b"), via));
  // Same host, but a step down from https to http, which is refused as ErrInvalid.
  auto scheme = rule(req("http://dir.example.com/b"), via);
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(base::Is(scheme.error(), ErrInvalid()));
  auto host = rule(req("https://elsewhere.example.com/b"), via);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Message(),
            "identity: refusing a cross-origin redirect that would replay the request body");
  // The target shares the origin with the chain, so its length of ten is the sole reason for the
  // refusal.
  const std::vector<base::http::Request> long_chain(10, req("https://dir.example.com/a"));
  auto stopped = rule(req("https://dir.example.com/b"), long_chain);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stopped after 10 redirects");
  // A caller's own rule decides last.
  RedirectRule strict = PinnedRedirectRule(
      false, [](const base::http::Request&, std::span<const base::http::Request>) {
        return base::Result<void>(base::text::Errorf("no redirects here"));
      });
  // This target passes the built-in checks, so the error that comes back is the caller's own,
  // unchanged.
  auto own = strict(req("https://dir.example.com/b"), via);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "no redirects here");
}

}  // namespace
}  // namespace tevu::identity
