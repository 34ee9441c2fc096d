/*
 * Runs the Graph client and the package's internal helpers against scripted fakes, checking both
 * the request that went out and the result or error that came back. ClientTest chains a fake
 * Graph, an HTTP client, a retrying doer and a Client, so a test scripts a reply with On, makes a
 * call, then reads Requests. Helpers for next links, locations, path escaping and decoding are
 * driven by tables without a server. LoopbackTest repeats the routing checks over sockets with two
 * servers, the second of which must receive nothing. Errors are matched by sentinel through
 * base::Is and often by exact text, so rewording a message breaks tests here.
 */
#include "internal/surface/microsoft/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/http/header.h"
#include "internal/base/json/value.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {
namespace {

namespace http = base::http;
using base::Error;
using namespace internal_microsoft;  // NOLINT: the package's own helpers

constexpr std::string_view kToken = "eyJ0eXAiOiJKV1Qi.graph-token";

// The client over an in-process Graph; retries wait for nothing.
class ClientTest : public ::testing::Test {
 protected:
  // With `doer` left null the client would build its own retrying client for each request, and
  // that one would not reach graph_.
  ClientTest() { client_.doer = &doer_; }

  // The order of these members matters: http_ is built over graph_, doer_ over http_, and client_
  // keeps bare pointers to source_ and doer_. Members are destroyed in reverse, so nothing
  // outlives what it points to.
  testing::FakeGraph graph_;
  http::Client http_{graph_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{std::string(kToken)};
  Client client_{.credentials = &source_};
};

TEST_F(ClientTest, RootIsTrimmedAndDefaultsToThePublicGraph) {
  struct Case {
    std::string base_url;
    std::string want_root;
    std::string want_host;
  };
  const Case cases[] = {
      {"", "https://graph.microsoft.com", "graph.microsoft.com"},
      {"  \t", "https://graph.microsoft.com", "graph.microsoft.com"},
      {"///", "https://graph.microsoft.com", "graph.microsoft.com"},
      {" https://graph.local:8443/// ", "https://graph.local:8443", "graph.local:8443"},
      {"https://graph.local/", "https://graph.local", "graph.local"},
      {"https://graph.local/proxy/", "https://graph.local/proxy", "graph.local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    client_.base_url = c.base_url;
    EXPECT_EQ(client_.Root(), c.want_root);
    graph_.On(
        "GET",
        (c.want_root.ends_with("/proxy") ? "/proxy" : "") + std::string("/v1.0/subscribedSkus"),
        testing::Page({}));
    // A null context is accepted, and an empty page is a success with an empty inventory. The
    // ASSERT also keeps back() below from running on an empty request list if the first call
    // fails.
    ASSERT_TRUE(client_.SubscribedSKUs(nullptr, "acme"));
    // Requests pile up in the shared graph_ over the cases, so the last one is this case's own.
    const testing::Received last = graph_.Requests().back();
    EXPECT_EQ(last.host, c.want_host);
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.Target(), (c.want_root.ends_with("/proxy") ? "/proxy" : "") +
                                 std::string("/v1.0/subscribedSkus"));
  }
}

TEST_F(ClientTest, SendsTheTokenUntrimmedAsTheOnlyHeaderOfItsOwn) {
  // Blanks and tabs are legal inside a header value, so this token can be sent. Trimming it would
  // present a different credential from the one the source gave.
  const std::string token = "  tok-with-blanks\t";
  testing::StaticToken source(token);
  client_.credentials = &source;
  graph_.On("GET", "/v1.0/subscribedSkus", testing::Page({}));
  ASSERT_TRUE(client_.SubscribedSKUs(nullptr, "acme"));
  ASSERT_EQ(graph_.Requests().size(), 1u);
  const http::Header h = graph_.Requests()[0].header;
  EXPECT_EQ(h.Get("Authorization"), "Bearer " + token);
  // A GET without a body announces no content type, and the client adds no idempotency key to it.
  EXPECT_FALSE(h.Has("Idempotency-Key"));
  EXPECT_FALSE(h.Has("Content-Type"));
  // The reference is bound to the tenant under the default id.
  ASSERT_EQ(source.Asked().size(), 1u);
  EXPECT_EQ(source.Asked()[0].tenant_id, "acme");
  EXPECT_EQ(source.Asked()[0].secret_ref_id, "microsoft_graph/acme");
}

TEST_F(ClientTest, SendZeroesTheTokenItWasGiven) {
  graph_.On("GET", "/v1.0/me", testing::Json(200, "{}"));
  std::string token(kToken);
  // Send takes the token by reference and overwrites the caller's string in place, so a caller
  // that needs the token again must keep its own copy.
  Answer a = Send(nullptr, client_, token, "GET", "https://graph.microsoft.com/v1.0/me", "",
                  "GET /v1.0/me");
  ASSERT_FALSE(a.error) << a.error->Message();
  // The length stays as it was: 28 characters become 28 NUL bytes. The recorded header below still
  // has the real token, which shows that the wipe comes after the request was written.
  EXPECT_EQ(token, std::string(kToken.size(), '\0'));
  EXPECT_EQ(graph_.Requests()[0].header.Get("Authorization"), "Bearer " + std::string(kToken));
}

TEST_F(ClientTest, CredentialFailuresComeBeforeAnyTraffic) {
  struct Case {
    std::string name;
    // False leaves the client's credential source null, which must be reported as an error and not
    // dereferenced.
    bool wired = true;
    std::optional<Error> failure;
    std::string token;
    types::SecretRef ref;
    std::string tenant;
    std::string want;
  };
  // Kept outside the table because the check below looks for this very error inside the one
  // returned: the cause has to stay matchable through base::Is, beyond having its text quoted.
  const Error source_err = Error::New("vault: sealed");
  // A reference that names a tenant is not rebound to the operation's tenant. Here "globex" meets
  // "acme" and the call is refused, so one tenant's secret is not used for another.
  types::SecretRef other;
  other.tenant_id = "globex";
  const Case cases[] = {
      {"no source",
       false,
       std::nullopt,
       "t",
       {},
       "acme",
       "surface: no credential is available for this call: no credential source is wired for "
       "tenant \"acme\""},
      {"source fails",
       true,
       source_err,
       "t",
       {},
       "acme",
       "surface: no credential is available for this call: tenant \"acme\": vault: sealed"},
      {"empty material",
       true,
       std::nullopt,
       "",
       {},
       "acme",
       "surface: no credential is available for this call: the source returned nothing for tenant "
       "\"acme\""},
      {"blank tenant",
       true,
       std::nullopt,
       "t",
       {},
       " ",
       "surface: no credential is available for this call: credential resolution requires a "
       "tenant"},
      {"reference of another tenant", true, std::nullopt, "t", other, "acme",
       "surface: no credential is available for this call: secret reference tenant \"globex\" "
       "does not match operation tenant \"acme\""},
  };
  // Each case gets a fake and a client of its own, so the check for an empty request list speaks
  // for that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    testing::StaticToken source(c.token);
    source.failure = c.failure;
    Client client{.credentials = c.wired ? &source : nullptr, .secret_ref = c.ref, .doer = &doer};
    base::Result<Inventory> inv = client.SubscribedSKUs(nullptr, c.tenant);
    ASSERT_FALSE(inv);
    EXPECT_TRUE(base::Is(inv.error(), ErrNoCredential()));
    EXPECT_EQ(inv.error().Message(), c.want);
    if (c.failure) {
      EXPECT_TRUE(base::Is(inv.error(), *c.failure));
    }
    EXPECT_TRUE(graph.Requests().empty());
  }
}

TEST_F(ClientTest, ATokenWithALineBreakSendsNothing) {
  // Line breaks and NUL may not stand in a header value; the second token would otherwise start a
  // header line of its own. The third needs the explicit length 4, since a plain literal would end
  // at the NUL and leave just "to".
  const std::vector<std::string> tokens = {"tok\n", "tok\r\nX-Injected: 1",
                                           std::string("to\0k", 4)};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    testing::StaticToken source(token);
    Client client{.credentials = &source, .doer = &doer};
    Answer a = Call(nullptr, client, "acme", kV1, "GET", "/subscribedSkus");
    ASSERT_TRUE(a.error);
    // The error can be matched both by its category and by its cause. It is no GraphError, because
    // Graph never answered.
    EXPECT_TRUE(base::Is(*a.error, ErrProviderUnavailable()));
    EXPECT_TRUE(base::Is(*a.error, http::ErrInvalidHeader()));
    EXPECT_FALSE(base::As<GraphError>(*a.error));
    EXPECT_TRUE(graph.Requests().empty());
    // The failed try is counted although nothing was sent, and it is not repeated: a GET may be
    // tried three times, but the same header would be refused each time.
    EXPECT_EQ(a.result.attempts, 1);
  }
}

TEST_F(ClientTest, ErrorAnswersBecomeGraphErrors) {
  struct Case {
    std::string name;
    testing::Reply reply;
    std::string want;
    bool not_found;
  };
  // The error body is read as a whole. A missing code alone keeps the message ("HTTP_400: bad
  // $select"), but a code of the wrong type, 7, makes the object unreadable, so its message "x" is
  // lost too and the answer reads "HTTP_409: no message".
  const Case cases[] = {
      {"404 with code and message",
       testing::GraphErrorReply(404, "Request_ResourceNotFound",
                                "  Resource 'u1' does not exist. "),
       "microsoft: GET /v1.0/users/u1 answered 404 Request_ResourceNotFound: Resource 'u1' does "
       "not exist.",
       true},
      {"404 with an empty body", testing::Status(404),
       "microsoft: GET /v1.0/users/u1 answered 404 HTTP_404: no message", true},
      {"403 whose body is not JSON", testing::Json(403, "<html>denied</html>"),
       "microsoft: GET /v1.0/users/u1 answered 403 HTTP_403: no message", false},
      {"400 with a message only", testing::Json(400, R"({"error":{"message":"bad $select"}})"),
       "microsoft: GET /v1.0/users/u1 answered 400 HTTP_400: bad $select", false},
      {"409 whose code is not text", testing::Json(409, R"({"error":{"code":7,"message":"x"}})"),
       "microsoft: GET /v1.0/users/u1 answered 409 HTTP_409: no message", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is part of the request but not of the error's `op`, which ends at "/users/u1".
    // Query values therefore stay out of the message.
    graph_.On("GET", "/v1.0/users/u1?$select=id", c.reply);
    Answer a = Call(nullptr, client_, "acme", kV1, "GET", "/users/u1?$select=id");
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->Message(), c.want);
    EXPECT_TRUE(base::Is(*a.error, ErrProviderRefused()));
    EXPECT_FALSE(base::Is(*a.error, ErrProviderUnavailable()));
    EXPECT_EQ(IsNotFound(*a.error), c.not_found);
    const GraphError* g = base::As<GraphError>(*a.error);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->op, "GET /v1.0/users/u1");
    EXPECT_EQ(a.result.status_code, g->status);
  }
}

TEST_F(ClientTest, AGraphMessageIsBounded) {
  graph_.On("GET", "/v1.0/x", testing::GraphErrorReply(400, "Bad", std::string(600, 'm')));
  Answer a = Call(nullptr, client_, "acme", kV1, "GET", "/x");
  ASSERT_TRUE(a.error);
  const GraphError* g = base::As<GraphError>(*a.error);
  ASSERT_NE(g, nullptr);
  // The ellipsis takes 3 bytes in UTF-8, so 509 + 3 gives 512 bytes in all for a message that came
  // in with 600.
  EXPECT_EQ(g->message, std::string(509, 'm') + "…");
}

TEST_F(ClientTest, RetriesOnlyWhatGraphCannotPerformTwice) {
  struct Case {
    std::string method;
    std::vector<testing::Reply> replies;
    size_t want_sent;
    bool want_ok;
  };
  // GET and PUT are tried up to three times, while POST, PATCH and DELETE are sent once, even on a
  // 429. DELETE is in the second group although HTTP counts it as idempotent. A list with a single
  // reply serves every attempt, as in the first case: one scripted 500, three requests.
  const Case cases[] = {
      {"GET", {testing::Status(500)}, 3, false},
      {"GET", {testing::Status(500), testing::Json(200, "{}")}, 2, true},
      {"PUT", {testing::Status(503)}, 3, false},
      {"POST", {testing::Status(500)}, 1, false},
      {"PATCH", {testing::Status(500)}, 1, false},
      {"DELETE", {testing::Status(503)}, 1, false},
      {"POST", {testing::Status(429)}, 1, false},
      {"GET", {testing::Status(429), testing::Status(204)}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.replies[0].status));
    testing::FakeGraph graph;
    http::Client http(graph);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    graph.On(c.method, "/v1.0/teams/t1/members", c.replies);
    const base::json::Value body = base::json::Value::EmptyObject();
    // Just POST and PATCH carry a body here; for the other methods a null pointer means that none
    // is sent.
    const bool with_body = c.method == "POST" || c.method == "PATCH";
    Answer a = Call(nullptr, client, "acme", kV1, c.method, "/teams/t1/members",
                    with_body ? &body : nullptr);
    EXPECT_EQ(graph.Requests().size(), c.want_sent);
    EXPECT_EQ(!a.error, c.want_ok);
    if (a.error) {
      // Nothing final came: no Graph refusal, no "absent".
      EXPECT_TRUE(base::Is(*a.error, ErrProviderUnavailable()));
      EXPECT_FALSE(base::As<GraphError>(*a.error));
      EXPECT_FALSE(IsNotFound(*a.error));
    }
  }
}

TEST_F(ClientTest, A503AfterTheRetriesNamesTheRequest) {
  graph_.On("GET", "/v1.0/subscribedSkus", testing::Status(503));
  base::Result<Inventory> inv = client_.SubscribedSKUs(nullptr, "acme");
  ASSERT_FALSE(inv);
  // The text has two layers: the outer one names the operation by version and path, the inner one
  // comes from the retrying client and adds the full URL, the last status and the number of
  // attempts.
  EXPECT_EQ(
      inv.error().Message(),
      "surface: the provider is unavailable: GET /v1.0/subscribedSkus: retry: the provider is "
      "unavailable: GET https://graph.microsoft.com/v1.0/subscribedSkus: the provider "
      "answered 503 after 3 attempts");
  // The retry layer's own sentinel stays matchable under the surface one, so a caller can tell
  // spent retries from other causes of unavailability.
  EXPECT_TRUE(base::Is(inv.error(), retry::ErrUnavailable()));
}

TEST_F(ClientTest, ABodyGoesAsJSON) {
  graph_.On("POST", "/v1.0/groups/g1/members/$ref", testing::Status(204));
  // The answer is a 204 with no content, which counts as success; Call does not demand a body to
  // decode.
  base::json::Value body = base::json::Value::EmptyObject();
  body.Set("@odata.id", base::json::Value::FromString("https://graph.microsoft.com/v1.0/x"));
  Answer a = Call(nullptr, client_, "acme", kV1, "POST", "/groups/g1/members/$ref", &body);
  ASSERT_FALSE(a.error) << a.error->Message();
  EXPECT_EQ(a.result.status_code, 204);
  const testing::Received r = graph_.Requests().at(0);
  // The comparison is byte for byte: the encoder writes no blanks and leaves "/" unescaped.
  EXPECT_EQ(r.body, R"({"@odata.id":"https://graph.microsoft.com/v1.0/x"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
}

TEST_F(ClientTest, AnUnencodableBodySendsNothing) {
  // "1e" has an exponent mark without digits, which is no JSON number. The value accepts the text,
  // so the failure shows up when the body is encoded, before any request is made, and is classed
  // as a bad request and not as an unavailable provider.
  const base::json::Value bad = base::json::Value::FromNumberText("1e");
  Answer a = Call(nullptr, client_, "acme", kV1, "POST", "/x", &bad);
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrBadRequest()));
  EXPECT_EQ(a.error->Message(),
            "surface: the provisioning request is not usable: the request body could not be "
            "encoded");
  EXPECT_TRUE(graph_.Requests().empty());
}

// The smallest record DecodeAnswer can fill: one text field, so each table row below tests the
// reading rules and nothing else.
struct Sku2 {
  std::string sku_id;
};
// The pointer is not read; its type alone selects this overload for Sku2. The codec is a
// function-local static because a reference to it is returned.
const base::json::RecordCodec<Sku2>& JsonCodec(const Sku2*) {
  static const base::json::RecordCodec<Sku2> codec("test.sku", {{"skuId", &Sku2::sku_id}});
  return codec;
}

TEST(DecodeTest, ReadsLenientlyAndRefusesWhatDoesNotRead) {
  struct Case {
    std::string body;
    bool ok;
    std::string want_id;
  };
  // Unknown members are skipped and names match in any letter case, so "SKUID" fills sku_id. An
  // empty body, a number where text belongs, or text after the object fails the whole answer even
  // under status 200.
  const Case cases[] = {
      {R"({"skuId":"a","other":1})", true, "a"},
      {R"({"SKUID":"b"})", true, "b"},
      {"", false, ""},
      {"not json", false, ""},
      {R"({"skuId":5})", false, ""},
      {R"({"skuId":"a"} trailing)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    retry::Result r;
    r.status_code = 200;
    r.body = c.body;
    base::Result<Sku2> got = DecodeAnswer<Sku2>("GET /v1.0/x", r);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->sku_id, c.want_id);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrProviderUnavailable()));
      // The four bad bodies give one and the same message, which names the operation and quotes
      // nothing from the body.
      EXPECT_EQ(got.error().Message(),
                "surface: the provider is unavailable: GET /v1.0/x: the answer could not be read");
    }
  }
}

TEST(GraphNextPathTest, FollowsOnlyThisRootAndVersion) {
  const std::string root = "https://graph.microsoft.com";
  struct Case {
    std::string root;
    std::string version;
    std::string link;
    std::string want;  // the path, or "error"
  };
  // The result has root and version cut off, ready to be handed back to Call, which adds them
  // again. A blank link succeeds with an empty path. The prefix is compared byte for byte, so the
  // upper-case host is refused although it names the same server, and a "/" must follow the
  // version: "/v1.0evil" and a bare "/v1.0" both fail. The escape "%27" passes through untouched.
  const Case cases[] = {
      {root, "v1.0", root + "/v1.0/groups/g1/members?$skiptoken=X%27Y",
       "/groups/g1/members?$skiptoken=X%27Y"},
      {root + "/", "v1.0", "  " + root + "/v1.0/teams/t/members?$skiptoken=2 ",
       "/teams/t/members?$skiptoken=2"},
      {root, "v1.0", "", ""},
      {root, "v1.0", " \t ", ""},
      {root, "v1.0", "https://graph.evil.example/v1.0/groups/g1/members?$skiptoken=X", "error"},
      {root, "v1.0", root + "/beta/groups/g1/members?$skiptoken=X", "error"},
      {root, "v1.0", "HTTPS://GRAPH.MICROSOFT.COM/v1.0/groups", "error"},
      {root, "v1.0", "/v1.0/groups/g1/members", "error"},
      {root, "beta", root + "/beta/agents?$skiptoken=1", "/agents?$skiptoken=1"},
      {root, "v1.0", root + "/v1.0evil/groups", "error"},
      {root, "v1.0", root + "/v1.0", "error"},
      {root, "v1.0", root + "/v1.0?$skiptoken=1", "error"},
      {"http://127.0.0.1:4000", "v1.0", "http://127.0.0.1:4001/v1.0/groups", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    base::Result<std::string> got = GraphNextPath(c.root, c.version, c.link);
    // The marker cannot collide with a real result, which is either empty or starts with "/".
    if (c.want == "error") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrProviderUnavailable()));
      EXPECT_EQ(got.error().Message(),
                "surface: the provider is unavailable: Graph nextLink is "
                "not this client's " +
                    c.version + " root");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LocationTest, ResolvesAndAllowsOnlyGraphHostsAndTheRoot) {
  struct Case {
    std::string root;
    std::string location;
    std::string want;  // the URL, or the refusal's message after the sentinel
  };
  const std::string refused = "is not this client's Graph host, so the bearer is not sent there";
  // Relative locations resolve against the root, and "//login.example/..." takes the root's scheme
  // before its host is refused. The scheme comes out in lower case while the host keeps its
  // letters, and port 443 counts as the default. User info is refused even on an allowed host. A
  // refusal prints the URL without its query, so "t=secret" does not appear.
  const Case cases[] = {
      {"", "/v1.0/operations/1", "https://graph.microsoft.com/v1.0/operations/1"},
      {"", "v1.0/operations/1?x=1", "https://graph.microsoft.com/v1.0/operations/1?x=1"},
      {"", "https://graph.microsoft.com/beta/op/2", "https://graph.microsoft.com/beta/op/2"},
      {"", "HTTPS://Graph.Microsoft.Com:443/v1.0/op", "https://Graph.Microsoft.Com:443/v1.0/op"},
      {"", "https://graph.microsoft.us/v1.0/op", "https://graph.microsoft.us/v1.0/op"},
      {"", "  ", ""},
      {"", "https://user:pw@graph.microsoft.com/v1.0/op",
       "Graph's Location header carries userinfo, which this adapter will not follow"},
      {"", "http://graph.microsoft.com/v1.0/op",
       "Graph's Location http://graph.microsoft.com/v1.0/op " + refused},
      {"", "https://graph.microsoft.com.evil.example/v1.0/op?t=secret",
       "Graph's Location https://graph.microsoft.com.evil.example/v1.0/op " + refused},
      {"", "https://dod-graph.microsoft.us/v1.0/op",
       "Graph's Location https://dod-graph.microsoft.us/v1.0/op " + refused},
      {"", "//login.example/v1.0/op", "Graph's Location https://login.example/v1.0/op " + refused},
      {"", "http://[::1", "Graph's Location header is not a URL"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/v1.0/op", "http://127.0.0.1:4000/v1.0/op"},
      {"http://127.0.0.1:4000", "/v1.0/op", "http://127.0.0.1:4000/v1.0/op"},
      {"http://127.0.0.1:4000", "https://127.0.0.1:4000/v1.0/op", "https://127.0.0.1:4000/v1.0/op"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4001/v1.0/op",
       "Graph's Location http://127.0.0.1:4001/v1.0/op " + refused},
      {"http://127.0.0.1:4000", "http://127.0.0.1/v1.0/op",
       "Graph's Location http://127.0.0.1/v1.0/op " + refused},
      {"https://graph.local", "http://graph.local/v1.0/op",
       "Graph's Location http://graph.local/v1.0/op " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.location);
    Client client{.base_url = c.root};
    base::Result<std::string> got = ResolveLocation(client, c.location);
    // Accepted results are empty or start with "http", while each refusal text starts with
    // "Graph's", so the prefix alone tells which outcome a row expects.
    if (c.want.empty() || c.want.starts_with("http")) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrProviderRefused()));
      EXPECT_EQ(got.error().Message(), "surface: the provider refused: " + c.want);
    }
  }
}

TEST(LocationTest, AnUnparseableRootIsTheClientsOwnFault) {
  // The same malformed text as a Location counts as the provider's refusal; as the root it is a
  // setting of this client, hence the other sentinel.
  Client client{.base_url = "http://[::1"};
  base::Result<std::string> got = ResolveLocation(client, "/v1.0/op");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrProviderUnavailable()));
  EXPECT_EQ(got.error().Message(),
            "surface: the provider is unavailable: the Graph root is not a URL");
}

TEST_F(ClientTest, GetLocationFollowsWithTheBearerOnly) {
  graph_.On("GET", "/v1.0/operations/op-1", testing::Json(200, R"({"status":"succeeded"})"));
  // The blanks around the header value are dropped before it is resolved.
  Answer a = GetLocation(nullptr, client_, "acme", " /v1.0/operations/op-1 ");
  ASSERT_FALSE(a.error) << a.error->Message();
  EXPECT_EQ(a.result.body, R"({"status":"succeeded"})");
  const testing::Received r = graph_.Requests().at(0);
  EXPECT_EQ(r.host, "graph.microsoft.com");
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_TRUE(r.body.empty());

  graph_.On("GET", "/v1.0/operations/op-2?x=1", testing::Status(404));
  a = GetLocation(nullptr, client_, "acme", "https://graph.microsoft.com/v1.0/operations/op-2?x=1");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(IsNotFound(*a.error));
  // For a followed location `op` holds the full URL, not version and path as with Call, and again
  // without the query "?x=1".
  EXPECT_EQ(base::As<GraphError>(*a.error)->op,
            "GET https://graph.microsoft.com/v1.0/operations/op-2");
}

TEST_F(ClientTest, GetLocationRefusesBeforeResolvingTheToken) {
  struct Case {
    std::string location;
    // A pointer into the sentinel that the accessor returns by reference, so the table holds no
    // copies of errors.
    const Error* want;
  };
  // ResolveLocation reports an empty location as success with an empty URL; GetLocation has to
  // turn that into ErrNotApplied, because there is nothing to follow.
  const Case cases[] = {
      {"", &ErrNotApplied()},
      {"https://elsewhere.example/v1.0/op", &ErrProviderRefused()},
      {"https://u@graph.microsoft.com/v1.0/op", &ErrProviderRefused()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    testing::StaticToken source("tok-abcdefgh");
    client_.credentials = &source;
    Answer a = GetLocation(nullptr, client_, "acme", c.location);
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(base::Is(*a.error, *c.want)) << a.error->Message();
    // The location is judged before the source is asked, so a refused one never causes a token to
    // be fetched. Moving the credential step forward would break this.
    EXPECT_TRUE(source.Asked().empty());
  }
  EXPECT_TRUE(graph_.Requests().empty());
  Answer a = GetLocation(nullptr, client_, "acme", "");
  EXPECT_EQ(a.error->Message(),
            "surface: the provider did not confirm the step: Graph sent an empty Location, so the "
            "operation cannot be followed");
}

TEST(PathSegmentTest, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The input is one raw segment, so "/" becomes "%2F" and an id cannot add a path level. Nothing
  // is trimmed, and "%" is escaped too, so passing an already escaped id would escape it twice.
  // Work is done per byte: "é" is two bytes in UTF-8 and gives "%C3%A9".
  const Case cases[] = {
      {"agent@contoso.com", "agent%40contoso.com"},
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {" x ", "%20x%20"},
      {"100%", "100%25"},
      {"é", "%C3%A9"},
      {"a?b#c&d=e+f'g", "a%3Fb%23c%26d%3De%2Bf%27g"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegment(c.in), c.want);
  }
}

TEST(PlanSetsTest, HoldExactlyTheirMembers) {
  // Whole sets are compared, so adding, dropping or renaming a step must be matched here.
  EXPECT_EQ(TeamsPlanSteps(), (std::set<std::string>{"teams/verify-license", "teams/verify-team",
                                                     "teams/add-member", "teams/verify-member"}));
  EXPECT_EQ(DesktopPlanSteps(),
            (std::set<std::string>{"desktop/verify-licenses", "desktop/verify-policy",
                                   "desktop/add-group-member", "desktop/assign-policy",
                                   "desktop/verify-cloudpc"}));
  EXPECT_EQ(NumberTypes(),
            (std::set<std::string>{"directRouting", "callingPlan", "operatorConnect"}));
  // Lookup is by exact letter case; a caller has to pass the spelling "directRouting".
  EXPECT_FALSE(NumberTypes().contains("directrouting"));
}

// Whether `text` holds the token in any form it could be echoed in.
bool Leaks(std::string_view text, std::string_view token) {
  // This is a plain substring search, so a token inside longer text, such as after "Bearer ",
  // counts as found.
  for (const std::string& form :
       {std::string(token), base::encoding::Base64Encode(token),
        base::encoding::Base64Encode(token, base::encoding::Base64::kRawURL),
        base::encoding::HexEncode(token)}) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

TEST_F(ClientTest, TheTokenIsInNoErrorOrResultEvenWhenGraphEchoesIt) {
  const std::string token(kToken);
  const std::string b64 = base::encoding::Base64Encode(token);
  const std::string hex = base::encoding::HexEncode(token);
  // One string carries the token in several encodings at once, so a single reply tests them
  // together wherever it is echoed: in a code, a message or a body.
  const std::string echoed = "raw " + token + " b64 " + b64 + " hex " + hex + " HEX " +
                             base::text::ToUpper(hex) + " url " +
                             base::encoding::Base64Encode(token, base::encoding::Base64::kURL);
  struct Case {
    std::string name;
    testing::Reply reply;
  };
  // The two raw literals wrap the token as {"id":"..."}, a well-formed success body. The header
  // set next covers the other part of an answer that reaches the caller.
  testing::Reply with_header = testing::Json(200, R"({"id":")" + token + R"("})");
  with_header.header.Set("X-Echo", "Bearer " + token);
  const Case cases[] = {
      {"error code and message", testing::GraphErrorReply(401, echoed, echoed)},
      {"success body and header", with_header},
      {"plain 400 body", testing::Json(400, echoed)},
      {"503 body", testing::Json(503, echoed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_.On("GET", "/v1.0/users/u1", c.reply);
    Answer a = Call(nullptr, client_, "acme", kV1, "GET", "/users/u1");
    // Body and headers are checked for every case, successes included, since the answer itself is
    // handed to adapters and not just its error.
    EXPECT_FALSE(Leaks(a.result.body, token)) << a.result.body;
    for (const auto& [name, values] : a.result.header) {
      for (const std::string& v : values) EXPECT_FALSE(Leaks(v, token)) << name << ": " << v;
    }
    // Both conditions are needed: the 200 case has no error, and the 503 case has one that holds
    // no GraphError.
    if (a.error) {
      EXPECT_FALSE(Leaks(a.error->Message(), token)) << a.error->Message();
      if (const GraphError* g = base::As<GraphError>(*a.error)) {
        EXPECT_FALSE(Leaks(g->code + g->message + g->op, token));
      }
    }
  }
}

// Over a real socket: the fake on a loopback server, a second one beside it.
class LoopbackTest : public ::testing::Test {
 protected:
  // Work that may fail sits here and not in a constructor, because ASSERT_TRUE returns from the
  // function, which a constructor does not permit.
  void SetUp() override {
    base::Result<std::unique_ptr<testing::LoopbackGraph>> a = testing::LoopbackGraph::Start();
    base::Result<std::unique_ptr<testing::LoopbackGraph>> b = testing::LoopbackGraph::Start();
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    graph_ = *std::move(a);
    other_ = *std::move(b);
    // The added slash sends these tests through the root trimming as well; without it a doubled
    // "//v1.0" would go unnoticed.
    client_.base_url = graph_->Root() + "/";
    // The doer belongs to graph_, which is declared before client_ and so outlives it.
    client_.doer = &graph_->doer();
  }

  std::unique_ptr<testing::LoopbackGraph> graph_;
  std::unique_ptr<testing::LoopbackGraph> other_;
  testing::StaticToken source_{std::string(kToken)};
  Client client_{.credentials = &source_};
};

TEST_F(LoopbackTest, ARequestGoesToTheRootWithTheVersionAndPath) {
  graph_->graph().On("GET", "/v1.0/users/agent%40contoso.com?$select=id",
                     testing::Json(200, R"({"id":"u-1"})"));
  // Only the address goes through PathSegment. The query is appended afterwards, as escaping it
  // would turn "?" and "$" into part of the segment.
  base::Result<std::string> id = ReadDirectoryID(
      nullptr, client_, "acme", "/users/" + PathSegment("agent@contoso.com") + "?$select=id");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "u-1");
  const testing::Received r = graph_->graph().Requests().at(0);
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(r.host, graph_->Authority());
}

TEST_F(LoopbackTest, TheRootsOwnHostIsFollowedOverItsOwnScheme) {
  graph_->graph().On("GET", "/v1.0/operations/op-1", testing::Json(200, R"({"status":"done"})"));
  // A relative and an absolute form of the same location must end at the same request, counted as
  // 2 below.
  for (const std::string& location :
       {std::string("/v1.0/operations/op-1"), graph_->Root() + "/v1.0/operations/op-1"}) {
    SCOPED_TRACE(location);
    Answer a = GetLocation(nullptr, client_, "acme", location);
    ASSERT_FALSE(a.error) << a.error->Message();
    EXPECT_EQ(a.result.body, R"({"status":"done"})");
  }
  EXPECT_EQ(graph_->graph().Count("GET", "/v1.0/operations/op-1"), 2u);
}

TEST_F(LoopbackTest, ASecondServerGetsNoRequestFromANextLinkOrALocation) {
  // The second server has replies ready for both paths, so a request sent there by mistake would
  // succeed and be recorded, and not be hidden behind a connection failure.
  other_->graph().On("GET", "/v1.0/groups/g1/members", testing::Page({R"({"id":"x"})"}));
  other_->graph().On("GET", "/v1.0/operations/op-1", testing::Json(200, "{}"));

  base::Result<std::string> next =
      GraphNextPath(client_.Root(), kV1, other_->Root() + "/v1.0/groups/g1/members?$skiptoken=2");
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), ErrProviderUnavailable()));

  Answer a = GetLocation(nullptr, client_, "acme", other_->Root() + "/v1.0/operations/op-1");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrProviderRefused()));
  EXPECT_FALSE(Leaks(a.error->Message(), kToken));

  EXPECT_TRUE(other_->graph().Requests().empty());
  // The client's own server stays silent too: both links are refused outright, not rewritten to
  // the configured root.
  EXPECT_TRUE(graph_->graph().Requests().empty());
}

TEST_F(LoopbackTest, ATokenWithANewlineNeverReachesTheSocket) {
  // The rest of the token is the ordinary one, so the search below finds it if the error quotes
  // the rejected header value, with or without the newline.
  testing::StaticToken source(std::string(kToken) + "\n");
  client_.credentials = &source;
  graph_->graph().On("GET", "/v1.0/subscribedSkus", testing::Page({}));
  base::Result<Inventory> inv = client_.SubscribedSKUs(nullptr, "acme");
  ASSERT_FALSE(inv);
  EXPECT_TRUE(base::Is(inv.error(), http::ErrInvalidHeader()));
  EXPECT_FALSE(Leaks(inv.error().Message(), kToken));
  EXPECT_TRUE(graph_->graph().Requests().empty());
}

}  // namespace
}  // namespace tevu::surface::microsoft
