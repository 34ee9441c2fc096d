/*
 * Exercises the three clients through real HTTP on loopback and checks both what they send and
 * what they make of the answers. A test wires a client to FakePlatform, scripts the replies in the
 * order the requests will arrive, makes its calls and then inspects the recorded requests. A reply
 * is used up by each attempt, not each call, so a retried failure needs several entries. The last
 * test swaps the fake for a listener that records raw connections, to show that nothing is sent at
 * all.
 */
#include "internal/surface/browsing/vendors.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/http/testing/recording_listener.h"
#include "internal/base/json/codec.h"
#include "internal/surface/fake.h"
#include "internal/surface/surface.h"

namespace tevu::surface::browsing {
namespace {

namespace http = base::http;

// The last three characters change under query escaping, so this key shows whether a client
// escaped it; the start of it stays the same in either form.
constexpr std::string_view kKey = "bb-secret-key+/=";

// A platform on loopback: records every request and answers from a script
// (200 with "{}" once the script is spent).
class FakePlatform {
 public:
  // The target includes the query string, which is where the Browserless key shows up.
  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
  };
  struct Reply {
    int status = 200;
    std::string body = "{}";
  };

  FakePlatform() {
    // One handler serves GET, POST and DELETE on any path, so a wrong method or target is still
    // recorded and shows up in the assertions. It is registered before the server starts.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // The server runs handlers on its own threads while the test thread calls Script and Seen_,
      // so the lock covers both containers.
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the reply is sent, so once a client call has returned, its requests are
      // already in the list.
      seen_.push_back({req.method, req.target, req.body, req.headers});
      Reply r;
      if (!script_.empty()) {
        r = script_.front();
        script_.pop_front();
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    rail_.server().Get(".*", handle).Post(".*", handle).Delete(".*", handle);
    rail_.Start();
  }

  // Replaces whatever is left of the previous script. The recorded requests are not cleared and
  // keep adding up over a whole test.
  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  // Returns a copy, so the test can go through it without holding the lock.
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string Root() const { return rail_.Url(""); }

 private:
  http::testing::LoopbackServer rail_;
  std::mutex mu_;
  std::vector<Seen> seen_;    // guarded by mu_
  std::deque<Reply> script_;  // guarded by mu_
};

// Compares names without regard to case, as HTTP does. A missing header and an empty one both give
// "", so use HasHeader to prove absence.
std::string HeaderOf(const FakePlatform::Seen& s, const std::string& name) {
  for (const auto& [k, v] : s.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool HasHeader(const FakePlatform::Seen& s, const std::string& name) {
  for (const auto& [k, v] : s.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The defaults make the smallest valid request, with no timeout, region or keep-alive, so a test
// names only what it varies.
Request Req(int64_t timeout = 0, bool keep = false, std::string region = "") {
  return Request{.tenant_id = "tenant-7",
                 .surface_id = "web-1",
                 .project_id = "proj-1",
                 .region = std::move(region),
                 .keep_alive = keep,
                 .timeout_seconds = timeout};
}

class VendorTest : public ::testing::Test {
 protected:
  // The credentials belong to the same tenant that Req uses; otherwise the calls would stop at the
  // credential step.
  VendorTest() : creds_(std::string(kKey), "tenant-7") {
    auto t = http::CurlTransport::New({});
    EXPECT_TRUE(t);
    transport_ = std::move(*t);
    client_ = std::make_unique<http::Client>(*transport_);
    // No real waits between attempts.
    doer_ = std::make_unique<retry::Doer>(retry::New(
        {.client = client_.get(),
         .sleep = [](const base::Context*, base::Duration) -> base::Result<void> { return {}; }}));
  }

  // A template because the clients share their settings through a base class but have separate
  // types.
  template <typename C>
  void Wire(C& c) {
    // The spaces and the double slash test the clean-up of base_url: if it failed, the recorded
    // targets would not start with a single "/".
    c.base_url = "  " + platform_.Root() + "//  ";
    c.credentials = &creds_;
    c.doer = doer_.get();
  }

  // The key must appear nowhere but where its row puts it.
  void ExpectNoKey(std::string_view text) {
    EXPECT_EQ(text.find(kKey), std::string_view::npos) << text;
    // Searching for the prefix alone also catches a cut-off or percent-escaped key, which the
    // full-key search above would miss.
    EXPECT_EQ(text.find("bb-secret"), std::string_view::npos) << text;
  }

  FakePlatform platform_;
  StaticCredentials creds_;
  // The order matters: the client refers to the transport and the doer to the client, and members
  // are destroyed in reverse, so each user goes before what it uses.
  std::unique_ptr<http::CurlTransport> transport_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<retry::Doer> doer_;
};

TEST_F(VendorTest, StartSendsEachPlatformsBodyWithTheKeyInItsPlace) {
  const std::string answer =
      R"({"id":"sess-1","status":"RUNNING","connectUrl":"wss://x?signingKey=k"})";
  {
    Browserbase bb;
    Wire(bb);
    platform_.Script({{200, answer}, {200, answer}});
    base::Result<Session> s = bb.Start(nullptr, Req(0, false));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->id, "sess-1");
    EXPECT_EQ(s->status, Status::kRunning);
    ASSERT_TRUE(bb.Start(nullptr, Req(60, true, "eu-1")));
  }
  {
    Steel st;
    Wire(st);
    platform_.Script({{200, answer}});
    // Keep-alive is on here, yet the expected Steel body has no such member. The 90 seconds must
    // arrive as 90000.
    ASSERT_TRUE(st.Start(nullptr, Req(90, true, "us-east")));
  }
  {
    Browserless bl;
    Wire(bl);
    platform_.Script({{200, answer}, {200, answer}});
    ASSERT_TRUE(bl.Start(nullptr, Req(0)));
    ASSERT_TRUE(bl.Start(nullptr, Req(5)));
  }
  std::vector<FakePlatform::Seen> seen = platform_.Seen_();
  // Two Browserbase starts, one Steel and two Browserless. The count is asserted first because the
  // loop below indexes the table by request number.
  ASSERT_EQ(seen.size(), 5u);
  struct Want {
    std::string target, body, key_header;
  };
  const std::string tags = R"("userMetadata":{"tevu_surface":"web-1","tevu_tenant":"tenant-7"})";
  // Rows follow the order of the calls above. An empty key_header means that the key belongs in
  // the query, so neither platform header may appear.
  const Want want[] = {
      {"/v1/sessions", R"({"projectId":"proj-1",)" + tags + "}", "X-BB-API-Key"},
      {"/v1/sessions",
       R"({"keepAlive":true,"projectId":"proj-1","region":"eu-1","timeout":60,)" + tags + "}",
       "X-BB-API-Key"},
      {"/v1/sessions", R"({"projectId":"proj-1","region":"us-east","timeout":90000,)" + tags + "}",
       "steel-api-key"},
      {"/session?token=bb-secret-key%2B%2F%3D", "{}", ""},
      {"/session?token=bb-secret-key%2B%2F%3D", R"({"ttl":5000})", ""},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].body, want[i].body);
    EXPECT_EQ(HeaderOf(seen[i], "Content-Type"), "application/json");
    // Checks both header names on each request, so a key sent under the other platform's header is
    // caught as well.
    for (const std::string name : {"X-BB-API-Key", "steel-api-key"}) {
      if (name == want[i].key_header) {
        EXPECT_EQ(HeaderOf(seen[i], name), kKey);
      } else {
        EXPECT_FALSE(HasHeader(seen[i], name)) << name;
      }
    }
    EXPECT_FALSE(HasHeader(seen[i], "Idempotency-Key"));
  }
}

TEST_F(VendorTest, ReadReleaseAndListCallsAndAnswers) {
  Browserbase bb;
  Wire(bb);
  // Six replies serve six calls in order, which also shows that a 404 is not retried: a second
  // attempt would take the next call's reply.
  platform_.Script({
      {404, R"({"error":"nope"})"},  // Get: not found
      {200,
       R"({"id":"a/b","status":"TIMED_OUT","projectId":"p","expiresAt":"2026-01-01T00:00:00Z"})"},
      {200, "ok, whatever"},  // Release: any success status
      {404, "{}"},            // Release: an error
      {200, R"({"sessions":null})"},
      {404, ""},  // FindLive: none
  });
  base::Result<std::optional<Session>> gone = bb.Get(nullptr, Req(), "sess-1");
  ASSERT_TRUE(gone) << gone.error().Message();
  // A 404 is a successful call with no session in it, while the same status on a release below is
  // an error.
  EXPECT_FALSE(gone->has_value());
  base::Result<std::optional<Session>> got = bb.Get(nullptr, Req(), "a/b");
  ASSERT_TRUE(got && got->has_value());
  // The platform's "TIMED_OUT" is mapped to the completed status.
  EXPECT_EQ((*got)->status, Status::kCompleted);
  EXPECT_EQ((*got)->expires_at, "2026-01-01T00:00:00Z");
  base::Result<bool> released = bb.Release(nullptr, Req(), "s-1.~_");
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  base::Result<bool> refused = bb.Release(nullptr, Req(), "s-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrProviderRefused()));
  // The status is 200, but a null list cannot be decoded, and that must not pass for "no live
  // session".
  base::Result<std::optional<Session>> unreadable = bb.FindLive(nullptr, Req());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::Is(unreadable.error(), ErrProviderRefused()));
  base::Result<std::optional<Session>> none = bb.FindLive(nullptr, Req());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  std::vector<FakePlatform::Seen> seen = platform_.Seen_();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /v1/sessions/sess-1");
  // The slash in the id is escaped, so it stays one path segment; the punctuation in "s-1.~_"
  // below goes through unchanged.
  EXPECT_EQ(seen[1].target, "/v1/sessions/a%2Fb");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /v1/sessions/s-1.~_");
  EXPECT_EQ(seen[2].body, R"({"status":"REQUEST_RELEASE"})");
  EXPECT_EQ(seen[2].body.size(), 28u);
  EXPECT_EQ(seen[4].method + " " + seen[4].target, "GET /v1/sessions");
  // A request without a body carries no content type either.
  EXPECT_FALSE(HasHeader(seen[0], "Content-Type"));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(VendorTest, SteelAnswers) {
  Steel st;
  Wire(st);
  // Eight replies for six calls: the last Get meets a 500 and uses three of them, one for each
  // attempt.
  platform_.Script({
      {200,
       R"({"id":"s1","status":"live","createdAt":"2026-01-02T03:04:05.5+02:00","timeout":90000})"},
      {200, R"({"id":"s2","status":"live","createdAt":"yesterday","timeout":90000})"},
      {200, R"({"success":false})"},
      {200, ""},
      {200, "<html>"},
      {500, "down"},
      {500, "down"},
      {500, "down"},
  });
  base::Result<Session> s = st.Start(nullptr, Req(90));
  ASSERT_TRUE(s) << s.error().Message();
  // 03:04:05.5+02:00 is 01:04:05.5Z; adding 90 seconds gives 01:05:35.5Z, and the half second is
  // cut off. started_at keeps the text as it was received.
  EXPECT_EQ(s->expires_at, "2026-01-02T01:05:35Z");
  EXPECT_EQ(s->started_at, "2026-01-02T03:04:05.5+02:00");
  base::Result<std::optional<Session>> odd = st.Get(nullptr, Req(), "s2");
  ASSERT_TRUE(odd && odd->has_value());
  // An unreadable creation time leaves the end time empty, but the session itself is still
  // returned.
  EXPECT_EQ((*odd)->expires_at, "");
  base::Result<bool> not_released = st.Release(nullptr, Req(), "s1");
  // The call worked and the platform said no, so the Result holds false. The empty body in the
  // next call gives an error instead.
  ASSERT_TRUE(not_released);
  EXPECT_FALSE(*not_released);
  base::Result<bool> empty = st.Release(nullptr, Req(), "s1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "browsing: the browser provider refused: Steel's release answer could not be read");
  base::Result<std::optional<Session>> html = st.Get(nullptr, Req(), "s1");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Message(),
            "browsing: the browser provider refused: Steel's answer could not be read");
  base::Result<std::optional<Session>> down = st.Get(nullptr, Req(), "s1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrProviderRefused()));
  // The refusal keeps the retry layer's error as a second cause, so callers can still tell an
  // outage from other refusals.
  EXPECT_TRUE(base::Is(down.error(), retry::ErrUnavailable()));
  std::vector<FakePlatform::Seen> seen = platform_.Seen_();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /v1/sessions/s1/release");
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(VendorTest, BadIdsAndMissingProjectsMakeNoCall) {
  Browserbase bb;
  Wire(bb);
  Steel st;
  Wire(st);
  Browserless bl;
  Wire(bl);
  // These replies must still be unused after the checks on bad input; the three starts at the end
  // of the test take them.
  platform_.Script({{200, R"({"id":"a b"})"}, {200, R"({"id":"line\nbreak"})"}, {200, "{}"}});
  for (std::string_view id : {"", "a b", "x\ny"}) {
    EXPECT_TRUE(base::Is(bb.Get(nullptr, Req(), id).error(), ErrBadHandle()));
    EXPECT_TRUE(base::Is(st.Release(nullptr, Req(), id).error(), ErrBadHandle()));
    // The bad id is reported even though Browserless has no read; a valid id gives ErrNoRead
    // below.
    EXPECT_TRUE(base::Is(bl.Get(nullptr, Req(), id).error(), ErrBadHandle()));
  }
  base::Result<std::optional<Session>> no_read = bl.Get(nullptr, Req(), "sess-1");
  ASSERT_FALSE(no_read);
  EXPECT_TRUE(base::Is(no_read.error(), ErrNoRead()));
  Request no_project = Req();
  no_project.project_id = "  ";
  EXPECT_EQ(bb.Start(nullptr, no_project).error().Message(),
            "browsing: the browser provider refused: a browser session needs a project id, "
            "because the session must belong to an account somebody owns");
  EXPECT_TRUE(base::Is(st.Start(nullptr, no_project).error(), ErrProviderRefused()));
  // Shows that none of the calls so far reached the platform.
  EXPECT_TRUE(platform_.Seen_().empty());

  // Start answers whose id is not a handle.
  EXPECT_TRUE(base::Is(bb.Start(nullptr, Req()).error(), ErrBadHandle()));
  // The JSON escape decodes to a real line break inside the id, which is not allowed in a handle.
  EXPECT_TRUE(base::Is(bl.Start(nullptr, Req()).error(), ErrBadHandle()));
  EXPECT_TRUE(base::Is(bl.Start(nullptr, Req()).error(), ErrBadHandle()));  // blank id
}

TEST_F(VendorTest, CredentialFailuresMakeNoExchange) {
  Browserbase none;
  // Set by hand because Wire would also set a credential source. The address still points at the
  // fake, so a stray request would be recorded.
  none.base_url = platform_.Root();
  base::Result<Session> s = none.Start(nullptr, Req());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "browsing: no credential is available for this call: no credential source is wired "
            "for tenant \"tenant-7\"");

  StaticCredentials empty("", "");
  Steel st;
  Wire(st);
  st.credentials = &empty;
  EXPECT_TRUE(base::Is(st.Start(nullptr, Req()).error(), ErrNoCredential()));

  // A reference naming another tenant is refused by the binding.
  Browserless bl;
  Wire(bl);
  // The id stays empty and only the tenant differs from the request's, so the mismatch alone
  // causes the failure.
  bl.secret_ref.tenant_id = "tenant-8";
  EXPECT_TRUE(base::Is(bl.Start(nullptr, Req()).error(), ErrNoCredential()));
  EXPECT_TRUE(platform_.Seen_().empty());
}

// A source that records the references it was asked for.
class RecordingSource : public CredentialSource {
 public:
  // Stores the reference before answering, so a test can check what the client asked for and how
  // many times.
  base::Result<std::string> Resolve(const base::Context*, const types::SecretRef& ref) override {
    refs.push_back(ref);
    return std::string(kKey);
  }
  std::vector<types::SecretRef> refs;
};

TEST_F(VendorTest, TheKeyIsResolvedUnderThePlatformsDefaultReference) {
  RecordingSource source;
  Steel st;
  Wire(st);
  st.credentials = &source;
  platform_.Script({{200, R"({"id":"s1"})"}});
  ASSERT_TRUE(st.Start(nullptr, Req()));
  ASSERT_EQ(source.refs.size(), 1u);
  // No secret_ref is set on the client, so the id is the platform's prefix followed by the
  // request's project.
  EXPECT_EQ(source.refs[0].secret_ref_id, "steel/proj-1");
  EXPECT_EQ(source.refs[0].tenant_id, "tenant-7");
}

TEST_F(VendorTest, TheKeyNeverReachesAResultOrAnError) {
  Browserless bl;
  Wire(bl);
  Browserbase bb;
  Wire(bb);
  // The release uses up the three 500 replies, the first of which echoes the key in its body; the
  // 401 is left for the Get.
  platform_.Script({{500, std::string(kKey)}, {500, "x"}, {500, "x"}, {401, "denied"}});
  base::Result<bool> r = bl.Release(nullptr, Req(), "sess-1");
  ASSERT_FALSE(r);
  ExpectNoKey(r.error().Message());
  // The parameter name must be missing too, which shows that the request URL is not quoted in the
  // message.
  EXPECT_EQ(r.error().Message().find("token"), std::string::npos) << r.error().Message();
  base::Result<std::optional<Session>> g = bb.Get(nullptr, Req(), "sess-1");
  ASSERT_FALSE(g);
  ExpectNoKey(g.error().Message());

  // Through the surface provider, every text it produces.
  Browserbase bb2;
  Wire(bb2);
  SurfaceProvider p(BrowserbaseConfig(&bb2));
  ProvisioningRequest req{.tenant_id = "tenant-7",
                          .surface_id = "web-1",
                          .kind = types::ResourceKind::kBrowserProfile,
                          .provider = "browser",
                          .owner = "ops@example.com",
                          .principal = "agent-7",
                          .spec = Spec{{"project_id", "proj-1"}}};
  // No session is listed, so the first exchange is the list.
  platform_.Script(
      {{200, "[]"}, {200, R"({"id":"sess-9","status":"RUNNING","signingKey":"bb-secret-key"})"}});
  base::Result<ProvisioningPlan> plan = p.Plan(nullptr, req);
  ASSERT_TRUE(plan);
  // Apply finds no live session in the listed answer and then starts one, which takes the second
  // reply.
  base::Result<surface::Result> res = p.Apply(nullptr, *plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->provider_ref, "sess-9");
  base::Result<std::string> json = base::json::Encode(*res);
  ASSERT_TRUE(json);
  // The start answer carries a "signingKey" whose value matches the prefix check, so copying that
  // member into the result would fail here.
  ExpectNoKey(*json);
  EXPECT_EQ(json->find("signingKey"), std::string::npos);
}

// A custodied key that would end its header field and add another (or a
// whole request) is refused before any connection, for every operation that
// sends it in a header.
TEST_F(VendorTest, AKeyThatWouldAddAHeaderFieldIsNeverSent) {
  // Records raw connections and bytes instead of parsing HTTP, so even a malformed or partial
  // request would be noticed.
  http::testing::RecordingListener rail;
  // Covers a carriage return and a line feed, alone and together, a whole second request, and a
  // NUL byte. The last key gives its length, nine characters plus the NUL and "X", because a plain
  // literal would end at the NUL.
  const std::string keys[] = {
      "st-s3cret\r\nX-Injected: 1",
      "st-s3cret\nX-Injected: 1",
      "st-s3cret\r",
      "st-s3cret\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("st-s3cret\0X", 11),
  };
  for (const std::string& key : keys) {
    StaticCredentials creds(key, "tenant-7");
    Steel st;
    // Wired by hand so that the clients point at the listener and use this key; only the fixture's
    // doer is shared.
    st.base_url = rail.Url("");
    st.credentials = &creds;
    st.doer = doer_.get();
    Browserbase bb;
    bb.base_url = rail.Url("");
    bb.credentials = &creds;
    bb.doer = doer_.get();
    // The field is the header name as the error message quotes it, with its own capitals, not as
    // the client spells it.
    struct Op {
      std::string name, field;
      std::function<std::optional<base::Error>()> run;
    };
    // Generic because the operations return different Result types; success becomes nullopt, which
    // the loop treats as a failure.
    auto err_of = [](const auto& r) -> std::optional<base::Error> {
      if (r) return std::nullopt;
      return r.error();
    };
    const Op ops[] = {
        {"Steel::Start", "\"Steel-Api-Key\"", [&] { return err_of(st.Start(nullptr, Req())); }},
        {"Steel::Get", "\"Steel-Api-Key\"", [&] { return err_of(st.Get(nullptr, Req(), "s-1")); }},
        {"Steel::Release", "\"Steel-Api-Key\"",
         [&] { return err_of(st.Release(nullptr, Req(), "s-1")); }},
        {"Browserbase::Start", "\"X-Bb-Api-Key\"",
         [&] { return err_of(bb.Start(nullptr, Req())); }},
    };
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name + " " + ::testing::PrintToString(key));
      std::optional<base::Error> err = op.run();
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(*err, ErrProviderRefused()));
      EXPECT_TRUE(base::Is(*err, http::ErrInvalidHeader()));
      EXPECT_NE(err->Message().find("invalid header field value for " + op.field),
                std::string::npos)
          << err->Message();
      // This fragment is in each of the keys, so one search proves that the message does not quote
      // the value.
      EXPECT_EQ(err->Message().find("s3cret"), std::string::npos) << err->Message();
      // Zero means that no answer came, which fits a request refused before it was sent.
      EXPECT_EQ(base::As<ExchangeAnswer>(*err)->status, 0);
    }
  }
  // Checked once after all keys and operations, so a single connection from any of them would fail
  // the test.
  http::testing::RecordingListener::Seen seen = rail.Settle();
  EXPECT_EQ(seen.connections, 0);
  EXPECT_EQ(seen.bytes, "");
}

}  // namespace
}  // namespace tevu::surface::browsing
