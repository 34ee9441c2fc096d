/*
 * Both ways in, RoundTrip in-process and Handler behind a server, turn the request into a Received
 * and hand it to Answer. Answer holds mu_ from the Serve hook through the route lookup to the
 * choice of reply, so concurrent requests take a route's replies one at a time. Loopback puts such
 * a handler behind a real server and builds the clients that reach it.
 */
#include "internal/surface/testing/fake_service.h"

#include <utility>

namespace tevu::surface::testing {

namespace http = base::http;

Reply Json(int status, std::string body) {
  Reply r{status, std::move(body), {}};
  // Looks at r.body because `body` has already been moved from.
  if (!r.body.empty()) r.header.Set("Content-Type", "application/json");
  return r;
}

Reply Status(int status) { return Reply{status, "", {}}; }

std::string Received::Target() const { return query.empty() ? path : path + "?" + query; }

void FakeService::On(std::string_view method, std::string_view target, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new Route starts at index 0, so registering a key again also restarts its sequence.
  routes_[{std::string(method), std::string(target)}] = Route{std::move(replies), 0};
}

std::vector<Received> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<Received> FakeService::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Received> out;
  for (const Received& r : received_) {
    if (r.method != "GET") out.push_back(r);
  }
  return out;
}

// Counts requests that no route answered too, since Answer records them before it falls back to
// NoRoute.
size_t FakeService::Count(std::string_view method, std::string_view target) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Received& r : received_) {
    if (r.method == method && r.Target() == target) ++n;
  }
  return n;
}

std::optional<Reply> FakeService::Serve(Received&) { return std::nullopt; }

// Serve and NoRoute run under mu_, which is not recursive, so an override that called On,
// Requests, Writes or Count would lock it twice.
Reply FakeService::Answer(Received r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::optional<Reply> served = Serve(r)) {
    received_.push_back(std::move(r));
    return *std::move(served);
  }
  // Looked up after Serve, so a method, path or query the hook changed decides the route. The
  // lookup and the copy of the target must both come before r is moved into the record.
  auto it = routes_.find({r.method, r.Target()});
  const std::string target = r.Target();
  received_.push_back(std::move(r));
  if (it == routes_.end() || it->second.replies.empty()) return NoRoute(target);
  Route& route = it->second;
  // Copied, not moved, because the last reply is served again. With replies {500, 200}, next goes
  // from 0 to 1 on the first call and stays there, giving 500, 200, 200.
  Reply out = route.replies[route.next];
  if (route.next + 1 < route.replies.size()) ++route.next;
  return out;
}

base::Result<http::Response> FakeService::RoundTrip(const http::Request& request) {
  Received r;
  r.method = request.method;
  r.host = request.url.host;
  r.path = request.url.EscapedPath();
  r.query = request.url.raw_query;
  r.header = request.header;
  r.body = request.body;
  Reply reply = Answer(std::move(r));
  http::Response resp;
  resp.status = reply.status;
  resp.header = std::move(reply.header);
  resp.body = std::make_unique<http::StringBody>(std::move(reply.body));
  return resp;
}

http::Handler FakeService::Handler() {
  return [this](http::ResponseWriter& w, http::ServerRequest& req) {
    Received r;
    r.method = req.method;
    r.host = req.header.Get("Host");
    // Prefers the escaped path, the form On's targets are compared in.
    r.path = req.raw_path.empty() ? req.path : req.raw_path;
    r.query = req.raw_query;
    r.header = req.header;
    base::Result<std::string> body = req.ReadBody(1 << 20);
    if (body) r.body = *std::move(body);
    Reply reply = Answer(std::move(r));
    // Headers go in before WriteHeader sends them, and Add keeps a name's repeated values.
    for (const auto& [name, values] : reply.header) {
      for (const std::string& v : values) w.header().Add(name, v);
    }
    w.WriteHeader(reply.status);
    if (!reply.body.empty()) (void)w.Write(reply.body);
  };
}

base::Result<std::string> StaticToken::Resolve(const base::Context*, const types::SecretRef& ref) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before the failure check, so Asked also lists references that were refused.
  asked_.push_back(ref);
  if (failure) return *failure;
  return token_;
}

std::vector<types::SecretRef> StaticToken::Asked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

retry::SleepFunc NoWait() {
  return [](const base::Context*, base::Duration) -> base::Result<void> { return {}; };
}

Loopback::~Loopback() { Stop(); }

base::Result<void> Loopback::Serve(http::Handler handler) {
  base::Result<std::unique_ptr<http::Server>> server = http::Server::New(std::move(handler), {});
  if (!server) return server.error();
  // Stored before Start, so that Stop can reach the server even when a later step returns an
  // error.
  server_ = *std::move(server);
  if (base::Result<void> ok = server_->Start(); !ok) return ok.error();
  base::Result<std::unique_ptr<http::CurlTransport>> t = http::CurlTransport::New({});
  if (!t) return t.error();
  transport_ = *std::move(t);
  client_ = std::make_unique<http::Client>(*transport_);
  // The doer holds a raw pointer to client_, which is declared before doer_ and so is destroyed
  // after it.
  doer_ = std::make_unique<retry::Doer>(retry::New({.client = client_.get(), .sleep = NoWait()}));
  return {};
}

void Loopback::Stop() {
  if (server_) server_->Stop();
}

// Dereferences server_, so it may be called only once Serve has created the server; Authority has
// the same precondition.
std::string Loopback::Root() const { return server_->Url(); }

std::string Loopback::Authority() const { return "127.0.0.1:" + std::to_string(server_->port()); }

}  // namespace tevu::surface::testing
