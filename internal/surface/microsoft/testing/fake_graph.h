// An in-process stand-in for Microsoft Graph, for the tests of the Microsoft
// adapters: Graph itself cannot be reached from a test. Routes answer a
// method and a request target (the escaped path and the query exactly as
// sent); every request is recorded; helpers build Graph's error bodies,
// "@odata.nextLink" pages and "Location" answers.
//
//   testing::FakeGraph graph;
//   graph.On("GET", "/v1.0/groups/g1/members?$select=id", testing::Page({R"({"id":"u1"})"}));
//   graph.On("POST", "/v1.0/teams/t1/members", {testing::Status(500), testing::Json(201, "{}")});
//
//   base::http::Client http(graph);                 // as a Transport ...
//   retry::Doer doer = retry::New({.client = &http, .sleep = testing::NoWait()});
//   microsoft::Client c{.credentials = &source, .doer = &doer};
//
//   auto served = testing::LoopbackGraph::Start();  // ... or on a loopback port
//   (*served)->graph().On(...);
//   microsoft::Client c{.base_url = (*served)->Root(), .credentials = &source,
//                       .doer = &(*served)->doer()};
//
// A request no route answers gets 404 with the Graph error code
// "Request_ResourceNotFound". A route answers its replies in turn and
// repeats its last. FakeGraph is safe to use from the server's threads and
// the test's at once.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_TESTING_FAKE_GRAPH_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_TESTING_FAKE_GRAPH_H_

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

namespace tevu::surface::microsoft::testing {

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
// Graph's error body {"error":{"code":..,"message":..}} under `status`.
Reply GraphErrorReply(int status, std::string_view code, std::string_view message);
// 200 with {"value":[items...]} (each item a JSON text) and, when not
// empty, "@odata.nextLink".
Reply Page(const std::vector<std::string>& items, std::string_view next_link = "");
// 202 with "Location: `location`" and no body.
Reply Accepted(std::string_view location);

// One request as the fake received it.
struct Received {
  std::string method;
  std::string host;   // the authority the request was sent to
  std::string path;   // escaped, as sent
  std::string query;  // raw, without "?"
  base::http::Header header;
  std::string body;

  // The path and, when there is one, "?" and the query.
  std::string Target() const;
};

// One member of a group the fake serves (FakeGraph::ServeGroup).
struct GroupUser {
  std::string id;                   // the directory object id
  std::string user_principal_name;  // listed also as the mail
};

class FakeGraph final : public base::http::Transport {
 public:
  // Serves group `group_id` from a member list of its own, as Graph does,
  // in place of routes: GET "/v1.0/groups/{id}/members" with the membership
  // adapter's select query answers `page_size` members a page, each page
  // but the last with an "@odata.nextLink" under `link_root` that carries a
  // "$skiptoken"; POST "/v1.0/groups/{id}/members/$ref" adds the directory
  // object its "@odata.id" names (one of `directory` or of the members; a
  // member already held answers 400, an unknown object 404); DELETE
  // "/v1.0/groups/{id}/members/{object-id}/$ref" removes one (404 when not
  // held). Every request is still recorded.
  void ServeGroup(std::string_view group_id, std::vector<GroupUser> members,
                  std::vector<GroupUser> directory, size_t page_size = 100,
                  std::string link_root = "https://graph.microsoft.com");
  // The served group's member ids, in list order.
  std::vector<std::string> GroupMemberIDs(std::string_view group_id) const;

  // Answers `method` at `target` (escaped path, then "?" and the raw query
  // when the request has one; both compared exactly) with `replies` in turn,
  // the last one repeating. Replaces an earlier route of the same key.
  void On(std::string_view method, std::string_view target, std::vector<Reply> replies);
  void On(std::string_view method, std::string_view target, Reply reply) {
    On(method, target, std::vector<Reply>{std::move(reply)});
  }

  // Every request so far, in arrival order.
  std::vector<Received> Requests() const;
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
  struct ServedGroup {
    std::vector<GroupUser> members;
    std::vector<GroupUser> directory;
    size_t page_size = 100;
    std::string link_root;
  };
  // The served group's answer to `r`, or nothing when `r` is not one of
  // its calls. Called with mu_ held.
  std::optional<Reply> AnswerGroup(const Received& r);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mu_
  std::map<std::string, ServedGroup> groups_;                    // guarded by mu_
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

// A FakeGraph served on a loopback port, with a libcurl client and a
// retrying client (waits cut to nothing) that reach it.
class LoopbackGraph {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<LoopbackGraph>> Start();
  ~LoopbackGraph();

  FakeGraph& graph() { return graph_; }
  // "http://127.0.0.1:PORT".
  std::string Root() const;
  // The host and port, "127.0.0.1:PORT".
  std::string Authority() const;
  const base::http::Client& http_client() const { return *client_; }
  const retry::Doer& doer() const { return *doer_; }

 private:
  LoopbackGraph() = default;
  FakeGraph graph_;
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::CurlTransport> transport_;
  std::unique_ptr<base::http::Client> client_;
  std::unique_ptr<retry::Doer> doer_;
};

}  // namespace tevu::surface::microsoft::testing

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_TESTING_FAKE_GRAPH_H_
