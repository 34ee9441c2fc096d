// The HTTP client: a Client sends Requests through a replaceable Transport and
// hands back Responses whose bodies stream.
//
//   auto transport = CurlTransport::New();        // the real network
//   Client client(*transport);                     // redirects are returned, not followed
//   Result<Request> req = NewRequest("POST", "https://api.example.com/v1/x", body);
//   req->deadline = Deadline(Duration::kSecond * 5);
//   Result<Response> resp = client.Do(*req);
//   Result<std::string> text = ReadAll(*resp->body, 1 << 20);
//
// Transport failures wrap one of the sentinels below so that callers can tell a
// name that did not resolve from a refused connection, a TLS failure, a passed
// deadline and a cancellation. Clients and transports are safe for concurrent
// use; a Response and its Body belong to one caller, except that Body::Close
// may be called from any thread.
#ifndef TEVU_INTERNAL_BASE_HTTP_CLIENT_H_
#define TEVU_INTERNAL_BASE_HTTP_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/header.h"
#include "internal/base/time/duration.h"
#include "internal/base/url/url.h"

namespace tevu::base::http {

// The deadline passed before the exchange or the body read ended:
// "context deadline exceeded".
const Error& ErrDeadlineExceeded();
// The request's cancellation check reported an end: "context canceled". The
// failure also wraps the reason the check gave.
const Error& ErrCanceled();
// A host name could not be resolved: "http: name resolution failed".
const Error& ErrResolve();
// A connection attempt to a resolved address failed (refused, unreachable, timed
// out while connecting): "http: connection attempt failed".
const Error& ErrDial();
// The TLS handshake or certificate check failed: "http: tls failure".
const Error& ErrTLS();
// A body read on a body that was closed: "http: read on closed response body".
const Error& ErrBodyClosed();
// ReadAll met more bytes than its limit: "http: response body too large".
const Error& ErrBodyTooLarge();

// A monotonic point in time that bounds a request.
using TimePoint = std::chrono::steady_clock::time_point;

// The monotonic time `d` from now (saturating).
TimePoint Deadline(Duration d);

// A response body: a stream read once.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at most buf.size() bytes into `buf`; 0 means the end of the body.
  // A read after Close fails with ErrBodyClosed.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Ends the body and any read in progress on another thread. Safe from any
  // thread and more than once.
  virtual void Close() = 0;
};

// A body over bytes held in memory; for in-process transports and tests.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override;

 private:
  std::string data_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

// Reads the whole body, refusing (ErrBodyTooLarge) a body of more than `limit`
// bytes; at most limit+1 bytes are ever held.
[[nodiscard]] Result<std::string> ReadAll(Body& body, int64_t limit);

// The facts of the connection a request went out on.
struct ConnectionInfo {
  std::string remote_address;  // "ip:port" as dialled ("[::1]:443" for IPv6)
  bool reused = false;         // an idle pooled connection was taken
};

struct Request {
  std::string method = "GET";
  url::Url url;  // absolute http or https URL
  Header header;
  std::string body;
  // Bounds the whole exchange, the body read included. None: no bound.
  std::optional<TimePoint> deadline;
  // Polled while the exchange runs; an error it returns ends the exchange with
  // ErrCanceled (wrapping that error). May be empty.
  std::function<std::optional<Error>()> canceled;
  // Called once a connection, new or reused, is obtained for this request,
  // before anything is written to it. May run on another thread.
  std::function<void(const ConnectionInfo&)> on_connection;
};

// A request for `method` (a token; "net/http: invalid method %q" otherwise) at
// `raw_url` (parsed; its errors as url::Parse gives them).
[[nodiscard]] Result<Request> NewRequest(std::string_view method, std::string_view raw_url,
                                         std::string body = {});

struct Response {
  int status = 0;
  Header header;
  std::unique_ptr<Body> body;  // never null
  ConnectionInfo connection;
};

// Sends one request and returns the first response: no redirect is followed,
// nothing is retried. Caller-supplied Host, Content-Length and
// Transfer-Encoding fields are not sent as they stand; the transport writes its
// own. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Response> RoundTrip(const Request& request) = 0;
};

// Whether Client::Do follows redirects.
struct ClientOptions {
  // Off: a 3xx answer is the final response. On: 301, 302, 303, 307 and 308
  // with a Location are followed (303, and 301/302 after a POST, as a GET
  // without body), up to max_redirects hops; credentials headers
  // (Authorization, Cookie, Proxy-Authorization) are dropped when a hop leaves
  // the original host.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Asked before each hop with the next request and the requests made so far;
  // an error ends the exchange with it.
  std::function<Result<void>(const Request& next, std::span<const Request> via)> check_redirect;
  // Bounds each exchange, redirects included, when above zero and earlier
  // than the request's own deadline. Zero: no bound beyond the request's.
  Duration timeout;
};

class Client {
 public:
  // `transport` must outlive the client.
  explicit Client(Transport& transport, ClientOptions options = {})
      : transport_(&transport), options_(std::move(options)) {}

  // Sends `request` (following redirects only when asked). Transport failures
  // read `Method "url": reason` (as "Post \"https://x/y\": dial tcp ...").
  // A header that ValidateHeader refuses fails before any connection is
  // made, with that refusal as the reason (wrapping ErrInvalidHeader).
  [[nodiscard]] Result<Response> Do(const Request& request) const;

  Transport& transport() const { return *transport_; }
  const ClientOptions& options() const { return options_; }

 private:
  Transport* transport_;
  ClientOptions options_;
};

// The method as the failure messages print it: "Post" for "POST".
std::string MethodWord(std::string_view method);

// What a failure of UrlError carries (found with As<UrlFailure>), so that a
// caller can write the message again with a URL of its own choosing.
struct UrlFailure : ErrorPayload {
  std::string method;  // as the request gave it
  url::Url url;
  std::string reason;  // the cause's message
};

// `Method "url": ` + cause's message, wrapping `kind` (when given) and `cause`,
// and carrying a UrlFailure.
Error UrlError(std::string_view method, const url::Url& u, const Error* kind, const Error& cause);

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_CLIENT_H_
