#include "internal/surface/google/testing/fake_google.h"

#include <utility>

#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/unicode.h"

namespace tevu::surface::google::testing {

namespace http = base::http;
using base::json::Value;

Reply Json(int status, std::string body) {
  Reply r{status, std::move(body), {}};
  if (!r.body.empty()) r.header.Set("Content-Type", "application/json");
  return r;
}

Reply Status(int status) { return Reply{status, "", {}}; }

Reply GoogleErrorReply(int status, std::string_view canonical, std::string_view message,
                       std::string_view reason) {
  Value inner = Value::EmptyObject();
  inner.Set("code", Value::FromInt(status));
  inner.Set("message", Value::FromString(std::string(message)));
  inner.Set("status", Value::FromString(std::string(canonical)));
  Value::Array errors;
  if (!reason.empty()) {
    Value e = Value::EmptyObject();
    e.Set("reason", Value::FromString(std::string(reason)));
    e.Set("domain", Value::FromString("global"));
    e.Set("message", Value::FromString(std::string(message)));
    errors.push_back(std::move(e));
  }
  inner.Set("errors", Value::FromArray(std::move(errors)));
  Value body = Value::EmptyObject();
  body.Set("error", std::move(inner));
  return Json(status, base::json::Write(body));
}

Reply Paged(std::string_view key, const std::vector<std::string>& items,
            std::string_view next_page_token) {
  std::string body = "{";
  base::json::AppendQuoted(body, key);
  body += ":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += items[i];
  }
  body += "]";
  if (!next_page_token.empty()) {
    body += ",\"nextPageToken\":";
    base::json::AppendQuoted(body, next_page_token);
  }
  body += "}";
  return Json(200, std::move(body));
}

Reply Operation(std::string_view name, bool done, std::string_view response) {
  std::string body = "{\"name\":";
  base::json::AppendQuoted(body, name);
  body += done ? ",\"done\":true" : ",\"done\":false";
  if (!response.empty()) body += ",\"response\":" + std::string(response);
  body += "}";
  return Json(200, std::move(body));
}

std::string APIOf(std::string_view host, std::string_view path) {
  std::string h = base::text::ToLower(host);
  if (size_t colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  if (h.ends_with(".googleapis.com")) return h.substr(0, h.find('.'));
  struct Prefix {
    std::string_view path;
    std::string_view api;
  };
  static constexpr Prefix kPrefixes[] = {
      {"/admin/directory/v1/", "admin"},
      {"/apps/licensing/v1/", "licensing"},
      {"/gmail/v1/", "gmail"},
      {"/v2/", "meet"},
      {"/v3/", "cloudresourcemanager"},
      {"/v1/spaces/", "chat"},
      {"/v1/customers/", "chromepolicy"},
      {"/v1/groups", "cloudidentity"},
      {"/v1/projects/", "iam"},
      {"/v1/billingAccounts/", "billingbudgets"},
  };
  for (const Prefix& p : kPrefixes) {
    if (path.starts_with(p.path)) return std::string(p.api);
  }
  return "";
}

std::string Received::Target() const { return query.empty() ? path : path + "?" + query; }

void FakeGoogle::On(std::string_view method, std::string_view target, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{std::string(method), std::string(target)}] = Route{std::move(replies), 0};
}

std::vector<Received> FakeGoogle::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<Received> FakeGoogle::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Received> out;
  for (const Received& r : received_) {
    if (r.method != "GET") out.push_back(r);
  }
  return out;
}

size_t FakeGoogle::Count(std::string_view method, std::string_view target) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Received& r : received_) {
    if (r.method == method && r.Target() == target) ++n;
  }
  return n;
}

Reply FakeGoogle::Answer(Received r) {
  std::lock_guard<std::mutex> lock(mu_);
  r.api = APIOf(r.host, r.path);
  auto it = routes_.find({r.method, r.Target()});
  const std::string target = r.Target();
  received_.push_back(std::move(r));
  if (it == routes_.end() || it->second.replies.empty()) {
    return GoogleErrorReply(404, "NOT_FOUND", "the fake Google has no route for " + target,
                            "notFound");
  }
  Route& route = it->second;
  Reply out = route.replies[route.next];
  if (route.next + 1 < route.replies.size()) ++route.next;
  return out;
}

base::Result<http::Response> FakeGoogle::RoundTrip(const http::Request& request) {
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

http::Handler FakeGoogle::Handler() {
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

base::Result<std::unique_ptr<LoopbackGoogle>> LoopbackGoogle::Start() {
  std::unique_ptr<LoopbackGoogle> g(new LoopbackGoogle());
  base::Result<std::unique_ptr<http::Server>> server = http::Server::New(g->google_.Handler(), {});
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

LoopbackGoogle::~LoopbackGoogle() {
  if (server_) server_->Stop();
}

std::string LoopbackGoogle::Root() const { return server_->Url(); }

std::string LoopbackGoogle::Authority() const {
  return "127.0.0.1:" + std::to_string(server_->port());
}

}  // namespace tevu::surface::google::testing
