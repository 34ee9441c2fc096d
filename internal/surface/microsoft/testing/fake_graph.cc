#include "internal/surface/microsoft/testing/fake_graph.h"

#include <utility>

#include "internal/base/json/value.h"
#include "internal/base/json/write.h"

namespace tevu::surface::microsoft::testing {

namespace http = base::http;
using base::json::Value;

Reply Json(int status, std::string body) {
  Reply r{status, std::move(body), {}};
  if (!r.body.empty()) r.header.Set("Content-Type", "application/json");
  return r;
}

Reply Status(int status) { return Reply{status, "", {}}; }

Reply GraphErrorReply(int status, std::string_view code, std::string_view message) {
  Value inner = Value::EmptyObject();
  inner.Set("code", Value::FromString(std::string(code)));
  inner.Set("message", Value::FromString(std::string(message)));
  Value body = Value::EmptyObject();
  body.Set("error", std::move(inner));
  return Json(status, base::json::Write(body));
}

Reply Page(const std::vector<std::string>& items, std::string_view next_link) {
  std::string body = "{\"value\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += items[i];
  }
  body += "]";
  if (!next_link.empty()) {
    body += ",\"@odata.nextLink\":";
    base::json::AppendQuoted(body, next_link);
  }
  body += "}";
  return Json(200, std::move(body));
}

Reply Accepted(std::string_view location) {
  Reply r = Status(202);
  r.header.Set("Location", std::string(location));
  return r;
}

std::string Received::Target() const { return query.empty() ? path : path + "?" + query; }

void FakeGraph::On(std::string_view method, std::string_view target, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{std::string(method), std::string(target)}] = Route{std::move(replies), 0};
}

std::vector<Received> FakeGraph::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t FakeGraph::Count(std::string_view method, std::string_view target) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Received& r : received_) {
    if (r.method == method && r.Target() == target) ++n;
  }
  return n;
}

Reply FakeGraph::Answer(Received r) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = routes_.find({r.method, r.Target()});
  const std::string target = r.Target();
  received_.push_back(std::move(r));
  if (it == routes_.end() || it->second.replies.empty()) {
    return GraphErrorReply(404, "Request_ResourceNotFound",
                           "the fake Graph has no route for " + target);
  }
  Route& route = it->second;
  Reply out = route.replies[route.next];
  if (route.next + 1 < route.replies.size()) ++route.next;
  return out;
}

base::Result<http::Response> FakeGraph::RoundTrip(const http::Request& request) {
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

http::Handler FakeGraph::Handler() {
  return [this](http::ResponseWriter& w, http::ServerRequest& req) {
    Received r;
    r.method = req.method;
    r.host = req.header.Get("Host");
    r.path = req.raw_path.empty() ? req.path : req.raw_path;
    r.query = req.raw_query;
    r.header = req.header;
    base::Result<std::string> body = req.ReadBody(1 << 20);
    if (body) r.body = *std::move(body);
    Reply reply = Answer(std::move(r));
    for (const auto& [name, values] : reply.header) {
      for (const std::string& v : values) w.header().Add(name, v);
    }
    w.WriteHeader(reply.status);
    if (!reply.body.empty()) (void)w.Write(reply.body);
  };
}

base::Result<std::string> StaticToken::Resolve(const base::Context*, const types::SecretRef& ref) {
  std::lock_guard<std::mutex> lock(mu_);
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

base::Result<std::unique_ptr<LoopbackGraph>> LoopbackGraph::Start() {
  std::unique_ptr<LoopbackGraph> g(new LoopbackGraph());
  base::Result<std::unique_ptr<http::Server>> server = http::Server::New(g->graph_.Handler(), {});
  if (!server) return server.error();
  g->server_ = *std::move(server);
  if (base::Result<void> ok = g->server_->Start(); !ok) return ok.error();
  base::Result<std::unique_ptr<http::CurlTransport>> t = http::CurlTransport::New({});
  if (!t) return t.error();
  g->transport_ = *std::move(t);
  g->client_ = std::make_unique<http::Client>(*g->transport_);
  g->doer_ =
      std::make_unique<retry::Doer>(retry::New({.client = g->client_.get(), .sleep = NoWait()}));
  return g;
}

LoopbackGraph::~LoopbackGraph() {
  if (server_) server_->Stop();
}

std::string LoopbackGraph::Root() const { return server_->Url(); }

std::string LoopbackGraph::Authority() const {
  return "127.0.0.1:" + std::to_string(server_->port());
}

}  // namespace tevu::surface::microsoft::testing
