// The real transport, on libcurl. Each request is one exchange on a fresh
// connection that this transport dials itself (through `dial`, so that the
// addresses a connection may use can be pinned), with no redirect followed, no
// proxy taken from the environment (only one the caller's `proxy` names), and no compressed
// answer asked for. The response returns once its header has arrived; its
// body streams, held in memory only a bounded window at a time.
//
//   Result<std::unique_ptr<CurlTransport>> t = CurlTransport::New({});
//   Client client(**t);
//
// Failures read `Method "url": reason` and wrap ErrResolve, ErrDial, ErrTLS,
// ErrDeadlineExceeded or ErrCanceled where one of them is the cause; the
// dial function's own error is wrapped too. A header ValidateHeader refuses
// fails before anything is dialled, as in Client::Do. Safe for concurrent use.
#ifndef TEVU_INTERNAL_BASE_HTTP_CURL_TRANSPORT_H_
#define TEVU_INTERNAL_BASE_HTTP_CURL_TRANSPORT_H_

#include <functional>
#include <memory>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/http/dial.h"

namespace tevu::base::http {

struct CurlTransportOptions {
  // Opens the connection for "host:port"; Dial when empty.
  DialFunc dial;
  // PEM file of the certificate authorities to trust; the system's when empty.
  std::string ca_file;
  // The proxy ("http://host:port" or "https://host:port") a request goes
  // through, asked once per request (each redirect hop is a request of its
  // own); empty, or "" returned: a direct connection. Through a proxy the
  // proxy resolves the target, and `dial` opens the connection to the proxy.
  std::function<std::string(const url::Url&)> proxy;
};

class CurlTransport final : public Transport {
 public:
  [[nodiscard]] static Result<std::unique_ptr<CurlTransport>> New(CurlTransportOptions options);

  Result<Response> RoundTrip(const Request& request) override;

 private:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {}
  CurlTransportOptions options_;
};

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_CURL_TRANSPORT_H_
