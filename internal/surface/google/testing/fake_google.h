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

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/surface/testing/fake_service.h"

namespace tevu::surface::google::testing {

using surface::testing::Json;
using surface::testing::NoWait;
using surface::testing::Received;
using surface::testing::Reply;
using surface::testing::StaticToken;
using surface::testing::Status;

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

// Google's routes; Received::api is APIOf the request's host and path.
class FakeGoogle final : public surface::testing::FakeService {
 private:
  std::optional<Reply> Serve(Received& r) override;
  Reply NoRoute(std::string_view target) const override;
};

// A FakeGoogle served on a loopback port, with a libcurl client and a
// retrying client (waits cut to nothing) that reach it.
class LoopbackGoogle final : public surface::testing::Loopback {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<LoopbackGoogle>> Start();
  ~LoopbackGoogle() override;

  FakeGoogle& google() { return google_; }

 private:
  LoopbackGoogle() = default;
  FakeGoogle google_;
};

}  // namespace tevu::surface::google::testing

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_TESTING_FAKE_GOOGLE_H_
