/*
 * Exercises the gateway's HTTP layer at three depths: handlers called directly with a recorder, a
 * plain listener reached over loopback, and a TLS listener that asks for client certificates. A
 * test adjusts the dependencies in testing::Env and then calls Build, so changes must come before
 * the build they are meant for. Tokens are minted and checked by separate authenticators made from
 * one shared key. Bodies are mostly compared byte for byte, so a change in key order, escaping or
 * the final newline shows up as a failure.
 */
#include "internal/gateway/handler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/recorder.h"
#include "internal/base/http/server.h"
#include "internal/base/http/testing/test_pki.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/testing/loopback.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"

namespace tevu::gateway {
namespace {

namespace http = base::http;
using http::NewTestRequest;
using http::ResponseRecorder;

// Shared by each Auth() call, which is why a token minted by one authenticator is accepted by a
// gateway holding another.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds a new authenticator per call. EXPECT_TRUE does not stop the function, so a failed
// construction is reported here and then still dereferenced on the return line.
std::shared_ptr<const HMACTokenAuthenticator> Auth() {
  base::Result<HMACTokenAuthenticator> a = NewHMACTokenAuthenticator(kKey);
  EXPECT_TRUE(a.has_value());
  return std::make_shared<const HMACTokenAuthenticator>(*a);
}

// A journal whose readiness a test decides; everything else goes to an
// in-memory journal.
class ProbedJournal final : public journal::Store, public ReadinessProbe {
 public:
  // nullopt makes Ready succeed; an error makes it fail with exactly that error. Deriving from
  // ReadinessProbe is what lets the readiness route find this Ready by a cast.
  explicit ProbedJournal(std::optional<base::Error> fail) : fail_(std::move(fail)) {}

  base::Result<void> Ready() override {
    if (fail_) return *fail_;
    return {};
  }
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return mem_->ByIntent(id);
  }
  base::Result<void> Close() override { return mem_->Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return mem_->Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return mem_->Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    return mem_->Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return mem_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return mem_->Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return mem_->Seal(id); }

 private:
  std::optional<base::Error> fail_;
  // Its own Ready is not consulted. Given to the gateway directly, an in-memory journal makes
  // /readyz answer 503, so the wrapper is what allows a ready answer in these tests.
  std::unique_ptr<journal::JournalStore> mem_ = journal::NewMemStore();
};

// Calls the handler in-process with no socket, and hands back the recorder so that status, headers
// and body can be checked together.
ResponseRecorder Serve(const http::Handler& h, std::string_view method, std::string_view target,
                       std::string body = {}) {
  ResponseRecorder w;
  http::ServerRequest r = NewTestRequest(method, target, std::move(body));
  h(w, r);
  return w;
}

TEST(HandlerTest, RoutesAnswerAndOtherMethodsAreNotAllowed) {
  testing::Env env;
  std::shared_ptr<Gateway> gw = env.Build();
  ASSERT_NE(gw, nullptr);
  const http::Handler h = gw->Handler();

  ResponseRecorder health = Serve(h, "GET", "/healthz");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.headers().Get("Content-Type"), "application/json; charset=utf-8");

  // The route is registered for GET alone, yet Allow names HEAD as well, because the mux serves
  // HEAD through a GET route.
  ResponseRecorder post = Serve(h, "POST", "/healthz", "{}");
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.headers().Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Serve(h, "GET", "/v1/nothing").status(), 404);

  // A GET of a decision route is not routed either.
  http::Mux mux;
  // Routes can also fill a mux that the caller owns, and the result must behave like the one
  // Handler builds.
  gw->Routes(mux);
  ResponseRecorder get_action = Serve(mux.AsHandler(), "GET", "/v1/action");
  EXPECT_EQ(get_action.status(), 405);
  EXPECT_EQ(get_action.headers().Get("Allow"), "POST");
  EXPECT_EQ(Serve(mux.AsHandler(), "GET", "/healthz").status(), 200);
}

// Repeats the routing checks over a real connection, so that the server and client code take part
// as well.
TEST(HandlerTest, ServesOnALoopbackListener) {
  testing::Env env;
  std::shared_ptr<Gateway> gw = env.Build();
  ASSERT_NE(gw, nullptr);
  base::Result<std::unique_ptr<http::Server>> s = http::Server::New(gw->Handler(), {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->Start().has_value());
  base::Result<std::unique_ptr<http::CurlTransport>> t = http::CurlTransport::New({});
  ASSERT_TRUE(t.has_value());
  http::Client client(**t);
  // Sends a "{}" body with either method and reads back at most 65536 bytes (1 << 16). The answer
  // is returned by value, so it does not depend on the response object.
  auto send = [&](const char* method, const char* path) {
    base::Result<http::Request> req = http::NewRequest(method, (*s)->Url(path), "{}");
    EXPECT_TRUE(req.has_value());
    base::Result<http::Response> resp = client.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    base::Result<std::string> body = http::ReadAll(*resp->body, 1 << 16);
    EXPECT_TRUE(body.has_value());
    return std::tuple{resp->status, resp->header, *body};
  };
  auto [status, header, body] = send("POST", "/healthz");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(header.Get("Allow"), "GET, HEAD");
  // The structured bindings name the parts of the first tuple, so std::tie overwrites them in
  // place with the second answer.
  std::tie(status, header, body) = send("GET", "/readyz");
  // This test sets no journal, and the reason below shows that the environment's default is the
  // in-memory one, which refuses to count as ready.
  EXPECT_EQ(status, 503);
  EXPECT_EQ(header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(body,
            "{\"reason\":\"journal: in-memory store is not a production journal; failing "
            "closed\",\"status\":\"not ready\"}\n");
}

// What the gateway's listener answers on one raw connection: the bytes up to
// the server's end of it.
std::string Raw(int port, const std::string& request) {
  base::sys::testing::LoopbackSocket c = base::sys::testing::LoopbackSocket::Connect(port);
  // Keeps a connection the server leaves open from blocking the test without end.
  c.SetReadTimeout(10);
  EXPECT_TRUE(c.WriteAll(request));
  return c.ReadAll();
}

TEST(HandlerTest, TheListenerDecodesNoFieldAndReadsNoHiddenRequest) {
  testing::Env env;
  env.deps.auth = Auth();
  std::shared_ptr<Gateway> gw = env.Build();
  ASSERT_NE(gw, nullptr);
  base::Result<std::unique_ptr<http::Server>> s = http::Server::New(gw->Handler(), {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->Start().has_value());
  std::string token = *Auth()->Token("acme", "agent-1");
  std::string encoded;
  // Escapes just the colons, as in "a:b" to "a%3Ab". A server that decoded header values would
  // turn it back into the valid token and let the request through.
  for (char c : token) encoded += c == ':' ? std::string("%3A") : std::string(1, c);
  const std::string body = "{}";
  auto post = [&](const std::string& credential) {
    // Content-Length is written by hand as 2, the size of "{}", and must change along with the
    // body. Connection: close makes the server end the connection, which is what Raw reads up to.
    return "POST /v1/action HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
           credential + "\r\nContent-Length: 2\r\n\r\n" + body;
  };
  // The token as sent is what the gateway checks: an escaped one is no
  // token.
  EXPECT_EQ(Raw((*s)->port(), post(encoded)).rfind("HTTP/1.1 401 ", 0), 0u);
  // rfind from position 0 can match at the very start alone, so this is a prefix test. It rules
  // out just the 401: the "{}" body may still be refused for another reason.
  EXPECT_NE(Raw((*s)->port(), post(token)).rfind("HTTP/1.1 401 ", 0), 0u);
  // A request hidden behind a body that both Content-Length and
  // Transfer-Encoding frame is never read: one refusal, then the end.
  const std::string smuggled =
      "POST /v1/action HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The five bytes of Content-Length are exactly "0\r\n\r\n", which is also the whole chunked
  // body. Both framings therefore end at the same place, with GET /healthz directly behind it.
  const std::string got = Raw((*s)->port(), smuggled);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  // The search starts at index 1 to step over the first status line; another match would be an
  // answer to the hidden request.
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
}

// Builds two gateways from one environment, first bare and then with capabilities and an
// authenticator, and compares the whole readiness document each time.
TEST(HandlerTest, ReadinessReportsTheSetupWithSortedKeys) {
  testing::Env env;
  // The probe passes, so the handler gets beyond the journal check to the report itself.
  env.deps.journal = std::make_shared<ProbedJournal>(std::nullopt);
  std::shared_ptr<Gateway> gw = env.Build();
  ASSERT_NE(gw, nullptr);
  const std::string bundle = env.deps.policy->BundleID();
  ResponseRecorder empty = Serve(gw->Handler(), "GET", "/readyz");
  EXPECT_EQ(empty.status(), 200);
  // The handler sets "status" first, but the keys come out sorted: "capabilities_note" falls
  // before "capabilities_registered", and "status" near the end.
  EXPECT_EQ(empty.body(),
            "{\"approvals_wired\":false,\"bundle_id\":\"" + bundle +
                "\",\"callers_verified\":false,\"capabilities_note\":\"no capabilities "
                "registered\",\"capabilities_registered\":0,\"custody_on_record\":false,"
                "\"engine_version\":\"tevu-policy/1\",\"full_flush\":true,\"status\":\"ready\","
                "\"unauthenticated\":true,\"work_bound\":false,\"workless_allowed\":true}\n");

  // One capability id registered in two versions counts as two entries, which gives the 2 expected
  // below and removes the note.
  types::Capability c;
  c.capability_id = "pay";
  c.version = "1.0.0";
  c.owner = "ops@example.com";
  ASSERT_TRUE(env.capabilities->Register(c).has_value());
  c.version = "1.1.0";
  ASSERT_TRUE(env.capabilities->Register(c).has_value());
  env.deps.auth = Auth();
  env.deps.allow_unauthenticated = false;
  // The new authenticator reaches the gateway through a fresh Build. The policy is unchanged, so
  // the bundle id saved earlier still applies.
  gw = env.Build();
  ASSERT_NE(gw, nullptr);
  ResponseRecorder two = Serve(gw->Handler(), "GET", "/readyz");
  EXPECT_EQ(two.status(), 200);
  EXPECT_EQ(two.body(), "{\"approvals_wired\":false,\"bundle_id\":\"" + bundle +
                            "\",\"callers_verified\":true,\"capabilities_registered\":2,"
                            "\"custody_on_record\":false,\"engine_version\":\"tevu-policy/1\","
                            "\"full_flush\":true,\"status\":\"ready\",\"unauthenticated\":false,"
                            "\"work_bound\":false,\"workless_allowed\":true}\n");
  ASSERT_TRUE(gw->RegisteredCapabilities().has_value());
  EXPECT_EQ(*gw->RegisteredCapabilities(), 2u);
  EXPECT_TRUE(gw->Authenticated());
}

TEST(HandlerTest, ReadinessFailsClosedOnTheJournalProbe) {
  struct Case {
    const char* name;
    std::shared_ptr<journal::Store> journal;
    const char* reason;
  };
  // The two rows take the two branches of ReadinessOf: the first store is asked through
  // JournalStore, the second through its own probe.
  const Case cases[] = {
      {"in-memory journal", journal::NewMemStore(),
       "journal: in-memory store is not a production journal; failing closed"},
      {"failing probe",
       std::make_shared<ProbedJournal>(base::Error::New("journal: disk \"full\" <now>")),
       "journal: disk \\\"full\\\" \\u003cnow\\u003e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Env env;
    env.deps.journal = c.journal;
    std::shared_ptr<Gateway> gw = env.Build();
    ASSERT_NE(gw, nullptr);
    // Neither case registers a capability or needs to, since the journal's failure answers before
    // the registry is listed.
    ResponseRecorder w = Serve(gw->Handler(), "GET", "/readyz");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(),
              std::string("{\"reason\":\"") + c.reason + "\",\"status\":\"not ready\"}\n");
  }
}

// The smallest record with a strict form, for the generic decoder.
struct Probe {
  std::string name;
  int64_t count = 0;
};
// The pointer is not read; its type is what selects this codec, and that makes Probe usable with
// the DecodeRequestBody template. The static is built on the first call and shared afterwards.
const base::json::RecordCodec<Probe>& JsonCodec(const Probe*) {
  static const base::json::RecordCodec<Probe> codec(
      "gateway.Probe", {{"name", &Probe::name}, {"count", &Probe::count}});
  return codec;
}

// An action request body of exactly `size` bytes.
std::string ActionBodyOf(size_t size) {
  const std::string head = R"({"tenant_id":"acme","actor_id":"a1","capability":"pay","task_id":")";
  const std::string tail = R"("})";
  // The head is 66 bytes and the tail 2, so `size` must be at least 68; below that the unsigned
  // subtraction would wrap around. For 1048576 the padding is 1048508 characters.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Covers the size limit from both sides, then what strict decoding refuses and ignores, then the
// generic template with a record of its own.
TEST(DecodeRequestBodyTest, ReadsUpToOneMebibyteStrictly) {
  ASSERT_EQ(kMaxRequestBody, 1048576u);
  ActionRequest req;
  // Exactly at the limit, which is still accepted.
  http::ServerRequest exact = NewTestRequest("POST", "/v1/action", ActionBodyOf(1048576));
  base::Result<void> ok = DecodeRequestBody(exact, req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(req.tenant_id, "acme");
  // 68 is the fixed part of the body, so this shows that the last byte of padding was read too.
  EXPECT_EQ(req.task_id, std::string(1048576 - 68, 'x'));

  ActionRequest untouched{.tenant_id = "kept"};
  // A single byte over the limit is enough to fail.
  http::ServerRequest over = NewTestRequest("POST", "/v1/action", ActionBodyOf(1048577));
  base::Result<void> big = DecodeRequestBody(over, untouched);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), http::ErrRequestBodyTooLarge()));
  EXPECT_EQ(big.error().Message(), "http: request body too large");
  // The target is assigned after reading and parsing have both succeeded, so the earlier value
  // survives.
  EXPECT_EQ(untouched.tenant_id, "kept");

  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"tenant_id":"acme","bogus":1})", R"(json: unknown field "bogus")"},
      {R"({"tenant_id":"acme"} trailing text is not examined)", ""},
      {R"({"tenant_id":"acme"}{"tenant_id":"second"})", ""},
      {"", "EOF"},
      {R"({"tenant_id":)", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ActionRequest a;
    http::ServerRequest r = NewTestRequest("POST", "/v1/action", c.body);
    base::Result<void> d = DecodeRequestBody(r, a);
    if (*c.error == '\0') {
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      // Holds for the row with two JSON values as well: the first one counts, and "second" does
      // not replace it.
      EXPECT_EQ(a.tenant_id, "acme");
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Message(), c.error);
    }
  }

  // Probe is not an ActionRequest, so these calls go through the header's template and its strict
  // decode mode.
  Probe p;
  http::ServerRequest generic = NewTestRequest("POST", "/x", R"({"name":"n","count":3} tail)");
  ASSERT_TRUE(DecodeRequestBody(generic, p).has_value());
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(p.count, 3);
  http::ServerRequest unknown = NewTestRequest("POST", "/x", R"({"name":"n","colour":1})");
  base::Result<void> refused = DecodeRequestBody(unknown, p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), R"(json: unknown field "colour")");
  http::ServerRequest small = NewTestRequest("POST", "/x", R"({"name":"n"})");
  // The body is 12 bytes against a limit of 5, which shows that the limit argument replaces the
  // default.
  EXPECT_FALSE(DecodeRequestBody(small, p, 5).has_value());
}

TEST(WriteJSONTest, EscapesHTMLSortsKeysAndEndsWithANewline) {
  ResponseRecorder w;
  WriteJSON(w, 201, std::map<std::string, std::string>{{"z", "<a&b>"}, {"a", "x"}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"a\":\"x\",\"z\":\"\\u003ca\\u0026b\\u003e\"}\n");

  ResponseRecorder resp;
  // Takes the ActionResponse overload. The unset "allowed" and latency fields are still written,
  // as false and 0.
  WriteJSON(resp, 400, ActionResponse{.reason = "a <b>"});
  EXPECT_EQ(resp.body(),
            "{\"allowed\":false,\"reason\":\"a \\u003cb\\u003e\",\"latency_added_ms\":0}\n");

  // A value with no JSON form: the status still goes out, with no body.
  ResponseRecorder nan;
  WriteJSON(nan, 200, std::map<std::string, double>{{"x", std::nan("")}});
  EXPECT_EQ(nan.status(), 200);
  // Not even the newline is sent, because WriteJSONText returns before adding it.
  EXPECT_EQ(nan.body(), "");
}

// Checks the status and the latency header together for four outcomes, using the overload that
// takes both the status and the body from one response.
TEST(WriteDecisionTest, LatencyHeaderAndStatus) {
  struct Case {
    const char* name;
    ActionResponse resp;
    std::optional<base::Error> err;
    int status;
    const char* latency;
  };
  ActionResponse sealed{.reason = "refused"};
  // The hash stands for a refusal that has its receipt. That row expects 403, while the journal
  // failure, with an error and no hash, expects 503.
  sealed.receipt.record_hash = "abc";
  // 1234567 ns is 1.234567 ms, which the header gives as "1.235": three decimals, rounded.
  sealed.latency_added = base::Duration::FromNanos(1234567);
  const Case cases[] = {
      {"allowed, zero latency", {.allowed = true}, std::nullopt, 200, "0.000"},
      {"sealed refusal", sealed, std::nullopt, 403, "1.235"},
      {"invalid request", {}, ErrInvalidRequest(), 400, "0.000"},
      {"journal failure",
       {.reason = "journal down; failing closed"},
       base::Error::New("journal down"),
       503,
       "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    WriteDecision(w, c.resp, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("X-TEVU-Latency-Ms"), c.latency);
    // The body is compared with the marshalled response, so this test does not fix the JSON layout
    // itself.
    base::Result<std::string> want = MarshalActionResponse(c.resp);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(w.body(), *want + "\n");
  }
}

class AuthenticateTest : public ::testing::Test {
 protected:
  // Sets the authenticator first and builds after; the plain environment has none, and the first
  // test below relies on that.
  std::shared_ptr<Gateway> WithAuth() {
    env_.deps.auth = Auth();
    return env_.Build();
  }
  testing::Env env_;
};

// With no authenticator, Authenticate succeeds with an empty caller and ClaimedIdentity accepts
// any ids.
TEST_F(AuthenticateTest, WithoutAuthenticatorEveryIdentityPasses) {
  std::shared_ptr<Gateway> gw = env_.Build();
  ASSERT_NE(gw, nullptr);
  ResponseRecorder w;
  http::ServerRequest r = NewTestRequest("POST", "/v1/action");
  const base::Context* before = r.context;
  std::optional<Authentication> a = gw->Authenticate(w, r);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->caller, Caller{});
  // The same pointer as before: no caller context was made, so the request was left alone.
  EXPECT_EQ(r.context, before);
  EXPECT_TRUE(gw->ClaimedIdentity(w, a->caller, "anyone", "anything"));
  EXPECT_FALSE(w.wrote_header());
}

TEST_F(AuthenticateTest, TokenCallerIsAttachedAndMustMatchTheBody) {
  std::shared_ptr<Gateway> gw = WithAuth();
  ASSERT_NE(gw, nullptr);
  // Minted by a different authenticator object than the gateway's; the shared key is what makes it
  // valid.
  const std::string token = *Auth()->Token("acme", "agent-1");
  ResponseRecorder w;
  http::ServerRequest r = NewTestRequest("POST", "/v1/action");
  r.header.Set("Authorization", "Bearer " + token);
  std::optional<Authentication> a = gw->Authenticate(w, r);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(w.wrote_header());
  const Caller want{.tenant_id = "acme", .actor_id = "agent-1"};
  EXPECT_EQ(a->caller, want);
  // Reads through the context that `a` owns, so `a` has to be alive at this point.
  EXPECT_EQ(CallerFromContext(r.context), want);
  EXPECT_TRUE(
      gw->ClaimedIdentity(w, a->caller, ActionRequest{.tenant_id = "acme", .actor_id = "agent-1"}));

  // Wrong actor, wrong tenant, and an actor that differs in case alone: one differing id is enough
  // for the refusal.
  for (auto [tenant, actor] : {std::pair{"acme", "agent-2"}, std::pair{"other", "agent-1"},
                               std::pair{"acme", "Agent-1"}}) {
    SCOPED_TRACE(std::string(tenant) + "/" + actor);
    ResponseRecorder denied;
    EXPECT_FALSE(gw->ClaimedIdentity(denied, a->caller, tenant, actor));
    EXPECT_EQ(denied.status(), 403);
    EXPECT_EQ(denied.body(),
              "{\"allowed\":false,\"reason\":\"authenticated caller does not match the claimed "
              "identity\",\"latency_added_ms\":0}\n");
    // The refusal goes through WriteJSON and not WriteDecision, so no latency header is set.
    EXPECT_FALSE(denied.headers().Has("X-TEVU-Latency-Ms"));
  }

  http::ServerRequest fallback = NewTestRequest("POST", "/v1/action");
  // A Bearer scheme with nothing after it does not count as a credential, so the token in
  // X-TEVU-Token is used instead.
  fallback.header.Set("Authorization", "Bearer ");
  fallback.header.Set("X-TEVU-Token", token);
  ResponseRecorder w2;
  EXPECT_TRUE(gw->Authenticate(w2, fallback).has_value());
}

// Without a transport policy each of these tokens must get the same fixed hint; with a policy the
// reason carries the underlying error.
TEST_F(AuthenticateTest, RefusalsAnswer401BeforeTheBodyIsRead) {
  std::shared_ptr<Gateway> plain = WithAuth();
  ASSERT_NE(plain, nullptr);
  for (const char* token : {"", "acme:agent-1:00", "garbage"}) {
    SCOPED_TRACE(token);
    ResponseRecorder w;
    http::ServerRequest r = NewTestRequest("POST", "/v1/action", "{}");
    if (*token != '\0') r.header.Set("X-TEVU-Token", token);
    EXPECT_FALSE(plain->Authenticate(w, r).has_value());
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(),
              "{\"allowed\":false,\"reason\":\"unauthenticated: present a bearer token in "
              "Authorization or X-TEVU-Token\",\"latency_added_ms\":0}\n");
    EXPECT_FALSE(w.headers().Has("X-TEVU-Latency-Ms"));
    // The body is still unread.
    base::Result<std::string> body = r.ReadBody(10);
    // Getting the full "{}" here proves that Authenticate did not consume the body.
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "{}");
  }

  // With a transport policy the reason says why.
  env_.deps.tenant = "acme";
  env_.deps.transport = std::make_shared<const transport::Config>(
      transport::Config{.tenants = {{.tenant_id = "acme", .mode = transport::kModeBearer}}});
  std::shared_ptr<Gateway> policed = env_.Build();
  ASSERT_NE(policed, nullptr);
  ResponseRecorder w;
  http::ServerRequest r = NewTestRequest("POST", "/v1/action");
  // Correctly signed with the shared key but issued for tenant "other", so the tenant is the one
  // thing wrong with it.
  r.header.Set("X-TEVU-Token", *Auth()->Token("other", "agent-1"));
  EXPECT_FALSE(policed->Authenticate(w, r).has_value());
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(),
            "{\"allowed\":false,\"reason\":\"unauthenticated: gateway: caller is not "
            "authenticated: token tenant \\\"other\\\" is not this gateway's tenant "
            "\\\"acme\\\"\",\"latency_added_ms\":0}\n");
}

// A gateway for the mutual-TLS tenant "acme" behind a TLS listener that asks
// for client certificates; its one route answers the authenticated caller.
class MutualTLSTest : public ::testing::Test {
 protected:
  // Used both as the agent's actor id and as the URI in its certificate. The two must be equal for
  // the certificate to lead to the registered actor.
  static constexpr std::string_view kWorkload = "spiffe://prod.example/agent/a1";

  void SetUp() override {
    // The human is registered before the agent, which names "p1" as its sponsor.
    types::ActorRef person{.actor_id = "p1", .kind = types::ActorKind::kHuman, .tenant_id = "acme"};
    ASSERT_TRUE(env_.directory->UpsertActor(person, {}).has_value());
    types::ActorRef agent{.actor_id = std::string(kWorkload),
                          .kind = types::ActorKind::kAgent,
                          .tenant_id = "acme",
                          .sponsor = "p1"};
    agent.model = types::ModelRef{"prov", "fam", "m1", {}};
    base::Result<void> up = env_.directory->UpsertActor(agent, {});
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    env_.deps.auth = Auth();
    env_.deps.tenant = "acme";
    // The trust domain is the host part of the workload URI, so both client certificates below
    // belong to it.
    env_.deps.transport = std::make_shared<const transport::Config>(
        transport::Config{.tenants = {{.tenant_id = "acme",
                                       .mode = transport::kModeMTLS,
                                       .peer = {.trust_domains = {"prod.example"}}}}});
    gw_ = env_.Build();
    ASSERT_NE(gw_, nullptr);

    using http::testing::IssueCertificate;
    // Issued with no parent; the server and both client certificates are signed by it, and it is
    // the root that both ends are given.
    http::testing::TestCertificate ca = IssueCertificate({.cn = "ca", .ca = true}, nullptr);
    http::testing::TestCertificate server =
        IssueCertificate({.cn = "gateway", .ips = {"127.0.0.1"}}, &ca);
    http::testing::TestCertificate agent_cert =
        IssueCertificate({.cn = "a1", .uris = {std::string(kWorkload)}}, &ca);
    // Same authority and same trust domain as the agent, but no such actor is registered. The
    // refusal can therefore be pinned on the directory and not on the certificate.
    http::testing::TestCertificate stranger =
        IssueCertificate({.cn = "zz", .uris = {"spiffe://prod.example/agent/zz"}}, &ca);
    for (const auto& [name, pem] :
         std::map<std::string, std::string>{{"ca.pem", ca.cert_pem},
                                            {"server.pem", server.cert_pem},
                                            {"server.key", server.key_pem},
                                            {"agent.pem", agent_cert.cert_pem},
                                            {"agent.key", agent_cert.key_pem},
                                            {"stranger.pem", stranger.cert_pem},
                                            {"stranger.key", stranger.key_pem}}) {
      // The server and the client both take file paths, so the PEM texts go to the temporary
      // directory; mode 0600 limits them to their owner.
      ASSERT_TRUE(base::fs::WriteFile(dir_.Join(name), pem, 0600).has_value());
    }
    http::Mux mux;
    // The lambda copies the shared pointer, so the gateway lives at least as long as the route.
    mux.Handle("POST /whoami", [gw = gw_](http::ResponseWriter& w, http::ServerRequest& r) {
      std::optional<Authentication> a = gw->Authenticate(w, r);
      // Authenticate has already written the 401, so there is nothing left to send.
      if (!a) return;
      (void)w.Write(a->caller.tenant_id + "/" + a->caller.actor_id + "/" +
                    a->caller.identity_source);
    });
    // With kRequest a client without a certificate still completes the handshake, so the gateway
    // itself gets to refuse it with a 401.
    base::Result<std::unique_ptr<http::Server>> s =
        http::Server::New(mux.AsHandler(), {.cert_file = dir_.Join("server.pem"),
                                            .key_file = dir_.Join("server.key"),
                                            .client_ca_file = dir_.Join("ca.pem"),
                                            .client_auth = http::ClientAuth::kRequest});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *std::move(s);
    ASSERT_TRUE(server_->Start().has_value());
  }

  // POST /whoami presenting `who`'s certificate ("" for none) and `token`.
  std::pair<int, std::string> WhoAmI(const std::string& who, const std::string& token = "") {
    // The two constructors differ in whether a client certificate and key are presented; "agent"
    // maps to agent.pem and agent.key.
    std::unique_ptr<httplib::SSLClient> c =
        who.empty()
            ? std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port())
            : std::make_unique<httplib::SSLClient>(
                  "127.0.0.1", server_->port(), dir_.Join(who + ".pem"), dir_.Join(who + ".key"));
    // The test's own authority is not in the system's trust store, so verification would fail
    // without this path.
    c->set_ca_cert_path(dir_.Join("ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    httplib::Headers h;
    if (!token.empty()) h.emplace("X-TEVU-Token", token);
    httplib::Result res = c->Post("/whoami", h, "{}", "application/json");
    // Status 0 marks a failed connection or handshake, which keeps it apart from a 401 that the
    // gateway answered.
    if (!res) return {0, "no answer"};
    return {res->status, res->body};
  }

  testing::Env env_;
  std::shared_ptr<Gateway> gw_;
  base::testing::TempDir dir_;
  // Declared last and so destroyed first, before the directory with its certificate files and
  // before the gateway.
  std::unique_ptr<http::Server> server_;
};

// The expected text is tenant, actor and identity source joined by slashes; the actor id contains
// slashes of its own, and "mtls" is the source.
TEST_F(MutualTLSTest, RegisteredWorkloadIsItsActor) {
  EXPECT_EQ(WhoAmI("agent"),
            (std::pair<int, std::string>{200, "acme/spiffe://prod.example/agent/a1/mtls"}));
}

TEST_F(MutualTLSTest, UnregisteredWorkloadAndTokensAreRefused) {
  // The certificate itself verifies, so the request reaches the gateway and the reason can name
  // the workload it found.
  auto [status, body] = WhoAmI("stranger");
  EXPECT_EQ(status, 401);
  EXPECT_NE(body.find("the verified workload identity mtls:spiffe://prod.example/agent/zz names "
                      "no actor registered in tenant \\\"acme\\\""),
            std::string::npos)
      << body;

  // The token is valid for this very tenant, but the tenant's mode is mutual TLS and no
  // certificate is presented, so it does not help.
  auto [token_status, token_body] = WhoAmI("", *Auth()->Token("acme", "agent-1"));
  EXPECT_EQ(token_status, 401);
  // Checks the start of the reason alone and leaves the detail after it open.
  EXPECT_EQ(token_body.rfind("{\"allowed\":false,\"reason\":\"unauthenticated: gateway: caller is "
                             "not authenticated: ",
                             0),
            0u)
      << token_body;
}

}  // namespace
}  // namespace tevu::gateway
