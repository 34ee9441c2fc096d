/*
 * Checks the retry rules at two levels. The DoerTest cases put a scripted transport under a real
 * http::Client and mostly swap the timer for a recorder, so attempts, waits and messages can be
 * compared exactly without delay. The DoerSocketTest cases send through libcurl to loopback
 * servers, for what a script cannot show: redirects, the body cap, refused connections, stalls and
 * refused headers. Transport, client and recorder are locals declared before the Doer that uses
 * them, because the Doer keeps references to them.
 */
#include "internal/surface/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http/curl_transport.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/http/testing/recording_listener.h"
#include "internal/base/text/format.h"

namespace tevu::surface::retry {
namespace {

namespace http = base::http;
using base::Duration;
using base::Error;

constexpr Duration kMs = Duration::kMillisecond;
constexpr Duration kS = Duration::kSecond;

// Answers from a script and records each request it was sent.
class ScriptedTransport : public http::Transport {
 public:
  // The field order lets a case be written briefly: {503} is a bare status, {429, "2"} adds a
  // Retry-After, and {200, "", "ok"} skips it to give a body.
  struct Answer {
    int status = 200;
    std::string retry_after;  // the Retry-After value; none when empty
    std::string body;
    std::optional<Error> failure;  // sent instead of an answer
  };
  explicit ScriptedTransport(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  base::Result<http::Response> RoundTrip(const http::Request& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the failure check, so an attempt that ends in an error is counted too.
    sent.push_back(r);
    // Past the end of the script the answer is an empty 200. An attempt too many therefore shows
    // up as a wrong count or status, not as a crash.
    Answer a = next_ < answers_.size() ? answers_[next_++] : Answer{};
    if (a.failure) return *a.failure;
    http::Response resp;
    resp.status = a.status;
    if (!a.retry_after.empty()) resp.header.Set("Retry-After", a.retry_after);
    // Each response gets its own body object, since reading uses it up.
    resp.body = std::make_unique<http::StringBody>(a.body);
    return resp;
  }

  // Read by the tests without the lock, which is fine once Do has returned, as Do sends on the
  // calling thread.
  std::vector<http::Request> sent;

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

// A Sleep that records what it was asked and returns at once.
struct RecordingSleep {
  std::vector<Duration> asked;
  // The function captures `this`, so the recorder must stay in place for as long as a Doer may
  // call it.
  SleepFunc Func() {
    return [this](const base::Context*, Duration d) -> base::Result<void> {
      asked.push_back(d);
      return {};
    };
  }
};

http::Header With(std::string_view name, std::string value) {
  http::Header h;
  h.Set(name, std::move(value));
  return h;
}

// Runs each script through a Doer with default limits: three attempts, 200ms first wait, 30s cap
// on Retry-After. A case fixes the status, the attempt count, the waits and which of the two
// errors comes out.
TEST(DoerTest, RetriesOnlyWhatCannotBePerformedTwice) {
  using A = ScriptedTransport::Answer;
  struct Case {
    std::string name;
    std::string method;
    http::Header header;
    std::vector<A> answers;
    int want_status;
    int want_attempts;
    std::vector<Duration> want_waited;
    // Points at the shared object returned by ErrUnavailable or ErrBadResponse, so the loop can
    // tell them apart by address.
    const Error* want_err;  // null: success
    // Empty leaves the text unchecked.
    std::string want_message;
  };
  const std::string url = "https://api.example.com/v1/x";
  // The Retry-After rows cover each way through the parser. "120" is cut to 30s and "0" waits
  // nothing, while "-5", "1.5" and a date fall back to 200ms. The largest int64 still parses and
  // gives the cap, but one more overflows and gives the fallback.
  const Case cases[] = {
      {"503 503 200",
       "GET",
       {},
       {{503}, {503}, {200, "", "ok"}},
       200,
       3,
       {200 * kMs, 400 * kMs},
       nullptr,
       ""},
      {"three 503",
       "GET",
       {},
       {{503}, {503}, {503, "", "third"}},
       503,
       3,
       {200 * kMs, 400 * kMs},
       &ErrUnavailable(),
       "retry: the provider is unavailable: GET https://api.example.com/v1/x: the provider "
       "answered 503 after 3 attempts"},
      {"POST without key",
       "POST",
       {},
       {{503}, {200}},
       503,
       1,
       {},
       &ErrUnavailable(),
       "retry: the provider is unavailable: POST https://api.example.com/v1/x: the provider "
       "answered 503 after 1 attempts"},
      {"POST with key",
       "POST",
       With("idempotency-key", "k1"),
       {{503}, {200}},
       200,
       2,
       {200 * kMs},
       nullptr,
       ""},
      {"POST with blank key",
       "POST",
       With("Idempotency-Key", "  "),
       {{503}, {200}},
       503,
       1,
       {},
       &ErrUnavailable(),
       ""},
      {"DELETE", "DELETE", {}, {{503}, {200}}, 503, 1, {}, &ErrUnavailable(), ""},
      {"PATCH", "PATCH", {}, {{503}, {200}}, 503, 1, {}, &ErrUnavailable(), ""},
      {"lower-case get", "get", {}, {{500}, {204}}, 204, 2, {200 * kMs}, nullptr, ""},
      {"Retry-After 2 then none",
       "GET",
       {},
       {{429, "2"}, {429}, {200}},
       200,
       3,
       {2 * kS, 400 * kMs},
       nullptr,
       ""},
      {"Retry-After 120", "GET", {}, {{429, "120"}, {200}}, 200, 2, {30 * kS}, nullptr, ""},
      {"Retry-After 0", "GET", {}, {{429, "0"}, {200}}, 200, 2, {Duration()}, nullptr, ""},
      {"Retry-After -5", "GET", {}, {{408, "-5"}, {200}}, 200, 2, {200 * kMs}, nullptr, ""},
      {"Retry-After 1.5", "GET", {}, {{429, "1.5"}, {200}}, 200, 2, {200 * kMs}, nullptr, ""},
      {"Retry-After date",
       "GET",
       {},
       {{429, "Wed, 21 Oct 2015 07:28:00 GMT"}, {200}},
       200,
       2,
       {200 * kMs},
       nullptr,
       ""},
      {"Retry-After largest int64",
       "GET",
       {},
       {{429, "9223372036854775807"}, {200}},
       200,
       2,
       {30 * kS},
       nullptr,
       ""},
      {"Retry-After past int64",
       "GET",
       {},
       {{429, "9223372036854775808"}, {200}},
       200,
       2,
       {200 * kMs},
       nullptr,
       ""},
      {"throttled at the end",
       "GET",
       {},
       {{429}, {429}, {429, " 10 "}},
       429,
       3,
       {200 * kMs, 400 * kMs},
       &ErrUnavailable(),
       "retry: the provider is unavailable: GET https://api.example.com/v1/x: still throttled "
       "(429) after 3 attempts; the provider asked to be retried after Retry-After: 10 (policy "
       "cap 30s)"},
      {"throttled without header",
       "POST",
       {},
       {{429}},
       429,
       1,
       {},
       &ErrUnavailable(),
       "retry: the provider is unavailable: POST https://api.example.com/v1/x: still throttled "
       "(429) after 1 attempts; the provider asked to be retried after no Retry-After header, "
       "and the policy cap is 30s"},
      {"404",
       "GET",
       {},
       {{404, "", "{\"error\":\"gone\"}"}},
       404,
       1,
       {},
       &ErrBadResponse(),
       "retry: the provider answered with an error status: GET https://api.example.com/v1/x "
       "answered 404"},
      {"302", "GET", {}, {{302}}, 302, 1, {}, &ErrBadResponse(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t(c.answers);
    http::Client client(t);
    RecordingSleep sleep;
    Doer doer = New({.client = &client, .sleep = sleep.Func()});
    // The null context stands for a call without cancellation. Only the exact method "POST" gets a
    // body here.
    Answer a = doer.Do(nullptr, c.method, url, c.header, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.result.status_code, c.want_status);
    EXPECT_EQ(a.result.attempts, c.want_attempts);
    EXPECT_EQ(a.result.waited, c.want_waited);
    // The result's list must agree with what the sleep function was really asked.
    EXPECT_EQ(sleep.asked, c.want_waited);
    EXPECT_EQ(t.sent.size(), static_cast<size_t>(c.want_attempts));
    // The body must come from the last answer used: "three 503" takes three attempts, so
    // answers[2] and its "third" are expected.
    EXPECT_EQ(a.result.body, c.answers[c.want_attempts - 1].body);
    if (c.want_err == nullptr) {
      EXPECT_FALSE(a.error) << a.error->Message();
      // A success has no error to look into, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(base::Is(*a.error, *c.want_err));
    // A failure must match one of the two errors and not the other, because callers choose by it
    // whether to read the body.
    const Error& other = c.want_err == &ErrUnavailable() ? ErrBadResponse() : ErrUnavailable();
    EXPECT_FALSE(base::Is(*a.error, other));
    if (!c.want_message.empty()) {
      EXPECT_EQ(a.error->Message(), c.want_message);
    }
  }
}

TEST(DoerTest, ZeroOptionsTakeTheDefaults) {
  // The script can stay empty, as only the accessors are used and nothing is sent.
  ScriptedTransport t({});
  http::Client client(t);
  Doer doer = New({.client = &client});
  EXPECT_EQ(doer.max_attempts(), 3);
  EXPECT_EQ(doer.base_delay(), 200 * kMs);
  EXPECT_EQ(doer.max_delay(), 5 * kS);
  EXPECT_EQ(doer.max_retry_after(), 30 * kS);
  // Negative values count as unset, just like zero.
  Doer negative = New({.client = &client, .max_attempts = -1, .base_delay = -kS});
  EXPECT_EQ(negative.max_attempts(), 3);
  EXPECT_EQ(negative.base_delay(), 200 * kMs);
}

TEST(DoerTest, DelaysDoubleUpToTheCap) {
  struct Case {
    std::string name;
    Options options;
    std::vector<Duration> want;
  };
  // The options are built as whole values before they go into their cases:
  // g++ 12 at -O3 wrongly reports the std::function of a nested aggregate that
  // inner braces initialise in place as maybe used uninitialized.
  Case cases[] = {
      {"defaults over eight attempts",
       Options{.max_attempts = 8},
       {200 * kMs, 400 * kMs, 800 * kMs, 1600 * kMs, 3200 * kMs, 5 * kS, 5 * kS}},
      {"base above max",
       Options{.max_attempts = 4, .base_delay = 7 * kS},
       {7 * kS, 5 * kS, 5 * kS}},
      {"one attempt", Options{.max_attempts = 1}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten failures outlast the longest case of eight attempts, so the script's default 200 is not
    // reached.
    ScriptedTransport t(std::vector<ScriptedTransport::Answer>(10, {503}));
    http::Client client(t);
    RecordingSleep sleep;
    // Filled in per round, because the client and recorder exist only inside the loop body.
    c.options.client = &client;
    c.options.sleep = sleep.Func();
    Answer a = New(c.options).Do(nullptr, "GET", "http://h/x", {}, "");
    EXPECT_EQ(a.result.waited, c.want);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.result.attempts, c.options.max_attempts);
  }
}

TEST(DoerTest, SendsTheCallersHeadersAndBodyOnEveryAttempt) {
  // Two failures before the success give three sent requests to compare.
  ScriptedTransport t({{503}, {503}, {200}});
  http::Client client(t);
  RecordingSleep sleep;
  Doer doer = New({.client = &client, .sleep = sleep.Func()});
  http::Header h;
  // Added in lower case and looked up as "X-Multi" below, so the check also relies on header names
  // matching without regard to case.
  h.Add("x-multi", "a");
  h.Add("x-multi", "b");
  Answer a = doer.Do(nullptr, "PUT", "http://h/x", h, "payload");
  ASSERT_FALSE(a.error);
  ASSERT_EQ(t.sent.size(), 3u);
  for (const http::Request& r : t.sent) {
    EXPECT_EQ(r.body, "payload");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    ASSERT_NE(r.header.Values("X-Multi"), nullptr);
    // Exactly two values in order: a header carried over from one attempt to the next would show
    // as extra entries.
    EXPECT_EQ(*r.header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(h.Get("Content-Type"), "");  // the caller's map is untouched

  ScriptedTransport t2(std::vector<ScriptedTransport::Answer>{{200}});
  http::Client client2(t2);
  // The first answer is a 200, so the default timer is not used and no recorder is needed.
  New({.client = &client2})
      .Do(nullptr, "POST", "http://h/x", With("Content-Type", "text/csv"), "a,b");
  // The caller's type is kept, not replaced by or joined with the JSON default.
  EXPECT_EQ(t2.sent[0].header.Get("Content-Type"), "text/csv");
  ScriptedTransport t3(std::vector<ScriptedTransport::Answer>{{200}});
  http::Client client3(t3);
  New({.client = &client3}).Do(nullptr, "GET", "http://h/x", {}, "");
  EXPECT_EQ(t3.sent[0].body, "");
  // Without a body there is nothing to label, so the default type is not added.
  EXPECT_FALSE(t3.sent[0].header.Has("Content-Type"));
}

// Sets failures known to come before sending against one that may come after. The first kind is
// repeated for any method, the second only where ReplaySafe agrees.
TEST(DoerTest, TransportFailuresRetryOnlyWhenTheRequestNeverLeft) {
  // What counts is the wrapped ErrDial; the message text plays no part in the decision.
  Error dial = Error::Wrap("dial tcp 10.0.0.1:443: connection refused", {http::ErrDial()});
  Error lookup = Error::Wrap("lookup h: no such host", {http::ErrResolve()});
  // Wraps neither ErrDial nor ErrResolve, so it has to be treated as if the request may have
  // arrived.
  Error reset = Error::New("connection reset by peer");
  struct Case {
    std::string name;
    std::string method;
    Error failure;
    int want_attempts;
  };
  const Case cases[] = {
      {"refused POST", "POST", dial, 3},
      {"unresolved DELETE", "DELETE", lookup, 3},
      {"reset POST", "POST", reset, 1},
      {"reset GET", "GET", reset, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedTransport::Answer> answers(3);
    // Every attempt fails alike, so a repeated case runs to the limit of three and ends with an
    // error.
    for (auto& a : answers) a.failure = c.failure;
    ScriptedTransport t(answers);
    http::Client client(t);
    RecordingSleep sleep;
    Answer a = New({.client = &client, .sleep = sleep.Func()})
                   .Do(nullptr, c.method, "http://h/x", {}, "{}");
    EXPECT_EQ(a.result.attempts, c.want_attempts);
    // No answer was read on any attempt, which leaves the status at its initial zero.
    EXPECT_EQ(a.result.status_code, 0);
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(base::Is(*a.error, ErrUnavailable()));
    // The original failure must still be found after the URL error around it has been rewritten
    // and wrapped.
    EXPECT_TRUE(base::Is(*a.error, c.failure));
  }
}

// A request that fails to build would fail the same way again, so the call ends at attempt 1 even
// for a GET, which could otherwise be repeated.
TEST(DoerTest, ARequestThatCannotBeBuiltIsTriedOnce) {
  ScriptedTransport t({});
  http::Client client(t);
  // The first URL carries a control byte: the \x7f escape stops at '?', which is not a hex digit.
  // The second has no scheme before its colon. Both hold a query value that must stay out of the
  // message.
  for (std::string_view url : {"http://h/x\x7f?key=secret", "::not a url?key=secret"}) {
    Answer a = New({.client = &client}).Do(nullptr, "GET", url, {}, "");
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(base::Is(*a.error, ErrUnavailable()));
    EXPECT_EQ(a.result.attempts, 1);
    EXPECT_EQ(a.error->Message().find("secret"), std::string::npos) << a.error->Message();
  }
  // The space makes the method an invalid token, so this one fails on the method with a good URL.
  Answer bad_method = New({.client = &client}).Do(nullptr, "GE T", "http://h/x", {}, "");
  ASSERT_TRUE(bad_method.error);
  EXPECT_TRUE(base::Is(*bad_method.error, ErrUnavailable()));
  // Covers all three calls: none of them reached the transport.
  EXPECT_TRUE(t.sent.empty());
}

// The context has ended before Do starts, yet the first attempt is still answered with the
// scripted 503. The end is noticed in the wait that follows, which replaces the 503 as the
// reported error.
TEST(DoerTest, AContextEndedInAWaitEndsTheCall) {
  ScriptedTransport t({{503}, {200}});
  http::Client client(t);
  base::CancelContext ctx;
  ctx.Cancel();
  // The default timer, so the context is what ends the wait.
  Answer a = New({.client = &client, .base_delay = 60 * kS}).Do(&ctx, "GET", "http://h/x", {}, "");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrUnavailable()));
  // The context's own error stays reachable beneath ErrUnavailable, so a caller can tell a
  // cancelled call from a failing provider.
  EXPECT_TRUE(base::Is(*a.error, base::ErrCanceled()));
  EXPECT_EQ(a.error->Message(),
            "retry: the provider is unavailable: waiting 1m0s before the next attempt: context "
            "canceled");
  // The 60s wait was broken off, so it is not listed as waited.
  EXPECT_TRUE(a.result.waited.empty());
  // The answer read before the wait is kept in the result even though the call failed.
  EXPECT_EQ(a.result.status_code, 503);
}

TEST(RedactURLTest, DropsUserQueryAndFragment) {
  // Host, port and path remain, which is enough to tell which endpoint a message is about.
  EXPECT_EQ(RedactURL("https://user:pw@api.example.com:8443/v1/s?token=k#frag"),
            "https://api.example.com:8443/v1/s");
  EXPECT_EQ(RedactURL("https://api.example.com"), "https://api.example.com");
  // A mailto address has no authority part, so its '@' does not mark user information and the
  // address stays; only the query goes.
  EXPECT_EQ(RedactURL("mailto:ops@example.com?subject=k"), "mailto:ops@example.com");
  // The port is not a number, so the URL does not parse and none of it is shown.
  EXPECT_EQ(RedactURL("http://[::1]:namedport"), "[unparseable url]");
}

// Over real sockets, through libcurl.
class DoerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = http::CurlTransport::New({});
    // A fatal failure in SetUp keeps the test body from running with a null transport.
    ASSERT_TRUE(t);
    transport_ = std::move(*t);
  }
  // Owned by the fixture, so it outlives the clients and Doers that the test bodies build on it.
  std::unique_ptr<http::CurlTransport> transport_;
};

TEST_F(DoerSocketTest, ARedirectIsNeverFollowed) {
  http::testing::LoopbackServer rail;
  // Atomic because the handler counts on a server thread while the test reads on its own.
  std::atomic<int> target_hits{0};
  rail.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
  });
  rail.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  rail.Start();
  // A client that asks for redirects is copied without that policy.
  http::Client client(*transport_, {.follow_redirects = true});
  Answer a = New({.client = &client}).Do(nullptr, "GET", rail.Url("/from"), {}, "");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrBadResponse()));
  // The 302 itself is the final answer, and the caller sees it as ErrBadResponse.
  EXPECT_EQ(a.result.status_code, 302);
  // The target lives on the same server and would have counted a followed redirect.
  EXPECT_EQ(target_hits.load(), 0);
  // New changed its own copy of the options, so the caller's client still follows redirects.
  EXPECT_TRUE(client.options().follow_redirects);
}

TEST_F(DoerSocketTest, ALongAnswerIsCutAtOneMebibyte) {
  http::testing::LoopbackServer rail;
  rail.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // 3 << 20 is 3145728 bytes, three times the cap.
    res.set_content(std::string(3 << 20, 'z'), "application/octet-stream");
  });
  rail.Start();
  http::Client client(*transport_);
  Answer a = New({.client = &client}).Do(nullptr, "GET", rail.Url("/big"), {}, "");
  // A cut body still counts as a success, and nothing in the result marks it as shortened.
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.result.status_code, 200);
  EXPECT_EQ(a.result.body.size(), 1048576u);
}

TEST_F(DoerSocketTest, ARefusedConnectionIsRetriedForAKeylessPost) {
  int port;
  {
    // Started only to be given a free port. The server is destroyed at the closing brace, so
    // connecting to that port afterwards is refused.
    http::testing::LoopbackServer closed;
    closed.Start();
    port = closed.port();
  }
  http::Client client(*transport_);
  RecordingSleep sleep;
  // Puts something to hide in each part that RedactURL drops: user information, query and
  // fragment.
  std::string url = base::text::Sprintf("http://u:pw@127.0.0.1:%d/v1/s?token=secret#f", port);
  Answer a = New({.client = &client, .sleep = sleep.Func()}).Do(nullptr, "POST", url, {}, "{}");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrUnavailable()));
  EXPECT_TRUE(base::Is(*a.error, http::ErrDial()));
  // All three attempts are used although the POST has no key, because a refused connection means
  // no request was sent.
  EXPECT_EQ(a.result.attempts, 3);
  for (std::string_view leak : {"secret", "pw", "token", "#f"}) {
    EXPECT_EQ(a.error->Message().find(leak), std::string::npos) << a.error->Message();
  }
  // The redacted address must still be there, so that dropping the whole URL would not pass.
  EXPECT_NE(a.error->Message().find(base::text::Sprintf("http://127.0.0.1:%d/v1/s", port)),
            std::string::npos)
      << a.error->Message();
}

// The opposite of a refused connection: here the server has the request when the time limit
// strikes, so a keyless POST must stop after one attempt.
TEST_F(DoerSocketTest, AStallAfterTheConnectionIsNotRetriedForAKeylessPost) {
  http::testing::LoopbackServer rail;
  std::atomic<int> hits{0};
  std::atomic<bool> release{false};
  rail.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Counted on arrival, before the stall, so a second request would show even if it was not
    // answered.
    ++hits;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("late", "text/plain");
  });
  rail.Start();
  // The Doer takes over this 200ms limit with the client's options, which keeps the test from
  // waiting for the 30s default.
  http::Client client(*transport_, {.timeout = 200 * kMs});
  RecordingSleep sleep;
  Answer a = New({.client = &client, .sleep = sleep.Func()})
                 .Do(nullptr, "POST", rail.Url("/slow?token=secret"), {}, "{}");
  // Set before the first ASSERT, which could leave the function early while the handler is still
  // looping.
  release.store(true);
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(base::Is(*a.error, ErrUnavailable()));
  EXPECT_TRUE(base::Is(*a.error, http::ErrDeadlineExceeded())) << a.error->Message();
  EXPECT_EQ(a.result.attempts, 1);
  // One hit shows that the request did arrive and was not repeated.
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(a.error->Message().find("secret"), std::string::npos) << a.error->Message();
}

// Tries control bytes in header values and names against a listener that records what reaches it.
// Each call must end at attempt 1 with ErrInvalidHeader.
TEST_F(DoerSocketTest, AnInjectedHeaderIsRefusedOnceAndNeverSent) {
  struct Case {
    // `shown` is the header name as the message quotes it, with control bytes escaped, so CR and
    // LF appear as \r and \n.
    std::string name, value, shown;
  };
  // The strings with a NUL are given their length, because converting from a plain literal would
  // stop at the NUL and lose the byte under test.
  const Case cases[] = {
      {"X-Api-Key", "s3cret\r", "\"X-Api-Key\""},
      {"X-Api-Key", "s3cret\nX-Injected: 1", "\"X-Api-Key\""},
      {"Authorization", "Bearer s3cret\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "\"Authorization\""},
      {"X-Api-Key", std::string("s3cret\0", 7), "\"X-Api-Key\""},
      {"X-A\r\nX-Injected", "s3cret", "\"X-A\\r\\nX-Injected\""},
      {"X-A\nB", "s3cret", "\"X-A\\nB\""},
      {std::string("X-A\0B", 5), "s3cret", "\"X-A\\x00B\""},
  };
  http::testing::RecordingListener rail;
  http::Client client(*transport_);
  for (const Case& c : cases) {
    // GET and a keyed POST may be repeated; a refused header must not be.
    for (std::string_view method : {"GET", "POST"}) {
      // PrintToString escapes the control bytes, which keeps the trace readable.
      SCOPED_TRACE(::testing::PrintToString(c.name) + " " + std::string(method));
      // The key makes the POST repeatable, so a single attempt must be due to the refused header
      // and not to the method.
      http::Header h = With("Idempotency-Key", "k-1");
      h.Set(c.name, c.value);
      RecordingSleep sleep;
      Answer a = New({.client = &client, .sleep = sleep.Func()})
                     .Do(nullptr, method, rail.Url("/v1/s"), h, method == "POST" ? "{}" : "");
      ASSERT_TRUE(a.error);
      EXPECT_TRUE(base::Is(*a.error, ErrUnavailable()));
      EXPECT_TRUE(base::Is(*a.error, http::ErrInvalidHeader()));
      EXPECT_EQ(a.result.attempts, 1);
      // No wait was asked for either, so the call ended at the refusal and did not reach the
      // backoff.
      EXPECT_TRUE(sleep.asked.empty());
      // The message names the header at fault, while the next check makes sure its value is left
      // out.
      EXPECT_NE(a.error->Message().find(c.shown), std::string::npos) << a.error->Message();
      EXPECT_EQ(a.error->Message().find("s3cret"), std::string::npos) << a.error->Message();
    }
  }
  // Looked at once after all the calls, seven cases with two methods each, so one stray connection
  // from any of them fails the test.
  http::testing::RecordingListener::Seen seen = rail.Settle();
  // Zero connections is stricter than zero bytes: the refusal has to come before connecting.
  EXPECT_EQ(seen.connections, 0);
  EXPECT_EQ(seen.bytes, "");
}

}  // namespace
}  // namespace tevu::surface::retry
