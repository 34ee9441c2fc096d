/*
 * Tests the request path that begins at Call: address building, token handling, retries, error
 * mapping and path escaping. ClientTest chains a fake Google, an HTTP client, a retry doer and a
 * Client whose token comes from a StaticToken. A test registers a reply with On, makes the call,
 * then checks both the Answer and the requests the fake recorded. Tests that need a special token
 * or a request count starting at zero build the same chain locally. LoopbackTest repeats a few of
 * these checks through a server on a real socket.
 */
#include "internal/surface/google/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/http/header.h"
#include "internal/base/json/value.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/testing/fake_google.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {
namespace {

namespace http = base::http;
using base::Error;
using namespace internal_google;  // NOLINT: the package's own helpers

// The token both fixtures serve. The leak test searches results for this text and its encodings,
// so it has to be long and distinctive enough not to turn up by chance.
constexpr std::string_view kToken = "ya29.a0AfH6SMBgoogle-token";

// Every API with an operation path of its own.
struct APIPath {
  const API* api;
  // The part after the API's prefix. For the directory API "/users/u1" is requested as
  // "/admin/directory/v1/users/u1".
  std::string_view path;
};
// Several of these APIs share the prefix "v1", so behind one base URL they differ only in the
// first segment of the path: "spaces", "customers", "groups", "projects" or "billingAccounts". A
// new entry under a shared prefix needs a first segment of its own, or the routing check in the
// base URL test cannot tell it apart.
constexpr APIPath kAPIs[] = {
    {&kAPIDirectory, "/users/u1"},
    {&kAPILicensing, "/product/P/users"},
    {&kAPIGmail, "/users/u1/settings/filters"},
    {&kAPIChat, "/spaces/s1/members"},
    {&kAPIMeet, "/spaces/s1"},
    {&kAPIChromePolicy, "/customers/C1/policies:resolve"},
    {&kAPICloudIdentity, "/groups/g1/memberships"},
    {&kAPIResourceManager, "/projects/p1"},
    {&kAPIIAM, "/projects/p1/serviceAccounts"},
    {&kAPIBillingBudgets, "/billingAccounts/b1/budgets"},
};

// The client over an in-process Google; retries wait for nothing.
class ClientTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members are built, so the address stored here belongs to a
  // finished doer. The token source is already wired by the initializer of client_.
  ClientTest() { client_.doer = &doer_; }

  // The declaration order matters: http_ is built from google_, doer_ from http_ and client_ from
  // source_. Members are constructed from top to bottom and destroyed in reverse, so each link
  // outlives the one that refers to it.
  testing::FakeGoogle google_;
  http::Client http_{google_};
  retry::Doer doer_ = retry::New({.client = &http_, .sleep = testing::NoWait()});
  testing::StaticToken source_{std::string(kToken)};
  Client client_{.credentials = &source_};
};

// Pins the constants of the API table as literals, since a wrong prefix or root would send
// requests to another address without any compile error.
TEST(APITableTest, NamesPrefixesRootsAndDiscoveryAddresses) {
  struct Case {
    const API* api;
    std::string name;
    std::string prefix;
    // Kept apart from the prefix because the two can differ: the directory API has the prefix
    // "admin/directory/v1" but the discovery version "directory_v1".
    std::string version;
  };
  const Case cases[] = {
      {&kAPIDirectory, "admin", "admin/directory/v1", "directory_v1"},
      {&kAPILicensing, "licensing", "apps/licensing/v1", "v1"},
      {&kAPIGmail, "gmail", "gmail/v1", "v1"},
      {&kAPIChat, "chat", "v1", "v1"},
      {&kAPIMeet, "meet", "v2", "v2"},
      {&kAPIChromePolicy, "chromepolicy", "v1", "v1"},
      {&kAPICloudIdentity, "cloudidentity", "v1", "v1"},
      {&kAPIResourceManager, "cloudresourcemanager", "v3", "v3"},
      {&kAPIIAM, "iam", "v1", "v1"},
      {&kAPIBillingBudgets, "billingbudgets", "v1", "v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.api->name, c.name);
    EXPECT_EQ(c.api->prefix, c.prefix);
    EXPECT_EQ(c.api->root, "https://" + c.name + ".googleapis.com");
    EXPECT_EQ(c.api->discovery, std::string(c.api->root) + "/$discovery/rest?version=" + c.version);
  }
}

// Crosses each spelling of the base URL with each API, and checks both what Root returns and the
// host that the request really carried.
TEST_F(ClientTest, BaseURLIsTrimmedAndReplacesEveryRoot) {
  struct Case {
    std::string base_url;
    std::string want_host;  // empty: each API on its own host
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {" /// ", ""},
      {"  http://fake.local:8080/// ", "fake.local:8080"},
      {"http://fake.local", "fake.local"},
  };
  for (const Case& c : cases) {
    // The fixture's client is shared by all cases, so this assignment also shows that the base is
    // read at call time and not fixed when the client is built.
    client_.base_url = c.base_url;
    for (const APIPath& ap : kAPIs) {
      const API* api = ap.api;
      SCOPED_TRACE(c.base_url + " " + std::string(api->name));
      const std::string path = "/" + std::string(api->prefix) + std::string(ap.path);
      google_.On("GET", path, testing::Json(200, "{}"));
      Answer a = Call(nullptr, client_, "acme", *api, "GET", ap.path);
      ASSERT_FALSE(a.error) << a.error->Message();
      // The fake keeps recording across the whole double loop, so the request just made is the
      // last one in the list.
      const testing::Received r = google_.Requests().back();
      if (c.want_host.empty()) {
        EXPECT_EQ(client_.Root(*api), api->root);
        EXPECT_EQ(r.host, std::string(api->name) + ".googleapis.com");
      } else {
        EXPECT_EQ(client_.Root(*api), "http://" + c.want_host);
        EXPECT_EQ(r.host, c.want_host);
      }
      // The prefix stays in the path whether or not a base URL is set; a base replaces the scheme
      // and host and nothing else.
      EXPECT_EQ(r.path, path);
      EXPECT_EQ(r.api, api->name) << "the fake routes by prefix and first segment";
    }
  }
}

// With one host for all APIs, the prefix alone has to say which API is meant: "/v2/spaces/s1" is
// Meet and "/admin/directory/v1/..." is the directory. The "%40" must also arrive as written,
// because the caller has already escaped the path and a second pass would turn it into "%2540".
TEST_F(ClientTest, OneBaseURLKeepsTheAPIsApartByPrefix) {
  client_.base_url = "http://fake.local";
  google_.On("GET", "/v2/spaces/s1", testing::Json(200, "{}"));
  google_.On("GET", "/admin/directory/v1/users/a%40b", testing::Json(200, "{}"));
  ASSERT_FALSE(Call(nullptr, client_, "acme", kAPIMeet, "GET", "/spaces/s1").error);
  ASSERT_FALSE(Call(nullptr, client_, "acme", kAPIDirectory, "GET", "/users/a%40b").error);
  const std::vector<testing::Received> got = google_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].api, "meet");
  EXPECT_EQ(got[1].api, "admin");
}

// A GET has no body, so it must not carry a Content-Type, and the client adds no Idempotency-Key.
// The second half checks what the token source was asked for.
TEST_F(ClientTest, SendsTheTokenAsTheOnlyHeaderOfItsOwn) {
  google_.On("GET", "/gmail/v1/users/u1/settings/filters", testing::Json(200, "{}"));
  ASSERT_FALSE(
      Call(nullptr, client_, "acme", kAPIGmail, "GET", "/users/u1/settings/filters").error);
  const testing::Received r = google_.Requests().at(0);
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_FALSE(r.header.Has("Idempotency-Key"));
  EXPECT_FALSE(r.header.Has("Content-Type"));
  ASSERT_EQ(source_.Asked().size(), 1u);
  // The client sets no secret reference, so one is derived from the tenant: "acme" gives
  // "google/acme".
  EXPECT_EQ(source_.Asked()[0].secret_ref_id, "google/acme");
  EXPECT_EQ(source_.Asked()[0].tenant_id, "acme");
}

// Three calls must ask the source three times. A token kept between calls would go on being used
// after the source had replaced it.
TEST_F(ClientTest, EveryRequestFetchesAFreshToken) {
  google_.On("GET", "/v1/spaces/s1", testing::Json(200, "{}"));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(Call(nullptr, client_, "acme", kAPIChat, "GET", "/spaces/s1").error);
  EXPECT_EQ(source_.Asked().size(), 3u);
}

// Covers the ways of getting no usable token. All of them must end in ErrNoCredential with a text
// that names the cause, and the fake must have seen no request.
TEST_F(ClientTest, CredentialFailuresComeBeforeAnyTraffic) {
  struct Case {
    std::string name;
    // False leaves the client's credentials pointer null, which has a message of its own.
    bool wired = true;
    std::optional<Error> failure;
    std::string token;
    // The default reference names no tenant and is accepted by the other cases. The last case uses
    // one that names "globex" while the call is made for "acme".
    types::SecretRef ref;
    std::string tenant;
    std::string want;
  };
  const Error source_err = Error::New("vault: sealed");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A chain per case keeps the final check honest: the list of requests can hold nothing from an
    // earlier case.
    testing::FakeGoogle google;
    http::Client http(google);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    testing::StaticToken source(c.token);
    source.failure = c.failure;
    Client client{.credentials = c.wired ? &source : nullptr, .secret_ref = c.ref, .doer = &doer};
    Answer a = Call(nullptr, client, c.tenant, kAPIDirectory, "GET", "/users/u1");
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(base::Is(*a.error, ErrNoCredential()));
    EXPECT_EQ(a.error->Message(), c.want);
    // The error must match two things at once: the general ErrNoCredential, and the source's own
    // failure, which stays reachable underneath it.
    if (c.failure) {
      EXPECT_TRUE(base::Is(*a.error, *c.failure));
    }
    EXPECT_TRUE(google.Requests().empty());
  }
}

// A line break inside a header value would end the header and start another one, so such a token
// has to be stopped before anything is written.
TEST_F(ClientTest, ATokenWithAControlByteSendsNothing) {
  // The third token gives its length of 4 explicitly. Without it the string constructor would stop
  // at the zero byte and yield the harmless "to".
  for (const std::string& token :
       {std::string("tok\n"), std::string("tok\r\nX-Injected: 1"), std::string("to\0k", 4)}) {
    SCOPED_TRACE(token);
    testing::FakeGoogle google;
    http::Client http(google);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    testing::StaticToken source(token);
    Client client{.credentials = &source, .doer = &doer};
    Answer a = Call(nullptr, client, "acme", kAPIDirectory, "GET", "/users/u1");
    ASSERT_TRUE(a.error);
    // The failure counts as unavailable, not as a refusal, because Google gave no answer. For the
    // same reason no GoogleError may be found in the chain.
    EXPECT_TRUE(base::Is(*a.error, ErrProviderUnavailable()));
    EXPECT_TRUE(base::Is(*a.error, http::ErrInvalidHeader()));
    EXPECT_FALSE(base::As<GoogleError>(*a.error));
    EXPECT_TRUE(google.Requests().empty());
  }
}

// Shows how a final error answer is taken apart. The HTTP status comes from the reply, while code,
// canonical name, reason and message come from the JSON body and stay empty or zero when the body
// cannot supply them.
TEST_F(ClientTest, ErrorAnswersBecomeGoogleErrors) {
  struct Case {
    std::string name;
    testing::Reply reply;
    // The code inside the body, which is separate from the HTTP status. A 403 with an empty body
    // has status 403 and code 0.
    int64_t code;
    std::string canonical;
    // The first entry of "errors" wins: the 412 case lists "conditionNotMet" and "second" and
    // keeps the former.
    std::string reason;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"403 with an empty body", testing::Status(403), 0, "", "", "",
       "google: GET /admin/directory/v1/users/a%40b answered 403 HTTP_403: no message"},
      {"404 with status, reason and message",
       testing::GoogleErrorReply(404, "NOT_FOUND", "  Resource Not Found: userKey ", "notFound"),
       404, "NOT_FOUND", "notFound", "Resource Not Found: userKey",
       "google: GET /admin/directory/v1/users/a%40b answered 404 NOT_FOUND/notFound: Resource "
       "Not Found: userKey"},
      {"400 without errors", testing::GoogleErrorReply(400, "INVALID_ARGUMENT", "bad field"), 400,
       "INVALID_ARGUMENT", "", "bad field",
       "google: GET /admin/directory/v1/users/a%40b answered 400 INVALID_ARGUMENT: bad field"},
      {"reason without status",
       testing::Json(412, R"({"error":{"code":412,"errors":[{"reason":"conditionNotMet"},)"
                          R"({"reason":"second"}]}})"),
       412, "", "conditionNotMet", "",
       "google: GET /admin/directory/v1/users/a%40b answered 412 HTTP_412/conditionNotMet: no "
       "message"},
      {"body that is not JSON", testing::Json(401, "<html>login</html>"), 0, "", "", "",
       "google: GET /admin/directory/v1/users/a%40b answered 401 HTTP_401: no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is registered again for each case, so the test depends on the newer reply
    // taking the place of the older one.
    google_.On("GET", "/admin/directory/v1/users/a%40b?fields=id", c.reply);
    Answer a = Call(nullptr, client_, "acme", kAPIDirectory, "GET", "/users/a%40b?fields=id");
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->Message(), c.want);
    EXPECT_TRUE(base::Is(*a.error, ErrProviderRefused()));
    EXPECT_FALSE(base::Is(*a.error, ErrProviderUnavailable()));
    const GoogleError* g = base::As<GoogleError>(*a.error);
    ASSERT_NE(g, nullptr);
    // The operation keeps the escaped path but drops "?fields=id", since query values have no
    // place in an error text.
    EXPECT_EQ(g->op, "GET /admin/directory/v1/users/a%40b");
    EXPECT_EQ(g->status, c.reply.status);
    EXPECT_EQ(g->code, c.code);
    EXPECT_EQ(g->canonical, c.canonical);
    EXPECT_EQ(g->reason, c.reason);
    EXPECT_EQ(g->message, c.message);
    // A status of 404 is what makes an error "not found"; the other cases must answer false, or a
    // refused lookup would pass for an absent object.
    EXPECT_EQ(IsNotFound(*a.error), c.reply.status == 404);
  }
}

TEST_F(ClientTest, AGoogleMessageIsBounded) {
  google_.On("GET", "/v1/spaces/s", testing::GoogleErrorReply(400, "X", std::string(600, 'm')));
  Answer a = Call(nullptr, client_, "acme", kAPIChat, "GET", "/spaces/s");
  ASSERT_TRUE(a.error);
  const GoogleError* g = base::As<GoogleError>(*a.error);
  ASSERT_NE(g, nullptr);
  // The limit counts bytes, not characters: 509 letters plus the ellipsis, which takes 3 bytes in
  // UTF-8, make 512.
  EXPECT_EQ(g->message, std::string(509, 'm') + "…");
}

// Either sign is enough for a conflict: the status 409, whatever the canonical name, or the name
// ABORTED in any letter case, whatever the status.
TEST_F(ClientTest, ConflictsAreToldByStatusOrCanonicalName) {
  struct Case {
    std::string name;
    testing::Reply reply;
    bool conflict;
  };
  const Case cases[] = {
      {"409 with no body", testing::Status(409), true},
      {"409 of another canonical name", testing::GoogleErrorReply(409, "ALREADY_EXISTS", "x"),
       true},
      {"400 ABORTED", testing::GoogleErrorReply(400, "ABORTED", "x"), true},
      {"412 in mixed case", testing::GoogleErrorReply(412, "AbOrTeD", "x"), true},
      {"404", testing::GoogleErrorReply(404, "NOT_FOUND", "x"), false},
      {"400 FAILED_PRECONDITION", testing::GoogleErrorReply(400, "FAILED_PRECONDITION", "x"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("POST", "/v1/projects/p:setIamPolicy", c.reply);
    const base::json::Value body = base::json::Value::EmptyObject();
    Answer a = Call(nullptr, client_, "acme", kAPIIAM, "POST", "/projects/p:setIamPolicy", &body);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(IsConflict(*a.error), c.conflict);
    // A conflict stays visible through a wrapping error too.
    EXPECT_EQ(IsConflict(base::text::Errorf("%w: wrapped", *a.error)), c.conflict);
  }
  // The verdict rests on the typed error in the chain. Text that merely mentions 409 and ABORTED
  // does not count.
  EXPECT_FALSE(IsConflict(Error::New("409 ABORTED in text only")));
}

// A repeated GET or PUT leaves the same state, whereas a repeated POST could create a second
// object. The other methods are therefore sent once, even after a 429 or a 5xx.
TEST_F(ClientTest, RetriesOnlyGETAndPUT) {
  struct Case {
    std::string method;
    // When the list is shorter than the number of attempts, its last reply is served again. One
    // 500 is thus enough to answer all three tries of a GET.
    std::vector<testing::Reply> replies;
    // Counts requests that reached the fake: 3 when a retried method keeps failing, 2 when the
    // second try succeeds, 1 for a method that is not retried.
    size_t want_sent;
    bool want_ok;
  };
  const Case cases[] = {
      {"GET", {testing::Status(500)}, 3, false},
      {"GET", {testing::Status(502), testing::Json(200, "{}")}, 2, true},
      {"PUT", {testing::Status(503)}, 3, false},
      {"POST", {testing::Status(500)}, 1, false},
      {"PATCH", {testing::Status(500)}, 1, false},
      {"DELETE", {testing::Status(503)}, 1, false},
      {"POST", {testing::Status(429)}, 1, false},
      {"GET", {testing::Status(429), testing::Status(204)}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.replies[0].status));
    testing::FakeGoogle google;
    http::Client http(google);
    retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
    Client client{.credentials = &source_, .doer = &doer};
    google.On(c.method, "/admin/directory/v1/groups/g/members", c.replies);
    const base::json::Value body = base::json::Value::EmptyObject();
    // GET and DELETE are called with a null body, the other methods with an empty JSON object.
    const bool with_body = c.method != "GET" && c.method != "DELETE";
    Answer a = Call(nullptr, client, "acme", kAPIDirectory, c.method, "/groups/g/members",
                    with_body ? &body : nullptr);
    EXPECT_EQ(google.Requests().size(), c.want_sent);
    EXPECT_EQ(!a.error, c.want_ok);
    if (a.error) {
      // Nothing final came: no Google refusal, no "absent", no conflict.
      EXPECT_TRUE(base::Is(*a.error, ErrProviderUnavailable()));
      EXPECT_FALSE(base::As<GoogleError>(*a.error));
      EXPECT_FALSE(IsNotFound(*a.error));
      EXPECT_FALSE(IsConflict(*a.error));
    }
  }
}

TEST_F(ClientTest, A503AfterTheRetriesNamesTheRequestWithoutItsQuery) {
  google_.On("GET", "/apps/licensing/v1/product/P/users?customerId=C1", testing::Status(503));
  Answer a = Call(nullptr, client_, "acme", kAPILicensing, "GET", "/product/P/users?customerId=C1");
  ASSERT_TRUE(a.error);
  // The query "?customerId=C1" is missing from both places that name the request: the path given
  // by the client and the full URL given by the retry layer. The text also fixes the limit of 3
  // attempts.
  EXPECT_EQ(a.error->Message(),
            "surface: the provider is unavailable: GET /apps/licensing/v1/product/P/users: retry: "
            "the provider is unavailable: GET https://licensing.googleapis.com/apps/licensing/v1/"
            "product/P/users: the provider answered 503 after 3 attempts");
}

TEST_F(ClientTest, ABodyGoesAsCompactJSON) {
  google_.On("POST", "/admin/directory/v1/users/u1/aliases", testing::Json(200, "{}"));
  base::json::Value body = base::json::Value::EmptyObject();
  body.Set("alias", base::json::Value::FromString("a <b>@acme.example"));
  ASSERT_FALSE(
      Call(nullptr, client_, "acme", kAPIDirectory, "POST", "/users/u1/aliases", &body).error);
  const testing::Received r = google_.Requests().at(0);
  EXPECT_EQ(r.body, R"({"alias":"a \u003cb\u003e@acme.example"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
}

TEST_F(ClientTest, AnUnencodableBodySendsNothing) {
  // "1e" has an exponent mark without digits and so is no JSON number, which makes the encoder
  // fail. The message must not repeat the offending value.
  const base::json::Value bad = base::json::Value::FromNumberText("1e");
  Answer a = Call(nullptr, client_, "acme", kAPIDirectory, "POST", "/users", &bad);
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrBadRequest()));
  EXPECT_EQ(a.error->Message(),
            "surface: the provisioning request is not usable: the request body could not be "
            "encoded");
  EXPECT_TRUE(google_.Requests().empty());
}

// A 200 without a body does not show whether the user exists. The lookup must fail here; answering
// "not found" could lead a caller to create the user again.
TEST_F(ClientTest, AnEmptySuccessfulAnswerDoesNotRead) {
  google_.On("GET", "/admin/directory/v1/users/u1", testing::Status(200));
  base::Result<Found<WorkspaceUser>> u = LookupUser(nullptr, client_, "acme", "u1");
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrProviderUnavailable()));
  // The operation is named by its template with {userKey}, so the user asked for does not appear
  // in the text.
  EXPECT_EQ(u.error().Message(),
            "surface: the provider is unavailable: GET /admin/directory/v1/users/{userKey}: the "
            "answer could not be read");
}

// Reports whether the text contains the token as it is, in padded Base64, in unpadded URL-safe
// Base64, or in hex of either letter case. The callers compare nothing else, so a further encoding
// worth guarding against belongs in this list.
bool Leaks(std::string_view text, std::string_view token) {
  for (const std::string& form :
       {std::string(token), base::encoding::Base64Encode(token),
        base::encoding::Base64Encode(token, base::encoding::Base64::kRawURL),
        base::encoding::HexEncode(token), base::text::ToUpper(base::encoding::HexEncode(token))}) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

// Lets the fake send the token back in each place a reply offers, then searches everything the
// caller can see: body, header values, error text and the fields of the GoogleError.
TEST_F(ClientTest, TheTokenIsInNoErrorOrResultEvenWhenGoogleEchoesIt) {
  const std::string token(kToken);
  const std::string echoed = "raw " + token + " b64 " + base::encoding::Base64Encode(token) +
                             " hex " + base::encoding::HexEncode(token) + " HEX " +
                             base::text::ToUpper(base::encoding::HexEncode(token));
  // The success case matters as much as the errors, because its body and headers are handed to the
  // caller as results.
  testing::Reply with_header = testing::Json(200, R"({"id":")" + token + R"("})");
  with_header.header.Set("X-Echo", "Bearer " + token);
  struct Case {
    std::string name;
    testing::Reply reply;
  };
  const Case cases[] = {
      {"error status, reason and message", testing::GoogleErrorReply(401, echoed, echoed, echoed)},
      {"success body and header", with_header},
      {"plain 400 body", testing::Json(400, echoed)},
      {"503 body", testing::Json(503, echoed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_.On("GET", "/admin/directory/v1/users/u1", c.reply);
    Answer a = Call(nullptr, client_, "acme", kAPIDirectory, "GET", "/users/u1");
    EXPECT_FALSE(Leaks(a.result.body, token)) << a.result.body;
    for (const auto& [name, values] : a.result.header) {
      for (const std::string& v : values) EXPECT_FALSE(Leaks(v, token)) << name << ": " << v;
    }
    if (a.error) {
      EXPECT_FALSE(Leaks(a.error->Message(), token)) << a.error->Message();
      // The fields are searched apart from the message, since code that logs them would bypass
      // whatever was done to the composed text.
      if (const GoogleError* g = base::As<GoogleError>(*a.error)) {
        EXPECT_FALSE(Leaks(g->canonical + g->reason + g->message + g->op, token));
      }
    }
  }
}

// A slash must be escaped, or an identifier such as "projects/p" would turn into two segments. The
// colon stays, because Google places it before custom methods, as in ":getIamPolicy". Other
// characters are escaped byte by byte: "é" is two bytes in UTF-8 and becomes "%C3%A9".
TEST(PathSegmentTest, KeepsTheMarksAPathSegmentAllows) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"agent@acme.example", "agent@acme.example"},
      {"projects/p:getIamPolicy", "projects%2Fp:getIamPolicy"},
      {"a$b&c+d=e", "a$b&c+d=e"},
      {"a b;c,d?e%f", "a%20b%3Bc%2Cd%3Fe%25f"},
      {"-._~", "-._~"},
      {" é", "%20%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegment(c.in), c.want);
  }
  // A query value follows other rules than a path segment: the blank becomes "+", and "&" and "="
  // are escaped because they separate parameters there.
  EXPECT_EQ(QueryEscape("C0 1&x=y"), "C0+1%26x%3Dy");
}

// Over a real socket: the fake on a loopback server.
class LoopbackTest : public ::testing::Test {
 protected:
  // The server is started here and not in a constructor because the ASSERT macros need a function
  // returning void. If the start fails, the fatal failure keeps the test body from running with a
  // null google_.
  void SetUp() override {
    base::Result<std::unique_ptr<testing::LoopbackGoogle>> g = testing::LoopbackGoogle::Start();
    ASSERT_TRUE(g) << g.error().Message();
    google_ = *std::move(g);
    // The added slash has to be trimmed by the client, or the request path would start with two.
    client_.base_url = google_->Root() + "/";
    client_.doer = &google_->doer();
  }

  // Owns the server and also the doer that client_ points to, so it must stay alive for as long as
  // calls are made.
  std::unique_ptr<testing::LoopbackGoogle> google_;
  testing::StaticToken source_{std::string(kToken)};
  Client client_{.credentials = &source_};
};

TEST_F(LoopbackTest, ARequestGoesToTheBaseWithThePrefixAndPath) {
  google_->google().On("GET", "/admin/directory/v1/users/agent@acme.example",
                       testing::Json(200, R"({"primaryEmail":"agent@acme.example"})"));
  base::Result<Found<WorkspaceUser>> u = LookupUser(nullptr, client_, "acme", "agent@acme.example");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_TRUE(u->second);
  EXPECT_EQ(u->first.primary_email, "agent@acme.example");
  // The "@" travels unescaped, and the host is the loopback address with its port, which shows
  // that the base replaced Google's own host.
  const testing::Received r = google_->google().Requests().at(0);
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(r.host, google_->Authority());
  EXPECT_EQ(r.api, "admin");
}

TEST_F(LoopbackTest, ErrorsAndConflictsReadTheSameOverASocket) {
  google_->google().On(
      "POST", "/admin/directory/v1/groups",
      testing::GoogleErrorReply(409, "ALREADY_EXISTS", "Entity already exists.", "duplicate"));
  const base::json::Value body = base::json::Value::EmptyObject();
  Answer a = Call(nullptr, client_, "acme", kAPIDirectory, "POST", "/groups", &body);
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(IsConflict(*a.error));
  EXPECT_EQ(a.error->Message(),
            "google: POST /admin/directory/v1/groups answered 409 ALREADY_EXISTS/duplicate: "
            "Entity already exists.");
  // A POST that is answered with 409 is final, so exactly one request may have arrived.
  EXPECT_EQ(google_->google().Requests().size(), 1u);
}

// The same rule as for the in-process fake, checked where a stray line break would reach a real
// connection.
TEST_F(LoopbackTest, ATokenWithANewlineNeverReachesTheSocket) {
  testing::StaticToken source(std::string(kToken) + "\n");
  client_.credentials = &source;
  Answer a = Call(nullptr, client_, "acme", kAPIDirectory, "GET", "/users/u1");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, http::ErrInvalidHeader()));
  // Searches for the token without its newline, so the error may not quote even the readable part.
  EXPECT_FALSE(Leaks(a.error->Message(), kToken));
  EXPECT_TRUE(google_->google().Requests().empty());
}

}  // namespace
}  // namespace tevu::surface::google
