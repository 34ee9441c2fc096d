// Request shapes sent over raw loopback sockets: each request the sender
// wrote is answered exactly once, and a connection whose framing the server
// cannot be certain of is closed after its one refusal.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/server.h"
#include "internal/base/http/testing/test_pki.h"
#include "internal/base/sys/socket.h"
#include "internal/base/sys/testing/loopback.h"

namespace tevu::base::http {
namespace {

using sys::testing::LoopbackSocket;
using testing::IssueCertificate;
using testing::TestCertificate;

// One answer read off the wire.
struct Wire {
  int status = 0;
  // Keeps the CRLF that ends the last field but not the blank line after it, so a search for
  // "\r\nName: value\r\n" also finds a field that comes last.
  std::string head;  // the status line and fields
  std::string body;
};

// Splits `bytes` into the answers it holds, each framed by its
// Content-Length; `rest` is what follows the last whole one.
std::vector<Wire> SplitAnswers(std::string_view bytes, std::string& rest) {
  std::vector<Wire> out;
  while (!bytes.empty()) {
    const size_t end = bytes.find("\r\n\r\n");
    // A head without its blank line, or bytes that do not start an HTTP/1.1 status line, stop the
    // split. They end up in `rest`, which the test expects to be empty.
    if (end == std::string_view::npos || bytes.rfind("HTTP/1.1 ", 0) != 0) break;
    Wire w;
    w.head = std::string(bytes.substr(0, end + 2));
    // "HTTP/1.1 " is nine characters, and atoi stops at the space after the code: "HTTP/1.1 400
    // Bad Request" gives 400.
    w.status = std::atoi(w.head.c_str() + 9);
    size_t length = 0;
    // The text searched for is 18 characters long, which is the offset added below to reach the
    // digits. An answer without the field counts as having an empty body.
    if (size_t at = w.head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = static_cast<size_t>(std::atoll(w.head.c_str() + at + 18));
    }
    // A body cut short leaves its whole answer in `rest`. With `end` at 36 and a length of 5, for
    // example, 45 bytes must be present.
    if (bytes.size() < end + 4 + length) break;
    w.body = std::string(bytes.substr(end + 4, length));
    bytes.remove_prefix(end + 4 + length);
    out.push_back(std::move(w));
  }
  rest = std::string(bytes);
  return out;
}

// One connection's worth of input and what must come back. Rows are filled by position, so the
// order of the fields matters.
struct Shape {
  const char* name;
  // Everything the client sends on the connection, which may hold several requests back to back.
  std::string request;
  std::vector<int> statuses;  // the answers, in order
  // True when the server must end the connection itself; otherwise the
  // test ends its sending side and the server ends the connection after
  // the answers.
  bool server_closes;
  // Compared as a prefix of the first answer's body. A value starting with "http: request body
  // read failed" also tells the test that the handler ran once although it answered 400.
  std::string first_body = "";  // checked when not empty
};

// Both arguments go out as given: each field in `head_fields` needs its own CRLF, and `body` must
// already hold the chunk sizes and the closing "0\r\n\r\n".
std::string Chunked(std::string_view head_fields, std::string_view body) {
  return "POST /echo HTTP/1.1\r\nHost: x\r\n" + std::string(head_fields) +
         "Transfer-Encoding: chunked\r\n\r\n" + std::string(body);
}

// Placed behind a request whose length can be read in two ways. A server that picked a reading and
// went on could take these bytes for a second request, which would show as an extra status and an
// extra handler call.
constexpr std::string_view kHidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";

std::vector<Shape> Shapes() {
  const std::string hidden(kHidden);
  // Built by count because a string made from the literal "\0" would be empty. Joining std::string
  // values keeps the byte in the middle of the request.
  const std::string nul(1, '\0');
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  // Padded to at least 71680 bytes, past the 64 KiB (65536) header limit, in lines of 109 bytes
  // each. The request line stays short, so the answer is 431 and not 414.
  std::string big_head = "GET /a HTTP/1.1\r\nHost: x\r\n";
  while (big_head.size() < (70 << 10)) big_head += "X-Pad: " + std::string(100, 'p') + "\r\n";
  big_head += "\r\n";
  // Ends up as 2701 ranges in 8108 bytes (8 + 2700 * 3), well within the header limit, so the
  // request is served, and with status 200 rather than 206.
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2700; ++i) ranges += ",0-";
  // In the first row the chunked body "0\r\n\r\n" is 5 bytes while Content-Length says 6, so the
  // two readings disagree on whether the "G" of the hidden GET belongs to the body; one 400 and a
  // close is the only accepted outcome. The bad chunk rows differ: their header is sound, so the
  // handler runs, ReadBody fails and the handler itself writes the 400. In the trailer row, chunks
  // of 3 and 2 bytes give "abcde", and the extension and trailers must not disturb the request
  // that follows.
  return {
      {"ContentLengthThenTransferEncoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"TransferEncodingThenContentLength",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n"
       "0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"TwoDifferingContentLengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc" +
           hidden,
       {400},
       true},
      {"ContentLengthListThatDiffers",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabc" + hidden,
       {400},
       true},
      {"FoldedTransferEncoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 3\r\n"
       "\r\n0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"FoldedContentLength",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc" + hidden,
       {400},
       true},
      {"FoldedOrdinaryField", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", {400}, true},
      {"BareLineFeedEndingTransferEncoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"BareCarriageReturnInValue", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r2\r\n\r\n", {400}, true},
      {"NulInContentLength",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3" + nul + "\r\n\r\nabc" + hidden,
       {400},
       true},
      {"NulInTransferEncoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked" + nul + "\r\n\r\n0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"ChunkedThenIdentityBesideContentLength",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"
       "Content-Length: 3\r\n\r\nabc" +
           hidden,
       {400},
       true},
      {"ChunkedNotLast",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + hidden,
       {400},
       true},
      {"NulInRequestLine", "GET /a" + nul + "b HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"PercentEncodedChunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %63hunked\r\nContent-Length: 3\r\n\r\n"
       "abc" +
           hidden,
       {400},
       true},
      {"PercentEncodedChunkedAlone",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %63hunked\r\n\r\n0\r\n\r\n" + hidden,
       {400},
       true},
      {"DuplicateTransferEncoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"ChunkedTwiceInOneField",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" +
           hidden,
       {400},
       true},
      {"UnknownCodingBeforeChunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden,
       {501},
       true},
      {"TransferEncodingInHTTP10",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       {400},
       true},
      {"ChunkSizeOverflow", Chunked("", "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n") + hidden, {400},
       true, "http: request body read failed\n"},
      {"ChunkExtensionOfOneMebibyte",
       Chunked("", "3;ext=" + std::string(1 << 20, 'e') + "\r\nabc\r\n0\r\n\r\n") + hidden,
       {400},
       true,
       "http: request body read failed\n"},
      {"ChunkedWithTrailers",
       Chunked("", "3\r\nabc\r\n2;note=x\r\nde\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n") +
           get,
       {200, 200},
       false,
       "POST /echo 5 abcde"},
      {"RequestLineOverTheLimit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {414},
       true},
      {"RequestLineWithoutEnd", "GET /" + std::string(20000, 'a'), {414}, true},
      {"HeaderBlockOverTheLimit", big_head, {431}, true},
      {"AbsoluteFormTarget", "GET http://x/abs?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", {200}, false,
       "GET /abs 0 "},
      {"AsteriskFormTarget", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get, {200, 200}, false},
      {"HTTP10WithoutKeepAlive", "GET /a HTTP/1.0\r\n\r\n" + get, {200}, true},
      {"HTTP10WithKeepAlive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get,
       {200, 200}, false},
      {"ConnectionClose", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get, {200},
       true},
      {"Pipelined",
       get + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + get + "\r\n" + get,
       {200, 200, 200, 200},
       false},
      {"HTTP2Version", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n" + get, {400}, true},
      {"FieldValueKeptEncoded", "GET /token HTTP/1.1\r\nHost: x\r\nX-Token: a%3Ab\r\n\r\n", {200},
       false, "a%3Ab"},
      {"ManyRangesGetTheWholeBody",
       "GET /a HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n", {200}, false, "GET /a 0 "},
  };
}

// The request's host, its target's bytes and the close option: a missing,
// repeated or malformed Host and a target byte outside ASCII are refused,
// and a "close" among other options ends the connection.
std::vector<Shape> HostAndConnectionShapes() {
  // Follows the request under test in each row here. It must stay unanswered where the server
  // closes and get the second 200 where the connection is kept.
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  // Two equal Host fields are refused just like differing ones, while HTTP/1.0 may leave Host out.
  // A close option wins over keep-alive, whatever its letter case and whichever Connection field
  // carries it.
  std::vector<Shape> out = {
      {"HTTP11WithoutHost", "GET /a HTTP/1.1\r\n\r\n" + get, {400}, true},
      {"TwoHostFields", "GET /a HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n" + get, {400}, true},
      {"TwoHostFieldsInHTTP10", "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n" + get, {400}, true},
      {"HighByteInTarget", "GET /a\x80 HTTP/1.1\r\nHost: x\r\n\r\n" + get, {400}, true},
      {"HighBytesInQuery", "GET /a?q=\xc3\xa9\xff HTTP/1.1\r\nHost: x\r\n\r\n" + get, {400}, true},
      {"HTTP10KeepAliveThenClose",
       "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + get,
       {200},
       true},
      {"HTTP10CloseInASecondConnectionField",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n" + get,
       {200},
       true},
      {"HTTP11CloseAfterAnotherOption",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: te, close\r\n\r\n" + get,
       {200},
       true},
  };
  // Covers characters outside a host name, ports that are not one number, incomplete percent
  // escapes, and brackets that are unclosed, followed by text or hold no valid IPv6 address.
  static const char* const kBadHosts[] = {
      "user@host",
      "h x",
      "h/x",
      "h:abc",
      "a, b",
      "a,b",
      "h:80:81",
      "h?x",
      "h#x",
      "h%zz",
      "h%4",
      "[::1",
      "[::1]x",
      "[zz::1]",
      "[1.2.3.4]",
      "[::1::2]",
      "[1:2:3:4:5:6:7:8:9]",
      "[v1]",
      "h\x80",
      "\"h\"",
  };
  // The edges that must still pass: a complete escape ("h%41" against the refused "h%4"), an empty
  // host, and a colon with no port after it.
  static const char* const kGoodHosts[] = {
      "x:8080", "127.0.0.1", "[::1]:80", "[2001:db8::7]",      "[::ffff:192.0.2.1]", "[v1.fe:ed]",
      "h%41",   "",          "x:",       "sub.EXAMPLE-1.test",
  };
  for (const char* host : kBadHosts) {
    // The host text doubles as the row's name. Shape keeps only the pointer, which stays valid
    // after the return because it points at a string literal.
    out.push_back(
        {host, "GET /a HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n" + get, {400}, true});
  }
  for (const char* host : kGoodHosts) {
    // The second 200 shows that the connection survived the accepted host.
    out.push_back({host,
                   "GET /a HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n" + get,
                   {200, 200},
                   false});
  }
  return out;
}

// Sends `request` on a new connection to `port` (through TLS when `tls` is
// not null), ends the sending side unless `server_closes`, and reads until
// the end; `ended` tells whether the server ended the connection (rather
// than the read timing out).
std::string Exchange(int port, SSL_CTX* tls, const std::string& request, bool server_closes,
                     bool& ended) {
  ended = false;
  LoopbackSocket c = LoopbackSocket::Connect(port);
  // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(c.valid());
  // Bounds the wait, so a connection the server wrongly keeps open is reported through `ended`
  // instead of hanging the test.
  c.SetReadTimeout(10);
  std::string got;
  char buf[16 << 10];
  if (tls == nullptr) {
    EXPECT_TRUE(c.WriteAll(request));
    // Skipped when the server has to close by itself: ending our side first would give it another
    // reason to close, and the check would prove nothing.
    if (!server_closes) c.ShutdownWrite();
    long n = 0;
    while ((n = c.Read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    // Zero is the orderly end of the stream; a negative result, such as a timeout, leaves `ended`
    // false.
    ended = n == 0;
    return got;
  }
  SSL* ssl = SSL_new(tls);
  // SSL_set_fd does not take ownership of the descriptor, so SSL_free leaves it open and `c`
  // remains its owner.
  SSL_set_fd(ssl, c.ssl_fd());
  EXPECT_EQ(SSL_connect(ssl), 1) << "handshake";
  // Sends at most 65536 bytes a call, so the request with the 1 MiB chunk extension takes more
  // than sixteen calls.
  for (size_t at = 0; at < request.size();) {
    const int n = SSL_write(ssl, request.data() + at,
                            static_cast<int>(std::min<size_t>(request.size() - at, 1 << 16)));
    // Not a test failure: the server may refuse and close before it has taken the whole request,
    // and its answer is still to be read.
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  // A single call sends our close notice without waiting for the peer's, so the answers can still
  // be read below.
  if (!server_closes) SSL_shutdown(ssl);
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Asked for directly after the read, because the result depends on the thread's OpenSSL error
    // queue and the last socket error. Codes not listed below, SSL_ERROR_WANT_READ among them,
    // leave `ended` false.
    const int e = SSL_get_error(ssl, n);
    // The server's end, with or without its close notice; a read timeout
    // shows as a failed system call that would block.
    ended = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL ||
            (e == SSL_ERROR_SYSCALL && !sys::WouldBlock(sys::LastSocketError()));
    break;
  }
  SSL_free(ssl);
  return got;
}

// The parameter picks the transport: true runs the shapes over TLS, false over plain HTTP. SetUp
// returns early for plain HTTP and leaves `client_` null, which Exchange takes as its sign to skip
// TLS.
class ServerFramingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    TestCertificate ca = IssueCertificate({.cn = "framing ca", .ca = true}, nullptr);
    TestCertificate server = IssueCertificate({.cn = "server", .ips = {"127.0.0.1"}}, &ca);
    ASSERT_TRUE(fs::WriteFile(dir_.Join("server.pem"), server.cert_pem, 0600).has_value());
    ASSERT_TRUE(fs::WriteFile(dir_.Join("server.key"), server.key_pem, 0600).has_value());
    client_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client_, nullptr);
    // The shapes test framing and not trust, so the client accepts the certificate without having
    // the CA loaded.
    SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
    // Makes a connection that ends without a close notice read as SSL_ERROR_ZERO_RETURN instead of
    // a protocol error.
    SSL_CTX_set_options(client_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  void TearDown() override {
    // GoogleTest also runs TearDown after an ASSERT in SetUp has failed, when the context may not
    // exist yet.
    if (client_ != nullptr) SSL_CTX_free(client_);
  }

  // Holds the certificate and key files. As a fixture member it outlives the server, which is
  // local to the test body.
  base::testing::TempDir dir_;
  SSL_CTX* client_ = nullptr;  // null: plain HTTP
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ServerFramingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "TLS" : "Plain";
                         });

// One server takes all shapes, each on a connection of its own. The checks inside the loop are
// EXPECTs, so one failing shape does not hide the others.
TEST_P(ServerFramingTest, EveryRequestIsAnsweredOnceAndUnframableOnesEndTheConnection) {
  // Atomic because the handler counts on the server's worker threads while the test thread resets
  // and reads it. Declared before the server, so it is still alive when the server's destructor
  // waits for running handlers.
  std::atomic<int> calls{0};
  // Echoes "METHOD PATH SIZE BODY", the form `first_body` is written in; an empty body leaves a
  // trailing space, as in "GET /a 0 ".
  Handler h = [&calls](ResponseWriter& w, ServerRequest& r) {
    // Counted before the body is read, so a request whose body then fails counts too.
    ++calls;
    if (r.path == "/token") {
      (void)w.Write(r.header.Get("X-Token"));
      return;
    }
    Result<std::string> body = r.ReadBody(1 << 20);
    if (!body) {
      // WriteError adds the newline that the expected "http: request body read failed\n" ends
      // with.
      WriteError(w, body.error().Message(), 400);
      return;
    }
    (void)w.Write(r.method + " " + r.path + " " + std::to_string(body->size()) + " " + *body);
  };
  // Kept-alive connections wait long, so that only the server's refusal or
  // the test's own end closes one.
  ServerOptions options;
  options.idle_timeout = Duration::kSecond * 60;
  // Decided by the same parameter as `client_`, so that server and client agree on TLS.
  if (GetParam()) {
    options.cert_file = dir_.Join("server.pem");
    options.key_file = dir_.Join("server.key");
  }
  Result<std::unique_ptr<Server>> s = Server::New(h, options);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->Start().has_value());

  std::vector<Shape> shapes = Shapes();
  for (Shape& shape : HostAndConnectionShapes()) shapes.push_back(std::move(shape));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    calls = 0;
    bool ended = false;
    const std::string got =
        Exchange((*s)->port(), client_, shape.request, shape.server_closes, ended);
    EXPECT_TRUE(ended) << "the connection was not ended by the server";
    std::string rest;
    std::vector<Wire> answers = SplitAnswers(got, rest);
    EXPECT_EQ(rest, "") << "bytes after the last answer";
    std::vector<int> statuses;
    for (const Wire& a : answers) statuses.push_back(a.status);
    // Comparing whole lists catches a missing, an extra and a misplaced answer alike. The cut to
    // 600 bytes keeps a failure message readable.
    EXPECT_EQ(statuses, shape.statuses) << got.substr(0, 600);
    if (!answers.empty() && !shape.first_body.empty()) {
      EXPECT_EQ(answers[0].body.substr(0, shape.first_body.size()), shape.first_body);
    }
    for (const Wire& a : answers) {
      EXPECT_EQ(a.head.find("Accept-Ranges"), std::string::npos) << a.head;
      EXPECT_EQ(a.head.find("Content-Range"), std::string::npos) << a.head;
    }
    // A refusal says that the connection ends; kept-alive answers do not.
    if (!answers.empty() && answers.back().status >= 400 && shape.server_closes) {
      // The match needs the CRLF that SplitAnswers leaves at the end of `head`, as the field may
      // be the last one.
      EXPECT_NE(answers.back().head.find("\r\nConnection: close\r\n"), std::string::npos)
          << answers.back().head;
    }
    // No hidden request reached the handler.
    int served = 0;
    // A 200 can only come from the handler here, while the server's own refusals must not have
    // reached it.
    for (const Wire& a : answers) served += a.status == 200 ? 1 : 0;
    // These 400s were written by the handler, after it was called with a sound header. Setting 1
    // is enough because such rows expect a single answer.
    if (shape.first_body.rfind("http: request body read failed", 0) == 0) served = 1;
    EXPECT_EQ(calls.load(), served);
  }
}

}  // namespace
}  // namespace tevu::base::http
