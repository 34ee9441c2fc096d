/*
 * Checks how the console forwards integration operations to a daemon, and how it serves the
 * operations ledger. A loopback HTTP server plays the daemon: it notes each request, then answers
 * with the status, body and Location a test has set, or waits while it is held. The fixture aims
 * the console's endpoint settings at that server, and a test that needs other settings changes
 * them before it builds a console. The forwarding tests then compare what the caller received with
 * what the daemon saw and, where it matters, with the audit records that were sealed. The ledger
 * test needs no daemon answer and reads a file-backed ledger through the same console.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/console/admin_fixture_test.h"
#include "internal/operations/ledger.h"

namespace tevu::console {
namespace {

using ::testing::HasSubstr;

constexpr char kToken[] = "tok-daemon-secret";

// The daemon's endpoint: records every request and answers as told, or
// holds the answer until released.
class FakeDaemon {
 public:
  // Holds copies, so a test can inspect a request after the handler that received it has returned.
  struct Seen {
    std::string method;
    std::string path;
    base::http::Header header;
    std::string body;
  };

  FakeDaemon()
      : server_(
            [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Serve(w, r); }) {}
  // Runs before server_ is destroyed, so a handler still waiting in Serve is let go even when a
  // failed assertion ends a test between Hold and Release.
  ~FakeDaemon() { Release(); }

  // Replaces all three parts of the answer at once. Leaving out the location clears an earlier
  // redirect. Serve reads these fields after its wait, so a request that is being held also gets
  // the newest answer.
  void Answer(int status, std::string body, std::string location = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock. Serve records before it answers, so a request whose
  // response has come back is already in the list.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string Url(std::string_view path) const { return server_.Url(path); }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    // The body is read before mu_ is taken, so a slow upload does not block the test's own calls.
    // The limit is 1,048,576 bytes, and a failed read is recorded as a marker instead of being
    // dropped.
    auto body = r.ReadBody(1 << 20);
    std::unique_lock<std::mutex> lock(mu_);
    seen_.push_back({r.method, r.path, r.header, body ? *body : "<unreadable>"});
    // The wait gives up mu_ while the answer is held, which lets Release, Answer and Requests run.
    // With hold_ false it returns at once.
    cv_.wait(lock, [this] { return !hold_; });
    w.header().Set("Content-Type", "application/json");
    if (!location_.empty()) w.header().Set("Location", location_);
    w.WriteHeader(status_);
    (void)w.Write(body_);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;         // guarded by mu_
  std::string body_ = "{}";  // guarded by mu_
  std::string location_;     // guarded by mu_
  bool hold_ = false;        // guarded by mu_
  std::vector<Seen> seen_;   // guarded by mu_
  // Declared last, so it is built after the mutex and the fields Serve uses, and is torn down
  // before them.
  testing::Loopback server_;
};

class IntegrationOpsTest : public AdminFixture {
 protected:
  IntegrationOpsTest() {
    transport_ = *base::http::CurlTransport::New({});
    // The base URL carries a surplus slash at its end. The forwarding test still expects the path
    // to begin with a single slash before v1, so the console has to drop the surplus when it joins
    // the two.
    endpoint_.base_url = daemon_.Url("/") + "/";
    endpoint_.token = kToken;
  }

  // The Deps holds a pointer to endpoint_, so a test sets its client, base URL or token before it
  // calls Build.
  Deps WithEndpoint() {
    Deps d = env_.WithRoles();
    d.integration_ops = &endpoint_;
    return d;
  }

  static Form Document(std::string doc) { return {{"request", std::move(doc)}}; }

  FakeDaemon daemon_;
  std::unique_ptr<base::http::CurlTransport> transport_;
  IntegrationOpsEndpoint endpoint_;
};

// The two spaces after the comma matter: parsing the document and writing it out again would
// normally lose them, and the byte comparison would then fail.
constexpr char kDocument[] = R"({"surface": "crm",  "references": ["vault://crm/key"]})";

TEST_F(IntegrationOpsTest, ForwardsTheDocumentByteForByte) {
  daemon_.Answer(202, R"({"accepted": true, "check": "queued"})");
  auto s = Build(WithEndpoint());
  ASSERT_TRUE(s);
  // The space, newline and tab around the document are trimmed on the way, while the spacing
  // inside it must survive. The token tok-p3 acts as an auditor, a role that may run a connection
  // check.
  auto w = Post(*s, "/api/integration-ops/connection-check",
                Document(std::string(" \n") + kDocument + "\t"), "tok-p3");
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(w.body(), R"({"accepted": true, "check": "queued"})");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "private, no-store");

  const std::vector<FakeDaemon::Seen> seen = daemon_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/integration-ops/connection-check");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].body, kDocument);

  // The one sealed record names the role, the operation and the surface read from the document,
  // and must not carry the daemon's token.
  const std::vector<journal::AuditRecord> sealed = Sealed("console/integration-ops");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_THAT(sealed[0].decision.reason, HasSubstr("role=auditor"));
  EXPECT_THAT(sealed[0].decision.reason,
              HasSubstr("requested integration operation connection-check on surface crm"));
  EXPECT_THAT(sealed[0].decision.reason, ::testing::Not(HasSubstr(kToken)));
}

TEST_F(IntegrationOpsTest, DaemonAnswers) {
  auto s = Build(WithEndpoint());
  ASSERT_TRUE(s);
  // The text around the padding is 8 characters before and 2 after, so 8990 x's make exactly 9000
  // bytes. The document is valid JSON, so its length and not its syntax is what gets it refused.
  std::string big = R"({"pad":")" + std::string(9000 - 10, 'x') + R"("})";
  ASSERT_EQ(big.size(), 9000u);
  struct Case {
    const char* name;
    int daemon_status;
    std::string daemon_body;
    int status;
    std::string body;
  };
  // A 401 from the daemon concerns the console's own credential, so the caller sees 503 and not
  // 401. A 409 keeps its status and passes on a non-empty error text, or else a fixed sentence. An
  // unreadable success becomes 503, because the operation may have run.
  const Case cases[] = {
      {"credential refused", 401, R"({"error":"bad token"})", 503,
       "{\"error\":\"not_wired\",\"message\":\"The daemon refused this console's configured "
       "credential, so the operation was not attempted. The deployment's integration-operations "
       "wiring must be repaired.\"}\n"},
      {"refusal with text", 409, R"({"error":"rotation already running"})", 409,
       "{\"error\":\"integration_op_refused\",\"message\":\"rotation already running\"}\n"},
      {"refusal with empty text", 409, R"({"error":""})", 409,
       "{\"error\":\"integration_op_refused\",\"message\":\"the daemon refused the operation\"}\n"},
      {"refusal not JSON", 409, "busy", 409,
       "{\"error\":\"integration_op_refused\",\"message\":\"the daemon refused the operation\"}\n"},
      {"success not JSON", 200, "done", 503,
       "{\"error\":\"integration_op_refused\",\"message\":\"the daemon answered with a document "
       "this console cannot read; the operation's outcome is unknown\"}\n"},
      {"success of 9000 bytes", 200, big, 503,
       "{\"error\":\"integration_op_refused\",\"message\":\"the daemon answered with a document "
       "this console cannot read; the operation's outcome is unknown\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.Answer(c.daemon_status, c.daemon_body);
    auto w = Post(*s, "/api/integration-ops/rotate", Document(kDocument));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr(kToken)));
  }
  // Six cases must leave six requests: each one reached the daemon, and none was sent twice.
  EXPECT_EQ(daemon_.Requests().size(), std::size(cases));
}

TEST_F(IntegrationOpsTest, SlowDaemonPassesTheDeadline) {
  // The client is declared before the console, so it outlives the console that reaches it through
  // endpoint_. Its 300 millisecond limit is what ends the call while the daemon is held.
  base::http::Client client(*transport_, {.timeout = base::Duration::kMillisecond * 300});
  endpoint_.client = &client;
  daemon_.Hold();
  auto s = Build(WithEndpoint());
  ASSERT_TRUE(s);
  auto w = Post(*s, "/api/integration-ops/revoke", Document(kDocument));
  daemon_.Release();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(),
            "{\"error\":\"unreachable\",\"message\":\"The daemon's integration-operations "
            "endpoint could not be reached. The operation was not confirmed; review the "
            "surface's state before retrying.\"}\n");
  // The act was sealed before the call and stays sealed.
  EXPECT_EQ(Sealed("console/integration-ops").size(), 1u);
}

TEST_F(IntegrationOpsTest, WithoutARoleModelAConnectionCheckIsForwardedUnsealed) {
  Deps d = env_.Required();
  d.integration_ops = &endpoint_;
  auto s = Build(d);
  ASSERT_TRUE(s);
  // Without roles the harmless check gets the daemon's default 200, while rotate is refused before
  // it is forwarded, which leaves one request in total.
  EXPECT_EQ(Post(*s, "/api/integration-ops/connection-check", Document(kDocument)).status(), 200);
  EXPECT_EQ(Post(*s, "/api/integration-ops/rotate", Document(kDocument)).status(), 403);
  EXPECT_EQ(daemon_.Requests().size(), 1u);
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
}

TEST_F(IntegrationOpsTest, RedirectsAreNotFollowed) {
  FakeDaemon elsewhere;
  // This client would follow a redirect by itself, so the console must prevent that for its own
  // call. A 307 keeps method and body, so following it would repeat the operation at the second
  // server, whose request list must stay empty.
  base::http::Client following(*transport_, {.follow_redirects = true});
  endpoint_.client = &following;
  daemon_.Answer(307, "{}", elsewhere.Url("/steal"));
  auto s = Build(WithEndpoint());
  ASSERT_TRUE(s);
  auto w = Post(*s, "/api/integration-ops/rotate", Document(kDocument));
  EXPECT_EQ(w.status(), 307);
  EXPECT_THAT(w.body(), HasSubstr("\"error\":\"integration_op_refused\""));
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(IntegrationOpsTest, RefusalsBeforeForwarding) {
  const std::string kNotWired =
      "{\"error\":\"not_wired\",\"message\":\"This console is not wired to the daemon's "
      "integration-operations endpoint, so no operation was attempted. Ask the deployment to "
      "configure the endpoint.\"}\n";
  const std::string kBad =
      "{\"error\":\"bad_request\",\"message\":\"Supply the operation's JSON document in the "
      "request field: an object naming the surface and the credential REFERENCES it acts on "
      "(paths, never material).\"}\n";
  {
    auto s = Build(WithEndpoint());
    ASSERT_TRUE(s);
    // Operation names are matched by case, so Rotate is unknown although rotate exists.
    auto capital = Post(*s, "/api/integration-ops/Rotate", Document(kDocument));
    EXPECT_EQ(capital.status(), 404);
    EXPECT_EQ(capital.body(),
              "{\"error\":\"not_found\",\"message\":\"Rotate is not an integration operation. The "
              "operations are connection-check, rotate and revoke.\"}\n");
    // Every entry fails on the document alone and gets the same message. The first is 12 + 8192 +
    // 2 = 8206 bytes long; the one before the empty document is a complete object followed by
    // stray text.
    const std::string kDocs[] = {
        R"({"surface":")" + std::string(8192, 's') + R"("})",
        R"([{"surface":"crm"}])",
        R"({"references":[]})",
        R"({"surface":7})",
        R"({"surface":""})",
        R"({"surface":")" + std::string(257, 's') + R"("})",
        R"({"surface":"crm"} x)",
        "",
    };
    for (const std::string& doc : kDocs) {
      SCOPED_TRACE(doc.substr(0, 40));
      auto w = Post(*s, "/api/integration-ops/rotate", Document(doc));
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body(), kBad);
    }
    auto forbidden = Post(*s, "/api/integration-ops/revoke", Document(kDocument), "tok-p3");
    EXPECT_EQ(forbidden.status(), 403);
    EXPECT_THAT(forbidden.body(), HasSubstr("requires the admin role."));
  }
  struct Wiring {
    const char* name;
    std::string base_url;
    std::string token;
  };
  // Plain http to another host counts as not wired, although the loopback server used by the other
  // tests is accepted.
  const Wiring wirings[] = {
      {"blank base", "   ", kToken},
      {"empty token", daemon_.Url("/"), ""},
      {"plain http elsewhere", "http://daemon.example:8080", kToken},
      {"no scheme", "daemon.example", kToken},
      {"ftp", "ftp://daemon.example", kToken},
  };
  for (const Wiring& c : wirings) {
    SCOPED_TRACE(c.name);
    endpoint_.base_url = c.base_url;
    endpoint_.token = c.token;
    auto s = Build(WithEndpoint());
    ASSERT_TRUE(s);
    // The form has a broken percent escape, yet the answer is still not_wired, which shows that
    // the wiring is checked before the form is read.
    auto w = PostBody(*s, "/api/integration-ops/connection-check", "request=%zz", "tok-p3");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), kNotWired);
  }
  auto unwired = Build(env_.WithRoles());
  ASSERT_TRUE(unwired);
  // The auditor gets 403 and not 503 here, so the role is decided before the missing endpoint is
  // noticed.
  EXPECT_EQ(Post(*unwired, "/api/integration-ops/rotate", Document(kDocument), "tok-p3").status(),
            403);
  // Covers the whole test: no refusal above may reach the daemon or leave a sealed record.
  EXPECT_TRUE(daemon_.Requests().empty());
  EXPECT_TRUE(Sealed("console/integration-ops").empty());
}

TEST_F(IntegrationOpsTest, OperationsLedger) {
  {
    auto s = Build(env_.WithRoles());
    ASSERT_TRUE(s);
    auto w = Get(*s, "/api/operations");
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.body(), HasSubstr("\"error\":\"not_available\",\"message\":\"The operation "
                                    "ledger is not configured on this deployment"));
  }
  auto ledger = operations::Ledger::Open(dir_.Join("operations.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(ledger);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE((*ledger)->Record({.request_id = "req-" + std::to_string(i),
                                   .actor_id = "p1",
                                   .tenant_id = "t1",
                                   .command = "console/work.create",
                                   .outcome = "created",
                                   .at = env_.clock.Now().UTC()}));
  }
  // Recorded last and for another tenant, so it would head a newest-first list if the tenant
  // filter were missing.
  ASSERT_TRUE((*ledger)->Record({.request_id = "other",
                                 .actor_id = "q2",
                                 .tenant_id = "t2",
                                 .command = "console/work.create",
                                 .outcome = "created",
                                 .at = env_.clock.Now().UTC()}));
  Deps d = env_.WithRoles();
  // A borrowed pointer: ledger is declared before the console and so outlives it.
  d.operations = ledger->get();
  auto s = Build(d);
  ASSERT_TRUE(s);
  struct Case {
    const char* query;
    int status;
    std::string has;
  };
  // A missing or empty limit means 20, and values outside 1 to 100 are refused, not clamped. The
  // 25 entries run from req-0 to req-24, so a page of one must hold req-24.
  const Case cases[] = {
      {"", 200, "\"limit\":20,"},
      {"?limit=", 200, "\"limit\":20,"},
      {"?limit=100", 200, "\"limit\":100,"},
      {"?limit=1", 200,
       "{\"operations\":[{\"request_id\":\"req-24\",\"actor_id\":\"p1\","
       "\"tenant_id\":\"t1\",\"command\":\"console/work.create\",\"outcome\":"
       "\"created\",\"at\":\"2026-03-01T10:00:00Z\"}],\"limit\":1,\"as_of\":"
       "\"2026-03-01T10:00:00Z\",\"read_only\":true,\"scope\":\"journalled "
       "operator commands in this workspace, newest first\",\"does_not_prove\":["},
      {"?limit=0", 400, "Page size must be between 1 and 100."},
      {"?limit=101", 400, "Page size must be between 1 and 100."},
      {"?limit=ten", 400, "Page size must be between 1 and 100."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Get(*s, std::string("/api/operations") + c.query);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.has));
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr("\"other\"")));
  }
  auto detail = Get(*s, "/api/operations/req-3");
  EXPECT_EQ(detail.status(), 200);
  EXPECT_THAT(detail.body(), HasSubstr("{\"operation\":{\"request_id\":\"req-3\","));
  EXPECT_THAT(detail.body(), HasSubstr("\"read_only\":true}"));
  // The entry exists, but in another tenant, and the answer speaks only of this workspace.
  auto foreign = Get(*s, "/api/operations/other");
  EXPECT_EQ(foreign.status(), 404);
  EXPECT_EQ(foreign.body(),
            "{\"error\":\"not_found\",\"message\":\"No operation with request id other is "
            "journalled in this workspace.\"}\n");
  EXPECT_EQ(Get(*s, "/api/operations/" + std::string(257, 'r')).status(), 400);
}

}  // namespace
}  // namespace tevu::console
