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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/surface/testing/fake_service.h"

namespace tevu::surface::microsoft::testing {

using surface::testing::Json;
using surface::testing::NoWait;
using surface::testing::Received;
using surface::testing::Reply;
using surface::testing::StaticToken;
using surface::testing::Status;

// Graph's error body {"error":{"code":..,"message":..}} under `status`.
Reply GraphErrorReply(int status, std::string_view code, std::string_view message);
// 200 with {"value":[items...]} (each item a JSON text) and, when not
// empty, "@odata.nextLink".
Reply Page(const std::vector<std::string>& items, std::string_view next_link = "");
// 202 with "Location: `location`" and no body.
Reply Accepted(std::string_view location);

// One member of a group the fake serves (FakeGraph::ServeGroup).
struct GroupUser {
  std::string id;                   // the directory object id
  std::string user_principal_name;  // listed also as the mail
};

class FakeGraph final : public surface::testing::FakeService {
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

 private:
  // The served group's answer to `r`, in place of the routes, or nothing
  // when `r` is not one of its calls. Called with mu_ held.
  std::optional<Reply> Serve(Received& r) override;
  Reply NoRoute(std::string_view target) const override;

  struct ServedGroup {
    std::vector<GroupUser> members;
    std::vector<GroupUser> directory;
    size_t page_size = 100;
    std::string link_root;
  };
  std::map<std::string, ServedGroup> groups_;  // guarded by mu_
};

// A FakeGraph served on a loopback port, with a libcurl client and a
// retrying client (waits cut to nothing) that reach it.
class LoopbackGraph final : public surface::testing::Loopback {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<LoopbackGraph>> Start();
  ~LoopbackGraph() override;

  FakeGraph& graph() { return graph_; }

 private:
  LoopbackGraph() = default;
  FakeGraph graph_;
};

}  // namespace tevu::surface::microsoft::testing

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_TESTING_FAKE_GRAPH_H_
