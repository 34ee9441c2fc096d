/*
 * Drives CurlTransport through Client against an HTTP server on loopback and checks both ends:
 * what the server received and what the caller got back. A typical test registers its handlers,
 * starts the server, sends a request built by Make, then reads the response body, where failures
 * after the header show up. Handlers run on the server's threads, so whatever they write for a
 * test to read sits behind a mutex or in an atomic. Stalling handlers wait on the fixture's
 * release flag, which teardown sets before it stops the server. The last test checks the host and
 * port helpers and needs no server.
 */
#include "internal/base/http/curl_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http/testing/loopback_server.h"

namespace tevu::base::http {
namespace {

using testing::LoopbackServer;

// Sleeps in small steps until `release` is set or `limit` passes, so that a
// slow handler never holds the test's teardown.
void SlowWait(const std::atomic<bool>& release, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!release.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<CurlTransport>> t = CurlTransport::New({});
    ASSERT_TRUE(t);
    transport_ = std::move(*t);
  }
  void TearDown() override {
    // Must come before Stop: a handler still in SlowWait then returns at its next 5 ms step
    // instead of sitting out its 30 seconds.
    release_.store(true);
    rail_.Stop();
  }

  Request Make(std::string_view method, const std::string& url, std::string body = {}) {
    Result<Request> r = NewRequest(method, url, std::move(body));
    EXPECT_TRUE(r) << url;
    // Shorter than the 30 seconds a stalling handler waits, so when a close or a cancellation has
    // no effect the exchange ends with a deadline error, which those tests tell apart from the one
    // they expect. The deadline test overwrites it.
    r->deadline = Deadline(Duration::kSecond * 20);
    return *r;
  }

  std::unique_ptr<CurlTransport> transport_;
  LoopbackServer rail_;
  // Handlers hold this by reference and poll it from server threads, hence the atomic. Only
  // TearDown sets it.
  std::atomic<bool> release_{false};
};

TEST_F(CurlTransportTest, SendsMethodHeadersAndBodyAndReportsTheConnection) {
  std::mutex mu;
  httplib::Request seen;
  rail_.server().Put("/v1/items", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = req;
    }
    res.status = 201;
    res.set_header("X-Effect-Id", "eff-1");
    res.set_content("created", "text/plain");
  });
  rail_.Start();
  Request r = Make("PUT", rail_.Url("/v1/items?x=1"), R"({"a":1})");
  r.header.Set("X-Api-Key", "k");
  r.header.Set("Content-Type", "application/json");
  // These three belong to the transport, not the caller. The server must see the URL's own
  // authority as Host, a Content-Length of 7 (the bytes of {"a":1}) instead of 999, and no
  // Transfer-Encoding, which would contradict the length.
  r.header.Set("Host", "evil.example");
  r.header.Set("Content-Length", "999");
  r.header.Set("Transfer-Encoding", "chunked");
  std::vector<ConnectionInfo> reports;
  r.on_connection = [&](const ConnectionInfo& c) { reports.push_back(c); };

  Result<Response> resp = Client(*transport_).Do(r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->header.Get("x-effect-id"), "eff-1");
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(*ReadAll(*resp->body, 100), "created");
  EXPECT_EQ(resp->connection.remote_address, rail_.Authority());
  // Exactly one report for the exchange. ASSERT, because the next line indexes the vector.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].remote_address, rail_.Authority());

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.get_header_value("X-Api-Key"), "k");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("Host"), rail_.Authority());
  EXPECT_EQ(seen.get_header_value("Content-Length"), "7");
  EXPECT_FALSE(seen.has_header("Transfer-Encoding"));
  EXPECT_FALSE(seen.has_header("Accept-Encoding"));
  EXPECT_EQ(seen.get_param_value("x"), "1");
}

TEST_F(CurlTransportTest, ARedirectIsReturnedAndNeverFollowed) {
  // Counted at the server, so a followed redirect shows even if the caller is still handed the
  // 302.
  std::atomic<int> target_hits{0};
  rail_.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 302);
  });
  rail_.server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("secret", "text/plain");
  });
  rail_.Start();
  Result<Response> resp = Client(*transport_).Do(Make("GET", rail_.Url("/start")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/target");
  EXPECT_TRUE(ReadAll(*resp->body, 1000));
  EXPECT_EQ(target_hits.load(), 0);
}

TEST_F(CurlTransportTest, ALargeBodyStreamsInFull) {
  // 3 MiB plus 17 bytes, 3145745 in all, so the body does not divide evenly into power-of-two
  // buffers and ends on a partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 31 alone repeats every 256 bytes; i / 4096 shifts each 4 KiB block by one, so swapped
  // neighbouring blocks are noticed. Byte 0 is 0, while byte 4096 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  rail_.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  rail_.Start();
  Result<Response> resp = Client(*transport_).Do(Make("GET", rail_.Url("/big")));
  ASSERT_TRUE(resp) << resp.error().Message();
  // The limit equals the body's size, so this also requires that a body of exactly the limit is
  // accepted.
  Result<std::string> got = ReadAll(*resp->body, static_cast<int64_t>(big.size()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == big);
}

TEST_F(CurlTransportTest, TheDeadlineEndsASlowHeaderAndASlowBody) {
  rail_.server().Get("/slow-header", [&](const httplib::Request&, httplib::Response& res) {
    SlowWait(release_, std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  rail_.server().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The provider is called again with the count of bytes written so far. The first call, at
      // offset 0, sends "first"; the second, at offset 5, stalls. The client thus has the header
      // and some data before the wait begins.
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      SlowWait(release_, std::chrono::seconds(30));
      sink.done();
      return true;
    });
  });
  rail_.Start();

  Request header_req = Make("GET", rail_.Url("/slow-header"));
  // No header is sent within 200 ms, so Do itself has to fail.
  header_req.deadline = Deadline(Duration::kMillisecond * 200);
  Result<Response> late = Client(*transport_).Do(header_req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(late.error().Message(),
            "Get \"" + rail_.Url("/slow-header") + "\": context deadline exceeded");

  Request body_req = Make("GET", rail_.Url("/slow-body"));
  // Here the header arrives in time and Do succeeds. The request's deadline must go on to bound
  // the body: if it ended with Do, ReadAll would wait for the handler and succeed.
  body_req.deadline = Deadline(Duration::kMillisecond * 300);
  Result<Response> resp = Client(*transport_).Do(body_req);
  ASSERT_TRUE(resp) << resp.error().Message();
  Result<std::string> body = ReadAll(*resp->body, 1000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrDeadlineExceeded())) << body.error().Message();
}

TEST_F(CurlTransportTest, CloseFromAnotherThreadEndsARead) {
  rail_.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("x", 1);
        return true;
      }
      SlowWait(release_, std::chrono::seconds(30));
      sink.done();
      return true;
    });
  });
  rail_.Start();
  Result<Response> resp = Client(*transport_).Do(Make("GET", rail_.Url("/stall")));
  ASSERT_TRUE(resp) << resp.error().Message();
  // resp keeps ownership, so the thread may use this pointer only until the join below.
  Body* body = resp->body.get();
  std::thread closer([body] {
    // Gives ReadAll time to take the single byte and block, so that Close has to wake a waiting
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body->Close();
  });
  Result<std::string> got = ReadAll(*body, 1000);
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable terminates the process.
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrBodyClosed()));
}

TEST_F(CurlTransportTest, CancellationEndsTheExchangeWithItsReason) {
  rail_.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    SlowWait(release_, std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  rail_.Start();
  const Error reason = Error::New("caller went away");
  std::atomic<bool> cancel{false};
  Request r = Make("GET", rail_.Url("/hang"));
  // Returns nothing while the request may go on, and the reason once it must stop. The flag is
  // atomic because another thread sets it during the exchange.
  r.canceled = [&]() -> std::optional<Error> {
    if (cancel.load()) return reason;
    return std::nullopt;
  };
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.store(true);
  });
  Result<Response> resp = Client(*transport_).Do(r);
  canceler.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled()));
  // The error has to match both the general sentinel and the caller's own reason, so neither may
  // replace the other.
  EXPECT_TRUE(Is(resp.error(), reason));
}

TEST_F(CurlTransportTest, FailuresBeforeAConnectionAreSortedAndReportNoConnection) {
  // Starting and then stopping the server yields a loopback port with no listener. TearDown stops
  // it a second time.
  rail_.Start();
  const std::string closed_authority = rail_.Authority();
  rail_.Stop();  // nothing listens there any more

  struct Case {
    std::string name, url;
    // Points at the sentinel the error must wrap. An empty message below means that the text is
    // not compared.
    const Error* kind;
    std::string message;
  };
  // Names under .invalid are reserved never to resolve, so the second case fails at lookup, before
  // there is an address to connect to.
  const Case cases[] = {
      {"refused", "http://" + closed_authority + "/", &ErrDial(),
       "Get \"http://" + closed_authority + "/\": dial tcp " + closed_authority +
           ": connect: connection refused"},
      {"unresolvable", "http://no-such-host.invalid/", &ErrResolve(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool connected = false;
    Request r = Make("GET", c.url);
    r.on_connection = [&](const ConnectionInfo&) { connected = true; };
    Result<Response> resp = Client(*transport_).Do(r);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), *c.kind)) << resp.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(resp.error().Message(), c.message);
    }
    EXPECT_FALSE(connected);
  }
}

TEST_F(CurlTransportTest, ATlsFailureIsNotADialFailure) {
  rail_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  rail_.Start();
  bool connected = false;
  // The server speaks plain HTTP, so the TCP connection opens and the handshake then fails on
  // bytes that are not TLS.
  Request r = Make("GET", "https://" + rail_.Authority() + "/");
  r.on_connection = [&](const ConnectionInfo&) { connected = true; };
  Result<Response> resp = Client(*transport_).Do(r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrTLS())) << resp.error().Message();
  EXPECT_FALSE(Is(resp.error(), ErrDial()));
  // A socket was opened, yet no connection is reported, since its handshake did not complete.
  EXPECT_FALSE(connected);
}

TEST_F(CurlTransportTest, ConnectionsGoThroughTheDialFunctionOnly) {
  rail_.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  rail_.Start();
  std::vector<std::string> asked;
  std::mutex mu;
  CurlTransportOptions opts;
  const std::string target = rail_.Authority();
  // Records the name it was asked for but connects to the loopback server. The captured locals are
  // declared before the transport that holds this function, so they outlive it.
  opts.dial = [&](std::string_view hostport, std::optional<TimePoint> deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.emplace_back(hostport);
    }
    return Dial(target, deadline);
  };
  Result<std::unique_ptr<CurlTransport>> pinned = CurlTransport::New(opts);
  ASSERT_TRUE(pinned);
  // The name exists nowhere: only the dial function can make this work.
  std::string url = "http://rail.tevu.invalid:" + std::to_string(rail_.port()) + "/";
  Result<Response> resp = Client(**pinned).Do(Make("GET", url));
  ASSERT_TRUE(resp) << resp.error().Message();
  // The handler echoes the Host header: it still carries the URL's name and port, although the
  // socket went to another address.
  EXPECT_EQ(*ReadAll(*resp->body, 100), "rail.tevu.invalid:" + std::to_string(rail_.port()));
  std::lock_guard<std::mutex> lock(mu);
  // Comparing the whole vector also proves that the function was asked just once.
  EXPECT_EQ(asked, std::vector<std::string>{"rail.tevu.invalid:" + std::to_string(rail_.port())});
}

TEST(DialTest, SplitsAndJoinsHostPorts) {
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  // For the same reason the unbracketed "::1:80" is refused below, as is a host with no port.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.example", "443"), "a.example:443");
  auto hp = SplitHostPort("[::1]:8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, "8080");
  EXPECT_FALSE(SplitHostPort("a.example"));
  EXPECT_FALSE(SplitHostPort("::1:80"));
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
}

}  // namespace
}  // namespace tevu::base::http
