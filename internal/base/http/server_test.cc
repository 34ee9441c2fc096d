#include "internal/base/http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/recorder.h"
#include "internal/base/http/testing/test_pki.h"
#include "internal/base/sys/socket.h"
#include "internal/base/sys/socket_system.h"
#include "internal/base/sys/testing/loopback.h"

namespace tevu::base::http {
namespace {

using testing::CertificateSpec;
using testing::IssueCertificate;
using testing::TestCertificate;

std::unique_ptr<Server> StartServer(Handler h, ServerOptions options = {}) {
  Result<std::unique_ptr<Server>> s = Server::New(std::move(h), std::move(options));
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) return nullptr;
  Result<void> started = (*s)->Start();
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  return *std::move(s);
}

struct Answer {
  int status = 0;
  Header header;
  std::string body;
};

Answer Send(const std::string& method, const std::string& url, std::string body = {},
            Header header = {}) {
  auto transport = CurlTransport::New({});
  EXPECT_TRUE(transport.has_value());
  Client client(**transport);
  Result<Request> req = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(req.has_value());
  req->header = std::move(header);
  req->deadline = Deadline(Duration::kSecond * 10);
  Result<Response> resp = client.Do(*req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Message();
  if (!resp) return {};
  Result<std::string> text = ReadAll(*resp->body, 1 << 22);
  EXPECT_TRUE(text.has_value());
  return {resp->status, resp->header, text ? *text : ""};
}

// Writes one request on a fresh connection and reads until the server closes
// it (or ten seconds pass).
std::string RawExchange(int port, const std::string& bytes) {
  sys::testing::LoopbackSocket c = sys::testing::LoopbackSocket::Connect(port);
  EXPECT_TRUE(c.valid());
  c.SetReadTimeout(10);
  EXPECT_TRUE(c.WriteAll(bytes));
  return c.ReadAll();
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Reads the body with a limit of 16 bytes and answers its length, or 413 with
// the read's error.
void BoundedEcho(ResponseWriter& w, ServerRequest& r) {
  Result<std::string> body = r.ReadBody(16);
  if (!body) {
    WriteError(w, body.error().Message(), 413);
    return;
  }
  (void)w.Write(r.method + " " + r.path + "?" + r.raw_query + " " + std::to_string(body->size()));
}

TEST(ServerTest, ServesTheMuxOnLoopback) {
  Mux mux;
  mux.Handle("GET /healthz", [](ResponseWriter& w, ServerRequest& r) {
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Seen", r.header.Get("X-Probe") + "|" + r.remote_address.substr(0, 10) + "|" +
                                 (r.context != nullptr ? "ctx" : "none") + "|" +
                                 (r.tls == nullptr ? "plain" : "tls"));
    (void)w.Write("{}\n");
  });
  mux.Handle("POST /v1/items/{id}", [](ResponseWriter& w, ServerRequest& r) {
    w.WriteHeader(201);
    (void)w.Write(r.PathValue("id"));
  });
  std::unique_ptr<Server> s = StartServer(mux.AsHandler());
  ASSERT_NE(s, nullptr);

  Header probe;
  probe.Set("X-Probe", "p1");
  Answer ok = Send("GET", s->Url("/healthz"), "", probe);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.header.Get("X-Seen"), "p1|127.0.0.1:|ctx|plain");

  Answer head = Send("HEAD", s->Url("/healthz"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  Answer wrong = Send("POST", s->Url("/healthz"), "{}");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, "Method Not Allowed\n");

  Answer created = Send("POST", s->Url("/v1/items/a%2Fb"), "x");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "a/b");

  EXPECT_EQ(Send("GET", s->Url("/missing")).status, 404);
}

// Handlers that set a field which would end early or add another: the
// answer must be the plain 500 whatever the handler wrote.
struct BadFieldCase {
  std::string name, value, refusal;
};
const BadFieldCase kBadFields[] = {
    {"X-Note", "s3cret\r\nX-Injected: 1", "net/http: invalid header field value for \"X-Note\""},
    {"X-Note", "s3cret\nX-Injected: 1", "net/http: invalid header field value for \"X-Note\""},
    {"Location", "/s3cret\r\n\r\nHTTP/1.1 200 OK\r\nX-Injected: 1\r\n\r\n",
     "net/http: invalid header field value for \"Location\""},
    {"X-Note", std::string("s3cret\0", 7), "net/http: invalid header field value for \"X-Note\""},
    {"X-A\r\nX-Injected", "s3cret", "net/http: invalid header field name \"X-A\\r\\nX-Injected\""},
    {"X Note", "s3cret", "net/http: invalid header field name \"X Note\""},
};

Handler SetsField(const BadFieldCase& c, std::optional<Error>* write_err) {
  return [c, write_err](ResponseWriter& w, ServerRequest&) {
    w.header().Set("X-Kept", "handler");
    w.header().Set(c.name, c.value);
    w.WriteHeader(302);
    Result<void> wrote = w.Write("handler body");
    if (!wrote) *write_err = wrote.error();
  };
}

TEST(ServerTest, AHandlersFieldWithAControlByteIsNeverSent) {
  for (const BadFieldCase& c : kBadFields) {
    SCOPED_TRACE(::testing::PrintToString(c.name) + " " + ::testing::PrintToString(c.value));
    std::optional<Error> write_err;
    std::unique_ptr<Server> s = StartServer(SetsField(c, &write_err));
    ASSERT_NE(s, nullptr);
    std::string raw =
        RawExchange(s->port(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << raw;
    EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1) << raw;
    EXPECT_NE(raw.find("\r\n\r\n500 Internal Server Error\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << raw;
    for (std::string_view leak : {"s3cret", "Injected", "X-Kept", "handler body"}) {
      EXPECT_EQ(raw.find(leak), std::string::npos) << leak << " in " << raw;
    }
    ASSERT_TRUE(write_err);
    EXPECT_TRUE(Is(*write_err, ErrInvalidHeader()));
    EXPECT_EQ(write_err->Message(), c.refusal);
  }
}

// The answer carries the header as it stood when the status was set, with
// the framing fields the server's own: the handler's Content-Length,
// Transfer-Encoding and Connection are not sent, and its "Connection: close"
// is stated and ends the connection.
TEST(ServerTest, TheAnswerHoldsTheHeaderAsItStoodAtTheStatus) {
  std::unique_ptr<Server> s = StartServer([](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/late") {
      w.header().Set("X-B", "1");
      w.header().Add("X-B", "2");
      w.header().Set("X-A", "first");
      w.header().Set("Content-Length", "99");
      w.header().Set("Transfer-Encoding", "chunked");
      w.WriteHeader(201);
      w.header().Set("X-Late", "not sent");
      w.header().Set("X-A", "changed");
      (void)w.Write("hi");
    } else if (r.path == "/close") {
      w.header().Set("Connection", "Close");
      (void)w.Write("bye");
    } else {
      w.WriteHeader(204);
    }
  });
  ASSERT_NE(s, nullptr);
  struct Case {
    std::string request;
    std::string answer;  // every byte the connection carried back
  } cases[] = {
      {"GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-A: first\r\nX-B: 1\r\nX-B: 2\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi"},
      {"HEAD /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-A: first\r\nX-B: 1\r\nX-B: 2\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\nGET /late HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye"},
      {"GET /none HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(RawExchange(s->port(), c.request), c.answer);
  }
}

TEST(ServerTest, TheRecorderRefusesTheFieldAsTheServerDoes) {
  for (const BadFieldCase& c : kBadFields) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    std::optional<Error> write_err;
    ResponseRecorder w;
    ServerRequest r = NewTestRequest("GET", "/x");
    SetsField(c, &write_err)(w, r);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "500 Internal Server Error\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.headers().Has("X-Kept"));
    ASSERT_NE(w.refused(), nullptr);
    EXPECT_EQ(w.refused()->Message(), c.refusal);
    ASSERT_TRUE(write_err);
    EXPECT_TRUE(Is(*write_err, ErrInvalidHeader()));
  }
  // Tabs and bytes from 0x80 up are ordinary value bytes.
  ResponseRecorder ok;
  ok.header().Set("X-Note", "a\tb caf\xc3\xa9 \x80");
  EXPECT_TRUE(ok.Write("fine"));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.headers().Get("X-Note"), "a\tb caf\xc3\xa9 \x80");
  EXPECT_EQ(ok.refused(), nullptr);
}

// Whether the accepted socket of the connection from client port `peer_port`
// to server port `port` has TCP_NODELAY, found among this process's open
// descriptors (the server runs in it). -1: no such socket.
int ServerSideNoDelay(int port, int peer_port) {
#ifdef _WIN32
  // Socket handles are small multiples of four.
  constexpr sys::SocketHandle kFirst = 4, kStep = 4, kEnd = 1 << 16;
#else
  constexpr sys::SocketHandle kFirst = 0, kStep = 1, kEnd = 4096;
#endif
  for (sys::SocketHandle fd = kFirst; fd < kEnd; fd += kStep) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        ntohs(peer.sin_port) != peer_port) {
      continue;
    }
    int on = 0;
    len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &len) != 0) {
      return -1;
    }
    return on != 0 ? 1 : 0;
  }
  return -1;
}

TEST(ServerTest, ManySmallAnswersOnKeptAliveConnectionsHaveNoDelay) {
  std::mutex mu;
  std::set<std::string> peers;  // guarded by mu
  std::set<int> nodelay;        // guarded by mu
  std::atomic<int> port{0};
  std::unique_ptr<Server> s = StartServer([&](ResponseWriter& w, ServerRequest& r) {
    const int peer_port = std::stoi(r.remote_address.substr(r.remote_address.rfind(':') + 1));
    const int on = ServerSideNoDelay(port.load(), peer_port);
    {
      std::lock_guard<std::mutex> lock(mu);
      peers.insert(r.remote_address);
      nodelay.insert(on);
    }
    // Read, so that the connection may carry the next request.
    Result<std::string> body = r.ReadBody(1024);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(body && *body == "{}" ? "{\"allowed\":true}\n" : "bad body\n");
  });
  ASSERT_NE(s, nullptr);
  port = s->port();
  httplib::Client client("127.0.0.1", port.load());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as the product's own client dials
  for (int i = 0; i < 200; ++i) {
    httplib::Result res = client.Post("/v1/action", "{}", "application/json");
    ASSERT_TRUE(res) << "request " << i;
    ASSERT_EQ(res->status, 200) << "request " << i;
    ASSERT_EQ(res->body, "{\"allowed\":true}\n");
  }
  std::lock_guard<std::mutex> lock(mu);
  // One connection carried every request, and it had the option.
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(nodelay, std::set<int>{1});
}

TEST(ServerTest, BodyLimitIsOursAndTheRestOfTheBodyIsNotReadAsARequest) {
  std::unique_ptr<Server> s = StartServer(BoundedEcho);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Send("POST", s->Url("/b?x=1"), std::string(16, 'a')).body, "POST /b?x=1 16");
  Answer over = Send("PUT", s->Url("/b"), std::string(17, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "http: request body too large\n");
  // Far above the limit: still our answer, not the library's.
  Answer big = Send("POST", s->Url("/b"), std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large\n");

  // An over-long body ends the connection after its answer, so a request
  // hidden in the unread rest is never served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Placed beyond the library's first read of the body.
  const std::string body = std::string(20000, 'a') + smuggled;
  std::string raw = RawExchange(s->port(), "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1) << raw;
  EXPECT_NE(raw.find("413"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("smuggled"), std::string::npos) << raw;
}

TEST(ServerTest, UnreadBodyEndsTheConnection) {
  std::unique_ptr<Server> s =
      StartServer([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ignored"); });
  ASSERT_NE(s, nullptr);
  const std::string second = std::string(20000, 'a') + "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string raw = RawExchange(s->port(), "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                               std::to_string(second.size()) + "\r\n\r\n" + second);
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1) << raw;

  // The library reads no body of a GET: a request inside one is never served.
  raw = RawExchange(s->port(), "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   std::to_string(second.size()) + "\r\n\r\n" + second);
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1) << raw;
}

TEST(ServerTest, APortInUseFailsStartNamingTheAddress) {
  std::unique_ptr<Server> first = StartServer(BoundedEcho);
  ASSERT_NE(first, nullptr);
  Result<std::unique_ptr<Server>> second = Server::New(BoundedEcho, {.port = first->port()});
  ASSERT_TRUE(second.has_value());
  Result<void> started = (*second)->Start();
  ASSERT_FALSE(started.has_value());
  const std::string want =
      "http: listen on 127.0.0.1:" + std::to_string(first->port()) + ": bind: ";
  EXPECT_EQ(started.error().Message().rfind(want, 0), 0u) << started.error().Message();
  // The first goes on serving.
  EXPECT_EQ(Send("POST", first->Url("/b"), "x").body, "POST /b? 1");
}

TEST(ServerTest, StopEndsTheContextOfRequestsInFlight) {
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  std::unique_ptr<Server> s = StartServer([&](ResponseWriter& w, ServerRequest& r) {
    entered = true;
    for (int i = 0; i < 10000 && !r.context->Err(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ended = r.context->Err().has_value() && Is(*r.context->Err(), base::ErrCanceled());
    (void)w.Write("bye");
  });
  ASSERT_NE(s, nullptr);
  std::atomic<bool> answered{false};
  std::thread client([&] {
    (void)Send("GET", s->Url("/wait"));
    answered = true;
  });
  // A request that fails before it reaches the handler ends the wait too.
  while (!entered && !answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(entered);
  s->Stop();
  client.join();
  EXPECT_TRUE(ended);
}

TEST(ServerTest, AnAnswerGivenBeforeTheBodyEndsReachesAClientStillSending) {
  std::unique_ptr<Server> s = StartServer(BoundedEcho);
  ASSERT_NE(s, nullptr);
  sys::testing::LoopbackSocket c = sys::testing::LoopbackSocket::Connect(s->port());
  ASSERT_TRUE(c.valid());
  c.SetReadTimeout(10);
  // The server answers after 17 bytes while the client goes on sending, and
  // reads its answer only once the whole body is out. Closing on the unread
  // rest would reset the connection, and a reset destroys the answer the
  // client has not read yet.
  const std::string body(2 << 20, 'a');
  (void)c.WriteAll("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n");
  (void)c.WriteAll(body);
  std::string raw = c.ReadAll();
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw.substr(0, 200);
  EXPECT_NE(raw.find("\r\n\r\nhttp: request body too large\n"), std::string::npos)
      << raw.substr(0, 200);
}

using Clock = std::chrono::steady_clock;
using sys::testing::LoopbackSocket;

// The deadline each set of connections below is given, and how much later
// than it a close may be seen on a loaded machine. A normal request made
// while a set is open must answer within kPrompt; a server that the set
// holds answers only once the deadline frees it.
constexpr std::chrono::seconds kDeadline{2};
// How late past its deadline a connection may end: generous, for a loaded
// machine (under Wine every socket wait of every worker goes through one
// server process), yet far short of the time a connection without the
// deadline would be held (the trickled header, the read timeout).
constexpr std::chrono::seconds kLate{20};
constexpr std::chrono::seconds kPrompt{1};
constexpr Duration kDeadlineOption = Duration::kSecond * 2;

std::vector<LoopbackSocket> ConnectMany(int port, int n) {
  std::vector<LoopbackSocket> set;
  for (int i = 0; i < n; ++i) {
    set.push_back(LoopbackSocket::Connect(port));
    EXPECT_TRUE(set.back().valid()) << "connection " << i;
  }
  return set;
}

// Reads what `c` has received into `got`, waiting at most `wait_ms` for each
// piece: true once the server has ended the connection (its end or a
// reset), false while it is open.
bool EndedByServer(LoopbackSocket& c, int wait_ms, std::string& got) {
  char buf[4096];
  for (;;) {
    int err = 0;
    if (sys::WaitReady(c.handle(), false, wait_ms, err) <= 0) return false;
    const long n = c.Read(buf, sizeof buf);
    if (n <= 0) return true;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Watches `set` until the server has ended every connection or `by` has
// passed, calling `each_second` (when given) once a second meanwhile. The
// count still open; `got` (when given) receives what each one read.
int OpenAfter(std::vector<LoopbackSocket>& set, Clock::time_point by,
              const std::function<void()>& each_second = nullptr,
              std::vector<std::string>* got = nullptr) {
  std::vector<std::string> read(set.size());
  std::vector<bool> ended(set.size());
  int open = static_cast<int>(set.size());
  Clock::time_point tick = Clock::now() + std::chrono::seconds(1);
  while (open > 0 && Clock::now() < by) {
    for (size_t i = 0; i < set.size(); ++i) {
      if (!ended[i] && EndedByServer(set[i], 0, read[i])) {
        ended[i] = true;
        --open;
      }
    }
    if (each_second && Clock::now() >= tick) {
      each_second();
      tick += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (got != nullptr) *got = std::move(read);
  return open;
}

// The fastest of three runs of `request`, each of which must succeed.
Clock::duration Fastest(const std::function<bool()>& request) {
  Clock::duration best = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(request()) << "run " << i;
    best = std::min(best, Clock::now() - t0);
  }
  return best;
}

// Answers "ok" to a GET and the length of the body (or 400 with the read's
// error) to a POST; counts its calls.
Handler Counting(std::atomic<int>& calls) {
  return [&calls](ResponseWriter& w, ServerRequest& r) {
    ++calls;
    if (r.method != "POST") {
      (void)w.Write("ok");
      return;
    }
    Result<std::string> body = r.ReadBody(1 << 20);
    if (!body) {
      WriteError(w, body.error().Message(), 400);
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  };
}

std::function<bool()> NormalGet(const Server& s) {
  return [url = s.Url("/ok")] {
    Answer a = Send("GET", url);
    return a.status == 200 && a.body == "ok";
  };
}

// Reads from `c` until an answer "ok" is whole; what was read.
std::string ReadOk(LoopbackSocket& c) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    int err = 0;
    if (sys::WaitReady(c.handle(), false, 10'000, err) <= 0) break;
    const long n = c.Read(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

constexpr std::string_view kGetOk = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

// One request on `c`; its answer.
std::string AskOk(LoopbackSocket& c) {
  EXPECT_TRUE(c.WriteAll(kGetOk));
  return ReadOk(c);
}

TEST(ServerLimitsTest, HeadersSentAByteASecondHoldNobodyAndEndAtTheirDeadline) {
  std::atomic<int> calls{0};
  std::unique_ptr<Server> s = StartServer(Counting(calls), {.header_timeout = kDeadlineOption});
  ASSERT_NE(s, nullptr);
  std::vector<LoopbackSocket> slow = ConnectMany(s->port(), 256);
  // Each byte comes well within the read timeout; only a deadline on the
  // whole header ends these.
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(64, 'p');
  size_t sent = 0;
  auto trickle = [&] {
    for (LoopbackSocket& c : slow) (void)c.WriteAll(request.substr(sent, 1));
    ++sent;
  };
  trickle();
  const Clock::time_point first_byte = Clock::now();
  EXPECT_LT(Fastest(NormalGet(*s)), kPrompt);
  EXPECT_EQ(OpenAfter(slow, first_byte + kDeadline + kLate, trickle), 0);
  EXPECT_LT(sent, request.size());
  // None of them reached the handler.
  EXPECT_EQ(calls.load(), 3);
}

TEST(ServerLimitsTest, IdleKeptAliveConnectionsHoldNobodyAndEndAtTheIdleTimeout) {
  std::atomic<int> calls{0};
  std::unique_ptr<Server> s = StartServer(Counting(calls), {.idle_timeout = kDeadlineOption});
  ASSERT_NE(s, nullptr);
  // Each connection asks as soon as it is made: one that waited for its
  // first request longer than the idle timeout would rightly be ended.
  std::vector<LoopbackSocket> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(LoopbackSocket::Connect(s->port()));
    ASSERT_TRUE(idle.back().valid()) << "connection " << i;
    ASSERT_TRUE(idle.back().WriteAll(kGetOk)) << "connection " << i;
  }
  for (LoopbackSocket& c : idle) {
    std::string answer = ReadOk(c);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  }
  const Clock::time_point answered = Clock::now();
  EXPECT_LT(Fastest(NormalGet(*s)), kPrompt);
  EXPECT_EQ(OpenAfter(idle, answered + kDeadline + kLate), 0);
}

TEST(ServerLimitsTest, AnIdleConnectionGivesItsWorkerToANewOne) {
  std::atomic<int> calls{0};
  // Every worker is taken by an idle connection that would wait a minute.
  std::unique_ptr<Server> s =
      StartServer(Counting(calls), {.idle_timeout = Duration::kSecond * 60, .max_connections = 4});
  ASSERT_NE(s, nullptr);
  std::vector<LoopbackSocket> idle = ConnectMany(s->port(), 4);
  for (LoopbackSocket& c : idle) ASSERT_NE(AskOk(c).find("\r\n\r\nok"), std::string::npos);
  EXPECT_LT(Fastest(NormalGet(*s)), kPrompt);
  int ended = 0;
  for (LoopbackSocket& c : idle) {
    std::string got;
    ended += EndedByServer(c, 200, got) ? 1 : 0;
  }
  EXPECT_GE(ended, 1);
}

TEST(ServerLimitsTest, BodiesAnnouncedButNotSentHoldNobodyAndEndAtTheirDeadline) {
  std::atomic<int> calls{0};
  std::unique_ptr<Server> s = StartServer(Counting(calls), {.body_timeout = kDeadlineOption});
  ASSERT_NE(s, nullptr);
  std::vector<LoopbackSocket> posts = ConnectMany(s->port(), 64);
  for (LoopbackSocket& c : posts) {
    EXPECT_TRUE(
        c.WriteAll("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"));
  }
  const Clock::time_point sent = Clock::now();
  EXPECT_LT(Fastest(NormalGet(*s)), kPrompt);
  std::vector<std::string> got;
  EXPECT_EQ(OpenAfter(posts, sent + kDeadline + kLate, nullptr, &got), 0);
  for (const std::string& answer : got) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nhttp: request body read failed\n"), std::string::npos) << answer;
  }
}

class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = IssueCertificate({.cn = "client ca", .ca = true}, nullptr);
    TestCertificate server = IssueCertificate({.cn = "server", .ips = {"127.0.0.1"}}, &ca_);
    agent_ = IssueCertificate({.cn = "agent-1", .uris = {"spiffe://prod.example/agent/1"}}, &ca_);
    TestCertificate other_ca = IssueCertificate({.cn = "other ca", .ca = true}, nullptr);
    stranger_ = IssueCertificate({.cn = "stranger"}, &other_ca);
    Write("ca.pem", ca_.cert_pem);
    Write("server.pem", server.cert_pem);
    Write("server.key", server.key_pem);
    Write("agent.pem", agent_.cert_pem);
    Write("agent.key", agent_.key_pem);
    Write("stranger.pem", stranger_.cert_pem);
    Write("stranger.key", stranger_.key_pem);
  }

  void Write(const std::string& name, const std::string& pem) {
    ASSERT_TRUE(fs::WriteFile(dir_.Join(name), pem, 0600).has_value());
  }

  ServerOptions Options(ClientAuth auth) const {
    return {.cert_file = dir_.Join("server.pem"),
            .key_file = dir_.Join("server.key"),
            .client_ca_file = dir_.Join("ca.pem"),
            .client_auth = auth};
  }

  // GET /peer over TLS presenting `who` ("agent", "stranger" or "" for no
  // certificate); the body, or "handshake failed".
  std::string Peer(const Server& s, const std::string& who) const {
    std::unique_ptr<httplib::SSLClient> c;
    if (who.empty()) {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", s.port());
    } else {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", s.port(), dir_.Join(who + ".pem"),
                                               dir_.Join(who + ".key"));
    }
    c->set_ca_cert_path(dir_.Join("ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    httplib::Result res = c->Get("/peer");
    if (!res) return "handshake failed";
    // Every answer of a TLS connection goes out without delay as well.
    if (res->has_header("X-Nodelay")) {
      EXPECT_EQ(res->get_header_value("X-Nodelay"), "on");
    }
    return res->body;
  }

  // Answers the peer's common name and whether its chain verified.
  static void PeerHandler(ResponseWriter& w, ServerRequest& r) {
    if (r.tls == nullptr) {
      (void)w.Write("no tls");
      return;
    }
    X509* leaf = SSL_get1_peer_certificate(r.tls);
    if (leaf == nullptr) {
      (void)w.Write("no certificate");
      return;
    }
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
    X509_free(leaf);
    const bool verified = SSL_get_verify_result(r.tls) == X509_V_OK;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(SSL_get_fd(r.tls), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay),
               &len);
    w.header().Set("X-Nodelay", nodelay != 0 ? "on" : "off");
    (void)w.Write(std::string(cn) + (verified ? " verified" : " unverified"));
  }

  base::testing::TempDir dir_;
  TestCertificate ca_;
  TestCertificate agent_;
  TestCertificate stranger_;
};

TEST_F(TLSServerTest, RequestedClientCertificateReachesTheHandler) {
  std::unique_ptr<Server> s = StartServer(PeerHandler, Options(ClientAuth::kRequest));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Url("/x").substr(0, 8), "https://");
  EXPECT_EQ(Peer(*s, "agent"), "agent-1 verified");
  // Asked for but not given: the handshake still completes.
  EXPECT_EQ(Peer(*s, ""), "no certificate");
  // Another authority's certificate is accepted and reported unverified.
  EXPECT_EQ(Peer(*s, "stranger"), "stranger unverified");
}

TEST_F(TLSServerTest, VerifyingModesRefuseTheHandshake) {
  std::unique_ptr<Server> given = StartServer(PeerHandler, Options(ClientAuth::kVerifyIfGiven));
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(Peer(*given, "agent"), "agent-1 verified");
  EXPECT_EQ(Peer(*given, ""), "no certificate");
  EXPECT_EQ(Peer(*given, "stranger"), "handshake failed");

  std::unique_ptr<Server> required =
      StartServer(PeerHandler, Options(ClientAuth::kRequireAndVerify));
  ASSERT_NE(required, nullptr);
  EXPECT_EQ(Peer(*required, "agent"), "agent-1 verified");
  EXPECT_EQ(Peer(*required, ""), "handshake failed");

  std::unique_ptr<Server> none = StartServer(PeerHandler, Options(ClientAuth::kNone));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(Peer(*none, "agent"), "no certificate");
}

TEST_F(TLSServerTest, OnlyForwardSecretAEADSuitesAreOfferedInTheServersOrder) {
  std::unique_ptr<Server> s = StartServer(
      [](ResponseWriter& w, ServerRequest& r) {
        (void)w.Write(std::string(SSL_get_cipher_name(r.tls)) + " " + SSL_get_version(r.tls));
      },
      Options(ClientAuth::kNone));
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* name;
    int version;           // the client's highest protocol version
    const char* ciphers;   // the client's TLS 1.2 suites, in its order
    const char* suites13;  // the client's TLS 1.3 suites, in its order
    const char* want;
  };
  const Case cases[] = {
      {"CBC suites only", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:"
       "ECDHE-ECDSA-AES256-SHA384",
       nullptr, "handshake failed"},
      {"the server's order, not the client's", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
       "ECDHE-ECDSA-AES128-SHA",
       nullptr, "ECDHE-ECDSA-AES256-GCM-SHA384 TLSv1.2"},
      {"ChaCha20 before AES-128", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305",
       nullptr, "ECDHE-ECDSA-CHACHA20-POLY1305 TLSv1.2"},
      {"TLS 1.3 in the server's order", TLS1_3_VERSION, nullptr,
       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384 TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::SSLClient client("127.0.0.1", s->port());
    client.enable_server_certificate_verification(false);  // the suites are under test here
    SSL_CTX* ctx = client.ssl_context();
    ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, c.version), 1);
    if (c.ciphers != nullptr) {
      ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.ciphers), 1);
    }
    if (c.suites13 != nullptr) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, c.suites13), 1);
    }
    httplib::Result res = client.Get("/");
    EXPECT_EQ(res ? res->body : "handshake failed", c.want);
  }
}

TEST_F(TLSServerTest, SilentConnectionsHoldNoHandshakeAndEndAtItsDeadline) {
  std::atomic<int> calls{0};
  ServerOptions options = Options(ClientAuth::kNone);
  options.handshake_timeout = kDeadlineOption;
  std::unique_ptr<Server> s = StartServer(Counting(calls), options);
  ASSERT_NE(s, nullptr);
  std::vector<LoopbackSocket> silent = ConnectMany(s->port(), 256);
  const Clock::time_point opened = Clock::now();
  EXPECT_LT(Fastest([&] {
              httplib::SSLClient c("127.0.0.1", s->port());
              c.enable_server_certificate_verification(false);
              httplib::Result res = c.Get("/ok");
              return res && res->status == 200 && res->body == "ok";
            }),
            kPrompt);
  EXPECT_EQ(OpenAfter(silent, opened + kDeadline + kLate), 0);
}

TEST_F(TLSServerTest, NewRefusesWhatCannotServe) {
  struct Case {
    const char* name;
    ServerOptions options;
    const char* prefix;
  };
  ServerOptions missing_key = Options(ClientAuth::kNone);
  missing_key.key_file = dir_.Join("absent.key");
  ServerOptions wrong_key = Options(ClientAuth::kNone);
  wrong_key.key_file = dir_.Join("agent.key");
  ServerOptions no_ca = Options(ClientAuth::kRequest);
  no_ca.client_ca_file.clear();
  ServerOptions only_cert = Options(ClientAuth::kNone);
  only_cert.key_file.clear();
  const Case cases[] = {
      {"missing key", missing_key, "http: load server certificate: key "},
      {"key of another certificate", wrong_key, "http: load server certificate: key "},
      {"client auth without CA", no_ca, "http: load server certificate: client certificates"},
      {"certificate without key", only_cert, "http: load server certificate: both"},
      {"client auth without TLS", {.client_auth = ClientAuth::kRequest}, "http: client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Server>> s = Server::New(PeerHandler, c.options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message().rfind(c.prefix, 0), 0u) << s.error().Message();
  }
}

}  // namespace
}  // namespace tevu::base::http
