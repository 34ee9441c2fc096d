// A fake WorkOS on a loopback port for the tests of the WorkOS client and of
// what signs in through it: every GET and POST is recorded and answered by
// the answer function in force (given the request and its number from 0).
//
//   FakeWorkOS fake;
//   fake.AnswerAll(200, R"({"profile":{"id":"prof_01"}})");
//   NewWorkOS({.client_id = "client_01", .api_key = key, .base_url = fake.Url("")});
//   fake.Seen()[0].target == "/sso/token";
#ifndef TEVU_INTERNAL_IDENTITY_TESTING_FAKE_WORKOS_H_
#define TEVU_INTERNAL_IDENTITY_TESTING_FAKE_WORKOS_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/http/testing/loopback_server.h"

namespace tevu::identity::testing {

// What the fake saw of one request.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  bool has_authorization = false;
  std::string content_type;
  std::string body;
};

class FakeWorkOS {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&, size_t n)>;

  // Serves at once; until told otherwise every request is answered 404.
  FakeWorkOS() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      size_t n;
      Answer answer;
      {
        std::lock_guard lock(mu_);
        n = seen_.size();
        seen_.push_back(Seen{.method = req.method,
                             .target = req.target,
                             .authorization = req.get_header_value("Authorization"),
                             .has_authorization = req.has_header("Authorization"),
                             .content_type = req.get_header_value("Content-Type"),
                             .body = req.body});
        answer = answer_;
      }
      answer(req, res, n);
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.Start();
  }
  FakeWorkOS(const FakeWorkOS&) = delete;
  FakeWorkOS& operator=(const FakeWorkOS&) = delete;

  // Answers every later request with `a` and forgets what was seen.
  void Answer_(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    seen_.clear();
  }
  // Every request answered `status` with the JSON `body`.
  void AnswerAll(int status, std::string body) {
    Answer_([status, body](const httplib::Request&, httplib::Response& res, size_t) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  int port() const { return server_.port(); }
  std::string Url(std::string_view path) const { return server_.Url(path); }

 private:
  base::http::testing::LoopbackServer server_;
  std::mutex mu_;
  Answer answer_ = [](const httplib::Request&, httplib::Response& res, size_t) {
    res.status = 404;
  };
  std::vector<Seen> seen_;  // guarded by mu_
};

}  // namespace tevu::identity::testing

#endif  // TEVU_INTERNAL_IDENTITY_TESTING_FAKE_WORKOS_H_
