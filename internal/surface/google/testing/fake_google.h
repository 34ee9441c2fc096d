// An in-process stand-in for Google's REST APIs, for the tests of the Google
// adapters: Google itself cannot be reached from a test. Routes answer a
// method and a request target (the escaped path, with the API's prefix, and
// the query exactly as sent); every request is recorded with the API it was
// meant for; helpers build Google's error bodies, page-token pages and
// long-running operations.
//
//   testing::FakeGoogle google;
//   google.On("GET", "/admin/directory/v1/users/a%40acme.example", testing::Json(200, "{...}"));
//   google.On("POST", "/v1/projects/p/serviceAccounts",
//             {testing::GoogleErrorReply(409, "ABORTED", "retry"), testing::Json(200, "{}")});
//
//   base::http::Client http(google);                 // as a Transport ...
//   retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
//   google::Client c{.credentials = &source, .doer = &doer};
//
//   auto served = testing::LoopbackGoogle::Start();  // ... or on a loopback port
//   google::Client c{.base_url = (*served)->Root(), .credentials = &source,
//                    .doer = &(*served)->doer()};
//
// A request no route answers gets Google's 404 NOT_FOUND body. A route
// answers its replies in turn and repeats its last. FakeGoogle is safe to use
// from the server's threads and the test's at once.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_TESTING_FAKE_GOOGLE_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_TESTING_FAKE_GOOGLE_H_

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
#include "internal/surface/provision.h"
#include "internal/surface/retry/retry.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface::google::testing {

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
// Google's error body {"error":{"code","message","status","errors"}} under
// `status`; "errors" holds one entry when `reason` is not empty.
Reply GoogleErrorReply(int status, std::string_view canonical, std::string_view message,
                       std::string_view reason = "");
// 200 with {`key`:[items...]} (each item a JSON text) and, when not empty,
// "nextPageToken".
Reply Paged(std::string_view key, const std::vector<std::string>& items,
            std::string_view next_page_token = "");
// 200 with a long-running operation {"name","done"} and, when not empty, its
// "response" (a JSON text).
Reply Operation(std::string_view name, bool done, std::string_view response = "");

// Which API a request was for: the host's first label for a
// "*.googleapis.com" host; otherwise read from the path's prefix and, under
// "/v1", its first segment ("admin", "licensing", "gmail", "chat", "meet",
// "chromepolicy", "cloudidentity", "cloudresourcemanager", "iam",
// "billingbudgets"); "" when neither tells.
std::string APIOf(std::string_view host, std::string_view path);

// One request as the fake received it.
struct Received {
  std::string method;
  std::string host;   // the authority the request was sent to
  std::string api;    // APIOf(host, path)
  std::string path;   // escaped, as sent
  std::string query;  // raw, without "?"
  base::http::Header header;
  std::string body;

  // The path and, when there is one, "?" and the query.
  std::string Target() const;
};

class FakeGoogle final : public base::http::Transport {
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
  // As the handler of a base/http Server.
  base::http::Handler Handler();

 private:
  Reply Answer(Received r);

  struct Route {
    std::vector<Reply> replies;
    size_t next = 0;
  };
  mutable std::mutex mu_;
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

// A FakeGoogle served on a loopback port, with a libcurl client and a
// retrying client (waits cut to nothing) that reach it.
class LoopbackGoogle {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<LoopbackGoogle>> Start();
  ~LoopbackGoogle();

  FakeGoogle& google() { return google_; }
  // "http://127.0.0.1:PORT".
  std::string Root() const;
  // The host and port, "127.0.0.1:PORT".
  std::string Authority() const;
  const base::http::Client& http_client() const { return *client_; }
  const retry::Doer& doer() const { return *doer_; }

 private:
  LoopbackGoogle() = default;
  FakeGoogle google_;
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::CurlTransport> transport_;
  std::unique_ptr<base::http::Client> client_;
  std::unique_ptr<retry::Doer> doer_;
};

}  // namespace tevu::surface::google::testing

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_TESTING_FAKE_GOOGLE_H_
