#include "internal/base/http/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tevu::base::http {
namespace {

// Answers each request from a script and records what it was sent.
class ScriptedTransport : public Transport {
 public:
  struct Answer {
    int status;
    std::string location;
  };
  explicit ScriptedTransport(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  Result<Response> RoundTrip(const Request& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent.push_back(r);
    Answer a = next_ < answers_.size() ? answers_[next_++] : Answer{200, ""};
    Response resp;
    resp.status = a.status;
    if (!a.location.empty()) resp.header.Set("Location", a.location);
    resp.body = std::make_unique<StringBody>("body");
    return resp;
  }

  std::vector<Request> sent;

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

Request Post(std::string_view url) {
  Result<Request> r = NewRequest("POST", url, "payload");
  EXPECT_TRUE(r);
  r->header.Set("Authorization", "Bearer t");
  r->header.Set("Content-Type", "application/json");
  return *r;
}

TEST(ClientTest, ARedirectIsTheFinalResponseUnlessFollowingIsAsked) {
  ScriptedTransport t({{302, "https://elsewhere.example/steal"}});
  Client client(t);
  Result<Response> resp = client.Do(Post("https://api.example/v1"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(t.sent.size(), 1u);
}

TEST(ClientTest, FollowedRedirectsRewriteMethodAndDropCredentialsOffHost) {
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
  EXPECT_FALSE(t.sent[2].header.Has("Content-Type"));
}

TEST(ClientTest, RedirectLimitAndCheckEndTheExchange) {
  ScriptedTransport loop({{301, "/a"}, {301, "/b"}, {301, "/c"}});
  Client limited(loop, {.follow_redirects = true, .max_redirects = 2});
  Result<Response> r = limited.Do(*NewRequest("GET", "http://x.example/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"http://x.example/c\": stopped after 2 redirects");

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
  EXPECT_FALSE(NewRequest("GET", "http://[::1"));
  ScriptedTransport t({});
  Result<Response> r = Client(t).Do(*NewRequest("GET", "ftp://x/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(t.sent.empty());
}

TEST(ClientTest, ReadAllIsBounded) {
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
