/*
 * Exercises Client::Do, NewRequest and ReadAll, first against an in-memory transport and then
 * against real sockets. ScriptedTransport plays back a list of answers and keeps a copy of what it
 * was sent, so the redirect tests can check both the final result and the requests that led to it.
 * The header tests put a CurlTransport in front of a RecordingListener and compare the bytes that
 * reached the wire. Error messages are compared as text, so their wording is part of what is
 * pinned here.
 */
#include "internal/base/http/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/recording_listener.h"

namespace tevu::base::http {
namespace {

// Answers each request from a script and records what it was sent.
class ScriptedTransport : public Transport {
 public:
  // An empty location means the answer carries no Location field, so it is final whatever its
  // status.
  struct Answer {
    int status;
    std::string location;
  };
  explicit ScriptedTransport(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  // Holds the lock for the whole call, so that recording a request and taking its answer stay
  // paired: sent[i] is the request that got answers_[i].
  Result<Response> RoundTrip(const Request& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent.push_back(r);
    // Past the end of the script a request gets a plain 200, so a client that sends too many still
    // returns and the count of sent shows it.
    Answer a = next_ < answers_.size() ? answers_[next_++] : Answer{200, ""};
    Response resp;
    resp.status = a.status;
    if (!a.location.empty()) resp.header.Set("Location", a.location);
    resp.body = std::make_unique<StringBody>("body");
    return resp;
  }

  // Read by the tests without mu_, so only after Do has returned.
  std::vector<Request> sent;

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

// Builds a POST with a credential, a content type and a body, so that a redirect test can see
// which of the three survive a hop.
Request Post(std::string_view url) {
  Result<Request> r = NewRequest("POST", url, "payload");
  EXPECT_TRUE(r);
  r->header.Set("Authorization", "Bearer t");
  r->header.Set("Content-Type", "application/json");
  return *r;
}

TEST(ClientTest, ARedirectIsTheFinalResponseUnlessFollowingIsAsked) {
  // The second request, had one been made, would show up in sent; the count of one proves the
  // Location was left alone.
  ScriptedTransport t({{302, "https://elsewhere.example/steal"}});
  Client client(t);
  Result<Response> resp = client.Do(Post("https://api.example/v1"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(t.sent.size(), 1u);
}

TEST(ClientTest, FollowedRedirectsRewriteMethodAndDropCredentialsOffHost) {
  // Three requests come of this: the POST to /v1, a hop within api.example, and a hop to
  // other.example. The relative "/v2" also checks that a Location is resolved against the URL just
  // requested.
  ScriptedTransport t({{307, "/v2"}, {302, "https://other.example/v3"}, {200, ""}});
  Client client(t, {.follow_redirects = true});
  Result<Response> resp = client.Do(Post("https://api.example/v1"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(t.sent.size(), 3u);
  // 307 keeps the method and body on the same host, credentials included.
  EXPECT_EQ(t.sent[1].method, "POST");
  EXPECT_EQ(t.sent[1].url.String(), "https://api.example/v2");
  EXPECT_EQ(t.sent[1].body, "payload");
  EXPECT_EQ(t.sent[1].header.Get("Authorization"), "Bearer t");
  // 302 after a POST becomes a GET without body; another host gets no credential.
  EXPECT_EQ(t.sent[2].method, "GET");
  EXPECT_EQ(t.sent[2].body, "");
  EXPECT_FALSE(t.sent[2].header.Has("Authorization"));
  // Content-Type described the body, so it goes when the body does.
  EXPECT_FALSE(t.sent[2].header.Has("Content-Type"));
}

TEST(ClientTest, RedirectLimitAndCheckEndTheExchange) {
  // With a limit of 2 the requests are /, /a and /b. The answer to /b asks for a third hop, to /c,
  // which is refused, so the message names /c although it was never requested.
  ScriptedTransport loop({{301, "/a"}, {301, "/b"}, {301, "/c"}});
  Client limited(loop, {.follow_redirects = true, .max_redirects = 2});
  Result<Response> r = limited.Do(*NewRequest("GET", "http://x.example/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"http://x.example/c\": stopped after 2 redirects");

  // The check runs before the hop is sent: the failure carries the URL of the refused request, and
  // the transport has seen only the first one.
  ScriptedTransport once({{308, "http://evil.example/"}});
  Client checked(
      once, {.follow_redirects = true,
             .check_redirect = [](const Request& next, std::span<const Request>) {
               return next.url.host == "x.example" ? Ok() : Result<void>(Error::New("off host"));
             }});
  Result<Response> c = checked.Do(*NewRequest("GET", "http://x.example/"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "Get \"http://evil.example/\": off host");
  EXPECT_EQ(once.sent.size(), 1u);
}

TEST(ClientTest, NewRequestRefusesBadMethodsAndUrls) {
  Result<Request> m = NewRequest("GE T", "http://x/");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "net/http: invalid method \"GE T\"");
  // An IPv6 host needs its closing bracket, so this URL fails in parsing.
  EXPECT_FALSE(NewRequest("GET", "http://[::1"));
  ScriptedTransport t({});
  // An ftp URL gets through NewRequest; it is Do that refuses the scheme, before the transport is
  // called.
  Result<Response> r = Client(t).Do(*NewRequest("GET", "ftp://x/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(t.sent.empty());
}

// The ways a header can carry a second field or a second request: each
// names the field the error must show; the value's secret must not appear.
struct InjectionCase {
  // The shown text is the name as the message quotes it, with control bytes escaped: a carriage
  // return reads \r and a zero byte reads \x00.
  std::string name, value, shown;
};
// The first six rows spoil the value and the last five the name. Rows with a zero byte give the
// length explicitly (6 + 1 + 4 = 11, and 5), because a string built from a bare literal would end
// at that byte and the case would test nothing.
const InjectionCase kInjections[] = {
    {"X-Api-Key", "s3cret\r", "\"X-Api-Key\""},
    {"X-Api-Key", "s3cret\nX-Injected: 1", "\"X-Api-Key\""},
    {"Authorization", "Bearer s3cret\r\nX-Injected: 1", "\"Authorization\""},
    {"X-Api-Key", "s3cret\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", "\"X-Api-Key\""},
    {"X-Api-Key", std::string("s3cret\0tail", 11), "\"X-Api-Key\""},
    {"X-Api-Key", "s3cret\x7f", "\"X-Api-Key\""},
    {"X-A\rB", "s3cret", "\"X-A\\rB\""},
    {"X-A\nB", "s3cret", "\"X-A\\nB\""},
    {"X-A\r\nX-Injected", "s3cret", "\"X-A\\r\\nX-Injected\""},
    {std::string("X-A\0B", 5), "s3cret", "\"X-A\\x00B\""},
    {"X-A: 1\r\nAuthorization", "s3cret", "\"X-A: 1\\r\\nAuthorization\""},
};

TEST(ClientTest, RefusesInjectedHeadersBeforeAnyConnection) {
  testing::RecordingListener rail;
  auto transport = CurlTransport::New({});
  ASSERT_TRUE(transport);
  Client client(**transport);
  for (const InjectionCase& c : kInjections) {
    SCOPED_TRACE(::testing::PrintToString(c.name) + " " + ::testing::PrintToString(c.value));
    Result<Request> req = NewRequest("GET", rail.Url("/v1/x"));
    ASSERT_TRUE(req);
    req->header.Set("Accept", "application/json");
    req->header.Set(c.name, c.value);
    // Keeps the test from hanging should a request be sent after all.
    req->deadline = Deadline(Duration::kSecond * 30);
    bool connected = false;
    req->on_connection = [&connected](const ConnectionInfo&) { connected = true; };

    // Runs each case through the client and then straight through the transport, since both
    // validate headers on their own and must give the same message.
    for (bool direct : {false, true}) {
      Result<Response> resp = direct ? (*transport)->RoundTrip(*req) : client.Do(*req);
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), ErrInvalidHeader()));
      const std::string msg = resp.error().Message();
      EXPECT_TRUE(
          msg.starts_with("Get \"" + rail.Url("/v1/x") + "\": net/http: invalid header field"))
          << msg;
      EXPECT_NE(msg.find(c.shown), std::string::npos) << msg;
      EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    }
    EXPECT_FALSE(connected);
  }
  // Taken after the loop, so the zero counts cover all eleven cases, each tried two ways.
  testing::RecordingListener::Seen seen = rail.Settle();
  EXPECT_EQ(seen.connections, 0);
  EXPECT_EQ(seen.bytes, "");
}

TEST(ClientTest, TabsAndObsTextInValuesGoOutAsGiven) {
  testing::RecordingListener rail;
  auto transport = CurlTransport::New({});
  ASSERT_TRUE(transport);
  Result<Request> req = NewRequest("GET", rail.Url("/v1/x"));
  ASSERT_TRUE(req);
  req->header.Set("X-Tab", "a\tb");
  // The first pair of high bytes is valid UTF-8 and the last two bytes are not; both must pass
  // unchanged.
  req->header.Set("X-Obs", "caf\xc3\xa9 \x80\xff");
  req->deadline = Deadline(Duration::kSecond * 30);
  Result<Response> resp = Client(**transport).Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 204);
  resp->body->Close();
  testing::RecordingListener::Seen seen = rail.Settle();
  EXPECT_EQ(seen.connections, 1);
  // The line breaks on both sides pin the whole field, so extra or trimmed bytes would fail the
  // match.
  EXPECT_NE(seen.bytes.find("\r\nX-Tab: a\tb\r\n"), std::string::npos) << seen.bytes;
  EXPECT_NE(seen.bytes.find("\r\nX-Obs: caf\xc3\xa9 \x80\xff\r\n"), std::string::npos)
      << seen.bytes;
}

TEST(ClientTest, ReadAllIsBounded) {
  // A body exactly as long as the limit passes, and one byte more fails: 5 of 5 is accepted, 6 of
  // 5 is not.
  StringBody exact("12345");
  EXPECT_EQ(*ReadAll(exact, 5), "12345");
  StringBody over("123456");
  Result<std::string> r = ReadAll(over, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge()));
  StringBody closed("x");
  closed.Close();
  EXPECT_TRUE(Is(ReadAll(closed, 5).error(), ErrBodyClosed()));
}

}  // namespace
}  // namespace tevu::base::http
