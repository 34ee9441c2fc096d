// What the in-process stand-ins for providers (testing::FakeGoogle,
// testing::FakeGraph) share: routes that answer a method and a request
// target, the record of every request, the token source and the retry wait
// of their tests, and a loopback port to serve them on.
//
//   class FakeThing final : public surface::testing::FakeService {
//    protected:
//     Reply NoRoute(std::string_view target) const override { return Status(404); }
//   };
//   FakeThing thing;
//   thing.On("GET", "/v1/things/t1?view=full", {testing::Status(500), testing::Json(200, "{}")});
//   base::http::Client http(thing);  // as a Transport, or Handler() on a Server
//
// A route answers its replies in turn and repeats its last. A FakeService is
// safe to use from a server's threads and the test's at once.
#ifndef TEVU_INTERNAL_SURFACE_TESTING_FAKE_SERVICE_H_
#define TEVU_INTERNAL_SURFACE_TESTING_FAKE_SERVICE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/header.h"
#include "internal/base/http/server.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface::testing {

// One answer.
struct Reply {
  int status = 200;
  std::string body;
  base::http::Header header;
};

// `status` with a JSON body (and its content type when the body is not empty).
Reply Json(int status, std::string body);
// `status` with no body.
Reply Status(int status);

// One request as the fake received it.
struct Received {
  std::string method;
  std::string host;   // the authority the request was sent to
  std::string api;    // which of its APIs the request was for, where the fake tells
  std::string path;   // escaped, as sent
  std::string query;  // raw, without "?"
  base::http::Header header;
  std::string body;

  // The path and, when there is one, "?" and the query.
  std::string Target() const;
};

class FakeService : public base::http::Transport {
 public:
  // Answers `method` at `target` (escaped path, then "?" and the raw query
  // when the request has one; both compared exactly) with `replies` in turn,
  // the last one repeating. Replaces an earlier route of the same key.
  void On(std::string_view method, std::string_view target, std::vector<Reply> replies);
  void On(std::string_view method, std::string_view target, Reply reply) {
    On(method, target, std::vector<Reply>{std::move(reply)});
  }

  // Every request so far, in arrival order.
  std::vector<Received> Requests() const;
  // Every request whose method is not GET, in arrival order.
  std::vector<Received> Writes() const;
  // How many requests of `method` at `target` arrived.
  size_t Count(std::string_view method, std::string_view target) const;

  // As a Transport: answers in-process, whatever host the URL names.
  base::Result<base::http::Response> RoundTrip(const base::http::Request& request) override;
  // As the handler of a base/http Server (bodies read up to 1 MiB).
  base::http::Handler Handler();

 protected:
  // Called with mu_ held for every request, before it is recorded: may fill
  // in what the fake reads from the request, and may answer it in place of
  // the routes.
  virtual std::optional<Reply> Serve(Received& r);
  // The answer to a request no route answers, `target` naming it.
  virtual Reply NoRoute(std::string_view target) const = 0;

  mutable std::mutex mu_;

 private:
  Reply Answer(Received r);

  struct Route {
    std::vector<Reply> replies;
    size_t next = 0;
  };
  std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mu_
  std::vector<Received> received_;                               // guarded by mu_
};

// A credential source answering one fixed token (or, when `failure` is set,
// that failure), recording every reference it was asked for.
class StaticToken final : public CredentialSource {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  base::Result<std::string> Resolve(const base::Context* ctx, const types::SecretRef& ref) override;

  std::optional<base::Error> failure;
  std::vector<types::SecretRef> Asked() const;

 private:
  mutable std::mutex mu_;
  std::string token_;
  std::vector<types::SecretRef> asked_;  // guarded by mu_
};

// A retry wait that returns at once, so that repeated attempts do not slow
// the tests.
retry::SleepFunc NoWait();

// A handler served on a loopback port, with a libcurl client and a retrying
// client (waits cut to nothing) that reach it. A subclass owning the fake
// behind the handler calls Serve once it is built and Stop in its
// destructor, so that no request reaches the fake once it is gone.
class Loopback {
 public:
  virtual ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Root() const;
  // The host and port, "127.0.0.1:PORT".
  std::string Authority() const;
  const base::http::Client& http_client() const { return *client_; }
  const retry::Doer& doer() const { return *doer_; }

 protected:
  Loopback() = default;
  [[nodiscard]] base::Result<void> Serve(base::http::Handler handler);
  void Stop();

 private:
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::CurlTransport> transport_;
  std::unique_ptr<base::http::Client> client_;
  std::unique_ptr<retry::Doer> doer_;
};

}  // namespace tevu::surface::testing

#endif  // TEVU_INTERNAL_SURFACE_TESTING_FAKE_SERVICE_H_
